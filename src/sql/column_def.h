// A parsed column definition (CREATE TABLE, ALTER TABLE ADD COLUMN) to the
// schema's column.
//
// Runs after binding. The definition's type shape (enum values, varchar
// length, vector dimension) and NOT NULL carry over; a DEFAULT becomes the
// column's JSON default through literal conversion, except DEFAULT NULL
// (the JSON null) and DEFAULT CURRENT_TIMESTAMP (a flag, timestamp columns
// only); an identity column keeps no default. PRIMARY KEY and REFERENCES
// are the CREATE TABLE statement's business and are dropped here. The
// schema's own column validation (names, lengths, enum membership of the
// default, identity rules) runs later, when the column is stored.
#ifndef VORLAKDB_SQL_COLUMN_DEF_H_
#define VORLAKDB_SQL_COLUMN_DEF_H_

#include "schema/schema.h"
#include "sql/ast.h"

namespace vorlakdb::sql::exec {

// Throws the Sql error "CURRENT_TIMESTAMP default on '<name>' requires a
// timestamp column", or the literal conversion's error for the default.
schema::Column column_def_to_column(ast::ColumnDef def);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_COLUMN_DEF_H_
