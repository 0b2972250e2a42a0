// Building a secondary index on a populated table.
//
// `Db::create_index` takes, in this order, the DDL mutex, the commit mutex
// for maintenance, a maintenance lease and the state write lock, and holds
// them all through the build, the uniqueness check and the publication: the
// records it indexes are exactly the committed ones, and no commit can add
// an unindexed record before the index is installed.
//
// The run is written under the index file's name plus ".tmp" and checked
// there. Until the catalog that declares the index is published, every
// failure removes that file, so a refused or failed build leaves nothing
// behind; after it, the file is moved into place and loaded, and a failure
// of that last step fences writes (the catalog already promises the index;
// the reopen rebuilds it).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/catalog_publish.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "index/secondary_build.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"
#include "util/error.h"
#include "util/memory.h"

namespace vorlakdb::db {

namespace {

// Deletes a file when it goes out of scope, unless released first. A failed
// deletion is ignored. Not copyable, not movable.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  ~FileRemover() {
    if (armed_) (void)platform::unlink_path(path_);
  }
  void release() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

// The commit mutex for maintenance together with a maintenance lease of the
// whole maintenance pool. The serial is never waited for while the commit
// mutex is held: when it is busy the mutex is given back, and the step
// starts over once the serial is free. The pool reservation waits without a
// deadline; with the serial held, what the pool still holds belongs to a
// lease that is ending.
CommitGuard lock_commit_with_lease(Shared& shared, MaintenanceLease& lease) {
  for (;;) {
    CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
    std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
    if (serial.has_value()) {
      memory::MemoryPermit permit = shared.memory->acquire_with_deadline(
          memory::MemoryPool::Maintenance, shared.options.memory.maintenance_pool_bytes, std::nullopt);
      lease = MaintenanceLease(std::move(*serial), std::move(permit));
      return commit;
    }
    commit.unlock();
    shared.maintenance_serial->wait_until_free();
  }
}

bool has_index_on(const schema::TableSchema& table, std::string_view column) {
  for (const schema::IndexDef& index : table.indexes) {
    if (index.column == column) return true;
  }
  return false;
}

// The checks against the catalog, in order.
void check_request(const schema::Catalog& catalog, const std::string& table,
                   const std::string& column) {
  const schema::TableSchema* schema = catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, table);
  const schema::Column* declared = schema->column(column);
  if (declared == nullptr) throw Error::schema_violation("unknown column '" + column + "'");
  if (declared->type == ColumnType::Vector) {
    throw Error::schema_violation(table + "." + column + " is a vector column; use create_vector_index");
  }
  if (has_index_on(*schema, column)) {
    throw Error::invalid_argument("index on " + table + "." + column + " already exists");
  }
}

// Reads a finished run in key order and throws UniqueViolation at the first
// two neighbouring pairs with the same encoded value. Equal values sort
// next to each other, so one comparison with the predecessor suffices.
void check_unique(const std::string& run_path, const std::string& table, const std::string& column) {
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(run_path);
  std::string previous;
  bool has_previous = false;
  run->scan([&](std::string_view key, std::string_view) {
    if (key == kSecondaryRunMarkerKey) return;
    const SecPairParts parts = secondary_pair_parts(key);
    if (has_previous && parts.value == previous) {
      throw Error::with_pair(ErrorKind::UniqueViolation, table, column);
    }
    previous.assign(parts.value);
    has_previous = true;
  });
}

}  // namespace

void Db::create_index(std::string_view table_name, std::string_view column_name, bool unique) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  const std::string table(table_name);
  const std::string column(column_name);
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();

  MaintenanceLease lease;
  CommitGuard commit = lock_commit_with_lease(shared, lease);
  // The state write lock lives inside the body, so it is released first;
  // then the lease, the commit mutex and the DDL mutex, on every road out.
  // An engine error never poisons the commit mutex: it is released before
  // the error leaves.
  auto release = [&] {
    lease = MaintenanceLease();
    commit.unlock();
  };
  try {
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    check_request(state->catalog, table, column);

    const std::string index_path = sidx_path(shared.path, table, column);
    const std::string build_path = index_path + ".tmp";
    FileRemover build_file(build_path);
    const uint64_t generation = state->committed_version;
    write_secondary_from_canonical(build_path, index_build_temp_dir(shared.path, shared.options.memory),
                                   generation, shared.options.memory.maintenance_pool_bytes,
                                   state->blobs_dir, table, column, state->catalog.table(table)->epoch,
                                   state->primary, state->segment_readers);
    if (unique) check_unique(build_path, table, column);

    schema::Catalog catalog = state->catalog;
    catalog.table(table)->indexes.push_back(schema::IndexDef{column, unique});
    std::optional<Error> uncertain =
        maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));

    // The catalog now declares the index: from here on the file is the
    // index's, whatever happens to it.
    build_file.release();
    try {
      publish_built_secondary_index(build_path, index_path, *state, table, column);
    } catch (const Error& e) {
      maintenance::fence_writes(shared, "catalog published for " + table + "." + column +
                                            ", but secondary index setup failed: " + e.display());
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
