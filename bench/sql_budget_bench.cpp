// Queries that must run within the statement's memory budget, through the
// engine and through SQLite on the same data in the same process:
//
//   GroupBy       SELECT grp, COUNT(*), SUM(val), AVG(val) FROM t GROUP BY grp
//                 over 1,000,000 rows into 1,000 groups
//   OrderByLimit  SELECT * FROM t ORDER BY score LIMIT 10 over 1,000,000 rows,
//                 score not indexed
//   JoinCount     SELECT COUNT(*) FROM t JOIN u ON t.k = u.k, two tables of
//                 1,000,000 rows joined one to one on a column indexed in
//                 neither
//
// The engine runs with memory.query_working_bytes = 16 MiB. Rows come from a
// fixed seed and are loaded once, untimed: into the engine through the
// transaction API, 50,000 rows per transaction, into SQLite through one
// prepared INSERT in one transaction. Each benchmark checks its engine's
// result against the answer computed from the generated rows.
//
// The engine runs every query in two states of the same database, one after
// the other: first with the rows in the in-memory deltas (no checkpoint runs
// during the load: checkpoint_wal_bytes is set out of reach), then, under
// the names ending in _Ckpt, after an explicit checkpoint (untimed, before
// the first _Ckpt benchmark) has moved them to segment files and paged runs.
// A delta benchmark run after the checkpoint reports an error. SQLite runs
// once; both states compare with it.
//
// Counters:
//   x_sqlite          on each engine benchmark: SQLite's time per query over
//                     the engine's (above 1 means the engine is faster);
//                     present when the SQLite variant, registered first, ran
//   x_sqlite_cpu      the same ratio of the calling thread's CPU time, which
//                     a loaded machine disturbs less; it leaves out work done
//                     on other threads, so it holds only while both engines
//                     run the query on the calling thread
//   query_peak_MiB    on JoinCount_Vorlak: the most resident memory the query
//                     added, the peak (VmHWM) during the query minus the
//                     resident size (VmRSS) just before it
//   within_budget     1 when query_peak_MiB <= 16 + 32, else 0
//   file_pages_added_MiB  the most the query grew the resident pages of
//                     mapped files (RssFile): the data files' pages read for the
//                     first time, part of query_peak_MiB, kept as page cache
//   rss_before_MiB    the process's resident size before the last join
//
// Why a difference rather than the process's peak: the loaded rows live in
// the engine's memory and SQLite's page cache lives in the same process, so
// the process's peak measures the load. Before each join the high-water mark
// is reset to the current resident size (writing 5 to /proc/self/clear_refs)
// after malloc_trim has handed freed heap pages back, so that memory freed
// by the load or by SQLite cannot hide what the query allocates. A child
// process would start from the same resident pages after fork, and a fresh
// process opening the database would hold the rows again, so neither would
// measure the query alone any better. When the reset is refused the counters
// are left out and the benchmark says so in its label.
//
// A query that fails (for instance MemoryLimit from a join that does not
// fit) is reported as that benchmark's error; the others still run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "splitmix.h"
#include "sql_bench_util.h"

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "sql/query_output.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using bench::check;
using bench::consume_row;
using bench::status_bytes;
using bench::TempRoot;

const int64_t kRows = bench::rows_from_env(10'000);
constexpr int64_t kGroups = 1000;
constexpr uint64_t kWorkingBytes = uint64_t{16} << 20;
constexpr int64_t kRowsPerTxn = 50'000;
constexpr size_t kTop = 10;

const char* kGroupBy = "SELECT grp, COUNT(*), SUM(val), AVG(val) FROM t GROUP BY grp";
const char* kOrderByLimit = "SELECT * FROM t ORDER BY score LIMIT 10";
const char* kJoinCount = "SELECT COUNT(*) FROM t JOIN u ON t.k = u.k";

using Rng = bench::SplitMix64;

// A random order of 0 .. n - 1.
std::vector<int64_t> permutation(Rng& rng, int64_t n) {
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = i;
  for (int64_t i = n - 1; i > 0; --i) std::swap(out[static_cast<size_t>(i)], out[static_cast<size_t>(rng.below(i + 1))]);
  return out;
}

// The rows of both tables, and the answers the queries must give.
struct Data {
  // t (grp int64, val int64, score float64, k int64, name text)
  std::vector<int64_t> grp, val, k;
  std::vector<double> score;
  std::vector<std::string> name;
  // u (k int64, w int64)
  std::vector<int64_t> uk, uw;

  std::map<int64_t, std::pair<int64_t, int64_t>> groups;  // grp -> (count, sum)
  std::vector<double> top_scores;                         // the kTop smallest

  Data() {
    Rng rng{20261215};
    const size_t n = static_cast<size_t>(kRows);
    grp.resize(n);
    val.resize(n);
    score.resize(n);
    name.resize(n);
    for (size_t i = 0; i < n; ++i) {
      grp[i] = rng.below(kGroups);
      val[i] = rng.below(1'000'000);
      score[i] = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
      name[i] = "name-" + std::to_string(rng.below(100'000));
      auto& [count, sum] = groups[grp[i]];
      ++count;
      sum += val[i];
    }
    k = permutation(rng, kRows);
    uk = permutation(rng, kRows);
    uw.resize(n);
    for (size_t i = 0; i < n; ++i) uw[i] = rng.below(1000);
    top_scores = score;
    std::partial_sort(top_scores.begin(), top_scores.begin() + kTop, top_scores.end());
    top_scores.resize(kTop);
  }
};

void engine_load(const db::Db& db, const Data& d) {
  db.query("CREATE TABLE t (grp int64, val int64, score float64, k int64, name text)");
  db.query("CREATE TABLE u (k int64, w int64)");
  for (int64_t from = 0; from < kRows; from += kRowsPerTxn) {
    db::Txn txn = db.begin();
    for (int64_t i = from; i < std::min(kRows, from + kRowsPerTxn); ++i) {
      const size_t r = static_cast<size_t>(i);
      txn.insert_record("t", db::Record{{"grp", Value::int64(d.grp[r])},
                                        {"val", Value::int64(d.val[r])},
                                        {"score", Value::float64(d.score[r])},
                                        {"k", Value::int64(d.k[r])},
                                        {"name", Value::text(d.name[r])}});
      txn.insert_record("u", db::Record{{"k", Value::int64(d.uk[r])}, {"w", Value::int64(d.uw[r])}});
    }
    std::move(txn).commit();
  }
}

void sqlite_load(sqlite3* lite, const Data& d) {
  check(sqlite3_exec(lite,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144;"
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, score REAL, "
                     "k INTEGER, name TEXT);"
                     "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, w INTEGER); BEGIN",
                     nullptr, nullptr, nullptr),
        lite, "create");
  sqlite3_stmt* t = nullptr;
  sqlite3_stmt* u = nullptr;
  check(sqlite3_prepare_v2(lite, "INSERT INTO t (grp, val, score, k, name) VALUES (?, ?, ?, ?, ?)", -1, &t,
                           nullptr),
        lite, "prepare");
  check(sqlite3_prepare_v2(lite, "INSERT INTO u (k, w) VALUES (?, ?)", -1, &u, nullptr), lite, "prepare");
  for (size_t r = 0; r < static_cast<size_t>(kRows); ++r) {
    sqlite3_bind_int64(t, 1, d.grp[r]);
    sqlite3_bind_int64(t, 2, d.val[r]);
    sqlite3_bind_double(t, 3, d.score[r]);
    sqlite3_bind_int64(t, 4, d.k[r]);
    sqlite3_bind_text(t, 5, d.name[r].data(), static_cast<int>(d.name[r].size()), SQLITE_STATIC);
    check(sqlite3_step(t), lite, "insert t");
    sqlite3_reset(t);
    sqlite3_bind_int64(u, 1, d.uk[r]);
    sqlite3_bind_int64(u, 2, d.uw[r]);
    check(sqlite3_step(u), lite, "insert u");
    sqlite3_reset(u);
  }
  sqlite3_finalize(t);
  sqlite3_finalize(u);
  check(sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr), lite, "commit");
}

struct Fixture {
  TempRoot root;
  Data data;
  std::optional<db::Db> engine;
  sqlite3* lite = nullptr;
  // SQLite's seconds (wall, thread CPU) per query, by query, once its
  // benchmark ran.
  std::map<std::string, std::pair<double, double>> sqlite_seconds;
  bool checkpointed = false;

  Fixture() {
    const std::string path = root.path() + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), nullptr); }
    db::DbOptions options;
    options.memory.total_memory_bytes = uint64_t{8} << 30;
    options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
    options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
    options.memory.query_working_bytes = kWorkingBytes;
    options.memory.spill_directory = root.path() + "/spill";
    options.checkpoint_wal_bytes = UINT64_MAX;
    engine.emplace(db::open_with(path, options).db);
    engine_load(*engine, data);
    check(sqlite3_open((root.path() + "/lite.db").c_str(), &lite), lite, "open");
    sqlite_load(lite, data);
  }
  ~Fixture() { sqlite3_close(lite); }
};

// Destroyed at exit, which closes both databases and removes their files.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The state of the engine's rows a benchmark runs in.
enum class RowState { Delta, Checkpointed };

// The fixture with its engine in `state` (checkpointing it, untimed, the
// first time Checkpointed is asked for); nothing, and the benchmark's error
// set, when a delta benchmark runs after the checkpoint.
Fixture* fixture_at(benchmark::State& state, RowState rows) {
  Fixture& f = fixture();
  if (rows == RowState::Checkpointed && !f.checkpointed) {
    f.engine->checkpoint();
    f.checkpointed = true;
  } else if (rows == RowState::Delta && f.checkpointed) {
    state.SkipWithError("a delta-state benchmark must run before the checkpointed ones");
    return nullptr;
  }
  return &f;
}

// ---- Checks of the answers

double as_number(const Value& v) {
  if (v.tag() == Value::Tag::Int64) return static_cast<double>(v.as_int64());
  if (v.tag() == Value::Tag::Float64) return v.as_float64();
  return NAN;
}

// grp, COUNT, SUM, AVG per row.
bool groups_match(const Data& d, const std::vector<std::vector<double>>& rows) {
  if (rows.size() != d.groups.size()) return false;
  for (const std::vector<double>& row : rows) {
    auto it = d.groups.find(static_cast<int64_t>(row[0]));
    if (it == d.groups.end()) return false;
    const auto [count, sum] = it->second;
    if (row[1] != static_cast<double>(count) || row[2] != static_cast<double>(sum)) return false;
    if (std::abs(row[3] - static_cast<double>(sum) / static_cast<double>(count)) > 1e-6) return false;
  }
  return true;
}

bool engine_groups_match(const Data& d, const sql::exec::QueryOutput& out) {
  std::vector<std::vector<double>> rows;
  for (const std::vector<Value>& row : out.rows().rows) {
    std::vector<double> r;
    for (const Value& v : row) r.push_back(as_number(v));
    rows.push_back(std::move(r));
  }
  return groups_match(d, rows);
}

bool engine_top_matches(const Data& d, const sql::exec::QueryOutput& out) {
  const sql::exec::QueryOutput::Rows& rows = out.rows();
  const auto column = std::find(rows.columns.begin(), rows.columns.end(), "score");
  if (column == rows.columns.end() || rows.rows.size() != kTop) return false;
  const size_t at = static_cast<size_t>(column - rows.columns.begin());
  for (size_t i = 0; i < kTop; ++i) {
    if (as_number(rows.rows[i][at]) != d.top_scores[i]) return false;
  }
  return true;
}

// ---- Timing

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and thread CPU seconds spent between `start` and `stop`.
class Stopwatch {
 public:
  void start() {
    wall_start_ = std::chrono::steady_clock::now();
    cpu_start_ = thread_cpu_seconds();
  }
  void stop() {
    wall_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    cpu_ += thread_cpu_seconds() - cpu_start_;
  }
  double wall() const { return wall_; }
  double cpu() const { return cpu_; }

 private:
  std::chrono::steady_clock::time_point wall_start_;
  double cpu_start_ = 0;
  double wall_ = 0;
  double cpu_ = 0;
};

void report_vs_sqlite(benchmark::State& state, const char* query, const Stopwatch& engine) {
  const Fixture& f = fixture();
  auto it = f.sqlite_seconds.find(query);
  if (it == f.sqlite_seconds.end() || state.iterations() == 0 || engine.wall() <= 0 || engine.cpu() <= 0) {
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_sqlite"] = it->second.first / (engine.wall() / n);
  state.counters["x_sqlite_cpu"] = it->second.second / (engine.cpu() / n);
}

// Runs `sql` on SQLite once per iteration, reading every row; `verify`
// checks the rows of the last run (one vector of numbers per row).
template <typename Verify>
void run_sqlite(benchmark::State& state, const char* sql, Verify verify) {
  Fixture& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(f.lite, sql, -1, &stmt, nullptr), f.lite, "prepare");
  std::vector<std::vector<double>> rows;
  int64_t sum = 0;
  Stopwatch watch;
  for (auto _ : state) {
    watch.start();
    rows.clear();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += consume_row(stmt);
      std::vector<double> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) row.push_back(sqlite3_column_double(stmt, c));
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    watch.stop();
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(stmt);
  if (!verify(f.data, rows)) {
    state.SkipWithError("SQLite's answer differs from the generated data's");
    return;
  }
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    f.sqlite_seconds[sql] = {watch.wall() / n, watch.cpu() / n};
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Runs `sql` on the engine once per iteration; `verify` checks the output of
// the last run. A failing query becomes the benchmark's error.
template <typename Verify>
void run_engine(benchmark::State& state, RowState rows_at, const char* sql, Verify verify) {
  Fixture* at = fixture_at(state, rows_at);
  if (at == nullptr) return;
  Fixture& f = *at;
  std::optional<sql::exec::QueryOutput> out;
  Stopwatch watch;
  for (auto _ : state) {
    watch.start();
    try {
      out = f.engine->query(sql);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    watch.stop();
  }
  if (state.error_occurred()) return;
  if (!verify(f.data, *out)) {
    state.SkipWithError("the engine's answer differs from the generated data's");
    return;
  }
  report_vs_sqlite(state, sql, watch);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_GroupBy_Sqlite(benchmark::State& state) { run_sqlite(state, kGroupBy, groups_match); }
BENCHMARK(BM_GroupBy_Sqlite)->Unit(benchmark::kMillisecond);

void BM_GroupBy_Vorlak(benchmark::State& state) {
  run_engine(state, RowState::Delta, kGroupBy, engine_groups_match);
}
BENCHMARK(BM_GroupBy_Vorlak)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit_Sqlite(benchmark::State& state) {
  // Column 3 of SELECT * is score.
  run_sqlite(state, kOrderByLimit, [](const Data& d, const std::vector<std::vector<double>>& rows) {
    if (rows.size() != kTop) return false;
    for (size_t i = 0; i < kTop; ++i) {
      if (rows[i][3] != d.top_scores[i]) return false;
    }
    return true;
  });
}
BENCHMARK(BM_OrderByLimit_Sqlite)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit_Vorlak(benchmark::State& state) {
  run_engine(state, RowState::Delta, kOrderByLimit, engine_top_matches);
}
BENCHMARK(BM_OrderByLimit_Vorlak)->Unit(benchmark::kMillisecond);

// ---- The join and its memory

bool one_count(const Data&, const std::vector<std::vector<double>>& rows) {
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == static_cast<double>(kRows);
}

// Sets VmHWM back to the current resident size; false when refused.
bool reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void BM_JoinCount_Sqlite(benchmark::State& state) { run_sqlite(state, kJoinCount, one_count); }
BENCHMARK(BM_JoinCount_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

void join_count_engine(benchmark::State& state, RowState rows_at) {
  Fixture* at = fixture_at(state, rows_at);
  if (at == nullptr) return;
  Fixture& f = *at;
  std::optional<sql::exec::QueryOutput> out;
  Stopwatch watch;
  int64_t peak = 0;
  int64_t before = 0;
  int64_t file_added = 0;
  bool measured = true;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    measured = reset_peak_rss() && measured;
    before = status_bytes("VmRSS");
    const int64_t file_before = status_bytes("RssFile");
    state.ResumeTiming();
    watch.start();
    try {
      out = f.engine->query(kJoinCount);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    watch.stop();
    state.PauseTiming();
    peak = std::max(peak, status_bytes("VmHWM") - before);
    file_added = std::max(file_added, status_bytes("RssFile") - file_before);
    state.ResumeTiming();
  }
  if (state.error_occurred()) return;
  const sql::exec::QueryOutput::Rows& rows = out->rows();
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1 ||
      as_number(rows.rows[0][0]) != static_cast<double>(kRows)) {
    state.SkipWithError("the engine's join count differs from the generated data's");
    return;
  }
  report_vs_sqlite(state, kJoinCount, watch);
  state.SetItemsProcessed(state.iterations() * kRows);
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / kMiB;
  if (!measured) {
    state.SetLabel("peak not measured: /proc/self/clear_refs refused");
    return;
  }
  state.counters["query_peak_MiB"] = static_cast<double>(peak) / kMiB;
  // Pages of the mapped data files the query touched for the first time: they
  // stay resident as page cache after it and count in query_peak_MiB too.
  state.counters["file_pages_added_MiB"] = static_cast<double>(file_added) / kMiB;
  state.counters["within_budget"] = peak <= static_cast<int64_t>(kWorkingBytes + (uint64_t{32} << 20)) ? 1 : 0;
}
void BM_JoinCount_Vorlak(benchmark::State& state) { join_count_engine(state, RowState::Delta); }
BENCHMARK(BM_JoinCount_Vorlak)->Unit(benchmark::kMillisecond)->Iterations(3);

// The checkpointed state, after every delta benchmark.
void BM_GroupBy_Vorlak_Ckpt(benchmark::State& state) {
  run_engine(state, RowState::Checkpointed, kGroupBy, engine_groups_match);
}
BENCHMARK(BM_GroupBy_Vorlak_Ckpt)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit_Vorlak_Ckpt(benchmark::State& state) {
  run_engine(state, RowState::Checkpointed, kOrderByLimit, engine_top_matches);
}
BENCHMARK(BM_OrderByLimit_Vorlak_Ckpt)->Unit(benchmark::kMillisecond);

void BM_JoinCount_Vorlak_Ckpt(benchmark::State& state) { join_count_engine(state, RowState::Checkpointed); }
BENCHMARK(BM_JoinCount_Vorlak_Ckpt)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
