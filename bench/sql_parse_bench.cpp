// SQL front end: parse-cache hits (lookup and deep copy), cold lexing and
// parsing, and cache hits from several threads at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sql/bind.h"
#include "sql/lexer.h"
#include "sql/parse_cache.h"
#include "sql/parser.h"

namespace vorlakdb::sql {
namespace {

// About 200 bytes: a join, WHERE, GROUP BY and ORDER BY.
const std::string kSelect =
    "SELECT u.id, COUNT(o.id) AS orders, SUM(o.total) AS spent FROM users u "
    "JOIN orders o ON o.user_id = u.id WHERE u.active = TRUE AND o.status IN ('paid', 'sent') "
    "GROUP BY u.id ORDER BY spent DESC LIMIT 20";

// Statements of about 200 bytes each, for the threaded hits.
std::vector<std::string> statement_set() {
  std::vector<std::string> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back("SELECT u.id, COUNT(o.id) AS orders, SUM(o.total) AS spent FROM users" + std::to_string(i) +
                  " u JOIN orders o ON o.user_id = u.id WHERE u.active = TRUE AND o.status IN ('paid', 'sent') "
                  "GROUP BY u.id ORDER BY spent DESC LIMIT ?");
  }
  return out;
}

void BM_ParseCacheHit(benchmark::State& state) {
  parser::parse_cached(kSelect);
  for (auto _ : state) {
    ast::Statement s = parser::parse_cached(kSelect);
    benchmark::DoNotOptimize(s);
  }
  state.counters["sql_bytes"] = static_cast<double>(kSelect.size());
}
BENCHMARK(BM_ParseCacheHit);

void BM_DeepCopy(benchmark::State& state) {
  const ast::Statement original = parser::parse_sql(kSelect);
  for (auto _ : state) {
    ast::Statement s = original;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DeepCopy);

void BM_Lex(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<lexer::Lexed> tokens = lexer::lex(kSelect);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSelect.size()));
}
BENCHMARK(BM_Lex);

void BM_ColdLexAndParse(benchmark::State& state) {
  for (auto _ : state) {
    ast::Statement s = parser::parse_sql(kSelect);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSelect.size()));
}
BENCHMARK(BM_ColdLexAndParse);

void BM_HitAndBind(benchmark::State& state) {
  const std::string sql = statement_set()[0];
  const exec::SqlParams params = exec::SqlParams::positional({Value::int64(10)});
  parser::parse_cached(sql);
  for (auto _ : state) {
    ast::Statement s = parser::parse_cached(sql);
    exec::bind_statement(s, params, 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_HitAndBind);

// Every thread cycles through the same 16 cached statements; compare the
// items per second of 8 threads with those of one.
void BM_ParseCacheHitThreads(benchmark::State& state) {
  static const std::vector<std::string> kSet = statement_set();
  if (state.thread_index() == 0) {
    for (const std::string& s : kSet) parser::parse_cached(s);
  }
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    ast::Statement s = parser::parse_cached(kSet[i++ % kSet.size()]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCacheHitThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorlakdb::sql

BENCHMARK_MAIN();
