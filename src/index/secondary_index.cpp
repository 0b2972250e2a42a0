#include "index/secondary_index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

// Memory estimate of the live delta: per value, per id.
constexpr uint64_t kValueOverhead = 96;
constexpr uint64_t kIdOverhead = 48;

[[noreturn]] void throw_corrupt(const char* text) { throw Error::corrupt(text); }

void check_value_width(std::string_view encoded_value) {
  if (encoded_value.size() > std::numeric_limits<uint32_t>::max())
    throw Error::invalid_argument("indexed value too large for a secondary index");
}

// A key built on the stack for ordinary sizes.
class KeyScratch {
 public:
  void append(std::string_view bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append_prefix(std::string_view encoded_value) {
    check_value_width(encoded_value);
    char head[kSecPairPrefixOverhead];
    head[0] = 0x01;
    util::store_be32(head + 1, static_cast<uint32_t>(encoded_value.size()));
    append(std::string_view(head, sizeof head));
    append(encoded_value);
  }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  absl::InlinedVector<char, 160> bytes_;
};

// Point lookups report an entry that overruns its page as "unexpected end",
// where a prefix cursor says "truncated page entry"; everything else passes
// unchanged.
template <typename Fn>
void with_lookup_texts(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Corrupt && e.text() == "paged index: truncated page entry")
      throw Error::corrupt("paged index: unexpected end");
    throw;
  }
}

const SecIdSet* ids_of(const SecPairMap& map, std::string_view value) {
  // Most lookups meet empty live maps (after a reopen, or a freeze): no
  // need to hash the value for them.
  if (map.empty()) return nullptr;
  auto it = map.find(value);
  return it == map.end() ? nullptr : &it->second;
}

bool holds(const SecPairMap& map, std::string_view value, std::string_view id) {
  const SecIdSet* set = ids_of(map, value);
  return set != nullptr && set->contains(id);
}

// The ids of one value in one delta map, ascending, from beyond `after`.
class IdStream {
 public:
  IdStream() = default;
  IdStream(const SecPairMap& map, std::string_view value, std::optional<std::string_view> after) {
    const SecIdSet* set = ids_of(map, value);
    if (set == nullptr) return;
    it_ = after ? set->upper_bound(*after) : set->begin();
    end_ = set->end();
    active_ = it_ != end_;
  }
  bool has_next() const { return active_; }
  std::string_view peek() const { return *it_; }
  void consume() { active_ = ++it_ != end_; }

 private:
  SecIdSet::const_iterator it_;
  SecIdSet::const_iterator end_;
  bool active_ = false;
};

// Inserts `id` into the set of `value`, creating it; returns the estimate's
// growth.
uint64_t insert_id(SecPairMap& map, std::string_view value, std::string_view id) {
  auto it = map.find(value);
  if (it == map.end()) {
    SecIdSet set;
    set.insert(std::string(id));
    map.emplace(std::string(value), std::move(set));
    return value.size() + kValueOverhead + id.size() + kIdOverhead;
  }
  SecIdSet& set = it->second;
  auto pos = set.lower_bound(id);
  if (pos != set.end() && *pos == id) return 0;
  set.insert(pos, std::string(id));
  return id.size() + kIdOverhead;
}

// Removes `id` from the set of `value`, dropping an emptied set; returns the
// estimate's shrinkage. Never throws.
uint64_t erase_id(SecPairMap& map, std::string_view value, std::string_view id) {
  auto it = map.find(value);
  if (it == map.end()) return 0;
  SecIdSet& set = it->second;
  auto pos = set.find(id);
  if (pos == set.end()) return 0;
  set.erase(pos);
  uint64_t freed = id.size() + kIdOverhead;
  if (set.empty()) {
    freed += value.size() + kValueOverhead;
    map.erase(it);
  }
  return freed;
}

uint64_t estimate(const SecPairMap& map) {
  uint64_t bytes = 0;
  for (const auto& [value, ids] : map) {
    bytes += value.size() + kValueOverhead;
    for (const std::string& id : ids) bytes += id.size() + kIdOverhead;
  }
  return bytes;
}

// Of a pair key, the part a value's lookup names: the pair prefix (the
// lookup finds every key that starts with it). The whole key for the
// format marker, and for a key too short to hold the prefix it announces:
// no lookup's prefix starts such a key.
size_t secondary_filter_prefix(std::string_view key) {
  if (key.size() < kSecPairPrefixOverhead || key[0] != 0x01) return key.size();
  const uint64_t len = util::load_be32(key.data() + 1);
  return key.size() - kSecPairPrefixOverhead < len ? key.size() : kSecPairPrefixOverhead + len;
}

// The pair entries of one value in one run, in id order: what a
// `SecPairCursor` over the value's pair prefix yields, with its checks, read
// through a probe that borrows the prefix instead of copying it. Copyable;
// must not outlive the run nor the prefix.
class RunPairs {
 public:
  RunPairs(const paged::PagedIndex& run, std::string_view prefix, std::optional<std::string_view> after)
      : probe_(run.probe_prefix(prefix, after)), run_(&run), prefix_len_(prefix.size()) {}

  const paged::PagedIndex& run() const { return *run_; }

  // Starts fetching the entries the first `advance` reads.
  void preload() { probe_.preload(); }

  // Steps to the next pair; `live()` turns false at the end. Throws as
  // `SecPairCursor::advance` (the probe yields only keys with the prefix).
  void advance() {
    std::string_view key, value;
    live_ = probe_.next(key, value);
    if (!live_) return;
    id_ = key.substr(prefix_len_);
    if (!util::is_utf8(id_)) throw_corrupt("secondary index: invalid id utf8");
    const SecPairState state = decode_secondary_pair_value(value);
    generation_ = state.generation;
    op_ = state.op;
  }

  bool live() const { return live_; }
  std::string_view id() const { return id_; }
  uint64_t generation() const { return generation_; }
  uint8_t op() const { return op_; }

 private:
  paged::PagedPrefixProbe probe_;
  const paged::PagedIndex* run_;
  size_t prefix_len_;
  bool live_ = false;
  std::string_view id_;  // in the run's mapping
  uint64_t generation_ = 0;
  uint8_t op_ = kSecPairDeleted;
};

// One value's lookup, in three stages so that the memory fetches of its
// runs overlap: `start` positions a probe on every run whose key range may
// hold the value (which starts fetching the page each will read), `preload`
// seeks into those pages (which starts fetching their entries), `drain`
// reads them and merges them with the deltas. Borrows
// the pair prefix and `after` key it is given, which must outlive it. Not
// copyable, not movable (the probes borrow its storage).
class ValueLookup {
 public:
  ValueLookup() = default;
  ValueLookup(const ValueLookup&) = delete;
  ValueLookup& operator=(const ValueLookup&) = delete;

  // `prefix` is the value's pair prefix; `after_key`, when given, the pair
  // prefix followed by `after`.
  void start(const SecIdx& index, std::string_view value, std::string_view prefix,
             std::optional<std::string_view> after, std::optional<std::string_view> after_key) {
    index_ = &index;
    value_ = value;
    after_ = after;
    runs_.clear();
    const std::vector<SecRun>& runs = index.runs();
    if (runs.empty()) return;
    // A run whose key range cannot hold the value, or whose filter rules
    // it out, is not searched at all.
    const uint64_t hash = paged::PagedIndex::filter_hash(prefix);
    for (const SecRun& run : runs) run.index->prefetch_filter(hash);
    for (const SecRun& run : runs) {
      if (!run.index->may_contain_prefix(prefix) || !run.index->may_hold(hash, &secondary_filter_prefix)) continue;
      runs_.emplace_back(*run.index, prefix, after_key);
    }
  }

  void preload() {
    for (RunPairs& run : runs_) run.preload();
  }

  // Calls `sink(id)` for each id of the value that exists, ascending,
  // beyond `after`, at most `limit` (> 0) times. The ids are views into the
  // runs' mappings and the deltas' sets.
  template <typename Sink>
  void drain(uint64_t limit, Sink&& sink) {
    for (RunPairs& run : runs_) {
      run.advance();
      // A run that holds nothing of the value is told so, which makes a
      // run that lookups keep missing build its filter.
      if (!run.live() && !after_) run.run().note_miss(&secondary_filter_prefix);
    }
    const FrozenSecDelta* frozen = index_->frozen().get();
    // In the order their rules apply.
    IdStream frozen_inserts, frozen_deletes;
    if (frozen != nullptr) {
      frozen_inserts = IdStream(frozen->inserts, value_, after_);
      frozen_deletes = IdStream(frozen->deletes, value_, after_);
    }
    IdStream live_inserts(index_->inserts(), value_, after_);
    IdStream live_deletes(index_->deletes(), value_, after_);
    const bool any_stream = frozen_inserts.has_next() || frozen_deletes.has_next() || live_inserts.has_next() ||
                            live_deletes.has_next();

    uint64_t emitted = 0;
    if (!any_stream && runs_.size() == 1) {
      // The value lies in one run alone (an index after a reopen, say): its
      // entries are the pairs, a run holding each key once; a pair that
      // repeats all the same is resolved as the merge below would.
      RunPairs& run = runs_.front();
      while (run.live()) {
        const std::string_view id = run.id();
        SecPairResolution state;
        do {
          state.apply_run(run.generation(), run.op());
          run.advance();
        } while (run.live() && run.id() == id);
        if (state.exists()) {
          sink(id);
          if (++emitted == limit) return;
        }
      }
      return;
    }

    IdStream* streams[] = {&frozen_inserts, &frozen_deletes, &live_inserts, &live_deletes};
    for (;;) {
      // The smallest id any layer has next. Views into run mappings and
      // delta sets stay valid while the layers are advanced.
      std::optional<std::string_view> next;
      for (const RunPairs& run : runs_) {
        if (run.live() && (!next || run.id() < *next)) next = run.id();
      }
      if (any_stream) {
        for (const IdStream* stream : streams) {
          if (stream->has_next() && (!next || stream->peek() < *next)) next = stream->peek();
        }
      }
      if (!next) return;
      const std::string_view id = *next;

      SecPairResolution state;
      for (RunPairs& run : runs_) {
        while (run.live() && run.id() == id) {
          state.apply_run(run.generation(), run.op());
          run.advance();
        }
      }
      if (any_stream) {
        if (frozen_inserts.has_next() && frozen_inserts.peek() == id) {
          frozen_inserts.consume();
          state.apply_frozen_insert(frozen->generation);
        }
        if (frozen_deletes.has_next() && frozen_deletes.peek() == id) {
          frozen_deletes.consume();
          state.apply_frozen_delete(frozen->generation);
        }
        if (live_inserts.has_next() && live_inserts.peek() == id) {
          live_inserts.consume();
          state.apply_live(kSecPairPresent);
        }
        if (live_deletes.has_next() && live_deletes.peek() == id) {
          live_deletes.consume();
          state.apply_live(kSecPairDeleted);
        }
      }

      if (state.exists()) {
        sink(id);
        if (++emitted == limit) return;
      }
    }
  }

 private:
  const SecIdx* index_ = nullptr;
  std::string_view value_;
  std::optional<std::string_view> after_;
  absl::InlinedVector<RunPairs, 4> runs_;
};

// The merge behind `ids` and `ids_batch`: calls `sink(id)` for each id of
// the value that exists, ascending, beyond `after`, at most `limit` times.
template <typename Sink>
void merge_value_ids(const SecIdx& index, std::string_view value, std::optional<std::string_view> after,
                     uint64_t limit, Sink&& sink) {
  if (limit == 0) return;

  KeyScratch prefix;
  prefix.append_prefix(value);
  KeyScratch after_key;
  if (after) {
    after_key.append(prefix.view());
    after_key.append(*after);
  }
  // Every run's probe is positioned before any seeks into its page, and
  // every probe seeks before any entry is read: a lookup's cache misses in
  // its several runs overlap instead of following one another.
  ValueLookup lookup;
  lookup.start(index, value, prefix.view(), after, after ? std::optional<std::string_view>(after_key.view()) : std::nullopt);
  lookup.preload();
  lookup.drain(limit, sink);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys and entry values

std::optional<std::string> secondary_indexed_value(const Value& v) {
  std::string out;
  if (!assign_secondary_indexed_value(v, out)) return std::nullopt;
  return out;
}

bool assign_secondary_indexed_value(const Value& v, std::string& out) {
  out.clear();
  if (v.is_null()) return false;
  if (v.tag() == Value::Tag::Float64 && v.as_float64() == 0.0) {
    value::encode_value(out, Value::float64(0.0));
  } else {
    value::encode_value(out, v);
  }
  return true;
}

void append_secondary_pair_prefix(std::string& out, std::string_view encoded_value) {
  check_value_width(encoded_value);
  out.push_back(0x01);
  util::put_be32(out, static_cast<uint32_t>(encoded_value.size()));
  out.append(encoded_value);
}

std::string secondary_pair_prefix(std::string_view encoded_value) {
  check_value_width(encoded_value);
  std::string out;
  out.reserve(kSecPairPrefixOverhead + encoded_value.size());
  append_secondary_pair_prefix(out, encoded_value);
  return out;
}

std::string secondary_pair_key(std::string_view encoded_value, std::string_view id) {
  check_value_width(encoded_value);
  std::string out;
  out.reserve(kSecPairPrefixOverhead + encoded_value.size() + id.size());
  append_secondary_pair_prefix(out, encoded_value);
  out.append(id);
  return out;
}

SecPairParts secondary_pair_parts(std::string_view key) {
  if (key.size() < kSecPairPrefixOverhead || key[0] != 0x01) throw_corrupt("secondary index: invalid pair key");
  const uint64_t len = util::load_be32(key.data() + 1);
  if (key.size() - kSecPairPrefixOverhead < len) throw_corrupt("secondary index: truncated pair key");
  const std::string_view id = key.substr(kSecPairPrefixOverhead + len);
  if (!util::is_utf8(id)) throw_corrupt("secondary index: invalid id utf8");
  return {key.substr(kSecPairPrefixOverhead, len), id};
}

std::array<char, kSecPairValueSize> secondary_pair_value(uint64_t generation, uint8_t op) {
  std::array<char, kSecPairValueSize> out;
  util::store_be64(out.data(), generation);
  out[8] = static_cast<char>(op);
  return out;
}

SecPairState decode_secondary_pair_value(std::string_view value) {
  if (value.size() != kSecPairValueSize) throw_corrupt("secondary index: invalid operation");
  const uint8_t op = static_cast<uint8_t>(value[8]);
  if (op != kSecPairDeleted && op != kSecPairPresent) throw_corrupt("secondary index: invalid operation");
  return {util::load_be64(value.data()), op};
}

void validate_secondary_run(const paged::PagedIndex& run) {
  // Keys that start with 0x00 sort before every other key not below 0x00,
  // so the cursor's first entry is the first entry not below the marker key
  // whenever that entry starts with 0x00; otherwise there is no marker.
  std::optional<paged::PagedEntry> first;
  with_lookup_texts([&] { first = run.prefix_cursor_after(kSecondaryRunMarkerKey).next(); });
  if (!first || first->key != kSecondaryRunMarkerKey || first->value != kSecondaryRunMarkerValue)
    throw_corrupt("secondary index: unsupported run format");
}

// ---------------------------------------------------------------------------
// SecPairCursor

void SecPairCursor::advance() {
  current_.reset();
  const std::optional<paged::PagedEntry> entry = cursor_.next();
  if (!entry) return;
  if (!entry->key.starts_with(prefix_)) throw_corrupt("secondary index: invalid pair prefix");
  const std::string_view id = entry->key.substr(prefix_.size());
  if (!util::is_utf8(id)) throw_corrupt("secondary index: invalid id utf8");
  const SecPairState state = decode_secondary_pair_value(entry->value);
  current_ = Pair{id, state.generation, state.op};
}

// ---------------------------------------------------------------------------
// SecIdx

SecIdx SecIdx::resident(SecPairMap inserts) {
  SecIdx index;
  absl::erase_if(inserts, [](const auto& entry) { return entry.second.empty(); });
  index.inserts_ = std::move(inserts);
  index.live_bytes_ = estimate(index.inserts_);
  return index;
}

SecIdx SecIdx::paged_runs(uint64_t generation, std::vector<SecRun> runs) {
  for (const SecRun& run : runs) validate_secondary_run(*run.index);
  SecIdx index;
  index.runs_ = std::move(runs);
  index.generation_ = generation;
  return index;
}

SecIdSet SecIdx::ids(std::string_view value) const {
  SecIdSet out;
  merge_value_ids(*this, value, std::nullopt, std::numeric_limits<uint64_t>::max(),
                  [&](std::string_view id) { out.insert(out.end(), std::string(id)); });
  return out;
}

std::vector<std::string> SecIdx::ids_batch(std::string_view value, std::optional<std::string_view> after,
                                           uint64_t limit) const {
  std::vector<std::string> out;
  if (limit == 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1024)));
  merge_value_ids(*this, value, after, limit, [&](std::string_view id) { out.emplace_back(id); });
  return out;
}

size_t SecIdx::ids_batch_into(std::string_view value, std::optional<std::string_view> after, uint64_t limit,
                              std::vector<std::string>& out) const {
  size_t n = 0;
  merge_value_ids(*this, value, after, limit, [&](std::string_view id) {
    if (n == out.size()) {
      out.emplace_back(id);
    } else {
      out[n].assign(id);
    }
    ++n;
  });
  return n;
}

bool SecIdx::contains_pair(std::string_view value, std::string_view id) const {
  if (holds(deletes_, value, id)) return false;
  if (holds(inserts_, value, id)) return true;

  KeyScratch key;
  key.append_prefix(value);
  key.append(id);
  SecPairResolution state;
  with_lookup_texts([&] {
    for (const SecRun& run : runs_) {
      // Entries of the pair come first among the keys that extend it.
      paged::PagedPrefixCursor cursor = run.index->prefix_cursor_after(key.view());
      while (std::optional<paged::PagedEntry> entry = cursor.next()) {
        if (entry->key != key.view()) break;
        const SecPairState pair = decode_secondary_pair_value(entry->value);
        state.apply_run(pair.generation, pair.op);
      }
    }
  });
  return resolve_frozen(value, id, state);
}

bool SecIdx::contains_pair_given_runs(std::string_view value, std::string_view id,
                                      SecPairResolution from_runs) const {
  if (holds(deletes_, value, id)) return false;
  if (holds(inserts_, value, id)) return true;
  return resolve_frozen(value, id, from_runs);
}

bool SecIdx::resolve_frozen(std::string_view value, std::string_view id,
                            SecPairResolution state) const {
  if (frozen_) {
    if (holds(frozen_->inserts, value, id)) state.apply_frozen_insert(frozen_->generation);
    if (holds(frozen_->deletes, value, id)) state.apply_frozen_delete(frozen_->generation);
  }
  return state.exists();
}

void SecIdx::add_pair(std::string_view value, std::string_view id) {
  check_value_width(value);
  // Insert first: if it throws, nothing has changed.
  live_bytes_ += insert_id(inserts_, value, id);
  live_bytes_ -= erase_id(deletes_, value, id);
}

void SecIdx::remove_pair(std::string_view value, std::string_view id) {
  check_value_width(value);
  // Without an older layer there is nothing for a delete to hide.
  if (!runs_.empty() || frozen_) live_bytes_ += insert_id(deletes_, value, id);
  live_bytes_ -= erase_id(inserts_, value, id);
}

void SecIdx::clear_live() {
  inserts_.clear();
  deletes_.clear();
  live_bytes_ = 0;
}

std::shared_ptr<const FrozenSecDelta> SecIdx::freeze(uint64_t committed_version) {
  if (frozen_) return frozen_;
  if (live_empty()) return nullptr;
  auto frozen = std::make_shared<FrozenSecDelta>();
  frozen->inserts = std::exchange(inserts_, SecPairMap());
  frozen->deletes = std::exchange(deletes_, SecPairMap());
  frozen->generation = committed_version;
  live_bytes_ = 0;
  frozen_ = std::move(frozen);
  return frozen_;
}

uint64_t frozen_secondary_memory_bytes(const FrozenSecDelta& frozen) {
  return estimate(frozen.inserts) + estimate(frozen.deletes);
}

void SecIdx::clear_frozen(const std::shared_ptr<const FrozenSecDelta>& frozen) {
  if (frozen_ && frozen_ == frozen) frozen_.reset();
}

// ---------------------------------------------------------------------------
// Writing a delta as a run

void add_secondary_delta_entries(paged::ExternalPagedWriter& writer, const SecPairMap& inserts,
                                 const SecPairMap& deletes, uint64_t generation) {
  writer.add(kSecondaryRunMarkerKey, kSecondaryRunMarkerValue);
  const auto present = secondary_pair_value(generation, kSecPairPresent);
  const auto deleted = secondary_pair_value(generation, kSecPairDeleted);
  std::string key;
  for (const auto& [value, ids] : inserts) {
    // A pair in both maps is deleted for the delta's readers; writing both
    // entries would let present win the tie inside the run.
    const SecIdSet* removed = ids_of(deletes, value);
    key.clear();
    append_secondary_pair_prefix(key, value);
    const size_t base = key.size();
    for (const std::string& id : ids) {
      if (removed != nullptr && removed->contains(id)) continue;
      key.resize(base);
      key.append(id);
      writer.add(key, std::string_view(present.data(), present.size()));
    }
  }
  for (const auto& [value, ids] : deletes) {
    key.clear();
    append_secondary_pair_prefix(key, value);
    const size_t base = key.size();
    for (const std::string& id : ids) {
      key.resize(base);
      key.append(id);
      writer.add(key, std::string_view(deleted.data(), deleted.size()));
    }
  }
}

void write_secondary_delta_run(const std::string& path, const std::string& temp_dir, uint64_t generation,
                               uint64_t budget_bytes, const SecPairMap& inserts, const SecPairMap& deletes) {
  paged::ExternalPagedWriter writer(path, temp_dir, generation, budget_bytes);
  add_secondary_delta_entries(writer, inserts, deletes, generation);
  writer.finish();
}

}  // namespace vorlakdb::db
