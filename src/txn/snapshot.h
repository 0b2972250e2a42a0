// Snapshots: a pinned commit version of an open database.
//
// Every read happens at a commit version and sees, for each record, its
// newest version at or below it (and above its table's epoch). A `Snapshot`
// holds such a version pinned in the snapshot registry of `Shared` (commit
// version -> number of live snapshots), so that compaction keeps what a live
// snapshot can still see. It also holds a reference to `Shared`, so a
// snapshot may outlive the `Db` handle that made it; once that handle is
// closed, reads at the snapshot fail with InvalidArgument "database is
// closed" (see reads.h).
//
// Taking a snapshot locks the registry mutex, reads the committed version
// under the state read lock inside it, and adds a pin, all before the
// registry mutex is released; compaction reads the registry under the same
// mutex, so any version a snapshot has read is pinned before compaction can
// look. Releasing the last pin of a version that the last compaction-debt
// estimate recorded in `debt_pinned_versions` removes it there and sets
// `debt_refresh_pending`.
//
// Every pin and release is reported to the removed-pair log of `Shared`
// (index/removed_pairs.h) with the oldest pinned version after it, a pin
// while the state read lock is still held.
//
// Lock order: the registry mutex, then the state read lock (taking); the
// registry mutex, then the removed-pair log's mutex and the
// `debt_pinned_versions` mutex (releasing). A
// snapshot must therefore never be released while its thread holds the
// state lock; `PinnedState` releases its lock first.
//
// Not copyable (a pin is one pin); movable, and a moved-from snapshot pins
// nothing.
#ifndef VORLAKDB_TXN_SNAPSHOT_H_
#define VORLAKDB_TXN_SNAPSHOT_H_

#include <cstdint>
#include <memory>

#include "db/shared.h"

namespace vorlakdb::db {

struct PinnedState;

class Snapshot {
 public:
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Unpins the version (see the top of this file).
  ~Snapshot();

  uint64_t version() const { return version_; }
  // The database the snapshot belongs to; null only when moved from.
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  friend Snapshot take_snapshot(std::shared_ptr<Shared> shared);
  friend PinnedState take_snapshot_holding_state(std::shared_ptr<Shared> shared);

  Snapshot(std::shared_ptr<Shared> shared, uint64_t version)
      : shared_(std::move(shared)), version_(version) {}
  void release() noexcept;

  std::shared_ptr<Shared> shared_;
  uint64_t version_ = 0;
};

// Pins the current committed version of `shared`. Never fails.
Snapshot take_snapshot(std::shared_ptr<Shared> shared);

// A snapshot taken while keeping the state read lock that read its version:
// the caller reads the newest committed state knowing that it is exactly the
// pinned version. Members are destroyed in reverse order, so the lock is
// released before the pin. Not copyable; movable.
struct PinnedState {
  Snapshot snapshot;
  util::RwLocked<State>::ReadRef state;
};

// Takes a snapshot as `take_snapshot` does but keeps the state read lock.
PinnedState take_snapshot_holding_state(std::shared_ptr<Shared> shared);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_SNAPSHOT_H_
