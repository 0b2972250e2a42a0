// The synchronous checkpoint: everything the live primary delta holds in
// memory goes to one new segment file and one new primary run, a new empty
// WAL file starts, and a manifest that needs no older WAL file is
// published, all while the caller holds the commit mutex. Foreground
// maintenance that must start from an empty delta and a fresh WAL file (the
// segment rewrite, the recovery of an interrupted schema change) runs it.
//
// Contract of `checkpoint_locked`: the caller holds the commit mutex (taken
// with `lock_commit_for_maintenance`, so no frozen delta exists) and a
// maintenance lease for the whole call; `wal` is the state the mutex
// guards. On success the live delta is empty, every committed version is in
// a segment the published manifest lists and in a run "primary.runs" lists,
// and the manifest's first and last WAL ids both name the new, empty live
// WAL file.
//
// Steps and what a failure leaves:
//   1. read-only: ReadOnly, nothing touched;
//   2. under the state read lock, collect the delta's in-memory versions
//      and copy the segment list, committed version, next segment id,
//      catalog, identity marks and run list;
//   3. nothing collected and an empty live WAL file: success, nothing done;
//      nothing collected otherwise: no segment and no run (steps 4 to 6);
//   4. the segment file `next_segment_id`, synced with "segments";
//   5. the stamp `primary_generation` of the new state;
//   6. the run ("primary.pidx" at level 255 when the index has no run, else
//      a level-0 run), without versions at or below their table's epoch;
//      none at all when no version is left;
//   7. the WAL file of the live id + 1, created empty, synced with "wal"
//      (Corrupt "WAL id exhausted during checkpoint" past the largest id);
//   8. the manifest. A failure up to here throws and changes nothing in
//      memory; the files written stay unreferenced and a retry reuses (and
//      truncates) the same names.
//   9. the new state is published: the WAL writer is switched, the segment
//      reader, the next segment id, the superseded mark and the segment
//      list are installed, "primary.runs" is published, and then, whatever
//      its outcome, the live delta is emptied, the stamp set and the run
//      appended; the WAL-bytes counter is cleared.
//  10. a failed directory sync after the manifest's rename fences writes
//      and throws CommitUnknown "checkpoint manifest was renamed into
//      place, but syncing its directory failed: ..."; a failed
//      "primary.runs" fences writes with "checkpoint published but primary
//      index publication failed: " + its display text and throws it; both
//      otherwise go on to remove orphan primary runs and recount the
//      index-delta account, and, with the manifest durable, orphan segment
//      and WAL files (whose failure is thrown).
// An unexpected failure while installing a published state (std::bad_alloc)
// fences writes before it propagates.
#ifndef VORLAKDB_MAINTAIN_SYNC_CHECKPOINT_H_
#define VORLAKDB_MAINTAIN_SYNC_CHECKPOINT_H_

#include "db/commit.h"
#include "db/shared.h"

namespace vorlakdb::maintain {

void checkpoint_locked(db::Shared& shared, db::WalState& wal);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_SYNC_CHECKPOINT_H_
