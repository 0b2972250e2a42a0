// The full-sync flag is process-wide and is never cleared, so the tests that
// set it live in a binary of their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "support/temp_dir.h"
#include "util/durable.h"

namespace vorlakdb {
namespace {
namespace durable_fullsync_test {

using platform::FaultInjector;
using platform::Op;

// Runs sync_all while every attempt is interrupted, and lifts the plan once
// `interruptions` attempts were seen. Returns the sync's result.
int sync_through_interruptions(int fd, uint64_t interruptions) {
  FaultInjector::reset();
  FaultInjector::fail_from(Op::Fsync, 1, EINTR);
  std::atomic<bool> done{false};
  int result = -1;
  std::thread syncer([&] {
    result = durable::sync_all(fd);
    done.store(true);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && FaultInjector::calls(Op::Fsync) < interruptions &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(FaultInjector::calls(Op::Fsync), interruptions)
      << "the sync gave up while it was being interrupted";
  FaultInjector::reset();
  syncer.join();
  return result;
}

TEST(DurableFullSyncTest, FlagAddsOneAttemptButNeverRetriesAfterAHardError) {
  testing::TempDir dir;
  testing::FaultGuard guard;
  platform::File file;
  ASSERT_EQ(platform::open_file(dir.file("f"), O_RDWR | O_CREAT, 0644, file), 0);
  ASSERT_EQ(platform::write_all(file.fd(), "data", 4), 0);

  EXPECT_FALSE(durable::full_sync_flag());
  durable::set_full_sync_flag();
  EXPECT_TRUE(durable::full_sync_flag());

  const struct {
    const char* label;
    uint64_t nth;  // the attempt that fails
    int err;
    int result;
    uint64_t attempts;
  } cases[] = {
      {"first attempt succeeds", 1000, EIO, 0, 1},
      {"interrupted first attempt, then the loop", 1, EINTR, 0, 2},
      {"EIO on the first attempt is final", 1, EIO, EIO, 1},
      {"ENOSPC on the first attempt is final", 1, ENOSPC, ENOSPC, 1},
  };
  for (const auto& c : cases) {
    FaultInjector::reset();
    FaultInjector::fail_nth(Op::Fsync, c.nth, c.err);
    EXPECT_EQ(durable::sync_all(file.fd()), c.result) << c.label;
    EXPECT_EQ(FaultInjector::calls(Op::Fsync), c.attempts) << c.label;
  }

  // An interrupted first attempt leads into the loop, which keeps going.
  EXPECT_EQ(sync_through_interruptions(file.fd(), 5), 0);

  // The plain loop ignores the flag; whole-file writes honour it.
  FaultInjector::reset();
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  EXPECT_EQ(durable::sync_retry(file.fd()), EIO);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  FaultInjector::reset();
  FaultInjector::fail_nth(Op::Fsync, 1, EINTR);
  durable::write_synced(dir.file("g"), "content");
  EXPECT_EQ(testing::read_file(dir.file("g")), "content");
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 2u);
}

}  // namespace durable_fullsync_test
}  // namespace
}  // namespace vorlakdb
