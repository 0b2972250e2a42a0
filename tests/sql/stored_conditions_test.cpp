// Conditions tested on stored payloads: every verdict must be the one the
// evaluation of the decoded row gives, over rows with NULLs, both kinds of
// constants, both operand orders and nested AND, OR and NOT; kinds not
// tested in place must give no verdict.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/payload.h"
#include "sql/exec.h"
#include "sql/parser.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "sql/stored_conditions.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace stored_conditions_test {

using sql::exec::RExpr;
using sql::exec::StoredConditions;

class StoredConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.exec({"CREATE TABLE t (a text, b int64, f float64, c text)"}); }

  // The table conjuncts of `where` on t.
  sql::exec::ResolvedQuery resolve(const std::string& where) {
    statement_ = sql::parser::parse_sql("SELECT a FROM t WHERE " + where);
    const sql::ast::SelectStmt& select = *std::get<sql::ast::Statement::Select>(statement_.v).body;
    return sql::exec::resolve_query(db_.db(), select);
  }

  SqlDb db_{fast_options()};
  sql::ast::Statement statement_;
};

std::vector<db::Record> sample_rows() {
  std::vector<db::Record> rows;
  const std::vector<Value> texts = {Value(), Value::text(""), Value::text("m"), Value::text("ma"),
                                    Value::text("z\xc3\xa9"), Value::text("M")};
  const std::vector<Value> ints = {Value(), Value::int64(-5), Value::int64(3), Value::int64(1LL << 40)};
  for (const Value& a : texts) {
    for (const Value& b : ints) {
      rows.push_back(db::Record{{"a", a}, {"b", b}, {"f", Value::float64(1.5)}, {"c", Value::text("q")}});
    }
  }
  return rows;
}

TEST_F(StoredConditionsTest, VerdictsAreThoseOfTheDecodedRow) {
  const std::vector<std::string> wheres = {
      "a = 'm'", "a <> 'm'", "a < 'ma'", "a <= 'm'", "a > 'M'", "a >= ''", "'m' < a", "'ma' >= a",
      "b = 3", "b <> 3", "b < 0", "b <= 3", "b > -5", "b >= 1099511627776", "3 > b", "-5 <= b",
      "a IS NULL", "b IS NOT NULL", "a IN ('m', 'ma')", "a NOT IN ('m', NULL)", "b IN (3, NULL)",
      "b NOT IN (-5, 3)", "a = 'm' OR b = 3", "NOT (a = 'm' OR b IS NULL)", "a > 'a' AND b < 10 AND a IS NOT NULL",
      "(a = 'z\xc3\xa9' OR b > 0) AND NOT (b = 1099511627776)",
  };
  const schema::TableSchema schema = *db_.db().table_schema("t");
  const std::vector<db::Record> rows = sample_rows();
  for (const std::string& where : wheres) {
    const sql::exec::ResolvedQuery query = resolve(where);
    const std::vector<RExpr>& conjuncts = query.table_filters[0];
    const std::vector<std::string_view> names = {"a", "b"};
    const db::ColumnSelection selection(schema.columns, names, schema.has_implicit_id());
    const std::optional<StoredConditions> stored =
        StoredConditions::make(schema, 0, conjuncts, selection.names());
    ASSERT_TRUE(stored.has_value()) << where;
    std::vector<size_t> at(selection.size());
    for (const db::Record& row : rows) {
      const std::string payload = db::encode_record_ordered(schema.columns, row);
      ASSERT_TRUE(selection.locate(payload, at));
      const db::Record* slots[1] = {&row};
      const bool expected = sql::exec::eval_all(sql::exec::RowView(slots), conjuncts);
      const std::optional<bool> verdict = stored->all_true(payload, at);
      ASSERT_TRUE(verdict.has_value()) << where;
      EXPECT_EQ(*verdict, expected) << where << " a=" << row.at("a").debug()
                                    << " b=" << row.at("b").debug();
    }
  }
}

TEST_F(StoredConditionsTest, OtherKindsGiveNoVerdictOrAreNotTaken) {
  const schema::TableSchema schema = *db_.db().table_schema("t");
  const std::vector<std::string_view> names = {"a", "b", "c", "f"};
  const db::ColumnSelection selection(schema.columns, names, schema.has_implicit_id());
  // Constants or columns not compared in place (a constant of another kind
  // than the column's, two columns, the implicit id): not taken.
  for (const char* where : {"f > 1", "b > 1.5", "a = c", "id = 'x'", "a IN ('x', 3)"}) {
    const sql::exec::ResolvedQuery query = resolve(where);
    EXPECT_FALSE(StoredConditions::make(schema, 0, query.table_filters[0], selection.names()).has_value())
        << where;
  }
  // A stored kind other than the constant's (a Float64 written where the
  // schema says int64, text that is not UTF-8): no verdict, so that the
  // decoded evaluation decides, or fails.
  const sql::exec::ResolvedQuery query = resolve("b = 3 OR a = 'x'");
  const std::optional<StoredConditions> stored =
      StoredConditions::make(schema, 0, query.table_filters[0], selection.names());
  ASSERT_TRUE(stored.has_value());
  std::vector<size_t> at(selection.size());
  const db::Record odd{{"a", Value::text("x")}, {"b", Value::float64(3.0)}, {"c", Value()}, {"f", Value()}};
  const std::string payload = db::encode_record_ordered(schema.columns, odd);
  ASSERT_TRUE(selection.locate(payload, at));
  EXPECT_FALSE(stored->all_true(payload, at).has_value());

  std::string bad_text = db::encode_record_ordered(
      schema.columns, db::Record{{"a", Value::text("@@")}, {"b", Value::int64(4)}, {"c", Value()}, {"f", Value()}});
  bad_text.replace(bad_text.find("@@"), 2, "\xff\xfe");
  ASSERT_TRUE(selection.locate(bad_text, at));
  EXPECT_FALSE(stored->all_true(bad_text, at).has_value());
}

}  // namespace stored_conditions_test
}  // namespace
}  // namespace vorlakdb::testing
