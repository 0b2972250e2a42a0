/*
 * Checks before a rewrite whether the derived indexes can be rebuilt, and rebuilds them after it.
 * Both checks only read and throw: the first looks at vector definitions alone, the second bounds
 * each vector rebuild's memory from the live ids the current index holds. The rebuild takes the
 * catalog, committed version, primary layers and segment readers under one read lock, then builds
 * the secondary (when asked), text and vector maps in turn from that snapshot. Each map is swapped
 * in under a short write lock, and the directory syncs come after all three swaps.
 */
#include "maintain/derived_rebuild.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/directory.h"
#include "db/text_build.h"
#include "db/vector_build.h"
#include "index/index_files.h"
#include "index/primary_index.h"
#include "index/secondary_load.h"
#include "storage/layout.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

void check_derived_rebuild_fits(std::span<const schema::TableSchema> tables, uint64_t budget) {
  // Secondary and text builds spill to disk within any budget; a vector
  // build holds its graph and stops with MemoryLimit once it passes the
  // budget, which only the rows can tell. What the vector file cannot
  // store is known now.
  (void)budget;
  for (const schema::TableSchema& table : tables) {
    for (const schema::VectorIndexDef& def : table.vector_indexes) {
      // Example: m = 4294967295 passes, while m = 4294967296 is one above UINT32_MAX and is
      // refused.
      if (def.m > UINT32_MAX || def.ef_construction > UINT32_MAX) {
        throw Error::invalid_argument("vector index " + table.name + "." + def.column +
                                      " cannot be rebuilt: its m or ef_construction does not fit "
                                      "the vector index file");
      }
    }
  }
}

void check_vector_rebuild_fits(const db::State& state, uint64_t budget) {
  for (const schema::TableSchema& table : state.catalog.tables) {
    for (const schema::VectorIndexDef& def : table.vector_indexes) {
      const auto it = state.vector.find(db::IndexKey(table.name, def.column));
      const schema::Column* column = table.column(def.column);
      // A definition without an index in the state or without its column is skipped, not refused.
      if (it == state.vector.end() || column == nullptr) continue;
      // The rebuild inserts every live vector the index holds now into a
      // new graph and charges its estimate after each insert; the bound
      // covers each of those charges.
      const search::VecIdx::LiveIds live = it->second.live_ids();
      // An empty index passes even a zero budget, since no insert charges anything.
      if (live.count == 0) continue;
      // The column's declared dimension wins; a column without one falls back to the dimension the
      // live index reports.
      const uint64_t dim = column->dim ? *column->dim : it->second.dimension();
      const uint64_t bound =
          search::VecIdx::build_memory_bound(def, dim, live.count, live.id_bytes, budget);
      // A bound equal to the budget passes; only a bound strictly above it throws.
      if (bound > budget) {
        throw db::vector_build_limit_error(table.name, def.column, budget,
                                           db::VectorBuildLimitText::Rebuild);
      }
    }
  }
}

void rebuild_derived_indexes_after_rewrite(db::Shared& shared, bool rebuild_secondary) {
  const std::string indexes = db::indexes_dir(shared.path);
  const std::string vectors = db::vectors_dir(shared.path);
  // Created before any build, since every builder writes its files into these directories.
  durable::create_dirs(indexes);
  durable::create_dirs(vectors);

  // What the builds read, copied under the read lock.
  uint64_t generation = 0;
  std::vector<schema::TableSchema> tables;
  db::PrimaryIdx primary;
  db::SegmentReaders readers;
  {
    auto state = shared.state.read();
    // A build reads only segments and layers, so rows still in a delta would be lost; this is a
    // caller error, thrown as logic_error rather than an engine Error.
    if (!state->primary.delta().empty() || state->primary.frozen() != nullptr) {
      throw std::logic_error("derived indexes are rebuilt from checkpointed rows only");
    }
    // Every rebuilt index is stamped with this version as its generation.
    generation = state->committed_version;
    tables = state->catalog.tables;
    // The local index gets the layer list and generation, so the builds resolve rows without
    // holding the state lock.
    primary.mutable_layers() = state->primary.layers();
    primary.set_generation(state->primary.generation());
    readers = state->segment_readers;
  }

  if (rebuild_secondary) {
    // A fresh map: an index no longer in the catalog drops out on the swap, and a throwing build
    // leaves the state's old map untouched.
    db::IndexMap<db::SecIdx> rebuilt;
    for (const schema::TableSchema& table : tables) {
      for (const schema::IndexDef& def : table.indexes) {
        // Keyed by table and column, so a repeated definition keeps only its last build.
        rebuilt.insert_or_assign(
            db::IndexKey{table.name, def.column},
            db::rebuild_secondary_index(shared.path, db::sidx_path(shared.path, table.name, def.column), table,
                                        def.column, generation, primary, readers,
                                        shared.options.memory));
      }
    }
    // The write lock lives only for this assignment.
    shared.state.write()->secondary = std::move(rebuilt);
  }

  {
    db::IndexMap<search::TextIdx> rebuilt;
    for (const schema::TableSchema& table : tables) {
      for (const schema::TextIndexDef& def : table.text_indexes) {
        rebuilt.insert_or_assign(db::IndexKey{table.name, def.column},
                                 db::rebuild_text_index(shared.path, table, def.column, generation, primary,
                                                        readers, shared.options.memory));
      }
    }
    shared.state.write()->text = std::move(rebuilt);
  }

  {
    // Vector builds get only the maintenance pool as their budget, while secondary and text builds
    // get the whole memory options.
    const std::string blobs = durable::join(shared.path, layout::kBlobsDir);
    db::IndexMap<search::VecIdx> rebuilt;
    for (const schema::TableSchema& table : tables) {
      for (const schema::VectorIndexDef& def : table.vector_indexes) {
        // The built graph is released once its file is mapped back.
        search::VecIdx index = db::install_vector_base_file(
            shared.path, table.name, def, generation,
            db::build_one_vector_index(blobs, table, def, primary, readers,
                                       shared.options.memory.maintenance_pool_bytes),
            "rewritten vector index has the wrong generation");
        rebuilt.insert_or_assign(db::IndexKey{table.name, def.column}, std::move(index));
      }
    }
    shared.state.write()->vector = std::move(rebuilt);
  }

  // Reached only when all three kinds were swapped; an earlier throw skips both syncs.
  durable::fsync_dir(indexes);
  durable::fsync_dir(vectors);
}

}  // namespace vorlakdb::maintain
