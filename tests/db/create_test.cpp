/*
 * Tests create_database end to end: the exact files and directories of a fresh database, the
 * CreatedDatabase it hands back (path, options, first manifest, WAL writer, memory governor,
 * creation and database locks), refusals, completion of an interrupted creation, and recovery
 * after an injected failure of each call of each kind of file operation or after a power cut.
 * expect_new_database holds the layout every successful path must reach, and sweep_faults holds
 * the recovery rules shared by all fault kinds. The full_fsync test comes last in its suite
 * because it flips a process-wide flag. A second suite checks that start_created_database turns
 * the created handle into a running Db.
 */
#include "db/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/directory.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "support/helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace create_test {

using platform::FaultInjector;
using platform::Op;
using testing::error_of;
using testing::FaultGuard;
using testing::file_exists;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Names = std::vector<std::string>;

// Compared byte for byte, so the two-space indentation and the absence of a trailing line feed are
// part of the expectation.
constexpr std::string_view kEmptyCatalogJson = "{\n  \"format_version\": 2,\n  \"tables\": []\n}";

// The manifest a fresh creation commits: version 0, WAL file 1 as both the current and the
// required WAL, and a catalog with no tables. It serves both as the expected decoded value and,
// through encode(), as the expected file bytes.
manifest::Manifest expected_first_manifest() {
  manifest::Manifest m;
  m.format_version = 2;
  m.committed_version = 0;
  m.wal_id = 1;
  m.required_wal_id = 1;
  m.catalog = schema::Catalog{};
  return m;
}

// The complete on-disk layout of a database that was just created.
void expect_new_database(const std::string& db) {
  // The vector comparison is order sensitive, so the names are given in byte order (upper case
  // before lower case); no creation journal or temporary file may remain.
  EXPECT_EQ(list_dir(db), (Names{"LOCK", "VORLAKDB", "blobs", "catalog.json", "indexes", "manifest",
                                 "manifest.prev", "segments", "vectors", "wal"}));
  EXPECT_EQ(read_file(db + "/VORLAKDB"), "vorlakdb format_version=2\n");
  // Pins the marker literal itself: "vorlakdb" (8) + space (1) + "format_version=2" (16) + line
  // feed (1) = 26 bytes.
  EXPECT_EQ(read_file(db + "/VORLAKDB").size(), 26u);
  EXPECT_EQ(read_file(db + "/LOCK"), "");
  EXPECT_EQ(read_file(db + "/catalog.json"), kEmptyCatalogJson);
  const std::string manifest_bytes = read_file(db + "/manifest");
  // Checks both directions: the stored bytes are exactly the encoding, and decoding them gives
  // back the same value.
  EXPECT_EQ(manifest_bytes, expected_first_manifest().encode());
  EXPECT_EQ(manifest::Manifest::decode(manifest_bytes), expected_first_manifest());
  // At creation both manifest slots hold the same first manifest.
  EXPECT_EQ(read_file(db + "/manifest.prev"), manifest_bytes);
  EXPECT_EQ(list_dir(db + "/wal"), Names{"000001.wal"});
  EXPECT_EQ(read_file(db + "/wal/000001.wal"), "");
  for (const char* dir : {"segments", "blobs", "indexes", "vectors"}) {
    EXPECT_EQ(list_dir(db + "/" + dir), Names{}) << dir;
  }
}

TEST(CreateDatabase, BuildsTheExactLayoutInMissingParents) {
  TempDir tmp;
  // Two missing parent levels, so creation must make "a" and "a/b" first.
  const std::string db = tmp.file("a/b/db");
  CreatedDatabase created = create_database(db, DbOptions{});
  expect_new_database(db);
  // The creation lock file stays in the parent after creation, named from the last path component.
  EXPECT_EQ(list_dir(tmp.file("a/b")), (Names{".db.vorlakdb-create-lock", "db"}));
  EXPECT_EQ(read_file(tmp.file("a/b/.db.vorlakdb-create-lock")), "");

  EXPECT_EQ(created.path, db);
  EXPECT_EQ(created.options, DbOptions{});
  EXPECT_EQ(created.manifest, expected_first_manifest());
  EXPECT_EQ(created.wal.id(), 1u);
  EXPECT_EQ(created.wal.len(), 0u);
  // The governor's query pool is sized from the default memory options.
  ASSERT_NE(created.governor, nullptr);
  EXPECT_EQ(created.governor->query_pool_bytes(), DbOptions{}.memory.query_pool_bytes);
  // The creation lock stays with the handle until it is released or the handle is started.
  EXPECT_TRUE(created.creation_lock.held());

  // The database lock is held exclusively by the new handle.
  std::optional<Error> locked = error_of([&] { acquire_lock(db, true); });
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->display(), "database is locked by another process: " + db);
  // Releasing only the handle's database lock frees it: nothing else holds it.
  created.lock.release();
  EXPECT_TRUE(acquire_lock(db, false).held());
}

TEST(CreateDatabase, TheWalWriterAppendsToWalFileOne) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  CreatedDatabase created = create_database(db, DbOptions{});
  // The record reaches the file as written, at offset 0 of WAL file 1, once sync_data has run.
  created.wal.append_commit_unflushed("record");
  created.wal.sync_data();
  EXPECT_EQ(read_file(db + "/wal/000001.wal"), "record");
}

TEST(CreateDatabase, InvalidOrReadOnlyOptionsTouchNothing) {
  DbOptions invalid;
  // A zero batch size is rejected by option validation.
  invalid.memory.scan_batch_rows = 0;
  DbOptions read_only;
  read_only.read_only = true;
  struct Case {
    DbOptions options;
    std::string display;
  };
  for (const Case& c :
       {Case{invalid, "invalid argument: memory.scan_batch_rows must be positive"},
        Case{read_only, "invalid argument: cannot create a database in read-only mode"}}) {
    TempDir tmp;
    std::optional<Error> error = error_of([&] { create_database(tmp.file("p/db"), c.options); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), c.display);
    // The temporary directory stays empty, so options are checked before the missing parent "p" is
    // made.
    EXPECT_EQ(list_dir(tmp.path()), Names{});
  }
}

TEST(CreateDatabase, RefusesAnExistingDatabase) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  { CreatedDatabase created = create_database(db, DbOptions{}); }
  const std::string before = read_file(db + "/manifest");
  std::optional<Error> error = error_of([&] { create_database(db, DbOptions{}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "invalid argument: database already exists at " + db);
  // The refused attempt left the manifest byte for byte as it was.
  EXPECT_EQ(read_file(db + "/manifest"), before);
}

// A second creator of the same path runs after the first has finished and
// finds its database.
TEST(CreateDatabase, SecondCreatorWaitsAndFindsTheDatabase) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  CreatedDatabase first = create_database(db, DbOptions{});
  std::optional<Error> error;
  // The second creator blocks on the creation lock that first still holds; the sleep gives it time
  // to reach that wait.
  std::thread second([&] { error = error_of([&] { create_database(db, DbOptions{}); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Only the creation lock is released; first.lock still holds the database lock, yet the error is
  // "already exists", not "locked".
  first.creation_lock.release();
  second.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "invalid argument: database already exists at " + db);
}

TEST(CreateDatabase, CompletesACreationInterruptedAfterTheCatalog) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  // Builds the leftovers of a creation cut short: an exact journal, some subdirectories, a torn
  // WAL file and a stale catalog, but no marker or manifest.
  ASSERT_EQ(::mkdir(db.c_str(), 0777), 0);
  write_file(db + "/.VORLAKDB.creating", "vorlakdb creation journal v1\n");
  for (const char* dir : {"segments", "wal", "vectors", "indexes", "blobs"}) {
    ASSERT_EQ(::mkdir((db + "/" + dir).c_str(), 0777), 0);
  }
  write_file(db + "/wal/000001.wal", "torn");
  write_file(db + "/LOCK", "");
  write_file(db + "/catalog.json", "{\"format_version\": 2, \"tables\": [{\"name\": \"stale\"}]}");
  // The journal lets creation clear the leftovers; the stale table and the torn WAL bytes are gone
  // afterwards.
  CreatedDatabase created = create_database(db, DbOptions{});
  expect_new_database(db);
}

// Fails the nth call of one kind of file operation in a creation, for every
// n until the creation gets through, and checks after each failure that the
// path recovers: without the marker the next creation builds a complete
// database, unless the failure tore the journal itself (then the directory
// is refused and left as it is); with the marker the path already holds a
// complete database.
void sweep_faults(Op op, std::set<std::string>& displays) {
  // n picks which call of op fails; the loop ends once a creation makes fewer than n such calls
  // and succeeds. The bound of 200 turns an endless sweep into a failure.
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u) << "creation never got through";
    SCOPED_TRACE("call " + std::to_string(n));
    TempDir tmp;
    const std::string db = tmp.file("p/db");
    std::optional<Error> error;
    {
      FaultGuard guard;
      // The block ends the guard before any recovery check runs.
      FaultInjector::fail_nth(op, n, EIO);
      error = error_of([&] { create_database(db, DbOptions{}); });
    }
    if (!error.has_value()) {
      expect_new_database(db);
      return;
    }
    // Collected across all sweeps for the checks on error texts at the end of
    // RecoversFromAFailureAtEveryStep.
    displays.insert(error->display());
    if (!marker_exists(db)) {
      const std::string journal = db + "/.VORLAKDB.creating";
      // A journal present with other than its exact bytes means the fault hit its write; such a
      // directory must be refused and its listing left unchanged.
      if (file_exists(journal) && read_file(journal) != "vorlakdb creation journal v1\n") {
        const Names before = list_dir(db);
        std::optional<Error> refused = error_of([&] { create_database(db, DbOptions{}); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->display(),
                  "invalid argument: refusing to initialize non-empty directory without an "
                  "VorlakDB creation journal: " +
                      db);
        EXPECT_EQ(list_dir(db), before);
        continue;
      }
      // Every lock of the failed creation was released.
      CreatedDatabase created = create_database(db, DbOptions{});
      expect_new_database(db);
      continue;
    }
    // With the marker in place the failure came after the rename, so the database is complete and
    // only Io or CommitUnknown may be reported.
    EXPECT_TRUE(error->kind() == ErrorKind::Io || error->kind() == ErrorKind::CommitUnknown)
        << error->display();
    EXPECT_EQ(manifest::Manifest::load(db).manifest, expected_first_manifest());
    EXPECT_EQ(schema::Catalog::load(db + "/catalog.json"), schema::Catalog{});
    EXPECT_TRUE(file_exists(db + "/wal/000001.wal"));
    // The temporary lock is released at the end of the statement, so the next creation meets no
    // held database lock.
    EXPECT_TRUE(acquire_lock(db, false).held());
    std::optional<Error> again = error_of([&] { create_database(db, DbOptions{}); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->display(), "invalid argument: database already exists at " + db);
  }
}

// A power cut right after a creation returned, with every unsynced change
// lost, leaves the whole database, its directory's name included.
TEST(CreateDatabase, SurvivesAPowerCutOnceItReturned) {
  TempDir tmp;
  // The path with missing parents checks that newly made parent directories survive the cut as
  // well.
  for (const std::string& path : {tmp.file("db"), tmp.file("missing/parent/db")}) {
    SCOPED_TRACE(path);
    const testing::PowerCutHarness harness(tmp.path());
    const testing::CutRun run = harness.run(testing::PowerCut{0, {}, 1, 1, /*tear=*/false},
                                            [&path](testing::CutReporter&) {
                                              start_created_database(create_database(path, DbOptions{}));
                                            });
    // An empty failure text means the harness found the expected state after the cut.
    ASSERT_EQ(run.failure, "");
    expect_new_database(path);
  }
}

TEST(CreateDatabase, RecoversFromAFailureAtEveryStep) {
  std::set<std::string> displays;
  // Each op kind gets its own sweep over every call number; displays gathers texts across all of
  // them.
  for (Op op : {Op::Open, Op::Write, Op::Fsync, Op::Rename, Op::Unlink, Op::Mkdir, Op::Flock,
                Op::Stat, Op::Opendir, Op::Readdir, Op::Fstat}) {
    SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)));
    sweep_faults(op, displays);
  }
  // The two uncertain outcomes surfaced with their texts.
  const std::string eio = "Input/output error (os error 5)";
  // For a std::set count is 0 or 1, so each check asserts that this exact text showed up in some
  // sweep.
  EXPECT_EQ(displays.count(
                "commit outcome unknown: database manifest was created, but syncing its directory "
                "failed: " +
                eio),
            1u);
  EXPECT_EQ(displays.count("commit outcome unknown: database marker was renamed into place, but "
                           "syncing its directory failed: io error: " +
                           eio),
            1u);
  EXPECT_EQ(displays.count("io error: " + eio), 1u);
}

// A creation that failed between the marker's rename and the removal of the
// journal leaves a complete database whose journal is still there.
TEST(CreateDatabase, FailedJournalRemovalLeavesACompleteDatabase) {
  TempDir tmp;
  const std::string db = tmp.file("db");
  {
    FaultGuard guard;
    // The only unlink of a creation into a fresh path is the journal's.
    FaultInjector::fail_nth(Op::Unlink, 1, EIO);
    std::optional<Error> error = error_of([&] { create_database(db, DbOptions{}); });
    ASSERT_TRUE(error.has_value());
    // Reported as a plain I/O error, not CommitUnknown, even though the database is already
    // complete.
    EXPECT_EQ(error->display(), "io error: Input/output error (os error 5)");
  }
  EXPECT_TRUE(marker_exists(db));
  EXPECT_EQ(read_file(db + "/.VORLAKDB.creating"), "vorlakdb creation journal v1\n");
}

// Kept last: the flag is process-wide and never cleared.
TEST(CreateDatabase, FullFsyncSetsTheProcessWideFlag) {
  // Holds only if no earlier test in the process set the flag.
  ASSERT_FALSE(durable::full_sync_flag());
  TempDir tmp;
  DbOptions options;
  options.full_fsync = true;
  CreatedDatabase created = create_database(tmp.file("db"), options);
  // The option sets the flag during creation, and the layout is still the normal one.
  EXPECT_TRUE(durable::full_sync_flag());
  expect_new_database(tmp.file("db"));
}

}  // namespace create_test
}  // namespace
}  // namespace vorlakdb::db

namespace vorlakdb::db {
namespace {
namespace create_test {

// The created handle is moved into start_created_database, which takes over its WAL, manifest and
// locks.
TEST(StartCreatedDatabaseTest, ReturnsARunningHandleOfAnEmptyDatabase) {
  testing::TempDir dir;
  const std::string path = dir.file("new/db");
  DbOptions options;
  Db db = start_created_database(create_database(path, options));
  const Shared& shared = *db.shared();
  {
    // The read guard lives only in this scope, so it is dropped before the thread and lock checks.
    auto state = shared.state.read();
    EXPECT_EQ(state->committed_version, 0u);
    EXPECT_TRUE(state->catalog.tables.empty());
    EXPECT_TRUE(state->segments.empty());
    // Segment ids start at 1 in an empty database.
    EXPECT_EQ(state->next_segment_id, 1u);
  }
  // A running handle has its maintenance thread.
  EXPECT_TRUE(db.has_thread(DbThread::Maintenance));
  EXPECT_FALSE(db.has_thread(DbThread::WalGroupSync));  // safe durability
  // The creation lock is released; the database lock is held by the handle.
  EXPECT_THROW(acquire_lock(path, false), Error);
}

}  // namespace create_test
}  // namespace
}  // namespace vorlakdb::db
