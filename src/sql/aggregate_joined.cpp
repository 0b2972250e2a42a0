/*
 * Folds the joined rows of a multi-table aggregate SELECT into a `GroupTable` as the join hands
 * them over, charging each row's growth of the group estimate to the statement's shared budget.
 * `charged_` keeps the running total so that `finish` or the destructor gives back exactly what
 * was charged. `finish` queues every group, with its first-row ordinal, into the output sorter and
 * builds the result.
 */
#include "sql/aggregate_joined.h"

#include <utility>

#include "sql/exec.h"

namespace vorlakdb::sql::exec {

JoinedAggregate::JoinedAggregate(const db::Db& db, const std::vector<TableCtx>& tables,
                                 const ast::SelectStmt& select, QueryBudget& budget)
    : db_(db),
      select_(select),
      budget_(budget),
      plan_(aggregate_plan(tables, select)),
      order_(aggregate_order_positions(select.order_by, plan_.columns)),
      groups_(plan_) {}

JoinedAggregate::~JoinedAggregate() { budget_.release(charged_); }

void JoinedAggregate::add(RowView row) {
  const uint64_t growth = groups_.add(row, row_ordinal_);
  // The ordinal stops at UINT64_MAX instead of wrapping, so rows past it share the last ordinal.
  if (row_ordinal_ != UINT64_MAX) ++row_ordinal_;
  if (growth == 0) return;
  // The groups share the statement's budget with the rows the join holds,
  // but a charge they cannot make is the aggregation's.
  budget_.charge(growth, "the aggregation");
  // Counted only once `charge` has returned, so a charge that throws is never released later.
  charged_ += growth;
}

QueryOutput JoinedAggregate::finish() && {
  const Window window = select_window(select_);
  sort::SpillSorter out = aggregate_output_sorter(db_, order_, window);
  for (HashedGroup& group : groups_.groups()) {
    queue_aggregate_group(out, plan_, order_, std::move(group.key_values), std::move(group.states),
                          group.first_row);
  }
  groups_.clear();
  budget_.release(charged_);
  // Zeroing it keeps the destructor from releasing the same bytes a second time.
  charged_ = 0;
  return aggregate_result(std::move(out), plan_, window);
}

}  // namespace vorlakdb::sql::exec
