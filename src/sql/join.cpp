// The choice of join strategy for one JOIN of the pipeline.
#include <memory>

#include "sql/exec.h"
#include "sql/grace_join.h"
#include "sql/planner.h"
#include "sql/row_sink.h"
#include "sql/values.h"

namespace vorlakdb::sql::exec {

// Decides how one JOIN stage runs: an index nested loop when the join is not RIGHT and its right
// column is the implicit id or has an index, otherwise a grace hash join bounded by the query
// budget. A left float zero of either sign is looked up as +0.0, so -0.0 and 0.0 find the same
// entries.
std::optional<Value> join_lookup_value(const Value& left, ColumnType type) {
  if (left.tag() == Value::Tag::Float64 && left.as_float64() == 0) {
    return values::coerce_for_lookup(Value::float64(0.0), type);
  }
  return values::coerce_for_lookup(left, type);
}

// A RIGHT join never takes the index path, whatever indexes the right table has.
bool join_uses_index(const JoinSpec& join) {
  return join.kind != ast::JoinKind::Right &&
         (is_implicit_id(join.table->schema, join.right_column) ||
          planner::index_on(join.table->schema, join.right_column) != nullptr);
}

std::unique_ptr<RowSink> make_join_stage(const db::Db& db, const db::Snapshot& snapshot,
                                         const JoinSpec& join, QueryBudget& budget,
                                         RowSink& next) {
  if (join_uses_index(join)) return make_index_nested_loop(db, snapshot, join, next);
  return std::make_unique<GraceHashJoin>(db, snapshot, join, budget, next);
}

}  // namespace vorlakdb::sql::exec
