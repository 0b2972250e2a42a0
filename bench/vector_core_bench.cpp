// The vector index core against hnswlib, on the same data in one binary:
// graph build (inserts per second) and search at ef = 64 (queries per
// second, recall@10 against brute force), for float32 and int8 storage.
//
// Data, made from a fixed seed: N vectors of 128 dimensions around 100
// Gaussian centres (centres N(0, 1), points centre + N(0, 0.5) per
// coordinate), 1,000 queries drawn the same way; cosine distance, M = 16,
// ef_construction = 200. N is 100,000 unless VORLAKDB_VEC_BENCH_N says
// otherwise; VORLAKDB_VEC_BENCH_SPREAD replaces the 0.5 (tighter clusters
// are harder on graph connectivity). hnswlib gets the vectors normalised and its inner-product
// space, its usual form of cosine.
//
// Run a Release build: build-rel/bench/vector_core_bench. Each build runs
// once (the search benchmarks reuse the graphs it made).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/hnsw.h"
#include "search/vector_index.h"

namespace vorlakdb::search {
namespace {

constexpr size_t kDim = 128;
constexpr size_t kClusters = 100;
constexpr size_t kQueries = 1000;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
constexpr size_t kEf = 64;
constexpr size_t kTop = 10;

float spread() {
  const char* env = std::getenv("VORLAKDB_VEC_BENCH_SPREAD");
  if (env != nullptr && std::atof(env) > 0) return static_cast<float>(std::atof(env));
  return 0.5f;
}

size_t data_size() {
  const char* env = std::getenv("VORLAKDB_VEC_BENCH_N");
  if (env != nullptr && std::atol(env) > 0) return static_cast<size_t>(std::atol(env));
  return 100000;
}

struct Data {
  std::vector<std::vector<float>> base, queries;
  std::vector<std::vector<float>> base_unit, queries_unit;
  std::vector<std::vector<uint32_t>> truth;  // top 10 by exact cosine
};

std::vector<float> unit(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  float inv = static_cast<float>(1.0 / std::sqrt(s));
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * inv;
  return out;
}

const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937 rng(20261215);
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, spread());
    std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = wide(rng);
    }
    auto draw = [&](size_t n) {
      std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
      std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
      for (auto& v : out) {
        const auto& c = centres[pick(rng)];
        for (size_t j = 0; j < kDim; ++j) v[j] = c[j] + narrow(rng);
      }
      return out;
    };
    d.base = draw(data_size());
    d.queries = draw(kQueries);
    for (const auto& v : d.base) d.base_unit.push_back(unit(v));
    for (const auto& v : d.queries) d.queries_unit.push_back(unit(v));
    d.truth.resize(kQueries);
    std::vector<std::pair<double, uint32_t>> all(d.base.size());
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < d.base.size(); ++i) {
        double dot = 0;
        for (size_t j = 0; j < kDim; ++j) dot += double(d.queries_unit[q][j]) * d.base_unit[i][j];
        all[i] = {1.0 - dot, static_cast<uint32_t>(i)};
      }
      std::partial_sort(all.begin(), all.begin() + kTop, all.end());
      for (size_t k = 0; k < kTop; ++k) d.truth[q].push_back(all[k].second);
    }
    return d;
  }();
  return d;
}

double recall(const std::vector<std::vector<uint32_t>>& found) {
  const Data& d = data();
  size_t hit = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    for (uint32_t t : d.truth[q]) {
      if (std::find(found[q].begin(), found[q].end(), t) != found[q].end()) ++hit;
    }
  }
  return static_cast<double>(hit) / static_cast<double>(kQueries * kTop);
}

std::unique_ptr<HnswIndex> g_ours[2];
std::unique_ptr<hnswlib::InnerProductSpace> g_space;
std::unique_ptr<hnswlib::HierarchicalNSW<float>> g_peer;

double build_ours(bool quantized) {
  const Data& d = data();
  auto g = std::make_unique<HnswIndex>(
      HnswParams::from(VectorMetric::Cosine, kM, kEfConstruction, quantized));
  std::vector<SharedId> ids;
  for (size_t i = 0; i < d.base.size(); ++i) ids.push_back(std::make_shared<const std::string>(std::to_string(i)));
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < d.base.size(); ++i) g->insert(ids[i], d.base[i]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_ours[quantized] = std::move(g);
  return secs;
}

double build_peer() {
  const Data& d = data();
  g_space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
  g_peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(g_space.get(), d.base.size(), kM,
                                                             kEfConstruction, 100);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < d.base.size(); ++i) g_peer->addPoint(d.base_unit[i].data(), i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

HnswIndex& ours(bool quantized) {
  if (!g_ours[quantized]) build_ours(quantized);
  return *g_ours[quantized];
}

hnswlib::HierarchicalNSW<float>& peer() {
  if (!g_peer) build_peer();
  return *g_peer;
}

void BM_BuildOurs(benchmark::State& state) {
  bool quantized = state.range(0) != 0;
  data();
  double secs = 0;
  for (auto _ : state) secs = build_ours(quantized);
  state.counters["inserts_per_s"] = static_cast<double>(data().base.size()) / secs;
  state.SetLabel(quantized ? "int8" : "f32");
}
BENCHMARK(BM_BuildOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BuildHnswlib(benchmark::State& state) {
  data();
  double secs = 0;
  for (auto _ : state) secs = build_peer();
  state.counters["inserts_per_s"] = static_cast<double>(data().base.size()) / secs;
}
BENCHMARK(BM_BuildHnswlib)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SearchOurs(benchmark::State& state) {
  bool quantized = state.range(0) != 0;
  const Data& d = data();
  const HnswIndex& g = ours(quantized);
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<Scored> hits = g.search(d.queries[q], kEf);
      found[q].clear();
      for (size_t i = 0; i < std::min(kTop, hits.size()); ++i) found[q].push_back(hits[i].node);
    }
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
  state.SetLabel(quantized ? "int8" : "f32");
}
BENCHMARK(BM_SearchOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index over its generations: k = 10 hits with their record ids, from
// the live graph (arg 0) or from the same graph written as a run file and
// searched in place through its mapping (arg 1). Building it is not timed.
void BM_SearchVecIdx(benchmark::State& state) {
  bool mapped = state.range(0) != 0;
  const Data& d = data();
  schema::VectorIndexDef def;
  def.column = "emb";
  def.metric = VectorMetric::Cosine;
  def.m = kM;
  def.ef_construction = kEfConstruction;
  VecIdx idx(def);
  for (size_t i = 0; i < d.base.size(); ++i) idx.insert(std::to_string(i), d.base[i]);
  std::string dir;
  if (mapped) {
    dir = (std::filesystem::temp_directory_path() / "vorlakdb_vector_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    idx.flush_delta_mmap(dir + "/run.vidx", "bench", "emb", def, 1);
  }
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<VectorHit> hits = idx.search_raw(d.queries[q], kTop, kEf);
      found[q].clear();
      for (const VectorHit& h : hits) found[q].push_back(static_cast<uint32_t>(std::stoul(h.id)));
    }
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
  state.SetLabel(mapped ? "mapped run" : "live graph");
  if (mapped) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SearchVecIdx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchHnswlib(benchmark::State& state) {
  const Data& d = data();
  auto& g = peer();
  g.setEf(kEf);
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      auto pq = g.searchKnn(d.queries_unit[q].data(), kTop);
      found[q].clear();
      while (!pq.empty()) {
        found[q].push_back(static_cast<uint32_t>(pq.top().second));
        pq.pop();
      }
    }
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
}
BENCHMARK(BM_SearchHnswlib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlakdb::search

BENCHMARK_MAIN();
