// Run compaction planning and the schedulers of maintenance jobs.
//
// Planning decides, from run metadata alone, whether an index has a level
// crowded enough to merge: the primary index when one level (0 to 254) holds
// at least 16 runs, a secondary or text index when one level holds at least
// 8. Runs of level 255 (base files) are never counted. The lowest crowded
// level goes first, so a merge that fills the next level makes that level
// due in its turn. The planners are pure: the caller holds the state read
// lock while they look at the run lists.
//
// A scheduler tests its kind's condition and, when work is due and no job of
// that kind is outstanding, claims the kind's scheduled flag and sends the
// job to the maintenance worker. At most one job of each kind is queued or
// running. A scheduler never fails, does no I/O and takes neither the commit
// mutex nor the state write lock; it may be called with the commit mutex
// held. When there is no sender (the database is closing) or the send fails
// (the worker has ended) the flag is false again afterwards. On a read-only
// database nothing is ever due.
//
// The automatic segment compaction policy decides from the segment list and
// the stored compaction debt alone (no record is read), so it is cheap
// enough for every scheduler call. Its scheduler differs from the four flag
// schedulers: it takes a copy of the sender first (none: nothing happens,
// `scheduled` untouched), then test-and-sets `scheduled` under the
// automatic-compaction state's mutex, and sends on the copy holding no lock.
//
// Vector run merging replaces a group of at least 4 runs of one vector
// index whose live counts are within a factor of two of the group's
// smallest by one run of their live vectors, while the group's estimated
// memory fits the budget (half the maintenance pool). Runs are grouped
// after a stable sort by live count; only a prefix of a group (its smallest
// runs) is taken, so a large group goes in several merges.
#ifndef VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_
#define VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "db/shared.h"
#include "db/state.h"
#include "index/primary_index.h"

namespace vorlakdb::maintain {

// Runs one primary merge takes, and the count that makes a level due.
inline constexpr size_t kPrimaryMergeRuns = 16;
// The same for secondary and text indexes.
inline constexpr size_t kDerivedMergeRuns = 8;
// The highest level a merge writes; level 254 merges into itself.
inline constexpr uint8_t kTopLevel = 254;

// The level a merge of level `level` writes: level + 1, at most 254.
inline uint8_t output_level(uint8_t level) {
  return level >= kTopLevel ? kTopLevel : static_cast<uint8_t>(level + 1);
}

// The lowest level other than 255 holding at least 16 of `layers`, or none.
std::optional<uint8_t> primary_compaction_level(std::span<const db::PrimaryLayer> layers);

// One crowded level of one derived index; the names are copies.
struct DerivedCompactionTarget {
  std::string table;
  std::string column;
  uint8_t level = 0;
};

// The first index of the map (in its iteration order) that has a level
// other than 255 holding at least 8 runs, with its lowest such level.
std::optional<DerivedCompactionTarget> secondary_compaction_target(
    const db::IndexMap<db::SecIdx>& indexes);
// The same over the text indexes.
std::optional<DerivedCompactionTarget> text_compaction_target(
    const db::IndexMap<search::TextIdx>& indexes);

// False on a read-only database; otherwise whether the target chooser,
// under the state read lock, finds a target.
bool secondary_compaction_needed(db::Shared& shared);
bool text_compaction_needed(db::Shared& shared);

// The least number of runs one vector merge takes.
inline constexpr size_t kVectorMergeMinRuns = 4;

// What vector merge planning sees of one index.
struct VectorMergeCandidates {
  std::string table;
  std::string column;
  // Whether the index is published through a run manifest; one that is not
  // is never merged.
  bool has_run_manifest = false;
  // One per mapped run, in the index's run order.
  std::vector<search::MappedRunSummary> runs;
};

// One group of vector runs to merge.
struct VectorMergePlan {
  std::string table;
  std::string column;
  // Run file names, smallest live count first (equal counts in run order);
  // at least 4.
  std::vector<std::string> files;
  // The sum of the runs' estimates; never above the budget.
  uint64_t estimated_bytes = 0;
};

// The memory a merge needs for one run's live vectors: (file bytes / nodes)
// x live x 5 / 4, saturating; 0 for a run without nodes.
uint64_t vector_run_merge_estimate(const search::MappedRunSummary& run);

// The first index (in the given order) that holds a group due for merging,
// with that group; runs named in `skip` are left out. Pure.
std::optional<VectorMergePlan> vector_merge_target(std::span<const VectorMergeCandidates> indexes,
                                                   uint64_t budget,
                                                   const std::set<std::string>& skip);
// The same over the state's vector indexes (the caller holds the state
// lock). An index counts as published through a run manifest when it has
// runs and every run has a file: on a writable database the flushes and
// the open publish a manifest over every run they add.
std::optional<VectorMergePlan> vector_merge_target(const db::IndexMap<search::VecIdx>& indexes,
                                                   uint64_t budget,
                                                   const std::set<std::string>& skip);
// The planning budget: half the maintenance pool.
uint64_t vector_merge_budget(const db::Shared& shared);

// False on a read-only database (no lock taken); otherwise whether the
// planner finds a group, with the skip set's mutex taken before the state
// read lock (released first).
bool vector_merge_needed(db::Shared& shared);

// What the automatic segment compaction policy weighs.
struct AutoCompactionInputs {
  // Live segments and the plain sum of their byte lengths.
  uint64_t segment_count = 0;
  uint64_t segment_bytes = 0;
  uint64_t obsolete_operations = 0;
  uint64_t reclaimable_bytes = 0;
  // Time since the last automatic compaction that found work due ended;
  // nothing when none has run since the open. A negative span counts as 0.
  std::optional<std::chrono::nanoseconds> since_last_run;
};

// The policy itself, first deciding rule first: never within
// `min_interval_ms` of the last run (exactly the interval passes); due with
// at least `max_segments` segments or `force_reclaim_bytes` reclaimable
// bytes; not due with no segment bytes or fewer than
// `min_obsolete_operations` obsolete operations; otherwise due when
// reclaimable * 100 / segment bytes (integer quotient, 128-bit product)
// reaches `min_reclaim_ratio_percent`. `enabled` and the read-only mode are
// the caller's to test.
bool auto_compaction_due(const db::AutoCompactionOptions& options, const AutoCompactionInputs& inputs);

// The policy over the database: false on a read-only database or with the
// policy disabled (no lock taken); otherwise the segment list under the
// state read lock, then the debt and the last run under the
// automatic-compaction state's mutex (never both at once).
bool auto_compaction_needed(db::Shared& shared);

// The plain sum of the live segments' byte lengths, under the state read
// lock.
uint64_t segment_bytes(db::Shared& shared);

// The schedulers.
void maybe_schedule_auto_compaction(db::Shared& shared);
void maybe_schedule_primary_compaction(db::Shared& shared);
void maybe_schedule_secondary_compaction(db::Shared& shared);
void maybe_schedule_text_compaction(db::Shared& shared);
void maybe_schedule_vector_merge(db::Shared& shared);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_
