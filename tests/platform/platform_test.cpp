#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::platform {
namespace {
namespace platform_test {

using testing::FaultGuard;
using testing::TempDir;

TEST(PlatformTest, FailsTheNthCallOfAKind) {
  FaultGuard guard;
  TempDir dir;
  FaultInjector::fail_nth(Op::Open, 2, EIO);
  File a, b, c;
  EXPECT_EQ(open_file(dir.file("a"), O_CREAT | O_WRONLY, 0644, a), 0);
  EXPECT_EQ(open_file(dir.file("b"), O_CREAT | O_WRONLY, 0644, b), EIO);
  EXPECT_FALSE(b.is_open());
  EXPECT_FALSE(testing::file_exists(dir.file("b")));
  EXPECT_EQ(open_file(dir.file("c"), O_CREAT | O_WRONLY, 0644, c), 0);
  EXPECT_EQ(FaultInjector::calls(Op::Open), 3u);
}

TEST(PlatformTest, StickyFailureAndReset) {
  FaultGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("f"), O_CREAT | O_RDWR, 0644, f), 0);
  FaultInjector::fail_from(Op::Fsync, 1, ENOSPC);
  EXPECT_EQ(full_sync(f.fd()), ENOSPC);
  EXPECT_EQ(full_sync(f.fd()), ENOSPC);
  FaultInjector::reset();
  EXPECT_EQ(full_sync(f.fd()), 0);
}

TEST(PlatformTest, WritesReadsAndLists) {
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("data"), O_CREAT | O_RDWR | O_TRUNC, 0644, f), 0);
  ASSERT_EQ(write_all(f.fd(), "hello ", 6), 0);
  char tail[] = "world";
  char head[] = "!";
  struct iovec iov[2] = {{tail, 5}, {head, 1}};
  ASSERT_EQ(writev_all(f.fd(), iov, 2), 0);
  ASSERT_EQ(pwrite_all(f.fd(), "H", 1, 0), 0);
  char buf[32];
  size_t got = 0;
  ASSERT_EQ(pread_full(f.fd(), buf, sizeof buf, 0, got), 0);
  EXPECT_EQ(std::string(buf, got), "Hello world!");
  ASSERT_EQ(truncate_fd(f.fd(), 5), 0);
  std::string content;
  ASSERT_EQ(read_file(dir.file("data"), content), 0);
  EXPECT_EQ(content, "Hello");

  ASSERT_EQ(mkdir_path(dir.file("sub"), 0755), 0);
  EXPECT_EQ(mkdir_path(dir.file("sub"), 0755), EEXIST);
  ASSERT_EQ(rename_path(dir.file("data"), dir.file("sub/moved")), 0);
  std::vector<std::string> names;
  ASSERT_EQ(list_dir(dir.file("sub"), names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"moved"});
  EXPECT_EQ(unlink_path(dir.file("missing")), ENOENT);
  EXPECT_EQ(read_file(dir.file("missing"), content), ENOENT);
}

TEST(PlatformTest, AWriteOfNothingIsAnErrorAndShortWritesContinue) {
  FaultGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("data"), O_CREAT | O_RDWR | O_TRUNC, 0644, f), 0);
  char a[] = "hello ", b[] = "", c[] = "world";
  auto write_each = [&](Op op) {
    if (op == Op::Write) return write_all(f.fd(), "hello world", 11);
    if (op == Op::Pwrite) return pwrite_all(f.fd(), "hello world", 11, 0);
    struct iovec iov[3] = {{a, 6}, {b, 0}, {c, 5}};
    return writev_all(f.fd(), iov, 3);
  };
  for (Op op : {Op::Write, Op::Pwrite, Op::Writev}) {
    SCOPED_TRACE(static_cast<int>(op));
    ASSERT_EQ(truncate_fd(f.fd(), 0), 0);
    ASSERT_EQ(::lseek(f.fd(), 0, SEEK_SET), 0);
    FaultInjector::reset();
    FaultInjector::limit_writes(op, 1, 0);
    EXPECT_EQ(write_each(op), kWriteZero);
    // Three bytes per call: the function carries on to the end.
    FaultInjector::reset();
    FaultInjector::limit_writes(op, 1, 3);
    EXPECT_EQ(write_each(op), 0);
    std::string content;
    ASSERT_EQ(read_file(dir.file("data"), content), 0);
    EXPECT_EQ(content, "hello world");
  }

  // Callers that turn the code into an error get a write-zero I/O error.
  const Error e = Error::io(kWriteZero);
  EXPECT_EQ(e.io_error().kind(), IoError::Kind::WriteZero);
  EXPECT_EQ(e.io_error().code(), 0);
  EXPECT_STREQ(e.what(), "io error: failed to write whole buffer");
  EXPECT_EQ(IoError::from_errno(EIO).kind(), IoError::Kind::Os);
}

TEST(PlatformTest, MapsAFileReadOnly) {
  TempDir dir;
  testing::write_file(dir.file("m"), "mapped bytes");
  File f;
  ASSERT_EQ(open_file(dir.file("m"), O_RDONLY, 0, f), 0);
  const void* addr = nullptr;
  ASSERT_EQ(map_readonly(f.fd(), 12, addr), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(addr), 12), "mapped bytes");
  unmap(addr, 12);
}

TEST(PlatformTest, ExclusiveLockConflictsWithinTheProcess) {
  TempDir dir;
  File a, b;
  ASSERT_EQ(open_file(dir.file("lock"), O_CREAT | O_RDWR, 0644, a), 0);
  ASSERT_EQ(open_file(dir.file("lock"), O_RDWR, 0, b), 0);
  ASSERT_EQ(lock_file(a.fd(), true, true), 0);
  EXPECT_EQ(lock_file(b.fd(), true, true), EWOULDBLOCK);
  a.close();
  EXPECT_EQ(lock_file(b.fd(), true, true), 0);
}

// Never inlined, cloned or otherwise specialised at any optimisation level,
// so that its one call of full_sync is one call site however often it runs.
// The volatile result keeps that call from becoming a tail call, whose
// return address would be the caller's.
#if defined(__clang__)
#define VORLAKDB_ONE_COPY __attribute__((noinline))
#else
#define VORLAKDB_ONE_COPY __attribute__((noipa))
#endif

VORLAKDB_ONE_COPY int sync_from_one_site(int fd) {
  volatile int err = full_sync(fd);
  return err;
}

// Two syncs from two call sites of this function, then two from a third
// site: the errnos they returned, in order. The third site's calls go
// through one function because an optimiser may unroll a loop into two
// call instructions.
VORLAKDB_ONE_COPY std::vector<int> sync_from_two_sites(int fd) {
  std::vector<int> errs;
  errs.push_back(full_sync(fd));
  errs.push_back(full_sync(fd));
  for (int i = 0; i < 2; ++i) errs.push_back(sync_from_one_site(fd));
  return errs;
}

// Clears the process's set of failed sites around a test.
class SiteGuard : public FaultGuard {
 public:
  SiteGuard() { FaultInjector::forget_failed_sites(); }
  ~SiteGuard() { FaultInjector::forget_failed_sites(); }
};

TEST(PlatformTest, SiteModeFailsEachCallSiteOnceAcrossArmings) {
  SiteGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("f"), O_CREAT | O_RDWR, 0644, f), 0);

  // Each arming fails the first site not failed before, and nothing after it.
  const std::vector<std::vector<int>> expected = {
      {EIO, 0, 0, 0},  // the first call site
      {0, EIO, 0, 0},  // the second
      {0, 0, EIO, 0},  // the loop's site, at its first pass only
      {0, 0, 0, 0},    // every site failed once: nothing fails
  };
  std::vector<CallSite> failed;
  for (size_t round = 0; round < expected.size(); ++round) {
    SCOPED_TRACE(round);
    FaultInjector::fail_new_site(EIO);
    EXPECT_EQ(sync_from_two_sites(f.fd()), expected[round]);
    const std::vector<CallSite> seen = FaultInjector::sites_seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const CallSite& site : seen) EXPECT_EQ(site.op, Op::Fsync);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    const std::optional<CallSite> site = FaultInjector::failed_site();
    if (round < 3) {
      ASSERT_TRUE(site.has_value());
      EXPECT_EQ(*site, seen[round]);
      failed.push_back(*site);
    } else {
      EXPECT_FALSE(site.has_value());
    }
    // The set outlives a reset, which disarms the mode.
    FaultInjector::reset();
    EXPECT_EQ(sync_from_two_sites(f.fd()), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(FaultInjector::sites_seen(), seen);
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(FaultInjector::failed_sites(), failed);

  FaultInjector::forget_failed_sites();
  FaultInjector::fail_new_site(ENOSPC);
  EXPECT_EQ(sync_from_two_sites(f.fd()), (std::vector<int>{ENOSPC, 0, 0, 0}));
}

TEST(PlatformTest, ASiteIsTheOperationAndTheEngineCallerOfTheWrapper) {
  SiteGuard guard;
  TempDir dir;
  testing::write_file(dir.file("data"), "content");
  // The three calls inside read_file count as calls from its caller, one
  // site per operation: the open fails first, then the fstat, then the read,
  // then nothing.
  const std::vector<std::optional<Op>> expected = {Op::Open, Op::Fstat, Op::Read, std::nullopt};
  for (const std::optional<Op>& op : expected) {
    SCOPED_TRACE(op ? op_name(*op) : "none");
    FaultInjector::fail_new_site(EIO);
    std::string content;
    const int err = read_file(dir.file("data"), content);
    const std::optional<CallSite> site = FaultInjector::failed_site();
    ASSERT_EQ(site.has_value(), op.has_value());
    if (op) {
      EXPECT_EQ(err, EIO);
      EXPECT_EQ(site->op, *op);
    } else {
      EXPECT_EQ(err, 0);
      EXPECT_EQ(content, "content");
    }
  }
  FaultInjector::reset();
  const std::vector<CallSite> seen = FaultInjector::sites_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].address, seen[1].address);
  EXPECT_EQ(seen[1].address, seen[2].address);

  // A site inside the engine is named by its function.
  File f;
  ASSERT_EQ(open_file(dir.file("data"), O_RDWR, 0, f), 0);
  FaultInjector::fail_new_site(EIO);
  EXPECT_EQ(durable::sync_all(f.fd()), EIO);
  ASSERT_TRUE(FaultInjector::failed_site().has_value());
  const std::string text = FaultInjector::failed_site()->describe();
  EXPECT_EQ(text.rfind("fsync at ", 0), 0u) << text;
  EXPECT_NE(text.find("vorlakdb::durable::sync"), std::string::npos) << text;
}

// Syncs through the engine's sync helper from two places.
__attribute__((noinline)) std::vector<int> sync_through_a_helper_twice(int fd) {
  std::vector<int> errs;
  errs.push_back(durable::sync_all(fd));
  errs.push_back(durable::sync_all(fd));
  return errs;
}

TEST(PlatformTest, DeeperSitesTellTheCallersOfAHelperApart) {
  SiteGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("f"), O_CREAT | O_RDWR, 0644, f), 0);
  struct Case {
    int depth;
    std::vector<std::vector<int>> rounds;  // one arming each
  };
  const Case cases[] = {
      // The helper's own call is one site: only its first call fails, once.
      {1, {{EIO, 0}, {0, 0}}},
      // With its caller, the two places are two sites.
      {2, {{EIO, 0}, {0, EIO}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    FaultInjector::forget_failed_sites();
    std::set<CallSite> failed;
    for (const std::vector<int>& expected : c.rounds) {
      FaultInjector::fail_new_site(EIO, c.depth);
      EXPECT_EQ(sync_through_a_helper_twice(f.fd()), expected);
      if (auto site = FaultInjector::failed_site()) {
        EXPECT_TRUE(failed.insert(*site).second);
        EXPECT_EQ(site->callers[0] != 0, c.depth > 1);
        EXPECT_EQ(site->callers[1], 0u);
        EXPECT_EQ(site->describe().find(" < ") != std::string::npos, c.depth > 1) << site->describe();
      }
    }
    FaultInjector::reset();
    EXPECT_EQ(FaultInjector::sites_seen().size(), static_cast<size_t>(c.depth));
  }
}

TEST(PlatformTest, AForkedChildInheritsTheFailedSitesAndReportsItsOwn) {
  SiteGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("f"), O_CREAT | O_RDWR, 0644, f), 0);
  FaultInjector::fail_new_site(EIO);
  ASSERT_EQ(sync_from_two_sites(f.fd()), (std::vector<int>{EIO, 0, 0, 0}));
  const std::vector<CallSite> sites = FaultInjector::sites_seen();
  FaultInjector::reset();

  // Each child fails the next site and hands it back; the parent adds it.
  for (size_t next = 1; next <= sites.size(); ++next) {
    SCOPED_TRACE(next);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      FaultInjector::fail_new_site(EIO);
      sync_from_two_sites(f.fd());
      const std::optional<CallSite> site = FaultInjector::failed_site();
      const uintptr_t address = site.has_value() ? site->address : 0;
      const bool ok = ::write(fds[1], &address, sizeof address) == sizeof address;
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    uintptr_t address = 1;
    const ssize_t got = ::read(fds[0], &address, sizeof address);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof address));
    if (next == sites.size()) {
      EXPECT_EQ(address, 0u);  // nothing left to fail
      break;
    }
    EXPECT_EQ(address, sites[next].address);
    FaultInjector::add_failed_site({Op::Fsync, address});
  }
  EXPECT_EQ(FaultInjector::failed_sites().size(), sites.size());
}

TEST(PlatformTest, TheSiteModeListsNothingWhenDisarmed) {
  SiteGuard guard;
  TempDir dir;
  File f;
  ASSERT_EQ(open_file(dir.file("f"), O_CREAT | O_RDWR, 0644, f), 0);
  FaultInjector::fail_new_site(EIO);
  FaultInjector::reset();
  FaultInjector::fail_nth(Op::Fsync, 2, ENOSPC);
  // The nth-call plan still works; the disarmed site mode neither fails nor
  // records anything.
  EXPECT_EQ(sync_from_two_sites(f.fd()), (std::vector<int>{0, ENOSPC, 0, 0}));
  EXPECT_TRUE(FaultInjector::sites_seen().empty());
  EXPECT_FALSE(FaultInjector::failed_site().has_value());
  EXPECT_TRUE(FaultInjector::failed_sites().empty());
}

}  // namespace platform_test
}  // namespace
}  // namespace vorlakdb::platform
