/*
 * Tests the commit-time constraint checks: the final-state lookup `final_ids_matching`, the
 * unique-index check and the foreign-key check. Each test builds a fresh `TestDb` from `tables()`
 * and commits rows through `db_.commit`. It then builds `PreparedTable` lists with `prepare()` and
 * passes them to a helper that reads the shared state under a read lock. Some tests write the
 * state directly to reach states a plain commit does not produce: a stale index pair, a raised
 * table epoch, a frozen delta or a paged layer. Expected results are compared as strings via
 * `describe`, so a failure shows both the error kind and its text.
 */
#include "txn/constraints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/payload.h"
#include "index/primary_delta.h"
#include "index/primary_entry.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/query_control.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace constraints_test {

using db::PreparedChange;
using db::PreparedTable;
using db::Record;
using testing::FixtureChange;
using testing::TestDb;
using testing::column;
using testing::error_of;

// parent: implicit id, unique "key" and unique "f", unindexed "note" and
// "g"; child_r and child_c reference parent.key (RESTRICT, CASCADE); idref
// references parent's implicit id; ident declares its own "id" column.
std::vector<schema::TableSchema> tables() {
  schema::TableSchema parent =
      testing::table("parent", {column("key", ColumnType::Text), column("note", ColumnType::Text),
                                column("f", ColumnType::Float64), column("g", ColumnType::Float64)});
  // The two unique indexes are what the unique-index tests exercise. "note" and "g" stay unindexed
  // so that lookups on them take the table-scan path.
  parent.indexes = {{"key", true}, {"f", true}};

  schema::TableSchema child_r = testing::table("child_r", {column("pkey", ColumnType::Text)}, {"pkey"});
  // RESTRICT makes deleting or re-keying a referenced parent fail. CASCADE on child_c instead
  // requires the child's removal to be staged in the same commit.
  child_r.foreign_keys = {{"pkey", "parent", "key", schema::OnDelete::Restrict}};
  schema::TableSchema child_c = testing::table("child_c", {column("pkey", ColumnType::Text)}, {"pkey"});
  child_c.foreign_keys = {{"pkey", "parent", "key", schema::OnDelete::Cascade}};
  schema::TableSchema idref = testing::table("idref", {column("pid", ColumnType::Text)}, {"pid"});
  // References the parent's implicit record id rather than a declared column, so the check must
  // match against live record ids.
  idref.foreign_keys = {{"pid", "parent", "id", schema::OnDelete::Restrict}};

  schema::Column id = column("id", ColumnType::Int64, /*not_null=*/true);
  // A declared identity column named "id" with its own unique index. Lookups on ident's "id" must
  // use this column, not the record id.
  id.identity = true;
  schema::TableSchema ident = testing::table("ident", {id, column("name", ColumnType::Text)});
  ident.indexes = {{"id", true}};
  return {parent, child_r, child_c, idref, ident};
}

Value text(const char* s) { return Value::text(s); }

// A change that carries a record is an upsert of the whole record. The payload is left as an empty
// slice since only records are examined here.
PreparedChange put(std::string id, Record record) {
  PreparedChange c;
  c.id = std::move(id);
  c.record = std::move(record);
  c.payload = db::PayloadSlice{};
  return c;
}

// Leaves the record unset, which the checks treat as deleting `id`.
PreparedChange del(std::string id) {
  PreparedChange c;
  c.id = std::move(id);
  return c;
}

FixtureChange row(std::string table, std::string id, Record record) {
  return FixtureChange{std::move(table), std::move(id), std::move(record)};
}
// A fixture change with no record commits a tombstone for `id`.
FixtureChange gone(std::string table, std::string id) {
  return FixtureChange{std::move(table), std::move(id), std::nullopt};
}

// What a check is expected to do: pass, or throw this kind with this text
// (for two-text kinds, "table.column").
struct Outcome {
  // Empty means the check must pass, and `text` is then ignored.
  std::optional<ErrorKind> kind;
  std::string text;
};

const Outcome kPass{};

// Renders a caught error as kind name, text and, when `second()` is non-empty, ".second". A
// two-text error for table parent and column key thus ends in "parent.key", the same form an
// `Outcome` spells out directly.
std::string describe(const std::optional<Error>& e) {
  if (!e.has_value()) return "pass";
  std::string out(error_kind_name(e->kind()));
  out += " ";
  out += e->text();
  if (!e->second().empty()) out += "." + e->second();
  return out;
}

// Mirrors the error form above, so equal strings mean the same kind and text.
std::string describe(const Outcome& o) {
  if (!o.kind.has_value()) return "pass";
  return std::string(error_kind_name(*o.kind)) + " " + o.text;
}

class ConstraintsTest : public ::testing::Test {
 protected:
  // Each test starts from an empty database with the five tables above.
  ConstraintsTest() : db_(tables()) {}

  // The prepared tables of a commit: (table, changes) in any order; sorted
  // by name as preparation sorts them, each with the catalog's schema.
  std::vector<PreparedTable> prepare(std::vector<std::pair<std::string, std::vector<PreparedChange>>> in) {
    // The state is read under a lock for the whole call. Each named table must exist in the
    // catalog, since its schema is dereferenced unchecked.
    auto state = db_.shared()->state.read();
    std::vector<PreparedTable> out;
    for (auto& [name, changes] : in) {
      PreparedTable t;
      t.name = name;
      t.schema = *state->catalog.table(name);
      t.changes = std::move(changes);
      // Changes are sorted by id and tables by name, so the checks see the order that commit
      // preparation gives them.
      std::sort(t.changes.begin(), t.changes.end(),
                [](const PreparedChange& a, const PreparedChange& b) { return a.id < b.id; });
      out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(),
              [](const PreparedTable& a, const PreparedTable& b) { return a.name < b.name; });
    return out;
  }

  // Ids are returned as a vector. The tests compare them with sorted lists, e.g. {"s", "z"}, so
  // they rely on the set iterating in id order.
  std::vector<std::string> lookup(std::string_view table, std::string_view col, const Value& value,
                                  const std::vector<PreparedTable>& commit = {}) {
    auto state = db_.shared()->state.read();
    db::SecIdSet ids = db::commit::final_ids_matching(*state, commit, table, col, value);
    return std::vector<std::string>(ids.begin(), ids.end());
  }

  // `error_of` turns a thrown `Error` into a value; nullopt means the check passed.
  std::optional<Error> unique(const std::vector<PreparedTable>& commit) {
    auto state = db_.shared()->state.read();
    return error_of([&] { db::commit::check_unique_constraints(*state, commit); });
  }

  std::optional<Error> foreign(const std::vector<PreparedTable>& commit) {
    auto state = db_.shared()->state.read();
    return error_of([&] { db::commit::check_foreign_keys(*state, commit); });
  }

  TestDb db_;
};

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Final-state lookups

TEST_F(ConstraintsTest, StagedChangesOverrideCommittedVersions) {
  // The committed layout is p1→k1/n1, p2→k2/n2, p3→k3/n3.
  db_.commit({row("parent", "p1", {{"key", text("k1")}, {"note", text("n1")}}),
              row("parent", "p2", {{"key", text("k2")}, {"note", text("n2")}}),
              row("parent", "p3", {{"key", text("k3")}, {"note", text("n3")}})});
  // p1 deleted, p2 moved to another value, p4 inserted with p1's old values,
  // p3 untouched.
  std::vector<PreparedTable> commit = prepare(
      {{"parent",
        {del("p1"), put("p2", {{"key", text("k9")}, {"note", text("n9")}}),
         put("p4", {{"key", text("k1")}, {"note", text("n1")}})}}});

  // "key" is looked up through its index, "note" by scanning the table.
  for (const char* col : {"key", "note"}) {
    const std::string c(col);
    // Lets one set of expectations cover both columns: v('1') is "k1" for key and "n1" for note.
    const char prefix = c == "key" ? 'k' : 'n';
    auto v = [&](char digit) { return Value::text(std::string{prefix, digit}); };
    SCOPED_TRACE(c);
    // p1 is deleted by the commit, so only p4 holds the value in the final state.
    EXPECT_EQ(lookup("parent", c, v('1'), commit), Ids({"p4"}));
    // p2 moved to k9/n9 and no one takes its old value, so the lookup is empty.
    EXPECT_EQ(lookup("parent", c, v('2'), commit), Ids());
    EXPECT_EQ(lookup("parent", c, v('9'), commit), Ids({"p2"}));
    EXPECT_EQ(lookup("parent", c, v('3'), commit), Ids({"p3"}));
    // Without the commit the committed state answers.
    EXPECT_EQ(lookup("parent", c, v('1')), Ids({"p1"}));
    EXPECT_EQ(lookup("parent", c, v('2')), Ids({"p2"}));
  }
  // A record without the column does not match; another table's changes do
  // not count.
  EXPECT_EQ(lookup("parent", "note", text("n1"),
                   prepare({{"parent", {put("p1", {{"key", text("k1")}})}},
                            {"child_r", {put("p1", {{"pkey", text("n1")}})}}})),
            Ids());
}

TEST_F(ConstraintsTest, ImplicitIdMatchesLiveRecordIdsOnly) {
  // The second commit turns p2 into a tombstone; r1 lives in a table with a declared id column.
  db_.commit({row("parent", "p1", {{"key", text("k1")}}), row("parent", "p2", {{"key", text("k2")}})});
  db_.commit({gone("parent", "p2")});
  db_.commit({row("ident", "r1", {{"id", Value::int64(5)}, {"name", text("five")}})});

  EXPECT_EQ(lookup("parent", "id", text("p1")), Ids({"p1"}));
  EXPECT_EQ(lookup("parent", "id", text("p2")), Ids());  // tombstone
  EXPECT_EQ(lookup("parent", "id", text("nope")), Ids());
  // Only a text value names a record id. An int64 or a blob holding the same bytes never matches.
  EXPECT_EQ(lookup("parent", "id", Value::int64(1)), Ids());
  EXPECT_EQ(lookup("parent", "id", Value::blob("p1")), Ids());

  // p5 is put with an empty record, yet it still becomes a live id.
  std::vector<PreparedTable> commit =
      prepare({{"parent", {del("p1"), put("p2", {{"key", text("k2")}}), put("p5", {})}}});
  EXPECT_EQ(lookup("parent", "id", text("p1"), commit), Ids());
  EXPECT_EQ(lookup("parent", "id", text("p2"), commit), Ids({"p2"}));
  EXPECT_EQ(lookup("parent", "id", text("p5"), commit), Ids({"p5"}));

  // A declared "id" column is an ordinary column, not the record id.
  EXPECT_EQ(lookup("ident", "id", Value::int64(5)), Ids({"r1"}));
  EXPECT_EQ(lookup("ident", "id", text("r1")), Ids());
}

TEST_F(ConstraintsTest, TombstonesAndEarlierTablesHide) {
  db_.commit({row("parent", "p1", {{"key", text("k1")}, {"note", text("n")}}),
              row("parent", "p2", {{"key", text("k2")}, {"note", text("n")}})});
  db_.commit({gone("parent", "p2")});
  {
    // An index pair that outlived its record (as a run can hold it).
    auto state = db_.shared()->state.write();
    // The record is already a tombstone. The lookup must confirm each index hit against the record
    // itself, so this stale pair yields nothing.
    state->secondary.at(db::IndexKey{"parent", "key"})
        .add_pair(*db::secondary_indexed_value(text("k2")), "p2");
  }
  EXPECT_EQ(lookup("parent", "key", text("k2")), Ids());
  EXPECT_EQ(lookup("parent", "note", text("n")), Ids({"p1"}));

  // Everything so far belongs to an earlier table of the same name.
  {
    auto state = db_.shared()->state.write();
    // Setting the epoch to the latest committed version marks every version written so far as
    // belonging to an earlier table. Lookups then skip them through the index, the scan and the
    // implicit id alike.
    state->catalog.table("parent")->epoch = state->committed_version;
  }
  EXPECT_EQ(lookup("parent", "key", text("k1")), Ids());
  EXPECT_EQ(lookup("parent", "note", text("n")), Ids());
  EXPECT_EQ(lookup("parent", "id", text("p1")), Ids());
  // p3 is committed after the epoch, so it is the only record the lookups report.
  db_.commit({row("parent", "p3", {{"key", text("k1")}, {"note", text("n")}})});
  EXPECT_EQ(lookup("parent", "key", text("k1")), Ids({"p3"}));
  EXPECT_EQ(lookup("parent", "note", text("n")), Ids({"p3"}));
}

TEST_F(ConstraintsTest, ValuesCompareByValueEquality) {
  // "f" is indexed, "g" is not.
  db_.commit({row("parent", "z", {{"f", Value::float64(0.0)}, {"g", Value::float64(0.0)}}),
              row("parent", "one", {{"f", Value::float64(1.0)}, {"g", Value::float64(1.0)}})});
  struct Case {
    const char* column;
    Value value;
    Ids want;
  };
  const Case cases[] = {
      {"f", Value::float64(-0.0), {"z"}},  {"g", Value::float64(-0.0), {"z"}},
      {"f", Value::float64(1.0), {"one"}}, {"g", Value::float64(1.0), {"one"}},
      {"f", Value::int64(1), {}},          {"g", Value::int64(1), {}},
      {"f", Value::int64(0), {}},          {"g", Value::text("1"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup("parent", c.column, c.value), c.want) << c.column << " " << c.value.debug();
  }
  // Staged puts compare the same way.
  std::vector<PreparedTable> commit = prepare({{"parent", {put("s", {{"g", Value::float64(-0.0)}})}}});
  // A staged -0.0 matches a +0.0 query and is merged with the committed z, giving ids in sorted
  // order.
  EXPECT_EQ(lookup("parent", "g", Value::float64(0.0), commit), Ids({"s", "z"}));
  EXPECT_EQ(lookup("parent", "g", Value::int64(0), commit), Ids());
}

TEST_F(ConstraintsTest, UnindexedScanMergesEveryLayer) {
  testing::TempDir dir;
  db_.commit({row("parent", "a1", {{"note", text("x")}}), row("parent", "a2", {{"note", text("x")}})});
  {
    // The first commit's versions become the frozen delta.
    auto state = db_.shared()->state.write();
    // Moving the active delta into a frozen map and resetting the active one makes the next commit
    // land in a fresh delta on top of the frozen one.
    auto frozen = std::make_shared<db::PrimaryDeltaMap>(std::move(state->primary.mutable_delta()));
    state->primary.mutable_delta() = db::PrimaryDeltaMap();
    state->primary.set_frozen(std::move(frozen));
  }
  // Here a1 moves to "y" and a3 is added. `last` is this commit's version, so the layer's
  // tombstones can be placed above or below it.
  const uint64_t last = db_.commit({row("parent", "a1", {{"note", text("y")}}),
                                     row("parent", "a3", {{"note", text("x")}})});
  {
    // A paged layer deletes a2 and holds d1 only as deleted.
    std::vector<std::pair<std::string, std::string>> entries = {
        {db::primary_key("parent", "a2"), db::encode_primary_entry(db::VersionEntry::tombstone(last + 1))},
        {db::primary_key("parent", "d1"), db::encode_primary_entry(db::VersionEntry::tombstone(1))},
    };
    // Entries are added in ascending key order.
    std::sort(entries.begin(), entries.end());
    const std::string path = dir.file("layer.pidx");
    paged::PagedWriter writer = paged::PagedWriter::create(path, 1);
    for (const auto& [key, value] : entries) writer.add(key, value);
    writer.finish();
    std::shared_ptr<const paged::PagedIndex> file = paged::PagedIndex::open(path);

    auto state = db_.shared()->state.write();
    db::PrimaryLayer layer;
    layer.meta = {"layer.pidx", 0, file->file_length(), file->generation()};
    layer.index = std::move(file);
    state->primary.mutable_layers().push_back(std::move(layer));
    // The committed version is raised to last + 1 so that the layer's newest tombstone lies within
    // the committed state.
    state->committed_version = last + 1;
  }
  // Across three layers: a1 now reads "y" from the active delta, a2 is deleted by the paged layer,
  // and a3 remains.
  EXPECT_EQ(lookup("parent", "note", text("x")), Ids({"a3"}));
  EXPECT_EQ(lookup("parent", "note", text("y")), Ids({"a1"}));
  // A record known only as a tombstone is not a live id.
  EXPECT_EQ(lookup("parent", "id", text("d1")), Ids());
  EXPECT_EQ(lookup("parent", "id", text("a1")), Ids({"a1"}));

  // The scan consults the thread's query control; the index lookup does not.
  query_control::QueryControl control;
  // The control is cancelled before the scope installs it for this thread, so the first scan step
  // that consults it throws.
  control.cancel();
  query_control::Scope scope(control);
  std::optional<Error> e = error_of([&] { lookup("parent", "note", text("x")); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::QueryInterrupted);
  EXPECT_EQ(e->text(), "cancelled");
  // The indexed column is answered without consulting the control, so the cancellation has no
  // effect here.
  EXPECT_EQ(lookup("parent", "key", text("nothing")), Ids());
}

TEST_F(ConstraintsTest, LookupOfUnknownTableFails) {
  // The table name is checked before the column, even for the implicit "id".
  std::optional<Error> e = error_of([&] { lookup("nope", "id", text("x")); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::TableNotFound);
  EXPECT_EQ(e->text(), "nope");
}

// ---------------------------------------------------------------------------
// Unique indexes

TEST_F(ConstraintsTest, UniqueIndexesJudgeTheFinalState) {
  // Committed: u1→"a", u2→"b", and z→f 0.0.
  db_.commit({row("parent", "u1", {{"key", text("a")}}), row("parent", "u2", {{"key", text("b")}}),
              row("parent", "z", {{"f", Value::float64(0.0)}})});
  const Outcome key_taken{ErrorKind::UniqueViolation, "parent.key"};
  const Outcome f_taken{ErrorKind::UniqueViolation, "parent.f"};
  struct Case {
    const char* name;
    std::vector<PreparedChange> changes;
    Outcome want;
  };
  std::vector<Case> cases;
  cases.push_back({"two puts, one value", {put("n1", {{"key", text("c")}}), put("n2", {{"key", text("c")}})}, key_taken});
  cases.push_back({"value held outside the commit", {put("n1", {{"key", text("b")}})}, key_taken});
  cases.push_back({"update keeps its own value", {put("u1", {{"key", text("a")}, {"note", text("x")}})}, kPass});
  // Only final values are judged, so two records trading values in one commit does not conflict.
  cases.push_back({"swap", {put("u1", {{"key", text("b")}}), put("u2", {{"key", text("a")}})}, kPass});
  cases.push_back({"delete then insert", {del("u1"), put("n1", {{"key", text("a")}})}, kPass});
  cases.push_back({"moved away, taken over", {put("u1", {{"key", text("q")}}), put("n1", {{"key", text("a")}})}, kPass});
  // A missing column and an explicit null are both skipped, so any number of them coexist.
  cases.push_back({"nulls", {put("n1", {}), put("n2", {{"key", Value::null()}}), put("n3", {{"key", Value::null()}})}, kPass});
  cases.push_back({"-0.0 and +0.0 in one commit", {put("n1", {{"f", Value::float64(-0.0)}}), put("n2", {{"f", Value::float64(0.0)}})}, f_taken});
  cases.push_back({"-0.0 against a committed +0.0", {put("n1", {{"f", Value::float64(-0.0)}})}, f_taken});
  // z's put with an empty record removes its f, which frees the zero for n1.
  cases.push_back({"zero freed by its holder", {put("z", {}), put("n1", {{"f", Value::float64(-0.0)}})}, kPass});

  for (Case& c : cases) {
    std::optional<Error> got = unique(prepare({{"parent", std::move(c.changes)}}));
    EXPECT_EQ(describe(got), describe(c.want)) << c.name;
  }
  std::optional<Error> e = unique(prepare({{"parent", {put("n1", {{"key", text("a")}})}}}));
  ASSERT_TRUE(e.has_value());
  // The message joins the two texts with a dot after a fixed prefix.
  EXPECT_STREQ(e->what(), "unique index violation on parent.key");
}

TEST_F(ConstraintsTest, UniqueIndexNotLoadedIsCorrupt) {
  {
    auto state = db_.shared()->state.write();
    // Removes the loaded index while the catalog still declares it unique.
    state->secondary.erase(db::IndexKey{"parent", "key"});
  }
  // Nulls never reach the index.
  EXPECT_FALSE(unique(prepare({{"parent", {put("n1", {{"note", text("x")}})}}})).has_value());

  // A non-null value needs the index, and its absence is reported as corruption rather than
  // skipped.
  std::optional<Error> e = unique(prepare({{"parent", {put("n1", {{"key", text("x")}})}}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Corrupt);
  EXPECT_EQ(e->text(),
            "unique index parent.key is declared by the catalog but not loaded; reopen the database "
            "to rebuild derived indexes");
}

// ---------------------------------------------------------------------------
// Foreign keys

TEST_F(ConstraintsTest, ForeignKeysJudgeTheFinalState) {
  // Committed references: c1→k1 (RESTRICT), cc1→k2 (CASCADE), i1→p1 and i4→p4 by implicit id. p3
  // is unreferenced.
  db_.commit({row("parent", "p1", {{"key", text("k1")}}), row("parent", "p2", {{"key", text("k2")}}),
              row("parent", "p3", {{"key", text("k3")}}), row("parent", "p4", {{"key", text("k4")}}),
              row("child_r", "c1", {{"pkey", text("k1")}}), row("child_c", "cc1", {{"pkey", text("k2")}}),
              row("idref", "i1", {{"pid", text("p1")}}), row("idref", "i4", {{"pid", text("p4")}})});

  using Commit = std::vector<std::pair<std::string, std::vector<PreparedChange>>>;
  // Builds a schema-violation outcome whose text is the full message.
  auto sv = [](const char* t) { return Outcome{ErrorKind::SchemaViolation, t}; };
  struct Case {
    const char* name;
    Commit commit;
    Outcome want;
  };
  std::vector<Case> cases;
  // Child side.
  cases.push_back({"child of a committed parent", {{"child_r", {put("c2", {{"pkey", text("k2")}})}}}, kPass});
  cases.push_back({"child without parent",
                   {{"child_r", {put("c2", {{"pkey", text("kx")}})}}},
                   sv("foreign key violation: child_r.pkey has no matching parent.key")});
  cases.push_back({"child with a null key", {{"child_r", {put("c2", {{"pkey", Value::null()}}), put("c3", {})}}}, kPass});
  cases.push_back({"parent inserted with the child",
                   {{"parent", {put("p9", {{"key", text("k9")}})}}, {"child_r", {put("c2", {{"pkey", text("k9")}})}}},
                   kPass});
  // The child's parent must exist in the final state, so deleting it in the same commit fails.
  cases.push_back({"parent deleted with the child's insert",
                   {{"parent", {del("p3")}}, {"child_r", {put("c2", {{"pkey", text("k3")}})}}},
                   sv("foreign key violation: child_r.pkey has no matching parent.key")});
  cases.push_back({"parent moved away from the child's key",
                   {{"parent", {put("p3", {{"key", text("k33")}})}}, {"child_r", {put("c2", {{"pkey", text("k3")}})}}},
                   sv("foreign key violation: child_r.pkey has no matching parent.key")});
  cases.push_back({"child of a committed implicit id", {{"idref", {put("i2", {{"pid", text("p2")}})}}}, kPass});
  cases.push_back({"child of a missing implicit id",
                   {{"idref", {put("i2", {{"pid", text("nope")}})}}},
                   sv("foreign key violation: idref.pid has no matching parent.id")});
  // Parent side.
  cases.push_back({"delete under RESTRICT", {{"parent", {del("p1")}}},
                   sv("cannot delete parent.p1: referenced by child_r.pkey")});
  cases.push_back({"delete with its children", {{"parent", {del("p1")}}, {"child_r", {del("c1")}}, {"idref", {del("i1")}}}, kPass});
  // Removing only child_r's reference still leaves idref's i1 pointing at p1.
  cases.push_back({"delete referenced by implicit id",
                   {{"parent", {del("p1")}}, {"child_r", {del("c1")}}},
                   sv("cannot delete parent.p1: referenced by idref.pid")});
  // CASCADE is not applied here: the check expects the cascaded delete to be staged already. A
  // child still present yields a retryable conflict.
  cases.push_back({"delete under CASCADE with a child left", {{"parent", {del("p2")}}},
                   {ErrorKind::Conflict, "cascade for parent/p2 must be retried after concurrent child change"}});
  cases.push_back({"delete under CASCADE with its child", {{"parent", {del("p2")}}, {"child_c", {del("cc1")}}}, kPass});
  // Moving cc1 to k1 removes its reference to k2, so p2 may go.
  cases.push_back({"child moved to another parent",
                   {{"parent", {del("p2")}}, {"child_c", {put("cc1", {{"pkey", text("k1")}})}}}, kPass});
  cases.push_back({"unreferenced parent deleted", {{"parent", {del("p3")}}}, kPass});
  // Deleting an id that was never committed references nothing.
  cases.push_back({"delete of a record never committed", {{"parent", {del("p0")}}}, kPass});
  cases.push_back({"referenced key replaced", {{"parent", {put("p1", {{"key", text("k1x")}})}}},
                   sv("cannot replace referenced key parent.key: referenced by child_r.pkey; ON UPDATE is not supported")});
  // Dropping the key to null counts as replacing it.
  cases.push_back({"referenced key dropped to null", {{"parent", {put("p1", {})}}},
                   sv("cannot replace referenced key parent.key: referenced by child_r.pkey; ON UPDATE is not supported")});
  cases.push_back({"update keeps the key", {{"parent", {put("p1", {{"key", text("k1")}, {"note", text("x")}})}}}, kPass});
  // Both k1 and k2 still exist in the final state, so c1 and cc1 keep their parents.
  cases.push_back({"keys swapped between parents",
                   {{"parent", {put("p1", {{"key", text("k2")}}), put("p2", {{"key", text("k1")}})}}}, kPass});
  cases.push_back({"key replaced together with its children",
                   {{"parent", {put("p1", {{"key", text("k1x")}})}}, {"child_r", {put("c1", {{"pkey", text("k1x")}})}}},
                   kPass});
  // Changing the key column does not change p4's record id, which is what i4 references.
  cases.push_back({"update of a parent referenced by implicit id",
                   {{"parent", {put("p4", {{"key", text("k4x")}, {"note", text("x")}})}}}, kPass});
  cases.push_back({"delete of a parent referenced by implicit id", {{"parent", {del("p4")}}},
                   sv("cannot delete parent.p4: referenced by idref.pid")});

  for (Case& c : cases) {
    std::optional<Error> got = foreign(prepare(std::move(c.commit)));
    EXPECT_EQ(describe(got), describe(c.want)) << c.name;
  }
}

TEST_F(ConstraintsTest, ParentSideSeesOnlyTheCurrentTable) {
  db_.commit({row("parent", "p1", {{"key", text("k1")}}), row("child_r", "c1", {{"pkey", text("k1")}})});
  {
    // p1 belongs to an earlier table of the same name; c1 is still live.
    auto state = db_.shared()->state.write();
    // p1 now belongs to an earlier table of the same name.
    state->catalog.table("parent")->epoch = state->committed_version;
  }
  // The parent-side check sees only records of the current table. Deleting p1 therefore passes
  // even though c1 still holds "k1".
  EXPECT_FALSE(foreign(prepare({{"parent", {del("p1")}}})).has_value());
}

}  // namespace constraints_test
}  // namespace
}  // namespace vorlakdb
