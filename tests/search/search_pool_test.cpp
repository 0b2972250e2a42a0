// The search pool: every call of a job runs once, failures come back to the
// caller after the job, callers on several threads each get their own
// calls, a job spreads over the pool's threads, and a process forked after
// the pool started exits normally and gets a pool of its own.
#include "search/search_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace vorlakdb::search {
namespace {
namespace search_pool_test {

TEST(SearchPool, EveryCallRunsOnce) {
  for (size_t n : {0, 1, 2, 7, 100}) {
    std::vector<std::atomic<int>> counts(n);
    run_parallel(n, [&](size_t i) { counts[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(counts[i].load(), 1) << "n " << n << " call " << i;
  }
}

TEST(SearchPool, RethrowsAFailureAfterEveryCallReturned) {
  std::atomic<int> done{0};
  EXPECT_THROW(run_parallel(20,
                            [&](size_t i) {
                              if (i % 5 == 3) throw std::runtime_error("call failed");
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              done.fetch_add(1);
                            }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 16);
  // The pool takes the next job as usual.
  std::atomic<int> after{0};
  run_parallel(8, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 8);
}

TEST(SearchPool, CallersOnSeveralThreadsGetTheirOwnCalls) {
  constexpr size_t kCallers = 4;
  constexpr size_t kJobs = 300;
  std::vector<std::thread> callers;
  std::vector<uint64_t> sums(kCallers, 0);
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t job = 0; job < kJobs; ++job) {
        uint64_t slots[5] = {};
        run_parallel(5, [&](size_t i) { slots[i] = (c + 1) * 1000 + i; });
        for (uint64_t s : slots) sums[c] += s;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c], kJobs * ((c + 1) * 5000 + 10)) << "caller " << c;
}

// The threads that ran calls of a job of 64 short calls.
size_t threads_of_a_job() {
  std::mutex mu;
  std::set<std::thread::id> threads;
  run_parallel(64, [&](size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  return threads.size();
}

TEST(SearchPool, SpreadsAJobOverItsThreads) {
  if (parallel_width() < 2) GTEST_SKIP() << "one core";
  EXPECT_GE(threads_of_a_job(), 2u);
}

// A child forked while the pool's threads exist (they do not exist in the
// child) ends through exit at once, whether it leaves the pool alone or
// runs jobs of its own; the parent's pool goes on.
TEST(SearchPool, AForkedChildExitsAndRunsJobsOfItsOwn) {
  if (parallel_width() < 2) GTEST_SKIP() << "one core";
  ASSERT_GE(threads_of_a_job(), 2u);

  testing::ChildEnd idle = testing::run_in_child([] { return 0; });
  EXPECT_TRUE(idle.exited && idle.exit_code == 0) << idle.describe();
  EXPECT_GE(threads_of_a_job(), 2u);

  if (!testing::kForkedChildMayStartThreads) return;
  testing::ChildEnd working = testing::run_in_child([] {
    for (int job = 0; job < 20; ++job) {
      std::vector<std::atomic<int>> counts(50);
      run_parallel(counts.size(), [&](size_t i) { counts[i].fetch_add(1); });
      for (const auto& c : counts) {
        if (c.load() != 1) return 1;
      }
    }
    return threads_of_a_job() >= 2 ? 0 : 2;
  });
  EXPECT_TRUE(working.exited && working.exit_code == 0) << working.describe();
  EXPECT_GE(threads_of_a_job(), 2u);
}

}  // namespace search_pool_test
}  // namespace
}  // namespace vorlakdb::search
