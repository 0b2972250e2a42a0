/*
 * Tests the MemoryGovernor, which hands out MemoryPermit reservations of bytes from a query pool
 * and a maintenance pool and keeps a separate index-delta account. A permit returns its bytes when
 * it ends and keeps the governor alive. acquire_with_deadline refuses a request larger than its
 * pool at once and grants it when it fits. Otherwise it waits, counting one wait per acquisition,
 * until a release makes room or the admission deadline passes; for the query pool only, a
 * cancelled or expired QueryControl on the thread also ends the wait. acquire_unbounded reserves
 * maintenance bytes past any limit, and stats reports limits, use, peaks, waits and
 * consolidations.
 */
#include "util/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"
#include "util/error.h"
#include "util/query_control.h"

namespace vorlakdb {
namespace {
namespace memory_test {

using memory::MemoryGovernor;
using memory::MemoryPermit;
using memory::MemoryPool;
using memory::MemoryStats;
using query_control::QueryControl;
using Clock = MemoryGovernor::Clock;
using testing::error_of;

// The largest request, used to check refusal and saturation at the top of the range.
constexpr uint64_t kMax = UINT64_MAX;
// Long enough never to expire in a test that expects a grant.
constexpr auto kForever = std::chrono::minutes(10);
// How long a test waits for another thread to reach a state before failing.
constexpr auto kPatience = std::chrono::seconds(60);

// total 1000, query pool 100, index-delta 50, maintenance 200, reserve 7.
std::shared_ptr<MemoryGovernor> small_governor() {
  // Arguments in the order of the comment above: total, query, index-delta, maintenance, reserve;
  // the stats test confirms which field each becomes.
  return MemoryGovernor::create(1000, 100, 50, 200, 7);
}

// Wrapped in optional to match the deadline parameter, where nullopt means no admission deadline.
std::optional<Clock::time_point> far_deadline() { return Clock::now() + kForever; }

// Polls until `condition` holds; fails the test if it never does.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = Clock::now() + kPatience;
  while (!condition()) {
    // Returns false instead of failing, so callers wrap it in ASSERT_TRUE to stop at once.
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The kind and text of the error `fn` throws.
struct Failure {
  ErrorKind kind;
  std::string text;
  bool operator==(const Failure&) const = default;
};

template <typename Fn>
std::optional<Failure> failure_of(Fn&& fn) {
  // Only the kind and the text of the thrown Error are kept, so expected failures can be written
  // as constants.
  std::optional<Error> e = error_of(fn);
  if (!e.has_value()) return std::nullopt;
  return Failure{e->kind(), e->text()};
}

// The timeout and the oversize refusal share MemoryLimit, while a cancel and an expired control
// share QueryInterrupted; only the text tells them apart.
const Failure kTimedOut{ErrorKind::MemoryLimit, "query memory admission timed out"};
const Failure kTooLarge{ErrorKind::MemoryLimit, "reservation exceeds its memory pool"};
const Failure kCancelled{ErrorKind::QueryInterrupted, "cancelled"};
const Failure kDeadlineExceeded{ErrorKind::QueryInterrupted, "deadline exceeded"};

// ---- grants without waiting ----

TEST(MemoryGovernorTest, CreateReportsLimitsAndZeroCounters) {
  auto g = small_governor();
  // The rest of MemoryStats keeps its default values, and a new governor must report exactly those
  // for use, peaks and waits.
  MemoryStats expected;
  expected.total_memory_bytes = 1000;
  expected.reserved_memory_bytes = 7;
  expected.query_pool_bytes = 100;
  expected.index_delta_pool_bytes = 50;
  expected.maintenance_pool_bytes = 200;
  EXPECT_EQ(g->stats(), expected);
}

TEST(MemoryGovernorTest, ImmediateGrantsAndRefusals) {
  struct Case {
    const char* name;
    MemoryPool pool;
    uint64_t held;  // already reserved in the pool
    uint64_t bytes;
    std::optional<Failure> failure;
    // waits: the expected wait counter of the case's pool afterwards.
    uint64_t waits;
  };
  // For "exact fit", 60 held plus 40 equals the limit 100, so it is granted; 101 exceeds the pool
  // itself and is refused whatever is held.
  const Case cases[] = {
      {"zero bytes", MemoryPool::Query, 0, 0, std::nullopt, 0},
      {"zero bytes in a full pool", MemoryPool::Query, 100, 0, std::nullopt, 0},
      {"whole query pool", MemoryPool::Query, 0, 100, std::nullopt, 0},
      {"exact fit", MemoryPool::Query, 60, 40, std::nullopt, 0},
      {"one byte over the query pool", MemoryPool::Query, 0, 101, kTooLarge, 0},
      {"far over the query pool", MemoryPool::Query, 0, kMax, kTooLarge, 0},
      {"whole maintenance pool", MemoryPool::Maintenance, 0, 200, std::nullopt, 0},
      {"one byte over the maintenance pool", MemoryPool::Maintenance, 0, 201, kTooLarge, 0},
      // Oversize is refused before any wait, even with a full pool.
      {"oversize into a full pool", MemoryPool::Query, 100, 101, kTooLarge, 0},
      // A full pool with a deadline already past: one wait, then the timeout.
      {"full pool, past deadline", MemoryPool::Query, 100, 1, kTimedOut, 1},
      {"full maintenance pool, past deadline", MemoryPool::Maintenance, 200, 1, kTimedOut, 1},
  };
  for (const Case& c : cases) {
    // Each case runs on a fresh governor, with no deadline and with one a second in the past.
    for (bool past_deadline : {false, true}) {
      auto g = small_governor();
      std::optional<MemoryPermit> held;
      if (c.held > 0) held = g->acquire_with_deadline(c.pool, c.held, std::nullopt);
      // Grants ignore the deadline; refusals here must not depend on it,
      // except the timeout, which needs a past one.
      if (c.failure == kTimedOut && !past_deadline) continue;
      const auto deadline =
          past_deadline ? std::optional(Clock::now() - std::chrono::seconds(1)) : std::nullopt;
      std::optional<MemoryPermit> permit;
      EXPECT_EQ(failure_of([&] { permit = g->acquire_with_deadline(c.pool, c.bytes, deadline); }),
                c.failure)
          << c.name;
      const MemoryStats s = g->stats();
      // Only the case's pool is read; the index-delta account plays no part here.
      const uint64_t used = c.pool == MemoryPool::Query ? s.query_used : s.maintenance_used;
      const uint64_t waits = c.pool == MemoryPool::Query ? s.query_waits : s.maintenance_waits;
      EXPECT_EQ(waits, c.waits) << c.name;
      if (c.failure.has_value()) {
        EXPECT_FALSE(permit.has_value()) << c.name;
        // A refusal must leave the pool's use at what was held before.
        EXPECT_EQ(used, c.held) << c.name;
      } else {
        ASSERT_TRUE(permit.has_value() && permit->holds()) << c.name;
        EXPECT_EQ(permit->bytes(), c.bytes) << c.name;
        EXPECT_EQ(permit->pool(), c.pool) << c.name;
        EXPECT_EQ(used, c.held + c.bytes) << c.name;
      }
    }
  }
}

TEST(MemoryGovernorTest, PermitsReturnTheirBytesWhenTheyEnd) {
  auto g = small_governor();
  {
    MemoryPermit a = g->acquire_with_deadline(MemoryPool::Query, 30, std::nullopt);
    MemoryPermit b = g->acquire_with_deadline(MemoryPool::Query, 50, std::nullopt);
    MemoryPermit m = g->acquire_with_deadline(MemoryPool::Maintenance, 120, std::nullopt);
    // 30 + 50 in the query pool; the maintenance 120 is counted apart.
    EXPECT_EQ(g->stats().query_used, 80u);
    EXPECT_EQ(g->stats().maintenance_used, 120u);

    // Moving hands the reservation over; the moved-from permit returns nothing.
    MemoryPermit moved = std::move(a);
    EXPECT_FALSE(a.holds());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.bytes(), 30u);
    { MemoryPermit gone = std::move(b); }
    // Only gone's 50 came back; moved still holds a's 30.
    EXPECT_EQ(g->stats().query_used, 30u);

    // Move assignment returns the target's own reservation first.
    MemoryPermit other = g->acquire_with_deadline(MemoryPool::Query, 10, std::nullopt);
    EXPECT_EQ(g->stats().query_used, 40u);
    // moved returns its 30 and takes over other's 10: 40 − 30 = 10.
    moved = std::move(other);
    EXPECT_EQ(g->stats().query_used, 10u);
    EXPECT_EQ(moved.bytes(), 10u);
    MemoryPermit& same = moved;
    // Moving a permit into itself keeps the reservation and returns nothing.
    moved = std::move(same);
    EXPECT_EQ(g->stats().query_used, 10u);
  }
  MemoryStats s = g->stats();
  EXPECT_EQ(s.query_used, 0u);
  EXPECT_EQ(s.maintenance_used, 0u);
  // Peaks stay.
  EXPECT_EQ(s.query_peak, 80u);
  EXPECT_EQ(s.maintenance_peak, 120u);
}

TEST(MemoryGovernorTest, ReturnsAreReleasedIfAcquisitionThrowsInScope) {
  auto g = small_governor();
  auto work = [&] {
    // The permit is a local, so stack unwinding from the throw ends it and returns its 100 bytes.
    MemoryPermit permit = g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
    throw Error::invalid_argument("work failed");
  };
  EXPECT_TRUE(error_of(work).has_value());
  EXPECT_EQ(g->stats().query_used, 0u);
}

TEST(MemoryGovernorTest, PermitKeepsTheGovernorAlive) {
  auto g = small_governor();
  std::weak_ptr<MemoryGovernor> weak = g;
  MemoryPermit permit = g->acquire_unbounded(5);
  // The permit holds its own reference, so dropping the caller's shared_ptr leaves the governor
  // alive.
  g.reset();
  EXPECT_FALSE(weak.expired());
  // The last reference goes with the permit, after its bytes are returned.
  { MemoryPermit last = std::move(permit); }
  EXPECT_TRUE(weak.expired());
}

TEST(MemoryGovernorTest, UnboundedReservationsAndSaturation) {
  auto g = small_governor();
  // kMax exceeds every limit, yet unbounded acquisition grants it without waiting.
  MemoryPermit big = g->acquire_unbounded(kMax);
  MemoryPermit more = g->acquire_unbounded(5);
  MemoryStats s = g->stats();
  // kMax + 5 would overflow, so use stays at kMax instead of wrapping to 4.
  EXPECT_EQ(s.maintenance_used, kMax);
  EXPECT_EQ(s.maintenance_peak, kMax);
  EXPECT_EQ(s.maintenance_waits, 0u);
  EXPECT_EQ(more.pool(), MemoryPool::Maintenance);

  // Returning more than the pool holds leaves it at 0.
  { MemoryPermit gone = std::move(big); }
  EXPECT_EQ(g->stats().maintenance_used, 0u);
  { MemoryPermit gone = std::move(more); }
  // The 5 are returned from 0 and leave 0, not a wrapped value below zero.
  EXPECT_EQ(g->stats().maintenance_used, 0u);
}

TEST(MemoryGovernorTest, IndexDeltaAccount) {
  auto g = small_governor();  // limit 50
  // A request fits when the current bytes plus the request are at most the limit: 0 + 50 fits, 0 +
  // 51 exceeds.
  EXPECT_FALSE(g->index_would_exceed(50));
  EXPECT_TRUE(g->index_would_exceed(51));

  g->set_index_delta_bytes(10);
  // set replaces the current value rather than adding to it; the peak keeps the 10.
  g->set_index_delta_bytes(4);
  EXPECT_EQ(g->stats().index_delta_bytes, 4u);
  EXPECT_EQ(g->stats().index_delta_peak, 10u);

  g->add_index_delta_bytes(40);
  EXPECT_EQ(g->stats().index_delta_bytes, 44u);
  EXPECT_EQ(g->stats().index_delta_peak, 44u);
  // 44 + 6 = 50 fits; 44 + 7 = 51 exceeds.
  EXPECT_FALSE(g->index_would_exceed(6));
  EXPECT_TRUE(g->index_would_exceed(7));
  EXPECT_TRUE(g->index_would_exceed(kMax));  // saturates instead of wrapping

  // Adding kMax to 44 saturates at kMax.
  g->add_index_delta_bytes(kMax);
  EXPECT_EQ(g->stats().index_delta_bytes, kMax);
  EXPECT_EQ(g->stats().index_delta_peak, kMax);
  EXPECT_TRUE(g->index_would_exceed(0));
  // With limit kMax − 1, a saturated kMax exceeds even a zero request; with limit kMax nothing
  // exceeds, not even kMax more.
  auto roomy = MemoryGovernor::create(1, 1, kMax - 1, 1, 0);
  roomy->add_index_delta_bytes(kMax);
  EXPECT_TRUE(roomy->index_would_exceed(0));
  auto unlimited = MemoryGovernor::create(1, 1, kMax, 1, 0);
  unlimited->add_index_delta_bytes(kMax);
  EXPECT_FALSE(unlimited->index_would_exceed(kMax));

  // Consolidations are only counted and change no byte totals.
  g->record_index_consolidation();
  g->record_index_consolidation();
  EXPECT_EQ(g->stats().index_consolidations, 2u);
  // The pools are untouched.
  EXPECT_EQ(g->stats().query_used, 0u);
  EXPECT_EQ(g->stats().maintenance_used, 0u);
}

// ---- waiting ----

// Starts `acquire` on another thread; the future yields the permit or the error.
std::future<MemoryPermit> acquire_async(std::function<MemoryPermit()> acquire) {
  // launch::async forces a separate thread, so a waiting acquisition blocks there and not in the
  // test thread.
  return std::async(std::launch::async, std::move(acquire));
}

// The error a finished acquisition failed with.
std::optional<Failure> failure_of_future(std::future<MemoryPermit>& f) {
  // get rethrows the acquisition's error inside failure_of.
  return failure_of([&] { f.get(); });
}

bool finishes(std::future<MemoryPermit>& f) {
  // Bounded by kPatience; false means the acquisition did not finish in time.
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(MemoryGovernorTest, QueryWaiterIsGrantedWhenBytesComeBack) {
  auto g = small_governor();
  std::optional<MemoryPermit> holder = g->acquire_with_deadline(MemoryPool::Query, 70, std::nullopt);
  auto waiter = acquire_async([&] {
    return g->acquire_with_deadline(MemoryPool::Query, 40, far_deadline());
  });
  // The wait counter shows the waiter found the pool full, since 70 + 40 > 100, before the test
  // releases anything.
  ASSERT_TRUE(eventually([&] { return g->stats().query_waits == 1; }));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Releasing the 70 leaves 0, so the 40 fits.
  holder.reset();
  ASSERT_TRUE(finishes(waiter));
  MemoryPermit granted = waiter.get();
  EXPECT_EQ(granted.bytes(), 40u);
  const MemoryStats s = g->stats();
  EXPECT_EQ(s.query_used, 40u);
  EXPECT_EQ(s.query_waits, 1u);  // one per acquisition, however many wake-ups
  EXPECT_EQ(s.query_peak, 70u);
}

TEST(MemoryGovernorTest, OneReleaseWakesSeveralWaitersOfBothPools) {
  auto g = small_governor();
  std::optional<MemoryPermit> query_holder =
      g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
  std::optional<MemoryPermit> maintenance_holder =
      g->acquire_with_deadline(MemoryPool::Maintenance, 200, std::nullopt);
  // Four query waiters of 25 fill the freed 100 exactly, and four maintenance waiters of 50 fill
  // 200, so all eight can be granted after one release in each pool.
  constexpr int kWaiters = 4;
  std::vector<std::future<MemoryPermit>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(acquire_async(
        [&] { return g->acquire_with_deadline(MemoryPool::Query, 25, far_deadline()); }));
    waiters.push_back(acquire_async(
        [&] { return g->acquire_with_deadline(MemoryPool::Maintenance, 50, std::nullopt); }));
  }
  ASSERT_TRUE(eventually([&] {
    const MemoryStats s = g->stats();
    return s.query_waits == kWaiters && s.maintenance_waits == kWaiters;
  }));
  query_holder.reset();
  maintenance_holder.reset();
  for (auto& w : waiters) ASSERT_TRUE(finishes(w));
  std::vector<MemoryPermit> permits;
  for (auto& w : waiters) permits.push_back(w.get());
  EXPECT_EQ(g->stats().query_used, 100u);
  EXPECT_EQ(g->stats().maintenance_used, 200u);
}

TEST(MemoryGovernorTest, AdmissionTimesOutWhileThePoolStaysFull) {
  auto g = small_governor();
  MemoryPermit holder = g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
  std::optional<MemoryPermit> permit;
  // The pool stays full at 100, so the 1-byte request can only end by the 30 ms deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(30);
  std::optional<Error> e =
      error_of([&] { permit = g->acquire_with_deadline(MemoryPool::Query, 1, deadline); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
  // Status 16 is the MemoryLimit status in the error table.
  EXPECT_EQ(e->status(), 16);
  EXPECT_EQ(e->display(), "memory limit exceeded: query memory admission timed out");
  // The failure came no earlier than the deadline, so the request waited rather than being refused
  // at once.
  EXPECT_TRUE(Clock::now() >= deadline);  // it waited until the deadline
  const MemoryStats s = g->stats();
  EXPECT_EQ(s.query_used, 100u);
  EXPECT_EQ(s.query_waits, 1u);
}

TEST(MemoryGovernorTest, MaintenanceWaitsBehindUnboundedReservations) {
  auto g = small_governor();  // maintenance limit 200
  // 250 already exceeds the maintenance limit of 200; unbounded acquisitions go past it.
  std::optional<MemoryPermit> frozen = g->acquire_unbounded(250);
  std::optional<MemoryPermit> small = g->acquire_unbounded(30);
  EXPECT_EQ(g->stats().maintenance_used, 280u);

  // Over the limit, even a 0-byte reservation waits, without a deadline.
  auto zero = acquire_async(
      [&] { return g->acquire_with_deadline(MemoryPool::Maintenance, 0, std::nullopt); });
  auto hundred = acquire_async(
      [&] { return g->acquire_with_deadline(MemoryPool::Maintenance, 100, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return g->stats().maintenance_waits == 2; }));

  // 30 back: 250 used; both still wait.
  small.reset();
  // 250 is still over 200, so even 0 bytes do not fit: 250 + 0 > 200.
  EXPECT_EQ(zero.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(hundred.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Everything back: both fit together.
  frozen.reset();
  ASSERT_TRUE(finishes(zero));
  ASSERT_TRUE(finishes(hundred));
  MemoryPermit a = zero.get();
  MemoryPermit b = hundred.get();
  // 0 + 100 fits, and the zero permit adds nothing, so use ends at 100.
  EXPECT_EQ(g->stats().maintenance_used, 100u);
  // The peak keeps the 280 reached by the two unbounded permits.
  EXPECT_EQ(g->stats().maintenance_peak, 280u);
}

TEST(MemoryGovernorTest, MaintenanceIgnoresTheQueryControl) {
  auto g = small_governor();
  // The control is both cancelled and past its deadline, and the Scope installs it for this
  // thread, yet bounded and unbounded maintenance acquisitions succeed.
  QueryControl control(Clock::now() - std::chrono::seconds(1));
  control.cancel();
  query_control::Scope scope(control);
  std::optional<MemoryPermit> permit;
  EXPECT_EQ(failure_of([&] {
              permit = g->acquire_with_deadline(MemoryPool::Maintenance, 10, std::nullopt);
            }),
            std::nullopt);
  // The assignment returns the earlier 10-byte permit first, so use is 1.
  permit = g->acquire_unbounded(1);
  EXPECT_EQ(g->stats().maintenance_used, 1u);
}

TEST(MemoryGovernorTest, QueryControlIsTestedBeforeTheFit) {
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<Clock::time_point> control_deadline;
    std::optional<Failure> failure;
  };
  // Cancellation wins over an expired control deadline: with both, the failure is the cancel.
  const Case cases[] = {
      {"live control", false, Clock::now() + kForever, std::nullopt},
      {"cancelled", true, std::nullopt, kCancelled},
      {"cancelled and past its deadline", true, Clock::now() - std::chrono::seconds(1),
       kCancelled},
      {"past its deadline", false, Clock::now() - std::chrono::seconds(1), kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    auto g = small_governor();
    QueryControl control(c.control_deadline);
    if (c.cancelled) control.cancel();
    query_control::Scope scope(control);
    std::optional<MemoryPermit> permit;
    EXPECT_EQ(failure_of([&] {
                permit = g->acquire_with_deadline(MemoryPool::Query, 10, far_deadline());
              }),
              c.failure)
        << c.name;
    // A refused control leaves nothing reserved and no wait counted, so the control was tested
    // before the pool was.
    EXPECT_EQ(g->stats().query_used, c.failure.has_value() ? 0u : 10u) << c.name;
    EXPECT_EQ(g->stats().query_waits, 0u) << c.name;
    // An oversize request fails as such, whatever the control says.
    EXPECT_EQ(failure_of([&] { g->acquire_with_deadline(MemoryPool::Query, 101, std::nullopt); }),
              kTooLarge)
        << c.name;
  }
}

// Runs a query acquisition on another thread under `control`, against a full
// pool; returns its future.
std::future<MemoryPermit> wait_under_control(const std::shared_ptr<MemoryGovernor>& g,
                                             const QueryControl& control,
                                             std::optional<Clock::time_point> deadline) {
  // The control is captured by copy, yet a cancel on the original reaches the waiter in
  // CancelEndsAQueryWait, so copies share their cancel state.
  return acquire_async([g, control, deadline] {
    query_control::Scope scope(control);
    // One byte against a pool the callers have filled with 100, so the call waits.
    return g->acquire_with_deadline(MemoryPool::Query, 1, deadline);
  });
}

TEST(MemoryGovernorTest, CancelEndsAQueryWait) {
  // With and without an admission deadline: nobody signals the cancel flag,
  // so the waiter must look at it by itself.
  for (bool with_deadline : {true, false}) {
    auto g = small_governor();
    MemoryPermit holder = g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
    QueryControl control;
    auto waiter =
        wait_under_control(g, control, with_deadline ? far_deadline() : std::nullopt);
    ASSERT_TRUE(eventually([&] { return g->stats().query_waits == 1; }));
    control.cancel();
    ASSERT_TRUE(finishes(waiter)) << with_deadline;
    EXPECT_EQ(failure_of_future(waiter), kCancelled) << with_deadline;
    // The cancelled waiter took nothing; only the holder's 100 remain.
    EXPECT_EQ(g->stats().query_used, 100u);
  }
}

TEST(MemoryGovernorTest, TheEarlierDeadlineEndsTheWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds control_in;   // control deadline from now
    std::optional<std::chrono::milliseconds> admission_in;
    Failure failure;
  };
  // With the control at 30 ms and admission at 10 minutes the control ends the wait as deadline
  // exceeded; swapped, the admission deadline ends it with the timeout.
  const Case cases[] = {
      {"control first", std::chrono::milliseconds(30), std::chrono::minutes(10),
       kDeadlineExceeded},
      {"control without admission deadline", std::chrono::milliseconds(30), std::nullopt,
       kDeadlineExceeded},
      {"admission first", std::chrono::minutes(10), std::chrono::milliseconds(30), kTimedOut},
  };
  for (const Case& c : cases) {
    auto g = small_governor();
    MemoryPermit holder = g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
    const Clock::time_point now = Clock::now();
    QueryControl control(now + c.control_in);
    std::optional<Clock::time_point> admission;
    if (c.admission_in.has_value()) admission = now + *c.admission_in;
    auto waiter = wait_under_control(g, control, admission);
    ASSERT_TRUE(finishes(waiter)) << c.name;
    EXPECT_EQ(failure_of_future(waiter), c.failure) << c.name;
    // The control's deadline may pass before the first test, and then no
    // wait is counted; the admission deadline ends only a wait.
    if (c.failure == kTimedOut) {
      EXPECT_EQ(g->stats().query_waits, 1u) << c.name;
    }
  }
}

TEST(MemoryGovernorTest, SettingTheIndexDeltaAccountDisturbsNoWaiter) {
  auto g = small_governor();
  std::optional<MemoryPermit> holder =
      g->acquire_with_deadline(MemoryPool::Query, 100, std::nullopt);
  auto waiter = acquire_async(
      [&] { return g->acquire_with_deadline(MemoryPool::Query, 10, far_deadline()); });
  ASSERT_TRUE(eventually([&] { return g->stats().query_waits == 1; }));
  // A foreign wake-up: the waiter re-tests and keeps waiting.
  g->set_index_delta_bytes(3);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  holder.reset();
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get().bytes(), 10u);
  // The foreign wake-up did not count a second wait.
  EXPECT_EQ(g->stats().query_waits, 1u);
}

// ---- many threads ----

TEST(MemoryGovernorTest, ConcurrentReservationsNeverOverrunTheirPools) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Query limit 100 and maintenance limit 150 under a large total, with no reserve.
  auto g = MemoryGovernor::create(10000, 100, 50, 150, 0);
  std::atomic<int64_t> query_in_use{0};
  std::atomic<int64_t> maintenance_in_use{0};
  std::atomic<bool> overrun{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Two thirds of the acquisitions go to the query pool, with sizes from 10 to 50 bytes, so
        // several fit at once but not all.
        const bool query = (t + i) % 3 != 0;
        const uint64_t bytes = 10 + static_cast<uint64_t>((t * 7 + i * 13) % 41);
        try {
          MemoryPermit permit =
              query ? g->acquire_with_deadline(MemoryPool::Query, bytes, far_deadline())
                    : g->acquire_with_deadline(MemoryPool::Maintenance, bytes, std::nullopt);
          std::atomic<int64_t>& in_use = query ? query_in_use : maintenance_in_use;
          const int64_t limit = query ? 100 : 150;
          // The test's own tally of held bytes; since it rises after a grant and falls before the
          // permit ends, passing the limit means the governor granted more than the pool holds.
          if (in_use.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes) >
              limit) {
            overrun = true;
          }
          // Hold the bytes a moment so that the threads contend.
          std::this_thread::yield();
          in_use.fetch_sub(static_cast<int64_t>(bytes));
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(overrun.load());
  // Every query deadline is far off and maintenance has none, so no acquisition may fail.
  EXPECT_EQ(failures.load(), 0);
  const MemoryStats s = g->stats();
  EXPECT_EQ(s.query_used, 0u);
  EXPECT_EQ(s.maintenance_used, 0u);
  EXPECT_LE(s.query_peak, 100u);
  EXPECT_LE(s.maintenance_peak, 150u);
  // A positive peak shows the query pool was used at all.
  EXPECT_GT(s.query_peak, 0u);
}

}  // namespace memory_test
}  // namespace
}  // namespace vorlakdb
