/*
 * Tests for column type names, type matching, equality, deep copying and the debug rendering of
 * Value. one_of_each supplies one value per variant, with null at index 0 and every later index
 * one above its ColumnType, so several tests loop over it. Equality cases are checked in both
 * operand orders. Debug cases are checked through both debug() and append_debug.
 */
#include "value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlakdb {
namespace {
namespace value_test {

using jsonio::Json;

// Quiet NaNs feed the cases that show float and vector payloads holding NaN compare unequal, even
// to themselves.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// One value of every variant, in tag order.
std::vector<Value> one_of_each() {
  // The order here is relied on: index 0 is null, which has no column type, and index k (k ≥ 1)
  // must be the variant of ColumnType k-1.
  return {
      Value::null(),
      Value::boolean(true),
      Value::int64(1),
      Value::float64(1.0),
      Value::text("a"),
      Value::blob("a"),
      Value::timestamp(1),
      Value::json(Json::uint(1)),
      Value::vector({}),
      Value::date(1),
      Value::time(1),
  };
}

// Lookup by name is exact: no case folding, no trimming, no aliases such as "int" or "float", and
// "null" is not a column type.
TEST(ColumnTypeTest, NamesRoundTripAndOnlyLowerCaseIsAccepted) {
  const char* names[] = {"bool", "int64", "float64", "text", "blob",
                         "timestamp", "json", "vector", "date", "time"};
  // The loop assumes the ColumnType values run 0..kColumnTypeCount-1 and that names lists exactly
  // that many entries in the same order.
  for (int i = 0; i < kColumnTypeCount; ++i) {
    auto type = static_cast<ColumnType>(i);
    EXPECT_EQ(column_type_name(type), names[i]);
    EXPECT_EQ(column_type_from_name(names[i]), type) << names[i];
  }
  for (const char* bad : {"Int64", "BOOL", "", "int", "int64 ", " text", "float", "null", "Null"}) {
    EXPECT_EQ(column_type_from_name(bad), std::nullopt) << bad;
  }
}

TEST(ValueTest, MatchesExactlyItsOwnTypeWithoutWidening) {
  const std::vector<Value> values = one_of_each();
  for (size_t tag = 0; tag < values.size(); ++tag) {
    for (int t = 0; t < kColumnTypeCount; ++t) {
      // For example, tag 2 (the int64 value) must match only t = 1 (Int64), while tag 0 (null)
      // must match no type at all.
      const bool expected = tag != 0 && tag == static_cast<size_t>(t) + 1;
      EXPECT_EQ(values[tag].matches(static_cast<ColumnType>(t)), expected)
          << values[tag].debug() << " vs " << column_type_name(static_cast<ColumnType>(t));
    }
  }
  // A non-empty vector still matches Vector; the two lines below show no widening from int64 to
  // float64 and no sharing between timestamp and int64.
  EXPECT_TRUE(Value::vector({1, 2, 3}).matches(ColumnType::Vector));
  EXPECT_FALSE(Value::int64(1).matches(ColumnType::Float64));
  EXPECT_FALSE(Value::timestamp(1).matches(ColumnType::Int64));
}

// One equality case: the two operands and whether they should compare equal.
struct EqCase {
  Value a;
  Value b;
  bool equal;
};

TEST(ValueTest, Equality) {
  // Float payloads treat 0.0 and -0.0 as equal but NaN as unequal. JSON objects ignore key order
  // while JSON arrays keep it. JSON uint, sint and number with the same value stay distinct, as do
  // variants with the same payload.
  const EqCase cases[] = {
      {Value::null(), Value::null(), true},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::boolean(true), Value::boolean(false), false},
      {Value::int64(-7), Value::int64(-7), true},
      {Value::int64(1), Value::float64(1.0), false},
      {Value::float64(0.0), Value::float64(-0.0), true},
      {Value::float64(kNaN), Value::float64(kNaN), false},
      {Value::float64(1.5), Value::float64(1.5), true},
      {Value::text("abc"), Value::text("abc"), true},
      {Value::text("abc"), Value::text("abd"), false},
      {Value::text("abc"), Value::text("ab"), false},
      {Value::text("abc"), Value::blob("abc"), false},
      {Value::blob(std::string("\0\xff", 2)), Value::blob(std::string("\0\xff", 2)), true},
      {Value::timestamp(0), Value::date(0), false},
      {Value::timestamp(0), Value::time(0), false},
      {Value::timestamp(5), Value::timestamp(5), true},
      {Value::date(-1), Value::date(-1), true},
      {Value::time(7), Value::time(8), false},
      {Value::vector({}), Value::vector({}), true},
      {Value::vector({1.0f, -0.0f}), Value::vector({1.0f, 0.0f}), true},
      {Value::vector({1.0f}), Value::vector({1.0f, 1.0f}), false},
      {Value::vector({kNaNf}), Value::vector({kNaNf}), false},
      {Value::json(Json::object({{"a", Json::uint(1)}, {"b", Json::uint(2)}})),
       Value::json(Json::object({{"b", Json::uint(2)}, {"a", Json::uint(1)}})), true},
      {Value::json(Json::uint(1)), Value::json(Json::number(1.0)), false},
      {Value::json(Json::uint(1)), Value::json(Json::sint(1)), false},
      {Value::json(Json::array({Json::string("x"), Json()})),
       Value::json(Json::array({Json::string("x"), Json()})), true},
      {Value::json(Json::array({Json(true), Json(false)})),
       Value::json(Json::array({Json(false), Json(true)})), false},
      {Value::json(Json::string("1")), Value::text("1"), false},
  };
  // Checking both orders confirms the operator is symmetric for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " == " << c.b.debug();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.debug() << " == " << c.a.debug();
  }
  // Different variants never compare equal, whatever the payload.
  const std::vector<Value> values = one_of_each();
  // The diagonal holds only because none of these sample values contains NaN.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) EXPECT_EQ(values[i] == values[j], i == j);
  }
}

// Even comparing a value with itself gives false, so vector equality compares elements as floats
// rather than checking identity first.
TEST(ValueTest, NaNVectorDiffersFromItsOwnCopy) {
  Value v = Value::vector({1.0f, kNaNf});
  Value copy = v;
  EXPECT_FALSE(v == copy);
  EXPECT_FALSE(v == v);
}

// Reassigning the original must leave the copy's text unchanged.
TEST(ValueTest, CopiesAreDeep) {
  Value text = Value::text("abc");
  Value copy = text;
  text = Value::text("xyz");
  EXPECT_EQ(copy.as_text(), "abc");

  Value tree = Value::json(Json::object({{"k", Json::array({Json::uint(1)})}}));
  Value tree_copy = tree;
  // Distinct addresses show the JSON tree was duplicated, not shared, while the copy still
  // compares equal.
  EXPECT_NE(&tree.as_json().as_object(), &tree_copy.as_json().as_object());
  EXPECT_TRUE(tree == tree_copy);
}

struct DebugCase {
  Value v;
  const char* form;
};

TEST(ValueTest, DebugForm) {
  const DebugCase cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::boolean(false), "Bool(false)"},
      {Value::int64(-42), "Int64(-42)"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "Int64(-9223372036854775808)"},
      {Value::float64(1.5), "Float64(1.5)"},
      {Value::float64(1.0), "Float64(1.0)"},
      {Value::float64(1e16), "Float64(1e16)"},
      {Value::float64(-0.0), "Float64(-0.0)"},
      {Value::float64(1.5e-5), "Float64(1.5e-5)"},
      {Value::float64(0.001), "Float64(0.001)"},
      {Value::float64(kNaN), "Float64(NaN)"},
      {Value::float64(-std::numeric_limits<double>::infinity()), "Float64(-inf)"},
      {Value::text("abc"), "Text(\"abc\")"},
      {Value::text("a\nb"), "Text(\"a\\nb\")"},
      {Value::text("say \"hi\"\\ it's"), "Text(\"say \\\"hi\\\"\\\\ it's\")"},
      {Value::text(std::string("\t\r\0\x01", 4)), "Text(\"\\t\\r\\0\\u{1}\")"},
      {Value::text("\xc3\xa9t\xc3\xa9"), "Text(\"\xc3\xa9t\xc3\xa9\")"},
      {Value::blob(std::string("\x00\x11\xff", 3)), "Blob([0, 17, 255])"},
      {Value::blob(""), "Blob([])"},
      {Value::timestamp(-15), "Timestamp(-15)"},
      {Value::vector({1.0f, 0.25f}), "Vector([1.0, 0.25])"},
      {Value::vector({0.1f, -0.0f, 1e20f}), "Vector([0.1, -0.0, 1e20])"},
      {Value::vector({}), "Vector([])"},
      {Value::date(365), "Date(365)"},
      {Value::date(-719162), "Date(-719162)"},
      {Value::time(250), "Time(250)"},
      {Value::json(Json::object({{"a", Json::uint(1)}})), "Json(Object {\"a\": Number(1)})"},
      {Value::json(Json()), "Json(Null)"},
      {Value::json(Json::array()), "Json(Array [])"},
      {Value::json(Json::object()), "Json(Object {})"},
      {Value::json(Json::object({{"b", Json::array({Json(), Json(false), Json::sint(-3)})},
                                 {"a\"", Json::string("x\ny")}})),
       "Json(Object {\"a\\\"\": String(\"x\\ny\"), \"b\": Array [Null, Bool(false), Number(-3)]})"},
      {Value::json(Json::array({Json::number(1.5), Json::number(2.0), Json(true),
                                Json::uint(18446744073709551615ull)})),
       "Json(Array [Number(1.5), Number(2.0), Bool(true), Number(18446744073709551615)])"},
  };
  // append_debug must add to the existing contents rather than replace them, so the "x=" prefix
  // has to survive.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.debug(), c.form);
    std::string appended = "x=";
    c.v.append_debug(appended);
    EXPECT_EQ(appended, std::string("x=") + c.form);
  }
}

}  // namespace value_test
}  // namespace
}  // namespace vorlakdb
