// Table creation and the installation of a built secondary index.
//
// `Db::create_table` checks the table by itself under the DDL mutex alone,
// then takes the commit mutex (for maintenance) and the state write lock,
// checks the table against the catalog and publishes the new catalog
// generation under both, after syncing the WAL so that the committed
// version the new table takes as its epoch is durable. Every engine error
// raised while the commit mutex is held leaves through `release_on_error`,
// so that a refused table never poisons the commit mutex of a Safe
// database.
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Adds the indexes a table implies: a unique index on its identity column,
// and an index on every foreign-key column that has none.
void add_implied_indexes(schema::TableSchema& schema) {
  for (const schema::Column& column : schema.columns) {
    if (!column.identity) continue;
    bool found = false;
    for (schema::IndexDef& index : schema.indexes) {
      if (index.column == column.name) {
        index.unique = true;
        found = true;
      }
    }
    if (!found) schema.indexes.push_back(schema::IndexDef{column.name, true});
    break;
  }
  for (const schema::ForeignKeyDef& fk : schema.foreign_keys) {
    bool found = false;
    for (const schema::IndexDef& index : schema.indexes) found = found || index.column == fk.column;
    if (!found) schema.indexes.push_back(schema::IndexDef{fk.column, false});
  }
}

bool has_unique_index(const schema::TableSchema& table, const std::string& column) {
  for (const schema::IndexDef& index : table.indexes) {
    if (index.column == column && index.unique) return true;
  }
  return false;
}

// Checks one foreign key of the new table `schema` against its target.
void check_foreign_key(const schema::Catalog& catalog, const schema::TableSchema& schema,
                       const schema::ForeignKeyDef& fk) {
  const std::string& t = schema.name;
  const std::string& c = fk.column;
  const std::string& r = fk.referenced_table;
  const std::string& k = fk.referenced_column;
  const schema::TableSchema* target = r == t ? &schema : catalog.table(r);
  if (target == nullptr) {
    throw Error::schema_violation("foreign key " + t + "." + c + " references unknown table '" + r + "'");
  }
  // The table's own validation guarantees the local column exists.
  const ColumnType local_type = schema.column(c)->type;
  const bool record_id = k == "id" && target->has_implicit_id();
  ColumnType referenced_type = ColumnType::Text;
  if (!record_id) {
    const schema::Column* referenced = target->column(k);
    if (referenced == nullptr) {
      throw Error::schema_violation("foreign key " + t + "." + c + " references unknown column " + r + "." + k);
    }
    referenced_type = referenced->type;
  }
  if (local_type != referenced_type) {
    throw Error::schema_violation("foreign key " + t + "." + c + " (" + std::string(column_type_name(local_type)) +
                                  ") does not match " + r + "." + k + " (" +
                                  std::string(column_type_name(referenced_type)) + ")");
  }
  if (!record_id && !has_unique_index(*target, k)) {
    throw Error::schema_violation("foreign key target " + r + "." + k + " must have a unique index");
  }
}

// Checks the new table against the catalog it joins.
void check_against_catalog(const schema::Catalog& catalog, const schema::TableSchema& schema) {
  if (catalog.table(schema.name) != nullptr) {
    throw Error::with_text(ErrorKind::TableExists, schema.name);
  }
  for (const schema::ForeignKeyDef& fk : schema.foreign_keys) check_foreign_key(catalog, schema, fk);
  for (const schema::IndexDef& index : schema.indexes) {
    if (schema.column(index.column) == nullptr) {
      throw Error::schema_violation("index over unknown column '" + index.column + "'");
    }
  }
  for (const schema::VectorIndexDef& def : schema.vector_indexes) {
    const schema::Column* column = schema.column(def.column);
    if (column == nullptr || column->type != ColumnType::Vector) {
      throw Error::schema_violation("vector index over non-vector column '" + def.column + "'");
    }
  }
  for (const schema::TextIndexDef& def : schema.text_indexes) {
    const schema::Column* column = schema.column(def.column);
    if (column == nullptr || column->type != ColumnType::Text) {
      throw Error::schema_violation("text index over non-text column '" + def.column + "'");
    }
  }
  // A vector index file stores ef_construction in 32 bits; a definition it
  // cannot store would be published here and refused at the first flush.
  for (const schema::VectorIndexDef& def : schema.vector_indexes) {
    if (def.ef_construction > UINT32_MAX) {
      throw Error::invalid_argument("ef_construction must be at most 4294967295 (vector index on " +
                                    schema.name + "." + def.column + ")");
    }
  }
}

}  // namespace

std::unique_lock<std::mutex> Db::acquire_ddl_guard() const {
  return std::unique_lock<std::mutex>(shared_->ddl_mutex);
}

void Db::create_table(schema::TableSchema schema) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();
  schema.validate();
  add_implied_indexes(schema);

  CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
  // The state write lock lives inside the body, so it is released before
  // the commit mutex, and that before the DDL mutex.
  release_on_error(commit, [&] {
    // A WAL sync may have failed between the fence check and the taking of
    // the mutex; a fenced database publishes nothing.
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    schema.epoch = state->committed_version;
    check_against_catalog(state->catalog, schema);

    // The epoch hides every record of the name at or below it. Were the
    // commits up to it not durable, a crash could bring back a lower
    // committed version under a durable catalog, and the table's next
    // commits would be hidden by its own epoch. So they are made durable
    // first, whatever the durability level.
    sync_wal_locked(shared, *commit);

    schema::Catalog catalog;
    catalog.format_version = state->catalog.format_version;
    catalog.tables = state->catalog.tables;
    catalog.tables.push_back(schema);
    std::optional<Error> uncertain =
        maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));

    // The catalog is published (durably or not): install the empty indexes.
    for (const schema::IndexDef& index : schema.indexes) {
      state->secondary.insert_or_assign(IndexKey{schema.name, index.column}, SecIdx::resident({}));
    }
    for (const schema::VectorIndexDef& def : schema.vector_indexes) {
      state->vector.insert_or_assign(IndexKey{schema.name, def.column}, search::VecIdx(def));
    }
    for (const schema::TextIndexDef& index : schema.text_indexes) {
      state->text.insert_or_assign(IndexKey{schema.name, index.column}, search::TextIdx{});
    }
    if (uncertain) throw std::move(*uncertain);
  });
}

std::string Db::index_build_spill_dir(std::string_view db_path) { return index_scratch_dir(db_path); }

void Db::publish_built_secondary_index(const std::string& build_path, const std::string& run_path,
                                       State& state, std::string_view table,
                                       std::string_view column) const {
  if (int err = platform::rename_path(build_path, run_path)) throw Error::io(err);
  durable::fsync_dir(durable::parent_of(run_path));

  const size_t slash = run_path.find_last_of('/');
  const std::string file = slash == std::string::npos ? run_path : run_path.substr(slash + 1);
  struct stat st {};
  if (int err = platform::stat_path(run_path, st)) throw Error::io(err);
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);

  const uint64_t generation = state.committed_version;
  run_manifest::DerivedRunManifest manifest = run_manifest::DerivedRunManifest::make(
      run_manifest::DerivedKind::Secondary, std::string(table), std::string(column), generation,
      {run_manifest::DerivedRunMeta{file, run_manifest::kUnpickedLevel, bytes, generation}}, {0, 0});
  manifest.publish(run_path + ".runs");

  std::vector<SecRun> runs;
  runs.push_back(SecRun{manifest.runs.front(), paged::PagedIndex::open(run_path)});
  state.secondary.insert_or_assign(IndexKey{std::string(table), std::string(column)},
                                   SecIdx::paged_runs(generation, std::move(runs)));
  // Built from the state of `generation`: snapshots below it read without it.
  shared_->removed_pairs.index_installed(table, column, generation);
}

}  // namespace vorlakdb::db
