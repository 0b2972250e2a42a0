#include "txn/index_creation.h"

#include <mutex>
#include <optional>
#include <utility>

#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "platform/fs.h"
#include "txn/maintenance_locks.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Deletes a file when it goes out of scope, unless released first (or given
// no path). A failed deletion is ignored. Not copyable, not movable.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  ~FileRemover() {
    if (!path_.empty()) (void)platform::unlink_path(path_);
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

const schema::TableSchema& check_indexed_column(const schema::Catalog& catalog, const std::string& table,
                                                const std::string& column, ColumnType type,
                                                std::string_view type_word) {
  const schema::TableSchema* schema = catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, table);
  const schema::Column* declared = schema->column(column);
  if (declared == nullptr) throw Error::schema_violation("unknown column '" + column + "'");
  if (declared->type != type) {
    throw Error::schema_violation(table + "." + column + " is not a " + std::string(type_word) + " column");
  }
  return *schema;
}

void create_derived_index(Shared& shared, const std::string& table, const std::string& column,
                          const IndexCreationSteps& steps) {
  if (shared.options.read_only) throw Error::read_only();
  std::unique_lock<std::mutex> ddl(shared.ddl_mutex);

  MaintenanceLease lease;
  CommitGuard commit = lock_commit_with_lease(shared, lease);
  // The state write lock lives inside the body, so it is released first;
  // then the lease, the commit mutex and the DDL mutex.
  auto release = [&] {
    lease = MaintenanceLease();
    commit.unlock();
  };
  try {
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    steps.check(*state);

    FileRemover scratch(steps.scratch_path);
    steps.build(*state);

    schema::Catalog catalog = state->catalog;
    steps.declare(*catalog.table(table));
    std::optional<Error> uncertain =
        maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));

    // The catalog now declares the index: from here on the scratch file is
    // the index's, whatever happens to it.
    scratch.release();
    try {
      steps.setup(*state);
    } catch (const Error& e) {
      maintenance::fence_writes(shared, "catalog published for " + table + "." + column + ", but " +
                                            std::string(steps.kind) + " index setup failed: " + e.display());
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
