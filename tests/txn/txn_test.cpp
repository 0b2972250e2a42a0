/*
 * Checks the transaction layer against a temporary database, from the byte estimate and the two
 * forms of StagedOperations (a list kept while ids arrive in increasing order, a general map after
 * that) up to Txn reads, staging, deletes, statement savepoints and use after close. Each test
 * builds a TestDb with the items, other and ident tables, commits base rows, then begins a Txn
 * that reads its begin-time snapshot overlaid with its own staged writes. A table must be cached
 * with schema(), or by a delete or insert, before stage() may touch it. A StatementGuard opens a
 * savepoint, and unless its succeeded flag is set, destroying it restores every table, position
 * and byte count from the guard's opening. A random walk at the end replays the same rules in a
 * plain model and compares the two step by step.
 */
#include "txn/txn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/options.h"
#include "index/payload.h"
#include "jsonio/json.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace txn_test {

using testing::column;
using testing::error_of;
using testing::FixtureChange;
using testing::TestDb;

// Builds the two-column record that the items and other tables take, with name as text and n as
// int64.
Record row(std::string name, int64_t n) {
  return Record{{"n", Value::int64(n)}, {"name", Value::text(std::move(name))}};
}

// `stored` as reads return it for a table without an "id" column.
Record with_id(Record stored, const std::string& id) {
  // insert_or_assign overwrites any "id" already in the record, so the result has exactly one id
  // entry whatever `stored` held.
  stored.insert_or_assign("id", Value::text(id));
  return stored;
}

// A table whose "id" is its identity column, so reads add nothing.
schema::TableSchema identity_table(std::string name) {
  // The column is not null and marked identity, so a stored record carries its own "id" and reads
  // add no text id.
  schema::Column id = column("id", ColumnType::Int64, /*not_null=*/true);
  id.identity = true;
  schema::TableSchema t = testing::table(std::move(name), {id, column("v", ColumnType::Text)});
  // This index is what sends commits into ident down the general road rather than the coordinator,
  // as the racing-close test relies on.
  t.indexes.push_back(schema::IndexDef{"id", true});
  return t;
}

// Returns fresh schemas on each call, so every TestDb gets its own copies of items, other and
// ident.
std::vector<schema::TableSchema> default_tables() {
  auto columns = [] {
    return std::vector<schema::Column>{column("name", ColumnType::Text),
                                       column("n", ColumnType::Int64)};
  };
  return {testing::table("items", columns()), testing::table("other", columns()),
          identity_table("ident")};
}

// The pool size bounds staged bytes plus statement undo bytes together, as the MemoryLimit message
// in the staging tests spells out.
DbOptions small_pool(uint64_t bytes) {
  DbOptions options;
  options.memory.index_delta_pool_bytes = bytes;
  return options;
}

// The ids of a table's staged operations in their position order.
std::vector<std::string> ids_by_position(const StagedTable& table) {
  // Positions must be dense, from 0 up to the operation count: each is used as an index into a
  // vector of that size, and any out-of-range or repeated position is reported and left as an
  // empty slot.
  std::vector<std::string> ids(table.operations.size());
  table.operations.for_each([&](std::string_view id, const StagedOperation& op) {
    if (op.position >= ids.size() || !ids[op.position].empty()) {
      ADD_FAILURE() << "position " << op.position << " of " << id << " is out of range or repeated";
      return;
    }
    ids[op.position] = std::string(id);
  });
  return ids;
}

std::vector<std::string> row_ids(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& r : rows) ids.push_back(r.first);
  return ids;
}

// Same estimate as the transaction uses, taken from the lengths of the table name and id plus the
// optional record (nullopt for a delete).
uint64_t op_bytes(std::string_view table, std::string_view id, const std::optional<Record>& r) {
  return staged_operation_bytes(table.size(), id.size(), r);
}

// ---------------------------------------------------------------------------
// StagedOperations

StagedOperation put_at(uint64_t position, int64_t n) {
  // The position is set afterwards because StagedOperations never reads it for ordering, which
  // these tests check only through ids.
  StagedOperation op = StagedOperation::put_record(row("x", n), 0);
  op.position = position;
  return op;
}

// "ab" follows "a" because a prefix sorts before its extensions, so all three inserts keep the
// list form.
TEST(StagedOperationsTest, IncreasingIdsStayOrderedAndPrefixSortsFirst) {
  StagedOperations ops;
  EXPECT_EQ(ops.get("a"), nullptr);
  // insert returns nullopt for an id it did not hold before and the replaced operation otherwise.
  EXPECT_FALSE(ops.insert("a", put_at(0, 1)));
  EXPECT_FALSE(ops.insert("ab", put_at(1, 2)));
  EXPECT_FALSE(ops.insert("b", put_at(2, 3)));
  EXPECT_FALSE(ops.is_general());

  // The same id again replaces in place, without a switch.
  std::optional<StagedOperation> old = ops.insert("b", put_at(2, 4));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->record()->at("n"), Value::int64(3));
  EXPECT_FALSE(ops.is_general());

  for (const char* id : {"a", "ab", "b"}) ASSERT_NE(ops.get(id), nullptr) << id;
  // Probes the empty id, ids between, after and before the stored ones, and a longer id sharing a
  // prefix; none of them may match.
  for (const char* id : {"", "aa", "abc", "c", "0"}) EXPECT_EQ(ops.get(id), nullptr) << id;
  EXPECT_EQ(ops.get("b")->record()->at("n"), Value::int64(4));
  // ordered() exposes the list form, which holds all three ids in increasing order.
  ASSERT_EQ(ops.ordered().size(), 3u);
  EXPECT_EQ(ops.ordered()[1].first, "ab");
}

// "a" sorting before the last id "c" forces the general map; positions must survive the switch
// unchanged.
TEST(StagedOperationsTest, OutOfOrderIdSwitchesForGood) {
  StagedOperations ops;
  ops.insert("b", put_at(0, 1));
  ops.insert("c", put_at(1, 2));
  EXPECT_FALSE(ops.insert("a", put_at(2, 3)));
  ASSERT_TRUE(ops.is_general());
  // Once general, the list form is left empty, so callers must check is_general() before using
  // ordered().
  EXPECT_TRUE(ops.ordered().empty());
  EXPECT_EQ(ops.size(), 3u);
  const std::vector<std::pair<std::string, uint64_t>> positions = {{"a", 2}, {"b", 0}, {"c", 1}};
  for (const auto& [id, pos] : positions) {
    ASSERT_NE(ops.get(id), nullptr) << id;
    EXPECT_EQ(ops.get(id)->position, pos) << id;
  }
  // Increasing ids afterwards do not bring the list back.
  ops.insert("d", put_at(3, 4));
  EXPECT_TRUE(ops.is_general());
  // Replacing inside the general map still returns the earlier operation, here the put with n = 3.
  std::optional<StagedOperation> old = ops.insert("a", put_at(2, 5));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->record()->at("n"), Value::int64(3));
}

// remove reports true only for an id it held; removing twice or removing an absent id between two
// present ones gives false.
TEST(StagedOperationsTest, RemoveKeepsOrderInBothRepresentations) {
  StagedOperations ops;
  for (const char* id : {"a", "b", "c", "d"}) ops.insert(id, put_at(0, 0));
  EXPECT_FALSE(ops.remove("bb"));
  EXPECT_TRUE(ops.remove("b"));
  EXPECT_FALSE(ops.remove("b"));
  // After removing "b" the list stays contiguous and sorted: a, c, d.
  ASSERT_EQ(ops.ordered().size(), 3u);
  EXPECT_EQ(ops.ordered()[0].first, "a");
  EXPECT_EQ(ops.ordered()[1].first, "c");
  EXPECT_EQ(ops.ordered()[2].first, "d");
  EXPECT_EQ(ops.get("b"), nullptr);
  // Appending after a removal still compares with the last id.
  EXPECT_FALSE(ops.insert("e", put_at(0, 0)));
  // The list compared "e" with "d", its last id after the removal, so it stays in list form.
  EXPECT_FALSE(ops.is_general());

  // "0" sorts before "a", so this insert switches to the general map.
  ops.insert("0", put_at(0, 0));
  ASSERT_TRUE(ops.is_general());
  EXPECT_TRUE(ops.remove("c"));
  EXPECT_EQ(ops.get("c"), nullptr);
  // a, c, d and e remain after the removal of c from five ids, so the size is 4.
  EXPECT_EQ(ops.size(), 4u);
}

// The estimate is 128 plus the table and id lengths, plus per column 40 plus the name length plus
// 32 for a fixed-size value or 24 plus the byte length for text, blob and vector. For example the
// "int" case is 135 + 40 + 1 + 32 = 208.
TEST(StagedOperationBytesTest, Estimates) {
  const std::string long_text(1000, 'x');
  struct Case {
    const char* what;
    std::optional<Record> record;
    uint64_t expected;
  };
  // 128 + len("items") + len("ab") gives 135, the cost of a delete or of an empty put.
  const uint64_t base = 128 + 5 + 2;  // table "items", id "ab"
  std::vector<Case> cases = {
      {"delete", std::nullopt, base},
      {"empty put", Record{}, base},
      {"int", Record{{"n", Value::int64(1)}}, base + 40 + 1 + 32},
      {"null", Record{{"n", Value()}}, base + 40 + 1 + 32},
      {"text", Record{{"name", Value::text(long_text)}}, base + 40 + 4 + 1000 + 24},
      {"blob", Record{{"b", Value::blob("abc")}}, base + 40 + 1 + 3 + 24},
      {"vector", Record{{"v", Value::vector({1, 2, 3})}}, base + 40 + 1 + 12 + 24},
      {"json scalar", Record{{"j", Value::json(jsonio::Json(true))}}, base + 40 + 1 + 32},
      {"two columns", Record{{"a", Value::boolean(true)}, {"bb", Value::date(3)}},
       base + (40 + 1 + 32) + (40 + 2 + 32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(staged_operation_bytes(5, 2, c.record), c.expected) << c.what;
  }
  // An overflowing sum saturates at UINT64_MAX rather than wrapping.
  EXPECT_EQ(staged_operation_bytes(SIZE_MAX, 2, std::nullopt), UINT64_MAX);
  // SIZE_MAX - 200 plus 128 and one 73-byte column passes the 64-bit range, so this too saturates.
  EXPECT_EQ(staged_operation_bytes(SIZE_MAX - 200, 0, Record{{"n", Value::int64(1)}}), UINT64_MAX);
}

// ---------------------------------------------------------------------------
// Reads

TEST(TxnReadTest, GetSeesStagedWritesOverTheSnapshot) {
  // The snapshot is fixed at begin(), so the later commit changing "a" and adding "c" stays
  // invisible to txn.
  TestDb t(default_tables());
  t.commit({{"items", "a", row("alpha", 1)}, {"items", "b", row("beta", 2)}});
  Txn txn = t.db().begin();

  // A commit after the transaction began is not seen.
  t.commit({{"items", "c", row("gamma", 3)}, {"items", "a", row("changed", 9)}});
  // The table has no "id" column, so get adds the id as text on top of the stored fields.
  EXPECT_EQ(txn.get("items", "a"), with_id(row("alpha", 1), "a"));
  EXPECT_EQ(txn.get("items", "c"), std::nullopt);
  // Reading a table not yet used caches nothing.
  EXPECT_TRUE(txn.tables().empty());

  // Caching the schema is needed before stage() may write to items.
  txn.schema("items");
  txn.stage("items", "b", std::nullopt);
  txn.stage("items", "z", row("zed", 26));
  // A staged delete hides the snapshot's record instead of falling back to it.
  EXPECT_EQ(txn.get("items", "b"), std::nullopt) << "staged delete hides the snapshot's record";
  EXPECT_EQ(txn.get("items", "z"), with_id(row("zed", 26), "z"));
  EXPECT_EQ(txn.get("items", "a"), with_id(row("alpha", 1), "a"));
  EXPECT_EQ(txn.get("items", "nope"), std::nullopt);

  // The stored map never carries the implicit id.
  EXPECT_FALSE(txn.staged_table("items")->operations.get("z")->record()->contains("id"));
}

// ident declares "id" itself, so get and scan return the stored record as is, with no text id
// added.
TEST(TxnReadTest, IdIsAddedOnlyForTablesWithoutAnIdColumn) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.schema("ident");
  Record stored{{"id", Value::int64(7)}, {"v", Value::text("seven")}};
  txn.stage("ident", "r1", stored);
  EXPECT_EQ(txn.get("ident", "r1"), stored);
  std::vector<RecordRow> rows = txn.scan("ident");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (RecordRow{"r1", stored}));
}

// Each call on an unknown table throws TableNotFound with the table name as its text, and none of
// them caches anything.
TEST(TxnReadTest, MissingTable) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"schema", [&] { txn.schema("missing"); }},
      {"get", [&] { txn.get("missing", "a"); }},
      {"scan", [&] { txn.scan("missing"); }},
      {"delete", [&] { txn.delete_record("missing", "a"); }},
  };
  for (auto& [what, call] : calls) {
    std::optional<Error> e = error_of(call);
    ASSERT_TRUE(e) << what;
    EXPECT_EQ(e->kind(), ErrorKind::TableNotFound) << what;
    EXPECT_EQ(e->text(), "missing") << what;
  }
  EXPECT_TRUE(txn.tables().empty());
}

// schema() returns the live catalog's schema and caches the table once, in first-use order,
// repeated calls adding nothing.
TEST(TxnReadTest, SchemaCachesLiveCatalogAndHighId) {
  TestDb t(default_tables());
  t.commit({{"items", "m", row("m", 1)}, {"items", "k", row("k", 2)}});
  Txn txn = t.db().begin();
  const schema::TableSchema& items = txn.schema("items");
  EXPECT_EQ(items, *t.db().table_schema("items"));
  txn.schema("other");
  txn.schema("items");
  ASSERT_EQ(txn.tables().size(), 2u);
  EXPECT_EQ(txn.tables()[0].first, "items");
  // high_id is the greatest committed id at begin: "m" sorts after "k". A table without rows has
  // none.
  EXPECT_EQ(txn.tables()[0].second.high_id, std::optional<std::string>("m"));
  EXPECT_EQ(txn.tables()[1].first, "other");
  EXPECT_EQ(txn.tables()[1].second.high_id, std::nullopt);
}

// Scan merges snapshot rows and staged operations by id: puts add or replace, deletes remove, and
// a delete of an id the snapshot lacks adds nothing.
TEST(TxnReadTest, ScanOverlaysStagedWritesInIdOrder) {
  TestDb t(default_tables());
  t.commit({{"items", "a", row("a", 1)},
            {"items", "c", row("c", 3)},
            {"items", "e", row("e", 5)},
            {"items", "g", row("g", 7)}});
  Txn txn = t.db().begin();
  EXPECT_EQ(row_ids(txn.scan("items")), (std::vector<std::string>{"a", "c", "e", "g"}));

  txn.schema("items");
  // Out of order on purpose: the table switches to the general map.
  txn.stage("items", "h", row("h", 8));
  txn.stage("items", "c", row("c2", 30));
  txn.stage("items", "b", row("b", 2));
  txn.stage("items", "e", std::nullopt);
  txn.stage("items", "0", std::nullopt);  // delete of an id nobody has
  ASSERT_TRUE(txn.staged_table("items")->operations.is_general());

  std::vector<RecordRow> rows = txn.scan("items");
  // "e" is gone (deleted), "b" and "h" are new, "c" carries its staged value, and "0" never
  // appears.
  ASSERT_EQ(row_ids(rows), (std::vector<std::string>{"a", "b", "c", "g", "h"}));
  EXPECT_EQ(rows[1].second, with_id(row("b", 2), "b"));
  EXPECT_EQ(rows[2].second, with_id(row("c2", 30), "c"));
  EXPECT_EQ(rows[3].second, with_id(row("g", 7), "g"));

  // Other tables are unaffected.
  EXPECT_TRUE(txn.scan("other").empty());
}

// ---------------------------------------------------------------------------
// Staging

TEST(TxnStageTest, PositionsFollowFirstStagingOrder) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("a", 1));
  txn.stage("items", "a", row("a", 2));
  const StagedTable* items = txn.staged_table("items");
  // Re-staging "a" is not out of order, so items stays in list form.
  EXPECT_FALSE(items->operations.is_general());
  EXPECT_EQ(items->operations.get("a")->position, 0u);
  EXPECT_EQ(items->next_position, 1u);

  txn.schema("other");
  txn.stage("other", "b", row("b", 1));
  // "a" after "b" is out of order, so other switches to the general map; the later delete of "b"
  // keeps position 0.
  txn.stage("other", "a", row("a", 1));
  txn.stage("other", "b", std::nullopt);
  const StagedTable* other = txn.staged_table("other");
  EXPECT_TRUE(other->operations.is_general());
  EXPECT_EQ(ids_by_position(*other), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(other->next_position, 2u);
  EXPECT_EQ(txn.get("other", "a"), with_id(row("a", 1), "a"));
  EXPECT_EQ(txn.get("other", "b"), std::nullopt);
}

// staged_bytes is the sum of op_bytes over every staged operation, and it is recomputed when an
// operation is replaced.
TEST(TxnStageTest, StagedBytesTrackReplacements) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("abc", 1));
  txn.stage("items", "b", row("b", 2));
  EXPECT_EQ(txn.staged_bytes(),
            op_bytes("items", "a", row("abc", 1)) + op_bytes("items", "b", row("b", 2)));
  txn.stage("items", "a", std::nullopt);
  EXPECT_EQ(txn.staged_bytes(),
            op_bytes("items", "a", std::nullopt) + op_bytes("items", "b", row("b", 2)));
  // The deleted map of a delete is not counted.
  EXPECT_TRUE(txn.delete_record("items", "b"));
  EXPECT_EQ(txn.staged_bytes(),
            op_bytes("items", "a", std::nullopt) + op_bytes("items", "b", std::nullopt));
}

// get does not cache the table, so stage() finds none and throws logic_error, leaving nothing
// cached.
TEST(TxnStageTest, StagingAnUncachedTableIsAnInternalFault) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.get("items", "a");  // reads cache nothing
  EXPECT_THROW(txn.stage("items", "a", row("a", 1)), std::logic_error);
  EXPECT_TRUE(txn.tables().empty());
}

TEST(TxnStageTest, MemoryLimitChangesNothing) {
  // Room for one small put: 128 + 5 + 1 + (40 + 4 + 25) + (40 + 1 + 32) = 276.
  const uint64_t one_put = op_bytes("items", "a", row("a", 1));
  // 134 for table and id, 69 for the "name" column (40 + 4 + 24 + 1) and 73 for "n" give 276.
  ASSERT_EQ(one_put, 276u);
  // The pool holds one such put plus 10 bytes, 286 in all.
  TestDb t(default_tables(), small_pool(one_put + 10));
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("a", 1));

  const std::string big(20, 'x');
  // A 20-character name costs 19 bytes more than "a", so the replacement needs 295 bytes, over the
  // 286 limit.
  const uint64_t need = op_bytes("items", "a", row(big, 1));
  std::optional<Error> e = error_of([&] { txn.stage("items", "a", row(big, 1)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
  EXPECT_EQ(e->text(), "transaction staging and statement rollback need an estimated " +
                           std::to_string(need) + " bytes, but memory.index_delta_pool_bytes is " +
                           std::to_string(one_put + 10) + "; commit smaller batches");
  // The refused stage leaves the earlier put and the byte total exactly as they were.
  EXPECT_EQ(txn.get("items", "a"), with_id(row("a", 1), "a"));
  EXPECT_EQ(txn.staged_bytes(), one_put);

  // A new id that does not fit: no operation, no position used.
  EXPECT_THROW(txn.stage("items", "b", row("b", 1)), Error);
  // The refused new id takes no operation and does not consume position 1.
  EXPECT_EQ(txn.staged_table("items")->operations.size(), 1u);
  EXPECT_EQ(txn.staged_table("items")->next_position, 1u);

  // Replacing by something smaller frees room: a put becomes a delete.
  txn.stage("items", "a", std::nullopt);
  // Only the delete's 134 bytes are charged after the put is replaced.
  EXPECT_EQ(txn.staged_bytes(), op_bytes("items", "a", std::nullopt));
}

// delete_record returns whether the transaction saw the record; only then does it stage a delete
// that keeps what it saw.
TEST(TxnStageTest, DeleteStagesWhatTheTransactionSees) {
  TestDb t(default_tables());
  t.commit({{"items", "s", row("snap", 1)}});
  Txn txn = t.db().begin();

  // Unseen: false, nothing staged (the schema is cached, though).
  EXPECT_FALSE(txn.delete_record("items", "nope"));
  // Even a delete that finds nothing caches the table's schema.
  ASSERT_NE(txn.staged_table("items"), nullptr);
  EXPECT_TRUE(txn.staged_table("items")->operations.empty());
  EXPECT_EQ(txn.staged_bytes(), 0u);

  // A snapshot record: the delete remembers it, "id" included.
  EXPECT_TRUE(txn.delete_record("items", "s"));
  // The stored `deleted` record includes the id that reads add, not just the stored fields.
  const StagedOperation* op = txn.staged_table("items")->operations.get("s");
  ASSERT_NE(op, nullptr);
  EXPECT_FALSE(op->is_put());
  EXPECT_EQ(op->deleted, with_id(row("snap", 1), "s"));
  EXPECT_EQ(txn.get("items", "s"), std::nullopt);
  EXPECT_TRUE(txn.scan("items").empty());

  // Deleting again: false, and the operation is untouched.
  EXPECT_FALSE(txn.delete_record("items", "s"));
  // The second delete returned false and kept the first one's `deleted` record.
  EXPECT_EQ(txn.staged_table("items")->operations.get("s")->deleted, with_id(row("snap", 1), "s"));
}

// A table of every column kind, blobs of 64 bytes and more kept in files.
schema::TableSchema kinds_table() {
  // The vector column needs dimension 3 to accept the three floats of kinds_record.
  schema::Column v = column("v", ColumnType::Vector);
  v.dim = 3;
  return testing::table("kinds", {column("b", ColumnType::Bool), column("i", ColumnType::Int64),
                                  column("f", ColumnType::Float64), column("s", ColumnType::Text),
                                  column("bl", ColumnType::Blob), column("ts", ColumnType::Timestamp),
                                  column("j", ColumnType::Json), v, column("d", ColumnType::Date),
                                  column("tm", ColumnType::Time)});
}

// A complete record of the kinds table with plain values; `change` edits it.
Record kinds_record(const std::function<void(Record&)>& change) {
  // Every column gets a valid non-null value except "j", which starts as null; `change` edits the
  // record before it is returned.
  Record r{{"b", Value::boolean(true)},
           {"i", Value::int64(-7)},
           {"f", Value::float64(2.5)},
           {"s", Value::text("plain")},
           {"bl", Value::blob(std::string(5, '\0'))},
           {"ts", Value::timestamp(1'700'000'000'000'000)},
           {"j", Value::null()},
           {"v", Value::vector({1.0f, -0.0f, 3.5f})},
           {"d", Value::date(-3)},
           {"tm", Value::time(86'399'999'999)}};
  change(r);
  return r;
}

// A staged put reads back exactly as it was staged, through get, scan and
// the statement rollback, whether it is kept as its payload or as a
// record; it is charged the estimate of the record; and it commits to the
// same record.
TEST(TxnStageTest, StagedPutsReadBackExactlyInEitherForm) {
  // The cases show which records stage as a payload: a full valid record with a blob under 64
  // bytes and no JSON value; a JSON value, a 64-byte blob, absent or unknown columns, or invalid
  // text keep a record instead.
  jsonio::Json json = *jsonio::parse(R"({"z": [1, 2.5, "x"], "a": {"n": null}})", nullptr);
  struct Case {
    const char* what;
    Record record;
    bool as_payload;
    // Whether reads after the commit give the record back (text that is not
    // UTF-8 is stored, but reading it back fails).
    bool readable = true;
  };
  const Case cases[] = {
      {"plain values", kinds_record([](Record&) {}), true},
      {"nulls everywhere", kinds_record([](Record& r) {
         for (auto& [name, value] : r) value = Value::null();
       }),
       true},
      {"non-ASCII text and a blob just below the threshold", kinds_record([](Record& r) {
         r["s"] = Value::text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
         r["bl"] = Value::blob(std::string(63, 'b'));
       }),
       true},
      {"a JSON value", kinds_record([&](Record& r) { r["j"] = Value::json(json); }), false},
      {"a blob at the threshold", kinds_record([](Record& r) { r["bl"] = Value::blob(std::string(64, 'b')); }),
       false},
      {"columns missing", Record{{"i", Value::int64(1)}, {"s", Value::text("few")}}, false},
      {"a name that is no column", kinds_record([](Record& r) {
         r.erase("tm");
         r["zz"] = Value::int64(1);
       }),
       false},
      // Last: once committed, reading the table fails.
      {"text that is not UTF-8", kinds_record([](Record& r) { r["s"] = Value::text("\xff\xfe"); }), false,
       false},
  };
  DbOptions options;
  // With a 64-byte threshold, the 63-byte blob sits just below it and the 64-byte one at it.
  options.blob_threshold_bytes = 64;
  TestDb t({kinds_table()}, options);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids of this case only: each case commits its put.
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round++);
    Txn txn = t.db().begin();
    txn.schema("kinds");
    // An earlier put of a, made outside the statement, gives the rollback something to restore.
    txn.stage("kinds", a, Record{{"i", Value::int64(0)}});
    const uint64_t before = txn.staged_bytes();
    {
      // succeeded is never set, so leaving this block rolls back both stages below.
      StatementGuard guard(txn);
      txn.stage("kinds", a, c.record);
      txn.stage("kinds", b, c.record);
      const StagedOperation* op = txn.staged_table("kinds")->operations.get(b);
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->payload() != nullptr, c.as_payload);
      EXPECT_EQ(op->record(), c.record);
      EXPECT_EQ(txn.get("kinds", b), with_id(c.record, b));
      const std::vector<RecordRow> rows = txn.scan("kinds");
      // Earlier rounds committed two rows each, and this round adds a and b, so the scan sees 2
      // times the updated round count.
      ASSERT_EQ(rows.size(), 2u * round);
      EXPECT_EQ(rows.back().second, with_id(c.record, b));
      // The earlier put of a is replaced by the case record, and b adds a second copy of its
      // estimate.
      EXPECT_EQ(txn.staged_bytes(),
                before - staged_operation_bytes(5, a.size(), Record{{"i", Value::int64(0)}}) +
                    2 * staged_operation_bytes(5, b.size(), c.record));
    }
    // Rolled back: "a" holds its earlier put again, in its own form.
    EXPECT_EQ(txn.staged_bytes(), before);
    // After the rollback a reads as its earlier one-column put and b is absent again.
    EXPECT_EQ(txn.get("kinds", a), with_id(Record{{"i", Value::int64(0)}}, a));
    EXPECT_EQ(txn.get("kinds", b), std::nullopt);

    txn.stage("kinds", b, c.record);
    std::move(txn).commit();
    // Committing the invalid text succeeded, but reading it back would fail, so only the commit is
    // exercised for that last case.
    if (!c.readable) continue;
    Txn reader = t.db().begin();
    Record expected = c.record;
    // Commits store every column, as Null when the record lacks it, and
    // drop names that are no column.
    if (!c.as_payload) {
      // Record-form puts commit every schema column, filling absent ones with Null and dropping
      // "zz", so the expected value changes the same way.
      for (const schema::Column& col : kinds_table().columns) expected.try_emplace(col.name, Value::null());
      expected.erase("zz");
    }
    EXPECT_EQ(reader.get("kinds", b), with_id(expected, b));
  }
}

// The staging sequences of one id, as far as stage, delete and get decide
// them; `insert` and `update` stand for the puts those writes stage.
TEST(TxnStageTest, SequencesOverAnEarlierOperation) {
  // Covers how one id's operation changes under put, delete and repeat, with positions and
  // `deleted` tracked at each step.
  TestDb t(default_tables());
  t.commit({{"items", "s", row("snap", 1)}});
  Txn txn = t.db().begin();
  txn.schema("items");
  // Putting "first" at position 0 makes the later ids land at 1 and 2.
  txn.stage("items", "first", row("first", 0));

  // insert, then delete: a delete at the insert's position holding the
  // staged record.
  txn.stage("items", "i", row("new", 2));
  // Deleting a staged insert turns it into a delete at the same position whose `deleted` is the
  // staged record with its id.
  EXPECT_TRUE(txn.delete_record("items", "i"));
  const StagedOperation* op = txn.staged_table("items")->operations.get("i");
  EXPECT_EQ(op->position, 1u);
  EXPECT_FALSE(op->is_put());
  EXPECT_EQ(op->deleted, with_id(row("new", 2), "i"));

  // delete, then insert: the put replaces the delete and clears `deleted`.
  EXPECT_TRUE(txn.delete_record("items", "s"));
  // The put over the delete keeps position 2, which the delete took first, and clears `deleted`.
  txn.stage("items", "s", row("again", 3));
  op = txn.staged_table("items")->operations.get("s");
  EXPECT_EQ(op->position, 2u);
  EXPECT_EQ(op->record(), row("again", 3));
  EXPECT_FALSE(op->deleted);
  EXPECT_EQ(txn.get("items", "s"), with_id(row("again", 3), "s"));

  // update, then update: the last put stands at the first position.
  txn.stage("items", "s", row("later", 4));
  // Replacing an existing put keeps its position.
  EXPECT_EQ(txn.staged_table("items")->operations.get("s")->position, 2u);
  EXPECT_EQ(txn.get("items", "s"), with_id(row("later", 4), "s"));

  // delete, then delete: false, nothing changes.
  EXPECT_TRUE(txn.delete_record("items", "s"));
  // The id is now deleted, so the next delete sees nothing and must change neither bytes nor
  // positions.
  const uint64_t bytes = txn.staged_bytes();
  EXPECT_FALSE(txn.delete_record("items", "s"));
  EXPECT_EQ(txn.staged_bytes(), bytes);
  EXPECT_EQ(txn.staged_table("items")->next_position, 3u);
  // Three distinct ids were staged, holding positions 0, 1 and 2 in first-staging order.
  EXPECT_EQ(ids_by_position(*txn.staged_table("items")),
            (std::vector<std::string>{"first", "i", "s"}));
}

// ---------------------------------------------------------------------------
// Statement savepoints

TEST(SavepointTest, FailedStatementIsUndoneExactly) {
  // Every kind of change inside a failed statement must be undone: replaced puts, deletes, new
  // ids, a switch of form and a table first cached there.
  TestDb t(default_tables());
  t.commit({{"items", "s", row("snap", 1)}});
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("a", 1));
  txn.stage("items", "b", row("b", 2));
  ASSERT_TRUE(txn.delete_record("items", "s"));  // position 2, holds `deleted`
  txn.schema("other");
  txn.stage("other", "x", row("x", 1));

  // A deep copy of the staged tables, used below as the state to compare with after the rollback.
  const std::vector<std::pair<std::string, StagedTable>> before = txn.tables();
  const uint64_t bytes_before = txn.staged_bytes();
  {
    StatementGuard guard(txn);
    txn.stage("items", "a", row("a changed", 10));
    EXPECT_TRUE(txn.delete_record("items", "b"));
    txn.stage("items", "s", row("s back", 11));
    txn.stage("items", "t", row("t", 12));
    txn.stage("items", "0", row("zero", 13));  // switches to the general map
    txn.stage("items", "a", std::nullopt);     // second change: no new undo entry
    txn.schema("ident");                       // first used in the statement
    txn.stage("ident", "i", Record{{"id", Value::int64(1)}, {"v", Value::text("v")}});
    // The savepoint has one entry list per table cached at its opening, items and other; ident,
    // first cached inside, has none.
    ASSERT_EQ(txn.savepoint()->tables.size(), 2u);
    // a, b, s, t and 0 each took one undo entry; the second change of "a" added none.
    EXPECT_EQ(txn.savepoint()->tables[0].entries.size(), 5u);
    EXPECT_TRUE(txn.savepoint()->tables[1].entries.empty());
  }
  // The guard's destructor closed the savepoint and restored the bytes and tables below.
  EXPECT_FALSE(txn.savepoint());
  EXPECT_EQ(txn.staged_bytes(), bytes_before);
  ASSERT_EQ(txn.tables().size(), 2u);
  // A table first cached in the failed statement is dropped from the cache altogether.
  EXPECT_EQ(txn.staged_table("ident"), nullptr);
  for (size_t i = 0; i < 2; ++i) {
    const StagedTable& now = txn.tables()[i].second;
    const StagedTable& then = before[i].second;
    EXPECT_EQ(txn.tables()[i].first, before[i].first);
    EXPECT_EQ(now.next_position, then.next_position);
    ASSERT_EQ(now.operations.size(), then.operations.size());
    then.operations.for_each([&](std::string_view id, const StagedOperation& op) {
      const StagedOperation* restored = now.operations.get(id);
      ASSERT_NE(restored, nullptr) << id;
      EXPECT_EQ(restored->record(), op.record()) << id;
      EXPECT_EQ(restored->deleted, op.deleted) << id;
      EXPECT_EQ(restored->position, op.position) << id;
    });
  }
  // "s" returns to its staged delete and "0", new in the statement, is gone.
  EXPECT_EQ(txn.get("items", "s"), std::nullopt);
  EXPECT_EQ(txn.get("items", "0"), std::nullopt);

  // The next new id takes the position the failed statement's first new id had.
  txn.stage("items", "u", row("u", 20));
  // next_position was restored to 3, so "u" takes the slot that "t" had inside the failed
  // statement.
  EXPECT_EQ(txn.staged_table("items")->operations.get("u")->position, 3u);
  EXPECT_EQ(ids_by_position(*txn.staged_table("items")),
            (std::vector<std::string>{"a", "b", "s", "u"}));

  // A table first used in the failed statement is looked up afresh.
  txn.schema("ident");
  // Caching ident again appends it at the end with no operations.
  EXPECT_EQ(txn.tables().back().first, "ident");
  EXPECT_TRUE(txn.tables().back().second.operations.empty());
}

// With succeeded set, closing the guard keeps every write and the newly cached table, and frees
// the savepoint slot.
TEST(SavepointTest, SucceededStatementKeepsItsWrites) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("a", 1));
  {
    StatementGuard guard(txn);
    txn.stage("items", "a", row("a2", 2));
    txn.schema("other");
    txn.stage("other", "b", row("b", 1));
    guard.succeeded = true;
  }
  EXPECT_FALSE(txn.savepoint());
  EXPECT_EQ(txn.get("items", "a"), with_id(row("a2", 2), "a"));
  EXPECT_EQ(txn.get("other", "b"), with_id(row("b", 1), "b"));
  EXPECT_EQ(txn.staged_bytes(),
            op_bytes("items", "a", row("a2", 2)) + op_bytes("other", "b", row("b", 1)));
  // A new savepoint may open now.
  StatementGuard next(txn);
  // The slot freed by the previous guard can open a new savepoint.
  EXPECT_TRUE(txn.savepoint());
}

// Opening a second guard throws InvalidArgument, and the outer savepoint keeps its undo entry for
// "a".
TEST(SavepointTest, NestedSavepointIsRefusedAndTheOpenOneKept) {
  TestDb t(default_tables());
  Txn txn = t.db().begin();
  txn.schema("items");
  StatementGuard guard(txn);
  txn.stage("items", "a", row("a", 1));
  std::optional<Error> e = error_of([&] { StatementGuard nested(txn); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e->text(), "nested statement savepoint");
  ASSERT_TRUE(txn.savepoint());
  EXPECT_EQ(txn.savepoint()->tables[0].entries.size(), 1u);
  EXPECT_EQ(txn.get("items", "a"), with_id(row("a", 1), "a"));
}

// Each undo entry costs the id length plus 64 plus the estimate of the operation it saves; the
// pool is set one byte short of the delete and that undo entry together.
TEST(SavepointTest, UndoCopiesCountAgainstTheLimit) {
  const uint64_t put_a = op_bytes("items", "a", row("a", 1));  // 276
  const uint64_t del_a = op_bytes("items", "a", std::nullopt);  // 134
  // Staging the delete needs del_a; inside a statement it also needs the
  // undo copy of the put: 1 + 64 + put_a.
  const uint64_t undo = 1 + 64 + put_a;
  // Outside a statement only del_a is needed, which fits; inside one the undo copy tips it over.
  TestDb t(default_tables(), small_pool(del_a + undo - 1));
  Txn txn = t.db().begin();
  txn.schema("items");
  txn.stage("items", "a", row("a", 1));
  {
    StatementGuard guard(txn);
    std::optional<Error> e = error_of([&] { txn.stage("items", "a", std::nullopt); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
    EXPECT_NE(e->text().find("estimated " + std::to_string(del_a + undo) + " bytes"),
              std::string::npos)
        << e->text();
    // The refused stage records no undo entry and no undo bytes.
    EXPECT_TRUE(txn.savepoint()->tables[0].entries.empty());
    EXPECT_EQ(txn.savepoint()->undo_bytes, 0u);
  }
  // Without a statement the same write fits.
  txn.stage("items", "a", std::nullopt);
  // Without a savepoint the delete alone fits in the pool.
  EXPECT_EQ(txn.staged_bytes(), del_a);
}

// The undo entry for a delete counts the bare delete's estimate and, once, the estimate of its
// `deleted` record with its id.
TEST(SavepointTest, UndoBytesCountTheDeletedMapOnce) {
  TestDb t(default_tables());
  t.commit({{"items", "s", row("snap", 1)}});
  Txn txn = t.db().begin();
  ASSERT_TRUE(txn.delete_record("items", "s"));
  StatementGuard guard(txn);
  txn.stage("items", "s", row("x", 2));
  const uint64_t expected = 1 + 64 + op_bytes("items", "s", std::nullopt) +
                            op_bytes("items", "s", with_id(row("snap", 1), "s"));
  EXPECT_EQ(txn.savepoint()->undo_bytes, expected);
  txn.stage("items", "s", row("y", 3));
  // A second change of the same id in the statement adds no undo bytes.
  EXPECT_EQ(txn.savepoint()->undo_bytes, expected);
}

// ---------------------------------------------------------------------------
// A random walk against a plain model: the transaction must agree with it on
// every read, on positions and on the byte estimate, and a failed statement
// must bring the model's earlier state back exactly.

struct ModelOp {
  // record holds the staged put, or nullopt for a delete; deleted holds what a delete removed.
  std::optional<Record> record;
  std::optional<Record> deleted;
  uint64_t position = 0;
  bool operator==(const ModelOp&) const = default;
};

struct ModelTable {
  std::string name;
  // std::map keeps ids in string order, matching the list form and scan order checked below.
  std::map<std::string, ModelOp> ops;
  uint64_t next_position = 0;
  bool operator==(const ModelTable&) const = default;
};

struct Model {
  std::vector<ModelTable> tables;
  bool operator==(const Model&) const = default;

  ModelTable* find(const std::string& name) {
    for (ModelTable& t : tables) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  // Sums op_bytes of the staged record or delete only, ignoring `deleted`, just as staged_bytes
  // does.
  uint64_t bytes() const {
    uint64_t total = 0;
    for (const ModelTable& t : tables) {
      for (const auto& [id, op] : t.ops) total += op_bytes(t.name, id, op.record);
    }
    return total;
  }
};

// Checks the transaction's cached tables against the model in the same order, then checks each
// committed table's scan against the committed rows overlaid with the model's operations.
void expect_matches(Txn& txn, const Model& model,
                    const std::map<std::string, std::map<std::string, Record>>& committed) {
  ASSERT_EQ(txn.tables().size(), model.tables.size());
  EXPECT_EQ(txn.staged_bytes(), model.bytes());
  for (size_t i = 0; i < model.tables.size(); ++i) {
    const ModelTable& m = model.tables[i];
    const StagedTable& staged = txn.tables()[i].second;
    ASSERT_EQ(txn.tables()[i].first, m.name);
    EXPECT_EQ(staged.next_position, m.next_position);
    ASSERT_EQ(staged.operations.size(), m.ops.size()) << m.name;
    // The list form, when in use, must hold exactly the model's ids in order.
    if (!staged.operations.is_general()) {
      // The list is the id order.
      size_t k = 0;
      for (const auto& [id, op] : m.ops) EXPECT_EQ(staged.operations.ordered()[k++].first, id);
    }
    for (const auto& [id, op] : m.ops) {
      const StagedOperation* got = staged.operations.get(id);
      ASSERT_NE(got, nullptr) << m.name << "/" << id;
      EXPECT_EQ((ModelOp{got->record(), got->deleted, got->position}), op) << m.name << "/" << id;
    }
  }
  for (const auto& [table, rows] : committed) {
    std::map<std::string, Record> expected;
    for (const auto& [id, r] : rows) expected[id] = with_id(r, id);
    // find is non-const, hence the cast; it only reads here.
    if (const ModelTable* m = const_cast<Model&>(model).find(table)) {
      for (const auto& [id, op] : m->ops) {
        if (op.record) {
          expected[id] = with_id(*op.record, id);
        } else {
          expected.erase(id);
        }
      }
    }
    std::vector<RecordRow> scanned = txn.scan(table);
    ASSERT_EQ(scanned.size(), expected.size()) << table;
    size_t k = 0;
    for (const auto& [id, r] : expected) {
      EXPECT_EQ(scanned[k].first, id);
      EXPECT_EQ(scanned[k].second, r);
      ++k;
    }
  }
}

// ---------------------------------------------------------------------------
// A database closed under a transaction or a snapshot

// Every file of the WAL directory with its content.
std::map<std::string, std::string> wal_files(const std::string& db_path) {
  // Reads each WAL file whole, so two calls compare equal only if no file was added, removed or
  // changed.
  std::map<std::string, std::string> files;
  for (const std::string& name : testing::list_dir(db_path + "/wal")) {
    files[name] = testing::read_file(db_path + "/wal/" + name);
  }
  return files;
}

// A closed database must refuse with InvalidArgument and exactly "database is closed".
void expect_closed(const std::optional<Error>& e, const std::string& what) {
  ASSERT_TRUE(e.has_value()) << what << " succeeded on a closed database";
  EXPECT_EQ(e->kind(), ErrorKind::InvalidArgument) << what;
  EXPECT_EQ(e->text(), "database is closed") << what;
}

// A transaction and a snapshot outlive their handle: after the close each
// of their reads, writes and commits fails, the WAL stays as the close left
// it, and the next open shows nothing of the transaction.
TEST(ClosedDatabaseTest, EveryUseOfATransactionOrSnapshotFails) {
  DbOptions fast;
  // Fast durability is used so that the unchanged WAL shows the close itself did not flush the
  // refused transaction.
  fast.durability = Durability::Fast;
  TestDb t(default_tables(), fast);
  Txn setup = t.db().begin();
  // insert_record returns the id it chose, used below to find the committed row.
  const std::string kept = setup.insert_record("items", row("kept", 1));
  std::move(setup).commit();

  std::optional<Txn> txn = t.db().begin();
  const std::string staged = txn->insert_record("items", row("staged", 2));
  txn->update("items", kept, Record{{"n", Value::int64(5)}});
  // A transaction with no writes must still refuse to commit once closed.
  std::optional<Txn> empty = t.db().begin();
  std::optional<Snapshot> snap = t.db().snapshot();
  // The raw Shared pointer lets snapshot reads be called directly after the handle is closed.
  Shared* shared = t.shared().get();
  t.close();
  // The WAL as the close left it; no later call may change it.
  const std::map<std::string, std::string> wal = wal_files(t.path());

  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"get of a staged record", [&] { txn->get("items", staged); }},
      {"get of a committed record", [&] { txn->get("items", kept); }},
      {"get from a table not yet used", [&] { txn->get("other", "a"); }},
      {"scan", [&] { txn->scan("items"); }},
      {"schema of a cached table", [&] { txn->schema("items"); }},
      {"schema of a new table", [&] { txn->schema("other"); }},
      {"insert", [&] { txn->insert_record("items", row("late", 3)); }},
      {"insert into a new table", [&] { txn->insert_record("ident", Record{{"v", Value::text("x")}}); }},
      {"update", [&] { txn->update("items", kept, Record{{"n", Value::int64(6)}}); }},
      {"delete", [&] { txn->delete_record("items", kept); }},
      {"stage", [&] { txn->stage("items", "zz", std::nullopt); }},
      {"snapshot get", [&] { reads::shared_get_at(*shared, "items", kept, snap->version()); }},
      {"snapshot scan", [&] { reads::shared_scan_at(*shared, "items", snap->version()); }},
      {"snapshot batch",
       [&] { reads::shared_scan_batch_at_bytes(*shared, "items", snap->version(), std::nullopt, 10); }},
      {"commit without writes", [&] { std::move(*empty).commit(); }},
      {"commit", [&] { std::move(*txn).commit(); }},
  };
  // Every call must throw the closed error, including cached-table schema lookups and the commit
  // without writes.
  for (const auto& [what, call] : calls) expect_closed(error_of(call), what);

  EXPECT_EQ(wal_files(t.path()), wal);
  // The transaction, empty transaction and snapshot are dropped before the reopen.
  txn.reset();
  empty.reset();
  snap.reset();
  t.reopen(fast);
  Txn after = t.db().begin();
  const std::vector<RecordRow> rows = after.scan("items");
  // Only the setup commit survives: the staged insert and the update of "kept" never reached the
  // WAL.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, kept);
  EXPECT_EQ(rows[0].second, with_id(row("kept", 1), kept));
}

// A commit that was prepared while the handle was open but reaches the
// commit mutex only after the close took it fails there, and appends
// nothing. The fair hand-off of the fast form orders the two: the close
// queues first, the commit second.
TEST(ClosedDatabaseTest, ACommitQueuedBehindTheCloseFails) {
  // Orders a close and a commit on the commit mutex so the commit arrives only after the close has
  // taken it.
  DbOptions fast;
  fast.durability = Durability::Fast;
  TestDb t(default_tables(), fast);
  std::shared_ptr<Shared> shared = t.shared();
  Txn txn = t.db().begin();
  const std::string id = txn.insert_record("items", row("late", 1));

  std::map<std::string, std::string> wal;
  std::optional<Error> refused;
  std::thread closing;
  std::thread committing;
  {
    // Holding the commit mutex makes the close, and then the commit, wait in its queue.
    CommitGuard held = shared->commit.lock();
    closing = std::thread([&] {
      t.close();
      wal = wal_files(t.path());
    });
    // The commit thread starts only once the close is queued, so the close is first in line.
    EXPECT_TRUE(testing::eventually([&] { return shared->commit.waiting() == 1; }));
    committing = std::thread([&] { refused = error_of([&] { std::move(txn).commit(); }); });
    EXPECT_TRUE(testing::eventually([&] { return shared->commit.waiting() == 2; }));
    // A fair unlock hands the mutex to the waiters in queue order: the close runs first, and the
    // commit then finds the database closed.
    held.unlock_fair();
  }
  closing.join();
  committing.join();
  expect_closed(refused, "commit");
  EXPECT_EQ(wal_files(t.path()), wal);

  // The last shared reference is dropped before the reopen.
  shared.reset();
  t.reopen(fast);
  EXPECT_EQ(t.db().begin().get("items", id), std::nullopt);
}

// Commits racing with the close: each is either acknowledged, and then in
// the WAL before its final sync and found by the next open, or refused as
// closed; nothing reaches the WAL once the close has returned. The last
// commits of each thread wait for the close to return. Both commit roads:
// "items" takes the coordinator, "ident" (indexed) the general road.
TEST(ClosedDatabaseTest, CommitsRacingTheCloseFinishBeforeItOrFail) {
  // Four threads each commit 300 prepared transactions; the last 20 of each start only after the
  // close has returned, so those must all be refused.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  constexpr int kAfterClose = 20;
  for (Durability durability : {Durability::Safe, Durability::Fast}) {
    SCOPED_TRACE(std::string(durability_text(durability)));
    DbOptions options;
    options.durability = durability;
    TestDb t(default_tables(), options);

    // Every transaction is begun and staged while the handle is open.
    std::vector<std::vector<std::pair<std::string, Txn>>> pools(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      for (int j = 0; j < kPerThread; ++j) {
        Txn txn = t.db().begin();
        // Even i + j goes to ident, odd to items, mixing both commit roads within each thread.
        const bool general = (i + j) % 2 == 0;
        std::string id = general ? txn.insert_record("ident", Record{{"v", Value::text("g")}})
                                 : txn.insert_record("items", row("c", j));
        pools[i].emplace_back((general ? "ident/" : "items/") + id, std::move(txn));
      }
    }

    std::atomic<int> acknowledged{0};
    std::atomic<bool> close_returned{false};
    std::vector<std::set<std::string>> acked(kThreads);
    std::vector<std::string> unexpected(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        int n = 0;
        for (auto& [key, txn] : pools[i]) {
          // Before its last kAfterClose commits, each thread waits for the close to return.
          if (n++ == kPerThread - kAfterClose) {
            while (!close_returned.load()) std::this_thread::yield();
          }
          try {
            std::move(txn).commit();
            acked[i].insert(key);
            ++acknowledged;
          } catch (const Error& e) {
            // A refusal other than the closed error is recorded and fails the test later.
            if (e.kind() != ErrorKind::InvalidArgument || e.text() != "database is closed") {
              unexpected[i] = e.display();
            }
          }
        }
      });
    }
    while (acknowledged.load() < 20) std::this_thread::yield();
    // At least 20 commits were acknowledged before the close, so some commits land before it and
    // the rest race it.
    t.close();
    // The WAL as the close left it; commits refused later must leave it unchanged.
    const std::map<std::string, std::string> wal = wal_files(t.path());
    close_returned = true;
    for (std::thread& th : threads) th.join();
    // Clearing the pools drops every Txn before the reopen.
    pools.clear();

    EXPECT_EQ(wal_files(t.path()), wal);
    std::set<std::string> expected;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(unexpected[i], "");
      expected.insert(acked[i].begin(), acked[i].end());
    }
    // The commits held back until after the close are never acknowledged, which bounds the count.
    EXPECT_LE(expected.size(), size_t{kThreads * (kPerThread - kAfterClose)});

    t.reopen(options);
    Txn after = t.db().begin();
    std::set<std::string> found;
    for (const char* table : {"items", "ident"}) {
      for (const RecordRow& r : after.scan(table)) found.insert(std::string(table) + "/" + r.first);
    }
    // Every acknowledged commit is found after reopening and no refused one is.
    EXPECT_EQ(found, expected);
  }
}

TEST(TxnModelTest, RandomStagingMatchesModel) {
  const std::vector<std::string> names = {"items", "other"};
  const std::vector<std::string> ids = {"a", "ab", "b", "c", "d", "e", "f", "g"};
  // 4600 bytes is small enough that puts and statement undo copies are sometimes refused, testing
  // the limit paths.
  const uint64_t limit = 4600;
  // A fixed seed makes each run repeat the same steps.
  std::mt19937 rng(20261214);

  for (int round = 0; round < 12; ++round) {
    TestDb t(default_tables(), small_pool(limit));
    std::map<std::string, std::map<std::string, Record>> committed;
    std::vector<FixtureChange> changes;
    for (const std::string& table : names) {
      committed[table];
      for (const std::string& id : ids) {
        // About half of the ids start committed in each table, so deletes meet both seen and
        // unseen records.
        if (rng() % 2 == 0) {
          Record r = row("c" + id, static_cast<int64_t>(rng() % 100));
          committed[table][id] = r;
          changes.push_back({table, id, r});
        }
      }
    }
    t.commit(changes);

    Txn txn = t.db().begin();
    Model model;
    std::optional<StatementGuard> guard;
    Model at_open;
    // Ids changed in the open statement, per table index, and the undo bytes.
    std::map<size_t, std::set<std::string>> changed;
    uint64_t undo_bytes = 0;

    // What the transaction should see: a model operation overrides the committed row, and a delete
    // yields nothing.
    auto seen = [&](const std::string& table, const std::string& id) -> std::optional<Record> {
      if (ModelTable* m = model.find(table)) {
        auto it = m->ops.find(id);
        if (it != m->ops.end()) {
          if (!it->second.record) return std::nullopt;
          return with_id(*it->second.record, id);
        }
      }
      auto it = committed[table].find(id);
      if (it == committed[table].end()) return std::nullopt;
      return with_id(it->second, id);
    };
    // Caches the table in the transaction and returns its model index, adding it in first-use
    // order as tables() does.
    auto cache = [&](const std::string& table) -> size_t {
      txn.schema(table);
      for (size_t i = 0; i < model.tables.size(); ++i) {
        if (model.tables[i].name == table) return i;
      }
      model.tables.push_back(ModelTable{table, {}, 0});
      return model.tables.size() - 1;
    };
    // Stages in the model, or reports that the limit refuses it.
    auto model_stage = [&](size_t index, const std::string& id, std::optional<Record> record) {
      ModelTable& m = model.tables[index];
      auto it = m.ops.find(id);
      // old_bytes is the estimate of the operation being replaced, or 0 for a new id.
      const uint64_t old_bytes = it == m.ops.end() ? 0 : op_bytes(m.name, id, it->second.record);
      const uint64_t total = model.bytes() - old_bytes + op_bytes(m.name, id, record);
      uint64_t undo_cost = 0;
      // An undo entry is due only inside a statement, for a table cached before the statement
      // opened, for the first change of each id.
      const bool undo_due = guard && index < at_open.tables.size() && !changed[index].count(id);
      if (undo_due) {
        // As in UndoCopiesCountAgainstTheLimit: id length plus 64 plus the replaced operation,
        // plus its `deleted` record when there is one.
        undo_cost = id.size() + 64 + old_bytes;
        if (it != m.ops.end() && it->second.deleted) {
          undo_cost += op_bytes(m.name, id, it->second.deleted);
        }
      }
      // Undo bytes already taken in the open statement count against the limit along with all
      // staged bytes.
      const uint64_t need = total + (guard ? undo_bytes + undo_cost : 0);
      // A refused stage changes neither the model nor the undo tally.
      if (need > limit) return false;
      if (undo_due) {
        changed[index].insert(id);
        undo_bytes += undo_cost;
      }
      // A replacement keeps its position and drops any `deleted`, as a put over a delete does.
      if (it != m.ops.end()) {
        it->second.record = std::move(record);
        it->second.deleted.reset();
      } else {
        m.ops[id] = ModelOp{std::move(record), std::nullopt, m.next_position++};
      }
      return true;
    };

    for (int step = 0; step < 400; ++step) {
      const std::string& table = names[rng() % names.size()];
      const std::string& id = ids[rng() % ids.size()];
      const int action = static_cast<int>(rng() % 10);
      if (action <= 3) {  // put
        // Name lengths of 0 to 39 make some puts fit and others hit the limit.
        Record r = row(std::string(rng() % 40, 'p'), step);
        const size_t index = cache(table);
        const bool fits = model_stage(index, id, r);
        std::optional<Error> e = error_of([&] { txn.stage(table, id, r); });
        // The transaction must refuse exactly the stages the model refuses.
        ASSERT_EQ(e.has_value(), !fits) << "step " << step;
        if (e) {
          ASSERT_EQ(e->kind(), ErrorKind::MemoryLimit);
        }
      } else if (action <= 5) {  // delete
        const size_t index = cache(table);
        std::optional<Record> before = seen(table, id);
        bool expected = false;
        if (before) {
          expected = model_stage(index, id, std::nullopt);
          // Only a delete that fits records what it removed, matching the transaction's `deleted`.
          if (expected) model.tables[index].ops[id].deleted = before;
        }
        std::optional<Error> e;
        bool result = false;
        e = error_of([&] { result = txn.delete_record(table, id); });
        // A seen record that does not fit throws MemoryLimit; otherwise the result is whether the
        // record was seen.
        if (before && !expected) {
          ASSERT_TRUE(e) << "step " << step;
          ASSERT_EQ(e->kind(), ErrorKind::MemoryLimit);
        } else {
          ASSERT_FALSE(e) << "step " << step << ": " << e->what();
          ASSERT_EQ(result, expected) << "step " << step;
        }
      } else if (action == 6) {  // get
        ASSERT_EQ(txn.get(table, id), seen(table, id)) << "step " << step;
      } else if (action <= 8) {  // open or close a statement
        if (!guard) {
          guard.emplace(txn);
          // The model's state at opening is what a failed statement must bring back.
          at_open = model;
          changed.clear();
          undo_bytes = 0;
        } else {
          const bool ok = rng() % 2 == 0;
          guard->succeeded = ok;
          guard.reset();
          // On failure the guard rolled back, so the model returns to its state at opening.
          if (!ok) model = at_open;
        }
      } else {
        expect_matches(txn, model, committed);
        if (guard) {
          // Inside a statement the savepoint's undo byte count must match the model's tally.
          ASSERT_EQ(txn.savepoint()->undo_bytes, undo_bytes);
        }
      }
      // Stops at the first fatal failure so later steps do not compound it.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A statement still open at the end fails.
    if (guard) {
      // succeeded was never set, so resetting rolls the open statement back.
      guard.reset();
      model = at_open;
    }
    expect_matches(txn, model, committed);
  }
}

}  // namespace txn_test
}  // namespace
}  // namespace vorlakdb::db
