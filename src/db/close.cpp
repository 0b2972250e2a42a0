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

// Writes the live delta of `index` as one run at `generation` and adds the
// run to the index; the live delta is emptied. Throws without changing the
// index on any failure.
void write_live_delta_run(const Shared& shared, const IndexKey& key, SecIdx& index,
                          uint64_t generation) {
  const bool base = index.runs().empty();
  std::string name;
  if (base) {
    const std::string path = sidx_path(shared.path, key.first, key.second);
    name = path.substr(path.rfind('/') + 1);
  } else {
    name = sidx_run_filename(key.first, key.second, 0);
  }
  const std::string target = durable::join(indexes_dir(shared.path), name);
  const std::string temp = target + ".tmp";

  const uint64_t budget = std::max<uint64_t>(shared.options.memory.maintenance_pool_bytes, 1);
  try {
    write_secondary_delta_run(temp, index_build_temp_dir(shared.path, shared.options.memory),
                              generation, budget, index.inserts(), index.deletes());
    if (int err = platform::rename_path(temp, target); err != 0) throw Error::io(err);
  } catch (...) {
    (void)platform::unlink_path(temp);
    throw;
  }

  DerivedRunMeta meta;
  meta.file = name;
  meta.level = base ? run_manifest::kUnpickedLevel : 0;
  meta.bytes = file_length(target);
  meta.generation = generation;
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(target);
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
  const bool base = index.runs().empty();
  std::string name;
  if (base) {
    const std::string path = tidx_path(shared.path, key.first, key.second);
    name = path.substr(path.rfind('/') + 1);
  } else {
    name = tidx_run_filename(key.first, key.second, 0);
  }
  const std::string target = durable::join(indexes_dir(shared.path), name);
  const std::string temp = target + ".tmp";

  const uint64_t budget = std::max<uint64_t>(shared.options.memory.maintenance_pool_bytes, 1);
  try {
    index.write_delta_paged(temp, index_build_temp_dir(shared.path, shared.options.memory), generation,
                            budget);
    if (int err = platform::rename_path(temp, target); err != 0) throw Error::io(err);
  } catch (...) {
    (void)platform::unlink_path(temp);
    throw;
  }

  DerivedRunMeta meta;
  meta.file = name;
  meta.level = base ? run_manifest::kUnpickedLevel : 0;
  meta.bytes = file_length(target);
  meta.generation = generation;
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(target);
  search::text::validate_run(*run);

  index.append_run(search::TextRun{std::move(meta), std::move(run)});
  index.freeze_delta(generation);
}

}  // namespace

void consolidate_derived_indexes(Shared& shared, const CommitGuard& held) {
  (void)held;  // proof that the caller holds the commit mutex
  create_dir_all(indexes_dir(shared.path));
  create_dir_all(vectors_dir(shared.path));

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

  if (!state->secondary.empty() || !state->text.empty()) {
    durable::fsync_dir(indexes_dir(shared.path));
  }
  if (!state->vector.empty()) durable::fsync_dir(vectors_dir(shared.path));
}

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
  if (shared->options.read_only) return;
  try {
    consolidate_derived_indexes(*shared, commit);
  } catch (const Error&) {
    // Indexes not republished keep their manifests and earlier generation;
    // the next open rebuilds them from the stored records.
  }
}

}  // namespace vorlakdb::db
