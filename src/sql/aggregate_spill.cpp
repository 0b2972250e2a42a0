// The spilled roads of single-table aggregation: COUNT(DISTINCT) without
// GROUP BY, and GROUP BY past the working budget. Both push what they must
// bring together into a spill sorter with one ascending key and no keep
// limit, and fold the sorted stream holding one entry at a time.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/aggregate_groups.h"
#include "sql/aggregate_single.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

sort::SpillSorter input_sorter(const db::Db& db) {
  return sort::SpillSorter(db, {sort::SortSpec{}}, false, 0);
}

}  // namespace

// Sort key: the call's position (8 bytes big-endian) and the value's
// encoding; value: the position; sequence: the order of the pushes.
void distinct_count_road(const db::Db& db, const TableCtx& table,
                         const std::vector<RExpr>& table_conjuncts,
                         const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink) {
  const AggregatePlan& plan = sink.plan;
  std::vector<AggState> states = initial_states(plan);
  ArgumentReader args(plan);
  std::optional<sort::SpillSorter> sorter(input_sorter(db));
  uint64_t ordinal = 0;
  std::string key;
  visit_single_table_rows(db, table, table_conjuncts, constant_conjuncts, [&](RowView row) {
    for (size_t i = 0; i < plan.aggregates.size(); ++i) {
      const Value& value = args.value(row, i);
      if (!plan.aggregates[i].distinct) {
        states[i].update_value(args.has_argument(i), value);
        continue;
      }
      if (value.is_null()) continue;
      key.clear();
      util::put_be64(key, i);
      value::encode_value(key, value);
      sorter->push_key(key, static_cast<int64_t>(i), ordinal);
      if (ordinal != UINT64_MAX) ++ordinal;
    }
    return true;
  });

  aggregate_stats().input_runs += sorter->run_paths().size();
  std::vector<uint64_t> counts(plan.aggregates.size(), 0);
  bool has_previous = false;
  std::string previous_key;
  std::move(*sorter).for_each_sorted_key([&](const sort::SortedKeyEntry& entry) {
    if (!entry.key) throw Error::corrupt("invalid DISTINCT spill key");
    const std::string_view bytes = *entry.key;
    if (has_previous && previous_key == bytes) return;
    const Value& index = entry.value;
    if (index.tag() != Value::Tag::Int64 || index.as_int64() < 0 ||
        static_cast<uint64_t>(index.as_int64()) >= counts.size()) {
      throw Error::corrupt("invalid DISTINCT aggregate index");
    }
    uint64_t& count = counts[static_cast<size_t>(index.as_int64())];
    if (count != UINT64_MAX) ++count;
    previous_key.assign(bytes);
    has_previous = true;
  });
  sorter.reset();  // its files go now, before the output is built

  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    if (plan.aggregates[i].distinct) states[i] = AggState::counted(counts[i]);
  }
  queue_aggregate_group(sink.out, plan, sink.order, {}, std::move(states), 0);
}

// Sort key: the row's group key bytes; values: the same bytes, the group
// key values, one argument per call; sequence: the row's ordinal among the
// qualifying rows, as the hashed road counted them.
void group_spill_road(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                      const std::vector<RExpr>& table_conjuncts,
                      const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink) {
  const AggregatePlan& plan = sink.plan;
  const size_t k = plan.group_keys.size();
  const size_t n = plan.aggregates.size();
  ColumnReader keys(plan.group_keys);
  ArgumentReader args(plan);
  std::optional<sort::SpillSorter> sorter(input_sorter(db));
  uint64_t ordinal = 0;
  visit_single_table_rows_at(db, snapshot, table, table_conjuncts, constant_conjuncts, [&](RowView row) {
    std::string key_bytes;
    append_group_key_bytes(key_bytes, row, keys);
    sort::SortedOutputRow spilled;
    spilled.values.reserve(1 + k + n);
    spilled.values.push_back(Value::blob(key_bytes));
    for (size_t i = 0; i < k; ++i) spilled.values.push_back(keys.value(row, i));
    for (size_t i = 0; i < n; ++i) spilled.values.push_back(args.value(row, i));
    spilled.keys.push_back(Value::blob(std::move(key_bytes)));
    spilled.seq = ordinal;
    if (ordinal != UINT64_MAX) ++ordinal;
    sorter->push(std::move(spilled));
    return true;
  });

  aggregate_stats().input_runs += sorter->run_paths().size();
  std::optional<std::string> current_key;
  std::vector<Value> current_key_values;
  std::vector<AggState> current_states;
  uint64_t current_first_row = 0;
  auto queue_current = [&] {
    queue_aggregate_group(sink.out, plan, sink.order, std::move(current_key_values),
                          std::move(current_states), current_first_row);
    current_key.reset();
    current_key_values.clear();
    current_states.clear();
  };
  std::move(*sorter).for_each_sorted([&](sort::SortedOutputRow&& row) {
    if (row.values.empty() || row.values[0].tag() != Value::Tag::Blob) {
      throw Error::corrupt("invalid aggregate spill key");
    }
    if (row.values.size() < 1 + k + n) throw Error::corrupt("aggregate spill row is too short");
    const std::string& bytes = row.values[0].as_blob();
    if (current_key && *current_key != bytes) queue_current();
    if (!current_key) {
      current_key = bytes;
      current_key_values.assign(std::make_move_iterator(row.values.begin() + 1),
                                std::make_move_iterator(row.values.begin() + 1 + static_cast<ptrdiff_t>(k)));
      current_states = initial_states(plan);
      current_first_row = row.seq;
    }
    for (size_t i = 0; i < n; ++i) {
      current_states[i].update_value(args.has_argument(i), row.values[1 + k + i]);
    }
  });
  if (current_key) queue_current();
  sorter.reset();
}

}  // namespace vorlakdb::sql::exec
