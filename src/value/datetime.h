// Dates, times and timestamps: text parsing and the civil calendar.
//
// Dates are days since 1970-01-01 in the proleptic Gregorian calendar (valid
// years 1 to 9999), times are microseconds since midnight, timestamps are
// microseconds since 1970-01-01 00:00:00 UTC. No time zone is ever applied.
// The parsers answer with a value or nothing; callers word their own errors.
#ifndef VORLAKDB_VALUE_DATETIME_H_
#define VORLAKDB_VALUE_DATETIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlakdb::value {

inline constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Day number of a civil date; nothing when the year is outside 1..9999, the
// month outside 1..12 or the day outside the month.
std::optional<int32_t> days_from_ymd(int64_t year, int64_t month, int64_t day);

// "2024-02-29", "+2024-2-9".
std::optional<int32_t> parse_date_str(std::string_view text);
// "23:59:59.999999", "7:5:3".
std::optional<int64_t> parse_time_str(std::string_view text);
// "2024-01-01 12:30:00", "2024-01-01T12:30:00.25Z", "2024-01-01".
std::optional<int64_t> parse_timestamp_str(std::string_view text);

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
// The civil date of any day number (no range limit).
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DD": the year zero-padded to at least four characters, the sign
// counting toward the width (-001), longer years in full.
std::string format_date(int64_t days);

}  // namespace vorlakdb::value

#endif  // VORLAKDB_VALUE_DATETIME_H_
