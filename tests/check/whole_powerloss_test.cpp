// Power cuts across the whole engine: a child runs the mixed workload
// (support/workload.h: SQL, transactions, blobs, text and vector indexes,
// checkpoints, run and segment compaction, schema changes, salvage) under
// the power-loss mode and the power is cut before one of its syncs. The
// parent then checks what the directory holds with the workload's verifier:
// the check finds no error, the database opens with every acknowledged step
// and nothing partial, its indexes agree with its records, and a salvage
// destination is absent or complete.
//
// The ordinary run cuts at a spread of the syncs (a few without tearing);
// the stress run cuts at every sync, for a few seeds.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace vorlakdb::testing {
namespace {
namespace whole_powerloss_test {

class WholePowerLoss : public ::testing::Test {
 protected:
  WholePowerLoss() : path_(scratch_.file("db")), harness_(scratch_.path()) {}
  ~WholePowerLoss() override { remove_mixed_workload(path_); }

  CutWorkload workload(const MixedWorkloadOptions& options) const {
    return [this, options](CutReporter& out) {
      run_mixed_workload(path_, options, [&out](std::string_view line) { out.report(line); });
    };
  }

  // Runs the workload to its end (cut after it) and returns the syncs it
  // made; checks that run too.
  uint64_t full_run(const MixedWorkloadOptions& options) {
    remove_mixed_workload(path_);
    const CutRun run = harness_.run(PowerCut{0, {}, 1, options.seed, true}, workload(options));
    EXPECT_EQ(run.failure, "");
    EXPECT_FALSE(run.at_plan);
    const StepProgress progress = step_progress(run);
    EXPECT_EQ(progress.finished, mixed_workload_steps(options)) << "the workload did not finish";
    SCOPED_TRACE("the run without a planned cut");
    verify_mixed_workload(path_, run.lines);
    return run.syncs;
  }

  // Cuts before sync `at`; false after a failure.
  bool cut_at(const MixedWorkloadOptions& options, uint64_t at, bool tear) {
    SCOPED_TRACE("cut before sync " + std::to_string(at) + (tear ? "" : " without tearing") + ", seed " +
                 std::to_string(options.seed));
    remove_mixed_workload(path_);
    const CutRun run = harness_.run(PowerCut{at, {}, 1, options.seed * 7919 + at, tear}, workload(options));
    if (!run.failure.empty()) {
      ADD_FAILURE() << run.failure;
      return false;
    }
    verify_mixed_workload(path_, run.lines);
    return !::testing::Test::HasFailure();
  }

  TempDir scratch_;
  std::string path_;
  PowerCutHarness harness_;
};

// A spread of the syncs: every `stride`-th, from an offset that moves with
// the seed, and the last ones (the close and the salvage). Every fifth cut
// loses everything unsynced, with no tearing.
TEST_F(WholePowerLoss, SpreadOfSyncPoints) {
  MixedWorkloadOptions options;
  options.seed = 5;
  const uint64_t syncs = full_run(options);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(syncs, 50u);
  constexpr uint64_t kCuts = 36;
  const uint64_t stride = std::max<uint64_t>(1, syncs / kCuts);
  std::vector<uint64_t> points;
  for (uint64_t at = 1 + options.seed % stride; at <= syncs; at += stride) points.push_back(at);
  for (uint64_t at = syncs > 3 ? syncs - 3 : 1; at <= syncs; ++at) {
    if (points.back() < at) points.push_back(at);
  }
  uint64_t cuts = 0;
  for (const uint64_t at : points) {
    ++cuts;
    if (!cut_at(options, at, cuts % 5 != 0)) break;
  }
  std::printf("mixed workload: %llu sync points, %llu cuts\n", static_cast<unsigned long long>(syncs),
              static_cast<unsigned long long>(cuts));
}

// The verifier sees a database that lacks acknowledged steps, or holds
// steps it was not told of.
TEST_F(WholePowerLoss, VerifierRejectsAStateOtherThanTheAcknowledgedOne) {
  MixedWorkloadOptions options;
  options.seed = 3;
  options.salvage = false;
  std::vector<std::string> lines;
  run_mixed_workload(path_, options, [&lines](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(step_progress(CutRun{true, false, 0, "", lines, ""}).finished, mixed_workload_steps(options));

  // The last acknowledged steps (a commit among them) taken away: the
  // database holds more than the lines say.
  std::vector<std::string> fewer;
  size_t cut_after = 0;
  for (const std::string& line : lines) {
    if (line.rfind("S ", 0) == 0 && line.find("last commit") != std::string::npos) break;
    fewer.push_back(line);
    if (line.rfind("A ", 0) == 0) cut_after = std::stoul(line.substr(2));
  }
  ASSERT_GT(cut_after, 10u);
  EXPECT_NONFATAL_FAILURE(verify_mixed_workload(path_, fewer), "holds no state the workload may have left");

  // A step claimed that never ran: a salvage destination is then missing.
  std::vector<std::string> more = lines;
  more[0] = "W 3 1";
  more.push_back("S " + std::to_string(mixed_workload_steps(options) + 1) + " salvage");
  more.push_back("A " + std::to_string(mixed_workload_steps(options) + 1));
  EXPECT_NONFATAL_FAILURE(verify_mixed_workload(path_, more), "the salvage finished but left no destination");
}

class StressWholePowerLoss : public WholePowerLoss, public ::testing::WithParamInterface<uint64_t> {};

// Every sync of the workload, one seed per instance (each takes tens of
// minutes under the sanitizers); VORLAKDB_POWERCUT_SEED picks the seeds.
TEST_P(StressWholePowerLoss, EverySyncPoint) {
  const uint64_t seed = power_cut_seed("whole power loss") % 1000 + GetParam();
  MixedWorkloadOptions options;
  options.seed = seed;
  uint64_t cuts = 0;
  const uint64_t syncs = for_each_sync_point(
      harness_, seed * 100003, [&] { remove_mixed_workload(path_); }, workload(options),
      [&](uint64_t at_sync, const CutRun& run) {
        if (at_sync == 0) {
          EXPECT_EQ(step_progress(run).finished, mixed_workload_steps(options))
              << "the workload did not finish";
        } else {
          ++cuts;
        }
        verify_mixed_workload(path_, run.lines);
      });
  std::printf("seed %llu: %llu sync points, %llu cuts\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(syncs), static_cast<unsigned long long>(cuts));
}

INSTANTIATE_TEST_SUITE_P(Stress, StressWholePowerLoss,
                         ::testing::Values(uint64_t{0}, uint64_t{1}, uint64_t{2}));

}  // namespace whole_powerloss_test
}  // namespace
}  // namespace vorlakdb::testing
