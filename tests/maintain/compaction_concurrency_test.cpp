// Run compactions while commits, checkpoints, secondary flushes and readers
// go on: reads at an open snapshot never change across a compaction, every
// commit is found after the background work settles and after a reopen,
// and every run file a manifest names exists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/close.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "maintain/compaction_plan.h"
#include "maintain/sync_checkpoint.h"
#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace compaction_concurrency_test {

using testing::fast_options;
using testing::column;
using testing::eventually;
using testing::TestDb;

std::string id_of(int i) { return "id" + std::to_string(i); }

void write(Db& db, int i, int round) {
  Txn txn = db.begin();
  Record record{{"id", Value::text(id_of(i))}, {"v", Value::text("r" + std::to_string(round))}};
  if (round == 0) {
    txn.insert_record("t", std::move(record));
  } else {
    txn.update("t", id_of(i), Record{{"v", Value::text("r" + std::to_string(round))}});
  }
  std::move(txn).commit();
}

std::string read_at(Db& db, const Snapshot& s, int i) {
  std::optional<Record> r = db.get_at_unbudgeted(s, "t", id_of(i));
  return r.has_value() ? r->at("v").as_text() : "-";
}

bool exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

void expect_manifests_name_existing_files(const std::string& path) {
  const std::string dir = indexes_dir(path);
  std::string bytes;
  ASSERT_EQ(platform::read_file(durable::join(dir, run_manifest::kPrimaryRunsFile), bytes), 0);
  for (const auto& run : run_manifest::PrimaryRunManifest::decode(bytes).runs) {
    EXPECT_TRUE(exists(durable::join(dir, run.file))) << run.file;
  }
  ASSERT_EQ(platform::read_file(sidx_manifest_path(path, "t", "v"), bytes), 0);
  for (const auto& run : run_manifest::DerivedRunManifest::decode(bytes).runs) {
    EXPECT_TRUE(exists(durable::join(dir, run.file))) << run.file;
  }
}

TEST(RunCompactionConcurrencyTest, CommitsCheckpointsFlushesAndReadersAlongsideCompactions) {
  TestDb t({testing::table("t", {column("v", ColumnType::Text)}, {"v"})}, fast_options());
  Shared& shared = *t.shared();
  constexpr int kIds = 64;
  constexpr int kRounds = 48;
  for (int i = 0; i < kIds; ++i) write(t.db(), i, 0);

  std::atomic<int> round_done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> snapshot_mismatches{0};

  // The reader: a snapshot read twice, with background work in between,
  // gives the same answers.
  std::thread reader([&] {
    while (!stop.load()) {
      Snapshot s = t.db().snapshot();
      std::vector<std::string> first;
      for (int i = 0; i < kIds; i += 7) first.push_back(read_at(t.db(), s, i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      size_t k = 0;
      for (int i = 0; i < kIds; i += 7, ++k) {
        if (read_at(t.db(), s, i) != first[k]) snapshot_mismatches.fetch_add(1);
      }
    }
  });

  // The writer and the maintenance driver: each round updates every id, then
  // checkpoints (a level-0 primary run) and writes the secondary delta as a
  // run; the maintenance worker compacts both in the background.
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kIds; ++i) write(t.db(), i, round);
    {
      CommitGuard held = maintenance::lock_commit_for_maintenance(shared);
      std::optional<MaintenanceLease> lease = maintenance::try_acquire_maintenance_memory(shared);
      ASSERT_TRUE(lease.has_value());
      maintain::checkpoint_locked(shared, *held);
      consolidate_derived_indexes(shared, held);
    }
    // Writing the secondary delta here does not schedule by itself; ask as
    // a derived-index publication does.
    maintain::maybe_schedule_secondary_compaction(shared);
    round_done.store(round);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(snapshot_mismatches.load(), 0);

  ASSERT_TRUE(eventually([&] {
    return !shared.primary_compaction_scheduled.load() && !shared.secondary_compaction_scheduled.load();
  }));
  EXPECT_FALSE(shared.maintenance_error.lock()->has_value());
  {
    auto state = shared.state.read();
    std::map<uint8_t, size_t> levels;
    for (const PrimaryLayer& layer : state->primary.layers()) ++levels[layer.meta.level];
    EXPECT_GE(levels[1] + levels[2], 1u);  // the primary runs were compacted
    EXPECT_LT(levels[0], 16u);
    std::map<uint8_t, size_t> secondary;
    for (const SecRun& run : state->secondary.at(IndexKey{"t", "v"}).runs()) ++secondary[run.meta.level];
    EXPECT_GE(secondary[1], 1u);  // and the secondary runs
    EXPECT_LT(secondary[0], 8u);
  }
  expect_manifests_name_existing_files(t.path());

  auto check = [&](Db& db) {
    Snapshot s = db.snapshot();
    for (int i = 0; i < kIds; ++i) ASSERT_EQ(read_at(db, s, i), "r" + std::to_string(kRounds)) << i;
    EXPECT_EQ(db.find_eq_unbudgeted("t", "v", Value::text("r" + std::to_string(kRounds))).size(),
              static_cast<size_t>(kIds));
    EXPECT_TRUE(db.find_eq_unbudgeted("t", "v", Value::text("r1")).empty());
  };
  check(t.db());
  t.reopen(fast_options());
  check(t.db());
  expect_manifests_name_existing_files(t.path());
}

}  // namespace compaction_concurrency_test
}  // namespace
}  // namespace vorlakdb::db
