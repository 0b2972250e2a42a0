// The automatic segment compaction: the policy's verdicts over its inputs,
// the handle's refusals (read-only, disabled), the job the worker runs
// (rewrite, interval, failure), and an update-heavy workload whose segments
// the automatic compaction keeps small.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "maintain/compaction_debt.h"
#include "maintain/compaction_plan.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/channel.h"
#include "util/durable.h"

namespace vorlakdb::maintain {
namespace {
namespace compaction_policy_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// The verdicts

struct VerdictCase {
  // One policy input set with its expected verdict. Options stay default-constructed unless a case
  // overrides them.
  const char* name;
  AutoCompactionInputs inputs;
  bool due;
  db::AutoCompactionOptions options = {};
};

// The fifth value is left empty when the inputs carry no earlier run.
AutoCompactionInputs in(uint64_t segments, uint64_t bytes, uint64_t obsolete, uint64_t reclaimable,
                        std::optional<nanoseconds> since = std::nullopt) {
  return AutoCompactionInputs{segments, bytes, obsolete, reclaimable, since};
}

// Setting force_reclaim_bytes to UINT64_MAX keeps the huge reclaimable values in the overflow
// cases from triggering the force rule, so only the ratio rule decides.
db::AutoCompactionOptions never_forced() {
  db::AutoCompactionOptions o;
  o.force_reclaim_bytes = UINT64_MAX;
  return o;
}

db::AutoCompactionOptions ratio(uint8_t percent) {
  db::AutoCompactionOptions o;
  o.min_reclaim_ratio_percent = percent;
  return o;
}

// The cases expect this many reclaimable bytes to be due under default options even with no
// segments, while one byte fewer is not.
constexpr uint64_t kForce = 268435456;

class Verdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FollowsTheRulesInOrder) {
  const VerdictCase& c = GetParam();
  EXPECT_EQ(auto_compaction_due(c.options, c.inputs), c.due);
}

// The lambda makes each case name the test name, so names must be unique identifiers. The interval
// cases expect 59999 ms and 59999.5 ms not due, 60000 ms due, and a negative elapsed time not due.
// The ratio cases expect 250 reclaimable of 1000 bytes due and 249 not. The overflow cases expect
// a total near UINT64_MAX not to wrap the ratio arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Policy, Verdict,
    ::testing::Values(
        VerdictCase{"NewDatabase", in(0, 0, 0, 0), false},
        VerdictCase{"OneSegmentNoDebt", in(1, 5000, 0, 0), false},
        VerdictCase{"MaxSegmentsWithoutDebt", in(64, 1000, 0, 0), true},
        VerdictCase{"OneSegmentBelowMax", in(63, 1000, 0, 0), false},
        VerdictCase{"MaxSegmentsJustAfterARun", in(64, 1000, 0, 0, milliseconds(59999)), false},
        VerdictCase{"MaxSegmentsHalfAMillisecondShort", in(64, 1000, 0, 0, nanoseconds(59999500000)), false},
        VerdictCase{"MaxSegmentsExactlyTheInterval", in(64, 1000, 0, 0, milliseconds(60000)), true},
        VerdictCase{"ClockBeforeTheLastRun", in(64, 1000, 0, 0, milliseconds(-5)), false},
        VerdictCase{"ForceBytesBeforeTheEmptyTotal", in(0, 0, 0, kForce), true},
        VerdictCase{"JustBelowForceBytesWithEmptyTotal", in(0, 0, UINT64_MAX, kForce - 1), false},
        VerdictCase{"ForceBytesHeldByTheInterval", in(3, 10, 0, kForce, milliseconds(1)), false},
        VerdictCase{"TooFewObsoleteAtFullRatio", in(2, 1000, 9999, 1000), false},
        VerdictCase{"RatioExactlyReached", in(2, 1000, 10000, 250), true},
        VerdictCase{"RatioQuotientRoundsDown", in(2, 1000, 10000, 249), false},
        VerdictCase{"RatioAboveHundred", in(2, 1000, 10000, 5000), true},
        VerdictCase{"RatioWithoutOverflow", in(2, UINT64_MAX / 2, 10000, UINT64_MAX - 1), true, never_forced()},
        VerdictCase{"RatioOfHugeTotalStaysSmall", in(2, UINT64_MAX, 10000, UINT64_MAX / 5), false, never_forced()},
        VerdictCase{"ZeroRatioNeedsOnlyTheObsoleteCount", in(2, 1000, 10000, 0), true, ratio(0)},
        VerdictCase{"ZeroRatioStillNeedsBytes", in(0, 0, 10000, 0), false, ratio(0)}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The policy on a handle

std::vector<schema::TableSchema> one_table() {
  return {testing::table("t", {testing::column("v", ColumnType::Text)})};
}

// Writes the stored debt directly under its lock, so a test can make the policy due or not without
// producing real obsolete versions.
void set_debt(db::Shared& shared, uint64_t obsolete, uint64_t reclaimable) {
  auto debt = shared.auto_compaction.lock();
  debt->obsolete_operations = obsolete;
  debt->reclaimable_bytes = reclaimable;
}

size_t segment_count(db::Shared& shared) { return shared.state.read()->segments.size(); }

// Waits until no automatic compaction job is queued or running.
void wait_idle(db::Shared& shared) {
  ASSERT_TRUE(testing::eventually([&] { return !shared.auto_compaction.lock()->scheduled; },
                                  std::chrono::seconds(60)));
}

// Puts rows into three segments, updating each row twice.
void three_segments(testing::TestDb& t) {
  // Round 0 inserts 20 rows and rounds 1 and 2 update them, each round checkpointed, giving 3
  // segments and 40 superseded versions. Row 7 ends as "v2_7".
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string id = "r" + std::to_string(i);
      const std::string v = "v" + std::to_string(round) + "_" + std::to_string(i);
      if (round == 0) {
        testing::put_text(t.db(), "t", id, v);
      } else {
        testing::set_text(t.db(), "t", id, v);
      }
    }
    t.db().checkpoint();
  }
}

TEST(AutoCompaction, ReadOnlyOrDisabledIsNeverDue) {
  struct Case {
    bool read_only;
    bool enabled;
    bool due;
  };
  // Only the writable, enabled handle is expected to be due.
  for (const Case& c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "read_only " << c.read_only << " enabled " << c.enabled);
    testing::TestDb t(one_table(), testing::fast_options());
    three_segments(t);
    db::DbOptions options = testing::fast_options();
    options.read_only = c.read_only;
    options.auto_compaction.enabled = c.enabled;
    // read_only and enabled are applied by reopening with these options.
    t.reopen(options);
    db::Shared& shared = *t.shared();
    // The debt is set to its maximum so that only read_only and enabled decide the verdict.
    set_debt(shared, UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(auto_compaction_needed(shared), c.due);
    // The due case stops here so that no rewrite runs in it.
    if (c.due) continue;
    // Nothing is sent either: the flag stays down and no rewrite happens.
    maybe_schedule_auto_compaction(shared);
    EXPECT_FALSE(shared.auto_compaction.lock()->scheduled);
    EXPECT_EQ(segment_count(shared), 3U);
  }
}

TEST(AutoCompaction, JobRewritesOnceThenWaitsTheInterval) {
  testing::TestDb t(one_table(), testing::fast_options());
  three_segments(t);
  db::Shared& shared = *t.shared();
  const uint64_t bytes = segment_bytes(shared);
  ASSERT_EQ(segment_count(shared), 3U);
  // The 40 real superseded versions do not make the default options due.
  EXPECT_FALSE(auto_compaction_needed(shared)) << "few obsolete versions";

  // kForce reclaimable bytes reach the force rule, as in the verdict cases.
  set_debt(shared, 20000, kForce);
  ASSERT_TRUE(auto_compaction_needed(shared));
  maybe_schedule_auto_compaction(shared);
  wait_idle(shared);

  // After the rewrite, the three segments are merged into one at under half the bytes.
  EXPECT_EQ(segment_count(shared), 1U);
  EXPECT_LT(segment_bytes(shared), bytes / 2);
  {
    auto state = shared.auto_compaction.lock();
    ASSERT_TRUE(state->last_run.has_value());
    // The rewrite reset the debt to what is left: nothing obsolete.
    EXPECT_EQ(state->obsolete_operations, 0U);
  }
  EXPECT_FALSE(shared.maintenance_error.lock()->has_value());

  // Within the interval nothing is due, whatever the debt says.
  set_debt(shared, UINT64_MAX, UINT64_MAX);
  EXPECT_FALSE(auto_compaction_needed(shared));
  maybe_schedule_auto_compaction(shared);
  EXPECT_FALSE(shared.auto_compaction.lock()->scheduled);
  // Once the interval has passed it is.
  shared.auto_compaction.lock()->last_run = std::chrono::steady_clock::now() - milliseconds(60000);
  EXPECT_TRUE(auto_compaction_needed(shared));
  // The rewrite kept each row's latest value.
  const std::map<std::string, std::string> rows = testing::text_values_at(t.db(), t.db().snapshot(), "t");
  EXPECT_EQ(rows.size(), 20U);
  EXPECT_EQ(rows.at("r7"), "v2_7");
}

TEST(AutoCompaction, JobThatFindsNothingDueLeavesLastRunAlone) {
  testing::TestDb t(one_table(), testing::fast_options());
  three_segments(t);
  db::Shared& shared = *t.shared();
  // The flag is raised by hand before sending the job directly. The job then weighs the real debt,
  // finds nothing due, and so leaves last_run empty and the three segments in place.
  shared.auto_compaction.lock()->scheduled = true;
  ASSERT_TRUE(shared.maintenance_sender.lock()->send(db::MaintenanceJob::AutoSegmentCompaction));
  wait_idle(shared);
  EXPECT_FALSE(shared.auto_compaction.lock()->last_run.has_value());
  EXPECT_EQ(segment_count(shared), 3U);
}

TEST(AutoCompaction, FailedRewriteRecordsItsTextAndStillSetsLastRun) {
  testing::TestDb t(one_table(), testing::fast_options());
  three_segments(t);
  db::Shared& shared = *t.shared();
  // With writes fenced, the due rewrite (0 obsolete, kForce reclaimable) cannot succeed. The test
  // checks that the error text is recorded and that last_run is set anyway.
  db::maintenance::fence_writes(shared, "test fence");
  set_debt(shared, 0, kForce);
  maybe_schedule_auto_compaction(shared);
  wait_idle(shared);
  EXPECT_EQ(*shared.maintenance_error.lock(), "automatic segment compaction failed");
  EXPECT_TRUE(shared.auto_compaction.lock()->last_run.has_value());
  EXPECT_EQ(segment_count(shared), 3U);
}

TEST(AutoCompaction, SchedulerWithoutSenderLeavesTheFlagDown) {
  testing::TestDb t(one_table(), testing::fast_options());
  three_segments(t);
  db::Shared& shared = *t.shared();
  set_debt(shared, 0, kForce);
  // The live sender is kept aside and an empty one put in the slot, so scheduling has nowhere to
  // send. The flag must stay down. The live sender is restored after the check.
  util::Sender<db::MaintenanceJob> held;
  {
    auto slot = shared.maintenance_sender.lock();
    held = *slot;
    *slot = util::Sender<db::MaintenanceJob>();
  }
  maybe_schedule_auto_compaction(shared);
  EXPECT_FALSE(shared.auto_compaction.lock()->scheduled);
  *shared.maintenance_sender.lock() = held;
  EXPECT_EQ(segment_count(shared), 3U);
}

// An open that finishes a pending schema change weighs the debt and runs
// the schedulers once the change is done, as any other open does.
TEST(AutoCompaction, OpenThatFinishesASchemaChangeWeighsTheDebtAndSchedules) {
  // The same expectations hold both with and without a pending schema change.
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "schema change pending" : "no schema change");
    testing::TestDb t(one_table(), testing::fast_options());
    three_segments(t);
    t.close();
    if (pending) {
      // A nullable column whose default is NULL: the backfill commits nothing.
      const ddl::DdlIntent intent{ddl::AddColumn{"t", testing::column("w", ColumnType::Int64), false}};
      ASSERT_TRUE(intent.save(t.path()).ok());
    }
    db::DbOptions options = testing::fast_options();
    // With these settings, the 40 superseded versions from three_segments are enough, and there is
    // no interval wait, so the open itself schedules a rewrite.
    options.auto_compaction.min_obsolete_operations = 10;
    options.auto_compaction.min_interval_ms = 0;
    t.reopen(options);
    db::Shared& shared = *t.shared();
    wait_idle(shared);
    // The 40 superseded versions made the rewrite due; it ran and left one
    // segment with the 20 rows.
    EXPECT_TRUE(shared.auto_compaction.lock()->last_run.has_value());
    EXPECT_EQ(segment_count(shared), 1U);
    EXPECT_EQ(testing::text_values_at(t.db(), t.db().snapshot(), "t").size(), 20U);
  }
}

// ---------------------------------------------------------------------------
// An update-heavy workload

uint64_t segment_dir_bytes(const std::string& db_path) {
  // Measures the files on disk rather than the in-memory state. Entries that stat cannot read are
  // skipped.
  const std::string dir = durable::join(db_path, "segments");
  std::vector<std::string> names;
  EXPECT_EQ(platform::list_dir(dir, names), 0);
  uint64_t total = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::stat(durable::join(dir, name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// Records the outcome of one workload run, compared between the manual and automatic runs.
struct Workload {
  uint64_t segment_bytes = 0;
  std::map<std::string, std::string> rows;
  bool compacted = false;
};

// 300 rows of about 200 bytes, each updated eight times, a third deleted,
// with the background checkpoint running every 32 KiB of WAL.
Workload run_workload(bool automatic) {
  // With 32 KiB of WAL per background checkpoint, the workload produces many segments. The
  // thresholds below make the policy due once 300 versions are superseded, with no interval wait.
  db::DbOptions options = testing::fast_options();
  options.checkpoint_wal_bytes = 32 * 1024;
  options.auto_compaction.enabled = automatic;
  options.auto_compaction.min_obsolete_operations = 300;
  options.auto_compaction.min_interval_ms = 0;
  testing::TestDb t(one_table(), options);
  std::map<std::string, std::string> expected;
  const std::string pad(180, 'p');
  // One insert round and eight update rounds supersede 300 × 8 = 2400 versions.
  for (int round = 0; round < 9; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string id = "row" + std::to_string(i);
      // Each value is 180 'p's followed by the round digit, e.g. 181 bytes ending in '8' after the
      // last round.
      const std::string v = pad + std::to_string(round);
      if (round == 0) {
        testing::put_text(t.db(), "t", id, v);
      } else {
        testing::set_text(t.db(), "t", id, v);
      }
      expected[id] = v;
    }
  }
  // This deletes ids 0, 3, …, 297, which is 100 rows, leaving 200.
  for (int i = 0; i < 300; i += 3) {
    db::Txn txn = t.db().begin();
    EXPECT_TRUE(txn.delete_record("t", "row" + std::to_string(i)));
    std::move(txn).commit();
    expected.erase("row" + std::to_string(i));
  }
  t.db().checkpoint();
  db::Shared& shared = *t.shared();
  wait_idle(shared);
  Workload out;
  // Any completed automatic run sets last_run.
  out.compacted = shared.auto_compaction.lock()->last_run.has_value();
  out.rows = testing::text_values_at(t.db(), t.db().snapshot(), "t");
  EXPECT_EQ(out.rows, expected);
  // Reopened without the policy, so that no rewrite runs while the files
  // are measured.
  db::DbOptions quiet = testing::fast_options();
  quiet.auto_compaction.enabled = false;
  t.reopen(quiet);
  EXPECT_EQ(testing::text_values_at(t.db(), t.db().snapshot(), "t"), expected);
  out.segment_bytes = segment_dir_bytes(t.path());
  return out;
}

TEST(AutoCompaction, UpdateHeavyWorkloadIsCompactedAndShrinks) {
  const Workload manual = run_workload(false);
  const Workload automatic = run_workload(true);
  EXPECT_FALSE(manual.compacted);
  EXPECT_TRUE(automatic.compacted);
  EXPECT_EQ(automatic.rows, manual.rows);
  // 200 live rows of about 215 stored bytes each.
  EXPECT_LT(automatic.segment_bytes, manual.segment_bytes / 3)
      << automatic.segment_bytes << " vs " << manual.segment_bytes;
  // The bound is 200 × 215 × 3/2 + 300 × 215 = 64500 + 64500 = 129000 bytes.
  EXPECT_LT(automatic.segment_bytes, 200U * 215 * 3 / 2 + 300 * 215);
}

}  // namespace compaction_policy_test
}  // namespace
}  // namespace vorlakdb::maintain
