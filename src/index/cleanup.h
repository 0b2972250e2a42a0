// Removal of files that no published state refers to: segment and WAL files
// behind the manifest, run files replaced by compaction or merging, the files
// of dropped indexes and tables, and staging files of interrupted writes.
//
// Each function looks at one directory, judges entries by fixed name
// patterns, keeps what its references name and deletes the rest. What a
// function does not recognise by its pattern it leaves alone, and a name that
// is not valid UTF-8 is never deleted. None syncs the directory afterwards,
// so a deleted orphan may reappear after a crash; the next cleanup deletes it
// again. None fails because one file could not be deleted: only
// `cleanup_orphans` reports errors at all; the others skip an unlistable
// directory, an unreadable entry or a failed deletion.
//
// Every function treats each file of its pattern that its references do not
// name as garbage. A writer that puts such a file in place before publishing
// the manifest that names it (a run compaction pass, whose manifest is
// written outside the commit mutex) registers the file's path in the
// database's `InFlightRunFiles` first and unregisters it once a manifest
// names it or the file is gone. The cleanups that take the registry hold its
// mutex from before they read the manifests until their last deletion and
// keep every registered path. Other writers must make sure no cleanup runs
// between writing such a file and publishing its manifest (the open runs its
// cleanups before any background thread starts).
// `cleanup_orphan_vidx` deletes every name ending in ".tmp" in "vectors",
// pending run manifests included.
#ifndef VORLAKDB_INDEX_CLEANUP_H_
#define VORLAKDB_INDEX_CLEANUP_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"

namespace vorlakdb::db {

// Run files put in place under their final names and not yet named by a
// published manifest, by full path (directory joined with the name). One
// per open database. Its mutex is a leaf: nothing else is locked while it is
// held. Not copyable, not movable.
class InFlightRunFiles {
 public:
  InFlightRunFiles() = default;
  InFlightRunFiles(const InFlightRunFiles&) = delete;
  InFlightRunFiles& operator=(const InFlightRunFiles&) = delete;

  // Registers `path`; waits while a cleanup runs.
  void add(const std::string& path);
  // Unregisters `path` (nothing when it is not registered).
  void remove(const std::string& path);
  bool contains(const std::string& path) const;

  // A cleanup's hold on the registry: no path is added or removed while it
  // lives.
  class Hold {
   public:
    explicit Hold(const InFlightRunFiles* files);
    // Whether `path` is registered (always false without a registry).
    bool keeps(const std::string& path) const;

   private:
    const InFlightRunFiles* files_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> paths_;
};

// The number of a "<number><suffix>" name: decimal digits, optionally after
// one "+", whose value fits in 32 bits. Nothing for anything else.
std::optional<uint32_t> numbered_file_id(std::string_view name, std::string_view suffix);

// Segment and WAL files. Keeps the segments listed in `current` or in
// "manifest.prev", and the WAL files from the first one `current`'s chain
// needs (min(wal_id, required_wal_id)) on, plus the first WAL file of
// "manifest.prev"'s chain. An unreadable "manifest.prev" counts as none.
// Throws Io when "segments" or "wal" cannot be listed (a missing directory
// included); files already deleted stay deleted.
void cleanup_orphans(const std::string& db_path, const manifest::Manifest& current);

// Primary run files ("primary-L*.pidx.run") that "primary.runs" does not
// list, and primary run temporaries ("primary-L*.run.tmp"). A missing
// "primary.runs" lists nothing; an unreadable or undecodable one makes the
// call delete nothing.
// The second form, for an open database, also keeps the paths registered
// in `in_flight` and the files named in `mapped` (the bare names of the runs
// the in-memory index still reads, which a pass that has published its run
// list but not yet adopted it may write back).
void cleanup_primary_run_orphans(const std::string& db_path);
void cleanup_primary_run_orphans(const std::string& db_path, const InFlightRunFiles& in_flight,
                                 std::span<const std::string> mapped);

// Secondary (text) index files of "indexes" that belong to no secondary
// (text) index of `tables`: for each index its file, its run manifest and the
// runs that manifest lists are kept. A run manifest that is missing, damaged
// or of another identity keeps no runs; one that cannot be read makes the
// call delete nothing. The forms with `in_flight` keep the paths registered
// there and the files named in `mapped` (bare names), as the primary form
// does.
void cleanup_orphan_sidx(const std::string& db_path, std::span<const schema::TableSchema> tables);
void cleanup_orphan_sidx(const std::string& db_path, std::span<const schema::TableSchema> tables,
                         const InFlightRunFiles& in_flight, std::span<const std::string> mapped);
void cleanup_orphan_tidx(const std::string& db_path, std::span<const schema::TableSchema> tables);
void cleanup_orphan_tidx(const std::string& db_path, std::span<const schema::TableSchema> tables,
                         const InFlightRunFiles& in_flight, std::span<const std::string> mapped);

// Vector files of "vectors": every name ending in ".tmp", and every ".vidx",
// ".vidx.run" or ".vidx.runs" file whose stem (the text before its first "-"
// or ".") is not the stem of a vector index of `tables`.
void cleanup_orphan_vidx(const std::string& db_path, std::span<const schema::TableSchema> tables);

// The ".vidx.run" files of one vector index that are not among its mapped
// runs (`mapped_runs[i].file`; runs without a file name keep nothing).
void cleanup_vector_run_orphans(const std::string& db_path, std::string_view table,
                                std::string_view column,
                                std::span<const run_manifest::DerivedRunMeta> mapped_runs);

// Every file of one vector index: its run manifest, its index file, then its
// runs.
void remove_vector_index_files(const std::string& db_path, std::string_view table,
                               std::string_view column);

// Staging files of blob writes ("*.blob.tmp" in "blobs").
void cleanup_blob_staging(const std::string& db_path);

// Staging files of the WAL hand-over ("*.wal.bridge.tmp" in "wal").
void cleanup_wal_bridge_staging(const std::string& db_path);

// Sort and merge files ("paged-sort-*.run", "paged-merge-*.run") that an
// index build cut short left in the scratch directory "indexes/tmp". Only
// that directory is touched: a configured spill directory may be shared.
void cleanup_index_scratch(const std::string& db_path);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_CLEANUP_H_
