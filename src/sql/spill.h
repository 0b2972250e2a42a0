// Query spill files: the temporary files in which SQL execution keeps rows
// that do not fit a statement's working memory (sorted runs, hash
// partitions).
//
// All of them lie in the query spill directory: `memory.spill_directory`
// when the open options set it, else the system temporary directory joined
// with "vorlakdb-query-spill". The directory is created on demand, with its
// parents, and never removed. Every file name carries a fresh ULID, so
// statements that share the directory never collide.
//
// The files are private scratch: created with O_EXCL (never through an
// existing name or a planted link) and mode 0600, never synced, never read
// by another statement or process, and removed by the operator that made
// them on every exit path, through its `SpillFiles`. They carry no header,
// version or checksum.
//
// A file is a sequence of spill frames: u32 little-endian payload length,
// then the payload. Two payloads are defined here:
//   named record: u32 column count, then per column u32 name length, the
//     name (UTF-8) and the value in the `encode_value` encoding;
//   joined row: u32 slot count, then per slot a presence byte (non-zero:
//     present) followed, when present, by the slot's named record.
//
// `SpillFrameReader` reads frames back through a 4096-byte buffer. Before it
// allocates a payload it compares the frame's length with the bytes left in
// the file, so a damaged length cannot make it allocate more than the file
// holds. Every file I/O goes through the platform layer.
#ifndef VORLAKDB_SQL_SPILL_H_
#define VORLAKDB_SQL_SPILL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "sql/rows.h"

namespace vorlakdb::sql::exec::spill {

// The query spill directory of the database's memory options.
std::string spill_directory(const memory::MemoryOptions& memory);

// Creates `dir` (mode 0700) and its missing parents (0777 before the
// umask). An existing `dir` is accepted only when it is a real directory
// owned by the effective user and not writable by group or others; else Io
// "query spill directory <dir> is a symbolic link" / "belongs to another
// user" / "is writable by group or others", or ENOTDIR for any other kind
// of file. Io on any other failure.
void create_spill_directory(const std::string& dir);

// `dir`/`prefix``ULID`".run".
std::string spill_file_path(const std::string& dir, std::string_view prefix);

// Creates a new spill file for writing: write-only, O_EXCL, mode 0600.
// Io on failure (also when the name exists).
platform::File create_spill_file(const std::string& path);

// The files one operator created, removed in registration order when the
// list is dropped; a failed removal (also of a file never created) is
// ignored. Register a path before creating its file. Not copyable; movable.
class SpillFiles {
 public:
  SpillFiles() = default;
  SpillFiles(SpillFiles&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  SpillFiles& operator=(SpillFiles&& other) noexcept;
  SpillFiles(const SpillFiles&) = delete;
  SpillFiles& operator=(const SpillFiles&) = delete;
  ~SpillFiles() { remove_all(); }

  void add(std::string path) { paths_.push_back(std::move(path)); }
  const std::vector<std::string>& paths() const { return paths_; }
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // Takes the list out, leaving this one empty; the caller now owns the
  // removal of those files (see `remove_files`).
  std::vector<std::string> take();
  // Removes every listed file now and empties the list.
  void remove_all();

 private:
  std::vector<std::string> paths_;
};

// Removes each of `paths`, ignoring failures.
void remove_files(const std::vector<std::string>& paths);

// Appends the named record of `record`. Sql "too many columns in temporary
// query row", Sql "column name too large for temporary query row".
void encode_spill_record(const db::Record& record, std::string& out);

// Write one frame (length, then payload) of a named record or of a joined
// row to `fd`; return payload length + 4. Sql "one query row is too large
// to spill" when the payload passes 4 GiB - 1 (nothing is written); the
// errors of `encode_spill_record`; Io when a write fails.
uint64_t write_spill_record(int fd, const db::Record& record);
uint64_t write_spill_exec_row(int fd, const JoinedRow& row);

// Writes one frame whose payload is `payload`; the size check as above.
uint64_t write_spill_frame(int fd, std::string_view payload);

// Decodes one named record at `pos` and advances `pos` past it. A name that
// occurs twice keeps the later value. Corrupt on damage.
db::Record decode_spill_record(std::string_view bytes, size_t& pos);

// Decodes a joined-row payload (the whole of `payload`). Corrupt on damage.
JoinedRow decode_spill_exec_row(std::string_view payload);

// ---- Payloads read in place
//
// The hash join needs a row's key before its records, and its records only
// when the row joins: these read a payload's bytes where they lie.

// `decode_spill_record` into `out`, reusing the names and values `out`
// already holds: a record with the columns of the last one is refilled
// without allocating (beyond a longer text). The same record and errors.
void decode_spill_record_into(std::string_view bytes, size_t& pos, db::Record& out);

// `decode_spill_exec_row` into `records` (one per slot, kept from row to row
// and reused as above) and `slots` (the row: a pointer into `records` per
// present slot, null per absent one). The same errors.
void decode_spill_exec_row_into(std::string_view payload, std::vector<db::Record>& records,
                                std::vector<const db::Record*>& slots);

// The encoded value of `column` in the named record at `pos` (of the later
// entry when a name occurs twice, as decoding keeps it), nothing when the
// record lacks it; advances `pos` past the record. Corrupt when the record's
// framing is damaged.
std::optional<std::string_view> spill_record_value(std::string_view bytes, size_t& pos,
                                                   std::string_view column);

// The encoded value of `column` in slot `slot` of a joined-row payload;
// nothing when the row has no such slot, the slot is absent or its record
// lacks the column. Corrupt when the framing up to there is damaged.
std::optional<std::string_view> spill_row_value(std::string_view payload, uint32_t slot,
                                                std::string_view column);

// `record_bytes` of the record `decode_spill_record` gives for the named
// record at `pos`, without building it (but for Json and Vector values);
// advances `pos` past the record. Corrupt on damaged framing.
uint64_t spill_record_estimate(std::string_view bytes, size_t& pos);

// Reads the frames of one spill file in order. Not copyable; movable.
class SpillFrameReader {
 public:
  static constexpr size_t kDefaultBuffer = 4096;

  // Opens `path` read-only. Io on failure.
  explicit SpillFrameReader(const std::string& path, size_t buffer_size = kDefaultBuffer);
  SpillFrameReader(SpillFrameReader&&) noexcept = default;
  SpillFrameReader& operator=(SpillFrameReader&&) noexcept = default;
  SpillFrameReader(const SpillFrameReader&) = delete;
  SpillFrameReader& operator=(const SpillFrameReader&) = delete;

  // The next frame's payload into `payload`; false at the clean end of the
  // file. Corrupt "truncated query spill frame" when the file ends inside a
  // length field; Io "failed to fill whole buffer" when the payload runs
  // past the end of the file (checked before the payload is allocated).
  bool next_frame(std::string& payload);
  std::optional<db::Record> next_record();
  std::optional<JoinedRow> next_exec_row();
  // `next_frame` without a copy where it can: the payload viewed in the
  // read buffer when the whole frame lies there, else copied into the
  // reader. Valid until the next read; nothing at the clean end. The same
  // reads of the file and the same errors.
  std::optional<std::string_view> next_frame_view();

 private:
  // Copies up to `len` bytes from the buffer and the file; returns how many.
  size_t read(char* dst, size_t len);

  platform::File file_;
  uint64_t remaining_ = 0;  // bytes of the file not yet handed out
  std::vector<char> buffer_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  std::string frame_;  // a frame `next_frame_view` could not view in place
};

}  // namespace vorlakdb::sql::exec::spill

#endif  // VORLAKDB_SQL_SPILL_H_
