/*
 * Shared grouping machinery: readers pull key and argument values out of execution rows, a hash
 * table collects rows into groups, and each finished group becomes one sorted output row.
 * GroupTable::add encodes a row's keys, finds or makes its group, and feeds the arguments through
 * ArgumentReader into that group's states, or into a flat counter array when every call is a plain
 * COUNT. After the last add, groups() yields every group with its states, each goes through
 * queue_aggregate_group into the sorter from aggregate_output_sorter, and aggregate_result
 * finishes that sorter.
 */
#include "sql/aggregate_groups.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "sql/budget.h"
#include "sql/exec.h"
#include "storage/value_codec.h"
#include "util/query_control.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec {

const Value& ColumnReader::value(RowView row, size_t i) {
  const ColRef& column = columns_[i];
  if (column.table >= row.size() || row[column.table] == nullptr) return null_value();
  const db::Record& record = *row[column.table];
  uint32_t& hint = hints_[i];
  // The hint is where this column was last found; a matching name there skips the search,
  // otherwise the record is searched and the hint moves to the found position.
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
  // e.g. COUNT(*), SUM(a), MAX(b) give column_of_ [-1, 0, 1] over argument columns [a, b].
  for (const AggSpec& spec : plan.aggregates) column_of_.push_back(spec.arg ? next++ : -1);
}

uint64_t ArgumentReader::update(RowView row, std::vector<AggState>& states) {
  uint64_t growth = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    // Saturating, so the total stops at UINT64_MAX instead of wrapping.
    growth = util::saturating_add(growth, states[i].update_value(has_argument(i), value(row, i)));
  }
  return growth;
}

void append_group_key_bytes(std::string& out, RowView row, ColumnReader& keys) {
  for (size_t i = 0; i < keys.size(); ++i) value::encode_value(out, keys.value(row, i));
}

namespace {

constexpr size_t kKeyBlockBytes = 64 << 10;

bool plain_counts(const AggregatePlan& plan) {
  return std::all_of(plan.aggregates.begin(), plan.aggregates.end(), [](const AggSpec& spec) {
    // all_of is true for an empty list, so GROUP BY with no aggregate calls also takes the counts
    // path, with zero counters.
    return spec.func == ast::AggFunc::Count && !spec.distinct;
  });
}

}  // namespace

std::string_view GroupTable::KeyBlocks::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Before the first key size_ and used_ are 0, so it allocates; a key that does not fit the last
  // block's rest starts a new block and leaves that rest unused.
  if (bytes.size() > size_ - used_) {
    // A key larger than a quarter block gets a block of its own size.
    const size_t size = bytes.size() > kKeyBlockBytes / 4 ? bytes.size() : kKeyBlockBytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    used_ = 0;
    size_ = size;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return std::string_view(at, bytes.size());
}

void GroupTable::KeyBlocks::clear() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  used_ = 0;
  size_ = 0;
}

GroupTable::GroupTable(const AggregatePlan& plan)
    : plan_(plan), keys_(plan.group_keys), args_(plan) {
  // Without keys the single group is made with its states at once, and the counts path is never
  // taken.
  if (plan_.group_keys.empty()) {
    groups_.push_back(HashedGroup{{}, initial_states(plan_), 0});
  } else {
    counts_only_ = plain_counts(plan_);
  }
}

uint64_t GroupTable::add(RowView row, uint64_t ordinal) {
  if (plan_.group_keys.empty()) return args_.update(row, groups_[0].states);
  key_bytes_.clear();
  append_group_key_bytes(key_bytes_, row, keys_);
  const size_t calls = plan_.aggregates.size();
  uint64_t growth = 0;
  uint32_t index;
  // The lookup views the reused buffer; only a new group copies its bytes into key_blocks_, since
  // map keys must outlive the buffer's next overwrite.
  if (const auto it = index_.find(std::string_view(key_bytes_)); it != index_.end()) {
    index = it->second;
  } else {
    index = static_cast<uint32_t>(groups_.size());
    HashedGroup made{{}, counts_only_ ? std::vector<AggState>() : initial_states(plan_), ordinal};
    made.key_values.reserve(keys_.size());
    // e.g. 12 key bytes and 3 calls give 12 + 192 + 104 = 308, plus the key values' heap bytes.
    growth = key_bytes_.size() + 64 * calls + 104;
    for (size_t i = 0; i < keys_.size(); ++i) {
      made.key_values.push_back(keys_.value(row, i));
      growth += value_heap_bytes(made.key_values.back());
    }
    index_.emplace(key_blocks_.copy(key_bytes_), index);
    groups_.push_back(std::move(made));
    if (counts_only_) counts_.resize(counts_.size() + calls, 0);
  }
  if (counts_only_) {
    // What `AggState::update_value` does for COUNT, growing nothing.
    uint64_t* counts = counts_.data() + static_cast<size_t>(index) * calls;
    for (size_t i = 0; i < calls; ++i) {
      if (!args_.has_argument(i) || !args_.value(row, i).is_null()) ++counts[i];
    }
    return growth;
  }
  return util::saturating_add(growth, args_.update(row, groups_[index].states));
}

std::vector<HashedGroup>& GroupTable::groups() {
  // Builds the states from the counters once; counts_made_ stops a second call from appending them
  // again.
  if (counts_only_ && !counts_made_) {
    const size_t calls = plan_.aggregates.size();
    for (size_t g = 0; g < groups_.size(); ++g) {
      std::vector<AggState>& states = groups_[g].states;
      states.reserve(calls);
      for (size_t i = 0; i < calls; ++i) states.push_back(AggState::counted(counts_[g * calls + i]));
    }
    counts_made_ = true;
  }
  return groups_;
}

void GroupTable::clear() {
  // Swapped out so that the memory is returned, not kept for reuse.
  std::vector<HashedGroup>().swap(groups_);
  absl::flat_hash_map<std::string_view, uint32_t>().swap(index_);
  key_blocks_.clear();
  std::vector<uint64_t>().swap(counts_);
  // Reset so that a refilled table builds its states from the counters again.
  counts_made_ = false;
}

sort::SpillSorter aggregate_output_sorter(const db::Db& db, const std::vector<AggOrderKey>& order,
                                          const Window& window) {
  std::vector<sort::SortSpec> specs;
  // Reserves at least one, since an empty ORDER BY still adds a default spec.
  specs.reserve(std::max<size_t>(order.size(), 1));
  for (const AggOrderKey& k : order) specs.push_back(sort::SortSpec{k.descending, k.collation});
  if (specs.empty()) specs.push_back(sort::SortSpec{});
  return sort::SpillSorter(db, std::move(specs), window.limit.has_value(), window.keep());
}

namespace {

bool reads_columns(const RVal& leaf) { return std::holds_alternative<ColRef>(leaf.v); }

// Whether HAVING reads a group key (else it reads only aggregates and
// constants).
bool reads_columns(const RExpr& expr) {
  switch (expr.kind()) {
    case RExpr::Kind::Compare: {
      const auto& c = std::get<RExpr::Compare>(expr.v);
      return reads_columns(c.left) || reads_columns(c.right);
    }
    // These are taken as reading a key without looking inside, as is any kind reaching the final
    // return.
    case RExpr::Kind::IsNull:
    case RExpr::Kind::InList: return true;
    case RExpr::Kind::And:
      return std::any_of(std::get<RExpr::And>(expr.v).terms.begin(), std::get<RExpr::And>(expr.v).terms.end(),
                         [](const RExpr& t) { return reads_columns(t); });
    case RExpr::Kind::Or:
      return std::any_of(std::get<RExpr::Or>(expr.v).terms.begin(), std::get<RExpr::Or>(expr.v).terms.end(),
                         [](const RExpr& t) { return reads_columns(t); });
    case RExpr::Kind::Not: return reads_columns(*std::get<RExpr::Not>(expr.v).inner);
  }
  return true;
}

}  // namespace

void queue_aggregate_group(sort::SpillSorter& out, const AggregatePlan& plan,
                           const std::vector<AggOrderKey>& order, std::vector<Value> key_values,
                           std::vector<AggState> states, uint64_t first_row) {
  std::vector<Value> results;
  results.reserve(states.size());
  for (AggState& state : states) results.push_back(std::move(state).finish());
  if (plan.having) {
    std::vector<std::pair<ColRef, Value>> keys;
    // If HAVING reads only aggregates and constants, the key list stays empty and no key value is
    // copied.
    if (reads_columns(*plan.having)) {
      keys.reserve(plan.group_keys.size());
      for (size_t i = 0; i < plan.group_keys.size(); ++i) keys.emplace_back(plan.group_keys[i], key_values[i]);
    }
    const GroupContext context{&keys, &results};
    if (eval_ctx(RowView(), *plan.having, &context) != Truth::True) return;
  }
  // Returns a reference into key_values or results, so the moves below empty the values it names.
  auto output_value = [&](size_t position) -> Value& {
    const AggOutput& output = plan.outputs[position];
    return output.source == AggOutput::Source::GroupKey ? key_values[output.index] : results[output.index];
  };
  const Value ordinal = Value::int64(static_cast<int64_t>(std::min<uint64_t>(first_row, INT64_MAX)));
  // A group the sorter would drop at once is not built into a row.
  absl::InlinedVector<const Value*, 4> key_ptrs;
  if (order.empty()) {
    key_ptrs.push_back(&ordinal);
  } else {
    for (const AggOrderKey& k : order) key_ptrs.push_back(&output_value(k.position));
  }
  if (out.drops(std::span<const Value* const>(key_ptrs.data(), key_ptrs.size()), first_row)) {
    query_control::check_current();  // as the push would have
    return;
  }
  std::vector<Value> sort_keys;
  sort_keys.reserve(key_ptrs.size());
  // Sort keys are copied before the row is built, since building the row may move those same
  // values.
  for (const Value* key : key_ptrs) sort_keys.push_back(*key);
  std::vector<Value> row;
  row.reserve(plan.outputs.size());
  for (size_t i = 0; i < plan.outputs.size(); ++i) {
    // The last output of a value takes it; earlier ones copy it.
    const AggOutput& output = plan.outputs[i];
    // e.g. outputs key0, agg0, key0: the first key0 is copied, agg0 and the second key0 are moved.
    const bool used_later = std::any_of(plan.outputs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        plan.outputs.end(), [&](const AggOutput& o) {
                                          return o.source == output.source && o.index == output.index;
                                        });
    Value& value = output_value(i);
    row.push_back(used_later ? value : std::move(value));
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
