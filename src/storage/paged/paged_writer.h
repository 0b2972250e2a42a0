// PagedWriter: writes one paged index file (format version 3; the format is
// described in paged_index.h) from entries given in sorted order.
//
// The writer streams: entries are cut into pages of at most 4096 bytes of
// entry data (an entry larger than that forms a page by itself), each page is
// written once full, and the directory, the navigation CRC and the header are
// written by `finish`, which then syncs the file (the full-sync control,
// retried while interrupted, whatever the process-wide full-sync flag says)
// and closes it. The containing directory is not synced: callers write under
// a temporary name, rename the file into place and sync the directory
// themselves.
//
// Entries must arrive in non-decreasing (key, value) order; equal pairs are
// kept. Keys, values and a page's entry data are each limited to 2^32 - 1
// bytes.
//
// A writer dropped without `finish` flushes what it buffered and closes the
// file, which keeps a zeroed header and is refused by the reader with
// "paged index: bad header"; the caller removes it.
//
// A writer belongs to one thread. Not copyable; movable.
#ifndef VORLAKDB_STORAGE_PAGED_PAGED_WRITER_H_
#define VORLAKDB_STORAGE_PAGED_PAGED_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace vorlakdb::paged {

class PagedWriter {
 public:
  static constexpr uint32_t kPageSize = 4096;
  static constexpr size_t kWriteBufferSize = 1 << 20;

  // Creates (or truncates) `path`, mode 0666 before the umask. Throws Io.
  static PagedWriter create(const std::string& path, uint64_t generation);

  PagedWriter(const PagedWriter&) = delete;
  PagedWriter& operator=(const PagedWriter&) = delete;
  PagedWriter(PagedWriter&&) noexcept = default;
  PagedWriter& operator=(PagedWriter&&) noexcept = default;
  ~PagedWriter();

  // Appends one entry. Throws InvalidArgument "paged index entries must be
  // sorted" when (key, value) sorts before the previous entry, and
  // "paged index entry too large" when it exceeds the format's limits; in
  // both cases nothing is added and the writer stays usable. Throws Io when
  // writing a full page fails; the writer must then be abandoned.
  void add(std::string_view key, std::string_view value);

  // Writes the page being filled, if any. `add` and `finish` call it.
  void flush_page();

  // Appends a whole page of another version-3 file byte for byte, as if this
  // writer had cut it: `page` runs from the page's 16-byte header through its
  // data, `first_key` and `last_key` are the keys its header names. The
  // page's data CRC is checked first (Corrupt "paged index: page crc
  // mismatch"; "paged index: truncated page" when `page` is shorter than its
  // header says). The caller keeps the file sorted: every entry added or
  // copied afterwards must sort after the page's last key. Writes the page
  // being filled first. Throws Io as `add` does.
  void copy_page(std::string_view page, std::string_view first_key, std::string_view last_key);

  // Adds `n` to the entry count (stopping at 2^64 - 1): the entries of
  // copied pages.
  void add_copied_entries(uint64_t n);

  // Writes the last page, the directory and the header, syncs and closes the
  // file. The writer is spent afterwards, whether it succeeds or throws.
  void finish();

  // Makes `finish` leave the file unsynced: for private scratch files that
  // never need to survive a crash.
  void skip_sync() { sync_ = false; }

  uint64_t entry_count() const { return entry_count_; }

 private:
  PagedWriter() = default;

  // Appends to the write buffer, writing it out when full.
  void append(const void* data, size_t len);
  void flush_buffer();
  void check_open() const;

  platform::File file_;
  std::string buffer_;  // pending output bytes
  uint64_t offset_ = 0;  // file offset of the next byte appended

  // Entry data of the page being filled. Its first entry starts at offset 0;
  // the last one at `page_last_entry_`.
  std::string page_;
  size_t page_last_entry_ = 0;

  // The previous entry when it is no longer in `page_` (after a flush).
  std::string last_key_;
  std::string last_value_;
  bool has_last_ = false;

  std::vector<uint64_t> page_offsets_;
  uint32_t nav_crc_ = 0;
  uint64_t generation_ = 0;
  uint64_t entry_count_ = 0;
  bool sync_ = true;
  bool finished_ = false;
};

}  // namespace vorlakdb::paged

#endif  // VORLAKDB_STORAGE_PAGED_PAGED_WRITER_H_
