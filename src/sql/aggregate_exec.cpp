// Aggregate execution: the running state of each aggregate call, grouping
// over one table read in batches at a snapshot, and grouping over joined
// rows. Groups are keyed by the encodings of their key values (NULLs form
// one group, texts group by their exact bytes) and leave in the order of
// their first row unless ORDER BY says otherwise. What the groups hold is
// charged to the statement's budget; a grouping that outgrows it fails with
// MemoryLimit.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "sql/aggregate_plan.h"
#include "sql/compare.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "storage/value_codec.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

// The running state of one aggregate call for one group.
class AggState {
 public:
  // The fields of every function sit side by side and only those for func_ are touched: count_
  // serves COUNT and AVG, float_sum_ serves SUM and AVG.
  explicit AggState(const AggSpec& spec) : func_(spec.func), distinct_(spec.distinct) {}

  // Feeds one row's argument (Null for COUNT(*) and for a missing column);
  // returns the growth of the state's memory estimate.
  uint64_t update(bool has_argument, const Value& value) {
    switch (func_) {
      case ast::AggFunc::Count:
        if (distinct_) {
          if (value.is_null()) return 0;
          std::string encoded;
          value::encode_value(encoded, value);
          const uint64_t growth = encoded.size() + 40;
          // The growth is computed before the encoding is moved into the set and reported only if
          // the insert added it; a repeat costs 0.
          return seen_.insert(std::move(encoded)).second ? growth : 0;
        }
        // COUNT(*) arrives with has_argument false and counts every row; COUNT(c) skips NULL
        // values.
        if (!has_argument || !value.is_null()) ++count_;
        return 0;
      case ast::AggFunc::Sum:
        if (value.is_null()) return 0;
        if (value.tag() == Value::Tag::Int64) {
          int_sum_ += value.as_int64();
        } else if (value.tag() == Value::Tag::Float64) {
          float_sum_ += value.as_float64();
          has_float_ = true;
        } else {
          fail("SUM over non-numeric value " + value.debug());
        }
        has_value_ = true;
        return 0;
      case ast::AggFunc::Avg:
        if (value.is_null()) return 0;
        if (value.tag() == Value::Tag::Int64) {
          float_sum_ += static_cast<double>(value.as_int64());
        } else if (value.tag() == Value::Tag::Float64) {
          float_sum_ += value.as_float64();
        } else {
          fail("AVG over non-numeric value " + value.debug());
        }
        ++count_;
        return 0;
      case ast::AggFunc::Min:
      case ast::AggFunc::Max: {
        if (value.is_null()) return 0;
        if (!best_) {
          best_ = value;
          return value_heap_bytes(value);
        }
        const std::partial_ordering o = values::cmp_vals(*best_, value);
        if (o == std::partial_ordering::unordered) throw values::not_comparable(*best_, value);
        // Only a strictly smaller (MIN) or larger (MAX) value replaces the kept one, so among
        // equals the first stays; an incomparable pair throws before best_ changes.
        const bool replace = func_ == ast::AggFunc::Min ? o > 0 : o < 0;
        if (!replace) return 0;
        best_ = value;
        return value_heap_bytes(value);
      }
    }
    return 0;
  }

  Value finish() {
    switch (func_) {
      case ast::AggFunc::Count:
        return Value::int64(static_cast<int64_t>(distinct_ ? seen_.size() : count_));
      case ast::AggFunc::Sum:
        if (!has_value_) return Value::null();
        // Any Float64 makes the result Float64, with the exact integer part converted and added
        // and no range check.
        if (has_float_) return Value::float64(float_sum_ + static_cast<double>(int_sum_));
        // An all-integer sum must fit int64: 2^62 + 2^62 fails even though each value fits.
        if (int_sum_ < static_cast<__int128>(INT64_MIN) || int_sum_ > static_cast<__int128>(INT64_MAX)) {
          fail("SUM overflows int64");
        }
        return Value::int64(static_cast<int64_t>(int_sum_));
      case ast::AggFunc::Avg:
        if (count_ == 0) return Value::null();
        // Int64 inputs were converted to f64 as they arrived, so AVG of 1 and 2 is 1.5.
        return Value::float64(float_sum_ / static_cast<double>(count_));
      case ast::AggFunc::Min:
      case ast::AggFunc::Max: return best_ ? std::move(*best_) : Value::null();
    }
    return Value::null();
  }

 private:
  ast::AggFunc func_;
  bool distinct_;
  uint64_t count_ = 0;
  absl::flat_hash_set<std::string> seen_;
  bool has_value_ = false;
  bool has_float_ = false;
  double float_sum_ = 0;
  __int128 int_sum_ = 0;
  std::optional<Value> best_;
};

// first_row is the ordinal of the group's first row and orders the output when there is no ORDER
// BY.
struct Group {
  std::vector<Value> key_values;
  std::vector<AggState> states;
  uint64_t first_row = 0;
};

std::vector<AggState> initial_states(const AggregatePlan& plan) {
  std::vector<AggState> states;
  states.reserve(plan.aggregates.size());
  for (const AggSpec& spec : plan.aggregates) states.emplace_back(spec);
  return states;
}

// The groups of one statement, in order of creation.
class Grouping {
 public:
  // Without GROUP BY the one group exists before any row, so empty input still gives one row
  // (COUNT 0, SUM NULL); with keys, empty input gives no groups.
  Grouping(const db::Db& db, const AggregatePlan& plan)
      : plan_(plan), budget_(db, "the aggregation") {
    if (plan_.group_keys.empty()) add_group({}, {}, 0);
  }

  void add_row(RowView row) {
    size_t index = 0;
    if (!plan_.group_keys.empty()) {
      // key_bytes_ is cleared, not reallocated, so a row of an existing group builds its key in
      // reused memory.
      key_bytes_.clear();
      for (const ColRef& key : plan_.group_keys) {
        value::encode_value(key_bytes_, ctx_col_value(row, key, nullptr));
      }
      auto it = index_.find(key_bytes_);
      if (it == index_.end()) {
        std::vector<Value> key_values;
        // New-group estimate: key bytes, 64 per call and 104, plus each key value's heap bytes;
        // e.g. 9 key bytes and 2 calls start at 241. It is charged before the group is added.
        uint64_t bytes = key_bytes_.size() + 64 * plan_.aggregates.size() + 104;
        for (const ColRef& key : plan_.group_keys) {
          key_values.push_back(ctx_col_value(row, key, nullptr));
          bytes += value_heap_bytes(key_values.back());
        }
        budget_.charge(bytes);
        index = add_group(key_bytes_, std::move(key_values), row_ordinal_);
      } else {
        index = it->second;
      }
    }
    Group& group = groups_[index];
    for (size_t i = 0; i < plan_.aggregates.size(); ++i) {
      const AggSpec& spec = plan_.aggregates[i];
      // A call without an argument column gets the shared Null and has_argument false.
      const Value& arg = spec.arg ? ctx_col_value(row, *spec.arg, nullptr) : null_value();
      const uint64_t growth = group.states[i].update(spec.arg.has_value(), arg);
      if (growth != 0) budget_.charge(growth);
    }
    // The ordinal stops at UINT64_MAX instead of wrapping, so a later group never gets a smaller
    // first_row.
    if (row_ordinal_ != UINT64_MAX) ++row_ordinal_;
  }

  // Finishes every group in order: HAVING, projection and ordering.
  QueryOutput finish(const db::Db& db, const ast::SelectStmt& select) {
    const std::vector<AggOrderKey> order = aggregate_order_positions(select.order_by, plan_.columns);
    const Window window = select_window(select);
    std::vector<sort::SortSpec> specs;
    for (const AggOrderKey& k : order) specs.push_back(sort::SortSpec{k.descending, k.collation});
    // Without ORDER BY the sorter still gets one default key, filled below with the first-row
    // ordinal.
    if (specs.empty()) specs.push_back(sort::SortSpec{});
    sort::SpillSorter sorter(db, std::move(specs), window.limit.has_value(), window.keep());

    for (Group& group : groups_) {
      std::vector<Value> results;
      results.reserve(group.states.size());
      // All states finish before HAVING, so a state error such as SUM overflow fails the query
      // even for a group HAVING would drop.
      for (AggState& state : group.states) results.push_back(state.finish());
      if (plan_.having) {
        std::vector<std::pair<ColRef, Value>> keys;
        for (size_t i = 0; i < plan_.group_keys.size(); ++i) {
          keys.emplace_back(plan_.group_keys[i], group.key_values[i]);
        }
        const GroupContext context{&keys, &results};
        // HAVING sees the key values by column and the finished results; FALSE and NULL both drop
        // the group.
        if (eval_ctx(RowView(), *plan_.having, &context) != Truth::True) continue;
      }
      std::vector<Value> row;
      row.reserve(plan_.outputs.size());
      for (const AggOutput& output : plan_.outputs) {
        row.push_back(output.source == AggOutput::Source::GroupKey ? group.key_values[output.index]
                                                                   : results[output.index]);
      }
      std::vector<Value> sort_keys;
      if (order.empty()) {
        // Clamped to INT64_MAX so the ordinal fits an Int64 sort key.
        sort_keys.push_back(Value::int64(static_cast<int64_t>(
            std::min<uint64_t>(group.first_row, static_cast<uint64_t>(INT64_MAX)))));
      } else {
        for (const AggOrderKey& k : order) sort_keys.push_back(row[k.position]);
      }
      sorter.push(sort::SortedOutputRow{std::move(sort_keys), std::move(row), group.first_row});
    }
    // The groups are dropped once all are queued, releasing their values before the sort is
    // finished.
    groups_.clear();
    return QueryOutput{QueryOutput::Rows{
        plan_.columns,
        std::move(sorter).finish(window.offset, window.limit.has_value(), window.limit.value_or(0))}};
  }

 private:
  size_t add_group(const std::string& key_bytes, std::vector<Value> key_values, uint64_t first) {
    groups_.push_back(Group{std::move(key_values), initial_states(plan_), first});
    // Only keyed groups are indexed; the keyless group is always index 0.
    if (!plan_.group_keys.empty()) index_.emplace(key_bytes, groups_.size() - 1);
    return groups_.size() - 1;
  }

  const AggregatePlan& plan_;
  QueryBudget budget_;
  std::vector<Group> groups_;
  absl::flat_hash_map<std::string, size_t> index_;
  std::string key_bytes_;
  uint64_t row_ordinal_ = 0;
};

}  // namespace

QueryOutput exec_single_table_aggregate(const db::Db& db, const ResolvedQuery& query,
                                        const ast::SelectStmt& select) {
  const AggregatePlan plan = aggregate_plan(query.tables, select);
  aggregate_order_positions(select.order_by, plan.columns);
  Grouping grouping(db, plan);

  const TableCtx& table = query.tables[0];
  const std::vector<RExpr>& conjuncts = query.table_filters[0];
  // The access path is planned from the single table's own conjuncts, which are still rechecked
  // per row below.
  const planner::AccessPath path = planner::table_driver_at(table, 0, conjuncts);
  const size_t batch_rows = rows_per_batch(db);
  // One snapshot serves every batch, so all batches see the same table state.
  const db::Snapshot snapshot = db.snapshot();
  std::vector<db::RecordRow> batch;
  std::string cursor;
  bool first = true;
  for (;;) {
    // The first call reads from the start; later calls resume after the last record key of the
    // previous batch, and an empty batch ends the scan.
    driven_batch(db, snapshot, table, path.driver,
                 first ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, batch);
    if (batch.empty()) break;
    first = false;
    cursor = batch.back().first;
    for (const db::RecordRow& row : batch) {
      const db::Record* slots[1] = {&row.second};
      const RowView view(slots);
      // A row is grouped only when it passes both the table's own conjuncts and the remaining
      // filters.
      if (!eval_all(view, conjuncts) || !eval_all(view, query.other_filters)) continue;
      grouping.add_row(view);
    }
  }
  return grouping.finish(db, select);
}

QueryOutput exec_aggregate(const db::Db& db, const std::vector<TableCtx>& tables,
                           std::vector<JoinedRow> rows, const ast::SelectStmt& select) {
  const AggregatePlan plan = aggregate_plan(tables, select);
  Grouping grouping(db, plan);
  for (JoinedRow& row : rows) {
    const JoinedRowView view(row);
    grouping.add_row(view.view());
    // Each joined row is cleared once added, so its values do not stay alive while later rows are
    // grouped.
    row.clear();
  }
  return grouping.finish(db, select);
}

}  // namespace vorlakdb::sql::exec
