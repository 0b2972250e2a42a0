/*
 * Takes the commit mutex for maintenance together with the maintenance serial, and optionally a
 * maintenance-pool reservation, retrying until both are held at once.
 */
#include "txn/maintenance_locks.h"

#include <optional>
#include <utility>

#include "util/memory.h"

namespace vorlakdb::db {

CommitGuard lock_commit_with_serial(Shared& shared, SerialLease& serial) {
  for (;;) {
    CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
    std::optional<SerialLease> taken = shared.maintenance_serial->try_acquire();
    if (taken.has_value()) {
      serial = std::move(*taken);
      return commit;
    }
    // The mutex is dropped before waiting, so the serial is never waited for with it held; the
    // loop then retakes both.
    commit.unlock();
    shared.maintenance_serial->wait_until_free();
  }
}

CommitGuard lock_commit_with_lease(Shared& shared, MaintenanceLease& lease) {
  SerialLease serial;
  CommitGuard commit = lock_commit_with_serial(shared, serial);
  // A failing reservation releases the commit mutex before its error leaves.
  memory::MemoryPermit permit = release_on_error(commit, [&] {
    return shared.memory->acquire_with_deadline(memory::MemoryPool::Maintenance,
                                                shared.options.memory.maintenance_pool_bytes, std::nullopt);
  });
  // The caller's lease is replaced only on success.
  lease = MaintenanceLease(std::move(serial), std::move(permit));
  return commit;
}

}  // namespace vorlakdb::db
