// Putting a source catalog's foreign keys back on a copy whose tables were
// created without them, and finding the copy's child rows that have no
// parent.
//
// Both work on the same candidate catalog: the copy's catalog with every
// source table's foreign-key list in place of the list of the copy's table
// of that name, validated as a whole. The child rows are read at one
// snapshot in batches of at most 256, tables in catalog order, rows in id
// order, keys in definition order; parents are looked up at the newest
// committed state. Nothing holds the commit lock while the rows are read, so
// the check relies on no other writer using the database meanwhile (the copy
// is private to the salvage that builds it).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// The copy's catalog with the source tables' foreign keys in place, checked.
// TableNotFound for a source table the copy lacks; the validation's error.
schema::Catalog catalog_with_source_keys(Shared& shared,
                                         const std::vector<schema::TableSchema>& source_tables) {
  schema::Catalog catalog;
  {
    auto state = shared.state.read();
    catalog = state->catalog;
  }
  for (const schema::TableSchema& source : source_tables) {
    schema::TableSchema* table = catalog.table(source.name);
    if (table == nullptr) throw Error::with_text(ErrorKind::TableNotFound, source.name);
    table->foreign_keys = source.foreign_keys;
  }
  catalog.validate();
  return catalog;
}

// Whether the row `record` satisfies `fk`, whose referenced table is in
// `catalog` (validated, so it exists).
bool has_parent(const Db& db, const schema::Catalog& catalog, const schema::ForeignKeyDef& fk,
                const Record& record) {
  const auto value = record.find(fk.column);
  if (value == record.end() || value->second.is_null()) return true;
  const schema::TableSchema* parent = catalog.table(fk.referenced_table);
  if (parent->column("id") != nullptr || fk.referenced_column != "id") {
    memory::MemoryPermit permit = db.acquire_query_memory();
    return !db.find_eq_batch_version(fk.referenced_table, fk.referenced_column, value->second,
                                     std::nullopt, 1)
                .empty();
  }
  // The key names the parent's implicit record id.
  if (value->second.tag() != Value::Tag::Text) return false;
  return reads::shared_get_at(*db.shared(), fk.referenced_table, value->second.as_text(), UINT64_MAX)
      .has_value();
}

// Hands the first failing key of every child row of `catalog` to
// `on_orphan`, in the order of the walk; stops early when it returns false.
template <typename OnOrphan>
void walk_child_rows(const Db& db, const schema::Catalog& catalog, OnOrphan&& on_orphan) {
  const Snapshot snapshot = db.snapshot();
  for (const schema::TableSchema& table : catalog.tables) {
    if (table.foreign_keys.empty()) continue;
    std::optional<std::string> after;
    for (;;) {
      std::vector<RecordRow> batch = db.scan_batch_at(snapshot, table.name, after);
      if (batch.empty()) break;
      for (const RecordRow& row : batch) {
        for (const schema::ForeignKeyDef& fk : table.foreign_keys) {
          if (has_parent(db, catalog, fk, row.second)) continue;
          if (!on_orphan(ForeignKeyOrphan{table.name, row.first, fk.column, fk.referenced_table,
                                          fk.referenced_column})) {
            return;
          }
          break;
        }
      }
      after = std::move(batch.back().first);
    }
  }
}

}  // namespace

void Db::restore_foreign_keys(const std::vector<schema::TableSchema>& source_tables) const {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();
  schema::Catalog catalog = catalog_with_source_keys(shared, source_tables);

  std::optional<ForeignKeyOrphan> orphan;
  walk_child_rows(*this, catalog, [&](ForeignKeyOrphan found) {
    orphan = std::move(found);
    return false;
  });
  if (orphan) {
    throw Error::schema_violation("copy contains orphan " + orphan->table + "." + orphan->column +
                                  " at physical id " + orphan->id);
  }

  CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
  release_on_error(commit, [&] {
    // A WAL sync may have failed since the fence was checked; a fenced
    // database publishes nothing.
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    std::optional<Error> uncertain =
        maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));
    if (uncertain) throw std::move(*uncertain);
  });
}

std::vector<ForeignKeyOrphan> Db::find_foreign_key_orphans(
    const std::vector<schema::TableSchema>& source_tables) const {
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();
  const schema::Catalog catalog = catalog_with_source_keys(*shared_, source_tables);
  std::vector<ForeignKeyOrphan> orphans;
  walk_child_rows(*this, catalog, [&](ForeignKeyOrphan found) {
    orphans.push_back(std::move(found));
    return true;
  });
  return orphans;
}

}  // namespace vorlakdb::db
