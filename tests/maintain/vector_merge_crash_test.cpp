// A process killed at each named step of a vector run merge, while it also
// commits: the reopened database holds every acknowledged vector, its
// index answers queries exactly, deleted ids stay gone, and it merges and
// takes commits again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/open.h"
#include "db/shared.h"
#include "maintain/vector_merge.h"
#include "platform/power_loss.h"
#include "support/db_fixture.h"
#include "txn/snapshot.h"
#include "txn/txn.h"

namespace vorlakdb::maintain {
namespace {
namespace vector_merge_crash_test {

using Vec = std::vector<float>;
using Vectors = std::map<std::string, Vec>;
constexpr int kDim = 3;
const db::IndexKey kKey{"v", "e"};

std::vector<schema::TableSchema> tables() {
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = kDim;
  schema::TableSchema t = testing::table("v", {e});
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 8;
  def.ef_construction = 64;
  t.vector_indexes = {def};
  return {t};
}

db::DbOptions options() {
  db::DbOptions o;
  o.durability = db::Durability::Safe;
  return o;
}

Vec vec_for(uint32_t seed) {
  Vec v(kDim);
  for (int d = 0; d < kDim; ++d) {
    seed = seed * 1103515245u + 12345u;
    v[d] = static_cast<float>((seed >> 8) % 2000) / 100.0f - 10.0f;
  }
  return v;
}

void put(db::Db& db, Vectors& live, const std::string& id, const Vec& v) {
  db::Txn txn = db.begin();
  if (live.contains(id)) {
    txn.update("v", id, db::Record{{"e", Value::vector(v)}});
  } else {
    txn.insert_record("v", db::Record{{"id", Value::text(id)}, {"e", Value::vector(v)}});
  }
  std::move(txn).commit();
  live[id] = v;
}

void remove(db::Db& db, Vectors& live, const std::string& id) {
  db::Txn txn = db.begin();
  if (!txn.delete_record("v", id)) throw std::runtime_error("missing " + id);
  std::move(txn).commit();
  live.erase(id);
}

// Every live id found by its own vector at distance 0, the nearest ids of
// a few queries exact, and no other id anywhere.
void expect_index_matches(db::Shared& shared, const Vectors& live) {
  auto state = shared.state.read();
  const search::VecIdx& index = state->vector.at(kKey);
  std::set<std::string> found;
  for (const auto& h : index.search_raw(vec_for(1), live.size() + 50, 400)) found.insert(h.id);
  std::set<std::string> expected;
  for (const auto& [id, v] : live) expected.insert(id);
  EXPECT_EQ(found, expected);
  for (const auto& [id, v] : live) {
    const auto self = index.search_raw(v, 1, 400);
    EXPECT_TRUE(!self.empty() && self[0].id == id && self[0].distance == 0.0f) << id;
  }
}

// The commits the killed process makes while it merges, in order: a
// deletion of an id of the first run, then puts of new ids and updates of
// ids of the third run.
struct Op {
  bool put;
  std::string id;
  uint32_t seed;
};
std::vector<Op> late_ops() {
  std::vector<Op> ops{{false, "r0_9", 0}};
  for (int i = 0; i < 40; ++i) {
    ops.push_back({true, i % 2 == 0 ? "late" + std::to_string(i) : "r2_" + std::to_string(i % 30),
                   static_cast<uint32_t>(70000 + i)});
  }
  return ops;
}

void apply(Vectors& live, const Op& op) {
  if (op.put) {
    live[op.id] = vec_for(op.seed);
  } else {
    live.erase(op.id);
  }
}

Vectors read_rows(db::Db& db) {
  Vectors out;
  const db::Snapshot snapshot = db.snapshot();
  std::vector<db::RecordRow> batch;
  std::optional<std::string> after;
  for (;;) {
    db.scan_batch_at(snapshot, "v", after, batch);
    if (batch.empty()) return out;
    for (const db::RecordRow& row : batch) out[row.first] = row.second.at("e").as_vector();
    after = batch.back().first;
  }
}

// Four runs, one per close; no open saw more than three, so none merged.
Vectors make_runs(testing::TestDb& t) {
  Vectors live;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 30; ++i) put(t.db(), live, "r" + std::to_string(r) + "_" + std::to_string(i), vec_for(r * 1000 + i));
    if (r > 0) remove(t.db(), live, "r" + std::to_string(r - 1) + "_3");
    t.close();
    if (r < 3) t.reopen(options());
  }
  return live;
}

TEST(VectorMergeCrash, KilledAtEachStepReopensWithEveryAcknowledgedVector) {
  for (std::string_view step : kVectorMergeSteps) {
    SCOPED_TRACE(std::string(step));
    testing::TestDb t(tables(), options());
    Vectors live = make_runs(t);

    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      try {
        platform::CrashPoints::kill_at(step);
        db::OpenedDb opened = db::open_with(t.path(), options());
        // Commits race with the merge the open scheduled; each is reported
        // once acknowledged.
        Vectors mine = live;
        for (const Op& op : late_ops()) {
          if (op.put) {
            put(opened.db, mine, op.id, vec_for(op.seed));
          } else {
            remove(opened.db, mine, op.id);
          }
          if (::write(acks[1], "+", 1) != 1) ::_exit(4);
        }
        for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(3);
    }
    ::close(acks[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::string reported;
    char buf[4096];
    for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<size_t>(n));
    ::close(acks[0]);
    // Every acknowledged commit is kept; the one in flight at the kill
    // may be kept too.
    const std::vector<Op> ops = late_ops();
    for (size_t i = 0; i < reported.size() && i < ops.size(); ++i) apply(live, ops[i]);
    Vectors with_next = live;
    if (reported.size() < ops.size()) apply(with_next, ops[reported.size()]);
    t.reopen(options());
    const Vectors rows = read_rows(t.db());
    ASSERT_TRUE(rows == live || rows == with_next) << reported.size() << " acknowledged";
    live = rows;
    expect_index_matches(*t.shared(), live);
    // It merges and takes commits again, and keeps them.
    for (int i = 0; i < 2000 && t.shared()->vector_merge_scheduled.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    put(t.db(), live, "after", vec_for(99));
    expect_index_matches(*t.shared(), live);
    t.reopen(options());
    expect_index_matches(*t.shared(), live);
  }
}

}  // namespace vector_merge_crash_test
}  // namespace
}  // namespace vorlakdb::maintain
