// The vector index across its generations: runs, the frozen delta with its
// hidden set, and the live graph; retirement of older copies, the merged
// ranking, flushing, publication and the counts.
#include "search/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::search {
namespace {
namespace vector_index_test {

using testing::TempDir;

schema::VectorIndexDef l2_def() {
  schema::VectorIndexDef d;
  d.column = "emb";
  d.metric = VectorMetric::L2;
  d.m = 8;
  d.ef_construction = 32;
  return d;
}

std::vector<float> at(float x) { return {x, 0.0f}; }

std::vector<std::string> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

class VecIdxTest : public ::testing::Test {
 protected:
  std::string run_path(int n) { return dir_.file("run" + std::to_string(n) + ".vidx"); }
  void flush(VecIdx& idx, int n) { idx.flush_delta_mmap(run_path(n), "t", "emb", def_, n); }

  TempDir dir_;
  schema::VectorIndexDef def_ = l2_def();
};

TEST_F(VecIdxTest, EmptyIndexAndZeroK) {
  VecIdx idx(def_);
  EXPECT_TRUE(idx.search_raw(at(1), 10, 64).empty());
  idx.insert("a", at(1));
  EXPECT_TRUE(idx.search_raw(at(1), 0, 64).empty());
  EXPECT_EQ(ids_of(idx.search_raw(at(1), 10, 64)), std::vector<std::string>{"a"});
  // Flushing an empty live graph writes nothing.
  VecIdx empty(def_);
  flush(empty, 1);
  EXPECT_FALSE(testing::file_exists(run_path(1)));
  EXPECT_TRUE(empty.mapped().empty());
}

TEST_F(VecIdxTest, NewerCopyReplacesTheOneInARun) {
  VecIdx idx(def_);
  for (int i = 0; i < 20; ++i) idx.insert("r" + std::to_string(i), at(float(i)));
  flush(idx, 1);
  ASSERT_EQ(idx.mapped().size(), 1u);
  EXPECT_EQ(idx.live().node_count(), 0u);
  EXPECT_EQ(idx.live_id_bytes(), 0u);
  idx.insert("r5", at(100.5f));
  auto hits = idx.search_raw(at(100.0f), 3, 64);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, "r5");
  EXPECT_EQ(hits[0].distance, 0.5f);
  auto all = idx.search_raw(at(0.0f), 100, 64);
  EXPECT_EQ(all.size(), 20u);
  std::vector<std::string> all_ids = ids_of(all);
  std::set<std::string> unique(all_ids.begin(), all_ids.end());
  EXPECT_EQ(unique.size(), 20u);
  EXPECT_EQ(idx.live_len(), 20u);
  EXPECT_EQ(idx.total_len(), 21u);
  auto summary = idx.mapped_run_summaries();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].file_name, "run1.vidx");
  EXPECT_EQ(summary[0].node_count, 20u);
  EXPECT_EQ(summary[0].live_count, 19u);
  // Removal retires the live copy; a removal of an absent id changes nothing.
  idx.remove("r5");
  idx.remove("nope");
  EXPECT_EQ(idx.live_len(), 19u);
  for (const auto& h : idx.search_raw(at(100.0f), 100, 64)) EXPECT_NE(h.id, "r5");
}

TEST_F(VecIdxTest, FrozenDeltaHidesRetiredIdsUntilPublished) {
  VecIdx idx(def_);
  idx.insert("a", at(1));
  idx.insert("b", at(2));
  auto frozen = idx.freeze(7, def_);
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(idx.frozen_generation(), 7u);
  EXPECT_EQ(idx.freeze(8, def_), nullptr);  // one frozen delta at a time
  idx.insert("c", at(3));
  idx.remove("a");
  EXPECT_EQ(idx.hidden_count(), 1u);
  EXPECT_EQ(idx.hidden_bytes(), 1u + 48);
  idx.remove("a");  // already hidden
  EXPECT_EQ(idx.hidden_bytes(), 1u + 48);
  EXPECT_EQ(ids_of(idx.search_raw(at(1), 10, 64)), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(idx.live_len(), 2u);

  // The background writer dumps the frozen delta and loads it back.
  std::string path = run_path(7);
  VecIdx::dump_file(*frozen, path, "t", "emb", def_, 7);
  auto [loaded, generation] = VecIdx::load_mmap_file(path, "t", "emb", def_);
  EXPECT_EQ(generation, 7u);

  // Another delta than the current one is not adopted.
  VecIdx other(def_);
  other.insert("z", at(9));
  auto stranger = other.freeze(1, def_);
  auto [loaded2, g2] = VecIdx::load_mmap_file(path, "t", "emb", def_);
  EXPECT_FALSE(idx.publish_frozen_loaded(stranger, std::move(loaded2)));
  EXPECT_EQ(idx.frozen(), frozen);
  EXPECT_EQ(idx.hidden_count(), 1u);

  EXPECT_TRUE(idx.publish_frozen_loaded(frozen, std::move(loaded)));
  EXPECT_EQ(idx.frozen(), nullptr);
  EXPECT_EQ(idx.frozen_generation(), std::nullopt);
  EXPECT_EQ(idx.hidden_count(), 0u);
  EXPECT_EQ(idx.hidden_bytes(), 0u);
  ASSERT_EQ(idx.mapped().size(), 1u);
  const MappedHnsw& run = *idx.mapped()[0];
  EXPECT_TRUE(run.is_dead(0));
  EXPECT_EQ(run.live_node("a"), std::nullopt);
  EXPECT_EQ(ids_of(idx.search_raw(at(1), 10, 64)), (std::vector<std::string>{"b", "c"}));
}

TEST_F(VecIdxTest, EqualDistancesRankByIdBytes) {
  VecIdx idx(def_);
  idx.insert("b", at(1));
  idx.insert("ab", at(1));
  flush(idx, 1);
  idx.insert("a", at(1));
  EXPECT_EQ(ids_of(idx.search_raw(at(1), 10, 64)), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(ids_of(idx.search_raw(at(1), 2, 64)), (std::vector<std::string>{"a", "ab"}));
}

TEST_F(VecIdxTest, EveryLiveVectorOnceAcrossGenerations) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  VecIdx idx(def_);
  std::set<std::string> live;
  int run = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 60; ++i) {
      std::string id = "k" + std::to_string(rng() % 150);
      if (rng() % 5 == 0) {
        idx.remove(id);
        live.erase(id);
      } else {
        idx.insert(id, std::vector<float>{g(rng), g(rng)});
        live.insert(id);
      }
    }
    if (round % 2 == 0) flush(idx, ++run);
  }
  EXPECT_EQ(idx.live_len(), live.size());
  auto hits = idx.search_raw(std::vector<float>{0, 0}, 1000, 1000);
  std::vector<std::string> got = ids_of(hits);
  std::set<std::string> got_set(got.begin(), got.end());
  EXPECT_EQ(got.size(), got_set.size());
  EXPECT_EQ(got_set, live);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
}

// A put of the vector the index already holds for the id, bit for bit (in
// an int8 index: the same codes and scale), keeps the node wherever it
// lives.
TEST_F(VecIdxTest, SameVectorAgainKeepsTheNodeInEveryGeneration) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "int8" : "f32");
    schema::VectorIndexDef def = def_;
    def.quantized = quantized;
    VecIdx idx(def);
    for (int i = 0; i < 5; ++i) idx.insert("r" + std::to_string(i), at(float(i) + 0.5f));
    const uint64_t id_bytes = idx.live_id_bytes();
    idx.insert("r1", at(1.5f));
    EXPECT_EQ(idx.total_len(), 5u);
    EXPECT_EQ(idx.live_id_bytes(), id_bytes);
    idx.flush_delta_mmap(run_path(quantized ? 11 : 1), "t", "emb", def, 1);
    idx.insert("r2", at(2.5f));  // in the run
    EXPECT_EQ(idx.total_len(), 5u);
    EXPECT_EQ(idx.mapped()[0]->live_count(), 5u);
    idx.insert("f", at(9.0f));
    ASSERT_NE(idx.freeze(2, def), nullptr);
    idx.insert("f", at(9.0f));  // in the frozen delta
    EXPECT_EQ(idx.hidden_count(), 0u);
    EXPECT_EQ(idx.total_len(), 6u);
    EXPECT_EQ(idx.live_len(), 6u);
    EXPECT_EQ(ids_of(idx.search_raw(at(9.0f), 1, 16)), std::vector<std::string>{"f"});
    // Another vector replaces the copy as before; so does one differing only
    // in the sign of a zero in a float32 index.
    idx.insert("r3", at(30.0f));
    EXPECT_EQ(idx.total_len(), 7u);
    idx.insert("r4", std::vector<float>{4.5f, -0.0f});
    EXPECT_EQ(idx.total_len(), quantized ? 7u : 8u);
    EXPECT_EQ(idx.live_len(), 6u);
    // A removed id put back gets a node again.
    idx.remove("r0");
    idx.insert("r0", at(0.5f));
    EXPECT_EQ(idx.live_len(), 6u);
    EXPECT_EQ(ids_of(idx.search_raw(at(0.5f), 1, 16)), std::vector<std::string>{"r0"});
  }
}

// Dead nodes nearest the query: the live and frozen walks go on through
// their results until they hold k live hits.
TEST_F(VecIdxTest, WalksPassOverDeadNodes) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "live");
    VecIdx idx(def_);
    for (int i = 0; i < 200; ++i) idx.insert("r" + std::to_string(1000 + i), at(float(i)));
    if (frozen) {
      ASSERT_NE(idx.freeze(1, def_), nullptr);
    }
    for (int i = 0; i < 30; ++i) idx.remove("r" + std::to_string(1000 + i));
    std::vector<std::string> want;
    for (int i = 30; i < 40; ++i) want.push_back("r" + std::to_string(1000 + i));
    EXPECT_EQ(ids_of(idx.search_raw(at(0.0f), 10, 64)), want);
  }
}

// A node no link leads to: a breadth of every node measures the generation
// whole and finds it.
TEST_F(VecIdxTest, BreadthOfEveryNodeFindsUnlinkedNodes) {
  HnswIndex g(def_);
  auto id = [](const char* s) { return std::make_shared<const std::string>(s); };
  g.restore_node(id("a"), false, at(0.0f), 1);
  g.restore_node(id("b"), false, at(1.0f), 1);
  g.restore_node(id("c"), false, at(2.0f), 1);
  g.restore_node(id("d"), true, at(3.0f), 1);
  const uint32_t a_b[] = {1}, b_a[] = {0}, c_a[] = {0};
  g.restore_links(0, 0, a_b);
  g.restore_links(1, 0, b_a);
  g.restore_links(2, 0, c_a);
  g.restore_links(3, 0, c_a);
  g.finish_restore(0, 0, kLevelSeed);
  ASSERT_EQ(g.search(at(2.0f), 8).size(), 2u);  // the walk never reaches c
  VecIdx idx = VecIdx::from_live_graph(std::move(g));
  EXPECT_EQ(ids_of(idx.search_raw(at(2.0f), 10, 4)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids_of(idx.search_raw(at(2.0f), 2, 4)), (std::vector<std::string>{"c", "b"}));
}

TEST_F(VecIdxTest, RunsFromFilesAppendOldestFirst) {
  VecIdx idx(def_);
  for (int i = 0; i < 30; ++i) idx.insert("a" + std::to_string(i), at(float(i)));
  flush(idx, 1);
  for (int i = 0; i < 30; i += 3) idx.insert("a" + std::to_string(i), at(float(i) + 0.25f));
  flush(idx, 2);
  // Retirements of the first run's copies live in memory only; its file
  // still holds all 30 live.
  EXPECT_EQ(idx.mapped_run_summaries()[0].live_count, 20u);

  VecIdx reopened(def_);
  reopened.append_runs(VecIdx::load_mmap_file(run_path(1), "t", "emb", def_).first);
  reopened.append_runs(VecIdx::load_mmap_file(run_path(2), "t", "emb", def_).first);
  auto runs = reopened.mapped_run_summaries();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].file_name, "run1.vidx");
  EXPECT_EQ(runs[0].live_count, 30u);
  EXPECT_EQ(runs[1].file_name, "run2.vidx");
  EXPECT_EQ(runs[1].node_count, 10u);
  EXPECT_EQ(reopened.total_len(), idx.total_len());
  // Replaying the second run's ids as inserts would retire the older copies;
  // a removal retires every copy.
  reopened.remove("a3");
  EXPECT_EQ(reopened.live_len(), 30u + 10u - 2u);
  auto hits = reopened.search_raw(at(3.0f), 3, 64);
  for (const auto& h : hits) EXPECT_NE(h.id, "a3");
}

// Generations large enough to be walked are searched on several threads;
// the hits must not depend on that: callers on several threads at once (so
// that some find the pool busy and search alone) all get the hits of a
// search made while nothing else runs.
TEST_F(VecIdxTest, GenerationsSearchedTogetherGiveOneResult) {
  std::mt19937 rng(44);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto point = [&] { return std::vector<float>{normal(rng), normal(rng)}; };
  VecIdx idx(def_);
  auto add = [&](int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) idx.insert(prefix + std::to_string(i), point());
  };
  for (int run = 1; run <= 3; ++run) {
    add(150, "r" + std::to_string(run) + "_");
    flush(idx, run);
  }
  add(150, "f");
  ASSERT_NE(idx.freeze(4, def_), nullptr);
  add(150, "l");
  // Dead nodes in a run, hidden ones in the frozen delta, replaced ones.
  for (int i = 0; i < 150; i += 7) idx.remove("r2_" + std::to_string(i));
  for (int i = 0; i < 150; i += 5) idx.remove("f" + std::to_string(i));
  for (int i = 0; i < 150; i += 9) idx.insert("r1_" + std::to_string(i), point());
  ASSERT_EQ(idx.mapped().size(), 3u);

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(point());
  std::vector<std::vector<VectorHit>> expected;
  for (const auto& q : queries) expected.push_back(idx.search_raw(q, 20, 24));
  for (const auto& hits : expected) {
    ASSERT_EQ(hits.size(), 20u);
    std::set<std::string> unique;
    for (const VectorHit& h : hits) unique.insert(h.id);
    EXPECT_EQ(unique.size(), hits.size());
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          const std::vector<VectorHit> hits = idx.search_raw(queries[i], 20, 24);
          bool same = hits.size() == expected[i].size();
          for (size_t j = 0; same && j < hits.size(); ++j) {
            same = hits[j].id == expected[i][j].id && hits[j].distance == expected[i][j].distance;
          }
          if (!same) mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// What search_raw is defined to give, from each generation's own search
// and the id map, one id and one distance at a time.
std::vector<VectorHit> plain_search_raw(const VecIdx& idx, const std::vector<float>& q, size_t k,
                                        size_t ef) {
  const uint64_t total = idx.total_len();
  const size_t kk = static_cast<size_t>(std::min<uint64_t>(k, total));
  if (kk == 0) return {};
  const size_t eff = std::max(kk, ef);
  std::vector<VectorHit> hits;
  auto take = [&](const auto& g, auto live_id) {
    if (!g.entry().has_value()) return;
    const size_t n = g.node_count();
    std::vector<Scored> found;
    if (eff >= n) {
      const float qn = distance::norm_f32(q);
      for (uint32_t node = 0; node < n; ++node) {
        if (!g.is_dead(node)) found.push_back({g.dist_raw(q, node, qn), node});
      }
      sort_results(found);
    } else {
      found = g.search(q, eff);
    }
    size_t taken = 0;
    for (const Scored& s : found) {
      if (taken == kk) break;
      std::string_view id;
      if (!live_id(s.node, id)) continue;
      hits.push_back({std::string(id), s.dist});
      ++taken;
    }
  };
  for (const auto& run : idx.mapped()) {
    if (run->live_count() == 0) continue;
    take(*run, [&](uint32_t node, std::string_view& id) {
      if (run->is_dead(node)) return false;
      id = run->node_id(node);
      return run->live_node(id) == node;
    });
  }
  auto graph_ids = [](const HnswIndex& g, const VecIdx* hiding) {
    return [&g, hiding](uint32_t node, std::string_view& id) {
      if (g.is_dead(node)) return false;
      id = *g.id(node);
      return g.live_node(id) == node && (hiding == nullptr || !hiding->hides(id));
    };
  };
  if (idx.frozen() && idx.frozen()->live().live_count() != 0) {
    take(idx.frozen()->live(), graph_ids(idx.frozen()->live(), &idx));
  }
  if (idx.live().live_count() != 0) take(idx.live(), graph_ids(idx.live(), nullptr));
  std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    const uint32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    return ka != kb ? ka < kb : a.id < b.id;
  });
  if (hits.size() > kk) hits.resize(kk);
  return hits;
}

// Every generation kind at once (runs walked and runs measured whole, a
// frozen delta with hidden ids, a live graph), with removals, updates, ids
// whose older copies stay behind as nodes, and the same vector under
// several ids in several generations (equal distances, ranked by id): the
// index's search gives exactly the plain one for every query, k and
// breadth, and its live marks are exactly what the id maps say.
TEST_F(VecIdxTest, SearchEqualsThePlainSearchOfEveryGeneration) {
  def_.metric = VectorMetric::Cosine;
  def_.m = 4;
  std::mt19937 rng(4404);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto point = [&] {
    std::vector<float> v(6);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const std::vector<float> twin = point();
  VecIdx idx(def_);
  int next_run = 1;
  auto add = [&](int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) idx.insert(prefix + std::to_string(i), i % 25 == 3 ? twin : point());
  };
  add(400, "a");
  flush(idx, next_run++);
  add(30, "b");  // a run no larger than most breadths
  flush(idx, next_run++);
  add(300, "c");
  for (int i = 0; i < 300; i += 4) idx.insert("c" + std::to_string(i), point());  // dead in the run
  flush(idx, next_run++);
  add(250, "f");
  ASSERT_NE(idx.freeze(next_run++, def_), nullptr);
  add(200, "l");
  for (int i = 0; i < 400; i += 6) idx.remove("a" + std::to_string(i));
  for (int i = 0; i < 250; i += 5) idx.remove("f" + std::to_string(i));
  for (int i = 1; i < 250; i += 7) idx.insert("f" + std::to_string(i), point());
  for (int i = 0; i < 30; i += 3) idx.insert("b" + std::to_string(i), twin);
  for (int i = 0; i < 200; i += 8) idx.insert("l" + std::to_string(i), point());
  ASSERT_GT(idx.hidden_count(), 0u);

  auto expect_marks = [](const auto& g, auto id_of) {
    for (uint32_t node = 0; node < g.node_count(); ++node) {
      const bool want = !g.is_dead(node) && g.live_node(id_of(node)) == node;
      ASSERT_EQ(g.is_live(node), want) << "node " << node;
    }
  };
  for (const auto& run : idx.mapped()) {
    expect_marks(*run, [&](uint32_t node) { return run->node_id(node); });
  }
  for (const HnswIndex* g : {&idx.frozen()->live(), &idx.live()}) {
    expect_marks(*g, [&](uint32_t node) { return std::string_view(*g->id(node)); });
  }

  std::vector<std::vector<float>> queries{twin};
  for (int i = 0; i < 40; ++i) queries.push_back(point());
  for (const auto& q : queries) {
    for (size_t k : {size_t{1}, size_t{7}, size_t{40}, size_t{5000}}) {
      for (size_t ef : {size_t{1}, size_t{24}, size_t{128}, size_t{600}}) {
        const std::vector<VectorHit> want = plain_search_raw(idx, q, k, ef);
        const std::vector<VectorHit> got = idx.search_raw(q, k, ef);
        ASSERT_EQ(got.size(), want.size()) << "k " << k << " ef " << ef;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << "k " << k << " ef " << ef << " at " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                    std::bit_cast<uint32_t>(want[i].distance));
        }
      }
    }
  }
}

TEST_F(VecIdxTest, MemoryEstimate) {
  VecIdx idx(def_);
  EXPECT_EQ(idx.delta_memory_bytes(), 0u);
  for (int i = 0; i < 10; ++i) idx.insert("id" + std::to_string(i), at(float(i)));
  const HnswIndex& g = idx.live();
  uint64_t expect = 10 * (3 + 40) + 4 * 20 + 24 * g.layer_list_count() + 4 * g.link_count() +
                    4 * 10 + 2;
  EXPECT_EQ(idx.delta_memory_bytes(), expect);
}

TEST_F(VecIdxTest, FailedFlushLeavesTheIndexAsItWas) {
  VecIdx idx(def_);
  idx.insert("a", at(1));
  std::string missing_dir = dir_.path() + "/nope/run.vidx";
  EXPECT_THROW(idx.flush_delta_mmap(missing_dir, "t", "emb", def_, 1), Error);
  EXPECT_EQ(idx.live().node_count(), 1u);
  EXPECT_TRUE(idx.mapped().empty());
  // A definition the file cannot hold: refused before any file exists.
  auto big = def_;
  big.ef_construction = uint64_t{1} << 32;
  EXPECT_THROW(idx.flush_delta_mmap(run_path(2), "t", "emb", big, 2), Error);
  EXPECT_FALSE(testing::file_exists(run_path(2)));
  EXPECT_FALSE(testing::file_exists(run_path(2) + ".tmp"));
  EXPECT_EQ(idx.live().node_count(), 1u);
  flush(idx, 3);
  EXPECT_EQ(idx.mapped().size(), 1u);
  EXPECT_FALSE(testing::file_exists(run_path(3) + ".tmp"));
}

}  // namespace vector_index_test
}  // namespace
}  // namespace vorlakdb::search
