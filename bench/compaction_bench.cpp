// Automatic segment compaction under an update-heavy workload, and the cost
// of the compaction debt estimate.
//
// BM_UpdateHeavy/<auto>: a table t (n int64, name text, data blob) is loaded
// with R records (1,000,000 unless $VORLAKDB_COMPACTION_BENCH_ROWS says
// otherwise); one record in 50 carries a 3 KiB blob (the blob threshold is
// set to 2 KiB), the others a 40-byte text. Then every record is updated 10
// times (10 passes over the table; a record with a blob gets a new blob
// each time), and finally a third of the records are deleted. Writes go in
// transactions of 1,000 changes with fast durability; background
// checkpoints run every 64 MiB of WAL, as by default. Argument 1 runs it
// with the automatic compaction on (the default policy, except that the
// interval is $VORLAKDB_COMPACTION_BENCH_INTERVAL_MS when set), 0 with it
// off. After the workload, the run lets the database settle: it waits for
// the interval, runs an explicit checkpoint (which lets the policy start a
// compaction) and waits for that compaction, until the policy finds nothing
// due.
//
// Counters:
//   commits_per_s       transactions per second over the whole workload
//                       (the size sampling excluded)
//   commits_per_s_busy  transactions per second of the transactions that
//                       ran while an automatic compaction was queued or
//                       running (auto only)
//   compactions         automatic compactions that ran
//   peak_MiB            the largest directory size sampled (every 100
//                       transactions)
//   settled_MiB         every file under the directory once settled
//   live_MiB            the live data: the stored bytes of the live record
//                       versions in segments (the segment total less what
//                       the debt estimate finds reclaimable) plus the live
//                       blob files
//   settled_vs_live     settled_MiB / live_MiB
//   seg_blob_vs_live    the segments and blobs directories alone / live_MiB
// With $VORLAKDB_BENCH_SAMPLES set, each sample (transactions so far, MiB)
// is printed to stderr: the directory size over time.
//
// BM_DebtEstimate: R records in segments, each updated twice (half of the
// updates still in the live delta); the time of one
// `compaction_debt_estimate`.
//
// Measure with a Release build. Scratch space: $VORLAKDB_BENCH_DIR or the
// system temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "maintain/compaction_debt.h"
#include "maintain/compaction_plan.h"
#include "schema/schema.h"
#include "storage/layout.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPerTxn = 1000;
constexpr int kUpdates = 10;
constexpr uint64_t kBlobBytes = 3 * 1024;

size_t rows_to_run() {
  const char* text = std::getenv("VORLAKDB_COMPACTION_BENCH_ROWS");
  return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 1'000'000;
}

std::string scratch_dir() {
  const char* base = std::getenv("VORLAKDB_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vorlakdb-compaction-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct DirBytes {
  uint64_t total = 0;
  uint64_t segments = 0;
  uint64_t blobs = 0;
};

DirBytes dir_bytes(const std::string& path) {
  DirBytes out;
  const std::filesystem::path root(path);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const uint64_t size = it->file_size(size_ec);
    if (size_ec) continue;  // removed meanwhile
    const std::string top = (*std::filesystem::relative(it->path(), root).begin()).string();
    out.total += size;
    if (top == layout::kSegmentsDir) out.segments += size;
    if (top == "blobs") out.blobs += size;
  }
  return out;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

db::DbOptions bench_options(bool automatic) {
  db::DbOptions options;
  options.durability = db::Durability::Fast;
  options.blob_threshold_bytes = 2048;
  options.memory.total_memory_bytes = uint64_t{8} << 30;
  options.memory.maintenance_pool_bytes = uint64_t{3} << 30;
  options.memory.index_delta_pool_bytes = uint64_t{3} << 30;
  options.auto_compaction.enabled = automatic;
  if (const char* interval = std::getenv("VORLAKDB_COMPACTION_BENCH_INTERVAL_MS")) {
    options.auto_compaction.min_interval_ms = std::strtoull(interval, nullptr, 10);
  }
  return options;
}

void create_table(const db::Db& db) {
  schema::TableSchema table;
  table.name = "t";
  for (const auto& [name, type] :
       {std::pair{"n", ColumnType::Int64}, {"name", ColumnType::Text}, {"data", ColumnType::Blob}}) {
    schema::Column c;
    c.name = name;
    c.type = type;
    table.columns.push_back(c);
  }
  db.create_table(table);
}

std::string id_of(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%09zu", i);
  return buf;
}

db::Record record_for(size_t i, int round, std::mt19937_64& rng) {
  db::Record record{{"n", Value::int64(round)}};
  if (i % 50 == 0) {
    std::string blob(kBlobBytes, static_cast<char>('a' + round));
    for (size_t k = 0; k < blob.size(); k += 64) blob[k] = static_cast<char>(rng());
    record.emplace("data", Value::blob(std::move(blob)));
    record.emplace("name", Value::text("blob"));
  } else {
    std::string name(40, ' ');
    for (char& c : name) c = static_cast<char>('a' + rng() % 26);
    record.emplace("name", Value::text(std::move(name)));
  }
  return record;
}

bool compaction_pending(db::Shared& shared) { return shared.auto_compaction.lock()->scheduled; }

void wait_until_idle(db::Shared& shared) {
  while (compaction_pending(shared)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_UpdateHeavy(benchmark::State& state) {
  const bool automatic = state.range(0) == 1;
  const size_t rows = rows_to_run();
  const bool print_samples = std::getenv("VORLAKDB_BENCH_SAMPLES") != nullptr;
  for (auto _ : state) {
    const std::string dir = scratch_dir();
    const std::string path = dir + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
    {
      db::OpenedDb opened = db::open_with(path, bench_options(automatic));
      const db::Db& db = opened.db;
      db::Shared& shared = *db.shared();
      create_table(db);
      std::mt19937_64 rng(20261215);

      uint64_t txns = 0;
      uint64_t busy_txns = 0;
      double busy_seconds = 0;
      uint64_t peak = 0;
      uint64_t compactions = 0;
      bool was_pending = false;
      double sampling_seconds = 0;
      auto sample = [&] {
        const Clock::time_point sample_start = Clock::now();
        const uint64_t bytes = dir_bytes(path).total;
        peak = std::max(peak, bytes);
        if (print_samples) std::fprintf(stderr, "sample %s %llu %.1f\n", automatic ? "auto" : "off",
                                        static_cast<unsigned long long>(txns), mib(bytes));
        sampling_seconds += std::chrono::duration<double>(Clock::now() - sample_start).count();
      };
      // One transaction of changes to [from, to); `change(i, txn)`.
      auto batch = [&](size_t from, size_t to, auto change) {
        const bool pending = compaction_pending(shared);
        if (pending && !was_pending) ++compactions;
        was_pending = pending;
        const Clock::time_point start = Clock::now();
        db::Txn txn = db.begin();
        for (size_t i = from; i < to; ++i) change(i, txn);
        std::move(txn).commit();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (pending || compaction_pending(shared)) {
          ++busy_txns;
          busy_seconds += seconds;
        }
        if (++txns % 100 == 0) sample();
      };

      const Clock::time_point start = Clock::now();
      for (int round = 0; round <= kUpdates; ++round) {
        for (size_t from = 0; from < rows; from += kPerTxn) {
          batch(from, std::min(rows, from + kPerTxn), [&](size_t i, db::Txn& txn) {
            db::Record record = record_for(i, round, rng);
            if (round == 0) {
              record.emplace("id", Value::text(id_of(i)));
              txn.insert_record("t", std::move(record));
            } else {
              txn.update("t", id_of(i), std::move(record));
            }
          });
        }
      }
      for (size_t from = 0; from < rows; from += 3 * kPerTxn) {
        batch(from, std::min(rows, from + 3 * kPerTxn), [&](size_t i, db::Txn& txn) {
          if (i % 3 == 0) (void)txn.delete_record("t", id_of(i));
        });
      }
      // The workload's time, without the sampling.
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count() - sampling_seconds;

      // Settling: each round waits out the interval, then lets a checkpoint
      // start whatever the policy finds due.
      wait_until_idle(shared);
      for (int round = 0; automatic && round < 4; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(shared.options.auto_compaction.min_interval_ms + 10));
        db.checkpoint();
        if (!compaction_pending(shared)) break;
        ++compactions;
        wait_until_idle(shared);
        sample();
      }
      db.checkpoint();
      const DirBytes settled = dir_bytes(path);
      const uint64_t reclaimable = maintain::compaction_debt_estimate(shared, false).second;
      const uint64_t live_segments = maintain::segment_bytes(shared) - std::min(reclaimable, maintain::segment_bytes(shared));
      // The blobs of the blob-holding records that were not deleted.
      uint64_t live_blobs = 0;
      for (size_t i = 0; i < rows; i += 50) {
        if (i % 3 != 0) live_blobs += kBlobBytes;
      }
      const uint64_t live = live_segments + live_blobs;

      state.SetIterationTime(seconds);
      state.counters["rows"] = static_cast<double>(rows);
      state.counters["commits_per_s"] = static_cast<double>(txns) / seconds;
      if (automatic) {
        state.counters["commits_per_s_busy"] =
            busy_seconds > 0 ? static_cast<double>(busy_txns) / busy_seconds : 0;
      }
      state.counters["compactions"] = static_cast<double>(compactions);
      state.counters["peak_MiB"] = mib(peak);
      state.counters["settled_MiB"] = mib(settled.total);
      state.counters["live_MiB"] = mib(live);
      state.counters["settled_vs_live"] = static_cast<double>(settled.total) / static_cast<double>(live);
      state.counters["seg_blob_vs_live"] =
          static_cast<double>(settled.segments + settled.blobs) / static_cast<double>(live);
    }
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_UpdateHeavy)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DebtEstimate(benchmark::State& state) {
  const size_t rows = rows_to_run();
  const std::string dir = scratch_dir();
  const std::string path = dir + "/db";
  { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
  {
    db::OpenedDb opened = db::open_with(path, bench_options(false));
    const db::Db& db = opened.db;
    create_table(db);
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3; ++round) {
      for (size_t from = 0; from < rows; from += 100 * kPerTxn) {
        db::Txn txn = db.begin();
        for (size_t i = from; i < std::min(rows, from + 100 * kPerTxn); ++i) {
          if (round == 2 && i % 2 == 1) continue;
          std::string name(40, 'x');
          name[0] = static_cast<char>('a' + rng() % 26);
          db::Record record{{"n", Value::int64(round)}, {"name", Value::text(std::move(name))}};
          if (round == 0) {
            record.emplace("id", Value::text(id_of(i)));
            txn.insert_record("t", std::move(record));
          } else {
            txn.update("t", id_of(i), std::move(record));
          }
        }
        std::move(txn).commit();
      }
      if (round < 2) db.checkpoint();
    }
    db::Shared& shared = *db.shared();
    uint64_t obsolete = 0;
    for (auto _ : state) {
      obsolete = maintain::compaction_debt_estimate(shared, false).first;
      benchmark::DoNotOptimize(obsolete);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["obsolete"] = static_cast<double>(obsolete);
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DebtEstimate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
