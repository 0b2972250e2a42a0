// The canonical segment rewrite failing after its manifest is published:
// nothing is undone, the new state is installed, writes are fenced with the
// failure's own message, and a reopen finds every row (and the secondary
// lookups) in the new state.
//
// Each fault is aimed by what the files show rather than by a call count
// written into the test: a probe runs the rewrite on a fresh database with
// call n of one kind failing, for n = 1, 2, ..., and keeps the first
// database where the failure came after a given step reached the disk (the
// manifest in place, the manifest's second copy refreshed, "primary.runs"
// naming the new base index).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "maintain/sync_checkpoint.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/maintenance_helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace rewrite_faults_test {

using testing::sync_checkpoint;

using ddl::Rewrite;
using platform::FaultInjector;
using platform::Op;
using testing::column;
using testing::error_of;
using testing::put_text;
using testing::set_text;
using testing::text_values_at;

using Rows = std::map<std::string, std::string>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---------------------------------------------------------------------------
// Steps of the publication, as the files show them

// The manifest in place names the rewrite's single segment (the database
// starts with more than one).
bool manifest_renamed(const std::string& path) {
  return manifest::Manifest::load(path).manifest.segments.size() == 1;
}

// ... and its second copy was refreshed from it: the manifest's publication
// is over.
bool manifest_published(const std::string& path) {
  return manifest_renamed(path) && read_file(durable::join(path, manifest::kManifestFile)) ==
                                       read_file(durable::join(path, manifest::kPreviousFile));
}

// "primary.runs" names the new base index and nothing else (the database
// starts with runs beside its base).
bool primary_runs_rewritten(const std::string& path) {
  const run_manifest::PrimaryRunManifest runs = run_manifest::PrimaryRunManifest::decode(
      read_file(durable::join(indexes_dir(path), run_manifest::kPrimaryRunsFile)));
  return runs.runs.size() == 1 && runs.runs[0].file == "primary.pidx";
}

// ... and after the manifest's publication.
bool primary_runs_published(const std::string& path) {
  return manifest_published(path) && primary_runs_rewritten(path);
}

// ---------------------------------------------------------------------------
// The database every probe starts from

std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("v", ColumnType::Text), column("k", ColumnType::Int64)}, {"v"})};
}

// Two segments, then updates, deletes and inserts left in the WAL.
Rows fill(testing::TestDb& t) {
  Db& db = t.db();
  Rows rows;
  for (int i = 0; i < 24; ++i) {
    const std::string id = "r" + std::to_string(100 + i);
    rows[id] = "g" + std::to_string(i % 4);
    put_text(db, "t", id, rows[id]);
  }
  sync_checkpoint(*t.shared());
  for (int i = 0; i < 24; i += 3) {
    const std::string id = "r" + std::to_string(100 + i);
    rows[id] = "h" + std::to_string(i % 2);
    set_text(db, "t", id, rows[id]);
  }
  sync_checkpoint(*t.shared());
  for (int i = 1; i < 24; i += 5) {
    const std::string id = "r" + std::to_string(100 + i);
    Txn txn = db.begin();
    EXPECT_TRUE(txn.delete_record("t", id));
    std::move(txn).commit();
    rows.erase(id);
  }
  put_text(db, "t", "late", "g1");
  rows["late"] = "g1";
  return rows;
}

// value -> ids, through the secondary index on t.v.
std::map<std::string, std::set<std::string>> lookups(Db& db, const Rows& rows) {
  std::map<std::string, std::set<std::string>> out;
  std::set<std::string> values;
  for (const auto& [id, v] : rows) values.insert(v);
  values.insert("absent");
  for (const std::string& v : values) {
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "v", Value::text(v))) out[v].insert(row.first);
  }
  return out;
}

std::map<std::string, std::set<std::string>> expected_lookups(const Rows& rows) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [id, v] : rows) out[v].insert(id);
  return out;
}

std::vector<std::string> columns_of(Db& db) {
  std::vector<std::string> names;
  const std::optional<schema::TableSchema> schema = db.table_schema("t");
  EXPECT_TRUE(schema.has_value());
  if (schema.has_value()) {
    for (const schema::Column& c : schema->columns) names.push_back(c.name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// The probe

struct Probe {
  std::unique_ptr<testing::TestDb> t;
  Rows rows;
  std::optional<Error> error;
};

// The first rewrite, over n = 1, 2, ..., whose failing call n of `op` came
// after `reached` holds on disk (the failure consumed and the step done).
// Fails the test when the rewrite runs out of calls of `op` first.
Probe first_failure_after(Op op, const std::function<bool(const std::string&)>& reached,
                          const Rewrite& rewrite) {
  for (uint64_t n = 1; n < 10000; ++n) {
    Probe probe;
    probe.t = std::make_unique<testing::TestDb>(tables(), testing::fast_options());
    probe.rows = fill(*probe.t);
    EXPECT_GT(manifest::Manifest::load(probe.t->path()).manifest.segments.size(), 1u);
    EXPECT_FALSE(primary_runs_rewritten(probe.t->path()));
    FaultInjector::fail_nth(op, n, EIO);
    probe.error = error_of([&] { Db::rewrite_segments_shared(*probe.t->shared(), rewrite); });
    const bool consumed = FaultInjector::calls(op) >= n;
    FaultInjector::reset();
    if (!consumed) {
      ADD_FAILURE() << "the rewrite made only " << n - 1 << " calls of the kind, none after the step";
      return probe;
    }
    if (reached(probe.t->path())) return probe;
  }
  ADD_FAILURE() << "no probe reached the step";
  return Probe{};
}

struct FaultCase {
  const char* name;
  Op op;
  bool (*reached)(const std::string&);
  Rewrite rewrite;
  ErrorKind kind;
  const char* fence_prefix;
  std::vector<std::string> columns_after;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RewriteFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { FaultInjector::reset(); }
};

TEST_P(RewriteFault, InstallsTheNewStateFencesWritesAndReopensWithEveryRow) {
  const FaultCase& c = GetParam();
  Probe probe = first_failure_after(c.op, c.reached, c.rewrite);
  ASSERT_TRUE(probe.t != nullptr);
  testing::TestDb& t = *probe.t;
  Db& db = t.db();

  ASSERT_TRUE(probe.error.has_value()) << "a failure after the publication is reported";
  EXPECT_EQ(probe.error->kind(), c.kind) << probe.error->display();
  const std::optional<std::string> fence = *t.shared()->write_fence.lock();
  ASSERT_TRUE(fence.has_value());
  EXPECT_TRUE(fence->starts_with(c.fence_prefix)) << *fence;

  // Installed: the new segment list and catalog, every row readable.
  EXPECT_EQ(t.shared()->state.read()->segments.size(), 1u);
  EXPECT_EQ(columns_of(db), c.columns_after);
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), probe.rows);

  // Fenced: no write is taken.
  const std::optional<Error> refused = error_of([&] { put_text(db, "t", "after", "x"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::CommitUnknown) << refused->display();
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), probe.rows);

  // Reopened: the new state, every row, the secondary lookups, and writes.
  t.reopen(testing::fast_options());
  Db& reopened = t.db();
  EXPECT_FALSE(t.shared()->write_fence.lock()->has_value());
  EXPECT_EQ(manifest::Manifest::load(t.path()).manifest.segments.size(), 1u);
  EXPECT_EQ(columns_of(reopened), c.columns_after);
  EXPECT_EQ(text_values_at(reopened, reopened.snapshot(), "t"), probe.rows);
  EXPECT_EQ(lookups(reopened, probe.rows), expected_lookups(probe.rows));
  put_text(reopened, "t", "after", "g1");
  probe.rows["after"] = "g1";
  EXPECT_EQ(lookups(reopened, probe.rows), expected_lookups(probe.rows));
  t.reopen(testing::fast_options());
  EXPECT_EQ(text_values_at(t.db(), t.db().snapshot(), "t"), probe.rows);
}

INSTANTIATE_TEST_SUITE_P(
    AfterPublication, RewriteFault,
    ::testing::Values(
        // The first sync after the manifest's rename: its directory's.
        FaultCase{"ManifestDirectorySync", Op::Fsync, &manifest_renamed, Rewrite::compact(), ErrorKind::CommitUnknown,
                  "compaction manifest was renamed into place, but syncing its directory failed: ",
                  {"v", "k"}},
        // The first rename after the manifest's publication: "primary.runs".
        FaultCase{"PrimaryRunsPublication", Op::Rename, &manifest_published, Rewrite::compact(), ErrorKind::Io,
                  "canonical rewrite published but primary index publication failed: ", {"v", "k"}},
        // The first rename after "primary.runs": inside the rebuild of the
        // secondary index a schema change needs.
        FaultCase{"DerivedIndexRebuild", Op::Rename, &primary_runs_published, Rewrite::rename_column("t", "k", "n"),
                  ErrorKind::Io, "canonical rewrite published but derived index rebuild failed: ", {"v", "n"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace rewrite_faults_test
}  // namespace
}  // namespace vorlakdb::db
