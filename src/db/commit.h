// The commit mutex, the WAL state it guards, and the commit coordinator's
// queue: the types the commit pipeline shares through `Shared`. The commit
// road, WAL sync groups and the coordinator's leader/follower protocol are
// built on them by the commit pipeline.
#ifndef VORLAKDB_DB_COMMIT_H_
#define VORLAKDB_DB_COMMIT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "db/options.h"
#include "wal_writer.h"

namespace vorlakdb::db {

// ---------------------------------------------------------------------------
// Commit mutex

// A group of commits served by one WAL sync; defined by the commit pipeline.
class WalSyncGroup;

// What the commit mutex guards.
struct WalState {
  // The writer of the live WAL file; absent only on a read-only database.
  std::optional<wal::WalWriter> writer;
  // Bytes appended to the WAL since the last checkpoint freeze: 32 plus the
  // payload length per applied put, 32 per applied delete.
  uint64_t wal_bytes_since_freeze = 0;
  // The pending sync group the next committer that needs a sync joins.
  std::shared_ptr<WalSyncGroup> sync_group;
};

class CommitMutex;

// Proof of holding the commit mutex; gives access to the WAL state and
// releases the mutex when destroyed. Not copyable; movable.
class CommitGuard {
 public:
  CommitGuard(CommitGuard&&) noexcept = default;
  CommitGuard& operator=(CommitGuard&&) noexcept = default;
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;

  WalState& operator*() const { return *state_; }
  WalState* operator->() const { return state_; }

 private:
  friend class CommitMutex;
  CommitGuard(std::mutex& mu, WalState* state) : lock_(mu), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  WalState* state_;
};

// The commit mutex of one open database: serialises commits, maintenance
// publications and the final WAL sync, and guards the WAL writer. The open
// picks its form from the durability level: the poisoning form for Safe, the
// fast form (fair hand-off between committers) for Balanced and Fast. Both
// give the same exclusion; the forms' release rules belong to the commit
// pipeline. Not copyable, not movable.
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

  // Blocks until the mutex is held.
  CommitGuard lock() { return CommitGuard(mu_, &state_); }

  Form form() const { return form_; }

 private:
  const Form form_;
  std::mutex mu_;
  WalState state_;
};

// ---------------------------------------------------------------------------
// Commit coordinator

// One queued commit request; defined by the commit pipeline.
class CoordinatedCommit;

// The commit queue, under its own mutex in `Shared`. Whenever
// `leader_active` is false the queue is empty.
struct CommitCoordinatorState {
  std::deque<std::shared_ptr<CoordinatedCommit>> queue;
  bool leader_active = false;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_COMMIT_H_
