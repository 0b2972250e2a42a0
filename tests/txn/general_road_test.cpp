#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/maintenance_helpers.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/error.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace general_road_test {

using testing::eventually;

using platform::FaultInjector;
using platform::Op;
using testing::column;
using testing::error_of;
using testing::FaultGuard;
using testing::TestDb;
using Clock = std::chrono::steady_clock;

// "u" has an index on "n", so that every commit into it takes the general
// road; its one-byte name keeps the bookkeeping arithmetic readable.
schema::TableSchema u_table() {
  return testing::table("u", {column("n", ColumnType::Int64), column("s", ColumnType::Text)}, {"n"});
}

// "parent" with a unique "key"; "child" whose "pkey" references it.
std::vector<schema::TableSchema> constrained_tables() {
  schema::TableSchema parent = testing::table("parent", {column("key", ColumnType::Text)});
  parent.indexes = {{"key", true}};
  schema::TableSchema child = testing::table("child", {column("pkey", ColumnType::Text)}, {"pkey"});
  child.foreign_keys = {{"pkey", "parent", "key", schema::OnDelete::Restrict}};
  return {parent, child};
}

DbOptions with(Durability durability) {
  DbOptions options;
  options.durability = durability;
  return options;
}

// Makes the fault injector count calls without failing any.
void count_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO); }

std::string eio_text() { return IoError::from_errno(EIO).text(); }

Record row(int64_t n, std::string s) {
  return Record{{"n", Value::int64(n)}, {"s", Value::text(std::move(s))}};
}

// Inserts `record` under the explicit id `id` in one transaction.
uint64_t insert(Db& db, std::string_view table, const std::string& id, Record record) {
  Txn txn = db.begin();
  record.insert_or_assign("id", Value::text(id));
  txn.insert_record(table, std::move(record));
  return std::move(txn).commit();
}

uint64_t update(Db& db, std::string_view table, std::string_view id, Record patch) {
  Txn txn = db.begin();
  txn.update(table, id, std::move(patch));
  return std::move(txn).commit();
}

uint64_t erase(Db& db, std::string_view table, std::string_view id) {
  Txn txn = db.begin();
  EXPECT_TRUE(txn.delete_record(table, id));
  return std::move(txn).commit();
}

// The record as a new snapshot sees it.
std::optional<Record> read(Db& db, std::string_view table, std::string_view id) {
  Snapshot snapshot = db.snapshot();
  return db.get_at_unbudgeted(snapshot, table, id);
}

// The ids the index of u.n holds for `n`.
std::vector<std::string> ids_with_n(Db& db, int64_t n) {
  std::vector<std::string> ids;
  for (const RecordRow& r : db.find_eq_unbudgeted("u", "n", Value::int64(n))) ids.push_back(r.first);
  return ids;
}

uint64_t committed_version(TestDb& t) { return t.shared()->state.read()->committed_version; }

void expect_error(const std::optional<Error>& error, ErrorKind kind, const std::string& text) {
  ASSERT_TRUE(error.has_value()) << "expected: " << text;
  EXPECT_EQ(error->kind(), kind) << error->display();
  EXPECT_EQ(error->text(), text);
}

// The commit mutex is not poisoned and the next commit goes through.
void expect_next_commit_works(TestDb& t, const std::string& id) {
  EXPECT_FALSE(t.shared()->commit.poisoned());
  const uint64_t before = committed_version(t);
  EXPECT_EQ(insert(t.db(), "u", id, row(99, "next")), before + 1);
  EXPECT_TRUE(read(t.db(), "u", id).has_value());
}

// ---------------------------------------------------------------------------
// Conflicts and schema checks

// An update or delete of a record that another commit updated or deleted
// after this transaction's snapshot fails, and leaves the other commit's
// outcome in place; a change of some other record does not conflict. Under
// Safe durability the Conflict does not poison the commit mutex.
TEST(GeneralRoadTest, WritesOfRecordsChangedSinceTheSnapshotConflict) {
  enum class Op2 { Update, Delete };
  struct Case {
    Op2 other;
    Op2 mine;
    bool same_record;
  };
  const Case cases[] = {
      {Op2::Update, Op2::Update, true}, {Op2::Update, Op2::Delete, true},
      {Op2::Delete, Op2::Update, true}, {Op2::Delete, Op2::Delete, true},
      {Op2::Update, Op2::Update, false}, {Op2::Delete, Op2::Delete, false},
  };
  TestDb t({u_table()}, with(Durability::Safe));
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string mine_id = "m" + std::to_string(i);
    const std::string other_id = c.same_record ? mine_id : "o" + std::to_string(i);
    ++i;
    insert(t.db(), "u", mine_id, row(1, "start"));
    if (!c.same_record) insert(t.db(), "u", other_id, row(1, "start"));

    Txn mine = t.db().begin();
    if (c.other == Op2::Update) {
      update(t.db(), "u", other_id, Record{{"s", Value::text("other")}});
    } else {
      erase(t.db(), "u", other_id);
    }
    if (c.mine == Op2::Update) {
      mine.update("u", mine_id, Record{{"s", Value::text("mine")}});
    } else {
      ASSERT_TRUE(mine.delete_record("u", mine_id));
    }
    const uint64_t before = committed_version(t);
    std::optional<Error> error = error_of([&] { std::move(mine).commit(); });
    if (!c.same_record) {
      EXPECT_FALSE(error.has_value()) << error->display();
      EXPECT_EQ(committed_version(t), before + 1);
      continue;
    }
    expect_error(error, ErrorKind::Conflict, "u/" + mine_id + " changed after this transaction began");
    EXPECT_EQ(committed_version(t), before);
    std::optional<Record> now = read(t.db(), "u", mine_id);
    if (c.other == Op2::Delete) {
      EXPECT_FALSE(now.has_value());
    } else {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->at("s"), Value::text("other"));
    }
  }
  expect_next_commit_works(t, "after");
}

// Inserts of ids no commit ever wrote do not conflict, however many commits
// landed since the snapshot: generated ids above the high-water mark, and
// an explicit id below it that was never committed.
TEST(GeneralRoadTest, FreshInsertsNeverConflict) {
  TestDb t({u_table()});
  Txn mine = t.db().begin();
  for (int i = 0; i < 3; ++i) insert(t.db(), "u", "k" + std::to_string(i), row(i, "other"));
  const std::string generated = mine.insert_record("u", row(7, "mine"));
  Record explicit_row = row(8, "mine");
  explicit_row.insert_or_assign("id", Value::text("a-below-the-mark"));
  mine.insert_record("u", std::move(explicit_row));
  const uint64_t before = committed_version(t);
  EXPECT_EQ(std::move(mine).commit(), before + 1);
  EXPECT_TRUE(read(t.db(), "u", generated).has_value());
  EXPECT_TRUE(read(t.db(), "u", "a-below-the-mark").has_value());
}

// A version written after the snapshot by an earlier table of the same name
// (at or below the table's epoch) is not this table's record and does not
// conflict; without the new epoch the same write conflicts.
TEST(GeneralRoadTest, VersionsAtOrBelowTheEpochDoNotConflict) {
  for (const bool recreated : {true, false}) {
    SCOPED_TRACE(recreated);
    TestDb t({u_table()});
    Txn mine = t.db().begin();
    const uint64_t old = insert(t.db(), "u", "x", row(1, "old table"));
    if (recreated) t.shared()->state.write()->catalog.table("u")->epoch = old;
    Record record = row(2, "new table");
    record.insert_or_assign("id", Value::text("x"));
    mine.insert_record("u", std::move(record));  // caches the schema as it is now
    std::optional<Error> error = error_of([&] { std::move(mine).commit(); });
    if (recreated) {
      EXPECT_FALSE(error.has_value()) << error->display();
      std::optional<Record> now = read(t.db(), "u", "x");
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->at("s"), Value::text("new table"));
    } else {
      expect_error(error, ErrorKind::Conflict, "u/x changed after this transaction began");
    }
  }
}

// A table whose schema changed after the transaction first used it refuses
// the commit, even when the writes would fit the new schema.
TEST(GeneralRoadTest, ASchemaChangedWhilePreparingConflicts) {
  const std::vector<std::pair<const char*, std::function<void(schema::Catalog&)>>> changes = {
      {"index added", [](schema::Catalog& c) { c.table("u")->indexes.push_back({"s", false}); }},
      {"column added",
       [](schema::Catalog& c) { c.table("u")->columns.push_back(column("z", ColumnType::Int64)); }},
      {"recreated", [](schema::Catalog& c) { c.table("u")->epoch += 1; }},
      {"dropped", [](schema::Catalog& c) { c.tables.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TestDb t({u_table()});
    insert(t.db(), "u", "r", row(1, "start"));
    Txn txn = t.db().begin();
    txn.update("u", "r", Record{{"s", Value::text("changed")}});
    txn.insert_record("u", row(2, "new"));
    change(t.shared()->state.write()->catalog);
    const uint64_t before = committed_version(t);
    const uint64_t delta_bytes = t.shared()->memory->stats().index_delta_bytes;
    expect_error(error_of([&] { std::move(txn).commit(); }), ErrorKind::Conflict,
                 "schema for u changed while the transaction was preparing");
    EXPECT_EQ(committed_version(t), before);
    EXPECT_EQ(t.shared()->memory->stats().index_delta_bytes, delta_bytes);
  }
}

// Unique and foreign-key violations end the commit with their own kinds and
// texts, and nothing of it is applied.
TEST(GeneralRoadTest, ConstraintViolationsEndTheCommit) {
  struct Case {
    const char* name;
    std::function<void(Db&)> commit;
    ErrorKind kind;
    std::string text;
    std::string second;
  };
  const Case cases[] = {
      {"duplicate unique value",
       [](Db& db) { insert(db, "parent", "p2", Record{{"key", Value::text("k1")}}); },
       ErrorKind::UniqueViolation, "parent", "key"},
      {"child without parent",
       [](Db& db) { insert(db, "child", "c2", Record{{"pkey", Value::text("nope")}}); },
       ErrorKind::SchemaViolation, "foreign key violation: child.pkey has no matching parent.key", ""},
      {"referenced parent deleted", [](Db& db) { erase(db, "parent", "p1"); }, ErrorKind::SchemaViolation,
       "cannot delete parent.p1: referenced by child.pkey", ""},
      {"referenced key replaced",
       [](Db& db) {
         // Staged directly: staging itself refuses a patch of a referenced
         // column, so only a put that bypasses it reaches the commit check.
         Txn txn = db.begin();
         txn.schema("parent");
         txn.stage("parent", "p1", Record{{"key", Value::text("k9")}});
         std::move(txn).commit();
       },
       ErrorKind::SchemaViolation,
       "cannot replace referenced key parent.key: referenced by child.pkey; ON UPDATE is not supported", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t(constrained_tables(), with(Durability::Safe));
    insert(t.db(), "parent", "p1", Record{{"key", Value::text("k1")}});
    insert(t.db(), "child", "c1", Record{{"pkey", Value::text("k1")}});
    const uint64_t before = committed_version(t);
    std::optional<Error> error = error_of([&] { c.commit(t.db()); });
    expect_error(error, c.kind, c.text);
    if (error) {
      EXPECT_EQ(error->second(), c.second);
    }
    EXPECT_EQ(committed_version(t), before);
    EXPECT_FALSE(t.shared()->commit.poisoned());
    EXPECT_FALSE(read(t.db(), "parent", "p2").has_value());
    EXPECT_FALSE(read(t.db(), "child", "c2").has_value());
    EXPECT_TRUE(read(t.db(), "parent", "p1").has_value());
  }
}

// Two commits get consecutive versions; a snapshot taken between them sees
// exactly the first.
TEST(GeneralRoadTest, ConsecutiveCommitsAndASnapshotBetweenThem) {
  TestDb t({u_table()});
  const uint64_t first = insert(t.db(), "u", "a", row(1, "first"));
  Snapshot between = t.db().snapshot();
  const uint64_t second = insert(t.db(), "u", "b", row(2, "second"));
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(between.version(), first);
  EXPECT_TRUE(t.db().get_at_unbudgeted(between, "u", "a").has_value());
  EXPECT_FALSE(t.db().get_at_unbudgeted(between, "u", "b").has_value());
  Snapshot after = t.db().snapshot();
  EXPECT_TRUE(t.db().get_at_unbudgeted(after, "u", "b").has_value());
  EXPECT_EQ(ids_with_n(t.db(), 1), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_with_n(t.db(), 2), std::vector<std::string>{"b"});
}

// A commit into a table with an identity column encodes its WAL record on
// the road, with the identity high-water mark: after a reopen, which
// replays the WAL, the rows are back and the mark continues.
TEST(GeneralRoadTest, IdentityCommitsAreLoggedWithTheirHighWaterMark) {
  schema::Column id = column("id", ColumnType::Int64, /*not_null=*/true);
  id.identity = true;
  schema::TableSchema ident = testing::table("ident", {id, column("name", ColumnType::Text)});
  ident.indexes = {{"id", true}};
  TestDb t({ident});
  {
    Txn txn = t.db().begin();
    txn.insert_record("ident", Record{{"name", Value::text("one")}});
    txn.insert_record("ident", Record{{"name", Value::text("two")}});
    std::move(txn).commit();
  }
  t.reopen();
  EXPECT_EQ(t.shared()->state.read()->identity_high_water.at("ident"), 2);
  const std::vector<RecordRow> rows =
      t.db().find_eq_unbudgeted("ident", "name", Value::text("two"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second.at("id"), Value::int64(2));
}

// Concurrent committers on the road all succeed with distinct consecutive
// versions; under Safe durability they share syncs rather than each
// needing more than one.
TEST(GeneralRoadTest, ConcurrentCommittersGetDistinctConsecutiveVersions) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  TestDb t({u_table()}, with(Durability::Safe));
  const uint64_t start = committed_version(t);
  FaultGuard faults;
  count_calls();
  std::vector<std::vector<uint64_t>> versions(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        versions[i].push_back(insert(t.db(), "u", "t" + std::to_string(i) + "-" + std::to_string(j),
                                     row(i, "x")));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& v : versions) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], start + 1 + k);
  EXPECT_EQ(committed_version(t), start + kThreads * kPerThread);
  EXPECT_LE(FaultInjector::calls(Op::Fsync), uint64_t{kThreads * kPerThread});
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ids_with_n(t.db(), i).size(), size_t{kPerThread});
}

// ---------------------------------------------------------------------------
// Durability

// A lone Safe committer syncs exactly once per commit and leaves the WAL
// clean; Fast never syncs; Balanced within the sync interval returns
// without a sync and leaves the WAL dirty for the timer thread.
TEST(GeneralRoadTest, SyncsPerCommitFollowTheDurabilityLevel) {
  struct Case {
    Durability durability;
    uint64_t interval_ms;
    uint64_t syncs_per_commit;
  };
  const Case cases[] = {
      {Durability::Safe, 25, 1},
      {Durability::Fast, 25, 0},
      // Long enough that the last sync stays inside the interval for the
      // whole test, so that the timer thread cannot sync either.
      {Durability::Balanced, 60'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.durability));
    DbOptions options = with(c.durability);
    options.group_sync_interval_ms = c.interval_ms;
    TestDb t({u_table()}, options);
    Shared& shared = *t.shared();
    shared.commit.lock()->writer->sync_data();  // the last sync is now
    FaultGuard faults;
    count_calls();
    for (int i = 0; i < 3; ++i) {
      const uint64_t before = FaultInjector::calls(Op::Fsync);
      insert(t.db(), "u", "r" + std::to_string(i), row(i, "x"));
      EXPECT_EQ(FaultInjector::calls(Op::Fsync) - before, c.syncs_per_commit);
      EXPECT_EQ(shared.commit.lock()->writer->dirty(), c.syncs_per_commit == 0);
    }
  }
}

// Balanced, once the last sync is at least an interval old: the commit
// leads a group and syncs once; the timer thread waits for that group.
TEST(GeneralRoadTest, BalancedSyncsOnceTheIntervalHasPassed) {
  TestDb t({u_table()}, with(Durability::Balanced));
  Shared& shared = *t.shared();
  shared.commit.lock()->writer->sync_data();
  std::this_thread::sleep_for(std::chrono::milliseconds(shared.options.group_sync_interval_ms + 5));
  FaultGuard faults;
  count_calls();
  insert(t.db(), "u", "r", row(1, "x"));
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
}

// A failed WAL sync: the commit is visible to new snapshots, it reports
// CommitUnknown with its version, and every later commit is refused by the
// write fence. A reopen keeps what was acknowledged, never shows the refused
// commit, and has the uncertain one whole or not at all.
TEST(GeneralRoadTest, AFailedWalSyncPublishesTheCommitAndFencesWrites) {
  TestDb t({u_table()}, with(Durability::Safe));
  const uint64_t acknowledged = insert(t.db(), "u", "a", row(7, "kept"));
  FaultGuard faults;
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  const uint64_t version = committed_version(t) + 1;
  expect_error(error_of([&] { insert(t.db(), "u", "r", row(1, "x")); }), ErrorKind::CommitUnknown,
               "version " + std::to_string(version) +
                   " was published, but syncing its WAL group failed: " + eio_text());
  EXPECT_EQ(committed_version(t), version);
  EXPECT_TRUE(read(t.db(), "u", "r").has_value());
  EXPECT_EQ(ids_with_n(t.db(), 1), std::vector<std::string>{"r"});

  const std::string fence =
      std::string(maintenance::kFencedPrefix) + kWalSyncFencePrefix + eio_text();
  expect_error(error_of([&] { insert(t.db(), "u", "s", row(2, "x")); }), ErrorKind::CommitUnknown, fence);
  EXPECT_EQ(committed_version(t), version);
  EXPECT_FALSE(read(t.db(), "u", "s").has_value());

  FaultInjector::reset();
  t.reopen(with(Durability::Safe));
  const std::optional<Record> kept = read(t.db(), "u", "a");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->at("s"), Value::text("kept"));
  EXPECT_EQ(ids_with_n(t.db(), 7), std::vector<std::string>{"a"});
  EXPECT_FALSE(read(t.db(), "u", "s").has_value());
  EXPECT_TRUE(ids_with_n(t.db(), 2).empty());
  const std::optional<Record> uncertain = read(t.db(), "u", "r");
  if (uncertain.has_value()) {
    EXPECT_EQ(committed_version(t), version);
    EXPECT_EQ(uncertain->at("n"), Value::int64(1));
    EXPECT_EQ(ids_with_n(t.db(), 1), std::vector<std::string>{"r"});
  } else {
    EXPECT_EQ(committed_version(t), acknowledged);
    EXPECT_TRUE(ids_with_n(t.db(), 1).empty());
  }
  // The reopen lifts the fence.
  expect_next_commit_works(t, "after");
}

// A failed sync that no commit waits for: the balanced timer's, or the
// close's final sync under fast. What the commits wrote was in the WAL file;
// a reopen finds every acknowledged commit and none that the fence refused.
// (Under balanced a commit may lead the failing sync itself when the interval
// has passed: its outcome is then uncertain, whole or absent.)
TEST(GeneralRoadTest, AFailedTimerOrFinalSyncKeepsEveryAcknowledgedCommit) {
  for (Durability durability : {Durability::Balanced, Durability::Fast}) {
    SCOPED_TRACE(std::string(durability_text(durability)));
    DbOptions options = with(durability);
    // Room for the commits to be acknowledged before the timer's sync.
    options.group_sync_interval_ms = 200;
    TestDb t({u_table()}, options);
    FaultGuard faults;
    FaultInjector::fail_nth(Op::Fsync, 1, EIO);
    std::vector<std::string> acknowledged;
    std::vector<std::string> refused;
    std::optional<std::string> uncertain;
    auto commit = [&](int64_t n) {
      const std::string id = "r" + std::to_string(n);
      const std::optional<Error> e = error_of([&] { insert(t.db(), "u", id, row(n, "x")); });
      if (!e.has_value()) {
        acknowledged.push_back(id);
      } else {
        ASSERT_EQ(e->kind(), ErrorKind::CommitUnknown) << e->display();
        if (e->text().starts_with(maintenance::kFencedPrefix)) {
          refused.push_back(id);
        } else {
          ASSERT_FALSE(uncertain.has_value()) << e->display();
          uncertain = id;
        }
      }
    };
    for (int64_t n = 0; n < 3; ++n) commit(n);
    if (durability == Durability::Balanced) {
      ASSERT_TRUE(eventually([&] { return t.shared()->write_fence.lock()->has_value(); }));
      commit(3);
      ASSERT_FALSE(refused.empty());
      EXPECT_EQ(refused.back(), "r3");
    } else {
      ASSERT_EQ(acknowledged.size(), 3u);
      std::shared_ptr<Shared> closed = t.shared();
      t.close();
      EXPECT_EQ(*closed->write_fence.lock(), std::optional<std::string>(kWalSyncFencePrefix + eio_text()));
      closed.reset();  // the last reference gives the directory lock up
    }

    FaultInjector::reset();
    t.reopen(options);
    for (const std::string& id : acknowledged) EXPECT_TRUE(read(t.db(), "u", id).has_value()) << id;
    for (const std::string& id : refused) EXPECT_FALSE(read(t.db(), "u", id).has_value()) << id;
    uint64_t visible = acknowledged.size();
    if (uncertain.has_value() && read(t.db(), "u", *uncertain).has_value()) ++visible;
    EXPECT_EQ(committed_version(t), visible);
    expect_next_commit_works(t, "after");
  }
}

// A fence set after the commit was prepared, while it waits for the commit
// mutex, refuses it before anything reaches the WAL or the state.
TEST(GeneralRoadTest, AFenceSetBeforeTheAppendRefusesTheCommit) {
  TestDb t({u_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  const uint64_t before = committed_version(t);
  CommitGuard held = shared.commit.lock();
  const uint64_t wal_len = held->writer->len();

  std::optional<Error> error;
  std::thread committer([&] { error = error_of([&] { insert(t.db(), "u", "late", row(1, "x")); }); });
  ASSERT_TRUE(eventually([&] { return shared.commit_lock_waiters.load() == 1; }));
  maintenance::fence_writes(shared, "test fence");
  held.unlock();
  committer.join();

  expect_error(error, ErrorKind::CommitUnknown, std::string(maintenance::kFencedPrefix) + "test fence");
  EXPECT_EQ(committed_version(t), before);
  EXPECT_FALSE(read(t.db(), "u", "late").has_value());
  EXPECT_EQ(shared.commit.lock()->writer->len(), wal_len);
  EXPECT_FALSE(shared.commit.poisoned());
}

// A failed WAL append leaves no trace: nothing visible, no index pair, the
// counters and the memory account unchanged; the next commit works.
TEST(GeneralRoadTest, AFailedAppendLeavesNothingBehind) {
  TestDb t({u_table()}, with(Durability::Safe));
  Shared& shared = *t.shared();
  insert(t.db(), "u", "r", row(1, "start"));
  struct Counters {
    uint64_t version, wal_bytes, wal_len, delta_bytes, obsolete;
    bool operator==(const Counters&) const = default;
  };
  auto counters = [&] {
    CommitGuard held = shared.commit.lock();
    return Counters{committed_version(t), held->wal_bytes_since_freeze, held->writer->len(),
                    shared.memory->stats().index_delta_bytes,
                    shared.auto_compaction.lock()->obsolete_operations};
  };
  const Counters before = counters();
  {
    FaultGuard faults;
    FaultInjector::fail_nth(Op::Write, 1, EIO);
    Txn txn = t.db().begin();
    txn.update("u", "r", Record{{"n", Value::int64(2)}});
    txn.insert_record("u", row(3, "new"));
    std::optional<Error> error = error_of([&] { std::move(txn).commit(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(error->io_error(), IoError::from_errno(EIO));
  }
  EXPECT_TRUE(counters() == before);
  EXPECT_EQ(read(t.db(), "u", "r")->at("n"), Value::int64(1));
  EXPECT_EQ(ids_with_n(t.db(), 1), std::vector<std::string>{"r"});
  EXPECT_TRUE(ids_with_n(t.db(), 2).empty());
  EXPECT_TRUE(ids_with_n(t.db(), 3).empty());
  expect_next_commit_works(t, "after");
}

// ---------------------------------------------------------------------------
// Bookkeeping

// Superseded versions: a first insert adds nothing; a delete of an id never
// committed adds one operation and no bytes; replacing a stored 100-byte
// payload of a 26-byte id in the one-byte-named table adds one operation and
// 1 + 26 + 100 + 21 = 148 bytes.
TEST(GeneralRoadTest, SupersededVersionsAreCounted) {
  TestDb t({u_table()});
  Shared& shared = *t.shared();
  const std::string id(26, 'i');
  const schema::TableSchema schema = *t.db().table_schema("u");
  std::string filler;
  while (encode_record_ordered(schema.columns, row(1, filler)).size() < 100) filler += 'f';
  ASSERT_EQ(encode_record_ordered(schema.columns, row(1, filler)).size(), 100u);

  auto counts = [&] {
    auto state = shared.auto_compaction.lock();
    return std::pair(state->obsolete_operations, state->reclaimable_bytes);
  };
  const auto start = counts();

  insert(t.db(), "u", id, row(1, filler));
  EXPECT_EQ(counts(), start);
  std::optional<VersionEntry> stored = shared.state.read()->latest_owned("u", id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->mem_payload().len, 100u);

  {
    Txn txn = t.db().begin();
    txn.schema("u");
    txn.stage("u", "never-committed", std::nullopt);
    std::move(txn).commit();
  }
  EXPECT_EQ(counts(), std::pair(start.first + 1, start.second));

  update(t.db(), "u", id, Record{{"s", Value::text("short")}});
  EXPECT_EQ(counts(), std::pair(start.first + 2, start.second + 148));
  // The index followed: the replaced record's pair is gone.
  EXPECT_EQ(ids_with_n(t.db(), 1), std::vector<std::string>{id});
  EXPECT_EQ(read(t.db(), "u", id)->at("s"), Value::text("short"));
}

// ---------------------------------------------------------------------------
// Stored background failures

// A background checkpoint failure stored earlier is reported once, by the
// next commit that finds no checkpoint in progress; while one is in
// progress commits go on and the failure stays.
TEST(GeneralRoadTest, AStoredCheckpointFailureIsReportedOnce) {
  struct Case {
    bool is_fence;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {false, ErrorKind::Io, "background checkpoint failed: disk on fire"},
      {true, ErrorKind::CommitUnknown, "disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.is_fence);
    TestDb t({u_table()}, with(Durability::Safe));
    Shared& shared = *t.shared();
    {
      auto record = shared.background_checkpoint.lock();
      record->error = "disk on fire";
      record->error_is_fence = c.is_fence;
      record->in_progress = true;
    }
    insert(t.db(), "u", "while-running", row(1, "x"));
    EXPECT_TRUE(shared.background_checkpoint.lock()->error.has_value());
    shared.background_checkpoint.lock()->in_progress = false;

    const uint64_t before = committed_version(t);
    std::optional<Error> error = error_of([&] { insert(t.db(), "u", "refused", row(2, "x")); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(c.kind == ErrorKind::Io ? error->io_error().text() : error->text(), c.text);
    EXPECT_EQ(committed_version(t), before);
    EXPECT_FALSE(read(t.db(), "u", "refused").has_value());
    EXPECT_FALSE(shared.background_checkpoint.lock()->error.has_value());
    expect_next_commit_works(t, "after");
  }
}

// ---------------------------------------------------------------------------
// Index-delta admission

class AdmissionTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPool = 1 << 20;

  static DbOptions options() {
    DbOptions o = with(Durability::Safe);
    o.memory.index_delta_pool_bytes = kPool;
    return o;
  }

  // The estimate of one insert of the shape `insert_like` commits, measured
  // on a real commit.
  uint64_t measure_estimate() {
    const uint64_t before = t.shared()->memory->stats().index_delta_bytes;
    insert_like("m0");
    return t.shared()->memory->stats().index_delta_bytes - before;
  }
  void insert_like(const std::string& id) { insert(t.db(), "u", id, row(5, "same")); }

  TestDb t{{u_table()}, options()};
};

// In use plus the estimate exactly equal to the pool is admitted. One more
// such commit consolidates: it freezes the derived deltas for a background
// publication and is admitted into the freed pool. With nothing left to
// freeze (an empty primary delta, derived deltas filling the pool) a commit
// fails with MemoryLimit and applies nothing.
TEST_F(AdmissionTest, AnEstimateThatFillsThePoolExactlyIsAdmitted) {
  Shared& shared = *t.shared();
  const uint64_t estimate = measure_estimate();
  ASSERT_GT(estimate, 0u);
  shared.memory->set_index_delta_bytes(kPool - estimate);
  insert_like("m1");
  EXPECT_EQ(shared.memory->stats().index_delta_bytes, kPool);
  EXPECT_TRUE(read(t.db(), "u", "m1").has_value());

  const uint64_t consolidations = shared.memory->stats().index_consolidations;
  const size_t runs = shared.state.read()->secondary.at(IndexKey{"u", "n"}).runs().size();
  insert_like("m2");
  EXPECT_EQ(shared.memory->stats().index_consolidations, consolidations + 1);
  EXPECT_LT(shared.memory->stats().index_delta_bytes, kPool);
  EXPECT_TRUE(read(t.db(), "u", "m1").has_value());
  EXPECT_TRUE(read(t.db(), "u", "m2").has_value());
  maintenance::wait_for_background_derived(shared);
  {
    // The derived deltas go first: their publication freed enough, so the
    // primary delta was not frozen.
    auto state = shared.state.read();
    const SecIdx& index = state->secondary.at(IndexKey{"u", "n"});
    EXPECT_EQ(index.runs().size(), runs + 1);
    EXPECT_EQ(index.frozen(), nullptr);
    EXPECT_NE(state->primary.delta().table("u")->get("m1"), std::nullopt);
    EXPECT_NE(state->primary.delta().table("u")->get("m2"), std::nullopt);
  }

  t.db().checkpoint();
  shared.memory->set_index_delta_bytes(kPool);
  const uint64_t before = committed_version(t);
  expect_error(error_of([&] { insert_like("m3"); }), ErrorKind::MemoryLimit,
               "index tombstones still fill the delta pool after consolidation; compact the database "
               "or raise memory.index_delta_pool_bytes");
  EXPECT_EQ(committed_version(t), before);
  EXPECT_FALSE(read(t.db(), "u", "m3").has_value());
  EXPECT_EQ(shared.memory->stats().index_delta_bytes, kPool);
  EXPECT_FALSE(shared.commit.poisoned());
  EXPECT_FALSE(shared.maintenance_serial->busy());
}

using vorlakdb::testing::DerivedWorkerGate;

// The account carries each commit's estimate since it was last counted. A
// commit that finds it full while its derived deltas are being published
// (a job already running, or one its own freeze starts) counts what the
// live deltas hold and goes on without waiting for the publication when
// they leave room; the frozen deltas stay with the job.
TEST_F(AdmissionTest, AFullAccountIsRecountedInsteadOfWaitingForThePublication) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "publication running" : "commit freezes");
    TestDb db{{u_table()}, options()};
    Shared& shared = *db.shared();
    insert(db.db(), "u", "r", row(1, "start"));  // the derived deltas hold something
    DerivedWorkerGate gate;
    if (running) {
      CommitGuard held = shared.commit.lock();
      ASSERT_TRUE(maintenance::schedule_frozen_derived(shared, MaintenanceLease()));
      held.unlock();
      ASSERT_TRUE(eventually([&] { return gate.reached(); }));
      insert(db.db(), "u", "s", row(2, "live"));
    }
    shared.memory->set_index_delta_bytes(kPool);

    std::atomic<bool> done{false};
    std::optional<Error> error;
    std::thread committer([&] {
      error = error_of([&] { insert(db.db(), "u", "w", row(5, "same")); });
      done = true;
    });
    const bool admitted = eventually([&] { return done.load(); });
    {
      auto state = shared.state.read();
      const SecIdx& index = state->secondary.at(IndexKey{"u", "n"});
      EXPECT_NE(index.frozen(), nullptr);  // still unpublished
      EXPECT_FALSE(index.live_empty());
    }
    EXPECT_LT(shared.memory->stats().index_delta_bytes, kPool);
    EXPECT_TRUE(shared.background_derived.lock()->in_progress);
    gate.open();
    committer.join();
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(error.has_value()) << error->display();
    maintenance::wait_for_background_derived(shared);
    for (const char* id : {"r", "w"}) EXPECT_TRUE(read(db.db(), "u", id).has_value()) << id;
    EXPECT_EQ(ids_with_n(db.db(), 5), std::vector<std::string>{"w"});
  }
}

// Over the pool while a WAL sync group is pending, the committer waits for
// that group without the commit mutex and starts over. The pass it starts
// over with sees the state afresh: an update's replaced index pair is
// still removed.
TEST_F(AdmissionTest, APendingSyncGroupIsWaitedForAndThePassStartsOver) {
  Shared& shared = *t.shared();
  insert(t.db(), "u", "r", row(1, "start"));
  auto group = std::make_shared<WalSyncGroup>();
  shared.commit.lock()->sync_group = group;
  shared.memory->set_index_delta_bytes(kPool);

  std::atomic<bool> done{false};
  std::optional<Error> error;
  std::thread committer([&] {
    error = error_of([&] { update(t.db(), "u", "r", Record{{"n", Value::int64(2)}}); });
    done = true;
  });
  // The committer holds a reference to the group while it waits for it.
  ASSERT_TRUE(eventually([&] { return group.use_count() >= 3; }));
  EXPECT_FALSE(done.load());
  {
    CommitGuard held = shared.commit.lock();  // the mutex is free meanwhile
    held->sync_group.reset();
  }
  shared.memory->set_index_delta_bytes(0);
  group->publish(std::nullopt);
  committer.join();

  EXPECT_FALSE(error.has_value()) << error->display();
  EXPECT_TRUE(ids_with_n(t.db(), 1).empty());
  EXPECT_EQ(ids_with_n(t.db(), 2), std::vector<std::string>{"r"});
}

// Over the pool while another maintenance step holds the serial, the
// committer does not wait for the serial with the commit mutex held: other
// committers and maintenance can take the mutex meanwhile, and once the
// serial is free the pass starts over.
TEST_F(AdmissionTest, ABusySerialIsWaitedForWithoutTheCommitMutex) {
  Shared& shared = *t.shared();
  insert(t.db(), "u", "r", row(1, "start"));  // the derived deltas hold something
  std::optional<SerialLease> lease = shared.maintenance_serial->try_acquire();
  ASSERT_TRUE(lease.has_value());
  shared.memory->set_index_delta_bytes(kPool);

  std::atomic<bool> done{false};
  std::optional<Error> error;
  std::thread committer([&] {
    error = error_of([&] { insert_like("w"); });
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  std::atomic<bool> locked{false};
  std::thread maintenance([&] {
    CommitGuard held = shared.commit.lock();
    locked = true;
  });
  EXPECT_TRUE(eventually([&] { return locked.load(); }));
  shared.memory->set_index_delta_bytes(0);
  lease->release();
  maintenance.join();
  committer.join();

  EXPECT_FALSE(error.has_value()) << error->display();
  EXPECT_TRUE(read(t.db(), "u", "w").has_value());
  EXPECT_FALSE(shared.maintenance_serial->busy());
}

}  // namespace general_road_test
}  // namespace
}  // namespace vorlakdb::db
