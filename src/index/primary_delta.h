// The primary delta: the in-memory layer of the primary index.
//
// Every version committed (or replayed from the WAL) since the last
// checkpoint lives here until a checkpoint writes it to a segment and a
// primary run. A `PrimaryDeltaMap` maps table names to one
// `PrimaryTableDelta` per table; a table delta maps record ids to the
// versions pushed for them, in push order (duplicates are kept; readers pick
// the version they need).
//
// Representation: ids the engine generates increase with every insert, so a
// table delta starts as a vector sorted by id where a push is an append. The
// first id that arrives out of order moves everything into an ordered map,
// once and for good. Ids compare bytewise, a proper prefix first, the order
// of primary keys within one table.
//
// While the vector is in use, a hash index beside it finds an id's position
// for `get`: a binary search of a million entries would touch some twenty
// cache lines, the hash index one slot line and the entry itself. Ordered
// walks (`range_after`) still binary-search the vector. An id of up to 31
// bytes (every generated id) is stored inside its entry, so the comparison
// that confirms a hash match reads no further memory; longer ids live in
// their own heap string.
//
// Memory estimate (`PrimaryDeltaMap::memory_bytes`): per table, its name's
// length + 96; per id, its length + 96; per version 40, plus the payload
// length of a Mem version (counted per version even when versions share a
// buffer). The figure is kept up to date on every change, so reading it is
// O(1); `recount_memory_bytes` walks everything and gives the same number.
//
// Thread safety: none inside. The owner guards a live map with its state
// lock (pushes and removals under the write lock, reads under a read lock);
// a frozen map is never changed and may be read without a lock.
#ifndef VORLAKDB_INDEX_PRIMARY_DELTA_H_
#define VORLAKDB_INDEX_PRIMARY_DELTA_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "index/primary_entry.h"

namespace vorlakdb::db {

// The versions of one record id, in push order. Most ids hold one version,
// which is stored inline.
using VersionList = absl::InlinedVector<VersionEntry, 1>;

// The versions of one table's records. Movable, not copyable.
class PrimaryTableDelta {
 private:
  // The id of a sorted entry: up to kInlineBytes bytes are held in place,
  // a longer id in a heap string that this object owns. Movable (a
  // moved-from id is empty), not copyable.
  class EntryId {
   public:
    // Copies `id`: a short id needs no allocation at all, so pushing from a
    // view of a caller's string costs less than building a string first.
    explicit EntryId(std::string_view id);
    EntryId(EntryId&& other) noexcept { steal(other); }
    EntryId& operator=(EntryId&& other) noexcept {
      if (this != &other) {
        free_heap();
        steal(other);
      }
      return *this;
    }
    EntryId(const EntryId&) = delete;
    EntryId& operator=(const EntryId&) = delete;
    ~EntryId() { free_heap(); }

    std::string_view view() const {
      const uint8_t tag = static_cast<uint8_t>(raw_[kTagByte]);
      if (tag != kOnHeap) return std::string_view(raw_, tag);
      return *heap();
    }

   private:
    static constexpr size_t kInlineBytes = 31;
    static constexpr size_t kTagByte = 31;
    static constexpr uint8_t kOnHeap = 0xFF;

    // Layout of raw_: an inline id's bytes from the start and its length in
    // the last byte; or a std::string* in the first 8 bytes and kOnHeap in
    // the last. Either way the bytes move as they are.
    std::string* heap() const;
    void free_heap() noexcept;
    void steal(EntryId& other) noexcept;

    alignas(8) char raw_[32] = {};
  };

  struct SortedEntry {
    EntryId id;
    VersionList versions;
  };
  using Map = absl::btree_map<std::string, VersionList, std::less<>>;

  // One slot of the hash index: the position in sorted_ plus one (0 marks an
  // empty slot) and the id's 32-bit hash, which rejects almost every
  // non-matching slot without reading the entry and lets the index grow
  // without hashing the ids again.
  //
  // `payload_hint` is where the entry's newest in-memory payload lay when
  // the entry was indexed (null for other versions): a lookup that finds
  // the slot starts fetching the payload while it reads the entry, so a
  // point read waits for the two cache misses at once instead of one after
  // the other. It is only ever prefetched, never read, so a hint made stale
  // by a later version (or a freed buffer) costs nothing but a wasted fetch.
  struct HashSlot {
    uint32_t ref = 0;
    uint32_t hash = 0;
    const char* payload_hint = nullptr;
  };

 public:
  // One id with its versions, borrowed from the delta.
  struct Item {
    std::string_view id;
    std::span<const VersionEntry> versions;
  };

  // Forward iterator over ids in increasing order, yielding `Item`s. Valid
  // while the delta is not changed.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;

    Iterator() = default;
    Item operator*() const {
      if (in_map_) return Item{map_it_->first, std::span<const VersionEntry>(map_it_->second)};
      return Item{sorted_->id.view(), std::span<const VersionEntry>(sorted_->versions)};
    }
    Iterator& operator++() {
      if (in_map_) {
        ++map_it_;
      } else {
        ++sorted_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const {
      if (in_map_ != other.in_map_) return false;
      return in_map_ ? map_it_ == other.map_it_ : sorted_ == other.sorted_;
    }

   private:
    friend class PrimaryTableDelta;
    const SortedEntry* sorted_ = nullptr;  // when the delta has no map
    Map::const_iterator map_it_{};         // when it has one
    bool in_map_ = false;
  };

  // A borrowed sequence of ids in increasing order.
  class Range {
   public:
    Iterator begin() const { return begin_; }
    Iterator end() const { return end_; }
    bool empty() const { return begin_ == end_; }

   private:
    friend class PrimaryTableDelta;
    Iterator begin_;
    Iterator end_;
  };

  PrimaryTableDelta() = default;
  PrimaryTableDelta(const PrimaryTableDelta&) = delete;
  PrimaryTableDelta& operator=(const PrimaryTableDelta&) = delete;
  // A moved-from delta is empty, as a new one.
  PrimaryTableDelta(PrimaryTableDelta&& other) noexcept;
  PrimaryTableDelta& operator=(PrimaryTableDelta&& other) noexcept;

  // Appends `version` to the versions of `id`, creating the id (copied).
  void push(std::string_view id, VersionEntry version);

  // The versions of `id`, or nothing when the id is absent.
  std::optional<std::span<const VersionEntry>> get(std::string_view id) const;

  // Every id strictly greater than `after` (every id when none is given).
  Range range_after(std::optional<std::string_view> after) const;
  // Every id.
  Range iter() const { return range_after(std::nullopt); }

  // Makes room in an empty delta for `ids` ids arriving in increasing
  // order: the sorted list and its hash index are allocated at their final
  // size at once, so that pushes never stop to move the list or rebuild the
  // index. Does nothing on a delta that holds an id. May throw
  // std::bad_alloc, and then changes nothing.
  void reserve(size_t ids);

  // The smallest and the greatest id; nothing in an empty delta. O(1).
  std::optional<std::string_view> first_id() const;
  std::optional<std::string_view> last_id() const;

  size_t id_count() const { return map_.has_value() ? map_->size() : sorted_.size(); }
  bool empty() const { return id_count() == 0; }
  // Whether an out-of-order id has switched the delta to its ordered map.
  bool uses_map() const { return map_.has_value(); }

  // This table's share of the memory estimate, without the table name's
  // part: the ids' (length + 96) and the versions' (40 + Mem payload length).
  uint64_t memory_bytes() const { return bytes_; }

 private:
  void convert_to_map();
  Iterator make_iterator(const SortedEntry* sorted) const;
  Iterator make_iterator(Map::const_iterator it) const;

  // Hash index over sorted_: open addressing with linear probing in a
  // power-of-two table at most half full. An id's home slot is the top bits
  // of its hash, so growing keeps the slots in nearly the same order and
  // rebuilding writes the new table front to back.
  //
  // The index covers sorted_[0, indexed_). The newest entries, at most
  // kIndexBatch of them, wait in the unindexed tail, which `get`
  // binary-searches, and are indexed together: their slots are prefetched
  // first, so that their cache misses overlap instead of each push waiting
  // for one of its own. A delta of a few ids never builds an index.
  static constexpr size_t kIndexBatch = 16;
  static uint32_t hash_of(std::string_view id);
  // Indexes the tail. May throw (growing the index), and then changes
  // nothing.
  void index_tail();
  // Records that sorted_[position] has an id of hash `hash`, whose payload
  // may be prefetched from `hint`; the index has room.
  void insert_slot(uint32_t position, uint32_t hash, const char* hint) noexcept;
  const SortedEntry* find_indexed(std::string_view id) const;

  std::optional<Map> map_;
  std::vector<SortedEntry> sorted_;  // empty once map_ is present
  std::vector<HashSlot> slots_;      // indexes sorted_[0, indexed_)
  size_t indexed_ = 0;
  uint32_t slot_shift_ = 0;  // 32 - log2(slots_.size())
  uint64_t bytes_ = 0;
};

// Estimated bytes of one id / one version, as the memory estimate counts
// them.
inline constexpr uint64_t kDeltaTableOverhead = 96;
inline constexpr uint64_t kDeltaIdOverhead = 96;
inline constexpr uint64_t kDeltaVersionOverhead = 40;

// A delta map: table name to table delta. Movable (a moved-from map is empty
// with an estimate of 0, which is what freezing leaves behind); not copyable.
class PrimaryDeltaMap {
 public:
  // Transparent hashing, so that lookups by string_view do not allocate.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Tables = absl::flat_hash_map<std::string, PrimaryTableDelta, NameHash, std::equal_to<>>;

  PrimaryDeltaMap() = default;
  PrimaryDeltaMap(const PrimaryDeltaMap&) = delete;
  PrimaryDeltaMap& operator=(const PrimaryDeltaMap&) = delete;
  PrimaryDeltaMap(PrimaryDeltaMap&& other) noexcept;
  PrimaryDeltaMap& operator=(PrimaryDeltaMap&& other) noexcept;

  // Pushes into the table's delta, creating it when absent (sized by its
  // capacity hint, if it has one).
  void push(std::string_view table, std::string_view id, VersionEntry version);

  // Capacity hints: a table created by a later push reserves room for as
  // many ids as `like` holds for it (`PrimaryTableDelta::reserve`), when
  // that is at least `kHintMinIds`. A delta that replaces a frozen one is
  // hinted by it, since the next one fills up the same way.
  static constexpr size_t kHintMinIds = 4096;
  void hint_capacity_like(const PrimaryDeltaMap& like);
  // Makes the delta of `table`, when it has none, with room for `ids` ids
  // (`PrimaryTableDelta::reserve`), counted as a push creating it would
  // count it: a commit about to push that many ids to a table the map does
  // not hold yet pushes them without moving the list. Does nothing when the
  // table has a delta or `ids` is below `kHintMinIds`. May throw
  // std::bad_alloc, and then changes nothing.
  void reserve_new_table(std::string_view table, size_t ids);
  // Removes the table's delta; nothing happens when there is none.
  void remove_table(std::string_view table);

  // The table's delta, or nullptr.
  const PrimaryTableDelta* table(std::string_view name) const;
  const Tables& tables() const { return tables_; }
  bool empty() const { return tables_.empty(); }

  // Merges `older`, a delta frozen before every version of this one was
  // pushed, back into this one. Per table the two id sequences are merged
  // in id order into a new table delta; an id present in both keeps every
  // version of both, sorted by commit version, one per commit version (this
  // delta's first among equals). Versions of `older` are copied; a Mem
  // version shares its buffer. Throws only std::bad_alloc, and then the
  // tables not yet merged are unchanged and each merged one is complete.
  void merge_older(const PrimaryDeltaMap& older);

  // The memory estimate described above, in O(1).
  uint64_t memory_bytes() const { return bytes_; }
  // The same estimate computed by walking every table, id and version.
  uint64_t recount_memory_bytes() const;

 private:
  Tables tables_;
  uint64_t bytes_ = 0;
  absl::flat_hash_map<std::string, size_t, NameHash, std::equal_to<>> capacity_hints_;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_PRIMARY_DELTA_H_
