// The canonical segment rewrite: all canonical storage of a database is
// replaced by one freshly written segment that holds only the record
// versions the committed state or a pinned snapshot can still see, with a
// new base primary index ("primary.pidx") over it; the result is published
// through the manifest and installed, and then every file the new state no
// longer names is removed: old segments, old WAL files, old primary runs,
// orphan derived-index files and unreferenced blob files.
//
// The same operation carries out the three schema changes that touch stored
// rows (`ddl::Rewrite`): a table rename writes the table's records under
// the new name, a column rename or drop rewrites the payloads of its table;
// the new catalog is saved and the secondary indexes are rebuilt. A plain
// compaction (`Rewrite::Kind::Compact`) changes no id or content and keeps
// the secondary indexes as they are.
//
// Phases, on the calling thread:
//   1. a read-only database refuses with ReadOnly before taking any lock;
//   2. the commit mutex for maintenance, then the maintenance lease (the
//      serial and the whole maintenance pool; when the serial is busy the
//      mutex is given back while waiting for it), held to the end: no
//      commit, schema change, checkpoint or other rewrite interleaves;
//   3. the derived indexes the rewrite must rebuild are checked to fit the
//      maintenance pool; when they do not, it fails before anything is
//      written or published;
//   4. a synchronous checkpoint: the live primary delta goes to a segment,
//      a new WAL file starts;
//   5. the retention pins, then (under one state read lock) the committed
//      version and the next segment id;
//   6. the output files are created and the row selection feeds them under
//      the state read lock (rewrite_selection.h, rewrite_output.h); the
//      segment is sealed;
//   7. the new catalog and identity marks; "primary.pidx" is finished with
//      the generation of the state about to be published; the blob
//      reference index is finished;
//   8. publication, installation and cleanup (rewrite_publication.h).
// Readers keep reading the old state until the install; a snapshot pinned
// before the rewrite reads the same rows after it.
//
// Every failure before the manifest's publication leaves the published
// state as the checkpoint of phase 4 left it; a new segment file may stay
// as an orphan, and "primary.pidx" may already hold the new index (which
// the generation "primary.runs" records tells apart at open). After the
// publication nothing is undone: failures fence writes as
// rewrite_publication.h says, and CommitUnknown reports a manifest whose
// directory sync failed.
#ifndef VORLAKDB_MAINTAIN_REWRITE_H_
#define VORLAKDB_MAINTAIN_REWRITE_H_

#include <string_view>

#include "db/shared.h"
#include "schema/ddl.h"

namespace vorlakdb::maintain {

// Runs the rewrite. Throws ReadOnly; the errors of
// `lock_commit_for_maintenance` (the fence, a background failure); the
// rebuild check's refusal; the checkpoint's errors; Io and the storage
// limits' InvalidArgument of the output; the primary index's Corrupt;
// QueryInterrupted from the thread's query control; the publication's.
void rewrite_segments(db::Shared& shared, const ddl::Rewrite& rewrite);

// The commit mutex for maintenance together with the maintenance lease, as
// the rewrite and the end of a recovered schema change hold them. The
// serial is never waited for while the mutex is held: when it is busy the
// mutex is released, the serial awaited and both taken again. Throws what
// taking the commit mutex for maintenance throws (the write fence).
db::CommitGuard lock_commit_with_maintenance_lease(db::Shared& shared, db::MaintenanceLease& lease);

// The named steps of a rewrite, in order, each reached once per rewrite
// that gets that far. Each is a crash point of the platform layer (a test
// may kill the process or cut the power there) and calls the step hook.
//   compaction.after_checkpoint        the live delta is in a segment
//   compaction.after_segment_sealed    the new segment is written and synced
//   compaction.after_output_finished   "primary.pidx" and the blob reference
//                                      index are in place; nothing published
//   compaction.after_manifest          the manifest names the new segment
//   compaction.after_primary_runs      "primary.runs" names "primary.pidx"
//   compaction.after_install           readers see the new state
//   compaction.after_derived_rebuild   the derived indexes are rebuilt
//   compaction.after_orphan_cleanup    old segments and WAL files are gone
//   compaction.after_blob_gc           unreferenced blob files are gone
inline constexpr std::string_view kRewriteSteps[] = {
    "compaction.after_checkpoint",    "compaction.after_segment_sealed", "compaction.after_output_finished",
    "compaction.after_manifest",      "compaction.after_primary_runs",   "compaction.after_install",
    "compaction.after_derived_rebuild", "compaction.after_orphan_cleanup", "compaction.after_blob_gc",
};

// Marks reaching `step` (one of the names above).
void rewrite_step(db::Shared& shared, std::string_view step);

namespace testing_hooks {

// Called at every step with the rewrite's locks held (the commit mutex for
// maintenance and the lease). Null by default; set it while no rewrite runs.
using RewriteStepHook = void (*)(db::Shared& shared, std::string_view step);
void set_rewrite_step_hook(RewriteStepHook hook);

}  // namespace testing_hooks

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_REWRITE_H_
