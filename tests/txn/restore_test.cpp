// Putting foreign keys back on a copy whose tables were created without
// them, finding its orphan rows, and raising its identity high-water marks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace restore_test {

using platform::FaultInjector;
using platform::Op;
using schema::ForeignKeyDef;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::FaultGuard;
using testing::table;
using testing::TestDb;

// The ASSERT ends only this helper when no error came back, so the kind and display checks below
// never read an empty optional; the caller's test goes on and reports the failure.
void expect_error(const std::optional<Error>& error, ErrorKind kind, const std::string& display) {
  ASSERT_TRUE(error.has_value()) << "expected: " << display;
  EXPECT_EQ(error->kind(), kind) << error->display();
  EXPECT_EQ(error->display(), display);
}

// Arguments run child column, referenced table, referenced column; every key is built with
// Restrict, so the EXPECT_EQ checks against the restored schema compare the delete rule as well.
ForeignKeyDef fk(std::string column, std::string table, std::string referenced) {
  return ForeignKeyDef{std::move(column), std::move(table), std::move(referenced), schema::OnDelete::Restrict};
}

// An identity column here is a not-null Int64 with the identity flag set; the tests later give it
// a unique index of its own.
schema::Column identity(std::string name) {
  schema::Column c = column(std::move(name), ColumnType::Int64, /*not_null=*/true);
  c.identity = true;
  return c;
}

Value text(std::string s) { return Value::text(std::move(s)); }

// Inserts under `id` (a restored id, as salvage does) and commits.
void put(Db& db, std::string_view t, const std::string& id, Record record) {
  // Passing `id` makes the row land under that exact physical id, which the orphan messages and
  // the id-order tests depend on.
  Txn txn = db.begin();
  txn.insert_record(t, std::move(record), id);
  std::move(txn).commit();
}

void remove(Db& db, std::string_view t, const std::string& id) {
  Txn txn = db.begin();
  // Fails the test if the record was not there to delete, so a removed parent is known to be gone
  // before any key check runs.
  ASSERT_TRUE(txn.delete_record(t, id));
  std::move(txn).commit();
}

// ---------------------------------------------------------------------------
// Foreign keys

// The source schema: "parent" (implicit id, unique "code") and "child",
// whose "pid" names a parent's record id and whose "pcode" a parent's code.
std::vector<TableSchema> source_tables(std::vector<ForeignKeyDef> child_keys) {
  TableSchema parent = table("parent", {column("code", ColumnType::Text)});
  // The unique index on "code" is what the "pcode" key is checked against, alongside the implicit
  // record id that "pid" names.
  parent.indexes.push_back(schema::IndexDef{"code", true});
  TableSchema child = table("child", {column("pid", ColumnType::Text), column("pcode", ColumnType::Text)},
                            {"pid", "pcode"});
  child.foreign_keys = std::move(child_keys);
  return {parent, child};
}

// Order matters: "pid" is defined before "pcode", and when a row fails both keys the first defined
// one is reported.
std::vector<ForeignKeyDef> both_keys() { return {fk("pid", "parent", "id"), fk("pcode", "parent", "code")}; }

// A copy as salvage makes it: the source's tables without foreign keys.
class ForeignKeyCopy : public ::testing::Test {
 protected:
  // Tables are created from the source schema with their keys cleared, then p1 (code A) and p2
  // (code B) are committed, so every test starts with both parents live.
  ForeignKeyCopy() : copy_({}, testing::fast_options()) {
    for (TableSchema t : source_tables(both_keys())) {
      t.foreign_keys.clear();
      db().create_table(std::move(t));
    }
    put(db(), "parent", "p1", Record{{"code", text("A")}});
    put(db(), "parent", "p2", Record{{"code", text("B")}});
  }

  Db& db() { return copy_.db(); }
  // Byte-for-byte manifest contents, compared before and after a refused call to show that nothing
  // was published.
  std::string manifest_bytes() { return testing::read_file(copy_.path() + "/manifest"); }
  // Reads the copy's current schema, so an empty result means the keys were never restored.
  std::vector<ForeignKeyDef> child_keys() { return db().table_schema("child")->foreign_keys; }

  TestDb copy_;
};

TEST_F(ForeignKeyCopy, PutsTheKeysBackDurablyOnceEveryChildHasItsParent) {
  // c1 mixes parents: its id points at p1 and its code at p2's "B", and the row still passes
  // because each key is checked on its own.
  put(db(), "child", "c1", Record{{"pid", text("p1")}, {"pcode", text("B")}});
  put(db(), "child", "c2", Record{{"pid", Value::null()}});  // pcode absent
  put(db(), "child", "c3", Record{{"pcode", text("A")}});

  // c2's null pid and absent pcode are skipped by the walk, and c3 has no pid at all, so every row
  // passes.
  db().restore_foreign_keys(source_tables(both_keys()));
  EXPECT_EQ(child_keys(), both_keys());
  // Reopening shows the keys came from disk and not only from memory.
  copy_.reopen(testing::fast_options());
  EXPECT_EQ(child_keys(), both_keys());
  // The keys are enforced from now on.
  Txn txn = db().begin();
  txn.insert_record("child", Record{{"pid", text("nobody")}}, "c9");
  // Once the keys are back, a child naming no parent is refused at commit.
  EXPECT_TRUE(error_of([&] { std::move(txn).commit(); }).has_value());
}

TEST_F(ForeignKeyCopy, ASourceWithoutKeysIsStillPublished) {
  // With the catalog file deleted first, its presence afterwards shows that a restore with nothing
  // to add still writes it.
  ASSERT_EQ(::unlink((copy_.path() + "/catalog.json").c_str()), 0);
  put(db(), "child", "c1", Record{{"pid", text("nobody")}});  // needs no parent without keys

  db().restore_foreign_keys(source_tables({}));
  EXPECT_TRUE(testing::file_exists(copy_.path() + "/catalog.json"));
  EXPECT_TRUE(child_keys().empty());
}

TEST_F(ForeignKeyCopy, ASourceTableTheCopyLacksPublishesNothing) {
  std::vector<TableSchema> source = source_tables(both_keys());
  source.push_back(table("ghost", {column("v", ColumnType::Int64)}));
  const std::string before = manifest_bytes();

  // The unknown table is reported and the manifest keeps its earlier bytes, so the table check
  // runs before anything is written.
  expect_error(error_of([&] { db().restore_foreign_keys(source); }), ErrorKind::TableNotFound,
               "table not found: ghost");
  EXPECT_EQ(manifest_bytes(), before);
  EXPECT_TRUE(child_keys().empty());
}

TEST_F(ForeignKeyCopy, AnInvalidKeyIsRefusedByTheCatalogCheck) {
  // The parent has no "nope" column; the catalog check refuses the key as Corrupt and the child
  // keeps no keys.
  expect_error(error_of([&] { db().restore_foreign_keys(source_tables({fk("pid", "parent", "nope")})); }),
               ErrorKind::Corrupt, "corrupt database: invalid foreign key child.pid -> parent.nope");
  EXPECT_TRUE(child_keys().empty());
}

// One child row against both keys: what the walk makes of its values.
TEST(RestoreForeignKeys, ChildValues) {
  struct Case {
    const char* name;
    Record child;
    // Holds only the "table.column" part of the message; the test builds the full text around it.
    std::optional<std::string> orphan;  // the error's message, or nothing
  };
  const std::vector<Case> cases = {
      {"null and absent keys", Record{{"pid", Value::null()}}, std::nullopt},
      {"live parent id and code", Record{{"pid", text("p1")}, {"pcode", text("A")}}, std::nullopt},
      {"deleted parent id", Record{{"pid", text("p2")}}, "child.pid"},
      {"unknown parent id", Record{{"pid", text("p7")}}, "child.pid"},
      {"unknown code", Record{{"pcode", text("Z")}}, "child.pcode"},
      {"code of a deleted parent", Record{{"pcode", text("B")}}, "child.pcode"},
      {"both keys fail: the first defined", Record{{"pid", text("p7")}, {"pcode", text("Z")}}, "child.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy in which p2 is committed and then deleted, so p2's id and its
    // code "B" belong to no live row.
    TestDb copy({}, testing::fast_options());
    Db& db = copy.db();
    for (TableSchema t : source_tables({})) db.create_table(std::move(t));
    put(db, "parent", "p1", Record{{"code", text("A")}});
    put(db, "parent", "p2", Record{{"code", text("B")}});
    remove(db, "parent", "p2");
    put(db, "child", "c1", c.child);
    const std::string before = testing::read_file(copy.path() + "/manifest");

    std::optional<Error> error = error_of([&] { db.restore_foreign_keys(source_tables(both_keys())); });
    if (!c.orphan) {
      // On success both keys are restored, in the source's order.
      EXPECT_FALSE(error.has_value()) << error->display();
      EXPECT_EQ(db.table_schema("child")->foreign_keys, both_keys());
      continue;
    }
    expect_error(error, ErrorKind::SchemaViolation,
                 "schema violation: copy contains orphan " + *c.orphan + " at physical id c1");
    EXPECT_TRUE(db.table_schema("child")->foreign_keys.empty());
    // A refused restore leaves the manifest byte-for-byte unchanged.
    EXPECT_EQ(testing::read_file(copy.path() + "/manifest"), before);
  }
}

TEST_F(ForeignKeyCopy, TheFirstOrphanInIdOrderAndKeyOrderIsNamed) {
  // Inserted in reverse id order; both rows fail both keys.
  put(db(), "child", "c5", Record{{"pid", text("x")}, {"pcode", text("x")}});
  put(db(), "child", "c2", Record{{"pid", text("y")}, {"pcode", text("y")}});
  // c1 passes both keys, so c2 is the first failing row.
  put(db(), "child", "c1", Record{{"pid", text("p1")}});

  expect_error(error_of([&] { db().restore_foreign_keys(source_tables(both_keys())); }),
               ErrorKind::SchemaViolation, "schema violation: copy contains orphan child.pid at physical id c2");
  // With the key order reversed, the same row c2 is reported under "pcode", because within a row
  // the keys are tried in the source's order.
  const std::vector<ForeignKeyDef> reversed = {fk("pcode", "parent", "code"), fk("pid", "parent", "id")};
  expect_error(error_of([&] { db().restore_foreign_keys(source_tables(reversed)); }),
               ErrorKind::SchemaViolation, "schema violation: copy contains orphan child.pcode at physical id c2");
}

TEST_F(ForeignKeyCopy, FindsEveryOrphanWithItsFirstFailingKeyAndPublishesNothing) {
  // c5 passes "pid" (p1 is live) and fails only "pcode".
  put(db(), "child", "c5", Record{{"pid", text("p1")}, {"pcode", text("x")}});
  // c2 fails both keys and is listed under "pid", its first failing key.
  put(db(), "child", "c2", Record{{"pid", text("y")}, {"pcode", text("y")}});
  // c3 is valid, since p2 and code "A" are both live in this fixture.
  put(db(), "child", "c3", Record{{"pid", text("p2")}, {"pcode", text("A")}});
  const std::string before = manifest_bytes();

  const std::vector<ForeignKeyOrphan> expected = {
      {"child", "c2", "pid", "parent", "id"},
      {"child", "c5", "pcode", "parent", "code"},
  };
  // Results come in id order, c2 before c5, and each row appears once, with its first failing key
  // only.
  EXPECT_EQ(db().find_foreign_key_orphans(source_tables(both_keys())), expected);
  // Finding orphans writes nothing and adds no keys.
  EXPECT_EQ(manifest_bytes(), before);
  EXPECT_TRUE(child_keys().empty());
  // An unknown table is an error here as well, not an empty result.
  expect_error(error_of([&] { db().find_foreign_key_orphans({table("ghost", {})}); }), ErrorKind::TableNotFound,
               "table not found: ghost");
}

// Rows are read 256 at a time: an orphan past the first batch is found,
// and a table of exactly one batch ends after an empty one.
TEST_F(ForeignKeyCopy, ReadsEveryBatchOfTheChildTable) {
  Txn txn = db().begin();
  // 256 rows fill exactly one batch; odd i point at p1 and even i at p2, so every row is valid.
  for (int i = 0; i < 256; ++i) {
    char id[16];
    // Zero padding keeps "c000" to "c255" sorting in numeric order, and "c999" sorts after all of
    // them, in the second batch.
    std::snprintf(id, sizeof id, "c%03d", i);
    txn.insert_record("child", Record{{"pid", text(i % 2 ? "p1" : "p2")}}, id);
  }
  std::move(txn).commit();
  EXPECT_TRUE(db().find_foreign_key_orphans(source_tables(both_keys())).empty());

  put(db(), "child", "c999", Record{{"pcode", text("none")}});
  expect_error(error_of([&] { db().restore_foreign_keys(source_tables(both_keys())); }),
               ErrorKind::SchemaViolation, "schema violation: copy contains orphan child.pcode at physical id c999");
}

// A key to "id" of a table whose identity column is named "id" is a column
// lookup like any other, with Int64 values.
TEST(RestoreForeignKeys, AnIdentityColumnNamedIdIsLookedUpAsAColumn) {
  // The unique index on "id" makes the identity column the target that "lines.item" is checked
  // against.
  TableSchema items = table("items", {identity("id")});
  items.indexes.push_back(schema::IndexDef{"id", true});
  TableSchema lines = table("lines", {column("item", ColumnType::Int64)}, {"item"});
  TestDb copy({}, testing::fast_options());
  Db& db = copy.db();
  db.create_table(items);
  db.create_table(lines);
  // Physical id "i1" differs from the column value 7; the key compares against 7.
  put(db, "items", "i1", Record{{"id", Value::int64(7)}});
  put(db, "lines", "l1", Record{{"item", Value::int64(7)}});

  // Only the schema handed to the calls gets the key; the copy's "lines" table was created without
  // it.
  lines.foreign_keys = {fk("item", "items", "id")};
  EXPECT_TRUE(db.find_foreign_key_orphans({items, lines}).empty());
  put(db, "lines", "l2", Record{{"item", Value::int64(8)}});
  // Item 8 matches no row's "id" column, so l2 is the orphan.
  expect_error(error_of([&] { db.restore_foreign_keys({items, lines}); }), ErrorKind::SchemaViolation,
               "schema violation: copy contains orphan lines.item at physical id l2");
}

// ---------------------------------------------------------------------------
// Identity high-water marks

class IdentityCopy : public ::testing::Test {
 protected:
  IdentityCopy() : copy_(make_tables(), testing::fast_options()) {}

  // "seq" has an identity column and "plain" has none, which lets the invalid-mark cases tell a
  // table without identity from an unknown one.
  static std::vector<TableSchema> make_tables() {
    TableSchema seq = table("seq", {identity("n"), column("v", ColumnType::Text)});
    seq.indexes.push_back(schema::IndexDef{"n", true});
    return {seq, table("plain", {column("v", ColumnType::Text)})};
  }

  Db& db() { return copy_.db(); }
  // Returns -1 when "seq" has no entry, so a missing mark can be told apart from a mark of 0.
  int64_t manifest_mark() {
    const manifest::Manifest m = manifest::Manifest::load(copy_.path()).manifest;
    auto it = m.identity_high_water.find("seq");
    return it == m.identity_high_water.end() ? -1 : it->second;
  }
  int64_t memory_mark() {
    // Reads the in-memory marks held in the shared state, which can run ahead of the manifest.
    auto state = copy_.shared()->state.read();
    auto it = state->identity_high_water.find("seq");
    return it == state->identity_high_water.end() ? -1 : it->second;
  }
  // The identity value the next insert without one receives.
  int64_t next_value() {
    Txn txn = db().begin();
    const std::string id = txn.insert_record("seq", Record{{"v", text("next")}});
    std::move(txn).commit();
    // The row is read back at the current snapshot to learn which value of "n" the insert was
    // given.
    return db().get_at_unbudgeted(db().snapshot(), "seq", id)->at("n").as_int64();
  }
  // The manifest holds 50 and memory 55.
  void hold_50_and_55() {
    // Explicit identity values raise the mark; the checkpoint publishes 50 to the manifest, while
    // 55 reaches memory only.
    put(db(), "seq", "a", Record{{"n", Value::int64(50)}});
    db().checkpoint();
    put(db(), "seq", "b", Record{{"n", Value::int64(55)}});
    ASSERT_EQ(manifest_mark(), 50);
    ASSERT_EQ(memory_mark(), 55);
  }

  TestDb copy_;
};

TEST_F(IdentityCopy, AMarkBelowWhatTheCopyHoldsPublishesTheHighest) {
  hold_50_and_55();
  // The published mark is the highest of 40, the manifest's 50 and memory's 55, which is 55, so
  // the next value is 56.
  db().restore_identity_high_water({{"seq", 40}});
  EXPECT_EQ(manifest_mark(), 55);
  EXPECT_EQ(memory_mark(), 55);
  EXPECT_EQ(next_value(), 56);
}

TEST_F(IdentityCopy, AMarkAboveWhatTheCopyHoldsRaisesManifestAndMemory) {
  hold_50_and_55();
  db().restore_identity_high_water({{"seq", 90}});
  EXPECT_EQ(manifest_mark(), 90);
  EXPECT_EQ(memory_mark(), 90);
  EXPECT_EQ(next_value(), 91);
  copy_.reopen(testing::fast_options());
  // The 91 handed out before reopening is not reissued after it.
  EXPECT_EQ(next_value(), 92);
}

TEST_F(IdentityCopy, AZeroMarkForATableWithoutAnyIsWritten) {
  // The table has no mark yet, and afterwards the manifest holds an explicit 0 rather than no
  // entry.
  db().restore_identity_high_water({{"seq", 0}});
  EXPECT_EQ(manifest_mark(), 0);
  EXPECT_EQ(next_value(), 1);
}

// Marks only rise: a manifest mark above memory, not among the source's,
// raises memory.
TEST_F(IdentityCopy, NoMarksRepublishTheManifestAndRaiseMemoryToIt) {
  manifest::Manifest m = manifest::Manifest::load(copy_.path()).manifest;
  // Publishes 70 straight into the manifest, leaving the open database's memory without any mark.
  m.identity_high_water["seq"] = 70;
  ASSERT_TRUE(m.publish(copy_.path()).ok());
  ASSERT_EQ(memory_mark(), -1);

  // An empty map still republishes the manifest and raises memory from no mark to 70.
  db().restore_identity_high_water({});
  EXPECT_EQ(manifest_mark(), 70);
  EXPECT_EQ(memory_mark(), 70);
  EXPECT_EQ(next_value(), 71);
}

TEST_F(IdentityCopy, AnInvalidMarkPublishesNothing) {
  struct Case {
    std::map<std::string, int64_t> marks;
    std::string table;
  };
  const std::vector<Case> cases = {
      {{{"seq", -1}}, "seq"},
      {{{"ghost", 5}}, "ghost"},
      {{{"plain", 5}}, "plain"},
      // A valid mark before the invalid one is not published either.
      {{{"seq", 100}, {"zzz", 1}}, "zzz"},
  };
  hold_50_and_55();
  const std::string before = testing::read_file(copy_.path() + "/manifest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    expect_error(error_of([&] { db().restore_identity_high_water(c.marks); }), ErrorKind::Corrupt,
                 "corrupt database: invalid recovered identity sequence for '" + c.table + "'");
    EXPECT_EQ(testing::read_file(copy_.path() + "/manifest"), before);
    // Memory also keeps 55 after each refusal.
    EXPECT_EQ(memory_mark(), 55);
  }
  // Every lock was released: the copy still commits.
  EXPECT_EQ(next_value(), 56);
}

TEST_F(IdentityCopy, AFailedDirectorySyncAfterTheRenameFencesWithTheMarksRaised) {
  std::optional<Error> error;
  {
    FaultGuard faults;
    // The new manifest's own sync, then its directory's.
    FaultInjector::fail_nth(Op::Fsync, 2, EIO);
    // 30 is below no mark here, because this fixture starts without marks and hold_50_and_55 is
    // not called.
    error = error_of([&] { db().restore_identity_high_water({{"seq", 30}}); });
  }
  expect_error(error, ErrorKind::CommitUnknown,
               "commit outcome unknown: recovered identities manifest was renamed into place, but syncing its "
               "directory failed: Input/output error (os error 5)");
  // The rename already happened, so both disk and memory hold the raised mark despite the error.
  EXPECT_EQ(manifest_mark(), 30);
  EXPECT_EQ(memory_mark(), 30);
  // The failed directory sync leaves the write fence set.
  EXPECT_TRUE(copy_.shared()->write_fence.lock()->has_value());
}

TEST(RestoreIdentityHighWater, ReadOnlyIsRefused) {
  TestDb copy({}, testing::fast_options());
  DbOptions read_only;
  read_only.read_only = true;
  copy.reopen(read_only);
  // Even an empty map is refused on a read-only open.
  expect_error(error_of([&] { copy.db().restore_identity_high_water({}); }), ErrorKind::ReadOnly,
               "database opened read-only; writes are rejected");
}

}  // namespace restore_test
}  // namespace
}  // namespace vorlakdb::db
