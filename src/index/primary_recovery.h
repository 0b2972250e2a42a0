// Recovery of the primary index when a database is opened.
//
// The persisted primary index is "primary.runs" in "indexes" with the run
// files it lists, or, failing that, the base file "primary.pidx". Both carry
// a generation stamp that must equal the stamp `primary_generation` derives
// from the manifest being opened (its committed version, its segment list)
// and the catalog's tables. At every open this module decides whether the
// persisted index can be used, and otherwise replaces it:
//
//   open       usable before   usable after   result
//              the segments    the segments
//   writable   yes             yes            the persisted index
//   writable   no              no             "primary.pidx" rebuilt from the
//                                             segments, "primary.runs" listing it
//   read-only  yes             yes            the persisted index
//   read-only  yes             no (damage)    in memory, from what is readable
//   read-only  no              no             in memory, built during the pass
//
// A writable open then re-reads "primary.runs", republishes it when it cannot
// be read, and removes primary run files it does not list. A read-only open
// writes nothing. An unusable persisted index is never an error: it is
// replaced. What fails the open is a failed rebuild (sort, rename, directory
// sync, publication), damage a writable open meets in a segment, and a
// read-only build that needs more than the index-delta pool (MemoryLimit).
//
// `segment::visit_segment` walks the entries of one segment image and hands
// each to a visitor; it lives here, beside its only users, rather than in
// segment.h.
//
// Use: construct a `PrimaryRecovery`, pass every segment of the manifest in
// manifest order through `examine_segment` (or report it unreadable or
// damaged), then call `finish`. `recover_primary_index` does all of it,
// including opening and mapping the segment files. Everything runs on the
// opening thread before any background thread exists; nothing here locks.
#ifndef VORLAKDB_INDEX_PRIMARY_RECOVERY_H_
#define VORLAKDB_INDEX_PRIMARY_RECOVERY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/paged/external_sort.h"
#include "storage/segment.h"
#include "util/error.h"
#include "util/memory.h"

namespace vorlakdb::segment {

// Walks the entries of `data` (a segment image, or its first bytes) from
// offset 0, calling `visit(const EntryRef&)` for each. The walk stops at the
// first entry that does not parse and returns where that entry starts, with
// `complete` false (the parse error itself is dropped); after the last entry
// it returns {data.size(), true}. An exception of the visitor ends the walk
// and propagates unchanged.
template <typename Visitor>
SegmentValidity visit_segment(std::string_view data, Visitor&& visit) {
  size_t cursor = 0;
  while (cursor < data.size()) {
    const size_t start = cursor;
    std::optional<EntryRef> entry;
    try {
      entry.emplace(parse_entry(data, cursor, start));
    } catch (const Error&) {
      return {start, false};
    }
    visit(static_cast<const EntryRef&>(*entry));
  }
  return {data.size(), true};
}

}  // namespace vorlakdb::segment

namespace vorlakdb::db {

// Estimated bytes of one indexed entry beyond its table and id, as an
// in-memory build counts them against the index-delta pool.
inline constexpr uint64_t kRebuildEntryOverhead = 160;

inline constexpr std::string_view kPrimaryIndexFile = "primary.pidx";
inline constexpr std::string_view kPrimaryIndexTemp = "primary.pidx.tmp";

// The generation stamp the persisted primary index of this state must carry:
// FNV-1a 64 over the committed version (8 bytes LE); per segment its id
// (4 bytes LE) and length (8 bytes LE); per table its name length (8 bytes
// LE), name and epoch (8 bytes LE). Pure; cannot fail.
uint64_t primary_generation(uint64_t committed_version,
                            std::span<const manifest::SegmentMeta> segments,
                            std::span<const schema::TableSchema> tables);

// "<db>/indexes/primary.pidx".
std::string primary_index_path(std::string_view db_path);

// The index "primary.runs" describes, each listed run mapped and checked:
// unique name, file length equal to `bytes`, header stamp equal to the run's
// own `generation`, every page sound. Throws the manifest's errors (Io,
// Corrupt "primary run manifest: stale generation", ...), Io for a run whose
// status cannot be read, Corrupt "primary run manifest: duplicate filename",
// "primary run {} has the wrong length", "primary run {} has the wrong
// generation", and the paged index's errors. An empty list is a usable
// index without layers.
PrimaryIdx load_primary_runs(const std::string& db_path, uint64_t expected_generation);

// "primary.pidx" as the index's only layer (level 255), when it can be
// mapped, carries `expected_generation` and has sound pages; otherwise
// nothing (the failure is not reported).
std::optional<PrimaryIdx> load_primary_base_file(const std::string& db_path,
                                                 uint64_t expected_generation);

// Turns segment entries into primary index versions: into an external sort
// writer (the writable rebuild) or into an in-memory delta bounded by the
// index-delta pool (read-only builds). Entries of tables the catalog does not
// hold, and entries at or below their table's epoch, are skipped unless the
// filter is off. Not copyable.
class PrimaryEntryIndexer {
 public:
  // Which MemoryLimit text an in-memory build reports.
  enum class Purpose { MissingOrStale, Damaged };

  // Writes through `writer` when it is given, else pushes into `delta`.
  PrimaryEntryIndexer(std::span<const schema::TableSchema> tables, bool catalog_filter,
                      paged::ExternalPagedWriter* writer, PrimaryDeltaMap* delta,
                      uint64_t index_delta_pool_bytes, Purpose purpose);
  PrimaryEntryIndexer(const PrimaryEntryIndexer&) = delete;
  PrimaryEntryIndexer& operator=(const PrimaryEntryIndexer&) = delete;

  // The segment whose entries follow.
  void set_segment(uint32_t id) { segment_ = id; }

  // Indexes one entry of the current segment. Throws the writer's errors, or
  // MemoryLimit once the in-memory estimate passes the pool.
  void operator()(const segment::EntryRef& entry);

  // The in-memory estimate so far.
  uint64_t estimate() const { return estimate_; }

 private:
  bool wanted(const segment::EntryRef& entry) const;

  absl::flat_hash_map<std::string, uint64_t> epochs_;  // table name -> epoch
  bool catalog_filter_;
  paged::ExternalPagedWriter* writer_;
  PrimaryDeltaMap* delta_;
  uint64_t pool_;
  Purpose purpose_;
  uint32_t segment_ = 0;
  uint64_t estimate_ = 0;
  std::string key_;
  std::string value_;
};

// One open's primary index recovery, from the decision to the completed
// index. Not copyable, not movable (the indexer points into it).
class PrimaryRecovery {
 public:
  // Computes the expected generation and loads the persisted index ("primary
  // .runs", else "primary.pidx"). Without a usable one, a writable open
  // starts the rebuild into "primary.pidx.tmp" (sorting in
  // `memory.spill_directory`, else "indexes/tmp", within
  // `memory.maintenance_pool_bytes`; its Io fails the construction) and a
  // read-only open an empty in-memory delta. `ddl_pending` (writable opens
  // only) turns the catalog filter off for the rebuild. `tables` must outlive
  // the object.
  PrimaryRecovery(std::string db_path, const manifest::Manifest& manifest,
                  std::span<const schema::TableSchema> tables, const memory::MemoryOptions& memory,
                  bool read_only, bool ddl_pending);
  PrimaryRecovery(const PrimaryRecovery&) = delete;
  PrimaryRecovery& operator=(const PrimaryRecovery&) = delete;
  ~PrimaryRecovery();

  uint64_t expected_generation() const { return expected_; }
  // Whether a persisted index was usable before the segment pass.
  bool loaded_persisted() const { return loaded_persisted_; }
  // The primary-index-usable flag: cleared by `mark_segment_damaged`.
  bool usable() const { return usable_; }

  // Examines the first min(file length, manifest length) bytes of segment
  // `id`: indexes them when no persisted index was usable, else only
  // validates them. Returns the valid prefix; the caller judges it. Throws
  // the indexer's errors.
  segment::SegmentValidity examine_segment(uint32_t id, std::string_view bytes);

  // A read-only open met an unreadable or damaged segment: the persisted
  // index, if any, is dropped by `finish`.
  void mark_segment_damaged() { usable_ = false; }

  // Completes the index by the table above. `segments` holds the segment
  // files the pass opened (for the damaged read-only build). Writable: the
  // rebuild is finished, renamed into place and published, "primary.runs"
  // is re-read (and republished when unreadable) and orphan primary runs are
  // removed. Call once.
  PrimaryIdx finish(const SegmentReaders& segments);

 private:
  PrimaryIdx finish_rebuild();
  PrimaryIdx build_damaged(const SegmentReaders& segments);
  void finish_writable(const PrimaryIdx& index);

  std::string db_path_;
  std::vector<manifest::SegmentMeta> segments_;
  std::span<const schema::TableSchema> tables_;
  memory::MemoryOptions memory_;
  bool read_only_;
  uint64_t expected_ = 0;
  bool loaded_persisted_ = false;
  bool usable_ = false;
  std::optional<PrimaryIdx> persisted_;
  std::optional<paged::ExternalPagedWriter> writer_;
  PrimaryIdx memory_index_;
  std::optional<PrimaryEntryIndexer> indexer_;
  bool finished_ = false;
};

// What recovery hands to the rest of the open.
struct RecoveredPrimary {
  PrimaryIdx index;
  // The segment files the pass opened, by id.
  SegmentReaders segments;
};

// The whole recovery including the segment pass: for each segment of
// `manifest`, in order, opens "segments/<id>.seg", reads its length from the
// descriptor, maps it and examines its first min(file length, manifest
// length) bytes. A writable open fails with Io when a segment cannot be
// opened, Corrupt "segment {} shorter than manifest ({} < {})" and "segment
// {} failed validation"; a read-only open passes over such segments, adding
// one text per segment to `warnings`, and builds its index from what is
// readable. A failed status read or mapping is Io in both modes.
RecoveredPrimary recover_primary_index(const std::string& db_path,
                                       const manifest::Manifest& manifest,
                                       std::span<const schema::TableSchema> tables,
                                       const memory::MemoryOptions& memory, bool read_only,
                                       bool ddl_pending, std::vector<std::string>& warnings);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_PRIMARY_RECOVERY_H_
