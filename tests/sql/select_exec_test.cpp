// SELECT end to end through Db::query: resolution, three-valued conditions,
// ordering and windows, access paths, aggregates and joins.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/drivers.h"
#include "sql/planner.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace select_exec_test {

using Rows = std::vector<std::string>;

// One SELECT with the rows `db.rows` must return, in order: a text per row, values joined by '|',
// texts in single quotes and NULL as a bare word.
struct Case {
  const char* sql;
  Rows expected;
};

// A statement with the text `db.error` must give: the error's text, or "no error" when the
// statement runs without failing.
struct ErrorCase {
  const char* sql;
  const char* expected;
};

// Builds an index definition on `column` with its flag set to true; SetUp adds it to people for
// the unique index on email.
schema::IndexDef unique(std::string column) { return schema::IndexDef{std::move(column), true}; }

// people: implicit ids p1..p6; a non-unique index on city, a unique one on
// email. orders: implicit ids, an index on person. cities: no index.
class SelectTest : public ::testing::Test {
 protected:
  // The rows are chosen for edge cases. p2 has no age, p3 no score or email, and p4 no city. p5
  // writes 'oslo' in lower case and p6 has a non-ASCII name and a negative score. Order o4 points
  // at no person and o5 has a NULL person. City Lund has no people.
  void SetUp() override {
    // The last argument lists the columns that get a non-unique index, here city.
    schema::TableSchema people =
        table("people",
              {column("name", ColumnType::Text), column("city", ColumnType::Text),
               column("age", ColumnType::Int64), column("score", ColumnType::Float64),
               column("email", ColumnType::Text)},
              {"city"});
    // Added to the schema before create_table, so the table is created with both indexes.
    people.indexes.push_back(unique("email"));
    db.db().create_table(people);
    // Indexing person lets joins on o.person = p.id probe orders by index, as ExplainPlans shows.
    db.db().create_table(table("orders",
                               {column("person", ColumnType::Text), column("total", ColumnType::Int64),
                                column("note", ColumnType::Text)},
                               {"person"}));
    // With no index on cities, joins on cities.name are planned as hash joins.
    db.db().create_table(table("cities", {column("name", ColumnType::Text),
                                          column("country", ColumnType::Text)}));
    db.exec({
        "INSERT INTO people (id, name, city, age, score, email) VALUES "
        "('p1', 'ann', 'Oslo', 30, 1.5, 'ann@x'), ('p2', 'bob', 'Bergen', NULL, 2.5, 'bob@x'), "
        "('p3', 'cid', 'Oslo', 25, NULL, NULL), ('p4', 'Dan', NULL, 40, 0.5, 'dan@x'), "
        "('p5', 'eve', 'oslo', 30, 3.0, 'eve@x'), ('p6', 'Åse', 'Bergen', 35, -1.0, 'ase@x')",
        "INSERT INTO orders (id, person, total, note) VALUES ('o1', 'p1', 100, 'a'), "
        "('o2', 'p1', 50, NULL), ('o3', 'p3', 70, 'b'), ('o4', 'zz', 10, 'c'), ('o5', NULL, 5, 'd')",
        "INSERT INTO cities (id, name, country) VALUES ('c1', 'Oslo', 'NO'), ('c2', 'Bergen', 'NO'), "
        "('c3', 'Lund', 'SE')",
    });
  }

  // EXPECT_EQ rather than ASSERT_EQ, so every case runs even after one fails, and the failure
  // names its SQL.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(db.rows(c.sql), c.expected) << c.sql;
  }
  void check_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) EXPECT_EQ(db.error(c.sql), c.expected) << c.sql;
  }

  // gtest builds a new fixture for each test, so each test starts from the data SetUp inserts.
  SqlDb db;
};

// `*` puts the implicit id first, then the declared columns. In a self-join, each output name is
// qualified by its alias. Table names match in any case, and a table given an alias can still be
// named by its table name.
TEST_F(SelectTest, ProjectionNamesAndStar) {
  EXPECT_EQ(db.query("SELECT * FROM cities").rows().columns, (Rows{"id", "name", "country"}));
  EXPECT_EQ(db.query("SELECT c.name AS n, country FROM cities c").rows().columns, (Rows{"n", "country"}));
  EXPECT_EQ(db.query("SELECT * FROM cities a JOIN cities b ON a.id = b.id LIMIT 1").rows().columns,
            (Rows{"a.id", "a.name", "a.country", "b.id", "b.name", "b.country"}));
  check({
      {"SELECT * FROM cities WHERE id = 'c3'", {"'c3'|'Lund'|'SE'"}},
      {"SELECT CITIES.name FROM cities WHERE cities.id = 'c1'", {"'Oslo'"}},
      {"SELECT c.name FROM cities c WHERE cities.country = 'SE'", {"'Lund'"}},
  });
}

// Aliases clash whatever their case ('x' and 'X'), but column names are matched exactly ('Name',
// 'ID'). An unqualified name found in two joined tables is ambiguous, and the implicit id counts
// too.
TEST_F(SelectTest, ResolutionErrors) {
  check_errors({
      {"SELECT * FROM nope", "table not found: nope"},
      {"SELECT * FROM cities x JOIN orders X ON x.id = X.person", "sql error: duplicate table alias 'X'"},
      {"SELECT * FROM cities JOIN cities ON cities.id = cities.id",
       "sql error: duplicate table alias 'cities'"},
      {"SELECT q.name FROM cities c", "sql error: unknown table or alias 'q'"},
      {"SELECT c.Name FROM cities c", "sql error: unknown column 'Name' in table 'cities'"},
      {"SELECT zz FROM cities", "sql error: unknown column 'zz'"},
      {"SELECT ID FROM cities", "sql error: unknown column 'ID'"},
      {"SELECT name FROM cities a JOIN people b ON a.name = b.city",
       "sql error: column 'name' is ambiguous; qualify it (t.name)"},
      {"SELECT a.name FROM cities a JOIN people b ON a.id = b.id WHERE id = 'x'",
       "sql error: column 'id' is ambiguous; qualify it (t.id)"},
      {"SELECT a.name FROM cities a JOIN people b ON a.name = a.country",
       "sql error: ON must join the new table with a previously listed table"},
  });
  // The table look-up stops at the first missing table.
  EXPECT_EQ(db.error("SELECT * FROM nope JOIN gone ON nope.a = gone.b"), "table not found: nope");
}

// Worked case for the AND NOT city line. p1 is Oslo, so NOT gives False. p4 has a NULL city, so
// the result is Unknown. p5's 'oslo' is not 'Oslo', so it counts as True. That leaves p2, p5 and
// p6.
TEST_F(SelectTest, ThreeValuedConditions) {
  // For NOT IN (30, NULL), p3 gives 25 <> 30 True AND 25 <> NULL Unknown, which is Unknown. So no
  // row passes.
  check({
      // A comparison with NULL is Unknown, and Unknown rejects the row.
      {"SELECT id FROM people WHERE age = NULL", {}},
      {"SELECT id FROM people WHERE age <> NULL", {}},
      {"SELECT id FROM people WHERE NOT (age = NULL)", {}},
      {"SELECT id FROM people WHERE NOT (age > 30)", {"'p1'", "'p3'", "'p5'"}},
      {"SELECT id FROM people WHERE age IS NULL", {"'p2'"}},
      {"SELECT id FROM people WHERE city IS NOT NULL AND age IS NOT NULL",
       {"'p1'", "'p3'", "'p5'", "'p6'"}},
      {"SELECT id FROM people WHERE age IN (30, NULL)", {"'p1'", "'p5'"}},
      {"SELECT id FROM people WHERE age NOT IN (30, NULL)", {}},
      {"SELECT id FROM people WHERE age NOT IN (30, 25)", {"'p4'", "'p6'"}},
      {"SELECT id FROM people WHERE age > 26 OR score > 2.0", {"'p1'", "'p2'", "'p4'", "'p5'", "'p6'"}},
      // p3: False OR Unknown is Unknown, and so is its negation.
      {"SELECT id FROM people WHERE NOT (age > 26 OR score > 2.0)", {}},
      {"SELECT id FROM people WHERE NOT (age > 26 OR age < 20)", {"'p3'"}},
      {"SELECT id FROM people WHERE (age > 26 OR score > 2.0) AND NOT city = 'Oslo'",
       {"'p2'", "'p5'", "'p6'"}},
      // Texts compare by bytes, and exactly with numbers of other kinds.
      {"SELECT id FROM people WHERE name < 'b'", {"'p1'", "'p4'"}},
      {"SELECT id FROM people WHERE score = 3", {"'p5'"}},
      {"SELECT id FROM people WHERE age = 30.0", {"'p1'", "'p5'"}},
      {"SELECT id FROM people WHERE age < 30.5 AND age > 29.9", {"'p1'", "'p5'"}},
      {"SELECT id FROM people WHERE 1 = 1 AND id = 'p2'", {"'p2'"}},
      {"SELECT id FROM people WHERE 1 = 2", {}},
      {"SELECT id FROM people WHERE age = score", {}},
  });
}

// Each error text shows the first row that reached the comparison: people's p1 ('ann', 'p1') and
// orders' o1 ('a' against p1's age 30). It also shows cities' c1 ('NO').
TEST_F(SelectTest, IncomparableValuesFailWhenReached) {
  // In the name < 'b' case of the test above, 'Dan' passes because 'D' is below 'b' in bytes.
  // 'Åse' fails because its first UTF-8 byte is above 'b'.
  check_errors({
      {"SELECT id FROM people WHERE name > 5", "sql error: cannot compare Text(\"ann\") with Int64(5)"},
      {"SELECT id FROM people WHERE name IN (1, 2)",
       "sql error: cannot compare Text(\"ann\") with Int64(1)"},
      // False AND <error> is False; True OR <error> is True.
      {"SELECT id FROM people WHERE (1 = 2 AND name > 5) OR id = 'zz'", "no error"},
      {"SELECT id FROM people WHERE 1 = 1 OR name > 5", "no error"},
      // The table's own conditions come before those on no table.
      {"SELECT id FROM people WHERE 1 = 2 AND name > 5",
       "sql error: cannot compare Text(\"ann\") with Int64(5)"},
      {"SELECT id FROM people WHERE 1 = 1 AND name > 5",
       "sql error: cannot compare Text(\"ann\") with Int64(5)"},
      // An implicit id equal to a number matches no row and reads nothing.
      {"SELECT id FROM people WHERE id = 5", "no error"},
      {"SELECT id FROM people WHERE id > 5", "sql error: cannot compare Text(\"p1\") with Int64(5)"},
      // A NULL column never reaches the comparison.
      {"SELECT id FROM people WHERE id = 'p4' AND city > 5", "no error"},
      // A join reads and joins its tables under LIMIT 0 too: conditions on
      // one table, on several, and on the table a join adds.
      {"SELECT p.id FROM people p JOIN orders o ON o.person = p.id WHERE p.name > 5 LIMIT 0",
       "sql error: cannot compare Text(\"ann\") with Int64(5)"},
      {"SELECT p.id FROM people p JOIN orders o ON o.person = p.id WHERE o.note > p.age LIMIT 0",
       "sql error: cannot compare Text(\"a\") with Int64(30)"},
      {"SELECT p.id FROM people p JOIN cities c ON c.name = p.city WHERE c.country > 1 ORDER BY p.id LIMIT 0",
       "sql error: cannot compare Text(\"NO\") with Int64(1)"},
      {"SELECT p.id FROM people p JOIN orders o ON o.person = p.id WHERE o.total > 5 LIMIT 0", "no error"},
  });
}

// The default order folds case and accents: 'Åse' sorts between 'ann' and 'bob'. COLLATE binary
// puts 'Dan' first and 'Åse' last. NULL comes first ascending and last descending. Equal keys keep
// scan order: p1 comes before p5 both ways.
TEST_F(SelectTest, OrderByLimitOffset) {
  // Trace of ORDER BY city DESC, age. 'Oslo' and 'oslo' tie under the default collation, so age
  // orders p3 (25), p1 (30), p5 (30). Then Bergen gives p2 (NULL) and p6, and the NULL city p4
  // comes last.
  check({
      {"SELECT name FROM people ORDER BY name", {"'ann'", "'Åse'", "'bob'", "'cid'", "'Dan'", "'eve'"}},
      {"SELECT name FROM people ORDER BY name COLLATE binary", {"'Dan'", "'ann'", "'bob'", "'cid'", "'eve'", "'Åse'"}},
      {"SELECT id FROM people ORDER BY age", {"'p2'", "'p3'", "'p1'", "'p5'", "'p6'", "'p4'"}},
      {"SELECT id FROM people ORDER BY age DESC", {"'p4'", "'p6'", "'p1'", "'p5'", "'p3'", "'p2'"}},
      {"SELECT id FROM people ORDER BY city DESC, age", {"'p3'", "'p1'", "'p5'", "'p2'", "'p6'", "'p4'"}},
      {"SELECT id FROM people ORDER BY age LIMIT 2", {"'p2'", "'p3'"}},
      {"SELECT id FROM people ORDER BY age LIMIT 2 OFFSET 2", {"'p1'", "'p5'"}},
      {"SELECT id FROM people ORDER BY age LIMIT 0 OFFSET 2", {}},
      {"SELECT id FROM people LIMIT 2 OFFSET 1", {"'p2'", "'p3'"}},
      {"SELECT id FROM people WHERE age > 0 LIMIT 2 OFFSET 1", {"'p3'", "'p4'"}},
      {"SELECT id FROM people LIMIT 3 OFFSET 10", {}},
      {"SELECT id FROM people ORDER BY age LIMIT 3 OFFSET 10", {}},
  });
  // LIMIT 0 reads nothing, so an unknown ORDER BY column goes unnoticed.
  EXPECT_EQ(db.error("SELECT id FROM people ORDER BY nope LIMIT 0"), "no error");
  // Only once a row is read does the unknown ORDER BY column fail.
  EXPECT_EQ(db.error("SELECT id FROM people ORDER BY nope LIMIT 1"), "sql error: unknown column 'nope'");
  // Even with no rows, the output keeps its column names.
  EXPECT_EQ(db.query("SELECT id FROM people LIMIT 0").rows().columns, (Rows{"id"}));
}

// The statement takes the path EXPLAIN shows: checked by what it reads.
TEST_F(SelectTest, AccessPathsAreTheOnesTaken) {
  // EXPLAIN's first line, the counters a plain run must leave, and its rows.
  struct PathCase {
    const char* sql;
    const char* plan;
    sql::exec::DriverStats reads;
    Rows rows;
  };
  // The email case picks the unique email index over the city index and still applies city =
  // 'oslo' to what it finds. The age > 30 scan reads all six rows in two batches. The two NO
  // ACCESS cases read nothing at all.
  const std::vector<PathCase> cases = {
      {"SELECT name FROM people WHERE id = 'p3'", "POINT LOOKUP people.id = 'p3'", {1, 0, 0, 0, 0}, {"'cid'"}},
      // Batches are read until one comes back empty.
      {"SELECT name FROM people WHERE city = 'Bergen'", "INDEX LOOKUP people.city = 'Bergen'", {0, 2, 0, 0, 0},
       {"'bob'", "'Åse'"}},
      {"SELECT name FROM people WHERE email = 'eve@x' AND city = 'oslo'",
       "INDEX LOOKUP people.email = 'eve@x'", {0, 2, 0, 0, 0}, {"'eve'"}},
      {"SELECT name FROM people WHERE name = 'bob'", "SCAN people  (equality name = 'bob', no index)",
       {0, 0, 2, 0, 0}, {"'bob'"}},
      {"SELECT name FROM people WHERE age > 30", "SCAN people", {0, 0, 0, 2, 6}, {"'Dan'", "'Åse'"}},
      {"SELECT name FROM people WHERE city = NULL", "NO ACCESS people  (equality on NULL matches no row)",
       {0, 0, 0, 0, 0}, {}},
      {"SELECT name FROM people WHERE id = 7", "NO ACCESS people  (equality on NULL matches no row)",
       {0, 0, 0, 0, 0}, {}},
  };
  // EXPLAIN runs before the counters are cleared, so its reads are never counted.
  for (const PathCase& c : cases) {
    // Each EXPLAIN line comes back as a text value, hence the quotes around the expected plan.
    EXPECT_EQ(db.rows(std::string("EXPLAIN ") + c.sql)[0], std::string("'") + c.plan + "'") << c.sql;
    // The counters are global: clearing them leaves only this statement's reads.
    sql::exec::driver_stats() = {};
    EXPECT_EQ(db.rows(c.sql), c.rows) << c.sql;
    // A copy, so the comparisons below all see the same counts.
    const sql::exec::DriverStats got = sql::exec::driver_stats();
    EXPECT_EQ(got.point_lookups, c.reads.point_lookups) << c.sql;
    EXPECT_EQ(got.index_lookups, c.reads.index_lookups) << c.sql;
    EXPECT_EQ(got.equality_scans, c.reads.equality_scans) << c.sql;
    EXPECT_EQ(got.scan_batches, c.reads.scan_batches) << c.sql;
    EXPECT_EQ(got.scanned_rows, c.reads.scanned_rows) << c.sql;
  }
}

// Without ORDER BY and without a condition to reject rows, a LIMIT asks
// the scan for the rows still needed only.
TEST_F(SelectTest, LimitReadsOnlyWhatItNeeds) {
  // Worked count: OFFSET 2 plus LIMIT 3 asks for 5 rows, which fit in one batch. So p6 is never
  // read.
  sql::exec::driver_stats() = {};
  EXPECT_EQ(db.rows("SELECT id FROM people LIMIT 3 OFFSET 2"), (Rows{"'p3'", "'p4'", "'p5'"}));
  EXPECT_EQ(sql::exec::driver_stats().scanned_rows, 5u);
  EXPECT_EQ(sql::exec::driver_stats().scan_batches, 1u);
}

// Worked sums: SUM(age) is 30+25+40+30+35 = 160 over 5 non-NULL ages, so AVG is 32. MIN(name) is
// 'Dan', which is byte order, unlike ORDER BY's default. Groups appear in first-seen order, and
// 'Oslo' and 'oslo' are separate groups. HAVING keeps Oslo only: 30+25 = 55.
TEST_F(SelectTest, Aggregates) {
  // Without GROUP BY, an empty input still yields one row (0|NULL), and HAVING can remove it. With
  // GROUP BY, it yields no rows. COUNT(DISTINCT city) is 3, because NULL is not counted.
  check({
      {"SELECT COUNT(*), COUNT(age), SUM(age), AVG(age), MIN(name), MAX(score) FROM people",
       {"6|5|160|32|'Dan'|3"}},
      {"SELECT city, COUNT(*) AS n FROM people GROUP BY city", {"'Oslo'|2", "'Bergen'|2", "NULL|1", "'oslo'|1"}},
      {"SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC, city",
       {"'Bergen'|2", "'Oslo'|2", "NULL|1", "'oslo'|1"}},
      {"SELECT city, SUM(age) FROM people GROUP BY city HAVING SUM(age) > 50", {"'Oslo'|55"}},
      {"SELECT city FROM people GROUP BY city HAVING COUNT(*) > 1 AND city IS NOT NULL ORDER BY CITY DESC",
       {"'Oslo'", "'Bergen'"}},
      {"SELECT COUNT(DISTINCT city) FROM people", {"3"}},
      {"SELECT COUNT(*), SUM(total) FROM orders WHERE total > 1000", {"0|NULL"}},
      {"SELECT person, COUNT(*) FROM orders WHERE total > 1000 GROUP BY person", {}},
      {"SELECT COUNT(*) FROM orders HAVING COUNT(*) > 10", {}},
      {"SELECT city, COUNT(*) FROM people GROUP BY city LIMIT 1 OFFSET 1", {"'Bergen'|2"}},
      {"SELECT AVG(score) FROM people WHERE id = 'p3'", {"NULL"}},
  });
  // An unaliased aggregate is named by its lower-case form. COUNT(*) can appear twice, once with
  // an alias.
  EXPECT_EQ(db.query("SELECT city, COUNT(*), COUNT(*) AS n, SUM(age), COUNT(DISTINCT name) FROM people "
                     "GROUP BY city").rows().columns,
            (Rows{"city", "count(*)", "n", "sum(age)", "count(distinct name)"}));
  // In the WHERE COUNT(*) case, the byte offset is 0-based: "SELECT id FROM people WHERE " is 28
  // bytes, so COUNT starts at 28. MIN and MAX accept text, while SUM and AVG do not.
  check_errors({
      {"SELECT * FROM people GROUP BY city",
       "sql error: SELECT * cannot be combined with aggregates/GROUP BY; list columns explicitly"},
      {"SELECT city, name FROM people GROUP BY city", "sql error: column 'name' must appear in GROUP BY"},
      {"SELECT age FROM people HAVING age > 1", "sql error: column 'age' must appear in GROUP BY"},
      {"SELECT SUM(name) FROM people", "sql error: sum(name) requires an int64 or float64 column, got text"},
      {"SELECT AVG(id) FROM people", "sql error: avg(id) requires an int64 or float64 column, got text"},
      {"SELECT city FROM people GROUP BY city HAVING age > 1",
       "sql error: HAVING can only reference grouped columns and aggregates; 'age' is not grouped"},
      {"SELECT city FROM people GROUP BY city ORDER BY age",
       "sql error: in aggregate queries ORDER BY must reference an output column or alias; 'age' is neither"},
      {"SELECT id FROM people WHERE COUNT(*) > 1",
       "sql error: aggregates are only allowed in the SELECT list and HAVING (at byte 28)"},
      {"SELECT MIN(city), MAX(name) FROM people", "no error"},
  });
}

// In the LEFT JOIN with p.age < 31, p2 is dropped because its age is NULL. p5 has no orders and
// gets a NULL total. In the hash joins, p4 (NULL city) and p5 ('oslo') match no city. Oslo's sum
// is 100+50+70 = 220. COUNT(p.id) gives Lund 0 because its NULL-extended row is not counted.
TEST_F(SelectTest, Joins) {
  check({
      // Index nested loop on an indexed column, streamed.
      {"SELECT p.name, o.total FROM people p JOIN orders o ON o.person = p.id",
       {"'ann'|100", "'ann'|50", "'cid'|70"}},
      {"SELECT p.name, o.total FROM people p LEFT JOIN orders o ON p.id = o.person WHERE p.age < 31",
       {"'ann'|100", "'ann'|50", "'cid'|70", "'eve'|NULL"}},
      // On the implicit id.
      {"SELECT o.id, p.name FROM orders o LEFT JOIN people p ON o.person = p.id",
       {"'o1'|'ann'", "'o2'|'ann'", "'o3'|'cid'", "'o4'|NULL", "'o5'|NULL"}},
      // Hash joins: an unindexed column, and RIGHT.
      {"SELECT p.id, c.country FROM people p JOIN cities c ON c.name = p.city ORDER BY p.id",
       {"'p1'|'NO'", "'p2'|'NO'", "'p3'|'NO'", "'p6'|'NO'"}},
      {"SELECT c.name, p.id FROM people p RIGHT JOIN cities c ON c.name = p.city ORDER BY c.name, p.id",
       {"'Bergen'|'p2'", "'Bergen'|'p6'", "'Lund'|NULL", "'Oslo'|'p1'", "'Oslo'|'p3'"}},
      // Three tables.
      {"SELECT o.id, c.country FROM orders o JOIN people p ON p.id = o.person JOIN cities c ON c.name = p.city "
       "ORDER BY o.id",
       {"'o1'|'NO'", "'o2'|'NO'", "'o3'|'NO'"}},
      // An aggregate over a join.
      {"SELECT p.city, SUM(o.total) AS s FROM people p JOIN orders o ON o.person = p.id GROUP BY p.city",
       {"'Oslo'|220"}},
      {"SELECT c.name, COUNT(p.id) AS n FROM cities c LEFT JOIN people p ON p.city = c.name GROUP BY c.name "
       "ORDER BY n, c.name",
       {"'Lund'|0", "'Bergen'|2", "'Oslo'|2"}},
  });
}

// WHERE conditions on the table an outer join extends with NULLs apply
// after the join; NULL join keys never match.
TEST_F(SelectTest, OuterJoinConditionsApplyAfterTheJoin) {
  // Worked three-table case. Bergen's p2 and p6 have no orders, so both rows stay. Lund extends to
  // NULLs and stays. Oslo's p1 and p3 both have orders and are dropped. In the self-join, o4
  // ('zz') matches itself, while o5's NULL person matches nothing.
  check({
      {"SELECT p.id, o.id FROM people p LEFT JOIN orders o ON o.person = p.id WHERE o.total > 60",
       {"'p1'|'o1'", "'p3'|'o3'"}},
      {"SELECT p.id FROM people p LEFT JOIN orders o ON o.person = p.id WHERE o.id IS NULL",
       {"'p2'", "'p4'", "'p5'", "'p6'"}},
      {"SELECT o.id FROM orders o LEFT JOIN people p ON p.id = o.person WHERE p.id IS NULL",
       {"'o4'", "'o5'"}},
      {"SELECT p.id, c.name FROM cities c LEFT JOIN people p ON p.city = c.name WHERE p.age > 30",
       {"'p6'|'Bergen'"}},
      {"SELECT c.name FROM people p RIGHT JOIN cities c ON c.name = p.city WHERE p.id IS NULL",
       {"'Lund'"}},
      // The same on the pipeline (three tables) and a hash join.
      {"SELECT c.name FROM cities c LEFT JOIN people p ON p.city = c.name LEFT JOIN orders o ON o.person = p.id "
       "WHERE o.id IS NULL ORDER BY c.name, p.id",
       {"'Bergen'", "'Bergen'", "'Lund'"}},
      {"SELECT o.id FROM orders o JOIN orders x ON x.person = o.person ORDER BY o.id, x.id",
       {"'o1'", "'o1'", "'o2'", "'o2'", "'o3'", "'o4'"}},
      // Unknown in a join condition's key: NULL never matches itself.
      {"SELECT a.id FROM orders a JOIN orders b ON a.note = b.note WHERE a.note IS NULL", {}},
  });
}

// In the 'on:' line, the previously listed table's column comes first, however ON was written. An
// alias replaces the table name when given. The 32-byte cut of the long literal ends at '012345'.
// A condition on the table a LEFT JOIN adds shows above the join. p.city = 'Oslo' becomes people's
// index lookup.
TEST_F(SelectTest, ExplainPlans) {
  struct PlanCase {
    const char* sql;
    Rows plan;
  };
  const std::vector<PlanCase> cases = {
      {"SELECT * FROM people", {"'SCAN people'"}},
      {"SELECT * FROM people WHERE id = 'abc' AND age > 1",
       {"'POINT LOOKUP people.id = 'abc''", "'  filter: people.age > 1'"}},
      {"SELECT * FROM people WHERE age = NULL AND score > 2",
       {"'NO ACCESS people  (equality on NULL matches no row)'"}},
      {"SELECT * FROM people u WHERE email = 'k1'", {"'INDEX LOOKUP u.email = 'k1''"}},
      {"SELECT * FROM people WHERE name = 'abcdefghijklmnopqrstuvwxyz0123456789'",
       {"'SCAN people  (equality name = 'abcdefghijklmnopqrstuvwxyz012345...', no index)'"}},
      {"SELECT * FROM people WHERE age IN (1, 2) OR NOT score IS NULL",
       {"'SCAN people'", "'  filter: (people.age IN (1, 2) OR NOT people.score IS NULL)'"}},
      {"SELECT * FROM people WHERE score > 1.0 AND score < -0.5 AND (age = 1 OR age = 2 OR age = 3)",
       {"'SCAN people'", "'  filter: people.score > 1'", "'  filter: people.score < -0.5'",
        "'  filter: ((people.age = 1 OR people.age = 2) OR people.age = 3)'"}},
      {"SELECT id FROM people ORDER BY name COLLATE binary DESC LIMIT 5 OFFSET 10",
       {"'LIMIT 5 OFFSET 10'", "'  SORT people.name DESC COLLATE binary'",
        "'    external merge sort, spills to disk over the query budget'", "'    SCAN people'"}},
      {"SELECT COUNT(*) FROM people", {"'AGGREGATE (single group)'", "'  aggregates: count(*)'", "'  SCAN people'"}},
      {"SELECT city, COUNT(DISTINCT p.name) FROM people p GROUP BY city HAVING COUNT(*) > 1",
       {"'GROUP BY p.city'", "'  aggregates: count(p.name), count(*)'", "'  having: count(*) > 1'",
        "'  SCAN p'"}},
      {"SELECT p.name, COUNT(*) AS n FROM people p JOIN orders o ON o.person = p.id "
       "WHERE o.total > 100 AND p.city = 'Oslo' GROUP BY p.name ORDER BY n DESC LIMIT 10",
       {"'LIMIT 10'", "'  SORT n DESC'", "'    external merge sort, spills to disk over the query budget'",
        "'    GROUP BY p.name'", "'      aggregates: count(*)'", "'      JOIN INNER (index nested-loop)'",
        "'        on: p.id = o.person'", "'        INDEX LOOKUP p.city = 'Oslo''",
        "'        INDEX PROBE o.person = p.id'", "'          filter: o.total > 100'"}},
      {"SELECT p.name, o.total FROM people p JOIN orders o ON o.person = p.id",
       {"'JOIN INNER (index nested-loop)'", "'  on: p.id = o.person'",
        "'  streamed: no joined rows are materialized'", "'  SCAN p'", "'  INDEX PROBE o.person = p.id'"}},
      {"SELECT o.id FROM orders o JOIN people p ON p.id = o.person",
       {"'JOIN INNER (index nested-loop)'", "'  on: o.person = p.id'",
        "'  streamed: no joined rows are materialized'", "'  SCAN o'", "'  POINT LOOKUP p.id = o.person'"}},
      {"SELECT c.name FROM people p RIGHT JOIN cities c ON c.name = p.city WHERE c.country = 'NO'",
       {"'JOIN RIGHT (grace hash join)'", "'  on: p.city = c.name'", "'  SCAN p'",
        "'  SCAN c  (equality country = 'NO', no index)'"}},
      {"SELECT o.id FROM orders o LEFT JOIN people p ON p.id = o.person WHERE p.age > 3",
       {"'filter: p.age > 3'", "'JOIN LEFT (index nested-loop)'", "'  on: o.person = p.id'",
        "'  streamed: no joined rows are materialized'", "'  SCAN o'", "'  POINT LOOKUP p.id = o.person'"}},
      {"SELECT o.id FROM orders o JOIN people p ON p.id = o.person JOIN cities c ON c.name = p.city",
       {"'JOIN INNER (grace hash join)'", "'  on: p.city = c.name'", "'  JOIN INNER (index nested-loop)'",
        "'    on: o.person = p.id'", "'    SCAN o'", "'    POINT LOOKUP p.id = o.person'", "'  SCAN c'"}},
  };
  for (const PlanCase& c : cases) {
    EXPECT_EQ(db.rows(std::string("EXPLAIN ") + c.sql), c.plan) << c.sql;
  }
  // EXPLAIN resolves the statement too, so it fails with the same error as running it.
  EXPECT_EQ(db.error("EXPLAIN SELECT a.name FROM cities a JOIN people b ON a.name = a.country"),
            "sql error: ON must join the new table with a previously listed table");
}

// Floats in a plan: the shortest decimal that reads back as the same
// number, written out in full, never with an exponent.
TEST(ExplainValueTest, FloatsAreShortestPlainDecimals) {
  // One double and the exact text explain_value must give for it.
  struct FloatCase {
    double value;
    std::string text;
  };
  // 9007199254740993.0 is 2^53+1, which a double cannot hold, so the literal is 2^53. 1e23 prints
  // its shortest digits, "1", padded with zeros, rather than the double's exact value. The largest
  // double has 17 significant digits followed by 292 zeros.
  const std::vector<FloatCase> cases = {
      {1.5, "1.5"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-3, "-0.0025"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e23, "1" + std::string(23, '0')},
      {1e300, "1" + std::string(300, '0')},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const FloatCase& c : cases) {
    // The expected texts use full decimals, with no exponent, and -0 keeps its sign.
    EXPECT_EQ(sql::exec::planner::explain_value(Value::float64(c.value)), c.text) << c.value;
  }
  // A database of its own, to show that literals written with exponents in SQL come out as plain
  // decimals in the plan.
  SqlDb db;
  db.db().create_table(table("t", {column("f", ColumnType::Float64)}));
  EXPECT_EQ(db.rows("EXPLAIN SELECT * FROM t WHERE f = 1e23 OR f < 2.5E-1"),
            Rows({"'SCAN t'", "'  filter: (t.f = 100000000000000000000000 OR t.f < 0.25)'"}));
}

// A scan with a WHERE tests the stored columns of each row before it decodes
// the row. With two rows per batch, most batches keep no row at all; the
// scan must still go on to the end, and answer as a plain evaluation does.
TEST(SelectScanFilterTest, FilteredScansReadPastBatchesWithoutMatches) {
  db::DbOptions options;
  // With batches this small, nine rows span several batches, and most of them hold no match for a
  // given condition.
  options.memory.scan_batch_rows = 2;
  SqlDb db(options);
  db.db().create_table(table("t", {column("n", ColumnType::Int64), column("s", ColumnType::Text)}));
  // Only rows b and e have a NULL s, so NOT (s = 'x') is Unknown for them and rejects them as well
  // as every 'x'.
  db.exec({"INSERT INTO t (id, n, s) VALUES ('a', 1, 'x'), ('b', 2, NULL), ('c', 3, 'y'), "
           "('d', 4, 'x'), ('e', 5, NULL), ('f', 6, 'z'), ('g', 7, 'x'), ('h', 8, 'y'), ('i', 9, 'x')"});
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE n > 8", {"'i'"}},
      {"SELECT id FROM t WHERE n > 100", {}},
      {"SELECT id FROM t WHERE n = 1 OR n = 9", {"'a'", "'i'"}},
      {"SELECT id, n FROM t WHERE s IS NULL AND n > 2", {"'e'|5"}},
      {"SELECT id FROM t WHERE id >= 'h' AND NOT (s = 'y')", {"'i'"}},
      {"SELECT id FROM t WHERE s IN ('z', 'q') AND n < 7", {"'f'"}},
      {"SELECT id FROM t WHERE NOT (s = 'x')", {"'c'", "'f'", "'h'"}},
      {"SELECT n FROM t WHERE n >= 4 ORDER BY n DESC LIMIT 2", {"9", "8"}},
      {"SELECT s, n FROM t WHERE n > 7 LIMIT 1", {"'y'|8"}},
  };
  for (const Case& c : cases) {
    sql::exec::driver_stats() = {};
    EXPECT_EQ(db.rows(c.sql), c.expected) << c.sql;
    // Cases with LIMIT are left out of the read counts, since a limit may end the scan early, as
    // LimitReadsOnlyWhatItNeeds shows.
    if (std::string(c.sql).find("LIMIT") == std::string::npos) {
      // Every row was scanned, in five batches and an empty one.
      EXPECT_EQ(sql::exec::driver_stats().scanned_rows, 9u) << c.sql;
      EXPECT_EQ(sql::exec::driver_stats().scan_batches, 6u) << c.sql;
    }
  }
}

}  // namespace select_exec_test
}  // namespace
}  // namespace vorlakdb::testing
