#include "maintain/compaction_plan.h"

#include <atomic>
#include <map>

#include "util/channel.h"

namespace vorlakdb::maintain {

namespace {

// The lowest level other than 255 holding at least `threshold` of the
// levels `level_of` yields for `runs`.
template <typename Runs, typename LevelOf>
std::optional<uint8_t> lowest_crowded_level(const Runs& runs, size_t threshold, LevelOf level_of) {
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
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  bool sent = false;
  {
    auto sender = shared.maintenance_sender.lock();
    if (*sender) sent = sender->send(job);
  }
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

bool vector_merge_needed(db::Shared& shared) {
  // Vector indexes keep no runs yet; the vector module plans its merges here.
  (void)shared;
  return false;
}

bool auto_compaction_needed(db::Shared& shared) {
  // The automatic segment compaction policy arrives with the segment rewrite
  // it runs; until then no rewrite is ever due.
  (void)shared;
  return false;
}

void maybe_schedule_auto_compaction(db::Shared& shared) {
  if (!auto_compaction_needed(shared)) return;
  util::Sender<db::MaintenanceJob> sender;
  {
    auto slot = shared.maintenance_sender.lock();
    if (!*slot) return;
    sender = *slot;
  }
  {
    auto state = shared.auto_compaction.lock();
    if (state->scheduled) return;
    state->scheduled = true;
  }
  if (!sender.send(db::MaintenanceJob::AutoSegmentCompaction)) {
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
