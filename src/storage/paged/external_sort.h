// Building paged index files from input that is not one sorted stream.
//
// `ExternalPagedWriter` is an external sort: it accepts entries in any order,
// buffers them within a memory budget, spills each full buffer as a sorted
// run file in a temporary directory, and finally merges every run into one
// paged index file (through `PagedWriter`) with exact duplicate entries
// removed. Entries with the same key and different values are all kept, in
// value order.
//
// When every entry fits the budget, `finish` writes the sorted buffer
// straight to the target and no run file is made.
//
// Run files ("paged-sort-{ULID}.run" for spilled buffers, "paged-merge-{ULID}
// .run" for the output of an intermediate merge pass) hold entries as
// u32 key length | u32 value length | key | value, in strictly ascending
// (key, value) order, with no header or checksum. They are never synced and
// are removed as soon as they are merged away, when `finish` ends (succeeding
// or failing) and when the builder is destroyed. The temporary directory
// itself is left in place. After a failure of the final merge the target file
// may be left incomplete; the caller, who writes under a temporary name,
// discards it.
//
// Memory: each buffered entry is charged its key length plus its value length
// plus 48 bytes; a buffer is spilled before its charge would pass the budget
// and as soon as it reaches it. The merge reads at most 32 run files at a
// time, through small buffers, so its memory does not depend on the input.
//
// `merge_paged_indexes_latest_value` merges open paged indexes into one file
// that holds each distinct key once, with the bytewise greatest value found
// for it.
//
// Everything here belongs to the calling thread. Not copyable.
#ifndef VORLAKDB_STORAGE_PAGED_EXTERNAL_SORT_H_
#define VORLAKDB_STORAGE_PAGED_EXTERNAL_SORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::paged {

// Reads one run file front to back, through a buffer of its own. Not
// copyable; movable.
class ExternalRunReader {
 public:
  static constexpr size_t kBufferSize = 64 << 10;

  // Opens `path` read-only. Throws Io.
  explicit ExternalRunReader(const std::string& path);
  ExternalRunReader(const ExternalRunReader&) = delete;
  ExternalRunReader& operator=(const ExternalRunReader&) = delete;
  ExternalRunReader(ExternalRunReader&&) noexcept = default;
  ExternalRunReader& operator=(ExternalRunReader&&) noexcept = default;

  // The next entry, or nothing at a clean end of the file. The views stay
  // valid until the next call. A file that ends inside a length field throws
  // Corrupt "truncated paged sort run"; one that ends inside a key or value,
  // and any read failure, throw Io.
  std::optional<PagedEntry> next();

 private:
  // Makes `need` bytes available from `pos_`; false when the file ends first.
  bool fill(size_t need);

  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

class ExternalPagedWriter {
 public:
  static constexpr uint64_t kEntryOverhead = 48;
  static constexpr size_t kMaxMergeInputs = 32;

  // A builder that will write `path` (stamped `generation`), keeping its run
  // files in `temp_dir`, which is created with any missing parents (mode 0777
  // before the umask). A budget of 0 counts as 1. The target is not touched
  // yet. Throws Io when the directory cannot be created.
  ExternalPagedWriter(std::string path, std::string temp_dir, uint64_t generation,
                      uint64_t budget_bytes);
  ExternalPagedWriter(const ExternalPagedWriter&) = delete;
  ExternalPagedWriter& operator=(const ExternalPagedWriter&) = delete;
  // Removes every remaining run file.
  ~ExternalPagedWriter();

  // Buffers a copy of (key, value); calls may come in any order. Throws the
  // Io error of a failed spill (the entries stay buffered).
  void add(std::string_view key, std::string_view value);

  // Spills the buffer as one sorted, deduplicated run file. `add` and `finish`
  // call it.
  void flush_run();

  // Changes the target's header stamp; for a builder whose stamp depends on
  // what its entries add up to. Only before `finish`.
  void set_generation(uint64_t generation) { generation_ = generation; }
  // Makes `finish` leave the target unsynced (PagedWriter::skip_sync).
  void skip_sync() { sync_ = false; }
  // Merges everything into the target, syncs it and removes every run file
  // (also when it fails). The builder is spent afterwards.
  void finish();

  // Removes every listed run file, ignoring removal errors.
  void cleanup();

  // Run files that exist and are not merged away, in creation order.
  const std::vector<std::string>& runs() const { return runs_; }
  // The charge of the buffered entries.
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  size_t buffered_entries() const { return entries_.size(); }

 private:
  // One buffered entry: its bytes (key then value) live in the arena; `head`
  // holds 8 key bytes, big-endian and zero-padded, so that most comparisons
  // of the sort touch nothing else: the 8 after the prefix every buffered
  // key shares, filled in when the buffer is sorted.
  struct Buffered {
    uint64_t head;
    const char* data;
    uint32_t key_len;
    uint32_t value_len;
  };

  static PagedEntry view_of(const Buffered& b) {
    return PagedEntry{std::string_view(b.data, b.key_len), std::string_view(b.data + b.key_len, b.value_len)};
  }
  // Sorts the buffered entries by (key, value).
  void sort_buffer();
  // Gives each distinct buffered entry, in buffer order, to `sink.add`.
  template <typename Sink>
  void emit_buffer(Sink& sink) const;
  // Copies `len` bytes into the arena and returns where they are.
  char* arena_alloc(size_t len);
  // Forgets the buffered entries, keeping the arena for reuse.
  void reset_buffer();
  // Frees every buffered byte.
  void release_buffer();
  void merge_pass();
  std::string new_run_path(std::string_view stem) const;

  std::string path_;
  std::string temp_dir_;
  uint64_t generation_;
  uint64_t budget_bytes_;
  uint64_t buffered_bytes_ = 0;
  std::vector<Buffered> entries_;
  // Arena blocks in use order; `block_` is the one being filled.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_ = 0;
  size_t block_used_ = 0;
  // Entries too large for a block, each in an allocation of its own.
  std::vector<std::unique_ptr<char[]>> large_;
  std::vector<std::string> runs_;
  bool sync_ = true;
  bool finished_ = false;
};

// Writes `path` (stamped `generation`) holding every distinct key of
// `inputs` once, with the bytewise greatest value found for it across all
// inputs and within each. The order of the inputs does not matter. Errors of
// the input cursors and of the writer propagate; the target may then be left
// incomplete.
void merge_paged_indexes_latest_value(const std::string& path,
                                      std::span<const std::shared_ptr<const PagedIndex>> inputs,
                                      uint64_t generation);

}  // namespace vorlakdb::paged

#endif  // VORLAKDB_STORAGE_PAGED_EXTERNAL_SORT_H_
