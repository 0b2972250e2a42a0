// A SELECT run again takes the tables it resolved before from its parse-cache
// entry: while they hold it must answer what a resolution from scratch
// answers, and every schema change of one of its tables, and a reopen, must
// make it resolve them again, with the rows or the error of a first
// resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sql/dispatch.h"
#include "sql/parse_cache.h"
#include "sql/resolve.h"
#include "support/alloc_counter.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace select_reuse_test {

using Rows = std::vector<std::string>;

// The statements whose resolution is kept: one table, a join through an
// index, an aggregate, star and named columns, conditions with parameters.
const std::vector<std::string> kStatements = {
    "SELECT * FROM t WHERE a >= ? ORDER BY a",
    "SELECT t.b, u.c FROM t JOIN u ON u.t_id = t.id WHERE t.a > ? ORDER BY u.c",
    "SELECT b, COUNT(*) FROM t WHERE a < ? GROUP BY b ORDER BY b",
    "SELECT id, b FROM t WHERE b = ? OR a = 1 ORDER BY id",
};
const std::vector<std::vector<Value>> kParams = {
    {Value::int64(2)}, {Value::int64(1)}, {Value::int64(5)}, {Value::text("y")}};

// A statement's rows (columns first) or its error, as one list of texts.
Rows outcome(const db::Db& db, const std::string& sql, const std::vector<Value>& params) {
  try {
    const memory::MemoryPermit permit = db.acquire_query_memory();
    const sql::exec::QueryOutput out = sql::exec::execute_positional(db, sql, params);
    Rows rows;
    std::string columns;
    for (const std::string& c : out.rows().columns) columns += c + ",";
    rows.push_back(columns);
    for (const std::string& r : row_texts(out)) rows.push_back(r);
    return rows;
  } catch (const Error& e) {
    return {"error: " + e.display()};
  }
}

// The resolution kept in the parse-cache entry of `sql`.
std::shared_ptr<const sql::exec::ResolvedTables> kept(const std::string& sql) {
  return sql::parser::parse_entry(sql)->resolution();
}

class SelectReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec({"CREATE TABLE t (a int64, b text)", "CREATE TABLE u (t_id text, c int64)",
              "CREATE INDEX ON u (t_id)",
              "INSERT INTO t (id, a, b) VALUES ('r1', 1, 'x'), ('r2', 2, 'y'), ('r3', 3, 'y'), ('r4', NULL, 'z')",
              "INSERT INTO u (id, t_id, c) VALUES ('s1', 'r2', 20), ('s2', 'r3', 30), ('s3', 'r3', 31)"});
  }

  // Runs every statement twice, so that each keeps a resolution, and
  // returns those resolutions.
  std::vector<std::shared_ptr<const sql::exec::ResolvedTables>> warm() {
    std::vector<std::shared_ptr<const sql::exec::ResolvedTables>> out;
    for (size_t i = 0; i < kStatements.size(); ++i) {
      outcome(db_.db(), kStatements[i], kParams[i]);
      const std::shared_ptr<const sql::exec::ResolvedTables> first = kept(kStatements[i]);
      outcome(db_.db(), kStatements[i], kParams[i]);
      EXPECT_NE(first, nullptr) << kStatements[i];
      // Taken again, not resolved again (a statement over a missing table
      // leaves the one it kept before in place, no longer holding).
      EXPECT_EQ(kept(kStatements[i]), first) << kStatements[i];
      out.push_back(first);
    }
    return out;
  }

  // Each statement through its kept resolution must answer what the same
  // statement resolved from scratch answers (a text of its own: another
  // parse-cache entry, resolved for the first time).
  void expect_fresh_outcomes(const std::string& label) {
    for (size_t i = 0; i < kStatements.size(); ++i) {
      const std::string fresh = kStatements[i] + " -- " + label + " " + std::to_string(++fresh_texts_);
      EXPECT_EQ(outcome(db_.db(), kStatements[i], kParams[i]), outcome(db_.db(), fresh, kParams[i]))
          << label << ": " << kStatements[i];
    }
  }

  SqlDb db_{fast_options()};
  int fresh_texts_ = 0;
};

TEST_F(SelectReuseTest, ParametersAreNotKeptWithTheTables) {
  const std::string sql = "SELECT id FROM t WHERE a = ? OR b = ?";
  const std::vector<std::vector<Value>> sets = {{Value::int64(1), Value::text("z")},
                                                {Value::int64(3), Value::text("q")},
                                                {Value::int64(9), Value::text("y")}};
  const std::vector<Rows> expected = {{"id,", "'r1'", "'r4'"}, {"id,", "'r3'"}, {"id,", "'r2'", "'r3'"}};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(outcome(db_.db(), sql, sets[i]), expected[i]) << i;
  }
  // An incomparable parameter fails on every run, with its own value.
  EXPECT_EQ(outcome(db_.db(), sql, {Value::text("k"), Value::text("x")}),
            (Rows{"error: sql error: cannot compare Int64(1) with Text(\"k\")"}));
  EXPECT_EQ(outcome(db_.db(), sql, {Value::int64(2), Value::text("x")}), (Rows{"id,", "'r1'", "'r2'"}));
}

TEST_F(SelectReuseTest, EverySchemaChangeResolvesAgain) {
  struct Change {
    const char* label;
    char table;  // the table it changes: 't' or 'u'
    std::vector<std::string> statements;
  };
  // Applied one after the other, each on the schema the ones before left.
  const std::vector<Change> changes = {
      {"create index", 't', {"CREATE INDEX ON t (a)"}},
      {"drop index", 'u', {"DROP INDEX ON u (t_id)"}},
      {"add column", 't', {"ALTER TABLE t ADD COLUMN d int64 DEFAULT 7"}},
      {"rename column", 't', {"ALTER TABLE t RENAME COLUMN b TO bb"}},
      {"rename column back", 't', {"ALTER TABLE t RENAME COLUMN bb TO b"}},
      {"drop column", 't', {"ALTER TABLE t DROP COLUMN d"}},
      {"rename table", 'u', {"ALTER TABLE u RENAME TO u2"}},
      {"a table of the old name", 'u',
       {"CREATE TABLE u (t_id text, c int64, e text)", "INSERT INTO u (id, t_id, c, e) VALUES ('n1', 'r3', 5, 'e')"}},
      {"drop table", 'u', {"DROP TABLE u"}},
      {"create table", 'u',
       {"CREATE TABLE u (c int64, t_id text)", "INSERT INTO u (id, t_id, c) VALUES ('m1', 'r2', 8), ('m2', 'r3', 9)"}},
      {"unique index", 'u', {"CREATE UNIQUE INDEX ON u (c)"}},
  };
  for (const Change& change : changes) {
    const std::vector<std::shared_ptr<const sql::exec::ResolvedTables>> before = warm();
    expect_fresh_outcomes(std::string("before ") + change.label);
    db_.exec(change.statements);
    for (size_t i = 0; i < kStatements.size(); ++i) {
      // Every statement reads t; only the join reads u.
      const bool reads_changed = change.table == 't' || kStatements[i].find(" u ") != std::string::npos;
      EXPECT_EQ(before[i]->hold_for(db_.db()), !reads_changed) << change.label << ": " << kStatements[i];
    }
    expect_fresh_outcomes(std::string("after ") + change.label);
  }
}

TEST_F(SelectReuseTest, ChangesElsewhereKeepTheResolution) {
  const std::vector<std::shared_ptr<const sql::exec::ResolvedTables>> before = warm();
  db_.exec({"CREATE TABLE other (x int64)", "CREATE INDEX ON other (x)",
            "INSERT INTO t (id, a, b) VALUES ('r5', 5, 'y')", "DELETE FROM u WHERE c = 20"});
  for (size_t i = 0; i < kStatements.size(); ++i) {
    EXPECT_TRUE(before[i]->hold_for(db_.db())) << kStatements[i];
    outcome(db_.db(), kStatements[i], kParams[i]);
    EXPECT_EQ(kept(kStatements[i]), before[i]) << kStatements[i];
  }
  // New rows are read all the same.
  expect_fresh_outcomes("rows changed");
}

TEST_F(SelectReuseTest, AReopenResolvesAgain) {
  const std::vector<std::shared_ptr<const sql::exec::ResolvedTables>> before = warm();
  db_.fixture().reopen(fast_options());
  for (size_t i = 0; i < kStatements.size(); ++i) {
    EXPECT_FALSE(before[i]->hold_for(db_.db())) << kStatements[i];
    outcome(db_.db(), kStatements[i], kParams[i]);
    const std::shared_ptr<const sql::exec::ResolvedTables> now = kept(kStatements[i]);
    EXPECT_NE(now, before[i]) << kStatements[i];
    EXPECT_TRUE(now->hold_for(db_.db())) << kStatements[i];
  }
  expect_fresh_outcomes("reopened");
}

TEST_F(SelectReuseTest, AnotherDatabaseWithTheSameTextResolvesItsOwn) {
  warm();
  SqlDb other{fast_options()};
  other.exec({"CREATE TABLE t (b text, a int64)", "CREATE TABLE u (c int64, t_id text)",
              "INSERT INTO t (id, a, b) VALUES ('q1', 4, 'y')"});
  for (size_t i = 0; i < kStatements.size(); ++i) {
    const std::string fresh = kStatements[i] + " -- other";
    EXPECT_EQ(outcome(other.db(), kStatements[i], kParams[i]), outcome(other.db(), fresh, kParams[i]))
        << kStatements[i];
  }
  // And the first database, resolved again in turn.
  expect_fresh_outcomes("first again");
}

TEST_F(SelectReuseTest, ResolutionErrorsStayTheSame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM missing WHERE a = ?", "table not found: missing"},
      {"SELECT nope FROM t WHERE a = ?", "sql error: unknown column 'nope'"},
      {"SELECT a FROM t WHERE nope = ?", "sql error: unknown column 'nope'"},
      {"SELECT a FROM t x JOIN u X ON X.t_id = x.id WHERE x.a = ?", "sql error: duplicate table alias 'X'"},
  };
  for (const auto& [sql, error] : cases) {
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(outcome(db_.db(), sql, {Value::int64(1)}), (Rows{"error: " + error})) << sql << " run " << run;
    }
  }
  // A table created after the first failures is found.
  db_.exec({"CREATE TABLE missing (a int64)", "INSERT INTO missing (id, a) VALUES ('k', 1)"});
  EXPECT_EQ(outcome(db_.db(), cases[0].first, {Value::int64(1)}), (Rows{"id,a,", "'k'|1"}));
}

// Statements that keep and replace one resolution on several threads while
// another thread changes the schema: every answer must be a right one.
TEST_F(SelectReuseTest, ManyThreadsWhileTheSchemaChanges) {
  const std::string sql = "SELECT id FROM t WHERE a = ? ORDER BY id";
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int n = 0;
      while (!stop.load()) {
        const int64_t a = 1 + (n++ + r) % 3;
        const Rows got = outcome(db_.db(), sql, {Value::int64(a)});
        const Rows want = {"id,", "'r" + std::to_string(a) + "'"};
        if (got != want) ++wrong;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    db_.exec({"CREATE INDEX ON t (a)", "ALTER TABLE t ADD COLUMN x" + std::to_string(round) + " int64",
              "DROP INDEX ON t (a)"});
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A lookup run again reuses the storage its reading took the last time: per
// row it allocates only the output row and its copied values (a sorted
// lookup whose ORDER BY columns are output columns, too: the sorter reads
// the keys where the output row holds them). Told apart by the rows: the
// allocations of a run grow by at most that much per extra row.
TEST(SelectReuseStorageTest, AWarmLookupAllocatesOnlyItsOutputPerRow) {
  SqlDb db{fast_options()};
  std::vector<std::string> statements = {"CREATE TABLE f (pkg int64, path text, size int64)",
                                         "CREATE INDEX ON f (pkg)"};
  for (int pkg = 1; pkg <= 2; ++pkg) {
    std::string insert = "INSERT INTO f (pkg, path, size) VALUES ";
    for (int i = 0; i < (pkg == 1 ? 30 : 130); ++i) {
      if (i > 0) insert += ", ";
      // Paths longer than a string holds inline, in no order.
      insert += "(" + std::to_string(pkg) + ", '/usr/share/doc/package-" + std::to_string((i * 37) % 131) +
                "/changelog', " + std::to_string(i) + ")";
    }
    statements.push_back(insert);
  }
  db.exec(statements);
  struct Case {
    std::string sql;
    uint64_t per_row;  // the output row and its heap values
  };
  const std::vector<Case> cases = {
      {"SELECT path FROM f WHERE pkg = ? ORDER BY path COLLATE binary", 2},
      {"SELECT size, path FROM f WHERE pkg = ? ORDER BY path DESC, size", 2},
      {"SELECT path, size FROM f WHERE pkg = ?", 2},
  };
  for (const Case& c : cases) {
    const auto run = [&](int64_t pkg) {
      const memory::MemoryPermit permit = db.db().acquire_query_memory();
      const std::vector<Value> params = {Value::int64(pkg)};
      AllocationCounter allocations;
      const sql::exec::QueryOutput out = sql::exec::execute_positional(db.db(), c.sql, params);
      EXPECT_EQ(out.rows().rows.size(), pkg == 1 ? 30u : 130u) << c.sql;
      return allocations.count();
    };
    for (int warm = 0; warm < 2; ++warm) run(2), run(1);
    const uint64_t few = run(1);
    const uint64_t many = run(2);
    // The result list and the sorter's buffer double a few more times.
    EXPECT_LE(many, few + 100 * c.per_row + 12) << c.sql << ": " << few << " then " << many;
  }
}

}  // namespace select_reuse_test
}  // namespace
}  // namespace vorlakdb::testing
