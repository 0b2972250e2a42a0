// Full-text search through the database: BM25 rankings against a reference
// computed here, over documents spread across a run, a frozen delta and the
// live delta; updates and deletes; filters; the refusals in order; the
// index surviving checkpoint, close, reopen, a damaged run, run compaction
// and a segment rewrite; index creation over stored rows; the in-memory
// build of a read-only open within the index-delta pool; searches racing
// commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "maintain/run_compaction.h"
#include "schema/schema.h"
#include "search/text_stream.h"
#include "search/tokenizer.h"
#include "support/alloc_counter.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace text_search_test {

using testing::column;
using testing::error_of;
using testing::TestDb;

// docs(body text, lang text) with a text index on body.
schema::TableSchema docs_table(bool indexed = true) {
  schema::TableSchema t =
      testing::table("docs", {column("body", ColumnType::Text), column("lang", ColumnType::Text)});
  if (indexed) t.text_indexes.push_back(schema::TextIndexDef{"body"});
  return t;
}

DbOptions safe() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

Record doc(const std::string& body, const std::string& lang = "en") {
  Record r;
  r.insert_or_assign("body", Value::text(body));
  r.insert_or_assign("lang", Value::text(lang));
  return r;
}

void put(const Db& db, const std::string& id, const std::string& body, const std::string& lang = "en") {
  Txn txn = db.begin();
  Record r = doc(body, lang);
  r.insert_or_assign("id", Value::text(id));
  txn.insert_record("docs", std::move(r));
  std::move(txn).commit();
}

void update(const Db& db, const std::string& id, const std::string& body) {
  Txn txn = db.begin();
  Record patch;
  patch.insert_or_assign("body", Value::text(body));
  txn.update("docs", id, std::move(patch));
  std::move(txn).commit();
}

void remove(const Db& db, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("docs", id));
  std::move(txn).commit();
}

std::vector<std::string> ids_of(const std::vector<TextHit>& hits) {
  std::vector<std::string> ids;
  for (const TextHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

std::vector<std::string> search(const Db& db, const std::string& query, uint64_t top_k = 10) {
  return ids_of(db.search_text("docs", "body", query, top_k, std::nullopt));
}

// BM25 computed from the documents alone, in single precision, in the order
// of operations the ranking promises: the best `top_k` (id, score), a
// higher score first, then the smaller id.
std::vector<std::pair<std::string, float>> reference(const std::map<std::string, std::string>& docs,
                                                     const std::string& query, size_t top_k) {
  std::map<std::string, std::map<std::string, uint32_t>> tf;
  std::map<std::string, uint32_t> len;
  uint64_t total = 0;
  for (const auto& [id, body] : docs) {
    std::vector<std::string> tokens = search::text::tokenize(body);
    if (tokens.empty()) continue;
    for (const std::string& t : tokens) ++tf[id][t];
    len[id] = static_cast<uint32_t>(tokens.size());
    total += tokens.size();
  }
  const float n = static_cast<float>(len.size());
  if (len.empty()) return {};
  const float avgdl = static_cast<float>(total) / n;
  std::vector<std::string> terms = search::text::tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::map<std::string, float> scores;
  for (const std::string& term : terms) {
    uint64_t df = 0;
    for (const auto& [id, freqs] : tf) df += freqs.count(term);
    if (df == 0) continue;
    const float d = static_cast<float>(df);
    volatile float ratio = (n - d + 0.5f) / (d + 0.5f);
    const float idf = std::log(ratio + 1.0f);
    for (const auto& [id, freqs] : tf) {
      auto it = freqs.find(term);
      if (it == freqs.end()) continue;
      volatile float f = static_cast<float>(it->second);
      volatile float a = f * 2.2f;
      volatile float b = static_cast<float>(len[id]) * 0.75f;
      b = b / avgdl;
      b = b + 0.25f;
      b = b * 1.2f;
      b = b + f;
      a = a / b;
      volatile float add = idf * a;
      scores[id] = scores[id] + add;
    }
  }
  std::vector<std::pair<std::string, float>> ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  if (ranked.size() > top_k) ranked.resize(top_k);
  return ranked;
}

void expect_matches_reference(const Db& db, const std::map<std::string, std::string>& docs,
                              const std::string& query, size_t top_k) {
  SCOPED_TRACE(query);
  const std::vector<TextHit> hits = db.search_text("docs", "body", query, top_k, std::nullopt);
  const std::vector<std::pair<std::string, float>> want = reference(docs, query, top_k);
  ASSERT_EQ(hits.size(), want.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, want[i].first) << "rank " << i;
    EXPECT_NEAR(hits[i].score, want[i].second, std::abs(want[i].second) * 1e-6f) << "rank " << i;
  }
}

// A small deterministic corpus: word i of document d drawn from a skewed
// vocabulary so that terms have very different document frequencies.
std::string corpus_text(uint32_t d, uint32_t salt) {
  static const char* kWords[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta", "eta",
                                 "theta", "iota",  "kappa", "lambda", "mu",     "nu",   "xi"};
  uint32_t x = d * 2654435761u + salt * 40503u + 1;
  std::string out;
  const uint32_t words = 3 + (x % 9);
  for (uint32_t i = 0; i < words; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) % 100;
    // Low indexes are frequent: r*r/700 spreads 0..99 over 0..14 skewed.
    const uint32_t w = std::min<uint32_t>(13, r * r / 700);
    if (!out.empty()) out += ' ';
    out += kWords[w];
  }
  return out;
}

std::string id_of(uint32_t d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "d%03u", d);
  return buf;
}

TEST(TextSearch, RanksLikeTheReferenceAcrossRunFrozenAndLiveLayers) {
  TestDb t({docs_table(false)}, safe());
  Db& db = t.db();
  std::map<std::string, std::string> docs;
  for (uint32_t d = 0; d < 60; ++d) {
    docs[id_of(d)] = corpus_text(d, 0);
    put(db, id_of(d), docs[id_of(d)]);
  }
  // The run: built from the stored rows.
  db.create_text_index("docs", "body");
  // Changes that go to a delta which is then frozen (and left pending).
  for (uint32_t d = 0; d < 60; d += 5) {
    docs[id_of(d)] = corpus_text(d, 1);
    update(db, id_of(d), docs[id_of(d)]);
  }
  for (uint32_t d = 1; d < 60; d += 11) {
    docs.erase(id_of(d));
    remove(db, id_of(d));
  }
  for (uint32_t d = 60; d < 70; ++d) {
    docs[id_of(d)] = corpus_text(d, 0);
    put(db, id_of(d), docs[id_of(d)]);
  }
  {
    auto state = db.shared()->state.write();
    search::TextIdx& index = state->text.at(IndexKey{"docs", "body"});
    ASSERT_NE(index.freeze(state->committed_version), nullptr);
    ASSERT_FALSE(index.runs().empty());
  }
  // And the live delta: updates of documents held by the run or the frozen
  // delta, deletes of both, new documents, a document without tokens.
  for (uint32_t d = 2; d < 70; d += 7) {
    if (!docs.contains(id_of(d))) continue;
    docs[id_of(d)] = corpus_text(d, 2);
    update(db, id_of(d), docs[id_of(d)]);
  }
  for (uint32_t d : {3u, 60u, 65u}) {
    docs.erase(id_of(d));
    remove(db, id_of(d));
  }
  docs["e000"] = "a b c";
  put(db, "e000", "a b c");
  for (uint32_t d = 70; d < 75; ++d) {
    docs[id_of(d)] = corpus_text(d, 3);
    put(db, id_of(d), docs[id_of(d)]);
  }

  for (const char* query : {"alpha", "kappa lambda", "xi mu nu", "beta BETA beta", "theta zzz",
                                   "iota epsilon zeta eta"}) {
    expect_matches_reference(db, docs, query, 10);
    expect_matches_reference(db, docs, query, 3);
  }
  expect_matches_reference(db, docs, "alpha beta gamma", 200);
}

TEST(TextSearch, ShowsOnlyTheNewestCommittedVersion) {
  TestDb t({docs_table()}, safe());
  Db& db = t.db();
  put(db, "a", "red fox jumps");
  put(db, "b", "red red hen");
  put(db, "c", "blue whale");
  EXPECT_EQ(search(db, "red"), (std::vector<std::string>{"b", "a"}));

  update(db, "b", "green hen");
  EXPECT_EQ(search(db, "red"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(search(db, "green"), (std::vector<std::string>{"b"}));
  remove(db, "a");
  EXPECT_TRUE(search(db, "red fox").empty());

  // A record returned carries its id and its newest values.
  const std::vector<TextHit> hits = db.search_text("docs", "body", "whale", 10, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.find("id")->second, Value::text("c"));
  EXPECT_EQ(hits[0].record.find("body")->second, Value::text("blue whale"));
  EXPECT_GT(hits[0].score, 0.0f);
}

// A commit tokenizes each put's text-indexed values once, in preparation,
// and indexes those tokens under the state lock: with two text indexes on
// one table and values that are missing or not Text, every index must get
// its own column's tokens.
TEST(TextSearch, EachTextIndexOfATableGetsItsOwnColumnsTokens) {
  schema::TableSchema t2 = testing::table(
      "notes", {column("title", ColumnType::Text), column("body", ColumnType::Text), column("n", ColumnType::Int64)});
  t2.text_indexes.push_back(schema::TextIndexDef{"title"});
  t2.text_indexes.push_back(schema::TextIndexDef{"body"});
  TestDb t({t2}, safe());
  Db& db = t.db();
  auto note = [](const char* id, std::optional<std::string> title, std::optional<std::string> body) {
    Record r{{"id", Value::text(id)}, {"n", Value::int64(1)}};
    if (title) r.insert_or_assign("title", Value::text(*title));
    if (body) r.insert_or_assign("body", Value::text(*body));
    return r;
  };
  Txn txn = db.begin();
  txn.insert_record("notes", note("a", "apple pie", "baked with cinnamon"));
  txn.insert_record("notes", note("b", std::nullopt, "apple orchard"));
  txn.insert_record("notes", note("c", "cinnamon roll", std::nullopt));
  txn.insert_record("notes", note("d", "x", "pie crust"));  // a title without tokens
  std::move(txn).commit();

  auto ids = [&](const char* column, const char* query) {
    std::vector<std::string> out;
    for (const TextHit& hit : db.search_text("notes", column, query, 10, std::nullopt)) out.push_back(hit.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("title", "apple"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids("title", "cinnamon"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids("title", "pie"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids("body", "apple"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids("body", "cinnamon"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids("body", "pie"), (std::vector<std::string>{"d"}));
  auto state = t.shared()->state.read();
  EXPECT_EQ(state->text.at(IndexKey{"notes", "title"}).doc_count(), 2u);
  EXPECT_EQ(state->text.at(IndexKey{"notes", "title"}).total_len(), 4u);
  EXPECT_EQ(state->text.at(IndexKey{"notes", "body"}).doc_count(), 3u);
  EXPECT_EQ(state->text.at(IndexKey{"notes", "body"}).total_len(), 7u);
}

TEST(TextSearch, EqualScoresComeOutInIdOrderAndTopKCutsThere) {
  TestDb t({docs_table()}, safe());
  Db& db = t.db();
  for (const char* id : {"m", "c", "x", "a"}) put(db, id, "same words here");
  EXPECT_EQ(search(db, "words"), (std::vector<std::string>{"a", "c", "m", "x"}));
  EXPECT_EQ(search(db, "words", 2), (std::vector<std::string>{"a", "c"}));
  // Repeated query words count once; unknown words and one-letter or
  // over-long words add nothing.
  const std::vector<TextHit> once = db.search_text("docs", "body", "same", 10, std::nullopt);
  const std::vector<TextHit> twice =
      db.search_text("docs", "body", "same same x " + std::string(65, 'q'), 10, std::nullopt);
  ASSERT_EQ(once.size(), twice.size());
  for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i].score, twice[i].score);
  EXPECT_TRUE(search(db, "a b " + std::string(65, 's')).empty());
}

TEST(TextSearch, FiltersByColumnsAndId) {
  TestDb t({docs_table()}, safe());
  Db& db = t.db();
  put(db, "a", "river stone", "en");
  put(db, "b", "river bank", "fr");
  put(db, "c", "river", "en");
  Txn txn = db.begin();
  Record no_lang;
  no_lang.insert_or_assign("id", Value::text("d"));
  no_lang.insert_or_assign("body", Value::text("river"));
  txn.insert_record("docs", std::move(no_lang));
  std::move(txn).commit();

  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"column", {{"lang", Value::text("en")}}, {"c", "a"}},
      {"id", {{"id", Value::text("b")}}, {"b"}},
      {"id as a number never matches", {{"id", Value::int64(1)}}, {}},
      {"two keys", {{"id", Value::text("a")}, {"lang", Value::text("fr")}}, {}},
      {"missing column is null", {{"lang", Value()}}, {"d"}},
      {"empty filter", {}, {"c", "d", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(db.search_text("docs", "body", "river", 10, c.filter)), c.want);
  }
}

TEST(TextSearch, RefusesInOrder) {
  DbOptions options = safe();
  options.memory.query_working_bytes = 64 * 5;
  TestDb t({docs_table(), testing::table("plain", {column("body", ColumnType::Text)})}, options);
  const Db& db = t.db();
  put(db, "a", "hello world");
  const SearchFilter bad_filter = {{"nope", Value::text("x")}};

  struct Case {
    const char* name;
    std::string table, column, query;
    uint64_t top_k;
    std::optional<SearchFilter> filter;
    ErrorKind kind;
    std::string text;
  };
  const std::string budget = "text search request exceeds its per-query budget (top_k capacity 5)";
  const std::vector<Case> cases = {
      {"top_k above cap", "nowhere", "body", "hello", 6, bad_filter, ErrorKind::MemoryLimit, budget},
      {"query too long", "nowhere", "body", std::string(321, 'a'), 1, std::nullopt, ErrorKind::MemoryLimit,
       budget},
      {"table", "nowhere", "body", "hello", 5, bad_filter, ErrorKind::TableNotFound, "nowhere"},
      {"filter column", "docs", "nobody", "hello", 5, bad_filter, ErrorKind::SchemaViolation,
       "unknown filter column 'nope'"},
      {"no index", "plain", "body", "hello", 5, std::nullopt, ErrorKind::InvalidArgument,
       "no text index on plain.body; create one with create_text_index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err = error_of([&] { db.search_text(c.table, c.column, c.query, c.top_k, c.filter); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    EXPECT_EQ(err->text(), c.text);
  }
  // top_k 0 answers before any check; top_k at the cap is accepted.
  EXPECT_TRUE(db.search_text("nowhere", "x", std::string(1000, 'a'), 0, bad_filter).empty());
  EXPECT_EQ(search(db, "hello", 5), (std::vector<std::string>{"a"}));
}

// A budget below 64 bytes still admits top_k 1, and leaves no room beside
// the ranking for the postings the counting pass may keep: the search keeps
// none (no allocation near the size of a term's postings) and ranks as it
// does with room to spare.
TEST(TextSearch, BudgetBelowSixtyFourBytesKeepsNoPostings) {
  constexpr int kDocs = 3000;
  for (const uint64_t working : {uint64_t{1} << 20, uint64_t{32}}) {
    SCOPED_TRACE(working);
    DbOptions options = safe();
    options.memory.query_working_bytes = working;
    TestDb t({docs_table()}, options);
    const Db& db = t.db();
    Txn txn = db.begin();
    for (int i = 0; i < kDocs; ++i) {
      Record r = doc(i == 1234 ? "common common rare" : "common words number " + std::to_string(i));
      r.insert_or_assign("id", Value::text(id_of(static_cast<uint32_t>(i))));
      txn.insert_record("docs", std::move(r));
    }
    std::move(txn).commit();
    testing::reset_thread_largest_allocation();
    const std::vector<std::string> hits = search(db, "common", 1);
    const uint64_t largest = testing::thread_largest_allocation();
    ASSERT_EQ(hits, (std::vector<std::string>{"d1234"}));
    if (working < 64) {
      EXPECT_LT(largest, kDocs * sizeof(search::text::Posting) / 4);
    }
  }
}

TEST(TextIndexCreation, BuildsFromStoredRowsAndRefusesInOrder) {
  schema::TableSchema other = testing::table("nums", {column("n", ColumnType::Int64)});
  TestDb t({docs_table(false), other}, safe());
  Db& db = t.db();
  put(db, "a", "old words");
  update(db, "a", "cedar pine");
  put(db, "b", "pine pine");
  put(db, "c", "gone pine");
  remove(db, "c");
  put(db, "d", "x");  // no token: no document

  db.create_text_index("docs", "body");
  EXPECT_EQ(search(db, "pine"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(search(db, "old gone").empty());
  {
    auto state = db.shared()->state.read();
    const search::TextIdx& index = state->text.at(IndexKey{"docs", "body"});
    EXPECT_EQ(index.doc_count(), 2u);
    EXPECT_EQ(index.total_len(), 4u);
    EXPECT_EQ(state->catalog.table("docs")->text_indexes.size(), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(tidx_path(t.path(), "docs", "body")));
  EXPECT_FALSE(std::filesystem::exists(tidx_path(t.path(), "docs", "body") + ".tmp"));

  struct Case {
    const char* table;
    const char* column;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nowhere", "body", ErrorKind::TableNotFound, "nowhere"},
      {"docs", "nobody", ErrorKind::SchemaViolation, "unknown column 'nobody'"},
      {"nums", "n", ErrorKind::SchemaViolation, "nums.n is not a text column"},
      {"docs", "body", ErrorKind::InvalidArgument, "text index on docs.body already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Error> err = error_of([&] { db.create_text_index(c.table, c.column); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    EXPECT_EQ(err->text(), c.text);
  }
  // Later commits reach the created index.
  put(db, "e", "pine cedar cedar");
  EXPECT_EQ(search(db, "cedar"), (std::vector<std::string>{"e", "a"}));
}

// A failure after the catalog is published (the run cannot be moved into
// place) leaves the index declared but not installed, and fences writes
// until the reopen builds it.
TEST(TextIndexCreation, SetupFailureAfterPublicationFencesWritesAndTheReopenBuilds) {
  TestDb t({docs_table(false)}, safe());
  put(t.db(), "a", "cedar pine");
  const std::string index_path = tidx_path(t.path(), "docs", "body");
  std::filesystem::create_directory(index_path);
  std::optional<Error> error = error_of([&] { t.db().create_text_index("docs", "body"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  const std::string reason = "catalog published for docs.body, but text index setup failed: " + error->display();
  EXPECT_EQ(*t.shared()->write_fence.lock(), std::optional<std::string>(reason));
  EXPECT_EQ(t.db().table_schema("docs")->text_indexes.size(), 1u);
  EXPECT_FALSE(t.shared()->state.read()->text.contains(IndexKey{"docs", "body"}));
  std::optional<Error> fenced = error_of([&] { put(t.db(), "b", "pine"); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->kind(), ErrorKind::CommitUnknown);

  std::filesystem::remove(index_path);
  t.reopen(safe());
  EXPECT_EQ(search(t.db(), "pine"), std::vector<std::string>{"a"});
  put(t.db(), "b", "pine pine");
  EXPECT_EQ(search(t.db(), "pine"), (std::vector<std::string>{"b", "a"}));
}

// What a search sees, for comparing one state of the index with another.
std::vector<std::pair<std::string, float>> snapshot_of(const Db& db, const std::string& query) {
  std::vector<std::pair<std::string, float>> out;
  for (const TextHit& hit : db.search_text("docs", "body", query, 50, std::nullopt)) {
    out.emplace_back(hit.id, hit.score);
  }
  return out;
}

TEST(TextIndexLifecycle, SurvivesCheckpointCloseReopenCompactionAndRewrite) {
  TestDb t({docs_table()}, safe());
  std::map<std::string, std::string> docs;
  auto put_doc = [&](uint32_t d, uint32_t salt) {
    docs[id_of(d)] = corpus_text(d, salt);
    put(t.db(), id_of(d), docs[id_of(d)]);
  };
  const std::vector<std::string> queries = {"alpha beta", "kappa", "mu nu xi"};
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (const std::string& q : queries) expect_matches_reference(t.db(), docs, q, 50);
  };

  // Ten checkpoints, each publishing the delta as one more run: a base run
  // and then level-0 runs.
  for (uint32_t round = 0; round < 10; ++round) {
    for (uint32_t d = round * 4; d < round * 4 + 4; ++d) put_doc(d, 0);
    if (round > 0) {
      update(t.db(), id_of(round), "kappa kappa kappa");
      docs[id_of(round)] = "kappa kappa kappa";
    }
    t.db().checkpoint();
  }
  check("after checkpoints");

  // Eight level-0 runs merge into one of level 1 (the maintenance worker
  // may have done it already): one base run, a merged run and fewer than
  // eight level-0 runs remain.
  while (maintain::compact_derived_runs(*t.shared(), run_manifest::DerivedKind::Text) !=
         maintain::PassOutcome::NoWork) {
  }
  {
    auto state = t.shared()->state.read();
    std::multiset<int> levels;
    for (const search::TextRun& run : state->text.at(IndexKey{"docs", "body"}).runs()) {
      levels.insert(run.meta.level);
    }
    EXPECT_EQ(levels.count(255), 1u);
    EXPECT_EQ(levels.count(1), 1u);
    EXPECT_LT(levels.count(0), 8u);
  }
  check("after run compaction");

  // Deletes after the runs were written, then close (which writes the live
  // delta as a run) and reopen (which loads the runs).
  remove(t.db(), id_of(5));
  docs.erase(id_of(5));
  put_doc(100, 4);
  t.reopen(safe());
  check("after reopen");

  // A segment rewrite rebuilds the index from the rewritten rows.
  remove(t.db(), id_of(7));
  docs.erase(id_of(7));
  t.db().compact();
  check("after rewrite");
  t.reopen(safe());
  check("after rewrite and reopen");

  // Read-only: loaded from the published runs.
  DbOptions read_only = safe();
  read_only.read_only = true;
  t.reopen(read_only);
  check("read-only");
}

TEST(TextIndexLifecycle, AFrozenDeltaPendingAtCloseIsNotLost) {
  // A background publication that never finished leaves its frozen delta in
  // no run; the close must not publish a manifest that claims the runs are
  // complete, or the reopen would load them without those documents.
  for (bool live_changes : {false, true}) {
    SCOPED_TRACE(live_changes);
    TestDb t({docs_table()}, safe());
    put(t.db(), "a", "maple leaf");
    t.db().checkpoint();
    put(t.db(), "b", "maple syrup");
    remove(t.db(), "a");
    {
      auto state = t.shared()->state.write();
      ASSERT_NE(state->text.at(IndexKey{"docs", "body"}).freeze(state->committed_version), nullptr);
    }
    if (live_changes) put(t.db(), "c", "maple tree");
    const std::vector<std::string> want =
        live_changes ? std::vector<std::string>{"b", "c"} : std::vector<std::string>{"b"};
    EXPECT_EQ(search(t.db(), "maple"), want);
    t.reopen(safe());
    EXPECT_EQ(search(t.db(), "maple"), want);
  }
}

TEST(TextIndexLifecycle, DamagedRunIsRebuiltAtAWritableOpen) {
  TestDb t({docs_table()}, safe());
  put(t.db(), "a", "storm cloud");
  put(t.db(), "b", "cloud cloud");
  t.db().checkpoint();
  const std::vector<std::pair<std::string, float>> before = snapshot_of(t.db(), "cloud");
  ASSERT_EQ(before.size(), 2u);
  t.close();

  // Flip a byte in the middle of every text run file.
  const std::string stem = index_stem("docs", "body");
  int damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(indexes_dir(t.path()))) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(stem) || name.ends_with(".runs")) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(entry.path());
    f.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.write(&c, 1);
    ++damaged;
  }
  ASSERT_GT(damaged, 0);

  // Read-only builds it in memory; writable rebuilds it on disk.
  DbOptions read_only = safe();
  read_only.read_only = true;
  t.reopen(read_only);
  EXPECT_EQ(snapshot_of(t.db(), "cloud"), before);
  t.reopen(safe());
  EXPECT_EQ(snapshot_of(t.db(), "cloud"), before);
  t.reopen(read_only);
  EXPECT_EQ(snapshot_of(t.db(), "cloud"), before);
}

// A read-only open that cannot reuse the published runs builds the index in
// memory, record by record, and stops as soon as the delta's estimate goes
// above the index-delta pool.
TEST(TextIndexLifecycle, ReadOnlyBuildBeyondTheIndexDeltaPoolFails) {
  TestDb t({docs_table()}, safe());
  put(t.db(), "a", "storm cloud");
  put(t.db(), "b", "cloud cloud");
  t.close();
  const std::string stem = index_stem("docs", "body");
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(indexes_dir(t.path()))) {
    if (!entry.path().filename().string().starts_with(stem)) continue;
    std::filesystem::remove(entry.path());
    ++removed;
  }
  ASSERT_GT(removed, 0);

  // The estimate after "a": terms storm and cloud (96 + 5 each), two
  // postings (56 + 1 each), one document (48 + 1): 365; after "b" one more
  // posting and document: 471.
  const auto read_only = [](uint64_t pool) {
    DbOptions options = safe();
    options.read_only = true;
    options.memory.index_delta_pool_bytes = pool;
    return options;
  };
  for (const uint64_t pool : {uint64_t{364}, uint64_t{470}}) {
    SCOPED_TRACE(pool);
    const std::optional<Error> err = error_of([&] { t.reopen(read_only(pool)); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ErrorKind::MemoryLimit);
    EXPECT_EQ(err->text(), "read-only text-index recovery for docs.body exceeds memory.index_delta_pool_bytes (" +
                               std::to_string(pool) + "); open writable once to rebuild its mmap index");
  }
  // At the estimate exactly the build fits (only a greater one fails); the
  // open then stops at its check of all retained delta memory instead.
  const std::optional<Error> fits = error_of([&] { t.reopen(read_only(471)); });
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->text().find("text-index recovery"), std::string::npos) << fits->text();
  // A writable open rebuilds the runs from the stored records.
  t.reopen(safe());
  EXPECT_EQ(search(t.db(), "cloud"), (std::vector<std::string>{"b", "a"}));
}

// Searches on reader threads while a writer commits: every commit keeps
// exactly kEach documents holding "red" and kEach holding "blue" (it swaps
// the colour of one of each, or deletes a red document and inserts a new
// one in its place), and checkpoints now and then move the delta into runs.
// A search therefore sees exactly kEach hits per colour, each once, each a
// record of that colour: a deleted or superseded version would add a hit or
// show a record of the other colour.
void race_searches_with_commits(int rounds) {
  constexpr int kEach = 8;
  TestDb t({docs_table()});
  std::vector<std::string> red, blue;
  int next_id = 0;
  const auto new_id = [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%05d", next_id++);
    return std::string(buf);
  };
  for (int i = 0; i < kEach; ++i) {
    red.push_back(new_id());
    put(t.db(), red.back(), "red paint number " + std::to_string(i));
    blue.push_back(new_id());
    put(t.db(), blue.back(), "blue paint number " + std::to_string(i));
  }

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> searches{0};
  // Stops at the first wrong answer, so that a fault reports once.
  const auto reader = [&] {
    while (!done.load() && !failed.load()) {
      for (const std::string colour : {"red", "blue"}) {
        const std::vector<TextHit> hits = t.db().search_text("docs", "body", colour, 100, std::nullopt);
        std::set<std::string> ids;
        bool ok = hits.size() == static_cast<size_t>(kEach);
        EXPECT_EQ(hits.size(), static_cast<size_t>(kEach)) << colour;
        for (const TextHit& hit : hits) {
          const auto body = hit.record.find("body");
          const bool right = ids.insert(hit.id).second && body != hit.record.end() &&
                             body->second.as_text().starts_with(colour);
          EXPECT_TRUE(right) << colour << " hit " << hit.id;
          ok = ok && right;
        }
        if (!ok) failed = true;
      }
      searches.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);

  for (int round = 0; round < rounds; ++round) {
    const size_t r = static_cast<size_t>(round) % kEach;
    const size_t b = static_cast<size_t>(round * 3) % kEach;
    Txn txn = t.db().begin();
    if (round % 5 == 4) {
      EXPECT_TRUE(txn.delete_record("docs", red[r]));
      red[r] = new_id();
      Record rec = doc("red fresh paint " + std::to_string(round));
      rec.insert_or_assign("id", Value::text(red[r]));
      txn.insert_record("docs", std::move(rec));
    } else {
      Record to_blue, to_red;
      to_blue.insert_or_assign("body", Value::text("blue repaint " + std::to_string(round)));
      to_red.insert_or_assign("body", Value::text("red repaint " + std::to_string(round)));
      txn.update("docs", red[r], std::move(to_blue));
      txn.update("docs", blue[b], std::move(to_red));
      std::swap(red[r], blue[b]);
    }
    std::move(txn).commit();
    if (round % 40 == 39) t.db().checkpoint();
  }
  // Let the readers see the final state at least once.
  const int seen = searches.load();
  while (searches.load() < seen + 2 && !failed.load()) std::this_thread::yield();
  done = true;
  for (std::thread& th : readers) th.join();
}

TEST(TextSearch, SearchesRacingCommitsSeeOnlyCommittedVersions) { race_searches_with_commits(150); }

TEST(StressTextSearch, SearchesRacingCommitsSeeOnlyCommittedVersions) { race_searches_with_commits(4000); }

}  // namespace text_search_test
}  // namespace
}  // namespace vorlakdb::db
