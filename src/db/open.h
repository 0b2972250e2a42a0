// Opening an existing database directory, and the entry point that opens a
// path or creates a database there.
//
// `open_with` runs the open sequence on the caller's thread, strictly in
// this order (W: writable opens only):
//
//    1. validate the options
//    2. set the process-wide full-sync flag when asked
//    3. build the memory governor
//    4. marker check ("VORLAKDB" must exist)
//    5. W: remove a leftover creation journal (failures ignored)
//    6. take "LOCK": exclusive, or shared when read-only; never waits
//    7. load the manifest, falling back to "manifest.prev"
//    8. validate the WAL chain
//    9. choose the catalog: the manifest's, else "catalog.json"
//   10. W: after a fallback, rewrite both manifest copies
//   11. W: embed the catalog into a legacy manifest and republish it
//   12. W: rewrite "manifest.prev" unless it encodes exactly as the manifest
//   13. W: create "vectors", "indexes" and "blobs"
//   14. W: remove staging leftovers, orphan files and index build scratch
//   15. W: load the pending schema-change intent ("ddl.json")
//   16-18. primary index recovery with the segment pass (primary_recovery.h)
//   19. replay the WAL above the manifest's committed version into the
//       primary index's live delta; W: truncate a torn tail first
//   20. W: raise the manifest's `required_wal_id` to the last WAL file read
//   21. load or build the secondary indexes, then the vector indexes (runs
//       or base file reused and caught up with later commits, else rebuilt;
//       a read-only open may write runs; db/vector_build.h), then the text
//       indexes (a text index whose runs cannot be reused is rebuilt: on
//       disk when writable, in memory when read-only; db/text_build.h)
//   22. W: remove orphan secondary and text index files again
//   23. refuse retained index deltas larger than the index-delta pool
//   24. W: open the WAL writer on the last WAL file read
//   25. per-table high ids, the last ULID, the superseded-segment set
//   26. assemble `Shared` and start the threads (`finish_db`)
//
// Every failure ends the open with everything it built released (the lock
// file closed); repairs a writable open already made stay, and each leaves a
// directory that a later open accepts. A read-only open writes nothing
// (except the vector runs of a catch-up that outgrows the pool): a
// segment it cannot open or that fails validation, a WAL file it cannot read
// and a torn WAL tail are passed over, only what is readable is exposed, and
// each such event, like every derived index that is rebuilt or left out,
// adds one text to `OpenedDb::warnings`. A read-only open never reads
// "ddl.json".
//
// A pending schema change in "ddl.json" is finished by a writable open once
// the database is assembled (`Db::apply_ddl`), and the file cleared after
// it. Last, in both modes, the compaction debt is refreshed and the five
// schedulers run (`schedule_maintenance_at_start`; a read-only open
// schedules nothing): by `finish_db`, or after the schema change when one
// was pending.
//
// `open_entry` is what an application's open of a path reaches: it parses
// the options, then opens the database, or creates it when the open is
// writable and the directory has no marker.
#ifndef VORLAKDB_DB_OPEN_H_
#define VORLAKDB_DB_OPEN_H_

#include <string>
#include <vector>

#include "db/options.h"
#include "db/shared.h"

namespace vorlakdb::db {

// Whether an open loads the vector indexes.
enum class VectorIndexes { Load, Skip };

// An open database and what its open passed over or rebuilt, in the order it
// met them. Not copyable; movable.
struct OpenedDb {
  Db db;
  std::vector<std::string> warnings;
};

// Opens the existing database at `path` (as the application gave it; every
// message shows it that way). Throws the options' InvalidArgument;
// InvalidArgument "not a vorlakdb database: <path>"; DatabaseLocked; the
// manifest's, the WAL chain's and the catalog's errors; CommitUnknown when a
// repair's rename succeeded but its directory sync failed ("fallback
// manifest was restored, but syncing its directory failed: ...", "legacy
// manifest was upgraded, but ...", "manifest fallback refresh was
// incomplete: ...", "WAL chain extent was recorded, but ..."); the segment
// and primary-index errors of primary_recovery.h; Corrupt "active WAL <id> is
// missing; it may have contained commits above manifest version <v>" and
// "WAL commit version gap: expected <n>, found <m>"; MemoryLimit "opening
// retained an estimated <n> index-delta bytes, exceeding
// memory.index_delta_pool_bytes (<pool>); open writable with a larger pool
// to consolidate recovery state" (a writable open first checkpoints what it
// replayed and refuses only when the derived deltas alone still exceed the
// pool; the checkpoint's own errors end the open too); Io.
//
// With `VectorIndexes::Skip` (read-only opens only; a writable one is
// refused with InvalidArgument) step 21 loads and builds no vector index:
// the state holds none, and the open writes nothing in the directory beyond
// the lock file, since only a vector catch-up that outgrows the pool writes.
OpenedDb open_with(const std::string& path, DbOptions options,
                   VectorIndexes vectors = VectorIndexes::Load);

// `open_with` with the default options and `read_only` set.
OpenedDb open_read_only(const std::string& path, VectorIndexes vectors = VectorIndexes::Load);

// The body of the C open: `path` and `options` are NUL-terminated; `options`
// may be null (the defaults). Throws InvalidArgument "null pointer" or
// "invalid utf8" for the path, then the option parser's errors (before
// anything on disk is looked at). A read-only open goes to `open_with`. A
// writable one opens when the marker exists and creates the database
// otherwise; when the creation fails but the marker exists afterwards
// (another creator finished first), the open's result replaces the
// creation's error.
OpenedDb open_entry(const char* path, const char* options);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_OPEN_H_
