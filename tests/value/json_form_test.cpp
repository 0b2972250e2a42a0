/*
 * Checks how a Value becomes JSON and back: plain JSON where the value fits, otherwise a tagged
 * object whose "$t" names the type. The tree writer (value_to_json, then to_compact) and the
 * streaming append_value_json must produce the same bytes. json_to_value reads both forms and
 * throws an InvalidArgument Error for malformed tagged objects. json_to_value_for_type reads input
 * meant for a column of a given ColumnType, reading plain strings and numbers by that type. The
 * helpers below parse the test's JSON text and turn errors into strings for comparison.
 */
#include "value/json_form.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorlakdb::value {
namespace {
namespace json_form_test {

using jsonio::parse;
using jsonio::to_compact;

// A parse failure is recorded, but a null Json is returned so that the calling test keeps running.
Json parse_ok(std::string_view text) {
  std::string err;
  std::optional<Json> j = parse(text, &err);
  EXPECT_TRUE(j.has_value()) << text << ": " << err;
  return j ? *j : Json();
}

std::string write(const Value& v) { return to_compact(value_to_json(v)); }

Value read(std::string_view text) { return json_to_value(parse_ok(text)); }

// Returns the display text of the Error thrown by the reader after checking its kind, or "no
// error" if nothing was thrown; other exception types are not caught.
std::string read_error(std::string_view text) {
  try {
    json_to_value(parse_ok(text));
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    return e.display();
  }
  return "no error";
}

// Integers stay plain only within ±(2^53 - 1). NaN loses its sign, non-finite vector components
// become null, and JSON holding an integer beyond the safe range is stored as "text" instead of
// "v".
TEST(JsonValuesTest, WritesPlainAndTaggedForms) {
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::text("a\"b"), "\"a\\\"b\""},
      {Value::int64(9007199254740991), "9007199254740991"},
      {Value::int64(-9007199254740991), "-9007199254740991"},
      {Value::int64(9007199254740992), R"({"$t":"int64","v":"9007199254740992"})"},
      {Value::int64(-9007199254740992), R"({"$t":"int64","v":"-9007199254740992"})"},
      {Value::float64(3.0), "3.0"},
      {Value::float64(std::nan("")), R"({"$t":"float64","repr":"NaN"})"},
      {Value::float64(-std::nan("")), R"({"$t":"float64","repr":"NaN"})"},
      {Value::float64(HUGE_VAL), R"({"$t":"float64","repr":"inf"})"},
      {Value::float64(-HUGE_VAL), R"({"$t":"float64","repr":"-inf"})"},
      {Value::blob(std::string("\x0a\xff", 2)), R"({"$t":"blob","hex":"0aff"})"},
      {Value::blob(""), R"({"$t":"blob","hex":""})"},
      {Value::timestamp(0), R"({"$t":"timestamp","iso":"1970-01-01 00:00:00Z","us":0})"},
      {Value::timestamp(-1), R"({"$t":"timestamp","iso":"1969-12-31 23:59:59.999999Z","us":-1})"},
      {Value::date(0), R"({"$t":"date","days":0,"iso":"1970-01-01"})"},
      {Value::date(-717701), R"({"$t":"date","days":-717701,"iso":"0005-01-01"})"},
      {Value::time(86399999999), R"({"$t":"time","iso":"23:59:59.999999","us":86399999999})"},
      {Value::time(1500000), R"({"$t":"time","iso":"00:00:01.500000","us":1500000})"},
      {Value::vector({0.1f, std::numeric_limits<float>::infinity()}),
       R"({"$t":"vector","v":[0.10000000149011612,null]})"},
      {Value::vector({}), R"({"$t":"vector","v":[]})"},
      {Value::json(parse_ok(R"({"a":1})")), R"({"$t":"json","v":{"a":1}})"},
      {Value::json(parse_ok("[12345678901234567890]")), R"({"$t":"json","text":"[12345678901234567890]"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.json) << c.value.debug();
    // The streaming writer appends, so a prefix already in the string must be left intact.
    std::string streamed = "[";
    append_value_json(streamed, c.value);
    EXPECT_EQ(streamed, "[" + std::string(c.json)) << c.value.debug();
  }
}

// The streaming writer against the tree writer over values of every tag,
// many of them at the edges of their plain and tagged forms.
TEST(JsonValuesTest, StreamingWriterMatchesTheTree) {
  // A fixed seed makes any failing value reproducible.
  std::mt19937_64 rng(7);
  std::vector<Value> values = {
      Value::int64(kMaxSafeInteger + 1), Value::int64(-kMaxSafeInteger - 1), Value::int64(INT64_MIN),
      Value::float64(1e300), Value::float64(-0.0), Value::float64(0.1f), Value::float64(5e-324),
      Value::text(std::string("\0\x1f\"\\\x7f\xc3\xa9", 7)), Value::blob(std::string(300, '\xab')),
      Value::timestamp(INT64_MAX), Value::timestamp(INT64_MIN), Value::date(INT32_MAX), Value::time(1),
      Value::vector({-0.0f, 1e-45f, -3.4028235e38f, std::nanf(""), -std::numeric_limits<float>::infinity()}),
      Value::json(parse_ok(R"({"z":[1,-2,3.5,"x",null,true],"a":{"b":{}}})")),
      Value::json(parse_ok("-9223372036854775808")),
  };
  // A tree nested just past the depth the tagged form keeps as a tree.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  values.push_back(Value::json(parse_ok(deep)));
  std::uniform_int_distribution<uint32_t> bits;
  std::vector<float> components(128);
  for (int i = 0; i < 200; ++i) {
    // Raw 32-bit patterns yield NaNs, infinities and subnormals as well as ordinary floats.
    for (float& f : components) f = std::bit_cast<float>(bits(rng));
    values.push_back(Value::vector(components));
    values.push_back(Value::float64(std::bit_cast<double>(rng())));
    // Shifting by a random amount spreads magnitudes across every width, on both sides of the
    // safe-integer limit.
    values.push_back(Value::int64(static_cast<int64_t>(rng()) >> (rng() % 64)));
    values.push_back(Value::timestamp(static_cast<int64_t>(rng()) >> (rng() % 64)));
  }
  for (const Value& v : values) {
    std::string streamed;
    append_value_json(streamed, v);
    ASSERT_EQ(streamed, write(v)) << v.debug();
  }
}

TEST(JsonValuesTest, ReadsBackWhatItWrites) {
  const Value values[] = {
      Value::null(),
      Value::boolean(false),
      Value::int64(INT64_MIN),
      Value::int64(INT64_MAX),
      Value::int64(-5),
      Value::float64(-0.5),
      Value::float64(HUGE_VAL),
      Value::float64(-HUGE_VAL),
      Value::text("héllo\n"),
      Value::blob(std::string("\0\1\2", 3)),
      Value::timestamp(INT64_MIN),
      Value::timestamp(253402300799999999),
      Value::date(INT32_MIN),
      Value::date(2932896),
      Value::time(0),
      Value::vector({1.0f, -0.0f, 3.4e38f}),
      Value::json(parse_ok(R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.0})")),
  };
  // Every value must survive a write followed by a read unchanged, including both int64 ends and a
  // JSON tree with a 64-bit unsigned integer.
  for (const Value& v : values) EXPECT_EQ(read(write(v)), v) << v.debug();
  // NaN is checked by tag and isnan rather than by comparing values.
  Value nan = read(write(Value::float64(std::nan(""))));
  ASSERT_EQ(nan.tag(), Value::Tag::Float64);
  EXPECT_TRUE(std::isnan(nan.as_float64()));
}

TEST(JsonValuesTest, PlainNumbersAndContainers) {
  // 2^63 does not fit in int64, so it is read as a float64, while -2^63 fits exactly and stays an
  // int64.
  EXPECT_EQ(read("9223372036854775808"), Value::float64(9.223372036854776e18));
  EXPECT_EQ(read("-9223372036854775808"), Value::int64(INT64_MIN));
  EXPECT_EQ(read("1"), Value::int64(1));
  EXPECT_EQ(read("1.0"), Value::float64(1.0));
  EXPECT_EQ(read("[1,2]"), Value::json(parse_ok("[1,2]")));
  EXPECT_EQ(read(R"({"a":1})"), Value::json(parse_ok(R"({"a":1})")));
  EXPECT_EQ(read(R"({"$t":"float64","repr":"1.5"})"), Value::float64(1.5));
  EXPECT_EQ(read(R"({"$t":"float64","repr":"-Infinity"})"), Value::float64(-HUGE_VAL));
  EXPECT_EQ(read(R"({"$t":"json","v":null})"), Value::json(Json()));
  // A non-integer "us" is passed over and the "iso" text is used instead.
  EXPECT_EQ(read(R"({"$t":"timestamp","us":1.5,"iso":"1970-01-01 00:00:00Z"})"), Value::timestamp(0));
  // A valid "us" wins, and the "iso" text is then not checked at all.
  EXPECT_EQ(read(R"({"$t":"timestamp","us":5,"iso":"garbage"})"), Value::timestamp(5));
  // This "iso" reading accepts a leading space and a doubled Z, which parse_timestamp_str refuses.
  EXPECT_EQ(read(R"({"$t":"timestamp","iso":" 1970-01-02ZZ"})"), Value::timestamp(86400000000));
  EXPECT_EQ(read(R"({"$t":"date","iso":"2024-02-29"})"), Value::date(19782));
  EXPECT_EQ(read(R"({"$t":"time","iso":"12:00:00.5"})"), Value::time(43200500000));
  // A '+' sign is allowed in the int64 string, and unknown keys are ignored.
  EXPECT_EQ(read(R"({"$t":"int64","v":"+42","extra":1})"), Value::int64(42));
}

TEST(JsonValuesTest, ReaderErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"$t":5})", "unknown value tag ''"},
      {R"({"$t":"Int64","v":"1"})", "unknown value tag 'Int64'"},
      {R"({"$t":"int64"})", "invalid tagged value (int64): missing string v"},
      {R"({"$t":"int64","v":1})", "invalid tagged value (int64): missing string v"},
      {R"({"$t":"int64","v":"9223372036854775808"})", "invalid tagged value (int64): bad int64"},
      {R"({"$t":"int64","v":" 1"})", "invalid tagged value (int64): bad int64"},
      {R"({"$t":"float64"})", "invalid tagged value (float64): missing repr"},
      {R"({"$t":"float64","repr":"abc"})", "invalid tagged value (float64): bad repr"},
      {R"({"$t":"float64","repr":" 1"})", "invalid tagged value (float64): bad repr"},
      {R"({"$t":"blob","hex":"ABC"})", "invalid tagged value (blob): bad hex"},
      {R"({"$t":"blob","hex":"zz"})", "invalid tagged value (blob): bad hex"},
      {R"({"$t":"blob"})", "invalid tagged value (blob): missing hex"},
      {R"({"$t":"timestamp"})", "invalid tagged value (timestamp): missing us/iso"},
      {R"({"$t":"timestamp","iso":"2024-13-01"})", "invalid tagged value (timestamp): bad iso"},
      {R"({"$t":"date","days":2147483648})", "invalid tagged value (date): days outside the int32 storage range"},
      {R"({"$t":"date"})", "invalid tagged value (date): missing days/iso"},
      {R"({"$t":"date","iso":" 2024-01-01"})", "invalid tagged value (date): bad iso"},
      {R"({"$t":"time","us":86400000000})", "invalid tagged value (time): us must be within one day"},
      {R"({"$t":"time","us":-1})", "invalid tagged value (time): us must be within one day"},
      {R"({"$t":"time","iso":"24:00:00"})", "invalid tagged value (time): bad iso"},
      {R"({"$t":"vector","v":[3.5e38]})",
       "invalid tagged value (vector): component is non-numeric or outside finite float32"},
      {R"({"$t":"vector","v":["1"]})",
       "invalid tagged value (vector): component is non-numeric or outside finite float32"},
      {R"({"$t":"vector","v":1})", "invalid tagged value (vector): missing v"},
      {R"({"$t":"json","text":"[1,"})", "invalid tagged value (json): bad json text"},
      {R"({"$t":"json"})", "invalid tagged value (json): missing v/text"},
  };
  // Every message is prefixed with "invalid argument: " by display().
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), std::string("invalid argument: ") + c.error) << c.json;
}

TEST(JsonValuesTest, FormatTimeAndHex) {
  EXPECT_EQ(format_time(0), "00:00:00");
  EXPECT_EQ(format_time(1500000), "00:00:01.500000");
  // Times are not wrapped at 24 hours: 90,000,000,000 microseconds is 25 hours.
  EXPECT_EQ(format_time(90000000000), "25:00:00");
  // Decoding accepts mixed case and refuses odd lengths or non-hex digits, while encoding writes
  // lower case.
  EXPECT_EQ(hex_decode("0aFF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(hex_decode(""), std::string());
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
}

TEST(JsonValuesTest, UnsafeIntegerSearch) {
  // 2^53 - 1 is the largest safe magnitude, and 1e300 counts as a float, not an integer.
  EXPECT_FALSE(json_has_unsafe_integer(parse_ok(R"({"a":[9007199254740991,-9007199254740991,1e300]})")));
  EXPECT_TRUE(json_has_unsafe_integer(parse_ok(R"({"a":[1,{"b":9007199254740992}]})")));
  EXPECT_TRUE(json_has_unsafe_integer(parse_ok("-9007199254740992")));
}

struct TypedCase {
  const char* json;
  ColumnType type;
  Value expected;
};

// A null is accepted for each type tested. Plain strings are read by column type: hex for Blob,
// ISO text for Timestamp, Date and Time. Plain numbers become day or microsecond counts, and Json
// wraps whatever it is given.
TEST(JsonValuesTest, ValueForTypeConverts) {
  const TypedCase cases[] = {
      {"null", ColumnType::Int64, Value::null()},
      {"null", ColumnType::Json, Value::null()},
      {"true", ColumnType::Bool, Value::boolean(true)},
      {"-7", ColumnType::Int64, Value::int64(-7)},
      {R"({"$t":"int64","v":"9223372036854775807"})", ColumnType::Int64, Value::int64(INT64_MAX)},
      {"2", ColumnType::Float64, Value::float64(2.0)},
      {R"({"$t":"float64","repr":"nan"})", ColumnType::Float64, Value::float64(0)},  // checked below
      {"\"x\"", ColumnType::Text, Value::text("x")},
      {"\"0aFF\"", ColumnType::Blob, Value::blob(std::string("\x0a\xff", 2))},
      {"86400000000", ColumnType::Timestamp, Value::timestamp(86400000000)},
      {"\"1970-01-02ZZ\"", ColumnType::Timestamp, Value::timestamp(86400000000)},
      {"[1,\"a\"]", ColumnType::Json, Value::json(parse_ok("[1,\"a\"]"))},
      {"\"s\"", ColumnType::Json, Value::json(Json::string("s"))},
      {R"({"$t":"json","v":{"k":2}})", ColumnType::Json, Value::json(parse_ok(R"({"k":2})"))},
      {"[1, 0.5]", ColumnType::Vector, Value::vector({1.0f, 0.5f})},
      {"-1", ColumnType::Date, Value::date(-1)},
      {"\"1969-12-31\"", ColumnType::Date, Value::date(-1)},
      {"5", ColumnType::Time, Value::time(5)},
      {"\"00:00:01\"", ColumnType::Time, Value::time(1000000)},
  };
  for (const auto& c : cases) {
    Value got = json_to_value_for_type(parse_ok(c.json), c.type);
    // This NaN case is matched by the substring "nan" in the input text.
    if (c.type == ColumnType::Float64 && std::string_view(c.json).find("nan") != std::string_view::npos) {
      ASSERT_EQ(got.tag(), Value::Tag::Float64);
      EXPECT_TRUE(std::isnan(got.as_float64()));
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.json << " as " << column_type_name(c.type);
  }
}

// Each refusal must carry the same message, built from the compact JSON and the column type name.
// A tagged int64 is refused for Float64 even though a plain 2 converts.
TEST(JsonValuesTest, ValueForTypeRefuses) {
  const struct {
    const char* json;
    ColumnType type;
  } cases[] = {
      {"\"abc\"", ColumnType::Int64},   {"1.5", ColumnType::Int64},
      {"18446744073709551615", ColumnType::Int64},
      {"1", ColumnType::Bool},          {"1", ColumnType::Text},
      {"\"abc\"", ColumnType::Blob},    {"1.5", ColumnType::Timestamp},
      {"\"soon\"", ColumnType::Timestamp},
      {"[1,\"a\"]", ColumnType::Vector}, {"[1e39]", ColumnType::Vector},
      {"2147483648", ColumnType::Date}, {"\"2023-02-29\"", ColumnType::Date},
      {"86400000000", ColumnType::Time}, {"-1", ColumnType::Time},
      {"\"25:00:00\"", ColumnType::Time}, {R"({"$t":"int64","v":"1"})", ColumnType::Float64},
      {"{\"a\":1}", ColumnType::Text},
  };
  for (const auto& c : cases) {
    Json json = parse_ok(c.json);
    try {
      json_to_value_for_type(json, c.type);
      ADD_FAILURE() << c.json << " accepted as " << column_type_name(c.type);
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "invalid argument: value " + to_compact(json) + " is not valid for a " +
                                 std::string(column_type_name(c.type)) + " column");
    }
  }
  try {
    json_to_value_for_type(parse_ok("\"abc\""), ColumnType::Int64);
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "invalid argument: value \"abc\" is not valid for a int64 column");
  }
  // A tagged value with a bad payload passes the reader's own error on.
  try {
    json_to_value_for_type(parse_ok(R"({"$t":"time","us":-1})"), ColumnType::Time);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "invalid argument: invalid tagged value (time): us must be within one day");
  }
  try {
    json_to_value_for_type(parse_ok(R"({"$t":"blob","hex":"x"})"), ColumnType::Blob);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "invalid argument: invalid tagged value (blob): bad hex");
  }
}

}  // namespace json_form_test
}  // namespace
}  // namespace vorlakdb::value
