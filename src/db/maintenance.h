// Maintenance coordination and background jobs: the maintenance serial and
// its leases, the records of the background checkpoint and derived-index
// publications, the automatic-compaction state, the jobs sent to the
// background workers, and the coordination steps that commits and
// foreground maintenance share: the write fence, taking the commit mutex
// for maintenance, waiting for background publications, and scheduling
// freezes after a commit.
//
// Lock order: the commit mutex, then the maintenance serial, then the state
// lock. Nothing here waits for the serial while it holds the commit mutex:
// a step that finds the serial busy releases the commit mutex, waits until
// the serial is free and starts over.
#ifndef VORLAKDB_DB_MAINTENANCE_H_
#define VORLAKDB_DB_MAINTENANCE_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_set.h"
#include "db/commit.h"
#include "db/state.h"
#include "index/primary_delta.h"
#include "index/secondary_index.h"
#include "storage/manifest.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/memory.h"

namespace vorlakdb::db {

struct Shared;

// ---------------------------------------------------------------------------
// Maintenance serialiser

class SerialLease;

// One maintenance lease at a time per database: a single-slot semaphore,
// not re-entrant and without fairness (all waiters are woken together).
// Shared by reference counting, so that a lease may outlive the handle's
// other references. Not copyable, not movable.
class MaintenanceSerial : public std::enable_shared_from_this<MaintenanceSerial> {
 public:
  // A new serialiser, not busy.
  static std::shared_ptr<MaintenanceSerial> create();

  MaintenanceSerial(const MaintenanceSerial&) = delete;
  MaintenanceSerial& operator=(const MaintenanceSerial&) = delete;

  // Waits until the serialiser is free and takes it.
  SerialLease acquire();
  // Takes the serialiser when it is free; nothing, without waiting, when not.
  std::optional<SerialLease> try_acquire();

  bool busy() const;
  // Waits until the serialiser is free, without taking it.
  void wait_until_free() const;

 private:
  friend class SerialLease;
  MaintenanceSerial() = default;
  // Frees the serialiser and wakes every waiter.
  void end_lease() noexcept;

  mutable std::mutex mu_;
  mutable std::condition_variable freed_;
  bool busy_ = false;
};

// Proof of owning the serialiser; destroying it ends the lease. Not
// copyable; movable (it travels inside a job to a worker thread).
class SerialLease {
 public:
  SerialLease() = default;
  SerialLease(SerialLease&& other) noexcept = default;
  SerialLease& operator=(SerialLease&& other) noexcept {
    if (this != &other) {
      release();
      serial_ = std::move(other.serial_);
    }
    return *this;
  }
  SerialLease(const SerialLease&) = delete;
  SerialLease& operator=(const SerialLease&) = delete;
  ~SerialLease() { release(); }

  bool holds() const { return serial_ != nullptr; }
  // Ends the lease now; idempotent.
  void release() noexcept {
    if (serial_ != nullptr) std::exchange(serial_, nullptr)->end_lease();
  }

 private:
  friend class MaintenanceSerial;
  explicit SerialLease(std::shared_ptr<MaintenanceSerial> serial) : serial_(std::move(serial)) {}
  std::shared_ptr<MaintenanceSerial> serial_;
};

// A serial lease with a maintenance-pool reservation. Destroying it ends the
// lease first (waiters wake), then returns the reservation. Not copyable;
// movable.
struct MaintenanceLease {
  MaintenanceLease() = default;
  MaintenanceLease(SerialLease serial_lease, memory::MemoryPermit memory_permit)
      : serial(std::move(serial_lease)), permit(std::move(memory_permit)) {}
  MaintenanceLease(MaintenanceLease&&) noexcept = default;
  // Member-wise in declaration order: the old lease ends before the old
  // reservation is returned.
  MaintenanceLease& operator=(MaintenanceLease&&) noexcept = default;
  ~MaintenanceLease() { serial.release(); }

  SerialLease serial;
  memory::MemoryPermit permit;
};

// ---------------------------------------------------------------------------
// Records of the background publications, under their mutexes in `Shared`.

struct BackgroundCheckpointState {
  // Display text of the last failed background checkpoint that nobody has
  // taken yet.
  std::optional<std::string> error;
  // From the moment a FrozenCheckpointJob is sent until its worker is done.
  bool in_progress = false;
  // Whether `error` came from a CommitUnknown error.
  bool error_is_fence = false;

  // Job numbers, so that whoever sent a job learns that job's own outcome
  // even when another caller took `error` first. Jobs are numbered from 1
  // in sending order; at most one is in progress at a time.
  //
  // The number of the last job sent, and of the last job finished.
  uint64_t jobs_sent = 0;
  uint64_t jobs_finished = 0;
  // The job whose failure `error` holds; 0 when `error` is empty or came
  // from elsewhere (a post-commit step).
  uint64_t error_job = 0;
  // The last job that failed, with its display text and fence flag; kept
  // when `error` is taken.
  uint64_t failed_job = 0;
  std::string failed_text;
  bool failed_is_fence = false;
};

struct BackgroundDerivedState {
  std::optional<std::string> error;
  bool in_progress = false;
};

// The automatic segment compaction's state, under its mutex in `Shared`.
struct AutoCompactionState {
  // When the last automatic compaction that found work due ended.
  std::optional<std::chrono::steady_clock::time_point> last_run;
  uint64_t obsolete_operations = 0;
  uint64_t reclaimable_bytes = 0;
  // An AutoSegmentCompaction job is queued or running.
  bool scheduled = false;
};

// ---------------------------------------------------------------------------
// Jobs

// One committed row of an asynchronous vector index, for the vector indexing
// worker. Every field is an owned copy.
struct VecJob {
  std::string table;
  // The vector index's column.
  std::string column;
  // The record id.
  std::string id;
  std::vector<float> vector;
  // The commit version under which this record version was applied.
  uint64_t version = 0;
};

// A kind of maintenance work; the worker finds its target when it runs.
enum class MaintenanceJob : uint8_t {
  AutoSegmentCompaction = 0,
  PrimaryRunCompaction = 1,
  SecondaryRunCompaction = 2,
  TextRunCompaction = 3,
  VectorRunMerge = 4,
};

// A frozen primary delta for the background checkpoint worker, with what it
// needs to write it out without the locks.
struct FrozenCheckpointJob {
  // The state's segment list at the freeze.
  std::vector<manifest::SegmentMeta> segments;
  schema::Catalog catalog;
  MaintenanceLease lease;
  // The delta now in the frozen slot.
  std::shared_ptr<const PrimaryDeltaMap> frozen;
  // The committed version at the freeze.
  uint64_t generation = 0;
  std::map<std::string, int64_t> identity_high_water;
  // Length of the live WAL file after the last appended commit.
  uint64_t wal_offset = 0;
  // The id the new segment file will get.
  uint32_t next_segment_id = 0;
  uint32_t wal_id = 0;
  // The primary index has no run at all.
  bool write_base = false;
  // The job's number (BackgroundCheckpointState::jobs_sent when it was
  // sent); 0 for a job sent by other means.
  uint64_t sequence = 0;
};

struct FrozenSecondaryJob {
  std::string table;
  std::string column;
  std::shared_ptr<const FrozenSecDelta> frozen;
};

struct FrozenTextJob {
  std::string table;
  std::string column;
  std::shared_ptr<const search::FrozenTextDelta> frozen;
};

struct FrozenVectorJob {
  std::string table;
  // A copy of the catalog's definition; its column names the index.
  schema::VectorIndexDef definition;
  // The frozen generation in the index's slot (its live graph is the
  // frozen graph).
  std::shared_ptr<const search::VecIdx> frozen;
  // The index's frozen generation number.
  uint64_t generation = 0;
};

// The frozen derived deltas of one freeze, for the background derived
// worker. Never sent with all three lists empty.
struct DerivedCheckpointJob {
  std::vector<FrozenSecondaryJob> secondary;
  std::vector<FrozenTextJob> text;
  std::vector<FrozenVectorJob> vectors;
  MaintenanceLease lease;
};

// ---------------------------------------------------------------------------
// Coordination steps

// A maintenance lease for a freeze of `bytes` of deltas: waits for the
// maintenance serial, then reserves `bytes` in the maintenance pool at once,
// even beyond the pool's limit.
MaintenanceLease acquire_frozen_lease(Shared& shared, uint64_t bytes);

namespace maintenance {

// The lease of a foreground maintenance step (an explicit checkpoint, a
// segment rewrite, a schema change's rebuild): the maintenance serial and
// the whole maintenance pool. The caller holds the commit mutex, so the
// serial is only claimed when free: nothing (and nothing held) when it is
// busy; the caller then releases the commit mutex, waits
// (`MaintenanceSerial::wait_until_free`) and starts its step over. The pool
// reservation waits, without a deadline, until every other maintenance
// permit is back; a refusal breaks an invariant and throws std::logic_error
// "validated maintenance reservation".
std::optional<MaintenanceLease> try_acquire_maintenance_memory(Shared& shared);

// The identity high-water marks of `state` as a manifest lists them, in
// bytewise order of the table names.
std::map<std::string, int64_t> identity_manifest(const State& state);

// Stores `text` as the last maintenance failure, replacing the one before.
// Nothing reads it back but diagnostics and tests.
void record_maintenance_error(Shared& shared, std::string text);

// The text a write fence is reported with, before its reason.
inline constexpr const char* kFencedPrefix =
    "database writes are fenced until reopen after an uncertain canonical publication: ";

// InvalidArgument "database is closed" once the handle is closed (see
// `ensure_open`); CommitUnknown kFencedPrefix + reason while writes are
// fenced. Every WAL writer calls it under the commit mutex before it
// appends.
void ensure_canonical_writable(Shared& shared);

// Stores `reason` as the write fence, replacing any earlier reason; every
// later write refuses until the database is reopened.
void fence_writes(Shared& shared, std::string reason);

// Judges the outcome of a publication whose rename into place succeeded:
// nothing when every step after the rename succeeded; otherwise the writes
// are fenced with `label` + " was renamed into place, but syncing its
// directory failed: " + the failure's text, and that text is returned as a
// CommitUnknown error for the caller to report.
std::optional<Error> publication_sync_error(Shared& shared, std::string_view label,
                                            const durable::PublishOutcome& outcome);

// Takes the commit mutex once no WAL sync group is pending: while one is,
// releases the mutex, waits for the group (ignoring its outcome) and tries
// again. A group left settled in the slot by a leader that failed before
// closing it is removed. Returns the held guard.
CommitGuard lock_commit_after_group_sync(Shared& shared);

// The commit mutex for foreground maintenance. Throws the fence's
// CommitUnknown while writes are fenced; then, in a loop, waits until no
// background checkpoint and no derived-index publication runs (throwing a
// failure either recorded), takes the commit mutex as
// `lock_commit_after_group_sync` does, and tries again when meanwhile a
// derived-index publication started or a frozen primary delta exists. A
// fence set while it loops ends the loop with the fence's error, so that a
// frozen delta kept by a publication that fenced writes holds nobody up.
CommitGuard lock_commit_for_maintenance(Shared& shared);

// Waits while a background checkpoint runs, then takes its recorded
// failure: CommitUnknown with the text unchanged when it was fence-kind,
// else Io "background checkpoint failed: " + text.
void wait_for_background_checkpoint(Shared& shared);

// Waits until background checkpoint job number `job` has finished and
// reports that job's own outcome: nothing after its success; after its
// failure the error `wait_for_background_checkpoint` would throw for it
// (taking it out of the record when it is still the stored failure, so that
// it is reported once to the others). A job whose worker ended abruptly
// counts as failed with the worker's text.
void wait_for_background_checkpoint_job(Shared& shared, uint64_t job);

// When no background checkpoint runs and a failure is recorded, takes it
// and returns it as `wait_for_background_checkpoint` would throw it;
// otherwise nothing (and a recorded failure stays while a checkpoint runs).
std::optional<Error> take_background_checkpoint_error(Shared& shared);

// Waits while a derived-index publication runs, then takes its recorded
// failure: Io "background derived-index publication failed: " + text.
void wait_for_background_derived(Shared& shared);

// Waits, polling every millisecond, until no vector indexing job is
// pending. Io with the worker's recorded failure, or "vector indexing
// worker stopped with pending work", when the worker has ended with jobs
// pending.
void wait_vector_indexing_shared(Shared& shared);

// Freezes the live primary delta and sends it to the background
// checkpoint worker. The caller holds the commit mutex (`wal` is the state
// it guards) and hands over `lease`, which the job carries (true) or which
// is released (false). Refuses, returning false with nothing frozen, while
// vector indexing jobs are pending, while a background checkpoint is in
// progress (even one that has already adopted its result), while a frozen
// delta exists, when the live delta holds no table, and on a read-only
// database. Otherwise, under the record's mutex and then the state write
// lock: the live delta moves whole into the frozen slot, tagged with the
// committed version G, and the job captures the segment list, the catalog,
// the identity marks, `next_segment_id`, whether the primary index has any
// run, and the live WAL file's id and length (which hold exactly the
// commits up to G). Then `wal_bytes_since_freeze` becomes 0, the
// index-delta account is recounted without the frozen delta, the record
// goes in progress and the job is numbered and sent. A send that fails (no
// worker) destroys the job, clears `in_progress` again and thaws: false,
// with the counter left at 0. Throws nothing but std::bad_alloc (before
// anything is frozen).
bool schedule_frozen_checkpoint(Shared& shared, WalState& wal, MaintenanceLease lease);

// Gives the frozen primary delta back to the live delta
// (`PrimaryIdx::thaw`) under the state write lock and recounts the
// index-delta account after releasing it; nothing at all when no delta is
// frozen. The caller holds the commit mutex.
void thaw_frozen_checkpoint_locked(Shared& shared);
// The same, taking the commit mutex for the call.
void thaw_frozen_checkpoint(Shared& shared);

// Freezes the derived deltas and sends them to the derived-index worker.
// The caller holds the commit mutex and hands over `lease`, which the job
// carries (true) or which is released (false). Refuses, returning false,
// while a publication is in progress (the stored failure stays). Otherwise
// the stored failure is dropped and, under the state write lock, every
// secondary index with a frozen delta lists it again (with its own
// generation, its live delta untouched), and every other one with a
// non-empty live delta freezes it at the committed version G and lists it.
// Nothing listed: false. Otherwise the index-delta account is recounted
// without the frozen deltas, the record goes in progress and the job is
// sent. With no worker to take it: `in_progress` is cleared again, the
// frozen deltas stay in their slots, and Io kDerivedWorkerUnavailable is
// thrown. Text and vector indexes join with their modules.
inline constexpr const char* kDerivedWorkerUnavailable = "derived-index maintenance worker is unavailable";
bool schedule_frozen_derived(Shared& shared, MaintenanceLease lease);

// After a commit on the general road, with no lock held: nothing when
// neither flag is set; otherwise, under `lock_commit_after_group_sync`, a
// derived flush when `derived_due` (skipped when a publication runs or the
// serial is busy: it never waits for the serial), then a checkpoint freeze
// when `wal_bytes_since_freeze` >= `checkpoint_wal_bytes`, no derived
// publication runs and no frozen primary delta exists. Nothing once the
// database is closed. Throws what a scheduler throws; the caller records it
// (`record_post_commit_failure`).
void post_commit_maintenance(bool checkpoint_due, bool derived_due, Shared& shared);

// The coordinator's checkpoint trigger after an insert batch: the
// checkpoint part of `post_commit_maintenance`.
void post_batch_checkpoint(Shared& shared);

// Records a failed post-commit step in the background checkpoint state:
// "post-commit maintenance failed: " + the error's display text, replacing
// any recorded failure, fence-kind exactly when `error` is a CommitUnknown.
void record_post_commit_failure(Shared& shared, const Error& error);

}  // namespace maintenance

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_MAINTENANCE_H_
