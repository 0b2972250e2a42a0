// The SQL lexer: token kinds, payloads and offsets; every error with its
// position; the end-of-statement rule.
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/helpers.h"
#include "util/text.h"

namespace vorlakdb::sql::lexer {
namespace {
namespace lexer_test {

using testing::error_of;

// Maps a TokKind to its printed name by indexing kNames with the enum's integer value, so the
// array must list names in the enum's declaration order and hold an entry for every kind that
// render is given.
const char* kind_name(TokKind kind) {
  static const char* const kNames[] = {
      "Ident", "Str", "Int", "Float", "Blob", "PositionalParam", "NamedParam", "LParen",
      "RParen", "Comma", "Dot", "Star", "Semi", "Eq", "NotEq", "Lt", "LtEq", "Gt", "GtEq",
      "Plus", "Minus", "Slash", "Percent",
  };
  return kNames[static_cast<int>(kind)];
}

// "Kind(payload)@offset" for each token, separated by blanks.
std::string render(const std::vector<Lexed>& tokens) {
  std::string out;
  for (const Lexed& t : tokens) {
    // A blank goes only between tokens, so an empty token list renders as the empty string, which
    // is what the comment-only and empty inputs expect.
    if (!out.empty()) out += ' ';
    out += kind_name(t.tok.kind);
    switch (t.tok.kind) {
      case TokKind::Ident:
      case TokKind::Str:
      case TokKind::NamedParam:
        out += '(' + t.tok.text + ')';
        break;
      // A blob payload prints as the decimal value of each byte, each followed by a comma: x'0aFF'
      // gives "10,255," and X'' gives "()".
      case TokKind::Blob: {
        out += '(';
        for (unsigned char c : t.tok.text) out += std::to_string(c) + ",";
        out += ')';
        break;
      }
      case TokKind::Int:
        out += '(' + std::to_string(t.tok.int_value) + ')';
        break;
      case TokKind::Float:
        // util::format_float fixes the expected spellings: 1.5e3 prints as "1500.0", an
        // overflowing 1e999 as "inf", and an underflowing value as "0.0".
        out += '(' + util::format_float(t.tok.float_value) + ')';
        break;
      // Punctuation and positional-parameter tokens carry no payload, so only the kind name and
      // offset are printed.
      default:
        break;
    }
    // The offset is the byte where the token starts, counted from the start of input: in "--
    // comment\nx" the identifier sits at 11, after ten comment bytes and the newline.
    out += '@' + std::to_string(t.byte_offset);
  }
  return out;
}

// Each input must lex without error and render exactly as given; the cases also pin where a number
// stops, so "1.x" is Int, Dot, Ident and "1e+" is Int, Ident, Plus.
TEST(Lexer, TokensPayloadsAndOffsets) {
  struct Case {
    std::string sql;
    const char* tokens;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n -- only a comment", ""},
      {"-- comment\nx", "Ident(x)@11"},
      {"SELECT 'it''s'", "Ident(SELECT)@0 Str(it's)@7"},
      {"'a\nb' ''", "Str(a\nb)@0 Str()@6"},
      {"'caf\xc3\xa9'", "Str(caf\xc3\xa9)@0"},
      {"x'0aFF' X'' xavier X", "Blob(10,255,)@0 Blob()@8 Ident(xavier)@12 Ident(X)@19"},
      {"a<>b a!=b", "Ident(a)@0 NotEq@1 Ident(b)@3 Ident(a)@5 NotEq@6 Ident(b)@8"},
      {"< <= > >= = + - * / ; , . ( )",
       "Lt@0 LtEq@2 Gt@5 GtEq@7 Eq@10 Plus@12 Minus@14 Star@16 Slash@18 Semi@20 Comma@22 Dot@24 "
       "LParen@26 RParen@28"},
      {"%s ? %(user_id)s", "PositionalParam@0 PositionalParam@3 NamedParam(user_id)@5"},
      {"5 % 2", "Int(5)@0 Percent@2 Int(2)@4"},
      {"%S", "Percent@0 Ident(S)@1"},
      {"%", "Percent@0"},
      {"%(", "Percent@0 LParen@1"},
      {"%x", "Percent@0 Ident(x)@1"},
      {"9223372036854775807", "Int(9223372036854775807)@0"},
      // The magnitude of the smallest int64: the parser decides whether a '-' goes before.
      {"-9223372036854775808", "Minus@0 Int(9223372036854775808)@1"},
      {"007", "Int(7)@0"},
      {"1.5e3 2E-2 3e+1 0.25", "Float(1500.0)@0 Float(0.02)@6 Float(30.0)@11 Float(0.25)@16"},
      {"1e999 1e-999 0.0e99999999999999999999", "Float(inf)@0 Float(0.0)@6 Float(0.0)@13"},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000001e10",
       "Float(0.0)@0"},
      {"1.x", "Int(1)@0 Dot@1 Ident(x)@2"},
      {"1. .5", "Int(1)@0 Dot@1 Dot@3 Int(5)@4"},
      {"1e", "Int(1)@0 Ident(e)@1"},
      {"1e+", "Int(1)@0 Ident(e)@1 Plus@2"},
      {"123abc", "Int(123)@0 Ident(abc)@3"},
      {"-5", "Minus@0 Int(5)@1"},
      {"/**/a /* x /* y */ b", "Ident(a)@4 Ident(b)@19"},
      {"a\tb\nc\rd", "Ident(a)@0 Ident(b)@2 Ident(c)@4 Ident(d)@6"},
      {"_x1 Ab_9", "Ident(_x1)@0 Ident(Ab_9)@4"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(lex(c.sql)), c.tokens) << c.sql;
}

// Each input must make lex fail with an Sql error whose text names the reason and the start of the
// offending token; in "x = 'ab''" the doubled quote is an escape, so the string opened at byte 4
// never closes.
TEST(Lexer, ErrorsNameTheOffendingByteAndOffset) {
  struct Case {
    std::string sql;
    const char* message;
  };
  const Case cases[] = {
      {"'abc", "unterminated string literal (at byte 0)"},
      {"x = 'ab''", "unterminated string literal (at byte 4)"},
      {"  '\xff'", "invalid utf8 in string literal (at byte 2)"},
      {"X'ABC'", "blob literal needs an even number of hex digits (at byte 0)"},
      {"X'zz'", "invalid hex digit in blob literal (at byte 0)"},
      {"a x'0g'", "invalid hex digit in blob literal (at byte 2)"},
      {"x'00", "unterminated blob literal (at byte 0)"},
      {"a ! b", "unexpected '!' (at byte 2)"},
      {"/*/", "unterminated block comment (at byte 0)"},
      {"a /* b", "unterminated block comment (at byte 2)"},
      {"%(1a)s", "invalid named parameter (at byte 0)"},
      {"x %()s", "invalid named parameter (at byte 2)"},
      {"%(a)x", "named parameter must use %(name)s syntax (at byte 0)"},
      {"%(a", "named parameter must use %(name)s syntax (at byte 0)"},
      {"%(a)", "named parameter must use %(name)s syntax (at byte 0)"},
      {"9223372036854775809", "integer literal out of range (at byte 0)"},
      {"x 99999999999999999999999", "integer literal out of range (at byte 2)"},
      {"a\fb", "unexpected character '\\u{c}' (at byte 1)"},
      {"a\vb", "unexpected character '\\u{b}' (at byte 1)"},
      {"caf\xc3\xa9", "unexpected character '\\u{c3}' (at byte 3)"},
      {"`a`", "unexpected character '`' (at byte 0)"},
      {"\"a\"", "unexpected character '\\\"' (at byte 0)"},
      {"a \\", "unexpected character '\\\\' (at byte 2)"},
      {"{", "unexpected character '{' (at byte 0)"},
      {std::string("a\0", 2), "unexpected character '\\u{0}' (at byte 1)"},
      {"\x7f", "unexpected character '\\u{7f}' (at byte 0)"},
  };
  for (const Case& c : cases) {
    // error_of runs the lambda and yields the error it raised, if any; the ASSERT ends the test
    // before an empty result would be dereferenced.
    auto e = error_of([&] { lex(c.sql); });
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(e->kind(), ErrorKind::Sql);
    EXPECT_EQ(e->text(), c.message) << c.sql;
  }
}

// Token equality compares kind and payload, not spelling: "1" equals "01", "?" equals "%s", "<>"
// equals "!=", and blob hex digits match in either case.
TEST(Lexer, TokenEquality) {
  auto tok = [](std::string_view sql) { return lex(sql).at(0).tok; };
  EXPECT_EQ(tok("abc"), tok("abc"));
  EXPECT_NE(tok("abc"), tok("ABC"));
  EXPECT_NE(tok("abc"), tok("'abc'"));
  EXPECT_EQ(tok("0.0"), tok("0e5"));
  EXPECT_EQ(tok("1"), tok("01"));
  EXPECT_EQ(tok("?"), tok("%s"));
  EXPECT_EQ(tok("<>"), tok("!="));
  EXPECT_EQ(tok("x'0A'"), tok("X'0a'"));
  // No SQL text lexes to NaN, so Tok::punct builds a bare Float token and the payload is set
  // directly.
  Tok nan = Tok::punct(TokKind::Float);
  nan.float_value = std::nan("");
  // NaN compares unequal even to itself, while -0.0 equals the 0.0 lexed from "0.0", following
  // floating-point comparison of the payload.
  EXPECT_NE(nan, nan);
  Tok neg_zero = Tok::punct(TokKind::Float);
  neg_zero.float_value = -0.0;
  EXPECT_EQ(neg_zero, tok("0.0"));
}

// pos is the token index where the statement stopped; for "SELECT * FROM t" that is 4, just past
// t, and one optional semicolon may follow.
TEST(Lexer, StatementEnd) {
  struct Case {
    const char* sql;
    size_t pos;  // where the statement ended
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"SELECT * FROM t", 4, nullptr},
      {"SELECT * FROM t;", 4, nullptr},
      {"SELECT * FROM t ; -- done", 4, nullptr},
      {"SELECT * FROM t;;", 4, "only one statement per call is supported (at byte 16)"},
      {"SELECT * FROM t; SELECT 1", 4, "only one statement per call is supported (at byte 17)"},
      {"SELECT * FROM t OFFSET 5", 4, "only one statement per call is supported (at byte 16)"},
      {"SELECT * FROM t)", 4, "unexpected trailing input (at byte 15)"},
      {"SELECT * FROM t; 5", 4, "unexpected trailing input (at byte 17)"},
  };
  // In these cases an identifier or a second statement after the end reports "only one statement",
  // while any other leftover token reports "unexpected trailing input", both at that token's byte.
  for (const Case& c : cases) {
    const std::vector<Lexed> tokens = lex(c.sql);
    auto e = error_of([&] { check_statement_end(tokens, c.pos); });
    if (c.message == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.sql;
    } else {
      ASSERT_TRUE(e.has_value()) << c.sql;
      EXPECT_EQ(e->kind(), ErrorKind::Sql);
      EXPECT_EQ(e->text(), c.message) << c.sql;
      // display() puts "sql error: " in front of the same text.
      EXPECT_EQ(e->display(), std::string("sql error: ") + c.message);
    }
  }
}

// err appends " (at byte N)", err_at_end appends " (at end of input)", and err_plain adds no
// position; the plain helper is checked to yield the Sql kind.
TEST(Lexer, ErrorHelpers) {
  EXPECT_EQ(err(12, "m").text(), "m (at byte 12)");
  EXPECT_EQ(err_at_end("m").text(), "m (at end of input)");
  EXPECT_EQ(err_plain("m").text(), "m");
  EXPECT_EQ(err_plain("m").kind(), ErrorKind::Sql);
}

}  // namespace lexer_test
}  // namespace
}  // namespace vorlakdb::sql::lexer
