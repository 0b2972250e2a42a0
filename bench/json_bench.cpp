// Reading and writing a typical record object: about 1 KiB of compact JSON
// with twenty members of mixed kinds and a nested array.
#include <benchmark/benchmark.h>

#include <string>

#include "jsonio/json.h"

namespace {

using vorlakdb::jsonio::Json;
using vorlakdb::jsonio::JsonArray;
using vorlakdb::jsonio::JsonObject;

// Each benchmark calls this once, before its timed loop, so building the record is never timed.
// Tags run "tag-0", "tag-37" … "tag-259". Scores are 0.125·i + 1/3, from about 0.3333 at i = 0 to
// about 1.2083 at i = 7.
Json make_record() {
  JsonArray tags;
  for (int i = 0; i < 8; ++i) tags.push_back(Json::string("tag-" + std::to_string(i * 37)));
  JsonArray scores;
  for (int i = 0; i < 8; ++i) scores.push_back(Json::number(0.125 * i + 1.0 / 3.0));
  JsonObject members = {
      {"id", Json::string("01HZX3M8Q4T6W9Y2B5C7D0F1G3")},
      {"name", Json::string("Ada Lovelace")},
      {"email", Json::string("ada.lovelace@example.org")},
      {"age", Json::uint(36)},
      {"balance", Json::number(12345.67)},
      {"active", Json(true)},
      {"verified", Json(false)},
      {"login_count", Json::uint(918273)},
      {"delta", Json::sint(-42)},
      {"ratio", Json::number(0.6180339887498949)},
      {"created_at", Json::string("2024-05-17 09:41:27.123456Z")},
      {"country", Json::string("GB")},
      {"city", Json::string("London")},
      {"address", Json::string("12 St James's Square, \"Westminster\"")},
      {"notes", Json::string("First programmer; wrote notes on the Analytical Engine, including "
                             "a method for computing Bernoulli numbers.\n")},
      {"user_agent", Json::string("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                                  "(KHTML, like Gecko) Chrome/124.0 Safari/537.36")},
      {"score", Json::number(98.5)},
      {"rank", Json::uint(7)},
      {"manager", Json()},
      {"tags", Json::array(std::move(tags))},
      {"scores", Json::array(std::move(scores))},
      {"settings", Json::object({{"theme", Json::string("dark")},
                                 {"font_size", Json::uint(14)},
                                 {"beta", Json(true)}})},
  };
  return Json::object(std::move(members));
}

void BM_JsonRead(benchmark::State& state) {
  // The input is the compact text of the record. Every iteration parses the same string, so only
  // the parse is timed.
  const std::string text = make_record().dump();
  std::string error;
  for (auto _ : state) {
    // The parse result goes to DoNotOptimize below, so the compiler cannot drop the parse as
    // unused.
    std::optional<Json> j = vorlakdb::jsonio::parse(text, &error);
    benchmark::DoNotOptimize(j);
  }
  // Bytes are counted as iterations times input length, which gives read throughput in bytes of
  // JSON per second. For example, 1,000 iterations over 1,000 bytes count 1,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_JsonRead);

void BM_JsonWriteCompact(benchmark::State& state) {
  const Json record = make_record();
  std::string out;
  for (auto _ : state) {
    // Clearing stops the output from piling up across iterations. The string keeps its capacity,
    // so later writes reuse the buffer.
    out.clear();
    vorlakdb::jsonio::write_compact(out, record);
    benchmark::DoNotOptimize(out.data());
  }
  // Because each iteration starts from an empty string, out.size() here is the length of one
  // compact write.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_JsonWriteCompact);

void BM_JsonWritePretty(benchmark::State& state) {
  const Json record = make_record();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vorlakdb::jsonio::write_pretty(out, record);
    benchmark::DoNotOptimize(out.data());
  }
  // This counts the pretty text, whitespace included, so its byte rate is not measured against the
  // same length as the compact one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_JsonWritePretty);

}  // namespace

BENCHMARK_MAIN();
