/*
 * Turns a finished rewrite into the live state. `derive_catalog_and_identity` computes the new
 * catalog and identity marks beforehand. `publish_rewrite` then writes the catalog, the manifest
 * and the primary run list, swaps the in-memory state, rebuilds the derived indexes and cleans up.
 * Nothing after the manifest is undone: later failures fence writes or are rethrown, and a held
 * manifest sync error is thrown only after cleanup.
 */
#include "maintain/rewrite_publication.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "maintain/blob_gc.h"
#include "maintain/compaction_debt.h"
#include "maintain/derived_rebuild.h"
#include "maintain/rewrite.h"
#include "maintain/run_compaction.h"
#include "platform/fs.h"
#include "storage/layout.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

// Every kind other than Compact counts as a schema change.
bool is_schema_change(const ddl::Rewrite& rewrite) { return rewrite.kind != ddl::Rewrite::Kind::Compact; }

// Step 7: everything after the derived rebuild. Reports nothing.
void clean_up(db::Shared& shared, uint32_t wal_id, bool manifest_durable,
              std::shared_ptr<const paged::PagedIndex> blob_refs) {
  // Each cleanup failure is swallowed; what remains goes at a later cleanup.
  try {
    cleanup_primary_runs(shared);
  } catch (const Error&) {
  }
  uint64_t usage = 0;
  std::vector<schema::TableSchema> tables;
  {
    auto state = shared.state.read();
    // Read from the state just installed: the new primary delta plus the derived deltas, added
    // without wrapping.
    usage = db::saturating_add(state->primary.delta().memory_bytes(), state->derived_delta_memory_bytes());
    tables = state->catalog.tables;
  }
  shared.memory->set_index_delta_bytes(usage);
  try {
    cleanup_secondary_runs(shared, tables);
    db::cleanup_orphan_tidx(shared.path, tables);
    db::cleanup_orphan_vidx(shared.path, tables);
  } catch (const Error&) {
  }

  // Orphan segments, WAL files and blobs are removed only when the manifest's directory sync
  // succeeded.
  if (manifest_durable) {
    // Rebuilt from the installed state with the same WAL id the published manifest carries, so
    // orphans are judged against what was just published.
    manifest::Manifest current;
    {
      auto state = shared.state.read();
      current.committed_version = state->committed_version;
      current.segments = state->segments;
      current.wal_id = wal_id;
      current.required_wal_id = wal_id;
      current.identity_high_water = db::maintenance::identity_manifest(*state);
      current.catalog = state->catalog;
    }
    try {
      db::cleanup_orphans(shared.path, current);
    } catch (const Error&) {
      // Old segment or WAL files stay until the next cleanup; the blobs
      // only they reference are garbage all the same.
    }
    rewrite_step(shared, "compaction.after_orphan_cleanup");
    {
      // The unpublished-blob set stays locked throughout, so it cannot change while the collector
      // consults it.
      auto in_flight = shared.unpublished_blobs.lock();
      gc_blob_files(shared.blobs_dir, *in_flight, *blob_refs);
    }
    rewrite_step(shared, "compaction.after_blob_gc");
  }
  // The paged index is released before its file is unlinked; a failed unlink is ignored.
  blob_refs.reset();
  (void)platform::unlink_path(durable::join(db::indexes_dir(shared.path), kBlobRefsFileName));
  reset_compaction_debt(shared);
}

}  // namespace

// A table for which `output_table` yields nothing loses its identity mark. Every other mark moves
// to its table's output name.
void derive_catalog_and_identity(db::Shared& shared, const ddl::Rewrite& rewrite, RewrittenState& out) {
  auto state = shared.state.read();
  out.catalog = state->catalog;
  rewrite.apply_to_catalog(out.catalog.tables);
  out.identity.clear();
  for (const auto& [table, mark] : state->identity_high_water) {
    std::optional<std::string> output = rewrite.output_table(table, state->catalog.tables);
    if (output.has_value()) out.identity.insert_or_assign(std::move(*output), mark);
  }
}

void publish_rewrite(db::Shared& shared, db::WalState& wal, const ddl::Rewrite& rewrite, RewrittenState rewritten) {
  // Without a WAL writer there is no WAL id for the manifest to name.
  if (!wal.writer.has_value()) throw std::logic_error("write paths are guarded by read_only");
  const bool schema_change = is_schema_change(rewrite);

  // The catalog file is written before the manifest, so a failure here leaves the old manifest in
  // force.
  if (schema_change) rewritten.catalog.save(durable::join(shared.path, layout::kCatalogFile));

  const uint32_t wal_id = wal.writer->id();
  manifest::Manifest published;
  published.committed_version = rewritten.committed_version;
  published.segments = rewritten.primary.segments;
  published.wal_id = wal_id;
  published.required_wal_id = wal_id;
  published.identity_high_water = rewritten.identity;
  published.catalog = rewritten.catalog;
  // The outcome is examined only after installation: the manifest is in place either way, and
  // memory must follow it.
  const durable::PublishOutcome outcome = published.publish(shared.path);
  rewrite_step(shared, "compaction.after_manifest");

  // Published: from here on nothing is undone.
  std::optional<Error> runs_failure;
  // A run-manifest failure is held rather than thrown, so the in-memory state is still installed
  // to match the published manifest.
  try {
    const run_manifest::PrimaryRunMeta runs[] = {run_manifest::PrimaryRunMeta{
        std::string(kPrimaryBaseFileName), db::kBaseLevel, rewritten.primary.bytes, rewritten.primary.generation}};
    db::publish_primary_run_manifest(shared.path, rewritten.primary.generation, runs);
  } catch (const Error& e) {
    runs_failure = e;
  }
  rewrite_step(shared, "compaction.after_primary_runs");

  try {
    auto state = shared.state.write();
    state->catalog = std::move(rewritten.catalog);
    state->identity_high_water.clear();
    for (const auto& [table, mark] : rewritten.identity) state->identity_high_water.insert_or_assign(table, mark);
    state->primary = std::move(rewritten.primary.index);
    state->high_ids = std::move(rewritten.selection.high_ids);
    state->superseded_segments.clear();
    // Only the new segment can be superseded, and only when it exists and selection kept a put
    // older than its record's newest retained version.
    if (rewritten.selection.superseded && !rewritten.primary.segments.empty()) {
      state->superseded_segments.insert(rewritten.segment_id);
    }
    state->segment_readers = std::move(rewritten.primary.readers);
    state->segments = rewritten.primary.segments;
    state->next_segment_id = rewritten.segment_id + 1;
    // A plain compaction changes no id and no content, and no commit runs
    // until the rebuild below has replaced them: the old text and vector
    // indexes keep answering searches meanwhile. A schema change renames or
    // drops what they index, so they go at once.
    if (schema_change) {
      state->secondary = db::IndexMap<db::SecIdx>();
      state->text = db::IndexMap<search::TextIdx>();
      state->vector = db::IndexMap<vector::VecIdx>();
    }
  } catch (const std::exception& e) {
    // A failed install leaves memory behind the published disk state, so writes are fenced before
    // rethrowing.
    db::maintenance::fence_writes(shared, std::string("canonical rewrite published but could not be installed: ") +
                                              e.what());
    throw;
  }
  rewrite_step(shared, "compaction.after_install");

  const std::optional<Error> uncertain =
      db::maintenance::publication_sync_error(shared, "compaction manifest", outcome);
  if (runs_failure.has_value()) {
    // When the manifest sync is uncertain too, that error is thrown instead; this branch fences
    // nothing itself.
    if (uncertain.has_value()) throw *uncertain;
    db::maintenance::fence_writes(
        shared, "canonical rewrite published but primary index publication failed: " + runs_failure->display());
    throw *runs_failure;
  }

  try {
    rebuild_derived_indexes_after_rewrite(shared, schema_change);
  } catch (const Error& e) {
    if (uncertain.has_value()) throw *uncertain;
    db::maintenance::fence_writes(shared, "canonical rewrite published but derived index rebuild failed: " +
                                              e.display());
    throw;
  }
  rewrite_step(shared, "compaction.after_derived_rebuild");

  // Cleanup runs before the held sync error is thrown; in that case orphan and blob removal are
  // skipped.
  clean_up(shared, wal_id, !uncertain.has_value(), std::move(rewritten.blob_refs));
  if (uncertain.has_value()) throw *uncertain;
}

}  // namespace vorlakdb::maintain
