// A vector index through the life of a database: commits, the background
// publication of an explicit checkpoint, a segment rewrite, close (with a
// frozen generation left pending, or async jobs still queued), reopen in both
// modes, a damaged run, a process killed right after a commit, an index
// creation whose setup failed, and search results kept over all of these.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/maintenance.h"
#include "db/open.h"
#include "index/index_files.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace vector_lifecycle_test {

using run_manifest::DerivedRunManifest;
using Ids = std::vector<std::string>;

schema::VectorIndexDef index_def() {
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 4;
  def.ef_construction = 16;
  return def;
}

schema::TableSchema vector_table() {
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = 2;
  schema::TableSchema t = testing::table("v", {e});
  t.vector_indexes = {index_def()};
  return t;
}

std::vector<float> at(float x) { return {x, 0.0f}; }

void put(db::Db& db, const std::string& id, float x) {
  db::Txn txn = db.begin();
  txn.insert_record("v", db::Record{{"id", Value::text(id)}, {"e", Value::vector(at(x))}});
  std::move(txn).commit();
}

void move_to(db::Db& db, const std::string& id, float x) {
  db::Txn txn = db.begin();
  txn.update("v", id, db::Record{{"e", Value::vector(at(x))}});
  std::move(txn).commit();
}

void erase(db::Db& db, const std::string& id) {
  db::Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("v", id));
  std::move(txn).commit();
}

struct Seen {
  std::vector<std::string> run_files;
  size_t live_nodes = 0;
  Ids ids;  // sorted
};

Seen seen(const db::Db& db) {
  auto state = db.shared()->state.read();
  const search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
  Seen s;
  for (const auto& run : idx.mapped()) s.run_files.push_back(run->file_name());
  s.live_nodes = idx.live().node_count();
  for (const search::VectorHit& h : idx.search_raw(at(0), 1000, 1000)) s.ids.push_back(h.id);
  std::sort(s.ids.begin(), s.ids.end());
  return s;
}

std::string nearest(const db::Db& db, float x) {
  auto state = db.shared()->state.read();
  auto hits = state->vector.at(db::IndexKey{"v", "e"}).search_raw(at(x), 1, 64);
  return hits.empty() ? "" : hits[0].id;
}

std::set<std::string> vector_files(const std::string& db_path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(db::vectors_dir(db_path))) {
    names.insert(e.path().filename());
  }
  return names;
}

std::string base_name() { return std::filesystem::path(db::vidx_path("", "v", "e")).filename(); }

DerivedRunManifest manifest_of(const std::string& db_path) {
  return DerivedRunManifest::decode(testing::read_file(db::vidx_manifest_path(db_path, "v", "e")));
}

TEST(VectorLifecycle, SurvivesCheckpointCloseCompactionAndReopen) {
  testing::TestDb t({vector_table()});
  for (int i = 0; i < 10; ++i) put(t.db(), "k" + std::to_string(i), float(i));

  // The checkpoint's background publication writes the live graph as a run
  // and publishes the manifest listing it.
  t.db().checkpoint();
  Seen s = seen(t.db());
  ASSERT_EQ(s.run_files.size(), 1u);
  EXPECT_TRUE(s.run_files[0].ends_with(".vidx.run"));
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(manifest_of(t.path()).runs.size(), 1u);

  move_to(t.db(), "k3", 30.0f);  // replaces the run's copy
  erase(t.db(), "k5");
  put(t.db(), "n", 11.0f);
  const Ids expected{"k0", "k1", "k2", "k3", "k4", "k6", "k7", "k8", "k9", "n"};
  EXPECT_EQ(seen(t.db()).ids, expected);

  // Close writes the live graph as one more run; the next open loads both.
  t.reopen();
  s = seen(t.db());
  EXPECT_EQ(s.run_files.size(), 2u);
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(s.ids, expected);
  EXPECT_EQ(nearest(t.db(), 29), "k3");
  EXPECT_EQ(manifest_of(t.path()).generation, t.shared()->state.read()->committed_version);

  // A rewrite leaves one base file, published alone; older runs are gone.
  t.db().compact();
  s = seen(t.db());
  EXPECT_EQ(s.run_files, Ids{base_name()});
  EXPECT_EQ(s.ids, expected);
  EXPECT_EQ(vector_files(t.path()), (std::set<std::string>{base_name(), base_name() + ".runs"}));

  // A read-only open loads the same index and writes nothing.
  t.close();
  const std::set<std::string> files = vector_files(t.path());
  db::DbOptions ro;
  ro.read_only = true;
  t.reopen(ro);
  EXPECT_EQ(seen(t.db()).ids, expected);
  EXPECT_EQ(nearest(t.db(), 5.2f), "k6");  // k5 is deleted
  t.close();
  EXPECT_EQ(vector_files(t.path()), files);
}

TEST(VectorLifecycle, AFrozenGenerationPendingAtCloseIsKept) {
  // Without runs (its first file is the base file) and with one.
  for (bool with_run : {false, true}) {
    SCOPED_TRACE(with_run);
    testing::TestDb t({vector_table()});
    put(t.db(), "a", 1);
    if (with_run) {
      t.db().checkpoint();
      put(t.db(), "r", 9);
    }
    put(t.db(), "b", 2);
    put(t.db(), "c", 3);
    {
      // A publication that never completed leaves its frozen generation.
      auto state = t.shared()->state.write();
      search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
      ASSERT_NE(idx.freeze(state->committed_version, index_def()), nullptr);
    }
    erase(t.db(), "b");  // hidden in the frozen generation
    put(t.db(), "d", 4);
    move_to(t.db(), "c", 7);  // replaces the frozen copy
    const Ids expected = with_run ? Ids{"a", "c", "d", "r"} : Ids{"a", "c", "d"};
    EXPECT_EQ(seen(t.db()).ids, expected);

    t.reopen();
    Seen s = seen(t.db());
    EXPECT_EQ(s.ids, expected);
    EXPECT_EQ(nearest(t.db(), 2.1f), "a");
    EXPECT_EQ(nearest(t.db(), 6.9f), "c");
    EXPECT_EQ(s.live_nodes, 0u);
    ASSERT_EQ(s.run_files.size(), with_run ? 3u : 2u);
    if (!with_run) {
      EXPECT_EQ(s.run_files[0], base_name());
    }
    DerivedRunManifest m = manifest_of(t.path());
    EXPECT_EQ(m.runs.size(), s.run_files.size());
    EXPECT_EQ(m.generation, t.shared()->state.read()->committed_version);
  }
}

TEST(VectorLifecycle, ADamagedRunIsRebuiltFromTheRows) {
  testing::TestDb t({vector_table()});
  for (int i = 0; i < 5; ++i) put(t.db(), "k" + std::to_string(i), float(i));
  t.db().checkpoint();
  const std::string run = seen(t.db()).run_files.at(0);
  put(t.db(), "z", 20);
  t.close();

  const std::string path = db::vectors_dir(t.path()) + "/" + run;
  std::string bytes = testing::read_file(path);
  bytes[bytes.size() / 2] ^= 0x40;
  testing::write_file(path, bytes);

  t.reopen();
  Seen s = seen(t.db());
  EXPECT_EQ(s.ids, (Ids{"k0", "k1", "k2", "k3", "k4", "z"}));
  EXPECT_EQ(s.run_files, Ids{base_name()});
  EXPECT_FALSE(std::filesystem::exists(path));  // an orphan of the rebuilt index
}

// A child process commits under safe durability and is killed at once; the
// reopened database has the vector in its index.
TEST(VectorLifecycle, ACommitBeforeAKillIsInTheIndexAfterReopen) {
  testing::TestDb t({vector_table()});
  put(t.db(), "before", 1);
  t.db().checkpoint();
  t.close();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      db::OpenedDb opened = db::open_with(t.path(), db::DbOptions{});
      put(opened.db, "killed", 5);
      char ok = 1;
      if (::write(fds[1], &ok, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(fds[1]);
  char ack = 0;
  ASSERT_EQ(::read(fds[0], &ack, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  db::DbOptions ro;
  ro.read_only = true;
  t.reopen(ro);
  EXPECT_EQ(seen(t.db()).ids, (Ids{"before", "killed"}));
  t.reopen();
  EXPECT_EQ(seen(t.db()).ids, (Ids{"before", "killed"}));
  EXPECT_EQ(nearest(t.db(), 4), "killed");
}


// ---- Async jobs at close, a failed index setup, results over maintenance

// Holds the vector indexing worker before each job until opened; installed
// for the life of the guard.
class WorkerGate {
 public:
  WorkerGate() {
    current_ = this;
    db::testing_hooks::set_on_job(&wait);
  }
  ~WorkerGate() {
    open();
    db::testing_hooks::set_on_job(nullptr);
    current_ = nullptr;
  }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  static void wait(db::DbThread thread) {
    if (thread != db::DbThread::VectorIndexing || current_ == nullptr) return;
    std::unique_lock<std::mutex> lock(current_->mu_);
    current_->cv_.wait(lock, [] { return current_->open_; });
  }

  static inline WorkerGate* current_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

schema::TableSchema async_vector_table() {
  schema::TableSchema t = vector_table();
  t.vector_indexes[0].mode = schema::VectorIndexMode::Async;
  return t;
}

std::vector<std::string> search_ids(const db::Db& db, float x, uint64_t top_k) {
  std::vector<std::string> ids;
  for (const db::HybridHit& h : db.search_vector("v", "e", at(x), top_k, std::nullopt, std::nullopt)) {
    ids.push_back(h.id);
  }
  return ids;
}

// Waits until the indexing worker finished every queued job.
void maintenance_settle(testing::TestDb& t) { db::maintenance::wait_vector_indexing_shared(*t.shared()); }

// Jobs still queued when close begins are indexed and written with the
// index: a read-only open (which writes nothing and indexes rows the files
// miss into its live graph) finds every vector in the files alone.
TEST(VectorLifecycle, AsyncJobsQueuedAtCloseAreInTheWrittenIndex) {
  Ids expected;
  std::optional<testing::TestDb> t(std::in_place, std::vector<schema::TableSchema>{async_vector_table()});
  const std::string path = t->path();
  put(t->db(), "early", 100);
  maintenance_settle(*t);
  t->db().checkpoint();  // one run already on disk
  {
    WorkerGate gate;
    for (int i = 0; i < 25; ++i) {
      expected.push_back("q" + std::to_string(100 + i));
      put(t->db(), expected.back(), float(i));
    }
    expected.push_back("early");
    std::sort(expected.begin(), expected.end());
    EXPECT_GE(t->shared()->pending_vector_jobs.load(), 24u);
    std::thread closer([&] { t->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
    closer.join();
  }
  db::DbOptions ro;
  ro.read_only = true;
  t->reopen(ro);
  Seen s = seen(t->db());
  EXPECT_EQ(s.ids, expected);
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(manifest_of(path).generation, t->shared()->state.read()->committed_version);

  t->reopen();
  EXPECT_EQ(seen(t->db()).ids, expected);
  EXPECT_EQ(search_ids(t->db(), 7.2f, 3), (Ids{"q107", "q108", "q106"}));
}

// Index creation that fails after its definition reached the catalog fences
// writes; the next open builds the index from the stored rows and takes
// writes again.
TEST(VectorLifecycle, AFailedIndexSetupIsRebuiltAtReopen) {
  db::DbOptions safe;
  safe.durability = db::Durability::Safe;
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = 2;
  testing::TestDb t({testing::table("v", {e})}, safe);
  for (int i = 0; i < 40; ++i) put(t.db(), "k" + std::to_string(100 + i), float(i));

  // A directory under the index file's name: the built file cannot be
  // renamed into place.
  const std::string index_path = db::vidx_path(t.path(), "v", "e");
  std::filesystem::create_directory(index_path);
  std::optional<Error> error = testing::error_of([&] { t.db().create_vector_index("v", "e", index_def()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  ASSERT_TRUE(t.shared()->write_fence.lock()->has_value());
  std::optional<Error> fenced = testing::error_of([&] { put(t.db(), "late", 50); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->kind(), ErrorKind::CommitUnknown);

  std::filesystem::remove(index_path);
  t.reopen(safe);
  EXPECT_FALSE(t.shared()->write_fence.lock()->has_value());
  Ids all;
  for (int i = 0; i < 40; ++i) all.push_back("k" + std::to_string(100 + i));
  EXPECT_EQ(seen(t.db()).ids, all);
  EXPECT_EQ(seen(t.db()).run_files, Ids{base_name()});
  EXPECT_EQ(search_ids(t.db(), 20.2f, 3), (Ids{"k120", "k121", "k119"}));
  put(t.db(), "late", 50);
  EXPECT_EQ(search_ids(t.db(), 49.9f, 2), (Ids{"late", "k139"}));
}

// The same queries give the same hits (ids, distances, records) after a
// checkpoint, after close and reopen, and after a rewrite, and the hits are
// the exact nearest vectors: ef_search covers every vector.
TEST(VectorLifecycle, SearchResultsSurviveCheckpointReopenAndRewrite) {
  constexpr uint64_t kDim = 8;
  constexpr int kRows = 300;
  struct Case {
    schema::VectorMetric metric;
    schema::VectorIndexMode mode;
  };
  for (const Case& c : {Case{schema::VectorMetric::L2, schema::VectorIndexMode::Sync},
                        Case{schema::VectorMetric::Cosine, schema::VectorIndexMode::Async},
                        Case{schema::VectorMetric::Dot, schema::VectorIndexMode::Sync}}) {
    SCOPED_TRACE(static_cast<int>(c.metric) * 10 + static_cast<int>(c.mode));
    schema::Column e = testing::column("e", ColumnType::Vector);
    e.dim = kDim;
    schema::TableSchema table = testing::table("v", {e});
    schema::VectorIndexDef def = index_def();
    def.metric = c.metric;
    def.mode = c.mode;
    def.m = 8;
    def.ef_construction = 40;
    table.vector_indexes = {def};
    testing::TestDb t({table});

    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto draw = [&] {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      return v;
    };
    std::map<std::string, std::vector<float>> rows;
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "r" + std::to_string(1000 + i);
      rows[id] = draw();
      db::Txn txn = t.db().begin();
      txn.insert_record("v", db::Record{{"id", Value::text(id)}, {"e", Value::vector(rows[id])}});
      std::move(txn).commit();
    }
    // Some vectors move, some rows go, one loses its vector.
    for (int i = 0; i < kRows; i += 7) {
      const std::string id = "r" + std::to_string(1000 + i);
      db::Txn txn = t.db().begin();
      if (i % 3 == 0) {
        ASSERT_TRUE(txn.delete_record("v", id));
        rows.erase(id);
      } else {
        rows[id] = draw();
        txn.update("v", id, db::Record{{"e", Value::vector(rows[id])}});
      }
      std::move(txn).commit();
    }
    {
      db::Txn txn = t.db().begin();
      txn.update("v", "r1001", db::Record{{"e", Value::null()}});
      std::move(txn).commit();
      rows.erase("r1001");
    }
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 12; ++q) queries.push_back(draw());

    struct Hit {
      std::string id;
      float score;
      std::vector<float> stored;
      bool operator==(const Hit&) const = default;
    };
    auto run = [&] {
      maintenance_settle(t);
      std::vector<std::vector<Hit>> out;
      for (const auto& q : queries) {
        std::vector<Hit> hits;
        for (const db::HybridHit& h : t.db().search_vector("v", "e", q, 10, uint64_t{kRows}, std::nullopt)) {
          hits.push_back(Hit{h.id, h.score, h.record.at("e").as_vector()});
        }
        out.push_back(std::move(hits));
      }
      return out;
    };
    auto exact = [&](const std::vector<float>& q) {
      std::vector<std::pair<double, std::string>> all;
      for (const auto& [id, v] : rows) {
        double dot = 0, qq = 0, vv = 0, l2 = 0;
        for (uint64_t j = 0; j < kDim; ++j) {
          dot += double(q[j]) * v[j];
          qq += double(q[j]) * q[j];
          vv += double(v[j]) * v[j];
          l2 += (double(q[j]) - v[j]) * (double(q[j]) - v[j]);
        }
        const double d = c.metric == schema::VectorMetric::L2       ? l2
                         : c.metric == schema::VectorMetric::Cosine ? 1 - dot / std::sqrt(qq * vv)
                                                                    : -dot;
        all.emplace_back(d, id);
      }
      std::sort(all.begin(), all.end());
      Ids ids;
      for (size_t k = 0; k < 10; ++k) ids.push_back(all[k].second);
      return ids;
    };

    const auto before = run();
    for (size_t q = 0; q < queries.size(); ++q) {
      Ids ids;
      for (const Hit& h : before[q]) ids.push_back(h.id);
      EXPECT_EQ(ids, exact(queries[q])) << "query " << q;
    }
    t.db().checkpoint();
    EXPECT_EQ(run(), before) << "after checkpoint";
    t.reopen();
    EXPECT_EQ(run(), before) << "after reopen";
    t.db().compact();
    EXPECT_EQ(run(), before) << "after rewrite";
    t.reopen();
    EXPECT_EQ(run(), before) << "after the rewrite and reopen";
  }
}

}  // namespace vector_lifecycle_test
}  // namespace
}  // namespace vorlakdb
