/*
 * Implements the memory governor's admission control with one mutex, which guards every counter,
 * and one condition variable shared by the waiters of both pools. A caller reserves bytes with
 * `acquire_with_deadline` or `acquire_unbounded` and receives a `MemoryPermit` that holds a
 * reference to the governor. When the permit is reset or destroyed, it calls `release`, which
 * returns the bytes and wakes all waiters; each waiter then re-tests its own fit. The governor
 * must be made through `create`, because granting a permit calls `shared_from_this`.
 */
#include "util/memory.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/query_control.h"
#include "util/saturating.h"

namespace vorlakdb::memory {

namespace {

using Clock = MemoryGovernor::Clock;

// The longest a waiter with a query control sleeps before it looks at the
// control again: nobody signals a cancel flag through the condition variable.
constexpr Clock::duration kControlPollInterval = std::chrono::milliseconds(50);

using util::saturating_add;

// Saturates at the maximum, so wait and consolidation counts stop growing instead of wrapping to
// zero.
void bump(uint64_t& counter) { counter = saturating_add(counter, 1); }

// Clamps at zero, so a passed deadline gives a wait slice that returns at once instead of a
// negative duration.
Clock::duration time_left(Clock::time_point deadline, Clock::time_point now) {
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// The test of a query control, when one was copied: "cancelled" before
// "deadline exceeded".
void check_control(const std::optional<query_control::QueryControl>& control) {
  // Without a control, for example in a maintenance acquisition, this does nothing.
  if (control.has_value()) control->check();
}

}  // namespace

// The checks run in a fixed order and the first failure throws, so with several bad fields only
// the earliest one is reported.
void MemoryOptions::validate() const {
  if (total_memory_bytes == 0) {
    throw Error::invalid_argument("memory.total_memory_bytes must be positive");
  }
  if (query_pool_bytes == 0 || index_delta_pool_bytes == 0 || maintenance_pool_bytes == 0) {
    throw Error::invalid_argument("memory query/index/maintenance pools must be positive");
  }
  if (query_working_bytes == 0) {
    throw Error::invalid_argument("memory.query_working_bytes must be positive");
  }
  if (scan_batch_rows == 0) {
    throw Error::invalid_argument("memory.scan_batch_rows must be positive");
  }
  if (query_working_bytes > query_pool_bytes) {
    throw Error::invalid_argument(
        "memory.query_working_bytes cannot exceed memory.query_pool_bytes");
  }
  if (index_delta_pool_bytes > maintenance_pool_bytes) {
    throw Error::invalid_argument(
        "memory.index_delta_pool_bytes cannot exceed memory.maintenance_pool_bytes");
  }
  // The working size is drawn from the query pool and is not part of the sum.
  uint64_t sum = 0;
  for (uint64_t part : {query_pool_bytes, index_delta_pool_bytes, maintenance_pool_bytes,
                        reserved_memory_bytes}) {
    // Accumulates with an overflow check so that huge sizes cannot wrap to a small sum that would
    // pass the total test.
    if (__builtin_add_overflow(sum, part, &sum)) {
      throw Error::invalid_argument("memory pool sizes overflow usize");
    }
  }
  if (sum > total_memory_bytes) {
    throw Error::invalid_argument("memory pools plus reserve (" + std::to_string(sum) +
                                  " bytes) exceed total_memory_bytes (" +
                                  std::to_string(total_memory_bytes) + ")");
  }
}

// ---- MemoryPermit ----

MemoryPermit::MemoryPermit(MemoryPermit&& other) noexcept
    : governor_(std::move(other.governor_)), bytes_(other.bytes_), pool_(other.pool_) {
  // The moved governor pointer leaves `other` empty, and zeroing its bytes makes it a permit that
  // holds nothing.
  other.bytes_ = 0;
}

MemoryPermit& MemoryPermit::operator=(MemoryPermit&& other) noexcept {
  if (this != &other) {
    // Returns this permit's own bytes before taking over `other`'s, so the old reservation is not
    // lost.
    reset();
    governor_ = std::move(other.governor_);
    bytes_ = std::exchange(other.bytes_, 0);
    pool_ = other.pool_;
  }
  return *this;
}

MemoryPermit::~MemoryPermit() { reset(); }

void MemoryPermit::reset() noexcept {
  // A default or moved-from permit has no governor and returns nothing.
  if (governor_ == nullptr) return;
  governor_->release(pool_, bytes_);
  bytes_ = 0;
  // Dropping the reference last: it may be the governor's final one.
  governor_.reset();
}

// ---- MemoryGovernor ----

MemoryGovernor::MemoryGovernor(uint64_t total_memory_bytes, uint64_t query_pool_bytes,
                               uint64_t index_delta_pool_bytes, uint64_t maintenance_pool_bytes,
                               uint64_t reserved_memory_bytes)
    : total_(total_memory_bytes),
      query_limit_(query_pool_bytes),
      index_delta_limit_(index_delta_pool_bytes),
      maintenance_limit_(maintenance_pool_bytes),
      reserve_(reserved_memory_bytes) {}

std::shared_ptr<MemoryGovernor> MemoryGovernor::create(uint64_t total_memory_bytes,
                                                       uint64_t query_pool_bytes,
                                                       uint64_t index_delta_pool_bytes,
                                                       uint64_t maintenance_pool_bytes,
                                                       uint64_t reserved_memory_bytes) {
  return std::shared_ptr<MemoryGovernor>(
      new MemoryGovernor(total_memory_bytes, query_pool_bytes, index_delta_pool_bytes,
                         maintenance_pool_bytes, reserved_memory_bytes));
}

MemoryPermit MemoryGovernor::acquire_with_deadline(MemoryPool pool, uint64_t bytes,
                                                   std::optional<Clock::time_point> deadline) {
  // Only the query pool can be selected here; any other pool value is served from the maintenance
  // limit.
  const bool query = pool == MemoryPool::Query;
  const uint64_t limit = query ? query_limit_ : maintenance_limit_;
  std::optional<query_control::QueryControl> control;
  // The control is copied before any other step, so later changes to the thread's current control
  // do not affect this wait.
  if (query) control = query_control::current();
  // Tested before the lock is taken: such a reservation could never fit, so it fails without
  // counting a wait.
  if (bytes > limit) {
    throw Error::with_text(ErrorKind::MemoryLimit, "reservation exceeds its memory pool");
  }

  std::unique_lock<std::mutex> lock(mu_);
  uint64_t& used = query ? state_.query_used : state_.maintenance_used;
  const auto fits = [&] { return saturating_add(used, bytes) <= limit; };

  // Tested before the first fit test, so a cancelled query fails even when its bytes would fit.
  check_control(control);
  if (fits()) return grant_locked(pool, bytes);
  // Counted once per acquisition that has to wait, not once per wake-up.
  bump(query ? state_.query_waits : state_.maintenance_waits);

  // A waiter counts itself while it may sleep, so that releases know whether
  // anybody needs waking.
  ++state_.waiters;
  // The destructor undoes the increment on every exit from the loop, whether a grant returns or a
  // timeout or interruption throws.
  struct WaiterCount {
    uint64_t& waiters;
    ~WaiterCount() { --waiters; }
  } counted{state_.waiters};

  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline.has_value() && now >= *deadline) {
      throw Error::with_text(ErrorKind::MemoryLimit, "query memory admission timed out");
    }
    if (!deadline.has_value() && !control.has_value()) {
      // With neither a deadline nor a control, only a release or an index-delta update can end
      // this wait.
      wake_.wait(lock);
    } else {
      // The slice: the admission deadline's time left, and with a control at
      // most 50 ms and no more than the control's own time left.
      Clock::duration slice = Clock::duration::max();
      if (deadline.has_value()) slice = time_left(*deadline, now);
      if (control.has_value()) {
        slice = std::min(slice, kControlPollInterval);
        if (control->deadline().has_value()) {
          slice = std::min(slice, time_left(*control->deadline(), now));
        }
      }
      // For example, with 30 ms left on the admission deadline and a control, the slice is min(30,
      // 50) = 30 ms. With only a control whose deadline is 10 ms away, the slice is 10 ms.
      wake_.wait_until(lock, now + slice);
    }
    check_control(control);
    // A wake-up may be spurious or meant for the other pool, so the fit is tested again each time.
    if (fits()) return grant_locked(pool, bytes);
  }
}

MemoryPermit MemoryGovernor::grant_locked(MemoryPool pool, uint64_t bytes) {
  uint64_t& used = pool == MemoryPool::Query ? state_.query_used : state_.maintenance_used;
  uint64_t& peak = pool == MemoryPool::Query ? state_.query_peak : state_.maintenance_peak;
  used += bytes;  // fits: no overflow
  peak = std::max(peak, used);
  // Requires the governor to be owned by a `shared_ptr`, which is why construction goes through
  // `create`.
  return MemoryPermit(shared_from_this(), bytes, pool);
}

MemoryPermit MemoryGovernor::acquire_unbounded(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Saturating add with no limit test, so the pool may go past its limit. Usage only rises here,
  // so no waiter is woken.
  state_.maintenance_used = saturating_add(state_.maintenance_used, bytes);
  state_.maintenance_peak = std::max(state_.maintenance_peak, state_.maintenance_used);
  return MemoryPermit(shared_from_this(), bytes, MemoryPool::Maintenance);
}

void MemoryGovernor::release(MemoryPool pool, uint64_t bytes) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t& used = pool == MemoryPool::Query ? state_.query_used : state_.maintenance_used;
  // Clamped at zero so that usage never goes negative.
  used = bytes <= used ? used - bytes : 0;
  wake_waiters(lock);
}

void MemoryGovernor::wake_waiters(std::unique_lock<std::mutex>& lock) {
  const bool anyone = state_.waiters > 0;
  // The waiter count is read under the lock and notification happens after unlocking, so woken
  // threads do not immediately block on the mutex.
  lock.unlock();
  if (anyone) wake_.notify_all();
}

void MemoryGovernor::set_index_delta_bytes(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  state_.index_delta_bytes = bytes;
  state_.index_delta_peak = std::max(state_.index_delta_peak, bytes);
  // Wakes waiters after the gauge is reset, because a fresh measurement may be lower than before.
  wake_waiters(lock);
}

// Does not wake anyone, since adding to the gauge only raises it.
void MemoryGovernor::add_index_delta_bytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.index_delta_bytes = saturating_add(state_.index_delta_bytes, bytes);
  state_.index_delta_peak = std::max(state_.index_delta_peak, state_.index_delta_bytes);
}

bool MemoryGovernor::index_would_exceed(uint64_t bytes) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Saturation makes an enormous request report true instead of wrapping to a small total.
  return saturating_add(state_.index_delta_bytes, bytes) > index_delta_limit_;
}

void MemoryGovernor::record_index_consolidation() {
  std::lock_guard<std::mutex> lock(mu_);
  bump(state_.consolidations);
}

MemoryStats MemoryGovernor::stats() const {
  // Every counter is read under one lock, so the snapshot is consistent across fields.
  std::lock_guard<std::mutex> lock(mu_);
  MemoryStats s;
  s.total_memory_bytes = total_;
  s.reserved_memory_bytes = reserve_;
  s.query_pool_bytes = query_limit_;
  s.query_used = state_.query_used;
  s.query_peak = state_.query_peak;
  s.query_waits = state_.query_waits;
  s.index_delta_pool_bytes = index_delta_limit_;
  s.index_delta_bytes = state_.index_delta_bytes;
  s.index_delta_peak = state_.index_delta_peak;
  s.index_consolidations = state_.consolidations;
  s.maintenance_pool_bytes = maintenance_limit_;
  s.maintenance_used = state_.maintenance_used;
  s.maintenance_peak = state_.maintenance_peak;
  s.maintenance_waits = state_.maintenance_waits;
  return s;
}

}  // namespace vorlakdb::memory
