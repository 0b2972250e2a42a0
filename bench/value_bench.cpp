// Value encoding and CRC-32 throughput.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "storage/value_codec.h"
#include "util/crc32.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

// A typical ten-column record: scalars, short and medium texts, a small blob
// and a small vector.
std::vector<Value> sample_record() {
  return {
      Value::int64(1'234'567),
      Value::text("alice"),
      Value::float64(3.25),
      Value::boolean(true),
      Value::timestamp(1'704'067'200'000'000),
      Value::date(19'723),
      Value::time(45'000'000'000),
      Value::null(),
      Value::text("a somewhat longer text that does not fit inline"),
      Value::vector({0.5f, -1.0f, 0.25f, 2.0f}),
  };
}

// Appends each value's encoding to one string in record order, with no separator, so a decoder
// must read the values back in that same order.
std::string encode_record(const std::vector<Value>& record) {
  std::string out;
  for (const auto& v : record) value::encode_value(out, v);
  return out;
}

// Each iteration clears `out` instead of making a new string, so its reserved capacity is kept and
// mostly the encoding itself is timed.
void BM_EncodeRecord(benchmark::State& state) {
  const std::vector<Value> record = sample_record();
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    for (const auto& v : record) value::encode_value(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  // Because `out` is cleared every iteration, its final size is one record's encoded length, and
  // throughput is iterations times that length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string encoded = encode_record(sample_record());
  // Sized to ten slots to match the ten values of sample_record, so the decode loop reads exactly
  // one record.
  std::vector<Value> decoded(10);
  for (auto _ : state) {
    // Reset each iteration; decode_value advances `pos` past every value it reads, so the next
    // value starts where the last ended.
    size_t pos = 0;
    for (auto& v : decoded) v = value::decode_value(encoded, pos, nullptr);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_DecodeRecord);

// One full round trip per iteration: encode into the reused buffer, then decode the same bytes
// back.
void BM_EncodeDecodeRecord(benchmark::State& state) {
  const std::vector<Value> record = sample_record();
  std::vector<Value> decoded(record.size());
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    for (const auto& v : record) value::encode_value(out, v);
    size_t pos = 0;
    for (auto& v : decoded) v = value::decode_value(out, pos, nullptr);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeDecodeRecord);

void BM_CompareRecordInPlace(benchmark::State& state) {
  const std::vector<Value> record = sample_record();
  const std::string encoded = encode_record(record);
  for (auto _ : state) {
    size_t pos = 0;
    bool all = true;
    // `&=` is not short-circuit, so all ten comparisons run even after a mismatch and every
    // iteration does the same work.
    for (const auto& v : record) all &= value::encoded_value_eq(encoded, pos, v, nullptr);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_CompareRecordInPlace);

void BM_Crc32(benchmark::State& state) {
  std::string buf(static_cast<size_t>(state.range(0)), '\0');
  // Fills the buffer with a varying, repeatable byte pattern so the checksum sees the same input
  // on every run.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) {
    uint32_t crc = util::crc32(buf);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The two sizes are 4 KiB (4 << 10) and 1 MiB (1 << 20).
BENCHMARK(BM_Crc32)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
