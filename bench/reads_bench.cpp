// Record reads at a snapshot: point reads by id and whole-table batch scans
// over one million records of ten small columns.
//
// Two databases are measured:
//   live     the records were committed into the live primary delta (one
//            payload arena per commit of 1,000 records, as commits do);
//   segment  the records lie in one segment file; the open built the paged
//            primary base file from it, and payloads are read through the
//            segment's memory map.
// Both are built once, before the first benchmark that needs them, and read
// once in full so that the measured reads are warm.
//
// Point reads take ids in a fixed random order; run them with 1 and 8 threads and compare
// the aggregate items_per_second. Scans report decoded rows per second, both
// with a fresh vector per batch and with one batch refilled batch after
// batch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "util/ulid.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

constexpr uint64_t kRecords = 1'000'000;
constexpr uint64_t kRecordsPerCommit = 1'000;
constexpr const char* kTable = "bench";

// Increasing 26-character ids shaped like ULIDs. `burst`: ULIDs as the
// engine generates them in one fast burst of inserts, which share their
// first 16 bytes within each millisecond. Otherwise every id has its own
// 10-character leading part (as ULIDs made one per millisecond or slower).
std::vector<std::string> make_ids(bool burst) {
  std::vector<std::string> ids;
  ids.reserve(kRecords);
  static const char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (uint64_t n = 0; n < kRecords; ++n) {
    if (burst) {
      ids.push_back(util::new_ulid_text());
      continue;
    }
    std::string id(26, '0');
    uint64_t v = n * 7919 + 1'000'000;
    for (size_t i = 10; i-- > 0; v /= 32) id[i] = kDigits[v % 32];
    uint64_t r = n * 0x9E3779B97F4A7C15ULL;
    for (size_t i = 10; i < 26; ++i, r >>= 4) id[i] = kDigits[r % 16];
    ids.push_back(std::move(id));
  }
  return ids;
}

schema::Column col(std::string name, ColumnType type) {
  schema::Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

std::vector<schema::Column> bench_columns() {
  return {col("amount", ColumnType::Int64),  col("qty", ColumnType::Int64),
          col("ts", ColumnType::Int64),      col("score", ColumnType::Float64),
          col("ratio", ColumnType::Float64), col("name", ColumnType::Text),
          col("city", ColumnType::Text),     col("code", ColumnType::Text),
          col("active", ColumnType::Bool),   col("rank", ColumnType::Int64)};
}

db::Record bench_record(uint64_t n) {
  const int64_t i = static_cast<int64_t>(n);
  static const char* kCities[] = {"Oslo", "Lisbon", "Tallinn", "Bergen", "Porto"};
  return db::Record{
      {"amount", Value::int64(i * 37)},
      {"qty", Value::int64(i % 100)},
      {"ts", Value::int64(1'700'000'000'000 + i)},
      {"score", Value::float64(static_cast<double>(i) / 7.0)},
      {"ratio", Value::float64(0.25)},
      {"name", Value::text("user-" + std::to_string(n % 100000))},
      {"city", Value::text(kCities[n % 5])},
      {"code", Value::text("C" + std::to_string(n % 1000))},
      {"active", Value::boolean(n % 3 == 0)},
      {"rank", Value::int64(i % 1000)},
  };
}

// A fresh database directory with the benchmark table in its catalog,
// created through the open entry; removed with this object.
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/vorlakdb-reads-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    path_ = root_ + "/db";
    { db::OpenedDb created = db::open_entry(path_.c_str(), nullptr); }
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& path() const { return path_; }

  // Adds the table and, when given, a segment (id 1) with the committed
  // version it brings.
  void publish(std::optional<uint64_t> segment_len, uint64_t committed_version) {
    manifest::Manifest m = manifest::Manifest::load(path_).manifest;
    schema::TableSchema t;
    t.name = kTable;
    t.columns = bench_columns();
    m.catalog->tables.push_back(std::move(t));
    if (segment_len) {
      m.segments.push_back({1, *segment_len});
      m.committed_version = committed_version;
    }
    if (!m.publish(path_).ok()) throw std::runtime_error("manifest publish failed");
  }

 private:
  std::string root_;
  std::string path_;
};

// The ids of 2^20 random point reads, back to back in one buffer, so that
// the read loop walks its ids sequentially: what it measures is the read,
// not the harness fetching a random heap string.
struct LookupOrder {
  static constexpr size_t kCount = size_t{1} << 20;
  std::string bytes;

  explicit LookupOrder(const std::vector<std::string>& ids) {
    uint64_t s = 0x2545F4914F6CDD1DULL;
    bytes.reserve(kCount * util::kUlidTextLength);
    for (size_t i = 0; i < kCount; ++i) {
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      const std::string& id = ids[(s * 2685821657736338717ULL) % ids.size()];
      if (id.size() != util::kUlidTextLength) throw std::runtime_error("unexpected id length");
      bytes.append(id);
    }
  }
  std::string_view id(size_t n) const {
    return std::string_view(bytes).substr((n & (kCount - 1)) * util::kUlidTextLength,
                                          util::kUlidTextLength);
  }
};

struct BenchDb {
  BenchDir dir;
  std::optional<db::Db> db;
  std::optional<db::Snapshot> snapshot;
  std::vector<std::string> ids;
  std::optional<LookupOrder> order;  // built by warm()

  db::Shared& shared() { return *db->shared(); }

  // Reads every record once by scan, checking the count, and a sample of
  // them by id.
  void warm() {
    for (size_t i = 0; i < ids.size(); i += 97) {
      if (!db->get_at_unbudgeted(*snapshot, kTable, ids[i])) throw std::runtime_error("record missing");
    }
    if (db::reads::shared_scan_at(shared(), kTable, snapshot->version()).size() != kRecords) {
      throw std::runtime_error("scan count mismatch");
    }
    order.emplace(ids);
  }
};

// Records committed straight into the live primary delta, 1,000 per commit
// version, each commit's payloads in one shared arena.
std::unique_ptr<BenchDb> make_live_db(bool burst) {
  auto b = std::make_unique<BenchDb>();
  b->dir.publish(std::nullopt, 0);
  b->db.emplace(db::open_with(b->dir.path(), db::DbOptions{}).db);
  b->ids = make_ids(burst);
  const std::vector<schema::Column> columns = bench_columns();
  {
    auto state = b->shared().state.write();
    uint64_t version = state->committed_version;
    for (uint64_t start = 0; start < kRecords; start += kRecordsPerCommit) {
      ++version;
      auto arena = std::make_shared<std::string>();
      std::vector<std::pair<uint32_t, uint32_t>> slices;
      for (uint64_t n = start; n < start + kRecordsPerCommit; ++n) {
        const size_t offset = arena->size();
        db::encode_record_ordered_into(*arena, columns, bench_record(n), nullptr);
        slices.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(arena->size() - offset));
      }
      std::shared_ptr<const std::string> frozen = arena;
      for (uint64_t k = 0; k < kRecordsPerCommit; ++k) {
        db::MemPayload payload{frozen, slices[k].first, slices[k].second};
        state->primary.mutable_delta().push(kTable, b->ids[start + k],
                                            db::VersionEntry::mem(version, std::move(payload)));
      }
    }
    state->committed_version = version;
  }
  b->snapshot.emplace(b->db->snapshot());
  b->warm();
  return b;
}

BenchDb* live_db() {
  static std::unique_ptr<BenchDb> bench = make_live_db(false);
  return bench.get();
}

// The same with ids from one burst of generated ULIDs.
BenchDb* live_burst_db() {
  static std::unique_ptr<BenchDb> bench = make_live_db(true);
  return bench.get();
}

// Records in one segment file at version 1; the open builds the paged base.
BenchDb* segment_db() {
  static std::unique_ptr<BenchDb> bench = [] {
    auto b = std::make_unique<BenchDb>();
    b->ids = make_ids(false);
    const std::vector<schema::Column> columns = bench_columns();
    std::string file;
    std::string entry;
    std::string payload;
    for (uint64_t n = 0; n < kRecords; ++n) {
      payload.clear();
      db::encode_record_ordered_into(payload, columns, bench_record(n), nullptr);
      segment::encode_entry_into(entry, 1, kTable, b->ids[n], payload);
      file += entry;
    }
    {
      std::ofstream out(b->dir.path() + "/segments/" + segment::segment_file_name(1),
                        std::ios::binary);
      out.write(file.data(), static_cast<std::streamsize>(file.size()));
      if (!out) throw std::runtime_error("segment write failed");
    }
    b->dir.publish(file.size(), 1);
    b->db.emplace(db::open_with(b->dir.path(), db::DbOptions{}).db);
    b->snapshot.emplace(b->db->snapshot());
    b->warm();
    return b;
  }();
  return bench.get();
}

// Each thread walks the shared lookup order from its own starting point.
void point_read(benchmark::State& state, BenchDb* (*get)()) {
  BenchDb* b = get();
  const LookupOrder& order = *b->order;
  size_t next = static_cast<size_t>(state.thread_index()) * (LookupOrder::kCount / 8 + 12345);
  uint64_t found = 0;
  for (auto _ : state) {
    std::optional<db::Record> r = b->db->get_at_unbudgeted(*b->snapshot, kTable, order.id(next++));
    found += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  if (found != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a read found nothing");
  state.SetItemsProcessed(state.iterations());
}

void BM_PointReadLive(benchmark::State& state) { point_read(state, live_db); }
void BM_PointReadSegment(benchmark::State& state) { point_read(state, segment_db); }
void BM_PointReadLiveBurstUlids(benchmark::State& state) { point_read(state, live_burst_db); }
BENCHMARK(BM_PointReadLive)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PointReadLiveBurstUlids)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PointReadSegment)->Threads(1)->Threads(8)->UseRealTime();

// The whole table in batches of `state.range(0)` rows, as `shared_scan_at`
// reads it. `refill`: one batch is handed back each time and refilled, as
// `shared_scan_batch_into` lets a reader that goes batch after batch do;
// otherwise each batch is a fresh vector.
void scan(benchmark::State& state, BenchDb* (*get)(), bool refill) {
  BenchDb* b = get();
  const uint64_t batch_rows = static_cast<uint64_t>(state.range(0));
  uint64_t rows = 0;
  std::vector<db::RecordRow> batch;
  std::string after_id;
  for (auto _ : state) {
    std::optional<std::string_view> after;
    for (;;) {
      if (refill) {
        db::reads::shared_scan_batch_into(b->shared(), kTable, b->snapshot->version(), after,
                                          batch_rows, batch);
      } else {
        batch = {};  // dropped first, as a reader done with it would
        batch = db::reads::shared_scan_batch_at_bytes(b->shared(), kTable, b->snapshot->version(),
                                                      after, batch_rows);
      }
      rows += batch.size();
      if (batch.size() < batch_rows) break;
      if (refill) {
        after = batch.back().first;
      } else {
        // The fresh batch is dropped by the next call: the id is kept aside.
        after_id = batch.back().first;
        after = after_id;
      }
    }
  }
  if (rows != kRecords * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("scan count mismatch");
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
}

void BM_ScanLive(benchmark::State& state) { scan(state, live_db, false); }
void BM_ScanSegment(benchmark::State& state) { scan(state, segment_db, false); }
void BM_ScanRefillLive(benchmark::State& state) { scan(state, live_db, true); }
void BM_ScanRefillSegment(benchmark::State& state) { scan(state, segment_db, true); }
BENCHMARK(BM_ScanLive)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanSegment)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanRefillLive)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanRefillSegment)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The budgeted batch of the snapshot interface: 256 rows under a permit,
// each batch fresh (refill 0) or refilled (refill 1).
void BM_ScanBatchAtLive(benchmark::State& state) {
  BenchDb* b = live_db();
  const bool refill = state.range(0) != 0;
  uint64_t rows = 0;
  std::vector<db::RecordRow> batch;
  std::string after_id;
  for (auto _ : state) {
    std::optional<std::string_view> after;
    for (;;) {
      if (refill) {
        b->db->scan_batch_at(*b->snapshot, kTable, after, batch);
      } else {
        batch = {};
        batch = b->db->scan_batch_at(*b->snapshot, kTable, after);
      }
      rows += batch.size();
      if (batch.size() < 256) break;
      after_id = batch.back().first;
      after = after_id;
    }
  }
  if (rows != kRecords * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("scan count mismatch");
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_ScanBatchAtLive)->Arg(0)->Arg(1)->ArgName("refill")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
