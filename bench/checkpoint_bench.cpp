// Sustained one-record inserts under Fast durability with the default
// memory pools, on 1 and 8 threads: background checkpoints keep the
// index-delta pool, the memory and the WAL directory bounded while the
// commit rate holds.
//
// Each run commits $VORLAKDB_BENCH_COMMITS transactions (10 million by
// default) of one insert with a generated id into a table without indexes,
// and reports:
//   first_Mps, last_Mps   commits per second over the first and the last
//                         million (or tenth, for shorter runs)
//   last_vs_first         their ratio
//   rss_peak_MiB          the process's peak resident memory, sampled at
//                         every million, beside pools_MiB (the configured
//                         pools and reserve); rss_anon_MiB and
//                         rss_file_MiB split it at the peak (mapped runs
//                         and segments are file-backed)
//   wal_max_files/MiB     the largest WAL directory seen at those samples
//   ckpt_p50_us/max_us    commit latency while a background checkpoint is
//                         in progress (median, maximum)
//   other_p50_us/max_us   the same outside checkpoints
//   checkpoints           background checkpoint jobs sent
//   reads_Mps             point reads by id per second on one thread after
//                         the inserts, once an explicit checkpoint has put
//                         every record in runs and one pass has warmed them
//                         (a sample of up to a million ids, read in a
//                         shuffled order)
//   reads_cpu_Mps         the same per second of the reading thread's CPU
//                         time, which a loaded machine does not skew
//   primary_layers        paged files of the primary index the reads probe
//                         (base file and runs)
//
// Each run gets a fresh database under $VORLAKDB_BENCH_DIR, or the system
// temporary directory. Measure with a Release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/wal.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using Clock = std::chrono::steady_clock;

std::string scratch_dir() {
  const char* base = std::getenv("VORLAKDB_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vorlakdb-checkpoint-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

uint64_t total_commits() {
  const char* n = std::getenv("VORLAKDB_BENCH_COMMITS");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 10'000'000;
}

// The anonymous and the file-backed parts of the resident memory, in bytes
// (mapped run and segment pages count in the latter).
std::array<uint64_t, 2> resident_split() {
  std::ifstream status("/proc/self/status");
  std::array<uint64_t, 2> out{0, 0};
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (status >> key) {
    if (key == "RssAnon:" || key == "RssFile:") {
      status >> kib >> unit;
      out[key == "RssAnon:" ? 0 : 1] = kib << 10;
    } else {
      status.ignore(4096, '\n');
    }
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Commit latencies in whole microseconds, bucketed up to 100 ms, with the
// exact maximum.
struct Latencies {
  static constexpr size_t kBuckets = 100'000;
  std::vector<uint32_t> counts = std::vector<uint32_t>(kBuckets + 1, 0);
  uint64_t max_ns = 0;
  uint64_t total = 0;

  void add(uint64_t ns) {
    ++counts[std::min<uint64_t>(ns / 1000, kBuckets)];
    max_ns = std::max(max_ns, ns);
    ++total;
  }
  void merge(const Latencies& other) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
    max_ns = std::max(max_ns, other.max_ns);
    total += other.total;
  }
  double median_us() const {
    uint64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (2 * seen >= total && total > 0) return static_cast<double>(i);
    }
    return 0;
  }
};

void BM_SustainedInserts(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const uint64_t commits = total_commits();
  const uint64_t window = std::min<uint64_t>(1'000'000, std::max<uint64_t>(commits / 10, 1));
  for (auto _ : state) {
    const std::string dir = scratch_dir();
    const std::string path = dir + "/db";
    db::DbOptions options;
    options.durability = db::Durability::Fast;
    const memory::MemoryOptions& mem = options.memory;
    const uint64_t pools = mem.query_pool_bytes + mem.index_delta_pool_bytes +
                           mem.maintenance_pool_bytes + mem.reserved_memory_bytes;
    { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
    {
      db::OpenedDb opened = db::open_with(path, options);
      db::Db& db = opened.db;
      schema::TableSchema table;
      table.name = "t";
      schema::Column v;
      v.name = "v";
      v.type = ColumnType::Text;
      table.columns.push_back(v);
      db.create_table(table);
      db::Shared& shared = *db.shared();

      std::atomic<bool> running{true};
      std::atomic<bool> checkpointing{false};
      std::thread watcher([&] {
        while (running.load(std::memory_order_relaxed)) {
          checkpointing.store(shared.background_checkpoint.lock()->in_progress, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });

      // Every stride-th id, for the reads afterwards.
      const uint64_t stride = std::max<uint64_t>(commits / 1'000'000, 1);
      std::vector<std::string> sampled((commits + stride - 1) / stride);
      std::atomic<uint64_t> next{0};
      std::mutex mu;
      std::vector<double> window_seconds;
      Clock::time_point window_start = Clock::now();
      uint64_t rss_peak = resident_bytes();
      std::array<uint64_t, 2> split_at_peak = resident_split();
      uint64_t wal_max_files = 0;
      uint64_t wal_max_bytes = 0;
      Latencies during;
      Latencies outside;
      auto sample = [&] {
        if (const uint64_t rss = resident_bytes(); rss > rss_peak) {
          rss_peak = rss;
          split_at_peak = resident_split();
        }
        std::vector<std::string> names;
        uint64_t files = 0;
        uint64_t bytes = 0;
        if (platform::list_dir(wal::wal_dir(path), names) == 0) {
          for (const std::string& name : names) {
            std::error_code ec;
            const uint64_t size = std::filesystem::file_size(wal::wal_dir(path) + "/" + name, ec);
            if (!ec) bytes += size;
            ++files;
          }
        }
        wal_max_files = std::max(wal_max_files, files);
        wal_max_bytes = std::max(wal_max_bytes, bytes);
      };

      std::vector<std::thread> workers;
      for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
          Latencies mine_during;
          Latencies mine_outside;
          for (;;) {
            const uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
            if (n >= commits) break;
            const bool before = checkpointing.load(std::memory_order_relaxed);
            const Clock::time_point start = Clock::now();
            db::Txn txn = db.begin();
            std::string id = txn.insert_record("t", db::Record{{"v", Value::text("value-" + std::to_string(n))}});
            std::move(txn).commit();
            if (n % stride == 0) sampled[n / stride] = std::move(id);
            const uint64_t ns = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            if (before || checkpointing.load(std::memory_order_relaxed)) {
              mine_during.add(ns);
            } else {
              mine_outside.add(ns);
            }
            if ((n + 1) % window == 0) {
              std::lock_guard<std::mutex> lock(mu);
              const Clock::time_point now = Clock::now();
              window_seconds.push_back(std::chrono::duration<double>(now - window_start).count());
              window_start = now;
              sample();
            }
          }
          std::lock_guard<std::mutex> lock(mu);
          during.merge(mine_during);
          outside.merge(mine_outside);
        });
      }
      for (std::thread& w : workers) w.join();
      running = false;
      watcher.join();

      const double first = static_cast<double>(window) / window_seconds.front();
      const double last = static_cast<double>(window) / window_seconds.back();
      state.counters["first_Mps"] = first / 1e6;
      state.counters["last_Mps"] = last / 1e6;
      state.counters["last_vs_first"] = last / first;
      state.counters["rss_peak_MiB"] = static_cast<double>(rss_peak) / (1 << 20);
      state.counters["rss_anon_MiB"] = static_cast<double>(split_at_peak[0]) / (1 << 20);
      state.counters["rss_file_MiB"] = static_cast<double>(split_at_peak[1]) / (1 << 20);
      state.counters["pools_MiB"] = static_cast<double>(pools) / (1 << 20);
      state.counters["wal_max_files"] = static_cast<double>(wal_max_files);
      state.counters["wal_max_MiB"] = static_cast<double>(wal_max_bytes) / (1 << 20);
      state.counters["ckpt_p50_us"] = during.median_us();
      state.counters["ckpt_max_us"] = static_cast<double>(during.max_ns) / 1000;
      state.counters["ckpt_commits"] = static_cast<double>(during.total);
      state.counters["other_p50_us"] = outside.median_us();
      state.counters["other_max_us"] = static_cast<double>(outside.max_ns) / 1000;
      state.counters["checkpoints"] =
          static_cast<double>(shared.background_checkpoint.lock()->jobs_sent);

      // Point reads: everything in runs, one warming pass, then a timed one.
      db.checkpoint();
      std::shuffle(sampled.begin(), sampled.end(), std::mt19937_64(42));
      uint64_t found = 0;
      double read_seconds = 0;
      double read_cpu_seconds = 0;
      for (int pass = 0; pass < 2; ++pass) {
        db::Snapshot snapshot = db.snapshot();
        const Clock::time_point start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        for (const std::string& id : sampled) {
          std::optional<db::Record> r = db.get_at_unbudgeted(snapshot, "t", id);
          found += r.has_value() ? 1 : 0;
        }
        read_cpu_seconds = thread_cpu_seconds() - cpu_start;
        read_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (found != 2 * sampled.size()) state.SkipWithError("a committed record was not found");
      state.counters["reads_Mps"] = static_cast<double>(sampled.size()) / read_seconds / 1e6;
      state.counters["reads_cpu_Mps"] = static_cast<double>(sampled.size()) / read_cpu_seconds / 1e6;
      state.counters["primary_layers"] = static_cast<double>(shared.state.read()->primary.layers().size());
    }
    std::filesystem::remove_all(dir);
  }
}

BENCHMARK(BM_SustainedInserts)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
