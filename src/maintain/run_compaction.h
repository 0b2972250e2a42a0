// Run compaction: merging the crowded levels of the primary index and of the
// secondary (and, later, text) indexes, on the maintenance worker's thread.
//
// One pass takes the first runs of the lowest crowded level of one index (16
// primary runs, 8 secondary runs), writes them as one run of the next level
// (at most 254), publishes the index's run manifest with the new run at the
// end in place of the merged ones, and adopts the new list in memory. The
// pass is optimistic: it selects its inputs under a short state read lock,
// writes, syncs and opens the new run with no lock held, and checks under
// the commit mutex, before publishing and again before adopting, that its
// inputs are still the index's. When they are not, the new run is deleted
// (after the in-memory list was published again when the pass had already
// replaced the manifest) and the pass counts as discarded, not failed.
//
// Primary merge: every entry of every input is kept, each distinct (key,
// value) pair once: all versions and all tombstones stay; dropping obsolete
// versions is the segment rewrite's work. Inputs of format version 3 whose
// key ranges follow one another strictly are copied page by page (each
// page's data CRC still checked) instead. Files: "primary-L<N>-<ULID>.pidx
// .run", written as "<run>.primary-pending.tmp", renamed to
// "<run>.primary-pending", opened and checked, renamed to the run name. The
// whole publication (from the final rename to the orphan cleanup) holds
// `primary_run_publication`, so it never interleaves with the background
// checkpoint's own publication of "primary.runs".
//
// Secondary merge: each distinct key once with the bytewise greatest value
// (the newest generation; a live entry before a tombstone at the same one);
// tombstones stay. The run is written as "<run>.tmp", renamed to its
// "<stem>-L<N>-<ULID>.sidx.run" name and checked; `derived_run_lock` is held
// from the first check to the end, so the pass never interleaves with a
// background derived-index publication.
//
// A run put in place under its final name is registered in
// `Shared::in_flight_runs` until a manifest names it or it is deleted, so
// that no orphan cleanup (a checkpoint's, a derived publication's, a schema
// statement's) deletes it in between. When the derived manifest's rename
// succeeded but the directory sync after it failed, the pass still adopts
// its run (the manifest on disk names it, not its inputs, which a later
// cleanup may delete) and then fails with the sync's Io error.
//
// Lock order: `primary_run_publication` or `derived_run_lock`, then the
// commit mutex (its plain form: a pass does not consult the write fence),
// then the state lock. A failure never changes the in-memory index; what it
// leaves on disk (temporary, pending or unlisted run files) is removed by the
// next orphan cleanup or writable open. Errors: Io, Corrupt, the paged
// writer's InvalidArgument. A pass takes no maintenance lease; the primary
// pass reserves part of the maintenance pool while it opens its new run.
#ifndef VORLAKDB_MAINTAIN_RUN_COMPACTION_H_
#define VORLAKDB_MAINTAIN_RUN_COMPACTION_H_

#include <span>

#include "db/shared.h"
#include "storage/run_manifest.h"

namespace vorlakdb::maintain {

enum class PassOutcome : uint8_t {
  // No level was due: nothing was written.
  NoWork,
  // The index changed meanwhile: the new run was deleted.
  Discarded,
  // The new run replaced its inputs, on disk and in memory.
  Adopted,
};

// One primary pass (see the top of this file). NoWork at once on a
// read-only database.
PassOutcome primary_compaction_pass(db::Shared& shared);

// Primary passes until one finds no level due; the first failure is thrown
// and ends the run (the passes before it stay in force).
void primary_run_compaction(db::Shared& shared);

// One secondary (`DerivedKind::Secondary`) or text (`DerivedKind::Text`)
// pass. NoWork on a read-only database.
// InvalidArgument for the vector kind, whose runs are merged by the vector
// run merge.
PassOutcome compact_derived_runs(db::Shared& shared, run_manifest::DerivedKind kind);

// The orphan cleanups of primary and secondary run files for an open
// database. Besides what the published manifests name they keep the runs in
// flight and every run the in-memory index still reads: a pass that has
// published its list but finds the index changed when it adopts writes the
// in-memory list back, and the files it names must still be there. The
// caller holds the commit mutex or `primary_run_publication` (primary), so
// that the in-memory list does not change during the call.
void cleanup_primary_runs(db::Shared& shared);
void cleanup_secondary_runs(db::Shared& shared, std::span<const schema::TableSchema> tables);
void cleanup_text_runs(db::Shared& shared, std::span<const schema::TableSchema> tables);

namespace testing_hooks {

// Points of a pass where a test may act.
enum class CompactionPoint : uint8_t {
  // A primary or a secondary pass found work and chose its inputs; nothing
  // is written yet.
  PrimaryPassStarted,
  SecondaryPassStarted,
  TextPassStarted,
  // The new run is in place under its final name; no manifest names it.
  RunPlaced,
  // The manifest naming the new run is published; not yet adopted.
  ManifestPublished,
  // The pass is over, whatever its end (a failure included): it touches no
  // file from here on. Reached while an exception may be unwinding, so the
  // hook must not throw there.
  PassEnded,
};

using CompactionHook = void (*)(db::Shared& shared, CompactionPoint point);
// Null by default; set it while no pass runs.
void set_compaction_hook(CompactionHook hook);

}  // namespace testing_hooks

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_RUN_COMPACTION_H_
