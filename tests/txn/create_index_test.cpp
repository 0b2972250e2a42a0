// Building a secondary index on a populated table: lookups through the new
// index against the scan they replace, before and after a reopen; the
// uniqueness check and what a failed build leaves; the refusals; cancellation;
// a failure after the catalog was published; commits racing the build.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/query_control.h"

namespace vorlakdb::db {
namespace {
namespace create_index_test {

using schema::IndexDef;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::table;
using testing::TestDb;

DbOptions safe() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

std::string insert(const Db& db, std::string_view t, Record record) {
  Txn txn = db.begin();
  std::string id = txn.insert_record(t, std::move(record));
  std::move(txn).commit();
  return id;
}

std::vector<std::string> ids_of(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& row : rows) ids.push_back(row.first);
  return ids;
}

std::vector<IndexDef> indexes_of(const Db& db, std::string_view name) {
  std::optional<TableSchema> schema = db.table_schema(name);
  return schema ? schema->indexes : std::vector<IndexDef>{};
}

bool has_secondary(const Db& db, const std::string& t, const std::string& c) {
  return db.shared()->state.read()->secondary.contains(IndexKey{t, c});
}

// The files of (t, c)'s index found in "indexes": its file, its run manifest,
// its build file and any of its runs.
std::vector<std::string> index_files(const std::string& path, std::string_view t, std::string_view c) {
  const std::string stem = index_stem(t, c);
  std::vector<std::string> out;
  for (const std::string& name : testing::list_dir(indexes_dir(path))) {
    if (name.starts_with(stem)) out.push_back(name);
  }
  return out;
}

// A table of every indexable kind that matters here, filled with records
// that share values, lack values, hold NULL, were updated and were deleted.
class PopulatedTable : public ::testing::Test {
 protected:
  PopulatedTable() : t_({}, safe()) {
    t_.db().create_table(table("items", {column("tag", ColumnType::Text), column("n", ColumnType::Int64),
                                         column("x", ColumnType::Float64)}));
    const char* tags[] = {"red", "blue", "red", "green", "red", "blue"};
    for (int i = 0; i < 6; ++i) {
      ids_.push_back(insert(db(), "items",
                            Record{{"tag", Value::text(tags[i])}, {"n", Value::int64(i % 3)},
                                   {"x", Value::float64(i % 2 == 0 ? 0.0 : -0.0)}}));
    }
    ids_.push_back(insert(db(), "items", Record{{"tag", Value::null()}}));
    ids_.push_back(insert(db(), "items", Record{}));
    // The newest version counts: one record moves from red to green, one
    // red record is deleted.
    Txn txn = db().begin();
    txn.update("items", ids_[0], Record{{"tag", Value::text("green")}});
    EXPECT_TRUE(txn.delete_record("items", ids_[2]));
    std::move(txn).commit();
  }

  const Db& db() { return t_.db(); }

  // Each probe's answer, as the lookup gives it now.
  std::vector<std::vector<std::string>> answers(const std::string& c, const std::vector<Value>& probes) {
    std::vector<std::vector<std::string>> out;
    for (const Value& v : probes) out.push_back(ids_of(db().find_eq_unbudgeted("items", c, v)));
    return out;
  }

  TestDb t_;
  std::vector<std::string> ids_;
};

const std::vector<Value> kTagProbes = {Value::text("red"), Value::text("blue"), Value::text("green"),
                                       Value::text("none")};
const std::vector<Value> kNProbes = {Value::int64(0), Value::int64(1), Value::int64(2), Value::int64(7)};
const std::vector<Value> kXProbes = {Value::float64(0.0), Value::float64(-0.0), Value::float64(1.0)};

TEST_F(PopulatedTable, LookupsThroughTheNewIndexAnswerAsTheScanDid) {
  struct Case {
    std::string column;
    std::vector<Value> probes;
  };
  const std::vector<Case> cases = {{"tag", kTagProbes}, {"n", kNProbes}, {"x", kXProbes}};
  std::vector<std::vector<std::vector<std::string>>> scanned;
  for (const Case& c : cases) scanned.push_back(answers(c.column, c.probes));
  // The data gives the probes something to find.
  EXPECT_EQ(scanned[0][0], std::vector<std::string>{ids_[4]});
  EXPECT_EQ(scanned[0][2], (std::vector<std::string>{ids_[0], ids_[3]}));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column);
    db().create_index("items", cases[i].column, /*unique=*/false);
    EXPECT_TRUE(has_secondary(db(), "items", cases[i].column));
    EXPECT_EQ(answers(cases[i].column, cases[i].probes), scanned[i]);
  }
  EXPECT_EQ(indexes_of(db(), "items"),
            (std::vector<IndexDef>{{"tag", false}, {"n", false}, {"x", false}}));
  EXPECT_TRUE(index_files(t_.path(), "items", "tag").size() == 2);  // file and run manifest

  // The published run is loaded as it is at the reopen, not rebuilt.
  t_.reopen(safe());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column);
    ASSERT_TRUE(has_secondary(db(), "items", cases[i].column));
    EXPECT_EQ(db().shared()->state.read()->secondary.at(IndexKey{"items", cases[i].column}).runs().size(), 1u);
    EXPECT_EQ(answers(cases[i].column, cases[i].probes), scanned[i]);
  }

  // Later commits reach the index's delta over the built run.
  const std::string late = insert(db(), "items", Record{{"tag", Value::text("red")}});
  Txn txn = db().begin();
  txn.update("items", ids_[4], Record{{"tag", Value::text("blue")}});
  std::move(txn).commit();
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("items", "tag", Value::text("red"))), std::vector<std::string>{late});
  EXPECT_EQ(ids_of(db().find_eq_unbudgeted("items", "tag", Value::text("blue"))),
            (std::vector<std::string>{ids_[1], ids_[4], ids_[5]}));
}

TEST_F(PopulatedTable, FailedUniqueBuildLeavesNoCatalogEntryAndNoFile) {
  struct Case {
    const char* column;
    const char* why;
  };
  // n repeats values; x holds 0.0 and -0.0, which count as one value.
  for (const Case& c : {Case{"tag", "red and blue repeat"}, Case{"n", "0, 1 and 2 repeat"},
                        Case{"x", "0.0 equals -0.0"}}) {
    SCOPED_TRACE(c.why);
    std::optional<Error> error = error_of([&] { db().create_index("items", c.column, /*unique=*/true); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::UniqueViolation);
    EXPECT_EQ(error->display(), std::string("unique index violation on items.") + c.column);
    EXPECT_TRUE(indexes_of(db(), "items").empty());
    EXPECT_FALSE(has_secondary(db(), "items", c.column));
    EXPECT_EQ(index_files(t_.path(), "items", c.column), std::vector<std::string>{});
  }
  // The sort left no scratch files either.
  for (const std::string& name : testing::list_dir(index_scratch_dir(t_.path()))) ADD_FAILURE() << name;

  t_.reopen(safe());
  EXPECT_TRUE(indexes_of(db(), "items").empty());

  // Without UNIQUE the same column is indexed; commits go on.
  db().create_index("items", "tag", /*unique=*/false);
  EXPECT_EQ(indexes_of(db(), "items"), (std::vector<IndexDef>{{"tag", false}}));
  insert(db(), "items", Record{{"tag", Value::text("red")}});
}

TEST_F(PopulatedTable, UniqueBuildSkipsNullsAndMissingValues) {
  // Distinct values only: the records without a tag are not indexed.
  Txn txn = db().begin();
  for (size_t i : {1u, 3u, 4u, 5u}) ASSERT_TRUE(txn.delete_record("items", ids_[i]));
  std::move(txn).commit();
  insert(db(), "items", Record{{"n", Value::int64(9)}});
  db().create_index("items", "tag", /*unique=*/true);
  EXPECT_EQ(indexes_of(db(), "items"), (std::vector<IndexDef>{{"tag", true}}));

  // The unique index is enforced from now on.
  std::optional<Error> dup = error_of([&] { insert(db(), "items", Record{{"tag", Value::text("green")}}); });
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->kind(), ErrorKind::UniqueViolation);
  insert(db(), "items", Record{{"tag", Value::null()}});
}

TEST(CreateIndex, Refusals) {
  TestDb t({}, safe());
  schema::Column ident = column("num", ColumnType::Int64, /*not_null=*/true);
  ident.identity = true;
  t.db().create_table(table("t", {column("a", ColumnType::Text), column("v", ColumnType::Vector), ident}));
  t.db().create_index("t", "a", /*unique=*/false);

  struct Case {
    std::string table;
    std::string column;
    bool unique;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"nosuch", "a", false, ErrorKind::TableNotFound, "table not found: nosuch"},
      {"T", "a", false, ErrorKind::TableNotFound, "table not found: T"},
      {"t", "b", false, ErrorKind::SchemaViolation, "schema violation: unknown column 'b'"},
      {"t", "A", false, ErrorKind::SchemaViolation, "schema violation: unknown column 'A'"},
      {"t", "id", false, ErrorKind::SchemaViolation, "schema violation: unknown column 'id'"},
      {"t", "v", false, ErrorKind::SchemaViolation,
       "schema violation: t.v is a vector column; use create_vector_index"},
      {"t", "a", false, ErrorKind::InvalidArgument, "invalid argument: index on t.a already exists"},
      {"t", "a", true, ErrorKind::InvalidArgument, "invalid argument: index on t.a already exists"},
      {"t", "num", false, ErrorKind::InvalidArgument, "invalid argument: index on t.num already exists"},
  };
  const std::vector<IndexDef> before = indexes_of(t.db(), "t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    std::optional<Error> error = error_of([&] { t.db().create_index(c.table, c.column, c.unique); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.display);
    EXPECT_EQ(indexes_of(t.db(), "t"), before);
  }
  EXPECT_FALSE(t.shared()->commit.poisoned());

  // Read-only: refused before any lookup, even of a table that is missing.
  DbOptions read_only;
  read_only.read_only = true;
  t.reopen(read_only);
  for (const char* name : {"t", "nosuch"}) {
    std::optional<Error> error = error_of([&] { t.db().create_index(name, "x", false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::ReadOnly);
  }
}

TEST(CreateIndex, EmptyTableGivesARunOfTheMarkerAlone) {
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("a", ColumnType::Text)}));
  t.db().create_index("t", "a", /*unique=*/true);
  std::vector<std::string> keys;
  paged::PagedIndex::open(sidx_path(t.path(), "t", "a"))->scan([&](std::string_view key, std::string_view value) {
    keys.emplace_back(key);
    EXPECT_EQ(value, kSecondaryRunMarkerValue);
  });
  EXPECT_EQ(keys, std::vector<std::string>{std::string(kSecondaryRunMarkerKey)});
  const std::string id = insert(t.db(), "t", Record{{"a", Value::text("x")}});
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("t", "a", Value::text("x"))), std::vector<std::string>{id});
}

TEST(CreateIndex, CancelledBuildChangesNothing) {
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("a", ColumnType::Text)}));
  insert(t.db(), "t", Record{{"a", Value::text("x")}});
  query_control::QueryControl control;
  control.cancel();
  {
    query_control::Scope scope(control);
    std::optional<Error> error = error_of([&] { t.db().create_index("t", "a", false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), "query interrupted: cancelled");
  }
  EXPECT_TRUE(indexes_of(t.db(), "t").empty());
  EXPECT_EQ(index_files(t.path(), "t", "a"), std::vector<std::string>{});
  t.db().create_index("t", "a", false);
  EXPECT_EQ(indexes_of(t.db(), "t").size(), 1u);
}

TEST(CreateIndex, SetupFailureAfterPublicationFencesWritesAndTheReopenRebuilds) {
  TestDb t({}, safe());
  t.db().create_table(table("t", {column("a", ColumnType::Text), column("b", ColumnType::Text)}));
  const std::string id = insert(t.db(), "t", Record{{"a", Value::text("x")}, {"b", Value::text("x")}});
  {
    testing::FaultGuard faults;
    // The last stat of a build is the setup's, after the move into place.
    // Calls are counted while a fault is armed.
    platform::FaultInjector::fail_nth(platform::Op::Stat, UINT64_MAX / 2, EIO);
    t.db().create_index("t", "b", false);
    const uint64_t stats = platform::FaultInjector::calls(platform::Op::Stat);
    ASSERT_GT(stats, 0u);
    platform::FaultInjector::reset();
    platform::FaultInjector::fail_nth(platform::Op::Stat, stats, EIO);
    std::optional<Error> error = error_of([&] { t.db().create_index("t", "a", false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
  }
  const std::string reason = "catalog published for t.a, but secondary index setup failed: io error: "
                             "Input/output error (os error 5)";
  EXPECT_EQ(*t.shared()->write_fence.lock(), std::optional<std::string>(reason));
  EXPECT_EQ(indexes_of(t.db(), "t"), (std::vector<IndexDef>{{"b", false}, {"a", false}}));
  std::optional<Error> fenced = error_of([&] { insert(t.db(), "t", Record{{"a", Value::text("y")}}); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->display(),
            "commit outcome unknown: database writes are fenced until reopen after an uncertain canonical "
            "publication: " + reason);

  t.reopen(safe());
  EXPECT_TRUE(has_secondary(t.db(), "t", "a"));
  EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("t", "a", Value::text("x"))), std::vector<std::string>{id});
  insert(t.db(), "t", Record{{"a", Value::text("y")}});
}

// Commits that race the build either land before it and are built into the
// run, or wait for it and reach the index's delta, or are refused because
// they were prepared against the catalog without the index: none is missed.
TEST(CreateIndex, CommitsRacingTheBuildAreAllIndexed) {
  TestDb t({}, DbOptions{});
  t.db().create_table(table("t", {column("a", ColumnType::Int64)}));
  {
    Txn txn = t.db().begin();
    for (int i = 0; i < 5000; ++i) txn.insert_record("t", Record{{"a", Value::int64(i % 10)}});
    std::move(txn).commit();
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          insert(t.db(), "t", Record{{"a", Value::int64((i + w) % 10)}});
        } catch (const Error& e) {
          // A commit prepared against the catalog without the index is
          // refused; the writer tries again, as a client would.
          if (e.kind() != ErrorKind::Conflict) ADD_FAILURE() << e.display();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.db().create_index("t", "a", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& w : writers) w.join();

  const uint64_t version = t.shared()->state.read()->committed_version;
  std::vector<std::vector<std::string>> expected(10);
  for (const RecordRow& row : reads::shared_scan_at(*t.shared(), "t", version)) {
    expected[static_cast<size_t>(row.second.find("a")->second.as_int64())].push_back(row.first);
  }
  EXPECT_GT(version, 2u);
  for (int v = 0; v < 10; ++v) {
    EXPECT_EQ(ids_of(t.db().find_eq_unbudgeted("t", "a", Value::int64(v))), expected[static_cast<size_t>(v)])
        << v;
  }
}

}  // namespace create_index_test
}  // namespace
}  // namespace vorlakdb::db
