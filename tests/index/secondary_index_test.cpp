/*
 * Checks the secondary index from its byte layout up to its lookups. Pair keys carry an encoded
 * value and an id, and entry values carry a generation and an op; runs are paged files that must
 * hold the format marker. Helpers write runs with the paged writer, or patch raw version 3 and
 * hand-built version 1 bytes while recomputing their CRCs, so that damage reaches one chosen
 * check. Lookups resolve each pair across runs, a frozen delta and the live delta by precedence,
 * and a plain-map reference model is compared against random operations. The last tests cover
 * allocation counts, the delta memory estimate and the freeze and adoption sequence.
 */
#include "index/secondary_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/value_codec.h"
#include "support/alloc_counter.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"


namespace vorlakdb::db {
namespace {
namespace secondary_index_test {

using paged::PagedIndex;
using paged::PagedWriter;
using testing::error_of;
using testing::TempDir;

// Renders bytes as lowercase two-digit hex separated by single spaces, so a layout can be compared
// by eye; for example the bytes 0x01 and 0xab give "01 ab".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Dereferences without a check, so callers pass only non-null values; a null has no indexed form,
// as the next tests show.
std::string enc(const Value& v) { return *secondary_indexed_value(v); }

// Copies the encoded pair value into a std::string so it can be compared with, and concatenated
// to, entry values read from a run.
std::string pair_value(uint64_t generation, uint8_t op) {
  auto bytes = secondary_pair_value(generation, op);
  return std::string(bytes.data(), bytes.size());
}

// The Corrupt text `fn` throws ("" when it succeeds).
template <typename Fn>
std::string corrupt_text(Fn&& fn) {
  std::optional<Error> e = error_of(std::forward<Fn>(fn));
  if (!e) return "";
  // Any other kind of error is recorded as a failure here, but its text is still returned, so the
  // caller's own comparison fails as well and shows the text.
  EXPECT_EQ(e->kind(), ErrorKind::Corrupt) << e->what();
  return e->text();
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// One pair entry of a run.
std::pair<std::string, std::string> pair_entry(std::string_view value, std::string_view id, uint64_t generation,
                                               uint8_t op) {
  // The key holds the value and the id; the entry value holds the generation and the op, as
  // PairKeyAndEntryLayout pins down byte by byte.
  return {secondary_pair_key(value, id), pair_value(generation, op)};
}

// Little-endian field accessors over raw file bytes, used to find and patch headers without going
// through the reader.
uint32_t get32(const std::string& b, size_t at) { return util::load_le32(b.data() + at); }
uint64_t get64(const std::string& b, size_t at) { return util::load_le64(b.data() + at); }
void set32(std::string& b, size_t at, uint32_t v) { util::store_le32(b.data() + at, v); }

// Page `i` of a version 3 file: where it starts and where its data starts.
uint64_t page_offset(const std::string& b, uint32_t i) { return get64(b, get64(b, 32) + 4 + 8 * i); }
// A version 3 page opens with a 16-byte header: the data length at +0, the data CRC at +4, and two
// further lengths at +8 and +12 whose bytes follow the header. The data starts after those bytes.
uint64_t data_offset(const std::string& b, uint32_t i) {
  const uint64_t page = page_offset(b, i);
  return page + 16 + get32(b, page + 8) + get32(b, page + 12);
}

// Recomputes the navigation CRC of a version 3 file after its page headers
// changed.
void fix_nav_crc(std::string& b) {
  // The file header keeps the directory's offset at byte 32 and the page count at byte 40.
  const uint64_t dir = get64(b, 32);
  uint32_t crc = 0;
  for (uint32_t i = 0; i < get32(b, 40); ++i) {
    const uint64_t page = page_offset(b, i);
    // The CRC chains each page's 16-byte header and the bytes its two lengths cover, but never the
    // page data. It then takes in the directory up to the file's last four bytes, where the result
    // is stored, so any header edit needs this recomputation.
    crc = util::crc32(b.data() + page, 16 + uint64_t{get32(b, page + 8)} + get32(b, page + 12), crc);
  }
  crc = util::crc32(b.data() + dir, b.size() - 4 - dir, crc);
  set32(b, b.size() - 4, crc);
}

// Makes the first entry of page `i` claim a key longer than the page's data,
// with every CRC matching, so that only an entry walk can notice.
void overrun_first_entry(std::string& b, uint32_t i) {
  const uint64_t page = page_offset(b, i);
  const uint64_t data = data_offset(b, i);
  // The key length becomes the page's data length plus one, so the first entry cannot fit however
  // the rest of the data is laid out.
  set32(b, data, get32(b, page) + 1);
  // The data CRC is recomputed over the changed bytes, so the page CRC check passes and only the
  // entry walk can refuse the page.
  set32(b, page + 4, util::crc32(b.data() + data, size_t{get32(b, page)}));
  fix_nav_crc(b);
}

// A version 1 file (which only older writers made) with the entries on one
// page; in this version the page's data length lives in the directory too.
std::string version1_file(const Entries& entries) {
  // Each entry is framed as key length, value length, key, then value, with the lengths
  // little-endian.
  std::string data;
  for (const auto& [key, value] : entries) {
    util::put_le32(data, static_cast<uint32_t>(key.size()));
    util::put_le32(data, static_cast<uint32_t>(value.size()));
    data += key;
    data += value;
  }
  // The header stays zeroed until the directory's offset is known, and its fields are filled in
  // below.
  std::string out(paged::kHeaderSize, '\0');
  // A version 1 page header is only 8 bytes, the data length and the data CRC, with no key lengths
  // after them.
  util::put_le32(out, static_cast<uint32_t>(data.size()));
  util::put_le32(out, util::crc32(data));
  out += data;
  const uint64_t dir = out.size();
  // The directory holds its tag, the single page's offset, the data length a second time, then the
  // first and last keys' lengths followed by their bytes.
  out += "DIR1";
  util::put_le64(out, paged::kHeaderSize);
  util::put_le32(out, static_cast<uint32_t>(data.size()));
  util::put_le32(out, static_cast<uint32_t>(entries.front().first.size()));
  util::put_le32(out, static_cast<uint32_t>(entries.back().first.size()));
  out += entries.front().first;
  out += entries.back().first;
  // The header holds the magic, format version 1, two fixed fields at 12 and 16, the entry count,
  // the directory offset, the page count of 1, and a CRC over the 44 bytes before it.
  std::memcpy(out.data(), paged::kMagic, 8);
  util::store_le32(out.data() + 8, 1);
  util::store_le32(out.data() + 12, 4096);
  util::store_le64(out.data() + 16, 5);
  util::store_le64(out.data() + 24, entries.size());
  util::store_le64(out.data() + 32, dir);
  util::store_le32(out.data() + 40, 1);
  util::store_le32(out.data() + 44, util::crc32(out.data(), size_t{44}));
  return out;
}

// Writes runs into a temporary directory per test, either from entries or from raw bytes, and
// opens them as SecRun values for the index.
class SecondaryIndexTest : public ::testing::Test {
 protected:
  // Writes `entries` (sorted here) with the paged writer, after the format
  // marker unless `marker` is false, and returns the file's bytes.
  std::string run_bytes(Entries entries, bool marker = true) {
    // The marker is added before the sort, so it lands wherever its key sorts; one test relies on
    // this when an empty key ends up ahead of it.
    if (marker) entries.emplace_back(kSecondaryRunMarkerKey, kSecondaryRunMarkerValue);
    std::sort(entries.begin(), entries.end());
    const std::string path = dir_.file("build-" + std::to_string(++files_));
    // The sorted entries reach the writer in ascending key order, the order every scan and lookup
    // in these tests expects.
    PagedWriter writer = PagedWriter::create(path, 5);
    for (const auto& [key, value] : entries) writer.add(key, value);
    writer.finish();
    return testing::read_file(path);
  }

  // Opening succeeds even when the bytes hold damaged page data; such damage shows only when a
  // page is read, which is what the damage tests rely on.
  SecRun open_bytes(const std::string& bytes) {
    const std::string name = "run-" + std::to_string(++files_) + ".sidx.run";
    testing::write_file(dir_.file(name), bytes);
    auto index = PagedIndex::open(dir_.file(name));
    return SecRun{run_manifest::DerivedRunMeta{name, 0, bytes.size(), index->generation()}, index};
  }

  SecRun open_run(Entries entries, bool marker = true) { return open_bytes(run_bytes(std::move(entries), marker)); }

  SecIdx index_over(std::vector<SecRun> runs) { return SecIdx::paged_runs(9, std::move(runs)); }

  TempDir dir_;
  // Shared by both helpers, so build files and run files never reuse a name within a test.
  int files_ = 0;
};

// ---------------------------------------------------------------------------
// Keys and entry values

TEST_F(SecondaryIndexTest, PairKeyAndEntryLayout) {
  const std::string five = enc(Value::int64(5));
  // The key is tag 01, then the value's length as four big-endian bytes (00 00 00 09), then the
  // 9-byte encoded int64 (tag 02 and 5 little-endian), then the id with no length, so the id runs
  // to the key's end.
  EXPECT_EQ(hex(secondary_pair_key(five, "a")), "01 00 00 00 09 02 05 00 00 00 00 00 00 00 61");
  // The prefix is the key minus the id, and it is shared by every id of one value.
  EXPECT_EQ(hex(secondary_pair_prefix(five)), "01 00 00 00 09 02 05 00 00 00 00 00 00 00");
  // The entry value is an eight-byte generation followed by the op byte, which is 01 for present.
  EXPECT_EQ(hex(pair_value(7, kSecPairPresent)), "00 00 00 00 00 00 00 07 01");
  // Text encodes as tag 04, a four-byte little-endian length and the bytes, 6 bytes in all for
  // "x", hence the key's length field 00 00 00 06.
  EXPECT_EQ(hex(secondary_pair_key(enc(Value::text("x")), "a")), "01 00 00 00 06 04 01 00 00 00 78 61");
  // Generations are big-endian, so entry values sort by generation.
  EXPECT_EQ(hex(pair_value(0x0102030405060708, kSecPairDeleted)), "01 02 03 04 05 06 07 08 00");

  const SecPairState state = decode_secondary_pair_value(pair_value(0x0102030405060708, kSecPairPresent));
  EXPECT_EQ(state.generation, 0x0102030405060708u);
  EXPECT_EQ(state.op, kSecPairPresent);
  // Only a 9-byte value whose op is 0 or 1 decodes. Lengths of 8 and 10, and ops 2 and 0xff, all
  // fail with the same text.
  for (const std::string& bad : {std::string(8, '\0'), std::string(10, '\0'), pair_value(7, 2), pair_value(7, 0xff)}) {
    EXPECT_EQ(corrupt_text([&] { decode_secondary_pair_value(bad); }), "secondary index: invalid operation")
        << hex(bad);
  }
}

TEST_F(SecondaryIndexTest, IndexedValuesNormaliseZeroAndSkipNull) {
  // A null has no indexed form, so a null column contributes no pair.
  EXPECT_FALSE(secondary_indexed_value(Value::null()).has_value());
  EXPECT_EQ(enc(Value::float64(-0.0)), enc(Value::float64(0.0)));
  std::string positive;
  value::encode_value(positive, Value::float64(0.0));
  // -0.0 is rewritten to the plain encoding of +0.0, so the two zeros share one key.
  EXPECT_EQ(enc(Value::float64(-0.0)), positive);
  // NaN keeps its bits: two payloads give two keys.
  const double nan1 = std::nan("1"), nan2 = std::nan("2");
  // Only the zero is normalised: NaNs with different payloads stay apart.
  EXPECT_NE(enc(Value::float64(nan1)), enc(Value::float64(nan2)));
  EXPECT_EQ(enc(Value::text("héllo")).substr(0, 1), std::string(1, '\x04'));
}

TEST_F(SecondaryIndexTest, KeysGroupAValuesPairsInIdOrderAndOrderValuesByLength) {
  const std::string small = enc(Value::text("b"));       // 6 bytes
  const std::string eight = enc(Value::int64(-1));       // 9 bytes
  const std::string large = enc(Value::text("aaaaaa"));  // 11 bytes
  std::vector<std::pair<std::string, std::string>> pairs;  // (key, "value/id")
  // Five ids for each of three values, each labelled "value/id" so the sorted order can be read
  // off directly.
  for (const auto& [name, value] : {std::pair{"large", large}, {"small", small}, {"eight", eight}}) {
    for (const char* id : {"aa", "", "a", "B", "\xc3\xa9"}) {
      pairs.emplace_back(secondary_pair_key(value, id), std::string(name) + "/" + id);
    }
  }
  // Sorting by key compares the big-endian length first: 6 < 9 < 11. The size of a value therefore
  // decides its place before any of its bytes do.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> order;
  for (const auto& p : pairs) order.push_back(p.second);
  // Shorter encodings first ("aaaaaa" after "b" and after an integer), and
  // within a value the ids bytewise: "" < "B" < "a" < "aa" < "é".
  EXPECT_EQ(order, (std::vector<std::string>{"small/", "small/B", "small/a", "small/aa", "small/\xc3\xa9",
                                             "eight/", "eight/B", "eight/a", "eight/aa", "eight/\xc3\xa9",
                                             "large/", "large/B", "large/a", "large/aa", "large/\xc3\xa9"}));
  // The marker sorts before every pair key.
  EXPECT_LT(std::string(kSecondaryRunMarkerKey), pairs.front().first);
}

TEST_F(SecondaryIndexTest, PairPartsSplitKeysAndRefuseDamage) {
  // The values are 0, 9 and 305 bytes long; the last needs more than the low byte of the length
  // field.
  for (const std::string& value : {std::string(), enc(Value::int64(5)), enc(Value::text(std::string(300, 'q')))}) {
    for (const std::string& id : {std::string(), std::string("01HZX3"), std::string("\xc3\xa9t\xc3\xa9")}) {
      const std::string key = secondary_pair_key(value, id);
      const SecPairParts parts = secondary_pair_parts(key);
      EXPECT_EQ(parts.value, value);
      EXPECT_EQ(parts.id, id);
      // Both parts borrow from the key.
      EXPECT_EQ(parts.value.data(), key.data() + 5);
    }
  }
  // A five-byte key with length 0 and no id is valid, and both of its parts are empty.
  const SecPairParts empty = secondary_pair_parts(std::string("\x01\0\0\0\0", 5));
  EXPECT_TRUE(empty.value.empty());
  EXPECT_TRUE(empty.id.empty());

  // Keys shorter than the five-byte head, or with a first byte other than 01, are invalid. A
  // length that reaches past the key's end is truncated, 0xffffffff included. An id that is not
  // well-formed UTF-8 fails, a lone lead byte 0xc3 included.
  const std::pair<std::string, const char*> damaged[] = {
      {std::string(), "secondary index: invalid pair key"},
      {std::string("\x01\0\0\0", 4), "secondary index: invalid pair key"},
      {std::string("\x02\0\0\0\0", 5), "secondary index: invalid pair key"},
      {std::string("\0\0\0\0\0", 5), "secondary index: invalid pair key"},
      {std::string("\x01\0\0\0\x05" "a", 6), "secondary index: truncated pair key"},
      {std::string("\x01\xff\xff\xff\xff" "abc", 8), "secondary index: truncated pair key"},
      {std::string("\x01\0\0\0\x01" "a\xff", 7), "secondary index: invalid id utf8"},
      {std::string("\x01\0\0\0\0\xc3", 6), "secondary index: invalid id utf8"},
  };
  for (const auto& [key, message] : damaged) {
    EXPECT_EQ(corrupt_text([&key = key] { secondary_pair_parts(key); }), message) << hex(key);
  }
}

// ---------------------------------------------------------------------------
// Runs: writing a delta, the format marker, damage

TEST_F(SecondaryIndexTest, DeltaWrittenAsARunReadsBackEntryForEntry) {
  // A resident index with no runs, so its live delta is its only layer and a removal there leaves
  // no trace.
  SecIdx live = SecIdx::resident({});
  const std::string one = enc(Value::int64(1)), text = enc(Value::text("x"));
  live.add_pair(one, "b");
  live.add_pair(one, "a");
  live.add_pair(text, "a");
  // The run holds (one, c) as present at generation 2; removing c over it records a delete, while
  // d becomes an insert.
  auto older = SecIdx::paged_runs(3, {open_run({pair_entry(one, "c", 2, kSecPairPresent)})});
  older.add_pair(one, "d");
  older.remove_pair(one, "c");
  // Freezing moves the insert of d and the delete of c out of the live delta, tagged with
  // generation 12.
  auto frozen = older.freeze(12);
  ASSERT_NE(frozen, nullptr);

  const std::string path = dir_.file("delta.sidx.run");
  // Every written entry takes the delta's generation 12, not the 2 of the run it overrides. The
  // entries follow the marker in key order, c before d.
  write_secondary_delta_run(path, dir_.file("scratch"), 12, 1, frozen->inserts, frozen->deletes);
  auto run = PagedIndex::open(path);
  EXPECT_EQ(run->generation(), 12u);
  Entries entries;
  run->scan([&](std::string_view k, std::string_view v) { entries.emplace_back(k, v); });
  EXPECT_EQ(entries, (Entries{{std::string(kSecondaryRunMarkerKey), std::string(kSecondaryRunMarkerValue)},
                              pair_entry(one, "c", 12, kSecPairDeleted),
                              pair_entry(one, "d", 12, kSecPairPresent)}));
  EXPECT_TRUE(testing::list_dir(dir_.file("scratch")).empty());

  // The live index's inserts, written and reopened, answer as before.
  write_secondary_delta_run(dir_.file("live.sidx.run"), dir_.file("scratch"), 4, 1 << 20, live.inserts(),
                            live.deletes());
  // The live index never had an older layer, so its deletes are empty and the written run holds
  // only present pairs.
  auto reopened = SecIdx::paged_runs(4, {SecRun{{"live.sidx.run", 0, 0, 4}, PagedIndex::open(dir_.file("live.sidx.run"))}});
  EXPECT_EQ(reopened.ids(one), live.ids(one));
  EXPECT_EQ(reopened.ids(one), (SecIdSet{"a", "b"}));
  EXPECT_EQ(reopened.ids(text), (SecIdSet{"a"}));
  EXPECT_EQ(reopened.generation(), 4u);
}

TEST_F(SecondaryIndexTest, PairInBothMapsIsWrittenAsDeleted) {
  // The live maps never hold a pair twice, but the readers let the delete
  // win if they did; the run written from them must agree.
  const std::string v = enc(Value::int64(3));
  SecPairMap inserts, deletes;
  inserts[v] = {"a", "b"};
  deletes[v] = {"b"};
  const std::string path = dir_.file("both.sidx.run");
  write_secondary_delta_run(path, dir_.file("scratch"), 6, 1 << 20, inserts, deletes);
  auto run = PagedIndex::open(path);
  Entries entries;
  run->scan([&](std::string_view k, std::string_view val) { entries.emplace_back(k, val); });
  // b sits in both maps and is written once, as deleted; a is only inserted and stays present.
  EXPECT_EQ(entries, (Entries{{std::string(kSecondaryRunMarkerKey), std::string(kSecondaryRunMarkerValue)},
                              pair_entry(v, "a", 6, kSecPairPresent),
                              pair_entry(v, "b", 6, kSecPairDeleted)}));
}

TEST_F(SecondaryIndexTest, PagedRunsRefusesRunsWithoutTheFormatMarker) {
  const std::string v = enc(Value::int64(1));
  const std::string marker(kSecondaryRunMarkerKey);
  struct Case {
    const char* name;
    Entries entries;
  };
  // Each case lacks the exact marker entry. The cases are a missing marker, a text-index marker
  // value, one extra byte on the key or on the value, or two entries under the marker key where
  // "VRLKSID1" sorts first.
  const Case cases[] = {
      {"no entries at all", {}},
      {"text index marker", {{marker, "VRLKTID2"}, pair_entry(v, "a", 1, 1)}},
      {"pairs but no marker", {pair_entry(v, "a", 1, 1)}},
      {"longer marker key", {{marker + "x", "VRLKSID2"}, pair_entry(v, "a", 1, 1)}},
      {"longer marker value", {{marker, "VRLKSID2x"}}},
      {"marker value twice, wrong one first", {{marker, "VRLKSID1"}, {marker, "VRLKSID2"}}},
  };
  for (const Case& c : cases) {
    // false leaves the marker out, so each case's entries are written exactly as listed.
    SecRun run = open_run(c.entries, false);
    EXPECT_EQ(corrupt_text([&] { validate_secondary_run(*run.index); }), "secondary index: unsupported run format")
        << c.name;
    // paged_runs applies the same check while the index is being built.
    EXPECT_EQ(corrupt_text([&] { SecIdx::paged_runs(1, {open_run(c.entries, false)}); }),
              "secondary index: unsupported run format")
        << c.name;
  }

  // An empty key sorts before the marker and does not hide it.
  SecRun with_empty_key = open_run({{"", "x"}, pair_entry(v, "a", 1, 1)});
  EXPECT_EQ(corrupt_text([&] { validate_secondary_run(*with_empty_key.index); }), "");

  // Every run is checked, in order; the first failure is the one reported.
  std::string crc_damaged = run_bytes({pair_entry(v, "a", 1, 1)});
  // Flips a bit in page 0's data, the page holding the marker, so validating this run reads the
  // damage.
  crc_damaged[data_offset(crc_damaged, 0) + 2] ^= 0x10;
  // The second run's bad marker is reported even though the third run is damaged, so the runs are
  // checked one at a time in the given order.
  EXPECT_EQ(corrupt_text([&] {
              SecIdx::paged_runs(1, {open_run({}), open_run({{marker, "VRLKTID2"}}, false), open_bytes(crc_damaged)});
            }),
            "secondary index: unsupported run format");
  EXPECT_EQ(corrupt_text([&] { SecIdx::paged_runs(1, {open_run({}), open_bytes(crc_damaged)}); }),
            "paged index: page crc mismatch");

  // Both runs pass; the first holds only the marker.
  SecIdx index = SecIdx::paged_runs(17, {open_run({}), open_run({pair_entry(v, "a", 1, 1)})});
  EXPECT_EQ(index.generation(), 17u);
  EXPECT_EQ(index.runs().size(), 2u);
  EXPECT_TRUE(index.live_empty());
  EXPECT_EQ(index.frozen(), nullptr);
}

// Enough pairs of one value to fill several pages, the marker on page 0.
Entries many_pairs(const std::string& value) {
  Entries out;
  // 400 ids from id00000 to id00399 at generation 3; the zero padding makes byte order match
  // numeric order.
  for (int i = 0; i < 400; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%05d", i);
    out.push_back(pair_entry(value, id, 3, kSecPairPresent));
  }
  return out;
}

TEST_F(SecondaryIndexTest, PageDamageOnTheWayToTheMarkerOrAPairIsReported) {
  const std::string v = enc(Value::int64(1));
  const std::string good = run_bytes(many_pairs(v));
  ASSERT_GE(get32(good, 40), 3u);  // page count
  const std::string last_id = "id00399";  // on the last page

  std::string crc = good;
  // Flips one bit 30 bytes into page 0's data, leaving the headers intact, so only the page CRC
  // catches it.
  crc[data_offset(crc, 0) + 30] ^= 0x01;
  std::string overrun = good;
  overrun_first_entry(overrun, 0);

  struct Case {
    const char* name;
    const std::string* bytes;
    const char* validate;  // also what a pair lookup on page 0 meets
    const char* batch;     // what ids_batch meets (the cursor's texts)
  };
  const Case cases[] = {
      {"page crc", &crc, "paged index: page crc mismatch", "paged index: page crc mismatch"},
      {"entry overruns page", &overrun, "paged index: unexpected end", "paged index: truncated page entry"},
  };
  for (const Case& c : cases) {
    SecRun run = open_bytes(*c.bytes);
    // Validation reads page 0 to find the marker, so it meets both kinds of damage.
    EXPECT_EQ(corrupt_text([&] { validate_secondary_run(*run.index); }), c.validate) << c.name;
    // The index is built over an unchecked run to see what lookups meet.
    SecIdx index = SecIdx::paged_runs(1, {});
    // append_run adds the run without the marker check that paged_runs performs, so the damaged
    // run joins without error.
    index.append_run(run);
    EXPECT_EQ(corrupt_text([&] { index.contains_pair(v, "id00000"); }), c.validate) << c.name;
    EXPECT_EQ(corrupt_text([&] { index.ids_batch(v, std::nullopt, 5); }), c.batch) << c.name;
    EXPECT_EQ(corrupt_text([&] { index.ids(v); }), c.batch) << c.name;
    // Pages beyond the damage stay readable.
    EXPECT_TRUE(index.contains_pair(v, last_id)) << c.name;
    EXPECT_EQ(index.ids_batch(v, std::string_view("id00398"), 5), std::vector<std::string>{last_id}) << c.name;
  }

  // Damage past the marker's page is not the validation's business.
  std::string late = good;
  // Damages the last page instead; paged_runs now succeeds because its check reads only the
  // marker's page.
  late[data_offset(late, get32(late, 40) - 1) + 30] ^= 0x01;
  SecRun late_run = open_bytes(late);
  SecIdx index = SecIdx::paged_runs(1, {late_run});
  EXPECT_EQ(corrupt_text([&] { index.contains_pair(v, last_id); }), "paged index: page crc mismatch");
  EXPECT_TRUE(index.contains_pair(v, "id00000"));

  // Version 1 files carry the data length twice; a disagreement is found
  // when the page is read.
  Entries legacy = {{std::string(kSecondaryRunMarkerKey), std::string(kSecondaryRunMarkerValue)},
                    pair_entry(v, "a", 1, kSecPairPresent)};
  // A clean version 1 run answers without error, which shows the hand-built layout is read as
  // valid.
  std::string v1 = version1_file(legacy);
  EXPECT_EQ(corrupt_text([&] { SecIdx::paged_runs(1, {open_bytes(v1)}).contains_pair(v, "a"); }), "");
  // Raises the page header's copy of the data length by one while the directory keeps the old
  // value. The header CRC covers only the first 44 bytes, so it still matches.
  set32(v1, paged::kHeaderSize, get32(v1, paged::kHeaderSize) + 1);
  SecRun length_run = open_bytes(v1);
  EXPECT_EQ(corrupt_text([&] { validate_secondary_run(*length_run.index); }), "paged index: page length mismatch");
  SecIdx length_index = SecIdx::paged_runs(1, {});
  length_index.append_run(length_run);
  EXPECT_EQ(corrupt_text([&] { length_index.contains_pair(v, "a"); }), "paged index: page length mismatch");
}

TEST_F(SecondaryIndexTest, DamagedPairEntriesAreRefused) {
  const std::string v = enc(Value::int64(1));
  // Both intact pairs sort before the damaged entry's id c, so a cursor meets them first.
  const auto good_a = pair_entry(v, "a", 1, 1), good_b = pair_entry(v, "b", 1, 1);
  struct Case {
    const char* name;
    std::pair<std::string, std::string> damaged;  // sorts after "b"
    const char* batch;
    const char* contains;  // for the pair (v, "c")
  };
  const Case cases[] = {
      {"short value", {secondary_pair_key(v, "c"), std::string(8, '\0')}, "secondary index: invalid operation",
       "secondary index: invalid operation"},
      {"long value", {secondary_pair_key(v, "c"), pair_value(1, 1) + "x"}, "secondary index: invalid operation",
       "secondary index: invalid operation"},
      {"operation 2", pair_entry(v, "c", 1, 2), "secondary index: invalid operation",
       "secondary index: invalid operation"},
      // A pair lookup compares whole keys and never looks at ids.
      {"id not utf8", pair_entry(v, "c\xff", 1, 1), "secondary index: invalid id utf8", ""},
  };
  for (const Case& c : cases) {
    SecIdx index = index_over({open_run({good_a, good_b, c.damaged})});
    EXPECT_EQ(corrupt_text([&] { index.ids(v); }), c.batch) << c.name;
    EXPECT_EQ(corrupt_text([&] { index.ids_batch(v, std::nullopt, 10); }), c.batch) << c.name;
    // Resuming after a still reaches c, so the damage is met.
    EXPECT_EQ(corrupt_text([&] { index.ids_batch(v, std::string_view("a"), 10); }), c.batch) << c.name;
    // A batch that fills up before its cursor reaches the damage never
    // meets it.
    EXPECT_EQ(index.ids_batch(v, std::nullopt, 1), std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(corrupt_text([&] { index.contains_pair(v, "c"); }), c.contains) << c.name;
    EXPECT_TRUE(index.contains_pair(v, "b")) << c.name;
  }

  // A cursor handed keys outside its prefix.
  SecRun run = open_run({pair_entry(v, "a", 1, 1)});
  const std::string wrong_prefix = secondary_pair_prefix(enc(Value::int64(2)));
  // The inner cursor sits at v's prefix, while the pair cursor is told to expect the prefix of
  // int64 2, so the keys it reads do not match.
  SecPairCursor cursor(run.index->prefix_cursor_after(secondary_pair_prefix(v)), wrong_prefix);
  EXPECT_FALSE(cursor.current().has_value());
  EXPECT_EQ(corrupt_text([&] { cursor.advance(); }), "secondary index: invalid pair prefix");
}

TEST_F(SecondaryIndexTest, LookupsOutsideADamagedRunsKeyRangeNeverReadIt) {
  const std::string inside = enc(Value::int64(5));
  std::string bytes = run_bytes(many_pairs(inside));
  // Every page but the first, which holds the marker and so starts the
  // run's key range.
  for (uint32_t i = 1; i < get32(bytes, 40); ++i) bytes[data_offset(bytes, i) + 20] ^= 0x01;
  SecIdx index = SecIdx::paged_runs(1, {});
  index.append_run(open_bytes(bytes));
  const std::string below = enc(Value::boolean(true));    // 2 bytes: sorts before
  const std::string above = enc(Value::text("zzzzzzzz"));  // 13 bytes: sorts after
  // below's length of 2 is less than the pairs' 9, so its keys sort before them. above's 13 bytes
  // put it after the last pair key, beyond the run's range and away from the damaged pages.
  for (const std::string& v : {below, above}) {
    EXPECT_TRUE(index.ids(v).empty());
    EXPECT_FALSE(index.contains_pair(v, "id00000"));
  }
  // A lookup inside the range reads the damaged pages and fails.
  EXPECT_EQ(corrupt_text([&] { index.ids(inside); }), "paged index: page crc mismatch");
}

// ---------------------------------------------------------------------------
// Merging the layers

// How one pair appears in a layer.
enum class In { None, Present, Deleted };

// Runs that lookups keep missing build their filters; lookups answer the
// same before and after, and a run with a filter still resolves the pairs
// it holds (its deletes, its newer ids).
TEST_F(SecondaryIndexTest, RunFiltersLeaveLookupsUnchanged) {
  std::vector<std::string> values;
  Entries older, newer;
  // 600 values with one id each at generation 1. Every tenth id is deleted and every 25th value
  // gains a new id at generation 2, so the newer run holds only 60 + 24 = 84 pairs.
  for (int i = 0; i < 600; ++i) {
    values.push_back(enc(Value::text("name-" + std::to_string(i))));
    older.push_back(pair_entry(values.back(), "id" + std::to_string(i), 1, kSecPairPresent));
    if (i % 10 == 0) newer.push_back(pair_entry(values.back(), "id" + std::to_string(i), 2, kSecPairDeleted));
    if (i % 25 == 0) newer.push_back(pair_entry(values.back(), "new" + std::to_string(i), 2, kSecPairPresent));
  }
  std::sort(older.begin(), older.end());
  std::sort(newer.begin(), newer.end());
  std::vector<SecRun> runs = {open_run(older), open_run(newer)};
  // Kept so the test can watch the newer run's filter, since the index holds the same PagedIndex.
  const std::shared_ptr<const PagedIndex> small = runs[1].index;
  SecIdx index = SecIdx::paged_runs(2, std::move(runs));
  std::vector<std::string> probes = values;
  // 50 values found in neither run, each expected to give nothing.
  for (int i = 0; i < 50; ++i) probes.push_back(enc(Value::text("absent-" + std::to_string(i))));

  // Slots past 600 stay empty, the answer for the absent probes. For example i = 50 is deleted (50
  // % 10 == 0) and also gets new50 (50 % 25 == 0), so it expects only new50.
  std::vector<std::vector<std::string>> expected(probes.size());
  for (int i = 0; i < 600; ++i) {
    if (i % 10 != 0) expected[i].push_back("id" + std::to_string(i));
    if (i % 25 == 0) expected[i].push_back("new" + std::to_string(i));
    std::sort(expected[i].begin(), expected[i].end());
  }
  auto answers = [&] {
    std::vector<std::vector<std::string>> out;
    for (const std::string& v : probes) out.push_back(index.ids_batch(v, std::nullopt, 10));
    return out;
  };
  EXPECT_FALSE(small->has_filter());
  // Most values miss the run of deletes: before long (within this first
  // pass) it has its filter.
  EXPECT_EQ(answers(), expected);
  ASSERT_TRUE(small->has_filter());
  EXPECT_EQ(answers(), expected);
}

TEST_F(SecondaryIndexTest, LayersResolveAPairByTheirPrecedence) {
  // op 1 marks the pair present and 0 marks it deleted, as in a run's entry values.
  struct RunEntry {
    uint64_t generation;
    uint8_t op;
  };
  struct Case {
    const char* name;
    std::vector<RunEntry> runs;  // one run per entry, in publication order
    In frozen;
    uint64_t frozen_generation;
    In live;
    bool exists;
  };
  // Among runs the higher generation wins and a tie goes to present. A frozen insert needs a
  // strictly higher generation than the runs' winner, while a frozen delete also wins at an equal
  // one. Anything in the live delta overrides every other layer.
  const Case cases[] = {
      {"nothing anywhere", {}, In::None, 0, In::None, false},
      {"present in a run", {{7, 1}}, In::None, 0, In::None, true},
      {"present and deleted at 7: present wins the tie", {{7, 1}, {7, 0}}, In::None, 0, In::None, true},
      {"deleted and present at 7, other order", {{7, 0}, {7, 1}}, In::None, 0, In::None, true},
      {"deleted at 8 in a later run", {{7, 1}, {8, 0}}, In::None, 0, In::None, false},
      {"newer generation wins whatever the order", {{8, 0}, {7, 1}}, In::None, 0, In::None, false},
      {"frozen delete at an equal generation", {{7, 1}}, In::Deleted, 7, In::None, false},
      {"frozen delete at an older generation", {{9, 1}}, In::Deleted, 8, In::None, true},
      {"frozen insert at an equal generation", {{7, 0}}, In::Present, 7, In::None, false},
      {"frozen insert at a newer generation", {{7, 0}}, In::Present, 8, In::None, true},
      {"frozen insert alone", {}, In::Present, 1, In::None, true},
      {"frozen delete over a run at generation 0", {{0, 1}}, In::Deleted, 0, In::None, false},
      {"live delete beats everything", {{9, 1}}, In::Present, 10, In::Deleted, false},
      {"live insert beats everything", {{9, 0}}, In::Deleted, 10, In::Present, true},
      {"live insert over nothing", {}, In::None, 0, In::Present, true},
  };
  const std::string v = enc(Value::text("k"));
  const std::string other = enc(Value::text("l"));
  for (const Case& c : cases) {
    std::vector<SecRun> runs;
    for (const RunEntry& e : c.runs) {
      // Each run also holds (other, p) as present, so a neighbouring value always shares the file.
      runs.push_back(open_run({pair_entry(v, "p", e.generation, e.op), pair_entry(other, "p", 1, 1)}));
    }
    SecIdx index = SecIdx::paged_runs(1, std::move(runs));
    if (c.frozen != In::None) {
      // Every frozen-delete case has at least one run, so remove_pair records a delete instead of
      // recording nothing.
      if (c.frozen == In::Present) index.add_pair(v, "p");
      if (c.frozen == In::Deleted) index.remove_pair(v, "p");
      // freeze returns null when the live delta is empty; here it must move the single change.
      ASSERT_NE(index.freeze(c.frozen_generation), nullptr) << c.name;
    }
    if (c.live == In::Present) index.add_pair(v, "p");
    if (c.live == In::Deleted) index.remove_pair(v, "p");

    EXPECT_EQ(index.contains_pair(v, "p"), c.exists) << c.name;
    EXPECT_EQ(index.ids(v), c.exists ? SecIdSet{"p"} : SecIdSet{}) << c.name;
    EXPECT_EQ(index.ids_batch(v, std::nullopt, 3), c.exists ? std::vector<std::string>{"p"}
                                                           : std::vector<std::string>{})
        << c.name;
    // The neighbouring value is untouched by any of it.
    EXPECT_EQ(index.contains_pair(other, "p"), !c.runs.empty()) << c.name;
  }
}

TEST_F(SecondaryIndexTest, IdsBatchPagesInByteOrder) {
  const std::string v = enc(Value::int64(42));
  // Ids spread over a run, a frozen delta and the live delta.
  SecIdx index = SecIdx::paged_runs(
      1, {open_run({pair_entry(v, "a", 1, 1), pair_entry(v, "c", 1, 1), pair_entry(v, "gone", 1, 1)})});
  // aa and the delete of gone are frozen at generation 2, which outranks gone's present at
  // generation 1.
  index.add_pair(v, "aa");
  index.remove_pair(v, "gone");
  index.freeze(2);
  index.add_pair(v, "B");
  index.add_pair(v, "b");

  // Byte order puts uppercase B (0x42) ahead of every lowercase id.
  const std::vector<std::string> all = {"B", "a", "aa", "b", "c"};
  EXPECT_EQ(index.ids_batch(v, std::nullopt, std::numeric_limits<uint64_t>::max()), all);
  EXPECT_EQ(index.ids(v), SecIdSet(all.begin(), all.end()));

  EXPECT_EQ(index.ids_batch(v, std::nullopt, 2), (std::vector<std::string>{"B", "a"}));
  // after is exclusive: a itself is skipped and the batch resumes at aa.
  EXPECT_EQ(index.ids_batch(v, std::string_view("a"), 2), (std::vector<std::string>{"aa", "b"}));
  EXPECT_EQ(index.ids_batch(v, std::string_view("b"), 2), (std::vector<std::string>{"c"}));
  // An `after` between ids, before all, after all.
  EXPECT_EQ(index.ids_batch(v, std::string_view("ab"), 10), (std::vector<std::string>{"b", "c"}));
  // An empty after excludes only the empty id, so the batch starts at B.
  EXPECT_EQ(index.ids_batch(v, std::string_view(""), 1), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(index.ids_batch(v, std::string_view("d"), 10).empty());
  EXPECT_TRUE(index.ids_batch(enc(Value::int64(43)), std::nullopt, 10).empty());
}

// Paging into one reused list: each batch fills its front, longer and
// shorter batches alike, and gives the ids `ids_batch` gives.
TEST_F(SecondaryIndexTest, IdsBatchIntoReusesTheCallersStrings) {
  const std::string v = enc(Value::int64(7));
  SecIdx index = SecIdx::paged_runs(1, {open_run({pair_entry(v, "a", 1, 1), pair_entry(v, "c", 1, 1)})});
  index.add_pair(v, "b");
  index.add_pair(v, "d");
  index.add_pair(enc(Value::int64(8)), "x");

  struct Call {
    std::optional<std::string_view> after;
    uint64_t limit;
  };
  // Batch sizes rise and fall: 1, then all 4, then 2 after b (c, d), 2 after a (b, c), none after
  // d, and none for limit 0.
  const Call calls[] = {{std::nullopt, 1}, {std::nullopt, 10}, {"b", 10}, {"a", 2}, {"d", 5}, {std::nullopt, 0}};
  std::vector<std::string> out = {"stale-1", "stale-2", "stale-3", "stale-4", "stale-5", "stale-6"};
  for (const Call& c : calls) {
    const std::vector<std::string> want = index.ids_batch(v, c.after, c.limit);
    const std::vector<std::string> before = out;
    // Returns how many leading strings were written; out keeps its size when it already holds
    // enough strings.
    const size_t n = index.ids_batch_into(v, c.after, c.limit, out);
    ASSERT_EQ(n, want.size()) << c.limit;
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + static_cast<long>(n)), want) << c.limit;
    // The strings past the batch are the caller's, untouched.
    EXPECT_EQ(std::vector<std::string>(out.begin() + static_cast<long>(n), out.end()),
              std::vector<std::string>(before.begin() + static_cast<long>(n), before.end()))
        << c.limit;
  }
  // A list shorter than the batch grows.
  std::vector<std::string> short_list;
  EXPECT_EQ(index.ids_batch_into(v, std::nullopt, 10, short_list), 4u);
  EXPECT_EQ(short_list, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(SecondaryIndexTest, ZeroLimitReadsNothing) {
  const std::string v = enc(Value::int64(1));
  std::string bytes = run_bytes(many_pairs(v));
  // Damage on page 0, the page any lookup of v reads first.
  bytes[data_offset(bytes, 0) + 30] ^= 0x01;
  SecIdx index = SecIdx::paged_runs(1, {});
  index.append_run(open_bytes(bytes));
  // Limit 0 returns before any page is read, so the damage goes unseen.
  EXPECT_TRUE(index.ids_batch(v, std::nullopt, 0).empty());
  EXPECT_EQ(corrupt_text([&] { index.ids_batch(v, std::nullopt, 1); }), "paged index: page crc mismatch");
}

TEST_F(SecondaryIndexTest, BothZerosFindTheSameRecords) {
  SecIdx index = SecIdx::resident({});
  index.add_pair(enc(Value::float64(-0.0)), "neg");
  index.add_pair(enc(Value::float64(0.0)), "pos");
  EXPECT_EQ(index.ids(enc(Value::float64(0.0))), (SecIdSet{"neg", "pos"}));
  EXPECT_EQ(index.ids(enc(Value::float64(-0.0))), (SecIdSet{"neg", "pos"}));
  // Both adds land under one encoded key.
  EXPECT_EQ(index.inserts().size(), 1u);
}

// A reference model of one index: every layer as plain maps, resolved pair
// by pair.
struct Model {
  using Pair = std::pair<std::string, std::string>;  // (value, id)
  // One map per run, in publication order, holding each pair's stored generation and op.
  std::vector<std::map<Pair, SecPairState>> runs;
  std::map<Pair, In> frozen;
  // Set only when a freeze happened; exists dereferences it only for pairs found in frozen, which
  // is empty otherwise.
  std::optional<uint64_t> frozen_generation;
  std::map<Pair, In> live;

  void add(const Pair& p) { live[p] = In::Present; }
  // Mirrors the index: without an older layer a removal just drops the live entry, and otherwise
  // it records a delete that hides the older layers.
  void remove(const Pair& p) {
    if (!runs.empty() || frozen_generation) {
      live[p] = In::Deleted;
    } else {
      live.erase(p);
    }
  }

  bool exists(const Pair& p) const {
    bool found = false;
    uint64_t g = 0;
    uint8_t op = 0;
    for (const auto& run : runs) {
      auto it = run.find(p);
      if (it == run.end()) continue;
      // Higher generation wins, and on a tie op 1 beats op 0. For example, the entries (7, 0) and
      // (7, 1) in either order leave op 1, so the pair is present.
      if (!found || it->second.generation > g || (it->second.generation == g && it->second.op > op)) {
        found = true;
        g = it->second.generation;
        op = it->second.op;
      }
    }
    if (auto it = frozen.find(p); it != frozen.end()) {
      // A frozen insert takes over only from a strictly older winner, while a frozen delete also
      // takes over from an equal one.
      if (it->second == In::Present && (!found || *frozen_generation > g)) {
        found = true, g = *frozen_generation, op = 1;
      } else if (it->second == In::Deleted && (!found || *frozen_generation >= g)) {
        found = true, g = *frozen_generation, op = 0;
      }
    }
    // Any live entry sets the op outright, whatever the older layers hold.
    if (auto it = live.find(p); it != live.end() && it->second != In::None) {
      found = true;
      op = it->second == In::Present ? 1 : 0;
    }
    return found && op == 1;
  }
};

TEST_F(SecondaryIndexTest, LookupsAgreeWithAReferenceModel) {
  const std::vector<std::string> values = {enc(Value::int64(1)), enc(Value::text("x")), enc(Value::int64(2))};
  const std::string absent = enc(Value::text("never"));
  const std::vector<std::string> ids = {"", "B", "a", "aa", "ab", "b", "\xc3\xa9"};
  // A fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  for (int round = 0; round < 40; ++round) {
    Model model;
    std::vector<SecRun> runs;
    // Zero to three runs per round.
    const size_t run_count = pick(4);
    for (size_t r = 0; r < run_count; ++r) {
      std::map<Model::Pair, SecPairState> entries;
      Entries file;
      for (const std::string& v : values) {
        for (const std::string& id : ids) {
          // About 4 pairs in 10 go into each run, at generation 1 to 5 with either op.
          if (pick(10) >= 4) continue;
          SecPairState s{1 + pick(5), static_cast<uint8_t>(pick(2))};
          entries[{v, id}] = s;
          file.push_back(pair_entry(v, id, s.generation, s.op));
        }
      }
      model.runs.push_back(entries);
      // open_run sorts, so the insertion order of file does not matter.
      runs.push_back(open_run(file));
    }
    SecIdx index = SecIdx::paged_runs(1, std::move(runs));
    auto mutate = [&](int steps) {
      for (int i = 0; i < steps; ++i) {
        const Model::Pair p{values[pick(values.size())], ids[pick(ids.size())]};
        if (pick(2) == 0) {
          index.add_pair(p.first, p.second);
          model.add(p);
        } else {
          index.remove_pair(p.first, p.second);
          model.remove(p);
        }
      }
    };
    mutate(12);
    // Two rounds in three try a freeze at a generation from 1 to 6.
    if (pick(3) != 0) {
      const uint64_t g = 1 + pick(6);
      // freeze gives null when the live delta is empty; the model then stays unfrozen too.
      if (index.freeze(g) != nullptr) {
        // The moved-from map is cleared so that live starts empty whatever state the move left it
        // in.
        model.frozen = std::move(model.live);
        model.live.clear();
        model.frozen_generation = g;
      }
    }
    mutate(12);

    for (const std::string& v : values) {
      std::vector<std::string> expected;
      for (const std::string& id : ids) {
        if (model.exists({v, id})) expected.push_back(id);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(index.ids(v), SecIdSet(expected.begin(), expected.end())) << "round " << round;
      for (const std::string& id : ids) {
        ASSERT_EQ(index.contains_pair(v, id), model.exists({v, id})) << "round " << round << " id " << id;
        // Resuming after any id gives exactly the ids beyond it.
        std::vector<std::string> beyond;
        for (const std::string& e : expected) {
          // ids are compared bytewise, as the index orders them.
          if (e > id) beyond.push_back(e);
        }
        ASSERT_EQ(index.ids_batch(v, std::string_view(id), 100), beyond) << "round " << round << " after " << id;
      }
      for (uint64_t limit : {1u, 2u, 3u}) {
        std::vector<std::string> paged;
        std::optional<std::string> after;
        for (;;) {
          auto batch = index.ids_batch(v, after ? std::optional<std::string_view>(*after) : std::nullopt, limit);
          ASSERT_LE(batch.size(), limit);
          paged.insert(paged.end(), batch.begin(), batch.end());
          // A short batch ends the paging. A full one may hide more, so another call resumes after
          // its last id, and that call can return nothing.
          if (batch.size() < limit) break;
          after = batch.back();
        }
        ASSERT_EQ(paged, expected) << "round " << round << " limit " << limit;
      }
    }
    ASSERT_TRUE(index.ids(absent).empty());
  }
}

TEST_F(SecondaryIndexTest, LookupsAllocateOnlyTheirResult) {
  const std::string v = enc(Value::int64(7));
  std::vector<SecRun> runs;
  // shared is deleted at generation 1 in run 0, present at 2 in run 1 and deleted at 3 in run 2.
  // The newest, generation 3, decides, so shared is absent from the expected list.
  for (int r = 0; r < 3; ++r) {
    runs.push_back(open_run({pair_entry(v, "id" + std::to_string(r), 1, 1), pair_entry(v, "shared", 1 + r, r % 2)}));
  }
  SecIdx index = SecIdx::paged_runs(1, std::move(runs));
  index.add_pair(v, "live");
  index.freeze(2);
  index.add_pair(v, "newer");

  const std::vector<std::string> expected = {"id0", "id1", "id2", "live", "newer"};
  ASSERT_EQ(index.ids_batch(v, std::nullopt, 100), expected);  // checks the pages once
  // Counting starts only after the warm-up batch above.
  testing::AllocationCounter allocations;
  bool found = index.contains_pair(v, "id1") && !index.contains_pair(v, "shared") && index.contains_pair(v, "live");
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_TRUE(found);

  // Ids of up to 15 bytes live inside their strings: the list's one
  // reservation is all a batch allocates.
  allocations.reset();
  std::vector<std::string> batch = index.ids_batch(v, std::nullopt, 100);
  EXPECT_EQ(allocations.count(), 1u);
  EXPECT_EQ(batch, expected);

  // Into a list that already holds enough strings, long enough for the ids,
  // a batch allocates nothing.
  std::vector<std::string> reused(expected.size(), std::string(64, 'x'));
  allocations.reset();
  const size_t n = index.ids_batch_into(v, std::nullopt, 100, reused);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(n, expected.size());
  EXPECT_EQ(reused, expected);
}

// ---------------------------------------------------------------------------
// The live delta, freezing

TEST_F(SecondaryIndexTest, RemovalLeavesATraceOnlyOverAnOlderLayer) {
  const std::string v = enc(Value::int64(1));
  SecIdx fresh = SecIdx::resident({});
  fresh.add_pair(v, "a");
  fresh.remove_pair(v, "a");
  EXPECT_TRUE(fresh.inserts().empty());
  EXPECT_TRUE(fresh.deletes().empty());
  // Nothing is left in the delta, so the memory estimate is zero too.
  EXPECT_EQ(fresh.delta_memory_bytes(), 0u);

  // Over a run, the removal is remembered so that it hides the run's pair;
  // adding the pair back forgets the removal.
  SecIdx paged = SecIdx::paged_runs(1, {open_run({pair_entry(v, "a", 1, 1)})});
  // The run holds (v, a) present at generation 1, so removing it must be recorded.
  paged.remove_pair(v, "a");
  EXPECT_TRUE(paged.inserts().empty());
  ASSERT_EQ(paged.deletes().size(), 1u);
  EXPECT_EQ(paged.deletes().at(v), SecIdSet{"a"});
  EXPECT_FALSE(paged.contains_pair(v, "a"));
  // Re-adding replaces the delete with an insert instead of keeping both.
  paged.add_pair(v, "a");
  EXPECT_TRUE(paged.deletes().empty());
  EXPECT_EQ(paged.inserts().at(v), SecIdSet{"a"});
  EXPECT_TRUE(paged.contains_pair(v, "a"));

  // A frozen delta is an older layer too.
  SecIdx frozen = SecIdx::resident({});
  frozen.add_pair(v, "a");
  // After the freeze the pair lives in the frozen delta, an older layer for the live one.
  frozen.freeze(3);
  frozen.remove_pair(v, "a");
  EXPECT_EQ(frozen.deletes().at(v), SecIdSet{"a"});
  EXPECT_FALSE(frozen.contains_pair(v, "a"));
}

TEST_F(SecondaryIndexTest, DeltaMemoryEstimateFollowsEveryChange) {
  const std::string one = enc(Value::int64(1));  // 9 bytes
  const std::string text = enc(Value::text("xy"));  // 7 bytes
  SecPairMap initial;
  initial[one] = {"ab"};
  initial[text] = {};  // an empty set is not kept
  SecIdx index = SecIdx::resident(std::move(initial));
  EXPECT_EQ(index.inserts().size(), 1u);
  // The estimate charges each value key its encoded bytes plus 96 and each id its bytes plus 48:
  // one's 9 bytes and the id ab give (9 + 96) + (2 + 48).
  EXPECT_EQ(index.delta_memory_bytes(), (9 + 96) + (2 + 48));

  index.add_pair(one, "ab");  // already there
  index.add_pair(one, "c");
  index.add_pair(text, "");
  // c adds (1 + 48); text's first id adds its key (7 + 96) and the empty id (0 + 48).
  EXPECT_EQ(index.delta_memory_bytes(), (9 + 96) + (2 + 48) + (1 + 48) + (7 + 96) + (0 + 48));
  index.remove_pair(one, "ab");
  index.remove_pair(one, "zz");  // never there
  // Removing ab subtracts its (2 + 48); zz was never there, so nothing changes.
  EXPECT_EQ(index.delta_memory_bytes(), (9 + 96) + (1 + 48) + (7 + 96) + (0 + 48));
  index.remove_pair(one, "c");
  index.remove_pair(text, "");
  // Removing a value's last id removes its key charge as well.
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
  EXPECT_TRUE(index.live_empty());

  SecIdx paged = SecIdx::paged_runs(1, {open_run({})});
  paged.add_pair(one, "a");
  paged.remove_pair(one, "a");  // now a delete
  // Over a run the removal is kept in the deletes map and charged the same way as an insert.
  EXPECT_EQ(paged.delta_memory_bytes(), (9 + 96) + (1 + 48));
  paged.freeze(2);
  // Freezing moves the charged delta out; the estimate covers only the live delta.
  EXPECT_EQ(paged.delta_memory_bytes(), 0u);
  paged.add_pair(one, "b");
  paged.clear_live();
  EXPECT_EQ(paged.delta_memory_bytes(), 0u);
  EXPECT_TRUE(paged.live_empty());
}

TEST_F(SecondaryIndexTest, FreezeMovesTheLiveDeltaOnceAndClearFrozenGoesByIdentity) {
  const std::string v = enc(Value::int64(1));
  SecIdx index = SecIdx::resident({});
  // With nothing to freeze, no frozen delta is created.
  EXPECT_EQ(index.freeze(5), nullptr);  // nothing to freeze
  EXPECT_EQ(index.frozen(), nullptr);

  index.add_pair(v, "a");
  std::shared_ptr<const FrozenSecDelta> frozen = index.freeze(5);
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(index.frozen(), frozen);
  EXPECT_EQ(frozen->generation, 5u);
  EXPECT_EQ(frozen->inserts.at(v), SecIdSet{"a"});
  EXPECT_TRUE(index.live_empty());
  // The live delta is empty, so the frozen delta alone answers.
  EXPECT_TRUE(index.contains_pair(v, "a"));  // still visible through the frozen delta

  // A pending frozen delta is handed out again; the live delta stays.
  index.add_pair(v, "b");
  // freeze(9) hands back the pending delta unchanged, still at generation 5, and leaves b in the
  // live delta.
  EXPECT_EQ(index.freeze(9), frozen);
  EXPECT_EQ(frozen->generation, 5u);
  EXPECT_EQ(index.inserts().at(v), SecIdSet{"b"});

  // An equal but different frozen delta does not clear the slot.
  auto lookalike = std::make_shared<const FrozenSecDelta>(FrozenSecDelta{frozen->inserts, frozen->deletes, 5});
  index.clear_frozen(lookalike);
  EXPECT_EQ(index.frozen(), frozen);
  // Null matches neither, so clearing requires the very pointer freeze returned.
  index.clear_frozen(nullptr);
  EXPECT_EQ(index.frozen(), frozen);

  // Adoption: the run written from the frozen delta joins the runs, then the
  // frozen delta goes.
  const std::string path = dir_.file("adopted.sidx.run");
  write_secondary_delta_run(path, dir_.file("scratch"), frozen->generation, 1 << 20, frozen->inserts,
                            frozen->deletes);
  // The run's generation 5 matches the frozen delta it was written from.
  index.append_run(SecRun{{"adopted.sidx.run", 0, 0, 5}, PagedIndex::open(path)});
  index.set_generation(frozen->generation);
  // The run joins before the frozen delta goes, so a stays visible at every step.
  index.clear_frozen(frozen);
  EXPECT_EQ(index.frozen(), nullptr);
  EXPECT_EQ(index.generation(), 5u);
  // a now comes from the adopted run and b from the live delta.
  EXPECT_EQ(index.ids(v), (SecIdSet{"a", "b"}));
  // The publication's own share survives the index's.
  EXPECT_EQ(frozen.use_count(), 1);
}

TEST_F(SecondaryIndexTest, OversizedValuesAreRefusedBeforeAnythingChanges) {
  // A value of 4 GiB is not built here: the check looks at the length
  // alone, before any byte is read.
  static const char byte = 0;
  // 2^32 is one past the largest length the key's four-byte length field can hold.
  const std::string_view huge(&byte, size_t{1} << 32);
  SecIdx index = SecIdx::resident({});
  for (auto fn : std::initializer_list<std::function<void()>>{
           [&] { index.add_pair(huge, "a"); }, [&] { index.remove_pair(huge, "a"); },
           [&] { secondary_pair_prefix(huge); }}) {
    std::optional<Error> e = error_of(fn);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::InvalidArgument);
  }
  // The refused add leaves no trace in the live delta.
  EXPECT_TRUE(index.live_empty());
}

}  // namespace secondary_index_test
}  // namespace
}  // namespace vorlakdb::db
