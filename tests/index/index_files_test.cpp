/*
 * Tests the naming and publication helpers for index files. They cover how a table and column
 * become a fixed-length stem, where each index kind's file and run manifest live, how run file
 * names embed a level and a fresh ULID, and how text counts fold into a manifest's two auxiliary
 * numbers. The publication tests write a manifest, load it back with the same kind, identity and
 * generation, and check that the directory holds nothing but the published files. Fault injection
 * on rename, fsync and unlink shows what stays on disk after each failure, and the last tests show
 * that unsafe run names and an empty identity are refused.
 */
#include "index/index_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::db {
namespace {
namespace index_files_test {

using platform::FaultInjector;
using platform::Op;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using run_manifest::PrimaryRunManifest;
using run_manifest::PrimaryRunMeta;
using testing::error_of;
using testing::FaultGuard;
using testing::file_exists;
using testing::list_dir;
using testing::TempDir;

using Names = std::vector<std::string>;

// The stem is eight characters even for two empty names, and vector indexes use the same stem as
// the other kinds.
TEST(IndexNames, StemIsTheCrcOfTableZeroColumn) {
  EXPECT_EQ(index_stem("t", "c"), "7802297c");
  EXPECT_EQ(index_stem("docs", "body"), "23498ba8");
  // No length prefixes, but the zero byte keeps the split apart.
  EXPECT_NE(index_stem("ab", "c"), index_stem("a", "bc"));
  EXPECT_EQ(index_stem("", "").size(), 8u);
  EXPECT_EQ(vidx_stem("t", "c"), "7802297c");
}

// Secondary and text files go under indexes/ and vector files under vectors/; a trailing slash on
// the database path does not double the separator.
TEST(IndexNames, PathsOfIndexFilesAndManifests) {
  EXPECT_EQ(sidx_path("/db", "t", "c"), "/db/indexes/7802297c.sidx");
  EXPECT_EQ(sidx_manifest_path("/db", "t", "c"), "/db/indexes/7802297c.sidx.runs");
  EXPECT_EQ(tidx_path("/db", "t", "c"), "/db/indexes/7802297c.tidx");
  EXPECT_EQ(tidx_manifest_path("/db", "t", "c"), "/db/indexes/7802297c.tidx.runs");
  EXPECT_EQ(vidx_path("/db", "t", "c"), "/db/vectors/7802297c.vidx");
  EXPECT_EQ(vidx_manifest_path("/db", "t", "c"), "/db/vectors/7802297c.vidx.runs");
  EXPECT_EQ(sidx_path("rel/db/", "docs", "body"), "rel/db/indexes/23498ba8.sidx");
  // Names with path characters reach the file system only through the hash.
  EXPECT_EQ(sidx_path("/db", "../../etc", "a/b\\c"),
            "/db/indexes/" + index_stem("../../etc", "a/b\\c") + ".sidx");
}

// Whether `name` is `prefix`, a 26-character upper-case ULID, `suffix`.
bool matches_run_name(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // Checking the total length first makes the ULID span exact and keeps substr in range.
  if (name.size() != prefix.size() + util::kUlidTextLength + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string ulid = name.substr(prefix.size(), util::kUlidTextLength);
  std::optional<util::Ulid> parsed = util::ulid_from_text(ulid);
  // The round trip accepts only text that the ULID parser reads and prints back unchanged.
  return parsed.has_value() && util::ulid_to_text(*parsed) == ulid;
}

// Two calls with the same arguments give different names because each carries a fresh ULID. The
// level is written in decimal after L, from L0 to L255, and vector run names carry no level.
TEST(IndexNames, RunFileNames) {
  const std::string a = sidx_run_filename("t", "c", 0);
  const std::string b = sidx_run_filename("t", "c", 0);
  EXPECT_TRUE(matches_run_name(a, "7802297c-L0-", ".sidx.run")) << a;
  EXPECT_NE(a, b);
  const std::string t = tidx_run_filename("t", "c", 255);
  EXPECT_TRUE(matches_run_name(t, "7802297c-L255-", ".tidx.run")) << t;
  const std::string l7 = sidx_run_filename("t", "c", 7);
  EXPECT_TRUE(matches_run_name(l7, "7802297c-L7-", ".sidx.run")) << l7;
  const std::string v = vidx_run_filename("t", "c");
  EXPECT_TRUE(matches_run_name(v, "7802297c-", ".vidx.run")) << v;
  EXPECT_NE(v, vidx_run_filename("t", "c"));
}

// Each pair of counts folds as base minus removed plus added, with the subtraction floored at zero
// and the addition saturating. For example, 10 - 3 + 4 = 11 and 100 - 30 + 40 = 110. In the third
// case 2 - 5 floors to 0, so 7 remains. In the last case UINT64_MAX + 5 and (UINT64_MAX - 1) + 2
// both stop at UINT64_MAX.
TEST(TextManifestAux, FoldsTheDeltaWithSaturation) {
  struct Case {
    TextIndexCounts counts;
    std::array<uint64_t, 2> aux;
  };
  const std::vector<Case> cases = {
      {{10, 3, 4, 100, 30, 40}, {11, 110}},
      {{0, 0, 0, 0, 0, 0}, {0, 0}},
      // More removed than the base holds: the live delta's counts alone.
      {{2, 5, 7, 20, 50, 70}, {7, 70}},
      {{UINT64_MAX, 0, 5, UINT64_MAX - 1, 0, 2}, {UINT64_MAX, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_manifest_aux(c.counts), c.aux);
  }
}

// A base file at level 255 followed by one L0 run; the load must return them in this order.
std::vector<DerivedRunMeta> sample_runs() {
  return {{"7802297c.sidx", 255, 4096, 3},
          {"7802297c-L0-01J0000000000000000000000000.sidx.run", 0, 100, 5}};
}

// Names other than the published files in a directory: pending leftovers.
Names stray_files(const std::string& dir, const Names& published) {
  Names out;
  for (const std::string& name : list_dir(dir)) {
    if (std::find(published.begin(), published.end(), name) == published.end()) out.push_back(name);
  }
  return out;
}

// Loading checks kind, table, column and generation. A secondary manifest carries zero aux values,
// and after publishing only the manifest itself is in indexes/, with no pending file left.
TEST(PublishSecondaryManifest, WritesTheRunsInOrder) {
  TempDir tmp;
  const std::string db = tmp.path();
  publish_secondary_manifest(db, "t", "c", 5, sample_runs());
  DerivedRunManifest loaded = DerivedRunManifest::load(sidx_manifest_path(db, "t", "c"),
                                                       DerivedKind::Secondary, "t", "c", 5);
  EXPECT_EQ(loaded.runs, sample_runs());
  EXPECT_EQ(loaded.aux, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_EQ(list_dir(db + "/indexes"), Names{"7802297c.sidx.runs"});

  // Republishing replaces it.
  publish_secondary_manifest(db, "t", "c", 6, {});
  loaded = DerivedRunManifest::load(sidx_manifest_path(db, "t", "c"), DerivedKind::Secondary, "t",
                                    "c", 6);
  EXPECT_TRUE(loaded.runs.empty());
}

TEST(PublishTextManifest, RecordsTheFoldedCounts) {
  TempDir tmp;
  const std::string db = tmp.path();
  std::vector<DerivedRunMeta> runs = {{"23498ba8.tidx", 255, 10, 2}};
  // The counts are folded at publication, so the manifest stores the two results, not the six
  // inputs.
  publish_text_manifest(db, "docs", "body", 2, runs, {10, 3, 4, 100, 30, 40});
  DerivedRunManifest loaded = DerivedRunManifest::load(tidx_manifest_path(db, "docs", "body"),
                                                       DerivedKind::Text, "docs", "body", 2);
  EXPECT_EQ(loaded.runs, runs);
  EXPECT_EQ(loaded.aux, (std::array<uint64_t, 2>{11, 110}));
}

// An empty run list still writes primary.runs, so having no runs is distinct from a missing
// manifest.
TEST(PublishPrimaryRunManifest, PublishesEvenAnEmptyList) {
  TempDir tmp;
  const std::string db = tmp.path();
  publish_primary_run_manifest(db, 9, {});
  EXPECT_TRUE(PrimaryRunManifest::load(db + "/indexes", 9).runs.empty());
  std::vector<PrimaryRunMeta> runs = {{"primary.pidx", 255, 48, 9},
                                      {"primary-L0-X.pidx.run", 0, 64, 9}};
  publish_primary_run_manifest(db, 10, runs);
  EXPECT_EQ(PrimaryRunManifest::load(db + "/indexes", 10).runs, runs);
  EXPECT_EQ(list_dir(db + "/indexes"), Names{"primary.runs"});
}

// The entry with an empty name is memory-only and is dropped. Each file-backed entry is stored at
// level 0 whatever level it had (255 and 3 here), and `published` receives the generation, 7.
TEST(PublishVectorManifest, ListsFileBackedRunsAtLevelZero) {
  TempDir tmp;
  const std::string db = tmp.path();
  std::optional<uint64_t> published;
  std::vector<DerivedRunMeta> mapped = {
      {"7802297c.vidx", 255, 500, 4},
      {"", 0, 0, 6},
      {"7802297c-01J0000000000000000000000000.vidx.run", 3, 70, 7}};
  publish_vector_manifest(db, "t", "c", 7, mapped, published);
  EXPECT_EQ(published, 7u);
  DerivedRunManifest loaded =
      DerivedRunManifest::load(vidx_manifest_path(db, "t", "c"), DerivedKind::Vector, "t", "c", 7);
  EXPECT_EQ(loaded.runs, (std::vector<DerivedRunMeta>{
                             {"7802297c.vidx", 0, 500, 4},
                             {"7802297c-01J0000000000000000000000000.vidx.run", 0, 70, 7}}));
  EXPECT_EQ(loaded.aux, (std::array<uint64_t, 2>{0, 0}));
}

// When no entry is file-backed, the manifest file is removed and `published` is reset to nullopt;
// a later call finds no file to remove and still succeeds.
TEST(PublishVectorManifest, WithoutFileBackedRunsRemovesTheManifest) {
  TempDir tmp;
  const std::string db = tmp.path();
  std::optional<uint64_t> published;
  publish_vector_manifest(db, "t", "c", 3, std::vector<DerivedRunMeta>{{"7802297c.vidx", 0, 5, 3}},
                          published);
  ASSERT_TRUE(file_exists(vidx_manifest_path(db, "t", "c")));
  const std::vector<DerivedRunMeta> memory_only = {{"", 0, 0, 4}};
  publish_vector_manifest(db, "t", "c", 4, memory_only, published);
  EXPECT_EQ(published, std::nullopt);
  EXPECT_FALSE(file_exists(vidx_manifest_path(db, "t", "c")));
  // Already gone: still fine.
  publish_vector_manifest(db, "t", "c", 5, {}, published);
  EXPECT_EQ(published, std::nullopt);
}

// After a failed rename, `published` keeps the old value 2 and no file, pending or final, is left
// in vectors/.
TEST(PublishVectorManifest, MarkChangesOnlyAsTheDiskDoes) {
  TempDir tmp;
  const std::string db = tmp.path();
  std::optional<uint64_t> published = 2;
  const std::vector<DerivedRunMeta> mapped = {{"7802297c.vidx", 0, 5, 3}};
  {
    FaultGuard guard;
    FaultInjector::fail_nth(Op::Rename, 1, EIO);
    std::optional<Error> error =
        error_of([&] { publish_vector_manifest(db, "t", "c", 3, mapped, published); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
  }
  EXPECT_EQ(published, 2u);
  // With an empty published list every name in the directory counts, so this checks that vectors/
  // is empty.
  EXPECT_EQ(stray_files(db + "/vectors", {}), Names{});

  publish_vector_manifest(db, "t", "c", 3, mapped, published);
  EXPECT_EQ(published, 3u);
  {
    FaultGuard guard;
    // The unlink fails with EACCES, and the error keeps that OS code.
    FaultInjector::fail_nth(Op::Unlink, 1, EACCES);
    std::optional<Error> error =
        error_of([&] { publish_vector_manifest(db, "t", "c", 4, {}, published); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->io_error().code(), EACCES);
  }
  // Cleared although the removal failed.
  EXPECT_EQ(published, std::nullopt);
  EXPECT_TRUE(file_exists(vidx_manifest_path(db, "t", "c")));
}

// Run names join directory paths when an index is loaded: names that could
// leave the directory or be cut short are refused before anything is
// written, and the previous manifest stays.
TEST(Publication, RefusesUnsafeRunNames) {
  const std::string derived =
      "invalid argument: derived run manifest: invalid identity or filename";
  const std::string primary = "invalid argument: primary run manifest: invalid run filename";
  // The names cover the empty name, dot and dot-dot, both slash kinds, a parent-directory prefix
  // and an embedded NUL, which the explicit length keeps in the string.
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../x.sidx.run"), std::string("a\\b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    TempDir tmp;
    const std::string db = tmp.path();
    // Generation-1 manifests of all four kinds are published first, so the test can show that each
    // survives a refused generation-2 publication.
    publish_secondary_manifest(db, "t", "c", 1, sample_runs());
    publish_text_manifest(db, "t", "c", 1, {}, {});
    publish_primary_run_manifest(db, 1, {});
    std::optional<uint64_t> published;
    publish_vector_manifest(db, "t", "c", 1,
                            std::vector<DerivedRunMeta>{{"7802297c.vidx", 0, 1, 1}}, published);
    const Names indexes = list_dir(db + "/indexes");
    const Names vectors = list_dir(db + "/vectors");

    // Each bad name follows a valid one, so one bad entry is enough to refuse the whole list.
    const std::vector<DerivedRunMeta> runs = {{"ok.sidx.run", 0, 1, 2}, {bad, 0, 1, 2}};
    std::optional<Error> e = error_of([&] { publish_secondary_manifest(db, "t", "c", 2, runs); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), derived);
    e = error_of([&] { publish_text_manifest(db, "t", "c", 2, runs, {}); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), derived);
    e = error_of([&] {
      publish_primary_run_manifest(db, 2, std::vector<PrimaryRunMeta>{{bad, 0, 1, 2}});
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), primary);
    if (!bad.empty()) {  // an empty name is a run without a file here
      e = error_of([&] { publish_vector_manifest(db, "t", "c", 2, runs, published); });
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->display(), derived);
      // The refused vector publication leaves the mark at the generation already on disk.
      EXPECT_EQ(published, 1u);
    }
    // Both listings match the ones taken before the refused calls, so no pending file was left
    // behind.
    EXPECT_EQ(list_dir(db + "/indexes"), indexes);
    EXPECT_EQ(list_dir(db + "/vectors"), vectors);
    EXPECT_EQ(DerivedRunManifest::load(sidx_manifest_path(db, "t", "c"), DerivedKind::Secondary,
                                       "t", "c", 1)
                  .runs,
              sample_runs());
  }
}

// An empty table or column is refused with the same message as a bad run name, and the indexes
// directory is not even created.
TEST(Publication, RefusesAnEmptyIdentity) {
  TempDir tmp;
  for (const auto& identity : {std::pair{"", "c"}, std::pair{"t", ""}}) {
    std::optional<Error> e = error_of(
        [&] { publish_secondary_manifest(tmp.path(), identity.first, identity.second, 1, {}); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), "invalid argument: derived run manifest: invalid identity or filename");
  }
  EXPECT_FALSE(file_exists(tmp.file("indexes")));
}

// A failed rename leaves the old manifest and no pending file; a failed
// directory sync after the rename is an error although the new manifest is
// in place.
TEST(Publication, RenameAndDirectorySyncFailures) {
  TempDir tmp;
  const std::string db = tmp.path();
  const std::string target = sidx_manifest_path(db, "t", "c");
  publish_secondary_manifest(db, "t", "c", 1, {});
  publish_primary_run_manifest(db, 1, {});
  {
    FaultGuard guard;
    FaultInjector::fail_nth(Op::Rename, 1, EIO);
    EXPECT_EQ(error_of([&] { publish_secondary_manifest(db, "t", "c", 2, sample_runs()); })->kind(),
              ErrorKind::Io);
    // The fault is armed again before the primary call, so each publication meets a failing
    // rename.
    FaultInjector::fail_nth(Op::Rename, 1, EIO);
    EXPECT_EQ(error_of([&] { publish_primary_run_manifest(db, 2, {}); })->kind(), ErrorKind::Io);
  }
  // Both manifests still load at generation 1, and the directory holds only them, with no pending
  // files.
  EXPECT_EQ(DerivedRunManifest::load(target, DerivedKind::Secondary, "t", "c", 1).generation, 1u);
  EXPECT_EQ(PrimaryRunManifest::load(db + "/indexes", 1).generation, 1u);
  EXPECT_EQ(list_dir(db + "/indexes"), (Names{"7802297c.sidx.runs", "primary.runs"}));

  {
    FaultGuard guard;
    FaultInjector::fail_nth(Op::Fsync, 2, EIO);  // the pending file's sync, then the directory's
    std::optional<Error> e =
        error_of([&] { publish_secondary_manifest(db, "t", "c", 3, sample_runs()); });
    ASSERT_TRUE(e.has_value());
    // The error text carries the OS message and errno 5 for EIO.
    EXPECT_EQ(e->display(), "io error: Input/output error (os error 5)");
    FaultInjector::fail_nth(Op::Fsync, 2, EIO);
    e = error_of([&] { publish_primary_run_manifest(db, 3, {}); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Io);
  }
  // The generation-3 manifest loads with the new runs despite the reported error, so a failed
  // publication cannot be taken to mean the old manifest is still in place.
  EXPECT_EQ(DerivedRunManifest::load(target, DerivedKind::Secondary, "t", "c", 3).runs,
            sample_runs());
  EXPECT_EQ(PrimaryRunManifest::load(db + "/indexes", 3).generation, 3u);
}

}  // namespace index_files_test
}  // namespace
}  // namespace vorlakdb::db
