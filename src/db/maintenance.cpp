#include "db/maintenance.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "db/shared.h"

namespace vorlakdb::db {

std::shared_ptr<MaintenanceSerial> MaintenanceSerial::create() {
  return std::shared_ptr<MaintenanceSerial>(new MaintenanceSerial());
}

SerialLease MaintenanceSerial::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return !busy_; });
  busy_ = true;
  return SerialLease(shared_from_this());
}

std::optional<SerialLease> MaintenanceSerial::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return SerialLease(shared_from_this());
}

bool MaintenanceSerial::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

void MaintenanceSerial::wait_until_free() const {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return !busy_; });
}

void MaintenanceSerial::end_lease() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  freed_.notify_all();
}

// ---------------------------------------------------------------------------
// Coordination steps

MaintenanceLease acquire_frozen_lease(Shared& shared, uint64_t bytes) {
  SerialLease serial = shared.maintenance_serial->acquire();
  return MaintenanceLease(std::move(serial), shared.memory->acquire_unbounded(bytes));
}

namespace maintenance {

std::optional<MaintenanceLease> try_acquire_maintenance_memory(Shared& shared) {
  std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
  if (!serial.has_value()) return std::nullopt;
  memory::MemoryPermit permit;
  try {
    permit = shared.memory->acquire_with_deadline(memory::MemoryPool::Maintenance,
                                                  shared.options.memory.maintenance_pool_bytes,
                                                  std::nullopt);
  } catch (const Error&) {
    throw std::logic_error("validated maintenance reservation");
  }
  return MaintenanceLease(std::move(*serial), std::move(permit));
}

std::map<std::string, int64_t> identity_manifest(const State& state) {
  return std::map<std::string, int64_t>(state.identity_high_water.begin(),
                                        state.identity_high_water.end());
}

void record_maintenance_error(Shared& shared, std::string text) {
  *shared.maintenance_error.lock() = std::move(text);
}

namespace {

Error io_text(std::string text) { return Error::io(IoError::other(std::move(text))); }

// The recorded checkpoint failure `text` as it is reported.
Error checkpoint_error(std::string text, bool is_fence) {
  if (is_fence) return Error::with_text(ErrorKind::CommitUnknown, std::move(text));
  return io_text("background checkpoint failed: " + text);
}

// Takes a recorded checkpoint failure out of a locked record.
std::optional<Error> take_checkpoint_error(BackgroundCheckpointState& record) {
  if (!record.error.has_value()) return std::nullopt;
  std::string text = std::move(*record.error);
  record.error.reset();
  record.error_job = 0;
  const bool is_fence = std::exchange(record.error_is_fence, false);
  return checkpoint_error(std::move(text), is_fence);
}

// The live primary delta plus the derived deltas; the state lock is held.
uint64_t index_delta_usage(const State& state) {
  return saturating_add(state.primary.delta().memory_bytes(), state.derived_delta_memory_bytes());
}

bool derived_publication_running(Shared& shared) {
  return shared.background_derived.lock()->in_progress;
}

bool frozen_primary_exists(Shared& shared) {
  return shared.state.read()->primary.frozen() != nullptr;
}

// The derived flush of the post-commit step, under the commit mutex. Skipped
// while a publication runs or the serial is busy; never waits.
void schedule_derived_flush(Shared& shared) {
  if (derived_publication_running(shared)) return;
  const uint64_t delta_bytes = shared.state.read()->derived_delta_memory_bytes();
  std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
  if (!serial.has_value()) return;
  MaintenanceLease lease(std::move(*serial), shared.memory->acquire_unbounded(delta_bytes));
  (void)schedule_frozen_derived(shared, std::move(lease));
}

// The checkpoint part of the post-commit steps, under the commit mutex.
// False when the maintenance serial is busy: the caller releases the commit
// mutex, waits for the serial and starts over.
bool schedule_checkpoint_if_due(Shared& shared, CommitGuard& held) {
  const uint64_t wal_bytes = held->wal_bytes_since_freeze;
  if (wal_bytes < shared.options.checkpoint_wal_bytes) return true;
  if (derived_publication_running(shared)) return true;
  if (frozen_primary_exists(shared)) return true;
  std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
  if (!serial.has_value()) return false;
  MaintenanceLease lease(std::move(*serial), shared.memory->acquire_unbounded(wal_bytes));
  (void)schedule_frozen_checkpoint(shared, *held, std::move(lease));
  return true;
}

}  // namespace

void ensure_canonical_writable(Shared& shared) {
  ensure_open(shared);
  auto fence = shared.write_fence.lock();
  if (fence->has_value()) {
    throw Error::with_text(ErrorKind::CommitUnknown, kFencedPrefix + **fence);
  }
}

void fence_writes(Shared& shared, std::string reason) {
  auto fence = shared.write_fence.lock();
  *fence = std::move(reason);
}

std::optional<Error> publication_sync_error(Shared& shared, std::string_view label,
                                            const durable::PublishOutcome& outcome) {
  if (outcome.ok()) return std::nullopt;
  std::string message = std::string(label) +
                        " was renamed into place, but syncing its directory failed: " +
                        outcome.post_rename_error->text();
  fence_writes(shared, message);
  return Error::with_text(ErrorKind::CommitUnknown, std::move(message));
}

CommitGuard lock_commit_after_group_sync(Shared& shared) {
  for (;;) {
    CommitGuard held = shared.commit.lock();
    std::shared_ptr<WalSyncGroup> group = held->sync_group;
    if (group == nullptr) return held;
    if (group->settled()) {
      // Its leader failed before closing it; nobody will.
      held->sync_group.reset();
      return held;
    }
    held.unlock();
    (void)group->wait();
  }
}

CommitGuard lock_commit_for_maintenance(Shared& shared) {
  ensure_canonical_writable(shared);
  for (;;) {
    wait_for_background_checkpoint(shared);
    wait_for_background_derived(shared);
    CommitGuard held = lock_commit_after_group_sync(shared);
    if (!derived_publication_running(shared) && !frozen_primary_exists(shared)) return held;
    held.unlock();
    ensure_canonical_writable(shared);
    std::this_thread::yield();
  }
}

void wait_for_background_checkpoint(Shared& shared) {
  auto record = shared.background_checkpoint.lock();
  shared.background_checkpoint_cv.wait(record.guard(), [&] { return !record->in_progress; });
  if (std::optional<Error> error = take_checkpoint_error(*record)) throw std::move(*error);
}

void wait_for_background_checkpoint_job(Shared& shared, uint64_t job) {
  auto record = shared.background_checkpoint.lock();
  shared.background_checkpoint_cv.wait(record.guard(), [&] {
    return record->jobs_finished >= job || !record->in_progress;
  });
  if (record->failed_job != job) return;
  if (record->error_job == job) {
    record->error.reset();
    record->error_job = 0;
    record->error_is_fence = false;
  }
  throw checkpoint_error(record->failed_text, record->failed_is_fence);
}

std::optional<Error> take_background_checkpoint_error(Shared& shared) {
  auto record = shared.background_checkpoint.lock();
  if (record->in_progress) return std::nullopt;
  return take_checkpoint_error(*record);
}

void wait_for_background_derived(Shared& shared) {
  auto record = shared.background_derived.lock();
  shared.background_derived_cv.wait(record.guard(), [&] { return !record->in_progress; });
  if (record->error.has_value()) {
    std::string text = std::move(*record->error);
    record->error.reset();
    throw io_text("background derived-index publication failed: " + text);
  }
}

void wait_vector_indexing_shared(Shared& shared) {
  for (;;) {
    if (shared.pending_vector_jobs.load() == 0) return;
    if (!shared.vector_worker_alive.load(std::memory_order_acquire)) {
      // The worker may have taken the last job just before it ended.
      if (shared.pending_vector_jobs.load() == 0) return;
      auto error = shared.vector_worker_error.lock();
      throw io_text(error->has_value() ? **error
                                       : std::string("vector indexing worker stopped with pending work"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool schedule_frozen_checkpoint(Shared& shared, WalState& wal, MaintenanceLease lease) {
  // Every `return false` below ends `lease` on its way out.
  if (shared.pending_vector_jobs.load() != 0) return false;
  if (!wal.writer.has_value()) return false;
  auto record = shared.background_checkpoint.lock();
  if (record->in_progress) return false;
  record->error_is_fence = false;

  FrozenCheckpointJob job;
  uint64_t usage = 0;
  {
    auto state = shared.state.write();
    if (state->primary.frozen() != nullptr || state->primary.delta().empty()) return false;
    // Everything that can fail to allocate comes before the freeze.
    job.segments = state->segments;
    job.catalog = state->catalog;
    job.identity_high_water = identity_manifest(*state);
    job.generation = state->committed_version;
    job.wal_offset = wal.writer->len();
    job.wal_id = wal.writer->id();
    job.next_segment_id = state->next_segment_id;
    job.write_base = state->primary.layers().empty();
    job.frozen = state->primary.freeze(job.generation);
    usage = index_delta_usage(*state);
  }
  wal.wal_bytes_since_freeze = 0;
  shared.memory->set_index_delta_bytes(usage);
  job.lease = std::move(lease);
  record->in_progress = true;
  job.sequence = ++record->jobs_sent;

  bool sent = false;
  {
    auto sender = shared.checkpoint_sender.lock();
    // A refused job is destroyed inside the send, with its lease and its
    // share of the frozen delta.
    sent = sender->send(std::move(job));
  }
  if (sent) {
    shared.memory->record_index_consolidation();
    return true;
  }
  record->in_progress = false;
  --record->jobs_sent;
  record.guard().unlock();
  thaw_frozen_checkpoint_locked(shared);
  return false;
}

void thaw_frozen_checkpoint_locked(Shared& shared) {
  std::shared_ptr<const PrimaryDeltaMap> taken;
  uint64_t usage = 0;
  {
    auto state = shared.state.write();
    taken = state->primary.thaw();
    if (taken == nullptr) return;
    usage = index_delta_usage(*state);
  }
  shared.memory->set_index_delta_bytes(usage);
}

void thaw_frozen_checkpoint(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  thaw_frozen_checkpoint_locked(shared);
}

bool schedule_frozen_derived(Shared& shared, MaintenanceLease lease) {
  // Read before any lock: the vector indexing worker inserts the rows of
  // pending jobs into the live graphs, which are not frozen meanwhile.
  const uint64_t pending_vector_jobs = shared.pending_vector_jobs.load();
  // Every `return false` below ends `lease` on its way out.
  auto record = shared.background_derived.lock();
  if (record->in_progress) return false;
  // A failure nobody has taken is dropped: its indexes are listed again.
  record->error.reset();

  DerivedCheckpointJob job;
  uint64_t usage = 0;
  {
    auto state = shared.state.write();
    const uint64_t generation = state->committed_version;
    job.secondary.reserve(state->secondary.size());
    for (auto& [key, index] : state->secondary) {
      // A delta frozen earlier and never published is sent again with its
      // own generation; the live delta of that index stays live.
      std::shared_ptr<const FrozenSecDelta> frozen = index.freeze(generation);
      if (frozen == nullptr) continue;
      job.secondary.push_back(FrozenSecondaryJob{key.first, key.second, std::move(frozen)});
    }
    for (auto& [key, index] : state->text) {
      std::shared_ptr<const search::FrozenTextDelta> frozen = index.freeze(generation);
      if (frozen == nullptr) continue;
      job.text.push_back(FrozenTextJob{key.first, key.second, std::move(frozen)});
    }
    // A graph frozen earlier and never published is sent again with its
    // own generation; a new freeze waits until no vector job is pending.
    std::map<IndexKey, const schema::VectorIndexDef*> vector_defs;
    for (const schema::TableSchema& table : state->catalog.tables) {
      for (const schema::VectorIndexDef& def : table.vector_indexes) {
        vector_defs[IndexKey{table.name, def.column}] = &def;
      }
    }
    for (auto& [key, index] : state->vector) {
      auto def = vector_defs.find(key);
      if (def == vector_defs.end()) continue;  // frozen without a definition: stays unsent
      if (index.frozen() == nullptr && pending_vector_jobs == 0) index.freeze(generation, *def->second);
      if (index.frozen() == nullptr) continue;
      job.vectors.push_back(
          FrozenVectorJob{key.first, *def->second, index.frozen(), *index.frozen_generation()});
    }
    usage = index_delta_usage(*state);
  }
  if (job.secondary.empty() && job.text.empty() && job.vectors.empty()) return false;

  // The frozen deltas leave the index-delta account; the lease's permit
  // stands for them until the publication ends.
  shared.memory->set_index_delta_bytes(usage);
  job.lease = std::move(lease);
  record->in_progress = true;
  bool sent = false;
  {
    auto sender = shared.derived_sender.lock();
    // A refused job is destroyed inside the send, with its lease; the
    // frozen deltas stay in their slots for a later freeze.
    sent = static_cast<bool>(*sender) && sender->send(std::move(job));
  }
  if (!sent) {
    record->in_progress = false;
    throw Error::io(IoError::other(kDerivedWorkerUnavailable));
  }
  shared.memory->record_index_consolidation();
  return true;
}

void post_commit_maintenance(bool checkpoint_due, bool derived_due, Shared& shared) {
  if (!checkpoint_due && !derived_due) return;
  bool derived_pending = derived_due;
  for (;;) {
    CommitGuard held = lock_commit_after_group_sync(shared);
    if (shared.closed.load(std::memory_order_acquire)) return;  // no worker left to take a job
    const bool done = release_on_error(held, [&] {
      if (std::exchange(derived_pending, false)) schedule_derived_flush(shared);
      return schedule_checkpoint_if_due(shared, held);
    });
    if (done) return;
    held.unlock();
    shared.maintenance_serial->wait_until_free();
  }
}

void post_batch_checkpoint(Shared& shared) {
  for (;;) {
    CommitGuard held = lock_commit_after_group_sync(shared);
    if (shared.closed.load(std::memory_order_acquire)) return;  // no worker left to take a job
    const bool done = release_on_error(held, [&] { return schedule_checkpoint_if_due(shared, held); });
    if (done) return;
    held.unlock();
    shared.maintenance_serial->wait_until_free();
  }
}

void record_post_commit_failure(Shared& shared, const Error& error) {
  auto record = shared.background_checkpoint.lock();
  record->error = "post-commit maintenance failed: " + error.display();
  record->error_is_fence = error.kind() == ErrorKind::CommitUnknown;
  record->error_job = 0;
}

}  // namespace maintenance

}  // namespace vorlakdb::db
