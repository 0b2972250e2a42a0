/*
 * Memoizes parse_sql by exact SQL text, with one process-wide instance reached through global()
 * and the free functions at the end. Hits come from find under the read lock. Misses parse with no
 * lock held, then call insert, which takes the write lock, evicts the oldest texts and adds the
 * new one. parse copies the tree out, while parse_shared and parse_entry hand out shares of the
 * cached entry.
 */
#include "sql/parse_cache.h"

#include <mutex>
#include <optional>

#include "absl/strings/string_view.h"
#include "sql/parser.h"

namespace vorlakdb::sql::parser {

namespace {

// The map's key type for lookups (the library's string view need not be
// std::string_view).
absl::string_view key_of(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

// The function-local static is initialized once, even when several threads make the first call
// together.
ParseCache& ParseCache::global() {
  // Never destroyed: threads may still parse while the process exits.
  static ParseCache* cache = new ParseCache();
  return *cache;
}

// Returns a share taken under the read lock, so the entry stays alive after the guard is released,
// even if a later insert evicts it.
std::shared_ptr<const CachedStatement> ParseCache::find(std::string_view sql) const {
  util::ReadGuard guard(lock_);
  auto it = entries_.find(key_of(sql));
  return it != entries_.end() ? it->second : nullptr;
}

ast::Statement ParseCache::parse(std::string_view sql) {
  // Copied without the lock: the shared tree never changes.
  if (const std::shared_ptr<const CachedStatement> hit = find(sql)) return hit->tree;
  ast::Statement statement = parse_sql(sql);
  if (sql.size() <= kMaxCacheableSqlLen) insert(sql, std::make_shared<const CachedStatement>(statement));
  return statement;
}

std::shared_ptr<const ast::Statement> ParseCache::parse_shared(std::string_view sql) {
  std::shared_ptr<const CachedStatement> entry = parse_entry(sql);
  const ast::Statement* tree = &entry->tree;
  // Aliasing constructor: the result points at the tree but owns the whole entry, so the tree
  // lives as long as any share. The address is taken before entry is moved from, because the
  // moved-from pointer is null.
  return std::shared_ptr<const ast::Statement>(std::move(entry), tree);
}

std::shared_ptr<const CachedStatement> ParseCache::parse_entry(std::string_view sql) {
  if (std::shared_ptr<const CachedStatement> hit = find(sql)) return hit;
  auto entry = std::make_shared<const CachedStatement>(parse_sql(sql));
  insert(sql, entry);
  return entry;
}

void ParseCache::insert(std::string_view sql, std::shared_ptr<const CachedStatement> entry) {
  if (sql.size() > kMaxCacheableSqlLen) return;
  // The key is built before locking, so its allocation happens outside the write lock.
  std::string key(sql);
  util::WriteGuard guard(lock_);
  if (entries_.contains(key_of(sql))) return;  // another thread parsed it too
  // Evicts oldest first. At 256 entries, one eviction makes room. With 1,040,000 bytes cached, a
  // 10,000-byte text evicts until the sum plus 10,000 is at most 1,048,576.
  while ((entries_.size() >= kMaxCachedStatements || cached_bytes_ + sql.size() > kMaxCachedSqlBytes) &&
         !order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it != entries_.end()) {
      cached_bytes_ -= std::min(cached_bytes_, it->first.size());
      entries_.erase(it);
    }
    order_.pop_front();
  }
  if (cached_bytes_ + sql.size() > kMaxCachedSqlBytes) return;
  // Reserve first so that neither insertion below can fail after the other
  // succeeded.
  entries_.reserve(entries_.size() + 1);
  order_.push_back(key);
  try {
    entries_.emplace(std::move(key), std::move(entry));
  } catch (...) {
    order_.pop_back();
    throw;
  }
  cached_bytes_ += sql.size();
}

bool ParseCache::contains(std::string_view sql) const {
  util::ReadGuard guard(lock_);
  return entries_.contains(key_of(sql));
}

size_t ParseCache::size() const {
  util::ReadGuard guard(lock_);
  return entries_.size();
}

size_t ParseCache::cached_bytes() const {
  util::ReadGuard guard(lock_);
  return cached_bytes_;
}

ast::Statement parse_cached(std::string_view sql) { return ParseCache::global().parse(sql); }

std::shared_ptr<const ast::Statement> parse_shared(std::string_view sql) {
  return ParseCache::global().parse_shared(sql);
}

std::shared_ptr<const CachedStatement> parse_entry(std::string_view sql) {
  return ParseCache::global().parse_entry(sql);
}

}  // namespace vorlakdb::sql::parser
