// A full integrity check (`check::check`) of a database of a million
// records with two secondary indexes and a full-text index.
//
// Untimed setup, once per process, under $VORLAKDB_BENCH_DIR or the system
// temporary directory: the table of bench_table.h with $VORLAKDB_CHECK_ROWS
// records (default 1,000,000). The handle is closed before the check. The
// time is that of one `check::check` call: the physical phases, the
// canonical passes and the derived comparison through a read-only open.
//
// Counters:
//   rows_per_s   records / check seconds
//   errors       lines in the report's errors (0 expected)
//   warnings     lines in the report's warnings (0 expected)
//
// Measure with a Release build. The table has no vector index yet.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>

#include "bench_table.h"
#include "check/check.h"
#include "util/ulid.h"

namespace vorlakdb {
namespace {

void BM_FullCheck(benchmark::State& state) {
  const size_t rows = bench::env_count("VORLAKDB_CHECK_ROWS", 1'000'000);
  const std::string path = bench::bench_root() + "/vorlakdb-check-bench-" + util::new_ulid_text();
  bench::build_bench_table(path, rows);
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
