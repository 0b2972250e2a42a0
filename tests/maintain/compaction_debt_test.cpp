// Who keeps the compaction debt current: the open, DROP TABLE, and the
// checkpoints once a released snapshot has asked for a refresh; and the
// automatic compaction these callers start when the debt makes it due.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "maintain/compaction_debt.h"
#include "maintain/compaction_plan.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::maintain {
namespace {
namespace compaction_debt_test {

std::vector<schema::TableSchema> two_tables() {
  return {testing::table("t", {testing::column("v", ColumnType::Text)}),
          testing::table("gone", {testing::column("v", ColumnType::Text)})};
}

std::pair<uint64_t, uint64_t> stored_debt(db::Shared& shared) {
  auto debt = shared.auto_compaction.lock();
  return {debt->obsolete_operations, debt->reclaimable_bytes};
}

// Rows of both tables in segments, those of "t" updated `updates` times.
void fill(testing::TestDb& t, int updates) {
  for (int i = 0; i < 30; ++i) {
    testing::put_text(t.db(), "t", "r" + std::to_string(i), "v0");
    testing::put_text(t.db(), "gone", "g" + std::to_string(i), std::string(50, 'g'));
  }
  for (int u = 1; u <= updates; ++u) {
    for (int i = 0; i < 30; ++i) testing::set_text(t.db(), "t", "r" + std::to_string(i), "v" + std::to_string(u));
  }
  t.db().checkpoint();
}

TEST(CompactionDebt, OpenRefreshesIt) {
  testing::TestDb t(two_tables(), testing::fast_options());
  fill(t, 2);
  t.reopen(testing::fast_options());
  const std::pair<uint64_t, uint64_t> estimate = compaction_debt_estimate(*t.shared(), false);
  EXPECT_EQ(estimate.first, 60U) << "two superseded versions of each of 30 rows";
  EXPECT_GT(estimate.second, 0U);
  EXPECT_EQ(stored_debt(*t.shared()), estimate);
}

TEST(CompactionDebt, DropTableRefreshesItAndStartsACompactionThatIsDue) {
  struct Case {
    const char* name;
    bool automatic;
  };
  for (const Case c : {Case{"policy off", false}, Case{"policy on", true}}) {
    SCOPED_TRACE(c.name);
    db::DbOptions options = testing::fast_options();
    options.auto_compaction.enabled = c.automatic;
    // Only the dropped table's bytes can reach this.
    options.auto_compaction.force_reclaim_bytes = 30 * 50;
    testing::TestDb t(two_tables(), options);
    fill(t, 0);
    db::Shared& shared = *t.shared();
    ASSERT_EQ(stored_debt(shared), (std::pair<uint64_t, uint64_t>{0, 0}));
    const uint64_t bytes_before = segment_bytes(shared);

    t.db().drop_table("gone");

    if (!c.automatic) {
      // The dropped table's 30 puts, and its bytes as reclaimable.
      const std::pair<uint64_t, uint64_t> debt = stored_debt(shared);
      EXPECT_EQ(debt.first, 30U);
      EXPECT_EQ(debt.second, compaction_debt_estimate(shared, false).second);
      EXPECT_GE(debt.second, 30U * (21 + 4 + 2 + 50));
      continue;
    }
    ASSERT_TRUE(testing::eventually([&] { return shared.auto_compaction.lock()->last_run.has_value(); },
                                    std::chrono::seconds(60)));
    ASSERT_TRUE(testing::eventually([&] { return !shared.auto_compaction.lock()->scheduled; }));
    EXPECT_FALSE(shared.maintenance_error.lock()->has_value());
    EXPECT_LT(segment_bytes(shared), bytes_before - 30 * 50);
    EXPECT_EQ(stored_debt(shared), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(testing::text_values_at(t.db(), t.db().snapshot(), "t").size(), 30U);
  }
}

// Waits for every background checkpoint sent so far.
void wait_background_checkpoints(db::Shared& shared) {
  ASSERT_TRUE(testing::eventually([&] {
    auto record = shared.background_checkpoint.lock();
    return !record->in_progress && record->jobs_finished == record->jobs_sent;
  }));
}

TEST(CompactionDebt, ReleasedSnapshotMakesTheNextCheckpointRefreshIt) {
  enum class Checkpoint { Explicit, Background };
  for (const Checkpoint kind : {Checkpoint::Explicit, Checkpoint::Background}) {
    SCOPED_TRACE(kind == Checkpoint::Explicit ? "explicit" : "background");
    db::DbOptions options = testing::fast_options();
    options.checkpoint_wal_bytes = 16 * 1024;
    options.auto_compaction.enabled = false;
    testing::TestDb t(two_tables(), options);
    fill(t, 0);
    db::Shared& shared = *t.shared();
    std::optional<db::Snapshot> pinned(t.db().snapshot());
    for (int i = 0; i < 30; ++i) testing::set_text(t.db(), "t", "r" + std::to_string(i), "new");
    t.db().compact();
    // The pinned versions are still read: nothing obsolete yet.
    ASSERT_EQ(stored_debt(shared).first, 0U);

    // A checkpoint before the release refreshes nothing.
    testing::put_text(t.db(), "t", "x", "x");
    t.db().checkpoint();
    EXPECT_EQ(stored_debt(shared).first, 0U);

    pinned.reset();
    ASSERT_TRUE(shared.debt_refresh_pending.load());
    if (kind == Checkpoint::Explicit) {
      // With nothing to write, no background checkpoint runs: the explicit
      // one refreshes by itself.
      t.db().checkpoint();
    } else {
      // Enough WAL for the commit road to start a background checkpoint.
      for (int i = 0; i < 40; ++i) testing::put_text(t.db(), "t", "w" + std::to_string(i), std::string(600, 'w'));
      wait_background_checkpoints(shared);
    }
    EXPECT_FALSE(shared.debt_refresh_pending.load());
    EXPECT_EQ(stored_debt(shared).first, 30U) << "the versions the snapshot held";
  }
}

}  // namespace compaction_debt_test
}  // namespace
}  // namespace vorlakdb::maintain
