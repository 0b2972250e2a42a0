#include "db/close.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/directory.h"
#include "db/text_build.h"
#include "db/vector_build.h"
#include "index/index_files.h"
#include "index/secondary_index.h"
#include "index/secondary_load.h"
#include "platform/fs.h"
#include "search/text_run.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

using run_manifest::DerivedRunMeta;

// Syncs the WAL writer when it holds appended commits not yet synced. A
// failure fences writes: the commits it was to make durable are visible,
// and whether they reached the disk is unknown.
void final_wal_sync(Shared& shared, WalState& wal) {
  if (!wal.writer.has_value() || !wal.writer->dirty()) return;
  try {
    wal.writer->sync_data();
  } catch (const Error& e) {
    fence_after_wal_sync_failure(shared, sync_error_text(e));
  }
}

// The length of the file at `path`. Throws Io.
uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (int err = platform::stat_path(path, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

std::vector<DerivedRunMeta> run_metas(const SecIdx& index) {
  std::vector<DerivedRunMeta> metas;
  metas.reserve(index.runs().size());
  for (const SecRun& run : index.runs()) metas.push_back(run.meta);
  return metas;
}

// Publishes the run manifest of an index at `generation`, unless a frozen
// delta is pending: its entries are in no run, so the manifest keeps its
// earlier generation and the next open rebuilds the index.
void publish_unless_frozen(const std::string& db_path, const IndexKey& key, const SecIdx& index,
                           uint64_t generation) {
  if (index.frozen() != nullptr) return;
  const std::vector<DerivedRunMeta> metas = run_metas(index);
  publish_secondary_manifest(db_path, key.first, key.second, generation, metas);
}

// Where one live delta run of an index goes, in "indexes": the base run
// `base_path` names when the index has no run (level 255), else a new
// level-0 run name.
struct DeltaRunPlace {
  std::string name;
  std::string target;
  uint8_t level = 0;
};

DeltaRunPlace delta_run_place(const Shared& shared, bool base, const std::string& base_path,
                              std::string run_name) {
  DeltaRunPlace place;
  place.name = base ? base_path.substr(base_path.rfind('/') + 1) : std::move(run_name);
  place.target = durable::join(indexes_dir(shared.path), place.name);
  place.level = base ? run_manifest::kUnpickedLevel : 0;
  return place;
}

// Writes one run through `write` (temporary path, scratch directory, byte
// budget) into "<target>.tmp", renames it to the target and opens it. The
// temporary file is removed when the write or the rename fails.
template <typename Write>
std::pair<DerivedRunMeta, std::shared_ptr<const paged::PagedIndex>> place_delta_run(
    const Shared& shared, const DeltaRunPlace& place, uint64_t generation, Write&& write) {
  const std::string temp = place.target + ".tmp";
  const uint64_t budget = std::max<uint64_t>(shared.options.memory.maintenance_pool_bytes, 1);
  try {
    write(temp, index_build_temp_dir(shared.path, shared.options.memory), budget);
    if (int err = platform::rename_path(temp, place.target); err != 0) throw Error::io(err);
  } catch (...) {
    (void)platform::unlink_path(temp);
    throw;
  }
  DerivedRunMeta meta;
  meta.file = place.name;
  meta.level = place.level;
  meta.bytes = file_length(place.target);
  meta.generation = generation;
  return {std::move(meta), paged::PagedIndex::open(place.target)};
}

// Writes the live delta of `index` as one run at `generation` and adds the
// run to the index; the live delta is emptied. Throws without changing the
// index on any failure.
void write_live_delta_run(const Shared& shared, const IndexKey& key, SecIdx& index,
                          uint64_t generation) {
  const DeltaRunPlace place =
      delta_run_place(shared, index.runs().empty(), sidx_path(shared.path, key.first, key.second),
                      sidx_run_filename(key.first, key.second, 0));
  auto [meta, run] = place_delta_run(
      shared, place, generation,
      [&](const std::string& temp, const std::string& scratch, uint64_t budget) {
        write_secondary_delta_run(temp, scratch, generation, budget, index.inserts(),
                                  index.deletes());
      });
  validate_secondary_run(*run);
  index.append_run(SecRun{std::move(meta), std::move(run)});
  index.set_generation(generation);
  index.clear_live();
}

// Writes the live delta of a text index as one run at `generation`, adds
// the run and folds the delta into the index's base. Throws without
// changing the index on any failure before the run is added.
void write_live_text_run(const Shared& shared, const IndexKey& key, search::TextIdx& index,
                         uint64_t generation) {
  const DeltaRunPlace place =
      delta_run_place(shared, index.runs().empty(), tidx_path(shared.path, key.first, key.second),
                      tidx_run_filename(key.first, key.second, 0));
  auto [meta, run] = place_delta_run(
      shared, place, generation,
      [&](const std::string& temp, const std::string& scratch, uint64_t budget) {
        index.write_delta_paged(temp, scratch, generation, budget);
      });
  search::text::validate_run(*run);
  index.append_run(search::TextRun{std::move(meta), std::move(run)});
  index.freeze_delta(generation);
}

// Writes what a vector index holds only in memory and republishes its
// manifest at `generation`. A frozen generation left by a publication that
// did not complete is written first, as the run its publication would have
// made (at its own generation), and adopted; then the live graph becomes
// one more run at `generation`. The first file an index gets is its base
// file. So no file is ever stamped with a generation whose vectors it does
// not hold, and the manifest lists every vector of the index.
void write_vector_index(const Shared& shared, const schema::TableSchema& table,
                        const schema::VectorIndexDef& def, search::VecIdx& index,
                        uint64_t generation) {
  auto next_path = [&] {
    return index.mapped().empty()
               ? vidx_path(shared.path, table.name, def.column)
               : durable::join(vectors_dir(shared.path), vidx_run_filename(table.name, def.column));
  };
  if (std::shared_ptr<const search::VecIdx> frozen = index.frozen()) {
    const std::string path = next_path();
    search::VecIdx loaded =
        write_frozen_vector_run(shared.path, path + ".tmp", path, table.name, def, *frozen,
                                *index.frozen_generation(), "closing vector run has the wrong generation");
    index.publish_frozen_loaded(frozen, std::move(loaded));
  }
  if (index.delta_memory_bytes() != 0) {
    index.flush_delta_mmap(next_path(), table.name, def.column, def, generation);
  }
  publish_vector_index_manifest(shared.path, table.name, def.column, generation, index);
}

}  // namespace

void consolidate_derived_indexes(Shared& shared, const CommitGuard& held) {
  (void)held;  // proof that the caller holds the commit mutex
  durable::create_dirs(indexes_dir(shared.path));
  durable::create_dirs(vectors_dir(shared.path));

  auto state = shared.state.write();
  const uint64_t generation = state->committed_version;

  for (auto& [key, index] : state->secondary) {
    if (!index.live_empty()) {
      write_live_delta_run(shared, key, index, generation);
    } else {
      index.set_generation(generation);
    }
    publish_unless_frozen(shared.path, key, index, generation);
  }

  for (auto& [key, index] : state->text) {
    // A pending frozen delta is in no run: the manifest keeps its earlier
    // generation, so the next open rebuilds the index.
    const bool frozen = index.frozen() != nullptr;
    if (index.delta_memory_bytes() != 0) {
      write_live_text_run(shared, key, index, generation);
    } else if (!frozen) {
      index.freeze_delta(generation);
    }
    if (!frozen) publish_text_index_manifest(shared.path, key.first, key.second, generation, index);
  }

  for (const schema::TableSchema& table : state->catalog.tables) {
    for (const schema::VectorIndexDef& def : table.vector_indexes) {
      auto it = state->vector.find(IndexKey{table.name, def.column});
      if (it != state->vector.end()) write_vector_index(shared, table, def, it->second, generation);
    }
  }

  if (!state->secondary.empty() || !state->text.empty()) {
    durable::fsync_dir(indexes_dir(shared.path));
  }
  if (!state->vector.empty()) durable::fsync_dir(vectors_dir(shared.path));
}

namespace {
testing_hooks::DuringClose during_close = nullptr;
}  // namespace

namespace testing_hooks {
void set_during_close(DuringClose hook) { during_close = hook; }
}  // namespace testing_hooks

void close_db(Db& db) {
  const std::shared_ptr<Shared> shared = db.shared();
  if (shared == nullptr) return;

  db.stop_threads();

  CommitGuard commit = shared->commit.lock();
  // Marked closed while the commit mutex is held: a commit that took the
  // mutex before has appended and is covered by the sync below; one that
  // takes it after finds the mark before it appends and fails, so nothing
  // reaches the WAL after its last sync.
  shared->closed.store(true, std::memory_order_release);
  final_wal_sync(*shared, *commit);
  if (during_close != nullptr) during_close();
  if (shared->options.read_only) return;
  try {
    consolidate_derived_indexes(*shared, commit);
  } catch (const Error&) {
    // Indexes not republished keep their manifests and earlier generation;
    // the next open rebuilds them from the stored records.
  }
}

}  // namespace vorlakdb::db
