// The open database: `Shared`, what the handle, its transactions and
// snapshots and its background threads use together, and `Db`, the handle
// that owns one reference to it and the threads.
//
// `Shared` is reference counted. Every `Db`, transaction, snapshot and
// background thread holds a reference; it is destroyed when the last one
// goes, and with it the lock on "LOCK". Three paths build one (opening an
// existing directory, creating a database, salvage); all three end with
// `finish_db`, which tidies pending run-manifest files, primes the memory
// governor's index-delta account, creates the four job channels and starts
// the background threads:
//
//   vector indexing worker        receives VecJob
//   maintenance worker            receives MaintenanceJob
//   background checkpoint worker  receives FrozenCheckpointJob
//   background derived worker     receives DerivedCheckpointJob
//   WAL group-sync thread         Balanced durability, writable only
//
// Each worker is the single receiver of its own unbounded channel, whose
// sending end sits in a mutex of `Shared` (filled before the worker starts).
// A worker ends once its sending end is gone and its queue is drained.
// Stopping the threads (`Db::stop_threads`, run by the destructor) empties
// the sender slots and joins the workers in the order background checkpoint,
// background derived, maintenance, vector indexing, each after it has
// handled every job queued before; then it sets the shutdown flag and wakes
// and joins the WAL group-sync thread. The rest of the close sequence, the
// final WAL sync and the writing of the derived deltas, is in db/close.h.
//
// The types of `Shared`'s members live with the subsystems that own them:
// the commit mutex, the WAL state it guards and the commit queue in
// db/commit.h; the maintenance serialiser and its leases, the records of the
// background publications, the automatic-compaction state and the job types
// in db/maintenance.h.
//
// Lock order among `Shared`'s locks: the commit mutex, then the maintenance
// serial, then the state lock (a foreground maintenance step that finds the
// serial busy releases the commit mutex before it waits for it); the
// snapshot registry before a state read. The other mutexes are leaves.
//
// The background checkpoint worker runs each job's checkpoint and the
// derived-index worker each job's publication (maintain/workers.cpp); the
// maintenance worker runs the run compactions
// (maintain/maintenance_worker.cpp). Until the vector indexing is written,
// the vector worker only drains its channel, counting its pending jobs
// down, and ends when it closes. The WAL group-sync
// thread syncs a dirty WAL whose last sync is one interval old (see
// `wal_group_sync_pass`) and ends on shutdown.
#ifndef VORLAKDB_DB_SHARED_H_
#define VORLAKDB_DB_SHARED_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_set.h"
#include "db/commit.h"
#include "db/directory.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/state.h"
#include "index/cleanup.h"
#include "index/primary_delta.h"
#include "index/removed_pairs.h"
#include "index/secondary_index.h"
#include "schema/ddl.h"
#include "schema/index_defs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/wal_writer.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/memory.h"
#include "util/rwlock.h"
#include "util/ulid.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {
struct QueryOutput;
}  // namespace vorlakdb::sql::exec

namespace vorlakdb::db {

using util::Guarded;

// ---------------------------------------------------------------------------
// Shared

// What the handle, its transactions and snapshots and its background
// threads share. Members are declared in a fixed order; C++ destroys them
// in the reverse order, so the lock file outlives the state, the commit
// mutex (with the WAL writer) and everything after it. Not copyable, not
// movable.
struct Shared {
  // The values the building path supplies; everything else starts empty,
  // idle or zero, and `reader_parallelism` is read from the platform.
  Shared(std::string path, DbOptions options, std::shared_ptr<memory::MemoryGovernor> memory,
         FileLock lock_file, State state, std::optional<wal::WalWriter> wal_writer,
         uint64_t wal_bytes_since_freeze, util::Ulid last_ulid);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // 1. The database directory that was opened.
  const std::string path;
  // 2. "blobs" under it.
  const std::string blobs_dir;
  // 3. A copy of the validated options.
  const DbOptions options;
  // 4.
  const std::shared_ptr<memory::MemoryGovernor> memory;
  // 5. "LOCK", held for the life of `Shared`.
  FileLock lock_file;
  // 6. The MVCC state behind the state lock (writer-preferring).
  util::RwLocked<State> state;
  // 7. Guards the WAL writer; through it the pending sync group is reached.
  CommitMutex commit;
  // 8.
  Guarded<CommitCoordinatorState> commit_queue;
  // 9. Set after an uncertain durable publication; every write refuses while
  // it holds a reason.
  Guarded<std::optional<std::string>> write_fence;
  // 10. Blob files of in-flight commits, moved into place and not yet
  // published.
  Guarded<absl::flat_hash_set<std::string>> unpublished_blobs;
  // 11. Serialises schema changes.
  std::mutex ddl_mutex;
  // 12. Commit version to the number of live snapshots pinning it; an entry
  // exists only while its count is at least 1.
  Guarded<absl::btree_map<uint64_t, uint64_t>> snapshot_registry;
  // 13. The greatest record id handed out or found at open; every new id is
  // strictly greater.
  Guarded<util::Ulid> last_ulid;
  // 14. Sender slots hold an empty handle when there is no sender.
  Guarded<util::Sender<VecJob>> vector_sender;
  // 15. The failure recorded by the vector indexing worker.
  Guarded<std::optional<std::string>> vector_worker_error;
  // 16.
  Guarded<util::Sender<MaintenanceJob>> maintenance_sender;
  // 17. The last failure recorded by the maintenance worker.
  Guarded<std::optional<std::string>> maintenance_error;
  // 18.
  Guarded<util::Sender<FrozenCheckpointJob>> checkpoint_sender;
  // 19.
  Guarded<util::Sender<DerivedCheckpointJob>> derived_sender;
  // 20.
  Guarded<BackgroundCheckpointState> background_checkpoint;
  std::condition_variable background_checkpoint_cv;
  // 21.
  Guarded<BackgroundDerivedState> background_derived;
  std::condition_variable background_derived_cv;
  // 22. Held while derived runs and their manifests are published.
  std::mutex derived_run_lock;
  // 23.
  const std::shared_ptr<MaintenanceSerial> maintenance_serial;
  // 24. Vector run files that merge planning passes over.
  Guarded<std::set<std::string>> vector_merge_skip_files;
  // 25. Held while primary runs and "primary.runs" are published.
  std::mutex primary_run_publication;
  // 26.
  Guarded<AutoCompactionState> auto_compaction;
  // 27. Versions pinned when the last compaction-debt estimate ran.
  Guarded<absl::flat_hash_set<uint64_t>> debt_pinned_versions;
  // 28. Run files that compaction passes have put in place and no manifest
  // names yet; the orphan cleanups of an open database keep them.
  InFlightRunFiles in_flight_runs;
  // 29. Secondary pairs removed by commits while an older snapshot was
  // pinned; the snapshot registry reports its oldest pin to it.
  RemovedPairLog removed_pairs;

  // VecJobs sent and not yet processed.
  std::atomic<uint64_t> pending_vector_jobs{0};
  // Cleared when the vector indexing worker ends.
  std::atomic<bool> vector_worker_alive{true};
  // Cleared when the maintenance worker ends after an internal failure.
  std::atomic<bool> maintenance_worker_alive{true};
  // Set when the threads are stopped; the WAL group-sync thread ends on it.
  std::atomic<bool> shutdown{false};
  // Set by the close under the commit mutex, before its final WAL sync (see
  // db/close.h). From then on every read, write and commit of a transaction
  // or snapshot that outlived the handle fails (`ensure_open`), and nothing
  // more reaches the WAL: every WAL writer checks it under the commit mutex
  // (through `maintenance::ensure_canonical_writable`) before it appends.
  std::atomic<bool> closed{false};
  std::atomic<bool> primary_compaction_scheduled{false};
  std::atomic<bool> secondary_compaction_scheduled{false};
  std::atomic<bool> text_compaction_scheduled{false};
  std::atomic<bool> vector_merge_scheduled{false};
  // Set when a pinned version of the last debt estimate is released.
  std::atomic<bool> debt_refresh_pending{false};
  // The commit pipeline's counters, each on its own cache line.
  alignas(64) std::atomic<uint64_t> commits_in_flight{0};
  alignas(64) std::atomic<uint64_t> commit_lock_waiters{0};
  alignas(64) std::atomic<uint64_t> group_commit_countdown{0};
  // Whether a coordinator leader waits for the commits in flight to queue
  // (see `CommitCoordinatorState::leader_delaying`).
  std::atomic<bool> coordinator_delaying{false};
  // Record reads in progress.
  alignas(64) std::atomic<uint64_t> point_reads_admitted{0};
  // Processors available to the process at open, at least 1.
  const uint64_t reader_parallelism;
};

// The text of the error that every use of a closed database fails with.
inline constexpr const char* kDatabaseClosedText = "database is closed";

// InvalidArgument kDatabaseClosedText once the database's handle has been
// closed (`Shared::closed`).
void ensure_open(const Shared& shared);

// ---------------------------------------------------------------------------
// Background threads and the handle

// The background threads of an open database, in their start order.
enum class DbThread : uint8_t {
  VectorIndexing = 0,
  Maintenance = 1,
  BackgroundCheckpoint = 2,
  BackgroundDerived = 3,
  WalGroupSync = 4,
};

// Timed parking of one thread, with an unpark that ends the wait early (or
// makes the next park return at once). Not copyable, not movable.
class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Waits until unparked or until `timeout` has passed; consumes the unpark.
  void park_for(std::chrono::milliseconds timeout);
  void unpark();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

class Db;
class Snapshot;
class Txn;

// Turns a fully built `Shared`, whose sender slots are empty, into a
// running `Db` (see the top of this file). Steps:
//  1. writable only: delete every file of "indexes" and "vectors" whose name
//     ends in ".derived-pending", ".derived-pending.tmp", ".primary-pending"
//     or ".primary-pending.tmp"; unlistable directories, names that are not
//     UTF-8 and failed deletions are passed over;
//  2. under the state read lock, measure the live primary delta plus the
//     derived deltas; after releasing it, set the index-delta account to it;
//  3. for each worker in start order: make its channel, put the sender in
//     its slot, start the thread with the receiver and a reference to
//     `Shared`;
//  4. Balanced and writable only: start the WAL group-sync thread;
//  5. when `start_maintenance` (false while an interrupted schema change
//     waits to be finished): `schedule_maintenance_at_start`.
// Reports no engine error. A thread that cannot be started is an internal
// failure: the threads already started are stopped and joined, the sender
// slots emptied, this reference to `Shared` dropped, and the
// std::system_error is rethrown.
Db finish_db(std::shared_ptr<Shared> shared, bool start_maintenance = true);

// One hit of a text search: the record id, the newest committed record
// (its field "id" set to the id as a text value) and the BM25 score.
struct TextHit {
  std::string id;
  Record record;
  float score = 0;
};

// One hit of a vector or hybrid search: the record id, the newest committed
// record (its field "id" set to the id as a text value) and the score: the
// distance for a vector search, the fused rank score for a hybrid one.
struct HybridHit {
  std::string id;
  Record record;
  float score = 0;
};

// The text side of a hybrid search: a text-indexed column and its query.
struct HybridTextQuery {
  std::string column;
  std::string query;
};

// The vector side of a hybrid search: a vector-indexed column and the query.
struct HybridVectorQuery {
  std::string column;
  std::vector<float> vector;
};

// The equality filter of a search: column name -> value, in byte order of
// the names. The key "id" compares with the record id instead of a column.
using SearchFilter = std::map<std::string, Value, std::less<>>;

// Whether `record` (of id `id`) holds every value of `filter`, under value
// equality (no conversion). A column the record lacks holds Null; "id"
// matches only the id as a text value.
bool passes_search_filter(const SearchFilter& filter, std::string_view id, const Record& record);

// Checks that every key of `filter` is "id" or a column of `schema`:
// SchemaViolation "unknown filter column '<key>'" for the first that is not.
void check_search_filter_columns(const schema::TableSchema& schema, const std::optional<SearchFilter>& filter);

// A child row whose foreign key finds no parent: the child table, the row's
// record id, and the key (its column and what it references).
struct ForeignKeyOrphan {
  std::string table;
  std::string id;
  std::string column;
  std::string referenced_table;
  std::string referenced_column;

  bool operator==(const ForeignKeyOrphan&) const = default;
};

// An open database. Not copyable; movable (a moved-from handle owns
// nothing), not move-assignable.
class Db {
 public:
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // The close sequence (db/close.h): stops the threads, syncs the WAL and,
  // when writable, writes the derived deltas as runs. Nothing when `close`
  // has run; an internal failure of the sequence is dropped here.
  ~Db();

  // Runs the close sequence now, once: a later call, and the destructor, do
  // nothing. Engine errors met on the way are handled inside it; an
  // internal failure (a broken lock) escapes, and the handle counts as
  // closed all the same.
  void close();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // ---- Snapshots and the catalog (db/snapshot.cpp).

  // Pins the current committed version. Never fails.
  Snapshot snapshot() const;
  // A copy of the table's schema in the live catalog, or nothing.
  std::optional<schema::TableSchema> table_schema(std::string_view table) const;

  // ---- Reads at a snapshot (db/reads.h).

  // The record `id` of `table` visible at the snapshot, or nothing; takes no
  // query memory. InvalidArgument "snapshot belongs to a different database
  // handle" for another handle's snapshot; otherwise `reads::shared_get_at`.
  std::optional<Record> get_at_unbudgeted(const Snapshot& snapshot, std::string_view table,
                                          std::string_view id) const;
  // One batch of at most 256 live records of `table` at the snapshot, ids
  // strictly after `after`, within one query memory permit (released before
  // returning). Errors of `acquire_query_memory`, then the snapshot check,
  // then `reads::shared_scan_batch_at_bytes`.
  std::vector<RecordRow> scan_batch_at(const Snapshot& snapshot, std::string_view table,
                                       std::optional<std::string_view> after) const;
  // The same batch written into `batch`, whose rows are refilled rather than
  // rebuilt (see `reads::shared_scan_batch_into`): for a reader that hands
  // the same vector back batch after batch. `after` may view an id in
  // `batch`. After an error `batch` holds unspecified rows.
  void scan_batch_at(const Snapshot& snapshot, std::string_view table,
                     std::optional<std::string_view> after, std::vector<RecordRow>& batch) const;
  // A permit of `memory.query_working_bytes` in the query pool, waiting at
  // most `query_admission_timeout_ms`. QueryInterrupted from the thread's
  // query control; InvalidArgument "query admission timeout is out of
  // range"; the governor's MemoryLimit.
  memory::MemoryPermit acquire_query_memory() const;

  // ---- Transactions (db/txn.h).

  // A new transaction reading at a new snapshot. Never fails.
  Txn begin() const;

  // ---- Schema changes (db/create_table.cpp).

  // The DDL mutex, which serialises every schema change of the database.
  std::unique_lock<std::mutex> acquire_ddl_guard() const;
  // Creates a table: checks it by itself, adds its implied indexes (unique on
  // the identity column, one per foreign-key column without an index),
  // checks it against the catalog under the commit lock and the state write
  // lock, syncs the WAL (the table's epoch is the committed version, which
  // must be durable first), publishes the new catalog generation and
  // installs empty indexes (secondary and text). Io, with writes fenced,
  // when that sync fails.
  // ReadOnly; the table's own validation errors; the commit-for-maintenance
  // errors; TableExists; SchemaViolation for foreign keys, indexes over
  // unknown columns, text indexes over non-text columns; InvalidArgument
  // for vector indexes (not yet supported); CommitUnknown when the catalog's directory sync failed (the
  // table stays installed, writes are fenced).
  void create_table(schema::TableSchema schema) const;

  // ---- Salvage's restorations (txn/restore_foreign_keys.cpp,
  // txn/restore_identity.cpp). Both run on a copy that nothing else writes.

  // Puts the foreign keys of `source_tables` back on the tables of the same
  // names (each list replaces the table's own, whole; other tables keep
  // theirs), proves every child row and only then publishes the catalog as a
  // new generation, also when no table has a foreign key. Holds the DDL
  // mutex throughout; reads the child rows at one snapshot, 256 at a time,
  // and each parent at the newest committed state (through the referenced
  // column within its own query memory permit, or, for "id" of a table
  // without such a column, as a record id, which only a Text value can be).
  // NULL and absent keys need no parent. TableNotFound for a source table
  // the copy lacks; the catalog validation's Corrupt; the errors of the
  // reads and the memory permits; SchemaViolation "copy contains orphan
  // <table>.<column> at physical id <id>" for the first child row without a
  // parent (tables in catalog order, rows in id order, keys in definition
  // order). Up to here nothing is published. Then, under the commit mutex
  // for maintenance and the state write lock: its errors, those of the
  // publication, and CommitUnknown (writes fenced, the catalog installed)
  // when the catalog's directory sync failed.
  void restore_foreign_keys(const std::vector<schema::TableSchema>& source_tables) const;
  // The walk of `restore_foreign_keys` without its publication and without
  // stopping: the first failing key of every child row, in walk order.
  // Holds the DDL mutex throughout; the same errors up to the walk's end.
  std::vector<ForeignKeyOrphan> find_foreign_key_orphans(
      const std::vector<schema::TableSchema>& source_tables) const;
  // Raises the identity high-water marks to `marks` (table -> mark): each
  // manifest mark becomes the largest of itself, the given mark and the
  // in-memory mark, the manifest is published again (its other fields
  // unchanged), and every in-memory mark is raised to the published one.
  // ReadOnly before any lock; then under the DDL mutex, the commit mutex for
  // maintenance and the state write lock: the commit-for-maintenance
  // errors; the manifest's load errors; Corrupt "invalid recovered identity
  // sequence for '<table>'" for the first (in name order) negative mark, or
  // mark of a table that is missing or has no identity column; the
  // publication's errors. On any of these nothing is published and the
  // in-memory marks are unchanged. A failure after the new manifest is in
  // place fences writes and throws CommitUnknown "recovered identities
  // manifest was renamed into place, but syncing its directory failed: ..."
  // with the marks raised.
  void restore_identity_high_water(const std::map<std::string, int64_t>& marks) const;

  // ---- Journalled schema changes (txn/ddl_intent.cpp).
  //
  // A change that touches stored rows is journalled in ddl.json before it is
  // carried out and the journal is removed once it is done, so that a crash
  // leaves either no journal (nothing happened, or all of it did) or one that
  // the next writable open carries out again.

  // Journals `intent`, applies it and clears the journal. The caller holds
  // the DDL mutex and has refused a read-only database. Throws the fence's
  // CommitUnknown while writes are fenced (before ddl.json is read); the
  // journal's load errors; CommitUnknown "a previous DDL intent is still
  // pending; reopen the database to recover it" (writes fenced) when one is;
  // Io when the journal cannot be written (writes fenced when ddl.json is in
  // place afterwards); the errors of `apply_ddl` and of the journal's removal
  // (writes fenced for both; the journal stays for the next open).
  void run_ddl_intent(const ddl::DdlIntent& intent) const;
  // Carries out one intent without touching the journal or the fence:
  // renames and drops through `rewrite_segments_shared`, an added column
  // through `apply_add_column_intent`. Running it again on the same intent
  // after a crash gives the same result.
  void apply_ddl(const ddl::DdlIntent& intent) const;
  // Publishes an added column (nullable at first), fills its default into
  // the stored rows and, for NOT NULL, checks and republishes it.
  void apply_add_column_intent(const ddl::AddColumn& intent) const;
  // Run by a writable open after it carried out and cleared a pending
  // intent: checkpoints the live primary delta, rebuilds every derived index
  // when one the catalog declares is not loaded, resets the index-delta
  // account and deletes unreferenced index files (maintain/ddl_recovery.cpp).
  // Throws the errors of `lock_commit_for_maintenance`, of the checkpoint
  // and of the rebuild.
  void finish_ddl_recovery() const;

  // "<db>/indexes/tmp", where index builds spill by default.
  static std::string index_build_spill_dir(std::string_view db_path);
  // Moves a finished secondary-index build file to its run path, publishes
  // its run manifest (one run of level 255 at the committed version) and
  // installs the loaded index in `state`. The caller holds the DDL mutex,
  // the commit lock, a maintenance lease and the state write lock (whose
  // state it passes), and has published the catalog declaring the index.
  // Deletes nothing on failure.
  void publish_built_secondary_index(const std::string& build_path, const std::string& run_path,
                                     State& state, std::string_view table,
                                     std::string_view column) const;

  // ---- Secondary indexes and drops (txn/create_index.cpp, txn/drop.cpp).
  //
  // Each holds the DDL mutex throughout, then the commit mutex for
  // maintenance (so no commit runs meanwhile) with the maintenance serial
  // (so no maintenance pass writes index files meanwhile), then the state
  // write lock. A refusal changes nothing. Once the new catalog generation is published
  // the in-memory state always follows it; a catalog whose directory sync
  // failed is reported at the end as CommitUnknown (writes already fenced).

  // Declares a secondary index on (`table`, `column`) and builds it from
  // every live record of the table, while also holding a maintenance lease
  // of `memory.maintenance_pool_bytes`. ReadOnly; the commit-for-maintenance
  // errors; TableNotFound; SchemaViolation "unknown column '<column>'" (the
  // implicit id is no declared column) and "<table>.<column> is a vector
  // column; use create_vector_index"; InvalidArgument "index on
  // <table>.<column> already exists"; the build's errors (QueryInterrupted
  // from the thread's query control included); UniqueViolation when
  // `unique` and two records hold equal values. Up to the publication a
  // failure leaves neither a catalog entry nor a file. A failure to install
  // the published index fences writes.
  void create_index(std::string_view table, std::string_view column, bool unique) const;
  // Removes a table: from the catalog, its in-memory index structures, its
  // identity mark and its live-delta versions, then deletes its index
  // files. Its stored versions stay where they are (below the epoch of any
  // later table of the same name) and count as obsolete work for
  // compaction. ReadOnly; the commit-for-maintenance errors; TableNotFound;
  // SchemaViolation "cannot drop table '<table>': referenced by
  // <other>.<column>" for the first foreign key of another table that
  // points at it; QueryInterrupted from the count of its records.
  void drop_table(std::string_view table) const;
  // Removes the secondary index on (`table`, `column`) and its files.
  // ReadOnly; the commit-for-maintenance errors; TableNotFound;
  // IndexNotFound; SchemaViolation "cannot drop unique index on
  // <table>.<column>: required by an identity/primary key", "cannot drop
  // index on <table>.<column>: required by a foreign key" and "cannot drop
  // unique index on <table>.<column>: it is a foreign key target".
  void drop_index(std::string_view table, std::string_view column) const;

  // ---- Adding a column (txn/add_column.cpp, txn/backfill.cpp).

  // ALTER TABLE ADD COLUMN. Under the DDL mutex: validates the column, then
  // checks it against the table (TableNotFound; InvalidArgument "column
  // <t>.<c> already exists"; SchemaViolation "table '<t>' can have at most
  // one identity column"). A column with a DEFAULT goes through the schema
  // change journal (`run_ddl_intent` with an AddColumn intent), which fills
  // the default into the stored records. Any other column is published at
  // once under the commit lock; a NOT NULL one only on an empty table
  // (SchemaViolation "column <t>.<c> is NOT NULL: give it a DEFAULT so the
  // records already stored can be backfilled" otherwise). An identity
  // column gets a unique index, empty. ReadOnly before anything else.
  void add_column(std::string_view table, schema::Column column) const;
  // Whether no record of `table` has a put as its newest committed version
  // (any version counts, those of an earlier table of the name included).
  // Takes the state read lock; QueryInterrupted from the thread's query
  // control, and the Corrupt errors of the primary index.
  bool table_is_empty(std::string_view table) const;
  // `apply_add_column_intent` (declared with the journal above) carries
  // out an AddColumn intent, again after a crash as well: publishes the
  // column as nullable (replacing a column of that name in place),
  // evaluates the default once and fills it in with `backfill_column`; for
  // NOT NULL, checks under the commit lock that no record still lacks a
  // value, backfilling again up to three times while concurrent writers keep
  // adding such records, and publishes the column NOT NULL. Takes the commit
  // and state locks itself; the caller holds the DDL mutex (or owns the
  // database during open). SchemaViolation "cannot add NOT NULL column
  // '<c>' to <t>: a row holds NULL and no default is declared"; Conflict
  // "ADD COLUMN <t>.<c> NOT NULL: concurrent writers kept inserting NULL
  // rows; retry"; TableNotFound; the publication's and the backfill's errors.
  // Writes `value` into `column` of every record of `table` whose newest
  // payload lacks the column or holds Null in it, in batches of ordinary
  // transactions (at most 512 records, at most one per KiB of
  // memory.index_delta_pool_bytes). Each batch re-reads its records at its
  // own snapshot and leaves alone one that holds a non-null value by then,
  // so a value written meanwhile is never overwritten; a batch that meets
  // Conflict is retried with a fresh snapshot, up to four attempts in all.
  // Returns at once for a Null value. The caller holds no lock of the
  // database. Batches committed before an error stay committed.
  void backfill_column(std::string_view table, std::string_view column, const Value& value) const;
  // At most `limit` (>= 1) ids of `table`, ascending and strictly after
  // `after`, whose newest committed version is a put of the current table
  // (above its epoch) that lacks `column` or holds Null in it. Reads the
  // payload bytes without decoding records. The caller holds the state lock
  // (read or write) of `state`. QueryInterrupted from the thread's query
  // control (checked every 256 ids); Corrupt "unexpected end of data" and
  // "unexpected end of record" for damaged payloads.
  static std::vector<std::string> ids_needing_fill_in(const State& state, std::string_view table,
                                                      std::string_view column, size_t limit,
                                                      std::optional<std::string_view> after);

  // ---- SQL (sql/dispatch.h, which defines it and `QueryOutput`).

  // Runs one SQL statement without parameters as its own unit of work,
  // within a query memory permit held until it returns.
  sql::exec::QueryOutput query(std::string_view sql) const;

  // ---- Full-text search (txn/text_search.cpp, txn/create_text_index.cpp).

  // The best `top_k` records of the text index on (`table`, `column`) for
  // `query` by BM25, best first, within a query memory permit (released on
  // every road out). Errors of `acquire_query_memory`, then those of
  // `search_text_inner`.
  std::vector<TextHit> search_text(std::string_view table, std::string_view column,
                                   std::string_view query, uint64_t top_k,
                                   const std::optional<SearchFilter>& filter) const;
  // The search proper, without admission; takes the state read lock for its
  // whole duration, so every candidate is checked against one committed
  // state. A `top_k` of 0 returns nothing before any check. MemoryLimit
  // "text search request exceeds its per-query budget (top_k capacity N)"
  // when the query is longer than memory.query_working_bytes or `top_k`
  // exceeds N = max(1, query_working_bytes / 64); TableNotFound;
  // SchemaViolation "unknown filter column '<key>'"; InvalidArgument "no
  // text index on <table>.<column>; create one with create_text_index"; the
  // Corrupt errors of a damaged run and the record read errors. A candidate
  // is kept only when its newest committed version is a record that passes
  // the filter.
  static std::vector<TextHit> search_text_inner(const Shared& shared, std::string_view table,
                                                std::string_view column, std::string_view query,
                                                uint64_t top_k, const std::optional<SearchFilter>& filter);
  // Adds a text index on (`table`, `column`), built from every stored record
  // of the table. Holds the DDL mutex, the commit mutex for maintenance, a
  // maintenance lease and the state write lock throughout. ReadOnly; the
  // commit-for-maintenance errors; TableNotFound; SchemaViolation "unknown
  // column '<column>'" and "<table>.<column> is not a text column";
  // InvalidArgument "text index on <table>.<column> already exists"; the
  // build's errors (QueryInterrupted included). Up to the catalog
  // publication a failure leaves nothing behind; a failure to install the
  // published index fences writes.
  void create_text_index(std::string_view table, std::string_view column) const;

  // ---- Vector and hybrid search (txn/vector_search.cpp,
  // txn/create_vector_index.cpp).

  // The `top_k` records whose vector in (`table`, `column`) lies nearest to
  // `query`, nearest first (equal distances by id bytes), within a query
  // memory permit (released on every road out). Errors of
  // `acquire_query_memory`, then those of `search_vector_inner`.
  std::vector<HybridHit> search_vector(std::string_view table, std::string_view column,
                                       std::span<const float> query, uint64_t top_k,
                                       std::optional<uint64_t> ef_search,
                                       const std::optional<SearchFilter>& filter) const;
  // The search proper, without admission. InvalidArgument "vector query
  // components must be finite float32 values"; a `top_k` of 0 returns
  // nothing before any other check; then, under the state read lock held to
  // the end: TableNotFound; SchemaViolation "unknown column '<column>'",
  // "<table>.<column> is not a vector column"; InvalidArgument "query has
  // dimension N, column expects D"; SchemaViolation "unknown filter column
  // '<key>'"; InvalidArgument "no vector index on <table>.<column>; create
  // one with create_vector_index"; MemoryLimit "vector top_k=N exceeds the
  // per-query candidate capacity C" (C = max(1, query_working_bytes / 128));
  // record read errors. Candidates whose newest committed version is not a
  // record, or that fail the filter, are skipped; while fewer than `top_k`
  // remain, the search asks the index again for four times as many
  // candidates, up to every vector it holds.
  static std::vector<HybridHit> search_vector_inner(const Shared& shared, std::string_view table,
                                                    std::string_view column, std::span<const float> query,
                                                    uint64_t top_k, std::optional<uint64_t> ef_search,
                                                    const std::optional<SearchFilter>& filter);
  // Text search, vector search or both over `table`, fused by reciprocal
  // rank: each side contributes 1 / (rank + 61) (rank from 0) to the score
  // of every id it returns. Best score first, equal scores by id bytes; at
  // most `top_k` hits, under one query memory permit. Errors of
  // `acquire_query_memory`; InvalidArgument "hybrid search needs a text
  // query, a vector, or both"; a `top_k` of 0 returns nothing; MemoryLimit
  // "hybrid top_k=N exceeds its per-query capacity C"; then the errors of
  // the text side, then of the vector side.
  std::vector<HybridHit> search_hybrid(std::string_view table, const std::optional<HybridTextQuery>& text,
                                       const std::optional<HybridVectorQuery>& vector, uint64_t top_k,
                                       std::optional<uint64_t> ef_search,
                                       const std::optional<SearchFilter>& filter) const;
  // Adds a vector index on (`table`, `column`) with the parameters of `def`
  // (its column is replaced by `column`), built from every stored record of
  // the table. Holds the DDL mutex, the commit mutex for maintenance, a
  // maintenance lease and the state write lock throughout. ReadOnly; the
  // commit-for-maintenance errors; TableNotFound; SchemaViolation "unknown
  // column '<column>'" and "<table>.<column> is not a vector column";
  // InvalidArgument "vector index on <table>.<column> already exists", "m
  // must be between 1 and 256", and for an ef_construction above
  // 4294967295; the record read errors; MemoryLimit "building vector index
  // <table>.<column> exceeds memory.maintenance_pool_bytes". Up to the
  // catalog publication a failure leaves nothing behind; a failure to write
  // or install the published index fences writes.
  void create_vector_index(std::string_view table, std::string_view column,
                           const schema::VectorIndexDef& def) const;

  // ---- Checkpoints (maintain/explicit_checkpoint.cpp).

  // Drives the background publications to completion on the calling
  // thread: freezes the live primary delta and waits for the background
  // checkpoint worker to publish it, then does the same for the derived
  // deltas. On success every commit visible when it started is in segments
  // and runs the published manifests list. ReadOnly; the errors of
  // `lock_commit_for_maintenance` (the fence, an earlier background failure
  // not yet reported); the vector indexing wait's Io; the failure of the job
  // it sent itself, even when another caller took that failure first.
  void checkpoint() const;

  // ---- Canonical segment rewrite (maintain/rewrite.h).

  // Rewrites every canonical segment of `shared`'s database into one new
  // segment holding only the versions that the committed state or a live
  // snapshot can see, carrying out `rewrite`'s schema change on the way,
  // and removes the files the new state no longer names. The names of
  // `rewrite` are borrowed for the call. Errors: see maintain/rewrite.h.
  static void rewrite_segments_shared(Shared& shared, const ddl::Rewrite& rewrite);
  // `rewrite_segments_shared` of this database with no schema change.
  void compact() const;

  // ---- Equality lookups (txn/find_eq.h).

  // Every record of `table` whose `column` equals `value`, sorted by id.
  std::vector<RecordRow> find_eq_unbudgeted(std::string_view table, std::string_view column,
                                            const Value& value) const;
  // At most `max` such records with ids strictly after `after`, sorted by id.
  std::vector<RecordRow> find_eq_batch_version(std::string_view table, std::string_view column,
                                               const Value& value,
                                               std::optional<std::string_view> after,
                                               size_t max) const;
  // At most `max` records with ids strictly after `after`, sorted by id,
  // whose `column` equals `value` as `snapshot` sees them. InvalidArgument
  // "snapshot belongs to a different database handle" for another handle's
  // snapshot; otherwise the errors of `find_eq_batch_version`.
  std::vector<RecordRow> find_eq_batch_at(const Snapshot& snapshot, std::string_view table,
                                          std::string_view column, const Value& value,
                                          std::optional<std::string_view> after,
                                          size_t max) const;
  // The same batch, written into `batch` in place of what it held: its rows
  // are refilled rather than rebuilt, so a caller that hands the same vector
  // back batch after batch allocates next to nothing per row. `after` may
  // view an id held in `batch`. After an error `batch` holds unspecified
  // rows.
  void find_eq_batch_at_into(const Snapshot& snapshot, std::string_view table,
                             std::string_view column, const Value& value,
                             std::optional<std::string_view> after, size_t max,
                             std::vector<RecordRow>& batch) const;

  // Whether the handle holds that thread (started and not yet joined).
  bool has_thread(DbThread thread) const;

  // Empties the sender slots and joins the workers in the order background
  // checkpoint, background derived, maintenance, vector indexing; then sets
  // the shutdown flag, wakes and joins the WAL group-sync thread. Idempotent.
  void stop_threads();

 private:
  friend Db finish_db(std::shared_ptr<Shared> shared, bool start_maintenance);
  explicit Db(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  // Threads that were never started, or were joined, are not joinable.
  std::thread vector_indexing_worker_;
  std::thread maintenance_worker_;
  std::thread background_checkpoint_worker_;
  std::thread background_derived_worker_;
  std::thread wal_group_sync_thread_;
  std::shared_ptr<Parker> wal_sync_parker_;
  bool closed_ = false;
};

// Thread bodies. The background checkpoint and derived-index workers are
// defined with the job bodies they run, in maintain/workers.cpp, the
// maintenance worker in maintain/maintenance_worker.cpp. Each
// worker runs until its channel has no sender left and is empty. An internal failure escaping a worker's loop is recorded and
// ends the thread for the rest of the handle's life:
//   vector indexing   "vector indexing worker panicked" in
//                     vector_worker_error; vector_worker_alive cleared
//   maintenance       "maintenance worker panicked" in maintenance_error;
//                     maintenance_worker_alive, the primary, secondary and
//                     text compaction flags and the automatic compaction's
//                     `scheduled` cleared
//   checkpoint        "background checkpoint worker panicked" in
//                     background_checkpoint (not a fence, not in progress);
//                     waiters woken
//   derived           "background derived-index worker panicked" in
//                     background_derived (not in progress); waiters woken
// The vector indexing worker clears vector_worker_alive whenever it ends.
void vector_indexing_worker(std::shared_ptr<Shared> shared, util::Receiver<VecJob> jobs);
void maintenance_worker(std::shared_ptr<Shared> shared, util::Receiver<MaintenanceJob> jobs);
void background_checkpoint_worker(std::shared_ptr<Shared> shared,
                                  util::Receiver<FrozenCheckpointJob> jobs);
void background_derived_worker(std::shared_ptr<Shared> shared,
                               util::Receiver<DerivedCheckpointJob> jobs);
// Ends at once when the shutdown flag is set; otherwise parks for
// max(group_sync_interval_ms, 1) ms at a time (`parker` ends a wait early),
// ends when it finds the flag set after a wake-up, and else makes one
// `wal_group_sync_pass`. A failed sync does not end it.
void wal_group_sync_thread(std::shared_ptr<Shared> shared, std::shared_ptr<Parker> parker);
// Refreshes the compaction debt (writable databases only), then calls the
// maintenance schedulers in the order automatic segment compaction, primary
// runs, vector runs, secondary runs, text runs (maintain/compaction_plan.h);
// each sends its job when work is due.
void schedule_maintenance_at_start(Shared& shared);
// After DROP TABLE has counted the dropped versions: refreshes the
// compaction debt, then lets the automatic compaction policy decide
// (maintain/compaction_debt.h). Nothing on a read-only database.
void refresh_debt_and_schedule_auto_compaction(Shared& shared);
// One pass of the WAL group-sync thread: takes the commit mutex once no
// sync group is pending; when the WAL is dirty and its last sync is at least
// group_sync_interval_ms old (whole milliseconds), syncs it. A failed sync
// fences writes with kWalSyncFencePrefix + the error text before the mutex
// is released.
void wal_group_sync_pass(Shared& shared);

// Hooks for tests. Each is a plain function pointer, null by default; set
// them before `finish_db` and reset them after the threads are stopped.
namespace testing_hooks {

using ThreadHook = void (*)(DbThread thread);

// Called by `finish_db` just before it starts each thread. A hook that
// throws std::system_error makes that start fail as a failed thread
// creation does.
void set_before_thread_start(ThreadHook hook);
// Called by every background thread as the last thing it does.
void set_on_thread_exit(ThreadHook hook);
// Called by the worker bodies for every job they receive, before they work
// on it; an exception thrown by it is an internal failure inside that
// worker.
void set_on_job(ThreadHook hook);

// What the worker bodies call: the on-job hook, and the thread-exit hook as
// the last thing a thread does.
void job_received(DbThread thread);
void thread_exiting(DbThread thread);

}  // namespace testing_hooks

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_SHARED_H_
