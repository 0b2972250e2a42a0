// `VecIdx`: the vector index of one (table, column), layered over three kinds
// of generation: memory-mapped run files (oldest first), at most one frozen
// delta being written out in the background, and the live graph that takes
// every new vector.
//
// A record id is live in at most one generation. Inserting or removing an id
// retires its older copies: a run's copy by its tombstone and id-map entry,
// the live graph's copy likewise, and a copy in the (immutable, shared)
// frozen delta through the `hidden` set, which searches consult until the
// frozen delta is published as a run and the hidden ids are retired there.
//
// The index definition is not stored here; operations that need it take it.
//
// Callers and locks: `insert`, `remove`, `hide_frozen`, `freeze`,
// `flush_delta_mmap` and `publish_frozen_loaded` need exclusive access (the
// state's write lock; publication also holds the commit lock).
// `search_raw`, the counts and the summaries need shared access only and may
// run on several threads at once. The frozen delta is shared by reference
// count with its background writer, which reads it without a lock.
// Not copyable; movable.
#ifndef VORLAKDB_SEARCH_VECTOR_INDEX_H_
#define VORLAKDB_SEARCH_VECTOR_INDEX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "schema/index_defs.h"
#include "search/hnsw.h"
#include "search/vector_run.h"

namespace vorlakdb::search {

// One hit of `search_raw`: a record id and the distance the index computed.
struct VectorHit {
  std::string id;
  float distance;
};

struct MappedRunSummary {
  std::string file_name;
  uint64_t file_size = 0;
  uint64_t node_count = 0;
  uint64_t live_count = 0;
};

class VecIdx {
 public:
  // An empty index: no runs, no frozen delta, an empty live graph.
  explicit VecIdx(const schema::VectorIndexDef& def);
  VecIdx(const VecIdx&) = delete;
  VecIdx& operator=(const VecIdx&) = delete;
  VecIdx(VecIdx&&) noexcept = default;
  VecIdx& operator=(VecIdx&&) noexcept = default;

  // Retires older copies of `id`, then adds `v` to the live graph. When the
  // copy of `id` the index holds already stores exactly what `v` would
  // store (see `HnswIndex::stores_same`), nothing changes: a put that
  // rewrites other columns of a record leaves no dead node behind.
  void insert(std::string_view id, std::span<const float> v);
  // Retires every copy of `id`.
  void remove(std::string_view id);
  // Hides `id` from the frozen delta's hits while it is live there.
  void hide_frozen(std::string_view id);

  // The k nearest live records over every generation, searched with breadth
  // max(k', ef), k' = min(k, total_len()); ascending by distance, equal
  // distances by id bytes. Each generation gives up to k' live hits: its
  // walk passes over dead nodes (and hidden ids of the frozen delta) and
  // goes on through the walk's results; a generation of no more nodes than
  // the breadth is measured whole instead of walked, so that a breadth of
  // at least every node finds every live vector. When two or more
  // generations need a walk, the generations are searched on the threads of
  // the search pool (search_pool.h); the result is the same.
  std::vector<VectorHit> search_raw(std::span<const float> q, size_t k, size_t ef) const;

  // Moves a non-empty live graph into a new frozen delta of `generation` when
  // none exists; returns it (null when nothing was frozen). The hidden set
  // starts empty.
  std::shared_ptr<const VecIdx> freeze(uint64_t generation, const schema::VectorIndexDef& def);

  // Writes the live graph as run file `path` (through "<path>.tmp"), maps it
  // back, appends it to the runs and starts a new live graph. Nothing is
  // written for an empty live graph. On failure the index is unchanged and
  // the partial files are removed (only a failed rename leaves the temporary
  // file). Throws.
  void flush_delta_mmap(const std::string& path, std::string_view table, std::string_view column,
                        const schema::VectorIndexDef& def, uint64_t generation);

  // Adopts the run written from frozen delta `written` (the last run of
  // `loaded`) when `written` is still this index's frozen delta (the same
  // object); retires the hidden ids in it and drops the frozen delta.
  // Returns false and changes nothing otherwise.
  bool publish_frozen_loaded(const std::shared_ptr<const VecIdx>& written, VecIdx loaded);

  // Appends the runs of `loaded` (an index from `load_mmap_file`) after this
  // index's runs: the open sequence assembles an index from its base file
  // and run files this way, oldest first.
  void append_runs(VecIdx loaded);

  std::vector<MappedRunSummary> mapped_run_summaries() const;
  // Live records over every generation.
  uint64_t live_len() const;
  // Nodes over every generation, dead ones included.
  uint64_t total_len() const;
  // The derived-delta memory estimate of the live graph and the hidden set
  // (runs and the frozen delta are not counted); saturating.
  uint64_t delta_memory_bytes() const;

  // The live records over every generation and the bytes of their ids.
  struct LiveIds {
    uint64_t count = 0;
    uint64_t id_bytes = 0;
  };
  LiveIds live_ids() const;
  // The dimension of the stored vectors; 0 while the index holds none.
  uint64_t dimension() const;

  // An upper bound of `delta_memory_bytes` at every step of building a new
  // index for `def` from `count` vectors of dimension `dim` whose ids take
  // `id_bytes` together: each node's layers come from the same level draws
  // a new graph makes, and each of its lists is taken as full (2·M entries
  // on layer 0, M above). Counting stops as soon as the bound passes
  // `stop_above`; the result is then some value above it. Saturating.
  static uint64_t build_memory_bound(const schema::VectorIndexDef& def, uint64_t dim,
                                     uint64_t count, uint64_t id_bytes, uint64_t stop_above);

  // Writes the live graph of `idx` as a run file at `path`.
  static void dump_file(const VecIdx& idx, const std::string& path, std::string_view table,
                        std::string_view column, const schema::VectorIndexDef& def,
                        uint64_t generation);
  // Loads run file `path` as an index holding that one run and an empty live
  // graph; returns it with the file's generation.
  static std::pair<VecIdx, uint64_t> load_mmap_file(const std::string& path,
                                                    std::string_view table,
                                                    std::string_view column,
                                                    const schema::VectorIndexDef& def);

  // An index whose live graph is `live` (a graph restored from an older
  // file): no runs, no frozen delta, and every node's id, dead ones
  // included, counted in the id bytes.
  static VecIdx from_live_graph(HnswIndex live);

  const HnswIndex& live() const { return live_; }
  const std::vector<std::unique_ptr<MappedHnsw>>& mapped() const { return mapped_; }
  const std::shared_ptr<const VecIdx>& frozen() const { return frozen_; }
  std::optional<uint64_t> frozen_generation() const { return frozen_generation_; }
  size_t hidden_count() const { return hidden_.size(); }
  // Whether `id` is hidden from the frozen delta's hits.
  bool hides(std::string_view id) const {
    return hidden_.contains(absl::string_view(id.data(), id.size()));
  }
  uint64_t live_id_bytes() const { return live_id_bytes_; }
  uint64_t hidden_bytes() const { return hidden_bytes_; }

  // Swaps the runs named `files` (each must be a run of this index) for the
  // single run of `merged` (an index from `load_mmap_file`; none when it
  // holds no run). Ids of the merged run that none of the replaced runs
  // holds live any more are retired in it first, so deletions and updates
  // made while it was built stay in force. The merged run goes before the
  // first run of a greater generation. Returns false, changing nothing, when
  // some file is not among the runs, or when a run that would be listed
  // before the merged one holds live an id whose copy the merged file still
  // holds but no replaced run does: the next open, which lets a later run's
  // copy hide an earlier one, would bring that older copy back. Needs
  // exclusive access.
  bool replace_run_group(std::span<const std::string> files, VecIdx merged);

 private:
  explicit VecIdx(HnswIndex live);
  void retire_in_runs(std::string_view id);
  // Whether the live copy of `id` stores exactly what inserting `v` would.
  bool holds_same_vector(std::string_view id, std::span<const float> v) const;

  std::optional<uint64_t> frozen_generation_;
  std::vector<std::unique_ptr<MappedHnsw>> mapped_;
  HnswIndex live_;
  absl::flat_hash_set<std::string> hidden_;
  std::shared_ptr<const VecIdx> frozen_;
  uint64_t live_id_bytes_ = 0;
  uint64_t hidden_bytes_ = 0;
};

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_VECTOR_INDEX_H_
