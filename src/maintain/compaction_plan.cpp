/*
 * Decides from run and segment metadata whether an index level, a group of vector runs or the
 * segment files need merging, and queues the matching maintenance job. Each scheduler first asks a
 * `_needed` check, which takes the state read lock, calls a pure planner on the state's run lists
 * and releases the lock. Then `claim_and_send` sets the kind's atomic flag and sends under the
 * sender mutex. The automatic segment compaction scheduler reads its inputs under two locks taken
 * one after another and sends on a copied sender. Its `scheduled` field, held under the
 * automatic-compaction mutex, plays the part of the flag.
 */
#include "maintain/compaction_plan.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include "util/channel.h"

namespace vorlakdb::maintain {

namespace {

// The lowest level other than 255 holding at least `threshold` of the
// levels `level_of` yields for `runs`.
template <typename Runs, typename LevelOf>
std::optional<uint8_t> lowest_crowded_level(const Runs& runs, size_t threshold, LevelOf level_of) {
  // An ordered map, so the first level reaching the threshold is the lowest. For counts {0:3,
  // 1:16, 2:20} and threshold 16, level 1 is returned.
  std::map<uint8_t, size_t> counts;
  for (const auto& run : runs) {
    const uint8_t level = level_of(run);
    if (level == db::kBaseLevel) continue;
    ++counts[level];
  }
  for (const auto& [level, count] : counts) {
    if (count >= threshold) return level;
  }
  return std::nullopt;
}

// The common steps of the four flag schedulers, after the condition said
// yes: claim the flag, send under the sender's mutex, give the flag back
// when nothing was queued.
void claim_and_send(db::Shared& shared, std::atomic<bool>& flag, db::MaintenanceJob job) {
  bool expected = false;
  // Only one caller can move the flag from false to true; a caller that finds it already true
  // returns, since a job of this kind is queued or running.
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  bool sent = false;
  {
    auto sender = shared.maintenance_sender.lock();
    // An empty sender slot leaves `sent` false, so the flag is cleared below.
    if (*sender) sent = sender->send(job);
  }
  // Clearing the flag lets a later scheduler call try again.
  if (!sent) flag.store(false);
}

}  // namespace

std::optional<uint8_t> primary_compaction_level(std::span<const db::PrimaryLayer> layers) {
  return lowest_crowded_level(layers, kPrimaryMergeRuns,
                              [](const db::PrimaryLayer& layer) { return layer.meta.level; });
}

std::optional<DerivedCompactionTarget> secondary_compaction_target(
    const db::IndexMap<db::SecIdx>& indexes) {
  for (const auto& [key, index] : indexes) {
    std::optional<uint8_t> level = lowest_crowded_level(
        index.runs(), kDerivedMergeRuns, [](const db::SecRun& run) { return run.meta.level; });
    // The first index in map order with any crowded level wins, not the most crowded one.
    if (level.has_value()) return DerivedCompactionTarget{key.first, key.second, *level};
  }
  return std::nullopt;
}

std::optional<DerivedCompactionTarget> text_compaction_target(
    const db::IndexMap<search::TextIdx>& indexes) {
  for (const auto& [key, index] : indexes) {
    std::optional<uint8_t> level = lowest_crowded_level(
        index.runs(), kDerivedMergeRuns, [](const search::TextRun& run) { return run.meta.level; });
    if (level.has_value()) return DerivedCompactionTarget{key.first, key.second, *level};
  }
  return std::nullopt;
}

bool secondary_compaction_needed(db::Shared& shared) {
  if (shared.options.read_only) return false;
  auto state = shared.state.read();
  return secondary_compaction_target(state->secondary).has_value();
}

bool text_compaction_needed(db::Shared& shared) {
  if (shared.options.read_only) return false;
  auto state = shared.state.read();
  return text_compaction_target(state->text).has_value();
}

uint64_t vector_run_merge_estimate(const search::MappedRunSummary& run) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Guards the division below.
  if (run.node_count == 0) return 0;
  const uint64_t per_node = run.file_size / run.node_count;
  // The multiply saturates to the maximum instead of wrapping. For file_size 1000, node_count 10
  // and live_count 8: per_node 100, x 800, five_x 4000, result 1000.
  const uint64_t x = run.live_count != 0 && per_node > kMax / run.live_count ? kMax : per_node * run.live_count;
  const uint64_t five_x = x > kMax / 5 ? kMax : x * 5;
  return five_x / 4;
}

namespace {

std::optional<VectorMergePlan> plan_one_index(const VectorMergeCandidates& index, uint64_t budget,
                                              const std::set<std::string>& skip) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A single run without a file name rules out the whole index.
  if (!index.has_run_manifest) return std::nullopt;
  for (const search::MappedRunSummary& run : index.runs) {
    if (run.file_name.empty()) return std::nullopt;
  }
  std::vector<const search::MappedRunSummary*> candidates;
  for (const search::MappedRunSummary& run : index.runs) {
    if (!skip.contains(run.file_name)) candidates.push_back(&run);
  }
  // The stable sort keeps run order among equal live counts, which gives the order of `files` in
  // the plan.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const search::MappedRunSummary* a, const search::MappedRunSummary* b) {
                     return a->live_count < b->live_count;
                   });
  size_t start = 0;
  while (start < candidates.size()) {
    // Counting zero as 1 lets runs with no live vectors group with runs of up to 2 live. Live
    // counts 0,0,2,3 give first 1, take 0,0,2 and stop at 3.
    const uint64_t first = std::max<uint64_t>(candidates[start]->live_count, 1);
    size_t end = start + 1;
    // At 2^63 or above, `2 * first` would overflow, so every remaining candidate joins this group.
    if (first >= (uint64_t{1} << 63)) {
      end = candidates.size();
    } else {
      while (end < candidates.size() && candidates[end]->live_count <= 2 * first) ++end;
    }
    // A group of fewer than 4 runs is skipped, and `start = end` moves on to the next, larger
    // group.
    if (end - start >= kVectorMergeMinRuns) {
      VectorMergePlan plan{index.table, index.column, {}, 0};
      for (size_t i = start; i < end; ++i) {
        const uint64_t estimate = vector_run_merge_estimate(*candidates[i]);
        const uint64_t total = plan.estimated_bytes > kMax - estimate ? kMax : plan.estimated_bytes + estimate;
        // The group is cut at the first run that would exceed the budget, so only a prefix of the
        // smallest runs is kept.
        if (total > budget) break;
        plan.estimated_bytes = total;
        plan.files.push_back(candidates[i]->file_name);
      }
      // When fewer than 4 runs fit the budget, the loop goes on to the next group.
      if (plan.files.size() >= kVectorMergeMinRuns) return plan;
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VectorMergePlan> vector_merge_target(std::span<const VectorMergeCandidates> indexes,
                                                   uint64_t budget,
                                                   const std::set<std::string>& skip) {
  for (const VectorMergeCandidates& index : indexes) {
    if (std::optional<VectorMergePlan> plan = plan_one_index(index, budget, skip)) return plan;
  }
  return std::nullopt;
}

std::optional<VectorMergePlan> vector_merge_target(const db::IndexMap<search::VecIdx>& indexes,
                                                   uint64_t budget,
                                                   const std::set<std::string>& skip) {
  for (const auto& [key, index] : indexes) {
    // `has_run_manifest` is true whenever the index has mapped runs.
    VectorMergeCandidates candidates{key.first, key.second, !index.mapped().empty(),
                                     index.mapped_run_summaries()};
    if (std::optional<VectorMergePlan> plan = plan_one_index(candidates, budget, skip)) return plan;
  }
  return std::nullopt;
}

uint64_t vector_merge_budget(const db::Shared& shared) {
  return shared.options.memory.maintenance_pool_bytes / 2;
}

bool vector_merge_needed(db::Shared& shared) {
  if (shared.options.read_only) return false;
  auto skip = shared.vector_merge_skip_files.lock();
  auto state = shared.state.read();
  const bool due = vector_merge_target(state->vector, vector_merge_budget(shared), *skip).has_value();
  skip.guard().unlock();  // the skip set first, then the state lock
  return due;
}

bool auto_compaction_due(const db::AutoCompactionOptions& options, const AutoCompactionInputs& inputs) {
  if (inputs.since_last_run.has_value()) {
    const int64_t ns = inputs.since_last_run->count();
    const uint64_t elapsed_ms = ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000000;
    // Whole milliseconds: for an integral interval, elapsed < interval
    // exactly when its floor is.
    if (elapsed_ms < options.min_interval_ms) return false;
  }
  // Both force rules come after the interval check but skip the debt and ratio checks.
  if (inputs.segment_count >= options.max_segments) return true;
  if (inputs.reclaimable_bytes >= options.force_reclaim_bytes) return true;
  // Guards the division in the ratio.
  if (inputs.segment_bytes == 0) return false;
  if (inputs.obsolete_operations < options.min_obsolete_operations) return false;
  // The product is taken in 128 bits so that `* 100` cannot overflow. Reclaimable 30 over 200
  // segment bytes gives 3000 / 200 = 15, which is due when the minimum is 15.
  const unsigned __int128 ratio =
      static_cast<unsigned __int128>(inputs.reclaimable_bytes) * 100 / inputs.segment_bytes;
  return ratio >= options.min_reclaim_ratio_percent;
}

bool auto_compaction_needed(db::Shared& shared) {
  const db::AutoCompactionOptions& options = shared.options.auto_compaction;
  if (shared.options.read_only || !options.enabled) return false;
  AutoCompactionInputs inputs;
  {
    auto state = shared.state.read();
    inputs.segment_count = state->segments.size();
    for (const manifest::SegmentMeta& segment : state->segments) inputs.segment_bytes += segment.len;
  }
  auto compaction = shared.auto_compaction.lock();
  inputs.obsolete_operations = compaction->obsolete_operations;
  inputs.reclaimable_bytes = compaction->reclaimable_bytes;
  if (compaction->last_run.has_value()) {
    // The span is taken on the monotonic clock, so wall-clock changes do not move the interval.
    inputs.since_last_run = std::chrono::steady_clock::now() - *compaction->last_run;
  }
  return auto_compaction_due(options, inputs);
}

uint64_t segment_bytes(db::Shared& shared) {
  uint64_t total = 0;
  auto state = shared.state.read();
  for (const manifest::SegmentMeta& segment : state->segments) total += segment.len;
  return total;
}

void maybe_schedule_auto_compaction(db::Shared& shared) {
  if (!auto_compaction_needed(shared)) return;
  // The send happens on this copy, so no mutex is held while sending.
  util::Sender<db::MaintenanceJob> sender;
  {
    auto slot = shared.maintenance_sender.lock();
    if (!*slot) return;
    sender = *slot;
  }
  {
    auto state = shared.auto_compaction.lock();
    // A job that is already queued or running means nothing more is sent.
    if (state->scheduled) return;
    state->scheduled = true;
  }
  if (!sender.send(db::MaintenanceJob::AutoSegmentCompaction)) {
    // Resetting `scheduled` after a failed send lets a later call queue the job.
    shared.auto_compaction.lock()->scheduled = false;
  }
}

void maybe_schedule_primary_compaction(db::Shared& shared) {
  if (shared.options.read_only) return;
  bool due = false;
  {
    auto state = shared.state.read();
    due = primary_compaction_level(state->primary.layers()).has_value();
  }
  if (due) {
    claim_and_send(shared, shared.primary_compaction_scheduled,
                   db::MaintenanceJob::PrimaryRunCompaction);
  }
}

void maybe_schedule_secondary_compaction(db::Shared& shared) {
  if (!secondary_compaction_needed(shared)) return;
  claim_and_send(shared, shared.secondary_compaction_scheduled,
                 db::MaintenanceJob::SecondaryRunCompaction);
}

void maybe_schedule_text_compaction(db::Shared& shared) {
  if (!text_compaction_needed(shared)) return;
  claim_and_send(shared, shared.text_compaction_scheduled, db::MaintenanceJob::TextRunCompaction);
}

void maybe_schedule_vector_merge(db::Shared& shared) {
  if (!vector_merge_needed(shared)) return;
  claim_and_send(shared, shared.vector_merge_scheduled, db::MaintenanceJob::VectorRunMerge);
}

}  // namespace vorlakdb::maintain
