#include "sql/schema_exec.h"

#include <string>
#include <utility>
#include <variant>

#include "schema/schema.h"
#include "sql/column_def.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

using ast::Statement;

// Whether a column definition only restates the implicit primary key:
// `id text PRIMARY KEY`. It adds neither a column nor a foreign key.
bool restates_implicit_id(const ast::ColumnDef& def) {
  return def.name == "id" && def.column_type == ColumnType::Text && def.primary_key;
}

void create_table(const db::Db& db, Statement::CreateTable& statement) {
  schema::TableSchema table;
  table.name = std::move(statement.table);
  for (ast::ColumnDef& def : statement.columns) {
    if (restates_implicit_id(def)) continue;
    if (def.references.has_value()) {
      schema::ForeignKeyDef key = *def.references;
      key.column = def.name;
      table.foreign_keys.push_back(std::move(key));
    }
    table.columns.push_back(column_def_to_column(std::move(def)));
  }
  // The epoch is the committed version at creation; `create_table` sets it.
  table.epoch = 0;
  db.create_table(std::move(table));
}

void add_column(const db::Db& db, Statement::AddColumn& statement) {
  schema::Column column = column_def_to_column(std::move(statement.column));
  db.add_column(statement.table, std::move(column));
}

[[noreturn]] void alter_not_supported(const char* form) {
  throw Error::with_text(ErrorKind::Sql,
                         std::string("ALTER TABLE ") + form + " is not supported by this build yet");
}

}  // namespace

void execute_schema_statement(const db::Db& db, ast::Statement statement) {
  switch (statement.kind()) {
    case Statement::Kind::CreateTable:
      create_table(db, std::get<Statement::CreateTable>(statement.v));
      return;
    case Statement::Kind::CreateIndex: {
      const auto& s = std::get<Statement::CreateIndex>(statement.v);
      db.create_index(s.table, s.column, s.unique);
      return;
    }
    case Statement::Kind::DropTable: {
      const auto& s = std::get<Statement::DropTable>(statement.v);
      try {
        db.drop_table(s.table);
      } catch (const Error& e) {
        if (!(s.if_exists && e.kind() == ErrorKind::TableNotFound)) throw;
      }
      return;
    }
    case Statement::Kind::DropIndex: {
      const auto& s = std::get<Statement::DropIndex>(statement.v);
      try {
        db.drop_index(s.table, s.column);
      } catch (const Error& e) {
        if (!(s.if_exists && e.kind() == ErrorKind::IndexNotFound)) throw;
      }
      return;
    }
    case Statement::Kind::AddColumn:
      if (std::get<Statement::AddColumn>(statement.v).column.references.has_value()) {
        throw Error::with_text(ErrorKind::Sql,
                               "ALTER TABLE ADD COLUMN REFERENCES is not supported yet; declare the foreign "
                               "key in CREATE TABLE");
      }
      add_column(db, std::get<Statement::AddColumn>(statement.v));
      return;
    case Statement::Kind::DropColumn:
      alter_not_supported("DROP COLUMN");
    case Statement::Kind::RenameTable:
      alter_not_supported("RENAME TO");
    case Statement::Kind::RenameColumn:
      alter_not_supported("RENAME COLUMN");
    case Statement::Kind::Insert:
    case Statement::Kind::Select:
    case Statement::Kind::Explain:
    case Statement::Kind::Update:
    case Statement::Kind::Delete:
      break;
  }
  throw Error::invalid_argument("not a schema statement");
}

}  // namespace vorlakdb::sql::exec
