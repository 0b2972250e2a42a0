// SQL statements inside an application's transaction: the savepoint that
// undoes a failed write statement, reads that see the transaction's own
// staged writes over its snapshot, the refusals, the SET checks, the
// window of a transactional SELECT and the statement's memory budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/bind.h"
#include "sql/dispatch.h"
#include "sql/exec.h"
#include "sql/parse_cache.h"
#include "sql/txn_exec.h"
#include "support/sql_helpers.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::testing {
namespace {
namespace txn_statement_test {

using sql::exec::QueryOutput;
using Texts = std::vector<std::string>;

QueryOutput run(db::Txn& txn, std::string_view sql, std::vector<Value> params = {}) {
  return sql::exec::execute_txn_positional(txn, sql, params);
}

Texts rows(db::Txn& txn, std::string_view sql, std::vector<Value> params = {}) {
  return row_texts(run(txn, sql, std::move(params)));
}

std::string error(db::Txn& txn, std::string_view sql) {
  try {
    run(txn, sql);
  } catch (const Error& e) {
    return e.display();
  }
  return "no error";
}

uint64_t affected(const QueryOutput& output) { return std::get<QueryOutput::Affected>(output.v).count; }

// Everything a statement may change in a transaction: per staged table its
// name, next position and operations (id, record or nothing); the staging
// estimate; whether a savepoint is open.
struct TxnState {
  std::vector<std::pair<std::string, uint64_t>> tables;
  std::map<std::string, std::map<std::string, std::optional<db::Record>>> operations;
  uint64_t staged_bytes = 0;
  bool savepoint_open = false;
  bool operator==(const TxnState&) const = default;
};

TxnState state_of(const db::Txn& txn) {
  TxnState s;
  for (const auto& [name, staged] : txn.tables()) {
    s.tables.emplace_back(name, staged.next_position);
    auto& ops = s.operations[name];
    staged.operations.for_each(
        [&](std::string_view id, const db::StagedOperation& op) { ops[std::string(id)] = op.record(); });
  }
  s.staged_bytes = txn.staged_bytes();
  s.savepoint_open = txn.savepoint().has_value();
  return s;
}

std::vector<std::string> table_names(const db::Txn& txn) {
  std::vector<std::string> names;
  for (const auto& [name, staged] : txn.tables()) names.push_back(name);
  return names;
}

void create_tables(SqlDb& db) {
  db.exec({"CREATE TABLE t (name text, n int, f float64)",
           "CREATE TABLE s (k int AUTO_INCREMENT PRIMARY KEY, a text, b int)",
           "CREATE TABLE u (x int NOT NULL)",
           "INSERT INTO t (id, name, n, f) VALUES ('c1', 'one', 5, 1.5), ('c2', 'two', NULL, 2.5), "
           "('z9', 'max', 9223372036854775807, 0.5)"});
}

class TxnStatementTest : public ::testing::Test {
 protected:
  void SetUp() override { create_tables(db); }

  SqlDb db{fast_options()};
};

// ---------------------------------------------------------------------------
// The statement savepoint

TEST_F(TxnStatementTest, FailedInsertLeavesNoneOfItsRowsAndEarlierWorkCommits) {
  struct Case {
    const char* insert;
    const char* error;
  };
  const std::vector<Case> cases = {
      // The last row's id is taken by a committed record.
      {"INSERT INTO t (id, name) VALUES ('k2', 'b'), ('k3', 'c'), ('c1', 'dup')", "duplicate id: t/c1"},
      // ... or by a record an earlier row of the same statement staged.
      {"INSERT INTO t (id, name) VALUES ('k2', 'b'), ('k2', 'c')", "duplicate id: t/k2"},
      // The last row does not convert.
      {"INSERT INTO t (id, name, n) VALUES ('k2', 'b', 1), ('k3', 'c', 'x')", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    db::Txn txn = db.db().begin();
    run(txn, "INSERT INTO t (id, name) VALUES ('k1', 'a')");
    run(txn, "UPDATE t SET name = 'ONE' WHERE id = 'c1'");
    const TxnState before = state_of(txn);
    const std::string text = error(txn, c.insert);
    if (c.error != nullptr) {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_NE(text, "no error");
    EXPECT_EQ(state_of(txn), before);
    EXPECT_EQ(rows(txn, "SELECT id, name FROM t"),
              (Texts{"'c1'|'ONE'", "'c2'|'two'", "'k1'|'a'", "'z9'|'max'"}));
    // The transaction goes on and commits what it staged before.
    run(txn, "INSERT INTO t (id, name) VALUES ('k4', 'd')");
    std::move(txn).commit();
    EXPECT_EQ(db.rows("SELECT id, name FROM t"),
              (Texts{"'c1'|'ONE'", "'c2'|'two'", "'k1'|'a'", "'k4'|'d'", "'z9'|'max'"}));
    db.exec({"DELETE FROM t WHERE id IN ('k1', 'k4')", "UPDATE t SET name = 'one' WHERE id = 'c1'"});
  }
}

TEST_F(TxnStatementTest, FailedUpdateRestoresWhatItChanged) {
  db::Txn txn = db.db().begin();
  // Staged before the failing statement: an insert and an update.
  run(txn, "INSERT INTO t (id, name, n) VALUES ('a0', 'new', 1)");
  run(txn, "UPDATE t SET n = 10 WHERE id = 'c1'");
  const TxnState before = state_of(txn);

  // Goes in id order: a0 and c1 are changed, c2 (NULL) stays NULL, z9
  // overflows.
  EXPECT_EQ(error(txn, "UPDATE t SET n = n + 1, name = 'changed'"),
            "sql error: int64 overflow while updating 'n'");
  EXPECT_EQ(state_of(txn), before);
  EXPECT_EQ(rows(txn, "SELECT id, name, n FROM t"),
            (Texts{"'a0'|'new'|1", "'c1'|'one'|10", "'c2'|'two'|NULL", "'z9'|'max'|9223372036854775807"}));
  // a0 is still a staged insert: committing creates it.
  std::move(txn).commit();
  EXPECT_EQ(db.rows("SELECT id, n FROM t WHERE id IN ('a0', 'c1')"), (Texts{"'a0'|1", "'c1'|10"}));
}

TEST_F(TxnStatementTest, FailedInsertIntoNewTableDropsItAndKeepsItsIdentityValuesUsed) {
  db::Txn txn = db.db().begin();
  run(txn, "UPDATE t SET n = 7 WHERE id = 'c1'");
  const TxnState before = state_of(txn);

  // The first row draws identity value 1 before the second fails.
  EXPECT_NE(error(txn, "INSERT INTO s (id, a, b) VALUES ('s1', 'x', 1), ('s2', 'y', 'no')"), "no error");
  EXPECT_EQ(state_of(txn), before);
  EXPECT_EQ(table_names(txn), (std::vector<std::string>{"t"}));
  EXPECT_EQ(error(txn, "INSERT INTO u (x) VALUES (NULL)").rfind("schema violation", 0), 0u);
  EXPECT_EQ(table_names(txn), (std::vector<std::string>{"t"}));

  // The next insert continues after the value the failed one drew.
  const QueryOutput out = run(txn, "INSERT INTO s (id, a, b) VALUES ('s3', 'z', 3), ('s4', 'w', 4)");
  const auto& inserted = std::get<QueryOutput::InsertedWithIdentity>(out.v);
  EXPECT_EQ(inserted.identity.values, (std::vector<int64_t>{2, 3}));
  std::move(txn).commit();
  EXPECT_EQ(db.rows("SELECT id, k FROM s"), (Texts{"'s3'|2", "'s4'|3"}));
}

TEST_F(TxnStatementTest, NestedSavepointIsRefusedWithoutStagingAnything) {
  db::Txn txn = db.db().begin();
  run(txn, "INSERT INTO t (id, name) VALUES ('k1', 'a')");
  db::StatementGuard outer(txn);
  const TxnState before = state_of(txn);
  EXPECT_EQ(error(txn, "DELETE FROM t"), "invalid argument: nested statement savepoint");
  EXPECT_EQ(state_of(txn), before);
  // A SELECT takes no savepoint and still runs.
  EXPECT_EQ(rows(txn, "SELECT id FROM t WHERE id = 'k1'"), (Texts{"'k1'"}));
}

// ---------------------------------------------------------------------------
// What a statement sees

TEST_F(TxnStatementTest, ReadsSeeOwnWritesButNotLaterCommits) {
  db::Txn txn = db.db().begin();
  run(txn, "INSERT INTO t (id, name, n) VALUES ('m1', 'mine', 3)");
  EXPECT_EQ(affected(run(txn, "UPDATE t SET name = 'upd' WHERE id = 'c1'")), 1u);
  EXPECT_EQ(affected(run(txn, "DELETE FROM t WHERE name = 'two'")), 1u);
  // Another transaction commits after this one began.
  db.exec({"INSERT INTO t (id, name) VALUES ('o1', 'other')", "UPDATE t SET n = 99 WHERE id = 'c1'"});

  EXPECT_EQ(rows(txn, "SELECT * FROM t"),
            (Texts{"'c1'|'upd'|5|1.5", "'m1'|'mine'|3|NULL", "'z9'|'max'|9223372036854775807|0.5"}));
  EXPECT_EQ(rows(txn, "SELECT id FROM t WHERE id = 'o1' OR id = 'c2'"), Texts{});
  // A deleted record is not deleted twice.
  EXPECT_EQ(affected(run(txn, "DELETE FROM t WHERE id = 'c2'")), 0u);
  // Its commit conflicts with the other transaction's update of c1.
  EXPECT_THROW(std::move(txn).commit(), Error);
}

// Staged writes merged into a snapshot read in small batches, with the
// staging kept as an ordered list or, after an id out of order, a hash map;
// compared with a plain model of the table.
TEST(TxnStatementMergeTest, StagedWritesMergeIntoBatchedReads) {
  for (const bool out_of_order : {false, true}) {
    SCOPED_TRACE(out_of_order ? "hash-mapped staging" : "ordered staging");
    db::DbOptions options = fast_options();
    options.memory.scan_batch_rows = 3;
    SqlDb db(options);
    db.exec({"CREATE TABLE t (n int)"});
    std::map<std::string, int64_t> model;
    std::string insert = "INSERT INTO t (id, n) VALUES ";
    for (int i = 0; i < 20; ++i) {
      const std::string id = "c" + std::to_string(10 + i);
      insert += (i ? ", ('" : "('") + id + "', " + std::to_string(i) + ")";
      model[id] = i;
    }
    db.exec({insert});

    db::Txn txn = db.db().begin();
    // Changes before, between and after the committed ids.
    std::vector<std::string> new_ids = {"a", "c12x", "c20x", "zz"};
    if (out_of_order) std::swap(new_ids[0], new_ids[3]);
    for (const std::string& id : new_ids) {
      run(txn, "INSERT INTO t (id, n) VALUES (?, 100)", {Value::text(id)});
      model[id] = 100;
    }
    EXPECT_EQ(txn.staged_table("t")->operations.is_general(), out_of_order);
    run(txn, "DELETE FROM t WHERE n IN (0, 2, 3, 9, 19)");
    for (const char* id : {"c10", "c12", "c13", "c19", "c29"}) model.erase(id);
    run(txn, "UPDATE t SET n = n + 1000 WHERE n >= 5 AND n < 100");
    for (auto& [id, n] : model) {
      if (n >= 5 && n < 100) n += 1000;
    }

    Texts expected;
    for (const auto& [id, n] : model) expected.push_back("'" + id + "'|" + std::to_string(n));
    EXPECT_EQ(rows(txn, "SELECT id, n FROM t"), expected);
    std::move(txn).commit();
    EXPECT_EQ(db.rows("SELECT id, n FROM t"), expected);
  }
}

// ---------------------------------------------------------------------------
// Refusals and the SET checks

TEST_F(TxnStatementTest, RefusalsLeaveTheTransactionUntouched) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const char* kShape = "sql error: transactional SELECT currently supports one table without aggregates";
  const char* kDdl = "sql error: DDL is not allowed inside a transaction; create the schema before BEGIN";
  const std::vector<Case> cases = {
      {"SELECT t.name FROM t JOIN u ON t.n = u.x", kShape},
      {"SELECT name FROM t GROUP BY name", kShape},
      {"SELECT name FROM t GROUP BY name HAVING COUNT(*) > 1", kShape},
      // Refused by its shape before its table is looked up.
      {"SELECT COUNT(*) FROM missing", kShape},
      {"SELECT a.x FROM missing a LEFT JOIN other b ON a.x = b.y", kShape},
      {"EXPLAIN SELECT name FROM t", "sql error: EXPLAIN is not available inside a transaction"},
      {"CREATE TABLE v (x int)", kDdl},
      {"CREATE INDEX ON t (n)", kDdl},
      {"DROP TABLE u", kDdl},
      {"INSERT INTO u (x) VALUES (1) ON CONFLICT DO NOTHING",
       "sql error: ON CONFLICT DO NOTHING is currently autocommit-only"},
      {"SELECT nope FROM t", "sql error: unknown column 'nope'"},
      {"UPDATE missing SET x = 1", "table not found: missing"},
      {"DELETE FROM t WHERE nope = 1", "sql error: unknown column 'nope'"},
  };
  db::Txn txn = db.db().begin();
  run(txn, "INSERT INTO t (id, name) VALUES ('k1', 'a')");
  const TxnState before = state_of(txn);
  for (const Case& c : cases) {
    EXPECT_EQ(error(txn, c.sql), c.error) << c.sql;
    EXPECT_EQ(state_of(txn), before) << c.sql;
  }
  std::move(txn).commit();
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE id = 'k1'"), (Texts{"'k1'"}));
  EXPECT_EQ(db.rows("SELECT x FROM u"), Texts{});
}

TEST_F(TxnStatementTest, UpdateChecksSetItemsInOrderBeforeWhere) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET id = 'x', nope = 1", "sql error: the primary key cannot be updated"},
      {"UPDATE t SET nope = 1, id = 'x'", "sql error: unknown column 'nope' in table 't'"},
      // The SET items are checked before WHERE is resolved.
      {"UPDATE t SET nope = 1 WHERE zzz = 1", "sql error: unknown column 'nope' in table 't'"},
      {"UPDATE t SET N = 1", "sql error: unknown column 'N' in table 't'"},
      {"UPDATE s SET a = 'x', k = 1", "invalid argument: identity column 'k' cannot be updated"},
      {"UPDATE t SET n = f + 1", "sql error: SET arithmetic must update a column from itself: use n = n <op> value"},
      {"UPDATE t SET name = name + 1", "sql error: arithmetic requires a numeric column; 'name' is text"},
      {"UPDATE t SET n = 1 WHERE zzz = 1", "sql error: unknown column 'zzz'"},
      {"UPDATE t SET n = n / 0", "sql error: division by zero while updating 'n'"},
  };
  db::Txn txn = db.db().begin();
  const TxnState before = state_of(txn);
  for (const Case& c : cases) {
    EXPECT_EQ(error(txn, c.sql), c.error) << c.sql;
    EXPECT_EQ(state_of(txn).operations, before.operations) << c.sql;
  }
  // A literal that does not convert to the column's type.
  EXPECT_NE(error(txn, "UPDATE t SET n = 'abc' WHERE zzz = 1"), "sql error: unknown column 'zzz'");
}

TEST_F(TxnStatementTest, UpdateValues) {
  db::Txn txn = db.db().begin();
  // Arithmetic reads the record as it was, never the patch; a later SET of
  // the same column wins; NULL stays NULL.
  EXPECT_EQ(affected(run(txn, "UPDATE t SET n = n + 1, n = n + 1, f = 1.0, f = 2.0 WHERE id <> 'z9'")), 2u);
  EXPECT_EQ(rows(txn, "SELECT id, n, f FROM t WHERE id <> 'z9'"), (Texts{"'c1'|6|2", "'c2'|NULL|2"}));
  // Nothing matched: nothing staged.
  const TxnState before = state_of(txn);
  EXPECT_EQ(affected(run(txn, "UPDATE t SET n = 0 WHERE name = 'nobody'")), 0u);
  EXPECT_EQ(affected(run(txn, "DELETE FROM t WHERE n > 1000 AND n < 0")), 0u);
  EXPECT_EQ(state_of(txn), before);
}

// ---------------------------------------------------------------------------
// SELECT

TEST_F(TxnStatementTest, SelectShapesOrderAndWindow) {
  db::Txn txn = db.db().begin();
  run(txn, "INSERT INTO t (id, name, n) VALUES ('d1', 'one', NULL), ('d2', 'one', 5)");
  struct Case {
    const char* sql;
    Texts rows;
  };
  const std::vector<Case> cases = {
      // Without ORDER BY: id order.
      {"SELECT id FROM t", {"'c1'", "'c2'", "'d1'", "'d2'", "'z9'"}},
      // Ascending NULLs first, ties in id order; descending NULLs last.
      {"SELECT id FROM t ORDER BY n", {"'c2'", "'d1'", "'c1'", "'d2'", "'z9'"}},
      {"SELECT id FROM t ORDER BY n DESC", {"'z9'", "'c1'", "'d2'", "'c2'", "'d1'"}},
      {"SELECT x.id AS k, x.n FROM t x ORDER BY x.name, n DESC", {"'z9'|9223372036854775807", "'c1'|5", "'d2'|5", "'d1'|NULL", "'c2'|NULL"}},
      {"SELECT id FROM t ORDER BY n LIMIT 2 OFFSET 1", {"'d1'", "'c1'"}},
      {"SELECT id FROM t LIMIT 2 OFFSET 3", {"'d2'", "'z9'"}},
      {"SELECT id FROM t LIMIT 0", {}},
      {"SELECT id FROM t ORDER BY n LIMIT 3 OFFSET 10", {}},
      {"SELECT id FROM t WHERE n IS NULL OR f > 2.0", {"'c2'", "'d1'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(txn, c.sql), c.rows) << c.sql;

  const QueryOutput star = run(txn, "SELECT * FROM t LIMIT 0");
  EXPECT_EQ(star.rows().columns, (std::vector<std::string>{"id", "name", "n", "f"}));
  EXPECT_TRUE(star.rows().rows.empty());
  EXPECT_EQ(run(txn, "SELECT * FROM s").rows().columns, (std::vector<std::string>{"id", "k", "a", "b"}));
  // A declared "id" (an identity column) is listed where it was declared.
  db.exec({"CREATE TABLE w (a text, id int AUTO_INCREMENT PRIMARY KEY)", "INSERT INTO w (a) VALUES ('x')"});
  db::Txn second = db.db().begin();
  run(second, "INSERT INTO w (a) VALUES ('y')");
  const QueryOutput w = run(second, "SELECT * FROM w");
  EXPECT_EQ(w.rows().columns, (std::vector<std::string>{"a", "id"}));
  EXPECT_EQ(row_texts(w), (Texts{"'x'|1", "'y'|2"}));
  EXPECT_EQ(run(txn, "SELECT t.n AS m, name FROM t").rows().columns, (std::vector<std::string>{"m", "name"}));
}

// The transactional SELECT against the autocommit SELECT over the same
// committed data, with ORDER BY keys that tie a lot and windows small and
// large (the transactional one keeps only OFFSET + LIMIT rows as it goes).
TEST_F(TxnStatementTest, SelectAgreesWithAutocommitSelect) {
  std::string insert = "INSERT INTO t (id, name, n) VALUES ";
  for (int i = 0; i < 300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%03d", (i * 37) % 300);
    insert += std::string(i ? ", " : "") + "('" + id + "', 'n" + std::to_string(i % 7) + "', " +
              (i % 11 == 0 ? std::string("NULL") : std::to_string(i % 13)) + ")";
  }
  db.exec({insert});
  const std::vector<std::string> queries = {
      "SELECT id, n FROM t ORDER BY n",
      "SELECT id, n FROM t ORDER BY n DESC LIMIT 7",
      "SELECT id FROM t ORDER BY n, name DESC LIMIT 5 OFFSET 20",
      "SELECT id FROM t ORDER BY name LIMIT 1",
      "SELECT name, n FROM t WHERE n > 3 ORDER BY n DESC, name LIMIT 40 OFFSET 3",
      "SELECT id FROM t WHERE name = 'n3' LIMIT 10 OFFSET 5",
  };
  db::Txn txn = db.db().begin();
  for (const std::string& q : queries) EXPECT_EQ(rows(txn, q), db.rows(q)) << q;
}

TEST_F(TxnStatementTest, OneTimestampPerStatement) {
  db.exec({"CREATE TABLE e (at timestamp DEFAULT CURRENT_TIMESTAMP, b timestamp, c timestamp)"});
  db::Txn txn = db.db().begin();
  const int64_t now = 1'700'000'000'123'456;
  sql::ast::Statement statement = sql::parser::parse_cached(
      "INSERT INTO e (id, b, c) VALUES ('e1', CURRENT_TIMESTAMP, NOW()), ('e2', NOW(), CURRENT_TIMESTAMP)");
  sql::exec::bind_statement(statement, sql::exec::SqlParams::positional(), now);
  sql::exec::execute_txn_statement(txn, std::move(statement), now);
  const std::string t = cell(Value::timestamp(now));
  EXPECT_EQ(rows(txn, "SELECT at, b, c FROM e"), (Texts{t + "|" + t + "|" + t, t + "|" + t + "|" + t}));

  // A statement through the text road takes its own timestamp.
  run(txn, "INSERT INTO e (id, b, c) VALUES ('e3', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  const QueryOutput e3 = run(txn, "SELECT at, b, c FROM e WHERE id = 'e3'");
  const auto& row = e3.rows().rows.at(0);
  EXPECT_EQ(row[0], row[1]);
  EXPECT_EQ(row[1], row[2]);
  EXPECT_GT(row[0].as_timestamp(), now);
}

// An INSERT run from the parse cache's shared tree, its parameters taken in
// place of the placeholders, gives the output, the error and the staging of
// binding a copy and running that.
TEST_F(TxnStatementTest, InsertFromTheSharedTreeAgreesWithABoundCopy) {
  db.exec({"CREATE TABLE e (at timestamp DEFAULT CURRENT_TIMESTAMP, b timestamp, c text)"});
  struct Case {
    const char* sql;
    std::vector<Value> params;
  };
  const Value null;
  const Case cases[] = {
      {"INSERT INTO t (id, name, n, f) VALUES (?, ?, ?, ?)",
       {Value::text("p1"), Value::text("a"), Value::int64(1), Value::float64(-0.0)}},
      {"INSERT INTO t (f, id, n) VALUES (?, ?, ?)", {Value::int64(3), Value::text("p2"), null}},
      {"INSERT INTO t (id, name, n) VALUES ('m1', ?, 1), (?, 'x', ?), ('m3', 'y', ?)",
       {Value::text("a"), Value::text("m2"), Value::int64(2), Value::int64(3)}},
      {"INSERT INTO e (id, b, c) VALUES (?, CURRENT_TIMESTAMP, ?), ('e2', ?, NULL)",
       {Value::text("e1"), Value::text("c"), Value::text("2024-02-29 12:00:00")}},
      {"INSERT INTO s (id, k, a) VALUES (?, ?, ?) RETURNING *", {Value::text("s1"), Value::int64(70), Value::text("x")}},
      {"INSERT INTO s (b, id, k) VALUES (?, 's2', ?) RETURNING k, b, a", {Value::int64(5), Value::int64(71)}},
      {"INSERT INTO s (id, k, a) VALUES (?, ?, ?)", {Value::text("s3"), Value::int64(72), Value::text("x")}},
      // Refusals, each from its own stage.
      {"INSERT INTO t (id, name, n) VALUES (?, ?, ?)", {Value::text("r1"), Value::text("a")}},
      {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::text("r1"), Value::text("a"), Value::int64(1)}},
      {"INSERT INTO t (id, name) VALUES (?, %(nm)s)", {Value::text("r1")}},
      {"INSERT INTO t (id, name) VALUES (?, %(nm)s)", {}},
      {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::int64(1), Value::text("a")}},
      {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::text(""), Value::text("a")}},
      {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::text("c1"), Value::text("taken")}},
      {"INSERT INTO t (id, name, n) VALUES ('r1', 'a', ?), ('r1', 'b', ?)", {Value::int64(1), Value::int64(2)}},
      {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::text("r1"), Value::int64(1)}},
      {"INSERT INTO t (id, nope) VALUES (?, ?)", {Value::text("r1"), Value::int64(1)}},
      {"INSERT INTO u (id, x) VALUES (?, ?)", {Value::text("u1"), null}},
      {"INSERT INTO s (k, a) VALUES (?, ?)", {Value::int64(0), Value::text("x")}},
      {"INSERT INTO e (id, b) VALUES (?, ?)", {Value::text("e3"), Value::text("not a time")}},
  };
  const int64_t now = 1'700'000'000'123'456;
  struct Outcome {
    std::optional<QueryOutput> output;
    std::string error;
    TxnState state;
  };
  auto outcome = [](db::Txn& txn, auto&& run_insert) {
    Outcome out;
    try {
      out.output = run_insert();
    } catch (const Error& e) {
      out.error = e.display();
    }
    out.state = state_of(txn);
    return out;
  };
  int succeeded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db::Txn bound_txn = db.db().begin();
    const auto bound = outcome(bound_txn, [&] {
      sql::ast::Statement statement = sql::parser::parse_cached(c.sql);
      sql::exec::bind_statement(statement, sql::exec::SqlParams::positional(c.params), now);
      const auto& insert = std::get<sql::ast::Statement::Insert>(statement.v);
      return sql::exec::exec_insert_txn_with_conflicts(bound_txn, insert.table, insert.columns, insert.rows,
                                                       insert.returning, now, false);
    });
    db::Txn shared_txn = db.db().begin();
    const auto shared = outcome(shared_txn, [&] {
      const auto statement = sql::parser::parse_shared(c.sql);
      const auto& insert = std::get<sql::ast::Statement::Insert>(statement->v);
      sql::exec::check_insert_parameters(insert, c.params);
      return sql::exec::exec_insert_txn_positional(shared_txn, insert, c.params, now, false);
    });
    EXPECT_EQ(shared.error, bound.error);
    EXPECT_TRUE(shared.output == bound.output);
    EXPECT_TRUE(shared.state == bound.state);
    EXPECT_EQ(bound.output.has_value(), bound.error.empty());
    if (bound.output) ++succeeded;
  }
  EXPECT_EQ(succeeded, 7);  // the cases before the refusals
}

// Statements of different column lists into the same tables of one
// transaction each stage their own columns, in any order.
TEST_F(TxnStatementTest, InsertsOfDifferentShapesInOneTransaction) {
  db::Txn txn = db.db().begin();
  const Value null;
  run(txn, "INSERT INTO t (id, name) VALUES (?, ?)", {Value::text("a1"), Value::text("x")});
  run(txn, "INSERT INTO t (id, n) VALUES (?, ?)", {Value::text("a2"), Value::int64(5)});
  run(txn, "INSERT INTO s (id, a) VALUES (?, ?)", {Value::text("b1"), Value::text("sa")});
  EXPECT_EQ(row_texts(run(txn, "INSERT INTO t (id, name) VALUES (?, ?) RETURNING name, n",
                          {Value::text("a3"), Value::text("y")})),
            (Texts{"'y'|NULL"}));
  EXPECT_EQ(row_texts(run(txn, "INSERT INTO t (id, f, n) VALUES (?, ?, ?) RETURNING *",
                          {Value::text("a4"), Value::float64(0.5), null})),
            (Texts{"'a4'|NULL|NULL|0.5"}));
  run(txn, "INSERT INTO s (id, b) VALUES (?, ?)", {Value::text("b2"), Value::int64(3)});
  EXPECT_EQ(rows(txn, "SELECT id, name, n, f FROM t WHERE id < 'b'"),
            (Texts{"'a1'|'x'|NULL|NULL", "'a2'|NULL|5|NULL", "'a3'|'y'|NULL|NULL", "'a4'|NULL|NULL|0.5"}));
  EXPECT_EQ(rows(txn, "SELECT id, a, b FROM s"), (Texts{"'b1'|'sa'|NULL", "'b2'|NULL|3"}));
}

// ---------------------------------------------------------------------------
// The working budget

db::DbOptions small_budget(const std::string& spill) {
  db::DbOptions options = fast_options();
  options.memory.query_working_bytes = 16 << 10;
  options.memory.spill_directory = spill;
  return options;
}

class TxnStatementBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { create_tables(db); }

  TempDir spill_dir;
  SqlDb db{small_budget(spill_dir.file("q"))};
};

TEST_F(TxnStatementBudgetTest, StatementsThatCannotFitFailWithMemoryLimit) {
  std::string insert = "INSERT INTO t (id, name, n) VALUES ";
  for (int i = 0; i < 400; ++i) {
    insert += std::string(i ? ", " : "") + "('r" + std::to_string(1000 + i) + "', 'name', " + std::to_string(i) + ")";
  }
  db.exec({insert});

  db::Txn txn = db.db().begin();
  run(txn, "INSERT INTO t (id, name) VALUES ('k1', 'a')");
  const TxnState before = state_of(txn);
  EXPECT_EQ(error(txn, "UPDATE t SET n = n + 1"),
            "memory limit exceeded: the UPDATE needs more than memory.query_working_bytes (16384 bytes)");
  EXPECT_EQ(state_of(txn), before);
  EXPECT_EQ(error(txn, "DELETE FROM t").rfind("memory limit exceeded: the DELETE", 0), 0u);
  EXPECT_EQ(state_of(txn), before);

  // What fits still runs: a small window of a large sort, a narrow match.
  EXPECT_EQ(rows(txn, "SELECT id FROM t ORDER BY n DESC LIMIT 2 OFFSET 1"), (Texts{"'r1399'", "'r1398'"}));
  EXPECT_EQ(rows(txn, "SELECT name FROM t LIMIT 1 OFFSET 398"), (Texts{"'name'"}));
  EXPECT_EQ(affected(run(txn, "UPDATE t SET n = n + 1 WHERE n < 10")), 11u);
  std::move(txn).commit();
  EXPECT_EQ(db.rows("SELECT n FROM t WHERE id = 'r1000'"), (Texts{"1"}));
  // Nothing was spilled on the way.
  EXPECT_TRUE(!file_exists(spill_dir.file("q")) || list_dir(spill_dir.file("q")).empty());
}

// A SELECT's rows are the caller's result, not working memory: inside a
// transaction, as in autocommit, every matching row comes back however far
// the rows pass the budget, sorted or not, the transaction's own staged
// rows among them.
TEST_F(TxnStatementBudgetTest, SelectRowsAreNotChargedToTheBudget) {
  std::string insert = "INSERT INTO t (id, name, n) VALUES ";
  for (int i = 0; i < 400; ++i) {
    insert += std::string(i ? ", " : "") + "('r" + std::to_string(1000 + i) + "', 'name', " + std::to_string(i) + ")";
  }
  db.exec({insert});
  db::Txn txn = db.db().begin();
  for (const char* q : {"SELECT * FROM t", "SELECT id, name FROM t ORDER BY n DESC",
                        "SELECT id FROM t WHERE n >= 0 ORDER BY name, n LIMIT 300 OFFSET 2"}) {
    const Texts got = rows(txn, q);
    EXPECT_GE(got.size(), 300u) << q;
    EXPECT_EQ(got, db.rows(q)) << q;
  }
  run(txn, "INSERT INTO t (id, name, n) VALUES ('k1', 'staged', 1000)");
  EXPECT_EQ(rows(txn, "SELECT n FROM t ORDER BY n DESC").size(), 404u);
}

// 100,000 small rows at the default budget, which they pass (the test
// above is its short form).
TEST(StressTxnStatementSelectTest, HundredThousandRowsComeBack) {
  SqlDb db{fast_options()};
  db.exec({"CREATE TABLE t (name text, n int)"});
  constexpr int kRows = 100000;
  for (int start = 0; start < kRows; start += 10000) {
    db::Txn txn = db.db().begin();
    for (int i = start; i < start + 10000; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "r%06d", i);
      txn.insert_record("t", db::Record{{"id", Value::text(id)}, {"name", Value::text("x")},
                                        {"n", Value::int64(i)}});
    }
    std::move(txn).commit();
  }
  db::Txn txn = db.db().begin();
  const QueryOutput out = run(txn, "SELECT * FROM t");
  ASSERT_EQ(out.rows().rows.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(cell(out.rows().rows.back()[0]), "'r099999'");
  EXPECT_EQ(run(txn, "SELECT n FROM t ORDER BY n DESC").rows().rows.size(), static_cast<size_t>(kRows));
}

}  // namespace txn_statement_test
}  // namespace
}  // namespace vorlakdb::testing
