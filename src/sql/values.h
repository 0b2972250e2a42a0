// Literal conversion: how values that SQL text contributes become engine
// values.
//
// `literal_to_value` decides which literal may be stored in a column of a
// given type and reads texts as timestamps, dates, times, JSON documents or
// vectors; INSERT, UPDATE SET and column defaults go through it. Written
// literals are strict (an integer is never text, a float only float64, a
// text never a number); bound parameter values are a little looser (an
// integer, boolean or finite float may become JSON, a JSON array a vector).
// `literal_to_plain_value` takes a literal without any column type, for the
// constant side of a comparison. `coerce_for_lookup` converts an equality
// value to a column's type before an index probe or point read, answering
// nothing when no faithful conversion exists.
//
// All three run after binding and expect no placeholder and no
// CURRENT_TIMESTAMP; handing them one is an internal fault, reported as an
// Sql error. Failures of `literal_to_value` are Sql errors naming the
// column between single quotes. Pure functions: no state, no lock.
#ifndef VORLAKDB_SQL_VALUES_H_
#define VORLAKDB_SQL_VALUES_H_

#include <optional>
#include <string_view>

#include "sql/ast.h"
#include "value/value.h"

namespace vorlakdb::sql::values {

// The literal as a value of column type `type`; `column` names the column
// in messages.
Value literal_to_value(const ast::Literal& literal, ColumnType type, std::string_view column);

// A bound parameter value as a value of column type `type`: what
// `literal_to_value` gives for a literal bound to `value`.
Value parameter_to_value(const Value& value, ColumnType type, std::string_view column);

// The literal as a value of its own kind.
Value literal_to_plain_value(const ast::Literal& literal);

// `value` as a value of column type `type` for an equality lookup, or
// nothing when it cannot stand for one (NULL included).
std::optional<Value> coerce_for_lookup(const Value& value, ColumnType type);

}  // namespace vorlakdb::sql::values

#endif  // VORLAKDB_SQL_VALUES_H_
