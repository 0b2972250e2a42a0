/*
 * Keeps, per secondary index pair, the newest commit that removed it, and per index an install
 * barrier, pruning both as the oldest pinned snapshot advances. Keys are length-prefixed, so the
 * ordered map keeps the pairs of one value contiguous for range scans. A deque of (version, map
 * iterator) in recording order lets pruning drop the oldest recordings without scanning the map.
 * held_ mirrors the entry count, so readers skip the mutex when nothing is kept.
 */
#include "index/removed_pairs.h"

#include <algorithm>
#include <iterator>

namespace vorlakdb::db {

namespace {

// Keys: u32 table length (big-endian) | table | u32 column length | column,
// which is a barrier key; a pair key follows it with u32 value length |
// value | id. The id runs to the end, so the pairs of one value are
// contiguous and ordered by id bytes.
void append_part(std::string& out, std::string_view part) {
  // The size is truncated to 32 bits. For table "t" and column "c" the key is 00 00 00 01 't' 00
  // 00 00 01 'c'.
  const uint32_t n = static_cast<uint32_t>(part.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(len, 4);
  out.append(part);
}

std::string index_prefix(std::string_view table, std::string_view column) {
  std::string key;
  key.reserve(8 + table.size() + column.size());
  append_part(key, table);
  append_part(key, column);
  return key;
}

std::string value_prefix(std::string_view table, std::string_view column, std::string_view value) {
  std::string key = index_prefix(table, column);
  append_part(key, value);
  return key;
}

}  // namespace

void RemovedPairLog::pinned(uint64_t oldest) {
  oldest_pinned_.store(oldest, std::memory_order_release);
  // No prune here: a new pin can only lower or keep the oldest pinned version, so nothing becomes
  // prunable.
  pins_.fetch_add(1, std::memory_order_acq_rel);
}

void RemovedPairLog::unpinned(uint64_t oldest) {
  const uint64_t before = oldest_pinned_.exchange(oldest, std::memory_order_acq_rel);
  pins_.fetch_sub(1, std::memory_order_acq_rel);
  // An unchanged oldest, or an empty log, makes nothing new prunable, so the mutex is skipped.
  if (oldest == before) return;
  if (held_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Reloaded under the mutex rather than using `oldest`, so a newer report from a racing release
  // is applied instead of this one.
  prune_locked(oldest_pinned_.load(std::memory_order_acquire));
}

void RemovedPairLog::record(std::string_view table, std::string_view column,
                            std::string_view value, std::string_view id, uint64_t version) {
  std::string key = value_prefix(table, column, value);
  key.append(id);
  std::lock_guard<std::mutex> lock(mu_);
  // Read under the mutex: a release that raised the oldest pin before it
  // took the mutex is seen here, one after it prunes this entry.
  const uint64_t oldest = oldest_pinned_.load(std::memory_order_acquire);
  prune_locked(oldest);
  // With nothing pinned, oldest is UINT64_MAX, so nothing is recorded.
  if (version <= oldest) return;
  auto [it, inserted] = pairs_.try_emplace(std::move(key), version);
  if (!inserted) it->second = std::max(it->second, version);
  // Every recording gets its own deque entry. A pair recorded at 7 and then at 9 keeps the value
  // 9; when oldest reaches 7, the front entry (7) is popped but the pair stays, and it goes once
  // oldest reaches 9.
  order_.emplace_back(version, it);
  held_.store(pairs_.size() + barriers_.size(), std::memory_order_release);
}

void RemovedPairLog::index_installed(std::string_view table, std::string_view column,
                                     uint64_t version) {
  std::string key = index_prefix(table, column);
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t oldest = oldest_pinned_.load(std::memory_order_acquire);
  prune_locked(oldest);
  // A barrier at or below every pinned snapshot blocks none of them, so it is removed rather than
  // stored.
  if (version <= oldest) {
    barriers_.erase(key);
  } else {
    barriers_.insert_or_assign(std::move(key), version);
  }
  held_.store(pairs_.size() + barriers_.size(), std::memory_order_release);
}

bool RemovedPairLog::serves(std::string_view table, std::string_view column,
                            uint64_t version) const {
  if (held_.load(std::memory_order_acquire) == 0) return true;
  const std::string key = index_prefix(table, column);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = barriers_.find(key);
  // A barrier at 10 serves a snapshot at 10 and not one at 9.
  return it == barriers_.end() || it->second <= version;
}

std::vector<std::string> RemovedPairLog::ids_removed_after(std::string_view table,
                                                           std::string_view column,
                                                           std::string_view value, uint64_t version,
                                                           std::optional<std::string_view> after,
                                                           size_t limit) const {
  std::vector<std::string> ids;
  if (limit == 0 || held_.load(std::memory_order_acquire) == 0) return ids;
  const std::string prefix = value_prefix(table, column, value);
  std::string start = prefix;
  if (after) start.append(*after);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = pairs_.lower_bound(start); it != pairs_.end() && ids.size() < limit; ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(prefix)) break;
    const std::string_view id = key.substr(prefix.size());
    // lower_bound can land on `after` itself, which is excluded.
    if (after && id == *after) continue;
    // Pairs removed at or below the snapshot were already gone then; they are skipped and do not
    // count toward `limit`.
    if (it->second > version) ids.emplace_back(id);
  }
  return ids;
}

size_t RemovedPairLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pairs_.size() + barriers_.size();
}

void RemovedPairLog::prune_locked(uint64_t oldest) {
  // Recordings are in arrival order, so the loop stops at the first one above `oldest`. Barriers
  // have no such order and are scanned in full.
  while (!order_.empty() && order_.front().first <= oldest) {
    auto [version, it] = order_.front();
    order_.pop_front();
    // A later recording of the same pair keeps it (and its iterator).
    if (it->second == version) pairs_.erase(it);
  }
  for (auto it = barriers_.begin(); it != barriers_.end();) {
    it = it->second <= oldest ? barriers_.erase(it) : std::next(it);
  }
  held_.store(pairs_.size() + barriers_.size(), std::memory_order_release);
}

}  // namespace vorlakdb::db
