// Mutation fuzzing of the segment file reader and of the record payloads it
// hands out.
//
// Samples are segment files written by the engine's own encoders: empty, a
// lone tombstone, records holding every value kind (a blob reference among
// them), and the segments of a database built through the engine. Half of
// the mutated inputs get their entry CRCs recomputed, so that damage reaches
// the parsing behind the checksum. Every input is walked twice, by the
// validity walk and entry by entry by the parser, and the two must agree;
// each accepted put's payload is then decoded, walked for blob references
// and rewritten.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "jsonio/json.h"
#include "platform/fs.h"
#include "storage/blob.h"
#include "storage/segment.h"
#include "support/db_fixture.h"
#include "support/fuzz.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace segment_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

// A broken promise of the reader under test: reported by run_fuzz as a
// fault with the input that caused it.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

// Recomputes the CRC of every entry whose framing still fits the bytes,
// front to back, stopping at the first that does not.
void fix_segment_crcs(std::string& s) {
  size_t p = 0;
  for (;;) {
    const size_t start = p;
    if (s.size() - p < 11) return;
    p += 9;
    const size_t table_len = util::load_le16(s.data() + p);
    p += 2;
    if (s.size() - p < table_len + 2) return;
    p += table_len;
    const size_t id_len = util::load_le16(s.data() + p);
    p += 2;
    if (s.size() - p < id_len + 4) return;
    p += id_len;
    const uint64_t payload_len = util::load_le32(s.data() + p);
    p += 4;
    if (s.size() - p < payload_len + 4) return;
    p += payload_len;
    util::store_le32(s.data() + p, util::crc32(s.data() + start, p - start));
    p += 4;
  }
}

struct Corpus {
  TempDir dir;  // "blobs" holds the blob files the payloads refer to
  std::string blobs_dir;
  std::vector<std::string> samples;
};

std::string entry(uint64_t version, std::string_view table, std::string_view id,
                  std::optional<std::string_view> payload) {
  std::string out;
  segment::encode_entry_into(out, version, table, id, payload);
  return out;
}

// A payload holding every value kind; the blob goes to a file in `blobs_dir`.
std::string every_kind_payload(const std::string& blobs_dir) {
  std::string json_error;
  std::optional<jsonio::Json> json = jsonio::parse(R"({"a":[1,-2,2.5,"x",null,true],"b":{}})", &json_error);
  require(json.has_value(), "sample json");
  const std::vector<schema::Column> columns = {
      testing::column("b", ColumnType::Bool),        testing::column("big", ColumnType::Blob),
      testing::column("d", ColumnType::Date),        testing::column("f", ColumnType::Float64),
      testing::column("i", ColumnType::Int64),       testing::column("j", ColumnType::Json),
      testing::column("n", ColumnType::Text),        testing::column("s", ColumnType::Blob),
      testing::column("t", ColumnType::Text),        testing::column("tm", ColumnType::Time),
      testing::column("ts", ColumnType::Timestamp),  testing::column("v", ColumnType::Vector),
  };
  db::Record record{{"b", Value::boolean(true)},
                    {"big", Value::blob(std::string(64, '\x5a'))},
                    {"d", Value::date(-719162)},
                    {"f", Value::float64(-0.5)},
                    {"i", Value::int64(INT64_MIN)},
                    {"j", Value::json(*json)},
                    {"s", Value::blob(std::string("\x00\xff", 2))},
                    {"t", Value::text("h\xC3\xA9llo")},
                    {"tm", Value::time(86'399'999'999)},
                    {"ts", Value::timestamp(-1)},
                    {"v", Value::vector({1.0f, -2.5f, 0.0f})}};
  std::string out;
  blob::BlobSink sink(blobs_dir, 32);  // "big" goes to a file, "s" stays inline
  db::encode_record_ordered_into(out, columns, record, &sink);
  for (const blob::StagedBlob& staged : sink.take_staged()) {
    require(std::rename(staged.temp_path.c_str(), staged.final_path.c_str()) == 0, "blob rename");
  }
  return out;
}

void fill(Corpus& c) {
  // A database built through the engine: its segments are samples, and its
  // blobs directory holds every blob file the samples refer to.
  const std::string db = c.dir.file("db");
  testing::build_database(db);
  c.blobs_dir = db + "/blobs";
  platform::mkdir_path(c.blobs_dir, 0755);  // kept when the database made it
  const std::string payload = every_kind_payload(c.blobs_dir);
  const std::string small = db::encode_record_ordered(
      std::vector<schema::Column>{testing::column("x", ColumnType::Int64)}, db::Record{{"x", Value::int64(7)}});
  c.samples.push_back("");
  c.samples.push_back(entry(1, "t", "gone", std::nullopt));
  c.samples.push_back(entry(2, "kinds", "r1", payload));
  c.samples.push_back(entry(3, "t", "a", small) + entry(4, "t", "a", std::nullopt) +
                      entry(5, "u\xC3\xA9", "", small) + entry(UINT64_MAX, "", "b", small));
  for (const std::string& name : testing::names_ending(db + "/segments", ".seg")) {
    std::string bytes = testing::slurp(db + "/segments/" + name);
    if (!bytes.empty() && bytes.size() <= 64 * 1024) c.samples.push_back(std::move(bytes));
  }
}

const Corpus& corpus() {
  static Corpus c;
  static const bool filled = (fill(c), true);
  (void)filled;
  return c;
}

struct SegmentStats {
  uint64_t payloads_decoded = 0;
  uint64_t payloads_refused = 0;
};

// Reads one segment image as recovery and the checker do; refuses it (an
// Error) when it is not whole.
void read_segment(const std::string& data, const std::string& blobs_dir, SegmentStats& stats) {
  const segment::SegmentValidity validity = segment::validate_segment(data);
  std::vector<segment::EntryRef> entries;
  size_t cursor = 0;
  segment::SegmentValidity parsed{data.size(), true};
  while (cursor < data.size()) {
    const size_t start = cursor;
    try {
      entries.push_back(segment::parse_entry(data, cursor, start));
    } catch (const Error&) {
      parsed = {start, false};
      break;
    }
    require(cursor > start && cursor <= data.size(), "parser cursor out of range");
  }
  require(validity == parsed, "validity walk and parser disagree");
  for (const segment::EntryRef& e : entries) {
    require(e.payload_offset <= data.size() && data.size() - e.payload_offset >= e.payload_len,
            "payload outside the segment");
    if (e.tombstone) {
      require(e.payload_len == 0, "tombstone with a payload");
      continue;
    }
    const std::string_view payload = std::string_view(data).substr(e.payload_offset, e.payload_len);
    std::optional<db::Record> record;
    try {
      record = db::decode_record(payload, &blobs_dir);
      ++stats.payloads_decoded;
    } catch (const Error&) {
      ++stats.payloads_refused;
      continue;
    }
    // A payload that decodes must also walk and rewrite.
    try {
      std::vector<std::string> names;
      db::scan_payload_blob_refs(payload, names);
      const std::string rewritten = db::rewrite_payload_columns(payload, std::nullopt, std::string_view("t"));
      const db::Record again = db::decode_record(rewritten, &blobs_dir);
      require(again.size() == record->size() - (record->contains("t") ? 1 : 0), "rewrite lost columns");
    } catch (const Error& e) {
      throw std::logic_error(std::string("a payload that decodes does not walk: ") + e.what());
    }
  }
  if (!validity.complete) throw Error::corrupt("segment refused");
}

FuzzOutcome fuzz_segments(uint64_t count, SegmentStats& stats) {
  const Corpus& c = corpus();
  ByteMutator mutator(0x5E6);
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = c.samples[i % c.samples.size()];
        const std::string& other = c.samples[mutator.rng().below(c.samples.size())];
        std::string input = mutator.mutate(sample, other);
        if (i % 2 == 1) fix_segment_crcs(input);
        return input;
      },
      [&](const std::string& input) { read_segment(input, c.blobs_dir, stats); });
}

TEST(SegmentFuzz, SamplesReadBackWhole) {
  const Corpus& c = corpus();
  ASSERT_GE(c.samples.size(), 5u);
  for (const std::string& sample : c.samples) {
    SegmentStats stats;
    EXPECT_NO_THROW(read_segment(sample, c.blobs_dir, stats));
    EXPECT_EQ(stats.payloads_refused, 0u);
  }
  // The every-kind payload, blob file included, decodes.
  SegmentStats stats;
  read_segment(c.samples[2], c.blobs_dir, stats);
  EXPECT_EQ(stats.payloads_decoded, 1u);
}

TEST(SegmentFuzz, CrcFixUpReachesThePayload) {
  const Corpus& c = corpus();
  std::string damaged = c.samples[2];
  damaged[damaged.size() - 10] ^= 0x40;  // inside the payload
  SegmentStats stats;
  EXPECT_THROW(read_segment(damaged, c.blobs_dir, stats), Error);
  fix_segment_crcs(damaged);
  EXPECT_NO_THROW(read_segment(damaged, c.blobs_dir, stats));
}

TEST(SegmentFuzz, MutatedSegmentsAreReadOrRefused) {
  SegmentStats stats;
  const FuzzOutcome out = fuzz_segments(testing::fuzz_inputs(testing::kFuzzInputs), stats);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
  EXPECT_GT(stats.payloads_decoded, 0u);
  EXPECT_GT(stats.payloads_refused, 0u);
}

TEST(StressSegmentFuzz, MutatedSegmentsAreReadOrRefused) {
  SegmentStats stats;
  const FuzzOutcome out = fuzz_segments(testing::fuzz_inputs(testing::kStressFuzzInputs), stats);
  testing::print_fuzz_outcome("segment fuzz", out,
                             "payloads " + std::to_string(stats.payloads_decoded) + " decoded / " +
                                 std::to_string(stats.payloads_refused) + " refused");
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

}  // namespace segment_fuzz_test
}  // namespace
}  // namespace vorlakdb
