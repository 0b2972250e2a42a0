// Vector search through the C interface beside hnswlib, in one process, on
// the data of vector_bench_data.h (100,000 x 128 in 100 Gaussian clusters,
// 1,000 queries, top 10; VORLAKDB_VEC_BENCH_N scales it down):
//
//   Insert_Capi        create docs(emb vector(128)) with a cosine vector
//                      index (M = 16, ef_construction = 200, sync mode),
//                      then insert the vectors through vorlakdb_txn_insert,
//                      1,000 per transaction, fast durability
//   Search_Capi/ef_search:E
//                      the queries through vorlakdb_search_vector, top_k 10;
//                      the JSON result is scanned for the hit ids and freed
//                      each time. The engine searches each generation with
//                      breadth 2·ef_search (at least the 40 candidates it
//                      asks for): ef_search 32 is breadth 64, 64 is 128.
//   Search_Hnswlib/ef:E  the same queries against hnswlib's graph of the same
//                      vectors (normalised, inner-product space), built with
//                      -O3 -march=native (hnswlib_peer.h); ef equals the
//                      breadth, so ef 64 pairs with ef_search 32
//   Search_HnswlibProjectFlags/ef:E
//                      the same with hnswlib built with the engine's flags
//   Search_CapiCompacted/ef_search:E
//                      Search_Capi after vorlakdb_compact (run once, by the
//                      first of these): one base file searched through its
//                      mapping
//   Search_CapiResultPart
//                      the queries of Search_Capi (ef_search 64) against a
//                      database of only the first kTop vectors: the index's
//                      part is ten distances, so the time is that of reading
//                      the request, reading the ten records and writing the
//                      result (each record with its 128 floats);
//                      cpu_us_per_query reports it
//   Search_Store       l2 search through vorlakdb_search_vector of a second
//                      pair of databases, one storing float32 and one int8
//                      (arg int8), each built like Insert_Capi, at ef_search
//                      64; arg compacted says whether vorlakdb_compact has
//                      run (the first benchmark after it runs it once).
//                      recall_at_10 is against brute-force l2.
//
// Compare queries_per_s; recall_at_10 is against brute force. The graph
// comparison without the database around it is vector_core_bench. The
// databases live under $TMPDIR (or /tmp) and are removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hnswlib_peer.h"
#include "vector_bench_data.h"
#include "vorlakdb.h"

namespace {

using namespace vorlakdb::vector_bench;

constexpr size_t kBatch = 1000;

void check(int32_t status, const char* what) {
  if (status != VORLAKDB_STATUS_OK) {
    fprintf(stderr, "%s: %d %s\n", what, static_cast<int>(status), vorlakdb_last_error());
    std::abort();
  }
}

void append_floats(std::string& out, const std::vector<float>& v) {
  char buf[32];
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    out.append(buf, static_cast<size_t>(snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v[i]))));
  }
  out += ']';
}

// The hit ids of a vorlakdb_search_vector result, in order: each hit is
// {"distance":x,"id":"<base position>","record":{...}}.
void hit_ids(const char* json, std::vector<uint32_t>& out) {
  out.clear();
  static constexpr char kHit[] = "{\"distance\":";
  static constexpr char kId[] = "\"id\":\"";
  for (const char* p = std::strstr(json, kHit); p != nullptr; p = std::strstr(p, kHit)) {
    p = std::strstr(p, kId);
    if (p == nullptr) break;
    p += sizeof kId - 1;
    out.push_back(static_cast<uint32_t>(std::strtoul(p, nullptr, 10)));
  }
}

struct Engine {
  std::string dir;
  Db* db = nullptr;
  double insert_secs = 0;
  bool compacted = false;

  explicit Engine(const char* metric = "cosine", bool quantized = false, size_t count = SIZE_MAX) {
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlakdb_vector_bench_" +
          std::to_string(getpid()) + "_" + metric + (quantized ? "_i8" : "_f32") +
          (count == SIZE_MAX ? "" : "_" + std::to_string(count));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    check(vorlakdb_open((dir + "/db").c_str(), R"({"durability":"fast"})", &db), "open");
    char* out = nullptr;
    check(vorlakdb_query(db, "CREATE TABLE docs (emb vector(128))", &out), "create table");
    vorlakdb_free_string(out);
    const std::string index = R"({"table":"docs","column":"emb","metric":")" + std::string(metric) +
                              R"(","m":)" + std::to_string(kM) + R"(,"ef_construction":)" +
                              std::to_string(kEfConstruction) + R"(,"quantized":)" +
                              (quantized ? "true" : "false") + R"(,"mode":"sync"})";
    check(vorlakdb_create_vector_index(db, index.c_str()), "create vector index");

    const Data& d = data();
    std::vector<std::string> records(std::min(count, d.base.size()));
    for (size_t i = 0; i < records.size(); ++i) {
      records[i] = R"({"id":")" + std::to_string(i) + R"(","emb":{"$t":"vector","v":)";
      append_floats(records[i], d.base[i]);
      records[i] += "}}";
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < records.size(); i += kBatch) {
      VorlakDbTxn* txn = nullptr;
      check(vorlakdb_txn_begin(db, &txn), "begin");
      for (size_t j = i; j < std::min(records.size(), i + kBatch); ++j) {
        check(vorlakdb_txn_insert(txn, "docs", records[j].c_str(), &out), "insert");
        vorlakdb_free_string(out);
      }
      uint64_t version = 0;
      check(vorlakdb_txn_commit(txn, &version), "commit");
      vorlakdb_txn_close(txn);
    }
    insert_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~Engine() {
    vorlakdb_close(db);
    std::filesystem::remove_all(dir);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void Insert_Capi(benchmark::State& state) {
  data();
  for (auto _ : state) state.SetIterationTime(engine().insert_secs);
  state.counters["inserts_per_s"] = static_cast<double>(data().base.size()) / engine().insert_secs;
}
BENCHMARK(Insert_Capi)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The search parameters of every query at `ef_search`, top_k = kTop.
const std::vector<std::string>& search_params(size_t ef_search) {
  static std::map<size_t, std::vector<std::string>> made;
  std::vector<std::string>& params = made[ef_search];
  if (params.empty()) {
    const Data& d = data();
    params.resize(kQueries);
    for (size_t q = 0; q < kQueries; ++q) {
      params[q] = R"({"table":"docs","column":"emb","top_k":)" + std::to_string(kTop) + R"(,"ef_search":)" +
                  std::to_string(ef_search) + R"(,"vector":)";
      append_floats(params[q], d.queries[q]);
      params[q] += '}';
    }
  }
  return params;
}

// Runs every query through vorlakdb_search_vector for as long as `state`
// asks and sets its counters; `truth_recall` scores the hit ids.
void search_all(benchmark::State& state, Db* db, size_t ef_search,
                double (*truth_recall)(const std::vector<std::vector<uint32_t>>&)) {
  const std::vector<std::string>& params = search_params(ef_search);
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      char* out = nullptr;
      check(vorlakdb_search_vector(db, params[q].c_str(), &out), "search");
      hit_ids(out, found[q]);
      vorlakdb_free_string(out);
    }
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = truth_recall(found);
}

void Search_Capi(benchmark::State& state) {
  search_all(state, engine().db, static_cast<size_t>(state.range(0)), &recall);
}
BENCHMARK(Search_Capi)->ArgName("ef_search")->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer's graph, built once per copy: [0] -O3 -march=native, [1] the
// engine's flags.
PeerGraph& peer(bool project_flags) {
  static std::unique_ptr<PeerGraph> graphs[2];
  std::unique_ptr<PeerGraph>& g = graphs[project_flags];
  if (!g) {
    const Data& d = data();
    g = (project_flags ? &make_project_peer : &make_native_peer)(kDim, d.base.size(), kM, kEfConstruction);
    for (size_t i = 0; i < d.base.size(); ++i) g->add(d.base_unit[i].data(), i);
  }
  return *g;
}

void search_peer(benchmark::State& state, bool project_flags) {
  PeerGraph& g = peer(project_flags);
  g.set_ef(static_cast<size_t>(state.range(0)));
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    peer_search_all(g, found);
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
}
void Search_Hnswlib(benchmark::State& state) { search_peer(state, false); }
BENCHMARK(Search_Hnswlib)->ArgName("ef")->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
void Search_HnswlibProjectFlags(benchmark::State& state) { search_peer(state, true); }
BENCHMARK(Search_HnswlibProjectFlags)->ArgName("ef")->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// Compacts the database the first time, then runs every query once, so
// that the first measurement does not pay for the first touch of the new
// files' pages.
void compact_once(Engine& e) {
  if (e.compacted) return;
  check(vorlakdb_compact(e.db), "compact");
  e.compacted = true;
  for (const std::string& params : search_params(kEf)) {
    char* out = nullptr;
    check(vorlakdb_search_vector(e.db, params.c_str(), &out), "search");
    vorlakdb_free_string(out);
  }
}

void Search_CapiCompacted(benchmark::State& state) {
  compact_once(engine());
  search_all(state, engine().db, static_cast<size_t>(state.range(0)), &recall);
}
BENCHMARK(Search_CapiCompacted)
    ->ArgName("ef_search")
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Search_CapiResultPart(benchmark::State& state) {
  static Engine small("cosine", false, kTop);
  const std::vector<std::string>& params = search_params(kEf);
  size_t done = 0;
  size_t bytes = 0;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      char* out = nullptr;
      check(vorlakdb_search_vector(small.db, params[q].c_str(), &out), "search");
      bytes = std::strlen(out);
      vorlakdb_free_string(out);
    }
    done += kQueries;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  state.counters["cpu_us_per_query"] = cpu * 1e6 / static_cast<double>(done);
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Search_CapiResultPart)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exact top kTop of every query by l2 distance.
const std::vector<std::vector<uint32_t>>& l2_truth() {
  static const std::vector<std::vector<uint32_t>> truth = [] {
    const Data& d = data();
    std::vector<std::vector<uint32_t>> out(kQueries);
    std::vector<std::pair<double, uint32_t>> all(d.base.size());
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < d.base.size(); ++i) {
        double sum = 0;
        for (size_t j = 0; j < kDim; ++j) {
          double diff = double(d.queries[q][j]) - d.base[i][j];
          sum += diff * diff;
        }
        all[i] = {sum, static_cast<uint32_t>(i)};
      }
      std::partial_sort(all.begin(), all.begin() + kTop, all.end());
      for (size_t k = 0; k < kTop; ++k) out[q].push_back(all[k].second);
    }
    return out;
  }();
  return truth;
}

double l2_recall(const std::vector<std::vector<uint32_t>>& found) {
  const auto& truth = l2_truth();
  size_t hit = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    for (uint32_t t : truth[q]) hit += std::find(found[q].begin(), found[q].end(), t) != found[q].end();
  }
  return static_cast<double>(hit) / static_cast<double>(kQueries * kTop);
}

Engine& l2_engine(bool quantized) {
  static Engine f32("l2", false);
  static Engine i8("l2", true);
  return quantized ? i8 : f32;
}

void Search_Store(benchmark::State& state) {
  const bool quantized = state.range(0) != 0;
  const bool compacted = state.range(1) != 0;
  Engine& e = l2_engine(quantized);
  if (compacted) compact_once(e);
  if (!compacted && e.compacted) {
    state.SkipWithError("the database was compacted already");
    return;
  }
  search_all(state, e.db, kEf, &l2_recall);
  state.SetLabel(std::string(quantized ? "int8" : "f32") + (compacted ? ", compacted" : ", live"));
}
BENCHMARK(Search_Store)
    ->ArgNames({"int8", "compacted"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
