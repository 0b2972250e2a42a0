// The statement, SELECT and schema parsers: every statement kind into its
// tree (compared through the debug form), every refusal and syntax error
// with its exact text and position, texts that must give equal trees, and
// the nesting limits.
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "support/helpers.h"

namespace vorlakdb::sql::parser {
namespace {
namespace parser_test {

using testing::error_of;

// Renders the parsed statement through ast::debug_string so each tree case is checked as one
// string; a refused text throws out of parse_sql, and expect_trees turns that throw into a
// reported failure.
std::string tree(std::string_view sql) { return ast::debug_string(parse_sql(sql)); }

// The message of the Sql error parsing `sql` throws, or "<parsed>".
std::string failure(std::string_view sql) {
  // error_of runs the call and hands back an optional-style result that is empty when parse_sql
  // returned normally and holds the thrown Error otherwise.
  auto e = error_of([&] { parse_sql(sql); });
  // Returning a sentinel rather than an empty string keeps an unexpectedly accepted text readable
  // in the failure output, since no expected message in the tables equals "<parsed>".
  if (!e.has_value()) return "<parsed>";
  // An error of another kind is flagged here, but its text is still returned, so the caller's
  // message comparison also runs and shows what was thrown.
  EXPECT_EQ(e->kind(), ErrorKind::Sql) << sql;
  return e->text();
}

// One row of a tree table: the input text and the exact debug form expected from it. Plain const
// char* members let each table be a local aggregate array walked by pointer.
struct TreeCase {
  const char* sql;
  const char* tree;
};

// Walks the half-open range [begin, end), so every row of the table is checked even after an
// earlier row fails.
void expect_trees(const TreeCase* begin, const TreeCase* end) {
  for (const TreeCase* c = begin; c != end; ++c) {
    // Wrapping the comparison in error_of means a text that throws does not end the whole test:
    // that row's comparison is skipped and the throw is reported just below.
    auto e = error_of([&] { EXPECT_EQ(tree(c->sql), c->tree) << c->sql; });
    // gtest evaluates the streamed message only when the expectation fails, so e->text() is read
    // only when e actually holds an error.
    EXPECT_FALSE(e.has_value()) << c->sql << ": " << e->text();
  }
}

// One row of an error table: the input text and the full message expected, including its "(at byte
// N)" or "(at end of input)" suffix where the parser adds one.
struct ErrorCase {
  const char* sql;
  const char* message;
};

// Each row goes through failure(), so a text that parses shows up as the actual value "<parsed>"
// against the expected message.
void expect_errors(const ErrorCase* begin, const ErrorCase* end) {
  for (const ErrorCase* c = begin; c != end; ++c) EXPECT_EQ(failure(c->sql), c->message) << c->sql;
}

// SELECT statements in tree form. Keywords match in any case and aggregate names come out
// normalised (Count, Sum, Avg), while a bare `count` with no parentheses stays a column, as do
// `select`, `table` and `from` where a name is expected.
TEST(ParseSelect, Trees) {
  // AND binds tighter than OR, so "a = 1 OR b = 2 AND NOT c IS NULL" becomes Or(Compare,
  // And(Compare, Not(...))); a parenthesised AND on the left of another AND merges into one
  // three-term And, but one on the right stays its own And; "!=" renders as "<>"; x'00ff' becomes
  // Blob([0, 255]) and "- 5" becomes Int(-5); COLLATE binary is kept on either side of the
  // direction, while COLLATE 'unicode' leaves no trace; CURRENT_TIMESTAMP on the left of a
  // comparison renders as a plain name.
  const TreeCase trees[] = {
      {"SELECT * FROM t", "Select { items: [*], from: t }"},
      {"select a, T.b AS x, * from Tab", "Select { items: [a, T.b AS x, *], from: Tab }"},
      {"SELECT COUNT(*), count(DISTINCT a), Sum(b) AS s, avg(t.c), MIN(d), max(e) FROM t",
       "Select { items: [Count(*), Count(DISTINCT a), Sum(b) AS s, Avg(t.c), Min(d), Max(e)], from: t }"},
      {"SELECT count FROM t", "Select { items: [count], from: t }"},
      {"SELECT a FROM t x", "Select { items: [a], from: t AS x }"},
      {"SELECT a FROM t AS x WHERE a = 1", "Select { items: [a], from: t AS x, where: Compare(a = Int(1)) }"},
      {"SELECT a FROM t where a = 1", "Select { items: [a], from: t, where: Compare(a = Int(1)) }"},
      {"SELECT a FROM t natural", "Select { items: [a], from: t AS natural }"},
      {"SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid INNER JOIN c ON c.k = b.k "
       "LEFT JOIN d dd ON dd.k = a.k LEFT OUTER JOIN e ON a.k = e.k RIGHT JOIN f ON f.k = a.k "
       "RIGHT OUTER JOIN g AS gg ON (gg.k = a.k)",
       "Select { items: [a.x, b.y], from: a, joins: [Inner b ON a.id = b.aid, Inner c ON c.k = b.k, "
       "Left d AS dd ON dd.k = a.k, Left e ON a.k = e.k, Right f ON f.k = a.k, Right g AS gg ON gg.k = a.k] }"},
      {"SELECT a FROM t WHERE a = 1 OR b = 2 AND NOT c IS NULL",
       "Select { items: [a], from: t, where: Or(Compare(a = Int(1)), And(Compare(b = Int(2)), Not(IsNull(c)))) }"},
      {"SELECT a FROM t WHERE a <> 1 AND b != 2 AND c < 3 AND d <= 4 AND e > 5 AND f >= 6",
       "Select { items: [a], from: t, where: And(Compare(a <> Int(1)), Compare(b <> Int(2)), Compare(c < Int(3)), "
       "Compare(d <= Int(4)), Compare(e > Int(5)), Compare(f >= Int(6))) }"},
      {"SELECT a FROM t WHERE (a = 1 OR b = 2) AND c = 3",
       "Select { items: [a], from: t, where: And(Or(Compare(a = Int(1)), Compare(b = Int(2))), Compare(c = Int(3))) }"},
      {"SELECT a FROM t WHERE ((a = 1 AND b = 2)) AND c = 3",
       "Select { items: [a], from: t, where: And(Compare(a = Int(1)), Compare(b = Int(2)), Compare(c = Int(3))) }"},
      {"SELECT a FROM t WHERE a = 1 AND (b = 2 AND c = 3)",
       "Select { items: [a], from: t, where: And(Compare(a = Int(1)), And(Compare(b = Int(2)), Compare(c = Int(3)))) }"},
      {"SELECT a FROM t WHERE a NOT IN (1, -2.5, 'x') AND b IN (?, %(p)s, NULL, TRUE, NOW(), CURRENT_TIMESTAMP)",
       "Select { items: [a], from: t, where: And(NotIn(a, [Int(1), Float(-2.5), Str(\"x\")]), "
       "In(b, [PositionalParam, NamedParam(\"p\"), Null, Bool(true), CurrentTimestamp, CurrentTimestamp])) }"},
      {"SELECT a FROM t WHERE a IS NOT NULL AND NOT NOT b IS NULL",
       "Select { items: [a], from: t, where: And(IsNotNull(a), Not(Not(IsNull(b)))) }"},
      {"SELECT a FROM t WHERE 1 = a AND t.a = u.b AND NULL = FALSE AND x'00ff' = - 5",
       "Select { items: [a], from: t, where: And(Compare(Int(1) = a), Compare(t.a = u.b), "
       "Compare(Null = Bool(false)), Compare(Blob([0, 255]) = Int(-5))) }"},
      {"SELECT a FROM t WHERE CURRENT_TIMESTAMP > 1",
       "Select { items: [a], from: t, where: Compare(CURRENT_TIMESTAMP > Int(1)) }"},
      {"SELECT a FROM t WHERE a = -9223372036854775807",
       "Select { items: [a], from: t, where: Compare(a = Int(-9223372036854775807)) }"},
      {"SELECT a, COUNT(*) AS n FROM t GROUP BY a, t.b HAVING COUNT(*) > 1 AND MAX(c) <= ?",
       "Select { items: [a, Count(*) AS n], from: t, group_by: [a, t.b], "
       "having: And(Compare(Count(*) > Int(1)), Compare(Max(c) <= PositionalParam)) }"},
      {"SELECT a FROM t ORDER BY a, b ASC, c DESC, d COLLATE binary DESC, e DESC COLLATE BINARY, "
       "f COLLATE 'unicode', t.g COLLATE Binary ASC",
       "Select { items: [a], from: t, order_by: [a ASC, b ASC, c DESC, d DESC COLLATE binary, "
       "e DESC COLLATE binary, f ASC, t.g ASC COLLATE binary] }"},
      {"SELECT a FROM t LIMIT 10", "Select { items: [a], from: t, limit: Count(10) }"},
      {"SELECT a FROM t LIMIT 9223372036854775807 OFFSET 0",
       "Select { items: [a], from: t, limit: Count(9223372036854775807), offset: Count(0) }"},
      {"SELECT a FROM t LIMIT ? OFFSET %(skip)s",
       "Select { items: [a], from: t, limit: Positional, offset: Named(\"skip\") }"},
      {"SELECT a FROM t LIMIT %(n)s OFFSET %s",
       "Select { items: [a], from: t, limit: Named(\"n\"), offset: Positional }"},
      {"SELECT a FROM t;", "Select { items: [a], from: t }"},
      {"SELECT select FROM table WHERE from = 1",
       "Select { items: [select], from: table, where: Compare(from = Int(1)) }"},
  };
  // In these rows LIMIT and OFFSET render parameters as Positional or Named, unlike the
  // PositionalParam and NamedParam of conditions, and "%s" counts as a positional marker just as
  // "?" does.
  expect_trees(std::begin(trees), std::end(trees));
}

// Data-changing, EXPLAIN and schema statements in tree form.
TEST(ParseStatements, Trees) {
  // INSERT IGNORE sets the same on_conflict_do_nothing flag as ON CONFLICT DO NOTHING; "1.5e3"
  // becomes Float(1500.0), and "b - -1.5" keeps its column and folds the sign into Float(-1.5);
  // EXPLAIN renders the SELECT fields under an Explain head; an index name given to CREATE or DROP
  // INDEX leaves no trace, the column alone identifies the index; `on` is accepted as a table name
  // right after ON.
  const TreeCase trees[] = {
      {"INSERT INTO t VALUES (1)", "Insert { table: t, rows: [[Int(1)]] }"},
      {"INSERT INTO t (a, B) VALUES (1, 'x'), (-2, X'01') ON CONFLICT DO NOTHING RETURNING id, B",
       "Insert { table: t, columns: [a, B], rows: [[Int(1), Str(\"x\")], [Int(-2), Blob([1])]], "
       "returning: [id, B], on_conflict_do_nothing }"},
      {"insert ignore into t values (null, true, 1.5e3, ?, %(v)s, now(), current_timestamp) returning *",
       "Insert { table: t, rows: [[Null, Bool(true), Float(1500.0), PositionalParam, NamedParam(\"v\"), "
       "CurrentTimestamp, CurrentTimestamp]], returning: [*], on_conflict_do_nothing }"},
      {"UPDATE t SET a = a + 1, b = 'x' WHERE id = ?",
       "Update { table: t, assignments: [a = a + Int(1), b = Str(\"x\")], where: Compare(id = PositionalParam) }"},
      {"UPDATE t SET a = b - -1.5, c = c * ?, d = d / 2, e = now(), f = NULL, g = TRUE, h = CURRENT_TIMESTAMP",
       "Update { table: t, assignments: [a = b - Float(-1.5), c = c * PositionalParam, d = d / Int(2), "
       "e = CurrentTimestamp, f = Null, g = Bool(true), h = CurrentTimestamp] }"},
      {"DELETE FROM t", "Delete { table: t }"},
      {"DELETE FROM t WHERE a IN (1)", "Delete { table: t, where: In(a, [Int(1)]) }"},
      {"EXPLAIN SELECT a FROM t WHERE b = 1",
       "Explain { items: [a], from: t, where: Compare(b = Int(1)) }"},
      {"CREATE TABLE t (a int)",
       "CreateTable { table: t, columns: [ColumnDef { name: a, type: int64 }] }"},
      {"CREATE INDEX ON t (a)", "CreateIndex { table: t, column: a }"},
      {"CREATE UNIQUE INDEX ix ON t (a)", "CreateIndex { table: t, column: a, unique }"},
      {"create index on on (a)", "CreateIndex { table: on, column: a }"},
      {"DROP TABLE t", "DropTable { table: t }"},
      {"DROP TABLE IF EXISTS t", "DropTable { table: t, if_exists }"},
      {"DROP INDEX ON t (a)", "DropIndex { table: t, column: a }"},
      {"DROP INDEX IF EXISTS ON t (a)", "DropIndex { table: t, column: a, if_exists }"},
      {"DROP INDEX ix ON t (a)", "DropIndex { table: t, column: a }"},
      {"DROP INDEX IF EXISTS ix ON t (a)", "DropIndex { table: t, column: a, if_exists }"},
      {"ALTER TABLE t ADD COLUMN c text NOT NULL DEFAULT 'x'",
       "AddColumn { table: t, column: ColumnDef { name: c, type: text, not_null, default: Str(\"x\") } }"},
      {"ALTER TABLE t DROP c", "DropColumn { table: t, column: c }"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c", "DropColumn { table: t, column: c, if_exists }"},
      {"ALTER TABLE t RENAME TO u", "RenameTable { table: t, new_name: u }"},
      {"ALTER TABLE t RENAME a TO b", "RenameColumn { table: t, column: a, new_name: b }"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "RenameColumn { table: t, column: a, new_name: b }"},
  };
  // DROP INDEX accepts IF EXISTS both before an index name and directly before ON, and in either
  // form only the table, the column and the flag remain.
  expect_trees(std::begin(trees), std::end(trees));
}

// Column definitions in tree form, each type spelling mapped to the type it is stored as.
TEST(ParseColumnDefs, Trees) {
  // int, Integer and BIGINT all become int64, longtext and varchar become text, and VARCHAR(255)
  // keeps a max_length of 255; enum becomes text with its values kept in order, the duplicate 'a'
  // included; AUTO_INCREMENT and GENERATED BY DEFAULT AS IDENTITY both give not_null and identity,
  // and PRIMARY KEY adds not_null too; a repeated NOT NULL is accepted; REFERENCES without ON
  // DELETE renders as restrict; DEFAULT NOW() on a date becomes CurrentTimestamp and x'' an empty
  // Blob.
  const TreeCase trees[] = {
      {"CREATE TABLE t (a bool, b INT, c int64, d Integer, e BIGINT, f float64, g text, h longtext)",
       "CreateTable { table: t, columns: [ColumnDef { name: a, type: bool }, ColumnDef { name: b, type: int64 }, "
       "ColumnDef { name: c, type: int64 }, ColumnDef { name: d, type: int64 }, ColumnDef { name: e, type: int64 }, "
       "ColumnDef { name: f, type: float64 }, ColumnDef { name: g, type: text }, ColumnDef { name: h, type: text }] }"},
      {"CREATE TABLE t (a VARCHAR(255), b varchar, c blob, d timestamp, e json, f Vector(3), g date, h time)",
       "CreateTable { table: t, columns: [ColumnDef { name: a, type: text, max_length: 255 }, "
       "ColumnDef { name: b, type: text }, ColumnDef { name: c, type: blob }, ColumnDef { name: d, type: timestamp }, "
       "ColumnDef { name: e, type: json }, ColumnDef { name: f, type: vector, dim: 3 }, "
       "ColumnDef { name: g, type: date }, ColumnDef { name: h, type: time }] }"},
      {"CREATE TABLE t (s enum('a', 'b', 'a') DEFAULT 'b')",
       "CreateTable { table: t, columns: [ColumnDef { name: s, type: text, enum_values: [\"a\", \"b\", \"a\"], "
       "default: Str(\"b\") }] }"},
      {"CREATE TABLE t (n int AUTO_INCREMENT, m int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
       "k int PRIMARY KEY AUTO_INCREMENT)",
       "CreateTable { table: t, columns: [ColumnDef { name: n, type: int64, not_null, identity }, "
       "ColumnDef { name: m, type: int64, not_null, identity, primary_key }, "
       "ColumnDef { name: k, type: int64, not_null, identity, primary_key }] }"},
      {"CREATE TABLE t (id text PRIMARY KEY, a int NOT NULL NOT NULL, ts timestamp DEFAULT CURRENT_TIMESTAMP)",
       "CreateTable { table: t, columns: [ColumnDef { name: id, type: text, not_null, primary_key }, "
       "ColumnDef { name: a, type: int64, not_null }, "
       "ColumnDef { name: ts, type: timestamp, default: CurrentTimestamp }] }"},
      {"CREATE TABLE t (u text REFERENCES users(id), v int references P(K) ON DELETE CASCADE, "
       "w int REFERENCES p(k) on delete restrict NOT NULL DEFAULT ?)",
       "CreateTable { table: t, columns: [ColumnDef { name: u, type: text, references: users(id) ON DELETE restrict }, "
       "ColumnDef { name: v, type: int64, references: P(K) ON DELETE cascade }, "
       "ColumnDef { name: w, type: int64, not_null, default: PositionalParam, references: p(k) ON DELETE restrict }] }"},
      {"CREATE TABLE t (a int DEFAULT NULL, b float64 DEFAULT -1e20, c blob DEFAULT x'', d date DEFAULT NOW())",
       "CreateTable { table: t, columns: [ColumnDef { name: a, type: int64, default: Null }, "
       "ColumnDef { name: b, type: float64, default: Float(-1e20) }, ColumnDef { name: c, type: blob, default: Blob([]) }, "
       "ColumnDef { name: d, type: date, default: CurrentTimestamp }] }"},
  };
  // Clauses may come in any order in the text, yet the debug form always lists not_null, then
  // default, then references, as the `w` column shows; a DEFAULT may also be a parameter.
  expect_trees(std::begin(trees), std::end(trees));
}

// Pairs of texts whose trees must compare equal through Statement's operator==: case, IGNORE
// against ON CONFLICT, COLLATE before or after the direction, unicode as the default collation, a
// blank before a number, left grouping of AND, "!=", an unused index name, optional COLUMN, NOW()
// against CURRENT_TIMESTAMP, and both comment styles.
TEST(ParseStatements, TextsGivingEqualTrees) {
  const std::pair<const char*, const char*> pairs[] = {
      {"INSERT INTO t (a) VALUES (1)", "insert into t (a) values (1)"},
      {"INSERT IGNORE INTO t VALUES (1)", "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING"},
      {"SELECT * FROM t", "select * from t"},
      {"SELECT a FROM t ORDER BY a COLLATE binary DESC", "SELECT a FROM t ORDER BY a DESC COLLATE binary"},
      {"SELECT a FROM t ORDER BY a COLLATE unicode", "SELECT a FROM t ORDER BY a"},
      {"SELECT a FROM t WHERE a = - 5", "SELECT a FROM t WHERE a = -5"},
      {"SELECT a FROM t WHERE a = 1 AND b = 2 AND c = 3", "SELECT a FROM t WHERE (a = 1 AND b = 2) AND c = 3"},
      {"SELECT a FROM t WHERE a <> 1", "SELECT a FROM t WHERE a != 1"},
      {"CREATE UNIQUE INDEX ON t (email)", "create unique index idx_email on t (email)"},
      {"ALTER TABLE t ADD COLUMN c text", "ALTER TABLE t ADD c text"},
      {"ALTER TABLE t DROP COLUMN c", "ALTER TABLE t DROP c"},
      {"UPDATE t SET a = NOW()", "UPDATE t SET a = CURRENT_TIMESTAMP"},
      {"SELECT a FROM t -- trailing comment", "SELECT a /* inline */ FROM t"},
  };
  // Both texts are streamed on failure so the mismatching pair can be identified without counting
  // rows.
  for (const auto& [a, b] : pairs) EXPECT_EQ(parse_sql(a), parse_sql(b)) << a << " vs " << b;
  // The counterpart of the left-grouping pair: a parenthesised AND on the right keeps its own
  // node, so these two trees must differ.
  EXPECT_NE(parse_sql("SELECT a FROM t WHERE a = 1 AND (b = 2 AND c = 3)"),
            parse_sql("SELECT a FROM t WHERE a = 1 AND b = 2 AND c = 3"));
}

// Refusals decided at a statement's first word or after its end. Positions count bytes from the
// start of the text, leading blanks included: "  WITH" is reported at byte 2.
TEST(ParseErrors, StatementLevel) {
  // Empty or comment-only text reports "at end of input" rather than a byte. For leftovers after a
  // whole statement, in these rows a word or a second ';' gets the one-statement message at that
  // token, e.g. byte 18 for the `y` after the alias in "SELECT * FROM t x y", while ')' or ','
  // gets "unexpected trailing input", e.g. byte 15 in "SELECT * FROM a, b". OFFSET without LIMIT
  // and NULLS FIRST are read as such leftovers.
  const ErrorCase cases[] = {
      {"", "expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER (at end of input)"},
      {"   -- nothing", "expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER (at end of input)"},
      {";", "expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER (at byte 0)"},
      {"SHOW TABLES", "expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER (at byte 0)"},
      {"42", "expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER (at byte 0)"},
      {"begin", "SQL transactions are not supported in V1; use the Txn API (at byte 0)"},
      {"COMMIT", "SQL transactions are not supported in V1; use the Txn API (at byte 0)"},
      {"Rollback", "SQL transactions are not supported in V1; use the Txn API (at byte 0)"},
      {"  WITH x AS (SELECT 1) SELECT * FROM x", "CTEs (WITH) are not supported in V1 (at byte 2)"},
      {"REPLACE INTO t VALUES (1)",
       "REPLACE INTO is not supported; SELECT first, then INSERT or UPDATE inside a transaction (at byte 0)"},
      {"TRUNCATE t", "TRUNCATE is not supported; use DELETE FROM table, or DROP TABLE and recreate it (at byte 0)"},
      {"PRAGMA x", "PRAGMA is not supported (at byte 0)"},
      {"SELECT * FROM t;;", "only one statement per call is supported (at byte 16)"},
      {"SELECT * FROM t; SELECT * FROM u", "only one statement per call is supported (at byte 17)"},
      {"SELECT * FROM t)", "unexpected trailing input (at byte 15)"},
      {"SELECT * FROM a, b", "unexpected trailing input (at byte 15)"},
      {"SELECT * FROM t x y", "only one statement per call is supported (at byte 18)"},
      {"SELECT * FROM t OFFSET 5", "only one statement per call is supported (at byte 16)"},
      {"SELECT * FROM t ORDER BY a NULLS FIRST", "only one statement per call is supported (at byte 27)"},
      {"SELECT 'abc", "unterminated string literal (at byte 7)"},
  };
  // begin, COMMIT and Rollback get the same transaction message whatever their case, all at byte
  // 0.
  expect_errors(std::begin(cases), std::end(cases));
}

// Refusals inside INSERT, UPDATE, DELETE and EXPLAIN, each reported at the token where the parser
// stopped.
TEST(ParseErrors, InsertUpdateDeleteExplain) {
  // A row whose value count differs from the column list gets no position. In SET only "<column>
  // op <literal>" passes: '%' after a literal gives the arithmetic message, byte 19 in "a = 1 %
  // 2", while after a column it gives the SET message at that same byte; a bare column gets the
  // SET message at the next token, byte 23 (WHERE) in "a = today WHERE". A conflict target is
  // refused at its '(', byte 37, and an ON after RETURNING or a second ON clause at that ON.
  const ErrorCase cases[] = {
      {"INSERT t VALUES (1)", "expected INTO (at byte 7)"},
      {"INSERT INTO", "expected table name (at end of input)"},
      {"INSERT INTO t (a, b) VALUES (1, 2), (3)", "row has 1 values but 2 columns were listed"},
      {"INSERT INTO t (a) VALUES (1, 2)", "row has 2 values but 1 columns were listed"},
      {"INSERT INTO t (a b) VALUES (1)", "expected ')' or ',' (at byte 17)"},
      {"INSERT INTO t (1) VALUES (1)", "expected column name (at byte 15)"},
      {"INSERT INTO t (a) SELECT a FROM u", "INSERT ... SELECT is not supported in V1 (at byte 18)"},
      {"INSERT INTO t VALUE (1)", "expected VALUES (at byte 14)"},
      {"INSERT INTO t VALUES 1", "expected '(' (at byte 21)"},
      {"INSERT INTO t VALUES (1 + 2)", "expected ')' or ',' (at byte 24)"},
      {"INSERT INTO t VALUES (a)", "expected a literal value (at byte 22)"},
      {"INSERT INTO t VALUES ()", "expected a literal value (at byte 22)"},
      {"INSERT INTO t VALUES (-x)", "expected a number after '-' (at byte 23)"},
      {"INSERT INTO t VALUES (NOW)", "expected '(' after NOW (at byte 25)"},
      {"INSERT INTO t VALUES (NOW(1))", "expected ')' after NOW( (at byte 26)"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1",
       "ON DUPLICATE KEY UPDATE is not supported; use ON CONFLICT DO NOTHING or an explicit transaction (at byte 28)"},
      {"INSERT INTO t VALUES (1) ON x", "expected CONFLICT after ON (at byte 28)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO NOTHING", "expected DO (at byte 37)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE", "expected NOTHING (at byte 40)"},
      {"INSERT INTO t VALUES (1) RETURNING id, *", "RETURNING * cannot be combined with columns (at end of input)"},
      {"INSERT INTO t VALUES (1) RETURNING *, id", "unexpected trailing input (at byte 36)"},
      {"INSERT INTO t VALUES (1) RETURNING", "expected RETURNING column (at end of input)"},
      {"INSERT INTO t VALUES (1) RETURNING id ON CONFLICT DO NOTHING",
       "ON DUPLICATE KEY UPDATE is not supported in V1; SELECT first, then INSERT or UPDATE inside a transaction "
       "(at byte 38)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING ON CONFLICT DO NOTHING",
       "ON DUPLICATE KEY UPDATE is not supported in V1; SELECT first, then INSERT or UPDATE inside a transaction "
       "(at byte 48)"},
      {"UPDATE t SET a = 1 + 2", "arithmetic expressions are not supported in V1; compute in the application (at byte 19)"},
      {"UPDATE t SET a = a + 1 * 2",
       "arithmetic expressions are not supported in V1; compute in the application (at byte 23)"},
      {"UPDATE t SET a = 1 % 2", "arithmetic expressions are not supported in V1; compute in the application (at byte 19)"},
      {"UPDATE t SET a = b", "SET only accepts literal values or <column> +, -, * or / <literal> (at end of input)"},
      {"UPDATE t SET a = today WHERE id = 1",
       "SET only accepts literal values or <column> +, -, * or / <literal> (at byte 23)"},
      {"UPDATE t SET a = a % 2", "SET only accepts literal values or <column> +, -, * or / <literal> (at byte 19)"},
      {"UPDATE t SET a = a + b", "expected a literal value (at byte 21)"},
      {"UPDATE t SET t.a = 1", "expected '=' (at byte 14)"},
      {"UPDATE t a = 1", "expected SET (at byte 9)"},
      {"UPDATE t SET", "expected column name (at end of input)"},
      {"DELETE t", "expected FROM (at byte 7)"},
      {"DELETE FROM t WHERE", "expected a literal value (at end of input)"},
      {"EXPLAIN", "EXPLAIN is only supported for SELECT (at end of input)"},
      {"EXPLAIN ANALYZE SELECT * FROM t", "EXPLAIN ANALYZE is not supported; use EXPLAIN (at byte 8)"},
      {"EXPLAIN UPDATE t SET a = 1", "EXPLAIN is only supported for SELECT (at byte 8)"},
      {"EXPLAIN SELECT * FROM", "expected table name (at end of input)"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// Refusals inside SELECT, from the item list through FOR UPDATE.
TEST(ParseErrors, Select) {
  // Function calls are reported at their '(', byte 12 in "SELECT upper(a)", and aggregates outside
  // the SELECT list and HAVING at their name, byte 22 for COUNT after "WHERE ". An alias may be a
  // keyword: in "SELECT a AS FROM t" FROM becomes the alias and the error lands on t at byte 17.
  // ON-clause shape errors carry no position. Collation names match exactly, so ' binary' with a
  // leading blank is unknown, and a second COLLATE after the direction is read as a new statement.
  const ErrorCase cases[] = {
      {"SELECT a b FROM t", "expected FROM (at byte 9)"},
      {"SELECT * AS x FROM t", "expected FROM (at byte 9)"},
      {"SELECT 1", "expected column name (at byte 7)"},
      {"SELECT", "expected column name (at end of input)"},
      {"SELECT a", "expected FROM (at end of input)"},
      {"SELECT a AS 1 FROM t", "expected alias (at byte 12)"},
      {"SELECT a AS FROM t", "expected FROM (at byte 17)"},
      {"SELECT DISTINCT a FROM t", "DISTINCT is not supported in V1 (at byte 16)"},
      {"SELECT t.* FROM t", "qualified star (t.*) is not supported in V1 (at byte 9)"},
      {"SELECT t.1 FROM t", "expected column name after '.' (at byte 9)"},
      {"SELECT upper(a) FROM t",
       "functions are not supported in V1 (aggregates: COUNT, SUM, AVG, MIN, MAX) (at byte 12)"},
      {"SELECT a + 1 FROM t", "arithmetic expressions are not supported in V1; compute in the application (at byte 9)"},
      {"SELECT COUNT(*) * 2 FROM t",
       "arithmetic expressions are not supported in V1; compute in the application (at byte 16)"},
      {"SELECT SUM(*) FROM t", "only COUNT accepts * (at byte 12)"},
      {"SELECT MAX(DISTINCT a) FROM t", "only COUNT(DISTINCT column) is supported (at byte 20)"},
      {"SELECT COUNT(a FROM t", "expected ')' (at byte 15)"},
      {"SELECT COUNT() FROM t", "expected column name (at byte 13)"},
      {"SELECT * FROM", "expected table name (at end of input)"},
      {"SELECT * FROM (SELECT * FROM t)", "subqueries are not supported in V1 (at byte 14)"},
      {"SELECT * FROM (", "subqueries are not supported in V1 (at byte 14)"},
      {"SELECT * FROM t AS", "expected alias (at end of input)"},
      {"SELECT * FROM a FULL OUTER JOIN b ON a.x = b.x", "FULL OUTER JOIN is not supported in V1 (at byte 16)"},
      {"SELECT * FROM a CROSS JOIN b", "CROSS JOIN is not supported in V1 (at byte 16)"},
      {"SELECT * FROM a LEFT b ON a.x = b.x", "expected JOIN (at byte 21)"},
      {"SELECT * FROM a INNER b", "expected JOIN (at byte 22)"},
      {"SELECT * FROM a JOIN b USING (x)", "expected ON (at byte 29)"},
      {"SELECT * FROM a JOIN b ON a.x = b.y AND a.z = 1",
       "ON only supports a single column equality (a.x = b.y) in V1; put extra filters in WHERE"},
      {"SELECT * FROM a JOIN b ON a.x < b.y",
       "ON only supports a single column equality (a.x = b.y) in V1; put extra filters in WHERE"},
      {"SELECT * FROM a JOIN b ON a.x = 1",
       "ON only supports a single column equality (a.x = b.y) in V1; put extra filters in WHERE"},
      {"SELECT * FROM a JOIN b ON (a.x = b.y OR a.x = b.z)",
       "ON only supports a single column equality (a.x = b.y) in V1; put extra filters in WHERE"},
      {"SELECT * FROM a JOIN b ON COUNT(*) = b.y",
       "aggregates are only allowed in the SELECT list and HAVING (at byte 26)"},
      {"SELECT * FROM t WHERE COUNT(*) > 1", "aggregates are only allowed in the SELECT list and HAVING (at byte 22)"},
      {"SELECT * FROM t WHERE a = max(b)", "aggregates are only allowed in the SELECT list and HAVING (at byte 26)"},
      {"SELECT * FROM t WHERE upper(a) = 'x'", "functions are not supported in V1 (at byte 27)"},
      {"SELECT * FROM t WHERE a = NOW()", "functions are not supported in V1 (at byte 29)"},
      {"SELECT * FROM t WHERE a NOT LIKE 'x'", "unexpected NOT (at byte 24)"},
      {"SELECT * FROM t WHERE a LIKE 'x'", "LIKE is not supported in V1 (at byte 24)"},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 2", "BETWEEN is not supported in V1; use >= AND <= (at byte 24)"},
      {"SELECT * FROM t WHERE a", "expected a comparison operator (at end of input)"},
      {"SELECT * FROM t WHERE a b", "expected a comparison operator (at byte 24)"},
      {"SELECT * FROM t WHERE 1 IN (1)", "IN applies to a column (at byte 27)"},
      {"SELECT * FROM t WHERE 1 NOT IN (1)", "IN applies to a column (at byte 31)"},
      {"SELECT * FROM t WHERE a IN ()", "expected a literal value (at byte 28)"},
      {"SELECT * FROM t WHERE a IN 1", "expected '(' (at byte 27)"},
      {"SELECT * FROM t WHERE a IN (1 2)", "expected ')' or ',' (at byte 30)"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u)", "subqueries are not supported in V1 (at byte 28)"},
      {"SELECT * FROM t WHERE a IN (b)", "expected a literal value (at byte 28)"},
      {"SELECT * FROM t WHERE 1 IS NULL", "IS NULL applies to a column (at end of input)"},
      {"SELECT * FROM t WHERE a IS 1", "expected NULL (at byte 27)"},
      {"SELECT * FROM t WHERE (SELECT 1) = a", "subqueries are not supported in V1 (at byte 22)"},
      {"SELECT * FROM t WHERE a = (SELECT 1)",
       "subqueries are not supported in V1; run two queries instead (at byte 26)"},
      {"SELECT * FROM t WHERE a = (1)", "expected a literal value (at byte 26)"},
      {"SELECT * FROM t WHERE (a = 1", "expected ')' (at end of input)"},
      {"SELECT * FROM t WHERE a = 1 + 2",
       "arithmetic expressions are not supported in V1; compute in the application (at byte 28)"},
      {"SELECT * FROM t WHERE a * 2 = 1",
       "arithmetic expressions are not supported in V1; compute in the application (at byte 24)"},
      {"SELECT * FROM t WHERE a = -b", "expected a number after '-' (at byte 27)"},
      {"SELECT * FROM t WHERE a = ", "expected a literal value (at end of input)"},
      {"SELECT * FROM t GROUP a", "expected BY (at byte 22)"},
      {"SELECT * FROM t GROUP BY", "expected column name (at end of input)"},
      {"SELECT a FROM t UNION SELECT b FROM u", "UNION is not supported in V1 (at byte 16)"},
      {"SELECT a FROM t EXCEPT SELECT b FROM u", "EXCEPT is not supported in V1 (at byte 16)"},
      {"SELECT a FROM t WHERE a = 1 INTERSECT SELECT b FROM u", "INTERSECT is not supported in V1 (at byte 28)"},
      {"SELECT a FROM t ORDER a", "expected BY (at byte 22)"},
      {"SELECT a FROM t ORDER BY COUNT(*)",
       "ORDER BY cannot use an aggregate call; give it an alias in SELECT and order by the alias (at byte 25)"},
      {"SELECT a FROM t ORDER BY length(a)",
       "functions are not supported in ORDER BY in V1; to rank rows by vector similarity use the vector search call "
       "(vorlakdb_search_vector) instead (at byte 31)"},
      {"SELECT a FROM t ORDER BY a COLLATE",
       "expected a collation name after COLLATE (at end of input)"},
      {"SELECT a FROM t ORDER BY a COLLATE 5", "expected a collation name after COLLATE (at byte 35)"},
      {"SELECT a FROM t ORDER BY a COLLATE nocase",
       "unknown collation 'nocase'; V1 has 'unicode' (base letter, then accent, then case) and 'binary' "
       "(raw UTF-8 bytes) (at byte 35)"},
      {"SELECT a FROM t ORDER BY a COLLATE ' binary'",
       "unknown collation ' binary'; V1 has 'unicode' (base letter, then accent, then case) and 'binary' "
       "(raw UTF-8 bytes) (at byte 35)"},
      {"SELECT a FROM t ORDER BY a COLLATE binary DESC COLLATE binary",
       "only one statement per call is supported (at byte 47)"},
      {"SELECT a FROM t LIMIT 10, 20",
       "LIMIT offset, count is not supported; use LIMIT count OFFSET offset (note the order swaps) (at byte 24)"},
      {"SELECT a FROM t LIMIT -1", "LIMIT expects a non-negative integer or parameter (at byte 22)"},
      {"SELECT a FROM t LIMIT 1.5", "LIMIT expects a non-negative integer or parameter (at byte 22)"},
      {"SELECT a FROM t LIMIT", "LIMIT expects a non-negative integer or parameter (at end of input)"},
      {"SELECT a FROM t LIMIT 1 OFFSET x", "OFFSET expects a non-negative integer or parameter (at byte 31)"},
      {"SELECT a FROM t FOR UPDATE",
       "row locking (FOR UPDATE / LOCK IN SHARE MODE) is not supported; commits are optimistic, so retry on "
       "Error::Conflict instead (at byte 16)"},
      {"SELECT a FROM t LIMIT 1 LOCK IN SHARE MODE",
       "row locking (FOR UPDATE / LOCK IN SHARE MODE) is not supported; commits are optimistic, so retry on "
       "Error::Conflict instead (at byte 24)"},
  };
  // LIMIT and OFFSET errors point at the offending value, e.g. byte 22 right after "LIMIT ", and
  // "LIMIT 10, 20" at its comma, byte 24.
  expect_errors(std::begin(cases), std::end(cases));
}

// Refusals in CREATE, DROP and ALTER statements.
TEST(ParseErrors, SchemaStatements) {
  // Some rows take a keyword as a name: in "CREATE TABLE IF NOT EXISTS t" IF becomes the table
  // name, so '(' is expected at NOT, byte 16, and in "(a int, UNIQUE (a))" UNIQUE becomes a column
  // name, so a type is expected at its '(', byte 30; PRIMARY, FOREIGN and CONSTRAINT in a column's
  // place are refused as table constraints instead. RESTRICT is reported at the token after it,
  // byte 21 for the ';' in "DROP TABLE t RESTRICT;". A comma in an index column list is refused
  // even with nothing after it.
  const ErrorCase cases[] = {
      {"CREATE", "expected TABLE or [UNIQUE] INDEX after CREATE (at end of input)"},
      {"CREATE UNIQUE", "expected TABLE or [UNIQUE] INDEX after CREATE (at end of input)"},
      {"CREATE UNIQUE TABLE t (a int)", "expected TABLE or [UNIQUE] INDEX after CREATE (at byte 14)"},
      {"CREATE SEQUENCE s", "expected TABLE or [UNIQUE] INDEX after CREATE (at byte 7)"},
      {"CREATE VIEW v AS SELECT 1", "views are not supported in V1 (at byte 7)"},
      {"CREATE MATERIALIZED VIEW v", "views are not supported in V1 (at byte 7)"},
      {"CREATE UNIQUE VIEW v", "views are not supported in V1 (at byte 14)"},
      {"CREATE TRIGGER x", "triggers are not supported in V1 (at byte 7)"},
      {"CREATE TABLE", "expected table name (at end of input)"},
      {"CREATE TABLE IF NOT EXISTS t (a int)", "expected '(' (at byte 16)"},
      {"CREATE TABLE t a int", "expected '(' (at byte 15)"},
      {"CREATE TABLE t (a int, PRIMARY KEY (a))",
       "table constraints are not supported in V1; the primary key is the implicit 'id' (text ULID) (at byte 23)"},
      {"CREATE TABLE t (constraint c UNIQUE (a))",
       "table constraints are not supported in V1; the primary key is the implicit 'id' (text ULID) (at byte 16)"},
      {"CREATE TABLE t (a int, FOREIGN KEY (a) REFERENCES u(id))",
       "table constraints are not supported in V1; the primary key is the implicit 'id' (text ULID) (at byte 23)"},
      {"CREATE TABLE t (a int, UNIQUE (a))", "expected column type (at byte 30)"},
      {"CREATE TABLE t (a int", "expected ')' or ',' (at end of input)"},
      {"CREATE TABLE t ()", "expected column name (at byte 16)"},
      {"CREATE INDEX", "expected index name or ON (at end of input)"},
      {"CREATE INDEX ix t (a)", "expected ON (at byte 16)"},
      {"CREATE INDEX ON (a)", "expected table name (at byte 16)"},
      {"CREATE INDEX ON t a", "expected '(' (at byte 18)"},
      {"CREATE INDEX ON t (a, b)", "multi-column indexes are not supported in V1 (at byte 22)"},
      {"CREATE INDEX ON t (a,", "multi-column indexes are not supported in V1 (at end of input)"},
      {"CREATE INDEX ON t (a", "expected ')' (at end of input)"},
      {"DROP", "expected TABLE or INDEX after DROP (at end of input)"},
      {"DROP VIEW v", "views are not supported in V1 (at byte 5)"},
      {"DROP TRIGGER x", "triggers are not supported in V1 (at byte 5)"},
      {"DROP DATABASE d", "there is no DROP DATABASE: delete the database directory (at byte 5)"},
      {"DROP SCHEMA s", "there are no schemas in V1 (at byte 5)"},
      {"DROP SEQUENCE s", "expected TABLE or INDEX after DROP (at byte 5)"},
      {"DROP TABLE t CASCADE", "CASCADE/RESTRICT are not supported; there are no foreign keys in V1 (at end of input)"},
      {"DROP TABLE t RESTRICT;",
       "CASCADE/RESTRICT are not supported; there are no foreign keys in V1 (at byte 21)"},
      {"DROP TABLE t, u", "unexpected trailing input (at byte 12)"},
      {"DROP TABLE IF t", "expected EXISTS (at byte 14)"},
      {"DROP TABLE IF EXISTS", "expected table name (at end of input)"},
      {"DROP INDEX ix", "indexes are identified by their column: DROP INDEX ON table (column) (at end of input)"},
      {"DROP INDEX ix t", "indexes are identified by their column: DROP INDEX ON table (column) (at byte 14)"},
      {"DROP INDEX ON t a", "expected '(' \u2014 DROP INDEX ON table (column) (at byte 16)"},
      {"DROP INDEX ON t (a, b)", "multi-column indexes are not supported in V1 (at byte 20)"},
      {"DROP INDEX ON t (a b)", "expected ')' (at byte 19)"},
      {"DROP INDEX (a)", "expected index name or ON (at byte 11)"},
      {"ALTER t", "expected TABLE (at byte 6)"},
      {"ALTER VIEW v", "only ALTER TABLE is supported (at byte 6)"},
      {"ALTER DATABASE d", "only ALTER TABLE is supported (at byte 6)"},
      {"ALTER INDEX i", "only ALTER TABLE is supported (at byte 6)"},
      {"ALTER TABLE", "expected table name (at end of input)"},
      {"ALTER TABLE t", "expected ADD, DROP or RENAME after ALTER TABLE <name> (at end of input)"},
      {"ALTER TABLE t SET x", "expected ADD, DROP or RENAME after ALTER TABLE <name> (at byte 14)"},
      {"ALTER TABLE t ALTER COLUMN a TYPE text",
       "changing a column's type or nullability is not supported: add the new column, copy the values with UPDATE, "
       "then drop the old one (at byte 14)"},
      {"ALTER TABLE t MODIFY a text",
       "changing a column's type or nullability is not supported: add the new column, copy the values with UPDATE, "
       "then drop the old one (at byte 14)"},
      {"ALTER TABLE t ADD CONSTRAINT c UNIQUE (a)", "table constraints are not supported in V1 (at byte 18)"},
      {"ALTER TABLE t ADD PRIMARY KEY (a)", "table constraints are not supported in V1 (at byte 18)"},
      {"ALTER TABLE t ADD FOREIGN KEY (a)", "table constraints are not supported in V1 (at byte 18)"},
      {"ALTER TABLE t DROP CONSTRAINT c", "table constraints are not supported in V1 (at byte 19)"},
      {"ALTER TABLE t ADD COLUMN", "expected column name (at end of input)"},
      {"ALTER TABLE t DROP COLUMN IF c", "expected EXISTS (at byte 29)"},
      {"ALTER TABLE t RENAME TO", "expected new table name (at end of input)"},
      {"ALTER TABLE t RENAME a b", "expected TO (at byte 23)"},
      {"ALTER TABLE t RENAME a TO", "expected new column name (at end of input)"},
  };
  // ALTER TABLE forms other than ADD, DROP and RENAME are reported at the word after the table
  // name, byte 14 in these rows.
  expect_errors(std::begin(cases), std::end(cases));
}

// Refusals inside a single column definition.
TEST(ParseErrors, ColumnDefinitions) {
  // Unknown type names are echoed lower-cased for boolean and datetime but as written for the
  // rest, e.g. 'STRING' and 'NVarChar'. A zero vector dimension or varchar length is refused
  // without a position, while a malformed one gets one. Checks that need the whole column land on
  // the token ending it: byte 37, the ',' in "a text AUTO_INCREMENT, b int". The implicit-id
  // exception covers lowercase `id text` only: "ID text" and "id int" with PRIMARY KEY are
  // refused.
  const ErrorCase cases[] = {
      {"CREATE TABLE t (a)", "expected column type (at byte 17)"},
      {"CREATE TABLE t (a boolean)", "unknown type 'boolean': use bool"},
      {"CREATE TABLE t (a BOOLEAN)", "unknown type 'boolean': use bool"},
      {"CREATE TABLE t (a DATETIME)",
       "unknown type 'datetime': use timestamp \u2014 it accepts 'YYYY-MM-DD HH:MM:SS' literals"},
      {"CREATE TABLE t (a STRING)", "unknown type 'STRING': use text"},
      {"CREATE TABLE t (a char)", "unknown type 'char': use text"},
      {"CREATE TABLE t (a NVarChar)", "unknown type 'NVarChar': use text"},
      {"CREATE TABLE t (a Real)", "unknown type 'Real': use float64"},
      {"CREATE TABLE t (a float)", "unknown type 'float': use float64"},
      {"CREATE TABLE t (a DOUBLE)", "unknown type 'DOUBLE': use float64"},
      {"CREATE TABLE t (a int32)", "unknown type 'int32': use int (stored as int64)"},
      {"CREATE TABLE t (a SmallInt)", "unknown type 'SmallInt': use int (stored as int64)"},
      {"CREATE TABLE t (a uuid)",
       "unknown type 'uuid': V1 types are bool, int (int64), float64, text, blob, timestamp, date, time, json, "
       "vector(N)"},
      {"CREATE TABLE t (v vector)", "expected '(' \u2014 vector needs a dimension: vector(N) (at byte 24)"},
      {"CREATE TABLE t (v vector(0))", "vector dimension must be >= 1"},
      {"CREATE TABLE t (v vector(x))", "vector dimension expects a non-negative integer (at byte 25)"},
      {"CREATE TABLE t (v vector(-1))", "vector dimension expects a non-negative integer (at byte 25)"},
      {"CREATE TABLE t (v vector(3)", "expected ')' or ',' (at end of input)"},
      {"CREATE TABLE t (v vector(3 4))", "expected ')' (at byte 27)"},
      {"CREATE TABLE t (s varchar(0))", "varchar length must be >= 1"},
      {"CREATE TABLE t (s varchar())", "varchar length expects a non-negative integer (at byte 26)"},
      {"CREATE TABLE t (s varchar(3.5))", "varchar length expects a non-negative integer (at byte 26)"},
      {"CREATE TABLE t (e enum)", "expected '(' after enum (at byte 22)"},
      {"CREATE TABLE t (e enum('a', 1))", "enum values must be string literals (at byte 29)"},
      {"CREATE TABLE t (e enum())", "expected a literal value (at byte 23)"},
      {"CREATE TABLE t (e enum('a' 'b'))", "expected ')' after enum values (at byte 27)"},
      {"CREATE TABLE t (a int NOT 1)", "expected NULL (at byte 26)"},
      {"CREATE TABLE t (a int DEFAULT 1 DEFAULT 2)", "duplicate DEFAULT clause (at byte 40)"},
      {"CREATE TABLE t (a int DEFAULT)", "expected a literal value (at byte 29)"},
      {"CREATE TABLE t (a int DEFAULT b)", "expected a literal value (at byte 30)"},
      {"CREATE TABLE t (a int AUTO_INCREMENT AUTO_INCREMENT)", "duplicate identity clause (at byte 51)"},
      {"CREATE TABLE t (a int AUTO_INCREMENT GENERATED BY DEFAULT AS IDENTITY)",
       "duplicate identity clause (at byte 47)"},
      {"CREATE TABLE t (a int GENERATED ALWAYS AS IDENTITY)", "expected BY (at byte 32)"},
      {"CREATE TABLE t (a int GENERATED BY DEFAULT IDENTITY)", "expected AS (at byte 43)"},
      {"CREATE TABLE t (a int GENERATED BY DEFAULT AS)", "expected IDENTITY (at byte 45)"},
      {"CREATE TABLE t (a int PRIMARY)", "expected KEY (at byte 29)"},
      {"CREATE TABLE t (n int PRIMARY KEY AUTO_INCREMENT PRIMARY KEY)", "duplicate PRIMARY KEY clause (at byte 60)"},
      {"CREATE TABLE t (a int REFERENCES u(id) REFERENCES v(id))", "duplicate REFERENCES clause (at byte 50)"},
      {"CREATE TABLE t (a int REFERENCES)", "expected referenced table (at byte 32)"},
      {"CREATE TABLE t (a int REFERENCES u id)", "expected '(' after referenced table (at byte 35)"},
      {"CREATE TABLE t (a int REFERENCES u())", "expected referenced column (at byte 35)"},
      {"CREATE TABLE t (a int REFERENCES u(id x))", "expected ')' after referenced column (at byte 38)"},
      {"CREATE TABLE t (a int REFERENCES u(id) ON UPDATE CASCADE)", "expected DELETE (at byte 42)"},
      {"CREATE TABLE t (a int REFERENCES u(id) ON DELETE SET NULL)",
       "expected CASCADE or RESTRICT after ON DELETE (at byte 49)"},
      {"CREATE TABLE t (a int UNIQUE)", "inline UNIQUE is not supported; use CREATE UNIQUE INDEX (at byte 22)"},
      {"CREATE TABLE t (a int CHECK (a > 0))", "column constraints are not supported in V1 (at byte 22)"},
      {"CREATE TABLE t (a text COLLATE binary)", "column constraints are not supported in V1 (at byte 23)"},
      {"CREATE TABLE t (a int NULL)", "expected ')' or ',' (at byte 22)"},
      {"CREATE TABLE t (a text AUTO_INCREMENT, b int)", "AUTO_INCREMENT/IDENTITY requires an int column (at byte 37)"},
      {"CREATE TABLE t (a float64 GENERATED BY DEFAULT AS IDENTITY)",
       "AUTO_INCREMENT/IDENTITY requires an int column (at byte 58)"},
      {"CREATE TABLE t (a int AUTO_INCREMENT DEFAULT 1)", "an identity column cannot also have DEFAULT (at byte 46)"},
      {"CREATE TABLE t (ID text PRIMARY KEY)",
       "an inline PRIMARY KEY is only supported on an AUTO_INCREMENT/IDENTITY column; VorlakDB retains its implicit "
       "text id as the physical key (at byte 35)"},
      {"CREATE TABLE t (x int PRIMARY KEY)",
       "an inline PRIMARY KEY is only supported on an AUTO_INCREMENT/IDENTITY column; VorlakDB retains its implicit "
       "text id as the physical key (at byte 33)"},
      {"CREATE TABLE t (id int PRIMARY KEY)",
       "an inline PRIMARY KEY is only supported on an AUTO_INCREMENT/IDENTITY column; VorlakDB retains its implicit "
       "text id as the physical key (at byte 34)"},
      {"ALTER TABLE t ADD id text PRIMARY KEY DEFAULT 'a'",
       "the redundant id text PRIMARY KEY declaration cannot have DEFAULT or REFERENCES (at end of input)"},
      {"CREATE TABLE t (id text PRIMARY KEY REFERENCES u(id))",
       "the redundant id text PRIMARY KEY declaration cannot have DEFAULT or REFERENCES (at byte 52)"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// `n` pairs of parentheses around a comparison.
std::string parenthesised(int n) {
  // std::string's fill constructor takes a size_t count, hence the cast; n = 2 gives "WHERE ((a =
  // 1))".
  return "SELECT a FROM t WHERE " + std::string(static_cast<size_t>(n), '(') + "a = 1" +
         std::string(static_cast<size_t>(n), ')');
}

// n NOTs in a row before one comparison; n = 2 gives "WHERE NOT NOT a = 1".
std::string negated(int n) {
  std::string sql = "SELECT a FROM t WHERE ";
  for (int i = 0; i < n; ++i) sql += "NOT ";
  return sql + "a = 1";
}

// The parser's nesting limits, pinned at their exact boundaries.
TEST(ParseLimits, NestingDepth) {
  // Fifteen pairs of parentheses still give a bare Compare, since redundant grouping leaves no
  // node in the tree.
  EXPECT_EQ(tree(parenthesised(15)), "Select { items: [a], from: t, where: Compare(a = Int(1)) }");
  // One more pair is refused, and this error carries no byte position.
  EXPECT_EQ(failure(parenthesised(16)), "expression too deeply nested");
  // NOTs stop at a different count: 61 in a row parse, 62 are refused with the same message.
  EXPECT_NO_THROW(parse_sql(negated(61)));
  EXPECT_EQ(failure(negated(62)), "expression too deeply nested");
  // Chains do not nest: any length parses at one level.
  std::string chain = "SELECT a FROM t WHERE a = 1";
  // Alternating " AND b = 2" and " OR c = 3" gives 2,001 comparisons with the precedence switching
  // at every term; EXPECT_NO_THROW is enough to show the chain stays under the depth limit.
  for (int i = 0; i < 2000; ++i) chain += i % 2 == 0 ? " AND b = 2" : " OR c = 3";
  EXPECT_NO_THROW(parse_sql(chain));
}

}  // namespace parser_test
}  // namespace
}  // namespace vorlakdb::sql::parser
