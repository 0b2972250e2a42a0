// Equality lookups at a snapshot, and what keeping them exact costs the
// commits that move indexed values.
//
// Two tables of 100,000 records, k = i mod 1,000 (100 records per value)
// and n = i: `items` with a secondary index on k, `plain` without one.
//
//   BM_CommitIndexedUpdate/pinned:P  one transaction per iteration that
//     moves one record's k to another value; with P = 1 a snapshot older
//     than every measured commit stays pinned, so each commit records the
//     pair it removes (counter: pairs held at the end).
//   BM_SelectEq/indexed:I  SELECT n ... WHERE k = v through the statement
//     path (a fresh snapshot: nothing committed since).
//   BM_JoinProbe  an index nested-loop join of 10 driving rows into items.
//   BM_LookupNewest/indexed:I  the same page of `find_eq_batch_version`
//     on the newest state, which the lookups used before they read at
//     the snapshot.
//   BM_LookupAt/indexed:I/behind:B  one 256-row page of
//     `find_eq_batch_at` at a snapshot B commits old (0: the fast path; B
//     updates of indexed values since, each recorded in the log).
//
// The database goes to a fresh directory under $VORLAKDB_BENCH_DIR, or the
// system temporary directory. Measure with a Release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "sql/dispatch.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

constexpr int kRecords = 100000;
constexpr int kValues = 1000;

schema::Column column(std::string name, ColumnType type) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

schema::TableSchema make_table(std::string name, bool indexed) {
  schema::TableSchema t;
  t.name = std::move(name);
  t.columns = {column("k", ColumnType::Int64), column("n", ColumnType::Int64)};
  if (indexed) t.indexes.push_back(schema::IndexDef{"k", false});
  return t;
}

std::string record_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%07d", i);
  return buf;
}

// One loaded database in a temporary directory, removed at the end.
class BenchDb {
 public:
  BenchDb() {
    const char* base = std::getenv("VORLAKDB_BENCH_DIR");
    dir_ = (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           "vorlakdb-snapshot-lookup-bench-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) std::abort();
    const std::string path = dir_ + "/db";
    { db::OpenedDb created = db::open_entry(path.c_str(), nullptr); }
    db::DbOptions options;
    options.durability = db::Durability::Fast;
    db_.emplace(db::open_with(path, options).db);
    db_->create_table(make_table("items", true));
    db_->create_table(make_table("plain", false));
    db_->create_table(make_table("drivers", false));
    for (const char* table : {"items", "plain"}) {
      for (int start = 0; start < kRecords; start += 10000) {
        db::Txn txn = db_->begin();
        for (int i = start; i < start + 10000; ++i) {
          txn.insert_record(table, db::Record{{"id", Value::text(record_id(i))},
                                              {"k", Value::int64(i % kValues)},
                                              {"n", Value::int64(i)}});
        }
        std::move(txn).commit();
      }
    }
    db::Txn txn = db_->begin();
    for (int i = 0; i < 10; ++i) {
      txn.insert_record("drivers", db::Record{{"id", Value::text(record_id(i))},
                                              {"k", Value::int64(i * 7)},
                                              {"n", Value::int64(i)}});
    }
    std::move(txn).commit();
  }
  ~BenchDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  db::Db& db() { return *db_; }

  // Moves record `i` of `table` to value `k`, in one commit.
  void move(const char* table, int i, int64_t k) {
    db::Txn txn = db_->begin();
    txn.update(table, record_id(i), db::Record{{"k", Value::int64(k)}});
    std::move(txn).commit();
  }

 private:
  std::string dir_;
  std::optional<db::Db> db_;
};

void BM_CommitIndexedUpdate(benchmark::State& state) {
  BenchDb b;
  std::optional<db::Snapshot> pinned;
  if (state.range(0) != 0) pinned.emplace(b.db().snapshot());
  int i = 0;
  for (auto _ : state) {
    b.move("items", i % kRecords, kValues + i);
    ++i;
  }
  state.counters["pairs_held"] = static_cast<double>(b.db().shared()->removed_pairs.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitIndexedUpdate)->ArgName("pinned")->Arg(0)->Arg(1);

void BM_SelectEq(benchmark::State& state) {
  BenchDb b;
  const std::string sql = std::string("SELECT n FROM ") + (state.range(0) != 0 ? "items" : "plain") +
                          " WHERE k = 417";
  for (auto _ : state) benchmark::DoNotOptimize(b.db().query(sql));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectEq)->ArgName("indexed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_JoinProbe(benchmark::State& state) {
  BenchDb b;
  const std::string sql = "SELECT d.n, i.n FROM drivers d JOIN items i ON d.k = i.k";
  for (auto _ : state) benchmark::DoNotOptimize(b.db().query(sql));
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_JoinProbe)->Unit(benchmark::kMicrosecond);

void BM_LookupNewest(benchmark::State& state) {
  BenchDb b;
  const char* table = state.range(0) != 0 ? "items" : "plain";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        b.db().find_eq_batch_version(table, "k", Value::int64(417), std::nullopt, 256));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNewest)->ArgName("indexed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LookupAt(benchmark::State& state) {
  BenchDb b;
  const char* table = state.range(0) != 0 ? "items" : "plain";
  const db::Snapshot snapshot = b.db().snapshot();
  // Half of the updates move records away from the probed value.
  const int behind = static_cast<int>(state.range(1));
  for (int j = 0; j < behind; ++j) {
    const int i = j % 2 == 0 ? 417 + ((j / 2) % (kRecords / kValues)) * kValues : j;
    b.move(table, i, kValues + j);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        b.db().find_eq_batch_at(snapshot, table, "k", Value::int64(417), std::nullopt, 256));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAt)
    ->ArgNames({"indexed", "behind"})
    ->Args({1, 0})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({0, 0})
    ->Args({0, 1000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
