// Literal conversion (written and bound literals, plain values, lookup
// coercion) and column definitions to schema columns.
#include "sql/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/column_def.h"
#include "sql/parser.h"
#include "support/helpers.h"
#include "value/datetime.h"
#include "value/json_form.h"

namespace vorlakdb::sql::values {
namespace {
namespace values_test {

using ast::Literal;
using testing::error_of;
using testing::parse_json;

// Builds each written-literal kind the tables use; lit_int, lit_float and lit_str move or copy
// their argument into the matching Literal alternative.
Literal lit_int(int64_t v) { return Literal{Literal::Int{v}}; }
Literal lit_float(double v) { return Literal{Literal::Float{v}}; }
Literal lit_str(std::string s) { return Literal{Literal::Str{std::move(s)}}; }
// Wraps an already-typed Value as a Bound literal, the form a supplied parameter takes, so the
// same conversion entry point can be tested for both written and bound input.
Literal bound(Value v) { return Literal{Literal::Bound{std::move(v)}}; }

// Day counts for 0001-01-01 and 9999-12-31 in the scale Date values use; the dereference assumes
// days_from_ymd yields a value for both ends of the range.
const int64_t kFirstDay = *value::days_from_ymd(1, 1, 1);
const int64_t kLastDay = *value::days_from_ymd(9999, 12, 31);

// The converted value's debug text, or the Sql error's message.
std::string convert(const Literal& literal, ColumnType type) {
  // Converts into one comparable string so each table row can state a success and a failure alike;
  // any exception other than Error escapes and fails the test.
  try {
    return literal_to_value(literal, type, "c").debug();
  } catch (const Error& e) {
    // Every refusal from literal_to_value must be a Sql error, not some other kind, so this is
    // checked on each failing row, not just the text.
    EXPECT_EQ(e.kind(), ErrorKind::Sql);
    // The "error: " prefix keeps a refusal from ever comparing equal to a debug string of a
    // converted value.
    return "error: " + e.text();
  }
}

// Written literals convert only into the column types each literal kind suits; for example Int
// 9007199254740993 (2^53 + 1) into Float64 rounds to 9007199254740992.0, and Str "1970-01-02
// 00:00:01.5" into Timestamp is 86400 s + 1.5 s = 86401500000 microseconds.
TEST(LiteralToValue, WrittenLiterals) {
  struct Case {
    Literal literal;
    ColumnType type;
    std::string result;
  };
  // Time accepts 0 through 86399999999 and refuses 86400000000, one full day of microseconds; Date
  // refuses one day past either end and 4294967296; a vector literal with 1e39 becomes inf rather
  // than being refused.
  const Case cases[] = {
      {Literal{Literal::Null{}}, ColumnType::Vector, "Null"},
      {Literal{Literal::Bool{true}}, ColumnType::Bool, "Bool(true)"},
      {Literal{Literal::Bool{true}}, ColumnType::Int64,
       "error: literal Bool(true) is not valid for column 'c' of type int64"},
      {Literal{Literal::Bool{false}}, ColumnType::Json,
       "error: literal Bool(false) is not valid for column 'c' of type json"},
      {lit_int(-7), ColumnType::Int64, "Int64(-7)"},
      {lit_int(9007199254740993), ColumnType::Float64, "Float64(9007199254740992.0)"},
      {lit_int(-5), ColumnType::Timestamp, "Timestamp(-5)"},
      {lit_int(86399999999), ColumnType::Time, "Time(86399999999)"},
      {lit_int(0), ColumnType::Time, "Time(0)"},
      {lit_int(86400000000), ColumnType::Time,
       "error: time literal out of range for 'c': 0..86400000000 microseconds"},
      {lit_int(-1), ColumnType::Time, "error: time literal out of range for 'c': 0..86400000000 microseconds"},
      {lit_int(kFirstDay), ColumnType::Date, "Date(" + std::to_string(kFirstDay) + ")"},
      {lit_int(kLastDay), ColumnType::Date, "Date(" + std::to_string(kLastDay) + ")"},
      {lit_int(kFirstDay - 1), ColumnType::Date,
       "error: date literal out of range for 'c': expected a day count within years 1..9999"},
      {lit_int(kLastDay + 1), ColumnType::Date,
       "error: date literal out of range for 'c': expected a day count within years 1..9999"},
      {lit_int(4294967296), ColumnType::Date,
       "error: date literal out of range for 'c': expected a day count within years 1..9999"},
      {lit_int(5), ColumnType::Text, "error: literal Int(5) is not valid for column 'c' of type text"},
      {lit_int(5), ColumnType::Json, "error: literal Int(5) is not valid for column 'c' of type json"},
      {lit_int(5), ColumnType::Bool, "error: literal Int(5) is not valid for column 'c' of type bool"},
      {lit_float(2.5), ColumnType::Float64, "Float64(2.5)"},
      {lit_float(2.0), ColumnType::Int64, "error: literal Float(2.0) is not valid for column 'c' of type int64"},
      {lit_str("it's"), ColumnType::Text, "Text(\"it's\")"},
      {lit_str("12"), ColumnType::Int64, "error: literal Str(\"12\") is not valid for column 'c' of type int64"},
      {lit_str("x"), ColumnType::Blob, "error: literal Str(\"x\") is not valid for column 'c' of type blob"},
      {lit_str("1970-01-02 00:00:01.5"), ColumnType::Timestamp, "Timestamp(86401500000)"},
      {lit_str("1970-01-02T00:00:01Z"), ColumnType::Timestamp, "Timestamp(86401000000)"},
      {lit_str("1970-01-02"), ColumnType::Timestamp, "Timestamp(86400000000)"},
      {lit_str("yesterday"), ColumnType::Timestamp,
       "error: invalid timestamp literal for 'c': expected 'YYYY-MM-DD HH:MM:SS[.ffffff]' (UTC)"},
      {lit_str("2024-02-29"), ColumnType::Date, "Date(19782)"},
      {lit_str("2024-02-30"), ColumnType::Date,
       "error: invalid date literal for 'c': expected 'YYYY-MM-DD' with a real date"},
      {lit_str("23:59:59.999999"), ColumnType::Time, "Time(86399999999)"},
      {lit_str("24:00:00"), ColumnType::Time, "error: invalid time literal for 'c': expected 'HH:MM:SS[.ffffff]'"},
      {lit_str("{\"a\": [1, 2.5]}"), ColumnType::Json, "Json(Object {\"a\": Array [Number(1), Number(2.5)]})"},
      {lit_str("{\"a\": 1} x"), ColumnType::Json,
       "error: invalid json literal for 'c': trailing characters at line 1 column 10"},
      {lit_str("[1, 2.5]"), ColumnType::Vector, "Vector([1.0, 2.5])"},
      {lit_str("[]"), ColumnType::Vector, "Vector([])"},
      {lit_str("[1e39, -1e39]"), ColumnType::Vector, "Vector([inf, -inf])"},
      {lit_str("{\"a\":1}"), ColumnType::Vector,
       "error: invalid vector literal for 'c' (expected a JSON array of numbers): expected a JSON array, found "
       "{\"a\":1}"},
      {lit_str("[1, \"x\"]"), ColumnType::Vector,
       "error: invalid vector literal for 'c' (expected a JSON array of numbers): element 1 is not a number"},
      {lit_str("[1,"), ColumnType::Vector,
       "error: invalid vector literal for 'c' (expected a JSON array of numbers): EOF while parsing a value at line 1 "
       "column 3"},
      {Literal{Literal::Blob{"\x01\x02"}}, ColumnType::Blob, "Blob([1, 2])"},
      {Literal{Literal::Blob{"\x01"}}, ColumnType::Text,
       "error: literal Blob([1]) is not valid for column 'c' of type text"},
  };
  for (const Case& c : cases) {
    // The streamed literal and target type name which row failed, since every row shares this one
    // assertion.
    EXPECT_EQ(convert(c.literal, c.type), c.result)
        << ast::debug_string(c.literal) << " into " << column_type_name(c.type);
  }
}

// Bound values follow other rules than written literals: Int64 and Bool go into Json, Text into
// temporal types, Json arrays into Vector, while Text into Vector, Json or Int64 parses only where
// shown and a NaN float is refused for Json.
TEST(LiteralToValue, BoundValues) {
  const double nan = std::nan("");
  struct Case {
    Value value;
    ColumnType type;
    std::string result;
  };
  // Contrasts worth keeping: a bound Int64 of 86400000000 into Time gets the generic parameter
  // message, not the range message, while Value::time(-4) and Value::date(3) already typed pass
  // through unchecked; Json [1e39] is refused as outside finite float32, yet
  // 3.4028234663852886e38, the float32 maximum, is kept and prints as 3.4028235e38.
  const Case cases[] = {
      {Value::null(), ColumnType::Int64, "Null"},
      {Value::boolean(true), ColumnType::Bool, "Bool(true)"},
      {Value::boolean(true), ColumnType::Json, "Json(Bool(true))"},
      {Value::boolean(true), ColumnType::Int64,
       "error: parameter value Bool(true) is not valid for column 'c' of type int64"},
      {Value::int64(5), ColumnType::Int64, "Int64(5)"},
      {Value::int64(5), ColumnType::Float64, "Float64(5.0)"},
      {Value::int64(5), ColumnType::Timestamp, "Timestamp(5)"},
      {Value::int64(5), ColumnType::Json, "Json(Number(5))"},
      {Value::int64(-5), ColumnType::Json, "Json(Number(-5))"},
      {Value::int64(5), ColumnType::Text, "error: parameter value Int64(5) is not valid for column 'c' of type text"},
      {Value::int64(kLastDay), ColumnType::Date, "Date(" + std::to_string(kLastDay) + ")"},
      {Value::int64(kLastDay + 1), ColumnType::Date,
       "error: date parameter out of range for 'c': expected a day count within years 1..9999"},
      {Value::int64(86399999999), ColumnType::Time, "Time(86399999999)"},
      {Value::int64(86400000000), ColumnType::Time,
       "error: parameter value Int64(86400000000) is not valid for column 'c' of type time"},
      {Value::float64(nan), ColumnType::Float64, "Float64(NaN)"},
      {Value::float64(1.5), ColumnType::Json, "Json(Number(1.5))"},
      {Value::float64(nan), ColumnType::Json,
       "error: parameter value Float64(NaN) is not valid for column 'c' of type json"},
      {Value::float64(1.0), ColumnType::Int64,
       "error: parameter value Float64(1.0) is not valid for column 'c' of type int64"},
      {Value::text("a"), ColumnType::Text, "Text(\"a\")"},
      {Value::text("2024-01-01"), ColumnType::Timestamp, "Timestamp(1704067200000000)"},
      {Value::text("2024-01-01"), ColumnType::Date, "Date(19723)"},
      {Value::text("01:00:00"), ColumnType::Time, "Time(3600000000)"},
      {Value::text("2024-13-01"), ColumnType::Date,
       "error: parameter value Text(\"2024-13-01\") is not valid for column 'c' of type date"},
      {Value::text("{\"k\":true}"), ColumnType::Json, "Json(Object {\"k\": Bool(true)})"},
      {Value::text("{bad"), ColumnType::Json,
       "error: parameter value Text(\"{bad\") is not valid for column 'c' of type json"},
      {Value::text("[1, 2.5]"), ColumnType::Vector,
       "error: parameter value Text(\"[1, 2.5]\") is not valid for column 'c' of type vector"},
      {Value::text("5"), ColumnType::Int64,
       "error: parameter value Text(\"5\") is not valid for column 'c' of type int64"},
      {Value::blob("\x07"), ColumnType::Blob, "Blob([7])"},
      {Value::timestamp(9), ColumnType::Timestamp, "Timestamp(9)"},
      {Value::timestamp(9), ColumnType::Int64,
       "error: parameter value Timestamp(9) is not valid for column 'c' of type int64"},
      {Value::json(parse_json("[1, -2, 0.5]")), ColumnType::Vector, "Vector([1.0, -2.0, 0.5])"},
      {Value::json(parse_json("[]")), ColumnType::Vector, "Vector([])"},
      {Value::json(parse_json("[1, \"x\"]")), ColumnType::Vector,
       "error: vector parameter for 'c' contains a non-numeric component"},
      {Value::json(parse_json("[1e39]")), ColumnType::Vector,
       "error: vector parameter for 'c' contains a component outside finite float32"},
      {Value::json(parse_json("[3.4028234663852886e38]")), ColumnType::Vector, "Vector([3.4028235e38])"},
      {Value::json(parse_json("{\"v\": [1]}")), ColumnType::Vector,
       "error: parameter value Json(Object {\"v\": Array [Number(1)]}) is not valid for column 'c' of type vector"},
      {Value::json(parse_json("{\"v\": 1}")), ColumnType::Json, "Json(Object {\"v\": Number(1)})"},
      {Value::vector({1.5f}), ColumnType::Vector, "Vector([1.5])"},
      {Value::date(3), ColumnType::Date, "Date(3)"},
      {Value::date(3), ColumnType::Timestamp,
       "error: parameter value Date(3) is not valid for column 'c' of type timestamp"},
      {Value::time(-4), ColumnType::Time, "Time(-4)"},
  };
  for (const Case& c : cases) {
    // Text "2024-01-01" maps to Date 19723 and Timestamp 19723 × 86400 × 10^6 = 1704067200000000
    // microseconds, so the two rows cross-check each other.
    EXPECT_EQ(convert(bound(c.value), c.type), c.result) << c.value.debug() << " into " << column_type_name(c.type);
  }
}

// Parameter markers and CURRENT_TIMESTAMP must be replaced before conversion; here both entry
// points must throw for them, and only literal_to_value's error kind is pinned to Sql.
TEST(LiteralToValue, PlaceholdersAreInternalFaults) {
  for (const Literal& l : {Literal{Literal::PositionalParam{}}, Literal{Literal::NamedParam{"x"}},
                           Literal{Literal::CurrentTimestamp{}}}) {
    auto e = error_of([&] { literal_to_value(l, ColumnType::Text, "c"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Sql);
    EXPECT_TRUE(error_of([&] { literal_to_plain_value(l); }).has_value());
  }
}

// literal_to_plain_value maps each literal kind to its natural Value with no column type involved,
// and passes a bound Value through as it is.
TEST(LiteralToPlainValue, EachKind) {
  EXPECT_EQ(literal_to_plain_value(Literal{Literal::Null{}}), Value::null());
  EXPECT_EQ(literal_to_plain_value(Literal{Literal::Bool{true}}), Value::boolean(true));
  EXPECT_EQ(literal_to_plain_value(lit_int(-3)), Value::int64(-3));
  EXPECT_EQ(literal_to_plain_value(lit_float(0.5)), Value::float64(0.5));
  EXPECT_EQ(literal_to_plain_value(lit_str("s")), Value::text("s"));
  EXPECT_EQ(literal_to_plain_value(Literal{Literal::Blob{"b"}}), Value::blob("b"));
  EXPECT_EQ(literal_to_plain_value(bound(Value::date(4))), Value::date(4));
}

// coerce_for_lookup returns a value only when the conversion is exact; nullptr in a row means it
// must return no value at all.
TEST(CoerceForLookup, Table) {
  struct Case {
    Value value;
    ColumnType type;
    // A plain pointer instead of a string lets nullptr mean "no result" apart from any debug text.
    const char* result;  // nullptr: none
  };
  // Int64 into Float64 holds only when the double is exact: 9007199254740992 (2^53) passes, 2^53 +
  // 1 and int64 max do not, while int64 min is -2^63 and exact. Float into Int64 needs an integral
  // value in range: 3.0 passes, 3.5, -0.0, 9.3e18, 2^63, inf and NaN do not, and -2^63 does.
  const Case cases[] = {
      {Value::null(), ColumnType::Int64, nullptr},
      {Value::int64(3), ColumnType::Int64, "Int64(3)"},
      {Value::text("12"), ColumnType::Text, "Text(\"12\")"},
      {Value::json(jsonio::Json::uint(1)), ColumnType::Json, "Json(Number(1))"},
      {Value::vector({1.0f}), ColumnType::Vector, "Vector([1.0])"},
      {Value::int64(5), ColumnType::Timestamp, "Timestamp(5)"},
      {Value::timestamp(5), ColumnType::Int64, "Int64(5)"},
      {Value::int64(9007199254740992), ColumnType::Float64, "Float64(9007199254740992.0)"},
      {Value::int64(9007199254740993), ColumnType::Float64, nullptr},
      {Value::int64(std::numeric_limits<int64_t>::max()), ColumnType::Float64, nullptr},
      {Value::int64(std::numeric_limits<int64_t>::min()), ColumnType::Float64, "Float64(-9.223372036854776e18)"},
      {Value::timestamp(-2), ColumnType::Float64, "Float64(-2.0)"},
      {Value::float64(3.0), ColumnType::Int64, "Int64(3)"},
      {Value::float64(3.0), ColumnType::Timestamp, "Timestamp(3)"},
      {Value::float64(0.0), ColumnType::Int64, "Int64(0)"},
      {Value::float64(-0.0), ColumnType::Int64, nullptr},
      {Value::float64(3.5), ColumnType::Int64, nullptr},
      {Value::float64(9.3e18), ColumnType::Int64, nullptr},
      {Value::float64(-9223372036854775808.0), ColumnType::Int64, "Int64(-9223372036854775808)"},
      {Value::float64(9223372036854775808.0), ColumnType::Int64, nullptr},
      {Value::float64(std::numeric_limits<double>::infinity()), ColumnType::Int64, nullptr},
      {Value::float64(std::nan("")), ColumnType::Timestamp, nullptr},
      {Value::text("12"), ColumnType::Int64, nullptr},
      {Value::text("2024-01-01"), ColumnType::Timestamp, "Timestamp(1704067200000000)"},
      {Value::text("2024-01-01"), ColumnType::Date, "Date(19723)"},
      {Value::text("00:00:01"), ColumnType::Time, "Time(1000000)"},
      {Value::text("nope"), ColumnType::Date, nullptr},
      {Value::int64(1), ColumnType::Text, nullptr},
      {Value::int64(1), ColumnType::Bool, nullptr},
      {Value::boolean(true), ColumnType::Int64, nullptr},
      {Value::int64(1), ColumnType::Date, nullptr},
      {Value::date(1), ColumnType::Timestamp, nullptr},
      {Value::blob("1"), ColumnType::Text, nullptr},
  };
  for (const Case& c : cases) {
    // Each row tests presence first, then the converted text.
    std::optional<Value> got = coerce_for_lookup(c.value, c.type);
    if (c.result == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.value.debug() << " for " << column_type_name(c.type);
    } else {
      // ASSERT stops this row before dereferencing an empty optional.
      ASSERT_TRUE(got.has_value()) << c.value.debug() << " for " << column_type_name(c.type);
      EXPECT_EQ(got->debug(), c.result);
    }
  }
}

// --- Column definitions

schema::Column column_of(std::string_view sql) {
  // Parses a full statement and takes its AddColumn alternative; std::get throws if the SQL parses
  // to another statement kind.
  ast::Statement s = parser::parse_sql(sql);
  auto& add = std::get<ast::Statement::AddColumn>(s.v);
  // The column definition is moved out of the parsed statement, which is discarded on return.
  return exec::column_def_to_column(std::move(add.column));
}

// Returns the Sql error text, or "<converted>" when conversion succeeded, so an expected refusal
// that did not happen shows up in the comparison output.
std::string column_failure(std::string_view sql) {
  auto e = error_of([&] { column_of(sql); });
  if (!e.has_value()) return "<converted>";
  // Refusals must come out as Sql errors; a parse failure of the statement text is caught here
  // too.
  EXPECT_EQ(e->kind(), ErrorKind::Sql);
  return e->text();
}

// One statement per column shape: type mapping, length, enum and dimension parameters,
// nullability, and how each kind of default is stored as JSON.
TEST(ColumnDefToColumn, ShapesFlagsAndDefaults) {
  schema::Column c = column_of("ALTER TABLE t ADD a varchar(12) NOT NULL DEFAULT 'x'");
  EXPECT_EQ(c.name, "a");
  EXPECT_EQ(c.type, ColumnType::Text);
  EXPECT_EQ(c.max_length, 12u);
  // NOT NULL clears nullable; columns without it, as the next cases show, stay nullable.
  EXPECT_FALSE(c.nullable);
  EXPECT_EQ(c.default_, jsonio::Json::string("x"));

  // An enum maps to Text carrying its allowed values, and sets no max_length.
  c = column_of("ALTER TABLE t ADD e enum('p', 'q') DEFAULT 'q'");
  EXPECT_EQ(c.type, ColumnType::Text);
  EXPECT_EQ(c.enum_values, (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(c.max_length.has_value());
  EXPECT_TRUE(c.nullable);

  c = column_of("ALTER TABLE t ADD v vector(3) DEFAULT '[1, 2, 3]'");
  EXPECT_EQ(c.type, ColumnType::Vector);
  EXPECT_EQ(c.dim, 3u);
  // The vector default is stored in the same JSON form value_to_json gives for the converted
  // Vector value.
  EXPECT_EQ(c.default_, value::value_to_json(Value::vector({1, 2, 3})));

  c = column_of("ALTER TABLE t ADD ts timestamp DEFAULT CURRENT_TIMESTAMP");
  // A CURRENT_TIMESTAMP default is kept as a flag and leaves default_ empty.
  EXPECT_TRUE(c.default_current_timestamp);
  EXPECT_FALSE(c.default_.has_value());

  // DEFAULT NULL stores a present JSON null, unlike a column without a default, whose default_ is
  // empty.
  c = column_of("ALTER TABLE t ADD n int DEFAULT NULL");
  EXPECT_EQ(c.default_, jsonio::Json(nullptr));

  // 2^53 + 1 must match the JSON form of the exact Int64, so an int64 default keeps its full
  // integer rather than passing through a double.
  c = column_of("ALTER TABLE t ADD n int64 DEFAULT 9007199254740993");
  EXPECT_EQ(c.default_, value::value_to_json(Value::int64(9007199254740993)));

  // AUTO_INCREMENT PRIMARY KEY sets identity, makes the column not nullable and gives no default.
  c = column_of("ALTER TABLE t ADD id int AUTO_INCREMENT PRIMARY KEY");
  EXPECT_TRUE(c.identity);
  EXPECT_FALSE(c.nullable);
  EXPECT_FALSE(c.default_.has_value());

  // A REFERENCES clause with ON DELETE leaves type and nullability as they would be without it.
  c = column_of("ALTER TABLE t ADD r text REFERENCES u(id) ON DELETE CASCADE");
  EXPECT_EQ(c.type, ColumnType::Text);
  EXPECT_TRUE(c.nullable);
}

// A bound default is converted against the column type like a written one: Text "2024-01-01"
// becomes Date 19723 before being stored as JSON.
TEST(ColumnDefToColumn, BoundDefaults) {
  ast::Statement s = parser::parse_sql("ALTER TABLE t ADD d date DEFAULT ?");
  auto& def = std::get<ast::Statement::AddColumn>(s.v).column;
  // The parsed placeholder is swapped for a bound value, since conversion refuses a raw parameter
  // marker.
  def.default_value = bound(Value::text("2024-01-01"));
  schema::Column c = exec::column_def_to_column(def);
  EXPECT_EQ(c.default_, value::value_to_json(Value::date(19723)));
}

// Column conversion refuses defaults that do not fit the column, with the column's own name in the
// message; varchar reports its type as text.
TEST(ColumnDefToColumn, Refusals) {
  EXPECT_EQ(column_failure("ALTER TABLE t ADD d date DEFAULT CURRENT_TIMESTAMP"),
            "CURRENT_TIMESTAMP default on 'd' requires a timestamp column");
  EXPECT_EQ(column_failure("ALTER TABLE t ADD n int64 DEFAULT 'x'"),
            "literal Str(\"x\") is not valid for column 'n' of type int64");
  EXPECT_EQ(column_failure("ALTER TABLE t ADD s varchar(3) DEFAULT 5"),
            "literal Int(5) is not valid for column 's' of type text");
}

}  // namespace values_test
}  // namespace
}  // namespace vorlakdb::sql::values
