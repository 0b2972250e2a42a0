// The maintenance worker (declared in db/shared.h, started by `finish_db`,
// joined by the close after the checkpoint and derived-index workers).
//
// It receives `MaintenanceJob` values in sending order and runs each to its
// end before the next receive. A job names only a kind of work; the worker
// checks whether that work is still due when the job runs:
//
//   AutoSegmentCompaction   one automatic segment compaction when the policy
//                           says yes; then `scheduled` is cleared and, when
//                           it was due, `last_run` set (both under the
//                           state's mutex); never re-sent by itself
//   PrimaryRunCompaction    primary passes until no level is due; then the
//                           flag is cleared and the scheduler called again
//   SecondaryRunCompaction  secondary passes while one is due; then the flag
//   TextRunCompaction       is cleared and the kind's scheduler called again
//   VectorRunMerge          group merges while one is due; the same, but a
//                           merge whose group vanished ends the job with
//                           the flag cleared and nothing re-sent
//
// A failed job records its kind's fixed text with `record_maintenance_error`
// (the error itself is dropped), clears its flag and re-sends nothing; it
// does not end the worker. Between jobs the worker holds no lock.
//
// An internal failure (anything other than an engine `Error` escaping a
// job) ends the worker for good: "maintenance worker panicked" is recorded,
// `maintenance_worker_alive` and the scheduled flags are cleared and the
// receiver dropped, so later sends fail and their schedulers give their
// flags back.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "db/maintenance.h"
#include "db/shared.h"
#include "maintain/compaction_debt.h"
#include "maintain/compaction_plan.h"
#include "maintain/rewrite.h"
#include "maintain/run_compaction.h"
#include "maintain/vector_merge.h"
#include "schema/ddl.h"
#include "util/channel.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

using maintain::PassOutcome;

void fail_job(Shared& shared, std::atomic<bool>& flag, const char* text) {
  maintenance::record_maintenance_error(shared, text);
  flag.store(false);
}

// At most one rewrite, and only when the policy still finds it due; the
// rewrite resets the debt itself. `last_run` marks the end of the attempt,
// failed or not, so the next one waits the whole interval.
void run_auto_segment_compaction(Shared& shared) {
  const bool due = maintain::auto_compaction_needed(shared);
  if (due) {
    try {
      maintain::rewrite_segments(shared, ddl::Rewrite::compact());
    } catch (const Error&) {
      maintenance::record_maintenance_error(shared, "automatic segment compaction failed");
    }
  }
  auto state = shared.auto_compaction.lock();
  state->scheduled = false;
  if (due) state->last_run = std::chrono::steady_clock::now();
}

void run_primary_compaction(Shared& shared) {
  try {
    maintain::primary_run_compaction(shared);
  } catch (const Error&) {
    fail_job(shared, shared.primary_compaction_scheduled, "primary run compaction failed");
    return;
  }
  shared.primary_compaction_scheduled.store(false);
  maintain::maybe_schedule_primary_compaction(shared);
}

// Secondary and text jobs: passes while the check finds work.
void run_derived_compaction(Shared& shared, run_manifest::DerivedKind kind) {
  const bool text = kind == run_manifest::DerivedKind::Text;
  std::atomic<bool>& flag =
      text ? shared.text_compaction_scheduled : shared.secondary_compaction_scheduled;
  for (;;) {
    const bool due = text ? maintain::text_compaction_needed(shared)
                          : maintain::secondary_compaction_needed(shared);
    if (!due) break;
    try {
      (void)maintain::compact_derived_runs(shared, kind);
    } catch (const Error&) {
      fail_job(shared, flag, text ? "text run compaction failed" : "secondary run compaction failed");
      return;
    }
  }
  flag.store(false);
  if (text) {
    maintain::maybe_schedule_text_compaction(shared);
  } else {
    maintain::maybe_schedule_secondary_compaction(shared);
  }
}

// Group merges while one is due. A merge that found its group gone ends
// the loop without asking again; the next flush schedules anew.
void run_vector_merge(Shared& shared) {
  while (maintain::vector_merge_needed(shared)) {
    bool merged = false;
    try {
      merged = maintain::merge_one_vector_run_group(shared);
    } catch (const Error&) {
      fail_job(shared, shared.vector_merge_scheduled, "vector run merge failed");
      return;
    }
    if (!merged) {
      shared.vector_merge_scheduled.store(false);
      return;
    }
  }
  shared.vector_merge_scheduled.store(false);
  maintain::maybe_schedule_vector_merge(shared);
}

void run_job(Shared& shared, MaintenanceJob job) {
  switch (job) {
    case MaintenanceJob::AutoSegmentCompaction:
      run_auto_segment_compaction(shared);
      return;
    case MaintenanceJob::PrimaryRunCompaction:
      run_primary_compaction(shared);
      return;
    case MaintenanceJob::SecondaryRunCompaction:
      run_derived_compaction(shared, run_manifest::DerivedKind::Secondary);
      return;
    case MaintenanceJob::TextRunCompaction:
      run_derived_compaction(shared, run_manifest::DerivedKind::Text);
      return;
    case MaintenanceJob::VectorRunMerge:
      run_vector_merge(shared);
      return;
  }
}

}  // namespace

void maintenance_worker(std::shared_ptr<Shared> shared, util::Receiver<MaintenanceJob> jobs) {
  Shared& s = *shared;
  try {
    while (std::optional<MaintenanceJob> job = jobs.recv()) {
      testing_hooks::job_received(DbThread::Maintenance);
      run_job(s, *job);
    }
  } catch (...) {
    maintenance::record_maintenance_error(s, "maintenance worker panicked");
    // The receiver goes first: a scheduler that claims a flag from here on
    // finds its send refused and gives the flag back itself, and one that
    // sent before has its flag cleared below. Cleared the other way round,
    // a send landing between the two would keep its flag claimed for ever.
    jobs = util::Receiver<MaintenanceJob>();
    s.primary_compaction_scheduled.store(false);
    s.secondary_compaction_scheduled.store(false);
    s.text_compaction_scheduled.store(false);
    s.vector_merge_scheduled.store(false);
    s.auto_compaction.lock()->scheduled = false;
    s.maintenance_worker_alive.store(false, std::memory_order_release);
  }
  jobs = util::Receiver<MaintenanceJob>();  // later sends fail from here on
  testing_hooks::thread_exiting(DbThread::Maintenance);
}

void schedule_maintenance_at_start(Shared& shared) {
  // Nothing is due on a read-only database, so its debt is never weighed.
  if (!shared.options.read_only) maintain::refresh_compaction_debt(shared);
  maintain::maybe_schedule_auto_compaction(shared);
  maintain::maybe_schedule_primary_compaction(shared);
  maintain::maybe_schedule_vector_merge(shared);
  maintain::maybe_schedule_secondary_compaction(shared);
  maintain::maybe_schedule_text_compaction(shared);
}

}  // namespace vorlakdb::db
