// Full-text indexing and search through the C interface beside SQLite's
// FTS5, in one process, over the same corpus:
//
//   Index_Capi       create the table and its text index, insert the
//                    documents (1,000 per transaction, fast durability),
//                    then checkpoint
//   Index_Fts5       an fts5 table in WAL mode with synchronous=OFF, the
//                    same documents through one prepared INSERT, 1,000 per
//                    transaction, then a WAL checkpoint
//   Search_Capi      two-word queries, top 10 by BM25 through
//                    vorlakdb_search_text, the JSON result freed each time,
//                    on a database loaded as Index_Capi loads one: its
//                    index is the runs that checkpoints wrote on the way
//   Search_CapiCompacted
//                    the same queries on the same database after
//                    vorlakdb_compact (run once, by the first call), which
//                    rebuilds the index as one run
//   Search_Fts5      the same queries as "a OR b" with ORDER BY bm25(docs)
//                    LIMIT 10, every row's rowid, body and score read
//
// The corpus comes from a fixed seed: documents of 50 to 200 words drawn
// from a 50,000-word vocabulary with Zipf frequencies (s = 1.0); the query
// words are drawn the same way. VORLAKDB_TEXT_BENCH_DOCS sets the number of
// documents (default 100,000). Compare items_per_second: documents per
// second for Index_*, queries per second for Search_*; Search_CapiCompacted
// with Search_Capi for what compaction gives a search. The databases live
// under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorlakdb.h"

namespace {

constexpr uint32_t kVocabulary = 50'000;
constexpr uint64_t kSeed = 20240517;
constexpr int kBatch = 1000;
constexpr int kQueries = 1000;

size_t document_count() {
  const char* env = getenv("VORLAKDB_TEXT_BENCH_DOCS");
  if (env != nullptr && env[0] != '\0') return static_cast<size_t>(std::strtoull(env, nullptr, 10));
  return 100'000;
}

std::string scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlakdb_text_bench_" +
                    std::to_string(getpid()) + "_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void check(int32_t status, const char* what) {
  if (status != VORLAKDB_STATUS_OK) {
    fprintf(stderr, "%s: %d %s\n", what, static_cast<int>(status), vorlakdb_last_error());
    std::abort();
  }
}

void lite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// Word i of the vocabulary: letters only, so that both tokenizers see it
// as one token.
std::string word(uint32_t i) {
  std::string w = "w";
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return w;
}

// Draws word ranks with Zipf frequencies (s = 1) by inverting the CDF.
class Zipf {
 public:
  explicit Zipf(uint32_t n) : cdf_(n) {
    double sum = 0;
    for (uint32_t k = 0; k < n; ++k) {
      sum += 1.0 / static_cast<double>(k + 1);
      cdf_[k] = sum;
    }
    for (double& c : cdf_) c /= sum;
  }
  uint32_t draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return static_cast<uint32_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

struct Corpus {
  std::vector<std::string> docs;
  std::vector<std::pair<std::string, std::string>> queries;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<std::string> words(kVocabulary);
    for (uint32_t i = 0; i < kVocabulary; ++i) words[i] = word(i);
    const Zipf zipf(kVocabulary);
    std::mt19937_64 rng(kSeed);
    const size_t n = document_count();
    out.docs.reserve(n);
    for (size_t d = 0; d < n; ++d) {
      const int len = std::uniform_int_distribution<int>(50, 200)(rng);
      std::string text;
      for (int i = 0; i < len; ++i) {
        if (i != 0) text += ' ';
        text += words[zipf.draw(rng)];
      }
      out.docs.push_back(std::move(text));
    }
    for (int q = 0; q < kQueries; ++q) {
      out.queries.emplace_back(words[zipf.draw(rng)], words[zipf.draw(rng)]);
    }
    return out;
  }();
  return c;
}

// ---- vorlakdb

Db* build_vorlakdb(const std::string& dir) {
  Db* db = nullptr;
  check(vorlakdb_open((dir + "/db").c_str(), R"({"durability":"fast"})", &db), "open");
  char* out = nullptr;
  check(vorlakdb_query(db, "CREATE TABLE docs (body text)", &out), "create table");
  vorlakdb_free_string(out);
  check(vorlakdb_create_text_index(db, R"({"table":"docs","column":"body"})"), "create text index");
  const Corpus& c = corpus();
  std::string json;
  for (size_t i = 0; i < c.docs.size(); i += kBatch) {
    VorlakDbTxn* txn = nullptr;
    check(vorlakdb_txn_begin(db, &txn), "begin");
    for (size_t j = i; j < std::min(c.docs.size(), i + kBatch); ++j) {
      json = "{\"body\":\"" + c.docs[j] + "\"}";
      check(vorlakdb_txn_insert(txn, "docs", json.c_str(), &out), "insert");
      vorlakdb_free_string(out);
    }
    uint64_t version = 0;
    check(vorlakdb_txn_commit(txn, &version), "commit");
    vorlakdb_txn_close(txn);
  }
  check(vorlakdb_checkpoint(db), "checkpoint");
  return db;
}

void Index_Capi(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    const std::string dir = scratch_dir("index");
    Db* db = build_vorlakdb(dir);
    state.PauseTiming();
    check(vorlakdb_close(db), "close");
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.docs.size()));
}
BENCHMARK(Index_Capi)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The database both searches use, loaded once and removed at exit.
struct SearchDb {
  std::string dir = scratch_dir("search");
  Db* db = build_vorlakdb(dir);
  bool compacted = false;

  ~SearchDb() {
    vorlakdb_close(db);
    std::filesystem::remove_all(dir);
  }
};

SearchDb& search_db() {
  static SearchDb s;
  return s;
}

void search_queries(benchmark::State& state, Db* db) {
  const Corpus& c = corpus();
  size_t q = 0;
  std::string params;
  for (auto _ : state) {
    const auto& [a, b] = c.queries[q++ % c.queries.size()];
    params = R"({"table":"docs","column":"body","top_k":10,"query":")" + a + " " + b + "\"}";
    char* out = nullptr;
    check(vorlakdb_search_text(db, params.c_str(), &out), "search");
    benchmark::DoNotOptimize(out);
    vorlakdb_free_string(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Search_Capi(benchmark::State& state) {
  SearchDb& s = search_db();
  if (s.compacted) {
    state.SkipWithError("the database was compacted already");
    return;
  }
  search_queries(state, s.db);
}
BENCHMARK(Search_Capi)->UseRealTime();

void Search_CapiCompacted(benchmark::State& state) {
  SearchDb& s = search_db();
  if (!s.compacted) {
    check(vorlakdb_compact(s.db), "compact");
    s.compacted = true;
  }
  search_queries(state, s.db);
}
BENCHMARK(Search_CapiCompacted)->UseRealTime();

// ---- SQLite FTS5

sqlite3* build_fts5(const std::string& dir) {
  sqlite3* db = nullptr;
  lite_check(sqlite3_open((dir + "/fts.db").c_str(), &db), db, "open");
  lite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr),
             db, "pragmas");
  lite_check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr), db,
             "create fts5");
  sqlite3_stmt* insert = nullptr;
  lite_check(sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr), db, "prepare");
  const Corpus& c = corpus();
  for (size_t i = 0; i < c.docs.size(); i += kBatch) {
    lite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (size_t j = i; j < std::min(c.docs.size(), i + kBatch); ++j) {
      sqlite3_bind_text(insert, 1, c.docs[j].data(), static_cast<int>(c.docs[j].size()), SQLITE_STATIC);
      lite_check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    lite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  sqlite3_finalize(insert);
  lite_check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db,
             "checkpoint");
  return db;
}

void Index_Fts5(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    const std::string dir = scratch_dir("fts_index");
    sqlite3* db = build_fts5(dir);
    state.PauseTiming();
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.docs.size()));
}
BENCHMARK(Index_Fts5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void Search_Fts5(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string dir = scratch_dir("fts_search");
  sqlite3* db = build_fts5(dir);
  sqlite3_stmt* select = nullptr;
  lite_check(sqlite3_prepare_v2(db,
                                "SELECT rowid, body, bm25(docs) FROM docs WHERE docs MATCH ? "
                                "ORDER BY bm25(docs) LIMIT 10",
                                -1, &select, nullptr),
             db, "prepare");
  size_t q = 0;
  std::string match;
  for (auto _ : state) {
    const auto& [a, b] = c.queries[q++ % c.queries.size()];
    match = a + " OR " + b;
    sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    int rc = 0;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(select, 2));
    }
    lite_check(rc, db, "search");
    sqlite3_reset(select);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(Search_Fts5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
