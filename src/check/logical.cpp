// The canonical passes of the logical check: the version index, the
// live-row index, the row pass with its identity and unique-key checks, the
// unique pass and the foreign-key pass. The derived comparison is in
// derived.cpp.
#include "check/logical.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "check/derived.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "storage/paged/external_sort.h"
#include "storage/paged/paged_writer.h"
#include "storage/segment.h"
#include "storage/value_codec.h"
#include "storage/wal.h"
#include "txn/record_checks.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::check::logical {
namespace {

// What each external sort holds in memory before it spills a run (16 MiB).
// The sorts never run at once.
constexpr uint64_t kSortBudget = 16777216;

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Marked noreturn so that the parsers can call it in the middle of a condition chain as if it were
// a throw.
[[noreturn]] void bad_row_key() { throw Error::corrupt("invalid scratch row key"); }

// Accepts upper-case digits too, although `append_json_string` only writes lower case; returns -1
// for a byte that is not a hex digit, which the caller turns into Corrupt.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the JSON string literal at `pos` (as `append_json_string` writes it).
void read_json_string(std::string_view key, size_t& pos, std::string& out) {
  // On return `pos` is one past the closing quote, so the caller can go on parsing from there.
  // Only the escapes `append_json_string` writes are accepted; any other escape, or a missing
  // closing quote, throws.
  out.clear();
  if (pos >= key.size() || key[pos] != '"') bad_row_key();
  ++pos;
  while (true) {
    if (pos >= key.size()) bad_row_key();
    const char c = key[pos++];
    if (c == '"') return;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= key.size()) bad_row_key();
    switch (key[pos++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (key.size() - pos < 4 || key[pos] != '0' || key[pos + 1] != '0') bad_row_key();
        const int hi = hex_digit(key[pos + 2]);
        const int lo = hex_digit(key[pos + 3]);
        if (hi < 0 || lo < 0) bad_row_key();
        out.push_back(static_cast<char>(hi * 16 + lo));
        pos += 4;
        break;
      }
      default: bad_row_key();
    }
  }
}

// Big-endian, so that byte-wise key order equals numeric order. Callers store ~version here, so
// newer versions sort first: ~5 is below ~3, and version 5 comes before version 3.
void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The inverse of `append_be64`; it reads exactly 8 bytes from `p`, and the caller must make sure
// they exist.
uint64_t load_be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  out.push_back('/');
  out.append(name);
  return out;
}

// A read-only mapping of the first bytes of a file, released when dropped.
class Mapping {
 public:
  // `map_readonly` sets `addr_`; a failure throws Io and the destructor never runs. The only
  // caller skips empty lengths before constructing one.
  Mapping(int fd, size_t len) : len_(len) {
    if (int err = platform::map_readonly(fd, len, addr_)) throw Error::io(err);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { platform::unmap(addr_, len_); }
  std::string_view bytes() const { return {static_cast<const char*>(addr_), len_}; }

 private:
  const void* addr_ = nullptr;
  size_t len_;
};

// Finds catalog tables by name, remembering the last one asked for (rows
// of one table come together).
class TableFinder {
 public:
  explicit TableFinder(const schema::Catalog& catalog) : catalog_(catalog) {}
  // The cached pointer is kept only while the names match. A name that is missing from the catalog
  // leaves `last_` null, so every later call looks it up again.
  const schema::TableSchema* find(std::string_view name) {
    if (last_ == nullptr || last_->name != name) last_ = catalog_.table(name);
    return last_;
  }

 private:
  const schema::Catalog& catalog_;
  const schema::TableSchema* last_ = nullptr;
};

// Runs the passes in a fixed order: each one reads the scratch index the one before it built. The
// indexes are held as shared pointers so that `versions_` can be released as soon as `live_`
// exists.
class LogicalCheck {
 public:
  LogicalCheck(const std::string& path, const manifest::Manifest& manifest,
               const schema::Catalog& catalog, const std::vector<uint32_t>& wal_ids,
               CheckReport& report, const Scratch& scratch, const db::MemoryOptions& open_memory)
      : path_(path), blobs_dir_(join(path, "blobs")), manifest_(manifest), catalog_(catalog),
        wal_ids_(wal_ids), report_(report), scratch_(scratch), open_memory_(open_memory),
        tables_(catalog) {}

  void run();

 private:
  void build_versions();
  void add_canonical_entry(paged::ExternalPagedWriter& writer, std::string_view table,
                           std::string_view id, uint64_t version,
                           std::optional<std::string_view> payload);
  void build_live();
  void row_pass();
  void unique_pass();
  void foreign_key_pass();
  // The decoded and normalized row of a live entry; throws its error.
  db::Record canonical_record(const schema::TableSchema& table, std::string_view value) const;

  const std::string& path_;
  const std::string blobs_dir_;
  const manifest::Manifest& manifest_;
  const schema::Catalog& catalog_;
  const std::vector<uint32_t>& wal_ids_;
  CheckReport& report_;
  const Scratch& scratch_;
  const db::MemoryOptions& open_memory_;
  TableFinder tables_;

  // Identity high-water mark per table: seeded from the manifest, then raised by the WAL marks of
  // commits above the committed version.
  std::map<std::string, int64_t> marks_;
  // Live rows per table, counted by `row_pass` (invalid rows included) and handed to the derived
  // comparison.
  absl::flat_hash_map<std::string, uint64_t> counts_;
  std::string key_;  // reused key buffer
  std::shared_ptr<const paged::PagedIndex> versions_;
  std::shared_ptr<const paged::PagedIndex> live_;
  std::shared_ptr<const paged::PagedIndex> unique_;
};

// `build_live` needs `versions_`; `row_pass` fills `unique_` and `counts_`, which `unique_pass`
// and `foreign_key_pass` then read, so the order cannot change.
void LogicalCheck::run() {
  build_versions();
  build_live();
  versions_.reset();
  row_pass();
  unique_pass();
  foreign_key_pass();
  // Any error in the report, from these passes or appended before, means the derived structures
  // are not compared at all.
  if (!report_.errors.empty()) return;
  compare_derived(DerivedInputs{path_, blobs_dir_, catalog_, *live_, counts_, open_memory_}, report_);
}

void LogicalCheck::add_canonical_entry(paged::ExternalPagedWriter& writer, std::string_view table,
                                       std::string_view id, uint64_t version,
                                       std::optional<std::string_view> payload) {
  const schema::TableSchema* schema = tables_.find(table);
  // Entries of tables missing from the catalog, and entries at or below the table's epoch, are
  // dropped. With epoch 10, version 10 is dropped and version 11 is kept.
  if (schema == nullptr || version <= schema->epoch) return;
  if (id.empty()) throw Error::corrupt(std::string(table) + ": empty physical id");
  key_.clear();
  append_row_key(key_, table, id);
  append_be64(key_, ~version);
  // A real payload has at least 2 bytes. That keeps the empty value written for a tombstone
  // unambiguous: in `versions.pidx` an empty value always means a deletion.
  if (payload && payload->size() < 2) {
    throw Error::corrupt(std::string(table) + "/" + std::string(id) + ": incomplete record payload");
  }
  writer.add(key_, payload ? *payload : std::string_view());
}

void LogicalCheck::build_versions() {
  const std::string target = join(scratch_.path(), "versions.pidx");
  paged::ExternalPagedWriter writer(target, scratch_.path(), 0, kSortBudget);
  writer.skip_sync();  // scratch: never read after a crash
  marks_ = manifest_.identity_high_water;

  for (const manifest::SegmentMeta& meta : manifest_.segments) {
    const std::string file = join(join(path_, "segments"), segment::segment_file_name(meta.id));
    platform::File fd;
    // The segment file is opened, and an open failure throws, before the zero-length skip, so a
    // listed segment that is missing fails the check even when its length is 0.
    if (int err = platform::open_file(file, O_RDONLY, 0, fd)) throw Error::io(err);
    if (meta.len == 0) continue;
    struct stat st;
    if (int err = platform::fstat_fd(fd.fd(), st)) throw Error::io(err);
    // Never read past the end of a file that shrank since the physical
    // phases judged it.
    const size_t len = std::min<uint64_t>(meta.len, static_cast<uint64_t>(st.st_size));
    if (len == 0) continue;
    const Mapping map(fd.fd(), len);
    const std::string_view bytes = map.bytes();
    size_t offset = 0;
    while (offset < bytes.size()) {
      segment::EntryRef entry;
      try {
        // `parse_entry` advances `offset` past the entry. On a parse error the rest of this
        // segment is ignored.
        entry = segment::parse_entry(bytes, offset, offset);
      } catch (const Error&) {
        break;  // the physical phases reported it
      }
      std::optional<std::string_view> payload;
      if (!entry.tombstone) payload = bytes.substr(entry.payload_offset, entry.payload_len);
      add_canonical_entry(writer, entry.table, entry.id, entry.version, payload);
    }
  }

  std::string data;
  for (uint32_t id : wal_ids_) {
    wal::read_wal_file(wal::wal_path(path_, id), data);
    const wal::WalScan scan = wal::scan_wal(data);
    for (const wal::WalRecord& record : scan.records) {
      // Commits at or below the manifest's committed version are skipped here; the version index
      // takes its entries from the listed segments.
      if (record.version <= manifest_.committed_version) continue;
      for (const wal::IdentityMark& mark : record.identity_high_water()) {
        const schema::TableSchema* schema = tables_.find(mark.table);
        if (schema == nullptr || record.version <= schema->epoch) continue;
        // A table seen for the first time starts at 0. The mark only ever rises, so the highest
        // value across segments and WAL wins.
        int64_t& current = marks_.try_emplace(std::string(mark.table), 0).first->second;
        current = std::max(current, mark.value);
      }
      for (const wal::WalChange& change : record.changes()) {
        add_canonical_entry(writer, change.table, change.id, record.version, change.payload);
      }
    }
  }
  // The sorted file must be finished before it can be opened for reading.
  writer.finish();
  versions_ = paged::PagedIndex::open(target);
}

void LogicalCheck::build_live() {
  const std::string target = join(scratch_.path(), "live.pidx");
  paged::PagedWriter writer = paged::PagedWriter::create(target, 0);
  writer.skip_sync();
  std::string prev_key;
  std::string prev_value;
  bool has_prev = false;
  std::string last_row;
  bool has_last = false;
  std::string out;
  // Keys arrive sorted, so every version of one row is adjacent, newest first. Equal keys with
  // equal values (the same commit stored twice) pass; equal keys with different values are a data
  // error.
  versions_->scan([&](std::string_view key, std::string_view value) {
    if (key.size() < 8) throw Error::corrupt("invalid scratch version key");
    if (has_prev && key == prev_key && value != prev_value) {
      report_.errors.push_back("canonical entries disagree at the same row and commit version");
    }
    prev_key.assign(key);
    prev_value.assign(value);
    has_prev = true;
    // The row key is the scratch key without its 8-byte ~version suffix.
    const std::string_view row = key.substr(0, key.size() - 8);
    // Only the first, newest, entry of each row decides the row; older versions are skipped.
    if (has_last && row == last_row) return;
    last_row.assign(row);
    has_last = true;
    if (value.empty()) return;  // the newest version is a deletion
    // Undoes the complement made in `add_canonical_entry`. For version 7 the stored value becomes
    // the little-endian bytes 07 00 00 00 00 00 00 00 followed by the payload.
    const uint64_t version = ~load_be64(key.data() + key.size() - 8);
    out.clear();
    util::put_le64(out, version);
    out.append(value);
    writer.add(row, out);
  });
  writer.finish();
  live_ = paged::PagedIndex::open(target);
}

db::Record LogicalCheck::canonical_record(const schema::TableSchema& table,
                                          std::string_view value) const {
  // Skips the 8-byte version prefix that `build_live` wrote; the blob directory is passed so the
  // decoder can resolve references to it.
  db::Record record = db::decode_record(value.substr(8), &blobs_dir_);
  return db::normalize_record(table.columns, std::move(record));
}

// Every live row is counted before it is decoded. A row that fails to decode is reported and
// contributes no unique key, so neither its own keys nor foreign keys pointing at it can be found
// later.
void LogicalCheck::row_pass() {
  const std::string target = join(scratch_.path(), "unique.pidx");
  paged::ExternalPagedWriter writer(target, scratch_.path(), 0, kSortBudget);
  writer.skip_sync();
  std::string table_name;
  std::string id;
  std::string ukey;
  live_->scan([&](std::string_view key, std::string_view value) {
    parse_row_key(key, table_name, id);
    ++counts_[table_name];
    const schema::TableSchema* table = tables_.find(table_name);
    // Both conditions can only arise from a damaged scratch file, since `build_live` writes only
    // catalog tables and values of at least 8 bytes.
    if (table == nullptr || value.size() < 8) throw Error::corrupt("invalid scratch live row");
    db::Record record;
    try {
      record = canonical_record(*table, value);
    } catch (const Error& e) {
      report_.errors.push_back(table_name + "/" + id + ": invalid canonical row: " + e.display());
      return;
    }
    // The implicit id is indexed under the column name "id" with the id encoded as text, so
    // foreign keys referencing "id" find it like any other unique value.
    if (table->has_implicit_id()) {
      ukey.clear();
      append_row_key(ukey, table_name, "id");
      value::encode_value(ukey, Value::text(id));
      writer.add(ukey, id);
    }
    for (const schema::IndexDef& index : table->indexes) {
      if (!index.unique) continue;
      auto it = record.find(index.column);
      if (it == record.end() || it->second.is_null()) continue;
      ukey.clear();
      append_row_key(ukey, table_name, index.column);
      value::encode_value(ukey, it->second);
      writer.add(ukey, id);
    }
    for (const schema::Column& column : table->columns) {
      if (!column.identity) continue;
      auto it = record.find(column.name);
      auto mark = marks_.find(table_name);
      // An identity value must be an Int64 of at least 1, and must not exceed the table's mark.
      // With mark 5, a live value of 6 is reported; a table with no mark reports every identity
      // row.
      const bool valid = it != record.end() && it->second.tag() == Value::Tag::Int64 &&
                         it->second.as_int64() >= 1 && mark != marks_.end() &&
                         mark->second >= it->second.as_int64();
      if (!valid) {
        report_.errors.push_back(table_name + "/" + id +
                                 ": invalid identity or high-water mark below a live value");
      }
    }
  });
  writer.finish();
  unique_ = paged::PagedIndex::open(target);
}

// The index is sorted by key, so rows sharing a unique value are adjacent. Only neighbours are
// compared, so three ids with one value give two lines.
void LogicalCheck::unique_pass() {
  std::string prev_key;
  std::string prev_value;
  bool has_prev = false;
  unique_->scan([&](std::string_view key, std::string_view value) {
    if (has_prev && key == prev_key && value != prev_value) {
      report_.errors.push_back("duplicate unique key across physical ids " + lossy_utf8(prev_value) +
                               " and " + lossy_utf8(value));
    }
    prev_key.assign(key);
    prev_value.assign(value);
    has_prev = true;
  });
}

// A reference is resolved only through `unique.pidx`, so it is found only when the referenced
// column is unique or is the implicit "id". Rows that failed to decode are skipped silently, and
// references to them count as orphans.
void LogicalCheck::foreign_key_pass() {
  std::string table_name;
  std::string id;
  std::string lookup;
  live_->scan([&](std::string_view key, std::string_view value) {
    parse_row_key(key, table_name, id);
    const schema::TableSchema* table = tables_.find(table_name);
    if (table == nullptr || value.size() < 8) throw Error::corrupt("invalid scratch live row");
    if (table->foreign_keys.empty()) return;
    db::Record record;
    try {
      record = canonical_record(*table, value);
    } catch (const Error&) {
      return;  // the row pass reported it
    }
    for (const schema::ForeignKeyDef& fk : table->foreign_keys) {
      auto it = record.find(fk.column);
      if (it == record.end() || it->second.is_null()) continue;
      lookup.clear();
      append_row_key(lookup, fk.referenced_table, fk.referenced_column);
      value::encode_value(lookup, it->second);
      if (!find_exact(*unique_, lookup)) {
        report_.errors.push_back(table_name + "/" + id + ": orphan foreign key " + fk.column +
                                 " -> " + fk.referenced_table + "." + fk.referenced_column);
      }
    }
  });
}

}  // namespace

// Classifies the lead byte by its high bits. Continuation bytes and bytes from 0xF8 up leave `len`
// at 0 and so count as invalid.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool good = len != 0 && i + len <= bytes.size();
    // The lead byte keeps its low 7-len bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    uint32_t cp = good ? (c & (0x7Fu >> len)) : 0;
    for (size_t k = 1; good && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Rejects overlong forms, surrogates and code points above 0x10FFFF. For example, "\xC0\x80"
    // decodes to 0, which is below 0x80, so it becomes two replacement characters, one for each
    // byte.
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // The UTF-8 bytes of U+FFFD. Only one byte is consumed, so decoding restarts at the next
      // byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// For example, "t" and a"b give ["t","a\"b"]. There is no whitespace, so equal pairs always give
// equal bytes.
void append_row_key(std::string& out, std::string_view first, std::string_view second) {
  out.push_back('[');
  append_json_string(out, first);
  out.push_back(',');
  append_json_string(out, second);
  out.push_back(']');
}

std::string row_key(std::string_view first, std::string_view second) {
  std::string out;
  // The 7 covers the two brackets, the comma and the four quotes; escapes can make the key longer.
  out.reserve(first.size() + second.size() + 7);
  append_row_key(out, first, second);
  return out;
}

// Accepts only the exact form `append_row_key` writes: no whitespace, and nothing after the
// closing bracket.
void parse_row_key(std::string_view key, std::string& first, std::string& second) {
  size_t pos = 0;
  if (key.empty() || key[0] != '[') bad_row_key();
  pos = 1;
  read_json_string(key, pos, first);
  if (pos >= key.size() || key[pos] != ',') bad_row_key();
  ++pos;
  read_json_string(key, pos, second);
  if (pos + 1 != key.size() || key[pos] != ']') bad_row_key();
}

// Returns what the first step of a probe for `key` yields.
std::optional<std::string_view> find_exact(const paged::PagedIndex& index, std::string_view key) {
  paged::PagedKeyProbe probe = index.probe_key(key);
  return probe.next();
}

// `path_` is set only after the directory exists, so a failed constructor leaves nothing for a
// destructor to remove.
Scratch::Scratch(const std::string& temp_dir) {
  std::string path = join(temp_dir, "vorlakdb-check-" + util::new_ulid_text());
  if (int err = platform::mkdir_path(path, 0700)) throw Error::io(err);
  path_ = std::move(path);
}

// The error_code overload is used so that a failed removal neither throws nor masks the error
// being unwound.
Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The visitor does nothing: reading every entry is itself what checks each page.
void validate_derived_file(const paged::PagedIndex& index) {
  index.scan([](std::string_view, std::string_view) {});
}

void check_logical(const std::string& path, const manifest::Manifest& manifest,
                   const schema::Catalog& catalog, const std::vector<uint32_t>& wal_ids,
                   CheckReport& report, const std::optional<std::string>& temp_dir,
                   const db::MemoryOptions& open_memory) {
  // The catalog is validated before any scratch directory is made, so an invalid catalog throws
  // first.
  catalog.validate();
  std::string tmp;
  if (temp_dir) {
    tmp = *temp_dir;
  } else {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    // The system's temporary directory is used when none is given; failing to determine it throws
    // Io with its error code.
    if (ec) throw Error::io(ec.value());
    tmp = p.string();
  }
  const Scratch scratch(tmp);
  // The temporary check is destroyed at the end of this statement, releasing its indexes, before
  // `scratch` is destroyed and removes the directory, whether the check returns or throws.
  LogicalCheck(path, manifest, catalog, wal_ids, report, scratch, open_memory).run();
}

}  // namespace vorlakdb::check::logical
