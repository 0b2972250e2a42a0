// Primary delta pushes and record payload encoding/decoding.
//
// The push benchmarks also measure the heap actually held per version (the
// binary counts every allocation) and report it beside the delta's own
// memory estimate.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "index/payload.h"
#include "index/primary_delta.h"
#include "schema/schema.h"
#include "value/value.h"

// Heap accounting: live bytes as the allocator hands them out (usable size,
// so rounding is included; the allocator's own headers are not).
// Counting is switched on only for the untimed measuring rounds, so that the
// timed loops pay nothing but one predictable branch per allocation.
namespace {
bool g_counting = false;
int64_t g_live_bytes = 0;
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting) g_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
// GCC cannot see that the replaced operator new above is the malloc that
// this free pairs with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void counted_free(void* p) {
  if (p == nullptr) return;
  if (g_counting) g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
#pragma GCC diagnostic pop

namespace vorlakdb {
namespace {

// 26-character ids that increase with `n`, like the engine's ULIDs.
std::string increasing_id(uint64_t n) {
  std::string id(26, '0');
  id[0] = '0';
  id[1] = '1';
  for (size_t i = 25; n != 0; --i, n /= 10) id[i] = static_cast<char>('0' + n % 10);
  return id;
}

constexpr uint32_t kPayloadLen = 100;
constexpr uint32_t kRecordsPerCommit = 16;
// Not a power of two: the sorted vector then carries the slack of its last
// growth, close to the worst case for memory per version.
constexpr int64_t kPushesPerRound = 1'500'000;

// Committed inserts: a fresh id per push and, for Mem versions, a payload in
// the arena of its commit (one arena per kRecordsPerCommit records, as a
// commit encodes all its payloads into one buffer); or checkpointed Segment
// versions.
void push_round(db::PrimaryDeltaMap& delta, bool mem) {
  std::shared_ptr<const std::string> arena;
  for (int64_t i = 0; i < kPushesPerRound; ++i) {
    const uint64_t n = static_cast<uint64_t>(i);
    const uint32_t slot = static_cast<uint32_t>(n % kRecordsPerCommit);
    db::VersionEntry version;
    if (mem) {
      if (slot == 0) {
        arena = std::make_shared<const std::string>(kPayloadLen * kRecordsPerCommit, 'p');
      }
      version = db::VersionEntry::mem(n, db::MemPayload{arena, slot * kPayloadLen, kPayloadLen});
    } else {
      version = db::VersionEntry::segment(n, 1, n * kPayloadLen, kPayloadLen);
    }
    delta.push("events", increasing_id(n), std::move(version));
  }
}

void BM_DeltaPush(benchmark::State& state) {
  const bool mem = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto delta = std::make_unique<db::PrimaryDeltaMap>();
    state.ResumeTiming();
    push_round(*delta, mem);
    state.PauseTiming();
    delta.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPushesPerRound);

  // One untimed round with the heap counted. The delta is single-threaded
  // here, so plain counters suffice.
  g_live_bytes = 0;
  g_counting = true;
  auto delta = std::make_unique<db::PrimaryDeltaMap>();
  push_round(*delta, mem);
  g_counting = false;
  const double actual = static_cast<double>(g_live_bytes) / kPushesPerRound;
  const double estimate = static_cast<double>(delta->memory_bytes()) / kPushesPerRound;
  state.counters["heap_B_per_version"] = actual;
  state.counters["estimate_B_per_version"] = estimate;
  state.counters["heap_over_estimate"] = actual / estimate;
}
BENCHMARK(BM_DeltaPush)->Arg(1)->Arg(0)->ArgName("mem")->Unit(benchmark::kMillisecond);

// A typical ten-column record.
struct TenColumns {
  std::vector<schema::Column> columns;
  db::Record record;

  TenColumns() {
    const char* names[] = {"id_num", "name", "score", "active", "created",
                           "day",    "at",   "note",  "bio",    "tags"};
    for (const char* n : names) {
      schema::Column c;
      c.name = n;
      columns.push_back(std::move(c));
    }
    record["id_num"] = Value::int64(1'234'567);
    record["name"] = Value::text("alice");
    record["score"] = Value::float64(3.25);
    record["active"] = Value::boolean(true);
    record["created"] = Value::timestamp(1'704'067'200'000'000);
    record["day"] = Value::date(19'723);
    record["at"] = Value::time(45'000'000'000);
    record["note"] = Value::null();
    record["bio"] = Value::text("a somewhat longer text that does not fit inline");
    record["tags"] = Value::vector({0.5f, -1.0f, 0.25f, 2.0f});
  }
};

void BM_PayloadEncode(benchmark::State& state) {
  TenColumns t;
  std::string out;
  for (auto _ : state) {
    out.clear();
    db::encode_record_ordered_into(out, t.columns, t.record, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PayloadEncode);

// The same record held by schema position, as a commit can stage it.
void BM_PayloadEncodePositional(benchmark::State& state) {
  TenColumns t;
  std::vector<Value> values;
  for (const schema::Column& c : t.columns) values.push_back(t.record.at(c.name));
  std::string out;
  for (auto _ : state) {
    out.clear();
    db::encode_record_values_into(out, t.columns, values, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PayloadEncodePositional);

void BM_PayloadDecode(benchmark::State& state) {
  TenColumns t;
  const std::string payload = db::encode_record_ordered(t.columns, t.record);
  for (auto _ : state) {
    db::Record r = db::decode_record(payload, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PayloadDecode);

// Decoding into the same record again and again, with an implicit id, as a
// scan that refills its batch does.
void BM_PayloadDecodeRefill(benchmark::State& state) {
  TenColumns t;
  const std::string payload = db::encode_record_ordered(t.columns, t.record);
  const std::string id = "01HZX3J7K5Q8V2N4M6P9R1T3W5";
  db::Record r;
  for (auto _ : state) {
    db::decode_record_reusing(payload, nullptr, std::string_view(id), r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PayloadDecodeRefill);

// The same record written with its columns in name order, as a table whose
// schema lists them that way stores it: nothing to reorder.
void BM_PayloadDecodeNameOrdered(benchmark::State& state) {
  TenColumns t;
  std::vector<schema::Column> sorted = t.columns;
  std::sort(sorted.begin(), sorted.end(),
            [](const schema::Column& a, const schema::Column& b) { return a.name < b.name; });
  const std::string payload = db::encode_record_ordered(sorted, t.record);
  for (auto _ : state) {
    db::Record r = db::decode_record(payload, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PayloadDecodeNameOrdered);

void BM_PayloadDecodePositional(benchmark::State& state) {
  TenColumns t;
  const std::string payload = db::encode_record_ordered(t.columns, t.record);
  std::vector<Value> decoded(t.columns.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::decode_record_values(payload, t.columns, nullptr, decoded));
  }
}
BENCHMARK(BM_PayloadDecodePositional);

void BM_PayloadEncodeDecode(benchmark::State& state) {
  TenColumns t;
  std::string out;
  for (auto _ : state) {
    out.clear();
    db::encode_record_ordered_into(out, t.columns, t.record, nullptr);
    db::Record r = db::decode_record(out, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PayloadEncodeDecode);

// Encoding and decoding by schema position, into a reused row.
void BM_PayloadEncodeDecodePositional(benchmark::State& state) {
  TenColumns t;
  std::vector<Value> values;
  for (const schema::Column& c : t.columns) values.push_back(t.record.at(c.name));
  std::vector<Value> decoded(t.columns.size());
  std::string out;
  for (auto _ : state) {
    out.clear();
    db::encode_record_values_into(out, t.columns, values, nullptr);
    benchmark::DoNotOptimize(db::decode_record_values(out, t.columns, nullptr, decoded));
  }
}
BENCHMARK(BM_PayloadEncodeDecodePositional);

void BM_PayloadColumnEq(benchmark::State& state) {
  TenColumns t;
  const std::string payload = db::encode_record_ordered(t.columns, t.record);
  const Value probe_value = Value::text("a somewhat longer text that does not fit inline");
  const db::ColumnProbe probe{"bio", probe_value, 8};
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::encoded_record_column_eq(payload, probe, nullptr));
  }
}
BENCHMARK(BM_PayloadColumnEq);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
