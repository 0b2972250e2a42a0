// The power-loss model: what a cut keeps and what it loses, file by file and
// directory by directory, and the cut itself in a child process.
//
// Most tests arm the mode in this process and roll back with
// `roll_back_and_disarm`, which applies the cut without ending the process.
// Tearing is random, so the tests that allow it check what every seed must
// give and that the seeds together show each outcome.
#include "platform/power_loss.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/fs.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace vorlakdb::platform {
namespace {
namespace power_loss_test {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class PowerLossTest : public ::testing::Test {
 protected:
  PowerLossTest() {
    ::mkdir(stash().c_str(), 0755);
    ::mkdir(dir().c_str(), 0755);
  }
  ~PowerLossTest() override {
    if (PowerLoss::armed()) PowerLoss::disarm();
  }

  std::string stash() const { return tmp_.file("stash"); }
  std::string dir() const { return tmp_.file("d"); }
  std::string path(const std::string& name) const { return dir() + "/" + name; }

  void arm(uint64_t seed, bool tear = true) {
    PowerLossPlan plan;
    plan.seed = seed;
    plan.tear = tear;
    plan.stash_dir = stash();
    PowerLoss::arm(std::move(plan));
  }

  static void append(const std::string& file, const std::string& bytes) {
    File f;
    ASSERT_EQ(open_file(file, O_WRONLY | O_APPEND | O_CREAT, 0644, f), 0);
    ASSERT_EQ(write_all(f.fd(), bytes.data(), bytes.size()), 0);
  }
  static void sync_file(const std::string& file) {
    File f;
    ASSERT_EQ(open_file(file, O_RDONLY, 0, f), 0);
    ASSERT_EQ(full_sync(f.fd()), 0);
  }
  static void sync_dir(const std::string& d) {
    File f;
    ASSERT_EQ(open_dir(d, f), 0);
    ASSERT_EQ(full_sync(f.fd()), 0);
  }

  TempDir tmp_;
};

TEST_F(PowerLossTest, AnUnsyncedTailIsCutBackToAPrefix) {
  const std::string synced = "synced part|";
  const std::string unsynced = "unsynced tail that a cut may tear";
  std::set<size_t> kept_lengths;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    write_file(path("f"), synced);
    arm(seed);
    append(path("f"), unsynced);
    PowerLoss::roll_back_and_disarm();
    const std::string after = read_file(path("f"));
    ASSERT_GE(after.size(), synced.size()) << seed;
    ASSERT_EQ(after, (synced + unsynced).substr(0, after.size())) << seed;
    kept_lengths.insert(after.size() - synced.size());
  }
  EXPECT_TRUE(kept_lengths.count(0)) << "never cut back to the synced length";
  EXPECT_GT(kept_lengths.size(), 3u) << "never torn in the middle";

  // Without tearing the tail goes whole, and a sync keeps it.
  write_file(path("f"), synced);
  arm(7, /*tear=*/false);
  append(path("f"), unsynced);
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(read_file(path("f")), synced);
  arm(7, /*tear=*/false);
  append(path("f"), unsynced);
  sync_file(path("f"));
  append(path("f"), "lost");
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(read_file(path("f")), synced + unsynced);
}

TEST_F(PowerLossTest, OverwritesAndTruncationsOfSyncedBytesAreUndone) {
  const std::string original = "0123456789abcdefghij";
  std::set<std::string> outcomes;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    write_file(path("f"), original);
    arm(seed);
    {
      File f;
      ASSERT_EQ(open_file(path("f"), O_RDWR, 0, f), 0);
      ASSERT_EQ(pwrite_all(f.fd(), "XXXX", 4, 2), 0);
      ASSERT_EQ(truncate_fd(f.fd(), 12), 0);
      ASSERT_EQ(pwrite_all(f.fd(), "YYYYYY", 6, 12), 0);  // rewrites cut-off synced bytes
    }
    PowerLoss::roll_back_and_disarm();
    const std::string after = read_file(path("f"));
    ASSERT_EQ(after.size(), original.size()) << seed;
    // Only the overwrite at 2 may be torn: a first part of the X's stays.
    const size_t xs = after.find_first_not_of('X', 2) - 2;
    ASSERT_LE(xs, 4u) << after;
    EXPECT_EQ(after, original.substr(0, 2) + std::string(xs, 'X') + original.substr(2 + xs)) << seed;
    outcomes.insert(after);
  }
  EXPECT_TRUE(outcomes.count(original));
  EXPECT_GT(outcomes.size(), 1u) << "no overwrite was ever torn";

  // A truncating open of a synced file is undone as well.
  write_file(path("g"), original);
  arm(3, /*tear=*/false);
  {
    File f;
    ASSERT_EQ(open_file(path("g"), O_WRONLY | O_TRUNC, 0, f), 0);
    ASSERT_EQ(write_all(f.fd(), "new", 3), 0);
  }
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(read_file(path("g")), original);
}

TEST_F(PowerLossTest, DirectoryChangesNeedADirectorySync) {
  write_file(path("old"), "old content");
  write_file(path("target"), "replaced content");
  write_file(path("doomed"), "doomed content");
  arm(1, /*tear=*/false);
  append(path("new"), "data");
  sync_file(path("new"));  // a file sync does not cover its name
  ASSERT_EQ(rename_path(path("old"), path("target")), 0);
  ASSERT_EQ(unlink_path(path("doomed")), 0);
  ASSERT_EQ(mkdir_path(path("sub"), 0755), 0);
  append(path("sub/inner"), "x");
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(testing::list_dir(dir()), (std::vector<std::string>{"doomed", "old", "target"}));
  EXPECT_EQ(read_file(path("old")), "old content");
  EXPECT_EQ(read_file(path("target")), "replaced content");
  EXPECT_EQ(read_file(path("doomed")), "doomed content");
  EXPECT_TRUE(testing::list_dir(stash()).empty());

  // The same with a directory sync after it: everything stays.
  arm(1, /*tear=*/false);
  append(path("new"), "data");
  sync_file(path("new"));
  ASSERT_EQ(rename_path(path("old"), path("target")), 0);
  ASSERT_EQ(unlink_path(path("doomed")), 0);
  ASSERT_EQ(mkdir_path(path("sub"), 0755), 0);
  sync_dir(dir());
  append(path("sub/inner"), "x");  // "sub" itself is not synced
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(testing::list_dir(dir()), (std::vector<std::string>{"new", "sub", "target"}));
  EXPECT_EQ(read_file(path("new")), "data");
  EXPECT_EQ(read_file(path("target")), "old content");
  EXPECT_TRUE(testing::list_dir(path("sub")).empty());
}

TEST_F(PowerLossTest, ARenameBetweenDirectoriesNeedsBoth) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("b").c_str(), 0755), 0);
  write_file(path("a/f"), "f");
  arm(2, /*tear=*/false);
  ASSERT_EQ(rename_path(path("a/f"), path("b/f")), 0);
  sync_dir(path("b"));
  // "b" was synced after the rename, "a" was not: the rename is lost, and
  // so is the later create in "b", which it taints.
  append(path("b/g"), "g");
  sync_dir(path("b"));
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(testing::list_dir(path("a")), std::vector<std::string>{"f"});
  EXPECT_TRUE(testing::list_dir(path("b")).empty());

  arm(2, /*tear=*/false);
  ASSERT_EQ(rename_path(path("a/f"), path("b/f")), 0);
  sync_dir(path("b"));
  sync_dir(path("a"));
  PowerLoss::roll_back_and_disarm();
  EXPECT_TRUE(testing::list_dir(path("a")).empty());
  EXPECT_EQ(testing::list_dir(path("b")), std::vector<std::string>{"f"});
}

// A staging directory renamed into place: what was lost inside it comes
// back under its new name when the rename stays, under the old one when the
// rename is lost too.
TEST_F(PowerLossTest, ChangesInsideARenamedDirectoryFollowIt) {
  ASSERT_EQ(::mkdir(path("stage").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("stage/tmp").c_str(), 0755), 0);
  write_file(path("stage/tmp/scratch"), "scratch");
  write_file(path("stage/kept"), "kept");
  arm(3, /*tear=*/false);
  ASSERT_EQ(unlink_path(path("stage/tmp/scratch")), 0);  // "stage/tmp" is never synced
  append(path("stage/tmp/late"), "late");
  ASSERT_EQ(rename_path(path("stage"), path("final")), 0);
  sync_dir(dir());
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(testing::list_dir(dir()), std::vector<std::string>{"final"});
  EXPECT_EQ(testing::list_dir(path("final/tmp")), std::vector<std::string>{"scratch"});
  EXPECT_EQ(read_file(path("final/tmp/scratch")), "scratch");
  EXPECT_EQ(read_file(path("final/kept")), "kept");
  EXPECT_TRUE(testing::list_dir(stash()).empty());

  // Without the directory sync the rename is lost as well.
  ASSERT_EQ(unlink_path(path("final/tmp/scratch")), 0);
  arm(3, /*tear=*/false);
  append(path("final/tmp/late"), "late");
  ASSERT_EQ(rename_path(path("final"), path("again")), 0);
  PowerLoss::roll_back_and_disarm();
  EXPECT_EQ(testing::list_dir(dir()), std::vector<std::string>{"final"});
  EXPECT_TRUE(testing::list_dir(path("final/tmp")).empty());
}

TEST_F(PowerLossTest, AJournalMayKeepAPrefixOfTheLostChanges) {
  // Three lost creations in order: a cut keeps none, or a, or a and b, or
  // all three, never b without a.
  std::set<std::vector<std::string>> outcomes;
  for (uint64_t seed = 0; seed < 60; ++seed) {
    testing::remove_tree(dir());
    ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
    arm(seed);
    for (const char* name : {"a", "b", "c"}) {
      File f;
      ASSERT_EQ(open_file(path(name), O_WRONLY | O_CREAT, 0644, f), 0);
    }
    PowerLoss::roll_back_and_disarm();
    outcomes.insert(testing::list_dir(dir()));
  }
  const std::set<std::vector<std::string>> prefixes = {
      {}, {"a"}, {"a", "b"}, {"a", "b", "c"}};
  for (const auto& outcome : outcomes) EXPECT_TRUE(prefixes.count(outcome)) << outcome.size();
  EXPECT_GT(outcomes.size(), 2u);
}

TEST_F(PowerLossTest, ACutAtASyncEndsTheProcessBeforeIt) {
  // A child appends, syncs, appends and syncs again; the cut comes before
  // the second sync, so the second append is lost.
  testing::PowerCutHarness harness(tmp_.path());
  write_file(path("f"), "");
  const testing::CutWorkload workload = [&](testing::CutReporter& out) {
    for (const char* part : {"one|", "two|"}) {
      File f;
      if (open_file(path("f"), O_WRONLY | O_APPEND, 0, f) != 0) throw std::runtime_error("open");
      if (write_all(f.fd(), part, 4) != 0) throw std::runtime_error("write");
      out.report(std::string("wrote ") + part);
      if (full_sync(f.fd()) != 0) throw std::runtime_error("sync");
      out.report(std::string("synced ") + part);
    }
  };
  testing::CutRun run = harness.run(testing::PowerCut{2, {}, 1, 0, false}, workload);
  ASSERT_EQ(run.failure, "");
  EXPECT_TRUE(run.cut);
  EXPECT_TRUE(run.at_plan);
  EXPECT_EQ(run.syncs, 1u);
  EXPECT_EQ(run.reason, "sync 2");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"wrote one|", "synced one|", "wrote two|"}));
  EXPECT_EQ(read_file(path("f")), "one|");

  // Without a planned cut the power goes after the workload.
  write_file(path("f"), "");
  run = harness.run(testing::PowerCut{}, workload);
  ASSERT_EQ(run.failure, "");
  EXPECT_FALSE(run.at_plan);
  EXPECT_EQ(run.syncs, 2u);
  EXPECT_EQ(read_file(path("f")), "one|two|");
}

TEST_F(PowerLossTest, CrashPointsCutOrKill) {
  testing::PowerCutHarness harness(tmp_.path());
  write_file(path("f"), "");
  const testing::CutWorkload workload = [&](testing::CutReporter& out) {
    for (int i = 0; i < 3; ++i) {
      crash_point("test.step");
      File f;
      if (open_file(path("f"), O_WRONLY | O_APPEND, 0, f) != 0) throw std::runtime_error("open");
      if (write_all(f.fd(), "x", 1) != 0 || full_sync(f.fd()) != 0) throw std::runtime_error("write");
      out.report("step " + std::to_string(i));
    }
  };
  testing::CutRun run = harness.run(testing::PowerCut{0, "test.step", 3, 0, false}, workload);
  ASSERT_EQ(run.failure, "");
  EXPECT_TRUE(run.at_plan);
  EXPECT_EQ(run.reason, "step test.step pass 3");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"step 0", "step 1"}));
  EXPECT_EQ(read_file(path("f")), "xx");

  // A SIGKILL at a crash point, without the power-loss mode.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CrashPoints::kill_at("test.kill", 2);
    crash_point("test.kill");
    crash_point("test.other");
    if (CrashPoints::passes("test.kill") != 1 || CrashPoints::passes("test.other") != 1) ::_exit(5);
    crash_point("test.kill");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace power_loss_test
}  // namespace
}  // namespace vorlakdb::platform
