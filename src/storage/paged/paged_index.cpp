#include "storage/paged/paged_index.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>

#include "platform/fs.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::paged {

namespace internal {

void throw_corrupt(const char* text) { throw Error::corrupt(text); }

MappedFile MappedFile::map(int fd, size_t file_len, size_t map_len) {
  const void* addr = nullptr;
  if (int err = platform::map_readonly(fd, map_len, addr)) throw Error::io(err);
  MappedFile file;
  file.data_ = static_cast<const uint8_t*>(addr);
  file.file_len_ = file_len;
  file.map_len_ = map_len;
  return file;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    file_len_ = other.file_len_;
    map_len_ = other.map_len_;
    other.data_ = nullptr;
    other.file_len_ = other.map_len_ = 0;
  }
  return *this;
}

void MappedFile::reset() {
  if (data_ != nullptr) platform::unmap(data_, map_len_);
  data_ = nullptr;
  file_len_ = map_len_ = 0;
}

void MappedFile::advise_random() const {
  platform::advise(data_, map_len_, POSIX_MADV_RANDOM);
}

void KeyBuffer::assign(std::string_view bytes) {
  if (bytes.size() <= kInline) {
    if (!bytes.empty()) std::memmove(inline_, bytes.data(), bytes.size());
    heap_.reset();
  } else {
    std::unique_ptr<char[]> fresh(new char[bytes.size()]);
    std::memcpy(fresh.get(), bytes.data(), bytes.size());
    heap_ = std::move(fresh);
  }
  size_ = bytes.size();
}

// Sampled positions of a page's entries, built when a lookup first lands on
// the page: the offset in the page data of every `stride`-th entry and the
// four key bytes after the prefix that the whole page shares. A lookup
// binary-searches them and walks a few entries instead of the whole page.
// One cache line.
struct alignas(64) PageSamples {
  static constexpr uint32_t kMax = 10;
  uint16_t skip;
  uint16_t count;
  uint32_t heads[kMax];
  uint16_t offsets[kMax];
};
static_assert(sizeof(PageSamples) == 64);

// A split-block Bloom filter: per key, one 32-byte block, in which eight
// bits are set, one in each 32-bit word. A lookup reads one block.
struct KeyFilter {
  static constexpr uint32_t kWords = 8;
  std::unique_ptr<uint32_t[]> words;
  uint64_t blocks = 0;

  // Blocks stay below 2^32 (files with more keys build no filter), so the
  // product fits.
  static uint64_t block_of(uint64_t hash, uint64_t blocks) { return ((hash >> 32) * blocks) >> 32; }
  static uint32_t mask(uint64_t hash, uint32_t i) {
    static constexpr uint32_t kSalt[kWords] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                               0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};
    return uint32_t{1} << ((static_cast<uint32_t>(hash) * kSalt[i]) >> 27);
  }
  void insert(uint64_t hash) {
    uint32_t* block = words.get() + block_of(hash, blocks) * kWords;
    for (uint32_t i = 0; i < kWords; ++i) block[i] |= mask(hash, i);
  }
  bool may_hold(uint64_t hash) const {
    const uint32_t* block = words.get() + block_of(hash, blocks) * kWords;
    uint32_t missing = 0;
    for (uint32_t i = 0; i < kWords; ++i) missing |= mask(hash, i) & ~block[i];
    return missing == 0;
  }
  const uint32_t* block(uint64_t hash) const { return words.get() + block_of(hash, blocks) * kWords; }
};

}  // namespace internal

namespace {

using internal::KeyFilter;
using internal::PageSamples;
using internal::throw_corrupt;

// What is known of a page's data. States only move forward.
enum PageState : uint8_t {
  kUnchecked = 0,  // data CRC not verified yet
  kChecked,        // verified; no samples
  kBuilding,       // verified; one reader is building the samples
  kSampled,        // verified; samples published
  kUnsampled,      // verified; the page is not fit for sampling
};

uint8_t load_state(uint8_t& state) {
  return std::atomic_ref<uint8_t>(state).load(std::memory_order_acquire);
}

bool advance_state(uint8_t& state, uint8_t& expected, uint8_t desired) {
  return std::atomic_ref<uint8_t>(state).compare_exchange_strong(expected, desired,
                                                                 std::memory_order_acq_rel);
}

void publish_state(uint8_t& state, uint8_t value) {
  std::atomic_ref<uint8_t>(state).store(value, std::memory_order_release);
}

// What is known of a file's lookup filter. States only move forward.
enum FilterState : uint8_t {
  kNoFilter = 0,     // not built; misses are being counted
  kFilterBuilding,   // one lookup is building it
  kFilterReady,      // built and published
  kFilterRefused,    // the file is damaged, or too large: never built
};

// Filter bits per distinct key: about one false positive in a hundred.
constexpr uint64_t kFilterBitsPerKey = 10;
// Misses per page after which a file builds its filter, and the least
// number of misses that do.
constexpr uint64_t kFilterMissesPerPage = 4;
constexpr uint64_t kFilterMinMisses = 64;
// Files with more distinct keys build no filter (which caps one at 20 MiB).
constexpr uint64_t kFilterMaxKeys = uint64_t{1} << 24;

// Bounds-checked readers over the whole mapping. Every read past the end of
// the file fails with "paged index: unexpected end".
uint32_t read_u32(std::string_view map, uint64_t offset) {
  if (offset > map.size() || map.size() - offset < 4) throw_corrupt("paged index: unexpected end");
  return util::load_le32(map.data() + offset);
}

uint64_t read_u64(std::string_view map, uint64_t offset) {
  if (offset > map.size() || map.size() - offset < 8) throw_corrupt("paged index: unexpected end");
  return util::load_le64(map.data() + offset);
}

uint32_t read_u32_at(std::string_view map, uint64_t& pos) {
  uint32_t v = read_u32(map, pos);
  pos += 4;
  return v;
}

uint64_t read_u64_at(std::string_view map, uint64_t& pos) {
  uint64_t v = read_u64(map, pos);
  pos += 8;
  return v;
}

std::string_view take(std::string_view map, uint64_t& pos, uint64_t len) {
  if (pos > map.size() || map.size() - pos < len) throw_corrupt("paged index: unexpected end");
  std::string_view out = map.substr(pos, len);
  pos += len;
  return out;
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

using internal::compare_bytes;
using internal::compare_keys;

// Bytewise comparison of (key, value) pairs.
int compare_pairs(std::string_view ka, std::string_view va, std::string_view kb, std::string_view vb) {
  int c = ka.compare(kb);
  return c != 0 ? c : va.compare(vb);
}

// Asks for the start of an entry walk ahead of it, so that its cache lines
// arrive in parallel rather than one miss at a time.
inline void prefetch_range(const char* data, uint64_t len) {
  constexpr uint64_t kLimit = 384;
  const uint64_t n = len < kLimit ? len : kLimit;
  for (uint64_t off = 0; off < n; off += 64) __builtin_prefetch(data + off);
}

// A key's first bytes, zero-padded.
template <typename Head>
void fill_head(Head& head, std::string_view key) {
  std::memset(head.bytes, 0, sizeof head.bytes);
  std::memcpy(head.bytes, key.data(), std::min(key.size(), sizeof head.bytes));
  head.len = static_cast<uint32_t>(key.size());
}

// The up to eight bytes at `p`, `n` of them, as the high bytes of a
// big-endian integer whose low bytes are zero.
inline uint64_t partial_be64(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  return v;
}

// The four key bytes after the first `skip`, big-endian and zero-padded:
// when these heads of two keys that share their first `skip` bytes differ,
// they order the keys as a bytewise comparison does.
uint32_t sample_head(std::string_view key, uint32_t skip) {
  if (key.size() >= size_t{skip} + 4) return util::load_be32(key.data() + skip);
  if (key.size() <= skip) return 0;
  return static_cast<uint32_t>(partial_be64(key.data() + skip, key.size() - skip) >> 32);
}

// The eight key bytes after the first `skip`, big-endian and zero-padded:
// when these heads of two keys that share their first `skip` bytes differ,
// they order the keys as a bytewise comparison does; when they are equal,
// only the whole keys can tell.
uint64_t search_head(std::string_view key, size_t skip) {
  if (key.size() >= skip + 8) return util::load_be64(key.data() + skip);
  if (key.size() <= skip) return 0;
  return partial_be64(key.data() + skip, key.size() - skip);
}

// How many of the `n` (at least one) ascending `heads` are less than `head`
// (with `or_equal`, not greater than it), by a binary search without
// branches: a branch on each comparison would be mispredicted half of the
// time. On heads out of order (a damaged file) the answer is merely some
// count up to `n`.
template <typename Head>
inline uint32_t heads_before(const Head* heads, uint32_t n, Head head, bool or_equal) {
  const Head* base = heads;
  while (n > 1) {
    const uint32_t half = n / 2;
    const Head probe = base[half];
    base = (probe < head || (or_equal && probe == head)) ? base + half : base;
    n -= half;
  }
  return static_cast<uint32_t>(base - heads) + (*base < head || (or_equal && *base == head));
}

// Length of the prefix `a` and `b` share.
size_t shared_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

constexpr char kDirTags[4][4] = {{0}, {'D', 'I', 'R', '1'}, {'D', 'I', 'R', '2'}, {'D', 'I', 'R', '3'}};

}  // namespace

void PagedIndex::SlotsDeleter::operator()(internal::PageSamples*) const { std::free(block); }

PageView PagedIndex::page_view(std::string_view map, uint32_t version, uint64_t directory_entry) {
  PageView view;
  const char* base = map.data();
  if (version == 1) {
    const char* rec = base + directory_entry;
    view.page_offset = util::load_le64(rec);
    view.data_len = util::load_le32(rec + 8);
    uint32_t first_len = util::load_le32(rec + 12);
    uint32_t last_len = util::load_le32(rec + 16);
    view.first_key = std::string_view(rec + 20, first_len);
    view.last_key = std::string_view(rec + 20 + first_len, last_len);
    view.data_offset = view.page_offset + 8;
  } else {
    view.page_offset = util::load_le64(base + directory_entry);
    const char* page = base + view.page_offset;
    view.data_len = util::load_le32(page);
    uint32_t first_len = util::load_le32(page + 8);
    uint32_t last_len = util::load_le32(page + 12);
    view.first_key = std::string_view(page + 16, first_len);
    view.last_key = std::string_view(page + 16 + first_len, last_len);
    view.data_offset = view.page_offset + 16 + first_len + last_len;
  }
  return view;
}

std::shared_ptr<const PagedIndex> PagedIndex::open(const std::string& path) {
  std::shared_ptr<PagedIndex> index(new PagedIndex());
  index->validate(path);
  return index;
}

PagedIndex::~PagedIndex() = default;

void PagedIndex::validate(const std::string& path) {
  // 1. Open, measure and map the whole file. The descriptor closes on return;
  // the mapping stays valid. An empty file is mapped as one byte (mapping
  // zero bytes fails) and is refused below as too short.
  {
    platform::File file;
    if (int err = platform::open_file(path, O_RDONLY, 0, file)) throw Error::io(err);
    struct stat st;
    if (int err = platform::fstat_fd(file.fd(), st)) throw Error::io(err);
    if (st.st_size < 0) throw Error::io(EOVERFLOW);
    size_t len = static_cast<size_t>(st.st_size);
    map_ = internal::MappedFile::map(file.fd(), len, std::max<size_t>(len, 1));
  }
  const std::string_view map = map_.bytes();
  const uint64_t len = map.size();

  // 2-5. Header.
  if (len < kHeaderSize || std::memcmp(map.data(), kMagic, 8) != 0)
    throw_corrupt("paged index: bad header");
  version_ = read_u32(map, 8);
  if (version_ < 1 || version_ > 3) throw_corrupt("paged index: unsupported format");
  if (util::crc32(map.data(), size_t{44}) != read_u32(map, 44))
    throw_corrupt("paged index: header crc mismatch");
  uint32_t page_size = read_u32(map, 12);
  if (page_size < kMinPageSize || page_size > kMaxPageSize)
    throw_corrupt("paged index: invalid page size");

  // 6. Header values.
  generation_ = read_u64(map, 16);
  entry_count_ = read_u64(map, 24);
  const uint64_t dir_off = read_u64(map, 32);
  const uint32_t page_count = read_u32(map, 40);

  // 7. Directory tag.
  uint64_t tag_end;
  if (add_overflows(dir_off, 4, tag_end) || tag_end > len ||
      std::memcmp(map.data() + dir_off, kDirTags[version_], 4) != 0)
    throw_corrupt("paged index: bad directory");

  // 8. Room for the directory entries.
  const uint64_t dir_end = version_ == 3 ? len - 4 : len;
  if (dir_end < tag_end || (dir_end - tag_end) / 8 < page_count)
    throw_corrupt("paged index: invalid directory count");

  // 9. Directory entries.
  directory_.reserve(page_count);
  uint64_t pos = tag_end;
  for (uint32_t i = 0; i < page_count; ++i) {
    const uint64_t entry_start = pos;
    const uint64_t page_off = read_u64_at(map, pos);
    if (version_ == 1) {
      uint32_t data_len = read_u32_at(map, pos);
      uint32_t first_len = read_u32_at(map, pos);
      uint32_t last_len = read_u32_at(map, pos);
      std::string_view first = take(map, pos, first_len);
      std::string_view last = take(map, pos, last_len);
      uint64_t page_end;
      if (page_off < kHeaderSize || first > last ||
          add_overflows(page_off, uint64_t{8} + data_len, page_end) || page_end > dir_off)
        throw_corrupt("paged index: invalid page directory");
    } else {
      uint64_t header_end;
      if (page_off < kHeaderSize || add_overflows(page_off, 16, header_end) || header_end > dir_off)
        throw_corrupt("paged index: invalid page directory");
      uint32_t data_len = read_u32(map, page_off);
      uint32_t first_len = read_u32(map, page_off + 8);
      uint32_t last_len = read_u32(map, page_off + 12);
      uint64_t keys_end;
      if (add_overflows(header_end, uint64_t{first_len} + last_len, keys_end))
        throw_corrupt("paged index: page overflow");
      uint64_t page_end;
      if (add_overflows(keys_end, data_len, page_end) || page_end > dir_off)
        throw_corrupt("paged index: invalid page directory");
      std::string_view first = map.substr(header_end, first_len);
      std::string_view last = map.substr(header_end + first_len, last_len);
      if (first > last) throw_corrupt("paged index: invalid page directory");
    }
    directory_.push_back(entry_start);
  }

  // 10. Nothing may follow the last entry.
  if (pos != dir_end) throw_corrupt("paged index: trailing directory bytes");

  // 11. Pages are contiguous from the header to the directory.
  std::vector<PageView> pages;
  pages.reserve(page_count);
  uint32_t nav_crc = 0;
  uint64_t expected = kHeaderSize;
  for (uint64_t entry : directory_) {
    const PageView view = page_view(map, version_, entry);
    if (view.page_offset != expected) throw_corrupt("paged index: noncontiguous pages");
    uint64_t data_end;
    if (add_overflows(view.data_offset, view.data_len, data_end) || data_end > dir_off)
      throw_corrupt("paged index: invalid page extent");
    if (version_ == 3)
      nav_crc = util::crc32(map.data() + view.page_offset, view.data_offset - view.page_offset, nav_crc);
    expected = data_end;
    pages.push_back(view);
  }
  if (expected != dir_off) throw_corrupt("paged index: missing page data");

  // 12. Navigation CRC.
  if (version_ == 3) {
    nav_crc = util::crc32(map.data() + dir_off, dir_end - dir_off, nav_crc);
    if (nav_crc != read_u32(map, dir_end))
      throw_corrupt("paged index: navigation metadata crc mismatch");
  }

  // 13. First keys never decrease.
  for (size_t i = 1; i < pages.size(); ++i) {
    if (pages[i - 1].first_key > pages[i].first_key) throw_corrupt("paged index: unsorted directory");
  }

  // What lookups need, in arrays of their own.
  nav_.resize(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    PageNav& nav = nav_[i];
    fill_head(nav.first, pages[i].first_key);
    nav.first_key_offset = static_cast<uint64_t>(pages[i].first_key.data() - map.data());
    nav.data_offset = pages[i].data_offset;
    nav.data_len = pages[i].data_len;
    nav.last_len = static_cast<uint32_t>(pages[i].last_key.size());
    nav.state = kUnchecked;
  }
  build_search(pages);
  if (!pages.empty()) {
    fill_head(last_head_, pages.back().last_key);
    // Zeroed by calloc, which leaves the slots of pages never looked up
    // untouched by the process; aligned to whole cache lines by hand.
    const size_t bytes = pages.size() * sizeof(PageSamples) + alignof(PageSamples);
    void* block = std::calloc(bytes, 1);
    if (block == nullptr) throw std::bad_alloc();
    uintptr_t at = (reinterpret_cast<uintptr_t>(block) + alignof(PageSamples) - 1) & ~(alignof(PageSamples) - 1);
    samples_ = std::unique_ptr<PageSamples, SlotsDeleter>(reinterpret_cast<PageSamples*>(at), SlotsDeleter{block});
  }

  // 14. Random-access advice; its failure does not matter.
  map_.advise_random();

  // 15. Legacy files are checked entry by entry.
  if (version_ < 3) validate_legacy_navigation(pages);
}

void PagedIndex::validate_legacy_navigation(const std::vector<PageView>& pages) const {
  const std::string_view map = map_.bytes();
  uint64_t count = 0;
  bool has_prev = false;
  std::string_view prev_key, prev_value;
  for (const PageView& view : pages) {
    std::string_view data = map.substr(view.data_offset, view.data_len);
    if (util::crc32(data) != read_u32(map, view.page_offset + 4))
      throw_corrupt("paged index: legacy page crc mismatch");
    if (data.empty()) throw_corrupt("paged index: legacy navigation disagrees with entries");
    std::string_view first_entry_key;
    size_t p = 0;
    while (p < data.size()) {
      if (data.size() - p < 8) throw_corrupt("paged index: unexpected end");
      uint32_t klen = util::load_le32(data.data() + p);
      uint32_t vlen = util::load_le32(data.data() + p + 4);
      p += 8;
      if (data.size() - p < uint64_t{klen} + vlen) throw_corrupt("paged index: unexpected end");
      std::string_view key = data.substr(p, klen);
      std::string_view value = data.substr(p + klen, vlen);
      p += uint64_t{klen} + vlen;
      if (has_prev && compare_pairs(prev_key, prev_value, key, value) > 0)
        throw_corrupt("paged index: unsorted legacy entries");
      if (count == std::numeric_limits<uint64_t>::max()) throw_corrupt("paged index: entry count overflow");
      ++count;
      if (first_entry_key.data() == nullptr) first_entry_key = key;
      prev_key = key;
      prev_value = value;
      has_prev = true;
    }
    if (first_entry_key != view.first_key || prev_key != view.last_key)
      throw_corrupt("paged index: legacy navigation disagrees with entries");
  }
  if (count != entry_count_) throw_corrupt("paged index: incorrect legacy entry count");
}

void PagedIndex::check_page(uint64_t i) const {
  const std::string_view map = map_.bytes();
  const PageView view = page(i);
  if (read_u32(map, view.page_offset) != view.data_len) throw_corrupt("paged index: page length mismatch");
  uint64_t data_end;
  if (add_overflows(view.data_offset, view.data_len, data_end) || data_end > map.size())
    throw_corrupt("paged index: truncated page");
  if (util::crc32(map.data() + view.data_offset, size_t{view.data_len}) != read_u32(map, view.page_offset + 4))
    throw_corrupt("paged index: page crc mismatch");
}

void PagedIndex::check_page_once(uint64_t i) const {
  uint8_t& state = nav_[i].state;
  uint8_t expected = load_state(state);
  if (expected != kUnchecked) return;
  check_page(i);
  advance_state(state, expected, kChecked);
}

uint64_t PagedIndex::filter_hash(std::string_view probe) {
  // Eight bytes at a time through a multiply-and-fold mix, then the
  // finalizer of splitmix64.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ probe.size();
  const char* p = probe.data();
  size_t n = probe.size();
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ util::load_le64(p)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  if (n > 0) {
    h = (h ^ partial_be64(p, n)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

void PagedIndex::prefetch_filter(uint64_t hash) const {
  if (load_state(filter_state_) == kFilterReady) __builtin_prefetch(filter_->block(hash));
}

bool PagedIndex::may_hold(uint64_t hash, FilterPrefix prefix_of) const {
  if (load_state(filter_state_) != kFilterReady || filter_prefix_ != prefix_of) return true;
  return filter_->may_hold(hash);
}

bool PagedIndex::has_filter() const { return load_state(filter_state_) == kFilterReady; }

void PagedIndex::note_miss(FilterPrefix prefix_of) const {
  if (load_state(filter_state_) != kNoFilter) return;
  const uint64_t misses = std::atomic_ref<uint64_t>(filter_misses_).fetch_add(1, std::memory_order_relaxed) + 1;
  if (misses < std::max(kFilterMinMisses, nav_.size() * kFilterMissesPerPage)) return;
  uint8_t expected = kNoFilter;
  if (!advance_state(filter_state_, expected, kFilterBuilding)) return;
  // This lookup claimed the build: nobody else writes the filter, and
  // nobody reads it until the state says it is ready.
  std::unique_ptr<KeyFilter> built;
  try {
    built = build_filter(prefix_of);
  } catch (const Error&) {
    // A damaged page: the lookups that read it report it.
  } catch (const std::bad_alloc&) {
    // No memory for a filter: lookups simply go on without it.
  }
  if (built == nullptr) {
    publish_state(filter_state_, kFilterRefused);
    return;
  }
  filter_ = std::move(built);
  filter_prefix_ = prefix_of;
  publish_state(filter_state_, kFilterReady);
}

std::unique_ptr<KeyFilter> PagedIndex::build_filter(FilterPrefix prefix_of) const {
  // Calls `visit(part)` for what lookups name of each key, once per run of
  // equal parts; false when an entry does not fit its page. Every page is
  // checked first (throwing its damage).
  const char* base = map_.bytes().data();
  auto each_part = [&](auto&& visit) {
    std::string_view prev;
    bool has_prev = false;
    for (uint64_t i = 0; i < nav_.size(); ++i) {
      check_page_once(i);
      const char* p = base + nav_[i].data_offset;
      const char* end = p + nav_[i].data_len;
      while (p < end) {
        if (end - p < 8) return false;
        const uint32_t klen = util::load_le32(p);
        const uint32_t vlen = util::load_le32(p + 4);
        if (static_cast<uint64_t>(end - p - 8) < uint64_t{klen} + vlen) return false;
        const std::string_view key(p + 8, klen);
        p += 8 + uint64_t{klen} + vlen;
        const std::string_view part =
            prefix_of == nullptr ? key : key.substr(0, std::min(prefix_of(key), key.size()));
        if (has_prev && part == prev) continue;
        prev = part;
        has_prev = true;
        visit(part);
      }
    }
    return true;
  };
  uint64_t parts = 0;
  if (!each_part([&](std::string_view) { ++parts; })) return nullptr;
  if (parts > kFilterMaxKeys) return nullptr;
  auto filter = std::make_unique<KeyFilter>();
  filter->blocks = std::max<uint64_t>(1, (parts * kFilterBitsPerKey + 255) / 256);
  filter->words = std::make_unique<uint32_t[]>(filter->blocks * KeyFilter::kWords);
  each_part([&](std::string_view part) { filter->insert(filter_hash(part)); });
  return filter;
}

void PagedIndex::validate_pages() const {
  for (uint64_t i = 0; i < nav_.size(); ++i) check_page(i);
}

const PageSamples* PagedIndex::samples_for(uint64_t i) const {
  uint8_t& state = nav_[i].state;
  uint8_t current = load_state(state);
  if (current == kUnchecked) {
    check_page(i);
    // Another reader may have moved the state on meanwhile; `current` then
    // holds where it stands.
    if (advance_state(state, current, kChecked)) current = kChecked;
  }
  if (current == kChecked && advance_state(state, current, kBuilding)) {
    // This reader claimed the slot: nobody else writes or reads it until
    // the state says it is published.
    PageSamples& slot = samples_.get()[i];
    const bool built = build_samples(i, slot);
    publish_state(state, built ? kSampled : kUnsampled);
    return built ? &slot : nullptr;
  }
  // Only published samples are used; while another reader builds them, the
  // walk simply starts at the page's first entry.
  return current == kSampled ? &samples_.get()[i] : nullptr;
}

bool PagedIndex::build_samples(uint64_t i, PageSamples& out) const {
  const PageView view = page(i);
  const char* data = map_.bytes().data() + view.data_offset;
  const uint64_t len = view.data_len;
  if (len > std::numeric_limits<uint16_t>::max()) return false;

  // First walk: the entries must be whole, their keys in order and the
  // page's key bounds equal to its first and last keys. Only then may a walk
  // start in the middle of the page and meet exactly the entries it would
  // meet walking from the start.
  uint64_t count = 0;
  std::string_view prev;
  for (uint64_t p = 0; p < len;) {
    if (len - p < 8) return false;
    const uint32_t klen = util::load_le32(data + p);
    const uint32_t vlen = util::load_le32(data + p + 4);
    if (len - p - 8 < uint64_t{klen} + vlen) return false;
    const std::string_view key(data + p + 8, klen);
    if (count == 0 ? key != view.first_key : compare_keys(key, prev) < 0) return false;
    prev = key;
    ++count;
    p += 8 + uint64_t{klen} + vlen;
  }
  if (count < 2 || prev != view.last_key) return false;

  // Every key of the page lies between its bounds and so shares their common
  // prefix; the samples keep the four bytes after it.
  const std::string_view first = view.first_key, last = view.last_key;
  size_t skip = 0;
  while (skip < first.size() && skip < last.size() && first[skip] == last[skip]) ++skip;
  if (skip > std::numeric_limits<uint16_t>::max()) return false;

  out.skip = static_cast<uint16_t>(skip);
  out.count = 0;
  const uint64_t stride = (count + PageSamples::kMax - 1) / PageSamples::kMax;
  uint64_t n = 0;
  for (uint64_t p = 0; p < len; ++n) {
    const uint32_t klen = util::load_le32(data + p);
    const uint32_t vlen = util::load_le32(data + p + 4);
    if (n % stride == 0) {
      out.heads[out.count] = sample_head(std::string_view(data + p + 8, klen), out.skip);
      out.offsets[out.count] = static_cast<uint16_t>(p);
      ++out.count;
    }
    p += 8 + uint64_t{klen} + vlen;
  }
  return true;
}

uint64_t PagedIndex::seek_in_page(uint64_t i, std::string_view bound, bool inclusive) const {
  const PageSamples* s = samples_for(i);
  const PageNav& nav = nav_[i];
  if (s == nullptr) return nav.data_offset;

  // Where the bound falls against the prefix every key of the page shares.
  const size_t n = std::min<size_t>(bound.size(), s->skip);
  const char* common = n <= KeyHead::kBytes ? nav.first.bytes : key_at(nav.first_key_offset, s->skip).data();
  const int c = compare_bytes(bound.data(), common, n);
  if (c < 0 || (c == 0 && bound.size() < s->skip)) return nav.data_offset;  // below every key
  if (c > 0) return nav.data_offset + s->offsets[s->count - 1];            // above every key

  // Count the samples whose key lies below the bound; the walk may start at
  // the last of them. Samples with a smaller head lie below, those with a
  // greater one do not. Samples whose head equals the bound's (they follow
  // the smaller ones) are compared in full.
  const uint32_t bound_head = sample_head(bound, s->skip);
  uint32_t below = heads_before(s->heads, s->count, bound_head, false);
  const uint32_t end = below < s->count && s->heads[below] == bound_head
                           ? below + heads_before(s->heads + below, s->count - below, bound_head, true)
                           : below;
  const char* data = reinterpret_cast<const char*>(map_.data()) + nav.data_offset;
  for (; below < end; ++below) {
    const char* entry = data + s->offsets[below];
    const int k = compare_keys(std::string_view(entry + 8, util::load_le32(entry)), bound);
    if (inclusive ? k > 0 : k >= 0) break;
  }
  return below == 0 ? nav.data_offset : nav.data_offset + s->offsets[below - 1];
}

void PagedIndex::build_search(const std::vector<PageView>& pages) {
  if (pages.empty()) return;
  // The keys of the level being built, level 0's being the pages' last keys.
  std::vector<std::string_view> keys;
  keys.reserve(pages.size());
  for (const PageView& view : pages) keys.push_back(view.last_key);
  const std::string_view file_first = pages.front().first_key;
  uint64_t stride = 1;
  for (;;) {
    SearchLevel& level = levels_.emplace_back();
    level.count = keys.size();
    level.stride = stride;
    const uint64_t groups = (keys.size() + kFanout - 1) / kFanout;
    level.groups.resize(groups);
    level.class_heads.resize(groups);
    level.class_skips.resize(groups);
    level.skips.resize(groups);
    for (uint64_t g = 0; g < groups; ++g) {
      const uint64_t first = g * kFanout;
      const uint64_t end = std::min<uint64_t>(first + kFanout, keys.size());
      const std::string_view lower = g == 0 ? file_first : keys[first - 1];
      // Key lengths are 32-bit in the file, and so is the shared prefix.
      const size_t skip = shared_prefix(lower, keys[end - 1]);
      level.skips[g] = static_cast<uint32_t>(skip);
      uint64_t* heads = level.groups[g].heads;
      uint64_t* class_heads = level.class_heads[g].heads;
      uint32_t* class_skips = level.class_skips[g].skips;
      for (uint64_t j = first; j < end; ++j) heads[j - first] = search_head(keys[j], skip);
      for (uint64_t a = first; a < end;) {
        // The class [a, b): entries whose heads are equal.
        uint64_t b = a + 1;
        while (b < end && heads[b - first] == heads[a - first]) ++b;
        const size_t class_skip = shared_prefix(keys[a], keys[b - 1]);
        for (uint64_t j = a; j < b; ++j) {
          class_skips[j - first] = static_cast<uint32_t>(class_skip);
          class_heads[j - first] = search_head(keys[j], class_skip);
        }
        a = b;
      }
      for (uint64_t j = end - first; j < kFanout; ++j) heads[j] = class_heads[j] = class_skips[j] = 0;
    }
    if (levels_.size() > 1) {
      // The entries of the upper levels, which a lookup meets on every
      // search, kept whole beside their heads: a tie is broken without
      // reading a page of the mapping. They are few (one per 32 pages).
      size_t bytes = 0;
      for (const std::string_view key : keys) bytes += key.size();
      level.keys.reserve(bytes);
      level.key_ends.reserve(keys.size());
      for (const std::string_view key : keys) {
        level.keys.append(key);
        level.key_ends.push_back(level.keys.size());
      }
    }
    if (groups == 1) break;
    // The next level holds each group's last entry.
    for (uint64_t g = 0; g < groups; ++g) keys[g] = keys[std::min<uint64_t>((g + 1) * kFanout, keys.size()) - 1];
    keys.resize(groups);
    stride *= kFanout;
  }
}

int PagedIndex::compare_head(const KeyHead& head, uint64_t offset, std::string_view key) const {
  const size_t head_len = std::min<size_t>(head.len, KeyHead::kBytes);
  if (int c = compare_bytes(head.bytes, key.data(), std::min(head_len, key.size()))) return c;
  if (head.len <= KeyHead::kBytes) {
    // The head is the whole key.
    return head.len < key.size() ? -1 : head.len > key.size() ? 1 : 0;
  }
  // The stored key is longer than its head and agrees with `key` so far.
  if (key.size() <= KeyHead::kBytes) return 1;
  return compare_keys(key_at(offset, head.len), key);
}

bool PagedIndex::page_after_prefix(uint64_t i, std::string_view prefix) const {
  // The first key is greater than the prefix and does not start with it:
  // they differ within their common length, the first key's byte greater.
  // The head decides unless the two agree on all of it; only then is the
  // rest of the first key read from the mapping.
  const PageNav& nav = nav_[i];
  const size_t n = std::min<size_t>(nav.first.len, prefix.size());
  const size_t in_head = std::min(n, KeyHead::kBytes);
  if (int c = compare_bytes(nav.first.bytes, prefix.data(), in_head)) return c > 0;
  if (n == in_head) return false;
  const char* first = key_at(nav.first_key_offset, nav.first.len).data();
  return compare_bytes(first + in_head, prefix.data() + in_head, n - in_head) > 0;
}

uint64_t PagedIndex::pages_before(std::string_view key, bool or_equal) const {
  const uint64_t pages = nav_.size();
  // Below the first key: every last key is greater than the key.
  if (pages == 0 || compare_head(nav_[0].first, nav_[0].first_key_offset, key) > 0) return 0;
  const uint64_t last_offset = nav_[pages - 1].first_key_offset + nav_[pages - 1].first.len;
  const int c = compare_head(last_head_, last_offset, key);
  if (c < 0 || (or_equal && c == 0)) return pages;
  return search_pages(key, or_equal);
}

std::string_view PagedIndex::level_entry(size_t k, uint64_t j) const {
  if (k == 0) return last_key(j);
  const SearchLevel& level = levels_[k];
  const uint64_t begin = j == 0 ? 0 : level.key_ends[j - 1];
  return std::string_view(level.keys).substr(begin, level.key_ends[j] - begin);
}

uint64_t PagedIndex::search_pages(std::string_view key, bool or_equal) const {
  // From the single group of the last level down: in each group, the first
  // entry that does not lie before the key names the group to search on the
  // level below, and on level 0 the page. The key lies between the group's
  // bounds, so it shares their prefix (in a valid file; otherwise the answer
  // is merely some page).
  uint64_t at = 0;  // the group, on the level being searched
  for (size_t k = levels_.size(); k-- > 0;) {
    const SearchLevel& level = levels_[k];
    const uint64_t first = at * kFanout;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kFanout, level.count - first));
    const uint64_t* heads = level.groups[at].heads;
    const uint64_t head = search_head(key, level.skips[at]);
    // Entries with a smaller head lie before the key, whatever `or_equal`;
    // those with a greater one do not.
    const uint32_t below = heads_before(heads, n, head, false);
    uint32_t lo = below;
    if (below < n && heads[below] == head) {
      // The class of entries whose head equals the key's: contiguous,
      // after the smaller ones. The key lies before all of them or after
      // all of them unless it shares their shared bytes too.
      const uint32_t end = below + heads_before(heads + below, n - below, head, true);
      const size_t skip = level.skips[at];
      const size_t class_skip = level.class_skips[at].skips[below];
      const std::string_view sample = level_entry(k, first + below);
      // (The sample is shorter than the class's shared bytes only in a file
      // whose last keys are out of order.)
      const size_t m = std::min({class_skip, key.size(), sample.size()});
      const size_t from = std::min(skip, m);
      const int c = compare_bytes(key.data() + from, sample.data() + from, m - from);
      if (c > 0) {
        lo = end;
      } else if (c == 0 && key.size() >= class_skip) {
        // The key shares the class's bytes: the heads after them order it
        // against each entry, and only ties there are compared in full.
        const uint64_t* class_heads = level.class_heads[at].heads + below;
        const uint64_t class_head = search_head(key, class_skip);
        lo = below + heads_before(class_heads, end - below, class_head, false);
        uint32_t hi = lo;
        if (lo < end && class_heads[lo - below] == class_head) {
          hi = lo + heads_before(class_heads + (lo - below), end - lo, class_head, true);
        }
        while (lo < hi) {
          const uint32_t mid = lo + (hi - lo) / 2;
          const int cmp = compare_keys(level_entry(k, first + mid), key);
          if (cmp < 0 || (or_equal && cmp == 0)) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
      }
      // Otherwise (below the class's bytes, or a proper prefix of them) the
      // key lies before the whole class: `lo` stays at its start.
    }
    // Every entry lies before the key only in a file whose last keys are out
    // of order; the group's last entry stands in then.
    at = first + std::min(lo, n - 1);
  }
  prefetch_page(at);
  return at;
}

void PagedIndex::prefetch_page(uint64_t i) const {
  if (i >= nav_.size()) return;
  __builtin_prefetch(&nav_[i]);
  __builtin_prefetch(&samples_.get()[i]);
}

PagedPrefixCursor PagedIndex::prefix_cursor_after(std::string_view prefix,
                                                  std::optional<std::string_view> after) const {
  const uint64_t start = after ? pages_before(*after, true) : pages_before(prefix, false);
  return PagedPrefixCursor(this, prefix, after, start);
}

PagedPrefixProbe PagedIndex::probe_prefix(std::string_view prefix, std::optional<std::string_view> after) const {
  const uint64_t start = after ? pages_before(*after, true) : pages_before(prefix, false);
  return PagedPrefixProbe(this, prefix, after, start);
}

PagedKeyProbe PagedIndex::probe_key(std::string_view key) const {
  const uint64_t pages = nav_.size();
  if (pages == 0 || compare_head(nav_[0].first, nav_[0].first_key_offset, key) > 0 ||
      compare_head(last_head_, nav_[pages - 1].first_key_offset + nav_[pages - 1].first.len, key) < 0) {
    return PagedKeyProbe(this, key, pages, true);
  }
  return PagedKeyProbe(this, key, search_pages(key, false), false);
}

bool PagedIndex::may_contain_prefix(std::string_view prefix) const {
  if (nav_.empty()) return false;
  if (page_after_prefix(0, prefix)) return false;
  const uint64_t last = nav_.size() - 1;
  return compare_head(last_head_, nav_[last].first_key_offset + nav_[last].first.len, prefix) >= 0;
}

PagedPrefixCursor::PagedPrefixCursor(const PagedIndex* index, std::string_view prefix,
                                     std::optional<std::string_view> after, uint64_t start_page)
    : prefix_(prefix), has_after_(after.has_value()), walk_{index, start_page} {
  if (after) after_.assign(*after);
}

bool internal::PageWalk::load_page(std::string_view prefix, std::string_view bound,
                                   bool bound_excluded) {
  if (done) return false;
  data = index->map_.bytes().data();
  while (pos >= end) {
    if (next_page >= index->nav_.size()) return false;
    // Pages are in key order: once a page starts beyond every key with the
    // prefix, no later key can match.
    if (index->page_after_prefix(next_page, prefix)) {
      done = true;
      return false;
    }
    const PagedIndex::PageNav& nav = index->nav_[next_page];
    // Only the first page may hold keys below the bound; there the walk may
    // skip ahead, to the entry it would reach by walking.
    if (first_load && !bound.empty()) {
      pos = index->seek_in_page(next_page, bound, bound_excluded);
    } else {
      index->check_page_once(next_page);
      pos = nav.data_offset;
    }
    first_load = false;
    end = nav.data_offset + nav.data_len;
    prefetch_range(data + pos, end - pos);
    ++next_page;
  }
  return true;
}

void internal::PageWalk::preload(std::string_view prefix, std::string_view bound, bool bound_excluded) {
  if (done || !first_load || next_page >= index->nav_.size()) return;
  const PagedIndex::PageNav& nav = index->nav_[next_page];
  // A checked page with data: `load_page` then checks nothing, cannot
  // fail, and stops at this page (the seek lands before its end).
  if (nav.data_len == 0 || load_state(nav.state) == kUnchecked) return;
  load_page(prefix, bound, bound_excluded);
}

void internal::PageWalk::throw_short_entry() const {
  const std::string_view map = index->map_.bytes();
  read_u32(map, pos);
  read_u32(map, pos + 4);
  throw_truncated_entry();
}

void internal::PageWalk::throw_truncated_entry() { throw_corrupt("paged index: truncated page entry"); }

std::optional<PagedEntry> PagedPrefixCursor::next() {
  PagedEntry entry;
  if (!next(entry.key, entry.value)) return std::nullopt;
  return entry;
}

std::optional<std::string_view> PagedKeyProbe::next() {
  // The walk of a prefix cursor with the key as the prefix, ending at the
  // first key that is not equal to it: a key that merely starts with it
  // sorts after every equal key.
  std::string_view key, value;
  while (walk_.next_entry(key_, key_, false, key, value)) {
    const int c = compare_bytes(key.data(), key_.data(), std::min(key.size(), key_.size()));
    if (c == 0 && key.size() == key_.size()) return value;
    if (c > 0 || (c == 0 && key.size() > key_.size())) {
      walk_.done = true;
      return std::nullopt;
    }
    // Sorts before the key: skip it.
  }
  return std::nullopt;
}

}  // namespace vorlakdb::paged
