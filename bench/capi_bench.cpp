// The C interface beside SQLite's, in one process, on the same machine and
// file system:
//
//   PointSelect_Capi     SELECT * ... WHERE id = ? through
//                        vorlakdb_query_params, the JSON result freed each
//                        time (the parameter text built each time too)
//   PointSelect_Sqlite   the same row through one prepared statement (bind,
//                        sqlite3_step, reset), the row built as JSON text
//   TxnPointSelect_Capi  the SELECT of PointSelect_Capi through
//                        vorlakdb_txn_query_params, inside one open
//                        transaction, on the same 100,000 rows
//   TxnGet_Capi          the same record through vorlakdb_txn_get in that
//                        kind of transaction
//   InsertFast_Capi      one-row INSERT with parameters under fast
//                        durability, each its own transaction
//   InsertFast_Sqlite    one-row INSERT through a prepared statement in WAL
//                        mode with synchronous=OFF, each its own transaction
//   InsertSafe_Capi/16   16 threads, each running one-row insert
//                        transactions (begin, insert, commit, close) under
//                        safe durability
//   RawFsync             append 64 bytes to a file and fsync it, one thread:
//                        the device's sync rate
//
// Every benchmark counts wall-clock time. Compare items_per_second: PointSelect_Capi with PointSelect_Sqlite,
// InsertFast_Capi with InsertFast_Sqlite, InsertSafe_Capi/16 with RawFsync; TxnPointSelect_Capi with
// TxnGet_Capi and PointSelect_Capi (what one record costs on each road).
// The databases live under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vorlakdb.h"

namespace {

constexpr int64_t kRows = 100'000;

std::string scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlakdb_capi_bench_" +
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

void lite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

void lite_exec(sqlite3* db, const char* sql) {
  lite_check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

std::string row_id(int64_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "id%010" PRId64, n);
  return buf;
}

// The next row of a fixed pseudo-random sequence over the kRows rows.
int64_t next_row(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<int64_t>((state >> 33) % kRows);
}

const char* kCities[] = {"Oslo", "Lisbon", "Tallinn", "Bergen", "Porto"};

// Lots of room for the in-memory deltas: without checkpoints every insert
// stays in memory until close.
const char* kBigMemory =
    "\"memory\":{\"total_memory_bytes\":17179869184,\"index_delta_pool_bytes\":4294967296,"
    "\"maintenance_pool_bytes\":4294967296}";

std::string options(const char* durability) {
  return std::string("{\"durability\":\"") + durability + "\"," + kBigMemory + "}";
}

// ---------------------------------------------------------------------------
// Point SELECT

struct SelectFixture {
  SelectFixture() {
    dir = scratch_dir("select");
    check(vorlakdb_open((dir + "/vorlak").c_str(), options("fast").c_str(), &db), "open");
    char* out = nullptr;
    check(vorlakdb_query(db, "CREATE TABLE bench (name text, qty int64, score float64, city text)", &out),
          "create");
    vorlakdb_free_string(out);

    check(sqlite3_open((dir + "/lite.db").c_str(), &lite) == SQLITE_OK ? 0 : 1, "sqlite open");
    lite_exec(lite, "PRAGMA journal_mode=WAL");
    lite_exec(lite, "PRAGMA synchronous=OFF");
    lite_exec(lite,
              "CREATE TABLE bench (id TEXT PRIMARY KEY, name TEXT, qty INTEGER, score REAL, city TEXT) "
              "WITHOUT ROWID");
    sqlite3_stmt* ins = nullptr;
    lite_check(sqlite3_prepare_v2(lite, "INSERT INTO bench VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr), lite,
               "prepare");
    lite_exec(lite, "BEGIN");

    VorlakDbTxn* txn = nullptr;
    for (int64_t n = 0; n < kRows; ++n) {
      if (txn == nullptr) check(vorlakdb_txn_begin(db, &txn), "begin");
      const std::string id = row_id(n);
      const std::string name = "user-" + std::to_string(n);
      const double score = static_cast<double>(n) / 8.0;
      char record[256];
      snprintf(record, sizeof record, "{\"id\":\"%s\",\"name\":\"%s\",\"qty\":%" PRId64 ",\"score\":%.3f,\"city\":\"%s\"}",
               id.c_str(), name.c_str(), n % 100, score, kCities[n % 5]);
      check(vorlakdb_txn_insert(txn, "bench", record, &out), "insert");
      vorlakdb_free_string(out);
      if (n % 10'000 == 9'999 || n == kRows - 1) {
        uint64_t version;
        check(vorlakdb_txn_commit(txn, &version), "commit");
        check(vorlakdb_txn_close(txn), "close");
        txn = nullptr;
      }
      sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, n % 100);
      sqlite3_bind_double(ins, 4, score);
      sqlite3_bind_text(ins, 5, kCities[n % 5], -1, SQLITE_STATIC);
      lite_check(sqlite3_step(ins), lite, "insert");
      sqlite3_reset(ins);
    }
    lite_exec(lite, "COMMIT");
    sqlite3_finalize(ins);
  }

  Db* db = nullptr;
  sqlite3* lite = nullptr;
  std::string dir;
};

SelectFixture& select_fixture() {
  static SelectFixture* f = new SelectFixture();
  return *f;
}

void BM_PointSelect_Capi(benchmark::State& state) {
  SelectFixture& f = select_fixture();
  uint64_t n = 1;
  size_t bytes = 0;
  char params[64];
  for (auto _ : state) {
    snprintf(params, sizeof params, "[\"%s\"]", row_id(next_row(n)).c_str());
    char* out = nullptr;
    check(vorlakdb_query_params(f.db, "SELECT * FROM bench WHERE id = ?", params, &out), "select");
    bytes += strlen(out);
    vorlakdb_free_string(out);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointSelect_Capi)->UseRealTime();

// The row as JSON text, the way an application hands it on.
void append_row_json(std::string& out, sqlite3_stmt* stmt) {
  out.append("{\"columns\":[");
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(sqlite3_column_name(stmt, i));
    out.push_back('"');
  }
  out.append("],\"rows\":[[");
  char buf[64];
  for (int i = 0; i < columns; ++i) {
    if (i > 0) out.push_back(',');
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(sqlite3_column_int64(stmt, i)));
        out.append(buf);
        break;
      case SQLITE_FLOAT:
        snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, i));
        out.append(buf);
        break;
      case SQLITE_TEXT:
        out.push_back('"');
        out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                   static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        out.push_back('"');
        break;
      default:
        out.append("null");
    }
  }
  out.append("]]}");
}

void BM_PointSelect_Sqlite(benchmark::State& state) {
  SelectFixture& f = select_fixture();
  sqlite3_stmt* stmt = nullptr;
  lite_check(sqlite3_prepare_v2(f.lite, "SELECT * FROM bench WHERE id = ?", -1, &stmt, nullptr), f.lite,
             "prepare");
  uint64_t n = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string id = row_id(next_row(n));
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::string text;
    while (sqlite3_step(stmt) == SQLITE_ROW) append_row_json(text, stmt);
    sqlite3_reset(stmt);
    bytes += text.size();
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointSelect_Sqlite)->UseRealTime();

// ---------------------------------------------------------------------------
// One record inside an open transaction: SQL against the record call

// Reads one row of the fixture per iteration through `read`, inside one
// open transaction, and frees the JSON it returns.
template <typename Read>
void read_in_transaction(benchmark::State& state, Read read) {
  SelectFixture& f = select_fixture();
  VorlakDbTxn* txn = nullptr;
  check(vorlakdb_txn_begin(f.db, &txn), "begin");
  uint64_t n = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    char* out = nullptr;
    check(read(txn, row_id(next_row(n)), &out), "read");
    bytes += strlen(out);
    vorlakdb_free_string(out);
  }
  benchmark::DoNotOptimize(bytes);
  check(vorlakdb_txn_close(txn), "close");
  state.SetItemsProcessed(state.iterations());
}

void BM_TxnPointSelect_Capi(benchmark::State& state) {
  read_in_transaction(state, [](VorlakDbTxn* txn, const std::string& id, char** out) {
    const std::string params = "[\"" + id + "\"]";
    return vorlakdb_txn_query_params(txn, "SELECT * FROM bench WHERE id = ?", params.c_str(), out);
  });
}
BENCHMARK(BM_TxnPointSelect_Capi)->UseRealTime();

void BM_TxnGet_Capi(benchmark::State& state) {
  read_in_transaction(state, [](VorlakDbTxn* txn, const std::string& id, char** out) {
    return vorlakdb_txn_get(txn, "bench", id.c_str(), out);
  });
}
BENCHMARK(BM_TxnGet_Capi)->UseRealTime();

// ---------------------------------------------------------------------------
// One-row INSERT, fast durability / synchronous=OFF

void BM_InsertFast_Capi(benchmark::State& state) {
  const std::string dir = scratch_dir("insert_fast");
  Db* db = nullptr;
  check(vorlakdb_open((dir + "/vorlak").c_str(), options("fast").c_str(), &db), "open");
  char* out = nullptr;
  check(vorlakdb_query(db, "CREATE TABLE t (name text, qty int64)", &out), "create");
  vorlakdb_free_string(out);
  int64_t n = 0;
  char params[96];
  for (auto _ : state) {
    snprintf(params, sizeof params, "[\"name-%" PRId64 "\", %" PRId64 "]", n, n % 100);
    ++n;
    check(vorlakdb_query_params(db, "INSERT INTO t (name, qty) VALUES (?, ?)", params, &out), "insert");
    vorlakdb_free_string(out);
  }
  state.SetItemsProcessed(state.iterations());
  // After the loop: not timed.
  check(vorlakdb_close(db), "close");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InsertFast_Capi)->UseRealTime();

void BM_InsertFast_Sqlite(benchmark::State& state) {
  const std::string dir = scratch_dir("insert_fast_lite");
  sqlite3* lite = nullptr;
  if (sqlite3_open((dir + "/lite.db").c_str(), &lite) != SQLITE_OK) std::abort();
  lite_exec(lite, "PRAGMA journal_mode=WAL");
  lite_exec(lite, "PRAGMA synchronous=OFF");
  lite_exec(lite, "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT, qty INTEGER) WITHOUT ROWID");
  sqlite3_stmt* stmt = nullptr;
  lite_check(sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?, ?)", -1, &stmt, nullptr), lite, "prepare");
  int64_t n = 0;
  char name[64];
  for (auto _ : state) {
    // A generated key, as the engine generates one for each record.
    const std::string id = row_id(n);
    snprintf(name, sizeof name, "name-%" PRId64, n);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, n % 100);
    ++n;
    lite_check(sqlite3_step(stmt), lite, "insert");
    sqlite3_reset(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(stmt);
  sqlite3_close(lite);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InsertFast_Sqlite)->UseRealTime();

// ---------------------------------------------------------------------------
// Safe durability, 16 threads, against the raw sync rate

void BM_InsertSafe_Capi(benchmark::State& state) {
  static Db* db = nullptr;
  static std::string dir;
  static std::atomic<int64_t> next{0};
  if (state.thread_index() == 0) {
    dir = scratch_dir("insert_safe");
    check(vorlakdb_open((dir + "/vorlak").c_str(), options("safe").c_str(), &db), "open");
    char* out = nullptr;
    check(vorlakdb_query(db, "CREATE TABLE t (name text, qty int64)", &out), "create");
    vorlakdb_free_string(out);
  }
  char record[96];
  for (auto _ : state) {
    const int64_t n = next.fetch_add(1, std::memory_order_relaxed);
    snprintf(record, sizeof record, "{\"name\":\"name-%" PRId64 "\",\"qty\":%" PRId64 "}", n, n % 100);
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
    // Thread 0 leaves the loop after every thread has finished it.
    check(vorlakdb_close(db), "close");
    db = nullptr;
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_InsertSafe_Capi)->UseRealTime()->Threads(16);

void BM_RawFsync(benchmark::State& state) {
  const std::string dir = scratch_dir("fsync");
  const int fd = ::open((dir + "/append").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) std::abort();
  const std::string record(64, 'x');
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
    if (::fsync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawFsync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
