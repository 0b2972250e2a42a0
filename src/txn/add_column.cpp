// ALTER TABLE ADD COLUMN: the direct road (a column without a DEFAULT,
// published at once) and the application of a journalled AddColumn intent
// (publish nullable, backfill, NOT NULL passes, publish NOT NULL).
//
// Lock order: the DDL mutex (held by `add_column`, or by the caller of the
// intent's application), then the commit mutex for maintenance, then the
// state lock. Every engine error raised while the commit mutex is held
// leaves through `release_on_error`, so a refusal never poisons the commit
// mutex of a Safe database. The backfill runs with none of these held but
// the DDL mutex: its batches are ordinary transactions.
//
// Named crash points mark the steps: "add_column.after_first_publication",
// "add_column.after_batch" (each committed backfill batch) and
// "add_column.before_not_null_publication" (commit mutex held).
#include "txn/add_column.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog_publish.h"
#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "platform/power_loss.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace add_column_hooks {

namespace {
StepHook& hook_slot() {
  static StepHook hook;
  return hook;
}
}  // namespace

void set_step_hook(StepHook hook) { hook_slot() = std::move(hook); }

void at_step(Step step, std::string_view table) {
  const StepHook& hook = hook_slot();
  if (hook) hook(step, table);
}

}  // namespace add_column_hooks

namespace {

using add_column_hooks::Step;

[[noreturn]] void table_not_found(std::string_view table) {
  throw Error::with_text(ErrorKind::TableNotFound, std::string(table));
}

Error column_exists(std::string_view table, std::string_view column) {
  return Error::invalid_argument("column " + std::string(table) + "." + std::string(column) + " already exists");
}

// A copy of the state's catalog, to change and publish.
schema::Catalog copy_catalog(const State& state) {
  schema::Catalog catalog;
  catalog.format_version = state.catalog.format_version;
  catalog.tables = state.catalog.tables;
  return catalog;
}

schema::TableSchema* find_table(schema::Catalog& catalog, std::string_view name) {
  for (schema::TableSchema& table : catalog.tables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

// Publishes `catalog` under the held commit mutex and state write lock;
// throws when it was not published and throws the CommitUnknown error (with
// writes fenced) when it was published without a durable directory.
void publish(Shared& shared, State& state, schema::Catalog catalog) {
  std::optional<Error> uncertain =
      maintenance::publish_catalog_generation_locked(shared, state, std::move(catalog));
  if (uncertain) throw std::move(*uncertain);
}

// The intent's column, nullable, in its table: in place of a column of the
// same name (an application repeated after a crash), else appended.
void publish_nullable(Shared& shared, const ddl::AddColumn& intent) {
  CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
  release_on_error(commit, [&] {
    auto state = shared.state.write();
    schema::Catalog catalog = copy_catalog(*state);
    schema::TableSchema* table = find_table(catalog, intent.table);
    if (table == nullptr) table_not_found(intent.table);
    schema::Column column = intent.column;
    column.nullable = true;
    bool replaced = false;
    for (schema::Column& existing : table->columns) {
      if (existing.name == column.name) {
        existing = column;
        replaced = true;
        break;
      }
    }
    if (!replaced) table->columns.push_back(std::move(column));
    publish(shared, *state, std::move(catalog));
  });
}

}  // namespace

bool Db::table_is_empty(std::string_view table) const {
  auto state = shared_->state.read();
  // Versions at or below the epoch belong to an earlier table of the same
  // name (dropped, its files not yet rewritten): they are no rows of this one.
  const schema::TableSchema* schema = state->catalog.table(table);
  const uint64_t epoch = schema == nullptr ? 0 : schema->epoch;
  ScanInterruptCheck interrupt;
  PrimaryTableScan scan(state->primary, table);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) return true;
    interrupt.count_row();
    const VersionEntry& newest = scan.versions().back();
    if (newest.version > epoch && !newest.is_tombstone()) return false;
  }
}

void Db::add_column(std::string_view table, schema::Column column) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();
  column.validate();
  {
    auto state = shared.state.read();
    const schema::TableSchema* schema = state->catalog.table(table);
    if (schema == nullptr) table_not_found(table);
    if (schema->column(column.name) != nullptr) throw column_exists(table, column.name);
    if (column.identity && schema->identity_column() != nullptr) {
      throw Error::schema_violation("table '" + std::string(table) + "' can have at most one identity column");
    }
  }

  if (column.default_.has_value()) {
    const bool not_null = !column.nullable;
    run_ddl_intent(ddl::DdlIntent{ddl::AddColumn{std::string(table), std::move(column), not_null}});
    return;
  }

  CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
  release_on_error(commit, [&] {
    // Within one hold of the commit mutex, so no record can be stored
    // between the emptiness test and the new catalog.
    if (!column.nullable && !table_is_empty(table)) {
      throw Error::schema_violation("column " + std::string(table) + "." + column.name +
                                    " is NOT NULL: give it a DEFAULT so the records already stored can "
                                    "be backfilled");
    }
    auto state = shared.state.write();
    schema::Catalog catalog = copy_catalog(*state);
    schema::TableSchema* schema = find_table(catalog, table);
    if (schema == nullptr) table_not_found(table);
    if (schema->column(column.name) != nullptr) throw column_exists(table, column.name);
    const std::string name = column.name;
    const bool identity = column.identity;
    if (identity) schema->indexes.push_back(schema::IndexDef{name, true});
    schema->columns.push_back(std::move(column));
    std::optional<Error> uncertain =
        maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));
    // Published (durably or not): the identity column's index starts empty.
    if (identity) {
      state->secondary.insert_or_assign(IndexKey{std::string(table), name}, SecIdx::resident({}));
    }
    if (uncertain) throw std::move(*uncertain);
  });
}

void Db::apply_add_column_intent(const ddl::AddColumn& intent) const {
  Shared& shared = *shared_;
  const std::string& table = intent.table;
  const std::string& column = intent.column.name;

  publish_nullable(shared, intent);
  platform::crash_point("add_column.after_first_publication");
  add_column_hooks::at_step(Step::AfterFirstPublication, table);

  // One value for every record, in every batch and every pass.
  const Value value = intent.column.default_value();
  backfill_column(table, column, value);
  add_column_hooks::at_step(Step::AfterBackfill, table);
  if (!intent.not_null) return;

  for (int pass = 0;; ++pass) {
    CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
    const bool found = release_on_error(commit, [&] {
      auto state = shared.state.read();
      return !ids_needing_fill_in(*state, table, column, 1, std::nullopt).empty();
    });
    if (found) {
      commit.unlock();
      if (value.is_null()) {
        throw Error::schema_violation("cannot add NOT NULL column '" + column + "' to " + table +
                                      ": a row holds NULL and no default is declared");
      }
      if (pass == 3) {
        throw Error::with_text(ErrorKind::Conflict, "ADD COLUMN " + table + "." + column +
                                                        " NOT NULL: concurrent writers kept inserting NULL "
                                                        "rows; retry");
      }
      backfill_column(table, column, value);
      add_column_hooks::at_step(Step::AfterBackfill, table);
      continue;
    }
    // The commit mutex stays held from the check to the publication, so no
    // commit can store a record lacking the column in between.
    release_on_error(commit, [&] {
      platform::crash_point("add_column.before_not_null_publication");
      add_column_hooks::at_step(Step::BeforeNotNullPublication, table);
      auto state = shared.state.write();
      schema::Catalog catalog = copy_catalog(*state);
      schema::TableSchema* schema = find_table(catalog, table);
      if (schema == nullptr) table_not_found(table);
      for (schema::Column& existing : schema->columns) {
        if (existing.name == column) {
          existing.nullable = false;
          break;
        }
      }
      publish(shared, *state, std::move(catalog));
    });
    return;
  }
}

}  // namespace vorlakdb::db
