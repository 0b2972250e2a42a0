// A small index-delta pool does not cap how much a database takes: once
// the pool would overflow, a commit freezes the secondary-index deltas (the
// derived-index worker writes them as runs) and the primary delta (the
// background checkpoint moves it to a segment and a run), which gives the
// pool back. Every row reads back, by id and through its secondary index,
// before and after a reopen, the pool is never exceeded, and old WAL files
// go.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace checkpoint_volume_test {

using testing::column;
using testing::TestDb;

constexpr uint64_t kPool = 4 << 20;
constexpr int kRowsPerCommit = 100;

DbOptions small_pool() {
  DbOptions o;
  o.durability = Durability::Fast;
  o.memory.index_delta_pool_bytes = kPool;
  return o;
}

std::string id_of(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%09lld", static_cast<long long>(n));
  return buf;
}

std::string value_of(int64_t n) { return "value-" + std::to_string(n * 7919 % 1000003); }

// The indexed group of row n.
constexpr int64_t kGroups = 997;
int64_t group_of(int64_t n) { return n * 31 % kGroups; }

size_t wal_files(const std::string& path) {
  std::vector<std::string> names;
  EXPECT_EQ(platform::list_dir(wal::wal_dir(path), names), 0);
  size_t n = 0;
  for (const std::string& name : names) n += name.ends_with(".wal") ? 1 : 0;
  return n;
}

// Scans the table at a new snapshot and checks that it holds exactly rows
// 0 .. rows - 1 with their values. Returns the number of rows seen.
int64_t check_all(Db& db, int64_t rows) {
  Snapshot snapshot = db.snapshot();
  std::vector<RecordRow> batch;
  std::optional<std::string> after;
  int64_t n = 0;
  for (;;) {
    db.scan_batch_at(snapshot, "t", after, batch);
    if (batch.empty()) break;
    for (const RecordRow& row : batch) {
      if (row.first != id_of(n)) {
        ADD_FAILURE() << "row " << n << " is " << row.first;
        return n;
      }
      auto v = row.second.find("v");
      if (v == row.second.end() || v->second.as_text() != value_of(n)) {
        ADD_FAILURE() << "row " << n << " has a wrong value";
        return n;
      }
      ++n;
    }
    after = batch.back().first;
  }
  EXPECT_EQ(n, rows);
  return n;
}

// Looks a sample of groups up through the secondary index: each yields
// exactly its rows.
void check_groups(Db& db, int64_t rows) {
  for (int64_t g = 0; g < kGroups; g += 13) {
    std::vector<std::string> expected;
    for (int64_t n = 0; n < rows; ++n) {
      if (group_of(n) == g) expected.push_back(id_of(n));
    }
    std::vector<std::string> got;
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "g", Value::int64(g))) got.push_back(row.first);
    ASSERT_EQ(got, expected) << "group " << g;
  }
}

void run(int64_t rows) {
  TestDb t({testing::table("t", {column("v", ColumnType::Text), column("g", ColumnType::Int64)}, {"g"})},
           small_pool());
  for (int64_t n = 0; n < rows; n += kRowsPerCommit) {
    Txn txn = t.db().begin();
    for (int64_t k = n; k < std::min<int64_t>(rows, n + kRowsPerCommit); ++k) {
      txn.insert_record("t", Record{{"id", Value::text(id_of(k))},
                                    {"v", Value::text(value_of(k))},
                                    {"g", Value::int64(group_of(k))}});
    }
    std::move(txn).commit();
  }
  const memory::MemoryStats stats = t.shared()->memory->stats();
  EXPECT_LE(stats.index_delta_peak, kPool);
  EXPECT_GT(stats.index_consolidations, 0u);
  // The old WAL files went with the checkpoints: once the last one is done,
  // the chain and its bridge are left.
  maintenance::wait_for_background_checkpoint(*t.shared());
  EXPECT_LE(wal_files(t.path()), 3u);
  check_all(t.db(), rows);
  check_groups(t.db(), rows);
  // Point reads hit every layer: runs, segments and the live delta.
  for (int64_t n = 0; n < rows; n += rows / 97 + 1) {
    Snapshot s = t.db().snapshot();
    std::optional<Record> r = t.db().get_at_unbudgeted(s, "t", id_of(n));
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->at("v").as_text(), value_of(n));
  }

  t.reopen(small_pool());
  check_all(t.db(), rows);
  check_groups(t.db(), rows);
}

TEST(CheckpointVolumeTest, SmallPoolTakesManyInsertsAndReadsThemBack) { run(200'000); }

TEST(StressCheckpointVolume, SmallPoolTakesTwoMillionInserts) { run(2'000'000); }

}  // namespace checkpoint_volume_test
}  // namespace
}  // namespace vorlakdb::db
