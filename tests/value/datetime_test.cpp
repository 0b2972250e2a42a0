/*
 * Checks parsing and formatting of dates, times of day and timestamps against day and microsecond
 * counts from 1970-01-01. Dates are day numbers: parse_date_str and days_from_ymd accept only
 * years 1 to 9999 and real calendar days, while civil_from_days turns any int64 day number back
 * into a year, month and day. format_date writes day numbers outside that range too, including
 * negative years. Times are microseconds since midnight, and timestamps are a day number times
 * kMicrosPerDay plus a time.
 */
#include "value/datetime.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlakdb::value {
namespace {
namespace datetime_test {

// An empty days means the text must be refused.
struct DateCase {
  const char* text;
  std::optional<int32_t> days;
};

// Each field may be unpadded, zero-padded to any width or prefixed with one '+', but no '-',
// whitespace, trailing text or time part is allowed.
TEST(DateTest, ParseDate) {
  const DateCase cases[] = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2000-03-01", 11017},
      {"2024-02-29", 19782},
      {"2024-2-9", 19762},
      {"+2024-02-09", 19762},
      {"2024-+02-+09", 19762},
      {"0002024-0002-0009", 19762},
      {"2000-02-29", 11016},
      {"0001-01-01", -719162},
      {"9999-12-31", 2932896},
      {"1900-02-29", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"10000-01-01", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"2024-01-01-", std::nullopt},
      {"2024-01", std::nullopt},
      {"-2024-01-01", std::nullopt},
      {"2024--01-01", std::nullopt},
      {"2024-01-+", std::nullopt},
      {"2024-01-1_0", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"", std::nullopt},
      // Fields wider than their integer type give nothing rather than wrapping.
      {"2147483648-01-01", std::nullopt},
      {"2024-4294967297-01", std::nullopt},
      {"2024-01-4294967297", std::nullopt},
      {"2024-01-99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_str(c.text), c.days) << c.text;
}

// Year must be 1 to 9999, month 1 to 12 and the day must exist in that month, so 2024-02-29 passes
// and 2023-02-29 does not.
TEST(DateTest, DaysFromYmdValidatesRanges) {
  EXPECT_EQ(days_from_ymd(1970, 1, 1), 0);
  EXPECT_EQ(days_from_ymd(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_ymd(0, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_ymd(10000, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_ymd(2023, 2, 29), std::nullopt);
  EXPECT_EQ(days_from_ymd(2024, 6, 31), std::nullopt);
  EXPECT_EQ(days_from_ymd(2024, 0, 1), std::nullopt);
  EXPECT_EQ(days_from_ymd(-2024, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_ymd(2024, 1, -1), std::nullopt);
}

// The loop covers every day from 0001-01-01 (-719162) to 9999-12-31 (2932896), about 3.65 million
// steps.
TEST(DateTest, CivilDatesAgreeWithDayNumbersOverTheWholeRange) {
  // Walk every valid day: each step advances the civil date by exactly one.
  CivilDate prev = civil_from_days(-719163);
  EXPECT_EQ(prev.year, 0);
  EXPECT_EQ(prev.month, 12u);
  EXPECT_EQ(prev.day, 31u);
  for (int32_t d = -719162; d <= 2932896; ++d) {
    CivilDate c = civil_from_days(d);
    auto back = days_from_ymd(c.year, c.month, c.day);
    ASSERT_EQ(back, d) << c.year << "-" << c.month << "-" << c.day;
    if (c.day == 1) {
      // On the first of a month the month must advance by one, or wrap from 12 to 1.
      ASSERT_TRUE(c.month == prev.month + 1 || (c.month == 1 && prev.month == 12)) << d;
    } else {
      ASSERT_EQ(c.day, prev.day + 1) << d;
    }
    prev = c;
  }
  EXPECT_EQ(prev.year, 9999);
}

// The inputs include both int64 ends, where a careless day-to-year step would overflow.
TEST(DateTest, CivilFromDaysHandlesAnyDayNumber) {
  for (int64_t d : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1,
                    std::numeric_limits<int64_t>::max(), int64_t{-1'000'000'000'000}}) {
    CivilDate c = civil_from_days(d);
    EXPECT_GE(c.month, 1u);
    EXPECT_LE(c.month, 12u);
    EXPECT_GE(c.day, 1u);
    EXPECT_LE(c.day, 31u);
    EXPECT_EQ(c.year < 0, d < 0) << d;
  }
  // 400 Gregorian years are exactly 146,097 days, far outside 1..9999 too.
  CivilDate far = civil_from_days(int64_t{146'097} * 1'000'000);
  EXPECT_EQ(far.year, 400'001'970);
  EXPECT_EQ(far.month, 1u);
  EXPECT_EQ(far.day, 1u);
}

// Years 0 to 9999 are padded to four digits, negative years are written as '-' plus three digits,
// and 10000 comes out in full.
TEST(DateTest, FormatDate) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {19782, "2024-02-29"},
      {-719162, "0001-01-01"},
      {2932896, "9999-12-31"},
      {-719163, "0000-12-31"},
      {-719893, "-001-01-01"},
      {-719162 + 4 * 365 + 1, "0005-01-01"},
      {2932897, "10000-01-01"},
      {-(719162 + 366 + 10 * 365 + 2), "-010-01-01"},
  };
  for (const auto& [days, text] : cases) EXPECT_EQ(format_date(days), text) << days;
  // Large negative years are written in full.
  CivilDate c = civil_from_days(-100'000'000);
  std::string text = format_date(-100'000'000);
  // The last 6 characters are "-MM-DD", so what remains must be the year written in full.
  EXPECT_EQ(text.substr(0, text.size() - 6), std::to_string(c.year));
}

struct TimeCase {
  const char* text;
  // An empty micros means the text must be refused.
  std::optional<int64_t> micros;
};

// Hours run 0 to 23 and minutes and seconds 0 to 59. Up to six fraction digits are scaled to
// microseconds, so ".5" adds 500,000 and ".120" adds 120,000.
TEST(TimeTest, ParseTime) {
  const TimeCase cases[] = {
      {"00:00:00", 0},
      {"23:59:59.999999", 86'399'999'999},
      {"7:5:3", (7 * 3600 + 5 * 60 + 3) * int64_t{1'000'000}},
      {"+7:+5:+3", (7 * 3600 + 5 * 60 + 3) * int64_t{1'000'000}},
      {"012:00:00", 43'200'000'000},
      {"12:00:00.5", 43'200'500'000},
      {"12:00:00.000005", 43'200'000'005},
      {"12:00:00.000001", 43'200'000'001},
      {"12:00:00.120", 43'200'120'000},
      {"24:00:00", std::nullopt},
      {"12:60:00", std::nullopt},
      {"12:00:60", std::nullopt},
      {"12:00", std::nullopt},
      {"12:00:00:00", std::nullopt},
      {"12:00:00.", std::nullopt},
      {"12:00:00.1234567", std::nullopt},
      {"12:00:00.+5", std::nullopt},
      {"12:00:00.5.5", std::nullopt},
      {"12:00:00.5 ", std::nullopt},
      {"12::00", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"T12:00:00", std::nullopt},
      {"", std::nullopt},
      {"4294967296:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_str(c.text), c.micros) << c.text;
}

// A date may stand alone or be followed by a single ' ' or 'T' and a time, with one optional
// upper-case 'Z' at the end; offsets are refused. Day 19723 is 2024-01-01, and 12:30 adds
// 45,000,000,000 microseconds.
TEST(TimestampTest, ParseTimestamp) {
  const int64_t day = kMicrosPerDay;
  const TimeCase cases[] = {
      {"2024-01-01 12:30:00", 19723 * day + 45'000'000'000},
      {"2024-01-01T12:30:00.25Z", 19723 * day + 45'000'250'000},
      {"2024-01-01T12:30:00", 19723 * day + 45'000'000'000},
      {"2024-01-01", 19723 * day},
      {"2024-01-01Z", 19723 * day},
      {"1969-12-31 23:59:59.999999", -1},
      {"0001-01-01 00:00:00", -62'135'596'800'000'000},
      {"9999-12-31 23:59:59.999999", 253'402'300'799'999'999},
      {"2024-01-01 T10:00:00", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01  10:00:00", std::nullopt},
      {"2024-01-01t10:00:00", std::nullopt},
      {"2024-01-01T10:00:00z", std::nullopt},
      {"2024-01-01T10:00:00ZZ", std::nullopt},
      {"2024-01-01T10:00:00+02:00", std::nullopt},
      {"2024-02-30 10:00:00", std::nullopt},
      {"2024-01-01 24:00:00", std::nullopt},
      {"Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_str(c.text), c.micros) << c.text;
}

}  // namespace datetime_test
}  // namespace
}  // namespace vorlakdb::value
