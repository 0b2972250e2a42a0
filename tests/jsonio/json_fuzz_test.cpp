// A mutation fuzzer for the JSON reader and the JSON form of values.
//
// Valid documents (every value kind, escapes, surrogate pairs, deep nesting,
// numbers at the edges of the integer and float ranges, the tagged value
// forms) are mutated byte-wise (tests/support/fuzz.h) and token-wise
// (tokens deleted, repeated, swapped, replaced or inserted). Each result is
// parsed with and without duplicate-key refusal. A refusal must carry a
// "<reason> at line L column C" description that points inside the text; an
// accepted tree must survive the compact and the pretty writer (written,
// parsed again, equal) and then goes through the value decoder: a value or
// an InvalidArgument error, and a decoded value must come back unchanged
// from its own JSON form. The typed decoder must give a value of the asked
// column type, null for null, or InvalidArgument.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/json.h"
#include "support/fuzz.h"
#include "util/error.h"
#include "value/json_form.h"
#include "value/value.h"

namespace vorlakdb::jsonio {
namespace {
namespace json_fuzz_test {

using vorlakdb::testing::ByteMutator;
using vorlakdb::testing::FuzzOutcome;
using vorlakdb::testing::FuzzRng;
using vorlakdb::testing::fuzz_inputs;
using vorlakdb::testing::kFuzzInputs;
using vorlakdb::testing::kStressFuzzInputs;
using vorlakdb::testing::run_fuzz;

std::string nested(int depth, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
  return s;
}

std::vector<std::string> samples() {
  std::vector<std::string> s = {
      "null",
      "true",
      " false ",
      "0",
      "-0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9007199254740991",
      "-9007199254740992",
      "123456789012345678901234567890",
      "1.7976931348623157e308",
      "-2.2250738585072014e-308",
      "5e-324",
      "4.9e-325",
      "1e308",
      "0.1e-400",
      "3.14159",
      "-1.5E+3",
      "[1.0,2.5e-3,-0.0,1E22,1e23,123456789.123456789]",
      "\"plain text\"",
      "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0000 \\u001f \\u00e9 \\u20ac\"",
      "\"pair \\ud83d\\ude00 and raw \xf0\x9f\x98\x80 \xc3\xa9 \xe2\x82\xac\"",
      "\"\\uD834\\uDD1E\\uFFFF\\u0080\"",
      "[]",
      "{}",
      "[[], {}, [[]], {\"a\": {}}]",
      "{\"b\": 1, \"a\": [true, false, null], \"c\": {\"d\": \"e\"}, \"\": 0}",
      "{\"k\": 1, \"k\": 2}",
      "{\"\\u0000key\": \"v\", \"key\\n\": [\"\\t\"]}",
      "\t[\n  1,\r\n  {\"x\": -12}\n]\n",
      "{\"$t\":\"int64\",\"v\":\"-9223372036854775808\"}",
      "{\"$t\":\"int64\",\"v\":\"+42\"}",
      "{\"$t\":\"float64\",\"repr\":\"NaN\"}",
      "{\"$t\":\"float64\",\"repr\":\"-Infinity\"}",
      "{\"$t\":\"float64\",\"repr\":\"1.5e300\"}",
      "{\"$t\":\"blob\",\"hex\":\"00ff10AB\"}",
      "{\"$t\":\"timestamp\",\"iso\":\"2024-05-01 10:00:00Z\",\"us\":1714557600000000}",
      "{\"$t\":\"timestamp\",\"iso\":\"2024-02-29T23:59:59.999999Z\"}",
      "{\"$t\":\"timestamp\",\"us\":-9223372036854775808}",
      "{\"$t\":\"date\",\"days\":19844,\"iso\":\"2024-05-01\"}",
      "{\"$t\":\"date\",\"iso\":\"9999-12-31\"}",
      "{\"$t\":\"date\",\"days\":-2147483648}",
      "{\"$t\":\"time\",\"iso\":\"23:59:59.999999\",\"us\":86399999999}",
      "{\"$t\":\"time\",\"iso\":\"7:5:3\"}",
      "{\"$t\":\"vector\",\"v\":[0.1,-2,3.4028234663852886e38,0]}",
      "{\"$t\":\"json\",\"v\":{\"a\":[1,{\"$t\":\"blob\"}]}}",
      "{\"$t\":\"json\",\"text\":\"{\\\"big\\\":18446744073709551615}\"}",
      "{\"id\":\"r1\",\"n\":{\"$t\":\"int64\",\"v\":\"9007199254740993\"},\"b\":{\"$t\":\"blob\",\"hex\":\"\"},"
      "\"d\":{\"$t\":\"date\",\"iso\":\"2024-01-01\"},\"v\":{\"$t\":\"vector\",\"v\":[1,2,3]}}",
      "[{\"$t\":\"time\",\"us\":0},{\"$t\":\"nope\"},{\"$t\":7}]",
  };
  s.push_back(nested(127, "1"));
  s.push_back(nested(126, "[]"));
  s.push_back(nested(40, "{\"$t\":\"json\",\"v\":[]}"));
  return s;
}

// Tokens that token-wise mutation puts into a document.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\n", "null", "true", "false", "nul", "tru", "-", "0", "-0",
    "1e309", "-1e309", "1e-400", "18446744073709551616", "-9223372036854775809", "9223372036854775807", "1.",
    ".5", "01", "1e", "1e+", "0x10", "\"$t\"", "\"int64\"", "\"float64\"", "\"blob\"", "\"timestamp\"", "\"date\"",
    "\"time\"", "\"vector\"", "\"json\"", "\"v\"", "\"text\"", "\"us\"", "\"iso\"", "\"days\"", "\"hex\"",
    "\"repr\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u00\"",
    "\"\\x\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "\"a\tb\"",
    "\"\\u0000\"", "\"inf\"", "\"nan\"", "\"zz\"", "\"2024-13-01\"", "\"24:00:00\"", "\"99999-01-01\"",
    "\"+9223372036854775808\"", "[[[[[[[[[[[[[[[[", "]]]]]]]]]]]]]]]]", "{\"a\":{\"a\":{\"a\":",
};

enum class TokenClass { Space, String, Number, Word, Punct, Other };

struct Token {
  TokenClass cls;
  std::string text;
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  auto is_num = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
  while (i < s.size()) {
    const size_t start = i;
    const char c = s[i];
    TokenClass cls;
    if (is_space(c)) {
      while (i < s.size() && is_space(s[i])) ++i;
      cls = TokenClass::Space;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, s.size());
      cls = TokenClass::String;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      while (i < s.size() && is_num(s[i])) ++i;
      cls = TokenClass::Number;
    } else if (c >= 'a' && c <= 'z') {
      while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
      cls = TokenClass::Word;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      ++i;
      cls = TokenClass::Punct;
    } else {
      ++i;
      cls = TokenClass::Other;
    }
    out.push_back({cls, std::string(s.substr(start, i - start))});
  }
  return out;
}

// Token edits: delete, repeat, swap, replace with a dictionary token or a
// token of the same class from another sample, insert a dictionary token.
std::string token_mutate(FuzzRng& rng, std::string_view sample, std::string_view other) {
  std::vector<Token> tokens = tokenize(sample);
  const std::vector<Token> donors = tokenize(other);
  const size_t rounds = rng.below(10) < 6 ? 1 : 2 + rng.below(3);
  for (size_t r = 0; r < rounds; ++r) {
    const size_t pos = rng.below(tokens.size() + 1);
    const bool at_token = pos < tokens.size();
    switch (rng.below(6)) {
      case 0:
        if (at_token) tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      case 1:
        if (at_token) {
          const Token t = tokens[pos];
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(pos), 1 + rng.below(rng.one_in(8) ? 200 : 3), t);
        }
        break;
      case 2:
        if (at_token && !tokens.empty()) std::swap(tokens[pos], tokens[rng.below(tokens.size())]);
        break;
      case 3:
        if (at_token && !donors.empty()) {
          // Prefer a donor of the same class, so that values replace values.
          const Token& d = donors[rng.below(donors.size())];
          if (d.cls == tokens[pos].cls || rng.one_in(4)) tokens[pos] = d;
        }
        break;
      case 4:
        if (at_token) tokens[pos] = {TokenClass::Other, kTokens[rng.below(std::size(kTokens))]};
        break;
      default:
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(pos),
                      Token{TokenClass::Other, kTokens[rng.below(std::size(kTokens))]});
        break;
    }
  }
  std::string out;
  for (const Token& t : tokens) out += t.text;
  return out;
}

// Whether `error` reads "<reason> at line L column C" with the position
// inside `text` (at most one past its last byte).
bool well_placed(std::string_view error, std::string_view text) {
  const size_t at = error.rfind(" at line ");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = error.substr(at + 9);
  const size_t col = rest.find(" column ");
  if (col == std::string_view::npos) return false;
  auto number = [](std::string_view digits, uint64_t* out) {
    if (digits.empty() || digits.size() > 12) return false;
    *out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *out = *out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t line = 0, column = 0;
  if (!number(rest.substr(0, col), &line) || !number(rest.substr(col + 8), &column) || line == 0) return false;
  size_t line_start = 0;
  for (uint64_t l = 1; l < line; ++l) {
    const size_t nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return false;
    line_start = nl + 1;
  }
  return line_start + column <= text.size();
}

// Parses text that a writer produced; a failure is a test failure.
Json reparse(const std::string& text, const char* writer) {
  std::string error;
  std::optional<Json> again = parse(text, &error);
  EXPECT_TRUE(again.has_value()) << writer << " output does not parse (" << error << "): " << text;
  return again ? std::move(*again) : Json();
}

const ColumnType kTypes[] = {ColumnType::Bool,      ColumnType::Int64, ColumnType::Float64, ColumnType::Text,
                             ColumnType::Blob,      ColumnType::Timestamp, ColumnType::Json, ColumnType::Vector,
                             ColumnType::Date,      ColumnType::Time};

// A tree through the value decoders. Returns whether the untyped decoder
// accepted it.
bool decode_values(const Json& json) {
  for (ColumnType type : kTypes) {
    try {
      const Value v = value::json_to_value_for_type(json, type);
      if (json.is_null()) {
        EXPECT_TRUE(v.is_null()) << json.dump();
      } else {
        EXPECT_TRUE(v.matches(type)) << column_type_name(type) << " from " << json.dump() << " gave " << v.debug();
      }
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.display();
    }
  }
  Value v;
  try {
    v = value::json_to_value(json);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.display();
    return false;
  }
  // The value's own JSON form, as text and back, decodes to a value whose
  // form is the same: nothing is lost or changed on the way.
  const Json form = value::value_to_json(v);
  const Json form_again = reparse(to_compact(form), "value form");
  EXPECT_TRUE(form_again == form) << to_compact(form);
  try {
    const Value back = value::json_to_value(form_again);
    EXPECT_TRUE(value::value_to_json(back) == form) << v.debug() << " came back as " << back.debug();
    if (v.tag() != Value::Tag::Float64 || v.as_float64() == v.as_float64()) {
      EXPECT_TRUE(back == v) << v.debug() << " came back as " << back.debug();
    }
  } catch (const Error& e) {
    ADD_FAILURE() << "the form of " << v.debug() << " does not decode: " << e.display() << " " << to_compact(form);
  }
  return true;
}

struct Counts {
  uint64_t parsed = 0;
  uint64_t refused = 0;
  uint64_t decoded = 0;
};

// One input: accepted (returns) or refused (throws an Error), with every
// property checked on the way.
void read_one(const std::string& text, Counts& counts) {
  std::string error;
  std::optional<Json> tree = parse(text, &error);
  std::string strict_error;
  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  std::optional<Json> strict_tree = parse(text, &strict_error, strict);
  if (!tree) {
    ++counts.refused;
    EXPECT_TRUE(well_placed(error, text)) << error << " for " << testing::hex_prefix(text);
    EXPECT_FALSE(strict_tree.has_value()) << "refused only without duplicate-key refusal: " << text;
    if (!strict_tree) {
      EXPECT_TRUE(well_placed(strict_error, text)) << strict_error;
    }
    throw Error::invalid_argument(error);
  }
  ++counts.parsed;
  if (strict_tree) {
    EXPECT_TRUE(*strict_tree == *tree) << text;
  } else {
    EXPECT_EQ(strict_error.rfind("duplicate field `", 0), 0u) << strict_error << " for " << text;
    EXPECT_TRUE(well_placed(strict_error, text)) << strict_error;
  }
  // Compact and pretty text read back to the same tree, and writing the
  // tree read back gives the same text again.
  const std::string compact = to_compact(*tree);
  const Json again = reparse(compact, "compact");
  EXPECT_TRUE(again == *tree) << text << "\n  wrote " << compact << "\n  read back as " << to_compact(again);
  EXPECT_EQ(to_compact(again), compact);
  const std::string pretty = to_pretty(*tree);
  EXPECT_TRUE(reparse(pretty, "pretty") == *tree) << pretty;
  // The value decoders, on the document and on each member or element.
  if (decode_values(*tree)) ++counts.decoded;
  if (tree->is_array()) {
    for (const Json& item : tree->as_array()) decode_values(item);
  } else if (tree->is_object()) {
    for (const JsonMember& m : tree->as_object()) decode_values(m.second);
  }
}

Counts fuzz(uint64_t seed, uint64_t count) {
  const std::vector<std::string> corpus = samples();
  ByteMutator bytes(seed);
  FuzzRng rng(seed + 1000);
  Counts counts;
  const FuzzOutcome outcome = run_fuzz(
      count,
      [&](uint64_t) {
        const std::string& a = corpus[rng.below(corpus.size())];
        const std::string& b = corpus[rng.below(corpus.size())];
        switch (rng.below(5)) {
          case 0:
          case 1: return bytes.mutate(a, rng.one_in(4) ? std::string_view(b) : std::string_view());
          case 2:
          case 3: return token_mutate(rng, a, b);
          default: return bytes.mutate(token_mutate(rng, a, b));
        }
      },
      [&](const std::string& text) {
        read_one(text, counts);
        if (::testing::Test::HasFailure()) throw std::logic_error("property failed for " + text);
      },
      size_t{1} << 20);
  EXPECT_EQ(outcome.inputs, count);
  std::printf("%llu inputs: %llu parsed, %llu refused, %llu decoded as values\n",
              static_cast<unsigned long long>(outcome.inputs), static_cast<unsigned long long>(counts.parsed),
              static_cast<unsigned long long>(counts.refused), static_cast<unsigned long long>(counts.decoded));
  return counts;
}

TEST(JsonFuzz, SamplesRoundTrip) {
  for (const std::string& s : samples()) {
    Counts counts;
    std::string error;
    ASSERT_TRUE(parse(s, &error).has_value()) << s << ": " << error;
    read_one(s, counts);
  }
  // Depth 128 is one too many.
  std::string error;
  EXPECT_FALSE(parse(nested(128, "1"), &error).has_value());
  EXPECT_TRUE(well_placed(error, nested(128, "1"))) << error;
}

// A json value may nest as deep as the reader takes; its tagged form must
// still read back, so the deepest trees travel as text.
TEST(JsonFuzz, DeepestJsonValueFormReadsBack) {
  for (int depth : {125, 126, 127}) {
    SCOPED_TRACE(depth);
    std::string error;
    std::optional<Json> tree = parse(nested(depth, "1"), &error);
    ASSERT_TRUE(tree.has_value()) << error;
    const Json form = value::value_to_json(Value::json(*tree));
    EXPECT_EQ(form.find("v") != nullptr, depth <= 126);
    std::optional<Json> read = parse(to_compact(form), &error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_TRUE(value::json_to_value(*read) == Value::json(*tree));
  }
}

TEST(JsonFuzz, TokenizerKeepsTheText) {
  for (const std::string& s : samples()) {
    std::string joined;
    for (const Token& t : tokenize(s)) joined += t.text;
    EXPECT_EQ(joined, s);
  }
}

TEST(JsonFuzz, MutatedDocuments) {
  const uint64_t count = fuzz_inputs(kFuzzInputs);
  const Counts c = fuzz(1, count);
  // Both roads, and the decoder, must be taken for the run to mean anything.
  EXPECT_GT(c.parsed, count / 10);
  EXPECT_GT(c.refused, count / 10);
  EXPECT_GT(c.decoded, count / 20);
}

TEST(StressJsonFuzz, MutatedDocuments) {
  const uint64_t count = fuzz_inputs(kStressFuzzInputs);
  const Counts c = fuzz(2, count);
  EXPECT_GT(c.parsed, count / 10);
  EXPECT_GT(c.refused, count / 10);
  EXPECT_GT(c.decoded, count / 20);
}

}  // namespace json_fuzz_test
}  // namespace
}  // namespace vorlakdb::jsonio
