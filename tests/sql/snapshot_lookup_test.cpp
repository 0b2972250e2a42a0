// Equality lookups read at the statement's snapshot: a single-table SELECT,
// a single-table aggregate and an index nested-loop join find the records
// that held the value when the statement began, through the column's
// secondary index or without one, whatever commits land meanwhile; and the
// log of removed index pairs that makes this possible is emptied once no
// older snapshot is pinned.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "sql/drivers.h"
#include "sql/exec.h"
#include "support/sql_helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::testing {
namespace {
namespace snapshot_lookup_test {

using Rows = std::vector<std::string>;

db::Record row(int64_t k, int64_t n) { return db::Record{{"k", Value::int64(k)}, {"n", Value::int64(n)}}; }

// t (no index) and tx (an index on k) hold the same records r1..r4; p holds
// one record with k = 1 that drives the join.
class SnapshotLookupDb {
 public:
  SnapshotLookupDb() {
    const std::vector<schema::Column> columns = {column("k", ColumnType::Int64),
                                                 column("n", ColumnType::Int64)};
    db_.db().create_table(table("t", columns));
    db_.db().create_table(table("tx", columns, {"k"}));
    db_.db().create_table(table("p", columns));
    for (const char* name : {"t", "tx"}) {
      db::Txn txn = db_.db().begin();
      txn.insert_record(name, with_id("r1", row(1, 10)));
      txn.insert_record(name, with_id("r2", row(1, 20)));
      txn.insert_record(name, with_id("r3", row(2, 30)));
      txn.insert_record(name, with_id("r4", row(1, 40)));
      std::move(txn).commit();
    }
    db::Txn txn = db_.db().begin();
    txn.insert_record("p", with_id("p1", row(1, 7)));
    std::move(txn).commit();
  }

  SqlDb& sql() { return db_; }

  static db::Record with_id(const char* id, db::Record record) {
    record["id"] = Value::text(id);
    return record;
  }

 private:
  SqlDb db_;
};

// What the hook commits, once per statement, to the table `hook_table`.
std::function<void(const db::Db&, const std::string&)> hook_change;
std::string hook_table;
bool hook_fired = false;

void change_once(const db::Db& db) {
  if (hook_fired) return;
  hook_fired = true;
  hook_change(db, hook_table);
}

void commit(const db::Db& db, const std::function<void(db::Txn&)>& stage) {
  db::Txn txn = db.begin();
  stage(txn);
  std::move(txn).commit();
}

struct Change {
  const char* name;
  std::function<void(const db::Db&, const std::string&)> apply;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> kChanges = {
      // A matching record takes another value: still found.
      {"updated away", [](const db::Db& db, const std::string& t) {
         commit(db, [&](db::Txn& txn) { txn.update(t, "r1", db::Record{{"k", Value::int64(5)}}); });
       }},
      // A matching record is deleted: still found.
      {"deleted", [](const db::Db& db, const std::string& t) {
         commit(db, [&](db::Txn& txn) { txn.delete_record(t, "r2"); });
       }},
      // A new record with the value: not found.
      {"inserted", [](const db::Db& db, const std::string& t) {
         commit(db, [&](db::Txn& txn) {
           txn.insert_record(t, SnapshotLookupDb::with_id("r0", row(1, 1000)));
         });
       }},
      // A record takes the value: not found.
      {"updated into", [](const db::Db& db, const std::string& t) {
         commit(db, [&](db::Txn& txn) { txn.update(t, "r3", db::Record{{"k", Value::int64(1)}}); });
       }},
      // Several commits: the value leaves, comes back and leaves again, and
      // another record is updated away and deleted.
      {"several commits", [](const db::Db& db, const std::string& t) {
         commit(db, [&](db::Txn& txn) { txn.update(t, "r4", db::Record{{"k", Value::int64(2)}}); });
         commit(db, [&](db::Txn& txn) { txn.update(t, "r4", db::Record{{"k", Value::int64(1)}}); });
         commit(db, [&](db::Txn& txn) { txn.update(t, "r4", db::Record{{"k", Value::int64(3)}}); });
         commit(db, [&](db::Txn& txn) { txn.update(t, "r1", db::Record{{"n", Value::int64(11)}}); });
         commit(db, [&](db::Txn& txn) { txn.update(t, "r1", db::Record{{"k", Value::int64(9)}}); });
         commit(db, [&](db::Txn& txn) { txn.delete_record(t, "r1"); });
       }},
  };
  return kChanges;
}

// Single-table SELECT, single-table aggregate, index nested-loop join (tx)
// or grace hash join (t): all with an equality on k.
const std::vector<std::string> kQueries = {
    "SELECT id, n FROM {} WHERE k = 1 ORDER BY id",
    "SELECT COUNT(*), SUM(n) FROM {} WHERE k = 1",
    "SELECT p.n, r.id, r.n FROM p JOIN {} r ON p.k = r.k ORDER BY r.id",
};

std::string on_table(const std::string& query, const std::string& t) {
  std::string out = query;
  out.replace(out.find("{}"), 2, t);
  return out;
}

TEST(SnapshotLookupTest, LookupsSeeTheSnapshotWhateverCommitsLater) {
  for (const Change& change : changes()) {
    for (const std::string& t : {std::string("t"), std::string("tx")}) {
      for (const std::string& pattern : kQueries) {
        const std::string query = on_table(pattern, t);
        SCOPED_TRACE(std::string(change.name) + ": " + query);
        SnapshotLookupDb db;
        const Rows before = db.sql().rows(query);

        hook_change = change.apply;
        hook_table = t;
        hook_fired = false;
        sql::exec::driver_stats() = {};
        sql::exec::testing_hooks::set_before_equality_lookup(&change_once);
        sql::exec::testing_hooks::set_after_join_snapshot(&change_once);
        const Rows during = db.sql().rows(query);
        sql::exec::testing_hooks::set_before_equality_lookup(nullptr);
        sql::exec::testing_hooks::set_after_join_snapshot(nullptr);
        ASSERT_TRUE(hook_fired);
        const sql::exec::DriverStats stats = sql::exec::driver_stats();

        EXPECT_EQ(during, before);
        // The change did land, and does show once the statement runs anew.
        EXPECT_NE(db.sql().rows(query), before);
        if (pattern.find("JOIN") == std::string::npos) {
          EXPECT_GT(t == "tx" ? stats.index_lookups : stats.equality_scans, 0u);
        } else if (t == "tx") {
          EXPECT_GT(stats.index_lookups, 0u);
        }
      }
    }
  }
}

// Paging: a lookup whose matches span many batches, with most of them
// moved away after the snapshot, returns each record of the snapshot once,
// in id order.
TEST(SnapshotLookupTest, PagedLookupAtAnOlderSnapshot) {
  db::DbOptions options = fast_options();
  options.memory.scan_batch_rows = 3;
  SqlDb db(options);
  db.db().create_table(table("tx", {column("k", ColumnType::Int64), column("n", ColumnType::Int64)}, {"k"}));
  Rows expected;
  commit(db.db(), [&](db::Txn& txn) {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "r" + std::to_string(100 + i);
      txn.insert_record("tx", db::Record{{"id", Value::text(id)}, {"k", Value::int64(i % 2)},
                                        {"n", Value::int64(i)}});
      if (i % 2 == 1) expected.push_back("'" + id + "'|" + std::to_string(i));
    }
  });
  const std::string query = "SELECT id, n FROM tx WHERE k = 1";
  ASSERT_EQ(db.rows(query), expected);

  hook_fired = false;
  hook_table = "tx";
  hook_change = [](const db::Db& d, const std::string& t) {
    // Every other match leaves the value; every fourth record of the other
    // value takes it.
    commit(d, [&](db::Txn& txn) {
      for (int i = 0; i < 40; ++i) {
        const std::string id = "r" + std::to_string(100 + i);
        if (i % 4 == 1) txn.update(t, id, db::Record{{"k", Value::int64(7)}});
        if (i % 4 == 0) txn.update(t, id, db::Record{{"k", Value::int64(1)}});
      }
    });
  };
  sql::exec::testing_hooks::set_before_equality_lookup(&change_once);
  const Rows during = db.rows(query);
  sql::exec::testing_hooks::set_before_equality_lookup(nullptr);
  ASSERT_TRUE(hook_fired);
  EXPECT_EQ(during, expected);
  EXPECT_EQ(db.rows(query).size(), 20u);
}

// An index built after the statement's snapshot holds nothing about the
// commits before it; the lookup reads the table at the snapshot instead.
TEST(SnapshotLookupTest, IndexBuiltAfterTheSnapshotIsNotUsedForIt) {
  for (const std::string& pattern : kQueries) {
    const std::string query = on_table(pattern, "t");
    SCOPED_TRACE(query);
    SnapshotLookupDb db;
    const Rows before = db.sql().rows(query);
    hook_fired = false;
    hook_table = "t";
    hook_change = [](const db::Db& d, const std::string& t) {
      commit(d, [&](db::Txn& txn) { txn.update(t, "r1", db::Record{{"k", Value::int64(5)}}); });
      d.create_index(t, "k", false);
    };
    sql::exec::testing_hooks::set_before_equality_lookup(&change_once);
    sql::exec::testing_hooks::set_after_join_snapshot(&change_once);
    const Rows during = db.sql().rows(query);
    sql::exec::testing_hooks::set_before_equality_lookup(nullptr);
    sql::exec::testing_hooks::set_after_join_snapshot(nullptr);
    ASSERT_TRUE(hook_fired);
    EXPECT_EQ(during, before);
    EXPECT_NE(db.sql().rows(query), before);
  }
}

// The removed pairs are kept only while a snapshot older than their commit
// is pinned: none at all without one, and none once it is released.
TEST(SnapshotLookupTest, RemovedPairsAreKeptOnlyForPinnedSnapshots) {
  SnapshotLookupDb db;
  db::Db& d = db.sql().db();
  const db::RemovedPairLog& log = d.shared()->removed_pairs;
  // Moves r1 through the values base .. base + rounds - 1, one commit each,
  // and rewrites r2 without changing its value.
  auto churn = [&](int rounds, int base) {
    for (int i = 0; i < rounds; ++i) {
      commit(d, [&](db::Txn& txn) {
        txn.update("tx", "r1", db::Record{{"k", Value::int64(base + i)}});
        txn.update("tx", "r2", db::Record{{"n", Value::int64(i)}});
      });
    }
  };
  churn(20, 100);
  EXPECT_EQ(log.size(), 0u);
  {
    const db::Snapshot snapshot = d.snapshot();
    churn(20, 200);
    // r1's pair of each value it left.
    EXPECT_EQ(log.size(), 20u);
    const std::vector<db::RecordRow> then =
        d.find_eq_batch_at(snapshot, "tx", "k", Value::int64(119), std::nullopt, 10);
    ASSERT_EQ(then.size(), 1u);
    EXPECT_EQ(then[0].first, "r1");
    EXPECT_TRUE(d.find_eq_batch_at(d.snapshot(), "tx", "k", Value::int64(119), std::nullopt, 10).empty());
  }
  EXPECT_EQ(log.size(), 0u);
  churn(5, 250);
  EXPECT_EQ(log.size(), 0u);

  // Of two snapshots, releasing the older keeps what the newer needs.
  std::optional<db::Snapshot> older(d.snapshot());
  churn(3, 300);
  const db::Snapshot newer = d.snapshot();
  churn(2, 400);
  EXPECT_EQ(log.size(), 5u);
  older.reset();
  EXPECT_EQ(log.size(), 2u);
}

// Readers at their own snapshots while a writer keeps moving records
// between values: every lookup, in small pages, equals what a full scan at
// the same snapshot finds.
TEST(SnapshotLookupTest, LookupsAgreeWithScansWhileCommitsRun) {
  SnapshotLookupDb db;
  db::Db& d = db.sql().db();
  commit(d, [&](db::Txn& txn) {
    for (int i = 0; i < 60; ++i) {
      txn.insert_record("tx", SnapshotLookupDb::with_id(("m" + std::to_string(i)).c_str(), row(i % 4, i)));
    }
  });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      commit(d, [&](db::Txn& txn) {
        const std::string id = "m" + std::to_string((round * 7) % 60);
        if (round % 5 == 4) {
          txn.delete_record("tx", id);
        } else if (!txn.get("tx", id)) {
          txn.insert_record("tx", SnapshotLookupDb::with_id(id.c_str(), row(round % 4, round)));
        } else {
          txn.update("tx", id, db::Record{{"k", Value::int64(round % 4)}});
        }
      });
    }
    done = true;
  });
  int checks = 0;
  bool failed = false;
  while ((!done || checks < 20) && !failed) {
    const db::Snapshot snapshot = d.snapshot();
    std::map<int64_t, std::vector<std::string>> expected;
    std::vector<db::RecordRow> batch;
    std::optional<std::string> after;
    for (;;) {
      d.scan_batch_at(snapshot, "tx", after, batch);
      if (batch.empty()) break;
      for (const db::RecordRow& r : batch) expected[r.second.at("k").as_int64()].push_back(r.first);
      after = batch.back().first;
    }
    std::this_thread::yield();  // let commits land after the snapshot
    for (int64_t k = 0; k < 4; ++k) {
      std::vector<std::string> found;
      std::optional<std::string> cursor;
      for (;;) {
        const std::vector<db::RecordRow> page = d.find_eq_batch_at(snapshot, "tx", "k", Value::int64(k), cursor, 5);
        for (const db::RecordRow& r : page) found.push_back(r.first);
        if (page.size() < 5) break;
        cursor = page.back().first;
      }
      EXPECT_EQ(found, expected[k]) << "k = " << k << " at " << snapshot.version();
      if (found != expected[k]) failed = true;
    }
    ++checks;
  }
  writer.join();
}


// A batch vector handed back page after page, holding rows of another shape
// at first and continued after a view of its own last id, gives the pages
// fresh vectors give: through the index at the newest state, through the
// index and the removed pairs at an older snapshot, and without an index.
TEST(SnapshotLookupTest, PagesRefilledInPlaceEqualFreshPages) {
  SnapshotLookupDb db;
  db::Db& d = db.sql().db();
  for (const char* name : {"t", "tx"}) {
    commit(d, [&](db::Txn& txn) {
      for (int i = 0; i < 23; ++i) {
        txn.insert_record(name, SnapshotLookupDb::with_id(("m" + std::to_string(100 + i)).c_str(),
                                                          row(i % 3 == 0 ? 1 : 2, i)));
      }
    });
  }
  const db::Snapshot older = d.snapshot();
  for (const char* name : {"t", "tx"}) {
    commit(d, [&](db::Txn& txn) {
      txn.update(name, "m103", db::Record{{"k", Value::int64(2)}});
      txn.delete_record(name, "m106");
      txn.update(name, "m101", db::Record{{"k", Value::int64(1)}});
    });
  }
  struct Case {
    const char* what;
    const char* table;
    bool at_older;
  };
  const Case cases[] = {{"index, newest", "tx", false},
                        {"index, older snapshot", "tx", true},
                        {"no index, newest", "t", false},
                        {"no index, older snapshot", "t", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const db::Snapshot newest = d.snapshot();
    const db::Snapshot& snapshot = c.at_older ? older : newest;
    for (size_t page : {size_t{1}, size_t{4}, size_t{50}}) {
      std::vector<db::RecordRow> fresh;
      std::optional<std::string> cursor;
      for (;;) {
        std::vector<db::RecordRow> got = d.find_eq_batch_at(snapshot, c.table, "k", Value::int64(1), cursor, page);
        fresh.insert(fresh.end(), got.begin(), got.end());
        if (got.size() < page) break;
        cursor = got.back().first;
      }
      ASSERT_GT(fresh.size(), 4u);

      std::vector<db::RecordRow> batch(30, db::RecordRow("zz-longer-than-any-small-string-id",
                                                         db::Record{{"other", Value::text("x")}}));
      std::vector<db::RecordRow> refilled;
      std::optional<std::string_view> after;
      for (;;) {
        d.find_eq_batch_at_into(snapshot, c.table, "k", Value::int64(1), after, page, batch);
        refilled.insert(refilled.end(), batch.begin(), batch.end());
        if (batch.size() < page) break;
        after = batch.back().first;
      }
      EXPECT_EQ(refilled, fresh) << "pages of " << page;
    }
  }
}

}  // namespace snapshot_lookup_test
}  // namespace
}  // namespace vorlakdb::testing
