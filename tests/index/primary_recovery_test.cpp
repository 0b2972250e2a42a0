/*
 * Tests how the primary index is recovered from a database directory, plus the two pieces it rests
 * on: the generation stamp and the segment walk. The stamp is built from the committed version,
 * the segment list and the table list; the walk reports how many bytes are valid and whether the
 * whole input was valid. `Fixture` writes segments and lists them in the manifest. It also records
 * each entry's encoded primary entry in `stored_`, writes paged run files and the run manifest
 * from those records, and calls `recover_primary_index`. `dump` then renders every version,
 * reading payloads back through the recovered segments. Segments and `committed_version` must be
 * final before `expected()` is used, because the stamp covers both.
 */
#include "index/primary_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index_files.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/run_manifest.h"
#include "storage/segment.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace primary_recovery_test {

using db::PrimaryIdx;
using db::RecoveredPrimary;
using db::VersionEntry;
using run_manifest::PrimaryRunManifest;
using run_manifest::PrimaryRunMeta;
using testing::error_of;
using testing::FaultGuard;
using testing::TempDir;

// One entry to write into a segment: a put when `payload` is set.
struct Put {
  uint64_t version;
  std::string table;
  std::string id;
  std::optional<std::string> payload;
};

// Sets only the name and the epoch. A nonzero epoch stands for a table that was recreated;
// `CatalogAndEpochFilter` shows that entries at or below that version are dropped.
schema::TableSchema table_named(std::string name, uint64_t epoch = 0) {
  schema::TableSchema t;
  t.name = std::move(name);
  t.epoch = epoch;
  return t;
}

// ---------------------------------------------------------------------------
// Generation stamp and segment walk

TEST(PrimaryGenerationTest, MatchesTheFnvLayout) {
  // Reference values computed independently over the byte layout.
  EXPECT_EQ(db::primary_generation(0, {}, {}), 0xa8c7f832281a39c5ull);
  // Each segment is an {id, length} pair. The second table, "t", has epoch 9.
  std::vector<manifest::SegmentMeta> segments{{1, 100}, {7, 5}};
  std::vector<schema::TableSchema> tables{table_named("users"), table_named("t", 9)};
  EXPECT_EQ(db::primary_generation(42, segments, tables), 0x8b18594dc61cfd63ull);

  // Every input and the order of the lists count.
  const uint64_t base = db::primary_generation(42, segments, tables);
  EXPECT_NE(db::primary_generation(43, segments, tables), base);
  // Only segment 1's length changes, from 100 to 101, so lengths feed the stamp as well as ids.
  std::vector<manifest::SegmentMeta> longer{{1, 101}, {7, 5}};
  EXPECT_NE(db::primary_generation(42, longer, tables), base);
  std::vector<manifest::SegmentMeta> swapped{{7, 5}, {1, 100}};
  EXPECT_NE(db::primary_generation(42, swapped, tables), base);
  // Only the epoch of "t" changes, from 9 to 10, so recreating a table changes the stamp.
  std::vector<schema::TableSchema> recreated{table_named("users"), table_named("t", 10)};
  EXPECT_NE(db::primary_generation(42, segments, recreated), base);
}

// Concatenates the encoded entries, filling the scratch buffer `entry` for each put and appending
// it to the result.
std::string encode_segment(const std::vector<Put>& puts) {
  std::string out, entry;
  for (const Put& p : puts) {
    segment::encode_entry_into(entry, p.version, p.table, p.id,
                               p.payload ? std::optional<std::string_view>(*p.payload)
                                         : std::nullopt);
    out += entry;
  }
  return out;
}

TEST(VisitSegmentTest, WalksEntriesAndStopsAtTheFirstBadOne) {
  const std::string data =
      encode_segment({{1, "t", "a", "xyz"}, {2, "t", "b", std::nullopt}, {3, "t", "c", "q"}});
  std::vector<std::string> seen;
  // The payload is sliced out of `data` using `payload_offset`, which shows the offsets are
  // relative to the start of the segment rather than the entry.
  auto collect = [&](const segment::EntryRef& e) {
    seen.push_back(e.id + (e.tombstone ? "-" : "=" + data.substr(e.payload_offset, e.payload_len)));
  };
  // The first field is the length of the valid prefix and the second is whether the whole input
  // was valid. A clean walk reports the full size and true.
  EXPECT_EQ(segment::visit_segment(data, collect), (segment::SegmentValidity{data.size(), true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=xyz", "b-", "c=q"}));

  // An empty input is a valid segment of length zero.
  EXPECT_EQ(segment::visit_segment(std::string_view(), collect),
            (segment::SegmentValidity{0, true}));

  // A torn last entry: the walk reports where that entry starts.
  const size_t second = encode_segment({{1, "t", "a", "xyz"}}).size();
  const size_t third = second + encode_segment({{2, "t", "b", std::nullopt}}).size();
  seen.clear();
  // Cutting the last byte tears the third entry, so the walk stops at `third` after visiting only
  // "a" and "b".
  EXPECT_EQ(segment::visit_segment(std::string_view(data).substr(0, data.size() - 1), collect),
            (segment::SegmentValidity{third, false}));
  EXPECT_EQ(seen.size(), 2u);

  // A damaged CRC in the middle.
  std::string damaged = data;
  // Flipping the last byte of the second entry makes that entry invalid, so the valid prefix ends
  // at its start, `second`, and only "a" is visited.
  damaged[third - 1] ^= 0x40;
  seen.clear();
  EXPECT_EQ(segment::visit_segment(damaged, collect), (segment::SegmentValidity{second, false}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=xyz"}));
}

TEST(VisitSegmentTest, VisitorErrorEndsTheWalk) {
  const std::string data = encode_segment({{1, "t", "a", "x"}, {2, "t", "b", "y"}});
  int calls = 0;
  // `error_of` runs the lambda and hands back any `Error` it throws.
  auto e = error_of([&] {
    segment::visit_segment(data, [&](const segment::EntryRef&) {
      ++calls;
      throw Error::corrupt("visitor says no");
    });
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "visitor says no");
  // The throw leaves `visit_segment` on its first call, so the second entry is never visited.
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// Recovery over a database directory

// A database directory with "segments" and "indexes", the manifest and
// catalog that describe it, and helpers that write and damage its files.
struct Fixture {
  // The constructor creates both subdirectories. It sets `committed_version` to 4, the highest
  // version in the standard data, and puts one table, "t" with epoch 0, in the catalog.
  Fixture() {
    EXPECT_EQ(platform::mkdir_path(dir_.file("segments"), 0777), 0);
    EXPECT_EQ(platform::mkdir_path(dir_.file("indexes"), 0777), 0);
    manifest_.committed_version = 4;
    tables_.push_back(table_named("t"));
  }

  std::string indexes() const { return dir_.file("indexes"); }
  std::string indexes_file(std::string_view name) const {
    return indexes() + "/" + std::string(name);
  }
  std::string segment_file(uint32_t id) const {
    return dir_.file("segments") + "/" + segment::segment_file_name(id);
  }

  // Writes segment `id` and lists it in the manifest with its length;
  // remembers every entry's version for `write_run`.
  void write_segment(uint32_t id, const std::vector<Put>& puts) {
    std::string data, entry;
    for (const Put& p : puts) {
      // `at` is where this entry starts in the segment. `encode_entry_into` returns the payload's
      // offset inside the entry, so `at + payload` is the payload's offset inside the segment
      // file.
      const size_t at = data.size();
      const size_t payload = segment::encode_entry_into(
          entry, p.version, p.table, p.id,
          p.payload ? std::optional<std::string_view>(*p.payload) : std::nullopt);
      data += entry;
      // `stored_` keeps entries in the order they were written, so `write_paged` can select them
      // by position. In the standard data, positions 0 to 1 are segment 1 and positions 2 to 3 are
      // segment 2. A tombstone stores only its version.
      stored_.emplace_back(
          db::primary_key(p.table, p.id),
          db::encode_primary_entry(
              p.payload ? VersionEntry::segment(p.version, id, at + payload,
                                                static_cast<uint32_t>(p.payload->size()))
                        : VersionEntry::tombstone(p.version)));
    }
    testing::write_file(segment_file(id), data);
    // The manifest length is exactly the number of bytes written. Recovery does not index anything
    // beyond it, as `BytesPastTheManifestLengthAreNotIndexed` shows.
    manifest_.segments.push_back({id, data.size()});
  }

  // The standard data: two segments of table "t".
  void write_standard_segments() {
    write_segment(1, {{1, "t", "a", "a1"}, {2, "t", "b", "b1"}});
    write_segment(2, {{3, "t", "a", "a2"}, {4, "t", "b", std::nullopt}});
  }

  uint64_t expected() const {
    // Recomputed from the live manifest and catalog on each call, so it follows any later
    // `write_segment` or change to `committed_version`.
    return db::primary_generation(manifest_.committed_version, manifest_.segments, tables_);
  }

  // Writes a paged file with the stored entries whose index is in
  // [from, to), stamped `generation`; returns its length.
  uint64_t write_paged(const std::string& path, uint64_t generation, size_t from = 0,
                       size_t to = SIZE_MAX) {
    // `to` is clamped to the size of `stored_`, so the default writes every stored entry from
    // `from` onward.
    std::vector<std::pair<std::string, std::string>> pairs(
        stored_.begin() + static_cast<long>(from),
        stored_.begin() + static_cast<long>(std::min(to, stored_.size())));
    // Sorted by key, then by value, so the entries are added to the writer in ascending order.
    std::sort(pairs.begin(), pairs.end());
    paged::PagedWriter writer = paged::PagedWriter::create(path, generation);
    for (const auto& [k, v] : pairs) writer.add(k, v);
    writer.finish();
    // The length comes from `stat`, and run metas record it as their `bytes`.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }

  // Two level-0 runs (segment 1's and segment 2's entries) listed in
  // "primary.runs" with the expected generation.
  std::vector<PrimaryRunMeta> publish_two_runs() {
    std::vector<PrimaryRunMeta> runs;
    const std::string first = "primary-L0-01.pidx.run", second = "primary-L0-02.pidx.run";
    // The fields are {file, level, bytes, generation}. Both runs are at level 0, and their files
    // are stamped 11 and 12 rather than with the database stamp. The "wrong generation" case shows
    // that a meta's generation must match the stamp inside its file.
    runs.push_back({first, 0, write_paged(indexes_file(first), 11, 0, 2), 11});
    runs.push_back({second, 0, write_paged(indexes_file(second), 12, 2, 4), 12});
    // Only the run list as a whole carries `expected()`. Publishing it with any other value makes
    // it fail to load as stale.
    db::publish_primary_run_manifest(dir_.path(), expected(), runs);
    return runs;
  }

  RecoveredPrimary recover(bool read_only, bool ddl_pending = false) {
    // Clearing first means `warnings_` holds only the warnings from this call.
    warnings_.clear();
    return db::recover_primary_index(dir_.path(), manifest_, tables_, memory_, read_only,
                                     ddl_pending, warnings_);
  }

  // "a:1=a1,3=a2;b:2=b1,4=-": every record of `table` with its versions,
  // payloads read back through the segment readers.
  static std::string dump(const RecoveredPrimary& r, std::string_view table = "t") {
    std::string out;
    // Ids and their versions come out in ascending order, which `kStandardDump` relies on.
    r.index.visit_table(table, [&](std::string_view id, std::span<const VersionEntry> versions) {
      if (!out.empty()) out += ";";
      out += std::string(id) + ":";
      for (size_t i = 0; i < versions.size(); ++i) {
        if (i > 0) out += ",";
        // Tombstones have no payload bytes, so they print as "-".
        std::optional<std::string> payload = db::payload_bytes(r.segments, versions[i]);
        out += std::to_string(versions[i].version) + "=" + payload.value_or("-");
      }
    });
    return out;
  }

  static std::vector<std::string> layer_names(const PrimaryIdx& index) {
    std::vector<std::string> names;
    for (const auto& layer : index.layers()) names.push_back(layer.meta.file);
    return names;
  }

  // Flips one bit of the file at `path`, `from_end` bytes before its end.
  static void damage(const std::string& path, size_t from_end) {
    std::string bytes = testing::read_file(path);
    // A `from_end` of 1 hits the last byte of the file.
    bytes[bytes.size() - from_end] ^= 0x20;
    testing::write_file(path, bytes);
  }

  TempDir dir_;
  manifest::Manifest manifest_;
  std::vector<schema::TableSchema> tables_;
  // Default options. Only `index_delta_pool_bytes` is changed, in the pool test, where it bounds
  // read-only in-memory builds.
  memory::MemoryOptions memory_;
  std::vector<std::string> warnings_;
  // Pairs of (primary key, encoded entry) for every entry written by `write_segment`, in write
  // order.
  std::vector<std::pair<std::string, std::string>> stored_;
};

// Mixing the gtest base with `Fixture` lets `TEST_F` bodies call fixture members directly. The
// table-driven tests build a fresh `Fixture` for each case instead.
class PrimaryRecoveryTest : public ::testing::Test, public Fixture {};

// Records are separated by ";" and versions are written as version=payload. Version 4 of "b" is
// the tombstone.
constexpr const char* kStandardDump = "a:1=a1,3=a2;b:2=b1,4=-";

TEST_F(PrimaryRecoveryTest, WritableRebuildWithoutIndexFiles) {
  write_standard_segments();
  RecoveredPrimary r = recover(/*read_only=*/false);
  EXPECT_EQ(dump(r), kStandardDump);
  EXPECT_TRUE(warnings_.empty());

  // The rebuilt base file is the only layer, stamped and listed at level 255.
  const uint64_t bytes = testing::read_file(db::primary_index_path(dir_.path())).size();
  const PrimaryRunMeta base{"primary.pidx", 255, bytes, expected()};
  ASSERT_EQ(r.index.layers().size(), 1u);
  EXPECT_EQ(r.index.layers()[0].meta, base);
  EXPECT_EQ(r.index.generation(), expected());
  EXPECT_TRUE(r.index.delta().empty());
  EXPECT_EQ(paged::PagedIndex::open(db::primary_index_path(dir_.path()))->generation(),
            expected());
  PrimaryRunManifest runs = PrimaryRunManifest::load(indexes(), expected());
  EXPECT_EQ(runs.runs, std::vector<PrimaryRunMeta>{base});

  // No temporary output or sort runs remain.
  EXPECT_FALSE(testing::file_exists(indexes_file("primary.pidx.tmp")));
  // Every file left under "indexes/tmp" is reported as a failure.
  for (const std::string& name : testing::list_dir(indexes_file("tmp"))) ADD_FAILURE() << name;

  // The next open reuses what was written.
  RecoveredPrimary again = recover(false);
  // The second open finds the base file and its listing valid and uses them rather than
  // rebuilding.
  EXPECT_EQ(layer_names(again.index), std::vector<std::string>{"primary.pidx"});
  EXPECT_EQ(dump(again), kStandardDump);
}

TEST_F(PrimaryRecoveryTest, EmptyDatabaseWritesAnEmptyBaseFile) {
  // There are no segments, yet a writable open still writes a base file with zero entries and
  // lists it at level 255.
  RecoveredPrimary w = recover(false);
  EXPECT_EQ(dump(w), "");
  EXPECT_EQ(paged::PagedIndex::open(db::primary_index_path(dir_.path()))->entry_count(), 0u);
  PrimaryRunManifest runs = PrimaryRunManifest::load(indexes(), expected());
  ASSERT_EQ(runs.runs.size(), 1u);
  EXPECT_EQ(runs.runs[0].level, 255);

  TempDir other;
  ASSERT_EQ(platform::mkdir_path(other.file("indexes"), 0777), 0);
  std::vector<std::string> warnings;
  // A read-only open of an empty directory leaves no layers and writes nothing into "indexes".
  RecoveredPrimary ro = db::recover_primary_index(other.path(), manifest_, tables_, memory_,
                                                  true, false, warnings);
  EXPECT_TRUE(ro.index.layers().empty());
  EXPECT_TRUE(ro.index.delta().empty());
  EXPECT_EQ(testing::list_dir(other.file("indexes")), std::vector<std::string>{});
}

TEST_F(PrimaryRecoveryTest, WritableReusesListedRunsAndRemovesOrphans) {
  write_standard_segments();
  std::vector<PrimaryRunMeta> runs = publish_two_runs();
  // A sound paged file stamped 5 that the run list does not name, so the writable open deletes it
  // as an orphan.
  write_paged(indexes_file("primary-L0-99.pidx.run"), 5);  // not listed
  testing::write_file(indexes_file("primary-L1-98.run.tmp"), "partial");
  // Saved so the test can show the writable open leaves a usable run list byte for byte.
  const std::string manifest_bytes = testing::read_file(indexes_file("primary.runs"));

  RecoveredPrimary r = recover(false);
  EXPECT_EQ(layer_names(r.index),
            (std::vector<std::string>{"primary-L0-01.pidx.run", "primary-L0-02.pidx.run"}));
  EXPECT_EQ(r.index.run_metas(), runs);
  EXPECT_EQ(r.index.generation(), expected());
  EXPECT_EQ(dump(r), kStandardDump);
  EXPECT_EQ(testing::read_file(indexes_file("primary.runs")), manifest_bytes);
  // Listed runs that load are used as they are, so no base file is built.
  EXPECT_FALSE(testing::file_exists(db::primary_index_path(dir_.path())));
  EXPECT_EQ(testing::list_dir(indexes()),
            (std::vector<std::string>{"primary-L0-01.pidx.run", "primary-L0-02.pidx.run",
                                      "primary.runs"}));
}

TEST_F(PrimaryRecoveryTest, EmptyRunListIsUsableAndSegmentsAreOnlyValidated) {
  write_standard_segments();
  // An empty list stamped with the current generation is a usable index with no layers, so `dump`
  // is empty even though the segments hold data.
  db::publish_primary_run_manifest(dir_.path(), expected(), {});
  RecoveredPrimary r = recover(false);
  EXPECT_TRUE(r.index.layers().empty());
  EXPECT_EQ(dump(r), "");
  EXPECT_FALSE(testing::file_exists(db::primary_index_path(dir_.path())));

  // Validation still judges the segments.
  damage(segment_file(2), 1);
  auto e = error_of([&] { recover(false); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "segment 000002.seg failed validation");
}

// Each way a listed run list is unusable: `load_primary_runs` fails with its
// text; the open falls back to a sound "primary.pidx" (leaving
// "primary.runs" as it is when it loads) or rebuilds.
TEST_F(PrimaryRecoveryTest, UnusableRunListFallsBackOrRebuilds) {
  // One way to spoil the published runs. `manifest_loads` is false only when "primary.runs" itself
  // is rejected, and `kind` is the error kind `load_primary_runs` must report.
  struct Case {
    const char* name;
    // Damages the published two-run list; returns the expected error text.
    std::function<std::string(Fixture&, std::vector<PrimaryRunMeta>&)> spoil;
    bool manifest_loads;  // whether "primary.runs" still loads afterwards
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"stale generation",
       [](Fixture& t, std::vector<PrimaryRunMeta>& runs) {
         // Republishing with a stamp one higher makes the run list itself stale.
         db::publish_primary_run_manifest(t.dir_.path(), t.expected() + 1, runs);
         return std::string("primary run manifest: stale generation");
       },
       false, ErrorKind::Corrupt},
      {"missing run",
       [](Fixture& t, std::vector<PrimaryRunMeta>&) {
         EXPECT_EQ(platform::unlink_path(t.indexes_file("primary-L0-02.pidx.run")), 0);
         // Io cases are compared through `io_error()`, so this is the text for ENOENT.
         return IoError::from_errno(ENOENT).text();
       },
       true, ErrorKind::Io},
      {"duplicate",
       [](Fixture& t, std::vector<PrimaryRunMeta>& runs) {
         // Listing the first run twice.
         runs.push_back(runs[0]);
         db::publish_primary_run_manifest(t.dir_.path(), t.expected(), runs);
         return std::string("primary run manifest: duplicate filename");
       },
       true, ErrorKind::Corrupt},
      {"wrong length",
       [](Fixture& t, std::vector<PrimaryRunMeta>& runs) {
         // The meta records one byte more than the file holds.
         runs[1].bytes += 1;
         db::publish_primary_run_manifest(t.dir_.path(), t.expected(), runs);
         return std::string("primary run primary-L0-02.pidx.run has the wrong length");
       },
       true, ErrorKind::Corrupt},
      {"wrong generation",
       [](Fixture& t, std::vector<PrimaryRunMeta>& runs) {
         runs[0].generation = t.expected();  // the file says 11
         db::publish_primary_run_manifest(t.dir_.path(), t.expected(), runs);
         return std::string("primary run primary-L0-01.pidx.run has the wrong generation");
       },
       true, ErrorKind::Corrupt},
      {"bad page",
       [](Fixture& t, std::vector<PrimaryRunMeta>& runs) {
         // The last data byte of the only page sits just before the
         // directory ("DIR3", one offset, the CRC: 16 bytes).
         damage(t.indexes_file(runs[1].file), 17);
         return std::string("paged index: page crc mismatch");
       },
       true, ErrorKind::Corrupt},
  };
  for (const Case& c : cases) {
    // Each case runs both with a sound base file and with none, to cover falling back versus
    // rebuilding.
    for (bool with_base : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_base ? " with primary.pidx" : " alone"));
      Fixture t;
      t.write_standard_segments();
      std::vector<PrimaryRunMeta> runs = t.publish_two_runs();
      const std::string wanted = c.spoil(t, runs);

      // Checks the failure directly before any recovery runs.
      auto e = error_of([&] { db::load_primary_runs(t.dir_.path(), t.expected()); });
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), c.kind);
      EXPECT_EQ(c.kind == ErrorKind::Io ? e->io_error().text() : e->text(), wanted);

      uint64_t base_bytes = 0;
      // With the default range this writes all four entries stamped `expected()`, which makes a
      // sound base file.
      if (with_base) base_bytes = t.write_paged(db::primary_index_path(t.dir_.path()), t.expected());
      const std::string manifest_before = testing::read_file(t.indexes_file("primary.runs"));

      // Read-only: the base file, or an in-memory build; nothing written.
      const std::vector<std::string> files_before = testing::list_dir(t.indexes());
      RecoveredPrimary ro = t.recover(true);
      EXPECT_EQ(dump(ro), kStandardDump);
      EXPECT_EQ(t.layer_names(ro.index),
                with_base ? std::vector<std::string>{"primary.pidx"} : std::vector<std::string>{});
      // A read-only build made in memory has generation 0, while the reused base file carries the
      // real stamp.
      EXPECT_EQ(ro.index.generation(), with_base ? t.expected() : 0u);
      EXPECT_EQ(testing::list_dir(t.indexes()), files_before);

      // Writable.
      RecoveredPrimary w = t.recover(false);
      EXPECT_EQ(dump(w), kStandardDump);
      EXPECT_EQ(t.layer_names(w.index), std::vector<std::string>{"primary.pidx"});
      const uint64_t pidx_bytes = testing::read_file(db::primary_index_path(t.dir_.path())).size();
      if (with_base) {
        // A sound base file is reused as it stands, not rewritten, so its length is unchanged.
        EXPECT_EQ(pidx_bytes, base_bytes);
      }
      // The run list is kept only when a sound base file was reused and the list still loads.
      // Otherwise the open publishes a fresh list holding only "primary.pidx" at level 255.
      if (with_base && c.manifest_loads) {
        EXPECT_EQ(testing::read_file(t.indexes_file("primary.runs")), manifest_before);
      } else {
        EXPECT_EQ(PrimaryRunManifest::load(t.indexes(), t.expected()).runs,
                  (std::vector<PrimaryRunMeta>{{"primary.pidx", 255, pidx_bytes, t.expected()}}));
      }
    }
  }
}

TEST_F(PrimaryRecoveryTest, BaseFileWithAnotherStampIsRebuilt) {
  write_standard_segments();
  // Stamped one higher and holding only segment 1's two entries.
  write_paged(db::primary_index_path(dir_.path()), expected() + 1, 0, 2);  // stale and short
  // The base file is accepted only for the exact generation asked for.
  EXPECT_FALSE(db::load_primary_base_file(dir_.path(), expected()).has_value());
  EXPECT_TRUE(db::load_primary_base_file(dir_.path(), expected() + 1).has_value());
  RecoveredPrimary r = recover(false);
  EXPECT_EQ(dump(r), kStandardDump);
  // The rebuild replaces the file and stamps it with the current generation.
  EXPECT_EQ(paged::PagedIndex::open(db::primary_index_path(dir_.path()))->generation(),
            expected());
}

TEST_F(PrimaryRecoveryTest, ReadOnlyKeepsAUsableIndex) {
  write_standard_segments();
  publish_two_runs();
  const std::vector<std::string> before = testing::list_dir(indexes());
  RecoveredPrimary r = recover(true);
  EXPECT_EQ(layer_names(r.index).size(), 2u);
  EXPECT_EQ(r.index.generation(), expected());
  // Both runs load, so the read-only index needs no in-memory delta and writes nothing.
  EXPECT_TRUE(r.index.delta().empty());
  EXPECT_EQ(dump(r), kStandardDump);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(testing::list_dir(indexes()), before);
}

TEST_F(PrimaryRecoveryTest, ReadOnlyDamageDropsAUsableIndex) {
  write_standard_segments();
  // Adding segment 3 (version 5) and raising `committed_version` changes `expected()`, and
  // `publish_two_runs` stamps the run list with that new value.
  write_segment(3, {{5, "t", "c", "c1"}});
  manifest_.committed_version = 5;
  publish_two_runs();  // lists segments 1 and 2 only: enough to be "usable"
  // The tombstone of "b" is the last entry of segment 2, so flipping its last byte invalidates it.
  damage(segment_file(2), 1);  // the tombstone of b is lost
  ASSERT_EQ(platform::unlink_path(segment_file(3)), 0);
  const std::vector<std::string> before = testing::list_dir(indexes());

  // Once a segment is damaged the runs are dropped. The in-memory build keeps each segment's valid
  // prefix and skips segment 3, which it cannot read.
  RecoveredPrimary r = recover(true);
  EXPECT_TRUE(r.index.layers().empty());
  EXPECT_EQ(r.index.generation(), 0u);
  EXPECT_EQ(dump(r), "a:1=a1,3=a2;b:2=b1");
  // One warning per failed segment, in manifest order.
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{"segment 000002.seg failed validation",
                                      "segment 000003.seg is unreadable: " +
                                          IoError::from_errno(ENOENT).text()}));
  // The unreadable segment 3 is not among the returned segments.
  EXPECT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(testing::list_dir(indexes()), before);

  // The same damage fails a writable open.
  testing::write_file(segment_file(3), encode_segment({{5, "t", "c", "c1"}}));
  auto e = error_of([&] { recover(false); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "segment 000002.seg failed validation");
}

TEST_F(PrimaryRecoveryTest, ReadOnlyBuildWithoutIndexKeepsTheValidPrefix) {
  write_standard_segments();
  // Segment 1's last entry is b's version 2, so "b" keeps only its tombstone, version 4, from
  // segment 2.
  damage(segment_file(1), 1);  // b's first version is lost
  RecoveredPrimary r = recover(true);
  EXPECT_EQ(dump(r), "a:1=a1,3=a2;b:4=-");
  EXPECT_EQ(warnings_, std::vector<std::string>{"segment 000001.seg failed validation"});
  // A read-only build writes nothing into "indexes".
  EXPECT_EQ(testing::list_dir(indexes()), std::vector<std::string>{});
}

TEST_F(PrimaryRecoveryTest, WritableSegmentFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing", [](Fixture& t) { platform::unlink_path(t.segment_file(2)); },
       ErrorKind::Io, ""},
      {"short",
       [](Fixture& t) {
         std::string bytes = testing::read_file(t.segment_file(2));
         testing::write_file(t.segment_file(2), bytes.substr(0, 10));
       },
       ErrorKind::Corrupt, "segment 000002.seg shorter than manifest (10 < 48)"},
      {"damaged", [](Fixture& t) { damage(t.segment_file(2), 3); }, ErrorKind::Corrupt,
       "segment 000002.seg failed validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture t;
    t.write_standard_segments();
    ASSERT_EQ(t.manifest_.segments[1].len, 48u);
    c.spoil(t);
    auto e = error_of([&] { t.recover(false); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(e->text(), c.text);
    }
    // A failed writable open leaves no base file, no temporary file and no run list.
    EXPECT_FALSE(testing::file_exists(db::primary_index_path(t.dir_.path())));
    EXPECT_FALSE(testing::file_exists(t.indexes_file("primary.pidx.tmp")));
    EXPECT_FALSE(testing::file_exists(t.indexes_file("primary.runs")));
  }
}

TEST_F(PrimaryRecoveryTest, BytesPastTheManifestLengthAreNotIndexed) {
  write_standard_segments();
  std::string bytes = testing::read_file(segment_file(2));
  // Appends an entry with version 9 after the length the manifest records.
  testing::write_file(segment_file(2), bytes + encode_segment({{9, "t", "z", "late"}}));
  EXPECT_EQ(dump(recover(true)), kStandardDump);
  EXPECT_EQ(dump(recover(false)), kStandardDump);

  // The read-only build after damage elsewhere stops at the manifest length too.
  damage(segment_file(1), 1);
  // The walk stops at the manifest length even when another segment is damaged.
  EXPECT_EQ(dump(recover(true)), "a:1=a1,3=a2;b:4=-");
  EXPECT_EQ(warnings_, std::vector<std::string>{"segment 000001.seg failed validation"});
}

// Entries of tables the catalog does not hold, and entries at or below a
// recreated table's epoch, are left out unless a writable open has a pending
// schema change.
TEST_F(PrimaryRecoveryTest, CatalogAndEpochFilter) {
  // Epoch 2 filters version 1 of "old" and version 2 of "a". Table "gone" is not in the catalog at
  // all.
  tables_ = {table_named("t", 2)};
  write_segment(1, {{1, "t", "old", "o"}, {2, "t", "a", "a2"}, {2, "gone", "x", "g"}});
  write_segment(2, {{3, "t", "a", "a3"}});
  manifest_.committed_version = 3;

  EXPECT_EQ(dump(recover(true)), "a:3=a3");
  // Read-only filters even when a schema change is pending.
  EXPECT_EQ(dump(recover(true, /*ddl_pending=*/true)), "a:3=a3");  // read-only always filters
  // This writable open also writes "primary.runs" and "primary.pidx".
  EXPECT_EQ(dump(recover(false)), "a:3=a3");

  // Removing both forces the next writable open to rebuild instead of reusing the filtered base
  // file.
  ASSERT_EQ(platform::unlink_path(indexes_file("primary.runs")), 0);
  ASSERT_EQ(platform::unlink_path(db::primary_index_path(dir_.path())), 0);
  // With a pending change the writable rebuild keeps every entry, including those of "gone".
  RecoveredPrimary all = recover(false, /*ddl_pending=*/true);
  EXPECT_EQ(dump(all), "a:2=a2,3=a3;old:1=o");
  EXPECT_EQ(dump(all, "gone"), "x:2=g");
}

TEST_F(PrimaryRecoveryTest, ReadOnlyBuildIsBoundedByTheIndexDeltaPool) {
  write_standard_segments();
  const std::string missing =
      "read-only recovery needs more than 161 bytes for a missing/stale primary index; open "
      "writable once to rebuild its mmap index or raise memory.index_delta_pool_bytes";
  const std::string damaged =
      "read-only recovery needs more than 161 bytes for a damaged primary index; open writable "
      "from a repaired copy or raise memory.index_delta_pool_bytes";

  // One entry of table "t" and id "a" costs 1 + 1 + 160.
  memory_.index_delta_pool_bytes = 161;
  auto e = error_of([&] { recover(true); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
  EXPECT_EQ(e->text(), missing);

  // Exactly enough for all four entries.
  memory_.index_delta_pool_bytes = 4 * 162;
  EXPECT_EQ(dump(recover(true)), kStandardDump);
  memory_.index_delta_pool_bytes = 4 * 162 - 1;
  EXPECT_TRUE(error_of([&] { recover(true); }).has_value());

  // The damaged build has its own text.
  publish_two_runs();
  const std::string sound = testing::read_file(segment_file(2));
  damage(segment_file(2), 1);
  memory_.index_delta_pool_bytes = 161;
  e = error_of([&] { recover(true); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
  EXPECT_EQ(e->text(), damaged);

  // A writable rebuild is not bounded by that pool.
  ASSERT_EQ(platform::unlink_path(indexes_file("primary.runs")), 0);
  testing::write_file(segment_file(2), sound);
  EXPECT_EQ(dump(recover(false)), kStandardDump);
}

TEST_F(PrimaryRecoveryTest, FailedFinishRemovesTheTemporaryFile) {
  write_standard_segments();
  FaultGuard guard;
  // Fails the first fsync with EIO, which is where finishing the base file breaks.
  platform::FaultInjector::fail_nth(platform::Op::Fsync, 1, EIO);
  auto e = error_of([&] { recover(false); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  EXPECT_FALSE(testing::file_exists(indexes_file("primary.pidx.tmp")));
  EXPECT_FALSE(testing::file_exists(db::primary_index_path(dir_.path())));
  EXPECT_FALSE(testing::file_exists(indexes_file("primary.runs")));
}

TEST_F(PrimaryRecoveryTest, FailedRenameLeavesTheOldBaseFile) {
  write_standard_segments();
  // A base file stamped 1, so the open has to rebuild and rename over it.
  write_paged(db::primary_index_path(dir_.path()), 1);  // stale
  const std::string old = testing::read_file(db::primary_index_path(dir_.path()));
  FaultGuard guard;
  // Fails the first rename with EIO.
  platform::FaultInjector::fail_nth(platform::Op::Rename, 1, EIO);
  auto e = error_of([&] { recover(false); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  // The stale base file survives byte for byte, and no run list is published.
  EXPECT_EQ(testing::read_file(db::primary_index_path(dir_.path())), old);
  EXPECT_FALSE(testing::file_exists(indexes_file("primary.runs")));
}

}  // namespace primary_recovery_test
}  // namespace
}  // namespace vorlakdb
