#include "storage/segment.h"

#include <cstdio>
#include <cstring>

#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::segment {

namespace {

// Why an entry failed to parse. The walk needs only the fact; the parser
// turns it into the error text.
enum class Fault : uint8_t {
  kNone,
  kEnd,        // "unexpected end of data"
  kKind,       // "unknown entry kind N"
  kUtf8,       // "invalid utf8"
  kPayload,    // "truncated payload"
  kCrc,        // "entry crc mismatch"
  kTombstone,  // "tombstone with payload"
};

// Where the parts of one entry are, as offsets into the parsed bytes.
struct Layout {
  uint8_t kind = 0;
  uint64_t version = 0;
  size_t table_at = 0;
  size_t table_len = 0;
  size_t id_at = 0;
  size_t id_len = 0;
  size_t payload_at = 0;
  uint32_t payload_len = 0;
};

inline const uint8_t* at(std::string_view data, size_t pos) {
  return util::bytes_of(data) + pos;
}

// A u16 length and its UTF-8 text; on success `cursor` moves past the text.
Fault check_short_str(std::string_view data, size_t& cursor, size_t& text_at, size_t& text_len) {
  if (data.size() - cursor < 2) return Fault::kEnd;
  size_t len = util::load_le16(at(data, cursor));
  cursor += 2;
  if (data.size() - cursor < len) return Fault::kEnd;
  if (!util::is_utf8(data.substr(cursor, len))) return Fault::kUtf8;
  text_at = cursor;
  text_len = len;
  cursor += len;
  return Fault::kNone;
}

// Steps through one entry in the parser's check order. The cursor is left
// where the failure was found, or after the CRC.
Fault check_entry(std::string_view data, size_t& cursor, size_t entry_start, Layout& out) {
  if (cursor >= data.size()) return Fault::kEnd;
  out.kind = *at(data, cursor);
  ++cursor;
  if (out.kind != kKindPut && out.kind != kKindTombstone) return Fault::kKind;
  if (data.size() - cursor < 8) return Fault::kEnd;
  out.version = util::load_le64(at(data, cursor));
  cursor += 8;
  if (Fault f = check_short_str(data, cursor, out.table_at, out.table_len); f != Fault::kNone) {
    return f;
  }
  if (Fault f = check_short_str(data, cursor, out.id_at, out.id_len); f != Fault::kNone) return f;
  if (data.size() - cursor < 4) return Fault::kEnd;
  out.payload_len = util::load_le32(at(data, cursor));
  cursor += 4;
  out.payload_at = cursor;
  // Compared against the bytes left, so no sum can overflow.
  if (data.size() - cursor < out.payload_len) return Fault::kPayload;
  cursor += out.payload_len;
  size_t crc_at = cursor;
  if (data.size() - cursor < 4) return Fault::kEnd;
  uint32_t stored = util::load_le32(at(data, cursor));
  cursor += 4;
  if (util::crc32(data.data() + entry_start, crc_at - entry_start) != stored) return Fault::kCrc;
  if (out.kind == kKindTombstone && out.payload_len != 0) return Fault::kTombstone;
  return Fault::kNone;
}

[[noreturn]] void throw_fault(Fault fault, uint8_t kind) {
  switch (fault) {
    case Fault::kKind:
      throw Error::corrupt("unknown entry kind " + std::to_string(kind));
    case Fault::kUtf8:
      throw Error::corrupt("invalid utf8");
    case Fault::kPayload:
      throw Error::corrupt("truncated payload");
    case Fault::kCrc:
      throw Error::corrupt("entry crc mismatch");
    case Fault::kTombstone:
      throw Error::corrupt("tombstone with payload");
    case Fault::kEnd:
    case Fault::kNone:
      break;
  }
  throw Error::corrupt("unexpected end of data");
}

}  // namespace

std::string segment_file_name(uint32_t id) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%06u.seg", static_cast<unsigned>(id));
  return std::string(buf, static_cast<size_t>(n));
}

size_t encode_entry_into(std::string& out, uint64_t version, std::string_view table,
                         std::string_view id, std::optional<std::string_view> payload) {
  out.clear();
  // The limits are checked before reserving, so that an oversized payload
  // is refused without first asking for its memory.
  if (table.size() > kMaxNameLength) {
    throw Error::invalid_argument("table name exceeds the 65535-byte storage limit");
  }
  if (id.size() > kMaxNameLength) {
    throw Error::invalid_argument("record id exceeds the 65535-byte storage limit");
  }
  size_t payload_len = payload ? payload->size() : 0;
  if (payload_len > kMaxPayloadLength) {
    throw Error::invalid_argument("segment payload exceeds the 4-GiB storage limit");
  }
  size_t total = kEntryOverhead + table.size() + id.size() + payload_len;
  out.resize(total);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = payload ? kKindPut : kKindTombstone;
  util::store_le64(p, version);
  p += 8;
  util::store_le16(p, static_cast<uint16_t>(table.size()));
  p += 2;
  if (!table.empty()) std::memcpy(p, table.data(), table.size());
  p += table.size();
  util::store_le16(p, static_cast<uint16_t>(id.size()));
  p += 2;
  if (!id.empty()) std::memcpy(p, id.data(), id.size());
  p += id.size();
  util::store_le32(p, static_cast<uint32_t>(payload_len));
  p += 4;
  if (payload_len > 0) std::memcpy(p, payload->data(), payload_len);
  util::store_le32(p + payload_len, util::crc32(out.data(), total - 4));
  return 17 + table.size() + id.size();
}

EntryRef parse_entry(std::string_view data, size_t& cursor, size_t entry_start) {
  Layout layout;
  Fault fault = check_entry(data, cursor, entry_start, layout);
  if (fault != Fault::kNone) throw_fault(fault, layout.kind);
  EntryRef entry;
  entry.table.assign(data.data() + layout.table_at, layout.table_len);
  entry.id.assign(data.data() + layout.id_at, layout.id_len);
  entry.version = layout.version;
  entry.payload_offset = layout.payload_at;
  entry.payload_len = layout.payload_len;
  entry.tombstone = layout.kind == kKindTombstone;
  return entry;
}

std::string read_short_str(std::string_view data, size_t& cursor) {
  size_t text_at = 0, text_len = 0;
  Fault fault = check_short_str(data, cursor, text_at, text_len);
  if (fault != Fault::kNone) throw_fault(fault, 0);
  return std::string(data.substr(text_at, text_len));
}

void validate_short_str(std::string_view data, size_t& cursor) {
  size_t text_at = 0, text_len = 0;
  Fault fault = check_short_str(data, cursor, text_at, text_len);
  if (fault != Fault::kNone) throw_fault(fault, 0);
}

SegmentValidity validate_segment(std::string_view data) {
  size_t cursor = 0;
  while (cursor < data.size()) {
    size_t start = cursor;
    Layout layout;
    if (check_entry(data, cursor, start, layout) != Fault::kNone) return {start, false};
  }
  return {data.size(), true};
}

}  // namespace vorlakdb::segment
