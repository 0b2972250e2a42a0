// One canonical segment rewrite (`Db::compact()`) of a database of a million
// small records, after half of them were deleted (argument 0) or updated
// (argument 1).
//
// Untimed setup, per run, in a fresh database under $VORLAKDB_BENCH_DIR or
// the system temporary directory: a table t (grp int64, val int64, name
// text) with a secondary index on grp, loaded with 1,000,000 records drawn
// from a fixed seed in transactions of 100,000 inserts; then every other
// record is deleted, or gets a new val and a new name of the same length
// range, again in large transactions; then an explicit checkpoint, so that
// the rewrite starts from segments only. The time is that of the one
// `compact()` call.
//
// Counters:
//   rows_per_s         retained records / rewrite seconds
//   before_MiB         bytes of every file under the database directory
//                      after the checkpoint, before the rewrite
//   after_MiB          the same after the rewrite
//   seg_after_MiB      of which under "segments"
//   idx_after_MiB      of which under "indexes"
//   pidx_after_MiB     of which the primary index's files (the rest of
//                      "indexes" is the secondary index on grp)
//   other_after_MiB    the rest (WAL, catalog, manifests)
//   live_payload_MiB   the live data: the sum over the retained records of
//                      their encoded payload (the bytes the engine's payload
//                      encoder produces for the record, with no id, version
//                      or file framing)
//   after_vs_live      after_MiB / live_payload_MiB
//   seg_vs_live        seg_after_MiB / live_payload_MiB
//   fresh_seg_MiB      the "segments" bytes of a second, fresh database that
//                      loads only the retained records (same values, same
//                      transaction size and index) and checkpoints once
//   seg_vs_fresh       seg_after_MiB / fresh_seg_MiB
//   fresh_MiB          every file of that fresh database after its checkpoint
//   after_vs_fresh     after_MiB / fresh_MiB
//
// Measure with a Release build; run with --benchmark_repetitions for spread.
// With $VORLAKDB_BENCH_MARKS set, each run prints the rewrite's start and
// end on the monotonic clock to stderr, for `perf record -k
// CLOCK_MONOTONIC` followed by `perf report --time <start>,<end>`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "storage/layout.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRows = 1'000'000;
constexpr size_t kRowsPerTxn = 100'000;

std::string scratch_dir() {
  const char* base = std::getenv("VORLAKDB_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vorlakdb-rewrite-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One record's column values, kept beside the database so that the live
// payload bytes and the fresh reference load need no read back.
struct Row {
  int64_t grp = 0;
  int64_t val = 0;
  std::string name;
  bool live = true;
};

std::string random_name(std::mt19937_64& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s(8 + rng() % 17, ' ');
  for (char& c : s) c = kLetters[rng() % 26];
  return s;
}

db::Record as_record(const Row& r) {
  return db::Record{{"grp", Value::int64(r.grp)}, {"val", Value::int64(r.val)}, {"name", Value::text(r.name)}};
}

db::DbOptions bench_options() {
  db::DbOptions options;
  options.durability = db::Durability::Fast;
  options.memory.total_memory_bytes = uint64_t{8} << 30;
  options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
  options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
  return options;
}

// Creates the table and its index, then inserts `rows` (the live ones only
// when `live_only`), returning the ids in the order of `rows` (empty for
// skipped rows).
std::vector<std::string> load(const db::Db& db, const std::vector<Row>& rows, bool live_only) {
  schema::TableSchema table;
  table.name = "t";
  for (const auto& [name, type] :
       {std::pair{"grp", ColumnType::Int64}, {"val", ColumnType::Int64}, {"name", ColumnType::Text}}) {
    schema::Column c;
    c.name = name;
    c.type = type;
    table.columns.push_back(c);
  }
  db.create_table(table);
  db.create_index("t", "grp", false);
  std::vector<std::string> ids(rows.size());
  for (size_t from = 0; from < rows.size(); from += kRowsPerTxn) {
    db::Txn txn = db.begin();
    for (size_t i = from; i < std::min(rows.size(), from + kRowsPerTxn); ++i) {
      if (live_only && !rows[i].live) continue;
      ids[i] = txn.insert_record("t", as_record(rows[i]));
    }
    std::move(txn).commit();
  }
  return ids;
}

struct DirBytes {
  uint64_t total = 0;
  uint64_t segments = 0;
  uint64_t indexes = 0;
  uint64_t primary = 0;  // of `indexes`: the primary index's files
};

DirBytes dir_bytes(const std::string& path) {
  DirBytes out;
  const std::filesystem::path root(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const uint64_t size = entry.file_size();
    const std::string top = (*std::filesystem::relative(entry.path(), root).begin()).string();
    out.total += size;
    if (top == layout::kSegmentsDir) out.segments += size;
    if (top == layout::kIndexesDir) out.indexes += size;
    if (top == layout::kIndexesDir && entry.path().filename().string().starts_with("primary")) out.primary += size;
  }
  return out;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void BM_Compact(benchmark::State& state) {
  const bool update = state.range(0) == 1;
  for (auto _ : state) {
    std::mt19937_64 rng(20261215);
    std::vector<Row> rows(kRows);
    for (Row& r : rows) {
      r.grp = static_cast<int64_t>(rng() % 1000);
      r.val = static_cast<int64_t>(rng() >> 1);
      r.name = random_name(rng);
    }

    const std::string dir = scratch_dir();
    const std::string path = dir + "/db";
    const std::string fresh_path = dir + "/fresh";
    { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
    { db::OpenedDb created = db::open_entry(fresh_path.c_str(), R"({"durability":"fast"})"); }
    uint64_t retained = 0;
    uint64_t live_payload = 0;
    DirBytes before;
    DirBytes after;
    double seconds = 0;
    {
      db::OpenedDb opened = db::open_with(path, bench_options());
      const db::Db& db = opened.db;
      const std::vector<std::string> ids = load(db, rows, false);

      // Every other record is deleted or rewritten.
      for (size_t from = 0; from < kRows; from += kRowsPerTxn) {
        db::Txn txn = db.begin();
        for (size_t i = from + 1; i < std::min(kRows, from + kRowsPerTxn); i += 2) {
          if (update) {
            rows[i].val = static_cast<int64_t>(rng() >> 1);
            rows[i].name = random_name(rng);
            txn.update("t", ids[i], db::Record{{"val", Value::int64(rows[i].val)},
                                               {"name", Value::text(rows[i].name)}});
          } else {
            rows[i].live = false;
            if (!txn.delete_record("t", ids[i])) state.SkipWithError("a loaded record was not found");
          }
        }
        std::move(txn).commit();
      }
      db.checkpoint();

      std::vector<schema::Column> columns;
      {
        db::Txn reader = db.begin();
        columns = reader.schema("t").columns;
      }
      for (const Row& r : rows) {
        if (!r.live) continue;
        ++retained;
        live_payload += encode_record_ordered(columns, as_record(r)).size();
      }

      before = dir_bytes(path);
      const Clock::time_point start = Clock::now();
      db.compact();
      const Clock::time_point end = Clock::now();
      seconds = std::chrono::duration<double>(end - start).count();
      if (std::getenv("VORLAKDB_BENCH_MARKS") != nullptr) {
        // The rewrite's window on the monotonic clock, to cut a profile
        // recorded with that clock down to it.
        std::fprintf(stderr, "compact window %.6f,%.6f\n",
                     std::chrono::duration<double>(start.time_since_epoch()).count(),
                     std::chrono::duration<double>(end.time_since_epoch()).count());
      }
      after = dir_bytes(path);

      // The rewrite kept what it should: the record count and a sample.
      db::Txn check = db.begin();
      if (check.scan("t").size() != retained) state.SkipWithError("the rewrite changed the record count");
      for (size_t i = 0; i < kRows; i += 997) {
        const std::optional<db::Record> got = check.get("t", ids[i]);
        if (got.has_value() != rows[i].live) {
          state.SkipWithError("the rewrite lost or kept a record wrongly");
          break;
        }
        if (!got.has_value()) continue;
        const auto name = got->find("name");
        if (name == got->end() || name->second.as_text() != rows[i].name) {
          state.SkipWithError("the rewrite changed a record");
          break;
        }
      }
    }
    state.SetIterationTime(seconds);

    DirBytes fresh;
    {
      db::OpenedDb opened = db::open_with(fresh_path, bench_options());
      load(opened.db, rows, true);
      opened.db.checkpoint();
      fresh = dir_bytes(fresh_path);
    }
    std::filesystem::remove_all(dir);

    state.counters["rows_per_s"] = static_cast<double>(retained) / seconds;
    state.counters["retained"] = static_cast<double>(retained);
    state.counters["before_MiB"] = mib(before.total);
    state.counters["after_MiB"] = mib(after.total);
    state.counters["seg_after_MiB"] = mib(after.segments);
    state.counters["idx_after_MiB"] = mib(after.indexes);
    state.counters["pidx_after_MiB"] = mib(after.primary);
    state.counters["other_after_MiB"] = mib(after.total - after.segments - after.indexes);
    state.counters["live_payload_MiB"] = mib(live_payload);
    state.counters["after_vs_live"] = static_cast<double>(after.total) / static_cast<double>(live_payload);
    state.counters["seg_vs_live"] = static_cast<double>(after.segments) / static_cast<double>(live_payload);
    state.counters["fresh_seg_MiB"] = mib(fresh.segments);
    state.counters["seg_vs_fresh"] = static_cast<double>(after.segments) / static_cast<double>(fresh.segments);
    state.counters["fresh_MiB"] = mib(fresh.total);
    state.counters["after_vs_fresh"] = static_cast<double>(after.total) / static_cast<double>(fresh.total);
  }
}

BENCHMARK(BM_Compact)
    ->ArgName("update")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
