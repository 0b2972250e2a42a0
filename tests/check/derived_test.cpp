// The derived comparison's pair count and the walk it lets the check skip:
// the count of distinct live pairs of a secondary index must equal what
// `SecIdx::contains_pair` says of every stored pair, and an index whose
// pairs are not all canonical must still be walked and reported.
#include "check/derived.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"
#include "index/secondary_index.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/value_codec.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::check::logical {
namespace {
namespace derived_test {

using testing::TempDir;

std::string text_value(const std::string& s) {
  std::string out;
  value::encode_value(out, Value::text(s));
  return out;
}

db::SecPairMap pairs(std::initializer_list<std::pair<std::string, std::vector<std::string>>> list) {
  db::SecPairMap map;
  for (const auto& [value, ids] : list) {
    for (const std::string& id : ids) map[text_value(value)].insert(id);
  }
  return map;
}

// Builds the layers of one index: runs written from (inserts, deletes) at
// rising generations, then an optional frozen delta, then the live delta.
class IndexBuilder {
 public:
  explicit IndexBuilder(const TempDir& dir) : dir_(dir) {}

  IndexBuilder& run(const db::SecPairMap& inserts, const db::SecPairMap& deletes = {}) {
    const uint64_t generation = ++generation_;
    const std::string name = "run" + std::to_string(generation) + ".sidx.run";
    db::write_secondary_delta_run(dir_.path() + "/" + name, dir_.path(), generation, 1 << 20,
                                  inserts, deletes);
    db::SecRun run;
    run.meta.file = name;
    run.meta.generation = generation;
    run.index = paged::PagedIndex::open(dir_.path() + "/" + name);
    runs_.push_back(std::move(run));
    return *this;
  }

  // Changes applied to the live delta; `freeze` moves it into the frozen
  // slot at the next generation.
  IndexBuilder& live(std::function<void(db::SecIdx&)> change) {
    changes_.push_back(std::move(change));
    return *this;
  }
  IndexBuilder& freeze() {
    changes_.push_back([this](db::SecIdx& index) { index.freeze(++generation_); });
    return *this;
  }

  db::SecIdx build() {
    db::SecIdx index = runs_.empty() ? db::SecIdx::resident({})
                                     : db::SecIdx::paged_runs(generation_, std::move(runs_));
    for (const auto& change : changes_) change(index);
    return index;
  }

 private:
  const TempDir& dir_;
  uint64_t generation_ = 0;
  std::vector<db::SecRun> runs_;
  std::vector<std::function<void(db::SecIdx&)>> changes_;
};

// What the walk would confirm: every distinct stored pair that
// `contains_pair` answers true for.
uint64_t confirmed_pairs(const db::SecIdx& index) {
  std::set<std::pair<std::string, std::string>> stored;
  for (const db::SecRun& run : index.runs()) {
    run.index->scan([&](std::string_view key, std::string_view) {
      if (key == db::kSecondaryRunMarkerKey) return;
      const db::SecPairParts parts = db::secondary_pair_parts(key);
      stored.emplace(parts.value, parts.id);
    });
  }
  auto add = [&](const db::SecPairMap& map) {
    for (const auto& [value, ids] : map) {
      for (const std::string& id : ids) stored.emplace(value, id);
    }
  };
  add(index.inserts());
  if (index.frozen()) add(index.frozen()->inserts);
  uint64_t count = 0;
  for (const auto& [value, id] : stored) count += index.contains_pair(value, id) ? 1 : 0;
  return count;
}

TEST(CountLivePairsTest, CountsEachConfirmedPairOnce) {
  struct Case {
    const char* name;
    std::function<void(IndexBuilder&)> layers;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"no runs, empty deltas", [](IndexBuilder&) {}, 0},
      {"a run holding only the format marker", [](IndexBuilder& b) { b.run({}); }, 0},
      {"live additions only",
       [](IndexBuilder& b) {
         b.live([](db::SecIdx& i) {
           i.add_pair(text_value("x"), "a");
           i.add_pair(text_value("x"), "b");
           i.add_pair(text_value("yy"), "a");
         });
       },
       3},
      {"one run",
       [](IndexBuilder& b) { b.run(pairs({{"x", {"a", "b"}}, {"yy", {"c"}}, {"", {""}}})); }, 4},
      {"a pair in two runs and again in the live additions",
       [](IndexBuilder& b) {
         b.run(pairs({{"x", {"a", "b"}}}))
             .run(pairs({{"x", {"a"}}, {"z", {"c"}}}))
             .live([](db::SecIdx& i) { i.add_pair(text_value("x"), "a"); });
       },
       3},
      {"a newer run deletes pairs of an older one, at both ends of the key order",
       [](IndexBuilder& b) {
         b.run(pairs({{"a", {"1"}}, {"m", {"2"}}, {"zzz", {"3"}}}))
             .run({}, pairs({{"a", {"1"}}, {"zzz", {"3"}}}));
       },
       1},
      {"live removals shadow run pairs; a removed pair added back counts",
       [](IndexBuilder& b) {
         b.run(pairs({{"x", {"a", "b", "c"}}})).live([](db::SecIdx& i) {
           i.remove_pair(text_value("x"), "a");
           i.remove_pair(text_value("x"), "c");
           i.add_pair(text_value("x"), "c");
           i.add_pair(text_value("w"), "d");
         });
       },
       3},
      {"frozen additions and removals beside live ones",
       [](IndexBuilder& b) {
         b.run(pairs({{"x", {"a", "b"}}}))
             .live([](db::SecIdx& i) {
               i.remove_pair(text_value("x"), "b");
               i.add_pair(text_value("y"), "e");
               i.add_pair(text_value("x"), "f");
             })
             .freeze()
             .live([](db::SecIdx& i) {
               i.add_pair(text_value("y"), "e");
               i.add_pair(text_value("y"), "g");
               i.remove_pair(text_value("x"), "f");
             });
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IndexBuilder builder(dir);
    c.layers(builder);
    const db::SecIdx index = builder.build();
    EXPECT_EQ(count_live_pairs(index), c.expected);
    EXPECT_EQ(count_live_pairs(index), confirmed_pairs(index));
  }
}

TEST(CountLivePairsTest, PairEntryWithoutAStateThrows) {
  TempDir dir;
  const std::string path = dir.path() + "/bad.sidx.run";
  {
    paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
    writer.add(db::kSecondaryRunMarkerKey, db::kSecondaryRunMarkerValue);
    writer.add(db::secondary_pair_key(text_value("x"), "a"), "bad");
    writer.finish();
  }
  std::vector<db::SecRun> runs(1);
  runs[0].meta.file = "bad.sidx.run";
  runs[0].index = paged::PagedIndex::open(path);
  const db::SecIdx index = db::SecIdx::paged_runs(1, std::move(runs));
  EXPECT_THROW(count_live_pairs(index), Error);
}

// ---------------------------------------------------------------------------
// Through the whole check: pairs planted in the index itself and written as
// a run when the handle closes.

class NoncanonicalPairTest : public ::testing::Test {
 protected:
  NoncanonicalPairTest()
      : db_({testing::table("t", {testing::column("v", ColumnType::Text)}, {"v"})},
            testing::fast_options()) {
    testing::put_text(db_.db(), "t", "a", "x");
    testing::put_text(db_.db(), "t", "b", "y");
    testing::put_text(db_.db(), "t", "c", "z");
  }

  CheckReport checked() {
    db_.close();
    return check(db_.path());
  }

  testing::TestDb db_;
};

TEST_F(NoncanonicalPairTest, ExtraPairIsReported) {
  {
    auto state = db_.shared()->state.write();
    state->secondary.at({"t", "v"}).add_pair(text_value("x"), "ghost");
  }
  const CheckReport report = checked();
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "secondary index t.v contains a noncanonical pair for ghost; rebuild derived indexes"}));
}

TEST_F(NoncanonicalPairTest, MissingPairDoesNotHideAnExtraOne) {
  // As many distinct pairs as canonical rows: only the missing one shows
  // that the count proves nothing here.
  {
    auto state = db_.shared()->state.write();
    db::SecIdx& index = state->secondary.at({"t", "v"});
    index.remove_pair(text_value("y"), "b");
    index.add_pair(text_value("y"), "ghost");
  }
  const CheckReport report = checked();
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "secondary index t.v omits canonical row b; rebuild derived indexes",
                "secondary index t.v contains a noncanonical pair for ghost; rebuild derived indexes"}));
}

TEST_F(NoncanonicalPairTest, PairOfAnotherValueIsReported) {
  // The row's id is right, its value is not: the index holds a (value, id)
  // no canonical row carries, beside the right one.
  {
    auto state = db_.shared()->state.write();
    state->secondary.at({"t", "v"}).add_pair(text_value("old"), "a");
  }
  const CheckReport report = checked();
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "secondary index t.v contains a noncanonical pair for a; rebuild derived indexes"}));
}

TEST_F(NoncanonicalPairTest, PairStoredTwiceIsCanonical) {
  {
    auto state = db_.shared()->state.write();
    state->secondary.at({"t", "v"}).add_pair(text_value("x"), "a");
  }
  db_.reopen(testing::fast_options());
  {
    // A second run holds the same pair again.
    auto state = db_.shared()->state.write();
    state->secondary.at({"t", "v"}).add_pair(text_value("x"), "a");
  }
  const CheckReport report = checked();
  EXPECT_TRUE(report.ok());
  EXPECT_TRUE(report.warnings.empty());
}

}  // namespace derived_test
}  // namespace
}  // namespace vorlakdb::check::logical
