// The writers' text of a binary64 number that holds a float32 value, made
// without a general conversion.
//
// Stored vectors and computed distances are float32; the JSON writers show
// each as the binary64 number it widens to, in the shortest text that reads
// back to that number (util::append_float). A top-10 vector result holds over
// a thousand such numbers, so they get their own writer: the shortest digits
// come from one pass of three 128-bit multiplications against a small table
// of powers of ten (Giulietti's "Schubfach" method), restricted to the
// binary64 exponents a float32 can widen to, and are laid out as
// util::append_float lays them out.
//
// Contract: for every finite float32 `f`, the text is byte for byte that of
// util::append_float(out, static_cast<double>(f)).
#ifndef VORLAKDB_JSONIO_FLOAT_TEXT_H_
#define VORLAKDB_JSONIO_FLOAT_TEXT_H_

#include <cstddef>
#include <string>

namespace vorlakdb::jsonio {

// Room the writer needs: the longest text ("-1.2345678901234567e-45") is 23
// bytes, but it copies digits in blocks of fixed size past the text's end.
inline constexpr size_t kWidenedFloatTextMax = 56;

// Writes the text of finite `f` at `p` (room for kWidenedFloatTextMax bytes,
// of which those past the returned end are left unspecified) and returns
// the end. Not for NaN or infinities.
char* write_widened_float(char* p, float f);

// Appends the text of finite `f`.
inline void append_widened_float(std::string& out, float f) {
  char buf[kWidenedFloatTextMax];
  out.append(buf, write_widened_float(buf, f));
}

}  // namespace vorlakdb::jsonio

#endif  // VORLAKDB_JSONIO_FLOAT_TEXT_H_
