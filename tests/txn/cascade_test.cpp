/*
 * Tests that deleting a row in a transaction spreads to the rows whose foreign keys reference it.
 * Each test builds a TestDb from text-column schemas, commits seed rows, stages deletes in a Txn,
 * then calls expand_cascades directly or lets commit run it. staged_deletes gathers the resulting
 * delete set from the Txn's staged tables for comparison. The tests cover keys through "id" or
 * other columns, Restrict children, the transaction's own writes, cycles, the depth limit of 64
 * and the 100000-row limit.
 */
#include "txn/cascade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/options.h"
#include "index/payload.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace cascade_test {

using testing::column;
using testing::error_of;
using testing::FixtureChange;
using testing::TestDb;
using schema::OnDelete;

using RowKey = std::pair<std::string, std::string>;

// The referencing column comes first, then the referenced table and its column; unless told
// otherwise the key cascades.
schema::ForeignKeyDef fk(std::string column, std::string table, std::string referenced,
                         OnDelete on_delete = OnDelete::Cascade) {
  return schema::ForeignKeyDef{std::move(column), std::move(table), std::move(referenced), on_delete};
}

// A table of text columns with the given foreign keys (their columns
// indexed, as a catalog requires).
schema::TableSchema text_table(std::string name, std::vector<std::string> columns,
                               std::vector<schema::ForeignKeyDef> fks = {}) {
  // Every column is Text, so rows can be built with text_row alone.
  std::vector<schema::Column> cols;
  for (std::string& c : columns) cols.push_back(column(std::move(c), ColumnType::Text));
  std::vector<std::string> indexed;
  // Each foreign key column is passed as an indexed column, so a cascade can look children up by
  // value.
  for (const schema::ForeignKeyDef& f : fks) indexed.push_back(f.column);
  schema::TableSchema t = testing::table(std::move(name), std::move(cols), std::move(indexed));
  t.foreign_keys = std::move(fks);
  return t;
}

Record text_row(std::vector<std::pair<std::string, std::string>> values) {
  Record r;
  // insert_or_assign lets a later pair with the same column replace an earlier one.
  for (auto& [k, v] : values) r.insert_or_assign(k, Value::text(v));
  return r;
}

// Every staged delete of the transaction; each must carry its deleted
// record, which holds the row's "id".
std::set<RowKey> staged_deletes(const Txn& txn) {
  std::set<RowKey> out;
  for (const auto& [table, staged] : txn.tables()) {
    staged.operations.for_each([&out, &table = table](std::string_view id, const StagedOperation& op) {
      // Puts are skipped: only deletes, seeds and cascaded ones alike, make up the set.
      if (op.is_put()) return;
      EXPECT_TRUE(op.deleted.has_value()) << table << "/" << id;
      if (op.deleted) {
        // The deleted record must carry an "id" equal to its key, as cascade output does.
        EXPECT_EQ(op.deleted->at("id"), Value::text(std::string(id)));
      }
      out.emplace(table, std::string(id));
    });
  }
  return out;
}

// parent <- child (pid, cascade) <- grand (cid, cascade); parent <- pinned
// (pid, restrict); parent.code <- coded (pcode, cascade).
std::vector<schema::TableSchema> family() {
  schema::TableSchema parent = testing::table(
      "parent", {column("name", ColumnType::Text), column("code", ColumnType::Int64)});
  // "code" is uniquely indexed so that "coded" can reference it as a key other than "id".
  parent.indexes.push_back(schema::IndexDef{"code", true});
  schema::TableSchema coded = testing::table("coded", {column("pcode", ColumnType::Int64)}, {"pcode"});
  coded.foreign_keys = {fk("pcode", "parent", "code")};
  return {parent,
          text_table("child", {"pid", "name"}, {fk("pid", "parent", "id")}),
          text_table("grand", {"cid"}, {fk("cid", "child", "id")}),
          text_table("pinned", {"pid"}, {fk("pid", "parent", "id", OnDelete::Restrict)}),
          coded};
}

void seed_family(TestDb& t) {
  auto parent = [](const char* name, std::optional<int64_t> code) {
    Record r{{"name", Value::text(name)}};
    // p3 gets a Null code, which the tests use to show that Null matches no child.
    r.insert_or_assign("code", code ? Value::int64(*code) : Value::null());
    return r;
  };
  t.commit({
      {"parent", "p1", parent("one", 1)},
      {"parent", "p2", parent("two", 2)},
      {"parent", "p3", parent("three", std::nullopt)},
      {"child", "c1", text_row({{"pid", "p1"}, {"name", "a"}})},
      {"child", "c2", text_row({{"pid", "p1"}, {"name", "b"}})},
      {"child", "c3", text_row({{"pid", "p2"}, {"name", "c"}})},
      {"grand", "g1", text_row({{"cid", "c1"}})},
      {"grand", "g2", text_row({{"cid", "c3"}})},
      {"pinned", "x1", text_row({{"pid", "p1"}})},
      {"coded", "k1", Record{{"pcode", Value::int64(1)}}},
      {"coded", "k2", Record{{"pcode", Value::int64(2)}}},
      {"coded", "kn", Record{{"pcode", Value::null()}}},
  });
}

TEST(CascadeTest, DeletesReachChildrenAndGrandchildrenByIdAndByColumn) {
  TestDb t(family());
  seed_family(t);
  Txn txn = t.db().begin();
  // Deleting p1 reaches c1 and c2 by pid, g1 through c1, and k1 by code 1; g2 hangs under c3 and
  // p2, so it stays.
  ASSERT_TRUE(txn.delete_record("parent", "p1"));
  expand_cascades(txn);
  // The restricting child stays; the key through "code" and through the
  // implicit "id" both match.
  const std::set<RowKey> expected = {{"parent", "p1"}, {"child", "c1"}, {"child", "c2"},
                                     {"grand", "g1"}, {"coded", "k1"}};
  // pinned/x1 references p1 with Restrict, yet it is neither deleted nor reported as an error
  // here.
  EXPECT_EQ(staged_deletes(txn), expected);
  // The deleted record is the row as the transaction saw it.
  EXPECT_EQ(*txn.staged_table("child")->operations.get("c2")->deleted,
            text_row({{"pid", "p1"}, {"name", "b"}, {"id", "c2"}}));
}

TEST(CascadeTest, KeysOfOtherKindsMatchByValue) {
  // A uniquely indexed Date column serves as the referenced key, to check that matching compares
  // values and not text.
  schema::TableSchema event = testing::table("event", {column("day", ColumnType::Date)});
  event.indexes.push_back(schema::IndexDef{"day", true});
  schema::TableSchema seat = testing::table("seat", {column("day", ColumnType::Date)}, {"day"});
  seat.foreign_keys = {fk("day", "event", "day")};
  TestDb t({event, seat});
  auto day = [](int32_t d) { return Record{{"day", Value::date(d)}}; };
  t.commit({{"event", "e1", day(10)}, {"event", "e2", day(11)},
            {"seat", "s1", day(10)}, {"seat", "s2", day(11)}, {"seat", "s3", day(10)}});
  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("event", "e1"));
  expand_cascades(txn);
  // Only seats whose day equals e1's day 10 go; s2 (day 11) stays with e2.
  EXPECT_EQ(staged_deletes(txn), (std::set<RowKey>{{"event", "e1"}, {"seat", "s1"}, {"seat", "s3"}}));
}

TEST(CascadeTest, NothingCascadesWithoutAUsableSeedOrKey) {
  TestDb t(family());
  seed_family(t);
  {
    // Only puts: nothing is staged besides them.
    Txn txn = t.db().begin();
    // An update stages a put on "parent" only; no delete exists to seed a cascade.
    txn.update("parent", "p1", Record{{"name", Value::text("renamed")}});
    expand_cascades(txn);
    EXPECT_TRUE(staged_deletes(txn).empty());
    // No child table is even created in the staged set.
    EXPECT_EQ(txn.tables().size(), 1u);
  }
  {
    // A parent whose referenced column is Null: the "code" key cascades
    // nothing (the Null child "kn" stays), the "id" key still works.
    Txn txn = t.db().begin();
    ASSERT_TRUE(txn.delete_record("parent", "p3"));
    expand_cascades(txn);
    EXPECT_EQ(staged_deletes(txn), (std::set<RowKey>{{"parent", "p3"}}));
  }
  {
    // A delete staged without the record it removed is no seed.
    Txn txn = t.db().begin();
    txn.schema("parent");
    // The delete carries no deleted record, so expansion has no key values to match children
    // against.
    txn.stage("parent", "p1", std::nullopt);
    expand_cascades(txn);
    EXPECT_EQ(txn.tables().size(), 1u);
    // The parent's lone delete is all that stays staged.
    EXPECT_EQ(txn.staged_table("parent")->operations.size(), 1u);
  }
}

TEST(CascadeTest, TheTransactionsOwnChildWritesDecide) {
  TestDb t(family());
  seed_family(t);
  Txn txn = t.db().begin();
  // c1 moves to p2 and is spared; a new child of p1 goes with it.
  txn.update("child", "c1", text_row({{"pid", "p2"}}));
  // A child inserted in the same transaction is reached too, even though no committed row holds
  // it.
  const std::string fresh = txn.insert_record("child", text_row({{"pid", "p1"}, {"name", "new"}}));
  ASSERT_TRUE(txn.delete_record("parent", "p1"));
  expand_cascades(txn);
  const std::set<RowKey> expected = {
      {"parent", "p1"}, {"child", "c2"}, {"child", fresh}, {"coded", "k1"}};
  EXPECT_EQ(staged_deletes(txn), expected);
  const StagedOperation* moved = txn.staged_table("child")->operations.get("c1");
  ASSERT_NE(moved, nullptr);
  // c1 keeps its put rather than being turned into a delete.
  ASSERT_TRUE(moved->is_put());
  EXPECT_EQ(moved->record()->at("pid"), Value::text("p2"));
}

TEST(CascadeTest, ACommittedCascadeRemovesEveryReachedRow) {
  // Here commit runs the cascade on its own; expand_cascades is not called.
  TestDb t({text_table("parent", {"name"}), text_table("child", {"pid"}, {fk("pid", "parent", "id")})});
  Txn setup = t.db().begin();
  const std::string p = setup.insert_record("parent", text_row({{"name", "p"}}));
  const std::string keep = setup.insert_record("parent", text_row({{"name", "q"}}));
  setup.insert_record("child", text_row({{"pid", p}}));
  setup.insert_record("child", text_row({{"pid", p}}));
  const std::string other = setup.insert_record("child", text_row({{"pid", keep}}));
  std::move(setup).commit();

  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("parent", p));
  std::move(txn).commit();

  // Reopening checks that the deletes were persisted, not only seen through the live state.
  t.reopen();
  Txn read = t.db().begin();
  std::vector<RecordRow> children = read.scan("child");
  ASSERT_EQ(children.size(), 1u);
  // Only the child of the kept parent remains.
  EXPECT_EQ(children[0].first, other);
  EXPECT_EQ(read.scan("parent").size(), 1u);
}

TEST(CascadeTest, CyclesEndWithEveryRowStagedOnce) {
  TestDb t({text_table("a", {"b_ref"}, {fk("b_ref", "b", "id")}),
            text_table("b", {"a_ref"}, {fk("a_ref", "a", "id")}),
            text_table("node", {"up"}, {fk("up", "node", "id")})});
  // Deleting a1 reaches b1 (a_ref = a1), and b1 reaches a2 as well as a1 again; the rule is that
  // a1 is not staged a second time.
  t.commit({{"a", "a1", text_row({{"b_ref", "b1"}})},
            {"a", "a2", text_row({{"b_ref", "b1"}})},
            {"b", "b1", text_row({{"a_ref", "a1"}})},
            // A ring x -> y -> z -> x and a row pointing at itself.
            {"node", "x", text_row({{"up", "z"}})},
            {"node", "y", text_row({{"up", "x"}})},
            {"node", "z", text_row({{"up", "y"}})},
            {"node", "s", text_row({{"up", "s"}})}});
  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("a", "a1"));
  ASSERT_TRUE(txn.delete_record("node", "x"));
  ASSERT_TRUE(txn.delete_record("node", "s"));
  // Deleting x runs round the ring x, y, z and back to x; s reaches only itself.
  expand_cascades(txn);
  const std::set<RowKey> expected = {{"a", "a1"}, {"a", "a2"}, {"b", "b1"},
                                     {"node", "s"}, {"node", "x"}, {"node", "y"}, {"node", "z"}};
  EXPECT_EQ(staged_deletes(txn), expected);
  // Staged once each: positions stay dense and the byte estimate matches.
  uint64_t bytes = 0;
  for (const auto& [table, staged] : txn.tables()) {
    // Positions are handed out one per staged operation, so a duplicate staging would push
    // next_position past the count.
    EXPECT_EQ(staged.next_position, staged.operations.size()) << table;
    staged.operations.for_each([&bytes, &table = table](std::string_view id, const StagedOperation& op) {
      // The per-operation estimates are summed to check that staged_bytes counted each row once.
      bytes += staged_operation_bytes(table.size(), id.size(), op.record());
    });
  }
  EXPECT_EQ(txn.staged_bytes(), bytes);
}

// A self-referencing chain n000 <- n001 <- ... of `rows` rows; n000
// references nothing.
std::vector<FixtureChange> chain(int rows) {
  // Each row's "up" names the one before it, so deleting n000 goes down the whole chain, one level
  // per row.
  std::vector<FixtureChange> out;
  auto name = [](int i) {
    std::string digits = std::to_string(i);
    // Names are padded to three digits: 5 gives "n005", 64 gives "n064".
    return "n" + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits;
  };
  for (int i = 0; i < rows; ++i) {
    out.push_back({"node", name(i),
                   Record{{"up", i == 0 ? Value::null() : Value::text(name(i - 1))}}});
  }
  return out;
}

schema::TableSchema node_table() { return text_table("node", {"up"}, {fk("up", "node", "id")}); }

TEST(CascadeTest, DepthSixtyThreePassesSixtyFourFails) {
  // With 64 rows the deepest is n063 at depth 63; with 65 rows n064 sits at depth 64.
  for (int rows : {64, 65}) {
    SCOPED_TRACE(rows);
    TestDb t({node_table()});
    t.commit(chain(rows));
    Txn txn = t.db().begin();
    ASSERT_TRUE(txn.delete_record("node", "n000"));
    // error_of catches the failure so both outcomes can be checked in one loop.
    std::optional<Error> e = error_of([&] { expand_cascades(txn); });
    if (rows == 64) {
      // The deepest row lies 63 steps below the deleted one.
      EXPECT_FALSE(e.has_value()) << e->what();
      EXPECT_EQ(staged_deletes(txn).size(), 64u);
    } else {
      // The row at depth 64 has no children, yet taking it fails.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), ErrorKind::SchemaViolation);
      EXPECT_EQ(e->text(), "ON DELETE CASCADE exceeded maximum depth 64");
    }
  }
}

TEST(CascadeTest, TheDepthErrorComesBeforeTheReadOnlyRefusal) {
  TestDb t({node_table()});
  Txn setup = t.db().begin();
  for (FixtureChange& c : chain(65)) {
    // Setting "id" in the record makes the rows use the chain names that the deletes of n000 and
    // n064 below address.
    Record r = std::move(*c.record);
    r.insert_or_assign("id", Value::text(c.id));
    setup.insert_record("node", std::move(r));
  }
  std::move(setup).commit();
  DbOptions read_only;
  read_only.read_only = true;
  // Reopening read-only makes any commit that writes fail with ReadOnly, unless an earlier error
  // comes first.
  t.reopen(read_only);

  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("node", "n000"));
  // The 65-row chain trips the depth limit while the commit expands the cascade, so that error is
  // reported and not the read-only one.
  std::optional<Error> e = error_of([&] { std::move(txn).commit(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::SchemaViolation);
  EXPECT_EQ(e->text(), "ON DELETE CASCADE exceeded maximum depth 64");

  // Within the depth limit the same database refuses as read-only.
  Txn shallow = t.db().begin();
  // n064 is last in the chain and nothing references it, so the cascade stays shallow.
  ASSERT_TRUE(shallow.delete_record("node", "n064"));
  e = error_of([&] { std::move(shallow).commit(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::ReadOnly);
}

// One parent with `children` cascading children.
void expand_with_children(size_t children, std::optional<Error>& error, size_t& staged) {
  // Results come back through the reference parameters because the ASSERT macro returns early from
  // the function, which therefore has to return void.
  TestDb t({text_table("parent", {"name"}), text_table("child", {"pid"}, {fk("pid", "parent", "id")})});
  std::vector<FixtureChange> changes;
  changes.reserve(children + 1);
  changes.push_back({"parent", "p", text_row({{"name", "p"}})});
  for (size_t i = 0; i < children; ++i) {
    changes.push_back({"child", "c" + std::to_string(i), text_row({{"pid", "p"}})});
  }
  t.commit(changes);
  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("parent", "p"));
  error = error_of([&] { expand_cascades(txn); });
  // When nothing reached the child table, the count is 0.
  staged = txn.staged_table("child") ? txn.staged_table("child")->operations.size() : 0;
}

TEST(StressCascade, AtMostOneHundredThousandRowsIncludingTheSeeds) {
  std::optional<Error> error;
  size_t staged = 0;
  // The seed and 99,999 children make exactly 100,000.
  expand_with_children(99999, error, staged);
  EXPECT_FALSE(error.has_value()) << error->what();
  EXPECT_EQ(staged, 99999u);

  // One more child makes 100001 rows, which must be refused.
  expand_with_children(100000, error, staged);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::MemoryLimit);
  EXPECT_EQ(error->text(), "ON DELETE CASCADE exceeds 100000 rows");
  // Children were staged up to the limit before the refusal: 99999 children plus the seed fill the
  // 100000.
  EXPECT_EQ(staged, 99999u);
}

}  // namespace cascade_test
}  // namespace
}  // namespace vorlakdb::db
