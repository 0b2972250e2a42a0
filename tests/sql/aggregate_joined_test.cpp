// Aggregation over joined rows: grouping (NULL keys, the missing side of a
// LEFT JOIN), HAVING, ORDER BY output names, OFFSET and LIMIT through
// Db::query; and, fed row by row, the groups charged to the statement's
// budget, which fails with MemoryLimit when they outgrow it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/exec.h"
#include "sql/parser.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace aggregate_joined_test {

using Rows = std::vector<std::string>;
using sql::exec::JoinedAggregate;
using sql::exec::QueryBudget;

struct Case {
  std::string sql;
  Rows expected;
};

db::DbOptions budget_options(uint64_t budget) {
  db::DbOptions options = fast_options();
  options.memory.query_working_bytes = budget;
  return options;
}

class JoinedAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec({"CREATE TABLE a (k int64, t text)", "CREATE TABLE b (ak text, v int64, w text)",
              "CREATE INDEX ON b (ak)",
              "INSERT INTO a (id, k, t) VALUES ('a1', 1, 'x'), ('a2', 2, 'y'), ('a3', 3, 'x'), ('a4', NULL, 'z')",
              "INSERT INTO b (id, ak, v, w) VALUES ('b1', 'a1', 10, 'p'), ('b2', 'a1', 20, 'q'), "
              "('b3', 'a3', 5, NULL), ('b4', 'zz', 7, 'p'), ('b5', NULL, 1, 'q'), ('b6', 'a2', 40, 'p')"});
  }

  // The statement's select, parsed and kept for the aggregation to borrow.
  const sql::ast::SelectStmt& parse(const char* text) {
    statement_ = sql::parser::parse_sql(text);
    return *std::get<sql::ast::Statement::Select>(statement_.v).body;
  }

  SqlDb db_{fast_options()};
  sql::ast::Statement statement_;
};

TEST_F(JoinedAggregateTest, GroupsOverJoinedRows) {
  const char* left = " FROM a a LEFT JOIN b b ON b.ak = a.id";
  const char* inner = " FROM a a JOIN b b ON b.ak = a.id";
  const std::vector<Case> cases = {
      // Unmatched rows of a LEFT JOIN fall into one group under NULL:
      // COUNT of the missing column counts none of them, COUNT(*) all.
      {std::string("SELECT b.ak, COUNT(*), COUNT(b.ak), SUM(b.v)") + left + " GROUP BY b.ak",
       {"'a1'|2|2|30", "'a2'|1|1|40", "'a3'|1|1|5", "NULL|1|0|NULL"}},
      {std::string("SELECT b.w, COUNT(*), COUNT(b.v), MAX(a.t)") + left + " GROUP BY b.w",
       {"'p'|2|2|'y'", "'q'|1|1|'x'", "NULL|2|1|'z'"}},
      // ORDER BY an alias in other letter case; ties keep first-seen order.
      {std::string("SELECT a.t, SUM(b.v) AS total") + inner + " GROUP BY a.t ORDER BY TOTAL DESC",
       {"'y'|40", "'x'|35"}},
      {std::string("SELECT b.w AS w, COUNT(*) AS n") + left + " GROUP BY b.w ORDER BY N",
       {"'q'|1", "'p'|2", "NULL|2"}},
      {std::string("SELECT a.t AS t, COUNT(b.id) AS n") + left + " GROUP BY a.t ORDER BY n DESC, t DESC",
       {"'x'|3", "'y'|1", "'z'|0"}},
      // HAVING over a NULL aggregate is unknown: the group goes.
      {std::string("SELECT a.t, SUM(b.v) AS s") + left + " GROUP BY a.t HAVING SUM(b.v) > 0",
       {"'x'|35", "'y'|40"}},
      {std::string("SELECT a.t, COUNT(*) AS n") + left + " GROUP BY a.t ORDER BY n LIMIT 1 OFFSET 1",
       {"'z'|1"}},
      {std::string("SELECT a.t, COUNT(*) AS n") + left + " GROUP BY a.t LIMIT 5 OFFSET 3", {}},
      {std::string("SELECT a.t, COUNT(*) AS n") + left + " GROUP BY a.t LIMIT 0", {}},
      // No joined rows: one row without GROUP BY, none with it.
      {std::string("SELECT COUNT(*), SUM(b.v), AVG(b.v), MIN(a.t), COUNT(DISTINCT b.w)") + inner +
        " WHERE a.k > 100",
       {"0|NULL|NULL|NULL|0"}},
      {std::string("SELECT a.t, COUNT(*)") + inner + " WHERE a.k > 100 GROUP BY a.t", {}},
      {std::string("SELECT COUNT(*)") + inner + " WHERE a.k > 100 HAVING COUNT(*) > 0", {}},
      {std::string("SELECT COUNT(DISTINCT a.t), COUNT(DISTINCT b.w), COUNT(*)") + left, {"3|2|5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(db_.rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(db_.error("SELECT a.t, COUNT(*) FROM a a JOIN b b ON b.ak = a.id GROUP BY a.t ORDER BY b.v"),
            "sql error: in aggregate queries ORDER BY must reference an output column or alias; 'v' is neither");
}

// Rows of a joined pair (a record with column t, a record with column v)
// fed one at a time; the records die after each call.
void feed(JoinedAggregate& aggregate, const std::string& t, int64_t v) {
  const db::Record a{{"t", Value::text(t)}};
  const db::Record b{{"v", Value::int64(v)}};
  const db::Record* slots[2] = {&a, &b};
  aggregate.add(sql::exec::RowView(slots));
}

// The groups, not the rows, are charged: many rows into two groups fit a
// small budget; the groups of distinct keys outgrow it, also when the
// budget is already partly taken (by the join), and the charges are given
// back when the aggregation ends.
TEST_F(JoinedAggregateTest, GroupsAreChargedToTheBudget) {
  db_.fixture().reopen(budget_options(8192));
  const char* text = "SELECT a.t, COUNT(*), SUM(b.v), MIN(b.v) FROM a a JOIN b b ON b.ak = a.id GROUP BY a.t";
  const sql::ast::SelectStmt& select = parse(text);
  const sql::exec::ResolvedQuery query = sql::exec::resolve_query(db_.db(), select);
  QueryBudget budget(db_.db(), "the join");

  {
    JoinedAggregate aggregate(db_.db(), query.tables, select, budget);
    for (int i = 0; i < 20000; ++i) feed(aggregate, i % 3 == 0 ? "x" : "y", i);
    EXPECT_GT(budget.used(), 0u);
    const sql::exec::QueryOutput out = std::move(aggregate).finish();
    EXPECT_EQ(row_texts(out), (Rows{"'x'|6667|66663333|0", "'y'|13333|133326667|1"}));
  }
  EXPECT_EQ(budget.used(), 0u);

  // Each group costs at least 104 + 64 per aggregate: past 8192 bytes
  // within 8192 / 296 groups.
  for (const uint64_t taken : {uint64_t{0}, uint64_t{8000}}) {
    budget.charge(taken);
    int added = 0;
    std::optional<Error> e;
    {
      JoinedAggregate aggregate(db_.db(), query.tables, select, budget);
      e = error_of([&] {
        for (; added < 1000; ++added) feed(aggregate, "key " + std::to_string(added), added);
      });
    }
    ASSERT_TRUE(e.has_value()) << taken;
    EXPECT_EQ(e->display(),
              "memory limit exceeded: the aggregation needs more than memory.query_working_bytes (8192 bytes)");
    EXPECT_LE(added, static_cast<int>((8192 - taken) / 296)) << taken;
    EXPECT_EQ(budget.used(), taken);
    budget.release(taken);
  }
}

// Through a query: a join whose rows fit the budget (grouped into two
// groups, it succeeds) but whose groups (one per row, ten aggregates each)
// do not.
TEST_F(JoinedAggregateTest, QueryFailsWhenItsGroupsOutgrowTheBudget) {
  std::vector<std::string> statements;
  for (int batch = 0; batch < 4; ++batch) {
    std::string a = "INSERT INTO a (id, k, t) VALUES ";
    std::string b = "INSERT INTO b (id, ak, v, w) VALUES ";
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(batch * 50 + i);
      a += std::string(i ? ", " : "") + "('m" + n + "', " + n + ", 'x')";
      b += std::string(i ? ", " : "") + "('n" + n + "', 'm" + n + "', " + n + ", 'w')";
    }
    statements.push_back(a);
    statements.push_back(b);
  }
  db_.exec(statements);
  const char* few = "SELECT a.t, COUNT(*), SUM(b.v) FROM a a JOIN b b ON b.ak = a.id GROUP BY a.t";
  const char* many =
      "SELECT a.k, COUNT(*), SUM(b.v), MIN(b.v), MAX(b.v), AVG(b.v), COUNT(b.w), MIN(a.t), MAX(b.w), SUM(a.k), "
      "MIN(b.ak) FROM a a JOIN b b ON b.ak = a.id GROUP BY a.k ORDER BY a.k DESC LIMIT 1";
  EXPECT_EQ(db_.rows(many), (Rows{"199|1|199|199|199|199|1|'x'|'w'|199|'m199'"}));
  db_.fixture().reopen(budget_options(128 << 10));
  EXPECT_EQ(db_.rows(few), (Rows{"'x'|203|19935", "'y'|1|40"}));
  const std::optional<Error> e = error_of([&] { db_.query(many); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit) << e->display();
  // The groups outgrew the budget, not the join's rows.
  EXPECT_EQ(e->display(),
            "memory limit exceeded: the aggregation needs more than memory.query_working_bytes (131072 bytes)");
}

}  // namespace aggregate_joined_test
}  // namespace
}  // namespace vorlakdb::testing
