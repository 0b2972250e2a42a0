// vorlakdb_repair through the C interface: its frame and the JSON of its
// report, as an application sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/capi_calls.h"
#include "support/temp_dir.h"
#include "vorlakdb.h"

namespace {
namespace capi_repair_test {

using vorlakdb::testing::query_ok;

// A closed database with two live rows and one deleted.
std::string make_source(const vorlakdb::testing::TempDir& dir) {
  // The source is "db" inside the caller's temporary directory; the copy goes beside it.
  const std::string path = dir.file("db");
  Db* db = nullptr;
  // NULL options open with the defaults.
  EXPECT_EQ(vorlakdb_open(path.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  query_ok(db, "CREATE TABLE t (a TEXT)");
  query_ok(db, "INSERT INTO t (id, a) VALUES ('x', 'one'), ('y', 'two'), ('z', 'three')");
  // The delete leaves z as a deleted record, which the report must count apart from the two live
  // rows.
  query_ok(db, "DELETE FROM t WHERE id = 'z'");
  // Closed before the salvage reads the directory.
  vorlakdb_close(db);
  return path;
}

TEST(CapiRepair, NullArgumentsAreRefusedBeforeAnythingIsRead) {
  char* out = nullptr;
  // The source path does not exist, yet the error is the null-pointer one: the NULL checks come
  // before anything on disk is read.
  EXPECT_EQ(vorlakdb_repair("/nonexistent/source", nullptr, &out), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null pointer");
  EXPECT_EQ(vorlakdb_repair(nullptr, "/nonexistent/copy", &out), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null pointer");
  // Neither refused call wrote through the out pointer.
  EXPECT_EQ(out, nullptr);
}

TEST(CapiRepair, ReportJsonAndTheCopyOpens) {
  vorlakdb::testing::TempDir dir;
  const std::string source = make_source(dir);
  const std::string copy = dir.file("copy");
  char* out = nullptr;
  ASSERT_EQ(vorlakdb_repair(source.c_str(), copy.c_str(), &out), 0) << vorlakdb_last_error();
  // The exact report: keys in byte order, 2 recovered rows (x and y), 1 deleted (z), the one
  // table, and one WAL file scanned.
  EXPECT_STREQ(out,
               "{\"deleted_records\":1,\"notes\":[],\"recovered_records\":2,\"segments_scanned\":0,"
               "\"skipped\":0,\"tables\":[\"t\"],\"wal_files_scanned\":1}");
  vorlakdb_free_string(out);

  Db* db = nullptr;
  ASSERT_EQ(vorlakdb_open(copy.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  char* rows = nullptr;
  ASSERT_EQ(vorlakdb_query(db, "SELECT id, a FROM t ORDER BY id", &rows), 0) << vorlakdb_last_error();
  // The copy opens as a database, keeps the live row "two", and leaves out the deleted "three".
  EXPECT_NE(std::string(rows).find("\"two\""), std::string::npos) << rows;
  EXPECT_EQ(std::string(rows).find("\"three\""), std::string::npos) << rows;
  vorlakdb_free_string(rows);
  vorlakdb_close(db);
}

TEST(CapiRepair, NullOutputFailsAfterTheSalvageRan) {
  vorlakdb::testing::TempDir dir;
  const std::string source = make_source(dir);
  const std::string copy = dir.file("copy");
  // With a NULL out pointer the salvage still runs to the end, and only then does the call fail;
  // the VORLAKDB marker shows the copy was written.
  EXPECT_EQ(vorlakdb_repair(source.c_str(), copy.c_str(), nullptr), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null output pointer");
  EXPECT_TRUE(std::filesystem::exists(copy + "/VORLAKDB"));
  // The destination now exists: a second salvage refuses it.
  char* out = nullptr;
  EXPECT_EQ(vorlakdb_repair(source.c_str(), copy.c_str(), &out), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), ("invalid argument: salvage destination already exists: " + copy).c_str());
}

}  // namespace capi_repair_test
}  // namespace
