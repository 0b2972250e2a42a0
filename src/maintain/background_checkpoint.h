// The background checkpoint: the body the background checkpoint worker
// runs for each FrozenCheckpointJob (see `schedule_frozen_checkpoint` in
// db/maintenance.h for the freeze that makes one).
//
// It writes the frozen primary delta as segment S (`next_segment_id`) and a
// primary run, hands the WAL chain over and publishes a manifest in which
// the frozen commits (up to the job's generation G) are in the segments.
// Commits go on meanwhile: into the fresh live delta and, until the WAL
// switch, into the old WAL file f (`wal_id`) after `wal_offset`. That tail
// is not in the new segment, so two WAL ids are reserved: f+1 becomes the
// bridge (a copy of the tail) and f+2 the new live WAL, and the final
// manifest names the chain f+1 ..= f+2, so that f can go.
//
// Phases, with the locks held (`primary_run_publication` from phase 3 to
// the end, on every path):
//   1. collect the frozen versions (no lock; the frozen delta never changes)
//   2. write segments/S.seg and sync it with "segments"
//   3. write the run ("primary.pidx", level 255, when the index had no run;
//      else "primary-L0-<ULID>.pidx.run", level 0), rename it into place,
//      sync "indexes", open it and a reader of the segment
//   4. reserve f+1 and f+2: each created new, synced; "wal" synced; a writer
//      opened on f+2 (Corrupt "WAL id exhausted during checkpoint" when f+2
//      does not fit 32 bits; an existing f+1 fails the flush untouched)
//   5. sync f through a descriptor of its own (most of what it holds
//      reaches the disk without any lock). Under a plain commit lock, check
//      that the live writer is f and not shorter than `wal_offset` (Corrupt
//      "background checkpoint observed an unexpected WAL generation") and
//      that the frozen slot still holds this job's delta and G (Corrupt
//      "background checkpoint lost its frozen generation"). Publish the
//      current manifest with `required_wal_id` f+2 (the reservation
//      manifest) and rewrite "manifest.prev" from it, without the commit
//      mutex (no other manifest writer runs while the job is in progress).
//      Then, under the commit mutex, taken once no WAL sync group is
//      pending: check both again (a failure now fences writes, since the
//      reservation is in force), sync what f holds beyond the first sync,
//      so that no commit can reach f+2 before every commit of f is on disk,
//      and switch the live writer to f+2. The commit mutex is held for one
//      small sync and no manifest write.
//   6. copy f from `wal_offset` to its length at the switch into
//      f+1.wal.bridge.tmp, sync it, rename it over f+1, sync "wal" (Corrupt
//      "background checkpoint could not copy the complete WAL tail" when f
//      ends early)
//   7. publish "primary.runs" with the new run appended; a failure is kept
//      and recorded at the end as "primary run manifest will be rebuilt on
//      reopen: " + its display text (the stale stamp makes a reopen rebuild
//      the primary index)
//   8. publish the final manifest: committed version G, the segments with
//      S appended, WAL chain f+1 ..= f+2, the job's identity marks and
//      catalog
//   9. adopt, under the commit mutex and the state write lock: the segment
//      reader, segment list, next segment id, superseded mark (an id with
//      several versions, or a live id that also has frozen versions), the
//      stamp, the run; the frozen slot is emptied
//  10. a failed directory sync of the final manifest fences writes and
//      becomes the result (CommitUnknown "background checkpoint manifest was
//      renamed into place, but syncing its directory failed: ..."); else the
//      orphan segment and WAL files go (f among them once "manifest.prev"
//      holds the final manifest too; a failure ends the body with it); then
//      the index-delta account is recounted, a failed step 7 recorded and
//      orphan primary runs removed.
//
// Failures and what undoes them:
//   - before the reservation manifest is renamed into place, the reserved
//     files are removed again, so a later job can reserve the same ids;
//   - from that rename on the reserved files stay, since the manifest on
//     disk requires them; a failed directory sync or "manifest.prev" rewrite
//     there fences writes (CommitUnknown with "WAL chain reservation" or "WAL
//     chain fallback reservation");
//   - a failed sync of f fences writes as every failed WAL sync after a
//     commit became visible does (under the commit mutex, before any commit
//     can follow), and the frozen delta is thawed;
//   - a failed final manifest publication (not in place) thaws;
//   - once the final manifest is in place nothing thaws: `published` is
//     set, and the worker must not thaw either. Adoption is built to not
//     fail; if it does all the same (or the frozen slot changed), writes are
//     fenced and the frozen delta stays where it is, still answering reads.
// Every other failure is thrown and thawed by the worker.
#ifndef VORLAKDB_MAINTAIN_BACKGROUND_CHECKPOINT_H_
#define VORLAKDB_MAINTAIN_BACKGROUND_CHECKPOINT_H_

#include "db/maintenance.h"
#include "db/shared.h"

namespace vorlakdb::maintain {

// Runs one job as described above. Leaves the job's lease alone. Sets
// `published` once the final manifest is in place.
void flush_frozen_checkpoint_inner(db::Shared& shared, db::FrozenCheckpointJob& job, bool& published);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_BACKGROUND_CHECKPOINT_H_
