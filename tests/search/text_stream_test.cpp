#include "search/text_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "search/text_index.h"
#include "search/text_run.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::search::text {
namespace {
namespace text_stream_test {

using Got = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;  // id, tf, dl

class TermStreamTest : public ::testing::Test {
 protected:
  // Writes `delta` as a run stamped `generation` and appends it to `index`.
  void add_run(TextIdx& index, const TextDelta& delta, uint64_t generation) {
    const std::string name = "run" + std::to_string(++runs_) + ".run";
    write_delta_run(delta, dir_.file(name), dir_.file("spill"), generation, 1 << 20);
    index.append_run(TextRun{{name, 0, 0, generation}, paged::PagedIndex::open(dir_.file(name))});
  }
  // Writes the index's live delta as a run, as a close does.
  void flush_live(TextIdx& index, uint64_t generation) {
    // Through a copy, which must carry the ids over on its own.
    const TextDelta delta = copy(index.live());
    add_run(index, delta, generation);
    index.freeze_delta(generation);
  }
  static TextDelta copy(const TextDelta& d) { return d; }

  static Got drain(const TextIdx& index, const std::string& term) {
    Got got;
    TermStream stream(index, term);
    while (const auto p = stream.next()) got.emplace_back(std::string(p->id), p->tf, p->doc_len);
    return got;
  }

  vorlakdb::testing::TempDir dir_;
  int runs_ = 0;
};

TEST_F(TermStreamTest, PrecedenceOfTheSources) {
  struct Case {
    const char* name;
    std::function<void(TextIdx&)> build;
    std::string term;
    Got expected;
  };
  const std::vector<Case> cases = {
      {"absent everywhere",
       [&](TextIdx& x) {
         x.add("r1", "other words");
         flush_live(x, 1);
         x.add("r2", "more words");
       },
       "term", {}},
      {"all three layers merge in id order",
       [&](TextIdx& x) {
         x.add("abc", "term term zz");
         flush_live(x, 1);
         x.add("b", "term");
         ASSERT_NE(x.freeze(2), nullptr);
         x.add("ab", "term yy");
       },
       "term", {{"ab", 1, 2}, {"abc", 2, 3}, {"b", 1, 1}}},
      {"live removal mark hides the run posting",
       [&](TextIdx& x) {
         x.add("r1", "term here");
         flush_live(x, 1);
         x.remove("r1", "term here");
         x.add("r1", "here only");
       },
       "term", {}},
      {"live update keeping the term wins over the run",
       [&](TextIdx& x) {
         x.add("r1", "term here");
         flush_live(x, 1);
         x.remove("r1", "term here");
         x.add("r1", "term term and more");
       },
       "term", {{"r1", 2, 4}}},
      {"newer run tombstone beats older run, whatever the run order",
       [&](TextIdx& x) {
         TextIdx older;  // r1 live with the term
         older.add("r1", "term");
         TextIdx newer;  // r1's version removed: a mark and a tombstone only
         newer.add("zz", "other");
         ASSERT_NE(newer.freeze(1), nullptr);
         newer.remove("r1", "term");
         add_run(x, newer.live(), 2);
         add_run(x, older.live(), 1);
       },
       "term", {}},
      {"newer run live entry beats older run",
       [&](TextIdx& x) {
         x.add("r1", "term");
         flush_live(x, 1);
         x.remove("r1", "term");
         x.add("r1", "term term term xx yy");
         flush_live(x, 2);
       },
       "term", {{"r1", 3, 5}}},
      {"tombstone and live entry in one run give the live posting once",
       [&](TextIdx& x) {
         x.add("r1", "term");
         ASSERT_NE(x.freeze(1), nullptr);
         x.remove("r1", "term");
         x.add("r1", "term again");
         flush_live(x, 2);
       },
       "term", {{"r1", 1, 2}}},
      {"frozen posting with the frozen delta's removal mark",
       [&](TextIdx& x) {
         x.add("r1", "term");
         flush_live(x, 1);
         x.remove("r1", "term");
         x.add("r1", "term term zz");
         ASSERT_NE(x.freeze(2), nullptr);
       },
       "term", {{"r1", 2, 3}}},
      {"frozen removal mark hides the run posting",
       [&](TextIdx& x) {
         x.add("r1", "term");
         flush_live(x, 1);
         x.remove("r1", "term");
         ASSERT_NE(x.freeze(2), nullptr);
       },
       "term", {}},
      {"live update of a frozen document keeping the term",
       [&](TextIdx& x) {
         x.add("r1", "term");
         ASSERT_NE(x.freeze(1), nullptr);
         x.remove("r1", "term");
         x.add("r1", "term xx");
       },
       "term", {{"r1", 1, 2}}},
      {"live update of a frozen document dropping the term",
       [&](TextIdx& x) {
         x.add("r1", "term");
         x.add("r2", "term");
         ASSERT_NE(x.freeze(1), nullptr);
         x.remove("r1", "term");
         x.add("r1", "xx");
       },
       "term", {{"r2", 1, 1}}},
      {"deletion in the live delta of a run document",
       [&](TextIdx& x) {
         x.add("r1", "term");
         x.add("r2", "term");
         x.add("r3", "term");
         flush_live(x, 1);
         x.remove("r2", "term");
       },
       "term", {{"r1", 1, 1}, {"r3", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextIdx index;
    c.build(index);
    EXPECT_EQ(drain(index, c.term), c.expected);
  }
}

// The live delta's postings, read through term streams, against a plain
// model, through long runs of inserts, updates and deletes: ids arriving in
// ascending order and in scattered order, documents whose postings pile up
// far beyond a term's unsorted tail, and deletes that leave most of a
// term's entries erased.
TEST_F(TermStreamTest, LiveDeltaPostingsFollowAModel) {
  struct Case {
    const char* name;
    std::function<std::string(size_t)> id_of;
    int delete_percent;
  };
  const std::vector<Case> cases = {
      {"ascending ids", [](size_t d) { return "id" + std::to_string(100000 + d); }, 20},
      {"scattered ids", [](size_t d) { return "s" + std::to_string(d * 7919 % 1009); }, 20},
      {"scattered ids, mostly deleted", [](size_t d) { return std::to_string(d * 31 % 997); }, 70},
  };
  const std::vector<std::string> words = {"aa", "bb", "cc", "dd", "ee", "ff"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    TextIdx index;
    std::map<size_t, std::string> current;  // doc -> text
    auto commit = [&](size_t doc, bool keep) {
      const auto old = current.find(doc);
      if (old != current.end()) {
        index.remove(c.id_of(doc), old->second);
        current.erase(old);
      }
      if (!keep) return;
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
      index.add(c.id_of(doc), text);
      current[doc] = text;
    };
    // Inserts first (as new records arrive), then a mix of changes.
    for (size_t doc = 0; doc < 600; ++doc) commit(doc, true);
    for (int step = 0; step < 3000; ++step)
      commit(rng() % 600, static_cast<int>(rng() % 100) >= c.delete_percent);

    for (const std::string& term : words) {
      std::map<std::string, std::pair<uint32_t, uint32_t>> model;  // id -> tf, length
      for (const auto& [doc, text] : current) {
        uint32_t tf = 0, len = 0;
        for (size_t at = 0; at < text.size(); at += 3, ++len) tf += text.compare(at, 2, term) == 0;
        if (tf != 0) model[c.id_of(doc)] = {tf, len};
      }
      Got expected;
      for (const auto& [id, v] : model) expected.emplace_back(id, v.first, v.second);
      EXPECT_EQ(drain(index, term), expected) << term;
    }
    EXPECT_EQ(index.doc_count(), current.size());
    EXPECT_EQ(index.delta_memory_bytes(), text_delta_memory_walk(index.live()));
  }
}

// Runs whose key range cannot hold the term get no cursor, so a damaged page
// elsewhere is never read.
TEST_F(TermStreamTest, RunsOutsideTheTermAreNotRead) {
  TextIdx index;
  index.add("r1", "bb");
  flush_live(index, 1);
  // Damage the run's only page: any read of it fails its CRC.
  const std::string path = dir_.file("run1.run");
  std::string bytes = vorlakdb::testing::read_file(path);
  const paged::PageView page = index.runs()[0].index->page(0);
  bytes[static_cast<size_t>(page.data_offset) + 1] ^= 1;
  vorlakdb::testing::write_file(dir_.file("damaged.run"), bytes);
  TextIdx damaged;
  damaged.append_run(TextRun{{"damaged.run", 0, 0, 1}, paged::PagedIndex::open(dir_.file("damaged.run"))});

  // "zzzz" sorts after every key of the run (its prefix carries length 4).
  EXPECT_TRUE(drain(damaged, "zzzz").empty());
  EXPECT_THROW(drain(damaged, "bb"), Error);
}

}  // namespace text_stream_test
}  // namespace
}  // namespace vorlakdb::search::text
