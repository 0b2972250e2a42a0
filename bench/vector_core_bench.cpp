// The vector index core against hnswlib, on the same data in one binary:
// graph build (inserts per second) and search at ef = 64 (queries per
// second, recall@10 against brute force), for float32 and int8 storage.
//
// Data: the shared set of vector_bench_data.h (100,000 x 128 in 100
// Gaussian clusters, 1,000 queries, VORLAKDB_VEC_BENCH_N to scale it down);
// cosine distance, M = 16, ef_construction = 200. hnswlib gets the vectors
// normalised and its inner-product space, its usual form of cosine.
//
// hnswlib is built twice (hnswlib_peer.h): BM_BuildHnswlib and
// BM_SearchHnswlib run the copy built with -O3 -march=native, the
// ProjectFlags variants the copy built with the engine's flags.
//
// Run a Release build: build-rel/bench/vector_core_bench. Each build runs
// once (the search benchmarks reuse the graphs it made).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hnswlib_peer.h"
#include "search/hnsw.h"
#include "search/vector_index.h"
#include "vector_bench_data.h"

namespace vorlakdb::search {
namespace {

using namespace vorlakdb::vector_bench;

std::unique_ptr<HnswIndex> g_ours[2];
std::unique_ptr<PeerGraph> g_peer[2];  // [0] native, [1] the engine's flags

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

double build_peer(bool project_flags) {
  const Data& d = data();
  auto make = project_flags ? &make_project_peer : &make_native_peer;
  g_peer[project_flags] = make(kDim, d.base.size(), kM, kEfConstruction);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < d.base.size(); ++i) g_peer[project_flags]->add(d.base_unit[i].data(), i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

HnswIndex& ours(bool quantized) {
  if (!g_ours[quantized]) build_ours(quantized);
  return *g_ours[quantized];
}

PeerGraph& peer(bool project_flags) {
  if (!g_peer[project_flags]) build_peer(project_flags);
  return *g_peer[project_flags];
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

void build_hnswlib(benchmark::State& state, bool project_flags) {
  data();
  double secs = 0;
  for (auto _ : state) secs = build_peer(project_flags);
  state.counters["inserts_per_s"] = static_cast<double>(data().base.size()) / secs;
}
void BM_BuildHnswlib(benchmark::State& state) { build_hnswlib(state, false); }
BENCHMARK(BM_BuildHnswlib)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
void BM_BuildHnswlibProjectFlags(benchmark::State& state) { build_hnswlib(state, true); }
BENCHMARK(BM_BuildHnswlibProjectFlags)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

void search_hnswlib(benchmark::State& state, bool project_flags) {
  PeerGraph& g = peer(project_flags);
  g.set_ef(kEf);
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    peer_search_all(g, found);
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
}
void BM_SearchHnswlib(benchmark::State& state) { search_hnswlib(state, false); }
BENCHMARK(BM_SearchHnswlib)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_SearchHnswlibProjectFlags(benchmark::State& state) { search_hnswlib(state, true); }
BENCHMARK(BM_SearchHnswlibProjectFlags)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlakdb::search

BENCHMARK_MAIN();
