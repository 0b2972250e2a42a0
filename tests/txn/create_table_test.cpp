// Table creation (implied indexes, the checks against the catalog, the
// durable publication and its failures) and the installation of a built
// secondary index.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/catalog_publish.h"
#include "db/commit.h"
#include "db/maintenance.h"
#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "index/secondary_build.h"
#include "platform/fs.h"
#include "platform/power_loss.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace create_table_test {

using platform::FaultInjector;
using platform::Op;
using schema::ForeignKeyDef;
using schema::IndexDef;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::FaultGuard;
using testing::table;
using testing::TestDb;

// Every test here except the Fast-durability ones runs under Safe durability; the refusal tests
// later assert that such a database's commit mutex has the poisoning form, so their not-poisoned
// checks mean something.
DbOptions safe() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

// Builds an Int64, not-null column with the identity flag; create_table gives such a column a
// unique index even when the schema declares none, or only a non-unique one.
schema::Column identity(std::string name) {
  schema::Column c = column(std::move(name), ColumnType::Int64, /*not_null=*/true);
  c.identity = true;
  return c;
}

// Arguments are the child column, the referenced table and the referenced column, in that order;
// the delete rule is always Restrict, since these tests only exercise creation checks.
ForeignKeyDef fk(std::string column, std::string table, std::string referenced) {
  return ForeignKeyDef{std::move(column), std::move(table), std::move(referenced), schema::OnDelete::Restrict};
}

// Because gtest's ASSERT only returns from this helper, a missing error ends the helper but not
// the calling test, which goes on to its next check.
void expect_error(const std::optional<Error>& error, ErrorKind kind, const std::string& display) {
  ASSERT_TRUE(error.has_value()) << "expected: " << display;
  EXPECT_EQ(error->kind(), kind) << error->display();
  EXPECT_EQ(error->display(), display);
}

// A table that does not exist yields an empty list, so an absent table and a table without indexes
// compare the same; the failure tests rely on that to check that nothing was installed.
std::vector<IndexDef> indexes_of(Db& db, std::string_view name) {
  std::optional<TableSchema> schema = db.table_schema(name);
  if (!schema) return {};
  return schema->indexes;
}

// Looks in the in-memory secondary index map under a read lock, not in the catalog; a schema can
// list an index whose structure was never set up, so tests check both.
bool has_secondary(Shared& shared, const std::string& t, const std::string& c) {
  return shared.state.read()->secondary.contains(IndexKey{t, c});
}

// Inserts `record` into `t` through a real transaction and commits it.
std::string insert(Db& db, std::string_view t, Record record) {
  // Each call is its own transaction and commit, so a failed commit here (fence, unique violation)
  // surfaces as an Error from this helper.
  Txn txn = db.begin();
  std::string id = txn.insert_record(t, std::move(record));
  std::move(txn).commit();
  return id;
}

// Keeps the order in which rows arrive, so comparing against a literal vector also checks the
// lookup's order.
std::vector<std::string> ids_of(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& row : rows) ids.push_back(row.first);
  return ids;
}

// The commit mutex still works: not poisoned, and a real commit goes through.
void expect_commits_work(TestDb& t, std::string_view table_name, std::string column_name = "name") {
  // The table must have a text column named `column_name`; with a unique index on it, "after" must
  // not already be present. The commit is then read back through a fresh snapshot, not just
  // acknowledged.
  EXPECT_FALSE(t.shared()->commit.poisoned());
  const std::string id = insert(t.db(), table_name, Record{{std::move(column_name), Value::text("after")}});
  Snapshot snap = t.db().snapshot();
  EXPECT_TRUE(t.db().get_at_unbudgeted(snap, table_name, id).has_value());
}

// ---------------------------------------------------------------------------
// Implied indexes

TEST(CreateTable, ImpliedIndexes) {
  // Each create_table below sees the catalog left by the previous ones, so "c" can reference "a"
  // and "b".
  TestDb t({}, safe());
  // Identity without a declared index gets a unique one.
  t.db().create_table(table("a", {identity("n"), column("name", ColumnType::Text)}));
  // Only the identity column gets an implied index; "name" is left unindexed.
  EXPECT_EQ(indexes_of(t.db(), "a"), (std::vector<IndexDef>{{"n", true}}));

  // A declared non-unique index on the identity column becomes unique, and
  // no second one is added.
  t.db().create_table(table("b", {column("x", ColumnType::Text), identity("n")}, {"x", "n"}));
  // Declared order is kept: x first, then n, with n's declared entry promoted to unique in place.
  EXPECT_EQ(indexes_of(t.db(), "b"), (std::vector<IndexDef>{{"x", false}, {"n", true}}));

  // A foreign-key column gets a non-unique index only when it has none.
  TableSchema c = table("c", {column("p", ColumnType::Int64), column("q", ColumnType::Text),
                              column("r", ColumnType::Int64)});
  // A declared unique index on q already covers the foreign key on q, so none is added for it.
  c.indexes.push_back(IndexDef{"q", true});
  c.foreign_keys = {fk("p", "a", "n"), fk("q", "a", "id"), fk("r", "b", "n")};
  t.db().create_table(c);
  // Implied foreign-key indexes are appended after the declared one, in the order of the foreign
  // keys: p, then r.
  EXPECT_EQ(indexes_of(t.db(), "c"), (std::vector<IndexDef>{{"q", true}, {"p", false}, {"r", false}}));

  // Every catalog index, implied or declared, must also exist as a built in-memory index right
  // after creation.
  for (auto [tn, cn] : std::vector<std::pair<std::string, std::string>>{
           {"a", "n"}, {"b", "x"}, {"b", "n"}, {"c", "p"}, {"c", "q"}, {"c", "r"}}) {
    EXPECT_TRUE(has_secondary(*t.shared(), tn, cn)) << tn << "." << cn;
  }
  EXPECT_FALSE(has_secondary(*t.shared(), "a", "name"));
}

// ---------------------------------------------------------------------------
// Checks against the catalog

TEST(CreateTable, ForeignKeyChecks) {
  // parent.code carries a unique index, so it is a valid foreign-key target; label has none and n
  // is Int64, which gives the failing cases.
  TestDb t({}, safe());
  TableSchema parent = table("parent", {column("code", ColumnType::Text), column("label", ColumnType::Text),
                                        column("n", ColumnType::Int64)});
  parent.indexes.push_back(IndexDef{"code", true});
  t.db().create_table(parent);
  // Each case, accepted or refused, must leave the table count where it is now.
  const uint64_t before = t.shared()->state.read()->catalog.tables.size();

  struct Case {
    const char* what;
    std::vector<schema::Column> columns;
    ForeignKeyDef key;
    // Accepted cases create "child" and then remove it, so the next case can reuse the name.
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"unknown table", {column("p", ColumnType::Text)}, fk("p", "nosuch", "id"),
       "schema violation: foreign key child.p references unknown table 'nosuch'"},
      {"unknown column", {column("p", ColumnType::Text)}, fk("p", "parent", "missing"),
       "schema violation: foreign key child.p references unknown column parent.missing"},
      {"int64 to record id", {column("p", ColumnType::Int64)}, fk("p", "parent", "id"),
       "schema violation: foreign key child.p (int64) does not match parent.id (text)"},
      {"type mismatch", {column("p", ColumnType::Text)}, fk("p", "parent", "n"),
       "schema violation: foreign key child.p (text) does not match parent.n (int64)"},
      {"target without unique index", {column("p", ColumnType::Text)}, fk("p", "parent", "label"),
       "schema violation: foreign key target parent.label must have a unique index"},
      {"self reference without unique index",
       {column("p", ColumnType::Text), column("other", ColumnType::Text)}, fk("p", "child", "other"),
       "schema violation: foreign key target child.other must have a unique index"},
      {"self reference to unknown column", {column("p", ColumnType::Text)}, fk("p", "child", "nope"),
       "schema violation: foreign key child.p references unknown column child.nope"},
      {"text to record id", {column("p", ColumnType::Text)}, fk("p", "parent", "id"), ""},
      {"text to unique column", {column("p", ColumnType::Text)}, fk("p", "parent", "code"), ""},
      {"self reference to own identity", {column("p", ColumnType::Int64), identity("num")},
       fk("p", "child", "num"), ""},
      {"self reference to own record id", {column("p", ColumnType::Text)}, fk("p", "child", "id"), ""},
  };
  // Cases run in order against the same database, which is why an accepted child has to be removed
  // before the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableSchema child = table("child", c.columns);
    child.foreign_keys.push_back(c.key);
    std::optional<Error> error = error_of([&] { t.db().create_table(child); });
    if (c.error.empty()) {
      ASSERT_FALSE(error.has_value()) << error->display();
      EXPECT_TRUE(t.db().table_schema("child").has_value());
      // Take it out again for the next case, as a drop would.
      CommitGuard commit = maintenance::lock_commit_for_maintenance(*t.shared());
      auto state = t.shared()->state.write();
      schema::Catalog catalog = state->catalog;
      // The child was appended last, so popping the back entry removes exactly it and leaves
      // "parent".
      catalog.tables.pop_back();
      // The publish call's result is asserted false, which the test takes as no error.
      ASSERT_FALSE(maintenance::publish_catalog_generation_locked(*t.shared(), *state, std::move(catalog)));
    } else {
      expect_error(error, ErrorKind::SchemaViolation, c.error);
      EXPECT_FALSE(t.db().table_schema("child").has_value());
    }
    // Holds for both branches: a refusal added nothing, and an acceptance was taken back out.
    EXPECT_EQ(t.shared()->state.read()->catalog.tables.size(), before);
  }
  // parent has no "name" column, so the commit check writes to "code"; the value "after" is new
  // there, so its unique index does not refuse it.
  expect_commits_work(t, "parent", "code");
}

TEST(CreateTable, IndexTableExistsAndUnsupportedIndexes) {
  // Each refusal below runs against the same database, and the final check shows none of them left
  // the commit mutex unusable.
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("name", ColumnType::Text), column("n", ColumnType::Int64)}));

  // A declared index over a column the table lacks is caught by the catalog checks and creates
  // nothing.
  expect_error(error_of([&] { t.db().create_table(table("u", {column("a", ColumnType::Text)}, {"ghost"})); }),
               ErrorKind::SchemaViolation, "schema violation: index over unknown column 'ghost'");

  // TableExists comes before the other catalog checks.
  expect_error(error_of([&] { t.db().create_table(table("t", {column("a", ColumnType::Text)}, {"ghost"})); }),
               ErrorKind::TableExists, "table already exists: t");

  // A vector or text index over a missing column or one of the wrong type:
  // the same messages.
  auto with_vector = [](std::string col) {
    // The vector index column is left for the caller to choose, so one builder covers a missing
    // column, a wrong-typed one and the valid "emb".
    TableSchema s = table("v", {column("name", ColumnType::Text), column("emb", ColumnType::Vector)});
    schema::VectorIndexDef def;
    def.column = std::move(col);
    s.vector_indexes.push_back(def);
    return s;
  };
  auto with_text = [](std::string col) {
    // Same approach for text indexes: "body" is the valid text column and "n" is the wrong type.
    TableSchema s = table("x", {column("body", ColumnType::Text), column("n", ColumnType::Int64)});
    s.text_indexes.push_back(schema::TextIndexDef{std::move(col)});
    return s;
  };
  // A missing column and one of the wrong type give the same message; both are reported as a
  // non-vector column.
  expect_error(error_of([&] { t.db().create_table(with_vector("missing")); }), ErrorKind::SchemaViolation,
               "schema violation: vector index over non-vector column 'missing'");
  expect_error(error_of([&] { t.db().create_table(with_vector("name")); }), ErrorKind::SchemaViolation,
               "schema violation: vector index over non-vector column 'name'");
  expect_error(error_of([&] { t.db().create_table(with_text("missing")); }), ErrorKind::SchemaViolation,
               "schema violation: text index over non-text column 'missing'");
  expect_error(error_of([&] { t.db().create_table(with_text("n")); }), ErrorKind::SchemaViolation,
               "schema violation: text index over non-text column 'n'");
  // An ef_construction the index file cannot store is refused before the
  // catalog is published; the largest storable one is accepted.
  {
    TableSchema s = with_vector("emb");
    // 1 << 32 is 4294967296, one above UINT32_MAX, the smallest value that cannot be stored.
    s.vector_indexes[0].ef_construction = uint64_t{1} << 32;
    expect_error(error_of([&] { t.db().create_table(s); }), ErrorKind::InvalidArgument,
                 "invalid argument: ef_construction must be at most 4294967295 (vector index on v.emb)");
    // The refusal came before publication: neither the catalog entry nor the in-memory vector
    // index exists.
    EXPECT_FALSE(t.db().table_schema("v").has_value());
    EXPECT_FALSE(t.shared()->state.read()->vector.contains(IndexKey{"v", "emb"}));
  }
  // A well-formed vector index is created with its table, empty.
  {
    TableSchema s = with_vector("emb");
    // UINT32_MAX is the upper bound that is still accepted.
    s.vector_indexes[0].ef_construction = UINT32_MAX;
    t.db().create_table(s);
    ASSERT_TRUE(t.db().table_schema("v").has_value());
    // The read lock lives until the end of this block, so both the presence check and the length
    // read see the same state.
    auto state = t.shared()->state.read();
    ASSERT_TRUE(state->vector.contains(IndexKey{"v", "emb"}));
    // The table has no records yet, so the new vector index holds nothing.
    EXPECT_EQ(state->vector.at(IndexKey{"v", "emb"}).total_len(), 0u);
  }
  // A well-formed text index is created with its table, empty.
  t.db().create_table(with_text("body"));
  ASSERT_TRUE(t.db().table_schema("x").has_value());
  // at() would throw if the text index were missing, so this line also checks that it was created.
  EXPECT_EQ(t.shared()->state.read()->text.at(IndexKey{"x", "body"}).doc_count(), 0u);
  // An index on an existing name is still TableExists.
  TableSchema again = with_text("body");
  // The schema itself is valid; only the name clashes with "t", and that still gives TableExists.
  again.name = "t";
  expect_error(error_of([&] { t.db().create_table(again); }), ErrorKind::TableExists,
               "table already exists: t");

  // None of these refusals poisoned the commit mutex of the Safe database.
  ASSERT_EQ(t.shared()->commit.form(), CommitMutex::Form::Poisoning);
  expect_commits_work(t, "t");
}

TEST(CreateTable, ReadOnlyWinsAndValidationPrecedesTheFence) {
  {
    // A fresh read-only database in its own scope, so the Safe database below gets a new
    // directory.
    TestDb t({}, [] {
      DbOptions o;
      o.read_only = true;
      return o;
    }());
    // An empty name, a bad index and a valid schema all get the same ReadOnly error: the read-only
    // check comes before any validation.
    for (TableSchema s : {table("", {}), table("ok", {column("a", ColumnType::Text)}, {"ghost"}),
                          table("fine", {column("a", ColumnType::Text)})}) {
      expect_error(error_of([&] { t.db().create_table(s); }), ErrorKind::ReadOnly,
                   "database opened read-only; writes are rejected");
    }
    // No lock was taken: the DDL mutex is free.
    EXPECT_TRUE(std::unique_lock<std::mutex>(t.shared()->ddl_mutex, std::try_to_lock).owns_lock());
  }
  // A separate Safe database, fenced before any table exists, to show which checks run before the
  // fence and which after.
  TestDb t({}, safe());
  // Sets the write fence directly with a reason; later write refusals carry that reason after
  // kFencedPrefix.
  maintenance::fence_writes(*t.shared(), "earlier failure");
  // The table's own checks come before the fence ...
  expect_error(error_of([&] { t.db().create_table(table("", {column("a", ColumnType::Text)})); }),
               ErrorKind::InvalidArgument, "invalid argument: table name must not be empty");
  // The foreign key names a column the table itself lacks; this is a check on the table alone, so
  // it reports SchemaViolation even though writes are fenced.
  TableSchema bad_fk = table("t", {column("a", ColumnType::Text)});
  bad_fk.foreign_keys.push_back(fk("zzz", "other", "id"));
  expect_error(error_of([&] { t.db().create_table(bad_fk); }), ErrorKind::SchemaViolation,
               "schema violation: foreign key uses unknown column 't.zzz'");
  // ... the catalog checks after it.
  expect_error(error_of([&] { t.db().create_table(table("t", {column("a", ColumnType::Text)}, {"ghost"})); }),
               ErrorKind::CommitUnknown,
               std::string("commit outcome unknown: ") + maintenance::kFencedPrefix + "earlier failure");
  // The fenced attempt published nothing.
  EXPECT_FALSE(t.db().table_schema("t").has_value());
}

TEST(CreateTable, FenceSetWhileWaitingForTheCommitMutexRefuses) {
  TestDb t({}, safe());
  // Holding the commit mutex here makes the creator's create_table block after it has passed its
  // first fence check.
  CommitGuard held = maintenance::lock_commit_for_maintenance(*t.shared());
  std::optional<Error> error;
  // The creator writes into `error` from its own thread; the join below comes before the main
  // thread reads it.
  std::thread creator([&] {
    error = error_of([&] { t.db().create_table(table("t", {column("a", ColumnType::Text)})); });
  });
  // Wait until the creator is past the fence check and blocked on the mutex.
  for (int i = 0; i < 5000 && t.shared()->commit.waiting() == 0; ++i) {
    // Polls for up to about five seconds until the creator is queued on the commit mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly one waiter, the creator; fencing only after this point ensures the fence is set while
  // it is blocked, not before it checked.
  ASSERT_EQ(t.shared()->commit.waiting(), 1u);
  // The fence goes up after the creator's first check, so the refusal below shows the fence is
  // checked again once the commit mutex is acquired.
  maintenance::fence_writes(*t.shared(), "sync failed meanwhile");
  // Releasing the mutex lets the creator acquire it, see the new fence and give up.
  held.unlock();
  creator.join();
  expect_error(error, ErrorKind::CommitUnknown,
               std::string("commit outcome unknown: ") + maintenance::kFencedPrefix + "sync failed meanwhile");
  EXPECT_FALSE(t.db().table_schema("t").has_value());
  // Nothing reached disk either: the published manifest's catalog has no "t".
  EXPECT_FALSE(manifest::Manifest::load(t.path()).manifest.catalog->table("t"));
  // A refusal for a fence does not poison the commit mutex.
  EXPECT_FALSE(t.shared()->commit.poisoned());
}

// ---------------------------------------------------------------------------
// Epoch, installation and durability

TEST(CreateTable, EpochHidesTheRecordsOfADroppedTableOfTheSameName) {
  // The secondary index on "name" lets this test check that index lookups, not just scans and
  // gets, respect the epoch.
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("name", ColumnType::Text)}, {"name"}));
  // Created before any commit, so its epoch is the committed version then, 0.
  EXPECT_EQ(t.db().table_schema("t")->epoch, 0u);
  t.commit({{"t", "r1", Record{{"name", Value::text("old")}}}});
  // v is the version of the second commit; r1 was committed before it.
  const uint64_t v = t.commit({{"t", "r2", Record{{"name", Value::text("old")}}}});
  // Both "old" records are found before the drop.
  ASSERT_EQ(t.db().find_eq_unbudgeted("t", "name", Value::text("old")).size(), 2u);

  // Drop "t": the catalog loses it, its stored versions stay.
  {
    // Simulates a drop by publishing a catalog without "t"; the versions already stored for "t"
    // stay where they are.
    CommitGuard commit = maintenance::lock_commit_for_maintenance(*t.shared());
    auto state = t.shared()->state.write();
    schema::Catalog catalog = state->catalog;
    catalog.tables.clear();
    // The publish result is asserted false, which the test takes as no error.
    ASSERT_FALSE(maintenance::publish_catalog_generation_locked(*t.shared(), *state, std::move(catalog)));
  }
  t.db().create_table(table("t", {column("name", ColumnType::Text)}, {"name"}));
  // The new "t" takes the committed version v as its epoch, and r2 was committed at v itself.
  EXPECT_EQ(t.db().table_schema("t")->epoch, v);

  Snapshot snap = t.db().snapshot();
  // r1, committed before v, is hidden.
  EXPECT_FALSE(t.db().get_at_unbudgeted(snap, "t", "r1").has_value());
  // The scan is empty, so r2, committed at exactly v, is hidden too: versions at or below the
  // epoch do not belong to the new table.
  EXPECT_TRUE(t.db().scan_batch_at(snap, "t", std::nullopt).empty());
  EXPECT_TRUE(t.db().find_eq_unbudgeted("t", "name", Value::text("old")).empty());

  // w comes after v, so r3 is the first record the new table can see.
  const uint64_t w = t.commit({{"t", "r3", Record{{"name", Value::text("new")}}}});
  Snapshot later = t.db().snapshot();
  EXPECT_EQ(later.version(), w);
  EXPECT_EQ(ids_of(t.db().scan_batch_at(later, "t", std::nullopt)), std::vector<std::string>{"r3"});
}

TEST(CreateTable, InstalledInStateCatalogFileAndManifestAndServesCommits) {
  TestDb t({}, safe());
  // A stale identity high-water entry of a table that no longer has an
  // identity column is dropped by the publication; a live one is kept.
  t.close();
  {
    manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
    TableSchema counted = table("counted", {identity("n"), column("name", ColumnType::Text)});
    counted.indexes.push_back(IndexDef{"n", true});
    m.catalog->tables.push_back(counted);
    // "counted" still has an identity column; "gone" names no table, so publication should drop
    // its entry.
    m.identity_high_water = {{"counted", 7}, {"gone", 3}};
    ASSERT_TRUE(m.publish(t.path()).ok());
  }
  t.reopen(safe());

  TableSchema s = table("people", {column("name", ColumnType::Text), column("age", ColumnType::Int64)},
                        {"age"});
  // Any epoch given by the caller is overwritten by the one create_table chooses.
  s.epoch = 12345;  // replaced
  t.db().create_table(s);
  // The expected schema takes the committed version read after the creation as its epoch.
  s.epoch = t.shared()->state.read()->committed_version;

  std::optional<TableSchema> installed = t.db().table_schema("people");
  ASSERT_TRUE(installed.has_value());
  // The comparison covers the whole schema: columns, the declared age index and the chosen epoch.
  EXPECT_EQ(*installed, s);
  EXPECT_EQ(t.shared()->state.read()->catalog.tables.back(), s);
  EXPECT_TRUE(has_secondary(*t.shared(), "people", "age"));

  // catalog.json on disk, the manifest's catalog and the in-memory catalog must all agree after
  // publication.
  schema::Catalog file = schema::Catalog::load(durable::join(t.path(), "catalog.json"));
  ASSERT_NE(file.table("people"), nullptr);
  EXPECT_EQ(*file.table("people"), s);
  manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  ASSERT_TRUE(m.catalog.has_value());
  EXPECT_EQ(*m.catalog, t.shared()->state.read()->catalog);
  // The publication kept "counted" at 7 and dropped "gone", whose table no longer exists.
  EXPECT_EQ(m.identity_high_water, (std::map<std::string, int64_t>{{"counted", 7}}));

  const std::string a = insert(t.db(), "people", Record{{"name", Value::text("ann")}, {"age", Value::int64(30)}});
  const std::string b = insert(t.db(), "people", Record{{"name", Value::text("bob")}, {"age", Value::int64(30)}});
  // The new index serves commits made after creation, with a and b in insertion order.
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("people", "age", Value::int64(30))), (std::vector<std::string>{a, b}));

  // After a reopen the schema, the index and the committed records are all loaded back from disk.
  t.reopen(safe());
  ASSERT_TRUE(t.db().table_schema("people").has_value());
  EXPECT_EQ(*t.db().table_schema("people"), s);
  EXPECT_TRUE(has_secondary(*t.shared(), "people", "age"));
  Snapshot snap = t.db().snapshot();
  std::optional<Record> ann = t.db().get_at_unbudgeted(snap, "people", a);
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->at("name"), Value::text("ann"));
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("people", "age", Value::int64(30))), (std::vector<std::string>{a, b}));
}

TEST(CreateTable, PublicationFailureBeforeTheRenameChangesNothing) {
  // Renames of a publication: 1 catalog.json, 2 manifest to manifest.prev,
  // 3 manifest.tmp to manifest.
  for (uint64_t nth : {1u, 2u, 3u}) {
    // Each rename position gets a fresh database, so a failure in one case cannot affect the next.
    SCOPED_TRACE(nth);
    TestDb t({}, safe());
    // "keep" gives expect_commits_work a table to write to after the failed creation.
    t.db().create_table(table("keep", {column("name", ColumnType::Text)}));
    const manifest::Manifest before = manifest::Manifest::load(t.path()).manifest;
    {
      FaultGuard faults;
      // Fails only the nth rename; the table's catalog publication is refused with the OS error.
      FaultInjector::fail_nth(Op::Rename, nth, EIO);
      expect_error(error_of([&] { t.db().create_table(table("t", {column("name", ColumnType::Text)}, {"name"})); }),
                   ErrorKind::Io, "io error: Input/output error (os error 5)");
    }
    EXPECT_FALSE(t.db().table_schema("t").has_value());
    EXPECT_FALSE(has_secondary(*t.shared(), "t", "name"));
    // For every rename position the manifest loaded from disk equals the one before the attempt.
    EXPECT_EQ(manifest::Manifest::load(t.path()).manifest, before);
    // The failure did not poison the commit mutex or fence writes.
    expect_commits_work(t, "keep");

    // Nothing is fenced: the same table can be created now.
    t.db().create_table(table("t", {column("name", ColumnType::Text)}, {"name"}));
    // The retried creation is durable: it survives a reopen.
    t.reopen(safe());
    EXPECT_TRUE(t.db().table_schema("t").has_value());
  }
}

TEST(CreateTable, DirectorySyncFailureAfterTheRenameInstallsAndFences) {
  TestDb t({}, safe());
  // Count the syncs of one creation; the directory sync after the manifest
  // rename is followed by the sync of "manifest.prev.tmp" and one more
  // directory sync.
  uint64_t syncs = 0;
  {
    // This first guard is only for counting: its plan targets a call that never happens.
    FaultGuard faults;
    // Arm a plan that never fires, so that calls are counted.
    FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO);
    t.db().create_table(table("probe", {column("name", ColumnType::Text)}));
    // Fsync calls made by one table creation; the next creation should make the same sequence.
    syncs = FaultInjector::calls(Op::Fsync);
  }
  // At least the three syncs the comment above names must be there, otherwise syncs - 2 below
  // would not reach the directory sync.
  ASSERT_GE(syncs, 3u);
  // An acknowledged commit made before the fence, which the reopen must keep.
  const std::string kept = insert(t.db(), "probe", Record{{"name", Value::text("kept")}});
  {
    FaultGuard faults;
    // Counting from 1, the last three syncs are syncs - 2, syncs - 1 and syncs; with 7 syncs that
    // is 5, 6 and 7, so sync 5 is the directory sync right after the manifest rename.
    FaultInjector::fail_nth(Op::Fsync, syncs - 2, EIO);
    const std::string reason =
        "catalog manifest was renamed into place, but syncing its directory failed: Input/output error (os error 5)";
    expect_error(error_of([&] { t.db().create_table(table("t", {column("name", ColumnType::Text)}, {"name"})); }),
                 ErrorKind::CommitUnknown, "commit outcome unknown: " + reason);
    // The fence holds the reason alone; the error adds the "commit outcome unknown" prefix.
    EXPECT_EQ(*t.shared()->write_fence.lock(), reason);
  }
  // Installed in memory, with its index.
  EXPECT_TRUE(t.db().table_schema("t").has_value());
  // Because the manifest was already renamed in, the table is installed in memory rather than
  // taken back.
  EXPECT_TRUE(has_secondary(*t.shared(), "t", "name"));
  // Fencing, not poisoning: the commit mutex is still usable.
  EXPECT_FALSE(t.shared()->commit.poisoned());

  // Writes are fenced.
  const std::string fenced = std::string("commit outcome unknown: ") + maintenance::kFencedPrefix +
                             "catalog manifest was renamed into place, but syncing its directory failed: "
                             "Input/output error (os error 5)";
  // The fence now refuses ordinary commits, with kFencedPrefix before the stored reason.
  expect_error(error_of([&] { insert(t.db(), "t", Record{{"name", Value::text("x")}}); }), ErrorKind::CommitUnknown,
               fenced);
  // DDL is refused with the same message.
  expect_error(error_of([&] { t.db().create_table(table("u", {column("a", ColumnType::Text)})); }),
               ErrorKind::CommitUnknown, fenced);

  // The reopen settles it: the manifest had been renamed in. What was
  // acknowledged before stays; the refused insert and creation left nothing.
  t.reopen(safe());
  // The reopen reads the renamed manifest, so the uncertain creation is confirmed.
  EXPECT_TRUE(t.db().table_schema("t").has_value());
  EXPECT_TRUE(has_secondary(*t.shared(), "t", "name"));
  EXPECT_TRUE(t.db().table_schema("probe").has_value());
  // The commit acknowledged before the fence survived the reopen.
  EXPECT_TRUE(t.db().get_at_unbudgeted(t.db().snapshot(), "probe", kept).has_value());
  EXPECT_FALSE(t.db().table_schema("u").has_value());
  // The refused insert of "x" left no record behind.
  EXPECT_TRUE(t.db().find_eq_unbudgeted("t", "name", Value::text("x")).empty());
  expect_commits_work(t, "t");
}

// The new table's epoch is the committed version. Under Fast durability the
// commits up to it are not synced yet when the table is created; were the
// catalog published without syncing them, a power cut would bring the
// committed version back below the epoch, and the table would hide its own
// next commits.
TEST(CreateTable, APowerCutAfterCreationUnderFastLosesNoCommitTheEpochCounts) {
  // Fast durability leaves commits unsynced in the WAL, which this test needs.
  DbOptions fast;
  fast.durability = Durability::Fast;
  TestDb t({table("a", {column("v", ColumnType::Int64)})}, fast);
  // Closed here so that the database is opened again inside the power-cut run.
  t.close();
  testing::TempDir scratch;
  const testing::PowerCutHarness harness(scratch.path());
  const testing::CutRun run = harness.run(
      testing::PowerCut{0, {}, 1, 0, /*tear=*/false}, [&](testing::CutReporter& out) {
        // The run opens the database itself, so everything it does is exposed to the simulated
        // power loss.
        OpenedDb opened = open_with(t.path(), fast);
        for (int64_t i = 0; i < 3; ++i) {
          // Three commits under Fast, each unsynced when made, bring the committed version to 3.
          insert(opened.db, "a", Record{{"id", Value::text("a" + std::to_string(i))}, {"v", Value::int64(i)}});
        }
        TableSchema b = table("b", {column("k", ColumnType::Int64), column("note", ColumnType::Text)});
        // The unique index on k lets the end of the test check that the index is enforced after
        // the reopen.
        b.indexes.push_back(IndexDef{"k", true});
        opened.db.create_table(b);
        // The epoch is reported from inside the run so the parent can check it.
        out.report("created at " + std::to_string(opened.db.table_schema("b")->epoch));
        // The handle stays open: its close would sync the WAL.
        platform::PowerLoss::cut("after the creation");
      });
  // The run finished as intended, with no failure reported.
  ASSERT_EQ(run.failure, "");
  // The epoch was 3, the committed version after the three inserts.
  ASSERT_EQ(run.lines, std::vector<std::string>{"created at 3"});

  // The parent reopens what the cut left on disk.
  t.reopen(fast);
  ASSERT_TRUE(t.db().table_schema("b").has_value());
  EXPECT_EQ(t.db().table_schema("b")->epoch, 3u);
  // The committed version is still 3 and not lower, so the three commits the epoch counts were
  // synced before the catalog was published.
  EXPECT_EQ(t.shared()->state.read()->committed_version, 3u);
  Txn reader = t.db().begin();
  // All three rows of "a" are back.
  EXPECT_EQ(reader.scan("a").size(), 3u);

  // b1 is committed above the epoch 3, so the new table sees it.
  insert(t.db(), "b", Record{{"id", Value::text("b1")}, {"k", Value::int64(1)}, {"note", Value::text("x")}});
  Snapshot snap = t.db().snapshot();
  EXPECT_TRUE(t.db().get_at_unbudgeted(snap, "b", "b1").has_value());
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("b", "k", Value::int64(1))), std::vector<std::string>{"b1"});
  // The unique index on k survived the cut and refuses a second 1.
  expect_error(error_of([&] {
                 insert(t.db(), "b", Record{{"id", Value::text("b2")}, {"k", Value::int64(1)}});
               }),
               ErrorKind::UniqueViolation, "unique index violation on b.k");
}

TEST(CreateTable, AFailedWalSyncBeforeThePublicationFencesAndPublishesNothing) {
  DbOptions fast;
  fast.durability = Durability::Fast;
  // "a" exists from the start, so the insert below is an unsynced Fast commit that creation must
  // sync first.
  TestDb t({table("a", {column("v", ColumnType::Int64)})}, fast);
  insert(t.db(), "a", Record{{"v", Value::int64(1)}});
  const manifest::Manifest before = manifest::Manifest::load(t.path()).manifest;
  {
    FaultGuard faults;
    // Fails the first fsync of the creation, the WAL sync that comes before any publication.
    FaultInjector::fail_nth(Op::Fsync, 1, EIO);
    expect_error(error_of([&] { t.db().create_table(table("b", {column("v", ColumnType::Int64)})); }),
                 ErrorKind::Io, "io error: Input/output error (os error 5)");
  }
  // The failed sync stopped the creation before anything was installed.
  EXPECT_FALSE(t.db().table_schema("b").has_value());
  // The manifest is as before, so nothing was published.
  EXPECT_EQ(manifest::Manifest::load(t.path()).manifest, before);
  // A failed WAL sync fences writes with kWalSyncFencePrefix and the OS error.
  EXPECT_EQ(*t.shared()->write_fence.lock(),
            std::string(kWalSyncFencePrefix) + "Input/output error (os error 5)");
  // The fence does not poison the commit mutex.
  EXPECT_FALSE(t.shared()->commit.poisoned());
}

TEST(CreateTable, SpillDirectory) {
  // The spill directory is "indexes/tmp" joined onto the database path, for an absolute path and a
  // relative one alike.
  EXPECT_EQ(Db::index_build_spill_dir("/data/db"), "/data/db/indexes/tmp");
  EXPECT_EQ(Db::index_build_spill_dir("rel"), "rel/indexes/tmp");
}

// ---------------------------------------------------------------------------
// Publishing a built secondary index

TEST(PublishBuiltSecondaryIndex, BuildsPublishesAndServesLookups) {
  // Four records, one of them without a tag, so the build has values to group and a record to
  // leave out.
  TestDb t({}, safe());
  t.db().create_table(table("items", {column("name", ColumnType::Text), column("tag", ColumnType::Text)}));
  Db& db = t.db();
  const std::string a = insert(db, "items", Record{{"name", Value::text("a")}, {"tag", Value::text("red")}});
  const std::string b = insert(db, "items", Record{{"name", Value::text("b")}, {"tag", Value::text("blue")}});
  const std::string c = insert(db, "items", Record{{"name", Value::text("c")}, {"tag", Value::text("red")}});
  // "d" has no tag, so it appears in none of the lookups below.
  insert(db, "items", Record{{"name", Value::text("d")}});

  // The run's final path; the build writes to the ".tmp" path beside it, and publication moves it
  // into place.
  const std::string run_path = sidx_path(t.path(), "items", "tag");
  const std::string build_path = run_path + ".tmp";
  uint64_t version = 0;
  {
    // What CREATE INDEX does: the DDL mutex, the commit mutex, the state
    // write lock; publish the catalog with the index, build, publish the run.
    std::unique_lock<std::mutex> ddl = db.acquire_ddl_guard();
    // The locks are taken in the same order as in CREATE INDEX; state stays write-locked through
    // the build and the publication.
    CommitGuard commit = maintenance::lock_commit_for_maintenance(*t.shared());
    auto state = t.shared()->state.write();
    // The build reads canonical data at this version, which also becomes the run's generation.
    version = state->committed_version;
    schema::Catalog catalog = state->catalog;
    catalog.table("items")->indexes.push_back(IndexDef{"tag", false});
    // The catalog with the index is published before the build starts, so the catalog lists the
    // index while the run is still being written.
    ASSERT_FALSE(maintenance::publish_catalog_generation_locked(*t.shared(), *state, std::move(catalog)));
    // Builds from the primary data and segment readers at `version`, using the table's epoch and
    // spilling to the index spill directory.
    write_secondary_from_canonical(build_path, Db::index_build_spill_dir(t.path()), version, 1 << 20,
                                   state->blobs_dir, "items", "tag", state->catalog.table("items")->epoch,
                                   state->primary, state->segment_readers);
    // Moves the build file into place, writes the run manifest and installs the index into the
    // locked state.
    db.publish_built_secondary_index(build_path, run_path, *state, "items", "tag");

    // The installed index has exactly one run, whose generation is the build version.
    const SecIdx& index = state->secondary.at(IndexKey{"items", "tag"});
    ASSERT_EQ(index.runs().size(), 1u);
    EXPECT_EQ(index.generation(), version);
  }
  // The ".tmp" build file no longer exists and the run is at its final path.
  EXPECT_FALSE(testing::file_exists(build_path));
  ASSERT_TRUE(testing::file_exists(run_path));

  // The run manifest sits beside the run with a ".runs" suffix.
  run_manifest::DerivedRunManifest m = run_manifest::DerivedRunManifest::load(
      run_path + ".runs", run_manifest::DerivedKind::Secondary, "items", "tag", version);
  EXPECT_EQ(m.generation, version);
  ASSERT_EQ(m.runs.size(), 1u);
  // The manifest stores only the run's file name, not its full path.
  EXPECT_EQ(m.runs[0].file, run_path.substr(run_path.rfind('/') + 1));
  EXPECT_EQ(m.runs[0].level, 255);
  EXPECT_EQ(m.runs[0].generation, version);
  // The recorded size matches the run file on disk.
  EXPECT_EQ(m.runs[0].bytes, testing::read_file(run_path).size());
  EXPECT_EQ(m.aux, (std::array<uint64_t, 2>{0, 0}));

  // Lookups are served from the installed run, in insertion order: a, then c.
  EXPECT_EQ(ids_of(db.find_eq_unbudgeted("items", "tag", Value::text("red"))), (std::vector<std::string>{a, c}));
  EXPECT_EQ(ids_of(db.find_eq_unbudgeted("items", "tag", Value::text("blue"))), std::vector<std::string>{b});
  EXPECT_TRUE(db.find_eq_unbudgeted("items", "tag", Value::text("green")).empty());

  // Later commits go to the delta over the run.
  const std::string e = insert(db, "items", Record{{"name", Value::text("e")}, {"tag", Value::text("red")}});
  EXPECT_EQ(ids_of(db.find_eq_unbudgeted("items", "tag", Value::text("red"))), (std::vector<std::string>{a, c, e}));
}

TEST(PublishBuiltSecondaryIndex, MissingBuildFileIsAnIoErrorAndInstallsNothing) {
  TestDb t({}, safe());
  t.db().create_table(table("items", {column("tag", ColumnType::Text)}));
  const std::string run_path = sidx_path(t.path(), "items", "tag");
  // The state write lock is held for the rest of the test, as publish_built_secondary_index
  // expects.
  auto state = t.shared()->state.write();
  expect_error(error_of([&] {
                 // No build file was ever written at the ".tmp" path, so moving it in fails with
                 // ENOENT.
                 t.db().publish_built_secondary_index(run_path + ".tmp", run_path, *state, "items", "tag");
               }),
               ErrorKind::Io, "io error: No such file or directory (os error 2)");
  // The failure left no in-memory index and wrote no run manifest.
  EXPECT_FALSE(state->secondary.contains(IndexKey{"items", "tag"}));
  EXPECT_FALSE(testing::file_exists(run_path + ".runs"));
}

}  // namespace create_table_test
}  // namespace
}  // namespace vorlakdb::db
