#include "search/text_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "search/text_index.h"
#include "search/text_run.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::search::text {
namespace {

using Got = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;  // id, tf, dl

class TermStreamTest : public ::testing::Test {
 protected:
  // Writes `maps` as a run stamped `generation` and appends it to `index`.
  void add_run(TextIdx& index, const TextDeltaMaps& maps, uint64_t generation) {
    const std::string name = "run" + std::to_string(++runs_) + ".run";
    write_delta_run(maps, dir_.file(name), dir_.file("spill"), generation, 1 << 20);
    index.append_run(TextRun{{name, 0, 0, generation}, paged::PagedIndex::open(dir_.file(name))});
  }
  // Writes the index's live delta as a run, as a close does.
  void flush_live(TextIdx& index, uint64_t generation) {
    const TextDeltaMaps maps = copy(index.live());
    add_run(index, maps, generation);
    index.freeze_delta(generation);
  }
  static TextDeltaMaps copy(const TextDeltaMaps& m) { return m; }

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
         TextDeltaMaps older;
         older.postings["term"]["r1"] = 1;
         older.doc_lengths["r1"] = 1;
         TextDeltaMaps newer;
         newer.removed.insert("r1");
         newer.removed_terms["term"].insert("r1");
         add_run(x, newer, 2);
         add_run(x, older, 1);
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

}  // namespace
}  // namespace vorlakdb::search::text
