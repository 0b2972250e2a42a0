// The background derived-index publication: the body the derived-index
// worker runs for each DerivedCheckpointJob (see `schedule_frozen_derived`
// in db/maintenance.h for the freeze that makes one).
//
// Each frozen delta of the job becomes one more run of its index, written
// without the commit mutex while commits go on into the live deltas. The
// body holds `derived_run_lock` for the whole job, so no run compaction
// builds or publishes a manifest of the same index meanwhile.
//
// For each secondary job, in list order, with frozen delta F at generation
// G (the phase text, owned by the worker, names the step and the index):
//   1. "writing secondary index T.C": the run "<stem>-L0-<ULID>.sidx.run"
//      is written through the external sort (marker, F's added pairs with
//      state 1, its removed pairs with state 0, all at G) into
//      "<run>.derived-pending.tmp", fully synced; a failed write removes it;
//   2. that file is renamed to "<run>.derived-pending" (Io "publishing
//      frozen secondary run <staging> -> <pending> failed: <os text>"),
//      "indexes" synced, the file opened and its marker checked;
//   3. "publishing secondary index T.C": under the commit mutex and the
//      state read lock, the index must still hold F in its frozen slot;
//      otherwise the pending file is removed and the job goes on with the
//      next index (not an error). The run's level is 255 when the index has
//      no run, else 0; the manifest lists the index's runs and the new one;
//   4. "preparing secondary run manifest T.C": the manifest is prepared
//      (written and synced under a pending name), the pending run renamed
//      to its final name, "indexes" synced, the manifest renamed into place
//      (a failed rename removes the run file again);
//   5. adoption, under the commit mutex and the state write lock: the run
//      is appended, the index's generation set to G and its frozen slot
//      emptied. A missing index or another frozen delta fails the job
//      (Corrupt "secondary index disappeared during background
//      publication" / "secondary frozen generation changed during
//      background publication"), the manifest already naming the run;
//   6. a failed directory sync after the manifest's rename is thrown as Io
//      once the run is adopted.
// After the last job the lease is released, the index-delta account
// recounted (live primary and derived deltas) and the secondary, text and
// vector compaction schedulers called, in this order: the new level-0 runs
// may have crowded a level.
//
// The first failure ends the job; later indexes keep their frozen deltas
// for the next freeze. Nothing here fences writes, and nothing ever goes
// back to a live delta. Files a failure leaves behind are pending files
// (removed by the next writable open) or runs no manifest lists (orphans).
//
// Text jobs follow, in list order, with the same steps and phase texts
// ("writing text index T.C", ...): the frozen text delta F becomes the run
// "<stem>-L0-<ULID>.tidx.run", its manifest carries the index's document
// count and total length at the freeze, and adoption appends the run and
// empties the frozen slot (Corrupt "text index disappeared during
// background publication" / "text frozen delta changed during background
// publication").
//
// Vector jobs come last, in list order. For frozen graph F at generation
// G: "writing vector index T.C": F is dumped to "<run>.derived-pending"
// (removed when the dump fails), renamed to the run "<stem>-<ULID>.vidx.run",
// "vectors" synced, the run mapped back and checked (removed when it fails
// or carries another generation: Corrupt "background vector run has the
// wrong generation"); "publishing vector index T.C": under the commit mutex
// and the state write lock the index adopts the run when it still holds F
// (the ids hidden from F meanwhile are retired in it), else the run is
// removed and the job goes on; the manifest, listing the index's runs at
// G, is published while the commit mutex is still held.
#ifndef VORLAKDB_MAINTAIN_DERIVED_PUBLICATION_H_
#define VORLAKDB_MAINTAIN_DERIVED_PUBLICATION_H_

#include <string>

#include "db/maintenance.h"
#include "db/shared.h"

namespace vorlakdb::maintain {

// Runs one job as described above; `phase` is the worker's phase text. The
// job is consumed: on success its lease ends before the body returns; on
// failure the job (and its lease) goes once `derived_run_lock` is released.
void flush_frozen_derived_inner(db::Shared& shared, db::DerivedCheckpointJob job, std::string& phase);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_DERIVED_PUBLICATION_H_
