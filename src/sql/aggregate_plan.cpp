/*
 * Turns an aggregate SELECT into an `AggregatePlan` in one pass. The GROUP BY columns are resolved
 * first, so each SELECT item can be matched against them. Each aggregate call, from SELECT or
 * HAVING, is deduplicated into a shared slot list that outputs and HAVING operands index. Output
 * names are fixed here, and `aggregate_order_positions` later maps ORDER BY keys onto them.
 */
#include "sql/aggregate_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/values.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

// Every planning error raised in this file is a Sql error built here.
[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

// Checks the argument type of SUM and AVG.
void validate_agg(const std::vector<TableCtx>& tables, ast::AggFunc func,
                  const std::optional<ColRef>& arg, const ast::AggCall& call) {
  if (func != ast::AggFunc::Sum && func != ast::AggFunc::Avg) return;
  if (!arg) return;  // the parser gives * to COUNT only
  const schema::TableSchema& schema = tables[arg->table].schema;
  ColumnType type = ColumnType::Text;
  // The implicit id has no schema column and is typed as Text here, so SUM(id) or AVG(id) fails
  // with "got text".
  if (!is_implicit_id(schema, arg->name)) type = schema.column(arg->name)->type;
  if (type == ColumnType::Int64 || type == ColumnType::Float64) return;
  fail(std::string(agg_func_lower_name(func)) + "(" + call.arg->name +
       ") requires an int64 or float64 column, got " + std::string(column_type_name(type)));
}

// A linear search on `AggSpec` equality. For example, `SELECT count(*) ... HAVING count(*) > 1`
// gives both calls slot 0, and only distinct specs add a slot.
size_t agg_index(std::vector<AggSpec>& aggregates, AggSpec spec) {
  for (size_t i = 0; i < aggregates.size(); ++i) {
    if (aggregates[i] == spec) return i;
  }
  aggregates.push_back(std::move(spec));
  return aggregates.size() - 1;
}

size_t resolve_agg_call(const std::vector<TableCtx>& tables, const ast::AggCall& call,
                        std::vector<AggSpec>& aggregates) {
  std::optional<ColRef> arg;
  if (call.arg) arg = resolve_col(tables, *call.arg);
  validate_agg(tables, call.func, arg, call);
  return agg_index(aggregates, AggSpec{std::move(arg), call.distinct, call.func});
}

// Matches on the resolved reference (table and column), so `a.x` and `b.x` are different keys.
bool is_grouped(const std::vector<ColRef>& group_keys, const ColRef& col) {
  return std::find(group_keys.begin(), group_keys.end(), col) != group_keys.end();
}

ColRef grouped_column(const std::vector<TableCtx>& tables, const std::vector<ColRef>& group_keys,
                      const ast::ColumnRef& column) {
  ColRef col = resolve_col(tables, column);
  if (!is_grouped(group_keys, col)) {
    fail("HAVING can only reference grouped columns and aggregates; '" + column.name +
         "' is not grouped");
  }
  return col;
}

RVal resolve_having_operand(const std::vector<TableCtx>& tables,
                            const std::vector<ColRef>& group_keys, const ast::Operand& operand,
                            std::vector<AggSpec>& aggregates) {
  // A HAVING column must be grouped. An aggregate operand may name a call absent from SELECT,
  // which then gets its own slot appended to `aggregates`.
  if (const auto* col = std::get_if<ast::ColumnRef>(&operand)) {
    return RVal{grouped_column(tables, group_keys, *col)};
  }
  if (const auto* lit = std::get_if<ast::Literal>(&operand)) {
    return RVal{RVal::Const{values::literal_to_plain_value(*lit)}};
  }
  // Column and literal have been ruled out, so the operand is taken as an aggregate call.
  const auto& call = std::get<ast::AggCall>(operand);
  return RVal{RVal::Agg{static_cast<uint32_t>(resolve_agg_call(tables, call, aggregates))}};
}

RExpr resolve_having_expr(const std::vector<TableCtx>& tables,
                          const std::vector<ColRef>& group_keys, const ast::Expr& expr,
                          std::vector<AggSpec>& aggregates) {
  switch (expr.kind()) {
    case ast::Expr::Kind::Compare: {
      const auto& c = std::get<ast::Expr::Compare>(expr.v);
      RVal left = resolve_having_operand(tables, group_keys, c.left, aggregates);
      RVal right = resolve_having_operand(tables, group_keys, c.right, aggregates);
      return RExpr{RExpr::Compare{std::move(left), c.op, std::move(right)}};
    }
    case ast::Expr::Kind::IsNull: {
      const auto& c = std::get<ast::Expr::IsNull>(expr.v);
      // IS NULL and IN read a column directly, so that column must be grouped as well.
      return RExpr{RExpr::IsNull{grouped_column(tables, group_keys, c.column), c.negated}};
    }
    case ast::Expr::Kind::InList: {
      const auto& c = std::get<ast::Expr::InList>(expr.v);
      RExpr::InList out{grouped_column(tables, group_keys, c.column), {}, c.negated};
      for (const ast::Literal& lit : c.list) out.list.push_back(values::literal_to_plain_value(lit));
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::And: {
      RExpr::And out;
      for (const ast::Expr& t : std::get<ast::Expr::And>(expr.v).terms) {
        // Terms are resolved left to right, so new aggregate slots are appended in the order they
        // appear.
        out.terms.push_back(resolve_having_expr(tables, group_keys, t, aggregates));
      }
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::Or: {
      RExpr::Or out;
      for (const ast::Expr& t : std::get<ast::Expr::Or>(expr.v).terms) {
        out.terms.push_back(resolve_having_expr(tables, group_keys, t, aggregates));
      }
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::Not:
      return RExpr{RExpr::Not{resolve_having_expr(
          tables, group_keys, *std::get<ast::Expr::Not>(expr.v).inner, aggregates)}};
  }
  // Reached only for a kind value outside the enumerators handled above.
  fail("unknown condition kind");
}

std::string default_agg_name(const ast::AggCall& call) {
  std::string name = agg_func_lower_name(call.func);
  // A call without an argument is named `(*)` whatever its DISTINCT flag is.
  if (!call.arg) return name + "(*)";
  if (call.distinct) return name + "(distinct " + call.arg->name + ")";
  // Uses the column name as written, without the qualifier: `SUM(o.amount)` becomes "sum(amount)".
  return name + "(" + call.arg->name + ")";
}

}  // namespace

const char* agg_func_lower_name(ast::AggFunc func) {
  switch (func) {
    case ast::AggFunc::Count: return "count";
    case ast::AggFunc::Sum: return "sum";
    case ast::AggFunc::Avg: return "avg";
    case ast::AggFunc::Min: return "min";
    case ast::AggFunc::Max: return "max";
  }
  // The fallback for a value outside the five functions.
  return "?";
}

AggregatePlan aggregate_plan(const std::vector<TableCtx>& tables, const ast::SelectStmt& select) {
  AggregatePlan plan;
  // GROUP BY is resolved before the SELECT list, so its resolution errors come first.
  for (const ast::ColumnRef& col : select.group_by) plan.group_keys.push_back(resolve_col(tables, col));

  for (const ast::SelectItem& item : select.items) {
    if (std::holds_alternative<ast::SelectItem::Star>(item.v)) {
      fail("SELECT * cannot be combined with aggregates/GROUP BY; list columns explicitly");
    }
    if (const auto* col = std::get_if<ast::SelectItem::Column>(&item.v)) {
      const ColRef resolved = resolve_col(tables, col->column);
      // If GROUP BY lists the same column twice, the output points at its first position.
      auto it = std::find(plan.group_keys.begin(), plan.group_keys.end(), resolved);
      if (it == plan.group_keys.end()) {
        fail("column '" + col->column.name + "' must appear in GROUP BY");
      }
      plan.outputs.push_back(AggOutput{AggOutput::Source::GroupKey,
                                       static_cast<size_t>(it - plan.group_keys.begin())});
      plan.columns.push_back(col->alias ? *col->alias : col->column.name);
      continue;
    }
    const auto& agg = std::get<ast::SelectItem::Aggregate>(item.v);
    const size_t slot = resolve_agg_call(tables, agg.call, plan.aggregates);
    plan.outputs.push_back(AggOutput{AggOutput::Source::Aggregate, slot});
    plan.columns.push_back(agg.alias ? *agg.alias : default_agg_name(agg.call));
  }

  if (select.having) {
    // HAVING is resolved last, so any aggregate it alone uses takes a slot after every SELECT
    // aggregate.
    plan.having = resolve_having_expr(tables, plan.group_keys, *select.having, plan.aggregates);
  }
  return plan;
}

std::vector<AggOrderKey> aggregate_order_positions(const std::vector<ast::OrderKey>& keys,
                                                   const std::vector<std::string>& columns) {
  std::vector<AggOrderKey> out;
  out.reserve(keys.size());
  for (const ast::OrderKey& key : keys) {
    size_t i = 0;
    while (i < columns.size() && !ascii_iequals(columns[i], key.column.name)) ++i;
    if (i == columns.size()) {
      fail("in aggregate queries ORDER BY must reference an output column or alias; '" +
           key.column.name + "' is neither");
    }
    // The key's direction and collation pass through unchanged, and only the position is derived.
    out.push_back(AggOrderKey{i, key.descending, key.collation});
  }
  return out;
}

}  // namespace vorlakdb::sql::exec
