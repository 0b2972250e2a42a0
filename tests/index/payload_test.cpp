/*
 * Tests the record payload format: a two-byte column count (written with util::put_le16) followed
 * by entries, each a two-byte name length, the name bytes and an encoded value. The hand-built
 * pieces u16, name_field, encoded and entry assemble payloads byte by byte so they can be compared
 * with what the encoders write. error_of turns a thrown Error into a kind and text pair, so
 * expected failures compare with == and a success compares equal to std::nullopt. The groups cover
 * Record ordering and lookup, encoding limits and blob spilling through a BlobSink, decoding and
 * its damage messages, renaming and dropping columns in place, probing one column without a full
 * decode, and reading payloads from segment files and memory arenas, with system calls failed on
 * demand through FaultInjector.
 */
#include "index/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "storage/blob.h"
#include "storage/value_codec.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace payload_test {

using db::ColumnProbe;
using db::ColumnRename;
using db::Record;
using db::SegmentReader;
using db::SegmentReaders;
using db::VersionEntry;
using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

// Builds schema columns with only a name set, in the given order. The encoders write entries in
// this order, so it is the stored order of the payloads these tests make.
std::vector<schema::Column> columns_named(std::initializer_list<const char*> names) {
  std::vector<schema::Column> columns;
  for (const char* name : names) {
    schema::Column c;
    c.name = name;
    columns.push_back(std::move(c));
  }
  return columns;
}

// Hand-built payload pieces.
std::string u16(uint16_t v) {
  std::string out;
  util::put_le16(out, v);
  return out;
}
// A name as stored: its byte length as u16, then the raw bytes. The cast wraps any length above
// 65535, so this helper only suits shorter names.
std::string name_field(std::string_view name) {
  return u16(static_cast<uint16_t>(name.size())) + std::string(name);
}
// A value's bytes exactly as value::encode_value writes them. In these payloads a null value is
// the single zero byte, and a value whose tag byte is 0x0c is the one the decoders reject as
// unknown.
std::string encoded(const Value& v) {
  std::string out;
  value::encode_value(out, v);
  return out;
}
// One payload entry. A whole payload is u16(count) followed by that many entries.
std::string entry(std::string_view name, const Value& v) { return name_field(name) + encoded(v); }

// The error that `fn` throws, as kind and text; nothing when it succeeds.
template <typename Fn>
std::optional<std::pair<ErrorKind, std::string>> error_of(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const Error& e) {
    return std::make_pair(e.kind(), e.text());
  }
}

// Expected result of a failure that damaged stored bytes cause.
std::pair<ErrorKind, std::string> corrupt(std::string text) {
  return {ErrorKind::Corrupt, std::move(text)};
}
// Expected result of a failure that a caller's input causes, such as a limit the encoder refuses.
std::pair<ErrorKind, std::string> invalid(std::string text) {
  return {ErrorKind::InvalidArgument, std::move(text)};
}

// One value of each stored kind. The text holds a two-byte UTF-8 sequence and the blob holds a
// zero byte and a 0xff byte, so neither can be handled as a C string.
Record sample_record() {
  Record r;
  r["b"] = Value::boolean(true);
  r["i"] = Value::int64(-42);
  r["f"] = Value::float64(2.5);
  r["t"] = Value::text("h\xc3\xa9llo");
  r["x"] = Value::blob(std::string("\x00\xff", 2));
  r["ts"] = Value::timestamp(1'700'000'000'000'000);
  r["j"] = Value::json(jsonio::Json::array({jsonio::Json::integer(1), jsonio::Json::string("s")}));
  r["v"] = Value::vector({1.0f, -0.25f});
  r["d"] = Value::date(-719'162);
  r["tm"] = Value::time(86'399'999'999);
  r["n"] = Value::null();
  return r;
}

// The same names as sample_record, listed out of name order. This makes the stored order differ
// from the order in which a Record iterates its names.
const std::vector<schema::Column> kSampleColumns =
    columns_named({"i", "t", "b", "f", "x", "ts", "j", "v", "d", "tm", "n"});

// ---------------------------------------------------------------------------
// Record

std::vector<std::string> names_of(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [name, v] : r) out.push_back(name);
  return out;
}

TEST(RecordTest, KeepsNamesUniqueAndInBytewiseOrder) {
  // The initializer list holds "b" twice. Only one "b" is kept, and it keeps its first value.
  Record r{{"b", Value::int64(1)}, {"a", Value::int64(2)}, {"b", Value::int64(3)}};
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.at("b"), Value::int64(1));  // the first of two equal names wins

  // try_emplace leaves an existing value alone and reports false. insert_or_assign, two lines
  // below, replaces the value and still reports false because no name was added.
  EXPECT_FALSE(r.try_emplace("a", Value::int64(9)).second);
  EXPECT_EQ(r.at("a"), Value::int64(2));
  EXPECT_FALSE(r.insert_or_assign("a", Value::int64(9)).second);
  EXPECT_EQ(r.at("a"), Value::int64(9));
  EXPECT_TRUE(r.emplace("\xc3\xa9", Value::null()).second);
  EXPECT_TRUE(r.emplace("B", Value::null()).second);
  EXPECT_TRUE(r.emplace("ab", Value::null()).second);
  EXPECT_TRUE(r.emplace("", Value::null()).second);
  // operator[] on a missing name inserts a null value and returns it.
  EXPECT_EQ(r["new"], Value::null());
  // The order is bytewise: "" first, then "B", because uppercase ASCII bytes sort below lowercase
  // ones. "a" comes before "ab" as its prefix, and "\xc3\xa9" comes last because 0xc3 is above
  // every ASCII byte.
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"", "B", "a", "ab", "b", "new", "\xc3\xa9"}));

  EXPECT_EQ(r.erase("ab"), 1u);
  EXPECT_EQ(r.erase("ab"), 0u);
  EXPECT_FALSE(r.contains("ab"));
  EXPECT_EQ(r.count("b"), 1u);
  // As with std::map, at on a missing name throws, while find returns end.
  EXPECT_THROW(r.at("missing"), std::out_of_range);
  EXPECT_EQ(r.find("missing"), r.end());
}

TEST(RecordTest, LookupsAgreeAcrossSizes) {
  // Small records are scanned, larger ones searched: both must find every
  // name and nothing else.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Record r;
    for (size_t i = 0; i < n; ++i)
      r["k" + std::to_string(i * 7 % 101)] = Value::int64(static_cast<int64_t>(i));
    ASSERT_EQ(r.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(i * 7 % 101);
      ASSERT_NE(r.find(key), r.end()) << n << " " << key;
      EXPECT_EQ(r.at(key), Value::int64(static_cast<int64_t>(i)));
    }
    // "k" is a prefix of every key, "k1000" is longer than any key, and "j" sorts before them all.
    // None of the three may be found by a near match.
    EXPECT_EQ(r.find("k"), r.end());
    EXPECT_EQ(r.find("k1000"), r.end());
    EXPECT_EQ(r.find("j"), r.end());
  }
}

// ---------------------------------------------------------------------------
// Encoding

TEST(PayloadEncodeTest, SchemaOrderNullForMissingAndUnknownNamesDropped) {
  const auto columns = columns_named({"z", "a", "m"});
  Record record;
  record["a"] = Value::int64(7);
  record["unknown"] = Value::text("dropped");
  record["z"] = Value::text("zz");

  // The _into form appends and keeps what the string already holds, which the check against
  // "previous payload" plus the expected bytes relies on.
  std::string out = "previous payload";
  db::encode_record_ordered_into(out, columns, record, nullptr);
  // Entries follow the schema order z, a, m. The record's "unknown" has no column and is left out.
  // m, missing from the record, is written as its name followed by the one-byte null.
  const std::string expected = u16(3) + entry("z", Value::text("zz")) +
                               entry("a", Value::int64(7)) + name_field("m") + std::string(1, '\0');
  EXPECT_EQ(out, "previous payload" + expected);
  EXPECT_EQ(db::encode_record_ordered(columns, record), expected);

  // Decoding returns names in Record order, so the result is a, m, z, with m as an explicit null.
  const Record back = db::decode_record(expected, nullptr);
  Record want;
  want["a"] = Value::int64(7);
  want["m"] = Value::null();
  want["z"] = Value::text("zz");
  EXPECT_EQ(back, want);
}

TEST(PayloadEncodeTest, EveryValueKindRoundTripsByteForByte) {
  const std::string bytes = db::encode_record_ordered(kSampleColumns, sample_record());
  const Record back = db::decode_record(bytes, nullptr);
  EXPECT_EQ(back, sample_record());
  // Re-encoding the decoded record must give the identical bytes, so no value kind changes form on
  // a round trip.
  EXPECT_EQ(db::encode_record_ordered(kSampleColumns, back), bytes);

  // The positional form writes the same bytes.
  std::vector<Value> values;
  // The positional encoder takes values aligned with the columns by index, here built by looking
  // each column up in the sample record.
  for (const schema::Column& c : kSampleColumns) values.push_back(sample_record().at(c.name));
  std::string positional;
  db::encode_record_values_into(positional, kSampleColumns, values, nullptr);
  EXPECT_EQ(positional, bytes);
}

TEST(PayloadEncodeTest, AllocatesOnceAtTheComputedSize) {
  // Without a Json value the computed size is exact.
  Record record = sample_record();
  record.erase("j");
  // A capacity equal to the size shows the result was reserved once at its final length and never
  // grown or over-reserved.
  const std::string bytes = db::encode_record_ordered(kSampleColumns, record);
  EXPECT_EQ(bytes.capacity(), bytes.size());
}

TEST(PayloadEncodeTest, StorageLimits) {
  // 65,536 columns: refused before anything is appended.
  std::vector<schema::Column> many(65536);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "c" + std::to_string(i);
  std::string out = "kept";
  EXPECT_EQ(error_of([&] { db::encode_record_ordered_into(out, many, Record{}, nullptr); }),
            invalid("record has more than 65535 stored columns"));
  // The failed call appended nothing, so a caller's buffer is left as it was.
  EXPECT_EQ(out, "kept");

  // 65,535 columns fit.
  many.pop_back();
  const std::string fits = db::encode_record_ordered(many, Record{});
  EXPECT_EQ(db::decode_record(fits, nullptr).size(), 65535u);

  auto long_name = columns_named({"a"});
  // A name of 65,535 bytes is the longest that its two-byte length can hold. One more byte, pushed
  // below, is refused.
  long_name[0].name.assign(65535, 'n');
  EXPECT_EQ(db::decode_record(db::encode_record_ordered(long_name, Record{}), nullptr).size(), 1u);
  long_name[0].name.push_back('n');
  EXPECT_EQ(error_of([&] { db::encode_record_ordered(long_name, Record{}); }),
            invalid("column name exceeds the 65535-byte storage limit"));
}

TEST(PayloadEncodeTest, LargeBlobsGoToBlobFilesOnlyWithASink) {
  TempDir dir;
  const auto columns = columns_named({"small", "big", "text"});
  Record record;
  // One byte under the threshold stays inline and exactly the threshold goes to a file, so blobs
  // of the threshold size or larger are spilled.
  record["small"] = Value::blob(std::string(blob::kDefaultThreshold - 1, 's'));
  record["big"] = Value::blob(std::string(blob::kDefaultThreshold, 'b'));
  record["text"] = Value::text(std::string(blob::kDefaultThreshold, 't'));  // never a file

  std::string payload;
  std::vector<blob::StagedBlob> staged;
  {
    blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
    db::encode_record_ordered_into(payload, columns, record, &sink);
    ASSERT_EQ(sink.staged().size(), 1u);
    staged = sink.take_staged();
  }
  // Layout: the reference stands where the big blob's bytes would be.
  size_t pos = 2;
  EXPECT_EQ(db::read_payload_name(payload, pos), "small");
  value::skip_value(payload, pos, nullptr);
  EXPECT_EQ(db::read_payload_name(payload, pos), "big");
  ASSERT_EQ(static_cast<uint8_t>(payload[pos]), value::kBlobRefTag);
  ++pos;
  // After the reference tag, read_blob_ref gives the blob's length and file name. The final path
  // of the staged file is that name plus ".blob" in the blobs directory.
  const blob::BlobRef ref = value::read_blob_ref(payload, pos);
  EXPECT_EQ(ref.length, blob::kDefaultThreshold);
  EXPECT_EQ(ref.name.size(), 26u);
  EXPECT_EQ(staged[0].final_path, dir.path() + "/" + ref.name + ".blob");

  // scan_payload_blob_refs collects the names of referenced files without decoding values. Only
  // the big blob appears.
  std::vector<std::string> names;
  db::scan_payload_blob_refs(payload, names);
  EXPECT_EQ(names, std::vector<std::string>{ref.name});

  // Reading needs the blobs directory and the published file.
  ASSERT_EQ(platform::rename_path(staged[0].temp_path, staged[0].final_path), 0);
  EXPECT_EQ(db::decode_record(payload, &dir.path()), record);
  // Without a blobs directory a reference cannot be resolved, and decoding treats this as damage,
  // not as a caller error.
  const auto no_dir = error_of([&] { db::decode_record(payload, nullptr); });
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_EQ(no_dir->first, ErrorKind::Corrupt);

  // Without a sink every blob stays inline.
  const std::string inline_payload = db::encode_record_ordered(columns, record);
  names.clear();
  db::scan_payload_blob_refs(inline_payload, names);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(db::decode_record(inline_payload, nullptr), record);
}

TEST(PayloadEncodeTest, BlobSinkFailureIsIo) {
  const auto columns = columns_named({"big"});
  Record record;
  record["big"] = Value::blob(std::string(10, 'b'));
  // The directory cannot exist and the threshold of 4 forces the 10-byte blob out. The write
  // failure is reported as Io, and nothing stays staged.
  blob::BlobSink sink("/nonexistent/blobs/dir", 4);
  std::string out;
  const auto err = error_of([&] { db::encode_record_ordered_into(out, columns, record, &sink); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->first, ErrorKind::Io);
  EXPECT_TRUE(sink.staged().empty());
}

// ---------------------------------------------------------------------------
// Decoding and walking

struct DamageCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> decode;  // message of decode_record, or success
  std::optional<std::string> scan;    // message of scan_payload_blob_refs
};

// The scan walks only framing and value tags. So invalid UTF-8 names, duplicates and trailing
// bytes pass it, while decode_record rejects them. Where both fail, both report the first failure
// in stored order, as the paired cases below show.
std::vector<DamageCase> damage_cases() {
  const std::string a = entry("a", Value::int64(1));
  return {
      {"empty", "", "unexpected end of data", "unexpected end of data"},
      {"one byte", std::string(1, '\0'), "unexpected end of data", "unexpected end of data"},
      {"no columns", u16(0), std::nullopt, std::nullopt},
      {"count without entries", u16(1), "unexpected end of data", "unexpected end of data"},
      {"half a name length", u16(1) + std::string(1, '\x01'), "unexpected end of data",
       "unexpected end of data"},
      {"name runs past the end", u16(1) + u16(5) + "ab", "unexpected end of record",
       "unexpected end of record"},
      {"name without value", u16(1) + name_field("a"), "unexpected end of data",
       "unexpected end of data"},
      {"invalid utf8 name", u16(1) + entry("\xff", Value::int64(1)), "invalid utf8 in column name",
       std::nullopt},
      {"trailing byte", u16(1) + a + "x", "trailing bytes in record payload", std::nullopt},
      {"duplicate column", u16(2) + a + entry("a", Value::int64(2)),
       "duplicate column 'a' in record payload", std::nullopt},
      {"unknown value tag", u16(1) + name_field("a") + std::string(1, '\x0c'),
       "unknown value tag 12", "unknown value tag 12"},
      {"count above entries", u16(2) + a, "unexpected end of data", "unexpected end of data"},
      // Failures are reported in stored order: a duplicate met before a
      // damaged value wins, and the other way round.
      {"duplicate before damage",
       u16(3) + a + entry("a", Value::int64(2)) + name_field("b") + "\x0c",
       "duplicate column 'a' in record payload", "unknown value tag 12"},
      {"damage before duplicate", u16(3) + a + name_field("b") + "\x0c" + a, "unknown value tag 12",
       "unknown value tag 12"},
      {"duplicate before trailing byte", u16(2) + a + a + "x",
       "duplicate column 'a' in record payload", std::nullopt},
      {"bad text before bad name",
       u16(2) + entry("t", Value::text("\xff")) + entry("\xff", Value::null()),
       "invalid utf8 in text value", std::nullopt},
  };
}

TEST(PayloadDecodeTest, DamageMessages) {
  // Every case is run through both walkers, and any failure must be of kind Corrupt with the exact
  // text.
  for (const DamageCase& c : damage_cases()) {
    const auto decode_err = error_of([&] { db::decode_record(c.bytes, nullptr); });
    if (c.decode.has_value()) {
      EXPECT_EQ(decode_err, corrupt(*c.decode)) << c.name;
    } else {
      EXPECT_EQ(decode_err, std::nullopt) << c.name;
    }
    std::vector<std::string> names;
    const auto scan_err = error_of([&] { db::scan_payload_blob_refs(c.bytes, names); });
    if (c.scan.has_value()) {
      EXPECT_EQ(scan_err, corrupt(*c.scan)) << c.name;
    } else {
      EXPECT_EQ(scan_err, std::nullopt) << c.name;
    }
  }
}

TEST(PayloadDecodeTest, AnyStoredOrderDecodesToNameOrder) {
  std::mt19937 rng(3);
  std::vector<std::string> names;
  // Each name is one to three copies of a random letter plus the loop index. The index suffix
  // keeps all 40 names distinct.
  for (int i = 0; i < 40; ++i)
    names.push_back(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)) +
                    std::to_string(i));
  for (int round = 0; round < 200; ++round) {
    std::shuffle(names.begin(), names.end(), rng);
    // n ranges from 0 to 39. About a quarter of the chosen columns are left out of the record, and
    // those are stored as null.
    const size_t n = rng() % names.size();
    std::vector<schema::Column> columns;
    Record record;
    for (size_t i = 0; i < n; ++i) {
      schema::Column c;
      c.name = names[i];
      columns.push_back(c);
      if (rng() % 4 != 0) record[names[i]] = Value::text("v" + names[i]);
    }
    const std::string payload = db::encode_record_ordered(columns, record);
    const Record back = db::decode_record(payload, nullptr);
    ASSERT_EQ(back.size(), n);
    std::string previous;
    for (const auto& [name, v] : back) {
      // The strict column_name_less check means decoded names are ascending and none appears
      // twice, whatever the shuffled stored order was.
      EXPECT_TRUE(previous.empty() || db::column_name_less(previous, name))
          << previous << " " << name;
      previous = name;
      const auto it = record.find(name);
      EXPECT_EQ(v, it == record.end() ? Value::null() : it->second) << name;
    }
  }
}

// decode_record_values fills the row by schema position. It returns how many stored entries
// matched a schema column; entries naming no schema column are skipped and not counted. For "a
// column that is no longer there", c and b match, so found is 2 and a's slot is null.
TEST(PayloadDecodeTest, ByPositionAlignsWithTheSchema) {
  const auto columns = columns_named({"c", "a", "b"});
  struct Case {
    const char* name;
    std::string payload;
    std::vector<Value> expected;
    size_t found;
  };
  const Value one = Value::int64(1), two = Value::text("two"), three = Value::float64(3.0);
  const Case cases[] = {
      {"schema order",
       u16(3) + entry("c", three) + entry("a", one) + entry("b", two),
       {three, one, two},
       3},
      {"other order",
       u16(3) + entry("b", two) + entry("c", three) + entry("a", one),
       {three, one, two},
       3},
      {"written before b was added",
       u16(2) + entry("c", three) + entry("a", one),
       {three, one, Value::null()},
       2},
      {"stored null",
       u16(3) + entry("c", Value::null()) + entry("a", one) + entry("b", two),
       {Value::null(), one, two},
       3},
      {"a column that is no longer there",
       u16(3) + entry("c", three) + entry("gone", one) + entry("b", two),
       {three, Value::null(), two},
       2},
      {"empty", u16(0), {Value::null(), Value::null(), Value::null()}, 0},
  };
  for (const Case& c : cases) {
    // Leftovers in the row are replaced.
    std::vector<Value> row(3, Value::text("stale"));
    EXPECT_EQ(db::decode_record_values(c.payload, columns, nullptr, row), c.found) << c.name;
    EXPECT_EQ(row, c.expected) << c.name;
  }
}

TEST(PayloadDecodeTest, ByPositionFailsExactlyLikeTheRecordDecoder) {
  const auto columns = columns_named({"a", "b", "t"});
  // The row has one slot per schema column a, b, t. Each damaged payload must fail with the same
  // kind and text as decode_record, or succeed where it succeeds.
  for (const DamageCase& c : damage_cases()) {
    std::vector<Value> row(columns.size());
    const auto expected = error_of([&] { db::decode_record(c.bytes, nullptr); });
    EXPECT_EQ(error_of([&] { db::decode_record_values(c.bytes, columns, nullptr, row); }), expected)
        << c.name;
  }
}

TEST(PayloadDecodeTest, EmptyPayloadIsAnEmptyRecord) {
  EXPECT_TRUE(db::decode_record(u16(0), nullptr).empty());
  // An empty schema encodes to just the zero count.
  EXPECT_EQ(db::encode_record_ordered({}, Record{}), u16(0));
}

// A random value of any stored kind but blob references (floats are never
// NaN, so that == compares them).
Value random_value(std::mt19937& rng) {
  // Every piece is complete UTF-8 (one, two or three bytes), so any concatenation is valid text.
  auto text = [&rng](size_t max) {
    static const char* kPieces[] = {"a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "-"};
    std::string s;
    const size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += kPieces[rng() % 7];
    return s;
  };
  switch (rng() % 11) {
    case 0:
      return Value::null();
    case 1:
      return Value::boolean(rng() % 2 == 0);
    case 2:
      // std::mt19937 yields 32-bit values, so subtracting 2^31 spreads integers over [-2^31,
      // 2^31).
      return Value::int64(static_cast<int64_t>(rng()) - (int64_t{1} << 31));
    case 3:
      return Value::float64(static_cast<double>(rng()) / 3.0);
    case 4:
      // About a third of texts may hold up to 40 pieces, and the rest up to 6.
      return Value::text(text(rng() % 3 == 0 ? 40 : 6));
    case 5:
      // A blob of up to 19 copies of one random byte, possibly empty.
      return Value::blob(std::string(rng() % 20, static_cast<char>(rng())));
    case 6:
      return Value::timestamp(static_cast<int64_t>(rng()) * 1000);
    case 7:
      return Value::json(jsonio::Json::array({jsonio::Json::integer(rng() % 100),
                                              jsonio::Json::string(text(5))}));
    case 8:
      return Value::vector(std::vector<float>(rng() % 5, 0.5f));
    case 9:
      return Value::date(static_cast<int32_t>(rng() % 40000) - 20000);
    default:
      // Times fall in [0, 86,400,000,000), so the largest possible time is 86,399,999,999, the
      // same value sample_record uses.
      return Value::time(static_cast<int64_t>(rng() % 86'400'000'000ULL));
  }
}

// Payloads drawn from more column layouts than a thread keeps in memory,
// interleaved at random: layouts with the same names in another order, with
// the same count and one name changed, with "id" among the names, names that
// look alike, and layouts too large to be kept. Every payload decodes to the
// record it was made from; with an implicit id, to that record with "id"
// set.
TEST(PayloadDecodeTest, ManyLayoutsInterleavedDecodeToTheirRecords) {
  std::mt19937 rng(11);
  // The pool includes the empty name, "id" and near neighbours of it ("i", "ic", "idx", "ie"),
  // names sharing ends such as "mmam" and "mmbm", and a two-byte UTF-8 name.
  const std::vector<std::string> pool = {"",   "a",    "b",   "i",     "ic",   "id",  "idx",
                                         "ie", "z",    "aa",  "ab",    "mmam", "mmbm", "\xc3\xa9",
                                         "co", "code", "c1d", "c1e",   "ts",   "name", "amount"};
  std::vector<std::vector<std::string>> layouts;
  for (int i = 0; i < 7; ++i) {
    std::vector<std::string> names = pool;
    std::shuffle(names.begin(), names.end(), rng);
    // Each random layout keeps fewer names than the pool holds, from none up to 20.
    names.resize(rng() % pool.size());
    layouts.push_back(names);
  }
  // Fixed layouts pair with each other: the same names in another order, the same count with one
  // name changed, "id" stored among them, and the empty layout.
  layouts.push_back({"b", "a", "c"});
  layouts.push_back({"a", "b", "c"});
  layouts.push_back({"b", "a", "d"});
  layouts.push_back({"b", "a", "0"});
  layouts.push_back({"b", "a", "id"});
  layouts.push_back({"id", "b"});
  layouts.push_back({"a", "b"});
  layouts.push_back({"x", "y"});
  layouts.push_back({});
  std::vector<std::string> wide;
  // 7919 shares no factor with 300, so i * 7919 % 300 visits every number below 300 once. The
  // result is c0 to c299 in a scrambled order.
  for (int i = 0; i < 300; ++i) wide.push_back("c" + std::to_string(i * 7919 % 300));
  layouts.push_back(wide);

  const std::string id = "01HZX3J7K5Q8V2N4M6P9R1T3W5";
  for (int round = 0; round < 2000; ++round) {
    const std::vector<std::string>& names = layouts[rng() % layouts.size()];
    // The payload is built by hand, so entries appear exactly in the layout's order, including a
    // stored "id" or an empty name.
    std::string payload = u16(static_cast<uint16_t>(names.size()));
    Record want;
    for (const std::string& name : names) {
      Value v = random_value(rng);
      payload += entry(name, v);
      want[name] = std::move(v);
    }
    ASSERT_EQ(db::decode_record(payload, nullptr), want) << "round " << round;
    // With an implicit id, a stored "id" is overwritten by the id text, so the expected record
    // replaces it too.
    want.insert_or_assign("id", Value::text(id));
    ASSERT_EQ(db::decode_record_with_id(payload, nullptr, id), want) << "round " << round;
  }
}

// A payload whose names match a layout decoded before is still checked in
// full: damage in its values, framing or names is reported as ever.
TEST(PayloadDecodeTest, DamageAfterAKnownLayout) {
  // Each case keeps the names of this payload where it can, so the damaged payload looks like a
  // layout that has just been decoded.
  const std::string good = u16(3) + entry("b", Value::int64(1)) + entry("a", Value::text("x")) +
                           entry("t", Value::null());
  const std::string tail = entry("t", Value::null());
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"invalid utf8 text", u16(3) + entry("b", Value::int64(1)) + entry("a", Value::text("\xff")) + tail,
       "invalid utf8 in text value"},
      {"invalid json",
       u16(3) + entry("b", Value::int64(1)) + name_field("a") + "\x07" + std::string("\x01\0\0\0", 4) +
           "{" + tail,
       "invalid json value"},
      {"trailing byte", good + "x", "trailing bytes in record payload"},
      {"truncated value", good.substr(0, good.size() - 1), "unexpected end of data"},
      {"invalid utf8 name",
       u16(3) + entry("b", Value::int64(1)) + entry("\xff", Value::text("x")) + tail,
       "invalid utf8 in column name"},
      {"duplicate name", u16(3) + entry("b", Value::int64(1)) + entry("b", Value::text("x")) + tail,
       "duplicate column 'b' in record payload"},
      {"unknown tag", u16(3) + entry("b", Value::int64(1)) + name_field("a") + "\x0c" + tail,
       "unknown value tag 12"},
  };
  for (const Case& c : cases) {
    // The good payload is decoded again before each case, so every damaged payload follows a
    // successful decode of the same names.
    ASSERT_EQ(db::decode_record(good, nullptr).size(), 3u);
    EXPECT_EQ(error_of([&] { db::decode_record(c.bytes, nullptr); }), corrupt(c.message)) << c.name;
    // The good payload gives four names once "id" is added to its three.
    ASSERT_EQ(db::decode_record_with_id(good, nullptr, "r").size(), 4u);
    EXPECT_EQ(error_of([&] { db::decode_record_with_id(c.bytes, nullptr, "r"); }),
              corrupt(c.message))
        << c.name;
  }
}

// Refilling records kept from earlier decodes gives exactly what a fresh
// decode gives, whatever the records held before: payloads of a few layouts
// (one the same names in another stored order, one with "id" stored, one
// with a name changed) go at random into three records, with and without an
// implicit id, between decodes of other layouts on the same thread.
TEST(PayloadDecodeTest, RefillingARecordMatchesAFreshDecode) {
  std::mt19937 rng(5);
  const std::vector<std::vector<std::string>> layouts = {
      {"name", "amount", "city", "code", "ts"},
      {"amount", "city", "code", "name", "ts"},
      {"name", "amount", "city", "code", "zz"},
      {"name", "amount", "city", "code", "id"},
      {"b", "a"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
      {},
  };
  // Three records are kept across all rounds. Each refill meets whatever layout and values a
  // record held from earlier rounds.
  Record kept[3];
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::string>& names = layouts[rng() % layouts.size()];
    std::string payload = u16(static_cast<uint16_t>(names.size()));
    for (const std::string& name : names) payload += entry(name, random_value(rng));
    const bool with_id = rng() % 2 == 0;
    const std::string id = "r" + std::to_string(round);
    // The refilled record is compared both by value and by name order with a fresh decode. This
    // shows stale names from an earlier layout are removed, not merely overwritten.
    Record& record = kept[rng() % 3];
    db::decode_record_reusing(payload, nullptr,
                              with_id ? std::optional<std::string_view>(id) : std::nullopt, record);
    const Record want = with_id ? db::decode_record_with_id(payload, nullptr, id)
                                : db::decode_record(payload, nullptr);
    ASSERT_EQ(record, want) << "round " << round;
    ASSERT_EQ(names_of(record), names_of(want)) << "round " << round;
    // In one round in five an unrelated single-column payload is decoded between refills on the
    // same thread.
    if (rng() % 5 == 0) db::decode_record(u16(1) + entry("other", Value::int64(1)), nullptr);
  }
}

// A refill keeps the storage of the text values it overwrites with text,
// and fails on damage exactly as a fresh decode does.
TEST(PayloadDecodeTest, RefillReusesTextStorageAndReportsDamage) {
  const std::string first = u16(2) + entry("b", Value::text(std::string(40, 'x'))) +
                            entry("a", Value::int64(1));
  const std::string second = u16(2) + entry("b", Value::text(std::string(30, 'y'))) +
                             entry("a", Value::null());
  Record record;
  db::decode_record_reusing(first, nullptr, std::string_view("r1"), record);
  // The 40-byte text's buffer is remembered. The 30-byte text of the second payload fits in it, so
  // the same pointer afterwards shows the storage was kept.
  const char* text_storage = record.at("b").as_text().data();
  db::decode_record_reusing(second, nullptr, std::string_view("r2"), record);
  // b changes text, a changes from an integer to null, and "id" now holds "r2" instead of "r1".
  EXPECT_EQ(record, (Record{{"a", Value::null()},
                            {"b", Value::text(std::string(30, 'y'))},
                            {"id", Value::text("r2")}}));
  EXPECT_EQ(record.at("b").as_text().data(), text_storage);

  const std::string damaged = u16(2) + entry("b", Value::text("\xff")) + entry("a", Value::null());
  EXPECT_EQ(error_of([&] { db::decode_record_reusing(damaged, nullptr, std::string_view("r3"), record); }),
            corrupt("invalid utf8 in text value"));
  // Each case first refills a record that holds the payload's names, so
  // that the damage is met by the refill itself.
  struct Case {
    const char* name;
    std::string good;
    std::string bad;
    const char* message;
  } cases[] = {
      {"trailing byte", second, second + "x", "trailing bytes in record payload"},
      {"truncated", second, second.substr(0, second.size() - 1), "unexpected end of data"},
      // A name that is not UTF-8 is refused even where the record holds the
      // same bytes as a name.
      {"invalid utf8 name", u16(1) + entry("z", Value::int64(1)), u16(1) + entry("\xff", Value::int64(1)),
       "invalid utf8 in column name"},
  };
  for (const Case& c : cases) {
    Record held;
    // Refilling first with the good payload makes held carry the same names as the bad one, so the
    // damage is met during the refill itself.
    db::decode_record_reusing(c.good, nullptr, std::string_view("r"), held);
    // For the name case, held is replaced by a record already holding the invalid byte as a name.
    // A refill that matched names only by byte equality would accept it.
    if (std::string_view(c.name) == "invalid utf8 name") {
      held = Record{{"\xff", Value::int64(2)}, {"id", Value::text("r")}};
    }
    EXPECT_EQ(error_of([&] { db::decode_record_reusing(c.bad, nullptr, std::string_view("r"), held); }),
              corrupt(c.message))
        << c.name;
  }
}

TEST(PayloadDecodeTest, ImplicitIdTakesItsPlaceInNameOrder) {
  struct Case {
    std::string payload;
    Record want;
  } cases[] = {
      {u16(0), Record{{"id", Value::text("r1")}}},
      {u16(2) + entry("b", Value::int64(1)) + entry("a", Value::int64(2)),
       Record{{"a", Value::int64(2)}, {"b", Value::int64(1)}, {"id", Value::text("r1")}}},
      {u16(2) + entry("z", Value::int64(1)) + entry("j", Value::int64(2)),
       Record{{"id", Value::text("r1")}, {"j", Value::int64(2)}, {"z", Value::int64(1)}}},
      {u16(3) + entry("idx", Value::int64(1)) + entry("i", Value::int64(2)) + entry("ic", Value::null()),
       Record{{"i", Value::int64(2)}, {"ic", Value::null()}, {"id", Value::text("r1")},
              {"idx", Value::int64(1)}}},
      // A stored "id" is replaced, as the implicit column wins.
      {u16(2) + entry("c", Value::int64(1)) + entry("id", Value::int64(9)),
       Record{{"c", Value::int64(1)}, {"id", Value::text("r1")}}},
  };
  for (const Case& c : cases) {
    // Both value equality and name order are checked, so the id must sit in its sorted place and
    // not be appended at the end.
    const Record got = db::decode_record_with_id(c.payload, nullptr, "r1");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(names_of(got), names_of(c.want));
  }
}

TEST(PayloadDecodeTest, ReadPayloadNameMovesTheCursor) {
  const std::string bytes = "xx" + name_field("col") + name_field("\xc3\xa9");
  // The cursor starts after the two "xx" bytes. Reading "col" advances it by 2 length bytes plus 3
  // name bytes, to 7.
  size_t pos = 2;
  EXPECT_EQ(db::read_payload_name(bytes, pos), "col");
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(db::read_payload_name(bytes, pos), "\xc3\xa9");
  EXPECT_EQ(pos, bytes.size());

  const struct {
    std::string bytes;
    const char* expected;
  } bad[] = {
      {"", "unexpected end of data"},
      {std::string(1, '\x03'), "unexpected end of data"},
      {u16(3) + "ab", "unexpected end of record"},
      {name_field("\xc3"), "invalid utf8 in column name"},
  };
  for (const auto& c : bad) {
    size_t p = 0;
    EXPECT_EQ(error_of([&] { db::read_payload_name(c.bytes, p); }), corrupt(c.expected));
  }
  // Adding the two length bytes to SIZE_MAX - 1 would wrap. The reader reports this overflow
  // instead of reading from a wrapped position.
  size_t huge = SIZE_MAX - 1;
  EXPECT_EQ(error_of([&] { db::read_payload_name("abc", huge); }), corrupt("length overflow"));
}

// ---------------------------------------------------------------------------
// Rewriting

TEST(PayloadRewriteTest, RenameAndDropKeepValueBytes) {
  // A hand-made blob reference: the rewrite must copy it without reading it.
  std::string ref = std::string(1, static_cast<char>(value::kBlobRefTag)) + name_field("BLOBNAME");
  util::put_le64(ref, 1 << 20);
  util::put_le32(ref, 0xDEADBEEF);
  const std::string a = entry("a", Value::text("alpha"));
  const std::string b = name_field("b") + ref;
  const std::string c = entry("c", Value::vector({1.5f}));
  const std::string payload = u16(3) + a + b + c;

  struct Case {
    const char* name;
    std::optional<ColumnRename> rename;
    std::optional<std::string_view> drop;
    std::string expected;
  };
  // A rename or drop of an absent name, including the empty name, returns the payload unchanged. A
  // drop lowers the stored count, and a rename changes only the name field, keeping the value
  // bytes as they were.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, payload},
      {"drop absent", std::nullopt, "zz", payload},
      {"drop middle", std::nullopt, "b", u16(2) + a + c},
      {"rename blob column", ColumnRename{"b", "renamed"}, std::nullopt,
       u16(3) + a + name_field("renamed") + ref + c},
      {"rename absent", ColumnRename{"q", "r"}, std::nullopt, payload},
      {"rename and drop", ColumnRename{"a", "first"}, "c",
       u16(2) + entry("first", Value::text("alpha")) + b},
      {"drop everything but nothing", std::nullopt, "", payload},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(db::rewrite_payload_columns(payload, k.rename, k.drop), k.expected) << k.name;
  }

  // Bytes after the last entry are not copied.
  EXPECT_EQ(db::rewrite_payload_columns(payload + "junk", std::nullopt, std::nullopt), payload);
}

TEST(PayloadRewriteTest, Failures) {
  const std::string payload = u16(1) + entry("a", Value::int64(1));
  // A single byte is too short for the column count.
  EXPECT_EQ(error_of([&] { db::rewrite_payload_columns("\x01", std::nullopt, "a"); }),
            corrupt("unexpected end of data"));
  EXPECT_EQ(error_of([&] {
              db::rewrite_payload_columns(u16(1) + entry("\xff", Value::null()), std::nullopt,
                                          std::nullopt);
            }),
            corrupt("invalid utf8 in column name"));
  // The value's bytes stop right after its tag byte 0x02.
  EXPECT_EQ(error_of([&] {
              db::rewrite_payload_columns(u16(1) + name_field("a") + "\x02", std::nullopt,
                                          std::nullopt);
            }),
            corrupt("unexpected end of data"));
  // One byte past the longest storable name. The new name is refused as a caller error.
  const std::string too_long(65536, 'n');
  EXPECT_EQ(error_of([&] {
              db::rewrite_payload_columns(payload, ColumnRename{"a", too_long}, std::nullopt);
            }),
            invalid("column name exceeds the 65535-byte storage limit"));
  // A walk failure is reported before the long new name.
  EXPECT_EQ(error_of([&] {
              db::rewrite_payload_columns(payload.substr(0, payload.size() - 1),
                                          ColumnRename{"a", too_long}, std::nullopt);
            }),
            corrupt("unexpected end of data"));
}

// ---------------------------------------------------------------------------
// In-place comparison

TEST(PayloadColumnEqTest, ProbesWithAndWithoutPositionHints) {
  // "n" is in the schema but not in the record, so it is stored as null.
  const auto columns = columns_named({"a", "b", "c", "n"});
  Record record;
  record["a"] = Value::int64(1);
  record["b"] = Value::text("two");
  record["c"] = Value::float64(3.0);
  const std::string payload = db::encode_record_ordered(columns, record);

  const Value one = Value::int64(1), two = Value::text("two"), three = Value::float64(3.0);
  const Value other = Value::text("other"), null = Value::null(), int3 = Value::int64(3);
  struct Case {
    const char* name;
    ColumnProbe probe;
    bool expected;
  };
  // A probe is a name, a value and an optional position. A right position is checked directly, and
  // a wrong one or one past the count falls back to searching by name. Equality does not convert
  // kinds, so int64 3 differs from float64 3.0. An absent column equals nothing, not even null.
  const Case cases[] = {
      {"right hint", {"b", two, 1}, true},
      {"right hint, other value", {"b", other, 1}, false},
      {"wrong hint", {"b", two, 3}, true},
      {"hint past the count", {"b", two, 40}, true},
      {"no hint", {"c", three, std::nullopt}, true},
      {"no widening", {"c", int3, std::nullopt}, false},
      {"stored null equals null", {"n", null, 3}, true},
      {"absent column is not null", {"zz", null, std::nullopt}, false},
      {"absent column with hint", {"zz", one, 0}, false},
      {"first column", {"a", one, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::encoded_record_column_eq(payload, c.probe, nullptr), c.expected) << c.name;
  }
}

TEST(PayloadColumnEqTest, Damage) {
  const Value one = Value::int64(1);
  EXPECT_EQ(error_of([&] {
              // A single byte is too short for the column count.
              db::encoded_record_column_eq("\x01", {"a", one, 0}, nullptr);
            }),
            corrupt("unexpected end of data"));

  // An invalid name: the positional walk does not check UTF-8, the full walk
  // does.
  const std::string bad_name = u16(2) + entry("\xff", Value::int64(0)) + entry("a", one);
  // With the hint 1, the walk skips entry 0 without checking its name and matches "a" at position
  // 1. Without a hint, the walk checks every name it passes and fails on the first.
  EXPECT_TRUE(db::encoded_record_column_eq(bad_name, {"a", one, 1}, nullptr));
  EXPECT_EQ(error_of([&] {
              db::encoded_record_column_eq(bad_name, {"a", one, std::nullopt}, nullptr);
            }),
            corrupt("invalid utf8 in column name"));

  // The second entry claims a nine-byte name but holds one byte. Probing "b" at position 1 reaches
  // that damage, while probing "a" matches the first entry and returns true before the damaged
  // bytes are read.
  const std::string cut = u16(2) + entry("a", one) + u16(9) + "b";
  EXPECT_EQ(error_of([&] {
              db::encoded_record_column_eq(cut, {"b", one, 1}, nullptr);
            }),
            corrupt("unexpected end of record"));
  EXPECT_TRUE(db::encoded_record_column_eq(cut, {"a", one, std::nullopt}, nullptr));
}

// ---------------------------------------------------------------------------
// Segment readers and stored versions

class SegmentReaderTest : public ::testing::Test {
 protected:
  // A file of `prefix` followed by the payload of a record, like a segment
  // entry's payload that starts inside the file.
  void SetUp() override {
    columns_ = columns_named({"name", "n"});
    record_["name"] = Value::text("stored");
    record_["n"] = Value::int64(99);
    payload_ = db::encode_record_ordered(columns_, record_);
    // The payload sits 37 bytes into the file, with "tail" after it. So reads must honour the
    // entry's offset and length, not the file's start or end.
    offset_ = 37;
    path_ = dir_.file("000001.seg");
    testing::write_file(path_, std::string(offset_, 'h') + payload_ + "tail");
  }

  VersionEntry stored_version() const {
    // Segment 1 is the key the tests store the reader under in SegmentReaders.
    return VersionEntry::segment(5, 1, offset_, static_cast<uint32_t>(payload_.size()));
  }

  TempDir dir_;
  FaultGuard faults_;
  std::vector<schema::Column> columns_;
  Record record_;
  std::string payload_;
  uint64_t offset_ = 0;
  std::string path_;
};

TEST_F(SegmentReaderTest, MappedReads) {
  SegmentReaders readers;
  readers[1] = SegmentReader::open(path_);
  ASSERT_TRUE(readers[1]->mapped().has_value());
  // The mapping covers the whole file: prefix, payload and tail.
  EXPECT_EQ(readers[1]->mapped()->size(), offset_ + payload_.size() + 4);

  EXPECT_EQ(db::payload_bytes(readers, stored_version()), payload_);
  EXPECT_EQ(db::read_record_kind(nullptr, readers, stored_version()), record_);
  // The borrowed form points into the mapping.
  std::string scratch;
  const auto view = db::payload_view(readers, stored_version(), scratch);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, payload_);
  // The view points into the mapping at the entry's offset and leaves scratch empty, so no copy
  // was made.
  EXPECT_EQ(view->data(), readers[1]->mapped()->data() + offset_);
  EXPECT_TRUE(scratch.empty());

  const uint64_t file_len = offset_ + payload_.size() + 4;
  struct Case {
    uint64_t offset;
    uint32_t len;
    bool ok;
  };
  // A range is valid only if offset plus length fits within the file. An empty read at the very
  // end is allowed. The UINT64_MAX cases make offset plus length wrap (UINT64_MAX - 2 plus 8 wraps
  // to 5), and they must still be rejected.
  const Case cases[] = {
      {file_len, 0, true},      {file_len - 4, 4, true}, {file_len - 3, 4, false},
      {file_len + 1, 0, false}, {UINT64_MAX, 1, false},  {UINT64_MAX - 2, 8, false},
  };
  for (const Case& c : cases) {
    const VersionEntry v = VersionEntry::segment(5, 1, c.offset, c.len);
    const auto err = error_of([&] { db::payload_bytes(readers, v); });
    if (c.ok) {
      EXPECT_EQ(err, std::nullopt) << c.offset << "+" << c.len;
    } else {
      EXPECT_EQ(err, corrupt("segment payload out of range")) << c.offset << "+" << c.len;
      EXPECT_EQ(error_of([&] { db::read_record_kind(nullptr, readers, v); }),
                corrupt("segment payload out of range"));
    }
  }
}

TEST_F(SegmentReaderTest, MissingSegmentAndTombstones) {
  SegmentReaders readers;
  readers[1] = SegmentReader::open(path_);
  // No reader is registered for segment 7, which is reported as damage naming the segment.
  const VersionEntry seven = VersionEntry::segment(5, 7, 0, 1);
  EXPECT_EQ(error_of([&] { db::payload_bytes(readers, seven); }), corrupt("missing segment 7"));
  EXPECT_EQ(error_of([&] { db::read_record_kind(nullptr, readers, seven); }),
            corrupt("missing segment 7"));

  // For both tombstone kinds, the byte accessors report there is no payload, while
  // read_record_kind treats reading one as damage.
  for (const VersionEntry& dead : {VersionEntry::tombstone(3), VersionEntry::mem_tombstone(3)}) {
    EXPECT_EQ(db::payload_bytes(readers, dead), std::nullopt);
    std::string scratch;
    EXPECT_EQ(db::payload_view(readers, dead, scratch), std::nullopt);
    EXPECT_EQ(error_of([&] { db::read_record_kind(nullptr, readers, dead); }),
              corrupt("attempted to read a tombstone"));
  }
}

TEST_F(SegmentReaderTest, MemVersionsReadTheirSliceOfTheArena) {
  auto arena = std::make_shared<const std::string>("other" + payload_ + "more");
  // "other" is five bytes long, so offset 5 with the payload's length selects exactly the encoded
  // record from the shared arena.
  const VersionEntry v =
      VersionEntry::mem(9, db::MemPayload{arena, 5, static_cast<uint32_t>(payload_.size())});
  // A memory version reads from its arena, so an empty SegmentReaders is enough.
  EXPECT_EQ(db::payload_bytes(SegmentReaders{}, v), payload_);
  std::string scratch;
  EXPECT_EQ(db::payload_view(SegmentReaders{}, v, scratch)->data(), arena->data() + 5);
  EXPECT_EQ(db::read_record_kind(nullptr, SegmentReaders{}, v), record_);
}

TEST_F(SegmentReaderTest, FailedMappingFallsBackToPositionedReads) {
  // The first mmap fails with ENOMEM. The reader stays usable and serves reads without a mapping.
  FaultInjector::fail_nth(Op::Mmap, 1, ENOMEM);
  SegmentReaders readers;
  readers[1] = SegmentReader::open(path_);
  EXPECT_EQ(readers[1]->mapped(), std::nullopt);
  EXPECT_EQ(db::payload_bytes(readers, stored_version()), payload_);
  std::string scratch;
  // Without a mapping, the view is a copy made into scratch, which then holds the payload bytes.
  EXPECT_EQ(db::payload_view(readers, stored_version(), scratch), payload_);
  EXPECT_EQ(scratch, payload_);
  EXPECT_EQ(db::read_record_kind(nullptr, readers, stored_version()), record_);

  // Past the end of an unmapped file is an I/O failure, not damage.
  const auto short_read =
      error_of([&] { db::payload_bytes(readers, VersionEntry::segment(5, 1, offset_, 1000)); });
  ASSERT_TRUE(short_read.has_value());
  EXPECT_EQ(short_read->first, ErrorKind::Io);

  // The next pread fails with EIO, and the error carries that code through read_record_kind.
  FaultInjector::fail_nth(Op::Pread, 1, EIO);
  try {
    db::read_record_kind(nullptr, readers, stored_version());
    ADD_FAILURE() << "read succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_error().code(), EIO);
  }
}

TEST_F(SegmentReaderTest, EmptyFileIsNeverMapped) {
  const std::string empty = dir_.file("000002.seg");
  testing::write_file(empty, "");
  // With the failure set so far ahead, mmap calls are only counted. The empty file must make none.
  FaultInjector::fail_nth(Op::Mmap, 1000, 0);  // counts calls only
  auto reader = SegmentReader::open(empty);
  EXPECT_EQ(reader->mapped(), std::nullopt);
  EXPECT_EQ(FaultInjector::calls(Op::Mmap), 0u);
  EXPECT_EQ(reader->read(0, 0), "");
  // Even a one-byte read at offset 0 goes past the end of an empty file and fails as Io.
  const auto err = error_of([&] { reader->read(0, 1); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->first, ErrorKind::Io);
}

TEST_F(SegmentReaderTest, OpenOfAMissingFileIsIo) {
  try {
    SegmentReader::open(dir_.file("missing.seg"));
    ADD_FAILURE() << "opened a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    // The failure keeps the system error code, here ENOENT for the missing file.
    EXPECT_EQ(e.io_error().code(), ENOENT);
  }
}

TEST_F(SegmentReaderTest, ConcurrentFirstUseMapsOnce) {
  FaultInjector::fail_nth(Op::Mmap, 1000, 0);  // counts calls only
  for (int round = 0; round < 20; ++round) {
    SegmentReaders readers;
    readers[1] = SegmentReader::open(path_);
    // The mmap counter keeps growing across rounds, so each round checks the difference from its
    // starting value.
    const uint64_t calls_before = FaultInjector::calls(Op::Mmap);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> good{0};
    std::vector<const char*> bases(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread announces itself and spins until all eight have started, so their first
        // reads overlap as closely as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (db::read_record_kind(nullptr, readers, stored_version()) == record_) good.fetch_add(1);
        // Each thread writes only its own slot, and join orders these writes before the checks
        // below.
        bases[t] = readers.at(1)->mapped()->data();
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads);
    // However the eight first uses interleave, the file is mapped exactly once, and every thread
    // sees the same base address.
    EXPECT_EQ(FaultInjector::calls(Op::Mmap) - calls_before, 1u);
    for (const char* base : bases) EXPECT_EQ(base, bases[0]);
  }
}

}  // namespace payload_test
}  // namespace
}  // namespace vorlakdb
