// The HNSW graph: recall against brute force, determinism, the level draw,
// the neighbour heuristic, the visited set and the id map.
#include "search/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorlakdb::search {
namespace {
namespace hnsw_test {

// n vectors of dimension dim around `clusters` Gaussian centres.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.5f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = wide(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[i % clusters];
    for (size_t j = 0; j < dim; ++j) out[i][j] = c[j] + narrow(rng);
  }
  return out;
}

std::string id_of(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%06zu", i);
  return buf;
}

HnswIndex build(const std::vector<std::vector<float>>& data, VectorMetric metric, bool quantized,
                uint64_t m = 16, uint64_t efc = 100) {
  HnswIndex g(HnswParams::from(metric, m, efc, quantized));
  for (size_t i = 0; i < data.size(); ++i) g.insert(id_of(i), data[i]);
  return g;
}

// Recall@10 of the graph's search against exact distances from the graph's
// own distance function over every node.
double recall_at_10(const HnswIndex& g, const std::vector<std::vector<float>>& queries,
                    size_t ef) {
  size_t hit = 0, total = 0;
  for (const auto& q : queries) {
    float qn = distance::norm_f32(q);
    std::vector<Scored> all;
    for (uint32_t n = 0; n < g.node_count(); ++n) all.push_back({g.dist_raw(q, n, qn), n});
    std::partial_sort(all.begin(), all.begin() + 10, all.end(),
                      [](const Scored& a, const Scored& b) { return a.dist < b.dist; });
    std::vector<Scored> found = g.search(q, ef);
    for (size_t i = 0; i < 10; ++i) {
      for (size_t j = 0; j < std::min<size_t>(10, found.size()); ++j) {
        if (found[j].node == all[i].node) {
          ++hit;
          break;
        }
      }
    }
    total += 10;
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

TEST(Hnsw, RecallAgainstBruteForce) {
  // Queries come from the same clusters as the data and are not inserted.
  auto data = clustered(5100, 32, 50, 1);
  std::vector<std::vector<float>> queries(data.end() - 100, data.end());
  data.resize(5000);
  struct Case {
    VectorMetric metric;
    bool quantized;
    double min_recall;
  };
  for (Case c : {Case{VectorMetric::Cosine, false, 0.95}, Case{VectorMetric::L2, false, 0.95},
                 Case{VectorMetric::Dot, false, 0.9}, Case{VectorMetric::Cosine, true, 0.9}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.metric)) + (c.quantized ? " int8" : " f32"));
    HnswIndex g = build(data, c.metric, c.quantized);
    EXPECT_GE(recall_at_10(g, queries, 64), c.min_recall);
  }
}

TEST(Hnsw, SameInsertionOrderGivesTheSameGraph) {
  auto data = clustered(800, 16, 10, 3);
  HnswIndex a = build(data, VectorMetric::Cosine, false, 8, 40);
  HnswIndex b = build(data, VectorMetric::Cosine, false, 8, 40);
  ASSERT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.entry(), b.entry());
  EXPECT_EQ(a.top_level(), b.top_level());
  EXPECT_EQ(a.link_count(), b.link_count());
  EXPECT_EQ(a.rng_state(), b.rng_state());
  for (uint32_t n = 0; n < a.node_count(); ++n) {
    ASSERT_EQ(a.layer_count(n), b.layer_count(n));
    for (unsigned l = 0; l < a.layer_count(n); ++l) {
      auto la = a.links(n, l), lb = b.links(n, l);
      ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end()));
    }
  }
  // Counters agree with the lists they summarise, and limits hold.
  uint64_t links = 0, lists = 0;
  for (uint32_t n = 0; n < a.node_count(); ++n) {
    lists += a.layer_count(n);
    for (unsigned l = 0; l < a.layer_count(n); ++l) {
      links += a.links(n, l).size();
      EXPECT_LE(a.links(n, l).size(), l == 0 ? 16u : 8u);
      for (uint32_t nb : a.links(n, l)) {
        EXPECT_NE(nb, n);
        EXPECT_GT(a.layer_count(nb), l);
      }
    }
  }
  EXPECT_EQ(a.link_count(), links);
  EXPECT_EQ(a.layer_list_count(), lists);
}

TEST(Hnsw, LevelDraw) {
  // The first draws from the seed, computed by hand from the xorshift steps.
  uint64_t state = kLevelSeed;
  uint64_t x = kLevelSeed;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  double u = std::max(static_cast<double>(x >> 11) / 9007199254740992.0, 1e-12);
  unsigned expect = static_cast<unsigned>(-std::log(u) / std::log(16.0));
  EXPECT_EQ(draw_level(state, 1.0 / std::log(16.0)), expect);
  EXPECT_EQ(state, x);
  // A state that draws u = 0 is raised to 1e-12 and capped at 31 (with
  // M = 2, -ln(1e-12)·ml is about 39.9). x >> 11 is 0 after the shifts for
  // this state... find one by search instead of guessing.
  uint64_t s = 1;
  unsigned max_seen = 0;
  for (int i = 0; i < 200000; ++i) max_seen = std::max(max_seen, draw_level(s, 1.0 / std::log(2.0)));
  EXPECT_LE(max_seen, kMaxLevel);
  uint64_t zero_state = 0;  // xorshift of 0 stays 0: u = 0, raised to 1e-12
  EXPECT_EQ(draw_level(zero_state, 1.0 / std::log(2.0)), kMaxLevel);
  EXPECT_EQ(draw_level(zero_state, 0.1), 2u);  // -ln(1e-12)·0.1 = 2.76
}

TEST(Hnsw, ParametersFromTheDefinition) {
  HnswParams p = HnswParams::from(VectorMetric::L2, 1, 0, false);
  EXPECT_EQ(p.m, 2u);
  EXPECT_EQ(p.m0, 4u);
  EXPECT_EQ(p.ef_construction, 2u);
  p = HnswParams::from(VectorMetric::L2, 1000, 5000, true);
  EXPECT_EQ(p.m, 256u);
  EXPECT_EQ(p.m0, 512u);
  EXPECT_EQ(p.ef_construction, 5000u);
  EXPECT_DOUBLE_EQ(p.ml, 1.0 / std::log(256.0));
}

TEST(Hnsw, FirstInsertionBecomesTheEntry) {
  HnswIndex g(HnswParams::from(VectorMetric::L2, 16, 200, false));
  EXPECT_TRUE(g.search(std::vector<float>{1, 2}, 10).empty());
  g.insert("a", std::vector<float>{1, 2});
  EXPECT_EQ(g.entry(), 0u);
  uint64_t state = kLevelSeed;
  EXPECT_EQ(g.top_level(), draw_level(state, 1.0 / std::log(16.0)));
  EXPECT_EQ(g.link_count(), 0u);
  auto hits = g.search(std::vector<float>{1, 2}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dist, 0.0f);
}

TEST(Hnsw, SelectNeighborsPrefersDiverseDirections) {
  // Query at the origin; b sits right behind a, c on the other side.
  HnswIndex g(HnswParams::from(VectorMetric::L2, 16, 200, false));
  g.insert("a", std::vector<float>{1.0f, 0.0f});
  g.insert("b", std::vector<float>{1.2f, 0.0f});
  g.insert("c", std::vector<float>{-1.5f, 0.0f});
  std::vector<Scored> cands = {{1.0f, 0}, {1.2f, 1}, {1.5f, 2}};
  // b is nearer to a (0.2) than to the query (1.2): rejected, then back-fills.
  EXPECT_EQ(g.select_neighbors(cands, 3), (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(g.select_neighbors(cands, 2), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(g.select_neighbors(cands, 1), (std::vector<uint32_t>{0}));
  // A NaN distance fails the test against every selected node.
  std::vector<Scored> nan_cands = {{1.0f, 0}, {NAN, 2}, {1.2f, 1}};
  EXPECT_EQ(g.select_neighbors(nan_cands, 3), (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(g.select_neighbors(nan_cands, 2), (std::vector<uint32_t>{0, 2}));
}

// Copies of one vector are taken only after every other rejected candidate,
// so that a new copy of a group links out of the group.
TEST(Hnsw, SelectNeighborsTakesTwinsLast) {
  for (VectorMetric metric : {VectorMetric::L2, VectorMetric::Cosine}) {
    for (bool quantized : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int(metric) << (quantized ? " int8" : " f32"));
      HnswIndex g(HnswParams::from(metric, 16, 200, quantized));
      const std::vector<float> p{0.3f, 0.9f, -0.2f};
      for (int i = 0; i < 3; ++i) g.insert(id_of(i), p);  // nodes 0..2: one group
      g.insert("x", std::vector<float>{0.9f, 0.1f, 0.4f});   // 3
      g.insert("y", std::vector<float>{-0.5f, 0.2f, -0.9f}); // 4
      // The candidates of a fourth copy of p: its group at distance zero
      // first, then x and y.
      std::vector<Scored> cands;
      const float qn = distance::norm_f32(p);
      for (uint32_t n = 0; n < 5; ++n) cands.push_back({g.dist_raw(p, n, qn), n});
      sort_by_distance(cands);
      ASSERT_EQ(cands[0].node, 0u);
      // (x and y may be kept or rejected: an int8 graph measures between
      // nodes on the codes of both.)
      auto sorted = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      std::vector<uint32_t> chosen = g.select_neighbors(cands, 3);
      ASSERT_EQ(chosen.size(), 3u);
      EXPECT_EQ(chosen[0], 0u);
      EXPECT_EQ(sorted({chosen[1], chosen[2]}), (std::vector<uint32_t>{3, 4}));
      // With room for all, the twins come last, in candidate order.
      chosen = g.select_neighbors(cands, 5);
      ASSERT_EQ(chosen.size(), 5u);
      EXPECT_EQ(std::vector<uint32_t>(chosen.begin() + 3, chosen.end()),
                (std::vector<uint32_t>{1, 2}));
    }
  }
  // Candidates at a distance from the query: a twin of a selected node waits
  // behind a plain rejected one (b sits behind a).
  HnswIndex g(HnswParams::from(VectorMetric::L2, 16, 200, false));
  g.insert("a", std::vector<float>{1.0f, 0.0f});
  g.insert("a2", std::vector<float>{1.0f, 0.0f});
  g.insert("b", std::vector<float>{1.2f, 0.0f});
  g.insert("c", std::vector<float>{-1.5f, 0.0f});
  std::vector<Scored> cands = {{1.0f, 0}, {1.0f, 1}, {1.2f, 2}, {1.5f, 3}};
  EXPECT_EQ(g.select_neighbors(cands, 4), (std::vector<uint32_t>{0, 3, 2, 1}));
}

TEST(Hnsw, ReinsertingAnIdLeavesTheOldNodeReachable) {
  HnswIndex g(HnswParams::from(VectorMetric::L2, 4, 10, false));
  for (int i = 0; i < 50; ++i) g.insert(id_of(i), std::vector<float>{float(i), 0.0f});
  uint32_t first = *g.live_node(id_of(7));
  uint32_t second = g.insert(id_of(7), std::vector<float>{100.0f, 0.0f});
  EXPECT_EQ(g.node_count(), 51u);
  EXPECT_EQ(g.live_count(), 50u);
  EXPECT_EQ(g.live_node(id_of(7)), second);
  EXPECT_NE(first, second);
  // The graph does not retire the old node by itself; its owner does.
  EXPECT_FALSE(g.is_dead(first));
  g.set_dead(first);
  auto hits = g.search(std::vector<float>{7.0f, 0.0f}, 10);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].node, first);  // tombstones are still walked and returned
  EXPECT_EQ(g.erase_id(id_of(7)), second);
  EXPECT_EQ(g.live_node(id_of(7)), std::nullopt);
  EXPECT_EQ(g.erase_id(id_of(7)), std::nullopt);
  // A node counts as live while it is not dead and its id names it.
  EXPECT_FALSE(g.is_live(first));
  EXPECT_FALSE(g.is_live(second));
  EXPECT_TRUE(g.is_live(*g.live_node(id_of(8))));
  g.insert(id_of(8), std::vector<float>{200.0f, 0.0f});
  EXPECT_FALSE(g.is_live(8));  // not dead, but no longer named
  EXPECT_TRUE(g.is_live(*g.live_node(id_of(8))));
}

// A restored graph names the last copy of an id that is not flagged dead.
TEST(Hnsw, RestoredGraphMarksTheNodesItsIdMapNames) {
  HnswIndex g(HnswParams::from(VectorMetric::L2, 4, 10, false));
  struct Node {
    const char* id;
    bool dead;
    bool live;
  };
  const Node nodes[] = {{"a", false, false}, {"b", false, true}, {"a", false, true},
                        {"c", true, false},  {"b", true, false}, {"d", false, false},
                        {"d", false, false}, {"d", false, true}};
  for (const Node& n : nodes) {
    g.restore_node(std::make_shared<const std::string>(n.id), n.dead,
                   std::vector<float>{1.0f, 2.0f}, 1);
  }
  g.finish_restore(0, 0, kLevelSeed);
  for (uint32_t i = 0; i < std::size(nodes); ++i) {
    EXPECT_EQ(g.is_live(i), nodes[i].live) << "node " << i;
    EXPECT_EQ(g.is_live(i), !g.is_dead(i) && g.live_node(*g.id(i)) == i) << "node " << i;
  }
}

TEST(Hnsw, SearchReturnsAscendingDistancesUpToEf) {
  auto data = clustered(600, 8, 6, 5);
  HnswIndex g = build(data, VectorMetric::L2, false, 8, 32);
  for (size_t ef : {1u, 5u, 50u, 1000u}) {
    auto hits = g.search(data[17], ef);
    EXPECT_EQ(hits.size(), std::min<size_t>(ef, 600));
    EXPECT_EQ(hits[0].node, 17u);
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].dist, hits[i].dist);
  }
}

// Searches on several threads at once share only the graph: each thread has
// its own visited set, and every thread sees the single-threaded results.
TEST(Hnsw, ConcurrentSearchesAgreeWithASingleThread) {
  auto data = clustered(1500, 16, 15, 11);
  HnswIndex g = build(data, VectorMetric::Cosine, false, 8, 40);
  auto queries = clustered(40, 16, 15, 12);
  std::vector<std::vector<Scored>> expect;
  for (const auto& q : queries) expect.push_back(g.search(q, 32));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          auto got = g.search(queries[i], 32);
          bool same = got.size() == expect[i].size();
          for (size_t j = 0; same && j < got.size(); ++j) same = got[j].node == expect[i][j].node;
          if (!same) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The layer search measures a chunk of neighbours at once; each of those
// distances must be exactly the one-node distance, for every metric and both
// stores, whatever the count (groups of four and the rest) and with a query
// shorter or longer than the stored vectors.
TEST(Hnsw, DistancesOfManyNodesEqualOneAtATime) {
  auto data = clustered(60, 19, 4, 21);
  auto queries = clustered(3, 23, 4, 22);
  queries[1].resize(11);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::L2}) {
    for (bool quantized : {false, true}) {
      HnswIndex g = build(data, metric, quantized, 4, 8);
      for (const auto& q : queries) {
        float qn = distance::norm_f32(q);
        for (size_t n = 0; n <= 11; ++n) {
          SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + " quantized " +
                       std::to_string(quantized) + " n " + std::to_string(n) + " |q| " +
                       std::to_string(q.size()));
          std::vector<uint32_t> nodes;
          for (size_t i = 0; i < n; ++i) nodes.push_back(static_cast<uint32_t>((i * 37 + n) % 60));
          std::vector<float> got(n + 1, -7.0f);
          g.dist_raw_n(q, nodes.data(), n, qn, got.data());
          for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i]),
                      std::bit_cast<uint32_t>(g.dist_raw(q, nodes[i], qn)));
          }
          EXPECT_EQ(got[n], -7.0f);  // nothing written past n
        }
      }
    }
  }
}

TEST(Visited, ResetClearsOnlyTouchedWordsAndNeverShrinks) {
  Visited v;
  v.reset(130);
  EXPECT_EQ(v.word_count(), 3u);
  EXPECT_TRUE(v.mark(0));
  EXPECT_FALSE(v.mark(0));
  EXPECT_TRUE(v.mark(1));
  EXPECT_TRUE(v.mark(129));
  EXPECT_EQ(v.touched_count(), 2u);
  EXPECT_FALSE(v.mark(192));  // beyond the set: treated as visited
  v.reset(10);
  EXPECT_EQ(v.word_count(), 3u);
  EXPECT_EQ(v.touched_count(), 0u);
  EXPECT_TRUE(v.mark(0));
  EXPECT_TRUE(v.mark(129));
}

}  // namespace hnsw_test
}  // namespace
}  // namespace vorlakdb::search
