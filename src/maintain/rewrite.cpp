/*
 * Drives the canonical segment rewrite. `rewrite_segments` takes the commit mutex and the lease,
 * then `rewrite_locked` checks that the rebuilds fit, runs a synchronous checkpoint, and feeds the
 * selected rows into a `RewriteOutput`. It then seals the segment, finishes the primary and blob
 * reference indexes for the new catalog, and hands the assembled `RewrittenState` to
 * `publish_rewrite`. Named steps pass through `rewrite_step`, which hits a crash point and then
 * calls an optional test hook.
 */
#include "maintain/rewrite.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "index/primary_recovery.h"
#include "maintain/derived_rebuild.h"
#include "maintain/rewrite_output.h"
#include "maintain/rewrite_publication.h"
#include "maintain/rewrite_selection.h"
#include "maintain/sync_checkpoint.h"
#include "platform/power_loss.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

// Atomic so a test can set the hook from one thread while rewrites load it on others; release on
// store pairs with acquire on load.
std::atomic<testing_hooks::RewriteStepHook> g_step_hook{nullptr};

// Phases 3 to 8, under the commit mutex and the lease.
void rewrite_locked(db::Shared& shared, db::WalState& wal, const ddl::Rewrite& rewrite) {
  // `rewrite_segments` already refused read-only databases, so a missing writer is a logic error.
  if (!wal.writer.has_value()) throw std::logic_error("write paths are guarded by read_only");
  {
    // Checked on the catalog the rewrite will leave.
    std::vector<schema::TableSchema> tables = shared.state.read()->catalog.tables;
    // Judged on the catalog after a rename or drop, the one the rebuild will actually write.
    rewrite.apply_to_catalog(tables);
    check_derived_rebuild_fits(tables, shared.options.memory.maintenance_pool_bytes);
    // Only a compaction keeps every live vector, which the current index's live ids can bound.
    if (rewrite.kind == ddl::Rewrite::Kind::Compact) {
      // Queued vectors count: the rebuild reads every committed row.
      db::maintenance::wait_vector_indexing_shared(shared);
      check_vector_rebuild_fits(*shared.state.read(), shared.options.memory.maintenance_pool_bytes);
    }
  }

  checkpoint_locked(shared, wal);
  rewrite_step(shared, "compaction.after_checkpoint");

  // Taken after the checkpoint, so the pins refer to the state the selection reads.
  const std::vector<uint64_t> pins = retention_pins(shared);
  RewrittenState rewritten;
  {
    // Read under one lock so the version and segment id belong to the same state.
    auto state = shared.state.read();
    rewritten.committed_version = state->committed_version;
    rewritten.segment_id = state->next_segment_id;
  }

  RewriteOutput output(shared.path, shared.options.memory, rewritten.segment_id, rewritten.committed_version);
  {
    auto state = shared.state.read();
    rewritten.selection = select_rows(*state, rewrite, pins, output);
  }
  output.seal();
  rewrite_step(shared, "compaction.after_segment_sealed");

  derive_catalog_and_identity(shared, rewrite, rewritten);
  // Computed from the new segments and catalog, so "primary.pidx" carries the generation of the
  // state about to be published.
  const uint64_t generation =
      db::primary_generation(rewritten.committed_version, output.segments(), rewritten.catalog.tables);
  rewritten.primary = output.finish_primary(generation);
  rewritten.blob_refs = output.finish_blob_refs();
  rewrite_step(shared, "compaction.after_output_finished");

  publish_rewrite(shared, wal, rewrite, std::move(rewritten));
}

}  // namespace

void rewrite_step(db::Shared& shared, std::string_view step) {
  platform::crash_point(step);
  if (testing_hooks::RewriteStepHook hook = g_step_hook.load(std::memory_order_acquire)) hook(shared, step);
}

void testing_hooks::set_rewrite_step_hook(RewriteStepHook hook) { g_step_hook.store(hook, std::memory_order_release); }

db::CommitGuard lock_commit_with_maintenance_lease(db::Shared& shared, db::MaintenanceLease& lease) {
  for (;;) {
    db::CommitGuard held = db::maintenance::lock_commit_for_maintenance(shared);
    std::optional<db::MaintenanceLease> taken =
        db::release_on_error(held, [&] { return db::maintenance::try_acquire_maintenance_memory(shared); });
    if (taken.has_value()) {
      lease = std::move(*taken);
      return held;
    }
    held.unlock();
    // The mutex is already released, so commits go on while this waits; the loop then retries, as
    // another maintainer may take the serial first.
    shared.maintenance_serial->wait_until_free();
  }
}

void rewrite_segments(db::Shared& shared, const ddl::Rewrite& rewrite) {
  if (shared.options.read_only) throw Error::read_only();
  db::MaintenanceLease lease;
  db::CommitGuard held = lock_commit_with_maintenance_lease(shared, lease);
  db::release_on_error(held, [&] { rewrite_locked(shared, *held, rewrite); });
  // The lease ends before the commit mutex is released.
  lease = db::MaintenanceLease();
}

}  // namespace vorlakdb::maintain

namespace vorlakdb::db {

void Db::rewrite_segments_shared(Shared& shared, const ddl::Rewrite& rewrite) {
  maintain::rewrite_segments(shared, rewrite);
}

void Db::compact() const { rewrite_segments_shared(*shared_, ddl::Rewrite::compact()); }

}  // namespace vorlakdb::db
