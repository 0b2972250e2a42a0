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
//   Pkg*            queries, loads and index builds on a generated package
//                   database (package_data.h): grouping by text columns with
//                   many and few groups, counts, hash and index joins, full
//                   scans with text filters; described with their fixture
//                   further down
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
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "package_data.h"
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
using bench::ProfiledSection;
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

// The state of the engine's rows a benchmark runs in. AfterWrites is the
// package database's third state (see `PkgFixture::apply_writes`).
enum class RowState { Delta, Checkpointed, AfterWrites };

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

// ---- The package database
//
// Lines named BM_Pkg*: the generated package database of package_data.h in
// both engines, with the same secondary indexes (packages: name unique,
// section, maintainer; depends: dep; files: pkg) and the same statements and
// parameters. The engine opens with fast durability and SQLite runs in WAL
// mode with synchronous=NORMAL: neither syncs at commit. Both are loaded
// once per process through SQL INSERT with parameters, 1,000 rows per
// transaction. Before the first line runs, and again after each checkpoint
// and reopen, every query's rows from the engine are compared with SQLite's
// (and with those of SQLite's NOT INDEXED form); a difference aborts the
// run. Each iteration checks the row count the comparison found.
//
// The engine's checkpointed state (_Vorlak_Ckpt) is the database after an
// explicit checkpoint, closed and opened again, as a user meets it in a new
// process. Lines that write (the loads, CREATE INDEX) leave it to be
// checkpointed and reopened again, untimed, before the next _Ckpt line.
//
// The third state, after writes (_Vorlak_Writes beside _Sqlite_Writes), is a
// working database: both engines gain indexes on depends (pkg) and packages
// (installed_size), a tenth of the packages are deleted with their
// dependency and file rows, about 1,400 packages change maintainer and
// popularity, and the engine is checkpointed and reopened. Its lines run
// last; the parameters are chosen again from the rows that remain.
//
// SQLite runs each query as written (_Sqlite) and, where it would read
// through an index that the engine's plan does not use (a GROUP BY over an
// indexed column, COUNT(*) over the smallest index, a range or IN on an
// indexed column), also with NOT INDEXED on that table (_SqliteScan): its
// own full scan of the same rows. For COUNT(*) over a whole table NOT
// INDEXED is not enough (SQLite then counts the cells of the table's b-tree
// without visiting its rows): its scan form adds a condition that holds on
// every row, which SQLite must test row by row. The engine hashes both joins without an
// index; SQLite would probe the id's or dep's index instead, and with NOT
// INDEXED on that table builds an automatic index on the other table's key,
// its counterpart of the hash join.

using bench::kDepends;
using bench::kFiles;
using bench::kPackages;
using bench::PackageData;

constexpr size_t kLoadBatch = 1000;

// The table names a load line puts in place of "packages", "depends" and
// "files" (which keep their column lists and indexes).
struct PkgNames {
  std::string packages = "packages";
  std::string depends = "depends";
  std::string files = "files";
};

std::vector<std::string> engine_package_ddl(const PkgNames& t) {
  return {"CREATE TABLE " + t.packages +
              " (name text, version text, section text, priority text, maintainer text, description text, "
              "source text, arch text, installed_size int64, size int64, essential int64, popcon int64)",
          "CREATE UNIQUE INDEX ON " + t.packages + " (name)",
          "CREATE INDEX ON " + t.packages + " (section)",
          "CREATE INDEX ON " + t.packages + " (maintainer)",
          "CREATE TABLE " + t.depends + " (pkg text, dep text, kind text)",
          "CREATE INDEX ON " + t.depends + " (dep)",
          "CREATE TABLE " + t.files + " (pkg text, path text, size int64)",
          "CREATE INDEX ON " + t.files + " (pkg)"};
}

std::vector<std::string> sqlite_package_ddl(const PkgNames& t) {
  return {"CREATE TABLE " + t.packages +
              " (id TEXT PRIMARY KEY, name TEXT, version TEXT, section TEXT, priority TEXT, maintainer TEXT, "
              "description TEXT, source TEXT, arch TEXT, installed_size INTEGER, size INTEGER, essential INTEGER, "
              "popcon INTEGER)",
          "CREATE UNIQUE INDEX " + t.packages + "_name ON " + t.packages + " (name)",
          "CREATE INDEX " + t.packages + "_section ON " + t.packages + " (section)",
          "CREATE INDEX " + t.packages + "_maintainer ON " + t.packages + " (maintainer)",
          "CREATE TABLE " + t.depends + " (pkg TEXT, dep TEXT, kind TEXT)",
          "CREATE INDEX " + t.depends + "_dep ON " + t.depends + " (dep)",
          "CREATE TABLE " + t.files + " (pkg TEXT, path TEXT, size INTEGER)",
          "CREATE INDEX " + t.files + "_pkg ON " + t.files + " (pkg)"};
}

std::string insert_packages_sql(const std::string& table) {
  return "INSERT INTO " + table +
         " (id, name, version, section, priority, maintainer, description, source, arch, installed_size, size, "
         "essential, popcon) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}
std::string insert_depends_sql(const std::string& table) {
  return "INSERT INTO " + table + " (pkg, dep, kind) VALUES (?, ?, ?)";
}
std::string insert_files_sql(const std::string& table) {
  return "INSERT INTO " + table + " (pkg, path, size) VALUES (?, ?, ?)";
}

// The parameters of row i of each table, as the engine takes them.
void package_params(const PackageData& d, size_t i, std::vector<Value>& out) {
  const bench::Package& p = d.packages[i];
  out.assign({Value::text(p.id), Value::text(p.name), Value::text(p.version), Value::text(p.section),
              Value::text(p.priority), Value::text(p.maintainer), Value::text(p.description),
              Value::text(p.source), Value::text(p.arch),
              p.installed_size ? Value::int64(*p.installed_size) : Value::null(), Value::int64(p.size),
              Value::int64(p.essential), Value::int64(p.popcon)});
}
void depend_params(const PackageData& d, size_t i, std::vector<Value>& out) {
  const bench::Depend& r = d.depends[i];
  out.assign({Value::text(d.packages[r.pkg].id), Value::text(r.dep), Value::text(r.kind)});
}
void file_params(const PackageData& d, size_t i, std::vector<Value>& out) {
  const bench::PackageFile& f = d.files[i];
  out.assign({Value::text(d.packages[f.pkg].id), Value::text(f.path), Value::int64(f.size)});
}

// The same rows bound to SQLite's statement straight from the data, as an
// application binds its own strings.
void bind_text(sqlite3_stmt* stmt, int at, const std::string& s) {
  sqlite3_bind_text(stmt, at, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}
void bind_package(sqlite3_stmt* stmt, const PackageData& d, size_t i) {
  const bench::Package& p = d.packages[i];
  const std::string* texts[] = {&p.id, &p.name, &p.version, &p.section, &p.priority,
                                &p.maintainer, &p.description, &p.source, &p.arch};
  for (int c = 0; c < 9; ++c) bind_text(stmt, c + 1, *texts[c]);
  if (p.installed_size) {
    sqlite3_bind_int64(stmt, 10, *p.installed_size);
  } else {
    sqlite3_bind_null(stmt, 10);
  }
  sqlite3_bind_int64(stmt, 11, p.size);
  sqlite3_bind_int64(stmt, 12, p.essential);
  sqlite3_bind_int64(stmt, 13, p.popcon);
}
void bind_depend(sqlite3_stmt* stmt, const PackageData& d, size_t i) {
  const bench::Depend& r = d.depends[i];
  bind_text(stmt, 1, d.packages[r.pkg].id);
  bind_text(stmt, 2, r.dep);
  sqlite3_bind_text(stmt, 3, r.kind, -1, SQLITE_STATIC);
}
void bind_file(sqlite3_stmt* stmt, const PackageData& d, size_t i) {
  const bench::PackageFile& f = d.files[i];
  bind_text(stmt, 1, d.packages[f.pkg].id);
  bind_text(stmt, 2, f.path);
  sqlite3_bind_int64(stmt, 3, f.size);
}

// Rows [0, n) through the SQL road with parameters, kLoadBatch rows per
// transaction: per row the statement from the parse cache, the parameters
// checked against it and taken in place of its placeholders.
void engine_load_rows(const db::Db& db, const std::string& sql, const PackageData& d, size_t n,
                      void (*params_of)(const PackageData&, size_t, std::vector<Value>&)) {
  std::vector<Value> params;
  for (size_t from = 0; from < n; from += kLoadBatch) {
    db::Txn txn = db.begin();
    const int64_t now = sql::exec::current_timestamp_micros();
    for (size_t i = from; i < std::min(n, from + kLoadBatch); ++i) {
      const std::shared_ptr<const sql::ast::Statement> statement = sql::parser::parse_shared(sql);
      const auto& insert = std::get<sql::ast::Statement::Insert>(statement->v);
      params_of(d, i, params);
      sql::exec::check_insert_parameters(insert, params);
      sql::exec::exec_insert_txn_positional(txn, insert, params, now, false);
    }
    std::move(txn).commit();
  }
}

// The same through one prepared statement, bound and reset per row.
void sqlite_load_rows(sqlite3* lite, const std::string& sql, const PackageData& d, size_t n,
                      void (*bind)(sqlite3_stmt*, const PackageData&, size_t)) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(lite, sql.c_str(), -1, &stmt, nullptr), lite, "prepare");
  for (size_t from = 0; from < n; from += kLoadBatch) {
    check(sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr), lite, "begin");
    for (size_t i = from; i < std::min(n, from + kLoadBatch); ++i) {
      bind(stmt, d, i);
      check(sqlite3_step(stmt), lite, "insert");
      sqlite3_reset(stmt);
    }
    check(sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr), lite, "commit");
  }
  sqlite3_finalize(stmt);
}

void sqlite_exec(sqlite3* lite, const std::string& sql) {
  check(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), lite, sql.c_str());
}

// The parameters a query cycles through, one set per iteration.
enum class PkgParams : uint8_t {
  None,
  RareDep,         // a dep named by 2-6 rows
  FileOwner,       // a package name with 2-8 files
  FileOwnerSome,   // a package name with 10-20 files
  FileOwnerId,     // a package id with 80-120 files
  Source,          // a source shared by 3-8 packages
  NameRange,
  Maintainer,      // a maintainer of 25-35 packages
  PopularDep,      // a dep named by 800-1,200 rows
};

// How the rows of the two engines are compared.
enum class PkgOrder : uint8_t {
  Exact,  // the same rows in the same order
  Any,    // the same rows in any order
  // ORDER BY n DESC LIMIT k without a tie-break: the same counts in the same
  // order, each row a true group (from `groups_sql` on SQLite)
  TopWithTies,
};

struct PkgQuery {
  const char* name;
  const char* sql;
  // SQLite's full-scan form of `sql`, or nullptr.
  const char* sqlite_scan;
  PkgParams params;
  PkgOrder order;
  const char* groups_sql;
  // The rows of the tables the query reads, for items_per_second.
  size_t rows_read;
  benchmark::TimeUnit unit;
};

const PkgQuery kPkgQueries[] = {
    {"DepTop", "SELECT dep, COUNT(*) AS n FROM depends GROUP BY dep ORDER BY n DESC, dep LIMIT 20",
     "SELECT dep, COUNT(*) AS n FROM depends NOT INDEXED GROUP BY dep ORDER BY n DESC, dep LIMIT 20",
     PkgParams::None, PkgOrder::Exact, nullptr, kDepends, benchmark::kMillisecond},
    {"DepHaving",
     "SELECT dep, COUNT(*) AS n FROM depends GROUP BY dep HAVING COUNT(*) > 1000 ORDER BY n DESC, dep LIMIT 20",
     "SELECT dep, COUNT(*) AS n FROM depends NOT INDEXED GROUP BY dep HAVING COUNT(*) > 1000 "
     "ORDER BY n DESC, dep LIMIT 20",
     PkgParams::None, PkgOrder::Exact, nullptr, kDepends, benchmark::kMillisecond},
    {"KindGroups", "SELECT kind, COUNT(*) AS n FROM depends GROUP BY kind", nullptr, PkgParams::None,
     PkgOrder::Any, nullptr, kDepends, benchmark::kMillisecond},
    {"SectionGroups", "SELECT section, COUNT(*) AS n FROM packages GROUP BY section",
     "SELECT section, COUNT(*) AS n FROM packages NOT INDEXED GROUP BY section", PkgParams::None, PkgOrder::Any,
     nullptr, kPackages, benchmark::kMillisecond},
    {"MaintainerTop", "SELECT maintainer, COUNT(*) AS n FROM packages GROUP BY maintainer ORDER BY n DESC LIMIT 20",
     "SELECT maintainer, COUNT(*) AS n FROM packages NOT INDEXED GROUP BY maintainer ORDER BY n DESC LIMIT 20",
     PkgParams::None, PkgOrder::TopWithTies, "SELECT maintainer, COUNT(*) FROM packages GROUP BY maintainer",
     kPackages, benchmark::kMillisecond},
    {"CountFiles", "SELECT COUNT(*) FROM files",
     "SELECT COUNT(*) FROM files NOT INDEXED WHERE size IS NOT NULL OR size IS NULL", PkgParams::None,
     PkgOrder::Exact, nullptr, kFiles, benchmark::kMillisecond},
    {"Counts", "SELECT COUNT(installed_size), COUNT(*), COUNT(DISTINCT section) FROM packages", nullptr,
     PkgParams::None, PkgOrder::Exact, nullptr, kPackages, benchmark::kMillisecond},
    {"JoinGroupSection",
     "SELECT p.section, COUNT(*) AS n FROM packages p JOIN depends d ON d.pkg = p.id GROUP BY p.section",
     "SELECT p.section, COUNT(*) AS n FROM packages p NOT INDEXED JOIN depends d ON d.pkg = p.id "
     "GROUP BY p.section",
     PkgParams::None, PkgOrder::Any, nullptr, kPackages + kDepends, benchmark::kMillisecond},
    {"HashJoinText", "SELECT COUNT(*) FROM depends d JOIN packages p ON d.dep = p.source",
     "SELECT COUNT(*) FROM depends d NOT INDEXED JOIN packages p ON d.dep = p.source", PkgParams::None,
     PkgOrder::Exact, nullptr, kPackages + kDepends, benchmark::kMillisecond},
    {"IndexJoinDep",
     "SELECT d.pkg, p.name, p.version FROM depends d JOIN packages p ON d.pkg = p.id WHERE d.dep = ?", nullptr,
     PkgParams::RareDep, PkgOrder::Any, nullptr, 1, benchmark::kMicrosecond},
    {"IndexJoinFiles",
     "SELECT p.version, f.path, f.size FROM packages p JOIN files f ON f.pkg = p.id WHERE p.name = ?", nullptr,
     PkgParams::FileOwner, PkgOrder::Any, nullptr, 1, benchmark::kMicrosecond},
    {"ScanSource", "SELECT name, version FROM packages WHERE source = ?", nullptr, PkgParams::Source,
     PkgOrder::Any, nullptr, kPackages, benchmark::kMillisecond},
    {"ScanNameRange", "SELECT name, version FROM packages WHERE name >= ? AND name < ?",
     "SELECT name, version FROM packages NOT INDEXED WHERE name >= ? AND name < ?", PkgParams::NameRange,
     PkgOrder::Any, nullptr, kPackages, benchmark::kMillisecond},
    {"ScanSectionIn", "SELECT name, version FROM packages WHERE section IN ('games', 'science', 'hamradio')",
     "SELECT name, version FROM packages NOT INDEXED WHERE section IN ('games', 'science', 'hamradio')",
     PkgParams::None, PkgOrder::Any, nullptr, kPackages, benchmark::kMillisecond},
    {"ScanNullSize", "SELECT name, version FROM packages WHERE installed_size IS NULL", nullptr, PkgParams::None,
     PkgOrder::Any, nullptr, kPackages, benchmark::kMillisecond},
    // Equality probes through secondary indexes, and the records they name.
    {"AntiJoinName", "SELECT COUNT(*) FROM depends d LEFT JOIN packages p ON p.name = d.dep WHERE p.id IS NULL",
     nullptr, PkgParams::None, PkgOrder::Exact, nullptr, kDepends, benchmark::kMillisecond},
    {"JoinKindSections",
     "SELECT d.kind, COUNT(*), COUNT(DISTINCT p.section) FROM depends d JOIN packages p ON p.name = d.dep "
     "GROUP BY d.kind",
     nullptr, PkgParams::None, PkgOrder::Any, nullptr, kDepends, benchmark::kMillisecond},
    {"LookupMaintainer", "SELECT id, maintainer FROM packages WHERE maintainer = ?", nullptr, PkgParams::Maintainer,
     PkgOrder::Any, nullptr, 1, benchmark::kMicrosecond},
    {"LookupDep1000", "SELECT pkg, kind FROM depends WHERE dep = ?", nullptr, PkgParams::PopularDep, PkgOrder::Any,
     nullptr, 1, benchmark::kMicrosecond},
    {"LookupFilesSorted", "SELECT path FROM files WHERE pkg = ? ORDER BY path COLLATE binary", nullptr,
     PkgParams::FileOwnerId, PkgOrder::Exact, nullptr, 1, benchmark::kMicrosecond},
    {"IndexJoinFilesLeft",
     "SELECT p.version, f.path FROM packages p LEFT JOIN files f ON f.pkg = p.id WHERE p.name = ?", nullptr,
     PkgParams::FileOwner, PkgOrder::Any, nullptr, 1, benchmark::kMicrosecond},
    {"IndexJoinFilesCond",
     "SELECT p.version, f.path, f.size FROM packages p JOIN files f ON f.pkg = p.id WHERE p.name = ? AND "
     "f.size > 100",
     nullptr, PkgParams::FileOwnerSome, PkgOrder::Any, nullptr, 1, benchmark::kMicrosecond},
};
constexpr size_t kPkgQueryCount = std::size(kPkgQueries);

// One result row as text, cells separated by \x1f; Null as \x01.
using TextRow = std::string;

void append_cell(std::string& row, const Value& v) {
  if (!row.empty()) row.push_back('\x1f');
  switch (v.tag()) {
    case Value::Tag::Null: row.push_back('\x01'); break;
    case Value::Tag::Int64: row += std::to_string(v.as_int64()); break;
    case Value::Tag::Text: row += v.as_text(); break;
    default: row += "<unexpected value kind>"; break;
  }
}

std::vector<TextRow> engine_text_rows(const sql::exec::QueryOutput& out) {
  std::vector<TextRow> rows;
  for (const std::vector<Value>& r : out.rows().rows) {
    TextRow row;
    for (const Value& v : r) append_cell(row, v);
    rows.push_back(std::move(row));
  }
  return rows;
}

void bind_params(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    const int at = static_cast<int>(i) + 1;
    if (v.tag() == Value::Tag::Text) {
      bind_text(stmt, at, v.as_text());
    } else if (v.tag() == Value::Tag::Int64) {
      sqlite3_bind_int64(stmt, at, v.as_int64());
    } else {
      sqlite3_bind_null(stmt, at);
    }
  }
}

std::vector<TextRow> sqlite_text_rows(sqlite3* lite, const char* sql, const std::vector<Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(lite, sql, -1, &stmt, nullptr), lite, "prepare");
  bind_params(stmt, params);
  std::vector<TextRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    TextRow row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c > 0) row.push_back('\x1f');
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: row.push_back('\x01'); break;
        case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_TEXT:
          row.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
          break;
        default: row += "<unexpected value kind>"; break;
      }
    }
    rows.push_back(std::move(row));
  }
  check(rc, lite, sql);
  sqlite3_finalize(stmt);
  return rows;
}

// The last cell of a text row (the count of the grouped queries).
std::string last_cell(const TextRow& row) { return row.substr(row.rfind('\x1f') + 1); }

// Whether `a` and `b` answer `q` alike; `groups` holds every group's row
// for TopWithTies.
bool same_answer(const PkgQuery& q, std::vector<TextRow> a, std::vector<TextRow> b,
                 const std::vector<TextRow>& groups) {
  switch (q.order) {
    case PkgOrder::Exact: return a == b;
    case PkgOrder::Any:
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      return a == b;
    case PkgOrder::TopWithTies: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (last_cell(a[i]) != last_cell(b[i])) return false;
      }
      for (const std::vector<TextRow>* side : {&a, &b}) {
        std::vector<TextRow> sorted = *side;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        for (const TextRow& row : sorted) {
          if (std::find(groups.begin(), groups.end(), row) == groups.end()) return false;
        }
      }
      return true;
    }
  }
  return false;
}

std::string show_rows(const std::vector<TextRow>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size() && i < 8; ++i) {
    std::string row = rows[i];
    std::replace(row.begin(), row.end(), '\x1f', '|');
    out += "  " + row + "\n";
  }
  if (rows.size() > 8) out += "  ... " + std::to_string(rows.size()) + " rows\n";
  return out;
}

struct PkgFixture {
  TempRoot root;
  PackageData data = PackageData::generate();
  std::string path = root.path() + "/db";
  db::DbOptions options;
  std::optional<db::Db> engine;
  sqlite3* lite = nullptr;
  // Per query: the parameter sets it cycles through (one empty set for a
  // query without parameters), and the row count of each.
  std::vector<std::vector<std::vector<Value>>> params;
  std::vector<std::vector<size_t>> rows;
  bool checkpointed = false;
  // Written since the last checkpoint and reopen.
  bool dirty = false;
  // In the after-writes state; per package, whether it was deleted there.
  bool written = false;
  std::vector<bool> deleted = std::vector<bool>(kPackages, false);

  PkgFixture() {
    { db::OpenedDb created = db::open_entry(path.c_str(), nullptr); }
    options.durability = db::Durability::Fast;
    options.memory.total_memory_bytes = uint64_t{8} << 30;
    options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
    options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
    options.memory.spill_directory = root.path() + "/spill";
    options.checkpoint_wal_bytes = UINT64_MAX;
    engine.emplace(db::open_with(path, options).db);
    const PkgNames names;
    for (const std::string& ddl : engine_package_ddl(names)) engine->query(ddl);
    engine_load_rows(*engine, insert_packages_sql(names.packages), data, kPackages, package_params);
    engine_load_rows(*engine, insert_depends_sql(names.depends), data, kDepends, depend_params);
    engine_load_rows(*engine, insert_files_sql(names.files), data, kFiles, file_params);

    check(sqlite3_open((root.path() + "/lite.db").c_str(), &lite), lite, "open");
    sqlite_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144");
    for (const std::string& ddl : sqlite_package_ddl(names)) sqlite_exec(lite, ddl);
    sqlite_load_rows(lite, insert_packages_sql(names.packages), data, kPackages, bind_package);
    sqlite_load_rows(lite, insert_depends_sql(names.depends), data, kDepends, bind_depend);
    sqlite_load_rows(lite, insert_files_sql(names.files), data, kFiles, bind_file);

    choose_params();
    verify("rows in the delta");
  }
  ~PkgFixture() { sqlite3_close(lite); }

  void choose_params() {
    params.clear();
    std::map<std::string, size_t> dep_rows, file_rows, file_rows_by_id, source_rows, maintainer_rows;
    for (const bench::Depend& r : data.depends) {
      if (!deleted[r.pkg]) ++dep_rows[r.dep];
    }
    for (const bench::PackageFile& f : data.files) {
      if (deleted[f.pkg]) continue;
      ++file_rows[data.packages[f.pkg].name];
      ++file_rows_by_id[data.packages[f.pkg].id];
    }
    for (size_t i = 0; i < data.packages.size(); ++i) {
      if (deleted[i]) continue;
      ++source_rows[data.packages[i].source];
      ++maintainer_rows[data.packages[i].maintainer];
    }
    // Every k-th of the keys whose row count lies in [low, high], up to n.
    auto pick = [](const std::map<std::string, size_t>& counts, size_t low, size_t high, size_t n) {
      std::vector<std::string> keys;
      for (const auto& [key, count] : counts) {
        if (count >= low && count <= high) keys.push_back(key);
      }
      std::vector<std::vector<Value>> out;
      const size_t step = std::max<size_t>(1, keys.size() / n);
      for (size_t i = 0; i < keys.size() && out.size() < n; i += step) out.push_back({Value::text(keys[i])});
      return out;
    };
    for (const PkgQuery& q : kPkgQueries) {
      switch (q.params) {
        case PkgParams::None: params.push_back({{}}); break;
        case PkgParams::RareDep: params.push_back(pick(dep_rows, 2, 6, 32)); break;
        case PkgParams::FileOwner: params.push_back(pick(file_rows, 2, 8, 32)); break;
        case PkgParams::FileOwnerSome: params.push_back(pick(file_rows, 10, 20, 32)); break;
        case PkgParams::FileOwnerId: params.push_back(pick(file_rows_by_id, 80, 120, 16)); break;
        case PkgParams::Source: params.push_back(pick(source_rows, 3, 8, 4)); break;
        case PkgParams::Maintainer: params.push_back(pick(maintainer_rows, 25, 35, 32)); break;
        case PkgParams::PopularDep: params.push_back(pick(dep_rows, 800, 1200, 8)); break;
        case PkgParams::NameRange:
          params.push_back({{Value::text("br"), Value::text("bs")},
                            {Value::text("libcl"), Value::text("libcm")},
                            {Value::text("python3-s"), Value::text("python3-t")},
                            {Value::text("sn"), Value::text("so")}});
          break;
      }
    }
  }

  // Runs every query with every parameter set on both engines (and on
  // SQLite's full-scan form) and aborts on a difference; records the row
  // counts.
  void verify(const char* state) {
    rows.assign(kPkgQueryCount, {});
    for (size_t qi = 0; qi < kPkgQueryCount; ++qi) {
      const PkgQuery& q = kPkgQueries[qi];
      const std::vector<TextRow> groups =
          q.groups_sql != nullptr ? sqlite_text_rows(lite, q.groups_sql, {}) : std::vector<TextRow>{};
      for (const std::vector<Value>& set : params[qi]) {
        const memory::MemoryPermit permit = engine->acquire_query_memory();
        const std::vector<TextRow> ours = engine_text_rows(sql::exec::execute_positional(*engine, q.sql, set));
        for (const char* lite_sql : {q.sql, q.sqlite_scan}) {
          if (lite_sql == nullptr) continue;
          const std::vector<TextRow> theirs = sqlite_text_rows(lite, lite_sql, set);
          if (!same_answer(q, ours, theirs, groups)) {
            std::fprintf(stderr, "%s (%s): the engine's rows differ from SQLite's for\n  %s\nengine:\n%sSQLite:\n%s",
                         q.name, state, lite_sql, show_rows(ours).c_str(), show_rows(theirs).c_str());
            std::abort();
          }
        }
        if (ours.empty() && q.params != PkgParams::None) {
          std::fprintf(stderr, "%s: a parameter set selects no row\n", q.name);
          std::abort();
        }
        rows[qi].push_back(ours.size());
      }
    }
  }

  // Checkpoints, closes and opens the engine again, then verifies.
  void checkpoint_and_reopen(const char* state = "checkpointed and reopened") {
    engine->checkpoint();
    engine.reset();
    engine.emplace(db::open_with(path, options).db);
    verify(state);
    checkpointed = true;
    dirty = false;
  }

  // Moves both databases to the after-writes state (see the top of this
  // section): two more indexes, every tenth package deleted with its
  // dependency and file rows, every 45th of the others given another
  // maintainer and popcon + 1, each statement on its own; then the engine is
  // checkpointed and reopened, and the parameters chosen again.
  void apply_writes() {
    const std::vector<std::string> ddl = {"CREATE INDEX ON depends (pkg)", "CREATE INDEX ON packages (installed_size)"};
    for (const std::string& statement : ddl) engine->query(statement);
    sqlite_exec(lite, "CREATE INDEX depends_pkg ON depends (pkg)");
    sqlite_exec(lite, "CREATE INDEX packages_installed_size ON packages (installed_size)");

    struct Write {
      const char* sql;
      std::vector<Value> params;
    };
    std::vector<Write> writes;
    for (size_t i = 0; i < data.packages.size(); ++i) {
      const Value id = Value::text(data.packages[i].id);
      if (i % 10 == 3) {
        writes.push_back({"DELETE FROM files WHERE pkg = ?", {id}});
        writes.push_back({"DELETE FROM depends WHERE pkg = ?", {id}});
        writes.push_back({"DELETE FROM packages WHERE id = ?", {id}});
        deleted[i] = true;
      } else if (i % 45 == 8) {
        std::string& maintainer = data.packages[i].maintainer;
        maintainer = data.packages[(i * 7919) % data.packages.size()].maintainer;
        writes.push_back({"UPDATE packages SET maintainer = ?, popcon = popcon + 1 WHERE id = ?",
                          {Value::text(maintainer), id}});
      }
    }
    sqlite_exec(lite, "BEGIN");
    for (const Write& w : writes) {
      {
        const memory::MemoryPermit permit = engine->acquire_query_memory();
        sql::exec::execute_positional(*engine, w.sql, w.params);
      }
      sqlite3_stmt* stmt = nullptr;
      check(sqlite3_prepare_v2(lite, w.sql, -1, &stmt, nullptr), lite, "prepare");
      bind_params(stmt, w.params);
      check(sqlite3_step(stmt), lite, w.sql);
      sqlite3_finalize(stmt);
    }
    sqlite_exec(lite, "COMMIT");
    choose_params();
    checkpoint_and_reopen("after writes, checkpointed and reopened");
    written = true;
  }
};

PkgFixture& pkg_fixture() {
  static PkgFixture f;
  return f;
}

// The package fixture with its engine in `rows` (see `fixture_at`). The
// states come in order: delta, checkpointed, after writes.
PkgFixture* pkg_fixture_at(benchmark::State& state, RowState rows) {
  PkgFixture& f = pkg_fixture();
  if (f.written && rows != RowState::AfterWrites) {
    state.SkipWithError("a delta or checkpointed benchmark must run before the after-writes ones");
    return nullptr;
  }
  switch (rows) {
    case RowState::Delta:
      if (f.checkpointed) {
        state.SkipWithError("a delta-state benchmark must run before the checkpointed ones");
        return nullptr;
      }
      break;
    case RowState::Checkpointed:
      if (!f.checkpointed || f.dirty) f.checkpoint_and_reopen();
      break;
    case RowState::AfterWrites:
      if (!f.written) f.apply_writes();
      break;
  }
  return &f;
}

void pkg_query_engine(benchmark::State& state, size_t qi, RowState rows_at) {
  PkgFixture* f = pkg_fixture_at(state, rows_at);
  if (f == nullptr) return;
  const PkgQuery& q = kPkgQueries[qi];
  const db::Db& db = *f->engine;
  const std::vector<std::vector<Value>>& sets = f->params[qi];
  size_t n = 0;
  const ProfiledSection profiled;
  for (auto _ : state) {
    const size_t at = n++ % sets.size();
    const memory::MemoryPermit permit = db.acquire_query_memory();
    const sql::exec::QueryOutput out = sql::exec::execute_positional(db, q.sql, sets[at]);
    if (out.rows().rows.size() != f->rows[qi][at]) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(q.rows_read));
}

// SQLite's side of a query line; `rows` is Delta for the lines beside the
// engine's first two states, AfterWrites for those of the third.
void pkg_query_sqlite(benchmark::State& state, size_t qi, bool scan, RowState rows_at) {
  PkgFixture& f = pkg_fixture();
  if (rows_at == RowState::AfterWrites) {
    if (!f.written) f.apply_writes();
  } else if (f.written) {
    state.SkipWithError("SQLite's first lines must run before the after-writes ones");
    return;
  }
  const PkgQuery& q = kPkgQueries[qi];
  const std::vector<std::vector<Value>>& sets = f.params[qi];
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(f.lite, scan ? q.sqlite_scan : q.sql, -1, &stmt, nullptr), f.lite, "prepare");
  size_t n = 0;
  int64_t sum = 0;
  const ProfiledSection profiled;
  for (auto _ : state) {
    const size_t at = n++ % sets.size();
    bind_params(stmt, sets[at]);
    size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += consume_row(stmt);
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != f.rows[qi][at]) state.SkipWithError("wrong row count");
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(q.rows_read));
}

// ---- Loads and index builds on the package database

// Which table a load line fills: its rows, and how each engine takes them.
struct PkgLoad {
  const char* name;
  size_t rows;
  std::string (*insert_sql)(const std::string& table);
  void (*params_of)(const PackageData&, size_t, std::vector<Value>&);
  void (*bind)(sqlite3_stmt*, const PackageData&, size_t);
  std::string PkgNames::*table;
};

const PkgLoad kPkgLoads[] = {
    {"LoadPackages", kPackages, insert_packages_sql, package_params, bind_package, &PkgNames::packages},
    {"LoadDepends", kDepends, insert_depends_sql, depend_params, bind_depend, &PkgNames::depends},
};

// Fresh tables for one round of a load line, across states and engines.
PkgNames load_round_names() {
  static int round = 0;
  const std::string n = std::to_string(round++);
  return PkgNames{"ldpackages" + n, "lddepends" + n, "ldfiles" + n};
}

// Each round creates the three tables with their indexes (untimed), loads
// one of them, and drops all three (untimed).
void pkg_load_engine(benchmark::State& state, const PkgLoad& load, RowState rows_at) {
  PkgFixture* f = pkg_fixture_at(state, rows_at);
  if (f == nullptr) return;
  const db::Db& db = *f->engine;
  for (auto _ : state) {
    state.PauseTiming();
    const PkgNames names = load_round_names();
    for (const std::string& ddl : engine_package_ddl(names)) db.query(ddl);
    const std::string sql = load.insert_sql(names.*load.table);
    state.ResumeTiming();
    {
      const ProfiledSection profiled;
      engine_load_rows(db, sql, f->data, load.rows, load.params_of);
    }
    state.PauseTiming();
    for (const std::string* table : {&names.packages, &names.depends, &names.files}) db.query("DROP TABLE " + *table);
    state.ResumeTiming();
  }
  f->dirty = true;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(load.rows));
}

void pkg_load_sqlite(benchmark::State& state, const PkgLoad& load) {
  PkgFixture& f = pkg_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const PkgNames names = load_round_names();
    for (const std::string& ddl : sqlite_package_ddl(names)) sqlite_exec(f.lite, ddl);
    const std::string sql = load.insert_sql(names.*load.table);
    state.ResumeTiming();
    {
      const ProfiledSection profiled;
      sqlite_load_rows(f.lite, sql, f.data, load.rows, load.bind);
    }
    state.PauseTiming();
    for (const std::string* table : {&names.packages, &names.depends, &names.files}) {
      sqlite_exec(f.lite, "DROP TABLE " + *table);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(load.rows));
}

// CREATE INDEX on a populated text column no query line has an index on;
// each round drops it again (untimed).
struct PkgIndexBuild {
  const char* name;
  const char* table;
  const char* column;
  size_t rows;
};

const PkgIndexBuild kPkgIndexBuilds[] = {
    {"CreateIndexSource", "packages", "source", kPackages},
    {"CreateIndexDependsPkg", "depends", "pkg", kDepends},
};

void pkg_create_index_engine(benchmark::State& state, const PkgIndexBuild& build, RowState rows_at) {
  PkgFixture* f = pkg_fixture_at(state, rows_at);
  if (f == nullptr) return;
  const std::string on = std::string(build.table) + " (" + build.column + ")";
  for (auto _ : state) {
    {
      const ProfiledSection profiled;
      f->engine->query("CREATE INDEX ON " + on);
    }
    state.PauseTiming();
    f->engine->query("DROP INDEX ON " + on);
    state.ResumeTiming();
  }
  f->dirty = true;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(build.rows));
}

void pkg_create_index_sqlite(benchmark::State& state, const PkgIndexBuild& build) {
  PkgFixture& f = pkg_fixture();
  const std::string name = std::string(build.table) + "_" + build.column;
  for (auto _ : state) {
    {
      const ProfiledSection profiled;
      sqlite_exec(f.lite, "CREATE INDEX " + name + " ON " + build.table + " (" + build.column + ")");
    }
    state.PauseTiming();
    sqlite_exec(f.lite, "DROP INDEX " + name);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(build.rows));
}

// Registers, in the order they run: every query on the engine's delta
// state with SQLite beside it, the loads and index builds likewise, then
// all engine lines again in the checkpointed state, then the queries once
// more after writes, each beside SQLite on the same rows. Index builds count
// wall-clock time (items_per_second too), which includes the syncs and the
// work of other threads they wait for. Loads report rows per CPU second of
// the loading thread, as Insert100k does: the engine runs here without
// automatic checkpoints, so the wall clock would charge SQLite alone for
// the syncs of its WAL checkpoints.
void register_package_benchmarks() {
  for (const RowState rows_at : {RowState::Delta, RowState::Checkpointed, RowState::AfterWrites}) {
    const bool delta = rows_at == RowState::Delta;
    const bool written = rows_at == RowState::AfterWrites;
    const std::string suffix = delta ? "_Vorlak" : written ? "_Vorlak_Writes" : "_Vorlak_Ckpt";
    const std::string peer_suffix = written ? "_Writes" : "";
    for (size_t qi = 0; qi < kPkgQueryCount; ++qi) {
      const PkgQuery& q = kPkgQueries[qi];
      const std::string base = std::string("BM_Pkg") + q.name;
      benchmark::RegisterBenchmark((base + suffix).c_str(), [qi, rows_at](benchmark::State& state) {
        pkg_query_engine(state, qi, rows_at);
      })->Unit(q.unit);
      if (!delta && !written) continue;
      benchmark::RegisterBenchmark((base + "_Sqlite" + peer_suffix).c_str(), [qi, rows_at](benchmark::State& state) {
        pkg_query_sqlite(state, qi, false, rows_at);
      })->Unit(q.unit);
      if (q.sqlite_scan != nullptr) {
        benchmark::RegisterBenchmark((base + "_SqliteScan" + peer_suffix).c_str(),
                                     [qi, rows_at](benchmark::State& state) {
                                       pkg_query_sqlite(state, qi, true, rows_at);
                                     })
            ->Unit(q.unit);
      }
    }
    if (written) continue;
    for (const PkgLoad& load : kPkgLoads) {
      const std::string base = std::string("BM_Pkg") + load.name;
      benchmark::RegisterBenchmark((base + suffix).c_str(), [&load, rows_at](benchmark::State& state) {
        pkg_load_engine(state, load, rows_at);
      })->Unit(benchmark::kMillisecond)->Iterations(3);
      if (!delta) continue;
      benchmark::RegisterBenchmark((base + "_Sqlite").c_str(), [&load](benchmark::State& state) {
        pkg_load_sqlite(state, load);
      })->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    for (const PkgIndexBuild& build : kPkgIndexBuilds) {
      const std::string base = std::string("BM_Pkg") + build.name;
      benchmark::RegisterBenchmark((base + suffix).c_str(), [&build, rows_at](benchmark::State& state) {
        pkg_create_index_engine(state, build, rows_at);
      })->Unit(benchmark::kMillisecond)->UseRealTime();
      if (!delta) continue;
      benchmark::RegisterBenchmark((base + "_Sqlite").c_str(), [&build](benchmark::State& state) {
        pkg_create_index_sqlite(state, build);
      })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace vorlakdb

// The package lines are registered here, after the lines above, so that
// they run after them in the order `register_package_benchmarks` gives.
int main(int argc, char** argv) {
  vorlakdb::register_package_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
