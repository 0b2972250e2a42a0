/*
 * Builds a paged index file in one forward pass. `add` packs length-prefixed entries into an
 * in-memory page. `flush_page`, or `copy_page` for a page taken byte for byte from another file,
 * emits a 16-byte page header, the page's first and last keys and its data through `append`.
 * `finish` then writes the page-offset directory, the navigation CRC and last the fixed header at
 * offset 0. `append` batches output in `buffer_` and advances `offset_`, from which every page
 * offset is recorded. `nav_crc_` is chained over page headers, boundary keys, the directory tag
 * and each directory word, in the order they are written.
 */
#include "storage/paged/paged_writer.h"

#include <fcntl.h>

#include <limits>

#include "storage/paged/paged_index.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::paged {

namespace {

// Largest value a 32-bit length field can hold, 4294967295.
constexpr uint64_t kMaxField = std::numeric_limits<uint32_t>::max();

// The key and value of the entry that starts at `offset` of `page`.
PagedEntry entry_at(const std::string& page, size_t offset) {
  const char* p = page.data() + offset;
  // An entry is a 4-byte little-endian key length, a 4-byte value length, then the key and value
  // bytes; nothing is bounds-checked, so `offset` must be an entry start recorded by `add`.
  uint32_t klen = util::load_le32(p);
  uint32_t vlen = util::load_le32(p + 4);
  return {std::string_view(p + 8, klen), std::string_view(p + 8 + klen, vlen)};
}

}  // namespace

PagedWriter PagedWriter::create(const std::string& path, uint64_t generation) {
  PagedWriter writer;
  if (int err = platform::open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0666, writer.file_))
    throw Error::io(err);
  writer.buffer_.reserve(kWriteBufferSize);
  // Room for the header, written last.
  writer.buffer_.assign(kHeaderSize, '\0');
  // Starting past the zeroed placeholder makes the first recorded page offset point just after the
  // header.
  writer.offset_ = kHeaderSize;
  writer.page_.reserve(kPageSize);
  writer.generation_ = generation;
  return writer;
}

PagedWriter::~PagedWriter() {
  // Only bytes still in `buffer_` are written, and the write's result is discarded.
  if (!finished_ && file_.is_open() && !buffer_.empty()) {
    // Best effort: the file is incomplete either way.
    platform::write_all(file_.fd(), buffer_.data(), buffer_.size());
  }
}

void PagedWriter::check_open() const {
  if (finished_ || !file_.is_open()) throw Error::invalid_argument("paged index writer is finished");
}

void PagedWriter::add(std::string_view key, std::string_view value) {
  check_open();
  if (has_last_) {
    // With `page_` empty the previous entry was flushed or came from `copy_page`, so the saved
    // copies stand in for it.
    PagedEntry last = page_.empty() ? PagedEntry{last_key_, last_value_} : entry_at(page_, page_last_entry_);
    int c = last.key.compare(key);
    // Ties on key fall back to value; an equal pair passes because neither compare is positive,
    // and after `copy_page` the empty saved value lets any entry with the same key through.
    if (c > 0 || (c == 0 && last.value.compare(value) > 0))
      throw Error::invalid_argument("paged index entries must be sorted");
  }
  // An entry takes 8 bytes plus its key and value; each length, and the page
  // data holding the entry, must fit 32 bits.
  if (key.size() > kMaxField || value.size() > kMaxField || key.size() + value.size() > kMaxField - 8)
    throw Error::invalid_argument("paged index entry too large");
  // The size check above keeps this at most 2^32 - 1, so a page holding one such entry still fits
  // the 32-bit length in `flush_page`.
  const size_t size = 8 + key.size() + value.size();
  // A non-empty page only takes an entry that fits: 4000 bytes held plus a 100-byte entry makes
  // 4100 > 4096, so the page is flushed first; an empty page takes any entry, which is how a page
  // can exceed `kPageSize`.
  if (!page_.empty() && page_.size() + size > kPageSize) flush_page();

  char lengths[8];
  util::store_le32(lengths, static_cast<uint32_t>(key.size()));
  util::store_le32(lengths + 4, static_cast<uint32_t>(value.size()));
  // Recorded before appending, so it points at this entry's length prefix.
  page_last_entry_ = page_.size();
  page_.append(lengths, 8);
  page_.append(key);
  page_.append(value);
  has_last_ = true;
  ++entry_count_;
}

void PagedWriter::flush_page() {
  if (page_.empty()) return;
  check_open();
  // The page count is later stored in a 32-bit header field.
  if (page_offsets_.size() >= kMaxField) throw Error::invalid_argument("paged index has too many pages");
  const std::string_view first_key = entry_at(page_, 0).key;
  const PagedEntry last = entry_at(page_, page_last_entry_);

  char header[16];
  // Page header: data length, CRC of the data alone, first key length, last key length.
  util::store_le32(header, static_cast<uint32_t>(page_.size()));
  util::store_le32(header + 4, util::crc32(page_));
  util::store_le32(header + 8, static_cast<uint32_t>(first_key.size()));
  util::store_le32(header + 12, static_cast<uint32_t>(last.key.size()));
  // The navigation CRC covers the header and both keys but not the entry data, which has its own
  // CRC.
  nav_crc_ = util::crc32(header, sizeof header, nav_crc_);
  nav_crc_ = util::crc32(first_key, nav_crc_);
  nav_crc_ = util::crc32(last.key, nav_crc_);

  // Taken before `append` advances `offset_`, so it names the page header's first byte.
  page_offsets_.push_back(offset_);
  append(header, sizeof header);
  append(first_key.data(), first_key.size());
  append(last.key.data(), last.key.size());
  append(page_.data(), page_.size());

  // The next entry's order check needs the last one after the page is gone.
  last_key_.assign(last.key);
  last_value_.assign(last.value);
  // `first_key` and `last` view `page_`, so every use of them comes before this clear.
  page_.clear();
  // 4 * 4096 = 16384 bytes; a page grown past that by one large entry gets fresh memory.
  if (page_.capacity() > 4 * kPageSize) {
    // An oversized entry grew the page; do not keep its memory.
    std::string().swap(page_);
    page_.reserve(kPageSize);
  }
}

void PagedWriter::copy_page(std::string_view page, std::string_view first_key,
                            std::string_view last_key) {
  check_open();
  // Flushing first keeps entries already added ahead of the copied page in file order.
  flush_page();
  if (page.size() < 16) internal::throw_corrupt("paged index: truncated page");
  const uint32_t data_len = util::load_le32(page.data());
  const uint32_t data_crc = util::load_le32(page.data() + 4);
  // Summed in 64 bits, so two key lengths near 2^32 cannot wrap; the data follows the 16-byte
  // header and both keys.
  const uint64_t data_off = 16 + uint64_t{util::load_le32(page.data() + 8)} + util::load_le32(page.data() + 12);
  // Written as a subtraction to avoid overflow: a 50-byte `page` with `data_off` 30 and `data_len`
  // 25 is refused, since 20 < 25.
  if (data_off > page.size() || page.size() - data_off < data_len)
    internal::throw_corrupt("paged index: truncated page");
  if (util::crc32(page.substr(data_off, data_len)) != data_crc)
    internal::throw_corrupt("paged index: page crc mismatch");
  if (page_offsets_.size() >= kMaxField) throw Error::invalid_argument("paged index has too many pages");

  // Same chain as `flush_page`, but the caller's key arguments are hashed, not the key bytes
  // inside `page`.
  nav_crc_ = util::crc32(page.data(), size_t{16}, nav_crc_);
  nav_crc_ = util::crc32(first_key, nav_crc_);
  nav_crc_ = util::crc32(last_key, nav_crc_);
  page_offsets_.push_back(offset_);
  // Only up to the end of the data; any bytes of `page` beyond it are dropped.
  append(page.data(), data_off + data_len);
  last_key_.assign(last_key);
  // An empty value compares lowest, so a later `add` with the same key as the page's last passes
  // the order check.
  last_value_.clear();
  has_last_ = true;
}

void PagedWriter::add_copied_entries(uint64_t n) {
  const uint64_t sum = entry_count_ + n;
  // On wraparound the count stays at 2^64 - 1 instead of restarting near zero.
  entry_count_ = sum < entry_count_ ? UINT64_MAX : sum;
}

void PagedWriter::finish() {
  check_open();
  try {
    flush_page();
    const uint64_t dir_off = offset_;
    char word[8];
    // The directory is the tag, each page's 8-byte offset in file order, then the 4-byte
    // navigation CRC, which covers the tag and offsets but not itself.
    append("DIR3", 4);
    nav_crc_ = util::crc32("DIR3", size_t{4}, nav_crc_);
    for (uint64_t page_offset : page_offsets_) {
      util::store_le64(word, page_offset);
      append(word, 8);
      nav_crc_ = util::crc32(word, size_t{8}, nav_crc_);
    }
    util::store_le32(word, nav_crc_);
    append(word, 4);

    // Header: magic, version 3, page size, generation, entry count, directory offset, page count
    // (below 2^32 - 1 by the page-count checks), then a CRC of the first 44 bytes.
    char header[kHeaderSize];
    std::memcpy(header, kMagic, 8);
    util::store_le32(header + 8, 3);
    util::store_le32(header + 12, kPageSize);
    util::store_le64(header + 16, generation_);
    util::store_le64(header + 24, entry_count_);
    util::store_le64(header + 32, dir_off);
    util::store_le32(header + 40, static_cast<uint32_t>(page_offsets_.size()));
    util::store_le32(header + 44, util::crc32(header, size_t{44}));

    // Everything buffered is written before the header goes in place at offset 0, so the header is
    // written only after the directory it points to.
    flush_buffer();
    if (int err = platform::pwrite_all(file_.fd(), header, sizeof header, 0)) throw Error::io(err);
    if (sync_) {
      if (int err = durable::sync_retry(file_.fd())) throw Error::io(err);
    }
  } catch (...) {
    finished_ = true;
    file_.close();
    throw;
  }
  finished_ = true;
  file_.close();
}

void PagedWriter::append(const void* data, size_t len) {
  if (buffer_.size() + len > kWriteBufferSize) {
    flush_buffer();
    // Data of at least 1 MiB goes straight to the file after the flush, keeping byte order;
    // smaller data starts the emptied buffer, e.g. 1,048,000 buffered plus 1,000 new flushes the
    // buffer and then holds only the 1,000.
    if (len >= kWriteBufferSize) {
      if (int err = platform::write_all(file_.fd(), data, len)) throw Error::io(err);
      offset_ += len;
      return;
    }
  }
  buffer_.append(static_cast<const char*>(data), len);
  offset_ += len;
}

void PagedWriter::flush_buffer() {
  if (buffer_.empty()) return;
  int err = platform::write_all(file_.fd(), buffer_.data(), buffer_.size());
  // Emptied even when the write fails, so those bytes are not written again by a later flush or
  // the destructor.
  buffer_.clear();
  if (err) throw Error::io(err);
}

}  // namespace vorlakdb::paged
