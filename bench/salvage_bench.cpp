// Salvage (`repair::salvage`) of a database of a million records with two
// secondary indexes and a full-text index into a new directory.
//
// Untimed setup, once per process, under $VORLAKDB_BENCH_DIR or the system
// temporary directory: the table of bench_table.h with $VORLAKDB_SALVAGE_ROWS
// records (default 1,000,000). The time is that of one salvage: the scan of
// every segment and WAL file, the re-insertion through transactions of 1000
// records under safe durability, the rebuilt indexes, the checkpoint and
// the close of the copy.
//
// Counters:
//   rows_per_s   recovered records / salvage seconds
//   recovered    records re-inserted (the row count expected)
//   skipped      records that could not be carried over (0 expected)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_table.h"
#include "check/salvage.h"
#include "util/ulid.h"

namespace vorlakdb {
namespace {

void BM_Salvage(benchmark::State& state) {
  const size_t rows = bench::env_count("VORLAKDB_SALVAGE_ROWS", 1'000'000);
  const std::string root = bench::bench_root() + "/vorlakdb-salvage-bench-" + util::new_ulid_text();
  std::filesystem::create_directories(root);
  const std::string source = root + "/source";
  bench::build_bench_table(source, rows);
  repair::SalvageReport report;
  int copy = 0;
  for (auto _ : state) {
    report = repair::salvage(source, root + "/copy" + std::to_string(copy++));
    benchmark::DoNotOptimize(report);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(report.recovered_records),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["recovered"] = static_cast<double>(report.recovered_records);
  state.counters["skipped"] = static_cast<double>(report.skipped);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_Salvage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
