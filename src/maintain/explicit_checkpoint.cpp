// The explicit checkpoint (`Db::checkpoint`, declared in db/shared.h).
//
// Two phases, each under `lock_commit_for_maintenance` (which also reports
// a background failure nobody has taken yet, and waits until no background
// publication runs):
//   primary  wait for the vector indexing queue, take the maintenance
//            lease (the serial and the whole maintenance pool), freeze the
//            live primary delta for the background checkpoint worker;
//            release the commit mutex; when a job was sent, wait for that
//            job's own outcome (a delta left unfrozen means the worker
//            is gone: Io "background checkpoint worker is unavailable");
//   derived  the same with the derived deltas and the derived-index worker
//            (a worker that is gone: Io "derived-index maintenance worker
//            is unavailable"), then wait for the publication's outcome;
//   then     a compaction debt refresh when a released snapshot asked for
//            one, and the automatic compaction's scheduler.
// The serial is never waited for under the commit mutex: when it is busy
// the phase releases the mutex, waits until the serial is free and starts
// over. Every error ends the call at once.
#include <optional>
#include <utility>

#include "db/maintenance.h"
#include "db/shared.h"
#include "maintain/compaction_debt.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

enum class Phase { Primary, Derived };

// Runs one phase; returns the number of the checkpoint job it sent (0 for a
// derived job: that record numbers no jobs), or nothing when none was sent.
std::optional<uint64_t> freeze_phase(Shared& shared, Phase phase) {
  for (;;) {
    CommitGuard held = maintenance::lock_commit_for_maintenance(shared);
    std::optional<MaintenanceLease> lease = release_on_error(held, [&] {
      maintenance::wait_vector_indexing_shared(shared);
      return maintenance::try_acquire_maintenance_memory(shared);
    });
    if (!lease.has_value()) {
      held.unlock();
      shared.maintenance_serial->wait_until_free();
      continue;
    }
    return release_on_error(held, [&]() -> std::optional<uint64_t> {
      if (phase == Phase::Derived) {
        // One derived job at a time, and `lock_commit_for_maintenance` let
        // none run: the next wait reports this one.
        if (maintenance::schedule_frozen_derived(shared, std::move(*lease))) return uint64_t{0};
        return std::nullopt;
      }
      if (maintenance::schedule_frozen_checkpoint(shared, *held, std::move(*lease))) {
        // The commit mutex is still held, so no other job was sent since.
        return shared.background_checkpoint.lock()->jobs_sent;
      }
      // Under this mutex nothing else refuses a freeze but an empty delta
      // or a worker that is gone; the latter must not pass for success.
      if (!shared.state.read()->primary.delta().empty()) {
        throw Error::io(IoError::other("background checkpoint worker is unavailable"));
      }
      return std::nullopt;
    });
  }
}

}  // namespace

void Db::checkpoint() const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  if (std::optional<uint64_t> job = freeze_phase(shared, Phase::Primary)) {
    maintenance::wait_for_background_checkpoint_job(shared, *job);
  }
  if (freeze_phase(shared, Phase::Derived).has_value()) maintenance::wait_for_background_derived(shared);
  maintain::refresh_debt_on_request_and_schedule(shared);
}

}  // namespace vorlakdb::db
