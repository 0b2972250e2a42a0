// vorlakdb_compact through the C interface: its frame (the null handle, a
// read-only database), and what a compaction does as an application sees
// it: the same rows before and after, also for an open snapshot and after a
// reopen, with one segment file left where there were several.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/capi_calls.h"
#include "support/temp_dir.h"
#include "vorlakdb.h"

namespace {
namespace capi_compact_test {

using vorlakdb::testing::query_ok;

// Returns the rows of table t as the snapshot sees them. A failed scan is recorded by EXPECT and
// yields "" when nothing was written to `out`.
std::string snapshot_rows(Db* db, VorlakDbSnapshot* snapshot) {
  char* out = nullptr;
  EXPECT_EQ(vorlakdb_snapshot_scan(db, snapshot, "t", &out), 0) << vorlakdb_last_error();
  std::string text = out == nullptr ? "" : out;
  vorlakdb_free_string(out);
  return text;
}

// Counts only names ending in ".seg" in the database's segments directory, so other files there do
// not change the count.
size_t segment_files(const std::string& path) {
  std::vector<std::string> names;
  EXPECT_EQ(vorlakdb::platform::list_dir(path + "/segments", names), 0);
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".seg"); }));
}

// ORDER BY id makes the result text stable, so two reads of the same rows compare equal as
// strings.
constexpr const char* kAll = "SELECT id, a, n FROM t ORDER BY id";

TEST(CapiCompact, NullHandleIsRefused) {
  EXPECT_EQ(vorlakdb_compact(nullptr), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null database handle");
}

TEST(CapiCompact, KeepsEveryRowAndSnapshotAndLeavesOneSegment) {
  vorlakdb::testing::TempDir dir;
  const std::string path = dir.file("db");
  Db* db = nullptr;
  ASSERT_EQ(vorlakdb_open(path.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  query_ok(db, "CREATE TABLE t (a TEXT, n INT64)");
  // Round 0 inserts r0..r29 with n = i. Rounds 1 and 2 update every row, so that after round 2 n
  // runs from 200 to 229. Each round ends with a checkpoint, which builds up several segments.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) {
      const std::string id = "'r" + std::to_string(i) + "'";
      if (round == 0) {
        query_ok(db, "INSERT INTO t (id, a, n) VALUES (" + id + ", 'x', " + std::to_string(i) + ")");
      } else {
        query_ok(db, "UPDATE t SET n = " + std::to_string(100 * round + i) + ", a = 'round" + std::to_string(round) +
                      "' WHERE id = " + id);
      }
    }
    ASSERT_EQ(vorlakdb_checkpoint(db), 0) << vorlakdb_last_error();
  }
  VorlakDbSnapshot* snapshot = nullptr;
  // Pinned after round 2, so the snapshot holds all 30 rows with a = 'round2'.
  ASSERT_EQ(vorlakdb_snapshot_open(db, &snapshot), 0);
  const std::string pinned = snapshot_rows(db, snapshot);
  // Deletes n 200..209 (r0..r9), leaving 20 rows. The next step sets a = 'last' on n 220..229, ten
  // of them.
  query_ok(db, "DELETE FROM t WHERE n < 210");
  query_ok(db, "UPDATE t SET a = 'last' WHERE n >= 220");
  ASSERT_EQ(vorlakdb_checkpoint(db), 0) << vorlakdb_last_error();
  // Requiring more than one segment first means the single segment seen after compaction shows a
  // real merge.
  ASSERT_GT(segment_files(path), 1U);
  const std::string latest = query_ok(db, kAll);

  ASSERT_EQ(vorlakdb_compact(db), 0) << vorlakdb_last_error();

  EXPECT_EQ(segment_files(path), 1U);
  EXPECT_EQ(query_ok(db, kAll), latest);
  // The snapshot opened before the later delete and update still reads its 30 rows after
  // compaction.
  EXPECT_EQ(snapshot_rows(db, snapshot), pinned);
  EXPECT_EQ(vorlakdb_snapshot_close(snapshot), 0);
  // Writes go on, and everything reads back after a reopen.
  query_ok(db, "INSERT INTO t (id, a, n) VALUES ('late', 'y', 1)");
  const std::string after = query_ok(db, kAll);
  EXPECT_EQ(vorlakdb_close(db), 0);
  // Reopening reads from the files alone, so this checks that the compacted segment and the later
  // insert are on disk.
  ASSERT_EQ(vorlakdb_open(path.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  EXPECT_EQ(query_ok(db, kAll), after);
  EXPECT_EQ(vorlakdb_close(db), 0);
}

TEST(CapiCompact, ReadOnlyDatabaseRefuses) {
  vorlakdb::testing::TempDir dir;
  const std::string path = dir.file("db");
  Db* db = nullptr;
  ASSERT_EQ(vorlakdb_open(path.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  query_ok(db, "CREATE TABLE t (a TEXT)");
  query_ok(db, "INSERT INTO t (a) VALUES ('x')");
  EXPECT_EQ(vorlakdb_close(db), 0);
  // Options are passed as a JSON text; this one reopens the same directory read-only.
  ASSERT_EQ(vorlakdb_open(path.c_str(), "{\"read_only\":true}", &db), 0) << vorlakdb_last_error();
  EXPECT_EQ(vorlakdb_compact(db), VORLAKDB_STATUS_READ_ONLY);
  EXPECT_STREQ(vorlakdb_last_error(), "database opened read-only; writes are rejected");
  EXPECT_EQ(vorlakdb_close(db), 0);
}

}  // namespace capi_compact_test
}  // namespace
