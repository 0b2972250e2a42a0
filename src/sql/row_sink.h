// The join pipeline of a SELECT over several tables, as a chain of row
// sinks.
//
// The first table streams batch by batch into the first join; each join
// passes its output rows, one at a time and in its output order, to the
// next join or to the final consumer (the remaining WHERE conjuncts, then
// projection with OFFSET and LIMIT, the sorter, or the aggregate). No stage
// keeps the rows that pass through it: an index nested loop probes the new
// table for each incoming row and passes the matches on at once; a grace
// hash join writes its incoming rows to partition files and produces its
// output when the input ends (`finish`), one partition at a time.
//
// Protocol: `push` any number of times, then `finish` once, which runs what
// the stage deferred and then finishes the next stage. A `push` (or the
// output of a `finish`) that returns true says the consumer wants no more
// rows (its LIMIT is met): the producer stops and finishes. The rows a sink
// receives are borrowed for the call; it copies what it keeps.
//
// Stages belong to one statement on one thread. Not copyable.
#ifndef VORLAKDB_SQL_ROW_SINK_H_
#define VORLAKDB_SQL_ROW_SINK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/shared.h"
#include "sql/ast.h"
#include "sql/budget.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "txn/snapshot.h"

namespace vorlakdb::sql::exec {

class RowSink {
 public:
  RowSink() = default;
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;
  virtual ~RowSink() = default;

  // Takes one row; true when no more rows are wanted.
  virtual bool push(RowView row) = 0;
  // The input has ended: produces what was deferred, then finishes the next
  // stage (if any).
  virtual void finish() = 0;
};

// One JOIN clause: table `right_slot` joined to the rows built so far on
// `left` (a column of an earlier table) = the new table's `right_column`.
struct JoinSpec {
  const TableCtx* table = nullptr;
  uint32_t right_slot = 0;
  ColRef left;
  std::string right_column;
  ast::JoinKind kind = ast::JoinKind::Inner;
  // The WHERE conjuncts of the new table alone, applied to its records
  // before they are joined.
  const std::vector<RExpr>* conjuncts = nullptr;
};

// `left`, a value of an earlier table, converted to `type`, that of the new
// table's join column, as every join strategy converts it: by
// `values::coerce_for_lookup`, with a float zero of either sign taken as
// +0.0 (so -0.0 joins 0). Nothing when it is Null or does not convert: it
// joins no record.
std::optional<Value> join_lookup_value(const Value& left, ColumnType type);

// Whether the join probes the new table (index nested loop) rather than
// hashing it: not RIGHT, and the column is the implicit id or indexed.
bool join_uses_index(const JoinSpec& join);

// The stage that joins `join` and passes its output to `next`: an index
// nested loop or a grace hash join, by `join_uses_index`. The new table is
// read at `snapshot`. What the stage holds is charged to `budget`. A grace
// hash join creates the spill directory here, its partition files when its
// first row or its finish comes (Io on failure). `db`, `snapshot`, `join`'s
// pointees, `budget` and `next` must outlive the stage.
std::unique_ptr<RowSink> make_join_stage(const db::Db& db, const db::Snapshot& snapshot,
                                         const JoinSpec& join, QueryBudget& budget,
                                         RowSink& next);

// The index nested loop stage (see `make_join_stage`).
std::unique_ptr<RowSink> make_index_nested_loop(const db::Db& db, const db::Snapshot& snapshot,
                                                const JoinSpec& join, RowSink& next);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_ROW_SINK_H_
