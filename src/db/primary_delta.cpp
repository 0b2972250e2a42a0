#include "db/primary_delta.h"

#include <algorithm>
#include <utility>

namespace vorlakdb::db {

namespace {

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
    if (sorted_.empty() || sorted_.back().id < id) {
      const uint64_t id_bytes = id.size() + kDeltaIdOverhead;
      SortedEntry& entry = sorted_.emplace_back();
      // Neither of these can throw: a string move, and a first version that
      // goes to the list's inline slot.
      entry.id = std::move(id);
      entry.versions.push_back(std::move(version));
      bytes_ += id_bytes + added;
      return;
    }
    if (sorted_.back().id == id) {
      sorted_.back().versions.push_back(std::move(version));
      bytes_ += added;
      return;
    }
    convert_to_map();
  }
  auto [it, inserted] = map_->try_emplace(std::move(id));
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
  std::vector<SortedEntry>().swap(sorted_);
  map_.emplace(std::move(map));
}

std::optional<std::span<const VersionEntry>> PrimaryTableDelta::get(std::string_view id) const {
  if (map_.has_value()) {
    auto it = map_->find(id);
    if (it == map_->end()) return std::nullopt;
    return std::span<const VersionEntry>(it->second);
  }
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const SortedEntry& e, std::string_view key) { return e.id < key; });
  if (it == sorted_.end() || it->id != id) return std::nullopt;
  return std::span<const VersionEntry>(it->versions);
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
  const uint64_t before = delta.memory_bytes();
  delta.push(std::move(id), std::move(version));
  bytes_ += delta.memory_bytes() - before;
}

void PrimaryDeltaMap::remove_table(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) return;
  bytes_ -= it->first.size() + kDeltaTableOverhead + it->second.memory_bytes();
  tables_.erase(it);
}

const PrimaryTableDelta* PrimaryDeltaMap::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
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
