/*
 * Tests the startup cleanup routines that delete files no manifest or schema accounts for. Each
 * test runs against a temporary database directory with the segments, wal, blobs, indexes and
 * vectors subdirectories. A test creates placeholder files, publishes whatever manifest the
 * routine reads, runs one cleanup and compares the directory listing with the names that must
 * survive. Fault injection covers failed unlinks, opens and directory listings: `cleanup_orphans`
 * raises listing errors, while the other routines return normally when a directory is missing.
 * Secondary and text index cleanups share table-driven cases through `DerivedCase`, so each
 * derived test runs once per kind.
 */
#include "index/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "index/index_files.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace cleanup_test {

using platform::FaultInjector;
using platform::Op;
using run_manifest::DerivedRunMeta;
using testing::error_of;
using testing::FaultGuard;
using testing::list_dir;
using testing::TempDir;
using testing::write_file;

using Names = std::vector<std::string>;

// Names in the byte order `list_dir` returns them in.
Names sorted(Names names) {
  // Expected lists built from computed stems pass through this so they compare equal to a listing
  // wherever the stems happen to sort.
  std::sort(names.begin(), names.end());
  return names;
}

// A database directory with the five subdirectories.
class CleanupTest : public ::testing::Test {
 protected:
  // Creating all five subdirectories up front gives each cleanup the layout it expects; tests that
  // need a missing directory remove one themselves or use a separate root.
  CleanupTest() {
    for (const char* sub : {"segments", "wal", "blobs", "indexes", "vectors"}) {
      ::mkdir(tmp_.file(sub).c_str(), 0777);
    }
  }

  const std::string& db() const { return tmp_.path(); }
  std::string sub(const std::string& dir) const { return tmp_.file(dir); }
  // Each file gets the one-byte content "x", so touching a name again recreates a file a cleanup
  // removed, and touching a published manifest's name replaces it with content that does not
  // decode.
  void touch(const std::string& dir, const Names& names) const {
    for (const std::string& name : names) write_file(sub(dir) + "/" + name, "x");
  }
  // `dir` is relative to the database root and may be nested, as "indexes/tmp".
  Names ls(const std::string& dir) const { return list_dir(sub(dir)); }

 private:
  TempDir tmp_;
};

// Leading zeros and a single plus sign are accepted, and the value must fit in uint32_t, so
// 4294967295 parses and 4294967296 does not. The name must end exactly in the extension, which
// rules out "5.seg.tmp". An empty digit run, a second sign, a minus sign and a leading space are
// all refused.
TEST(NumberedFileId, ParsesDecimalIdsThatFit) {
  struct Case {
    const char* name;
    std::optional<uint32_t> id;
  };
  for (const Case& c :
       {Case{"000007.seg", 7}, Case{"7.seg", 7}, Case{"+5.seg", 5}, Case{"0.seg", 0},
        Case{"4294967295.seg", 4294967295u}, Case{"00000000000000000000042.seg", 42},
        Case{"4294967296.seg", std::nullopt}, Case{"99999999999999999999999.seg", std::nullopt},
        Case{"0000x1.seg", std::nullopt}, Case{".seg", std::nullopt}, Case{"+.seg", std::nullopt},
        Case{"++5.seg", std::nullopt}, Case{"-1.seg", std::nullopt}, Case{" 5.seg", std::nullopt},
        Case{"5.seg.tmp", std::nullopt}, Case{"5.wal", std::nullopt}}) {
    EXPECT_EQ(numbered_file_id(c.name, ".seg"), c.id) << c.name;
  }
}

// Builds a manifest with the given segment ids and WAL ids and an empty catalog; the second field
// of each segment entry is a fixed 10 that these tests never inspect.
manifest::Manifest manifest_with(std::vector<uint32_t> segments, uint32_t wal_id,
                                 uint32_t required_wal_id) {
  manifest::Manifest m;
  for (uint32_t id : segments) m.segments.push_back({id, 10});
  m.wal_id = wal_id;
  m.required_wal_id = required_wal_id;
  m.catalog = schema::Catalog{};
  return m;
}

TEST_F(CleanupTest, OrphanSegmentsGoListedOnesStay) {
  write_file(db() + "/manifest.prev", manifest_with({1, 2}, 1, 1).encode());
  touch("segments", {"000001.seg", "000002.seg", "000003.seg", "000004.seg", "7.seg", "+5.seg",
                     "notes.txt", "0000x1.seg", "4294967296.seg", "000004.seg.tmp"});
  cleanup_orphans(db(), manifest_with({1, 3, 7}, 1, 1));
  EXPECT_EQ(ls("segments"), (Names{"000001.seg", "000002.seg", "000003.seg", "000004.seg.tmp",
                                   "0000x1.seg", "4294967296.seg", "7.seg", "notes.txt"}));
}

// WAL files are kept from the lower of the current manifest's wal_id and required_wal_id, lowered
// further by the previous manifest when it decodes. Files above wal_id stay, and x.wal never
// parses. In the first case the previous manifest's 9 keeps 000009.wal even though the current
// chain starts at 10.
TEST_F(CleanupTest, WalFilesBelowTheChainGo) {
  const Names wal_files = {"000008.wal", "000009.wal", "000010.wal", "000011.wal", "x.wal"};
  struct Case {
    const char* label;
    std::optional<manifest::Manifest> previous;  // nothing: an unreadable file
    manifest::Manifest current;
    Names left;
  };
  const std::vector<Case> cases = {
      {"previous keeps its first file",
       manifest_with({}, 9, 10),
       manifest_with({}, 10, 10),
       {"000009.wal", "000010.wal", "000011.wal", "x.wal"}},
      {"unreadable previous",
       std::nullopt,
       manifest_with({}, 10, 10),
       {"000010.wal", "000011.wal", "x.wal"}},
      // The chain starts at the lower of the two ids.
      {"ids in the other order",
       std::nullopt,
       manifest_with({}, 11, 9),
       {"000009.wal", "000010.wal", "000011.wal", "x.wal"}},
      {"required above wal_id",
       std::nullopt,
       manifest_with({}, 9, 11),
       {"000009.wal", "000010.wal", "000011.wal", "x.wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the wal directory so each case starts from the same five files, not from what the
    // previous case left.
    for (const std::string& name : ls("wal")) ::unlink((sub("wal") + "/" + name).c_str());
    touch("wal", wal_files);
    // An undecodable manifest.prev counts as absent rather than as an error, since the cleanup
    // below runs outside error_of.
    write_file(db() + "/manifest.prev", c.previous ? c.previous->encode() : std::string("garbage"));
    cleanup_orphans(db(), c.current);
    EXPECT_EQ(ls("wal"), c.left);
  }
}

TEST_F(CleanupTest, OrphansReportsUnlistableDirectoriesButNotFailedDeletions) {
  // Both files are orphans under a manifest that lists no segments and whose WAL chain starts at
  // 2.
  touch("segments", {"000004.seg"});
  touch("wal", {"000001.wal"});
  {
    FaultGuard guard;
    // Every unlink from the first one on fails, yet the call returns normally and both orphans
    // remain, so failed deletions are not errors.
    FaultInjector::fail_from(Op::Unlink, 1, EACCES);
    cleanup_orphans(db(), manifest_with({}, 2, 2));
  }
  EXPECT_EQ(ls("segments"), Names{"000004.seg"});
  EXPECT_EQ(ls("wal"), Names{"000001.wal"});
  {
    FaultGuard guard;
    // A failed directory listing, by contrast, surfaces as an Io error.
    FaultInjector::fail_nth(Op::Readdir, 2, EIO);
    std::optional<Error> e = error_of([&] { cleanup_orphans(db(), manifest_with({}, 2, 2)); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Io);
  }
  ::unlink((sub("wal") + "/000001.wal").c_str());
  ::rmdir(sub("wal").c_str());
  // With the wal directory removed, listing it fails with ENOENT, and the error text carries the
  // OS message and code.
  std::optional<Error> e = error_of([&] { cleanup_orphans(db(), manifest_with({}, 2, 2)); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: No such file or directory (os error 2)");
  // The segment pass ran before the missing "wal" was found.
  EXPECT_EQ(ls("segments"), Names{});
}

// Publishes a generation-1 primary run manifest whose entries are the given run names, each with
// the same fixed numbers.
void publish_primary(const std::string& db, const Names& runs) {
  std::vector<run_manifest::PrimaryRunMeta> metas;
  for (const std::string& run : runs) metas.push_back({run, 0, 1, 1});
  publish_primary_run_manifest(db, 1, metas);
}

// Only the unlisted primary-L0-B.pidx.run and primary-L1-C.run.tmp are removed. The listed A run,
// the other- prefix, primary-L0-E.pidx without the run suffix, the base primary.pidx, its .tmp and
// a pending manifest file all stay, and the published primary.runs appears in the listing.
TEST_F(CleanupTest, PrimaryRunsNotListedGo) {
  publish_primary(db(), {"primary-L0-A.pidx.run"});
  touch("indexes", {"primary-L0-A.pidx.run", "primary-L0-B.pidx.run", "primary-L1-C.run.tmp",
                    "primary.pidx", "primary.pidx.tmp", "primary.runs.X.primary-pending.tmp",
                    "other-L0-D.pidx.run", "primary-L0-E.pidx"});
  cleanup_primary_run_orphans(db());
  EXPECT_EQ(ls("indexes"), (Names{"other-L0-D.pidx.run", "primary-L0-A.pidx.run",
                                  "primary-L0-E.pidx", "primary.pidx", "primary.pidx.tmp",
                                  "primary.runs", "primary.runs.X.primary-pending.tmp"}));
}

// A primary manifest that fails to decode keeps every run, and so does one that cannot be opened;
// only a missing manifest leaves no run live.
TEST_F(CleanupTest, PrimaryRunsWithMissingDamagedOrUnreadableManifest) {
  touch("indexes", {"primary-L0-A.pidx.run", "primary.pidx"});
  write_file(sub("indexes") + "/primary.runs", "not a manifest");
  cleanup_primary_run_orphans(db());
  // Nothing was deleted: the two files and the damaged primary.runs remain.
  EXPECT_EQ(ls("indexes").size(), 3u);

  // Replaces the damaged manifest with a valid empty one, so the next failure comes from the open
  // and not from decoding.
  publish_primary(db(), {});
  {
    FaultGuard guard;
    // The first open fails; the call neither throws nor deletes anything.
    FaultInjector::fail_nth(Op::Open, 1, EIO);
    cleanup_primary_run_orphans(db());
  }
  EXPECT_EQ(ls("indexes").size(), 3u);

  ::unlink((sub("indexes") + "/primary.runs").c_str());
  // Once primary.runs is gone, A's run is unlisted and goes, while primary.pidx is not a run and
  // stays.
  cleanup_primary_run_orphans(db());
  EXPECT_EQ(ls("indexes"), Names{"primary.pidx"});
}

// The secondary and text cleanups differ only in names and kind.
struct DerivedCase {
  const char* ext;  // "sidx" or "tidx"
  // The cleanup under test takes the database root and the tables whose indexes of this kind must
  // survive.
  void (*cleanup)(const std::string&, std::span<const schema::TableSchema>);
  // Publishes a generation-1 manifest for a table and column that lists the given run names.
  void (*publish)(const std::string&, const std::string&, const std::string&, const Names&);
  // Builds a table schema that declares one index of this kind on the given column.
  schema::TableSchema (*table)(const std::string&, const std::string&);
};

void publish_sidx(const std::string& db, const std::string& t, const std::string& c,
                  const Names& runs) {
  std::vector<DerivedRunMeta> metas;
  for (const std::string& run : runs) metas.push_back({run, 0, 1, 1});
  publish_secondary_manifest(db, t, c, 1, metas);
}

// Same as publish_sidx, but for the text manifest, with default counts.
void publish_tidx(const std::string& db, const std::string& t, const std::string& c,
                  const Names& runs) {
  std::vector<DerivedRunMeta> metas;
  for (const std::string& run : runs) metas.push_back({run, 0, 1, 1});
  publish_text_manifest(db, t, c, 1, metas, {});
}

schema::TableSchema table_with_secondary(const std::string& t, const std::string& c) {
  schema::TableSchema table;
  table.name = t;
  table.indexes.push_back({c, false});
  return table;
}

schema::TableSchema table_with_text(const std::string& t, const std::string& c) {
  schema::TableSchema table;
  table.name = t;
  table.text_indexes.push_back({c});
  return table;
}

// Each derived test loops over both rows, and SCOPED_TRACE names the kind whose expectations fail.
const DerivedCase kDerivedCases[] = {
    {"sidx", cleanup_orphan_sidx, publish_sidx, table_with_secondary},
    {"tidx", cleanup_orphan_tidx, publish_tidx, table_with_text},
};

// Only table t declares index c. Every file of the dropped stem goes, including its published
// manifest and its temporaries. The live stem keeps its base file, its manifest, the listed A run
// and the pending manifest file, but loses its unlisted B run and its .tmp. Files of the other
// kind stay even though the schema does not declare them, and so do names that are not this kind's
// stem files, like primary.pidx and the bad name.
TEST_F(CleanupTest, DerivedFilesOfLiveIndexesStayTheRestGoes) {
  for (const DerivedCase& k : kDerivedCases) {
    SCOPED_TRACE(k.ext);
    const std::string e = k.ext;
    // The sibling kind's extension, used to show that a cleanup ignores the other kind's files.
    const std::string other = e == "sidx" ? "tidx" : "sidx";
    const std::string live = index_stem("t", "c");
    const std::string dropped = index_stem("gone", "c");
    const std::string listed_run = live + "-L0-A." + e + ".run";
    // Clears the files left by the previous kind's iteration.
    for (const std::string& name : ls("indexes")) ::unlink((sub("indexes") + "/" + name).c_str());
    k.publish(db(), "t", "c", {listed_run});
    // Gives the dropped index a real manifest, so the test shows that a dropped stem's manifest is
    // removed too.
    k.publish(db(), "gone", "c", {});
    touch("indexes",
          {live + "." + e, listed_run, live + "-L0-B." + e + ".run", live + "." + e + ".tmp",
           dropped + "." + e, dropped + "-L0-C." + e + ".run", dropped + "." + e + ".run.tmp",
           dropped + "." + e + ".runs.tmp", live + "." + other, live + "-L0-D." + other + ".run",
           live + "." + e + ".runs.X.derived-pending.tmp", "primary.pidx", "bad\xff." + e});
    const std::vector<schema::TableSchema> tables = {k.table("t", "c")};
    k.cleanup(db(), tables);
    EXPECT_EQ(ls("indexes"), sorted({live + "-L0-A." + e + ".run", live + "-L0-D." + other + ".run",
                                     live + "." + other, live + "." + e, live + "." + e + ".runs",
                                     live + "." + e + ".runs.X.derived-pending.tmp", "bad\xff." + e,
                                     "primary.pidx"}));
  }
}

// A derived cleanup keeps runs only when the manifest loads for the same table and column. A
// missing or damaged manifest, or one published for another identity, leaves no run live, but the
// manifest file and the base index file stay.
TEST_F(CleanupTest, DerivedRunsOfAMissingOrForeignManifestGo) {
  for (const DerivedCase& k : kDerivedCases) {
    SCOPED_TRACE(k.ext);
    const std::string e = k.ext;
    const std::string stem = index_stem("t", "c");
    const std::string manifest = stem + "." + e + ".runs";
    const std::vector<schema::TableSchema> tables = {k.table("t", "c")};
    for (const std::string& name : ls("indexes")) ::unlink((sub("indexes") + "/" + name).c_str());

    // Missing: the index file stays, its runs go.
    touch("indexes", {stem + "." + e, stem + "-L0-A." + e + ".run"});
    k.cleanup(db(), tables);
    EXPECT_EQ(ls("indexes"), Names{stem + "." + e});

    // Damaged: the manifest stays too.
    touch("indexes", {manifest, stem + "-L0-A." + e + ".run"});
    k.cleanup(db(), tables);
    EXPECT_EQ(ls("indexes"), (Names{stem + "." + e, manifest}));

    // Another identity's manifest at this path (a stem collision).
    k.publish(db(), "t", "c", {stem + "-L0-A." + e + ".run"});
    std::rename((sub("indexes") + "/" + manifest).c_str(), (sub("indexes") + "/keep").c_str());
    // The manifest published for table u is then moved onto t's manifest path.
    k.publish(db(), "u", "c", {});
    std::rename((sub("indexes") + "/" + index_stem("u", "c") + "." + e + ".runs").c_str(),
                (sub("indexes") + "/" + manifest).c_str());
    touch("indexes", {stem + "-L0-A." + e + ".run"});
    // A is listed only in the moved-away copy, and the manifest at t's path names u, so A goes.
    k.cleanup(db(), tables);
    EXPECT_EQ(ls("indexes"), sorted({stem + "." + e, manifest, "keep"}));
  }
}

// When a live index's manifest cannot be opened, the whole pass deletes nothing, not even the
// dropped stem's base file.
TEST_F(CleanupTest, UnreadableDerivedManifestDeletesNothing) {
  for (const DerivedCase& k : kDerivedCases) {
    SCOPED_TRACE(k.ext);
    const std::string e = k.ext;
    for (const std::string& name : ls("indexes")) ::unlink((sub("indexes") + "/" + name).c_str());
    k.publish(db(), "t", "c", {});
    touch("indexes",
          {index_stem("t", "c") + "-L0-A." + e + ".run", index_stem("gone", "c") + "." + e});
    const std::vector<schema::TableSchema> tables = {k.table("t", "c")};
    {
      FaultGuard guard;
      FaultInjector::fail_nth(Op::Open, 1, EIO);
      k.cleanup(db(), tables);
    }
    // The manifest, the unlisted run and the dropped base file all remain.
    EXPECT_EQ(ls("indexes").size(), 3u);
    k.cleanup(db(), tables);
    // Without the fault, the run and the dropped file go, and only the empty manifest is left.
    EXPECT_EQ(ls("indexes").size(), 1u);
  }
}

schema::TableSchema table_with_vector(const std::string& t, const std::string& c) {
  schema::TableSchema table;
  table.name = t;
  schema::VectorIndexDef def;
  def.column = c;
  table.vector_indexes.push_back(def);
  return table;
}

TEST_F(CleanupTest, OrphanVectorFilesGoByStem) {
  const std::string live = index_stem("t", "v");
  const std::string dropped = index_stem("gone", "v");
  touch("vectors",
        {live + ".vidx", live + ".vidx.runs", live + "-U1.vidx.run", dropped + ".vidx",
         dropped + ".vidx.runs", dropped + "-U2.vidx.run", live + ".vidx.tmp",
         live + ".vidx.runs.X.derived-pending.tmp", "anything.tmp", "notes.txt", "bad\xff.tmp"});
  const std::vector<schema::TableSchema> tables = {table_with_vector("t", "v")};
  cleanup_orphan_vidx(db(), tables);
  EXPECT_EQ(ls("vectors"), sorted({live + "-U1.vidx.run", live + ".vidx", live + ".vidx.runs",
                                   "bad\xff.tmp", "notes.txt"}));
}

// Only unmapped .vidx.run files of this one index go, so B is removed. The mapped A, the temporary
// C, the base file and the other column's D run all stay, and the memory-only entry with an empty
// name matches no file.
TEST_F(CleanupTest, VectorRunsOfOneIndexNotMappedGo) {
  const std::string stem = index_stem("t", "v");
  const std::string other = index_stem("t", "w");
  touch("vectors", {stem + "-A.vidx.run", stem + "-B.vidx.run", stem + ".vidx",
                    stem + "-C.vidx.run.tmp", other + "-D.vidx.run"});
  const std::vector<DerivedRunMeta> mapped = {{stem + "-A.vidx.run", 0, 1, 1}, {"", 0, 0, 2}};
  cleanup_vector_run_orphans(db(), "t", "v", mapped);
  EXPECT_EQ(ls("vectors"), sorted({other + "-D.vidx.run", stem + "-A.vidx.run",
                                   stem + "-C.vidx.run.tmp", stem + ".vidx"}));
}

// Removes the base file, the manifest and every run of one index, and leaves the other column's
// files in place.
TEST_F(CleanupTest, RemoveVectorIndexFilesTakesEveryFileOfThatIndex) {
  const std::string stem = index_stem("t", "v");
  const std::string other = index_stem("t", "w");
  touch("vectors", {stem + ".vidx", stem + ".vidx.runs", stem + "-A.vidx.run", stem + "-B.vidx.run",
                    other + ".vidx", other + "-C.vidx.run"});
  remove_vector_index_files(db(), "t", "v");
  EXPECT_EQ(ls("vectors"), sorted({other + "-C.vidx.run", other + ".vidx"}));
  remove_vector_index_files(db(), "t", "v");  // nothing left: still fine
}

// Each staging cleanup targets one pattern: *.blob.tmp in blobs, even with an empty stem;
// *.wal.bridge.tmp in wal; and paged-sort-*.run and paged-merge-*.run in indexes/tmp. Nearby names
// such as x.tmp, 000004.wal.tmp, mine.run and a run name with an extra suffix stay.
TEST_F(CleanupTest, StagingFilesGo) {
  touch("blobs", {".blob.tmp", "01J.blob.tmp", "01J.blob", "x.tmp"});
  touch("wal", {"000003.wal.bridge.tmp", "000003.wal", "000004.wal.tmp"});
  ::mkdir((sub("indexes") + "/tmp").c_str(), 0777);
  touch("indexes/tmp",
        {"paged-sort-01J.run", "paged-merge-01K.run", "paged-sort-01J.run.x", "mine.run"});
  cleanup_blob_staging(db());
  cleanup_wal_bridge_staging(db());
  cleanup_index_scratch(db());
  EXPECT_EQ(ls("blobs"), (Names{"01J.blob", "x.tmp"}));
  EXPECT_EQ(ls("wal"), (Names{"000003.wal", "000004.wal.tmp"}));
  EXPECT_EQ(ls("indexes/tmp"), (Names{"mine.run", "paged-sort-01J.run.x"}));
}

// For a database path that does not exist, every routine except cleanup_orphans returns normally,
// while cleanup_orphans reports an Io error.
TEST(Cleanup, QuietFunctionsTolerateMissingDirectories) {
  TempDir tmp;
  const std::string db = tmp.file("nothing-here");
  const std::vector<schema::TableSchema> tables = {
      table_with_secondary("t", "c"), table_with_text("t", "d"), table_with_vector("t", "v")};
  cleanup_primary_run_orphans(db);
  cleanup_orphan_sidx(db, tables);
  cleanup_orphan_tidx(db, tables);
  cleanup_orphan_vidx(db, tables);
  cleanup_vector_run_orphans(db, "t", "v", {});
  remove_vector_index_files(db, "t", "v");
  cleanup_blob_staging(db);
  cleanup_wal_bridge_staging(db);
  cleanup_index_scratch(db);
  // The temporary root stays empty, so none of the calls created the missing database directory.
  EXPECT_EQ(list_dir(tmp.path()), Names{});
  EXPECT_EQ(error_of([&] { cleanup_orphans(db, manifest_with({}, 1, 1)); })->kind(), ErrorKind::Io);
}

}  // namespace cleanup_test
}  // namespace
}  // namespace vorlakdb::db
