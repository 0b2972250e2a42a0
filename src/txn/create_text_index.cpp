// Adding a full-text index to a populated table.
//
// `Db::create_text_index` takes, in this order, the DDL mutex, the commit
// mutex for maintenance, a maintenance lease and the state write lock, and
// holds them all through the build and the publication: the run describes
// exactly the committed records, and no commit can add an unindexed one
// before the index is installed.
//
// The run is written under the index file's name with the extension
// "tidx.tmp". Until the catalog that declares the index is published every
// failure removes that file; after it, the file is moved into place, its run
// manifest published and the index installed, and a failure of that last
// step fences writes (the catalog already promises the index; the reopen
// builds it again).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "db/text_build.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "txn/maintenance_locks.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// The checks against the catalog, in order.
void check_text_request(const schema::Catalog& catalog, const std::string& table,
                        const std::string& column) {
  const schema::TableSchema* schema = catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, table);
  const schema::Column* declared = schema->column(column);
  if (declared == nullptr) throw Error::schema_violation("unknown column '" + column + "'");
  if (declared->type != ColumnType::Text) {
    throw Error::schema_violation(table + "." + column + " is not a text column");
  }
  for (const schema::TextIndexDef& def : schema->text_indexes) {
    if (def.column == column) {
      throw Error::invalid_argument("text index on " + table + "." + column + " already exists");
    }
  }
}

// "<stem>.tidx" -> "<stem>.tidx.tmp".
std::string temporary_path(const std::string& index_path) {
  const size_t dot = index_path.find_last_of('.');
  return index_path.substr(0, dot) + ".tidx.tmp";
}

}  // namespace

void Db::create_text_index(std::string_view table_name, std::string_view column_name) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  const std::string table(table_name);
  const std::string column(column_name);
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();

  MaintenanceLease lease;
  CommitGuard commit = lock_commit_with_lease(shared, lease);
  // The state write lock lives inside the body, so it is released first;
  // then the lease, the commit mutex and the DDL mutex, on every road out.
  auto release = [&] {
    lease = MaintenanceLease();
    commit.unlock();
  };
  try {
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    check_text_request(state->catalog, table, column);

    const std::string index_path = tidx_path(shared.path, table, column);
    const std::string build_path = temporary_path(index_path);
    const uint64_t generation = state->committed_version;
    TextBuildCounts counts;
    try {
      counts = write_text_from_canonical(build_path, index_build_temp_dir(shared.path, shared.options.memory),
                                         generation, shared.options.memory.maintenance_pool_bytes,
                                         state->blobs_dir, table, column, state->catalog.table(table)->epoch,
                                         state->primary, state->segment_readers);
    } catch (...) {
      (void)platform::unlink_path(build_path);
      throw;
    }

    schema::Catalog catalog = state->catalog;
    catalog.table(table)->text_indexes.push_back(schema::TextIndexDef{column});
    std::optional<Error> uncertain;
    try {
      uncertain = maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));
    } catch (...) {
      (void)platform::unlink_path(build_path);
      throw;
    }

    // The catalog now declares the index: from here on the file is the
    // index's, whatever happens to it.
    try {
      search::TextIdx index =
          install_text_run(shared.path, build_path, index_path, table, column, generation, counts);
      state->text.insert_or_assign(IndexKey{table, column}, std::move(index));
    } catch (const Error& e) {
      maintenance::fence_writes(shared, "catalog published for " + table + "." + column +
                                            ", but text index setup failed: " + e.display());
      throw;
    }
    if (uncertain) throw std::move(*uncertain);
  } catch (const Error&) {
    release();
    throw;
  }
  release();
}

}  // namespace vorlakdb::db
