#include "maintain/run_compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/text_build.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "index/secondary_index.h"
#include "maintain/compaction_plan.h"
#include "search/text_index.h"
#include "search/text_run.h"
#include "platform/fs.h"
#include "storage/paged/external_sort.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/ulid.h"

namespace vorlakdb::maintain {

namespace testing_hooks {
namespace {
std::atomic<CompactionHook> compaction_hook{nullptr};
}  // namespace

void set_compaction_hook(CompactionHook hook) { compaction_hook.store(hook); }
}  // namespace testing_hooks

namespace {

using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using run_manifest::PrimaryRunManifest;
using run_manifest::PrimaryRunMeta;

void reach(db::Shared& shared, testing_hooks::CompactionPoint point) {
  if (testing_hooks::CompactionHook hook = testing_hooks::compaction_hook.load()) hook(shared, point);
}

// Marks one pass that found work, from the choice of its inputs to its
// end, for the test hook.
class PassBracket {
 public:
  PassBracket(db::Shared& shared, testing_hooks::CompactionPoint start) : shared_(shared) {
    reach(shared_, start);
  }
  PassBracket(const PassBracket&) = delete;
  PassBracket& operator=(const PassBracket&) = delete;
  ~PassBracket() { reach(shared_, testing_hooks::CompactionPoint::PassEnded); }

 private:
  db::Shared& shared_;
};

// Deletes a file; a failure is left to the next cleanup.
void remove_quietly(const std::string& path) { (void)platform::unlink_path(path); }

void rename_or_throw(const std::string& from, const std::string& to) {
  if (int err = platform::rename_path(from, to)) throw Error::io(err);
}

uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (int err = platform::stat_path(path, st)) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// Keeps paths registered as in-flight run files for its lifetime.
class InFlightRegistration {
 public:
  InFlightRegistration(db::InFlightRunFiles& files, std::vector<std::string> paths)
      : files_(files), paths_(std::move(paths)) {
    for (const std::string& path : paths_) files_.add(path);
  }
  InFlightRegistration(const InFlightRegistration&) = delete;
  InFlightRegistration& operator=(const InFlightRegistration&) = delete;
  ~InFlightRegistration() {
    for (const std::string& path : paths_) files_.remove(path);
  }

 private:
  db::InFlightRunFiles& files_;
  std::vector<std::string> paths_;
};

// Whether every selected run is still in `current`, with equal metadata.
template <typename Selected, typename Current>
bool all_present(const std::vector<Selected>& selected, const std::vector<Current>& current) {
  for (const Selected& s : selected) {
    const bool found = std::any_of(current.begin(), current.end(),
                                   [&](const Current& c) { return c.meta == s.meta; });
    if (!found) return false;
  }
  return true;
}

// Bytewise order of (key, value) pairs, a proper prefix first.
int compare_pairs(const paged::PagedEntry& a, const paged::PagedEntry& b) {
  if (int c = a.key.compare(b.key)) return c;
  return a.value.compare(b.value);
}

// Writes every entry of `inputs` to `path`, in (key, value) order, each
// distinct pair once, stamped `generation`; the file is synced and closed.
void merge_primary_entries(const std::string& path, const std::vector<db::PrimaryLayer>& inputs,
                           uint64_t generation) {
  std::vector<paged::PagedPrefixCursor> cursors;
  std::vector<std::optional<paged::PagedEntry>> heads;
  cursors.reserve(inputs.size());
  heads.reserve(inputs.size());
  for (const db::PrimaryLayer& input : inputs) {
    cursors.push_back(input.index->prefix_cursor_after(""));
    heads.push_back(cursors.back().next());
  }
  paged::PagedWriter writer = paged::PagedWriter::create(path, generation);
  std::string last_key;
  std::string last_value;
  bool has_last = false;
  for (;;) {
    size_t pick = heads.size();
    for (size_t i = 0; i < heads.size(); ++i) {
      if (!heads[i].has_value()) continue;
      if (pick == heads.size() || compare_pairs(*heads[i], *heads[pick]) < 0) pick = i;
    }
    if (pick == heads.size()) break;
    const paged::PagedEntry& entry = *heads[pick];
    if (!has_last || entry.key != last_key || entry.value != last_value) {
      writer.add(entry.key, entry.value);
      last_key.assign(entry.key);
      last_value.assign(entry.value);
      has_last = true;
    }
    heads[pick] = cursors[pick].next();
  }
  writer.finish();
}

// The inputs in the order a page copy writes them, when their pages can be
// copied as they are: every input holding pages is of format version 3 and,
// ordered by the first key of their first page (stable), each one's last
// key sorts strictly before the next one's first key. Nothing otherwise.
std::optional<std::vector<const paged::PagedIndex*>> page_copy_order(
    const std::vector<db::PrimaryLayer>& inputs) {
  std::vector<const paged::PagedIndex*> order;
  for (const db::PrimaryLayer& input : inputs) {
    if (input.index->page_count() == 0) continue;
    if (input.index->version() != 3) return std::nullopt;
    order.push_back(input.index.get());
  }
  std::stable_sort(order.begin(), order.end(), [](const paged::PagedIndex* a, const paged::PagedIndex* b) {
    return a->page(0).first_key < b->page(0).first_key;
  });
  for (size_t i = 1; i < order.size(); ++i) {
    const paged::PagedIndex& earlier = *order[i - 1];
    if (!(earlier.page(earlier.page_count() - 1).last_key < order[i]->page(0).first_key)) {
      return std::nullopt;
    }
  }
  return order;
}

// Writes `path` from the pages of `order`, copied byte for byte after their
// data CRC is checked.
void copy_primary_pages(const std::string& path, const std::vector<const paged::PagedIndex*>& order,
                        uint64_t generation) {
  paged::PagedWriter writer = paged::PagedWriter::create(path, generation);
  for (const paged::PagedIndex* input : order) {
    const std::string_view bytes = input->file_bytes();
    for (uint64_t i = 0; i < input->page_count(); ++i) {
      const paged::PageView page = input->page(i);
      writer.copy_page(bytes.substr(page.page_offset), page.first_key, page.last_key);
    }
    writer.add_copied_entries(input->entry_count());
  }
  writer.finish();
}

// The maintenance-pool reservation for opening a new primary run of `bytes`.
uint64_t open_reservation(uint64_t bytes, uint64_t pool) {
  return std::min(std::max<uint64_t>(bytes / 32, 4096), pool);
}

// Runs `fn` while holding `guard`, and throws what it threw only once the
// guard is released: an exception must not unwind through a held commit
// guard, which would poison the commit mutex.
template <typename Fn>
auto with_commit_lock(db::Shared& shared, Fn&& fn) {
  db::CommitGuard held = shared.commit.lock();
  std::optional<Error> failure;
  using Result = decltype(fn());
  if constexpr (std::is_void_v<Result>) {
    try {
      fn();
    } catch (const Error& e) {
      failure = e;
    }
    held.unlock();
    if (failure.has_value()) throw *failure;
  } else {
    std::optional<Result> result;
    try {
      result.emplace(fn());
    } catch (const Error& e) {
      failure = e;
    }
    held.unlock();
    if (failure.has_value()) throw *failure;
    return std::move(*result);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Cleanups

void cleanup_primary_runs(db::Shared& shared) {
  std::vector<std::string> mapped;
  {
    auto state = shared.state.read();
    for (const db::PrimaryLayer& layer : state->primary.layers()) mapped.push_back(layer.meta.file);
  }
  db::cleanup_primary_run_orphans(shared.path, shared.in_flight_runs, mapped);
}

void cleanup_text_runs(db::Shared& shared, std::span<const schema::TableSchema> tables) {
  std::vector<std::string> mapped;
  {
    auto state = shared.state.read();
    for (const auto& [key, index] : state->text) {
      for (const search::TextRun& run : index.runs()) mapped.push_back(run.meta.file);
    }
  }
  db::cleanup_orphan_tidx(shared.path, tables, shared.in_flight_runs, mapped);
}

void cleanup_secondary_runs(db::Shared& shared, std::span<const schema::TableSchema> tables) {
  std::vector<std::string> mapped;
  {
    auto state = shared.state.read();
    for (const auto& [key, index] : state->secondary) {
      for (const db::SecRun& run : index.runs()) mapped.push_back(run.meta.file);
    }
  }
  db::cleanup_orphan_sidx(shared.path, tables, shared.in_flight_runs, mapped);
}

// ---------------------------------------------------------------------------
// Primary

PassOutcome primary_compaction_pass(db::Shared& shared) {
  if (shared.options.read_only) return PassOutcome::NoWork;

  // Choose.
  std::vector<db::PrimaryLayer> inputs;
  uint8_t level = 0;
  uint64_t generation = 0;
  {
    auto state = shared.state.read();
    const std::vector<db::PrimaryLayer>& layers = state->primary.layers();
    std::optional<uint8_t> due = primary_compaction_level(layers);
    if (!due.has_value()) return PassOutcome::NoWork;
    level = *due;
    for (const db::PrimaryLayer& layer : layers) {
      if (layer.meta.level != level) continue;
      inputs.push_back(layer);
      if (inputs.size() == kPrimaryMergeRuns) break;
    }
    generation = state->primary.generation();
  }
  const uint8_t new_level = output_level(level);
  const PassBracket bracket(shared, testing_hooks::CompactionPoint::PrimaryPassStarted);

  // Name.
  const std::string dir = db::indexes_dir(shared.path);
  const std::string name =
      "primary-L" + std::to_string(new_level) + "-" + util::new_ulid_text() + ".pidx.run";
  const std::string final_path = durable::join(dir, name);
  const std::string pending_path = final_path + ".primary-pending";
  const std::string temp_path = pending_path + ".tmp";

  // Merge into the temporary file: key-disjoint inputs page by page,
  // others entry by entry.
  try {
    if (std::optional<std::vector<const paged::PagedIndex*>> order = page_copy_order(inputs)) {
      copy_primary_pages(temp_path, *order, generation);
    } else {
      merge_primary_entries(temp_path, inputs, generation);
    }
  } catch (...) {
    remove_quietly(temp_path);
    throw;
  }

  // Place it under the pending name.
  rename_or_throw(temp_path, pending_path);
  durable::fsync_dir(dir);
  const uint64_t bytes = file_length(pending_path);

  // Validate.
  std::shared_ptr<const paged::PagedIndex> opened;
  {
    memory::MemoryPermit permit = shared.memory->acquire_with_deadline(
        memory::MemoryPool::Maintenance,
        open_reservation(bytes, shared.options.memory.maintenance_pool_bytes), std::nullopt);
    opened = paged::PagedIndex::open(pending_path);
  }

  // Make it final; from here to the end the publication lock is held and
  // the run is registered, so no orphan cleanup deletes it before
  // "primary.runs" names it.
  std::lock_guard<std::mutex> publication(shared.primary_run_publication);
  InFlightRegistration registered(shared.in_flight_runs, {final_path});
  rename_or_throw(pending_path, final_path);
  durable::fsync_dir(dir);
  reach(shared, testing_hooks::CompactionPoint::RunPlaced);

  std::set<std::string> merged;
  for (const db::PrimaryLayer& input : inputs) merged.insert(input.meta.file);
  const PrimaryRunMeta new_meta{name, new_level, bytes, generation};

  // First check.
  std::optional<PrimaryRunManifest> manifest;
  {
    db::CommitGuard held = shared.commit.lock();
    auto state = shared.state.read();
    const std::vector<db::PrimaryLayer>& layers = state->primary.layers();
    if (all_present(inputs, layers)) {
      manifest.emplace();
      manifest->generation = state->primary.generation();
      for (const db::PrimaryLayer& layer : layers) {
        if (merged.count(layer.meta.file) == 0) manifest->runs.push_back(layer.meta);
      }
      manifest->runs.push_back(new_meta);
    }
  }
  if (!manifest.has_value()) {
    remove_quietly(final_path);
    return PassOutcome::Discarded;
  }

  // Publish.
  manifest->publish(dir);
  reach(shared, testing_hooks::CompactionPoint::ManifestPublished);

  // Adopt, or put the current list back when it changed meanwhile; then
  // delete the merged runs' files.
  const bool adopted = with_commit_lock(shared, [&] {
    bool swap = false;
    {
      auto state = shared.state.write();
      db::PrimaryIdx& primary = state->primary;
      swap = primary.generation() == manifest->generation && all_present(inputs, primary.layers());
      if (swap) {
        std::vector<db::PrimaryLayer>& layers = primary.mutable_layers();
        layers.erase(std::remove_if(layers.begin(), layers.end(),
                                    [&](const db::PrimaryLayer& layer) {
                                      return merged.count(layer.meta.file) != 0;
                                    }),
                     layers.end());
        layers.push_back(db::PrimaryLayer{new_meta, opened});
      } else {
        PrimaryRunManifest current;
        current.generation = primary.generation();
        current.runs = primary.run_metas();
        current.publish(dir);
      }
    }
    if (swap) {
      cleanup_primary_runs(shared);
    } else {
      remove_quietly(final_path);
    }
    return swap;
  });
  return adopted ? PassOutcome::Adopted : PassOutcome::Discarded;
}

void primary_run_compaction(db::Shared& shared) {
  while (primary_compaction_pass(shared) != PassOutcome::NoWork) {
  }
}

// ---------------------------------------------------------------------------
// Secondary and text

namespace {

// What tells the two kinds of derived index apart in a compaction pass.
struct SecondaryKind {
  using Run = db::SecRun;
  using Index = db::SecIdx;
  static constexpr const char* kName = "secondary";
  static constexpr auto kStarted = testing_hooks::CompactionPoint::SecondaryPassStarted;
  static auto& map(db::State& state) { return state.secondary; }
  static const auto& map(const db::State& state) { return state.secondary; }
  static std::optional<DerivedCompactionTarget> target(const db::State& state) {
    return secondary_compaction_target(state.secondary);
  }
  static std::string run_filename(const std::string& table, const std::string& column, uint8_t level) {
    return db::sidx_run_filename(table, column, level);
  }
  static void validate(const paged::PagedIndex& run) { db::validate_secondary_run(run); }
  static DerivedRunManifest manifest(const std::string& table, const std::string& column, uint64_t generation,
                                     std::vector<DerivedRunMeta> runs, const Index&) {
    return DerivedRunManifest::make(DerivedKind::Secondary, table, column, generation, std::move(runs), {0, 0});
  }
  static std::string manifest_path(const std::string& dir, const std::string& table, const std::string& column) {
    return db::sidx_manifest_path(dir, table, column);
  }
  // Publishes the index's current run list back over a manifest that a
  // changed index made stale.
  static void restore_manifest(db::Shared& shared, const std::string& table, const std::string& column,
                               const Index& index) {
    std::vector<DerivedRunMeta> current;
    for (const Run& run : index.runs()) current.push_back(run.meta);
    db::publish_secondary_manifest(shared.path, table, column, index.generation(), current);
  }
  static void replace_runs(Index& index, std::vector<Run> runs) { index.replace_runs(std::move(runs)); }
  static void cleanup(db::Shared& shared, const std::vector<schema::TableSchema>& tables) {
    cleanup_secondary_runs(shared, tables);
  }
};

// Text runs merge as secondary runs do: per key the value of the newest
// generation (live before tombstone at equal generation), tombstones kept,
// since a run of another level may still hold an older entry. The manifest
// carries the index's counts with its live delta folded in.
struct TextKind {
  using Run = search::TextRun;
  using Index = search::TextIdx;
  static constexpr const char* kName = "text";
  static constexpr auto kStarted = testing_hooks::CompactionPoint::TextPassStarted;
  static auto& map(db::State& state) { return state.text; }
  static const auto& map(const db::State& state) { return state.text; }
  static std::optional<DerivedCompactionTarget> target(const db::State& state) {
    return text_compaction_target(state.text);
  }
  static std::string run_filename(const std::string& table, const std::string& column, uint8_t level) {
    return db::tidx_run_filename(table, column, level);
  }
  static void validate(const paged::PagedIndex& run) { search::text::validate_run(run); }
  static DerivedRunManifest manifest(const std::string& table, const std::string& column, uint64_t generation,
                                     std::vector<DerivedRunMeta> runs, const Index& index) {
    return DerivedRunManifest::make(DerivedKind::Text, table, column, generation, std::move(runs),
                                    {index.doc_count(), index.total_len()});
  }
  static std::string manifest_path(const std::string& dir, const std::string& table, const std::string& column) {
    return db::tidx_manifest_path(dir, table, column);
  }
  static void restore_manifest(db::Shared& shared, const std::string& table, const std::string& column,
                               const Index& index) {
    db::publish_text_index_manifest(shared.path, table, column, index.generation(), index);
  }
  static void replace_runs(Index& index, std::vector<Run> runs) { index.set_runs(std::move(runs)); }
  static void cleanup(db::Shared& shared, const std::vector<schema::TableSchema>& tables) {
    cleanup_text_runs(shared, tables);
  }
};

// What one derived pass merges, taken under the state read lock.
template <typename Kind>
struct DerivedInputs {
  DerivedCompactionTarget target;
  std::vector<typename Kind::Run> runs;
  uint64_t generation = 0;
};

template <typename Kind>
std::optional<DerivedInputs<Kind>> choose_inputs(const db::State& state) {
  std::optional<DerivedCompactionTarget> target = Kind::target(state);
  if (!target.has_value()) return std::nullopt;
  const auto& map = Kind::map(state);
  auto it = map.find(db::IndexKey{target->table, target->column});
  if (it == map.end()) throw std::logic_error(std::string(Kind::kName) + " compaction target exists");
  DerivedInputs<Kind> inputs;
  for (const typename Kind::Run& run : it->second.runs()) {
    if (run.meta.level != target->level) continue;
    inputs.runs.push_back(run);
    if (inputs.runs.size() == kDerivedMergeRuns) break;
  }
  inputs.generation = it->second.generation();
  inputs.target = std::move(*target);
  return inputs;
}

template <typename Kind>
PassOutcome compact_runs(db::Shared& shared) {
  using Run = typename Kind::Run;
  // Choose the target and take its inputs.
  std::optional<DerivedInputs<Kind>> chosen;
  {
    auto state = shared.state.read();
    chosen = choose_inputs<Kind>(*state);
  }
  if (!chosen.has_value()) return PassOutcome::NoWork;
  const PassBracket bracket(shared, Kind::kStarted);
  const std::string& table = chosen->target.table;
  const std::string& column = chosen->target.column;
  const uint64_t generation = chosen->generation;
  const uint8_t new_level = output_level(chosen->target.level);

  // Write the merged run with no lock held. Both its names are registered
  // first: a cleanup treats the temporary name as garbage too.
  const std::string dir = db::indexes_dir(shared.path);
  const std::string name = Kind::run_filename(table, column, new_level);
  const std::string final_path = durable::join(dir, name);
  const std::string temp_path = final_path + ".tmp";
  InFlightRegistration registered(shared.in_flight_runs, {temp_path, final_path});

  std::vector<std::shared_ptr<const paged::PagedIndex>> indexes;
  for (const Run& run : chosen->runs) indexes.push_back(run.index);
  try {
    paged::merge_paged_indexes_latest_value(temp_path, indexes, generation);
  } catch (...) {
    remove_quietly(temp_path);
    throw;
  }
  rename_or_throw(temp_path, final_path);
  durable::fsync_dir(dir);
  const uint64_t bytes = file_length(final_path);
  std::shared_ptr<const paged::PagedIndex> opened = paged::PagedIndex::open(final_path);
  Kind::validate(*opened);
  reach(shared, testing_hooks::CompactionPoint::RunPlaced);

  std::lock_guard<std::mutex> derived_runs(shared.derived_run_lock);
  std::set<std::string> merged;
  for (const Run& run : chosen->runs) merged.insert(run.meta.file);
  const DerivedRunMeta new_meta{name, new_level, bytes, generation};

  // Build the manifest from the index as it is now.
  std::optional<DerivedRunManifest> manifest;
  {
    db::CommitGuard held = shared.commit.lock();
    auto state = shared.state.read();
    const auto& map = Kind::map(*state);
    auto it = map.find(db::IndexKey{table, column});
    if (it != map.end() && it->second.generation() == generation && all_present(chosen->runs, it->second.runs())) {
      std::vector<DerivedRunMeta> runs;
      for (const Run& run : it->second.runs()) {
        if (merged.count(run.meta.file) == 0) runs.push_back(run.meta);
      }
      runs.push_back(new_meta);
      manifest = Kind::manifest(table, column, generation, std::move(runs), it->second);
    }
  }
  if (!manifest.has_value()) {
    remove_quietly(final_path);
    return PassOutcome::Discarded;
  }

  // Publish it. Once the rename is done the manifest on disk names the new
  // run and not its inputs: the pass adopts even when the directory sync
  // after the rename failed, and reports that failure afterwards.
  durable::PublishOutcome published = manifest->prepare(Kind::manifest_path(shared.path, table, column)).publish();
  reach(shared, testing_hooks::CompactionPoint::ManifestPublished);

  enum class End { Gone, Adopted, Restored };
  const End end = with_commit_lock(shared, [&] {
    std::vector<schema::TableSchema> tables;
    {
      auto state = shared.state.write();
      auto& map = Kind::map(*state);
      auto it = map.find(db::IndexKey{table, column});
      if (it == map.end()) {
        remove_quietly(final_path);
        return End::Gone;
      }
      typename Kind::Index& index = it->second;
      if (index.generation() != generation || !all_present(chosen->runs, index.runs())) {
        Kind::restore_manifest(shared, table, column, index);
        remove_quietly(final_path);
        return End::Restored;
      }
      std::vector<Run> runs;
      for (const Run& run : index.runs()) {
        if (merged.count(run.meta.file) == 0) runs.push_back(run);
      }
      runs.push_back(Run{new_meta, opened});
      Kind::replace_runs(index, std::move(runs));
      tables = state->catalog.tables;
    }
    bool derived_in_progress = shared.background_derived.lock()->in_progress;
    if (!derived_in_progress) Kind::cleanup(shared, tables);
    return End::Adopted;
  });
  if (end != End::Adopted) return PassOutcome::Discarded;
  if (!published.ok()) throw Error::io(*published.post_rename_error);
  return PassOutcome::Adopted;
}

}  // namespace

PassOutcome compact_derived_runs(db::Shared& shared, DerivedKind kind) {
  if (shared.options.read_only) return PassOutcome::NoWork;
  switch (kind) {
    case DerivedKind::Secondary:
      return compact_runs<SecondaryKind>(shared);
    case DerivedKind::Text:
      return compact_runs<TextKind>(shared);
    case DerivedKind::Vector:
      break;
  }
  throw Error::invalid_argument("vector runs are merged by the vector run merge");
}

}  // namespace vorlakdb::maintain
