/*
 * Tests the three ways two SQL values are compared. compare_numeric compares integers, floats and
 * timestamps by their exact values, with no rounding through double. cmp_vals is the comparison
 * that predicates use: it returns unordered for kinds that cannot be compared, and not_comparable
 * builds the error for that case. sort_cmp is the total order that ORDER BY uses: values are
 * grouped by class first and then ordered within each class. The helpers i, f and t build values,
 * and name turns each ordering into a word so that a failed check prints something readable.
 */
#include "sql/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "value/datetime.h"

namespace vorlakdb::sql::values {
namespace {
namespace compare_test {

using Ord = std::partial_ordering;

Value i(int64_t v) { return Value::int64(v); }
Value f(double v) { return Value::float64(v); }
Value t(std::string s) { return Value::text(std::move(s)); }

// std::partial_ordering has no stream operator, so each result is compared as a word and printed
// in the failure message.
const char* name(Ord o) {
  if (o == Ord::less) return "less";
  if (o == Ord::greater) return "greater";
  if (o == Ord::equivalent) return "equal";
  return "unordered";
}

struct Case {
  Value a;
  Value b;
  Ord expected;
};

TEST(CompareNumeric, ExactAcrossIntegersAndFloats) {
  // 2^53 is the largest point up to which doubles hold every integer, and 2^63 is one more than
  // INT64_MAX. Converting 2^53 + 1 to double gives 2^53, which is why the exact comparison must
  // report greater.
  const double two53 = 9007199254740992.0;
  const double two63 = 9223372036854775808.0;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {i(3), f(3.0), Ord::equivalent},
      {i(3), f(3.5), Ord::less},
      {i(3), f(2.5), Ord::greater},
      {i(-3), f(-3.5), Ord::greater},
      {i(9007199254740993), f(two53), Ord::greater},  // the float conversion would make them equal
      {i(INT64_MAX), f(two63), Ord::less},
      {i(INT64_MIN), f(-two63), Ord::equivalent},
      {i(INT64_MIN), f(-inf), Ord::greater},
      {i(INT64_MAX), f(inf), Ord::less},
      {i(0), f(0.0), Ord::equivalent},
      {i(0), f(-0.0), Ord::greater},
      {f(-0.0), i(0), Ord::less},
      {f(-0.0), f(0.0), Ord::equivalent},
      {i(5), f(nan), Ord::less},
      {f(-nan), i(5), Ord::less},
      {f(nan), f(inf), Ord::greater},
      {f(nan), f(nan), Ord::equivalent},
      {Value::timestamp(5), i(5), Ord::equivalent},
      {i(4), Value::timestamp(5), Ord::less},
      {Value::timestamp(5), f(5.5), Ord::less},
      {t("5"), i(5), Ord::unordered},
      {Value::boolean(true), i(1), Ord::unordered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(compare_numeric(c.a, c.b)), name(c.expected)) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(CmpVals, KindsThatCompareAndThoseThatDoNot) {
  // A date value is an int32 day count, so comparing the date with i(jan1) shows that a date and
  // an integer of the same number still do not compare.
  const int32_t jan1 = *value::parse_date_str("2024-01-01");
  // Text is compared with a date, time or timestamp by parsing the text; text that does not parse,
  // such as "tomorrow", gives unordered.
  const std::vector<Case> cases = {
      {t("B"), t("a"), Ord::less},  // bytes, no collation
      {t("ab"), t("abc"), Ord::less},
      {Value::boolean(false), Value::boolean(true), Ord::less},
      {t("2024-01-02"), Value::date(jan1), Ord::greater},
      {Value::date(jan1), t("2024-01-01"), Ord::equivalent},
      {t("tomorrow"), Value::date(jan1), Ord::unordered},
      {t("10"), i(10), Ord::unordered},
      {Value::date(jan1), i(jan1), Ord::unordered},
      {t("12:00:00"), Value::time(12LL * 3600 * 1000000), Ord::equivalent},
      {t("2024-01-01 00:00:01"), Value::timestamp(1704067200000000LL), Ord::greater},
      {Value::blob("ab"), Value::blob("b"), Ord::less},
      {Value::vector({1.0f}), Value::vector({1.0f}), Ord::unordered},
      {Value::json(jsonio::Json::uint(1)), Value::json(jsonio::Json::uint(1)), Ord::unordered},
      {Value::null(), Value::null(), Ord::unordered},
      {i(2), f(2.0), Ord::equivalent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(cmp_vals(c.a, c.b)), name(c.expected)) << c.a.debug() << " vs " << c.b.debug();
  }
  // The message shows both operands in their debug form.
  EXPECT_EQ(not_comparable(t("x"), i(1)).display(), "sql error: cannot compare Text(\"x\") with Int64(1)");
}

TEST(SortCmp, ClassOrderThenWithinClass) {
  // Ascending order as ORDER BY sees it.
  const std::vector<Value> ordered = {
      Value::null(),       Value::boolean(false), Value::boolean(true), i(-1),
      i(4),                Value::timestamp(5),   f(5.5),               t("a"),
      t("b"),              t("B"),                Value::blob("x"),     Value::json(jsonio::Json::uint(1)),
      Value::vector({1}),  Value::date(3),        Value::time(0),
  };
  // Each pair of positions is checked, so sort_cmp must rank the list strictly ascending with no
  // two entries equal. That means NULL comes first, and under Unicode collation "b" sorts before
  // "B".
  for (size_t x = 0; x < ordered.size(); ++x) {
    for (size_t y = 0; y < ordered.size(); ++y) {
      const std::weak_ordering o = sort_cmp(ordered[x], ordered[y], collate::Collation::Unicode);
      // The strong ordering of the two indexes converts to the weak ordering that sort_cmp
      // returns.
      const std::weak_ordering expected = x <=> y;
      EXPECT_TRUE(o == expected) << ordered[x].debug() << " vs " << ordered[y].debug();
    }
  }
  // Binary collation compares bytes, so "B" (0x42) sorts before "a" (0x61).
  EXPECT_TRUE(sort_cmp(t("B"), t("a"), collate::Collation::Binary) < 0);
  // Vectors have no order within their class, so any two of them tie.
  EXPECT_TRUE(sort_cmp(Value::vector({1}), Value::vector({2}), collate::Collation::Unicode) == 0);
  // Zeros of either sign sort together with the integer 0, keeping the
  // order a strict weak order.
  EXPECT_TRUE(sort_cmp(i(0), f(-0.0), collate::Collation::Unicode) == 0);
  EXPECT_TRUE(sort_cmp(f(-0.0), f(0.0), collate::Collation::Unicode) == 0);
}

}  // namespace compare_test
}  // namespace
}  // namespace vorlakdb::sql::values
