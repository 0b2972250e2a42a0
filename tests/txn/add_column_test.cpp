// Adding a column: the refusals and their order, the direct road (no
// DEFAULT), the backfilled road (a DEFAULT: publish nullable, fill, NOT NULL
// passes), the lookup of records still lacking a value across the index
// layers, and the backfill beside concurrent writers, whose values it must
// never overwrite.
#include "txn/add_column.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "platform/power_loss.h"
#include "db/shared.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace add_column_test {

using add_column_hooks::Step;
using schema::Column;
using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::parse_json;
using testing::table;
using testing::TestDb;

// Clears the step hook when the test ends, whatever happens.
struct HookGuard {
  explicit HookGuard(add_column_hooks::StepHook hook) { add_column_hooks::set_step_hook(std::move(hook)); }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
  ~HookGuard() { add_column_hooks::set_step_hook(nullptr); }
};

DbOptions with_pool(uint64_t index_delta_pool_bytes) {
  DbOptions options = testing::fast_options();
  options.memory.index_delta_pool_bytes = index_delta_pool_bytes;
  return options;
}

Column with_default(Column c, std::string_view json) {
  c.default_ = parse_json(json);
  return c;
}

TableSchema people() { return table("t", {column("v", ColumnType::Text)}); }

// `n` records {v: "r<i>"}, committed 100 at a time; their ids, ascending.
std::vector<std::string> insert_rows(const Db& db, std::string_view t, int n) {
  std::vector<std::string> ids;
  for (int done = 0; done < n;) {
    Txn txn = db.begin();
    for (int end = std::min(n, done + 100); done < end; ++done) {
      ids.push_back(txn.insert_record(t, Record{{"v", Value::text("r" + std::to_string(done))}}));
    }
    std::move(txn).commit();
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string insert(const Db& db, std::string_view t, Record record) {
  Txn txn = db.begin();
  std::string id = txn.insert_record(t, std::move(record));
  std::move(txn).commit();
  return id;
}

void update(const Db& db, std::string_view t, const std::string& id, Record patch) {
  Txn txn = db.begin();
  txn.update(t, id, std::move(patch));
  std::move(txn).commit();
}

void remove(const Db& db, std::string_view t, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record(t, id));
  std::move(txn).commit();
}

// Every record of `t` as the newest state shows it: id -> column -> value.
std::map<std::string, Record> rows_of(TestDb& db, std::string_view t) {
  std::map<std::string, Record> out;
  for (RecordRow& row : reads::shared_scan_at(*db.shared(), t, UINT64_MAX)) {
    out.emplace(std::move(row.first), std::move(row.second));
  }
  return out;
}

// The value of `c` in `record`, Null when the record lacks it.
Value cell(const Record& record, std::string_view c) {
  auto it = record.find(c);
  return it == record.end() ? Value::null() : it->second;
}

const Column* column_of(const Db& db, std::string_view t, std::string_view c) {
  static thread_local std::optional<TableSchema> schema;
  schema = db.table_schema(t);
  return schema ? schema->column(c) : nullptr;
}

uint64_t committed(TestDb& db) { return db.shared()->state.read()->committed_version; }

std::vector<std::string> needing(TestDb& db, std::string_view t, std::string_view c, size_t limit,
                                 std::optional<std::string_view> after = std::nullopt) {
  auto state = db.shared()->state.read();
  return Db::ids_needing_fill_in(*state, t, c, limit, after);
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  const char* what;
  Column column;
  std::string table;
  ErrorKind kind;
  std::string display;
};

TEST(AddColumn, RefusalsChangeNothing) {
  TableSchema ident = table("ident", {column("n", ColumnType::Int64, true)});
  ident.columns[0].identity = true;
  ident.indexes.push_back(schema::IndexDef{"n", true});
  TestDb db({people(), ident});
  insert_rows(db.db(), "t", 1);
  Column second_identity = column("m", ColumnType::Int64, true);
  second_identity.identity = true;
  Column identity_on_full = second_identity;

  const std::string not_null = "schema violation: column t.c is NOT NULL: give it a DEFAULT so the records "
                               "already stored can be backfilled";
  Column current_ts = column("c", ColumnType::Timestamp, true);
  current_ts.default_current_timestamp = true;
  const std::vector<Refusal> cases = {
      {"invalid column, even on a missing table", column("", ColumnType::Text), "nosuch", ErrorKind::InvalidArgument,
       "invalid argument: column name must not be empty"},
      {"missing table", column("c", ColumnType::Text), "nosuch", ErrorKind::TableNotFound, "table not found: nosuch"},
      {"existing name, with a default", with_default(column("v", ColumnType::Text), "\"x\""), "t",
       ErrorKind::InvalidArgument, "invalid argument: column t.v already exists"},
      {"second identity column", second_identity, "ident", ErrorKind::SchemaViolation,
       "schema violation: table 'ident' can have at most one identity column"},
      {"NOT NULL without default on a populated table", column("c", ColumnType::Int64, true), "t",
       ErrorKind::SchemaViolation, not_null},
      {"NOT NULL with only CURRENT_TIMESTAMP", current_ts, "t", ErrorKind::SchemaViolation, not_null},
      {"identity column on a populated table", identity_on_full, "t", ErrorKind::SchemaViolation,
       "schema violation: column t.m is NOT NULL: give it a DEFAULT so the records already stored can be "
       "backfilled"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const schema::Catalog before = db.shared()->state.read()->catalog;
    const uint64_t version = committed(db);
    std::optional<Error> error = error_of([&] { db.db().add_column(c.table, c.column); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.display);
    EXPECT_TRUE(db.shared()->state.read()->catalog == before);
    EXPECT_EQ(committed(db), version);
  }
  EXPECT_FALSE(db.shared()->commit.poisoned());
  // The database still takes writes and schema changes.
  db.db().add_column("t", column("c", ColumnType::Text));
}

TEST(AddColumn, ReadOnlyRefusesBeforeValidating) {
  TestDb db({people()});
  DbOptions read_only;
  read_only.read_only = true;
  db.reopen(read_only);
  std::optional<Error> error = error_of([&] { db.db().add_column("t", column("", ColumnType::Text)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::ReadOnly);
}

// ---------------------------------------------------------------------------
// The direct road

TEST(AddColumn, NullableColumnLeavesStoredRecordsAsTheyAre) {
  TestDb db({people()});
  const std::vector<std::string> ids = insert_rows(db.db(), "t", 3);
  const uint64_t version = committed(db);
  db.db().add_column("t", column("c", ColumnType::Int64));
  EXPECT_EQ(committed(db), version);  // no record was written
  ASSERT_NE(column_of(db.db(), "t", "c"), nullptr);
  EXPECT_TRUE(column_of(db.db(), "t", "c")->nullable);
  for (const auto& [id, record] : rows_of(db, "t")) {
    EXPECT_FALSE(record.contains("c")) << id;
  }
  EXPECT_EQ(needing(db, "t", "c", 10), ids);
  db.reopen();
  EXPECT_NE(column_of(db.db(), "t", "c"), nullptr);
}

TEST(AddColumn, NotNullWithoutDefaultOnEmptyOrFullyDeletedTable) {
  enum class Past { NeverWritten, AllDeleted, EarlierTableDropped };
  for (Past past : {Past::NeverWritten, Past::AllDeleted, Past::EarlierTableDropped}) {
    SCOPED_TRACE(static_cast<int>(past));
    TestDb db({people()});
    if (past == Past::AllDeleted) {
      for (const std::string& id : insert_rows(db.db(), "t", 2)) remove(db.db(), "t", id);
      db.db().checkpoint();  // the tombstones leave the live delta too
      remove(db.db(), "t", insert_rows(db.db(), "t", 1).front());
    }
    if (past == Past::EarlierTableDropped) {
      // The dropped table's records stay in the paged layers, at or below
      // the new table's epoch: they are no rows of the new table.
      insert_rows(db.db(), "t", 3);
      db.db().checkpoint();
      db.db().drop_table("t");
      db.db().create_table(people());
    }
    db.db().add_column("t", column("c", ColumnType::Int64, true));
    ASSERT_NE(column_of(db.db(), "t", "c"), nullptr);
    EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
    std::optional<Error> error = error_of([&] { insert(db.db(), "t", Record{{"v", Value::text("x")}}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::SchemaViolation);
  }
}

TEST(AddColumn, IdentityColumnGetsAnEmptyUniqueIndex) {
  TestDb db({people()});
  Column n = column("n", ColumnType::Int64, true);
  n.identity = true;
  db.db().add_column("t", n);
  const std::optional<TableSchema> schema = db.db().table_schema("t");
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->indexes.size(), 1U);
  EXPECT_EQ(schema->indexes[0], (schema::IndexDef{"n", true}));
  EXPECT_TRUE(db.shared()->state.read()->secondary.contains(IndexKey{"t", "n"}));

  insert(db.db(), "t", Record{{"v", Value::text("a")}});
  insert(db.db(), "t", Record{{"v", Value::text("b")}});
  db.reopen();
  std::set<int64_t> values;
  for (const auto& [id, record] : rows_of(db, "t")) values.insert(cell(record, "n").as_int64());
  EXPECT_EQ(values.size(), 2U);
  EXPECT_EQ(db.db().find_eq_unbudgeted("t", "n", Value::int64(*values.begin())).size(), 1U);
}

// ---------------------------------------------------------------------------
// The backfilled road

TEST(AddColumn, DefaultIsFilledIntoEveryStoredRecord) {
  struct Case {
    bool not_null;
    int rows;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{false, 700}, Case{true, 700}}) {
    SCOPED_TRACE(std::string(c.not_null ? "NOT NULL, " : "nullable, ") + std::to_string(c.rows) + " rows");
    TestDb db({people()}, with_pool(256 * 1024));
    insert_rows(db.db(), "t", c.rows / 2);
    db.db().checkpoint();  // half of the records in a paged layer
    insert_rows(db.db(), "t", c.rows - c.rows / 2);
    const uint64_t version = committed(db);
    int batches = 0;
    HookGuard hook([&](Step step, std::string_view) { batches += step == Step::BeforeBatchCommit; });

    db.db().add_column("t", with_default(column("c", ColumnType::Int64, c.not_null), "7"));
    ASSERT_NE(column_of(db.db(), "t", "c"), nullptr);
    EXPECT_EQ(column_of(db.db(), "t", "c")->nullable, !c.not_null);
    // 256 records a batch with this pool; an empty table needs none.
    EXPECT_EQ(batches, (c.rows + 255) / 256);
    if (c.rows == 0) {
      EXPECT_EQ(committed(db), version);
    }
    db.reopen();
    const std::map<std::string, Record> rows = rows_of(db, "t");
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.rows));
    for (const auto& [id, record] : rows) ASSERT_EQ(cell(record, "c"), Value::int64(7)) << id;
    EXPECT_EQ(column_of(db.db(), "t", "c")->nullable, !c.not_null);
    EXPECT_TRUE(needing(db, "t", "c", 1).empty());
  }
}

TEST(AddColumn, BatchSizeFollowsTheIndexDeltaPool) {
  struct Case {
    uint64_t pool;
    int rows;
    int batches;
  };
  for (const Case& c : {Case{2048, 5, 3}, Case{256 * 1024, 600, 3}, Case{512 * 1024, 600, 2},
                        Case{4 * 1024 * 1024, 1100, 3}}) {
    SCOPED_TRACE(c.pool);
    TestDb db({people()}, with_pool(c.pool));
    insert_rows(db.db(), "t", c.rows);
    int batches = 0;
    HookGuard hook([&](Step step, std::string_view) { batches += step == Step::BeforeBatchCommit; });
    db.db().apply_add_column_intent(ddl::AddColumn{"t", with_default(column("c", ColumnType::Text), "\"d\""), false});
    EXPECT_EQ(batches, c.batches);
    EXPECT_TRUE(needing(db, "t", "c", 1).empty());
  }
}

TEST(AddColumn, RepeatedApplicationReplacesTheColumnInPlace) {
  TestDb db({table("t", {column("a", ColumnType::Text), column("b", ColumnType::Text)})});
  insert(db.db(), "t", Record{{"a", Value::text("x")}});
  const ddl::AddColumn intent{"t", with_default(column("c", ColumnType::Text, true), "\"d\""), true};
  db.db().apply_add_column_intent(intent);
  // As an open does after a crash anywhere in the first application.
  db.db().apply_add_column_intent(intent);
  const std::optional<TableSchema> schema = db.db().table_schema("t");
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->columns.size(), 3U);
  EXPECT_EQ(schema->columns[2].name, "c");
  EXPECT_FALSE(schema->columns[2].nullable);

  // Published nullable again, in place, before anything else happens.
  HookGuard hook([&](Step step, std::string_view) {
    if (step != Step::AfterFirstPublication) return;
    const std::optional<TableSchema> now = db.db().table_schema("t");
    ASSERT_EQ(now->columns.size(), 3U);
    EXPECT_EQ(now->columns[2].name, "c");
    EXPECT_TRUE(now->columns[2].nullable);
  });
  db.db().apply_add_column_intent(intent);
}

TEST(AddColumn, NotNullWithNullDefaultIsRefusedWithoutBackfill) {
  TestDb db({people()});
  insert_rows(db.db(), "t", 2);
  const uint64_t version = committed(db);
  std::optional<Error> error = error_of([&] {
    db.db().apply_add_column_intent(ddl::AddColumn{"t", with_default(column("c", ColumnType::Int64, true), "null"), true});
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(),
            "schema violation: cannot add NOT NULL column 'c' to t: a row holds NULL and no default is declared");
  EXPECT_EQ(committed(db), version);
  EXPECT_TRUE(column_of(db.db(), "t", "c")->nullable);
  EXPECT_FALSE(db.shared()->commit.poisoned());
}

// Writers that keep storing records with NULL in the new column make the
// NOT NULL check find work again after each backfill; the fourth such check
// gives up.
TEST(AddColumn, NotNullPassesAndTheConflictAfterFourBackfills) {
  for (int null_passes = 0; null_passes <= 4; ++null_passes) {
    SCOPED_TRACE(null_passes);
    TestDb db({people()});
    insert_rows(db.db(), "t", 3);
    int backfills = 0;
    std::vector<std::string> late;
    HookGuard hook([&](Step step, std::string_view) {
      if (step != Step::AfterBackfill) return;
      ++backfills;
      if (backfills <= null_passes) {
        late.push_back(insert(db.db(), "t", Record{{"v", Value::text("late")}, {"c", Value::null()}}));
      }
    });
    std::optional<Error> error = error_of([&] {
      db.db().apply_add_column_intent(ddl::AddColumn{"t", with_default(column("c", ColumnType::Int64, true), "1"), true});
    });
    if (null_passes < 4) {
      EXPECT_FALSE(error.has_value()) << error->display();
      EXPECT_EQ(backfills, null_passes + 1);
      EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
      for (const auto& [id, record] : rows_of(db, "t")) EXPECT_EQ(cell(record, "c"), Value::int64(1)) << id;
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Conflict);
    EXPECT_EQ(error->display(), "conflict, retry transaction: ADD COLUMN t.c NOT NULL: concurrent writers kept inserting NULL rows; retry");
    EXPECT_EQ(backfills, 4);
    EXPECT_TRUE(column_of(db.db(), "t", "c")->nullable);
    EXPECT_EQ(needing(db, "t", "c", 10), std::vector<std::string>{late.back()});
    EXPECT_FALSE(db.shared()->commit.poisoned());
  }
}

TEST(AddColumn, CurrentTimestampDefaultGivesEveryRecordOneTime) {
  TestDb db({people()}, with_pool(2048));  // two records a batch
  insert_rows(db.db(), "t", 7);
  int backfills = 0;
  HookGuard hook([&](Step step, std::string_view) {
    if (step != Step::AfterBackfill || ++backfills > 1) return;
    // A second pass has records to fill too.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 3; ++i) insert(db.db(), "t", Record{{"v", Value::text("late")}, {"c", Value::null()}});
  });
  Column c = column("c", ColumnType::Timestamp, true);
  c.default_current_timestamp = true;
  db.db().apply_add_column_intent(ddl::AddColumn{"t", c, true});
  EXPECT_EQ(backfills, 2);
  std::set<int64_t> times;
  for (const auto& [id, record] : rows_of(db, "t")) {
    ASSERT_EQ(cell(record, "c").tag(), Value::Tag::Timestamp) << id;
    times.insert(cell(record, "c").as_timestamp());
  }
  EXPECT_EQ(times.size(), 1U);
  EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
}

// Through the journal, the Conflict leaves the intent on disk and fences
// writes; the next open carries the change out.
TEST(AddColumn, GivingUpFencesWritesAndTheReopenFinishes) {
  TestDb db({people()});
  insert_rows(db.db(), "t", 3);
  {
    HookGuard hook([&](Step step, std::string_view) {
      if (step == Step::AfterBackfill) insert(db.db(), "t", Record{{"v", Value::text("late")}, {"c", Value::null()}});
    });
    std::optional<Error> error = error_of(
        [&] { db.db().add_column("t", with_default(column("c", ColumnType::Int64, true), "1")); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Conflict);
  }
  EXPECT_TRUE(testing::file_exists(durable::join(db.path(), ddl::kDdlFileName)));
  std::optional<Error> fenced = error_of([&] { insert_rows(db.db(), "t", 1); });
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->kind(), ErrorKind::CommitUnknown);
  EXPECT_NE(fenced->display().find("DDL application failed with a durable pending intent: conflict, retry "
                                   "transaction: ADD COLUMN t.c NOT NULL: concurrent writers kept inserting "
                                   "NULL rows; retry"),
            std::string::npos)
      << fenced->display();

  db.reopen();
  EXPECT_FALSE(testing::file_exists(durable::join(db.path(), ddl::kDdlFileName)));
  EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
  const std::map<std::string, Record> rows = rows_of(db, "t");
  EXPECT_EQ(rows.size(), 7U);
  for (const auto& [id, record] : rows) EXPECT_EQ(cell(record, "c"), Value::int64(1)) << id;
}

// A process killed at a step of the change: the reopen finds the journal
// and finishes the change, whatever had been filled in already.
TEST(AddColumn, KilledAtEachStepIsFinishedByTheReopen) {
  struct KillCase {
    const char* step;
    uint64_t pass;
  };
  const std::vector<KillCase> cases = {
      {"add_column.after_first_publication", 1},
      {"add_column.after_batch", 2},  // two of four batches committed
      {"add_column.before_not_null_publication", 1},
  };
  DbOptions options = with_pool(4096);  // four records a batch
  options.durability = Durability::Safe;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.step);
    TestDb db({people()}, options);
    insert_rows(db.db(), "t", 14);
    db.close();

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        OpenedDb opened = open_with(db.path(), options);
        platform::CrashPoints::kill_at(c.step, c.pass);
        opened.db.add_column("t", with_default(column("c", ColumnType::Text, true), "\"d\""));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_TRUE(testing::file_exists(durable::join(db.path(), ddl::kDdlFileName)));

    db.reopen(options);
    EXPECT_FALSE(testing::file_exists(durable::join(db.path(), ddl::kDdlFileName)));
    const std::optional<TableSchema> schema = db.db().table_schema("t");
    ASSERT_TRUE(schema.has_value());
    ASSERT_EQ(schema->columns.size(), 2U);
    EXPECT_FALSE(schema->columns[1].nullable);
    const std::map<std::string, Record> rows = rows_of(db, "t");
    EXPECT_EQ(rows.size(), 14U);
    for (const auto& [id, record] : rows) EXPECT_EQ(cell(record, "c"), Value::text("d")) << id;
    // The database takes writes again.
    insert(db.db(), "t", Record{{"v", Value::text("after")}});
  }
}

// ---------------------------------------------------------------------------
// The backfill beside other writers

// A record written, deleted or changed between the lookup and a batch's
// commit: the batch starts over at a new snapshot, leaves the written value
// alone and skips the deleted record.
TEST(Backfill, NeverOverwritesAValueWrittenMeanwhile) {
  TestDb db({people()}, with_pool(4096));  // four records a batch
  const std::vector<std::string> ids = insert_rows(db.db(), "t", 6);
  int commits = 0;
  HookGuard hook([&](Step step, std::string_view) {
    if (step != Step::BeforeBatchCommit) return;
    if (++commits != 1) return;
    // In the first batch's first attempt: its records 0, 1 and 2.
    update(db.db(), "t", ids[0], Record{{"c", Value::text("mine")}});
    remove(db.db(), "t", ids[1]);
    update(db.db(), "t", ids[2], Record{{"v", Value::text("changed")}});
  });
  db.db().apply_add_column_intent(ddl::AddColumn{"t", with_default(column("c", ColumnType::Text), "\"d\""), false});
  EXPECT_EQ(commits, 3);  // batch 1 twice (after its Conflict), batch 2 once
  const std::map<std::string, Record> rows = rows_of(db, "t");
  EXPECT_EQ(rows.size(), 5U);
  EXPECT_FALSE(rows.contains(ids[1]));
  EXPECT_EQ(cell(rows.at(ids[0]), "c"), Value::text("mine"));
  EXPECT_EQ(cell(rows.at(ids[2]), "v"), Value::text("changed"));
  for (size_t i : {2U, 3U, 4U, 5U}) EXPECT_EQ(cell(rows.at(ids[i]), "c"), Value::text("d")) << i;
}

TEST(Backfill, FourConflictsInABatchEndTheBackfill) {
  TestDb db({people()}, with_pool(2048));  // two records a batch
  const std::vector<std::string> ids = insert_rows(db.db(), "t", 6);
  int commits = 0;
  HookGuard hook([&](Step step, std::string_view) {
    if (step != Step::BeforeBatchCommit) return;
    // Every attempt of the second batch (records 2 and 3) meets a change.
    if (++commits >= 2) update(db.db(), "t", ids[3], Record{{"v", Value::text(std::to_string(commits))}});
  });
  db.db().add_column("t", column("c", ColumnType::Text));
  std::optional<Error> error = error_of([&] { db.db().backfill_column("t", "c", Value::text("d")); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Conflict);
  EXPECT_EQ(commits, 5);
  const std::map<std::string, Record> rows = rows_of(db, "t");
  EXPECT_EQ(cell(rows.at(ids[0]), "c"), Value::text("d"));
  EXPECT_EQ(cell(rows.at(ids[1]), "c"), Value::text("d"));
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_TRUE(cell(rows.at(ids[i]), "c").is_null()) << i;
}

// Records larger than the KiB a batch counts on each: the batch is
// committed in parts instead of failing for staging memory.
TEST(Backfill, LargeRecordsAreCommittedInParts) {
  TestDb db({people()}, with_pool(8 * 1024));  // eight records a batch
  for (int i = 0; i < 12; ++i) insert(db.db(), "t", Record{{"v", Value::text(std::string(3000, 'a'))}});
  int commits = 0;
  HookGuard hook([&](Step step, std::string_view) { commits += step == Step::BeforeBatchCommit; });
  db.db().add_column("t", with_default(column("c", ColumnType::Int64, true), "4"));
  EXPECT_GT(commits, 2);
  for (const auto& [id, record] : rows_of(db, "t")) EXPECT_EQ(cell(record, "c"), Value::int64(4)) << id;
}

TEST(Backfill, NullValueWritesNothing) {
  TestDb db({people()});
  insert_rows(db.db(), "t", 3);
  db.db().add_column("t", column("c", ColumnType::Text));
  const uint64_t version = committed(db);
  int commits = 0;
  HookGuard hook([&](Step, std::string_view) { ++commits; });
  db.db().backfill_column("t", "c", Value::null());
  EXPECT_EQ(committed(db), version);
  EXPECT_EQ(commits, 0);
}

// Writer threads store their own values into the new column and delete
// records while the default is filled in; every value a writer committed
// survives.
TEST(Backfill, ConcurrentWritersKeepTheirValues) {
  TestDb db({people()}, with_pool(64 * 1024));
  const int kRows = 3000;
  const std::vector<std::string> ids = insert_rows(db.db(), "t", kRows);
  std::atomic<bool> published{false};
  std::atomic<bool> done{false};
  HookGuard hook([&](Step step, std::string_view) {
    if (step == Step::AfterFirstPublication) published = true;
  });

  constexpr int kWriters = 2;
  std::vector<std::map<std::string, std::string>> written(kWriters);
  std::vector<std::set<std::string>> deleted(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!published) std::this_thread::yield();
      // Each writer owns every other record and writes one, picked at
      // random, about every millisecond: enough to meet the batches, not
      // so much that a batch keeps conflicting four times in a row.
      std::mt19937 random(static_cast<unsigned>(w));
      std::uniform_int_distribution<int> pick(0, kRows / kWriters - 1);
      for (int n = 1; !done; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int i = pick(random) * kWriters + w;
        if (written[w].contains(ids[static_cast<size_t>(i)]) || deleted[w].contains(ids[static_cast<size_t>(i)])) {
          continue;
        }
        const std::string& id = ids[static_cast<size_t>(i)];
        try {
          if (n % 7 == 0) {
            remove(db.db(), "t", id);
            deleted[w].insert(id);
          } else {
            const std::string value = "w" + std::to_string(w) + "-" + std::to_string(n);
            update(db.db(), "t", id, Record{{"c", Value::text(value)}});
            written[w][id] = value;
          }
        } catch (const Error& e) {
          ASSERT_EQ(e.kind(), ErrorKind::Conflict) << e.display();
        }
      }
    });
  }
  std::optional<Error> error =
      error_of([&] { db.db().add_column("t", with_default(column("c", ColumnType::Text, true), "\"d\"")); });
  done = true;
  published = true;
  for (std::thread& writer : writers) writer.join();
  ASSERT_FALSE(error.has_value()) << error->display();

  const std::map<std::string, Record> rows = rows_of(db, "t");
  size_t kept = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (const std::string& id : deleted[w]) EXPECT_FALSE(rows.contains(id)) << id;
    for (const auto& [id, value] : written[w]) {
      ASSERT_TRUE(rows.contains(id)) << id;
      EXPECT_EQ(cell(rows.at(id), "c"), Value::text(value)) << id;
      ++kept;
    }
  }
  EXPECT_GT(kept, 0U);
  for (const auto& [id, record] : rows) EXPECT_FALSE(cell(record, "c").is_null()) << id;
  EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
}

// ---------------------------------------------------------------------------
// The lookup

TEST(IdsNeedingFillIn, ListsRecordsLackingAValueAcrossLayers) {
  TestDb db({table("t", {column("v", ColumnType::Text), column("c", ColumnType::Int64)})});
  // In a paged layer: a value, a NULL, no column, and a value later deleted.
  const std::string has = insert(db.db(), "t", Record{{"c", Value::int64(1)}});
  const std::string null = insert(db.db(), "t", Record{{"v", Value::text("a")}, {"c", Value::null()}});
  const std::string absent = insert(db.db(), "t", Record{{"v", Value::text("b")}});
  const std::string gone = insert(db.db(), "t", Record{{"v", Value::text("c")}});
  db.db().checkpoint();
  // In the live delta: a deletion, a record that gains a value and one that
  // loses it.
  remove(db.db(), "t", gone);
  update(db.db(), "t", absent, Record{{"c", Value::int64(5)}});
  update(db.db(), "t", has, Record{{"c", Value::null()}});
  const std::string fresh = insert(db.db(), "t", Record{{"v", Value::text("d")}});

  std::vector<std::string> expected = {has, null, fresh};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(needing(db, "t", "c", 10), expected);
  EXPECT_EQ(needing(db, "t", "c", 1), std::vector<std::string>{expected[0]});
  EXPECT_EQ(needing(db, "t", "c", 10, expected[0]), (std::vector<std::string>{expected[1], expected[2]}));
  EXPECT_EQ(needing(db, "t", "c", 10, expected[2]), std::vector<std::string>{});
  // A column no record holds.
  EXPECT_EQ(needing(db, "t", "zz", 10).size(), 4U);
}

// A record written to the new table after its earlier namesake was dropped
// is a row: the NOT NULL column without a default is still refused.
TEST(AddColumn, NotNullWithoutDefaultRefusedForARowOfTheRecreatedTable) {
  TestDb db({people()});
  insert_rows(db.db(), "t", 3);
  db.db().checkpoint();
  db.db().drop_table("t");
  db.db().create_table(people());
  insert_rows(db.db(), "t", 1);
  std::optional<Error> error = error_of([&] { db.db().add_column("t", column("z", ColumnType::Int64, true)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::SchemaViolation);
  EXPECT_EQ(column_of(db.db(), "t", "z"), nullptr);
}

// Records of an earlier table of the same name, still in the paged layers,
// are no rows of the new table: a NOT NULL column with a default is added
// to the new table without finding them again and again.
TEST(IdsNeedingFillIn, SkipsRecordsOfAnEarlierTableOfTheName) {
  TestDb db({people()});
  insert_rows(db.db(), "t", 3);
  db.db().checkpoint();
  db.db().drop_table("t");
  db.db().create_table(people());
  const std::string id = insert_rows(db.db(), "t", 1).front();
  EXPECT_EQ(needing(db, "t", "c", 10), std::vector<std::string>{id});
  db.db().add_column("t", with_default(column("c", ColumnType::Int64, true), "3"));
  EXPECT_FALSE(column_of(db.db(), "t", "c")->nullable);
  const std::map<std::string, Record> rows = rows_of(db, "t");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(cell(rows.at(id), "c"), Value::int64(3));
}

}  // namespace add_column_test
}  // namespace
}  // namespace vorlakdb::db
