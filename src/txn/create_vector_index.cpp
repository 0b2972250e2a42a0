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
#include <vector>

#include "db/shared.h"
#include "db/vector_build.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "search/vector_index.h"
#include "storage/run_manifest.h"
#include "txn/index_creation.h"
#include "util/durable.h"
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

// "<stem>.vidx" -> "<stem>.vidx.tmp".
std::string temporary_path(const std::string& index_path) {
  const size_t dot = index_path.find_last_of('.');
  return index_path.substr(0, dot) + ".vidx.tmp";
}

// Writes `built` as the index file, maps it back, publishes its run
// manifest and removes the index's run files the manifest does not list.
// Returns the mapped index. A failure removes the temporary file.
search::VecIdx publish_vector_file(const Shared& shared, const search::VecIdx& built, const std::string& table,
                                   const std::string& column, const schema::VectorIndexDef& def,
                                   uint64_t generation) {
  const std::string index_path = vidx_path(shared.path, table, column);
  const std::string build_path = temporary_path(index_path);
  try {
    search::VecIdx::dump_file(built, build_path, table, column, def, generation);
    if (int err = platform::rename_path(build_path, index_path)) throw Error::io(err);
  } catch (...) {
    (void)platform::unlink_path(build_path);
    throw;
  }
  durable::fsync_dir(vectors_dir(shared.path));
  search::VecIdx loaded = search::VecIdx::load_mmap_file(index_path, table, column, def).first;

  std::vector<run_manifest::DerivedRunMeta> runs;
  for (const auto& run : loaded.mapped()) {
    runs.push_back(run_manifest::DerivedRunMeta{run->file_name(), 0, run->file_size(), run->generation()});
  }
  std::optional<uint64_t> published;
  publish_vector_manifest(shared.path, table, column, generation, runs, published);
  try {
    cleanup_vector_run_orphans(shared.path, table, column, runs);
  } catch (const Error&) {
    // Leftover runs are removed again by the next cleanup.
  }
  return loaded;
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
    built.emplace(build_vector_index_from_rows(*state.catalog.table(table), def, state.primary, state.blobs_dir,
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
    search::VecIdx loaded =
        publish_vector_file(shared, *built, table, column, *installed, state.committed_version);
    built.reset();
    state.vector.insert_or_assign(IndexKey{table, column}, std::move(loaded));
  };
  create_derived_index(shared, table, column, steps);
}

}  // namespace vorlakdb::db
