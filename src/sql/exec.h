// The executors of SQL statements outside a transaction, and the small row
// operations they share. The dispatcher (sql/dispatch.h) calls them; tests
// may call them directly.
//
// SELECT (`exec_select`) resolves the query and takes one of four paths:
//   - an aggregate over one table: `exec_single_table_aggregate`, which
//     reads the table in batches at one snapshot and groups in memory, or
//     through spill files past the working budget (aggregate_single.h);
//   - one table: streamed through its access path in bounded batches at one
//     snapshot, filtered, projected, and sorted when there is ORDER BY; a
//     LIMIT stops the reading as soon as it is met;
//   - two tables, not an aggregate, joined (INNER or LEFT) on the second
//     table's implicit id or an indexed column: the index nested loop
//     `exec_single_indexed_join_select`, which streams the first table and
//     probes the second for each row, materialising nothing;
//   - anything else: the join pipeline, which reads the first table, joins
//     each further table in turn with `exec_join`, applies the remaining
//     conditions, and aggregates or projects and sorts.
// Every path reads at one snapshot pinned for the statement, except that an
// equality lookup on a column (a `Lookup` access path) reads the newest
// committed state. What the pipeline and the aggregation over joined rows
// hold is charged to the statement's working budget (MemoryLimit beyond it).
//
// INSERT, UPDATE and DELETE stage their rows in a transaction the caller (or
// the autocommit frame of the dispatcher) owns.
#ifndef VORLAKDB_SQL_EXEC_H_
#define VORLAKDB_SQL_EXEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/shared.h"
#include "sql/aggregate_joined.h"
#include "sql/ast.h"
#include "sql/budget.h"
#include "sql/query_output.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "sql/sort.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::sql::exec {

// ---- SELECT

QueryOutput exec_select(const db::Db& db, const ast::SelectStmt& select);

// The streamed two-table index nested loop; `outer` names a column of table
// 0 and `inner` one of table 1 (its implicit id or an indexed column).
QueryOutput exec_single_indexed_join_select(const db::Db& db, const ast::SelectStmt& select,
                                            const ResolvedQuery& query, const ColRef& outer,
                                            const ColRef& inner, ast::JoinKind kind);

// Joins table `k` to `rows` (each with k slots) on `earlier` = table k's
// `new_column`, filtering table k's records by `conjuncts` before matching.
// An index nested loop probes table k at the snapshot when the join is not
// RIGHT and the column is the implicit id or indexed; otherwise an in-memory
// hash join builds on table k. Rows are charged to `budget`. NULL keys never
// match; LEFT keeps unmatched rows with the new slot absent, RIGHT adds the
// unmatched records of table k with the earlier slots absent.
std::vector<JoinedRow> exec_join(const db::Db& db, const db::Snapshot& snapshot,
                                 std::vector<JoinedRow> rows, const TableCtx& table, uint32_t k,
                                 const ColRef& earlier, const std::string& new_column,
                                 ast::JoinKind kind, const std::vector<RExpr>& conjuncts,
                                 QueryBudget& budget);

// An aggregate over the one table of `query`.
QueryOutput exec_single_table_aggregate(const db::Db& db, const ResolvedQuery& query,
                                        const ast::SelectStmt& select);

// An aggregate over joined rows (consumed), through a `JoinedAggregate`
// charged to a budget of its own.
QueryOutput exec_aggregate(const db::Db& db, const std::vector<TableCtx>& tables,
                           std::vector<JoinedRow> rows, const ast::SelectStmt& select);

// ---- Row operations shared by the SELECT paths

// One ORDER BY key resolved to its column, with its direction and collation.
struct SortKey {
  ColRef column;
  sort::SortSpec spec;
};

// Resolves every ORDER BY key against `tables`, in order.
std::vector<SortKey> resolve_sort_keys(const std::vector<ast::OrderKey>& keys,
                                       const std::vector<TableCtx>& tables);
std::vector<sort::SortSpec> sort_specs(const std::vector<SortKey>& keys);
// Copies of the keys' values in `row`, Null where a slot or column is absent.
std::vector<Value> sort_key_values(const std::vector<SortKey>& keys, RowView row);

// OFFSET and LIMIT of a bound SELECT, and keep = OFFSET + LIMIT (saturating).
struct Window {
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
  uint64_t keep() const;
};
Window select_window(const ast::SelectStmt& select);

// The records of table `table_index` whose conjuncts all hold, read
// through its access path in batches at `snapshot` (an equality lookup on a
// column reads the newest committed state); each carries its id under
// `PHYSICAL_ROW_ID_COLUMN`. The records are charged to `budget`.
std::vector<SlotRecord> fetch_table(const db::Db& db, const db::Snapshot& snapshot,
                                    const TableCtx& table, uint32_t table_index,
                                    const std::vector<RExpr>& conjuncts, QueryBudget& budget);

// ---- INSERT, UPDATE, DELETE

// Stages the rows of one INSERT in `txn` and builds its output; with
// `on_conflict_do_nothing`, rows that conflict on the id or a unique index
// (committed, or earlier in the statement) are skipped.
QueryOutput exec_insert_txn_with_conflicts(db::Txn& txn, const std::string& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::vector<ast::Literal>>& rows,
                                           const std::vector<std::string>& returning,
                                           int64_t now, bool on_conflict_do_nothing);

// The autocommit UPDATE and DELETE, with their retry on a commit conflict.
QueryOutput exec_update(const db::Db& db, const ast::Statement::Update& update);
QueryOutput exec_delete(const db::Db& db, const ast::Statement::Delete& del);

// stored op operand for UPDATE ... SET c = c op operand; Null when either is
// Null. Sql "int64 overflow while updating 'c'", "float64 overflow while
// updating 'c'", "division by zero while updating 'c'", "arithmetic requires
// matching numeric values for 'c'".
Value arithmetic_value(const Value& stored, const Value& operand, ast::ArithOp op,
                       std::string_view column);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_EXEC_H_
