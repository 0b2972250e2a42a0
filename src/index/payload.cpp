#include "index/payload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

[[noreturn]] void fail(const char* message) { throw Error::corrupt(message); }

// ---------------------------------------------------------------------------
// Encoding

void check_name_length(std::string_view name) {
  if (name.size() > kMaxStoredNameLength) {
    throw Error::invalid_argument("column name exceeds the 65535-byte storage limit");
  }
}

void put_blob_ref(std::string& out, const blob::BlobRef& ref) {
  if (ref.name.size() > kMaxStoredNameLength) {
    throw Error::invalid_argument("blob reference name exceeds 65535 bytes");
  }
  util::put_u8(out, value::kBlobRefTag);
  util::put_le16(out, static_cast<uint16_t>(ref.name.size()));
  out.append(ref.name);
  util::put_le64(out, ref.length);
  util::put_le32(out, ref.crc);
}

void put_value(std::string& out, const Value* v, blob::BlobSink* sink) {
  if (v == nullptr) {
    util::put_u8(out, static_cast<uint8_t>(Value::Tag::Null));
    return;
  }
  if (sink != nullptr && v->tag() == Value::Tag::Blob && sink->wants(v->as_blob().size())) {
    put_blob_ref(out, sink->write(v->as_blob()));
    return;
  }
  value::encode_value(out, *v);
}

// Writes the payload of `columns`, asking `value_at(i)` for the value of the
// i-th column (nullptr for a missing one).
template <typename ValueAt>
void encode_columns(std::string& out, std::span<const schema::Column> columns, ValueAt value_at,
                    blob::BlobSink* sink) {
  if (columns.size() > kMaxStoredColumns) {
    throw Error::invalid_argument("record has more than 65535 stored columns");
  }
  util::put_le16(out, static_cast<uint16_t>(columns.size()));
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].name;
    check_name_length(name);
    util::put_le16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
    put_value(out, value_at(i), sink);
  }
}

const Value* find_value(const Record& record, std::string_view name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &it->second;
}

// The encoded size of `v`; 64 stands in for a Json value, whose text length
// is found only when it is written.
size_t encoded_size(const Value* v) {
  if (v == nullptr) return 1;
  switch (v->tag()) {
    case Value::Tag::Null:
      return 1;
    case Value::Tag::Bool:
      return 2;
    case Value::Tag::Int64:
    case Value::Tag::Float64:
    case Value::Tag::Timestamp:
    case Value::Tag::Time:
      return 9;
    case Value::Tag::Date:
      return 5;
    case Value::Tag::Text:
      return 5 + v->as_text().size();
    case Value::Tag::Blob:
      return 5 + v->as_blob().size();
    case Value::Tag::Vector:
      return 5 + 4 * v->as_vector().size();
    case Value::Tag::Json:
      return 64;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Walking

// Equality of two column names.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  return util::equal_bytes(a, b);
}

// One name field without the UTF-8 check: the u16 length ("length overflow",
// "unexpected end of data"), then the bytes ("length overflow", "unexpected
// end of record").
inline std::string_view take_name(std::string_view bytes, size_t& pos) {
  uint16_t len;
  if (pos <= bytes.size() && bytes.size() - pos >= 2) {
    len = util::load_le16(bytes.data() + pos);
    pos += 2;
  } else {
    len = value::read_u16(bytes, pos);  // throws its own message
  }
  const size_t end = pos + len;
  if (end < pos) fail("length overflow");
  if (end > bytes.size()) fail("unexpected end of record");
  std::string_view name = bytes.substr(pos, len);
  pos = end;
  return name;
}

inline std::string_view take_utf8_name(std::string_view bytes, size_t& pos) {
  std::string_view name = take_name(bytes, pos);
  // Column names are almost always short ASCII: test that inline first.
  unsigned char high = 0;
  if (name.size() <= 32) {
    for (char c : name) high |= static_cast<unsigned char>(c);
  }
  if ((name.size() > 32 || (high & 0x80) != 0) && !util::is_utf8(name)) {
    fail("invalid utf8 in column name");
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record

Record::Record(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const value_type& e : entries) try_emplace(e.first, e.second);
}

Record::const_iterator Record::lower_bound(std::string_view name) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](const value_type& e, std::string_view key) { return column_name_less(e.first, key); });
}

Record::iterator Record::lower_bound(std::string_view name) {
  return entries_.begin() + (std::as_const(*this).lower_bound(name) - entries_.cbegin());
}

Record::const_iterator Record::find(std::string_view name) const {
  // A small record is scanned: comparing lengths first rejects most entries
  // without touching their bytes, and the scan has no unpredictable halving.
  if (entries_.size() <= kLinearFindLimit) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.size() == name.size() && same_name(it->first, name)) return it;
    }
    return entries_.end();
  }
  auto it = lower_bound(name);
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

Record::iterator Record::find(std::string_view name) {
  return entries_.begin() + (std::as_const(*this).find(name) - entries_.cbegin());
}

Value& Record::at(std::string_view name) {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no column '" + std::string(name) + "' in record");
  return it->second;
}

const Value& Record::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no column '" + std::string(name) + "' in record");
  return it->second;
}

Value& Record::operator[](std::string_view name) {
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name) return it->second;
  return entries_.emplace(it, std::string(name), Value())->second;
}

std::pair<Record::iterator, bool> Record::try_emplace(std::string name, Value value) {
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name) return {it, false};
  return {entries_.emplace(it, std::move(name), std::move(value)), true};
}

std::pair<Record::iterator, bool> Record::insert_or_assign(std::string name, Value value) {
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name) {
    it->second = std::move(value);
    return {it, false};
  }
  return {entries_.emplace(it, std::move(name), std::move(value)), true};
}

size_t Record::erase(std::string_view name) {
  auto it = find(name);
  if (it == entries_.end()) return 0;
  entries_.erase(it);
  return 1;
}

// ---------------------------------------------------------------------------
// Payloads

namespace {

// Up to this many columns and record entries, an encoder matches all the
// columns to the record's entries at once, in a small table on the stack.
constexpr size_t kMatchAtOnceLimit = 32;

// A cheap fingerprint of a name: equal names have equal keys.
inline uint32_t name_key(std::string_view name) {
  if (name.empty()) return 0;
  return (static_cast<uint32_t>(name.size()) << 16) ^
         (static_cast<uint32_t>(static_cast<unsigned char>(name.front())) << 8) ^
         static_cast<unsigned char>(name.back());
}

// Sets `values[i]` to the record's value of `columns[i]`, or nullptr when the
// record lacks it. Both sizes are at most kMatchAtOnceLimit. The record's
// names go into a small open-addressing table on the stack, so most columns
// are found with one probe and one name comparison.
void match_columns(const Record& record, std::span<const schema::Column> columns,
                   const Value** values) {
  constexpr int kSlotBits = 6;  // twice kMatchAtOnceLimit slots
  constexpr size_t kSlots = size_t{1} << kSlotBits;
  auto slot_of = [](uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); };
  // Entry position + 1 per slot; 0 for an empty slot.
  uint8_t slots[kSlots] = {};
  uint32_t keys[kMatchAtOnceLimit];
  const Record::value_type* entries[kMatchAtOnceLimit];
  uint8_t n = 0;
  for (const Record::value_type& e : record) {
    const uint32_t key = name_key(e.first);
    size_t slot = slot_of(key);
    while (slots[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    keys[n] = key;
    entries[n] = &e;
    slots[slot] = ++n;
  }
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string& name = columns[c].name;
    const uint32_t key = name_key(name);
    values[c] = nullptr;
    for (size_t slot = slot_of(key); slots[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
      const size_t i = slots[slot] - 1u;
      if (keys[i] == key && same_name(entries[i]->first, name)) {
        values[c] = &entries[i]->second;
        break;
      }
    }
  }
}

bool match_at_once(std::span<const schema::Column> columns, const Record& record) {
  return columns.size() <= kMatchAtOnceLimit && record.size() <= kMatchAtOnceLimit;
}

}  // namespace

void encode_record_ordered_into(std::string& out, std::span<const schema::Column> columns,
                                const Record& record, blob::BlobSink* sink) {
  if (match_at_once(columns, record)) {
    const Value* values[kMatchAtOnceLimit];
    match_columns(record, columns, values);
    encode_columns(
        out, columns, [&](size_t i) { return values[i]; }, sink);
    return;
  }
  encode_columns(
      out, columns, [&](size_t i) { return find_value(record, columns[i].name); }, sink);
}

void encode_record_values_into(std::string& out, std::span<const schema::Column> columns,
                               std::span<const Value> values, blob::BlobSink* sink) {
  if (values.size() != columns.size()) {
    throw std::logic_error("a positional record needs one value per column");
  }
  encode_columns(
      out, columns, [&](size_t i) { return &values[i]; }, sink);
}

std::string encode_record_ordered(std::span<const schema::Column> columns, const Record& record) {
  std::string out;
  if (match_at_once(columns, record)) {
    const Value* values[kMatchAtOnceLimit];
    match_columns(record, columns, values);
    size_t size = 2;
    for (size_t i = 0; i < columns.size(); ++i) {
      size += 2 + columns[i].name.size() + encoded_size(values[i]);
    }
    out.reserve(size);
    encode_columns(
        out, columns, [&](size_t i) { return values[i]; }, nullptr);
    return out;
  }
  size_t size = 2;
  for (const schema::Column& column : columns) {
    size += 2 + column.name.size() + encoded_size(find_value(record, column.name));
  }
  out.reserve(size);
  encode_record_ordered_into(out, columns, record, nullptr);
  return out;
}

std::string encode_record_values(std::span<const schema::Column> columns, std::span<const Value> values) {
  if (values.size() != columns.size()) {
    throw std::logic_error("a positional record needs one value per column");
  }
  size_t size = 2;
  for (size_t i = 0; i < columns.size(); ++i) size += 2 + columns[i].name.size() + encoded_size(&values[i]);
  std::string out;
  out.reserve(size);
  encode_columns(
      out, columns, [&](size_t i) { return &values[i]; }, nullptr);
  return out;
}

namespace {

// The decoding algorithm step by step: every entry in stored order, each
// inserted at its place in the record. Its failures are the reference for
// the faster decoder below, which falls back to it on any failure.
Record decode_record_in_order(std::string_view bytes, const std::string* blobs_dir) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  Record record;
  for (uint16_t i = 0; i < count; ++i) {
    std::string_view name = take_utf8_name(bytes, pos);
    Value v = value::decode_value(bytes, pos, blobs_dir);
    if (!record.try_emplace(std::string(name), std::move(v)).second) {
      throw Error::corrupt("duplicate column '" + std::string(name) + "' in record payload");
    }
  }
  if (pos != bytes.size()) fail("trailing bytes in record payload");
  return record;
}

// Where one stored entry's name and value lie. Plain fields without
// initialisers, so that an array of them costs nothing until written.
struct StoredEntry {
  const char* name_data;
  size_t name_size;
  size_t value_pos;

  std::string_view name() const { return std::string_view(name_data, name_size); }
};

// The entries of one payload as walked: on the stack for the usual small
// record. Left uninitialised until walked.
class StoredEntries {
 public:
  explicit StoredEntries(size_t n)
      : heap_(n > kInline ? std::make_unique<StoredEntry[]>(n) : nullptr),
        data_(heap_ != nullptr ? heap_.get() : inline_),
        size_(n) {}
  StoredEntries(const StoredEntries&) = delete;
  StoredEntries& operator=(const StoredEntries&) = delete;

  size_t size() const { return size_; }
  StoredEntry& operator[](size_t i) { return data_[i]; }
  const StoredEntry& operator[](size_t i) const { return data_[i]; }
  StoredEntry* begin() { return data_; }
  StoredEntry* end() { return data_ + size_; }
  const StoredEntry* begin() const { return data_; }
  const StoredEntry* end() const { return data_ + size_; }

 private:
  static constexpr size_t kInline = 32;
  StoredEntry inline_[kInline];
  std::unique_ptr<StoredEntry[]> heap_;
  StoredEntry* data_;
  size_t size_;
};

// Tag bytes of the plain values, as the switches below use them.
constexpr uint8_t tag_of(Value::Tag tag) { return static_cast<uint8_t>(tag); }

// The bytes of `s` or-ed together into a word (in some arrangement): its
// 0x80 bits are all clear exactly when `s` is ASCII.
[[gnu::always_inline]] inline uint64_t or_of_bytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t high = 0;
  if (n >= 8) {
    // Whole words, then the last eight bytes (overlapping the words).
    for (size_t i = 0; i + 8 <= n; i += 8) high |= util::load_le64(p + i);
    high |= util::load_le64(p + n - 8);
  } else if (n >= 4) {
    high = util::load_le32(p) | util::load_le32(p + n - 4);
  } else {
    for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  }
  return high;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether `s` is valid UTF-8. Stored text is almost always ASCII: that is
// tested inline, eight bytes at a time, before the full check.
inline bool text_is_utf8(std::string_view s) {
  return (or_of_bytes(s) & kHighBits) == 0 || util::is_utf8(s);
}


// The payload's column count when the bytes can hold that many entries
// (every entry takes at least three bytes); nothing otherwise.
inline std::optional<uint16_t> stored_count(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const uint16_t count = util::load_le16(bytes.data());
  if (count > (bytes.size() - 2) / 3) return std::nullopt;
  return count;
}

// Walks the framing of the `stored.size()` entries in stored order, borrowing
// each name (not yet checked for UTF-8) and noting where each value starts;
// sets `blob_refs` when a value is a blob reference. False for anything the
// step-by-step decoder must report: a truncated entry, an unknown tag, a
// damaged blob reference, trailing bytes.
bool walk_entries(std::string_view bytes, StoredEntries& stored, bool& blob_refs) {
  size_t pos = 2;  // past the count, which `stored_count` has read
  // Invariant: pos <= bytes.size().
  for (StoredEntry& e : stored) {
    if (bytes.size() - pos < 2) return false;
    const size_t len = util::load_le16(bytes.data() + pos);
    pos += 2;
    if (bytes.size() - pos < len) return false;
    e.name_data = bytes.data() + pos;
    e.name_size = len;
    pos += len;
    e.value_pos = pos;
    const size_t size = value::plain_value_size(bytes, pos);
    if (size != 0) {
      pos += size;
      continue;
    }
    if (pos == bytes.size() || static_cast<uint8_t>(bytes[pos]) != value::kBlobRefTag) return false;
    blob_refs = true;
    try {
      value::skip_value(bytes, pos, nullptr);
    } catch (const Error&) {
      return false;
    }
  }
  return pos == bytes.size();
}

// The column layout of a payload: its names in stored order and their name
// order.
struct Layout {
  std::string names;              // the names back to back, in stored order
  std::vector<size_t> ends;       // where each name ends in `names`
  std::vector<uint16_t> order;    // stored positions, in name order
  std::vector<uint16_t> rank;     // name-order positions, in stored order
  size_t id_rank = 0;             // how many names sort before "id"
  bool has_id = false;            // whether one of the names is "id"

  // Whether `stored` has exactly these names in this order.
  bool matches(const StoredEntries& stored) const {
    if (stored.size() != ends.size()) return false;
    size_t begin = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!same_name(stored[i].name(), std::string_view(names).substr(begin, ends[i] - begin))) {
        return false;
      }
      begin = ends[i];
    }
    return true;
  }

  // Takes the layout of `stored`. False when a name is not UTF-8 or two
  // names are equal (the layout is then meaningless).
  bool assign(const StoredEntries& stored) {
    names.clear();
    ends.clear();
    order.resize(stored.size());
    id_rank = 0;
    has_id = false;
    bool ascending = true;
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string_view name = stored[i].name();
      if (!text_is_utf8(name)) return false;
      names.append(name);
      ends.push_back(names.size());
      order[i] = static_cast<uint16_t>(i);
      if (i > 0 && ascending && !column_name_less(stored[i - 1].name(), name)) ascending = false;
      if (column_name_less(name, "id")) ++id_rank;
      if (name == "id") has_id = true;
    }
    auto less = [&stored](uint16_t a, uint16_t b) {
      return column_name_less(stored[a].name(), stored[b].name());
    };
    if (!ascending) std::sort(order.begin(), order.end(), less);
    for (size_t i = 1; i < order.size(); ++i) {
      if (same_name(stored[order[i - 1]].name(), stored[order[i]].name())) return false;
    }
    rank.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<uint16_t>(k);
    return true;
  }
};

// The layouts of the payloads last decoded on this thread. The payloads of
// one table are written from one schema and share its layout, so a scan or a
// run of reads finds the name order here after comparing names, instead of
// checking and sorting the names of every payload. A few slots serve joins
// and statements that alternate between tables. Only small layouts are kept,
// so the cache never holds much memory.
class LayoutCache {
 public:
  // The layout found or made last, if any; it may not be that of the payload
  // at hand.
  const Layout* last() const { return filled_[last_] ? &slots_[last_] : nullptr; }

  // The layout of `stored`: a cached one, or one made into a slot or (when
  // too large to keep) into `uncached`. Nothing when the names are damaged.
  const Layout* find(const StoredEntries& stored, std::optional<Layout>& uncached) {
    for (size_t k = 0; k < kSlots; ++k) {
      const size_t slot = (last_ + k) % kSlots;
      if (filled_[slot] && slots_[slot].matches(stored)) {
        last_ = slot;
        return &slots_[slot];
      }
    }
    size_t name_bytes = 0;
    for (const StoredEntry& e : stored) name_bytes += e.name_size;
    if (stored.size() > kMaxCachedColumns || name_bytes > kMaxCachedNameBytes) {
      uncached.emplace();
      return uncached->assign(stored) ? &*uncached : nullptr;
    }
    const size_t slot = next_;
    next_ = (next_ + 1) % kSlots;
    filled_[slot] = slots_[slot].assign(stored);
    if (!filled_[slot]) return nullptr;
    last_ = slot;
    return &slots_[slot];
  }

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kMaxCachedColumns = 256;
  static constexpr size_t kMaxCachedNameBytes = 4096;

  Layout slots_[kSlots];
  bool filled_[kSlots] = {};
  size_t last_ = 0;
  size_t next_ = 0;
};

using Entries = std::vector<Record::value_type>;

// Decodes the plain value at `pos`, whose frame `walk_entries` has checked
// (so its fixed fields are read without bounds checks), handing it to
// `put(std::in_place_index<I>, args...)`: variant position I of a Value and
// what builds it. False, with `put` not called, for a value damaged within
// its frame (text that is not UTF-8, JSON that does not parse).
template <typename Put>
inline bool put_plain(std::string_view bytes, size_t pos, Put&& put) {
  const char* p = bytes.data() + pos + 1;  // past the tag
  switch (static_cast<uint8_t>(p[-1])) {
    case tag_of(Value::Tag::Null):
      put(std::in_place_index<0>);
      return true;
    case tag_of(Value::Tag::Bool):
      put(std::in_place_index<1>, *p != 0);
      return true;
    case tag_of(Value::Tag::Int64):
      put(std::in_place_index<2>, static_cast<int64_t>(util::load_le64(p)));
      return true;
    case tag_of(Value::Tag::Float64):
      put(std::in_place_index<3>, std::bit_cast<double>(util::load_le64(p)));
      return true;
    case tag_of(Value::Tag::Text): {
      const std::string_view s(p + 4, util::load_le32(p));
      if (!text_is_utf8(s)) return false;
      put(std::in_place_index<4>, s.data(), s.size());
      return true;
    }
    case tag_of(Value::Tag::Blob):
      put(std::in_place_index<5>, p + 4, size_t{util::load_le32(p)});
      return true;
    case tag_of(Value::Tag::Timestamp):
      put(std::in_place_index<6>, static_cast<int64_t>(util::load_le64(p)));
      return true;
    case tag_of(Value::Tag::Json): {
      std::string reader_error;
      std::optional<jsonio::Json> tree =
          jsonio::parse(std::string_view(p + 4, util::load_le32(p)), &reader_error);
      if (!tree) return false;
      put(std::in_place_index<7>, std::move(*tree));
      return true;
    }
    case tag_of(Value::Tag::Vector): {
      const uint32_t count = util::load_le32(p);
      std::vector<float> vec(count);
      // Little-endian host: the stored bits are the in-memory floats.
      if (count != 0) std::memcpy(vec.data(), p + 4, size_t{count} * sizeof(float));
      put(std::in_place_index<8>, std::move(vec));
      return true;
    }
    case tag_of(Value::Tag::Date):
      put(std::in_place_index<9>, static_cast<int32_t>(util::load_le32(p)));
      return true;
    case tag_of(Value::Tag::Time):
      put(std::in_place_index<10>, static_cast<int64_t>(util::load_le64(p)));
      return true;
  }
  return false;  // not reached: the walk lets only plain tags through
}

// Appends (`name`, the plain value at `pos`), the value built in place; false,
// with nothing appended, as `put_plain`.
inline bool emplace_plain(Entries& entries, std::string_view name, std::string_view bytes,
                          size_t pos) {
  return put_plain(bytes, pos, [&](auto at, auto&&... args) {
    entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(at, std::forward<decltype(args)>(args)...));
  });
}

// Overwrites `value` with the plain value at `pos`, reusing its storage where
// `Value::assign` can; false, with `value` unchanged, as `put_plain`.
inline bool assign_plain(Value& value, std::string_view bytes, size_t pos) {
  return put_plain(bytes, pos, [&](auto at, auto&&... args) {
    value.assign(at, std::forward<decltype(args)>(args)...);
  });
}

}  // namespace

// Builds records straight into their entry vectors.
struct RecordEntriesAccess {
  static Entries& of(Record& record) { return record.entries_; }
};

namespace {

// Appends the implicit "id" entry.
inline void emplace_id(Entries& entries, std::string_view id) {
  entries.emplace_back(std::piecewise_construct, std::forward_as_tuple("id"),
                       std::forward_as_tuple(std::in_place_index<tag_of(Value::Tag::Text)>,
                                             id.data(), id.size()));
}

// Refills `entries`, a record's entries in name order, from the `count`
// entries of `bytes` in one pass, when the record holds exactly the names
// the decoded record would, placed as `layout` places them: each stored
// entry i is checked against the record's entry at `layout.rank[i]` (one
// further on past the implicit "id", when `implicit_id` is given) and its
// value overwritten there. That the names match proves the placement right
// for this payload, whichever payload `layout` was worked out for: the
// record's names are distinct and ascending, so the stored names are a
// permutation of them that the ranks sort, and none of them is "id" when the
// record's "id" is the implicit one. False, with values possibly
// overwritten, when anything differs or needs a closer look: a name that
// does not match or is not ASCII, a blob reference, damage of any kind, a
// wrong count; the caller then builds the record afresh.
bool refill_in_place(std::string_view bytes, uint16_t count, const Layout& layout,
                     const std::string_view* implicit_id, Entries& entries) {
  const size_t n = layout.rank.size();
  const size_t id_rank = implicit_id != nullptr ? layout.id_rank : SIZE_MAX;
  if (count != n || entries.size() != n + (implicit_id != nullptr ? 1 : 0)) return false;
  if (implicit_id != nullptr && !same_name(entries[id_rank].first, "id")) return false;
  size_t pos = 2;  // past the count
  uint64_t high = 0;
  for (size_t i = 0; i < n; ++i) {
    if (bytes.size() - pos < 2) return false;
    const size_t len = util::load_le16(bytes.data() + pos);
    pos += 2;
    if (bytes.size() - pos < len) return false;
    const std::string_view name(bytes.data() + pos, len);
    pos += len;
    size_t slot = layout.rank[i];
    if (slot >= id_rank) ++slot;
    Record::value_type& entry = entries[slot];
    if (!same_name(entry.first, name)) return false;
    high |= or_of_bytes(name);
    const size_t size = value::plain_value_size(bytes, pos);
    if (size == 0 || !assign_plain(entry.second, bytes, pos)) return false;
    pos += size;
  }
  if (pos != bytes.size() || (high & kHighBits) != 0) return false;
  if (implicit_id != nullptr) {
    entries[id_rank].second.assign(std::in_place_index<tag_of(Value::Tag::Text)>, *implicit_id);
  }
  return true;
}

// Decodes `bytes` into `record`, with an "id" = Text(*implicit_id) entry when
// `implicit_id` is given. A record that already holds exactly the names the
// result needs, placed as the layout this thread used last places them (a
// record refilled from the rows of one table), is refilled in one pass over
// `bytes`. Otherwise the framing is walked in stored order, borrowing each
// name; the name order comes from the thread's layout cache (or is worked
// out and cached); the record is emptied and each entry is built in place at
// its final position, its value decoded straight from `bytes`. Returns
// false, leaving `record` to be discarded, for damage of any kind (reported
// by the step-by-step decoder, exactly where it meets it first) and for a
// payload that stores "id" itself when an implicit id is given.
bool decode_record_fast(std::string_view bytes, const std::string* blobs_dir,
                        const std::string_view* implicit_id, Record& record) {
  const std::optional<uint16_t> count = stored_count(bytes);
  if (!count.has_value()) return false;
  thread_local LayoutCache cache;
  Entries& entries = RecordEntriesAccess::of(record);
  if (!entries.empty()) {
    const Layout* last = cache.last();
    if (last != nullptr && refill_in_place(bytes, *count, *last, implicit_id, entries)) return true;
  }

  StoredEntries stored(*count);
  bool blob_refs = false;
  if (!walk_entries(bytes, stored, blob_refs)) return false;
  std::optional<Layout> uncached;
  const Layout* layout = cache.find(stored, uncached);
  if (layout == nullptr) return false;
  if (implicit_id != nullptr && layout->has_id) return false;
  // The position of the implicit entry in name order, past the end without one.
  const size_t id_rank = implicit_id != nullptr ? layout->id_rank : SIZE_MAX;

  entries.clear();
  entries.reserve(stored.size() + (implicit_id != nullptr ? 1 : 0));
  if (!blob_refs) {
    // Plain values are read from `bytes` alone, so they can be decoded in
    // name order, straight into their entries.
    for (size_t k = 0; k < layout->order.size(); ++k) {
      if (k == id_rank) emplace_id(entries, *implicit_id);
      const StoredEntry& e = stored[layout->order[k]];
      if (!emplace_plain(entries, e.name(), bytes, e.value_pos)) return false;
    }
  } else {
    // Blob files are read in stored order, as the step-by-step decoder
    // reads them.
    std::vector<Value> values;
    values.reserve(stored.size());
    try {
      for (const StoredEntry& e : stored) {
        size_t value_pos = e.value_pos;
        values.push_back(value::decode_value(bytes, value_pos, blobs_dir));
      }
    } catch (const Error&) {
      return false;
    }
    for (size_t k = 0; k < layout->order.size(); ++k) {
      if (k == id_rank) emplace_id(entries, *implicit_id);
      const uint16_t i = layout->order[k];
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(stored[i].name()),
                           std::forward_as_tuple(std::move(values[i])));
    }
  }
  if (id_rank == layout->order.size()) emplace_id(entries, *implicit_id);
  return true;
}

}  // namespace

Record decode_record(std::string_view bytes, const std::string* blobs_dir) {
  Record record;
  if (decode_record_fast(bytes, blobs_dir, nullptr, record)) return record;
  return decode_record_in_order(bytes, blobs_dir);
}

Record decode_record_with_id(std::string_view bytes, const std::string* blobs_dir,
                             std::string_view id) {
  Record record;
  if (decode_record_fast(bytes, blobs_dir, &id, record)) return record;
  record = decode_record(bytes, blobs_dir);
  record.insert_or_assign("id", Value::text(std::string(id)));
  return record;
}

void decode_record_reusing(std::string_view bytes, const std::string* blobs_dir,
                           std::optional<std::string_view> id, Record& record) {
  const std::string_view* implicit_id = id.has_value() ? &*id : nullptr;
  if (decode_record_fast(bytes, blobs_dir, implicit_id, record)) return;
  record = id.has_value() ? decode_record_with_id(bytes, blobs_dir, *id)
                          : decode_record(bytes, blobs_dir);
}

size_t decode_record_values(std::string_view bytes, std::span<const schema::Column> columns,
                            const std::string* blobs_dir, std::span<Value> values) {
  if (values.size() != columns.size()) {
    throw std::logic_error("a positional record needs one value per column");
  }

  // Payloads are written in schema order, so entry i is usually column i.
  // Anything unusual (an entry that is no column, a column met twice,
  // damage) is left to `decode_record`, which fails exactly where it should.
  try {
    size_t pos = 0;
    const uint16_t count = value::read_u16(bytes, pos);
    absl::InlinedVector<bool, 64> seen(columns.size(), false);
    size_t found = 0;
    bool usual = true;
    for (uint16_t i = 0; i < count; ++i) {
      std::string_view name = take_utf8_name(bytes, pos);
      size_t col = i;
      if (col >= columns.size() || columns[col].name != name) {
        col = 0;
        while (col < columns.size() && columns[col].name != name) ++col;
      }
      if (col == columns.size() || seen[col]) {
        usual = false;
        break;
      }
      values[col] = value::decode_value(bytes, pos, blobs_dir);
      seen[col] = true;
      ++found;
    }
    if (usual && pos == bytes.size()) {
      for (size_t col = 0; col < columns.size(); ++col) {
        if (!seen[col]) values[col] = Value();
      }
      return found;
    }
  } catch (const Error&) {
    // Reported by decode_record below.
  }

  Record record = decode_record(bytes, blobs_dir);
  size_t found = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    auto it = record.find(columns[i].name);
    if (it == record.end()) {
      values[i] = Value();
    } else {
      values[i] = std::move(it->second);
      ++found;
    }
  }
  return found;
}

std::string_view read_payload_name(std::string_view bytes, size_t& pos) {
  return take_utf8_name(bytes, pos);
}

void scan_payload_blob_refs(std::string_view bytes, std::vector<std::string>& names) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  for (uint16_t i = 0; i < count; ++i) {
    take_name(bytes, pos);
    value::skip_value(bytes, pos, &names);
  }
}

std::string rewrite_payload_columns(std::string_view bytes, std::optional<ColumnRename> rename,
                                    std::optional<std::string_view> drop) {
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  std::vector<Entry> kept;
  kept.reserve(std::min<size_t>(count, (bytes.size() - pos) / 3));
  for (uint16_t i = 0; i < count; ++i) {
    std::string_view name = read_payload_name(bytes, pos);
    const size_t value_start = pos;
    value::skip_value(bytes, pos, nullptr);
    if (drop.has_value() && name == *drop) continue;
    if (rename.has_value() && name == rename->from) name = rename->to;
    kept.push_back(Entry{name, bytes.substr(value_start, pos - value_start)});
  }

  // At most `count` entries are kept, so the count always fits.
  std::string out;
  out.reserve(bytes.size());
  util::put_le16(out, static_cast<uint16_t>(kept.size()));
  for (const Entry& entry : kept) {
    check_name_length(entry.name);
    util::put_le16(out, static_cast<uint16_t>(entry.name.size()));
    out.append(entry.name);
    out.append(entry.value);
  }
  return out;
}

bool encoded_record_column_eq(std::string_view bytes, const ColumnProbe& probe,
                              const std::string* blobs_dir) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  const size_t entries_start = pos;

  // The common case: the column sits where the schema puts it. Plain values
  // are stepped over by their size; anything else by the full skip, which
  // reports damage.
  if (probe.position.has_value() && *probe.position < count) {
    for (size_t i = 0; i < *probe.position; ++i) {
      take_name(bytes, pos);
      const size_t size = value::plain_value_size(bytes, pos);
      if (size != 0) {
        pos += size;
      } else {
        value::skip_value(bytes, pos, nullptr);
      }
    }
    if (same_name(take_name(bytes, pos), probe.name)) {
      return value::encoded_value_eq(bytes, pos, probe.value, blobs_dir);
    }
  }

  pos = entries_start;
  for (uint16_t i = 0; i < count; ++i) {
    if (same_name(take_utf8_name(bytes, pos), probe.name)) {
      return value::encoded_value_eq(bytes, pos, probe.value, blobs_dir);
    }
    value::skip_value(bytes, pos, nullptr);
  }
  return false;
}

void decode_record_column(std::string_view bytes, std::string_view name,
                          std::optional<size_t> position, const std::string* blobs_dir, Value& out) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  const size_t entries_start = pos;

  // The common case: the column sits where the schema puts it.
  if (position.has_value() && *position < count) {
    for (size_t i = 0; i < *position; ++i) {
      take_name(bytes, pos);
      value::skip_value(bytes, pos, nullptr);
    }
    // A name equal to the column's is valid UTF-8 without a check.
    if (same_name(take_name(bytes, pos), name)) {
      out = value::decode_value(bytes, pos, blobs_dir);
      return;
    }
  }

  pos = entries_start;
  for (uint16_t i = 0; i < count; ++i) {
    if (same_name(take_utf8_name(bytes, pos), name)) {
      out = value::decode_value(bytes, pos, blobs_dir);
      return;
    }
    value::skip_value(bytes, pos, nullptr);
  }
  out = Value();
}

// ---------------------------------------------------------------------------
// SegmentReader

SegmentReader::Mapping::~Mapping() {
  if (addr != nullptr) platform::unmap(addr, len);
}

std::shared_ptr<SegmentReader> SegmentReader::open(const std::string& path) {
  platform::File file;
  if (int err = platform::open_file(path, O_RDONLY, 0, file)) throw Error::io(err);
  return std::make_shared<SegmentReader>(std::move(file));
}

SegmentReader::SegmentReader(platform::File file) : file_(std::move(file)) {}

SegmentReader::~SegmentReader() = default;

void SegmentReader::map_file() const {
  // Any failure here leaves the reader unmapped; reads then go through pread.
  struct stat st;
  if (platform::fstat_fd(file_.fd(), st) != 0 || st.st_size <= 0) return;
  const size_t len = static_cast<size_t>(st.st_size);
  const void* addr = nullptr;
  if (platform::map_readonly(file_.fd(), len, addr) != 0) return;
  mapping_.addr = addr;
  mapping_.len = len;
}

std::optional<std::string_view> SegmentReader::mapped() const {
  std::call_once(map_once_, [this] { map_file(); });
  if (mapping_.addr == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(mapping_.addr), mapping_.len);
}

void SegmentReader::pread_into(uint64_t offset, uint32_t len, std::string& out) const {
  out.resize(len);
  size_t got = 0;
  if (int err = platform::pread_full(file_.fd(), out.data(), len, offset, got)) {
    throw Error::io(err);
  }
  if (got != len) throw Error::io(IoError::other("failed to fill whole buffer"));
}

std::string_view SegmentReader::view_mapped(std::string_view map, uint64_t offset, uint32_t len) {
  const uint64_t end = offset + len;
  if (end < offset || end > map.size()) fail("segment payload out of range");
  return map.substr(static_cast<size_t>(offset), len);
}

std::string_view SegmentReader::view(uint64_t offset, uint32_t len, std::string& scratch) const {
  if (std::optional<std::string_view> map = mapped()) return view_mapped(*map, offset, len);
  pread_into(offset, len, scratch);
  return scratch;
}

std::string SegmentReader::read(uint64_t offset, uint32_t len) const {
  std::string out;
  if (mapped().has_value()) {
    out.assign(view(offset, len, out));
  } else {
    pread_into(offset, len, out);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fetching stored versions

namespace {

const SegmentReader& find_reader(const SegmentReaders& readers, uint32_t segment) {
  return *segment_reader(readers, segment);
}

}  // namespace

const std::shared_ptr<const SegmentReader>& segment_reader(const SegmentReaders& readers,
                                                           uint32_t segment) {
  auto it = readers.find(segment);
  if (it == readers.end() || it->second == nullptr) {
    throw Error::corrupt("missing segment " + std::to_string(segment));
  }
  return it->second;
}

void keep_segment_reader(const SegmentReaders& readers, const VersionEntry& entry,
                         SegmentReaders& kept) {
  if (entry.kind() != VersionKind::Segment) return;
  const uint32_t segment = entry.location().segment;
  if (!kept.contains(segment)) kept.emplace(segment, segment_reader(readers, segment));
}

std::optional<std::string> payload_bytes(const SegmentReaders& readers, const VersionEntry& entry) {
  switch (entry.kind()) {
    case VersionKind::Mem:
      return std::string(entry.mem_payload().bytes());
    case VersionKind::Segment: {
      const SegmentLocation& loc = entry.location();
      return find_reader(readers, loc.segment).read(loc.offset, loc.len);
    }
    case VersionKind::MemTombstone:
    case VersionKind::Tombstone:
      break;
  }
  return std::nullopt;
}

std::optional<std::string_view> payload_view(const SegmentReaders& readers,
                                             const VersionEntry& entry, std::string& scratch) {
  switch (entry.kind()) {
    case VersionKind::Mem:
      return entry.mem_payload().bytes();
    case VersionKind::Segment: {
      const SegmentLocation& loc = entry.location();
      return find_reader(readers, loc.segment).view(loc.offset, loc.len, scratch);
    }
    case VersionKind::MemTombstone:
    case VersionKind::Tombstone:
      break;
  }
  return std::nullopt;
}

Record read_record_kind(const std::string* blobs_dir, const SegmentReaders& readers,
                        const VersionEntry& entry) {
  std::string scratch;
  std::optional<std::string_view> bytes = payload_view(readers, entry, scratch);
  if (!bytes.has_value()) fail("attempted to read a tombstone");
  return decode_record(*bytes, blobs_dir);
}


// ---------------------------------------------------------------------------
// ColumnSelection

namespace {

// A walk's loads depend on one another (each entry's length says where the
// next begins), so each cache miss waits for the one before. Walking past
// several entries, the payload's first lines are asked for at once instead.
inline void prefetch_walk(std::string_view bytes, size_t entries) {
  if (entries < 4) return;
  const size_t span = std::min<size_t>(bytes.size(), 512);
  for (size_t off = 64; off < span; off += 64) __builtin_prefetch(bytes.data() + off);
}

}  // namespace

ColumnSelection::ColumnSelection(std::span<const schema::Column> columns,
                                 std::span<const std::string_view> wanted, bool implicit_id) {
  names_.assign(wanted.begin(), wanted.end());
  std::sort(names_.begin(), names_.end(), column_name_less);
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  column_names_.reserve(columns.size());
  slot_of_column_.assign(columns.size(), -1);
  for (size_t i = 0; i < columns.size(); ++i) column_names_.push_back(columns[i].name);
  for (size_t slot = 0; slot < names_.size(); ++slot) {
    const std::string& name = names_[slot];
    size_t i = 0;
    while (i < columns.size() && columns[i].name != name) ++i;
    if (i < columns.size()) {
      // A column listed twice in the schema would be a damaged catalog:
      // decode such payloads whole.
      if (slot_of_column_[i] >= 0) always_whole_ = true;
      slot_of_column_[i] = static_cast<int32_t>(slot);
    } else if (implicit_id && name == "id") {
      id_slot_ = static_cast<int32_t>(slot);
    } else {
      always_whole_ = true;
    }
  }
  walk_ = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (slot_of_column_[i] >= 0) walk_ = i + 1;
  }
}

void ColumnSelection::prepare(Record& record) const {
  Entries& entries = RecordEntriesAccess::of(record);
  entries.clear();
  entries.reserve(names_.size());
  for (const std::string& name : names_) entries.emplace_back(name, Value());
}

bool ColumnSelection::prepared(const Record& record) const {
  if (record.size() != names_.size()) return false;
  size_t slot = 0;
  for (const auto& [name, value] : record) {
    if (name != names_[slot++]) return false;
  }
  return true;
}

void ColumnSelection::decode(std::string_view bytes, const std::string* blobs_dir, std::string_view id,
                             Record& record) const {
  Entries& entries = RecordEntriesAccess::of(record);
  const size_t n = column_names_.size();
  if (always_whole_ || bytes.size() < 2 || util::load_le16(bytes.data()) != n) {
    decode_whole(bytes, blobs_dir, id, record);
    return;
  }
  prefetch_walk(bytes, walk_);
  size_t pos = 2;  // past the count
  // Invariant: pos <= bytes.size().
  for (size_t i = 0; i < walk_; ++i) {
    if (bytes.size() - pos < 2) return decode_whole(bytes, blobs_dir, id, record);
    const size_t len = util::load_le16(bytes.data() + pos);
    pos += 2;
    if (bytes.size() - pos < len) return decode_whole(bytes, blobs_dir, id, record);
    const int32_t slot = slot_of_column_[i];
    if (slot >= 0) {
      const std::string& expected = column_names_[i];
      if (expected.size() != len || !same_name(expected, std::string_view(bytes.data() + pos, len))) {
        return decode_whole(bytes, blobs_dir, id, record);
      }
      pos += len;
      const size_t size = value::plain_value_size(bytes, pos);
      if (size == 0 || !assign_plain(entries[static_cast<size_t>(slot)].second, bytes, pos)) {
        return decode_whole(bytes, blobs_dir, id, record);
      }
      pos += size;
    } else {
      pos += len;
      const size_t size = value::plain_value_size(bytes, pos);
      if (size == 0) return decode_whole(bytes, blobs_dir, id, record);
      pos += size;
    }
  }
  if (walk_ == n && pos != bytes.size()) return decode_whole(bytes, blobs_dir, id, record);
  if (id_slot_ >= 0) {
    entries[static_cast<size_t>(id_slot_)].second.assign(std::in_place_index<tag_of(Value::Tag::Text)>, id);
  }
}

bool ColumnSelection::locate(std::string_view bytes, std::span<size_t> at) const {
  const size_t n = column_names_.size();
  if (always_whole_ || bytes.size() < 2 || util::load_le16(bytes.data()) != n) return false;
  prefetch_walk(bytes, walk_);
  size_t pos = 2;  // past the count
  // Invariant: pos <= bytes.size().
  for (size_t i = 0; i < walk_; ++i) {
    if (bytes.size() - pos < 2) return false;
    const size_t len = util::load_le16(bytes.data() + pos);
    pos += 2;
    if (bytes.size() - pos < len) return false;
    const int32_t slot = slot_of_column_[i];
    if (slot >= 0) {
      const std::string& expected = column_names_[i];
      if (expected.size() != len || !same_name(expected, std::string_view(bytes.data() + pos, len))) {
        return false;
      }
      at[static_cast<size_t>(slot)] = pos + len;
    }
    pos += len;
    const size_t size = value::plain_value_size(bytes, pos);
    if (size == 0) return false;
    pos += size;
  }
  return walk_ != n || pos == bytes.size();
}

void ColumnSelection::decode_whole(std::string_view bytes, const std::string* blobs_dir, std::string_view id,
                                   Record& record) const {
  Record whole = decode_record(bytes, blobs_dir);
  Entries& entries = RecordEntriesAccess::of(record);
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    Value& value = entries[slot].second;
    if (static_cast<int32_t>(slot) == id_slot_) {
      value.assign(std::in_place_index<tag_of(Value::Tag::Text)>, id);
      continue;
    }
    auto it = whole.find(entries[slot].first);
    value = it == whole.end() ? Value() : std::move(it->second);
  }
}

}  // namespace vorlakdb::db
