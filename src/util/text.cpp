/*
 * Validates UTF-8, builds a quoted debugging form of a text, and formats floats. The quoting walk
 * decodes with a helper that checks nothing, so its input must already be valid UTF-8. Floats come
 * from `std::to_chars`'s shortest scientific text: it is split into bare digits and an exponent,
 * which `layout` writes out positionally or in exponent form.
 */
#include "util/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vorlakdb::util {

namespace {

// Decodes one code point of valid UTF-8 at `p`, advancing it.
char32_t next_code_point(const unsigned char*& p) {
  unsigned char c = *p++;
  if (c < 0x80) return c;
  // The lead byte gives the count of continuation bytes, and `0x3F >> extra` keeps its payload
  // bits. Example: "é" is C3 A9, so extra is 1, cp starts at 0x03, and (0x03 << 6) | 0x29 gives
  // 0xE9.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) cp = (cp << 6) | (*p++ & 0x3F);
  return cp;
}

bool is_printable(char32_t cp) {
  // U+0020 is a space separator, which the switch rejects, so it is let through first; other
  // spaces, such as the no-break space, are escaped.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // Combining marks and other grapheme extenders are escaped even though they are assigned,
      // visible characters.
      return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

// Lays out shortest digits `digits` with decimal exponent `exp10` (value =
// 0.d1d2... * 10^exp10).
void layout(std::string& out, bool negative, std::string_view digits, int exp10,
            bool positional) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (positional) {
    // Examples: digits "1" with exp10 -2 give "0.001"; "15" with exp10 3 gives "150.0"; "125" with
    // exp10 1 gives "1.25".
    if (exp10 <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp10), '0');
      out += digits;
    } else if (exp10 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp10 - n), '0');
      out += ".0";
    } else {
      out.append(digits.substr(0, static_cast<size_t>(exp10)));
      out += '.';
      out.append(digits.substr(static_cast<size_t>(exp10)));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  char buf[8];
  // `exp10` counts for the form 0.ddd but the output shows d.ddd, hence the minus one. Digits "15"
  // with exp10 -4 give "1.5e-5".
  auto res = std::to_chars(buf, buf + sizeof buf, exp10 - 1);
  out.append(buf, res.ptr);
}

template <typename F>
void append_float_impl(std::string& out, F v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  const bool negative = std::signbit(v);
  // Zero is handled here because `signbit` separates -0.0 from 0.0, and the digit path below would
  // not.
  if (v == 0) { out += negative ? "-0.0" : "0.0"; return; }
  F mag = negative ? -v : v;
  // Shortest scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  // With no precision given, scientific `to_chars` writes the shortest digits that read back
  // exactly. For example, 1e16 gives "1e+16": digits "1", exp 16, exp10 17, not positional, so the
  // result is "1e16".
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  char digits[40];
  int n = 0;
  for (size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  int exp = 0;
  // `std::from_chars` rejects a leading '+', so it is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  const bool positional = mag >= static_cast<F>(1e-4) && mag < static_cast<F>(1e16);
  layout(out, negative, std::string_view(digits, static_cast<size_t>(n)), exp + 1, positional);
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // The mask tests the high bit of all eight bytes. Any set bit means a non-ASCII byte, and
      // the loop falls back to the byte-by-byte checks.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) { ++p; continue; }
    size_t left = static_cast<size_t>(end - p);
    // C0 and C1 are excluded because they could only encode ASCII in overlong form. Stray
    // continuation bytes and bytes from F5 up reach the final `else` and fail.
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      // E0 followed by a byte below A0 would encode a value below U+0800.
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_debug_quote(std::string& out, std::string_view text) {
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char* start = p;
    char32_t cp = next_code_point(p);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0x80 && is_printable(cp))) {
          // A printable character is copied as its original bytes, from `start` to the advanced
          // `p`.
          out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
        } else {
          append_hex_escape(out, cp);
        }
    }
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  append_debug_quote(out, text);
  return out;
}

void append_float(std::string& out, double v) { append_float_impl(out, v); }
void append_float(std::string& out, float v) { append_float_impl(out, v); }

std::string format_float(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

std::string format_float(float v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace vorlakdb::util
