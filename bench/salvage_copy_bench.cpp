// Building a salvaged copy (`repair::build_salvaged_copy`) from a newest-
// entry map of a million small rows.
//
// Untimed setup, per iteration: the map of $VORLAKDB_SALVAGE_ROWS rows
// (default 1,000,000) of a table t (grp int64, code text, note text), ids
// as generated ULIDs, payloads encoded as the engine stores them. The
// argument picks the table's indexes: 0 none, 1 a secondary index on grp
// and a unique index on code. The time is that of one build
// into a fresh staging directory under $VORLAKDB_BENCH_DIR or the system
// temporary directory: creation, the table, the re-insertion in batches of
// 1000, the foreign-key and identity restorations, the
// checkpoint and the close. The directory is removed afterwards.
//
// Counters:
//   rows_per_s   recovered rows / build seconds
//   skipped      rows skipped (0 expected)
//
// Measure with a Release build.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "check/salvage_copy.h"
#include "check/salvage_types.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "util/ulid.h"

namespace vorlakdb {
namespace {

size_t row_count() {
  const char* env = std::getenv("VORLAKDB_SALVAGE_ROWS");
  return env != nullptr ? static_cast<size_t>(std::strtoull(env, nullptr, 10)) : 1'000'000;
}

std::string bench_root() {
  const char* dir = std::getenv("VORLAKDB_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

schema::Column column(const char* name, ColumnType type) {
  schema::Column c;
  c.name = name;
  c.type = type;
  return c;
}

schema::Catalog bench_schema(bool indexed) {
  schema::TableSchema table;
  table.name = "t";
  table.columns = {column("grp", ColumnType::Int64), column("code", ColumnType::Text),
                   column("note", ColumnType::Text)};
  if (indexed) table.indexes = {schema::IndexDef{"grp", false}, schema::IndexDef{"code", true}};
  schema::Catalog catalog;
  catalog.tables.push_back(table);
  return catalog;
}

repair::NewestEntryMap bench_entries(const schema::Catalog& catalog, size_t rows) {
  const schema::TableSchema& table = catalog.tables[0];
  repair::NewestEntryMap entries;
  for (size_t i = 0; i < rows; ++i) {
    db::Record record{{"grp", Value::int64(static_cast<int64_t>(i % 100))},
                      {"code", Value::text("code-" + std::to_string(i))},
                      {"note", Value::text("a small note")}};
    entries.emplace(std::pair{table.name, util::new_ulid_text()},
                    repair::NewestEntry{i + 1, db::encode_record_ordered(table.columns, record)});
  }
  return entries;
}

void BM_BuildSalvagedCopy(benchmark::State& state) {
  const size_t rows = row_count();
  const schema::Catalog catalog = bench_schema(state.range(0) != 0);
  const std::string root = bench_root() + "/vorlakdb-salvage-bench-" + util::new_ulid_text();
  std::filesystem::create_directories(root + "/source/blobs");
  uint64_t recovered = 0;
  uint64_t skipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    repair::NewestEntryMap entries = bench_entries(catalog, rows);
    const std::string staging = root + "/copy";
    std::filesystem::remove_all(staging);
    repair::SalvageReport report;
    state.ResumeTiming();

    repair::build_salvaged_copy(staging, root + "/source", catalog, std::move(entries), {}, report);

    state.PauseTiming();
    recovered += report.recovered_records;
    skipped += report.skipped;
    std::filesystem::remove_all(staging);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(recovered), benchmark::Counter::kIsRate);
  state.counters["skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_BuildSalvagedCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
