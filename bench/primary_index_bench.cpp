// Primary index reads: point lookups (`newest_at_or_before`) and full table
// scans (`visit_table`) over one table of 1 million records spread across
// two paged runs, a frozen delta and a live delta, in the three layouts
// described at `Layout`. Two more benchmarks time the parts of a lookup on
// their own: the paged layers, and the two deltas' own searches.
//
// BM_EqualityProbe times what an equality probe through a unique secondary
// index costs below the query layer, on files shaped like a package
// database after deletes, updates and a reopen (see `ProbeFixture`): the
// value's ids from the index, then each id's newest version from the
// primary index.
//
// Run a Release build: build-rel/bench/primary_index_bench. The files live
// in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/primary_delta.h"
#include "index/primary_entry.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "util/ulid.h"

namespace vorlakdb {
namespace {

constexpr uint64_t kRecords = 1'000'000;
constexpr std::string_view kTable = "bench";

// ULIDs as a steady insert load makes them: ten records per millisecond,
// random bits after the timestamp, in increasing order.
std::vector<std::string> make_ids(uint64_t n) {
  std::mt19937_64 rng(1);
  std::vector<util::Ulid> ulids(n);
  const uint64_t start_ms = 1'700'000'000'000;
  for (uint64_t i = 0; i < n; ++i) {
    ulids[i].hi = ((start_ms + i / 10) << 16) | (rng() & 0xffff);
    ulids[i].lo = rng();
  }
  std::sort(ulids.begin(), ulids.end());
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const util::Ulid& u : ulids) ids.push_back(util::ulid_to_text(u));
  return ids;
}

// Where the records live.
//   kInsertOnly: as an insert load leaves them over time: the oldest 40% of
//     ids in the first run, the next 40% in the second, the next 10% in the
//     frozen delta and the newest 10% in the live delta.
//   kUpdated: the same, but every 16th record of the first run was updated
//     later and its newer version lies in the second run, so the second run
//     spans the first one's keys and lookups there search both runs.
//   kInterleaved: round-robin, so every source spans the whole key range and
//     every lookup searches every source (the worst case): ids i % 10 in 0-3
//     in the first run, 4-7 in the second, 8 in the frozen delta, 9 in the
//     live delta; every 16th record of a run has a newer version in the live
//     delta.
enum Layout { kInsertOnly = 0, kUpdated = 1, kInterleaved = 2 };

struct Fixture {
  std::filesystem::path dir;
  std::vector<std::string> ids;
  db::PrimaryIdx idx;
  uint64_t versions = 0;

  explicit Fixture(Layout layout) {
    dir = std::filesystem::temp_directory_path() /
          ("primary_index_bench_" + std::to_string(::getpid()) + "_" + std::to_string(layout));
    std::filesystem::create_directories(dir);
    ids = make_ids(kRecords);

    std::vector<std::pair<std::string, std::string>> runs[2];
    auto frozen = std::make_shared<db::PrimaryDeltaMap>();
    auto arena = std::make_shared<const std::string>(4096, 'p');
    auto mem = [&](uint64_t i, uint64_t version) {
      return db::VersionEntry::mem(version, db::MemPayload{arena, static_cast<uint32_t>(i % 32) * 100, 100});
    };
    auto stored = [&](int run, uint64_t i, uint64_t version) {
      runs[run].emplace_back(db::primary_key(kTable, ids[i]),
                             db::encode_primary_entry(db::VersionEntry::segment(version, 1, i * 100, 100)));
      ++versions;
    };
    for (uint64_t i = 0; i < kRecords; ++i) {
      const uint64_t version = 1 + i;
      const uint64_t slot = layout == kInterleaved ? i % 10 : i * 10 / kRecords;
      if (slot < 8) {
        stored(slot < 4 ? 0 : 1, i, version);
        if (i % 16 == 0) {
          if (layout == kInterleaved) {
            idx.mutable_delta().push(kTable, ids[i], mem(i, kRecords + version));
            ++versions;
          } else if (layout == kUpdated && slot < 4) {
            stored(1, i, kRecords + version);
          }
        }
      } else {
        (slot == 8 ? *frozen : idx.mutable_delta()).push(kTable, ids[i], mem(i, version));
        ++versions;
      }
    }
    for (int r = 0; r < 2; ++r) {
      std::sort(runs[r].begin(), runs[r].end());
      const std::string name = "run-" + std::to_string(r + 1) + ".pidx";
      paged::PagedWriter writer = paged::PagedWriter::create((dir / name).string(), r + 1);
      for (const auto& [key, value] : runs[r]) writer.add(key, value);
      writer.finish();
      std::shared_ptr<const paged::PagedIndex> file = paged::PagedIndex::open((dir / name).string());
      db::PrimaryLayer layer;
      layer.meta = {name, 0, file->file_length(), file->generation()};
      layer.index = std::move(file);
      idx.mutable_layers().push_back(std::move(layer));
    }
    idx.set_frozen(std::move(frozen));
  }

  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture(int64_t layout) {
  // Built once per layout on first use; destroyed (and its files removed)
  // at exit.
  static std::unique_ptr<Fixture> fixtures[3];
  if (fixtures[layout] == nullptr) fixtures[layout] = std::make_unique<Fixture>(static_cast<Layout>(layout));
  return *fixtures[layout];
}

// The ids of 2^20 random lookups, back to back in one buffer, so that the
// loop reads its ids sequentially and the measurement is the index's.
struct LookupOrder {
  static constexpr size_t kCount = size_t{1} << 20;
  std::string bytes;

  LookupOrder(const Fixture& f, uint64_t seed) {
    std::mt19937_64 rng(seed);
    bytes.reserve(kCount * util::kUlidTextLength);
    for (size_t i = 0; i < kCount; ++i) bytes.append(f.ids[rng() % kRecords]);
  }
  std::string_view id(size_t n) const {
    return std::string_view(bytes).substr((n & (kCount - 1)) * util::kUlidTextLength, util::kUlidTextLength);
  }
};

void run_lookups(benchmark::State& state, uint64_t limit) {
  Fixture& f = fixture(state.range(0));
  const LookupOrder order(f, 42);
  size_t next = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    std::optional<db::VersionEntry> v = f.idx.newest_at_or_before(kTable, order.id(next++), limit);
    found += v.has_value();
    benchmark::DoNotOptimize(v);
  }
  if (limit == std::numeric_limits<uint64_t>::max() && found != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a lookup found nothing");
  }
  state.SetItemsProcessed(state.iterations());
}

// Latest reads.
void BM_NewestAtOrBefore(benchmark::State& state) { run_lookups(state, std::numeric_limits<uint64_t>::max()); }
BENCHMARK(BM_NewestAtOrBefore)->ArgName("layout")->DenseRange(kInsertOnly, kInterleaved);

// Reads at a snapshot that sees about half of the records.
void BM_NewestAtOrBeforeSnapshot(benchmark::State& state) { run_lookups(state, kRecords / 2); }
BENCHMARK(BM_NewestAtOrBeforeSnapshot)->ArgName("layout")->DenseRange(kInsertOnly, kInterleaved);

// The parts of a lookup on their own: the paged layers alone, and the two
// deltas' searches (`PrimaryTableDelta::get`) alone.
void BM_LookupLayersOnly(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  db::PrimaryIdx layers_only;
  for (const db::PrimaryLayer& layer : f.idx.layers()) layers_only.mutable_layers().push_back(layer);
  const LookupOrder order(f, 42);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        layers_only.newest_at_or_before(kTable, order.id(next++), std::numeric_limits<uint64_t>::max()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupLayersOnly)->ArgName("layout")->DenseRange(kInsertOnly, kInterleaved);

void BM_LookupDeltasOnly(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const LookupOrder order(f, 42);
  size_t next = 0;
  for (auto _ : state) {
    const std::string_view id = order.id(next++);
    benchmark::DoNotOptimize(f.idx.frozen()->table(kTable)->get(id));
    benchmark::DoNotOptimize(f.idx.delta().table(kTable)->get(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupDeltasOnly)->ArgName("layout")->DenseRange(kInsertOnly, kInterleaved);

void BM_VisitTable(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  uint64_t versions = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    versions = records = 0;
    f.idx.visit_table(kTable, [&](std::string_view id, std::span<const db::VersionEntry> vs) {
      benchmark::DoNotOptimize(id.data());
      versions += vs.size();
      ++records;
    });
  }
  if (versions != f.versions || records != kRecords) state.SkipWithError("scan missed versions");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.versions));
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_VisitTable)->ArgName("layout")->DenseRange(kInsertOnly, kInterleaved)->Unit(benchmark::kMillisecond);

// ---- Equality probes through a unique secondary index

// Files shaped like a package database's after a tenth of its packages were
// deleted, checkpointed and reopened: a primary base file holding the
// records of three tables ("files", "depends" and "packages", ids in insert
// order), a primary run holding the deleted packages' tombstones, and a
// unique index on the packages' names in two runs: every name present, then
// the deleted ones' pairs deleted. The probed names are drawn from all
// names, so a tenth find nothing live.
struct ProbeFixture {
  static constexpr uint64_t kPackages = 64'000;
  static constexpr uint64_t kDepends = 320'000;
  static constexpr uint64_t kFiles = 116'000;
  static constexpr std::string_view kPackageTable = "packages";

  std::filesystem::path dir;
  db::PrimaryIdx primary;
  std::optional<db::SecIdx> names;
  std::vector<std::string> package_ids;
  std::vector<std::string> name_values;  // indexed values, one per package

  ProbeFixture() {
    dir = std::filesystem::temp_directory_path() / ("equality_probe_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937_64 rng(7);
    const std::vector<std::string> ids = make_ids(kPackages + kDepends + kFiles);
    std::vector<std::pair<std::string, std::string>> base, run;
    std::vector<std::pair<std::string, std::string>> name_pairs, name_deletes;
    const db::VersionEntry put = db::VersionEntry::segment(1, 1, 0, 100);
    uint64_t at = 0;
    for (uint64_t i = 0; i < kPackages; ++i, ++at) {
      package_ids.push_back(ids[at]);
      base.emplace_back(db::primary_key(kPackageTable, ids[at]), db::encode_primary_entry(put));
      std::string name(10 + rng() % 21, ' ');
      for (char& c : name) c = "abcdefghijklmnopqrstuvwxyz-0123"[rng() % 31];
      name += std::to_string(i);  // unique
      name_values.push_back(*db::secondary_indexed_value(Value::text(name)));
      name_pairs.emplace_back(db::secondary_pair_key(name_values.back(), ids[at]),
                              std::string(db::secondary_pair_value(1, db::kSecPairPresent).data(), db::kSecPairValueSize));
      if (rng() % 10 == 0) {
        run.emplace_back(db::primary_key(kPackageTable, ids[at]),
                         db::encode_primary_entry(db::VersionEntry::tombstone(2)));
        name_deletes.emplace_back(name_pairs.back().first, std::string(db::secondary_pair_value(2, db::kSecPairDeleted).data(),
                                                                       db::kSecPairValueSize));
      }
    }
    for (uint64_t i = 0; i < kDepends; ++i, ++at) base.emplace_back(db::primary_key("depends", ids[at]), db::encode_primary_entry(put));
    for (uint64_t i = 0; i < kFiles; ++i, ++at) base.emplace_back(db::primary_key("files", ids[at]), db::encode_primary_entry(put));

    auto write = [&](const std::string& name, std::vector<std::pair<std::string, std::string>>& entries,
                     uint64_t generation) {
      std::sort(entries.begin(), entries.end());
      paged::PagedWriter writer = paged::PagedWriter::create((dir / name).string(), generation);
      for (const auto& [key, value] : entries) writer.add(key, value);
      writer.finish();
      return paged::PagedIndex::open((dir / name).string());
    };
    for (auto* layer : {&base, &run}) {
      const std::string name = layer == &base ? "primary.pidx" : "run.pidx";
      db::PrimaryLayer l;
      l.index = write(name, *layer, 1);
      l.meta = {name, 0, l.index->file_length(), l.index->generation()};
      primary.mutable_layers().push_back(std::move(l));
    }
    std::vector<db::SecRun> runs;
    for (auto* pairs : {&name_pairs, &name_deletes}) {
      pairs->emplace_back(std::string(db::kSecondaryRunMarkerKey), std::string(db::kSecondaryRunMarkerValue));
      db::SecRun r;
      r.index = write(pairs == &name_pairs ? "names-1.run" : "names-2.run", *pairs, runs.size() + 1);
      runs.push_back(std::move(r));
    }
    names.emplace(db::SecIdx::paged_runs(2, std::move(runs)));
  }
  ~ProbeFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

ProbeFixture& probe_fixture() {
  static ProbeFixture f;
  return f;
}

// One probe per value: ids, then the newest version of each.
void BM_EqualityProbe(benchmark::State& state) {
  ProbeFixture& f = probe_fixture();
  constexpr size_t kBatch = 64;
  std::mt19937_64 rng(3);
  std::vector<std::string_view> drawn(size_t{1} << 16);
  for (std::string_view& v : drawn) v = f.name_values[rng() % f.name_values.size()];
  // The values back to back, so that the loop reads them sequentially and
  // the measurement is the indexes'.
  std::string bytes;
  for (std::string_view v : drawn) bytes.append(v);
  std::vector<std::string_view> order;
  size_t offset = 0;
  for (std::string_view v : drawn) {
    order.push_back(std::string_view(bytes).substr(offset, v.size()));
    offset += v.size();
  }
  std::vector<std::string> ids;
  size_t next = 0;
  uint64_t live = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t n = f.names->ids_batch_into(order[next++ % order.size()], std::nullopt, 2, ids);
      for (size_t j = 0; j < n; ++j) {
        std::optional<db::VersionEntry> v = f.primary.newest_at_or_before(ProbeFixture::kPackageTable, ids[j], UINT64_MAX);
        live += v.has_value() && !v->is_tombstone();
      }
    }
  }
  benchmark::DoNotOptimize(live);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["live"] = benchmark::Counter(static_cast<double>(live) / static_cast<double>(state.iterations() * kBatch));
}
BENCHMARK(BM_EqualityProbe);

}  // namespace
}  // namespace vorlakdb

BENCHMARK_MAIN();
