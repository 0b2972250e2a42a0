// The background checkpoint and derived-index workers (declared in
// db/shared.h, started by `finish_db`, stopped by the close).
//
// The checkpoint worker, for each job in sending order:
//   1. runs `flush_frozen_checkpoint_inner`;
//   2. on failure releases the job's lease and thaws the frozen delta,
//      unless the job had put its final manifest in place (then nothing may
//      go back to the live delta: the segment it names is the database's);
//   3. destroys the job (after a success its lease ends here);
//   4. under the record's mutex: not in progress; the failure's display
//      text, its fence flag (a CommitUnknown) and the job's number, or after
//      a success no failure at all (which erases one nobody took); then
//      wakes every waiter.
// The lease is released and the thaw done before `in_progress` clears, so
// a woken waiter never finds the serial held by that job nor its frozen
// delta. A failed job does not end the worker.
//
// An internal failure (any exception escaping the loop) ends the worker
// for good: the record says "background checkpoint worker panicked", not
// in progress, not a fence, and the job in hand counts as failed with that
// text; the waiters are woken; then, unless that job had published, the
// frozen delta is thawed. Later freezes find no worker and thaw at once.
//
// The derived-index worker, for each job in sending order:
//   1. runs `flush_frozen_derived_inner` with a phase text that starts as
//      "initializing derived-index publication" and names the step reached;
//   2. wraps a failure as Io (kind other) "<phase text>: <display text>",
//      whatever its kind, and recounts the index-delta account with the
//      frozen deltas that remain (the lease ended with the job);
//   3. under the record's mutex: not in progress, the wrapped failure's
//      display text or, after a success, none; then wakes every waiter.
// Frozen derived deltas are never given back: the next freeze sends them
// again. A failed job does not end the worker. An internal failure ends it
// for good with "background derived-index worker panicked" in the record,
// no recount.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/maintenance.h"
#include "db/shared.h"
#include "index/secondary_index.h"
#include "maintain/background_checkpoint.h"
#include "maintain/derived_publication.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Records the end of a checkpoint job in the record and wakes the waiters.
void record_checkpoint_outcome(Shared& shared, uint64_t sequence, const std::optional<Error>& failure) {
  {
    auto record = shared.background_checkpoint.lock();
    record->in_progress = false;
    record->jobs_finished = std::max(record->jobs_finished, sequence);
    if (failure.has_value()) {
      const bool fence = failure->kind() == ErrorKind::CommitUnknown;
      record->error = failure->display();
      record->error_is_fence = fence;
      record->error_job = sequence;
      record->failed_job = sequence;
      record->failed_text = failure->display();
      record->failed_is_fence = fence;
    } else {
      record->error.reset();
      record->error_is_fence = false;
      record->error_job = 0;
    }
  }
  shared.background_checkpoint_cv.notify_all();
}

// After a failed derived-index publication: the index-delta account counts
// the live deltas and every frozen derived delta still held, since the
// freeze took those out and nothing will publish them before the next one.
void recount_with_frozen_derived(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  uint64_t usage = 0;
  {
    auto state = shared.state.read();
    usage = saturating_add(state->primary.delta().memory_bytes(), state->derived_delta_memory_bytes());
    for (const auto& [key, index] : state->secondary) {
      if (index.frozen() != nullptr) usage = saturating_add(usage, frozen_secondary_memory_bytes(*index.frozen()));
    }
    // Frozen text deltas and vector graphs count here once they exist.
  }
  shared.memory->set_index_delta_bytes(usage);
}

}  // namespace

void background_checkpoint_worker(std::shared_ptr<Shared> shared,
                                  util::Receiver<FrozenCheckpointJob> jobs) {
  Shared& s = *shared;
  bool published = false;
  try {
    while (std::optional<FrozenCheckpointJob> job = jobs.recv()) {
      published = false;
      testing_hooks::job_received(DbThread::BackgroundCheckpoint);
      std::optional<Error> failure;
      try {
        maintain::flush_frozen_checkpoint_inner(s, *job, published);
      } catch (const Error& e) {
        failure = e;
      }
      const uint64_t sequence = job->sequence;
      if (failure.has_value()) {
        job->lease = MaintenanceLease();
        if (!published) maintenance::thaw_frozen_checkpoint(s);
      }
      job.reset();
      record_checkpoint_outcome(s, sequence, failure);
    }
  } catch (...) {
    // The receiver goes first: a freeze that sees the record no longer in
    // progress must find every send failing, or its job would sit in a
    // channel nobody reads and its waiters would wait for good.
    jobs = util::Receiver<FrozenCheckpointJob>();
    {
      auto record = s.background_checkpoint.lock();
      record->in_progress = false;
      record->error_is_fence = false;
      record->error = "background checkpoint worker panicked";
      // At most one job is out at a time: the one in hand, if any.
      record->jobs_finished = record->jobs_sent;
      record->error_job = record->jobs_sent;
      record->failed_job = record->jobs_sent;
      record->failed_text = *record->error;
      record->failed_is_fence = false;
    }
    s.background_checkpoint_cv.notify_all();
    if (!published) {
      try {
        maintenance::thaw_frozen_checkpoint(s);
      } catch (...) {
        // A broken commit mutex: the frozen delta keeps answering reads.
      }
    }
  }
  jobs = util::Receiver<FrozenCheckpointJob>();  // later sends fail from here on
  testing_hooks::thread_exiting(DbThread::BackgroundCheckpoint);
}

void background_derived_worker(std::shared_ptr<Shared> shared,
                               util::Receiver<DerivedCheckpointJob> jobs) {
  Shared& s = *shared;
  try {
    while (std::optional<DerivedCheckpointJob> job = jobs.recv()) {
      testing_hooks::job_received(DbThread::BackgroundDerived);
      std::string phase = "initializing derived-index publication";
      std::optional<Error> failure;
      try {
        maintain::flush_frozen_derived_inner(s, std::move(*job), phase);
      } catch (const Error& e) {
        failure = Error::io(IoError::other(phase + ": " + e.display()));
      }
      job.reset();
      if (failure.has_value()) recount_with_frozen_derived(s);
      {
        auto record = s.background_derived.lock();
        record->in_progress = false;
        if (failure.has_value()) {
          record->error = failure->display();
        } else {
          record->error.reset();
        }
      }
      s.background_derived_cv.notify_all();
    }
  } catch (...) {
    jobs = util::Receiver<DerivedCheckpointJob>();  // before the record: see above
    {
      auto record = s.background_derived.lock();
      record->in_progress = false;
      record->error = "background derived-index worker panicked";
    }
    s.background_derived_cv.notify_all();
  }
  jobs = util::Receiver<DerivedCheckpointJob>();  // later sends fail from here on
  testing_hooks::thread_exiting(DbThread::BackgroundDerived);
}

}  // namespace vorlakdb::db
