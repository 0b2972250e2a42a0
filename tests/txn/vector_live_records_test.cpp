// Vector search keeps finding every live record through the workloads that
// used to lose them: repeated updates of another column of a row near the
// query, deletions around the query, a skewed stream of counter updates,
// and data holding groups of identical vectors. Each workload runs in sync
// and async mode, over float32 and int8 storage, under l2 and cosine, and is
// checked against brute force after the commits, a checkpoint, a reopen and
// a compaction: recall@10 at the default breadth, every live row once for a
// top_k of the live count, and a filtered search returning
// min(top_k, qualifying) hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "search/vector_store.h"
#include "support/db_fixture.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace vector_live_records_test {

using schema::VectorIndexMode;
using schema::VectorMetric;
using testing::column;
using testing::TestDb;

struct Config {
  VectorIndexMode mode;
  bool quantized;
  VectorMetric metric;
};

std::string config_name(const ::testing::TestParamInfo<Config>& info) {
  const Config& c = info.param;
  return std::string(c.mode == VectorIndexMode::Sync ? "Sync" : "Async") + (c.quantized ? "I8" : "F32") +
         (c.metric == VectorMetric::L2 ? "L2" : "Cosine");
}

std::string row_id(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%06zu", i);
  return buf;
}

// The rows of one workload: id -> vector, and which rows carry the tag the
// filtered searches ask for.
struct Rows {
  std::map<std::string, std::vector<float>> vectors;
  std::set<std::string> tagged;
};

class VectorLiveRecords : public ::testing::TestWithParam<Config> {
 protected:
  void make(size_t dim) {
    dim_ = dim;
    schema::Column emb = column("emb", ColumnType::Vector);
    emb.dim = dim;
    schema::TableSchema t =
        testing::table("items", {emb, column("tag", ColumnType::Text), column("n", ColumnType::Float64)});
    schema::VectorIndexDef def;
    def.column = "emb";
    def.metric = GetParam().metric;
    def.quantized = GetParam().quantized;
    def.mode = GetParam().mode;
    t.vector_indexes.push_back(def);
    db_.emplace(std::vector<schema::TableSchema>{}, testing::fast_options());
    db_->db().create_table(t);
  }

  // Inserts rows in transactions of 500.
  void insert(const std::vector<std::pair<std::string, std::vector<float>>>& rows, size_t tag_every = 10) {
    for (size_t start = 0; start < rows.size(); start += 500) {
      Txn txn = db_->db().begin();
      for (size_t i = start; i < std::min(rows.size(), start + 500); ++i) {
        const bool tagged = (rows_.vectors.size() % tag_every) == 0;
        Record r;
        r.insert_or_assign("id", Value::text(rows[i].first));
        r.insert_or_assign("emb", Value::vector(rows[i].second));
        r.insert_or_assign("tag", Value::text(tagged ? "q" : "x"));
        r.insert_or_assign("n", Value::float64(0));
        txn.insert_record("items", std::move(r));
        rows_.vectors[rows[i].first] = rows[i].second;
        if (tagged) rows_.tagged.insert(rows[i].first);
      }
      std::move(txn).commit();
    }
  }
  void bump(const std::vector<std::string>& ids, double n) {
    Txn txn = db_->db().begin();
    for (const std::string& id : ids) txn.update("items", id, Record{{"n", Value::float64(n)}});
    std::move(txn).commit();
  }
  void remove(const std::string& id) {
    Txn txn = db_->db().begin();
    ASSERT_TRUE(txn.delete_record("items", id));
    std::move(txn).commit();
    rows_.vectors.erase(id);
    rows_.tagged.erase(id);
  }
  void settle() { maintenance::wait_vector_indexing_shared(*db_->shared()); }
  uint64_t total_len() {
    return db_->shared()->state.read()->vector.at(IndexKey{"items", "emb"}).total_len();
  }
  std::vector<HybridHit> search(const std::vector<float>& q, uint64_t top_k,
                                const std::optional<SearchFilter>& filter = std::nullopt) {
    return db_->db().search_vector("items", "emb", q, top_k, std::nullopt, filter);
  }

  // The vector as the index stores it: int8 codes times their scale.
  std::vector<double> stored(const std::vector<float>& v) const {
    std::vector<double> out(v.begin(), v.end());
    if (GetParam().quantized) {
      std::vector<int8_t> codes;
      const float scale = search::VecStore::quantize(v, codes);
      for (size_t i = 0; i < v.size(); ++i) out[i] = double(scale * float(codes[i]));
    }
    return out;
  }
  double distance(const std::vector<float>& q, const std::vector<double>& v) const {
    double dot = 0, qq = 0, vv = 0, l2 = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      dot += q[i] * v[i];
      qq += double(q[i]) * q[i];
      vv += v[i] * v[i];
      l2 += (q[i] - v[i]) * (q[i] - v[i]);
    }
    if (GetParam().metric == VectorMetric::L2) return std::sqrt(l2);
    return 1.0 - dot / std::max(std::sqrt(qq * vv), 1e-30);
  }

  // Hits of the search whose true distance is within the 10 nearest live
  // rows' (ties count), over every query.
  double recall_at_10(const std::vector<std::vector<float>>& queries) {
    size_t found = 0, asked = 0;
    for (const auto& q : queries) {
      std::map<std::string, double> truth;
      std::vector<double> all;
      for (const auto& [id, v] : rows_.vectors) {
        const double d = distance(q, stored(v));
        truth[id] = d;
        all.push_back(d);
      }
      const size_t k = std::min<size_t>(10, all.size());
      std::nth_element(all.begin(), all.begin() + (k - 1), all.end());
      const double kth = all[k - 1];
      for (const HybridHit& hit : search(q, 10)) {
        auto it = truth.find(hit.id);
        if (it != truth.end() && it->second <= kth + 1e-4 * (1 + std::fabs(kth))) ++found;
      }
      asked += k;
    }
    return double(found) / double(asked);
  }

  // The three checks at one stage of the database's life.
  void check(const char* stage, const std::vector<std::vector<float>>& queries) {
    SCOPED_TRACE(stage);
    settle();
    EXPECT_GE(recall_at_10(queries), 0.95);
    const size_t live = rows_.vectors.size();
    // Every live row once.
    std::vector<HybridHit> all = search(queries[0], live);
    std::set<std::string> ids;
    for (const HybridHit& hit : all) ids.insert(hit.id);
    EXPECT_EQ(all.size(), live);
    EXPECT_EQ(ids.size(), live);
    for (const auto& [id, v] : rows_.vectors) EXPECT_TRUE(ids.contains(id)) << id;
    // Filtered: min(top_k, qualifying) hits, all qualifying.
    const SearchFilter filter{{"tag", Value::text("q")}};
    for (uint64_t top_k : {uint64_t{10}, uint64_t{rows_.tagged.size() + 5}}) {
      for (size_t i = 0; i < std::min<size_t>(queries.size(), 3); ++i) {
        std::vector<HybridHit> hits = search(queries[i], top_k, filter);
        EXPECT_EQ(hits.size(), std::min<uint64_t>(top_k, rows_.tagged.size()));
        for (const HybridHit& hit : hits) EXPECT_TRUE(rows_.tagged.contains(hit.id)) << hit.id;
      }
    }
  }
  void check_stages(const std::vector<std::vector<float>>& queries) {
    check("after the commits", queries);
    db_->db().checkpoint();
    check("after a checkpoint", queries);
    db_->reopen(testing::fast_options());
    check("after a reopen", queries);
    db_->db().compact();
    check("after a compaction", queries);
  }

  // Vectors around `clusters` Gaussian centres.
  std::vector<std::vector<float>> clustered(size_t n, size_t clusters, std::mt19937& rng) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim_));
    for (auto& c : centres) {
      for (float& x : c) x = gauss(rng) * 4.0f;
    }
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> p = centres[rng() % clusters];
      for (float& x : p) x += gauss(rng);
      out.push_back(std::move(p));
    }
    return out;
  }
  std::vector<float> near(const std::vector<float>& v, float spread, std::mt19937& rng) {
    std::normal_distribution<float> gauss(0.0f, spread);
    std::vector<float> out = v;
    for (float& x : out) x += gauss(rng);
    return out;
  }

  const std::vector<float>& any_row(std::mt19937& rng) {
    auto it = rows_.vectors.begin();
    std::advance(it, rng() % rows_.vectors.size());
    return it->second;
  }

  // n rows of which about 15% lie in groups of identical vectors of 2 to
  // 50 members; returns the groups' vectors.
  std::vector<std::vector<float>> load_identical_groups(size_t n, std::mt19937& rng) {
    std::vector<std::vector<float>> vectors = clustered(n, 30, rng);
    std::vector<std::vector<float>> groups;
    size_t at = 0;
    while (at < n * 15 / 100) {
      const size_t size = std::min<size_t>(2 + rng() % 49, n - at);
      groups.push_back(vectors[at]);
      for (size_t i = 0; i < size; ++i) vectors[at + i] = groups.back();
      at += size;
    }
    std::shuffle(vectors.begin(), vectors.end(), rng);
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (size_t i = 0; i < n; ++i) rows.emplace_back(row_id(i), vectors[i]);
    insert(rows);
    return groups;
  }

  size_t dim_ = 0;
  std::optional<TestDb> db_;
  Rows rows_;
};

// 100 updates of another column of the row nearest the query add no node,
// and the rows near the query keep coming back.
TEST_P(VectorLiveRecords, UpdatesOfAnotherColumnKeepTheNode) {
  make(4);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  for (size_t i = 0; i < 1000; ++i) rows.emplace_back(row_id(i), std::vector<float>{u(rng), u(rng), u(rng), u(rng)});
  insert(rows);
  const std::vector<float> q{0.3f, -0.2f, 0.5f, 0.1f};
  std::string nearest;
  double best = INFINITY;
  for (const auto& [id, v] : rows_.vectors) {
    if (const double d = distance(q, stored(v)); d < best) {
      best = d;
      nearest = id;
    }
  }
  for (int i = 1; i <= 100; ++i) bump({nearest}, i);
  settle();
  EXPECT_EQ(total_len(), 1000u);
  ASSERT_FALSE(search(q, 1).empty());
  EXPECT_EQ(search(q, 1)[0].id, nearest);
  std::vector<std::vector<float>> queries{q};
  for (int i = 0; i < 9; ++i) queries.push_back(near(q, 0.05f, rng));
  check_stages(queries);
}

// 40 of 60 rows close around the query are deleted; the 20 others are the
// nearest live rows and come back.
TEST_P(VectorLiveRecords, DeletesNearAQuery) {
  make(4);
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::vector<float> q{0.4f, 0.4f, -0.3f, 0.6f};
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  for (size_t i = 0; i < 1000; ++i) rows.emplace_back(row_id(i), std::vector<float>{u(rng), u(rng), u(rng), u(rng)});
  for (size_t i = 0; i < 60; ++i) rows.emplace_back(row_id(1000 + i), near(q, 0.02f, rng));
  insert(rows);
  std::vector<std::pair<double, std::string>> close;
  for (size_t i = 1000; i < 1060; ++i) close.emplace_back(distance(q, stored(rows_.vectors[row_id(i)])), row_id(i));
  std::sort(close.begin(), close.end());
  for (size_t i = 0; i < 40; ++i) remove(close[i].second);
  settle();
  std::vector<HybridHit> hits = search(q, 20);
  ASSERT_EQ(hits.size(), 20u);
  for (const HybridHit& hit : hits) EXPECT_GE(hit.id, row_id(1000));
  std::vector<std::vector<float>> queries{q};
  for (int i = 0; i < 9; ++i) queries.push_back(near(q, 0.02f, rng));
  check_stages(queries);
}

// Counter updates drawn from a Zipf distribution over the rows: the most
// updated rows and their neighbours are still found.
TEST_P(VectorLiveRecords, ZipfCounterUpdates) {
  make(8);
  std::mt19937 rng(13);
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  std::vector<std::vector<float>> vectors = clustered(2000, 20, rng);
  for (size_t i = 0; i < vectors.size(); ++i) rows.emplace_back(row_id(i), vectors[i]);
  insert(rows);
  std::vector<double> weights;
  for (size_t i = 0; i < vectors.size(); ++i) weights.push_back(1.0 / std::pow(double(i + 1), 1.1));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  for (int batch = 0; batch < 300; ++batch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(row_id(zipf(rng)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    bump(ids, batch);
  }
  settle();
  EXPECT_EQ(total_len(), 2000u);
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < 30; ++i) queries.push_back(near(vectors[i % 10], 0.1f, rng));
  check_stages(queries);
}

// 15% of the vectors in groups of identical copies: queries at a group's
// vector and near ordinary rows.
TEST_P(VectorLiveRecords, IdenticalVectorGroups) {
  make(8);
  std::mt19937 rng(14);
  std::vector<std::vector<float>> groups = load_identical_groups(2000, rng);
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < 20; ++i) queries.push_back(groups[i % groups.size()]);
  for (size_t i = 0; i < 20; ++i) queries.push_back(near(any_row(rng), 0.3f, rng));
  check_stages(queries);
}

const Config kConfigs[] = {
    {VectorIndexMode::Sync, false, VectorMetric::L2},    {VectorIndexMode::Sync, false, VectorMetric::Cosine},
    {VectorIndexMode::Sync, true, VectorMetric::L2},     {VectorIndexMode::Sync, true, VectorMetric::Cosine},
    {VectorIndexMode::Async, false, VectorMetric::L2},   {VectorIndexMode::Async, false, VectorMetric::Cosine},
    {VectorIndexMode::Async, true, VectorMetric::L2},    {VectorIndexMode::Async, true, VectorMetric::Cosine},
};
INSTANTIATE_TEST_SUITE_P(Modes, VectorLiveRecords, ::testing::ValuesIn(kConfigs), config_name);

// The same with 20,000 rows of dimension 32.
class StressVectorLiveRecords : public VectorLiveRecords {};

TEST_P(StressVectorLiveRecords, LargeIdenticalVectorGroups) {
  make(32);
  std::mt19937 rng(15);
  std::vector<std::vector<float>> groups = load_identical_groups(20000, rng);
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < 50; ++i) queries.push_back(groups[i % groups.size()]);
  for (size_t i = 0; i < 50; ++i) queries.push_back(near(any_row(rng), 0.3f, rng));
  check_stages(queries);
}

INSTANTIATE_TEST_SUITE_P(Stress, StressVectorLiveRecords, ::testing::ValuesIn(kConfigs), config_name);

}  // namespace vector_live_records_test
}  // namespace
}  // namespace vorlakdb::db
