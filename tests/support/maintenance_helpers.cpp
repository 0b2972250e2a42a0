#include "support/maintenance_helpers.h"

#include <optional>
#include <stdexcept>

#include "db/maintenance.h"
#include "maintain/sync_checkpoint.h"

namespace vorlakdb::testing {

void sync_checkpoint(db::Shared& shared) {
  db::CommitGuard held = db::maintenance::lock_commit_for_maintenance(shared);
  std::optional<db::MaintenanceLease> lease = db::maintenance::try_acquire_maintenance_memory(shared);
  if (!lease) throw std::runtime_error("no maintenance lease for the checkpoint");
  maintain::checkpoint_locked(shared, *held);
}

}  // namespace vorlakdb::testing
