/*
 * Checks the segment entry codec and the segment file checks declared in storage/segment.h. It
 * covers file naming, the bytes encode_entry_into writes, and parse_entry walking entries laid end
 * to end. It also covers the short-string readers and validate_segment's report of the longest
 * valid prefix. An entry is a kind byte (1 put, 2 tombstone), a little-endian 64-bit version, two
 * names each behind a 16-bit length, a 32-bit payload length with the payload, and a CRC-32 of
 * every earlier byte. Helpers turn a failed parse into its Corrupt message and recompute the CRC
 * after an edit, so damage tests can reach checks that run after the CRC.
 */
#include "storage/segment.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::segment {
namespace {
namespace segment_test {

// Returns a fresh string because encode_entry_into replaces the buffer's contents, as
// EncoderReusesItsBuffer shows; each call's result stays separate.
std::string encode(uint64_t version, std::string_view table, std::string_view id,
                   std::optional<std::string_view> payload) {
  std::string out;
  encode_entry_into(out, version, table, id, payload);
  return out;
}

// The message of the Corrupt error that parsing `data` from offset 0 throws.
std::string parse_failure(std::string_view data) {
  size_t cursor = 0;
  try {
    parse_entry(data, cursor, 0);
  } catch (const Error& e) {
    // A non-Corrupt error still fails this expectation but returns its text, so the caller's
    // comparison shows what was thrown; a parse that succeeds yields "<parsed>", which matches no
    // expected message.
    EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
    return e.text();
  }
  return "<parsed>";
}

// Rewrites the trailing CRC so that it matches the bytes before it.
void fix_crc(std::string& entry) {
  // The CRC covers every byte before the last four and is stored little-endian; after a deliberate
  // edit this lets a test get past the CRC check to the checks behind it.
  util::store_le32(entry.data() + entry.size() - 4, util::crc32(entry.data(), entry.size() - 4));
}

// Numbers are zero-padded to at least six digits; wider ones, up to the 32-bit maximum, print in
// full.
TEST(SegmentTest, FileNamesArePaddedToSixDigits) {
  EXPECT_EQ(segment_file_name(0), "000000.seg");
  EXPECT_EQ(segment_file_name(7), "000007.seg");
  EXPECT_EQ(segment_file_name(999999), "999999.seg");
  EXPECT_EQ(segment_file_name(1234567), "1234567.seg");
  EXPECT_EQ(segment_file_name(4294967295u), "4294967295.seg");
}

TEST(SegmentTest, EncodesTheExactByteLayout) {
  std::string out;
  // The payload starts after kind (1), version (8), table length (2), "tbl" (3), id length (2),
  // "abcde" (5) and payload length (4): 1+8+2+3+2+5+4 = 25, the returned offset.
  size_t offset = encode_entry_into(out, 0x0102030405060708ull, "tbl", "abcde", "PAY");
  EXPECT_EQ(offset, 25u);
  std::string expected;
  util::put_u8(expected, 1);
  util::put_le64(expected, 0x0102030405060708ull);
  util::put_le16(expected, 3);
  expected += "tbl";
  util::put_le16(expected, 5);
  expected += "abcde";
  util::put_le32(expected, 3);
  expected += "PAY";
  // The CRC is taken over everything built so far and appended last.
  util::put_le32(expected, util::crc32(expected));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.substr(offset, 3), "PAY");

  // A tombstone is kind 2 with a zero payload length and no payload bytes; a put with an empty
  // payload differs only in the kind byte.
  std::string tomb = encode(9, "t", "i", std::nullopt);
  std::string expected_tomb;
  util::put_u8(expected_tomb, 2);
  util::put_le64(expected_tomb, 9);
  util::put_le16(expected_tomb, 1);
  expected_tomb += "t";
  util::put_le16(expected_tomb, 1);
  expected_tomb += "i";
  util::put_le32(expected_tomb, 0);
  util::put_le32(expected_tomb, util::crc32(expected_tomb));
  EXPECT_EQ(tomb, expected_tomb);
}

struct RoundTripCase {
  const char* name;
  uint64_t version;
  std::string table;
  std::string id;
  std::optional<std::string> payload;
};

TEST(SegmentTest, EntriesRoundTripInsideAFile) {
  const std::vector<RoundTripCase> cases = {
      {"put", 42, "users", "01HZX3ABCDEFGHJKMNPQRSTVWX", std::string("payload bytes")},
      {"empty payload", 1, "t", "a", std::string()},
      {"tombstone", UINT64_MAX, "users", "gone", std::nullopt},
      {"empty names", 0, "", "", std::string("x")},
      {"utf8 names", 7, "tablé", "ïd-☃", std::string("\0\xff\x01", 3)},
      {"binary payload", 3, "t", "id", std::string(1000, '\xab')},
  };
  // All cases laid out one after another, as a checkpoint writes them.
  std::string file;
  // Byte offset at which each case's entry begins inside file.
  std::vector<size_t> starts;
  std::string buf;
  for (const RoundTripCase& c : cases) {
    std::optional<std::string_view> payload;
    if (c.payload) payload = *c.payload;
    // buf is replaced on every pass, so file receives only the current entry.
    size_t offset = encode_entry_into(buf, c.version, c.table, c.id, payload);
    size_t payload_len = c.payload ? c.payload->size() : 0;
    // Fixed overhead is 21 bytes: kind 1, version 8, two name lengths of 2, payload length 4, CRC
    // 4; the payload offset is that less the 4-byte CRC, 17. For "users", the 26-byte id and 13
    // payload bytes: 21+5+26+13 = 65.
    EXPECT_EQ(buf.size(), 21 + c.table.size() + c.id.size() + payload_len) << c.name;
    EXPECT_EQ(offset, 17 + c.table.size() + c.id.size()) << c.name;
    starts.push_back(file.size());
    file += buf;
  }
  size_t cursor = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const RoundTripCase& c = cases[i];
    // parse_entry moves cursor to just past the entry's CRC, so after each parse it must sit on
    // the next entry's start.
    ASSERT_EQ(cursor, starts[i]);
    EntryRef e = parse_entry(file, cursor, starts[i]);
    EXPECT_EQ(e.table, c.table) << c.name;
    EXPECT_EQ(e.id, c.id) << c.name;
    EXPECT_EQ(e.version, c.version) << c.name;
    EXPECT_EQ(e.tombstone, !c.payload.has_value()) << c.name;
    EXPECT_EQ(e.payload_len, c.payload ? c.payload->size() : 0) << c.name;
    // payload_offset counts from the start of file, not from the entry.
    EXPECT_EQ(e.payload_offset, starts[i] + 17 + c.table.size() + c.id.size()) << c.name;
    if (c.payload) {
      EXPECT_EQ(file.substr(e.payload_offset, e.payload_len), *c.payload) << c.name;
    }
    // Re-encoding the parsed entry gives the same bytes.
    std::optional<std::string_view> payload;
    // A tombstone is re-encoded with no payload and a put with its payload slice, even an empty
    // one, so kinds survive the round trip.
    if (!e.tombstone) payload = std::string_view(file).substr(e.payload_offset, e.payload_len);
    encode_entry_into(buf, e.version, e.table, e.id, payload);
    EXPECT_EQ(buf, file.substr(starts[i], cursor - starts[i])) << c.name;
  }
  EXPECT_EQ(cursor, file.size());
  // Intact entries back to back make the whole file the valid prefix with the flag set.
  EXPECT_EQ(validate_segment(file), (SegmentValidity{file.size(), true}));
}

TEST(SegmentTest, EncoderReusesItsBuffer) {
  std::string buf;
  // The first, large encoding grows buf; the small second one must fit in that same storage, so
  // the data pointer and capacity stay the same.
  encode_entry_into(buf, 1, "t", "id", std::string(4096, 'x'));
  const char* data = buf.data();
  size_t capacity = buf.capacity();
  encode_entry_into(buf, 2, "t", "id", "small");
  EXPECT_EQ(buf.data(), data);
  EXPECT_EQ(buf.capacity(), capacity);
  EXPECT_EQ(buf, encode(2, "t", "id", "small"));
}

TEST(SegmentTest, StorageLimits) {
  std::string buf;
  const std::string max_name(65535, 'n');
  const std::string over_name(65536, 'n');
  // 65535 is the largest value a 16-bit name length holds; the entry is 21 + 2 × 65535 + 1 bytes
  // and parses back unchanged.
  EXPECT_NO_THROW(encode_entry_into(buf, 1, max_name, max_name, "p"));
  EXPECT_EQ(buf.size(), 21u + 65535 * 2 + 1);
  size_t cursor = 0;
  EntryRef e = parse_entry(buf, cursor, 0);
  EXPECT_EQ(e.table, max_name);
  EXPECT_EQ(e.id, max_name);

  auto failure = [&](std::string_view table, std::string_view id,
                     std::optional<std::string_view> payload) -> std::string {
    try {
      encode_entry_into(buf, 1, table, id, payload);
    } catch (const Error& err) {
      // Oversized input is reported by the encoder as InvalidArgument, unlike the Corrupt errors
      // of parsing.
      EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument);
      return err.text();
    }
    return "<encoded>";
  };
  EXPECT_EQ(failure(over_name, "id", "p"), "table name exceeds the 65535-byte storage limit");
  EXPECT_EQ(failure("t", over_name, "p"), "record id exceeds the 65535-byte storage limit");
  // With both names too long the table message is reported, so the table is checked first.
  EXPECT_EQ(failure(over_name, over_name, "p"), "table name exceeds the 65535-byte storage limit");

  // A payload one byte over 4 GiB - 1: address space only, never touched,
  // and refused before the encoder asks for memory.
  const size_t huge = 4294967296ull;
  // 4294967296 is one more than a 32-bit payload length can hold; MAP_NORESERVE with read-only
  // access reserves the range without committing memory.
  void* mem = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view big(static_cast<const char*>(mem), huge);
  EXPECT_EQ(failure("t", "id", big), "segment payload exceeds the 4-GiB storage limit");
  // A 16-byte slice of the same mapping encodes normally, so the refusal depends only on the
  // length.
  EXPECT_EQ(failure("t", "id", big.substr(0, 16)), "<encoded>");
  ::munmap(mem, huge);
}

TEST(SegmentTest, EveryTruncationIsReported) {
  const std::string entry = encode(5, "tbl", "abcde", "PAYLOAD");
  // Offsets: kind 0, version 1-8, table 9-13, id 14-20, payload length
  // 21-24, payload 25-31, crc 32-35.
  for (size_t len = 0; len < entry.size(); ++len) {
    // Cuts from 25 to 31 leave the payload length whole but its bytes short, reported as truncated
    // payload; every other cut, including cuts inside a name or the CRC, runs out while reading a
    // field.
    std::string expected = (len >= 25 && len < 32) ? "truncated payload" : "unexpected end of data";
    EXPECT_EQ(parse_failure(entry.substr(0, len)), expected) << "length " << len;
    // An empty file is valid; any cut inside the entry is not.
    EXPECT_EQ(validate_segment(entry.substr(0, len)), (SegmentValidity{0, len == 0}));
  }
}

TEST(SegmentTest, EveryFlippedByteIsReported) {
  const std::string entry = encode(5, "tbl", "abcde", "PAYLOAD");
  for (size_t i = 0; i < entry.size(); ++i) {
    std::string damaged = entry;
    // XOR with 0x40 turns kind 1 into 65 and keeps every ASCII name byte ASCII, so edits inside
    // names or the version show only as a CRC mismatch.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x40);
    std::string expected = "entry crc mismatch";
    if (i == 0) expected = "unknown entry kind 65";
    // A longer name length runs into the bytes after it; a longer payload
    // length runs off the end.
    if (i == 9 || i == 10 || i == 14 || i == 15) expected = "unexpected end of data";
    // Bytes 21 to 24 hold the payload length; setting 0x40 in any of them asks for more bytes than
    // remain.
    if (i >= 21 && i <= 24) expected = "truncated payload";
    EXPECT_EQ(parse_failure(damaged), expected) << "byte " << i;
    // The single entry fails, so no prefix is valid whichever byte was flipped.
    EXPECT_EQ(validate_segment(damaged), (SegmentValidity{0, false})) << "byte " << i;
  }
}

TEST(SegmentTest, StructuralChecksComeBeforeTheCrc) {
  std::string entry = encode(5, "tbl", "id", "payload");
  struct Case {
    const char* name;
    size_t offset;
    char byte;
    bool fix;
    const char* expected;
  };
  // Kind and UTF-8 errors are reported even with the CRC left wrong, so those checks run before
  // the CRC, and fixing the CRC does not hide them. Offset 11 is the first byte of "tbl", offset
  // 16 the first byte of "id".
  const std::vector<Case> cases = {
      {"kind 3", 0, 3, false, "unknown entry kind 3"},
      {"kind 0", 0, 0, true, "unknown entry kind 0"},
      {"bad utf8 in table", 11, '\xff', false, "invalid utf8"},
      {"bad utf8 in id", 16, '\xc0', false, "invalid utf8"},
      {"bad utf8 with a fixed crc", 16, '\xc0', true, "invalid utf8"},
  };
  for (const Case& c : cases) {
    std::string damaged = entry;
    damaged[c.offset] = c.byte;
    if (c.fix) fix_crc(damaged);
    EXPECT_EQ(parse_failure(damaged), c.expected) << c.name;
  }
}

TEST(SegmentTest, TombstoneWithPayload) {
  // A put turned into a tombstone keeps its payload length.
  std::string entry = encode(5, "t", "id", "xyz");
  // Kind 2 is accepted, so the stale CRC fails first; once it matches, the nonzero payload length
  // is rejected, which puts this check after the CRC.
  entry[0] = 2;
  EXPECT_EQ(parse_failure(entry), "entry crc mismatch");
  fix_crc(entry);
  EXPECT_EQ(parse_failure(entry), "tombstone with payload");
  EXPECT_EQ(validate_segment(entry), (SegmentValidity{0, false}));
}

TEST(SegmentTest, ExtraBytesAfterAnEntry) {
  std::string entry = encode(5, "t", "id", "xyz");
  size_t cursor = 0;
  std::string data = entry + "\x01";
  EntryRef e = parse_entry(data, cursor, 0);
  EXPECT_EQ(cursor, entry.size());
  EXPECT_EQ(e.payload_len, 3u);
  // The single trailing byte is a put kind whose version is cut short.
  size_t start = cursor;
  EXPECT_THROW(parse_entry(data, cursor, start), Error);
  // The first entry counts toward the valid prefix; the stray byte after it makes the result not
  // clean.
  EXPECT_EQ(validate_segment(data), (SegmentValidity{entry.size(), false}));
}

TEST(SegmentTest, ShortStrings) {
  std::string data;
  util::put_le16(data, 4);
  data += "héé";  // 5 bytes; the length covers "hé" and half of the next é
  size_t cursor = 0;
  // Replacing the text with "h\xc3\xa9x" keeps length 4 but makes the four bytes complete UTF-8;
  // the cursor ends at 2 + 4 = 6.
  std::string valid = data.substr(0, 2) + "h\xc3\xa9x";
  EXPECT_EQ(read_short_str(valid, cursor), "h\xc3\xa9x");
  EXPECT_EQ(cursor, 6u);
  cursor = 0;
  // validate_short_str checks the same bytes without returning a copy and advances the cursor the
  // same way.
  validate_short_str(valid, cursor);
  EXPECT_EQ(cursor, 6u);

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no length", "", "unexpected end of data"},
      {"half a length", std::string("\x01", 1), "unexpected end of data"},
      {"text cut short", std::string("\x05\x00" "abc", 5), "unexpected end of data"},
      {"split character", data, "invalid utf8"},
      {"lone continuation", std::string("\x01\x00\x80", 3), "invalid utf8"},
  };
  for (const Case& c : cases) {
    // Both readers must fail alike, as Corrupt with the same message; ADD_FAILURE catches a reader
    // that returns.
    for (bool copy : {true, false}) {
      size_t at = 0;
      try {
        if (copy) {
          read_short_str(c.bytes, at);
        } else {
          validate_short_str(c.bytes, at);
        }
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Corrupt);
        EXPECT_EQ(e.text(), c.expected) << c.name;
      }
    }
  }
}

TEST(SegmentTest, ValidationReportsTheValidPrefix) {
  std::string a = encode(1, "t", "a", "first");
  std::string b = encode(2, "t", "b", std::nullopt);
  std::string c = encode(3, "t", "c", "third");
  const std::string file = a + b + c;

  // An empty segment is valid with a prefix of zero.
  EXPECT_EQ(validate_segment(""), (SegmentValidity{0, true}));
  EXPECT_EQ(validate_segment(file), (SegmentValidity{file.size(), true}));

  // Torn last entry: the prefix ends where it starts.
  for (size_t cut = 1; cut < c.size(); ++cut) {
    std::string torn = file.substr(0, file.size() - cut);
    EXPECT_EQ(validate_segment(torn), (SegmentValidity{a.size() + b.size(), false})) << cut;
  }
  // Damage in the middle hides the valid entries after it.
  std::string damaged = file;
  damaged[a.size() + 3] ^= 1;  // version byte of the second entry
  EXPECT_EQ(validate_segment(damaged), (SegmentValidity{a.size(), false}));
  // Garbage after the last entry.
  EXPECT_EQ(validate_segment(file + std::string(30, '\0')), (SegmentValidity{file.size(), false}));
}

}  // namespace segment_test
}  // namespace
}  // namespace vorlakdb::segment
