// ALTER TABLE ADD COLUMN with a DEFAULT on a populated table: the journalled
// change publishes the column, then fills the default into every stored
// record in batches of ordinary transactions (`Db::add_column`).
//
// Untimed setup, per run, in a fresh database (fast durability, default
// memory options) under the system temporary directory: a table t (grp
// int64, name text) loaded with $VORLAKDB_SQL_BENCH_ROWS records (default
// 1,000,000) in transactions of 100,000 inserts, then an explicit
// checkpoint, so that the records sit in a segment and a paged primary
// index. The time is that of the one `add_column` call adding
// `c int64 DEFAULT 7`.
//
// Argument 0 runs the change alone. Argument 1 runs a writer thread beside
// it that commits one-record transactions as fast as it can: each sets grp
// of a random loaded record. The writer runs for half a second before the
// change to measure its rate alone, then through the change.
//
// Counters:
//   rows_per_s              loaded records / add_column seconds
//   batch_attempts          backfill transactions attempted (a batch that
//                           meets a Conflict is attempted again)
//   writer_alone_per_s      writer commits per second before the change
//   writer_during_per_s     writer commits per second during the change
//   writer_conflicts        writer commits refused with Conflict during it
//
// Measure with a Release build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "sql_bench_util.h"
#include "txn/add_column.h"
#include "txn/txn.h"
#include "util/error.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRowsPerTxn = 100'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> load(const db::Db& db, size_t rows) {
  schema::TableSchema table;
  table.name = "t";
  schema::Column grp;
  grp.name = "grp";
  grp.type = ColumnType::Int64;
  schema::Column name;
  name.name = "name";
  name.type = ColumnType::Text;
  table.columns = {grp, name};
  db.create_table(table);
  std::vector<std::string> ids;
  ids.reserve(rows);
  for (size_t from = 0; from < rows; from += kRowsPerTxn) {
    db::Txn txn = db.begin();
    for (size_t i = from; i < std::min(rows, from + kRowsPerTxn); ++i) {
      ids.push_back(txn.insert_record(
          "t", db::Record{{"grp", Value::int64(static_cast<int64_t>(i % 1000))},
                          {"name", Value::text("name-" + std::to_string(i))}}));
    }
    std::move(txn).commit();
  }
  db.checkpoint();
  return ids;
}

void BM_AddColumnWithDefault(benchmark::State& state) {
  const bool with_writer = state.range(0) == 1;
  const size_t rows = static_cast<size_t>(bench::rows_from_env(1000));
  std::atomic<uint64_t> attempts{0};
  db::add_column_hooks::set_step_hook([&](db::add_column_hooks::Step step, std::string_view) {
    if (step == db::add_column_hooks::Step::BeforeBatchCommit) attempts.fetch_add(1, std::memory_order_relaxed);
  });

  for (auto _ : state) {
    state.PauseTiming();
    bench::TempRoot root;
    const std::string path = root.path() + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), R"({"durability":"fast"})"); }
    db::DbOptions options;
    options.durability = db::Durability::Fast;
    db::OpenedDb opened = db::open_with(path, options);
    const db::Db& db = opened.db;
    const std::vector<std::string> ids = load(db, rows);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> commits{0};
    std::atomic<uint64_t> conflicts{0};
    std::thread writer;
    if (with_writer) {
      writer = std::thread([&] {
        std::mt19937_64 rng(7);
        while (!stop.load(std::memory_order_relaxed)) {
          db::Txn txn = db.begin();
          const std::string& id = ids[rng() % ids.size()];
          try {
            txn.update("t", id, db::Record{{"grp", Value::int64(static_cast<int64_t>(rng() % 1000))}});
            std::move(txn).commit();
            commits.fetch_add(1, std::memory_order_relaxed);
          } catch (const Error& e) {
            if (e.kind() != ErrorKind::Conflict) {
              state.SkipWithError(e.display().c_str());
              return;
            }
            conflicts.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
      const Clock::time_point alone_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const uint64_t alone = commits.load();
      state.counters["writer_alone_per_s"] = static_cast<double>(alone) / seconds_since(alone_start);
    }

    attempts = 0;
    const uint64_t commits_before = commits.load();
    const uint64_t conflicts_before = conflicts.load();
    schema::Column c;
    c.name = "c";
    c.type = ColumnType::Int64;
    c.default_ = jsonio::Json::integer(7);
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    db.add_column("t", c);
    const double seconds = seconds_since(start);
    state.PauseTiming();

    const uint64_t during = commits.load() - commits_before;
    stop = true;
    if (writer.joinable()) writer.join();
    state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
    state.counters["batch_attempts"] = static_cast<double>(attempts.load());
    if (with_writer) {
      state.counters["writer_during_per_s"] = static_cast<double>(during) / seconds;
      state.counters["writer_conflicts"] = static_cast<double>(conflicts.load() - conflicts_before);
    }
    state.ResumeTiming();
  }
  db::add_column_hooks::set_step_hook(nullptr);
}

BENCHMARK(BM_AddColumnWithDefault)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
