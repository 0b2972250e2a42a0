/*
 * Tests how a query is interrupted: QueryControl::check throws an Error of kind QueryInterrupted
 * whose text is "cancelled" or "deadline exceeded", and the cancel flag wins over the deadline.
 * Copies of a QueryControl share one cancel flag, so cancelling through any copy, even on another
 * thread, is seen by all. Scope installs a control in a per-thread slot that check_current
 * consults. Each Scope puts back the previous slot content when it ends, in reverse order of
 * nesting, also when an exception unwinds it.
 */
#include "util/query_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/error.h"

namespace vorlakdb {
namespace {
namespace query_control_test {

using query_control::check_current;
using query_control::QueryControl;
using query_control::Scope;
using Clock = QueryControl::Clock;

// The QueryInterrupted message of a failed check, or nothing when it passes.
template <typename Fn>
std::optional<std::string> interruption(Fn&& fn) {
  // Runs fn and returns nothing if it does not throw; a thrown Error also has its kind and status
  // checked before its text is returned, while any other exception type escapes and fails the
  // test.
  try {
    fn();
    return std::nullopt;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QueryInterrupted) << e.what();
    EXPECT_EQ(e.status(), 18);
    return e.text();
  }
}

std::optional<std::string> check_of(const QueryControl& control) {
  return interruption([&] { control.check(); });
}

std::optional<std::string> check_of_current() {
  return interruption([] { check_current(); });
}

TEST(QueryControlTest, CheckTestsTheFlagFirstThenTheDeadline) {
  const auto hour = std::chrono::hours(1);
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<Clock::time_point> deadline;
    std::optional<std::string> expected;
  };
  // The last two rows show the flag is tested before the deadline: a cancelled control reports
  // "cancelled" whether its deadline lies before or after now.
  const Case cases[] = {
      {"fresh", false, std::nullopt, std::nullopt},
      {"future deadline", false, Clock::now() + hour, std::nullopt},
      {"past deadline", false, Clock::now() - hour, "deadline exceeded"},
      {"cancelled", true, std::nullopt, "cancelled"},
      {"cancelled and past deadline", true, Clock::now() - hour, "cancelled"},
      {"cancelled with future deadline", true, Clock::now() + hour, "cancelled"},
  };
  for (const Case& c : cases) {
    // A nullopt deadline means no deadline at all, so the "fresh" row passes.
    QueryControl control(c.deadline);
    if (c.cancelled) control.cancel();
    EXPECT_EQ(check_of(control), c.expected) << c.name;
    // A failed check changes nothing: it fails the same way again.
    EXPECT_EQ(check_of(control), c.expected) << c.name;
  }
}

TEST(QueryControlTest, DeadlineEqualToNowHasPassed) {
  // The clock never goes backwards, so "now" is at or after a deadline taken
  // from the clock just before.
  QueryControl control(Clock::now());
  EXPECT_EQ(check_of(control), "deadline exceeded");
  // The earliest representable time point is also a deadline that has passed.
  EXPECT_EQ(check_of(QueryControl(Clock::time_point::min())), "deadline exceeded");
}

TEST(QueryControlTest, CopiesShareTheFlagAndTheDeadline) {
  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  QueryControl original(deadline);
  QueryControl copy = original;
  EXPECT_TRUE(copy.shares_flag_with(original));
  EXPECT_EQ(copy.deadline(), deadline);
  // A default-built control gets a flag of its own, not shared with any other.
  EXPECT_FALSE(QueryControl().shares_flag_with(original));

  copy.cancel();
  EXPECT_TRUE(original.cancelled());
  EXPECT_EQ(check_of(original), "cancelled");
}

TEST(QueryControlTest, CancelFromAnotherThreadIsSeen) {
  QueryControl control;
  // The thread captures a copy by value, so its cancel reaches control only through the shared
  // flag.
  std::thread canceller([copy = control] { copy.cancel(); });
  canceller.join();
  EXPECT_EQ(check_of(control), "cancelled");
}

TEST(QueryControlTest, EmptySlotPassesAndCurrentIsEmpty) {
  // No Scope is open on this thread, so the slot is empty and check_current passes.
  EXPECT_FALSE(query_control::current().has_value());
  EXPECT_EQ(check_of_current(), std::nullopt);
}

TEST(QueryControlTest, ScopeInstallsAndRestoresAlsoOnException) {
  QueryControl outer;
  {
    Scope install(outer);
    ASSERT_TRUE(query_control::current().has_value());
    EXPECT_TRUE(query_control::current()->shares_flag_with(outer));
    outer.cancel();
    EXPECT_EQ(check_of_current(), "cancelled");

    // A commit empties the slot: nothing inside can be interrupted.
    try {
      Scope commit(std::nullopt);
      EXPECT_FALSE(query_control::current().has_value());
      EXPECT_EQ(check_of_current(), std::nullopt);
      // Leaving the block by an exception still runs commit's destructor, which must put the outer
      // control back.
      throw std::runtime_error("commit failed");
    } catch (const std::runtime_error&) {
    }
    // The outer control is back, still sharing the caller's flag.
    ASSERT_TRUE(query_control::current().has_value());
    EXPECT_TRUE(query_control::current()->shares_flag_with(outer));
    EXPECT_EQ(check_of_current(), "cancelled");
  }
  // Once install ends, the slot is empty again, as it was before.
  EXPECT_FALSE(query_control::current().has_value());
}

TEST(QueryControlTest, NestedScopesRestoreInReverseOrder) {
  QueryControl a;
  // A deadline one second in the past has already passed.
  QueryControl b(Clock::now() - std::chrono::seconds(1));
  {
    Scope first(a);
    {
      Scope second(b);
      EXPECT_EQ(check_of_current(), "deadline exceeded");
    }
    // With second gone, a is current again; it is neither cancelled nor timed out, so the check
    // passes.
    EXPECT_EQ(check_of_current(), std::nullopt);
    EXPECT_TRUE(query_control::current()->shares_flag_with(a));
  }
  EXPECT_FALSE(query_control::current().has_value());
}

TEST(QueryControlTest, EachThreadHasItsOwnSlot) {
  QueryControl cancelled;
  cancelled.cancel();
  Scope install(cancelled);
  // Preset so that a worker that never assigns leaves a value that fails the check below.
  std::optional<std::string> other_thread = std::string("not run");
  std::thread worker([&] { other_thread = check_of_current(); });
  worker.join();
  // The worker thread never opened a Scope, so its slot is empty even though this thread's slot
  // holds a cancelled control.
  EXPECT_EQ(other_thread, std::nullopt);
  EXPECT_EQ(check_of_current(), "cancelled");
}

}  // namespace query_control_test
}  // namespace
}  // namespace vorlakdb
