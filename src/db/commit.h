// The commit mutex, the WAL state it guards, WAL sync groups, and the
// commit coordinator's queue: what the commit pipeline shares through
// `Shared`.
//
// Every change of the published state, every WAL append and every WAL sync
// happens under the commit mutex of the database. A commit appends its WAL
// record without syncing, applies its changes and releases the mutex; only
// then does it wait for the sync its durability level asks for:
//
//   Safe      every commit waits for the full sync of its sync group. The
//             first committer that needs a sync while no group is pending
//             leads a new group; the ones that append while it is pending
//             follow it. The leader takes the mutex again, syncs once for
//             all of them, closes the group and tells every member the same
//             outcome.
//   Balanced  a commit syncs (as under Safe) only when the last sync is at
//             least `group_sync_interval_ms` old; otherwise it returns at
//             once and the WAL group-sync thread syncs a dirty WAL later.
//   Fast      commits never sync; the close does.
//
// A failed sync fences writes (see db/maintenance.h) before the commit
// mutex is released, and every member of the group gets the failure. A
// leader that leaves on any path, exceptions included, still settles its
// group, so no follower waits for ever; one that leaves without syncing
// fences writes first, as a failed sync does.
//
// The mutex has two forms, fixed at open:
//   poisoning (Safe)   a guard destroyed while an exception unwinds through
//                      it poisons the mutex for the rest of the handle's
//                      life; every later lock() throws std::logic_error
//                      "commit lock is poisoned" (an internal fault, which
//                      the C interface reports as status 100). Engine
//                      `Error`s are expected ways out of a critical section:
//                      a holder lets one pass only after releasing the guard
//                      (`release_on_error` does that), so they never poison.
//   fast (Balanced, Fast)  never poisons; besides the plain release (the
//                      mutex becomes free and any thread may take it) it has
//                      a fair release that hands the mutex straight to the
//                      longest-waiting thread, so that the releasing thread
//                      cannot take it back ahead of the queue.
#ifndef VORLAKDB_DB_COMMIT_H_
#define VORLAKDB_DB_COMMIT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/options.h"
#include "storage/wal_writer.h"
#include "util/error.h"

namespace vorlakdb::db {

struct Shared;

// ---------------------------------------------------------------------------
// Commit mutex

class WalSyncGroup;

// What the commit mutex guards.
struct WalState {
  // The writer of the live WAL file; absent only on a read-only database.
  std::optional<wal::WalWriter> writer;
  // Bytes appended to the WAL since the last checkpoint freeze: 32 plus the
  // payload length per applied put, 32 per applied delete.
  uint64_t wal_bytes_since_freeze = 0;
  // The pending sync group the next committer that needs a sync joins;
  // empty when no group is pending.
  std::shared_ptr<WalSyncGroup> sync_group;
};

class CommitMutex;

// Proof of holding the commit mutex; gives access to the WAL state.
// Destroying it releases the mutex plainly; destroying it while an
// exception unwinds through it (one that started after the lock was taken)
// poisons a mutex of the poisoning form. Not copyable; movable (a moved-from
// or released guard holds nothing).
class CommitGuard {
 public:
  CommitGuard(CommitGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
  CommitGuard& operator=(CommitGuard&& other) noexcept;
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;
  ~CommitGuard();

  WalState& operator*() const;
  WalState* operator->() const;

  bool holds() const { return mutex_ != nullptr; }
  // Releases the mutex now (plainly); idempotent. Never poisons.
  void unlock() noexcept;
  // Hands the mutex to the longest-waiting thread when the mutex is of the
  // fast form and a thread waits; otherwise the same as `unlock`.
  void unlock_fair() noexcept;

 private:
  friend class CommitMutex;
  friend class TimedCommitGuard;
  CommitGuard(CommitMutex* mutex, int unwinding) : mutex_(mutex), unwinding_at_lock_(unwinding) {}

  CommitMutex* mutex_;
  // std::uncaught_exceptions() when the lock was taken.
  int unwinding_at_lock_;
};

// The commit mutex of one open database (see the top of this file). Not
// copyable, not movable.
class CommitMutex {
 public:
  enum class Form : uint8_t { Poisoning, Fast };

  static Form form_for(Durability durability) {
    return durability == Durability::Safe ? Form::Poisoning : Form::Fast;
  }

  CommitMutex(Durability durability, WalState state)
      : form_(form_for(durability)), state_(std::move(state)) {}
  CommitMutex(const CommitMutex&) = delete;
  CommitMutex& operator=(const CommitMutex&) = delete;

  // Blocks until the mutex is held; no time-out. Throws std::logic_error
  // "commit lock is poisoned" when the mutex is poisoned, also when it
  // becomes poisoned while this thread waits.
  CommitGuard lock();

  Form form() const { return form_; }
  bool poisoned() const;
  // Threads blocked in `lock()` right now; a hint for diagnostics and tests.
  size_t waiting() const;

 private:
  friend class CommitGuard;

  // One thread blocked in `lock()`; lives on that thread's stack, linked
  // into the queue under `mu_`.
  struct Waiter {
    std::condition_variable cv;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    // Set by a fair release: the mutex now belongs to this waiter.
    bool granted = false;
  };

  void enqueue(Waiter* w);
  void unlink(Waiter* w);
  // Releases the mutex held by a guard.
  void release(bool fair, bool poison) noexcept;

  const Form form_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool locked_ = false;
  bool poisoned_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;

  WalState state_;
};

// Runs `body()` while `guard` (a CommitGuard or TimedCommitGuard) is held.
// An engine `Error` escaping `body` releases the guard plainly before it
// propagates, so that it never poisons the mutex; any other exception
// unwinds through the guard. Returns what `body` returns.
template <typename Guard, typename Body>
decltype(auto) release_on_error(Guard& guard, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Error&) {
    guard.unlock();
    throw;
  }
}

// The guard a committer holds through its critical section (the general
// commit road, the coordinator's batch). Releasing it hands the mutex on
// fairly when its fair flag is set (durability other than Safe), committers
// are counted as waiting and the mutex is of the fast form; otherwise it
// releases plainly. Not copyable; movable.
class TimedCommitGuard {
 public:
  TimedCommitGuard(CommitGuard guard, bool fair, std::atomic<uint64_t>& waiters)
      : guard_(std::move(guard)), fair_(fair), waiters_(&waiters) {}
  TimedCommitGuard(TimedCommitGuard&&) noexcept = default;
  TimedCommitGuard& operator=(TimedCommitGuard&&) = delete;
  TimedCommitGuard(const TimedCommitGuard&) = delete;
  TimedCommitGuard& operator=(const TimedCommitGuard&) = delete;
  // Releases as `release` does when the guard is still held.
  ~TimedCommitGuard();

  // Takes the commit mutex as a committer: counts the thread in
  // `commit_lock_waiters` while it blocks, then wraps the guard.
  static TimedCommitGuard lock_as_committer(Shared& shared);

  WalState& operator*() const { return *guard(); }
  WalState* operator->() const { return guard().operator->(); }
  // The held guard; std::logic_error "commit guard is held" when it was
  // already released or taken out.
  CommitGuard& guard();
  const CommitGuard& guard() const;

  bool fair() const { return fair_; }
  // Releases the mutex (fairly, see above). std::logic_error "commit guard
  // is held" when it was already released or taken out.
  void release();
  // Releases plainly; idempotent (for `release_on_error`).
  void unlock() noexcept { guard_.unlock(); }
  // Moves the guard out; this object then holds nothing.
  CommitGuard take() { return std::move(guard()); }

 private:
  CommitGuard guard_;
  bool fair_;
  std::atomic<uint64_t>* waiters_;
};

// ---------------------------------------------------------------------------
// WAL sync groups

// One group of commits served by one WAL sync; shared by its leader, its
// followers and, while pending, the `sync_group` slot. Its outcome goes
// from pending to succeeded or failed exactly once. Not copyable, not
// movable.
class WalSyncGroup {
 public:
  WalSyncGroup() = default;
  WalSyncGroup(const WalSyncGroup&) = delete;
  WalSyncGroup& operator=(const WalSyncGroup&) = delete;

  // Blocks until the outcome is settled. Nothing on success; the failure's
  // text otherwise.
  std::optional<std::string> wait();
  // Whether the outcome is settled.
  bool settled() const;
  // Settles the outcome (nothing = succeeded) and wakes every waiter. Only
  // the first call counts.
  void publish(std::optional<std::string> failure) noexcept;

 private:
  enum class Outcome : uint8_t { Pending, Succeeded, Failed };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Outcome outcome_ = Outcome::Pending;
  std::string failure_;
};

// What a committer carries out of its critical section: nothing (no sync
// needed), or a sync group with whether it leads it. A leader's ticket
// destroyed without going through `sync_commit_group` (an internal fault
// between joining and syncing) abandons its group: the group's commits are
// visible but nobody knows whether they reach the disk, so it first fences
// writes of `shared` as a failed sync does (`kWalSyncFencePrefix` +
// `kSyncLeaderLeftText`), then settles the group as failed with
// `kSyncLeaderLeftText`, so that the followers do not wait for ever and
// report CommitUnknown. Not copyable; movable.
class SyncTicket {
 public:
  SyncTicket() = default;
  SyncTicket(std::shared_ptr<WalSyncGroup> group, bool leader, Shared& shared)
      : group_(std::move(group)), leader_(leader), shared_(&shared) {}
  SyncTicket(SyncTicket&& other) noexcept
      : group_(std::move(other.group_)),
        leader_(std::exchange(other.leader_, false)),
        shared_(other.shared_) {}
  SyncTicket& operator=(SyncTicket&& other) noexcept;
  SyncTicket(const SyncTicket&) = delete;
  SyncTicket& operator=(const SyncTicket&) = delete;
  ~SyncTicket() { abandon(); }

  bool needs_sync() const { return group_ != nullptr; }
  bool leader() const { return leader_; }
  const std::shared_ptr<WalSyncGroup>& group() const { return group_; }

 private:
  friend std::optional<std::string> sync_commit_group(SyncTicket ticket, Shared& shared);
  void abandon() noexcept;

  std::shared_ptr<WalSyncGroup> group_;
  bool leader_ = false;
  // The database whose writes an abandoned leader fences.
  Shared* shared_ = nullptr;
};

// The text a failed leader's followers get when it left before syncing.
inline constexpr const char* kSyncLeaderLeftText =
    "the WAL sync group's leader stopped before syncing";

// Decides, under the commit mutex and after the committer's WAL append,
// whether the commit needs a sync:
//   Fast       no ticket;
//   Balanced   no ticket while the last sync is less than
//              `group_sync_interval_ms` old (whole milliseconds, truncated),
//              even when a group is pending; otherwise as Safe;
//   Safe       leads a new group stored in `sync_group` when none is pending
//              (a settled group left there by a failed leader is replaced),
//              else follows the pending one.
// No ticket when the WAL has no writer. `wal` is the WAL state of `shared`,
// reached through the caller's hold on its commit mutex; the ticket fences
// `shared` should its leader abandon the group.
SyncTicket join_wal_sync_group(Shared& shared, WalState& wal, Durability durability,
                               uint64_t group_sync_interval_ms);

// The WAL sync step, called with no lock held after the commit became
// visible. Nothing on success, else the failure's text:
//   no ticket  success;
//   follower   the group's outcome;
//   leader     sleeps `group_commit_delay_us` once when committers are
//              queued at the commit mutex; takes the mutex (plainly, not
//              counted as a waiter); syncs the WAL; on failure fences writes
//              with `kWalSyncFencePrefix` + the error text before releasing;
//              closes the group (empties `sync_group`); releases; settles
//              the group and returns the outcome. An exception on the way
//              (a poisoned mutex) abandons the group (see `SyncTicket`):
//              writes are fenced and the group settled as failed before it
//              propagates.
// The caller reports a failure as CommitUnknown and does not fence again.
std::optional<std::string> sync_commit_group(SyncTicket ticket, Shared& shared);

// The text a failed WAL sync stores in the write fence, before the error's
// text.
inline constexpr const char* kWalSyncFencePrefix =
    "WAL sync failed; the durability of the last commit group is unknown: ";

// Fences writes with `kWalSyncFencePrefix` followed by `error_text`.
void fence_after_wal_sync_failure(Shared& shared, std::string_view error_text);

// Makes every committed WAL record durable, whatever the durability level:
// syncs the live WAL when it is dirty. The caller holds the commit mutex
// (`wal` is what it guards). A schema change that stamps the committed
// version into the catalog calls it before publishing, so that no durable
// catalog names a version the WAL may lose. A failed sync fences writes as
// a commit group's does and is thrown as its Io error.
void sync_wal_locked(Shared& shared, WalState& wal);

// The text of a failed sync for the fence and the group: the OS error's
// text for an Io error, the display text otherwise.
std::string sync_error_text(const Error& error);

// ---------------------------------------------------------------------------
// Commit coordinator

// One queued commit request; defined by the commit pipeline.
class CoordinatedCommit;

// The commit queue, under its own mutex in `Shared`. Whenever
// `leader_active` is false the queue is empty.
struct CommitCoordinatorState {
  std::deque<std::shared_ptr<CoordinatedCommit>> queue;
  bool leader_active = false;
  // Set while a leader spends the group-commit delay waiting for the
  // commits in flight to queue (`Shared::coordinator_delaying` mirrors it
  // for lock-free readers); `delay_wake` ends that wait early. A committer
  // that queues, or a commit that leaves flight, while it is set notifies
  // `delay_wake`.
  bool leader_delaying = false;
  std::condition_variable delay_wake;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_COMMIT_H_
