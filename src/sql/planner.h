// Planning: how each table of a query is read (its access path), and the
// EXPLAIN text that shows the plan.
//
// `table_driver_at` looks at the conjuncts that read one table alone and
// picks at most one equality to drive the read; every other conjunct stays
// a filter evaluated on each row read. Candidates are `column = constant`
// (either order). The choice, in conjunct order:
//   - an equality with NULL: NoAccess at once (no row can match);
//   - the implicit id with a text: a point lookup, rank 0, the last one
//     winning; with any other kind: NoAccess at once;
//   - a declared column whose constant converts to its type
//     (`coerce_for_lookup`): a Lookup, ranked 1 for a unique index, 2 for a
//     non-unique one, 3 without an index; a strictly lower rank replaces the
//     best so far (ties keep the first).
// No candidate: a Scan. The planner never fails. Execution and EXPLAIN call
// the same function, so EXPLAIN shows the path execution takes.
//
// EXPLAIN renders a SELECT as indented lines (two spaces per level), one
// `Text` row per line under the column "plan". It resolves and plans as
// execution does and fails with the same errors, but reads no row.
#ifndef VORLAKDB_SQL_PLANNER_H_
#define VORLAKDB_SQL_PLANNER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/shared.h"
#include "sql/ast.h"
#include "sql/query_output.h"
#include "sql/resolve.h"
#include "value/value.h"

namespace vorlakdb::sql::exec::planner {

struct TableDriver {
  enum class Kind : uint8_t { NoAccess, PointLookup, Lookup, Scan };
  // No row can satisfy the conjuncts; the table is not read.
  struct NoAccess {};
  // The one record whose implicit id is `id`.
  struct PointLookup {
    std::string id;
  };
  // The records whose `column` equals `value` (already of the column's type).
  struct Lookup {
    std::string column;
    Value value;
  };
  // Every record.
  struct Scan {};
  std::variant<NoAccess, PointLookup, Lookup, Scan> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

struct AccessPath {
  TableDriver driver;
  // The position of the conjunct the driver stands for (for NoAccess, the
  // one no row can satisfy); none for a Scan.
  std::optional<size_t> consumed;
};

AccessPath table_driver_at(const TableCtx& table, uint32_t table_index,
                           const std::vector<RExpr>& conjuncts);

// The secondary index of `table` on exactly `column`, or nullptr.
const schema::IndexDef* index_on(const schema::TableSchema& table, std::string_view column);

// The plan of `select`, as the Rows output of EXPLAIN.
QueryOutput explain_select(const db::Db& db, const ast::SelectStmt& select);

// The text of a value in EXPLAIN lines (texts cut to 32 characters, floats
// without exponent, blobs and vectors by their size).
std::string explain_value(const Value& value);

}  // namespace vorlakdb::sql::exec::planner

#endif  // VORLAKDB_SQL_PLANNER_H_
