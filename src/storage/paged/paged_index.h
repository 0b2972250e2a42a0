// Paged index files: the engine's one on-disk sorted key/value structure, and
// `PagedIndex`, its reader.
//
// A paged index file holds entries (key, value), both opaque byte strings, in
// non-decreasing (key, value) order; keys compare bytewise, a proper prefix
// sorting first. Layout (every integer little-endian):
//
//   header (48 bytes)  "VRLKPAGE" | u32 version | u32 page size |
//                      u64 generation | u64 entry count |
//                      u64 directory offset | u32 page count | u32 header CRC
//   pages              back to back from offset 48
//   page directory     from the directory offset to the end of the file
//
// Entry: u32 key length | u32 value length | key | value.
//
// Pages of versions 2 and 3: u32 data length | u32 data CRC |
// u32 first key length | u32 last key length | first key | last key | data.
// Pages of version 1: u32 data length | u32 data CRC | data (the key bounds
// live in the directory).
//
// Directory: version 3: "DIR3" | u64 page offset per page | u32 navigation
// CRC (over every page header with its key bounds, then the directory up to
// the CRC). Version 2: "DIR2" | u64 page offset per page. Version 1: "DIR1" |
// per page: u64 page offset | u32 data length | u32 first key length |
// u32 last key length | first key | last key.
//
// Only version 3 is written (see paged_writer.h); versions 1 and 2 are read.
//
// `PagedIndex::open` maps the whole file read-only, validates its header,
// directory and page extents (and, for versions 1 and 2, every entry), and
// either returns a fully checked index or throws. A version 3 page's data CRC
// is checked lazily, when a cursor first loads the page, and by
// `validate_pages` and `scan`. Keys and values handed out are views into the
// mapping, valid while the index lives.
//
// Lookups never copy the file: a search over an in-memory summary of the
// pages' last keys finds the page, and per-page samples of entry positions,
// built the first time a lookup lands on a page, let it skip most of the
// page. Memory besides the mapping: about 100 bytes per page, plus 64 for
// each page a lookup has landed on.
//
// Thread safety: a `PagedIndex` is immutable after open (its lazily built
// page checks and samples are published atomically) and may be read by any
// number of threads at once. A `PagedPrefixCursor` belongs to one thread at a
// time and must not outlive its index. The file must not be modified or
// truncated while it is mapped.
//
// Every format failure throws a Corrupt `Error` whose text starts with
// "paged index: "; failures of the operating system throw Io.
#ifndef VORLAKDB_STORAGE_PAGED_PAGED_INDEX_H_
#define VORLAKDB_STORAGE_PAGED_PAGED_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace vorlakdb::paged {

inline constexpr char kMagic[8] = {'V', 'R', 'L', 'K', 'P', 'A', 'G', 'E'};
inline constexpr size_t kHeaderSize = 48;
inline constexpr uint32_t kMinPageSize = 256;
inline constexpr uint32_t kMaxPageSize = 1048576;

// One entry: views into the mapping (or, for run readers, into their buffer).
struct PagedEntry {
  std::string_view key;
  std::string_view value;
};

// Where one page's parts lie in the file. Borrows from the mapping.
struct PageView {
  std::string_view first_key;
  std::string_view last_key;
  uint64_t page_offset = 0;
  uint64_t data_offset = 0;  // where the entry data starts
  uint32_t data_len = 0;
};

namespace internal {

// A read-only shared mapping of a whole file. Unmapped on destruction.
// Not copyable; movable.
class MappedFile {
 public:
  MappedFile() = default;
  // Maps `map_len` bytes of `fd`; `file_len` is the file's length, which may
  // be smaller (an empty file is mapped as one byte). Throws Io.
  static MappedFile map(int fd, size_t file_len, size_t map_len);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile() { reset(); }

  const uint8_t* data() const { return data_; }
  // The file's length: the bytes that may be read.
  size_t size() const { return file_len_; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data_), file_len_};
  }
  void advise_random() const;

 private:
  void reset();

  const uint8_t* data_ = nullptr;
  size_t file_len_ = 0;
  size_t map_len_ = 0;
};

// A byte string with inline room for ordinary keys, so that building a cursor
// for a lookup does not allocate. Copyable.
class KeyBuffer {
 public:
  KeyBuffer() = default;
  explicit KeyBuffer(std::string_view bytes) { assign(bytes); }
  KeyBuffer(const KeyBuffer& other) { assign(other.view()); }
  KeyBuffer& operator=(const KeyBuffer& other) {
    if (this != &other) assign(other.view());
    return *this;
  }

  void assign(std::string_view bytes);
  std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }

 private:
  static constexpr size_t kInline = 64;
  size_t size_ = 0;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
};

[[noreturn]] void throw_corrupt(const char* text);

// memcmp for the short ranges keys usually are: eight bytes at a time,
// inline, and safe for empty ranges with null pointers.
inline int compare_bytes(const void* a, const void* b, size_t n) {
  const char* p = static_cast<const char*>(a);
  const char* q = static_cast<const char*>(b);
  uint64_t x, y;
  if (n >= 8) {
    for (;;) {
      x = util::load_be64(p);
      y = util::load_be64(q);
      if (x != y) return x < y ? -1 : 1;
      if (n <= 16) break;
      p += 8;
      q += 8;
      n -= 8;
    }
    if (n == 8) return 0;
    // The last eight bytes, overlapping those compared: the first
    // difference among them lies past the overlap.
    x = util::load_be64(p + n - 8);
    y = util::load_be64(q + n - 8);
  } else if (n >= 4) {
    // Bytes [0, 4) and [n - 4, n), overlapping when n < 8.
    x = uint64_t{util::load_be32(p)} << 32 | util::load_be32(p + n - 4);
    y = uint64_t{util::load_be32(q)} << 32 | util::load_be32(q + n - 4);
  } else if (n > 0) {
    // Bytes 0, n / 2 and n - 1: each byte at least once, in order.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    const unsigned char* v = reinterpret_cast<const unsigned char*>(q);
    x = uint64_t{u[0]} << 16 | uint64_t{u[n / 2]} << 8 | u[n - 1];
    y = uint64_t{v[0]} << 16 | uint64_t{v[n / 2]} << 8 | v[n - 1];
  } else {
    return 0;
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

// Bytewise comparison of two keys.
inline int compare_keys(std::string_view a, std::string_view b) {
  if (int c = compare_bytes(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size())) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Sampled entry positions of one page (defined in paged_index.cpp).
struct PageSamples;

}  // namespace internal

class PagedIndex;

namespace internal {

// The page-by-page walk over raw entries shared by prefix cursors and key
// probes. Copyable.
struct PageWalk {
  const PagedIndex* index;
  uint64_t next_page;
  uint64_t pos = 0;
  uint64_t end = 0;
  bool done = false;
  bool first_load = true;
  // The mapping's bytes; set when the first page loads.
  const char* data = nullptr;

  // Loads the first page ahead of the first `next_entry`, exactly as that
  // call would, and starts fetching the entries it will read; does nothing
  // when the load would have to check the page (its data CRC is not known
  // good yet) or has been done already. Cannot fail.
  void preload(std::string_view prefix, std::string_view bound, bool bound_excluded);

  // Reads the next entry in file order, loading pages as needed. The walk
  // ends (false) after the last page, or at a page that starts beyond every
  // key with `prefix`, whose data is then not even checked. On the first
  // page the walk may seek ahead to `bound` (past it when `bound_excluded`),
  // to the entry it would reach by walking. Throws Corrupt "paged index:
  // truncated page entry" for an entry that overruns its page.
  bool next_entry(std::string_view prefix, std::string_view bound, bool bound_excluded,
                  std::string_view& key, std::string_view& value) {
    if (pos >= end && !load_page(prefix, bound, bound_excluded)) return false;
    if (end - pos < 8) throw_short_entry();
    const uint32_t klen = util::load_le32(data + pos);
    const uint32_t vlen = util::load_le32(data + pos + 4);
    const uint64_t body = pos + 8;
    if (end - body < uint64_t{klen} + vlen) throw_truncated_entry();
    key = std::string_view(data + body, klen);
    value = std::string_view(data + body + klen, vlen);
    pos = body + klen + vlen;
    return true;
  }

  // The next entry whose key starts with `prefix` (and, with
  // `bound_excluded`, lies beyond `bound`), in file order; false once no
  // later key can. Skips the keys before the prefix, and ends the walk at
  // the first key beyond it.
  bool next_with_prefix(std::string_view prefix, std::string_view bound, bool bound_excluded,
                        std::string_view& key, std::string_view& value) {
    while (next_entry(prefix, bound, bound_excluded, key, value)) {
      if (bound_excluded && compare_keys(key, bound) <= 0) continue;
      const int c = compare_bytes(key.data(), prefix.data(), key.size() < prefix.size() ? key.size() : prefix.size());
      if (c == 0 && key.size() >= prefix.size()) return true;
      if (c > 0) {
        // Greater than the prefix without starting with it.
        done = true;
        return false;
      }
      // Sorts before the prefix: skip it.
    }
    return false;
  }

 private:
  // Moves to the next page holding entries; false when the walk ends.
  bool load_page(std::string_view prefix, std::string_view bound, bool bound_excluded);
  // An entry header that does not fit its page.
  [[noreturn]] void throw_short_entry() const;
  [[noreturn]] static void throw_truncated_entry();
};

}  // namespace internal

// A forward cursor over the keys that start with a prefix (and, when `after`
// is given, are greater than it), in file order, across page boundaries.
// Copyable; must not outlive its index.
class PagedPrefixCursor {
 public:
  // The next entry, or nothing once exhausted. Views stay valid while the
  // index lives. Throws Corrupt when it meets a damaged page.
  std::optional<PagedEntry> next();

  // The same, into `key` and `value`; false once exhausted. Inline, for
  // readers that go through every entry of a range.
  bool next(std::string_view& key, std::string_view& value) {
    return walk_.next_with_prefix(prefix_.view(), has_after_ ? after_.view() : prefix_.view(), has_after_, key,
                                  value);
  }

 private:
  friend class PagedIndex;
  PagedPrefixCursor(const PagedIndex* index, std::string_view prefix,
                    std::optional<std::string_view> after, uint64_t start_page);

  internal::KeyBuffer prefix_;
  internal::KeyBuffer after_;
  bool has_after_ = false;
  internal::PageWalk walk_;
};

// A prefix cursor that borrows its prefix and `after` key instead of
// copying them, for lookups that open one cursor per file per probe: it
// reads, checks and returns exactly what `prefix_cursor_after` with the
// same arguments would. Both byte ranges must outlive it. Copyable; must
// not outlive its index.
class PagedPrefixProbe {
 public:
  // The next entry whose key starts with the prefix (and is greater than
  // `after`), into `key` and `value`; false once exhausted. Throws as
  // `PagedPrefixCursor::next`.
  bool next(std::string_view& key, std::string_view& value) {
    return walk_.next_with_prefix(prefix_, has_after_ ? after_ : prefix_, has_after_, key, value);
  }

  // Positions the probe in its first page and starts fetching the entries
  // there, as `PagedKeyProbe::preload` does. Only a page already checked is
  // read this early. Cannot fail.
  void preload() { walk_.preload(prefix_, has_after_ ? after_ : prefix_, has_after_); }

 private:
  friend class PagedIndex;
  PagedPrefixProbe(const PagedIndex* index, std::string_view prefix, std::optional<std::string_view> after,
                   uint64_t start_page)
      : prefix_(prefix), after_(after.value_or(std::string_view())), has_after_(after.has_value()),
        walk_{index, start_page} {}

  std::string_view prefix_;
  std::string_view after_;
  bool has_after_;
  internal::PageWalk walk_;
};

// The entries whose key equals one key, read in file order: a point lookup
// that, unlike a prefix cursor, copies nothing and stops at the first
// greater key. Borrows the key, which must outlive it. Copyable; must not
// outlive its index.
class PagedKeyProbe {
 public:
  // The value of the next entry whose key equals the probe's key, or nothing
  // once there is none. The view stays valid while the index lives. Reads
  // and checks exactly the pages a prefix cursor for the key would, and
  // throws what it would ("paged index: truncated page entry" for an entry
  // that overruns its page).
  std::optional<std::string_view> next();

  // Positions the probe in its first page and starts fetching the entries
  // there, so that other work may run while they arrive; the first `next`
  // then reads them. Only a page already checked is read this early: one
  // whose check is pending is left to `next`, which reports its damage.
  // Cannot fail.
  void preload() { walk_.preload(key_, key_, false); }

  // Whether the key lies outside the file's key range, so that the probe
  // reads nothing.
  bool out_of_range() const { return out_of_range_; }

 private:
  friend class PagedIndex;
  PagedKeyProbe(const PagedIndex* index, std::string_view key, uint64_t start_page, bool done)
      : key_(key), walk_{index, start_page, 0, 0, done, true}, out_of_range_(done) {}

  std::string_view key_;
  internal::PageWalk walk_;
  bool out_of_range_;
};

// Of a key, the part a file's lookups name, as a prefix length: a file
// whose lookups look for whole keys has none (null); one whose lookups look
// for every key that starts with some prefix names, per key, the prefix it
// starts with. The same file must always be given the same one.
using FilterPrefix = size_t (*)(std::string_view key);

namespace internal {
// A file's lookup filter (defined in paged_index.cpp).
struct KeyFilter;
}  // namespace internal

class PagedIndex {
 public:
  // Opens and validates `path`. Throws Io for operating-system failures and
  // Corrupt for a damaged file; nothing stays open or mapped after a failure.
  static std::shared_ptr<const PagedIndex> open(const std::string& path);

  // The `PageView` of the page whose directory entry starts at
  // `directory_entry`, read from a mapping validated by `open`.
  static PageView page_view(std::string_view map, uint32_t version, uint64_t directory_entry);

  PagedIndex(const PagedIndex&) = delete;
  PagedIndex& operator=(const PagedIndex&) = delete;
  ~PagedIndex();

  uint64_t generation() const { return generation_; }
  uint64_t entry_count() const { return entry_count_; }
  uint32_t version() const { return version_; }
  uint64_t page_count() const { return directory_.size(); }
  uint64_t file_length() const { return map_.size(); }
  // The whole mapped file.
  std::string_view file_bytes() const { return map_.bytes(); }
  // File offset of each page's directory entry, in directory order.
  const std::vector<uint64_t>& directory() const { return directory_; }
  // The view of page `i` (< page_count()).
  PageView page(uint64_t i) const { return page_view(map_.bytes(), version_, directory_[i]); }

  // A cursor positioned at its first candidate page by a search over the
  // pages' last keys. Without `after`, it starts at the first page whose
  // last key is not less than `prefix`; with `after`, at the first page whose
  // last key is greater than `after`. An empty prefix matches every key.
  PagedPrefixCursor prefix_cursor_after(std::string_view prefix,
                                        std::optional<std::string_view> after = std::nullopt) const;

  // The same positioning for a `PagedPrefixProbe`, which borrows `prefix`
  // and `after` (they must outlive it). Starts fetching the first page it
  // will read; reads no page data and cannot fail.
  PagedPrefixProbe probe_prefix(std::string_view prefix,
                                std::optional<std::string_view> after = std::nullopt) const;

  // A probe for the entries whose key equals `key`, positioned as
  // `prefix_cursor_after(key)` positions its cursor, which starts fetching
  // the first page it will read. When `key` lies below the file's first key
  // or above its last (or the file is empty) the probe yields nothing and
  // reads no page. Reads no page data and cannot fail.
  PagedKeyProbe probe_key(std::string_view key) const;

  // False only when no key of the file can start with `prefix` (a range
  // test, not a membership test).
  bool may_contain_prefix(std::string_view prefix) const;

  // Number of leading pages whose last key is less than `key` (or, with
  // `or_equal`, not greater than it): the page a cursor positioned at `key`
  // starts at. Starts fetching what a cursor loading that page reads first.
  uint64_t pages_before(std::string_view key, bool or_equal) const;

  // ---- Lookup filter.
  //
  // A file that lookups keep missing (a small run of deletes, probed for
  // every record of a large table, say) builds, once, a filter of its keys
  // or of the prefixes a `FilterPrefix` picks of them; lookups then ask it
  // first and skip the file when it answers that nothing there matches.
  // Before building, the file reads and checks every page and every entry;
  // it builds no filter when one is damaged, and lookups then meet the
  // damage as they always would. A file with a filter is therefore known
  // whole, and a lookup that skips it misses no error. Memory: about 10
  // bits per distinct key (or prefix), built after the file was missed
  // four times per page.

  // The hash of what a lookup names (a whole key, or a prefix), which the
  // filter calls below take.
  static uint64_t filter_hash(std::string_view probe);
  // Starts fetching what `may_hold` will read for `hash`.
  void prefetch_filter(uint64_t hash) const;
  // False only when no key of the file (with `prefix_of`, no prefix it
  // picks of a key) hashes to `hash`: a lookup may then skip the file.
  // True while the file has no filter. Cannot fail.
  bool may_hold(uint64_t hash, FilterPrefix prefix_of) const;
  // A lookup in the file, by whole key or by a prefix `prefix_of` picks,
  // found nothing there. After enough of them the file builds its filter
  // (on the calling thread). Cannot fail.
  void note_miss(FilterPrefix prefix_of) const;
  // Whether the file has built its filter.
  bool has_filter() const;

  // Checks every page's length and data CRC; throws the first failure.
  void validate_pages() const;

  // Calls `visit(key, value)` for every entry in order, checking each page
  // as `validate_pages` does before visiting its entries. An exception
  // thrown by the visitor ends the scan and propagates unchanged.
  template <typename Visitor>
  void scan(Visitor&& visit) const;

 private:
  friend class PagedPrefixCursor;
  friend class PagedPrefixProbe;
  friend class PagedKeyProbe;
  friend struct internal::PageWalk;

  // The first bytes of a key, kept apart from the mapping so that most
  // comparisons with the key need not read it there.
  struct KeyHead {
    static constexpr size_t kBytes = 28;
    char bytes[kBytes];
    uint32_t len;  // the full key length
  };

  // What a lookup needs of one page, in one cache line.
  struct alignas(64) PageNav {
    KeyHead first;               // head of the first key
    uint64_t first_key_offset;   // where the first key lies in the mapping;
                                 // the last key follows it
    uint64_t data_offset;
    uint32_t data_len;
    uint32_t last_len;           // length of the last key
    // What is known of the page's data (`PageState` in paged_index.cpp);
    // accessed atomically, it only ever moves forward.
    mutable uint8_t state;
  };

  // Frees the sample slots (allocated with calloc, so that slots of pages
  // never looked up cost no memory).
  struct SlotsDeleter {
    void* block;
    void operator()(internal::PageSamples*) const;
  };

  PagedIndex() = default;
  void validate(const std::string& path);
  void validate_legacy_navigation(const std::vector<PageView>& pages) const;
  // Checks page `i`'s length, extent and data CRC (always).
  void check_page(uint64_t i) const;
  // As check_page, but only once per page over the index's life.
  void check_page_once(uint64_t i) const;
  // Checks page `i` once and returns its samples, built on first use; null
  // when the page cannot be sampled or another thread is building them.
  const internal::PageSamples* samples_for(uint64_t i) const;
  bool build_samples(uint64_t i, internal::PageSamples& out) const;
  // The offset within page `i` from which a walk that skips every key below
  // `bound` (with `inclusive`, not above it) may start. Checks the page.
  uint64_t seek_in_page(uint64_t i, std::string_view bound, bool inclusive) const;
  std::string_view key_at(uint64_t offset, uint32_t len) const {
    return {reinterpret_cast<const char*>(map_.data()) + offset, len};
  }
  // Page `i`'s last key, read from the mapping.
  std::string_view last_key(uint64_t i) const {
    return key_at(nav_[i].first_key_offset + nav_[i].first.len, nav_[i].last_len);
  }
  // Compares a key of the file (its head; the full key at `offset` of the
  // mapping) with `key` (<0, 0, >0).
  int compare_head(const KeyHead& head, uint64_t offset, std::string_view key) const;
  // Whether page `i` starts beyond every key with `prefix`.
  bool page_after_prefix(uint64_t i, std::string_view prefix) const;
  // `pages_before` for a key known not to lie below the file's first key,
  // nor beyond the last page's last key (`or_equal`: nor at it).
  uint64_t search_pages(std::string_view key, bool or_equal) const;
  // Builds `levels_` over the pages' last keys.
  void build_search(const std::vector<PageView>& pages);
  // Starts fetching what a cursor loading page `i` will read first.
  void prefetch_page(uint64_t i) const;

  // The search over the pages' last keys: a tree of fixed fan-out stored
  // level by level. Entry j of level 0 is page j's last key; entry j of
  // level k + 1 is the last entry of group j of level k (kFanout entries
  // from j * kFanout), so it stands for page min((j + 1) * kFanout^(k+1),
  // pages) - 1. The last level has a single group.
  //
  // Every key a group's entries can be compared with lies between the
  // group's bounds (the last entry before the group, or the file's first
  // key, and the group's own last entry), and so starts with the bytes
  // the bounds share. A group keeps the length of that shared prefix and,
  // per entry, the eight bytes after it: most comparisons are then one
  // integer comparison over a small array that stays in cache.
  //
  // Entries whose eight bytes equal the key's form a class, and classes
  // often share much more than their group: the upper levels of a file
  // holding several tables have classes of one table's keys (the name's
  // length and the name), whose ids share their leading characters too.
  // So each entry also keeps the length of its class's shared prefix and
  // the eight bytes after that: a key that ties with a class is compared
  // once with the class's shared bytes (which places it before or after
  // the whole class unless it shares them too), then by those second
  // heads, and only entries that tie there as well are compared in full
  // (on level 0 in the mapping, above it in a copy of the level's few
  // entries).
  static constexpr uint32_t kFanout = 32;
  struct alignas(64) HeadGroup {
    uint64_t heads[kFanout];  // big-endian, zero-padded
  };
  struct ClassSkips {
    uint32_t skips[kFanout];  // per entry: its class's shared prefix length
  };
  struct SearchLevel {
    uint64_t count = 0;   // entries
    uint64_t stride = 1;  // pages per entry: kFanout^level
    std::vector<HeadGroup> groups;        // bytes [skip, skip + 8) of each entry
    std::vector<HeadGroup> class_heads;   // bytes [class skip, class skip + 8)
    std::vector<ClassSkips> class_skips;
    std::vector<uint32_t> skips;          // per group: the shared prefix length
    // Levels above 0: the entries whole, back to back, and where each ends.
    // Level 0's entries are the pages' last keys, read in the mapping.
    std::string keys;
    std::vector<uint64_t> key_ends;
  };
  // Entry `j` of level `k`.
  std::string_view level_entry(size_t k, uint64_t j) const;

  internal::MappedFile map_;
  std::vector<uint64_t> directory_;
  std::vector<SearchLevel> levels_;  // level 0 first
  KeyHead last_head_{};              // head of the last page's last key
  std::vector<PageNav> nav_;
  std::unique_ptr<internal::PageSamples, SlotsDeleter> samples_{nullptr, SlotsDeleter{nullptr}};
  uint64_t generation_ = 0;
  uint64_t entry_count_ = 0;
  uint32_t version_ = 0;

  // The lookup filter: its state (`FilterState` in paged_index.cpp, moving
  // forward only, accessed atomically), the misses counted towards it
  // (atomically), and, once the state says it is ready, the filter and the
  // prefix it was built for.
  std::unique_ptr<internal::KeyFilter> build_filter(FilterPrefix prefix_of) const;
  mutable uint8_t filter_state_ = 0;
  mutable uint64_t filter_misses_ = 0;
  mutable std::unique_ptr<const internal::KeyFilter> filter_;
  mutable FilterPrefix filter_prefix_ = nullptr;
};

template <typename Visitor>
void PagedIndex::scan(Visitor&& visit) const {
  const char* base = reinterpret_cast<const char*>(map_.data());
  for (uint64_t i = 0; i < nav_.size(); ++i) {
    check_page_once(i);
    const char* p = base + nav_[i].data_offset;
    const char* end = p + nav_[i].data_len;
    while (p < end) {
      if (end - p < 8) internal::throw_corrupt("paged index: unexpected end");
      uint32_t klen, vlen;
      std::memcpy(&klen, p, 4);
      std::memcpy(&vlen, p + 4, 4);
      p += 8;
      if (static_cast<uint64_t>(end - p) < uint64_t{klen} + vlen)
        internal::throw_corrupt("paged index: unexpected end");
      std::string_view key(p, klen);
      std::string_view value(p + klen, vlen);
      p += uint64_t{klen} + vlen;
      visit(key, value);
    }
  }
}

}  // namespace vorlakdb::paged

#endif  // VORLAKDB_STORAGE_PAGED_PAGED_INDEX_H_
