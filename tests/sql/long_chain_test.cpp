// Long AND/OR chains on a small stack: lexing, parsing, caching, copying,
// binding, rendering and destroying a chain of ten thousand terms must not
// recurse once per term.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "sql/ast.h"
#include "sql/bind.h"
#include "sql/parse_cache.h"
#include "sql/parser.h"
#include "support/small_stack.h"

namespace vorlakdb::sql {
namespace {
namespace long_chain_test {

using testing::on_small_stack;

// 5,000 terms joined by AND, then 5,000 more joined by OR, in at most
// 65,536 bytes so that the parse cache keeps it.
std::string ten_thousand_terms() {
  std::string sql = "SELECT * FROM t WHERE x=1";
  for (int i = 1; i < 5000; ++i) sql += "AND x=1";
  for (int i = 0; i < 5000; ++i) sql += "OR y=?";
  return sql;
}

TEST(LongChains, TenThousandTermsOnASmallStack) {
  const std::string sql = ten_thousand_terms();
  ASSERT_LE(sql.size(), parser::kMaxCacheableSqlLen);
  std::string failure = on_small_stack([&] {
    ast::Statement parsed = parser::parse_cached(sql);
    if (!parser::ParseCache::global().contains(sql)) throw std::runtime_error("not cached");
    ast::Statement copy = parser::parse_cached(sql);  // a hit: a deep copy
    if (!(copy == parsed)) throw std::runtime_error("copy differs");

    const ast::Expr& where = *std::get<ast::Statement::Select>(copy.v).body->where_clause;
    const auto& or_terms = std::get<ast::Expr::Or>(where.v).terms;
    if (or_terms.size() != 5001) throw std::runtime_error("OR chain has " + std::to_string(or_terms.size()));
    if (std::get<ast::Expr::And>(or_terms[0].v).terms.size() != 5000) throw std::runtime_error("AND chain");

    exec::SqlParams::Positional params;
    for (int i = 0; i < 5000; ++i) params.push_back(Value::int64(i));
    exec::bind_statement(copy, exec::SqlParams::positional(std::move(params)), 0);
    const auto& bound_terms =
        std::get<ast::Expr::Or>(std::get<ast::Statement::Select>(copy.v).body->where_clause->v).terms;
    const auto& last = std::get<ast::Expr::Compare>(bound_terms.back().v);
    if (std::get<ast::Literal>(last.right) != ast::Literal{ast::Literal::Bound{Value::int64(4999)}}) {
      throw std::runtime_error("last placeholder not bound to the last value");
    }
    if (copy == parsed) throw std::runtime_error("binding changed nothing");
    if (!(parser::parse_cached(sql) == parsed)) throw std::runtime_error("binding changed the cached tree");

    const std::string text = ast::debug_string(copy);
    if (text.find("Compare(y = Bound(Int64(4999))))") == std::string::npos) {
      throw std::runtime_error("debug form lacks the last term");
    }
  });
  EXPECT_EQ(failure, "");
}

TEST(LongChains, HundredThousandTermsUncached) {
  std::string sql = "SELECT * FROM t WHERE a=1";
  for (int i = 0; i < 100'000; ++i) sql += i % 3 == 0 ? "OR b=2" : "AND c=3";
  std::string failure = on_small_stack([&] {
    ast::Statement parsed = parser::parse_cached(sql);  // too long to cache
    if (parser::ParseCache::global().contains(sql)) throw std::runtime_error("cached");
    ast::Statement copy = parsed;
    exec::bind_statement(copy, exec::SqlParams::positional(), 0);
    if (!(copy == parsed)) throw std::runtime_error("copy differs");
  });
  EXPECT_EQ(failure, "");
}

}  // namespace long_chain_test
}  // namespace
}  // namespace vorlakdb::sql
