/*
 * Recovers each vector index at open from its published files and the stored records, and builds,
 * writes and installs vector index files. The runs listed in the manifest are tried first, then
 * the single base file. Whichever loads becomes a `Reused` carrying its published generation G and
 * covered generation K, and `catch_up` replays the records newer than the files and retires the
 * nodes of vanished records. When neither loads, the index is built from the rows and, if the open
 * is writable and the index is non-empty, dumped as a base file. The retained deltas of all vector
 * indexes together are held within the index delta pool.
 */
#include "db/vector_build.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/cleanup.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "search/vector_legacy.h"
#include "storage/layout.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;

// A wrapped sum is smaller than `a`: for example, UINT64_MAX - 1 plus 5 wraps to 3, which is below
// `a`, so UINT64_MAX is returned.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Calls `visit(node, id)` for every node of `run` that is its id's live
// node.
template <typename Visit>
void for_each_live_node(const search::MappedHnsw& run, Visit&& visit) {
  // A node counts only when it is not dead and is still the one `live_node` gives for its id, so
  // an id with several nodes is visited once.
  for (uint32_t node = 0; node < run.node_count(); ++node) {
    if (run.is_dead(node)) continue;
    std::string_view id = run.node_id(node);
    if (run.live_node(id) == node) visit(node, id);
  }
}

// The published files an index is reused from, with G and K.
struct Reused {
  search::VecIdx index;
  // The generation of the manifest or base file the index was published at.
  uint64_t published = 0;  // G
  // Versions at or below K are already reflected by every reused run, and `catch_up` skips them.
  uint64_t covered = 0;    // K
};

// The runs the manifest lists, combined oldest first; nothing when the
// manifest or any run is unusable.
std::optional<Reused> load_listed_runs(const std::string& db_path, std::string_view table,
                                       const schema::VectorIndexDef& def, uint64_t committed) {
  std::string bytes;
  // A missing or unreadable manifest is not an error; the caller falls back to the base file.
  if (platform::read_file(vidx_manifest_path(db_path, table, def.column), bytes) != 0) {
    return std::nullopt;
  }
  std::optional<DerivedRunManifest> manifest;
  try {
    manifest = DerivedRunManifest::decode(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
  // The manifest must describe this vector index, be no newer than the committed version, and list
  // at least one run.
  if (manifest->kind != DerivedKind::Vector || manifest->table != table ||
      manifest->column != def.column || manifest->generation > committed ||
      manifest->runs.empty()) {
    return std::nullopt;
  }
  try {
    search::VecIdx combined(def);
    // `previous` requires the runs in non-decreasing generation order, none newer than
    // `committed`; for example, generations 5, 5, 9 pass, while 9 followed by 5 is refused.
    uint64_t previous = 0;
    const std::string dir = vectors_dir(db_path);
    for (const DerivedRunMeta& meta : manifest->runs) {
      if (meta.generation < previous || meta.generation > committed) return std::nullopt;
      auto [one, generation] =
          search::VecIdx::load_mmap_file(durable::join(dir, meta.file), table, def.column, def);
      // The generation stamped inside the run file must equal its manifest entry.
      if (generation != meta.generation) return std::nullopt;
      previous = meta.generation;
      // A newer run supersedes every older copy of its ids.
      for_each_live_node(*one.mapped().front(),
                         [&](uint32_t, std::string_view id) { combined.remove(id); });
      // Removing the ids first and then appending leaves one live copy of each id, the one in the
      // newest run.
      combined.append_runs(std::move(one));
    }
    // K is the older of the manifest generation and the first run's generation; for example, runs
    // at 12 and 30 under a manifest at 30 give G = 30 and K = 12.
    const uint64_t first = manifest->runs.front().generation;
    return Reused{std::move(combined), manifest->generation,
                  std::min(manifest->generation, first)};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The base file, in either format; nothing when it is unusable.
std::optional<Reused> load_base_file(const std::string& db_path, const schema::TableSchema& table,
                                     const schema::VectorIndexDef& def, uint64_t committed) {
  try {
    auto [index, generation] =
        search::load_base_vidx_file(vidx_path(db_path, table.name, def.column), table.name,
                                    def.column, def);
    // A base file stamped newer than the committed version is not reused.
    if (generation > committed) return std::nullopt;
    // An older-format graph becomes the live graph, which takes the
    // column's vectors from now on: it must have their dimension.
    const schema::Column* column = table.column(def.column);
    const search::HnswIndex& live = index.live();
    // An empty graph has no dimension to compare, so it is kept whatever the column declares;
    // otherwise the column must exist and declare the graph's dimension.
    if (live.node_count() > 0 &&
        (column == nullptr || column->dim != std::optional<uint64_t>(live.store().dim()))) {
      return std::nullopt;
    }
    return Reused{std::move(index), generation, generation};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Flushes the live graph of `index` as a new run stamped `committed`.
void flush_live_run(const std::string& db_path, std::string_view table,
                    const schema::VectorIndexDef& def, uint64_t committed, search::VecIdx& index) {
  // Every flush of this index writes to the name `vidx_run_filename` gives and stamps the run with
  // `committed`.
  const std::string path = durable::join(vectors_dir(db_path), vidx_run_filename(table, def.column));
  index.flush_delta_mmap(path, table, def.column, def, committed);
}

// Replays into `r.index` what the table's records changed after its files
// were published, and hides the nodes of records that are gone. Returns
// whether a run was flushed.
bool catch_up(const std::string& db_path, const schema::TableSchema& table,
              const schema::VectorIndexDef& def, const PrimaryIdx& primary,
              const SegmentReaders& segments, uint64_t committed,
              const memory::MemoryOptions& memory, Reused& r) {
  search::VecIdx& index = r.index;
  const std::string blobs = durable::join(db_path, layout::kBlobsDir);
  // Seen flags of the runs present now; runs a flush adds come after them.
  const size_t scanned_runs = index.mapped().size();
  std::vector<std::vector<uint8_t>> seen(scanned_runs);
  for (size_t i = 0; i < scanned_runs; ++i) seen[i].assign(index.mapped()[i]->node_count(), 0);

  bool flushed = false;
  ScanInterruptCheck interrupt;
  PrimaryTableScan scan(primary, table.name);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();

    const std::string_view id = scan.id();
    const VersionEntry& latest = scan.versions().back();
    const uint64_t v = latest.version;
    // Versions at or below the epoch belong to an earlier table of this
    // name: for this index the record does not exist.
    const bool put = !latest.is_tombstone() && v > table.epoch;
    // Only records that exist mark nodes, so the nodes of deleted or epoch-shadowed records stay
    // unmarked.
    if (put) {
      for (size_t i = 0; i < scanned_runs; ++i) {
        if (std::optional<uint32_t> node = index.mapped()[i]->live_node(id)) seen[i][*node] = 1;
      }
    }
    if (v <= r.covered) continue;
    if (v <= r.published) {
      // The files hold this version. A run written at or after it holds the
      // row as it is now. A run written before it may hold the row still:
      // a put that left the vector as it was (another column changed, or
      // the row deleted and put back with it) keeps the node where it was.
      // Only the record tells, so only then is it read.
      const search::MappedHnsw* holder = nullptr;
      // The search runs from the newest run backwards and stops at the first one with a live node
      // for the id.
      for (auto run = index.mapped().rbegin(); run != index.mapped().rend() && holder == nullptr; ++run) {
        if ((*run)->live_node(id).has_value()) holder = run->get();
      }
      // A holder written at or after v already has the row as it is now; for example, with v = 15
      // a holder at 18 is skipped, while a holder at 12 makes the record be read.
      if (holder != nullptr && holder->generation() >= v) continue;
      // When no run holds the id or the record is deleted, the id is removed without reading the
      // record.
      if (holder == nullptr || !put) {
        index.remove(id);
        continue;
      }
    } else if (!put) {
      // For a version newer than the files, a deletion only removes the id.
      index.remove(id);
      continue;
    }
    // The record decides: a Vector value is inserted into the live graph, and anything else
    // removes the id.
    const Record record = read_record_kind(&blobs, segments, latest);
    const auto it = record.find(def.column);
    if (it != record.end() && it->second.tag() == Value::Tag::Vector) {
      index.insert(id, it->second.as_vector());
    } else {
      index.remove(id);
    }
    // Once the delta reaches the pool, the live graph is flushed as a run stamped `committed`
    // before the scan goes on.
    if (index.delta_memory_bytes() >= memory.index_delta_pool_bytes) {
      flush_live_run(db_path, table.name, def, committed, index);
      flushed = true;
    }
  }

  // Only the runs present before the scan are swept; runs added by flushes have no seen flags.
  for (size_t i = 0; i < scanned_runs; ++i) {
    search::MappedHnsw& run = *index.mapped()[i];
    std::vector<std::string> stale;
    for_each_live_node(run, [&](uint32_t node, std::string_view id) {
      if (seen[i][node] == 0) stale.emplace_back(id);
    });
    // The ids are copied out first, so retiring does not happen while the run's nodes are being
    // visited.
    for (const std::string& id : stale) run.retire(id);
  }
  return flushed;
}

}  // namespace

// There is one entry per mapped run, in the index's order, each with level 0 and the run's file
// name, size and stamped generation.
std::vector<DerivedRunMeta> vector_run_metas(const search::VecIdx& index) {
  std::vector<DerivedRunMeta> metas;
  metas.reserve(index.mapped().size());
  for (const auto& run : index.mapped()) {
    metas.push_back(DerivedRunMeta{run->file_name(), 0, run->file_size(), run->generation()});
  }
  return metas;
}

void publish_vector_index_manifest(const std::string& db_path, std::string_view table,
                                   std::string_view column, uint64_t generation,
                                   search::VecIdx& index) {
  std::optional<uint64_t> published;
  publish_vector_manifest(db_path, table, column, generation, vector_run_metas(index), published);
}

Error vector_build_limit_error(std::string_view table, std::string_view column,
                               uint64_t budget_bytes, VectorBuildLimitText text) {
  const std::string name = std::string(table) + "." + std::string(column);
  // The Create wording names only the option; the other wording also gives the budget in bytes.
  if (text == VectorBuildLimitText::Create) {
    return Error::with_text(ErrorKind::MemoryLimit,
                            "building vector index " + name + " exceeds memory.maintenance_pool_bytes");
  }
  return Error::with_text(ErrorKind::MemoryLimit,
                          "building vector index " + name + " exceeds the " + std::to_string(budget_bytes) +
                              "-byte maintenance pool; raise memory.maintenance_pool_bytes");
}

// The scan inserts every live Vector value in id order, and the first insert that takes the delta
// above `budget_bytes` throws the limit error.
search::VecIdx build_vector_index_from_rows(const std::string& blobs_dir,
                                            const schema::TableSchema& table,
                                            const schema::VectorIndexDef& def,
                                            const PrimaryIdx& primary,
                                            const SegmentReaders& segments, uint64_t budget_bytes,
                                            VectorBuildLimitText text) {
  search::VecIdx index(def);
  ScanInterruptCheck interrupt;
  PrimaryTableScan scan(primary, table.name);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();
    const VersionEntry& newest = scan.versions().back();
    if (newest.version <= table.epoch || newest.is_tombstone()) continue;
    const Record record = read_record_kind(&blobs_dir, segments, newest);
    const auto it = record.find(def.column);
    if (it == record.end() || it->second.tag() != Value::Tag::Vector) continue;
    index.insert(scan.id(), it->second.as_vector());
    if (index.delta_memory_bytes() <= budget_bytes) continue;
    throw vector_build_limit_error(table.name, def.column, budget_bytes, text);
  }
  return index;
}

search::VecIdx install_vector_base_file(const std::string& db_path, std::string_view table,
                                        const schema::VectorIndexDef& def, uint64_t generation,
                                        const search::VecIdx& built,
                                        std::string_view wrong_generation) {
  const std::string target = vidx_path(db_path, table, def.column);
  // The dump is written under ".tmp" and renamed over the base file, so the base file is never
  // seen half written.
  const std::string temp = target + ".tmp";  // "<stem>.vidx.tmp"
  // A failed dump or rename removes the temporary file and rethrows.
  try {
    search::VecIdx::dump_file(built, temp, table, def.column, def, generation);
    if (int err = platform::rename_path(temp, target)) throw Error::io(err);
  } catch (...) {
    (void)platform::unlink_path(temp);
    throw;
  }
  // The directory sync makes the rename durable before the file is reloaded and published.
  durable::fsync_dir(vectors_dir(db_path));
  auto [loaded, loaded_generation] = search::VecIdx::load_mmap_file(target, table, def.column, def);
  // The reload must carry the generation just written; otherwise the caller's `wrong_generation`
  // text is thrown as Corrupt.
  if (loaded_generation != generation) throw Error::corrupt(std::string(wrong_generation));
  publish_vector_index_manifest(db_path, table, def.column, generation, loaded);
  // Removing run files the new manifest no longer lists is best effort, and an Error here does not
  // fail the install.
  try {
    cleanup_vector_run_orphans(db_path, table, def.column, vector_run_metas(loaded));
  } catch (const Error&) {
    // Runs the manifest no longer lists are removed again by the next cleanup.
  }
  return std::move(loaded);
}

search::VecIdx write_frozen_vector_run(const std::string& db_path, const std::string& staging,
                                       const std::string& path, std::string_view table,
                                       const schema::VectorIndexDef& def,
                                       const search::VecIdx& frozen, uint64_t generation,
                                       std::string_view wrong_generation) {
  // Only a failed dump removes the staging file; after the rename, a failed reload or a generation
  // mismatch removes the file at `path` instead.
  try {
    search::VecIdx::dump_file(frozen, staging, table, def.column, def, generation);
  } catch (...) {
    (void)platform::unlink_path(staging);
    throw;
  }
  if (int err = platform::rename_path(staging, path)) throw Error::io(err);
  durable::fsync_dir(vectors_dir(db_path));
  std::optional<std::pair<search::VecIdx, uint64_t>> loaded;
  try {
    loaded.emplace(search::VecIdx::load_mmap_file(path, table, def.column, def));
  } catch (...) {
    (void)platform::unlink_path(path);
    throw;
  }
  if (loaded->second != generation) {
    (void)platform::unlink_path(path);
    throw Error::corrupt(std::string(wrong_generation));
  }
  return std::move(loaded->first);
}

IndexMap<search::VecIdx> load_or_build_vector_indexes(const std::string& db_path,
                                                      std::span<const schema::TableSchema> tables,
                                                      const PrimaryIdx& primary,
                                                      const SegmentReaders& segments,
                                                      uint64_t committed, bool read_only,
                                                      const memory::MemoryOptions& memory) {
  IndexMap<search::VecIdx> out;
  // `retained` totals the delta memory of every index handled so far, so the pool bounds all
  // vector indexes together rather than each one.
  uint64_t retained = 0;
  for (const schema::TableSchema& table : tables) {
    for (const schema::VectorIndexDef& def : table.vector_indexes) {
      // The listed runs are preferred, and the base file is tried only when they are unusable.
      std::optional<Reused> reused = load_listed_runs(db_path, table.name, def, committed);
      if (!reused) reused = load_base_file(db_path, table, def, committed);

      std::optional<search::VecIdx> index;
      if (reused) {
        // Orphaned run files are removed only on a writable open, before catch-up can add new
        // runs.
        if (!read_only) {
          cleanup_vector_run_orphans(db_path, table.name, def.column,
                                     vector_run_metas(reused->index));
        }
        const bool flushed =
            catch_up(db_path, table, def, primary, segments, committed, memory, *reused);
        // When catch-up flushed, the remaining live graph is flushed too, a manifest listing every
        // run is published at `committed`, and the directory is synced.
        if (flushed && !read_only) {
          flush_live_run(db_path, table.name, def, committed, reused->index);
          publish_vector_index_manifest(db_path, table.name, def.column, committed, reused->index);
          durable::fsync_dir(vectors_dir(db_path));
        }
        index = std::move(reused->index);
      } else {
        search::VecIdx built =
            build_one_vector_index(durable::join(db_path, layout::kBlobsDir), table, def, primary,
                                   segments, memory.maintenance_pool_bytes);
        // A read-only open, or a build whose `total_len()` is 0, keeps the in-memory index;
        // otherwise the index is dumped as the base file and reloaded.
        if (read_only || built.total_len() == 0) {
          index = std::move(built);
        } else {
          index = install_vector_base_file(db_path, table.name, def, committed, built,
                                           "rebuilt vector index has the wrong generation");
        }
      }

      // The check runs after each index, so the open fails at the first index that pushes the
      // running total past the pool.
      retained = add_saturating(retained, index->delta_memory_bytes());
      if (retained > memory.index_delta_pool_bytes) {
        throw Error::with_text(ErrorKind::MemoryLimit,
                               "vector index deltas need an estimated " + std::to_string(retained) +
                                   " bytes, exceeding memory.index_delta_pool_bytes (" +
                                   std::to_string(memory.index_delta_pool_bytes) + ")");
      }
      out.insert_or_assign(IndexKey{table.name, def.column}, std::move(*index));
    }
  }
  return out;
}

}  // namespace vorlakdb::db
