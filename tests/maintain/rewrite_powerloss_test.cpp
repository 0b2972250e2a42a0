// Power cuts during canonical segment rewrites: a child commits, compacts,
// commits, renames a table through a rewrite and compacts again, under the
// power-loss mode, and the power is cut before each of its syncs in turn.
// The database it starts from holds several segments with stale versions
// and tombstones, and a snapshot-free history.
//
// After each cut the parent reopens the database and checks that it holds
// exactly the content after some prefix of the steps (every step the child
// saw finish, since it commits with Safe durability), that the secondary
// index finds exactly the records holding each value, and that the database
// takes a commit and another rewrite.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/open.h"
#include "db/shared.h"
#include "maintain/sync_checkpoint.h"
#include "schema/ddl.h"
#include "support/db_fixture.h"
#include "support/maintenance_helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace rewrite_powerloss_test {

using testing::sync_checkpoint;

using testing::column;
using testing::CutReporter;
using testing::CutRun;
using testing::StepProgress;

// table -> id -> value of its text column "v".
using Content = std::map<std::string, std::map<std::string, std::string>>;

// One step of the child's workload. Only Commit steps carry changes; the other kinds are built
// with an empty list, so after_step applies nothing extra for them.
struct Step {
  enum class Kind : uint8_t { Commit, Compact, RenameUToW, Close };
  Kind kind = Kind::Commit;
  // Commits: (table, id, value); an empty value deletes.
  std::vector<std::tuple<std::string, std::string, std::string>> changes;
};

// Takes the content by value and returns the expected content after the step. A rename first moves
// every row of u to w, so any later change names w. Example: t{k0=g0} with change (t, k0, "")
// gives an empty t, which stays as an empty entry in the map.
Content after_step(Content content, const Step& step) {
  if (step.kind == Step::Kind::RenameUToW) {
    content["w"] = content["u"];
    content.erase("u");
  }
  for (const auto& [table, id, value] : step.changes) {
    if (value.empty()) {
      content[table].erase(id);
    } else {
      content[table][id] = value;
    }
  }
  return content;
}

// All changes of a step go into one transaction, so a step either shows whole or not at all after
// a cut. An id already present is updated and any other id is inserted; deleting an absent id
// throws, so a wrong workload fails loudly instead of silently diverging from after_step.
void run_commit(Db& db, const Step& step) {
  Txn txn = db.begin();
  for (const auto& [table, id, value] : step.changes) {
    if (value.empty()) {
      if (!txn.delete_record(table, id)) throw std::runtime_error("no record " + id);
    } else if (txn.get(table, id).has_value()) {
      txn.update(table, id, Record{{"v", Value::text(value)}});
    } else {
      txn.insert_record(table, Record{{"id", Value::text(id)}, {"v", Value::text(value)}});
    }
  }
  std::move(txn).commit();
}

// Keeps the workers' compactions away, so that the syncs are the same run
// after run.
void hold_schedulers(Shared& shared) {
  shared.primary_compaction_scheduled.store(true);
  shared.secondary_compaction_scheduled.store(true);
}

Step commit(std::vector<std::tuple<std::string, std::string, std::string>> changes) {
  return Step{Step::Kind::Commit, std::move(changes)};
}

// Four checkpointed rounds, each rewriting k0..k5, leave several segments with stale versions. Key
// ki gets g((i + round) % 4); round 3 also deletes k2, leaving a tombstone. After round 3, t holds
// k0=g3, k1=g0, k3=g2, k4=g3, k5=g0, and u holds p0..p3.
Content build_start(testing::TestDb& t) {
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  Content content;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::tuple<std::string, std::string, std::string>> changes;
    for (int i = 0; i < 6; ++i) {
      changes.emplace_back("t", "k" + std::to_string(i), "g" + std::to_string((i + round) % 4));
    }
    changes.emplace_back("u", "p" + std::to_string(round), "u" + std::to_string(round));
    if (round == 3) changes.emplace_back("t", "k2", "");
    const Step step = commit(changes);
    run_commit(t.db(), step);
    content = after_step(content, step);
    sync_checkpoint(shared);
  }
  return content;
}

// Step 3 adds p9 to u before step 4 renames u to w, so step 5 must write to w. The final Close
// makes the child's last syncs part of the cut points.
std::vector<Step> workload() {
  using K = Step::Kind;
  return {
      commit({{"t", "k0", "g9"}, {"t", "k7", "g1"}, {"u", "p0", ""}}),
      Step{K::Compact, {}},
      commit({{"t", "k1", ""}, {"t", "k8", "g2"}, {"u", "p9", "u9"}}),
      Step{K::RenameUToW, {}},
      commit({{"w", "p1", "u8"}, {"t", "k3", "g0"}}),
      Step{K::Compact, {}},
      Step{K::Close, {}},
  };
}

// The steps are captured by reference, so the vector must outlive the sync-point loop; the test
// keeps it alive for the whole run. Each step is bracketed by an "S i" report before it and an "A
// i" report after it, with i counted from 1.
testing::CutWorkload child_workload(const std::string& path, DbOptions options, const std::vector<Step>& steps) {
  return [path, options, &steps](CutReporter& out) {
    std::optional<OpenedDb> opened(open_with(path, options));
    hold_schedulers(*opened->db.shared());
    for (size_t i = 0; i < steps.size(); ++i) {
      out.report("S " + std::to_string(i + 1));
      switch (steps[i].kind) {
        case Step::Kind::Commit:
          run_commit(opened->db, steps[i]);
          break;
        case Step::Kind::Compact:
          opened->db.compact();
          break;
        case Step::Kind::RenameUToW:
          Db::rewrite_segments_shared(*opened->db.shared(), ddl::Rewrite::rename_table("u", "w"));
          break;
        case Step::Kind::Close:
          // Resetting the optional destroys the database, which closes it inside the step.
          opened.reset();
          break;
      }
      out.report("A " + std::to_string(i + 1));
    }
  };
}

// Every row's v is read in one transaction. A table with no schema is skipped, so the rows appear
// under u before the rename and under w after it, as after_step records them.
Content read_content(Db& db) {
  Content out;
  Txn txn = db.begin();
  for (const char* table : {"t", "u", "w"}) {
    if (!db.table_schema(table).has_value()) continue;
    auto& rows = out[table];
    for (RecordRow& row : txn.scan(table)) rows[row.first] = std::string(row.second.at("v").as_text());
  }
  return out;
}

std::string describe(const Content& content) {
  std::ostringstream out;
  for (const auto& [table, rows] : content) {
    out << table << "{";
    for (const auto& [id, value] : rows) out << id << "=" << value << " ";
    out << "} ";
  }
  return out.str();
}

// contents[k] is the expected content after the first k steps. A reopen that throws is recorded as
// a failure, and the later checks are then skipped.
void check_after_cut(const std::string& path, DbOptions options, const CutRun& run, const std::vector<Content>& contents,
                     const std::set<std::string>& values) {
  const StepProgress progress = testing::step_progress(run);
  std::optional<OpenedDb> opened;
  try {
    opened.emplace(open_with(path, options));
  } catch (const Error& e) {
    ADD_FAILURE() << "reopen after the cut (" << run.reason << ") failed: " << e.what();
    return;
  }
  Db& db = opened->db;
  const Content observed = read_content(db);
  std::optional<size_t> held;
  // The loop keeps the last match, so held is the largest k from finished to started that matches.
  // Example: finished 2 and started 3 compare contents[2] and contents[3]; with no step in flight,
  // finished equals started and only one candidate remains.
  for (size_t k = progress.finished; k <= progress.started && k < contents.size(); ++k) {
    if (observed == contents[k]) held = k;
  }
  if (!held) {
    ADD_FAILURE() << "after the cut (" << run.reason << ") the database holds no prefix of " << progress.finished
                  << " to " << progress.started << " steps\nfound:    " << describe(observed)
                  << "\nat least: " << describe(contents[progress.finished]);
    return;
  }
  // values covers every value t held in any prefix, so a value that is gone must look up to an
  // empty set, which catches stale secondary entries.
  for (const std::string& v : values) {
    std::set<std::string> expected;
    for (const auto& [id, value] : contents[*held].at("t")) {
      if (value == v) expected.insert(id);
    }
    std::set<std::string> found;
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "v", Value::text(v))) found.insert(row.first);
    EXPECT_EQ(found, expected) << run.reason << ": lookup of " << v;
  }
  // Committing and compacting afterwards shows the reopened database still takes a write and a
  // rewrite, and that the result equals the held prefix plus the new row.
  try {
    run_commit(db, commit({{"t", "fresh", "g1"}}));
    db.compact();
    EXPECT_EQ(read_content(db), after_step(contents[*held], commit({{"t", "fresh", "g1"}}))) << run.reason;
  } catch (const Error& e) {
    ADD_FAILURE() << "after the cut (" << run.reason << "): " << e.what();
  }
}

TEST(RewritePowerLoss, EverySyncPointOfCompactionsAndARename) {
  DbOptions options;
  options.durability = Durability::Safe;
  testing::TestDb original({testing::table("t", {column("v", ColumnType::Text)}, {"v"}),
                            testing::table("u", {column("v", ColumnType::Text)})},
                           options);
  const Content start = build_start(original);
  original.close();
  testing::TempDir scratch;
  const std::string path = scratch.file("db");
  const testing::PowerCutHarness harness(scratch.path());
  const std::vector<Step> steps = workload();
  // contents grows to steps.size() + 1 entries, with start at index 0.
  std::vector<Content> contents{start};
  for (const Step& step : steps) contents.push_back(after_step(contents.back(), step));
  std::set<std::string> values;
  for (const Content& c : contents) {
    for (const auto& [id, value] : c.at("t")) values.insert(value);
  }

  // Cuts are counted by the step in flight, 0-based: started 4 and finished 3 counts at index 3. A
  // cut with no step in flight counts in the last bucket, steps.size(). The loop below then
  // requires at least one cut inside each step.
  std::vector<uint64_t> cuts_in(steps.size() + 1, 0);
  const uint64_t syncs = testing::for_each_sync_point(
      harness, 7100,
      [&] {
        // Every run starts from a fresh copy of the same closed database, so each cut sees
        // identical starting files.
        testing::remove_tree(path);
        testing::copy_tree(original.path(), path);
      },
      child_workload(path, options, steps),
      [&](uint64_t at_sync, const CutRun& run) {
        EXPECT_EQ(run.failure, "") << "sync " << at_sync;
        if (at_sync != 0) {
          // For a nonzero sync point, the cut must land on a planned sync. Otherwise the child's
          // sequence of syncs differs from the planned one, which hold_schedulers is there to
          // prevent.
          EXPECT_TRUE(run.at_plan) << "the workload's syncs changed: no sync " << at_sync;
          const StepProgress progress = testing::step_progress(run);
          ++cuts_in[progress.started > progress.finished ? progress.started - 1 : steps.size()];
        }
        check_after_cut(path, options, run, contents, values);
      });
  EXPECT_GT(syncs, 20u);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_GT(cuts_in[i], 0u) << "no cut during step " << i + 1;
  }
}

}  // namespace rewrite_powerloss_test
}  // namespace
}  // namespace vorlakdb::db
