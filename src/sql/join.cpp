// One JOIN of the join pipeline: an index nested loop when the new table can
// be probed (not RIGHT; the implicit id or an indexed column), else an
// in-memory hash join built on the new table. Both read at the statement's
// snapshot and charge what they hold to the statement's budget.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "sql/values.h"
#include "storage/value_codec.h"

namespace vorlakdb::sql::exec {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// The bytes two join values must share to match: nothing for Null; a float
// with an integral value (either zero included) and a timestamp as the
// integer they hold, so that 2.0 joins 2 as comparison has it; every other
// value as itself.
std::optional<std::string> join_key(const Value& v) {
  if (v.is_null()) return std::nullopt;
  std::string out;
  if (v.tag() == Value::Tag::Float64) {
    const double x = v.as_float64();
    if (std::isfinite(x) && x >= -kTwoPow63 && x < kTwoPow63 && x == std::trunc(x)) {
      value::encode_value(out, Value::int64(static_cast<int64_t>(x)));
      return out;
    }
  } else if (v.tag() == Value::Tag::Timestamp) {
    value::encode_value(out, Value::int64(v.as_timestamp()));
    return out;
  }
  value::encode_value(out, v);
  return out;
}

uint64_t joined_row_bytes(size_t slots) { return 24 + 16 * slots; }

// `row` with one more slot at `k` holding `record` (or absent).
JoinedRow widen(const JoinedRow& row, uint32_t k, SlotRecord record) {
  JoinedRow out;
  out.reserve(k + 1);
  for (uint32_t i = 0; i < k; ++i) out.push_back(i < row.size() ? row[i] : nullptr);
  out.push_back(std::move(record));
  return out;
}

std::vector<JoinedRow> index_nested_loop(const db::Db& db, const db::Snapshot& snapshot,
                                         std::vector<JoinedRow> rows, const TableCtx& table,
                                         uint32_t k, const ColRef& earlier,
                                         const std::string& new_column, ast::JoinKind kind,
                                         const std::vector<RExpr>& conjuncts,
                                         QueryBudget& budget) {
  const bool implicit = is_implicit_id(table.schema, new_column);
  const schema::Column* column = table.schema.column(new_column);
  const size_t batch_rows = rows_per_batch(db);
  std::vector<JoinedRow> out;
  std::vector<const db::Record*> probe_slots(k + 1, nullptr);
  std::vector<db::RecordRow> candidates;

  for (const JoinedRow& row : rows) {
    const JoinedRowView view(row);
    const Value& left = ctx_col_value(view.view(), earlier, nullptr);
    bool matched = false;
    auto consider = [&](db::Record record) {
      probe_slots[k] = &record;
      const bool passes = eval_all(RowView(probe_slots), conjuncts);
      probe_slots[k] = nullptr;
      if (!passes) return;
      budget.charge(record_bytes(record) + joined_row_bytes(k + 1));
      out.push_back(widen(row, k, std::make_shared<const db::Record>(std::move(record))));
      matched = true;
    };
    if (!left.is_null()) {
      if (implicit) {
        if (left.tag() == Value::Tag::Text) {
          std::optional<db::Record> found = point_read(db, snapshot, table.schema.name, left.as_text());
          if (found) consider(std::move(*found));
        }
      } else if (column != nullptr) {
        std::optional<Value> lookup = values::coerce_for_lookup(left, column->type);
        if (lookup) {
          std::optional<std::string> after;
          for (;;) {
            after = probe_eq_at(db, snapshot, table, new_column, *lookup,
                                after ? std::optional<std::string_view>(*after) : std::nullopt,
                                batch_rows, candidates);
            if (!after) break;
            for (db::RecordRow& candidate : candidates) consider(std::move(candidate.second));
          }
        }
      }
    }
    if (!matched && kind == ast::JoinKind::Left) {
      budget.charge(joined_row_bytes(k + 1));
      out.push_back(widen(row, k, nullptr));
    }
  }
  return out;
}

std::vector<JoinedRow> hash_join(const db::Db& db, const db::Snapshot& snapshot,
                                 std::vector<JoinedRow> rows, const TableCtx& table, uint32_t k,
                                 const ColRef& earlier, const std::string& new_column,
                                 ast::JoinKind kind, const std::vector<RExpr>& conjuncts,
                                 QueryBudget& budget) {
  // Build: the new table's qualifying records, by join key, in id order.
  std::vector<SlotRecord> build = fetch_table(db, snapshot, table, k, conjuncts, budget);
  absl::flat_hash_map<std::string, std::vector<size_t>> by_key;
  for (size_t i = 0; i < build.size(); ++i) {
    auto it = build[i]->find(new_column);
    if (it == build[i]->end()) continue;
    std::optional<std::string> key = join_key(it->second);
    if (!key) continue;
    budget.charge(key->size() + 64);
    by_key[*key].push_back(i);
  }

  std::vector<bool> build_matched(build.size(), false);
  std::vector<JoinedRow> out;
  for (const JoinedRow& row : rows) {
    const JoinedRowView view(row);
    std::optional<std::string> key = join_key(ctx_col_value(view.view(), earlier, nullptr));
    bool matched = false;
    if (key) {
      auto it = by_key.find(*key);
      if (it != by_key.end()) {
        for (size_t i : it->second) {
          budget.charge(joined_row_bytes(k + 1));
          out.push_back(widen(row, k, build[i]));
          build_matched[i] = true;
          matched = true;
        }
      }
    }
    if (!matched && kind == ast::JoinKind::Left) {
      budget.charge(joined_row_bytes(k + 1));
      out.push_back(widen(row, k, nullptr));
    }
  }
  if (kind == ast::JoinKind::Right) {
    for (size_t i = 0; i < build.size(); ++i) {
      if (build_matched[i]) continue;
      budget.charge(joined_row_bytes(k + 1));
      out.push_back(widen(JoinedRow{}, k, build[i]));
    }
  }
  return out;
}

}  // namespace

std::vector<JoinedRow> exec_join(const db::Db& db, const db::Snapshot& snapshot,
                                 std::vector<JoinedRow> rows, const TableCtx& table, uint32_t k,
                                 const ColRef& earlier, const std::string& new_column,
                                 ast::JoinKind kind, const std::vector<RExpr>& conjuncts,
                                 QueryBudget& budget) {
  if (kind != ast::JoinKind::Right &&
      (is_implicit_id(table.schema, new_column) || planner::index_on(table.schema, new_column))) {
    return index_nested_loop(db, snapshot, std::move(rows), table, k, earlier, new_column, kind,
                             conjuncts, budget);
  }
  return hash_join(db, snapshot, std::move(rows), table, k, earlier, new_column, kind, conjuncts,
                   budget);
}

}  // namespace vorlakdb::sql::exec
