// Statements at the parser's limits, run on a 512 KiB stack: 64 joined
// tables through every join strategy, with and without aggregates, their
// EXPLAIN, conditions nested as deeply as the parser allows and very long
// conditions; 65 tables or more are refused before anything is read.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser.h"
#include "support/small_stack.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace many_tables_test {

using Rows = std::vector<std::string>;

// Table t: ids a, b, c with n = k = 1, 2, 3; no index.
class ManyTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.db().create_table(
        table("t", {column("n", ColumnType::Int64), column("k", ColumnType::Int64), column("s", ColumnType::Text)}));
    db.exec({"INSERT INTO t (id, n, k, s) VALUES ('a', 1, 1, 'x'), ('b', 2, 2, 'y'), ('c', 3, 3, 'z')"});
  }

  // Runs `sql` on a small stack: its rows, or "error: " and the error.
  Rows run(const std::string& sql) {
    Rows rows;
    const std::string failure = on_small_stack([&] { rows = db.rows(sql); });
    if (!failure.empty()) return {"error: " + failure};
    return rows;
  }

  SqlDb db;
};

// SELECT <items> FROM t a0 <join a1> ... <join a(n-1)>, each join written by
// `join(i)` as its keyword and ON column.
std::string chain(const std::string& items, size_t tables,
                  const std::function<std::pair<std::string, std::string>(size_t)>& join) {
  std::string sql = "SELECT " + items + " FROM t a0";
  for (size_t i = 1; i < tables; ++i) {
    const auto [keyword, column] = join(i);
    const std::string a = "a" + std::to_string(i);
    sql += " " + keyword + " t " + a + " ON " + a + "." + column + " = a" + std::to_string(i - 1) + "." + column;
  }
  return sql;
}

std::pair<std::string, std::string> by_id(size_t) { return {"JOIN", "id"}; }
std::pair<std::string, std::string> left_by_k(size_t) { return {"LEFT JOIN", "k"}; }
std::pair<std::string, std::string> right_by_k(size_t) { return {"RIGHT JOIN", "k"}; }
std::pair<std::string, std::string> mixed(size_t i) {
  return i % 3 == 0 ? by_id(i) : i % 3 == 1 ? left_by_k(i) : right_by_k(i);
}

TEST_F(ManyTablesTest, SixtyFourTablesOnEveryStrategy) {
  const Rows all = {"'a'|1", "'b'|2", "'c'|3"};
  for (auto join : {by_id, left_by_k, right_by_k, mixed}) {
    Rows rows = run(chain("a0.id, a63.n", 64, join));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, all);
    EXPECT_EQ(run(chain("a0.id, a63.n", 64, join) + " WHERE a63.s <> 'y' AND a0.k < 3 ORDER BY a0.id DESC"),
              Rows({"'a'|1"}));
    EXPECT_EQ(run(chain("COUNT(*), SUM(a63.n)", 64, join)), Rows({"3|6"}));
    EXPECT_EQ(run(chain("a0.s, COUNT(*)", 64, join) + " GROUP BY a0.s ORDER BY a0.s LIMIT 1"), Rows({"'x'|1"}));
  }
}

// A pipeline of 63 hash joins keeps only the files of the stages at work
// open, not 32 partition files for every stage: it runs within the common
// limit of 1024 open files.
TEST_F(ManyTablesTest, SixtyFourHashJoinsWithinAThousandOpenFiles) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Rows rows = run(chain("a0.id, a63.n", 64, right_by_k));
  Rows left = run(chain("a0.id, a63.n", 64, left_by_k));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::sort(rows.begin(), rows.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(rows, Rows({"'a'|1", "'b'|2", "'c'|3"}));
  EXPECT_EQ(left, rows);
}

TEST_F(ManyTablesTest, ExplainOfSixtyFourTables) {
  const Rows plan = run("EXPLAIN " + chain("a0.id", 64, by_id));
  ASSERT_EQ(plan.size(), 63u * 3 + 1) << plan[0];
  EXPECT_EQ(plan.front(), "'JOIN INNER (index nested-loop)'");
  EXPECT_EQ(plan[1], "'  on: a62.id = a63.id'");
  EXPECT_EQ(plan[63 * 2], "'" + std::string(63 * 2, ' ') + "SCAN a0'");
  EXPECT_EQ(plan.back(), "'  POINT LOOKUP a63.id = a62.id'");
  EXPECT_EQ(run("EXPLAIN " + chain("COUNT(*)", 64, mixed)).size(), 2 + 63u * 3 + 1);
}

TEST_F(ManyTablesTest, MoreThanSixtyFourTablesAreRefusedBeforeAnyRead) {
  for (size_t tables : {65, 66, 1000, 20000}) {
    const std::string expected =
        "error: sql error: too many tables in one statement: " + std::to_string(tables) + " (at most 64)";
    for (auto join : {by_id, left_by_k, right_by_k, mixed}) {
      EXPECT_EQ(run(chain("a0.id", tables, join)), Rows({expected})) << tables;
      EXPECT_EQ(run("EXPLAIN " + chain("a0.id", tables, join)), Rows({expected})) << tables;
      EXPECT_EQ(run(chain("COUNT(*)", tables, join) + " GROUP BY a0.s"), Rows({expected})) << tables;
    }
    // Before any table is looked up, let alone read.
    EXPECT_EQ(run(chain("a0.id", tables, by_id) + " JOIN missing m ON m.id = a0.id"),
              Rows({"error: sql error: too many tables in one statement: " + std::to_string(tables + 1) +
                    " (at most 64)"}));
  }
}

// The most NOTs in a row that the parser takes after `prefix`.
std::string most_nots(const std::string& prefix, const std::string& condition) {
  std::string nots;
  while (true) {
    const std::string next = nots + "NOT ";
    bool parses = true;
    try {
      sql::parser::parse_sql(prefix + next + condition);
    } catch (const Error&) {
      parses = false;
    }
    if (!parses) break;
    nots = next;
  }
  return prefix + nots + condition;
}

// The most pairs of parentheses around `condition` that the parser takes.
std::string most_parens(const std::string& prefix, const std::string& condition) {
  size_t n = 0;
  auto with = [&](size_t k) { return prefix + std::string(k, '(') + condition + std::string(k, ')'); };
  while (true) {
    bool parses = true;
    try {
      sql::parser::parse_sql(with(n + 1));
    } catch (const Error&) {
      parses = false;
    }
    if (!parses) break;
    ++n;
  }
  return with(n);
}

TEST_F(ManyTablesTest, DeepestConditionsOverSixtyFourTables) {
  const std::string from = chain("a0.id", 64, mixed);
  // Odd counts of NOT negate: the condition holds for b and c alone.
  const std::string nots = most_nots(from + " WHERE ", "a63.n = 1");
  ASSERT_GE(nots.size(), from.size() + 60 * 4);
  const size_t count = (nots.size() - from.size() - std::string(" WHERE a63.n = 1").size()) / 4;
  EXPECT_EQ(run(nots + " ORDER BY a0.id"), count % 2 == 1 ? Rows({"'b'", "'c'"}) : Rows({"'a'"}));
  EXPECT_EQ(run("EXPLAIN " + nots).size(), 1 + 63u * 3 + 1);

  const std::string parens = most_parens(from + " WHERE ", "a0.n = 2 OR (a63.k = 3 AND NOT a0.s = 'x')");
  EXPECT_EQ(run(parens + " ORDER BY a0.id"), Rows({"'b'", "'c'"}));
  EXPECT_EQ(run("EXPLAIN " + parens).size(), 1 + 63u * 3 + 1);
}

// Conditions of any length: a chain of 20,000 terms and an IN list of
// 100,000 values, over a join, run and explained.
TEST_F(ManyTablesTest, VeryLongConditions) {
  std::string terms = "a0.n = 0";
  for (int i = 1; i < 20000; ++i) terms += i % 2 == 0 ? " OR a1.k = " + std::to_string(i) : " AND a0.n > -1";
  std::string list = "a1.n IN (";
  for (int i = 0; i < 100000; ++i) list += std::to_string(i % 2 == 0 ? i + 100 : 2) + (i + 1 < 100000 ? ", " : ")");
  for (auto join : {by_id, left_by_k}) {
    const std::string from = chain("a0.id", 2, join);
    EXPECT_EQ(run(from + " WHERE " + terms + " ORDER BY a0.id"), Rows({"'b'"}));
    EXPECT_EQ(run(from + " WHERE " + list), Rows({"'b'"}));
    for (const std::string& where : {terms, list}) {
      const Rows plan = run("EXPLAIN " + from + " WHERE " + where);
      EXPECT_GE(plan.size(), 5u) << plan[0].substr(0, 200);
      EXPECT_EQ(plan[0].find("error"), std::string::npos) << plan[0].substr(0, 200);
    }
  }
}

}  // namespace many_tables_test
}  // namespace
}  // namespace vorlakdb::testing
