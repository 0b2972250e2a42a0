// A process killed at each named step of a compaction: the reopened database
// holds every acknowledged row (also those the killed process committed just
// before, still only in its WAL), the blobs they reference, index lookups
// that agree with the rows, and it takes commits and compactions again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/shared.h"
#include "maintain/rewrite.h"
#include "platform/power_loss.h"
#include "support/db_fixture.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::maintain {
namespace {
namespace compaction_crash_test {

// Holds the expected value of one record; the defaulted == compares both fields, so a test fails
// if either the tag or the data read back differs.
struct Row {
  std::string tag;
  std::string data;  // a blob when long
  bool operator==(const Row&) const = default;
};
using Rows = std::map<std::string, Row>;

std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {testing::column("tag", ColumnType::Text), testing::column("data", ColumnType::Blob)},
                         {"tag"})};
}

db::DbOptions options() {
  db::DbOptions o;
  o.durability = db::Durability::Safe;
  // With a 64-byte threshold, the 90-, 80-, 100- and 120-byte data values used below exceed it and
  // the 10-byte ones do not, so both stored forms are exercised.
  o.blob_threshold_bytes = 64;
  return o;
}

void put(db::Db& db, Rows& rows, const std::string& id, const Row& row) {
  db::Txn txn = db.begin();
  // The tracked map decides insert versus update. The map is changed only after commit returns, so
  // it holds only acknowledged rows.
  if (rows.contains(id)) {
    txn.update("t", id, db::Record{{"tag", Value::text(row.tag)}, {"data", Value::blob(row.data)}});
  } else {
    txn.insert_record("t", db::Record{{"id", Value::text(id)}, {"tag", Value::text(row.tag)},
                                      {"data", Value::blob(row.data)}});
  }
  std::move(txn).commit();
  rows[id] = row;
}

void remove(db::Db& db, Rows& rows, const std::string& id) {
  db::Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("t", id));
  std::move(txn).commit();
  rows.erase(id);
}

Row row_for(int i, int round) {
  // The tag cycles with the round, e.g. i=5, round 2 gives (5+2)%4=3, "g3". Even ids get 90 bytes
  // and odd ids get 10, filled with 'a'+round, so round 2 writes 'c's.
  const std::string tag = "g" + std::to_string((i + round) % 4);
  return Row{tag, std::string(i % 2 == 0 ? 90 : 10, static_cast<char>('a' + round))};
}

// Several segments of updated, deleted and blob-holding rows.
Rows fill(testing::TestDb& t) {
  Rows rows;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 24; ++i) put(t.db(), rows, "r" + std::to_string(i), row_for(i, round));
    // Three rounds, each followed by a checkpoint, leave several segments of superseded versions.
    // The deletes then hit i=0,5,10,15,20.
    t.db().checkpoint();
  }
  for (int i = 0; i < 24; i += 5) remove(t.db(), rows, "r" + std::to_string(i));
  return rows;
}

// The rows the killed process commits before its compaction.
void late_commits(db::Db& db, Rows& rows) {
  put(db, rows, "late1", Row{"g9", std::string(120, 'L')});
  put(db, rows, "r1", Row{"g9", std::string(80, 'M')});
  // r2 survives fill because 2 is not a multiple of 5, so the ASSERT on delete_record holds.
  remove(db, rows, "r2");
}

Rows read_rows(db::Db& db) {
  Rows out;
  const db::Snapshot snapshot = db.snapshot();
  std::vector<db::RecordRow> batch;
  std::optional<std::string> after;
  for (;;) {
    // Each call continues after the last key of the previous batch. An empty batch marks the end.
    db.scan_batch_at(snapshot, "t", after, batch);
    if (batch.empty()) return out;
    for (const db::RecordRow& row : batch) {
      out[row.first] = Row{row.second.at("tag").as_text(), row.second.at("data").as_blob()};
    }
    after = batch.back().first;
  }
}

void expect_lookups_agree(db::Db& db, const Rows& rows) {
  std::map<std::string, std::set<std::string>> by_tag;
  for (const auto& [id, row] : rows) by_tag[row.tag].insert(id);
  // g9 appears only in the late commits, so this lookup checks rows that were only in the killed
  // process's WAL.
  for (const char* tag : {"g0", "g1", "g2", "g3", "g9"}) {
    std::set<std::string> found;
    for (const db::RecordRow& hit : db.find_eq_unbudgeted("t", "tag", Value::text(tag))) found.insert(hit.first);
    EXPECT_EQ(found, by_tag[tag]) << tag;
  }
}

TEST(CompactionCrash, KilledAtEachStepReopensWithEveryAcknowledgedRow) {
  for (std::string_view step : kRewriteSteps) {
    SCOPED_TRACE(std::string(step));
    testing::TestDb t(tables(), options());
    Rows rows = fill(t);
    t.close();
    // The expected rows are built in the parent because the child's updates to rows stay in the
    // child's address space after fork.
    Rows expected = rows;
    expected["late1"] = Row{"g9", std::string(120, 'L')};
    expected["r1"] = Row{"g9", std::string(80, 'M')};
    expected.erase("r2");

    // Flushing stdio before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        db::OpenedDb opened = db::open_with(t.path(), options());
        late_commits(opened.db, rows);
        // The child is meant to die by SIGKILL at the armed step. Exit code 2 (exception) or 3
        // (compaction finished) fails the check on the status below.
        platform::CrashPoints::kill_at(step);
        opened.db.compact();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Reopening runs recovery over whatever the killed compaction left on disk.
    t.reopen(options());
    EXPECT_EQ(read_rows(t.db()), expected);
    expect_lookups_agree(t.db(), expected);
    // The database takes commits and compactions again, and keeps them.
    put(t.db(), expected, "after", Row{"g0", std::string(100, 'Z')});
    t.db().compact();
    t.reopen(options());
    EXPECT_EQ(read_rows(t.db()), expected);
    expect_lookups_agree(t.db(), expected);
  }
}

}  // namespace compaction_crash_test
}  // namespace
}  // namespace vorlakdb::maintain
