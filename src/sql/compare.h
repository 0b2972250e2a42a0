// Value comparison for SQL: how two values compare in conditions, and how
// they order for ORDER BY.
//
// `cmp_vals` is the comparison of WHERE and HAVING, of IN lists and of MIN
// and MAX. It is partial: integers, floats and timestamps compare exactly
// with each other (no rounding through floating point), a text compares with
// a timestamp, date or time by being read as one, bools, blobs, dates and
// times compare with their own kind, and every other pair is not comparable
// (`std::partial_ordering::unordered`); the caller then fails with
// `not_comparable`. Texts compare by their bytes, without collation. Null,
// Json and Vector compare with nothing: callers handle Null first, and test
// two Json values for equality by JSON equality.
//
// `sort_cmp` is the total order of ORDER BY. It never fails: values of
// different kinds order by a fixed class order (Null, Bool, numbers, Text,
// Blob, Json, Vector, Date, Time), texts by a collation, Json by its compact
// text, vectors all equal. A float zero of either sign is taken as +0.0 here,
// so that the order is a strict weak order that std::sort may rely on (a
// condition still finds the integer 0 greater than -0.0).
//
// Pure functions: no state, no lock; nothing allocates except the JSON
// texts of `sort_cmp` and the message of `not_comparable`.
#ifndef VORLAKDB_SQL_COMPARE_H_
#define VORLAKDB_SQL_COMPARE_H_

#include <bit>
#include <compare>
#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "value/collate.h"
#include "value/value.h"

namespace vorlakdb::sql::values {

// Exact comparison of two numbers (Int64, Float64 or Timestamp, a Timestamp
// by its microsecond count); unordered for any other pair. Between an
// integer and a float the float's integral part decides first, then its
// fraction; the integer 0 is greater than -0.0. Floats compare by the IEEE
// total order with -0.0 taken as +0.0, so NaNs lie beyond the infinities by
// their sign and two NaNs with the same bits are equal.
std::partial_ordering compare_numeric(const Value& a, const Value& b);

// The two cases of `compare_numeric` that involve a float: an integer
// against a float, and two floats.
std::strong_ordering compare_int_float(int64_t i, double f);
inline std::strong_ordering compare_floats(double a, double b) {
  // The IEEE total order: the bits as a signed integer, the magnitude bits
  // flipped for negative values. A zero of either sign counts as +0.0.
  auto key = [](double d) {
    int64_t bits = d == 0.0 ? 0 : std::bit_cast<int64_t>(d);
    if (bits < 0) bits ^= INT64_MAX;
    return bits;
  };
  return key(a) <=> key(b);
}

// The comparison of conditions (see the top of this file).
std::partial_ordering cmp_vals(const Value& a, const Value& b);

// Sql "cannot compare <a's debug text> with <b's debug text>".
Error not_comparable(const Value& a, const Value& b);

// The order of ORDER BY, ascending (see the top of this file).
std::weak_ordering sort_cmp(const Value& a, const Value& b, collate::Collation collation);

// `sort_cmp` of a Text holding `a` against `b`.
std::weak_ordering sort_cmp_text(std::string_view a, const Value& b, collate::Collation collation);

}  // namespace vorlakdb::sql::values

#endif  // VORLAKDB_SQL_COMPARE_H_
