// A vector index through the life of a database: commits, the background
// publication of an explicit checkpoint, a segment rewrite, close (with a
// frozen generation left pending), reopen in both modes, a damaged run, and
// a process killed right after a commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/open.h"
#include "index/index_files.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb {
namespace {

using run_manifest::DerivedRunManifest;
using Ids = std::vector<std::string>;

schema::VectorIndexDef index_def() {
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 4;
  def.ef_construction = 16;
  return def;
}

schema::TableSchema vector_table() {
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = 2;
  schema::TableSchema t = testing::table("v", {e});
  t.vector_indexes = {index_def()};
  return t;
}

std::vector<float> at(float x) { return {x, 0.0f}; }

void put(db::Db& db, const std::string& id, float x) {
  db::Txn txn = db.begin();
  txn.insert_record("v", db::Record{{"id", Value::text(id)}, {"e", Value::vector(at(x))}});
  std::move(txn).commit();
}

void move_to(db::Db& db, const std::string& id, float x) {
  db::Txn txn = db.begin();
  txn.update("v", id, db::Record{{"e", Value::vector(at(x))}});
  std::move(txn).commit();
}

void erase(db::Db& db, const std::string& id) {
  db::Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record("v", id));
  std::move(txn).commit();
}

struct Seen {
  std::vector<std::string> run_files;
  size_t live_nodes = 0;
  Ids ids;  // sorted
};

Seen seen(const db::Db& db) {
  auto state = db.shared()->state.read();
  const search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
  Seen s;
  for (const auto& run : idx.mapped()) s.run_files.push_back(run->file_name());
  s.live_nodes = idx.live().node_count();
  for (const search::VectorHit& h : idx.search_raw(at(0), 1000, 1000)) s.ids.push_back(h.id);
  std::sort(s.ids.begin(), s.ids.end());
  return s;
}

std::string nearest(const db::Db& db, float x) {
  auto state = db.shared()->state.read();
  auto hits = state->vector.at(db::IndexKey{"v", "e"}).search_raw(at(x), 1, 64);
  return hits.empty() ? "" : hits[0].id;
}

std::set<std::string> vector_files(const std::string& db_path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(db::vectors_dir(db_path))) {
    names.insert(e.path().filename());
  }
  return names;
}

std::string base_name() { return std::filesystem::path(db::vidx_path("", "v", "e")).filename(); }

DerivedRunManifest manifest_of(const std::string& db_path) {
  return DerivedRunManifest::decode(testing::read_file(db::vidx_manifest_path(db_path, "v", "e")));
}

TEST(VectorLifecycle, SurvivesCheckpointCloseCompactionAndReopen) {
  testing::TestDb t({vector_table()});
  for (int i = 0; i < 10; ++i) put(t.db(), "k" + std::to_string(i), float(i));

  // The checkpoint's background publication writes the live graph as a run
  // and publishes the manifest listing it.
  t.db().checkpoint();
  Seen s = seen(t.db());
  ASSERT_EQ(s.run_files.size(), 1u);
  EXPECT_TRUE(s.run_files[0].ends_with(".vidx.run"));
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(manifest_of(t.path()).runs.size(), 1u);

  move_to(t.db(), "k3", 30.0f);  // replaces the run's copy
  erase(t.db(), "k5");
  put(t.db(), "n", 11.0f);
  const Ids expected{"k0", "k1", "k2", "k3", "k4", "k6", "k7", "k8", "k9", "n"};
  EXPECT_EQ(seen(t.db()).ids, expected);

  // Close writes the live graph as one more run; the next open loads both.
  t.reopen();
  s = seen(t.db());
  EXPECT_EQ(s.run_files.size(), 2u);
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(s.ids, expected);
  EXPECT_EQ(nearest(t.db(), 29), "k3");
  EXPECT_EQ(manifest_of(t.path()).generation, t.shared()->state.read()->committed_version);

  // A rewrite leaves one base file, published alone; older runs are gone.
  t.db().compact();
  s = seen(t.db());
  EXPECT_EQ(s.run_files, Ids{base_name()});
  EXPECT_EQ(s.ids, expected);
  EXPECT_EQ(vector_files(t.path()), (std::set<std::string>{base_name(), base_name() + ".runs"}));

  // A read-only open loads the same index and writes nothing.
  t.close();
  const std::set<std::string> files = vector_files(t.path());
  db::DbOptions ro;
  ro.read_only = true;
  t.reopen(ro);
  EXPECT_EQ(seen(t.db()).ids, expected);
  EXPECT_EQ(nearest(t.db(), 5.2f), "k6");  // k5 is deleted
  t.close();
  EXPECT_EQ(vector_files(t.path()), files);
}

TEST(VectorLifecycle, AFrozenGenerationPendingAtCloseIsKept) {
  // Without runs (its first file is the base file) and with one.
  for (bool with_run : {false, true}) {
    SCOPED_TRACE(with_run);
    testing::TestDb t({vector_table()});
    put(t.db(), "a", 1);
    if (with_run) {
      t.db().checkpoint();
      put(t.db(), "r", 9);
    }
    put(t.db(), "b", 2);
    put(t.db(), "c", 3);
    {
      // A publication that never completed leaves its frozen generation.
      auto state = t.shared()->state.write();
      search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
      ASSERT_NE(idx.freeze(state->committed_version, index_def()), nullptr);
    }
    erase(t.db(), "b");  // hidden in the frozen generation
    put(t.db(), "d", 4);
    move_to(t.db(), "c", 7);  // replaces the frozen copy
    const Ids expected = with_run ? Ids{"a", "c", "d", "r"} : Ids{"a", "c", "d"};
    EXPECT_EQ(seen(t.db()).ids, expected);

    t.reopen();
    Seen s = seen(t.db());
    EXPECT_EQ(s.ids, expected);
    EXPECT_EQ(nearest(t.db(), 2.1f), "a");
    EXPECT_EQ(nearest(t.db(), 6.9f), "c");
    EXPECT_EQ(s.live_nodes, 0u);
    ASSERT_EQ(s.run_files.size(), with_run ? 3u : 2u);
    if (!with_run) {
      EXPECT_EQ(s.run_files[0], base_name());
    }
    DerivedRunManifest m = manifest_of(t.path());
    EXPECT_EQ(m.runs.size(), s.run_files.size());
    EXPECT_EQ(m.generation, t.shared()->state.read()->committed_version);
  }
}

TEST(VectorLifecycle, ADamagedRunIsRebuiltFromTheRows) {
  testing::TestDb t({vector_table()});
  for (int i = 0; i < 5; ++i) put(t.db(), "k" + std::to_string(i), float(i));
  t.db().checkpoint();
  const std::string run = seen(t.db()).run_files.at(0);
  put(t.db(), "z", 20);
  t.close();

  const std::string path = db::vectors_dir(t.path()) + "/" + run;
  std::string bytes = testing::read_file(path);
  bytes[bytes.size() / 2] ^= 0x40;
  testing::write_file(path, bytes);

  t.reopen();
  Seen s = seen(t.db());
  EXPECT_EQ(s.ids, (Ids{"k0", "k1", "k2", "k3", "k4", "z"}));
  EXPECT_EQ(s.run_files, Ids{base_name()});
  EXPECT_FALSE(std::filesystem::exists(path));  // an orphan of the rebuilt index
}

// A child process commits under safe durability and is killed at once; the
// reopened database has the vector in its index.
TEST(VectorLifecycle, ACommitBeforeAKillIsInTheIndexAfterReopen) {
  testing::TestDb t({vector_table()});
  put(t.db(), "before", 1);
  t.db().checkpoint();
  t.close();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      db::OpenedDb opened = db::open_with(t.path(), db::DbOptions{});
      put(opened.db, "killed", 5);
      char ok = 1;
      if (::write(fds[1], &ok, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(fds[1]);
  char ack = 0;
  ASSERT_EQ(::read(fds[0], &ack, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  db::DbOptions ro;
  ro.read_only = true;
  t.reopen(ro);
  EXPECT_EQ(seen(t.db()).ids, (Ids{"before", "killed"}));
  t.reopen();
  EXPECT_EQ(seen(t.db()).ids, (Ids{"before", "killed"}));
  EXPECT_EQ(nearest(t.db(), 4), "killed");
}

}  // namespace
}  // namespace vorlakdb
