#include "index/primary_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "support/alloc_counter.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"
#include "util/query_control.h"

namespace vorlakdb {
namespace {
namespace primary_index_test {

using db::MemPayload;
using db::PrimaryDeltaMap;
using db::PrimaryIdx;
using db::PrimaryLayer;
using db::PrimaryTableCursor;
using db::PrimaryTableScan;
using db::PrimaryTableDelta;
using db::VersionEntry;
using db::VersionKind;
using db::VersionList;
using paged::PagedIndex;
using query_control::QueryControl;
using testing::error_of;
using testing::TempDir;

constexpr uint64_t kMaxVersion = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------------------
// Helpers

// A short text form of one version: "5s1" (Segment in segment 1), "7t"
// (Tombstone), "4m:abc" (Mem with payload "abc"), "3d" (MemTombstone).
std::string describe(const VersionEntry& v) {
  std::string out = std::to_string(v.version);
  switch (v.kind()) {
    case VersionKind::Mem:
      return out + "m:" + std::string(v.mem_payload().bytes());
    case VersionKind::Segment:
      return out + "s" + std::to_string(v.location().segment);
    case VersionKind::MemTombstone:
      return out + "d";
    case VersionKind::Tombstone:
      return out + "t";
  }
  return out;
}

std::string describe(const std::optional<VersionEntry>& v) { return v ? describe(*v) : "none"; }

std::vector<std::string> describe(std::span<const VersionEntry> versions) {
  std::vector<std::string> out;
  for (const VersionEntry& v : versions) out.push_back(describe(v));
  return out;
}

VersionEntry seg(uint64_t version, uint32_t segment = 1) {
  return VersionEntry::segment(version, segment, version * 100, 10);
}
VersionEntry tomb(uint64_t version) { return VersionEntry::tombstone(version); }
VersionEntry mem(uint64_t version, std::string payload) {
  return VersionEntry::mem(version, MemPayload::whole(std::make_shared<const std::string>(std::move(payload))));
}
VersionEntry mem_tomb(uint64_t version) { return VersionEntry::mem_tombstone(version); }

struct Row {
  std::string table;
  std::string id;
  VersionEntry version;
};

// Writes the rows as a paged file in key order (versions of a key oldest
// first, as checkpoints write them) and opens it.
std::shared_ptr<const PagedIndex> write_layer(const std::string& path, std::vector<Row> rows) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Row& r : rows) {
    entries.emplace_back(db::primary_key(r.table, r.id), db::encode_primary_entry(r.version));
  }
  std::sort(entries.begin(), entries.end());
  paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
  for (const auto& [key, value] : entries) writer.add(key, value);
  writer.finish();
  return PagedIndex::open(path);
}

void add_layer(PrimaryIdx& idx, std::shared_ptr<const PagedIndex> file, std::string name, uint8_t level) {
  PrimaryLayer layer;
  layer.meta = {std::move(name), level, file->file_length(), file->generation()};
  layer.index = std::move(file);
  idx.mutable_layers().push_back(std::move(layer));
}

using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listing scan_listing(const PrimaryIdx& idx, std::string_view table) {
  Listing out;
  idx.visit_table(table, [&](std::string_view id, std::span<const VersionEntry> versions) {
    out.emplace_back(std::string(id), describe(versions));
  });
  return out;
}

// A version 3 paged file with one page of hand-made entry data, whose first
// and last keys are given; the header, page and navigation CRCs are all
// correct, so only the entries themselves can be wrong.
std::string one_page_file(std::string_view first_key, std::string_view last_key, std::string_view data,
                          uint64_t entry_count) {
  std::string page;
  util::put_le32(page, static_cast<uint32_t>(data.size()));
  util::put_le32(page, util::crc32(data));
  util::put_le32(page, static_cast<uint32_t>(first_key.size()));
  util::put_le32(page, static_cast<uint32_t>(last_key.size()));
  page.append(first_key);
  page.append(last_key);
  const size_t page_header_len = page.size();
  page.append(data);

  const uint64_t dir_off = paged::kHeaderSize + page.size();
  std::string dir = "DIR3";
  util::put_le64(dir, paged::kHeaderSize);
  uint32_t nav = util::crc32(std::string_view(page).substr(0, page_header_len));
  nav = util::crc32(dir, nav);
  util::put_le32(dir, nav);

  std::string header(paged::kMagic, 8);
  util::put_le32(header, 3);
  util::put_le32(header, 4096);
  util::put_le64(header, 1);
  util::put_le64(header, entry_count);
  util::put_le64(header, dir_off);
  util::put_le32(header, 1);
  util::put_le32(header, util::crc32(header));
  return header + page + dir;
}

std::string raw_entry(std::string_view key, std::string_view value) {
  std::string out;
  util::put_le32(out, static_cast<uint32_t>(key.size()));
  util::put_le32(out, static_cast<uint32_t>(value.size()));
  out.append(key);
  out.append(value);
  return out;
}

// Flips one byte of a page's entry data in the file at `path`.
void damage_page_data(const std::string& path, uint64_t page) {
  uint64_t at;
  {
    std::shared_ptr<const PagedIndex> file = PagedIndex::open(path);
    at = file->page(page).data_offset + 5;
  }
  std::string bytes = testing::read_file(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  testing::write_file(path, bytes);
}

// An index spread over all four layers, shared by the read tests:
//   base  (level 255): b@1, d@2, e@2, s@7 (segment 1)
//   run   (level 0):   b@3, d@6 tombstone, s@7 (segment 2), u@8
//   frozen delta:      b@4 (segment 3), c@4 (Mem)
//   live delta:        a@5 (Mem), b@5 (Mem), e@9 (MemTombstone), s@7 (Mem)
// plus rows of other tables whose keys sort around table "t".
class PrimaryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<const PagedIndex> base =
        write_layer(dir_.file("primary.pidx"), {{"t", "b", seg(1)},
                                                {"t", "d", seg(2)},
                                                {"t", "e", seg(2)},
                                                {"t", "s", seg(7, 1)},
                                                {"s", "zz", seg(1)},
                                                {"tt", "a", seg(1)}});
    idx_ = PrimaryIdx::paged_named(base, "primary.pidx", base->file_length(), 11);
    add_layer(idx_, write_layer(dir_.file("run-1.pidx"), {{"t", "b", seg(3)},
                                                          {"t", "d", tomb(6)},
                                                          {"t", "s", seg(7, 2)},
                                                          {"t", "u", seg(8)}}),
              "run-1.pidx", 0);
    auto frozen = std::make_shared<PrimaryDeltaMap>();
    frozen->push("t", "c", mem(4, "frozen-c"));
    frozen->push("t", "b", seg(4, 3));
    idx_.set_frozen(std::move(frozen));
    idx_.mutable_delta().push("t", "a", mem(5, "live-a"));
    idx_.mutable_delta().push("t", "b", mem(5, "live-b"));
    idx_.mutable_delta().push("t", "e", mem_tomb(9));
    idx_.mutable_delta().push("t", "s", mem(7, "live-s"));
  }

  TempDir dir_;
  PrimaryIdx idx_;
};

// ---------------------------------------------------------------------------
// Construction

TEST(PrimaryIdxConstruction, EmptyAndPagedNamed) {
  PrimaryIdx empty = PrimaryIdx::empty();
  EXPECT_TRUE(empty.layers().empty());
  EXPECT_TRUE(empty.delta().empty());
  EXPECT_EQ(empty.generation(), 0u);
  EXPECT_EQ(empty.frozen(), nullptr);
  EXPECT_TRUE(empty.run_metas().empty());
  EXPECT_EQ(describe(empty.newest_at_or_before("t", "a", kMaxVersion)), "none");

  TempDir dir;
  std::shared_ptr<const PagedIndex> base = write_layer(dir.file("primary.pidx"), {{"t", "a", seg(1)}});
  PrimaryIdx idx = PrimaryIdx::paged_named(base, "primary.pidx", 1234, 42);
  EXPECT_EQ(idx.generation(), 42u);
  ASSERT_EQ(idx.layers().size(), 1u);
  EXPECT_EQ(idx.layers()[0].index, base);
  add_layer(idx, write_layer(dir.file("r.pidx"), {{"t", "a", seg(2)}}), "r.pidx", 3);
  const std::vector<run_manifest::PrimaryRunMeta> metas = idx.run_metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0], (run_manifest::PrimaryRunMeta{"primary.pidx", 255, 1234, 42}));
  EXPECT_EQ(metas[1].file, "r.pidx");
  EXPECT_EQ(metas[1].level, 3);
}

// ---------------------------------------------------------------------------
// Point lookups

TEST_F(PrimaryIndexTest, NewestAtOrBeforeAcrossLayers) {
  struct Case {
    const char* id;
    uint64_t limit;
    const char* want;
  };
  const Case cases[] = {
      // Only in the live delta.
      {"a", kMaxVersion, "5m:live-a"},
      {"a", 4, "none"},
      // Spread over base, run, frozen and live: the newest at or below wins.
      {"b", kMaxVersion, "5m:live-b"},
      {"b", 5, "5m:live-b"},
      {"b", 4, "4s3"},
      {"b", 3, "3s1"},
      {"b", 2, "1s1"},
      {"b", 1, "1s1"},
      {"b", 0, "none"},
      // Only in the frozen delta.
      {"c", kMaxVersion, "4m:frozen-c"},
      {"c", 3, "none"},
      // A run's tombstone hides the base version above its own version.
      {"d", kMaxVersion, "6t"},
      {"d", 5, "2s1"},
      // A live deletion of a base record.
      {"e", kMaxVersion, "9d"},
      {"e", 8, "2s1"},
      // The same version in base, run and live delta: the base's copy.
      {"s", kMaxVersion, "7s1"},
      // Only in the run; absent everywhere; in other tables only.
      {"u", kMaxVersion, "8s1"},
      {"v", kMaxVersion, "none"},
      {"zz", kMaxVersion, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(idx_.newest_at_or_before("t", c.id, c.limit)), c.want)
        << "id " << c.id << " limit " << c.limit;
  }
  EXPECT_EQ(describe(idx_.newest_at_or_before("tt", "a", kMaxVersion)), "1s1");
  EXPECT_EQ(describe(idx_.newest_at_or_before("s", "zz", kMaxVersion)), "1s1");
}

TEST_F(PrimaryIndexTest, LookupSharesMemPayloadAndHandlesLongKeys) {
  std::optional<VersionEntry> got = idx_.newest_at_or_before("t", "a", kMaxVersion);
  ASSERT_TRUE(got.has_value());
  const VersionEntry& stored = (*idx_.delta().table("t")->get("a"))[0];
  EXPECT_EQ(got->mem_payload().buf.get(), stored.mem_payload().buf.get());
  EXPECT_EQ(stored.mem_payload().buf.use_count(), 2);

  // Keys too long for the lookup's stack buffer.
  const std::string long_id(300, 'q');
  std::shared_ptr<const PagedIndex> file =
      write_layer(dir_.file("long.pidx"), {{"t", long_id, seg(3)}, {"t", long_id + "x", seg(9)}});
  add_layer(idx_, file, "long.pidx", 0);
  idx_.mutable_delta().push("t", long_id, mem(2, "old"));
  EXPECT_EQ(describe(idx_.newest_at_or_before("t", long_id, kMaxVersion)), "3s1");
  EXPECT_EQ(describe(idx_.newest_at_or_before("t", long_id, 2)), "2m:old");
}

// Point lookups allocate nothing, and a scan's allocations do not grow with
// the number of records it visits.
TEST(PrimaryIndexAllocations, LookupsAndSteadyScansDoNotAllocate) {
  TempDir dir;
  std::vector<std::string> ids;  // 26 characters, longer than a string's inline room
  for (int i = 0; i < 800; ++i) ids.push_back("01HZXKQ4T8M2N5P7R9S3V6W" + std::to_string(100 + i));
  auto id_of = [&](int i) -> const std::string& { return ids[static_cast<size_t>(i)]; };
  std::vector<Row> base_rows, run_rows;
  PrimaryIdx idx;
  auto frozen = std::make_shared<PrimaryDeltaMap>();
  for (int i = 0; i < 800; ++i) {
    base_rows.push_back({"t", id_of(i), seg(1)});
    if (i % 3 == 0) run_rows.push_back({"t", id_of(i), i % 2 == 0 ? seg(2) : tomb(2)});
    if (i % 5 == 0) frozen->push("t", id_of(i), mem(3, "f"));
    if (i % 7 == 0) idx.mutable_delta().push("t", id_of(i), mem(4, "l"));
  }
  add_layer(idx, write_layer(dir.file("base"), base_rows), "base", 255);
  add_layer(idx, write_layer(dir.file("run"), run_rows), "run", 0);
  idx.set_frozen(frozen);

  for (int i = 0; i < 800; ++i) idx.newest_at_or_before("t", id_of(i), kMaxVersion);  // warm the pages
  testing::AllocationCounter lookups;
  uint64_t found = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 800; ++i) {
      found += idx.newest_at_or_before("t", id_of(i), round == 0 ? kMaxVersion : 2).has_value();
    }
  }
  EXPECT_EQ(lookups.count(), 0u);
  EXPECT_EQ(found, 3u * 800u);

  // Scans: the allocations of visiting 50 records and of visiting all 800
  // are the same; only setting up the scan allocates.
  auto scan_allocations = [&](size_t limit) {
    testing::AllocationCounter counter;
    PrimaryTableScan scan(idx, "t");
    size_t rows = 0;
    while (rows < limit && scan.next()) ++rows;
    EXPECT_EQ(rows, limit);
    return counter.count();
  };
  EXPECT_EQ(scan_allocations(800), scan_allocations(50));
}

// A lookup reads a layer only when the key lies between the layer's first
// and last keys: a damaged page elsewhere must not be noticed.
TEST(PrimaryIndexLookup, KeysOutsideALayerNeverReadItsPages) {
  TempDir dir;
  const std::string path = dir.file("run.pidx");
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({"t", "m" + std::to_string(1000 + i), seg(1)});
  write_layer(path, rows);
  damage_page_data(path, 0);
  std::shared_ptr<const PagedIndex> file = PagedIndex::open(path);
  ASSERT_GT(file->page_count(), 2u);
  const uint64_t last = file->page_count() - 1;
  damage_page_data(path, last);
  file = PagedIndex::open(path);

  PrimaryIdx idx;
  add_layer(idx, file, "run.pidx", 0);
  // Below the first key ("m" is a proper prefix of it), above the last key,
  // and in other tables.
  for (const char* id : {"a", "m", "m0999", "m2", "z"}) {
    EXPECT_EQ(describe(idx.newest_at_or_before("t", id, kMaxVersion)), "none") << id;
  }
  EXPECT_EQ(describe(idx.newest_at_or_before("s", "m1000", kMaxVersion)), "none");
  EXPECT_EQ(describe(idx.newest_at_or_before("u", "m1000", kMaxVersion)), "none");
  // Keys on intact pages are found; keys on damaged ones fail.
  EXPECT_EQ(describe(idx.newest_at_or_before("t", "m1200", kMaxVersion)), "1s1");
  for (const char* id : {"m1000", "m1399"}) {
    std::optional<Error> err = error_of([&] { idx.newest_at_or_before("t", id, kMaxVersion); });
    ASSERT_TRUE(err.has_value()) << id;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
    EXPECT_EQ(err->text(), "paged index: page crc mismatch") << id;
  }
}

// Damage inside a page whose CRCs are intact: the lookup and the scan report
// it with their own texts.
TEST(PrimaryIndexLookup, DamagedEntriesSurfaceWithTheirTexts) {
  const std::string key = db::primary_key("t", "k");
  const std::string good = db::encode_primary_entry(seg(3));
  std::string overrun = raw_entry(key, good);
  util::store_le32(overrun.data() + 4, 100);  // value length past the page end
  std::string invalid_kind = good;
  invalid_kind[8] = 7;

  struct Case {
    const char* name;
    std::string data;
    const char* lookup_text;
    const char* scan_text;
  };
  const Case cases[] = {
      {"value past the page", overrun, "paged index: unexpected end", "paged index: truncated page entry"},
      {"lengths past the page", std::string("\x01\x00\x00", 3), "paged index: unexpected end",
       "paged index: truncated page entry"},
      {"unknown kind", raw_entry(key, invalid_kind), "primary index: invalid entry",
       "primary index: invalid entry"},
      {"short entry", raw_entry(key, good.substr(0, 8)), "primary index: truncated entry",
       "primary index: truncated entry"},
      {"wrong length for kind", raw_entry(key, good + "x"), "primary index: invalid entry",
       "primary index: invalid entry"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("bad.pidx");
    testing::write_file(path, one_page_file(key, key, c.data, 1));
    PrimaryIdx idx;
    add_layer(idx, PagedIndex::open(path), "bad.pidx", 0);

    std::optional<Error> err = error_of([&] { idx.newest_at_or_before("t", "k", kMaxVersion); });
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.name;
    EXPECT_EQ(err->text(), c.lookup_text) << c.name;

    err = error_of([&] { scan_listing(idx, "t"); });
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.name;
    EXPECT_EQ(err->text(), c.scan_text) << c.name;
  }

  // The same page built correctly reads back: the damage above is all there is.
  TempDir dir;
  testing::write_file(dir.file("ok.pidx"), one_page_file(key, key, raw_entry(key, good), 1));
  PrimaryIdx idx;
  add_layer(idx, PagedIndex::open(dir.file("ok.pidx")), "ok.pidx", 0);
  EXPECT_EQ(describe(idx.newest_at_or_before("t", "k", kMaxVersion)), "3s1");
  EXPECT_EQ(scan_listing(idx, "t"), (Listing{{"k", {"3s1"}}}));
}

// A run that lookups keep missing builds its filter; lookups answer the
// same before and after, and a run with a filter still yields the versions
// it holds. A run with a damaged page builds none, and lookups that reach
// the page keep reporting it.
TEST(PrimaryIndexLookup, LayerFiltersLeaveLookupsUnchanged) {
  TempDir dir;
  std::vector<Row> base_rows, run_rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back("rec-" + std::to_string(10000 + i));
    base_rows.push_back({"t", ids.back(), seg(1)});
    if (i % 20 == 0) run_rows.push_back({"t", ids.back(), tomb(2)});
    if (i % 50 == 1) run_rows.push_back({"t", ids.back(), seg(3, 2)});
  }
  PrimaryIdx idx;
  add_layer(idx, write_layer(dir.file("base"), base_rows), "base", 255);
  const std::shared_ptr<const PagedIndex> run = write_layer(dir.file("run"), run_rows);
  add_layer(idx, run, "run", 0);
  auto expected = [&](size_t i) { return i % 20 == 0 ? "2t" : i % 50 == 1 ? "3s2" : "1s1"; };

  EXPECT_FALSE(run->has_filter());
  for (int pass = 0; pass < 2; ++pass) {  // the filter is built during the first
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(describe(idx.newest_at_or_before("t", ids[i], kMaxVersion)), expected(i)) << ids[i];
    }
    EXPECT_TRUE(run->has_filter());
  }

  const std::string damaged = dir.file("damaged");
  write_layer(damaged, run_rows);
  damage_page_data(damaged, 1);
  PrimaryIdx broken;
  add_layer(broken, write_layer(dir.file("base2"), base_rows), "base", 255);
  const std::shared_ptr<const PagedIndex> bad = PagedIndex::open(damaged);
  add_layer(broken, bad, "damaged", 0);
  const std::string_view first_damaged = bad->page(1).first_key;
  const std::string damaged_id(first_damaged.substr(db::primary_key("t", "").size()));
  int failures = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const std::string& id : ids) {
      failures += error_of([&] { broken.newest_at_or_before("t", id, kMaxVersion); }).has_value();
    }
  }
  EXPECT_FALSE(bad->has_filter());
  ASSERT_TRUE(error_of([&] { broken.newest_at_or_before("t", damaged_id, kMaxVersion); }).has_value());
  EXPECT_GT(failures, 0);
}

// ---------------------------------------------------------------------------
// Table cursor

TEST(PrimaryTableCursorTest, GroupsVersionsById) {
  TempDir dir;
  std::shared_ptr<const PagedIndex> file = write_layer(
      dir.file("run.pidx"),
      {{"t", "a", seg(1)}, {"t", "a", tomb(2)}, {"t", "a", seg(3)}, {"t", "b", seg(2)}, {"u", "a", seg(1)}});
  PrimaryTableCursor cursor(*file, "t");
  std::string id;
  VersionList versions;
  ASSERT_TRUE(cursor.next_group_into(id, versions));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(describe(versions), (std::vector<std::string>{"1s1", "2t", "3s1"}));
  ASSERT_TRUE(cursor.next_group_into(id, versions));
  EXPECT_EQ(id, "b");
  EXPECT_EQ(describe(versions), (std::vector<std::string>{"2s1"}));
  EXPECT_FALSE(cursor.next_group_into(id, versions));
  EXPECT_TRUE(versions.empty());
  EXPECT_FALSE(cursor.next_group_into(id, versions));

  // Resuming strictly after a record.
  PrimaryTableCursor after(*file, "t", "a");
  std::optional<PrimaryTableCursor::Entry> entry = after.next_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->id, "b");
  EXPECT_FALSE(after.next_entry().has_value());
}

TEST(PrimaryTableCursorTest, InvalidIdUtf8FailsWhenReached) {
  TempDir dir;
  std::shared_ptr<const PagedIndex> file =
      write_layer(dir.file("run.pidx"), {{"t", "a", seg(1)}, {"t", "b\xff", seg(1)}, {"t", "c", seg(1)}});
  PrimaryIdx idx;
  add_layer(idx, file, "run.pidx", 0);
  std::vector<std::string> seen;
  std::optional<Error> err = error_of([&] {
    idx.visit_table("t", [&](std::string_view id, std::span<const VersionEntry>) { seen.emplace_back(id); });
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
  EXPECT_EQ(err->text(), "primary index: invalid id utf8");
  // The cursor reads one entry ahead, so "a" is not visited either.
  EXPECT_TRUE(seen.empty());
  // Point lookups of the intact keys still work.
  EXPECT_EQ(describe(idx.newest_at_or_before("t", "c", kMaxVersion)), "1s1");
}

// ---------------------------------------------------------------------------
// Table scans

TEST_F(PrimaryIndexTest, VisitTableMergesEverySourceInIdOrder) {
  EXPECT_EQ(scan_listing(idx_, "t"), (Listing{
                                         {"a", {"5m:live-a"}},
                                         {"b", {"1s1", "3s1", "4s3", "5m:live-b"}},
                                         {"c", {"4m:frozen-c"}},
                                         {"d", {"2s1", "6t"}},
                                         {"e", {"2s1", "9d"}},
                                         {"s", {"7s1"}},
                                         {"u", {"8s1"}},
                                     }));
  EXPECT_EQ(scan_listing(idx_, "tt"), (Listing{{"a", {"1s1"}}}));
  EXPECT_EQ(scan_listing(idx_, "s"), (Listing{{"zz", {"1s1"}}}));
  EXPECT_TRUE(scan_listing(idx_, "nope").empty());
  EXPECT_TRUE(scan_listing(PrimaryIdx::empty(), "t").empty());
}

TEST_F(PrimaryIndexTest, ScanResumesAfterAnId) {
  struct Case {
    const char* after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"a", "b", "c", "d", "e", "s", "u"}},
      {"a", {"b", "c", "d", "e", "s", "u"}},
      {"b", {"c", "d", "e", "s", "u"}},
      {"bb", {"c", "d", "e", "s", "u"}},
      {"c", {"d", "e", "s", "u"}},
      {"s", {"u"}},
      {"u", {}},
  };
  for (const Case& c : cases) {
    PrimaryTableScan scan(idx_, "t", std::string_view(c.after));
    std::vector<std::string> got;
    while (scan.next()) got.emplace_back(scan.id());
    EXPECT_EQ(got, c.want) << "after " << c.after;
  }
}

// A scan serves a record that one source alone holds from that source
// (taking over a file's group, or viewing a delta's versions in place): the
// versions still come out oldest first, one per version, the first pushed of
// equal versions kept, and every later group of the source is intact.
TEST(PrimaryIndexScan, RecordsOfASingleSourceKeepTheirVersions) {
  TempDir dir;
  const std::vector<Row> file_rows = {{"t", "a", seg(1)}, {"t", "a", seg(3)}, {"t", "b", seg(2)},
                                      {"t", "c", seg(1)}, {"t", "c", seg(2)}, {"t", "c", seg(5)}};
  const Listing file_listing = {{"a", {"1s1", "3s1"}}, {"b", {"2s1"}}, {"c", {"1s1", "2s1", "5s1"}}};
  auto push_delta = [](PrimaryIdx& idx) {
    PrimaryDeltaMap& delta = idx.mutable_delta();
    delta.push("t", "m", mem(3, "m3"));
    delta.push("t", "m", mem(1, "m1"));  // out of order
    delta.push("t", "n", mem(2, "first"));
    delta.push("t", "n", mem(2, "second"));  // the same version again
    delta.push("t", "o", mem(1, "o1"));
    delta.push("t", "o", mem(4, "o4"));
  };
  const Listing delta_listing = {
      {"m", {"1m:m1", "3m:m3"}}, {"n", {"2m:first"}}, {"o", {"1m:o1", "4m:o4"}}};

  PrimaryIdx file_only;
  add_layer(file_only, write_layer(dir.file("only"), file_rows), "only", 0);
  EXPECT_EQ(scan_listing(file_only, "t"), file_listing);

  PrimaryIdx delta_only;
  push_delta(delta_only);
  EXPECT_EQ(scan_listing(delta_only, "t"), delta_listing);

  // The file's ids all sort before the delta's: the file is read while both
  // are live, the delta alone once the file ends.
  PrimaryIdx both;
  add_layer(both, write_layer(dir.file("both"), file_rows), "both", 0);
  push_delta(both);
  Listing want = file_listing;
  want.insert(want.end(), delta_listing.begin(), delta_listing.end());
  EXPECT_EQ(scan_listing(both, "t"), want);

  // And the other way round: a delta first, then a file alone.
  PrimaryIdx later;
  std::vector<Row> late_rows;
  for (const Row& r : file_rows) late_rows.push_back({"t", "z" + r.id, r.version});
  add_layer(later, write_layer(dir.file("later"), late_rows), "later", 0);
  push_delta(later);
  want = delta_listing;
  for (const auto& [id, texts] : file_listing) want.emplace_back("z" + id, texts);
  EXPECT_EQ(scan_listing(later, "t"), want);
}

TEST(PrimaryIndexScan, VisitorErrorEndsTheScan) {
  PrimaryIdx idx;
  for (const char* id : {"a", "b", "c", "d", "e"}) idx.mutable_delta().push("t", id, seg(1));
  int calls = 0;
  std::optional<Error> err = error_of([&] {
    idx.visit_table("t", [&](std::string_view, std::span<const VersionEntry>) {
      if (++calls == 3) throw Error::invalid_argument("stop here");
    });
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "stop here");
  EXPECT_EQ(calls, 3);
}

// 600 records, half in a paged run and half in the live delta.
class PrimaryIndexInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Row> rows;
    for (int i = 0; i < 600; ++i) {
      const std::string id = "r" + std::to_string(1000 + i);
      if (i % 2 == 0) {
        rows.push_back({"t", id, seg(1)});
      } else {
        idx_.mutable_delta().push("t", id, seg(2));
      }
    }
    add_layer(idx_, write_layer(dir_.file("run.pidx"), rows), "run.pidx", 0);
  }

  // Runs the scan under `control`, calling `during(n)` inside the nth
  // visitor call; returns the calls made and the error's text ("" on success).
  std::pair<int, std::string> scan_under(const QueryControl& control, const std::function<void(int)>& during) {
    query_control::Scope scope(control);
    int calls = 0;
    std::optional<Error> err = error_of([&] {
      idx_.visit_table("t", [&](std::string_view, std::span<const VersionEntry>) { during(++calls); });
    });
    if (!err.has_value()) return {calls, ""};
    EXPECT_EQ(err->kind(), ErrorKind::QueryInterrupted);
    return {calls, err->text()};
  }

  TempDir dir_;
  PrimaryIdx idx_;
};

TEST_F(PrimaryIndexInterruptTest, CancellationIsSeenEvery256Rows) {
  struct Case {
    int cancel_at;  // the visitor call that sets the flag; 0 = before the scan
    int calls;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "cancelled"},   {1, 256, "cancelled"},   {10, 256, "cancelled"}, {256, 256, "cancelled"},
      {257, 512, "cancelled"}, {512, 512, "cancelled"}, {513, 600, ""},        {600, 600, ""},
      {-1, 600, ""},
  };
  for (const Case& c : cases) {
    QueryControl control;
    if (c.cancel_at == 0) control.cancel();
    auto [calls, text] = scan_under(control, [&](int n) {
      if (n == c.cancel_at) control.cancel();
    });
    EXPECT_EQ(calls, c.calls) << "cancel at " << c.cancel_at;
    EXPECT_EQ(text, c.text) << "cancel at " << c.cancel_at;
  }
}

TEST_F(PrimaryIndexInterruptTest, DeadlineIsSeenAtTheNextCheck) {
  using Clock = QueryControl::Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(300);
  QueryControl control(deadline);
  auto [calls, text] = scan_under(control, [&](int n) {
    if (n == 100) std::this_thread::sleep_until(deadline + std::chrono::milliseconds(1));
  });
  EXPECT_EQ(calls, 256);
  EXPECT_EQ(text, "deadline exceeded");

  // A deadline already passed stops the scan before its first row.
  std::tie(calls, text) = scan_under(QueryControl(Clock::now()), [](int) {});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(text, "deadline exceeded");
}

TEST_F(PrimaryIndexInterruptTest, NoControlNoChecksAndEmptyTables) {
  // Without an installed control nothing is checked, even when a control
  // was installed and cancelled before (its scope has ended).
  {
    QueryControl cancelled;
    cancelled.cancel();
    query_control::Scope scope(cancelled);
  }
  EXPECT_EQ(scan_listing(idx_, "t").size(), 600u);

  // An empty table is still checked once.
  QueryControl control;
  control.cancel();
  query_control::Scope scope(control);
  int calls = 0;
  std::optional<Error> err = error_of([&] {
    PrimaryIdx::empty().visit_table("t", [&](std::string_view, std::span<const VersionEntry>) { ++calls; });
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::QueryInterrupted);
  EXPECT_EQ(err->text(), "cancelled");
  EXPECT_EQ(calls, 0);
}

// The merge against a straightforward model: random versions spread over
// three paged layers and both deltas, some shared between sources.
TEST(PrimaryIndexScan, MatchesAModelOfEverySource) {
  TempDir dir;
  std::mt19937 rng(7);
  std::map<std::string, std::map<uint64_t, std::string>> model;  // id -> version -> first source's text
  std::vector<std::vector<Row>> layer_rows(3);
  PrimaryIdx idx;
  auto frozen = std::make_shared<PrimaryDeltaMap>();
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "id" + std::to_string(rng() % 500);
    const uint64_t version = 1 + rng() % 40;
    const int source = static_cast<int>(rng() % 5);
    VersionEntry v = source < 3 ? seg(version, static_cast<uint32_t>(source + 1))
                                : mem(version, source == 3 ? "f" : "l");
    // Within one paged file a key holds each version once at most.
    if (source < 3) {
      bool dup = false;
      for (const Row& r : layer_rows[source]) dup = dup || (r.id == id && r.version.version == version);
      if (dup) continue;
      layer_rows[source].push_back({"t", id, v});
    } else if (source == 3) {
      frozen->push("t", id, v);
    } else {
      idx.mutable_delta().push("t", id, v);
    }
  }
  for (int s = 0; s < 3; ++s) {
    add_layer(idx, write_layer(dir.file("l" + std::to_string(s)), layer_rows[s]), "l" + std::to_string(s), 0);
  }
  idx.set_frozen(frozen);

  // The model: the first source in visiting order keeps each version.
  auto note = [&](const std::string& id, const VersionEntry& v) { model[id].try_emplace(v.version, describe(v)); };
  for (int s = 0; s < 3; ++s) {
    for (const Row& r : layer_rows[s]) note(r.id, r.version);
  }
  for (PrimaryTableDelta::Item item : frozen->table("t")->iter()) {
    for (const VersionEntry& v : item.versions) note(std::string(item.id), v);
  }
  for (PrimaryTableDelta::Item item : idx.delta().table("t")->iter()) {
    for (const VersionEntry& v : item.versions) note(std::string(item.id), v);
  }
  Listing want;
  for (const auto& [id, versions] : model) {
    std::vector<std::string> texts;
    for (const auto& [version, text] : versions) texts.push_back(text);
    want.emplace_back(id, texts);
  }
  EXPECT_EQ(scan_listing(idx, "t"), want);

  // And every lookup agrees with the model at a few limits.
  for (const auto& [id, versions] : model) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{25}, kMaxVersion}) {
      auto it = versions.upper_bound(limit);
      const std::string expected = it == versions.begin() ? "none" : std::prev(it)->second;
      EXPECT_EQ(describe(idx.newest_at_or_before("t", id, limit)), expected) << id << " " << limit;
    }
  }
}

// Point lookups against a model over layers of many pages, whose key ranges
// overlap each other and the deltas: each lookup positions and preloads every
// layer's probe before walking them. The first round meets pages not yet
// checked, the second pages checked and sampled.
TEST(PrimaryIndexLookup, LookupsOverLargeLayersMatchAModel) {
  TempDir dir;
  std::mt19937 rng(11);
  std::map<std::pair<std::string, std::string>, std::map<uint64_t, std::string>> model;
  std::vector<std::vector<Row>> layer_rows(2);
  std::set<std::tuple<int, std::string, std::string, uint64_t>> stored;
  PrimaryIdx idx;
  auto frozen = std::make_shared<PrimaryDeltaMap>();
  const char* tables[] = {"a", "t", "tt"};
  auto random_id = [&] { return "rec-" + std::to_string(100000 + rng() % 20000); };
  std::vector<std::tuple<int, std::string, std::string, VersionEntry>> pushes;
  for (int i = 0; i < 60000; ++i) {
    const std::string table = tables[rng() % 3];
    const std::string id = random_id();
    const uint64_t version = 1 + rng() % 1000;
    const int source = static_cast<int>(rng() % 10);  // mostly paged
    if (source < 8) {
      const int layer = source % 2;
      // Within one paged file a key holds each version once at most.
      if (!stored.emplace(layer, table, id, version).second) continue;
      pushes.emplace_back(layer, table, id, version % 7 == 0 ? tomb(version) : seg(version, layer + 1));
    } else {
      pushes.emplace_back(source - 6, table, id, mem(version, source == 8 ? "f" : "l"));
    }
  }
  // The model keeps, per version, the first source in visiting order.
  for (int source = 0; source < 4; ++source) {
    for (const auto& [s, table, id, v] : pushes) {
      if (s != source) continue;
      model[{table, id}].try_emplace(v.version, describe(v));
      if (s < 2) {
        layer_rows[s].push_back({table, id, v});
      } else {
        (s == 2 ? *frozen : idx.mutable_delta()).push(table, id, v);
      }
    }
  }
  for (int s = 0; s < 2; ++s) {
    auto file = write_layer(dir.file("l" + std::to_string(s)), layer_rows[s]);
    ASSERT_GT(file->page_count(), 64u);  // two levels of page search
    add_layer(idx, file, "l" + std::to_string(s), 0);
  }
  idx.set_frozen(frozen);

  std::vector<std::pair<std::string, std::string>> keys;
  for (int q = 0; q < 3000; ++q) keys.emplace_back(tables[rng() % 3], random_id());
  keys.emplace_back("t", "");
  keys.emplace_back("t", "rec-");
  keys.emplace_back("t", "rec-1199999");
  keys.emplace_back("u", "rec-110000");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [table, id] : keys) {
      const uint64_t limit = round == 0 ? kMaxVersion : 1 + rng() % 1000;
      std::string expected = "none";
      if (auto it = model.find({table, id}); it != model.end()) {
        auto v = it->second.upper_bound(limit);
        if (v != it->second.begin()) expected = std::prev(v)->second;
      }
      ASSERT_EQ(describe(idx.newest_at_or_before(table, id, limit)), expected)
          << table << "/" << id << " at " << limit << " round " << round;
    }
  }
}

}  // namespace primary_index_test
}  // namespace
}  // namespace vorlakdb
