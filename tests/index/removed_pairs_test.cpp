// The removed-pair log: which ids a lookup at an older snapshot gets, and
// what is pruned as pins go.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/removed_pairs.h"

namespace vorlakdb::db {
namespace {
namespace removed_pairs_test {

using Ids = std::vector<std::string>;

// Ids are filtered by commit version, continue after `after`, stop at the
// limit, and never leak across tables, columns or values, even where one
// value's bytes are a prefix of another's followed by an id.
TEST(RemovedPairLogTest, IdsRemovedAfterAVersion) {
  RemovedPairLog log;
  log.pinned(1);
  log.pinned(1);
  ASSERT_TRUE(log.wanted(2, 1));
  log.record("t", "k", "a", "x1", 2);
  log.record("t", "k", "a", "x3", 3);
  log.record("t", "k", "a", "x2", 4);
  log.record("t", "k", "ab", "x0", 4);   // value "ab", not "a" + id "bx0"
  log.record("t", "k2", "a", "y", 4);    // another column
  log.record("t2", "k", "a", "z", 4);    // another table
  log.record("t", "k", "a", "x1", 5);    // x1 removed again later

  struct Case {
    std::string value;
    uint64_t version;
    std::optional<std::string> after;
    size_t limit;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"a", 1, std::nullopt, 10, {"x1", "x2", "x3"}},
      {"a", 3, std::nullopt, 10, {"x1", "x2"}},
      {"a", 4, std::nullopt, 10, {"x1"}},
      {"a", 5, std::nullopt, 10, {}},
      {"a", 1, std::string("x1"), 10, {"x2", "x3"}},
      {"a", 1, std::string("x15"), 10, {"x2", "x3"}},
      {"a", 1, std::nullopt, 2, {"x1", "x2"}},
      {"a", 1, std::nullopt, 0, {}},
      {"ab", 1, std::nullopt, 10, {"x0"}},
      {"b", 1, std::nullopt, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log.ids_removed_after("t", "k", c.value, c.version, c.after, c.limit), c.expected)
        << c.value << " above " << c.version << " after " << c.after.value_or("-") << " limit "
        << c.limit;
  }
  EXPECT_EQ(log.ids_removed_after("t", "k2", "a", 1, std::nullopt, 10), Ids{"y"});
  EXPECT_EQ(log.ids_removed_after("t2", "k", "a", 1, std::nullopt, 10), Ids{"z"});
}

// Entries at or below the oldest pin go when pins are released; a pair
// recorded again keeps its newest version; with nothing pinned nothing
// stays, and a commit whose committer holds the only pin records nothing.
TEST(RemovedPairLogTest, PrunedAsPinsGo) {
  RemovedPairLog log;
  EXPECT_FALSE(log.wanted(5, 0));
  log.pinned(3);  // the committer's own
  EXPECT_FALSE(log.wanted(5, 1));
  EXPECT_TRUE(log.wanted(5, 0));
  log.pinned(3);
  log.pinned(3);  // two more at 3, then one at 6 (oldest still 3)
  log.pinned(3);
  log.record("t", "k", "v", "a", 4);
  log.record("t", "k", "v", "b", 5);
  log.record("t", "k", "v", "a", 7);
  log.record("t", "k", "v", "c", 8);
  EXPECT_EQ(log.size(), 3u);

  log.unpinned(3);  // the oldest is still 3
  EXPECT_EQ(log.size(), 3u);
  log.unpinned(6);  // now 6: b (5) goes, a stays at 7
  EXPECT_EQ(log.ids_removed_after("t", "k", "v", 6, std::nullopt, 10), (Ids{"a", "c"}));
  EXPECT_EQ(log.size(), 2u);
  log.unpinned(7);
  EXPECT_EQ(log.ids_removed_after("t", "k", "v", 0, std::nullopt, 10), Ids{"c"});
  log.unpinned(UINT64_MAX);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_FALSE(log.wanted(9, 0));
  // A recording that no pin needs is dropped at once.
  log.record("t", "k", "v", "d", 9);
  EXPECT_EQ(log.size(), 0u);
}

// An index installed with a commit's contents serves snapshots from that
// commit on; the barrier goes once no older snapshot is pinned.
TEST(RemovedPairLogTest, InstalledIndexBarrier) {
  RemovedPairLog log;
  EXPECT_TRUE(log.serves("t", "k", 0));
  log.pinned(4);
  log.index_installed("t", "k", 9);
  EXPECT_FALSE(log.serves("t", "k", 4));
  EXPECT_FALSE(log.serves("t", "k", 8));
  EXPECT_TRUE(log.serves("t", "k", 9));
  EXPECT_TRUE(log.serves("t", "k2", 4));
  EXPECT_TRUE(log.serves("t2", "k", 4));
  log.unpinned(UINT64_MAX);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.serves("t", "k", 4));
  // Installed with nothing older pinned: no barrier at all.
  log.index_installed("t", "k", 12);
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace removed_pairs_test
}  // namespace
}  // namespace vorlakdb::db
