// Dropping tables and secondary indexes: what leaves the catalog, the state
// and the "indexes" directory, what survives a reopen, a table created again
// under a dropped name, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/query_control.h"

namespace vorlakdb::db {
namespace {
namespace drop_test {

using schema::ForeignKeyDef;
using schema::IndexDef;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::table;
using testing::TestDb;

// Every database in these tests opens with safe durability, so the commits and drops made before a
// reopen are expected to be there after it.
DbOptions safe() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

// Each call is its own transaction and commit. It returns the id that insert_record hands back,
// which the tests keep in order so they can later pick out records by position.
std::string insert(const Db& db, std::string_view t, Record record) {
  Txn txn = db.begin();
  std::string id = txn.insert_record(t, std::move(record));
  std::move(txn).commit();
  return id;
}

// Keeps the rows in the order the lookup returned them, so comparisons against expected id vectors
// also check that order.
std::vector<std::string> ids_of(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& row : rows) ids.push_back(row.first);
  return ids;
}

// Reads the shared state directly at UINT64_MAX, the newest of all versions, without taking a
// snapshot. A table that is not in the catalog makes it throw TableNotFound.
std::vector<std::string> scan_ids(TestDb& t, std::string_view table_name) {
  return ids_of(reads::shared_scan_at(*t.shared(), table_name, UINT64_MAX));
}

// Lists the names in the "indexes" directory that start with the stem for this table and column.
// An empty result is how the tests tell that a drop removed every file of an index.
std::vector<std::string> index_files(const std::string& path, std::string_view t, std::string_view c) {
  const std::string stem = index_stem(t, c);
  std::vector<std::string> out;
  for (const std::string& name : testing::list_dir(indexes_dir(path))) {
    if (name.starts_with(stem)) out.push_back(name);
  }
  return out;
}

// Looks only at the in-memory secondary index map, under a read lock. It says nothing about the
// files on disk.
bool has_secondary(TestDb& t, const std::string& table_name, const std::string& c) {
  return t.shared()->state.read()->secondary.contains(IndexKey{table_name, c});
}

// A missing table gives an empty vector. Because of this, a dropped table and a table without
// indexes look the same to callers.
std::vector<IndexDef> indexes_of(const Db& db, std::string_view name) {
  std::optional<TableSchema> schema = db.table_schema(name);
  return schema ? schema->indexes : std::vector<IndexDef>{};
}

// A not-null Int64 column flagged as identity. The tests expect such a column to carry a unique
// index, such as IndexDef{"num", true} on "gone".
schema::Column identity(std::string name) {
  schema::Column c = column(std::move(name), ColumnType::Int64, /*not_null=*/true);
  c.identity = true;
  return c;
}

// The arguments are the referencing column, the referenced table and the referenced column. The
// delete rule is always Restrict.
ForeignKeyDef fk(std::string c, std::string t, std::string referenced) {
  return ForeignKeyDef{std::move(c), std::move(t), std::move(referenced), schema::OnDelete::Restrict};
}

// If no error came back, the ASSERT leaves this helper only, and the calling test goes on. Both
// the kind and the full display text must match.
void expect_error(const std::optional<Error>& error, ErrorKind kind, const std::string& display) {
  ASSERT_TRUE(error.has_value()) << "expected: " << display;
  EXPECT_EQ(error->kind(), kind) << error->display();
  EXPECT_EQ(error->display(), display);
}

// Two tables with built indexes (one unique through an identity column),
// records in the live delta and some on disk after a reopen.
class TwoTables : public ::testing::Test {
 protected:
  // With i from 0 to 3, the tags go b, a, b, a. So in both tables the ids at positions 1 and 3
  // hold "a".
  TwoTables() : t_({}, safe()) {
    t_.db().create_table(table("gone", {column("tag", ColumnType::Text), identity("num")}));
    t_.db().create_table(table("kept", {column("tag", ColumnType::Text)}));
    for (int i = 0; i < 4; ++i) {
      gone_ids_.push_back(insert(db(), "gone", Record{{"tag", Value::text(i % 2 ? "a" : "b")}}));
      kept_ids_.push_back(insert(db(), "kept", Record{{"tag", Value::text(i % 2 ? "a" : "b")}}));
    }
    // The indexes are created after the inserts, so they are built from records that already exist
    // rather than kept up by commits.
    db().create_index("gone", "tag", false);
    db().create_index("kept", "tag", false);
    // One record deleted: it is no live record any more.
    Txn txn = db().begin();
    // gone_ids_[3] (tag "a") is deleted. This leaves ids 0, 1 and 2 as gone's live records before
    // the reopen.
    txn.delete_record("gone", gone_ids_[3]);
    std::move(txn).commit();
    // Written into the built runs and the WAL; after the reopen the
    // commits below stay in the live delta.
    t_.reopen(safe());
    // gone_ids_ now holds five ids, and position 3 is the deleted one. Position 4 holds "a", so
    // the live "a" records of gone are at positions 1 and 4.
    gone_ids_.push_back(insert(db(), "gone", Record{{"tag", Value::text("a")}}));
  }

  const Db& db() { return t_.db(); }

  TestDb t_;
  std::vector<std::string> gone_ids_;
  std::vector<std::string> kept_ids_;
};

TEST_F(TwoTables, DropTableRemovesItsStateAndFilesAndSurvivesReopen) {
  // These checks confirm that files existed before the drop, so the empty listings afterwards show
  // a removal and not an index that was never written.
  ASSERT_GE(index_files(t_.path(), "gone", "tag").size(), 2u);
  ASSERT_GE(index_files(t_.path(), "gone", "num").size(), 1u);
  ASSERT_TRUE(has_secondary(t_, "gone", "num"));
  // The baselines are taken just before the drop. The assertions afterwards compare against them
  // rather than against absolute numbers.
  const uint64_t delta_before = t_.shared()->memory->stats().index_delta_bytes;
  const uint64_t obsolete_before = t_.shared()->auto_compaction.lock()->obsolete_operations;
  const std::vector<std::string> kept_files = index_files(t_.path(), "kept", "tag");

  db().drop_table("gone");

  EXPECT_FALSE(db().table_schema("gone").has_value());
  {
    auto state = t_.shared()->state.read();
    // key.first is the table and key.second the column. The column is streamed into the failure
    // message so it names the index that was left behind.
    for (const auto& [key, index] : state->secondary) EXPECT_NE(key.first, "gone") << key.second;
    EXPECT_FALSE(state->identity_high_water.contains("gone"));
    EXPECT_FALSE(state->high_ids.contains("gone"));
    EXPECT_EQ(state->primary.delta().table("gone"), nullptr);
  }
  EXPECT_EQ(index_files(t_.path(), "gone", "tag"), std::vector<std::string>{});
  EXPECT_EQ(index_files(t_.path(), "gone", "num"), std::vector<std::string>{});
  EXPECT_EQ(index_files(t_.path(), "kept", "tag"), kept_files);
  // The drop has to release the delta entries of gone's indexes. Otherwise the memory accounting
  // would not fall.
  EXPECT_LT(t_.shared()->memory->stats().index_delta_bytes, delta_before);
  // Four live records: three stored before the reopen, one in the delta.
  EXPECT_EQ(t_.shared()->auto_compaction.lock()->obsolete_operations, obsolete_before + 4);
  // Even the low-level scan, which skips Db's own checks, refuses a dropped table.
  EXPECT_EQ(error_of([&] { reads::shared_scan_at(*t_.shared(), "gone", UINT64_MAX); })->kind(),
            ErrorKind::TableNotFound);

  // The reopen rebuilds the state from disk. The drop must hold with no help from what was in
  // memory.
  t_.reopen(safe());
  EXPECT_FALSE(db().table_schema("gone").has_value());
  EXPECT_EQ(index_files(t_.path(), "gone", "tag"), std::vector<std::string>{});
  EXPECT_EQ(scan_ids(t_, "kept"), kept_ids_);
  // kept's tag index still answers correctly after the reopen: positions 1 and 3 are the records
  // tagged "a".
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("kept", "tag", Value::text("a"))),
            (std::vector<std::string>{kept_ids_[1], kept_ids_[3]}));
  // kept still accepts writes after gone has been dropped and the database reopened.
  insert(db(), "kept", Record{{"tag", Value::text("c")}});
}

TEST_F(TwoTables, ATableCreatedUnderADroppedNameSeesNoneOfTheOldRecords) {
  db().drop_table("gone");
  // The reopen replays the old records from the WAL into the live delta
  // again: only the new table's epoch keeps them out.
  t_.reopen(safe());
  // The table is created again with the same columns as the dropped one. Only the epoch tells the
  // old records apart from the new.
  db().create_table(table("gone", {column("tag", ColumnType::Text), identity("num")}));
  // The old records must be hidden from all three paths: the scan, the index lookup and a get by
  // id at the latest snapshot.
  EXPECT_EQ(scan_ids(t_, "gone"), std::vector<std::string>{});
  EXPECT_TRUE(db().find_eq_unbudgeted("gone", "tag", Value::text("a")).empty());
  EXPECT_FALSE(db().get_at_unbudgeted(db().snapshot(), "gone", gone_ids_[0]).has_value());

  // An old record's id is free again.
  Txn txn = db().begin();
  // The id is given explicitly to reuse the old record's id. The commit must not clash with the
  // dropped record that carries it.
  txn.insert_record("gone", Record{{"id", Value::text(gone_ids_[0])}, {"tag", Value::text("a")}});
  std::move(txn).commit();
  const std::string fresh = insert(db(), "gone", Record{{"tag", Value::text("z")}});
  // A new index is built from the new table's records alone: the old ones
  // repeat "a" and would fail the uniqueness check.
  db().create_index("gone", "tag", true);
  const std::vector<std::string> a_ids = {gone_ids_[0]};
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("a"))), a_ids);
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("z"))), std::vector<std::string>{fresh});

  t_.reopen(safe());
  EXPECT_EQ(scan_ids(t_, "gone"), (std::vector<std::string>{gone_ids_[0], fresh}));
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("a"))), a_ids);
  // "b" was a tag used only by the old records. Nothing from the dropped table may come back after
  // a reopen.
  EXPECT_TRUE(db().find_eq_unbudgeted("gone", "tag", Value::text("b")).empty());
}

TEST_F(TwoTables, DropIndexRemovesItsStateAndFilesAndSurvivesReopen) {
  // The ids are captured through the index before the drop: gone_ids_[1] and gone_ids_[4].
  const std::vector<std::string> a_ids = ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("a")));
  const std::vector<std::string> kept_files = index_files(t_.path(), "kept", "tag");
  db().drop_index("gone", "tag");
  // The unique index that comes from the identity column "num" stays, while the dropped "tag"
  // index is gone.
  EXPECT_EQ(indexes_of(db(), "gone"), (std::vector<IndexDef>{{"num", true}}));
  EXPECT_FALSE(has_secondary(t_, "gone", "tag"));
  EXPECT_EQ(index_files(t_.path(), "gone", "tag"), std::vector<std::string>{});
  EXPECT_EQ(index_files(t_.path(), "kept", "tag"), kept_files);
  // Lookups fall back to a scan and find the same records.
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("a"))), a_ids);

  t_.reopen(safe());
  EXPECT_EQ(indexes_of(db(), "gone"), (std::vector<IndexDef>{{"num", true}}));
  EXPECT_FALSE(has_secondary(t_, "gone", "tag"));
  EXPECT_EQ(index_files(t_.path(), "gone", "tag"), std::vector<std::string>{});

  // Built anew from the records, including one committed after the drop.
  const std::string late = insert(db(), "gone", Record{{"tag", Value::text("a")}});
  db().create_index("gone", "tag", false);
  std::vector<std::string> expected = a_ids;
  expected.push_back(late);
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("gone", "tag", Value::text("a"))), expected);
}

// A maintenance pass that has moved a run file into place but not yet
// published the manifest naming it holds the maintenance serial: the drops
// wait for it before they clean up "indexes", so the run survives.
TEST_F(TwoTables, DropsLeaveRunsOfAPassInFlightAlone) {
  // The lambdas below capture nothing, so they convert to this plain function pointer.
  struct Case {
    const char* what;
    void (*drop)(const Db&);
  };
  const Case cases[] = {
      {"drop table", [](const Db& db) { db.drop_table("gone"); }},
      {"drop index", [](const Db& db) { db.drop_index("kept2", "other"); }},
  };
  // The third argument lists the indexed columns. It gives "kept2" an index on "other" for the
  // drop_index case to remove.
  db().create_table(table("kept2", {column("other", ColumnType::Text)}, {"other"}));
  std::vector<run_manifest::DerivedRunMeta> runs;
  uint64_t generation = 0;
  {
    auto state = t_.shared()->state.read();
    const SecIdx& index = state->secondary.at(IndexKey{"kept", "tag"});
    for (const SecRun& run : index.runs()) runs.push_back(run.meta);
    generation = index.generation();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pass: its run is in place, its manifest not yet.
    SerialLease pass = t_.shared()->maintenance_serial->acquire();
    const std::string run = sidx_run_filename("kept", "tag", 0);
    const std::string run_path = durable::join(indexes_dir(t_.path()), run);
    // The file's contents do not matter here. What counts is whether the file is still present
    // after the drop's cleanup.
    testing::write_file(run_path, "run bytes");

    std::atomic<bool> done{false};
    std::thread dropper([&] {
      c.drop(db());
      done = true;
    });
    // A 50 ms pause that shows the drop is blocked. It cannot prove the drop would wait for
    // longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    runs.push_back(run_manifest::DerivedRunMeta{run, 0, 9, generation});
    // The manifest is published before the release, so by the time the drop cleans "indexes" the
    // new run is named and has to be kept.
    publish_secondary_manifest(t_.path(), "kept", "tag", generation, runs);
    pass.release();
    dropper.join();
    EXPECT_TRUE(done.load());
    // The run must survive both the table drop and the index drop.
    EXPECT_TRUE(testing::file_exists(run_path));
  }
  // The first case dropped "gone" and the second removed kept2's only index.
  EXPECT_FALSE(db().table_schema("gone").has_value());
  EXPECT_TRUE(indexes_of(db(), "kept2").empty());
}

TEST(DropTable, Refusals) {
  TestDb t({}, safe());
  // parent gets a unique index on "code", which the foreign keys to "code" can target. child has
  // two keys to parent, other has one, and self refers to itself.
  TableSchema parent = table("parent", {column("code", ColumnType::Text)});
  parent.indexes.push_back(IndexDef{"code", true});
  t.db().create_table(parent);
  TableSchema child = table("child", {column("p", ColumnType::Text), column("q", ColumnType::Text)});
  child.foreign_keys = {fk("q", "parent", "id"), fk("p", "parent", "code")};
  t.db().create_table(child);
  TableSchema other = table("other", {column("p", ColumnType::Text)});
  other.foreign_keys = {fk("p", "parent", "code")};
  t.db().create_table(other);
  TableSchema self = table("self", {column("up", ColumnType::Text)});
  self.foreign_keys = {fk("up", "self", "id")};
  t.db().create_table(self);

  expect_error(error_of([&] { t.db().drop_table("nosuch"); }), ErrorKind::TableNotFound, "table not found: nosuch");
  // Names are matched case-sensitively: "Parent" is not found, even though "parent" exists.
  expect_error(error_of([&] { t.db().drop_table("Parent"); }), ErrorKind::TableNotFound, "table not found: Parent");
  // The first referencing key in catalog order, then key order.
  expect_error(error_of([&] { t.db().drop_table("parent"); }), ErrorKind::SchemaViolation,
               "schema violation: cannot drop table 'parent': referenced by child.q");
  EXPECT_TRUE(t.db().table_schema("parent").has_value());
  // A refused drop must leave the commit pipeline usable, not poisoned.
  EXPECT_FALSE(t.shared()->commit.poisoned());

  // A table's keys to itself do not hold it; children first, then the parent.
  t.db().drop_table("self");
  t.db().drop_table("child");
  expect_error(error_of([&] { t.db().drop_table("parent"); }), ErrorKind::SchemaViolation,
               "schema violation: cannot drop table 'parent': referenced by other.p");
  t.db().drop_table("other");
  t.db().drop_table("parent");
  // Once the references are cleared in the right order, every table can be dropped and the catalog
  // ends up empty.
  EXPECT_TRUE(t.shared()->state.read()->catalog.tables.empty());

  DbOptions read_only;
  read_only.read_only = true;
  t.reopen(read_only);
  // Under read_only the ReadOnly error comes first, even for a table or index that does not exist.
  EXPECT_EQ(error_of([&] { t.db().drop_table("nosuch"); })->kind(), ErrorKind::ReadOnly);
  EXPECT_EQ(error_of([&] { t.db().drop_index("nosuch", "x"); })->kind(), ErrorKind::ReadOnly);
}

TEST(DropTable, CancelledCountChangesNothing) {
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("a", ColumnType::Text)}, {"a"}));
  insert(t.db(), "t", Record{{"a", Value::text("x")}});
  query_control::QueryControl control;
  // The control is already cancelled before the scope starts. The drop is refused before it
  // changes anything.
  control.cancel();
  {
    query_control::Scope scope(control);
    expect_error(error_of([&] { t.db().drop_table("t"); }), ErrorKind::QueryInterrupted,
                 "query interrupted: cancelled");
  }
  EXPECT_TRUE(t.db().table_schema("t").has_value());
  EXPECT_EQ(scan_ids(t, "t").size(), 1u);
  // Outside the scope, the same drop goes through, which shows the earlier refusal left the table
  // whole.
  t.db().drop_table("t");
  EXPECT_FALSE(t.db().table_schema("t").has_value());
}

TEST(DropIndex, Refusals) {
  TestDb t({}, safe());
  // parent has three indexes: the explicit unique one on "code", the identity index on "num", and
  // the plain index on "plain" listed in the third argument.
  TableSchema parent = table("parent", {column("code", ColumnType::Text), identity("num"),
                                        column("plain", ColumnType::Text)}, {"plain"});
  parent.indexes.push_back(IndexDef{"code", true});
  t.db().create_table(parent);
  TableSchema child = table("child", {column("p", ColumnType::Text)});
  child.foreign_keys = {fk("p", "parent", "code")};
  t.db().create_table(child);
  TableSchema self = table("self", {column("key", ColumnType::Text), column("up", ColumnType::Text)});
  self.indexes.push_back(IndexDef{"key", true});
  self.foreign_keys = {fk("up", "self", "key")};
  t.db().create_table(self);

  struct Case {
    std::string table;
    std::string column;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"nosuch", "code", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"parent", "nothing", ErrorKind::IndexNotFound, "index not found on parent.nothing"},
      {"parent", "id", ErrorKind::IndexNotFound, "index not found on parent.id"},
      {"parent", "Plain", ErrorKind::IndexNotFound, "index not found on parent.Plain"},
      {"parent", "num", ErrorKind::SchemaViolation,
       "schema violation: cannot drop unique index on parent.num: required by an identity/primary key"},
      {"child", "p", ErrorKind::SchemaViolation,
       "schema violation: cannot drop index on child.p: required by a foreign key"},
      {"parent", "code", ErrorKind::SchemaViolation,
       "schema violation: cannot drop unique index on parent.code: it is a foreign key target"},
      {"self", "key", ErrorKind::SchemaViolation,
       "schema violation: cannot drop unique index on self.key: it is a foreign key target"},
      {"self", "up", ErrorKind::SchemaViolation,
       "schema violation: cannot drop index on self.up: required by a foreign key"},
  };
  // The catalog is copied before the refusals, so the check afterwards shows that none of the
  // failed drops changed it.
  const schema::Catalog before = t.shared()->state.read()->catalog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    expect_error(error_of([&] { t.db().drop_index(c.table, c.column); }), c.kind, c.display);
  }
  EXPECT_TRUE(t.shared()->state.read()->catalog == before);
  EXPECT_FALSE(t.shared()->commit.poisoned());

  // "plain" has nothing depending on it, so it is the only index here that can be dropped. It
  // leaves "code" and then "num", in that order.
  t.db().drop_index("parent", "plain");
  EXPECT_EQ(indexes_of(t.db(), "parent"), (std::vector<IndexDef>{{"code", true}, {"num", true}}));
}

}  // namespace drop_test
}  // namespace
}  // namespace vorlakdb::db
