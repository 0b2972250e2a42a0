/*
 * Tests how the maintenance layer coordinates the commit mutex, the write fence, background
 * checkpoint and derived-index failures, vector-indexing waits, frozen leases and post-commit
 * checkpoint scheduling. Each test builds a fresh TestDb and sets fields of its Shared state by
 * hand, such as sync_group, in_progress, error and wal_bytes_since_freeze, instead of running real
 * commits. Blocking is checked with the Background helper: the call runs on its own thread, the
 * test sees it still running after a short sleep, then releases what it waits on and joins. Errors
 * are compared by kind and by full display text.
 */
#include "db/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/commit.h"
#include "db/options.h"
#include "db/shared.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "util/memory.h"

namespace vorlakdb::db {
namespace {
namespace maintenance_test {

using testing::eventually;

using testing::error_of;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

// Fence messages are expected as this prefix plus the newest fence reason, all wrapped again in
// "commit outcome unknown: ".
constexpr const char* kFenced =
    "database writes are fenced until reopen after an uncertain canonical publication: ";

// Runs `fn` on its own thread; `finished` tells when it has returned.
class Background {
 public:
  // The thread starts inside the constructor; thread_ is declared last, so finished_ and error_
  // are already built when the lambda first touches them.
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          // Only Error is caught; any other exception leaving the thread function ends the process
          // through std::terminate.
          try {
            fn();
          } catch (const Error& e) {
            // error_ is not atomic, so read error() only after join(), which orders this write
            // before the read.
            error_ = e;
          }
          // Set last, so a true finished() means fn has returned and any error has been stored.
          finished_ = true;
        }) {}
  // Joining here keeps a failed ASSERT that leaves a test early from destroying a joinable
  // std::thread, which would call std::terminate.
  ~Background() { join(); }
  bool finished() const { return finished_; }
  // True when it is still running after `ms` milliseconds.
  bool still_running_after(int ms) const {
    // Timing based: a true result only shows the call was still blocked when the sleep ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !finished_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::atomic<bool> finished_{false};
  std::optional<Error> error_;
  std::thread thread_;
};

void expect_error(const std::optional<Error>& e, ErrorKind kind, const std::string& display) {
  // ASSERT_TRUE returns from this helper only; the calling test goes on running.
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), kind);
  EXPECT_EQ(e->display(), display);
}

// ---------------------------------------------------------------------------
// The write fence

TEST(WriteFenceTest, TheNewestReasonRefusesWrites) {
  TestDb t({});
  Shared& shared = *t.shared();
  // A database with no fence passes the check.
  EXPECT_EQ(error_of([&] { maintenance::ensure_canonical_writable(shared); }), std::nullopt);

  // Two reasons in a row: the expected message ends in "second", so the newer reason replaces the
  // older one.
  maintenance::fence_writes(shared, "first");
  maintenance::fence_writes(shared, "second");
  expect_error(error_of([&] { maintenance::ensure_canonical_writable(shared); }),
               ErrorKind::CommitUnknown,
               std::string("commit outcome unknown: ") + kFenced + "second");
  // Foreground maintenance refuses too.
  expect_error(error_of([&] { (void)maintenance::lock_commit_for_maintenance(shared); }),
               ErrorKind::CommitUnknown,
               std::string("commit outcome unknown: ") + kFenced + "second");
}

// ---------------------------------------------------------------------------
// Taking the commit mutex after sync groups

TEST(LockCommitAfterGroupSyncTest, WaitsOutAPendingGroupWithoutHoldingTheMutex) {
  TestDb t({});
  Shared& shared = *t.shared();
  // An unpublished group in the slot stands for a leader still syncing the WAL.
  auto pending = std::make_shared<WalSyncGroup>();
  shared.commit.lock()->sync_group = pending;

  std::atomic<bool> saw_empty_slot{false};
  Background taker([&] {
    CommitGuard held = maintenance::lock_commit_after_group_sync(shared);
    // The call must hand back the mutex only once the slot is empty.
    saw_empty_slot = held->sync_group == nullptr;
  });
  // Still running after 30 ms means the taker is blocked on the pending group.
  EXPECT_TRUE(taker.still_running_after(30));
  {
    // The waiting thread does not hold the mutex: the leader can close its
    // group.
    CommitGuard held = shared.commit.lock();
    // If the taker held the mutex this lock would never return; the slot is cleared before
    // publish, as a leader closes its group.
    held->sync_group.reset();
  }
  // Publishing wakes the waiter; the outcome text itself is never checked.
  pending->publish(std::string("the outcome is ignored"));
  taker.join();
  EXPECT_TRUE(saw_empty_slot);
}

TEST(LockCommitAfterGroupSyncTest, RemovesAGroupItsLeaderLeftSettled) {
  TestDb t({});
  Shared& shared = *t.shared();
  auto dead = std::make_shared<WalSyncGroup>();
  // Already published, yet still in the slot: the call is expected to remove it rather than wait
  // on it.
  dead->publish(std::string("leader gone"));
  shared.commit.lock()->sync_group = dead;
  CommitGuard held = maintenance::lock_commit_after_group_sync(shared);
  EXPECT_EQ(held->sync_group, nullptr);
}

// ---------------------------------------------------------------------------
// Recorded background failures

TEST(BackgroundFailureTest, LockForMaintenanceWaitsAndReportsEachFailureOnce) {
  struct Case {
    const char* name;
    std::function<void(Shared&)> record;
    ErrorKind kind;
    std::string display;
  };
  // A plain failure becomes Io with a prefix naming its source; the fence form becomes
  // CommitUnknown carrying the recorded text with no source prefix.
  const Case cases[] = {
      {"checkpoint",
       [](Shared& s) { s.background_checkpoint.lock()->error = "disk full"; },
       ErrorKind::Io, "io error: background checkpoint failed: disk full"},
      {"checkpoint fence",
       [](Shared& s) {
         auto r = s.background_checkpoint.lock();
         r->error = "manifest renamed, directory sync failed";
         r->error_is_fence = true;
       },
       ErrorKind::CommitUnknown, "commit outcome unknown: manifest renamed, directory sync failed"},
      {"derived",
       [](Shared& s) { s.background_derived.lock()->error = "run write failed"; },
       ErrorKind::Io, "io error: background derived-index publication failed: run write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({});
    Shared& shared = *t.shared();
    c.record(shared);
    // The first attempt reports the recorded failure instead of returning the guard.
    expect_error(error_of([&] { (void)maintenance::lock_commit_for_maintenance(shared); }), c.kind,
                 c.display);
    // Taking a fence failure must also clear error_is_fence, so the fence is reported once and not
    // kept.
    EXPECT_FALSE(shared.background_checkpoint.lock()->error_is_fence);
    // Taken: the next attempt gets the mutex.
    EXPECT_EQ(error_of([&] { (void)maintenance::lock_commit_for_maintenance(shared); }),
              std::nullopt);
  }
}

TEST(BackgroundFailureTest, WaitsWhileAPublicationRuns) {
  struct Case {
    const char* name;
    bool checkpoint;
  };
  for (const Case& c : {Case{"checkpoint", true}, Case{"derived", false}}) {
    SCOPED_TRACE(c.name);
    TestDb t({});
    Shared& shared = *t.shared();
    // Both fields change under one lock, and the notify comes after that scope, so a woken waiter
    // sees in_progress false and the error together.
    auto set_running = [&](bool running, std::optional<std::string> error) {
      if (c.checkpoint) {
        {
          auto r = shared.background_checkpoint.lock();
          r->in_progress = running;
          r->error = std::move(error);
        }
        shared.background_checkpoint_cv.notify_all();
      } else {
        {
          auto r = shared.background_derived.lock();
          r->in_progress = running;
          r->error = std::move(error);
        }
        shared.background_derived_cv.notify_all();
      }
    };
    set_running(true, std::nullopt);
    // Any failure is thrown inside the thread and shows up only through error().
    Background maintenance([&] { (void)maintenance::lock_commit_for_maintenance(shared); });
    EXPECT_TRUE(maintenance.still_running_after(30));
    // Ending the run with an error must wake the waiter, which then reports that late failure as
    // Io.
    set_running(false, std::string("late failure"));
    maintenance.join();
    ASSERT_TRUE(maintenance.error().has_value());
    EXPECT_EQ(maintenance.error()->kind(), ErrorKind::Io);
  }
}

// A failed post-commit step is recorded and handed out once, as a commit on
// the general road or a wait for the background checkpoint takes it, but
// not while a checkpoint runs.
TEST(BackgroundFailureTest, PostCommitFailureIsRecordedAndTakenOnce) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string display;
  };
  // The display nests the recorded error: for Io, "background checkpoint failed: post-commit
  // maintenance failed: " before the inner display; CommitUnknown keeps its kind and skips the
  // checkpoint prefix.
  const Case cases[] = {
      {Error::io(IoError::other("derived-index maintenance worker is unavailable")),
       ErrorKind::Io,
       "io error: background checkpoint failed: post-commit maintenance failed: io error: "
       "derived-index maintenance worker is unavailable"},
      {Error::with_text(ErrorKind::CommitUnknown, "x"), ErrorKind::CommitUnknown,
       "commit outcome unknown: post-commit maintenance failed: commit outcome unknown: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    TestDb t({});
    Shared& shared = *t.shared();
    // The older failure is never reported: only the later record is taken below.
    maintenance::record_post_commit_failure(shared, Error::invalid_argument("older failure"));
    maintenance::record_post_commit_failure(shared, c.error);

    // While a checkpoint runs, take returns nothing and the failure stays recorded.
    shared.background_checkpoint.lock()->in_progress = true;
    EXPECT_EQ(maintenance::take_background_checkpoint_error(shared), std::nullopt);
    shared.background_checkpoint.lock()->in_progress = false;

    std::optional<Error> taken = maintenance::take_background_checkpoint_error(shared);
    expect_error(taken, c.kind, c.display);
    // A second take finds nothing, so each failure is handed out once.
    EXPECT_EQ(maintenance::take_background_checkpoint_error(shared), std::nullopt);

    maintenance::record_post_commit_failure(shared, c.error);
    // wait_for_background_checkpoint takes a recorded failure the same way, and the next wait
    // returns cleanly.
    expect_error(error_of([&] { maintenance::wait_for_background_checkpoint(shared); }), c.kind,
                 c.display);
    EXPECT_EQ(error_of([&] { maintenance::wait_for_background_checkpoint(shared); }),
              std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Waiting for vector indexing

TEST(WaitVectorIndexingTest, WaitsForPendingJobsAndReportsAStoppedWorker) {
  TestDb t({});
  Shared& shared = *t.shared();
  // With no pending jobs the wait returns at once.
  EXPECT_EQ(error_of([&] { maintenance::wait_vector_indexing_shared(shared); }), std::nullopt);

  // The waiter must block until the counter reaches zero; here 2 goes to 0 in one step below.
  shared.pending_vector_jobs = 2;
  Background waiter([&] { maintenance::wait_vector_indexing_shared(shared); });
  EXPECT_TRUE(waiter.still_running_after(20));
  shared.pending_vector_jobs -= 2;
  waiter.join();
  EXPECT_EQ(waiter.error(), std::nullopt);

  // The worker is gone with work pending.
  shared.pending_vector_jobs = 1;
  // A dead worker with pending work gives a generic message; once vector_worker_error holds text,
  // that text is reported in its place.
  shared.vector_worker_alive = false;
  expect_error(error_of([&] { maintenance::wait_vector_indexing_shared(shared); }), ErrorKind::Io,
               "io error: vector indexing worker stopped with pending work");
  *shared.vector_worker_error.lock() = "vector indexing worker stopped before accepting committed work";
  expect_error(error_of([&] { maintenance::wait_vector_indexing_shared(shared); }), ErrorKind::Io,
               "io error: vector indexing worker stopped before accepting committed work");
  // With nothing pending, a dead worker is not an error.
  shared.pending_vector_jobs = 0;
  EXPECT_EQ(error_of([&] { maintenance::wait_vector_indexing_shared(shared); }), std::nullopt);
}

// ---------------------------------------------------------------------------
// Leases and scheduling

TEST(FrozenLeaseTest, HoldsTheSerialAndAnUnboundedPermitUntilDropped) {
  TestDb t({});
  Shared& shared = *t.shared();
  // Asks for 1000 bytes more than the maintenance pool holds; the frozen lease is still granted
  // and counted in full.
  const uint64_t beyond = shared.memory->maintenance_pool_bytes() + 1000;
  {
    // The lease holds the serial and the bytes until this scope ends, then both return to idle and
    // 0.
    MaintenanceLease lease = acquire_frozen_lease(shared, beyond);
    EXPECT_TRUE(shared.maintenance_serial->busy());
    EXPECT_EQ(shared.memory->stats().maintenance_used, beyond);
  }
  EXPECT_FALSE(shared.maintenance_serial->busy());
  EXPECT_EQ(shared.memory->stats().maintenance_used, 0u);
}

// With nothing to freeze no job is sent (the derived deltas are never
// frozen until their publication exists): the lease is released and the
// counters stay as they were.
TEST(FrozenLeaseTest, SchedulersSendNothingAndReleaseTheLease) {
  TestDb t({});
  Shared& shared = *t.shared();
  {
    CommitGuard held = shared.commit.lock();
    // A scheduler that sends no job must leave this counter alone, so 12345 is still there
    // afterwards.
    held->wal_bytes_since_freeze = 12345;
    EXPECT_FALSE(maintenance::schedule_frozen_checkpoint(shared, *held,
                                                         acquire_frozen_lease(shared, 100)));
    EXPECT_EQ(held->wal_bytes_since_freeze, 12345u);
  }
  EXPECT_FALSE(shared.maintenance_serial->busy());
  // The lease is moved into the call; with no job sent it is released before the call returns.
  EXPECT_FALSE(maintenance::schedule_frozen_derived(shared, acquire_frozen_lease(shared, 100)));
  EXPECT_FALSE(shared.maintenance_serial->busy());
  EXPECT_EQ(shared.memory->stats().maintenance_used, 0u);
  EXPECT_FALSE(shared.background_checkpoint.lock()->in_progress);
  EXPECT_FALSE(shared.background_derived.lock()->in_progress);
}

// ---------------------------------------------------------------------------
// Post-commit scheduling

// With nothing due the step takes no lock at all.
TEST(PostCommitMaintenanceTest, NothingDueTakesNoLock) {
  TestDb t({});
  Shared& shared = *t.shared();
  // The test keeps the commit mutex for the whole run, so the step can only finish if it never
  // locks it.
  CommitGuard held = shared.commit.lock();
  Background step([&] { maintenance::post_commit_maintenance(false, false, shared); });
  EXPECT_TRUE(eventually([&] { return step.finished(); }));
}

// A derived flush never waits for a busy serial.
TEST(PostCommitMaintenanceTest, DerivedFlushSkipsABusySerial) {
  TestDb t({});
  Shared& shared = *t.shared();
  // The serial stays held until the test ends; the flush still has to finish without error.
  SerialLease busy = shared.maintenance_serial->acquire();
  Background step([&] { maintenance::post_commit_maintenance(false, true, shared); });
  EXPECT_TRUE(eventually([&] { return step.finished(); }));
  EXPECT_EQ(step.error(), std::nullopt);
}

// A due checkpoint that finds the serial busy gives the commit mutex up
// while it waits for the serial, then finishes once the serial is free.
// Both entry points behave so.
TEST(PostCommitMaintenanceTest, ADueCheckpointWaitsForTheSerialWithoutTheCommitMutex) {
  struct Case {
    const char* name;
    std::function<void(Shared&)> step;
  };
  const Case cases[] = {
      {"general road", [](Shared& s) { maintenance::post_commit_maintenance(true, false, s); }},
      {"both due", [](Shared& s) { maintenance::post_commit_maintenance(true, true, s); }},
      {"batch", [](Shared& s) { maintenance::post_batch_checkpoint(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({});
    Shared& shared = *t.shared();
    // Exactly at the threshold counts as due; one byte less does not, as the next test shows.
    shared.commit.lock()->wal_bytes_since_freeze = shared.options.checkpoint_wal_bytes;

    // Kept in an optional so the serial can be released in the middle of the case with reset().
    std::optional<SerialLease> busy(shared.maintenance_serial->acquire());
    Background step([&] { c.step(shared); });
    EXPECT_TRUE(step.still_running_after(30));
    {
      // The waiting step does not hold the commit mutex.
      CommitGuard held = shared.commit.lock();
      // Getting the lock here while the step is still blocked shows the step waits for the serial
      // without the commit mutex.
      EXPECT_FALSE(step.finished());
    }
    busy.reset();
    step.join();
    EXPECT_EQ(step.error(), std::nullopt);
    // Once the step finishes it has released the serial again.
    EXPECT_FALSE(shared.maintenance_serial->busy());
  }
}

// Below the threshold, or with a publication running, the checkpoint step
// does not even claim the serial: with the serial held elsewhere it returns
// at once instead of waiting for it, and leaves the counter as it was. (A
// due checkpoint does wait; see the test above.)
TEST(PostCommitMaintenanceTest, ACheckpointNotDueLeavesTheSerialAlone) {
  struct Case {
    const char* name;
    uint64_t below_threshold;
    bool publication_running;
    std::function<void(Shared&)> step;
  };
  const auto general = [](Shared& s) { maintenance::post_commit_maintenance(true, false, s); };
  const auto batch = [](Shared& s) { maintenance::post_batch_checkpoint(s); };
  const Case cases[] = {
      {"below the threshold, general road", 1, false, general},
      {"below the threshold, batch", 1, false, batch},
      {"publication running, general road", 0, true, general},
      {"publication running, batch", 0, true, batch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({});
    Shared& shared = *t.shared();
    // With threshold T, case 1 sets T-1, which is not due; case 0 sets T, which is due by bytes
    // but skipped because a derived publication runs.
    const uint64_t wal_bytes = shared.options.checkpoint_wal_bytes - c.below_threshold;
    shared.commit.lock()->wal_bytes_since_freeze = wal_bytes;
    shared.background_derived.lock()->in_progress = c.publication_running;

    std::optional<SerialLease> busy(shared.maintenance_serial->acquire());
    Background step([&] { c.step(shared); });
    const bool returned = eventually([&] { return step.finished(); });
    EXPECT_TRUE(returned) << "the step waits for the serial";
    // The serial is still held by the test, so the step never claimed it.
    EXPECT_TRUE(shared.maintenance_serial->busy());
    busy.reset();  // lets a wrongly waiting step end
    step.join();
    EXPECT_EQ(step.error(), std::nullopt);
    // A skipped checkpoint must not reset the WAL byte counter.
    EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze, wal_bytes);
    // Clears the flag before this case's TestDb goes out of scope, so no publication is left
    // marked running.
    shared.background_derived.lock()->in_progress = false;
  }
}

}  // namespace maintenance_test
}  // namespace
}  // namespace vorlakdb::db
