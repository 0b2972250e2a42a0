/*
 * Builds, feeds and finishes one aggregate call's state, which is held in a variant. The
 * constructor picks the alternative from the call's function. update_value switches on the
 * variant's index to fold in one row's argument and report memory growth, and finish consumes the
 * state into its result. The case numbers in both switches follow the alternative order Count,
 * CountDistinct, Sum, Avg, MinMax, which kind() also relies on.
 */
#include "sql/agg_state.h"

#include <utility>

#include "sql/budget.h"
#include "sql/compare.h"
#include "storage/value_codec.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

constexpr __int128 kInt64Min = INT64_MIN;
constexpr __int128 kInt64Max = INT64_MAX;

}  // namespace

AggState::AggState(const AggSpec& spec) {
  switch (spec.func) {
    case ast::AggFunc::Count:
      // A plain COUNT needs no emplace, since the default-constructed variant already holds its
      // first alternative with a zero count.
      if (spec.distinct) v_.emplace<CountDistinct>();
      return;  // Count, 0
    case ast::AggFunc::Sum: v_.emplace<Sum>(); return;
    case ast::AggFunc::Avg: v_.emplace<Avg>(); return;
    case ast::AggFunc::Min: v_.emplace<MinMax>(MinMax{true, std::nullopt}); return;
    case ast::AggFunc::Max: v_.emplace<MinMax>(MinMax{false, std::nullopt}); return;
  }
}

// Goes through the private default constructor and replaces its Count with one holding the given
// total.
AggState AggState::counted(uint64_t count) {
  AggState state;
  state.v_.emplace<Count>(Count{count});
  return state;
}

uint64_t AggState::update_value(bool has_argument, const Value& value) {
  switch (v_.index()) {
    case 0: {
      Count& s = *std::get_if<Count>(&v_);
      if (!has_argument || !value.is_null()) ++s.count;
      return 0;
    }
    case 1: {
      if (value.is_null()) return 0;
      CountDistinct& s = *std::get_if<CountDistinct>(&v_);
      // A repeat is found without allocating.
      thread_local std::string encoded;
      encoded.clear();
      value::encode_value(encoded, value);
      if (s.seen.contains(absl::string_view(encoded))) return 0;
      // Only a new value is copied into the set, so the thread-local buffer may be cleared on the
      // next call; e.g. a 10-byte encoding reports 50.
      s.seen.emplace(encoded);
      return encoded.size() + 40;
    }
    case 2: {
      Sum& s = *std::get_if<Sum>(&v_);
      switch (value.tag()) {
        case Value::Tag::Null: return 0;
        // Intermediate totals beyond int64 are kept exactly in 128 bits; only finish checks the
        // range.
        case Value::Tag::Int64: s.int_sum += value.as_int64(); break;
        case Value::Tag::Float64:
          s.float_sum += value.as_float64();
          s.has_float = true;
          break;
        default: fail("SUM over non-numeric value " + value.debug());
      }
      s.has_value = true;
      return 0;
    }
    case 3: {
      Avg& s = *std::get_if<Avg>(&v_);
      switch (value.tag()) {
        case Value::Tag::Null: return 0;
        case Value::Tag::Int64: s.sum += static_cast<double>(value.as_int64()); break;
        case Value::Tag::Float64: s.sum += value.as_float64(); break;
        default: fail("AVG over non-numeric value " + value.debug());
      }
      ++s.count;
      return 0;
    }
    default: {
      if (value.is_null()) return 0;
      MinMax& s = *std::get_if<MinMax>(&v_);
      if (!s.best) {
        s.best = value;
        return value_heap_bytes(*s.best);
      }
      const std::partial_ordering o = values::cmp_vals(*s.best, value);
      if (o == std::partial_ordering::unordered) throw values::not_comparable(*s.best, value);
      // Replaces only a strictly better value: for MIN with 3 kept, a new 3 compares equal and is
      // skipped, while a new 2 gives cmp(3, 2) greater and replaces. An incomparable pair has
      // already thrown, leaving best untouched.
      if (s.keep_smaller ? !(o > 0) : !(o < 0)) return 0;
      s.best = Value(value);  // a fresh copy, sized to the value
      return value_heap_bytes(*s.best);
    }
  }
}

Value AggState::finish() && {
  switch (v_.index()) {
    case 0: return Value::int64(static_cast<int64_t>(std::get_if<Count>(&v_)->count));
    case 1: return Value::int64(static_cast<int64_t>(std::get_if<CountDistinct>(&v_)->seen.size()));
    case 2: {
      const Sum& s = *std::get_if<Sum>(&v_);
      if (!s.has_value) return Value::null();
      if (s.has_float) return Value::float64(s.float_sum + static_cast<double>(s.int_sum));
      // Example: 2^62 + 2^62 = 2^63, one past INT64_MAX, fails here though each value fitted; once
      // a Float64 has arrived this check is skipped.
      if (s.int_sum < kInt64Min || s.int_sum > kInt64Max) fail("SUM overflows int64");
      return Value::int64(static_cast<int64_t>(s.int_sum));
    }
    case 3: {
      const Avg& s = *std::get_if<Avg>(&v_);
      if (s.count == 0) return Value::null();
      return Value::float64(s.sum / static_cast<double>(s.count));
    }
    default: {
      MinMax& s = *std::get_if<MinMax>(&v_);
      return s.best ? std::move(*s.best) : Value::null();
    }
  }
}

std::vector<AggState> initial_states(const AggregatePlan& plan) {
  std::vector<AggState> states;
  states.reserve(plan.aggregates.size());
  for (const AggSpec& spec : plan.aggregates) states.emplace_back(spec);
  return states;
}

}  // namespace vorlakdb::sql::exec
