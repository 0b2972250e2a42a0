#include "index/primary_delta.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "absl/hash/hash.h"

namespace vorlakdb::db {

namespace {

// Where the newest version of `versions` keeps its payload in memory, or
// null when it is not a Mem version: the slot's prefetch hint.
const char* payload_hint(const VersionList& versions) {
  if (versions.empty() || versions.back().kind() != VersionKind::Mem) return nullptr;
  const MemPayload& payload = versions.back().mem_payload();
  // Only a hint: a payload that cannot be located gives none.
  if (payload.buf == nullptr || payload.offset > payload.buf->size()) return nullptr;
  return payload.buf->data() + payload.offset;
}

uint64_t version_bytes(const VersionEntry& version) {
  uint64_t bytes = kDeltaVersionOverhead;
  if (version.kind() == VersionKind::Mem) bytes += version.mem_payload().len;
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// PrimaryTableDelta::EntryId

PrimaryTableDelta::EntryId::EntryId(std::string_view id) {
  if (id.size() <= kInlineBytes) {
    if (!id.empty()) std::memcpy(raw_, id.data(), id.size());
    raw_[kTagByte] = static_cast<char>(id.size());
    return;
  }
  std::string* heap = new std::string(id);
  std::memcpy(raw_, &heap, sizeof heap);
  raw_[kTagByte] = static_cast<char>(kOnHeap);
}

std::string* PrimaryTableDelta::EntryId::heap() const {
  std::string* heap;
  std::memcpy(&heap, raw_, sizeof heap);
  return heap;
}

void PrimaryTableDelta::EntryId::free_heap() noexcept {
  if (static_cast<uint8_t>(raw_[kTagByte]) == kOnHeap) delete heap();
}

void PrimaryTableDelta::EntryId::steal(EntryId& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  other.raw_[kTagByte] = 0;  // empty and inline: owns nothing
}

// ---------------------------------------------------------------------------
// PrimaryTableDelta

namespace {

// Positions are stored plus one in 32 bits and the index stays at most half
// full, so a sorted vector holds fewer than 2^31 ids; beyond that (far more
// than memory allows in practice) the delta switches to its map.
constexpr size_t kMaxSortedIds = size_t{1} << 31;

}  // namespace

PrimaryTableDelta::PrimaryTableDelta(PrimaryTableDelta&& other) noexcept
    : map_(std::exchange(other.map_, std::nullopt)),
      sorted_(std::exchange(other.sorted_, {})),
      slots_(std::exchange(other.slots_, {})),
      indexed_(std::exchange(other.indexed_, 0)),
      slot_shift_(std::exchange(other.slot_shift_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

PrimaryTableDelta& PrimaryTableDelta::operator=(PrimaryTableDelta&& other) noexcept {
  if (this != &other) {
    map_ = std::exchange(other.map_, std::nullopt);
    sorted_ = std::exchange(other.sorted_, {});
    slots_ = std::exchange(other.slots_, {});
    indexed_ = std::exchange(other.indexed_, 0);
    slot_shift_ = std::exchange(other.slot_shift_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void PrimaryTableDelta::push(std::string_view id, VersionEntry version) {
  const uint64_t added = version_bytes(version);
  if (!map_.has_value()) {
    if ((sorted_.empty() || sorted_.back().id.view() < id) && sorted_.size() < kMaxSortedIds) {
      const uint64_t id_bytes = id.size() + kDeltaIdOverhead;
      // Indexing first: if it throws, nothing has changed.
      if (sorted_.size() - indexed_ >= kIndexBatch) index_tail();
      SortedEntry entry{EntryId(id), {}};
      // A first version goes to the list's inline slot: no allocation.
      entry.versions.push_back(std::move(version));
      sorted_.push_back(std::move(entry));
      bytes_ += id_bytes + added;
      return;
    }
    if (!sorted_.empty() && sorted_.back().id.view() == id) {
      sorted_.back().versions.push_back(std::move(version));
      bytes_ += added;
      return;
    }
    convert_to_map();
  }
  auto [it, inserted] = map_->try_emplace(std::string(id));
  if (inserted) bytes_ += it->first.size() + kDeltaIdOverhead;
  it->second.push_back(std::move(version));
  bytes_ += added;
}

void PrimaryTableDelta::reserve(size_t ids) {
  if (!empty() || map_.has_value() || ids > kMaxSortedIds) return;
  std::vector<HashSlot> slots;
  if (ids > kIndexBatch) {
    size_t grown = 2 * kIndexBatch;
    while (grown < 2 * ids) grown *= 2;
    slots.resize(grown);
  }
  sorted_.reserve(ids);
  if (!slots.empty()) {
    slot_shift_ = static_cast<uint32_t>(32 - std::countr_zero(slots.size()));
    slots_ = std::move(slots);
  }
}

std::optional<std::string_view> PrimaryTableDelta::first_id() const {
  if (map_.has_value()) {
    if (map_->empty()) return std::nullopt;
    return std::string_view(map_->begin()->first);
  }
  if (sorted_.empty()) return std::nullopt;
  return sorted_.front().id.view();
}

std::optional<std::string_view> PrimaryTableDelta::last_id() const {
  if (map_.has_value()) {
    if (map_->empty()) return std::nullopt;
    return std::string_view(map_->rbegin()->first);
  }
  if (sorted_.empty()) return std::nullopt;
  return sorted_.back().id.view();
}

void PrimaryTableDelta::convert_to_map() {
  Map map;
  // The entries are unique and in increasing order: every insertion lands
  // at the end. The versions are copied (a share of each Mem buffer), so
  // that a failed allocation leaves the delta as it was.
  for (const SortedEntry& entry : sorted_) {
    map.emplace_hint(map.end(), std::string(entry.id.view()), entry.versions);
  }
  std::vector<SortedEntry>().swap(sorted_);
  std::vector<HashSlot>().swap(slots_);
  indexed_ = 0;
  map_.emplace(std::move(map));
}

uint32_t PrimaryTableDelta::hash_of(std::string_view id) {
  const uint64_t h = absl::Hash<std::string_view>{}(id);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void PrimaryTableDelta::index_tail() {
  const size_t count = sorted_.size();
  const size_t capacity = slots_.size();
  if (2 * count > capacity) {
    size_t grown = std::max<size_t>(2 * kIndexBatch, capacity);
    while (2 * count > grown) grown *= 2;
    std::vector<HashSlot> old = std::exchange(slots_, std::vector<HashSlot>(grown));
    slot_shift_ = static_cast<uint32_t>(32 - std::countr_zero(grown));
    for (const HashSlot& slot : old) {
      if (slot.ref != 0) insert_slot(slot.ref - 1, slot.hash, slot.payload_hint);
    }
  }
  uint32_t hashes[kIndexBatch];
  while (indexed_ < count) {
    const size_t n = std::min(count - indexed_, kIndexBatch);
    for (size_t k = 0; k < n; ++k) {
      hashes[k] = hash_of(sorted_[indexed_ + k].id.view());
      __builtin_prefetch(&slots_[hashes[k] >> slot_shift_], 1);
    }
    for (size_t k = 0; k < n; ++k) {
      const size_t position = indexed_ + k;
      insert_slot(static_cast<uint32_t>(position), hashes[k], payload_hint(sorted_[position].versions));
    }
    indexed_ += n;
  }
}

void PrimaryTableDelta::insert_slot(uint32_t position, uint32_t hash, const char* hint) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = hash >> slot_shift_;
  while (slots_[i].ref != 0) i = (i + 1) & mask;
  slots_[i] = HashSlot{position + 1, hash, hint};
}

const PrimaryTableDelta::SortedEntry* PrimaryTableDelta::find_indexed(std::string_view id) const {
  if (indexed_ == 0) return nullptr;
  // A probe ends at an empty slot; the table is at most half full, so the
  // run to walk is short and mostly within one cache line. A slot whose
  // hash matches is confirmed against the whole id, held in the entry.
  const uint32_t hash = hash_of(id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash >> slot_shift_;; i = (i + 1) & mask) {
    const HashSlot slot = slots_[i];
    if (slot.ref == 0) return nullptr;
    if (slot.hash != hash) continue;
    // A payload spans a few cache lines; its first two hold most records'
    // names and leading values. The second may lie past a short payload's
    // buffer, so its address is computed as an integer rather than by
    // pointer arithmetic.
    if (slot.payload_hint != nullptr) {
      __builtin_prefetch(slot.payload_hint);
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(slot.payload_hint) + 64));
    }
    const SortedEntry& entry = sorted_[slot.ref - 1];
    if (entry.id.view() == id) return &entry;
  }
}

std::optional<std::span<const VersionEntry>> PrimaryTableDelta::get(std::string_view id) const {
  if (map_.has_value()) {
    auto it = map_->find(id);
    if (it == map_->end()) return std::nullopt;
    return std::span<const VersionEntry>(it->second);
  }
  if (sorted_.empty()) return std::nullopt;
  // Ids mostly grow over time, so many lookups (of older records) fall
  // outside the range held here; the first and last entries, read by every
  // lookup, stay in cache.
  if (id < sorted_.front().id.view() || sorted_.back().id.view() < id) return std::nullopt;
  const SortedEntry* found = find_indexed(id);
  if (found == nullptr) {
    const SortedEntry* first = sorted_.data() + indexed_;
    const SortedEntry* last = sorted_.data() + sorted_.size();
    found = std::lower_bound(first, last, id,
                             [](const SortedEntry& e, std::string_view key) { return e.id.view() < key; });
    if (found == last || found->id.view() != id) return std::nullopt;
  }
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
    first = std::upper_bound(first, last, *after,
                             [](std::string_view key, const SortedEntry& e) { return key < e.id.view(); });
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
    : tables_(std::move(other.tables_)),
      bytes_(std::exchange(other.bytes_, 0)),
      capacity_hints_(std::move(other.capacity_hints_)) {
  other.tables_.clear();
  other.capacity_hints_.clear();
}

PrimaryDeltaMap& PrimaryDeltaMap::operator=(PrimaryDeltaMap&& other) noexcept {
  if (this != &other) {
    tables_ = std::move(other.tables_);
    bytes_ = std::exchange(other.bytes_, 0);
    capacity_hints_ = std::move(other.capacity_hints_);
    other.tables_.clear();
    other.capacity_hints_.clear();
  }
  return *this;
}

void PrimaryDeltaMap::push(std::string_view table, std::string_view id, VersionEntry version) {
  auto it = tables_.find(table);
  if (it == tables_.end()) {
    PrimaryTableDelta fresh;
    if (auto hint = capacity_hints_.find(table); hint != capacity_hints_.end()) fresh.reserve(hint->second);
    it = tables_.try_emplace(std::string(table), std::move(fresh)).first;
    bytes_ += table.size() + kDeltaTableOverhead;
  }
  PrimaryTableDelta& delta = it->second;
  const uint64_t before = delta.memory_bytes();
  delta.push(id, std::move(version));
  bytes_ += delta.memory_bytes() - before;
}

void PrimaryDeltaMap::reserve_new_table(std::string_view table, size_t ids) {
  if (ids < kHintMinIds || tables_.contains(table)) return;
  PrimaryTableDelta fresh;
  fresh.reserve(ids);
  tables_.try_emplace(std::string(table), std::move(fresh));
  bytes_ += table.size() + kDeltaTableOverhead;
}

void PrimaryDeltaMap::hint_capacity_like(const PrimaryDeltaMap& like) {
  capacity_hints_.clear();
  for (const auto& [name, delta] : like.tables_) {
    if (delta.id_count() >= kHintMinIds) capacity_hints_.try_emplace(name, delta.id_count());
  }
}

void PrimaryDeltaMap::remove_table(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) return;
  bytes_ -= it->first.size() + kDeltaTableOverhead + it->second.memory_bytes();
  tables_.erase(it);
}

const PrimaryTableDelta* PrimaryDeltaMap::table(std::string_view name) const {
  // An empty map (after a reopen or a freeze) needs no hash of the name.
  if (tables_.empty()) return nullptr;
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

namespace {

void push_all(PrimaryTableDelta& out, std::string_view id, std::span<const VersionEntry> versions) {
  for (const VersionEntry& version : versions) out.push(id, version);
}

// The ids of `older` and `newer` merged in id order into a new delta.
PrimaryTableDelta merge_table(const PrimaryTableDelta& older, const PrimaryTableDelta& newer) {
  PrimaryTableDelta out;
  const PrimaryTableDelta::Range a_range = older.iter();
  const PrimaryTableDelta::Range b_range = newer.iter();
  PrimaryTableDelta::Iterator a = a_range.begin();
  PrimaryTableDelta::Iterator b = b_range.begin();
  VersionList both;
  while (!(a == a_range.end()) || !(b == b_range.end())) {
    if (b == b_range.end() || (!(a == a_range.end()) && (*a).id < (*b).id)) {
      push_all(out, (*a).id, (*a).versions);
      ++a;
    } else if (a == a_range.end() || (*b).id < (*a).id) {
      push_all(out, (*b).id, (*b).versions);
      ++b;
    } else {
      both.assign((*b).versions.begin(), (*b).versions.end());
      both.insert(both.end(), (*a).versions.begin(), (*a).versions.end());
      std::stable_sort(both.begin(), both.end(), [](const VersionEntry& x, const VersionEntry& y) {
        return x.version < y.version;
      });
      auto last = std::unique(both.begin(), both.end(), [](const VersionEntry& x, const VersionEntry& y) {
        return x.version == y.version;
      });
      push_all(out, (*a).id, std::span<const VersionEntry>(both.begin(), last));
      ++a;
      ++b;
    }
  }
  return out;
}

}  // namespace

void PrimaryDeltaMap::merge_older(const PrimaryDeltaMap& older) {
  for (const auto& [name, frozen] : older.tables_) {
    auto it = tables_.find(name);
    if (it == tables_.end()) {
      PrimaryTableDelta merged = merge_table(frozen, PrimaryTableDelta());
      const uint64_t bytes = merged.memory_bytes();
      tables_.try_emplace(name, std::move(merged));
      bytes_ += name.size() + kDeltaTableOverhead + bytes;
      continue;
    }
    PrimaryTableDelta merged = merge_table(frozen, it->second);
    bytes_ = bytes_ - it->second.memory_bytes() + merged.memory_bytes();
    it->second = std::move(merged);
  }
}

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
