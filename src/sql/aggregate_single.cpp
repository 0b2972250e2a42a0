// Aggregation over one table: the reading of its rows, the choice of road,
// the single group and the hashed groups. The spilled roads are in
// aggregate_spill.cpp.
#include "sql/aggregate_single.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sql/aggregate_groups.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec {

namespace {

// Each thread keeps its own counters, so aggregations on different threads do not mix.
thread_local AggregateStats tls_stats;

bool qualifies(RowView row, const std::vector<RExpr>& table_conjuncts,
               const std::vector<RExpr>& constant_conjuncts) {
  // The constant conjuncts are evaluated only when every table conjunct has passed.
  return eval_all(row, table_conjuncts) && eval_all(row, constant_conjuncts);
}

void single_group_road(const db::Db& db, const TableCtx& table,
                       const std::vector<RExpr>& table_conjuncts,
                       const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink) {
  std::vector<AggState> states = initial_states(sink.plan);
  ArgumentReader args(sink.plan);
  visit_single_table_rows(db, table, table_conjuncts, constant_conjuncts, [&](RowView row) {
    args.update(row, states);
    return true;
  });
  // The group is queued even when no row qualified, so an empty table still yields one row, with
  // its initial states.
  queue_aggregate_group(sink.out, sink.plan, sink.order, {}, std::move(states), 0);
}

void hashed_road(const db::Db& db, const TableCtx& table, const std::vector<RExpr>& table_conjuncts,
                 const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink) {
  // The snapshot is taken once, so that a fallback to the group spill road rereads exactly the
  // rows read here.
  const db::Snapshot snapshot = db.snapshot();
  const uint64_t budget = db.shared()->options.memory.query_working_bytes;
  GroupTable groups(sink.plan);
  uint64_t group_bytes = 0;
  uint64_t row_ordinal = 0;
  bool over_budget = false;
  visit_single_table_rows_at(db, snapshot, table, table_conjuncts, constant_conjuncts,
                             [&](RowView row) {
                               // The estimate saturates rather than wrapping, so a huge growth
                               // still compares as over budget.
                               group_bytes = util::saturating_add(group_bytes, groups.add(row, row_ordinal));
                               if (row_ordinal != UINT64_MAX) ++row_ordinal;
                               over_budget = group_bytes > budget;
                               // Returning false stops the reading at the first row that pushes
                               // the estimate past the budget. An estimate equal to the budget
                               // continues.
                               return !over_budget;
                             });
  tls_stats.last_group_bytes = group_bytes;
  if (over_budget) {
    // The partial groups are dropped, and the spill road starts again from the table's first row.
    groups.clear();
    ++tls_stats.group_spills;
    group_spill_road(db, snapshot, table, table_conjuncts, constant_conjuncts, sink);
    return;
  }
  for (HashedGroup& group : groups.groups()) {
    queue_aggregate_group(sink.out, sink.plan, sink.order, std::move(group.key_values),
                          std::move(group.states), group.first_row);
  }
}

}  // namespace

AggregateStats& aggregate_stats() { return tls_stats; }

void visit_single_table_rows(const db::Db& db, const TableCtx& table,
                             const std::vector<RExpr>& table_conjuncts,
                             const std::vector<RExpr>& constant_conjuncts, RowVisitor visitor) {
  const db::Snapshot snapshot = db.snapshot();
  visit_single_table_rows_at(db, snapshot, table, table_conjuncts, constant_conjuncts, visitor);
}

void visit_single_table_rows_at(const db::Db& db, const db::Snapshot& snapshot,
                                const TableCtx& table, const std::vector<RExpr>& table_conjuncts,
                                const std::vector<RExpr>& constant_conjuncts, RowVisitor visitor) {
  // The driver for table index 0 is chosen from the table conjuncts.
  const planner::AccessPath path = planner::table_driver_at(table, 0, table_conjuncts);
  const size_t batch_rows = rows_per_batch(db);
  std::vector<db::RecordRow> batch;
  std::string cursor;
  bool first = true;
  // No cursor is passed for the first batch, and each later batch resumes after `cursor`.
  auto after = [&] { return first ? std::nullopt : std::optional<std::string_view>(cursor); };
  // Visits batch[0 .. n); false when the visitor stopped.
  auto visit = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const db::Record* slots[1] = {&batch[i].second};
      const RowView row(slots);
      // A row is visited only if it qualifies, and a visitor returning false ends the whole
      // reading.
      if (qualifies(row, table_conjuncts, constant_conjuncts) && !visitor(row)) return false;
    }
    return true;
  };

  if (path.driver.kind() == planner::TableDriver::Kind::Scan) {
    // A scan decodes only the columns the statement reads, of the rows its
    // table conjuncts pass (which it has tested).
    if (std::unique_ptr<ColumnScan> scan = ColumnScan::make(db, table, 0, table_conjuncts)) {
      for (;;) {
        // `next` advances `cursor` itself, and a batch with nothing scanned ends the reading.
        const db::reads::ScannedBatch scanned = scan->next(db, snapshot, after(), batch_rows, cursor);
        if (scanned.scanned == 0) return;
        first = false;
        for (size_t i = 0; i < scanned.kept; ++i) {
          const db::Record* slots[1] = {&scan->row(i)};
          const RowView row(slots);
          // Kept rows have already passed the table conjuncts inside the scan, so only the
          // constant conjuncts are tested here.
          if (eval_all(row, constant_conjuncts) && !visitor(row)) return;
        }
      }
    }
    // A scan with a filter decodes only the rows the filter passes.
    if (std::unique_ptr<ScanPrefilter> prefilter = ScanPrefilter::make(db, table, 0, table_conjuncts)) {
      for (;;) {
        const db::reads::ScannedBatch scanned =
            prefiltered_scan_batch(db, snapshot, table, *prefilter, after(), batch_rows, batch, cursor);
        // The prefiltered batch is still tested by `visit` against every conjunct.
        if (scanned.scanned == 0 || !visit(scanned.kept)) return;
        first = false;
      }
    }
  } else if (const auto* lookup = std::get_if<planner::TableDriver::Lookup>(&path.driver.v)) {
    // Read at the snapshot, not the newest state, so that a second reading
    // sees the rows of the first.
    for (;;) {
      std::optional<std::string> next =
          probe_eq_at(db, snapshot, table, lookup->column, lookup->value, after(), batch_rows, batch);
      // A lookup leaves this function only through these returns, so it never reaches the generic
      // loop below.
      if (!next) return;
      cursor = std::move(*next);
      first = false;
      if (!visit(batch.size())) return;
    }
  }
  // This loop handles scans for which neither a column scan nor a prefilter could be made, and
  // every driver other than scan and lookup.
  for (;;) {
    driven_batch(db, snapshot, table, path.driver, after(), batch_rows, batch);
    if (batch.empty()) return;
    first = false;
    // The next batch resumes after the key of the last row in this batch.
    cursor = batch.back().first;
    if (!visit(batch.size())) return;
  }
}

QueryOutput exec_single_table_aggregate(const db::Db& db, const ResolvedQuery& query,
                                        const ast::SelectStmt& select) {
  const AggregatePlan plan = aggregate_plan(query.tables, select);
  const std::vector<AggOrderKey> order = aggregate_order_positions(select.order_by, plan.columns);
  const Window window = select_window(select);
  sort::SpillSorter out = aggregate_output_sorter(db, order, window);
  const GroupSink sink{plan, order, out};

  const TableCtx& table = query.tables[0];
  const std::vector<RExpr>& conjuncts = query.table_filters[0];
  // GROUP BY takes precedence, so a grouped query with DISTINCT calls goes to the hashed road.
  // Only ungrouped queries pick between the distinct count road and the single group road.
  if (!plan.group_keys.empty()) {
    hashed_road(db, table, conjuncts, query.other_filters, sink);
  } else if (std::any_of(plan.aggregates.begin(), plan.aggregates.end(),
                         [](const AggSpec& spec) { return spec.distinct; })) {
    distinct_count_road(db, table, conjuncts, query.other_filters, sink);
  } else {
    single_group_road(db, table, conjuncts, query.other_filters, sink);
  }
  return aggregate_result(std::move(out), plan, window);
}

}  // namespace vorlakdb::sql::exec
