// Vector merge planning over run summaries: which index and which group of
// runs is merged, in which order, within which budget; and the per-run
// memory estimate with its saturations.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maintain/compaction_plan.h"

namespace vorlakdb::maintain {
namespace {
namespace vector_merge_plan_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kUnlimited = kMax;

// Runs "r0", "r1", ... with the given live counts; each node takes 100
// bytes and every node is live, so a run's estimate is 125 x live.
std::vector<search::MappedRunSummary> runs(const std::vector<uint64_t>& live) {
  std::vector<search::MappedRunSummary> out;
  for (size_t i = 0; i < live.size(); ++i) {
    out.push_back({"r" + std::to_string(i), 100 * live[i], live[i], live[i]});
  }
  return out;
}

VectorMergeCandidates index(const std::vector<uint64_t>& live, std::string table = "t") {
  return VectorMergeCandidates{std::move(table), "e", true, runs(live)};
}

using Files = std::vector<std::string>;

TEST(VectorMergePlan, GroupsAndOrderFollowLiveCounts) {
  struct Case {
    const char* name;
    std::vector<uint64_t> live;
    uint64_t budget;
    std::optional<Files> files;  // nothing: no plan
  };
  const Case cases[] = {
      {"three runs never merge", {5, 5, 5}, kUnlimited, std::nullopt},
      {"21 is beyond twice 10", {10, 12, 15, 20, 21}, kUnlimited, Files{"r0", "r1", "r2", "r3"}},
      {"the smallest group first", {10, 10, 10, 10, 100, 150, 160, 170}, kUnlimited,
       Files{"r0", "r1", "r2", "r3"}},
      {"a group of three is passed over", {1, 1, 1, 50, 60, 70, 80}, kUnlimited,
       Files{"r3", "r4", "r5", "r6"}},
      {"sorted by live count, stable among equals", {40, 30, 30, 50, 45}, kUnlimited,
       Files{"r1", "r2", "r0", "r4", "r3"}},
      {"live 0 starts a group with first = 1", {0, 2, 2, 3, 3, 3, 3}, kUnlimited,
       Files{"r3", "r4", "r5", "r6"}},
      {"live 0 joins runs of at most 2", {0, 0, 1, 2}, kUnlimited, Files{"r0", "r1", "r2", "r3"}},
      // Estimates 1250 each: four fit exactly 5000, the fifth does not.
      {"a total equal to the budget is taken", {10, 10, 10, 10, 10}, 5000, Files{"r0", "r1", "r2", "r3"}},
      {"only three fit: no plan from the group", {10, 10, 10, 10}, 4999, std::nullopt},
      {"no group fits the budget", {100, 100, 100, 100, 1000, 1000, 1000, 1000}, 12500 * 4 - 1, std::nullopt},
      {"a run too large ends the walk at it", {10, 10, 10, 10, 15, 19}, 125 * (10 * 4 + 15),
       Files{"r0", "r1", "r2", "r3", "r4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorMergeCandidates one[] = {index(c.live)};
    std::optional<VectorMergePlan> plan = vector_merge_target(one, c.budget, {});
    ASSERT_EQ(plan.has_value(), c.files.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->table, "t");
    EXPECT_EQ(plan->column, "e");
    EXPECT_EQ(plan->files, *c.files);
    uint64_t total = 0;
    for (const std::string& f : plan->files) total += 125 * c.live[std::stoul(f.substr(1))];
    EXPECT_EQ(plan->estimated_bytes, total);
    EXPECT_LE(plan->estimated_bytes, c.budget);
  }
}

TEST(VectorMergePlan, AGroupOverBudgetGivesWayToTheNextGroup) {
  // Six runs of 10 live vectors at 10,000 bytes a node (estimate 125,000
  // each: three fit), then four runs of 100 at one byte a node (125 each).
  VectorMergeCandidates idx = index({10, 10, 10, 10, 10, 10, 100, 100, 100, 100});
  for (size_t i = 0; i < 6; ++i) idx.runs[i].file_size = 10 * 10000;
  for (size_t i = 6; i < 10; ++i) idx.runs[i].file_size = 100;
  const VectorMergeCandidates one[] = {idx};
  std::optional<VectorMergePlan> plan = vector_merge_target(one, 3 * 125000 + 500, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files, (Files{"r6", "r7", "r8", "r9"}));
  EXPECT_EQ(plan->estimated_bytes, 500u);
}

TEST(VectorMergePlan, SkippedAndUnpublishedRunsStayOut) {
  // A skipped file leaves the others groupable.
  {
    const VectorMergeCandidates one[] = {index({10, 10, 10, 10, 10})};
    std::optional<VectorMergePlan> plan = vector_merge_target(one, kUnlimited, {"r1"});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->files, (Files{"r0", "r2", "r3", "r4"}));
    EXPECT_FALSE(vector_merge_target(one, kUnlimited, {"r1", "r3"}));
  }
  // An index without a run manifest, or with a run without a file, is
  // never chosen; the next index is.
  VectorMergeCandidates unpublished = index({10, 10, 10, 10}, "a");
  unpublished.has_run_manifest = false;
  VectorMergeCandidates unnamed = index({10, 10, 10, 10, 10}, "b");
  unnamed.runs[4].file_name.clear();
  const VectorMergeCandidates three[] = {unpublished, unnamed, index({7, 7, 7, 7}, "c")};
  std::optional<VectorMergePlan> plan = vector_merge_target(three, kUnlimited, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->table, "c");
  const VectorMergeCandidates two[] = {unpublished, unnamed};
  EXPECT_FALSE(vector_merge_target(two, kUnlimited, {}));
}

TEST(VectorMergePlan, EstimateSaturates) {
  struct Case {
    search::MappedRunSummary run;
    uint64_t estimate;
  };
  const Case cases[] = {
      {{"a", 1000, 0, 0}, 0},                       // no nodes
      {{"a", 1000, 10, 4}, 100 * 4 * 5 / 4},       // 500
      {{"a", 1001, 10, 3}, 100 * 3 * 5 / 4},       // per node rounds down: 375
      {{"a", kMax, 1, 2}, kMax / 4},                // per node x live saturates
      {{"a", kMax / 8, 1, 1}, (kMax / 8) * 5 / 4},  // x x 5 fits
      {{"a", kMax / 4, 1, 1}, kMax / 4},            // x x 5 saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_run_merge_estimate(c.run), c.estimate) << c.run.file_size << " " << c.run.node_count;
  }
  // A saturated run counts (2^64 - 1) / 4 in a group's total.
  VectorMergeCandidates huge = index({10, 10, 10, 10});
  huge.runs[3].file_size = kMax;
  huge.runs[3].node_count = 1;
  const VectorMergeCandidates one[] = {huge};
  EXPECT_FALSE(vector_merge_target(one, kMax / 4 + 3 * 1250 - 1, {}));
  std::optional<VectorMergePlan> plan = vector_merge_target(one, kMax / 4 + 3 * 1250, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->estimated_bytes, kMax / 4 + 3 * 1250);
}

}  // namespace vector_merge_plan_test
}  // namespace
}  // namespace vorlakdb::maintain
