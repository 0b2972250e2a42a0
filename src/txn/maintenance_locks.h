// The locks of a foreground schema change that rewrites derived index files:
// the commit mutex for maintenance together with the maintenance serial.
//
// The serial is taken after the commit mutex and is never waited for while
// the mutex is held: when it is busy the mutex is given back, the caller
// waits until the serial is free and the step starts over. The DDL mutex,
// when the caller takes it, comes before both.
//
// Holding the serial keeps every maintenance pass away (background
// publications, merges and compactions all run under a lease), so no run
// file of such a pass can lie between its rename and its manifest while the
// holder builds index files or cleans up orphans in "indexes".
#ifndef VORLAKDB_TXN_MAINTENANCE_LOCKS_H_
#define VORLAKDB_TXN_MAINTENANCE_LOCKS_H_

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"

namespace vorlakdb::db {

// The commit mutex (through `maintenance::lock_commit_for_maintenance`, whose
// errors it throws) with the serial stored in `serial`.
CommitGuard lock_commit_with_serial(Shared& shared, SerialLease& serial);

// The same with a maintenance lease: the serial and a reservation of
// `memory.maintenance_pool_bytes` from the maintenance pool, waited for
// without a deadline (with the serial held, what the pool still holds
// belongs to a lease that is ending).
CommitGuard lock_commit_with_lease(Shared& shared, MaintenanceLease& lease);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_MAINTENANCE_LOCKS_H_
