#include "search/vector_index.h"

#include <algorithm>
#include <limits>

#include "absl/strings/string_view.h"
#include "platform/fs.h"
#include "search/search_pool.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::search {

namespace {

// The hidden set's key type (absl's own string view).
absl::string_view absl_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

VecIdx::VecIdx(const schema::VectorIndexDef& def) : live_(def) {}

VecIdx::VecIdx(HnswIndex live) : live_(std::move(live)) {}

void VecIdx::retire_in_runs(std::string_view id) {
  for (auto& run : mapped_) run->retire(id);
}

void VecIdx::hide_frozen(std::string_view id) {
  if (!frozen_ || frozen_->live_.live_count() == 0) return;
  if (!frozen_->live_.live_node(id).has_value()) return;
  if (hidden_.insert(std::string(id)).second) hidden_bytes_ = sat_add(hidden_bytes_, id.size() + 48);
}

bool VecIdx::holds_same_vector(std::string_view id, std::span<const float> v) const {
  // An id is live in one generation at most; the newest is looked at first.
  const HnswIndex* graph = nullptr;
  std::optional<uint32_t> node = live_.live_node(id);
  if (node) {
    graph = &live_;
  } else if (frozen_ && (node = frozen_->live_.live_node(id)) && !hidden_.contains(absl_view(id))) {
    graph = &frozen_->live_;
  } else {
    node.reset();
  }
  const MappedHnsw* run = nullptr;
  if (!graph) {
    for (auto it = mapped_.rbegin(); it != mapped_.rend() && !node; ++it) {
      node = (*it)->live_node(id);
      if (node) run = it->get();
    }
    if (!node) return false;
  }
  thread_local std::vector<int8_t> codes;
  float scale = 1.0f;
  if (live_.params().quantized) {
    scale = VecStore::quantize(v, codes);
  } else {
    codes.clear();
  }
  return graph ? graph->stores_same(*node, v, codes, scale) : run->stores_same(*node, v, codes, scale);
}

void VecIdx::insert(std::string_view id, std::span<const float> v) {
  if (holds_same_vector(id, v)) return;
  retire_in_runs(id);
  hide_frozen(id);
  if (auto old = live_.live_node(id)) live_.set_dead(*old);
  live_.insert(id, v);
  live_id_bytes_ = sat_add(live_id_bytes_, id.size() + 40);
}

void VecIdx::remove(std::string_view id) {
  retire_in_runs(id);
  if (auto old = live_.erase_id(id)) live_.set_dead(*old);
  hide_frozen(id);
}

namespace {

// Up to k live nodes of one generation `g` (a graph or a mapped run) for
// query q with breadth ef, with their distances, appended to `hits` in the
// generation's order. `live(node)` says whether a node of the generation
// counts. A generation of at most ef nodes is measured whole; a larger one
// is walked and its whole result passed through until k live nodes are
// found.
template <typename G, typename Live>
void collect_hits(const G& g, std::span<const float> q, size_t k, size_t ef, Live live,
                  std::vector<Scored>& hits) {
  if (!g.entry().has_value()) return;
  const size_t n = g.node_count();
  std::vector<Scored> found;
  if (ef >= n) {
    // Only live nodes are measured: the order of the sorted list is total
    // (distance, then node), so leaving the others out first keeps the
    // order of the live ones.
    const float qn = distance::norm_f32(q);
    std::vector<uint32_t> nodes;
    nodes.reserve(std::min(n, g.live_count()));
    for (uint32_t node = 0; node < n; ++node) {
      if (live(node)) nodes.push_back(node);
    }
    std::vector<float> dists(nodes.size());
    g.dist_raw_n(q, nodes.data(), nodes.size(), qn, dists.data());
    found.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) found.push_back({dists[i], nodes[i]});
    sort_results(found);
    if (found.size() > k) found.resize(k);
    hits.insert(hits.end(), found.begin(), found.end());
    return;
  }
  found = g.search(q, ef);
  size_t taken = 0;
  for (const Scored& s : found) {
    if (taken >= k) break;
    if (s.node >= n || !live(s.node)) continue;
    hits.push_back(s);
    ++taken;
  }
}

}  // namespace

std::vector<VectorHit> VecIdx::search_raw(std::span<const float> q, size_t k, size_t ef) const {
  std::vector<VectorHit> hits;
  uint64_t total = total_len();
  if (total == 0) return hits;
  size_t kk = static_cast<size_t>(std::min<uint64_t>(k, total));
  if (kk == 0) return hits;
  size_t eff = std::max(kk, ef);

  // One part per generation with live records, oldest first: a mapped run,
  // or a graph (the frozen delta, whose hidden ids are passed over, then the
  // live graph).
  struct Part {
    const MappedHnsw* run = nullptr;
    const HnswIndex* graph = nullptr;
    const absl::flat_hash_set<std::string>* hidden = nullptr;
    std::vector<Scored> hits;
    std::string_view id(uint32_t node) const {
      return run != nullptr ? run->node_id(node) : std::string_view(*graph->id(node));
    }
  };
  std::vector<Part> parts;
  parts.reserve(mapped_.size() + 2);
  size_t walked = 0;  // parts larger than the breadth, searched by a walk
  for (const auto& run : mapped_) {
    if (run->live_count() == 0) continue;
    parts.push_back(Part{run.get(), nullptr, nullptr, {}});
    walked += run->node_count() > eff;
  }
  if (frozen_ && frozen_->live_.live_count() != 0) {
    parts.push_back(Part{nullptr, &frozen_->live_, hidden_.empty() ? nullptr : &hidden_, {}});
    walked += frozen_->live_.node_count() > eff;
  }
  if (live_.live_count() != 0) {
    parts.push_back(Part{nullptr, &live_, nullptr, {}});
    walked += live_.node_count() > eff;
  }

  auto search_part = [&](size_t i) {
    Part& part = parts[i];
    part.hits.reserve(kk);
    if (part.run != nullptr) {
      const MappedHnsw& r = *part.run;
      collect_hits(r, q, kk, eff, [&](uint32_t node) { return r.is_live(node); }, part.hits);
      return;
    }
    // A node of the frozen delta must not be hidden either.
    const HnswIndex& g = *part.graph;
    const absl::flat_hash_set<std::string>* hidden = part.hidden;
    collect_hits(g, q, kk, eff, [&](uint32_t node) {
      if (!g.is_live(node)) return false;
      return hidden == nullptr || !hidden->contains(absl_view(*g.id(node)));
    }, part.hits);
  };
  // Walks cost about the same whatever the generation's size; two or more
  // are worth spreading over several threads. Each part fills its own list,
  // and the lists are joined in generation order, so the result is the one
  // a single thread gives.
  if (walked >= 2) {
    run_parallel(parts.size(), search_part);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) search_part(i);
  }

  // The joined lists ranked by distance, equal distances by id bytes (ids
  // are read only for those), keeping generation order among equal pairs;
  // only the first kk become hits with their ids.
  struct Ranked {
    uint32_t key;
    uint32_t part;
    uint32_t node;
    float dist;
  };
  std::vector<Ranked> ranked;
  size_t found = 0;
  for (const Part& part : parts) found += part.hits.size();
  ranked.reserve(found);
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const Scored& s : parts[p].hits) {
      ranked.push_back({total_order_key(s.dist), static_cast<uint32_t>(p), s.node, s.dist});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    return parts[a.part].id(a.node) < parts[b.part].id(b.node);  // bytes as unsigned
  });
  if (ranked.size() > kk) ranked.resize(kk);
  hits.reserve(ranked.size());
  for (const Ranked& r : ranked) hits.push_back({std::string(parts[r.part].id(r.node)), r.dist});
  return hits;
}

std::shared_ptr<const VecIdx> VecIdx::freeze(uint64_t generation,
                                             const schema::VectorIndexDef& def) {
  if (frozen_ || live_.node_count() == 0) return nullptr;
  auto frozen = std::make_shared<VecIdx>(def);
  frozen->live_ = std::move(live_);
  frozen->live_id_bytes_ = live_id_bytes_;
  live_ = HnswIndex(def);
  live_id_bytes_ = 0;
  hidden_.clear();
  hidden_bytes_ = 0;
  frozen_ = frozen;
  frozen_generation_ = generation;
  return frozen_;
}

void VecIdx::dump_file(const VecIdx& idx, const std::string& path, std::string_view table,
                       std::string_view column, const schema::VectorIndexDef& def,
                       uint64_t generation) {
  dump_vidx_file(idx.live_, path, table, column, def, generation);
}

std::pair<VecIdx, uint64_t> VecIdx::load_mmap_file(const std::string& path,
                                                   std::string_view table,
                                                   std::string_view column,
                                                   const schema::VectorIndexDef& def) {
  std::unique_ptr<MappedHnsw> run = MappedHnsw::load(path, table, column, def);
  uint64_t generation = run->generation();
  VecIdx idx(def);
  idx.mapped_.push_back(std::move(run));
  return {std::move(idx), generation};
}

void VecIdx::flush_delta_mmap(const std::string& path, std::string_view table,
                              std::string_view column, const schema::VectorIndexDef& def,
                              uint64_t generation) {
  if (live_.node_count() == 0) return;
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (name.empty() || !util::is_utf8(name)) {
    throw Error::invalid_argument("vidx: run path has no utf8 filename");
  }
  std::string tmp = path + ".tmp";
  try {
    dump_file(*this, tmp, table, column, def, generation);
  } catch (...) {
    platform::unlink_path(tmp);
    throw;
  }
  if (int err = platform::rename_path(tmp, path)) throw Error::io(err);
  std::pair<VecIdx, uint64_t> loaded{VecIdx(def), 0};
  try {
    loaded = load_mmap_file(path, table, column, def);
  } catch (...) {
    platform::unlink_path(path);
    throw;
  }
  if (loaded.second != generation || loaded.first.mapped_.size() != 1) {
    platform::unlink_path(path);
    throw Error::corrupt("invalid vector delta generation");
  }
  mapped_.push_back(std::move(loaded.first.mapped_.front()));
  live_ = HnswIndex(def);
  live_id_bytes_ = 0;
}

bool VecIdx::publish_frozen_loaded(const std::shared_ptr<const VecIdx>& written, VecIdx loaded) {
  if (!frozen_ || frozen_.get() != written.get()) return false;
  if (loaded.mapped_.empty()) return false;
  std::unique_ptr<MappedHnsw> run = std::move(loaded.mapped_.back());
  for (const std::string& id : hidden_) run->retire(id);
  mapped_.push_back(std::move(run));
  frozen_.reset();
  frozen_generation_.reset();
  hidden_.clear();
  hidden_bytes_ = 0;
  return true;
}

VecIdx VecIdx::from_live_graph(HnswIndex live) {
  VecIdx idx(std::move(live));
  for (uint32_t node = 0; node < idx.live_.node_count(); ++node) {
    idx.live_id_bytes_ = sat_add(idx.live_id_bytes_, idx.live_.id(node)->size() + 40);
  }
  return idx;
}

void VecIdx::append_runs(VecIdx loaded) {
  for (auto& run : loaded.mapped_) mapped_.push_back(std::move(run));
}

bool VecIdx::replace_run_group(std::span<const std::string> files, VecIdx merged) {
  std::vector<size_t> positions;
  positions.reserve(files.size());
  for (const std::string& file : files) {
    auto it = std::find_if(mapped_.begin(), mapped_.end(),
                           [&](const std::unique_ptr<MappedHnsw>& run) { return run->file_name() == file; });
    if (it == mapped_.end()) return false;
    positions.push_back(static_cast<size_t>(it - mapped_.begin()));
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  auto in_group = [&](size_t at) { return std::binary_search(positions.begin(), positions.end(), at); };

  std::unique_ptr<MappedHnsw> run;
  if (!merged.mapped_.empty()) run = std::move(merged.mapped_.back());
  // The merged run goes before the first other run of a greater generation.
  size_t place = mapped_.size();
  if (run) {
    for (size_t at = 0; at < mapped_.size(); ++at) {
      if (!in_group(at) && mapped_[at]->generation() > run->generation()) {
        place = at;
        break;
      }
    }
    std::vector<std::string_view> stale;
    for (uint32_t node = 0; node < run->node_count(); ++node) {
      if (run->is_dead(node)) continue;
      const std::string_view id = run->node_id(node);
      if (run->live_node(id) != node) continue;
      const bool still_live = std::any_of(positions.begin(), positions.end(), [&](size_t at) {
        return mapped_[at]->live_node(id).has_value();
      });
      if (still_live) continue;
      // The file keeps this copy live. An open combines the runs in list
      // order, a later copy hiding earlier ones, so the newer copy must not
      // sit in a run listed before the merged one: that happens when a
      // row's newer vector reached a run of the merge's own generation
      // before adoption (queued while the merge planned). The group stays.
      for (size_t at = 0; at < place; ++at) {
        if (!in_group(at) && mapped_[at]->live_node(id).has_value()) return false;
      }
      stale.push_back(id);
    }
    // The views point into the mapping, which outlives the retirements.
    for (std::string_view id : stale) run->retire(id);
  }
  size_t removed_before_place = 0;
  for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
    mapped_.erase(mapped_.begin() + static_cast<std::ptrdiff_t>(*at));
    if (*at < place) ++removed_before_place;
  }
  if (run) {
    mapped_.insert(mapped_.begin() + static_cast<std::ptrdiff_t>(place - removed_before_place),
                   std::move(run));
  }
  return true;
}

std::vector<MappedRunSummary> VecIdx::mapped_run_summaries() const {
  std::vector<MappedRunSummary> out;
  for (const auto& run : mapped_) {
    out.push_back({run->file_name(), run->file_size(), run->node_count(), run->live_count()});
  }
  return out;
}

uint64_t VecIdx::live_len() const {
  uint64_t n = live_.live_count();
  for (const auto& run : mapped_) n += run->live_count();
  if (frozen_) {
    uint64_t f = frozen_->live_.live_count();
    n += f > hidden_.size() ? f - hidden_.size() : 0;
  }
  return n;
}

uint64_t VecIdx::total_len() const {
  uint64_t n = live_.node_count();
  for (const auto& run : mapped_) n += run->node_count();
  if (frozen_) n += frozen_->live_.node_count();
  return n;
}

uint64_t VecIdx::delta_memory_bytes() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (live_.link_count() > kMax / 4 || live_.layer_list_count() > kMax / 24) return kMax;
  uint64_t bytes = sat_add(hidden_bytes_, live_id_bytes_);
  bytes = sat_add(bytes, live_.store().data_bytes());
  bytes = sat_add(bytes, 24 * live_.layer_list_count());
  bytes = sat_add(bytes, 4 * live_.link_count());
  bytes = sat_add(bytes, 4 * static_cast<uint64_t>(live_.node_count()));
  bytes = sat_add(bytes, (static_cast<uint64_t>(live_.node_count()) + 7) / 8);
  return bytes;
}

VecIdx::LiveIds VecIdx::live_ids() const {
  LiveIds out;
  auto count = [&](std::string_view id, uint32_t) {
    out.count += 1;
    out.id_bytes = sat_add(out.id_bytes, id.size());
  };
  live_.for_each_live(count);
  for (const auto& run : mapped_) run->for_each_live(count);
  if (frozen_) {
    frozen_->live_.for_each_live([&](std::string_view id, uint32_t node) {
      if (!hidden_.contains(absl_view(id))) count(id, node);
    });
  }
  return out;
}

uint64_t VecIdx::dimension() const {
  if (live_.store().dim() != 0) return live_.store().dim();
  if (frozen_ && frozen_->live_.store().dim() != 0) return frozen_->live_.store().dim();
  for (const auto& run : mapped_) {
    if (run->node_count() != 0) return run->dim();
  }
  return 0;
}

uint64_t VecIdx::build_memory_bound(const schema::VectorIndexDef& def, uint64_t dim,
                                    uint64_t count, uint64_t id_bytes, uint64_t stop_above) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto mul = [](uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  const HnswParams p = HnswParams::from(def);
  // Per node, whatever its level: the id's share of the id bytes (+ 40),
  // the stored vector, one layer list of 24 bytes holding up to M0 links,
  // the norm and the tombstone bit.
  const uint64_t vector_bytes = p.quantized ? sat_add(dim, 4) : mul(dim, 4);
  const uint64_t per_node = sat_add(sat_add(40 + 24 + 4, vector_bytes), mul(4, p.m0));
  uint64_t bound = sat_add(id_bytes, mul(count, per_node));
  bound = sat_add(bound, count / 8 + (count % 8 != 0 ? 1 : 0));
  // Each layer above 0: another list of up to M links.
  const uint64_t per_level = 24 + 4 * p.m;
  uint64_t state = kLevelSeed;
  for (uint64_t i = 0; i < count && bound <= stop_above; ++i) {
    bound = sat_add(bound, mul(per_level, draw_level(state, p.ml)));
  }
  return bound;
}

}  // namespace vorlakdb::search
