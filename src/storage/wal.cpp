#include "storage/wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/fs.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::wal {

namespace {

constexpr uint64_t kMaxNameLength = 65535;
constexpr uint64_t kMaxPayloadLength = 4294967295u;
constexpr uint64_t kMaxEntries = 4294967295u;
// Fixed bytes of an entry: kind, two name lengths, payload length.
constexpr size_t kEntryOverhead = 9;
// Records at least this long are re-stamped through CRC arithmetic instead
// of a pass over their bytes.
constexpr size_t kStampShiftThreshold = 16 * 1024;

// ---------------------------------------------------------------------------
// CRC-32 arithmetic: how the CRC of a message changes when its first bytes
// change. For messages of equal length, crc(a) ^ crc(b) depends only on
// a ^ b, and the CRC register of a difference followed by m zero bytes is
// the register of the difference multiplied by x^(8m) modulo the polynomial.

constexpr uint32_t kPoly = 0xEDB88320u;  // reflected

// a * b modulo the polynomial, both in reflected bit order.
constexpr uint32_t mul_mod_poly(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, for k = 0..31.
struct PowerTable {
  uint32_t x2k[32];
  constexpr PowerTable() : x2k() {
    x2k[0] = 1u << 30;  // x^1
    for (int k = 1; k < 32; ++k) x2k[k] = mul_mod_poly(x2k[k - 1], x2k[k - 1]);
  }
};
constexpr PowerTable kPowers;
// Squaring x^(2^31) gives x again, so the table repeats with period 32.
static_assert(mul_mod_poly(kPowers.x2k[31], kPowers.x2k[31]) == kPowers.x2k[0]);

// The CRC register `reg` advanced over `zeros` zero bytes.
uint32_t shift_over_zeros(uint32_t reg, uint64_t zeros) {
  uint32_t factor = 1u << 31;  // x^0
  int k = 3;                   // x^(8 * zeros) = x^(zeros * 2^3)
  while (zeros != 0) {
    if (zeros & 1) factor = mul_mod_poly(kPowers.x2k[k & 31], factor);
    zeros >>= 1;
    ++k;
  }
  return mul_mod_poly(factor, reg);
}

// ---------------------------------------------------------------------------
// Parsing.

enum class Fault : uint8_t {
  kNone,
  kIncomplete,
  kKind,          // "wal: unknown change kind N"
  kUtf8,          // "wal: invalid utf8"
  kTombstone,     // "wal: tombstone with payload"
  kIdentityMeta,  // "wal: invalid identity metadata"
  kIdentityMark,  // "wal: invalid identity high-water"
  kCrc,           // "wal: record crc mismatch"
};

std::string fault_text(Fault fault, uint8_t kind) {
  switch (fault) {
    case Fault::kKind:
      return "wal: unknown change kind " + std::to_string(kind);
    case Fault::kUtf8:
      return "wal: invalid utf8";
    case Fault::kTombstone:
      return "wal: tombstone with payload";
    case Fault::kIdentityMeta:
      return "wal: invalid identity metadata";
    case Fault::kIdentityMark:
      return "wal: invalid identity high-water";
    case Fault::kCrc:
      return "wal: record crc mismatch";
    case Fault::kNone:
    case Fault::kIncomplete:
      break;
  }
  return std::string();
}

inline const uint8_t* at(std::string_view data, size_t pos) {
  return util::bytes_of(data) + pos;
}

Fault short_str(std::string_view data, size_t& cursor, std::string_view& text) {
  if (data.size() - cursor < 2) return Fault::kIncomplete;
  size_t len = util::load_le16(at(data, cursor));
  cursor += 2;
  if (data.size() - cursor < len) return Fault::kIncomplete;
  text = data.substr(cursor, len);
  if (!util::is_utf8(text)) return Fault::kUtf8;
  cursor += len;
  return Fault::kNone;
}

// Checks one record and, on success, fills `out` with its version, its
// bytes and its entry counts. Copies nothing and allocates nothing.
// `bad_kind` receives the kind byte of an unknown change kind. Lengths are
// compared against the bytes left, so no cursor arithmetic can overflow.
Fault parse_impl(std::string_view data, size_t& cursor, size_t start, WalRecord& out,
                 uint8_t& bad_kind) {
  if (data.size() - cursor < kRecordHeaderSize) return Fault::kIncomplete;
  out.version = util::load_le64(at(data, cursor));
  const uint32_t count = util::load_le32(at(data, cursor + 8));
  cursor += kRecordHeaderSize;
  if (count > data.size()) return Fault::kIncomplete;
  uint32_t marks = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (cursor >= data.size()) return Fault::kIncomplete;
    const uint8_t kind = *at(data, cursor);
    ++cursor;
    if (kind != kKindPut && kind != kKindDelete) {
      bad_kind = kind;
      return Fault::kKind;
    }
    std::string_view table, id;
    if (Fault f = short_str(data, cursor, table); f != Fault::kNone) return f;
    if (Fault f = short_str(data, cursor, id); f != Fault::kNone) return f;
    if (data.size() - cursor < 4) return Fault::kIncomplete;
    const uint32_t payload_len = util::load_le32(at(data, cursor));
    cursor += 4;
    if (data.size() - cursor < payload_len) return Fault::kIncomplete;
    const size_t payload_at = cursor;
    cursor += payload_len;
    if (kind == kKindDelete && payload_len != 0) return Fault::kTombstone;
    if (table == kIdentityTable) {
      if (kind != kKindPut || payload_len != 8) return Fault::kIdentityMeta;
      if (static_cast<int64_t>(util::load_le64(at(data, payload_at))) <= 0) {
        return Fault::kIdentityMark;
      }
      ++marks;
    }
  }
  if (data.size() - cursor < 4) return Fault::kIncomplete;
  const uint32_t stored = util::load_le32(at(data, cursor));
  const size_t crc_at = cursor;
  cursor += 4;
  if (util::crc32(data.data() + start, crc_at - start) != stored) return Fault::kCrc;
  out.bytes = data.substr(start, cursor - start);
  out.change_count = count - marks;
  out.mark_count = marks;
  return Fault::kNone;
}

// What a scan found besides its records.
struct ScanCore {
  std::optional<std::string> damage;
  uint64_t valid_end = 0;
  bool complete = true;
};

// Scans a whole file, collecting the records or only their versions.
ScanCore scan_impl(std::string_view data, std::vector<WalRecord>* records,
                   std::vector<uint64_t>* versions) {
  ScanCore result;
  size_t cursor = 0;
  uint64_t last = 0;
  bool first = true;
  while (cursor < data.size()) {
    const size_t start = cursor;
    WalRecord record;
    uint8_t bad_kind = 0;
    const Fault fault = parse_impl(data, cursor, start, record, bad_kind);
    if (fault == Fault::kNone) {
      if (!first && record.version <= last) {
        result.damage = "WAL versions are not strictly increasing";
        result.valid_end = start;
        result.complete = false;
        return result;
      }
      if (records != nullptr) records->push_back(record);
      if (versions != nullptr) versions->push_back(record.version);
      last = record.version;
      first = false;
      continue;
    }
    // Does the file go on past the failure? Any later offset that holds a
    // whole record of a higher version says so.
    for (size_t probe = start + 1; probe + kMinRecordSize <= data.size(); ++probe) {
      size_t c = probe;
      WalRecord found;
      uint8_t probe_kind = 0;
      if (parse_impl(data, c, probe, found, probe_kind) == Fault::kNone && found.version > last) {
        result.damage = fault == Fault::kIncomplete
                            ? std::string("incomplete record precedes a valid WAL record")
                            : fault_text(fault, bad_kind);
        break;
      }
    }
    result.valid_end = start;
    result.complete = false;
    return result;
  }
  result.valid_end = data.size();
  result.complete = true;
  return result;
}

// The id of a WAL file name: decimal digits (at least one) before ".wal",
// fitting in 32 bits.
std::optional<uint32_t> parse_wal_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".wal";
  if (!util::is_utf8(name) || name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string wal_file_name(uint32_t id) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%06u.wal", static_cast<unsigned>(id));
  return std::string(buf, static_cast<size_t>(n));
}

std::string wal_dir(std::string_view db_dir) { return durable::join(db_dir, "wal"); }

std::string wal_path(std::string_view db_dir, uint32_t id) {
  return durable::join(wal_dir(db_dir), wal_file_name(id));
}

void encode_commit_into(std::string& out, uint64_t version, std::span<const WalChange> changes,
                        std::span<const IdentityMark> marks) {
  out.clear();
  // First pass: the limits, in the order the entries are written, and the
  // exact size, so that the buffer is sized once.
  if (changes.size() > std::numeric_limits<size_t>::max() - marks.size()) {
    throw Error::invalid_argument("WAL change count overflow");
  }
  uint64_t count = changes.size() + marks.size();
  if (count > kMaxEntries) throw Error::invalid_argument("WAL has more than u32::MAX changes");
  uint64_t total = kRecordHeaderSize + 4;
  for (const WalChange& change : changes) {
    if (change.table.size() > kMaxNameLength) {
      throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
    }
    if (change.table == kIdentityTable) {
      throw Error::invalid_argument("WAL change names the reserved identity table");
    }
    if (change.id.size() > kMaxNameLength) {
      throw Error::invalid_argument("record id exceeds the 65535-byte storage limit");
    }
    if (change.payload && change.payload->size() > kMaxPayloadLength) {
      throw Error::invalid_argument("WAL payload exceeds the 4-GiB storage limit");
    }
    total += kEntryOverhead + change.table.size() + change.id.size() +
             (change.payload ? change.payload->size() : 0);
  }
  for (const IdentityMark& mark : marks) {
    if (mark.table.size() > kMaxNameLength) {
      throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
    }
    if (mark.value <= 0) {
      throw Error::invalid_argument("WAL identity high-water must be positive");
    }
    total += kEntryOverhead + kIdentityTable.size() + mark.table.size() + 8;
  }

  out.resize(total);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  auto put_bytes = [&p](std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  auto put_name = [&](std::string_view name) {
    util::store_le16(p, static_cast<uint16_t>(name.size()));
    p += 2;
    put_bytes(name);
  };
  util::store_le64(p, version);
  util::store_le32(p + 8, static_cast<uint32_t>(count));
  p += kRecordHeaderSize;
  for (const WalChange& change : changes) {
    *p++ = change.payload ? kKindPut : kKindDelete;
    put_name(change.table);
    put_name(change.id);
    size_t payload_len = change.payload ? change.payload->size() : 0;
    util::store_le32(p, static_cast<uint32_t>(payload_len));
    p += 4;
    if (change.payload) put_bytes(*change.payload);
  }
  for (const IdentityMark& mark : marks) {
    *p++ = kKindPut;
    put_name(kIdentityTable);
    put_name(mark.table);
    util::store_le32(p, 8);
    util::store_le64(p + 4, static_cast<uint64_t>(mark.value));
    p += 12;
  }
  util::store_le32(p, util::crc32(out.data(), total - 4));
}

CommitRecordBuilder::CommitRecordBuilder(std::string& out) : out_(out) {
  static_assert(CommitRecordBuilder::kEntryOverhead == kEntryOverhead);
  out_.clear();
  out_.append(kRecordHeaderSize, '\0');
}

void CommitRecordBuilder::begin_entry(uint8_t kind, std::string_view table, std::string_view id) {
  if (table.size() > kMaxNameLength) {
    throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
  }
  if (table == kIdentityTable) {
    throw Error::invalid_argument("WAL change names the reserved identity table");
  }
  if (id.size() > kMaxNameLength) {
    throw Error::invalid_argument("record id exceeds the 65535-byte storage limit");
  }
  if (count_ >= kMaxEntries) throw Error::invalid_argument("WAL has more than u32::MAX changes");
  ++count_;
  uint8_t head[3];
  head[0] = kind;
  util::store_le16(head + 1, static_cast<uint16_t>(table.size()));
  out_.append(reinterpret_cast<const char*>(head), 3);
  out_.append(table);
  util::store_le16(head, static_cast<uint16_t>(id.size()));
  out_.append(reinterpret_cast<const char*>(head), 2);
  out_.append(id);
  // The payload length, written when the payload is known.
  out_.append(4, '\0');
  payload_start_ = out_.size();
}

void CommitRecordBuilder::begin_put(std::string_view table, std::string_view id) {
  begin_entry(kKindPut, table, id);
}

void CommitRecordBuilder::end_put() {
  const size_t len = out_.size() - payload_start_;
  if (len > kMaxPayloadLength) {
    throw Error::invalid_argument("WAL payload exceeds the 4-GiB storage limit");
  }
  util::store_le32(reinterpret_cast<uint8_t*>(out_.data() + payload_start_ - 4),
                   static_cast<uint32_t>(len));
}

void CommitRecordBuilder::add_delete(std::string_view table, std::string_view id) {
  begin_entry(kKindDelete, table, id);
}

void CommitRecordBuilder::finish() {
  uint8_t* p = reinterpret_cast<uint8_t*>(out_.data());
  util::store_le64(p, 0);
  util::store_le32(p + 8, static_cast<uint32_t>(count_));
  uint8_t crc[4];
  util::store_le32(crc, util::crc32(out_.data(), out_.size()));
  out_.append(reinterpret_cast<const char*>(crc), 4);
}

std::string encode_commit(uint64_t version, std::span<const WalChange> changes,
                          std::span<const IdentityMark> marks) {
  std::string out;
  encode_commit_into(out, version, changes, marks);
  return out;
}

void set_encoded_commit_version(char* record, size_t len, uint64_t version) {
  if (len < kRecordHeaderSize) {
    throw std::logic_error("an encoded WAL commit includes a header and CRC");
  }
  uint8_t* p = reinterpret_cast<uint8_t*>(record);
  uint64_t old_version = util::load_le64(p);
  util::store_le64(p, version);
  size_t covered = len - 4;
  uint32_t crc;
  if (len < kStampShiftThreshold) {
    crc = util::crc32(p, covered);
  } else {
    // Only the first eight bytes changed: the new CRC is the old one plus
    // the CRC register of the difference, carried over the bytes after it.
    uint8_t diff[8];
    util::store_le64(diff, old_version ^ version);
    uint32_t reg = ~util::crc32(diff, 8, 0xFFFFFFFFu);
    crc = util::load_le32(p + covered) ^ shift_over_zeros(reg, covered - 8);
  }
  util::store_le32(p + covered, crc);
}

void set_encoded_commit_version(std::string& record, uint64_t version) {
  set_encoded_commit_version(record.data(), record.size(), version);
}

Parsed<WalRecord> parse_record(std::string_view data, size_t& cursor, size_t record_start) {
  Parsed<WalRecord> result;
  uint8_t bad_kind = 0;
  const Fault fault = parse_impl(data, cursor, record_start, result.value, bad_kind);
  if (fault == Fault::kNone) {
    result.status = ParseStatus::kOk;
    return result;
  }
  result.value = WalRecord();
  if (fault == Fault::kIncomplete) {
    result.status = ParseStatus::kIncomplete;
  } else {
    result.status = ParseStatus::kDamage;
    result.damage = fault_text(fault, bad_kind);
  }
  return result;
}

Parsed<std::string> read_short_str(std::string_view data, size_t& cursor) {
  Parsed<std::string> result;
  std::string_view text;
  Fault fault = short_str(data, cursor, text);
  if (fault == Fault::kNone) {
    result.status = ParseStatus::kOk;
    result.value.assign(text);
  } else if (fault == Fault::kIncomplete) {
    result.status = ParseStatus::kIncomplete;
  } else {
    result.status = ParseStatus::kDamage;
    result.damage = fault_text(fault, 0);
  }
  return result;
}

WalScan scan_wal(std::string_view data) {
  WalScan scan;
  // Enough for files of commits of a hundred bytes or more without growing;
  // capacity that is never touched costs address space only.
  scan.records.reserve(data.size() / 96);
  ScanCore core = scan_impl(data, &scan.records, nullptr);
  scan.damage = std::move(core.damage);
  scan.valid_end = core.valid_end;
  scan.complete = core.complete;
  return scan;
}

void read_wal_file(const std::string& path, std::string& out) {
  platform::File file;
  if (int err = platform::open_file(path, O_RDONLY, 0, file)) throw Error::io(err);
  struct stat st;
  if (int err = platform::fstat_fd(file.fd(), st)) throw Error::io(err);
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  if (int err = platform::pread_full(file.fd(), out.data(), out.size(), 0, got)) {
    throw Error::io(err);
  }
  out.resize(got);  // the file may have shrunk meanwhile
}

std::vector<uint32_t> validate_wal_chain(const std::string& db_dir, uint32_t required_wal_id,
                                         uint32_t wal_id, uint64_t committed_version) {
  // The chain runs from the first file to replay to the last file that must
  // exist, whichever order the manifest's two ids come in.
  const uint32_t lower = std::min(required_wal_id, wal_id);
  const uint32_t upper = std::max(required_wal_id, wal_id);
  const std::string dir = wal_dir(db_dir);

  std::vector<std::string> names;
  if (int err = platform::list_dir(dir, names)) throw Error::io(err);
  std::vector<uint32_t> ids;
  for (const std::string& name : names) {
    std::optional<uint32_t> id = parse_wal_name(name);
    if (id && *id >= lower) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  if (ids.empty() || ids.front() != lower || ids.back() < upper) {
    throw Error::corrupt("required wal chain " + std::to_string(lower) +
                         "..=" + std::to_string(upper) + " is incomplete");
  }

  std::vector<std::vector<uint64_t>> versions(ids.size());
  std::vector<bool> complete(ids.size());
  uint64_t expected = lower;
  std::string content;
  for (size_t i = 0; i < ids.size(); ++i, ++expected) {
    if (ids[i] != expected) {
      throw Error::corrupt("required wal " + std::to_string(expected) + " is missing before " +
                           std::to_string(ids[i]));
    }
    read_wal_file(wal_path(db_dir, ids[i]), content);
    ScanCore core = scan_impl(content, nullptr, &versions[i]);
    if (core.damage) {
      throw Error::corrupt("wal " + std::to_string(ids[i]) + " at offset " +
                           std::to_string(core.valid_end) + ": " + *core.damage);
    }
    complete[i] = core.complete;
  }

  // A torn tail is only a crash's cut if nothing was committed after it.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (complete[i]) continue;
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (!versions[j].empty()) {
        throw Error::corrupt("wal " + std::to_string(ids[i]) +
                             ": incomplete record before a successor WAL with commits");
      }
    }
  }

  uint64_t current = committed_version;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (uint64_t version : versions[i]) {
      if (version <= current) continue;  // already in the published state
      if (version != current + 1) {
        throw Error::corrupt("wal " + std::to_string(ids[i]) + ": commit version gap after " +
                             std::to_string(current) + ": " + std::to_string(version));
      }
      current = version;
    }
  }
  return ids;
}

}  // namespace vorlakdb::wal
