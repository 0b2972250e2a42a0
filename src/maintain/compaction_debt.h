// The compaction debt: how many stored record versions no reader can see
// any more (obsolete operations) and how many bytes of the segment files a
// canonical rewrite would free (reclaimable bytes), computed afresh from
// the primary index, and stored in the automatic-compaction state.
//
// The estimate walks every version of every catalog table under the
// snapshot registry's mutex and the state read lock (no snapshot is taken
// or released and no commit applies meanwhile) and keeps, per record, the
// versions a canonical rewrite would keep (rewrite_selection.h). A kept put
// and a kept tombstone that hides an older kept put count their stored size
// as live: 21 + table name + id (+ payload for a put) bytes for versions in
// segments, nothing for versions held in memory. Every other version is
// obsolete. Reclaimable bytes are the segment total less the live bytes
// (0 when live exceeds it). Tables no longer in the catalog are not walked,
// so all their bytes count as reclaimable.
//
// Never fails: a table whose walk meets a damaged page, or whose walk the
// calling thread's query control interrupts, is abandoned with what it
// counted so far, and the estimate goes on with the next table.
//
// `refresh_compaction_debt` runs at open and creation, after DROP TABLE and,
// when a released snapshot asked for it, after a checkpoint; it keeps the
// larger obsolete count, since commits add to it between estimates.
// `reset_compaction_debt` (run at the end of every canonical rewrite) also
// records the versions snapshots pin at that moment in
// `debt_pinned_versions`, so that releasing the last of them asks the next
// checkpoint for a refresh. Lock order: registry, state read, then the
// pinned set briefly; the automatic-compaction state's mutex only after all
// of them are released.
#ifndef VORLAKDB_MAINTAIN_COMPACTION_DEBT_H_
#define VORLAKDB_MAINTAIN_COMPACTION_DEBT_H_

#include <cstdint>
#include <utility>

#include "db/shared.h"

namespace vorlakdb::maintain {

// (obsolete operations, reclaimable bytes).
std::pair<uint64_t, uint64_t> compaction_debt_estimate(db::Shared& shared, bool record_pinned_versions);

// Stores a fresh estimate: the larger of the stored and the new obsolete
// count, and the new reclaimable bytes. Leaves the recorded pinned versions
// alone.
void refresh_compaction_debt(db::Shared& shared);

// Stores a fresh estimate as both numbers, recording the pinned versions.
void reset_compaction_debt(db::Shared& shared);

// The checkpoints' step: when a released snapshot asked for a refresh
// (`debt_refresh_pending`, exchanged for false), refreshes the debt; then,
// either way, lets the automatic compaction policy decide whether to
// schedule a rewrite.
void refresh_debt_on_request_and_schedule(db::Shared& shared);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_COMPACTION_DEBT_H_
