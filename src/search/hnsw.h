// `HnswIndex`: the in-memory hierarchical navigable small-world graph of one
// vector index generation (the live delta of an index, or a frozen delta).
//
// Nodes are numbered from 0 in insertion order and are never removed or
// unlinked: a record that is deleted or replaced keeps its node as a
// tombstone, which searches still walk through and the index filters out
// when it collects hits. `id_map` names the one live node of each record id.
//
// Construction parameters, from the index definition: M = m clamped to
// 2..256, M0 = 2·M (the list limit on layer 0), ef_construction raised to at
// least M, and ml = 1 / ln M for the level draw, an xorshift generator seeded
// with 0x9e3779b97f4a7c15 in every new graph. For one insertion order the
// graph is fully deterministic.
//
// Thread safety: none of its own. The owner serialises `insert` and tombstone
// changes against everything else (the state's write lock); any number of
// threads may search at once (each uses its own visited set).
// Not copyable; movable.
#ifndef VORLAKDB_SEARCH_HNSW_H_
#define VORLAKDB_SEARCH_HNSW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "schema/index_defs.h"
#include "search/distance.h"
#include "search/hnsw_search.h"
#include "search/vector_store.h"

namespace vorlakdb::search {

// A record id shared between the graph, its id map and search results.
using SharedId = std::shared_ptr<const std::string>;

// The graph parameters derived from an index definition.
struct HnswParams {
  VectorMetric metric = VectorMetric::Cosine;
  uint64_t m = 16;                // clamped
  uint64_t m0 = 32;               // 2·m
  uint64_t ef_construction = 200; // at least m
  double ml = 0;                  // 1 / ln m
  bool quantized = false;

  // From a definition's raw m and ef_construction.
  static HnswParams from(VectorMetric metric, uint64_t m, uint64_t ef_construction,
                         bool quantized);
  static HnswParams from(const schema::VectorIndexDef& def) {
    return from(def.metric, def.m, def.ef_construction, def.quantized);
  }
};

inline constexpr uint64_t kLevelSeed = 0x9e3779b97f4a7c15ull;
inline constexpr unsigned kMaxLevel = 31;

// One level draw: advances `state` and returns the level (0..31).
unsigned draw_level(uint64_t& state, double ml);

class HnswIndex {
 public:
  explicit HnswIndex(const HnswParams& params);
  explicit HnswIndex(const schema::VectorIndexDef& def) : HnswIndex(HnswParams::from(def)) {}
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;
  HnswIndex(HnswIndex&&) noexcept = default;
  HnswIndex& operator=(HnswIndex&&) noexcept = default;

  // Inserts vector `v` as a new node under `id` and points the id map at it
  // (an older node of the id is left as it is: retiring it is the caller's
  // step). Returns the node number.
  uint32_t insert(SharedId id, std::span<const float> v);
  uint32_t insert(std::string_view id, std::span<const float> v) {
    return insert(std::make_shared<const std::string>(id), v);
  }

  // The nearest nodes to q found with breadth ef, ascending by distance;
  // dead nodes included. Empty for a graph without nodes.
  std::vector<Scored> search(std::span<const float> q, size_t ef) const {
    return search_graph(*this, q, ef);
  }

  // Distances (see vector_store.h).
  float dist_raw(std::span<const float> q, uint32_t node, float qn) const;
  float dist_between(uint32_t a, uint32_t b) const;
  // out[i] = dist_raw(q, nodes[i], qn) for i < n, computed four at a time.
  void dist_raw_n(std::span<const float> q, const uint32_t* nodes, size_t n, float qn,
                  float* out) const;

  // The neighbour heuristic: walks `candidates` (ascending by distance) and
  // keeps a candidate that is no nearer to any kept one than to the query;
  // fills up with the rejected ones in rejection order, and only then with
  // the twins (candidates at distance zero from a kept one, see
  // `at_distance_zero`), so that a group of identical vectors does not
  // close into a clique a search cannot leave. At most m nodes.
  std::vector<uint32_t> select_neighbors(std::span<const Scored> candidates, size_t m) const;
  // Whether a distance between two stored vectors counts as zero: exactly
  // for l2 and dot; for cosine within a few float32 roundings of 0, which
  // two copies of one vector can give (the dot product and the norms are
  // summed in different orders).
  bool at_distance_zero(float d) const;

  // Whether `node` stores exactly what inserting `v` would store: the same
  // float32 values bit for bit, or in an int8 graph the same codes and
  // scale (`codes` and `scale` from `VecStore::quantize(v)`; unused for a
  // float32 graph).
  bool stores_same(uint32_t node, std::span<const float> v, std::span<const int8_t> codes,
                   float scale) const;

  // Tombstones and the id map, for the owning index.
  bool is_dead(uint32_t node) const { return tombstones_[node] != 0; }
  void set_dead(uint32_t node) {
    tombstones_[node] = 1;
    live_[node] = 0;
  }
  // Whether `node` is the live node of its id: not dead, and the id map
  // names it. Kept beside the map, so that a search tells its live hits
  // from the others without looking their ids up.
  bool is_live(uint32_t node) const { return live_[node] != 0; }
  std::optional<uint32_t> live_node(std::string_view id) const {
    auto it = id_map_.find(id);
    if (it == id_map_.end()) return std::nullopt;
    return it->second;
  }
  // Calls f(id, node) for every live node, in no particular order.
  template <typename F>
  void for_each_live(F&& f) const {
    for (const auto& [id, node] : id_map_) f(id, node);
  }
  // Removes the id's entry; returns the node it named.
  std::optional<uint32_t> erase_id(std::string_view id);

  // Read access.
  const HnswParams& params() const { return params_; }
  VectorMetric metric() const { return params_.metric; }
  size_t node_count() const { return norms_.size(); }
  size_t live_count() const { return id_map_.size(); }
  std::optional<uint32_t> entry() const { return entry_; }
  unsigned top_level() const { return top_level_; }
  uint64_t rng_state() const { return rng_state_; }
  uint64_t link_count() const { return link_count_; }
  uint64_t layer_list_count() const { return layer_list_count_; }
  const VecStore& store() const { return store_; }
  float norm(uint32_t node) const { return norms_[node]; }
  const SharedId& id(uint32_t node) const { return ids_[node]; }
  uint8_t tombstone(uint32_t node) const { return tombstones_[node]; }
  // Number of layers of a node (its level + 1).
  size_t layer_count(uint32_t node) const { return levels_[node]; }
  // Node's neighbour list on a layer it has.
  std::span<const uint32_t> links(uint32_t node, unsigned layer) const {
    if (layer == 0) {
      const uint32_t* slot = &layer0_[node * layer0_stride_];
      return {slot + 1, slot[0]};
    }
    const std::vector<uint32_t>& list = upper_[node][layer - 1];
    return {list.data(), list.size()};
  }
  NeighborView neighbors(uint32_t node, unsigned layer) const {
    if (layer >= levels_[node]) return {};
    std::span<const uint32_t> list = links(node, layer);
    return {reinterpret_cast<const uint8_t*>(list.data()), static_cast<uint32_t>(list.size())};
  }
  // Asks for every cache line of a node's stored vector and its norm.
  void prefetch(uint32_t node) const {
    const char* p = static_cast<const char*>(store_.address(node));
    size_t bytes = store_.vector_bytes();
    for (size_t off = 0; off < bytes; off += 64) prefetch_line(p + off);
    if (bytes > 0) prefetch_line(p + bytes - 1);
    if (store_.quantized()) {
      prefetch_line(&scale_norms_[node]);
    } else {
      prefetch_line(&norms_[node]);
    }
  }
  // Asks for a node's layer-0 list (the layer search's next candidate).
  void prefetch_links(uint32_t node) const {
    const char* p = reinterpret_cast<const char*>(&layer0_[node * layer0_stride_]);
    size_t bytes = 4 * layer0_stride_;
    for (size_t off = 0; off < bytes; off += 64) prefetch_line(p + off);
    prefetch_line(p + bytes - 1);
  }
  const distance::Kernels& kernels() const { return *kernels_; }

  // ---- Restoring a stored graph (the reader of older files) ----
  //
  // A reader appends every node with `restore_node` (its vector as stored:
  // f32 values, or int8 codes with their scale in a quantized graph), then
  // gives each node's neighbour lists with `restore_links`, then ends with
  // `finish_restore`. Lists name nodes by number and may name any node, so
  // links come after the last node. A layer-0 list longer than M0 is cut to
  // M0 by the neighbour heuristic, as an insertion cuts an overfull list;
  // the flat layer-0 array has no room for more. Node numbers and layer
  // counts are the reader's to check. The id map holds every node not
  // flagged dead (a later node of the same id wins).
  uint32_t restore_node(SharedId id, bool dead, std::span<const float> v, uint8_t layers);
  uint32_t restore_node(SharedId id, bool dead, std::span<const int8_t> codes, float scale,
                        uint8_t layers);
  void restore_links(uint32_t node, unsigned layer, std::span<const uint32_t> list);
  void finish_restore(std::optional<uint32_t> entry, unsigned top_level, uint64_t rng_state);

 private:
  uint32_t restore_common(SharedId id, bool dead, float norm, uint8_t layers);

  void append_link(uint32_t node, unsigned layer, uint32_t v);
  void assign_links(uint32_t node, unsigned layer, std::span<const uint32_t> list);

  HnswParams params_;
  const distance::Kernels* kernels_;
  std::vector<float> norms_;
  // In an `I8` graph, each node's scale beside its norm: the two values a
  // query distance reads besides the codes, in one cache line.
  struct ScaleNorm {
    float scale;
    float norm;
  };
  std::vector<ScaleNorm> scale_norms_;
  // Neighbour lists. Layer 0 of every node lives in one flat array, a count
  // followed by room for M0 + 1 entries (a list exceeds M0 by one only until
  // it is pruned); the lists of higher layers, which few nodes have, live in
  // `upper_[node][layer - 1]`.
  std::vector<uint8_t> levels_;
  size_t layer0_stride_;
  std::vector<uint32_t> layer0_;
  std::vector<std::vector<std::vector<uint32_t>>> upper_;
  VecStore store_;
  std::optional<uint32_t> entry_;
  unsigned top_level_ = 0;
  uint64_t rng_state_ = kLevelSeed;
  uint64_t link_count_ = 0;
  uint64_t layer_list_count_ = 0;
  std::vector<SharedId> ids_;
  std::vector<uint8_t> tombstones_;
  // 1 for a node that is not dead and that the id map names.
  std::vector<uint8_t> live_;
  absl::flat_hash_map<std::string_view, uint32_t> id_map_;
};

// Inline: the innermost call of every graph walk.
inline float HnswIndex::dist_raw(std::span<const float> q, uint32_t node, float qn) const {
  if (store_.quantized()) {
    const ScaleNorm& sn = scale_norms_[node];
    return dist_i8(*kernels_, params_.metric, q, qn, store_.codes_data(node), sn.scale,
                   store_.dim(), sn.norm);
  }
  return dist_f32_bytes(*kernels_, params_.metric, q, qn, store_.f32_data(node), store_.dim(),
                        norms_[node]);
}

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_HNSW_H_
