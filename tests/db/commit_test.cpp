#include "db/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "storage/wal_writer.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace vorlakdb::db {
namespace {
namespace commit_test {

using testing::eventually;

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

// Makes the fault injector count calls without failing any.
void count_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO); }

DbOptions with(Durability durability) {
  DbOptions options;
  options.durability = durability;
  return options;
}

// What a committer does around its critical section: append a record,
// join a sync group, release the lock, then sync.
SyncTicket append_and_join(Shared& shared) {
  TimedCommitGuard held = TimedCommitGuard::lock_as_committer(shared);
  held->writer->append_commit_unflushed("commit record");
  SyncTicket ticket = join_wal_sync_group(shared, *held, shared.options.durability,
                                          shared.options.group_sync_interval_ms);
  held.release();
  return ticket;
}

std::optional<std::string> commit_once(Shared& shared) {
  return sync_commit_group(append_and_join(shared), shared);
}

void wait_for_waiters(const CommitMutex& mutex, size_t n) {
  ASSERT_TRUE(eventually([&] { return mutex.waiting() >= n; }));
}

std::string eio_text() { return IoError::from_errno(EIO).text(); }

// ---------------------------------------------------------------------------
// The two forms of the commit mutex

// A fault that unwinds through a guard poisons the Safe form for good, also
// for a thread already waiting; an engine Error released through
// `release_on_error`, or a guard taken while already unwinding, does not.
// The fast form never poisons.
TEST(CommitMutexTest, OnlyAFaultUnderSafePoisons) {
  struct Case {
    Durability durability;
    bool poisons;
  };
  for (const Case& c : {Case{Durability::Safe, true}, Case{Durability::Balanced, false},
                        Case{Durability::Fast, false}}) {
    SCOPED_TRACE(std::string(durability_text(c.durability)));
    TestDb t({}, with(c.durability));
    CommitMutex& mutex = t.shared()->commit;

    // An engine error leaves through release_on_error: no poisoning.
    EXPECT_THROW(
        {
          CommitGuard held = mutex.lock();
          release_on_error(held, [] { throw Error::invalid_argument("expected"); });
        },
        Error);
    // A guard taken and dropped inside a destructor that runs while another
    // exception unwinds: that exception did not start under the guard.
    struct LocksWhileUnwinding {
      CommitMutex& m;
      ~LocksWhileUnwinding() { CommitGuard g = m.lock(); }
    };
    EXPECT_THROW(
        {
          LocksWhileUnwinding l{mutex};
          throw std::runtime_error("unrelated");
        },
        std::runtime_error);
    EXPECT_FALSE(mutex.poisoned());

    std::thread faulting([&] {
      try {
        CommitGuard g = mutex.lock();
        throw std::runtime_error("internal fault");
      } catch (const std::runtime_error&) {
      }
    });
    faulting.join();

    EXPECT_EQ(mutex.poisoned(), c.poisons);
    if (c.poisons) {
      try {
        (void)mutex.lock();
        ADD_FAILURE() << "a poisoned lock was taken";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "commit lock is poisoned");
      }
    } else {
      CommitGuard g = mutex.lock();
      EXPECT_TRUE(g.holds());
    }
  }
}

// The waiter queued before the poisoning always sees the poison when the
// fault happens while it waits.
TEST(CommitMutexTest, AWaiterOfAPoisonedLockFails) {
  TestDb t({}, with(Durability::Safe));
  CommitMutex& mutex = t.shared()->commit;
  std::atomic<bool> poisoned_seen{false};
  std::thread waiter;
  try {
    CommitGuard held = mutex.lock();
    waiter = std::thread([&] {
      try {
        CommitGuard g = mutex.lock();
      } catch (const std::logic_error&) {
        poisoned_seen = true;
      }
    });
    wait_for_waiters(mutex, 1);
    throw std::runtime_error("internal fault");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_TRUE(poisoned_seen);
  // The close cannot take the poisoned lock; the handle still goes away.
}

// Under Balanced and Fast a committer that releases while another is
// queued hands the lock over: re-locking at once puts it behind the waiter.
// Under Safe the committer's guard is not fair.
TEST(CommitMutexTest, FairReleaseHandsTheLockToTheWaiter) {
  for (Durability durability : {Durability::Balanced, Durability::Fast}) {
    SCOPED_TRACE(std::string(durability_text(durability)));
    DbOptions options = with(durability);
    options.group_sync_interval_ms = 600'000;  // keep the timer thread off the lock
    TestDb t({}, options);
    Shared& shared = *t.shared();

    for (int round = 0; round < 20; ++round) {
      std::mutex order_mu;
      std::vector<char> order;
      auto record = [&](char who) {
        std::lock_guard<std::mutex> lk(order_mu);
        order.push_back(who);
      };

      TimedCommitGuard held = TimedCommitGuard::lock_as_committer(shared);
      ASSERT_TRUE(held.fair());
      std::thread other([&] {
        TimedCommitGuard g = TimedCommitGuard::lock_as_committer(shared);
        record('B');
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g.release();
      });
      wait_for_waiters(shared.commit, 1);
      ASSERT_EQ(shared.commit_lock_waiters.load(), 1u);
      held.release();
      {
        TimedCommitGuard again = TimedCommitGuard::lock_as_committer(shared);
        record('A');
      }
      other.join();
      ASSERT_EQ(order, (std::vector<char>{'B', 'A'})) << "round " << round;
    }
    EXPECT_EQ(shared.commit_lock_waiters.load(), 0u);
  }

  TestDb safe({}, with(Durability::Safe));
  TimedCommitGuard held = TimedCommitGuard::lock_as_committer(*safe.shared());
  EXPECT_FALSE(held.fair());
}

TEST(CommitMutexTest, ATimedGuardReleasedTwiceIsAnInternalFault) {
  TestDb t({}, with(Durability::Balanced));
  TimedCommitGuard held = TimedCommitGuard::lock_as_committer(*t.shared());
  CommitGuard taken = held.take();
  try {
    held.release();
    ADD_FAILURE() << "released a guard that was taken out";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "commit guard is held");
  }
  EXPECT_TRUE(taken.holds());
}

// ---------------------------------------------------------------------------
// Joining a sync group

// A WAL state with a writer whose last sync is `age` old, and a database
// for the tickets to fence should their leader abandon them.
struct WalFixture {
  TestDb db{{}};
  TempDir dir;
  WalState wal;

  explicit WalFixture(std::chrono::milliseconds age) {
    EXPECT_EQ(platform::mkdir_path(dir.file("wal"), 0755), 0);
    wal.writer.emplace(wal::WalWriter::open(dir.path(), 1));
    std::this_thread::sleep_for(age);
  }
};

TEST(JoinWalSyncGroupTest, DurabilityAgeAndPendingGroupDecideTheTicket) {
  enum class Want { None, Leader, Follower };
  struct Case {
    const char* name;
    Durability durability;
    std::chrono::milliseconds age;
    bool pending_group;
    Want want;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"fast", Durability::Fast, milliseconds(40), false, Want::None},
      {"fast pending", Durability::Fast, milliseconds(40), true, Want::None},
      {"balanced fresh", Durability::Balanced, milliseconds(0), false, Want::None},
      {"balanced fresh pending", Durability::Balanced, milliseconds(0), true, Want::None},
      {"balanced old", Durability::Balanced, milliseconds(30), false, Want::Leader},
      {"balanced old pending", Durability::Balanced, milliseconds(30), true, Want::Follower},
      {"safe", Durability::Safe, milliseconds(0), false, Want::Leader},
      {"safe pending", Durability::Safe, milliseconds(0), true, Want::Follower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture f(c.age);
    std::shared_ptr<WalSyncGroup> pending;
    if (c.pending_group) pending = f.wal.sync_group = std::make_shared<WalSyncGroup>();

    SyncTicket ticket = join_wal_sync_group(*f.db.shared(), f.wal, c.durability, 25);
    switch (c.want) {
      case Want::None:
        EXPECT_FALSE(ticket.needs_sync());
        EXPECT_EQ(f.wal.sync_group, pending);
        break;
      case Want::Leader:
        ASSERT_TRUE(ticket.needs_sync());
        EXPECT_TRUE(ticket.leader());
        EXPECT_EQ(f.wal.sync_group, ticket.group());
        break;
      case Want::Follower:
        ASSERT_TRUE(ticket.needs_sync());
        EXPECT_FALSE(ticket.leader());
        EXPECT_EQ(ticket.group(), pending);
        break;
    }
  }
}

// A group settled by a leader that left without closing it is replaced: the
// next committer leads a new group instead of following a dead one.
TEST(JoinWalSyncGroupTest, ASettledGroupInTheSlotIsReplaced) {
  WalFixture f(std::chrono::milliseconds(0));
  auto dead = std::make_shared<WalSyncGroup>();
  dead->publish(std::string("gone"));
  f.wal.sync_group = dead;
  SyncTicket ticket = join_wal_sync_group(*f.db.shared(), f.wal, Durability::Safe, 25);
  EXPECT_TRUE(ticket.leader());
  EXPECT_NE(ticket.group(), dead);
}

// ---------------------------------------------------------------------------
// The sync step

// A lone Safe committer leads its own group, syncs once and does not wait
// for the group delay, however long it is.
TEST(SyncCommitGroupTest, ALoneSafeCommitterSyncsOnceWithoutDelay) {
  DbOptions options = with(Durability::Safe);
  options.group_commit_delay_us = 2'000'000;
  TestDb t({}, options);
  Shared& shared = *t.shared();

  FaultGuard faults;
  count_calls();
  const auto start = Clock::now();
  EXPECT_EQ(commit_once(shared), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  CommitGuard held = shared.commit.lock();
  EXPECT_FALSE(held->writer->dirty());
  EXPECT_EQ(held->sync_group, nullptr);
}

// Followers that joined a pending group are all served by its leader's one
// sync.
TEST(SyncCommitGroupTest, OneSyncServesEveryMemberOfAGroup) {
  TestDb t({}, with(Durability::Safe));
  Shared& shared = *t.shared();
  FaultGuard faults;
  count_calls();

  SyncTicket leader = append_and_join(shared);
  ASSERT_TRUE(leader.leader());
  std::vector<std::optional<std::string>> results(3, std::string("not run"));
  std::vector<std::thread> followers;
  for (size_t i = 0; i < results.size(); ++i) {
    SyncTicket ticket = append_and_join(shared);
    ASSERT_FALSE(ticket.leader());
    followers.emplace_back([&, i, tk = std::move(ticket)]() mutable {
      results[i] = sync_commit_group(std::move(tk), shared);
    });
  }
  EXPECT_EQ(sync_commit_group(std::move(leader), shared), std::nullopt);
  for (std::thread& th : followers) th.join();
  for (const auto& r : results) EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  CommitGuard held = shared.commit.lock();
  EXPECT_FALSE(held->writer->dirty());
  EXPECT_EQ(held->sync_group, nullptr);
}

// A leader that finds committers counted at the lock waits the group delay
// once, so that they can append and join its group: one sync for both. The
// queued committer is simulated through the waiters counter, so that only
// the delay lets it join in time.
TEST(SyncCommitGroupTest, TheLeaderWaitsForQueuedCommittersToJoin) {
  DbOptions options = with(Durability::Safe);
  options.group_commit_delay_us = 300'000;
  TestDb t({}, options);
  Shared& shared = *t.shared();
  FaultGuard faults;
  count_calls();

  SyncTicket leader = append_and_join(shared);
  shared.commit_lock_waiters.fetch_add(1);
  std::optional<std::string> leader_result = std::string("not run");
  std::thread leading(
      [&, tk = std::move(leader)]() mutable { leader_result = sync_commit_group(std::move(tk), shared); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SyncTicket late;
  {
    CommitGuard held = shared.commit.lock();
    shared.commit_lock_waiters.fetch_sub(1);
    held->writer->append_commit_unflushed("commit record");
    late = join_wal_sync_group(shared, *held, Durability::Safe, 25);
  }
  EXPECT_FALSE(late.leader());
  EXPECT_EQ(sync_commit_group(std::move(late), shared), std::nullopt);
  leading.join();
  EXPECT_EQ(leader_result, std::nullopt);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  EXPECT_FALSE(shared.commit.lock()->writer->dirty());
}

// Many committers at once: every commit succeeds, nothing is left pending or
// unsynced, and no commit needs more than one sync.
TEST(SyncCommitGroupTest, ConcurrentSafeCommittersAllSucceed) {
  TestDb t({}, with(Durability::Safe));
  Shared& shared = *t.shared();
  FaultGuard faults;
  count_calls();
  constexpr int kThreads = 8;
  constexpr int kCommits = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCommits; ++j) {
        if (commit_once(shared).has_value()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(FaultInjector::calls(Op::Fsync), uint64_t{kThreads * kCommits});
  EXPECT_GE(FaultInjector::calls(Op::Fsync), 1u);
  CommitGuard held = shared.commit.lock();
  EXPECT_FALSE(held->writer->dirty());
  EXPECT_EQ(held->sync_group, nullptr);
  EXPECT_EQ(shared.commit_lock_waiters.load(), 0u);
}

// Balanced commits within the interval of the last sync return at once;
// Fast commits never sync and Fast runs no timer thread.
TEST(SyncCommitGroupTest, BalancedWithinTheIntervalAndFastDoNotSync) {
  struct Case {
    Durability durability;
    bool timer_thread;
  };
  for (const Case& c : {Case{Durability::Balanced, true}, Case{Durability::Fast, false}}) {
    SCOPED_TRACE(std::string(durability_text(c.durability)));
    DbOptions options = with(c.durability);
    options.group_sync_interval_ms = 60'000;  // the timer never finds the WAL old enough
    TestDb t({}, options);
    Shared& shared = *t.shared();
    EXPECT_EQ(t.db().has_thread(DbThread::WalGroupSync), c.timer_thread);

    FaultGuard faults;
    count_calls();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(commit_once(shared), std::nullopt);
    EXPECT_EQ(FaultInjector::calls(Op::Fsync), 0u);
    EXPECT_TRUE(shared.commit.lock()->writer->dirty());
  }
}

// A failed sync: every member gets the same error text, the fence is set
// with the exact text before anyone else holds the commit lock, and the
// next write is refused.
TEST(SyncCommitGroupTest, AFailedSyncFailsTheWholeGroupAndFencesWrites) {
  TestDb t({}, with(Durability::Safe));
  Shared& shared = *t.shared();
  FaultGuard faults;
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);

  // A lock holder that sees the failed sync must already see the fence.
  std::atomic<bool> stop{false};
  std::atomic<int> fence_missing{0};
  std::thread watcher([&] {
    while (!stop) {
      CommitGuard held = shared.commit.lock();
      if (held->writer->sync_failure().has_value() && !shared.write_fence.lock()->has_value()) {
        ++fence_missing;
      }
    }
  });

  SyncTicket leader = append_and_join(shared);
  std::vector<std::optional<std::string>> results(2);
  std::vector<std::thread> followers;
  for (size_t i = 0; i < results.size(); ++i) {
    SyncTicket ticket = append_and_join(shared);
    followers.emplace_back([&, i, tk = std::move(ticket)]() mutable {
      results[i] = sync_commit_group(std::move(tk), shared);
    });
  }
  const std::optional<std::string> leader_result = sync_commit_group(std::move(leader), shared);
  for (std::thread& th : followers) th.join();
  stop = true;
  watcher.join();

  EXPECT_EQ(leader_result, eio_text());
  for (const auto& r : results) EXPECT_EQ(r, eio_text());
  EXPECT_EQ(fence_missing, 0);
  const std::string reason = std::string(kWalSyncFencePrefix) + eio_text();
  EXPECT_EQ(*shared.write_fence.lock(), std::optional<std::string>(reason));
  EXPECT_EQ(shared.commit.lock()->sync_group, nullptr);

  const std::optional<Error> refused =
      testing::error_of([&] { maintenance::ensure_canonical_writable(shared); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::CommitUnknown);
  EXPECT_EQ(refused->text(),
            "database writes are fenced until reopen after an uncertain canonical publication: " +
                reason);
}

// A leader that leaves without syncing, by dropping its ticket or by
// failing to take the lock, releases its followers with a failure, and the
// next committer leads a fresh group.
TEST(SyncCommitGroupTest, ALeaderThatFailsReleasesItsFollowers) {
  {
    TestDb t({}, with(Durability::Safe));
    Shared& shared = *t.shared();
    std::optional<SyncTicket> leader(append_and_join(shared));
    SyncTicket follower = append_and_join(shared);
    std::optional<std::string> result;
    std::thread waiting(
        [&, tk = std::move(follower)]() mutable { result = sync_commit_group(std::move(tk), shared); });
    leader.reset();
    waiting.join();
    EXPECT_EQ(result, std::optional<std::string>(kSyncLeaderLeftText));
    // The settled group does not hold up the next committer.
    EXPECT_EQ(commit_once(shared), std::nullopt);
    EXPECT_EQ(shared.commit.lock()->sync_group, nullptr);
  }
  {
    TestDb t({}, with(Durability::Safe));
    Shared& shared = *t.shared();
    SyncTicket leader = append_and_join(shared);
    SyncTicket follower = append_and_join(shared);
    try {
      CommitGuard g = shared.commit.lock();
      throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shared.commit.poisoned());
    std::optional<std::string> result;
    std::thread waiting(
        [&, tk = std::move(follower)]() mutable { result = sync_commit_group(std::move(tk), shared); });
    EXPECT_THROW((void)sync_commit_group(std::move(leader), shared), std::logic_error);
    waiting.join();
    EXPECT_EQ(result, std::optional<std::string>(kSyncLeaderLeftText));
  }
}

// A leader that abandons its group (an internal fault between joining and
// syncing) fences writes as a failed sync does, before its followers learn
// that the group failed; every later commit is refused with the fence.
TEST(SyncCommitGroupTest, AnAbandonedLeaderFencesBeforeReleasingItsFollowers) {
  TestDb t({}, with(Durability::Safe));
  Shared& shared = *t.shared();
  const std::string reason = std::string(kWalSyncFencePrefix) + kSyncLeaderLeftText;

  std::optional<std::string> follower_result;
  std::optional<std::string> fence_when_released;
  std::thread follower;
  try {
    SyncTicket leader = append_and_join(shared);
    EXPECT_TRUE(leader.leader());
    SyncTicket ticket = append_and_join(shared);
    EXPECT_FALSE(ticket.leader());
    follower = std::thread([&, tk = std::move(ticket)]() mutable {
      follower_result = sync_commit_group(std::move(tk), shared);
      fence_when_released = *shared.write_fence.lock();
    });
    throw std::runtime_error("internal fault");
  } catch (const std::runtime_error&) {
  }
  follower.join();

  EXPECT_EQ(follower_result, std::optional<std::string>(kSyncLeaderLeftText));
  EXPECT_EQ(fence_when_released, std::optional<std::string>(reason));
  EXPECT_EQ(*shared.write_fence.lock(), std::optional<std::string>(reason));
  EXPECT_FALSE(shared.commit.poisoned());  // the fault left no guard behind

  // What every commit passes before it prepares and again under the commit
  // mutex before it appends.
  const std::optional<Error> refused =
      testing::error_of([&] { maintenance::ensure_canonical_writable(shared); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::CommitUnknown);
  EXPECT_EQ(refused->text(), std::string(maintenance::kFencedPrefix) + reason);
}

// ---------------------------------------------------------------------------
// The Balanced timer thread

TEST(WalGroupSyncThreadTest, SyncsADirtyWalOnceTheIntervalHasPassed) {
  TestDb t({}, with(Durability::Balanced));
  Shared& shared = *t.shared();
  Clock::time_point appended_after_sync;
  {
    CommitGuard held = shared.commit.lock();
    appended_after_sync = held->writer->last_sync();
    held->writer->append_commit_unflushed("commit record");
  }
  ASSERT_TRUE(eventually([&] { return !shared.commit.lock()->writer->dirty(); }));
  EXPECT_GE(shared.commit.lock()->writer->last_sync() - appended_after_sync,
            std::chrono::milliseconds(25));
  EXPECT_FALSE(shared.write_fence.lock()->has_value());
}

TEST(WalGroupSyncThreadTest, LeavesACleanWalAlone) {
  TestDb t({}, with(Durability::Balanced));
  Shared& shared = *t.shared();
  const Clock::time_point opened = shared.commit.lock()->writer->last_sync();
  FaultGuard faults;
  count_calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 0u);
  EXPECT_EQ(shared.commit.lock()->writer->last_sync(), opened);
}

// A failed timer sync fences writes; the thread goes on and the WAL stays
// dirty.
TEST(WalGroupSyncThreadTest, AFailedSyncFencesWritesAndTheThreadGoesOn) {
  TestDb t({}, with(Durability::Balanced));
  Shared& shared = *t.shared();
  FaultGuard faults;
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  shared.commit.lock()->writer->append_commit_unflushed("commit record");
  ASSERT_TRUE(eventually([&] { return shared.write_fence.lock()->has_value(); }));
  EXPECT_EQ(*shared.write_fence.lock(),
            std::optional<std::string>(std::string(kWalSyncFencePrefix) + eio_text()));
  EXPECT_TRUE(shared.commit.lock()->writer->dirty());
  EXPECT_TRUE(t.db().has_thread(DbThread::WalGroupSync));
}

// The timer waits for a pending sync group instead of syncing under it.
TEST(WalGroupSyncThreadTest, WaitsForAPendingGroup) {
  TestDb t({}, with(Durability::Balanced));
  Shared& shared = *t.shared();
  auto pending = std::make_shared<WalSyncGroup>();
  {
    CommitGuard held = shared.commit.lock();
    held->writer->append_commit_unflushed("commit record");
    held->sync_group = pending;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(shared.commit.lock()->writer->dirty());
  {
    CommitGuard held = shared.commit.lock();
    held->sync_group.reset();
  }
  pending->publish(std::nullopt);
  EXPECT_TRUE(eventually([&] { return !shared.commit.lock()->writer->dirty(); }));
}

}  // namespace commit_test
}  // namespace
}  // namespace vorlakdb::db
