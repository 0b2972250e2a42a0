/*
 * Builds and maintains a hierarchical navigable small-world graph over stored vectors: `insert`
 * draws a level, descends greedily through the upper layers, then searches each shared layer to
 * pick neighbours with the heuristic in `select_neighbors`, links both ways and prunes any list
 * that overflows. Layer-0 lists live in a flat array of count-plus-entries slots; higher layers
 * use per-node vectors. Distances come from `dist_raw`, `dist_raw_n` and `dist_between`, reading
 * the vector store and the cached norms or scale/norm pairs. Restoring goes `restore_node` for
 * every node, then `restore_links`, then `finish_restore`, which rebuilds the id map and live
 * flags.
 */
#include "search/hnsw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <stdexcept>

namespace vorlakdb::search {

namespace internal {

namespace {
// One per thread; `alive` turns false when the thread-local is destroyed, so a lease taken during
// thread teardown does not touch a dead scratch.
struct ScratchSlot {
  SearchScratch scratch;
  bool alive = true;
  ~ScratchSlot() { alive = false; }
};
thread_local ScratchSlot t_scratch;
}  // namespace

ScratchLease::ScratchLease() : scratch_(&local_) {
  ScratchSlot& slot = t_scratch;
  // A nested lease on the same thread, or one after teardown, keeps its own `local_` scratch and
  // never releases the shared one.
  if (slot.alive && !slot.scratch.in_use) {
    slot.scratch.in_use = true;
    scratch_ = &slot.scratch;
    owned_ = true;
  }
}

ScratchLease::~ScratchLease() {
  if (owned_) scratch_->in_use = false;
}

}  // namespace internal

HnswParams HnswParams::from(VectorMetric metric, uint64_t m, uint64_t ef_construction,
                            bool quantized) {
  HnswParams p;
  p.metric = metric;
  // Example: m = 1 gives M = 2, M0 = 4, ml = 1 / ln 2 ≈ 1.44, and an ef_construction of 0 is
  // raised to 2.
  p.m = std::clamp<uint64_t>(m, 2, 256);
  p.m0 = 2 * p.m;
  p.ef_construction = std::max(p.m, ef_construction);
  p.ml = 1.0 / std::log(static_cast<double>(p.m));
  p.quantized = quantized;
  return p;
}

unsigned draw_level(uint64_t& state, double ml) {
  // Xorshift64 with shifts 13, 7, 17; a zero state stays zero and always yields the clamped u
  // below.
  uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  // The top 53 bits scaled into [0, 1).
  double u = static_cast<double>(x >> 11) / 9007199254740992.0;  // 2^53
  // Avoids log(0); with M = 16 the largest level is then about 27.6 × 0.36 ≈ 9.
  u = std::max(u, 1e-12);
  double level = -std::log(u) * ml;
  // Written as a negated comparison so a NaN level also maps to kMaxLevel.
  if (!(level < static_cast<double>(kMaxLevel))) return kMaxLevel;
  return static_cast<unsigned>(level);
}

HnswIndex::HnswIndex(const HnswParams& params)
    : params_(params),
      kernels_(&distance::kernels()),
      layer0_stride_(params.m0 + 2),
      store_(params.quantized) {}

void HnswIndex::append_link(uint32_t node, unsigned layer, uint32_t v) {
  if (layer == 0) {
    uint32_t* slot = &layer0_[node * layer0_stride_];
    // The slot holds M0 + 1 entries after the count, so one append past M0 is allowed before
    // pruning.
    if (slot[0] + 1 >= layer0_stride_) throw std::logic_error("layer-0 list pruned at M0 + 1");
    slot[1 + slot[0]] = v;
    slot[0] += 1;
  } else {
    upper_[node][layer - 1].push_back(v);
  }
}

void HnswIndex::assign_links(uint32_t node, unsigned layer, std::span<const uint32_t> list) {
  if (layer == 0) {
    uint32_t* slot = &layer0_[node * layer0_stride_];
    if (list.size() + 1 > layer0_stride_) throw std::logic_error("layer-0 list within M0 + 1");
    std::copy(list.begin(), list.end(), slot + 1);
    slot[0] = static_cast<uint32_t>(list.size());
  } else {
    upper_[node][layer - 1].assign(list.begin(), list.end());
  }
}

void HnswIndex::dist_raw_n(std::span<const float> q, const uint32_t* nodes, size_t n, float qn,
                           float* out) const {
  size_t dim = store_.dim();
  // A query longer than the stored dimension is read only up to `dim`.
  size_t k = q.size() < dim ? q.size() : dim;
  VectorMetric metric = params_.metric;
  // Groups of four; a last group of fewer repeats its last node, whose extra
  // results are dropped (four sums side by side finish sooner than one).
  for (size_t i = 0; i < n; i += 4) {
    size_t m = n - i < 4 ? n - i : 4;
    uint32_t nd[4];
    // Example n = 6: the second group reads nodes 4, 5, 5, 5 and only out[4] and out[5] are
    // written.
    for (size_t j = 0; j < 4; ++j) nd[j] = nodes[i + (j < m ? j : m - 1)];
    float raw[4];
    float norm[4];
    if (store_.quantized()) {
      const int8_t* codes[4];
      float scales[4];
      for (size_t j = 0; j < 4; ++j) {
        codes[j] = store_.codes_data(nd[j]);
        scales[j] = scale_norms_[nd[j]].scale;
        norm[j] = scale_norms_[nd[j]].norm;
      }
      raw_i8_x4(*kernels_, metric, q.data(), codes, scales, k, raw);
    } else {
      const void* vecs[4];
      for (size_t j = 0; j < 4; ++j) {
        vecs[j] = store_.f32_data(nd[j]);
        norm[j] = norms_[nd[j]];
      }
      raw_f32_x4(*kernels_, metric, q.data(), vecs, k, raw);
    }
    for (size_t j = 0; j < m; ++j) out[i + j] = finish_distance(metric, raw[j], qn, norm[j]);
  }
}

float HnswIndex::dist_between(uint32_t a, uint32_t b) const {
  if (store_.quantized()) {
    size_t dim = store_.dim();
    return dist_i8_i8(*kernels_, params_.metric, {{store_.codes_data(a), dim}, store_.scale(a)},
                      norms_[a], {{store_.codes_data(b), dim}, store_.scale(b)}, norms_[b]);
  }
  // In a float32 graph node a's stored vector serves as the query, with its own norm.
  return dist_raw({store_.f32_data(a), store_.dim()}, b, norms_[a]);
}

bool HnswIndex::at_distance_zero(float d) const {
  // Copies of one vector measured under cosine differ from 0 by the
  // rounding of a dot product against a product of two norms: a few units
  // of the float32 epsilon at any dimension a graph meets in practice.
  constexpr float kCosineZero = 64 * kCosineEps;
  if (params_.metric == VectorMetric::Cosine) return d <= kCosineZero;
  return d == 0.0f;
}

std::vector<uint32_t> HnswIndex::select_neighbors(std::span<const Scored> candidates,
                                                  size_t m) const {
  std::vector<uint32_t> selected;
  // Candidates after the m-th selection are never examined, so they join neither fallback list.
  selected.reserve(std::min(m, candidates.size()));
  std::vector<uint32_t> rejected;
  std::vector<uint32_t> twins;
  for (const Scored& c : candidates) {
    if (selected.size() >= m) break;
    bool keep = true;
    bool twin = false;
    for (uint32_t s : selected) {
      float d = dist_between(c.node, s);
      if (at_distance_zero(d)) {
        twin = true;
        break;
      }
      // After the first failure the scan goes on only to find a twin.
      if (keep && !(d >= c.dist)) keep = false;
    }
    if (twin) {
      twins.push_back(c.node);
    } else if (keep) {
      selected.push_back(c.node);
    } else {
      rejected.push_back(c.node);
    }
  }
  for (size_t i = 0; i < rejected.size() && selected.size() < m; ++i) {
    selected.push_back(rejected[i]);
  }
  for (size_t i = 0; i < twins.size() && selected.size() < m; ++i) {
    selected.push_back(twins[i]);
  }
  return selected;
}

bool HnswIndex::stores_same(uint32_t node, std::span<const float> v,
                            std::span<const int8_t> codes, float scale) const {
  size_t dim = store_.dim();
  // With no dimension the stored vector is empty, so only an empty input matches.
  if (dim == 0) return store_.quantized() ? codes.empty() : v.empty();
  if (store_.quantized()) {
    // Scales are compared as bits, so 0.0 and -0.0 differ and identical NaNs match.
    return codes.size() == dim && std::bit_cast<uint32_t>(store_.scale(node)) ==
                                      std::bit_cast<uint32_t>(scale) &&
           std::memcmp(store_.codes_data(node), codes.data(), dim) == 0;
  }
  return v.size() == dim && std::memcmp(store_.f32_data(node), v.data(), 4 * dim) == 0;
}

std::optional<uint32_t> HnswIndex::erase_id(std::string_view id) {
  auto it = id_map_.find(id);
  if (it == id_map_.end()) return std::nullopt;
  uint32_t node = it->second;
  id_map_.erase(it);
  // Only the live flag drops; the tombstone is left for the owner to set.
  live_[node] = 0;
  return node;
}

uint32_t HnswIndex::insert(SharedId id, std::span<const float> v) {
  unsigned level = draw_level(rng_state_, params_.ml);
  uint32_t node = static_cast<uint32_t>(store_.size());
  norms_.push_back(store_.append(v));
  if (store_.quantized()) scale_norms_.push_back({store_.scale(node), norms_.back()});
  // Stored as level + 1 (at most 32), the node's layer count.
  levels_.push_back(static_cast<uint8_t>(level + 1));
  layer0_.resize(layer0_.size() + layer0_stride_, 0);
  // One upper list for each of layers 1..level.
  upper_.emplace_back(level);
  layer_list_count_ += level + 1;
  float qn = distance::norm_f32(v);

  if (entry_.has_value()) {
    uint32_t ep = *entry_;
    float d = dist_raw(v, ep, qn);
    // Greedy steps on layers above the new node's level carry the single nearest entry down.
    for (unsigned l = top_level_; l > level; --l) {
      std::tie(ep, d) = greedy_descend(*this, v, ep, l, qn, d);
    }
    std::vector<Scored> w{{d, ep}};
    std::vector<Scored> pairs;
    // Counts down from the highest layer both the node and the graph have, to layer 0 inclusive.
    for (unsigned l = std::min(level, top_level_) + 1; l-- > 0;) {
      std::vector<Scored> c = search_layer(*this, v, w, params_.ef_construction, l, qn);
      size_t limit = l == 0 ? params_.m0 : params_.m;
      // The new node takes at most M neighbours on every layer; `limit` applies only when pruning
      // the neighbours' back-lists.
      std::vector<uint32_t> chosen = select_neighbors(c, params_.m);
      for (uint32_t n : chosen) {
        append_link(n, l, node);
        link_count_ += 1;
        std::span<const uint32_t> list = links(n, l);
        if (list.size() > limit) {
          // The whole old list is subtracted and the pruned list added back, keeping `link_count_`
          // equal to the stored links.
          link_count_ -= list.size();
          pairs.clear();
          // Each member is scored against n, not against the new node, then sorted so the
          // heuristic sees ascending distances.
          for (uint32_t member : list) pairs.push_back({dist_between(n, member), member});
          sort_by_distance(pairs);
          std::vector<uint32_t> kept = select_neighbors(pairs, limit);
          assign_links(n, l, kept);
          link_count_ += kept.size();
        }
      }
      link_count_ += chosen.size();
      assign_links(node, l, chosen);
      // This layer's result set seeds the search one layer down.
      w = std::move(c);
    }
    if (level > top_level_) {
      top_level_ = level;
      entry_ = node;
    }
  } else {
    entry_ = node;
    top_level_ = level;
  }

  // Taken before the move; the string stays owned through `ids_`, so the map key remains valid.
  std::string_view key = *id;
  ids_.push_back(std::move(id));
  tombstones_.push_back(0);
  live_.push_back(1);
  auto [it, inserted] = id_map_.try_emplace(key, node);
  if (!inserted) {
    // An older node of the same id loses its live flag, and the entry is re-emplaced so its key
    // views this node's string.
    live_[it->second] = 0;
    id_map_.erase(it);
    id_map_.emplace(key, node);
  }
  return node;
}

uint32_t HnswIndex::restore_common(SharedId id, bool dead, float norm, uint8_t layers) {
  // The vector was already appended by the caller's argument, so `node` matches its store index
  // and `store_.scale(node)` is readable.
  uint32_t node = static_cast<uint32_t>(norms_.size());
  norms_.push_back(norm);
  if (store_.quantized()) scale_norms_.push_back({store_.scale(node), norm});
  levels_.push_back(layers);
  layer0_.resize(layer0_.size() + layer0_stride_, 0);
  // A node with zero layers gets no upper lists, like one with a single layer.
  upper_.emplace_back(layers > 0 ? layers - 1 : 0);
  layer_list_count_ += layers;
  ids_.push_back(std::move(id));
  tombstones_.push_back(dead ? 1 : 0);
  live_.push_back(0);  // set by finish_restore
  return node;
}

uint32_t HnswIndex::restore_node(SharedId id, bool dead, std::span<const float> v,
                                 uint8_t layers) {
  return restore_common(std::move(id), dead, store_.append(v), layers);
}

uint32_t HnswIndex::restore_node(SharedId id, bool dead, std::span<const int8_t> codes,
                                 float scale, uint8_t layers) {
  return restore_common(std::move(id), dead, store_.append_codes(codes, scale), layers);
}

void HnswIndex::restore_links(uint32_t node, unsigned layer, std::span<const uint32_t> list) {
  // Over-long layer-0 lists are pruned against this node's own distances; upper lists are kept as
  // given.
  if (layer == 0 && list.size() > params_.m0) {
    std::vector<Scored> pairs;
    pairs.reserve(list.size());
    for (uint32_t member : list) pairs.push_back({dist_between(node, member), member});
    sort_by_distance(pairs);
    std::vector<uint32_t> kept = select_neighbors(pairs, params_.m0);
    assign_links(node, 0, kept);
    link_count_ += kept.size();
    return;
  }
  assign_links(node, layer, list);
  link_count_ += list.size();
}

void HnswIndex::finish_restore(std::optional<uint32_t> entry, unsigned top_level,
                               uint64_t rng_state) {
  entry_ = entry;
  top_level_ = top_level;
  rng_state_ = rng_state;
  id_map_.clear();
  id_map_.reserve(ids_.size());
  // Rebuilt from scratch, so flags set by earlier calls cannot survive.
  std::fill(live_.begin(), live_.end(), 0);
  for (uint32_t node = 0; node < ids_.size(); ++node) {
    if (tombstones_[node] != 0) continue;
    auto [it, inserted] = id_map_.try_emplace(std::string_view(*ids_[node]), node);
    // A later node of the same id replaces the earlier one in the map and clears its live flag.
    if (!inserted) {
      live_[it->second] = 0;
      it->second = node;
    }
    live_[node] = 1;
  }
}

}  // namespace vorlakdb::search
