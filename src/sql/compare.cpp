/*
 * Implements the two SQL orders of values: cmp_vals, a partial order for conditions, and sort_cmp,
 * a total order for ORDER BY. Both rest on compare_numeric, which sends integer pairs to plain
 * comparison, integer–float pairs to int_vs_float and float pairs to compare_floats. sort_cmp adds
 * a fixed order of kind classes and replaces float zeros before calling compare_numeric. The
 * functions share no state.
 */
#include "sql/compare.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "value/datetime.h"

namespace vorlakdb::sql::values {

namespace {

using Tag = Value::Tag;

// This is 2^63, which is exact as a double. A float below -2^63 or at 2^63 and above lies outside
// the int64 range, while -2^63 itself is inside it.
constexpr double kTwoPow63 = 9223372036854775808.0;

bool is_integer_kind(Tag t) { return t == Tag::Int64 || t == Tag::Timestamp; }

int64_t integer_of(const Value& v) {
  return v.tag() == Tag::Int64 ? v.as_int64() : v.as_timestamp();
}

template <typename T>
std::strong_ordering three_way(T a, T b) {
  return a < b ? std::strong_ordering::less
               : (b < a ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The IEEE 754 total order of two doubles.
std::strong_ordering total_order(double a, double b) {
  // Positive doubles already order by their bits, and flipping all but the sign bit reverses the
  // negatives, so signed integer order matches the IEEE total order. Unlike compare_floats, this
  // keeps -0.0 below +0.0.
  auto key = [](double d) {
    int64_t bits = std::bit_cast<int64_t>(d);
    if (bits < 0) bits ^= INT64_MAX;
    return bits;
  };
  return three_way(key(a), key(b));
}

// Integer `i` against float `f`, exactly.
std::strong_ordering int_vs_float(int64_t i, double f) {
  // A NaN has no integral part, so the integer is compared as a double: it lies below a positive
  // NaN and above a negative one.
  if (std::isnan(f)) return total_order(static_cast<double>(i), f);
  if (f < -kTwoPow63) return std::strong_ordering::greater;
  if (f >= kTwoPow63) return std::strong_ordering::less;
  // Truncation toward zero means only a tie on the integral part needs the fraction. i = 3, f =
  // 3.7 gives t = 3 and fraction 0.7, so 3 is less. i = -2, f = -2.5 gives fraction -0.5, so -2 is
  // greater.
  const double whole = std::trunc(f);
  const int64_t t = static_cast<int64_t>(whole);
  if (i != t) return three_way(i, t);
  // A zero f may be -0.0. The total order makes the integer 0 greater than -0.0 and equal to +0.0.
  if (f == 0.0) return total_order(0.0, f);
  const double fraction = f - whole;
  if (fraction > 0) return std::strong_ordering::less;
  if (fraction < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

std::partial_ordering bytes_order(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // std::string compares bytes as unsigned char
  return c < 0 ? std::partial_ordering::less
               : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

// A text read as the kind of `other` (Timestamp, Date or Time) and compared
// with it; unordered when the text does not parse.
std::partial_ordering text_vs_temporal(const std::string& text, const Value& other) {
  switch (other.tag()) {
    case Tag::Timestamp: {
      std::optional<int64_t> t = value::parse_timestamp_str(text);
      if (!t) return std::partial_ordering::unordered;
      return three_way(*t, other.as_timestamp());
    }
    case Tag::Date: {
      std::optional<int32_t> d = value::parse_date_str(text);
      if (!d) return std::partial_ordering::unordered;
      return three_way(*d, other.as_date());
    }
    case Tag::Time: {
      std::optional<int64_t> t = value::parse_time_str(text);
      if (!t) return std::partial_ordering::unordered;
      return three_way(*t, other.as_time());
    }
    default: return std::partial_ordering::unordered;
  }
}

bool is_temporal(Tag t) { return t == Tag::Timestamp || t == Tag::Date || t == Tag::Time; }

// Kind classes of ORDER BY.
int sort_class(Tag t) {
  switch (t) {
    case Tag::Null: return 0;
    case Tag::Bool: return 1;
    case Tag::Int64:
    case Tag::Float64:
    case Tag::Timestamp: return 2;
    case Tag::Text: return 3;
    case Tag::Blob: return 4;
    case Tag::Json: return 5;
    case Tag::Vector: return 6;
    case Tag::Date: return 7;
    case Tag::Time: return 8;
  }
  return 9;
}

// A float zero of either sign as +0.0.
Value positive_zero() { return Value::float64(0.0); }

}  // namespace

std::strong_ordering compare_int_float(int64_t i, double f) { return int_vs_float(i, f); }

std::partial_ordering compare_numeric(const Value& a, const Value& b) {
  const Tag ta = a.tag();
  const Tag tb = b.tag();
  if (is_integer_kind(ta) && is_integer_kind(tb)) return three_way(integer_of(a), integer_of(b));
  if (is_integer_kind(ta) && tb == Tag::Float64) return int_vs_float(integer_of(a), b.as_float64());
  if (ta == Tag::Float64 && is_integer_kind(tb)) {
    return reverse(int_vs_float(integer_of(b), a.as_float64()));
  }
  if (ta == Tag::Float64 && tb == Tag::Float64) return compare_floats(a.as_float64(), b.as_float64());
  return std::partial_ordering::unordered;
}

std::partial_ordering cmp_vals(const Value& a, const Value& b) {
  const Tag ta = a.tag();
  const Tag tb = b.tag();
  if (ta == Tag::Bool && tb == Tag::Bool) return three_way(a.as_bool(), b.as_bool());
  if (ta == Tag::Text) {
    if (tb == Tag::Text) return bytes_order(a.as_text(), b.as_text());
    if (is_temporal(tb)) return text_vs_temporal(a.as_text(), b);
  }
  // 0 <=> o swaps less and greater and leaves unordered as it is, so a temporal on the left gets
  // the mirror of the text-first result.
  if (tb == Tag::Text && is_temporal(ta)) return 0 <=> text_vs_temporal(b.as_text(), a);
  if (ta == Tag::Blob && tb == Tag::Blob) return bytes_order(a.as_blob(), b.as_blob());
  if (ta == Tag::Date && tb == Tag::Date) return three_way(a.as_date(), b.as_date());
  if (ta == Tag::Time && tb == Tag::Time) return three_way(a.as_time(), b.as_time());
  return compare_numeric(a, b);
}

Error not_comparable(const Value& a, const Value& b) {
  std::string text = "cannot compare ";
  a.append_debug(text);
  text += " with ";
  b.append_debug(text);
  return Error::with_text(ErrorKind::Sql, std::move(text));
}

std::weak_ordering sort_cmp(const Value& a, const Value& b, collate::Collation collation) {
  // The common keys first: two numbers of one kind.
  if (a.tag() == b.tag()) {
    if (a.tag() == Tag::Float64) return compare_floats(a.as_float64(), b.as_float64());
    if (a.tag() == Tag::Int64) return three_way(a.as_int64(), b.as_int64());
  }
  const int ca = sort_class(a.tag());
  const int cb = sort_class(b.tag());
  // Values of different classes order by class alone, so any Bool sorts before any number and any
  // Date after any Vector.
  if (ca != cb) return three_way(ca, cb);
  switch (a.tag()) {
    case Tag::Null: return std::weak_ordering::equivalent;
    case Tag::Bool: return three_way(a.as_bool(), b.as_bool());
    case Tag::Int64:
    case Tag::Float64:
    case Tag::Timestamp: {
      // compare_numeric puts the integer 0 above -0.0 but equal to +0.0, and that is not
      // transitive. Taking every float zero as +0.0 makes 0, -0.0 and +0.0 all equivalent.
      const bool a_zero = a.tag() == Tag::Float64 && a.as_float64() == 0.0;
      const bool b_zero = b.tag() == Tag::Float64 && b.as_float64() == 0.0;
      if (!a_zero && !b_zero) {
        const std::partial_ordering o = compare_numeric(a, b);
        return o < 0 ? std::weak_ordering::less
                     : (o > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
      }
      const std::partial_ordering o =
          compare_numeric(a_zero ? positive_zero() : a, b_zero ? positive_zero() : b);
      return o < 0 ? std::weak_ordering::less
                   : (o > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    // Only texts use the collation here; cmp_vals compares texts by raw bytes.
    case Tag::Text: return collation.compare(a.as_text(), b.as_text());
    case Tag::Blob: return std::weak_ordering(collate::compare_binary(a.as_blob(), b.as_blob()));
    case Tag::Json:
      return std::weak_ordering(collate::compare_binary(a.as_json().dump(), b.as_json().dump()));
    case Tag::Vector: return std::weak_ordering::equivalent;
    case Tag::Date: return three_way(a.as_date(), b.as_date());
    case Tag::Time: return three_way(a.as_time(), b.as_time());
  }
  return std::weak_ordering::equivalent;
}

// Needs no Value for a. A b that is not Text orders by class alone, so a number (class 2) sorts
// before the text (class 3).
std::weak_ordering sort_cmp_text(std::string_view a, const Value& b, collate::Collation collation) {
  const int cb = sort_class(b.tag());
  if (cb != sort_class(Tag::Text)) return three_way(sort_class(Tag::Text), cb);
  return collation.compare(a, b.as_text());
}

}  // namespace vorlakdb::sql::values
