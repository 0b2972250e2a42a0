// Adding a vector index to a populated table, in the frame of
// index_creation.h.
//
// The graph is built in memory from the committed records before the
// catalog is published, so a refused or failed build leaves nothing behind.
// Once the catalog declares the index, a table without any vector gets the
// empty in-memory index and no file; otherwise the graph is written under
// the index file's name with the extension "vidx.tmp", renamed into place,
// mapped back and listed as the index's one run in its run manifest, and
// the mapped index is installed (the in-memory graph is dropped). A failure
// of that setup fences writes: the catalog already promises the index, and
// the reopen builds it again.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "db/shared.h"
#include "db/vector_build.h"
#include "search/vector_index.h"
#include "txn/index_creation.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// The checks against the catalog, in order.
void check_vector_request(const schema::Catalog& catalog, const std::string& table, const std::string& column,
                          const schema::VectorIndexDef& def) {
  const schema::TableSchema& schema = check_indexed_column(catalog, table, column, ColumnType::Vector, "vector");
  for (const schema::VectorIndexDef& existing : schema.vector_indexes) {
    if (existing.column == column) {
      throw Error::invalid_argument("vector index on " + table + "." + column + " already exists");
    }
  }
  if (def.m < 1 || def.m > 256) throw Error::invalid_argument("m must be between 1 and 256");
  // The index file stores ef_construction in 32 bits; refused here, before
  // the catalog is published, rather than when the file is written.
  if (def.ef_construction > UINT32_MAX) {
    throw Error::invalid_argument("ef_construction must be at most 4294967295 (vector index on " + table + "." +
                                  column + ")");
  }
}

}  // namespace

void Db::create_vector_index(std::string_view table_name, std::string_view column_name,
                             const schema::VectorIndexDef& requested) const {
  Shared& shared = *shared_;
  const std::string table(table_name);
  const std::string column(column_name);
  schema::VectorIndexDef def = requested;
  def.column = column;
  std::optional<search::VecIdx> built;
  IndexCreationSteps steps;
  steps.kind = "vector";
  steps.check = [&](const State& state) { check_vector_request(state.catalog, table, column, def); };
  steps.build = [&](State& state) {
    built.emplace(build_vector_index_from_rows(state.blobs_dir, *state.catalog.table(table), def, state.primary,
                                               state.segment_readers,
                                               shared.options.memory.maintenance_pool_bytes,
                                               VectorBuildLimitText::Create));
  };
  steps.declare = [&](schema::TableSchema& schema) { schema.vector_indexes.push_back(def); };
  steps.setup = [&](State& state) {
    // The definition as the installed catalog holds it.
    const schema::VectorIndexDef* installed = nullptr;
    if (const schema::TableSchema* schema = state.catalog.table(table)) {
      for (const schema::VectorIndexDef& d : schema->vector_indexes) {
        if (d.column == column) installed = &d;
      }
    }
    if (installed == nullptr) throw std::logic_error("published vector index definition is missing");
    if (built->total_len() == 0) {
      state.vector.insert_or_assign(IndexKey{table, column}, std::move(*built));
      return;
    }
    search::VecIdx loaded = install_vector_base_file(shared.path, table, *installed, state.committed_version, *built,
                                                     "vector index file: generation mismatch");
    built.reset();
    state.vector.insert_or_assign(IndexKey{table, column}, std::move(loaded));
  };
  create_derived_index(shared, table, column, steps);
}

}  // namespace vorlakdb::db
