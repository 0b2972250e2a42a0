// Aggregate states: results, errors (and the state they leave), memory
// growth figures, and the memory estimate of one value.
#include "sql/agg_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/budget.h"
#include "storage/value_codec.h"
#include "support/helpers.h"

namespace vorlakdb::testing {
namespace {
namespace aggregate_state_test {

using sql::exec::AggSpec;
using sql::exec::AggState;
using Func = sql::ast::AggFunc;

// Builds an AggSpec for the tests. With has_argument false no arg is set, and the tests pass
// arg.has_value() as the first update_value flag, so that spec acts as count(*).
AggSpec spec(Func func, bool distinct = false, bool has_argument = true) {
  AggSpec s;
  s.func = func;
  s.distinct = distinct;
  if (has_argument) s.arg = sql::exec::ColRef{0, "c"};
  return s;
}

Value i64(int64_t v) { return Value::int64(v); }
Value f64(double v) { return Value::float64(v); }
Value text(const char* s) { return Value::text(s); }
const Value kNull = Value::null();

// Computes the length of the storage encoding of v by encoding it into a fresh string. The Growth
// test uses it to predict what a COUNT DISTINCT state charges for each new value.
uint64_t encoded_size(const Value& v) {
  std::string out;
  value::encode_value(out, v);
  return out.size();
}

struct ResultCase {
  const char* name;
  AggSpec spec;
  std::vector<Value> inputs;
  Value expected;  // compared with its kind
};

TEST(AggStateTest, Results) {
  // Each function is tried on empty, all-NULL and mixed input. COUNT DISTINCT keeps "a" and "A"
  // apart, and keeps Int64 1 and Float64 1.0 apart, giving 4. A SUM total may leave the int64
  // range in between if it ends inside: MAX+MAX+MIN+MIN is 2*(MAX+MIN) = -2. With 0.5, MAX, -MAX
  // the ints must stay exact: as doubles MAX and -MAX round to ±2^63 and the 0.5 would be lost,
  // giving 0.0.
  const std::vector<ResultCase> cases = {
      {"count(*) counts NULL rows", spec(Func::Count, false, false), {kNull, i64(1), kNull}, i64(3)},
      {"count(c) skips NULL", spec(Func::Count), {kNull, i64(1), kNull, text("x")}, i64(2)},
      {"count of nothing", spec(Func::Count), {}, i64(0)},
      {"count distinct: case matters, NULL ignored", spec(Func::Count, true),
       {text("a"), text("A"), kNull, text("a"), i64(1), f64(1.0)}, i64(4)},
      {"count distinct over only NULL", spec(Func::Count, true), {kNull, kNull}, i64(0)},
      {"sum back into range", spec(Func::Sum), {i64(INT64_MAX), i64(1), i64(-1)}, i64(INT64_MAX)},
      {"sum with partial totals past both ends", spec(Func::Sum),
       {i64(INT64_MAX), i64(INT64_MAX), i64(INT64_MIN), i64(INT64_MIN)}, i64(-2)},
      {"sum int and float", spec(Func::Sum), {i64(2), f64(0.5)}, f64(2.5)},
      {"sum float then int keeps ints exact", spec(Func::Sum),
       {f64(0.5), i64(INT64_MAX), i64(-INT64_MAX)}, f64(0.5)},
      {"sum of only NULL", spec(Func::Sum), {kNull, kNull}, kNull},
      {"sum of nothing", spec(Func::Sum), {}, kNull},
      {"avg of ints is float", spec(Func::Avg), {i64(1), kNull, i64(2)}, f64(1.5)},
      {"avg of ints dividing evenly is still float", spec(Func::Avg), {i64(2), i64(4)}, f64(3.0)},
      {"avg of only NULL", spec(Func::Avg), {kNull}, kNull},
      {"avg of nothing", spec(Func::Avg), {}, kNull},
      {"min skips NULL", spec(Func::Min), {i64(3), kNull, i64(1), i64(2)}, i64(1)},
      {"max", spec(Func::Max), {text("b"), text("c"), kNull, text("a")}, text("c")},
      {"min of only NULL", spec(Func::Min), {kNull, kNull}, kNull},
      {"max of nothing", spec(Func::Max), {}, kNull},
  };
  for (const ResultCase& c : cases) {
    AggState state(c.spec);
    // For count(*) the flag is false, so NULL rows are counted too.
    for (const Value& v : c.inputs) state.update_value(c.spec.arg.has_value(), v);
    // finish consumes the state as an rvalue, so the state is not touched after this line.
    const Value got = std::move(state).finish();
    // The separate tag check makes, for example, the avg of 2 and 4 come back as Float64, not just
    // as some value that compares equal to 3.
    EXPECT_EQ(got.tag(), c.expected.tag()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name << ": " << got.debug();
  }
}

// Among values that compare equal the first stays: -0.0 before 0.0, and
// 0.0 before -0.0.
TEST(AggStateTest, EqualValuesKeepTheFirst) {
  for (Func func : {Func::Min, Func::Max}) {
    for (bool negative_first : {true, false}) {
      AggState state(spec(func));
      state.update_value(true, f64(negative_first ? -0.0 : 0.0));
      // The second zero compares equal to the first, so it does not replace the best value, and
      // the growth is 0.
      EXPECT_EQ(state.update_value(true, f64(negative_first ? 0.0 : -0.0)), 0u);
      const Value got = std::move(state).finish();
      ASSERT_EQ(got.tag(), Value::Tag::Float64);
      // signbit tells the two zeros apart, which equality cannot, so it shows which zero was kept.
      EXPECT_EQ(std::signbit(got.as_float64()), negative_first);
    }
  }
}

// Each case feeds before, then bad, which must throw, then after. The expected result is the one
// you get as if bad had never been fed, e.g. SUM of 1 and then 2 is 3.
struct ErrorCase {
  const char* name;
  AggSpec spec;
  std::vector<Value> before;  // fed first, successfully
  Value bad;
  const char* error;
  Value after;  // fed after the error
  Value expected;  // the result then: the bad value changed nothing
};

TEST(AggStateTest, UpdateErrorsLeaveTheStateUnchanged) {
  const std::vector<ErrorCase> cases = {
      {"sum of text", spec(Func::Sum), {i64(1)}, text("x"), "sql error: SUM over non-numeric value Text(\"x\")",
       i64(2), i64(3)},
      {"sum of bool into an empty state", spec(Func::Sum), {}, Value::boolean(true),
       "sql error: SUM over non-numeric value Bool(true)", kNull, kNull},
      {"avg of text", spec(Func::Avg), {i64(1)}, text("y"), "sql error: AVG over non-numeric value Text(\"y\")",
       i64(2), f64(1.5)},
      {"min of incomparable", spec(Func::Min), {i64(5)}, text("a"),
       "sql error: cannot compare Int64(5) with Text(\"a\")", i64(4), i64(4)},
      {"max of incomparable", spec(Func::Max), {text("b")}, f64(1.5),
       "sql error: cannot compare Text(\"b\") with Float64(1.5)", text("a"), text("b")},
  };
  for (const ErrorCase& c : cases) {
    AggState state(c.spec);
    for (const Value& v : c.before) state.update_value(true, v);
    // error_of runs the lambda and gives back the Error it threw, or nothing if it did not throw.
    const std::optional<Error> e = error_of([&] { state.update_value(true, c.bad); });
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind(), ErrorKind::Sql) << c.name;
    EXPECT_EQ(e->display(), c.error) << c.name;
    // Feeding one more value shows the state still works after the error. In the MIN case 5 and
    // then 4 gives 4.
    state.update_value(true, c.after);
    EXPECT_EQ(std::move(state).finish(), c.expected) << c.name;
  }
}

// update_value never reports the overflow. It shows up only at finish, because only the final
// total has to fit, as the "partial totals" case in Results also shows.
TEST(AggStateTest, SumOverflowFailsOnlyAtTheEnd) {
  for (const std::vector<Value>& inputs :
       {std::vector<Value>{i64(INT64_MAX), i64(1)}, std::vector<Value>{i64(INT64_MIN), i64(-1)}}) {
    AggState state(spec(Func::Sum));
    for (const Value& v : inputs) EXPECT_NO_THROW(state.update_value(true, v));
    const std::optional<Error> e = error_of([&] { std::move(state).finish(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), "sql error: SUM overflows int64");
  }
  // A total of exactly INT64_MIN is in range and finishes without error.
  AggState at_min(spec(Func::Sum));
  at_min.update_value(true, i64(INT64_MIN));
  EXPECT_EQ(std::move(at_min).finish(), i64(INT64_MIN));
}

// update_value returns how many bytes the state grew by. The tests check that figure for each
// input.
TEST(AggStateTest, Growth) {
  // A distinct value costs its encoding + 40 once.
  AggState distinct(spec(Func::Count, true));
  // A repeated "abc" and a NULL add 0. "ABC" is a new key because case matters. The int 7 costs
  // its own encoding plus 40.
  const std::vector<std::pair<Value, uint64_t>> distinct_steps = {
      {text("abc"), encoded_size(text("abc")) + 40}, {kNull, 0}, {text("abc"), 0},
      {text("ABC"), encoded_size(text("ABC")) + 40}, {i64(7), encoded_size(i64(7)) + 40}};
  for (const auto& [v, growth] : distinct_steps) EXPECT_EQ(distinct.update_value(true, v), growth) << v.debug();

  // MIN costs each new best in full; what it replaces is not given back.
  const Value long_text = Value::text(std::string(100, 'm'));
  const Value shorter = Value::text(std::string(50, 'a'));
  // For MIN: 100 'm' is charged in full. 100 'z' is larger, so it costs 0. The same 'm' text again
  // is equal, so it costs 0, and NULL is skipped. 50 'a' is smaller and is charged in full, with
  // nothing taken back for the 'm' text it replaces.
  AggState min(spec(Func::Min));
  EXPECT_EQ(min.update_value(true, long_text), sql::exec::value_heap_bytes(long_text));
  EXPECT_EQ(min.update_value(true, Value::text(std::string(100, 'z'))), 0u);
  EXPECT_EQ(min.update_value(true, long_text), 0u);
  EXPECT_EQ(min.update_value(true, kNull), 0u);
  EXPECT_EQ(min.update_value(true, shorter), sql::exec::value_heap_bytes(shorter));

  // The others never grow.
  for (Func func : {Func::Count, Func::Sum, Func::Avg}) {
    // COUNT, SUM and AVG report 0 growth for both int and float inputs.
    AggState state(spec(func));
    EXPECT_EQ(state.update_value(true, i64(1)), 0u);
    EXPECT_EQ(state.update_value(true, f64(2.5)), 0u);
  }
}

// A fixed-size value costs a flat 32. Text adds the capacity of its string, not its size, so 100
// chars cost at least 132. A three-element vector costs 44, which is 12 over the flat 32.
TEST(AggStateTest, ValueHeapBytes) {
  using sql::exec::value_heap_bytes;
  EXPECT_EQ(value_heap_bytes(i64(1)), 32u);
  EXPECT_EQ(value_heap_bytes(kNull), 32u);
  EXPECT_EQ(value_heap_bytes(Value::date(3)), 32u);
  const Value long_text = Value::text(std::string(100, 'x'));
  EXPECT_EQ(value_heap_bytes(long_text), 32u + long_text.as_text().capacity());
  EXPECT_GE(value_heap_bytes(long_text), 132u);
  EXPECT_EQ(value_heap_bytes(Value::vector({1, 2, 3})), 44u);
}

// counted(41) starts a Count state at 41. One update with the flag false counts the row even
// though the value is NULL, so it finishes at 42. The constructor maps a distinct COUNT to
// CountDistinct and MAX to MinMax.
TEST(AggStateTest, CountedState) {
  AggState state = AggState::counted(41);
  EXPECT_EQ(state.kind(), AggState::Kind::Count);
  state.update_value(false, kNull);
  EXPECT_EQ(std::move(state).finish(), i64(42));
  EXPECT_EQ(AggState(spec(Func::Count, true)).kind(), AggState::Kind::CountDistinct);
  EXPECT_EQ(AggState(spec(Func::Max)).kind(), AggState::Kind::MinMax);
}

}  // namespace aggregate_state_test
}  // namespace
}  // namespace vorlakdb::testing
