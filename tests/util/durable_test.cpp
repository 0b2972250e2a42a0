/*
 * Tests the durable file helpers against a fault injector, which can fail the n-th call of an
 * operation (open, write, fsync, rename, stat) with a chosen errno and counts calls once armed.
 * sync_all and sync_retry repeat only EINTR; any other error ends the sync. fsync_dir and
 * create_dirs raise failures as Io errors, and write_synced truncates and syncs. replace_file
 * writes and syncs a temporary file, renames it over the target and syncs the directory: failures
 * up to the rename throw and keep the old content, while later ones come back in the outcome.
 * as_io, parent_of and join are checked last.
 */
#include "util/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace vorlakdb {
namespace {
namespace durable_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

// An open regular file to sync, inside a fresh directory.
class SyncFixture : public ::testing::Test {
 protected:
  // Every expectation here assumes syncs without the full-sync flag, which the other test binary
  // sets for its whole process.
  void SetUp() override {
    ASSERT_FALSE(durable::full_sync_flag()) << "this binary never sets the full-sync flag";
    ASSERT_EQ(platform::open_file(dir_.file("f"), O_RDWR | O_CREAT, 0644, file_), 0);
    ASSERT_EQ(platform::write_all(file_.fd(), "data", 4), 0);
  }

  TempDir dir_;
  platform::File file_;
  FaultGuard guard_;
};

struct SyncCase {
  const char* label;
  int first_error;  // injected into the first sync attempt; 0 = none
  int result;
  // attempts: the fsync calls the injector counts, the failed one included.
  uint64_t attempts;
};

TEST_F(SyncFixture, RetryLoopRepeatsOnlyInterruptedSyncs) {
  const SyncCase cases[] = {
      {"clean", 0, 0, 1},
      {"interrupted once", EINTR, 0, 2},
      {"EIO is final", EIO, EIO, 1},
      {"ENOSPC is final", ENOSPC, ENOSPC, 1},
  };
  // Both functions must give the same result here; for "interrupted once", attempt 1 fails with
  // EINTR and attempt 2 succeeds, giving 0 after 2 calls.
  for (int (*sync)(int) : {durable::sync_all, durable::sync_retry}) {
    for (const SyncCase& c : cases) {
      FaultInjector::reset();
      // Arming also turns on call counting; an unused slot far ahead does that.
      FaultInjector::fail_nth(Op::Fsync, c.first_error != 0 ? 1 : 1000, c.first_error);
      EXPECT_EQ(sync(file_.fd()), c.result) << c.label;
      EXPECT_EQ(FaultInjector::calls(Op::Fsync), c.attempts) << c.label;
    }
  }
}

TEST_F(SyncFixture, SyncSucceedsAfterManyInterruptions) {
  // Every attempt is interrupted until the plan is lifted after five of them.
  FaultInjector::fail_from(Op::Fsync, 1, EINTR);
  std::atomic<bool> done{false};
  int result = -1;
  std::thread syncer([&] {
    result = durable::sync_all(file_.fd());
    done.store(true);
  });
  uint64_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Poll until the syncer has been interrupted five times; the loop also stops if the sync returns
  // or ten seconds pass.
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    seen = FaultInjector::calls(Op::Fsync);
    if (seen >= 5) break;
    std::this_thread::yield();
  }
  // Resetting lifts the EINTR plan so the next attempt succeeds; until then the syncer keeps
  // retrying and join would wait.
  FaultInjector::reset();
  syncer.join();
  // A count below five means the sync returned while it was still being interrupted.
  EXPECT_GE(seen, 5u) << "the sync gave up while it was being interrupted";
  EXPECT_EQ(result, 0);
}

TEST(DurableTest, FsyncDirReportsOpenAndSyncFailures) {
  TempDir dir;
  FaultGuard guard;
  // Syncing an existing directory must not throw.
  durable::fsync_dir(dir.path());

  try {
    // A missing path fails at open with ENOENT and is raised as an Io error.
    durable::fsync_dir(dir.file("missing"));
    FAIL() << "no error for a missing directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_error().code(), ENOENT);
  }

  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  try {
    durable::fsync_dir(dir.path());
    FAIL() << "no error for a failed directory sync";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_error().code(), EIO);
  }
  // The single fsync counted is the failed one: fsync_dir does not repeat after EIO.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
}

TEST(DurableTest, CreateDirsMakesMissingAncestorsAndSyncsEachOnRequest) {
  TempDir dir;
  FaultGuard guard;
  FaultInjector::fail_nth(Op::Fsync, 1000, EIO);  // armed only to count the syncs
  const std::string deep = dir.file("a/b/c");
  durable::create_dirs(deep);
  struct stat st;
  ASSERT_EQ(platform::stat_path(deep, st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Without DirSync::kEach, making a, b and c syncs nothing.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 0u);
  durable::create_dirs(deep);  // already there: fine

  // Durably: one sync per directory made (d and e), none for those that exist.
  durable::create_dirs(dir.file("a/d/e"), durable::DirSync::kEach);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 2u);

  // A file in the way is an error, as is a failed sync of a new directory.
  testing::write_file(dir.file("f"), "x");
  try {
    // A file at the path is reported as EEXIST rather than taken for a directory.
    durable::create_dirs(dir.file("f"));
    FAIL() << "no error for a file in the way";
  } catch (const Error& e) {
    EXPECT_EQ(e.io_error().code(), EEXIST);
  }
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  try {
    // The sync of the new directory g fails with EIO, and that error is raised.
    durable::create_dirs(dir.file("g"), durable::DirSync::kEach);
    FAIL() << "no error for a failed directory sync";
  } catch (const Error& e) {
    EXPECT_EQ(e.io_error().code(), EIO);
  }
}

TEST(DurableTest, WriteSyncedTruncatesAndSyncs) {
  TempDir dir;
  FaultGuard guard;
  std::string path = dir.file("f");
  testing::write_file(path, "a much longer previous content");
  // Arming a far Rename slot turns on counting, which the Fsync count below relies on; the slot
  // never fires.
  FaultInjector::fail_nth(Op::Rename, 1000, 0);  // count calls
  // The short new content fully replaces the longer old one, so the file was truncated; one fsync
  // shows it was synced once.
  durable::write_synced(path, "new");
  EXPECT_EQ(testing::read_file(path), "new");
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);

  // An empty payload still creates the file.
  durable::write_synced(dir.file("empty"), "");
  EXPECT_TRUE(testing::file_exists(dir.file("empty")));
  EXPECT_EQ(testing::read_file(dir.file("empty")), "");
}

TEST(DurableTest, WriteSyncedFailuresAreIo) {
  const struct {
    Op op;
    int err;
    bool file_left;
  } cases[] = {
      {Op::Open, EACCES, false},
      {Op::Write, ENOSPC, true},  // the truncated, partly written file stays
      {Op::Fsync, EIO, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultGuard guard;
    // Each case fails the first call of one step: an open failure leaves no file, while a failure
    // after the open leaves the file behind.
    FaultInjector::fail_nth(c.op, 1, c.err);
    try {
      durable::write_synced(dir.file("f"), "content");
      ADD_FAILURE() << "no error for op " << static_cast<int>(c.op);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.io_error().code(), c.err);
    }
    EXPECT_EQ(testing::file_exists(dir.file("f")), c.file_left);
  }
}

TEST(DurableTest, ReplaceFileSwapsContentAndSyncsDirectory) {
  TempDir dir;
  FaultGuard guard;
  std::string target = dir.file("target");
  std::string temp = dir.file("target.tmp");

  FaultInjector::fail_nth(Op::Stat, 1000, 0);  // count calls
  EXPECT_TRUE(durable::replace_file(target, temp, "first").ok());
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_TRUE(durable::replace_file(target, temp, "second").ok());
  EXPECT_EQ(testing::read_file(target), "second");
  // The temporary file was renamed over the target, so only target remains.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"target"});
  // Each replace syncs the temporary file and the directory.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 4u);
  EXPECT_EQ(FaultInjector::calls(Op::Rename), 2u);
}

TEST(DurableTest, ReplaceFileNeverLosesTheOldContent) {
  // nth picks which call fails: the first open and the first fsync are for the temporary file, the
  // second of each for the directory after the rename.
  const struct {
    const char* step;
    Op op;
    uint64_t nth;
    int err;
    bool replaced;
  } cases[] = {
      {"open temp", Op::Open, 1, EACCES, false},
      {"write temp", Op::Write, 1, ENOSPC, false},
      {"sync temp", Op::Fsync, 1, EIO, false},
      {"rename", Op::Rename, 1, EXDEV, false},
      {"open dir", Op::Open, 2, EMFILE, true},
      {"sync dir", Op::Fsync, 2, EIO, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultGuard guard;
    std::string target = dir.file("target");
    testing::write_file(target, "old content");
    FaultInjector::fail_nth(c.op, c.nth, c.err);
    try {
      durable::PublishOutcome outcome =
          durable::replace_file(target, dir.file("target.tmp"), "new");
      // Reaching this line means replace_file returned instead of throwing, which only the
      // post-rename cases expect.
      ASSERT_TRUE(c.replaced) << c.step << ": failure not reported";
      ASSERT_FALSE(outcome.ok()) << c.step;
      // The new content is already in place after the rename, so the directory failure comes back
      // in post_rename_error instead of being thrown.
      EXPECT_TRUE(outcome.post_rename_error.has_value()) << c.step;
      EXPECT_EQ(outcome.post_rename_error->code(), c.err) << c.step;
      EXPECT_EQ(testing::read_file(target), "new") << c.step;
    } catch (const Error& e) {
      EXPECT_FALSE(c.replaced) << c.step << ": " << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::Io) << c.step;
      EXPECT_EQ(e.io_error().code(), c.err) << c.step;
      // A failure up to and including the rename leaves the old content in the target.
      EXPECT_EQ(testing::read_file(target), "old content") << c.step;
    }
    // The temporary file is gone in every case, including when the rename itself failed.
    EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"target"}) << c.step;
  }
}

TEST(DurableTest, AsIo) {
  Error io = Error::io(ENOSPC);
  // An Io error converts to its own IoError unchanged, whether it holds an errno or a message.
  EXPECT_EQ(durable::as_io(io), io.io_error());
  Error other_io = Error::io(IoError::other("disk gone"));
  EXPECT_EQ(durable::as_io(other_io), IoError::other("disk gone"));

  const Error others[] = {
      Error::corrupt("bad page"),
      Error::with_pair(ErrorKind::RecordNotFound, "users", "7"),
      Error::read_only(),
  };
  for (const Error& e : others) {
    // Other kinds become an IoError without a code whose text is the error's display string, as
    // the last line shows for Corrupt.
    IoError converted = durable::as_io(e);
    EXPECT_FALSE(converted.has_code());
    EXPECT_EQ(converted.text(), e.display());
  }
  EXPECT_EQ(durable::as_io(Error::corrupt("bad page")).text(), "corrupt database: bad page");
}

TEST(DurableTest, ParentOfAndJoin) {
  // Path and expected parent: trailing slashes are ignored and repeated slashes collapse; a name
  // right under the root has "/" as parent, while a bare name, the root alone or an empty path
  // gives ".".
  const std::pair<const char*, const char*> parents[] = {
      {"a/b", "a"},     {"/x", "/"},    {"x", "."},     {"/", "."},
      {"", "."},        {"x/", "."},    {"a/b/c", "a/b"}, {"a/b/", "a"},
      {"/a/b", "/a"},   {"a//b", "a"},  {"//x", "/"},   {"./x", "."},
  };
  for (const auto& [path, parent] : parents) {
    EXPECT_EQ(durable::parent_of(path), parent) << '"' << path << '"';
  }
  // A separator is added only when the first part does not already end in one.
  EXPECT_EQ(durable::join("db/blobs", "x.blob"), "db/blobs/x.blob");
  EXPECT_EQ(durable::join("db/", "x"), "db/x");
  EXPECT_EQ(durable::join("/", "x"), "/x");
}

}  // namespace durable_test
}  // namespace
}  // namespace vorlakdb
