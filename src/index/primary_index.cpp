#include "index/primary_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

// Room for the keys a point lookup builds on its stack; longer keys (names
// and ids near the storage limits) take a heap buffer.
constexpr size_t kStackKeyBytes = 192;

// How many layers a point lookup positions at once.
constexpr size_t kPipelinedLayers = 8;

// Room for one probe, left unconstructed until a layer needs it: value-
// initializing a whole array of optional probes on every lookup (some 600
// bytes) showed in profiles. Probes are trivially destructible, so a slot
// needs no destructor.
union ProbeSlot {
  ProbeSlot() {}
  paged::PagedKeyProbe probe;
};
static_assert(std::is_trivially_destructible_v<paged::PagedKeyProbe>);

// The probe reports an entry that overruns its page as "truncated page
// entry"; a point lookup reports it, like every other read past the end of
// the page data, as "unexpected end".
std::optional<std::string_view> next_for_lookup(paged::PagedKeyProbe& probe) {
  try {
    return probe.next();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Corrupt && e.text() == "paged index: truncated page entry") {
      throw Error::corrupt("paged index: unexpected end");
    }
    throw;
  }
}

// Whether every byte is below 0x80, a word at a time: generated ids are
// ASCII, and this settles their UTF-8 check without a call.
inline bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) high |= util::load_le64(p);
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Empties a version list (dropping the shares its Mem versions hold) but
// keeps its heap storage for the next record; InlinedVector::clear would
// free it.
void clear_keeping_storage(VersionList& versions) { versions.erase(versions.begin(), versions.end()); }

// Whether each version is above the one before it.
bool strictly_ascending(std::span<const VersionEntry> versions) {
  for (size_t i = 1; i < versions.size(); ++i) {
    if (versions[i - 1].version >= versions[i].version) return false;
  }
  return true;
}

// Sorts by commit version, ascending, keeping the order of equal versions,
// then keeps the first entry of each version.
void sort_and_dedupe(VersionList& versions) {
  const size_t n = versions.size();
  if (n < 2) return;
  auto by_version = [](const VersionEntry& a, const VersionEntry& b) { return a.version < b.version; };
  if (n <= 32) {
    // Lists are short and usually sorted already: an insertion sort.
    for (size_t i = 1; i < n; ++i) {
      if (versions[i - 1].version <= versions[i].version) continue;
      VersionEntry moving = std::move(versions[i]);
      size_t j = i;
      for (; j > 0 && versions[j - 1].version > moving.version; --j) versions[j] = std::move(versions[j - 1]);
      versions[j] = std::move(moving);
    }
  } else {
    std::stable_sort(versions.begin(), versions.end(), by_version);
  }
  size_t kept = 1;
  for (size_t i = 1; i < n; ++i) {
    if (versions[i].version == versions[kept - 1].version) continue;
    if (kept != i) versions[kept] = std::move(versions[i]);
    ++kept;
  }
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept), versions.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// PrimaryIdx

PrimaryIdx PrimaryIdx::empty() { return PrimaryIdx(); }

PrimaryIdx PrimaryIdx::paged_named(std::shared_ptr<const paged::PagedIndex> index, std::string file,
                                   uint64_t bytes, uint64_t generation) {
  PrimaryIdx idx;
  PrimaryLayer layer;
  layer.meta.file = std::move(file);
  layer.meta.level = kBaseLevel;
  layer.meta.bytes = bytes;
  layer.meta.generation = generation;
  layer.index = std::move(index);
  idx.layers_.push_back(std::move(layer));
  idx.generation_ = generation;
  return idx;
}

std::shared_ptr<const PrimaryDeltaMap> PrimaryIdx::freeze(uint64_t generation) {
  if (frozen_ != nullptr) throw std::logic_error("primary index already holds a frozen delta");
  PrimaryDeltaMap fresh;
  fresh.hint_capacity_like(delta_);
  auto frozen = std::make_shared<const PrimaryDeltaMap>(std::move(delta_));
  delta_ = std::move(fresh);
  set_frozen(frozen, generation);
  return frozen;
}

std::shared_ptr<const PrimaryDeltaMap> PrimaryIdx::thaw() {
  if (frozen_ == nullptr) return nullptr;
  delta_.merge_older(*frozen_);
  std::shared_ptr<const PrimaryDeltaMap> taken = std::move(frozen_);
  clear_frozen();
  return taken;
}

std::vector<run_manifest::PrimaryRunMeta> PrimaryIdx::run_metas() const {
  std::vector<run_manifest::PrimaryRunMeta> metas;
  metas.reserve(layers_.size());
  for (const PrimaryLayer& layer : layers_) metas.push_back(layer.meta);
  return metas;
}

namespace {

// A lookup key: the primary key of (table, id), built on the stack when it
// fits (names and ids near the storage limits take a heap buffer).
class LookupKey {
 public:
  LookupKey(std::string_view table, std::string_view id) {
    const size_t len = 4 + table.size() + id.size();
    if (len <= kStackKeyBytes) {
      util::store_be32(stack_, static_cast<uint32_t>(table.size()));
      if (!table.empty()) std::memcpy(stack_ + 4, table.data(), table.size());
      if (!id.empty()) std::memcpy(stack_ + 4 + table.size(), id.data(), id.size());
      key_ = std::string_view(stack_, len);
    } else {
      encode_primary_key_into(table, id, heap_);
      key_ = heap_;
    }
  }
  LookupKey(const LookupKey&) = delete;
  LookupKey& operator=(const LookupKey&) = delete;

  std::string_view view() const { return key_; }

 private:
  char stack_[kStackKeyBytes];
  std::string heap_;
  std::string_view key_;
};

// The best version the paged layers hold for one key: the first found with
// the greatest commit version at or below the limit.
struct PagedBest {
  bool found = false;
  PagedVersion version;

  // Reads every entry of the probe's key, keeping the best. Tells the file
  // when a probe within its key range found no entry there, which makes a
  // file that lookups keep missing build its filter.
  void take_all(const paged::PagedIndex& file, paged::PagedKeyProbe& probe, uint64_t limit) {
    PagedVersion entry;
    bool any = false;
    while (std::optional<std::string_view> value = next_for_lookup(probe)) {
      any = true;
      parse_primary_entry(*value, entry);
      if (entry.version <= limit && (!found || entry.version > version.version)) {
        version = entry;
        found = true;
      }
    }
    if (!any && !probe.out_of_range()) file.note_miss(nullptr);
  }
};

// The probes of one round of a lookup: a slot per layer, holding a probe
// unless the layer's filter ruled the key out.
struct ProbeRound {
  ProbeSlot slots[kPipelinedLayers];
  bool active[kPipelinedLayers];

  // Positions slot `i` on `key` in `file`, unless the file's filter says
  // it holds no such key.
  void position(size_t i, const paged::PagedIndex& file, std::string_view key, uint64_t hash) {
    active[i] = file.may_hold(hash, nullptr);
    if (active[i]) ::new (static_cast<void*>(&slots[i].probe)) paged::PagedKeyProbe(file.probe_key(key));
  }
  void preload(size_t i) {
    if (active[i]) slots[i].probe.preload();
  }
  void take_all(size_t i, const paged::PagedIndex& file, PagedBest& best, uint64_t limit) {
    if (active[i]) best.take_all(file, slots[i].probe, limit);
  }
};

// The lookup's answer: the paged layers' best, then the frozen delta's,
// then the live delta's, a later one winning only with a strictly greater
// version.
std::optional<VersionEntry> combine(const PagedBest& paged, const VersionEntry* frozen, const VersionEntry* live) {
  const VersionEntry* best = nullptr;
  uint64_t best_version = paged.found ? paged.version.version : 0;
  for (const VersionEntry* candidate : {frozen, live}) {
    if (candidate != nullptr && ((!paged.found && best == nullptr) || candidate->version > best_version)) {
      best = candidate;
      best_version = candidate->version;
    }
  }
  if (best != nullptr) return *best;
  if (paged.found) return paged.version.entry();
  return std::nullopt;
}

// The versions of one table's records in a delta map, or null.
const PrimaryTableDelta* table_delta(const PrimaryDeltaMap* map, std::string_view table) {
  return map == nullptr || map->empty() ? nullptr : map->table(table);
}

// The first of the delta's versions of `id` with the greatest commit
// version at or below `limit`, or null.
const VersionEntry* newest_in_table_delta(const PrimaryTableDelta* delta, std::string_view id, uint64_t limit) {
  if (delta == nullptr) return nullptr;
  std::optional<std::span<const VersionEntry>> versions = delta->get(id);
  if (!versions.has_value()) return nullptr;
  const VersionEntry* best = nullptr;
  for (const VersionEntry& v : *versions) {
    if (v.version <= limit && (best == nullptr || v.version > best->version)) best = &v;
  }
  return best;
}

}  // namespace

std::optional<VersionEntry> PrimaryIdx::newest_at_or_before(std::string_view table, std::string_view id,
                                                            uint64_t version) const {
  const LookupKey key(table, id);

  // Each source's candidate is its first version with the greatest commit
  // version at or below the limit; the sources are then combined in visiting
  // order (layers, frozen delta, live delta), a later one winning only with
  // a strictly greater version, so among equal versions the first found
  // stays.
  //
  // A paged layer costs two dependent memory fetches besides its search:
  // the landing page's navigation and samples, then its entries. So every
  // layer's probe is positioned first (which starts the first fetch), the
  // frozen delta is searched while it arrives, every probe then preloads its
  // page (which starts the second), and the live delta is searched while
  // the entries arrive. A probe skips a layer whose key range leaves the key
  // out without reading any of its pages; otherwise it starts at the first
  // page whose last key reaches the key. Positioning and preloading read no
  // page that still needs its check, and cannot fail.
  //
  // A layer whose filter rules the key out is not searched at all.
  PagedBest paged_best;
  const VersionEntry* frozen_best = nullptr;
  const VersionEntry* live_best = nullptr;
  const uint64_t hash = layers_.empty() ? 0 : paged::PagedIndex::filter_hash(key.view());
  ProbeRound round;
  for (size_t first = 0; first < layers_.size() || first == 0; first += kPipelinedLayers) {
    const size_t count = std::min(kPipelinedLayers, layers_.size() - first);
    for (size_t i = 0; i < count; ++i) layers_[first + i].index->prefetch_filter(hash);
    for (size_t i = 0; i < count; ++i) round.position(i, *layers_[first + i].index, key.view(), hash);
    if (first == 0) frozen_best = newest_in_table_delta(table_delta(frozen_.get(), table), id, version);
    for (size_t i = 0; i < count; ++i) round.preload(i);
    if (first == 0) live_best = newest_in_table_delta(table_delta(&delta_, table), id, version);
    for (size_t i = 0; i < count; ++i) round.take_all(i, *layers_[first + i].index, paged_best, version);
  }
  return combine(paged_best, frozen_best, live_best);
}

// ---------------------------------------------------------------------------
// PrimaryTableCursor

PrimaryTableCursor::PrimaryTableCursor(const paged::PagedIndex& index, std::string_view table,
                                       std::optional<std::string_view> after_id)
    : inner_(after_id.has_value()
                 ? index.prefix_cursor_after(primary_table_prefix(table), primary_key(table, *after_id))
                 : index.prefix_cursor_after(primary_table_prefix(table))),
      prefix_len_(4 + table.size()),
      table_is_utf8_(util::is_utf8(table)) {}

std::optional<PrimaryTableCursor::Entry> PrimaryTableCursor::next_entry() {
  std::string_view id;
  PagedVersion version;
  if (!read_entry(id, version)) return std::nullopt;
  return Entry{std::string(id), version.entry()};
}

bool PrimaryTableCursor::read_entry(std::string_view& id, PagedVersion& version) {
  std::string_view key, value;
  if (!inner_.next(key, value)) return false;
  // The inner cursor yields only keys that start with the table prefix: the
  // length field is the table name's and the name is the table's, so of the
  // key's checks only those of UTF-8 remain, the name's decided once.
  if (!table_is_utf8_) throw Error::corrupt("primary index: invalid table utf8");
  id = key.substr(prefix_len_);
  if (!is_ascii(id) && !util::is_utf8(id)) throw Error::corrupt("primary index: invalid id utf8");
  parse_primary_entry(value, version);
  return true;
}

bool PrimaryTableCursor::next_group(std::string_view& id, VersionList& versions) {
  clear_keeping_storage(versions);
  if (!has_pending_) has_pending_ = read_entry(pending_id_, pending_version_);
  if (!has_pending_) {
    id = {};
    return false;
  }
  // The pending entry starts the group.
  id = pending_id_;
  versions.push_back(pending_version_.entry());
  has_pending_ = false;  // so that a failed read below leaves no stale entry
  for (;;) {
    has_pending_ = read_entry(pending_id_, pending_version_);
    if (!has_pending_ || !util::equal_bytes(pending_id_, id)) return true;
    versions.push_back(pending_version_.entry());
  }
}

bool PrimaryTableCursor::next_group_into(std::string& id, VersionList& versions) {
  std::string_view viewed;
  const bool found = next_group(viewed, versions);
  id.assign(viewed);
  return found;
}

// ---------------------------------------------------------------------------
// PrimaryTableScan

PrimaryTableScan::PrimaryTableScan(const PrimaryIdx& index, std::string_view table,
                                   std::optional<std::string_view> after_id) {
  heads_.reserve(index.layers().size());
  for (const PrimaryLayer& layer : index.layers()) {
    heads_.push_back(Head{layer.index, PrimaryTableCursor(*layer.index, table, after_id), {}, {}, false});
    Head& head = heads_.back();
    head.live = head.cursor.next_group(head.id, head.versions);
  }
  auto open_source = [&](const PrimaryDeltaMap& map, std::optional<DeltaSource>& source) {
    const PrimaryTableDelta* delta = map.table(table);
    if (delta == nullptr) return;
    PrimaryTableDelta::Range range = delta->range_after(after_id);
    source = DeltaSource{range.begin(), range.end()};
  };
  frozen_ = index.frozen();
  if (frozen_ != nullptr) open_source(*frozen_, frozen_source_);
  open_source(index.delta(), live_source_);
}

bool PrimaryTableScan::next() {
  // A head whose group the last call served in place moves on now, into
  // the storage that group used.
  if (served_ != nullptr) {
    Head& head = *served_;
    served_ = nullptr;
    head.live = head.cursor.next_group(head.id, head.versions);
  }
  // The smallest current id of every source.
  std::string_view smallest;
  size_t live_sources = 0;
  Head* only_head = nullptr;
  auto consider = [&](std::string_view id) {
    if (live_sources++ == 0 || id < smallest) smallest = id;
  };
  for (Head& head : heads_) {
    if (!head.live) continue;
    consider(head.id);
    only_head = &head;
  }
  const bool frozen_live = frozen_source_.has_value() && frozen_source_->live();
  const bool delta_live = live_source_.has_value() && live_source_->live();
  if (live_sources == 0 && frozen_live != delta_live) {
    // Only one delta is left to read (a table not yet checkpointed, say):
    // the record is served from the delta's own storage, id included.
    DeltaSource& source = frozen_live ? *frozen_source_ : *live_source_;
    const PrimaryTableDelta::Item item = *source.it;
    ++source.it;
    current_id_ = item.id;
    if (strictly_ascending(item.versions)) {
      current_ = item.versions;
    } else {
      clear_keeping_storage(versions_);
      for (const VersionEntry& v : item.versions) versions_.push_back(v);
      sort_and_dedupe(versions_);
      current_ = versions_;
    }
    return true;
  }
  if (frozen_live) consider((*frozen_source_->it).id);
  if (delta_live) consider((*live_source_->it).id);
  if (live_sources == 0) return false;
  if (live_sources == 1 && only_head != nullptr) {
    // Only one file is left to read (a table that lies in its base file
    // alone, say): its group is served where the head holds it, id and
    // versions, and the head reads its next group at the next call, so no
    // entry is moved or copied.
    sort_and_dedupe(only_head->versions);
    current_id_ = only_head->id;
    current_ = only_head->versions;
    served_ = only_head;
    return true;
  }
  // The id lies in a file's mapping or a delta's storage, which refilling
  // the heads leaves in place.
  current_id_ = smallest;

  clear_keeping_storage(versions_);
  for (Head& head : heads_) {
    if (!head.live || !util::equal_bytes(head.id, current_id_)) continue;
    for (VersionEntry& v : head.versions) versions_.push_back(std::move(v));
    head.live = head.cursor.next_group(head.id, head.versions);
  }
  std::span<const VersionEntry> in_delta[2];
  size_t deltas = 0;
  for (std::optional<DeltaSource>* source : {&frozen_source_, &live_source_}) {
    if (!source->has_value() || !(*source)->live()) continue;
    const PrimaryTableDelta::Item item = *(*source)->it;
    if (!util::equal_bytes(item.id, current_id_)) continue;
    in_delta[deltas++] = item.versions;
    ++(*source)->it;
  }
  // A record held by one delta alone, as most recent records are, is served
  // from the delta's own storage (which the caller's hold of the state keeps
  // unchanged) when its versions are already strictly ascending, without
  // copying each entry and its payload share.
  if (versions_.empty() && deltas == 1 && strictly_ascending(in_delta[0])) {
    current_ = in_delta[0];
    return true;
  }
  for (size_t i = 0; i < deltas; ++i) {
    for (const VersionEntry& v : in_delta[i]) versions_.push_back(v);
  }
  sort_and_dedupe(versions_);
  current_ = versions_;
  return true;
}

}  // namespace vorlakdb::db
