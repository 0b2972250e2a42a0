#include "maintain/background_checkpoint.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/commit.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "index/primary_recovery.h"
#include "maintain/checkpoint_files.h"
#include "maintain/compaction_debt.h"
#include "maintain/compaction_plan.h"
#include "maintain/run_compaction.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

using db::Shared;
namespace mnt = db::maintenance;

constexpr const char* kLostGeneration = "background checkpoint lost its frozen generation";
constexpr const char* kLostBeforeAdoption =
    "background checkpoint lost its frozen generation before adoption";

// Whether the frozen slot still holds the job's delta at the job's
// generation; the state lock is held.
bool still_frozen(const db::State& state, const db::FrozenCheckpointJob& job) {
  return state.primary.frozen() == job.frozen && state.primary.frozen_generation() == job.generation;
}

// Syncs the data of WAL file `id` through a descriptor of its own: most of
// what the live writer appended reaches the disk before the commit mutex is
// taken, so the sync made under it has little left to do.
void presync_wal_file(const std::string& db_path, uint32_t id) {
  platform::File file;
  if (int err = platform::open_file(wal::wal_path(db_path, id), O_RDONLY, 0, file)) {
    throw Error::io(err);
  }
  if (int err = durable::sync_retry(file.fd())) throw Error::io(err);
}

// Fences writes after a failed sync of WAL file f and throws its error.
[[noreturn]] void fence_wal_sync_failure(Shared& shared, const Error& error) {
  db::fence_after_wal_sync_failure(shared, db::sync_error_text(error));
  throw error;
}

// Copies bytes [from, to) of WAL file `source` into the bridge file
// `target` through `staging`: written, synced, renamed over `target`, the
// directory synced.
void write_bridge(const std::string& db_path, uint32_t source, uint32_t target, uint64_t from,
                  uint64_t to, size_t buffer_bytes) {
  platform::File in;
  if (int err = platform::open_file(wal::wal_path(db_path, source), O_RDONLY, 0, in)) {
    throw Error::io(err);
  }
  const std::string final_path = wal::wal_path(db_path, target);
  const std::string staging = final_path + ".bridge.tmp";
  platform::File out;
  if (int err = platform::open_file(staging, O_WRONLY | O_CREAT | O_TRUNC, 0666, out)) {
    throw Error::io(err);
  }
  std::string buffer(std::max<size_t>(buffer_bytes, 1), '\0');
  uint64_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
    size_t got = 0;
    if (int err = platform::pread_full(in.fd(), buffer.data(), want, at, got)) throw Error::io(err);
    if (got > 0) {
      if (int err = platform::write_all(out.fd(), buffer.data(), got)) throw Error::io(err);
    }
    at += got;
    if (got < want) break;
  }
  if (at < to) throw Error::corrupt("background checkpoint could not copy the complete WAL tail");
  if (int err = durable::sync_all(out.fd())) throw Error::io(err);
  out.close();
  if (int err = platform::rename_path(staging, final_path)) throw Error::io(err);
  durable::fsync_dir(wal::wal_dir(db_path));
}

// Whether some id of the live delta also has versions in the frozen one.
bool live_overlaps_frozen(const db::PrimaryDeltaMap& live, const db::PrimaryDeltaMap& frozen) {
  for (const auto& [name, table] : live.tables()) {
    const db::PrimaryTableDelta* old = frozen.table(name);
    if (old == nullptr) continue;
    // Generated ids only grow: when every live id lies above (or below)
    // the frozen ones, the adoption under the commit mutex need not walk
    // the live delta.
    const std::optional<std::string_view> live_first = table.first_id();
    const std::optional<std::string_view> live_last = table.last_id();
    const std::optional<std::string_view> old_first = old->first_id();
    const std::optional<std::string_view> old_last = old->last_id();
    if (!live_first || !old_first || *old_last < *live_first || *live_last < *old_first) continue;
    for (const db::PrimaryTableDelta::Item item : table.iter()) {
      if (old->get(item.id).has_value()) return true;
    }
  }
  return false;
}

}  // namespace

void flush_frozen_checkpoint_inner(Shared& shared, db::FrozenCheckpointJob& job, bool& published) {
  published = false;
  if (job.frozen == nullptr) throw Error::corrupt(kLostGeneration);
  const std::string& path = shared.path;
  const uint32_t f = job.wal_id;
  const uint32_t segment_id = job.next_segment_id;
  const size_t buffer_bytes = checkpoint_buffer_bytes(shared.options.memory.maintenance_pool_bytes);

  // 1 and 2: the segment.
  const CollectedDelta collected = collect_delta(*job.frozen);
  const WrittenSegment segment = write_segment_file(segment_path(path, segment_id), collected, buffer_bytes);
  std::vector<manifest::SegmentMeta> segments = job.segments;
  segments.push_back(manifest::SegmentMeta{segment_id, segment.len});
  const uint64_t stamp = db::primary_generation(job.generation, segments, job.catalog.tables);

  // 3: the run.
  std::lock_guard<std::mutex> publication(shared.primary_run_publication);
  const WrittenRun run = *write_primary_run(path, new_primary_run_name(job.write_base), stamp, collected,
                                            segment, segment_id, job.catalog.tables,
                                            /*keep_empty=*/true);
  std::shared_ptr<const db::SegmentReader> reader = db::SegmentReader::open(segment_path(path, segment_id));

  // 4: the reserved WAL files.
  if (f > UINT32_MAX - 2) throw Error::corrupt("WAL id exhausted during checkpoint");
  ReservedWalFiles reserved(path, f + 1);
  durable::fsync_dir(wal::wal_dir(path));
  std::optional<wal::WalWriter> next(wal::WalWriter::open(path, f + 2));
  try {
    presync_wal_file(path, f);
  } catch (const Error& e) {
    fence_wal_sync_failure(shared, e);
  }

  // 5: the reservation manifest and the switch. The live writer and the
  // frozen slot are checked first, under a plain commit lock; nothing can
  // change either while this job holds the maintenance lease, so the checks
  // made again at the switch cannot fail in practice, and if they do the
  // reservation manifest is already in force and writes are fenced.
  //
  // The reservation is published without the commit mutex: it changes
  // nothing but the WAL chain's end, and no other manifest writer runs
  // while this job is in progress (they all wait for it in
  // `lock_commit_for_maintenance`). Commits go on meanwhile.
  auto check_switch_point = [&](const db::WalState& wal) {
    if (!wal.writer.has_value() || wal.writer->id() != f || wal.writer->len() < job.wal_offset) {
      throw Error::corrupt("background checkpoint observed an unexpected WAL generation");
    }
    auto state = shared.state.read();
    if (!still_frozen(*state, job)) throw Error::corrupt(kLostGeneration);
  };
  {
    db::CommitGuard held = shared.commit.lock();
    db::release_on_error(held, [&] { check_switch_point(*held); });
  }
  {
    manifest::Manifest reservation = manifest::Manifest::load(path).manifest;
    reservation.required_wal_id = f + 2;
    const durable::PublishOutcome outcome = reservation.publish(path);
    // The manifest in place now requires f+1 and f+2.
    reserved.disarm();
    if (std::optional<Error> e = mnt::publication_sync_error(shared, "WAL chain reservation", outcome)) {
      throw *e;
    }
    if (std::optional<Error> e = mnt::publication_sync_error(shared, "WAL chain fallback reservation",
                                                             reservation.refresh_previous(path))) {
      throw *e;
    }
  }
  std::vector<run_manifest::PrimaryRunMeta> run_list;
  std::optional<wal::WalWriter> old;
  {
    db::CommitGuard held = mnt::lock_commit_after_group_sync(shared);
    db::release_on_error(held, [&] {
      db::WalState& wal = *held;
      try {
        check_switch_point(wal);
      } catch (const Error& e) {
        mnt::fence_writes(shared, e.display());
        throw;
      }
      run_list = shared.state.read()->primary.run_metas();
      // Every commit in f reaches the disk before any commit can follow it
      // in f+2; a failure is fenced before the mutex is released.
      if (wal.writer->dirty()) {
        try {
          wal.writer->sync_data();
        } catch (const Error& e) {
          fence_wal_sync_failure(shared, e);
        }
      }
      old = std::move(wal.writer);
      wal.writer = std::move(next);
    });
  }
  const uint64_t wal_end = old->len();

  // 6: the bridge.
  write_bridge(path, f, f + 1, job.wal_offset, wal_end, buffer_bytes);

  // 7: "primary.runs".
  run_list.push_back(run.meta);
  std::optional<Error> runs_failure;
  try {
    db::publish_primary_run_manifest(path, stamp, run_list);
  } catch (const Error& e) {
    runs_failure = e;
  }

  // 8: the final manifest.
  manifest::Manifest final_manifest;
  final_manifest.committed_version = job.generation;
  final_manifest.segments = segments;
  final_manifest.wal_id = f + 1;
  final_manifest.required_wal_id = f + 2;
  final_manifest.identity_high_water = job.identity_high_water;
  final_manifest.catalog = job.catalog;
  durable::PublishOutcome final_outcome;
  try {
    final_outcome = final_manifest.publish(path);
  } catch (const Error&) {
    mnt::thaw_frozen_checkpoint(shared);
    throw;
  }
  published = true;

  // 9: adoption. Allocations come first, while a failure changes nothing
  // that readers see; every failure is caught before the commit mutex is
  // released, so that none poisons it.
  uint64_t usage = 0;
  bool lost = false;
  std::optional<std::string> adoption_failure;
  {
    db::CommitGuard held = shared.commit.lock();
    try {
      auto state = shared.state.write();
      if (!still_frozen(*state, job)) {
        lost = true;
      } else {
        const bool superseded = collected.id_with_several_versions ||
                                live_overlaps_frozen(state->primary.delta(), *job.frozen);
        std::vector<db::PrimaryLayer>& layers = state->primary.mutable_layers();
        layers.reserve(layers.size() + 1);
        state->segment_readers.insert_or_assign(segment_id, reader);
        if (superseded) state->superseded_segments.insert(segment_id);
        state->segments.swap(segments);
        state->next_segment_id = segment_id + 1;
        state->primary.set_generation(stamp);
        state->primary.clear_frozen();
        layers.push_back(db::PrimaryLayer{run.meta, run.index});
        usage = db::saturating_add(state->primary.delta().memory_bytes(),
                                   state->derived_delta_memory_bytes());
      }
    } catch (const std::exception& e) {
      adoption_failure = e.what();
    }
  }
  if (lost) {
    mnt::fence_writes(shared, kLostBeforeAdoption);
    throw Error::corrupt(kLostBeforeAdoption);
  }
  if (adoption_failure.has_value()) {
    const std::string reason =
        "background checkpoint published its manifest but could not adopt it: " + *adoption_failure;
    mnt::fence_writes(shared, reason);
    throw Error::with_text(ErrorKind::CommitUnknown, reason);
  }

  // 10: the end.
  std::optional<Error> result = mnt::publication_sync_error(shared, "background checkpoint manifest", final_outcome);
  if (!result.has_value()) {
    manifest::Manifest current = final_manifest;
    {
      auto state = shared.state.read();
      current.segments = state->segments;
      db::cleanup_orphans(path, current);
    }
  }
  shared.memory->set_index_delta_bytes(usage);
  if (runs_failure.has_value()) {
    mnt::record_maintenance_error(shared, "primary run manifest will be rebuilt on reopen: " +
                                              runs_failure->display());
  }
  cleanup_primary_runs(shared);
  maybe_schedule_primary_compaction(shared);
  refresh_debt_on_request_and_schedule(shared);
  if (result.has_value()) throw *result;
}

}  // namespace vorlakdb::maintain
