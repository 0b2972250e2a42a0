// Salvage end to end: a healthy database of every feature and damaged
// copies of it are salvaged into new directories, which must open, check
// clean and hold every row that survived; the destination rules, the locks
// and the cleanup after a failure.
#include "check/salvage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "db/open.h"
#include "db/shared.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "sql/dispatch.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "support/helpers.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::repair {
namespace {
namespace salvage_test {

using testing::TempDir;
// "table/id" -> the record rendered as text.
using Rows = std::map<std::string, std::string>;

// Each field becomes name=value, with the value's debug text, and the cells are sorted before
// joining. The result therefore does not depend on the order in which the record yields its
// fields. Fields v and code give "code=…;v=…;", with a trailing ";" after every cell.
std::string render(const db::Record& record) {
  std::vector<std::string> cells;
  for (const auto& [name, value] : record) cells.push_back(std::string(name) + "=" + value.debug());
  std::sort(cells.begin(), cells.end());
  std::string out;
  for (const std::string& cell : cells) out += cell + ";";
  return out;
}

// Every live record of every table, through a read-only open.
Rows rows_of(const std::string& path) {
  // The read-only open lets the fixture read the source without getting in the way of a salvage;
  // the locked-source test relies on this.
  db::OpenedDb opened = db::open_read_only(path);
  Rows out;
  db::Txn txn = opened.db.begin();
  // Tables come from the opened catalog, so an empty table adds no key, and rows of a table the
  // catalog does not own are never listed. Keys are "table/id", so the same id in two tables gives
  // two entries.
  for (const schema::TableSchema& table : opened.db.shared()->state.read()->catalog.tables) {
    for (const db::RecordRow& row : txn.scan(table.name)) out[table.name + "/" + row.first] = render(row.second);
  }
  return out;
}

// Salvage builds under a name ending in kStagingSuffix beside the destination, so after a success
// or a failure this list must be empty.
std::vector<std::string> partial_dirs(const std::string& parent) {
  return testing::names_ending(parent, std::string(kStagingSuffix));
}

// The source, the parent of the destinations, and a scratch directory for
// the check's temporary files.
class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check's temporary files go to scratch_, outside dir_. DestinationRules lists dir_
    // exactly and would otherwise see them. The third argument overwrites any TMPDIR already set.
    ASSERT_EQ(setenv("TMPDIR", scratch_.path().c_str(), 1), 0);
    source_ = dir_.path() + "/db";
    parent_ = dir_.path() + "/out";
    // Only the parent is made here: salvage does not create missing parents, as the
    // "/missing/copy" case shows.
    std::filesystem::create_directories(parent_);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Tests that salvage twice pass another name, because an existing destination is refused.
  std::string dest(const std::string& name = "copy") const { return parent_ + "/" + name; }

  // Salvages the source into `dest()` and checks what every salvage must
  // give: a copy that checks clean, no staging directory, the source
  // unchanged, and a report whose counts add up to the rows it saw.
  SalvageReport salvaged() {
    // Snapshotting the source's files before and after proves that salvage only reads it.
    const auto before = testing::snapshot_files(source_);
    SalvageReport report = salvage(source_, dest());
    EXPECT_EQ(testing::snapshot_files(source_), before) << "salvage changed the source";
    EXPECT_TRUE(partial_dirs(parent_).empty());
    // The destination's lock file stays beside it after a successful salvage.
    EXPECT_TRUE(std::filesystem::exists(dest() + std::string(kDestinationLockSuffix)));
    const check::CheckReport checked = check::check(dest());
    EXPECT_EQ(checked.errors, std::vector<std::string>{});
    EXPECT_EQ(checked.warnings, std::vector<std::string>{});
    // The copy must hold exactly the records the report says were recovered; deleted and skipped
    // ones are counted apart.
    EXPECT_EQ(rows_of(dest()).size(), report.recovered_records);
    return report;
  }

  // dir_ holds the source and the parent of the destinations; scratch_ is a separate directory,
  // used only through TMPDIR.
  TempDir dir_;
  TempDir scratch_;
  std::string source_;
  std::string parent_;
};

std::vector<std::string> table_names(const std::string& path) {
  std::vector<std::string> out;
  // Names are taken in catalog order, and reports are compared with this vector, so the order
  // matters as well as the set.
  const manifest::Manifest m = testing::load_manifest(path);
  for (const schema::TableSchema& t : m.catalog->tables) out.push_back(t.name);
  return out;
}

// ---------------------------------------------------------------------------
// A healthy source

TEST_F(SalvageTest, HealthyDatabaseOfEveryFeatureIsCopiedWhole) {
  // The sample database has, among others, the tables p, c, s and docs, deleted rows, and an entry
  // left under the name 'old'.
  testing::build_database(source_);
  const Rows rows = rows_of(source_);
  const manifest::Manifest source_manifest = testing::load_manifest(source_);

  // salvaged() already checks the copy clean and the source untouched; the rest of this test
  // checks what the copy carries over.
  const SalvageReport report = salvaged();
  EXPECT_EQ(rows_of(dest()), rows);
  EXPECT_EQ(report.tables, table_names(source_));
  EXPECT_EQ(report.recovered_records, rows.size());
  EXPECT_EQ(report.deleted_records, 2u);  // p2 and c2
  EXPECT_EQ(report.skipped, 0u);
  // The entry under 'old' is neither recovered nor counted as skipped; it shows up only as this
  // note.
  EXPECT_EQ(report.notes, std::vector<std::string>{
                              "1 entry for 'old' skipped: not owned by the catalog (dropped table, or "
                              "written before the current one of that name)"});
  // Only lower bounds are checked, since the number of files the sample leaves is not fixed here.
  EXPECT_GE(report.segments_scanned, 2u);
  EXPECT_GE(report.wal_files_scanned, 1u);

  db::OpenedDb copy = db::open_entry(dest().c_str(), nullptr);
  // The foreign keys, the indexes and the identity sequence came along.
  const std::optional<schema::TableSchema> c = copy.db.table_schema("c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->foreign_keys, testing::table_of(source_, "c").foreign_keys);
  EXPECT_EQ(copy.db.table_schema("p")->indexes, testing::table_of(source_, "p").indexes);
  // The high-water mark of s's identity may grow in the copy but never fall, so new values cannot
  // repeat old ones.
  EXPECT_GE(testing::load_manifest(dest()).identity_high_water.at("s"),
            source_manifest.identity_high_water.at("s"));
  const std::vector<db::TextHit> hits = copy.db.search_text("docs", "body", "quick", 10, std::nullopt);
  EXPECT_EQ(hits.size(), 2u);
  // error_text yields "no error" only when the call does not throw, so not equal means the insert
  // was refused.
  EXPECT_NE(testing::error_text([&] { copy.db.query("INSERT INTO p (id, code) VALUES ('p9', 'a')"); }),
            "no error")
      << "the unique index on p.code must hold in the copy";
  EXPECT_NE(testing::error_text([&] { copy.db.query("INSERT INTO c (id, parent) VALUES ('c9', 'nope')"); }),
            "no error")
      << "the foreign key must hold in the copy";
  // The new row's n is drawn from the copied sequence and must exceed the source's high-water
  // mark.
  copy.db.query("INSERT INTO s (label) VALUES ('five')");
  const sql::exec::QueryOutput out = copy.db.query("SELECT n FROM s WHERE label = 'five'");
  ASSERT_EQ(out.rows().rows.size(), 1u);
  EXPECT_GT(out.rows().rows[0][0].as_int64(), source_manifest.identity_high_water.at("s"));
}

// A schema change the source journalled but never finished is not applied
// to the copy, which has the source catalog's tables and rows; the first
// note names the change, or says the journal could not be read.
TEST_F(SalvageTest, PendingSchemaChangeIsNamedInTheFirstNote) {
  testing::build_database(source_);
  const Rows rows = rows_of(source_);
  const std::string skip_note =
      "1 entry for 'old' skipped: not owned by the catalog (dropped table, or written before the "
      "current one of that name)";
  // Saving the intent writes ddl.json into the source as an unfinished rename. Salvage must only
  // name it in a note, never apply it.
  const ddl::DdlIntent rename{ddl::RenameTable{"docs", "documents"}};
  ASSERT_TRUE(rename.save(source_).ok());
  SalvageReport report = salvaged();
  EXPECT_EQ(report.notes, (std::vector<std::string>{"ddl.json: pending schema change not applied to the "
                                                    "copy (ALTER TABLE docs RENAME TO documents)",
                                                    skip_note}));
  EXPECT_EQ(table_names(dest()), table_names(source_));
  EXPECT_EQ(rows_of(dest()), rows);

  // A lone "{" makes ddl.json unparsable. The second salvage goes to "other" because the first
  // destination now exists.
  testing::spit(source_ + "/ddl.json", "{");
  report = salvage(source_, dest("other"));
  // The unreadable-journal note still comes first, and the skip note follows it.
  ASSERT_EQ(report.notes.size(), 2u);
  EXPECT_TRUE(report.notes[0].starts_with(
      "ddl.json: unreadable, a pending schema change may be missing from the copy (corrupt database: "
      "invalid ddl.json: "))
      << report.notes[0];
  EXPECT_EQ(report.notes[1], skip_note);
  EXPECT_EQ(rows_of(dest("other")), rows);
}

TEST_F(SalvageTest, SourceWithoutSegmentsOrWalGivesEveryTableEmpty) {
  testing::build_database(source_);
  // With segments and WAL gone but the catalog still there, salvage still succeeds, and every
  // table is created empty.
  std::filesystem::remove_all(source_ + "/segments");
  std::filesystem::remove_all(source_ + "/wal");
  const SalvageReport report = salvage(source_, dest());
  EXPECT_EQ(report.tables, table_names(source_));
  // Summing the counts checks that all three are zero at once.
  EXPECT_EQ(report.recovered_records + report.deleted_records + report.skipped, 0u);
  EXPECT_EQ(report.segments_scanned + report.wal_files_scanned, 0u);
  EXPECT_TRUE(report.notes.empty());
  EXPECT_TRUE(rows_of(dest()).empty());
  EXPECT_TRUE(check::check(dest()).errors.empty());
}

// ---------------------------------------------------------------------------
// Damaged sources

struct Damage {
  // Used to name the test instance, after its characters are sanitized.
  const char* name;
  // Damages the closed source at `path`.
  std::function<void(const std::string& path)> apply;
  // Rows of the healthy source that the copy must lack, and rows it holds
  // with other contents (an older version).
  std::set<std::string> lost;
  // Keys of rows whose copied contents must differ from the healthy ones.
  std::set<std::string> changed;
  // The exact number of records the report must count as skipped.
  uint64_t skipped = 0;
  // A text that some note must contain.
  std::string note;
};

// Takes the last name that names_ending returns as the newest WAL file.
std::string newest_wal(const std::string& path) {
  const std::vector<std::string> wals = testing::names_ending(path + "/wal", ".wal");
  EXPECT_FALSE(wals.empty());
  return path + "/wal/" + wals.back();
}

const Damage kDamages[] = {
    {"torn wal tail",
     [](const std::string& path) {
       const std::string wal = newest_wal(path);
       // Cutting the last 3 bytes tears the final WAL entry. The copy keeps everything before it,
       // so d2 falls back to its earlier body.
       std::filesystem::resize_file(wal, std::filesystem::file_size(wal) - 3);
     },
     {},
     {"docs/d2"},  // its last update is gone: the older body comes back
     0,
     "torn tail at offset"},
    {"blob files gone",
     [](const std::string& path) {
       // Every blob file goes. d1 and d3 keep their entries but their payloads no longer decode,
       // hence 2 skipped.
       for (const std::string& name : testing::list_dir(path + "/blobs")) {
         std::filesystem::remove(path + "/blobs/" + name);
       }
     },
     {"docs/d1", "docs/d3"},
     {},
     2,
     "docs/d1: undecodable payload ("},
    {"both manifest copies unreadable",
     [](const std::string& path) {
       // Both manifest copies fail to read, yet catalog.json still gives the schema, so no row is
       // lost. The no-schema test adds the removal of catalog.json.
       testing::flip_byte(path + "/manifest", 20);
       testing::flip_byte(path + "/manifest.prev", 20);
     },
     {},
     {},
     0,
     ""},
    {"catalog.json gone",
     [](const std::string& path) { std::filesystem::remove(path + "/catalog.json"); },
     {},
     {},
     0,
     ""},
    {"derived index files damaged",
     [](const std::string& path) {
       // Index files are derived, so turning every regular file in indexes into junk must lose
       // nothing. Subdirectories are left alone.
       for (const std::string& name : testing::list_dir(path + "/indexes")) {
         if (std::filesystem::is_regular_file(path + "/indexes/" + name)) testing::spit(path + "/indexes/" + name, "junk");
       }
     },
     {},
     {},
     0,
     ""},
};

// The parameterized fixture reuses SalvageTest's SetUp, TearDown and salvaged().
class SalvageDamage : public SalvageTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(SalvageDamage, CopyChecksCleanAndHoldsEveryRowThatSurvived) {
  const Damage& damage = GetParam();
  testing::build_database(source_);
  // The healthy rows are read before the damage, as the reference for every key.
  const Rows healthy = rows_of(source_);
  damage.apply(source_);

  const SalvageReport report = salvaged();
  const Rows copied = rows_of(dest());
  // Each healthy key must be absent, present with different contents, or present unchanged,
  // according to the case's sets.
  for (const auto& [key, row] : healthy) {
    if (damage.lost.contains(key)) {
      EXPECT_FALSE(copied.contains(key)) << key;
    } else if (damage.changed.contains(key)) {
      ASSERT_TRUE(copied.contains(key)) << key;
      EXPECT_NE(copied.at(key), row) << key;
    } else {
      ASSERT_TRUE(copied.contains(key)) << key;
      EXPECT_EQ(copied.at(key), row) << key;
    }
  }
  // Salvage must never invent a row that the healthy source did not hold.
  for (const auto& [key, row] : copied) EXPECT_TRUE(healthy.contains(key)) << "came from nowhere: " << key;
  EXPECT_EQ(report.skipped, damage.skipped);
  if (!std::string(damage.note).empty()) {
    EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(),
                            [&](const std::string& n) { return n.find(damage.note) != std::string::npos; }))
        << ::testing::PrintToString(report.notes);
  }
}

// Test names may hold only letters, digits and underscores, so "torn wal tail" becomes
// "torn_wal_tail".
INSTANTIATE_TEST_SUITE_P(Cases, SalvageDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A segment entry damaged in the middle of its file: what comes before it
// is kept, it and everything after it in that file are lost.
TEST_F(SalvageTest, CorruptSegmentEntryLosesItAndTheRestOfItsFile) {
  {
    // The checkpoint writes all five rows of t into one segment file, which the test then damages
    // directly.
    db::OpenedDb opened = db::open_entry(source_.c_str(), nullptr);
    opened.db.query("CREATE TABLE t (v int)");
    opened.db.query("INSERT INTO t (id, v) VALUES ('r1', 1), ('r2', 2), ('r3', 3), ('r4', 4), ('r5', 5)");
    opened.db.checkpoint();
  }
  const std::vector<std::string> segments = testing::names_ending(source_ + "/segments", ".seg");
  ASSERT_EQ(segments.size(), 1u);
  const std::string file = source_ + "/segments/" + segments[0];
  // Each element pairs an entry's byte offset in the file with its table and id, in file order.
  const auto entries = testing::segment_entries(file);
  // The size serves as "not found"; the ASSERT below stops the test if r3 has no entry.
  size_t victim = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].second.table == "t" && entries[i].second.id == "r3") victim = i;
  }
  ASSERT_LT(victim, entries.size());
  std::set<std::string> lost;
  // Every entry from the victim to the end of the file is expected lost, in whatever order the
  // rows were written.
  for (size_t i = victim; i < entries.size(); ++i) lost.insert(entries[i].second.id);
  // Flipping the byte 6 past the entry's start damages the entry itself, not the one before it.
  testing::flip_byte(file, entries[victim].first + 6);

  const SalvageReport report = salvaged();
  std::set<std::string> kept;
  // Only table t exists, so dropping the two characters "t/" leaves the id.
  for (const auto& [key, row] : rows_of(dest())) kept.insert(key.substr(2));
  std::set<std::string> expected = {"r1", "r2", "r3", "r4", "r5"};
  for (const std::string& id : lost) expected.erase(id);
  EXPECT_EQ(kept, expected);
  const size_t length = std::filesystem::file_size(file);
  // The discarded count is the file length minus the victim's offset. A 400-byte file with the
  // victim at 250 gives "150 bytes discarded after a corrupt entry at offset 250".
  EXPECT_EQ(report.notes.at(0), segments[0] + ": " + std::to_string(length - entries[victim].first) +
                                    " bytes discarded after a corrupt entry at offset " +
                                    std::to_string(entries[victim].first));
}

// A row deleted and compacted away must not come back from an old segment
// file that a cleanup left behind.
TEST_F(SalvageTest, DeletedRowDoesNotComeBackFromAStraySegment) {
  std::string stray_name;
  std::string stray_bytes;
  {
    db::OpenedDb opened = db::open_entry(source_.c_str(), nullptr);
    opened.db.query("CREATE TABLE t (v int)");
    opened.db.query("INSERT INTO t (id, v) VALUES ('keep', 1), ('gone', 2)");
    opened.db.checkpoint();
    const std::vector<std::string> segments = testing::names_ending(source_ + "/segments", ".seg");
    ASSERT_EQ(segments.size(), 1u);
    stray_name = segments[0];
    // The segment's bytes are kept while it still holds 'gone', so they can be written back after
    // compaction removes the file.
    stray_bytes = testing::slurp(source_ + "/segments/" + stray_name);
    opened.db.query("DELETE FROM t WHERE id = 'gone'");
    opened.db.compact();
  }
  // The stray only tests something if compaction really removed the original file.
  ASSERT_FALSE(std::filesystem::exists(source_ + "/segments/" + stray_name));
  testing::spit(source_ + "/segments/" + stray_name, stray_bytes);

  const SalvageReport report = salvaged();
  // 'keep' must survive, while 'gone', which the stray segment still holds, must stay deleted. The
  // report also notes something about it.
  EXPECT_EQ(rows_of(dest()).size(), 1u);
  EXPECT_TRUE(rows_of(dest()).contains("t/keep"));
  EXPECT_EQ(report.recovered_records, 1u);
  EXPECT_FALSE(report.notes.empty());
}

// Without manifests and catalog.json, records cannot be typed. The Corrupt error must come before
// any destination or staging directory exists.
TEST_F(SalvageTest, SourceWithoutAnySchemaFailsBeforeAnythingIsBuilt) {
  testing::build_database(source_);
  testing::flip_byte(source_ + "/manifest", 20);
  testing::flip_byte(source_ + "/manifest.prev", 20);
  std::filesystem::remove(source_ + "/catalog.json");
  const std::optional<Error> error = testing::error_of([&] { salvage(source_, dest()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Corrupt);
  EXPECT_TRUE(error->text().starts_with("salvage requires a readable catalog.json (")) << error->text();
  EXPECT_TRUE(error->text().ends_with("); without the schema records cannot be re-typed")) << error->text();
  EXPECT_FALSE(std::filesystem::exists(dest()));
  EXPECT_TRUE(partial_dirs(parent_).empty());
}

// ---------------------------------------------------------------------------
// Destinations, locks and failures

TEST_F(SalvageTest, DestinationRules) {
  testing::build_database(source_);
  // An empty text means only the error kind is checked.
  struct Case {
    std::string destination;
    ErrorKind kind;
    std::string text;
  };
  // A directory and a plain file both count as existing destinations.
  std::filesystem::create_directories(dest("dir"));
  testing::spit(dest("file"), "x");
  const std::vector<Case> cases = {
      {dest("dir"), ErrorKind::InvalidArgument, "salvage destination already exists: " + dest("dir")},
      {dest("file"), ErrorKind::InvalidArgument, "salvage destination already exists: " + dest("file")},
      {"/", ErrorKind::InvalidArgument, "invalid destination path: /"},
      {parent_ + "/..", ErrorKind::InvalidArgument, "invalid destination path: " + parent_ + "/.."},
      {"", ErrorKind::InvalidArgument, "invalid destination path: "},
      // A last component "." names no new directory: neither the parent
      // nor a directory below it.
      {parent_ + "/.", ErrorKind::InvalidArgument, "invalid destination path: " + parent_ + "/."},
      {dest("newdir") + "/.", ErrorKind::InvalidArgument, "invalid destination path: " + dest("newdir") + "/."},
      {dest("newdir") + "/./", ErrorKind::InvalidArgument, "invalid destination path: " + dest("newdir") + "/./"},
      {parent_ + "/missing/copy", ErrorKind::Io, ""},
  };
  // Every case must fail. The trace names the destination if one does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::optional<Error> error = testing::error_of([&] { salvage(source_, c.destination); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(error->text(), c.text);
    }
  }
  // Refused destinations, even invalid ones such as newdir/., must leave no staging directory
  // behind.
  EXPECT_TRUE(partial_dirs(parent_).empty());
  // Only the lock files of the two existing destinations were made.
  std::vector<std::string> names = testing::list_dir(parent_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "dir.vorlakdb-destination-lock", "file",
                                             "file.vorlakdb-destination-lock"}));
  // Nothing beside the parent either (the source's creation left its lock).
  names = testing::list_dir(dir_.path());
  std::sort(names.begin(), names.end());
  // The check's files went to scratch_ through TMPDIR, so dir_ holds only these three names.
  EXPECT_EQ(names, (std::vector<std::string>{".db.vorlakdb-create-lock", "db", "out"}));
}

TEST_F(SalvageTest, LockedSourceOrDestinationIsRefusedAtOnce) {
  testing::build_database(source_);
  {
    // The open writer holds the source's lock. Salvage must fail before it makes anything in the
    // parent, not even the destination's lock file.
    db::OpenedDb writer = db::open_entry(source_.c_str(), nullptr);
    const std::optional<Error> error = testing::error_of([&] { salvage(source_, dest()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::DatabaseLocked);
    EXPECT_TRUE(testing::list_dir(parent_).empty()) << "nothing may be made beside the destination";
  }
  {
    // Another salvage into the same destination holds its lock.
    platform::File held;
    // Opening the lock file and taking an exclusive non-blocking flock acts as a concurrent
    // salvage. The error's text is then the destination path.
    ASSERT_EQ(platform::open_file(dest() + std::string(kDestinationLockSuffix), O_WRONLY | O_CREAT, 0666, held), 0);
    ASSERT_EQ(::flock(held.fd(), LOCK_EX | LOCK_NB), 0);
    const std::optional<Error> error = testing::error_of([&] { salvage(source_, dest()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::DatabaseLocked);
    EXPECT_EQ(error->text(), dest());
  }
  // A read-only open of the source does not stand in the way.
  db::OpenedDb reader = db::open_read_only(source_);
  salvage(source_, dest());
  EXPECT_TRUE(std::filesystem::exists(dest() + "/VORLAKDB"));
}

TEST_F(SalvageTest, FailedBuildLeavesNoStagingDirectoryAndNoDestination) {
  testing::build_database(source_);
  // The first sync the copy's creation makes fails.
  platform::FaultInjector::fail_nth(platform::Op::Fsync, 1, EIO);
  const std::optional<Error> error = testing::error_of([&] { salvage(source_, dest()); });
  // Resetting before the asserts keeps a failed ASSERT from leaving the injector armed for later
  // tests.
  platform::FaultInjector::reset();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  // The failure removes the staging directory and publishes no destination.
  EXPECT_FALSE(std::filesystem::exists(dest()));
  EXPECT_TRUE(partial_dirs(parent_).empty());
  // Nothing stands in the way of the next attempt.
  salvaged();
}

}  // namespace salvage_test
}  // namespace
}  // namespace vorlakdb::repair
