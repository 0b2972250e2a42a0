// Journalled schema changes: the ddl.json byte form, the refusals before
// the journal is written, every failure path with its write fence and what a
// reopen then makes of the change, the open's recovery of a journal it
// finds, and a child process killed (or cut off the power) at each step of
// the journal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/open.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "platform/power_loss.h"
#include "schema/ddl.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/reads.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace ddl_journal_test {

using platform::FaultInjector;
using platform::Op;
using testing::column;
using testing::error_of;
using testing::TestDb;

// id -> column -> text value, every column but the id.
using Rows = std::map<std::string, std::map<std::string, std::string>>;

DbOptions safe() {
  DbOptions options;
  options.durability = Durability::Safe;
  return options;
}

std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("v", ColumnType::Text), column("w", ColumnType::Text)}, {"v"})};
}

// Nothing for a table the catalog does not name.
Rows rows_of(Shared& shared, std::string_view table) {
  Rows rows;
  if (shared.state.read()->catalog.table(table) == nullptr) return rows;
  for (const RecordRow& row : reads::shared_scan_at(shared, table, UINT64_MAX)) {
    for (const auto& [name, value] : row.second) {
      if (name != "id" && !value.is_null()) rows[row.first][name] = value.as_text();
    }
  }
  return rows;
}

// Three rows of t, one of them updated after a checkpoint, so that the
// rewrite has segments and a WAL to work through.
Rows fill(Db& db) {
  Rows rows;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "r" + std::to_string(i);
    Txn txn = db.begin();
    txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text("v" + std::to_string(i))},
                                  {"w", Value::text("w" + std::to_string(i))}});
    std::move(txn).commit();
    rows[id] = {{"v", "v" + std::to_string(i)}, {"w", "w" + std::to_string(i)}};
  }
  db.checkpoint();
  Txn txn = db.begin();
  txn.update("t", "r1", Record{{"v", Value::text("changed")}});
  std::move(txn).commit();
  rows["r1"]["v"] = "changed";
  return rows;
}

std::optional<std::string> fence_of(Shared& shared) { return *shared.write_fence.lock(); }

std::string journal_path(const TestDb& t) { return durable::join(t.path(), ddl::kDdlFileName); }

const ddl::DdlIntent kRenameTable{ddl::RenameTable{"t", "u"}};

// What the rename of t to u leaves: the rows under u, the index following
// them.
void expect_renamed(TestDb& t, const Rows& rows) {
  Shared& shared = *t.shared();
  EXPECT_TRUE(t.db().table_schema("u").has_value());
  EXPECT_FALSE(t.db().table_schema("t").has_value());
  EXPECT_EQ(rows_of(shared, "u"), rows);
  EXPECT_TRUE(rows_of(shared, "t").empty());
  std::vector<RecordRow> found = t.db().find_eq_unbudgeted("u", "v", Value::text("changed"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, "r1");
}

void expect_not_renamed(TestDb& t, const Rows& rows) {
  EXPECT_TRUE(t.db().table_schema("t").has_value());
  EXPECT_FALSE(t.db().table_schema("u").has_value());
  EXPECT_EQ(rows_of(*t.shared(), "t"), rows);
  EXPECT_EQ(t.db().find_eq_unbudgeted("t", "v", Value::text("changed")).size(), 1u);
}

// ---------------------------------------------------------------------------
// The journal's byte form

TEST(DdlJournal, ByteForm) {
  struct Case {
    ddl::DdlIntent intent;
    std::string text;
  };
  schema::Column added = column("c", ColumnType::Int64, /*not_null=*/true);
  const std::vector<Case> cases = {
      {kRenameTable, "{\n  \"op\": \"RenameTable\",\n  \"table\": \"t\",\n  \"to\": \"u\"\n}"},
      {ddl::DdlIntent{ddl::RenameColumn{"t", "v", "x"}},
       "{\n  \"op\": \"RenameColumn\",\n  \"table\": \"t\",\n  \"column\": \"v\",\n  \"to\": \"x\"\n}"},
      {ddl::DdlIntent{ddl::DropColumn{"t", "w"}},
       "{\n  \"op\": \"DropColumn\",\n  \"table\": \"t\",\n  \"column\": \"w\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.intent.to_json(), c.text);
    EXPECT_EQ(ddl::DdlIntent::parse(c.text), c.intent);
  }

  // An added column is its catalog object, one level deeper.
  const ddl::DdlIntent add{ddl::AddColumn{"t", added, true}};
  const std::string text = add.to_json();
  ASSERT_TRUE(text.starts_with("{\n  \"op\": \"AddColumn\",\n  \"table\": \"t\",\n  \"column\": {\n    \"name\": \"c\","))
      << text;
  EXPECT_TRUE(text.ends_with("\n  },\n  \"not_null\": true\n}")) << text;
  EXPECT_EQ(ddl::DdlIntent::parse(text), add);
}

// The journal a failed application leaves is the intent's text, byte for
// byte, and the next open carries it out.
TEST(DdlJournal, FailedApplicationLeavesTheJournalForTheNextOpen) {
  TestDb t(tables(), safe());
  const Rows rows = fill(t.db());
  // The journal's rename is the first; the rewrite's first publication
  // renames next.
  FaultInjector::fail_from(Op::Rename, 2, EIO);
  std::optional<Error> error = error_of([&] { t.db().run_ddl_intent(kRenameTable); });
  FaultInjector::reset();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  EXPECT_EQ(fence_of(*t.shared()), "DDL application failed with a durable pending intent: " + error->display());
  EXPECT_EQ(testing::read_file(journal_path(t)), kRenameTable.to_json());
  // Every write refuses with the fence until the reopen.
  std::optional<Error> refused = error_of([&] { testing::put_text(t.db(), "t", "late", "x"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::CommitUnknown);

  t.reopen(safe());
  EXPECT_FALSE(testing::file_exists(journal_path(t)));
  expect_renamed(t, rows);
  EXPECT_FALSE(fence_of(*t.shared()).has_value());
}

// ---------------------------------------------------------------------------
// Refusals before the journal is written

TEST(DdlJournal, RefusalsBeforeTheJournal) {
  TestDb t(tables(), safe());
  const Rows rows = fill(t.db());

  // An unreadable journal is reported as it is, without a fence.
  testing::write_file(journal_path(t), "{\"op\": \"Nothing\"}");
  std::optional<Error> error = error_of([&] { t.db().run_ddl_intent(kRenameTable); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Corrupt);
  EXPECT_TRUE(error->text().starts_with("invalid ddl.json: ")) << error->text();
  EXPECT_FALSE(fence_of(*t.shared()).has_value());

  // A pending intent: refused, fenced with its text, left untouched.
  const ddl::DdlIntent pending{ddl::DropColumn{"t", "w"}};
  testing::write_file(journal_path(t), pending.to_json());
  error = error_of([&] { t.db().run_ddl_intent(kRenameTable); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::CommitUnknown);
  EXPECT_EQ(error->text(), "a previous DDL intent is still pending; reopen the database to recover it");
  EXPECT_EQ(fence_of(*t.shared()),
            "pending DDL must be recovered before another schema change: ALTER TABLE t DROP COLUMN w");
  EXPECT_EQ(testing::read_file(journal_path(t)), pending.to_json());
  expect_not_renamed(t, rows);

  // With the fence set, the fence answers before the journal is read.
  testing::write_file(journal_path(t), "not json");
  error = error_of([&] { t.db().run_ddl_intent(kRenameTable); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::CommitUnknown);
  EXPECT_EQ(error->text(), std::string(maintenance::kFencedPrefix) +
                               "pending DDL must be recovered before another schema change: ALTER TABLE t "
                               "DROP COLUMN w");
  EXPECT_EQ(testing::read_file(journal_path(t)), "not json");

  // The reopen carries the pending drop out.
  testing::write_file(journal_path(t), pending.to_json());
  t.reopen(safe());
  EXPECT_FALSE(testing::file_exists(journal_path(t)));
  Rows dropped = rows;
  for (auto& [id, columns] : dropped) columns.erase("w");
  EXPECT_EQ(rows_of(*t.shared(), "t"), dropped);
  EXPECT_EQ(t.db().table_schema("t")->columns.size(), 1u);
}

// ---------------------------------------------------------------------------
// Failures while writing the journal and clearing it

TEST(DdlJournal, FailurePaths) {
  const std::string no_fence;
  struct Case {
    const char* what;
    Op op;
    uint64_t nth;
    bool fail_later_calls;
    // Empty: no fence is expected.
    std::string fence_prefix;
    bool journal_after;
    bool done_after_reopen;
  };
  const std::vector<Case> cases = {
      {"writing ddl.json.tmp", Op::Write, 1, false, no_fence, false, false},
      {"syncing ddl.json.tmp", Op::Fsync, 1, false, no_fence, false, false},
      {"renaming to ddl.json", Op::Rename, 1, false, no_fence, false, false},
      {"syncing the directory after the rename", Op::Fsync, 2, false,
       "DDL intent may have been published despite a sync failure; reopen to recover: ", true, true},
      // Every later removal fails: the rewrite's own cleanup is not an error
      // of the change, the journal's removal is.
      {"removing ddl.json", Op::Unlink, 1, true, "DDL completed but intent cleanup was uncertain: ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDb t(tables(), safe());
    const Rows rows = fill(t.db());
    if (c.fail_later_calls) {
      FaultInjector::fail_from(c.op, c.nth, EIO);
    } else {
      FaultInjector::fail_nth(c.op, c.nth, EIO);
    }
    std::optional<Error> error = error_of([&] { t.db().run_ddl_intent(kRenameTable); });
    FaultInjector::reset();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(error->io_error().code(), EIO);
    if (c.fence_prefix.empty()) {
      EXPECT_FALSE(fence_of(*t.shared()).has_value()) << *fence_of(*t.shared());
    } else {
      EXPECT_EQ(fence_of(*t.shared()), c.fence_prefix + error->display());
    }
    EXPECT_EQ(testing::file_exists(journal_path(t)), c.journal_after);

    if (c.fence_prefix.empty()) {
      // Nothing happened, and the next change goes through, writing the
      // temporary file left behind anew.
      expect_not_renamed(t, rows);
      t.db().run_ddl_intent(kRenameTable);
      EXPECT_FALSE(testing::file_exists(journal_path(t)));
      expect_renamed(t, rows);
      continue;
    }
    t.reopen(safe());
    EXPECT_FALSE(testing::file_exists(journal_path(t)));
    if (c.done_after_reopen) expect_renamed(t, rows);
  }
}

// ---------------------------------------------------------------------------
// The open's recovery

TEST(DdlJournal, OpenFinishesAPendingChange) {
  TestDb t(tables(), safe());
  Rows rows = fill(t.db());
  t.close();

  // A read-only open neither reads nor carries out the journal.
  testing::write_file(journal_path(t), kRenameTable.to_json());
  DbOptions read_only;
  read_only.read_only = true;
  t.reopen(read_only);
  expect_not_renamed(t, rows);
  t.close();
  EXPECT_EQ(testing::read_file(journal_path(t)), kRenameTable.to_json());

  // The writable open renames, rebuilds the index under the new name and
  // removes index files of the old one.
  t.reopen(safe());
  EXPECT_FALSE(testing::file_exists(journal_path(t)));
  expect_renamed(t, rows);
  for (const std::string& name : testing::list_dir(indexes_dir(t.path()))) {
    EXPECT_FALSE(name.starts_with(index_stem("t", "v"))) << name;
  }
  // The handle takes writes, and the change stays done after another open.
  testing::put_text(t.db(), "u", "r9", "nine");
  rows["r9"]["v"] = "nine";
  t.reopen(safe());
  expect_renamed(t, rows);

  // Carried out a second time (a crash after the change and before the
  // journal's removal), the intent changes nothing.
  t.close();
  testing::write_file(journal_path(t), kRenameTable.to_json());
  t.reopen(safe());
  EXPECT_FALSE(testing::file_exists(journal_path(t)));
  expect_renamed(t, rows);
}

TEST(DdlJournal, OpenFailsAndKeepsTheJournalWhenTheChangeFails) {
  TestDb t(tables(), safe());
  const Rows rows = fill(t.db());
  t.close();
  testing::write_file(journal_path(t), kRenameTable.to_json());
  // The rewrite cannot publish anything.
  FaultInjector::fail_from(Op::Rename, 1, EIO);
  std::optional<Error> error = error_of([&] { t.reopen(safe()); });
  FaultInjector::reset();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::Io);
  EXPECT_EQ(testing::read_file(journal_path(t)), kRenameTable.to_json());

  t.reopen(safe());
  EXPECT_FALSE(testing::file_exists(journal_path(t)));
  expect_renamed(t, rows);
}

// ---------------------------------------------------------------------------
// A process killed at each step of the journal

struct StepCase {
  const char* step;
  bool done;
};
const std::vector<StepCase> kSteps = {
    {"ddl.after_tmp_written", false},
    {"ddl.after_rename", true},
    {"ddl.after_apply", true},
    {"ddl.after_clear", true},
};

// In a forked child: opens the database, arms the kill and runs the change;
// reaching the end is a failure (status 3), an error status 2.
[[noreturn]] void child_run_killed(const std::string& path, const char* step) {
  try {
    OpenedDb opened = open_with(path, safe());
    platform::CrashPoints::kill_at(step);
    opened.db.run_ddl_intent(kRenameTable);
  } catch (...) {
    ::_exit(2);
  }
  ::_exit(3);
}

TEST(DdlJournal, KilledAtEachStep) {
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(c.step);
    TestDb t(tables(), safe());
    const Rows rows = fill(t.db());
    t.close();

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_run_killed(t.path(), c.step);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    t.reopen(safe());
    EXPECT_FALSE(testing::file_exists(journal_path(t)));
    if (c.done) {
      expect_renamed(t, rows);
    } else {
      expect_not_renamed(t, rows);
    }
    // Either way the database takes the next change.
    t.db().run_ddl_intent(ddl::DdlIntent{ddl::DropColumn{c.done ? "u" : "t", "w"}});
    t.reopen(safe());
    EXPECT_FALSE(t.db().table_schema(c.done ? "u" : "t")->column("w"));
  }
}

// The power cut at each step and before each sync of the change: after the
// reopen the rename is done or not, never half, and the journal is gone. A
// row committed just before the change, with a WAL that fast durability
// leaves unsynced, is durable whenever the change is.
TEST(DdlJournal, PowerCutAtEachSync) {
  for (const Durability durability : {Durability::Safe, Durability::Fast}) {
    SCOPED_TRACE(durability == Durability::Safe ? "safe" : "fast");
    DbOptions options;
    options.durability = durability;
    testing::TempDir scratch;
    const std::string base = scratch.file("base");
    const std::string db_path = scratch.file("db");
    const std::string stash = scratch.file("stash");
    ASSERT_EQ(platform::mkdir_path(stash, 0777), 0);
    Rows rows;
    {
      TestDb t(tables(), safe());
      rows = fill(t.db());
      t.close();
      testing::copy_tree(t.path(), base);
    }
    Rows with_late = rows;
    with_late["late"]["v"] = "late";
    const testing::PowerCutHarness harness(stash);
    auto reset = [&] {
      testing::remove_tree(db_path);
      testing::copy_tree(base, db_path);
    };
    const testing::CutWorkload workload = [&](testing::CutReporter& reporter) {
      OpenedDb opened = open_with(db_path, options);
      testing::put_text(opened.db, "t", "late", "late");
      reporter.report("S 1");
      opened.db.run_ddl_intent(kRenameTable);
      reporter.report("A 1");
    };
    auto check = [&](const testing::CutRun& run) {
      ASSERT_TRUE(run.cut) << run.failure;
      OpenedDb opened = open_with(db_path, safe());
      Shared& shared = *opened.db.shared();
      EXPECT_FALSE(testing::file_exists(durable::join(db_path, ddl::kDdlFileName)));
      const bool renamed = opened.db.table_schema("u").has_value();
      EXPECT_NE(renamed, opened.db.table_schema("t").has_value());
      const Rows found = rows_of(shared, renamed ? "u" : "t");
      // "S 1" comes after the commit of the late row was acknowledged, "A 1"
      // after the change returned. The WAL is synced before the journal is
      // written, so a change that is done after the reopen (carried out
      // from its journal or not) never comes without that earlier commit.
      const testing::StepProgress progress = testing::step_progress(run);
      if (progress.finished == 1 || renamed || (progress.started == 1 && durability == Durability::Safe)) {
        EXPECT_EQ(found, with_late) << run.reason;
      } else {
        EXPECT_TRUE(found == rows || found == with_late) << run.reason;
      }
      EXPECT_TRUE(rows_of(shared, renamed ? "t" : "u").empty());
      EXPECT_EQ(opened.db.find_eq_unbudgeted(renamed ? "u" : "t", "v", Value::text("changed")).size(), 1u);
      if (testing::step_progress(run).finished == 1) {
        EXPECT_TRUE(renamed) << run.reason;
      }
    };

    for (const StepCase& c : kSteps) {
      SCOPED_TRACE(c.step);
      reset();
      testing::PowerCut cut;
      cut.at_step = c.step;
      cut.tear = false;
      const testing::CutRun run = harness.run(cut, workload);
      EXPECT_TRUE(run.at_plan);
      check(run);
      if (::testing::Test::HasFailure()) return;
    }
    testing::for_each_sync_point(harness, testing::power_cut_seed("ddl journal"), reset, workload,
                                 [&](uint64_t, const testing::CutRun& run) { check(run); });
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace ddl_journal_test
}  // namespace
}  // namespace vorlakdb::db
