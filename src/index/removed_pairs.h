// The removed-pair log: secondary index pairs that commits took out of the
// live indexes while an older snapshot was pinned, so that an equality
// lookup at that snapshot can still find the records that held the value
// then.
//
// A secondary index answers for the newest committed state only. At an
// older snapshot S, the records whose column held value v are among the ids
// the index names for v now, plus the ids whose pair (v, id) a commit above
// S removed (an update to another value, a delete). The log keeps the
// latter: per (table, column, indexed value, id) the newest commit version
// that removed the pair. A lookup at S takes both lists, merges them in id
// order and reads every candidate again at S.
//
// An index installed with the contents of commit K (built by a schema
// change) holds no pair that commits at or below K removed, so it cannot
// serve a snapshot below K; the log keeps such a barrier per (table,
// column) while a snapshot below it is pinned.
//
// What is kept: an entry of commit version c is needed while some snapshot
// below c is pinned. The snapshot registry reports every pin and the oldest pinned
// version (`pinned` and `unpinned`, under its mutex, when a pin is taken while
// the state read lock that read its version is still held, and when the
// last pin of a version goes); entries at or below it are pruned at every
// recording and every such report. With nothing pinned, nothing is kept.
// The commit road asks `wanted` once per commit; when no snapshot other
// than the committer's own is pinned, nothing is recorded and the commit
// allocates nothing here.
//
// Entries are not moved when tables, columns or indexes are renamed or
// dropped: a stale entry only adds a candidate that the read at the
// snapshot rejects, and it goes once the snapshots that predate it are
// released.
//
// Thread safety: internally locked (a leaf mutex); `unpinned`,
// `record` and `index_installed` may be called under the state write lock,
// the readers under the state read lock. Not copyable, not movable.
#ifndef VORLAKDB_INDEX_REMOVED_PAIRS_H_
#define VORLAKDB_INDEX_REMOVED_PAIRS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlakdb::db {

class RemovedPairLog {
 public:
  RemovedPairLog() = default;
  RemovedPairLog(const RemovedPairLog&) = delete;
  RemovedPairLog& operator=(const RemovedPairLog&) = delete;

  // A snapshot pin was taken, or released; `oldest` is the oldest pinned
  // version after the change (UINT64_MAX when none). A release prunes what
  // no pinned snapshot needs any more. Called under the registry mutex.
  void pinned(uint64_t oldest);
  void unpinned(uint64_t oldest);

  // Whether a commit at `version` whose committer itself holds
  // `committer_pins` pins must record its removals.
  bool wanted(uint64_t version, uint64_t committer_pins) const {
    return pins_.load(std::memory_order_acquire) > committer_pins &&
           oldest_pinned_.load(std::memory_order_acquire) < version;
  }

  // The commit at `version` removed the pair (`value`, `id`) of the index on
  // (`table`, `column`); `value` is the indexed value.
  void record(std::string_view table, std::string_view column, std::string_view value,
              std::string_view id, uint64_t version);

  // The index on (`table`, `column`) was installed with the contents of
  // commit `version`.
  void index_installed(std::string_view table, std::string_view column, uint64_t version);

  // Whether the index on (`table`, `column`) holds every pair of the
  // snapshot at `version` that is still in the index or in this log.
  bool serves(std::string_view table, std::string_view column, uint64_t version) const;

  // The ids whose pair (`value`, id) of the index on (`table`, `column`) a
  // commit above `version` removed, strictly after `after` when given,
  // ascending bytewise, at most `limit`.
  std::vector<std::string> ids_removed_after(std::string_view table, std::string_view column,
                                             std::string_view value, uint64_t version,
                                             std::optional<std::string_view> after,
                                             size_t limit) const;

  // Pairs and barriers held (for tests and memory checks).
  size_t size() const;

 private:
  using PairMap = std::map<std::string, uint64_t, std::less<>>;

  void prune_locked(uint64_t oldest);

  mutable std::mutex mu_;
  std::atomic<uint64_t> oldest_pinned_{UINT64_MAX};
  std::atomic<uint64_t> pins_{0};
  // Pairs and barriers held, readable without the mutex.
  std::atomic<size_t> held_{0};
  // Pair key (see removed_pairs.cpp) to the newest commit that removed it.
  PairMap pairs_;
  // Every recording in commit order; a recording whose version is no longer
  // its pair's newest is dropped from here alone.
  std::deque<std::pair<uint64_t, PairMap::iterator>> order_;
  // (table, column) key to the commit whose contents the index was
  // installed with.
  std::map<std::string, uint64_t, std::less<>> barriers_;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_REMOVED_PAIRS_H_
