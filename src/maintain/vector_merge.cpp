/*
 * Merges one group of vector runs into one. `snapshot_plan` copies the plan, the index definition
 * and each group file's live labels under the state read lock. `merge_one_vector_run_group`
 * reserves maintenance memory, then `build_merged` reinserts the labelled vectors into a fresh
 * graph with no lock held. `write_merged` dumps that graph through a temporary name and maps it
 * back, and `adopt` swaps the group under `derived_run_lock`, the commit mutex and the state write
 * lock before republishing the run manifest. Both new file names stay registered as in-flight from
 * before the write until `adopt` returns. Each named step goes through `step`.
 */
#include "maintain/vector_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/vector_build.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "maintain/compaction_plan.h"
#include "platform/fs.h"
#include "platform/power_loss.h"
#include "search/vector_index.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/memory.h"

namespace vorlakdb::maintain {

namespace {

// Read with acquire in `step` and stored with release by the setter; null means only the crash
// point runs.
std::atomic<testing_hooks::VectorMergeStepHook> g_step_hook{nullptr};

// Runs the platform crash point for `name` first, then the test hook when one is set.
void step(db::Shared& shared, std::string_view name) {
  platform::crash_point(name);
  if (testing_hooks::VectorMergeStepHook hook = g_step_hook.load(std::memory_order_acquire)) hook(shared, name);
}

// The live labels of one group run as planning saw them, by ascending node.
using Labels = std::vector<std::pair<std::string, uint32_t>>;

// A node yields a label only when it is not dead and is the node its id currently maps to, so an
// id with older copies in the run gives one label. Because the scan ascends, labels come out by
// ascending node.
Labels live_labels(const search::MappedHnsw& run) {
  Labels labels;
  labels.reserve(run.live_count());
  for (uint32_t node = 0; node < run.node_count(); ++node) {
    if (run.is_dead(node)) continue;
    const std::string_view id = run.node_id(node);
    if (run.live_node(id) == node) labels.emplace_back(std::string(id), node);
  }
  return labels;
}

// What planning copies out of the state.
struct MergeInput {
  VectorMergePlan plan;
  schema::VectorIndexDef def;
  std::vector<Labels> labels;  // per plan file
  // The state's committed version at planning time; the new run is stamped with it and checked
  // against it after mapping back.
  uint64_t generation = 0;
};

// Returns nullopt when no group is due, or when the planned index, its table, its vector
// definition or any group file is no longer in the state. The skip set is copied and its mutex
// released before the state read lock is taken.
std::optional<MergeInput> snapshot_plan(db::Shared& shared) {
  std::set<std::string> skip = *shared.vector_merge_skip_files.lock();
  auto state = shared.state.read();
  std::optional<VectorMergePlan> plan = vector_merge_target(state->vector, vector_merge_budget(shared), skip);
  if (!plan) return std::nullopt;
  auto index = state->vector.find(db::IndexKey{plan->table, plan->column});
  const schema::TableSchema* table = state->catalog.table(plan->table);
  if (index == state->vector.end() || table == nullptr) return std::nullopt;
  auto def = std::find_if(table->vector_indexes.begin(), table->vector_indexes.end(),
                          [&](const schema::VectorIndexDef& d) { return d.column == plan->column; });
  if (def == table->vector_indexes.end()) return std::nullopt;
  MergeInput input{std::move(*plan), *def, {}, state->committed_version};
  for (const std::string& file : input.plan.files) {
    const auto& runs = index->second.mapped();
    // Group files are matched to mapped runs by file name; one missing file drops the whole plan.
    auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r->file_name() == file; });
    if (run == runs.end()) return std::nullopt;
    input.labels.push_back(live_labels(**run));
  }
  return input;
}

// Keeps paths registered as in-flight run files for its lifetime.
class InFlight {
 public:
  // Registers every path at construction and removes them in the destructor, so an exception
  // anywhere in the merge still unregisters them.
  InFlight(db::InFlightRunFiles& files, std::vector<std::string> paths) : files_(files), paths_(std::move(paths)) {
    for (const std::string& path : paths_) files_.add(path);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    for (const std::string& path : paths_) files_.remove(path);
  }

 private:
  db::InFlightRunFiles& files_;
  std::vector<std::string> paths_;
};

// `min` is applied last, so `hi` wins when `lo > hi`: clamp(5, 1, 0) is 0.
uint64_t clamp(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), hi); }

// The fresh graph of the group's labelled vectors. Throws MemoryLimit past
// `limit` (after putting the group into the skip set), and the errors of
// loading a group run.
search::VecIdx build_merged(db::Shared& shared, const MergeInput& input, uint64_t limit) {
  const std::string dir = db::vectors_dir(shared.path);
  const std::string& table = input.plan.table;
  const std::string& column = input.plan.column;
  search::VecIdx merged(input.def);
  std::vector<float> vector;
  for (size_t i = 0; i < input.plan.files.size(); ++i) {
    // Each run is loaded again from its file rather than taken from the state, because no lock is
    // held here; only the last mapped graph of the load is read.
    search::VecIdx loaded =
        search::VecIdx::load_mmap_file(durable::join(dir, input.plan.files[i]), table, column, input.def).first;
    if (loaded.mapped().empty()) throw Error::corrupt("vidx: run file holds no graph");
    const search::MappedHnsw& run = *loaded.mapped().back();
    for (const auto& [id, node] : input.labels[i]) {
      // Labels come from the planning snapshot, so each node is checked against the reloaded run
      // before its vector is read.
      if (node >= run.node_count()) throw Error::corrupt("vidx: live label outside its run");
      run.read_vector(node, vector);
      merged.insert(id, vector);
      // The budget is checked after each insert, so the graph can pass `limit` by one insert's
      // growth before the throw.
      if (merged.delta_memory_bytes() <= limit) continue;
      {
        // The skip set is updated in its own scope, so its mutex is released before the throw;
        // later planning then passes over this group.
        auto skip = shared.vector_merge_skip_files.lock();
        skip->insert(input.plan.files.begin(), input.plan.files.end());
      }
      throw Error::with_text(ErrorKind::MemoryLimit, "merging vector runs of " + table + "." + column +
                                                         " exceeds the " + std::to_string(limit) +
                                                         "-byte maintenance pool; raise memory.maintenance_pool_bytes");
    }
  }
  return merged;
}

// Writes `merged` as the run `path` and maps it back.
search::VecIdx write_merged(db::Shared& shared, const MergeInput& input, const search::VecIdx& merged,
                            const std::string& path) {
  const std::string& table = input.plan.table;
  const std::string& column = input.plan.column;
  const std::string dir = db::vectors_dir(shared.path);
  const std::string tmp = path + ".tmp";
  try {
    // A failed dump may leave a partial temporary file, so it is removed before rethrowing.
    search::VecIdx::dump_file(merged, tmp, table, column, input.def, input.generation);
  } catch (...) {
    (void)platform::unlink_path(tmp);
    throw;
  }
  if (int err = platform::rename_path(tmp, path)) {
    (void)platform::unlink_path(tmp);
    throw Error::io(err);
  }
  // The directory is synced so the rename is durable before the run is mapped back and later named
  // by a manifest.
  durable::fsync_dir(dir);
  std::optional<std::pair<search::VecIdx, uint64_t>> loaded;
  try {
    // From here the file has its final name, so every failure removes it. No manifest lists it
    // yet.
    loaded.emplace(search::VecIdx::load_mmap_file(path, table, column, input.def));
  } catch (...) {
    (void)platform::unlink_path(path);
    throw;
  }
  if (loaded->second != input.generation) {
    (void)platform::unlink_path(path);
    throw Error::corrupt("merged vector run has the wrong generation");
  }
  return std::move(loaded->first);
}

// The generation of the index's run manifest on disk, when there is one
// (the caller holds `derived_run_lock` and the commit mutex, so it does not
// change meanwhile).
std::optional<uint64_t> published_generation(db::Shared& shared, const VectorMergePlan& plan) {
  std::string bytes;
  // A missing or unreadable manifest, an `Error` thrown while decoding, or a manifest of another
  // kind, table or column all count as no published manifest.
  if (platform::read_file(db::vidx_manifest_path(shared.path, plan.table, plan.column), bytes) != 0) {
    return std::nullopt;
  }
  try {
    run_manifest::DerivedRunManifest manifest = run_manifest::DerivedRunManifest::decode(bytes);
    if (manifest.kind != run_manifest::DerivedKind::Vector || manifest.table != plan.table ||
        manifest.column != plan.column) {
      return std::nullopt;
    }
    return manifest.generation;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Swaps the group for the new run and publishes; see the header.
bool adopt(db::Shared& shared, const VectorMergePlan& plan, std::optional<search::VecIdx> run,
           const std::string& run_path) {
  // The lock order is `derived_run_lock`, then the commit mutex, then the state write lock. The
  // manifest generation is read while both outer locks are held.
  std::lock_guard<std::mutex> publication(shared.derived_run_lock);
  db::CommitGuard commit = shared.commit.lock();
  const std::optional<uint64_t> manifest_generation = published_generation(shared, plan);
  if (!manifest_generation) {
    // Not published through a run manifest (none was written since the
    // base file): nothing could name the new run, so the group stays and
    // is not offered again while the database is open.
    if (!run_path.empty()) (void)platform::unlink_path(run_path);
    auto skip = shared.vector_merge_skip_files.lock();
    skip->insert(plan.files.begin(), plan.files.end());
    return false;
  }
  std::vector<run_manifest::DerivedRunMeta> runs;
  bool listable = false;
  {
    auto state = shared.state.write();
    auto index = state->vector.find(db::IndexKey{plan.table, plan.column});
    // With no new run, the group is replaced by an empty graph built from a default definition.
    // The `&&` skips the replacement when the index is gone.
    const bool replaced =
        index != state->vector.end() &&
        index->second.replace_run_group(plan.files, run ? std::move(*run) : search::VecIdx(schema::VectorIndexDef{}));
    if (!replaced) {
      // The state lock is released before the file is removed.
      state.release();
      if (!run_path.empty()) (void)platform::unlink_path(run_path);
      return false;
    }
    runs = db::vector_run_metas(index->second);
    // The manifest is written only when at least one run is left and every remaining run has a
    // file name.
    listable = !runs.empty() && std::none_of(runs.begin(), runs.end(),
                                             [](const run_manifest::DerivedRunMeta& m) { return m.file.empty(); });
  }
  step(shared, "vector_merge.after_adopt");
  if (!listable) return true;  // nothing names the runs left; the old files stay
  std::optional<uint64_t> published;
  // The manifest keeps the generation already on disk; the merge generation is carried only by the
  // new run file.
  db::publish_vector_manifest(shared.path, plan.table, plan.column, *manifest_generation, runs, published);
  step(shared, "vector_merge.after_manifest");
  const std::string dir = db::vectors_dir(shared.path);
  // The old files are removed only after the manifest names the new run list; a failed removal is
  // ignored and leaves an unreferenced file.
  for (const std::string& file : plan.files) (void)platform::unlink_path(durable::join(dir, file));
  step(shared, "vector_merge.after_old_runs_removed");
  return true;
}

}  // namespace

bool merge_one_vector_run_group(db::Shared& shared) {
  std::optional<MergeInput> input = snapshot_plan(shared);
  if (!input) return false;

  const uint64_t pool = shared.options.memory.maintenance_pool_bytes;
  const uint64_t estimate = input->plan.estimated_bytes;
  // Worked numbers: with E = 1000 and pool = 10000, the reservation is 1000 and half * 3 = 1500,
  // so the limit is 1500. With E = 0 both the reservation and the limit are 1. With E = 20000 both
  // are capped at the pool, 10000. When half * 3 would overflow, the value saturates to the
  // maximum and is then capped at the pool.
  const uint64_t reservation = clamp(estimate, 1, pool);
  const uint64_t half = estimate / 2;
  const uint64_t grown = half > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : half * 3;
  const uint64_t limit = clamp(grown, reservation, pool);

  const std::string run_path =
      durable::join(db::vectors_dir(shared.path), db::vidx_run_filename(input->plan.table, input->plan.column));
  // The new file is listed by no manifest until adoption publishes it; the
  // orphan cleanups of the open database leave it alone meanwhile.
  InFlight registered(shared.in_flight_runs, {run_path + ".tmp", run_path});
  std::optional<search::VecIdx> run;
  {
    // The permit and the merged graph live only in this block, so the reservation is returned
    // before `adopt` takes its locks.
    memory::MemoryPermit permit;
    try {
      permit = shared.memory->acquire_with_deadline(memory::MemoryPool::Maintenance, reservation, std::nullopt);
    } catch (const Error&) {
      // A failed acquisition is rethrown as `std::logic_error`, not as an `Error`.
      throw std::logic_error("validated maintenance reservation");
    }
    search::VecIdx merged = build_merged(shared, *input, limit);
    // A graph with no length writes no file; `adopt` then receives an empty path and swaps the
    // group for an empty graph.
    if (merged.total_len() != 0) run.emplace(write_merged(shared, *input, merged, run_path));
  }
  if (run) step(shared, "vector_merge.after_run_written");
  return adopt(shared, input->plan, std::move(run), run ? run_path : std::string());
}

void testing_hooks::set_vector_merge_step_hook(VectorMergeStepHook hook) {
  // Pairs with the acquire load in `step`.
  g_step_hook.store(hook, std::memory_order_release);
}

}  // namespace vorlakdb::maintain
