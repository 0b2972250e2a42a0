/*
 * Computes the compaction debt from the live primary index and stores it in the
 * automatic-compaction state. compaction_debt_estimate gathers the versions snapshots pin plus the
 * committed version. With those it lets mark_retained choose which versions of each record a
 * rewrite keeps, and sums the stored sizes of the kept ones. The public updaters differ only in
 * how they store the pair and whether they record the pins. The estimate's guards are released
 * before the automatic-compaction mutex is taken.
 */
#include "maintain/compaction_debt.h"

#include <algorithm>
#include <span>
#include <vector>

#include "index/primary_index.h"
#include "maintain/compaction_plan.h"
#include "maintain/rewrite_selection.h"
#include "storage/segment.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// The bytes a version takes in a segment; 0 for one held in memory.
uint64_t stored_size(const db::VersionEntry& version, size_t table_len, size_t id_len) {
  // The fixed part is the entry overhead plus the table and id lengths; a Segment version adds its
  // payload length, and in-memory kinds fall through to 0.
  const uint64_t fixed = segment::kEntryOverhead + table_len + id_len;
  switch (version.kind()) {
    case db::VersionKind::Segment:
      return fixed + version.location().len;
    case db::VersionKind::Tombstone:
      return fixed;
    case db::VersionKind::Mem:
    case db::VersionKind::MemTombstone:
      break;
  }
  return 0;
}

}  // namespace

std::pair<uint64_t, uint64_t> compaction_debt_estimate(db::Shared& shared, bool record_pinned_versions) {
  auto registry = shared.snapshot_registry.lock();
  uint64_t obsolete = 0;
  uint64_t live = 0;
  uint64_t total = 0;
  {
    auto state = shared.state.read();
    std::vector<uint64_t> pins;
    for (const auto& [version, count] : *registry) pins.push_back(version);
    // Pins are recorded before the committed version is added, so the recorded set holds snapshot
    // versions only.
    if (record_pinned_versions) {
      absl::flat_hash_set<uint64_t> pinned(pins.begin(), pins.end());
      *shared.debt_pinned_versions.lock() = std::move(pinned);
    }
    // The committed version joins the pins, which are then sorted and deduplicated for
    // mark_retained; e.g. pins {7, 3, 7} with committed 9 become {3, 7, 9}.
    pins.push_back(state->committed_version);
    std::sort(pins.begin(), pins.end());
    pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
    // The total covers every segment, including bytes of tables the walk below never visits.
    for (const manifest::SegmentMeta& segment : state->segments) total += segment.len;

    std::vector<bool> retained;
    for (const schema::TableSchema& table : state->catalog.tables) {
      try {
        db::ScanInterruptCheck interrupt;
        db::PrimaryTableScan scan(state->primary, table.name);
        for (;;) {
          interrupt.before_row();
          if (!scan.next()) break;
          interrupt.count_row();
          const std::span<const db::VersionEntry> versions = scan.versions();
          mark_retained(versions, pins, table.epoch, retained);
          bool seen = false;
          for (size_t i = 0; i < versions.size(); ++i) {
            // A retained tombstone met before any counted version of the record counts as
            // obsolete; seen turns true only after a version has been counted as live.
            if (!retained[i] || (versions[i].is_tombstone() && !seen)) {
              obsolete = add_saturating(obsolete, 1);
              continue;
            }
            live = add_saturating(live, stored_size(versions[i], table.name.size(), scan.id().size()));
            seen = true;
          }
        }
      } catch (const Error&) {
        // The table is abandoned with what it counted.
      }
    }
  }
  // Clamped so that live bytes beyond the segment total give 0 instead of wrapping.
  return {obsolete, live > total ? 0 : total - live};
}

void refresh_compaction_debt(db::Shared& shared) {
  const auto [obsolete, reclaimable] = compaction_debt_estimate(shared, false);
  auto state = shared.auto_compaction.lock();
  state->obsolete_operations = std::max(state->obsolete_operations, obsolete);
  state->reclaimable_bytes = reclaimable;
}

void refresh_debt_on_request_and_schedule(db::Shared& shared) {
  if (shared.debt_refresh_pending.exchange(false, std::memory_order_acq_rel)) refresh_compaction_debt(shared);
  maybe_schedule_auto_compaction(shared);
}

void reset_compaction_debt(db::Shared& shared) {
  const auto [obsolete, reclaimable] = compaction_debt_estimate(shared, true);
  auto state = shared.auto_compaction.lock();
  state->obsolete_operations = obsolete;
  state->reclaimable_bytes = reclaimable;
}

}  // namespace vorlakdb::maintain

namespace vorlakdb::db {

void refresh_debt_and_schedule_auto_compaction(Shared& shared) {
  // Unlike refresh_debt_on_request_and_schedule, this refreshes without waiting for a request,
  // except on a read-only database, where it does nothing.
  if (shared.options.read_only) return;
  maintain::refresh_compaction_debt(shared);
  maintain::maybe_schedule_auto_compaction(shared);
}

}  // namespace vorlakdb::db
