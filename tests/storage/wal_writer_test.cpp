/*
 * Drives WalWriter against real files in a temporary directory and checks the file contents, the
 * reported length and the writer's flags after each step. Failures come from FaultInjector, which
 * is armed per Op (fail the nth call, or limit the bytes a call takes) and counts calls. Real
 * partial writes come from a lowered file-size limit. Helpers build deterministic encoded commits,
 * so the expected file content is just the records joined in append order. The tests cover
 * rollback of failed appends, batching by vectored writes, poisoning after a failed cut-back,
 * sticky fsync failures, open failures, and an allocation-free commit path.
 */
#include "storage/wal_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "storage/wal.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"
#include "util/error.h"


namespace vorlakdb::wal {
namespace {
namespace wal_writer_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

// Fills the payload with one letter picked by version mod 26 (version 27 gives 'b'), so
// neighbouring records differ and are reproducible; the record holds one change and an empty
// second span.
std::string commit(uint64_t version, size_t payload_size = 100) {
  const std::string payload(payload_size, static_cast<char>('a' + version % 26));
  const std::string id = "id-" + std::to_string(version);
  WalChange change{"users", id, payload};
  return encode_commit(version, {&change, 1}, {});
}

// Versions first through first+count-1, with payload size 50 + v % 200 (v = 2 gives 52 bytes), so
// record sizes vary within a batch.
std::vector<std::string> commits(uint64_t first, uint64_t count) {
  std::vector<std::string> out;
  for (uint64_t v = first; v < first + count; ++v) out.push_back(commit(v, 50 + v % 200));
  return out;
}

std::string joined(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += r;
  return out;
}

// Lowers the file-size limit of the process so that a write past `bytes`
// is cut short and the next one fails with EFBIG: a real partial write.
// SIGXFSZ is ignored meanwhile. Restores both on destruction.
class FileSizeLimit {
 public:
  // Without ignoring SIGXFSZ, a write past the limit would kill the process instead of returning
  // short and then failing. Only rlim_cur is lowered; rlim_max is kept from the copy of old_.
  explicit FileSizeLimit(uint64_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit is restored before the handler, so the low limit is never in force while the default
  // SIGXFSZ action is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Limits saved at construction and put back whole by the destructor.
  struct rlimit old_;
  void (*old_handler_)(int);
};

class WalWriterTest : public ::testing::Test {
 protected:
  // WalWriter::open needs the WAL directory to exist; OpenFailures shows that opening in a
  // directory without it fails with ENOENT.
  WalWriterTest() { EXPECT_EQ(platform::mkdir_path(wal_dir(dir_.path()), 0755), 0); }

  std::string path(uint32_t id = 1) const { return wal_path(dir_.path(), id); }
  std::string content(uint32_t id = 1) const { return testing::read_file(path(id)); }
  uint64_t size_on_disk(uint32_t id = 1) const { return std::filesystem::file_size(path(id)); }
  WalWriter open(uint32_t id = 1) const { return WalWriter::open(dir_.path(), id); }

  // The Io error an append throws.
  template <typename F>
  static Error io_failure(F&& append) {
    try {
      append();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
      return e;
    }
    // When nothing throws, a placeholder Error::io(0) is returned so the caller's chained checks
    // still have an error to inspect.
    ADD_FAILURE() << "no failure";
    return Error::io(0);
  }

  FaultGuard guard_;
  TempDir dir_;
};

TEST_F(WalWriterTest, AppendsAndSyncs) {
  WalWriter writer = open(7);
  EXPECT_TRUE(testing::file_exists(path(7)));
  EXPECT_EQ(writer.id(), 7u);
  EXPECT_EQ(writer.len(), 0u);
  EXPECT_FALSE(writer.dirty());
  EXPECT_FALSE(writer.poisoned());

  const std::string a = commit(1), b = commit(2, 3000);
  // An append returns the file length after the append, not the bytes it wrote; the second append
  // returns a.size() + b.size().
  EXPECT_EQ(writer.append_commit_unflushed(a), a.size());
  EXPECT_TRUE(writer.dirty());
  const auto before = writer.last_sync();
  writer.sync_data();
  EXPECT_FALSE(writer.dirty());
  // Compared with GE because the clock need not advance between the two readings.
  EXPECT_GE(writer.last_sync(), before);
  EXPECT_EQ(writer.append_commit_unflushed(b), a.size() + b.size());
  EXPECT_EQ(content(7), a + b);

  const std::string bytes = content(7);
  WalScan scan = scan_wal(bytes);
  EXPECT_TRUE(scan.complete);
  ASSERT_EQ(scan.records.size(), 2u);
  // The second record is b, and its 3000-byte payload comes back whole.
  EXPECT_EQ(scan.records[1].changes().begin()->payload->size(), 3000u);
}

TEST_F(WalWriterTest, ReopeningKeepsTheFile) {
  const std::string old = joined(commits(1, 3));
  testing::write_file(path(), old);
  WalWriter writer = open();
  // The length is taken from the existing file; nothing has been appended through this writer yet,
  // so it is not dirty.
  EXPECT_EQ(writer.len(), old.size());
  EXPECT_FALSE(writer.dirty());
  EXPECT_EQ(content(), old);
  const std::string next = commit(4);
  EXPECT_EQ(writer.append_commit_unflushed(next), old.size() + next.size());
  EXPECT_EQ(content(), old + next);
  const std::string bytes = content();
  EXPECT_EQ(scan_wal(bytes).records.size(), 4u);
}

TEST_F(WalWriterTest, AFailedWriteLeavesNoTrace) {
  // Each round unlinks the file at its end, so the next open starts from an empty file.
  for (int err : {EIO, ENOSPC, EDQUOT}) {
    WalWriter writer = open();
    const uint64_t old_len = writer.append_commit_unflushed(commit(1));
    writer.sync_data();
    FaultInjector::fail_nth(Op::Write, 1, err);
    Error e = io_failure([&] { writer.append_commit_unflushed(commit(2)); });
    EXPECT_EQ(e.io_error().code(), err);
    EXPECT_EQ(size_on_disk(), old_len);
    EXPECT_EQ(writer.len(), old_len);
    // Still clean, because the sync covered old_len and the failed append left nothing behind.
    EXPECT_FALSE(writer.dirty());
    EXPECT_FALSE(writer.poisoned());
    // The next append lands where the failed one would have.
    EXPECT_EQ(writer.append_commit_unflushed(commit(2)), old_len + commit(2).size());
    EXPECT_EQ(content(), commit(1) + commit(2));
    ASSERT_EQ(platform::unlink_path(path()), 0);
  }
}

TEST_F(WalWriterTest, APartlyWrittenRecordIsCutBack) {
  WalWriter writer = open();
  const std::string a = commit(1), b = commit(2, 5000);
  writer.append_commit_unflushed(a);
  {
    // The write of b stops half way; the retry of the rest fails.
    FileSizeLimit limit(a.size() + b.size() / 2);
    Error e = io_failure([&] { writer.append_commit_unflushed(b); });
    EXPECT_EQ(e.io_error().code(), EFBIG);
    EXPECT_EQ(size_on_disk(), a.size());
  }
  // Checked after the limit's scope has ended, so the retry of b runs under the normal limit and
  // succeeds.
  EXPECT_EQ(writer.len(), a.size());
  EXPECT_EQ(writer.append_commit_unflushed(b), a.size() + b.size());
  EXPECT_EQ(content(), a + b);
  const std::string bytes = content();
  EXPECT_TRUE(scan_wal(bytes).complete);
}

TEST_F(WalWriterTest, APartlyWrittenBatchIsCutBack) {
  WalWriter writer = open();
  const std::string first = commit(1);
  writer.append_commit_unflushed(first);
  const std::vector<std::string> batch = commits(2, 100);
  const std::string all = joined(batch);

  // Cut short inside a record of the first vectored write.
  {
    // A third of the batch falls inside the first 64 records, so the cut lands in the first
    // vectored write.
    FileSizeLimit limit(first.size() + all.size() / 3);
    Error e = io_failure([&] { writer.append_commits_unflushed(batch); });
    EXPECT_EQ(e.io_error().code(), EFBIG);
    EXPECT_EQ(size_on_disk(), first.size());
  }
  // The second vectored write fails after the first 64 records went out.
  FaultInjector::fail_nth(Op::Writev, 2, EIO);
  Error e = io_failure([&] { writer.append_commits_unflushed(batch); });
  EXPECT_EQ(e.io_error().code(), EIO);
  EXPECT_EQ(size_on_disk(), first.size());
  EXPECT_EQ(writer.len(), first.size());

  EXPECT_EQ(writer.append_commits_unflushed(batch), first.size() + all.size());
  EXPECT_EQ(content(), first + all);
  const std::string bytes = content();
  WalScan scan = scan_wal(bytes);
  EXPECT_TRUE(scan.complete);
  // 101 records: first plus the 100 of the batch.
  EXPECT_EQ(scan.records.size(), 101u);
}

TEST_F(WalWriterTest, ABatchIsWrittenSixtyFourRecordsPerCall) {
  WalWriter writer = open();
  const std::vector<std::string> batch = commits(1, 100);
  // Arming a fault far away makes the injector count the calls.
  FaultInjector::fail_nth(Op::Writev, 1000, EIO);
  EXPECT_EQ(writer.append_commits_unflushed(batch), joined(batch).size());
  // 100 records at 64 per call give two calls.
  EXPECT_EQ(FaultInjector::calls(Op::Writev), 2u);
  EXPECT_TRUE(writer.dirty());

  // The view form, with empty records mixed in.
  std::vector<std::string_view> views = {"", batch[0], "", batch[1]};
  const uint64_t before = writer.len();
  EXPECT_EQ(writer.append_commits_unflushed(views), before + batch[0].size() + batch[1].size());
  EXPECT_EQ(content(), joined(batch) + batch[0] + batch[1]);
}

TEST_F(WalWriterTest, AWriteOfNothingFailsTheAppend) {
  WalWriter writer = open();
  const std::string first = commit(1);
  writer.append_commit_unflushed(first);
  const std::vector<std::string> batch = commits(2, 100);

  FaultInjector::limit_writes(Op::Writev, 1, 0);
  Error e = io_failure([&] { writer.append_commits_unflushed(batch); });
  // A write that takes zero bytes becomes WriteZero. The batch path has its own message, while a
  // single record gets the platform's message.
  EXPECT_EQ(e.io_error().kind(), IoError::Kind::WriteZero);
  EXPECT_STREQ(e.what(), "io error: failed to append coordinated WAL batch");
  EXPECT_EQ(size_on_disk(), first.size());
  EXPECT_EQ(writer.len(), first.size());
  EXPECT_FALSE(writer.poisoned().has_value());

  // One record gets the platform's plain write-zero error.
  FaultInjector::limit_writes(Op::Write, 1, 0);
  e = io_failure([&] { writer.append_commit_unflushed(commit(2)); });
  EXPECT_EQ(e.io_error().kind(), IoError::Kind::WriteZero);
  EXPECT_STREQ(e.what(), "io error: failed to write whole buffer");
  EXPECT_EQ(size_on_disk(), first.size());

  // A platform that takes 97 bytes per call still gets the whole batch.
  FaultInjector::reset();
  FaultInjector::limit_writes(Op::Writev, 1, 97);
  // Short vectored writes are resumed until the whole batch is on disk.
  EXPECT_EQ(writer.append_commits_unflushed(batch), first.size() + joined(batch).size());
  EXPECT_EQ(content(), first + joined(batch));
  const std::string bytes = content();
  EXPECT_EQ(scan_wal(bytes).records.size(), 101u);
}

TEST_F(WalWriterTest, AnEmptyBatchWritesNothing) {
  WalWriter writer = open();
  writer.append_commit_unflushed(commit(1));
  writer.sync_data();
  FaultInjector::fail_nth(Op::Writev, 1000, EIO);
  const std::vector<std::string> none;
  const std::vector<std::string> empties = {"", "", ""};
  // With nothing to write, the current length comes back and no vectored write is issued.
  EXPECT_EQ(writer.append_commits_unflushed(none), commit(1).size());
  EXPECT_EQ(writer.append_commits_unflushed(empties), commit(1).size());
  EXPECT_EQ(FaultInjector::calls(Op::Writev), 0u);
  EXPECT_FALSE(writer.dirty());
}

TEST_F(WalWriterTest, AFailedTruncationPoisonsTheWriter) {
  WalWriter writer = open();
  const std::string a = commit(1);
  writer.append_commit_unflushed(a);
  FaultInjector::fail_nth(Op::Write, 1, EIO);
  // The write fails, and so does the cut-back. The file may then hold a partial record, so the
  // writer poisons itself instead of appending after it.
  FaultInjector::fail_nth(Op::Ftruncate, 1, EPERM);
  Error e = io_failure([&] { writer.append_commit_unflushed(commit(2)); });
  const std::string reason = "write failed (" + IoError::from_errno(EIO).text() +
                             "); truncating to " + std::to_string(a.size()) + " also failed (" +
                             IoError::from_errno(EPERM).text() + ")";
  EXPECT_EQ(e.io_error().text(), reason);
  // The text joins two errno descriptions and the target length, so no single code is kept.
  EXPECT_FALSE(e.io_error().has_code());
  ASSERT_TRUE(writer.poisoned());
  EXPECT_EQ(*writer.poisoned(), reason);

  // Every later append is refused without writing.
  const uint64_t writes = FaultInjector::calls(Op::Write);
  const std::string refusal = "WAL writer is unusable after an earlier append failure: " + reason;
  EXPECT_EQ(io_failure([&] { writer.append_commit_unflushed(commit(2)); }).io_error().text(),
            refusal);
  const std::vector<std::string> batch = commits(2, 3);
  EXPECT_EQ(io_failure([&] { writer.append_commits_unflushed(batch); }).io_error().text(),
            refusal);
  EXPECT_EQ(FaultInjector::calls(Op::Write), writes);
  EXPECT_EQ(FaultInjector::calls(Op::Writev), 0u);
  EXPECT_EQ(content(), a);

  // What was appended before can still be made durable.
  EXPECT_NO_THROW(writer.sync_data());
  EXPECT_FALSE(writer.dirty());
}

TEST_F(WalWriterTest, AFailedSyncStaysFailed) {
  WalWriter writer = open();
  writer.append_commit_unflushed(commit(1));
  const auto last_sync = writer.last_sync();
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  Error e = io_failure([&] { writer.sync_data(); });
  EXPECT_EQ(e.io_error().code(), EIO);
  // One attempt: after EIO the kernel may have dropped the pages, so a
  // second fsync could succeed without the record being on disk.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  EXPECT_TRUE(writer.dirty());
  EXPECT_EQ(writer.last_sync(), last_sync);
  // The first fsync error is kept, and every later sync_data reports it without calling fsync.
  ASSERT_TRUE(writer.sync_failure());
  EXPECT_EQ(writer.sync_failure()->code(), EIO);

  // The OS would now report success; the writer does not ask it again.
  EXPECT_EQ(io_failure([&] { writer.sync_data(); }).io_error().code(), EIO);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  EXPECT_TRUE(writer.dirty());

  // Appends still work; they just never become durable through this writer.
  writer.append_commit_unflushed(commit(2));
  EXPECT_EQ(io_failure([&] { writer.sync_data(); }).io_error().code(), EIO);
  EXPECT_EQ(content(), commit(1) + commit(2));

  // A new writer on the same file starts afresh.
  WalWriter reopened = open();
  EXPECT_NO_THROW(reopened.sync_data());
}

TEST_F(WalWriterTest, AnInterruptedSyncIsRetried) {
  WalWriter writer = open();
  writer.append_commit_unflushed(commit(1));
  FaultInjector::fail_nth(Op::Fsync, 1, EINTR);
  EXPECT_NO_THROW(writer.sync_data());
  // EINTR is retried, and the second fsync succeeds.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 2u);
  EXPECT_FALSE(writer.dirty());
  EXPECT_FALSE(writer.sync_failure());
}

TEST_F(WalWriterTest, TheCommitPathDoesNotAllocate) {
  WalWriter writer = open();
  const std::string payload(144, 'p');
  const std::string id = "01HZX3ABCDEFGHJKMNPQRSTVWX";
  const WalChange change{"users", id, payload};
  const std::vector<std::string> batch = commits(1, 100);
  std::string record;
  // The first encode outside the counter grows the buffer. Later encodes reuse its capacity, and
  // the batch is also built before counting starts.
  encode_commit_into(record, 0, {&change, 1}, {});  // sizes the buffer once

  testing::AllocationCounter allocations;
  for (uint64_t v = 1; v <= 100; ++v) {
    encode_commit_into(record, 0, {&change, 1}, {});
    // Writes version v into the already encoded record, so the same buffer serves all 100 commits.
    set_encoded_commit_version(record, v);
    writer.append_commit_unflushed(record);
  }
  writer.append_commits_unflushed(batch);
  writer.sync_data();
  EXPECT_EQ(allocations.count(), 0u);
  // 100 * record.size() holds only if each re-encoded record keeps the size of the first.
  EXPECT_EQ(writer.len(), 100 * record.size() + joined(batch).size());
}

TEST_F(WalWriterTest, OpenFailures) {
  auto open_errno = [&](Op op, int err) {
    // Reset first, so calls from earlier opens do not shift which call the fault hits.
    FaultInjector::reset();
    FaultInjector::fail_nth(op, 1, err);
    return io_failure([&] { open(); }).io_error().code();
  };
  auto open_fds = [] {
    // Counts the process's open descriptors, one entry each under /proc/self/fd.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(open_errno(Op::Open, EACCES), EACCES);
  // The baseline is taken after the failed open, so any descriptor it leaked would already show
  // here.
  const auto fds = open_fds();
  EXPECT_EQ(open_errno(Op::Fstat, EIO), EIO);
  EXPECT_EQ(open_fds(), fds);  // the opened file was closed again
  FaultInjector::reset();
  TempDir no_wal_dir;
  // A fresh TempDir has no WAL subdirectory, so the open fails with ENOENT.
  EXPECT_EQ(io_failure([&] { WalWriter::open(no_wal_dir.path(), 1); }).io_error().code(), ENOENT);
}

}  // namespace wal_writer_test
}  // namespace
}  // namespace vorlakdb::wal
