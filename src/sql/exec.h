// The executors of SQL statements outside a transaction, and the small row
// operations they share. The dispatcher (sql/dispatch.h) calls them; tests
// may call them directly.
//
// SELECT (`exec_select`) resolves the query and takes one of three paths:
//   - an aggregate over one table: `exec_single_table_aggregate`, which
//     reads the table in batches at one snapshot and groups in memory, or
//     through spill files past the working budget (aggregate_single.h);
//   - one table: streamed through its access path in bounded batches at one
//     snapshot, filtered, projected, and sorted when there is ORDER BY; a
//     LIMIT stops the reading as soon as it is met;
//   - several tables: the join pipeline (row_sink.h), which streams the
//     first table through one join stage per JOIN (an index nested loop or
//     a grace hash join) into the remaining conditions and then the
//     aggregate, or the projection with its sorter, OFFSET and LIMIT; a
//     LIMIT met stops the reading.
// Every path reads at one snapshot pinned for the statement, except that an
// equality lookup on the one table of a plain single-table SELECT (a
// `Lookup` access path) reads the newest committed state. What the pipeline
// and the aggregations hold is charged to the statement's working budget
// (MemoryLimit beyond it), or spilled where the aggregation can spill.
//
// INSERT, UPDATE and DELETE stage their rows in a transaction the caller (or
// the autocommit frame of the dispatcher) owns.
#ifndef VORLAKDB_SQL_EXEC_H_
#define VORLAKDB_SQL_EXEC_H_

#include <cstdint>
#include <functional>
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

// `cached`: the parse-cache entry `select` was bound from, where the
// resolution of its tables is kept from run to run (resolve.h).
QueryOutput exec_select(const db::Db& db, const ast::SelectStmt& select,
                        const parser::CachedStatement* cached = nullptr);

// An aggregate over the one table of `query`.
QueryOutput exec_single_table_aggregate(const db::Db& db, const ResolvedQuery& query,
                                        const ast::SelectStmt& select);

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

// Hands each record of table `table_index` whose conjuncts all hold to
// `fn`, in the order of its access path, read in batches at `snapshot` (an
// equality lookup too); stops early when `fn` returns true. The record is
// borrowed for the call. Returns whether `fn` stopped it.
bool for_each_table_record(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                           uint32_t table_index, const std::vector<RExpr>& conjuncts,
                           const std::function<bool(const db::Record&)>& fn);

namespace testing_hooks {
// Called by a SELECT over several tables just after it pins its snapshot,
// on the statement's thread (tests commit there to show that nothing
// committed later is read). Null by default; not thread-safe to change
// while statements run.
using AfterJoinSnapshot = void (*)(const db::Db& db);
void set_after_join_snapshot(AfterJoinSnapshot hook);
}  // namespace testing_hooks

// ---- INSERT, UPDATE, DELETE

// Stages the rows of one INSERT in `txn` and builds its output; with
// `on_conflict_do_nothing`, rows that conflict on the id or a unique index
// (committed, or earlier in the statement) are skipped.
QueryOutput exec_insert_txn_with_conflicts(db::Txn& txn, const std::string& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::vector<ast::Literal>>& rows,
                                           const std::vector<std::string>& returning,
                                           int64_t now, bool on_conflict_do_nothing);

// One checked SET item of UPDATE: the column, and the converted literal (for
// arithmetic, the converted operand, with its operator).
struct SetItem {
  const schema::Column* column;
  Value value;
  std::optional<ast::ArithOp> op;
};

// Checks the SET items of an UPDATE of `table` in order, the first failure
// thrown: Sql "the primary key cannot be updated", "unknown column 'c' in
// table 't'", InvalidArgument "identity column 'c' cannot be updated", Sql
// "SET arithmetic must update a column from itself: ...", "arithmetic
// requires a numeric column; ...", and the literal conversion errors.
std::vector<SetItem> check_set_items(const schema::TableSchema& schema, const std::string& table,
                                     const std::vector<ast::Assignment>& assignments);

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
