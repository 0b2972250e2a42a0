// The background checkpoint end to end: freezing through the explicit
// checkpoint and the commit road, the WAL hand-over, the files and the
// manifest it leaves, reads across freeze, adoption and thaw, commits made
// while it runs, and the records its worker leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/segment.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace background_checkpoint_test {

using testing::fast_options;
using testing::put_text;
using testing::set_text;
using testing::column;
using testing::error_of;
using testing::TestDb;

std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("v", ColumnType::Text)}),
          testing::table("aa", {column("v", ColumnType::Text)})};
}

void remove(Db& db, std::string_view table, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record(table, id));
  std::move(txn).commit();
}

// The value of v, "-" for an absent record.
std::string value_at(Db& db, const Snapshot& snapshot, std::string_view table, std::string_view id) {
  std::optional<Record> r = db.get_at_unbudgeted(snapshot, table, id);
  if (!r.has_value()) return "-";
  auto it = r->find("v");
  return it == r->end() ? "?" : it->second.as_text();
}

std::string value(Db& db, std::string_view table, std::string_view id) {
  Snapshot s = db.snapshot();
  return value_at(db, s, table, id);
}

bool exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(platform::stat_path(path, st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

std::string read_file(const std::string& path) {
  std::string bytes;
  EXPECT_EQ(platform::read_file(path, bytes), 0) << path;
  return bytes;
}

manifest::Manifest current_manifest(const std::string& path) {
  return manifest::Manifest::load(path).manifest;
}

uint32_t live_wal_id(Shared& shared) { return shared.commit.lock()->writer->id(); }

// ---------------------------------------------------------------------------

// After an explicit checkpoint the manifest names the new segment and the
// chain f+1 ..= f+2 at the frozen committed version; the old WAL file is
// gone; the bridge is empty (nothing committed during the checkpoint); the
// first run is the base file; the delta is empty and the governor's account
// down to the (empty) live delta; everything reads back, also after reopen.
TEST(BackgroundCheckpointTest, ExplicitCheckpointPublishesSegmentRunAndWalChain) {
  TestDb t(tables(), fast_options());
  Db& db = t.db();
  for (int i = 0; i < 50; ++i) put_text(db, "t", "id" + std::to_string(100 + i), "v" + std::to_string(i));
  put_text(db, "aa", "x", "in aa");
  set_text(db, "t", "id100", "changed");
  remove(db, "t", "id101");
  Shared& shared = *t.shared();
  const uint32_t f = live_wal_id(shared);
  const uint64_t g = shared.state.read()->committed_version;
  const uint32_t s = shared.state.read()->next_segment_id;
  ASSERT_GT(shared.memory->stats().index_delta_bytes, 0u);

  db.checkpoint();

  const manifest::Manifest m = current_manifest(t.path());
  EXPECT_EQ(m.committed_version, g);
  EXPECT_EQ(m.wal_id, f + 1);
  EXPECT_EQ(m.required_wal_id, f + 2);
  ASSERT_FALSE(m.segments.empty());
  EXPECT_EQ(m.segments.back().id, s);
  EXPECT_EQ(m.segments.back().len, file_size(t.path() + "/segments/" + segment::segment_file_name(s)));
  EXPECT_FALSE(exists(wal::wal_path(t.path(), f)));
  EXPECT_EQ(file_size(wal::wal_path(t.path(), f + 1)), 0u);
  EXPECT_EQ(live_wal_id(shared), f + 2);
  EXPECT_EQ(manifest::Manifest::previous(t.path()), m);

  // The open made the base file; the checkpoint appended a level-0 run.
  const run_manifest::PrimaryRunManifest runs =
      run_manifest::PrimaryRunManifest::decode(read_file(t.path() + "/indexes/primary.runs"));
  ASSERT_EQ(runs.runs.size(), 2u);
  EXPECT_EQ(runs.runs[0].file, "primary.pidx");
  EXPECT_EQ(runs.runs[1].level, 0);
  EXPECT_TRUE(runs.runs[1].file.starts_with("primary-L0-"));
  EXPECT_TRUE(runs.runs[1].file.ends_with(".pidx.run"));
  EXPECT_EQ(runs.runs[1].generation, runs.generation);
  EXPECT_EQ(runs.runs[1].bytes, file_size(t.path() + "/indexes/" + runs.runs[1].file));
  {
    auto state = shared.state.read();
    EXPECT_EQ(state->primary.frozen(), nullptr);
    EXPECT_TRUE(state->primary.delta().empty());
    EXPECT_EQ(state->primary.generation(), runs.generation);
    EXPECT_EQ(state->primary.run_metas(), runs.runs);
    // An id with two versions makes the segment a superseded one.
    EXPECT_TRUE(state->superseded_segments.contains(s));
  }
  EXPECT_EQ(shared.memory->stats().index_delta_bytes, 0u);
  EXPECT_FALSE(shared.background_checkpoint.lock()->in_progress);
  EXPECT_FALSE(shared.maintenance_serial->busy());

  EXPECT_EQ(value(db, "t", "id100"), "changed");
  EXPECT_EQ(value(db, "t", "id101"), "-");
  EXPECT_EQ(value(db, "t", "id149"), "v49");
  EXPECT_EQ(value(db, "aa", "x"), "in aa");
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "t", "id100"), "changed");
  EXPECT_EQ(value(t.db(), "t", "id101"), "-");
  EXPECT_EQ(value(t.db(), "t", "id149"), "v49");
  EXPECT_EQ(value(t.db(), "aa", "x"), "in aa");
  // The reopen used the published run instead of rebuilding.
  EXPECT_TRUE(t.shared()->state.read()->primary.delta().empty());
}

// A database created by this handle has no primary run at all: its first
// checkpoint writes the base file "primary.pidx" at level 255, the next one
// a level-0 run after it. Nothing frozen means nothing sent: the call
// returns at once and changes no file.
TEST(BackgroundCheckpointTest, FirstRunOfANewDatabaseIsTheBaseFile) {
  testing::TempDir dir;
  const std::string path = dir.file("db");
  std::optional<OpenedDb> opened(open_entry(path.c_str(), R"({"durability":"fast"})"));
  Db& db = opened->db;
  ASSERT_TRUE(db.shared()->state.read()->primary.layers().empty());
  db.create_table(tables()[0]);
  put_text(db, "t", "a", "1");
  db.checkpoint();
  put_text(db, "t", "b", "2");
  db.checkpoint();
  const run_manifest::PrimaryRunManifest runs =
      run_manifest::PrimaryRunManifest::decode(read_file(path + "/indexes/primary.runs"));
  ASSERT_EQ(runs.runs.size(), 2u);
  EXPECT_EQ(runs.runs[0].file, "primary.pidx");
  EXPECT_EQ(runs.runs[0].level, 255);
  EXPECT_EQ(runs.runs[1].level, 0);
  EXPECT_FALSE(exists(path + "/indexes/primary.run.tmp"));

  const manifest::Manifest before = current_manifest(path);
  const uint64_t sent = db.shared()->background_checkpoint.lock()->jobs_sent;
  db.checkpoint();
  EXPECT_EQ(current_manifest(path), before);
  EXPECT_EQ(db.shared()->background_checkpoint.lock()->jobs_sent, sent);

  opened.reset();
  OpenedDb again = open_with(path, fast_options());
  EXPECT_EQ(value(again.db, "t", "a"), "1");
  EXPECT_EQ(value(again.db, "t", "b"), "2");
}

// Reserving the WAL ids can fail before anything is published: an existing
// file f+1 is left untouched, and a WAL id whose f+2 would not fit 32 bits
// is refused before any file is created. Either way the delta goes back to
// the live one and everything reads back after a reopen.
TEST(BackgroundCheckpointTest, WalIdsThatCannotBeReservedFailTheCheckpoint) {
  {
    TestDb t(tables(), fast_options());
    put_text(t.db(), "t", "a", "1");
    const uint32_t f = live_wal_id(*t.shared());
    const std::string squatter = wal::wal_path(t.path(), f + 1);
    {
      platform::File file;
      ASSERT_EQ(platform::open_file(squatter, O_WRONLY | O_CREAT, 0666, file), 0);
      ASSERT_EQ(platform::write_all(file.fd(), "keep", 4), 0);
    }
    std::optional<Error> e = error_of([&] { t.db().checkpoint(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(), "io error: background checkpoint failed: io error: File exists (os error 17)");
    EXPECT_EQ(read_file(squatter), "keep");
    EXPECT_FALSE(exists(wal::wal_path(t.path(), f + 2)));
    EXPECT_FALSE(t.shared()->state.read()->primary.delta().empty());
    EXPECT_EQ(value(t.db(), "t", "a"), "1");
  }
  {
    TestDb t(tables(), fast_options());
    put_text(t.db(), "t", "a", "1");
    const uint32_t f = live_wal_id(*t.shared());
    t.close();
    // The chain moves to the second-highest id.
    const uint32_t high = UINT32_MAX - 1;
    ASSERT_EQ(platform::rename_path(wal::wal_path(t.path(), f), wal::wal_path(t.path(), high)), 0);
    manifest::Manifest m = current_manifest(t.path());
    m.wal_id = high;
    m.required_wal_id = high;
    ASSERT_TRUE(m.publish(t.path()).ok());
    t.reopen(fast_options());
    ASSERT_EQ(live_wal_id(*t.shared()), high);
    put_text(t.db(), "t", "b", "2");
    std::optional<Error> e = error_of([&] { t.db().checkpoint(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->display(),
              "io error: background checkpoint failed: corrupt database: WAL id exhausted during checkpoint");
    EXPECT_FALSE(exists(wal::wal_path(t.path(), UINT32_MAX)));
    t.reopen(fast_options());
    EXPECT_EQ(value(t.db(), "t", "a"), "1");
    EXPECT_EQ(value(t.db(), "t", "b"), "2");
  }
}

TEST(BackgroundCheckpointTest, ReadOnlyHandleRefuses) {
  TestDb t(tables(), fast_options());
  put_text(t.db(), "t", "a", "1");
  DbOptions ro = fast_options();
  ro.read_only = true;
  t.reopen(ro);
  std::optional<Error> e = error_of([&] { t.db().checkpoint(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::ReadOnly);
}

}  // namespace background_checkpoint_test
}  // namespace
}  // namespace vorlakdb::db
