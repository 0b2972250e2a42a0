// The integrity check on real databases: a healthy database of every
// feature, then damage made by the test to each kind of file, each giving
// exactly its report lines; the check changes no byte of the directory.
#include "check/check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check/derived.h"
#include "check/logical.h"
#include "db/open.h"
#include "sql/dispatch.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "platform/fs.h"
#include "storage/blob.h"
#include "storage/manifest.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/run_manifest.h"
#include "storage/segment.h"
#include "storage/value_codec.h"
#include "storage/wal.h"
#include "txn/txn.h"
#include "index/secondary_index.h"
#include "txn/record_checks.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "vorlakdb.h"

namespace vorlakdb::check {
namespace {
namespace check_test {

using Lines = std::vector<std::string>;
using testing::TempDir;

using testing::build_database;
using testing::error_text;
using testing::flip_byte;
using testing::load_manifest;
using testing::names_ending;
using testing::payload_of;
using testing::plant_commit;
using testing::segment_entries;
using testing::slurp;
using testing::snapshot_files;
using testing::spit;
using testing::table_of;

// The scratch directories of the logical check go to a directory of the
// test, which must be empty again after every check.
class CheckTest : public ::testing::Test {
 protected:
  // Before each test, TMPDIR is pointed at scratch_, so any scratch directory the logical check
  // makes lands where TearDown can inspect it. path_ names a "db" subdirectory that does not exist
  // yet; each test must build or open a database there itself.
  void SetUp() override {
    ASSERT_EQ(setenv("TMPDIR", scratch_.path().c_str(), 1), 0);
    path_ = dir_.path() + "/db";
  }
  // If any entry is left in scratch_, the test fails. TMPDIR is unset afterwards so the override
  // does not reach code run later in the same process.
  void TearDown() override {
    EXPECT_TRUE(testing::list_dir(scratch_.path()).empty()) << "scratch left behind";
    unsetenv("TMPDIR");
  }

  // Runs the check and verifies that it changed no byte of the directory.
  CheckReport checked() {
    // A snapshot is taken before the check and compared with one taken after. Any difference fails
    // the expectation, but the report is still returned so the caller's own expectations also run.
    const auto before = snapshot_files(path_);
    CheckReport report = check(path_);
    EXPECT_EQ(snapshot_files(path_), before) << "the check changed the directory";
    return report;
  }

  // dir_ holds the database, and in the damage test also the pristine copy. scratch_ is a separate
  // directory so its emptiness can be checked without the database's files in the way.
  TempDir dir_;
  TempDir scratch_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Healthy databases

TEST_F(CheckTest, HealthyDatabaseOfEveryFeatureIsOkWithoutWarnings) {
  // The four expectations below guard the builder itself. If it stopped producing one of these
  // file kinds, this test would fail here instead of passing without walking that file kind.
  build_database(path_);
  // The database really holds what the check must walk: a segment, WAL
  // commits above it, a blob file, secondary and text runs.
  EXPECT_FALSE(names_ending(path_ + "/segments", ".seg").empty());
  EXPECT_FALSE(names_ending(path_ + "/blobs", ".blob").empty());
  EXPECT_FALSE(names_ending(path_ + "/indexes", ".sidx.runs").empty());
  EXPECT_FALSE(names_ending(path_ + "/indexes", ".tidx.runs").empty());

  // A healthy database must give empty error and warning lists, and the primary manifest must be
  // used rather than manifest.prev.
  const CheckReport report = checked();
  EXPECT_EQ(report.errors, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
  EXPECT_FALSE(report.used_manifest_prev);

  // The C export gives the same result as JSON. It returns 0 and fills json, which is released
  // through vorlakdb_free_string. The expected text lists its keys in alphabetical order.
  char* json = nullptr;
  ASSERT_EQ(vorlakdb_check(path_.c_str(), &json), 0) << vorlakdb_last_error();
  EXPECT_STREQ(json, R"({"errors":[],"ok":true,"used_manifest_prev":false,"warnings":[]})");
  vorlakdb_free_string(json);
}

// Opening with no options creates the database at path_. The OpenedDb it returns is a discarded
// temporary, so it is destroyed at the end of the statement, before the check runs. A live
// writable open would lock the check out, as the next test shows.
TEST_F(CheckTest, EmptyDatabaseIsOk) {
  db::open_entry(path_.c_str(), nullptr);
  const CheckReport report = checked();
  EXPECT_EQ(report.errors, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
}

// While the writable OpenedDb lives in the inner scope, both check and the C export fail with
// DatabaseLocked, and the export leaves json null. Once that scope closes, a read-only OpenedDb
// held at the same time does not block the check.
TEST_F(CheckTest, WritableOpenLocksTheCheckOutAndReadOnlyOpenDoesNot) {
  build_database(path_);
  {
    db::OpenedDb writable = db::open_entry(path_.c_str(), nullptr);
    // error_of runs the lambda and returns the Error it threw, if any. The ASSERT stops the test
    // if check returned normally.
    std::optional<Error> err = testing::error_of([&] { check(path_); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ErrorKind::DatabaseLocked);
    char* json = nullptr;
    EXPECT_EQ(vorlakdb_check(path_.c_str(), &json), VORLAKDB_STATUS_DATABASE_LOCKED);
    EXPECT_EQ(json, nullptr);
  }
  db::OpenedDb read_only = db::open_read_only(path_);
  const CheckReport report = check(path_);
  EXPECT_EQ(report.errors, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
}

// Rows above the generation of the vector index's base file: an open catches
// the index up from them, and with a small pool flushes runs as it goes. The
// comparison's read-only open leaves the vector indexes out, so the check
// still writes nothing.
TEST_F(CheckTest, VectorCatchUpBeyondThePoolWritesNothing) {
  // The column's dimension of 4 matches the four floats that vec builds for every row.
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = 4;
  schema::TableSchema v = testing::table("v", {e});
  schema::VectorIndexDef def;
  def.column = "e";
  def.m = 4;
  def.ef_construction = 16;
  v.vector_indexes = {def};
  // vec(i) gives {i, 1, -i, 0.5}, so rows get distinct vectors; for example, vec(3) is {3, 1, -3,
  // 0.5}.
  auto vec = [](int i) {
    const float x = static_cast<float>(i);
    return Value::vector({x, 1.0f, -x, 0.5f});
  };
  testing::TestDb t({v});
  {
    // Only this first row is committed before the reopen. The close then writes a vector run
    // covering just this row, which leaves the later rows to be caught up.
    db::Txn txn = t.db().begin();
    txn.insert_record("v", db::Record{{"id", Value::text("first")}, {"e", vec(0)}});
    std::move(txn).commit();
  }
  t.reopen();  // the close wrote the index's run
  // Committed past the vector index: only the primary index and the
  // segments hold them, and the close leaves the index's runs alone.
  for (int i = 0; i < 200; ++i) {
    t.commit({testing::FixtureChange{"v", "r" + std::to_string(1000 + i), db::Record{{"e", vec(i)}}}});
  }
  t.db().checkpoint();
  t.close();
  path_ = t.path();
  // The run manifest goes, so that the open falls back on the base file the
  // first close wrote, whose generation is below the 200 rows.
  const std::vector<std::string> manifests = names_ending(path_ + "/vectors", ".vidx.runs");
  // Exactly one vector run manifest is expected. Unlinking it while the single .vidx base file
  // stays forces the catch-up from the base file's generation.
  ASSERT_EQ(manifests.size(), 1u);
  ASSERT_EQ(unlink((path_ + "/vectors/" + manifests[0]).c_str()), 0);
  ASSERT_EQ(names_ending(path_ + "/vectors", ".vidx").size(), 1u);

  // The logical stage is called directly instead of through check, so that the small pool can be
  // passed in. It takes the manifest and the list of WAL ids that validate_wal_chain accepted.
  const manifest::Manifest m = load_manifest(path_);
  const std::vector<uint32_t> wal_ids =
      wal::validate_wal_chain(path_, m.required_wal_id, m.wal_id, m.committed_version);
  db::MemoryOptions small;
  // The 2048-byte delta pool is small enough that a catch-up of the 200 rows would flush runs if
  // the vector indexes were loaded. The unchanged snapshot afterwards shows that none were
  // flushed.
  small.index_delta_pool_bytes = 2048;
  const auto before = snapshot_files(path_);
  CheckReport report;
  logical::check_logical(path_, m, *m.catalog, wal_ids, report, std::nullopt, small);
  EXPECT_EQ(snapshot_files(path_), before) << "the check changed the directory";
  EXPECT_EQ(report.errors, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
  // The whole check, with the default pool, on the same directory.
  EXPECT_EQ(checked().errors, Lines{});

  // What a read-only open with the vector indexes does to the directory.
  db::DbOptions options;
  options.read_only = true;
  options.memory = small;
  { db::OpenedDb opened = db::open_with(path_, options); }
  EXPECT_NE(snapshot_files(path_), before) << "the catch-up flushed no run";
}

// The logical check's external sorts hold at most 16 MiB each in memory:
// about 20 MB of canonical versions spill a sorted run into the scratch
// directory before the last one, and the merge removes them again.
TEST_F(CheckTest, LogicalCheckSortsSpillPastSixteenMebibytes) {
  testing::TestDb t({testing::table("t", {testing::column("v", ColumnType::Text)})});
  // 200 values of 100,000 bytes come to 20,000,000 bytes. That is more than 16 MiB (16,777,216
  // bytes), so the sort of the versions must spill at least one run.
  const std::string body(100'000, 'x');
  for (int i = 0; i < 200; ++i) {
    t.commit({testing::FixtureChange{"t", "r" + std::to_string(1000 + i), db::Record{{"v", Value::text(body)}}}});
  }
  t.db().checkpoint();
  t.close();
  path_ = t.path();

  const manifest::Manifest m = load_manifest(path_);
  const std::vector<uint32_t> wal_ids =
      wal::validate_wal_chain(path_, m.required_wal_id, m.wal_id, m.committed_version);
  CheckReport report;
  testing::FaultGuard faults;
  // Armed only to count calls: no rmdir is ever the last of 2^64.
  platform::FaultInjector::fail_nth(platform::Op::Rmdir, UINT64_MAX, EIO);
  logical::check_logical(path_, m, *m.catalog, wal_ids, report);
  // A sort whose input fits its budget writes no run; one that spilled
  // writes what it still holds as one more run when it finishes, and
  // removes its runs after the merge: two for the versions, whose 20 MB do
  // not fit in 16 MiB.
  EXPECT_GE(platform::FaultInjector::calls(platform::Op::Unlink), 2u) << "the version sort spilled no run";
  EXPECT_EQ(report.errors, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
}

TEST_F(CheckTest, MissingPathGivesOnlyTheMarkerLineAndCreatesNothing) {
  // On a nonexistent path the check reports only the marker line and creates nothing. The second
  // half removes VORLAKDB and LOCK from a real database, expects the same line, and expects LOCK
  // not to be made again.
  const CheckReport report = check(path_);
  EXPECT_EQ(report.errors, Lines{"missing VORLAKDB marker: not a vorlakdb database"});
  EXPECT_EQ(report.warnings, Lines{});
  EXPECT_FALSE(testing::file_exists(path_));

  build_database(path_);
  ASSERT_EQ(unlink((path_ + "/VORLAKDB").c_str()), 0);
  ASSERT_EQ(unlink((path_ + "/LOCK").c_str()), 0);
  EXPECT_EQ(check(path_).errors, Lines{"missing VORLAKDB marker: not a vorlakdb database"});
  EXPECT_FALSE(testing::file_exists(path_ + "/LOCK"));
}

TEST_F(CheckTest, MissingTemporaryDirectoryStopsTheLogicalCheck) {
  build_database(path_);
  // TMPDIR now names a directory that does not exist, so the logical check cannot make its scratch
  // space. It reports one error line carrying errno 2. checked() still verifies the database is
  // unchanged, and scratch_ itself stays empty for TearDown.
  ASSERT_EQ(setenv("TMPDIR", (scratch_.path() + "/missing").c_str(), 1), 0);
  const CheckReport report = checked();
  EXPECT_EQ(report.errors, Lines{"logical check could not complete: io error: No such file or directory "
                                 "(os error 2)"});
  EXPECT_EQ(report.warnings, Lines{});
}

TEST_F(CheckTest, NullArgumentsOfTheExport) {
  // Each null pointer gives INVALID_ARGUMENT with its own last-error text. The database is built
  // only before the second call, so the first call fails on the null path alone.
  char* json = nullptr;
  EXPECT_EQ(vorlakdb_check(nullptr, &json), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null pointer");
  build_database(path_);
  EXPECT_EQ(vorlakdb_check(path_.c_str(), nullptr), VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null output pointer");
}

// ---------------------------------------------------------------------------
// Damage

struct Damage {
  // name is shown through SCOPED_TRACE when a case fails, and used_prev is the expected
  // used_manifest_prev of the report.
  const char* name;
  // Damages the closed database at `path` and returns the expected
  // (errors, warnings).
  std::function<std::pair<Lines, Lines>(const std::string& path)> apply;
  bool used_prev = false;
  // Only the errors are compared: a commit planted past the derived runs
  // makes the read-only open leave the secondary indexes out, which the
  // derived comparison reports as warnings.
  bool errors_only = false;
};

std::string first_segment(const std::string& path) {
  // Returns the file name of the first segment the manifest lists; at() throws if the manifest
  // lists none.
  return segment::segment_file_name(load_manifest(path).segments.at(0).id);
}

std::string newest_wal(const std::string& path) {
  // Returns the full path of the last .wal name that names_ending gives. The expectation records a
  // failure when the wal directory holds none.
  const std::vector<std::string> wals = names_ending(path + "/wal", ".wal");
  EXPECT_FALSE(wals.empty());
  return path + "/wal/" + wals.back();
}

uint32_t wal_id_of(const std::string& file) {
  const std::string name = std::filesystem::path(file).filename().string();
  // A WAL file name is a decimal id followed by ".wal", so dropping the last four characters and
  // parsing gives the id; for example, "000003.wal" gives 3.
  return static_cast<uint32_t>(std::stoul(name.substr(0, name.size() - 4)));
}

// The lines the check gives for puts whose payload no longer decodes
// (their blob files are damaged): segment entries, then WAL commits above
// the manifest.
Lines undecodable_payload_lines(const std::string& path) {
  // Every non-tombstone entry of every segment is decoded against the current blobs directory,
  // then every WAL change with a payload above committed_version. error_text returns "no error" on
  // success, so each other text becomes a line, in segment-then-WAL order.
  const manifest::Manifest m = load_manifest(path);
  const std::string blobs = path + "/blobs";
  Lines lines;
  for (const manifest::SegmentMeta& meta : m.segments) {
    const std::string name = segment::segment_file_name(meta.id);
    const std::string bytes = slurp(path + "/segments/" + name);
    for (const auto& [start, entry] : segment_entries(path + "/segments/" + name)) {
      if (entry.tombstone) continue;
      // The payload is sliced out of the whole file's bytes at the entry's payload_offset, for
      // payload_len bytes.
      const std::string why = error_text([&, &entry = entry] {
        db::decode_record(std::string_view(bytes).substr(entry.payload_offset, entry.payload_len), &blobs);
      });
      if (why != "no error") lines.push_back("segment " + name + ": " + entry.table + "/" + entry.id + ": " + why);
    }
  }
  for (const std::string& wal_name : names_ending(path + "/wal", ".wal")) {
    const std::string bytes = slurp(path + "/wal/" + wal_name);
    for (const wal::WalRecord& record : wal::scan_wal(bytes).records) {
      // Commits at or below committed_version are already in the segments and are not read from
      // the WAL here.
      if (record.version <= m.committed_version) continue;
      for (const wal::WalChange& change : record.changes()) {
        if (!change.payload) continue;
        const std::string why = error_text([&] { db::decode_record(*change.payload, &blobs); });
        if (why != "no error") {
          lines.push_back("wal " + std::to_string(wal_id_of(path + "/wal/" + wal_name)) +
                          ": bad payload for " + std::string(change.table) + "/" +
                          std::string(change.id) + ": " + why);
        }
      }
    }
  }
  // This guards that the damage made at least one payload fail, so a case cannot pass with two
  // empty lists.
  EXPECT_FALSE(lines.empty());
  return lines;
}

// The files "primary.runs" lists.
std::vector<std::string> primary_files(const std::string& path) {
  // primary.runs is decoded, and the file name of each run it lists is returned in manifest order.
  const std::string bytes = slurp(path + "/indexes/primary.runs");
  std::vector<std::string> out;
  for (const auto& run : run_manifest::PrimaryRunManifest::decode(bytes).runs) out.push_back(run.file);
  EXPECT_FALSE(out.empty());
  return out;
}

// Flips a byte inside the entry data of the first page of a paged file.
void damage_first_page(const std::string& file) {
  const std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(file);
  ASSERT_GT(index->page_count(), 0u);
  const paged::PageView page = index->page(0);
  // The byte flipped is the middle byte of page 0's entry data, at data_offset + data_len / 2; for
  // example, data at offset 64 with 400 bytes gives offset 264. The expected lines show this ends
  // in a page crc mismatch.
  const uint64_t offset = page.data_offset + page.data_len / 2;
  flip_byte(file, offset);
}

// Rewrites the secondary runs of (table, column) without the pair
// (value, id): an index entry lost.
void remove_secondary_pair(const std::string& path, std::string_view table, std::string_view column,
                           const Value& value, std::string_view id) {
  std::string encoded;
  value::encode_value(encoded, value);
  // The victim key is built with the same secondary_pair_key call, from the encoded value and the
  // id, so it matches the stored key byte for byte.
  const std::string victim = db::secondary_pair_key(encoded, id);
  bool removed = false;
  for (const std::string& name : names_ending(path + "/indexes", ".sidx.run")) {
    const std::string file = path + "/indexes/" + name;
    std::vector<std::pair<std::string, std::string>> entries;
    uint64_t generation = 0;
    {
      // The handle sits in its own scope so it is released before the rename replaces the file.
      const std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(file);
      generation = index->generation();
      index->scan([&](std::string_view k, std::string_view v) { entries.emplace_back(k, v); });
    }
    const size_t before = entries.size();
    std::erase_if(entries, [&](const auto& e) { return e.first == victim; });
    // A run that did not hold the pair is left untouched.
    if (entries.size() == before) continue;
    (void)table;
    (void)column;
    const std::string tmp = file + ".rewrite";
    // The rewrite keeps the run's original generation and adds the entries in scanned order, which
    // erase_if does not disturb.
    paged::PagedWriter writer = paged::PagedWriter::create(tmp, generation);
    for (const auto& [k, v] : entries) writer.add(k, v);
    writer.finish();
    std::filesystem::rename(tmp, file);
    removed = true;
    // The run manifest records each run's size: keep it right, so that the
    // open takes the run as it now is.
    for (const std::string& runs_name : names_ending(path + "/indexes", ".sidx.runs")) {
      const std::string runs_file = path + "/indexes/" + runs_name;
      run_manifest::DerivedRunManifest runs = run_manifest::DerivedRunManifest::decode(slurp(runs_file));
      for (run_manifest::DerivedRunMeta& meta : runs.runs) {
        if (meta.file == name) meta.bytes = std::filesystem::file_size(file);
      }
      spit(runs_file, runs.encode());
    }
  }
  // At least one run must have held the pair, or the case would damage nothing.
  EXPECT_TRUE(removed);
}

// The run files of the derived index on (table, column), in manifest order.
std::vector<std::string> derived_runs(const std::string& path, std::string_view table,
                                      std::string_view column) {
  std::vector<std::string> out;
  for (const std::string& name : testing::list_dir(path + "/indexes")) {
    // Both secondary (.sidx.runs) and text (.tidx.runs) manifests are searched, and only those
    // whose table and column match contribute files.
    if (!name.ends_with(".sidx.runs") && !name.ends_with(".tidx.runs")) continue;
    const auto runs = run_manifest::DerivedRunManifest::decode(slurp(path + "/indexes/" + name));
    if (runs.table != table || runs.column != column) continue;
    for (const auto& run : runs.runs) out.push_back(run.file);
  }
  EXPECT_FALSE(out.empty());
  return out;
}

// Each apply damages a fresh copy and returns the exact lines it expects. Where a reason text is
// part of a line, it is computed by calling the same decoder or validator on the damaged data, so
// the comparison covers line shape and order without hard-coding each library message.
std::vector<Damage> damage_table() {
  return {
      {"flipped byte in the manifest",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // The reason is taken from decoding the manifest bytes with the middle byte changed; the
         // file is then flipped at that same offset. The case expects used_prev and no errors,
         // because manifest.prev still decodes.
         const std::string why = error_text([&] { manifest::Manifest::decode([&] {
           std::string b = slurp(path + "/manifest");
           b[b.size() / 2] ^= 0x5A;
           return b;
         }()); });
         flip_byte(path + "/manifest", slurp(path + "/manifest").size() / 2);
         return {{}, {"primary manifest unusable (" + why + "), trying manifest.prev"}};
       },
       true},
      {"both manifest copies missing",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // With both copies gone, the primary failure is a warning and the fallback's failure is
         // the one error, each ending in the errno 2 text.
         unlink((path + "/manifest").c_str());
         unlink((path + "/manifest.prev").c_str());
         return {{"no valid manifest (prev: No such file or directory (os error 2))"},
                 {"primary manifest unusable (No such file or directory (os error 2)), trying "
                  "manifest.prev"}};
       }},
      {"flipped byte in catalog.json",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // catalog.json is replaced with text that is not JSON. This gives only a warning, whose
         // reason is produced by Catalog::load itself.
         spit(path + "/catalog.json", "{not json");
         const std::string why = error_text([&] { schema::Catalog::load(path + "/catalog.json"); });
         return {{}, {"catalog.json mirror is unreadable (" + why +
                      "); embedded manifest catalog remains authoritative"}};
       }},
      {"flipped byte in a segment entry",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const std::string name = first_segment(path);
         const auto entries = segment_entries(path + "/segments/" + name);
         // The third entry of the first segment, at index 2, gets the byte five past its start
         // flipped. The error names that entry's start offset.
         const size_t start = entries.at(2).first;
         flip_byte(path + "/segments/" + name, start + 5);
         return {{"segment " + name + ": invalid entry at offset " + std::to_string(start)}, {}};
       }},
      {"truncated segment",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const std::string name = first_segment(path);
         const std::string file = path + "/segments/" + name;
         // The file is cut 10 bytes below the manifest length; with a length of 4096, for example,
         // the line reads "(4086 < 4096)".
         const uint64_t len = load_manifest(path).segments.at(0).len;
         std::filesystem::resize_file(file, len - 10);
         return {{"segment " + name + ": shorter than manifest (" + std::to_string(len - 10) +
                  " < " + std::to_string(len) + ")"},
                 {}};
       }},
      {"trailing bytes and an orphan segment",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const std::string name = first_segment(path);
         // "twelve bytes" is exactly 12 characters, all past the manifest length, so the result is
         // only a warning. 000099.seg, which no manifest lists, is reported as an orphan; the .tmp
         // file adds no line.
         spit(path + "/segments/" + name, slurp(path + "/segments/" + name) + "twelve bytes");
         spit(path + "/segments/000099.seg", "x");
         spit(path + "/segments/000099.seg.tmp", "x");
         return {{},
                 {"segment " + name + ": 12 trailing bytes past manifest length",
                  "orphan segment 000099.seg (removed on next open)"}};
       }},
      {"missing blob files",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         for (const std::string& blob : names_ending(path + "/blobs", ".blob")) {
           unlink((path + "/blobs/" + blob).c_str());
         }
         // With every blob file gone, each payload that refers to a blob fails to decode. The
         // expected lines are computed from this damaged directory.
         return {undecodable_payload_lines(path), {}};
       }},
      {"flipped byte in each blob file",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         for (const std::string& blob : names_ending(path + "/blobs", ".blob")) {
           // Each blob gets a byte flipped 100 bytes past the end of its header.
           flip_byte(path + "/blobs/" + blob, blob::kHeaderSize + 100);
         }
         return {undecodable_payload_lines(path), {}};
       }},
      {"missing WAL file of the chain",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const manifest::Manifest m = load_manifest(path);
         // The chain's last file is the one with the larger of wal_id and required_wal_id. The
         // expected error is validate_wal_chain's own message, and the case requires that there is
         // one.
         const uint32_t last = std::max(m.wal_id, m.required_wal_id);
         EXPECT_EQ(unlink(wal::wal_path(path, last).c_str()), 0);
         const std::string why = error_text([&] {
           wal::validate_wal_chain(path, m.required_wal_id, m.wal_id, m.committed_version);
         });
         EXPECT_NE(why, "no error");
         return {{why}, {}};
       }},
      {"flipped byte inside a WAL record",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const manifest::Manifest m = load_manifest(path);
         const std::string file = newest_wal(path);
         // Byte 20 of the last WAL file is flipped; the error line is again validate_wal_chain's
         // own text.
         flip_byte(file, 20);
         const std::string why = error_text([&] {
           wal::validate_wal_chain(path, m.required_wal_id, m.wal_id, m.committed_version);
         });
         EXPECT_NE(why, "no error");
         return {{why}, {}};
       }},
      {"torn final WAL record and an obsolete WAL file",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // A commit cut short while it was written: the first bytes of the
         // next record.
         const manifest::Manifest m = load_manifest(path);
         const std::string file = newest_wal(path);
         const std::string bytes = slurp(file);
         // The highest version in the last WAL, or committed_version if higher, plus one becomes
         // an empty commit. All of it except its last 3 bytes is appended, so the incomplete
         // record starts at the old file size.
         uint64_t last = m.committed_version;
         for (const wal::WalRecord& r : wal::scan_wal(bytes).records) last = std::max(last, r.version);
         const std::string next = wal::encode_commit(last + 1, {}, {});
         spit(file, bytes + next.substr(0, next.size() - 3));
         Lines warnings{"wal " + std::to_string(wal_id_of(file)) + ": incomplete final record at offset " +
                        std::to_string(bytes.size()) + " (truncated on next open)"};
         // The bridge temporary file adds no line. "+0.wal" is only reported as obsolete when both
         // manifest ids are above 0, so it and its warning are added only then.
         spit(path + "/wal/000001.wal.bridge.tmp", "");
         if (std::min(m.wal_id, m.required_wal_id) > 0) {
           spit(path + "/wal/+0.wal", "");
           warnings.push_back("obsolete wal +0.wal (removed on next open)");
         }
         return {{}, warnings};
       }},
      {"unique duplicate planted",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // plant_commit adds a WAL commit above the manifest. Row p9 reuses code "a", which the
         // expected line shows p1 already holds.
         const std::string payload =
             payload_of(table_of(path, "p"), {{"code", Value::text("a")}, {"name", Value::null()}});
         plant_commit(path, {wal::WalChange{"p", "p9", payload}});
         return {{"duplicate unique key across physical ids p1 and p9"}, {}};
       }},
      {"orphan child row",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // Row c9's parent p2 has no row in p, so c9 is reported as an orphan.
         const std::string payload =
             payload_of(table_of(path, "c"), {{"parent", Value::text("p2")}, {"qty", Value::int64(1)}});
         plant_commit(path, {wal::WalChange{"c", "c9", payload}});
         return {{"c/c9: orphan foreign key parent -> p.id"}, {}};
       }},
      {"identity value above its high-water mark",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // The identity value 1000 comes with no raised high-water mark. A later case plants the
         // same row together with its mark and expects no errors.
         const std::string payload =
             payload_of(table_of(path, "s"), {{"n", Value::int64(1000)}, {"label", Value::null()}});
         plant_commit(path, {wal::WalChange{"s", "s9", payload}});
         return {{"s/s9: invalid identity or high-water mark below a live value"}, {}};
       }},
      {"row that does not satisfy its table",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const schema::TableSchema p = table_of(path, "p");
         std::string payload;
         // The code column gets an int64 even though p's rows hold text codes there. The expected
         // reason comes from normalize_record on the decoded row.
         db::encode_record_ordered_into(payload, p.columns,
                                        {{"code", Value::int64(5)}, {"name", Value::null()}}, nullptr);
         plant_commit(path, {wal::WalChange{"p", "p8", payload}});
         const std::string why = error_text(
             [&] { db::normalize_record(p.columns, db::decode_record(payload, nullptr)); });
         return {{"p/p8: invalid canonical row: " + why}, {}};
       }},
      {"parent deleted under its child",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // A change with no payload deletes p1, leaving c1's parent reference dangling.
         plant_commit(path, {wal::WalChange{"p", "p1", std::nullopt}});
         return {{"c/c1: orphan foreign key parent -> p.id"}, {}};
       }},
      {"identity value raised with its mark in the WAL",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         const std::string payload =
             payload_of(table_of(path, "s"), {{"n", Value::int64(1000)}, {"label", Value::null()}});
         // The case is errors_only: the planted commit lies past the derived runs, so its warnings
         // are not compared, only the absence of errors.
         plant_commit(path, {wal::WalChange{"s", "s9", payload}}, {wal::IdentityMark{"s", 1000}});
         return {{}, {}};
       },
       false,
       true},
      {"canonical fault suppresses the derived comparison",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // A canonical orphan error and a damaged primary base file are combined, and only the
         // orphan line is expected. The base file's damage gives no warning here.
         const std::string payload =
             payload_of(table_of(path, "c"), {{"parent", Value::text("nope")}, {"qty", Value::null()}});
         plant_commit(path, {wal::WalChange{"c", "c9", payload}});
         damage_first_page(path + "/indexes/primary.pidx");
         return {{"c/c9: orphan foreign key parent -> p.id"}, {}};
       }},
      {"two different entries of one row at one version",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // A second segment holding p1 at the version the first one holds
         // it, with another payload.
         manifest::Manifest m = load_manifest(path);
         // An entry is written with p1's own version but a different name ("q"). Segment 99 is
         // listed in both manifest copies, so the fallback copy holds it too.
         const std::string first = path + "/segments/" + segment::segment_file_name(m.segments.at(0).id);
         std::optional<segment::EntryRef> p1;
         for (const auto& [start, entry] : segment_entries(first)) {
           if (entry.table == "p" && entry.id == "p1") p1 = entry;
         }
         EXPECT_TRUE(p1.has_value());
         std::string bytes;
         segment::encode_entry_into(bytes, p1->version, "p", "p1",
                                    payload_of(table_of(path, "p"),
                                               {{"code", Value::text("a")}, {"name", Value::text("q")}}));
         spit(path + "/segments/000099.seg", bytes);
         m.segments.push_back(manifest::SegmentMeta{99, bytes.size()});
         spit(path + "/manifest", m.encode());
         spit(path + "/manifest.prev", m.encode());
         return {{"canonical entries disagree at the same row and commit version"}, {}};
       }},
      {"secondary index entry removed",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // Only the pair ("x", p1) is removed, so the comparison finds p1 missing from the index
         // on p.name.
         remove_secondary_pair(path, "p", "name", Value::text("x"), "p1");
         return {{}, {"secondary index p.name omits canonical row p1; rebuild derived indexes"}};
       }},
      {"damaged secondary runs",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // Every run of the index on p.name: the open leaves them out, so
         // the index omits every live row with a name.
         Lines warnings;
         // Every run of p.name is damaged, giving one invalid-run warning each. These are followed
         // by omission warnings for p1, p3 and p5, in that order.
         for (const std::string& run : derived_runs(path, "p", "name")) {
           damage_first_page(path + "/indexes/" + run);
           warnings.push_back("derived index " + run +
                              " is invalid: corrupt database: paged index: page crc mismatch; "
                              "rebuild derived indexes");
         }
         for (const char* id : {"p1", "p3", "p5"}) {
           warnings.push_back(std::string("secondary index p.name omits canonical row ") + id +
                              "; rebuild derived indexes");
         }
         return {{}, warnings};
       }},
      {"damaged text run",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // Only the first run of the text index on docs.body is damaged. Just its invalid-run
         // warning is expected, with no omission lines.
         const std::string run = derived_runs(path, "docs", "body").at(0);
         damage_first_page(path + "/indexes/" + run);
         return {{}, {"derived index " + run +
                      " is invalid: corrupt database: paged index: page crc mismatch; rebuild derived indexes"}};
       }},
      {"interrupted schema change",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         // Saving a rename intent without running it makes the check warn, using describe() for
         // the text; the database itself is left as built.
         const ddl::DdlIntent intent{ddl::RenameTable{"old", "older"}};
         (void)intent.save(path);
         return {{}, {"schema change interrupted, completed on next read-write open: " + intent.describe()}};
       }},
      {"damaged primary base file",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         damage_first_page(path + "/indexes/primary.pidx");
         return {{}, {"derived index primary.pidx is invalid: corrupt database: paged index: page crc "
                      "mismatch; rebuild derived indexes"}};
       }},
      {"damaged primary run",
       [](const std::string& path) -> std::pair<Lines, Lines> {
         std::string run;
         // The last ".pidx.run" file in primary.runs order is chosen; the base file primary.pidx
         // does not match this suffix.
         for (const std::string& file : primary_files(path)) {
           if (file.ends_with(".pidx.run")) run = file;
         }
         EXPECT_FALSE(run.empty()) << "no primary run";
         damage_first_page(path + "/indexes/" + run);
         return {{}, {"derived index " + run +
                      " is invalid: corrupt database: paged index: page crc mismatch; rebuild derived indexes"}};
       }},
  };
}

TEST_F(CheckTest, DamageGivesExactlyItsLines) {
  // One database, copied afresh for every case.
  const std::string pristine = dir_.path() + "/pristine";
  // The database is built once. Each case deletes path_ and copies the pristine database afresh,
  // so no file or damage from an earlier case carries over.
  build_database(pristine);
  for (const Damage& damage : damage_table()) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove_all(path_);
    std::filesystem::copy(pristine, path_, std::filesystem::copy_options::recursive);
    const auto [errors, warnings] = damage.apply(path_);
    const CheckReport report = checked();
    EXPECT_EQ(report.errors, errors);
    // For errors_only cases the warnings are not compared, but the errors and used_manifest_prev
    // still are.
    if (!damage.errors_only) {
      EXPECT_EQ(report.warnings, warnings);
    }
    EXPECT_EQ(report.used_manifest_prev, damage.used_prev);
  }
}

}  // namespace check_test
}  // namespace
}  // namespace vorlakdb::check
