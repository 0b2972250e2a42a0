// INSERT, UPDATE and DELETE end to end through Db::query, and the
// statement dispatch around them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sql/dispatch.h"
#include "support/sql_helpers.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "txn/txn.h"

namespace vorlakdb::testing {
namespace {
namespace dml_exec_test {

using sql::exec::QueryOutput;
using Rows = std::vector<std::string>;

// A statement paired with the exact text that db.error must return for it; "no error" is expected
// when the statement succeeds.
struct ErrorCase {
  const char* sql;
  const char* expected;
};

// The identity flag makes inserts that leave n out receive increasing numbers; s gets 1 and 2 and
// then 3 in InsertOutputs.
schema::Column identity_column(std::string name) {
  schema::Column c = column(std::move(name), ColumnType::Int64, true);
  c.identity = true;
  return c;
}

class DmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // t: implicit id, a unique index on code.
    schema::TableSchema t = table("t", {column("code", ColumnType::Text), column("n", ColumnType::Int64),
                                        column("f", ColumnType::Float64), column("label", ColumnType::Text, true)});
    // Because this index is unique, a repeated code fails a plain insert and is skipped under ON
    // CONFLICT DO NOTHING.
    t.indexes.push_back(schema::IndexDef{"code", true});
    db.db().create_table(t);
    // s: an identity column n, a timestamp column with a CURRENT_TIMESTAMP default.
    schema::Column at = column("at", ColumnType::Timestamp);
    at.default_current_timestamp = true;
    db.db().create_table(table("s", {identity_column("n"), column("a", ColumnType::Text),
                                     column("b", ColumnType::Int64), at}));
  }

  void check_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) EXPECT_EQ(db.error(c.sql), c.expected) << c.sql;
  }

  SqlDb db;
};

TEST_F(DmlTest, InsertOutputs) {
  // Row k2 has a NULL code, which the unique index on code allows. The output lists the ids in the
  // order of the statement.
  const QueryOutput plain = db.query("INSERT INTO t (id, code, label) VALUES ('k1', 'a', 'x'), ('k2', NULL, 'y')");
  ASSERT_EQ(plain.kind(), QueryOutput::Kind::Inserted);
  EXPECT_EQ(std::get<QueryOutput::Inserted>(plain.v).ids, (Rows{"k1", "k2"}));

  // Because s has an identity column, the output kind becomes InsertedWithIdentity, carrying the
  // column name and the values it assigned.
  const QueryOutput identity = db.query("INSERT INTO s (a, b) VALUES ('x', 1), ('y', 2)");
  ASSERT_EQ(identity.kind(), QueryOutput::Kind::InsertedWithIdentity);
  const auto& with = std::get<QueryOutput::InsertedWithIdentity>(identity.v);
  EXPECT_EQ(with.ids.size(), 2u);
  EXPECT_EQ(with.identity.column, "n");
  EXPECT_EQ(with.identity.values, (std::vector<int64_t>{1, 2}));

  const QueryOutput returning = db.query("INSERT INTO t (id, code, n, label) VALUES ('k3', 'c', 7, 'z') RETURNING *");
  EXPECT_EQ(returning.rows().columns, (Rows{"id", "code", "n", "f", "label"}));
  EXPECT_EQ(row_texts(returning), (Rows{"'k3'|'c'|7|NULL|'z'"}));
  // The identity carries on at 3 after the first two rows, and a column named twice in RETURNING
  // is output twice.
  EXPECT_EQ(db.rows("INSERT INTO s (a) VALUES ('q') RETURNING n, n, a"), (Rows{"3|3|'q'"}));

  // Every row of one statement gets the same CURRENT_TIMESTAMP default; an
  // explicit NULL stays.
  db.query("INSERT INTO s (a) VALUES ('t1'), ('t2')");
  db.query("INSERT INTO s (a, at) VALUES ('t3', NULL)");
  // n rises with each insert, so ORDER BY n gives t1, t2, t3.
  const Rows stamps = db.rows("SELECT at FROM s WHERE a IN ('t1', 't2', 't3') ORDER BY n");
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0], stamps[1]);
  EXPECT_NE(stamps[0], "NULL");
  EXPECT_EQ(stamps[2], "NULL");
}

TEST_F(DmlTest, InsertErrors) {
  // The first case has both an unknown column and a repeated one, and the unknown column is
  // reported. Without a column list, VALUES needs one value for each of the four declared columns;
  // the implicit id does not count.
  check_errors({
      {"INSERT INTO t (zz, code, code) VALUES (1, 'a', 'b')", "sql error: unknown column 'zz' in table 't'"},
      {"INSERT INTO t (code, code) VALUES ('a', 'b')", "sql error: column 'code' listed twice"},
      {"INSERT INTO t (code, n) VALUES ('a', 1) RETURNING nope",
       "sql error: unknown RETURNING column 'nope' in table 't'"},
      {"INSERT INTO t VALUES ('a', 1)", "sql error: row has 2 values but table 't' has 4 declared columns"},
      {"INSERT INTO t (id, code, label) VALUES (NULL, 'a', 'x')", "sql error: id must be a text value"},
      {"INSERT INTO t (id, code, label) VALUES (5, 'a', 'x')", "sql error: id must be a text value"},
      {"INSERT INTO t (code, n, label) VALUES ('a', 'five', 'x')",
       "sql error: literal Str(\"five\") is not valid for column 'n' of type int64"},
      {"INSERT INTO nope VALUES (1)", "table not found: nope"},
      {"INSERT INTO t (code, label) VALUES (?, 'x')", "invalid argument: missing positional SQL parameter 1"},
  });
  // The failed statements left nothing behind.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM t"), (Rows{"0"}));
  // A plain duplicate fails; the statement inserts none of its rows.
  db.query("INSERT INTO t (id, code, label) VALUES ('k1', 'a', 'x')");
  EXPECT_EQ(db.error("INSERT INTO t (id, code, label) VALUES ('k9', 'z', 'x'), ('k1', 'b', 'y')"),
            "duplicate id: t/k1");
  // The id is generated here, so the conflict comes only from code 'a' in the unique index.
  EXPECT_EQ(db.error("INSERT INTO t (code, label) VALUES ('a', 'y')"), "unique index violation on t.code");
  EXPECT_EQ(db.rows("SELECT id FROM t"), (Rows{"'k1'"}));
}

TEST_F(DmlTest, InsertOnConflictDoNothing) {
  db.query("INSERT INTO t (id, code, f, label) VALUES ('k1', 'a', 0.0, 'x')");
  // Against committed rows (id and unique index) and within the statement;
  // NULLs never conflict.
  const QueryOutput out = db.query(
      "INSERT INTO t (id, code, label) VALUES ('k1', 'new', 'x'), ('k2', 'a', 'x'), ('k3', 'b', 'x'), "
      "('k4', 'b', 'x'), ('k5', NULL, 'x'), ('k6', NULL, 'x') ON CONFLICT DO NOTHING");
  // k1 conflicts on its id and k2 on the committed code 'a'. k4 conflicts with k3, inserted
  // earlier in the same statement. k5 and k6 have NULL codes, so both go in.
  EXPECT_EQ(std::get<QueryOutput::Inserted>(out.v).ids, (Rows{"k3", "k5", "k6"}));
  EXPECT_EQ(db.rows("SELECT id, code FROM t"), (Rows{"'k1'|'a'", "'k3'|'b'", "'k5'|NULL", "'k6'|NULL"}));
  // Every row conflicts: success, with no rows.
  EXPECT_EQ(db.rows("INSERT IGNORE INTO t (code, label) VALUES ('a', 'x') RETURNING id"), Rows{});
  // A failing check still fails the statement.
  EXPECT_EQ(db.error("INSERT INTO t (code, label) VALUES ('zz', NULL) ON CONFLICT DO NOTHING"),
            "schema violation: column 'label' is not nullable");
}

// The unique float index treats -0.0 and 0.0 as the same key, so row b is skipped.
TEST_F(DmlTest, InsertOnConflictFloatZerosConflict) {
  schema::TableSchema z = table("z", {column("f", ColumnType::Float64)});
  z.indexes.push_back(schema::IndexDef{"f", true});
  db.db().create_table(z);
  const QueryOutput out = db.query("INSERT INTO z (id, f) VALUES ('a', 0.0), ('b', -0.0) ON CONFLICT DO NOTHING");
  EXPECT_EQ(std::get<QueryOutput::Inserted>(out.v).ids, (Rows{"a"}));
}

TEST_F(DmlTest, UpdateAndDelete) {
  db.exec({"INSERT INTO t (id, code, n, f, label) VALUES ('k1', 'a', 10, 1.5, 'x'), ('k2', 'b', -7, NULL, 'y'), "
           "('k3', 'c', NULL, 2.0, 'z')"});
  // std::get throws if the output is not Affected, which fails the test rather than returning a
  // count.
  auto affected = [&](const char* sql) {
    const QueryOutput out = db.query(sql);
    return std::get<QueryOutput::Affected>(out.v).count;
  };
  // All three rows match. NULL + 1 stays NULL, but k3 still counts as affected.
  EXPECT_EQ(affected("UPDATE t SET n = n + 1 WHERE code <> 'zz'"), 3u);
  EXPECT_EQ(db.rows("SELECT n FROM t"), (Rows{"11", "-6", "NULL"}));
  // Integer division: -6 / 2 gives -3.
  EXPECT_EQ(affected("UPDATE t SET n = n / 2 WHERE id = 'k2'"), 1u);
  // k1 goes from 11 to 12, not 13, so the two assignments to n do not build on each other.
  EXPECT_EQ(affected("UPDATE t SET n = n + 1, n = n + 1 WHERE id = 'k1'"), 1u);
  // For the repeated label, the last assignment ('w') wins. f doubles from 1.5 to 3 and from 2.0
  // to 4, while NULL stays NULL.
  EXPECT_EQ(affected("UPDATE t SET label = 'q', label = 'w', f = f * 2.0 WHERE id IN ('k1', 'k3')"), 2u);
  EXPECT_EQ(db.rows("SELECT n, f, label FROM t"), (Rows{"12|3|'w'", "-3|NULL|'y'", "NULL|4|'w'"}));
  EXPECT_EQ(affected("UPDATE t SET n = 1 WHERE code = 'nope'"), 0u);
  EXPECT_EQ(affected("DELETE FROM t WHERE n < 0"), 1u);
  // A comparison with NULL is never true, so no row is deleted.
  EXPECT_EQ(affected("DELETE FROM t WHERE n = NULL"), 0u);
  EXPECT_EQ(affected("DELETE FROM t"), 2u);
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM t"), (Rows{"0"}));
}

TEST_F(DmlTest, UpdateErrors) {
  // f at 1e308 makes f * 10.0 overflow. b at -9223372036854775807, which is INT64_MIN + 1, makes b
  // - 2 overflow.
  db.exec({"INSERT INTO t (id, code, n, f, label) VALUES ('k1', 'a', 10, 1e308, 'x')",
           "INSERT INTO s (a, b) VALUES ('x', -9223372036854775807)"});
  // The primary key error occurs even though WHERE 1 = 2 matches no row. In contrast, n / 0 with
  // no matching row gives no error, because the expression is evaluated only for rows that match.
  check_errors({
      {"UPDATE nope SET a = 1", "table not found: nope"},
      {"UPDATE t SET id = 'x' WHERE 1 = 2", "sql error: the primary key cannot be updated"},
      {"UPDATE t SET zz = 1", "sql error: unknown column 'zz' in table 't'"},
      {"UPDATE s SET n = 5", "invalid argument: identity column 'n' cannot be updated"},
      {"UPDATE t SET n = f + 1", "sql error: SET arithmetic must update a column from itself: use n = n <op> value"},
      {"UPDATE t SET code = code + 1", "sql error: arithmetic requires a numeric column; 'code' is text"},
      {"UPDATE t SET n = 'x'", "sql error: literal Str(\"x\") is not valid for column 'n' of type int64"},
      {"UPDATE t SET n = n / 0", "sql error: division by zero while updating 'n'"},
      {"UPDATE t SET f = f / -0.0", "sql error: division by zero while updating 'f'"},
      {"UPDATE t SET n = n * 9223372036854775807", "sql error: int64 overflow while updating 'n'"},
      {"UPDATE s SET b = b - 2", "sql error: int64 overflow while updating 'b'"},
      {"UPDATE t SET f = f * 10.0", "sql error: float64 overflow while updating 'f'"},
      {"UPDATE t SET label = NULL", "schema violation: column 'label' is not nullable"},
      {"UPDATE t SET n = n / 0 WHERE code = 'nope'", "no error"},
  });
  // Nothing was changed by the failed statements.
  EXPECT_EQ(db.rows("SELECT n, label FROM t"), (Rows{"10|'x'"}));
  // The smallest integer divided by -1 overflows.
  db.exec({"UPDATE s SET b = b - 1"});
  // b - 1 has brought b to INT64_MIN, and INT64_MIN / -1 has no int64 result.
  EXPECT_EQ(db.error("UPDATE s SET b = b / -1"), "sql error: int64 overflow while updating 'b'");
}

// A column added after a record was written reads as NULL in SET
// arithmetic: the record is counted and stays NULL.
TEST_F(DmlTest, UpdateArithmeticOnAMissingColumnIsNull) {
  // The schema of m declares extra, but the record written below is encoded with only column a.
  db.db().create_table(table("m", {column("a", ColumnType::Text), column("extra", ColumnType::Int64)}));
  {
    // A record stored as it was before the column existed.
    auto state = db.fixture().shared()->state.write();
    const uint64_t version = state->committed_version + 1;
    const std::vector<schema::Column> before = {column("a", ColumnType::Text)};
    auto payload = std::make_shared<const std::string>(
        db::encode_record_ordered(before, db::Record{{"a", Value::text("x")}}));
    state->primary.mutable_delta().push("m", "r1", db::VersionEntry::mem(version, db::MemPayload::whole(payload)));
    state->high_ids.insert_or_assign("m", "r1");
    // committed_version is raised to the new entry's version so the reads that follow see it.
    state->committed_version = version;
  }
  ASSERT_EQ(db.rows("SELECT a FROM m WHERE extra IS NULL"), (Rows{"'x'"}));
  // The row counts as affected even though NULL + 1 leaves extra NULL.
  const QueryOutput out = db.query("UPDATE m SET extra = extra + 1");
  EXPECT_EQ(std::get<QueryOutput::Affected>(out.v).count, 1u);
  EXPECT_EQ(db.rows("SELECT extra FROM m"), (Rows{"NULL"}));
}

// Eight threads each run 40 autocommit increments of the same row. The test needs no Error to
// reach the caller and a final value of exactly 8 × 40 = 320, so every write conflict has to be
// resolved inside query without losing an update.
TEST_F(DmlTest, ConcurrentAutocommitIncrementsAreExact) {
  db.exec({"INSERT INTO t (id, code, n, label) VALUES ('k', 'a', 0, 'x')"});
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        try {
          db.query("UPDATE t SET n = n + 1 WHERE id = 'k'");
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.rows("SELECT n FROM t"), (Rows{std::to_string(kThreads * kEach)}));
}

TEST(Dispatch, FailingStatementsReturnTheirPermits) {
  db::DbOptions options;
  // A pool the size of one statement's working memory admits a single statement at a time, and a
  // waiting statement gives up after 100 ms.
  options.memory.query_pool_bytes = options.memory.query_working_bytes;  // room for one statement
  options.memory.query_admission_timeout_ms = 100;
  SqlDb db(options);
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(db.error("SELECT * FROM nope"), "no error");
    EXPECT_NE(db.error("SELECT * FROM"), "no error");
    EXPECT_NE(db.error("SELECT * FROM t WHERE a = ?"), "no error");
  }
  EXPECT_EQ(db.error("CREATE TABLE ok (a text)"), "no error");
}

TEST(Dispatch, BackoffStaysWithinItsBounds) {
  using Clock = std::chrono::steady_clock;
  // The attempt numbers run from 0 to 30; each call must return, and each must wait at least one
  // microsecond.
  for (uint32_t attempt : {0u, 7u, 30u}) {
    const auto start = Clock::now();
    sql::exec::backoff_before_retry(attempt);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), 1);
  }
  const int64_t a = sql::exec::current_timestamp_micros();
  // The value 1.6e15 holds only for microseconds since the Unix epoch; a clock in seconds or
  // milliseconds would fall far below it.
  EXPECT_GT(a, 1'600'000'000'000'000);
}

}  // namespace dml_exec_test
}  // namespace
}  // namespace vorlakdb::testing
