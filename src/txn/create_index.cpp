// Building a secondary index on a populated table, in the frame of
// index_creation.h: the locks are held through the build, the uniqueness
// check and the publication.
//
// The run is written under the index file's name plus ".tmp" and checked
// there. Until the catalog that declares the index is published, every
// failure removes that file, so a refused or failed build leaves nothing
// behind; after it, the file is moved into place and loaded, and a failure
// of that last step fences writes (the catalog already promises the index;
// the reopen rebuilds it).
#include <string>
#include <utility>

#include "db/shared.h"
#include "index/index_files.h"
#include "index/secondary_build.h"
#include "index/secondary_index.h"
#include "storage/paged/paged_index.h"
#include "txn/index_creation.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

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
  const std::string table(table_name);
  const std::string column(column_name);
  const std::string index_path = sidx_path(shared.path, table, column);
  const std::string build_path = index_path + ".tmp";
  IndexCreationSteps steps;
  steps.kind = "secondary";
  steps.scratch_path = build_path;
  steps.check = [&](const State& state) { check_request(state.catalog, table, column); };
  steps.build = [&](State& state) {
    write_secondary_from_canonical(build_path, index_build_temp_dir(shared.path, shared.options.memory),
                                   state.committed_version, shared.options.memory.maintenance_pool_bytes,
                                   state.blobs_dir, table, column, state.catalog.table(table)->epoch,
                                   state.primary, state.segment_readers);
    if (unique) check_unique(build_path, table, column);
  };
  steps.declare = [&](schema::TableSchema& schema) { schema.indexes.push_back(schema::IndexDef{column, unique}); };
  steps.setup = [&](State& state) { publish_built_secondary_index(build_path, index_path, state, table, column); };
  create_derived_index(shared, table, column, steps);
}

}  // namespace vorlakdb::db
