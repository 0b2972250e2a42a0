/*
 * Checks how a transaction's commit is prepared before it reaches the commit road: what empty
 * commits return, how fenced and read-only databases refuse commits, which commits queue at the
 * coordinator, the order of changes in the WAL record, the index-delta estimate against its pool,
 * and when blobs go to files. Each test builds a TestDb, stages writes on a Txn, commits, and then
 * inspects the committed version, the shared state (commit queue, commits in flight, unpublished
 * blobs), the newest WAL file or the blobs directory. Some estimate tests skip Txn and pass
 * hand-built PreparedTable lists straight to commit::estimate_staged_index_bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "search/tokenizer.h"
#include "storage/wal.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/commit_road.h"
#include "txn/prepared.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace commit_prepare_test {

namespace fs = std::filesystem;

using testing::column;
using testing::error_of;
using testing::FixtureChange;
using testing::TestDb;

Record with_n(int64_t n) { return Record{{"n", Value::int64(n)}}; }

// A record with an explicit implicit id.
Record keyed(std::string id, int64_t n) {
  // The id is given as a text field, so the record keeps that id rather than a generated one; the
  // WAL order test depends on this to choose ids.
  return Record{{"id", Value::text(std::move(id))}, {"n", Value::int64(n)}};
}

// One Int64 column "n" and no index, the simplest kind of table.
schema::TableSchema plain(std::string name) {
  return testing::table(std::move(name), {column("n", ColumnType::Int64)});
}

// Like plain, but with "n" listed as an indexed column, which adds index cost to the estimate and
// takes inserts off the coordinator's road.
schema::TableSchema indexed(std::string name) {
  return testing::table(std::move(name), {column("n", ColumnType::Int64)}, {"n"});
}

// A non-null Int64 identity id with a unique index; the identity test shows inserts without ids
// getting 1, 2 and so on.
schema::TableSchema identity_table(std::string name) {
  schema::Column id = column("id", ColumnType::Int64, /*not_null=*/true);
  id.identity = true;
  schema::TableSchema t = testing::table(std::move(name), {id, column("n", ColumnType::Int64)});
  t.indexes.push_back(schema::IndexDef{"id", true});
  return t;
}

// "child" with a column "pid" referencing the implicit id of `parent`.
schema::TableSchema child_of(std::string name, std::string parent) {
  // "pid" is also indexed, and the Restrict rule points at the parent's implicit id.
  schema::TableSchema t = testing::table(std::move(name), {column("pid", ColumnType::Text)}, {"pid"});
  t.foreign_keys.push_back(schema::ForeignKeyDef{"pid", std::move(parent), "id", schema::OnDelete::Restrict});
  return t;
}

// Reads the version under the shared state's read lock, so it reflects only commits that have
// finished.
uint64_t committed_version(TestDb& t) { return t.shared()->state.read()->committed_version; }

// Only the index-delta pool changes; the estimate tests pick a pool exactly at or just below a
// computed estimate.
DbOptions pool_of(uint64_t bytes) {
  DbOptions options;
  options.memory.index_delta_pool_bytes = bytes;
  return options;
}

// The last commit record of the newest WAL file, with its bytes kept alive.
struct LastWalRecord {
  std::string bytes;
  wal::WalRecord record;
};

// Picks the WAL file with the greatest name, which is the newest only if names sort by age, and
// throws when that file has no records.
LastWalRecord last_wal_record(const std::string& db_path) {
  std::string newest;
  for (const fs::directory_entry& e : fs::directory_iterator(db_path + "/wal")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".wal") && name > newest) newest = name;
  }
  LastWalRecord out;
  wal::read_wal_file(db_path + "/wal/" + newest, out.bytes);
  // The scan runs over `out.bytes` itself, so the record returned in `out.record` sits beside the
  // bytes it was read from.
  wal::WalScan scan = wal::scan_wal(std::string_view(out.bytes));
  if (scan.records.empty()) throw std::runtime_error("no WAL record in " + newest);
  out.record = scan.records.back();
  return out;
}

// ---------------------------------------------------------------------------
// Empty commits, read-only and fenced databases

TEST(CommitPrepareTest, ACommitWithoutWritesReturnsTheCurrentVersion) {
  TestDb t({plain("t")});
  Txn idle = t.db().begin();
  // Reading a schema and a missing id touches the table but stages nothing.
  idle.schema("t");  // the table is used, but never written
  ASSERT_TRUE(idle.get("t", "nothing") == std::nullopt);
  {
    // A statement that fails leaves no write behind.
    StatementGuard statement(idle);
    idle.insert_record("t", with_n(1));
  }

  // Two later commits move the committed version past the idle transaction's snapshot, so the test
  // can tell the version at begin from the current one.
  Txn other = t.db().begin();
  other.insert_record("t", with_n(2));
  const uint64_t after_other = std::move(other).commit();
  const uint64_t fixture = t.commit({{"t", "f", with_n(3)}});
  ASSERT_GT(fixture, after_other);

  // A commit with nothing staged makes no new version: it returns the latest committed one, here
  // the fixture's, and leaves nothing in flight.
  EXPECT_EQ(std::move(idle).commit(), fixture);
  EXPECT_EQ(committed_version(t), fixture);
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
}

TEST(CommitPrepareTest, ReadOnlyAndFencedDatabasesRefuseEveryCommit) {
  TestDb t({plain("t")});
  Txn seed = t.db().begin();
  const std::string id = seed.insert_record("t", with_n(1));
  std::move(seed).commit();

  // Fenced: with and without writes, the fence's reason is in the text.
  maintenance::fence_writes(*t.shared(), "disk went away");
  const std::string fenced =
      "database writes are fenced until reopen after an uncertain canonical publication: disk went away";
  // Both the empty and the writing commit are refused once the fence is up, each as CommitUnknown,
  // with the fence reason at the end of the message.
  for (bool write : {false, true}) {
    Txn txn = t.db().begin();
    if (write) txn.insert_record("t", with_n(2));
    std::optional<Error> e = error_of([&] { std::move(txn).commit(); });
    ASSERT_TRUE(e.has_value()) << "write=" << write;
    EXPECT_EQ(e->kind(), ErrorKind::CommitUnknown);
    EXPECT_EQ(e->text(), fenced);
  }

  DbOptions read_only;
  read_only.read_only = true;
  // After a read-only reopen, even a staged delete is accepted by the Txn and refused only at
  // commit, as ReadOnly.
  t.reopen(read_only);
  const uint64_t version = committed_version(t);
  for (bool write : {false, true}) {
    Txn txn = t.db().begin();
    if (write) {
      ASSERT_TRUE(txn.delete_record("t", id));
    }
    std::optional<Error> e = error_of([&] { std::move(txn).commit(); });
    ASSERT_TRUE(e.has_value()) << "write=" << write;
    EXPECT_EQ(e->kind(), ErrorKind::ReadOnly);
  }
  // Neither refused commit moves the version.
  EXPECT_EQ(committed_version(t), version);
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
}

// ---------------------------------------------------------------------------
// Routing

// Commits `txn` while the coordinator's leader slot is held, and tells
// whether the commit queued there. A queued commit is set free by one more
// plain insert, whose committer then leads a turn for both.
bool queued_at_coordinator(TestDb& t, Txn txn, const std::string& release_table) {
  Shared& shared = *t.shared();
  // While the leader slot is marked taken, a commit on the coordinator's road cannot lead a turn
  // itself, so it waits in the queue where the loop below can see it.
  shared.commit_queue.lock()->leader_active = true;
  std::atomic<bool> done{false};
  std::optional<Error> error;
  std::thread committer([&] {
    error = error_of([&] { std::move(txn).commit(); });
    done = true;
  });
  bool queued = false;
  // Polls up to 30000 times at 1 ms, about 30 seconds, and stops early once the commit has
  // finished (it took another road) or has appeared in the queue.
  for (int i = 0; i < 30000 && !done.load() && !queued; ++i) {
    queued = !shared.commit_queue.lock()->queue.empty();
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The slot must be freed before the release commit, or that commit would queue too and nothing
  // would ever lead.
  shared.commit_queue.lock()->leader_active = false;
  if (queued) {
    Txn release = t.db().begin();
    release.insert_record(release_table, with_n(0));
    std::move(release).commit();
  }
  committer.join();
  EXPECT_FALSE(error.has_value()) << error->what();
  return queued;
}

// Each case builds its own database and expects the coordinator only when every staged put goes to
// a plain table with no index, identity or foreign key, and nothing is deleted.
TEST(CommitPrepareTest, OnlyPlainPutsQueueAtTheCoordinator) {
  struct Case {
    const char* name;
    std::function<void(Txn&)> stage;
    bool coordinated;
  };
  const std::vector<Case> cases = {
      {"insert", [](Txn& x) { x.insert_record("p", with_n(1)); }, true},
      {"update of a committed id", [](Txn& x) { x.update("p", "k1", with_n(5)); }, true},
      {"puts into two plain tables",
       [](Txn& x) {
         x.insert_record("p", with_n(1));
         x.insert_record("q", with_n(1));
       },
       true},
      {"insert and a delete",
       [](Txn& x) {
         x.insert_record("p", with_n(1));
         ASSERT_TRUE(x.delete_record("p", "k2"));
       },
       false},
      {"insert into an indexed table", [](Txn& x) { x.insert_record("ix", with_n(1)); }, false},
      {"insert into an identity table", [](Txn& x) { x.insert_record("ident", with_n(1)); }, false},
      {"insert into a table with a foreign key",
       [](Txn& x) { x.insert_record("c", Record{{"pid", Value::text("k1")}}); }, false},
      {"plain insert beside an indexed one",
       [](Txn& x) {
         x.insert_record("p", with_n(1));
         x.insert_record("ix", with_n(1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({plain("p"), plain("q"), indexed("ix"), identity_table("ident"), child_of("c", "p")});
    // "k1" and "k2" are committed first so the update, the delete and the foreign key in the cases
    // have something to refer to.
    t.commit({{"p", "k1", with_n(1)}, {"p", "k2", with_n(2)}});
    Txn txn = t.db().begin();
    c.stage(txn);
    const uint64_t before = committed_version(t);
    // "q" is plain, so the release insert itself always takes the coordinator's road and can lead
    // the turn.
    EXPECT_EQ(queued_at_coordinator(t, std::move(txn), "q"), c.coordinated);
    // Whichever road was taken, the commit must have gone through.
    EXPECT_GT(committed_version(t), before);
  }
}

// ---------------------------------------------------------------------------
// What reaches the road

TEST(CommitPrepareTest, TablesAndIdsReachTheWalInByteOrder) {
  // Table names are created out of byte order; "al" is a prefix of "alpha", so it must come first.
  TestDb t({plain("zeta"), plain("alpha"), plain("al")});
  t.commit({{"zeta", "d", with_n(9)}});
  Txn txn = t.db().begin();
  // Staged out of order, so both tables switch to the general map.
  for (const char* id : {"c", "b", "a"}) txn.insert_record("zeta", keyed(id, id[0]));
  // "\xc3\xa9" starts with a byte above every ASCII letter, so it sorts after "b" in byte order.
  for (const char* id : {"b", "ab", "a", "\xc3\xa9"}) txn.insert_record("alpha", keyed(id, 7));
  txn.insert_record("al", keyed("x", 1));
  ASSERT_TRUE(txn.staged_table("zeta")->operations.is_general());
  // A delete sends the commit down the general road.
  ASSERT_TRUE(txn.delete_record("zeta", "d"));
  const uint64_t version = std::move(txn).commit();

  LastWalRecord wal = last_wal_record(t.path());
  EXPECT_EQ(wal.record.version, version);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const wal::WalChange& change : wal.record.changes()) {
    seen.emplace_back(std::string(change.table), std::string(change.id));
    if (change.payload) {
      // Each payload is the change's own record.
      Record decoded = decode_record(*change.payload, nullptr);
      // Expected n per table: the id's first character for "zeta", 1 for "al" and 7 for "alpha",
      // matching how each was staged.
      const int64_t n = change.table == "zeta" ? change.id[0] : change.table == "al" ? 1 : 7;
      EXPECT_EQ(decoded, with_n(n)) << change.table << "/" << change.id;
    } else {
      EXPECT_EQ(change.table, "zeta");
      EXPECT_EQ(change.id, "d");
    }
  }
  // Tables in byte order, then ids in byte order within each table, with the delete of "d" placed
  // among the puts of "zeta".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"al", "x"},    {"alpha", "a"}, {"alpha", "ab"}, {"alpha", "b"}, {"alpha", "\xc3\xa9"},
      {"zeta", "a"}, {"zeta", "b"},  {"zeta", "c"},   {"zeta", "d"}};
  EXPECT_EQ(seen, expected);
}

TEST(CommitPrepareTest, IdentityTablesCommitWithoutAPreencodedRecord) {
  TestDb t({identity_table("ident"), plain("p")});
  Txn txn = t.db().begin();
  txn.insert_record("ident", with_n(10));
  txn.insert_record("ident", with_n(20));
  txn.insert_record("p", with_n(30));
  const uint64_t version = std::move(txn).commit();
  EXPECT_EQ(committed_version(t), version);

  // Reading after a reopen shows the identity values that reached disk, 1 and 2 in insert order.
  t.reopen();
  Txn read = t.db().begin();
  std::vector<RecordRow> rows = read.scan("ident");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, (Record{{"id", Value::int64(1)}, {"n", Value::int64(10)}}));
  EXPECT_EQ(rows[1].second, (Record{{"id", Value::int64(2)}, {"n", Value::int64(20)}}));
  EXPECT_EQ(read.scan("p").size(), 1u);
}

// ---------------------------------------------------------------------------
// The index-delta estimate

uint64_t payload_len(const schema::TableSchema& schema, const Record& record) {
  // The encoded length is what the estimate counts as the change's payload bytes.
  return encode_record_ordered(schema.columns, record).size();
}

TEST(CommitPrepareTest, AnEstimateEqualToThePoolPassesOneByteMoreFails) {
  const schema::TableSchema ix = indexed("ix");
  const schema::TableSchema p = plain("p");
  // Two puts and a delete on an indexed table (one secondary index), one
  // put on a plain one.
  const uint64_t put = payload_len(ix, with_n(1));
  // Per change the estimate adds the id's length, the payload length and 144; on the indexed table
  // it also adds twice the id's length plus 320, so "r1" costs 2 + put + 144 + 324, and a delete
  // has a zero payload but still pays the index part.
  const uint64_t estimate = (2 + put + 144 + (2 * 2 + 320)) * 2  // "r1", "r2"
                            + (2 + 0 + 144 + (2 * 2 + 320))      // delete "d1"
                            + (2 + payload_len(p, with_n(3)) + 144);  // "p1"

  for (uint64_t pool : {estimate, estimate - 1}) {
    SCOPED_TRACE(pool);
    TestDb t({ix, p}, pool_of(pool));
    // "d1" is committed first so the delete has a target; `before` is that commit's version.
    const uint64_t before = t.commit({{"ix", "d1", with_n(0)}});
    Txn txn = t.db().begin();
    txn.insert_record("ix", keyed("r2", 1));
    txn.insert_record("ix", keyed("r1", 1));
    ASSERT_TRUE(txn.delete_record("ix", "d1"));
    txn.insert_record("p", keyed("p1", 3));
    std::optional<Error> e = error_of([&] { std::move(txn).commit(); });
    // At exactly the estimate the commit passes and makes one new version; one byte less fails as
    // MemoryLimit, with both numbers in the text and nothing committed or left in flight.
    if (pool == estimate) {
      EXPECT_FALSE(e.has_value()) << e->what();
      EXPECT_EQ(committed_version(t), before + 1);
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
      EXPECT_EQ(e->text(), "transaction needs an estimated " + std::to_string(estimate) +
                               " index-delta bytes, but the pool is " + std::to_string(pool) +
                               " bytes; split the transaction or raise memory.index_delta_pool_bytes");
      EXPECT_EQ(committed_version(t), before);
      EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
    }
  }
}

// Without a length the change stands for a delete: no record and no payload slice.
PreparedChange change(std::string id, std::optional<uint32_t> payload_len) {
  PreparedChange c;
  c.id = std::move(id);
  if (payload_len) {
    c.record = with_n(0);
    c.payload = PayloadSlice{0, *payload_len};
  }
  return c;
}

TEST(CommitPrepareTest, CommittedRecordsOnlyForIndexedTablesAndKnownIds) {
  TestDb t({indexed("ix"), plain("p")});
  const uint64_t v1 = t.commit({{"ix", "a", with_n(1)}, {"ix", "b", with_n(2)}, {"p", "a", with_n(4)}});
  t.commit({{"ix", "b", std::nullopt}});
  const uint64_t v3 = t.commit({{"ix", "c", with_n(3)}});

  std::vector<PreparedTable> tables;
  tables.push_back(PreparedTable{"ix", indexed("ix"),
                                 {}});
  // "a" is a live committed put, "b"'s newest version is a tombstone, "c" was written at the
  // newest version, and "d" was never committed.
  tables[0].changes.push_back(change("a", 10));           // committed put
  tables[0].changes.push_back(change("b", std::nullopt));  // newest is a tombstone
  tables[0].changes.push_back(change("c", 20));           // the high-water mark itself
  tables[0].changes.push_back(change("d", 5));            // above it
  tables.push_back(PreparedTable{"p", plain("p"), {}});
  tables[1].changes.push_back(change("a", 7));

  std::vector<std::vector<std::optional<CommittedRecord>>> committed;
  const uint64_t estimate = commit::estimate_staged_index_bytes(*t.shared(), tables, committed);
  // Each "ix" change costs 1 + payload + 144 + 322 (twice the id length of 1, plus 320); the plain
  // table's change gets no index part.
  EXPECT_EQ(estimate, (1 + 10 + 144 + 322) + (1 + 0 + 144 + 322) + (1 + 20 + 144 + 322) +
                          (1 + 5 + 144 + 322) + (1 + 7 + 144));
  ASSERT_EQ(committed.size(), 2u);
  ASSERT_EQ(committed[0].size(), 4u);
  // Committed records come back only for "a" and "c", each with the version it was written at; the
  // tombstone and the unknown id give none.
  ASSERT_TRUE(committed[0][0].has_value());
  EXPECT_EQ(committed[0][0]->version, v1);
  EXPECT_EQ(committed[0][0]->record, with_n(1));
  EXPECT_FALSE(committed[0][1].has_value());
  ASSERT_TRUE(committed[0][2].has_value());
  EXPECT_EQ(committed[0][2]->version, v3);
  EXPECT_EQ(committed[0][2]->record, with_n(3));
  EXPECT_FALSE(committed[0][3].has_value());
  ASSERT_EQ(committed[1].size(), 1u);
  // "a" is committed in "p" too, but a table without a derived index is never looked up.
  EXPECT_FALSE(committed[1][0].has_value());

  // Without any derived index: the plain sum, nothing looked up.
  std::vector<PreparedTable> only_plain;
  only_plain.push_back(PreparedTable{"p", plain("p"), {}});
  only_plain[0].changes.push_back(change("a", 7));
  only_plain[0].changes.push_back(change("zz", std::nullopt));
  EXPECT_EQ(commit::estimate_staged_index_bytes(*t.shared(), only_plain, committed),
            (1 + 7 + 144) + (2 + 0 + 144));
  // The committed list is rebuilt to match the new table list; nothing remains from the previous
  // call.
  ASSERT_EQ(committed.size(), 1u);
  ASSERT_EQ(committed[0].size(), 2u);
  EXPECT_FALSE(committed[0][0].has_value());
}

TEST(CommitPrepareTest, TextIndexedTablesCountEveryTokenOfTheNewAndTheCommittedRecord) {
  schema::TableSchema tx = testing::table("tx", {column("body", ColumnType::Text)});
  tx.text_indexes.push_back(schema::TextIndexDef{"body"});
  auto body = [](std::string text) { return Record{{"body", Value::text(std::move(text))}}; };
  TestDb t({tx});
  t.commit({{"tx", "d1", body("hello world")}, {"tx", "u1", body("old text here")}});

  auto put = [&](std::string id, std::string text, uint32_t len) {
    PreparedChange c;
    c.id = std::move(id);
    c.record = body(std::move(text));
    c.payload = PayloadSlice{0, len};
    return c;
  };
  std::vector<PreparedTable> tables;
  tables.push_back(PreparedTable{"tx", tx, {}});
  PreparedChange gone;
  gone.id = "d1";
  // A delete on a text-indexed table pays 2 + 0 + 144, plus per token of the committed text: token
  // length, id length and 112, so "hello" gives 5 + 2 + 112.
  tables[0].changes.push_back(gone);                       // delete: the committed text counts
  tables[0].changes.push_back(put("n1", "a bb bb", 9));   // "a" is no token; "bb" twice
  // The new text "x" yields no token, yet the committed "old text here" adds old, text and here at
  // 3, 4 and 4 bytes each, plus 2 + 112 apiece.
  tables[0].changes.push_back(put("u1", "x", 3));         // no token; the committed text counts
  std::vector<std::vector<std::optional<CommittedRecord>>> committed;
  const uint64_t estimate = commit::estimate_staged_index_bytes(*t.shared(), tables, committed);
  EXPECT_EQ(estimate, (2 + 0 + 144) + (5 + 2 + 112) + (5 + 2 + 112)      // d1
                          + (2 + 9 + 144) + 2 * (2 + 2 + 112)            // n1
                          + (2 + 3 + 144) + (3 + 2 + 112) + (4 + 2 + 112) + (4 + 2 + 112));  // u1
}

TEST(CommitPrepareTest, KeptTokensAreTheEstimatesOwnPerPutAndTextIndex) {
  schema::TableSchema tx = testing::table(
      "tx", {column("title", ColumnType::Text), column("body", ColumnType::Text), column("n", ColumnType::Int64)});
  tx.text_indexes.push_back(schema::TextIndexDef{"title"});
  tx.text_indexes.push_back(schema::TextIndexDef{"body"});
  TestDb t({tx, indexed("ix")});
  t.commit({{"tx", "u1", Record{{"body", Value::text("committed words stay uncounted here")}}}});

  auto put = [](std::string id, Record record) {
    PreparedChange c;
    c.id = std::move(id);
    c.record = std::move(record);
    c.payload = PayloadSlice{0, 4};
    return c;
  };
  auto make_tables = [&] {
    std::vector<PreparedTable> tables;
    tables.push_back(PreparedTable{"ix", indexed("ix"), {}});
    tables[0].changes.push_back(change("k1", 6));  // no text index: no tokens
    tables.push_back(PreparedTable{"tx", tx, {}});
    std::vector<PreparedChange>& c = tables[1].changes;
    c.push_back(put("a1", Record{{"title", Value::text("Hello World")}, {"body", Value::text("ÄRGER über Öl")}}));
    PreparedChange gone;
    gone.id = "d1";
    c.push_back(gone);  // a delete: nothing kept
    c.push_back(put("n1", Record{{"body", Value::text("a bb bb")}, {"n", Value::int64(3)}}));  // no title
    c.push_back(put("u1", Record{{"title", Value::int64(7)}, {"body", Value::text("x")}}));    // not Text
    return tables;
  };

  // Two identical lists: one is estimated without a token batch to give the expected total; the
  // other is changed by the call that keeps tokens.
  std::vector<PreparedTable> plain_tables = make_tables();
  std::vector<PreparedTable> tables = make_tables();
  std::vector<std::vector<std::optional<CommittedRecord>>> committed;
  const uint64_t expected = commit::estimate_staged_index_bytes(*t.shared(), plain_tables, committed);
  search::text::TokenBatch tokens;
  // Text already in the batch does not survive the call: afterwards it holds exactly the six texts
  // kept for the three puts of "tx".
  tokens.add("left over from an earlier pass");
  EXPECT_EQ(commit::estimate_staged_index_bytes(*t.shared(), std::span<PreparedTable>(tables), committed, tokens),
            expected);

  // Neither the put on a table without a text index nor the delete is given a token position.
  EXPECT_FALSE(tables[0].changes[0].text_tokens.has_value());
  EXPECT_FALSE(tables[1].changes[1].text_tokens.has_value());
  ASSERT_EQ(tokens.size(), 6u);  // two texts per put of "tx", nothing else
  const std::vector<std::pair<size_t, std::vector<const char*>>> cases = {
      {0, {"ärger", "über", "öl"}},  // a1, after its title
      {2, {"bb", "bb"}},
      {3, {}},
  };
  const std::vector<std::vector<const char*>> titles = {{"hello", "world"}, {}, {}, {}};
  for (const auto& [c, body] : cases) {
    SCOPED_TRACE(c);
    // text_tokens is the batch position of the change's first text; the title comes first and the
    // body at the next position, one per text index in schema order.
    const std::optional<size_t> first = tables[1].changes[c].text_tokens;
    ASSERT_TRUE(first.has_value());
    for (size_t index = 0; index < 2; ++index) {
      // Tokens are kept in lower case ("ÄRGER" becomes "ärger"); a missing title or a title that
      // is not Text keeps an empty token list.
      const search::text::TokenView view = tokens.text(*first + index);
      const std::vector<const char*>& want = index == 0 ? titles[c] : body;
      ASSERT_EQ(view.count(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(view.token(i), want[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Blob files

constexpr uint64_t kThreshold = 64;

schema::TableSchema files_table(std::string name, std::vector<std::string> indexed_columns = {}) {
  return testing::table(std::move(name),
                        {column("data", ColumnType::Blob), column("note", ColumnType::Text),
                         column("n", ColumnType::Int64)},
                        std::move(indexed_columns));
}

// A threshold of 64 bytes lets small test values reach blob files; the pool defaults to the usual
// one.
DbOptions small_blobs(uint64_t pool = DbOptions{}.memory.index_delta_pool_bytes) {
  DbOptions options = pool_of(pool);
  options.blob_threshold_bytes = kThreshold;
  return options;
}

// File names in the blobs directory ending in `suffix`.
std::vector<std::string> blob_files(const TestDb& t, const std::string& suffix) {
  std::vector<std::string> out;
  const fs::path dir = fs::path(t.path()) / "blobs";
  if (!fs::exists(dir)) return out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

TEST(CommitPrepareTest, BlobsFromTheThresholdOnGoToFilesTextNever) {
  struct Case {
    const char* name;
    Value value;
    const char* column;
    size_t files;
  };
  const std::vector<Case> cases = {
      {"blob at the threshold", Value::blob(std::string(kThreshold, 'x')), "data", 1},
      {"blob one below", Value::blob(std::string(kThreshold - 1, 'y')), "data", 0},
      {"long text", Value::text(std::string(100000, 'z')), "note", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t({files_table("f")}, small_blobs());
    Txn txn = t.db().begin();
    const std::string id = txn.insert_record("f", Record{{c.column, c.value}});
    std::move(txn).commit();
    EXPECT_EQ(blob_files(t, ".blob").size(), c.files);
    // After a commit no temporary blob file and no unpublished blob entry is left.
    EXPECT_TRUE(blob_files(t, ".blob.tmp").empty());
    EXPECT_TRUE(t.shared()->unpublished_blobs.lock()->empty());

    // The WAL carries a reference, not the bytes, for a blob in a file.
    LastWalRecord wal = last_wal_record(t.path());
    for (const wal::WalChange& change : wal.record.changes()) {
      ASSERT_TRUE(change.payload.has_value());
      // A blob in a file leaves only a reference in the WAL, shorter than the threshold; inline
      // values, 63 bytes and more here, always make a payload of at least 64.
      EXPECT_EQ(change.payload->size() < kThreshold, c.files == 1);
    }

    // The value must read the same from the live database and after a reopen, where it comes from
    // disk.
    for (bool reopen : {false, true}) {
      if (reopen) t.reopen(small_blobs());
      Txn read = t.db().begin();
      std::optional<Record> got = read.get("f", id);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->at(c.column), c.value);
    }
  }
}

TEST(CommitPrepareTest, ACommitFailingAfterBlobPublicationLeavesFinalFilesOnly) {
  // The indexed table makes the estimate larger than the staging need, so
  // a pool between the two lets staging pass and the estimate fail.
  const schema::TableSchema f = files_table("f", {"n"});
  Record record{{"data", Value::blob(std::string(100, 'b'))}, {"n", Value::int64(1)}};
  Record record2{{"data", Value::blob(std::string(kThreshold, 'c'))}, {"n", Value::int64(2)}};
  TestDb t({f}, small_blobs());
  uint64_t staging = 0;
  {
    // The probe is dropped without committing, only to measure the staged bytes; no blob file
    // exists yet, as the next check confirms.
    Txn probe = t.db().begin();
    probe.insert_record("f", record);
    probe.insert_record("f", record2);
    staging = probe.staged_bytes();
  }
  ASSERT_TRUE(blob_files(t, ".blob").empty());
  // A pool equal to the staging need lets staging pass, while the index part on "n" makes the
  // estimate larger, so the commit fails after blob files are written.
  t.reopen(small_blobs(staging));
  Txn txn = t.db().begin();
  txn.insert_record("f", record);
  txn.insert_record("f", record2);
  std::optional<Error> e = error_of([&] { std::move(txn).commit(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit);
  EXPECT_TRUE(e->text().starts_with("transaction needs an estimated ")) << e->text();

  // Both blobs reach the threshold, so two final files remain with no temporary file, no
  // unpublished entry and no visible record.
  EXPECT_EQ(blob_files(t, ".blob").size(), 2u);
  EXPECT_TRUE(blob_files(t, ".blob.tmp").empty());
  EXPECT_TRUE(t.shared()->unpublished_blobs.lock()->empty());
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
  Txn read = t.db().begin();
  EXPECT_TRUE(read.scan("f").empty());
}

}  // namespace commit_prepare_test
}  // namespace
}  // namespace vorlakdb::db
