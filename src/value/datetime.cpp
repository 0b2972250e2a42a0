/*
 * Converts between civil dates and day numbers counted from 1970-01-01, and parses date, time and
 * timestamp texts into those numbers. days_from_ymd and civil_from_days use a calendar whose years
 * start in March and repeat in 400-year eras of 146097 days, so the leap day needs no special
 * case; kEpochShift moves that calendar's origin to the epoch. The text parsers cut fields with
 * split3, read each with parse_number, and leave the calendar ranges to days_from_ymd;
 * parse_timestamp_str combines the date and time parsers.
 */
#include "value/datetime.h"

#include <cstdint>

namespace vorlakdb::value {

namespace {

// One 400-year Gregorian cycle: 400 * 365 days plus 97 leap days.
constexpr int64_t kDaysPerEra = 146'097;
// Days from 0000-03-01 to 1970-01-01.
constexpr int64_t kEpochShift = 719'468;

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int8_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A decimal number: an optional '+', then one or more ASCII digits, whose
// value must not exceed `max`.
std::optional<uint64_t> parse_number(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // `max` is at most 2^32, so v * 10 + 9 never wraps before this check.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Splits `text` at every `sep` into exactly three pieces.
bool split3(std::string_view text, char sep, std::string_view out[3]) {
  // Exactly two separators must be found and no third may follow; empty pieces are kept for
  // parse_number to reject, so "2024--01" splits into "2024", "" and "01" and then fails.
  for (int i = 0; i < 2; ++i) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) return false;
    out[i] = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  if (text.find(sep) != std::string_view::npos) return false;
  out[2] = text;
  return true;
}

}  // namespace

std::optional<int32_t> days_from_ymd(int64_t year, int64_t month, int64_t day) {
  // Ranges are checked before days_in_month so that its table index month - 1 stays within 0..11.
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Years start in March so that the leap day ends the year.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;                // [0, 11]
  // (153 * mp + 2) / 5 counts the days before month mp of a March-first year: January, mp 10,
  // gives 306.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;                    // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // Example: 1970-01-01 gives y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080; 4 * 146097 +
  // 135080 is 719468, which kEpochShift cancels to 0. Years 1..9999 keep the result well inside
  // int32.
  return static_cast<int32_t>(era * kDaysPerEra + doe - kEpochShift);
}

CivilDate civil_from_days(int64_t days) {
  // Split off whole eras first so that shifting the epoch cannot overflow.
  int64_t outer = days / kDaysPerEra;
  // The remainder takes the sign of the dividend, so a negative one is moved into [0, 146096] by
  // borrowing one era.
  int64_t rem = days % kDaysPerEra;
  if (rem < 0) {
    rem += kDaysPerEra;
    --outer;
  }
  const int64_t z = rem + kEpochShift;  // [719468, 865564]
  const int64_t era = outer + z / kDaysPerEra;
  const int64_t doe = z % kDaysPerEra;
  // Removes the leap days counted so far (one per 1460 days, restored per 36524, removed again at
  // 146096) before dividing by 365, giving the year of the era, 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Example: days -1 gives rem 146096, outer -1, z 865564, era 4, doe 135079, yoe 369, doy 305, mp
  // 9, so 1969-12-31. January and February close the March-first year, hence the +1.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{y, m, d};
}

std::string format_date(int64_t days) {
  const CivilDate c = civil_from_days(days);
  std::string out;
  const bool negative = c.year < 0;
  // Negating in unsigned arithmetic avoids signed overflow.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
  char digits[24];
  int n = 0;
  // Digits are collected least significant first and copied out in reverse; the do-while gives
  // year 0 one digit, so it prints as "0000".
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (negative) out += '-';
  // The sign counts toward the width of four.
  for (int w = n + (negative ? 1 : 0); w < 4; ++w) out += '0';
  while (n > 0) out += digits[--n];
  out += '-';
  out += static_cast<char>('0' + c.month / 10);
  out += static_cast<char>('0' + c.month % 10);
  out += '-';
  out += static_cast<char>('0' + c.day / 10);
  out += static_cast<char>('0' + c.day % 10);
  return out;
}

std::optional<int32_t> parse_date_str(std::string_view text) {
  std::string_view pieces[3];
  if (!split3(text, '-', pieces)) return std::nullopt;
  // These bounds only keep the numbers small; days_from_ymd applies the real ranges.
  auto year = parse_number(pieces[0], INT32_MAX);
  auto month = parse_number(pieces[1], UINT32_MAX);
  auto day = parse_number(pieces[2], UINT32_MAX);
  if (!year || !month || !day) return std::nullopt;
  return days_from_ymd(static_cast<int64_t>(*year), static_cast<int64_t>(*month),
                       static_cast<int64_t>(*day));
}

std::optional<int64_t> parse_time_str(std::string_view text) {
  std::string_view main = text;
  std::string_view fraction;
  bool has_fraction = false;
  // Only the first '.' splits; any later dot lands in the fraction and fails its digit check.
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    main = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    has_fraction = true;
  }
  std::string_view pieces[3];
  if (!split3(main, ':', pieces)) return std::nullopt;
  auto h = parse_number(pieces[0], UINT32_MAX);
  auto m = parse_number(pieces[1], UINT32_MAX);
  auto s = parse_number(pieces[2], UINT32_MAX);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  int64_t micros = 0;
  if (has_fraction) {
    // One to six fraction digits, each scaled by its place: ".25" gives 2 * 100000 + 5 * 10000 =
    // 250000 microseconds.
    if (fraction.empty() || fraction.size() > 6) return std::nullopt;
    int64_t scale = 100'000;
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      micros += (c - '0') * scale;
      scale /= 10;
    }
  }
  // At most 23 * 3600 + 59 * 60 + 59 = 86399 seconds, so the result stays below kMicrosPerDay.
  const int64_t seconds = static_cast<int64_t>(*h * 3600 + *m * 60 + *s);
  return seconds * 1'000'000 + micros;
}

std::optional<int64_t> parse_timestamp_str(std::string_view text) {
  // One trailing 'Z' is dropped; no offset is ever applied.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  size_t split = text.find(' ');
  // A space is taken as the separator first; 'T' is looked for only when the text has no space.
  if (split == std::string_view::npos) split = text.find('T');
  std::optional<int32_t> days;
  int64_t time = 0;
  if (split == std::string_view::npos) {
    // A date alone means midnight of that day.
    days = parse_date_str(text);
  } else {
    days = parse_date_str(text.substr(0, split));
    auto t = parse_time_str(text.substr(split + 1));
    if (!t) return std::nullopt;
    time = *t;
  }
  if (!days) return std::nullopt;
  // Example: "1970-01-02T00:00:01" gives 1 * 86400000000 + 1000000.
  return static_cast<int64_t>(*days) * kMicrosPerDay + time;
}

}  // namespace vorlakdb::value
