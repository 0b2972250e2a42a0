/*
 * Chooses how one table of a query is read from the conjuncts that touch it, scanning them in
 * order and keeping the best-ranked equality between a column and a constant. Declared columns are
 * ranked by index kind, and index_on finds the index. The implicit id and NULL constants
 * short-circuit the ranking.
 */
#include "sql/planner.h"

#include <utility>

#include "sql/values.h"

namespace vorlakdb::sql::exec::planner {

const schema::IndexDef* index_on(const schema::TableSchema& table, std::string_view column) {
  for (const schema::IndexDef& index : table.indexes) {
    if (index.column == column) return &index;
  }
  return nullptr;
}

AccessPath table_driver_at(const TableCtx& table, uint32_t table_index,
                           const std::vector<RExpr>& conjuncts) {
  if (conjuncts.empty()) return AccessPath{TableDriver{TableDriver::Scan{}}, std::nullopt};

  std::optional<AccessPath> best;
  // 4 is worse than every real rank, so the first usable candidate always becomes the best.
  int best_rank = 4;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const auto* cmp = std::get_if<RExpr::Compare>(&conjuncts[i].v);
    if (cmp == nullptr || cmp->op != ast::CmpOp::Eq) continue;
    const ColRef* col = std::get_if<ColRef>(&cmp->left.v);
    const RVal::Const* constant = std::get_if<RVal::Const>(&cmp->right.v);
    // Retries with the sides swapped, so both "a = 5" and "5 = a" qualify.
    if (col == nullptr || constant == nullptr) {
      col = std::get_if<ColRef>(&cmp->right.v);
      constant = std::get_if<RVal::Const>(&cmp->left.v);
    }
    if (col == nullptr || constant == nullptr || col->table != table_index) continue;

    const Value& value = constant->value;
    if (value.is_null()) return AccessPath{TableDriver{TableDriver::NoAccess{}}, i};
    if (is_implicit_id(table.schema, col->name)) {
      if (value.tag() != Value::Tag::Text) {
        return AccessPath{TableDriver{TableDriver::NoAccess{}}, i};
      }
      // Rank 0 overwrites without comparing, so with [a = 5 on a unique index, id = 'x'] the point
      // lookup replaces the rank-1 Lookup. A later id equality replaces this one.
      best = AccessPath{TableDriver{TableDriver::PointLookup{value.as_text()}}, i};
      best_rank = 0;
      continue;
    }
    const schema::Column* column = table.schema.column(col->name);
    if (column == nullptr) continue;
    std::optional<Value> converted = values::coerce_for_lookup(value, column->type);
    if (!converted) continue;
    const schema::IndexDef* index = index_on(table.schema, col->name);
    // Unique index 1, non-unique 2, no index 3. The strict comparison keeps the first candidate
    // among equal ranks.
    const int rank = index == nullptr ? 3 : (index->unique ? 1 : 2);
    if (!best || rank < best_rank) {
      best = AccessPath{TableDriver{TableDriver::Lookup{col->name, std::move(*converted)}}, i};
      best_rank = rank;
    }
  }
  if (best) return std::move(*best);
  return AccessPath{TableDriver{TableDriver::Scan{}}, std::nullopt};
}

}  // namespace vorlakdb::sql::exec::planner
