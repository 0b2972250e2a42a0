// Vector run merging: one group of runs of one vector index (chosen by
// `vector_merge_target`, maintain/compaction_plan.h) becomes one run of
// their live vectors. Runs only on the maintenance worker, for the job
// VectorRunMerge, which repeats it while `vector_merge_needed` holds.
//
// One merge, in order:
//   plan      the skip set is copied under its mutex; under the state read
//             lock the group is planned afresh, the index, its definition
//             and each group run's live labels (id, node) are copied, and
//             the committed version is noted as the merge generation.
//   reserve   the group's estimate E, at least 1 byte, is reserved in the
//             maintenance pool (waiting for room); the build may grow to
//             L = 3/2 E (within [reservation, pool]).
//   build     without locks, each group run is mapped and validated again
//             and its labelled vectors (int8 runs: scale x code) inserted
//             into a fresh graph, smallest run first, by ascending node.
//             Past L: MemoryLimit "merging vector runs of T.C exceeds the
//             L-byte maintenance pool; raise memory.maintenance_pool_bytes",
//             and the group's files join the skip set until close.
//   write     a graph with nodes is dumped to "<run>.tmp" stamped with the
//             merge generation, renamed to "<stem>-<ULID>.vidx.run",
//             "vectors" synced, the run mapped back and its generation
//             checked ("merged vector run has the wrong generation").
//   adopt     under `derived_run_lock`, then the commit mutex, then the
//             state write lock: the index and every group run must still be
//             there (else the new file is removed and the merge reports
//             false); ids of the new run no longer live in the group are
//             retired in it; the group's runs are swapped for the new one,
//             placed before the first run of a greater generation. When
//             such a retired id is live in a run that would be listed
//             before the new one (an async row's vector, queued while the
//             merge planned, published at the merge's own generation), the
//             new file is removed and the merge reports false: the next
//             open would let the file's older copy hide the newer one.
//   publish   with the state lock released (the commit mutex still held),
//             the index's run manifest is published at the generation of
//             the manifest on disk, listing the new run list; then the
//             group's files are deleted (failures ignored). Nothing is
//             published, and the old files stay, when no run is left, a run
//             has no file, or no manifest is on disk. A failed publication
//             is returned; the old files then stay and a reopen finds the
//             runs as before the merge.
//
// Crash safety: before the manifest names the new run, a reopen loads the
// group's runs from the old manifest and removes the new file as an orphan;
// afterwards it loads the new run, whose generation orders it before runs
// flushed during the merge, and the open's catch-up from the records
// removes what was deleted or replaced meanwhile.
//
// Named steps (each a platform crash point, and the step hook is called):
//   vector_merge.after_run_written     the new run is synced under its name
//   vector_merge.after_adopt           searches use the new run list
//   vector_merge.after_manifest        the run manifest names the new run
//   vector_merge.after_old_runs_removed  the group's files are gone
#ifndef VORLAKDB_MAINTAIN_VECTOR_MERGE_H_
#define VORLAKDB_MAINTAIN_VECTOR_MERGE_H_

#include <string_view>

#include "db/shared.h"

namespace vorlakdb::maintain {

inline constexpr std::string_view kVectorMergeSteps[] = {
    "vector_merge.after_run_written",
    "vector_merge.after_adopt",
    "vector_merge.after_manifest",
    "vector_merge.after_old_runs_removed",
};

// One merge as above. True when a group was merged (its runs are gone from
// the index; when it held live vectors one new run replaced them); false
// when nothing was due, or the group vanished or could not be adopted.
// Throws the build's, write's and publication's errors.
bool merge_one_vector_run_group(db::Shared& shared);

namespace testing_hooks {

// Called at every named step on the maintenance worker: after the write
// with no lock held, after adoption and the later steps with the commit
// mutex and `derived_run_lock` held. Null by default.
using VectorMergeStepHook = void (*)(db::Shared& shared, std::string_view step);
void set_vector_merge_step_hook(VectorMergeStepHook hook);

}  // namespace testing_hooks

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_VECTOR_MERGE_H_
