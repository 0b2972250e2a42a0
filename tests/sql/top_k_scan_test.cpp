// ORDER BY ... LIMIT over one scanned table decodes a row's other columns
// only when the row enters the top: it must give the rows, in the order,
// of the full sort cut to the window, ties (kept in scan order), NULLs,
// NaN and both zeros included, over checkpointed and delta rows alike and
// with batches much smaller than the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace top_k_scan_test {

using Rows = std::vector<std::string>;

class TopKScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::DbOptions options = fast_options();
    options.memory.scan_batch_rows = 16;
    db_.emplace(options);
    db_->exec({"CREATE TABLE t (k int64, f float64, s text, pad text)"});
    // 240 rows, checkpointed; then 80 more, some of the first changed or
    // deleted, in the delta.
    insert(0, 240);
    db_->db().checkpoint();
    insert(240, 320);
    db_->exec({"UPDATE t SET k = 99 WHERE k = 4", "DELETE FROM t WHERE k = 7",
               "UPDATE t SET s = 'Zed' WHERE f < -1"});
  }

  void insert(int from, int to) {
    static const char* kTexts[] = {"apple", "Apple", "banana", "éclair", "Zebra", "b", ""};
    std::string sql = "INSERT INTO t (id, k, f, s, pad) VALUES ";
    for (int i = from; i < to; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "r%03d", (i * 37) % 320);
      const std::string k = i % 17 == 0 ? "NULL" : std::to_string((i * 7) % 13);
      std::string f;
      switch (i % 9) {
        case 0: f = "NULL"; break;
        case 1: f = "0.0"; break;
        case 2: f = "-0.0"; break;
        case 3: f = "2.5"; break;
        case 4: f = "-3.25"; break;
        default: f = std::to_string((i % 23) - 11) + ".5"; break;
      }
      const std::string s = i % 11 == 0 ? "NULL" : std::string("'") + kTexts[i % 7] + "'";
      if (i > from) sql += ", ";
      sql += std::string("('") + id + "', " + k + ", " + f + ", " + s + ", 'pad" + std::to_string(i) + "')";
    }
    db_->exec({sql});
  }

  std::optional<SqlDb> db_;
};

TEST_F(TopKScanTest, WindowsOfTheFullSort) {
  const std::vector<std::string> orders = {
      "k", "k DESC", "f", "f DESC, k", "s", "s COLLATE binary DESC", "k, s DESC", "id DESC", "pad", "k, f, id",
  };
  const std::vector<std::string> wheres = {"", " WHERE k > 3", " WHERE f <> 2.5 OR s = 'b'", " WHERE s IS NULL"};
  struct Window {
    uint64_t limit;
    uint64_t offset;
  };
  const std::vector<Window> windows = {{1, 0}, {10, 0}, {7, 5}, {0, 3}, {3, 200}, {500, 0}, {40, 1}};
  for (const std::string& order : orders) {
    for (const std::string& where : wheres) {
      const std::string base = "SELECT id, k, f, s FROM t" + where + " ORDER BY " + order;
      const Rows all = db_->rows(base);
      for (const Window& w : windows) {
        const std::string sql =
            base + " LIMIT " + std::to_string(w.limit) + " OFFSET " + std::to_string(w.offset);
        Rows expected;
        for (uint64_t i = w.offset; i < all.size() && i < w.offset + w.limit; ++i) expected.push_back(all[i]);
        EXPECT_EQ(db_->rows(sql), expected) << sql;
        // SELECT * reads every column through the same scan.
        const std::string star = "SELECT *" + sql.substr(std::string("SELECT id, k, f, s").size());
        const Rows star_rows = db_->rows(star);
        ASSERT_EQ(star_rows.size(), expected.size()) << star;
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(star_rows[i].substr(0, expected[i].size()), expected[i]) << star << " row " << i;
        }
      }
    }
  }
}

TEST_F(TopKScanTest, ErrorsOfTheConditionsStillSurface) {
  // A condition that cannot be evaluated fails as it fails under the full
  // sort, whether or not its rows would enter the top.
  for (const char* where : {"s > 3", "1 = 'x'", "k > 'x' OR s = 'b'", "f = 'x' AND k > 2"}) {
    const std::string base = std::string("SELECT id FROM t WHERE ") + where + " ORDER BY k";
    const std::string error = db_->error(base);
    EXPECT_EQ(error.rfind("sql error: cannot compare ", 0), 0u) << error;
    EXPECT_EQ(db_->error(base + " LIMIT 2"), error) << where;
    EXPECT_EQ(db_->error("SELECT * FROM t WHERE " + std::string(where) + " ORDER BY f DESC LIMIT 1 OFFSET 4"),
              db_->error("SELECT * FROM t WHERE " + std::string(where) + " ORDER BY f DESC"))
        << where;
  }
}

}  // namespace top_k_scan_test
}  // namespace
}  // namespace vorlakdb::testing
