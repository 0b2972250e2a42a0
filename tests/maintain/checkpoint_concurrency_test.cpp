// Background checkpoints started by commits, with commits and readers
// running: every snapshot reads the same rows before, during and after
// each freeze, adoption and thaw, and every acknowledged commit survives
// the checkpoints and a reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/shared.h"
#include "platform/fs.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace checkpoint_concurrency_test {

using testing::column;
using testing::TestDb;

using Rows = std::map<std::string, std::string>;

DbOptions options() {
  DbOptions o;
  o.durability = Durability::Fast;
  // A checkpoint after every few hundred commits.
  o.checkpoint_wal_bytes = 16 << 10;
  return o;
}

Rows contents(Db& db, const Snapshot& snapshot) { return testing::text_values_at(db, snapshot, "t"); }

// Writers commit until `checkpoints` background checkpoints have finished
// (or `max_commits` each); readers check snapshots meanwhile.
void run_round(TestDb& t, uint64_t checkpoints, int max_commits, Rows& model, std::mutex& model_mu) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  Db& db = t.db();
  std::atomic<bool> writing{true};
  std::atomic<int> snapshots_checked{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < max_commits; ++i) {
        // Each writer reads the finished-job count under the lock before every commit and stops
        // once it reaches `checkpoints`.
        if (t.shared()->background_checkpoint.lock()->jobs_finished >= checkpoints) break;
        // Each writer cycles through 150 ids of its own, so later rounds update and delete rows it
        // inserted. No other writer touches them, which keeps `known` true to the database across
        // the commit.
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 150);
        const std::string v = std::to_string(i);
        Txn txn = db.begin();
        bool known;
        {
          std::lock_guard<std::mutex> lock(model_mu);
          known = model.contains(id);
        }
        // Roughly one commit in seven on a known id is a delete; the next visit to that id inserts
        // it again.
        if (known && i % 7 == 3) {
          ASSERT_TRUE(txn.delete_record("t", id));
        } else if (known) {
          txn.update("t", id, Record{{"v", Value::text(v)}});
        } else {
          txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text(v)}});
        }
        std::move(txn).commit();
        // The model changes only after commit returns, so it holds exactly the acknowledged
        // commits.
        std::lock_guard<std::mutex> lock(model_mu);
        if (known && i % 7 == 3) {
          model.erase(id);
        } else {
          model[id] = v;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      // Readers run until the writers are done. Each snapshot is read four times with yields in
      // between, which catches a freeze, adoption or thaw that changes what an older snapshot
      // sees.
      while (writing.load()) {
        Snapshot s = db.snapshot();
        const Rows first = contents(db, s);
        for (int again = 0; again < 3; ++again) {
          std::this_thread::yield();
          ASSERT_EQ(contents(db, s), first) << "snapshot " << s.version();
        }
        ++snapshots_checked;
      }
    });
  }
  // The writer threads are the first kWriters entries of `threads`, and the readers follow them.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(snapshots_checked.load(), 0);
}

TEST(CheckpointConcurrencyTest, SnapshotsAndCommitsSurviveCheckpointsStartedByCommits) {
  TestDb t({testing::table("t", {column("v", ColumnType::Text)})}, options());
  Rows model;
  std::mutex model_mu;
  const uint32_t first_wal = t.shared()->commit.lock()->writer->id();
  // Four finished checkpoints, with a cap of 200000 commits per writer in case checkpoints stop
  // finishing.
  run_round(t, 4, 200'000, model, model_mu);
  EXPECT_GE(t.shared()->background_checkpoint.lock()->jobs_finished, 4u);
  EXPECT_EQ(t.shared()->background_checkpoint.lock()->error, std::nullopt);
  // A higher live WAL id shows a checkpoint handed the WAL over.
  EXPECT_GT(t.shared()->commit.lock()->writer->id(), first_wal);
  {
    Snapshot s = t.db().snapshot();
    EXPECT_EQ(contents(t.db(), s), model);
  }
  t.reopen(options());
  Snapshot s = t.db().snapshot();
  EXPECT_EQ(contents(t.db(), s), model);
}

}  // namespace checkpoint_concurrency_test
}  // namespace
}  // namespace vorlakdb::db
