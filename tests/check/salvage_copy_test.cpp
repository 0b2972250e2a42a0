// Building a salvaged copy from newest-entry maps made here: batches and
// their commits, what is counted where, ids and identity values kept, and
// the rows skipped for a repeated unique value or a missing parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/salvage_copy.h"
#include "check/salvage_types.h"
#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/blob.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/txn.h"
#include "util/ulid.h"

namespace vorlakdb::repair {
namespace {
namespace salvage_copy_test {

using db::Record;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::table;

Value text(std::string s) { return Value::text(std::move(s)); }

schema::ForeignKeyDef fk(std::string column, std::string table, std::string referenced) {
  return schema::ForeignKeyDef{std::move(column), std::move(table), std::move(referenced),
                               schema::OnDelete::Restrict};
}

std::string row_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "r%05d", i);
  return id;
}

// A source directory, a staging path beside it and the schema; builds the
// copy and opens it afterwards.
class SalvageCopy : public ::testing::Test {
 protected:
  SalvageCopy() : source_(dir_.file("source")), staging_(dir_.file("copy")) {
    EXPECT_EQ(platform::mkdir_path(source_, 0755), 0);
    EXPECT_EQ(platform::mkdir_path(source_ + "/blobs", 0755), 0);
  }

  const TableSchema& add_table(TableSchema t) {
    schema_.tables.push_back(std::move(t));
    return schema_.tables.back();
  }
  void put(const std::string& t, const std::string& id, const Record& record) {
    entries_[{t, id}] = NewestEntry{1, db::encode_record_ordered(schema_.table(t)->columns, record)};
  }
  void put_bytes(const std::string& t, const std::string& id, std::string payload) {
    entries_[{t, id}] = NewestEntry{1, std::move(payload)};
  }
  void deleted(const std::string& t, const std::string& id) { entries_[{t, id}] = NewestEntry{2, std::nullopt}; }

  void build(const IdentityMarks& marks = {}, const db::MemoryOptions& memory = {}) {
    build_salvaged_copy(staging_, source_, schema_, std::move(entries_), marks, report_, memory);
    entries_.clear();
  }
  db::Db& copy() {
    if (!copy_) copy_.emplace(db::open_with(staging_, testing::fast_options()).db);
    return *copy_;
  }
  uint64_t committed_version() { return copy().shared()->state.read()->committed_version; }
  // The ids of `t` visible at `version`.
  std::vector<std::string> ids_at(const std::string& t, uint64_t version) {
    std::vector<std::string> ids;
    for (const db::RecordRow& row : db::reads::shared_scan_at(*copy().shared(), t, version)) ids.push_back(row.first);
    return ids;
  }
  std::optional<Record> get(const std::string& t, const std::string& id) {
    return copy().get_at_unbudgeted(copy().snapshot(), t, id);
  }

  testing::TempDir dir_;
  const std::string source_;
  const std::string staging_;
  schema::Catalog schema_;
  NewestEntryMap entries_;
  SalvageReport report_;
  std::optional<db::Db> copy_;
};

TEST_F(SalvageCopy, CommitsAfterEveryThousandthInsertAndOnceAtTheEnd) {
  add_table(table("t", {column("v", ColumnType::Int64)}));
  for (int i = 0; i < 2500; ++i) put("t", row_id(i), Record{{"v", Value::int64(i)}});
  build();

  EXPECT_EQ(report_.tables, std::vector<std::string>{"t"});
  EXPECT_EQ(report_.recovered_records, 2500u);
  EXPECT_EQ(report_.skipped, 0u);
  EXPECT_TRUE(report_.notes.empty());
  ASSERT_EQ(committed_version(), 3u);
  for (const auto& [version, rows] : std::vector<std::pair<uint64_t, size_t>>{{1, 1000}, {2, 2000}, {3, 2500}}) {
    const std::vector<std::string> ids = ids_at("t", version);
    ASSERT_EQ(ids.size(), rows) << "version " << version;
    EXPECT_EQ(ids.back(), row_id(static_cast<int>(rows) - 1));
  }
  EXPECT_EQ(get("t", row_id(1234))->at("v").as_int64(), 1234);
}

// Refused rows do not count towards a batch: 1000 successful inserts are
// still needed before the first commit.
TEST_F(SalvageCopy, RefusedRowsDoNotAdvanceTheBatch) {
  add_table(table("t", {column("v", ColumnType::Int64)}));
  const TableSchema& wide = add_table(table("wide", {column("v", ColumnType::Text)}));
  std::vector<std::string> refused;
  for (int i = 0; i < 1011; ++i) {
    if (i % 100 == 7) {
      // A payload of another table's shape: the copy's "t" refuses it.
      put_bytes("t", row_id(i), db::encode_record_ordered(wide.columns, Record{{"v", text("x")}}));
      refused.push_back(row_id(i));
    } else {
      put("t", row_id(i), Record{{"v", Value::int64(i)}});
    }
  }
  ASSERT_EQ(refused.size(), 11u);
  build();

  EXPECT_EQ(report_.recovered_records, 1000u);
  EXPECT_EQ(report_.skipped, 11u);
  ASSERT_EQ(report_.notes.size(), 11u);
  EXPECT_EQ(report_.notes[0], "t/r00007: not re-inserted (schema violation: column 'v' expects int64, got Text(\"x\"))");
  EXPECT_EQ(committed_version(), 1u);
  EXPECT_EQ(ids_at("t", 1).size(), 1000u);
}

TEST_F(SalvageCopy, EachRowIsCountedOnceAndNotedInKeyOrder) {
  add_table(table("a", {column("v", ColumnType::Int64, /*not_null=*/true)}));
  add_table(table("b", {column("v", ColumnType::Int64)}));
  put("a", "1", Record{{"v", Value::int64(1)}});
  put_bytes("a", "2", std::string("\x01", 1));
  deleted("a", "3");
  put("a", "4", Record{{"v", Value::null()}});
  put("b", "1", Record{{"v", Value::int64(5)}});
  deleted("b", "2");
  build();

  EXPECT_EQ(report_.tables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report_.recovered_records, 2u);
  EXPECT_EQ(report_.deleted_records, 2u);
  EXPECT_EQ(report_.skipped, 2u);
  EXPECT_EQ(report_.notes, (std::vector<std::string>{
                               "a/2: undecodable payload (corrupt database: unexpected end of data)",
                               "a/4: not re-inserted (schema violation: column 'v' is not nullable)",
                           }));
  EXPECT_EQ(ids_at("a", committed_version()), std::vector<std::string>{"1"});
  EXPECT_EQ(ids_at("b", committed_version()), std::vector<std::string>{"1"});
}

TEST_F(SalvageCopy, OnlyDeletionsGiveEmptyTablesAndNoCommittedVersion) {
  add_table(table("a", {column("v", ColumnType::Int64)}));
  add_table(table("b", {column("v", ColumnType::Int64)}));
  for (int i = 0; i < 5; ++i) deleted(i % 2 ? "a" : "b", row_id(i));
  build();

  EXPECT_EQ(report_.deleted_records, 5u);
  EXPECT_EQ(report_.recovered_records + report_.skipped, 0u);
  EXPECT_EQ(report_.tables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(committed_version(), 0u);
  EXPECT_TRUE(copy().table_schema("a").has_value());
  EXPECT_TRUE(ids_at("b", 0).empty());
}

// Large values are read back from the source's blob files; a row whose blob
// file is gone is skipped.
TEST_F(SalvageCopy, ReadsBlobsFromTheSourceAndSkipsARowWhoseBlobIsMissing) {
  const TableSchema& t = add_table(table("t", {column("data", ColumnType::Blob)}));
  const std::string big(4096, 'q');
  blob::BlobSink sink(source_ + "/blobs", 1024);
  std::string kept_payload;
  std::string lost_payload;
  db::encode_record_ordered_into(kept_payload, t.columns, Record{{"data", Value::blob(big)}}, &sink);
  db::encode_record_ordered_into(lost_payload, t.columns, Record{{"data", Value::blob(big + "!")}}, &sink);
  std::vector<blob::StagedBlob> files = sink.take_staged();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(platform::rename_path(files[0].temp_path, files[0].final_path), 0);
  ASSERT_EQ(platform::unlink_path(files[1].temp_path), 0);
  put_bytes("t", "kept", kept_payload);
  put_bytes("t", "lost", lost_payload);
  put("t", "small", Record{{"data", Value::blob("s")}});
  build();

  EXPECT_EQ(report_.recovered_records, 2u);
  EXPECT_EQ(report_.skipped, 1u);
  ASSERT_EQ(report_.notes.size(), 1u);
  EXPECT_EQ(report_.notes[0].rfind("t/lost: undecodable payload (corrupt database: blob chunk ", 0), 0u)
      << report_.notes[0];
  EXPECT_EQ(get("t", "kept")->at("data").as_blob(), big);
  EXPECT_FALSE(get("t", "lost").has_value());
}

// Record ids, generated ULIDs among them, and identity values stay as they
// were; the identity sequence continues from the source's mark.
TEST_F(SalvageCopy, KeepsIdsAndIdentityValuesAndRaisesTheSequence) {
  add_table(table("u", {column("v", ColumnType::Text)}));
  TableSchema seq = table("seq", {column("n", ColumnType::Int64, /*not_null=*/true), column("v", ColumnType::Text)});
  seq.columns[0].identity = true;
  seq.indexes.push_back(schema::IndexDef{"n", true});
  add_table(seq);
  std::vector<std::string> ulids;
  for (int i = 0; i < 3; ++i) {
    ulids.push_back(util::new_ulid_text());
    put("u", ulids.back(), Record{{"v", text("u" + std::to_string(i))}});
  }
  put("seq", "s1", Record{{"n", Value::int64(40)}, {"v", text("forty")}});
  put("seq", "s2", Record{{"n", Value::int64(3)}, {"v", text("three")}});
  build({{"seq", 90}});

  std::sort(ulids.begin(), ulids.end());
  EXPECT_EQ(ids_at("u", committed_version()), ulids);
  EXPECT_EQ(get("u", ulids[2])->at("v").as_text(), "u2");
  EXPECT_EQ(get("seq", "s1")->at("n").as_int64(), 40);
  EXPECT_EQ(get("seq", "s2")->at("n").as_int64(), 3);
  db::Txn txn = copy().begin();
  const std::string id = txn.insert_record("seq", Record{{"v", text("next")}});
  std::move(txn).commit();
  EXPECT_EQ(get("seq", id)->at("n").as_int64(), 91);
}

// A batch whose commit meets a repeated unique value is committed again row
// by row: the first holder of the value stays, the later one is skipped,
// the rest of the batch is kept.
TEST_F(SalvageCopy, ARepeatedUniqueValueSkipsOnlyTheLaterRow) {
  TableSchema k = table("k", {column("email", ColumnType::Text)});
  k.indexes.push_back(schema::IndexDef{"email", true});
  add_table(k);
  put("k", "r1", Record{{"email", text("a@x")}});
  put("k", "r2", Record{{"email", text("b@x")}});
  put("k", "r3", Record{{"email", text("a@x")}});
  put("k", "r4", Record{{"email", text("c@x")}});
  put_bytes("k", "r5", "");
  build();

  EXPECT_EQ(report_.recovered_records, 3u);
  EXPECT_EQ(report_.skipped, 2u);
  EXPECT_EQ(report_.notes, (std::vector<std::string>{
                               "k/r3: not re-inserted (unique index violation on k.email)",
                               "k/r5: undecodable payload (corrupt database: unexpected end of data)",
                           }));
  EXPECT_EQ(ids_at("k", committed_version()), (std::vector<std::string>{"r1", "r2", "r4"}));
  EXPECT_EQ(copy().find_eq_unbudgeted("k", "email", text("a@x")).at(0).first, "r1");
}

// A child whose parent is missing is skipped, and so is a grandchild whose
// parent was skipped that way; the foreign keys stay on the copy.
TEST_F(SalvageCopy, RowsWithoutTheirParentAreSkippedAndTheKeysKept) {
  add_table(table("p", {column("name", ColumnType::Text)}));
  TableSchema c = table("c", {column("pid", ColumnType::Text)}, {"pid"});
  c.foreign_keys = {fk("pid", "p", "id")};
  add_table(c);
  TableSchema g = table("g", {column("cid", ColumnType::Text)}, {"cid"});
  g.foreign_keys = {fk("cid", "c", "id")};
  add_table(g);
  put("p", "p1", Record{{"name", text("one")}});
  put("c", "c1", Record{{"pid", text("p1")}});
  put("c", "c2", Record{{"pid", text("p9")}});
  put("g", "g1", Record{{"cid", text("c1")}});
  put("g", "g2", Record{{"cid", text("c2")}});
  put("g", "g3", Record{{"cid", Value::null()}});
  build();

  EXPECT_EQ(report_.recovered_records, 4u);
  EXPECT_EQ(report_.skipped, 2u);
  EXPECT_EQ(report_.notes, (std::vector<std::string>{
                               "c/c2: not re-inserted (orphan pid -> p.id)",
                               "g/g2: not re-inserted (orphan cid -> c.id)",
                           }));
  EXPECT_EQ(copy().table_schema("c")->foreign_keys, c.foreign_keys);
  EXPECT_EQ(copy().table_schema("g")->foreign_keys, g.foreign_keys);
  EXPECT_EQ(ids_at("c", committed_version()), std::vector<std::string>{"c1"});
  EXPECT_EQ(ids_at("g", committed_version()), (std::vector<std::string>{"g1", "g3"}));
}

// Rows too large for 1000 of them to stage in one transaction: the batch is
// committed early instead of refusing the rest. (About 300 MB of disk.)
// Named for the stress label, which goes by the suite's name.
class StressSalvageCopy : public SalvageCopy {};

TEST_F(StressSalvageCopy, LargeRowsCommitEarlyInsteadOfBeingSkipped) {
  add_table(table("t", {column("body", ColumnType::Text)}));
  const std::string body(200'000, 'b');
  for (int i = 0; i < 700; ++i) put("t", row_id(i), Record{{"body", text(body)}});
  build();

  EXPECT_EQ(report_.skipped, 0u) << (report_.notes.empty() ? "" : report_.notes[0]);
  EXPECT_EQ(report_.recovered_records, 700u);
  EXPECT_EQ(committed_version(), 2u);
  EXPECT_EQ(ids_at("t", 2).size(), 700u);
}

// A text-indexed document weighs many times its size in the index deltas: a
// batch is committed before the next row takes its estimate past the pool,
// and a row whose estimate alone exceeds the pool is skipped with a note.
TEST_F(SalvageCopy, TextIndexedRowsCommitBeforeTheBatchOutweighsTheIndexDeltaPool) {
  TableSchema docs = table("docs", {column("body", ColumnType::Text)});
  docs.text_indexes = {schema::TextIndexDef{"body"}};
  add_table(docs);
  auto words = [](int n, int seed) {
    std::string body;
    for (int w = 0; w < n; ++w) body += "w" + std::to_string((w * 7 + seed) % 97) + " ";
    return body;
  };
  // About 35 KB of estimate per 300-word document: seven fill the pool.
  for (int i = 0; i < 60; ++i) put("docs", row_id(i), Record{{"body", text(words(300, i))}});
  put("docs", "heavy", Record{{"body", text(words(3000, 0))}});
  db::MemoryOptions memory;
  memory.index_delta_pool_bytes = 256 * 1024;
  build({}, memory);

  EXPECT_EQ(report_.recovered_records, 60u);
  EXPECT_EQ(report_.skipped, 1u);
  ASSERT_EQ(report_.notes.size(), 1u);
  EXPECT_TRUE(report_.notes[0].starts_with("docs/heavy: not re-inserted (memory limit exceeded: transaction "
                                           "needs an estimated "))
      << report_.notes[0];
  // Several commits, each within the pool.
  EXPECT_GT(committed_version(), 8u);
  EXPECT_EQ(ids_at("docs", committed_version()).size(), 60u);
  EXPECT_EQ(get("docs", row_id(59))->at("body").as_text(), words(300, 59));
  EXPECT_EQ(copy().search_text("docs", "body", "w3", 100, std::nullopt).size(), 60u);
}

// A failing step ends the build with its error and the copy closed: the
// staging directory opens again.
TEST_F(SalvageCopy, AFailingStepEndsTheBuildWithTheCopyClosed) {
  add_table(table("t", {column("v", ColumnType::Int64)}));
  put("t", "r1", Record{{"v", Value::int64(1)}});
  std::optional<Error> error = error_of([&] { build({{"ghost", 3}}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "corrupt database: invalid recovered identity sequence for 'ghost'");
  EXPECT_EQ(report_.recovered_records, 1u);
  EXPECT_EQ(get("t", "r1")->at("v").as_int64(), 1);
}

TEST_F(SalvageCopy, AnExistingDatabaseAtTheStagingPathIsRefused) {
  add_table(table("t", {column("v", ColumnType::Int64)}));
  { db::OpenedDb existing = db::open_entry(staging_.c_str(), nullptr); }
  std::optional<Error> error = error_of([&] { build(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "invalid argument: database already exists at " + staging_);
  EXPECT_TRUE(report_.tables.empty());
}

}  // namespace salvage_copy_test
}  // namespace
}  // namespace vorlakdb::repair
