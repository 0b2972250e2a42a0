// Vector run merges through the engine: groups of runs written by earlier
// closes are merged by the maintenance worker; every live vector is found
// with the same results before, after and across a reopen; deleted and
// replaced ids stay gone, also when the change lands while the merge is
// building; the replaced files are deleted; a group over the budget is
// left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "index/index_files.h"
#include "maintain/compaction_plan.h"
#include "maintain/vector_merge.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "txn/txn.h"

namespace vorlakdb::maintain {
namespace {
namespace vector_merge_test {

using Vec = std::vector<float>;
using Vectors = std::map<std::string, Vec>;
using Hits = std::vector<std::pair<std::string, float>>;

// Wide enough that a run of even one vector takes more than half of the
// small maintenance pool below, so that no group of runs fits it whatever
// sizes the background flushes give the runs.
constexpr int kDim = 600;

schema::VectorIndexDef index_def(bool quantized = false) {
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 8;
  def.ef_construction = 64;
  def.quantized = quantized;
  return def;
}

std::vector<schema::TableSchema> tables(bool quantized = false) {
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = kDim;
  schema::TableSchema t = testing::table("v", {e});
  t.vector_indexes = {index_def(quantized)};
  return {t};
}

db::DbOptions read_only() {
  db::DbOptions o;
  o.read_only = true;
  return o;
}

Vec vec_for(uint32_t seed) {
  Vec v(kDim);
  for (int d = 0; d < kDim; ++d) {
    seed = seed * 1103515245u + 12345u;
    v[d] = static_cast<float>((seed >> 8) % 2000) / 100.0f - 10.0f;
  }
  return v;
}

void put(db::Db& db, Vectors& live, const std::string& id, const Vec& v) {
  db::Txn txn = db.begin();
  if (live.contains(id)) {
    txn.update("v", id, db::Record{{"e", Value::vector(v)}});
  } else {
    txn.insert_record("v", db::Record{{"id", Value::text(id)}, {"e", Value::vector(v)}});
  }
  std::move(txn).commit();
  live[id] = v;
}

void remove(db::Db& db, Vectors& live, const std::string& id) {
  db::Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("v", id));
  std::move(txn).commit();
  live.erase(id);
}

const db::IndexKey kKey{"v", "e"};

size_t run_count(db::Shared& shared) { return shared.state.read()->vector.at(kKey).mapped().size(); }

std::vector<std::string> run_files(db::Shared& shared) {
  std::vector<std::string> out;
  for (const auto& run : shared.state.read()->vector.at(kKey).mapped()) out.push_back(run->file_name());
  return out;
}

Hits search(db::Shared& shared, const Vec& q, size_t k) {
  Hits out;
  auto state = shared.state.read();
  for (const search::VectorHit& h : state->vector.at(kKey).search_raw(q, k, 400)) out.emplace_back(h.id, h.distance);
  return out;
}

// The k nearest ids by exact L2 distance.
std::vector<std::string> exact(const Vectors& live, const Vec& q, size_t k) {
  std::vector<std::pair<float, std::string>> all;
  for (const auto& [id, v] : live) {
    float d = 0;
    for (int i = 0; i < kDim; ++i) d += (v[i] - q[i]) * (v[i] - q[i]);
    all.emplace_back(d, id);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

std::vector<std::string> ids_of(const Hits& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.first);
  return out;
}

std::vector<Vec> queries() {
  std::vector<Vec> out;
  for (uint32_t i = 0; i < 12; ++i) out.push_back(vec_for(900000 + i));
  return out;
}

// Every query's hits, and every live id found at distance 0 by its own
// vector; no id outside `live` is ever returned.
std::vector<Hits> check_searchable(db::Shared& shared, const Vectors& live) {
  std::vector<Hits> all;
  for (const Vec& q : queries()) {
    Hits hits = search(shared, q, 10);
    EXPECT_EQ(ids_of(hits), exact(live, q, 10));
    all.push_back(std::move(hits));
  }
  const Hits everything = search(shared, vec_for(1), live.size() + 50);
  std::set<std::string> found;
  for (const auto& [id, d] : everything) found.insert(id);
  std::set<std::string> expected;
  for (const auto& [id, v] : live) expected.insert(id);
  EXPECT_EQ(found, expected);
  for (const auto& [id, v] : live) {
    const Hits self = search(shared, v, 1);
    EXPECT_TRUE(!self.empty() && self[0].second == 0.0f) << id;
  }
  return all;
}

// Waits until the index holds at most `runs` runs and no merge job is
// queued or running.
bool wait_for_runs(db::Shared& shared, size_t runs) {
  for (int i = 0; i < 2000; ++i) {
    if (run_count(shared) <= runs && !shared.vector_merge_scheduled.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::set<std::string> files_in_vectors(const std::string& db_path) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(db::vectors_dir(db_path))) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::vector<std::string> manifest_files(const std::string& db_path) {
  std::string bytes;
  EXPECT_EQ(platform::read_file(db::vidx_manifest_path(db_path, "v", "e"), bytes), 0);
  std::vector<std::string> out;
  for (const auto& run : run_manifest::DerivedRunManifest::decode(bytes).runs) out.push_back(run.file);
  return out;
}

// `runs` runs of 30 vectors, one per close, with deletions and updates of
// earlier runs' ids in later runs. Up to four runs nothing was merged yet
// (the opens saw at most three).
Vectors make_runs(testing::TestDb& t, int runs) {
  Vectors live;
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < 30; ++i) {
      const std::string id = "r" + std::to_string(r) + "_" + std::to_string(i);
      put(t.db(), live, id, vec_for(r * 1000 + i));
    }
    if (r > 0) {
      remove(t.db(), live, "r" + std::to_string(r - 1) + "_3");
      put(t.db(), live, "r" + std::to_string(r - 1) + "_5", vec_for(77000 + r));
    }
    t.close();
    if (r + 1 < runs) t.reopen();
  }
  return live;
}

TEST(VectorMerge, MergedRunsAnswerEveryQueryAsBefore) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "int8" : "float32");
    testing::TestDb t(tables(quantized));
    const Vectors live = make_runs(t, 4);

    // A read-only open never merges: the results before.
    t.reopen(read_only());
    ASSERT_EQ(run_count(*t.shared()), 4u);
    const std::vector<std::string> old_runs = run_files(*t.shared());
    const std::vector<Hits> before = quantized ? std::vector<Hits>{} : check_searchable(*t.shared(), live);
    const std::vector<Hits> before_raw = [&] {
      std::vector<Hits> out;
      for (const Vec& q : queries()) out.push_back(search(*t.shared(), q, 10));
      return out;
    }();

    // The writable open schedules the merge.
    t.reopen();
    ASSERT_TRUE(wait_for_runs(*t.shared(), 1));
    const std::vector<std::string> merged = run_files(*t.shared());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(std::find(old_runs.begin(), old_runs.end(), merged[0]), old_runs.end());
    if (!quantized) {
      EXPECT_EQ(check_searchable(*t.shared(), live), before);
    } else {
      // Re-quantized vectors may move by a rounding step: the same ids.
      for (size_t i = 0; i < queries().size(); ++i) {
        EXPECT_EQ(ids_of(search(*t.shared(), queries()[i], 10)), ids_of(before_raw[i]));
      }
    }
    EXPECT_EQ(manifest_files(t.path()), merged);
    for (const std::string& old : old_runs) EXPECT_FALSE(files_in_vectors(t.path()).contains(old)) << old;

    t.reopen();
    EXPECT_EQ(run_files(*t.shared()), merged);
    if (!quantized) {
      EXPECT_EQ(check_searchable(*t.shared(), live), before);
    }
  }
}

// The changes the hook makes while the merge is building: the worker waits
// at the step (holding no lock) until the test hands it the open handle.
std::atomic<bool> g_armed{false};
std::atomic<db::Db*> g_db{nullptr};
Vectors* g_live = nullptr;

void change_during_merge(db::Shared&, std::string_view step) {
  if (step != "vector_merge.after_run_written" || !g_armed.exchange(false)) return;
  db::Db* db = nullptr;
  for (int i = 0; i < 2000 && (db = g_db.load()) == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (db == nullptr) return;
  remove(*db, *g_live, "r1_7");                   // deleted from a group run
  put(*db, *g_live, "r2_8", vec_for(555555));     // replaced in the live graph
  put(*db, *g_live, "late", vec_for(666666));
}

TEST(VectorMerge, ChangesWhileBuildingStayInForce) {
  testing::TestDb t(tables());
  Vectors live = make_runs(t, 4);
  g_live = &live;
  g_armed.store(true);
  testing_hooks::set_vector_merge_step_hook(&change_during_merge);
  t.reopen();
  g_db.store(&t.db());
  ASSERT_TRUE(wait_for_runs(*t.shared(), 1));
  testing_hooks::set_vector_merge_step_hook(nullptr);
  g_db.store(nullptr);
  EXPECT_FALSE(g_armed.load());
  ASSERT_TRUE(live.contains("late"));
  ASSERT_FALSE(live.contains("r1_7"));
  check_searchable(*t.shared(), live);
  // The merged run keeps the stale copies in its file; the reopen's
  // catch-up and the run order keep them hidden.
  t.reopen();
  check_searchable(*t.shared(), live);
}

TEST(VectorMerge, AGroupWithoutLiveVectorsIsDropped) {
  // Four runs whose every id is deleted before the open that merges them.
  testing::TestDb t(tables());
  Vectors live;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 10; ++i) put(t.db(), live, "r" + std::to_string(r) + "_" + std::to_string(i), vec_for(r * 100 + i));
    if (r == 3) {
      while (!live.empty()) remove(t.db(), live, live.begin()->first);
    }
    t.close();
    if (r < 3) t.reopen();
  }
  t.reopen(read_only());
  const std::vector<std::string> old_runs = run_files(*t.shared());
  ASSERT_EQ(old_runs.size(), 4u);
  const std::vector<std::string> listed = manifest_files(t.path());

  t.reopen();
  ASSERT_TRUE(wait_for_runs(*t.shared(), 0));
  EXPECT_TRUE(search(*t.shared(), vec_for(1), 10).empty());
  // No run is left to list: the manifest and the old files stay as they were.
  EXPECT_EQ(manifest_files(t.path()), listed);
  for (const std::string& old : old_runs) EXPECT_TRUE(files_in_vectors(t.path()).contains(old)) << old;

  put(t.db(), live, "new", vec_for(4242));
  check_searchable(*t.shared(), live);
  t.reopen();
  check_searchable(*t.shared(), live);
}

TEST(VectorMerge, AGroupOverTheBudgetIsLeftAlone) {
  db::DbOptions small;
  small.memory.maintenance_pool_bytes = 8192;
  small.memory.index_delta_pool_bytes = 8192;
  testing::TestDb t(tables(), small);
  Vectors live;
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < 30; ++i) put(t.db(), live, "r" + std::to_string(r) + "_" + std::to_string(i), vec_for(r * 1000 + i));
    t.reopen(small);
  }
  const size_t runs = run_count(*t.shared());
  ASSERT_GE(runs, 5u);
  EXPECT_FALSE(vector_merge_needed(*t.shared()));
  EXPECT_TRUE(vector_merge_target(t.shared()->state.read()->vector, UINT64_MAX, {}).has_value());
  EXPECT_FALSE(merge_one_vector_run_group(*t.shared()));
  EXPECT_EQ(run_count(*t.shared()), runs);
  check_searchable(*t.shared(), live);

  // The same runs with room for them merge.
  t.reopen();
  for (int i = 0; i < 2000 && (vector_merge_needed(*t.shared()) || t.shared()->vector_merge_scheduled.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(run_count(*t.shared()), runs - 2);
  check_searchable(*t.shared(), live);
}

}  // namespace vector_merge_test
}  // namespace
}  // namespace vorlakdb::maintain
