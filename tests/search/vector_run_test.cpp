// Vector run files: dump and load round trips against the in-memory graph,
// the exact header, the loader's checks on damaged files (a table of
// corruptions, each with its message; none may crash), the writer's limits,
// and the framing of the older format.
#include "search/vector_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::search {
namespace {
namespace vector_run_test {

using testing::TempDir;

schema::VectorIndexDef def_of(VectorMetric metric, uint64_t m, uint64_t efc, bool quantized) {
  schema::VectorIndexDef d;
  d.column = "emb";
  d.metric = metric;
  d.m = m;
  d.ef_construction = efc;
  d.quantized = quantized;
  return d;
}

std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = g(rng);
  }
  return out;
}

HnswIndex build(const schema::VectorIndexDef& def, const std::vector<std::vector<float>>& data) {
  HnswIndex g(def);
  for (size_t i = 0; i < data.size(); ++i) g.insert("id" + std::to_string(i), data[i]);
  return g;
}

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
template <typename T>
void put(std::string& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Recomputes both CRCs of a file image after a deliberate edit, so that a
// test reaches the check behind them.
void reseal(std::string& b) {
  uint32_t h = u32_at(b, 20);
  put<uint32_t>(b, 16, util::crc32(b.data() + h, b.size() - h));
  put<uint32_t>(b, 12, util::crc32(b.data() + 16, size_t{h} - 16));
}

void expect_same_results(const HnswIndex& g, const MappedHnsw& run,
                         const std::vector<std::vector<float>>& queries, size_t ef) {
  for (const auto& q : queries) {
    auto a = g.search(q, ef);
    auto b = run.search(q, ef);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].node, b[i].node);
      ASSERT_EQ(std::bit_cast<uint32_t>(a[i].dist), std::bit_cast<uint32_t>(b[i].dist));
    }
  }
}

TEST(VectorRun, RoundTripSearchesAlikeAroundThePerNodeIndexLimit) {
  TempDir dir;
  auto queries = random_vectors(20, 12, 99);
  struct Case {
    size_t nodes;
    VectorMetric metric;
    bool quantized;
  };
  for (Case c : {Case{255, VectorMetric::Cosine, false}, Case{256, VectorMetric::Cosine, false},
                 Case{255, VectorMetric::L2, true}, Case{256, VectorMetric::L2, true},
                 Case{300, VectorMetric::Dot, true}, Case{300, VectorMetric::Dot, false}}) {
    SCOPED_TRACE(std::to_string(c.nodes) + " metric " + std::to_string(int(c.metric)) +
                 (c.quantized ? " int8" : " f32"));
    auto def = def_of(c.metric, 6, 24, c.quantized);
    auto data = random_vectors(c.nodes, 12, static_cast<uint32_t>(c.nodes));
    HnswIndex g = build(def, data);
    g.set_dead(3);
    g.erase_id("id3");
    std::string path = dir.file("run" + std::to_string(c.nodes) + ".vidx");
    dump_vidx_file(g, path, "docs", "emb", def, 42);
    auto run = MappedHnsw::load(path, "docs", "emb", def);
    EXPECT_EQ(run->generation(), 42u);
    EXPECT_EQ(run->file_name(), "run" + std::to_string(c.nodes) + ".vidx");
    EXPECT_EQ(run->indexed(), c.nodes > 255);
    EXPECT_EQ(run->node_count(), c.nodes);
    EXPECT_EQ(run->entry(), g.entry());
    EXPECT_EQ(run->top_level(), g.top_level());
    EXPECT_EQ(run->live_count(), c.nodes - 1);
    EXPECT_TRUE(run->is_dead(3));
    EXPECT_EQ(run->live_node("id3"), std::nullopt);
    EXPECT_EQ(run->live_node("id7"), 7u);
    EXPECT_EQ(run->node_id(7), "id7");
    EXPECT_EQ(run->dim(), 12u);
    EXPECT_EQ(run->file_size(), testing::read_file(path).size());
    for (uint32_t n = 0; n < c.nodes; ++n) {
      ASSERT_EQ(run->layer_count(n), g.layer_count(n));
      for (unsigned l = 0; l < g.layer_count(n); ++l) {
        NeighborView v = run->neighbors(n, l);
        ASSERT_EQ(v.size(), g.links(n, l).size());
        for (size_t j = 0; j < v.size(); ++j) ASSERT_EQ(v[j], g.links(n, l)[j]);
      }
      ASSERT_TRUE(run->neighbors(n, static_cast<unsigned>(g.layer_count(n))).empty());
    }
    EXPECT_TRUE(run->neighbors(static_cast<uint32_t>(c.nodes), 0).empty());
    if (!c.quantized) {
      // A merge copies the stored vectors out of the run.
      std::vector<float> stored;
      for (uint32_t n : {0u, 7u, static_cast<uint32_t>(c.nodes - 1)}) {
        run->read_vector(n, stored);
        EXPECT_EQ(stored, data[n]) << "node " << n;
      }
    }
    expect_same_results(g, *run, queries, 16);
    expect_same_results(g, *run, queries, 1);
    EXPECT_EQ(run->memory_bytes(), (c.nodes - 1) * 56 + [&] {
      size_t s = 0;
      for (size_t i = 0; i < c.nodes; ++i) s += i == 3 ? 0 : ("id" + std::to_string(i)).size();
      return s;
    }());
    // Retiring works on the in-memory state only.
    EXPECT_TRUE(run->retire("id7"));
    EXPECT_FALSE(run->retire("id7"));
    EXPECT_TRUE(run->is_dead(7));
    EXPECT_EQ(run->live_count(), c.nodes - 2);
  }
}

// The layer search measures a chunk of neighbours at once: each distance
// must be the one measured alone, bit for bit, and the one the in-memory
// graph gives, for every metric and storage, on both sides of the per-node
// index limit, for every count (groups of four and the rest), and for a
// query shorter than the stored vectors.
TEST(VectorRun, BatchedDistancesEqualSingleOnes) {
  TempDir dir;
  auto queries = random_vectors(3, 12, 5);
  queries.push_back(std::vector<float>(queries[0].begin(), queries[0].begin() + 7));
  int file = 0;
  for (size_t nodes : {size_t{40}, size_t{300}}) {
    for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::L2}) {
      for (bool quantized : {false, true}) {
        SCOPED_TRACE(std::to_string(nodes) + " metric " + std::to_string(int(metric)) +
                     (quantized ? " int8" : " f32"));
        auto def = def_of(metric, 6, 24, quantized);
        HnswIndex g = build(def, random_vectors(nodes, 12, 7));
        std::string path = dir.file("batch" + std::to_string(file++) + ".vidx");
        dump_vidx_file(g, path, "docs", "emb", def, 1);
        auto run = MappedHnsw::load(path, "docs", "emb", def);
        std::vector<uint32_t> picked;
        for (uint32_t n = 0; n < 9; ++n) picked.push_back((n * 37 + 5) % static_cast<uint32_t>(nodes));
        for (const auto& q : queries) {
          const float qn = distance::norm_f32(q);
          for (size_t count = 1; count <= picked.size(); ++count) {
            std::vector<float> out(count);
            run->dist_raw_n(q, picked.data(), count, qn, out.data());
            for (size_t i = 0; i < count; ++i) {
              const uint32_t want = std::bit_cast<uint32_t>(run->dist_raw(q, picked[i], qn));
              ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), want) << "count " << count << " at " << i;
              ASSERT_EQ(std::bit_cast<uint32_t>(g.dist_raw(q, picked[i], qn)), want);
            }
          }
        }
        for (uint32_t n = 0; n < nodes; ++n) ASSERT_EQ(run->node_id(n), *g.id(n));
      }
    }
  }
}

// A plain walk of a graph, one node and one distance at a time, with
// textbook heaps: what the graph search is defined to do. The searches of
// the in-memory graph and of its run file must give its list exactly.
template <typename G>
std::vector<Scored> plain_walk(const G& g, const std::vector<float>& q, size_t ef) {
  if (!g.entry().has_value()) return {};
  const float qn = distance::norm_f32(q);
  uint32_t cur = *g.entry();
  float best = g.dist_raw(q, cur, qn);
  for (unsigned layer = g.top_level(); layer >= 1; --layer) {
    for (bool changed = true; changed;) {
      changed = false;
      NeighborView list = g.neighbors(cur, layer);
      uint32_t next = cur;
      for (size_t i = 0; i < list.size(); ++i) {
        const float d = g.dist_raw(q, list[i], qn);
        if (d < best) {
          best = d;
          next = list[i];
          changed = true;
        }
      }
      cur = next;
    }
  }
  auto key = [](const Scored& s) { return std::pair(total_order_key(s.dist), s.node); };
  auto nearer_last = [&](const Scored& a, const Scored& b) { return key(a) > key(b); };
  auto farther_last = [&](const Scored& a, const Scored& b) { return key(a) < key(b); };
  std::vector<Scored> cand{{best, cur}}, res{{best, cur}};
  std::vector<bool> seen(g.node_count(), false);
  seen[cur] = true;
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), nearer_last);
    const Scored c = cand.back();
    cand.pop_back();
    if (c.dist > res.front().dist && res.size() >= ef) break;
    NeighborView list = g.neighbors(c.node, 0);
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t nb = list[i];
      if (seen[nb]) continue;
      seen[nb] = true;
      const float d = g.dist_raw(q, nb, qn);
      if (d < res.front().dist || res.size() < ef) {
        cand.push_back({d, nb});
        std::push_heap(cand.begin(), cand.end(), nearer_last);
        res.push_back({d, nb});
        std::push_heap(res.begin(), res.end(), farther_last);
        if (res.size() > ef) {
          std::pop_heap(res.begin(), res.end(), farther_last);
          res.pop_back();
        }
      }
    }
  }
  std::sort(res.begin(), res.end(), [&](const Scored& a, const Scored& b) { return key(a) < key(b); });
  return res;
}

template <typename G>
void expect_plain_walk(const G& g, const std::vector<std::vector<float>>& queries, size_t ef) {
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::vector<Scored> want = plain_walk(g, queries[i], ef);
    const std::vector<Scored> got = g.search(queries[i], ef);
    ASSERT_EQ(got.size(), want.size()) << "query " << i << " ef " << ef;
    for (size_t j = 0; j < got.size(); ++j) {
      ASSERT_EQ(got[j].node, want[j].node) << "query " << i << " ef " << ef << " at " << j;
      ASSERT_EQ(std::bit_cast<uint32_t>(got[j].dist), std::bit_cast<uint32_t>(want[j].dist));
    }
  }
}

// The searches batch distances, prefetch and descend in their own ways;
// none of it may change a result. Graphs with several upper layers (small
// m), every metric and storage, runs on both sides of the per-node index
// limit, queries shorter than the stored vectors, and breadths from 1 to
// past the node count.
TEST(VectorRun, SearchesEqualAPlainWalk) {
  TempDir dir;
  auto queries = random_vectors(60, 16, 31);
  queries.push_back(std::vector<float>(queries[0].begin(), queries[0].begin() + 9));
  int file = 0;
  for (size_t nodes : {size_t{200}, size_t{1500}}) {
    for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::L2}) {
      for (bool quantized : {false, true}) {
        SCOPED_TRACE(std::to_string(nodes) + " metric " + std::to_string(int(metric)) +
                     (quantized ? " int8" : " f32"));
        auto def = def_of(metric, 3, 20, quantized);
        HnswIndex g = build(def, random_vectors(nodes, 16, static_cast<uint32_t>(nodes + file)));
        ASSERT_GE(g.top_level(), 2u);
        std::string path = dir.file("walk" + std::to_string(file++) + ".vidx");
        dump_vidx_file(g, path, "docs", "emb", def, 1);
        auto run = MappedHnsw::load(path, "docs", "emb", def);
        for (size_t ef : {size_t{1}, size_t{10}, size_t{64}, nodes + 5}) {
          expect_plain_walk(g, queries, ef);
          expect_plain_walk(*run, queries, ef);
        }
      }
    }
  }
}

TEST(VectorRun, EmptyGraphAndExactHeader) {
  TempDir dir;
  auto def = def_of(VectorMetric::L2, 1, 0, true);  // stored as defined, not clamped
  HnswIndex g(def);
  std::string path = dir.file("empty.vidx");
  dump_vidx_file(g, path, "tab", "col", def, 7);
  std::string b = testing::read_file(path);
  size_t h = 72 + 3 + 3;
  ASSERT_EQ(b.size(), h + 8);
  EXPECT_EQ(b.substr(0, 8), "VRLKVIDX");
  EXPECT_EQ(u32_at(b, 8), 4u);
  EXPECT_EQ(u32_at(b, 12), util::crc32(b.data() + 16, h - 16));
  EXPECT_EQ(u32_at(b, 16), util::crc32(b.data() + h, 8));
  EXPECT_EQ(u32_at(b, 20), h);
  EXPECT_EQ(u32_at(b, 24), 7u);
  EXPECT_EQ(u32_at(b, 32), 0u);
  EXPECT_EQ(u32_at(b, 36), h);
  EXPECT_EQ(b[44], 0);
  EXPECT_EQ(b[45], 2);
  EXPECT_EQ(b[46], 1);
  EXPECT_EQ(u32_at(b, 48), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(b, 52), 1u);
  EXPECT_EQ(u32_at(b, 56), 0u);
  uint64_t rng;
  std::memcpy(&rng, b.data() + 60, 8);
  EXPECT_EQ(rng, kLevelSeed);
  EXPECT_EQ(b.substr(68, 4), std::string("\x03\x00\x03\x00", 4));
  EXPECT_EQ(b.substr(72, 6), "tabcol");
  uint64_t dir_entry;
  std::memcpy(&dir_entry, b.data() + h, 8);
  EXPECT_EQ(dir_entry, h);

  auto run = MappedHnsw::load(path, "tab", "col", def);
  EXPECT_EQ(run->entry(), std::nullopt);
  EXPECT_EQ(run->node_count(), 0u);
  EXPECT_TRUE(run->search(std::vector<float>{1, 2}, 10).empty());
}

TEST(VectorRun, NodeRecordLayout) {
  TempDir dir;
  auto def = def_of(VectorMetric::Dot, 16, 200, false);
  HnswIndex g(def);
  g.insert("ab", std::vector<float>{1.5f, -2.0f});
  std::string path = dir.file("one.vidx");
  dump_vidx_file(g, path, "t", "c", def, 1);
  std::string b = testing::read_file(path);
  size_t h = 74;
  std::string rec = b.substr(h, b.size() - h - 16);
  std::string expect("\x02\x00" "ab" "\x00", 5);
  float norm = g.norm(0), x = 1.5f, y = -2.0f;
  expect.append(reinterpret_cast<const char*>(&norm), 4);
  expect.append("\x02\x00\x00\x00", 4);
  expect.append(reinterpret_cast<const char*>(&x), 4);
  expect.append(reinterpret_cast<const char*>(&y), 4);
  expect.push_back(static_cast<char>(g.layer_count(0)));
  for (size_t l = 0; l < g.layer_count(0); ++l) expect.append("\x00\x00\x00\x00", 4);
  EXPECT_EQ(rec, expect);
}

// A hand-built float32 file, for damage the writer never produces.
struct NodeSpec {
  std::string id;
  std::vector<float> vec = {1.0f, 0.0f};
  std::vector<std::vector<uint32_t>> layers = {{}};
  uint8_t tombstone = 0;
  std::string extra;  // bytes appended to the record
};
struct FileSpec {
  std::vector<NodeSpec> nodes;
  uint32_t entry = 0;
  uint8_t top = 0;
  std::function<void(std::vector<uint64_t>&)> edit_directory;
};

std::string build_file(const FileSpec& s) {
  std::string b(74, '\0');
  std::memcpy(b.data(), "VRLKVIDX", 8);
  put<uint32_t>(b, 8, 4);
  put<uint32_t>(b, 20, 74);
  put<uint64_t>(b, 24, 1);
  put<uint32_t>(b, 32, static_cast<uint32_t>(s.nodes.size()));
  b[44] = static_cast<char>(s.top);
  put<uint32_t>(b, 48, s.entry);
  put<uint32_t>(b, 52, 16);
  put<uint32_t>(b, 56, 200);
  put<uint16_t>(b, 68, 1);
  put<uint16_t>(b, 70, 1);
  b[72] = 't';
  b[73] = 'c';
  std::vector<uint64_t> dir;
  for (const NodeSpec& n : s.nodes) {
    dir.push_back(b.size());
    uint16_t l = static_cast<uint16_t>(n.id.size());
    b.append(reinterpret_cast<const char*>(&l), 2);
    b += n.id;
    b.push_back(static_cast<char>(n.tombstone));
    float norm = 1.0f;
    b.append(reinterpret_cast<const char*>(&norm), 4);
    uint32_t d = static_cast<uint32_t>(n.vec.size());
    b.append(reinterpret_cast<const char*>(&d), 4);
    b.append(reinterpret_cast<const char*>(n.vec.data()), 4 * n.vec.size());
    b.push_back(static_cast<char>(n.layers.size()));
    for (const auto& list : n.layers) {
      uint32_t k = static_cast<uint32_t>(list.size());
      b.append(reinterpret_cast<const char*>(&k), 4);
      b.append(reinterpret_cast<const char*>(list.data()), 4 * list.size());
    }
    b += n.extra;
  }
  dir.push_back(b.size());
  put<uint64_t>(b, 36, b.size());
  if (s.edit_directory) s.edit_directory(dir);
  b.append(reinterpret_cast<const char*>(dir.data()), 8 * dir.size());
  reseal(b);
  return b;
}

FileSpec two_nodes() {
  FileSpec s;
  s.nodes = {NodeSpec{"a", {1, 0}, {{1}}, 0, ""}, NodeSpec{"b", {0, 1}, {{0}}, 0, ""}};
  return s;
}

TEST(VectorRun, HandBuiltFileLoads) {
  TempDir dir;
  std::string path = dir.file("ok.vidx");
  testing::write_file(path, build_file(two_nodes()));
  auto run = MappedHnsw::load(path, "t", "c", def_of(VectorMetric::Cosine, 16, 200, false));
  EXPECT_EQ(run->live_count(), 2u);
  auto hits = run->search(std::vector<float>{0.0f, 2.0f}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, 1u);
  EXPECT_EQ(hits[0].dist, 0.0f);
}

TEST(VectorRun, DamagedFilesAreRefusedWithTheirMessage) {
  TempDir dir;
  auto def = def_of(VectorMetric::Cosine, 16, 200, false);
  // A real dump to damage, with enough nodes for the per-node index.
  HnswIndex g = build(def, random_vectors(300, 8, 5));
  std::string good_path = dir.file("good.vidx");
  dump_vidx_file(g, good_path, "t", "c", def, 9);
  const std::string good = testing::read_file(good_path);
  const size_t h = 74;

  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string message;
  };
  auto edit = [&](std::function<void(std::string&)> f, bool seal) {
    return [=] {
      std::string b = good;
      f(b);
      if (seal) reseal(b);
      return b;
    };
  };
  auto spec = [](std::function<void(FileSpec&)> f) {
    return [=] {
      FileSpec s = two_nodes();
      f(s);
      return build_file(s);
    };
  };
  std::vector<Case> cases = {
      {"empty file", [] { return std::string(); }, "vidx: bad mmap header"},
      {"short file", [&] { return good.substr(0, 71); }, "vidx: bad mmap header"},
      {"magic", edit([](std::string& b) { b[3] = 'X'; }, false), "vidx: bad mmap header"},
      {"format 3", edit([](std::string& b) { b[8] = 3; }, false), "vidx: unsupported mmap format"},
      {"header length 71", edit([](std::string& b) { put<uint32_t>(b, 20, 71); }, false),
       "vidx: invalid header length"},
      {"header length past the end",
       edit([](std::string& b) { put<uint32_t>(b, 20, static_cast<uint32_t>(b.size() + 1)); }, false),
       "vidx: invalid header length"},
      {"header byte", edit([](std::string& b) { b[30] ^= 1; }, false), "vidx: header crc mismatch"},
      {"identity byte", edit([](std::string& b) { b[73] ^= 1; }, false), "vidx: header crc mismatch"},
      {"truncated by one", [&] { return good.substr(0, good.size() - 1); }, "vidx: invalid directory"},
      {"truncated to the header", [&] { return good.substr(0, h); }, "vidx: invalid directory"},
      {"absurd node count", edit([](std::string& b) { put<uint32_t>(b, 32, 0xFFFFFFFFu); }, true),
       "vidx: invalid directory"},
      {"directory inside the header", edit([](std::string& b) { put<uint64_t>(b, 36, 10); }, true),
       "vidx: invalid directory"},
      {"directory offset overflows",
       edit([](std::string& b) { put<uint64_t>(b, 36, ~uint64_t{0} - 8); }, true),
       "vidx: invalid directory"},
      {"body byte", edit([&](std::string& b) { b[h + 40] ^= 0x10; }, false), "vidx: body crc mismatch"},
      {"last byte", edit([](std::string& b) { b.back() ^= 1; }, false), "vidx: body crc mismatch"},
      {"metric 3", edit([](std::string& b) { b[45] = 3; }, true), "vidx: invalid metric"},
      {"metric changed", edit([](std::string& b) { b[45] = 2; }, true), "vidx: index definition changed"},
      {"quantized flag", edit([](std::string& b) { b[46] = 7; }, true), "vidx: index definition changed"},
      {"m changed", edit([](std::string& b) { put<uint32_t>(b, 52, 32); }, true),
       "vidx: index definition changed"},
      {"ef_construction changed", edit([](std::string& b) { put<uint32_t>(b, 56, 201); }, true),
       "vidx: index definition changed"},
      {"table length past the file",
       edit([](std::string& b) { put<uint16_t>(b, 68, 0xFFFF); }, true), "vidx: truncated table identity"},
      {"table length past the header", edit([](std::string& b) { put<uint16_t>(b, 68, 3); }, true),
       "vidx: truncated column identity"},
      {"column length", edit([](std::string& b) { put<uint16_t>(b, 70, 0); }, true),
       "vidx: identity mismatch"},
      {"node bounds reversed", spec([](FileSpec& s) {
         s.edit_directory = [](std::vector<uint64_t>& d) { std::swap(d[0], d[1]); };
       }), "vidx: invalid node bounds"},
      {"node before the header", spec([](FileSpec& s) {
         s.edit_directory = [](std::vector<uint64_t>& d) { d[0] = 10; };
       }), "vidx: invalid node bounds"},
      {"record cut short", spec([](FileSpec& s) {
         s.edit_directory = [](std::vector<uint64_t>& d) { d[1] -= 1; };
       }),
       "vidx: unexpected end"},
      {"trailing bytes", spec([](FileSpec& s) { s.nodes[0].extra = "!"; }), "vidx: trailing node bytes"},
      {"id not utf8", spec([](FileSpec& s) { s.nodes[0].id = "\xff"; }), "vidx: invalid id utf8"},
      {"neighbour out of range", spec([](FileSpec& s) { s.nodes[0].layers = {{2}}; }),
       "vidx: neighbor out of range"},
      {"no layers", spec([](FileSpec& s) { s.nodes[0].layers = {}; }), "vidx: bad level count"},
      {"65 layers", spec([](FileSpec& s) { s.nodes[0].layers.resize(65); }), "vidx: bad level count"},
      {"dimensions differ", spec([](FileSpec& s) { s.nodes[1].vec = {1, 2, 3}; }),
       "vidx: inconsistent dimensions"},
      {"entry out of range", spec([](FileSpec& s) { s.entry = 2; }), "vidx: invalid entry point"},
      {"entry below the top level", spec([](FileSpec& s) { s.top = 1; }), "vidx: invalid entry point"},
      {"neighbour lacks the layer", spec([](FileSpec& s) {
         s.nodes[0].layers = {{1}, {1}};
         s.top = 1;
       }), "vidx: invalid neighbor layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.vidx");
    testing::write_file(path, c.make());
    try {
      MappedHnsw::load(path, "t", "c", def);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Corrupt);
      EXPECT_EQ(e.text(), c.message);
    }
  }
}

TEST(VectorRun, LoaderRefusesTheWrongIndex) {
  TempDir dir;
  auto def = def_of(VectorMetric::Cosine, 16, 200, false);
  HnswIndex g = build(def, random_vectors(10, 4, 1));
  std::string path = dir.file("r.vidx");
  dump_vidx_file(g, path, "docs", "emb", def, 1);
  struct Case {
    std::string table, column;
    schema::VectorIndexDef def;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"docs", "emb", def_of(VectorMetric::Cosine, 32, 200, false), ErrorKind::Corrupt,
       "vidx: index definition changed"},
      {"docs", "emb", def_of(VectorMetric::Cosine, 16, 200, true), ErrorKind::Corrupt,
       "vidx: index definition changed"},
      {"docs", "emb", def_of(VectorMetric::L2, 16, 200, false), ErrorKind::Corrupt,
       "vidx: index definition changed"},
      {"other", "emb", def, ErrorKind::Corrupt, "vidx: identity mismatch"},
      {"docs", "em", def, ErrorKind::Corrupt, "vidx: identity mismatch"},
      {"doc", "semb", def, ErrorKind::Corrupt, "vidx: identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.table + "." + c.column);
    try {
      MappedHnsw::load(path, c.table, c.column, c.def);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.text(), c.message);
    }
  }
  try {
    MappedHnsw::load(dir.path() + "/", "docs", "emb", def);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.text(), "vidx: run path has no utf8 filename");
  }
  EXPECT_THROW(MappedHnsw::load(dir.file("missing.vidx"), "docs", "emb", def), Error);
}

TEST(VectorRun, WriterLimits) {
  TempDir dir;
  auto def = def_of(VectorMetric::Cosine, 16, 200, false);
  HnswIndex g(def);
  g.insert(std::string(65536, 'x'), std::vector<float>{1, 2});
  struct Case {
    std::string name;
    std::function<void(const std::string&)> dump;
    std::string message;
    bool file_created;
  };
  HnswIndex small(def);
  small.insert("a", std::vector<float>{1, 2});
  auto big_m = def;
  big_m.m = uint64_t{1} << 32;
  auto big_ef = def;
  big_ef.ef_construction = uint64_t{1} << 32;
  std::vector<Case> cases = {
      {"id", [&](const std::string& p) { dump_vidx_file(g, p, "t", "c", def, 1); },
       "vidx: record id too long", true},
      {"table", [&](const std::string& p) { dump_vidx_file(small, p, std::string(65536, 't'), "c", def, 1); },
       "vidx: identity too long", false},
      {"m", [&](const std::string& p) { dump_vidx_file(small, p, "t", "c", big_m, 1); },
       "vidx: m exceeds u32::MAX", false},
      {"ef", [&](const std::string& p) { dump_vidx_file(small, p, "t", "c", big_ef, 1); },
       "vidx: ef_construction exceeds u32::MAX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name + ".vidx");
    try {
      c.dump(path);
      ADD_FAILURE() << "dumped";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_EQ(testing::file_exists(path), c.file_created);
  }
}

TEST(VectorRun, LegacyFraming) {
  auto frame = [](std::string payload) {
    std::string b = "VRLKVIDX";
    uint32_t crc = util::crc32(payload);
    b.append(reinterpret_cast<const char*>(&crc), 4);
    uint64_t len = payload.size();
    b.append(reinterpret_cast<const char*>(&len), 8);
    return b + payload;
  };
  std::string ok_payload("\x03\x00\x00\x00rest", 8);
  EXPECT_EQ(vidx_legacy_payload(frame(ok_payload)), ok_payload);
  std::string bad_crc = frame(ok_payload);
  bad_crc.back() ^= 1;
  std::string long_len = frame(ok_payload);
  put<uint64_t>(long_len, 12, ~uint64_t{0});
  struct Case {
    std::string file;
    std::string message;
  };
  std::vector<Case> cases = {
      {"VRLKVIDX", "vidx: bad magic"},
      {frame(ok_payload).replace(0, 1, "X"), "vidx: bad magic"},
      {frame(ok_payload).substr(0, 27), "vidx: truncated body"},
      {long_len, "vidx: truncated body"},
      {bad_crc, "vidx: crc mismatch"},
      {frame(std::string("\x03\x00\x00", 3)), "unexpected end of data"},
      {frame(std::string("\x04\x00\x00\x00", 4)), "vidx: unsupported format"},
  };
  for (const Case& c : cases) {
    try {
      vidx_legacy_payload(c.file);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.message);
    }
  }
  std::string buf = std::string("\x02\x00hi\x05\x00" "abc", 9);
  size_t pos = 0;
  EXPECT_EQ(vidx_read_str16(buf, pos), "hi");
  EXPECT_EQ(pos, 4u);
  for (auto [b, msg] : std::vector<std::pair<std::string, std::string>>{
           {buf, "vidx: unexpected end"},
           {std::string("\x01\x00\xff", 3), "vidx: invalid utf8"},
           {std::string("\x01", 1), "vidx: unexpected end"}}) {
    size_t p = b == buf ? 4 : 0;
    try {
      vidx_read_str16(b, p);
      ADD_FAILURE() << msg;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), msg);
    }
  }
}

// Random damage to a real run file, CRCs recomputed so that the structural
// checks are reached: the loader either refuses the file with Corrupt or
// loads something that searches without fault.
void fuzz_loader(int rounds, uint32_t seed) {
  TempDir dir;
  auto def = def_of(VectorMetric::L2, 4, 8, false);
  std::mt19937 rng(seed);
  for (size_t nodes : {20u, 300u}) {
    HnswIndex g = build(def, random_vectors(nodes, 3, 3));
    std::string path = dir.file("f.vidx");
    dump_vidx_file(g, path, "t", "c", def, 1);
    const std::string good = testing::read_file(path);
    auto q = random_vectors(3, 3, 8);
    for (int round = 0; round < rounds; ++round) {
      std::string b = good;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        size_t at = 16 + rng() % (b.size() - 16);
        b[at] = static_cast<char>(rng());
      }
      if (rng() % 8 == 0) b.resize(rng() % b.size());
      if (b.size() >= 24 && u32_at(b, 20) <= b.size() && u32_at(b, 20) >= 16) reseal(b);
      testing::write_file(path, b);
      try {
        auto run = MappedHnsw::load(path, "t", "c", def);
        for (const auto& v : q) run->search(v, 10);
      } catch (const Error& e) {
        ASSERT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
      }
    }
  }
}

TEST(VectorRun, RandomDamageIsRefusedOrHarmless) { fuzz_loader(150, 1); }

TEST(StressVectorRunFuzz, RandomDamageIsRefusedOrHarmless) { fuzz_loader(20000, 1234); }

}  // namespace vector_run_test
}  // namespace
}  // namespace vorlakdb::search
