// Aggregation over one table (`exec_single_table_aggregate` in exec.h):
// the reading of its rows and the roads its grouping takes.
//
// Rows are read through the table's access path in batches of
// `rows_per_batch` at one snapshot; a row qualifies when every table
// conjunct and then every constant conjunct is TRUE. Equality lookups read
// at the snapshot too (`probe_eq_at`), so two readings at one snapshot see
// the same rows.
//
// Roads, chosen from the plan before any row is read:
//   single group      no GROUP BY, no COUNT(DISTINCT): one list of states
//   distinct count    no GROUP BY, some COUNT(DISTINCT): the other calls
//                     as above; every non-NULL DISTINCT argument goes into
//                     a spill sorter under (call position, encoding), and
//                     the sorted stream counts each run of equal keys once
//   hashed groups     GROUP BY: a `GroupTable` whose estimate is compared
//                     with memory.query_working_bytes after every row
//                     (equal is within budget); past it the groups are
//                     dropped and the group spill road reads the table again
//                     at the same snapshot, sorts every row under its group
//                     key bytes through a spill sorter and folds the sorted
//                     stream one group at a time
// Every road queues its groups with their first-row ordinals, so the
// spilled roads give exactly the rows, values and order of the in-memory
// ones. The input sorters are dropped (their files removed) when their road
// ends or fails; damage to what they read back is Corrupt ("invalid
// DISTINCT spill key", "invalid DISTINCT aggregate index", "invalid
// aggregate spill key", "aggregate spill row is too short").
//
// One statement on the caller's thread.
#ifndef VORLAKDB_SQL_AGGREGATE_SINGLE_H_
#define VORLAKDB_SQL_AGGREGATE_SINGLE_H_

#include <cstdint>
#include <vector>

#include "absl/functional/function_ref.h"
#include "db/shared.h"
#include "sql/aggregate_plan.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "sql/sort.h"
#include "txn/snapshot.h"

namespace vorlakdb::sql::exec {

// Called once per qualifying row, in read order; returning false stops the
// reading. An exception ends it too.
using RowVisitor = absl::FunctionRef<bool(RowView)>;

// Reads the qualifying rows of `table` (table index 0) at a fresh snapshot.
void visit_single_table_rows(const db::Db& db, const TableCtx& table,
                             const std::vector<RExpr>& table_conjuncts,
                             const std::vector<RExpr>& constant_conjuncts, RowVisitor visitor);
// The same at `snapshot`.
void visit_single_table_rows_at(const db::Db& db, const db::Snapshot& snapshot,
                                const TableCtx& table, const std::vector<RExpr>& table_conjuncts,
                                const std::vector<RExpr>& constant_conjuncts, RowVisitor visitor);

// What this thread's aggregations did, for tests.
struct AggregateStats {
  uint64_t group_spills = 0;      // hashed roads that moved to the group spill
  uint64_t last_group_bytes = 0;  // the estimate the last hashed road ended with
  uint64_t input_runs = 0;        // run files the spilled roads' input sorters wrote
};
AggregateStats& aggregate_stats();

// Where a road's groups go.
struct GroupSink {
  const AggregatePlan& plan;
  const std::vector<AggOrderKey>& order;
  sort::SpillSorter& out;
};

// The distinct count road, at a fresh snapshot.
void distinct_count_road(const db::Db& db, const TableCtx& table,
                         const std::vector<RExpr>& table_conjuncts,
                         const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink);

// The group spill road at `snapshot`, from the table's first row.
void group_spill_road(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                      const std::vector<RExpr>& table_conjuncts,
                      const std::vector<RExpr>& constant_conjuncts, const GroupSink& sink);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_AGGREGATE_SINGLE_H_
