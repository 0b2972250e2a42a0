// Commit throughput: one-record insert transactions (`Txn::insert_record`
// then `commit`) per second, the process's CPU time per commit (every
// thread's, the engine's background threads included: what an application
// embedding the engine gives up for it) and WAL syncs per commit, for
//   - the baseline: append 64 bytes to a file and sync it, on the same disk;
//   - Safe durability, 1 and 16 threads, on the coordinator road (a table
//     without indexes) and on the general road (a table with a unique index
//     and a foreign key);
//   - Fast durability, one thread, on both roads.
// Syncs are counted with the platform layer's call counter.
//
// Each run gets a fresh database under $VORLAKDB_BENCH_DIR, or the system
// temporary directory, with an index-delta pool large enough for the run.
// Measure with a Release build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using platform::FaultInjector;
using platform::Op;

std::string scratch_dir() {
  const char* base = std::getenv("VORLAKDB_BENCH_DIR");
  std::string pattern =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "vorlakdb-commit-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The CPU time the whole process has used, in microseconds.
double process_cpu_us() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) std::abort();
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Makes the platform layer count calls (a fault armed far in the future).
void count_syncs() {
  FaultInjector::reset();
  FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO);
}

schema::Column column(std::string name, ColumnType type) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

enum class Road { Coordinator, General };

constexpr int kParents = 16;

// A fresh database with "plain" (n int64, s text) and, for the general road,
// "parent" with kParents rows and "child" (n int64 uniquely indexed, s text,
// p referencing parent's id).
class CommitDb {
 public:
  CommitDb(db::Durability durability, Road road) : dir_(scratch_dir()) {
    db::DbOptions options;
    options.durability = durability;
    options.memory.total_memory_bytes = uint64_t{3} << 30;
    options.memory.index_delta_pool_bytes = uint64_t{1} << 30;
    options.memory.maintenance_pool_bytes = uint64_t{1} << 30;
    const std::string path = dir_ + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), nullptr); }
    db_.emplace(db::open_with(path, options).db);

    schema::TableSchema plain;
    plain.name = "plain";
    plain.columns = {column("n", ColumnType::Int64), column("s", ColumnType::Text)};
    db_->create_table(plain);
    if (road == Road::General) {
      schema::TableSchema parent;
      parent.name = "parent";
      parent.columns = {column("name", ColumnType::Text)};
      db_->create_table(parent);
      schema::TableSchema child;
      child.name = "child";
      child.columns = {column("n", ColumnType::Int64), column("s", ColumnType::Text),
                       column("p", ColumnType::Text)};
      child.indexes.push_back(schema::IndexDef{"n", true});
      child.foreign_keys.push_back(schema::ForeignKeyDef{"p", "parent", "id", schema::OnDelete::Restrict});
      db_->create_table(child);
      db::Txn txn = db_->begin();
      for (int i = 0; i < kParents; ++i) {
        parents_[i] = txn.insert_record("parent", db::Record{{"name", Value::text("parent")}});
      }
      std::move(txn).commit();
    }
  }
  CommitDb(const CommitDb&) = delete;
  CommitDb& operator=(const CommitDb&) = delete;
  ~CommitDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  db::Db& db() { return *db_; }
  const std::string& parent(int64_t n) const { return parents_[n % kParents]; }

 private:
  std::string dir_;
  std::optional<db::Db> db_;
  std::string parents_[kParents];
};

// ---------------------------------------------------------------------------

// Appends 64 bytes to a file and syncs it, the way the WAL does.
void BM_RawAppendSync(benchmark::State& state) {
  const std::string dir = scratch_dir();
  platform::File file;
  if (platform::open_file(dir + "/append", O_WRONLY | O_APPEND | O_CREAT, 0644, file) != 0) std::abort();
  const std::string record(64, 'x');
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    if (platform::write_all(file.fd(), record.data(), record.size()) != 0) std::abort();
    if (platform::full_sync(file.fd()) != 0) std::abort();
  }
  const double cpu_us = process_cpu_us() - cpu_before;
  file = platform::File();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  state.counters["syncs/commit"] = 1;
  state.counters["cpu_us/commit"] =
      state.iterations() > 0 ? cpu_us / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_RawAppendSync)->UseRealTime();

// One-record insert transactions; threads share one database.
template <db::Durability D, Road R>
void BM_Commit(benchmark::State& state) {
  static std::unique_ptr<CommitDb> shared;
  static std::atomic<uint64_t> syncs_before{0};
  static std::atomic<int64_t> next{0};
  static double cpu_before = 0;
  if (state.thread_index() == 0) {
    shared = std::make_unique<CommitDb>(D, R);
    next = 0;
    count_syncs();
    syncs_before = FaultInjector::calls(Op::Fsync);
    cpu_before = process_cpu_us();
  }
  // Everything above is visible to every thread once the loop has begun.
  for (auto _ : state) {
    CommitDb& c = *shared;
    const int64_t n = next.fetch_add(1, std::memory_order_relaxed);
    db::Txn txn = c.db().begin();
    if constexpr (R == Road::Coordinator) {
      txn.insert_record("plain", db::Record{{"n", Value::int64(n)}, {"s", Value::text("some payload text")}});
    } else {
      txn.insert_record("child", db::Record{{"n", Value::int64(n)},
                                            {"s", Value::text("some payload text")},
                                            {"p", Value::text(c.parent(n))}});
    }
    benchmark::DoNotOptimize(std::move(txn).commit());
  }
  if (state.thread_index() == 0) {
    // Thread 0 leaves the loop after every thread has finished it.
    const double cpu_us = process_cpu_us() - cpu_before;
    const double commits = static_cast<double>(next.load());
    const double syncs = static_cast<double>(FaultInjector::calls(Op::Fsync) - syncs_before);
    state.counters["syncs/commit"] = commits > 0 ? syncs / commits : 0;
    state.counters["cpu_us/commit"] = commits > 0 ? cpu_us / commits : 0;
    state.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
    shared.reset();
    FaultInjector::reset();
  }
}

using db::Durability;
BENCHMARK(BM_Commit<Durability::Safe, Road::Coordinator>)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Commit<Durability::Safe, Road::General>)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Commit<Durability::Fast, Road::Coordinator>)->UseRealTime()->Threads(1);
BENCHMARK(BM_Commit<Durability::Fast, Road::General>)->UseRealTime()->Threads(1);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
