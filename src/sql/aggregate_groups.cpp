#include "sql/aggregate_groups.h"

#include <algorithm>
#include <utility>

#include "sql/budget.h"
#include "sql/exec.h"
#include "storage/value_codec.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec {

const Value& ColumnReader::value(RowView row, size_t i) {
  const ColRef& column = columns_[i];
  if (column.table >= row.size() || row[column.table] == nullptr) return null_value();
  const db::Record& record = *row[column.table];
  uint32_t& hint = hints_[i];
  if (hint < record.size()) {
    const auto& entry = *(record.begin() + hint);
    if (entry.first == column.name) return entry.second;
  }
  const auto it = record.find(column.name);
  if (it == record.end()) return null_value();
  hint = static_cast<uint32_t>(it - record.begin());
  return it->second;
}

namespace {

std::vector<ColRef> argument_columns(const AggregatePlan& plan) {
  std::vector<ColRef> columns;
  for (const AggSpec& spec : plan.aggregates) {
    if (spec.arg) columns.push_back(*spec.arg);
  }
  return columns;
}

}  // namespace

ArgumentReader::ArgumentReader(const AggregatePlan& plan) : columns_(argument_columns(plan)) {
  int32_t next = 0;
  column_of_.reserve(plan.aggregates.size());
  for (const AggSpec& spec : plan.aggregates) column_of_.push_back(spec.arg ? next++ : -1);
}

uint64_t ArgumentReader::update(RowView row, std::vector<AggState>& states) {
  uint64_t growth = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    growth = util::saturating_add(growth, states[i].update_value(has_argument(i), value(row, i)));
  }
  return growth;
}

void append_group_key_bytes(std::string& out, RowView row, ColumnReader& keys) {
  for (size_t i = 0; i < keys.size(); ++i) value::encode_value(out, keys.value(row, i));
}

GroupTable::GroupTable(const AggregatePlan& plan)
    : plan_(plan), keys_(plan.group_keys), args_(plan) {
  if (plan_.group_keys.empty()) groups_.push_back(HashedGroup{{}, initial_states(plan_), 0});
}

uint64_t GroupTable::add(RowView row, uint64_t ordinal) {
  if (plan_.group_keys.empty()) return args_.update(row, groups_[0].states);
  key_bytes_.clear();
  append_group_key_bytes(key_bytes_, row, keys_);
  uint64_t growth = 0;
  HashedGroup* group;
  if (const auto it = index_.find(absl::string_view(key_bytes_)); it != index_.end()) {
    group = &groups_[it->second];
  } else {
    HashedGroup made{{}, initial_states(plan_), ordinal};
    made.key_values.reserve(keys_.size());
    growth = key_bytes_.size() + 64 * plan_.aggregates.size() + 104;
    for (size_t i = 0; i < keys_.size(); ++i) {
      made.key_values.push_back(keys_.value(row, i));
      growth += value_heap_bytes(made.key_values.back());
    }
    index_.emplace(key_bytes_, static_cast<uint32_t>(groups_.size()));
    groups_.push_back(std::move(made));
    group = &groups_.back();
  }
  return util::saturating_add(growth, args_.update(row, group->states));
}

void GroupTable::clear() {
  // Swapped out so that the memory is returned, not kept for reuse.
  std::vector<HashedGroup>().swap(groups_);
  absl::flat_hash_map<std::string, uint32_t>().swap(index_);
}

sort::SpillSorter aggregate_output_sorter(const db::Db& db, const std::vector<AggOrderKey>& order,
                                          const Window& window) {
  std::vector<sort::SortSpec> specs;
  specs.reserve(std::max<size_t>(order.size(), 1));
  for (const AggOrderKey& k : order) specs.push_back(sort::SortSpec{k.descending, k.collation});
  if (specs.empty()) specs.push_back(sort::SortSpec{});
  return sort::SpillSorter(db, std::move(specs), window.limit.has_value(), window.keep());
}

void queue_aggregate_group(sort::SpillSorter& out, const AggregatePlan& plan,
                           const std::vector<AggOrderKey>& order, std::vector<Value> key_values,
                           std::vector<AggState> states, uint64_t first_row) {
  std::vector<Value> results;
  results.reserve(states.size());
  for (AggState& state : states) results.push_back(std::move(state).finish());
  if (plan.having) {
    std::vector<std::pair<ColRef, Value>> keys;
    keys.reserve(plan.group_keys.size());
    for (size_t i = 0; i < plan.group_keys.size(); ++i) keys.emplace_back(plan.group_keys[i], key_values[i]);
    const GroupContext context{&keys, &results};
    if (eval_ctx(RowView(), *plan.having, &context) != Truth::True) return;
  }
  std::vector<Value> row;
  row.reserve(plan.outputs.size());
  for (const AggOutput& output : plan.outputs) {
    row.push_back(output.source == AggOutput::Source::GroupKey ? key_values[output.index]
                                                               : results[output.index]);
  }
  std::vector<Value> sort_keys;
  sort_keys.reserve(std::max<size_t>(order.size(), 1));
  if (order.empty()) {
    sort_keys.push_back(Value::int64(static_cast<int64_t>(std::min<uint64_t>(first_row, INT64_MAX))));
  } else {
    for (const AggOrderKey& k : order) sort_keys.push_back(row[k.position]);
  }
  out.push(sort::SortedOutputRow{std::move(sort_keys), std::move(row), first_row});
}

QueryOutput aggregate_result(sort::SpillSorter&& out, const AggregatePlan& plan,
                             const Window& window) {
  return QueryOutput{QueryOutput::Rows{
      plan.columns,
      std::move(out).finish(window.offset, window.limit.has_value(), window.limit.value_or(0))}};
}

}  // namespace vorlakdb::sql::exec
