// Query control: the cancellation flag and optional deadline of the work a
// thread is doing, and the per-thread slot that holds it.
//
// A `QueryControl` is cheap to copy: copies share one cancel flag (any holder
// may set it, every check reads it with acquire order) and carry the same
// immutable deadline, an instant of the steady clock.
//
// Each thread has one slot, `CURRENT`, empty when the thread starts. Long
// operations either test the slot in place (`check_current`) or take a copy
// of the control at their start (`current()`) and test the copy at their own
// intervals. Only a `Scope` writes the slot: it installs a new value and puts
// the displaced one back when it ends. Scopes are stack guards and nest.
//
// A failed check throws a QueryInterrupted `Error`: "cancelled" when the flag
// is set (tested first), otherwise "deadline exceeded" once the clock has
// reached the deadline. A check changes nothing.
#ifndef VORLAKDB_UTIL_QUERY_CONTROL_H_
#define VORLAKDB_UTIL_QUERY_CONTROL_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace vorlakdb::query_control {

class QueryControl {
 public:
  using Clock = std::chrono::steady_clock;

  // A control with a fresh, clear cancel flag and the given deadline.
  explicit QueryControl(std::optional<Clock::time_point> deadline = std::nullopt);

  // Sets the shared cancel flag (release order). Any copy may call it, from
  // any thread.
  void cancel() const { cancel_->store(true, std::memory_order_release); }
  bool cancelled() const { return cancel_->load(std::memory_order_acquire); }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Throws QueryInterrupted "cancelled" or "deadline exceeded"; otherwise
  // returns normally.
  void check() const;

  // Whether two controls share one cancel flag.
  bool shares_flag_with(const QueryControl& other) const { return cancel_ == other.cancel_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<Clock::time_point> deadline_;
};

// A copy of the calling thread's current control, or nothing.
std::optional<QueryControl> current();

// The check of `QueryControl::check` on the calling thread's slot, read in
// place; returns normally when the slot is empty.
void check_current();

// Installs `control` (or emptiness) in the calling thread's slot for the
// guard's lifetime, and restores the previous content when it ends, also
// when the scope is left by an exception. Scopes must end in the reverse
// order of their creation. Not copyable, not movable.
class Scope {
 public:
  explicit Scope(std::optional<QueryControl> control);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  std::optional<QueryControl> previous_;
};

}  // namespace vorlakdb::query_control

#endif  // VORLAKDB_UTIL_QUERY_CONTROL_H_
