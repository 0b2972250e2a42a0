// Durable one-row commits beside the peers, in one process, on the same
// file system:
//
//   Commit_Vorlak/threads:N   one-row insert transactions through the C
//                             interface (begin, insert, commit, close) under
//                             safe durability
//   Commit_RocksDb/threads:N  one Put per write with WriteOptions::sync
//   Commit_Sqlite/threads:N   one-row INSERT per transaction in WAL mode with
//                             synchronous=FULL; the threads share one
//                             connection in serialized mode
//
// N is 1 and 16. Every benchmark counts wall-clock time; compare
// items_per_second, and with capi_bench's RawFsync, the device's sync rate. The databases live under $TMPDIR (or /tmp) and are
// removed afterwards.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vorlakdb.h"

namespace {

std::string scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlakdb_commit_peers_" +
                    std::to_string(getpid()) + "_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void check(int32_t status, const char* what) {
  if (status != VORLAKDB_STATUS_OK) {
    fprintf(stderr, "%s: %d %s\n", what, static_cast<int>(status), vorlakdb_last_error());
    std::abort();
  }
}

void check_rocks(const rocksdb::Status& s, const char* what) {
  if (!s.ok()) {
    fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::abort();
  }
}

void check_lite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The same payload for every peer: a name and a quantity.
int format_record(char* buf, size_t size, int64_t n) {
  return snprintf(buf, size, "{\"name\":\"name-%" PRId64 "\",\"qty\":%" PRId64 "}", n, n % 100);
}

// Shared by the threads of one run; thread 0 sets it up before the loop and
// tears it down after every thread has left it.
std::atomic<int64_t> g_next{0};
std::string g_dir;

void BM_Commit_Vorlak(benchmark::State& state) {
  static Db* db = nullptr;
  if (state.thread_index() == 0) {
    g_dir = scratch_dir("vorlak");
    check(vorlakdb_open((g_dir + "/db").c_str(), "{\"durability\":\"safe\"}", &db), "open");
    char* out = nullptr;
    check(vorlakdb_query(db, "CREATE TABLE t (name text, qty int64)", &out), "create");
    vorlakdb_free_string(out);
  }
  char record[96];
  for (auto _ : state) {
    format_record(record, sizeof record, g_next.fetch_add(1, std::memory_order_relaxed));
    VorlakDbTxn* txn = nullptr;
    check(vorlakdb_txn_begin(db, &txn), "begin");
    char* out = nullptr;
    check(vorlakdb_txn_insert(txn, "t", record, &out), "insert");
    vorlakdb_free_string(out);
    uint64_t version;
    check(vorlakdb_txn_commit(txn, &version), "commit");
    check(vorlakdb_txn_close(txn), "close");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    check(vorlakdb_close(db), "close");
    db = nullptr;
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_Commit_Vorlak)->UseRealTime()->Threads(1)->Threads(16);

void BM_Commit_RocksDb(benchmark::State& state) {
  static rocksdb::DB* db = nullptr;
  if (state.thread_index() == 0) {
    g_dir = scratch_dir("rocks");
    rocksdb::Options options;
    options.create_if_missing = true;
    check_rocks(rocksdb::DB::Open(options, g_dir + "/db", &db), "open");
  }
  rocksdb::WriteOptions sync;
  sync.sync = true;
  char key[32];
  char record[96];
  for (auto _ : state) {
    const int64_t n = g_next.fetch_add(1, std::memory_order_relaxed);
    snprintf(key, sizeof key, "k%016" PRId64, n);
    const int len = format_record(record, sizeof record, n);
    check_rocks(db->Put(sync, key, rocksdb::Slice(record, static_cast<size_t>(len))), "put");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete db;
    db = nullptr;
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_Commit_RocksDb)->UseRealTime()->Threads(1)->Threads(16);

void BM_Commit_Sqlite(benchmark::State& state) {
  static sqlite3* db = nullptr;
  if (state.thread_index() == 0) {
    g_dir = scratch_dir("sqlite");
    check_lite(sqlite3_open_v2((g_dir + "/lite.db").c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
               db, "open");
    check_lite(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
    check_lite(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db, "full");
    check_lite(sqlite3_exec(db, "CREATE TABLE t (name text, qty integer)", nullptr, nullptr, nullptr), db,
               "create");
  }
  // Each thread prepares its own statement on the shared connection, in its
  // first iteration (the connection exists only once the loop has begun);
  // the connection's mutex serializes the steps, and each INSERT is its own
  // transaction.
  sqlite3_stmt* insert = nullptr;
  char name[32];
  for (auto _ : state) {
    if (insert == nullptr) {
      check_lite(sqlite3_prepare_v2(db, "INSERT INTO t (name, qty) VALUES (?, ?)", -1, &insert, nullptr), db,
                 "prepare");
    }
    const int64_t n = g_next.fetch_add(1, std::memory_order_relaxed);
    snprintf(name, sizeof name, "name-%" PRId64, n);
    sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, n % 100);
    check_lite(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sqlite3_close(db);
    db = nullptr;
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_Commit_Sqlite)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace

BENCHMARK_MAIN();
