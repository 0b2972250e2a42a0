// Join keys of every kind against every kind: INNER, LEFT and RIGHT joins
// pair the same rows whichever strategy runs (a probe by implicit id or by
// index, a hash join in memory or in one-record chunks), and those rows
// are the ones an equality probe defines: numbers by numeric value (a
// float zero of either sign as 0), a Text met by a Timestamp, Date or Time
// column parsed as that type (a text that does not parse joins nothing),
// anything else only with its own kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jsonio/json.h"
#include "support/sql_helpers.h"
#include "value/datetime.h"

namespace vorlakdb::testing {
namespace {
namespace join_keys_test {

using Rows = std::vector<std::string>;

struct KeyColumn {
  const char* name;
  ColumnType type;
  std::vector<Value> values;
};

const int64_t kTwoDays = int64_t{2} * 86'400'000'000;

const std::vector<KeyColumn>& key_columns() {
  static const std::vector<KeyColumn> columns = {
      {"b", ColumnType::Bool, {Value::boolean(true), Value::boolean(false)}},
      {"i", ColumnType::Int64, {Value::int64(0), Value::int64(2), Value::int64(kTwoDays)}},
      {"f", ColumnType::Float64,
       {Value::float64(-0.0), Value::float64(0.0), Value::float64(2.0), Value::float64(2.5)}},
      {"s", ColumnType::Text,
       {Value::text("2"), Value::text("1970-01-03"), Value::text("1970-01-01 00:00:00.000002"),
        Value::text("00:00:00.000002"), Value::text("x"), Value::text("1970-01-03T00:00:00Z")}},
      {"x", ColumnType::Blob, {Value::blob("2"), Value::blob(std::string(1, '\2'))}},
      {"ts", ColumnType::Timestamp, {Value::timestamp(0), Value::timestamp(2), Value::timestamp(kTwoDays)}},
      {"j", ColumnType::Json, {Value::json(jsonio::Json::uint(2)), Value::json(jsonio::Json::string("2"))}},
      {"v", ColumnType::Vector, {Value::vector({2.0f, 0.0f}), Value::vector({0.0f, 0.0f})}},
      {"d", ColumnType::Date, {Value::date(0), Value::date(2)}},
      {"t", ColumnType::Time, {Value::time(0), Value::time(2)}},
  };
  return columns;
}

// Ids that are also texts the other kinds may match.
const std::vector<std::string> kLeftIds = {"2",  "1970-01-03", "1970-01-01 00:00:00.000002", "00:00:00.000002",
                                           "x",  "l5",         "l6",                         "l7"};
const std::vector<std::string> kRightIds = {"2", "1970-01-03", "00:00:00.000002", "1970-01-01 00:00:00.000002",
                                            "r4", "x", "r6"};

struct Row {
  std::string id;
  db::Record record;  // with "id" = Text(id), for the reference
};

// Row k of a table: column c holds value (k + shift) of its values and a
// NULL, cycling, so that every value appears in both tables.
std::vector<Row> rows_of(const std::vector<std::string>& ids, size_t shift) {
  std::vector<Row> rows;
  for (size_t k = 0; k < ids.size(); ++k) {
    Row row{ids[k], {}};
    for (const KeyColumn& c : key_columns()) {
      const size_t pick = (k + shift) % (c.values.size() + 1);
      row.record[c.name] = pick < c.values.size() ? c.values[pick] : Value::null();
    }
    row.record["n"] = Value::int64(static_cast<int64_t>(k));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether a left value joins a right value of a column of type `right`.
bool joins(const Value& l, const Value& r, ColumnType right) {
  if (l.is_null() || r.is_null()) return false;
  auto number = [](const Value& v, double& out) {
    switch (v.tag()) {
      case Value::Tag::Int64: out = static_cast<double>(v.as_int64()); return true;
      case Value::Tag::Float64: out = v.as_float64(); return true;
      case Value::Tag::Timestamp: out = static_cast<double>(v.as_timestamp()); return true;
      default: return false;
    }
  };
  double x = 0;
  double y = 0;
  if (number(l, x) && number(r, y)) return x == y;
  if (l.tag() == Value::Tag::Text && l.tag() != r.tag()) {
    const std::string& text = l.as_text();
    switch (right) {
      case ColumnType::Timestamp: return value::parse_timestamp_str(text) == r.as_timestamp();
      case ColumnType::Date: return value::parse_date_str(text) == r.as_date();
      case ColumnType::Time: return value::parse_time_str(text) == r.as_time();
      default: return false;
    }
  }
  return l.tag() == r.tag() && l == r;
}

const char* kind_sql(int kind) { return kind == 0 ? "JOIN" : kind == 1 ? "LEFT JOIN" : "RIGHT JOIN"; }

// SELECT l.n, r.n FROM l <kind> r ON l.<lc> = r.<rc>, as the nested loop
// over `joins` gives it, sorted.
Rows reference(const std::vector<Row>& left, const std::vector<Row>& right, const std::string& lc,
               const std::string& rc, ColumnType rc_type, int kind) {
  Rows out;
  std::set<size_t> right_matched;
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      if (!joins(l.record.at(lc), right[j].record.at(rc), rc_type)) continue;
      matched = true;
      right_matched.insert(j);
      out.push_back(std::to_string(l.record.at("n").as_int64()) + "|" +
                    std::to_string(right[j].record.at("n").as_int64()));
    }
    if (!matched && kind == 1) out.push_back(std::to_string(l.record.at("n").as_int64()) + "|NULL");
  }
  if (kind == 2) {
    for (size_t j = 0; j < right.size(); ++j) {
      if (!right_matched.count(j)) out.push_back("NULL|" + std::to_string(right[j].record.at("n").as_int64()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

db::DbOptions options(uint64_t budget) {
  db::DbOptions o = fast_options();
  o.memory.query_working_bytes = budget;
  return o;
}

// Tables l, r (no index) and rx (the same records, an index on every key
// column), at a working budget that keeps every hash partition in memory
// and at one (T = 1) that splits them and joins one record per chunk.
TEST(JoinKeysTest, EveryKindAgainstEveryKindOnEveryStrategy) {
  const std::vector<Row> left = rows_of(kLeftIds, 0);
  std::vector<Row> right = rows_of(kRightIds, 3);
  std::vector<schema::Column> columns;
  std::vector<std::string> indexed;
  for (const KeyColumn& c : key_columns()) {
    columns.push_back(column(c.name, c.type));
    indexed.push_back(c.name);
  }
  columns.push_back(column("n", ColumnType::Int64));

  std::vector<std::pair<std::string, ColumnType>> keys = {{"id", ColumnType::Text}};
  for (const KeyColumn& c : key_columns()) keys.emplace_back(c.name, c.type);

  for (uint64_t budget : {uint64_t{16} << 20, uint64_t{1}}) {
    SqlDb db(options(budget));
    db.db().create_table(table("l", columns));
    db.db().create_table(table("r", columns));
    db.db().create_table(table("rx", columns, indexed));
    std::vector<FixtureChange> changes;
    for (const Row& row : left) changes.push_back(FixtureChange{"l", row.id, row.record});
    for (const char* name : {"r", "rx"}) {
      for (const Row& row : right) changes.push_back(FixtureChange{name, row.id, row.record});
    }
    db.fixture().commit(changes);

    std::vector<Row> left_ref = left;
    std::vector<Row> right_ref = right;
    for (Row& row : left_ref) row.record["id"] = Value::text(row.id);
    for (Row& row : right_ref) row.record["id"] = Value::text(row.id);

    size_t pairs = 0;
    for (const auto& [lc, lc_type] : keys) {
      for (const auto& [rc, rc_type] : keys) {
        for (int kind = 0; kind < 3; ++kind) {
          const Rows expected = reference(left_ref, right_ref, lc, rc, rc_type, kind);
          if (kind == 0) pairs += expected.size();
          for (const char* r : {"r", "rx"}) {
            const std::string sql = std::string("SELECT l.n, q.n FROM l ") + kind_sql(kind) + " " + r +
                                    " q ON l." + lc + " = q." + rc;
            Rows got = db.rows(sql);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << sql << " (budget " << budget << ")";
          }
        }
      }
    }
    // The data does pair across kinds: the matrix is not all empty.
    EXPECT_GT(pairs, 100u);
  }
}

// The conversions one by one, on both roads.
TEST(JoinKeysTest, TextMetByDateTimeKinds) {
  SqlDb db;
  db.db().create_table(table("a", {column("s", ColumnType::Text)}));
  for (const char* name : {"h", "x"}) {
    db.db().create_table(table(name,
                               {column("ts", ColumnType::Timestamp), column("d", ColumnType::Date),
                                column("t", ColumnType::Time)},
                               name[0] == 'x' ? std::vector<std::string>{"ts", "d", "t"} : std::vector<std::string>{}));
  }
  db.exec({"INSERT INTO a (id, s) VALUES ('a1', '2024-05-06'), ('a2', '2024-05-06 07:08:09'), "
           "('a3', '07:08:09'), ('a4', 'not a date'), ('a5', '')",
           "INSERT INTO h (id, ts, d, t) VALUES ('h1', '2024-05-06 07:08:09', '2024-05-06', '07:08:09'), "
           "('h2', '2024-05-06', '2024-05-07', '00:00:00')",
           "INSERT INTO x (id, ts, d, t) VALUES ('h1', '2024-05-06 07:08:09', '2024-05-06', '07:08:09'), "
           "('h2', '2024-05-06', '2024-05-07', '00:00:00')"});
  struct Case {
    const char* column;
    Rows inner;
  };
  for (const Case& c : std::vector<Case>{{"ts", {"'a1'|'h2'", "'a2'|'h1'"}},
                                         {"d", {"'a1'|'h1'"}},
                                         {"t", {"'a3'|'h1'"}}}) {
    for (const char* right : {"h", "x"}) {
      const std::string on = std::string(" ON a.s = q.") + c.column;
      Rows inner = db.rows(std::string("SELECT a.id, q.id FROM a JOIN ") + right + " q" + on + " ORDER BY a.id");
      EXPECT_EQ(inner, c.inner) << right << on;
      // Texts that do not parse join nothing.
      EXPECT_EQ(db.rows(std::string("SELECT a.id FROM a LEFT JOIN ") + right + " q" + on +
                        " WHERE q.id IS NULL AND a.id > 'a3' ORDER BY a.id"),
                Rows({"'a4'", "'a5'"}))
          << right << on;
    }
  }
}

}  // namespace join_keys_test
}  // namespace
}  // namespace vorlakdb::testing
