// WAL commit records, the scan of one WAL file, and the validation of the
// chain of WAL files a manifest requires.
//
// Every commit is one record appended to the live WAL file ("wal/000042.wal")
// before the commit becomes visible. A WAL file has no header: records follow
// each other from offset 0. Integers are little-endian.
//
//   record: version u64 | entry count u32 | entries | crc u32
//           (the CRC-32 covers every byte before it)
//   entry:  kind u8 (1 = put, 2 = delete) | u16 table length + UTF-8 |
//           u16 id length + UTF-8 | u32 payload length + payload
//
// Identity high-water marks travel in the same record as puts into the
// reserved pseudo-table `kIdentityTable` (a zero byte, then
// "vorlakdb_identity"): id = the user table, payload = the mark as i64. The
// encoder writes the changes first, then the marks; the parser accepts any
// order.
//
// Parsing distinguishes a record, an incomplete record (the bytes end before
// the record does: possibly a torn write) and damage (a text starting
// "wal: "). The scan of a file uses this to tell a torn tail, which is not an
// error, from damage before the end, which is.
//
// Record payloads are opaque bytes here. Decoded records do not copy them:
// names and payloads are views into the parsed bytes, which the caller keeps
// alive while it uses the records (the open sequence replays a file straight
// from the buffer it read).
#ifndef VORLAKDB_STORAGE_WAL_H_
#define VORLAKDB_STORAGE_WAL_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/bytes.h"

namespace vorlakdb::wal {

inline constexpr uint8_t kKindPut = 1;
inline constexpr uint8_t kKindDelete = 2;
// The reserved pseudo-table of identity marks: 18 bytes, the first one zero.
inline constexpr std::string_view kIdentityTable{"\0vorlakdb_identity", 18};
// Version and entry count.
inline constexpr size_t kRecordHeaderSize = 12;
// A record with no entries: version, count, CRC.
inline constexpr size_t kMinRecordSize = 16;

// "000042.wal": the id zero-padded to at least six digits.
std::string wal_file_name(uint32_t id);
// "{db_dir}/wal".
std::string wal_dir(std::string_view db_dir);
// "{db_dir}/wal/{wal_file_name(id)}".
std::string wal_path(std::string_view db_dir, uint32_t id);

// One change of a commit: a put (with a payload) or a delete (without).
// The encoder reads these; decoded ones are views into the record's bytes.
struct WalChange {
  std::string_view table;
  std::string_view id;
  std::optional<std::string_view> payload;  // absent for a delete
  bool operator==(const WalChange&) const = default;
};

// One identity high-water mark: a user table and the highest identity value
// in use for it.
struct IdentityMark {
  std::string_view table;
  int64_t value = 0;
  bool operator==(const IdentityMark&) const = default;
};

// Walks the entries of a record that parsed cleanly, yielding the ones of
// one sort: `WalChange` (entries of user tables) or `IdentityMark` (entries
// of the pseudo-table). A forward iterator over views into the record.
template <typename T>
class EntryIterator {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using pointer = const T*;
  using iterator_category = std::forward_iterator_tag;

  EntryIterator() = default;
  // `at` and `end` delimit the entries of a record that parsed cleanly.
  EntryIterator(const char* at, const char* end) : next_(at), end_(end) { advance(); }

  const T& operator*() const { return current_; }
  const T* operator->() const { return &current_; }
  EntryIterator& operator++() {
    advance();
    return *this;
  }
  EntryIterator operator++(int) {
    EntryIterator old = *this;
    advance();
    return old;
  }
  bool operator==(const EntryIterator& other) const { return at_ == other.at_; }

 private:
  void advance();

  const char* at_ = nullptr;  // start of the current entry; `end_` when done
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  T current_{};
};

template <typename T>
class EntryRange {
 public:
  EntryRange(const char* begin, const char* end, size_t count)
      : begin_(begin), end_(end), count_(count) {}
  EntryIterator<T> begin() const { return EntryIterator<T>(begin_, end_); }
  EntryIterator<T> end() const { return EntryIterator<T>(end_, end_); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const char* begin_;
  const char* end_;
  size_t count_;
};

// A commit record that parsed cleanly: its version and a view of its bytes,
// from the version through the CRC. Its changes and identity marks are
// decoded while they are iterated, as views into those bytes, so a record
// (like everything taken from it) lives no longer than the parsed bytes.
// Scanning a file therefore copies no names or payloads and allocates
// nothing per record.
struct WalRecord {
  uint64_t version = 0;
  std::string_view bytes;
  uint32_t change_count = 0;
  uint32_t mark_count = 0;

  // The changes, in record order.
  EntryRange<WalChange> changes() const { return {entries_begin(), entries_end(), change_count}; }
  // The identity high-water marks, in record order.
  EntryRange<IdentityMark> identity_high_water() const {
    return {entries_begin(), entries_end(), mark_count};
  }
  bool operator==(const WalRecord&) const = default;

 private:
  // A default record (no bytes) has no entries.
  const char* entries_begin() const {
    return bytes.size() < kMinRecordSize ? bytes.data() : bytes.data() + kRecordHeaderSize;
  }
  const char* entries_end() const {
    return bytes.size() < kMinRecordSize ? bytes.data() : bytes.data() + bytes.size() - 4;
  }
};

// The scan of one WAL file; its records are views into the scanned bytes.
struct WalScan {
  std::vector<WalRecord> records;     // the valid prefix, in file order
  std::optional<std::string> damage;  // set when the file is damaged before its end
  uint64_t valid_end = 0;             // where the valid prefix ends
  bool complete = true;               // every byte belongs to a valid record
};

// Encodes one commit record. Throws InvalidArgument on a storage limit
// (names over 65535 bytes, payloads over 4294967295 bytes, more than
// 4294967295 entries), for a change into the reserved pseudo-table, and for
// an identity mark that is not positive (the parser would take such a record
// for damage, and a last record of a file for a torn tail).
std::string encode_commit(uint64_t version, std::span<const WalChange> changes,
                          std::span<const IdentityMark> marks);
// The same into a reused buffer (cleared first; its capacity is kept).
void encode_commit_into(std::string& out, uint64_t version, std::span<const WalChange> changes,
                        std::span<const IdentityMark> marks);

// Builds one commit record without identity marks entry by entry, in a
// caller's buffer, with each put's payload written straight into the
// record by the caller: for a commit whose record doubles as the buffer its
// payloads are kept in. The finished bytes are those `encode_commit` gives
// for the same changes, with version 0. Each call checks the limits of
// what it adds and throws `encode_commit`'s InvalidArgument errors; the
// buffer is then unusable. Not copyable.
class CommitRecordBuilder {
 public:
  // Clears `out` (keeping its capacity) and writes the record's header.
  // `out` must outlive the builder and change only through it and the
  // payloads appended between `begin_put` and `end_put`.
  explicit CommitRecordBuilder(std::string& out);
  CommitRecordBuilder(const CommitRecordBuilder&) = delete;
  CommitRecordBuilder& operator=(const CommitRecordBuilder&) = delete;

  // The bytes an entry adds besides its table name, id and payload.
  static constexpr size_t kEntryOverhead = 9;

  // Starts a put; its payload is everything appended to the buffer until
  // `end_put`.
  void begin_put(std::string_view table, std::string_view id);
  void end_put();
  void add_delete(std::string_view table, std::string_view id);
  // Writes the entry count and the CRC; the record is complete.
  void finish();

 private:
  void begin_entry(uint8_t kind, std::string_view table, std::string_view id);

  std::string& out_;
  uint64_t count_ = 0;
  size_t payload_start_ = 0;
};

// Overwrites the version of an encoded record and its CRC. A record shorter
// than 12 bytes is a programming error (std::logic_error). The record's own
// CRC is trusted: a large record is re-stamped without reading its entries.
void set_encoded_commit_version(std::string& record, uint64_t version);
void set_encoded_commit_version(char* record, size_t len, uint64_t version);

enum class ParseStatus : uint8_t { kOk, kIncomplete, kDamage };

// A parse outcome: a value when `status` is kOk, the text when kDamage.
template <typename T>
struct Parsed {
  ParseStatus status = ParseStatus::kIncomplete;
  T value{};
  std::string damage;
  bool ok() const { return status == ParseStatus::kOk; }
};

// Parses the record at `cursor`, which must equal `record_start`. On success
// the cursor rests after the record's CRC; the record's names and payloads
// are views into `data`. Never throws an Error.
Parsed<WalRecord> parse_record(std::string_view data, size_t& cursor, size_t record_start);
// The record would point into a temporary.
Parsed<WalRecord> parse_record(std::string&& data, size_t& cursor, size_t record_start) = delete;

// A u16 length and that many UTF-8 bytes at `cursor`, copied out; the
// cursor moves past them. Incomplete when the bytes end; damage
// "wal: invalid utf8".
Parsed<std::string> read_short_str(std::string_view data, size_t& cursor);

// Scans a whole WAL file; the records are views into `data`. Versions must
// strictly increase within the file. A record that fails to parse is damage
// when a later offset holds a whole record of a higher version, and a torn
// tail (no damage) otherwise. Never fails.
WalScan scan_wal(std::string_view data);
// The records would point into a temporary.
WalScan scan_wal(std::string&& data) = delete;

// Reads the whole file at `path` into `out` with one positioned read; `out`
// keeps its capacity, so one buffer serves file after file. Throws Io.
void read_wal_file(const std::string& path, std::string& out);

// Checks the WAL files of `db_dir` against a manifest: the ids from
// min(wal_id, required_wal_id) on must form an unbroken run that reaches
// max(wal_id, required_wal_id); no file may be damaged; only the last file
// holding records may end torn; and the records above `committed_version`
// must continue it one version at a time. `wal_id` is the first file to
// replay, `required_wal_id` the last file the chain must reach. Returns the
// sorted ids from the lower bound on. Throws Io (listing or reading) or
// Corrupt.
std::vector<uint32_t> validate_wal_chain(const std::string& db_dir, uint32_t required_wal_id,
                                         uint32_t wal_id, uint64_t committed_version);

// Entry layout: kind u8 | u16 length + table | u16 length + id |
// u32 length + payload. The record was checked when it parsed.
template <typename T>
void EntryIterator<T>::advance() {
  while (next_ < end_) {
    const char* const start = next_;
    const char* p = start;
    const uint8_t kind = static_cast<uint8_t>(p[0]);
    const uint16_t table_len = util::load_le16(p + 1);
    const std::string_view table(p + 3, table_len);
    p += 3 + table_len;
    const uint16_t id_len = util::load_le16(p);
    const std::string_view id(p + 2, id_len);
    p += 2 + id_len;
    const uint32_t payload_len = util::load_le32(p);
    const char* payload = p + 4;
    next_ = payload + payload_len;
    const bool is_mark = table == kIdentityTable;
    if constexpr (std::is_same_v<T, IdentityMark>) {
      if (!is_mark) continue;
      current_ = IdentityMark{id, static_cast<int64_t>(util::load_le64(payload))};
    } else {
      if (is_mark) continue;
      current_ = WalChange{table, id, std::nullopt};
      if (kind == kKindPut) current_.payload = std::string_view(payload, payload_len);
    }
    at_ = start;
    return;
  }
  at_ = end_;
}

}  // namespace vorlakdb::wal

#endif  // VORLAKDB_STORAGE_WAL_H_
