/*
 * Tests for the WAL codec, the scan of a single WAL file and the validation of a chain of WAL
 * files. Records come either from encode_commit or from Raw, which builds them by hand. Raw's
 * layout is a little-endian header of a u64 version and a u32 entry count, then entries of kind
 * byte, u16-prefixed table, u16-prefixed id and u32-prefixed payload, then a CRC-32 over all
 * preceding bytes; the layout test ties this layout to the encoder. Parse tests pin the exact
 * damage texts and separate damage from incomplete input. Scan tests separate torn tails from
 * damage, and chain tests write numbered files under a temporary database and call
 * validate_wal_chain with manifest ids and a committed version.
 */
#include "storage/wal.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::wal {
namespace {
namespace wal_test {

using testing::FaultGuard;
using testing::TempDir;
using platform::FaultInjector;
using platform::Op;

// Hand-built records, for shapes the encoder refuses to produce.
class Raw {
 public:
  // The header is 12 bytes: the version in 8 bytes, then the entry count in 4. The count is
  // written as given, so it may disagree with the number of entries that follow, and parse tests
  // rely on that.
  Raw(uint64_t version, uint32_t count) {
    util::put_le64(bytes_, version);
    util::put_le32(bytes_, count);
  }
  // Writes one entry exactly as the encoder lays it out, with no checks: any kind byte, names that
  // are not valid UTF-8, and a payload of any length on a delete. Lengths are cast straight to
  // their field widths.
  Raw& entry(uint8_t kind, std::string_view table, std::string_view id, std::string_view payload) {
    util::put_u8(bytes_, kind);
    util::put_le16(bytes_, static_cast<uint16_t>(table.size()));
    bytes_ += table;
    util::put_le16(bytes_, static_cast<uint16_t>(id.size()));
    bytes_ += id;
    util::put_le32(bytes_, static_cast<uint32_t>(payload.size()));
    bytes_ += payload;
    return *this;
  }
  // Takes the CRC over every byte so far, header included, and appends it as 4 little-endian
  // bytes. Since the method is const, one builder can be finished more than once.
  std::string done() const {
    std::string out = bytes_;
    util::put_le32(out, util::crc32(out));
    return out;
  }

 private:
  std::string bytes_;
};

// Gives the 8-byte little-endian form of an identity high-water, which is the payload the encoder
// writes for a mark. Negative values keep their two's-complement bits, so the parser's sign check
// can be reached.
std::string mark_bytes(int64_t value) {
  std::string s;
  util::put_le64(s, static_cast<uint64_t>(value));
  return s;
}

// A typical one-row commit.
std::string commit(uint64_t version, std::string_view id = "01HZX3ABCDEFGHJKMNPQRSTVWX",
                   std::string_view payload = "payload") {
  // The default id is 26 bytes and the table "users" is 5. DamageBeforeTheEnd uses these sizes to
  // find the payload length field at 12 + 1 + 2 + 5 + 2 + 26 bytes into a record.
  WalChange change{"users", id, payload};
  return encode_commit(version, {&change, 1}, {});
}

std::vector<WalChange> changes_of(const WalRecord& r) {
  return std::vector<WalChange>(r.changes().begin(), r.changes().end());
}

std::vector<IdentityMark> marks_of(const WalRecord& r) {
  return std::vector<IdentityMark>(r.identity_high_water().begin(), r.identity_high_water().end());
}

// Parses a record that must start at byte 0. The cursor is local, so callers only get back the
// status and the record.
Parsed<WalRecord> parse_all(std::string_view data) {
  size_t cursor = 0;
  return parse_record(data, cursor, 0);
}

// Turns a parse result into one comparable string: "<record>" for a good parse, "<incomplete>" for
// input that ends too soon, and otherwise the damage text.
std::string damage_of(std::string_view data) {
  Parsed<WalRecord> p = parse_all(data);
  if (p.status == ParseStatus::kOk) return "<record>";
  if (p.status == ParseStatus::kIncomplete) return "<incomplete>";
  return p.damage;
}

// Returns the text of an InvalidArgument refusal, or "<encoded>" when the encoder accepts the
// input. If any other error kind is thrown, the EXPECT inside the catch fails.
std::string invalid_argument_of(uint64_t version, std::span<const WalChange> changes,
                                std::span<const IdentityMark> marks) {
  try {
    encode_commit(version, changes, marks);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    return e.text();
  }
  return "<encoded>";
}

// Ids are zero-padded to six digits. Longer ids, up to the u32 maximum, are written in full.
TEST(WalTest, FileNamesAndPaths) {
  EXPECT_EQ(wal_file_name(7), "000007.wal");
  EXPECT_EQ(wal_file_name(1234567), "1234567.wal");
  EXPECT_EQ(wal_file_name(4294967295u), "4294967295.wal");
  EXPECT_EQ(wal_dir("/db"), "/db/wal");
  EXPECT_EQ(wal_path("/db", 42), "/db/wal/000042.wal");
}

TEST(WalTest, EncodesTheExactByteLayout) {
  const WalChange changes[] = {{"users", "a", "P1"}, {"users", "b", std::nullopt}};
  const IdentityMark marks[] = {{"users", 5}, {"orders", 9000000000}};
  // Four entries make the count 4: the two changes come first in their given order, then the two
  // marks. Each mark is a put (kind 1) to kIdentityTable, with the marked table as the id and its
  // 8-byte value as the payload. A delete is kind 2 with an empty payload.
  std::string encoded = encode_commit(7, changes, marks);
  std::string expected = Raw(7, 4)
                             .entry(1, "users", "a", "P1")
                             .entry(2, "users", "b", "")
                             .entry(1, kIdentityTable, "users", mark_bytes(5))
                             .entry(1, kIdentityTable, "orders", mark_bytes(9000000000))
                             .done();
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(kIdentityTable.size(), 18u);
  EXPECT_EQ(kIdentityTable[0], '\0');

  Parsed<WalRecord> parsed = parse_all(encoded);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.version, 7u);
  EXPECT_EQ(parsed.value.bytes, encoded);
  EXPECT_EQ(parsed.value.changes().size(), 2u);
  EXPECT_EQ(changes_of(parsed.value),
            (std::vector<WalChange>{{"users", "a", "P1"}, {"users", "b", std::nullopt}}));
  EXPECT_EQ(parsed.value.identity_high_water().size(), 2u);
  EXPECT_EQ(marks_of(parsed.value),
            (std::vector<IdentityMark>{{"users", 5}, {"orders", 9000000000}}));

  // The reused-buffer form gives the same bytes.
  std::string buf(1000, 'x');
  // The buffer starts with 1000 bytes of 'x', so this shows that encode_commit_into replaces the
  // whole buffer rather than appending to it.
  encode_commit_into(buf, 7, changes, marks);
  EXPECT_EQ(buf, expected);
}

TEST(WalTest, RecordsRoundTrip) {
  struct Case {
    const char* name;
    std::vector<WalChange> changes;
    std::vector<IdentityMark> marks;
  };
  // 70000 bytes is more than a u16 can hold, so this case shows that payloads use the full 32-bit
  // length field.
  const std::string big(70000, '\x5a');
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one put", {{"t", "id", "x"}}, {}},
      {"empty payload put", {{"t", "id", ""}}, {}},
      {"only deletes", {{"t", "a", std::nullopt}, {"t", "b", std::nullopt}}, {}},
      {"only marks", {}, {{"t", 1}, {"u", INT64_MAX}}},
      {"utf8 and binary", {{"tablé", "☃", std::string_view("\0\xff\n", 3)}}, {{"tablé", 3}}},
      {"empty names", {{"", "", "p"}}, {{"", 1}}},
      {"large payload", {{"t", "big", big}}, {}},
  };
  std::string file;
  std::vector<size_t> starts;
  for (uint64_t i = 0; i < cases.size(); ++i) {
    starts.push_back(file.size());
    // Records are laid end to end with versions 100 + i. The starts vector keeps each record's
    // offset so the cursor can be checked before every parse.
    file += encode_commit(100 + i, cases[i].changes, cases[i].marks);
  }
  // An empty commit is the 12-byte header plus the 4-byte CRC, which is 16 bytes.
  EXPECT_EQ(encode_commit(1, {}, {}).size(), kMinRecordSize);

  size_t cursor = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(cursor, starts[i]) << c.name;
    Parsed<WalRecord> parsed = parse_record(file, cursor, starts[i]);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.damage;
    const WalRecord& r = parsed.value;
    EXPECT_EQ(r.version, 100 + i);
    EXPECT_EQ(changes_of(r), c.changes) << c.name;
    EXPECT_EQ(marks_of(r), c.marks) << c.name;
    EXPECT_EQ(r.changes().size(), c.changes.size()) << c.name;
    EXPECT_EQ(r.identity_high_water().empty(), c.marks.empty()) << c.name;
    // The decoded record encodes to the same bytes.
    EXPECT_EQ(r.bytes, file.substr(starts[i], cursor - starts[i])) << c.name;
    // Re-encoding what was parsed must give back the same bytes. This holds because the encoder
    // puts marks after changes and this data was written by the encoder in that order.
    EXPECT_EQ(encode_commit(r.version, changes_of(r), marks_of(r)), r.bytes) << c.name;
  }
  EXPECT_EQ(cursor, file.size());

  WalScan scan = scan_wal(file);
  EXPECT_TRUE(scan.complete);
  EXPECT_FALSE(scan.damage);
  EXPECT_EQ(scan.valid_end, file.size());
  ASSERT_EQ(scan.records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(changes_of(scan.records[i]), cases[i].changes) << cases[i].name;
    EXPECT_EQ(marks_of(scan.records[i]), cases[i].marks) << cases[i].name;
  }
}

TEST(WalTest, IdentityEntriesAreAcceptedInAnyOrder) {
  // The marks are placed around a change, an order the encoder never writes. The parser still
  // sorts each entry by its table into either changes() or identity_high_water().
  std::string raw = Raw(3, 3)
                        .entry(1, kIdentityTable, "t", mark_bytes(12))
                        .entry(1, "t", "r1", "p")
                        .entry(1, kIdentityTable, "u", mark_bytes(4))
                        .done();
  Parsed<WalRecord> parsed = parse_all(raw);
  ASSERT_TRUE(parsed.ok());
  const WalRecord& r = parsed.value;
  EXPECT_EQ(changes_of(r), (std::vector<WalChange>{{"t", "r1", "p"}}));
  EXPECT_EQ(marks_of(r), (std::vector<IdentityMark>{{"t", 12}, {"u", 4}}));
  EXPECT_EQ(r.changes().size(), 1u);
  EXPECT_EQ(r.identity_high_water().size(), 2u);
  // Names and payloads are views into the parsed bytes.
  auto change = r.changes().begin();
  // The id "r1" is followed by the 4-byte payload length, so the payload starts at the id's offset
  // + 2 + 4. Equal pointers show that nothing was copied.
  EXPECT_EQ(change->payload->data(), raw.data() + raw.find("r1") + 2 + 4);
  EXPECT_EQ(change->id.data(), raw.data() + raw.find("r1"));
  EXPECT_EQ(++change, r.changes().end());
  // Iterators are forward iterators: copies walk on their own.
  auto marks = r.identity_high_water().begin();
  // A post-increment returns the old position, so copy and marks must point at different entries.
  auto copy = marks++;
  EXPECT_EQ(copy->table, "t");
  EXPECT_EQ(marks->table, "u");
  EXPECT_EQ(std::distance(r.identity_high_water().begin(), r.identity_high_water().end()), 2);
}

TEST(WalTest, EncoderRefusals) {
  // 65535 is the largest value a u16 length can hold, so `max` is accepted and `over`, one byte
  // longer, is refused.
  const std::string over(65536, 'n');
  const std::string max(65535, 'n');
  const std::string mark5 = mark_bytes(5);
  std::vector<WalChange> ok = {{max, max, "p"}};
  std::vector<IdentityMark> ok_marks = {{max, 1}};
  EXPECT_EQ(invalid_argument_of(1, ok, ok_marks), "<encoded>");

  struct Case {
    const char* name;
    std::vector<WalChange> changes;
    std::vector<IdentityMark> marks;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"long table", {{over, "id", "p"}}, {}, "table name exceeds the 65535-byte storage limit"},
      {"long id", {{"t", over, "p"}}, {}, "record id exceeds the 65535-byte storage limit"},
      {"long mark table", {}, {{over, 1}}, "table name exceeds the 65535-byte storage limit"},
      {"first failure wins", {{"t", "id", "p"}, {"t", over, std::nullopt}}, {{over, 1}},
       "record id exceeds the 65535-byte storage limit"},
      // Marks the parser would take for damage, and changes it would take
      // for marks, are refused before they reach a file.
      {"zero mark", {}, {{"t", 0}}, "WAL identity high-water must be positive"},
      {"negative mark", {{"t", "id", "p"}}, {{"t", -1}}, "WAL identity high-water must be positive"},
      {"reserved table", {{kIdentityTable, "t", mark5}}, {},
       "WAL change names the reserved identity table"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_argument_of(1, c.changes, c.marks), c.expected) << c.name;
  }

  // A payload of 4 GiB: address space only, refused before it is read.
  const size_t huge = 4294967296ull;
  // 4294967296 bytes is one more than a u32 payload length can hold. With MAP_NORESERVE only
  // address space is reserved, so the test depends on the encoder checking the size before it
  // reads the payload.
  void* mem = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::vector<WalChange> big = {{"t", "id", std::string_view(static_cast<const char*>(mem), huge)}};
  EXPECT_EQ(invalid_argument_of(1, big, {}), "WAL payload exceeds the 4-GiB storage limit");
  ::munmap(mem, huge);
}

TEST(WalTest, EncoderRefusesMoreEntriesThanACountHolds) {
  // 2^32 marks plus one change: address space only, never read, because the
  // count is checked before any entry.
  const size_t marks = 4294967296ull;
  // 2^32 marks plus one change gives 2^32 + 1 entries, which is two more than the u32 count can
  // hold. The mapping reserves 2^32 * sizeof(IdentityMark) bytes of address space.
  const size_t bytes = marks * sizeof(IdentityMark);
  void* mem = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "no address space for the mark list";
  const WalChange change{"t", "id", "p"};
  std::span<const IdentityMark> many(static_cast<const IdentityMark*>(mem), marks);
  // Anonymous mappings are zero-filled, so with marks - 1 entries the first mark has value 0. That
  // mark trips the positive-value check once the count check has passed.
  EXPECT_EQ(invalid_argument_of(1, {&change, 1}, many), "WAL has more than u32::MAX changes");
  // One entry fewer passes the count; the first (zeroed) mark then fails
  // its own check.
  EXPECT_EQ(invalid_argument_of(1, {}, many.first(marks - 1)),
            "WAL identity high-water must be positive");
  ::munmap(mem, bytes);
}

TEST(WalTest, StampingAVersionRewritesTheCrc) {
  // Sizes on both sides of the point where the CRC is carried over instead
  // of recomputed.
  const std::vector<size_t> payload_sizes = {0, 100, 16300, 16340, 16350, 16360, 16400, 1 << 20};
  // These versions cross byte boundaries (255 to 256), set only the top bit, set all bits, or give
  // each byte its own value. Any byte of the version field written to the wrong place would show
  // up as a difference.
  const std::vector<uint64_t> versions = {0, 1, 255, 256, 0x8000000000000000ull, UINT64_MAX,
                                          0x0123456789abcdefull};
  for (size_t size : payload_sizes) {
    const std::string payload(size, static_cast<char>(size % 251));
    WalChange change{"table", "id", payload};
    std::string record = encode_commit(0, {&change, 1}, {});
    for (uint64_t v : versions) {
      // The stamp is applied again and again to the same record. Each result must match a fresh
      // encode, so a CRC that is updated from the previous value must still come out right.
      set_encoded_commit_version(record, v);
      EXPECT_EQ(record, encode_commit(v, {&change, 1}, {})) << size << " " << v;
    }
    Parsed<WalRecord> parsed = parse_all(record);
    ASSERT_TRUE(parsed.ok()) << size;
    // The record was last stamped with versions.back(), so the parse checks that the final stamp
    // holds.
    EXPECT_EQ(parsed.value.version, versions.back());
  }
  std::string empty = encode_commit(3, {}, {});
  set_encoded_commit_version(empty, 9);
  EXPECT_EQ(empty, encode_commit(9, {}, {}));

  // 11 bytes cannot even hold the 12-byte header. The stamp function throws std::logic_error for
  // it, not an Error.
  std::string short_record(11, '\0');
  try {
    set_encoded_commit_version(short_record, 1);
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "an encoded WAL commit includes a header and CRC");
  }
}

TEST(WalTest, ParseDamageTexts) {
  const std::string good = commit(1);
  std::string flipped_payload = good;
  // The last 4 bytes are the CRC, so the byte 6 from the end lies in the payload "payload".
  flipped_payload[good.size() - 6] ^= 1;
  std::string flipped_crc = good;
  flipped_crc.back() ^= 0x80;
  std::string flipped_kind = good;
  flipped_kind[12] = 9;  // first entry's kind; the CRC no longer matches either

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // Checks on the entries come before the CRC check: a bad kind or bad UTF-8 is reported by name
  // even though the CRC also fails. A count of 1000 with no entries reads past the end and is
  // incomplete. A count of 0 reads the first entry's bytes as the CRC, which gives a mismatch.
  // Identity payloads must be exactly 8 bytes and positive. A delete to the identity table with a
  // payload is caught by the tombstone check first; with no payload it is invalid identity
  // metadata.
  const std::vector<Case> cases = {
      {"payload byte", flipped_payload, "wal: record crc mismatch"},
      {"crc byte", flipped_crc, "wal: record crc mismatch"},
      {"kind before crc", flipped_kind, "wal: unknown change kind 9"},
      {"kind 0", Raw(1, 1).entry(0, "t", "i", "").done(), "wal: unknown change kind 0"},
      {"bad utf8 table", Raw(1, 1).entry(1, "t\xff", "i", "p").done(), "wal: invalid utf8"},
      {"bad utf8 id", Raw(1, 1).entry(1, "t", "\xed\xa0\x80", "p").done(), "wal: invalid utf8"},
      {"delete with payload", Raw(1, 1).entry(2, "t", "i", "p").done(),
       "wal: tombstone with payload"},
      {"identity delete", Raw(1, 1).entry(2, kIdentityTable, "t", mark_bytes(5)).done(),
       "wal: tombstone with payload"},
      {"identity without payload", Raw(1, 1).entry(2, kIdentityTable, "t", "").done(),
       "wal: invalid identity metadata"},
      {"identity short payload", Raw(1, 1).entry(1, kIdentityTable, "t", "1234").done(),
       "wal: invalid identity metadata"},
      {"identity long payload", Raw(1, 1).entry(1, kIdentityTable, "t", "123456789").done(),
       "wal: invalid identity metadata"},
      {"identity zero", Raw(1, 1).entry(1, kIdentityTable, "t", mark_bytes(0)).done(),
       "wal: invalid identity high-water"},
      {"identity negative", Raw(1, 1).entry(1, kIdentityTable, "t", mark_bytes(-7)).done(),
       "wal: invalid identity high-water"},
      {"count beyond the data", Raw(1, 1000).done(), "<incomplete>"},
      {"count short of the entries", Raw(1, 0).entry(1, "t", "i", "p").done(),
       "wal: record crc mismatch"},
      {"eleven bytes", std::string(11, '\0'), "<incomplete>"},
      {"empty", "", "<incomplete>"},
  };
  for (const Case& c : cases) EXPECT_EQ(damage_of(c.bytes), c.expected) << c.name;

  // Every cut through a record is incomplete, never damage.
  const WalChange changes[] = {{"users", "a", "P1"}, {"users", "b", std::nullopt}};
  const IdentityMark marks[] = {{"users", 5}};
  const std::string full = encode_commit(7, changes, marks);
  // The CRC is only checked once the whole record is present, so every strict prefix, including
  // the empty one, must read as incomplete and never as damage.
  for (size_t len = 0; len < full.size(); ++len) {
    EXPECT_EQ(damage_of(full.substr(0, len)), "<incomplete>") << "length " << len;
  }
}

TEST(WalTest, AFailedParseLeavesAnEmptyRecord) {
  std::string cut = commit(1);
  // Dropping one CRC byte makes the record one byte short. The incomplete result must then hold an
  // empty record whose iterators compare equal.
  cut.pop_back();
  Parsed<WalRecord> parsed = parse_all(cut);
  EXPECT_EQ(parsed.status, ParseStatus::kIncomplete);
  EXPECT_TRUE(parsed.value.changes().empty());
  EXPECT_EQ(parsed.value.changes().begin(), parsed.value.changes().end());
  EXPECT_EQ(parsed.value.identity_high_water().begin(), parsed.value.identity_high_water().end());
}

TEST(WalTest, ParsesAtAnOffsetAndLeavesTheCursorAfterTheRecord) {
  const std::string a = commit(1), b = commit(2);
  const std::string data = a + b + "trailing";
  // Parsing starts at b. After the record the cursor stops at the start of "trailing", which is
  // never read.
  size_t cursor = a.size();
  Parsed<WalRecord> parsed = parse_record(data, cursor, a.size());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.version, 2u);
  EXPECT_EQ(cursor, a.size() + b.size());
}

TEST(WalTest, ShortStrings) {
  std::string ok;
  // The length prefix says 3, so the '!' is left unread and the cursor ends at 2 + 3 = 5.
  util::put_le16(ok, 3);
  ok += "abc!";
  size_t cursor = 0;
  Parsed<std::string> s = read_short_str(ok, cursor);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value, "abc");
  EXPECT_EQ(cursor, 5u);

  cursor = 0;
  // One byte cannot hold the u16 length, and a length of 3 with only 2 bytes after it is too
  // short. Both are incomplete rather than damage.
  EXPECT_EQ(read_short_str(std::string("\x03", 1), cursor).status, ParseStatus::kIncomplete);
  cursor = 0;
  EXPECT_EQ(read_short_str(std::string("\x03\x00" "ab", 4), cursor).status,
            ParseStatus::kIncomplete);
  cursor = 0;
  // The 2-byte body is fully present but fails UTF-8 validation, so the result is damage with the
  // utf8 text.
  Parsed<std::string> bad = read_short_str(std::string("\x02\x00\xc3\x28", 4), cursor);
  EXPECT_EQ(bad.status, ParseStatus::kDamage);
  EXPECT_EQ(bad.damage, "wal: invalid utf8");
}

// ---------------------------------------------------------------------------
// Scanning one file.

std::string records(uint64_t first, uint64_t last) {
  std::string out;
  for (uint64_t v = first; v <= last; ++v) out += commit(v);
  return out;
}

std::vector<uint64_t> versions_of(const WalScan& scan) {
  std::vector<uint64_t> out;
  for (const WalRecord& r : scan.records) out.push_back(r.version);
  return out;
}

TEST(WalScanTest, EmptyAndCleanFiles) {
  // An empty file is complete and undamaged with valid_end 0. It is not treated as torn.
  WalScan empty = scan_wal(std::string_view());
  EXPECT_TRUE(empty.records.empty());
  EXPECT_TRUE(empty.complete);
  EXPECT_FALSE(empty.damage);
  EXPECT_EQ(empty.valid_end, 0u);

  // The first record may carry any version.
  const std::string file = records(100, 104);
  WalScan scan = scan_wal(file);
  EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{100, 101, 102, 103, 104}));
  EXPECT_TRUE(scan.complete);
  EXPECT_FALSE(scan.damage);
  EXPECT_EQ(scan.valid_end, file.size());
  EXPECT_EQ(changes_of(scan.records[0]).at(0).payload, "payload");
}

TEST(WalScanTest, ATornTailIsNotDamage) {
  const std::string head = records(1, 3);
  const std::string last = commit(4);
  // Every cut through the last record.
  for (size_t keep = 1; keep < last.size(); ++keep) {
    // keep runs from 1 to last.size() - 1, so every strict cut of record 4 is tried. valid_end
    // must stay at the end of record 3.
    const std::string file = head + last.substr(0, keep);
    WalScan scan = scan_wal(file);
    EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{1, 2, 3})) << keep;
    EXPECT_FALSE(scan.damage) << keep << ": " << *scan.damage;
    EXPECT_FALSE(scan.complete);
    EXPECT_EQ(scan.valid_end, head.size());
  }
  // A last record with a bad CRC, or garbage after the last record.
  std::string bad_crc = head + last;
  bad_crc.back() ^= 1;
  // 40 zero bytes fail as a record, yet no later valid record follows. Trailing garbage is
  // therefore treated like a cut, not like damage.
  std::string zeros = head + std::string(40, '\0');
  for (const std::string& file : {bad_crc, zeros}) {
    WalScan scan = scan_wal(file);
    EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(scan.damage);
    EXPECT_FALSE(scan.complete);
    EXPECT_EQ(scan.valid_end, head.size());
  }
}

TEST(WalScanTest, DamageBeforeTheEnd) {
  const std::string a = commit(1), b = commit(2), c = commit(3);

  std::string crc_damage = a + b + c;
  // Record b fails its CRC, and c, a valid record with a higher version, follows it. That is what
  // turns the failure into damage, and valid_end stops at the end of a.
  crc_damage[a.size() + 30] ^= 1;  // inside b's payload
  WalScan scan = scan_wal(crc_damage);
  EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{1}));
  EXPECT_EQ(scan.damage, "wal: record crc mismatch");
  EXPECT_EQ(scan.valid_end, a.size());
  EXPECT_FALSE(scan.complete);

  std::string kind_damage = a + b + c;
  kind_damage[a.size() + 12] = 5;
  EXPECT_EQ(scan_wal(kind_damage).damage, "wal: unknown change kind 5");

  // b claims a payload running past the end of the file: it looks cut
  // short, but c proves the file goes on.
  std::string looks_cut = a + b + c;
  const size_t payload_len_at = a.size() + 12 + 1 + 2 + 5 + 2 + 26;
  // The huge length makes b look cut short. Scanning on finds c at version 3, above the last good
  // version 1, so the file is reported as damaged instead of torn.
  util::store_le32(looks_cut.data() + payload_len_at, 0x7fffffff);
  scan = scan_wal(looks_cut);
  EXPECT_EQ(scan.damage, "incomplete record precedes a valid WAL record");
  EXPECT_EQ(scan.valid_end, a.size());
  EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{1}));
}

TEST(WalScanTest, OnlyAHigherVersionProvesTheFileGoesOn) {
  // After the damaged record, only an older record follows: still a torn tail.
  std::string file = commit(5) + commit(6) + commit(2);
  // Here the record after the failed one has version 2, which is not above the last good version
  // 5. So it does not prove the file goes on, and the scan reports a torn tail ending at record 5.
  const size_t second = commit(5).size();
  file[second + 30] ^= 1;
  WalScan scan = scan_wal(file);
  EXPECT_FALSE(scan.damage);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(scan.valid_end, second);
  EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{5}));

  // Before the first record, the last good version is 0: a damaged first
  // record followed by version 1 is damage.
  std::string first_bad = commit(1) + commit(2);
  first_bad[30] ^= 1;
  scan = scan_wal(first_bad);
  EXPECT_EQ(scan.damage, "wal: record crc mismatch");
  EXPECT_EQ(scan.valid_end, 0u);
  EXPECT_TRUE(scan.records.empty());
}

TEST(WalScanTest, AnEmbeddedRecordTurnsATornTailIntoDamage) {
  // A payload that happens to hold a byte-perfect record of a higher
  // version, in a record cut by a crash: the probe finds it and the cut is
  // taken for damage. Scanning cannot tell the two apart.
  const std::string inner = commit(99);
  // outer's payload is the full bytes of commit(99). Cutting 3 bytes removes part of outer's CRC,
  // so the parse is incomplete. The payload still holds a valid record with version 99, which is
  // higher than 1.
  const std::string outer = commit(2, "id", inner);
  std::string file = commit(1) + outer.substr(0, outer.size() - 3);
  WalScan scan = scan_wal(file);
  EXPECT_EQ(scan.damage, "incomplete record precedes a valid WAL record");
  EXPECT_EQ(scan.valid_end, commit(1).size());
  // With an embedded record of a lower version it stays a torn tail.
  const std::string old_outer = commit(3, "id", commit(2));
  // The embedded record has version 2, equal to the last good version, so it does not count as
  // proof. The cut stays a torn tail.
  std::string torn = commit(2) + old_outer.substr(0, old_outer.size() - 3);
  EXPECT_FALSE(scan_wal(torn).damage);
}

TEST(WalScanTest, VersionsMustStrictlyIncrease) {
  // An equal version (2 after 2) and a lower one (1 after 2) are both damage, even though the
  // repeated record is well formed and a higher version 3 follows it.
  for (uint64_t repeat : {uint64_t{2}, uint64_t{1}}) {
    const std::string head = commit(1) + commit(2);
    const std::string file = head + commit(repeat) + commit(3);
    WalScan scan = scan_wal(file);
    EXPECT_EQ(scan.damage, "WAL versions are not strictly increasing") << repeat;
    EXPECT_EQ(scan.valid_end, head.size());
    EXPECT_FALSE(scan.complete);
    EXPECT_EQ(versions_of(scan), (std::vector<uint64_t>{1, 2}));
  }
}

// ---------------------------------------------------------------------------
// The chain of WAL files.

class WalChainTest : public ::testing::Test {
 protected:
  // Only the wal directory is created. Each test writes its own numbered files into it.
  WalChainTest() { EXPECT_EQ(platform::mkdir_path(wal_dir(dir_.path()), 0755), 0); }

  void write(uint32_t id, const std::string& content) {
    testing::write_file(wal_path(dir_.path(), id), content);
  }
  void write_name(const std::string& name, const std::string& content) {
    testing::write_file(wal_dir(dir_.path()) + "/" + name, content);
  }

  std::vector<uint32_t> validate(uint32_t required, uint32_t wal_id, uint64_t committed) {
    return validate_wal_chain(dir_.path(), required, wal_id, committed);
  }

  // The Corrupt text of a failed validation.
  std::string failure(uint32_t required, uint32_t wal_id, uint64_t committed) {
    try {
      validate(required, wal_id, committed);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
      return e.text();
    }
    return "<valid>";
  }

  TempDir dir_;
};

TEST_F(WalChainTest, AnUnbrokenChainIsReturnedInOrder) {
  write(5, records(8, 10));
  write(3, records(1, 4));
  write(4, records(5, 7));
  // File 2 is below both ids, so its content is never read, even though it is not a WAL.
  write(2, "older files are ignored");
  for (const char* name : {"notes.txt", "abc.wal", ".wal", "12x.wal", "99999999999.wal",
                           "000003.wal.tmp", "-4.wal", "\xff\xfe.wal"}) {
    // None of these names is a decimal u32 followed by ".wal": some are not numeric, some are
    // negative, some too large (99999999999 is above 4294967295) and some have a suffix. All of
    // them are ignored.
    write_name(name, "ignored");
  }
  EXPECT_EQ(validate(3, 5, 0), (std::vector<uint32_t>{3, 4, 5}));
  // Files past the manifest's ids are part of the chain too.
  EXPECT_EQ(validate(3, 4, 0), (std::vector<uint32_t>{3, 4, 5}));
  // Committed records are skipped, whatever they hold.
  EXPECT_EQ(validate(4, 4, 7), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(validate(5, 5, 10), (std::vector<uint32_t>{5}));
}

TEST_F(WalChainTest, TheChainRunsBetweenTheTwoIdsInEitherOrder) {
  // After a background flush the manifest names the first file to replay as
  // `wal_id` and the last file the chain must reach as `required_wal_id`.
  write(5, records(4, 6));
  write(6, records(7, 8));
  // The chain runs from the smaller id to the larger one, so swapping required and wal_id gives
  // the same two files.
  EXPECT_EQ(validate(6, 5, 3), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(validate(5, 6, 3), (std::vector<uint32_t>{5, 6}));

  // The file below `required_wal_id` that holds commits is validated, not
  // skipped: damage there is found.
  std::string damaged = records(4, 6);
  damaged[30] ^= 1;
  write(5, damaged);
  // Failures read "wal <id> at offset <start of the failing record>: <damage text>". The damaged
  // record is the first in file 5, so the offset is 0.
  EXPECT_EQ(failure(6, 5, 3), "wal 5 at offset 0: wal: record crc mismatch");

  // And it must exist.
  ASSERT_EQ(platform::unlink_path(wal_path(dir_.path(), 5)), 0);
  EXPECT_EQ(failure(6, 5, 3), "required wal chain 5..=6 is incomplete");
}

TEST_F(WalChainTest, HolesAndMissingEnds) {
  write(3, records(1, 2));
  write(4, records(3, 4));
  write(6, records(5, 6));
  // Files 3, 4 and 6 exist. A hole inside the range names the missing id, while a file missing at
  // either end of the range is reported as an incomplete chain.
  EXPECT_EQ(failure(3, 6, 0), "required wal 5 is missing before 6");
  EXPECT_EQ(failure(3, 7, 0), "required wal chain 3..=7 is incomplete");
  EXPECT_EQ(failure(2, 4, 0), "required wal chain 2..=4 is incomplete");

  TempDir other;
  ASSERT_EQ(platform::mkdir_path(wal_dir(other.path()), 0755), 0);
  testing::write_file(wal_path(other.path(), 4), records(1, 1));
  testing::write_file(wal_path(other.path(), 5), records(2, 2));
  try {
    // Files 4 and 5 are present and would chain on their own. Id 3 is part of the required range,
    // though, so the chain is incomplete.
    validate_wal_chain(other.path(), 3, 5, 0);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "required wal chain 3..=5 is incomplete");
  }
  // No files at all.
  TempDir none;
  ASSERT_EQ(platform::mkdir_path(wal_dir(none.path()), 0755), 0);
  // The wal directory exists but holds no files, so validation throws. This differs from the
  // missing-directory case in IoFailures.
  EXPECT_THROW(validate_wal_chain(none.path(), 1, 1, 0), Error);
}

TEST_F(WalChainTest, TornTails) {
  std::string torn = records(1, 3);
  // Cutting 5 bytes removes the 4-byte CRC and one payload byte of record 3, so file 1 ends in a
  // torn record after version 2.
  torn.resize(torn.size() - 5);
  write(1, torn);
  // Torn in the last file: fine.
  EXPECT_EQ(validate(1, 1, 0), (std::vector<uint32_t>{1}));
  // Followed by an empty file: still nothing was committed after the cut.
  write(2, "");
  EXPECT_EQ(validate(1, 2, 0), (std::vector<uint32_t>{1, 2}));
  // Followed by a file with a commit: the cut lost a commit that came before
  // later ones.
  write(3, records(3, 3));
  // Versions alone would pass here, since file 1 ends at 2 and file 3 starts at 3. The torn-tail
  // rule is what refuses the chain.
  EXPECT_EQ(failure(1, 3, 0), "wal 1: incomplete record before a successor WAL with commits");
}

TEST_F(WalChainTest, VersionGaps) {
  write(1, records(1, 5));
  write(2, records(7, 8));
  EXPECT_EQ(failure(1, 2, 0), "wal 2: commit version gap after 5: 7");
  // A gap right after the committed version.
  write(1, records(4, 5));
  // With committed version 2, the next record expected is 3. The file starts at 4, and the message
  // names both the last version and the one found.
  EXPECT_EQ(failure(1, 1, 2), "wal 1: commit version gap after 2: 4");
  // Records at or below the committed version repeat across a hand-over and
  // are skipped.
  write(1, records(1, 6));
  write(2, records(4, 8));
  EXPECT_EQ(validate(1, 2, 6), (std::vector<uint32_t>{1, 2}));
  // This is accepted even with committed version 0, where versions 4 to 6 appear in both files
  // above the committed version. Only a forward gap fails the chain.
  EXPECT_EQ(validate(1, 2, 0), (std::vector<uint32_t>{1, 2}));
  // Above the committed version the next file must pick up where the last
  // one ended.
  write(2, records(8, 9));
  // File 1 ends at 6 and file 2 starts at 8. Committed version 3 lies below both, so the gap after
  // 6 is reported.
  EXPECT_EQ(failure(1, 2, 3), "wal 2: commit version gap after 6: 8");
}

TEST_F(WalChainTest, DamageIsReportedWithItsFileAndOffset) {
  write(1, records(1, 2));
  std::string file = records(3, 5);
  const size_t second = commit(3).size();
  // Every commit() record has the same size, so second is where record 4 starts, and byte 12 of it
  // is its first entry's kind. The reported offset is the record's start, not the offset of the
  // bad byte.
  file[second + 12] = 7;
  write(2, file);
  write(3, records(6, 6));
  EXPECT_EQ(failure(1, 3, 0), "wal 2 at offset " + std::to_string(second) +
                                  ": wal: unknown change kind 7");
  // The third record repeats version 4 and starts at 2 * second, because records 3 and 4 come
  // before it with equal sizes.
  write(2, records(3, 4) + commit(4));
  EXPECT_EQ(failure(1, 3, 0), "wal 2 at offset " + std::to_string(2 * second) +
                                  ": WAL versions are not strictly increasing");
}

TEST_F(WalChainTest, IoFailures) {
  write(1, records(1, 2));
  // Each call gets its own FaultGuard and makes the given operation fail on its nth use. It
  // returns 0 if validation does not throw, so a match with the injected errno shows that the
  // error came through as an Io error.
  auto io_code = [&](Op op, uint64_t nth, int err) {
    FaultGuard guard;
    FaultInjector::fail_nth(op, nth, err);
    try {
      validate(1, 1, 0);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
      return e.io_error().code();
    }
    return 0;
  };
  EXPECT_EQ(io_code(Op::Opendir, 1, EACCES), EACCES);
  EXPECT_EQ(io_code(Op::Readdir, 1, EIO), EIO);
  EXPECT_EQ(io_code(Op::Open, 1, EIO), EIO);
  EXPECT_EQ(io_code(Op::Pread, 1, EIO), EIO);
  EXPECT_EQ(io_code(Op::Fstat, 1, EIO), EIO);
  TempDir empty;
  try {
    // This directory has no wal subdirectory, so listing it fails with ENOENT as an Io error, not
    // as Corrupt.
    validate_wal_chain(empty.path(), 1, 1, 0);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_error().code(), ENOENT);
  }
}

}  // namespace wal_test
}  // namespace
}  // namespace vorlakdb::wal
