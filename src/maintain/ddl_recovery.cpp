// The end of an open that carried out a journalled schema change found in
// ddl.json: `Db::finish_ddl_recovery` turns what the replay left into
// ordinary published state before the handle reaches the application.
//
// Under the commit mutex for maintenance and a maintenance lease (the
// serial and the whole pool), in this order: a synchronous checkpoint of the
// live primary delta; when a derived index the catalog declares is not
// loaded under its current name (an open with a pending rename or drop
// loads none), a rebuild of every derived index; the index-delta account
// set to what the indexes hold; and the deletion of index files the catalog
// no longer references. The journal is already gone, so a failure here is
// not retried: the next open loads or rebuilds what it finds.
#include <optional>
#include <utility>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/cleanup.h"
#include "maintain/derived_rebuild.h"
#include "maintain/rewrite.h"
#include "maintain/sync_checkpoint.h"
#include "schema/schema.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Whether some index definition of the catalog has no loaded index, looked
// up table by table: secondary, then text, then vector definitions.
bool derived_index_missing(const State& state) {
  for (const schema::TableSchema& table : state.catalog.tables) {
    for (const schema::IndexDef& def : table.indexes) {
      if (!state.secondary.contains(IndexKey{table.name, def.column})) return true;
    }
    for (const schema::TextIndexDef& def : table.text_indexes) {
      if (!state.text.contains(IndexKey{table.name, def.column})) return true;
    }
    for (const schema::VectorIndexDef& def : table.vector_indexes) {
      if (!state.vector.contains(IndexKey{table.name, def.column})) return true;
    }
  }
  return false;
}

void finish_locked(Shared& shared, WalState& wal) {
  maintain::checkpoint_locked(shared, wal);

  bool missing = false;
  {
    auto state = shared.state.read();
    missing = derived_index_missing(*state);
  }
  if (missing) maintain::rebuild_derived_indexes_after_rewrite(shared, /*rebuild_secondary=*/true);

  uint64_t usage = 0;
  {
    auto state = shared.state.read();
    usage = saturating_add(state->primary.delta().memory_bytes(), state->derived_delta_memory_bytes());
  }
  shared.memory->set_index_delta_bytes(usage);

  std::vector<schema::TableSchema> tables = shared.state.read()->catalog.tables;
  cleanup_orphan_sidx(shared.path, tables);
  cleanup_orphan_tidx(shared.path, tables);
  cleanup_orphan_vidx(shared.path, tables);
}

}  // namespace

void Db::finish_ddl_recovery() const {
  Shared& shared = *shared_;
  MaintenanceLease lease;
  CommitGuard held = maintain::lock_commit_with_maintenance_lease(shared, lease);
  // On every exit the lease ends before the commit mutex is released.
  try {
    finish_locked(shared, *held);
  } catch (const Error&) {
    lease = MaintenanceLease();
    held.unlock();
    throw;
  }
  lease = MaintenanceLease();
}

}  // namespace vorlakdb::db
