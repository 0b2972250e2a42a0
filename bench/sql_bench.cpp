// SQL statements through the engine and through SQLite, on the same data in
// the same process.
//
//   PointSelect     SELECT * ... WHERE id = ? with a parameter: the engine
//                   through the parameterised road (query permit, parse
//                   cache, binding, execution); SQLite through one prepared
//                   statement, bound and reset per call
//   Insert100k      100,000 ten-column rows inserted in one transaction by
//                   one parameterised INSERT per row
//   FilterNoIndex   SELECT * ... WHERE qty = ? over 1,000,000 rows, qty not
//                   indexed (1% of the rows match)
//   FilterRange     SELECT * ... WHERE score > ? over the same rows, a full
//                   scan with a comparison per row (1% match)
//   FilterIndex     FilterNoIndex again after CREATE INDEX on qty
//
// Both databases are loaded once, before the first benchmark that needs
// them, with the same rows. Compare items_per_second of the Vorlak and
// Sqlite variant of each benchmark.
//
// The engine runs every line in two states of the same database, one after
// the other: first with the rows in the in-memory deltas (no checkpoint
// runs during the load: checkpoint_wal_bytes is set out of reach), then,
// under the names ending in _Ckpt, after an explicit checkpoint has moved
// them to segment files and paged runs, the state a database is in once its
// first checkpoint ran. A _Ckpt benchmark checkpoints before it starts
// (untimed), so that the rows an earlier benchmark added are checkpointed
// too; a delta benchmark run after the checkpoint reports an error. SQLite
// runs once, in the delta part; both states compare with it.
//
// Insert100k also reports peak_rss_MiB: the most resident memory the
// insert added, the peak (VmHWM) during it minus the resident size (VmRSS)
// just before it (after malloc_trim and a reset of the high-water mark), for
// the engine and SQLite alike.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql_bench_util.h"

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "sql/dispatch.h"
#include "sql/exec.h"
#include "sql/parse_cache.h"
#include "sql/query_output.h"
#include "sql/txn_exec.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using bench::check;
using bench::consume_row;
using bench::status_bytes;
using bench::TempRoot;

const int64_t kRows = bench::rows_from_env(100'000);
constexpr int64_t kInsertRows = 100'000;

const char* kCreate =
    "CREATE TABLE bench (amount int64, qty int64, ts int64, score float64, ratio float64, "
    "name text, city text, code text, flag int64, rank int64)";
const char* kInsert =
    "INSERT INTO bench (id, amount, qty, ts, score, ratio, name, city, code, flag, rank) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string row_id(int64_t n) {
  std::string s = std::to_string(n);
  return "id" + std::string(10 - s.size(), '0') + s;
}

// The eleven parameters of row n (its id first).
std::vector<Value> row_values(int64_t n) {
  static const char* kCities[] = {"Oslo", "Lisbon", "Tallinn", "Bergen", "Porto"};
  return {Value::text(row_id(n)),
          Value::int64(n * 37),
          Value::int64(n % 100),
          Value::int64(1'700'000'000'000 + n),
          Value::float64(static_cast<double>(n) / 7.0),
          Value::float64(0.25),
          Value::text("user-" + std::to_string(n % 100000)),
          Value::text(kCities[n % 5]),
          Value::text("C" + std::to_string(n % 1000)),
          Value::int64(n % 3),
          Value::int64(n % 1000)};
}

void bind_values(sqlite3_stmt* stmt, const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    const int at = static_cast<int>(i) + 1;
    switch (v.tag()) {
      case Value::Tag::Int64: sqlite3_bind_int64(stmt, at, v.as_int64()); break;
      case Value::Tag::Float64: sqlite3_bind_double(stmt, at, v.as_float64()); break;
      case Value::Tag::Text:
        sqlite3_bind_text(stmt, at, v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_STATIC);
        break;
      default: sqlite3_bind_null(stmt, at);
    }
  }
}

// Inserts rows [from, to) through SQL with parameters in one transaction:
// per row, the statement from the parse cache (its shared tree, as every
// call with SQL text gets it), the parameters checked against it and taken
// in place of its placeholders.
void engine_insert(const db::Db& db, const std::string& sql, int64_t from, int64_t to) {
  db::Txn txn = db.begin();
  const int64_t now = sql::exec::current_timestamp_micros();
  for (int64_t n = from; n < to; ++n) {
    const std::shared_ptr<const sql::ast::Statement> statement = sql::parser::parse_shared(sql);
    const auto& insert = std::get<sql::ast::Statement::Insert>(statement->v);
    const std::vector<Value> params = row_values(n);
    sql::exec::check_insert_parameters(insert, params);
    sql::exec::exec_insert_txn_positional(txn, insert, params, now, false);
  }
  std::move(txn).commit();
}

void sqlite_insert(sqlite3* db, const std::string& sql, int64_t from, int64_t to) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, "prepare");
  for (int64_t n = from; n < to; ++n) {
    const std::vector<Value> values = row_values(n);
    bind_values(stmt, values);
    check(sqlite3_step(stmt), db, "insert");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

struct Fixture {
  TempRoot root;
  std::optional<db::Db> engine;
  sqlite3* lite = nullptr;
  bool qty_indexed = false;
  bool checkpointed = false;

  Fixture() {
    const std::string path = root.path() + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), nullptr); }
    // Without checkpoints the million rows stay in the in-memory deltas.
    db::DbOptions options;
    options.memory.total_memory_bytes = uint64_t{8} << 30;
    options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
    options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
    options.checkpoint_wal_bytes = UINT64_MAX;
    engine.emplace(db::open_with(path, options).db);
    engine->query(kCreate);
    for (int64_t n = 0; n < kRows; n += 50'000) engine_insert(*engine, kInsert, n, n + 50'000);

    check(sqlite3_open((root.path() + "/lite.db").c_str(), &lite), lite, "open");
    check(sqlite3_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144",
                       nullptr, nullptr, nullptr),
          lite, "pragma");
    check(sqlite3_exec(lite,
                       "CREATE TABLE bench (id TEXT PRIMARY KEY, amount INTEGER, qty INTEGER, ts INTEGER, "
                       "score REAL, ratio REAL, name TEXT, city TEXT, code TEXT, flag INTEGER, rank INTEGER)",
                       nullptr, nullptr, nullptr),
          lite, "create");
    sqlite_insert(lite, kInsert, 0, kRows);
  }
  ~Fixture() { sqlite3_close(lite); }

  void index_qty() {
    if (qty_indexed) return;
    engine->query("CREATE INDEX ON bench (qty)");
    check(sqlite3_exec(lite, "CREATE INDEX bench_qty ON bench (qty)", nullptr, nullptr, nullptr), lite, "index");
    qty_indexed = true;
  }
};

// The state of the engine's rows a benchmark runs in.
enum class RowState { Delta, Checkpointed };

// Destroyed at exit, which closes both databases and removes their files.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixture with its engine in `state` (checkpointing it, untimed, for
// Checkpointed); nothing, and the benchmark's error set, when a delta
// benchmark runs after the checkpoint.
Fixture* fixture_at(benchmark::State& state, RowState rows) {
  Fixture& f = fixture();
  if (rows == RowState::Checkpointed) {
    f.engine->checkpoint();
    f.checkpointed = true;
  } else if (f.checkpointed) {
    state.SkipWithError("a delta-state benchmark must run before the checkpointed ones");
    return nullptr;
  }
  return &f;
}

// Hands freed heap pages back and sets VmHWM to the current resident size;
// returns that size, or -1 when the reset is refused.
int64_t start_peak_rss() {
  malloc_trim(0);
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return -1;
  const bool ok = std::fputs("5", f) >= 0;
  if (std::fclose(f) != 0 || !ok) return -1;
  return status_bytes("VmRSS");
}

// The resident memory added, at its peak, since `start_peak_rss` returned
// `before`.
int64_t peak_rss_added(int64_t before) { return status_bytes("VmHWM") - before; }

void report_peak_rss(benchmark::State& state, int64_t peak) {
  if (peak < 0) {
    state.SetLabel("peak RSS not measured: /proc/self/clear_refs refused");
    return;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void point_select_engine(benchmark::State& state, RowState rows_at) {
  Fixture* f = fixture_at(state, rows_at);
  if (f == nullptr) return;
  const db::Db& db = *f->engine;
  uint64_t n = 1;
  int64_t rows = 0;
  std::vector<Value> params(1);
  for (auto _ : state) {
    n = n * 6364136223846793005ULL + 1442695040888963407ULL;
    params[0] = Value::text(row_id(static_cast<int64_t>((n >> 33) % kRows)));
    const memory::MemoryPermit permit = db.acquire_query_memory();
    const sql::exec::QueryOutput out =
        sql::exec::execute_positional(db, "SELECT * FROM bench WHERE id = ?", params);
    rows += static_cast<int64_t>(out.rows().rows.size());
  }
  if (rows != static_cast<int64_t>(state.iterations())) state.SkipWithError("a row was missing");
  state.SetItemsProcessed(state.iterations());
}

void BM_PointSelect_Sqlite(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(f.lite, "SELECT * FROM bench WHERE id = ?", -1, &stmt, nullptr), f.lite, "prepare");
  uint64_t n = 1;
  int64_t sum = 0;
  for (auto _ : state) {
    n = n * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::string id = row_id(static_cast<int64_t>((n >> 33) % kRows));
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += consume_row(stmt);
    sqlite3_reset(stmt);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

void insert_engine(benchmark::State& state, RowState rows_at) {
  Fixture* f = fixture_at(state, rows_at);
  if (f == nullptr) return;
  // Across repetitions and states too: every round inserts into a table of
  // its own.
  static int round = 0;
  int64_t peak = 0;
  bool measured = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string table = "ins" + std::to_string(round++);
    f->engine->query(std::string(kCreate).replace(13, 5, table));
    std::string sql = kInsert;
    sql.replace(12, 5, table);
    const int64_t before = start_peak_rss();
    state.ResumeTiming();
    engine_insert(*f->engine, sql, 0, kInsertRows);
    state.PauseTiming();
    if (before < 0) {
      measured = false;
    } else {
      peak = std::max(peak, peak_rss_added(before));
    }
    state.ResumeTiming();
  }
  report_peak_rss(state, measured ? peak : -1);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void BM_Insert100k_Sqlite(benchmark::State& state) {
  Fixture& f = fixture();
  static int round = 0;
  int64_t peak = 0;
  bool measured = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string table = "ins" + std::to_string(round++);
    check(sqlite3_exec(f.lite,
                       ("CREATE TABLE " + table +
                        " (id TEXT PRIMARY KEY, amount INTEGER, qty INTEGER, ts INTEGER, score REAL, ratio REAL, "
                        "name TEXT, city TEXT, code TEXT, flag INTEGER, rank INTEGER)")
                           .c_str(),
                       nullptr, nullptr, nullptr),
          f.lite, "create");
    std::string sql = kInsert;
    sql.replace(12, 5, table);
    const int64_t before = start_peak_rss();
    state.ResumeTiming();
    sqlite_insert(f.lite, sql, 0, kInsertRows);
    state.PauseTiming();
    if (before < 0) {
      measured = false;
    } else {
      peak = std::max(peak, peak_rss_added(before));
    }
    state.ResumeTiming();
  }
  report_peak_rss(state, measured ? peak : -1);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void run_engine_filter(benchmark::State& state, RowState rows_at, const char* sql, Value param,
                       size_t expected) {
  Fixture* f = fixture_at(state, rows_at);
  if (f == nullptr) return;
  const db::Db& db = *f->engine;
  const std::vector<Value> params = {std::move(param)};
  for (auto _ : state) {
    const memory::MemoryPermit permit = db.acquire_query_memory();
    const sql::exec::QueryOutput out = sql::exec::execute_positional(db, sql, params);
    if (out.rows().rows.size() != expected) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void run_sqlite_filter(benchmark::State& state, const char* sql, Value param, size_t expected) {
  Fixture& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(f.lite, sql, -1, &stmt, nullptr), f.lite, "prepare");
  int64_t sum = 0;
  for (auto _ : state) {
    bind_values(stmt, {param});
    size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += consume_row(stmt);
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != expected) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kRows);
}

const char* kByQty = "SELECT * FROM bench WHERE qty = ?";
const char* kByScore = "SELECT * FROM bench WHERE score > ?";
const double kScoreCut = static_cast<double>(kRows - kRows / 100) / 7.0;

void filter_no_index_engine(benchmark::State& state, RowState rows_at) {
  run_engine_filter(state, rows_at, kByQty, Value::int64(42), kRows / 100);
}
void BM_FilterNoIndex_Sqlite(benchmark::State& state) {
  run_sqlite_filter(state, kByQty, Value::int64(42), kRows / 100);
}

void filter_range_engine(benchmark::State& state, RowState rows_at) {
  run_engine_filter(state, rows_at, kByScore, Value::float64(kScoreCut), kRows / 100 - 1);
}
void BM_FilterRange_Sqlite(benchmark::State& state) {
  run_sqlite_filter(state, kByScore, Value::float64(kScoreCut), kRows / 100 - 1);
}

void filter_index_engine(benchmark::State& state, RowState rows_at) {
  Fixture* f = fixture_at(state, rows_at);
  if (f == nullptr) return;
  // An index created after the checkpoint lives in the delta: checkpoint
  // it too.
  if (!f->qty_indexed) {
    f->index_qty();
    if (rows_at == RowState::Checkpointed) f->engine->checkpoint();
  }
  run_engine_filter(state, rows_at, kByQty, Value::int64(42), kRows / 100);
}
void BM_FilterIndex_Sqlite(benchmark::State& state) {
  fixture().index_qty();
  run_sqlite_filter(state, kByQty, Value::int64(42), kRows / 100);
}

// Registered in the order they run: the delta state with SQLite beside it,
// then the checkpointed state.
void BM_PointSelect_Vorlak(benchmark::State& state) { point_select_engine(state, RowState::Delta); }
void BM_Insert100k_Vorlak(benchmark::State& state) { insert_engine(state, RowState::Delta); }
void BM_FilterNoIndex_Vorlak(benchmark::State& state) { filter_no_index_engine(state, RowState::Delta); }
void BM_FilterRange_Vorlak(benchmark::State& state) { filter_range_engine(state, RowState::Delta); }
void BM_FilterIndex_Vorlak(benchmark::State& state) { filter_index_engine(state, RowState::Delta); }
void BM_PointSelect_Vorlak_Ckpt(benchmark::State& state) { point_select_engine(state, RowState::Checkpointed); }
void BM_Insert100k_Vorlak_Ckpt(benchmark::State& state) { insert_engine(state, RowState::Checkpointed); }
void BM_FilterNoIndex_Vorlak_Ckpt(benchmark::State& state) {
  filter_no_index_engine(state, RowState::Checkpointed);
}
void BM_FilterRange_Vorlak_Ckpt(benchmark::State& state) { filter_range_engine(state, RowState::Checkpointed); }
void BM_FilterIndex_Vorlak_Ckpt(benchmark::State& state) { filter_index_engine(state, RowState::Checkpointed); }

BENCHMARK(BM_PointSelect_Vorlak);
BENCHMARK(BM_PointSelect_Sqlite);
BENCHMARK(BM_Insert100k_Vorlak)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterNoIndex_Vorlak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterNoIndex_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRange_Vorlak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRange_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterIndex_Vorlak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterIndex_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelect_Vorlak_Ckpt);
BENCHMARK(BM_Insert100k_Vorlak_Ckpt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterNoIndex_Vorlak_Ckpt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRange_Vorlak_Ckpt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterIndex_Vorlak_Ckpt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
