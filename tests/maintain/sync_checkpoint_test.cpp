// The synchronous checkpoint under the commit mutex: what it writes and
// publishes, what it skips, and what each failure leaves behind.
#include "maintain/sync_checkpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "index/primary_recovery.h"
#include "maintain/checkpoint_files.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace sync_checkpoint_test {

using platform::FaultInjector;
using platform::Op;
using testing::fast_options;
using testing::put_text;
using testing::set_text;
using testing::column;
using testing::error_of;
using testing::TestDb;

std::vector<schema::TableSchema> tables() {
  return {testing::table("b", {column("v", ColumnType::Text)}),
          testing::table("aa", {column("v", ColumnType::Text)})};
}

std::string value(Db& db, std::string_view table, std::string_view id) {
  Snapshot s = db.snapshot();
  std::optional<Record> r = db.get_at_unbudgeted(s, table, id);
  return r.has_value() ? r->at("v").as_text() : "-";
}

bool exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

// Runs the synchronous checkpoint as its callers do: the commit mutex for
// maintenance, then the maintenance lease.
void checkpoint_now(Shared& shared) {
  CommitGuard held = maintenance::lock_commit_for_maintenance(shared);
  std::optional<MaintenanceLease> lease = maintenance::try_acquire_maintenance_memory(shared);
  ASSERT_TRUE(lease.has_value());
  release_on_error(held, [&] { maintain::checkpoint_locked(shared, *held); });
}

uint32_t live_wal(Shared& shared) { return shared.commit.lock()->writer->id(); }

class FaultReset {
 public:
  ~FaultReset() { FaultInjector::reset(); }
};

// ---------------------------------------------------------------------------

// Tables sort by their key prefix ("b" before "aa"); an id with two
// versions marks the segment superseded; the manifest starts and ends the
// chain at the new, empty WAL file; the old one goes; the run is level 0
// after the open's base file, stamped like the manifest; everything reads
// back, also after reopen, without a rebuild.
TEST(SyncCheckpointTest, WritesSegmentRunAndNewWal) {
  TestDb t(tables(), fast_options());
  Db& db = t.db();
  put_text(db, "aa", "x", "aa-x");
  put_text(db, "b", "y", "b-y");
  put_text(db, "b", "z", "b-z");
  set_text(db, "b", "y", "b-y2");
  Shared& shared = *t.shared();
  const uint32_t f = live_wal(shared);
  const uint32_t s = shared.state.read()->next_segment_id;

  checkpoint_now(shared);

  const manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  EXPECT_EQ(m.wal_id, f + 1);
  EXPECT_EQ(m.required_wal_id, f + 1);
  EXPECT_EQ(m.segments.back().id, s);
  EXPECT_FALSE(exists(wal::wal_path(t.path(), f)));
  EXPECT_EQ(live_wal(shared), f + 1);
  EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze, 0u);
  {
    auto state = shared.state.read();
    EXPECT_TRUE(state->primary.delta().empty());
    EXPECT_TRUE(state->superseded_segments.contains(s));
    EXPECT_EQ(state->next_segment_id, s + 1);
    EXPECT_EQ(state->primary.generation(),
              primary_generation(m.committed_version, m.segments, m.catalog->tables));
    ASSERT_EQ(state->primary.layers().size(), 2u);
    const PrimaryLayer& run = state->primary.layers().back();
    EXPECT_EQ(run.meta.level, 0);
    // Keys of "b" come before keys of "aa": shorter names first.
    paged::PagedPrefixCursor cursor = run.index->prefix_cursor_after("");
    std::vector<std::string> keys;
    while (std::optional<paged::PagedEntry> e = cursor.next()) keys.emplace_back(e->key);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys.front(), primary_key("b", "y"));
    EXPECT_EQ(keys.back(), primary_key("aa", "x"));
  }
  EXPECT_EQ(value(db, "b", "y"), "b-y2");
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "b", "y"), "b-y2");
  EXPECT_EQ(value(t.db(), "aa", "x"), "aa-x");
  EXPECT_TRUE(t.shared()->state.read()->primary.delta().empty());
}

// An empty delta and an empty WAL file: nothing happens at all. An empty
// delta with a non-empty WAL file: a new WAL file and manifest, no segment.
TEST(SyncCheckpointTest, EmptyDeltaWritesNoSegment) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put_text(t.db(), "b", "y", "1");
  checkpoint_now(shared);
  const manifest::Manifest after_first = manifest::Manifest::load(t.path()).manifest;
  const uint32_t f = live_wal(shared);
  checkpoint_now(shared);
  EXPECT_EQ(manifest::Manifest::load(t.path()).manifest, after_first);
  EXPECT_EQ(live_wal(shared), f);

  // A commit that replays to nothing new: its delta is emptied by hand, its
  // WAL record stays.
  put_text(t.db(), "b", "w", "2");
  shared.state.write()->primary.mutable_delta() = PrimaryDeltaMap();
  const size_t segments = after_first.segments.size();
  checkpoint_now(shared);
  const manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  EXPECT_EQ(m.segments.size(), segments);
  EXPECT_EQ(m.wal_id, f + 1);
}

// Versions at or below their table's epoch go to the segment but not to
// the run; with none left no run is published and no staging file stays.
TEST(SyncCheckpointTest, VersionsOfAnEarlierTableStayOutOfTheRun) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put_text(t.db(), "b", "y", "1");
  const size_t layers = shared.state.read()->primary.layers().size();
  {
    // The table is recreated at the current version.
    auto state = shared.state.write();
    for (schema::TableSchema& table : state->catalog.tables) {
      if (table.name == "b") table.epoch = state->committed_version;
    }
  }
  const uint32_t s = shared.state.read()->next_segment_id;
  checkpoint_now(shared);
  EXPECT_TRUE(exists(maintain::segment_path(t.path(), s)));
  EXPECT_EQ(shared.state.read()->primary.layers().size(), layers);
  std::vector<std::string> names;
  ASSERT_EQ(platform::list_dir(t.path() + "/indexes", names), 0);
  for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".run.tmp")) << name;
  EXPECT_EQ(value(t.db(), "b", "y"), "-");
}

// Every file-system call of one checkpoint fails once, in turn. A failure
// before the manifest's rename changes nothing in memory or in the
// manifest, and the retry reuses the segment id and the WAL id. A failure
// after it leaves the published state installed; where its outcome is
// uncertain (the directory sync after the rename, "primary.runs") writes
// are fenced. Either way a reopen reads every committed row.
TEST(SyncCheckpointTest, EachFailingCallLeavesARecoverableDatabase) {
  FaultReset reset;
  uint64_t counted[static_cast<size_t>(Op::kCount)] = {};
  {
    TestDb t(tables(), fast_options());
    put_text(t.db(), "b", "y", "1");
    FaultInjector::reset();
    FaultInjector::fail_nth(Op::Lseek, uint64_t{1} << 60, EIO);  // counts calls
    checkpoint_now(*t.shared());
    for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
      counted[op] = FaultInjector::calls(static_cast<Op>(op));
    }
    FaultInjector::reset();
  }
  std::vector<std::string> fences;
  int before_publication = 0;
  for (Op op : {Op::Open, Op::Write, Op::Fsync, Op::Rename, Op::Stat, Op::Mmap}) {
    for (uint64_t n = 1; n <= counted[static_cast<size_t>(op)]; ++n) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n));
      TestDb t(tables(), fast_options());
      Shared& shared = *t.shared();
      put_text(t.db(), "b", "y", "1");
      const uint32_t f = live_wal(shared);
      const uint32_t s = shared.state.read()->next_segment_id;
      const manifest::Manifest before = manifest::Manifest::load(t.path()).manifest;

      FaultInjector::fail_nth(op, n, EIO);
      std::optional<Error> e = error_of([&] { checkpoint_now(shared); });
      FaultInjector::reset();
      EXPECT_EQ(value(t.db(), "b", "y"), "1");
      const std::optional<std::string> fence = *shared.write_fence.lock();
      if (fence.has_value()) {
        ASSERT_TRUE(e.has_value());
        fences.push_back(*fence);
      } else if (e.has_value() && manifest::Manifest::load(t.path()).manifest == before) {
        ++before_publication;
        EXPECT_EQ(e->kind(), ErrorKind::Io) << e->display();
        EXPECT_EQ(live_wal(shared), f);
        EXPECT_FALSE(shared.state.read()->primary.delta().empty());
        checkpoint_now(shared);
        const manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
        EXPECT_EQ(m.wal_id, f + 1);
        EXPECT_EQ(m.segments.back().id, s);
      }
      t.reopen(fast_options());
      EXPECT_EQ(value(t.db(), "b", "y"), "1");
      put_text(t.db(), "b", "z", "2");
      t.reopen(fast_options());
      EXPECT_EQ(value(t.db(), "b", "z"), "2");
    }
  }
  EXPECT_GT(before_publication, 5);
  auto fenced_with = [&](std::string_view prefix) {
    for (const std::string& fence : fences) {
      if (fence.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(fenced_with("checkpoint manifest was renamed into place, but syncing its directory failed: "));
  EXPECT_TRUE(fenced_with("checkpoint published but primary index publication failed: io error: "));
}

TEST(SyncCheckpointTest, ReadOnlyRefuses) {
  TestDb t(tables(), fast_options());
  DbOptions ro = fast_options();
  ro.read_only = true;
  t.reopen(ro);
  WalState wal;
  std::optional<Error> e = error_of([&] { maintain::checkpoint_locked(*t.shared(), wal); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::ReadOnly);
}

}  // namespace sync_checkpoint_test
}  // namespace
}  // namespace vorlakdb::db
