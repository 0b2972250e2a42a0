// Conditions tested on stored payloads: every verdict must be the one the
// evaluation of the decoded row gives, over rows with NULLs, text, integer
// and float constants (NaN, both zeros, the infinities, integers beside
// floats), both operand orders and nested AND, OR and NOT; kinds not tested
// in place must give no verdict. Scans that test in place must return the
// rows of scans that decode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/payload.h"
#include "sql/bind.h"
#include "sql/dispatch.h"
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

  // The table conjuncts of `where` on t, its placeholders bound to `params`.
  sql::exec::ResolvedQuery resolve(const std::string& where, std::vector<Value> params = {}) {
    statement_ = sql::parser::parse_sql("SELECT a FROM t WHERE " + where);
    sql::exec::bind_statement(statement_, sql::exec::SqlParams::positional(std::move(params)), 0);
    const sql::ast::SelectStmt& select = *std::get<sql::ast::Statement::Select>(statement_.v).body;
    return sql::exec::resolve_query(db_.db(), select);
  }

  SqlDb db_{fast_options()};
  sql::ast::Statement statement_;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Float values where the comparison rules have corners.
std::vector<Value> sample_floats() {
  return {Value(),
          Value::float64(0.0),
          Value::float64(-0.0),
          Value::float64(1.5),
          Value::float64(3.0),
          Value::float64(-2.5),
          Value::float64(kInf),
          Value::float64(-kInf),
          Value::float64(kNaN),
          Value::float64(-kNaN),
          Value::float64(9223372036854775808.0),
          Value::float64(-9223372036854775808.0),
          Value::float64(9007199254740992.0),
          Value::float64(1e300)};
}

std::vector<db::Record> sample_rows() {
  std::vector<db::Record> rows;
  const std::vector<Value> texts = {Value(), Value::text(""), Value::text("m"), Value::text("ma"),
                                    Value::text("z\xc3\xa9"), Value::text("M")};
  const std::vector<Value> ints = {Value(),
                                   Value::int64(-5),
                                   Value::int64(3),
                                   Value::int64(1LL << 40),
                                   Value::int64(0),
                                   Value::int64(9007199254740993LL),
                                   Value::int64(std::numeric_limits<int64_t>::max()),
                                   Value::int64(std::numeric_limits<int64_t>::min())};
  const std::vector<Value> floats = sample_floats();
  size_t n = 0;
  for (const Value& a : texts) {
    for (const Value& b : ints) {
      for (const Value& f : floats) {
        // Every text beside every integer, and every integer beside every
        // float.
        if (a.is_null() || n++ % 3 == 0) {
          rows.push_back(db::Record{{"a", a}, {"b", b}, {"f", f}, {"c", Value::text("q")}});
        }
      }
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
      // Floats, and integers beside floats.
      "f > 1", "f = 0", "f = 0.0", "f = -0.0", "f <> -0.0", "f < 3", "f >= -2.5", "f <= 1.5", "3.0 > f",
      "0 <= f", "-0.0 < f", "f = 9223372036854775807", "f < -9223372036854775807", "f = 9007199254740993",
      "b > 1.5", "b = 3.0", "b < -0.0", "b >= 0.0", "b = 9007199254740992.0", "-4.5 < b", "b <> 1e300",
      "f IN (0, 1.5, NULL)", "f NOT IN (3, -2.5)", "f IN (-0.0)", "b IN (3.0, 0.5, -5)", "b NOT IN (0.0, NULL)",
      "f > 1 AND b < 4", "NOT (f = 0 OR b = 3.0)", "f IS NULL OR f < 0", "a = 'm' OR f > 2 OR b IN (3, 0.0)",
  };
  const schema::TableSchema schema = *db_.db().table_schema("t");
  const std::vector<db::Record> rows = sample_rows();
  // The same leaves with constants SQL cannot write: NaN, the infinities.
  std::vector<std::pair<std::string, std::vector<Value>>> cases;
  for (const std::string& where : wheres) cases.push_back({where, {}});
  for (const Value& c : sample_floats()) {
    if (c.is_null()) continue;
    for (const char* where : {"f = ?", "f < ?", "f >= ?", "? > f", "b <> ?", "b < ?", "? <= b",
                              "f IN (?, 1.5)", "b NOT IN (?, 3)"}) {
      cases.push_back({where, {c}});
    }
  }
  for (const auto& [where, params] : cases) {
    const sql::exec::ResolvedQuery query = resolve(where, params);
    const std::vector<RExpr>& conjuncts = query.table_filters[0];
    const std::vector<std::string_view> names = {"a", "b", "f"};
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
      EXPECT_EQ(*verdict, expected) << where << " (" << (params.empty() ? "" : params[0].debug())
                                    << ") a=" << row.at("a").debug() << " b=" << row.at("b").debug()
                                    << " f=" << row.at("f").debug();
    }
  }
}

TEST_F(StoredConditionsTest, OtherKindsGiveNoVerdictOrAreNotTaken) {
  const schema::TableSchema schema = *db_.db().table_schema("t");
  const std::vector<std::string_view> names = {"a", "b", "c", "f"};
  const db::ColumnSelection selection(schema.columns, names, schema.has_implicit_id());
  // Constants or columns not compared in place (a constant of another kind
  // than the column's, two columns, the implicit id): not taken.
  for (const char* where : {"f > 'x'", "a > 1", "b = 'x'", "a = c", "f = b", "id = 'x'", "a IN ('x', 3)",
                            "f IN (1.5, 'x')", "b IN (1, TRUE)"}) {
    const sql::exec::ResolvedQuery query = resolve(where);
    EXPECT_FALSE(StoredConditions::make(schema, 0, query.table_filters[0], selection.names()).has_value())
        << where;
  }
  // A stored kind other than the constant's (text or a timestamp written
  // where the schema says int64, text that is not UTF-8): no verdict, so
  // that the decoded evaluation decides, or fails.
  const sql::exec::ResolvedQuery query = resolve("b = 3 OR a = 'x'");
  const std::optional<StoredConditions> stored =
      StoredConditions::make(schema, 0, query.table_filters[0], selection.names());
  ASSERT_TRUE(stored.has_value());
  std::vector<size_t> at(selection.size());
  for (const Value& b : {Value::text("3"), Value::timestamp(3)}) {
    const db::Record odd{{"a", Value::text("x")}, {"b", b}, {"c", Value()}, {"f", Value()}};
    const std::string payload = db::encode_record_ordered(schema.columns, odd);
    ASSERT_TRUE(selection.locate(payload, at));
    EXPECT_FALSE(stored->all_true(payload, at).has_value()) << b.debug();
  }

  std::string bad_text = db::encode_record_ordered(
      schema.columns, db::Record{{"a", Value::text("@@")}, {"b", Value::int64(4)}, {"c", Value()}, {"f", Value()}});
  bad_text.replace(bad_text.find("@@"), 2, "\xff\xfe");
  ASSERT_TRUE(selection.locate(bad_text, at));
  EXPECT_FALSE(stored->all_true(bad_text, at).has_value());
}

// Scans that test float conditions in place (SELECT * and named columns,
// over checkpointed and delta rows) return the rows of the same scans made
// to decode every row: an OR with a condition on the implicit id, which is
// never tested in place and holds for no row, leaves the rows as they are.
TEST(StoredConditionsScanTest, InPlaceScansReturnTheRowsOfDecodingScans) {
  db::DbOptions options = fast_options();
  options.memory.scan_batch_rows = 8;
  SqlDb db(options);
  db.exec({"CREATE TABLE t (b int64, f float64, s text)"});
  const std::vector<Value> floats = sample_floats();
  const std::vector<Value> ints = {Value(), Value::int64(0), Value::int64(3), Value::int64(-7),
                                   Value::int64(std::numeric_limits<int64_t>::max())};
  const std::string insert = "INSERT INTO t (id, b, f, s) VALUES (?, ?, ?, 'x')";
  int n = 0;
  auto add_rows = [&](int copies) {
    for (int copy = 0; copy < copies; ++copy) {
      for (const Value& f : floats) {
        // A float64 column takes no NaN.
        if (!f.is_null() && std::isnan(f.as_float64())) continue;
        const memory::MemoryPermit permit = db.db().acquire_query_memory();
        const std::string id = "r" + std::to_string(1000 + n);
        const std::vector<Value> params = {Value::text(id), ints[n % ints.size()], f};
        sql::exec::execute_positional(db.db(), insert, params);
        ++n;
      }
    }
  };
  add_rows(2);
  db.db().checkpoint();
  add_rows(2);
  db.exec({"UPDATE t SET f = -0.0 WHERE b = 3", "DELETE FROM t WHERE b = -7 AND f > 0"});

  auto rows = [&](const std::string& sql, const std::vector<Value>& params) {
    const memory::MemoryPermit permit = db.db().acquire_query_memory();
    return row_texts(sql::exec::execute_positional(db.db(), sql, params));
  };
  std::vector<std::pair<std::string, std::vector<Value>>> cases = {
      {"f > 1", {}}, {"f = 0", {}}, {"f = -0.0", {}}, {"b < 0.5", {}}, {"f IN (0, 3, NULL)", {}},
      {"NOT (f < 3) OR b = 3.0", {}}, {"f IS NOT NULL AND b <> -0.0", {}},
  };
  for (const Value& c : floats) {
    if (c.is_null()) continue;
    for (const char* where : {"f = ?", "f < ?", "f >= ?", "b > ?", "f <> ? AND b IS NOT NULL"}) {
      cases.push_back({where, {c}});
    }
  }
  for (const auto& [where, params] : cases) {
    for (const char* columns : {"*", "id, f"}) {
      const std::string select = std::string("SELECT ") + columns + " FROM t WHERE ";
      const std::vector<std::string> in_place = rows(select + where, params);
      const std::vector<std::string> decoded = rows(select + "(" + where + ") OR id = 'none'", params);
      EXPECT_EQ(in_place, decoded) << select << where << " " << (params.empty() ? "" : params[0].debug());
    }
  }
}

}  // namespace stored_conditions_test
}  // namespace
}  // namespace vorlakdb::testing
