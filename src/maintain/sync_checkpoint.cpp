/*
 * Writes a checkpoint of the primary delta. The state is first copied under one read lock. When
 * the delta has entries, a segment file and a primary run are written from it. Then the next WAL
 * file is started and the database manifest published. After that the new state is installed in
 * memory, the primary run manifest is published, and orphaned files are cleaned up. From the
 * moment the manifest is published, any failure to install the new state fences writes, because
 * disk and memory would otherwise disagree.
 */
#include "maintain/sync_checkpoint.h"

#include <fcntl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "index/primary_recovery.h"
#include "maintain/checkpoint_files.h"
#include "maintain/compaction_plan.h"
#include "maintain/run_compaction.h"
#include "platform/fs.h"
#include "storage/layout.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

using db::Shared;

// What the checkpoint copies out of the state before it writes anything.
struct Gathered {
  CollectedDelta collected;
  std::vector<manifest::SegmentMeta> segments;
  uint64_t committed_version = 0;
  uint32_t next_segment_id = 0;
  schema::Catalog catalog;
  std::map<std::string, int64_t> identity;
  std::vector<run_manifest::PrimaryRunMeta> runs;
};

// A single read lock covers every copy, so the delta, segment list, version, catalog and run list
// all belong to the same committed state.
Gathered gather(Shared& shared) {
  Gathered g;
  auto state = shared.state.read();
  g.collected = collect_delta(state->primary.delta());
  g.segments = state->segments;
  g.committed_version = state->committed_version;
  g.next_segment_id = state->next_segment_id;
  g.catalog = state->catalog;
  g.identity = db::maintenance::identity_manifest(*state);
  g.runs = state->primary.run_metas();
  return g;
}

// Creates the empty WAL file `id`, syncs it and "wal", and opens its writer.
wal::WalWriter start_wal_file(const std::string& db_path, uint32_t id) {
  const std::string path = wal::wal_path(db_path, id);
  {
    platform::File file;
    // O_TRUNC empties any leftover file of this id; the file and then its directory are synced so
    // the file exists durably before a manifest names it.
    if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
      throw Error::io(err);
    }
    if (int err = durable::sync_retry(file.fd())) throw Error::io(err);
  }
  durable::fsync_dir(wal::wal_dir(db_path));
  return wal::WalWriter::open(db_path, id);
}

}  // namespace

void checkpoint_locked(Shared& shared, db::WalState& wal) {
  if (shared.options.read_only) throw Error::read_only();
  if (!wal.writer.has_value()) throw std::logic_error("a writable database has a WAL writer");

  Gathered g = gather(shared);
  const bool has_entries = !g.collected.entries.empty();
  // With no delta entries and nothing written to the current WAL file, a checkpoint would change
  // nothing, so it returns without writing.
  if (!has_entries && wal.writer->len() == 0) return;

  // The segment and the run.
  std::vector<manifest::SegmentMeta> segments = g.segments;
  std::optional<WrittenSegment> segment;
  const uint32_t segment_id = g.next_segment_id;
  if (has_entries) {
    segment = write_segment_file(segment_path(shared.path, segment_id), g.collected,
                                 checkpoint_buffer_bytes(shared.options.memory.maintenance_pool_bytes));
    segments.push_back(manifest::SegmentMeta{segment_id, segment->len});
  }
  // The generation is computed over the segment list that already includes the new segment, and it
  // stamps both the run and the run manifest.
  const uint64_t generation = db::primary_generation(g.committed_version, segments, g.catalog.tables);
  std::optional<WrittenRun> run;
  std::shared_ptr<const db::SegmentReader> reader;
  if (segment.has_value()) {
    run = write_primary_run(shared.path, new_primary_run_name(g.runs.empty()), generation, g.collected,
                            *segment, segment_id, g.catalog.tables, /*keep_empty=*/false);
    reader = db::SegmentReader::open(segment_path(shared.path, segment_id));
  }

  // The new WAL file and the manifest.
  if (wal.writer->id() == UINT32_MAX) throw Error::corrupt("WAL id exhausted during checkpoint");
  const uint32_t wal_id = wal.writer->id() + 1;
  wal::WalWriter next = start_wal_file(shared.path, wal_id);
  manifest::Manifest published;
  published.committed_version = g.committed_version;
  published.segments = segments;
  published.wal_id = wal_id;
  published.required_wal_id = wal_id;
  published.identity_high_water = g.identity;
  published.catalog = g.catalog;
  // Only a failure before the rename throws here; the directory sync result in `outcome` is
  // checked once the new state is installed.
  const durable::PublishOutcome outcome = published.publish(shared.path);

  // Published: from here on the new state is the database.
  std::vector<run_manifest::PrimaryRunMeta> run_list = g.runs;
  std::optional<Error> runs_failure;
  // Any exception in this block fences writes before it is rethrown, since the published manifest
  // already describes the new segment and WAL.
  try {
    if (run.has_value()) run_list.push_back(run->meta);
    wal.writer = std::move(next);
    {
      auto state = shared.state.write();
      if (segment.has_value()) {
        state->segment_readers.insert_or_assign(segment_id, reader);
        state->next_segment_id = segment_id + 1;
        if (g.collected.id_with_several_entries) state->superseded_segments.insert(segment_id);
      }
      state->segments = segments;
    }
    // A failed run manifest publication is held back so the in-memory install still finishes; it
    // is reported after the manifest sync check.
    try {
      db::publish_primary_run_manifest(shared.path, generation, run_list);
    } catch (const Error& e) {
      runs_failure = e;
    }
    {
      auto state = shared.state.write();
      // The delta is cleared only after its entries are in the new segment and run, so reads never
      // lose them.
      state->primary.mutable_delta() = db::PrimaryDeltaMap();
      state->primary.set_generation(generation);
      if (run.has_value()) {
        state->primary.mutable_layers().push_back(db::PrimaryLayer{run->meta, run->index});
      }
    }
    wal.wal_bytes_since_freeze = 0;
  } catch (const std::exception& e) {
    db::maintenance::fence_writes(shared, std::string("checkpoint published but could not be installed: ") +
                                              e.what());
    throw;
  }
  std::optional<Error> uncertain =
      db::maintenance::publication_sync_error(shared, "checkpoint manifest", outcome);

  // When the manifest sync is also uncertain, that error is thrown in place of the run failure,
  // and this branch fences nothing.
  if (runs_failure.has_value()) {
    if (!uncertain.has_value()) {
      db::maintenance::fence_writes(
          shared, "checkpoint published but primary index publication failed: " + runs_failure->display());
      throw *runs_failure;
    }
    throw *uncertain;
  }

  // This runs after the new run joined the in-memory list, so the cleanup keeps its file.
  cleanup_primary_runs(shared);
  uint64_t usage = 0;
  {
    auto state = shared.state.read();
    // The remaining primary and derived delta memory is added with saturation, so the total cannot
    // wrap.
    usage = db::saturating_add(state->primary.delta().memory_bytes(), state->derived_delta_memory_bytes());
  }
  shared.memory->set_index_delta_bytes(usage);
  maybe_schedule_primary_compaction(shared);
  // An uncertain manifest sync throws before the orphan cleanup, so no file is deleted on the
  // strength of a manifest that may not be durable.
  if (uncertain.has_value()) throw *uncertain;

  // The cleanup manifest takes its segments, identity and catalog from the state as it is now,
  // together with this checkpoint's WAL ids.
  manifest::Manifest current;
  {
    auto state = shared.state.read();
    current.committed_version = g.committed_version;
    current.segments = state->segments;
    current.wal_id = wal_id;
    current.required_wal_id = wal_id;
    current.identity_high_water = db::maintenance::identity_manifest(*state);
    current.catalog = state->catalog;
  }
  db::cleanup_orphans(shared.path, current);
}

}  // namespace vorlakdb::maintain
