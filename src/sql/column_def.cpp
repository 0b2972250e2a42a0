/*
 * Converts a bound column definition into a schema column. The stored type comes from the
 * definition's shape, NOT NULL becomes nullable, and a default is stored either as JSON or as the
 * current-timestamp flag. The identity settings are applied last and override the rest.
 */
#include "sql/column_def.h"

#include "sql/values.h"
#include "util/error.h"
#include "value/json_form.h"

namespace vorlakdb::sql::exec {

schema::Column column_def_to_column(ast::ColumnDef def) {
  schema::Column column;
  column.name = std::move(def.name);
  // Enum values take precedence over a length, and a length over a dimension. Enum and varchar
  // columns are both stored as Text.
  if (def.enum_values.has_value()) {
    column.type = ColumnType::Text;
    column.enum_values = std::move(def.enum_values);
  } else if (def.max_length.has_value()) {
    column.type = ColumnType::Text;
    column.max_length = def.max_length;
  } else if (def.dim.has_value()) {
    column.type = ColumnType::Vector;
    column.dim = def.dim;
  } else {
    column.type = def.column_type;
  }
  column.nullable = !def.not_null;
  if (def.default_value.has_value()) {
    const ast::Literal& literal = *def.default_value;
    if (literal.kind() == ast::Literal::Kind::CurrentTimestamp) {
      if (column.type != ColumnType::Timestamp) {
        throw Error::with_text(ErrorKind::Sql,
                               "CURRENT_TIMESTAMP default on '" + column.name + "' requires a timestamp column");
      }
      column.default_current_timestamp = true;
    } else if (literal.kind() == ast::Literal::Kind::Null) {
      column.default_ = jsonio::Json(nullptr);
    } else {
      column.default_ = value::value_to_json(values::literal_to_value(literal, def.column_type, column.name));
    }
  }
  // Coming last, identity forces a non-null column and clears any default or CURRENT_TIMESTAMP
  // that the definition held.
  if (def.identity) {
    column.identity = true;
    column.nullable = false;
    column.default_.reset();
    column.default_current_timestamp = false;
  }
  return column;
}

}  // namespace vorlakdb::sql::exec
