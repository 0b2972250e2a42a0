// Open of a database with a vector index over 100,000 rows (dimension 8),
// published as runs, then caught up from the table's records: with every
// row unchanged since the runs were written, and with a tenth of the rows
// updated afterwards in another column only (their nodes stay in the older
// runs and the catch-up compares their records with them). Read-only opens,
// so every iteration finds the same files; the page cache is warm.
//
// Databases go to a fresh directory under $VORLAKDB_BENCH_DIR, or the system
// temporary directory; each is built once and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/open.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using bench::BenchDb;

constexpr int kRows = 100'000;
constexpr int kDim = 8;
constexpr int kBatch = 5'000;

db::DbOptions options(bool read_only) {
  db::DbOptions o;
  o.read_only = read_only;
  o.durability = db::Durability::Fast;
  o.memory.total_memory_bytes = 8ull << 30;
  o.memory.maintenance_pool_bytes = 2ull << 30;
  o.memory.index_delta_pool_bytes = 2ull << 30;
  return o;
}

std::string id_of(int i) { return "k" + std::to_string(1'000'000 + i); }

// Table t (v vector(8), tag int64) with `kRows` rows indexed by a vector
// index built over them and checkpointed; then every `every`-th row (none
// when 0) gets a new tag, checkpointed again, and the database is closed.
void build(const BenchDb& bench, int every) {
  {
    manifest::Manifest m = manifest::Manifest::load(bench.path()).manifest;
    schema::TableSchema t;
    t.name = "t";
    schema::Column v;
    v.name = "v";
    v.type = ColumnType::Vector;
    v.dim = kDim;
    schema::Column tag;
    tag.name = "tag";
    tag.type = ColumnType::Int64;
    t.columns = {v, tag};
    m.catalog->tables.push_back(t);
    if (!m.publish(bench.path()).ok()) std::abort();
  }
  db::OpenedDb opened = db::open_with(bench.path(), options(false));
  db::Db& db = opened.db;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int start = 0; start < kRows; start += kBatch) {
    db::Txn txn = db.begin();
    for (int i = start; i < start + kBatch; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = unit(rng);
      txn.insert_record("t", db::Record{{"id", Value::text(id_of(i))},
                                        {"v", Value::vector(std::move(v))},
                                        {"tag", Value::int64(0)}});
    }
    std::move(txn).commit();
  }
  schema::VectorIndexDef def;
  def.column = "v";
  def.metric = schema::VectorMetric::L2;
  def.m = 8;
  def.ef_construction = 32;
  db.create_vector_index("t", "v", def);
  db.checkpoint();
  if (every > 0) {
    for (int start = 0; start < kRows; start += kBatch) {
      db::Txn txn = db.begin();
      for (int i = start; i < start + kBatch; i += every) {
        txn.update("t", id_of(i), db::Record{{"tag", Value::int64(1)}});
      }
      std::move(txn).commit();
    }
    db.checkpoint();
  }
}

// Built on first use, shared by every run.
const BenchDb& fixture(int every) {
  static BenchDb unchanged("vorlakdb-vector-open-bench");
  static BenchDb tenth("vorlakdb-vector-open-bench");
  BenchDb& bench = every == 0 ? unchanged : tenth;
  static bool built[2] = {false, false};
  if (!built[every == 0 ? 0 : 1]) {
    build(bench, every);
    built[every == 0 ? 0 : 1] = true;
  }
  return bench;
}

// Read-only open and close; arg: every how many rows one was updated after
// the runs were written (0: none).
void BM_VectorOpenCatchUp(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  const BenchDb& bench = fixture(every);
  uint64_t live = 0;
  for (auto _ : state) {
    db::OpenedDb opened = db::open_with(bench.path(), options(true));
    live = opened.db.shared()->state.read()->vector.at(db::IndexKey{"t", "v"}).live_len();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  // Rows the opened index holds: every row, unless the open lost some.
  state.counters["indexed"] = static_cast<double>(live);
  state.SetLabel("items = rows caught up");
}
BENCHMARK(BM_VectorOpenCatchUp)->Arg(0)->Arg(10)->ArgName("updated_every")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
