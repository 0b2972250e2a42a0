/*
 * Tests the byte layout of primary-index keys and version entries, and the in-memory version types
 * they come from. A key is the table name's length as four big-endian bytes, then the name, then
 * the id. An entry is an eight-byte big-endian version and a kind byte. A segment entry then adds
 * a little-endian segment number, offset and length. Decoding a damaged entry throws a Corrupt
 * error, and encoding a memtable version throws InvalidArgument.
 */
#include "index/primary_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorlakdb {
namespace {
namespace primary_entry_test {

using db::MemPayload;
using db::VersionEntry;
using db::VersionKind;

// Each int is cast to char, so values above 127 such as 0xC1 become the same single byte the
// encoder writes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The Corrupt message of decoding `entry`, or nothing when it decodes.
std::optional<std::string> decode_error(const std::string& entry) {
  try {
    db::decode_primary_entry(entry);
    return std::nullopt;
  } catch (const Error& e) {
    // A wrong error kind records a failure but still returns the text, so the caller's message
    // check runs as well.
    EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
    return e.text();
  }
}

TEST(PrimaryKeyTest, LayoutAndPrefix) {
  EXPECT_EQ(db::primary_key("t", "a"), bytes({0, 0, 0, 1, 't', 'a'}));
  EXPECT_EQ(db::primary_table_prefix("t"), bytes({0, 0, 0, 1, 't'}));
  // With an empty id the key is exactly the table prefix, the smallest key the table can have.
  EXPECT_EQ(db::primary_key("t", ""), db::primary_table_prefix("t"));

  // A 300-byte name: the length is big-endian.
  const std::string long_name(300, 'n');
  const std::string key = db::primary_key(long_name, "id");
  // 300 is 0x012C, so the four big-endian length bytes are 0, 0, 1, 0x2C.
  EXPECT_EQ(key.substr(0, 4), bytes({0, 0, 1, 0x2C}));
  EXPECT_EQ(key.size(), 4u + 300 + 2);

  // The reusable form clears what the buffer held.
  std::string buf = "leftover bytes";
  // The buffer starts at 14 bytes and the key is 6, so equality shows it was cleared rather than
  // partly overwritten.
  db::encode_primary_key_into("t", "a", buf);
  EXPECT_EQ(buf, db::primary_key("t", "a"));
}

// The length field comes first, so "b" (0,0,0,1) sorts before "aa" (0,0,0,2). std::string compares
// bytes as unsigned, which puts "\xff" after "b".
TEST(PrimaryKeyTest, KeysSortByNameLengthThenNameThenId) {
  // The expected order, written out: shorter table names first ("b" before
  // "aa"), then name bytes, then ids bytewise with a proper prefix first.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      {"b", ""},  {"b", "a"}, {"b", "a\x01"}, {"b", "ab"}, {"b", "b"},     {"b", "\xff"},
      {"c", "0"}, {"aa", ""}, {"aa", "zzzz"}, {"ab", "a"}, {"zz", "\xc3"}, {"aaa", "a"},
  };
  std::vector<std::string> keys;
  for (const auto& [table, id] : ordered) keys.push_back(db::primary_key(table, id));
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(keys[i - 1], keys[i]) << ordered[i - 1].first << "/" << ordered[i - 1].second;
  }

  // Every key of a table starts with its prefix and no key of another does.
  for (const auto& [table, id] : ordered) {
    for (const auto& [other, _] : ordered) {
      // The length inside the prefix keeps "aa" keys out of "aaa" lookups: their prefixes differ
      // at the fourth byte (2 against 3).
      const bool starts = db::primary_key(table, id).starts_with(db::primary_table_prefix(other));
      EXPECT_EQ(starts, table == other) << table << " vs " << other;
    }
  }
}

TEST(PrimaryEntryTest, ExactBytes) {
  // A segment entry is 8 + 1 + 4 + 8 + 4 = 25 bytes; offset 300 little-endian begins 0x2C, 1.
  EXPECT_EQ(db::encode_primary_entry(VersionEntry::segment(1, 7, 300, 12)),
            bytes({0,    0, 0, 0, 0, 0, 0, 1,  // version, big-endian
                   0,                          // kind
                   7,    0, 0, 0,              // segment, little-endian
                   0x2C, 1, 0, 0, 0, 0, 0, 0,  // offset
                   12,   0, 0, 0}));           // length
  // A tombstone is 9 bytes: the version and kind 1, with no location.
  EXPECT_EQ(db::encode_primary_entry(VersionEntry::tombstone(5)),
            bytes({0, 0, 0, 0, 0, 0, 0, 5, 1}));
  // Wide values land in the right byte order.
  EXPECT_EQ(db::encode_primary_entry(VersionEntry::segment(0x0102030405060708, 0xA1A2A3A4,
                                                           0xB1B2B3B4B5B6B7B8, 0xC1C2C3C4)),
            bytes({1,    2,    3,    4,    5,    6,    7,    8,    0,    0xA4, 0xA3, 0xA2, 0xA1,
                   0xB8, 0xB7, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2, 0xB1, 0xC4, 0xC3, 0xC2, 0xC1}));

  std::string buf = "previous content that is longer than an entry";
  db::encode_primary_entry_into(VersionEntry::tombstone(5), buf);
  EXPECT_EQ(buf, bytes({0, 0, 0, 0, 0, 0, 0, 5, 1}));
}

TEST(PrimaryEntryTest, RoundTrip) {
  const VersionEntry entries[] = {
      VersionEntry::segment(0, 0, 0, 0),
      VersionEntry::segment(1, 7, 300, 12),
      VersionEntry::segment(UINT64_MAX, UINT32_MAX, UINT64_MAX, UINT32_MAX),
      VersionEntry::tombstone(0),
      VersionEntry::tombstone(UINT64_MAX),
  };
  for (const VersionEntry& entry : entries) {
    const VersionEntry back = db::decode_primary_entry(db::encode_primary_entry(entry));
    EXPECT_EQ(back.version, entry.version);
    ASSERT_EQ(back.kind(), entry.kind());
    // Only segment entries carry a location, so tombstones are compared by version and kind alone.
    if (entry.kind() == VersionKind::Segment) {
      EXPECT_EQ(back.location(), entry.location());
    }
  }
}

TEST(PrimaryEntryTest, DecodeDamage) {
  const std::string segment = db::encode_primary_entry(VersionEntry::segment(3, 1, 2, 3));
  const std::string tombstone = db::encode_primary_entry(VersionEntry::tombstone(3));
  struct Case {
    const char* name;
    std::string entry;
    const char* expected;
  };
  // Entries under 9 bytes are truncated. Kind 0 must be exactly 25 bytes and kind 1 exactly 9, and
  // any other kind byte is invalid. The 24- and 26-byte cases probe one byte either side.
  const Case cases[] = {
      {"empty", "", "primary index: truncated entry"},
      {"version only", segment.substr(0, 8), "primary index: truncated entry"},
      {"kind 0 with 9 bytes", segment.substr(0, 9), "primary index: invalid entry"},
      {"kind 0 with 24 bytes", segment.substr(0, 24), "primary index: invalid entry"},
      {"kind 0 with 26 bytes", segment + "x", "primary index: invalid entry"},
      {"kind 1 with 10 bytes", tombstone + "x", "primary index: invalid entry"},
      {"kind 1 with 25 bytes", tombstone + std::string(16, '\0'), "primary index: invalid entry"},
      {"kind 2", bytes({0, 0, 0, 0, 0, 0, 0, 3, 2}), "primary index: invalid entry"},
      {"kind 255", bytes({0, 0, 0, 0, 0, 0, 0, 3, 255}), "primary index: invalid entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.entry), c.expected) << c.name;
}

TEST(PrimaryEntryTest, MemtableVersionsAreRefused) {
  auto buf = std::make_shared<const std::string>("payload");
  const VersionEntry memtable[] = {VersionEntry::mem(4, MemPayload::whole(buf)),
                                   VersionEntry::mem_tombstone(4)};
  for (const VersionEntry& entry : memtable) {
    try {
      db::encode_primary_entry(entry);
      // Reached only if encoding did not throw for this memtable kind.
      ADD_FAILURE() << "encoded a memtable version";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(), "primary index base cannot contain memtable entries");
    }
  }
}

TEST(PrimaryEntryTest, EntriesOfOneKeySortByVersion) {
  const uint64_t versions[] = {2, 256, 1, 65536, UINT64_MAX, 255};
  std::vector<std::string> entries;
  for (uint64_t v : versions) {
    // Each version gets a segment entry and a tombstone, so sorted neighbours may share a version,
    // hence the LE check. The big-endian version leads the bytes, so 255 (…0, 0xFF) sorts below
    // 256 (…1, 0).
    entries.push_back(db::encode_primary_entry(VersionEntry::segment(v, 9, 1000 - v % 1000, 4)));
    entries.push_back(db::encode_primary_entry(VersionEntry::tombstone(v)));
  }
  std::sort(entries.begin(), entries.end());
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LE(db::decode_primary_entry(entries[i - 1]).version,
              db::decode_primary_entry(entries[i]).version);
  }
  // The greatest entry under a key is its newest version.
  EXPECT_EQ(db::decode_primary_entry(entries.back()).version, UINT64_MAX);
}

TEST(MemPayloadTest, WholeAndSlices) {
  auto buf = std::make_shared<const std::string>("headerPAYLOADtail");
  const MemPayload whole = MemPayload::whole(buf);
  EXPECT_EQ(whole.offset, 0u);
  EXPECT_EQ(whole.len, buf->size());
  EXPECT_EQ(whole.bytes(), "headerPAYLOADtail");

  // Offset 6 skips "header" and length 7 takes "PAYLOAD".
  const MemPayload slice{buf, 6, 7};
  EXPECT_EQ(slice.bytes(), "PAYLOAD");

  // Copying a Mem version takes another share of the buffer; dropping it
  // gives the share back.
  const long before = buf.use_count();
  {
    VersionEntry a = VersionEntry::mem(1, slice);
    VersionEntry b = a;
    // `before` already counts the shares held by `buf`, `whole` and `slice`, so the two entries
    // add exactly two.
    EXPECT_EQ(buf.use_count(), before + 2);
    EXPECT_EQ(b.mem_payload().bytes(), "PAYLOAD");
  }
  EXPECT_EQ(buf.use_count(), before);
}

TEST(VersionEntryTest, KindsInOrder) {
  auto buf = std::make_shared<const std::string>("x");
  EXPECT_EQ(VersionEntry::mem(1, MemPayload::whole(buf)).kind(), VersionKind::Mem);
  EXPECT_EQ(VersionEntry::segment(1, 0, 0, 0).kind(), VersionKind::Segment);
  EXPECT_EQ(VersionEntry::mem_tombstone(1).kind(), VersionKind::MemTombstone);
  EXPECT_EQ(VersionEntry::tombstone(1).kind(), VersionKind::Tombstone);
  // Both tombstone kinds report is_tombstone, but only the memtable one reports is_memtable.
  EXPECT_TRUE(VersionEntry::mem_tombstone(1).is_tombstone());
  EXPECT_TRUE(VersionEntry::tombstone(1).is_tombstone());
  EXPECT_FALSE(VersionEntry::segment(1, 0, 0, 0).is_tombstone());
  EXPECT_TRUE(VersionEntry::mem_tombstone(1).is_memtable());
  EXPECT_FALSE(VersionEntry::tombstone(1).is_memtable());
}

}  // namespace primary_entry_test
}  // namespace
}  // namespace vorlakdb
