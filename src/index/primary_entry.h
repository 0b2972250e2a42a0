// The vocabulary of the primary index: the byte form of primary keys and
// primary entries, and the in-memory form of one record version.
//
// Primary key:  u32 table-name length (big-endian) | table name | record id
//   The id runs to the end of the key. Keys therefore sort by table-name
//   length, then table-name bytes, then id bytes; the first two fields (the
//   table prefix) start every key of one table and no key of another.
//
// Primary entry (the value stored under a key in paged files):
//   u64 commit version (big-endian) | u8 kind
//   kind 0 (segment location): u32 segment id | u64 offset | u32 length,
//     all little-endian; 25 bytes in all
//   kind 1 (tombstone): nothing more; 9 bytes in all
//   The version leads and is big-endian, so the entries of one key sort by
//   version. There is no checksum: the paged file's page CRCs cover entries.
//
// Only `Segment` and `Tombstone` versions reach paged files; `Mem` and
// `MemTombstone` live in the in-memory deltas until a checkpoint writes them
// to a segment. Decoding failures throw Corrupt "primary index: ...".
#ifndef VORLAKDB_INDEX_PRIMARY_ENTRY_H_
#define VORLAKDB_INDEX_PRIMARY_ENTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/bytes.h"

namespace vorlakdb::db {

inline constexpr uint8_t kEntryKindSegment = 0;
inline constexpr uint8_t kEntryKindTombstone = 1;
inline constexpr size_t kSegmentEntrySize = 25;
inline constexpr size_t kTombstoneEntrySize = 9;

// A record payload held in memory: a slice of a shared buffer (a commit's
// payload arena, or one payload's own buffer). Invariant: offset + len does
// not exceed the buffer's size.
struct MemPayload {
  std::shared_ptr<const std::string> buf;
  uint32_t offset = 0;
  uint32_t len = 0;

  // The whole buffer. A buffer of 4 GiB or more breaks an invariant of the
  // WAL format and throws std::logic_error.
  static MemPayload whole(std::shared_ptr<const std::string> buf);

  std::string_view bytes() const { return std::string_view(*buf).substr(offset, len); }
};

// Where a checkpointed put's payload lies: a byte range of a segment file.
struct SegmentLocation {
  uint32_t segment = 0;
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const SegmentLocation&) const = default;
};

// The kinds of version, in the order of the variant below.
enum class VersionKind : uint8_t { Mem = 0, Segment = 1, MemTombstone = 2, Tombstone = 3 };

// One version of one record: its commit version and where its payload is.
// Copying a Mem version takes another share of its buffer.
struct VersionEntry {
  struct MemTombstoneTag {};
  struct TombstoneTag {};

  uint64_t version = 0;
  std::variant<MemPayload, SegmentLocation, MemTombstoneTag, TombstoneTag> data;

  static VersionEntry mem(uint64_t version, MemPayload payload) {
    return VersionEntry{version, std::move(payload)};
  }
  static VersionEntry segment(uint64_t version, uint32_t segment, uint64_t offset, uint32_t len) {
    return VersionEntry{version, SegmentLocation{segment, offset, len}};
  }
  static VersionEntry mem_tombstone(uint64_t version) {
    return VersionEntry{version, MemTombstoneTag{}};
  }
  static VersionEntry tombstone(uint64_t version) { return VersionEntry{version, TombstoneTag{}}; }

  VersionKind kind() const { return static_cast<VersionKind>(data.index()); }
  bool is_tombstone() const {
    return kind() == VersionKind::MemTombstone || kind() == VersionKind::Tombstone;
  }
  // Whether the version lives only in memory (Mem or MemTombstone).
  bool is_memtable() const {
    return kind() == VersionKind::Mem || kind() == VersionKind::MemTombstone;
  }
  // The payload of a Mem version / the location of a Segment version; the
  // caller has checked the kind.
  const MemPayload& mem_payload() const { return *std::get_if<MemPayload>(&data); }
  const SegmentLocation& location() const { return *std::get_if<SegmentLocation>(&data); }
};

// The table prefix: the length field and the name (4 + name bytes).
std::string primary_table_prefix(std::string_view table);
// Clears `out` and writes the key of (table, id) into it.
void encode_primary_key_into(std::string_view table, std::string_view id, std::string& out);
// The key of (table, id), allocated at its exact size.
std::string primary_key(std::string_view table, std::string_view id);

// Clears `out` and writes the entry of a Segment or Tombstone version. A Mem
// or MemTombstone version throws InvalidArgument "primary index base cannot
// contain memtable entries", leaving a partial entry in `out`.
void encode_primary_entry_into(const VersionEntry& entry, std::string& out);
std::string encode_primary_entry(const VersionEntry& entry);

// Parses one whole entry. Throws Corrupt "primary index: truncated entry"
// (8 bytes or fewer) or "primary index: invalid entry" (unknown kind, or a
// length that does not match the kind).
VersionEntry decode_primary_entry(std::string_view bytes);

// The fields of a primary entry as plain data, for readers that check an
// entry when they meet it but build its `VersionEntry` later (or never).
struct PagedVersion {
  uint64_t version = 0;
  bool tombstone = false;
  SegmentLocation location;  // a segment location's fields; zero for a tombstone

  VersionEntry entry() const {
    return tombstone ? VersionEntry::tombstone(version)
                     : VersionEntry{version, location};
  }
};

// Throws the error `decode_primary_entry` reports for an entry of `size`
// bytes that is not a valid one.
[[noreturn]] void throw_primary_entry_error(size_t size);

// Parses one whole entry into `out`, with the checks and errors of
// `decode_primary_entry`; `out` is unspecified after an error.
inline void parse_primary_entry(std::string_view bytes, PagedVersion& out) {
  const size_t size = bytes.size();
  const char* p = bytes.data();
  if (size == kSegmentEntrySize && static_cast<uint8_t>(p[8]) == kEntryKindSegment) {
    out.version = util::load_be64(p);
    out.tombstone = false;
    out.location.segment = util::load_le32(p + 9);
    out.location.offset = util::load_le64(p + 13);
    out.location.len = util::load_le32(p + 21);
    return;
  }
  if (size == kTombstoneEntrySize && static_cast<uint8_t>(p[8]) == kEntryKindTombstone) {
    out.version = util::load_be64(p);
    out.tombstone = true;
    out.location = SegmentLocation{};
    return;
  }
  throw_primary_entry_error(size);
}

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_PRIMARY_ENTRY_H_
