#include "db/shared.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "db/close.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "util/durable.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

std::atomic<testing_hooks::ThreadHook> before_thread_start_hook{nullptr};
std::atomic<testing_hooks::ThreadHook> on_thread_exit_hook{nullptr};
std::atomic<testing_hooks::ThreadHook> on_job_hook{nullptr};

void call_hook(const std::atomic<testing_hooks::ThreadHook>& hook, DbThread thread) {
  testing_hooks::ThreadHook fn = hook.load(std::memory_order_acquire);
  if (fn != nullptr) fn(thread);
}

// The endings of the pending files that run-manifest publication writes
// beside a run manifest before renaming them over it.
constexpr std::array<std::string_view, 4> kPendingRunManifestEndings = {
    ".derived-pending",
    ".derived-pending.tmp",
    ".primary-pending",
    ".primary-pending.tmp",
};

bool is_pending_run_manifest(std::string_view name) {
  return std::any_of(kPendingRunManifestEndings.begin(), kPendingRunManifestEndings.end(),
                     [name](std::string_view ending) { return name.ends_with(ending); });
}

// Deletes the pending run-manifest files of "indexes" and "vectors" that an
// interrupted publication left. Every failure is passed over.
void remove_pending_run_manifests(const std::string& db_path) {
  for (const std::string& dir : {indexes_dir(db_path), vectors_dir(db_path)}) {
    std::vector<std::string> names;
    if (platform::list_dir(dir, names) != 0) continue;
    for (const std::string& name : names) {
      if (!util::is_utf8(name) || !is_pending_run_manifest(name)) continue;
      (void)platform::unlink_path(durable::join(dir, name));
    }
  }
}

// The number of processors this process may run on, at least 1.
uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

// Creates a worker's channel, puts its sender in `slot` (replacing whatever
// was there) and starts the worker with the receiver.
template <typename Job>
std::thread start_worker(const std::shared_ptr<Shared>& shared, Guarded<util::Sender<Job>>& slot,
                         DbThread thread,
                         void (*body)(std::shared_ptr<Shared>, util::Receiver<Job>)) {
  auto [sender, receiver] = util::make_channel<Job>();
  {
    auto held = slot.lock();
    *held = std::move(sender);
  }
  call_hook(before_thread_start_hook, thread);
  return std::thread(body, shared, std::move(receiver));
}

// Empties a sender slot, then waits for its worker to drain the queue and end.
template <typename Job>
void close_and_join(Guarded<util::Sender<Job>>& slot, std::thread& worker) {
  {
    auto held = slot.lock();
    *held = util::Sender<Job>();
  }
  if (worker.joinable()) worker.join();
}

// The longest single park of the WAL group-sync thread; longer intervals
// just take several parks between passes.
constexpr std::chrono::milliseconds kMaxPark = std::chrono::hours(24);

}  // namespace

// ---------------------------------------------------------------------------
// Shared

Shared::Shared(std::string db_path, DbOptions db_options,
               std::shared_ptr<memory::MemoryGovernor> governor, FileLock lock,
               State initial_state, std::optional<wal::WalWriter> wal_writer,
               uint64_t wal_bytes_since_freeze, util::Ulid initial_last_ulid)
    : path(std::move(db_path)),
      blobs_dir(durable::join(path, kBlobsDir)),
      options(std::move(db_options)),
      memory(std::move(governor)),
      lock_file(std::move(lock)),
      state(std::move(initial_state)),
      commit(options.durability,
             WalState{std::move(wal_writer), wal_bytes_since_freeze, nullptr}),
      last_ulid(std::in_place, initial_last_ulid),
      maintenance_serial(MaintenanceSerial::create()),
      reader_parallelism(available_parallelism()) {}

void ensure_open(const Shared& shared) {
  if (shared.closed.load(std::memory_order_acquire)) {
    throw Error::invalid_argument(kDatabaseClosedText);
  }
}

// ---------------------------------------------------------------------------
// Parker

void Parker::park_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return token_; });
  token_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = true;
  }
  cv_.notify_one();
}

// ---------------------------------------------------------------------------
// Worker bodies

void vector_indexing_worker(std::shared_ptr<Shared> shared, util::Receiver<VecJob> jobs) {
  try {
    while (std::optional<VecJob> job = jobs.recv()) {
      call_hook(on_job_hook, DbThread::VectorIndexing);
      {
        auto state = shared->state.write();
        // The job's row version is inserted only while it is still the
        // newest committed version of the row and not a deletion: a later
        // commit queued its own job or removed the id itself. An unreadable
        // primary page leaves the vector out.
        std::optional<VersionEntry> newest;
        try {
          newest = state->latest_owned(job->table, job->id);
        } catch (const Error&) {
          newest.reset();
        }
        if (newest && newest->version == job->version && !newest->is_tombstone()) {
          auto index = state->vector.find(IndexKey{job->table, job->column});
          if (index != state->vector.end()) index->second.insert(job->id, job->vector);
        }
      }
      job.reset();
      shared->pending_vector_jobs.fetch_sub(1, std::memory_order_seq_cst);
    }
  } catch (...) {
    // The receiver goes first, so that a commit sending after the failure
    // is recorded finds the worker gone rather than queueing work that
    // nobody will do.
    jobs = util::Receiver<VecJob>();
    auto error = shared->vector_worker_error.lock();
    *error = "vector indexing worker panicked";
  }
  shared->vector_worker_alive.store(false, std::memory_order_release);
  jobs = util::Receiver<VecJob>();  // later sends fail from here on
  call_hook(on_thread_exit_hook, DbThread::VectorIndexing);
}

void wal_group_sync_thread(std::shared_ptr<Shared> shared, std::shared_ptr<Parker> parker) {
  const uint64_t interval_ms = std::max<uint64_t>(shared->options.group_sync_interval_ms, 1);
  const std::chrono::milliseconds park(
      std::min<uint64_t>(interval_ms, static_cast<uint64_t>(kMaxPark.count())));
  try {
    while (!shared->shutdown.load(std::memory_order_acquire)) {
      parker->park_for(park);
      if (shared->shutdown.load(std::memory_order_acquire)) break;
      wal_group_sync_pass(*shared);
    }
  } catch (...) {
    // An internal failure (a broken lock): the close still makes the final
    // sync.
  }
  call_hook(on_thread_exit_hook, DbThread::WalGroupSync);
}

void wal_group_sync_pass(Shared& shared) {
  CommitGuard held = maintenance::lock_commit_after_group_sync(shared);
  WalState& wal = *held;
  if (!wal.writer.has_value() || !wal.writer->dirty()) return;
  if (wal.writer->ms_since_last_sync() < shared.options.group_sync_interval_ms) return;
  try {
    wal.writer->sync_data();
  } catch (const Error& e) {
    // Fenced before the commit mutex is released; `dirty` and `last_sync`
    // stay, so the next pass tries again.
    fence_after_wal_sync_failure(shared, sync_error_text(e));
  }
}

// ---------------------------------------------------------------------------
// finish_db and Db

Db finish_db(std::shared_ptr<Shared> shared, bool start_maintenance) {
  if (!shared->options.read_only) remove_pending_run_manifests(shared->path);

  uint64_t delta_bytes = 0;
  {
    auto state = shared->state.read();
    delta_bytes = saturating_add(state->primary.delta().memory_bytes(),
                                 state->derived_delta_memory_bytes());
  }
  shared->memory->set_index_delta_bytes(delta_bytes);

  // From here on a failed start unwinds through `db`, whose destructor stops
  // and joins what was started and empties every sender slot.
  Db db(std::move(shared));
  const std::shared_ptr<Shared>& s = db.shared_;
  db.vector_indexing_worker_ =
      start_worker(s, s->vector_sender, DbThread::VectorIndexing, &vector_indexing_worker);
  db.maintenance_worker_ =
      start_worker(s, s->maintenance_sender, DbThread::Maintenance, &maintenance_worker);
  db.background_checkpoint_worker_ = start_worker(
      s, s->checkpoint_sender, DbThread::BackgroundCheckpoint, &background_checkpoint_worker);
  db.background_derived_worker_ = start_worker(s, s->derived_sender, DbThread::BackgroundDerived,
                                               &background_derived_worker);
  if (s->options.durability == Durability::Balanced && !s->options.read_only) {
    auto parker = std::make_shared<Parker>();
    call_hook(before_thread_start_hook, DbThread::WalGroupSync);
    db.wal_group_sync_thread_ = std::thread(&wal_group_sync_thread, s, parker);
    db.wal_sync_parker_ = std::move(parker);
  }
  if (start_maintenance) schedule_maintenance_at_start(*s);
  return db;
}

Db::~Db() {
  try {
    close();
  } catch (...) {
    // An internal failure (a broken lock) has nowhere to go from here.
  }
}

void Db::close() {
  if (std::exchange(closed_, true)) return;
  close_db(*this);
}

bool Db::has_thread(DbThread thread) const {
  switch (thread) {
    case DbThread::VectorIndexing:
      return vector_indexing_worker_.joinable();
    case DbThread::Maintenance:
      return maintenance_worker_.joinable();
    case DbThread::BackgroundCheckpoint:
      return background_checkpoint_worker_.joinable();
    case DbThread::BackgroundDerived:
      return background_derived_worker_.joinable();
    case DbThread::WalGroupSync:
      return wal_group_sync_thread_.joinable();
  }
  return false;
}

void Db::stop_threads() {
  if (shared_ == nullptr) return;
  close_and_join(shared_->checkpoint_sender, background_checkpoint_worker_);
  close_and_join(shared_->derived_sender, background_derived_worker_);
  close_and_join(shared_->maintenance_sender, maintenance_worker_);
  close_and_join(shared_->vector_sender, vector_indexing_worker_);
  shared_->shutdown.store(true, std::memory_order_release);
  if (wal_group_sync_thread_.joinable()) {
    wal_sync_parker_->unpark();
    wal_group_sync_thread_.join();
  }
}

// ---------------------------------------------------------------------------
// Test hooks

namespace testing_hooks {

void set_before_thread_start(ThreadHook hook) {
  before_thread_start_hook.store(hook, std::memory_order_release);
}
void set_on_thread_exit(ThreadHook hook) {
  on_thread_exit_hook.store(hook, std::memory_order_release);
}
void set_on_job(ThreadHook hook) { on_job_hook.store(hook, std::memory_order_release); }

void job_received(DbThread thread) { call_hook(on_job_hook, thread); }
void thread_exiting(DbThread thread) { call_hook(on_thread_exit_hook, thread); }

}  // namespace testing_hooks

}  // namespace vorlakdb::db
