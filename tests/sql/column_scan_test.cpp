// Scans that decode only the columns a statement reads: the columns worked
// out at resolution, the rows and counts such scans give in both storage
// states (the delta, and segments after a checkpoint and reopen), and
// payloads laid out by an older schema.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/parser.h"
#include "sql/resolve.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace column_scan_test {

using Rows = std::vector<std::string>;
using Names = std::vector<std::string>;

// t: implicit ids r1..r6 with text, int and NULL values; u: two rows.
class ColumnScanTest : public ::testing::Test {
 protected:
  void SetUp() override { fill(); }

  void fill() {
    db_.exec({
        "CREATE TABLE t (a text, b int64, c text, d int64)",
        "CREATE TABLE u (k text, w int64)",
        "INSERT INTO t (id, a, b, c, d) VALUES ('r1', 'x', 1, 'one', 10), ('r2', 'y', NULL, 'two', 20), "
        "('r3', 'x', 3, NULL, 30), ('r4', 'zz', 4, 'four', NULL), ('r5', NULL, 5, 'five', 50), "
        "('r6', 'y', 6, 'six', 60)",
        "INSERT INTO u (id, k, w) VALUES ('u1', 'x', 100), ('u2', 'y', 200)",
    });
  }

  // The read columns resolution gives each table of `sql`.
  std::vector<std::optional<Names>> read_columns(const char* sql) {
    statement_ = sql::parser::parse_sql(sql);
    const sql::ast::SelectStmt& select = *std::get<sql::ast::Statement::Select>(statement_.v).body;
    const sql::exec::ResolvedQuery query = sql::exec::resolve_query(db_.db(), select);
    std::vector<std::optional<Names>> out;
    for (const sql::exec::TableCtx& table : query.tables) out.push_back(table.read_columns);
    return out;
  }

  void reopen_checkpointed() {
    db_.db().checkpoint();
    db_.fixture().reopen(fast_options());
  }

  SqlDb db_{fast_options()};
  sql::ast::Statement statement_;
};

TEST_F(ColumnScanTest, ResolutionNotesTheColumnsEachTableReads) {
  struct Case {
    const char* sql;
    std::vector<std::optional<Names>> expected;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b > 1 ORDER BY c", {Names{"a", "b", "c"}}},
      {"SELECT COUNT(*) FROM t", {Names{}}},
      {"SELECT c, COUNT(d), COUNT(DISTINCT a) FROM t GROUP BY c HAVING MAX(b) > 2", {Names{"a", "b", "c", "d"}}},
      {"SELECT id, a FROM t WHERE a IN ('x') OR NOT (d IS NULL)", {Names{"a", "d", "id"}}},
      {"SELECT t.a, w FROM t JOIN u ON u.k = t.a WHERE u.w > 1", {Names{"a"}, Names{"k", "w"}}},
      // An ORDER BY alias reads what its item reads.
      {"SELECT a AS z FROM t ORDER BY z", {Names{"a"}}},
      {"SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY n DESC, a", {Names{"a"}}},
      {"SELECT a AS b FROM t ORDER BY b", {Names{"a", "b"}}},
      // Everything is read for *, and when a name is neither a column nor an alias.
      {"SELECT * FROM t WHERE b = 1", {std::nullopt}},
      {"SELECT a AS z FROM t ORDER BY t.z", {std::nullopt}},
      {"SELECT t.a FROM t JOIN u ON u.k = t.a ORDER BY nope", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_columns(c.sql), c.expected) << c.sql;
}

// Every shape of single-table read in both states: the rows must be those
// of a whole decode (absent columns read as NULL, the implicit id as the
// record id, conditions on columns the output does not show).
TEST_F(ColumnScanTest, PartialReadsGiveTheRowsOfWholeRecords) {
  struct Case {
    const char* sql;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"SELECT c FROM t WHERE b >= 3 AND b < 6", {"NULL", "'four'", "'five'"}},
      {"SELECT id FROM t WHERE a = 'y'", {"'r2'", "'r6'"}},
      {"SELECT id, d FROM t WHERE b IS NULL", {"'r2'|20"}},
      {"SELECT a FROM t WHERE c IN ('six', 'one') ORDER BY a, id", {"'x'", "'y'"}},
      {"SELECT c FROM t WHERE a <> 'x' ORDER BY d DESC", {"'six'", "'two'", "'four'"}},
      {"SELECT b FROM t LIMIT 2", {"1", "NULL"}},
      {"SELECT COUNT(*) FROM t", {"6"}},
      {"SELECT COUNT(*), COUNT(b), COUNT(DISTINCT a) FROM t WHERE d > 10", {"4|3|2"}},
      {"SELECT a, COUNT(*), SUM(d) FROM t GROUP BY a ORDER BY a", {"NULL|1|50", "'x'|2|40", "'y'|2|80", "'zz'|1|NULL"}},
      {"SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY n DESC, a", {"'x'|2", "'y'|2", "NULL|1", "'zz'|1"}},
      {"SELECT t.id, u.w FROM t JOIN u ON u.k = t.a ORDER BY t.id", {"'r1'|100", "'r2'|200", "'r3'|100", "'r6'|200"}},
  };
  for (const bool checkpointed : {false, true}) {
    if (checkpointed) reopen_checkpointed();
    for (const Case& c : cases) EXPECT_EQ(db_.rows(c.sql), c.expected) << c.sql << " checkpointed " << checkpointed;
  }
}

// COUNT(*) counts the versions a snapshot sees: updated rows once, deleted
// rows not at all, in the delta and in segments with a delta on top.
TEST_F(ColumnScanTest, CountOfAllRowsCountsVisibleVersions) {
  db_.exec({"UPDATE t SET b = 7 WHERE id = 'r1'", "DELETE FROM t WHERE id = 'r2'"});
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM t"), (Rows{"5"}));
  reopen_checkpointed();
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM t"), (Rows{"5"}));
  db_.exec({"DELETE FROM t WHERE id = 'r3'", "UPDATE t SET c = 'x' WHERE id = 'r4'",
            "INSERT INTO t (id, a) VALUES ('r7', 'q')"});
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM t"), (Rows{"5"}));
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM t WHERE b IS NULL"), (Rows{"1"}));
  sql::exec::driver_stats() = {};
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM t"), (Rows{"5"}));
  EXPECT_EQ(sql::exec::driver_stats().scanned_rows, 5u);
}

// Rows written before ADD COLUMN lack the column: they do not have the
// schema's layout and must still read the new column as NULL and the
// others by name, before and after a checkpoint.
TEST_F(ColumnScanTest, RowsOfAnOlderLayoutReadByName) {
  db_.exec({"ALTER TABLE t ADD COLUMN e int64",
            "INSERT INTO t (id, a, b, c, d, e) VALUES ('r7', 'x', 7, 'seven', 70, 700)"});
  for (const bool checkpointed : {false, true}) {
    if (checkpointed) reopen_checkpointed();
    EXPECT_EQ(db_.rows("SELECT id, c, e FROM t WHERE a = 'x'"),
              (Rows{"'r1'|'one'|NULL", "'r3'|NULL|NULL", "'r7'|'seven'|700"}))
        << checkpointed;
    EXPECT_EQ(db_.rows("SELECT COUNT(e), COUNT(*) FROM t WHERE d >= 30"), (Rows{"1|4"})) << checkpointed;
    EXPECT_EQ(db_.rows("SELECT id FROM t WHERE e IS NOT NULL"), (Rows{"'r7'"})) << checkpointed;
  }
}

}  // namespace column_scan_test
}  // namespace
}  // namespace vorlakdb::testing
