// The SQL lexer: one SQL text to a list of tokens, each with the byte offset
// at which it starts.
//
// Keywords are not recognised here: every word is an `Ident`, and the parser
// compares identifier texts with keywords ignoring ASCII case. Whitespace is
// tab, line feed, carriage return and space only; comments (-- to the end of
// the line, /* to the first */) leave no token. Numbers carry no sign: a
// leading minus is a token of its own. Placeholders are ? and %s
// (positional) and %(name)s (named).
//
// Every failure is an `Error` of kind Sql whose message ends with
// " (at byte N)", N being the offset of the offending token; lexing stops at
// the first one and returns nothing else. The same suffix, or
// " (at end of input)" when the parser has run out of tokens, ends every
// parser error: the helpers below build them.
//
// `lex` is a pure function of its input: no state, no lock.
#ifndef VORLAKDB_SQL_LEXER_H_
#define VORLAKDB_SQL_LEXER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vorlakdb::sql::lexer {

// The token kinds, in their fixed order.
enum class TokKind : uint8_t {
  Ident,            // text: a word as written
  Str,              // text: the string's content (valid UTF-8)
  Int,              // int_value: 0 ..= 9223372036854775808 (2^63 fits only after '-')
  Float,            // float_value
  Blob,             // text: the bytes
  PositionalParam,  // ? or %s
  NamedParam,       // text: the name of %(name)s
  LParen,
  RParen,
  Comma,
  Dot,
  Star,
  Semi,
  Eq,
  NotEq,  // <> or !=
  Lt,
  LtEq,
  Gt,
  GtEq,
  Plus,
  Minus,
  Slash,
  Percent,  // a % that starts no placeholder
};

struct Tok {
  TokKind kind = TokKind::Semi;
  // The payload of Ident, Str, Blob and NamedParam.
  std::string text;
  uint64_t int_value = 0;  // Int: the digits' value, never signed
  double float_value = 0;

  static Tok punct(TokKind kind) { return Tok{kind, {}, 0, 0}; }

  // Same kind and equal payload: texts byte for byte (case-sensitive),
  // integers by value, floats as numbers (0.0 equals -0.0, NaN nothing).
  bool operator==(const Tok& other) const;
};

struct Lexed {
  Tok tok;
  // Offset of the token's first byte: the ' of a string, the X of a blob,
  // the % of a placeholder, the first digit of a number.
  uint64_t byte_offset = 0;
};

// Lexes the whole text. Throws the first lexer error.
std::vector<Lexed> lex(std::string_view sql);

// The Sql error "<message> (at byte <offset>)".
Error err(uint64_t offset, std::string_view message);
// The Sql error "<message> (at end of input)".
Error err_at_end(std::string_view message);
// The Sql error "<message>", without a position.
Error err_plain(std::string_view message);

// What may follow a complete statement: one optional semicolon, then
// nothing. Throws "only one statement per call is supported" at a second
// semicolon or a word, "unexpected trailing input" at anything else.
void check_statement_end(const std::vector<Lexed>& tokens, size_t pos);

}  // namespace vorlakdb::sql::lexer

#endif  // VORLAKDB_SQL_LEXER_H_
