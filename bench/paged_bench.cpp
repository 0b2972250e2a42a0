// Paged index benchmarks: warm point lookups and full ordered scans of a
// 1-million-entry file (16-byte keys, 16-byte values), and an end-to-end
// external sort of 10 million unsorted 32-byte entries with a 16 MiB budget.
//
// Run a Release build: build-rel/bench/paged_bench. The sort reports the
// process's peak resident set (getrusage) before and after the sort; run it
// alone (--benchmark_filter=ExternalSort) for a clean reading.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/paged/external_sort.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "util/bytes.h"

namespace vorlakdb::paged {
namespace {

constexpr uint64_t kEntries = 1'000'000;

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Key i: i scattered over the key space (multiplying by an odd constant is a
// bijection), then i itself; both halves big-endian.
void make_key(uint64_t i, char* key) {
  util::store_be64(key, i * 0x9e3779b97f4a7c15ull);
  util::store_be64(key + 8, i);
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "paged-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The 1-million-entry file, built once.
struct Fixture {
  Scratch dir;
  std::shared_ptr<const PagedIndex> index;

  Fixture() {
    // Keys in order: sorted by their two big-endian halves.
    std::vector<std::pair<uint64_t, uint64_t>> keys(kEntries);
    char key[16];
    for (uint64_t i = 0; i < kEntries; ++i) {
      make_key(i, key);
      keys[i] = {util::load_be64(key), util::load_be64(key + 8)};
    }
    std::sort(keys.begin(), keys.end());
    PagedWriter writer = PagedWriter::create(dir.file("bench.pidx"), 1);
    char value[16];
    for (const auto& [hi, lo] : keys) {
      util::store_be64(key, hi);
      util::store_be64(key + 8, lo);
      util::store_le64(value, hi * 3);
      util::store_le64(value + 8, lo * 5);
      writer.add(std::string_view(key, 16), std::string_view(value, 16));
    }
    writer.finish();
    index = PagedIndex::open(dir.file("bench.pidx"));
  }
};

// Built on first use; removed with its directory at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

long peak_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ExternalSort(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const uint64_t budget = 16 << 20;
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    Scratch dir;
    ExternalPagedWriter sorter(dir.file("sorted.pidx"), dir.file("tmp"), 1, budget);
    uint64_t rng = 42;
    char key[16], value[16];
    for (uint64_t i = 0; i < n; ++i) {
      util::store_le64(key, splitmix64(rng));
      util::store_le64(key + 8, splitmix64(rng));
      util::store_le64(value, i);
      util::store_le64(value + 8, ~i);
      sorter.add(std::string_view(key, 16), std::string_view(value, 16));
    }
    sorter.finish();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["peak_rss_mib_before"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["budget_mib"] = static_cast<double>(budget) / (1 << 20);
}
BENCHMARK(BM_ExternalSort)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PointLookup(benchmark::State& state) {
  Fixture& f = fixture();
  // Warm the mapping and the page checks.
  f.index->scan([](std::string_view, std::string_view) {});
  uint64_t rng = 7;
  uint64_t found = 0;
  char key_bytes[16];
  for (auto _ : state) {
    make_key(splitmix64(rng) % kEntries, key_bytes);
    const std::string_view key(key_bytes, 16);
    PagedPrefixCursor cursor = f.index->prefix_cursor_after(key);
    std::optional<PagedEntry> e = cursor.next();
    found += e.has_value() && e->key == key;
    benchmark::DoNotOptimize(e);
  }
  if (found != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lookup missed a key");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PointLookup);

void BM_FullScan(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t entries = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    f.index->scan([&](std::string_view k, std::string_view v) {
      sum += static_cast<unsigned char>(k[15]) + v.size();
      ++entries;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

void BM_FullCursorScan(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t entries = 0;
  for (auto _ : state) {
    PagedPrefixCursor cursor = f.index->prefix_cursor_after("");
    while (auto e = cursor.next()) {
      benchmark::DoNotOptimize(e);
      ++entries;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_FullCursorScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlakdb::paged

BENCHMARK_MAIN();
