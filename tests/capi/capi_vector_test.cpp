// Vector and hybrid search through the C interface: index creation from a
// request, the result JSON of both searches exactly, the request readers
// (defaults, ignored values, vector elements) and the refusals in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "capi/json_forms.h"
#include "jsonio/json.h"
#include "search/search_pool.h"
#include "support/capi_calls.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {
namespace capi_vector_test {

using vorlakdb::testing::query_ok;
using vorlakdb::testing::take;

// Fixture tests open a new database in a temporary directory with table docs, holding a
// two-element vector column emb, a text column body and a float64 column n; insert commits one row
// per transaction, and vector_ok and hybrid_ok run a search and return its result text. populate
// adds a at [3,4] with n 1.5, b at [0,1] and c with no vector, and the tests build their indexes
// over those rows afterwards. The writer test compares the append_* writers with the compact text
// of record_to_json trees. The fork test builds a two-generation index with two_generations and
// probes it with nearest_point, before and after forking.
class CapiVector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorlakdb_open(dir_.file("db").c_str(), nullptr, &db_), 0) << vorlakdb_last_error();
    query_ok(db_, "CREATE TABLE docs (emb vector(2), body text, n float64)");
  }
  void TearDown() override { EXPECT_EQ(vorlakdb_close(db_), 0); }

  void insert(const char* record) {
    VorlakDbTxn* txn = nullptr;
    ASSERT_EQ(vorlakdb_txn_begin(db_, &txn), 0);
    char* out = nullptr;
    ASSERT_EQ(vorlakdb_txn_insert(txn, "docs", record, &out), 0) << vorlakdb_last_error();
    take(out);
    uint64_t version = 0;
    ASSERT_EQ(vorlakdb_txn_commit(txn, &version), 0) << vorlakdb_last_error();
    vorlakdb_txn_close(txn);
  }
  std::string vector_ok(const char* params) {
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_search_vector(db_, params, &out), 0) << vorlakdb_last_error();
    return take(out);
  }
  std::string hybrid_ok(const char* params) {
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_search_hybrid(db_, params, &out), 0) << vorlakdb_last_error();
    return take(out);
  }
  void populate() {
    insert(R"({"id":"a","emb":{"$t":"vector","v":[3,4]},"body":"red fox","n":1.5})");
    insert(R"({"id":"b","emb":{"$t":"vector","v":[0,1]},"body":"blue fox fox"})");
    insert(R"({"id":"c","body":"no vector"})");
  }

  vorlakdb::testing::TempDir dir_;
  Db* db_ = nullptr;
};

TEST_F(CapiVector, CreatesSearchesAndWritesTheResultJson) {
  populate();
  // m 256 is the largest value the creation checks accept; d is inserted after the index exists,
  // so the search has to cover rows from both sides of its creation.
  ASSERT_EQ(vorlakdb_create_vector_index(db_, R"({"table":"docs","column":"emb","metric":"l2","m":256})"), 0)
      << vorlakdb_last_error();
  insert(R"({"id":"d","emb":{"$t":"vector","v":[0,2]},"body":"green owl"})");

  // With l2 the distance is Euclidean: a is sqrt(9 + 16) = 5, b is 1 and d is 2. c has no vector
  // and is absent; records list members by key, an unset n as null, and vector elements as floats.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0]})"),
            R"({"hits":[{"distance":1.0,"id":"b","record":{"body":"blue fox fox","emb":{"$t":"vector","v":[0.0,1.0]},"id":"b","n":null}},)"
            R"({"distance":2.0,"id":"d","record":{"body":"green owl","emb":{"$t":"vector","v":[0.0,2.0]},"id":"d","n":null}},)"
            R"({"distance":5.0,"id":"a","record":{"body":"red fox","emb":{"$t":"vector","v":[3.0,4.0]},"id":"a","n":1.5}}]})");
  // top_k and a filter; ignored values of top_k and ef_search.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0],"top_k":1,"ef_search":0})"),
            R"({"hits":[{"distance":1.0,"id":"b","record":{"body":"blue fox fox","emb":{"$t":"vector","v":[0.0,1.0]},"id":"b","n":null}}]})");
  for (const char* top_k : {"5.0", "-1", "\"5\""}) {
    SCOPED_TRACE(top_k);
    const std::string params =
        std::string(R"({"table":"docs","column":"emb","vector":[0,0],"ef_search":-3,"top_k":)") + top_k + "}";
    // a is the farthest of the three vector rows, so finding it shows that none of these values
    // capped the list below 3; ef_search -3 is ignored as well.
    EXPECT_EQ(vector_ok(params.c_str()).find(R"("id":"a")") != std::string::npos, true);
  }
  // Only a has n 1.5, so b and d drop out while a keeps its distance of 5.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0],"filter":{"n":1.5}})"),
            R"({"hits":[{"distance":5.0,"id":"a","record":{"body":"red fox","emb":{"$t":"vector","v":[3.0,4.0]},"id":"a","n":1.5}}]})");
  // The id column can be filtered like a declared one.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0],"filter":{"id":"d"}})"),
            R"({"hits":[{"distance":2.0,"id":"d","record":{"body":"green owl","emb":{"$t":"vector","v":[0.0,2.0]},"id":"d","n":null}}]})");
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0],"top_k":0})"), R"({"hits":[]})");

  // Hybrid: text ranks b (fox twice), a; vector ranks b, d, a.
  ASSERT_EQ(vorlakdb_create_text_index(db_, R"({"table":"docs","column":"body"})"), 0) << vorlakdb_last_error();
  // Writes a float as a double through jsonio, so its digits match a float score written that way.
  auto number = [](float f) {
    std::string out;
    jsonio::append_number(out, static_cast<double>(f));
    return out;
  };
  // Each list adds 1/(60 + rank): b is first in both, 2/61; a is second by text and third by
  // vector, 1/62 + 1/63, about 0.0320; d, second by vector only, gets 1/62, about 0.0161, and
  // falls outside top_k 2.
  const float first = 1.0f / 61.0f;
  EXPECT_EQ(hybrid_ok(R"({"table":"docs","vector":{"column":"emb","vector":[0,0]},)"
                      R"("text":{"column":"body","query":"fox"},"top_k":2})"),
            R"({"hits":[{"id":"b","record":{"body":"blue fox fox","emb":{"$t":"vector","v":[0.0,1.0]},"id":"b","n":null},"score":)" +
                number(first + first) +
                R"(},{"id":"a","record":{"body":"red fox","emb":{"$t":"vector","v":[3.0,4.0]},"id":"a","n":1.5},"score":)" +
                number(1.0f / 62.0f + 1.0f / 63.0f) + "}]}");
  // A vector member that is not an object counts as absent, so only the text query runs; top_k 0
  // then yields no hits.
  EXPECT_EQ(hybrid_ok(R"({"table":"docs","text":{"column":"body","query":"owl"},"vector":7,"top_k":0})"),
            R"({"hits":[]})");
}

TEST_F(CapiVector, ReadsTheCreationRequest) {
  populate();
  // "m" and "ef_construction" that are not non-negative integers take their
  // defaults; a metric or mode that is not a string takes its default.
  ASSERT_EQ(vorlakdb_create_vector_index(
                db_, R"({"table":"docs","column":"emb","m":16.5,"ef_construction":"9","metric":2,"mode":true,"quantized":1})"),
            0)
      << vorlakdb_last_error();
  // The same request again: the index exists.
  EXPECT_EQ(vorlakdb_create_vector_index(db_, R"({"table":"docs","column":"emb"})"), VORLAKDB_STATUS_INVALID_ARGUMENT);
  // The message is matched whole, including the prefix that names the status.
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: vector index on docs.emb already exists");
  // Cosine was used: [3,4] and [6,8] are at distance 0 from each other.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[6,8],"top_k":1})"),
            R"({"hits":[{"distance":0.0,"id":"a","record":{"body":"red fox","emb":{"$t":"vector","v":[3.0,4.0]},"id":"a","n":1.5}}]})");
}

TEST_F(CapiVector, ChecksItsArgumentsInOrder) {
  // plain has a vector column but never gets an index, for the case that reports a missing vector
  // index.
  query_ok(db_, "CREATE TABLE plain (emb vector(2))");
  struct Case {
    const char* params;
    int32_t status;
    std::string text;
  };
  // Each case passes every check before the one it fails: metric is read before mode, both before
  // the table lookup, and table and column before the range of m, which is why m 0 rides along on
  // those cases. Metric names are matched by case, so L2 is refused where l2 was accepted.
  const Case create_cases[] = {
      {"{", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: params: "},
      {"[]", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: missing 'table'"},
      {R"({"table":"docs"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: missing 'column'"},
      {R"({"table":"docs","column":"emb","metric":"L2","mode":"later"})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: unknown metric 'L2'"},
      {R"({"table":"docs","column":"emb","mode":"later"})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: unknown mode 'later'"},
      {R"({"table":"nowhere","column":"emb","m":0})", VORLAKDB_STATUS_TABLE_NOT_FOUND, "table not found: nowhere"},
      {R"({"table":"docs","column":"x","m":0})", VORLAKDB_STATUS_SCHEMA_VIOLATION,
       "schema violation: unknown column 'x'"},
      {R"({"table":"docs","column":"body","m":0})", VORLAKDB_STATUS_SCHEMA_VIOLATION,
       "schema violation: docs.body is not a vector column"},
      {R"({"table":"docs","column":"emb","m":0})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: m must be between 1 and 256"},
      {R"({"table":"docs","column":"emb","m":1000})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: m must be between 1 and 256"},
  };
  for (const Case& c : create_cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(vorlakdb_create_vector_index(db_, c.params), c.status);
    // rfind(text, 0) == 0 requires the message to start with the text, a stricter test than a
    // substring search.
    EXPECT_EQ(std::string(vorlakdb_last_error()).rfind(c.text, 0), 0u) << vorlakdb_last_error();
  }
  EXPECT_EQ(vorlakdb_create_vector_index(nullptr, R"({"table":"docs","column":"emb"})"),
            VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlakdb_last_error(), "invalid argument: null database handle");
  // m 1, the smallest legal value, is accepted; this index serves the search cases on a docs table
  // that holds no rows in this test.
  ASSERT_EQ(vorlakdb_create_vector_index(db_, R"({"table":"docs","column":"emb","m":1})"), 0);

  // Order seen here: request shape and each vector element, then the table, then the query
  // dimension, then filter columns; 1e39 is beyond float range and counts as non-numeric, and a
  // top_k above 131072 gives MEMORY_LIMIT.
  const Case search_cases[] = {
      {"{", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: params: "},
      {R"({"column":"emb"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: missing 'table'"},
      {R"({"table":"docs","vector":[]})", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: missing 'column'"},
      {R"({"table":"docs","column":"emb","vector":{}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: missing 'vector'"},
      {R"({"table":"docs","column":"emb","vector":[1e39,0]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: non-numeric vector component"},
      {R"({"table":"docs","column":"emb","vector":["1",0]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: non-numeric vector component"},
      {R"({"table":"docs","column":"emb","vector":[null,0]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: non-numeric vector component"},
      {R"({"table":"nowhere","column":"emb","vector":[]})", VORLAKDB_STATUS_TABLE_NOT_FOUND,
       "table not found: nowhere"},
      {R"({"table":"docs","column":"emb","vector":[]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: query has dimension 0, column expects 2"},
      {R"({"table":"docs","column":"emb","vector":[0,0],"filter":{"zz":1}})", VORLAKDB_STATUS_SCHEMA_VIOLATION,
       "schema violation: unknown filter column 'zz'"},
      {R"({"table":"plain","column":"emb","vector":[0,0]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: no vector index on plain.emb; create one with create_vector_index"},
      {R"({"table":"docs","column":"emb","vector":[0,0],"top_k":131073})", VORLAKDB_STATUS_MEMORY_LIMIT,
       "memory limit exceeded: vector top_k=131073 exceeds the per-query candidate capacity 131072"},
  };
  for (const Case& c : search_cases) {
    SCOPED_TRACE(c.params);
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_search_vector(db_, c.params, &out), c.status);
    EXPECT_EQ(std::string(vorlakdb_last_error()).rfind(c.text, 0), 0u) << vorlakdb_last_error();
    EXPECT_EQ(out, nullptr);
  }
  // 131072 itself is accepted; docs has no rows in this test, so the list is empty.
  EXPECT_EQ(vector_ok(R"({"table":"docs","column":"emb","vector":[0,0],"top_k":131072})"), R"({"hits":[]})");

  // The text part is checked before the vector part, and a text or vector member that is not an
  // object counts as absent; the top_k cap comes before the text index lookup, which in turn comes
  // before the vector's dimension check.
  const Case hybrid_cases[] = {
      {"{", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: params: "},
      {R"({"text":{}})", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: missing 'table'"},
      {R"({"table":"docs","text":{}})", VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: text: missing 'column'"},
      {R"({"table":"docs","text":{"column":"body"}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: text: missing 'query'"},
      {R"({"table":"docs","vector":{}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: vector: missing 'column'"},
      {R"({"table":"docs","vector":{"column":"emb"}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: vector: missing 'vector'"},
      {R"({"table":"docs","vector":{"column":"emb","vector":[true]}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: vector: non-numeric component"},
      {R"({"table":"docs","text":"fox","vector":[1]})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: hybrid search needs a text query, a vector, or both"},
      {R"({"table":"docs","vector":{"column":"emb","vector":[0,0]},"top_k":131073})", VORLAKDB_STATUS_MEMORY_LIMIT,
       "memory limit exceeded: hybrid top_k=131073 exceeds its per-query capacity 131072"},
      {R"({"table":"docs","text":{"column":"body","query":"x"},"vector":{"column":"emb","vector":[0]}})",
       VORLAKDB_STATUS_INVALID_ARGUMENT, "invalid argument: no text index on docs.body"},
      {R"({"table":"docs","vector":{"column":"emb","vector":[0]}})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "invalid argument: query has dimension 1, column expects 2"},
  };
  for (const Case& c : hybrid_cases) {
    SCOPED_TRACE(c.params);
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_search_hybrid(db_, c.params, &out), c.status);
    EXPECT_EQ(std::string(vorlakdb_last_error()).rfind(c.text, 0), 0u) << vorlakdb_last_error();
    EXPECT_EQ(out, nullptr);
  }
}

// The result writers against the JSON tree of the same hits: ids and
// names that need escapes, scores that are not finite, records of every
// kind of value, no hits at all.
TEST(CapiHitWriters, WriteWhatTheTreeWrites) {
  using jsonio::Json;
  // Values chosen to need escapes or special number forms: a newline and quotes, negative zero, a
  // subnormal, a value near the float maximum, infinity, a non-ASCII id, a negative timestamp, a
  // key with a control byte and the smallest int64.
  db::Record record{{"body", Value::text("line\n\"quoted\"")},
                    {"emb", Value::vector({0.1f, -0.0f, 1e-45f, 3.4e38f, std::numeric_limits<float>::infinity()})},
                    {"id", Value::text("x\u00e9")},
                    {"n", Value::null()},
                    {"when", Value::timestamp(-1)},
                    {"\x01odd", Value::int64(INT64_MIN)}};
  // Negative zero, NaN, an infinity, a subnormal and a value with more digits than a float keeps.
  const float scores[] = {0.25f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::infinity(), 1e-40f, 123456.789f};
  std::vector<db::HybridHit> hits;
  std::vector<db::TextHit> text_hits;
  for (size_t i = 0; i < std::size(scores); ++i) {
    // Even indexes get plain ids; odd ones get an id starting with a quote and a backslash, which
    // the writers have to escape.
    const std::string id = i % 2 == 0 ? "id" + std::to_string(i) : "q\"\\" + std::to_string(i);
    hits.push_back(db::HybridHit{id, record, scores[i]});
    text_hits.push_back(db::TextHit{id, record, scores[i]});
    // n changes after each push; after the loop it is 5/3, the value the record check at the end
    // sees.
    record.insert_or_assign("n", Value::float64(static_cast<double>(i) / 3));
  }
  // The tree form: members sorted by key, a score that is not finite null.
  auto tree = [](const auto& list, const char* key) {
    jsonio::JsonArray array;
    for (const auto& hit : list) {
      // The vector writer is fed HybridHit too, so its distance comes from the same score field
      // the tree reads.
      Json score = std::isfinite(hit.score) ? Json::number(static_cast<double>(hit.score)) : Json();
      array.push_back(Json::object({{"id", Json::string(hit.id)}, {"record", record_to_json(hit.record)}, {key, score}}));
    }
    return jsonio::to_compact(Json::object({{"hits", Json::array(std::move(array))}}));
  };
  // 0, 1 and all 6 hits cover an empty list, a single hit with no separator, and the full set.
  for (size_t n : {size_t{0}, size_t{1}, hits.size()}) {
    SCOPED_TRACE(n);
    const std::vector<db::HybridHit> some(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<db::TextHit> some_text(text_hits.begin(), text_hits.begin() + static_cast<std::ptrdiff_t>(n));
    std::string vector_text, hybrid_text, text_text;
    append_vector_hits(vector_text, some);
    append_hybrid_hits(hybrid_text, some);
    append_text_hits(text_text, some_text);
    EXPECT_EQ(vector_text, tree(some, "distance"));
    EXPECT_EQ(hybrid_text, tree(some, "score"));
    EXPECT_EQ(text_text, tree(some_text, "score"));
  }
  std::string record_text;
  append_record_json(record_text, record);
  EXPECT_EQ(record_text, jsonio::to_compact(record_to_json(record)));
}

TEST(CapiVectorReadOnly, CreationIsRefusedAfterTheRequestIsRead) {
  vorlakdb::testing::TempDir dir;
  Db* db = nullptr;
  ASSERT_EQ(vorlakdb_open(dir.file("db").c_str(), nullptr, &db), 0);
  // The first open creates the database, so the read-only open below has one to open.
  ASSERT_EQ(vorlakdb_close(db), 0);
  ASSERT_EQ(vorlakdb_open(dir.file("db").c_str(), R"({"read_only":true})", &db), 0) << vorlakdb_last_error();
  // A bad metric is refused as INVALID_ARGUMENT even on a read-only database, so the request is
  // read first.
  EXPECT_EQ(vorlakdb_create_vector_index(db, R"({"table":"x","column":"y","metric":"bad"})"),
            VORLAKDB_STATUS_INVALID_ARGUMENT);
  // Table x does not exist, yet READ_ONLY is returned, so the read-only refusal comes before the
  // table lookup.
  EXPECT_EQ(vorlakdb_create_vector_index(db, R"({"table":"x","column":"y"})"), VORLAKDB_STATUS_READ_ONLY);
  EXPECT_EQ(vorlakdb_close(db), 0);
}

// A database whose vector index holds `n` points of a grid in a run and `n`
// more in its live graph: a search of small breadth walks both generations,
// on the search pool's threads.
void two_generations(Db* db, int n) {
  // Point p_i sits at (i % 40, i / 40); with n = 200 the first batch fills rows y 0 to 4 and the
  // second y 5 to 9, so p127 is at (7, 3).
  query_ok(db, "CREATE TABLE pts (v vector(2))");
  ASSERT_EQ(vorlakdb_create_vector_index(db, R"({"table":"pts","column":"v","metric":"l2"})"), 0)
      << vorlakdb_last_error();
  auto insert_points = [&](int from) {
    for (int i = from; i < from + n; ++i) {
      const std::string params = "[\"p" + std::to_string(i) + "\",[" + std::to_string(i % 40) + "," +
                                 std::to_string(i / 40) + "]]";
      char* out = nullptr;
      // ASSERT here returns only from the lambda; callers see the failure through gtest's state,
      // as the forked child checks with HasFailure.
      ASSERT_EQ(vorlakdb_query_params(db, "INSERT INTO pts (id, v) VALUES (?, ?)", params.c_str(), &out), 0)
          << vorlakdb_last_error();
      take(out);
    }
  };
  insert_points(0);
  // This checkpoint between the batches is what separates the two generations.
  ASSERT_EQ(vorlakdb_checkpoint(db), 0) << vorlakdb_last_error();
  insert_points(n);
}

// The id of the nearest point to (x, y) by a search of breadth 8, or the
// failure's text.
std::string nearest_point(Db* db, int x, int y) {
  const std::string params = R"({"table":"pts","column":"v","top_k":1,"ef_search":8,"vector":[)" +
                             std::to_string(x) + "," + std::to_string(y) + "]}";
  char* out = nullptr;
  if (vorlakdb_search_vector(db, params.c_str(), &out) != 0) return vorlakdb_last_error();
  const std::string hits = take(out);
  const size_t at = hits.find(R"("id":")");
  // Takes the text between the 6 characters of "id":" and the next quote, e.g. p127; with no id,
  // as for an empty hit list, the whole result comes back.
  return at == std::string::npos ? hits : hits.substr(at + 6, hits.find('"', at + 6) - at - 6);
}

// A process forked after a search walked two generations in parallel (the
// pool's threads do not exist in the child) ends through exit at once,
// whether it leaves the library alone or opens a database of its own and
// searches it; the parent searches on.
TEST(CapiVectorFork, AChildForkedAfterAParallelSearchExits) {
  // With fewer than two pool threads there is no parallel search to fork after.
  if (search::parallel_width() < 2) GTEST_SKIP() << "one core";
  vorlakdb::testing::TempDir dir;
  Db* db = nullptr;
  ASSERT_EQ(vorlakdb_open(dir.file("parent").c_str(), R"({"durability":"fast"})", &db), 0);
  two_generations(db, 200);
  // (7, 3) is p127 in the checkpointed generation and (7, 8) is p327 in the live one, so both
  // generations have been searched before the fork.
  ASSERT_EQ(nearest_point(db, 7, 3), "p127");
  ASSERT_EQ(nearest_point(db, 7, 8), "p327");

  // This child touches nothing in the library and must still exit with 0.
  const vorlakdb::testing::ChildEnd idle = vorlakdb::testing::run_in_child([] { return 0; });
  EXPECT_TRUE(idle.exited && idle.exit_code == 0) << idle.describe();

  // A child that opens a database starts its threads.
  if (vorlakdb::testing::kForkedChildMayStartThreads) {
    const std::string child_path = dir.file("child");
    const vorlakdb::testing::ChildEnd searching = vorlakdb::testing::run_in_child([&] {
      Db* own = nullptr;
      // Codes 1 to 4 name the failing step; HasFailure catches ASSERT failures inside
      // two_generations, which cannot end the lambda themselves.
      if (vorlakdb_open(child_path.c_str(), R"({"durability":"fast"})", &own) != 0) return 1;
      two_generations(own, 200);
      if (::testing::Test::HasFailure()) return 2;
      // (5, 2) is p85 and (5, 7) is p285, one in each generation of the child's own index.
      const bool exact = nearest_point(own, 5, 2) == "p85" && nearest_point(own, 5, 7) == "p285";
      if (vorlakdb_close(own) != 0) return 3;
      return exact ? 0 : 4;
    });
    EXPECT_TRUE(searching.exited && searching.exit_code == 0) << searching.describe();
  }

  // After both forks the parent still gets the same answers.
  EXPECT_EQ(nearest_point(db, 7, 3), "p127");
  EXPECT_EQ(nearest_point(db, 7, 8), "p327");
  EXPECT_EQ(vorlakdb_close(db), 0);
}

}  // namespace capi_vector_test
}  // namespace
}  // namespace vorlakdb::capi
