// Maintenance steps as the engine's foreground callers run them, for tests
// that need a checkpoint at a precise moment.
#ifndef VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_

#include "db/shared.h"

namespace vorlakdb::testing {

// The synchronous checkpoint: the commit mutex for maintenance, then the
// maintenance lease (std::runtime_error when it is taken elsewhere), then
// the checkpoint, which puts what the WAL holds into one more segment. Safe
// to call in a child process of a crash test.
void sync_checkpoint(db::Shared& shared);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_
