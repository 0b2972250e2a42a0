// Execution rows and the evaluation of resolved conditions over them.
//
// An execution row has one slot per table of the query, in table-index
// order; a slot is absent or holds one record (a map from column name to
// value). A slot past the end reads as absent, and a column a record lacks
// reads as Null. Evaluation works on a `RowView`, borrowed pointers to the
// records of the slots, so that a streaming executor evaluates a record
// where it lies; a joined row that must outlive its batch owns its records
// through shared pointers (`JoinedRow`), so that one outer record joined to
// many inner ones is held once.
//
// Conditions have three truth values. A comparison with a NULL operand is
// Unknown; IS [NOT] NULL is never Unknown; IN is Unknown for a NULL column,
// and when nothing matched but the list holds a NULL. AND and OR short-cut
// left to right (False AND x, True OR x leave x unevaluated); NOT keeps
// Unknown. A row qualifies only when a condition is True: Unknown rejects it
// as False does. Two values that cannot be compared fail with the Sql error
// "cannot compare ... with ..." when that comparison is reached; two Json
// values are tested for = and <> by JSON equality.
//
// A group context replaces the slots while HAVING is evaluated: column
// references are answered from the group's key values, aggregate leaves
// from its results.
//
// `PHYSICAL_ROW_ID_COLUMN` is the hidden column in which executors carry a
// record's id inside the record; no projection names it.
#ifndef VORLAKDB_SQL_ROWS_H_
#define VORLAKDB_SQL_ROWS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "index/payload.h"
#include "sql/resolve.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

inline constexpr std::string_view PHYSICAL_ROW_ID_COLUMN{"\0vorlakdb-row-id", 16};

enum class Truth : uint8_t { False, True, Unknown };

// Borrowed slots of one execution row; a null pointer is an absent slot.
using RowView = std::span<const db::Record* const>;

// An execution row that owns its records.
using SlotRecord = std::shared_ptr<const db::Record>;
using JoinedRow = std::vector<SlotRecord>;

// The slots of a joined row as borrowed pointers, for evaluation.
class JoinedRowView {
 public:
  explicit JoinedRowView(const JoinedRow& row) {
    ptrs_.reserve(row.size());
    for (const SlotRecord& slot : row) ptrs_.push_back(slot.get());
  }
  RowView view() const { return RowView(ptrs_); }

 private:
  std::vector<const db::Record*> ptrs_;
};

// What HAVING reads for one group.
struct GroupContext {
  const std::vector<std::pair<ColRef, Value>>* keys = nullptr;
  const std::vector<Value>* aggregates = nullptr;
};

// The value of `column` in `row` (or the group), borrowed; Null when none.
const Value& ctx_col_value(RowView row, const ColRef& column, const GroupContext* group);

// The value a leaf denotes, borrowed; Null when none.
const Value& rval_value(RowView row, const RVal& leaf, const GroupContext* group);

Truth eval_ctx(RowView row, const RExpr& expr, const GroupContext* group);

// Whether every conjunct is True, evaluated in order up to the first that
// is not.
bool eval_all(RowView row, const std::vector<RExpr>& conjuncts);

// Copies of the values of `sources`, in order.
std::vector<Value> project_row(RowView row, const std::vector<ColRef>& sources);

// `project_row`, remembering in `hints` (one slot per source, kept by the
// caller from row to row) where in its record each column was found: the
// rows of one table lay out their columns alike, so each column is looked
// for there first, and searched for only when that entry has another name.
std::vector<Value> project_row_hinted(RowView row, const std::vector<ColRef>& sources,
                                      std::vector<uint32_t>& hints);

// The Null that absent values read as.
const Value& null_value();

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_ROWS_H_
