// The vector indexing worker of an async index: jobs overtaken by a later
// commit before the worker reaches them (an update, a delete), jobs for a
// dropped table or a dropped index, and jobs still queued at close. The
// worker is held at a gate (the on-job test hook) while the commits pile up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace vector_worker_test {

using testing::column;
using testing::TestDb;

// Holds the vector indexing worker before each job while closed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};
Gate* gate = nullptr;

void wait_at_gate(DbThread thread) {
  if (thread != DbThread::VectorIndexing || gate == nullptr) return;
  std::unique_lock<std::mutex> lock(gate->mu);
  gate->cv.wait(lock, [] { return gate->open; });
}

schema::TableSchema items_table() {
  schema::TableSchema t = testing::table("items", {column("emb", ColumnType::Vector), column("tag", ColumnType::Text)});
  schema::VectorIndexDef def;
  def.column = "emb";
  def.metric = schema::VectorMetric::L2;
  def.mode = schema::VectorIndexMode::Async;
  t.vector_indexes.push_back(def);
  return t;
}

class VectorWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    gate = &gate_;
    testing_hooks::set_on_job(&wait_at_gate);
    t_.emplace(std::vector<schema::TableSchema>{});
    t_->db().create_table(items_table());
  }
  void TearDown() override {
    open_gate();
    t_.reset();
    testing_hooks::set_on_job(nullptr);
    gate = nullptr;
  }

  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(gate_.mu);
      gate_.open = true;
    }
    gate_.cv.notify_all();
  }
  const Db& db() { return t_->db(); }
  Shared& shared() { return *t_->shared(); }

  void put(const std::string& id, std::vector<float> v) {
    Txn txn = db().begin();
    Record r;
    r.insert_or_assign("id", Value::text(id));
    r.insert_or_assign("emb", Value::vector(std::move(v)));
    txn.insert_record("items", std::move(r));
    std::move(txn).commit();
  }
  void set(const std::string& id, Value emb) {
    Txn txn = db().begin();
    Record patch;
    patch.insert_or_assign("emb", std::move(emb));
    txn.update("items", id, std::move(patch));
    std::move(txn).commit();
  }
  void remove(const std::string& id) {
    Txn txn = db().begin();
    ASSERT_TRUE(txn.delete_record("items", id));
    std::move(txn).commit();
  }
  // Lets the worker run and waits until every queued job is finished.
  void drain() {
    open_gate();
    maintenance::wait_vector_indexing_shared(shared());
    EXPECT_EQ(shared().pending_vector_jobs.load(), 0u);
  }
  // (live ids, graph nodes) of the index, or nothing when it is gone.
  std::optional<std::pair<uint64_t, uint64_t>> counts() {
    auto state = shared().state.read();
    auto it = state->vector.find(IndexKey{"items", "emb"});
    if (it == state->vector.end()) return std::nullopt;
    return std::make_pair(it->second.live_len(), it->second.total_len());
  }

  Gate gate_;
  std::optional<TestDb> t_;
};

TEST_F(VectorWorker, AJobOvertakenByAnUpdateIsDropped) {
  put("a", {3, 4});
  set("a", Value::vector({0, 2}));
  EXPECT_EQ(shared().pending_vector_jobs.load(), 2u);
  EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{0}));  // nothing indexed yet
  drain();
  // Only the update's vector went in: one node, not two.
  EXPECT_EQ(counts(), std::make_pair(uint64_t{1}, uint64_t{1}));
  const std::vector<HybridHit> hits =
      db().search_vector("items", "emb", std::vector<float>{0, 0}, 5, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 2.0f);
}

TEST_F(VectorWorker, AJobOvertakenByADeleteOrANullIsDropped) {
  put("a", {1, 0});
  put("b", {0, 1});
  remove("a");
  set("b", Value::null());
  drain();
  EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_TRUE(db().search_vector("items", "emb", std::vector<float>{0, 0}, 5, std::nullopt, std::nullopt).empty());
}

TEST_F(VectorWorker, JobsForADroppedTableOrIndexChangeNothing) {
  // The table is dropped and created again under the same name: the old
  // row's version lies below the new table's epoch.
  put("a", {1, 0});
  db().drop_table("items");
  db().create_table(items_table());
  drain();
  EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{0}));

  // The index is gone while the row stays: the job is finished without it.
  {
    std::lock_guard<std::mutex> lock(gate_.mu);
    gate_.open = false;
  }
  put("b", {1, 0});
  shared().state.write()->vector.erase(IndexKey{"items", "emb"});
  drain();
  EXPECT_EQ(counts(), std::nullopt);
  EXPECT_TRUE(shared().vector_worker_alive.load());
}

TEST_F(VectorWorker, CloseFinishesTheQueuedJobs) {
  for (int i = 0; i < 20; ++i) put("r" + std::to_string(i), {static_cast<float>(i), 1});
  std::shared_ptr<Shared> kept = t_->shared();
  std::thread closer([&] { t_->close(); });
  // Close joins the other workers first and then this one; let it start
  // while the jobs are still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open_gate();
  closer.join();
  EXPECT_EQ(kept->pending_vector_jobs.load(), 0u);
  EXPECT_FALSE(kept->vector_worker_alive.load());
  EXPECT_EQ(kept->state.read()->vector.at(IndexKey{"items", "emb"}).live_len(), 20u);
}

}  // namespace vector_worker_test
}  // namespace
}  // namespace vorlakdb::db
