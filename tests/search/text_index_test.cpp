#include "search/text_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "search/text_run.h"
#include "search/tokenizer.h"
#include "storage/paged/external_sort.h"
#include "support/temp_dir.h"

namespace vorlakdb::search {
namespace {
namespace text_index_test {

uint32_t tf_of(const TextIdx& index, const std::string& term, const std::string& id) {
  return index.live().term_frequency(term, id);
}

// An index whose earlier versions live outside the live delta: one document
// ("base", "alpha beta gamma") frozen away.
TextIdx index_with_frozen_base() {
  TextIdx index;
  index.add("base", "alpha beta gamma");
  EXPECT_NE(index.freeze(7), nullptr);
  return index;
}

TEST(TextIdxDelta, AddCountsTokensAndFrequencies) {
  TextIdx index;
  index.add("d1", "Hello, World! hello");
  EXPECT_EQ(index.live().doc_length("d1"), 3u);
  EXPECT_EQ(tf_of(index, "hello", "d1"), 2u);
  EXPECT_EQ(tf_of(index, "world", "d1"), 1u);
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 3u);

  // A text of one-letter words is no document.
  index.add("d2", "a b c d");
  EXPECT_FALSE(index.live().doc_length("d2").has_value());
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 3u);
}

// Tokens handed over ready-made index like the text they came from: the
// same lengths, frequencies, counts and memory estimate. A document with
// many new terms makes the term map grow while its postings are being
// found, and a document indexed again (not fresh) takes the other path.
TEST(TextIdxDelta, ReadyTokensIndexLikeTheirText) {
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "t" + std::to_string(i % 1700) + " ";
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"d1", "Hello, World! hello"}, {"d2", wide}, {"d3", "a b"}, {"d1", "world peace hello hello"},
      {"d4", "t5 t5 zeta"},
  };
  TextIdx by_text;
  TextIdx by_tokens;
  text::TokenBatch batch;
  for (const auto& [id, text] : docs) batch.add(text);
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& [id, text] = docs[i];
    if (i == 3) {  // d1 again: its earlier version goes first
      by_text.remove(id, docs[0].second);
      by_tokens.remove(id, docs[0].second);
    }
    by_text.add(id, text);
    by_tokens.add_tokens(id, batch.text(i));
  }
  EXPECT_EQ(by_tokens.doc_count(), 3u);  // "a b" is no document
  EXPECT_EQ(by_tokens.doc_count(), by_text.doc_count());
  EXPECT_EQ(by_tokens.total_len(), by_text.total_len());
  EXPECT_EQ(by_tokens.delta_memory_bytes(), by_text.delta_memory_bytes());
  EXPECT_EQ(by_tokens.delta_memory_bytes(), text_delta_memory_walk(by_tokens.live()));
  for (const char* id : {"d1", "d2", "d3", "d4"}) EXPECT_EQ(by_tokens.live().doc_length(id), by_text.live().doc_length(id)) << id;
  EXPECT_EQ(by_tokens.live().doc_length("d2"), 3000u);
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"hello", "d1"}, {"world", "d1"}, {"peace", "d1"}, {"t0", "d2"}, {"t1299", "d2"},
      {"t1699", "d2"}, {"t5", "d2"}, {"t5", "d4"}, {"zeta", "d4"}, {"zeta", "d2"},
  };
  for (const auto& [term, id] : probes) {
    EXPECT_EQ(by_tokens.live().term_frequency(term, id), by_text.live().term_frequency(term, id)) << term << " " << id;
  }
  EXPECT_EQ(by_tokens.live().term_frequency("hello", "d1"), 2u);
  EXPECT_EQ(by_tokens.live().term_frequency("t0", "d2"), 2u);
  EXPECT_EQ(by_tokens.live().term_frequency("t1699", "d2"), 1u);
  EXPECT_EQ(by_tokens.live().term_frequency("t5", "d4"), 2u);
  EXPECT_EQ(by_tokens.live().postings().size(), by_text.live().postings().size());
}

TEST(TextIdxDelta, MemoryEstimate) {
  TextIdx index;
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
  index.add("d1", "ab");
  EXPECT_EQ(index.delta_memory_bytes(), (96u + 2 + 56 + 2) + (48 + 2));
  index.remove("d1", "ab");
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
}

TEST(TextIdxDelta, RemoveOfALiveVersionLeavesNoTrace) {
  TextIdx index = index_with_frozen_base();
  const uint64_t docs = index.doc_count();
  const uint64_t len = index.total_len();
  index.add("d1", "one two two three");
  index.remove("d1", "one two two three");
  EXPECT_TRUE(index.live().empty());
  EXPECT_EQ(index.added_len(), 0u);
  EXPECT_EQ(index.removed_len(), 0u);
  EXPECT_EQ(index.doc_count(), docs);
  EXPECT_EQ(index.total_len(), len);
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
}

TEST(TextIdxDelta, ReplacingAnOlderVersionMarksItOnce) {
  TextIdx index = index_with_frozen_base();
  ASSERT_EQ(index.doc_count(), 1u);
  ASSERT_EQ(index.total_len(), 3u);

  // First update: the frozen version gets a removal mark and tombstones.
  index.remove("base", "alpha beta gamma");
  index.add("base", "beta delta");
  EXPECT_EQ(index.live().removed_count(), 1u);
  EXPECT_EQ(index.removed_len(), 3u);
  for (const char* term : {"alpha", "beta", "gamma"})
    EXPECT_TRUE(index.live().has_tombstone(term, "base")) << term;
  // A shared term holds both a tombstone and a live posting.
  EXPECT_EQ(tf_of(index, "beta", "base"), 1u);
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 2u);

  // Second update: the live version goes, the mark stays as it was.
  index.remove("base", "beta delta");
  index.add("base", "epsilon zeta eta theta");
  EXPECT_EQ(index.live().removed_count(), 1u);
  EXPECT_EQ(index.removed_len(), 3u);
  EXPECT_EQ(tf_of(index, "beta", "base"), 0u);
  EXPECT_FALSE(index.live().has_term("delta"));
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 4u);
  EXPECT_EQ(index.delta_memory_bytes(), text_delta_memory_walk(index.live()));
}

TEST(TextIdxDelta, RemovalsThatChangeNothing) {
  // Without runs or a frozen delta there is nothing to mark.
  TextIdx empty;
  empty.remove("x", "some words here");
  EXPECT_TRUE(empty.live().empty());

  // An old version without tokens was never indexed.
  TextIdx index = index_with_frozen_base();
  index.remove("x", "a b - c");
  EXPECT_TRUE(index.live().empty());
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
}

TEST(TextIdxDelta, DocumentCountSaturates) {
  TextIdx index = index_with_frozen_base();  // base_docs 1
  index.remove("x1", "words one");
  index.remove("x2", "words two");
  index.remove("x3", "words three");
  index.add("n1", "new doc");
  EXPECT_EQ(index.live().removed_count(), 3u);
  EXPECT_EQ(index.doc_count(), 1u);  // saturating(1 - 3) + 1
  // removed_len 6 exceeds base_len 3: the total is the added length.
  EXPECT_EQ(index.total_len(), 2u);
}

TEST(TextIdxFreeze, FreezeMovesTheDeltaAndKeepsItUntilCleared) {
  TextIdx index;
  EXPECT_EQ(index.freeze(1), nullptr);  // nothing to freeze

  index.add("a1", "red green");
  index.add("a2", "green blue blue");
  const auto frozen = index.freeze(42);
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(frozen->generation, 42u);
  EXPECT_EQ(frozen->doc_count, 2u);
  EXPECT_EQ(frozen->total_len, 5u);
  EXPECT_EQ(frozen->delta.term_frequency("blue", "a2"), 2u);
  EXPECT_TRUE(index.live().empty());
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
  EXPECT_EQ(index.base_docs(), 2u);
  EXPECT_EQ(index.base_len(), 5u);
  EXPECT_EQ(index.doc_count(), 2u);

  // While a frozen delta is pending, freezing hands it back untouched.
  index.add("a3", "yellow");
  EXPECT_EQ(index.freeze(50), frozen);
  EXPECT_TRUE(index.live().doc_length("a3").has_value());

  // Only the very object clears it.
  auto look_alike = std::make_shared<const FrozenTextDelta>(*frozen);
  index.clear_frozen(look_alike);
  EXPECT_EQ(index.frozen(), frozen);
  index.clear_frozen(frozen);
  EXPECT_EQ(index.frozen(), nullptr);
}

TEST(TextIdxFreeze, FreezeDeltaFoldsCounts) {
  TextIdx index = index_with_frozen_base();
  index.remove("base", "alpha beta gamma");
  index.add("base", "one two");
  index.add("other", "three four five");
  ASSERT_EQ(index.doc_count(), 2u);
  ASSERT_EQ(index.total_len(), 5u);
  index.freeze_delta(99);
  EXPECT_EQ(index.generation(), 99u);
  EXPECT_EQ(index.base_docs(), 2u);
  EXPECT_EQ(index.base_len(), 5u);
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.total_len(), 5u);
  EXPECT_TRUE(index.live().empty());
  EXPECT_EQ(index.added_len(), 0u);
  EXPECT_EQ(index.removed_len(), 0u);
  EXPECT_EQ(index.frozen(), nullptr);
  EXPECT_EQ(index.delta_memory_bytes(), 0u);
}

// The running memory estimate always equals a walk of the maps, through any
// mix of commits (remove the old version, add the new one) and freezes.
TEST(TextIdxDelta, RunningMemoryEstimateMatchesTheWalk) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"ab", "cd", "ef", "gh", "ijk", "lmno", "\u00E9t\u00E9", "x"};
  auto random_text = [&] {
    std::string text;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
    return text;
  };
  TextIdx index;
  std::vector<std::optional<std::string>> current(20);
  for (int step = 0; step < 2000; ++step) {
    const size_t doc = rng() % current.size();
    const std::string id = "doc" + std::to_string(doc);
    if (current[doc]) index.remove(id, *current[doc]);
    if (rng() % 4 == 0) {
      current[doc].reset();
    } else {
      current[doc] = random_text();
      index.add(id, *current[doc]);
    }
    if (step % 300 == 299) {
      if (const auto f = index.freeze(static_cast<uint64_t>(step))) index.clear_frozen(f);
    }
    ASSERT_EQ(index.delta_memory_bytes(), text_delta_memory_walk(index.live())) << "step " << step;
  }
}

// The delta writer emits entries in run order itself; its file must be the
// one an external sort of the delta's entries gives, byte for byte. The
// delta mixes what the order depends on: ids replaced under a frozen base
// (tombstone and live entry under one key), terms with only tombstones or
// only postings, terms of equal length, ids with bytes above 0x7F, ids
// arriving out of order, and enough entries for several pages.
TEST(TextIdxDelta, DeltaRunMatchesAnExternalSortOfItsEntries) {
  vorlakdb::testing::TempDir dir;
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"ab", "ba", "abc", "zz", "\u00E9t\u00E9", "qrst", "mm", "k9"};
  auto random_text = [&] {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
    return text;
  };
  auto id_of = [](size_t doc) {
    return (doc % 3 == 0 ? std::string("\xC3\xA9") : std::string("r")) + std::to_string(doc * 7919 % 1000);
  };

  TextIdx index;
  std::vector<std::optional<std::string>> current(400);
  auto commit = [&](size_t doc, bool keep) {
    if (current[doc]) index.remove(id_of(doc), *current[doc]);
    current[doc].reset();
    if (keep) {
      current[doc] = random_text();
      index.add(id_of(doc), *current[doc]);
    }
  };
  for (size_t doc = 0; doc < current.size(); ++doc) commit(doc, true);
  ASSERT_NE(index.freeze(2), nullptr);
  for (int step = 0; step < 600; ++step) commit(rng() % current.size(), rng() % 5 != 0);
  ASSERT_NE(index.live().removed_count(), 0u);
  ASSERT_FALSE(index.live().tombstones().empty());

  const std::string ordered = dir.file("ordered.run");
  index.write_delta_paged(ordered, dir.file("spill"), 9, 1 << 20);

  const std::string sorted = dir.file("sorted.run");
  paged::ExternalPagedWriter writer(sorted, dir.file("spill"), 9, 4096);
  writer.add(text::kRunMarkerKey, text::kRunMarkerValue);
  text::add_delta_entries(writer, index.live(), 9);
  writer.finish();

  const std::string expected = vorlakdb::testing::read_file(sorted);
  ASSERT_GT(expected.size(), 3u * 4096);
  EXPECT_TRUE(vorlakdb::testing::read_file(ordered) == expected);
}

}  // namespace text_index_test
}  // namespace
}  // namespace vorlakdb::search
