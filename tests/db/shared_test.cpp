/*
 * Tests the shared database state and its background threads: which workers finish_db starts for
 * each durability and mode, the order they are stopped in, how queued jobs drain, and what happens
 * when a start or a job fails. It also tests the startup cleanup of pending run manifests, the
 * index-delta memory account, the maintenance serialiser and the reader-writer lock. SetUp
 * installs start, exit and job hooks that record into a global Recorder, which tests read under
 * its mutex. The start hook can be set to throw on a chosen start, and the job hook on a chosen
 * thread. build_shared creates a database on disk and assembles a Shared, and finish_db turns it
 * into a Db whose threads run until stop_threads or destruction.
 */
#include "db/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db/create.h"
#include "db/directory.h"
#include "db/options.h"
#include "db/state.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "util/memory.h"
#include "util/rwlock.h"

namespace vorlakdb::db {
namespace {
namespace shared_test {

using testing::file_exists;
using testing::list_dir;
using testing::TempDir;
using testing::write_file;

using Threads = std::vector<DbThread>;

// Short aliases keep the expected start and exit orders in the cases readable; cast to int they
// index Recorder::jobs, so they must fall in 0..4.
constexpr DbThread V = DbThread::VectorIndexing;
constexpr DbThread M = DbThread::Maintenance;
constexpr DbThread C = DbThread::BackgroundCheckpoint;
constexpr DbThread D = DbThread::BackgroundDerived;
constexpr DbThread W = DbThread::WalGroupSync;

// Labels for trace and failure messages; "?" covers any value outside the five listed.
const char* thread_name(DbThread t) {
  switch (t) {
    case V: return "vector";
    case M: return "maintenance";
    case C: return "checkpoint";
    case D: return "derived";
    case W: return "wal-sync";
  }
  return "?";
}

// Joins labels with commas so order mismatches print readably, e.g. {C, W} gives
// "checkpoint,wal-sync" and an empty list gives "".
std::string names(const Threads& threads) {
  std::string out;
  for (DbThread t : threads) out += std::string(out.empty() ? "" : ",") + thread_name(t);
  return out;
}

// What the thread hooks saw. The hooks are plain function pointers, so they
// reach it through a global that each test sets up and tears down.
struct Recorder {
  std::mutex mu;
  std::condition_variable changed;
  Threads starts;
  Threads exits;
  // One job counter per thread, indexed by the DbThread value cast to int.
  int jobs[5] = {0, 0, 0, 0, 0};
  // The start with this 1-based number fails; 0: none.
  int fail_start = 0;
  // Jobs of this thread throw.
  std::optional<DbThread> throw_on_job;
  // The shared state whose sender slots the start hook inspects.
  Shared* shared = nullptr;
  // Whether each sender slot was filled at the moment of each start.
  std::vector<std::vector<bool>> slots_at_start;

  // Waits on the exit notification, checking the predicate under mu. It returns false after 60
  // seconds, so a worker that never ends fails the test instead of hanging it.
  bool wait_for_exit(DbThread t) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(exits.begin(), exits.end(), t) != exits.end();
    });
  }
};

Recorder* recorder = nullptr;

// Snapshot of the four worker sender slots in start order (vector, maintenance, checkpoint,
// derived); each entry is the sender's bool conversion, taken under that slot's lock.
std::vector<bool> filled_slots(Shared& s) {
  return {static_cast<bool>(*s.vector_sender.lock()), static_cast<bool>(*s.maintenance_sender.lock()),
          static_cast<bool>(*s.checkpoint_sender.lock()),
          static_cast<bool>(*s.derived_sender.lock())};
}

// The start is recorded before the optional throw, so a refused start still appears in starts and
// in slots_at_start.
void on_start(DbThread t) {
  std::lock_guard<std::mutex> lock(recorder->mu);
  recorder->starts.push_back(t);
  if (recorder->shared != nullptr) recorder->slots_at_start.push_back(filled_slots(*recorder->shared));
  // starts.size() is the 1-based number of this start after the push; fail_start 0 never matches
  // because the size is at least 1.
  if (static_cast<int>(recorder->starts.size()) == recorder->fail_start) {
    // EAGAIN is the code AFailedThreadStartStopsTheStartedThreadsAndReleasesTheLock expects to see
    // come out of finish_db.
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused by test");
  }
}

// Notifies after releasing mu, so a woken wait_for_exit can take the lock at once and see the new
// exit.
void on_exit(DbThread t) {
  {
    std::lock_guard<std::mutex> lock(recorder->mu);
    recorder->exits.push_back(t);
  }
  recorder->changed.notify_all();
}

// The job is counted before any throw, so a failing job still shows in jobs.
void on_job(DbThread t) {
  std::lock_guard<std::mutex> lock(recorder->mu);
  ++recorder->jobs[static_cast<int>(t)];
  // Comparing the optional to t is false when throw_on_job is empty, so by default no job throws.
  if (recorder->throw_on_job == t) throw std::logic_error("job failed inside the worker");
}

// A state with an empty primary index and a blobs directory under the database path; tests that
// need deltas build on it.
State empty_state(const std::string& path) {
  State state;
  state.primary = PrimaryIdx::empty();
  state.blobs_dir = path + "/blobs";
  return state;
}

// A new database at `path` with its `Shared` assembled as an open would:
// writable with the creation's lock and WAL writer, or read-only under a
// shared lock without a writer.
std::shared_ptr<Shared> build_shared(const std::string& path, const DbOptions& options,
                                     std::optional<State> state = std::nullopt) {
  if (!state.has_value()) state = empty_state(path);
  // The database is always created writable so its files exist; read_only only shapes the Shared
  // built below.
  DbOptions create_options = options;
  create_options.read_only = false;
  CreatedDatabase created = create_database(path, create_options);
  if (!options.read_only) {
    // Writable: the governor, lock and WAL writer made by the creation go straight into the
    // Shared.
    return std::make_shared<Shared>(path, options, created.governor, std::move(created.lock),
                                    std::move(*state), std::move(created.wal), 0, util::Ulid{});
  }
  // Read-only: both locks taken by the creation are released before a shared lock is acquired for
  // the Shared below.
  created.lock.release();
  created.creation_lock.release();
  const MemoryOptions& m = options.memory;
  // Without a creation governor, one is built from the memory options, and nullopt stands in the
  // WAL writer's place.
  return std::make_shared<Shared>(
      path, options,
      memory::MemoryGovernor::create(m.total_memory_bytes, m.query_pool_bytes,
                                     m.index_delta_pool_bytes, m.maintenance_pool_bytes,
                                     m.reserved_memory_bytes),
      acquire_lock(path, true), std::move(*state), std::nullopt, 0, util::Ulid{});
}

DbOptions options_of(Durability durability, bool read_only) {
  DbOptions options;
  options.durability = durability;
  options.read_only = read_only;
  return options;
}

// SetUp points the global recorder at rec_ before installing hooks; TearDown removes the hooks
// before clearing the pointer, so no hook sees a null recorder.
class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &rec_;
    testing_hooks::set_before_thread_start(&on_start);
    testing_hooks::set_on_thread_exit(&on_exit);
    testing_hooks::set_on_job(&on_job);
  }
  void TearDown() override {
    testing_hooks::set_before_thread_start(nullptr);
    testing_hooks::set_on_thread_exit(nullptr);
    testing_hooks::set_on_job(nullptr);
    recorder = nullptr;
  }

  // Tests append suffixes to this path so each case gets its own database.
  std::string db_path() const { return dir_.path() + "/db"; }

  // Returns a copy taken under the mutex, because worker threads append exits concurrently.
  Threads exits() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return rec_.exits;
  }

  TempDir dir_;
  Recorder rec_;
};

// ---------------------------------------------------------------------------
// Threads

TEST_F(SharedTest, StartsTheThreadsOfEachDurabilityAndMode) {
  struct Case {
    Durability durability;
    bool read_only;
    Threads started;
  };
  // Only Balanced and writable adds the WAL group-sync thread; every other combination starts the
  // same four workers.
  const Case cases[] = {
      {Durability::Safe, false, {V, M, C, D}},    {Durability::Balanced, false, {V, M, C, D, W}},
      {Durability::Fast, false, {V, M, C, D}},    {Durability::Safe, true, {V, M, C, D}},
      {Durability::Balanced, true, {V, M, C, D}}, {Durability::Fast, true, {V, M, C, D}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(durability_text(c.durability)) + (c.read_only ? " read-only" : ""));
    // rec_ is shared by all cases, so each iteration clears what the previous one recorded.
    rec_.starts.clear();
    rec_.slots_at_start.clear();
    std::shared_ptr<Shared> shared =
        build_shared(db_path() + std::to_string(n++), options_of(c.durability, c.read_only));
    // Set only after build_shared, so only the starts made by finish_db take slot snapshots.
    rec_.shared = shared.get();
    // Safe uses the poisoning commit mutex; Balanced and Fast use the fast form.
    EXPECT_EQ(shared->commit.form(), c.durability == Durability::Safe
                                         ? CommitMutex::Form::Poisoning
                                         : CommitMutex::Form::Fast);
    // Only a writable Shared holds a WAL writer.
    EXPECT_EQ(shared->commit.lock()->writer.has_value(), !c.read_only);
    EXPECT_GE(shared->reader_parallelism, 1u);

    Db db = finish_db(std::move(shared));
    EXPECT_EQ(names(rec_.starts), names(c.started));
    for (DbThread t : {V, M, C, D, W}) {
      bool expected = std::find(c.started.begin(), c.started.end(), t) != c.started.end();
      EXPECT_EQ(db.has_thread(t), expected) << thread_name(t);
    }
    // Each worker's sender is in its slot before the worker starts, and the
    // slots of the workers after it are still empty.
    const std::vector<std::vector<bool>> slots_at_start = {
        {true, false, false, false},
        {true, true, false, false},
        {true, true, true, false},
        {true, true, true, true},
        {true, true, true, true},
    };
    // There are four or five recorded starts; the fifth row applies only when the WAL thread
    // starts, by which time all four slots are filled.
    for (size_t i = 0; i < rec_.slots_at_start.size(); ++i) {
      EXPECT_EQ(rec_.slots_at_start[i], slots_at_start[i]) << "start " << i;
    }
    EXPECT_EQ(filled_slots(*db.shared()), (std::vector<bool>{true, true, true, true}));
    // db is destroyed at the end of the iteration, so the start hook must stop reading this
    // Shared.
    rec_.shared = nullptr;
  }
}

TEST_F(SharedTest, StoppingJoinsTheWorkersInCloseOrderThenTheWalThread) {
  struct Case {
    Durability durability;
    Threads exits;
  };
  // Workers stop in checkpoint, derived, maintenance, vector order, and the WAL thread, when
  // present, stops last.
  const Case cases[] = {
      {Durability::Balanced, {C, D, M, V, W}},
      {Durability::Safe, {C, D, M, V}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(durability_text(c.durability));
    rec_.exits.clear();
    // keep outlives the Db in the inner scope so the state left after the stop can be inspected.
    std::shared_ptr<Shared> keep;
    {
      // Leaving this scope destroys db, which stops and joins its threads.
      Db db = finish_db(build_shared(db_path() + std::to_string(n++), options_of(c.durability, false)));
      keep = db.shared();
      EXPECT_TRUE(exits().empty());
      EXPECT_FALSE(keep->shutdown.load());
    }
    EXPECT_EQ(names(exits()), names(c.exits));
    // Stopping empties every sender slot.
    EXPECT_EQ(filled_slots(*keep), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(keep->shutdown.load());
    EXPECT_FALSE(keep->vector_worker_alive.load());
    // A worker that ended normally records nothing.
    EXPECT_FALSE(keep->vector_worker_error.lock()->has_value());
    EXPECT_FALSE(keep->maintenance_error.lock()->has_value());
    // Unlike the vector flag, the maintenance alive flag stays set after a normal stop.
    EXPECT_TRUE(keep->maintenance_worker_alive.load());
  }
}

TEST_F(SharedTest, StopThreadsIsIdempotentAndAMovedHandleOwnsNothing) {
  Db db = finish_db(build_shared(db_path(), options_of(Durability::Balanced, false)));
  // The moved-from handle keeps no threads and no Shared, so its stop_threads below records no
  // exits.
  Db moved = std::move(db);
  EXPECT_FALSE(db.has_thread(V));
  EXPECT_EQ(db.shared(), nullptr);
  db.stop_threads();
  EXPECT_TRUE(exits().empty());
  moved.stop_threads();
  EXPECT_EQ(names(exits()), names({C, D, M, V, W}));
  for (DbThread t : {V, M, C, D, W}) EXPECT_FALSE(moved.has_thread(t));
  // A second stop on the owning handle adds nothing: the count stays at five.
  moved.stop_threads();
  EXPECT_EQ(exits().size(), 5u);
}

TEST_F(SharedTest, WorkersHandleEveryQueuedJobBeforeTheyEnd) {
  Db db = finish_db(build_shared(db_path(), options_of(Durability::Safe, false)));
  std::shared_ptr<Shared> shared = db.shared();
  // Fifty jobs go to each of the four worker queues before the stop.
  constexpr int kJobs = 50;
  for (int i = 0; i < kJobs; ++i) {
    // The pending counter is raised before each vector send; the worker lowers it per job, so it
    // reads 0 once the queue has drained.
    shared->pending_vector_jobs.fetch_add(1);
    ASSERT_TRUE(shared->vector_sender.lock()->send(VecJob{"t", "v", "id", {1.0f}, 1}));
    ASSERT_TRUE(shared->maintenance_sender.lock()->send(MaintenanceJob::VectorRunMerge));
    ASSERT_TRUE(shared->checkpoint_sender.lock()->send(FrozenCheckpointJob{}));
    ASSERT_TRUE(shared->derived_sender.lock()->send(DerivedCheckpointJob{}));
  }
  // The stop returns only after every queued job has been handled, as the counters below require.
  db.stop_threads();
  for (DbThread t : {V, M, C, D}) EXPECT_EQ(rec_.jobs[static_cast<int>(t)], kJobs) << thread_name(t);
  EXPECT_EQ(shared->pending_vector_jobs.load(), 0u);
}

TEST_F(SharedTest, ACopiedSenderKeepsItsWorkerRunningUntilDropped) {
  Db db = finish_db(build_shared(db_path(), options_of(Durability::Fast, false)));
  std::shared_ptr<Shared> shared = db.shared();
  // A producer that copied the sender before the stop keeps the channel
  // open only until it drops its copy; the worker then ends.
  util::Sender<MaintenanceJob> early = *shared->maintenance_sender.lock();
  // The stop runs on another thread because it cannot finish while `early` keeps the maintenance
  // channel open.
  std::thread stopper([&db] { db.stop_threads(); });
  // Checkpoint is first in the close order, so its exit shows the stop is under way while
  // maintenance is still open.
  ASSERT_TRUE(rec_.wait_for_exit(C));
  // The copy still accepts a job during the stop.
  EXPECT_TRUE(early.send(MaintenanceJob::PrimaryRunCompaction));
  // Assigning an empty sender drops the copy, letting the maintenance worker finish and the stop
  // return.
  early = {};
  stopper.join();
  // The job sent late was handled before the worker ended.
  EXPECT_EQ(rec_.jobs[static_cast<int>(M)], 1);
  // After the stop the vector slot is empty, so sending through it fails.
  EXPECT_FALSE(shared->vector_sender.lock()->send(VecJob{}));
}

TEST_F(SharedTest, WalThreadEndsForShutdownWithoutWaitingOutItsInterval) {
  DbOptions options = options_of(Durability::Balanced, false);
  // Any wait on the full interval would stall the stop for an hour.
  options.group_sync_interval_ms = 3600 * 1000;  // an hour
  {
    // Stopping wakes the parked thread (a missed wake-up hangs this test).
    Db db = finish_db(build_shared(db_path() + "1", options));
    ASSERT_TRUE(db.has_thread(W));
    db.stop_threads();
    EXPECT_EQ(exits().back(), W);
  }
  rec_.exits.clear();
  // With the flag already set, the thread ends before its first sleep.
  std::shared_ptr<Shared> shared = build_shared(db_path() + "2", options);
  // The flag is set before finish_db starts the threads.
  shared->shutdown.store(true);
  Db db = finish_db(std::move(shared));
  EXPECT_TRUE(rec_.wait_for_exit(W));
  // Only the WAL thread has ended; the four workers run until db is destroyed at the end of the
  // test.
  EXPECT_EQ(names(exits()), "wal-sync");
}

TEST_F(SharedTest, AFailedThreadStartStopsTheStartedThreadsAndReleasesTheLock) {
  // Balanced and writable: five starts; each one fails in turn.
  const Threads start_order = {V, M, C, D, W};
  // Started threads are expected to stop in this order, which differs from the order they start
  // in.
  const Threads close_order = {C, D, M, V, W};
  for (int fail = 1; fail <= 5; ++fail) {
    SCOPED_TRACE("failing start " + std::to_string(fail));
    rec_.starts.clear();
    rec_.exits.clear();
    rec_.fail_start = fail;
    const std::string path = db_path() + std::to_string(fail);
    std::shared_ptr<Shared> shared = build_shared(path, options_of(Durability::Balanced, false));
    // The weak pointer shows whether the failed finish_db dropped every reference to the Shared.
    std::weak_ptr<Shared> watch = shared;
    bool threw = false;
    try {
      Db db = finish_db(std::move(shared));
    } catch (const std::system_error& e) {
      threw = true;
      EXPECT_EQ(e.code().value(), EAGAIN);
    }
    EXPECT_TRUE(threw);
    // Every thread that started was stopped, in the close order.
    Threads started(start_order.begin(), start_order.begin() + (fail - 1));
    Threads expected_exits;
    for (DbThread t : close_order) {
      if (std::find(started.begin(), started.end(), t) != started.end()) expected_exits.push_back(t);
    }
    EXPECT_EQ(names(exits()), names(expected_exits));
    // Nothing holds the shared state any more, so "LOCK" is free again.
    EXPECT_TRUE(watch.expired());
    // With the Shared gone, an exclusive lock on the path can be taken again.
    EXPECT_TRUE(acquire_lock(path, false).held());
  }
}

TEST_F(SharedTest, AWorkerThatFailsRecordsItAndEnds) {
  // Each case sends one job that throws in its worker, then checks what the failure left behind;
  // captureless lambdas convert to the function pointers.
  struct Case {
    DbThread thread;
    void (*send)(Shared&);
    void (*check)(Shared&);
  };
  const Case cases[] = {
      {V,
       [](Shared& s) {
         s.pending_vector_jobs.fetch_add(1);
         s.vector_sender.lock()->send(VecJob{});
       },
       [](Shared& s) {
         EXPECT_EQ(*s.vector_worker_error.lock(), "vector indexing worker panicked");
         EXPECT_FALSE(s.vector_worker_alive.load());
         // The job in hand was never counted down.
         EXPECT_EQ(s.pending_vector_jobs.load(), 1u);
         EXPECT_FALSE(s.vector_sender.lock()->send(VecJob{}));
       }},
      {M,
       [](Shared& s) {
         // Every scheduled flag is set up front so the check can confirm the failure resets all of
         // them.
         s.primary_compaction_scheduled = true;
         s.secondary_compaction_scheduled = true;
         s.text_compaction_scheduled = true;
         s.auto_compaction.lock()->scheduled = true;
         s.maintenance_sender.lock()->send(MaintenanceJob::AutoSegmentCompaction);
       },
       [](Shared& s) {
         EXPECT_EQ(*s.maintenance_error.lock(), "maintenance worker panicked");
         EXPECT_FALSE(s.maintenance_worker_alive.load());
         EXPECT_FALSE(s.primary_compaction_scheduled.load());
         EXPECT_FALSE(s.secondary_compaction_scheduled.load());
         EXPECT_FALSE(s.text_compaction_scheduled.load());
         EXPECT_FALSE(s.auto_compaction.lock()->scheduled);
         EXPECT_FALSE(s.maintenance_sender.lock()->send(MaintenanceJob::VectorRunMerge));
       }},
      {C,
       [](Shared& s) {
         // Both flags are set so the check can confirm the failure clears them along with setting
         // the error text.
         auto record = s.background_checkpoint.lock();
         record->in_progress = true;
         record->error_is_fence = true;
         s.checkpoint_sender.lock()->send(FrozenCheckpointJob{});
       },
       [](Shared& s) {
         auto record = s.background_checkpoint.lock();
         EXPECT_EQ(record->error, "background checkpoint worker panicked");
         EXPECT_FALSE(record->in_progress);
         EXPECT_FALSE(record->error_is_fence);
       }},
      {D,
       [](Shared& s) {
         s.background_derived.lock()->in_progress = true;
         s.derived_sender.lock()->send(DerivedCheckpointJob{});
       },
       [](Shared& s) {
         auto record = s.background_derived.lock();
         EXPECT_EQ(record->error, "background derived-index worker panicked");
         EXPECT_FALSE(record->in_progress);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(thread_name(c.thread));
    rec_.exits.clear();
    rec_.throw_on_job = c.thread;
    // Safe mode starts no WAL thread, so the one expected exit is the failed worker.
    Db db = finish_db(build_shared(db_path() + std::to_string(n++), options_of(Durability::Safe, false)));
    c.send(*db.shared());
    ASSERT_TRUE(rec_.wait_for_exit(c.thread));
    c.check(*db.shared());
    // The other workers still run until the handle stops them.
    EXPECT_EQ(exits().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// finish_db: pending run manifests and the index-delta account

TEST_F(SharedTest, WritableStartRemovesOnlyPendingRunManifests) {
  struct Entry {
    const char* dir;
    std::string name;
    bool removed;
  };
  // The cases show what is removed: names ending in ".derived-pending" or ".primary-pending",
  // optionally followed by ".tmp". Any other suffix, a bare "derived-pending" or "-tmp" instead of
  // ".tmp" is left.
  const std::vector<Entry> entries = {
      {"indexes", "0a1b2c3d.sidx.runs.derived-pending", true},
      {"indexes", "primary.runs.primary-pending.tmp", true},
      {"indexes", "primary.runs.primary-pending", true},
      {"vectors", "0a1b2c3d.vidx.runs.derived-pending.tmp", true},
      {"indexes", "0a1b2c3d.sidx.runs", false},
      {"indexes", "primary.runs", false},
      {"indexes", "x.derived-pending.tmp.old", false},
      {"indexes", "x.derived-pending-tmp", false},
      {"vectors", "derived-pending", false},
      {"vectors", "x.primary-pending.tmp2", false},
      // A name that is not UTF-8 is never touched.
      {"indexes", "\xff.derived-pending", false},
  };
  // A read-only start removes nothing, so every file is expected to remain there.
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    const std::string path = db_path() + (read_only ? "ro" : "rw");
    std::shared_ptr<Shared> shared = build_shared(path, options_of(Durability::Safe, read_only));
    for (const Entry& e : entries) write_file(path + "/" + e.dir + "/" + e.name, "x");
    // A directory with a pending ending cannot be unlinked; that is passed over.
    ASSERT_EQ(platform::mkdir_path(path + "/indexes/d.derived-pending", 0777), 0);
    Db db = finish_db(std::move(shared));
    for (const Entry& e : entries) {
      EXPECT_EQ(file_exists(path + "/" + e.dir + "/" + e.name), read_only || !e.removed) << e.name;
    }
    EXPECT_TRUE(file_exists(path + "/indexes/d.derived-pending"));
  }
}

TEST_F(SharedTest, MissingIndexDirectoriesDoNotFailTheStart) {
  const std::string path = db_path();
  std::shared_ptr<Shared> shared = build_shared(path, options_of(Durability::Safe, false));
  // The vectors directory is removed before the start; the cleanup of indexes still runs.
  ASSERT_EQ(platform::rmdir_path(path + "/vectors"), 0);
  write_file(path + "/indexes/s.sidx.runs.derived-pending", "x");
  Db db = finish_db(std::move(shared));
  EXPECT_FALSE(file_exists(path + "/indexes/s.sidx.runs.derived-pending"));
  // The indexes directory is left empty rather than deleted.
  EXPECT_EQ(list_dir(path + "/indexes"), std::vector<std::string>{});

  const std::string other = db_path() + "2";
  shared = build_shared(other, options_of(Durability::Safe, false));
  // The reverse case: indexes is missing and vectors is cleaned.
  ASSERT_EQ(platform::rmdir_path(other + "/indexes"), 0);
  write_file(other + "/vectors/v.vidx.runs.derived-pending.tmp", "x");
  Db db2 = finish_db(std::move(shared));
  EXPECT_EQ(list_dir(other + "/vectors"), std::vector<std::string>{});
}

// Wraps the payload in a whole in-memory version; the account counts its length plus 40 bytes.
VersionEntry mem_version(uint64_t version, std::string payload) {
  return VersionEntry::mem(version,
                           MemPayload::whole(std::make_shared<const std::string>(std::move(payload))));
}

TEST_F(SharedTest, StartSetsTheIndexDeltaAccountToTheLiveDeltas) {
  const std::string path = db_path();
  State state = empty_state(path);
  // Live primary delta: table "t" (1 + 96), ids "a" and "bc" (1 + 96, 2 + 96),
  // versions 40 + 5, 40 + 0 and 40 + 3.
  state.primary.mutable_delta().push("t", "a", mem_version(1, "hello"));
  state.primary.mutable_delta().push("t", "a", VersionEntry::mem_tombstone(2));
  state.primary.mutable_delta().push("t", "bc", mem_version(3, "abc"));
  // Table and ids cost their length plus 96, versions 40 plus payload length and tombstones 40: 97
  // + 97 + 98 + 45 + 40 + 43 = 420.
  const uint64_t primary_bytes = (1 + 96) + (1 + 96) + (2 + 96) + (40 + 5) + 40 + (40 + 3);
  ASSERT_EQ(state.primary.delta().memory_bytes(), primary_bytes);
  // A frozen primary delta belongs to its checkpoint's lease, not here.
  auto frozen_primary = std::make_shared<PrimaryDeltaMap>();
  frozen_primary->push("t", "zz", mem_version(4, std::string(1000, 'x')));
  // The 1000-byte payload in the frozen delta is absent from primary_bytes.
  state.primary.set_frozen(frozen_primary);

  // Secondary: value "v1" with ids "a", "bc"; value "w" with id "a", then
  // removed again from a frozen pair, which leaves it among the deletes.
  SecIdx first = SecIdx::resident({});
  first.add_pair("w", "a");
  ASSERT_NE(first.freeze(1), nullptr);  // frozen: not counted
  first.add_pair("v1", "a");
  first.add_pair("v1", "bc");
  first.remove_pair("w", "a");
  // Values cost their length plus 96, ids their length plus 48: 98 + 49 + 50 + 97 + 49 = 343, the
  // last two being the removed "w"/"a" pair kept as a delete.
  const uint64_t first_bytes = (2 + 96) + (1 + 48) + (2 + 48) + (1 + 96) + (1 + 48);
  ASSERT_EQ(first.delta_memory_bytes(), first_bytes);
  SecIdx second = SecIdx::resident({});
  second.add_pair("q", "id1");
  // 97 + 51 = 148.
  const uint64_t second_bytes = (1 + 96) + (3 + 48);
  state.secondary.emplace(IndexKey{"t", "c1"}, std::move(first));
  state.secondary.emplace(IndexKey{"t", "c2"}, std::move(second));
  // The empty text index adds nothing to the expected sum.
  state.text.emplace(IndexKey{"t", "body"}, search::TextIdx{});
  search::VecIdx vectors{schema::VectorIndexDef{}};
  vectors.insert("r1", std::vector<float>{1.0f, 2.0f});
  const uint64_t vector_bytes = vectors.delta_memory_bytes();
  ASSERT_GT(vector_bytes, 0u);
  state.vector.emplace(IndexKey{"t", "emb"}, std::move(vectors));
  EXPECT_EQ(state.derived_delta_memory_bytes(), first_bytes + second_bytes + vector_bytes);

  std::shared_ptr<Shared> shared =
      build_shared(path, options_of(Durability::Safe, false), std::move(state));
  // The final account equals the live sum without this value, so finish_db replaces the account
  // rather than adding to it.
  shared->memory->add_index_delta_bytes(123456789);  // stale
  Db db = finish_db(std::move(shared));
  EXPECT_EQ(db.shared()->memory->stats().index_delta_bytes,
            primary_bytes + first_bytes + second_bytes + vector_bytes);
}

TEST(StateTest, DerivedDeltaEstimateOfNoIndexesIsZero) {
  State state;
  EXPECT_EQ(state.derived_delta_memory_bytes(), 0u);
  // saturating_add clamps at UINT64_MAX instead of wrapping.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

// ---------------------------------------------------------------------------
// Maintenance serialiser

TEST(MaintenanceSerialTest, OneLeaseAtATime) {
  std::shared_ptr<MaintenanceSerial> serial = MaintenanceSerial::create();
  std::optional<SerialLease> first = serial->try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(serial->busy());
  // A second try fails while the first lease is held.
  EXPECT_FALSE(serial->try_acquire().has_value());

  // A waiter gets the serialiser once the lease is released on another
  // thread.
  std::atomic<bool> acquired{false};
  // The waiter blocks in acquire until the lease is released; its own lease is dropped when the
  // lambda returns.
  std::thread waiter([&] {
    SerialLease lease = serial->acquire();
    acquired = true;
  });
  // The lease is moved into another thread and released there, so a release need not happen on the
  // acquiring thread.
  std::thread releaser([lease = std::move(*first)]() mutable { lease.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(serial->busy());
}

TEST(MaintenanceSerialTest, DroppingAMaintenanceLeaseFreesTheSerialAndTheMemory) {
  // Arguments in the order build_shared uses: total, query pool, index-delta pool, maintenance
  // pool and reserved bytes.
  auto governor = memory::MemoryGovernor::create(1000, 100, 100, 500, 0);
  std::shared_ptr<MaintenanceSerial> serial = MaintenanceSerial::create();
  std::optional<MaintenanceLease> lease;
  lease.emplace(serial->acquire(), governor->acquire_unbounded(300));
  EXPECT_TRUE(serial->busy());
  EXPECT_EQ(governor->stats().maintenance_used, 300u);
  // Moving transfers both the serial lease and the 300 bytes; resetting the moved-from optional
  // frees neither.
  MaintenanceLease moved = std::move(*lease);
  lease.reset();
  EXPECT_TRUE(serial->busy());
  EXPECT_EQ(governor->stats().maintenance_used, 300u);
  // Assigning an empty lease drops the moved one, which frees the serialiser and the memory
  // together.
  moved = MaintenanceLease();
  EXPECT_FALSE(serial->busy());
  EXPECT_EQ(governor->stats().maintenance_used, 0u);
}

// ---------------------------------------------------------------------------
// The state lock

TEST(RwLockTest, AWaitingWriterGoesBeforeNewReaders) {
  util::RwLock lock;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(who);
  };

  // The main thread's read lock keeps the writer waiting.
  lock.lock_shared();
  std::atomic<bool> writer_started{false};
  std::thread writer([&] {
    writer_started = true;
    util::WriteGuard guard(lock);
    note("writer");
  });
  while (!writer_started.load()) std::this_thread::yield();
  // Once the writer waits, new readers are turned away even though only a
  // reader holds the lock.
  bool writer_waits = false;
  // A 30-second limit turns a lock that keeps admitting readers into a failed assertion instead of
  // an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    // Readers are turned away once the writer is queued.
    if (!lock.try_lock_shared()) {
      writer_waits = true;
      break;
    }
    // Each successful probe is undone at once so only the first read lock remains.
    lock.unlock_shared();
    std::this_thread::yield();
  }
  std::thread reader;
  // The reader starts only after the writer is known to wait, so it queues behind it.
  if (writer_waits) {
    reader = std::thread([&] {
      util::ReadGuard guard(lock);
      note("reader");
    });
  }
  // Dropping the first read lock lets the queued writer in before the reader.
  lock.unlock_shared();
  writer.join();
  if (reader.joinable()) reader.join();
  // The assertion comes after both joins so no thread is left running when it fails.
  ASSERT_TRUE(writer_waits) << "new readers kept getting in past a waiting writer";
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(RwLockTest, GuardsAndLockedValues) {
  util::RwLocked<int> value(7);
  {
    auto r1 = value.read();
    // A second reader gets in while the first guard is held.
    std::optional<util::RwLocked<int>::ReadRef> r2 = value.try_read();
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(**r2, 7);
    EXPECT_EQ(*r1, 7);
  }
  {
    auto w = value.write();
    *w = 8;
    // A try_read fails while the write guard is held.
    EXPECT_FALSE(value.try_read().has_value());
    // release() gives up the write lock before the guard leaves scope, so reads succeed again.
    w.release();
    EXPECT_TRUE(value.try_read().has_value());
  }
  EXPECT_EQ(*value.read(), 8);
}

}  // namespace shared_test
}  // namespace
}  // namespace vorlakdb::db
