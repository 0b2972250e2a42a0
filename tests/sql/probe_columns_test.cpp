// Equality lookups and index joins that decode only the columns a statement
// reads from the probed table: the rows they give are those a read of whole
// records gives, in the delta, after a checkpoint and reopen, after updates
// and deletes, and for rows of an older layout; and a join's probe of one
// value ends with the first page shorter than a batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/drivers.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace probe_columns_test {

using Rows = std::vector<std::string>;

// Replaces every "{p}" and "{d}" of `pattern` with the table names.
std::string on_tables(std::string pattern, const std::string& p, const std::string& d) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{p}", p}, {"{d}", d}}) {
    for (size_t at = pattern.find(from); at != std::string::npos; at = pattern.find(from, at)) {
      pattern.replace(at, from.size(), to);
    }
  }
  return pattern;
}

// pi/di: packages and their dependencies, with indexes on the columns the
// statements probe; pn/dn: the same rows without an index, which are
// joined by hashing and looked up by comparing stored values.
class ProbeColumnsTest : public ::testing::Test {
 protected:
  ProbeColumnsTest() : db_(options()) {}

  static db::DbOptions options() {
    db::DbOptions o = fast_options();
    // Small batches, so that a value's matches span several pages.
    o.memory.scan_batch_rows = 2;
    return o;
  }

  void SetUp() override {
    for (const auto& [p, d] : kPairs) {
      db_.exec({
          "CREATE TABLE " + p + " (name text, sec text, size int64)",
          "CREATE TABLE " + d + " (pkg text, dep text, kind text)",
          "INSERT INTO " + p +
              " (id, name, sec, size) VALUES ('p1', 'a', 'x', 1), ('p2', 'b', 'y', 2), ('p3', 'c', 'x', NULL), "
              "('p4', 'd', NULL, 4)",
          "INSERT INTO " + d +
              " (id, pkg, dep, kind) VALUES ('d1', 'p1', 'b', 'dep'), ('d2', 'p1', 'c', 'rec'), "
              "('d3', 'p2', 'zz', 'dep'), ('d4', 'p3', NULL, 'dep'), ('d5', 'p4', 'a', 'sug'), "
              "('d6', 'p2', 'b', 'rec'), ('d7', 'p4', 'b', 'dep'), ('d8', 'p2', 'a', 'sug')",
      });
    }
    db_.exec({"CREATE UNIQUE INDEX ON pi (name)", "CREATE INDEX ON pi (sec)", "CREATE INDEX ON di (dep)",
              "CREATE INDEX ON di (pkg)"});
  }

  // Each statement on the indexed tables gives the rows it gives on the
  // others.
  void expect_same_on_both(const std::string& stage) {
    for (const char* pattern : kStatements) {
      const std::string indexed = on_tables(pattern, "pi", "di");
      const Rows rows = db_.rows(indexed);
      EXPECT_EQ(rows, db_.rows(on_tables(pattern, "pn", "dn"))) << indexed << " " << stage;
    }
  }

  void reopen_checkpointed() {
    db_.db().checkpoint();
    db_.fixture().reopen(options());
  }

  static inline const std::vector<std::pair<std::string, std::string>> kPairs = {{"pi", "di"},
                                                                                  {"pn", "dn"}};
  static constexpr const char* kStatements[] = {
      "SELECT COUNT(*) FROM {d} d LEFT JOIN {p} p ON p.name = d.dep WHERE p.id IS NULL",
      "SELECT d.kind, COUNT(*), COUNT(DISTINCT p.sec) FROM {d} d JOIN {p} p ON p.name = d.dep GROUP BY d.kind "
      "ORDER BY d.kind",
      "SELECT p.name, d.id, d.kind FROM {p} p JOIN {d} d ON d.pkg = p.id WHERE p.name = 'b' ORDER BY d.id",
      "SELECT p.name, d.dep FROM {p} p JOIN {d} d ON d.pkg = p.id WHERE d.kind = 'sug' ORDER BY p.name, d.dep",
      "SELECT p.name, d.id FROM {p} p LEFT JOIN {d} d ON d.pkg = p.id WHERE p.sec = 'x' ORDER BY p.name, d.id",
      "SELECT d.id, p.size FROM {d} d LEFT JOIN {p} p ON p.name = d.dep WHERE d.kind <> 'rec' ORDER BY d.id",
      "SELECT d.id, p.name, p.size FROM {d} d JOIN {p} p ON p.id = d.pkg WHERE d.kind = 'dep' ORDER BY d.id",
      "SELECT id, size FROM {p} WHERE sec = 'x' ORDER BY id",
      "SELECT dep FROM {d} WHERE pkg = 'p2' ORDER BY dep",
      "SELECT COUNT(*), MAX(size) FROM {p} WHERE sec = 'x'",
  };

  SqlDb db_;
};

TEST_F(ProbeColumnsTest, ProbedColumnsGiveTheRowsOfWholeRecords) {
  const std::vector<Rows> first = {
      {"2"},
      {"'dep'|2|1", "'rec'|2|2", "'sug'|2|1"},
      {"'b'|'d3'|'dep'", "'b'|'d6'|'rec'", "'b'|'d8'|'sug'"},
      {"'b'|'a'", "'d'|'a'"},
      {"'a'|'d1'", "'a'|'d2'", "'c'|'d4'"},
      {"'d1'|2", "'d3'|NULL", "'d4'|NULL", "'d5'|1", "'d7'|2", "'d8'|1"},
      {"'d1'|'a'|1", "'d3'|'b'|2", "'d4'|'c'|NULL", "'d7'|'d'|4"},
      {"'p1'|1", "'p3'|NULL"},
      {"'a'", "'b'", "'zz'"},
      {"2|1"},
  };
  ASSERT_EQ(std::size(kStatements), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(db_.rows(on_tables(kStatements[i], "pi", "di")), first[i]) << kStatements[i];
  }
  expect_same_on_both("in the delta");

  reopen_checkpointed();
  expect_same_on_both("after a checkpoint");

  for (const auto& [p, d] : kPairs) {
    db_.exec({"UPDATE " + p + " SET name = 'zz', size = 9 WHERE id = 'p4'", "DELETE FROM " + p + " WHERE id = 'p2'",
              "UPDATE " + d + " SET kind = 'rec' WHERE id = 'd5'", "DELETE FROM " + d + " WHERE id = 'd6'"});
  }
  expect_same_on_both("after updates and deletes");

  // Rows written before a column was added lack it.
  for (const auto& [p, d] : kPairs) {
    db_.exec({"ALTER TABLE " + p + " ADD COLUMN note text",
              "INSERT INTO " + p + " (id, name, sec, size, note) VALUES ('p5', 'b', 'x', 5, 'new')"});
  }
  const std::string older = "SELECT d.id, p.note, p.size FROM {d} d JOIN {p} p ON p.name = d.dep ORDER BY d.id";
  const Rows older_rows = {"'d1'|'new'|5", "'d2'|NULL|NULL", "'d3'|NULL|9",
                           "'d5'|NULL|1",  "'d7'|'new'|5",   "'d8'|NULL|1"};
  EXPECT_EQ(db_.rows(on_tables(older, "pi", "di")), older_rows);
  expect_same_on_both("with rows of an older layout");

  reopen_checkpointed();
  EXPECT_EQ(db_.rows(on_tables(older, "pi", "di")), older_rows);
  expect_same_on_both("after a second checkpoint");
}

// A join probes a value page by page and stops at the first page shorter
// than a batch (2 rows here): p2's three dependencies take two probes.
TEST_F(ProbeColumnsTest, AJoinProbeEndsAtAShortPage) {
  struct Case {
    const char* sql;
    Rows rows;
    uint64_t index_lookups;
  };
  const std::vector<Case> cases = {
      // The lookup of p.name reads until an empty batch (2); the probe of
      // d.pkg = 'p2' reads a full page, then a short one (2).
      {"SELECT d.id FROM pi p JOIN di d ON d.pkg = p.id WHERE p.name = 'b'", {"'d3'", "'d6'", "'d8'"}, 4},
      // p1 and p4 have two each: a full page, then an empty one.
      {"SELECT d.id FROM pn p JOIN di d ON d.pkg = p.id",
       {"'d1'", "'d2'", "'d3'", "'d6'", "'d8'", "'d4'", "'d5'", "'d7'"},
       2 + 2 + 1 + 2},
      {"SELECT COUNT(*) FROM dn d LEFT JOIN pi p ON p.name = d.dep WHERE p.id IS NULL", {"2"}, 7},
  };
  for (const Case& c : cases) {
    sql::exec::driver_stats() = {};
    EXPECT_EQ(db_.rows(c.sql), c.rows) << c.sql;
    EXPECT_EQ(sql::exec::driver_stats().index_lookups, c.index_lookups) << c.sql;
  }
}

}  // namespace probe_columns_test
}  // namespace
}  // namespace vorlakdb::testing
