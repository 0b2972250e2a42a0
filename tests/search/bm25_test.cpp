/*
 * Checks bm25_top_k on a TextIdx whose documents are spread over two paged runs, a frozen delta
 * and the live delta, against a simple BM25 computed over a map of current texts. The fixture
 * sends every insert, update and delete through commit, which changes the index and docs_
 * together, so the reference scores exactly the documents the index should count. Further tests
 * cover the kept-posting budget, refusals by the accept callback, repeated query words, empty
 * inputs, ties broken by id, a score worked out by hand and the ordering from float_total_cmp.
 */
#include "search/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "search/text_index.h"
#include "search/text_run.h"
#include "support/temp_dir.h"

namespace vorlakdb::search {
namespace {
namespace bm25_test {

// ---------------------------------------------------------------------------
// The reference: BM25 over the plain current documents. Texts are made of
// lowercase ASCII words separated by single spaces, so splitting on spaces
// and dropping one-letter words tokenizes them.

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  // Stream extraction splits on any whitespace. Words of one letter, such as the "x" fillers, are
  // dropped, so "a b c" yields no words.
  while (in >> w)
    if (w.size() >= 2) out.push_back(w);
  return out;
}

struct RefHit {
  std::string id;
  float score;
};

// Scores with k1 = 1.2 and b = 0.75 over the documents that have words. It returns at most top_k
// hits that accept lets through, best first.
std::vector<RefHit> reference_bm25(const std::map<std::string, std::string>& docs, const std::string& query,
                                   size_t top_k, const std::function<bool(const std::string&)>& accept) {
  // Documents with at least one word; their lengths and term counts.
  std::map<std::string, std::map<std::string, uint32_t>> tf;
  std::map<std::string, uint32_t> len;
  uint64_t total = 0;
  for (const auto& [id, text] : docs) {
    const auto ws = words_of(text);
    // A text with no words counts toward neither the document count nor the average length.
    if (ws.empty()) continue;
    len[id] = static_cast<uint32_t>(ws.size());
    total += ws.size();
    for (const auto& w : ws) ++tf[id][w];
  }
  const uint64_t n = len.size();
  // Returning here also keeps avgdl from dividing by zero on an empty corpus.
  if (n == 0 || top_k == 0) return {};
  const float avgdl = static_cast<float>(total) / static_cast<float>(n);

  const std::vector<std::string> qw = words_of(query);
  // The set drops repeated query words, so "w2 w2 w2" scores like "w2".
  const std::set<std::string> terms(qw.begin(), qw.end());
  std::map<std::string, float> idf;
  for (const auto& t : terms) {
    uint64_t df = 0;
    for (const auto& [id, counts] : tf) df += counts.count(t);
    // A term that is in no document gets no idf entry, so it can never mark a document as a match.
    if (df == 0) continue;
    const float nf = static_cast<float>(n);
    const float dff = static_cast<float>(df);
    // The +1 keeps idf positive even when a term is in most documents. For example, with n = 2 and
    // df = 1 this gives ln(1.5 / 1.5 + 1) = ln 2.
    idf[t] = std::log((nf - dff + 0.5f) / (dff + 0.5f) + 1.0f);
  }

  std::vector<RefHit> hits;
  for (const auto& [id, counts] : tf) {
    bool any = false;
    float score = 0.0f;
    for (const auto& [t, w] : idf) {  // std::map: byte order of terms
      const auto c = counts.find(t);
      if (c == counts.end()) continue;
      any = true;
      const float f = static_cast<float>(c->second);
      const float dl = static_cast<float>(len[id]);
      // This is idf * f(k1 + 1) / (k1(1 - b + b·dl/avgdl) + f). For tf 2, dl 3 and avgdl 2.5 it
      // gives 4.4 / 3.38.
      const float part = w * ((f * 2.2f) / (((dl * 0.75f) / avgdl + 0.25f) * 1.2f + f));
      score = score + part;
    }
    // accept is applied before truncation, so a refused document gives its place to the next best
    // one.
    if (any && accept(id)) hits.push_back({id, score});
  }
  // Equal scores are ordered by id in ascending byte order.
  std::sort(hits.begin(), hits.end(), [](const RefHit& a, const RefHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

// ---------------------------------------------------------------------------
// A corpus whose documents are spread over two runs, a frozen delta and the
// live delta, with updates and deletions in every layer.

class Bm25Corpus : public ::testing::Test {
 protected:
  // The fixed seed makes the corpus repeatable. Run 1 holds 120 inserts. The second phase is
  // flushed as run 2, the third phase is frozen as generation 3, and the last phase stays live.
  // Because updates and deletes reach back into older layers, newer layers must shadow the older
  // versions.
  void SetUp() override {
    rng_.seed(20261215);
    phase(/*inserts=*/120, /*updates=*/0, /*deletes=*/0);
    flush_live(1);
    phase(30, 30, 15);
    flush_live(2);
    phase(20, 25, 10);
    ASSERT_NE(index_.freeze(3), nullptr);
    phase(20, 25, 10);
  }

  // Zipf-like word choice over 40 words, plus one-letter fillers and now
  // and then a text without any word.
  std::string random_text() {
    // About one text in 25 has only one-letter words. The index then holds a document of length
    // zero, which the scorer must ignore.
    if (rng_() % 25 == 0) return "a b c";
    std::string text;
    const int n = 1 + static_cast<int>(rng_() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng_() % 7 == 0) {
        text += "x ";
        continue;
      }
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // Cubing u skews the choice toward low numbers. For example, u = 0.5 gives 40 * 0.125 = 5,
      // that is "w5". Because u < 1, w stays in 0..39.
      const int w = static_cast<int>(40 * u * u * u);
      text += "w" + std::to_string(w) + " ";
    }
    return text;
  }

  // One commit of a record: remove the old version, add the new one.
  void commit(const std::string& id, std::optional<std::string> text) {
    // remove is given the text that was committed earlier, so docs_ must always hold exactly what
    // was last added for each id.
    const auto old = docs_.find(id);
    if (old != docs_.end()) {
      index_.remove(id, old->second);
      docs_.erase(old);
    }
    if (text) {
      index_.add(id, *text);
      docs_[id] = *text;
    }
  }

  std::string existing_id() {
    auto it = docs_.begin();
    // The id is picked uniformly among the current ids. docs_ must not be empty, or the modulo
    // divides by zero.
    std::advance(it, static_cast<long>(rng_() % docs_.size()));
    return it->first;
  }

  void phase(int inserts, int updates, int deletes) {
    // Ids are decimal counters compared as strings, so "10" sorts before "2".
    for (int i = 0; i < inserts; ++i) commit(std::to_string(next_id_++), random_text());
    for (int i = 0; i < updates; ++i) commit(existing_id(), random_text());
    for (int i = 0; i < deletes; ++i) commit(existing_id(), std::nullopt);
  }

  // Writes the live delta as a run, as a close does.
  void flush_live(uint64_t generation) {
    const std::string name = "run" + std::to_string(generation) + ".run";
    // The live delta is written to a paged file with 4096-byte pages. That file is then opened and
    // appended as a run before the delta is frozen under the same generation.
    index_.write_delta_paged(dir_.file(name), dir_.file("spill"), generation, 4096);
    index_.append_run(TextRun{{name, 0, 0, generation}, paged::PagedIndex::open(dir_.file(name))});
    index_.freeze_delta(generation);
  }

  void expect_matches(const std::string& query, size_t top_k,
                      const std::function<bool(const std::string&)>& accept) {
    SCOPED_TRACE("query '" + query + "' top_k " + std::to_string(top_k));
    const auto expected = reference_bm25(docs_, query, top_k, accept);
    const auto got = bm25_top_k(index_, query, top_k,
                                [&](std::string_view id) { return accept(std::string(id)); });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, expected[i].id) << "rank " << i;
      // The tolerance is relative, 1e-6 of the expected score, because the two sides may add float
      // parts in different orders.
      EXPECT_NEAR(got[i].score, expected[i].score, 1e-6 * std::fabs(expected[i].score)) << "rank " << i;
    }
  }

  vorlakdb::testing::TempDir dir_;
  std::mt19937_64 rng_;
  TextIdx index_;
  std::map<std::string, std::string> docs_;
  int next_id_ = 0;
};

TEST_F(Bm25Corpus, CountsMatchTheLiveDocuments) {
  uint64_t n = 0, total = 0;
  for (const auto& [id, text] : docs_) {
    const auto ws = words_of(text);
    if (ws.empty()) continue;
    ++n;
    total += ws.size();
  }
  // These asserts confirm that SetUp really produced several runs, a frozen delta and removals in
  // the live layer, so the counts below span every layer.
  ASSERT_GT(index_.runs().size(), 1u);
  ASSERT_NE(index_.frozen(), nullptr);
  ASSERT_NE(index_.live().removed_count(), 0u);
  EXPECT_EQ(index_.doc_count(), n);
  EXPECT_EQ(index_.total_len(), total);
}

TEST_F(Bm25Corpus, RankingsAndScoresMatchTheReference) {
  const auto all = [](const std::string&) { return true; };
  std::vector<std::string> queries = {"w0", "w1 w0", "w5 w12 w30", "w39 w38", "w2 w2 w2", "nothing here",
                                      "W3 w7, w9!"};
  std::mt19937 qrng(5);
  for (int i = 0; i < 20; ++i)
    queries.push_back("w" + std::to_string(qrng() % 40) + " w" + std::to_string(qrng() % 40));
  for (const auto& q : queries) {
    // Upper-case and punctuation only in the query above: the reference
    // splits on spaces, so normalise it for the reference's benefit.
    std::string ref_q;
    // For example, "W3 w7, w9!" becomes "w3 w7  w9 " for the reference.
    for (char c : q) ref_q += (c == ',' || c == '!') ? ' ' : static_cast<char>(std::tolower(c));
    // No more than 190 documents are ever inserted, so k = 1000 returns every match.
    for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{1000}}) {
      SCOPED_TRACE(q);
      const auto expected = reference_bm25(docs_, ref_q, k, all);
      const auto got = bm25_top_k(index_, q, k, [](std::string_view) { return true; });
      ASSERT_EQ(got.size(), expected.size());
      for (size_t r = 0; r < got.size(); ++r) {
        EXPECT_EQ(got[r].id, expected[r].id) << "rank " << r;
        EXPECT_NEAR(got[r].score, expected[r].score, 1e-6 * std::fabs(expected[r].score));
      }
    }
  }
}

// The counting pass keeps postings for scoring only within its byte
// budget; terms beyond it are streamed again. Every split of the query's
// terms between kept and streamed must rank the same.
TEST_F(Bm25Corpus, KeptPostingBudgetNeverChangesTheResult) {
  const auto all = [](std::string_view) { return true; };
  for (const char* q : {"w0", "w0 w1", "w3 w0 w17", "w1 w2 w5 w9 w30"}) {
    const auto expected = bm25_top_k(index_, q, 1000, all);
    ASSERT_FALSE(expected.empty());
    // A budget of 0 keeps no postings and SIZE_MAX keeps all of them. Each result is compared
    // exactly, with ==, to the result under the default budget.
    for (size_t budget : {size_t{0}, size_t{100}, size_t{1000}, size_t{2500}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(q) + " budget " + std::to_string(budget));
      EXPECT_EQ(bm25_top_k(index_, q, 1000, all, budget), expected);
      EXPECT_EQ(bm25_top_k(index_, q, 3, all, budget),
                std::vector<TextScored>(expected.begin(), expected.begin() + std::min<size_t>(3, expected.size())));
    }
  }
}

TEST_F(Bm25Corpus, RefusedCandidatesGiveWayToTheNextBest) {
  // This refuses ids such as "3", "13" and "103".
  const auto no_threes = [](const std::string& id) { return id.back() != '3'; };
  for (const char* q : {"w0 w1", "w4 w6 w8", "w10"})
    for (size_t k : {size_t{1}, size_t{5}, size_t{50}}) expect_matches(q, k, no_threes);
}

TEST_F(Bm25Corpus, RepeatedQueryWordsCountOnce) {
  const auto once = bm25_top_k(index_, "w1", 10, [](std::string_view) { return true; });
  // "W1" also folds to "w1", so all three words are the same term.
  const auto twice = bm25_top_k(index_, "w1 w1 W1", 10, [](std::string_view) { return true; });
  ASSERT_FALSE(once.empty());
  EXPECT_EQ(once, twice);
  // An unknown word changes nothing either.
  EXPECT_EQ(bm25_top_k(index_, "w1 unknownword", 10, [](std::string_view) { return true; }), once);
}

TEST(Bm25, QueriesWithoutTermsAndEmptyIndexes) {
  TextIdx index;
  int offered = 0;
  // count records each call to accept. The check below proves that queries which cannot match
  // never call it.
  const auto count = [&](std::string_view) { return ++offered, true; };
  EXPECT_TRUE(bm25_top_k(index, "anything", 10, count).empty());  // no documents
  index.add("r1", "hello world");
  EXPECT_TRUE(bm25_top_k(index, "a . b", 10, count).empty());
  // A single word of 65 letters must also find nothing.
  EXPECT_TRUE(bm25_top_k(index, std::string(65, 'h'), 10, count).empty());
  EXPECT_TRUE(bm25_top_k(index, "hello", 0, count).empty());
  EXPECT_EQ(offered, 0);
  EXPECT_EQ(bm25_top_k(index, "hello", 10, count).size(), 1u);
  EXPECT_EQ(offered, 1);
}

TEST(Bm25, EqualScoresComeOutInIdOrder) {
  TextIdx index;
  // The five documents with identical text share one score. In byte order their ids run "aa",
  // "ab", "abc", "b", "c". "z" lacks "same" and is never a hit.
  for (const char* id : {"b", "ab", "c", "aa", "abc"}) index.add(id, "same words here");
  index.add("z", "other words");
  const auto top = bm25_top_k(index, "same", 3, [](std::string_view) { return true; });
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].id, "aa");
  EXPECT_EQ(top[1].id, "ab");
  EXPECT_EQ(top[2].id, "abc");
  EXPECT_EQ(top[0].score, top[2].score);

  // A refused best candidate lets the next equal one in.
  const auto no_ab = bm25_top_k(index, "same", 3, [](std::string_view id) { return id != "ab"; });
  ASSERT_EQ(no_ab.size(), 3u);
  EXPECT_EQ(no_ab[1].id, "abc");
  EXPECT_EQ(no_ab[2].id, "b");
}

// Hand-computed: N = 2, L = 5, avgdl = 2.5; "cat" in one document (tf 2,
// dl 3): idf = ln((2 - 1 + 0.5) / 1.5 + 1) = ln 2; a = 4.4, b = (3 * 0.75 /
// 2.5 + 0.25) * 1.2 + 2 = 3.38.
TEST(Bm25, ScoreOfOneDocumentByHand) {
  TextIdx index;
  index.add("d1", "cat cat dog");
  index.add("d2", "dog bird");
  const auto top = bm25_top_k(index, "cat", 10, [](std::string_view) { return true; });
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].id, "d1");
  // ln 2 * 4.4 / 3.38 is about 0.9023.
  EXPECT_NEAR(top[0].score, std::log(2.0) * 4.4 / 3.38, 1e-6);
}

TEST(Bm25, FloatTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negative NaN sorts below -inf, -0.0 sorts below 0.0, and positive NaN sorts above inf.
  // float_total_cmp must return -1, 0 or 1 to match the positions in this list.
  const std::vector<float> ascending = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(float_total_cmp(ascending[i], ascending[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << " " << j;
}

}  // namespace bm25_test
}  // namespace
}  // namespace vorlakdb::search
