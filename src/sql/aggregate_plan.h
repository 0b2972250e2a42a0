// Aggregate planning: the GROUP BY keys, aggregate calls, output columns and
// HAVING clause of an aggregate SELECT, resolved and checked.
//
// A SELECT is an aggregate query when its list holds an aggregate call, or
// it has GROUP BY or HAVING. Every plain output column must be a GROUP BY
// key (the same table and column); SUM and AVG take only int64 and float64
// columns (the implicit id counts as text); HAVING reads only grouped
// columns and aggregates. Equal aggregate calls (same function, DISTINCT
// flag and argument) share one slot. Output names are the alias, else the
// column name as written, else a default such as count(*), sum(amount) or
// count(distinct city) (lower-case function, column without qualifier).
//
// Errors are found in this order: GROUP BY columns, SELECT items left to
// right, HAVING; ORDER BY is checked by `aggregate_order_positions`. All are
// Sql errors, except those `resolve_col` throws. Pure.
#ifndef VORLAKDB_SQL_AGGREGATE_PLAN_H_
#define VORLAKDB_SQL_AGGREGATE_PLAN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast.h"
#include "sql/resolve.h"
#include "value/collate.h"

namespace vorlakdb::sql::exec {

struct AggSpec {
  // None for COUNT(*).
  std::optional<ColRef> arg;
  bool distinct = false;
  ast::AggFunc func = ast::AggFunc::Count;
  bool operator==(const AggSpec&) const = default;
};

// What one output column shows.
struct AggOutput {
  enum class Source : uint8_t { GroupKey, Aggregate };
  Source source = Source::GroupKey;
  size_t index = 0;  // into `group_keys` or `aggregates`
};

struct AggregatePlan {
  std::vector<ColRef> group_keys;
  std::vector<AggSpec> aggregates;
  std::vector<std::string> columns;
  std::vector<AggOutput> outputs;
  std::optional<RExpr> having;
};

// One ORDER BY key of an aggregate query: the output position it sorts by,
// its direction and collation.
struct AggOrderKey {
  size_t position = 0;
  bool descending = false;
  collate::Collation collation = collate::Collation::Unicode;
};

AggregatePlan aggregate_plan(const std::vector<TableCtx>& tables, const ast::SelectStmt& select);

// Maps each ORDER BY key to the first output column whose name equals the
// key's column name ignoring ASCII case (the qualifier plays no part).
std::vector<AggOrderKey> aggregate_order_positions(const std::vector<ast::OrderKey>& keys,
                                                   const std::vector<std::string>& columns);

// "count", "sum", "avg", "min", "max".
const char* agg_func_lower_name(ast::AggFunc func);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_AGGREGATE_PLAN_H_
