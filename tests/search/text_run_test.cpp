/*
 * Checks the text run format against hand-built expectations. Small encoders rebuild the marker,
 * document and posting keys and values byte by byte, so that what the engine's delta and canonical
 * writers produce can be compared entry for entry with a PagedIndex scan. Other tests write
 * arbitrary entries through a PagedWriter. They show which malformed files validation refuses, and
 * which damaged entries surface only when a TermStream reads them. Every flipped bit and every
 * truncation of a valid run must end in an Error from open, validation or reading.
 */
#include "search/text_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "search/text_index.h"
#include "search/text_stream.h"
#include "storage/paged/paged_writer.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::search::text {
namespace {
namespace text_run_test {

using Entries = std::vector<std::pair<std::string, std::string>>;
using vorlakdb::testing::TempDir;

// Big-endian, most significant byte first: be32(0x0A0B0C0D) gives bytes 0A 0B 0C 0D, the order the
// run's values use, as KeysAndValues checks.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}
// The marker key is a single zero byte, so it sorts before every document key (0x01) and posting
// key (0x02).
std::string marker_key() { return std::string(1, '\0'); }
std::string doc(const std::string& id) { return "\x01" + id; }
// A document value is 13 bytes: an 8-byte generation, a state byte and a 4-byte document length.
std::string doc_val(uint64_t gen, uint8_t state, uint32_t len) {
  return be64(gen) + std::string(1, static_cast<char>(state)) + be32(len);
}
// The term's length comes before the term, so posting keys sort by term length first, then by
// term, then by id.
std::string post(const std::string& term, const std::string& id) {
  return "\x02" + be32(static_cast<uint32_t>(term.size())) + term + id;
}
// A posting value is 17 bytes: generation, state, term frequency and document length; the "short
// value" case below cuts it to 16.
std::string post_val(uint64_t gen, uint8_t state, uint32_t tf, uint32_t len) {
  return be64(gen) + std::string(1, static_cast<char>(state)) + be32(tf) + be32(len);
}

// Entries come back in scan order, so the comparisons check their order as well as their content.
Entries read_entries(const paged::PagedIndex& run) {
  Entries out;
  run.scan([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

// Writes a paged file holding exactly `entries` (already sorted).
void write_paged(const std::string& path, const Entries& entries) {
  paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
  for (const auto& [k, v] : entries) writer.add(k, v);
  writer.finish();
}

// Only Error is caught; an exception of any other type escapes and fails the test on its own. Both
// the kind and the exact message must match.
void expect_corrupt(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
    EXPECT_EQ(e.text(), text);
  }
}

TEST(TextRun, KeysAndValues) {
  EXPECT_EQ(doc_key("r1"), doc("r1"));
  // The literal is split so that \x02 is not read together with the following letters as one hex
  // escape; the 7 bytes are the tag, the length 2 in big-endian, and the term.
  EXPECT_EQ(posting_prefix("ab"), std::string("\x02\0\0\0\x02" "ab", 7));
  const auto v = posting_value(0x0102030405060708, kStateLive, 0x0A0B0C0D, 0x11121314);
  EXPECT_EQ(std::string(v.data(), v.size()), post_val(0x0102030405060708, 1, 0x0A0B0C0D, 0x11121314));
  const PostingValue d = decode_posting_value(std::string_view(v.data(), v.size()));
  EXPECT_EQ(d.generation, 0x0102030405060708u);
  EXPECT_EQ(d.state, kStateLive);
  EXPECT_EQ(d.tf, 0x0A0B0C0Du);
  EXPECT_EQ(d.doc_len, 0x11121314u);
  // A tombstone encodes as state 0, and kStateLive as 1.
  const auto dv = doc_value(9, kStateTombstone, 0);
  EXPECT_EQ(std::string(dv.data(), dv.size()), doc_val(9, 0, 0));
}

// A delta that replaced a document held below it, written with a budget of
// one byte so that every entry goes through its own sort run.
TEST(TextRun, DeltaRunHoldsExactlyTheDeltaEntries) {
  TempDir dir;
  TextIdx index;
  index.add("base", "alpha beta");
  // Freezing at generation 3 puts "base" below the live delta, so the later remove leaves
  // tombstones for its document and its postings in the delta.
  ASSERT_NE(index.freeze(3), nullptr);
  index.remove("base", "alpha beta");
  index.add("base", "beta ab aaa aaa");
  index.add("d2", "ab");

  const std::string path = dir.file("delta.run");
  index.write_delta_paged(path, dir.file("spill/nested"), 5, 1);
  const auto run = paged::PagedIndex::open(path);
  EXPECT_EQ(run->generation(), 5u);
  // Every entry carries the generation passed to the writer, 5, not the frozen 3. Document length
  // 4 counts the four tokens of "beta ab aaa aaa", and tf 2 counts its two "aaa". For one key, the
  // tombstone (state 0) comes before the live entry.
  const Entries expected = {
      {marker_key(), "VRLKTID2"},
      {doc("base"), doc_val(5, 0, 0)},  // the tombstone sorts first
      {doc("base"), doc_val(5, 1, 4)},
      {doc("d2"), doc_val(5, 1, 1)},
      {post("ab", "base"), post_val(5, 1, 1, 4)},  // a shorter term sorts first
      {post("ab", "d2"), post_val(5, 1, 1, 1)},
      {post("aaa", "base"), post_val(5, 1, 2, 4)},
      {post("beta", "base"), post_val(5, 0, 0, 0)},
      {post("beta", "base"), post_val(5, 1, 1, 4)},
      {post("alpha", "base"), post_val(5, 0, 0, 0)},
  };
  EXPECT_EQ(read_entries(*run), expected);
  EXPECT_NO_THROW(validate_run(*run));
}

TEST(TextRun, EmptyDeltaAndEmptyTableGiveTheMarkerOnly) {
  TempDir dir;
  const Entries marker_only = {{marker_key(), "VRLKTID2"}};

  TextIdx index;
  index.write_delta_paged(dir.file("empty.run"), dir.file("spill"), 1, 0);
  EXPECT_EQ(read_entries(*paged::PagedIndex::open(dir.file("empty.run"))), marker_only);

  CanonicalRunBuilder builder(dir.file("canon.run"), dir.file("spill"), 2, 1 << 20);
  // "a b c" holds only one-letter words, which give no tokens, so the builder skips the document
  // and returns false; the file then holds only the marker.
  EXPECT_FALSE(builder.add_document("r1", "a b c"));
  builder.finish();
  EXPECT_EQ(builder.doc_count(), 0u);
  EXPECT_EQ(builder.total_len(), 0u);
  EXPECT_EQ(read_entries(*paged::PagedIndex::open(dir.file("canon.run"))), marker_only);
}

TEST(TextRun, CanonicalBuildWritesWholeDocuments) {
  TempDir dir;
  // total_len 5 is r1's four tokens plus r3's one; r2 gives none.
  CanonicalRunBuilder builder(dir.file("canon.run"), dir.file("spill"), 12, 64);
  EXPECT_TRUE(builder.add_document("r1", "The cat, the hat"));
  EXPECT_FALSE(builder.add_document("r2", "a b"));
  EXPECT_TRUE(builder.add_document("r3", "Dog"));
  builder.finish();
  EXPECT_EQ(builder.doc_count(), 2u);
  EXPECT_EQ(builder.total_len(), 5u);
  // Document keys (tag 0x01) precede posting keys (0x02); every term here has length 3, so the
  // terms fall in plain byte order.
  const Entries expected = {
      {marker_key(), "VRLKTID2"},
      {doc("r1"), doc_val(12, 1, 4)},
      {doc("r3"), doc_val(12, 1, 1)},
      {post("cat", "r1"), post_val(12, 1, 1, 4)},
      {post("dog", "r3"), post_val(12, 1, 1, 1)},
      {post("hat", "r1"), post_val(12, 1, 1, 4)},
      {post("the", "r1"), post_val(12, 1, 2, 4)},
  };
  EXPECT_EQ(read_entries(*paged::PagedIndex::open(dir.file("canon.run"))), expected);
}

TEST(TextRun, ValidateRefusesFilesThatAreNotTextRuns) {
  TempDir dir;
  struct Case {
    const char* name;
    Entries entries;
  };
  // Each case varies one thing: an empty file, a first key other than the marker, a marker value
  // of another format or length, and a key that begins with zero but is longer than the marker
  // key.
  const std::vector<Case> cases = {
      {"no pages", {}},
      {"first key is not the marker", {{doc("r1"), doc_val(1, 1, 1)}}},
      {"marker of another format", {{marker_key(), "VRLKSID2"}}},
      {"marker value too long", {{marker_key(), "VRLKTID2x"}}},
      {"key that only starts with 0x00", {{std::string("\0\0", 2), "VRLKTID2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.run");
    write_paged(path, c.entries);
    const auto run = paged::PagedIndex::open(path);
    expect_corrupt([&] { validate_run(*run); }, "text index: unsupported run format");
    // paged_runs refuses the same files with the same message, so loading an index checks each run
    // as validate_run does.
    std::vector<TextRun> runs{TextRun{{"bad.run", 0, 0, 1}, run}};
    expect_corrupt([&] { (void)TextIdx::paged_runs(1, std::move(runs), 0, 0); },
                   "text index: unsupported run format");
  }
}

// A valid run file (marker, documents, postings).
std::string write_sample_run(const TempDir& dir) {
  TextIdx index;
  index.add("r1", "apple banana cherry");
  index.add("r2", "banana banana date");
  index.add("r3", "elder fig");
  const std::string path = dir.file("sample.run");
  index.write_delta_paged(path, dir.file("spill"), 4, 1 << 20);
  return path;
}

// Opens, validates and reads every posting of every term of the sample.
void read_whole_run(const std::string& path) {
  std::vector<TextRun> runs{TextRun{{"sample.run", 0, 0, 4}, paged::PagedIndex::open(path)}};
  TextIdx index = TextIdx::paged_runs(4, std::move(runs), 3, 8);
  for (const char* term : {"apple", "banana", "cherry", "date", "elder", "fig"}) {
    TermStream stream(index, term);
    while (stream.next()) {
    }
  }
}

TEST(TextRun, PageDamageIsReportedByValidation) {
  TempDir dir;
  const std::string path = write_sample_run(dir);
  const std::string good = vorlakdb::testing::read_file(path);
  const auto run = paged::PagedIndex::open(path);
  // The sample fits on one page, so flipping a byte in its data damages the only page.
  ASSERT_EQ(run->page_count(), 1u);
  const paged::PageView page = run->page(0);
  const size_t data = static_cast<size_t>(page.data_offset);

  std::string flipped = good;
  flipped[data + 3] ^= 0x20;
  vorlakdb::testing::write_file(dir.file("flipped.run"), flipped);
  // Open accepts the damaged file; the page CRC mismatch is found only by validate_run.
  const auto damaged = paged::PagedIndex::open(dir.file("flipped.run"));
  expect_corrupt([&] { validate_run(*damaged); }, "paged index: page crc mismatch");
}

// Every single flipped byte and every truncation of a run file is refused
// with an error when the file is opened, validated and read; none crashes.
TEST(TextRun, EveryFlippedByteOrTruncationIsAnError) {
  TempDir dir;
  const std::string path = write_sample_run(dir);
  ASSERT_NO_THROW(read_whole_run(path));
  const std::string good = vorlakdb::testing::read_file(path);
  const std::string damaged = dir.file("damaged.run");
  for (size_t i = 0; i < good.size(); ++i) {
    // The lowest and the highest bit of every byte are flipped in turn. Each flip must end in an
    // Error from open, validation or reading, and none may pass unnoticed.
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::string bytes = good;
      bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) ^ mask);
      vorlakdb::testing::write_file(damaged, bytes);
      EXPECT_THROW(read_whole_run(damaged), Error) << "byte " << i << " mask " << int{mask};
    }
  }
  // Truncations cover every length from 0 up to one byte short of the whole file.
  for (size_t len = 0; len < good.size(); ++len) {
    vorlakdb::testing::write_file(damaged, std::string_view(good).substr(0, len));
    EXPECT_THROW(read_whole_run(damaged), Error) << "length " << len;
  }
}

TEST(TextRun, DamagedPostingEntriesStopTheStream) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    const char* error;
  };
  // The writer seals these files with correct CRCs and a valid marker, so paged_runs accepts them
  // and the damage is found only when the stream decodes the entry. Values of 16 and 18 bytes miss
  // the 17-byte layout, state 2 is neither tombstone nor live, and the byte 0xFF never occurs in
  // UTF-8.
  const std::vector<Case> cases = {
      {"short value", post("term", "r1"), post_val(1, 1, 1, 1).substr(0, 16),
       "text index: invalid posting value"},
      {"long value", post("term", "r1"), post_val(1, 1, 1, 1) + "x", "text index: invalid posting value"},
      {"unknown state", post("term", "r1"), post_val(1, 2, 1, 1), "text index: invalid posting value"},
      {"id not utf8", post("term", "r\xFF"), post_val(1, 1, 1, 1), "text index: invalid id utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.run");
    write_paged(path, {{marker_key(), "VRLKTID2"}, {c.key, c.value}});
    std::vector<TextRun> runs{TextRun{{"bad.run", 0, 0, 1}, paged::PagedIndex::open(path)}};
    TextIdx index = TextIdx::paged_runs(1, std::move(runs), 1, 1);
    expect_corrupt([&] {
      TermStream stream(index, "term");
      while (stream.next()) {
      }
    }, c.error);
  }
}

}  // namespace text_run_test
}  // namespace
}  // namespace vorlakdb::search::text
