// SELECT: the choice of path, the single-table path and the join pipeline.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/bind.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "sql/row_sink.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail_on() {
  throw Error::with_text(ErrorKind::Sql,
                         "ON must join the new table with a previously listed table");
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The ON of join `k` (table k) resolved: the earlier side and table k's
// column, whichever way it was written.
std::pair<ColRef, ColRef> resolve_on(const std::vector<TableCtx>& tables, const ast::Join& join,
                                     uint32_t k) {
  ColRef left = resolve_col(tables, join.left);
  ColRef right = resolve_col(tables, join.right);
  if (left.table == k && right.table < k) return {std::move(right), std::move(left)};
  if (right.table == k && left.table < k) return {std::move(left), std::move(right)};
  fail_on();
}

// Output of a single-table or index-joined SELECT: rows in production
// order with OFFSET and LIMIT applied as they arrive, or through a sorter.
class OutputSink {
 public:
  OutputSink(const db::Db& db, const Window& window, std::vector<SortKey> keys)
      : window_(window), keys_(std::move(keys)) {
    if (!keys_.empty()) {
      sorter_.emplace(db, sort_specs(keys_), window_.limit.has_value(), window_.keep());
    }
  }

  bool sorted() const { return sorter_.has_value(); }
  // Rows skipped or emitted so far, without a sorter.
  uint64_t taken() const { return saturating_add(skipped_, rows_.size()); }

  // Offers one qualifying row; returns true when the output is complete
  // (LIMIT met, no sorter) and reading should stop.
  bool offer(RowView row, const std::vector<ColRef>& projection) {
    if (sorter_) {
      sort::SortedOutputRow out{sort_key_values(keys_, row), project_row_hinted(row, projection, hints_),
                                seq_};
      if (seq_ != UINT64_MAX) ++seq_;
      sorter_->push(std::move(out));
      return false;
    }
    if (skipped_ < window_.offset) {
      ++skipped_;
      return false;
    }
    rows_.push_back(project_row_hinted(row, projection, hints_));
    return window_.limit && rows_.size() >= *window_.limit;
  }

  std::vector<std::vector<Value>> finish() && {
    if (sorter_) {
      return std::move(*sorter_).finish(window_.offset, window_.limit.has_value(),
                                        window_.limit.value_or(0));
    }
    return std::move(rows_);
  }

 private:
  Window window_;
  std::vector<SortKey> keys_;
  std::optional<sort::SpillSorter> sorter_;
  std::vector<std::vector<Value>> rows_;
  // Where each projected column lay in the last row's record.
  std::vector<uint32_t> hints_;
  uint64_t skipped_ = 0;
  uint64_t seq_ = 0;
};

QueryOutput rows_output(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  return QueryOutput{QueryOutput::Rows{std::move(columns), std::move(rows)}};
}

QueryOutput single_table_select(const db::Db& db, const ast::SelectStmt& select,
                                const ResolvedQuery& query) {
  Projection projection = projection_plan(query.tables, select.items);
  const Window window = select_window(select);
  if (window.limit && *window.limit == 0) return rows_output(std::move(projection.names), {});

  OutputSink sink(db, window, resolve_sort_keys(select.order_by, query.tables));
  const size_t batch_rows = rows_per_batch(db);
  const db::Snapshot snapshot = db.snapshot();
  const TableCtx& table = query.tables[0];
  const std::vector<RExpr>& conjuncts = query.table_filters[0];
  const planner::AccessPath path = planner::table_driver_at(table, 0, conjuncts);

  const bool can_reject =
      !(query.other_filters.empty() &&
        (conjuncts.empty() ||
         (conjuncts.size() == 1 && path.driver.kind() == planner::TableDriver::Kind::Lookup)));

  std::vector<db::RecordRow> batch;
  std::string cursor;

  // A scan with a filter decodes only the rows the filter passes.
  if (path.driver.kind() == planner::TableDriver::Kind::Scan) {
    if (std::unique_ptr<ScanPrefilter> prefilter = ScanPrefilter::make(db, table, 0, conjuncts)) {
      bool first_batch = true;
      for (;;) {
        const db::reads::ScannedBatch scanned = prefiltered_scan_batch(
            db, snapshot, table, *prefilter,
            first_batch ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, batch,
            cursor);
        if (scanned.scanned == 0) break;
        first_batch = false;
        for (size_t i = 0; i < scanned.kept; ++i) {
          const db::Record* slots[1] = {&batch[i].second};
          const RowView view(slots);
          if (!eval_all(view, conjuncts) || !eval_all(view, query.other_filters)) continue;
          if (sink.offer(view, projection.sources)) {
            return rows_output(std::move(projection.names), std::move(sink).finish());
          }
        }
      }
      return rows_output(std::move(projection.names), std::move(sink).finish());
    }
  }

  bool first = true;
  for (;;) {
    size_t size = batch_rows;
    if (!sink.sorted() && window.limit && !can_reject) {
      const uint64_t keep = window.keep();
      const uint64_t need = keep > sink.taken() ? keep - sink.taken() : 0;
      size = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(batch_rows, need)));
    }
    driven_batch(db, snapshot, table, path.driver,
                 first ? std::nullopt : std::optional<std::string_view>(cursor), size, batch);
    if (batch.empty()) break;
    first = false;
    cursor = batch.back().first;
    for (const db::RecordRow& row : batch) {
      const db::Record* slots[1] = {&row.second};
      const RowView view(slots);
      if (!eval_all(view, conjuncts) || !eval_all(view, query.other_filters)) continue;
      if (sink.offer(view, projection.sources)) {
        return rows_output(std::move(projection.names), std::move(sink).finish());
      }
    }
  }
  return rows_output(std::move(projection.names), std::move(sink).finish());
}

testing_hooks::AfterJoinSnapshot after_join_snapshot = nullptr;

uint64_t joined_row_bytes(size_t slots) { return 24 + 16 * slots; }

// The joined rows of an aggregate over several tables, held (charged to the
// budget) until the join ends and then grouped. A streaming aggregate with
// the same constructor, `add` and `finish` takes its place in `join_pipeline`
// once it exists.
class JoinedRowCollector {
 public:
  JoinedRowCollector(const db::Db& db, const std::vector<TableCtx>& tables,
                     const ast::SelectStmt& select, QueryBudget& budget)
      : db_(db), tables_(tables), select_(select), budget_(budget) {}

  void add(RowView row) {
    uint64_t bytes = joined_row_bytes(row.size());
    JoinedRow kept;
    kept.reserve(row.size());
    for (const db::Record* slot : row) {
      if (slot != nullptr) bytes += record_bytes(*slot);
      kept.push_back(slot != nullptr ? std::make_shared<const db::Record>(*slot) : nullptr);
    }
    budget_.charge(bytes);
    rows_.push_back(std::move(kept));
  }

  QueryOutput finish() && { return exec_aggregate(db_, tables_, std::move(rows_), select_); }

 private:
  const db::Db& db_;
  const std::vector<TableCtx>& tables_;
  const ast::SelectStmt& select_;
  QueryBudget& budget_;
  std::vector<JoinedRow> rows_;
};

// The end of the join pipeline: the WHERE conjuncts that read several
// tables (or none), then the aggregate or the output.
class PipelineTail final : public RowSink {
 public:
  PipelineTail(const std::vector<RExpr>& filters, JoinedRowCollector* aggregate, OutputSink* output,
               const std::vector<ColRef>* sources, bool nothing_wanted)
      : filters_(filters),
        aggregate_(aggregate),
        output_(output),
        sources_(sources),
        nothing_wanted_(nothing_wanted) {}

  bool push(RowView row) override {
    if (nothing_wanted_) return true;
    if (!eval_all(row, filters_)) return false;
    if (aggregate_ != nullptr) {
      aggregate_->add(row);
      return false;
    }
    return output_->offer(row, *sources_);
  }
  void finish() override {}

 private:
  const std::vector<RExpr>& filters_;
  JoinedRowCollector* aggregate_;
  OutputSink* output_;
  const std::vector<ColRef>* sources_;
  bool nothing_wanted_;
};

QueryOutput join_pipeline(const db::Db& db, const ast::SelectStmt& select,
                          const ResolvedQuery& query) {
  const uint32_t tables = static_cast<uint32_t>(query.tables.size());
  std::vector<JoinSpec> joins;
  joins.reserve(tables - 1);
  for (uint32_t k = 1; k < tables; ++k) {
    const ast::Join& join = select.joins[k - 1];
    auto [earlier, added] = resolve_on(query.tables, join, k);
    joins.push_back(JoinSpec{&query.tables[k], k, std::move(earlier), std::move(added.name), join.kind,
                             &query.table_filters[k]});
  }

  QueryBudget budget(db, "the join");
  std::optional<JoinedRowCollector> aggregate;
  std::optional<OutputSink> output;
  Projection projection;
  const Window window = select_window(select);
  bool nothing_wanted = false;
  if (query.is_aggregate) {
    aggregate.emplace(db, query.tables, select, budget);
  } else {
    projection = projection_plan(query.tables, select.items);
    output.emplace(db, window, resolve_sort_keys(select.order_by, query.tables));
    nothing_wanted = window.limit && *window.limit == 0;
  }

  const db::Snapshot snapshot = db.snapshot();
  if (after_join_snapshot != nullptr) after_join_snapshot(db);

  PipelineTail tail(query.other_filters, aggregate ? &*aggregate : nullptr, output ? &*output : nullptr,
                    &projection.sources, nothing_wanted);
  // Built from the last join back, each stage feeding the next.
  std::vector<std::unique_ptr<RowSink>> stages(joins.size());
  RowSink* next = &tail;
  for (size_t j = joins.size(); j-- > 0;) {
    stages[j] = make_join_stage(db, snapshot, joins[j], budget, *next);
    next = stages[j].get();
  }
  RowSink& first = *stages.front();
  if (!nothing_wanted) {
    for_each_table_record(db, snapshot, query.tables[0], 0, query.table_filters[0],
                          [&](const db::Record& record) {
                            const db::Record* slots[1] = {&record};
                            return first.push(RowView(slots));
                          });
  }
  first.finish();
  stages.clear();

  if (aggregate) return std::move(*aggregate).finish();
  return rows_output(std::move(projection.names), std::move(*output).finish());
}

}  // namespace

uint64_t Window::keep() const {
  if (!limit) return UINT64_MAX;
  return saturating_add(offset, *limit);
}

Window select_window(const ast::SelectStmt& select) {
  Window w;
  w.offset = limit_to_usize(select.offset).value_or(0);
  w.limit = limit_to_usize(select.limit);
  return w;
}

std::vector<SortKey> resolve_sort_keys(const std::vector<ast::OrderKey>& keys,
                                       const std::vector<TableCtx>& tables) {
  std::vector<SortKey> out;
  out.reserve(keys.size());
  for (const ast::OrderKey& key : keys) {
    out.push_back(SortKey{resolve_col(tables, key.column), sort::SortSpec{key.descending, key.collation}});
  }
  return out;
}

std::vector<sort::SortSpec> sort_specs(const std::vector<SortKey>& keys) {
  std::vector<sort::SortSpec> specs;
  specs.reserve(keys.size());
  for (const SortKey& k : keys) specs.push_back(k.spec);
  return specs;
}

std::vector<Value> sort_key_values(const std::vector<SortKey>& keys, RowView row) {
  std::vector<Value> out;
  out.reserve(keys.size());
  for (const SortKey& k : keys) out.push_back(ctx_col_value(row, k.column, nullptr));
  return out;
}

bool for_each_table_record(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                           uint32_t table_index, const std::vector<RExpr>& conjuncts,
                           const std::function<bool(const db::Record&)>& fn) {
  const planner::AccessPath path = planner::table_driver_at(table, table_index, conjuncts);
  std::vector<const db::Record*> slots(table_index + 1, nullptr);
  const size_t batch_rows = rows_per_batch(db);
  std::vector<db::RecordRow> batch;
  std::string cursor;
  bool first = true;
  const auto* lookup = std::get_if<planner::TableDriver::Lookup>(&path.driver.v);
  for (;;) {
    const std::optional<std::string_view> after =
        first ? std::nullopt : std::optional<std::string_view>(cursor);
    if (lookup != nullptr) {
      // A join reads every table at the statement's snapshot.
      std::optional<std::string> next =
          probe_eq_at(db, snapshot, table, lookup->column, lookup->value, after, batch_rows, batch);
      if (!next) break;
      cursor = std::move(*next);
    } else {
      driven_batch(db, snapshot, table, path.driver, after, batch_rows, batch);
      if (batch.empty()) break;
      cursor = batch.back().first;
    }
    first = false;
    for (const db::RecordRow& row : batch) {
      slots[table_index] = &row.second;
      if (!eval_all(RowView(slots), conjuncts)) continue;
      if (fn(row.second)) return true;
    }
  }
  return false;
}

namespace testing_hooks {
void set_after_join_snapshot(AfterJoinSnapshot hook) { after_join_snapshot = hook; }
}  // namespace testing_hooks

QueryOutput exec_select(const db::Db& db, const ast::SelectStmt& select) {
  ResolvedQuery query = resolve_query(db, select);
  if (query.tables.size() == 1) {
    if (query.is_aggregate) return exec_single_table_aggregate(db, query, select);
    return single_table_select(db, select, query);
  }
  return join_pipeline(db, select, query);
}

}  // namespace vorlakdb::sql::exec
