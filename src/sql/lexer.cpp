/*
 * Turns one SQL text into tokens with a single forward cursor over its bytes. The main loop
 * dispatches on each token's first byte: punctuation is pushed directly, while strings, blobs,
 * percent placeholders, numbers and words go to scanners that fill a token already placed at the
 * back of the output and move the cursor past it. Every failure throws an Sql error built by err
 * with the offending token's start offset. Floats that from_chars reports out of range are settled
 * by estimating their decimal magnitude. The remaining error helpers and check_statement_end serve
 * the parser after lexing.
 */
#include "sql/lexer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.h"

namespace vorlakdb::sql::lexer {

namespace {

// ASCII-only classes, so a byte above 0x7F is never part of a word and, outside a string literal,
// is an unexpected character.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(unsigned char c) { return is_letter(c) || c == '_'; }
bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c); }

// Either case of hex digit is accepted; -1 marks any other byte, which the blob scanner refuses.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as it appears in "unexpected character '...'": the character with
// the byte's code point, printable ASCII as itself (" and \ escaped),
// anything else as \u{hex}.
std::string render_byte(unsigned char c) {
  if (c == '"' || c == '\\') return std::string{'\\', static_cast<char>(c)};
  if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
  return "\\u{" + std::string(buf, res.ptr) + "}";
}

// Reads a float lexeme (digits, optional fraction, optional exponent; no
// sign). A magnitude past the largest double gives infinity and one below
// the smallest gives zero.
bool read_float(std::string_view lexeme, double* out) {
  auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), *out);
  if (res.ec == std::errc() && res.ptr == lexeme.data() + lexeme.size()) return true;
  // A parse that stops before the end, or fails for any reason other than range, is invalid.
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: decide between overflow and underflow from the decimal
  // magnitude, the position of the first significant digit plus the
  // exponent. Out-of-range values are hundreds of orders of magnitude away
  // from 1, so an estimate on either side is unambiguous.
  size_t i = 0;
  int64_t magnitude = 0;
  bool seen_significant = false;
  int64_t leading_fraction_zeros = 0;
  while (i < lexeme.size() && is_digit(lexeme[i])) {
    if (lexeme[i] != '0') seen_significant = true;
    // The magnitude counts integer digits from the first non-zero one: 00120 gives 3.
    if (seen_significant) ++magnitude;
    ++i;
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    while (i < lexeme.size() && is_digit(lexeme[i])) {
      // Only the zeros before the first non-zero fraction digit count: 0.0012 gives 2.
      if (!seen_significant) {
        if (lexeme[i] == '0') {
          ++leading_fraction_zeros;
        } else {
          seen_significant = true;
        }
      }
      ++i;
    }
  }
  // With no non-zero digit the value is zero, whatever the exponent.
  if (!seen_significant) {
    *out = 0;
    return true;
  }
  // Trace: 1e999 has magnitude 1 and exponent 999, sum 1000 > 0, so infinity; 0.0001e-400 has
  // magnitude -3 and exponent -400, sum -403, so 0.0.
  if (magnitude == 0) magnitude = -leading_fraction_zeros;
  int64_t exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // Accumulation stops past 10^9, far beyond any double's range, so a long exponent cannot
      // overflow int64.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  *out = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return true;
}

// Holds the text and the cursor i_, which only moves forward; lex builds a fresh Lexer for each
// text.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : s_(sql) {}

  std::vector<Lexed> run() {
    std::vector<Lexed> out;
    // A guess of one token per four bytes plus a few; the vector still grows past it when needed.
    out.reserve(s_.size() / 4 + 4);
    while (i_ < s_.size()) {
      const size_t start = i_;
      const unsigned char c = byte(i_);
      switch (c) {
        case '\t': case '\n': case '\r': case ' ':
          ++i_;
          continue;
        case '\'':
          string_literal(emplace(out, start));
          continue;
        case '-':
          // A -- comment runs up to the line feed, which the next round skips as whitespace; at
          // the end of the text the loop simply stops.
          if (byte(i_ + 1) == '-') {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            continue;
          }
          push_punct(out, TokKind::Minus, 1);
          continue;
        case '/':
          if (byte(i_ + 1) == '*') {
            size_t end = s_.find("*/", i_ + 2);
            if (end == std::string_view::npos) throw err(start, "unterminated block comment");
            i_ = end + 2;
            continue;
          }
          push_punct(out, TokKind::Slash, 1);
          continue;
        case '<':
          if (byte(i_ + 1) == '>') {
            push_punct(out, TokKind::NotEq, 2);
          } else if (byte(i_ + 1) == '=') {
            push_punct(out, TokKind::LtEq, 2);
          } else {
            push_punct(out, TokKind::Lt, 1);
          }
          continue;
        case '>':
          if (byte(i_ + 1) == '=') {
            push_punct(out, TokKind::GtEq, 2);
          } else {
            push_punct(out, TokKind::Gt, 1);
          }
          continue;
        case '!':
          // A lone ! starts no token.
          if (byte(i_ + 1) != '=') throw err(start, "unexpected '!'");
          push_punct(out, TokKind::NotEq, 2);
          continue;
        case '%':
          percent(emplace(out, start));
          continue;
        case '?': push_punct(out, TokKind::PositionalParam, 1); continue;
        case '(': push_punct(out, TokKind::LParen, 1); continue;
        case ')': push_punct(out, TokKind::RParen, 1); continue;
        case ',': push_punct(out, TokKind::Comma, 1); continue;
        case '.': push_punct(out, TokKind::Dot, 1); continue;
        case '*': push_punct(out, TokKind::Star, 1); continue;
        case ';': push_punct(out, TokKind::Semi, 1); continue;
        case '=': push_punct(out, TokKind::Eq, 1); continue;
        case '+': push_punct(out, TokKind::Plus, 1); continue;
        default:
          break;
      }
      // X' or x' is tested before the word rule, which would otherwise read X as an identifier.
      if ((c == 'X' || c == 'x') && byte(i_ + 1) == '\'') {
        blob_literal(emplace(out, start));
      } else if (is_digit(c)) {
        number(emplace(out, start));
      } else if (is_word_start(c)) {
        while (i_ < s_.size() && is_word_char(byte(i_))) ++i_;
        Tok& tok = emplace(out, start);
        tok.kind = TokKind::Ident;
        tok.text.assign(s_.data() + start, i_ - start);
      } else {
        // For example a # anywhere outside a string or comment stops lexing here.
        throw err(start, "unexpected character '" + render_byte(c) + "'");
      }
    }
    return out;
  }

 private:
  // The byte at `at`, or 0 past the end (0 starts no token, and every look
  // ahead below tests for a specific non-zero byte).
  unsigned char byte(size_t at) const {
    return at < s_.size() ? static_cast<unsigned char>(s_[at]) : 0;
  }

  // A new token at the back of `out`, starting at `start`; the scanners
  // below fill it in place.
  static Tok& emplace(std::vector<Lexed>& out, size_t start) {
    Lexed& l = out.emplace_back();
    l.byte_offset = start;
    return l.tok;
  }

  void push_punct(std::vector<Lexed>& out, TokKind kind, size_t len) {
    // Punctuation starts at the cursor, so its offset is i_ before the advance.
    emplace(out, i_).kind = kind;
    i_ += len;
  }

  void string_literal(Tok& tok) {
    const size_t start = i_;
    tok.kind = TokKind::Str;
    size_t at = i_ + 1;
    while (true) {
      size_t quote = s_.find('\'', at);
      if (quote == std::string_view::npos) throw err(start, "unterminated string literal");
      tok.text.append(s_.data() + at, quote - at);
      // A doubled quote is an escaped quote: 'it''s' gives it's, and scanning resumes after the
      // pair.
      if (byte(quote + 1) == '\'') {
        tok.text += '\'';
        at = quote + 2;
        continue;
      }
      i_ = quote + 1;
      break;
    }
    // Checked on the decoded content once the closing quote is found; the error points at the
    // opening quote.
    if (!util::is_utf8(tok.text)) throw err(start, "invalid utf8 in string literal");
  }

  void blob_literal(Tok& tok) {
    const size_t start = i_;
    const size_t body = i_ + 2;
    // The body ends at the first quote and must be pairs of hex digits: X'0aFF' gives the bytes
    // 0x0A and 0xFF.
    size_t quote = s_.find('\'', body);
    if (quote == std::string_view::npos) throw err(start, "unterminated blob literal");
    const size_t len = quote - body;
    if (len % 2 != 0) throw err(start, "blob literal needs an even number of hex digits");
    tok.kind = TokKind::Blob;
    tok.text.reserve(len / 2);
    for (size_t k = body; k < quote; k += 2) {
      int hi = hex_value(byte(k));
      int lo = hex_value(byte(k + 1));
      if (hi < 0 || lo < 0) throw err(start, "invalid hex digit in blob literal");
      tok.text += static_cast<char>((hi << 4) | lo);
    }
    i_ = quote + 1;
  }

  void percent(Tok& tok) {
    const size_t start = i_;
    // A % as the last byte is a plain Percent.
    if (i_ + 1 >= s_.size()) {
      ++i_;
      tok.kind = TokKind::Percent;
      return;
    }
    const unsigned char next = byte(i_ + 1);
    if (next == 's') {
      i_ += 2;
      tok.kind = TokKind::PositionalParam;
      return;
    }
    // When %( ends the text it falls through to a plain Percent, and the ( then lexes as LParen.
    if (next == '(' && i_ + 2 < s_.size()) {
      size_t k = i_ + 2;
      if (!is_word_start(byte(k))) throw err(start, "invalid named parameter");
      while (k < s_.size() && is_word_char(byte(k))) ++k;
      // Past the end byte() gives 0, so a name running to the end of the text fails this check
      // instead of reading beyond it.
      if (byte(k) != ')' || byte(k + 1) != 's') {
        throw err(start, "named parameter must use %(name)s syntax");
      }
      tok.kind = TokKind::NamedParam;
      tok.text.assign(s_.data() + i_ + 2, k - (i_ + 2));
      i_ = k + 2;
      return;
    }
    // Any other % is a plain Percent token and the next byte lexes on its own.
    ++i_;
    tok.kind = TokKind::Percent;
  }

  void number(Tok& tok) {
    const size_t start = i_;
    while (is_digit(byte(i_))) ++i_;
    bool is_float = false;
    // A dot counts only with a digit after it, so 1. lexes as Int 1 then Dot.
    if (byte(i_) == '.' && is_digit(byte(i_ + 1))) {
      is_float = true;
      i_ += 1;
      while (is_digit(byte(i_))) ++i_;
    }
    if (byte(i_) == 'e' || byte(i_) == 'E') {
      size_t k = i_ + 1;
      if (byte(k) == '+' || byte(k) == '-') ++k;
      // An e without digits after it, or after its sign, is left unconsumed: 1e+ lexes as Int 1,
      // Ident e, Plus.
      if (is_digit(byte(k))) {
        is_float = true;
        while (is_digit(byte(k))) ++k;
        i_ = k;
      }
    }
    const std::string_view lexeme = s_.substr(start, i_ - start);
    if (is_float) {
      tok.kind = TokKind::Float;
      if (!read_float(lexeme, &tok.float_value)) throw err(start, "invalid float literal");
      return;
    }
    tok.kind = TokKind::Int;
    // Up to 2^63, the magnitude of the smallest int64; the parser refuses it
    // where no '-' goes before. Checked before each step, so that no digit
    // count can wrap around.
    constexpr uint64_t kMax = uint64_t{1} << 63;
    uint64_t v = 0;
    for (char c : lexeme) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // With kMax = 9223372036854775808, v = 922337203685477580 accepts d = 8, since (kMax - 8) /
      // 10 equals v, but refuses d = 9, whose bound is one less.
      if (v > (kMax - d) / 10) throw err(start, "integer literal out of range");
      v = v * 10 + d;
    }
    tok.int_value = v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Error sql_error(std::string message) { return Error::with_text(ErrorKind::Sql, std::move(message)); }

}  // namespace

bool Tok::operator==(const Tok& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case TokKind::Ident:
    case TokKind::Str:
    case TokKind::Blob:
    case TokKind::NamedParam:
      return text == other.text;
    case TokKind::Int:
      return int_value == other.int_value;
    case TokKind::Float:
      return float_value == other.float_value;
    // Punctuation kinds carry no payload, so equal kinds make equal tokens.
    default:
      return true;
  }
}

std::vector<Lexed> lex(std::string_view sql) { return Lexer(sql).run(); }

// The offset is the token's start, so the message names where the offending token begins rather
// than where scanning stopped.
Error err(uint64_t offset, std::string_view message) {
  std::string text(message);
  text += " (at byte ";
  text += std::to_string(offset);
  text += ')';
  return sql_error(std::move(text));
}

Error err_at_end(std::string_view message) {
  std::string text(message);
  text += " (at end of input)";
  return sql_error(std::move(text));
}

Error err_plain(std::string_view message) { return sql_error(std::string(message)); }

// With tokens from pos being ; alone the call returns; ; SELECT throws the one-statement error at
// SELECT's offset; ) throws trailing input at the parenthesis.
void check_statement_end(const std::vector<Lexed>& tokens, size_t pos) {
  if (pos < tokens.size() && tokens[pos].tok.kind == TokKind::Semi) ++pos;
  if (pos >= tokens.size()) return;
  const Lexed& t = tokens[pos];
  if (t.tok.kind == TokKind::Semi || t.tok.kind == TokKind::Ident) {
    throw err(t.byte_offset, "only one statement per call is supported");
  }
  throw err(t.byte_offset, "unexpected trailing input");
}

}  // namespace vorlakdb::sql::lexer
