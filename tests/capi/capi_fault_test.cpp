// What crosses the C interface when the inside of a call throws: an engine
// error becomes its kind's status number with its display text, anything
// else the panic status with its fixed text, and the handles of the close
// functions are freed either way. The header is used from C++ here.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "capi/frame.h"
#include "db/close.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {
namespace capi_fault_test {

// What the hook throws; empty when disarmed.
std::function<void()> g_throw;

void hook() {
  if (g_throw) g_throw();
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fault_hook_for_tests(hook);
    ASSERT_EQ(vorlakdb_open(dir_.file("db").c_str(), nullptr, &db_), 0) << vorlakdb_last_error();
    char* out = nullptr;
    ASSERT_EQ(vorlakdb_query(db_, "CREATE TABLE t (a text)", &out), 0);
    vorlakdb_free_string(out);
  }
  void TearDown() override {
    g_throw = nullptr;
    EXPECT_EQ(vorlakdb_close(db_), 0);
    set_fault_hook_for_tests(nullptr);
  }

  vorlakdb::testing::TempDir dir_;
  Db* db_ = nullptr;
};

TEST_F(FaultTest, EveryErrorKindIsItsPositionPlusOne) {
  struct Case {
    Error error;
    int32_t status;
  };
  const Case cases[] = {
      {Error::io(2), VORLAKDB_STATUS_IO},
      {Error::corrupt("manifest: bad"), VORLAKDB_STATUS_CORRUPT},
      {Error::with_text(ErrorKind::TableExists, "t"), VORLAKDB_STATUS_TABLE_EXISTS},
      {Error::with_text(ErrorKind::TableNotFound, "t"), VORLAKDB_STATUS_TABLE_NOT_FOUND},
      {Error::with_pair(ErrorKind::RecordNotFound, "t", "x"), VORLAKDB_STATUS_RECORD_NOT_FOUND},
      {Error::with_pair(ErrorKind::DuplicateId, "t", "x"), VORLAKDB_STATUS_DUPLICATE_ID},
      {Error::schema_violation("s"), VORLAKDB_STATUS_SCHEMA_VIOLATION},
      {Error::invalid_argument("i"), VORLAKDB_STATUS_INVALID_ARGUMENT},
      {Error::with_text(ErrorKind::Conflict, "c"), VORLAKDB_STATUS_CONFLICT},
      {Error::with_text(ErrorKind::DatabaseLocked, "l"), VORLAKDB_STATUS_DATABASE_LOCKED},
      {Error::with_pair(ErrorKind::UniqueViolation, "t", "a"), VORLAKDB_STATUS_UNIQUE_VIOLATION},
      {Error::with_text(ErrorKind::Sql, "q"), VORLAKDB_STATUS_SQL},
      {Error::read_only(), VORLAKDB_STATUS_READ_ONLY},
      {Error::with_pair(ErrorKind::ColumnNotFound, "t", "a"), VORLAKDB_STATUS_COLUMN_NOT_FOUND},
      {Error::with_pair(ErrorKind::IndexNotFound, "t", "a"), VORLAKDB_STATUS_INDEX_NOT_FOUND},
      {Error::with_text(ErrorKind::MemoryLimit, "m"), VORLAKDB_STATUS_MEMORY_LIMIT},
      {Error::with_text(ErrorKind::CommitUnknown, "u"), VORLAKDB_STATUS_COMMIT_UNKNOWN},
      {Error::with_text(ErrorKind::QueryInterrupted, "q"), VORLAKDB_STATUS_QUERY_INTERRUPTED},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kErrorKindCount));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.status, static_cast<int32_t>(i) + 1);
    g_throw = [&] { throw c.error; };
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_query(db_, "SELECT a FROM t", &out), c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::string(vorlakdb_last_error()), c.error.display());
  }
}

// Anything but an engine error is an internal fault: 100, the fixed text,
// no out argument written, on every working function.
TEST_F(FaultTest, AnyOtherExceptionIsAPanicOnEveryFunction) {
  VorlakDbTxn* txn = nullptr;
  VorlakDbSnapshot* snap = nullptr;
  ASSERT_EQ(vorlakdb_txn_begin(db_, &txn), 0);
  ASSERT_EQ(vorlakdb_snapshot_open(db_, &snap), 0);

  char* out = nullptr;
  uint8_t flag = 7;
  uint64_t version = 7;
  VorlakDbTxn* new_txn = nullptr;
  VorlakDbSnapshot* new_snap = nullptr;
  Db* new_db = nullptr;
  const std::string path = dir_.file("other");
  const std::function<int32_t()> calls[] = {
      [&] { return vorlakdb_open(path.c_str(), nullptr, &new_db); },
      [&] { return vorlakdb_query(db_, "SELECT a FROM t", &out); },
      [&] { return vorlakdb_query_params(db_, "SELECT a FROM t", "[]", &out); },
      [&] { return vorlakdb_checkpoint(db_); },
      [&] { return vorlakdb_txn_begin(db_, &new_txn); },
      [&] { return vorlakdb_txn_query_params(txn, "SELECT a FROM t", "[]", &out); },
      [&] { return vorlakdb_txn_insert(txn, "t", "{}", &out); },
      [&] { return vorlakdb_txn_get(txn, "t", "x", &out); },
      [&] { return vorlakdb_txn_update(txn, "t", "x", "{}"); },
      [&] { return vorlakdb_txn_delete(txn, "t", "x", &flag); },
      [&] { return vorlakdb_txn_commit(txn, &version); },
      [&] { return vorlakdb_txn_rollback(txn); },
      [&] { return vorlakdb_snapshot_open(db_, &new_snap); },
      [&] { return vorlakdb_snapshot_get(db_, snap, "t", "x", &out); },
      [&] { return vorlakdb_snapshot_scan(db_, snap, "t", &out); },
  };
  const std::function<void()> throws[] = {
      [] { throw std::runtime_error("inner detail"); },
      [] { throw std::bad_alloc(); },
      [] { throw 42; },
  };
  for (const auto& thrower : throws) {
    for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(i);
      g_throw = thrower;
      EXPECT_EQ(calls[i](), VORLAKDB_STATUS_PANIC);
      EXPECT_STREQ(vorlakdb_last_error(), "internal panic in vorlakdb (please report)");
    }
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(new_txn, nullptr);
  EXPECT_EQ(new_snap, nullptr);
  EXPECT_EQ(new_db, nullptr);

  // The transaction is still open and usable once the faults stop.
  g_throw = nullptr;
  ASSERT_EQ(vorlakdb_txn_insert(txn, "t", "{\"id\":\"k\",\"a\":\"v\"}", &out), 0) << vorlakdb_last_error();
  vorlakdb_free_string(out);
  ASSERT_EQ(vorlakdb_txn_commit(txn, &version), 0) << vorlakdb_last_error();

  // The close functions free their handle even when the release faults
  // (the leak checker of the sanitizer build would see it otherwise).
  g_throw = [] { throw std::logic_error("release"); };
  EXPECT_EQ(vorlakdb_txn_close(txn), VORLAKDB_STATUS_PANIC);
  EXPECT_EQ(vorlakdb_snapshot_close(snap), VORLAKDB_STATUS_PANIC);
  EXPECT_STREQ(vorlakdb_last_error(), "internal panic in vorlakdb (please report)");
  // Functions that return no status run no guarded body.
  EXPECT_STREQ(vorlakdb_version(), "0.0.1");
  vorlakdb_free_string(nullptr);
}

TEST_F(FaultTest, ClosingTheDatabaseFreesItWhenTheReleaseFaults) {
  Db* other = nullptr;
  ASSERT_EQ(vorlakdb_open(dir_.file("second").c_str(), nullptr, &other), 0);
  g_throw = [] { throw std::runtime_error("close"); };
  EXPECT_EQ(vorlakdb_close(other), VORLAKDB_STATUS_PANIC);
  g_throw = nullptr;
  // The directory is unlocked again: its handle was dropped.
  ASSERT_EQ(vorlakdb_open(dir_.file("second").c_str(), nullptr, &other), 0) << vorlakdb_last_error();
  EXPECT_EQ(vorlakdb_close(other), 0);
}

// A fault inside the close sequence itself (not in the frame around it)
// reaches the caller as the panic status with its fixed text, and the
// handle is freed all the same: the directory's lock is released.
TEST_F(FaultTest, FaultInTheCloseSequenceIsReported) {
  Db* other = nullptr;
  ASSERT_EQ(vorlakdb_open(dir_.file("third").c_str(), nullptr, &other), 0);
  char* out = nullptr;
  ASSERT_EQ(vorlakdb_query(other, "CREATE TABLE t (a text)", &out), 0);
  vorlakdb_free_string(out);
  db::testing_hooks::set_during_close([] { throw std::runtime_error("close sequence"); });
  const int32_t status = vorlakdb_close(other);
  db::testing_hooks::set_during_close(nullptr);
  EXPECT_EQ(status, VORLAKDB_STATUS_PANIC);
  EXPECT_STREQ(vorlakdb_last_error(), "internal panic in vorlakdb (please report)");
  ASSERT_EQ(vorlakdb_open(dir_.file("third").c_str(), nullptr, &other), 0) << vorlakdb_last_error();
  ASSERT_EQ(vorlakdb_query(other, "SELECT a FROM t", &out), 0) << vorlakdb_last_error();
  vorlakdb_free_string(out);
  EXPECT_EQ(vorlakdb_close(other), 0);
}

}  // namespace capi_fault_test
}  // namespace
}  // namespace vorlakdb::capi
