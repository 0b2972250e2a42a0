// Full-text core benchmarks, below the database: indexing documents into a
// text index's live delta and writing it as a run, beside SQLite's FTS5
// indexing the same documents in one transaction and checkpointing, and
// BM25 top-10 queries over one run built from whole documents.
//
// Corpus, from a fixed seed: 100,000 documents of 50 to 200 words drawn
// from a 50,000-word vocabulary with Zipf frequencies (s = 1.0); queries of
// two words drawn the same way. Run a Release build:
// build-rel/bench/text_core_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/bm25.h"
#include "search/text_index.h"
#include "search/text_run.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::search {
namespace {

constexpr int kDocs = 100'000;
constexpr int kVocabulary = 50'000;

// Draws word ranks with probability proportional to 1 / rank.
class Zipf {
 public:
  Zipf() : cdf_(kVocabulary) {
    double sum = 0;
    for (int i = 0; i < kVocabulary; ++i) cdf_[i] = (sum += 1.0 / (i + 1));
    for (double& c : cdf_) c /= sum;
  }
  int draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// Word i: letters spelling i in base 26 after a "w", so every word is one
// token and the vocabulary has varied lengths.
std::string word(int i) {
  std::string w = "w";
  do {
    w.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return w;
}

struct Corpus {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::string> queries;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    Zipf zipf;
    std::mt19937_64 rng(424242);
    std::vector<std::string> words(kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) words[i] = word(i);
    out.ids.reserve(kDocs);
    out.texts.reserve(kDocs);
    char id[32];
    for (int d = 0; d < kDocs; ++d) {
      std::snprintf(id, sizeof id, "01J%023d", d);
      out.ids.emplace_back(id);
      const int n = 50 + static_cast<int>(rng() % 151);
      std::string text;
      for (int i = 0; i < n; ++i) {
        text += words[zipf.draw(rng)];
        text.push_back(' ');
      }
      out.texts.push_back(std::move(text));
    }
    for (int q = 0; q < 1000; ++q) out.queries.push_back(words[zipf.draw(rng)] + " " + words[zipf.draw(rng)]);
    return out;
  }();
  return c;
}

std::string temp_dir() {
  const std::string dir = (std::filesystem::temp_directory_path() / "vorlakdb-text-bench").string();
  std::filesystem::create_directories(dir);
  return dir;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// FTS5's indexing rate in docs/s, once its benchmark ran; the text index's
// benchmark reports its own rate over it.
double fts5_docs_per_second = 0;

// FTS5 (default tokenizer) in a WAL database: the documents inserted in one
// transaction, then a checkpoint.
void BM_Fts5IndexDocuments(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string dir = temp_dir();
  double seconds = 0;
  for (auto _ : state) {
    const std::string path = dir + "/fts5.db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr),
          db, "pragmas");
    check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr), db,
          "create");
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &insert, nullptr), db,
          "prepare");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (int d = 0; d < kDocs; ++d) {
      sqlite3_bind_int64(insert, 1, d + 1);
      sqlite3_bind_text(insert, 2, c.texts[d].data(), static_cast<int>(c.texts[d].size()), SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db, "checkpoint");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close(db);
  }
  fts5_docs_per_second = static_cast<double>(kDocs) * static_cast<double>(state.iterations()) / seconds;
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(kDocs) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Fts5IndexDocuments)->Unit(benchmark::kMillisecond)->Iterations(1);

// Commits of new documents into the live delta, then the delta written as
// one run (what a checkpoint or close does with it). "vs_fts5" is the rate
// over FTS5's when its benchmark ran first.
void BM_IndexDocumentsAndWriteRun(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string dir = temp_dir();
  double seconds = 0, add_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TextIdx index;
    for (int d = 0; d < kDocs; ++d) index.add(c.ids[d], c.texts[d]);
    const auto added = std::chrono::steady_clock::now();
    index.write_delta_paged(dir + "/delta.run", dir + "/spill", 1, 128 << 20);
    benchmark::DoNotOptimize(index.delta_memory_bytes());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    add_seconds += std::chrono::duration<double>(added - start).count();
  }
  state.counters["add_s"] = add_seconds / static_cast<double>(state.iterations());
  state.counters["write_s"] = (seconds - add_seconds) / static_cast<double>(state.iterations());
  const double rate = static_cast<double>(kDocs) * static_cast<double>(state.iterations()) / seconds;
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(kDocs) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  if (fts5_docs_per_second > 0) state.counters["vs_fts5"] = rate / fts5_docs_per_second;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IndexDocumentsAndWriteRun)->Unit(benchmark::kMillisecond)->Iterations(1);

// The build of a run from whole documents (index creation).
void BM_BuildRunFromDocuments(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string dir = temp_dir();
  for (auto _ : state) {
    text::CanonicalRunBuilder builder(dir + "/canon.run", dir + "/spill", 1, 128 << 20);
    for (int d = 0; d < kDocs; ++d) builder.add_document(c.ids[d], c.texts[d]);
    builder.finish();
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(kDocs) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BuildRunFromDocuments)->Unit(benchmark::kMillisecond)->Iterations(1);

// Top-10 two-word queries over the corpus held in one run; with
// `state.range(0)`, a further 1% of the documents updated in the live
// delta.
void BM_QueryTop10(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string dir = temp_dir();
  const std::string path = dir + "/query.run";
  uint64_t docs = 0, len = 0;
  {
    text::CanonicalRunBuilder builder(path, dir + "/spill", 1, 128 << 20);
    for (int d = 0; d < kDocs; ++d) builder.add_document(c.ids[d], c.texts[d]);
    builder.finish();
    docs = builder.doc_count();
    len = builder.total_len();
  }
  std::vector<TextRun> runs{TextRun{{"query.run", 255, 0, 1}, paged::PagedIndex::open(path)}};
  TextIdx index = TextIdx::paged_runs(1, std::move(runs), docs, len);
  if (state.range(0) != 0) {
    for (int d = 0; d < kDocs; d += 100) {
      index.remove(c.ids[d], c.texts[d]);
      index.add(c.ids[d], c.texts[(d + 1) % kDocs]);
    }
  }
  size_t q = 0;
  for (auto _ : state) {
    auto hits = bm25_top_k(index, c.queries[q], 10, [](std::string_view) { return true; });
    benchmark::DoNotOptimize(hits);
    q = (q + 1) % c.queries.size();
  }
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_QueryTop10)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlakdb::search

BENCHMARK_MAIN();
