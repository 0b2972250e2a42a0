// The background checkpoint under failures: every file-system call of one
// checkpoint fails once, in turn, while a commit lands between the freeze
// and the WAL switch. Whatever fails, reads at an older snapshot do not
// change, the database takes further commits (or refuses them all when the
// outcome was uncertain and writes are fenced), and a reopen finds every
// acknowledged commit and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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
namespace checkpoint_faults_test {

using platform::FaultInjector;
using platform::Op;
using testing::fast_options;
using testing::column;
using testing::error_of;
using testing::TestDb;

using Model = std::map<std::string, std::string>;

std::vector<schema::TableSchema> tables() { return {testing::table("t", {column("v", ColumnType::Text)})}; }

void upsert(Db& db, Model& model, const std::string& id, const std::string& v) {
  Txn txn = db.begin();
  if (model.contains(id)) {
    txn.update("t", id, Record{{"v", Value::text(v)}});
  } else {
    txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text(v)}});
  }
  std::move(txn).commit();
  model[id] = v;
}

void erase(Db& db, Model& model, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("t", id));
  std::move(txn).commit();
  model.erase(id);
}

Model contents(Db& db, const Snapshot& snapshot) { return testing::text_values_at(db, snapshot, "t"); }

Model contents(Db& db) {
  Snapshot s = db.snapshot();
  return contents(db, s);
}

// The rows every case starts from: inserts, an update, a delete.
Model workload(Db& db) {
  Model model;
  for (int i = 0; i < 30; ++i) upsert(db, model, "k" + std::to_string(100 + i), "v" + std::to_string(i));
  upsert(db, model, "k100", "updated");
  erase(db, model, "k101");
  return model;
}

// A commit made by the worker thread itself right after it received the
// job, before the checkpoint body runs: it lands in the live delta and in
// the old WAL file after the freeze's offset, so the bridge must carry it.
// It updates a frozen id and inserts a new one.
struct InWorkerCommit {
  std::atomic<Db*> db{nullptr};
  Model* model = nullptr;
  std::atomic<bool> acknowledged{false};
};
InWorkerCommit g_in_worker;

void commit_in_worker(DbThread thread) {
  if (thread != DbThread::BackgroundCheckpoint) return;
  Db* db = g_in_worker.db.exchange(nullptr);
  if (db == nullptr) return;
  try {
    Txn txn = db->begin();
    txn.update("t", "k102", Record{{"v", Value::text("during")}});
    txn.insert_record("t", Record{{"id", Value::text("k999")}, {"v", Value::text("new")}});
    std::move(txn).commit();
    g_in_worker.acknowledged = true;
  } catch (const Error&) {
    // Not acknowledged: the model leaves it out.
  }
}

class HookGuard {
 public:
  HookGuard() { testing_hooks::set_on_job(&commit_in_worker); }
  ~HookGuard() {
    testing_hooks::set_on_job(nullptr);
    g_in_worker.db = nullptr;
    FaultInjector::reset();
  }
};

bool has_staging_leftovers(const std::string& path) {
  for (const char* dir : {"/wal", "/indexes"}) {
    std::vector<std::string> names;
    EXPECT_EQ(platform::list_dir(path + dir, names), 0);
    for (const std::string& name : names) {
      if (name.ends_with(".bridge.tmp") || name.ends_with(".run.tmp")) return true;
    }
  }
  return false;
}

struct Outcome {
  std::optional<Error> error;
  std::optional<std::string> fence;
  std::optional<std::string> maintenance_error;
};

// One case: the workload, the checkpoint with call `n` of `op` failing (no
// failure for n == 0), and everything checked afterwards.
Outcome run_case(Op op, uint64_t n) {
  Outcome out;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  Model model = workload(t.db());
  std::optional<Snapshot> before(t.db().snapshot());
  const Model at_before = contents(t.db(), *before);

  g_in_worker.model = &model;
  g_in_worker.acknowledged = false;
  g_in_worker.db = &t.db();
  if (n > 0) FaultInjector::fail_nth(op, n, EIO);
  out.error = error_of([&] { t.db().checkpoint(); });
  FaultInjector::reset();
  g_in_worker.db = nullptr;
  if (g_in_worker.acknowledged) {
    model["k102"] = "during";
    model["k999"] = "new";
  }
  out.fence = *shared.write_fence.lock();
  out.maintenance_error = *shared.maintenance_error.lock();

  EXPECT_EQ(contents(t.db(), *before), at_before);
  before.reset();
  EXPECT_EQ(contents(t.db()), model);
  EXPECT_FALSE(shared.background_checkpoint.lock()->in_progress);
  EXPECT_FALSE(shared.maintenance_serial->busy());
  if (!out.fence.has_value()) {
    // The frozen delta is adopted or given back, and no reserved WAL file
    // is left above the live one that a manifest does not require; the
    // database goes on.
    EXPECT_EQ(shared.state.read()->primary.frozen(), nullptr);
    const uint32_t live = shared.commit.lock()->writer->id();
    std::vector<std::string> names;
    EXPECT_EQ(platform::list_dir(wal::wal_dir(t.path()), names), 0);
    for (const std::string& name : names) {
      if (name.ends_with(".wal")) {
        EXPECT_LE(std::stoul(name.substr(0, name.size() - 4)), live)
            << name << " after " << (out.error.has_value() ? out.error->display() : "success");
      }
    }
    upsert(t.db(), model, "after", "1");
    t.db().checkpoint();
    EXPECT_EQ(contents(t.db()), model);
  } else {
    std::optional<Error> refused = error_of([&] { upsert(t.db(), model, "after", "1"); });
    EXPECT_TRUE(refused.has_value() && refused->kind() == ErrorKind::CommitUnknown);
  }
  const uint32_t wal_id = shared.commit.lock()->writer->id();

  t.reopen(fast_options());
  EXPECT_EQ(contents(t.db()), model);
  EXPECT_FALSE(has_staging_leftovers(t.path()));
  // The reopened database keeps working, checkpoints included.
  upsert(t.db(), model, "reopened", "1");
  t.db().checkpoint();
  t.reopen(fast_options());
  EXPECT_EQ(contents(t.db()), model);
  EXPECT_GE(t.shared()->commit.lock()->writer->id(), wal_id);
  return out;
}

bool any_starts_with(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const std::string& text : texts) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void sweep(std::initializer_list<Op> ops, std::vector<std::string>& fences,
           std::vector<std::string>& errors, std::vector<std::string>& recorded) {
  HookGuard hooks;
  uint64_t counted[static_cast<size_t>(Op::kCount)] = {};
  {
    // A clean run, counting the calls of each kind.
    TestDb t(tables(), fast_options());
    Model model = workload(t.db());
    g_in_worker.acknowledged = false;
    g_in_worker.db = &t.db();
    FaultInjector::reset();
    FaultInjector::fail_nth(Op::Lseek, uint64_t{1} << 60, EIO);
    t.db().checkpoint();
    for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
      counted[op] = FaultInjector::calls(static_cast<Op>(op));
    }
    FaultInjector::reset();
    EXPECT_TRUE(g_in_worker.acknowledged);
  }
  for (Op op : ops) {
    for (uint64_t n = 1; n <= counted[static_cast<size_t>(op)]; ++n) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n));
      Outcome out = run_case(op, n);
      if (out.fence.has_value()) {
        fences.push_back(*out.fence);
        EXPECT_TRUE(out.error.has_value());
      }
      if (out.error.has_value()) errors.push_back(out.error->display());
      if (out.maintenance_error.has_value()) recorded.push_back(*out.maintenance_error);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The publication steps: every sync and every rename fails once. The
// uncertain ones fence writes with their own labels; the others fail the
// checkpoint as an Io error reported once and give the frozen delta back.
TEST(CheckpointFaultsTest, EachFailingSyncOrRenameLeavesARecoverableDatabase) {
  std::vector<std::string> fences, errors, recorded;
  sweep({Op::Fsync, Op::Rename}, fences, errors, recorded);
  const std::string renamed = " was renamed into place, but syncing its directory failed: ";
  EXPECT_TRUE(any_starts_with(fences, "WAL chain reservation" + renamed));
  EXPECT_TRUE(any_starts_with(fences, "WAL chain fallback reservation" + renamed));
  EXPECT_TRUE(any_starts_with(fences, "background checkpoint manifest" + renamed));
  EXPECT_TRUE(any_starts_with(fences, kWalSyncFencePrefix));
  EXPECT_TRUE(any_starts_with(errors, "io error: background checkpoint failed: io error: "));
  EXPECT_TRUE(any_starts_with(recorded, "primary run manifest will be rebuilt on reopen: io error: "));
}

TEST(StressCheckpointFaults, EachFailingCallLeavesARecoverableDatabase) {
  std::vector<std::string> fences, errors, recorded;
  sweep({Op::Open, Op::Write, Op::Pread, Op::Unlink, Op::Stat, Op::Mmap, Op::Opendir, Op::Readdir},
        fences, errors, recorded);
}

}  // namespace checkpoint_faults_test
}  // namespace
}  // namespace vorlakdb::db
