// Carrying out the schema statements of SQL: CREATE TABLE, CREATE [UNIQUE]
// INDEX, DROP TABLE [IF EXISTS], DROP INDEX [IF EXISTS] and the ALTER TABLE
// forms.
//
// The statement arrives parsed and bound; its names are compared with the
// catalog byte for byte. CREATE TABLE builds the table definition from its
// column definitions and hands it to `Db::create_table`, which takes the
// locks and checks it; the index and drop statements are carried out by the
// database's `create_index`, `drop_table` and `drop_index` under the DDL
// mutex, the commit mutex and the state lock (see db/shared.h). IF EXISTS
// excuses only the missing object itself: a missing table for DROP TABLE, a
// missing index for DROP INDEX.
//
// RENAME TO, RENAME COLUMN and DROP COLUMN rewrite stored rows: each is
// refused with ReadOnly on a read-only database, then checked against the
// catalog under the DDL mutex and the state read lock, and carried out as a
// journalled change by `Db::run_ddl_intent` while the DDL mutex is still
// held. A rename to the same name changes nothing; DROP COLUMN IF EXISTS
// excuses a missing column (not a missing table).
//
// ADD COLUMN is refused with an Sql error "ALTER TABLE ADD COLUMN is not
// supported by this build yet"; with a REFERENCES clause it is refused
// first, with "ALTER TABLE ADD COLUMN REFERENCES is not supported yet;
// declare the foreign key in CREATE TABLE".
//
// Runs on the calling thread, outside any transaction, and is never
// retried. Keeps no state between calls.
#ifndef VORLAKDB_SQL_SCHEMA_EXEC_H_
#define VORLAKDB_SQL_SCHEMA_EXEC_H_

#include "db/shared.h"
#include "sql/ast.h"

namespace vorlakdb::sql::exec {

// Carries out a CreateTable, CreateIndex, DropTable, DropIndex, AddColumn,
// DropColumn, RenameTable or RenameColumn statement; returns when it
// succeeded and throws its `Error` otherwise. Any other kind of statement is
// refused with InvalidArgument "not a schema statement".
void execute_schema_statement(const db::Db& db, ast::Statement statement);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_SCHEMA_EXEC_H_
