// Vector search through the C interface beside hnswlib, in one process, on
// the data of vector_bench_data.h (100,000 x 128 in 100 Gaussian clusters,
// 1,000 queries; VORLAKDB_VEC_BENCH_N scales it down):
//
//   Insert_Capi      create docs(emb vector(128)) with a cosine vector index
//                    (M = 16, ef_construction = 200, sync mode), then insert
//                    the vectors through vorlakdb_txn_insert, 1,000 per
//                    transaction, fast durability
//   Search_Capi      the 1,000 queries through vorlakdb_search_vector at
//                    ef_search = 64, top_k = 10; the JSON result is scanned
//                    for the hit ids and freed each time
//   Search_Hnswlib   the same queries against hnswlib's graph of the same
//                    vectors (normalised, inner-product space) at ef = 64
//
// Compare queries_per_s; recall_at_10 is against brute force. The graph
// comparison without the database around it is vector_core_bench. The
// database lives under $TMPDIR (or /tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

  Engine() {
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlakdb_vector_bench_" +
          std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    check(vorlakdb_open((dir + "/db").c_str(), R"({"durability":"fast"})", &db), "open");
    char* out = nullptr;
    check(vorlakdb_query(db, "CREATE TABLE docs (emb vector(128))", &out), "create table");
    vorlakdb_free_string(out);
    const std::string index = R"({"table":"docs","column":"emb","metric":"cosine","m":)" + std::to_string(kM) +
                              R"(,"ef_construction":)" + std::to_string(kEfConstruction) + R"(,"mode":"sync"})";
    check(vorlakdb_create_vector_index(db, index.c_str()), "create vector index");

    const Data& d = data();
    std::vector<std::string> records(d.base.size());
    for (size_t i = 0; i < d.base.size(); ++i) {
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

void Search_Capi(benchmark::State& state) {
  const Data& d = data();
  Db* db = engine().db;
  std::vector<std::string> params(kQueries);
  for (size_t q = 0; q < kQueries; ++q) {
    params[q] = R"({"table":"docs","column":"emb","top_k":)" + std::to_string(kTop) +
                R"(,"ef_search":)" + std::to_string(kEf) + R"(,"vector":)";
    append_floats(params[q], d.queries[q]);
    params[q] += '}';
  }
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
  state.counters["recall_at_10"] = recall(found);
}
BENCHMARK(Search_Capi)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Peer {
  hnswlib::InnerProductSpace space{kDim};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;

  Peer() {
    const Data& d = data();
    graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, d.base.size(), kM, kEfConstruction, 100);
    for (size_t i = 0; i < d.base.size(); ++i) graph->addPoint(d.base_unit[i].data(), i);
    graph->setEf(kEf);
  }
};

void Search_Hnswlib(benchmark::State& state) {
  static Peer peer;
  std::vector<std::vector<uint32_t>> found(kQueries);
  size_t done = 0;
  for (auto _ : state) {
    peer_search_all(*peer.graph, found);
    done += kQueries;
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["recall_at_10"] = recall(found);
}
BENCHMARK(Search_Hnswlib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
