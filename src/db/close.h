// Closing an open database: what the destructor of `Db` does, once per
// handle, on the thread that destroys it.
//
// In this order:
//   1. the background workers are stopped one after the other (checkpoint,
//      derived, maintenance, vector indexing), each after it has taken every
//      job queued before its sender was dropped; then the shutdown flag is
//      set and the WAL group-sync thread is woken and joined
//      (`Db::stop_threads`);
//   2. the commit mutex is taken and held to the end, and the database is
//      marked closed (`Shared::closed`): from then on transactions and
//      snapshots that outlive the handle fail every read, write and commit
//      with InvalidArgument "database is closed", and no commit appends to
//      the WAL behind the sync of step 3;
//   3. when the WAL writer holds appended commits not yet synced, it is
//      synced, whatever the durability level: under Fast and Balanced this
//      is where the last commits become durable. A failed sync sets the
//      write fence to "WAL sync failed; the durability of the last commit
//      group is unknown: <error text>" and the close goes on;
//   4. writable databases only: `consolidate_derived_indexes` writes the
//      in-memory derived deltas as runs and republishes the run manifests
//      at the committed version, so that the next open reuses them instead
//      of rebuilding; its failure is dropped.
//
// The primary index's delta is not written: the next open replays the WAL.
// The close does not destroy `Shared`: transactions and snapshots that still
// hold it keep it (and the lock on "LOCK") alive, without workers, until
// they are dropped.
//
// Derived deltas written here: secondary and text indexes. A text index's
// live delta becomes one run (the base run at "<stem>.tidx" when it has
// none), is folded into its counters and its manifest republished at the
// committed version, unless a frozen delta was pending: its entries are in
// no run, so the manifest keeps its earlier generation and the next open
// rebuilds the index. A vector index (catalog order) first gets the run of
// a frozen generation a failed publication left behind, at that
// generation, then its live graph becomes one more run at the committed
// version (its base file "<stem>.vidx" when it has no run yet), and its
// manifest is republished listing every run: nothing the index holds is
// left out of what the next open loads.
#ifndef VORLAKDB_DB_CLOSE_H_
#define VORLAKDB_DB_CLOSE_H_

#include "db/commit.h"
#include "db/shared.h"

namespace vorlakdb::db {

// The close sequence of `db` (see the top of this file); does nothing for a
// moved-from handle. Engine errors met on the way are dropped or turned
// into the write fence; only an internal failure (std::system_error of a
// broken lock) escapes. Meant to run exactly once per handle, through
// `Db::close` (which lets that failure reach its caller) or the handle's
// destructor (which drops it).
void close_db(Db& db);

namespace testing_hooks {
// Called by `close_db` after the final WAL sync, under the commit mutex,
// before the derived deltas are written; what it throws is an internal
// failure of the close sequence. Null by default; set it only while no
// database closes.
using DuringClose = void (*)();
void set_during_close(DuringClose hook);
}  // namespace testing_hooks

// Writes the live delta of every secondary index of the state as a run and
// republishes each index's run manifest stamped with the committed version
// G (the run manifest of an index that holds a frozen delta is left as it
// is: the frozen entries are in no run). `held` is the caller's hold on the
// commit mutex; the state lock is taken for writing for the whole step.
//
// Per index, in the secondary map's order:
//   empty live delta   generation := G; manifest republished with its runs
//   otherwise          the delta goes through an external sort (spilling to
//                      the index build scratch directory, within
//                      max(maintenance_pool_bytes, 1)) into "<name>.tmp" in
//                      "indexes", renamed to <name>: the base run
//                      "<stem>.sidx" (level 255) when the index has no run,
//                      else a new "<stem>-L0-<ULID>.sidx.run" (level 0); the
//                      run is opened, checked, appended to the index's runs,
//                      the live delta emptied, generation := G, manifest
//                      republished.
// Creates "indexes" and "vectors" first; syncs "indexes" at the end when a
// secondary or text index exists, "vectors" when a vector index does.
//
// Throws the first failure (Io, Corrupt, InvalidArgument) and stops there:
// indexes not reached keep their previous manifests, and a temporary file of
// the failed run is removed. Runs written but not listed in any manifest are
// left to the orphan cleanup of the next writable open.
void consolidate_derived_indexes(Shared& shared, const CommitGuard& held);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_CLOSE_H_
