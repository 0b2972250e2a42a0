// The MVCC state of an open database: the catalog, the primary index with
// every stored version of every record, the derived (secondary, text and
// vector) indexes with their in-memory deltas, the live segment files with
// their readers, the per-table high-water marks and the committed version.
//
// One `State` lives in the shared state of an open database behind the state
// reader-writer lock (see shared.h); every field is guarded by that lock and
// by nothing else. Readers take the read lock only long enough to look up
// versions and copy out what they need; commits, schema changes,
// checkpoints, derived-index publication and compaction change the state
// under the write lock, so a reader never sees half of a change. The methods
// here take no lock: the caller holds the state lock around each call.
//
// The open builds the state in one step from the manifest, the catalog, the
// primary index files, the replayed WAL and the derived index files.
//
// Not copyable; movable (only while it is being built).
#ifndef VORLAKDB_DB_STATE_H_
#define VORLAKDB_DB_STATE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "index/index_map.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "search/text_index.h"
#include "search/vector_index.h"
#include "storage/manifest.h"
#include "util/saturating.h"

namespace vorlakdb::vector {

// The maintenance code names the vector index and its graph through this
// namespace; both are the search module's types.
using VecIdx = search::VecIdx;
using HnswIndex = search::HnswIndex;

}  // namespace vorlakdb::vector

namespace vorlakdb::db {

// A derived index is named by its table and its indexed column, both owned
// and spelled exactly as the catalog spells them.
using util::saturating_add;

struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;

  // The tables; a table is found by exact, bytewise name equality.
  schema::Catalog catalog;
  // Every version of every record: paged files, live delta, frozen delta.
  PrimaryIdx primary;
  // The "blobs" directory; record decoding resolves blob references there.
  std::string blobs_dir;
  // The live segment files in manifest order.
  std::vector<manifest::SegmentMeta> segments;
  // The highest identity value handed out, per table.
  absl::flat_hash_map<std::string, int64_t> identity_high_water;
  // The greatest record id ever committed, per table, in bytewise order.
  absl::flat_hash_map<std::string, std::string> high_ids;
  // Segments that hold at least one version superseded by a later commit.
  absl::flat_hash_set<uint32_t> superseded_segments;
  // One secondary index per declared index.
  IndexMap<SecIdx> secondary;
  // One vector index per vector index definition.
  IndexMap<search::VecIdx> vector;
  // One text index per text index definition.
  IndexMap<search::TextIdx> text;
  // Open segment files, by segment id, for payload reads.
  SegmentReaders segment_readers;
  // The newest commit version made visible.
  uint64_t committed_version = 0;
  // The id the next segment file will get.
  uint32_t next_segment_id = 0;

  // The version of (table, id) visible at `version`: the newest whose
  // commit version is at most `version`, across every layer of the primary
  // index, unless its commit version is at or below the table's epoch (an
  // earlier table of the same name wrote it). Tombstones are returned as
  // such; callers treat them as absent records. Nothing for a table that is
  // not in the catalog. A Mem version shares its buffer. Throws the Corrupt
  // errors of a damaged paged file.
  std::optional<VersionEntry> visible_owned(std::string_view table, std::string_view id,
                                            uint64_t version) const;
  // `visible_owned` at the greatest version: the newest committed version.
  std::optional<VersionEntry> latest_owned(std::string_view table, std::string_view id) const {
    return visible_owned(table, id, UINT64_MAX);
  }

  // Raises the table's high-water mark to `id` when it is greater bytewise
  // (or when the table has none yet). Written in apply.cpp.
  void record_high_id(std::string_view table, std::string_view id);
  // Whether no committed record of the table can have `id`: true when the
  // table has no high-water mark or `id` sorts strictly above it.
  bool id_is_above_high_watermark(std::string_view table, std::string_view id) const;

  // The estimated bytes held by the in-memory deltas of every secondary,
  // text and vector index, summed with saturation: the live delta of each
  // secondary index (per value of either pair map its length + 96, per id
  // its length + 48), `TextIdx::delta_memory_bytes` of each text index and
  // `VecIdx::delta_memory_bytes` of each vector index. Frozen secondary
  // deltas are not counted: while frozen, their memory is held by the
  // publication's maintenance lease.
  uint64_t derived_delta_memory_bytes() const;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_STATE_H_
