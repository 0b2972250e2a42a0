// Dropping a table or a secondary index.
//
// Both take the DDL mutex, the commit mutex for maintenance with the
// maintenance serial, and the state write lock; check the request against
// the catalog; publish the catalog without the dropped object; bring the
// state in line with it and re-measure the index-delta memory. Files are
// deleted last, once the state no longer refers to them: DROP INDEX while
// it still holds the commit mutex, DROP TABLE after releasing it. The
// serial is held until the files are gone, so no maintenance pass can have
// a run file of another index between its rename and its manifest while the
// orphan cleanup looks at "indexes" (such passes run under a lease); the
// DDL mutex keeps any schema change from creating a file of the same name
// meanwhile.
//
// A dropped table's stored versions are not rewritten: they stay in the
// segment files and paged runs at or below the epoch of any later table of
// the same name, which reads therefore never see. Only its versions in the
// live primary delta are removed. Its live records are counted as obsolete
// work for automatic compaction.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/cleanup.h"
#include "index/primary_index.h"
#include "txn/maintenance_locks.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// The live records of `table`: ids whose newest version is a put above the
// table's epoch (older versions belong to an earlier table of the same
// name). Saturating. Checks the thread's query control before the first id
// and after every 256.
uint64_t count_live_records(const PrimaryIdx& primary, std::string_view table, uint64_t epoch) {
  uint64_t count = 0;
  primary.visit_table(table, [&](std::string_view, std::span<const VersionEntry> versions) {
    const VersionEntry& newest = versions.back();
    if (newest.version > epoch && !newest.is_tombstone() && count != UINT64_MAX) ++count;
  });
  return count;
}

// Removes every entry of `table` from an index map.
template <typename Index>
void erase_table_entries(IndexMap<Index>& map, std::string_view table) {
  absl::erase_if(map, [&](const auto& entry) { return entry.first.first == table; });
}

// The first foreign key of another table that references `table`, as
// "<other>.<column>".
std::optional<std::string> referencing_key(const schema::Catalog& catalog, const std::string& table) {
  for (const schema::TableSchema& other : catalog.tables) {
    if (other.name == table) continue;
    for (const schema::ForeignKeyDef& fk : other.foreign_keys) {
      if (fk.referenced_table == table) return other.name + "." + fk.column;
    }
  }
  return std::nullopt;
}

// The checks of DROP INDEX, in order.
void check_index_drop(const schema::Catalog& catalog, const std::string& table,
                      const std::string& column) {
  const schema::TableSchema* schema = catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, table);
  bool indexed = false;
  for (const schema::IndexDef& index : schema->indexes) indexed = indexed || index.column == column;
  if (!indexed) throw Error::with_pair(ErrorKind::IndexNotFound, table, column);
  const std::string name = table + "." + column;
  const schema::Column* identity = schema->identity_column();
  if (identity != nullptr && identity->name == column) {
    throw Error::schema_violation("cannot drop unique index on " + name +
                                  ": required by an identity/primary key");
  }
  for (const schema::ForeignKeyDef& fk : schema->foreign_keys) {
    if (fk.column == column) {
      throw Error::schema_violation("cannot drop index on " + name + ": required by a foreign key");
    }
  }
  for (const schema::TableSchema& other : catalog.tables) {
    for (const schema::ForeignKeyDef& fk : other.foreign_keys) {
      if (fk.referenced_table == table && fk.referenced_column == column) {
        throw Error::schema_violation("cannot drop unique index on " + name +
                                      ": it is a foreign key target");
      }
    }
  }
}

// The index-delta bytes of the state: the live primary delta and every
// derived delta.
uint64_t index_delta_bytes(const State& state) {
  return saturating_add(state.primary.delta().memory_bytes(), state.derived_delta_memory_bytes());
}

}  // namespace

void Db::drop_table(std::string_view table_name) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  const std::string table(table_name);
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();

  SerialLease serial;
  CommitGuard commit = lock_commit_with_serial(shared, serial);
  std::optional<Error> uncertain;
  std::vector<std::string> vector_columns;
  std::vector<schema::TableSchema> remaining;
  uint64_t live = 0;
  uint64_t delta_bytes = 0;
  release_on_error(commit, [&] {
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    const schema::TableSchema* schema = state->catalog.table(table);
    if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, table);
    if (std::optional<std::string> key = referencing_key(state->catalog, table)) {
      throw Error::schema_violation("cannot drop table '" + table + "': referenced by " + *key);
    }
    for (const schema::VectorIndexDef& def : schema->vector_indexes) vector_columns.push_back(def.column);
    live = count_live_records(state->primary, table, schema->epoch);

    schema::Catalog catalog = state->catalog;
    std::erase_if(catalog.tables, [&](const schema::TableSchema& t) { return t.name == table; });
    uncertain = maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));

    // Published: the state follows, whatever the publication's sync did.
    state->identity_high_water.erase(table);
    state->high_ids.erase(table);
    state->primary.mutable_delta().remove_table(table);
    erase_table_entries(state->secondary, table);
    erase_table_entries(state->vector, table);
    erase_table_entries(state->text, table);
    remaining = state->catalog.tables;
    delta_bytes = index_delta_bytes(*state);
  });
  shared.memory->set_index_delta_bytes(delta_bytes);
  commit.unlock();

  // Deletions are quiet: what stays behind goes at the next cleanup.
  for (const std::string& column : vector_columns) remove_vector_index_files(shared.path, table, column);
  cleanup_orphan_sidx(shared.path, remaining);
  cleanup_orphan_tidx(shared.path, remaining);
  serial.release();

  {
    auto compaction = shared.auto_compaction.lock();
    compaction->obsolete_operations = saturating_add(compaction->obsolete_operations, live);
  }
  refresh_debt_and_schedule_auto_compaction(shared);
  if (uncertain) throw std::move(*uncertain);
}

void Db::drop_index(std::string_view table_name, std::string_view column_name) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  const std::string table(table_name);
  const std::string column(column_name);
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();

  SerialLease serial;
  CommitGuard commit = lock_commit_with_serial(shared, serial);
  std::optional<Error> uncertain;
  std::vector<schema::TableSchema> remaining;
  uint64_t delta_bytes = 0;
  release_on_error(commit, [&] {
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    check_index_drop(state->catalog, table, column);

    schema::Catalog catalog = state->catalog;
    std::erase_if(catalog.table(table)->indexes,
                  [&](const schema::IndexDef& index) { return index.column == column; });
    uncertain = maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));

    state->secondary.erase(IndexKey{table, column});
    remaining = state->catalog.tables;
    delta_bytes = index_delta_bytes(*state);
  });
  shared.memory->set_index_delta_bytes(delta_bytes);
  cleanup_orphan_sidx(shared.path, remaining);
  commit.unlock();
  serial.release();
  if (uncertain) throw std::move(*uncertain);
}

}  // namespace vorlakdb::db
