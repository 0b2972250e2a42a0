// Parameter binding: placeholders filled in text order, CURRENT_TIMESTAMP
// outside defaults, LIMIT/OFFSET counts, and every refusal.
#include "sql/bind.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"
#include "support/helpers.h"

namespace vorlakdb::sql::exec {
namespace {
namespace bind_test {

using parser::parse_sql;
using testing::error_of;

// A fixed clock passed to every bind, so CURRENT_TIMESTAMP and NOW() become
// Timestamp(1700000000000000) in the expected trees.
constexpr int64_t kNow = 1'700'000'000'000'000;

// Parses, binds and renders the statement. Any throw from parse or bind reaches the caller.
std::string bound(std::string_view sql, const SqlParams& params) {
  ast::Statement s = parse_sql(sql);
  bind_statement(s, params, kNow);
  return ast::debug_string(s);
}

// The InvalidArgument message binding `sql` throws, or "<bound>".
std::string failure(std::string_view sql, const SqlParams& params) {
  ast::Statement s = parse_sql(sql);
  // A kind other than InvalidArgument is reported as a failure, but its text is still returned for
  // the message check.
  auto e = error_of([&] { bind_statement(s, params, kNow); });
  if (!e.has_value()) return "<bound>";
  EXPECT_EQ(e->kind(), ErrorKind::InvalidArgument) << sql;
  return e->text();
}

SqlParams ints(std::initializer_list<int64_t> values) {
  SqlParams::Positional list;
  for (int64_t v : values) list.push_back(Value::int64(v));
  return SqlParams::positional(std::move(list));
}

TEST(Bind, PositionalParametersInTextOrder) {
  struct Case {
    const char* sql;
    SqlParams params;
    const char* tree;
  };
  // ? and %s are both positional and share one counter in text order, across WHERE, HAVING, LIMIT
  // and OFFSET. LIMIT/OFFSET parameters turn into Count(n), not Bound. CURRENT_TIMESTAMP stays as
  // it is inside DEFAULT but is replaced by the clock value in other places. With no placeholders,
  // an empty list or an empty named map binds fine.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = ? AND b IN (?, %s) HAVING COUNT(*) > ? LIMIT ? OFFSET ?", ints({1, 2, 3, 4, 5, 6}),
       "Select { items: [a], from: t, where: And(Compare(a = Bound(Int64(1))), In(b, [Bound(Int64(2)), "
       "Bound(Int64(3))])), having: Compare(Count(*) > Bound(Int64(4))), limit: Count(5), offset: Count(6) }"},
      {"SELECT a FROM t WHERE ? < a OR NOT (b = ? AND c IS NULL) LIMIT 3", ints({1, 2}),
       "Select { items: [a], from: t, where: Or(Compare(Bound(Int64(1)) < a), Not(And(Compare(b = Bound(Int64(2))), "
       "IsNull(c)))), limit: Count(3) }"},
      {"UPDATE t SET x = ?, y = y + ? WHERE id = ?", ints({1, 2, 3}),
       "Update { table: t, assignments: [x = Bound(Int64(1)), y = y + Bound(Int64(2))], "
       "where: Compare(id = Bound(Int64(3))) }"},
      {"INSERT INTO t VALUES (?, 'x', ?), (%s, ?, NULL)", ints({1, 2, 3, 4}),
       "Insert { table: t, rows: [[Bound(Int64(1)), Str(\"x\"), Bound(Int64(2))], "
       "[Bound(Int64(3)), Bound(Int64(4)), Null]] }"},
      {"DELETE FROM t WHERE a = ?", ints({7}), "Delete { table: t, where: Compare(a = Bound(Int64(7))) }"},
      {"EXPLAIN SELECT a FROM t WHERE a = ? LIMIT ?", ints({1, 0}),
       "Explain { items: [a], from: t, where: Compare(a = Bound(Int64(1))), limit: Count(0) }"},
      {"CREATE TABLE t (a int DEFAULT ?, b int, c timestamp DEFAULT CURRENT_TIMESTAMP, d int DEFAULT ?)",
       ints({1, 2}),
       "CreateTable { table: t, columns: [ColumnDef { name: a, type: int64, default: Bound(Int64(1)) }, "
       "ColumnDef { name: b, type: int64 }, ColumnDef { name: c, type: timestamp, default: CurrentTimestamp }, "
       "ColumnDef { name: d, type: int64, default: Bound(Int64(2)) }] }"},
      {"ALTER TABLE t ADD c int DEFAULT ?", ints({9}),
       "AddColumn { table: t, column: ColumnDef { name: c, type: int64, default: Bound(Int64(9)) } }"},
      {"INSERT INTO t VALUES (CURRENT_TIMESTAMP, NOW(), 5)", ints({}),
       "Insert { table: t, rows: [[Bound(Timestamp(1700000000000000)), Bound(Timestamp(1700000000000000)), Int(5)]] }"},
      {"UPDATE t SET a = NOW() WHERE b IN (CURRENT_TIMESTAMP)", ints({}),
       "Update { table: t, assignments: [a = Bound(Timestamp(1700000000000000))], "
       "where: In(b, [Bound(Timestamp(1700000000000000))]) }"},
      {"SELECT a FROM t WHERE b = 1", ints({}), "Select { items: [a], from: t, where: Compare(b = Int(1)) }"},
      {"DROP TABLE t", SqlParams::named({}), "DropTable { table: t }"},
  };
  for (const Case& c : cases) {
    // Running bound inside error_of turns a throw into a reported failure for that case instead of
    // ending the loop.
    auto e = error_of([&] { EXPECT_EQ(bound(c.sql, c.params), c.tree) << c.sql; });
    EXPECT_FALSE(e.has_value()) << c.sql << ": " << e->text();
  }
}

TEST(Bind, NamedParameters) {
  SqlParams params = SqlParams::named({{"v", Value::text("x")}, {"n", Value::int64(3)}, {"k", Value::null()}});
  // A name may be used many times: %(n)s fills both LIMIT and OFFSET. A NULL value binds as
  // Bound(Null) outside LIMIT/OFFSET.
  EXPECT_EQ(bound("SELECT a FROM t WHERE a = %(v)s OR b = %(v)s AND c IN (%(k)s) LIMIT %(n)s OFFSET %(n)s", params),
            "Select { items: [a], from: t, where: Or(Compare(a = Bound(Text(\"x\"))), And(Compare(b = Bound(Text(\"x\"))), "
            "In(c, [Bound(Null)]))), limit: Count(3), offset: Count(3) }");
  EXPECT_EQ(bound("INSERT INTO t VALUES (%(v)s, %(n)s, %(k)s, CURRENT_TIMESTAMP)", params),
            "Insert { table: t, rows: [[Bound(Text(\"x\")), Bound(Int64(3)), Bound(Null), "
            "Bound(Timestamp(1700000000000000))]] }");
}

// The first bind_expr takes "a". The second finds a Bound literal and takes nothing, so the next
// take_positional yields "b". After that every parameter is used, and params still holds both
// values.
TEST(Bind, BoundValuesAreCopiesAndBoundLiteralsStay) {
  SqlParams params = SqlParams::positional({Value::text("a"), Value::text("b")});
  ast::Statement s = parse_sql("SELECT a FROM t WHERE a = ?");
  Binder binder(params, kNow);
  binder.bind_expr(*std::get<ast::Statement::Select>(s.v).body->where_clause);
  // Binding again leaves the Bound literal alone and takes nothing.
  binder.bind_expr(*std::get<ast::Statement::Select>(s.v).body->where_clause);
  EXPECT_EQ(ast::debug_string(s), "Select { items: [a], from: t, where: Compare(a = Bound(Text(\"a\"))) }");
  EXPECT_EQ(binder.take_positional(), Value::text("b"));
  EXPECT_NO_THROW(binder.check_all_used());
  EXPECT_EQ(std::get<SqlParams::Positional>(params.v).size(), 2u);
}

TEST(Bind, Refusals) {
  struct Case {
    const char* sql;
    SqlParams params;
    const char* message;
  };
  // Mixing placeholder styles is refused both ways. Missing positional parameters are numbered
  // from 1. Named lookup is case-sensitive, so "X" does not fill %(x)s. For LIMIT/OFFSET, a
  // non-Int64 value (float 5.0, text, NULL) gets one message and a negative int another. Leftover
  // positionals are counted, and leftover names are listed as a, b although they were supplied as
  // b, a.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = ?", SqlParams::named({{"a", Value::int64(1)}}),
       "SQL uses positional placeholders but named parameters were supplied"},
      {"SELECT a FROM t WHERE a = ? AND b = ?", ints({1}), "missing positional SQL parameter 2"},
      {"SELECT a FROM t WHERE a = %(x)s", ints({}),
       "SQL uses named placeholder %(x)s but positional parameters were supplied"},
      {"SELECT a FROM t WHERE a = %(x)s", SqlParams::named({{"X", Value::int64(1)}}),
       "missing named SQL parameter 'x'"},
      {"SELECT a FROM t LIMIT ?", SqlParams::positional({Value::float64(5.0)}),
       "LIMIT/OFFSET parameter must be a non-negative int64"},
      {"SELECT a FROM t LIMIT ?", SqlParams::positional({Value::text("5")}),
       "LIMIT/OFFSET parameter must be a non-negative int64"},
      {"SELECT a FROM t LIMIT 1 OFFSET %(o)s", SqlParams::named({{"o", Value::null()}}),
       "LIMIT/OFFSET parameter must be a non-negative int64"},
      {"SELECT a FROM t LIMIT ?", ints({-1}), "LIMIT/OFFSET parameter must be non-negative"},
      {"DROP TABLE t", ints({1}), "1 unused positional SQL parameter(s)"},
      {"SELECT a FROM t WHERE a = ?", ints({1, 2, 3}), "2 unused positional SQL parameter(s)"},
      {"SELECT a FROM t", SqlParams::named({{"b", Value::int64(1)}, {"a", Value::int64(2)}}),
       "unused named SQL parameter(s): a, b"},
      {"SELECT a FROM t WHERE a = %(v)s", SqlParams::named({{"v", Value::int64(1)}, {"w", Value::int64(2)}}),
       "unused named SQL parameter(s): w"},
      // The walk's failure comes before the leftover check.
      {"SELECT a FROM t WHERE a = ? LIMIT ?", SqlParams::positional({Value::int64(1), Value::text("x"),
                                                                     Value::int64(3)}),
       "LIMIT/OFFSET parameter must be a non-negative int64"},
      // A DEFAULT placeholder takes a parameter like any other.
      {"CREATE TABLE t (a int DEFAULT ?)", ints({}), "missing positional SQL parameter 1"},
  };
  // failure returns "<bound>" when binding succeeds, so a case that should have been refused shows
  // that text in the mismatch.
  for (const Case& c : cases) EXPECT_EQ(failure(c.sql, c.params), c.message) << c.sql;
}

// A missing limit stays nullopt and Count(12) gives 12. A placeholder that was never bound throws
// a Sql error rather than an InvalidArgument one.
TEST(Bind, LimitToUsize) {
  EXPECT_EQ(limit_to_usize(std::nullopt), std::nullopt);
  EXPECT_EQ(limit_to_usize(ast::LimitValue{ast::LimitValue::Count{12}}), 12u);
  auto e = error_of([] { limit_to_usize(ast::LimitValue{ast::LimitValue::Positional{}}); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Sql);
}

}  // namespace bind_test
}  // namespace
}  // namespace vorlakdb::sql::exec
