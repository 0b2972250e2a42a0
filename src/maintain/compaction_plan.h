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
// Conditions that belong to later work answer "not due" here: the automatic
// segment compaction policy (with the segment rewrite it runs) and vector
// run merging (with the vector module). Their schedulers, flags and worker branches are in place.
#ifndef VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_
#define VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
// Whether a group of vector runs is due for merging: false until the vector
// module brings vector runs.
bool vector_merge_needed(db::Shared& shared);
// Whether the automatic segment compaction policy finds a rewrite due:
// false until the policy and the segment rewrite exist.
bool auto_compaction_needed(db::Shared& shared);

// The schedulers.
void maybe_schedule_auto_compaction(db::Shared& shared);
void maybe_schedule_primary_compaction(db::Shared& shared);
void maybe_schedule_secondary_compaction(db::Shared& shared);
void maybe_schedule_text_compaction(db::Shared& shared);
void maybe_schedule_vector_merge(db::Shared& shared);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_COMPACTION_PLAN_H_
