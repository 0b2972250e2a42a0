// The schema statements through their entry point, parsed and bound from SQL
// text, on a real database directory: CREATE TABLE and the definition it
// builds, CREATE [UNIQUE] INDEX on populated tables against the scan it
// replaces, DROP TABLE and DROP INDEX with their files and a reopen, and
// every error text, table-driven.
#include "sql/schema_exec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "sql/bind.h"
#include "sql/parse_cache.h"
#include "sql/txn_exec.h"
#include "support/sql_helpers.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::sql::exec {
namespace {
namespace schema_exec_test {

using db::Record;
using db::RecordRow;
using schema::IndexDef;
using schema::TableSchema;
using testing::error_of;
using testing::row_texts;
using testing::TestDb;

db::DbOptions safe() {
  db::DbOptions options;
  options.durability = db::Durability::Safe;
  return options;
}

// Parses, binds (no parameters) and carries out one statement.
void run(const db::Db& db, std::string_view sql) {
  ast::Statement statement = parser::parse_cached(sql);
  // The third argument is a fixed constant, so every statement in these tests is bound with the
  // same value and runs repeat exactly.
  bind_statement(statement, SqlParams::positional(), 1700000000000000);
  // Failures leave this function as thrown errors, which is how the tests catch them with
  // error_of. The statement is moved in and not used here afterwards.
  execute_schema_statement(db, std::move(statement));
}

// Inserts one record in its own transaction and commits it, so the row is visible to every later
// read. It returns the id that insert_record chose, which the tests then compare against lookup
// results.
std::string insert(const db::Db& db, std::string_view t, Record record) {
  db::Txn txn = db.begin();
  std::string id = txn.insert_record(t, std::move(record));
  std::move(txn).commit();
  return id;
}

// Keeps the row order, so every comparison built on it checks order as well as membership.
std::vector<std::string> ids_of(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& row : rows) ids.push_back(row.first);
  return ids;
}

// Returns an empty list both for a table with no indexes and for a table that does not exist, so a
// dropped table reads the same as an unindexed one.
std::vector<IndexDef> indexes_of(const db::Db& db, std::string_view name) {
  std::optional<TableSchema> schema = db.table_schema(name);
  return schema ? schema->indexes : std::vector<IndexDef>{};
}

// The files in "indexes" that belong to the index of (t, c).
std::vector<std::string> index_files(const std::string& path, std::string_view t, std::string_view c) {
  // Matches by the prefix index_stem(t, c) on file names in the indexes directory. The tests use
  // it to check which index files a statement created or removed on disk.
  std::vector<std::string> out;
  for (const std::string& name : testing::list_dir(db::indexes_dir(path))) {
    if (name.starts_with(db::index_stem(t, c))) out.push_back(name);
  }
  return out;
}

// ---------------------------------------------------------------------------
// CREATE TABLE

TEST(SchemaExec, CreateTableBuildsTheDefinition) {
  // Uses an empty first argument and safe() options. Every reopen in the file also passes safe(),
  // so durability stays the same across restarts.
  TestDb t({}, safe());
  // "id text PRIMARY KEY" does not become a stored column. Only name is listed, and the id is
  // reported as implicit instead.
  run(t.db(), "CREATE TABLE t (id text PRIMARY KEY, name text)");
  std::optional<TableSchema> plain = t.db().table_schema("t");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->columns.size(), 1u);
  EXPECT_EQ(plain->columns[0].name, "name");
  EXPECT_TRUE(plain->has_implicit_id());
  EXPECT_TRUE(plain->foreign_keys.empty());

  // AUTO_INCREMENT PRIMARY KEY makes n the identity column and gives it a unique index. varchar(8)
  // becomes max_length 8, and NOT NULL clears nullable.
  run(t.db(), "CREATE TABLE parent (n int AUTO_INCREMENT PRIMARY KEY, code varchar(8) NOT NULL DEFAULT 'x')");
  // Lower-case keywords parse too. A REFERENCES clause with no ON DELETE comes out as Restrict,
  // and ON DELETE CASCADE comes out as Cascade.
  run(t.db(),
      "create table child (label text, p text REFERENCES parent(id), "
      "q int REFERENCES parent(n) ON DELETE CASCADE, at timestamp DEFAULT CURRENT_TIMESTAMP)");
  std::optional<TableSchema> parent = t.db().table_schema("parent");
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ(parent->columns.size(), 2u);
  EXPECT_TRUE(parent->columns[0].identity);
  EXPECT_EQ(parent->columns[1].max_length, std::optional<uint64_t>(8));
  EXPECT_FALSE(parent->columns[1].nullable);
  EXPECT_EQ(parent->indexes, (std::vector<IndexDef>{{"n", true}}));

  std::optional<TableSchema> child = t.db().table_schema("child");
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->columns.size(), 4u);
  EXPECT_TRUE(child->columns[3].default_current_timestamp);
  ASSERT_EQ(child->foreign_keys.size(), 2u);
  EXPECT_EQ(child->foreign_keys[0],
            (schema::ForeignKeyDef{"p", "parent", "id", schema::OnDelete::Restrict}));
  EXPECT_EQ(child->foreign_keys[1], (schema::ForeignKeyDef{"q", "parent", "n", schema::OnDelete::Cascade}));
  // The foreign-key columns got their indexes.
  EXPECT_EQ(child->indexes, (std::vector<IndexDef>{{"p", false}, {"q", false}}));
  // The table's epoch is the committed version right after it was created. No other commit happens
  // between the CREATE and this read.
  EXPECT_EQ(child->epoch, t.shared()->state.read()->committed_version);

  // Comparing the whole definition after the reopen shows that every field checked above was
  // persisted, not only held in memory.
  t.reopen(safe());
  EXPECT_EQ(t.db().table_schema("child"), child);
}

// ---------------------------------------------------------------------------
// CREATE INDEX against the scan

class Populated : public ::testing::Test {
 protected:
  // Builds 40 rows with repeating values plus one distinct row, so the equality probes hit several
  // rows, one row or none. For example, n is i % 5 - 2, which cycles through -2..2. at is 1000 *
  // (i % 4), which gives 0, 1000, 2000 or 3000. ok is true when i is a multiple of 3. v is never
  // set.
  Populated() : t_({}, safe()) {
    run(db(), "CREATE TABLE p (name text, n int, x float64, at timestamp, ok bool, v vector(2))");
    for (int i = 0; i < 40; ++i) {
      Record r{{"name", Value::text("n" + std::to_string(i % 7))},
               {"n", Value::int64(i % 5 - 2)},
               {"at", Value::timestamp(1000 * (i % 4))},
               {"ok", Value::boolean(i % 3 == 0)}};
      // x is left out when i is a multiple of 6 (0, 6, …, 36). Otherwise odd i stores 0.0 and even
      // i stores -0.0, so both signed zeros are present. For example, i = 1 stores 0.0, i = 2
      // stores -0.0, and i = 6 stores nothing.
      if (i % 6 != 0) r.insert_or_assign("x", Value::float64(i % 2 ? 0.0 : -0.0));
      // Rows 0, 9, 18, 27 and 36 overwrite their name with NULL.
      if (i % 9 == 0) r.insert_or_assign("name", Value::null());
      ids_.push_back(insert(db(), "p", std::move(r)));
    }
    // "only" and 100 appear in no other row, so probes for them must return exactly this row. This
    // row has no x, at or ok.
    unique_id_ = insert(db(), "p", Record{{"name", Value::text("only")}, {"n", Value::int64(100)}});
  }

  const db::Db& db() { return t_.db(); }

  // One column with the values to look up on it. answers() turns each value into one result list.
  struct Probe {
    std::string column;
    std::vector<Value> values;
  };

  // Flattens results in probe order: one list per (column, value) pair. That is why index 2 is the
  // third name value, "only".
  std::vector<std::vector<std::string>> answers(const std::vector<Probe>& probes) {
    std::vector<std::vector<std::string>> out;
    for (const Probe& p : probes) {
      for (const Value& v : p.values) out.push_back(ids_of(db().find_eq_unbudgeted("p", p.column, v)));
    }
    return out;
  }

  TestDb t_;
  std::vector<std::string> ids_;
  std::string unique_id_;
};

TEST_F(Populated, CreateIndexAnswersAsTheScanBeforeAndAfterReopen) {
  // Each column gets at least one value that matches nothing ("zz", 7, 2.5, timestamp 5). Both
  // signed zeros are probed. The test only requires that the index agrees with the scan, whatever
  // the scan returns for them.
  const std::vector<Probe> probes = {
      {"name", {Value::text("n0"), Value::text("n3"), Value::text("only"), Value::text("zz")}},
      {"n", {Value::int64(-2), Value::int64(0), Value::int64(2), Value::int64(100), Value::int64(7)}},
      {"x", {Value::float64(0.0), Value::float64(-0.0), Value::float64(2.5)}},
      {"at", {Value::timestamp(0), Value::timestamp(3000), Value::timestamp(5)}},
      {"ok", {Value::boolean(true), Value::boolean(false)}},
  };
  // Taken before any index exists, so these are the results the indexes must reproduce.
  const std::vector<std::vector<std::string>> scanned = answers(probes);
  ASSERT_EQ(scanned[2], std::vector<std::string>{unique_id_});

  // The forms mix an unnamed index, a lower-case statement and named ones. The catalog entries
  // below record only column and uniqueness, not the given names.
  run(db(), "CREATE INDEX ON p (name)");
  run(db(), "create index idx_n on p (n)");
  run(db(), "CREATE INDEX ix ON p (x)");
  run(db(), "CREATE INDEX ON p (at)");
  run(db(), "CREATE INDEX ON p (ok)");
  EXPECT_EQ(indexes_of(db(), "p"),
            (std::vector<IndexDef>{{"name", false}, {"n", false}, {"x", false}, {"at", false}, {"ok", false}}));
  // Confirms that each probed column now has a live secondary index, so the comparison that
  // follows exercises the index and not the scan again.
  for (const Probe& p : probes) {
    EXPECT_TRUE(db().shared()->state.read()->secondary.contains(db::IndexKey{"p", p.column})) << p.column;
  }
  EXPECT_EQ(answers(probes), scanned);

  // After the reopen, lookups must still equal the original scan, including row order.
  t_.reopen(safe());
  EXPECT_EQ(answers(probes), scanned);
}

// Each of these columns holds duplicates in the fixture. name repeats "n0".."n6", x repeats 0.0,
// and ok repeats true. So each unique build must fail.
TEST_F(Populated, FailedUniqueIndexLeavesNeitherCatalogEntryNorFile) {
  for (const char* sql : {"CREATE UNIQUE INDEX ON p (name)", "CREATE UNIQUE INDEX u ON p (x)",
                          "CREATE UNIQUE INDEX ON p (ok)"}) {
    SCOPED_TRACE(sql);
    std::optional<Error> error = error_of([&] { run(db(), sql); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::UniqueViolation);
  }
  // A failed build must leave no index in the catalog and no file on disk, and the reopen shows
  // nothing partial was persisted either.
  EXPECT_TRUE(indexes_of(db(), "p").empty());
  for (const char* c : {"name", "x", "ok"}) EXPECT_EQ(index_files(t_.path(), "p", c), std::vector<std::string>{});
  t_.reopen(safe());
  EXPECT_TRUE(indexes_of(db(), "p").empty());

  // Made unique, the column takes a unique index whose lookups match the scan.
  db::Txn txn = db().begin();
  // Nulls ok on every row except ids_[0], which is i = 0 and so true. The unique row never had ok.
  // That leaves one true, one or more false values none, and many NULLs, so the unique index below
  // succeeding shows repeated NULL or missing values do not count as duplicates.
  for (size_t i = 1; i < ids_.size(); ++i) txn.update("p", ids_[i], Record{{"ok", Value::null()}});
  std::move(txn).commit();
  const std::vector<std::string> scanned = ids_of(db().find_eq_unbudgeted("p", "ok", Value::boolean(true)));
  // Only row 0 keeps ok = true, so the scan must return just that id.
  ASSERT_EQ(scanned, std::vector<std::string>{ids_[0]});
  // The unique build that failed above now succeeds, and the catalog marks it unique.
  run(db(), "CREATE UNIQUE INDEX ON p (ok)");
  EXPECT_EQ(indexes_of(db(), "p"), (std::vector<IndexDef>{{"ok", true}}));
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("p", "ok", Value::boolean(true))), scanned);
  t_.reopen(safe());
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("p", "ok", Value::boolean(true))), scanned);
}

// ---------------------------------------------------------------------------
// DROP TABLE and DROP INDEX

TEST_F(Populated, DropIndexAndDropTableRemoveTheirFilesAndSurviveReopen) {
  // Indexes on p and on a second table, so the drops below can be checked for touching only their
  // own files.
  run(db(), "CREATE INDEX ON p (name)");
  run(db(), "CREATE INDEX ON p (n)");
  run(db(), "CREATE TABLE other (name text)");
  run(db(), "CREATE INDEX ON other (name)");
  const std::string other_id = insert(db(), "other", Record{{"name", Value::text("n1")}});
  ASSERT_FALSE(index_files(t_.path(), "p", "name").empty());

  // The index was created without a name. This drop gives the name ix_name and still succeeds,
  // because the table and column pick the index.
  run(db(), "DROP INDEX ix_name ON p (name)");
  EXPECT_EQ(indexes_of(db(), "p"), (std::vector<IndexDef>{{"n", false}}));
  EXPECT_EQ(index_files(t_.path(), "p", "name"), std::vector<std::string>{});
  // Only the named column's files go. The files of the index on n stay in place.
  EXPECT_FALSE(index_files(t_.path(), "p", "n").empty());
  t_.reopen(safe());
  EXPECT_EQ(indexes_of(db(), "p"), (std::vector<IndexDef>{{"n", false}}));
  EXPECT_EQ(index_files(t_.path(), "p", "name"), std::vector<std::string>{});

  // Dropping the table removes its remaining index files. Those of other are kept, and after the
  // reopen they still have the same names and still answer lookups.
  run(db(), "DROP TABLE p");
  EXPECT_FALSE(db().table_schema("p").has_value());
  EXPECT_EQ(index_files(t_.path(), "p", "n"), std::vector<std::string>{});
  const std::vector<std::string> other_files = index_files(t_.path(), "other", "name");
  EXPECT_FALSE(other_files.empty());
  t_.reopen(safe());
  EXPECT_FALSE(db().table_schema("p").has_value());
  EXPECT_EQ(index_files(t_.path(), "other", "name"), other_files);
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("other", "name", Value::text("n1"))), std::vector<std::string>{other_id});

  // The name is free again, and the old records stay out of the new table.
  run(db(), "CREATE TABLE p (name text, n int)");
  EXPECT_TRUE(db::reads::shared_scan_at(*t_.shared(), "p", UINT64_MAX).empty());
  // The old rows held repeated n values. A unique index succeeding here is further proof that they
  // are not part of the new table.
  run(db(), "CREATE UNIQUE INDEX ON p (n)");
  EXPECT_TRUE(db().find_eq_unbudgeted("p", "n", Value::int64(100)).empty());
  // The id of the old distinct row, which held n = 100, finds nothing in the new table, either by
  // index or by direct get.
  EXPECT_TRUE(db().get_at_unbudgeted(db().snapshot(), "p", unique_id_) == std::nullopt);
  t_.reopen(safe());
  EXPECT_TRUE(db::reads::shared_scan_at(*t_.shared(), "p", UINT64_MAX).empty());
}

// ---------------------------------------------------------------------------
// ALTER TABLE RENAME TO, RENAME COLUMN and DROP COLUMN

// id -> column -> text of every non-null column but the id.
std::map<std::string, std::map<std::string, std::string>> contents(db::Shared& shared, std::string_view t) {
  // Scans at the highest version and keeps text only for non-null columns other than id. A column
  // that is absent and one that is NULL therefore read the same, and as_text is applied only to
  // the values the tests store, which are all text.
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const RecordRow& row : db::reads::shared_scan_at(shared, t, UINT64_MAX)) {
    for (const auto& [name, value] : row.second) {
      if (name != "id" && !value.is_null()) out[row.first][name] = value.as_text();
    }
  }
  return out;
}

TEST(SchemaExec, AlterTableRewritesStoredRows) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE t (a text, b text, c text)");
  run(t.db(), "CREATE INDEX ON t (a)");
  run(t.db(), "CREATE INDEX ON t (b)");
  const std::string x =
      insert(t.db(), "t", Record{{"a", Value::text("a1")}, {"b", Value::text("b1")}, {"c", Value::text("c1")}});
  // y has no c, so its expected entry leaves c out rather than mapping it to a value.
  const std::string y = insert(t.db(), "t", Record{{"a", Value::text("a2")}, {"b", Value::text("b2")}});
  using Content = std::map<std::string, std::map<std::string, std::string>>;
  Content expected = {{x, {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}}}, {y, {{"a", "a2"}, {"b", "b2"}}}};

  // After the rename, the rows and the index on a are reachable under u, and the old name resolves
  // to no table.
  run(t.db(), "ALTER TABLE t RENAME TO u");
  EXPECT_FALSE(t.db().table_schema("t").has_value());
  EXPECT_EQ(contents(*t.shared(), "u"), expected);
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("u", "a", Value::text("a2"))), std::vector<std::string>{y});

  // The column keeps its place and its index under the new name.
  run(t.db(), "ALTER TABLE u RENAME COLUMN a TO a_new");
  std::optional<TableSchema> schema = t.db().table_schema("u");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->columns[0].name, "a_new");
  EXPECT_EQ(schema->indexes, (std::vector<IndexDef>{{"a_new", false}, {"b", false}}));
  // Moves each row's expected "a" value under "a_new", matching the rewrite the rename made to the
  // stored rows.
  for (auto& [id, columns] : expected) columns["a_new"] = columns.extract("a").mapped();
  EXPECT_EQ(contents(*t.shared(), "u"), expected);
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("u", "a_new", Value::text("a1"))), std::vector<std::string>{x});

  // A dropped column leaves the rows and takes its index along.
  run(t.db(), "ALTER TABLE u DROP COLUMN b");
  // The COLUMN keyword is optional. The IF EXISTS form on the already-dropped c then succeeds
  // without changing anything.
  run(t.db(), "ALTER TABLE u DROP c");
  run(t.db(), "ALTER TABLE u DROP COLUMN IF EXISTS c");
  schema = t.db().table_schema("u");
  ASSERT_EQ(schema->columns.size(), 1u);
  EXPECT_EQ(schema->indexes, (std::vector<IndexDef>{{"a_new", false}}));
  for (auto& [id, columns] : expected) {
    columns.erase("b");
    columns.erase("c");
  }
  EXPECT_EQ(contents(*t.shared(), "u"), expected);
  // Dropping b removed its index files as well. The missing ddl.json shows that a completed change
  // leaves no journal behind.
  EXPECT_TRUE(index_files(t.path(), "u", "b").empty());
  EXPECT_FALSE(testing::file_exists(t.path() + "/ddl.json"));

  // A new column of the old name starts empty, and writes go on.
  run(t.db(), "ALTER TABLE u RENAME a_new TO b");
  insert(t.db(), "u", Record{{"b", Value::text("b3")}});
  t.reopen(safe());
  schema = t.db().table_schema("u");
  ASSERT_EQ(schema->columns.size(), 1u);
  EXPECT_EQ(schema->columns[0].name, "b");
  // Three rows: x, y and the row just inserted.
  EXPECT_EQ(contents(*t.shared(), "u").size(), 3u);
  EXPECT_EQ(contents(*t.shared(), "u")[x], (std::map<std::string, std::string>{{"b", "a1"}}));
  // The index followed both renames: looking up b = "a2" finds y.
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("u", "b", Value::text("a2"))), std::vector<std::string>{y});
}

// A table renamed to the name of a dropped table shows only its own rows,
// before and after a reopen and a compaction.
TEST(SchemaExec, RenameToADroppedTablesNameShowsOnlyItsOwnRows) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE old (v text)");
  run(t.db(), "CREATE INDEX ON old (v)");
  for (const char* v : {"gone1", "gone2", "same"}) insert(t.db(), "old", Record{{"v", Value::text(v)}});
  // The checkpoint runs while old still holds its rows. The three rounds below check that those
  // rows still do not show under the reused name.
  t.db().checkpoint();
  run(t.db(), "DROP TABLE old");
  run(t.db(), "CREATE TABLE fresh (v text)");
  run(t.db(), "CREATE INDEX ON fresh (v)");
  // "same" was also a value in the dropped table, so lookups must tell the two tables apart by
  // more than the name.
  const std::string kept = insert(t.db(), "fresh", Record{{"v", Value::text("same")}});

  run(t.db(), "ALTER TABLE fresh RENAME TO old");
  const std::map<std::string, std::map<std::string, std::string>> expected = {{kept, {{"v", "same"}}}};
  // Round 0 checks and then reopens. Round 1 checks and then compacts. Round 2 checks the state
  // after compaction.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(contents(*t.shared(), "old"), expected);
    EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("old", "v", Value::text("same"))), std::vector<std::string>{kept});
    EXPECT_TRUE(t.db().find_eq_unbudgeted("old", "v", Value::text("gone1")).empty());
    if (round == 0) t.reopen(safe());
    if (round == 1) t.db().compact();
  }
}

TEST(SchemaExec, RenameRefusesNamesBeyondTheStorageLimit) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE t (a text)");
  // longest sits exactly at the 65535-byte limit, and too_long is one byte over it.
  const std::string longest(65535, 'n');
  const std::string too_long(65536, 'n');
  struct Case {
    std::string sql;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE t RENAME TO " + too_long,
       "invalid argument: table name exceeds the 65535-byte storage limit"},
      {"ALTER TABLE t RENAME COLUMN a TO " + too_long,
       "invalid argument: column name exceeds the 65535-byte storage limit"},
  };
  for (const Case& c : cases) {
    std::optional<Error> error = error_of([&] { run(t.db(), c.sql); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), c.display);
  }
  // A name at the limit is accepted and can then be found as a column.
  run(t.db(), "ALTER TABLE t RENAME COLUMN a TO " + longest);
  EXPECT_TRUE(t.db().table_schema("t")->column(longest) != nullptr);
}

// A journal left by an earlier failure blocks the next change until a
// reopen carries it out.
TEST(SchemaExec, PendingJournalBlocksTheNextChange) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE t (a text, b text)");
  // Writes a pending drop of column b as the journal, as a failed change would leave it.
  testing::write_file(t.path() + "/ddl.json", ddl::DdlIntent{ddl::DropColumn{"t", "b"}}.to_json());
  // The first schema change finds the journal and reports an unknown commit outcome.
  std::optional<Error> error = error_of([&] { run(t.db(), "ALTER TABLE t RENAME TO u"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(),
            "commit outcome unknown: a previous DDL intent is still pending; reopen the database to recover it");
  // The second attempt reports a different text: writes are now fenced until reopen, and the
  // message names the pending statement.
  error = error_of([&] { run(t.db(), "ALTER TABLE t RENAME COLUMN a TO c"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(),
            "database writes are fenced until reopen after an uncertain canonical publication: pending DDL must be "
            "recovered before another schema change: ALTER TABLE t DROP COLUMN b");
  // The reopen carries out the journalled drop, which leaves one column. Schema changes then go
  // through again.
  t.reopen(safe());
  EXPECT_EQ(t.db().table_schema("t")->columns.size(), 1u);
  run(t.db(), "ALTER TABLE t RENAME TO u");
  EXPECT_TRUE(t.db().table_schema("u").has_value());
}

// ---------------------------------------------------------------------------
// Every error, table-driven

struct ErrorCase {
  // Read only when display is non-empty.
  const char* sql;
  // Checked only when display is non-empty.
  ErrorKind kind;
  // Empty: the statement succeeds.
  std::string display;
};

TEST(SchemaExec, ErrorTexts) {
  TestDb t({}, safe());
  // parent's identity column n gets a unique index. code also gets a unique index, which lets
  // child.p reference it. plain gets a plain index. v is a vector column.
  run(t.db(), "CREATE TABLE parent (n int AUTO_INCREMENT PRIMARY KEY, code text, plain text, v vector(3))");
  run(t.db(), "CREATE UNIQUE INDEX ON parent (code)");
  run(t.db(), "CREATE INDEX ON parent (plain)");
  // The foreign key on p also gives child.p an index. The two rows below repeat dup, so a unique
  // index on it must fail.
  run(t.db(), "CREATE TABLE child (p text REFERENCES parent(code), dup text)");
  insert(t.db(), "child", Record{{"dup", Value::text("same")}});
  insert(t.db(), "child", Record{{"dup", Value::text("same")}});
  run(t.db(), "CREATE TABLE solo (a text)");

  // Marks a case that must succeed.
  const std::string ok;
  // Cases run in order against one database. Points shown: table names are case-sensitive, and id
  // is not an indexable column. An existing index blocks CREATE INDEX whether or not UNIQUE is
  // given. IF EXISTS covers a missing table or index but never a foreign-key refusal, and on DROP
  // INDEX it does not cover a missing table. ADD COLUMN REFERENCES is refused before the table is
  // looked up. The final successes drop everything, so later cases see those tables as gone.
  const std::vector<ErrorCase> cases = {
      // CREATE TABLE: conversions first, then the table's own checks.
      {"CREATE TABLE bad (a int, b int DEFAULT CURRENT_TIMESTAMP)", ErrorKind::Sql,
       "sql error: CURRENT_TIMESTAMP default on 'b' requires a timestamp column"},
      {"CREATE TABLE parent (a int)", ErrorKind::TableExists, "table already exists: parent"},
      {"CREATE TABLE c2 (p text REFERENCES nosuch(id))", ErrorKind::SchemaViolation,
       "schema violation: foreign key c2.p references unknown table 'nosuch'"},
      {"CREATE TABLE c3 (p text REFERENCES parent(plain))", ErrorKind::SchemaViolation,
       "schema violation: foreign key target parent.plain must have a unique index"},
      // CREATE INDEX.
      {"CREATE INDEX ON nosuch (a)", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"CREATE INDEX ON Parent (code)", ErrorKind::TableNotFound, "table not found: Parent"},
      {"CREATE INDEX ON parent (zz)", ErrorKind::SchemaViolation, "schema violation: unknown column 'zz'"},
      {"CREATE INDEX ON parent (id)", ErrorKind::SchemaViolation, "schema violation: unknown column 'id'"},
      {"CREATE INDEX ON parent (v)", ErrorKind::SchemaViolation,
       "schema violation: parent.v is a vector column; use create_vector_index"},
      {"CREATE INDEX other_name ON parent (code)", ErrorKind::InvalidArgument,
       "invalid argument: index on parent.code already exists"},
      {"CREATE UNIQUE INDEX ON parent (plain)", ErrorKind::InvalidArgument,
       "invalid argument: index on parent.plain already exists"},
      {"CREATE INDEX ON parent (n)", ErrorKind::InvalidArgument, "invalid argument: index on parent.n already exists"},
      {"CREATE INDEX ON child (p)", ErrorKind::InvalidArgument, "invalid argument: index on child.p already exists"},
      {"CREATE UNIQUE INDEX ON child (dup)", ErrorKind::UniqueViolation, "unique index violation on child.dup"},
      // DROP TABLE.
      {"DROP TABLE nosuch", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"DROP TABLE IF EXISTS nosuch", ErrorKind::Io, ok},
      {"DROP TABLE parent", ErrorKind::SchemaViolation,
       "schema violation: cannot drop table 'parent': referenced by child.p"},
      {"DROP TABLE IF EXISTS parent", ErrorKind::SchemaViolation,
       "schema violation: cannot drop table 'parent': referenced by child.p"},
      // DROP INDEX.
      {"DROP INDEX ON parent (zz)", ErrorKind::IndexNotFound, "index not found on parent.zz"},
      {"DROP INDEX IF EXISTS ON parent (zz)", ErrorKind::Io, ok},
      {"DROP INDEX IF EXISTS ix ON nosuch (a)", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"DROP INDEX ON parent (n)", ErrorKind::SchemaViolation,
       "schema violation: cannot drop unique index on parent.n: required by an identity/primary key"},
      {"DROP INDEX ON child (p)", ErrorKind::SchemaViolation,
       "schema violation: cannot drop index on child.p: required by a foreign key"},
      {"DROP INDEX IF EXISTS ON parent (code)", ErrorKind::SchemaViolation,
       "schema violation: cannot drop unique index on parent.code: it is a foreign key target"},
      // ALTER TABLE.
      {"ALTER TABLE nosuch ADD COLUMN c int REFERENCES parent(n)", ErrorKind::Sql,
       "sql error: ALTER TABLE ADD COLUMN REFERENCES is not supported yet; declare the foreign key in CREATE "
       "TABLE"},
      {"ALTER TABLE nosuch ADD COLUMN c int", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"ALTER TABLE parent ADD COLUMN code int DEFAULT 1", ErrorKind::InvalidArgument,
       "invalid argument: column parent.code already exists"},
      {"ALTER TABLE parent ADD m int AUTO_INCREMENT PRIMARY KEY", ErrorKind::SchemaViolation,
       "schema violation: table 'parent' can have at most one identity column"},
      {"ALTER TABLE child ADD COLUMN c int NOT NULL", ErrorKind::SchemaViolation,
       "schema violation: column child.c is NOT NULL: give it a DEFAULT so the records already stored can be "
       "backfilled"},
      {"ALTER TABLE child ADD COLUMN c int DEFAULT 'x'", ErrorKind::Sql,
       "sql error: literal Str(\"x\") is not valid for column 'c' of type int64"},
      // RENAME TO.
      {"ALTER TABLE nosuch RENAME TO x", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"ALTER TABLE Parent RENAME TO x", ErrorKind::TableNotFound, "table not found: Parent"},
      {"ALTER TABLE parent RENAME TO parent", ErrorKind::Io, ok},
      {"ALTER TABLE parent RENAME TO child", ErrorKind::TableExists, "table already exists: child"},
      {"ALTER TABLE parent RENAME TO p2", ErrorKind::SchemaViolation,
       "schema violation: cannot rename table 'parent' while it participates in a foreign key"},
      {"ALTER TABLE child RENAME TO c2", ErrorKind::SchemaViolation,
       "schema violation: cannot rename table 'child' while it participates in a foreign key"},
      // RENAME COLUMN.
      {"ALTER TABLE nosuch RENAME COLUMN a TO b", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"ALTER TABLE parent RENAME COLUMN zz TO b", ErrorKind::ColumnNotFound, "column not found: parent.zz"},
      {"ALTER TABLE parent RENAME plain TO plain", ErrorKind::Io, ok},
      {"ALTER TABLE parent RENAME COLUMN plain TO id", ErrorKind::InvalidArgument,
       "invalid argument: column name 'id' is reserved for the implicit primary key"},
      {"ALTER TABLE parent RENAME COLUMN plain TO code", ErrorKind::InvalidArgument,
       "invalid argument: column parent.code already exists"},
      {"ALTER TABLE parent RENAME COLUMN code TO c", ErrorKind::SchemaViolation,
       "schema violation: cannot rename parent.code while it participates in a foreign key"},
      {"ALTER TABLE child RENAME COLUMN p TO q", ErrorKind::SchemaViolation,
       "schema violation: cannot rename child.p while it participates in a foreign key"},
      // DROP COLUMN.
      {"ALTER TABLE nosuch DROP COLUMN IF EXISTS a", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"ALTER TABLE parent DROP COLUMN zz", ErrorKind::ColumnNotFound, "column not found: parent.zz"},
      {"ALTER TABLE parent DROP IF EXISTS zz", ErrorKind::Io, ok},
      {"ALTER TABLE parent DROP COLUMN IF EXISTS n", ErrorKind::SchemaViolation,
       "schema violation: cannot drop parent.n: it is the table's identity (PRIMARY KEY) column"},
      {"ALTER TABLE parent DROP COLUMN code", ErrorKind::SchemaViolation,
       "schema violation: cannot drop parent.code: it participates in a foreign key"},
      {"ALTER TABLE child DROP COLUMN p", ErrorKind::SchemaViolation,
       "schema violation: cannot drop child.p: it participates in a foreign key"},
      {"ALTER TABLE solo DROP COLUMN a", ErrorKind::InvalidArgument,
       "invalid argument: a is the only column of solo; drop the table instead"},
      // Last: these succeed and change the catalog.
      {"DROP INDEX ix ON parent (plain)", ErrorKind::Io, ok},
      {"DROP INDEX ON parent (plain)", ErrorKind::IndexNotFound, "index not found on parent.plain"},
      {"DROP TABLE child", ErrorKind::Io, ok},
      {"DROP TABLE IF EXISTS child", ErrorKind::Io, ok},
      {"DROP INDEX IF EXISTS ON child (p)", ErrorKind::TableNotFound, "table not found: child"},
      {"DROP TABLE parent", ErrorKind::Io, ok},
      {"DROP TABLE solo", ErrorKind::Io, ok},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.sql);
    // Copies the catalog before each case so a failure can be shown to have changed nothing.
    const schema::Catalog before = t.shared()->state.read()->catalog;
    std::optional<Error> error = error_of([&] { run(t.db(), c.sql); });
    if (c.display.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when error holds
      // a value.
      EXPECT_FALSE(error.has_value()) << error->display();
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.display);
    // A refused statement must leave the catalog exactly as it was.
    EXPECT_TRUE(t.shared()->state.read()->catalog == before);
  }
  // After all cases, no journal is left. The last cases dropped every table, and no failure
  // poisoned the commit path.
  EXPECT_FALSE(testing::file_exists(t.path() + "/ddl.json"));
  EXPECT_TRUE(t.shared()->state.read()->catalog.tables.empty());
  EXPECT_FALSE(t.shared()->commit.poisoned());
}

TEST(SchemaExec, ReadOnlyDatabase) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE t (a text)");
  db::DbOptions read_only;
  read_only.read_only = true;
  // Reopens the same directory read-only. The refusal text is shared by most of the cases below.
  t.reopen(read_only);
  const std::string refused = "database opened read-only; writes are rejected";
  // Column definitions are converted before the read-only check, and ADD COLUMN REFERENCES is
  // refused before it. Every other form refuses as read-only even when the table is missing or the
  // rename changes nothing, so no lookup happens first.
  const std::vector<ErrorCase> cases = {
      // The column definitions are converted before the database refuses.
      {"CREATE TABLE u (b int DEFAULT CURRENT_TIMESTAMP)", ErrorKind::Sql,
       "sql error: CURRENT_TIMESTAMP default on 'b' requires a timestamp column"},
      {"CREATE TABLE u (b int)", ErrorKind::ReadOnly, refused},
      {"CREATE INDEX ON nosuch (a)", ErrorKind::ReadOnly, refused},
      {"CREATE INDEX ON t (a)", ErrorKind::ReadOnly, refused},
      {"DROP TABLE IF EXISTS nosuch", ErrorKind::ReadOnly, refused},
      {"DROP INDEX IF EXISTS ON t (a)", ErrorKind::ReadOnly, refused},
      // The journalled forms refuse before any lookup.
      {"ALTER TABLE nosuch RENAME TO u", ErrorKind::ReadOnly, refused},
      {"ALTER TABLE t RENAME TO t", ErrorKind::ReadOnly, refused},
      {"ALTER TABLE nosuch RENAME COLUMN a TO b", ErrorKind::ReadOnly, refused},
      {"ALTER TABLE nosuch DROP COLUMN IF EXISTS a", ErrorKind::ReadOnly, refused},
      {"ALTER TABLE t ADD COLUMN c int REFERENCES t(id)", ErrorKind::Sql,
       "sql error: ALTER TABLE ADD COLUMN REFERENCES is not supported yet; declare the foreign key in CREATE "
       "TABLE"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.sql);
    std::optional<Error> error = error_of([&] { run(t.db(), c.sql); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.display);
  }
}

// ---------------------------------------------------------------------------
// ALTER TABLE ADD COLUMN

TEST(SchemaExec, AddColumnFillsDefaults) {
  // SqlDb runs SQL text through the full statement path. The inserts name their ids so the result
  // rows below can be matched by id.
  testing::SqlDb db(safe());
  // n has no DEFAULT, so rows a and b get NULL for it. d has DEFAULT 'dd', so existing rows are
  // filled and row c, which leaves d out, gets 'dd' too.
  db.exec({"CREATE TABLE t (name text)", "INSERT INTO t (id, name) VALUES ('a', 'x'), ('b', 'y')",
           "ALTER TABLE t ADD COLUMN n int",
           // With a DEFAULT: filled in, NOT NULL from then on.
           "ALTER TABLE t ADD d text DEFAULT 'dd' NOT NULL",
           "INSERT INTO t (id, name, n) VALUES ('c', 'z', 3)"});
  EXPECT_EQ(db.rows("SELECT id, n, d FROM t"), (std::vector<std::string>{"'a'|NULL|'dd'", "'b'|NULL|'dd'",
                                                                          "'c'|3|'dd'"}));
  // Compares only the 17-character prefix "schema violation:". The explicit NULL is refused
  // because d is NOT NULL.
  EXPECT_EQ(db.error("INSERT INTO t (id, name, d) VALUES ('e', 'w', NULL)").substr(0, 17), "schema violation:");
  const std::optional<TableSchema> schema = db.db().table_schema("t");
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(schema->column("n")->nullable);
  EXPECT_FALSE(schema->column("d")->nullable);

  // ADD COLUMN is a schema statement: refused inside a transaction.
  db::Txn txn = db.db().begin();
  // Inside an open transaction, the same ADD COLUMN is refused as DDL, not executed.
  std::optional<Error> error =
      error_of([&] { execute_txn_positional(txn, "ALTER TABLE t ADD COLUMN m int", {}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "sql error: DDL is not allowed inside a transaction; create the schema before BEGIN");
}

// Records stored before a column without a DEFAULT was added carry no value
// for it, and every road reads it as NULL: filters, ordering, aggregates,
// autocommit and transactional updates.
TEST(SchemaExec, RecordsStoredBeforeAColumnReadItAsNull) {
  testing::SqlDb db(safe());
  db.exec({"CREATE TABLE t (name text)", "INSERT INTO t (id, name) VALUES ('a', 'x'), ('b', 'y')",
           "ALTER TABLE t ADD COLUMN n int", "INSERT INTO t (id, name, n) VALUES ('c', 'z', 3)"});
  const std::vector<std::string> nulls = {"'a'", "'b'"};
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n IS NULL"), nulls);
  // COUNT(n) sees only c's 3, while COUNT(*) counts all three rows.
  EXPECT_EQ(db.rows("SELECT COUNT(n), COUNT(*) FROM t"), std::vector<std::string>{"1|3"});
  // With DESC, the value 3 comes first and the two NULL rows follow.
  EXPECT_EQ(db.rows("SELECT id FROM t ORDER BY n DESC"), (std::vector<std::string>{"'c'", "'a'", "'b'"}));
  {
    db::Txn txn = db.db().begin();
    EXPECT_EQ(row_texts(execute_txn_positional(txn, "SELECT id, n FROM t WHERE n IS NULL", {})),
              (std::vector<std::string>{"'a'|NULL", "'b'|NULL"}));
    // The update touches all three rows. NULL * 2 stays NULL, and c's 3 becomes 6.
    const QueryOutput out = execute_txn_positional(txn, "UPDATE t SET n = n * 2", {});
    EXPECT_EQ(std::get<QueryOutput::Affected>(out.v).count, 3U);
    std::move(txn).commit();
  }
  // NULL + 1 stays NULL, so row a still reads NULL afterwards.
  db.exec({"UPDATE t SET n = n + 1 WHERE id = 'a'"});
  EXPECT_EQ(db.rows("SELECT id, n FROM t"), (std::vector<std::string>{"'a'|NULL", "'b'|NULL", "'c'|6"}));
  // An index built over rows that lack n must still answer IS NULL and equality the same way as
  // before.
  db.exec({"CREATE INDEX ON t (n)"});
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n IS NULL"), nulls);
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n = 6"), std::vector<std::string>{"'c'"});
}

TEST(SchemaExec, RefusesOtherStatements) {
  TestDb t({}, safe());
  run(t.db(), "CREATE TABLE t (a text)");
  // Each of these parses and binds, but the schema entry point refuses it with the same text.
  for (const char* sql : {"SELECT a FROM t", "INSERT INTO t (a) VALUES ('x')", "DELETE FROM t"}) {
    std::optional<Error> error = error_of([&] { run(t.db(), sql); });
    ASSERT_TRUE(error.has_value()) << sql;
    EXPECT_EQ(error->display(), "invalid argument: not a schema statement");
  }
}

}  // namespace schema_exec_test
}  // namespace
}  // namespace vorlakdb::sql::exec
