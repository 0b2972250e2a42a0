// Aggregation over joined rows: GROUP BY, the aggregates, HAVING, ORDER BY,
// OFFSET and LIMIT of a SELECT over two or more tables, fed one joined row
// at a time by the join pipeline, so that the rows themselves are never
// materialised here.
//
// A joined row is a `RowView`: one slot per table of the FROM list, in
// order, a null pointer for the missing side of an outer join (whose
// columns, like a column a record lacks, read as Null). Rows group by their
// group key bytes (aggregate_groups.h): all NULL keys form one group, so the
// unmatched rows of a LEFT JOIN grouped by a column of the right table fall
// into one group under NULL. Without GROUP BY there is exactly one group,
// also over no rows, unless HAVING drops it.
//
// What the groups hold (their estimate, see `GroupTable`) is charged to the
// statement's `QueryBudget`, which the join's held rows share, as it grows;
// a charge past the budget fails the statement with MemoryLimit "the
// aggregation needs more than memory.query_working_bytes (N bytes)", and
// what was charged is released when the aggregation ends. ORDER BY keys
// name output columns (compared with the output names ignoring ASCII case;
// a table qualifier plays no part), else Sql "in aggregate queries ORDER BY
// must reference an output column or alias; '<name>' is neither", reported
// when the aggregation is made.
// Groups come out in ORDER BY order, ties and everything without ORDER BY
// in the order their first rows arrived; then OFFSET, then LIMIT.
//
// One statement on one thread. Not copyable, not movable.
#ifndef VORLAKDB_SQL_AGGREGATE_JOINED_H_
#define VORLAKDB_SQL_AGGREGATE_JOINED_H_

#include <cstdint>
#include <vector>

#include "db/shared.h"
#include "sql/aggregate_groups.h"
#include "sql/aggregate_plan.h"
#include "sql/ast.h"
#include "sql/budget.h"
#include "sql/query_output.h"
#include "sql/resolve.h"
#include "sql/rows.h"

namespace vorlakdb::sql::exec {

class JoinedAggregate {
 public:
  // Plans the aggregation (the planner's errors and the ORDER BY error are
  // thrown here). `db`, `select` and `budget` must outlive it.
  JoinedAggregate(const db::Db& db, const std::vector<TableCtx>& tables,
                  const ast::SelectStmt& select, QueryBudget& budget);
  ~JoinedAggregate();
  JoinedAggregate(const JoinedAggregate&) = delete;
  JoinedAggregate& operator=(const JoinedAggregate&) = delete;

  // Adds one joined row; its records are only read during the call.
  void add(RowView row);

  // The statement's result. Consumes the aggregation.
  QueryOutput finish() &&;

 private:
  const db::Db& db_;
  const ast::SelectStmt& select_;
  QueryBudget& budget_;
  AggregatePlan plan_;
  std::vector<AggOrderKey> order_;
  GroupTable groups_;
  uint64_t row_ordinal_ = 0;
  uint64_t charged_ = 0;
};

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_AGGREGATE_JOINED_H_
