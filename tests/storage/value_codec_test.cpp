/*
 * Tests the value codec declared in storage/value_codec.h. encode_value appends a tag byte and a
 * fixed layout per variant, and decode_value reads one value at a cursor. skip_value steps over a
 * value while optionally collecting blob reference names, and encoded_value_eq compares an encoded
 * value with a Value in place. The tests fix each byte layout, the Corrupt message for each
 * malformed input, the bounds checks of the little-endian readers, blob references resolved
 * through a temporary blobs directory, and comparisons that allocate nothing. A seeded random
 * generator then checks that decode, skip and compare agree with Value equality and with each
 * other across long runs.
 */
#include "storage/value_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>

#include "support/alloc_counter.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"


namespace vorlakdb::value {
namespace {
namespace value_codec_test {

using jsonio::Json;
using jsonio::JsonArray;
using jsonio::JsonObject;

// Starts from an empty string because encode_value appends to what the buffer already holds.
std::string enc(const Value& v) {
  std::string out;
  encode_value(out, v);
  return out;
}

// Takes ints so tag bytes and bytes above 0x7f can be written without string escapes.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// Little-endian encodings of fixed-width fields, used to build expected bytes by hand.
std::string le16(uint16_t v) { std::string s; util::put_le16(s, v); return s; }
std::string le32(uint32_t v) { std::string s; util::put_le32(s, v); return s; }
std::string le64(uint64_t v) { std::string s; util::put_le64(s, v); return s; }

// Tag 7 holding `text`.
std::string json_bytes(std::string_view text) {
  return bytes({7}) + le32(static_cast<uint32_t>(text.size())) + std::string(text);
}

// Tag 11 with the given name, content length and CRC.
std::string blob_ref_bytes(std::string_view name, uint64_t length = 3, uint32_t crc = 7) {
  // The defaults make a well-formed reference body, so a case can vary only the name.
  return bytes({11}) + le16(static_cast<uint16_t>(name.size())) + std::string(name) + le64(length) +
         le32(crc);
}

// Runs `fn` and returns the Corrupt message it threw, or "<no error>".
std::string corrupt_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    // An error of another kind becomes "<kind NAME>", so a wrong kind fails the comparison even
    // when its text matches.
    if (e.kind() != ErrorKind::Corrupt) return "<kind " + std::string(error_kind_name(e.kind())) + ">";
    return e.text();
  }
  return "<no error>";
}

// Bit patterns are compared instead of values because == equates -0.0 with 0.0 and never equates
// NaN with itself.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// One value of every variant, in tag order.
std::vector<Value> one_of_each() {
  // Tag 11, the blob reference, is not among these; tests write references with blob_ref_bytes.
  return {Value::null(),        Value::boolean(true), Value::int64(1),
          Value::float64(1.0),  Value::text("a"),     Value::blob("a"),
          Value::timestamp(1),  Value::json(Json()),  Value::vector({1.0f, 2.0f}),
          Value::date(1),       Value::time(1)};
}

struct LayoutCase {
  Value v;
  std::string encoded;
};

TEST(ValueCodecTest, EncodesEachVariantInItsLayout) {
  const LayoutCase cases[] = {
      {Value::null(), bytes({0})},
      {Value::boolean(true), bytes({1, 1})},
      {Value::boolean(false), bytes({1, 0})},
      {Value::int64(-2), bytes({2}) + le64(static_cast<uint64_t>(int64_t{-2}))},
      {Value::float64(1.5), bytes({3}) + le64(bits(1.5))},
      {Value::text("h\xc3\xa9"), bytes({4}) + le32(3) + "h\xc3\xa9"},
      {Value::text(""), bytes({4}) + le32(0)},
      {Value::blob(std::string("\0\xff", 2)), bytes({5}) + le32(2) + std::string("\0\xff", 2)},
      {Value::timestamp(-15), bytes({6}) + le64(static_cast<uint64_t>(int64_t{-15}))},
      {Value::json(Json::object({{"d", Json::sint(-2)},
                                 {"b", Json::array({Json::uint(1), Json::string("x\x01/\xc3\xa9\"")})},
                                 {"c", Json::number(0.5)},
                                 {"a", Json()}})),
       json_bytes("{\"a\":null,\"b\":[1,\"x\\u0001/\xc3\xa9\\\"\"],\"c\":0.5,\"d\":-2}")},
      {Value::vector({1.0f, -0.0f}), bytes({8}) + le32(2) + le32(bits(1.0f)) + le32(bits(-0.0f))},
      {Value::vector({}), bytes({8}) + le32(0)},
      {Value::date(-1), bytes({9}) + le32(0xffffffffu)},
      {Value::time(86'399'999'999), bytes({10}) + le64(86'399'999'999)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.v), c.encoded) << c.v.debug();
    // Appends rather than overwrites.
    std::string out = "prefix";
    encode_value(out, c.v);
    EXPECT_EQ(out, "prefix" + c.encoded);
  }
}

TEST(ValueCodecTest, DecodesWhatItEncodesAndLeavesTheCursorAfterIt) {
  std::string buf = "xy";
  const std::vector<Value> values = one_of_each();
  for (const auto& v : values) encode_value(buf, v);
  buf += "tail";
  // Reading starts at 2, past "xy"; each decode must stop exactly at the next value, so all eleven
  // line up and "tail" is left. nullptr means no blobs directory.
  size_t pos = 2;
  for (const auto& v : values) EXPECT_EQ(decode_value(buf, pos, nullptr), v) << v.debug();
  EXPECT_EQ(buf.substr(pos), "tail");
}

TEST(ValueCodecTest, FloatBitsSurviveARoundTrip) {
  const uint64_t doubles[] = {bits(-0.0), 0x7ff0000000000001ull, 0xfff8000000000123ull,
                              bits(std::numeric_limits<double>::infinity()), 1};
  // Each pattern goes through encode and decode as a double and must come back bit for bit, with
  // NaN patterns and the sign of zero kept.
  for (uint64_t b : doubles) {
    std::string e = enc(Value::float64(std::bit_cast<double>(b)));
    size_t pos = 0;
    Value d = decode_value(e, pos, nullptr);
    EXPECT_EQ(bits(d.as_float64()), b) << std::hex << b;
  }
  const uint32_t floats[] = {bits(-0.0f), 0x7fc00001u, 0xff800001u, 0x7f800001u, 1};
  std::vector<float> vec;
  for (uint32_t b : floats) vec.push_back(std::bit_cast<float>(b));
  // Vector components get the same bit-exact check as 32-bit floats.
  std::string e = enc(Value::vector(vec));
  size_t pos = 0;
  Value d = decode_value(e, pos, nullptr);
  ASSERT_EQ(d.as_vector().size(), std::size(floats));
  for (size_t i = 0; i < std::size(floats); ++i) EXPECT_EQ(bits(d.as_vector()[i]), floats[i]) << i;
}

TEST(ValueCodecTest, EqualJsonTreesEncodeIdentically) {
  std::string err;
  // The two sources differ in spacing, key order, the trailing zero of 2.50 and escapes, yet parse
  // to equal trees, so their encodings must be identical.
  auto a = jsonio::parse(" { \"b\" : [ 1 , 2.50 ] , \"a\" : \"\\u00e9\\/\" } ", &err);
  auto b = jsonio::parse("{\"a\":\"\xc3\xa9/\",\"b\":[1,2.5]}", &err);
  ASSERT_TRUE(a && b) << err;
  EXPECT_EQ(enc(Value::json(*a)), enc(Value::json(*b)));
  // Whitespace around the stored document is accepted on reading.
  std::string spaced = bytes({7}) + le32(9) + " {\"a\":1} ";
  size_t pos = 0;
  EXPECT_EQ(decode_value(spaced, pos, nullptr),
            Value::json(Json::object({{"a", Json::uint(1)}})));
}

struct FailureCase {
  const char* label;
  std::string encoded;
  std::string message;
  // True when skip_value accepts input that decoding rejects, because skipping checks framing but
  // not the content.
  bool skip_succeeds;
};

TEST(ValueCodecTest, EveryDecodingFailureHasItsMessage) {
  const std::string invalid_json = "{\"a\":1}x";
  // Short reads report "unexpected end of data", except a name cut short inside a blob reference,
  // which reports "blobref: unexpected end". A vector count of 0xffffffff with four bytes present
  // is reported as truncated, like a count of 2. Skipping accepts bad UTF-8 text, bad JSON and a
  // reference with no blobs directory, but not a malformed blob name.
  const FailureCase cases[] = {
      {"empty", "", "unexpected end of data", false},
      {"bool without byte", bytes({1}), "unexpected end of data", false},
      {"short int64", bytes({2, 1, 2, 3, 4, 5, 6, 7}), "unexpected end of data", false},
      {"short float64", bytes({3, 1}), "unexpected end of data", false},
      {"short timestamp", bytes({6}), "unexpected end of data", false},
      {"short time", bytes({10, 0, 0}), "unexpected end of data", false},
      {"short date", bytes({9, 1, 2, 3}), "unexpected end of data", false},
      {"short text length", bytes({4, 3, 0, 0}), "unexpected end of data", false},
      {"short text bytes", bytes({4}) + le32(3) + "ab", "unexpected end of data", false},
      {"short blob bytes", bytes({5}) + le32(1), "unexpected end of data", false},
      {"short json bytes", bytes({7}) + le32(10) + "{}", "unexpected end of data", false},
      {"text not utf8", bytes({4}) + le32(3) + bytes({0xff, 0xfe, 0xfd}),
       "invalid utf8 in text value", true},
      {"text surrogate", bytes({4}) + le32(3) + bytes({0xed, 0xa0, 0x80}),
       "invalid utf8 in text value", true},
      {"json trailing", bytes({7}) + le32(static_cast<uint32_t>(invalid_json.size())) + invalid_json,
       "invalid json value", true},
      {"json empty", bytes({7}) + le32(0), "invalid json value", true},
      {"json two documents", bytes({7}) + le32(3) + "1 2", "invalid json value", true},
      {"vector count short", bytes({8, 2, 0}), "unexpected end of data", false},
      {"vector truncated", bytes({8}) + le32(2) + le32(0), "truncated vector value", false},
      {"vector huge count", bytes({8}) + le32(0xffffffffu) + le32(0), "truncated vector value", false},
      {"tag 12", bytes({12}), "unknown value tag 12", false},
      {"tag 255", bytes({255, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown value tag 255", false},
      {"blobref short name length", bytes({11, 1}), "unexpected end of data", false},
      {"blobref short name", bytes({11}) + le16(5) + "ab", "blobref: unexpected end", false},
      {"blobref name not utf8", blob_ref_bytes("\xc3\x28"), "blobref: invalid utf8", false},
      {"blobref slash", blob_ref_bytes("a/b"), "blobref: invalid name", false},
      {"blobref double dot", blob_ref_bytes("a..b"), "blobref: invalid name", false},
      {"blobref dot dot", blob_ref_bytes(".."), "blobref: invalid name", false},
      {"blobref dot", blob_ref_bytes("."), "blobref: invalid name", false},
      {"blobref backslash", blob_ref_bytes("a\\b"), "blobref: invalid name", false},
      {"blobref nul", blob_ref_bytes(std::string("a\0b", 3)), "blobref: invalid name", false},
      {"blobref short length", bytes({11}) + le16(1) + "a" + "1234567", "unexpected end of data",
       false},
      {"blobref short crc", bytes({11}) + le16(1) + "a" + le64(1) + "12", "unexpected end of data",
       false},
      {"blobref without directory", blob_ref_bytes("abc"),
       "blob reference in a context without a blobs directory", true},
  };
  const std::vector<Value> probes = one_of_each();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string_view in = c.encoded;
    EXPECT_EQ(corrupt_message([&] {
                size_t pos = 0;
                decode_value(in, pos, nullptr);
              }),
              c.message);
    size_t skip_pos = 0;
    // skip_value either fails with the same message or, where only the content is bad, consumes
    // the whole input.
    std::string skip_result = corrupt_message([&] { skip_value(in, skip_pos, nullptr); });
    if (c.skip_succeeds) {
      EXPECT_EQ(skip_result, "<no error>");
      EXPECT_EQ(skip_pos, in.size());
    } else {
      EXPECT_EQ(skip_result, c.message);
    }
    // Direct and decoding paths of the comparison both report the fault.
    for (const auto& probe : probes) {
      // The message must be the same for every probe, whether or not the probe's variant matches
      // the stored tag.
      EXPECT_EQ(corrupt_message([&] {
                  size_t pos = 0;
                  encoded_value_eq(in, pos, probe, nullptr);
                }),
                c.message)
          << probe.debug();
    }
  }
}

TEST(ValueCodecTest, FixedWidthReaders) {
  const std::string b = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  size_t pos = 0;
  // Readers are little-endian: from 01 02 03 …, read_u8 gives 0x01, read_u16 0x0302 and read_u32
  // 0x07060504, leaving pos at 7.
  EXPECT_EQ(read_u8(b, pos), 0x01);
  EXPECT_EQ(read_u16(b, pos), 0x0302);
  EXPECT_EQ(read_u32(b, pos), 0x07060504u);
  EXPECT_EQ(pos, 7u);
  // Only two bytes remain at 7, so an eight-byte read fails.
  EXPECT_EQ(corrupt_message([&] { read_u64(b, pos); }), "unexpected end of data");
  pos = 1;
  // From 1, bytes 02 to 09 fill the u64 and pos reaches 9, the end of the buffer.
  EXPECT_EQ(read_u64(b, pos), 0x0908070605040302ull);
  EXPECT_EQ(corrupt_message([&] { read_u8(b, pos); }), "unexpected end of data");

  // A position whose end would wrap reports the overflow before the end of data.
  // On an empty slice the wrapped end lies past the data too.
  const size_t max = std::numeric_limits<size_t>::max();
  for (std::string_view in : {std::string_view(b), std::string_view()}) {
    for (size_t start : {max, max - 1}) {
      EXPECT_EQ(corrupt_message([&] { size_t p = start; read_u16(in, p); }), "length overflow");
      EXPECT_EQ(corrupt_message([&] { size_t p = start; read_u32(in, p); }), "length overflow");
      EXPECT_EQ(corrupt_message([&] { size_t p = start; read_u64(in, p); }), "length overflow");
      EXPECT_EQ(corrupt_message([&] { size_t p = start; read_len_prefixed(in, p); }),
                "length overflow");
    }
    // A one-byte read at the largest position reports end of data rather than overflow.
    EXPECT_EQ(corrupt_message([&] { size_t p = max; read_u8(in, p); }), "unexpected end of data");
  }
  // Past the end without wrapping.
  EXPECT_EQ(corrupt_message([&] { size_t p = 100; read_u32(b, p); }), "unexpected end of data");
}

TEST(ValueCodecTest, LengthPrefixedSlice) {
  const std::string b = le32(3) + "abcd" + le32(0);
  size_t pos = 0;
  // Length 3 yields "abc" and leaves pos at 4 + 3 = 7, before the unread "d".
  EXPECT_EQ(read_len_prefixed(b, pos), "abc");
  EXPECT_EQ(pos, 7u);
  // The zero length at 8 yields an empty slice and moves pos to 12, the end.
  pos = 8;
  EXPECT_EQ(read_len_prefixed(b, pos), "");
  EXPECT_EQ(pos, b.size());
  pos = 4;
  // At 4 the bytes "abcd" are taken as a length far beyond the twelve-byte buffer.
  EXPECT_EQ(corrupt_message([&] { read_len_prefixed(b, pos); }), "unexpected end of data");
}

TEST(ValueCodecTest, BlobReferenceFields) {
  const std::string b = blob_ref_bytes("01ARZ3NDEKTSV4RRFFQ69G5FAV", 300000, 0xdeadbeef) + "z";
  // pos 1 skips the tag byte; read_blob_ref reads the name, the 64-bit length and the CRC, then
  // stops before the trailing "z".
  size_t pos = 1;
  blob::BlobRef ref = read_blob_ref(b, pos);
  EXPECT_EQ(ref.name, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(ref.length, 300000u);
  EXPECT_EQ(ref.crc, 0xdeadbeefu);
  EXPECT_EQ(b.substr(pos), "z");
  // An empty name passes the framing checks.
  const std::string empty = blob_ref_bytes("");
  pos = 1;
  EXPECT_EQ(read_blob_ref(empty, pos).name, "");
}

TEST(ValueCodecTest, SkipCollectsBlobNamesInOrder) {
  std::string buf = enc(Value::int64(5)) + blob_ref_bytes("first") + enc(Value::text("t")) +
                    blob_ref_bytes("second") + blob_ref_bytes("");
  std::vector<std::string> names{"kept"};
  size_t pos = 0;
  // Names are appended to the vector, keeping what it already held; an empty name is collected
  // too, and other values add nothing.
  for (int i = 0; i < 5; ++i) skip_value(buf, pos, &names);
  EXPECT_EQ(pos, buf.size());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "first", "second", ""}));
  pos = 0;
  // With nullptr the same bytes are skipped without collecting.
  for (int i = 0; i < 5; ++i) skip_value(buf, pos, nullptr);
  EXPECT_EQ(pos, buf.size());
}

class BlobDirTest : public ::testing::Test {
 protected:
  // Writes "{name}.blob" holding `content` and returns the reference to it.
  std::string put_blob(const std::string& name, const std::string& content) {
    // The file image is the blob magic, the content's CRC-32, the 64-bit content length, then the
    // content; the returned reference carries the same length and CRC.
    std::string image(blob::kMagic, sizeof blob::kMagic);
    util::put_le32(image, util::crc32(content));
    util::put_le64(image, content.size());
    image += content;
    vorlakdb::testing::write_file(dir_.file(name + ".blob"), image);
    return blob_ref_bytes(name, content.size(), util::crc32(content));
  }

  // Holds the blob files; its path is the blobs directory the tests pass to the codec.
  vorlakdb::testing::TempDir dir_;
};

TEST_F(BlobDirTest, BlobReferenceDecodesToTheBlobContent) {
  const std::string content(1000, 'q');
  const std::string ref = put_blob("01HBLOB", content) + enc(Value::int64(1));
  const std::string blobs = dir_.path();
  size_t pos = 0;
  // With a blobs directory the reference reads as a plain blob equal to Value::blob of the file
  // content; the value after it still decodes.
  EXPECT_EQ(decode_value(ref, pos, &blobs), Value::blob(content));
  EXPECT_EQ(decode_value(ref, pos, &blobs), Value::int64(1));
  pos = 0;
  EXPECT_TRUE(encoded_value_eq(ref, pos, Value::blob(content), &blobs));
  // The comparison stops just before the trailing int64, whose encoding is 9 bytes: a tag and
  // eight.
  EXPECT_EQ(pos, ref.size() - 9);
  pos = 0;
  EXPECT_FALSE(encoded_value_eq(ref, pos, Value::blob(content + "x"), &blobs));
  pos = 0;
  // The same bytes as text are unequal, since the reference reads as a blob.
  EXPECT_FALSE(encoded_value_eq(ref, pos, Value::text(content), &blobs));
}

TEST_F(BlobDirTest, BlobFileFaultsAreReported) {
  const std::string blobs = dir_.path();
  std::string ref = put_blob("01HDAMAGED", "hello");
  std::string image = vorlakdb::testing::read_file(dir_.file("01HDAMAGED.blob"));
  // Flipping the last content byte leaves the stored CRC stale.
  image.back() ^= 1;
  vorlakdb::testing::write_file(dir_.file("01HDAMAGED.blob"), image);
  size_t pos = 0;
  EXPECT_EQ(corrupt_message([&] { decode_value(ref, pos, &blobs); }),
            "blob chunk 01HDAMAGED: content corrupt");
  pos = 0;
  EXPECT_EQ(corrupt_message([&] { encoded_value_eq(ref, pos, Value::blob("hello"), &blobs); }),
            "blob chunk 01HDAMAGED: content corrupt");
  // A name that would leave the directory is refused before any file is read.
  std::string escape = blob_ref_bytes("../x");
  pos = 0;
  EXPECT_EQ(corrupt_message([&] { decode_value(escape, pos, &blobs); }), "blobref: invalid name");
}

struct EqCase {
  const char* label;
  std::string encoded;
  Value v;
  bool equal;
};

TEST(ValueCodecTest, ComparesInPlace) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A stored bool byte of 2 compares as true. Floats compare as numbers: -0 equals 0, and NaN
  // equals nothing, in float64 and in vectors. Variants compare strictly, so int64 1 never equals
  // float64 1.0, and timestamp, time and date differ even with equal numbers. JSON compares as
  // trees: stored keys out of order still match, but integer 1 and 1.0 differ.
  const EqCase cases[] = {
      {"null", enc(Value::null()), Value::null(), true},
      {"bool byte 2 is true", bytes({1, 2}), Value::boolean(true), true},
      {"bool byte 2 is not false", bytes({1, 2}), Value::boolean(false), false},
      {"bool false", bytes({1, 0}), Value::boolean(false), true},
      {"int64", enc(Value::int64(-9)), Value::int64(-9), true},
      {"int64 differs", enc(Value::int64(-9)), Value::int64(9), false},
      {"int64 vs float64", enc(Value::int64(1)), Value::float64(1.0), false},
      {"float64 -0 vs 0", enc(Value::float64(-0.0)), Value::float64(0.0), true},
      {"float64 NaN", enc(Value::float64(nan)), Value::float64(nan), false},
      {"float64 differs", enc(Value::float64(1.0)), Value::float64(1.5), false},
      {"text", enc(Value::text("abc")), Value::text("abc"), true},
      {"text prefix", enc(Value::text("abc")), Value::text("ab"), false},
      {"text vs blob", enc(Value::text("abc")), Value::blob("abc"), false},
      {"blob", enc(Value::blob("abc")), Value::blob("abc"), true},
      {"blob differs", enc(Value::blob("abc")), Value::blob("abd"), false},
      {"timestamp", enc(Value::timestamp(-1)), Value::timestamp(-1), true},
      {"timestamp vs time", enc(Value::timestamp(1)), Value::time(1), false},
      {"timestamp vs date", enc(Value::timestamp(0)), Value::date(0), false},
      {"date", enc(Value::date(-719162)), Value::date(-719162), true},
      {"date differs", enc(Value::date(5)), Value::date(6), false},
      {"time", enc(Value::time(250)), Value::time(250), true},
      {"vector", enc(Value::vector({1.0f, -0.0f})), Value::vector({1.0f, 0.0f}), true},
      {"vector component differs", enc(Value::vector({1.0f, 2.0f})), Value::vector({1.0f, 3.0f}),
       false},
      {"vector NaN", enc(Value::vector({nanf})), Value::vector({nanf}), false},
      {"vector count differs", enc(Value::vector({1.0f})), Value::vector({1.0f, 1.0f}), false},
      {"vector empty", enc(Value::vector({})), Value::vector({}), true},
      {"json object", bytes({7}) + le32(13) + "{\"b\":2,\"a\":1}",
       Value::json(Json::object({{"a", Json::uint(1)}, {"b", Json::uint(2)}})), true},
      {"json 1 vs 1.0", bytes({7}) + le32(1) + "1", Value::json(Json::number(1.0)), false},
      {"json vs text", bytes({7}) + le32(3) + "\"a\"", Value::text("a"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "after" checks that each comparison, equal or not, consumes exactly the encoded value.
    const std::string buf = c.encoded + "after";
    size_t pos = 0;
    EXPECT_EQ(encoded_value_eq(buf, pos, c.v, nullptr), c.equal);
    EXPECT_EQ(buf.substr(pos), "after");
  }
}

TEST(ValueCodecTest, DirectComparisonsAllocateNothing) {
  // Every variant except JSON is listed, with text, blob and vector long enough to need heap
  // storage if a copy were made.
  const std::vector<Value> values = {
      Value::null(),         Value::boolean(true),
      Value::int64(1),       Value::float64(2.5),
      Value::text(std::string(100, 't')),
      Value::blob(std::string(100, 'b')),
      Value::timestamp(3),   Value::vector(std::vector<float>(64, 0.5f)),
      Value::date(4),        Value::time(5)};
  std::string buf;
  for (const auto& v : values) encode_value(buf, v);
  size_t pos = 0;
  size_t equal = 0;
  // Counts allocations from here on; comparing each value in place must make none.
  testing::AllocationCounter allocations;
  for (const auto& v : values) equal += encoded_value_eq(buf, pos, v, nullptr) ? 1 : 0;
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(equal, values.size());
  // Skipping allocates nothing either when no names are collected.
  pos = 0;
  allocations.reset();
  for (size_t i = 0; i < values.size(); ++i) skip_value(buf, pos, nullptr);
  EXPECT_EQ(allocations.count(), 0u);
}

// Random values drawn from small pools so that equal pairs are common.
class ValueGen {
 public:
  // Seeded mt19937_64, so one seed always gives the same sequence of values.
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  // Tags 0 to 10 cover each variant Value offers here; blob references are never generated.
  Value any() { return of_tag(static_cast<int>(pick(11))); }

  Value of_tag(int tag) {
    switch (tag) {
      case 0: return Value::null();
      case 1: return Value::boolean(pick(2) == 1);
      case 2: return Value::int64(int_pool());
      case 3: return Value::float64(double_pool());
      case 4: return Value::text(text_pool());
      case 5: return Value::blob(blob_pool());
      case 6: return Value::timestamp(int_pool());
      case 7: return Value::json(json(2));
      case 8: {
        std::vector<float> v(pick(4));
        for (auto& f : v) f = float_pool();
        return Value::vector(std::move(v));
      }
      case 9: return Value::date(static_cast<int32_t>(int_pool()));
      default: return Value::time(int_pool());
    }
  }

  // Returns a draw in [0, n); n must be nonzero.
  uint64_t pick(uint64_t n) { return rng_() % n; }

 private:
  int64_t int_pool() {
    const int64_t pool[] = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), 86'399'999'999};
    return pool[pick(std::size(pool))];
  }
  double double_pool() {
    // The pools include -0.0, NaN and infinity, so the equality and bit round-trip checks meet
    // their edge cases.
    const double pool[] = {0.0, -0.0, 1.0, 1e300, 5e-324, std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::infinity()};
    return pool[pick(std::size(pool))];
  }
  float float_pool() {
    const float pool[] = {0.0f, -0.0f, 1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN()};
    return pool[pick(std::size(pool))];
  }
  std::string text_pool() {
    const std::string pool[] = {"", "a", "ab", "\xc3\xa9", std::string("\0x", 2),
                                std::string(40, 'L')};
    return pool[pick(std::size(pool))];
  }
  std::string blob_pool() {
    const std::string pool[] = {"", "a", std::string("\xff\0", 2), std::string(300, '\x80')};
    return pool[pick(std::size(pool))];
  }
  Json json(int depth) {
    // At depth 0 only the six scalar cases are drawn; arrays and objects need depth above 0, so
    // json(2) nests at most two containers deep.
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return Json();
      case 1: return Json(pick(2) == 1);
      case 2: return Json::uint(pick(3));
      // Negative integers -1 to -3 go through sint and non-negative 0 to 2 through uint, so the
      // two integer kinds both appear.
      case 3: return Json::sint(-static_cast<int64_t>(pick(3)) - 1);
      case 4: return Json::number(pick(2) == 1 ? 1.0 : 0.25);
      case 5: return Json::string(pick(2) == 1 ? "k" : "\x01\"");
      case 6: {
        JsonArray a(pick(3));
        for (auto& e : a) e = json(depth - 1);
        return Json::array(std::move(a));
      }
      default: {
        JsonObject members;
        for (uint64_t i = pick(3); i > 0; --i) {
          // Keys come from "a", "b" and "c", so one object can hold the same key twice.
          members.emplace_back(std::string(1, static_cast<char>('a' + pick(3))), json(depth - 1));
        }
        return Json::object(std::move(members));
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(ValueCodecTest, RandomValuesRoundTripSkipAndCompareAsDecoded) {
  // A fixed seed gives the same 4000 pairs on every run.
  ValueGen gen(20240229);
  int equal_pairs = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Value a = gen.any();
    // Half of the pairs share a variant, so that equal payloads come up often.
    Value b = gen.pick(2) == 0 ? gen.of_tag(static_cast<int>(a.tag())) : gen.any();
    const std::string e = enc(a);
    SCOPED_TRACE(a.debug() + " / " + b.debug());

    size_t pos = 0;
    Value d = decode_value(e, pos, nullptr);
    ASSERT_EQ(pos, e.size());
    EXPECT_EQ(d == a, a == a);  // NaN payloads stay unequal to themselves.
    EXPECT_EQ(enc(d), e);       // Exact bits, canonical JSON.
    EXPECT_EQ(d.debug(), a.debug());

    pos = 0;
    skip_value(e, pos, nullptr);
    EXPECT_EQ(pos, e.size());

    pos = 0;
    // encoded_value_eq on the encoding of a must agree with Value equality between a and b.
    const bool expected = a == b;
    equal_pairs += expected ? 1 : 0;
    EXPECT_EQ(encoded_value_eq(e, pos, b, nullptr), expected);
    EXPECT_EQ(pos, e.size());
  }
  // At least 200 of the 4000 pairs must be equal, so the equal path is exercised and not only
  // mismatches.
  EXPECT_GT(equal_pairs, 200);

  // A run of values: decode and skip step through the same positions.
  std::string run;
  std::vector<Value> values;
  for (int i = 0; i < 500; ++i) {
    values.push_back(gen.any());
    encode_value(run, values.back());
  }
  size_t decode_pos = 0;
  size_t skip_pos = 0;
  for (const auto& v : values) {
    Value d = decode_value(run, decode_pos, nullptr);
    skip_value(run, skip_pos, nullptr);
    // Decode and skip must consume the same bytes at each step; otherwise their positions drift
    // apart.
    ASSERT_EQ(decode_pos, skip_pos);
    EXPECT_EQ(d.debug(), v.debug());
  }
  EXPECT_EQ(skip_pos, run.size());
}

}  // namespace value_codec_test
}  // namespace
}  // namespace vorlakdb::value
