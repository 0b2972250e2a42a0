// Running a workload in a child process under the power-loss mode
// (platform/power_loss.h), for tests that cut the power at every sync of a
// workload and check what a reopen finds.
//
// `PowerCutHarness::run` forks a child that arms the mode with the plan,
// runs the workload and, when the plan's moment did not come first, cuts
// the power right after it (so whatever the workload left unsynced is lost
// in every run). The workload tells the parent what it did through
// `CutReporter::report`, one line at a time, over a pipe the cut does not
// touch; a line written before a step and one after it bracket what the
// step may have left on disk. A workload reports a failure by throwing; the
// child then ends without a cut and `CutRun::failure` says why. The parent
// opens the database again once `run` returns, in its own process, with the
// mode off.
//
// `for_each_sync_point` runs a workload once with no planned cut to count
// its full syncs, then once per sync, cutting just before it, and hands
// every run to a check. Durability only changes at syncs, so these runs see
// every state a power cut can leave, up to the tearing, which the seed
// drives (each run gets its own).
//
// The parent must have no database open while a child runs, and no thread
// of its own: the child is a fork.
#ifndef VORLAKDB_TESTS_SUPPORT_POWER_CUT_H_
#define VORLAKDB_TESTS_SUPPORT_POWER_CUT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlakdb::testing {

// When to cut, and how to tear.
struct PowerCut {
  // Before the nth full sync of the child (counted from its start); 0: no
  // planned sync.
  uint64_t at_sync = 0;
  // At pass `step_pass` of this crash point; empty: none.
  std::string at_step;
  uint64_t step_pass = 1;
  uint64_t seed = 0;
  // False: every unsynced byte and change is lost, with no tearing.
  bool tear = true;
};

// What a child run did.
struct CutRun {
  // The power was cut (at the planned point or after the workload); false
  // when the child failed.
  bool cut = false;
  // Cut at the planned sync or step rather than after the workload.
  bool at_plan = false;
  // Full syncs the child made before the cut.
  uint64_t syncs = 0;
  std::string reason;
  // The workload's reports, in order.
  std::vector<std::string> lines;
  // Why the child failed: its exception, exit status or a time-out.
  std::string failure;
};

// The child's end of the report pipe. Not copyable.
class CutReporter {
 public:
  explicit CutReporter(int fd) : fd_(fd) {}
  CutReporter(const CutReporter&) = delete;
  CutReporter& operator=(const CutReporter&) = delete;

  // One line (no line feed in it).
  void report(std::string_view line);

 private:
  int fd_;
};

using CutWorkload = std::function<void(CutReporter&)>;

class PowerCutHarness {
 public:
  // `scratch`: an existing directory on the database's file system, outside
  // the database; the harness keeps the files the cut may bring back there.
  explicit PowerCutHarness(std::string scratch);

  // Runs `workload` in a child under `cut`; returns when the child is gone.
  CutRun run(const PowerCut& cut, const CutWorkload& workload) const;

 private:
  std::string stash_dir_;
};

// For each run of `for_each_sync_point`: the sync the cut came before (0
// for the run with no planned cut) and what the child did.
using CutCheck = std::function<void(uint64_t at_sync, const CutRun& run)>;

// Restores the database before each run (`reset`), runs the workload with
// no planned cut and then before each of its syncs, and calls `check` after
// each run. Stops at the first run that fails or leaves a test failure.
// Returns the number of syncs of the first run; seeds are `seed` + the sync
// number.
uint64_t for_each_sync_point(const PowerCutHarness& harness, uint64_t seed,
                             const std::function<void()>& reset, const CutWorkload& workload,
                             const CutCheck& check);

// The seed of a randomized test: `VORLAKDB_POWERCUT_SEED` when set, else a
// random one; printed with `what` so that a run can be repeated.
uint64_t power_cut_seed(std::string_view what);

// Copies the directory tree `from` to `to` (which must not exist), with
// plain system calls.
void copy_tree(const std::string& from, const std::string& to);
// Removes `path` and everything under it; nothing when missing.
void remove_tree(const std::string& path);

// Where a workload that reports "S <n>" before its nth step and "A <n>"
// after it got to: the last step it started and the last it finished.
struct StepProgress {
  size_t started = 0;
  size_t finished = 0;
};
StepProgress step_progress(const CutRun& run);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_POWER_CUT_H_
