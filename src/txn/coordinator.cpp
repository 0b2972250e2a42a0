// The commit coordinator: insert-only commits queue here; one committing
// thread at a time leads a turn that commits a drained batch with one WAL
// append and at most one sync, or passes each request to the general road.
//
// Every drained request gets an outcome and leadership is always handed on,
// whatever way a turn ends (internal faults included), so no committer
// waits for ever.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "db/commit.h"
#include "db/maintenance.h"
#include "storage/wal.h"
#include "txn/apply.h"
#include "txn/commit_road.h"
#include "util/error.h"

namespace vorlakdb::db {

// One queued commit request, shared by its committer and, while queued or
// processed, by the queue and the leader. Not copyable, not movable.
class CoordinatedCommit {
 public:
  // The commit version, or what the commit threw.
  using Outcome = std::variant<uint64_t, std::exception_ptr>;

  explicit CoordinatedCommit(PreparedCommit prepared) : prepared_(std::move(prepared)) {}
  CoordinatedCommit(const CoordinatedCommit&) = delete;
  CoordinatedCommit& operator=(const CoordinatedCommit&) = delete;

  // Takes the prepared commit out; a request is processed once.
  PreparedCommit take_prepared() {
    std::lock_guard<std::mutex> lock(prepared_mu_);
    if (!prepared_) throw std::logic_error("coordinated commit is processed once");
    PreparedCommit prepared = std::move(*prepared_);
    prepared_.reset();
    return prepared;
  }

  // Stores the outcome (replacing an earlier one). The committer is not
  // woken yet: the leader wakes the committers of a batch (`wake`) once it
  // has delivered every outcome of the batch, so that no committer it wakes
  // competes with it for a processor while it still delivers.
  void complete(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    outcome_ = std::move(outcome);
  }

  // Wakes the committer to look at its outcome. Signalled after letting go
  // of the mutex: a committer woken while the mutex is still held would
  // block on it at once and need a second wake-up. The caller holds a
  // reference to the request, so the condition variable outlives the signal
  // even when the committer has already returned.
  void wake() { ready_.notify_one(); }

  // Hands leadership to this request's committer and wakes it.
  void promote() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      promoted_ = true;
    }
    wake();
  }

  // Waits until the request has an outcome (returned) or its committer was
  // promoted (nothing). The committer sleeps on its condition variable the
  // whole time: its request is settled only after a WAL sync or a whole
  // commit on the general road, which is long to spend polling, and the
  // leader wakes it once that is done.
  std::optional<Outcome> wait() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (outcome_) {
        Outcome outcome = std::move(*outcome_);
        outcome_.reset();
        return outcome;
      }
      if (std::exchange(promoted_, false)) return std::nullopt;
      ready_.wait(lock);
    }
  }

 private:
  std::mutex prepared_mu_;
  std::optional<PreparedCommit> prepared_;
  // Guards the outcome and the promotion.
  std::mutex mu_;
  std::optional<Outcome> outcome_;
  bool promoted_ = false;
  std::condition_variable ready_;
};

namespace commit {

namespace {

constexpr size_t kMaxBatch = 64;
constexpr uint64_t kDelayTurns = 8;
// How long a delaying leader polls for the batch to complete before it
// sleeps (see `spend_delay`).
constexpr std::chrono::microseconds kDelaySpin(50);

using Request = std::shared_ptr<CoordinatedCommit>;

using Outcome = CoordinatedCommit::Outcome;

// One drained request with its prepared commit, and whether the leader has
// completed it and woken its committer yet. The leader's own commit, when it
// leads without having queued, has no request: its outcome goes to `own` on
// the leader's stack.
struct Drained {
  Request request;
  PreparedCommit prepared;
  bool delivered = false;
  bool woken = false;
  std::optional<Outcome>* own = nullptr;

  // Wakes the committer of a delivered request, once.
  void wake() {
    if (request == nullptr || !delivered || woken) return;
    request->wake();
    woken = true;
  }

  void deliver(uint64_t version) { deliver(Outcome(std::in_place_index<0>, version)); }
  void deliver(std::exception_ptr failure) { deliver(Outcome(std::in_place_index<1>, std::move(failure))); }
  void deliver(Outcome outcome) {
    if (request != nullptr) {
      request->complete(std::move(outcome));
    } else {
      *own = std::move(outcome);
    }
    delivered = true;
  }
};

// A lone committer's batch holds just its own commit, without a heap
// allocation.
using Batch = absl::InlinedVector<Drained, 1>;

// Each committer gets an exception object of its own, which it rethrows and
// frees on its own thread; none is shared with the leader or another
// committer.
void deliver_all(Batch& batch, const Error& error) {
  for (Drained& d : batch) d.deliver(std::make_exception_ptr(error));
}

// A copy of `fault` for one committer (see `deliver_all`); an exception of a
// kind that cannot be copied here is shared.
std::exception_ptr copy_of(const std::exception_ptr& fault) noexcept {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return std::make_exception_ptr(e);
  } catch (const std::logic_error& e) {
    try {
      return std::make_exception_ptr(std::logic_error(e.what()));
    } catch (...) {
      return fault;
    }
  } catch (...) {
    return fault;
  }
}

// The Safe-durability pause that lets concurrent commits join a batch.
enum class Delay : uint8_t {
  None,
  // The whole delay: no other commit is in flight, but the countdown says
  // there were some lately.
  Full,
  // Up to the whole delay, ended early once the batch cannot grow any more
  // (see `batch_complete`).
  UntilQueued,
};

// Decides a turn's delay, setting or counting down the countdown, which
// keeps the delay for up to `kDelayTurns` more turns after concurrency was
// last seen, so a lone committer is not slowed down.
Delay decide_delay(Shared& shared) {
  const uint64_t delay_us = shared.options.group_commit_delay_us;
  if (shared.options.durability != Durability::Safe || delay_us == 0) return Delay::None;
  if (shared.commits_in_flight.load() >= 2) {
    shared.group_commit_countdown.store(kDelayTurns);
    return Delay::UntilQueued;
  }
  uint64_t countdown = shared.group_commit_countdown.load();
  do {
    if (countdown == 0) return Delay::None;
  } while (!shared.group_commit_countdown.compare_exchange_weak(countdown, countdown - 1));
  return Delay::Full;
}

// Whether a batch of `queued` requests can no longer grow by waiting: it is
// full, or every commit in flight (the leader's own included) is queued.
// Queued requests are all in flight, so only commits still preparing (or on
// the general road) are missing from the queue.
bool batch_complete(Shared& shared, size_t queued) {
  return queued >= kMaxBatch || queued >= shared.commits_in_flight.load();
}

// Spends the delay. The delay exists to let the commits in flight join the
// batch; once they all have, waiting longer only holds up the whole batch
// (with many committers the full delay costs about as much as the sync), so
// the wait ends early then: a committer that queues, or a commit that leaves
// flight, while `leader_delaying` is set wakes the leader to look again.
void spend_delay(Shared& shared, Delay delay) {
  if (delay == Delay::None) return;
  const auto span = std::chrono::microseconds(shared.options.group_commit_delay_us);
  if (delay == Delay::Full) {
    std::this_thread::sleep_for(span);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + span;
  // The last commits to queue usually arrive within a few tens of
  // microseconds; polling for them spares the leader a sleep and a
  // wake-up, which on a busy machine can cost as much again. Yielding lets
  // the committers still preparing have the CPU.
  const auto spin_until = std::min(deadline, start + kDelaySpin);
  for (;;) {
    if (batch_complete(shared, shared.commit_queue.lock()->queue.size())) return;
    if (std::chrono::steady_clock::now() >= spin_until) break;
    std::this_thread::yield();
  }
  auto queue = shared.commit_queue.lock();
  struct Delaying {
    Delaying(Shared& s, CommitCoordinatorState& q) : shared(s), state(q) {
      state.leader_delaying = true;
      // Sequentially consistent with the in-flight count: a commit leaving
      // flight either sees the flag and wakes the leader, or has already
      // lowered the count the leader reads next.
      shared.coordinator_delaying.store(true);
    }
    ~Delaying() {
      shared.coordinator_delaying.store(false);
      state.leader_delaying = false;
    }
    Shared& shared;
    CommitCoordinatorState& state;
  } delaying(shared, *queue);
  while (!batch_complete(shared, queue->queue.size())) {
    if (queue->delay_wake.wait_until(queue.guard(), deadline) == std::cv_status::timeout) break;
  }
}

// Whether the batch may try the insert batch path; `estimate` receives the
// batch's summed index-delta estimate then.
bool batch_path_allowed(Shared& shared, const Batch& batch, uint64_t& estimate) {
  if (batch.size() < 2) return false;
  if (shared.background_checkpoint.lock()->error.has_value()) return false;
  estimate = 0;
  for (const Drained& d : batch) {
    if (__builtin_add_overflow(estimate, d.prepared.estimated_index_delta_bytes, &estimate)) return false;
  }
  return !shared.memory->index_would_exceed(estimate);
}

// Whether every change of the batch inserts a (table, id) that occurs once in
// the batch and has no committed version at all, into a table whose schema is
// still the catalog's. Returns the committed version then.
std::optional<uint64_t> validate_batch(Shared& shared, const Batch& batch) {
  auto state = shared.state.read();
  absl::flat_hash_set<std::pair<std::string_view, std::string_view>> seen;
  for (const Drained& d : batch) {
    for (const PreparedTable& table : d.prepared.tables) {
      const schema::TableSchema* live = state->catalog.table(table.name);
      if (live == nullptr || !(*live == table.schema)) return std::nullopt;
      for (const PreparedChange& change : table.changes) {
        if (!seen.emplace(table.name, change.id).second) return std::nullopt;
        if (state->id_is_above_high_watermark(table.name, change.id)) continue;
        try {
          if (state->latest_owned(table.name, change.id)) return std::nullopt;
        } catch (const Error&) {
          return std::nullopt;
        }
      }
    }
  }
  return state->committed_version;
}

// The insert batch path. Returns false, having changed nothing, when the
// batch must go through the general road instead; otherwise every request
// has been completed.
bool finish_coordinated_insert_batch(Shared& shared, Batch& batch, uint64_t estimate) {
  TimedCommitGuard guard = TimedCommitGuard::lock_as_committer(shared);

  // A fence set after these commits were prepared (a failed WAL sync just
  // before) refuses them all: nothing may be appended behind a sync whose
  // outcome is unknown.
  try {
    maintenance::ensure_canonical_writable(shared);
  } catch (const Error& fenced) {
    guard.release();
    deliver_all(batch, fenced);
    return true;
  }

  std::optional<uint64_t> committed = validate_batch(shared, batch);
  if (!committed) return false;  // the guard releases the commit lock

  const uint64_t n = batch.size();
  uint64_t last = 0;
  if (__builtin_add_overflow(*committed, n, &last)) {
    guard.release();
    deliver_all(batch, Error::invalid_argument("commit version space is exhausted"));
    return true;
  }

  std::vector<std::string_view> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<std::string>& record = batch[i].prepared.wal_arena;
    if (!record) throw std::logic_error("insert batch has preencoded WAL");
    wal::set_encoded_commit_version(*record, *committed + 1 + i);
    records.push_back(*record);
  }
  try {
    guard->writer->append_commits_unflushed(records);
  } catch (const Error& e) {
    guard.release();
    deliver_all(batch, Error::io(IoError::other("coordinated WAL append failed: " + sync_error_text(e))));
    return true;
  }

  std::optional<std::string> sync_failure;
  const Durability durability = shared.options.durability;
  const bool sync = durability == Durability::Safe ||
                    (durability == Durability::Balanced &&
                     guard->writer->ms_since_last_sync() >= shared.options.group_sync_interval_ms);
  if (sync) {
    try {
      guard->writer->sync_data();
    } catch (const Error& e) {
      sync_failure = sync_error_text(e);
    }
    // Fenced before the commit lock is released, so that the next committer
    // to take it finds the fence before it appends.
    if (sync_failure) fence_after_wal_sync_failure(shared, *sync_failure);
  }

  uint64_t primary_bytes = 0;
  std::vector<VecJob> vec_jobs;  // tables on this path have no vector index
  {
    auto state = shared.state.write();
    for (size_t i = 0; i < n; ++i) {
      const uint64_t version = *committed + 1 + i;
      PreparedCommit& prepared = batch[i].prepared;
      for (const PreparedTable& table : prepared.tables) {
        if (table.changes.empty()) throw std::logic_error("prepared table is non-empty");
        DerivedIndexKeys keys(table.name, table.schema);
        // A bulk load into a table the delta does not hold yet pushes its ids
        // without regrowing the delta's list.
        state->primary.mutable_delta().reserve_new_table(table.name, table.changes.size());
        for (const PreparedChange& change : table.changes) {
          AppliedChange applied;
          applied.id = change.id;
          if (change.is_put()) {
            applied.payload = MemPayload{prepared.arena, change.payload->offset, change.payload->len};
            applied.record = change.record ? &*change.record : nullptr;
            primary_bytes = saturating_add(primary_bytes, 32 + uint64_t{change.payload->len});
          } else {
            primary_bytes = saturating_add(primary_bytes, 32);
          }
          apply_one_owned(*state, version, table.schema, table.name, std::move(applied), keys, vec_jobs);
        }
        state->record_high_id(table.name, table.changes.back().id);
      }
      state->committed_version = version;
    }
  }
  guard->wal_bytes_since_freeze = saturating_add(guard->wal_bytes_since_freeze, primary_bytes);
  shared.memory->add_index_delta_bytes(estimate);
  const bool checkpoint_due = guard->wal_bytes_since_freeze >= shared.options.checkpoint_wal_bytes;
  guard.release();

  if (checkpoint_due) {
    try {
      maintenance::post_batch_checkpoint(shared);
    } catch (const Error& e) {
      maintenance::record_post_commit_failure(shared, e);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t version = *committed + 1 + i;
    if (sync_failure) {
      batch[i].deliver(std::make_exception_ptr(
          Error::with_text(ErrorKind::CommitUnknown,
                           "version " + std::to_string(version) +
                               " was published, but syncing its coordinated WAL batch failed: " +
                               *sync_failure)));
    } else {
      batch[i].deliver(version);
    }
  }
  return true;
}

// Drains requests up to a batch of `kMaxBatch` (after the leader's own
// commit when it is already in `batch`) and commits them, on the batch path
// or one after the other on the general road.
void run_turn(Shared& shared, Batch& batch, Delay delay) {
  spend_delay(shared, delay);
  {
    auto queue = shared.commit_queue.lock();
    const size_t n = std::min(queue->queue.size(), kMaxBatch - batch.size());
    batch.reserve(batch.size() + n);  // nothing below throws once it is reserved
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(Drained{std::move(queue->queue.front()), {}, false, false, nullptr});
      queue->queue.pop_front();
    }
  }
  for (Drained& d : batch) {
    if (d.request != nullptr) d.prepared = d.request->take_prepared();
  }

  uint64_t estimate = 0;
  if (batch_path_allowed(shared, batch, estimate) && finish_coordinated_insert_batch(shared, batch, estimate)) {
    return;
  }
  // One after the other, each with its own sync under Safe: each committer
  // is woken as soon as its commit is done.
  for (Drained& d : batch) {
    try {
      d.deliver(finish_prepared_commit(shared, std::move(d.prepared)));
    } catch (...) {
      d.deliver(copy_of(std::current_exception()));
    }
    d.wake();
  }
}

// Passes leadership to the oldest waiting committer, or ends it when nobody
// waits.
void hand_over(Shared& shared) {
  Request next;
  {
    auto queue = shared.commit_queue.lock();
    if (queue->queue.empty()) {
      queue->leader_active = false;
      return;
    }
    next = queue->queue.front();
  }
  // Promoted outside the queue mutex, so that the new leader finds it free
  // when it drains. Still queued, the request cannot be drained or promoted
  // by anyone else: there is no leader until its committer runs the turn.
  next->promote();
}

// One leader turn. `own`, when given, is the leader's own commit that never
// queued: it leads the batch and its outcome goes to `own_outcome`. A fault
// anywhere in the turn (an internal one: engine errors are outcomes) is
// delivered to every drained request not completed yet. Then every
// committer not woken yet is woken, one after the other now that every
// outcome is in place, the prepared commits are dropped and leadership
// handed on.
void leader_turn(Shared& shared, Delay delay, PreparedCommit* own = nullptr,
                 std::optional<Outcome>* own_outcome = nullptr) {
  Batch batch;
  try {
    if (own != nullptr) batch.push_back(Drained{nullptr, std::move(*own), false, false, own_outcome});
    run_turn(shared, batch, delay);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    for (Drained& d : batch) {
      if (!d.delivered) d.deliver(copy_of(fault));
    }
    if (own_outcome != nullptr && !*own_outcome) *own_outcome = Outcome(std::in_place_index<1>, fault);
  }
  for (Drained& d : batch) d.wake();
  batch.clear();
  hand_over(shared);
}

uint64_t result_of(Outcome& outcome) {
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  return std::get<0>(outcome);
}

}  // namespace

uint64_t coordinate_commit(Shared& shared, PreparedCommit prepared) {
  bool lead = false;
  {
    auto queue = shared.commit_queue.lock();
    if (!queue->leader_active) queue->leader_active = lead = true;
  }
  Request request;
  if (lead) {
    // No leader, so the queue is empty: this commit would be drained first
    // straight away. Without a delay to spend it is committed from here, with
    // no request to allocate, signal and wait for.
    const Delay delay = decide_delay(shared);
    if (delay == Delay::None) {
      std::optional<Outcome> outcome;
      leader_turn(shared, delay, &prepared, &outcome);
      return result_of(*outcome);
    }
    // While the leader waits its request stands first in the queue, as it
    // would had it queued: the committers arriving meanwhile queue behind it.
    try {
      request = std::make_shared<CoordinatedCommit>(std::move(prepared));
      shared.commit_queue.lock()->queue.push_front(request);
    } catch (...) {
      hand_over(shared);  // whoever queued meanwhile must not wait for ever
      throw;
    }
    leader_turn(shared, delay);
  } else {
    request = std::make_shared<CoordinatedCommit>(std::move(prepared));
    std::condition_variable* wake_leader = nullptr;
    {
      auto queue = shared.commit_queue.lock();
      queue->queue.push_back(request);
      if (!queue->leader_active) {
        queue->leader_active = lead = true;
      } else if (queue->leader_delaying && batch_complete(shared, queue->queue.size())) {
        wake_leader = &queue->delay_wake;  // lives in `shared`
      }
    }
    if (wake_leader != nullptr) wake_leader->notify_one();
    if (lead) leader_turn(shared, decide_delay(shared));
  }
  for (;;) {
    std::optional<Outcome> outcome = request->wait();
    if (!outcome) {
      leader_turn(shared, decide_delay(shared));
      continue;
    }
    return result_of(*outcome);
  }
}

}  // namespace commit

}  // namespace vorlakdb::db
