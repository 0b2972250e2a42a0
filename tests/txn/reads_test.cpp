/*
 * Tests the snapshot reads of txn/reads.h and the handle's read entry points against a TestDb
 * fixture: point reads by id at a version, byte-ordered batch scans after an id, full scans
 * assembled from batches, the budgeted snapshot batch, and the JSON heap estimate. Each test
 * commits changes through the fixture, which returns the new version, then reads at chosen
 * versions and compares text built by get_c, rows_text and scan_text, which also check the
 * implicit "id" entry. Some tests take the shared state's write lock to plant frozen deltas,
 * change a table's epoch, remove segment readers or push segment locations, so later reads see
 * those states. Failed reads are checked for leaving query memory at zero and point-read
 * admissions where they were.
 */
#include "txn/reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "index/primary_delta.h"
#include "index/primary_entry.h"
#include "jsonio/json.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"
#include "util/error.h"
#include "util/query_control.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace reads_test {

using testing::column;
using testing::error_of;
using testing::FixtureChange;
using testing::table;
using testing::TestDb;

Record rec(std::string c) { return Record{{"c", Value::text(std::move(c))}}; }
FixtureChange put(std::string id, std::string c) { return {"t", std::move(id), rec(std::move(c))}; }
FixtureChange del(std::string id) { return {"t", std::move(id), std::nullopt}; }

// Table "t" has a single Text column "c" and no column named "id", so reads of it add an "id"
// entry holding the record id.
std::vector<schema::TableSchema> table_t() { return {table("t", {column("c", ColumnType::Text)})}; }

// A table whose identity column is named "id".
schema::TableSchema identity_table() {
  schema::Column id = column("id", ColumnType::Int64, /*not_null=*/true);
  // Because this table has its own "id" column, reads return the stored record as written instead
  // of adding the record id.
  id.identity = true;
  schema::TableSchema t = table("ident", {id, column("c", ColumnType::Text)});
  t.indexes.push_back(schema::IndexDef{"id", true});
  return t;
}

// "<none>", or c's text after checking that "id" holds the record id.
std::string get_c(Shared& shared, std::string_view id, uint64_t version) {
  // Reads through the shared state instead of a Snapshot, so any version can be asked for,
  // including versions below the first commit.
  std::optional<Record> r = reads::shared_get_at(shared, "t", id, version);
  if (!r) return "<none>";
  // Two entries are expected, the stored "c" plus the added "id"; EXPECT rather than ASSERT lets
  // the text still come back for the caller's comparison.
  EXPECT_EQ(r->at("id"), Value::text(std::string(id)));
  EXPECT_EQ(r->size(), 2u);
  return r->at("c").as_text();
}

// "id=c" for every row, comma-separated, checking each row's "id" entry.
std::string rows_text(const std::vector<RecordRow>& rows) {
  std::string out;
  // Rows are joined in the order the scan returned them, so the expected strings also pin down the
  // scan order.
  for (const auto& [id, record] : rows) {
    EXPECT_EQ(record.at("id"), Value::text(id));
    if (!out.empty()) out += ",";
    out += id + "=" + record.at("c").as_text();
  }
  return out;
}

// The default maximum of 1000 is above any row count used here, so a call without max returns
// every visible row after the given id.
std::string scan_text(Shared& shared, uint64_t version, std::optional<std::string_view> after = {},
                      uint64_t max = 1000) {
  return rows_text(reads::shared_scan_batch_at_bytes(shared, "t", version, after, max));
}

// ASSERT_TRUE only returns from this helper when no error came back; the calling test keeps
// running its later checks.
void expect_error(const std::optional<Error>& err, ErrorKind kind, std::string_view text) {
  ASSERT_TRUE(err.has_value()) << "expected " << text;
  EXPECT_EQ(err->kind(), kind) << err->display();
  EXPECT_EQ(err->text(), text);
}

TEST(PointRead, NewestVisibleVersion) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  // v1 writes a and b, v2 deletes a, v3 writes c and rewrites b, v4 writes a again; a read must
  // see the newest version of an id at or below the read version.
  const uint64_t v1 = db.commit({put("a", "a1"), put("b", "b1")});
  const uint64_t v2 = db.commit({del("a")});
  const uint64_t v3 = db.commit({put("c", "c3"), put("b", "b3")});
  const uint64_t v4 = db.commit({put("a", "a4")});

  // For example b at v2 gives b1, since v2 touched only a; b at v1 - 1 is below every commit, so
  // none. The unknown "zz" and the empty id also read as none.
  struct Case {
    uint64_t version;
    const char* id;
    const char* want;
  } cases[] = {
      {v1, "a", "a1"},     {v2, "a", "<none>"}, {v3, "a", "<none>"}, {v4, "a", "a4"},
      {v1, "b", "b1"},     {v2, "b", "b1"},     {v3, "b", "b3"},     {v1 - 1, "b", "<none>"},
      {v2, "c", "<none>"}, {v3, "c", "c3"},     {v4, "zz", "<none>"}, {v4, "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "@" + std::to_string(c.version));
    EXPECT_EQ(get_c(shared, c.id, c.version), c.want);
  }

  // The handle's unbudgeted snapshot read at the newest version returns the same two entries as
  // the shared read.
  Snapshot snap = db.db().snapshot();
  std::optional<Record> r = db.db().get_at_unbudgeted(snap, "t", "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Record{{"c", Value::text("b3")}, {"id", Value::text("b")}}));
}

TEST(Reads, TableNotFoundCarriesTheName) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  const uint64_t v = db.commit({put("a", "x")});
  Snapshot snap = db.db().snapshot();
  // The error text is the bare table name, even when it is empty; "T" failing shows that the
  // lookup is case-sensitive.
  for (const char* name : {"missing", "T", ""}) {
    SCOPED_TRACE(name);
    expect_error(error_of([&] { reads::shared_get_at(shared, name, "a", v); }),
                 ErrorKind::TableNotFound, name);
    expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, name, v, {}, 10); }),
                 ErrorKind::TableNotFound, name);
    // The table is looked up before a maximum of 0 answers.
    expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, name, v, {}, 0); }),
                 ErrorKind::TableNotFound, name);
    expect_error(error_of([&] { reads::shared_scan_at(shared, name, v); }),
                 ErrorKind::TableNotFound, name);
    expect_error(error_of([&] { db.db().get_at_unbudgeted(snap, name, "a"); }),
                 ErrorKind::TableNotFound, name);
    // scan_batch_at is the budgeted path that takes a query-memory permit, so its failure is the
    // one that could leave query_used above zero.
    expect_error(error_of([&] { db.db().scan_batch_at(snap, name, std::nullopt); }),
                 ErrorKind::TableNotFound, name);
  }
  // No permit is left behind by the failed budgeted batch.
  EXPECT_EQ(shared.memory->stats().query_used, 0u);
}

TEST(Reads, IdEntryOnlyForTablesWithoutAnIdColumn) {
  TestDb db({table("t", {column("c", ColumnType::Text)}), identity_table()});
  Shared& shared = *db.shared();
  const Record stored{{"id", Value::int64(7)}, {"c", Value::text("x")}};
  // The ident record's stored id is 7 while its record id is "r7", so the results show which of
  // the two is returned.
  const uint64_t v = db.commit({{"ident", "r7", stored}, put("a", "y")});

  std::optional<Record> r = reads::shared_get_at(shared, "ident", "r7", v);
  ASSERT_TRUE(r.has_value());
  // The stored record comes back unchanged: its "id" stays the Int64 7 and is not replaced by the
  // text "r7".
  EXPECT_EQ(*r, stored);
  std::vector<RecordRow> rows = reads::shared_scan_at(shared, "ident", v);
  ASSERT_EQ(rows.size(), 1u);
  // The row's id is still the record id, even though the record itself holds a different "id"
  // value.
  EXPECT_EQ(rows[0].first, "r7");
  EXPECT_EQ(rows[0].second, stored);

  r = reads::shared_get_at(shared, "t", "a", v);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Record{{"c", Value::text("y")}, {"id", Value::text("a")}}));
}

TEST(Reads, ImplicitIdSortsAmongTheStoredColumns) {
  // Stored columns on both sides of "id" in name order, stored out of order.
  TestDb db({table("w", {column("z", ColumnType::Text), column("a", ColumnType::Int64),
                         column("idx", ColumnType::Int64)})});
  Shared& shared = *db.shared();
  // r1 leaves idx unset and r2 leaves a and z unset; the expected records show unset columns come
  // back as Value::null().
  const uint64_t v1 = db.commit({{"w", "r1", Record{{"a", Value::int64(1)}, {"z", Value::text("x")}}}});
  const uint64_t v2 = db.commit({{"w", "r2", Record{{"idx", Value::int64(2)}}}});
  // Listed in name order a, id, idx, z: "id" comes before "idx" because it is a prefix of it.
  const Record want1{{"a", Value::int64(1)}, {"id", Value::text("r1")}, {"idx", Value::null()},
                     {"z", Value::text("x")}};
  const Record want2{{"a", Value::null()}, {"id", Value::text("r2")}, {"idx", Value::int64(2)},
                     {"z", Value::null()}};
  EXPECT_EQ(reads::shared_get_at(shared, "w", "r1", v1), want1);
  EXPECT_EQ(reads::shared_get_at(shared, "w", "r2", v2), want2);
  // A scan at v2 also sees r1, since r1's version v1 is not above v2.
  const std::vector<RecordRow> rows = reads::shared_scan_batch_at_bytes(shared, "w", v2, {}, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (RecordRow{"r1", want1}));
  EXPECT_EQ(rows[1], (RecordRow{"r2", want2}));
}

TEST(Reads, EpochHidesRecordsOfAnEarlierTable) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  db.commit({put("a", "a1"), put("b", "b1")});
  const uint64_t v2 = db.commit({put("a", "a2")});
  // Dropped and created again at v2.
  shared.state.write()->catalog.table("t")->epoch = v2;
  // With the epoch at v2, every entry at or below v2 is hidden: a2, written at v2 itself, and b1
  // from v1 both vanish, while c at v3 and b at v4 are seen.
  const uint64_t v3 = db.commit({put("c", "c3")});
  const uint64_t v4 = db.commit({put("b", "b4")});

  EXPECT_EQ(get_c(shared, "a", v2), "<none>");
  // No write of a follows the epoch, so a stays hidden at v4 as well.
  EXPECT_EQ(get_c(shared, "a", v4), "<none>");
  EXPECT_EQ(get_c(shared, "b", v3), "<none>");
  EXPECT_EQ(get_c(shared, "b", v4), "b4");
  EXPECT_EQ(scan_text(shared, v2), "");
  EXPECT_EQ(scan_text(shared, v3), "c=c3");
  EXPECT_EQ(scan_text(shared, v4), "b=b4,c=c3");
  EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", v4)), "b=b4,c=c3");
}

TEST(ScanBatch, AfterIdAndMaximum) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  // The ids are chosen so that byte order differs from insertion order and from length order, and
  // they include prefixes of each other.
  db.commit({put("b", "1"), put("ab", "1"), put("a", "1"), put("aa", "1"), put("abc", "1"),
             put("c", "1"), put("\xc3\xa9", "1")});
  // v2 deletes aa and rewrites ab; the cases below read at v2, so ab shows 2 and aa is absent.
  const uint64_t v2 = db.commit({del("aa"), put("ab", "2")});
  // Newer than the read version: not seen at v2.
  const uint64_t v3 = db.commit({put("ba", "3"), del("c")});

  // The after id is exclusive: a batch starts at the first live id strictly greater in byte order,
  // whether or not after exists or is live. For example after "ab" with max 3 gives abc, b, c; max
  // 0 gives nothing.
  struct Case {
    std::optional<std::string> after;
    uint64_t max;
    const char* want;
  } cases[] = {
      {std::nullopt, 1000, "a=1,ab=2,abc=1,b=1,c=1,\xc3\xa9=1"},
      {std::nullopt, 2, "a=1,ab=2"},
      {std::nullopt, 0, ""},
      {"a", 1000, "ab=2,abc=1,b=1,c=1,\xc3\xa9=1"},  // a prefix sorts first
      {"a", 1, "ab=2"},
      {"aa", 1000, "ab=2,abc=1,b=1,c=1,\xc3\xa9=1"},  // a deleted id
      {"ab", 3, "abc=1,b=1,c=1"},
      {"abb", 1000, "abc=1,b=1,c=1,\xc3\xa9=1"},  // no such id
      {"b", 1000, "c=1,\xc3\xa9=1"},            // "ba" comes later
      {"", 1000, "a=1,ab=2,abc=1,b=1,c=1,\xc3\xa9=1"},
      {"c", 1000, "\xc3\xa9=1"},  // bytes above 0x7f sort last
      {"\xc3\xa9", 1000, ""},
      {"\xff", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.value_or("<none>") + " max " + std::to_string(c.max));
    std::optional<std::string_view> after;
    // The view points at the case's own string, which outlives the call.
    if (c.after) after = *c.after;
    EXPECT_EQ(scan_text(shared, v2, after, c.max), c.want);
  }
  // At v3 "ba" appears and "c" is deleted, so after "b" gives ba and then the id whose bytes are
  // above 0x7f.
  EXPECT_EQ(scan_text(shared, v3, "b"), "ba=3,\xc3\xa9=1");

  // The budgeted batch takes at most 256 rows after the given id.
  Snapshot snap = db.db().snapshot();
  // The snapshot is taken after v3, so after "abc" the snapshot batch gives b, ba and the
  // high-byte id, and c stays deleted.
  EXPECT_EQ(rows_text(db.db().scan_batch_at(snap, "t", "abc")), "b=1,ba=3,\xc3\xa9=1");
}

TEST(ScanBatch, BudgetedBatchStopsAt256Rows) {
  TestDb db(table_t());
  std::vector<FixtureChange> changes;
  for (int i = 0; i < 300; ++i) {
    char id[16];
    // Zero-padding to three digits makes byte order match numeric order, r000 through r299.
    std::snprintf(id, sizeof id, "r%03d", i);
    changes.push_back(put(id, "v"));
  }
  db.commit(changes);
  Snapshot snap = db.db().snapshot();
  std::vector<RecordRow> first = db.db().scan_batch_at(snap, "t", std::nullopt);
  // The first batch stops at 256 rows, r000 to r255; the second, after r255, returns the other 300
  // - 256 = 44 rows from r256.
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.front().first, "r000");
  EXPECT_EQ(first.back().first, "r255");
  std::vector<RecordRow> rest = db.db().scan_batch_at(snap, "t", first.back().first);
  ASSERT_EQ(rest.size(), 44u);
  EXPECT_EQ(rest.front().first, "r256");
  // Both batches gave back their permits.
  EXPECT_EQ(db.shared()->memory->stats().query_used, 0u);
}

TEST(ScanAt, EveryRecordAcrossBatchBoundaries) {
  DbOptions options;
  // With batches of 3 rows, the values of n cover an empty table, partial batches, exact multiples
  // (3, 6, 9) and one row past a multiple (4, 7).
  options.memory.scan_batch_rows = 3;
  for (int n : {0, 1, 2, 3, 4, 6, 7, 9}) {
    SCOPED_TRACE(n);
    TestDb db(table_t(), options);
    Shared& shared = *db.shared();
    std::vector<FixtureChange> changes;
    std::string want;
    for (int i = 0; i < n; ++i) {
      // n is at most 9, so the ids are k0 to k8 and their byte order matches i; "k0-gone" sorts
      // after "k0" and before "k1", placing one deleted id between each pair of live ones.
      const std::string id = "k" + std::to_string(i);
      changes.push_back(put(id, "v"));
      // Deleted records between the live ones do not count towards a batch.
      changes.push_back(del(id + "-gone"));
      want += (want.empty() ? "" : ",") + id + "=v";
    }
    // All live and deleted ids go into a single commit, so every scan reads one version.
    const uint64_t v = db.commit(changes);
    EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", v)), want);
  }
}

TEST(ScanAt, ReadsOneVersionAcrossBatches) {
  DbOptions options;
  // Batches of two rows mean the five rows at v1 are read in three batches.
  options.memory.scan_batch_rows = 2;
  TestDb db(table_t(), options);
  Shared& shared = *db.shared();
  const uint64_t v1 = db.commit({put("a", "1"), put("b", "1"), put("c", "1"), put("d", "1"),
                                 put("e", "1")});
  // This later commit deletes b, rewrites c and adds bb and f; the scan at v1 must ignore all of
  // it across every batch.
  db.commit({del("b"), put("c", "2"), put("bb", "2"), put("f", "2")});
  EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", v1)), "a=1,b=1,c=1,d=1,e=1");
  // UINT64_MAX is above every commit, so the newest state shows: b gone, bb placed between a and
  // c, c rewritten, f added.
  EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", UINT64_MAX)),
            "a=1,bb=2,c=2,d=1,e=1,f=2");
}

// A reader that hands one vector back batch after batch, each batch after
// the last id of the one before (viewed in the vector itself), reads what
// fresh batches read, also when the vector last held rows of another table
// or more rows than the next batch has.
TEST(ScanBatch, RefilledBatchesMatchFreshOnes) {
  TestDb db({table("t", {column("c", ColumnType::Text)}), identity_table()});
  Shared& shared = *db.shared();
  std::vector<FixtureChange> puts;
  std::vector<FixtureChange> deletes;
  for (int i = 0; i < 23; ++i) {
    const std::string id = "k" + std::to_string(100 + i);
    // Text lengths cycle through 0, 9, 18 and 27 by i % 4, so the rows placed into the reused
    // vector vary in size.
    puts.push_back(put(id, std::string(static_cast<size_t>(i % 4) * 9, 'v')));
    // Deletes k100, k105, k110, k115 and k120, leaving 18 live rows in "t".
    if (i % 5 == 0) deletes.push_back(del(id));
  }
  Record ident;
  ident["id"] = Value::int64(7);
  ident["c"] = Value::text("seven");
  puts.push_back({"ident", "7", ident});
  db.commit(puts);
  const uint64_t v = db.commit(deletes);
  const std::string want = rows_text(reads::shared_scan_at(shared, "t", v));

  // rows 1 gives 18 full batches and an empty one; 30 exceeds the 18 live rows, so a single short
  // batch ends the loop.
  for (uint64_t rows : {1, 2, 3, 5, 30}) {
    SCOPED_TRACE(rows);
    std::vector<RecordRow> batch;
    // Left holding a record of another layout (its "id" is an Int64 column).
    reads::shared_scan_batch_into(shared, "ident", v, std::nullopt, rows, batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].second, ident);
    std::string got;
    std::optional<std::string_view> after;
    for (;;) {
      // after still views the last row of batch while this call refills batch; the result must
      // still match fresh batches.
      reads::shared_scan_batch_into(shared, "t", v, after, rows, batch);
      if (!batch.empty()) got += (got.empty() ? "" : ",") + rows_text(batch);
      // A batch shorter than rows means the table is done: with rows 3, six full batches are
      // followed by an empty seventh; with rows 5, batches of 5, 5, 5 and 3.
      if (batch.size() < rows) break;
      after = batch.back().first;
    }
    EXPECT_EQ(got, want);
  }

  Snapshot snap = db.db().snapshot();
  std::vector<RecordRow> batch = db.db().scan_batch_at(snap, "t", std::nullopt);
  // Refills the first batch's vector with the snapshot batch after k110, a deleted id; nothing was
  // committed after v, so a fresh 256-row shared batch at v must match.
  db.db().scan_batch_at(snap, "t", std::string_view("k110"), batch);
  EXPECT_EQ(rows_text(batch), rows_text(reads::shared_scan_batch_at_bytes(shared, "t", v, "k110", 256)));
  // A maximum of 0 leaves the vector empty even though it held rows.
  reads::shared_scan_batch_into(shared, "t", v, std::nullopt, 0, batch);
  EXPECT_TRUE(batch.empty());
}

TEST(ScanBatch, VersionInFrozenAndLiveDeltaIsReturnedOnce) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  const uint64_t v1 = db.commit({put("a", "a1"), put("b", "b1")});
  const uint64_t v2 = db.commit({put("a", "a2"), put("d", "d2")});
  {
    // A checkpoint froze what v1 wrote (and "c", which left the live delta);
    // the live delta still holds v1's entries too.
    auto state = shared.state.write();
    // Builds a frozen map holding copies of the live delta's v1 entries, so a and b at v1 sit in
    // both the frozen and the live delta.
    auto frozen = std::make_shared<PrimaryDeltaMap>();
    const PrimaryTableDelta* live = state->primary.delta().table("t");
    ASSERT_NE(live, nullptr);
    for (const PrimaryTableDelta::Item item : live->iter()) {
      for (const VersionEntry& v : item.versions) {
        if (v.version == v1) frozen->push("t", std::string(item.id), v);
      }
    }
    // "c" at v1 exists only in the frozen map; its payload is encoded with the same single-column
    // list that table t uses.
    frozen->push("t", "c", VersionEntry::mem(v1, MemPayload::whole(std::make_shared<const std::string>(
                                                      encode_record_ordered(
                                                          std::vector<schema::Column>{column(
                                                              "c", ColumnType::Text)},
                                                          rec("c1"))))));
    // From here reads merge the frozen map with the live delta.
    state->primary.set_frozen(std::move(frozen));
  }
  // a and b appear once each although both maps hold their v1 entries; c comes from the frozen map
  // alone.
  EXPECT_EQ(scan_text(shared, v1), "a=a1,b=b1,c=c1");
  EXPECT_EQ(scan_text(shared, v2), "a=a2,b=b1,c=c1,d=d2");
  // After "a" with max 2 the result is b and c, so the duplicate b entry does not take a second
  // place in the batch.
  EXPECT_EQ(scan_text(shared, v2, "a", 2), "b=b1,c=c1");
  EXPECT_EQ(get_c(shared, "c", v2), "c1");
  EXPECT_EQ(get_c(shared, "a", v1), "a1");
  EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", v2)), "a=a2,b=b1,c=c1,d=d2");
}

TEST(Db, SnapshotOfAnotherHandleIsRefused) {
  TestDb one(table_t());
  TestDb other(table_t());
  one.commit({put("a", "x")});
  other.commit({put("a", "y")});
  Snapshot foreign = other.db().snapshot();
  const char* text = "snapshot belongs to a different database handle";
  expect_error(error_of([&] { one.db().scan_batch_at(foreign, "t", std::nullopt); }),
               ErrorKind::InvalidArgument, text);
  // The permit was taken first, and given back.
  const memory::MemoryStats stats = one.shared()->memory->stats();
  EXPECT_EQ(stats.query_used, 0u);
  // A peak of exactly query_working_bytes shows one full permit was held during the refused call.
  EXPECT_EQ(stats.query_peak, one.shared()->options.memory.query_working_bytes);
  expect_error(error_of([&] { one.db().get_at_unbudgeted(foreign, "t", "a"); }),
               ErrorKind::InvalidArgument, text);
  // Also before the table is looked up.
  expect_error(error_of([&] { one.db().get_at_unbudgeted(foreign, "missing", "a"); }),
               ErrorKind::InvalidArgument, text);

  Snapshot own = one.db().snapshot();
  // The handle's own snapshot reads its own commit "x", not the other handle's "y".
  EXPECT_EQ(rows_text(one.db().scan_batch_at(own, "t", std::nullopt)), "a=x");
}

TEST(Reads, QueryControlStopsBatchesAndAdmission) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  const uint64_t v = db.commit({put("a", "x"), put("b", "y")});
  Snapshot snap = db.db().snapshot();
  // past is already over and future is an hour away, so the first scope always interrupts and the
  // third only on cancel.
  const auto past = query_control::QueryControl::Clock::now() - std::chrono::seconds(1);
  const auto future = query_control::QueryControl::Clock::now() + std::chrono::hours(1);

  {
    query_control::Scope scope{query_control::QueryControl(past)};
    // After "zz" no row could be returned, yet the batch still fails, so the interruption does not
    // depend on reaching a row.
    for (std::optional<std::string_view> after : {std::optional<std::string_view>(),
                                                  std::optional<std::string_view>("zz")}) {
      expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, "t", v, after, 10); }),
                   ErrorKind::QueryInterrupted, "deadline exceeded");
    }
    expect_error(error_of([&] { reads::shared_scan_at(shared, "t", v); }),
                 ErrorKind::QueryInterrupted, "deadline exceeded");
    expect_error(error_of([&] { db.db().acquire_query_memory(); }), ErrorKind::QueryInterrupted,
                 "deadline exceeded");
    expect_error(error_of([&] { db.db().scan_batch_at(snap, "t", std::nullopt); }),
                 ErrorKind::QueryInterrupted, "deadline exceeded");
    // Point reads are not interrupted.
    EXPECT_EQ(get_c(shared, "a", v), "x");
  }
  {
    // Cancellation is tested before the deadline.
    query_control::QueryControl control(past);
    control.cancel();
    query_control::Scope scope(control);
    // Both the deadline and the cancel apply here, and the error reports "cancelled".
    expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, "t", v, {}, 10); }),
                 ErrorKind::QueryInterrupted, "cancelled");
    expect_error(error_of([&] { db.db().acquire_query_memory(); }), ErrorKind::QueryInterrupted,
                 "cancelled");
  }
  {
    query_control::QueryControl control(future);
    query_control::Scope scope(control);
    EXPECT_EQ(scan_text(shared, v), "a=x,b=y");
    // The permit is the full query_working_bytes, and query_used reflects it while it is held.
    memory::MemoryPermit permit = db.db().acquire_query_memory();
    EXPECT_EQ(permit.bytes(), shared.options.memory.query_working_bytes);
    EXPECT_EQ(shared.memory->stats().query_used, permit.bytes());
    // Cancelled while the permit is held; the next batch stops.
    control.cancel();
    // The batch fails even with a permit already held; the permit itself is released when the
    // block ends, as the check after the block shows.
    expect_error(error_of([&] { db.db().scan_batch_at(snap, "t", std::nullopt); }),
                 ErrorKind::QueryInterrupted, "cancelled");
  }
  EXPECT_EQ(shared.memory->stats().query_used, 0u);
  // With no control in scope the same scan succeeds again.
  EXPECT_EQ(scan_text(shared, v), "a=x,b=y");
}

TEST(Reads, AdmissionTimeoutOutOfRange) {
  DbOptions options;
  // UINT64_MAX milliseconds is rejected as out of range both by acquire_query_memory and by
  // scan_batch_at, with the same message.
  options.memory.query_admission_timeout_ms = UINT64_MAX;
  TestDb db(table_t(), options);
  expect_error(error_of([&] { db.db().acquire_query_memory(); }), ErrorKind::InvalidArgument,
               "query admission timeout is out of range");
  Snapshot snap = db.db().snapshot();
  expect_error(error_of([&] { db.db().scan_batch_at(snap, "t", std::nullopt); }),
               ErrorKind::InvalidArgument, "query admission timeout is out of range");
}

TEST(Reads, QueryMemoryAdmissionWaitsForThePool) {
  DbOptions options;
  // The pool and the working size are both 1 << 20 bytes, so one held permit leaves no room, and
  // the next admission gives up after 30 ms with MemoryLimit.
  options.memory.query_pool_bytes = 1 << 20;
  options.memory.query_working_bytes = 1 << 20;
  options.memory.query_admission_timeout_ms = 30;
  TestDb db(table_t(), options);
  memory::MemoryPermit held = db.db().acquire_query_memory();
  Snapshot snap = db.db().snapshot();
  expect_error(error_of([&] { db.db().scan_batch_at(snap, "t", std::nullopt); }),
               ErrorKind::MemoryLimit, "query memory admission timed out");
  // Assigning an empty permit gives back the held one; admission then succeeds, and the batch is
  // empty because nothing was committed.
  held = memory::MemoryPermit();
  EXPECT_TRUE(db.db().scan_batch_at(snap, "t", std::nullopt).empty());
}

// Segment 3 holds t's records "a", "b" and "d" and a tombstone of "x", all
// at version 1; after the reopen their versions come from the primary base
// file built from the segment, and their payloads from the segment reader.
class SegmentReads : public ::testing::Test {
 protected:
  SegmentReads() : db_(table_t()) {
    std::string file;
    std::string entry;
    const std::vector<schema::Column> columns{column("c", ColumnType::Text)};
    for (const char* id : {"a", "b", "d"}) {
      // Payloads use the same ordered encoding as stored records, each with text "seg-" plus its
      // id.
      const std::string payload = encode_record_ordered(columns, rec(std::string("seg-") + id));
      // entry is refilled by each call and appended to file, so file is the concatenated segment
      // image.
      segment::encode_entry_into(entry, 1, "t", id, payload);
      file += entry;
    }
    segment::encode_entry_into(entry, 1, "t", "x", std::nullopt);  // a tombstone
    file += entry;
    testing::write_file(db_.path() + "/segments/000003.seg", file);
    segment_len_ = file.size();
    // The handle is closed before the manifest is edited, so the reopened handle loads the
    // published version.
    db_.close();
    manifest::Manifest m = manifest::Manifest::load(db_.path()).manifest;
    // The committed version is 1 to match the entries' version, and segment 3 is listed with the
    // exact length written.
    m.committed_version = 1;
    m.segments.push_back({3, segment_len_});
    EXPECT_TRUE(m.publish(db_.path()).ok());
    db_.reopen();
  }

  TestDb db_;
  uint64_t segment_len_ = 0;
};

TEST_F(SegmentReads, ReadThroughTheSegmentReader) {
  Shared& shared = *db_.shared();
  {
    auto state = shared.state.read();
    ASSERT_EQ(state->committed_version, 1u);
    ASSERT_TRUE(state->segment_readers.contains(3u));
    // The newest owned version of "a" is a Segment entry, so its payload must be read from segment
    // 3.
    std::optional<VersionEntry> v = state->latest_owned("t", "a");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind(), VersionKind::Segment);
  }
  EXPECT_EQ(get_c(shared, "a", 1), "seg-a");
  // x is a tombstone in the segment, so it reads as absent.
  EXPECT_EQ(get_c(shared, "x", 1), "<none>");
  EXPECT_EQ(scan_text(shared, 1), "a=seg-a,b=seg-b,d=seg-d");

  // Newer versions in the live delta merge with the paged ones.
  const uint64_t v2 = db_.commit({put("b", "mem-b"), del("d"), put("c", "mem-c")});
  // At v2, d's deletion hides the segment d, b's rewrite replaces seg-b, and c is added between b
  // and d.
  EXPECT_EQ(scan_text(shared, v2), "a=seg-a,b=mem-b,c=mem-c");
  // After "a" with max 1, the single row is b's newer in-memory version.
  EXPECT_EQ(scan_text(shared, v2, "a", 1), "b=mem-b");
  EXPECT_EQ(scan_text(shared, 1), "a=seg-a,b=seg-b,d=seg-d");
  EXPECT_EQ(get_c(shared, "b", 1), "seg-b");
  EXPECT_EQ(get_c(shared, "d", v2), "<none>");

  // A frozen delta holding the same segment versions as the base file: each
  // record once.
  {
    auto state = shared.state.write();
    auto frozen = std::make_shared<PrimaryDeltaMap>();
    for (const char* id : {"a", "b"}) {
      // The frozen entries are the same segment versions the reads already get from the base, so a
      // duplicate would show as a repeated row.
      std::optional<VersionEntry> v = state->visible_owned("t", id, 1);
      ASSERT_TRUE(v.has_value());
      frozen->push("t", id, *v);
    }
    state->primary.set_frozen(std::move(frozen));
  }
  EXPECT_EQ(scan_text(shared, v2), "a=seg-a,b=mem-b,c=mem-c");
  EXPECT_EQ(scan_text(shared, 1), "a=seg-a,b=seg-b,d=seg-d");
  EXPECT_EQ(rows_text(reads::shared_scan_at(shared, "t", 1)), "a=seg-a,b=seg-b,d=seg-d");
}

TEST_F(SegmentReads, MissingReaderAndOutOfRangePayload) {
  Shared& shared = *db_.shared();
  std::shared_ptr<const SegmentReader> reader;
  {
    auto state = shared.state.write();
    // The reader is kept so it can be put back after the missing-reader checks.
    reader = state->segment_readers.at(3);
    state->segment_readers.erase(3u);
  }
  // Reading a record stored in segment 3 without its reader fails with Corrupt for both the point
  // read and the scan.
  expect_error(error_of([&] { reads::shared_get_at(shared, "t", "a", 1); }), ErrorKind::Corrupt,
               "missing segment 3");
  expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, "t", 1, {}, 10); }),
               ErrorKind::Corrupt, "missing segment 3");
  // Records outside the segment are still read; a scan that does not reach
  // the segment's records succeeds.
  const uint64_t v2 = db_.commit({put("e", "mem-e")});
  EXPECT_EQ(get_c(shared, "e", v2), "mem-e");
  EXPECT_EQ(scan_text(shared, v2, "d"), "e=mem-e");
  // x still reads as absent while the reader is missing.
  EXPECT_EQ(get_c(shared, "x", v2), "<none>");

  shared.state.write()->segment_readers.emplace(3u, reader);
  EXPECT_EQ(get_c(shared, "a", v2), "seg-a");

  // A location past the end of the mapped file.
  {
    auto state = shared.state.write();
    const uint64_t v3 = state->committed_version + 1;
    // a's location starts 2 bytes before the end of the file and runs 10 bytes, past the end; b's
    // offset plus its length of 10 wraps past UINT64_MAX.
    state->primary.mutable_delta().push("t", "a", VersionEntry::segment(v3, 3, segment_len_ - 2, 10));
    state->primary.mutable_delta().push("t", "b",
                                        VersionEntry::segment(v3, 3, UINT64_MAX - 4, 10));
    state->committed_version = v3;
  }
  // The reader has a mapped file, so the range check is made against the mapped bytes.
  ASSERT_TRUE(reader->mapped().has_value());
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    expect_error(error_of([&] { reads::shared_get_at(shared, "t", id, UINT64_MAX); }),
                 ErrorKind::Corrupt, "segment payload out of range");
  }
  // A scan with max 1 reaches a first and fails on it.
  expect_error(error_of([&] { reads::shared_scan_batch_at_bytes(shared, "t", UINT64_MAX, {}, 1); }),
               ErrorKind::Corrupt, "segment payload out of range");
}

TEST(JsonHeapBytes, SumsCapacities) {
  using jsonio::Json;
  // Every node counts as 32 bytes, including empty objects and arrays.
  EXPECT_EQ(reads::json_heap_bytes(Json()), 32u);
  EXPECT_EQ(reads::json_heap_bytes(Json(true)), 32u);
  EXPECT_EQ(reads::json_heap_bytes(Json::number(1.5)), 32u);
  EXPECT_EQ(reads::json_heap_bytes(Json::sint(-3)), 32u);
  EXPECT_EQ(reads::json_heap_bytes(Json::object()), 32u);
  EXPECT_EQ(reads::json_heap_bytes(Json::array()), 32u);

  // Capacities, not sizes, count.
  std::string text = "hello";
  text.reserve(100);
  const uint64_t text_cap = text.capacity();
  ASSERT_GE(text_cap, 100u);
  Json long_text = Json::string(std::move(text));
  ASSERT_EQ(long_text.as_string().capacity(), text_cap);
  // A string node counts 32 plus its buffer's capacity, here at least 100, not its length of 5.
  EXPECT_EQ(reads::json_heap_bytes(long_text), 32 + text_cap);

  jsonio::JsonArray items;
  items.reserve(10);
  items.push_back(Json::uint(1));
  items.push_back(std::move(long_text));
  jsonio::JsonObject members;
  members.emplace_back("list", Json::array(std::move(items)));
  members.emplace_back("k", Json());
  const Json tree = Json::object(std::move(members));
  const Json& list = tree.as_object()[1].second;
  ASSERT_EQ(tree.as_object()[1].first, "list");
  const uint64_t slots = list.as_array().capacity();
  ASSERT_GE(slots, 10u);
  // The list counts 32 for its node, 32 per reserved slot, then each element's own count: 32 for
  // the uint and 32 plus text capacity for the string.
  const uint64_t list_bytes = 32 + 32 * slots + 32 + (32 + text_cap);
  uint64_t keys = 0;
  for (const auto& member : tree.as_object()) keys += member.first.capacity();
  // The object counts 32 for its node, 64 for each of its two members, its key capacities, the
  // list, and 32 for the null member.
  EXPECT_EQ(reads::json_heap_bytes(tree), 32 + (64 + 64) + keys + list_bytes + 32);
}

TEST(PointRead, AdmissionWhileCommitsAreInFlight) {
  TestDb db(table_t());
  Shared& shared = *db.shared();
  const uint64_t v = db.commit({put("a", "x"), put("b", "y")});
  ASSERT_GE(shared.reader_parallelism, 1u);

  // Many commits in flight: one read admitted at a time, yet every read
  // finishes, and the count returns to 0, also after failed reads.
  shared.commits_in_flight.store(1000);
  std::atomic<int> found{0};
  std::atomic<int> finished_threads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Both a and b exist at v, so every one of the 8 * 300 reads must find a record.
        if (reads::shared_get_at(shared, "t", (i + t) % 2 ? "a" : "b", v).has_value()) ++found;
        if (i % 50 == 0) {
          try {
            // Every 50th iteration reads a missing table; these failures must also give back their
            // admission.
            reads::shared_get_at(shared, "missing", "a", v);
          } catch (const Error&) {
          }
        }
      }
      ++finished_threads;
    });
  }
  // A leaked admission would stall the readers for good: give them time,
  // then let them through by ending the commits.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls up to 20 seconds before clearing the commits, so a stall shows as unfinished threads and
  // not as a hung test.
  while (finished_threads.load() < 8 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool all_finished = finished_threads.load() == 8;
  // Read before the commits are cleared, while every admitted read should already have given its
  // slot back.
  const uint64_t admitted = shared.point_reads_admitted.load();
  shared.commits_in_flight.store(0);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(all_finished);
  EXPECT_EQ(found.load(), 8 * 300);
  EXPECT_EQ(admitted, 0u);
  // Resets the counters for the second phase.
  shared.point_reads_admitted.store(0);
  shared.commits_in_flight.store(1000);

  // Every admission taken: a read waits, and goes on uncounted once no
  // commit is in flight.
  const uint64_t others = shared.reader_parallelism;
  // Sets the admitted count to reader_parallelism so no slot is left for the new read.
  shared.point_reads_admitted.store(others);
  std::atomic<bool> finished{false};
  std::optional<Record> got;
  std::thread reader([&] {
    got = reads::shared_get_at(shared, "t", "a", v);
    finished = true;
  });
  // After 50 ms the read is still waiting for a slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished.load());
  shared.commits_in_flight.store(0);
  reader.join();
  EXPECT_TRUE(finished.load());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("c").as_text(), "x");
  // The count is unchanged after the read, so the read neither took nor gave back a slot.
  EXPECT_EQ(shared.point_reads_admitted.load(), others);
  shared.point_reads_admitted.store(0);
}

}  // namespace reads_test
}  // namespace
}  // namespace vorlakdb::db
