/*
 * Checks how a commit publishes its staged blob files. publish_commit_blobs renames each file
 * written through a BlobSink from its temporary name to its final one and syncs the directory
 * once. It also adds the names to the shared set of unpublished blobs. The returned
 * PendingBlobPublications keeps those names registered until it is destroyed, and moving it
 * carries them along. The tests arm FaultInjector faults to count or fail renames and syncs, then
 * check which files remain after failures, after moves of the pending object and when threads
 * publish at the same time.
 */
#include "txn/commit_blobs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "platform/fs.h"
#include "storage/blob.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace commit_blobs_test {

using platform::FaultInjector;
using platform::Op;
using testing::error_of;
using testing::FaultGuard;
using testing::file_exists;
using testing::TestDb;

// Platform calls are only counted while a fault is armed: arm one that never
// fires. The caller holds a FaultGuard.
void count_platform_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 62, EIO); }

class CommitBlobsTest : public ::testing::Test {
 protected:
  // blobs_dir_ is declared after db_, so it is built from an already constructed database.
  // Swapping the two fields would read db_ before it exists.
  CommitBlobsTest() : db_({}), blobs_dir_(db_.shared()->state.read()->blobs_dir) {}

  // Copies the shared set of unpublished names while holding its lock. The comparisons then run on
  // a stable snapshot even while other threads change the set.
  std::set<std::string> registered() {
    auto pending = db_.shared()->unpublished_blobs.lock();
    return std::set<std::string>(pending->begin(), pending->end());
  }
  // For a blob named x, the final file is blobs_dir_/x.blob and the staged one is
  // blobs_dir_/x.blob.tmp.
  std::string final_path(const std::string& name) const { return blobs_dir_ + "/" + name + ".blob"; }
  std::string temp_path(const std::string& name) const { return final_path(name) + ".tmp"; }

  static std::string content(size_t i) { return "content of blob " + std::to_string(i); }

  // Writes `n` blobs through `sink` and returns their references in order.
  static std::vector<blob::BlobRef> write_blobs(blob::BlobSink& sink, size_t n) {
    std::vector<blob::BlobRef> refs;
    for (size_t i = 0; i < n; ++i) refs.push_back(sink.write(content(i)));
    return refs;
  }
  static std::vector<std::string> names_of(const std::vector<blob::BlobRef>& refs) {
    std::vector<std::string> names;
    for (const blob::BlobRef& ref : refs) names.push_back(ref.name);
    return names;
  }

  TestDb db_;
  std::string blobs_dir_;
};

TEST_F(CommitBlobsTest, PublishesUnderFinalNamesUntilReleased) {
  FaultGuard faults;
  std::optional<blob::BlobSink> sink;
  // The sink sits in an optional so it can be destroyed inside the inner scope while the pending
  // publications are still alive.
  sink.emplace(blobs_dir_, blob::kDefaultThreshold);
  const std::vector<blob::BlobRef> refs = write_blobs(*sink, 3);
  const std::vector<std::string> names = names_of(refs);
  for (const std::string& name : names) ASSERT_TRUE(file_exists(temp_path(name)));

  count_platform_calls();
  // These are baselines taken after arming the counter, so only the calls made by the publish
  // itself are measured below.
  const uint64_t syncs = FaultInjector::calls(Op::Fsync);
  const uint64_t renames = FaultInjector::calls(Op::Rename);
  {
    // Leaving this scope destroys pending, and the checks after the scope expect that to empty the
    // registration while the files stay.
    PendingBlobPublications pending = publish_commit_blobs(db_.shared(), *sink);
    EXPECT_EQ(FaultInjector::calls(Op::Fsync) - syncs, 1u);  // the directory, once
    EXPECT_EQ(FaultInjector::calls(Op::Rename) - renames, refs.size());
    EXPECT_EQ(pending.names(), names);
    EXPECT_TRUE(sink->staged().empty());
    EXPECT_EQ(registered(), std::set<std::string>(names.begin(), names.end()));

    sink.reset();  // must not touch files that have their final names
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_FALSE(file_exists(temp_path(names[i])));
      EXPECT_EQ(blob::read_blob_file(blobs_dir_, refs[i]), content(i));
    }
  }
  EXPECT_TRUE(registered().empty());
  for (const std::string& name : names) EXPECT_TRUE(file_exists(final_path(name)));
}

TEST_F(CommitBlobsTest, NoBlobsRegistersRenamesAndSyncsNothing) {
  FaultGuard faults;
  blob::BlobSink sink(blobs_dir_, blob::kDefaultThreshold);
  count_platform_calls();
  const uint64_t syncs = FaultInjector::calls(Op::Fsync);
  const uint64_t renames = FaultInjector::calls(Op::Rename);
  const uint64_t opens = FaultInjector::calls(Op::Open) + FaultInjector::calls(Op::Opendir);
  {
    PendingBlobPublications pending = publish_commit_blobs(db_.shared(), sink);
    EXPECT_TRUE(pending.names().empty());
    EXPECT_TRUE(registered().empty());
  }
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), syncs);
  EXPECT_EQ(FaultInjector::calls(Op::Rename), renames);
  EXPECT_EQ(FaultInjector::calls(Op::Open) + FaultInjector::calls(Op::Opendir), opens);
}

TEST_F(CommitBlobsTest, RenameFailureKeepsMovedFilesAndDropsTheRest) {
  FaultGuard faults;
  std::vector<std::string> names;
  {
    blob::BlobSink sink(blobs_dir_, blob::kDefaultThreshold);
    names = names_of(write_blobs(sink, 3));
    // The first rename succeeds and the second fails, so exactly one of the three files reaches
    // its final name.
    FaultInjector::fail_nth(Op::Rename, 2, EIO);
    std::optional<Error> e = error_of([&] { publish_commit_blobs(db_.shared(), sink); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Io);
    EXPECT_TRUE(registered().empty());
    // The sink still lists every file; dropping it removes what was not moved.
    EXPECT_EQ(sink.staged().size(), 3u);
  }
  EXPECT_TRUE(file_exists(final_path(names[0])));
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_FALSE(file_exists(final_path(names[i])));
    EXPECT_FALSE(file_exists(temp_path(names[i])));
  }
  // The first file was renamed before the failure, so its staged name is gone as well.
  EXPECT_FALSE(file_exists(temp_path(names[0])));
}

TEST_F(CommitBlobsTest, DirectorySyncFailureLeavesFinalNamesUnregistered) {
  FaultGuard faults;
  std::vector<std::string> names;
  {
    blob::BlobSink sink(blobs_dir_, blob::kDefaultThreshold);
    names = names_of(write_blobs(sink, 2));
    // Fails the one directory sync, which comes after both renames, so the files already carry
    // their final names when the error is raised.
    FaultInjector::fail_nth(Op::Fsync, 1, EIO);
    std::optional<Error> e = error_of([&] { publish_commit_blobs(db_.shared(), sink); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Io);
    EXPECT_TRUE(registered().empty());
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(file_exists(final_path(name)));
    EXPECT_FALSE(file_exists(temp_path(name)));
  }
}

TEST_F(CommitBlobsTest, MovesCarryTheRegistration) {
  blob::BlobSink first_sink(blobs_dir_, blob::kDefaultThreshold);
  blob::BlobSink second_sink(blobs_dir_, blob::kDefaultThreshold);
  const std::vector<std::string> first = names_of(write_blobs(first_sink, 1));
  const std::vector<std::string> second = names_of(write_blobs(second_sink, 1));
  PendingBlobPublications a = publish_commit_blobs(db_.shared(), first_sink);
  PendingBlobPublications b = publish_commit_blobs(db_.shared(), second_sink);
  ASSERT_EQ(registered(), (std::set<std::string>{first[0], second[0]}));

  // Move construction hands the names to c and leaves a reporting none.
  PendingBlobPublications c(std::move(a));
  EXPECT_TRUE(a.names().empty());
  EXPECT_EQ(c.names(), first);
  { PendingBlobPublications dropped(std::move(a)); }  // moved-from: releases nothing
  EXPECT_EQ(registered(), (std::set<std::string>{first[0], second[0]}));

  c = std::move(b);  // releases c's own names first
  EXPECT_EQ(registered(), std::set<std::string>{second[0]});
  EXPECT_EQ(c.names(), second);
  { PendingBlobPublications dropped(std::move(c)); }
  EXPECT_TRUE(registered().empty());
}

TEST_F(CommitBlobsTest, ConcurrentPublishersGetDistinctNames) {
  constexpr int kThreads = 4;
  constexpr size_t kBlobs = 8;
  std::vector<std::optional<PendingBlobPublications>> results(kThreads);
  // The latch holds every thread until all four have built their sinks, so the writes and
  // publishes overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      blob::BlobSink sink(blobs_dir_, blob::kDefaultThreshold);
      start.arrive_and_wait();
      write_blobs(sink, kBlobs);
      results[t] = publish_commit_blobs(db_.shared(), sink);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> all;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->names().size(), kBlobs);
    all.insert(result->names().begin(), result->names().end());
  }
  // 4 threads times 8 blobs gives 32 names. A name handed out twice would leave the set smaller
  // than that.
  EXPECT_EQ(all.size(), kThreads * kBlobs);
  EXPECT_EQ(registered(), all);
  for (const std::string& name : all) EXPECT_TRUE(file_exists(final_path(name)));

  // Destroying the four pending objects must release every registration, while the final files
  // stay on disk.
  results.clear();
  EXPECT_TRUE(registered().empty());
}

}  // namespace commit_blobs_test
}  // namespace
}  // namespace vorlakdb::db
