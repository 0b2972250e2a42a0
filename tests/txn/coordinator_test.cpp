// The commit coordinator: leader turns, insert batches and their fallback to
// the general road, driven through real transactions on a plain table.
//
// Batches are lined up deterministically in one of two ways:
//  - behind a blocked leader: the test holds the commit lock, the first
//    committer leads alone (a batch of one, so the general road) and blocks
//    on the lock; the others queue behind it in a known order. Releasing the
//    lock lets the first one commit; the second then leads the rest as one
//    batch.
//  - behind a sleeping leader (Safe only): the group-commit delay is long
//    and the countdown armed, so the first committer sleeps with its own
//    request still queued while the others queue; it then drains them all,
//    itself first.
// Which road a batch took shows in the file calls: the batch path appends
// with one vectored write, the general road with plain writes, and under
// Safe each general-road commit syncs once while a batch syncs once in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace coordinator_test {

using testing::eventually;

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

schema::TableSchema plain_table() {
  return testing::table("plain", {testing::column("n", ColumnType::Int64)});
}

DbOptions with(Durability durability, uint64_t group_commit_delay_us = 200) {
  DbOptions options;
  options.durability = durability;
  options.group_commit_delay_us = group_commit_delay_us;
  // Under Balanced only a commit's own sync counts: the last sync is always
  // recent, and the group-sync thread finds nothing old enough to sync.
  if (durability == Durability::Balanced) options.group_sync_interval_ms = 600000;
  return options;
}

// Makes the fault injector count calls without failing any.
void count_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO); }

std::string eio_text() { return IoError::from_errno(EIO).text(); }

size_t queued(Shared& shared) { return shared.commit_queue.lock()->queue.size(); }

bool coordinator_idle(Shared& shared) {
  auto queue = shared.commit_queue.lock();
  return queue->queue.empty() && !queue->leader_active;
}

uint64_t committed_version(Shared& shared) { return shared.state.read()->committed_version; }

// What one commit returned.
struct Outcome {
  std::string id;
  std::optional<uint64_t> version;
  std::optional<Error> error;
  // The text of an internal fault (std::logic_error).
  std::optional<std::string> fault;
};

// Inserts {"n": n} into "plain" under `id` (a generated one when empty) and
// commits.
Outcome insert_and_commit(Db& db, int64_t n, const std::string& id = "") {
  Outcome out;
  try {
    Txn txn = db.begin();
    Record record{{"n", Value::int64(n)}};
    if (!id.empty()) record.insert_or_assign("id", Value::text(id));
    out.id = txn.insert_record("plain", std::move(record));
    out.version = std::move(txn).commit();
  } catch (const Error& e) {
    out.error = e;
  } catch (const std::logic_error& e) {
    out.fault = e.what();
  }
  return out;
}

// Commits running on their own threads.
class Committers {
 public:
  explicit Committers(TestDb& t) : t_(t) {}
  Committers(const Committers&) = delete;
  Committers& operator=(const Committers&) = delete;
  ~Committers() { join(); }

  void start(int64_t n, std::string id = "") {
    Outcome& out = outcomes_.emplace_back();
    threads_.emplace_back([this, &out, n, id = std::move(id)] { out = insert_and_commit(t_.db(), n, id); });
  }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const Outcome& operator[](size_t i) const { return outcomes_[i]; }
  size_t size() const { return outcomes_.size(); }

 private:
  TestDb& t_;
  std::deque<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// See the top of this file. `first` starts the blocked leader, `then` queues
// one more request; `release` lets them all run and waits for them.
class BlockedLeader {
 public:
  explicit BlockedLeader(TestDb& t) : t_(t), committers_(t), held_(t.shared()->commit.lock()) {}

  void first(int64_t n, std::string id = "") {
    committers_.start(n, std::move(id));
    ASSERT_TRUE(eventually([&] { return t_.shared()->commit_lock_waiters.load() == 1; }));
    ASSERT_EQ(queued(*t_.shared()), 0u);
  }
  void then(int64_t n, std::string id = "") {
    const size_t before = queued(*t_.shared());
    committers_.start(n, std::move(id));
    ASSERT_TRUE(eventually([&] { return queued(*t_.shared()) == before + 1; }));
  }
  CommitGuard& held() { return held_; }
  const Committers& release() {
    held_.unlock();
    committers_.join();
    return committers_;
  }

 private:
  TestDb& t_;
  Committers committers_;
  CommitGuard held_;
};

// See the top of this file. Needs a database opened under Safe with a long
// `group_commit_delay_us`.
class SleepingLeader {
 public:
  explicit SleepingLeader(TestDb& t) : t_(t), committers_(t) {
    t_.shared()->group_commit_countdown.store(1);
  }

  void queue(int64_t n, std::string id = "") {
    const size_t before = queued(*t_.shared());
    committers_.start(n, std::move(id));
    ASSERT_TRUE(eventually([&] { return queued(*t_.shared()) == before + 1; }))
        << "the leader drained before every request was queued";
  }
  const Committers& wake() {
    committers_.join();
    t_.shared()->group_commit_countdown.store(0);
    return committers_;
  }

 private:
  TestDb& t_;
  Committers committers_;
};

struct FileCalls {
  uint64_t syncs = 0;
  uint64_t vectored_writes = 0;
};

FileCalls file_calls() {
  return FileCalls{FaultInjector::calls(Op::Fsync), FaultInjector::calls(Op::Writev)};
}

void expect_visible(TestDb& t, const Outcome& out, int64_t n) {
  Snapshot snapshot = t.db().snapshot();
  std::optional<Record> record = t.db().get_at_unbudgeted(snapshot, "plain", out.id);
  ASSERT_TRUE(record.has_value()) << out.id;
  EXPECT_EQ(record->at("n"), Value::int64(n));
}

void expect_error(const Outcome& out, ErrorKind kind, const std::string& text) {
  ASSERT_TRUE(out.error.has_value()) << "committed at " << out.version.value_or(0);
  EXPECT_EQ(out.error->kind(), kind);
  EXPECT_EQ(out.error->text(), text);
}

// A commit whose outcome a reopen is checked against: the record {"n": n}
// under `out.id`, committed (or attempted) at `version`.
struct Survivor {
  const Outcome* out;
  int64_t n;
  uint64_t version;
};

// Reopens `t` after its writes were fenced and checks what survived: every
// acknowledged commit; of the uncertain ones, given in version order, a
// prefix, each whole; none of the refused ones. The reopen lifts the fence.
void reopen_and_check_survivors(TestDb& t, const std::vector<Survivor>& acknowledged,
                                const std::vector<Survivor>& uncertain,
                                const std::vector<const Outcome*>& refused) {
  FaultInjector::reset();
  t.reopen(with(Durability::Safe));
  Snapshot snapshot = t.db().snapshot();
  auto read = [&](const Outcome& out) { return t.db().get_at_unbudgeted(snapshot, "plain", out.id); };
  uint64_t newest = 0;
  for (const Survivor& s : acknowledged) {
    std::optional<Record> record = read(*s.out);
    ASSERT_TRUE(record.has_value()) << "acknowledged commit " << s.version << " was lost";
    EXPECT_EQ(record->at("n"), Value::int64(s.n));
    newest = std::max(newest, s.version);
  }
  bool gap = false;
  for (const Survivor& s : uncertain) {
    std::optional<Record> record = read(*s.out);
    if (!record.has_value()) {
      gap = true;
      continue;
    }
    EXPECT_FALSE(gap) << "uncertain commit " << s.version << " survived an earlier one that did not";
    EXPECT_EQ(record->at("n"), Value::int64(s.n));
    newest = std::max(newest, s.version);
  }
  for (const Outcome* out : refused) EXPECT_FALSE(read(*out).has_value()) << "refused " << out->id;
  EXPECT_EQ(committed_version(*t.shared()), newest);
  Outcome next = insert_and_commit(t.db(), 100);
  EXPECT_EQ(next.version, std::optional<uint64_t>(newest + 1));
}

// ---------------------------------------------------------------------------
// Leader turns

// A lone commit leads, drains a batch of one and takes the general road
// (its failed sync is reported in the general road's words). The Safe delay
// is spent only while the countdown says concurrency was seen lately.
TEST(CoordinatorTest, LoneCommitLeadsAndSleepsOnlyWhileTheCountdownRuns) {
  struct Case {
    const char* name;
    uint64_t countdown;
    uint64_t delay_us;
    uint64_t countdown_after;
    bool slept;
  };
  const Case cases[] = {
      {"no concurrency seen", 0, 2000000, 0, false},
      {"concurrency seen lately", 2, 50000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({plain_table()}, with(Durability::Safe, c.delay_us));
    Shared& shared = *t.shared();
    shared.group_commit_countdown.store(c.countdown);
    FaultGuard faults;
    FaultInjector::fail_nth(Op::Fsync, 1, EIO);
    const uint64_t base = committed_version(shared);

    const auto start = Clock::now();
    Outcome out = insert_and_commit(t.db(), 1);
    const auto elapsed = Clock::now() - start;

    expect_error(out, ErrorKind::CommitUnknown,
                 "version " + std::to_string(base + 1) +
                     " was published, but syncing its WAL group failed: " + eio_text());
    expect_visible(t, out, 1);
    if (c.slept) {
      EXPECT_GE(elapsed, std::chrono::microseconds(c.delay_us));
    } else {
      EXPECT_LT(elapsed, std::chrono::microseconds(c.delay_us / 2));
    }
    EXPECT_EQ(shared.group_commit_countdown.load(), c.countdown_after);
    EXPECT_TRUE(coordinator_idle(shared));
    reopen_and_check_survivors(t, {}, {{&out, 1, base + 1}}, {});
  }
}

// With other commits in flight the Safe delay lasts only until every commit
// in flight has queued: a batch lined up behind a blocked leader commits long
// before a delay of seconds would end, while a commit in flight on the
// general road (it never queues) holds the leader until it leaves flight.
TEST(CoordinatorTest, DelayEndsOnceEveryCommitInFlightHasQueued) {
  constexpr uint64_t kDelayUs = 3000000;
  const auto half_delay = std::chrono::microseconds(kDelayUs / 2);

  {
    SCOPED_TRACE("every commit in flight queued");
    TestDb t({plain_table()}, with(Durability::Safe, kDelayUs));
    FaultGuard faults;
    count_calls();
    BlockedLeader line(t);
    line.first(1);
    for (int64_t n = 2; n <= 4; ++n) line.then(n);
    const auto start = Clock::now();
    const Committers& out = line.release();
    EXPECT_LT(Clock::now() - start, half_delay);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(out[i].version.has_value()) << i;
    EXPECT_EQ(file_calls().vectored_writes, 1u);  // 2..4 made one batch
    EXPECT_EQ(file_calls().syncs, 2u);
    // Concurrency was seen: the countdown is armed as before.
    EXPECT_EQ(t.shared()->group_commit_countdown.load(), 8u);
  }

  {
    SCOPED_TRACE("a commit in flight on the general road");
    schema::TableSchema indexed = testing::table("indexed", {testing::column("n", ColumnType::Int64)}, {"n"});
    TestDb t({plain_table(), indexed}, with(Durability::Safe, kDelayUs));
    Shared& shared = *t.shared();
    std::optional<CommitGuard> held(shared.commit.lock());
    std::optional<uint64_t> general;
    std::thread general_road([&] {
      Txn txn = t.db().begin();
      txn.insert_record("indexed", Record{{"n", Value::int64(7)}});
      general = std::move(txn).commit();
    });
    ASSERT_TRUE(eventually([&] { return shared.commit_lock_waiters.load() == 1; }));
    Committers coordinated(t);
    coordinated.start(1);
    ASSERT_TRUE(eventually([&] { return queued(shared) == 1; }));
    // The leader waits with its request queued: one commit in flight has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queued(shared), 1u);
    // The general-road commit goes through and leaves flight; the leader
    // stops waiting at once.
    const auto start = Clock::now();
    held.reset();
    general_road.join();
    coordinated.join();
    EXPECT_LT(Clock::now() - start, half_delay);
    EXPECT_TRUE(general.has_value());
    ASSERT_TRUE(coordinated[0].version.has_value());
    EXPECT_TRUE(coordinator_idle(shared));
  }
}

// ---------------------------------------------------------------------------
// The insert batch path

// Queued requests commit as one batch: one vectored append, one sync under
// Safe and none under Balanced (last sync recent) or Fast, consecutive
// versions in queue order, all visible, and the batch's WAL bytes counted.
TEST(CoordinatorTest, QueuedInsertsCommitAsOneBatch) {
  struct Case {
    Durability durability;
    uint64_t syncs;  // the blocked leader's own commit included
  };
  for (const Case& c : {Case{Durability::Safe, 2}, Case{Durability::Balanced, 0}, Case{Durability::Fast, 0}}) {
    SCOPED_TRACE(durability_text(c.durability));
    TestDb t({plain_table()}, with(c.durability));
    Shared& shared = *t.shared();
    // One commit alone measures what a commit of this shape adds.
    const uint64_t wal_before_single = shared.commit.lock()->wal_bytes_since_freeze;
    ASSERT_TRUE(insert_and_commit(t.db(), 0).version.has_value());
    const uint64_t per_commit = shared.commit.lock()->wal_bytes_since_freeze - wal_before_single;
    EXPECT_GT(per_commit, 32u);

    const uint64_t wal_before = shared.commit.lock()->wal_bytes_since_freeze;
    const uint64_t base = committed_version(shared);
    FaultGuard faults;
    count_calls();
    BlockedLeader line(t);
    line.first(1);
    for (int64_t n = 2; n <= 5; ++n) line.then(n);
    const Committers& out = line.release();

    const FileCalls calls = file_calls();
    EXPECT_EQ(calls.vectored_writes, 1u);
    EXPECT_EQ(calls.syncs, c.syncs);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].version.has_value()) << out[i].error->what();
      EXPECT_EQ(*out[i].version, base + 1 + i);
      expect_visible(t, out[i], static_cast<int64_t>(i) + 1);
    }
    EXPECT_EQ(committed_version(shared), base + 5);
    EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze - wal_before, 5 * per_commit);
    EXPECT_TRUE(coordinator_idle(shared));
    if (c.durability == Durability::Safe) {
      // The batch's leader saw other commits in flight.
      EXPECT_EQ(shared.group_commit_countdown.load(), 8u);
    }
  }
}

// A batch whose validation fails goes through the general road request by
// request, which reports what it finds.
TEST(CoordinatorTest, BatchFallsBackToTheGeneralRoad) {
  const std::string changed = "schema for plain changed while the transaction was preparing";
  struct Case {
    const char* name;
    // Committed before the line-up.
    std::function<void(TestDb&)> setup;
    // The queued requests' explicit ids ("" = generated).
    std::vector<std::string> ids;
    // Done while the commit lock is held, after every request was prepared.
    std::function<void(TestDb&)> meanwhile;
    // Per request, the first one included: nothing = commits.
    std::vector<std::optional<std::string>> conflicts;
  };
  const Case cases[] = {
      {"the same id twice in one batch",
       nullptr,
       {"dup", "dup"},
       nullptr,
       {std::nullopt, std::nullopt, "plain/dup changed after this transaction began"}},
      {"an id committed and later deleted",
       [](TestDb& t) {
         ASSERT_TRUE(insert_and_commit(t.db(), 0, "gone").version.has_value());
         Txn txn = t.db().begin();
         ASSERT_TRUE(txn.delete_record("plain", "gone"));
         std::move(txn).commit();
       },
       {"gone", ""},
       nullptr,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"a table altered after preparation",
       nullptr,
       {"", ""},
       [](TestDb& t) {
         auto state = t.shared()->state.write();
         state->catalog.table("plain")->columns.push_back(testing::column("extra", ColumnType::Text));
       },
       {changed, changed, changed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({plain_table()}, with(Durability::Safe));
    Shared& shared = *t.shared();
    if (c.setup) c.setup(t);
    const uint64_t base = committed_version(shared);
    FaultGuard faults;
    count_calls();
    BlockedLeader line(t);
    line.first(1);
    for (size_t i = 0; i < c.ids.size(); ++i) line.then(static_cast<int64_t>(i) + 2, c.ids[i]);
    if (c.meanwhile) c.meanwhile(t);
    const Committers& out = line.release();

    EXPECT_EQ(file_calls().vectored_writes, 0u);
    uint64_t next = base + 1;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.conflicts[i]) {
        expect_error(out[i], ErrorKind::Conflict, *c.conflicts[i]);
      } else {
        ASSERT_TRUE(out[i].version.has_value()) << out[i].error->what();
        EXPECT_EQ(*out[i].version, next++);
        expect_visible(t, out[i], static_cast<int64_t>(i) + 1);
      }
    }
    EXPECT_TRUE(coordinator_idle(shared));
  }
}

// While a background-checkpoint failure is stored the batch goes through the
// general road, whose first commit takes the failure instead of committing;
// the others commit.
TEST(CoordinatorTest, StoredCheckpointErrorSendsBatchToGeneralRoad) {
  TestDb t({plain_table()}, with(Durability::Safe, 1000000));
  Shared& shared = *t.shared();
  shared.background_checkpoint.lock()->error = "disk went away";
  const uint64_t base = committed_version(shared);
  FaultGuard faults;
  count_calls();
  SleepingLeader line(t);
  for (int64_t n = 1; n <= 3; ++n) line.queue(n);
  const Committers& out = line.wake();

  ASSERT_TRUE(out[0].error.has_value());
  EXPECT_EQ(out[0].error->kind(), ErrorKind::Io);
  EXPECT_EQ(out[0].error->io_error().text(), "background checkpoint failed: disk went away");
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(out[i].version.has_value()) << out[i].error->what();
    EXPECT_EQ(*out[i].version, base + i);
    expect_visible(t, out[i], static_cast<int64_t>(i) + 1);
  }
  EXPECT_FALSE(shared.background_checkpoint.lock()->error.has_value());
  EXPECT_EQ(file_calls().vectored_writes, 0u);
  EXPECT_EQ(file_calls().syncs, 2u);
}

// A batch refused after validation fails every request with the same error
// and applies nothing; the next commit goes on normally.
TEST(CoordinatorTest, RefusedBatchFailsEveryRequestAndAppliesNothing) {
  struct Case {
    const char* name;
    // Done while the commit lock is held, after every request was prepared;
    // returns the committed version the batch will find.
    std::function<uint64_t(TestDb&)> meanwhile;
    ErrorKind kind;
    // The error's text; for Io, its OS error's text.
    std::string text;
  };
  const Case cases[] = {
      {"the append fails",
       [](TestDb& t) {
         FaultInjector::fail_nth(Op::Writev, 1, ENOSPC);
         return committed_version(*t.shared()) + 1;
       },
       ErrorKind::Io, "coordinated WAL append failed: " + IoError::from_errno(ENOSPC).text()},
      {"the version space is exhausted",
       [](TestDb& t) {
         t.shared()->state.write()->committed_version = UINT64_MAX - 2;
         return UINT64_MAX - 1;
       },
       ErrorKind::InvalidArgument, "commit version space is exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({plain_table()}, with(Durability::Safe));
    Shared& shared = *t.shared();
    FaultGuard faults;
    BlockedLeader line(t);
    line.first(1);
    line.then(2);
    line.then(3);
    const uint64_t after_first = c.meanwhile(t);
    const uint64_t wal_bytes = line.held()->wal_bytes_since_freeze;
    const Committers& out = line.release();

    ASSERT_TRUE(out[0].version.has_value());
    EXPECT_EQ(*out[0].version, after_first);
    for (size_t i = 1; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(out[i].error.has_value());
      EXPECT_EQ(out[i].error->kind(), c.kind);
      EXPECT_EQ(c.kind == ErrorKind::Io ? out[i].error->io_error().text() : out[i].error->text(), c.text);
      Snapshot snapshot = t.db().snapshot();
      EXPECT_FALSE(t.db().get_at_unbudgeted(snapshot, "plain", out[i].id).has_value());
    }
    EXPECT_EQ(committed_version(shared), after_first);
    const uint64_t first_bytes = shared.commit.lock()->wal_bytes_since_freeze - wal_bytes;
    if (c.kind == ErrorKind::Io) {
      Outcome next = insert_and_commit(t.db(), 4);
      ASSERT_TRUE(next.version.has_value()) << next.error->what();
      EXPECT_EQ(*next.version, after_first + 1);
      // The refused batch counted no WAL bytes.
      EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze - wal_bytes, 2 * first_bytes);
    }
    EXPECT_TRUE(coordinator_idle(shared));
  }
}

// ---------------------------------------------------------------------------
// Uncertain durability

// Writes fenced after the requests were prepared: the batch is refused under
// the commit lock, nothing is appended or applied.
TEST(CoordinatorTest, FenceSetAfterPreparationRefusesTheBatch) {
  TestDb t({plain_table()}, with(Durability::Safe, 1000000));
  Shared& shared = *t.shared();
  const uint64_t base = committed_version(shared);
  const uint64_t wal_len = shared.commit.lock()->writer->len();
  SleepingLeader line(t);
  for (int64_t n = 1; n <= 3; ++n) line.queue(n);
  maintenance::fence_writes(shared, "a test fenced writes");
  const Committers& out = line.wake();

  for (size_t i = 0; i < out.size(); ++i) {
    expect_error(out[i], ErrorKind::CommitUnknown,
                 std::string(maintenance::kFencedPrefix) + "a test fenced writes");
  }
  EXPECT_EQ(committed_version(shared), base);
  EXPECT_EQ(shared.commit.lock()->writer->len(), wal_len);
  EXPECT_TRUE(coordinator_idle(shared));
}

// A failed sync under Safe: every request of the batch reports CommitUnknown
// naming its own version, the records are visible, later writes are fenced.
TEST(CoordinatorTest, FailedBatchSyncReportsEachVersionAndFencesWrites) {
  TestDb t({plain_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  const uint64_t base = committed_version(shared);
  FaultGuard faults;
  BlockedLeader line(t);
  line.first(1);
  for (int64_t n = 2; n <= 4; ++n) line.then(n);
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);  // the first is the blocked leader's own
  const Committers& out = line.release();

  ASSERT_TRUE(out[0].version.has_value());
  for (size_t i = 1; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    expect_error(out[i], ErrorKind::CommitUnknown,
                 "version " + std::to_string(base + 1 + i) +
                     " was published, but syncing its coordinated WAL batch failed: " + eio_text());
    expect_visible(t, out[i], static_cast<int64_t>(i) + 1);
  }
  EXPECT_EQ(committed_version(shared), base + 4);

  Outcome later = insert_and_commit(t.db(), 9);
  expect_error(later, ErrorKind::CommitUnknown,
               std::string(maintenance::kFencedPrefix) + kWalSyncFencePrefix + eio_text());
  EXPECT_EQ(committed_version(shared), base + 4);

  std::vector<Survivor> uncertain;
  for (size_t i = 1; i < out.size(); ++i) {
    uncertain.push_back({&out[i], static_cast<int64_t>(i) + 1, base + 1 + i});
  }
  reopen_and_check_survivors(t, {{&out[0], 1, base + 1}}, uncertain, {&later});
}

// ---------------------------------------------------------------------------
// Concurrency

// 65 requests queued behind a leader: the next leader drains 64, the 65th is
// promoted and leads a batch of one on the general road.
TEST(CoordinatorTest, SixtyFifthQueuedRequestIsPromoted) {
  TestDb t({plain_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  const uint64_t base = committed_version(shared);
  FaultGuard faults;
  count_calls();
  BlockedLeader line(t);
  line.first(0);
  for (int64_t n = 1; n <= 65; ++n) line.then(n);
  const Committers& out = line.release();

  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].version.has_value()) << i << ": " << out[i].error->what();
    EXPECT_EQ(*out[i].version, base + 1 + i);
  }
  // The blocked leader's sync, the batch of 64's, the 65th's own.
  EXPECT_EQ(file_calls().syncs, 3u);
  EXPECT_EQ(file_calls().vectored_writes, 1u);
  EXPECT_TRUE(coordinator_idle(shared));
}

// Many threads committing at once: batches form (fewer syncs than commits),
// every commit gets its own version, the versions are consecutive, and every
// record is visible.
TEST(CoordinatorTest, ConcurrentCommittersShareSyncs) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 12;
  TestDb t({plain_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  const uint64_t base = committed_version(shared);
  FaultGuard faults;
  count_calls();

  std::vector<std::vector<Outcome>> results(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) results[th].push_back(insert_and_commit(t.db(), th * 1000 + i));
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();

  constexpr uint64_t kCommits = kThreads * kPerThread;
  std::set<uint64_t> versions;
  for (int th = 0; th < kThreads; ++th) {
    for (int i = 0; i < kPerThread; ++i) {
      const Outcome& out = results[th][i];
      ASSERT_TRUE(out.version.has_value()) << out.error->what();
      versions.insert(*out.version);
      expect_visible(t, out, th * 1000 + i);
    }
  }
  ASSERT_EQ(versions.size(), kCommits);
  EXPECT_EQ(*versions.begin(), base + 1);
  EXPECT_EQ(*versions.rbegin(), base + kCommits);
  EXPECT_EQ(committed_version(shared), base + kCommits);
  EXPECT_LT(file_calls().syncs, kCommits);
  EXPECT_GE(file_calls().vectored_writes, 1u);
  EXPECT_TRUE(coordinator_idle(shared));
}

// An internal fault in a turn (here a poisoned commit lock) reaches every
// drained request, and leadership still passes on: nobody waits for ever.
TEST(CoordinatorTest, InternalFaultReachesEveryQueuedCommitter) {
  TestDb t({plain_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  BlockedLeader line(t);
  line.first(1);
  line.then(2);
  line.then(3);
  try {
    CommitGuard unwinding = std::move(line.held());
    throw std::runtime_error("a fault inside the critical section");
  } catch (const std::runtime_error&) {
  }
  const Committers& out = line.release();

  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].fault.has_value()) << i;
    EXPECT_EQ(*out[i].fault, "commit lock is poisoned");
  }
  EXPECT_TRUE(coordinator_idle(shared));
}

}  // namespace coordinator_test
}  // namespace
}  // namespace vorlakdb::db
