#include "db/open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/directory.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "storage/value_codec.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/ulid.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace open_test {

using db::OpenedDb;
using testing::error_of;
using testing::FaultGuard;
using testing::TempDir;

schema::Column text_column(std::string name) {
  schema::Column c;
  c.name = std::move(name);
  c.type = ColumnType::Text;
  return c;
}

// A record payload of table t: c = `value`.
std::string payload(std::string_view value) {
  db::Record record;
  record["c"] = Value::text(std::string(value));
  return db::encode_record_ordered(std::vector<schema::Column>{text_column("c")}, record);
}

struct Put {
  std::string id;
  std::optional<std::string> value;  // absent: a delete
};

// A database created through the open entry, closed again, with table "t"
// (text column "c") in its catalog. Tests then write WAL files with the real
// writer and reopen.
class OpenFixture {
 public:
  // A copy of `source`'s directory, made without syncing anything.
  explicit OpenFixture(const OpenFixture& source) : path_(dir_.file("db")) {
    std::filesystem::copy(source.path(), path_, std::filesystem::copy_options::recursive);
  }

  OpenFixture() : path_(dir_.file("db")) {
    { OpenedDb created = db::open_entry(path_.c_str(), nullptr); }
    manifest::Manifest m = manifest::Manifest::load(path_).manifest;
    schema::TableSchema t;
    t.name = "t";
    t.columns = {text_column("c")};
    m.catalog->tables.push_back(t);
    EXPECT_TRUE(m.publish(path_).ok());
  }

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string wal_file(uint32_t id) const { return wal::wal_path(path_, id); }

  // Appends one commit to WAL file `id` (created when missing).
  void commit(uint32_t id, uint64_t version, const std::vector<Put>& puts,
              std::vector<wal::IdentityMark> marks = {}) {
    std::vector<std::string> payloads;
    payloads.reserve(puts.size());
    std::vector<wal::WalChange> changes;
    for (const Put& p : puts) {
      wal::WalChange change{"t", p.id, std::nullopt};
      if (p.value) {
        payloads.push_back(payload(*p.value));
        change.payload = payloads.back();
      }
      changes.push_back(change);
    }
    wal::WalWriter writer = wal::WalWriter::open(path_, id);
    writer.append_commit_unflushed(wal::encode_commit(version, changes, marks));
    writer.sync_data();
  }

  manifest::Manifest manifest() const { return manifest::Manifest::load(path_).manifest; }
  void publish(const manifest::Manifest& m) const { EXPECT_TRUE(m.publish(path_).ok()); }

  OpenedDb open(bool read_only) const {
    db::DbOptions options;
    options.read_only = read_only;
    return db::open_with(path_, options);
  }

 private:
  TempDir dir_;
  std::string path_;
};

// The newest version of t's record `id`: its value of c, "<deleted>", or
// "<absent>".
std::string read_c(const OpenedDb& opened, std::string_view id) {
  auto state = opened.db.shared()->state.read();
  std::optional<db::VersionEntry> v = state->primary.newest_at_or_before("t", id, UINT64_MAX);
  if (!v) return "<absent>";
  if (v->is_tombstone()) return "<deleted>";
  db::Record r = db::read_record_kind(&state->blobs_dir, state->segment_readers, *v);
  return r["c"].as_text();
}

uint64_t committed(const OpenedDb& opened) {
  return opened.db.shared()->state.read()->committed_version;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

TEST(Open, ReplaysTheWalIntoTheState) {
  OpenFixture fx;
  const std::string ulid = util::new_ulid_text();
  fx.commit(1, 1, {{"a", "one"}, {ulid, "u"}}, {{"t", 7}});
  fx.commit(1, 2, {{"z", "zz"}, {"a", "two"}});
  fx.commit(1, 3, {{"z", std::nullopt}}, {{"t", 5}});

  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    OpenedDb opened = fx.open(read_only);
    EXPECT_EQ(committed(opened), 3u);
    EXPECT_EQ(read_c(opened, "a"), "two");
    EXPECT_EQ(read_c(opened, ulid), "u");
    EXPECT_EQ(read_c(opened, "z"), "<deleted>");
    const auto& shared = opened.db.shared();
    auto state = shared->state.read();
    // A deleted record still counts as the table's greatest id; the identity
    // mark keeps its largest value.
    EXPECT_EQ(state->high_ids.at("t"), "z");
    EXPECT_EQ(state->identity_high_water.at("t"), 7);
    EXPECT_EQ(*shared->last_ulid.lock(), *util::ulid_from_text(ulid));
    EXPECT_TRUE(opened.warnings.empty());
  }
  // Nothing was moved: the manifest still starts the replay at WAL 1.
  EXPECT_EQ(fx.manifest().committed_version, 0u);
}

TEST(Open, VersionsAtOrBelowTheEpochSetNoHighIdButRaiseTheLastId) {
  OpenFixture fx;
  manifest::Manifest m = fx.manifest();
  m.catalog->tables[0].epoch = 1;
  fx.publish(m);
  const std::string ulid = util::new_ulid_text();
  fx.commit(1, 1, {{"zz", "old"}, {ulid, "old"}});
  fx.commit(1, 2, {{"b", "new"}});
  OpenedDb opened = fx.open(true);
  EXPECT_EQ(opened.db.shared()->state.read()->high_ids.at("t"), "b");
  EXPECT_EQ(*opened.db.shared()->last_ulid.lock(), *util::ulid_from_text(ulid));
}

TEST(Open, TornWalTailIsCutWhenWritableAndLeftWhenReadOnly) {
  OpenFixture fx;
  fx.commit(1, 1, {{"a", "one"}});
  const uint64_t valid = file_size(fx.wal_file(1));
  std::string torn = wal::encode_commit(2, std::vector<wal::WalChange>{{"t", "b", "x"}}, {});
  torn.resize(torn.size() / 2);
  testing::write_file(fx.wal_file(1), testing::read_file(fx.wal_file(1)) + torn);
  const std::string with_tail = testing::read_file(fx.wal_file(1));

  {
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_EQ(committed(opened), 1u);
    EXPECT_EQ(read_c(opened, "a"), "one");
    ASSERT_EQ(opened.warnings.size(), 1u);
    EXPECT_NE(opened.warnings[0].find("wal 1 ends in an incomplete record at offset " +
                                      std::to_string(valid)),
              std::string::npos)
        << opened.warnings[0];
  }
  EXPECT_EQ(testing::read_file(fx.wal_file(1)), with_tail);

  {
    OpenedDb opened = fx.open(/*read_only=*/false);
    EXPECT_EQ(committed(opened), 1u);
    EXPECT_EQ(read_c(opened, "a"), "one");
    EXPECT_EQ(read_c(opened, "b"), "<absent>");
  }
  EXPECT_EQ(file_size(fx.wal_file(1)), valid);

  // The writer continues the cut file; the next open sees a clean chain.
  fx.commit(1, 2, {{"b", "two"}});
  OpenedDb opened = fx.open(false);
  EXPECT_EQ(read_c(opened, "b"), "two");
  EXPECT_TRUE(opened.warnings.empty());
}

TEST(Open, WritableOpenRecordsHowFarTheWalChainReaches) {
  OpenFixture fx;
  fx.commit(1, 1, {{"a", "one"}});
  fx.commit(2, 2, {{"b", "two"}});
  {
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_EQ(read_c(opened, "b"), "two");
  }
  EXPECT_EQ(fx.manifest().required_wal_id, 1u);
  {
    OpenedDb opened = fx.open(/*read_only=*/false);
    EXPECT_EQ(committed(opened), 2u);
  }
  manifest::Manifest m = fx.manifest();
  EXPECT_EQ(m.required_wal_id, 2u);
  EXPECT_EQ(m.wal_id, 1u);
  EXPECT_EQ(m.committed_version, 0u);
  // Without WAL 2 the chain is now incomplete.
  ASSERT_EQ(platform::unlink_path(fx.wal_file(2)), 0);
  std::optional<Error> err = error_of([&] { fx.open(true); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "corrupt database: required wal chain 1..=2 is incomplete");
}

TEST(Open, BrokenWalChainsFailInBothModes) {
  struct Case {
    const char* name;
    void (*setup)(OpenFixture&);
    const char* text;
  };
  const Case cases[] = {
      {"version gap",
       [](OpenFixture& fx) {
         fx.commit(1, 1, {{"a", "one"}});
         fx.commit(1, 3, {{"b", "two"}});
       },
       "wal 1: commit version gap after 1: 3"},
      {"missing file inside the chain",
       [](OpenFixture& fx) {
         fx.commit(3, 1, {{"a", "one"}});
         manifest::Manifest m = fx.manifest();
         m.required_wal_id = 3;
         fx.publish(m);
       },
       "required wal 2 is missing before 3"},
      {"chain too short",
       [](OpenFixture& fx) {
         manifest::Manifest m = fx.manifest();
         m.required_wal_id = 2;
         fx.publish(m);
       },
       "required wal chain 1..=2 is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFixture fx;
    c.setup(fx);
    for (bool read_only : {true, false}) {
      std::optional<Error> err = error_of([&] { fx.open(read_only); });
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), ErrorKind::Corrupt);
      EXPECT_EQ(err->text(), c.text);
    }
  }
}

TEST(Open, UnreadableWalFileInReadOnlyOpenLeavesItsCommitsOut) {
  OpenFixture fx;
  fx.commit(1, 1, {{"a", "one"}});
  fx.commit(2, 2, {{"b", "two"}});
  FaultGuard guard;
  // The chain check reads both files; the replay's read of WAL 1 fails. Its
  // commit is then missing before WAL 2's, which the version rule refuses.
  platform::FaultInjector::fail_nth(platform::Op::Pread, 3, EIO);
  std::optional<Error> err = error_of([&] { fx.open(/*read_only=*/true); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "corrupt database: WAL commit version gap: expected 1, found 2");

  // With WAL 2 empty, the unreadable file is only a warning.
  platform::FaultInjector::reset();
  testing::write_file(fx.wal_file(2), "");
  platform::FaultInjector::fail_nth(platform::Op::Pread, 3, EIO);
  OpenedDb opened = fx.open(true);
  EXPECT_EQ(read_c(opened, "a"), "<absent>");
  ASSERT_EQ(opened.warnings.size(), 1u);
  EXPECT_NE(opened.warnings[0].find("wal 1 could not be read"), std::string::npos);
}

TEST(Open, DamagedManifestFallsBackAndIsHealedOnlyWhenWritable) {
  OpenFixture fx;
  fx.commit(1, 1, {{"a", "one"}});
  const std::string good = testing::read_file(fx.file("manifest"));
  EXPECT_EQ(testing::read_file(fx.file("manifest.prev")), good);
  testing::write_file(fx.file("manifest"), "garbage");
  {
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_EQ(read_c(opened, "a"), "one");
  }
  EXPECT_EQ(testing::read_file(fx.file("manifest")), "garbage");
  {
    OpenedDb opened = fx.open(/*read_only=*/false);
    EXPECT_EQ(read_c(opened, "a"), "one");
  }
  EXPECT_EQ(testing::read_file(fx.file("manifest")), good);
  EXPECT_EQ(testing::read_file(fx.file("manifest.prev")), good);

  // A second copy that differs is rewritten by every writable open.
  testing::write_file(fx.file("manifest.prev"), "stale");
  { OpenedDb opened = fx.open(false); }
  EXPECT_EQ(testing::read_file(fx.file("manifest.prev")), good);
}

TEST(Open, LegacyManifestTakesCatalogJson) {
  OpenFixture fx;
  manifest::Manifest m = fx.manifest();
  const schema::Catalog catalog = *m.catalog;
  m.catalog.reset();
  fx.publish(m);
  // No catalog.json with the legacy manifest: the loader's error.
  ASSERT_EQ(platform::unlink_path(fx.file("catalog.json")), 0);
  std::optional<Error> err = error_of([&] { fx.open(true); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);

  catalog.save(fx.file("catalog.json"));
  { OpenedDb opened = fx.open(true); }
  EXPECT_FALSE(fx.manifest().catalog.has_value());
  {
    OpenedDb opened = fx.open(false);
    EXPECT_EQ(opened.db.shared()->state.read()->catalog, catalog);
  }
  EXPECT_EQ(fx.manifest().catalog, catalog);
}

TEST(Open, LoadsTextAndVectorIndexes) {
  {
    // A text index without any published run is built at every open: in
    // memory when read-only, on disk (and published) when writable.
    OpenFixture fx;
    manifest::Manifest m = fx.manifest();
    m.catalog->tables[0].text_indexes.push_back({"c"});
    fx.publish(m);
    for (bool read_only : {true, false}) {
      OpenedDb opened = fx.open(read_only);
      EXPECT_TRUE(opened.db.shared()->state.read()->text.contains(db::IndexKey{"t", "c"}));
      EXPECT_EQ(std::filesystem::exists(db::tidx_manifest_path(fx.path(), "t", "c")), !read_only);
    }
  }
  {
    OpenFixture fx;
    manifest::Manifest m = fx.manifest();
    schema::TableSchema v;
    v.name = "v";
    schema::Column col;
    col.name = "e";
    col.type = ColumnType::Vector;
    col.dim = 3;
    v.columns = {col};
    schema::VectorIndexDef def;
    def.column = "e";
    v.vector_indexes.push_back(def);
    m.catalog->tables.push_back(v);
    fx.publish(m);
    // An index over a table without rows: in memory, and no file.
    for (bool read_only : {true, false}) {
      OpenedDb opened = fx.open(read_only);
      EXPECT_TRUE(opened.db.shared()->state.read()->vector.contains(db::IndexKey{"v", "e"}));
      EXPECT_FALSE(std::filesystem::exists(db::vidx_manifest_path(fx.path(), "v", "e")));
    }
  }
}

TEST(Open, FinishesAPendingSchemaChangeWhenWritable) {
  OpenFixture fx;
  ddl::DdlIntent intent{ddl::RenameTable{"t", "u"}};
  EXPECT_TRUE(intent.save(fx.path()).ok());
  const std::string journal = testing::read_file(fx.file("ddl.json"));
  // A read-only open never reads the journal.
  {
    OpenedDb opened = fx.open(true);
    EXPECT_TRUE(opened.db.table_schema("t").has_value());
  }
  EXPECT_EQ(testing::read_file(fx.file("ddl.json")), journal);
  OpenedDb opened = fx.open(false);
  EXPECT_FALSE(testing::file_exists(fx.file("ddl.json")));
  EXPECT_FALSE(opened.db.table_schema("t").has_value());
  EXPECT_TRUE(opened.db.table_schema("u").has_value());
}

TEST(Open, LockConflicts) {
  OpenFixture fx;
  {
    OpenedDb first = fx.open(false);
    for (bool read_only : {false, true}) {
      std::optional<Error> err = error_of([&] { fx.open(read_only); });
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), ErrorKind::DatabaseLocked);
      EXPECT_EQ(err->text(), fx.path());
    }
  }
  OpenedDb a = fx.open(true);
  OpenedDb b = fx.open(true);
  std::optional<Error> err = error_of([&] { fx.open(false); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::DatabaseLocked);
}

TEST(Open, MissingSegmentIsAWarningReadOnlyAndIoWritable) {
  OpenFixture fx;
  manifest::Manifest m = fx.manifest();
  m.segments.push_back({4, 100});
  fx.publish(m);
  {
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_EQ(opened.warnings.size(), 1u);
    EXPECT_EQ(opened.db.shared()->state.read()->next_segment_id, 5u);
  }
  std::optional<Error> err = error_of([&] { fx.open(false); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

TEST(Open, RetainedDeltasAboveTheIndexDeltaPoolAreConsolidatedByAWritableOpen) {
  OpenFixture fx;
  fx.commit(1, 1, {{"a", std::string(4096, 'x')}});
  db::DbOptions options;
  options.memory.index_delta_pool_bytes = 4096;
  options.read_only = true;
  std::optional<Error> err = error_of([&] { db::open_with(fx.path(), options); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::MemoryLimit);
  EXPECT_TRUE(err->text().starts_with("opening retained an estimated "));
  EXPECT_TRUE(err->text().ends_with(
      " index-delta bytes, exceeding memory.index_delta_pool_bytes (4096); open writable with "
      "a larger pool to consolidate recovery state"))
      << err->text();
  // A writable open consolidates what it replayed with a checkpoint; after
  // it even the read-only open with the small pool retains nothing.
  options.read_only = false;
  {
    OpenedDb opened = db::open_with(fx.path(), options);
    EXPECT_EQ(read_c(opened, "a"), std::string(4096, 'x'));
    EXPECT_TRUE(opened.db.shared()->state.read()->primary.delta().empty());
  }
  options.read_only = true;
  OpenedDb opened = db::open_with(fx.path(), options);
  EXPECT_EQ(read_c(opened, "a"), std::string(4096, 'x'));
}

TEST(Open, ReplayedCommitsReachTheSecondaryIndexes) {
  OpenFixture fx;
  manifest::Manifest m = fx.manifest();
  m.catalog->tables[0].indexes.push_back({"c", false});
  fx.publish(m);
  fx.commit(1, 1, {{"a", "red"}, {"b", "red"}});
  fx.commit(1, 2, {{"a", "blue"}});
  std::string red;
  value::encode_value(red, Value::text("red"));
  std::string blue;
  value::encode_value(blue, Value::text("blue"));

  {
    // Read-only: no runs were published at version 2, so the index is left
    // out and said so.
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_TRUE(opened.db.shared()->state.read()->secondary.empty());
    EXPECT_EQ(opened.warnings.size(), 1u);
  }
  OpenedDb opened = fx.open(/*read_only=*/false);
  auto state = opened.db.shared()->state.read();
  const db::SecIdx& index = state->secondary.at(db::IndexKey{"t", "c"});
  EXPECT_TRUE(index.contains_pair(red, "b"));
  EXPECT_FALSE(index.contains_pair(red, "a"));
  EXPECT_TRUE(index.contains_pair(blue, "a"));
}

TEST(Open, SegmentsAndWalTogether) {
  OpenFixture fx;
  // Segment 3 holds t's "a" at version 1 and an earlier table's "old" at
  // version 1; t was created again at version 1 (its epoch).
  std::string segment;
  std::string entry;
  segment::encode_entry_into(entry, 1, "t", "a", payload("seg"));
  segment += entry;
  const std::string old_ulid = util::new_ulid_text();
  segment::encode_entry_into(entry, 1, "t", old_ulid, payload("old"));
  segment += entry;
  testing::write_file(fx.file("segments/000003.seg"), segment);
  manifest::Manifest m = fx.manifest();
  m.committed_version = 1;
  m.segments.push_back({3, segment.size()});
  m.catalog->tables[0].epoch = 0;
  fx.publish(m);
  fx.commit(1, 1, {{"ignored", "below the committed version"}});
  fx.commit(1, 2, {{"a", "wal"}});

  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    OpenedDb opened = fx.open(read_only);
    EXPECT_EQ(committed(opened), 2u);
    EXPECT_EQ(read_c(opened, "a"), "wal");
    EXPECT_EQ(read_c(opened, "ignored"), "<absent>");
    auto state = opened.db.shared()->state.read();
    EXPECT_EQ(state->next_segment_id, 4u);
    // The WAL superseded a version that lies in segment 3.
    EXPECT_TRUE(state->superseded_segments.contains(3u));
    EXPECT_EQ(state->high_ids.at("t"), "a");
    EXPECT_EQ(*opened.db.shared()->last_ulid.lock(), *util::ulid_from_text(old_ulid));
  }

  // Recreated at version 1: the segment's versions belong to the old table;
  // they neither supersede anything nor set the table's high id.
  m = fx.manifest();
  m.catalog->tables[0].epoch = 1;
  fx.publish(m);
  OpenedDb opened = fx.open(true);
  auto state = opened.db.shared()->state.read();
  EXPECT_EQ(state->high_ids.at("t"), "a");
  EXPECT_FALSE(state->superseded_segments.contains(3u));
}

TEST(Open, DamagedSegmentIsPassedOverOnlyWhenReadOnly) {
  OpenFixture fx;
  std::string segment;
  segment::encode_entry_into(segment, 1, "t", "a", payload("seg"));
  std::string damaged = segment;
  damaged.back() ^= 1;
  testing::write_file(fx.file("segments/000001.seg"), damaged);
  manifest::Manifest m = fx.manifest();
  m.committed_version = 1;
  m.segments.push_back({1, segment.size()});
  fx.publish(m);
  {
    OpenedDb opened = fx.open(/*read_only=*/true);
    EXPECT_EQ(read_c(opened, "a"), "<absent>");
    EXPECT_EQ(opened.warnings.size(), 1u);
  }
  std::optional<Error> err = error_of([&] { fx.open(false); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "corrupt database: segment 000001.seg failed validation");
}

TEST(OpenEntry, CreatesOpensAndRefuses) {
  TempDir dir;
  const std::string path = dir.file("db");
  // Invalid options and bad paths touch nothing.
  std::optional<Error> err = error_of(
      [&] { db::open_entry(path.c_str(), R"({"memory": {"query_pool_bytes": 0}})"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::InvalidArgument);
  err = error_of([&] { db::open_entry(nullptr, nullptr); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "null pointer");
  err = error_of([&] { db::open_entry("bad\xff", nullptr); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "invalid utf8");
  err = error_of([&] { db::open_entry(path.c_str(), R"({"read_only": true})"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "invalid argument: not a vorlakdb database: " + path);
  EXPECT_FALSE(testing::file_exists(path));

  // A writable open creates; the next one opens what is there.
  { OpenedDb created = db::open_entry(path.c_str(), nullptr); }
  const std::string marker = testing::read_file(path + "/VORLAKDB");
  {
    OpenedDb opened = db::open_entry(path.c_str(), nullptr);
    EXPECT_EQ(committed(opened), 0u);
    EXPECT_TRUE(opened.db.has_thread(db::DbThread::Maintenance));
  }
  OpenedDb read_only = db::open_entry(path.c_str(), R"({"read_only": true})");
  EXPECT_EQ(testing::read_file(path + "/VORLAKDB"), marker);
}

TEST(OpenEntry, WritableOpenRemovesALeftoverCreationJournal) {
  OpenFixture fx;
  testing::write_file(fx.file(".VORLAKDB.creating"), "vorlakdb creation journal v1\n");
  { OpenedDb opened = fx.open(true); }
  EXPECT_TRUE(testing::file_exists(fx.file(".VORLAKDB.creating")));
  { OpenedDb opened = fx.open(false); }
  EXPECT_FALSE(testing::file_exists(fx.file(".VORLAKDB.creating")));
}

// A writable open whose repair renamed a new manifest into place but could
// not sync the directory fails with CommitUnknown; the repair stays in place
// and the next open accepts the directory. Every file sync of the open is
// failed in turn until the sweep is past the repair, so the directory sync
// after the rename is among them.
TEST(Open, RepairWithAFailedDirectorySyncIsCommitUnknown) {
  struct Case {
    const char* text;
    void (*setup)(OpenFixture&);
    // Whether the repair is on disk.
    bool (*repaired)(const OpenFixture&);
    // The refresh of "manifest.prev" reports every failure of its own as
    // incomplete, a failed write of its temporary file before the rename
    // included.
    bool reports_only_after_rename;
  };
  const Case cases[] = {
      {"fallback manifest was restored, but syncing its directory failed: ",
       [](OpenFixture& fx) { testing::write_file(fx.file("manifest"), "garbage"); },
       [](const OpenFixture& fx) {
         return !error_of(
             [&] { manifest::Manifest::decode(testing::read_file(fx.file("manifest"))); });
       },
       true},
      {"legacy manifest was upgraded, but syncing its directory failed: ",
       [](OpenFixture& fx) {
         manifest::Manifest m = fx.manifest();
         m.catalog->save(fx.file("catalog.json"));
         m.catalog.reset();
         fx.publish(m);
       },
       [](const OpenFixture& fx) { return fx.manifest().catalog.has_value(); }, true},
      {"manifest fallback refresh was incomplete: ",
       [](OpenFixture& fx) { testing::write_file(fx.file("manifest.prev"), "stale"); },
       [](const OpenFixture& fx) {
         return testing::read_file(fx.file("manifest.prev")) ==
                testing::read_file(fx.file("manifest"));
       },
       false},
      {"WAL chain extent was recorded, but syncing its directory failed: ",
       [](OpenFixture& fx) {
         fx.commit(1, 1, {{"a", "one"}});
         fx.commit(2, 2, {{"b", "two"}});
       },
       [](const OpenFixture& fx) { return fx.manifest().required_wal_id == 2; }, true},
  };
  const std::string eio = "Input/output error (os error 5)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OpenFixture source;
    c.setup(source);
    // What an open without faults finds: every later open must find it too.
    uint64_t expected = 0;
    {
      OpenFixture probe(source);
      expected = committed(probe.open(false));
    }
    bool seen = false;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 100u) << "the open never got through";
      SCOPED_TRACE("fsync " + std::to_string(n));
      OpenFixture fx(source);
      std::optional<Error> err;
      {
        FaultGuard guard;
        platform::FaultInjector::fail_nth(platform::Op::Fsync, n, EIO);
        err = error_of([&] { fx.open(/*read_only=*/false); });
      }
      const bool reported = err && err->kind() == ErrorKind::CommitUnknown;
      if (reported) {
        EXPECT_EQ(err->text(), c.text + eio);
        EXPECT_EQ(err->display(), "commit outcome unknown: " + std::string(c.text) + eio);
        if (c.reports_only_after_rename) {
          EXPECT_TRUE(c.repaired(fx));
        }
        seen = true;
      }
      // Whatever failed, the directory opens, holding what was committed.
      {
        OpenedDb opened = fx.open(false);
        EXPECT_EQ(committed(opened), expected);
        EXPECT_EQ(read_c(opened, "a"), expected >= 1 ? "one" : "<absent>");
        EXPECT_EQ(read_c(opened, "b"), expected == 2 ? "two" : "<absent>");
      }
      EXPECT_TRUE(c.repaired(fx));
      // Past the repair: the later syncs of the open have nothing to do with it.
      if (!err || (seen && !reported)) break;
    }
    EXPECT_TRUE(seen);
  }
}

// Crash safety of the WAL. A child process appends commits with the real
// writer, syncs each, and reports each synced version through a pipe; the
// parent kills it with SIGKILL at a random moment and reopens. Every reopen
// must find versions 1..k exactly, with k at least the last reported version
// (and at most one more: a commit may be written and synced but not yet
// reported). The child moves to a new WAL file every few kilobytes, so the
// chains span many files, and each round continues where the last writable
// reopen left the database.
class CrashRounds {
 public:
  static constexpr uint64_t kWalFileBytes = 8 << 10;

  static std::string id_of(uint64_t version) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "r%08llu", static_cast<unsigned long long>(version));
    return buf;
  }
  static std::string value_of(uint64_t version) {
    return std::to_string(version) + std::string(version % 29, 'v');
  }

  explicit CrashRounds(uint64_t seed) : rng_(seed) {}

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const uint64_t acked = write_and_kill();
      if (::testing::Test::HasFatalFailure()) return;
      // A read-only open, which repairs nothing, sees what the writable one
      // sees after its repairs.
      std::optional<uint64_t> read_only_k;
      if (round % 2 == 0) {
        OpenedDb opened = fx_.open(/*read_only=*/true);
        read_only_k = check_prefix(opened, acked);
      }
      OpenedDb opened = fx_.open(/*read_only=*/false);
      committed_ = check_prefix(opened, acked);
      if (read_only_k) {
        EXPECT_EQ(*read_only_k, committed_);
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(committed_, 0u);
  }

 private:
  // The child: writes commits from `version` on into WAL files from `wal_id`
  // on until it is killed. Only the writer, the encoder and the pipe are used
  // here, and the process leaves through _exit.
  [[noreturn]] void child(uint32_t wal_id, uint64_t version, int ack_fd) {
    try {
      std::optional<wal::WalWriter> writer(wal::WalWriter::open(fx_.path(), wal_id));
      std::string record;
      for (;; ++version) {
        if (writer->len() >= kWalFileBytes) {
          writer.emplace(wal::WalWriter::open(fx_.path(), ++wal_id));
        }
        const std::string id = id_of(version);
        const std::string value = payload(value_of(version));
        const wal::WalChange changes[] = {{"t", id, value}, {"t", "last", value}};
        wal::encode_commit_into(record, version, changes, {});
        writer->append_commit_unflushed(record);
        writer->sync_data();
        if (::write(ack_fd, &version, sizeof version) != sizeof version) ::_exit(3);
      }
    } catch (...) {
      ::_exit(2);
    }
  }

  // Runs one child for a random while and kills it; returns the last
  // version it reported as synced.
  uint64_t write_and_kill() {
    const uint32_t wal_id = fx_.manifest().required_wal_id;
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return committed_;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child(wal_id, committed_ + 1, fds[1]);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      ADD_FAILURE() << "fork: " << errno;
      return committed_;
    }
    // Now and then the kill comes before the child has written anything.
    std::uniform_int_distribution<int> delay_us(0, 25000);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng_)));
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own with status " << status;

    uint64_t acked = committed_;
    uint64_t version;
    ssize_t got;
    while ((got = ::read(fds[0], &version, sizeof version)) == sizeof version) {
      EXPECT_EQ(version, acked + 1);
      acked = version;
    }
    EXPECT_EQ(got, 0);
    ::close(fds[0]);
    return acked;
  }

  // Checks that `opened` holds exactly versions 1..k and returns k.
  uint64_t check_prefix(const OpenedDb& opened, uint64_t acked) {
    const uint64_t k = committed(opened);
    EXPECT_GE(k, acked) << "a synced commit was lost";
    EXPECT_LE(k, acked + 1) << "a commit appeared that was never written";
    for (uint64_t v = 1; v <= k; ++v) {
      if (read_c(opened, id_of(v)) != value_of(v)) {
        ADD_FAILURE() << "version " << v << " of " << k << " reads " << read_c(opened, id_of(v));
        break;
      }
    }
    EXPECT_EQ(read_c(opened, id_of(k + 1)), "<absent>");
    EXPECT_EQ(read_c(opened, "last"), k == 0 ? "<absent>" : value_of(k));
    return k;
  }

  OpenFixture fx_;
  std::mt19937_64 rng_;
  uint64_t committed_ = 0;
};

// The seed of the kill delays: VORLAKDB_CRASH_SEED=<n> when set, else a
// fresh one. It is printed, so that a failed run can be repeated with the
// same delays (the child's own pace still varies).
uint64_t crash_seed() {
  uint64_t seed = 0;
  if (const char* s = std::getenv("VORLAKDB_CRASH_SEED")) {
    seed = std::strtoull(s, nullptr, 10);
  } else {
    seed = std::random_device{}();
  }
  std::printf("open crash seed %llu (VORLAKDB_CRASH_SEED=%llu repeats it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

TEST(OpenCrash, EveryReopenFindsAPrefixHoldingEverySyncedCommit) {
  const uint64_t seed = crash_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  CrashRounds(seed).run(40);
}

TEST(StressOpenCrash, EveryReopenFindsAPrefixHoldingEverySyncedCommit) {
  const uint64_t seed = crash_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  CrashRounds(seed).run(500);
}

}  // namespace open_test
}  // namespace
}  // namespace vorlakdb
