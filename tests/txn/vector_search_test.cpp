// Vector and hybrid search through the database: the index following
// inserts, updates, deletes and nulls in sync and async mode; the
// grow-and-retry loop under deletions and filters; the filter rules; the
// refusals in order; equal distances by id; recall on clustered vectors;
// reciprocal-rank fusion values; index creation over stored rows with its
// files, refusals, budget and setup failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "schema/schema.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace vector_search_test {

using schema::VectorIndexMode;
using schema::VectorMetric;
using testing::column;
using testing::error_of;
using testing::TestDb;

// items(emb vector[dim], tag text, n float64), optionally with a vector
// index on emb.
schema::TableSchema items_table(uint64_t dim, std::optional<schema::VectorIndexDef> index) {
  // The dimension set here is what searches check query length against; most tests pass 2, so a
  // query of length 0 or 1 is refused with "column expects 2".
  schema::Column emb = column("emb", ColumnType::Vector);
  emb.dim = dim;
  // The body column is left unset by plain VecDb puts; HybridDb fills it and builds a text index
  // over it for the hybrid tests.
  schema::TableSchema t = testing::table(
      "items", {emb, column("tag", ColumnType::Text), column("n", ColumnType::Float64), column("body", ColumnType::Text)});
  // The caller's definition carries no column name; it is filled in here, so index_def results can
  // be passed without one.
  if (index) {
    index->column = "emb";
    t.vector_indexes.push_back(*index);
  }
  return t;
}

// Only metric and mode are set; m, ef_construction and the rest keep their defaults unless a test
// overrides them.
schema::VectorIndexDef index_def(VectorMetric metric, VectorIndexMode mode = VectorIndexMode::Sync) {
  schema::VectorIndexDef def;
  def.metric = metric;
  def.mode = mode;
  return def;
}

// A database (never reopened here) holding `items` with the given index.
struct VecDb {
  // TestDb gets an empty first argument plus the options, and the items table is created at once,
  // so every VecDb starts with items present and empty.
  explicit VecDb(uint64_t dim, std::optional<schema::VectorIndexDef> index, DbOptions options = {})
      : t({}, options) {
    t.db().create_table(items_table(dim, std::move(index)));
  }
  const Db& db() { return t.db(); }

  // Each call is its own committed transaction. When v is nullopt the record has no emb field at
  // all, so it is stored but never enters the vector index; n is likewise omitted when not given.
  void put(const std::string& id, std::optional<std::vector<float>> v, const std::string& tag = "x",
           std::optional<double> n = std::nullopt) {
    Txn txn = t.db().begin();
    Record r;
    r.insert_or_assign("id", Value::text(id));
    if (v) r.insert_or_assign("emb", Value::vector(*v));
    r.insert_or_assign("tag", Value::text(tag));
    if (n) r.insert_or_assign("n", Value::float64(*n));
    txn.insert_record("items", std::move(r));
    std::move(txn).commit();
  }
  // Only emb is patched, so tag and n keep their stored values; passing Value::null() takes the
  // record out of the index while the record itself stays.
  void set(const std::string& id, Value emb) {
    Txn txn = t.db().begin();
    Record patch;
    patch.insert_or_assign("emb", std::move(emb));
    txn.update("items", id, std::move(patch));
    std::move(txn).commit();
  }
  // The delete must report that the id existed, so removing an unknown id fails the test instead
  // of passing silently.
  void remove(const std::string& id) {
    Txn txn = t.db().begin();
    ASSERT_TRUE(txn.delete_record("items", id));
    std::move(txn).commit();
  }
  // Async-mode indexes apply commits in the background; this waits for that work so a following
  // search sees every commit made so far.
  void settle() { maintenance::wait_vector_indexing_shared(*t.shared()); }
  // search_vector takes ef before the filter; a nullopt ef leaves the search breadth to the
  // engine.
  std::vector<HybridHit> search(const std::vector<float>& q, uint64_t top_k,
                                const std::optional<SearchFilter>& filter = std::nullopt,
                                std::optional<uint64_t> ef = std::nullopt) {
    return t.db().search_vector("items", "emb", q, top_k, ef, filter);
  }

  TestDb t;
};

// Hit order is kept, so comparing these lists checks ranking as well as membership.
std::vector<std::string> ids_of(const std::vector<HybridHit>& hits) {
  std::vector<std::string> ids;
  for (const HybridHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

TEST(VectorSearch, IndexFollowsInsertsUpdatesDeletesAndNullsInBothModes) {
  for (VectorIndexMode mode : {VectorIndexMode::Sync, VectorIndexMode::Async}) {
    SCOPED_TRACE(schema::vector_index_mode_name(mode));
    VecDb v(2, index_def(VectorMetric::L2, mode));
    // Scores are plain L2 distances, not squared: (3,4) scores 5 from the origin.
    v.put("a", std::vector<float>{3, 4});    // 5 from the origin
    v.put("b", std::vector<float>{0, 1});    // 1
    v.put("c", std::vector<float>{0, 2});    // 2
    v.put("d", std::vector<float>{6, 8});    // 10
    v.put("e", std::nullopt);                // no vector: never a hit
    // The update replaces b's entry rather than adding a second one: only the distance 3 remains.
    v.set("b", Value::vector({0, 3}));       // now 3
    v.set("d", Value::null());               // out of the index
    v.remove("c");
    v.settle();

    // e has no vector, d was nulled and c removed, so only b and a can come back even with top_k
    // 10.
    const std::vector<HybridHit> hits = v.search({0, 0}, 10);
    ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(hits[0].score, 3.0f);
    EXPECT_EQ(hits[1].score, 5.0f);
    // The record is the newest committed one, with its id.
    EXPECT_EQ(hits[0].record.at("emb"), Value::vector({0, 3}));
    EXPECT_EQ(hits[0].record.at("id"), Value::text("b"));
    EXPECT_EQ(hits[1].record.at("id"), Value::text("a"));
    // live_len counts only the two vectors still present, which shows the update, the null and the
    // delete each left no stale entry.
    EXPECT_EQ(v.t.shared()->state.read()->vector.at(IndexKey{"items", "emb"}).live_len(), 2u);

    // A deleted id put back is found again.
    v.put("c", std::vector<float>{1, 0});
    v.settle();
    // c now sits at (1,0), distance 1, ahead of b at 3; top_k 2 leaves a out.
    EXPECT_EQ(ids_of(v.search({0, 0}, 2)), (std::vector<std::string>{"c", "b"}));
  }
}

TEST(VectorSearch, EqualDistancesComeOutInIdOrderAndTopKCutsThere) {
  VecDb v(2, index_def(VectorMetric::L2));
  // All four share distance 1; insertion order is deliberately not id order.
  for (const char* id : {"b", "ab", "a", "c"}) v.put(id, std::vector<float>{1, 0});
  v.put("far", std::vector<float>{9, 0});
  // Ties sort by id as text, so "a" < "ab" < "b" < "c", and top_k 3 drops c even though it is as
  // near as the others.
  EXPECT_EQ(ids_of(v.search({0, 0}, 3)), (std::vector<std::string>{"a", "ab", "b"}));
  // A top_k above the row count returns every record, with the distinct farther one last.
  EXPECT_EQ(ids_of(v.search({0, 0}, 100)), (std::vector<std::string>{"a", "ab", "b", "c", "far"}));
}

// The nearest candidates are deleted or filtered out: the search asks again
// for four times as many until it has top_k hits or has seen every vector.
TEST(VectorSearch, GrowLoopFindsHitsBehindDeletedAndFilteredCandidates) {
  VecDb v(2, index_def(VectorMetric::L2));
  // 600 records near the origin, then 5 tagged "far" further out.
  {
    Txn txn = v.db().begin();
    for (int i = 0; i < 600; ++i) {
      Record r;
      // The ids are four digits from n1000 to n1599, so their text order matches i.
      r.insert_or_assign("id", Value::text("n" + std::to_string(1000 + i)));
      // A 30 by 20 grid at 0.01 spacing: every point lies within about 0.35 of the origin, far
      // nearer than the "far" rows at 10 and beyond.
      r.insert_or_assign("emb", Value::vector({static_cast<float>(i % 30) * 0.01f, static_cast<float>(i / 30) * 0.01f}));
      r.insert_or_assign("tag", Value::text("near"));
      txn.insert_record("items", std::move(r));
    }
    std::move(txn).commit();
  }
  // f0 sits at distance 10 and f4 at 14, so the far rows rank in their own id order.
  for (int i = 0; i < 5; ++i) v.put("f" + std::to_string(i), std::vector<float>{10.0f + i, 0}, "far");

  // Filtered: the five far ones sit behind 600 nearer candidates (k grows
  // 32, 128, 512, then to every vector).
  const SearchFilter far{{"tag", Value::text("far")}};
  EXPECT_EQ(ids_of(v.search({0, 0}, 3, far)), (std::vector<std::string>{"f0", "f1", "f2"}));
  // Fewer qualifying records than top_k: all of them, no error.
  EXPECT_EQ(ids_of(v.search({0, 0}, 10, far)), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  // Deleted: the nearest 590 go away; the survivors come back in order.
  {
    Txn txn = v.db().begin();
    // Deletes i from 0 to 589, the nearer rows of the grid: every survivor is in the last grid
    // row, y = 0.19.
    for (int i = 0; i < 590; ++i) ASSERT_TRUE(txn.delete_record("items", "n" + std::to_string(1000 + i)));
    std::move(txn).commit();
  }
  const std::vector<HybridHit> hits = v.search({0, 0}, 12);
  ASSERT_EQ(hits.size(), 12u);
  // Survivors i = 590..599 have x from 0.20 to 0.29 at y 0.19, so distance grows with i: about
  // 0.28 for n1590 and 0.34 for n1599.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(hits[i].id, "n" + std::to_string(1590 + i));
  // After the ten grid survivors come the far rows, f0 at 10 then f1 at 11, filling the twelve
  // slots.
  EXPECT_EQ(hits[10].id, "f0");
  EXPECT_EQ(hits[11].id, "f1");

  // Everything deleted: no hits, without reading records.
  {
    Txn txn = v.db().begin();
    for (int i = 590; i < 600; ++i) ASSERT_TRUE(txn.delete_record("items", "n" + std::to_string(1000 + i)));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(txn.delete_record("items", "f" + std::to_string(i)));
    std::move(txn).commit();
  }
  // All 605 rows are gone, so the grow loop reaches every vector and finds none live.
  EXPECT_TRUE(v.search({0, 0}, 5).empty());
}

TEST(VectorSearch, FiltersCompareValuesWithoutConversion) {
  VecDb v(2, index_def(VectorMetric::L2));
  // a has n = 5.0, b has n = -0.0 and c has no n, which lets the cases tell numeric equality, type
  // and absence apart.
  v.put("a", std::vector<float>{1, 0}, "x", 5.0);
  v.put("b", std::vector<float>{2, 0}, "y", -0.0);
  v.put("c", std::vector<float>{3, 0}, "x");  // n missing
  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::string> ids;
  };
  // top_k 10 covers all three rows, so each case returns every match in distance order a, b, c.
  const std::vector<Case> cases = {
      {"empty filter passes all", {}, {"a", "b", "c"}},
      {"text column", {{"tag", Value::text("x")}}, {"a", "c"}},
      {"int never matches float64", {{"n", Value::int64(5)}}, {}},
      {"float64 matches", {{"n", Value::float64(5.0)}}, {"a"}},
      {"0.0 equals -0.0", {{"n", Value::float64(0.0)}}, {"b"}},
      {"NaN matches nothing", {{"n", Value::float64(std::nan(""))}}, {}},
      {"null matches missing", {{"n", Value::null()}}, {"c"}},
      {"id as text", {{"id", Value::text("b")}}, {"b"}},
      {"id as number", {{"id", Value::int64(5)}}, {}},
      {"every entry must match", {{"tag", Value::text("x")}, {"id", Value::text("b")}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty expected lists show that a filter matching nothing returns an empty result rather
    // than an error.
    EXPECT_EQ(ids_of(v.search({0, 0}, 10, c.filter)), c.ids);
  }
}

TEST(VectorSearch, RefusesInOrder) {
  DbOptions options;
  options.memory.query_working_bytes = 4 * 128;  // candidate capacity 4
  VecDb v(2, index_def(VectorMetric::L2), options);
  // This table has no vector index and is used only for the "no index" refusal.
  v.t.db().create_table(testing::table("plain", {column("emb", ColumnType::Vector), column("t", ColumnType::Text)}));
  v.put("a", std::vector<float>{1, 0});
  // SearchFilter keeps its entries in key order, so 'qq' is checked, and reported, before 'zz'
  // although written after it; the id entry is valid.
  const SearchFilter bad_filter{{"zz", Value::text("x")}, {"id", Value::text("a")}, {"qq", Value::null()}};
  struct Case {
    const char* name;
    std::string table;
    std::string column;
    std::vector<float> query;
    uint64_t top_k;
    std::optional<SearchFilter> filter;
    ErrorKind kind;
    std::string display;
  };
  const float inf = INFINITY;
  // Each case passes every earlier check and fails the next, so the list gives the order of the
  // checks: finite query, table, column, type, dimension, filter keys, index, capacity. The "no
  // index" case asks top_k 100, above the capacity of 4, which shows the index check comes first.
  const std::vector<Case> cases = {
      {"non-finite first", "missing", "emb", {inf, 0}, 0, std::nullopt, ErrorKind::InvalidArgument,
       "invalid argument: vector query components must be finite float32 values"},
      {"table", "missing", "emb", {0, 0}, 1, bad_filter, ErrorKind::TableNotFound, "table not found: missing"},
      {"column", "items", "nope", {0}, 1, bad_filter, ErrorKind::SchemaViolation,
       "schema violation: unknown column 'nope'"},
      {"type", "items", "tag", {0}, 1, bad_filter, ErrorKind::SchemaViolation,
       "schema violation: items.tag is not a vector column"},
      {"dimension", "items", "emb", {}, 1, bad_filter, ErrorKind::InvalidArgument,
       "invalid argument: query has dimension 0, column expects 2"},
      {"filter key, first in key order", "items", "emb", {0, 0}, 1, bad_filter, ErrorKind::SchemaViolation,
       "schema violation: unknown filter column 'qq'"},
      {"no index", "plain", "emb", {0, 0}, 100, std::nullopt, ErrorKind::InvalidArgument,
       "invalid argument: no vector index on plain.emb; create one with create_vector_index"},
      {"capacity", "items", "emb", {0, 0}, 5, std::nullopt, ErrorKind::MemoryLimit,
       "memory limit exceeded: vector top_k=5 exceeds the per-query candidate capacity 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error =
        error_of([&] { v.t.db().search_vector(c.table, c.column, c.query, c.top_k, std::nullopt, c.filter); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.display);
  }
  // top_k 0 returns nothing before any check; top_k at the capacity works.
  EXPECT_TRUE(v.t.db().search_vector("missing", "x", std::vector<float>{0}, 0, std::nullopt, std::nullopt).empty());
  // top_k 4 equals the capacity and is accepted; only one row exists, so one hit.
  EXPECT_EQ(v.search({0, 0}, 4).size(), 1u);
}

// Gaussian clusters; recall@10 of the engine's search against brute force.
TEST(VectorSearch, RecallOnClusteredVectors) {
  constexpr int kDim = 16;
  constexpr int kCount = 3000;
  constexpr int kClusters = 20;
  VecDb v(kDim, index_def(VectorMetric::Cosine));
  // A fixed seed makes the data, the queries and so the recall figure the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
  for (auto& c : centers) {
    // Centers are spread with standard deviation 4 while points get unit noise, so the clusters
    // stand well apart.
    for (float& x : c) x = gauss(rng) * 4.0f;
  }
  std::vector<std::vector<float>> data;
  {
    Txn txn = v.db().begin();
    for (int i = 0; i < kCount; ++i) {
      // Points go to clusters round-robin, 150 per cluster; data keeps them by i so brute force
      // can map back to ids.
      std::vector<float> p = centers[i % kClusters];
      for (float& x : p) x += gauss(rng);
      Record r;
      r.insert_or_assign("id", Value::text("r" + std::to_string(10000 + i)));
      r.insert_or_assign("emb", Value::vector(p));
      txn.insert_record("items", std::move(r));
      data.push_back(std::move(p));
    }
    std::move(txn).commit();
  }
  // The exact cosine distance, in double, gives the reference ranking the engine's results are
  // scored against.
  auto cosine_distance = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (int i = 0; i < kDim; ++i) {
      dot += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    return 1.0 - dot / std::sqrt(na * nb);
  };
  size_t found = 0;
  constexpr int kQueries = 100;
  for (int q = 0; q < kQueries; ++q) {
    // Queries are drawn around the same centers, so each has a dense cluster of true neighbours.
    std::vector<float> query = centers[q % kClusters];
    for (float& x : query) x += gauss(rng);
    std::vector<std::pair<double, int>> exact;
    for (int i = 0; i < kCount; ++i) exact.emplace_back(cosine_distance(query, data[i]), i);
    // Pairs sort by distance, then by index on ties; only the first ten positions are put in
    // order.
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::string> truth;
    for (int i = 0; i < 10; ++i) truth.insert("r" + std::to_string(10000 + exact[i].second));
    // ef 64 sets the search breadth; found adds one for each returned id that is in the exact top
    // ten.
    for (const HybridHit& hit : v.search(query, 10, std::nullopt, 64)) found += truth.count(hit.id);
  }
  // 100 queries of 10 give 1000 possible matches; at least 950 must be found.
  EXPECT_GE(static_cast<double>(found) / (kQueries * 10), 0.95);
}

// ---- Hybrid search

struct HybridDb : VecDb {
  // Adds a text index on body next to the L2 vector index on emb, so both sides of a hybrid search
  // have an index.
  HybridDb() : VecDb(2, index_def(VectorMetric::L2)) {
    t.db().create_text_index("items", "body");
  }
  void put_doc(const std::string& id, std::optional<std::vector<float>> emb, const std::string& body,
               const std::string& tag = "x") {
    Txn txn = t.db().begin();
    Record r;
    r.insert_or_assign("id", Value::text(id));
    if (emb) r.insert_or_assign("emb", Value::vector(std::move(*emb)));
    r.insert_or_assign("body", Value::text(body));
    r.insert_or_assign("tag", Value::text(tag));
    txn.insert_record("items", std::move(r));
    std::move(txn).commit();
  }
};

// Ranks are 0-based with a constant of 60: rank 0 gives 1/61, rank 1 gives 1/62.
float rrf(size_t rank) { return 1.0f / (static_cast<float>(rank) + 60.0f + 1.0f); }

TEST(HybridSearch, FusesRanksExactly) {
  HybridDb h;
  // Text ranks for "apple": a (three times) before b (once). Vector ranks
  // from the origin: b (1), c (2), a (3).
  h.put_doc("a", std::vector<float>{3, 0}, "apple apple apple pear");
  h.put_doc("b", std::vector<float>{1, 0}, "apple pear plum fig kiwi lime");
  h.put_doc("c", std::vector<float>{2, 0}, "pear");
  const HybridTextQuery text{"body", "apple"};
  const HybridVectorQuery vec{"emb", {0, 0}};

  // Sums: b = 1/62 + 1/61 ≈ 0.03252 and a = 1/61 + 1/63 ≈ 0.03227, while c has only its vector
  // rank 1, 1/62, so b leads although a is first on the text side.
  std::vector<HybridHit> hits = h.db().search_hybrid("items", text, vec, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(hits[0].score, rrf(1) + rrf(0));  // text 1, vector 0
  EXPECT_EQ(hits[1].score, rrf(0) + rrf(2));  // text 0, vector 2
  EXPECT_EQ(hits[2].score, rrf(1));           // vector only
  EXPECT_EQ(hits[0].record.at("id"), Value::text("b"));

  // One side only: that side's order and terms; top_k cuts.
  hits = h.db().search_hybrid("items", std::nullopt, vec, 2, std::nullopt, std::nullopt);
  // b at distance 1 and c at 2 lead on the vector side; top_k 2 drops a.
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"b", "c"}));
  // With one side, b's score is that side's rank 0 term alone, 1/61.
  EXPECT_EQ(hits[0].score, 1.0f / 61.0f);
  hits = h.db().search_hybrid("items", text, std::nullopt, 10, std::nullopt, std::nullopt);
  // c has no "apple", so the text side alone returns a and b only.
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"a", "b"}));

  // Both sides' first: exactly 2/61; the filter applies to both sides.
  h.put_doc("z", std::vector<float>{0, 0}, "apple apple apple apple apple", "only");
  // The filter leaves only z, which is then rank 0 on each side, so its score is twice 1/61.
  hits = h.db().search_hybrid("items", text, vec, 10, std::nullopt, SearchFilter{{"tag", Value::text("only")}});
  ASSERT_EQ(ids_of(hits), std::vector<std::string>{"z"});
  EXPECT_EQ(hits[0].score, 2.0f / 61.0f);
}

TEST(HybridSearch, EqualScoresComeOutInIdOrder) {
  HybridDb h;
  // "m" is first on the text side and has no vector; "k" is first on the
  // vector side and does not match the text: both score 1/61, k first.
  h.put_doc("m", std::nullopt, "unique");
  h.put_doc("k", std::vector<float>{0, 0}, "other");
  h.put_doc("j", std::vector<float>{1, 0}, "other");
  const HybridTextQuery text{"body", "unique"};
  const HybridVectorQuery vec{"emb", {0, 0}};
  // j matches no text and is second on the vector side, 1/62, so it comes last.
  std::vector<HybridHit> hits = h.db().search_hybrid("items", text, vec, 10, std::nullopt, std::nullopt);
  // k and m tie at 1/61 and come out in id order, k before m.
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"k", "m", "j"}));
  EXPECT_EQ(hits[0].score, rrf(0));
  EXPECT_EQ(hits[1].score, rrf(0));
  EXPECT_EQ(hits[2].score, rrf(1));
  hits = h.db().search_hybrid("items", text, vec, 1, std::nullopt, std::nullopt);
  // top_k 1 cuts after the tie is broken, so k survives and m does not.
  EXPECT_EQ(ids_of(hits), std::vector<std::string>{"k"});
}

TEST(HybridSearch, RefusesInOrder) {
  DbOptions options;
  options.memory.query_working_bytes = 4 * 128;  // capacity 4
  // This VecDb has no text index on body, which the "text side first" case relies on.
  VecDb v(2, index_def(VectorMetric::L2), options);
  const std::optional<HybridTextQuery> text = HybridTextQuery{"body", "x"};
  const std::optional<HybridVectorQuery> vec = HybridVectorQuery{"emb", {0, 0}};
  struct Case {
    const char* name;
    std::optional<HybridTextQuery> text;
    std::optional<HybridVectorQuery> vector;
    uint64_t top_k;
    std::string display;
  };
  // The "neither side" case has top_k 0 and is still refused, so that check comes before the top_k
  // 0 shortcut; the capacity case would also lack a text index, so capacity is checked before
  // either side; a text error hides the bad vector dimension, so the text side is checked first.
  const std::vector<Case> cases = {
      {"neither side", std::nullopt, std::nullopt, 0,
       "invalid argument: hybrid search needs a text query, a vector, or both"},
      {"capacity", text, vec, 5, "memory limit exceeded: hybrid top_k=5 exceeds its per-query capacity 4"},
      {"text side first", text, HybridVectorQuery{"emb", {0}}, 4,
       "invalid argument: no text index on items.body; create one with create_text_index"},
      {"then the vector side", std::nullopt, HybridVectorQuery{"emb", {0}}, 4,
       "invalid argument: query has dimension 1, column expects 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error =
        error_of([&] { v.db().search_hybrid("items", c.text, c.vector, c.top_k, std::nullopt, std::nullopt); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), c.display);
  }
  // With valid queries, top_k 0 returns empty before the table is looked up.
  EXPECT_TRUE(v.db().search_hybrid("missing", text, vec, 0, std::nullopt, std::nullopt).empty());
}

// ---- Index creation

std::vector<std::string> vector_files(const std::string& db_path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(vectors_dir(db_path))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Dereferences the schema of items, so items must exist when this is called.
std::vector<schema::VectorIndexDef> vector_defs(const Db& db) {
  return db.table_schema("items")->vector_indexes;
}

TEST(VectorIndexCreation, BuildsFromStoredRowsAndPublishesOneRun) {
  for (VectorIndexMode mode : {VectorIndexMode::Sync, VectorIndexMode::Async}) {
    SCOPED_TRACE(schema::vector_index_mode_name(mode));
    VecDb v(2, std::nullopt);
    v.put("a", std::vector<float>{3, 4});
    v.put("b", std::vector<float>{0, 1});
    v.put("c", std::vector<float>{0, 2});
    // n has no vector and c is deleted before the build, so the build sees only a and b.
    v.put("n", std::nullopt);
    v.remove("c");
    schema::VectorIndexDef def = index_def(VectorMetric::L2, mode);
    // Non-default m and ef_construction let the comparison below check that the stored definition
    // keeps them.
    def.m = 8;
    def.ef_construction = 50;
    v.db().create_vector_index("items", "emb", def);

    // create_vector_index stores the column in the definition, so the expected value needs it to
    // compare equal.
    def.column = "emb";
    EXPECT_EQ(vector_defs(v.db()), std::vector<schema::VectorIndexDef>{def});
    const std::string file = std::filesystem::path(vidx_path(v.t.path(), "items", "emb")).filename().string();
    // The manifest name is the index file name plus ".runs", so it sorts right after it; no other
    // file is in the directory.
    EXPECT_EQ(vector_files(v.t.path()), (std::vector<std::string>{file, file + ".runs"}));
    // The manifest is loaded against the current committed version, and kind, table and column
    // must match as well.
    const uint64_t generation = v.t.shared()->state.read()->committed_version;
    const run_manifest::DerivedRunManifest manifest =
        run_manifest::DerivedRunManifest::load(vidx_path(v.t.path(), "items", "emb") + ".runs",
                                               run_manifest::DerivedKind::Vector, "items", "emb", generation);
    ASSERT_EQ(manifest.runs.size(), 1u);
    EXPECT_EQ(manifest.runs[0].file, file);
    EXPECT_EQ(manifest.runs[0].level, 0);
    // The single run is at level 0 and its recorded size equals the index file's size on disk.
    EXPECT_EQ(manifest.runs[0].bytes, std::filesystem::file_size(vidx_path(v.t.path(), "items", "emb")));
    {
      auto state = v.t.shared()->state.read();
      const search::VecIdx& index = state->vector.at(IndexKey{"items", "emb"});
      // The build lands in one mapped segment with the live part empty; its generation is the
      // committed version at build time.
      EXPECT_EQ(index.mapped().size(), 1u);
      EXPECT_EQ(index.live().node_count(), 0u);
      EXPECT_EQ(index.mapped()[0]->generation(), generation);
    }
    // b at distance 1 before a at 5; n and the deleted c are absent.
    EXPECT_EQ(ids_of(v.search({0, 0}, 10)), (std::vector<std::string>{"b", "a"}));

    // Later commits reach the index: a new vector, a replaced one, a delete.
    v.put("d", std::vector<float>{0, 0.5f});
    v.set("a", Value::vector({0, 0.25f}));
    v.remove("b");
    v.settle();
    // a was moved to 0.25 and d added at 0.5, and b's removal reaches the built index.
    EXPECT_EQ(ids_of(v.search({0, 0}, 10)), (std::vector<std::string>{"a", "d"}));
  }
}

TEST(VectorIndexCreation, TableWithoutVectorsGetsAnEmptyIndexAndNoFile) {
  VecDb v(2, std::nullopt);
  v.put("n", std::nullopt);
  // The table has a record but no vector, so the index is defined yet has nothing to write.
  v.db().create_vector_index("items", "emb", index_def(VectorMetric::Cosine));
  EXPECT_EQ(vector_defs(v.db()).size(), 1u);
  EXPECT_TRUE(vector_files(v.t.path()).empty());
  EXPECT_TRUE(v.search({1, 0}, 5).empty());
  // A later vector reaches the index even though no file was written at creation.
  v.put("a", std::vector<float>{1, 0});
  EXPECT_EQ(ids_of(v.search({1, 0}, 5)), std::vector<std::string>{"a"});
}

TEST(VectorIndexCreation, RefusesInOrderAndLeavesNothing) {
  DbOptions options;
  // Small pools make the build over 200 rows with m 256 exceed the maintenance budget in the last
  // case.
  options.memory.maintenance_pool_bytes = 4096;
  options.memory.index_delta_pool_bytes = 4096;
  VecDb v(2, index_def(VectorMetric::L2), options);
  v.t.db().create_table(testing::table("other", {column("emb", ColumnType::Vector), column("t", ColumnType::Text)}));
  for (int i = 0; i < 200; ++i) {
    Txn txn = v.db().begin();
    Record r;
    r.insert_or_assign("emb", Value::vector({static_cast<float>(i), 1}));
    txn.insert_record("other", std::move(r));
    std::move(txn).commit();
  }
  // Only m is set; the other fields keep their defaults.
  auto with_m = [](uint64_t m) {
    schema::VectorIndexDef def;
    def.m = m;
    return def;
  };
  schema::VectorIndexDef huge_ef;
  // 2^32, one above the largest value allowed in the message below.
  huge_ef.ef_construction = uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::string table;
    std::string column;
    schema::VectorIndexDef def;
    std::string display;
  };
  // Each case passes the earlier checks and fails the next; the "exists" case also has m 0, which
  // shows existence is checked before m.
  const std::vector<Case> cases = {
      {"table", "missing", "emb", with_m(0), "table not found: missing"},
      {"column", "items", "nope", with_m(0), "schema violation: unknown column 'nope'"},
      {"type", "items", "tag", with_m(0), "schema violation: items.tag is not a vector column"},
      {"exists", "items", "emb", with_m(0), "invalid argument: vector index on items.emb already exists"},
      {"m 0", "other", "emb", with_m(0), "invalid argument: m must be between 1 and 256"},
      {"m 257", "other", "emb", with_m(257), "invalid argument: m must be between 1 and 256"},
      {"ef_construction", "other", "emb", huge_ef,
       "invalid argument: ef_construction must be at most 4294967295 (vector index on other.emb)"},
      {"budget", "other", "emb", with_m(256),
       "memory limit exceeded: building vector index other.emb exceeds memory.maintenance_pool_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error = error_of([&] { v.db().create_vector_index(c.table, c.column, c.def); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), c.display);
  }
  // After every refusal no definition, no in-memory index and no file remain for other.emb.
  EXPECT_TRUE(v.db().table_schema("other")->vector_indexes.empty());
  EXPECT_FALSE(v.t.shared()->state.read()->vector.contains(IndexKey{"other", "emb"}));
  EXPECT_TRUE(vector_files(v.t.path()).empty());
  // The refusals poisoned nothing: commits still go through.
  v.put("a", std::vector<float>{1, 0});
  EXPECT_EQ(ids_of(v.search({0, 0}, 1)), std::vector<std::string>{"a"});
}

TEST(VectorIndexCreation, ReadOnlyIsRefusedFirst) {
  DbOptions options;
  options.read_only = true;
  TestDb t({}, options);
  // The table is missing as well, yet the read-only error is the one reported.
  std::optional<Error> error = error_of([&] { t.db().create_vector_index("missing", "x", schema::VectorIndexDef{}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::ReadOnly);
}

// A failure after the catalog is published leaves the definition there, no
// index installed and writes fenced.
TEST(VectorIndexCreation, SetupFailureAfterPublicationFencesWrites) {
  DbOptions options;
  options.durability = Durability::Safe;
  VecDb v(2, std::nullopt, options);
  v.put("a", std::vector<float>{1, 0});
  // A directory under the index file's name: the written file cannot be
  // renamed into place.
  const std::string index_path = vidx_path(v.t.path(), "items", "emb");
  // Creating a directory at the index file's path is what makes the final rename fail with an Io
  // error.
  std::filesystem::create_directory(index_path);
  std::optional<Error> error =
      error_of([&] { v.db().create_vector_index("items", "emb", index_def(VectorMetric::L2)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  // The fence reason embeds the error's own display text after a fixed prefix naming the table and
  // column.
  const std::string reason = "catalog published for items.emb, but vector index setup failed: " + error->display();
  EXPECT_EQ(*v.t.shared()->write_fence.lock(), std::optional<std::string>(reason));
  // The definition stays in the catalog even though no index was installed.
  EXPECT_EQ(vector_defs(v.db()).size(), 1u);
  EXPECT_FALSE(v.t.shared()->state.read()->vector.contains(IndexKey{"items", "emb"}));
  // The written temporary file is gone.
  EXPECT_EQ(vector_files(v.t.path()), std::vector<std::string>{std::filesystem::path(index_path).filename().string()});
  // A later commit fails with CommitUnknown, and its message carries the fence reason.
  std::optional<Error> fenced = error_of([&] { v.put("b", std::vector<float>{0, 1}); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->kind(), ErrorKind::CommitUnknown);
  EXPECT_NE(fenced->display().find(reason), std::string::npos) << fenced->display();
}

}  // namespace vector_search_test
}  // namespace
}  // namespace vorlakdb::db
