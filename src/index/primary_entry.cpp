/*
 * Builds and parses the byte forms of primary keys and primary entries. The three key builders
 * share put_prefix, so every key starts with the same length-and-name prefix. Decoding goes
 * through parse_primary_entry, so both readers report the same Corrupt errors, and only Segment
 * and Tombstone versions get an encoding.
 */
#include "index/primary_entry.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb::db {

MemPayload MemPayload::whole(std::shared_ptr<const std::string> buf) {
  const size_t size = buf->size();
  // The check runs before the cast; without it a 5 GiB buffer would wrap to its low 32 bits.
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::logic_error("record payload is bounded by the WAL format");
  }
  MemPayload payload;
  payload.buf = std::move(buf);
  payload.offset = 0;
  payload.len = static_cast<uint32_t>(size);
  return payload;
}

namespace {

// The length field holds the low 32 bits of the name length: names never
// come near that size, since the stored formats refuse names over 65535.
void put_prefix(std::string& out, std::string_view table) {
  util::put_be32(out, static_cast<uint32_t>(table.size()));
  out.append(table);
}

}  // namespace

std::string primary_table_prefix(std::string_view table) {
  std::string out;
  out.reserve(4 + table.size());
  put_prefix(out, table);
  return out;
}

void encode_primary_key_into(std::string_view table, std::string_view id, std::string& out) {
  // Clearing first lets out be a reused buffer. Table "t" with id "ab" becomes 00 00 00 01 't' 'a'
  // 'b'.
  out.clear();
  put_prefix(out, table);
  out.append(id);
}

std::string primary_key(std::string_view table, std::string_view id) {
  std::string out;
  out.reserve(4 + table.size() + id.size());
  put_prefix(out, table);
  out.append(id);
  return out;
}

void encode_primary_entry_into(const VersionEntry& entry, std::string& out) {
  out.clear();
  util::put_be64(out, entry.version);
  switch (entry.kind()) {
    case VersionKind::Segment: {
      const SegmentLocation& loc = entry.location();
      util::put_u8(out, kEntryKindSegment);
      util::put_le32(out, loc.segment);
      util::put_le64(out, loc.offset);
      util::put_le32(out, loc.len);
      return;
    }
    case VersionKind::Tombstone:
      util::put_u8(out, kEntryKindTombstone);
      return;
    case VersionKind::Mem:
    case VersionKind::MemTombstone:
      break;
  }
  // Mem and MemTombstone reach this throw only after the version bytes are already in out.
  throw Error::invalid_argument("primary index base cannot contain memtable entries");
}

std::string encode_primary_entry(const VersionEntry& entry) {
  std::string out;
  // kSegmentEntrySize is the larger of the two entry sizes, so either kind fits.
  out.reserve(kSegmentEntrySize);
  encode_primary_entry_into(entry, out);
  return out;
}

VersionEntry decode_primary_entry(std::string_view bytes) {
  PagedVersion parsed;
  parse_primary_entry(bytes, parsed);
  return parsed.entry();
}

void throw_primary_entry_error(size_t size) {
  // A size of 8 or fewer cannot hold the version and the kind byte. Anything longer had an unknown
  // kind, or a length that did not match its kind.
  if (size <= 8) throw Error::corrupt("primary index: truncated entry");
  throw Error::corrupt("primary index: invalid entry");
}

}  // namespace vorlakdb::db
