// Segment files: the canonical, checkpointed versions of every record.
//
// A segment file is written once (by a checkpoint or a segment rewrite) and
// never modified. It has no header, footer or format version: entries follow
// each other from offset 0 to the end of the file. Integers are
// little-endian.
//
//   kind     u8     1 = put, 2 = tombstone
//   version  u64    commit version
//   table    u16 length + UTF-8 bytes
//   id       u16 length + UTF-8 bytes
//   payload  u32 length + bytes (length 0 and no bytes for a tombstone)
//   crc      u32    CRC-32 of every byte of the entry before this field
//
// An entry is 21 + table + id + payload bytes long; its payload starts
// 17 + table + id bytes after its first byte. The primary index keeps, for a
// put, the segment id and the absolute offset and length of the payload, and
// reads exactly those bytes without looking at the rest of the entry.
//
// Contract: the encoder enforces the storage limits (InvalidArgument); the
// parser reports damage as Corrupt with unprefixed texts ("unexpected end of
// data", "entry crc mismatch", ...); the whole-file walk never fails and
// reports the valid prefix. Nothing here touches a file.
#ifndef VORLAKDB_STORAGE_SEGMENT_H_
#define VORLAKDB_STORAGE_SEGMENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlakdb::segment {

inline constexpr uint8_t kKindPut = 1;
inline constexpr uint8_t kKindTombstone = 2;
// Fixed bytes of an entry: kind, version, two name lengths, payload length, CRC.
inline constexpr size_t kEntryOverhead = 21;
inline constexpr size_t kMaxNameLength = 65535;
inline constexpr uint64_t kMaxPayloadLength = 4294967295u;

// "000007.seg": the id zero-padded to at least six digits.
std::string segment_file_name(uint32_t id);

// One parsed entry. `payload_offset` is absolute within the parsed bytes.
struct EntryRef {
  std::string table;
  std::string id;
  uint64_t version = 0;
  size_t payload_offset = 0;
  uint32_t payload_len = 0;
  bool tombstone = false;
};

// Encodes one entry into `out`, which is cleared first (its capacity is
// kept, so one buffer serves a whole file). An absent payload encodes a
// tombstone. Returns the payload's offset within the entry. Throws
// InvalidArgument on a storage limit; `out` then holds a partial entry.
size_t encode_entry_into(std::string& out, uint64_t version, std::string_view table,
                         std::string_view id, std::optional<std::string_view> payload);

// Parses the entry at `cursor`, which must equal `entry_start`, and leaves
// the cursor after the entry's CRC. Throws Corrupt; the cursor then rests
// where the failure was found.
EntryRef parse_entry(std::string_view data, size_t& cursor, size_t entry_start);

// A u16 length and that many UTF-8 bytes at `cursor`: copied out, or only
// checked. Both advance the cursor past the text; throw Corrupt
// "unexpected end of data" or "invalid utf8".
std::string read_short_str(std::string_view data, size_t& cursor);
void validate_short_str(std::string_view data, size_t& cursor);

// The result of walking a whole segment file.
struct SegmentValidity {
  uint64_t valid_len = 0;  // where the first bad entry starts, or the length
  bool complete = true;    // every byte belongs to a valid entry
  bool operator==(const SegmentValidity&) const = default;
};

// Checks every entry in order, copying nothing, and stops at the first bad
// one. Never fails.
SegmentValidity validate_segment(std::string_view data);

}  // namespace vorlakdb::segment

#endif  // VORLAKDB_STORAGE_SEGMENT_H_
