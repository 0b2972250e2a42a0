#include "index/secondary_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/payload.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/blob.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/value_codec.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"
#include "util/query_control.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace secondary_build_test {

using db::MemPayload;
using db::PrimaryDeltaMap;
using db::PrimaryIdx;
using db::PrimaryLayer;
using db::Record;
using db::VersionEntry;
using paged::PagedIndex;
using testing::error_of;
using testing::TempDir;

constexpr uint64_t kG = 500;

struct Pair {
  Value value;
  std::string id;
};

// The entries of a run in file order, as (key, value) byte strings.
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries read_run(const std::string& path) {
  Entries out;
  PagedIndex::open(path)->scan([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

// The run a build must produce for `pairs`: the marker, then every pair
// present at G, in key order.
Entries expected_run(const std::vector<Pair>& pairs) {
  Entries out;
  const auto present = db::secondary_pair_value(kG, db::kSecPairPresent);
  for (const Pair& p : pairs) {
    std::optional<std::string> encoded = db::secondary_indexed_value(p.value);
    EXPECT_TRUE(encoded.has_value());
    out.emplace_back(db::secondary_pair_key(*encoded, p.id), std::string(present.data(), present.size()));
  }
  std::sort(out.begin(), out.end());
  out.insert(out.begin(), {std::string(db::kSecondaryRunMarkerKey), std::string(db::kSecondaryRunMarkerValue)});
  return out;
}

std::vector<schema::Column> columns_named(std::initializer_list<const char*> names) {
  std::vector<schema::Column> out;
  for (const char* n : names) {
    schema::Column c;
    c.name = n;
    out.push_back(c);
  }
  return out;
}

// Stored records of one database: a segment file of payloads, paged layers
// of the primary index, the deltas, and a blobs directory.
class CanonicalFixture {
 public:
  CanonicalFixture() : blobs_dir_(dir_.file("blobs")) { EXPECT_EQ(platform::mkdir_path(blobs_dir_, 0777), 0); }

  // A payload holding column "c" = `value` (and column "other"); with
  // `has_column` false the payload has no "c" at all.
  std::string payload(const Value& value, bool has_column = true) {
    Record record;
    record["other"] = Value::text("x");
    if (has_column) record["c"] = value;
    const auto columns = has_column ? columns_named({"c", "other"}) : columns_named({"other"});
    std::string out;
    blob::BlobSink sink(blobs_dir_, blob::kDefaultThreshold);
    db::encode_record_ordered_into(out, columns, record, &sink);
    // Commit the blob files, as the commit pipeline does.
    for (const blob::StagedBlob& staged : sink.take_staged()) {
      EXPECT_EQ(std::rename(staged.temp_path.c_str(), staged.final_path.c_str()), 0);
    }
    return out;
  }

  // A Segment version whose payload is appended to the segment file.
  VersionEntry stored(uint64_t version, const Value& value, bool has_column = true) {
    const std::string bytes = payload(value, has_column);
    const uint64_t offset = segment_bytes_.size();
    segment_bytes_ += bytes;
    testing::write_file(segment_path(), segment_bytes_);
    return VersionEntry::segment(version, 1, offset, static_cast<uint32_t>(bytes.size()));
  }

  VersionEntry mem(uint64_t version, const Value& value, bool has_column = true) {
    return VersionEntry::mem(version, MemPayload::whole(std::make_shared<const std::string>(payload(value, has_column))));
  }

  // Adds a paged layer holding `rows` of table "t".
  void add_layer(std::vector<std::pair<std::string, VersionEntry>> rows, std::string_view table = "t") {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [id, v] : rows) entries.emplace_back(db::primary_key(table, id), db::encode_primary_entry(v));
    std::sort(entries.begin(), entries.end());
    const std::string path = dir_.file("layer-" + std::to_string(idx_.layers().size()) + ".pidx");
    paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
    for (const auto& [k, v] : entries) writer.add(k, v);
    writer.finish();
    PrimaryLayer layer;
    layer.index = PagedIndex::open(path);
    layer.meta = {path.substr(path.rfind('/') + 1), 0, layer.index->file_length(), 1};
    idx_.mutable_layers().push_back(std::move(layer));
  }

  // Builds the run of (table, "c") and returns its path.
  std::string build(uint64_t epoch = 0, uint64_t budget = 1 << 20, std::string_view table = "t") {
    segments_.clear();
    if (!segment_bytes_.empty()) segments_[1] = db::SegmentReader::open(segment_path());
    const std::string run = dir_.file("index.sidx.tmp");
    db::write_secondary_from_canonical(run, temp_dir(), kG, budget, blobs_dir_, table, "c", epoch, idx_,
                                       segments_);
    return run;
  }

  std::string temp_dir() const { return dir_.file("indexes/tmp/sort"); }
  std::string segment_path() const { return dir_.file("000001.seg"); }
  const std::string& blobs_dir() const { return blobs_dir_; }
  PrimaryIdx& idx() { return idx_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string blobs_dir_;
  std::string segment_bytes_;
  PrimaryIdx idx_;
  db::SegmentReaders segments_;
};

// ---------------------------------------------------------------------------

TEST(SecondaryBuild, EmptyTableGivesTheMarkerAlone) {
  CanonicalFixture f;
  const std::string run = f.build();
  EXPECT_EQ(read_run(run), expected_run({}));
  EXPECT_EQ(PagedIndex::open(run)->generation(), kG);
  // The sort's directory was created with its parents and left empty.
  EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty());
}

// One pair per live record, holding the value of its newest version,
// whichever layer that lies in.
TEST(SecondaryBuild, OnePairPerLiveRecordFromItsNewestVersion) {
  CanonicalFixture f;
  f.add_layer({
      {"a", f.stored(1, Value::text("apple"))},
      {"b", f.stored(2, Value::text("old-b"))},
      {"c", f.stored(3, Value::text("deleted-later"))},
      {"d", f.stored(4, Value::text("gone"))},
      {"e", f.stored(5, Value::null())},
      {"f", f.stored(6, Value::null(), /*has_column=*/false)},
      {"g", f.stored(7, Value::int64(7))},
  });
  f.add_layer({
      {"b", f.stored(8, Value::text("mid-b"))},
      {"d", VersionEntry::tombstone(9)},
      {"h", f.stored(10, Value::text("same"))},
      {"i", f.stored(11, Value::text("same"))},
  });
  auto frozen = std::make_shared<PrimaryDeltaMap>();
  frozen->push("t", "b", f.mem(12, Value::text("new-b")));
  frozen->push("t", "j", f.mem(13, Value::float64(0.0)));
  frozen->push("t", "z", f.mem(13, Value::text("frozen-only")));
  f.idx().set_frozen(frozen);
  f.idx().mutable_delta().push("t", "c", VersionEntry::mem_tombstone(14));
  f.idx().mutable_delta().push("t", "k", f.mem(15, Value::float64(-0.0)));
  f.idx().mutable_delta().push("t", "g", f.mem(16, Value::text("now text")));
  // Another table's rows are not read.
  f.idx().mutable_delta().push("u", "a", f.mem(17, Value::text("other table")));

  const Entries got = read_run(f.build());
  EXPECT_EQ(got, expected_run({
                     {Value::text("apple"), "a"},
                     {Value::text("new-b"), "b"},
                     {Value::text("now text"), "g"},
                     {Value::text("same"), "h"},
                     {Value::text("same"), "i"},
                     {Value::float64(0.0), "j"},
                     {Value::float64(0.0), "k"},
                     {Value::text("frozen-only"), "z"},
                 }));
  // 0.0 and -0.0 share one value, so their pairs are adjacent, as are the
  // two "same" pairs; each pair differs from its neighbour only by the id.
  const std::string zero_prefix = db::secondary_pair_prefix(*db::secondary_indexed_value(Value::float64(0.0)));
  size_t zeros = 0;
  for (const auto& [key, value] : got) zeros += key.starts_with(zero_prefix);
  EXPECT_EQ(zeros, 2u);

  // The run is a valid secondary run and answers lookups.
  auto index = db::SecIdx::paged_runs(kG, {db::SecRun{{}, PagedIndex::open(f.dir().file("index.sidx.tmp"))}});
  EXPECT_EQ(index.ids(*db::secondary_indexed_value(Value::text("same"))), (db::SecIdSet{"h", "i"}));
  EXPECT_TRUE(index.ids(*db::secondary_indexed_value(Value::text("old-b"))).empty());
}

// A dropped table's rows stay stored under its name until compaction; a
// run built for the table re-created under that name must not index them.
TEST(SecondaryBuild, RowsAtOrBelowTheEpochBelongToTheDroppedTable) {
  CanonicalFixture f;
  // The first table "t": rows at versions 1-5, dropped at version 6; the new
  // "t" has epoch 6 and rows from version 7 on, one of them reusing an id.
  f.add_layer({
      {"a", f.stored(1, Value::text("dup"))},
      {"b", f.stored(2, Value::text("old-b"))},
      {"c", f.stored(3, Value::text("old-c"))},
  });
  f.idx().mutable_delta().push("t", "c", VersionEntry::mem_tombstone(5));
  f.idx().mutable_delta().push("t", "d", f.mem(6, Value::text("at the epoch")));
  f.idx().mutable_delta().push("t", "b", f.mem(7, Value::text("new-b")));
  f.idx().mutable_delta().push("t", "e", f.mem(8, Value::text("dup")));

  EXPECT_EQ(read_run(f.build(/*epoch=*/6)), expected_run({
                                                {Value::text("new-b"), "b"},
                                                {Value::text("dup"), "e"},
                                            }));
  // Without the epoch the old table's rows would come back, with a value
  // ("dup") that a unique index would see twice.
  EXPECT_EQ(read_run(f.build(/*epoch=*/0)), expected_run({
                                                {Value::text("dup"), "a"},
                                                {Value::text("new-b"), "b"},
                                                {Value::text("at the epoch"), "d"},
                                                {Value::text("dup"), "e"},
                                            }));
}

TEST(SecondaryBuild, BlobValuesAreResolvedThroughTheBlobsDirectory) {
  CanonicalFixture f;
  const std::string big(blob::kDefaultThreshold, 'B');
  const std::string small = "small blob";
  f.add_layer({{"a", f.stored(1, Value::blob(big))}});
  f.idx().mutable_delta().push("t", "b", f.mem(2, Value::blob(small)));
  ASSERT_EQ(testing::list_dir(f.blobs_dir()).size(), 1u);  // the big one went to a file

  EXPECT_EQ(read_run(f.build()), expected_run({{Value::blob(big), "a"}, {Value::blob(small), "b"}}));

  // Without its blob file the record cannot be read, and the build fails.
  const std::string blob_file = f.blobs_dir() + "/" + testing::list_dir(f.blobs_dir())[0];
  ASSERT_EQ(std::remove(blob_file.c_str()), 0);
  std::optional<Error> err = error_of([&] { f.build(); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
  EXPECT_TRUE(err->text().starts_with("blob chunk ")) << err->text();
  EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty());
}

// A budget of 0 acts as 1: every entry is spilled on its own and merged, and
// the run is still complete and sorted, with no spill file left behind.
TEST(SecondaryBuild, TinyBudgetsSpillEverythingAndStillSort) {
  CanonicalFixture f;
  std::vector<Pair> want;
  std::vector<std::pair<std::string, VersionEntry>> rows;
  for (int i = 0; i < 100; ++i) {
    const std::string id = "id" + std::to_string(1000 + i);
    const Value value = Value::int64((i * 37) % 23);  // out of id order, with repeats
    want.push_back({value, id});
    rows.emplace_back(id, f.stored(static_cast<uint64_t>(i + 1), value));
  }
  f.add_layer(rows);
  for (uint64_t budget : {uint64_t{0}, uint64_t{1}, uint64_t{200}}) {
    EXPECT_EQ(read_run(f.build(0, budget)), expected_run(want)) << "budget " << budget;
    EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty()) << "budget " << budget;
  }
}

TEST(SecondaryBuild, FailuresEndTheBuildAndLeaveNoSpillFiles) {
  // A Segment version in a segment that is not loaded.
  {
    CanonicalFixture f;
    f.idx().mutable_delta().push("t", "a", f.mem(1, Value::text("x")));
    f.idx().mutable_delta().push("t", "b", VersionEntry::segment(2, 9, 0, 10));
    std::optional<Error> err = error_of([&] { f.build(0, 0); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
    EXPECT_EQ(err->text(), "missing segment 9");
    EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty());
  }
  // A temporary directory that cannot be created.
  {
    CanonicalFixture f;
    testing::write_file(f.dir().file("indexes"), "a file in the way");
    std::optional<Error> err = error_of([&] { f.build(); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ErrorKind::Io);
  }
}

// A payload written by hand: (name, encoded value bytes) in stored order.
std::string raw_payload(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  util::put_le16(out, static_cast<uint16_t>(entries.size()));
  for (const auto& [name, encoded] : entries) {
    util::put_le16(out, static_cast<uint16_t>(name.size()));
    out += name;
    out += encoded;
  }
  return out;
}

std::string encoded(const Value& v) {
  std::string out;
  value::encode_value(out, v);
  return out;
}

VersionEntry mem_bytes(uint64_t version, std::string bytes) {
  return VersionEntry::mem(version, MemPayload::whole(std::make_shared<const std::string>(std::move(bytes))));
}

// Every kind of value is indexed as its decoded form would be, whichever
// place the column holds in the payload, next to columns whose names start
// or end like its own.
TEST(SecondaryBuild, EachKindIsIndexedAsItsDecodedValue) {
  const Value values[] = {
      Value::boolean(true),
      Value::boolean(false),
      Value::int64(-5),
      Value::float64(2.5),
      Value::float64(-0.0),
      Value::text(""),
      Value::text("h\xc3\xa9llo"),
      Value::blob(std::string("\0\xff", 2)),
      Value::timestamp(1'700'000'000'000'000),
      Value::json(jsonio::Json::array({jsonio::Json::integer(1), jsonio::Json::string("s")})),
      Value::date(-719'162),
      Value::time(86'399'999'999),
  };
  CanonicalFixture f;
  std::vector<Pair> want;
  uint64_t version = 1;
  for (const Value& v : values) {
    const std::string id = "r" + std::to_string(version);
    // The column first, in the middle, and last.
    const std::string bytes = version % 3 == 0   ? raw_payload({{"c", encoded(v)}, {"cc", encoded(Value::int64(1))}})
                              : version % 3 == 1 ? raw_payload({{"b", encoded(Value::text("c"))},
                                                                {"c", encoded(v)},
                                                                {"other", encoded(Value::null())}})
                                                 : raw_payload({{"cc", encoded(Value::text("x"))}, {"", encoded(v)},
                                                                {"c", encoded(v)}});
    f.idx().mutable_delta().push("t", id, mem_bytes(version++, bytes));
    want.push_back({v, id});
  }
  // Null, and a payload holding only columns with similar names.
  f.idx().mutable_delta().push("t", "n1", mem_bytes(version++, raw_payload({{"c", encoded(Value::null())}})));
  f.idx().mutable_delta().push(
      "t", "n2", mem_bytes(version++, raw_payload({{"cc", encoded(Value::int64(1))}, {"C", encoded(Value::int64(1))}})));
  // A stored Bool byte other than 0 and 1 decodes as true.
  std::string odd_bool = encoded(Value::boolean(true));
  odd_bool[1] = 7;
  f.idx().mutable_delta().push("t", "o", mem_bytes(version++, raw_payload({{"c", odd_bool}})));
  want.push_back({Value::boolean(true), "o"});

  EXPECT_EQ(read_run(f.build()), expected_run(want));
}

// Damage in the indexed column's value fails the build as decoding it
// would; damage framing the columns before it too.
TEST(SecondaryBuild, DamagedIndexedValueFailsTheBuild) {
  struct Case {
    const char* what;
    std::string payload;
    std::string text;
  };
  std::string bad_text = encoded(Value::text("ab"));
  bad_text[6] = static_cast<char>(0xff);
  std::string short_text = encoded(Value::text("abcdef"));
  short_text.resize(short_text.size() - 2);
  std::string bad_json = encoded(Value::text("{]"));
  bad_json[0] = static_cast<char>(Value::Tag::Json);
  const std::string unknown_tag(1, '\x2a');
  std::string cut_name = raw_payload({{"b", encoded(Value::int64(1))}, {"c", encoded(Value::int64(2))}});
  cut_name.resize(2 + 2 + 1 + 9 + 1);  // ends inside the second name's length
  const Case cases[] = {
      {"invalid utf8", raw_payload({{"c", bad_text}}), "invalid utf8 in text value"},
      {"truncated text", raw_payload({{"c", short_text}}), "unexpected end of data"},
      {"invalid json", raw_payload({{"c", bad_json}}), "invalid json value"},
      {"unknown tag", raw_payload({{"c", unknown_tag}}), "unknown value tag 42"},
      {"cut name", cut_name, "unexpected end of data"},
  };
  for (const Case& c : cases) {
    // The step-by-step decoder's text is the reference.
    std::optional<Error> decoded = error_of([&] { db::decode_record(c.payload, nullptr); });
    ASSERT_TRUE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded->text(), c.text) << c.what;

    CanonicalFixture f;
    f.idx().mutable_delta().push("t", "a", mem_bytes(1, c.payload));
    std::optional<Error> err = error_of([&] { f.build(); });
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.what;
    EXPECT_EQ(err->text(), c.text) << c.what;
    EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty()) << c.what;
  }
}

TEST(SecondaryBuild, QueryControlIsCheckedAfterTheFirstReads) {
  CanonicalFixture f;
  f.add_layer({{"a", f.stored(1, Value::text("x"))}});
  query_control::QueryControl control;
  control.cancel();
  {
    query_control::Scope scope(control);
    std::optional<Error> err = error_of([&] { f.build(0, 0); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ErrorKind::QueryInterrupted);
    EXPECT_EQ(err->text(), "cancelled");
    EXPECT_TRUE(testing::list_dir(f.temp_dir()).empty());
  }
  // The layers' first groups are read before the check: damage there wins.
  std::string bytes = testing::read_file(f.dir().file("layer-0.pidx"));
  const uint64_t at = PagedIndex::open(f.dir().file("layer-0.pidx"))->page(0).data_offset + 3;
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  testing::write_file(f.dir().file("layer-1.pidx"), bytes);
  PrimaryLayer damaged;
  damaged.index = PagedIndex::open(f.dir().file("layer-1.pidx"));
  f.idx().mutable_layers().push_back(damaged);
  query_control::Scope scope(control);
  std::optional<Error> err = error_of([&] { f.build(); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
  EXPECT_EQ(err->text(), "paged index: page crc mismatch");
}

}  // namespace secondary_build_test
}  // namespace
}  // namespace vorlakdb
