// Freezing the primary delta for the background checkpoint worker, and
// what the worker records: each refusal of the freeze, a job that cannot be
// handed over, failures reported once (and to the one who sent the job),
// the fence flag, a worker that fails internally, and close with a job in
// the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace checkpoint_worker_test {

using platform::FaultInjector;
using platform::Op;
using testing::fast_options;
using testing::column;
using testing::error_of;
using testing::eventually;
using testing::TestDb;

std::vector<schema::TableSchema> tables() { return {testing::table("t", {column("v", ColumnType::Text)})}; }

void put(Db& db, const std::string& id, const std::string& v) {
  Txn txn = db.begin();
  txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text(v)}});
  std::move(txn).commit();
}

std::string value(Db& db, std::string_view id) {
  Snapshot s = db.snapshot();
  std::optional<Record> r = db.get_at_unbudgeted(s, "t", id);
  return r.has_value() ? r->at("v").as_text() : "-";
}

// Freezes as a commit does: under the commit mutex, with a frozen lease of
// the WAL-bytes counter. Returns whether a job was sent and its number.
std::optional<uint64_t> freeze(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  MaintenanceLease lease = acquire_frozen_lease(shared, held->wal_bytes_since_freeze);
  if (!maintenance::schedule_frozen_checkpoint(shared, *held, std::move(lease))) return std::nullopt;
  return shared.background_checkpoint.lock()->jobs_sent;
}

void wait_idle(Shared& shared) {
  ASSERT_TRUE(eventually([&] { return !shared.background_checkpoint.lock()->in_progress; }));
}

class Cleanup {
 public:
  ~Cleanup() {
    FaultInjector::reset();
    testing_hooks::set_on_job(nullptr);
  }
};

// ---------------------------------------------------------------------------
// The freeze

// Each refusal leaves the delta live, the WAL-bytes counter as it was and
// the lease released.
TEST(FreezeTest, RefusalsFreezeNothingAndReleaseTheLease) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  // An empty delta.
  EXPECT_EQ(freeze(shared), std::nullopt);
  put(t.db(), "a", "1");
  const uint64_t counter = shared.commit.lock()->wal_bytes_since_freeze;
  ASSERT_GT(counter, 0u);

  // A pending vector indexing job.
  shared.pending_vector_jobs = 1;
  EXPECT_EQ(freeze(shared), std::nullopt);
  shared.pending_vector_jobs = 0;
  // A background checkpoint still in progress (one that already adopted its
  // result included).
  shared.background_checkpoint.lock()->in_progress = true;
  EXPECT_EQ(freeze(shared), std::nullopt);
  shared.background_checkpoint.lock()->in_progress = false;

  EXPECT_EQ(shared.state.read()->primary.frozen(), nullptr);
  EXPECT_FALSE(shared.state.read()->primary.delta().empty());
  EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze, counter);
  EXPECT_FALSE(shared.maintenance_serial->busy());
  EXPECT_EQ(shared.memory->stats().maintenance_used, 0u);
}

// With no worker to take the job, the freeze is undone: every frozen
// version is back in the live delta, the counter stays cleared, nothing is
// in progress.
TEST(FreezeTest, AJobNobodyTakesIsThawedAtOnce) {
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  put(t.db(), "b", "2");
  const uint64_t bytes = shared.state.read()->primary.delta().memory_bytes();
  t.db().stop_threads();
  EXPECT_EQ(freeze(shared), std::nullopt);
  EXPECT_EQ(shared.commit.lock()->wal_bytes_since_freeze, 0u);
  EXPECT_EQ(shared.state.read()->primary.frozen(), nullptr);
  EXPECT_EQ(shared.state.read()->primary.delta().memory_bytes(), bytes);
  EXPECT_EQ(shared.memory->stats().index_delta_bytes, bytes);
  EXPECT_FALSE(shared.background_checkpoint.lock()->in_progress);
  EXPECT_FALSE(shared.maintenance_serial->busy());
  EXPECT_EQ(value(t.db(), "b"), "2");
  // Nobody is left to publish it: an explicit checkpoint says so.
  std::optional<Error> e = error_of([&] { t.db().checkpoint(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: background checkpoint worker is unavailable");
}

// A job held in the worker (before its body runs) keeps the frozen delta
// in its slot; a commit made meanwhile lands in the new live delta, and
// reads see both.
std::atomic<bool> g_release_worker{false};
void hold_worker(DbThread thread) {
  if (thread != DbThread::BackgroundCheckpoint) return;
  while (!g_release_worker.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(FreezeTest, CommitsAfterTheFreezeGoToTheNewLiveDelta) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  g_release_worker = false;
  testing_hooks::set_on_job(&hold_worker);
  const uint32_t f = shared.commit.lock()->writer->id();
  const uint64_t offset = shared.commit.lock()->writer->len();
  ASSERT_TRUE(freeze(shared).has_value());
  EXPECT_TRUE(shared.maintenance_serial->busy());
  {
    auto state = shared.state.read();
    ASSERT_NE(state->primary.frozen(), nullptr);
    EXPECT_EQ(state->primary.frozen_generation(), state->committed_version);
    EXPECT_TRUE(state->primary.delta().empty());
  }
  EXPECT_EQ(shared.memory->stats().index_delta_bytes, 0u);
  put(t.db(), "b", "2");
  EXPECT_EQ(shared.commit.lock()->writer->id(), f);
  EXPECT_GT(shared.commit.lock()->writer->len(), offset);
  EXPECT_EQ(value(t.db(), "a"), "1");
  EXPECT_EQ(value(t.db(), "b"), "2");
  const uint64_t end = shared.commit.lock()->writer->len();
  g_release_worker = true;
  wait_idle(shared);
  EXPECT_EQ(shared.commit.lock()->writer->id(), f + 2);
  // The bridge holds exactly the commit made between freeze and switch.
  std::string bridge;
  ASSERT_EQ(platform::read_file(wal::wal_path(t.path(), f + 1), bridge), 0);
  EXPECT_EQ(bridge.size(), end - offset);
  // Every id had one version and no later commit touched a frozen one: the
  // new segment holds no superseded version.
  const uint32_t first = shared.state.read()->segments.back().id;
  EXPECT_FALSE(shared.state.read()->superseded_segments.contains(first));

  // This time a commit after the freeze updates a frozen id.
  g_release_worker = false;
  ASSERT_TRUE(freeze(shared).has_value());
  {
    Txn txn = t.db().begin();
    txn.update("t", "b", Record{{"v", Value::text("3")}});
    std::move(txn).commit();
  }
  g_release_worker = true;
  wait_idle(shared);
  const uint32_t second = shared.state.read()->segments.back().id;
  EXPECT_NE(second, first);
  EXPECT_TRUE(shared.state.read()->superseded_segments.contains(second));
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "a"), "1");
  EXPECT_EQ(value(t.db(), "b"), "3");
}

// ---------------------------------------------------------------------------
// What the worker records

// A failed job: the delta is back, the record holds the full display text,
// not a fence; the failure is reported once, to whoever takes it first; the
// next job is served normally.
TEST(CheckpointWorkerTest, AFailureIsRecordedAndReportedOnce) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);  // the segment's sync
  ASSERT_TRUE(freeze(shared).has_value());
  wait_idle(shared);
  FaultInjector::reset();
  {
    auto record = shared.background_checkpoint.lock();
    EXPECT_EQ(record->error, "io error: Input/output error (os error 5)");
    EXPECT_FALSE(record->error_is_fence);
  }
  EXPECT_EQ(shared.state.read()->primary.frozen(), nullptr);
  EXPECT_FALSE(shared.state.read()->primary.delta().empty());
  EXPECT_FALSE(shared.maintenance_serial->busy());

  std::optional<Error> e = error_of([&] { maintenance::lock_commit_for_maintenance(shared); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  EXPECT_EQ(e->display(), "io error: background checkpoint failed: io error: Input/output error (os error 5)");
  EXPECT_EQ(error_of([&] { maintenance::lock_commit_for_maintenance(shared); }), std::nullopt);

  t.db().checkpoint();
  EXPECT_TRUE(shared.state.read()->primary.delta().empty());
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "a"), "1");
}

// A failure followed by a success before anybody waited: nothing to
// report.
TEST(CheckpointWorkerTest, ASuccessErasesAFailureNobodyTook) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  ASSERT_TRUE(freeze(shared).has_value());
  wait_idle(shared);
  FaultInjector::reset();
  ASSERT_TRUE(freeze(shared).has_value());
  wait_idle(shared);
  EXPECT_EQ(shared.background_checkpoint.lock()->error, std::nullopt);
  EXPECT_EQ(error_of([&] { maintenance::wait_for_background_checkpoint(shared); }), std::nullopt);
}

// Whoever sent a job learns its failure even when a committer took the
// stored failure first; the others are told once.
TEST(CheckpointWorkerTest, TheSenderLearnsItsJobsFailure) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  std::optional<uint64_t> job = freeze(shared);
  ASSERT_TRUE(job.has_value());
  wait_idle(shared);
  FaultInjector::reset();
  ASSERT_TRUE(maintenance::take_background_checkpoint_error(shared).has_value());
  std::optional<Error> e = error_of([&] { maintenance::wait_for_background_checkpoint_job(shared, *job); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: background checkpoint failed: io error: Input/output error (os error 5)");

  // Taken by the sender first, it is not reported again to the others.
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  job = freeze(shared);
  ASSERT_TRUE(job.has_value());
  wait_idle(shared);
  FaultInjector::reset();
  EXPECT_TRUE(error_of([&] { maintenance::wait_for_background_checkpoint_job(shared, *job); }).has_value());
  EXPECT_EQ(error_of([&] { maintenance::wait_for_background_checkpoint(shared); }), std::nullopt);
}

// An uncertain publication inside the job: the record carries the fence
// flag, so a wait reports the stored text as CommitUnknown (its display
// text then names the kind twice); the fence refuses maintenance from then
// on.
TEST(CheckpointWorkerTest, AnUncertainPublicationIsReportedAsCommitUnknown) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  // Sync the final manifest's directory fails: count the syncs of a clean
  // job first (the last directory syncs belong to the final manifest).
  uint64_t syncs = 0;
  {
    TestDb probe(tables(), fast_options());
    put(probe.db(), "a", "1");
    FaultInjector::fail_nth(Op::Lseek, uint64_t{1} << 60, EIO);  // counts calls
    ASSERT_TRUE(freeze(*probe.shared()).has_value());
    wait_idle(*probe.shared());
    syncs = FaultInjector::calls(Op::Fsync);
    FaultInjector::reset();
  }
  // The final manifest: its file, the directory after its rename, the
  // second copy's file, its directory. Fail the directory sync.
  FaultInjector::fail_nth(Op::Fsync, syncs - 2, EIO);
  ASSERT_TRUE(freeze(shared).has_value());
  wait_idle(shared);
  FaultInjector::reset();
  {
    auto record = shared.background_checkpoint.lock();
    EXPECT_TRUE(record->error_is_fence);
    ASSERT_TRUE(record->error.has_value());
    EXPECT_EQ(*record->error,
              "commit outcome unknown: background checkpoint manifest was renamed into place, but "
              "syncing its directory failed: Input/output error (os error 5)");
  }
  // Adopted all the same: the published state is the database.
  EXPECT_EQ(shared.state.read()->primary.frozen(), nullptr);
  EXPECT_TRUE(shared.state.read()->primary.delta().empty());
  std::optional<Error> e = error_of([&] { maintenance::wait_for_background_checkpoint(shared); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::CommitUnknown);
  EXPECT_EQ(e->display(),
            "commit outcome unknown: commit outcome unknown: background checkpoint manifest was "
            "renamed into place, but syncing its directory failed: Input/output error (os error 5)");
  e = error_of([&] { maintenance::lock_commit_for_maintenance(shared); });
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->text().starts_with(maintenance::kFencedPrefix)) << e->text();
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "a"), "1");
}

// An internal failure ends the worker: the record says so, the frozen
// delta goes back to the live one, later freezes find nobody and undo
// themselves, and the database keeps its data.
void throw_in_checkpoint_worker(DbThread thread) {
  if (thread == DbThread::BackgroundCheckpoint) throw std::runtime_error("boom");
}

TEST(CheckpointWorkerTest, APanicEndsTheWorkerAndThawsItsDelta) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  testing_hooks::set_on_job(&throw_in_checkpoint_worker);
  std::optional<Error> e = error_of([&] { t.db().checkpoint(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: background checkpoint failed: background checkpoint worker panicked");
  EXPECT_TRUE(eventually([&] { return shared.state.read()->primary.frozen() == nullptr; }));
  EXPECT_FALSE(shared.state.read()->primary.delta().empty());
  {
    auto record = shared.background_checkpoint.lock();
    EXPECT_FALSE(record->in_progress);
    EXPECT_FALSE(record->error_is_fence);
  }
  EXPECT_TRUE(eventually([&] { return !shared.checkpoint_sender.lock()->send(FrozenCheckpointJob{}); }));
  e = error_of([&] { t.db().checkpoint(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(), "io error: background checkpoint worker is unavailable");
  put(t.db(), "b", "2");
  EXPECT_EQ(value(t.db(), "a"), "1");
  testing_hooks::set_on_job(nullptr);
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "a"), "1");
  EXPECT_EQ(value(t.db(), "b"), "2");
}

// Close with a job queued: the worker carries it out before close returns.
TEST(CheckpointWorkerTest, CloseWaitsForAQueuedJob) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", "1");
  const uint32_t f = shared.commit.lock()->writer->id();
  g_release_worker = false;
  testing_hooks::set_on_job(&hold_worker);
  ASSERT_TRUE(freeze(shared).has_value());
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_release_worker = true;
  });
  t.close();
  release.join();
  const manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  EXPECT_EQ(m.wal_id, f + 1);
  EXPECT_EQ(m.required_wal_id, f + 2);
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "a"), "1");
}

}  // namespace checkpoint_worker_test
}  // namespace
}  // namespace vorlakdb::db
