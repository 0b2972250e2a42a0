// The streamed two-table index nested loop: table 0 read in batches through
// its access path at the statement's snapshot; for each qualifying outer
// record, table 1 probed for the records whose inner column equals the
// outer value (a point read when the inner column is the implicit id, an
// equality probe in batches otherwise), both at the snapshot. Nothing is
// materialised beyond the batches and the row being emitted.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "sql/values.h"

namespace vorlakdb::sql::exec {

namespace {

uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

QueryOutput exec_single_indexed_join_select(const db::Db& db, const ast::SelectStmt& select,
                                            const ResolvedQuery& query, const ColRef& outer,
                                            const ColRef& inner, ast::JoinKind kind) {
  Projection projection = projection_plan(query.tables, select.items);
  std::vector<SortKey> keys = resolve_sort_keys(select.order_by, query.tables);
  const Window window = select_window(select);
  if (window.limit && *window.limit == 0) {
    return QueryOutput{QueryOutput::Rows{std::move(projection.names), {}}};
  }
  std::optional<sort::SpillSorter> sorter;
  if (!keys.empty()) sorter.emplace(db, sort_specs(keys), window.limit.has_value(), window.keep());

  const size_t batch_rows = rows_per_batch(db);
  const db::Snapshot snapshot = db.snapshot();
  const TableCtx& outer_table = query.tables[0];
  const TableCtx& inner_table = query.tables[1];
  const std::vector<RExpr>& outer_conjuncts = query.table_filters[0];
  const std::vector<RExpr>& inner_conjuncts = query.table_filters[1];
  const planner::AccessPath outer_path = planner::table_driver_at(outer_table, 0, outer_conjuncts);

  const bool implicit_inner = is_implicit_id(inner_table.schema, inner.name);
  const schema::Column* inner_column = inner_table.schema.column(inner.name);

  std::vector<std::vector<Value>> out;
  uint64_t skipped = 0;
  uint64_t seq = 0;
  bool done = false;

  // Emits one joined row; sets `done` when LIMIT is met.
  auto emit = [&](RowView row) {
    if (sorter) {
      sorter->push(sort::SortedOutputRow{sort_key_values(keys, row),
                                         project_row(row, projection.sources), seq});
      seq = saturating_inc(seq);
      return;
    }
    if (skipped < window.offset) {
      ++skipped;
      return;
    }
    out.push_back(project_row(row, projection.sources));
    if (window.limit && out.size() >= *window.limit) done = true;
  };

  std::vector<db::RecordRow> outer_batch;
  std::vector<db::RecordRow> candidates;
  std::string outer_cursor;
  bool first_batch = true;
  while (!done) {
    driven_batch(db, snapshot, outer_table, outer_path.driver,
                 first_batch ? std::nullopt : std::optional<std::string_view>(outer_cursor),
                 batch_rows, outer_batch);
    if (outer_batch.empty()) break;
    first_batch = false;
    outer_cursor = outer_batch.back().first;

    for (const db::RecordRow& outer_row : outer_batch) {
      if (done) break;
      const db::Record* slots[2] = {&outer_row.second, nullptr};
      if (!eval_all(RowView(slots, 1), outer_conjuncts)) continue;
      const Value& outer_value = ctx_col_value(RowView(slots, 1), outer, nullptr);

      bool matched = false;
      // Offers one candidate of table 1.
      auto consider = [&](const db::Record& candidate) {
        const db::Record* inner_only[2] = {nullptr, &candidate};
        if (!eval_all(RowView(inner_only), inner_conjuncts)) return;
        slots[1] = &candidate;
        const bool passes = eval_all(RowView(slots), query.other_filters);
        slots[1] = nullptr;
        matched = true;
        if (!passes) return;
        const db::Record* joined[2] = {&outer_row.second, &candidate};
        emit(RowView(joined));
      };

      if (!outer_value.is_null()) {
        if (implicit_inner) {
          if (outer_value.tag() == Value::Tag::Text) {
            std::optional<db::Record> found =
                point_read(db, snapshot, inner_table.schema.name, outer_value.as_text());
            if (found) consider(*found);
          }
        } else if (inner_column != nullptr) {
          std::optional<Value> lookup = values::coerce_for_lookup(outer_value, inner_column->type);
          if (lookup) {
            std::optional<std::string> after;
            while (!done) {
              after = probe_eq_at(db, snapshot, inner_table, inner.name, *lookup,
                                  after ? std::optional<std::string_view>(*after) : std::nullopt,
                                  batch_rows, candidates);
              if (!after) break;
              for (const db::RecordRow& candidate : candidates) {
                consider(candidate.second);
                if (done) break;
              }
            }
          }
        }
      }
      if (!matched && !done && kind == ast::JoinKind::Left) {
        if (eval_all(RowView(slots), query.other_filters)) emit(RowView(slots));
      }
    }
  }

  if (sorter) {
    out = std::move(*sorter).finish(window.offset, window.limit.has_value(), window.limit.value_or(0));
  }
  return QueryOutput{QueryOutput::Rows{std::move(projection.names), std::move(out)}};
}

}  // namespace vorlakdb::sql::exec
