/*
 * Tests for the jsonio reader, writers and tree type, run under GoogleTest. Reader tests pass text
 * to parse and compare either the error string or the value and its Kind; every error string ends
 * in a line and a column counted from the last line break. Writer tests compare the exact output
 * of dump, to_compact, to_pretty and write_pretty with a level, and check the streaming Writer
 * against the tree writers. Tree tests cover object ordering, set, find, equality and numeric
 * conversions. Round-trip tests build seeded random trees and require both compact and pretty text
 * to read back equal.
 */
#include "jsonio/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vorlakdb::jsonio {
namespace {
namespace json_test {

using namespace std::string_literals;

// Parses text that must be valid. On failure the EXPECT records the reader's error and a null Json
// is returned, so the calling test keeps running and fails on its own comparison instead of
// dereferencing an empty optional.
Json parse_ok(std::string_view text) {
  std::string error;
  std::optional<Json> j = parse(text, &error);
  EXPECT_TRUE(j.has_value()) << "text: " << text << " error: " << error;
  return j ? *j : Json();
}

// Parses text that must fail and returns the error string. The options default to a
// default-constructed ParseOptions, so only callers that pass one, such as the duplicate-key test,
// change how the reader behaves.
std::string parse_error(std::string_view text, const ParseOptions& options = {}) {
  std::string error;
  std::optional<Json> j = parse(text, &error, options);
  EXPECT_FALSE(j.has_value()) << "text: " << text;
  return error;
}

// ---------------------------------------------------------------------------
// Reader failures

struct ErrorCase {
  // Input handed to parse; entries built with the s suffix keep their embedded NUL bytes.
  std::string text;
  // Exact error string expected, position suffix included.
  std::string description;
};

// Each entry pins both the message and where it is reported. The column is the number of
// characters read on the current line when the error is raised: "[1,x]" reports column 4 at the x,
// "" reports column 0 and "   " reports column 3. A form feed is not whitespace, so "\f1" fails at
// its first character.
TEST(JsonReaderErrors, Descriptions) {
  const ErrorCase cases[] = {
      // Ends early.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      // Values.
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul x", "expected ident at line 1 column 4"},
      {"nil", "expected ident at line 1 column 2"},
      {"True", "expected value at line 1 column 1"},
      // Structure.
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e-x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      // Strings.
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\0\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\n\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\u00e9 \xe9 long enough for the slow path\"",
       "invalid unicode code point at line 1 column 40"},
      {"\"abcd\xff\"   ", "invalid unicode code point at line 1 column 7"},
      {"{\"k\xff\":1}", "invalid unicode code point at line 1 column 5"},
      // Lines: the column counts from the last line break.
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"\r\n\r\n  x", "expected value at line 3 column 3"},
  };
  for (const ErrorCase& c : cases) {
    // The input text is added to the failure message so a mismatch names its case.
    EXPECT_EQ(parse_error(c.text), c.description) << "text: " << c.text;
  }
}

// parse accepts a null error pointer and still reports failure through the empty optional.
TEST(JsonReaderErrors, NullErrorPointerIsAllowed) {
  EXPECT_FALSE(parse("[", nullptr).has_value());
  EXPECT_TRUE(parse("[]", nullptr).has_value());
}

// At most 127 containers may be open at once; the 128th opening bracket fails at its own position,
// for arrays, objects and mixes alike.
TEST(JsonReaderErrors, NestingLimit) {
  // Depth just below the limit, checked for both container kinds.
  const int kOk = 127;
  std::string arrays = std::string(kOk, '[') + std::string(kOk, ']');
  EXPECT_TRUE(parse(arrays, nullptr).has_value());

  std::string objects;
  // Each repetition opens one object whose value is the next one, so 127 objects are open when the
  // innermost 1 is read.
  for (int i = 0; i < kOk; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(kOk, '}');
  EXPECT_TRUE(parse(objects, nullptr).has_value());

  // The 128th opening bracket is refused where it stands.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  // Column 128 is the 128th '[', reached before any closing bracket.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  // Each repetition is six characters and opens two containers. The 128th opening is therefore the
  // '{' of the 64th repetition, at column 63*6+2 = 380. No closers are needed because the error
  // comes first.
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 380");

  // Depth is a count of open containers, not of all containers seen.
  std::string wide = "[";
  // Each group opens 100 containers and closes them again. At most 101 are open at once, although
  // 30001 are opened in total.
  for (int i = 0; i < 300; ++i) wide += std::string(100, '[') + std::string(100, ']') + ",";
  wide += "0]";
  EXPECT_TRUE(parse(wide, nullptr).has_value());
}

// With default options a repeated key keeps its last value, and the object holds one member per
// key. With reject_duplicate_keys the error names the key and is raised at the duplicate's closing
// quote, before its value is read.
TEST(JsonReaderErrors, DuplicateKeys) {
  // Without the option the later member wins.
  Json j = parse_ok("{\"b\":1,\"a\":2,\"b\":3}");
  EXPECT_EQ(j, Json::object({{"a", Json::uint(2)}, {"b", Json::uint(3)}}));
  EXPECT_EQ(j.as_object().size(), 2u);
  EXPECT_EQ(parse_ok("{\"a\":1,\"a\":[true]}").dump(), "{\"a\":[true]}");

  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  EXPECT_EQ(parse_error("{\"b\":1,\"a\":2,\"b\":3}", strict),
            "duplicate field `b` at line 1 column 16");
  // The value x is never reached: the error is the duplicate at column 10, the closing quote of
  // the second "a", not an expected-value error.
  EXPECT_EQ(parse_error("{\"a\":1,\"a\":x}", strict), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(parse_error("{\"o\":{\"a\":1},\n \"p\":{\"x\":1,\"x\":2}}", strict),
            "duplicate field `x` at line 2 column 15");
  // Same key in different objects is fine.
  std::string error;
  // Keys are checked only within one object, so "a" appearing in three objects passes.
  EXPECT_TRUE(parse("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", &error, strict).has_value()) << error;
}

// ---------------------------------------------------------------------------
// Reader values

TEST(JsonReader, Literals) {
  // A parsed null equals a default-constructed Json.
  EXPECT_EQ(parse_ok("null"), Json());
  EXPECT_EQ(parse_ok("true"), Json(true));
  // Space, tab, CR and LF are all skipped around the value.
  EXPECT_EQ(parse_ok(" \t\r\nfalse \t\r\n"), Json(false));
  EXPECT_EQ(parse_ok("[]"), Json::array());
  EXPECT_EQ(parse_ok("{ }"), Json::object());
  EXPECT_EQ(parse_ok("[ null , true ]"), Json::array({Json(), Json(true)}));
}

// A literal without fraction or exponent becomes UInt when it is non-negative and fits 64 bits. It
// becomes Int when it is negative and fits int64, and Float otherwise. Any '.' or exponent makes
// it Float, even when the value is integral.
TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Json expected;
  };
  // 18446744073709551616 is one above the uint64 maximum, so it becomes a float. 9007199254740993
  // stays exact as a uint but rounds to 9007199254740992 once it is written with ".0". 1e-400
  // underflows to 0.0 rather than failing, and the last literal, with many fraction zeros scaled
  // by e36, must come out exactly 1.0.
  const Case cases[] = {
      {"0", Json::uint(0)},
      {"42", Json::uint(42)},
      {"18446744073709551615", Json::uint(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", Json::number(18446744073709551616.0)},
      {"-1", Json::sint(-1)},
      {"-9223372036854775808", Json::sint(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", Json::number(-9223372036854775808.0)},
      {"-18446744073709551615", Json::number(-18446744073709551615.0)},
      {"123456789012345678901234567890", Json::number(1.2345678901234568e29)},
      {"9007199254740993", Json::uint(9007199254740993ULL)},
      {"1.0", Json::number(1.0)},
      {"1e2", Json::number(100.0)},
      {"1E+2", Json::number(100.0)},
      {"25e-1", Json::number(2.5)},
      {"0.1", Json::number(0.1)},
      {"-0.5", Json::number(-0.5)},
      {"0.30000000000000004", Json::number(0.30000000000000004)},
      {"9007199254740993.0", Json::number(9007199254740992.0)},
      {"1.7976931348623157e308", Json::number(1.7976931348623157e308)},
      {"2.2250738585072011e-308", Json::number(2.2250738585072011e-308)},
      {"5e-324", Json::number(5e-324)},
      {"1e-400", Json::number(0.0)},
      {"0e99999999999", Json::number(0.0)},
      {"0.000000000000000000000000000000000001e36", Json::number(1.0)},
  };
  for (const Case& c : cases) {
    Json j = parse_ok(c.text);
    // Kind is compared on its own so that a wrong kind is reported as such, not only as unequal
    // values.
    EXPECT_EQ(j.kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(j, c.expected) << c.text << " read as " << j.dump();
  }
  // Negative zero stays a float with its sign.
  for (const char* text : {"-0", "-0.0", "-1e-400", "-0e5"}) {
    // "-0" and "-0e5" have no fraction but still read as Float, since no integer kind can hold a
    // negative zero.
    Json j = parse_ok(text);
    ASSERT_EQ(j.kind(), Json::Kind::Float) << text;
    EXPECT_EQ(j.as_float(), 0.0) << text;
    // Equality treats 0.0 and -0.0 as equal, so the sign is checked with signbit.
    EXPECT_TRUE(std::signbit(j.as_float())) << text;
  }
}

// Random float literals, compared with the standard library's correctly
// rounded conversion; covers both the exact shortcut and the general path.
TEST(JsonReader, FloatsAreCorrectlyRounded) {
  // A fixed seed keeps the 20000 literals the same on every run.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // One literal in four is negative.
    if (rng() % 4 == 0) text += '-';
    const int int_digits = 1 + static_cast<int>(rng() % 20);
    for (int d = 0; d < int_digits; ++d) {
      char c = static_cast<char>('0' + rng() % 10);
      // A leading zero is kept only when it is the sole integer digit, because "01" is rejected.
      if (d == 0 && int_digits > 1 && c == '0') c = '1';
      text += c;
    }
    // The fraction has 0 to 19 digits. With 0 digits the point is still written half the time,
    // followed by one digit, because "1." is rejected.
    const int frac_digits = static_cast<int>(rng() % 20);
    if (frac_digits > 0 || rng() % 2 == 0) {
      text += '.';
      for (int d = 0; d < std::max(frac_digits, 1); ++d) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 2 == 0) {
      text += "e";
      // The exponent ranges from -30 to 29.
      const int e = static_cast<int>(rng() % 60) - 30;
      text += std::to_string(e);
    }
    double expected = 0;
    // std::from_chars gives the correctly rounded double, and its default format accepts every
    // form generated here.
    auto res = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(res.ec, std::errc()) << text;
    Json j = parse_ok(text);
    // Literals without point or exponent read as integers and are skipped; "-0" still reaches the
    // comparison because it reads as Float.
    if (j.kind() != Json::Kind::Float) continue;  // plain integers
    EXPECT_EQ(j.as_float(), expected) << text;
    EXPECT_EQ(std::signbit(j.as_float()), std::signbit(expected)) << text;
  }
}

TEST(JsonReader, StringEscapes) {
  // Covers all eight two-character escapes; "\/" decodes to a plain slash.
  EXPECT_EQ(parse_ok("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse_ok("\"\\u0041\\u00e9\\u20AC\\uD83D\\uDE00\"").as_string(), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_ok("\"\\u0000\"").as_string(), "\0"s);
  // Raw multi-byte UTF-8 passes through unchanged.
  EXPECT_EQ(parse_ok("\"caf\xc3\xa9 \xf0\x9f\x98\x80\"").as_string(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  // Byte 0x7f lies outside the rejected range 0x00-0x1F and is kept as is.
  EXPECT_EQ(parse_ok("\"\x7f\"").as_string(), "\x7f");
}

// Every special byte at every offset of a string long enough for the
// word-at-a-time scan, in both directions.
TEST(JsonReader, SpecialBytesAtEveryOffset) {
  // For each special byte and offset, append_quoted then parse must restore the string exactly.
  // The same string is then quoted raw, without escaping, and the reader must fail at the expected
  // spot.
  for (unsigned char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (size_t at = 0; at < 24; ++at) {
      std::string s(24, 'a');
      s[at] = static_cast<char>(special);
      s += "\xc3\xa9";
      std::string text;
      append_quoted(text, s);
      Json j = parse_ok(text);
      ASSERT_TRUE(j.is_string());
      EXPECT_EQ(j.as_string(), s) << "offset " << at;

      std::string raw = "\"" + s + "\"";
      std::string error;
      std::optional<Json> r = parse(raw, &error);
      // The unescaped quote closes the string at that offset and leaves invalid trailing text, so
      // only failure is checked.
      if (special == '"') {
        EXPECT_FALSE(r.has_value());  // the string ends early
      } else if (special == '\\') {
        EXPECT_FALSE(r.has_value()) << raw;  // "\a" is not an escape
        // The byte after the backslash is not an escape letter. The column is at+3: the opening
        // quote is column 1 and the backslash is at at+2.
        EXPECT_EQ(error, "invalid escape at line 1 column " + std::to_string(at + 3));
      } else if (special == '\n') {
        EXPECT_EQ(error, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
      } else {
        // Other control bytes are reported at their own column, at+2.
        EXPECT_EQ(error, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                             std::to_string(at + 2));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writers

TEST(JsonWriter, QuotedEscapes) {
  std::string out;
  append_quoted(out, "\"\\/\b\f\n\r\t\x01\x0b\x1f\x7f \xc3\xa9"s + '\0');
  EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u000b\\u001f\x7f \xc3\xa9\\u0000\"");
  // append_quoted appends to existing content, and an empty string still gets both quotes.
  out = "x";
  append_quoted(out, "");
  EXPECT_EQ(out, "x\"\"");

  // Against a byte-by-byte rendering, for all 256 byte values at several
  // offsets of a long run.
  for (int b = 0; b < 256; ++b) {
    // The offsets sit on and beside multiples of 8 in a 20-byte run, so the changed byte meets
    // each edge of an 8-byte block.
    for (size_t at : {0, 5, 7, 8, 15, 16, 17}) {
      std::string s(20, 'z');
      s[at] = static_cast<char>(b);
      std::string expected = "\"";
      for (unsigned char c : s) {
        char buf[8];
        switch (c) {
          case '"': expected += "\\\""; break;
          case '\\': expected += "\\\\"; break;
          case '\b': expected += "\\b"; break;
          case '\f': expected += "\\f"; break;
          case '\n': expected += "\\n"; break;
          case '\r': expected += "\\r"; break;
          case '\t': expected += "\\t"; break;
          default:
            if (c < 0x20) {
              // "%04x" gives lowercase hex, which append_quoted's output must match byte for byte.
              std::snprintf(buf, sizeof buf, "\\u%04x", c);
              expected += buf;
            } else {
              expected += static_cast<char>(c);
            }
        }
      }
      expected += '"';
      std::string got;
      append_quoted(got, s);
      ASSERT_EQ(got, expected) << "byte " << b << " at " << at;
    }
  }
}

// Floats always print with a fraction or an exponent, so they read back as Float. Exponents carry
// no '+' and no leading zeros, and non-finite floats print as null.
TEST(JsonWriter, Numbers) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json::number(1.0), "1.0"},
      {Json::number(0.1), "0.1"},
      {Json::number(-2.5), "-2.5"},
      {Json::number(1e16), "1e16"},
      {Json::number(1.5e-5), "1.5e-5"},
      {Json::number(123456.789), "123456.789"},
      {Json::number(5e-324), "5e-324"},
      {Json::number(1.7976931348623157e308), "1.7976931348623157e308"},
      {Json::number(0.0), "0.0"},
      {Json::number(-0.0), "-0.0"},
      {Json::number(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json::number(std::numeric_limits<double>::infinity()), "null"},
      {Json::number(-std::numeric_limits<double>::infinity()), "null"},
      {Json::uint(0), "0"},
      {Json::uint(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json::sint(-1), "-1"},
      {Json::sint(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json::integer(7), "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.dump(), c.text);
  // integer() picks UInt for non-negative values and Int for negative ones.
  EXPECT_EQ(Json::integer(7).kind(), Json::Kind::UInt);
  EXPECT_EQ(Json::integer(-7).kind(), Json::Kind::Int);

  // Read texts keep their kind when written back.
  for (const char* text : {"1.0", "0.1", "1e16", "5e-324", "-0.0", "100", "-100", "2.5e-7"}) {
    // Read then written, each listed literal comes out as the same text and keeps its kind: "100"
    // stays an integer and "1.0" stays a float.
    EXPECT_EQ(parse_ok(text).dump(), text);
  }
}

// Members come out in bytewise key order whatever order they were built in, with the empty key
// first and no spaces.
TEST(JsonWriter, CompactSortsMembers) {
  Json j = Json::object({{"b", Json::array({Json::uint(1), Json(), Json(false)})},
                         {"a", Json::string("x")},
                         {"", Json::object()}});
  EXPECT_EQ(j.dump(), "{\"\":{},\"a\":\"x\",\"b\":[1,null,false]}");
  // to_compact gives the same text as dump.
  EXPECT_EQ(to_compact(j), j.dump());
  std::string out = "prefix";
  // write_compact appends after any existing text.
  write_compact(out, Json::array());
  EXPECT_EQ(out, "prefix[]");
}

TEST(JsonWriter, PrettyLayout) {
  Json catalog = Json::object({{"format_version", Json::uint(2)}, {"tables", Json::array()}});
  // Layout is a two-space indent, ": " after each key and one member per line, while empty
  // containers stay on one line as [] and {}.
  EXPECT_EQ(to_pretty(catalog), "{\n  \"format_version\": 2,\n  \"tables\": []\n}");

  // Members print in sorted key order, and each nesting depth adds two more spaces.
  Json nested = parse_ok("{\"c\":{},\"a\":[1,{\"b\":null}],\"d\":\"s\"}");
  const char* expected =
      "{\n"
      "  \"a\": [\n"
      "    1,\n"
      "    {\n"
      "      \"b\": null\n"
      "    }\n"
      "  ],\n"
      "  \"c\": {},\n"
      "  \"d\": \"s\"\n"
      "}";
  EXPECT_EQ(to_pretty(nested), expected);

  // `level` moves members and the closing bracket, not the opening one.
  std::string out;
  // With level 2, members are indented six spaces and the closing bracket four, while the opening
  // bracket gets no indent.
  write_pretty(out, Json::array({Json::uint(1)}), 2);
  EXPECT_EQ(out, "[\n      1\n    ]");
  // A top-level scalar prints in its compact form; its newline is escaped, not laid out.
  EXPECT_EQ(to_pretty(Json::string("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(to_pretty(Json::object()), "{}");
}

// The streaming writer gives the tree writers' text for the same members.
TEST(JsonWriter, StreamingMatchesTree) {
  Json inner = parse_ok("{\"k\":[1,2,{}],\"z\":{\"y\":[]}}");
  // The a_ to j_ key prefixes make the order of the Writer calls below equal the sorted order the
  // tree writers use, so both sides must produce the same text.
  Json tree = Json::object({
      {"a_null", Json()},
      {"b_bool", Json(true)},
      {"c_uint", Json::uint(18446744073709551615ULL)},
      {"d_sint", Json::sint(-5)},
      {"e_float", Json::number(0.25)},
      {"f_string", Json::string("q\"\x01")},
      {"g_empty", Json::array()},
      {"h_list", Json::array({Json::uint(1), Json::array({Json::uint(2)}), Json::object()})},
      {"i_tree", inner},
      {"j_obj", Json::object({{"x", Json::number(-0.0)}})},
  });
  // Both styles are run at levels 0 and 1; the level given to Writer must match the one passed to
  // write_pretty.
  for (Writer::Style style : {Writer::Style::Compact, Writer::Style::Pretty}) {
    for (int level : {0, 1}) {
      std::string out;
      // Writer appends into out. Each key() is followed by exactly one value or one begin/end
      // pair, and begin/end calls nest like the tree.
      Writer w(out, style, level);
      w.begin_object();
      w.key("a_null"); w.null();
      w.key("b_bool"); w.boolean(true);
      w.key("c_uint"); w.uint(18446744073709551615ULL);
      w.key("d_sint"); w.sint(-5);
      w.key("e_float"); w.number(0.25);
      w.key("f_string"); w.string("q\"\x01");
      w.key("g_empty"); w.begin_array(); w.end_array();
      w.key("h_list");
      w.begin_array();
      w.uint(1);
      w.begin_array(); w.uint(2); w.end_array();
      w.begin_object(); w.end_object();
      w.end_array();
      // value() writes a whole tree where a single value goes and must lay it out at the current
      // depth.
      w.key("i_tree"); w.value(inner);
      w.key("j_obj"); w.begin_object(); w.key("x"); w.number(-0.0); w.end_object();
      w.end_object();

      std::string expected;
      if (style == Writer::Style::Pretty) {
        write_pretty(expected, tree, level);
      } else {
        write_compact(expected, tree);
      }
      EXPECT_EQ(out, expected) << "style " << static_cast<int>(style) << " level " << level;
    }
  }
  // Top-level scalars and arrays too.
  std::string out;
  // Without a level argument, the output must match to_pretty.
  Writer w(out, Writer::Style::Pretty);
  w.begin_array(); w.string("a"); w.value(Json::array()); w.end_array();
  EXPECT_EQ(out, to_pretty(Json::array({Json::string("a"), Json::array()})));
}

// ---------------------------------------------------------------------------
// Tree operations

TEST(JsonTree, ObjectSortsAndLaterDuplicateWins) {
  // Json::object sorts keys bytewise and keeps the last value given for a repeated key: 5 for "a"
  // and 3 for "b". "B" (0x42) sorts before "a" (0x61).
  Json j = Json::object({{"b", Json::uint(1)}, {"a", Json::uint(2)}, {"b", Json::uint(3)},
                         {"B", Json::uint(4)}, {"a", Json::uint(5)}});
  ASSERT_EQ(j.as_object().size(), 3u);
  EXPECT_EQ(j.as_object()[0].first, "B");
  EXPECT_EQ(j.as_object()[1], (JsonMember{"a", Json::uint(5)}));
  EXPECT_EQ(j.as_object()[2], (JsonMember{"b", Json::uint(3)}));
  // Bytewise order: non-ASCII after ASCII.
  Json k = Json::object({{"\xc3\xa9", Json()}, {"z", Json()}});
  // The key starting with byte 0xc3 sorts after "z" (0x7a).
  EXPECT_EQ(k.as_object()[0].first, "z");
}

// set inserts a new key in sorted position or replaces an existing member's value. find returns
// nullptr for a missing key and for any non-object.
TEST(JsonTree, FindAndSet) {
  Json j = Json::object();
  j.set("m", Json::uint(1));
  j.set("a", Json::uint(2));
  j.set("z", Json::uint(3));
  // Replacing keeps a single "m" and may change the kind of its value.
  j.set("m", Json::string("x"));
  EXPECT_EQ(j.dump(), "{\"a\":2,\"m\":\"x\",\"z\":3}");
  ASSERT_NE(j.find("m"), nullptr);
  EXPECT_EQ(*j.find("m"), Json::string("x"));
  EXPECT_EQ(j.find("b"), nullptr);
  EXPECT_EQ(j.find(""), nullptr);
  EXPECT_EQ(Json::array().find("a"), nullptr);
  EXPECT_EQ(Json::string("a").find("a"), nullptr);
}

TEST(JsonTree, Equality) {
  EXPECT_EQ(Json(), Json(nullptr));
  EXPECT_NE(Json(), Json(false));
  // Values of different kinds never compare equal, even when the number is the same.
  EXPECT_NE(Json::uint(1), Json::sint(1));
  EXPECT_NE(Json::uint(1), Json::number(1.0));
  // Floats compare as doubles, so zeros of either sign are equal and NaN is unequal to itself.
  EXPECT_EQ(Json::number(0.0), Json::number(-0.0));
  EXPECT_NE(Json::number(std::nan("")), Json::number(std::nan("")));
  EXPECT_NE(Json::array({Json::uint(1)}), Json::array({Json::uint(1), Json::uint(1)}));
  EXPECT_NE(Json::object({{"a", Json()}}), Json::object({{"b", Json()}}));
  EXPECT_NE(Json::object({{"a", Json::uint(1)}}), Json::object({{"a", Json::uint(2)}}));
  // Objects compare equal regardless of construction order because members are stored sorted.
  EXPECT_EQ(Json::object({{"b", Json()}, {"a", Json(true)}}),
            Json::object({{"a", Json(true)}, {"b", Json()}}));
  EXPECT_NE(Json::string("a"), Json::array({Json::string("a")}));
}

TEST(JsonTree, NumericConversions) {
  EXPECT_EQ(Json::uint(5).to_double(), 5.0);
  EXPECT_EQ(Json::sint(-5).to_double(), -5.0);
  EXPECT_EQ(Json::number(0.5).to_double(), 0.5);
  // The uint64 maximum has no exact double, so it rounds up to 2^64.
  EXPECT_EQ(Json::uint(18446744073709551615ULL).to_double(), 18446744073709551616.0);

  EXPECT_EQ(Json::uint(5).to_i64(), 5);
  EXPECT_EQ(Json::uint(9223372036854775807ULL).to_i64(), std::numeric_limits<int64_t>::max());
  // to_i64 returns nullopt when a UInt exceeds the int64 maximum, here by one.
  EXPECT_EQ(Json::uint(9223372036854775808ULL).to_i64(), std::nullopt);
  EXPECT_EQ(Json::sint(std::numeric_limits<int64_t>::min()).to_i64(), std::numeric_limits<int64_t>::min());
  // Floats and strings give nullopt even when integral or numeric-looking.
  EXPECT_EQ(Json::number(3.0).to_i64(), std::nullopt);
  EXPECT_EQ(Json::string("3").to_i64(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Round trips

class RandomTrees {
 public:
  // The same seed always yields the same sequence of trees.
  explicit RandomTrees(uint64_t seed) : rng_(seed) {}

  // Builds a value with at most depth more levels of containers. At depth 0 only picks 0 to 6 are
  // possible, all of them scalars, so the recursion stops there.
  Json tree(int depth) {
    const int pick = static_cast<int>(rng_() % (depth > 0 ? 11 : 7));
    switch (pick) {
      case 0: return Json();
      case 1: return Json(rng_() % 2 == 0);
      // Shifting by 0 to 63 bits spreads values across magnitudes instead of leaving most of them
      // near 2^64.
      case 2: return Json::uint(rng_() >> (rng_() % 64));
      // The shift is at least 1, so the shifted value is at most 2^63-1. Minus one minus that
      // value is therefore always negative and never below the int64 minimum.
      case 3: return Json::sint(-1 - static_cast<int64_t>(rng_() >> (1 + rng_() % 63)));
      case 4: return Json::number(finite_double());
      case 5:
      case 6: return Json::string(text());
      case 7:
      case 8: {
        JsonArray items;
        // Adds 0 to 4 items, each one level shallower.
        for (int i = static_cast<int>(rng_() % 5); i > 0; --i) items.push_back(tree(depth - 1));
        return Json::array(std::move(items));
      }
      default: {
        JsonObject members;
        // Adds 0 to 5 members. text() may repeat a key or return an empty one, so the later-wins
        // rule of Json::object comes into play.
        for (int i = static_cast<int>(rng_() % 6); i > 0; --i) members.emplace_back(text(), tree(depth - 1));
        return Json::object(std::move(members));
      }
    }
  }

 private:
  // Reinterprets random bits as a double and retries until the value is finite, because NaN and
  // infinity print as null and would not read back equal.
  double finite_double() {
    while (true) {
      uint64_t bits = rng_();
      // The mask keeps the sign and the low 20 fraction bits and clears the exponent, so the value
      // is zero or subnormal.
      if (rng_() % 3 == 0) bits &= 0x80000000000FFFFFULL;  // small and subnormal
      double d;
      // memcpy copies the bit pattern into a double without breaking aliasing rules.
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }

  // Joins 0 to 7 pieces that include a quote, a backslash, a slash, control bytes, 0x7f,
  // multi-byte UTF-8 and plain ASCII. The strings thereby reach the writer's escaping branches,
  // and an empty string is possible.
  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                          "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "key", " ", "0123456789"};
    std::string s;
    for (int i = static_cast<int>(rng_() % 8); i > 0; --i) s += kPieces[rng_() % std::size(kPieces)];
    return s;
  }

  // Shared by tree, finite_double and text, so the order of calls fixes every generated value.
  std::mt19937_64 rng_;
};

// Each of 2000 trees of depth up to 4 must read back equal from both compact and pretty text.
TEST(JsonRoundTrip, RandomTrees) {
  RandomTrees gen(0x5eed);
  for (int i = 0; i < 2000; ++i) {
    Json tree = gen.tree(4);
    const std::string compact = to_compact(tree);
    Json back = parse_ok(compact);
    ASSERT_EQ(back, tree) << compact;
    // Writing the read-back tree must give identical text. This also catches a lost sign on -0.0,
    // which equality alone cannot see.
    EXPECT_EQ(to_compact(back), compact);
    const std::string pretty = to_pretty(tree);
    ASSERT_EQ(parse_ok(pretty), tree) << pretty;
  }
}

TEST(JsonRoundTrip, LongStringsAndDeepTrees) {
  std::string big;
  // Bytes 0 to 127 repeated cover every control byte and every ASCII character, followed by a
  // four-byte UTF-8 tail.
  for (int i = 0; i < 5000; ++i) big += static_cast<char>(i % 128);
  big += "\xf0\x9f\x98\x80";
  Json j = Json::array({Json::string(big)});
  EXPECT_EQ(parse_ok(j.dump()), j);

  Json deep = Json::uint(1);
  // The 127 containers alternate array and object, reaching exactly the deepest nesting the reader
  // accepts.
  for (int i = 0; i < 127; ++i) deep = i % 2 == 0 ? Json::array({deep}) : Json::object({{"k", deep}});
  EXPECT_EQ(parse_ok(deep.dump()), deep);
  // Pretty text, indented at every one of those depths, must also read back equal.
  EXPECT_EQ(parse_ok(to_pretty(deep)), deep);
}

}  // namespace json_test
}  // namespace
}  // namespace vorlakdb::jsonio
