#include "maintain/derived_publication.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/commit.h"
#include "db/directory.h"
#include "db/vector_build.h"
#include "index/index_files.h"
#include "index/secondary_index.h"
#include "maintain/compaction_plan.h"
#include "search/text_index.h"
#include "search/text_run.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

// Renames a derived run from its pending name into place, syncs the indexes
// directory and publishes the manifest that names it. When the manifest is
// not renamed into place the placed run is removed again; a failed
// directory sync after the manifest's rename is in the outcome.
durable::PublishOutcome place_run_and_publish(const std::string& pending, const std::string& target,
                                              const std::string& indexes,
                                              run_manifest::PreparedDerivedRunManifest prepared) {
  if (int err = platform::rename_path(pending, target); err != 0) throw Error::io(err);
  durable::fsync_dir(indexes);
  try {
    return std::move(prepared).publish();
  } catch (...) {
    (void)platform::unlink_path(target);
    throw;
  }
}

using db::Shared;
using run_manifest::DerivedRunMeta;

constexpr const char* kPendingSuffix = ".derived-pending";
constexpr const char* kStagingSuffix = ".derived-pending.tmp";

uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (int err = platform::stat_path(path, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// The index (table, column) of the state's secondary map, or null.
db::SecIdx* find_secondary(db::State& state, const db::FrozenSecondaryJob& job) {
  auto it = state.secondary.find(db::IndexKey{job.table, job.column});
  return it == state.secondary.end() ? nullptr : &it->second;
}
const db::SecIdx* find_secondary(const db::State& state, const db::FrozenSecondaryJob& job) {
  auto it = state.secondary.find(db::IndexKey{job.table, job.column});
  return it == state.secondary.end() ? nullptr : &it->second;
}

// Publishes one frozen secondary delta and adopts it (steps in the header).
void publish_secondary(Shared& shared, const db::FrozenSecondaryJob& job, const std::string& scratch,
                       uint64_t budget, std::string& phase) {
  const std::string name_suffix = job.table + "." + job.column;
  const db::FrozenSecDelta& frozen = *job.frozen;
  const uint64_t generation = frozen.generation;

  phase = "writing secondary index " + name_suffix;
  const std::string indexes = db::indexes_dir(shared.path);
  const std::string name = db::sidx_run_filename(job.table, job.column, 0);
  const std::string target = durable::join(indexes, name);
  const std::string staging = target + kStagingSuffix;
  const std::string pending = target + kPendingSuffix;

  durable::create_dirs(scratch);
  try {
    db::write_secondary_delta_run(staging, scratch, generation, budget, frozen.inserts, frozen.deletes);
  } catch (...) {
    (void)platform::unlink_path(staging);
    throw;
  }
  if (int err = platform::rename_path(staging, pending); err != 0) {
    throw Error::io(IoError::other("publishing frozen secondary run " + staging + " -> " + pending +
                                   " failed: " + IoError::from_errno(err).text()));
  }
  durable::fsync_dir(indexes);
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(pending);
  db::validate_secondary_run(*run);

  phase = "publishing secondary index " + name_suffix;
  DerivedRunMeta meta;
  meta.file = name;
  meta.bytes = file_length(pending);
  meta.generation = generation;
  std::vector<DerivedRunMeta> listed;
  {
    db::CommitGuard held = shared.commit.lock();
    auto state = shared.state.read();
    const db::SecIdx* index = find_secondary(*state, job);
    if (index == nullptr || index->frozen() != job.frozen) {
      // The index went, or its delta was published or replaced meanwhile:
      // nothing of this one is left to publish.
      (void)platform::unlink_path(pending);
      return;
    }
    meta.level = index->runs().empty() ? run_manifest::kUnpickedLevel : 0;
    listed.reserve(index->runs().size() + 1);
    for (const db::SecRun& existing : index->runs()) listed.push_back(existing.meta);
    listed.push_back(meta);
  }

  phase = "preparing secondary run manifest " + name_suffix;
  const run_manifest::DerivedRunManifest manifest = run_manifest::DerivedRunManifest::make(
      run_manifest::DerivedKind::Secondary, job.table, job.column, generation, std::move(listed), {0, 0});
  run_manifest::PreparedDerivedRunManifest prepared =
      manifest.prepare(db::sidx_manifest_path(shared.path, job.table, job.column));
  durable::PublishOutcome outcome = place_run_and_publish(pending, target, indexes, std::move(prepared));

  // Adoption. The new manifest already names the run; a failure here
  // leaves the frozen delta in its slot to be published again under a new
  // name, from the index's own run list.
  {
    db::CommitGuard held = shared.commit.lock();
    db::release_on_error(held, [&] {
      auto state = shared.state.write();
      db::SecIdx* index = find_secondary(*state, job);
      if (index == nullptr) throw Error::corrupt("secondary index disappeared during background publication");
      if (index->frozen() != job.frozen) {
        throw Error::corrupt("secondary frozen generation changed during background publication");
      }
      index->append_run(db::SecRun{meta, run});
      index->set_generation(generation);
      index->clear_frozen(job.frozen);
    });
  }
  if (!outcome.ok()) throw Error::io(*outcome.post_rename_error);
}

search::TextIdx* find_text(db::State& state, const db::FrozenTextJob& job) {
  auto it = state.text.find(db::IndexKey{job.table, job.column});
  return it == state.text.end() ? nullptr : &it->second;
}

// Publishes one frozen text delta and adopts it: the same steps as a
// secondary delta, with the index's counters in its run manifest.
void publish_text(Shared& shared, const db::FrozenTextJob& job, const std::string& scratch,
                  uint64_t budget, std::string& phase) {
  const std::string name_suffix = job.table + "." + job.column;
  const search::FrozenTextDelta& frozen = *job.frozen;
  const uint64_t generation = frozen.generation;

  phase = "writing text index " + name_suffix;
  const std::string indexes = db::indexes_dir(shared.path);
  const std::string name = db::tidx_run_filename(job.table, job.column, 0);
  const std::string target = durable::join(indexes, name);
  const std::string staging = target + kStagingSuffix;
  const std::string pending = target + kPendingSuffix;

  durable::create_dirs(scratch);
  try {
    search::text::write_frozen_run(frozen, staging, scratch, budget);
  } catch (...) {
    (void)platform::unlink_path(staging);
    throw;
  }
  if (int err = platform::rename_path(staging, pending); err != 0) {
    throw Error::io(IoError::other("publishing frozen text run " + staging + " -> " + pending +
                                   " failed: " + IoError::from_errno(err).text()));
  }
  durable::fsync_dir(indexes);
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(pending);
  search::text::validate_run(*run);

  phase = "publishing text index " + name_suffix;
  DerivedRunMeta meta;
  meta.file = name;
  meta.bytes = file_length(pending);
  meta.generation = generation;
  std::vector<DerivedRunMeta> listed;
  {
    db::CommitGuard held = shared.commit.lock();
    auto state = shared.state.read();
    auto it = state->text.find(db::IndexKey{job.table, job.column});
    if (it == state->text.end() || it->second.frozen() != job.frozen) {
      (void)platform::unlink_path(pending);
      return;
    }
    const search::TextIdx& index = it->second;
    meta.level = index.runs().empty() ? run_manifest::kUnpickedLevel : 0;
    listed.reserve(index.runs().size() + 1);
    for (const search::TextRun& existing : index.runs()) listed.push_back(existing.meta);
    listed.push_back(meta);
  }

  phase = "preparing text run manifest " + name_suffix;
  // The runs hold the frozen delta and everything before it: the counts at
  // the freeze describe them.
  db::TextIndexCounts counts;
  counts.base_documents = frozen.doc_count;
  counts.base_tokens = frozen.total_len;
  const run_manifest::DerivedRunManifest manifest = run_manifest::DerivedRunManifest::make(
      run_manifest::DerivedKind::Text, job.table, job.column, generation, std::move(listed),
      db::text_manifest_aux(counts));
  run_manifest::PreparedDerivedRunManifest prepared =
      manifest.prepare(db::tidx_manifest_path(shared.path, job.table, job.column));
  durable::PublishOutcome outcome = place_run_and_publish(pending, target, indexes, std::move(prepared));

  {
    db::CommitGuard held = shared.commit.lock();
    db::release_on_error(held, [&] {
      auto state = shared.state.write();
      search::TextIdx* index = find_text(*state, job);
      if (index == nullptr) throw Error::corrupt("text index disappeared during background publication");
      if (index->frozen() != job.frozen) {
        throw Error::corrupt("text frozen delta changed during background publication");
      }
      index->append_run(search::TextRun{meta, run});
      index->clear_frozen(job.frozen);
    });
  }
  if (!outcome.ok()) throw Error::io(*outcome.post_rename_error);
}

// Writes the frozen graph of `job` as a new run, adopts it into its index
// (which must still hold that frozen generation) under the commit mutex and
// the state write lock, and publishes the index's manifest while still
// holding the commit mutex.
void publish_vector(Shared& shared, const db::FrozenVectorJob& job, std::string& phase) {
  const std::string& table = job.table;
  const schema::VectorIndexDef& def = job.definition;
  const std::string name_suffix = table + "." + def.column;
  phase = "writing vector index " + name_suffix;
  const std::string run =
      durable::join(db::vectors_dir(shared.path), db::vidx_run_filename(table, def.column));
  search::VecIdx loaded =
      db::write_frozen_vector_run(shared.path, run + kPendingSuffix, run, table, def, *job.frozen,
                                  job.generation, "background vector run has the wrong generation");

  phase = "publishing vector index " + name_suffix;
  db::CommitGuard held = shared.commit.lock();
  std::vector<DerivedRunMeta> runs;
  {
    auto state = shared.state.write();
    auto it = state->vector.find(db::IndexKey{table, def.column});
    if (it == state->vector.end() || !it->second.publish_frozen_loaded(job.frozen, std::move(loaded))) {
      // Not this index's frozen generation any more: the run is nobody's.
      (void)platform::unlink_path(run);
      return;
    }
    runs = db::vector_run_metas(it->second);
  }
  std::optional<uint64_t> published;
  db::publish_vector_manifest(shared.path, table, def.column, job.generation, runs, published);
}

}  // namespace

void flush_frozen_derived_inner(Shared& shared, db::DerivedCheckpointJob job, std::string& phase) {
  std::lock_guard<std::mutex> run_lock(shared.derived_run_lock);
  durable::create_dirs(db::indexes_dir(shared.path));
  durable::create_dirs(db::vectors_dir(shared.path));
  const std::string scratch = db::index_build_temp_dir(shared.path, shared.options.memory);
  durable::create_dirs(scratch);
  const uint64_t budget = std::max<uint64_t>(shared.options.memory.maintenance_pool_bytes, 1);

  for (const db::FrozenSecondaryJob& secondary : job.secondary) {
    publish_secondary(shared, secondary, scratch, budget, phase);
  }
  for (const db::FrozenTextJob& text : job.text) publish_text(shared, text, scratch, budget, phase);
  for (const db::FrozenVectorJob& vector : job.vectors) publish_vector(shared, vector, phase);

  job.lease = db::MaintenanceLease();
  uint64_t usage = 0;
  {
    auto state = shared.state.read();
    usage = db::saturating_add(state->primary.delta().memory_bytes(), state->derived_delta_memory_bytes());
  }
  shared.memory->set_index_delta_bytes(usage);
  // The new level-0 runs may have crowded a level.
  maybe_schedule_secondary_compaction(shared);
  maybe_schedule_text_compaction(shared);
  maybe_schedule_vector_merge(shared);
}

}  // namespace vorlakdb::maintain
