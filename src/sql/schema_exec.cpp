#include "sql/schema_exec.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "schema/ddl.h"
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

// ---- The journalled ALTER TABLE forms: RENAME TO, RENAME COLUMN, DROP
// COLUMN. Each is refused on a read-only database before any lookup, checked
// against the catalog under the state read lock while the DDL mutex is held,
// and carried out by `Db::run_ddl_intent` under the same DDL mutex.

// The most bytes a stored table or column name may take.
constexpr size_t kMaxNameBytes = 65535;

// Whether `column` of `table` takes part in a foreign key: as the column of
// one of the table's own keys, or as the target of any table's key.
bool column_in_foreign_key(const schema::Catalog& catalog, const schema::TableSchema& table,
                           const std::string& column) {
  for (const schema::ForeignKeyDef& fk : table.foreign_keys) {
    if (fk.column == column) return true;
  }
  for (const schema::TableSchema& other : catalog.tables) {
    for (const schema::ForeignKeyDef& fk : other.foreign_keys) {
      if (fk.referenced_table == table.name && fk.referenced_column == column) return true;
    }
  }
  return false;
}

// Whether `table` declares a foreign key or is the target of one.
bool table_in_foreign_key(const schema::Catalog& catalog, const schema::TableSchema& table) {
  if (!table.foreign_keys.empty()) return true;
  for (const schema::TableSchema& other : catalog.tables) {
    for (const schema::ForeignKeyDef& fk : other.foreign_keys) {
      if (fk.referenced_table == table.name) return true;
    }
  }
  return false;
}

// Runs `check` on the catalog under the state read lock, holding the DDL
// mutex, and carries out the intent it returns (nothing: the statement
// changes nothing) once the state lock is released.
template <typename Check>
void run_journalled(const db::Db& db, Check&& check) {
  if (db.shared()->options.read_only) throw Error::read_only();
  std::unique_lock<std::mutex> ddl_guard = db.acquire_ddl_guard();
  std::optional<ddl::DdlIntent> intent;
  {
    auto state = db.shared()->state.read();
    intent = check(state->catalog);
  }
  if (intent.has_value()) db.run_ddl_intent(*intent);
}

void rename_table(const db::Db& db, const Statement::RenameTable& s) {
  run_journalled(db, [&](const schema::Catalog& catalog) -> std::optional<ddl::DdlIntent> {
    const schema::TableSchema* table = catalog.table(s.table);
    if (table == nullptr) throw Error::with_text(ErrorKind::TableNotFound, s.table);
    if (s.new_name.empty()) throw Error::invalid_argument("table name must not be empty");
    if (s.new_name.size() > kMaxNameBytes) {
      throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
    }
    if (s.new_name == s.table) return std::nullopt;
    if (catalog.table(s.new_name) != nullptr) throw Error::with_text(ErrorKind::TableExists, s.new_name);
    if (table_in_foreign_key(catalog, *table)) {
      throw Error::schema_violation("cannot rename table '" + s.table + "' while it participates in a foreign key");
    }
    return ddl::DdlIntent{ddl::RenameTable{s.table, s.new_name}};
  });
}

void rename_column(const db::Db& db, const Statement::RenameColumn& s) {
  run_journalled(db, [&](const schema::Catalog& catalog) -> std::optional<ddl::DdlIntent> {
    const schema::TableSchema* table = catalog.table(s.table);
    if (table == nullptr) throw Error::with_text(ErrorKind::TableNotFound, s.table);
    if (table->column(s.column) == nullptr) throw Error::with_pair(ErrorKind::ColumnNotFound, s.table, s.column);
    if (s.new_name == s.column) return std::nullopt;
    if (s.new_name.empty()) throw Error::invalid_argument("column name must not be empty");
    if (s.new_name.size() > kMaxNameBytes) {
      throw Error::invalid_argument("column name exceeds the 65535-byte storage limit");
    }
    if (s.new_name == "id") {
      throw Error::invalid_argument("column name 'id' is reserved for the implicit primary key");
    }
    if (table->column(s.new_name) != nullptr) {
      throw Error::invalid_argument("column " + s.table + "." + s.new_name + " already exists");
    }
    if (column_in_foreign_key(catalog, *table, s.column)) {
      throw Error::schema_violation("cannot rename " + s.table + "." + s.column +
                                    " while it participates in a foreign key");
    }
    return ddl::DdlIntent{ddl::RenameColumn{s.table, s.column, s.new_name}};
  });
}

void drop_column(const db::Db& db, const Statement::DropColumn& s) {
  try {
    run_journalled(db, [&](const schema::Catalog& catalog) -> std::optional<ddl::DdlIntent> {
      const schema::TableSchema* table = catalog.table(s.table);
      if (table == nullptr) throw Error::with_text(ErrorKind::TableNotFound, s.table);
      const schema::Column* column = table->column(s.column);
      if (column == nullptr) throw Error::with_pair(ErrorKind::ColumnNotFound, s.table, s.column);
      if (column->identity) {
        throw Error::schema_violation("cannot drop " + s.table + "." + s.column +
                                      ": it is the table's identity (PRIMARY KEY) column");
      }
      if (column_in_foreign_key(catalog, *table, s.column)) {
        throw Error::schema_violation("cannot drop " + s.table + "." + s.column +
                                      ": it participates in a foreign key");
      }
      if (table->columns.size() == 1) {
        throw Error::invalid_argument(s.column + " is the only column of " + s.table + "; drop the table instead");
      }
      return ddl::DdlIntent{ddl::DropColumn{s.table, s.column}};
    });
  } catch (const Error& e) {
    // IF EXISTS excuses the missing column, not a missing table.
    if (!(s.if_exists && e.kind() == ErrorKind::ColumnNotFound)) throw;
  }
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
      drop_column(db, std::get<Statement::DropColumn>(statement.v));
      return;
    case Statement::Kind::RenameTable:
      rename_table(db, std::get<Statement::RenameTable>(statement.v));
      return;
    case Statement::Kind::RenameColumn:
      rename_column(db, std::get<Statement::RenameColumn>(statement.v));
      return;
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
