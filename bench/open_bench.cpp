// Open throughput: the open and close of a database whose WAL holds a
// million small commits (one record each), with the page cache warm, in
// commits replayed per second; and the open and close of an empty database.
//
// Databases go to a fresh directory under $VORLAKDB_BENCH_DIR, or the system
// temporary directory; each is built once and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/open.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using bench::BenchDb;

constexpr uint64_t kReplayCommits = 1'000'000;
// Commits gathered into one vectored append while the fixture is written.
constexpr size_t kFixtureBatch = 4096;

schema::Column column(std::string name, ColumnType type) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// Gives `db` table "t" (n int64, s text) and fills its WAL file 1 with
// `kReplayCommits` commits of one small row each, ids "k0000000".."k0999999".
void write_replay_wal(const BenchDb& db) {
  manifest::Manifest m = manifest::Manifest::load(db.path()).manifest;
  schema::TableSchema t;
  t.name = "t";
  t.columns = {column("n", ColumnType::Int64), column("s", ColumnType::Text)};
  m.catalog->tables.push_back(t);
  if (!m.publish(db.path()).ok()) std::abort();

  wal::WalWriter writer = wal::WalWriter::open(db.path(), 1);
  std::vector<std::string> batch;
  batch.reserve(kFixtureBatch);
  char id[16];
  for (uint64_t version = 1; version <= kReplayCommits; ++version) {
    db::Record record;
    record["n"] = Value::int64(static_cast<int64_t>(version));
    record["s"] = Value::text("small row");
    const std::string payload = db::encode_record_ordered(t.columns, record);
    std::snprintf(id, sizeof id, "k%07llu", static_cast<unsigned long long>(version - 1));
    const wal::WalChange change{"t", id, payload};
    batch.push_back(wal::encode_commit(version, {&change, 1}, {}));
    if (batch.size() == kFixtureBatch || version == kReplayCommits) {
      writer.append_commits_unflushed(batch);
      batch.clear();
    }
  }
  writer.sync_data();
}

// Built on first use, shared by every run.
const BenchDb& replay_fixture() {
  static BenchDb db("vorlakdb-open-bench");
  static const bool written = (write_replay_wal(db), true);
  (void)written;
  return db;
}

// Room for a million replayed versions in the index-delta pool.
db::DbOptions replay_options(bool read_only) {
  db::DbOptions options;
  options.read_only = read_only;
  options.memory.total_memory_bytes = 16ull << 30;
  options.memory.maintenance_pool_bytes = 4ull << 30;
  options.memory.index_delta_pool_bytes = 4ull << 30;
  return options;
}

// Open (replaying every commit) and close; arg 1 opens read-only.
void BM_OpenReplay(benchmark::State& state) {
  const BenchDb& fixture = replay_fixture();
  const bool read_only = state.range(0) != 0;
  for (auto _ : state) {
    db::OpenedDb opened = db::open_with(fixture.path(), replay_options(read_only));
    if (opened.db.shared()->state.read()->committed_version != kReplayCommits) {
      state.SkipWithError("not every commit was replayed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReplayCommits));
  state.SetLabel("items = commits replayed");
}
BENCHMARK(BM_OpenReplay)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("read_only")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Open and close of an empty database; arg 1 opens read-only.
void BM_OpenEmpty(benchmark::State& state) {
  static BenchDb empty("vorlakdb-open-bench");
  db::DbOptions options;
  options.read_only = state.range(0) != 0;
  for (auto _ : state) {
    db::OpenedDb opened = db::open_with(empty.path(), options);
    benchmark::DoNotOptimize(opened.db.shared());
  }
}
BENCHMARK(BM_OpenEmpty)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("read_only")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
