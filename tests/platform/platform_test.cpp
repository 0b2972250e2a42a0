#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::platform {
namespace {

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

}  // namespace
}  // namespace vorlakdb::platform
