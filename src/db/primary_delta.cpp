/*
 * Keeps, per table, the versions pushed for each record id, plus a running byte estimate. While
 * ids arrive in strictly increasing order a table appends to a sorted vector, with a parallel
 * vector of 16-byte id heads that lookups binary-search; the first id that does not continue the
 * order moves everything into a map for good. `get` and `range_after` read either form, and
 * `Iterator` holds a vector pointer or a map iterator. `PrimaryDeltaMap` names the tables and adds
 * each table's growth to its own total, so the two estimates stay in step.
 */
#include "db/primary_delta.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/bytes.h"

namespace vorlakdb::db {

namespace {

// Every version costs the fixed overhead; only a Mem version adds its payload length, so a
// 100-byte Mem payload counts 100 + kDeltaVersionOverhead.
uint64_t version_bytes(const VersionEntry& version) {
  uint64_t bytes = kDeltaVersionOverhead;
  if (version.kind() == VersionKind::Mem) bytes += version.mem_payload().len;
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// PrimaryTableDelta

void PrimaryTableDelta::push(std::string id, VersionEntry version) {
  const uint64_t added = version_bytes(version);
  if (!map_.has_value()) {
    // An empty vector takes any id; otherwise the id must sort, bytewise, after the last one,
    // which keeps `sorted_` strictly increasing and duplicate-free.
    if (sorted_.empty() || sorted_.back().id < id) {
      const uint64_t id_bytes = id.size() + kDeltaIdOverhead;
      // Room first, so that the two vectors grow or fail together.
      if (heads_.size() == heads_.capacity()) heads_.reserve(std::max<size_t>(16, heads_.size() * 2));
      const IdHead head = head_of(id);
      SortedEntry& entry = sorted_.emplace_back();
      heads_.push_back(head);
      // Neither of these can throw: a string move, and a first version that
      // goes to the list's inline slot.
      entry.id = std::move(id);
      entry.versions.push_back(std::move(version));
      bytes_ += id_bytes + added;
      return;
    }
    // Only the newest id can take another version here; pushing "b", "c", then "a" or "b" reaches
    // `convert_to_map`, and the map form is never left again.
    if (sorted_.back().id == id) {
      sorted_.back().versions.push_back(std::move(version));
      bytes_ += added;
      return;
    }
    convert_to_map();
  }
  auto [it, inserted] = map_->try_emplace(std::move(id));
  // The id's bytes are counted once, when the id first appears.
  if (inserted) bytes_ += it->first.size() + kDeltaIdOverhead;
  it->second.push_back(std::move(version));
  bytes_ += added;
}

void PrimaryTableDelta::convert_to_map() {
  Map map;
  // The entries are unique and in increasing order: every insertion lands
  // at the end.
  for (SortedEntry& entry : sorted_) {
    map.emplace_hint(map.end(), std::move(entry.id), std::move(entry.versions));
  }
  // Swapping with empty vectors frees their capacity, which `clear` would keep.
  std::vector<SortedEntry>().swap(sorted_);
  std::vector<IdHead>().swap(heads_);
  map_.emplace(std::move(map));
}

PrimaryTableDelta::IdHead PrimaryTableDelta::head_of(std::string_view id) {
  // Shorter ids are zero-padded and longer ones cut, so the head of "ab" is hi =
  // 0x6162000000000000, lo = 0. Big-endian loading makes head order follow byte order: a smaller
  // head always means a smaller id, but distinct ids such as "ab" and "ab\0" can share one head.
  char bytes[16] = {};
  if (!id.empty()) std::memcpy(bytes, id.data(), std::min<size_t>(id.size(), sizeof bytes));
  return IdHead{util::load_be64(bytes), util::load_be64(bytes + 8)};
}

// Returns the index of the first head not below `head`, or the size. For heads [1,3,5,7,9] and 6:
// base moves to 5, then stays at index 2 while n falls 5, 3, 2, 1, and the final test adds 1,
// giving 3.
size_t PrimaryTableDelta::first_head_at_least(const IdHead& head) const {
  auto below = [&](const IdHead& h) { return h.hi < head.hi || (h.hi == head.hi && h.lo < head.lo); };
  // A branchless lower bound; the two places the next step may look are
  // fetched while this one compares.
  const IdHead* base = heads_.data();
  size_t n = heads_.size();
  if (n == 0) return 0;
  while (n > 1) {
    const size_t half = n / 2;
    __builtin_prefetch(base + half / 2);
    __builtin_prefetch(base + half + half / 2);
    base = below(base[half]) ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - heads_.data()) + (below(*base) ? 1 : 0);
}

std::optional<std::span<const VersionEntry>> PrimaryTableDelta::get(std::string_view id) const {
  if (map_.has_value()) {
    auto it = map_->find(id);
    if (it == map_->end()) return std::nullopt;
    return std::span<const VersionEntry>(it->second);
  }
  if (sorted_.empty()) return std::nullopt;
  const IdHead head = head_of(id);
  // Ids mostly grow over time, so many reads fall below every id here.
  const IdHead& front = heads_.front();
  if (head.hi < front.hi || (head.hi == front.hi && head.lo < front.lo)) return std::nullopt;
  const size_t i = first_head_at_least(head);
  // Every entry before `i` has a smaller head and so a smaller id; a different head at `i` means
  // no id shares the searched one.
  if (i == heads_.size() || heads_[i].hi != head.hi || heads_[i].lo != head.lo) return std::nullopt;
  // Usually the first id with this head is the one. Ids generated in one
  // burst share their first 16 bytes, so otherwise search the rest by the
  // whole id rather than walking the run.
  const int c = std::string_view(sorted_[i].id).compare(id);
  if (c == 0) return std::span<const VersionEntry>(sorted_[i].versions);
  // The entry at `i` already sorts after `id`, and everything after it sorts later still.
  if (c > 0) return std::nullopt;
  const SortedEntry* first = sorted_.data() + i + 1;
  const SortedEntry* last = sorted_.data() + sorted_.size();
  const SortedEntry* found = std::lower_bound(
      first, last, id, [](const SortedEntry& e, std::string_view key) { return e.id < key; });
  if (found == last || found->id != id) return std::nullopt;
  return std::span<const VersionEntry>(found->versions);
}

PrimaryTableDelta::Range PrimaryTableDelta::range_after(
    std::optional<std::string_view> after) const {
  Range range;
  if (map_.has_value()) {
    range.begin_ = make_iterator(after.has_value() ? map_->upper_bound(*after) : map_->begin());
    range.end_ = make_iterator(map_->end());
    return range;
  }
  const SortedEntry* first = sorted_.data();
  const SortedEntry* last = first + sorted_.size();
  if (after.has_value()) {
    // Starts at the first id strictly greater than `after`, matching the map's `upper_bound`
    // above.
    first = std::upper_bound(first, last, *after,
                             [](std::string_view key, const SortedEntry& e) { return key < e.id; });
  }
  range.begin_ = make_iterator(first);
  range.end_ = make_iterator(last);
  return range;
}

PrimaryTableDelta::Iterator PrimaryTableDelta::make_iterator(const SortedEntry* sorted) const {
  Iterator it;
  it.sorted_ = sorted;
  return it;
}

PrimaryTableDelta::Iterator PrimaryTableDelta::make_iterator(Map::const_iterator map_it) const {
  Iterator it;
  it.map_it_ = map_it;
  it.in_map_ = true;
  return it;
}

// ---------------------------------------------------------------------------
// PrimaryDeltaMap

PrimaryDeltaMap::PrimaryDeltaMap(PrimaryDeltaMap&& other) noexcept
    : tables_(std::move(other.tables_)), bytes_(std::exchange(other.bytes_, 0)) {
  // Clearing leaves the moved-from map empty, which agrees with the zero byte total it is given.
  other.tables_.clear();
}

PrimaryDeltaMap& PrimaryDeltaMap::operator=(PrimaryDeltaMap&& other) noexcept {
  if (this != &other) {
    tables_ = std::move(other.tables_);
    bytes_ = std::exchange(other.bytes_, 0);
    other.tables_.clear();
  }
  return *this;
}

void PrimaryDeltaMap::push(std::string_view table, std::string id, VersionEntry version) {
  auto it = tables_.find(table);
  if (it == tables_.end()) {
    it = tables_.try_emplace(std::string(table)).first;
    bytes_ += table.size() + kDeltaTableOverhead;
  }
  PrimaryTableDelta& delta = it->second;
  // A table's push only ever adds to its bytes, so this unsigned difference is its growth and
  // never wraps.
  const uint64_t before = delta.memory_bytes();
  delta.push(std::move(id), std::move(version));
  bytes_ += delta.memory_bytes() - before;
}

void PrimaryDeltaMap::remove_table(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) return;
  // Subtracts exactly what `push` added for this table: its name, the table overhead and
  // everything its delta counted.
  bytes_ -= it->first.size() + kDeltaTableOverhead + it->second.memory_bytes();
  tables_.erase(it);
}

const PrimaryTableDelta* PrimaryDeltaMap::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

// Recomputes the total from scratch with the formulas `push` uses, so it can be compared with the
// running `bytes_`.
uint64_t PrimaryDeltaMap::recount_memory_bytes() const {
  uint64_t total = 0;
  for (const auto& [name, delta] : tables_) {
    total += name.size() + kDeltaTableOverhead;
    for (const PrimaryTableDelta::Item item : delta.iter()) {
      total += item.id.size() + kDeltaIdOverhead;
      for (const VersionEntry& version : item.versions) total += version_bytes(version);
    }
  }
  return total;
}

}  // namespace vorlakdb::db
