// The parse cache: private copies, insertion-order eviction at the entry and
// byte limits, the size limit, failures never cached, concurrent callers.
#include "sql/parse_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sql/parser.h"
#include "support/helpers.h"

namespace vorlakdb::sql::parser {
namespace {
namespace parse_cache_test {

using testing::error_of;

// A distinct small statement per `i`.
std::string nth(int i) { return "SELECT a FROM t" + std::to_string(i); }

// A valid statement of exactly `len` bytes (padded with blanks).
std::string of_length(size_t len, int tag = 0) {
  std::string sql = nth(tag);
  sql.resize(len, ' ');
  return sql;
}

TEST(ParseCache, HitsAreEqualIndependentCopies) {
  ParseCache cache;
  const std::string sql = "SELECT a FROM t WHERE a = ? AND b IN (1, 2)";
  ast::Statement first = cache.parse(sql);
  EXPECT_TRUE(cache.contains(sql));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.cached_bytes(), sql.size());
  // Change the first copy the way binding does.
  auto& body = *std::get<ast::Statement::Select>(first.v).body;
  auto& terms = std::get<ast::Expr::And>(body.where_clause->v).terms;
  std::get<ast::Expr::Compare>(terms[0].v).right = ast::Literal{ast::Literal::Bound{Value::int64(1)}};
  ast::Statement second = cache.parse(sql);
  EXPECT_EQ(second, parse_sql(sql));
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.size(), 1u);
}

// A shared tree is the cached one (no copy per hit), the same one whichever
// road parsed the text first, and stays whole when the cache evicts it.
TEST(ParseCache, SharedTreesAreTheCachedTreeAndOutliveEviction) {
  ParseCache cache;
  const std::string sql = "INSERT INTO t (id, a) VALUES (?, 'x'), ('y', ?)";
  const std::shared_ptr<const ast::Statement> first = cache.parse_shared(sql);
  EXPECT_EQ(*first, parse_sql(sql));
  EXPECT_TRUE(cache.parse_shared(sql) == first);
  EXPECT_EQ(cache.parse(sql), *first);
  EXPECT_EQ(cache.size(), 1u);

  const std::string other = "SELECT a FROM t WHERE a = ?";
  const ast::Statement copy = cache.parse(other);
  EXPECT_EQ(*cache.parse_shared(other), copy);

  for (int i = 0; i < static_cast<int>(kMaxCachedStatements); ++i) cache.parse(nth(i));
  EXPECT_FALSE(cache.contains(sql));
  EXPECT_EQ(*first, parse_sql(sql));
  const std::shared_ptr<const ast::Statement> again = cache.parse_shared(sql);
  EXPECT_TRUE(again != first);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache.size(), kMaxCachedStatements);

  // Failures are not cached on this road either.
  EXPECT_TRUE(error_of([&] { cache.parse_shared("INSERT INTO"); }).has_value());
  EXPECT_FALSE(cache.contains("INSERT INTO"));
}

TEST(ParseCache, KeyIsTheExactText) {
  ParseCache cache;
  ast::Statement upper = cache.parse("SELECT * FROM t");
  ast::Statement lower = cache.parse("select * from t");
  ast::Statement semi = cache.parse("SELECT * FROM t;");
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(upper, semi);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ParseCache, TextsOverTheSizeLimitAreNeverCached) {
  ParseCache cache;
  const std::string at_limit = of_length(kMaxCacheableSqlLen, 1);
  const std::string over = of_length(kMaxCacheableSqlLen + 1, 2);
  EXPECT_EQ(cache.parse(at_limit), parse_sql(nth(1)));
  EXPECT_EQ(cache.parse(over), parse_sql(nth(2)));
  EXPECT_EQ(cache.parse(over), parse_sql(nth(2)));
  EXPECT_TRUE(cache.contains(at_limit));
  EXPECT_FALSE(cache.contains(over));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.cached_bytes(), kMaxCacheableSqlLen);
}

TEST(ParseCache, EvictsInInsertionOrderAtTheEntryLimit) {
  ParseCache cache;
  for (int i = 0; i < static_cast<int>(kMaxCachedStatements); ++i) cache.parse(nth(i));
  EXPECT_EQ(cache.size(), kMaxCachedStatements);
  // A hit on the oldest does not make it younger.
  cache.parse(nth(0));
  cache.parse(nth(256));
  EXPECT_EQ(cache.size(), kMaxCachedStatements);
  EXPECT_FALSE(cache.contains(nth(0)));
  EXPECT_TRUE(cache.contains(nth(1)));
  EXPECT_TRUE(cache.contains(nth(256)));
  // Parsing the evicted one again re-inserts it at the back, evicting the
  // then-oldest.
  cache.parse(nth(0));
  EXPECT_TRUE(cache.contains(nth(0)));
  EXPECT_FALSE(cache.contains(nth(1)));
  EXPECT_TRUE(cache.contains(nth(2)));
  EXPECT_EQ(cache.size(), kMaxCachedStatements);
  size_t bytes = 0;
  for (int i = 0; i <= 256; ++i) {
    if (cache.contains(nth(i))) bytes += nth(i).size();
  }
  EXPECT_EQ(cache.cached_bytes(), bytes);
}

TEST(ParseCache, EvictsInInsertionOrderAtTheByteLimit) {
  ParseCache cache;
  for (int i = 0; i < 17; ++i) cache.parse(of_length(60'000, i));
  EXPECT_EQ(cache.size(), 17u);
  EXPECT_EQ(cache.cached_bytes(), 1'020'000u);
  cache.parse(of_length(60'000, 17));  // 1,080,000 would be over
  EXPECT_EQ(cache.size(), 17u);
  EXPECT_EQ(cache.cached_bytes(), 1'020'000u);
  EXPECT_FALSE(cache.contains(of_length(60'000, 0)));
  for (int i = 1; i <= 17; ++i) EXPECT_TRUE(cache.contains(of_length(60'000, i))) << i;
  // A small text still fits beside them: 1,020,000 + its length is under
  // the limit.
  cache.parse(nth(99));
  EXPECT_EQ(cache.size(), 18u);
  EXPECT_TRUE(cache.contains(of_length(60'000, 1)));
}

TEST(ParseCache, FailuresAreNeverCached) {
  ParseCache cache;
  cache.parse(nth(1));
  const char* const failing[] = {
      "SELECT DISTINCT a FROM t",         // parser
      "SELECT 'abc",                      // lexer
      "SELECT * FROM t; SELECT * FROM u",  // end of statement
      "SELECT * FROM t)",
  };
  for (const char* sql : failing) {
    auto first = error_of([&] { cache.parse(sql); });
    auto second = error_of([&] { cache.parse(sql); });
    ASSERT_TRUE(first.has_value() && second.has_value()) << sql;
    EXPECT_EQ(first->kind(), ErrorKind::Sql);
    EXPECT_EQ(first->text(), second->text());
    EXPECT_FALSE(cache.contains(sql));
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.cached_bytes(), nth(1).size());
  EXPECT_TRUE(cache.contains(nth(1)));
}

TEST(ParseCache, GlobalCacheServesEveryCaller) {
  const std::string sql = "SELECT b FROM parse_cache_test_global WHERE b = %(v)s";
  EXPECT_EQ(parse_cached(sql), parse_sql(sql));
  EXPECT_TRUE(ParseCache::global().contains(sql));
  EXPECT_EQ(parse_cached(sql), parse_sql(sql));
  EXPECT_EQ(&ParseCache::global(), &ParseCache::global());
}

// Threads parse an overlapping mix of texts, more than the cache holds, so
// that hits, misses, racing insertions and evictions interleave; every
// answer must equal a fresh parse. Run under ThreadSanitizer as well.
TEST(ParseCache, ConcurrentCallers) {
  ParseCache cache;
  constexpr int kThreads = 8;
  constexpr int kTexts = 400;
  constexpr int kRounds = 3000;
  std::vector<std::string> texts;
  std::vector<ast::Statement> expected;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back("SELECT a, b FROM t" + std::to_string(i % 7) + " WHERE a = " + std::to_string(i) +
                    " AND b IN (?, 'x') ORDER BY a");
    expected.push_back(parse_sql(texts.back()));
  }
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 2463534242u + static_cast<uint32_t>(t);
      for (int r = 0; r < kRounds; ++r) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly a hot set of 32 texts, sometimes any text, sometimes a failure.
        const int i = (x % 4 != 0) ? static_cast<int>(x % 32) : static_cast<int>(x % kTexts);
        if (x % 97 == 0) {
          if (!error_of([&] { cache.parse("SELECT FROM"); }).has_value()) failures.fetch_add(1);
          continue;
        }
        if (!(cache.parse(texts[i]) == expected[i])) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache.size(), kMaxCachedStatements);
  EXPECT_FALSE(cache.contains("SELECT FROM"));
  size_t bytes = 0;
  size_t present = 0;
  for (const std::string& s : texts) {
    if (cache.contains(s)) {
      bytes += s.size();
      ++present;
    }
  }
  EXPECT_EQ(present, cache.size());
  EXPECT_EQ(cache.cached_bytes(), bytes);
}

}  // namespace parse_cache_test
}  // namespace
}  // namespace vorlakdb::sql::parser
