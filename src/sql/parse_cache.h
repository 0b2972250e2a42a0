// The parse cache: SQL text to syntax tree, remembering the trees of texts
// seen before.
//
// `parse_cached` is the one way from SQL text to a statement. A text seen
// before is answered with a deep copy of its tree, without lexing or
// parsing; any other text is lexed, parsed and checked for trailing input,
// and its tree kept for next time. The caller owns the returned tree and may
// change it freely (binding does); it shares nothing with the cache.
// `parse_shared` answers the same tree without the copy: a share of the
// cached tree, which nobody changes (it outlives its eviction while a
// caller holds it), for callers that only read the tree. Trees
// are kept with their placeholders unbound, so they depend on no database,
// schema or parameter: one process-wide cache serves every open database.
// `parse_entry` answers the cached entry itself: the tree and a slot where
// the SELECT executor keeps the last resolution of the tree's names
// (sql/resolve.h), which it checks against the catalog before each use.
//
// The key is the text byte for byte (case, spacing, comments and a trailing
// ";" all make a different key). Eviction is by insertion order, oldest
// first, and a hit does not reorder anything. Limits: at most
// `kMaxCachedStatements` entries and `kMaxCachedSqlBytes` bytes of text (the
// trees are not counted); a text longer than `kMaxCacheableSqlLen` is never
// cached. A text that fails to lex or parse is never cached: it fails again,
// with the same error, on every call.
//
// Concurrency: any thread may call at any time. The cache sits behind one
// reader-writer lock: hits take a share of their tree under the read lock
// (and copy it after), so hits on several threads proceed together; an insertion (with its evictions) takes
// the write lock. Lexing and parsing run with no lock held, so two threads
// missing on the same text both parse it, and the first to insert wins. An
// exception thrown while the lock is held (a failed allocation) leaves the
// cache as it was and usable. Not copyable.
#ifndef VORLAKDB_SQL_PARSE_CACHE_H_
#define VORLAKDB_SQL_PARSE_CACHE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "sql/ast.h"
#include "util/rwlock.h"

namespace vorlakdb::sql::exec {
struct ResolvedTables;
}  // namespace vorlakdb::sql::exec

namespace vorlakdb::sql::parser {

// One parsed text: its tree, never changed, and the last resolution of its
// names that a SELECT made (any thread may read or replace it). Not
// copyable.
class CachedStatement {
 public:
  explicit CachedStatement(ast::Statement tree) : tree(std::move(tree)) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  const ast::Statement tree;

  std::shared_ptr<const exec::ResolvedTables> resolution() const {
    std::lock_guard<std::mutex> guard(mu_);
    return resolution_;
  }
  void set_resolution(std::shared_ptr<const exec::ResolvedTables> resolution) const {
    std::lock_guard<std::mutex> guard(mu_);
    resolution_.swap(resolution);
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const exec::ResolvedTables> resolution_;
};

inline constexpr size_t kMaxCacheableSqlLen = 65'536;
inline constexpr size_t kMaxCachedStatements = 256;
inline constexpr size_t kMaxCachedSqlBytes = 1'048'576;

class ParseCache {
 public:
  ParseCache() = default;
  ParseCache(const ParseCache&) = delete;
  ParseCache& operator=(const ParseCache&) = delete;

  // The process-wide cache, created empty on first use and never torn down.
  static ParseCache& global();

  // A private copy of the tree of `sql`, parsing it on a miss. Throws the
  // lexer's, the parser's and the end-of-statement rule's Sql errors.
  ast::Statement parse(std::string_view sql);
  // The same tree, shared and never changed.
  std::shared_ptr<const ast::Statement> parse_shared(std::string_view sql);
  // The cached entry of `sql` (a new one, kept only when the text may be
  // cached, on a miss).
  std::shared_ptr<const CachedStatement> parse_entry(std::string_view sql);

  // For tests and diagnostics.
  bool contains(std::string_view sql) const;
  size_t size() const;
  size_t cached_bytes() const;

 private:
  void insert(std::string_view sql, std::shared_ptr<const CachedStatement> entry);
  std::shared_ptr<const CachedStatement> find(std::string_view sql) const;

  mutable util::RwLock lock_;
  // Guarded by lock_: every text of `order_` is a key of `entries_` and the
  // reverse, each once; `cached_bytes_` is the sum of their lengths.
  std::deque<std::string> order_;
  absl::flat_hash_map<std::string, std::shared_ptr<const CachedStatement>> entries_;
  size_t cached_bytes_ = 0;
};

// `ParseCache::global().parse(sql)`.
ast::Statement parse_cached(std::string_view sql);

// `ParseCache::global().parse_shared(sql)`.
std::shared_ptr<const ast::Statement> parse_shared(std::string_view sql);

// `ParseCache::global().parse_entry(sql)`.
std::shared_ptr<const CachedStatement> parse_entry(std::string_view sql);

}  // namespace vorlakdb::sql::parser

#endif  // VORLAKDB_SQL_PARSE_CACHE_H_
