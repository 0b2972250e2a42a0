// The running state of one aggregate call for one group: how it starts,
// takes one argument value per row, and turns into the call's result.
//
// Every grouping executor (one table in memory or spilled, joined rows)
// keeps, feeds and finishes its groups through this one type, so the same
// rows give the same results on every road. A state never sees SQL text or
// columns: the caller passes the argument value (Null for COUNT(*) and for
// a column the row lacks).
//
// Kinds:
//   Count          COUNT(*) counts every row; COUNT(c) the non-NULL ones
//   CountDistinct  the set of `encode_value` encodings of the non-NULL
//                  values; two values are one exactly when their encodings
//                  are equal (texts differing in case are two)
//   Sum            Int64 values summed exactly in 128 bits, Float64 values
//                  apart in arrival order; the two are combined only at
//                  the end, where only the total must fit int64
//   Avg            every value converted to f64 and summed, with a count
//   MinMax         a copy of the best value so far; among equal values the
//                  first one stays
// `update_value` returns by how many bytes the state's memory estimate grew
// (a new distinct value: its encoding + 40; a new best: its
// `value_heap_bytes`; otherwise 0; a replaced best is not subtracted).
//
// Errors (Sql): "SUM over non-numeric value <debug>", "AVG over
// non-numeric value <debug>", "cannot compare <kept> with <new>" from
// `update_value`, which then leaves the state unchanged; "SUM overflows
// int64" from `finish`. SUM and AVG of no non-NULL value, MIN and MAX of
// none, are Null; COUNT of nothing is 0; AVG is always Float64.
//
// A state belongs to one group of one statement on one thread. Movable and
// copyable (a copy is deep).
#ifndef VORLAKDB_SQL_AGG_STATE_H_
#define VORLAKDB_SQL_AGG_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "sql/aggregate_plan.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

// The fields of each kind of state.
namespace agg_kinds {
struct Count {
  uint64_t count = 0;
};
struct CountDistinct {
  absl::flat_hash_set<std::string> seen;
};
struct Sum {
  bool has_value = false;
  bool has_float = false;
  double float_sum = 0;
  __int128 int_sum = 0;
};
struct Avg {
  double sum = 0;
  uint64_t count = 0;
};
struct MinMax {
  bool keep_smaller = true;
  std::optional<Value> best;
};
}  // namespace agg_kinds

class AggState {
 public:
  enum class Kind : uint8_t { Count, CountDistinct, Sum, Avg, MinMax };

  // The initial state for one aggregate call.
  explicit AggState(const AggSpec& spec);

  // A Count state holding `count`.
  static AggState counted(uint64_t count);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Feeds one row's argument value; `has_argument` is false only for
  // COUNT(*). Returns the growth of the memory estimate.
  uint64_t update_value(bool has_argument, const Value& value);

  // The call's result for the group. Consumes the state.
  Value finish() &&;

 private:
  using Count = agg_kinds::Count;
  using CountDistinct = agg_kinds::CountDistinct;
  using Sum = agg_kinds::Sum;
  using Avg = agg_kinds::Avg;
  using MinMax = agg_kinds::MinMax;

  AggState() = default;

  std::variant<Count, CountDistinct, Sum, Avg, MinMax> v_;
};

// The initial states of every aggregate call of `plan`, in plan order.
std::vector<AggState> initial_states(const AggregatePlan& plan);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_AGG_STATE_H_
