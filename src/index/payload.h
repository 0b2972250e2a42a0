// Record payloads: the stored form of one version of one record, and the
// readers that fetch a stored version's payload from memory or from a
// segment file.
//
// Layout (little-endian):
//   u16 column count
//   per column: u16 name length | name (UTF-8) | encoded value (tags 0-11)
// Nothing follows the last column. The record's table and id are not part
// of the payload; they travel beside it as the key of its WAL change or
// segment entry.
//
// Writing lists every column of the table's schema once, in schema order; a
// column the record does not mention is written as Null, names that are not
// columns are dropped. With a blob sink, a Blob value at or above the sink's
// threshold goes to a blob file and the payload holds a blob reference
// (tag 11) instead. Reading gives a map ordered by column name; readers take
// columns by name and never rely on the stored order.
//
// Errors: decoding and walking failures throw Corrupt with unprefixed texts
// ("unexpected end of data", "unexpected end of record", "invalid utf8 in
// column name", "duplicate column '{}' in record payload", "trailing bytes
// in record payload", and the value decoder's own); storage limits throw
// InvalidArgument; a failed positioned read of a segment throws Io; blob file
// failures are those of the blob module. Nothing is retried.
#ifndef VORLAKDB_INDEX_PAYLOAD_H_
#define VORLAKDB_INDEX_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/primary_entry.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/blob.h"
#include "value/value.h"

namespace vorlakdb::db {

// Bytewise order of column names (a proper prefix first), the order of a
// `Record`.
inline bool column_name_less(std::string_view a, std::string_view b) {
  // Names are short: a byte loop beats a call into memcmp.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 32) return a < b;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// A record: a map from column name to value, ordered by name, each name
// once. It is what decoding a payload gives and what encoding one takes.
//
// The interface follows std::map (find, at, operator[], try_emplace,
// insert_or_assign, erase, ordered iteration over (name, value) pairs), but
// the entries live in one vector sorted by name: a decoded record costs one
// allocation besides its values, and a lookup scans a small record or
// binary-searches a larger one, in contiguous memory. Unlike std::map, inserting or erasing
// invalidates iterators and references into the record. Names must not be changed through an
// iterator.
class Record {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Record() = default;
  // Like std::map, the first of two equal names wins.
  Record(std::initializer_list<value_type> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The value of `name`; throws std::out_of_range when absent.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;
  // The value of `name`, inserted as Null when absent.
  Value& operator[](std::string_view name);

  // Inserts when `name` is absent; the bool tells whether it did.
  std::pair<iterator, bool> try_emplace(std::string name, Value value);
  std::pair<iterator, bool> emplace(std::string name, Value value) {
    return try_emplace(std::move(name), std::move(value));
  }
  // Inserts, or replaces the value of an existing name.
  std::pair<iterator, bool> insert_or_assign(std::string name, Value value);

  size_t erase(std::string_view name);
  iterator erase(const_iterator pos) { return entries_.erase(pos); }

  // Appends `entry`, whose name must sort after every name already in the
  // record: builds a record in name order without a search or a shift (with
  // `reserve`, without a reallocation either). Throws std::logic_error, and
  // leaves the record and `entry` as they were, when the name does not sort
  // after the last name.
  void append_in_order(value_type&& entry) {
    if (!entries_.empty() && !column_name_less(entries_.back().first, entry.first)) {
      throw std::logic_error("record entry '" + entry.first + "' appended out of name order");
    }
    entries_.push_back(std::move(entry));
  }

  bool operator==(const Record& other) const { return entries_ == other.entries_; }

 private:
  // The first entry whose name is not less than `name`.
  const_iterator lower_bound(std::string_view name) const;
  iterator lower_bound(std::string_view name);

  static constexpr size_t kLinearFindLimit = 16;

  // The decoders build records straight into `entries_`.
  friend struct RecordEntriesAccess;

  std::vector<value_type> entries_;
};

// One record as reads return it: the record id and the columns.
using RecordRow = std::pair<std::string, Record>;

inline constexpr size_t kMaxStoredColumns = 65535;
inline constexpr size_t kMaxStoredNameLength = 65535;

// ---------------------------------------------------------------------------
// Encoding

// Appends one payload for `record` to `out` (which may already hold other
// payloads). With a sink, large Blob values go to blob files. Throws
// InvalidArgument "record has more than 65535 stored columns" (nothing
// appended), "column name exceeds the 65535-byte storage limit" or "blob
// reference name exceeds 65535 bytes", and the sink's Io errors; after a
// failure `out` holds a partial payload and the caller discards it.
void encode_record_ordered_into(std::string& out, std::span<const schema::Column> columns,
                                const Record& record, blob::BlobSink* sink);

// The same, with `values[i]` the value of `columns[i]` (the two spans have
// the same length; a missing value is the caller's Null). For callers that
// hold a record by schema position.
void encode_record_values_into(std::string& out, std::span<const schema::Column> columns,
                               std::span<const Value> values, blob::BlobSink* sink);

// A new buffer holding the payload, allocated once at its computed size (an
// estimate of 64 bytes for a Json value); no blob sink.
std::string encode_record_ordered(std::span<const schema::Column> columns, const Record& record);
// The same for a record held by schema position, as
// `encode_record_values_into` takes it.
std::string encode_record_values(std::span<const schema::Column> columns, std::span<const Value> values);

// ---------------------------------------------------------------------------
// Decoding and walking

// Decodes a whole payload. Blob references are read through `blobs_dir`;
// without one (nullptr) they fail. Each thread remembers the column layouts
// (names and their order) of the last few payloads it decoded, a few KiB at
// most, so that payloads of one table are not sorted by name one by one.
Record decode_record(std::string_view bytes, const std::string* blobs_dir);

// Decodes a whole payload as `decode_record` does, with the column "id" set
// to Text(id) (replacing a stored "id"): a record of a table without an "id"
// column as reads return it. Fails exactly as `decode_record` does.
Record decode_record_with_id(std::string_view bytes, const std::string* blobs_dir,
                             std::string_view id);

// Decodes a whole payload into `record` as `decode_record` (with `id`, as
// `decode_record_with_id`) does, reusing the storage `record` holds: when it
// already has exactly the names the result needs and the payload's names
// come in the order of the layout this thread decoded last (the usual case
// for a record refilled from the rows of one table), each value is
// overwritten in place and a Text or Blob value keeps its string's capacity;
// otherwise the record is rebuilt. For readers that refill the same rows
// batch after batch. Fails exactly as `decode_record` does, leaving `record`
// holding unspecified columns.
void decode_record_reusing(std::string_view bytes, const std::string* blobs_dir,
                           std::optional<std::string_view> id, Record& record);

// Decodes a whole payload by schema position: `values[i]` receives the
// stored value of `columns[i]`, or Null when the payload lacks that column;
// entries whose names are not columns are dropped. Returns how many columns
// the payload holds. Fails exactly as `decode_record` does. For readers that
// work on rows by column position: no names are copied and nothing is
// reordered. `values` has one slot per column.
size_t decode_record_values(std::string_view bytes, std::span<const schema::Column> columns,
                            const std::string* blobs_dir, std::span<Value> values);

// Reads one name field (u16 length and UTF-8 bytes) at `pos`, borrowing the
// name from `bytes` and moving `pos` past it.
std::string_view read_payload_name(std::string_view bytes, size_t& pos);

// Appends the name of every blob reference in the payload to `names`, in
// column order. Reads no blob file, does not check names for UTF-8, and
// ignores bytes after the last column.
void scan_payload_blob_refs(std::string_view bytes, std::vector<std::string>& names);

struct ColumnRename {
  std::string_view from;
  std::string_view to;
};

// A new payload without the column `drop` and with `rename->to` in place of
// `rename->from`; every value is copied byte for byte (blob references stay
// references) and the stored order is kept. Bytes after the last column are
// not copied. The walk's failures are Corrupt; a new name of 65,536 bytes or
// more is InvalidArgument.
std::string rewrite_payload_columns(std::string_view bytes, std::optional<ColumnRename> rename,
                                    std::optional<std::string_view> drop);

// One column to compare in place: its name, the value to compare with and,
// when known, the column's position in the table's schema (where the column
// usually sits in the payload).
struct ColumnProbe {
  std::string_view name;
  const Value& value;
  std::optional<size_t> position;
};

// Whether the payload's value of the probe's column equals the probe's value
// (the answer of decoding and comparing with ==). An absent column equals
// nothing, not even Null.
bool encoded_record_column_eq(std::string_view bytes, const ColumnProbe& probe,
                              const std::string* blobs_dir);

// Decodes the payload's value of the probe's column (its `value` is not
// read) into `out`, or sets `out` to Null when the payload lacks the
// column: the value decoding the whole payload would give that column. The
// rest of the payload is walked over, not decoded. Fails as `decode_record`
// does on what it reads.
void decode_record_column(std::string_view bytes, std::string_view name,
                          std::optional<size_t> position, const std::string* blobs_dir, Value& out);

// ---------------------------------------------------------------------------
// Decoding some columns

// The columns a reader wants from the payloads of one table, worked out once
// (per statement, not per row) from the table's schema: `decode` fills a
// record holding exactly those names, in name order, and walks over the
// encoded bytes of every other column without decoding them.
//
// A payload laid out as the schema says (its column count is the schema's
// and each wanted column's name is where the schema places it) is read in
// one pass that stops after the last wanted column in schema order. That
// pass checks the framing of the entries it goes through (name lengths,
// value tags and sizes; no trailing bytes when it reaches the end) and
// decodes the wanted values in full (text checked for UTF-8, JSON parsed);
// the names and values of the other columns are only measured, and the
// entries after the last wanted one are not read, so damage there (or a
// non-UTF-8 unwanted name or value, or an unwanted name repeated) goes
// unnoticed. Any other payload (another layout,
// a blob reference, damage the pass meets) is decoded whole with
// `decode_record`, so that it gives the wanted values a whole decode gives
// (Null for a column it lacks) and fails exactly as `decode_record` does.
//
// Copyable; `decode` may run on several threads at once.
class ColumnSelection {
 public:
  // `columns`: the table's columns in schema order. `wanted`: the names to
  // decode, each once, in any order; a name that is not a column reads as
  // the record id when `implicit_id` (the table has no "id" column and "id"
  // is wanted), and as the payload has it otherwise.
  ColumnSelection(std::span<const schema::Column> columns, std::span<const std::string_view> wanted,
                  bool implicit_id);

  // How many names the records hold, and the names, in name order (the
  // order of a record's entries and of `locate`'s slots).
  size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }

  // Makes `record` hold exactly the wanted names, in name order, each Null.
  void prepare(Record& record) const;
  // Whether `record` holds exactly the wanted names, in name order (as
  // `prepare` leaves it, and `decode` keeps it).
  bool prepared(const Record& record) const;
  // The slot (name order) that reads as the record id, or -1.
  int32_t id_slot() const { return id_slot_; }

  // Where the wanted columns' values lie in a payload laid out as the schema
  // says: `at[slot]` receives the position of the encoded value (its tag
  // byte) of the wanted name at `slot` (name order), for each wanted name
  // that is a column of the schema; the value's bytes are all there and its
  // tag is a plain one (0-10). The walk is the one-pass read of `decode`,
  // with nothing decoded. False, with `at` unspecified, for any other
  // payload: `decode` it instead. `at` has one entry per wanted name.
  bool locate(std::string_view bytes, std::span<size_t> at) const;

  // Overwrites the values of `record`, which `prepare` set up, with the
  // payload's values of the wanted columns (Null for one it lacks), and the
  // implicit id's with Text(id). Blob references are read through
  // `blobs_dir`. Fails as described above, leaving the values unspecified.
  void decode(std::string_view bytes, const std::string* blobs_dir, std::string_view id,
              Record& record) const;

 private:
  void decode_whole(std::string_view bytes, const std::string* blobs_dir, std::string_view id,
                    Record& record) const;

  std::vector<std::string> names_;         // the wanted names, in name order
  std::vector<std::string> column_names_;  // the schema's names, in schema order
  std::vector<int32_t> slot_of_column_;    // per schema column: its entry, or -1
  int32_t id_slot_ = -1;                   // the implicit id's entry, or -1
  size_t walk_ = 0;                        // schema columns up to the last wanted one
  bool always_whole_ = false;              // some name is neither a column nor the id
};

// ---------------------------------------------------------------------------
// Segment readers

// One segment file held open for payload reads. The first read maps the
// whole file read-only; when several threads make that first read at once,
// one of them maps and the others wait for it. An empty file, or one whose
// mapping fails, is read with positioned reads instead. The mapping is
// released with the reader. Not copyable, not movable; share it through
// std::shared_ptr. Reads are safe from any number of threads.
class SegmentReader {
 public:
  // Opens `path` read-only. Throws Io.
  static std::shared_ptr<SegmentReader> open(const std::string& path);

  explicit SegmentReader(platform::File file);
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader();

  // The whole mapped file, or nothing when the reader reads with pread.
  // Maps on first use.
  std::optional<std::string_view> mapped() const;

  // Copies `len` bytes at `offset`. Mapped: Corrupt "segment payload out of
  // range" when the range overflows or passes the end. Unmapped: Io for an
  // operating-system failure or a file that ends first.
  std::string read(uint64_t offset, uint32_t len) const;

  // The same bytes without a copy where possible: a view of the mapping, or
  // of `scratch` after a positioned read into it. The view lives as long as
  // the reader or `scratch`, respectively.
  std::string_view view(uint64_t offset, uint32_t len, std::string& scratch) const;

  // The `len` bytes at `offset` of `map`, a mapping `mapped` returned:
  // Corrupt "segment payload out of range" when the range overflows or
  // passes its end. For callers that hold the mapping across many reads.
  static std::string_view view_mapped(std::string_view map, uint64_t offset, uint32_t len);

  int fd() const { return file_.fd(); }

 private:
  // A read-only mapping, unmapped when destroyed.
  struct Mapping {
    const void* addr = nullptr;
    size_t len = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
  };

  void map_file() const;
  void pread_into(uint64_t offset, uint32_t len, std::string& out) const;

  platform::File file_;
  mutable std::once_flag map_once_;
  mutable Mapping mapping_;
};

// The database's open segment files by segment id.
using SegmentReaders = absl::flat_hash_map<uint32_t, std::shared_ptr<const SegmentReader>>;

// The shared reader of `segment`. Throws Corrupt "missing segment {id}".
const std::shared_ptr<const SegmentReader>& segment_reader(const SegmentReaders& readers,
                                                           uint32_t segment);

// For a Segment version, adds its segment's reader from `readers` to `kept`
// (the readers a caller takes along past the state lock); nothing for other
// kinds. Throws Corrupt "missing segment {id}".
void keep_segment_reader(const SegmentReaders& readers, const VersionEntry& entry,
                         SegmentReaders& kept);

// A copy of the version's payload bytes, or nothing for a tombstone. A Segment
// version whose segment is not loaded throws Corrupt "missing segment {id}".
std::optional<std::string> payload_bytes(const SegmentReaders& readers, const VersionEntry& entry);

// The version's payload bytes without a copy where possible: a Mem
// version's slice of its buffer, a mapped segment's bytes, or `scratch`
// after a positioned read. Nothing for a tombstone; the failures of
// `payload_bytes`. The view lives as long as the version's buffer, the
// segment reader or `scratch`.
std::optional<std::string_view> payload_view(const SegmentReaders& readers,
                                             const VersionEntry& entry, std::string& scratch);

// The version's decoded record: fetched as `payload_bytes` does (mapped
// bytes are decoded in place) and decoded with `decode_record`. A tombstone
// throws Corrupt "attempted to read a tombstone".
Record read_record_kind(const std::string* blobs_dir, const SegmentReaders& readers,
                        const VersionEntry& entry);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_PAYLOAD_H_
