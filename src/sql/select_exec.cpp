// SELECT: the choice of path, the single-table path and the join pipeline.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/aggregate_joined.h"
#include "sql/bind.h"
#include "sql/compare.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "sql/row_sink.h"
#include "sql/stored_conditions.h"
#include "util/error.h"
#include "util/query_control.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail_on() {
  throw Error::with_text(ErrorKind::Sql,
                         "ON must join the new table with a previously listed table");
}

using util::saturating_add;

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
      if (window_.limit) {
        // Most rows of a top-k read lose to the worst kept row: tested on
        // the keys where they lie, before anything is copied.
        key_ptrs_.clear();
        for (const SortKey& k : keys_) key_ptrs_.push_back(&ctx_col_value(row, k.column, nullptr));
        if (drops(key_ptrs_)) {
          if (seq_ != UINT64_MAX) ++seq_;
          return false;
        }
      }
      if (!keyed_) keyed_ = keys_in_projection(projection);
      if (*keyed_) {
        sorter_->push_keyed(project_row_hinted(row, projection, hints_), seq_);
      } else {
        sorter_->push(sort::SortedOutputRow{sort_key_values(keys_, row),
                                            project_row_hinted(row, projection, hints_), seq_});
      }
      if (seq_ != UINT64_MAX) ++seq_;
      return false;
    }
    if (skipped_ < window_.offset) {
      ++skipped_;
      return false;
    }
    rows_.push_back(project_row_hinted(row, projection, hints_));
    return window_.limit && rows_.size() >= *window_.limit;
  }

  // The ORDER BY keys, and whether they feed a sorter with a LIMIT.
  const std::vector<SortKey>& keys() const { return keys_; }
  bool top_k() const { return sorter_.has_value() && window_.limit.has_value(); }
  // The sorter's `bar`: the keys a row offered next must come strictly
  // before, when there are such keys.
  const std::vector<Value>* bar() const { return sorter_ ? sorter_->bar() : nullptr; }
  // Whether a row with these key values, offered next, would be dropped
  // unseen by the sorter (`SpillSorter::drops`). A dropped row is still a
  // row the query went through: the query control is checked for it, as
  // `SpillSorter::push` checks it for every row (QueryInterrupted).
  bool drops(std::span<const Value* const> keys) const {
    if (!sorter_ || !sorter_->drops(keys)) return false;
    query_control::check_current();
    return true;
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
  // Whether every ORDER BY key is an output column, so that the sorter
  // reads the keys from the output row (without a LIMIT, whose top-k
  // tests read the keys of the worst kept row): a row then copies each
  // column once. Settled by the first row offered to the sorter.
  bool keys_in_projection(const std::vector<ColRef>& projection) {
    if (window_.limit) return false;
    std::vector<uint32_t> positions;
    for (const SortKey& k : keys_) {
      const auto at = std::find(projection.begin(), projection.end(), k.column);
      if (at == projection.end()) return false;
      positions.push_back(static_cast<uint32_t>(at - projection.begin()));
    }
    sorter_->keys_in_values(std::move(positions));
    return true;
  }

  std::optional<sort::SpillSorter> sorter_;
  std::optional<bool> keyed_;
  std::vector<std::vector<Value>> rows_;
  // Where each projected column lay in the last row's record.
  std::vector<uint32_t> hints_;
  // The key values of the row being offered, borrowed.
  std::vector<const Value*> key_ptrs_;
  uint64_t skipped_ = 0;
  uint64_t seq_ = 0;
};

// The scan of a top-k sink (ORDER BY ... LIMIT over one table), deciding
// each row on its stored form as the scan meets it: the WHERE prefilter
// first when there is one (so that its errors surface as they would), then
// the ORDER BY columns, compared where they lie with the keys the sink's
// sorter holds (`stored_sort_cmp`), or else decoded into values reused from
// row to row; a row the sorter would drop is decoded no further. A row that
// may enter the top is decoded whole, evaluated on the table's conjuncts
// and the other conditions and offered to the sink at once, so that the
// next row is tested against the rows kept so far: a row's other columns
// are decoded only when it enters the top. The scan itself keeps no row.
// Used by one thread; not copyable (the filter it hands out points at it).
class TopKScan {
 public:
  // Nothing when a key is neither a declared column of the table nor its
  // implicit id. Everything given must outlive it.
  static std::unique_ptr<TopKScan> make(const db::Db& db, const TableCtx& table, OutputSink& sink,
                                        ScanPrefilter* where, const std::vector<RExpr>& conjuncts,
                                        const std::vector<RExpr>& others,
                                        const std::vector<ColRef>& projection) {
    const bool implicit_id = table.schema.has_implicit_id();
    std::vector<std::string_view> names;
    for (const SortKey& key : sink.keys()) {
      const bool declared = table.schema.column(key.column.name) != nullptr;
      if (key.column.table != 0 || (!declared && !(implicit_id && key.column.name == "id"))) return nullptr;
      names.push_back(key.column.name);
    }
    std::unique_ptr<TopKScan> out(
        new TopKScan(db::ColumnSelection(table.schema.columns, names, implicit_id)));
    const std::vector<std::string>& slots = out->selection_.names();
    out->selection_.prepare(out->key_record_);
    for (const SortKey& key : sink.keys()) {
      out->key_ptrs_.push_back(&out->key_record_.at(key.column.name));
      const bool declared = table.schema.column(key.column.name) != nullptr;
      const auto slot = std::find(slots.begin(), slots.end(), key.column.name);
      out->key_slots_.push_back(declared ? static_cast<int32_t>(slot - slots.begin()) : -1);
    }
    out->at_.resize(slots.size());
    out->sink_ = &sink;
    if (where != nullptr) out->where_ = where->filter();
    out->conjuncts_ = &conjuncts;
    out->others_ = &others;
    out->projection_ = &projection;
    out->blobs_dir_ = &db.shared()->blobs_dir;
    out->implicit_id_ = implicit_id;
    return out;
  }

  TopKScan(const TopKScan&) = delete;
  TopKScan& operator=(const TopKScan&) = delete;

  db::reads::RowPrefilter filter() { return db::reads::RowPrefilter{&take, this}; }

 private:
  explicit TopKScan(db::ColumnSelection selection) : selection_(std::move(selection)) {}

  static bool take(void* self, std::string_view id, std::string_view payload) {
    TopKScan& s = *static_cast<TopKScan*>(self);
    if (s.where_ && !s.where_->keep(s.where_->context, id, payload)) return false;
    std::optional<bool> dropped;
    if (const std::vector<Value>* bar = s.sink_->bar()) {
      if (s.selection_.locate(payload, s.at_)) dropped = s.loses_to(*bar, id, payload);
      // A dropped row is still a row the query went through (see
      // `OutputSink::drops`).
      if (dropped && *dropped) query_control::check_current();
    }
    if (!dropped) {
      s.selection_.decode(payload, s.blobs_dir_, id, s.key_record_);
      dropped = s.sink_->drops(s.key_ptrs_);
    }
    if (*dropped) return false;
    db::decode_record_reusing(payload, s.blobs_dir_,
                              s.implicit_id_ ? std::optional<std::string_view>(id) : std::nullopt, s.row_);
    const db::Record* slots[1] = {&s.row_};
    const RowView view(slots);
    if (eval_all(view, *s.conjuncts_) && eval_all(view, *s.others_)) s.sink_->offer(view, *s.projection_);
    return false;
  }

  // Whether the row whose keys lie at `at_` in `payload` does not come
  // strictly before `bar` (a later row loses a tie); nothing when a stored
  // key is of a kind not compared in place.
  std::optional<bool> loses_to(const std::vector<Value>& bar, std::string_view id,
                               std::string_view payload) const {
    const std::vector<SortKey>& keys = sink_->keys();
    for (size_t i = 0; i < keys.size(); ++i) {
      const collate::Collation collation = keys[i].spec.collation;
      std::optional<std::weak_ordering> o =
          key_slots_[i] < 0 ? values::sort_cmp_text(id, bar[i], collation)
                            : stored_sort_cmp(payload, at_[static_cast<size_t>(key_slots_[i])], bar[i], collation);
      if (!o) return std::nullopt;
      if (keys[i].spec.descending) o = 0 <=> *o;
      if (*o != 0) return *o > 0;
    }
    return true;
  }

  // The ORDER BY columns: located in each row (`at_`, by slot), or decoded
  // into `key_record_`, with a pointer to each key's value there (in ORDER
  // BY order); per key, its slot, or -1 for the implicit id.
  db::ColumnSelection selection_;
  std::vector<size_t> at_;
  db::Record key_record_;
  std::vector<const Value*> key_ptrs_;
  std::vector<int32_t> key_slots_;
  OutputSink* sink_ = nullptr;
  std::optional<db::reads::RowPrefilter> where_;
  const std::vector<RExpr>* conjuncts_ = nullptr;
  const std::vector<RExpr>* others_ = nullptr;
  const std::vector<ColRef>* projection_ = nullptr;
  const std::string* blobs_dir_ = nullptr;
  bool implicit_id_ = false;
  // The row being offered, refilled from row to row.
  db::Record row_;
};

// One Scan batch at `snapshot` through `filter`, counted as a scan batch
// (see `prefiltered_scan_batch`).
db::reads::ScannedBatch filtered_scan_batch(const db::Db& db, const db::Snapshot& snapshot,
                                            const TableCtx& table, const db::reads::RowPrefilter& filter,
                                            std::optional<std::string_view> after, size_t max_rows,
                                            std::vector<db::RecordRow>& batch, std::string& last_scanned) {
  const db::reads::ScannedBatch scanned = db::reads::shared_scan_batch_filtered_into(
      *db.shared(), table.schema.name, snapshot.version(), after, max_rows, filter, batch, last_scanned);
  ++driver_stats().scan_batches;
  driver_stats().scanned_rows += scanned.scanned;
  return scanned;
}

QueryOutput rows_output(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  return QueryOutput{QueryOutput::Rows{std::move(columns), std::move(rows)}};
}

QueryOutput single_table_select(const db::Db& db, const ast::SelectStmt& select,
                                const ResolvedQuery& query) {
  Projection scratch;
  const Projection& projection = query_projection(query, select.items, scratch);
  const Window window = select_window(select);
  if (window.limit && *window.limit == 0) return rows_output(projection.names, {});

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

  KeptBatch kept_batch;
  std::vector<db::RecordRow>& batch = kept_batch.rows();
  std::string cursor;

  // Rows to ask for next: a LIMIT that no condition can reject and no sort
  // reorders needs only the rows it still lacks.
  const auto next_batch_size = [&]() -> size_t {
    if (sink.sorted() || !window.limit || can_reject) return batch_rows;
    const uint64_t keep = window.keep();
    const uint64_t need = keep > sink.taken() ? keep - sink.taken() : 0;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(batch_rows, need)));
  };

  // A scan with a filter, or feeding a top-k sort, decodes only the rows the
  // filter passes and that may enter the top.
  // A scan feeding no top-k sort decodes only the columns the statement
  // reads, of the rows its conjuncts pass (which it has tested).
  if (path.driver.kind() == planner::TableDriver::Kind::Scan && !sink.top_k()) {
    if (const std::unique_ptr<ColumnScan> scan = ColumnScan::make(db, table, 0, conjuncts)) {
      bool first_batch = true;
      for (;;) {
        const db::reads::ScannedBatch scanned =
            scan->next(db, snapshot, first_batch ? std::nullopt : std::optional<std::string_view>(cursor),
                       next_batch_size(), cursor);
        if (scanned.scanned == 0) break;
        first_batch = false;
        for (size_t i = 0; i < scanned.kept; ++i) {
          const db::Record* slots[1] = {&scan->row(i)};
          const RowView view(slots);
          if (!eval_all(view, query.other_filters)) continue;
          if (sink.offer(view, projection.sources)) {
            return rows_output(projection.names, std::move(sink).finish());
          }
        }
      }
      return rows_output(projection.names, std::move(sink).finish());
    }
  }
  if (path.driver.kind() == planner::TableDriver::Kind::Scan) {
    const std::unique_ptr<ScanPrefilter> where = ScanPrefilter::make(db, table, 0, conjuncts);
    const std::unique_ptr<TopKScan> top =
        sink.top_k()
            ? TopKScan::make(db, table, sink, where.get(), conjuncts, query.other_filters, projection.sources)
            : nullptr;
    if (top) {
      // The scan offers the rows itself and keeps none.
      bool first_batch = true;
      for (;;) {
        const db::reads::ScannedBatch scanned = filtered_scan_batch(
            db, snapshot, table, top->filter(),
            first_batch ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, batch,
            cursor);
        if (scanned.scanned == 0) break;
        first_batch = false;
      }
      return rows_output(projection.names, std::move(sink).finish());
    }
    if (where) {
      const db::reads::RowPrefilter filter = where->filter();
      bool first_batch = true;
      for (;;) {
        const db::reads::ScannedBatch scanned = filtered_scan_batch(
            db, snapshot, table, filter,
            first_batch ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, batch,
            cursor);
        if (scanned.scanned == 0) break;
        first_batch = false;
        for (size_t i = 0; i < scanned.kept; ++i) {
          const db::Record* slots[1] = {&batch[i].second};
          const RowView view(slots);
          if (!eval_all(view, conjuncts) || !eval_all(view, query.other_filters)) continue;
          if (sink.offer(view, projection.sources)) {
            return rows_output(projection.names, std::move(sink).finish());
          }
        }
      }
      return rows_output(projection.names, std::move(sink).finish());
    }
  }

  bool first = true;
  for (;;) {
    const size_t n = driven_page(db, snapshot, table, path.driver,
                                 first ? std::nullopt : std::optional<std::string_view>(cursor),
                                 next_batch_size(), batch);
    kept_batch.used(n);
    if (n == 0) break;
    first = false;
    cursor = batch[n - 1].first;
    for (size_t i = 0; i < n; ++i) {
      const db::RecordRow& row = batch[i];
      const db::Record* slots[1] = {&row.second};
      const RowView view(slots);
      if (!eval_all(view, conjuncts) || !eval_all(view, query.other_filters)) continue;
      if (sink.offer(view, projection.sources)) {
        return rows_output(projection.names, std::move(sink).finish());
      }
    }
  }
  return rows_output(projection.names, std::move(sink).finish());
}

testing_hooks::AfterJoinSnapshot after_join_snapshot = nullptr;

// The end of the join pipeline: the WHERE conjuncts that read several
// tables (or none), then the aggregate or the output.
class PipelineTail final : public RowSink {
 public:
  PipelineTail(const std::vector<RExpr>& filters, JoinedAggregate* aggregate, OutputSink* output,
               const std::vector<ColRef>* sources, bool nothing_wanted)
      : filters_(filters),
        aggregate_(aggregate),
        output_(output),
        sources_(sources),
        nothing_wanted_(nothing_wanted) {}

  bool push(RowView row) override {
    if (!eval_all(row, filters_) || nothing_wanted_) return false;
    if (aggregate_ != nullptr) {
      aggregate_->add(row);
      return false;
    }
    return output_->offer(row, *sources_);
  }
  void finish() override {}

 private:
  const std::vector<RExpr>& filters_;
  JoinedAggregate* aggregate_;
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
  std::optional<JoinedAggregate> aggregate;
  std::optional<OutputSink> output;
  Projection scratch;
  const Projection* projection = &scratch;
  const Window window = select_window(select);
  bool nothing_wanted = false;
  if (query.is_aggregate) {
    aggregate.emplace(db, query.tables, select, budget);
  } else {
    projection = &query_projection(query, select.items, scratch);
    output.emplace(db, window, resolve_sort_keys(select.order_by, query.tables));
    nothing_wanted = window.limit && *window.limit == 0;
  }

  const db::Snapshot snapshot = db.snapshot();
  if (after_join_snapshot != nullptr) after_join_snapshot(db);

  PipelineTail tail(query.other_filters, aggregate ? &*aggregate : nullptr, output ? &*output : nullptr,
                    &projection->sources, nothing_wanted);
  // Built from the last join back, each stage feeding the next.
  std::vector<std::unique_ptr<RowSink>> stages(joins.size());
  RowSink* next = &tail;
  for (size_t j = joins.size(); j-- > 0;) {
    stages[j] = make_join_stage(db, snapshot, joins[j], budget, *next);
    next = stages[j].get();
  }
  // LIMIT 0 reads and joins all the same (so that a condition that fails
  // on the rows still fails), and outputs nothing.
  RowSink& first = *stages.front();
  for_each_table_record(db, snapshot, query.tables[0], 0, query.table_filters[0],
                        [&](const db::Record& record) {
                          const db::Record* slots[1] = {&record};
                          return first.push(RowView(slots));
                        });
  first.finish();
  stages.clear();

  if (aggregate) return std::move(*aggregate).finish();
  return rows_output(projection->names, std::move(*output).finish());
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
  KeptBatch kept_batch;
  std::vector<db::RecordRow>& batch = kept_batch.rows();
  std::string cursor;
  bool first = true;
  const auto* lookup = std::get_if<planner::TableDriver::Lookup>(&path.driver.v);
  if (path.driver.kind() == planner::TableDriver::Kind::Scan) {
    // Only the columns the statement reads are decoded, of the rows the
    // conjuncts pass (which the scan has tested).
    if (const std::unique_ptr<ColumnScan> scan = ColumnScan::make(db, table, table_index, conjuncts)) {
      for (;;) {
        const db::reads::ScannedBatch scanned = scan->next(
            db, snapshot, first ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, cursor);
        if (scanned.scanned == 0) return false;
        first = false;
        for (size_t i = 0; i < scanned.kept; ++i) {
          if (fn(scan->row(i))) return true;
        }
      }
    }
  }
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

QueryOutput exec_select(const db::Db& db, const ast::SelectStmt& select,
                        const parser::CachedStatement* cached) {
  const ResolvedQuery query = resolve_query(db, select, cached);
  if (query.tables.size() == 1) {
    if (query.is_aggregate) return exec_single_table_aggregate(db, query, select);
    return single_table_select(db, select, query);
  }
  return join_pipeline(db, select, query);
}

}  // namespace vorlakdb::sql::exec
