// The memory governor: admission control for the memory-hungry work of one
// open database.
//
// The governor allocates and measures nothing. Callers ask it for a number of
// bytes (their own estimate) before they start, hold the returned
// `MemoryPermit` while the work runs, and give the bytes back by destroying
// the permit. It keeps three accounts:
//
//  - the query pool: one reservation per running statement, scan batch or
//    search, admitted with an admission deadline;
//  - the maintenance pool: checkpoints, index publication, compaction and
//    merges, admitted without a deadline, plus unbounded reservations for work
//    that must never wait (they may push the pool past its limit);
//  - the index-delta account: not a pool but a gauge of the bytes held by the
//    in-memory index deltas, which commit adds to and open, checkpoints and
//    compaction set to a freshly measured total.
//
// Contract:
//  - A reservation larger than its pool's limit fails at once with
//    MemoryLimit "reservation exceeds its memory pool".
//  - A reservation that fits (used + bytes <= limit) is granted at once, even
//    when its deadline has already passed. Otherwise it counts one wait and
//    waits until enough bytes come back. With a deadline it fails with
//    MemoryLimit "query memory admission timed out" once the deadline passes.
//  - Query-pool acquisitions honour the calling thread's query control:
//    before every fit test they fail with QueryInterrupted "cancelled" or
//    "deadline exceeded", and while they wait they re-test the control at
//    least every 50 ms. The maintenance pool ignores query controls.
//  - A failed acquisition holds nothing and changes nothing but the wait
//    count. All arithmetic saturates; used bytes never go below zero.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards all counters; waiting releases it. One condition variable serves the
// waiters of both pools; every release and every `set_index_delta_bytes`
// wakes them all, and each re-tests its own condition.
//
// The governor is shared by reference counting (create it with `create`).
// Every permit holds a reference, so a permit may outlive the database handle
// that handed it out.
#ifndef VORLAKDB_UTIL_MEMORY_H_
#define VORLAKDB_UTIL_MEMORY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlakdb::memory {

// Memory settings, given by the "memory" object of the open options.
struct MemoryOptions {
  // Where temporary sort, merge and spill files go; when absent each user
  // picks its own default.
  std::optional<std::string> spill_directory;
  // The bound that the three pools and the reserve must fit in together.
  uint64_t total_memory_bytes = 402653184;  // 384 MiB
  // Limit of the query pool.
  uint64_t query_pool_bytes = 67108864;  // 64 MiB
  // What one query reserves from the query pool; also the working budget of
  // its sorts and joins.
  uint64_t query_working_bytes = 16777216;  // 16 MiB
  // How long a query waits for its reservation.
  uint64_t query_admission_timeout_ms = 5000;
  // Limit of the memory held by in-memory index deltas.
  uint64_t index_delta_pool_bytes = 134217728;  // 128 MiB
  // Limit of the maintenance pool; also the byte budget of index builds at open.
  uint64_t maintenance_pool_bytes = 134217728;  // 128 MiB
  // Kept back from the pools; enters only the sum checked against the total.
  uint64_t reserved_memory_bytes = 8388608;  // 8 MiB
  // Rows per batch of a table scan.
  uint64_t scan_batch_rows = 512;

  // Throws InvalidArgument with the first failed test's text: positive
  // total, pools, working size and batch rows; the working size within the
  // query pool; the index-delta pool within the maintenance pool; the pools
  // plus the reserve within the total (an overflowing sum is refused as such).
  void validate() const;

  bool operator==(const MemoryOptions&) const = default;
};

enum class MemoryPool : uint8_t {
  Query = 0,
  Maintenance = 1,
};

// A snapshot of the governor's limits and counters.
struct MemoryStats {
  uint64_t total_memory_bytes = 0;
  uint64_t reserved_memory_bytes = 0;
  uint64_t query_pool_bytes = 0;
  uint64_t query_used = 0;
  uint64_t query_peak = 0;
  uint64_t query_waits = 0;
  uint64_t index_delta_pool_bytes = 0;
  uint64_t index_delta_bytes = 0;
  uint64_t index_delta_peak = 0;
  uint64_t index_consolidations = 0;
  uint64_t maintenance_pool_bytes = 0;
  uint64_t maintenance_used = 0;
  uint64_t maintenance_peak = 0;
  uint64_t maintenance_waits = 0;

  bool operator==(const MemoryStats&) const = default;
};

class MemoryGovernor;

// One granted reservation. Destroying the permit returns its bytes to its
// pool and wakes the waiters. Movable, not copyable; a moved-from or
// default-constructed permit holds nothing and returns nothing.
class MemoryPermit {
 public:
  MemoryPermit() = default;
  MemoryPermit(const MemoryPermit&) = delete;
  MemoryPermit& operator=(const MemoryPermit&) = delete;
  MemoryPermit(MemoryPermit&& other) noexcept;
  // Returns this permit's own reservation first, then takes over `other`'s.
  MemoryPermit& operator=(MemoryPermit&& other) noexcept;
  ~MemoryPermit();

  // Whether the permit holds a reservation (it may be of 0 bytes).
  bool holds() const { return governor_ != nullptr; }
  uint64_t bytes() const { return bytes_; }
  MemoryPool pool() const { return pool_; }

 private:
  friend class MemoryGovernor;
  MemoryPermit(std::shared_ptr<MemoryGovernor> governor, uint64_t bytes, MemoryPool pool)
      : governor_(std::move(governor)), bytes_(bytes), pool_(pool) {}

  void reset() noexcept;

  std::shared_ptr<MemoryGovernor> governor_;
  uint64_t bytes_ = 0;
  MemoryPool pool_ = MemoryPool::Query;
};

// Not copyable, not movable: shared through std::shared_ptr.
class MemoryGovernor : public std::enable_shared_from_this<MemoryGovernor> {
 public:
  using Clock = std::chrono::steady_clock;

  // A governor with the given limits and all counters at zero. The values
  // come from validated options and are not checked again.
  static std::shared_ptr<MemoryGovernor> create(uint64_t total_memory_bytes,
                                                uint64_t query_pool_bytes,
                                                uint64_t index_delta_pool_bytes,
                                                uint64_t maintenance_pool_bytes,
                                                uint64_t reserved_memory_bytes);

  MemoryGovernor(const MemoryGovernor&) = delete;
  MemoryGovernor& operator=(const MemoryGovernor&) = delete;

  // Reserves `bytes` in `pool`, waiting while the pool is too full; without a
  // deadline the wait is unbounded. Throws MemoryLimit or QueryInterrupted as
  // described above.
  MemoryPermit acquire_with_deadline(MemoryPool pool, uint64_t bytes,
                                     std::optional<Clock::time_point> deadline);

  // Reserves `bytes` in the maintenance pool at once, whatever it holds.
  // Never fails, counts no wait and wakes nobody.
  MemoryPermit acquire_unbounded(uint64_t bytes);

  // Sets the index-delta account to a measured total, and wakes all waiters.
  void set_index_delta_bytes(uint64_t bytes);
  // Adds to the index-delta account (saturating). There is no subtraction:
  // the account goes down only through `set_index_delta_bytes`.
  void add_index_delta_bytes(uint64_t bytes);
  // Whether adding `bytes` would take the index-delta account past its limit.
  bool index_would_exceed(uint64_t bytes) const;
  // Counts one index-delta consolidation (saturating).
  void record_index_consolidation();

  MemoryStats stats() const;

  uint64_t query_pool_bytes() const { return query_limit_; }
  uint64_t maintenance_pool_bytes() const { return maintenance_limit_; }
  uint64_t index_delta_pool_bytes() const { return index_delta_limit_; }

 private:
  friend class MemoryPermit;

  // The counters; guarded by mu_.
  struct State {
    uint64_t query_used = 0;
    uint64_t query_peak = 0;
    uint64_t query_waits = 0;
    uint64_t maintenance_used = 0;
    uint64_t maintenance_peak = 0;
    uint64_t maintenance_waits = 0;
    uint64_t index_delta_bytes = 0;
    uint64_t index_delta_peak = 0;
    uint64_t consolidations = 0;
    // Threads currently blocked in a wait; wake-ups are skipped when none.
    uint64_t waiters = 0;
  };

  MemoryGovernor(uint64_t total_memory_bytes, uint64_t query_pool_bytes,
                 uint64_t index_delta_pool_bytes, uint64_t maintenance_pool_bytes,
                 uint64_t reserved_memory_bytes);

  // Returns bytes to a pool (clamping at zero) and wakes every waiter.
  // Called only by a dying permit.
  void release(MemoryPool pool, uint64_t bytes) noexcept;
  // Grants a reservation known to fit; mu_ held.
  MemoryPermit grant_locked(MemoryPool pool, uint64_t bytes);
  void wake_waiters(std::unique_lock<std::mutex>& lock);

  const uint64_t total_;
  const uint64_t query_limit_;
  const uint64_t index_delta_limit_;
  const uint64_t maintenance_limit_;
  const uint64_t reserve_;

  // The mutex and the counters sit on their own cache line, away from the
  // reference count of the shared_ptr control block.
  alignas(64) mutable std::mutex mu_;
  State state_;
  std::condition_variable wake_;
};

}  // namespace vorlakdb::memory

#endif  // VORLAKDB_UTIL_MEMORY_H_
