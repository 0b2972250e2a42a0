// Adding a full-text index to a populated table, in the frame of
// index_creation.h.
//
// The run is written under the index file's name with the extension
// "tidx.tmp". Until the catalog that declares the index is published every
// failure removes that file; after it, the file is moved into place, its run
// manifest published and the index installed, and a failure of that last
// step fences writes (the catalog already promises the index; the reopen
// builds it again).
#include <cstdint>
#include <string>
#include <utility>

#include "db/shared.h"
#include "db/text_build.h"
#include "index/index_files.h"
#include "txn/index_creation.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// The checks against the catalog, in order.
void check_text_request(const schema::Catalog& catalog, const std::string& table,
                        const std::string& column) {
  const schema::TableSchema& schema = check_indexed_column(catalog, table, column, ColumnType::Text, "text");
  for (const schema::TextIndexDef& def : schema.text_indexes) {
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
  const std::string table(table_name);
  const std::string column(column_name);
  const std::string index_path = tidx_path(shared.path, table, column);
  const std::string build_path = temporary_path(index_path);
  uint64_t generation = 0;
  TextBuildCounts counts;
  IndexCreationSteps steps;
  steps.kind = "text";
  steps.scratch_path = build_path;
  steps.check = [&](const State& state) { check_text_request(state.catalog, table, column); };
  steps.build = [&](State& state) {
    generation = state.committed_version;
    counts = write_text_from_canonical(build_path, index_build_temp_dir(shared.path, shared.options.memory),
                                       generation, shared.options.memory.maintenance_pool_bytes,
                                       state.blobs_dir, table, column, state.catalog.table(table)->epoch,
                                       state.primary, state.segment_readers);
  };
  steps.declare = [&](schema::TableSchema& schema) { schema.text_indexes.push_back(schema::TextIndexDef{column}); };
  steps.setup = [&](State& state) {
    search::TextIdx index = install_text_run(shared.path, build_path, index_path, table, column, generation, counts);
    state.text.insert_or_assign(IndexKey{table, column}, std::move(index));
  };
  create_derived_index(shared, table, column, steps);
}

}  // namespace vorlakdb::db
