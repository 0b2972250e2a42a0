// A full integrity check (`check::check`) of a database of a million
// records with two secondary indexes and a full-text index.
//
// Untimed setup, once per process, in a fresh database under
// $VORLAKDB_BENCH_DIR or the system temporary directory: a table t (grp
// int64, code text, body text) with a secondary index on grp, a unique
// index on code and a text index on body, loaded with $VORLAKDB_CHECK_ROWS
// records (default 1,000,000) in transactions of 100,000 inserts; an
// explicit checkpoint puts all but the last transaction into segments, and
// the last one stays in the WAL. The handle is closed before the check.
// The time is that of one `check::check` call: the physical phases, the
// canonical passes and the derived comparison through a read-only open.
//
// Counters:
//   rows_per_s   records / check seconds
//   errors       lines in the report's errors (0 expected)
//   warnings     lines in the report's warnings (0 expected)
//
// Measure with a Release build. A vector index is not part of the table:
// vector indexes are not wired into tables yet.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "check/check.h"
#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "txn/txn.h"
#include "util/ulid.h"

namespace vorlakdb {
namespace {

constexpr size_t kRowsPerTxn = 100'000;

size_t row_count() {
  const char* env = std::getenv("VORLAKDB_CHECK_ROWS");
  return env != nullptr ? static_cast<size_t>(std::strtoull(env, nullptr, 10)) : 1'000'000;
}

std::string bench_root() {
  const char* dir = std::getenv("VORLAKDB_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

db::DbOptions bench_options() {
  db::DbOptions options;
  options.durability = db::Durability::Fast;
  options.memory.total_memory_bytes = uint64_t{8} << 30;
  options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
  options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
  return options;
}

schema::Column column(const char* name, ColumnType type) {
  schema::Column c;
  c.name = name;
  c.type = type;
  return c;
}

void build(const std::string& path, size_t rows) {
  { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
  db::OpenedDb opened = db::open_with(path, bench_options());
  const db::Db& db = opened.db;
  schema::TableSchema table;
  table.name = "t";
  table.columns = {column("grp", ColumnType::Int64), column("code", ColumnType::Text),
                   column("body", ColumnType::Text)};
  db.create_table(table);
  db.create_index("t", "grp", false);
  db.create_index("t", "code", true);
  db.create_text_index("t", "body");
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                 "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::mt19937_64 rng(42);
  for (size_t from = 0; from < rows; from += kRowsPerTxn) {
    if (from + kRowsPerTxn >= rows && from > 0) db.checkpoint();
    db::Txn txn = db.begin();
    for (size_t i = from; i < std::min(rows, from + kRowsPerTxn); ++i) {
      std::string body;
      for (int w = 0; w < 6; ++w) {
        if (w > 0) body.push_back(' ');
        body += kWords[rng() % 12];
      }
      db::Record record{{"grp", Value::int64(static_cast<int64_t>(rng() % 1000))},
                        {"code", Value::text("c" + std::to_string(i))},
                        {"body", Value::text(std::move(body))}};
      txn.insert_record("t", std::move(record));
    }
    std::move(txn).commit();
  }
}

void BM_FullCheck(benchmark::State& state) {
  const size_t rows = row_count();
  const std::string path = bench_root() + "/vorlakdb-check-bench-" + util::new_ulid_text();
  build(path, rows);
  check::CheckReport report;
  for (auto _ : state) {
    report = check::check(path);
    benchmark::DoNotOptimize(report);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["errors"] = static_cast<double>(report.errors.size());
  state.counters["warnings"] = static_cast<double>(report.warnings.size());
  std::filesystem::remove_all(path);
}

BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
