// The salvage scan on real databases: rows written through SQL, checkpointed
// into segments or left in the WAL, then files damaged, added or left over
// by the test, and the newest entry of every row, the identity marks and the
// notes the scan gives for them.
#include "check/salvage_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "db/open.h"
#include "sql/dispatch.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "storage/wal.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace vorlakdb::repair {
namespace {
namespace salvage_scan_test {

using Lines = std::vector<std::string>;
using testing::load_manifest;
using testing::names_ending;
using testing::payload_of;
using testing::segment_entries;
using testing::slurp;
using testing::spit;
using testing::table_of;

constexpr const char* kSkipTail =
    "' skipped: not owned by the catalog (dropped table, or written before the current one of "
    "that name)";

// Runs `steps` on the database at `path` (created when missing) and closes
// it: SQL statements, or "checkpoint" / "compact".
void run(const std::string& path, std::initializer_list<std::string> steps) {
  db::OpenedDb opened = db::open_entry(path.c_str(), nullptr);
  for (const std::string& step : steps) {
    if (step == "checkpoint") {
      opened.db.checkpoint();
    } else if (step == "compact") {
      opened.db.compact();
    } else {
      opened.db.query(step);
    }
  }
}

// The stored payload of a row of table `t (v text)`.
std::string text_payload(const std::string& path, const std::string& v) {
  return payload_of(table_of(path, "t"), {{"v", Value::text(v)}});
}

// One encoded segment entry; no payload is a tombstone.
std::string seg_entry(uint64_t version, std::string_view table, std::string_view id,
                      std::optional<std::string_view> payload) {
  std::string out;
  segment::encode_entry_into(out, version, table, id, payload);
  return out;
}

void append_record(const std::string& file, uint64_t version, const std::vector<wal::WalChange>& changes,
                   const std::vector<wal::IdentityMark>& marks = {}) {
  std::string bytes = testing::file_exists(file) ? slurp(file) : std::string();
  bytes += wal::encode_commit(version, changes, marks);
  spit(file, bytes);
}

// Start offset and version of every record of a WAL file.
std::vector<std::pair<size_t, uint64_t>> wal_records(const std::string& file) {
  const std::string bytes = slurp(file);
  std::vector<std::pair<size_t, uint64_t>> out;
  for (const wal::WalRecord& r : wal::scan_wal(bytes).records) {
    out.emplace_back(static_cast<size_t>(r.bytes.data() - bytes.data()), r.version);
  }
  return out;
}

// The path of the WAL file numbered right after the newest one.
std::string next_wal(const std::string& path) {
  const Lines wals = names_ending(path + "/wal", ".wal");
  const uint32_t last = wals.empty() ? 0 : static_cast<uint32_t>(std::stoul(wals.back()));
  return path + "/wal/" + wal::wal_file_name(last + 1);
}

struct Scanned {
  NewestEntryMap entries;
  IdentityMarks marks;
  SalvageReport report;

  const NewestEntry* row(const std::string& table, const std::string& id) const {
    auto it = entries.find({table, id});
    return it == entries.end() ? nullptr : &it->second;
  }
  // Column `v` of a put; "<absent>" or "<deleted>" otherwise.
  std::string v(const std::string& id, const std::string& table = "t") const {
    const NewestEntry* e = row(table, id);
    if (e == nullptr) return "<absent>";
    if (!e->payload) return "<deleted>";
    return db::decode_record(*e->payload, nullptr).at("v").as_text();
  }
};

class SalvageScanTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "/db"; }

  // Scans the database with its catalog, and with its manifest unless
  // `with_manifest` is false.
  Scanned scan(bool with_manifest = true, IdentityMarks seed = {}) {
    const manifest::Manifest m = load_manifest(path_);
    Scanned out;
    out.marks = std::move(seed);
    scan_source(path_, *m.catalog, with_manifest ? &m : nullptr, out.entries, out.marks, out.report);
    return out;
  }

  std::string segment_path(size_t i) {
    return path_ + "/segments/" + segment::segment_file_name(load_manifest(path_).segments.at(i).id);
  }
  std::string newest_wal() {
    const Lines wals = names_ending(path_ + "/wal", ".wal");
    EXPECT_FALSE(wals.empty());
    return path_ + "/wal/" + (wals.empty() ? std::string() : wals.back());
  }

  testing::TempDir dir_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// The newest entry of every row

TEST_F(SalvageScanTest, NewestEntryOfEveryRowAcrossSegmentsAndWal) {
  run(path_, {"CREATE TABLE t (v text)",
              "INSERT INTO t (id, v) VALUES ('a', 'a1'), ('b', 'b1'), ('c', 'c1'), ('e', 'e1')",
              "checkpoint", "DELETE FROM t WHERE id = 'e'", "checkpoint",
              "UPDATE t SET v = 'a2' WHERE id = 'a'", "DELETE FROM t WHERE id = 'b'",
              "INSERT INTO t (id, v) VALUES ('d', 'd1')", "UPDATE t SET v = 'd2' WHERE id = 'd'"});
  const Scanned s = scan();
  EXPECT_EQ(s.v("a"), "a2");
  EXPECT_EQ(s.v("b"), "<deleted>");  // an older put of it lies in a segment
  EXPECT_EQ(s.v("c"), "c1");
  EXPECT_EQ(s.v("d"), "d2");
  EXPECT_EQ(s.v("e"), "<deleted>");  // deleted before the second checkpoint
  EXPECT_EQ(s.entries.size(), 5u);
  // The WAL's update is newer than the segment's insert of the same row.
  ASSERT_NE(s.row("t", "a"), nullptr);
  EXPECT_GT(s.row("t", "a")->version, s.row("t", "c")->version);

  EXPECT_EQ(s.report.notes, Lines{});
  EXPECT_EQ(s.report.segments_scanned, names_ending(path_ + "/segments", ".seg").size());
  EXPECT_EQ(s.report.wal_files_scanned, names_ending(path_ + "/wal", ".wal").size());
  EXPECT_GE(s.report.segments_scanned, 2u);
  EXPECT_EQ(s.report.recovered_records, 0u);
  EXPECT_EQ(s.report.skipped, 0u);
}

TEST_F(SalvageScanTest, EqualVersionsKeepTheEntryOfferedFirst) {
  run(path_, {"CREATE TABLE t (v text)", "INSERT INTO t (id, v) VALUES ('a', 'seg')", "checkpoint"});
  const auto entries = segment_entries(segment_path(0));
  ASSERT_EQ(entries.size(), 1u);
  const uint64_t version = entries[0].second.version;
  // The same version as a WAL change, in a file of its own after the
  // others: the segment's entry stays.
  const std::string wal_payload = text_payload(path_, "wal");
  append_record(next_wal(path_), version, {wal::WalChange{"t", "a", wal_payload}});
  // Two more segments with a row of that version: paths sort as text, so
  // "1000000.seg" is read before "999999.seg" and its entry stays.
  const std::string p1 = text_payload(path_, "million");
  const std::string p2 = text_payload(path_, "nines");
  spit(path_ + "/segments/999999.seg", seg_entry(version, "t", "b", p2));
  spit(path_ + "/segments/1000000.seg", seg_entry(version, "t", "b", p1));

  const Scanned s = scan(/*with_manifest=*/false);
  EXPECT_EQ(s.v("a"), "seg");
  EXPECT_EQ(s.v("b"), "million");
  EXPECT_EQ(s.report.notes, Lines{});
}

TEST_F(SalvageScanTest, KeepNewestComparesVersionsStrictly) {
  schema::Catalog catalog;
  catalog.tables.emplace_back().name = "t";
  catalog.tables.back().epoch = 40;
  struct Case {
    const char* name;
    uint64_t stored_version;
    std::optional<std::string> stored;  // nothing: a deletion
    uint64_t offered_version;
    std::optional<std::string> offered;
    uint64_t want_version;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal version keeps the first", 50, "old", 50, "new", 50, "old"},
      {"higher version replaces", 50, "old", 51, "new", 51, "new"},
      {"lower version is dropped", 50, "old", 49, "new", 50, "old"},
      {"newer deletion replaces a put", 50, "old", 51, std::nullopt, 51, std::nullopt},
      {"newer put replaces a deletion", 50, std::nullopt, 51, "new", 51, "new"},
      {"older put leaves a deletion", 50, std::nullopt, 45, "new", 50, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewestEntryMap entries;
    SkipCounts skips;
    auto offer = [&](uint64_t version, const std::optional<std::string>& payload) {
      OfferedEntry e{"t", "r", version, std::nullopt, false};
      if (payload) e.payload = *payload;
      keep_newest(catalog, entries, skips, e);
    };
    offer(c.stored_version, c.stored);
    offer(c.offered_version, c.offered);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.version, c.want_version);
    EXPECT_EQ(entries.begin()->second.payload, c.want);
    EXPECT_TRUE(skips.empty());
  }

  // The epoch: versions at or below it belong to an earlier table of the
  // name; an unknown table name is never owned.
  NewestEntryMap entries;
  SkipCounts skips;
  for (uint64_t version : {39, 40, 41}) {
    keep_newest(catalog, entries, skips, OfferedEntry{"t", std::to_string(version), version, "p", false});
  }
  keep_newest(catalog, entries, skips, OfferedEntry{"T", "x", 99, "p", false});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, (std::pair<std::string, std::string>{"t", "41"}));
  EXPECT_EQ(skips, (SkipCounts{{"T", 1}, {"t", 2}}));
}

// ---------------------------------------------------------------------------
// Damage

TEST_F(SalvageScanTest, CorruptSegmentEntryKeepsTheEntriesBeforeIt) {
  run(path_, {"CREATE TABLE t (v text)",
              "INSERT INTO t (id, v) VALUES ('a', 'a1'), ('b', 'b1'), ('c', 'c1'), ('d', 'd1')",
              "checkpoint"});
  const std::string file = segment_path(0);
  const auto entries = segment_entries(file);
  ASSERT_EQ(entries.size(), 4u);
  const size_t third = entries[2].first;
  testing::flip_byte(file, third + 3);  // inside the version: the CRC no longer matches
  const size_t length = slurp(file).size();

  const Scanned s = scan();
  EXPECT_EQ(s.report.notes,
            Lines{segment::segment_file_name(load_manifest(path_).segments.at(0).id) + ": " +
                  std::to_string(length - third) + " bytes discarded after a corrupt entry at offset " +
                  std::to_string(third)});
  EXPECT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.v(entries[0].second.id), entries[0].second.id + "1");
  EXPECT_EQ(s.v(entries[1].second.id), entries[1].second.id + "1");
  EXPECT_EQ(s.report.segments_scanned, 1u);  // a file with a corrupt entry counts
}

TEST_F(SalvageScanTest, WalThatStopsEarlyGivesOneNoteAndItsEarlierRecords) {
  struct Case {
    const char* name;
    // Damages the WAL file whose records start at `starts`; returns the
    // offset the note must name.
    std::function<size_t(const std::string& file, const std::vector<size_t>& starts)> damage;
    Lines want_v;  // v of rows a, b, c
  };
  const std::vector<Case> cases = {
      {"last record cut in its middle",
       [](const std::string& file, const std::vector<size_t>& starts) {
         std::string bytes = slurp(file);
         bytes.resize(starts[2] + (bytes.size() - starts[2]) / 2);
         spit(file, bytes);
         return starts[2];
       },
       {"a1", "b1", "<absent>"}},
      {"damaged record followed by a valid one",
       [](const std::string& file, const std::vector<size_t>& starts) {
         testing::flip_byte(file, starts[1] + 2);
         return starts[1];
       },
       {"a1", "<absent>", "<absent>"}},
      {"version that does not increase",
       [](const std::string& file, const std::vector<size_t>& starts) {
         std::string bytes = slurp(file);
         std::string last = bytes.substr(starts[2]);
         wal::set_encoded_commit_version(last, 1);
         spit(file, bytes.substr(0, starts[2]) + last);
         return starts[2];
       },
       {"a1", "b1", "<absent>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    run(path_, {"CREATE TABLE t (v text)", "checkpoint", "INSERT INTO t (id, v) VALUES ('a', 'a1')",
                "INSERT INTO t (id, v) VALUES ('b', 'b1')", "INSERT INTO t (id, v) VALUES ('c', 'c1')"});
    const std::string file = newest_wal();
    std::vector<size_t> starts;
    for (const auto& [start, version] : wal_records(file)) starts.push_back(start);
    ASSERT_EQ(starts.size(), 3u);
    const size_t offset = c.damage(file, starts);

    const Scanned s = scan();
    EXPECT_EQ(s.report.notes, Lines{std::filesystem::path(file).filename().string() +
                                    ": torn tail at offset " + std::to_string(offset)});
    EXPECT_EQ((Lines{s.v("a"), s.v("b"), s.v("c")}), c.want_v);
    EXPECT_EQ(s.report.wal_files_scanned, names_ending(path_ + "/wal", ".wal").size());
  }
}

TEST_F(SalvageScanTest, EntriesOfTablesTheCatalogDoesNotOwnAreCountedPerName) {
  run(path_, {"CREATE TABLE zeta (v text)", "CREATE TABLE alpha (v text)", "CREATE TABLE old (v text)",
              "INSERT INTO zeta (id, v) VALUES ('1', 'x'), ('2', 'y')",
              "INSERT INTO alpha (id, v) VALUES ('1', 'x')",
              "INSERT INTO old (id, v) VALUES ('gone', 'x')", "checkpoint",
              "DELETE FROM old WHERE id = 'gone'", "DROP TABLE zeta", "DROP TABLE alpha",
              "DROP TABLE old", "CREATE TABLE old (v text)",
              "INSERT INTO old (id, v) VALUES ('new', 'y')"});
  const Scanned s = scan();
  // Byte order of the names: "alpha" < "old" < "zeta". The old table's put
  // (segment) and deletion (WAL) both predate the current one's epoch.
  EXPECT_EQ(s.report.notes, (Lines{std::string("1 entry for 'alpha") + kSkipTail,
                                   std::string("2 entries for 'old") + kSkipTail,
                                   std::string("2 entries for 'zeta") + kSkipTail}));
  EXPECT_EQ(s.v("new", "old"), "y");
  EXPECT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.report.skipped, 0u);
}

// ---------------------------------------------------------------------------
// Identity marks

TEST_F(SalvageScanTest, WalIdentityMarksRaiseTheSeededMarks) {
  run(path_, {"CREATE TABLE t (v text)", "INSERT INTO t (id, v) VALUES ('a', 'a1')",
              "CREATE TABLE s (n int AUTO_INCREMENT, label text)",
              "INSERT INTO s (label) VALUES ('one'), ('two'), ('three')"});
  const uint64_t epoch = table_of(path_, "s").epoch;
  ASSERT_GT(epoch, 0u);

  // The engine's own marks: three rows give 3.
  EXPECT_EQ(scan().marks, (IdentityMarks{{"s", 3}}));
  EXPECT_EQ(scan(true, {{"s", 30}}).marks, (IdentityMarks{{"s", 30}}));

  // A file of planted records, read after the engine's: a mark at the
  // table's epoch belongs to an earlier table of the name; marks for a
  // table without an identity column or without a table are ignored.
  const std::string planted = next_wal(path_);
  append_record(planted, epoch, {}, {{"s", 99}});
  append_record(planted, epoch + 100, {}, {{"s", 12}, {"t", 500}, {"ghost", 600}});
  EXPECT_EQ(scan(true, {{"s", 30}}).marks, (IdentityMarks{{"s", 30}}));
  append_record(planted, epoch + 101, {}, {{"s", 50}});
  EXPECT_EQ(scan(true, {{"s", 30}}).marks, (IdentityMarks{{"s", 50}}));
  // Seeded marks of other tables stay as they came.
  EXPECT_EQ(scan(true, {{"other", -5}}).marks, (IdentityMarks{{"other", -5}, {"s", 50}}));
  EXPECT_EQ(scan().report.notes, Lines{});
}

// ---------------------------------------------------------------------------
// The files read

TEST_F(SalvageScanTest, EveryFileEndingInTheSuffixIsReadAndOthersAreNot) {
  run(path_, {"CREATE TABLE t (v text)", "INSERT INTO t (id, v) VALUES ('a', 'a1')", "checkpoint"});
  const uint64_t version = load_manifest(path_).committed_version;
  spit(path_ + "/segments/backup.seg", seg_entry(version, "t", "named", text_payload(path_, "n1")));
  spit(path_ + "/segments/000009.seg.tmp", seg_entry(version, "t", "tmp", text_payload(path_, "x")));
  ASSERT_EQ(mkdir((path_ + "/segments/x.seg").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path_ + "/wal/y.wal").c_str(), 0755), 0);
  spit(path_ + "/wal/000999.wal", "");
  const size_t segs = names_ending(path_ + "/segments", ".seg").size();  // x.seg included
  const size_t wals = names_ending(path_ + "/wal", ".wal").size();

  const Scanned s = scan(/*with_manifest=*/false);
  EXPECT_EQ(s.v("named"), "n1");
  EXPECT_EQ(s.v("tmp"), "<absent>");
  EXPECT_EQ(s.v("a"), "a1");
  EXPECT_EQ(s.report.notes, (Lines{"unreadable segment " + path_ + "/segments/x.seg",
                                   "unreadable wal " + path_ + "/wal/y.wal"}));
  EXPECT_EQ(s.report.segments_scanned, segs - 1);
  EXPECT_EQ(s.report.wal_files_scanned, wals - 1);  // the empty file counts

  const Lines listed = [&] {
    Lines out = list_numbered(path_ + "/segments", ".seg");
    std::sort(out.begin(), out.end());
    return out;
  }();
  EXPECT_EQ(listed.size(), segs);
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), path_ + "/segments/backup.seg") != listed.end());
}

TEST_F(SalvageScanTest, FilesAreReadInByteOrderOfTheirNames) {
  const std::string source = dir_.path() + "/loose";
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((source + "/segments").c_str(), 0755), 0);
  // One byte each: a corrupt entry at offset 0, so each file gives a note
  // and the notes show the order the files were read in.
  const Lines names = {"999999.seg", "a.seg", "000010.seg", "B.seg", "1000000.seg", "000003.seg",
                       "\xc3.seg", "0.seg"};
  for (const std::string& name : names) spit(source + "/segments/" + name, "\x01");
  schema::Catalog catalog;
  NewestEntryMap entries;
  IdentityMarks marks;
  SalvageReport report;
  scan_source(source, catalog, nullptr, entries, marks, report);
  Lines want;
  for (const char* name : {"0.seg", "000003.seg", "000010.seg", "1000000.seg", "999999.seg", "B.seg",
                           "a.seg", "\xef\xbf\xbd.seg"}) {
    want.push_back(std::string(name) + ": 1 bytes discarded after a corrupt entry at offset 0");
  }
  EXPECT_EQ(report.notes, want);
  EXPECT_EQ(report.segments_scanned, names.size());
}

TEST_F(SalvageScanTest, MissingDirectoriesContributeNothing) {
  testing::TempDir empty;
  const std::string file_instead = empty.path() + "/plain";
  ASSERT_EQ(mkdir(file_instead.c_str(), 0755), 0);
  spit(file_instead + "/segments", "not a directory");
  schema::Catalog catalog;
  catalog.tables.emplace_back().name = "t";
  for (const std::string& source : {empty.path(), empty.path() + "/missing", file_instead}) {
    SCOPED_TRACE(source);
    NewestEntryMap entries;
    IdentityMarks marks{{"t", 4}};
    SalvageReport report;
    scan_source(source, catalog, nullptr, entries, marks, report);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(marks, (IdentityMarks{{"t", 4}}));
    EXPECT_EQ(report.notes, Lines{});
    EXPECT_EQ(report.segments_scanned, 0u);
    EXPECT_EQ(report.wal_files_scanned, 0u);
  }
  EXPECT_EQ(list_numbered(empty.path() + "/missing", ".seg"), Lines{});
}

// A directory that exists but cannot be listed is not damage to pass over
// in silence: the report names it, and what was listed before the failure
// is still read.
TEST_F(SalvageScanTest, AnUnlistableDirectoryIsNoted) {
  run(path_, {"CREATE TABLE t (v text)", "INSERT INTO t (id, v) VALUES ('a', 'a1')", "checkpoint",
              "INSERT INTO t (id, v) VALUES ('b', 'b1')"});
  struct Case {
    platform::Op op;
    int err;
    uint64_t nth;  // the failing call: 1 = the segments listing, 2 = the WAL's
    const char* note;
  };
  for (const Case& c : {Case{platform::Op::Opendir, EIO, 1, "/segments"},
                        Case{platform::Op::Opendir, EACCES, 2, "/wal"},
                        Case{platform::Op::Readdir, EIO, 1, "/segments"}}) {
    SCOPED_TRACE(std::string(platform::op_name(c.op)) + " " + c.note);
    testing::FaultGuard guard;
    platform::FaultInjector::fail_nth(c.op, c.nth, c.err);
    const Scanned s = scan();
    EXPECT_EQ(s.report.notes, Lines{"unreadable directory " + path_ + c.note});
  }
  // A missing directory is still passed over without a note.
  std::filesystem::remove_all(path_ + "/wal");
  EXPECT_EQ(scan().report.notes, Lines{});
}

// ---------------------------------------------------------------------------
// Files the manifest does not list

// A compaction whose cleanup did not remove the old segments: the put of a
// row deleted and compacted away survives only in a file the manifest no
// longer lists, and must not come back.
TEST_F(SalvageScanTest, RowsOnlyInUnlistedFilesAtOrBelowTheCommittedVersionAreNotRestored) {
  run(path_, {"CREATE TABLE t (v text)",
              "INSERT INTO t (id, v) VALUES ('kept', 'k1'), ('gone', 'g1')", "checkpoint"});
  const std::string old_segment = segment_path(0);
  const std::string old_bytes = slurp(old_segment);
  run(path_, {"DELETE FROM t WHERE id = 'gone'", "UPDATE t SET v = 'k2' WHERE id = 'kept'",
              "checkpoint", "compact"});
  ASSERT_FALSE(testing::file_exists(old_segment));
  spit(old_segment, old_bytes);  // the leftover

  const manifest::Manifest m = load_manifest(path_);
  const uint64_t committed = m.committed_version;
  ASSERT_GE(m.wal_id, 1u);
  // A WAL file before the manifest's chain, holding a row of its own at the
  // committed version and one above it.
  const std::string old_wal = path_ + "/wal/" + wal::wal_file_name(m.wal_id - 1);
  ASSERT_FALSE(testing::file_exists(old_wal));
  const std::string p = text_payload(path_, "w");
  append_record(old_wal, committed, {wal::WalChange{"t", "walgone", p}});
  append_record(old_wal, committed + 1, {wal::WalChange{"t", "above", p}});
  // An orphan segment entry above the committed version counts as usual.
  spit(path_ + "/segments/000777.seg", seg_entry(committed + 2, "t", "late", p));

  const Scanned with = scan();
  EXPECT_EQ(with.v("gone"), "<absent>");
  EXPECT_EQ(with.v("walgone"), "<absent>");
  EXPECT_EQ(with.v("kept"), "k2");  // listed in the compacted segment
  EXPECT_EQ(with.v("above"), "w");
  EXPECT_EQ(with.v("late"), "w");
  EXPECT_EQ(with.report.notes,
            Lines{"2 rows found only in files the manifest does not list, at or below its committed "
                  "version " + std::to_string(committed) + ", were not restored"});

  // Without a manifest every file counts.
  const Scanned without = scan(/*with_manifest=*/false);
  EXPECT_EQ(without.v("gone"), "g1");
  EXPECT_EQ(without.v("walgone"), "w");
  EXPECT_EQ(without.v("kept"), "k2");
  EXPECT_EQ(without.report.notes, Lines{});
}

TEST_F(SalvageScanTest, UnlistedRowNoteComesAfterTheSkipNotesAndCountsOneRow) {
  run(path_, {"CREATE TABLE t (v text)", "CREATE TABLE x (v text)",
              "INSERT INTO x (id, v) VALUES ('1', 'x')", "INSERT INTO t (id, v) VALUES ('a', 'a1')",
              "checkpoint", "DROP TABLE x"});
  const manifest::Manifest m = load_manifest(path_);
  const auto listed = segment_entries(segment_path(0));
  ASSERT_EQ(listed.size(), 2u);  // x/1 and t/a
  uint64_t a_version = 0;
  for (const auto& [start, entry] : listed) {
    if (entry.table == "t") a_version = entry.version;
  }
  ASSERT_GT(a_version - 1, table_of(path_, "t").epoch);
  // An unlisted segment with an older entry of a row that also has a
  // listed entry (the ordinary rule keeps the newer one), and one of a row
  // it alone holds.
  spit(path_ + "/segments/000500.seg",
       seg_entry(a_version - 1, "t", "a", text_payload(path_, "old")) +
           seg_entry(m.committed_version, "t", "orphan", text_payload(path_, "o")));
  const Scanned s = scan();
  EXPECT_EQ(s.v("a"), "a1");
  EXPECT_EQ(s.v("orphan"), "<absent>");
  ASSERT_EQ(s.report.notes.size(), 2u);
  EXPECT_EQ(s.report.notes[0], std::string("1 entry for 'x") + kSkipTail);
  EXPECT_EQ(s.report.notes[1],
            "1 row found only in files the manifest does not list, at or below its committed version " +
                std::to_string(m.committed_version) + ", was not restored");
}

}  // namespace salvage_scan_test
}  // namespace
}  // namespace vorlakdb::repair
