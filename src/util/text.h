// Text helpers shared across modules: UTF-8 validation, the debugging form of
// a text, and the shortest round-trip form of floating-point numbers.
#ifndef VORLAKDB_UTIL_TEXT_H_
#define VORLAKDB_UTIL_TEXT_H_

#include <string>
#include <string_view>

namespace vorlakdb::util {

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_utf8(std::string_view bytes);

// The debugging form of a text: in double quotes; a double quote and a
// backslash escaped with a backslash; tab, CR, LF and NUL as \t \r \n \0; any
// other control or non-printable character as \u{h} (lowercase hex, no
// leading zeros); everything else as is. `text` must be valid UTF-8.
std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);

// Shortest decimal text that reads back to the same number. Positional with
// at least one digit after the point when the magnitude is 0 or in
// [1e-4, 1e16) ("1.0", "0.001", "-0.0"); otherwise exponent form without a
// plus sign ("1e16", "1.5e-5"). Non-finite values give "NaN", "inf", "-inf".
std::string format_float(double v);
std::string format_float(float v);
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_TEXT_H_
