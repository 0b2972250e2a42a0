#include "txn/find_eq.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/state.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "index/removed_pairs.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/segment.h"
#include "txn/snapshot.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"
#include "value/value.h"

namespace vorlakdb::db {

namespace {

// The table and column a lookup names, found in the catalog.
struct Target {
  const schema::TableSchema* table;
  size_t column_position;
};

Target find_target(const State& state, std::string_view table, std::string_view column) {
  const schema::TableSchema* schema = state.catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, std::string(table));
  for (size_t i = 0; i < schema->columns.size(); ++i) {
    if (schema->columns[i].name == column) return Target{schema, i};
  }
  throw Error::schema_violation("unknown column '" + std::string(column) + "'");
}

const SecIdx* find_index(const State& state, std::string_view table, std::string_view column) {
  auto it = state.secondary.find(IndexKey{std::string(table), std::string(column)});
  return it == state.secondary.end() ? nullptr : &it->second;
}

// Adds the implicit "id" entry unless the record holds a column of that name.
RecordRow make_row(std::string_view id, Record record) {
  record.try_emplace("id", Value::text(std::string(id)));
  return RecordRow(std::string(id), std::move(record));
}

// Writes the rows of a page into a caller's vector in place of what it
// held: the rows already there are refilled (their ids, entry vectors and
// text values keep their storage), rows are appended once they run out,
// and `finish` drops the rows left over. With a column selection each row
// holds exactly the selected names (`ColumnSelection::decode`); without
// one, the whole record.
class RowFiller {
 public:
  RowFiller(std::vector<RecordRow>& rows, bool implicit_id, const std::string* blobs_dir,
            const ColumnSelection* selection)
      : rows_(rows), implicit_id_(implicit_id), blobs_dir_(blobs_dir), selection_(selection) {}

  size_t size() const { return n_; }

  // Rows found through the index hold `value` in the probed column: when the
  // selection reads nothing else but the record id, and the column's values
  // are equal only when their bytes are (Text, Int64), a row is filled
  // without its payload (`add_known`). `column_slot` is the column's slot
  // in the selection, or -1 when it is not read.
  void know(const Value& value, int32_t column_slot) {
    known_ = &value;
    known_slot_ = column_slot;
  }
  const Value* known() const { return known_; }
  int32_t known_slot() const { return known_slot_; }

  // The row of `id` decoded from `payload`: the record with "id" =
  // Text(id) unless it holds a column of that name, or the selected
  // columns of it.
  void add(std::string_view id, std::string_view payload) {
    if (n_ == rows_.size()) rows_.emplace_back();
    RecordRow& row = rows_[n_];
    row.first.assign(id);
    if (selection_ != nullptr) {
      if (!selection_->prepared(row.second)) selection_->prepare(row.second);
      selection_->decode(payload, blobs_dir_, id, row.second);
    } else {
      decode_record_reusing(payload, blobs_dir_,
                            implicit_id_ ? std::optional<std::string_view>(id) : std::nullopt,
                            row.second);
      if (!implicit_id_) row.second.try_emplace("id", Value::text(std::string(id)));
    }
    ++n_;
  }

  // The row of `id` when the selection reads nothing of the payload but the
  // record id and `column`'s value, which is `value` (see `Known`).
  void add_known(std::string_view id, int32_t column_slot, const Value& value) {
    if (n_ == rows_.size()) rows_.emplace_back();
    RecordRow& row = rows_[n_];
    row.first.assign(id);
    if (!selection_->prepared(row.second)) selection_->prepare(row.second);
    auto entry = row.second.begin();
    for (int32_t slot = 0; entry != row.second.end(); ++slot, ++entry) {
      if (slot == column_slot) {
        entry->second = value;
      } else {
        entry->second.assign(std::in_place_index<static_cast<size_t>(Value::Tag::Text)>, id);
      }
    }
    ++n_;
  }

  void finish() { rows_.resize(n_); }

 private:
  std::vector<RecordRow>& rows_;
  const bool implicit_id_;
  const std::string* const blobs_dir_;
  const ColumnSelection* const selection_;
  const Value* known_ = nullptr;
  int32_t known_slot_ = -1;
  size_t n_ = 0;
};

// The slot of `column` in `selection` when the selection reads nothing but
// that column and the record id (see `RowFiller::know`): the column's slot,
// -1 when only the id is read, or nothing when anything else is read.
std::optional<int32_t> id_and_column_only(const ColumnSelection& selection, const schema::Column& column) {
  if (column.type != ColumnType::Text && column.type != ColumnType::Int64) return std::nullopt;
  int32_t column_slot = -1;
  for (size_t slot = 0; slot < selection.size(); ++slot) {
    if (static_cast<int32_t>(slot) == selection.id_slot()) continue;
    if (selection.names()[slot] != column.name) return std::nullopt;
    column_slot = static_cast<int32_t>(slot);
  }
  return column_slot;
}

void sort_by_id(std::vector<RecordRow>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const RecordRow& a, const RecordRow& b) { return a.first < b.first; });
}

[[noreturn]] void fail(std::string text) { throw Error::corrupt(std::move(text)); }

// ---------------------------------------------------------------------------
// Index strategies

std::vector<RecordRow> index_lookup_unlocked(PinnedState& pinned, const SecIdx& index,
                                             std::string_view table, std::string_view lookup) {
  const State& state = *pinned.state;
  const uint64_t read_version = pinned.snapshot.version();
  const std::string blobs_dir = state.blobs_dir;

  std::vector<std::pair<std::string, VersionEntry>> found;
  SegmentReaders readers;
  for (const std::string& id : index.ids(lookup)) {
    std::optional<VersionEntry> entry = state.visible_owned(table, id, read_version);
    if (!entry.has_value() || entry->is_tombstone()) continue;
    keep_segment_reader(state.segment_readers, *entry, readers);
    found.emplace_back(id, std::move(*entry));
  }
  // Payloads are read and decoded without the lock: what was found above is
  // owned or shared.
  pinned.state.release();

  std::vector<RecordRow> rows;
  rows.reserve(found.size());
  for (auto& [id, entry] : found) {
    rows.push_back(make_row(id, read_record_kind(&blobs_dir, readers, entry)));
  }
  sort_by_id(rows);
  return rows;
}

// One page through the index. Ids the index names but the primary index
// does not hold as live records (an earlier table's, for one) are dropped,
// and the page is filled up from the ids after them: a page shorter than
// `max` is the last one, so a caller paging on the last id never stops
// early at an empty page.
void index_page(const State& state, const SecIdx& index, std::string_view table,
                std::string_view lookup, std::optional<std::string_view> after, size_t max,
                RowFiller& rows) {
  // The ids of each batch, kept by the thread: equality probes come one
  // after another (an index join makes one per outer row), and their ids
  // reuse these strings.
  thread_local std::vector<std::string> ids;
  std::string last;
  std::string scratch;
  while (rows.size() < max) {
    const size_t want = max - rows.size();
    const size_t got = index.ids_batch_into(lookup, after, want, ids);
    for (size_t i = 0; i < got; ++i) {
      const std::string& id = ids[i];
      std::optional<VersionEntry> entry = state.latest_owned(table, id);
      if (!entry.has_value() || entry->is_tombstone()) continue;
      if (const Value* value = rows.known()) {
        rows.add_known(id, rows.known_slot(), *value);
        continue;
      }
      const std::optional<std::string_view> payload =
          payload_view(state.segment_readers, *entry, scratch);
      rows.add(id, *payload);
    }
    if (got < want) break;
    last = ids[got - 1];
    after = last;
  }
}

// One page through the index at an older snapshot `version`. The records
// that held the value then are among the ids the index names now and the
// ids whose pair a later commit removed (`RemovedPairLog`); both lists are
// merged in id order and each candidate is read at `version` and kept when
// its indexed value there is `lookup`. A page shorter than `max` is the
// last, as with `index_page`.
void index_page_at(const State& state, const RemovedPairLog& removed, const SecIdx& index,
                   std::string_view table, const Target& target, std::string_view lookup,
                   std::optional<std::string_view> after, size_t max, uint64_t version,
                   RowFiller& rows) {
  const schema::TableSchema& schema = *target.table;
  const std::string& column = schema.columns[target.column_position].name;
  std::vector<std::string> candidates;
  std::string last;
  std::string scratch;
  Value held;
  while (rows.size() < max) {
    const size_t want = max - rows.size();
    const std::vector<std::string> now = index.ids_batch(lookup, after, want);
    const std::vector<std::string> gone =
        removed.ids_removed_after(table, column, lookup, version, after, want);
    // Each list holds its first `want` ids after the cursor, so the first
    // `want` of their union are all there.
    candidates.clear();
    std::set_union(now.begin(), now.end(), gone.begin(), gone.end(),
                   std::back_inserter(candidates));
    if (candidates.size() > want) candidates.resize(want);
    for (const std::string& id : candidates) {
      std::optional<VersionEntry> entry = state.visible_owned(table, id, version);
      if (!entry.has_value() || entry->is_tombstone()) continue;
      const std::optional<std::string_view> payload =
          payload_view(state.segment_readers, *entry, scratch);
      decode_record_column(*payload, column, target.column_position, &state.blobs_dir, held);
      if (held.is_null() || secondary_indexed_value(held) != lookup) continue;
      rows.add(id, *payload);
    }
    if (candidates.size() < want) break;
    last = candidates.back();
    after = last;
  }
}

// ---------------------------------------------------------------------------
// Segment scan

// A read-only mapping of a whole file, made for one scan. Not copyable.
class ScanMapping {
 public:
  // Maps the file behind `fd`, advising sequential access. Throws Io.
  explicit ScanMapping(int fd) {
    struct stat st;
    if (int err = platform::fstat_fd(fd, st)) throw Error::io(err);
    if (st.st_size <= 0) return;
    if (static_cast<uint64_t>(st.st_size) >
        static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
      throw Error::io(IoError::other("memory map length overflows isize"));
    }
    const size_t len = static_cast<size_t>(st.st_size);
    const void* addr = nullptr;
    if (int err = platform::map_readonly(fd, len, addr)) throw Error::io(err);
    addr_ = addr;
    len_ = len;
    platform::advise(addr_, len_, POSIX_MADV_SEQUENTIAL);
  }
  ScanMapping(const ScanMapping&) = delete;
  ScanMapping& operator=(const ScanMapping&) = delete;
  ~ScanMapping() { platform::unmap(addr_, len_); }

  std::string_view bytes() const {
    if (addr_ == nullptr) return {};
    return std::string_view(static_cast<const char*>(addr_), len_);
  }

 private:
  const void* addr_ = nullptr;
  size_t len_ = 0;
};

// Reads the fields of segment entries from the recorded bytes of a segment.
class EntryWalker {
 public:
  explicit EntryWalker(std::string_view data) : data_(data) {}

  bool at_end() const { return pos_ >= data_.size(); }
  uint8_t peek_kind() const { return static_cast<uint8_t>(data_[pos_]); }
  void skip_kind() { ++pos_; }

  uint16_t u16() { return util::load_le16(fixed(2)); }
  uint32_t u32() { return util::load_le32(fixed(4)); }
  uint64_t u64() { return util::load_le64(fixed(8)); }
  void skip_checksum() { fixed(4); }

  // A variable-length field (name, id or payload) of `len` bytes.
  std::string_view bytes(size_t len) {
    size_t end = 0;
    if (__builtin_add_overflow(pos_, len, &end)) fail("length overflow");
    if (end > data_.size()) fail("truncated segment entry");
    std::string_view out = data_.substr(pos_, len);
    pos_ = end;
    return out;
  }

 private:
  const char* fixed(size_t len) {
    size_t end = 0;
    if (__builtin_add_overflow(pos_, len, &end)) fail("length overflow");
    if (end > data_.size()) fail("unexpected end of data");
    const char* p = data_.data() + pos_;
    pos_ = end;
    return p;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

void check_segment_id_utf8(std::string_view id) {
  if (!util::is_utf8(id)) fail("invalid utf8 in segment record id");
}

// Whether the segment entry (table, id) at `version` in `segment` is the
// record's newest version. A failing lookup answers no.
bool still_newest(const State& state, std::string_view table, std::string_view id,
                  uint32_t segment, uint64_t version) {
  std::optional<VersionEntry> latest;
  try {
    latest = state.latest_owned(table, id);
  } catch (const Error&) {
    return false;
  }
  return latest.has_value() && latest->version == version &&
         latest->kind() == VersionKind::Segment && latest->location().segment == segment;
}

// Appends the matching puts of one live segment.
void scan_segment(const State& state, const manifest::SegmentMeta& meta, std::string_view table,
                  uint64_t epoch, const ColumnProbe& probe, std::vector<RecordRow>& rows) {
  ScanMapping mapping(segment_reader(state.segment_readers, meta.id)->fd());
  if (mapping.bytes().size() < meta.len) {
    fail("segment " + std::to_string(meta.id) + " is truncated");
  }
  const bool superseded = state.superseded_segments.contains(meta.id);

  EntryWalker walk(mapping.bytes().substr(0, static_cast<size_t>(meta.len)));
  while (!walk.at_end()) {
    const uint8_t kind = walk.peek_kind();
    if (kind != segment::kKindPut && kind != segment::kKindTombstone) {
      fail("segment " + std::to_string(meta.id) + ": unknown entry kind " + std::to_string(kind));
    }
    walk.skip_kind();
    const uint64_t version = walk.u64();
    const std::string_view entry_table = walk.bytes(walk.u16());
    const std::string_view id = walk.bytes(walk.u16());
    const uint32_t payload_len = walk.u32();
    if (kind == segment::kKindTombstone && payload_len != 0) fail("tombstone with payload");
    const std::string_view payload = walk.bytes(payload_len);
    walk.skip_checksum();

    if (kind != segment::kKindPut || entry_table != table || version <= epoch) continue;
    if (superseded) {
      check_segment_id_utf8(id);
      if (!still_newest(state, table, id, meta.id, version)) continue;
    }
    if (!encoded_record_column_eq(payload, probe, &state.blobs_dir)) continue;
    check_segment_id_utf8(id);
    rows.push_back(make_row(id, decode_record(payload, &state.blobs_dir)));
  }
}

// Appends the matches of one delta of the table; ids that `shadow` (the
// newer delta) holds are left to it.
void scan_delta(const State& state, const PrimaryTableDelta& delta,
                const PrimaryTableDelta* shadow, uint64_t epoch, const ColumnProbe& probe,
                std::vector<RecordRow>& rows) {
  for (const PrimaryTableDelta::Item item : delta.iter()) {
    if (shadow != nullptr && shadow->get(item.id).has_value()) continue;
    const VersionEntry* newest = nullptr;
    for (const VersionEntry& v : item.versions) {
      if (newest == nullptr || v.version > newest->version) newest = &v;
    }
    if (newest == nullptr || newest->version <= epoch) continue;
    // Tombstones are absent records; a segment location was seen by the
    // segment walk.
    if (newest->kind() != VersionKind::Mem) continue;
    const std::string_view payload = newest->mem_payload().bytes();
    if (!encoded_record_column_eq(payload, probe, &state.blobs_dir)) continue;
    rows.push_back(make_row(item.id, decode_record(payload, &state.blobs_dir)));
  }
}

std::vector<RecordRow> segment_scan(const State& state, std::string_view table,
                                    const Target& target, const Value& value) {
  const uint64_t epoch = target.table->epoch;
  const ColumnProbe probe{target.table->columns[target.column_position].name, value,
                          target.column_position};
  std::vector<RecordRow> rows;
  for (const manifest::SegmentMeta& meta : state.segments) {
    if (meta.len == 0) continue;
    scan_segment(state, meta, table, epoch, probe, rows);
  }
  const PrimaryTableDelta* live = state.primary.delta().table(table);
  const PrimaryTableDelta* frozen =
      state.primary.frozen() != nullptr ? state.primary.frozen()->table(table) : nullptr;
  if (live != nullptr) scan_delta(state, *live, nullptr, epoch, probe, rows);
  if (frozen != nullptr) scan_delta(state, *frozen, live, epoch, probe, rows);
  sort_by_id(rows);
  return rows;
}

// ---------------------------------------------------------------------------
// Merged scans over every primary source

// Read-only databases: decodes the newest version of every record and
// compares values.
std::vector<RecordRow> merged_scan(const State& state, std::string_view table,
                                   const Target& target, const Value& value) {
  const uint64_t epoch = target.table->epoch;
  const std::string& column = target.table->columns[target.column_position].name;
  std::vector<RecordRow> rows;
  PrimaryTableScan scan(state.primary, table);
  ScanInterruptCheck interrupt;
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();
    const VersionEntry* newest = visible_put(scan.versions(), UINT64_MAX, epoch);
    if (newest == nullptr) continue;
    Record record = read_record_kind(&state.blobs_dir, state.segment_readers, *newest);
    auto it = record.find(column);
    if (it == record.end() || !(it->second == value)) continue;
    rows.push_back(make_row(scan.id(), std::move(record)));
  }
  sort_by_id(rows);
  return rows;
}

// One page without an index, at `version` (UINT64_MAX: the newest state):
// compares payloads in place, decodes matches.
void page_scan(const State& state, std::string_view table, const Target& target,
               const Value& value, std::optional<std::string_view> after, size_t max,
               uint64_t version, RowFiller& rows) {
  const uint64_t epoch = target.table->epoch;
  const ColumnProbe probe{target.table->columns[target.column_position].name, value,
                          target.column_position};
  std::string scratch;
  PrimaryTableScan scan(state.primary, table, after);
  ScanInterruptCheck interrupt;
  while (rows.size() < max) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();
    const VersionEntry* visible = visible_put(scan.versions(), version, epoch);
    if (visible == nullptr) continue;
    const std::optional<std::string_view> payload =
        payload_view(state.segment_readers, *visible, scratch);
    if (!encoded_record_column_eq(*payload, probe, &state.blobs_dir)) continue;
    rows.add(scan.id(), *payload);
  }
}

// One page of matches at `version` (see find_eq.h), written into the first
// rows of `out` (which keeps the rows after them), under the state read
// lock: `key` names the table and the column, `lookup` is the caller's
// storage for the lookup bytes. Returns how many rows the page holds.
size_t page_at(Shared& shared, uint64_t version, const IndexKey& key, const Value& value,
               std::optional<std::string_view> after, size_t max, const ColumnSelection* selection,
               std::string& lookup, std::vector<RecordRow>& out) {
  const std::string_view table = key.first;
  const std::string_view column = key.second;
  auto state = shared.state.read();
  const Target target = find_target(*state, table, column);
  if (max == 0 || value.is_null()) return 0;
  RowFiller rows(out, target.table->has_implicit_id(), &state->blobs_dir, selection);

  // Nothing committed since the snapshot: the newest state is the
  // snapshot's, and the lookups on it are the cheaper ones.
  const bool newest = state->committed_version == version;
  auto found = state->secondary.find(key);
  const SecIdx* index = found == state->secondary.end() ? nullptr : &found->second;
  if (index != nullptr && newest) {
    assign_secondary_indexed_value(value, lookup);
    // The index and the primary index are read under one hold of the lock:
    // the records it names hold the value.
    if (selection != nullptr) {
      const schema::Column& probed = target.table->columns[target.column_position];
      if (const std::optional<int32_t> slot = id_and_column_only(*selection, probed)) rows.know(value, *slot);
    }
    index_page(*state, *index, table, lookup, after, max, rows);
  } else if (index != nullptr && shared.removed_pairs.serves(table, column, version)) {
    assign_secondary_indexed_value(value, lookup);
    index_page_at(*state, shared.removed_pairs, *index, table, target, lookup, after, max, version,
                  rows);
  } else {
    page_scan(*state, table, target, value, after, max, version, rows);
  }
  return rows.size();
}

}  // namespace

std::vector<RecordRow> Db::find_eq_unbudgeted(std::string_view table, std::string_view column,
                                              const Value& value) const {
  // The state lock is released before the pin (member order of PinnedState).
  PinnedState pinned = take_snapshot_holding_state(shared_);
  const State& state = *pinned.state;
  const Target target = find_target(state, table, column);
  if (value.is_null()) return {};

  if (const SecIdx* index = find_index(state, table, column)) {
    const std::optional<std::string> lookup = secondary_indexed_value(value);
    return index_lookup_unlocked(pinned, *index, table, *lookup);
  }
  if (shared_->options.read_only) return merged_scan(state, table, target, value);
  return segment_scan(state, table, target, value);
}

std::vector<RecordRow> Db::find_eq_batch_version(std::string_view table, std::string_view column,
                                                 const Value& value,
                                                 std::optional<std::string_view> after,
                                                 size_t max) const {
  auto state = shared_->state.read();
  const Target target = find_target(*state, table, column);
  std::vector<RecordRow> out;
  if (max == 0 || value.is_null()) return out;

  RowFiller rows(out, target.table->has_implicit_id(), &state->blobs_dir, nullptr);
  if (const SecIdx* index = find_index(*state, table, column)) {
    const std::optional<std::string> lookup = secondary_indexed_value(value);
    index_page(*state, *index, table, *lookup, after, max, rows);
  } else {
    page_scan(*state, table, target, value, after, max, UINT64_MAX, rows);
  }
  rows.finish();
  return out;
}

std::vector<RecordRow> Db::find_eq_batch_at(const Snapshot& snapshot, std::string_view table,
                                            std::string_view column, const Value& value,
                                            std::optional<std::string_view> after,
                                            size_t max) const {
  std::vector<RecordRow> rows;
  find_eq_batch_at_into(snapshot, table, column, value, after, max, rows);
  return rows;
}

namespace {

// The page in the first rows of `batch`, which keeps the rows after it;
// returns how many the page holds.
size_t page_at_into(const std::shared_ptr<Shared>& shared, const Snapshot& snapshot,
                    std::string_view table, std::string_view column, const Value& value,
                    std::optional<std::string_view> after_in, size_t max,
                    const ColumnSelection* selection, std::vector<RecordRow>& batch) {
  if (snapshot.shared() != shared) {
    throw Error::invalid_argument("snapshot belongs to a different database handle");
  }
  // `after` may view an id of `batch`, whose rows are about to be refilled.
  std::string after_copy;
  std::optional<std::string_view> after;
  if (after_in) {
    after_copy.assign(*after_in);
    after = after_copy;
  }
  // The key and the lookup bytes are kept by the thread: equality lookups
  // come one after another, and reuse their storage.
  thread_local IndexKey key;
  thread_local std::string lookup;
  key.first.assign(table);
  key.second.assign(column);
  return page_at(*shared, snapshot.version(), key, value, after, max, selection, lookup, batch);
}

void batch_at_into(const std::shared_ptr<Shared>& shared, const Snapshot& snapshot,
                   std::string_view table, std::string_view column, const Value& value,
                   std::optional<std::string_view> after, size_t max,
                   const ColumnSelection* selection, std::vector<RecordRow>& batch) {
  batch.resize(page_at_into(shared, snapshot, table, column, value, after, max, selection, batch));
}

}  // namespace

void Db::find_eq_batch_at_into(const Snapshot& snapshot, std::string_view table,
                               std::string_view column, const Value& value,
                               std::optional<std::string_view> after, size_t max,
                               std::vector<RecordRow>& batch) const {
  batch_at_into(shared_, snapshot, table, column, value, after, max, nullptr, batch);
}

void find_eq_selected_at_into(const Db& db, const Snapshot& snapshot, std::string_view table,
                              std::string_view column, const Value& value,
                              std::optional<std::string_view> after, size_t max,
                              const ColumnSelection& selection, std::vector<RecordRow>& batch) {
  batch_at_into(db.shared(), snapshot, table, column, value, after, max, &selection, batch);
}

size_t find_eq_page_at_into(const Db& db, const Snapshot& snapshot, std::string_view table,
                            std::string_view column, const Value& value,
                            std::optional<std::string_view> after, size_t max,
                            const ColumnSelection* selection, std::vector<RecordRow>& rows) {
  return page_at_into(db.shared(), snapshot, table, column, value, after, max, selection, rows);
}

EqProbe::EqProbe(const Db& db, const Snapshot& snapshot, std::string_view table,
                 std::string_view column, std::optional<ColumnSelection> selection,
                 std::vector<RecordRow>* rows)
    : db_(db),
      snapshot_(snapshot),
      key_(std::string(table), std::string(column)),
      selection_(std::move(selection)),
      rows_(rows != nullptr ? rows : &own_rows_) {}

size_t EqProbe::next(const Value& value, std::optional<std::string_view> after, size_t max) {
  if (snapshot_.shared() != db_.shared()) {
    throw Error::invalid_argument("snapshot belongs to a different database handle");
  }
  // `after` may view an id of `rows_`, which are about to be refilled.
  if (after) {
    after_.assign(*after);
    after = after_;
  }
  return page_at(*db_.shared(), snapshot_.version(), key_, value, after, max,
                 selection_ ? &*selection_ : nullptr, lookup_, *rows_);
}

}  // namespace vorlakdb::db
