// Power cuts with checkpoints and compactions in flight: a child commits
// (inserts, updates, deletes into a table with a secondary index and a
// plain table), runs a synchronous checkpoint, an explicit checkpoint (a
// background checkpoint followed by a derived-index publication), a primary
// run compaction pass and a secondary one, commits between them and closes,
// under the power-loss mode, and the power is cut before each of its syncs
// in turn. The database it starts from is crowded just below the compaction
// thresholds, so the checkpoints make both passes due.
//
// After each cut the parent reopens the database and checks:
//  - the reopen succeeds;
//  - the database holds exactly the content after some prefix of the
//    steps (nothing partial), with every step the child saw finish under
//    Safe durability, and every step up to the last finished checkpoint or
//    close under Balanced and Fast;
//  - every lookup through the secondary index, for every value the
//    workload ever wrote, finds exactly the records that hold it; and the
//    database takes a new commit that the index finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/close.h"
#include "db/maintenance.h"
#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "maintain/run_compaction.h"
#include "maintain/sync_checkpoint.h"
#include "support/db_fixture.h"
#include "support/maintenance_helpers.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace checkpoint_powerloss_test {

using testing::sync_checkpoint;

using maintain::PassOutcome;
using run_manifest::DerivedKind;
using testing::column;
using testing::CutReporter;
using testing::CutRun;
using testing::step_progress;
using testing::StepProgress;

// ---------------------------------------------------------------------------
// Workload and model

// Table "t": text "v" with a secondary index; table "plain": int64 "n".
std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("v", ColumnType::Text)}, {"v"}),
          testing::table("plain", {column("n", ColumnType::Int64)})};
}

struct Change {
  std::string table;
  std::string id;
  std::optional<std::string> value;  // "v" of t, or "n" of plain as decimal; none: a delete
  bool insert = false;
};

struct Step {
  enum class Kind : uint8_t {
    Commit,
    SyncCheckpoint,     // the synchronous checkpoint under the commit mutex
    Checkpoint,         // Db::checkpoint: background checkpoint, then derived publication
    PrimaryCompaction,  // one primary run compaction pass, which must merge
    SecondaryCompaction,
    // Db::checkpoint on a thread of its own, while the next steps commit;
    // the join waits for it.
    StartCheckpoint,
    JoinCheckpoint,
    Close,
  };
  Kind kind = Kind::Commit;
  std::vector<Change> changes;
};

// table -> id -> value.
using Content = std::map<std::string, std::map<std::string, std::string>>;

Content after_step(Content content, const Step& step) {
  for (const Change& c : step.changes) {
    if (c.value) {
      content[c.table][c.id] = *c.value;
    } else {
      content[c.table].erase(c.id);
    }
  }
  return content;
}

std::vector<Content> contents_after(const Content& base, const std::vector<Step>& steps) {
  std::vector<Content> out{base};
  for (const Step& step : steps) out.push_back(after_step(out.back(), step));
  return out;
}

const char* kind_text(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::Commit: return "commit";
    case Step::Kind::SyncCheckpoint: return "sync-checkpoint";
    case Step::Kind::Checkpoint: return "checkpoint";
    case Step::Kind::PrimaryCompaction: return "primary-compaction";
    case Step::Kind::SecondaryCompaction: return "secondary-compaction";
    case Step::Kind::StartCheckpoint: return "start-checkpoint";
    case Step::Kind::JoinCheckpoint: return "join-checkpoint";
    case Step::Kind::Close: return "close";
  }
  return "?";
}

Step commit(std::vector<Change> changes) { return Step{Step::Kind::Commit, std::move(changes)}; }
Step step(Step::Kind kind) { return Step{kind, {}}; }
Change put(std::string table, std::string id, std::string value, bool insert) {
  return Change{std::move(table), std::move(id), std::move(value), insert};
}
Change del(std::string table, std::string id) { return Change{std::move(table), std::move(id), {}, false}; }

Record values_of(const std::string& table, const std::string& value) {
  if (table == "t") return Record{{"v", Value::text(value)}};
  return Record{{"n", Value::int64(std::stoll(value))}};
}

void run_commit(Db& db, const std::vector<Change>& changes) {
  Txn txn = db.begin();
  for (const Change& c : changes) {
    if (!c.value) {
      if (!txn.delete_record(c.table, c.id)) throw std::runtime_error("no record to delete: " + c.id);
    } else if (c.insert) {
      Record record = values_of(c.table, *c.value);
      record.insert_or_assign("id", Value::text(c.id));
      txn.insert_record(c.table, std::move(record));
    } else {
      txn.update(c.table, c.id, values_of(c.table, *c.value));
    }
  }
  std::move(txn).commit();
}

// Writes the live secondary delta as one more run, as the close does.
void flush_secondary(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  consolidate_derived_indexes(shared, held);
}

// Claims the compaction jobs' flags so that no worker starts a pass: the
// workload runs the passes itself, and its syncs stay the same run after run.
void hold_schedulers(Shared& shared) {
  shared.primary_compaction_scheduled.store(true);
  shared.secondary_compaction_scheduled.store(true);
}

size_t primary_runs_at(Shared& shared, uint8_t level) {
  size_t n = 0;
  auto state = shared.state.read();
  for (const PrimaryLayer& layer : state->primary.layers()) n += layer.meta.level == level ? 1 : 0;
  return n;
}

size_t secondary_runs_at(Shared& shared, uint8_t level) {
  size_t n = 0;
  auto state = shared.state.read();
  for (const SecRun& run : state->secondary.at(IndexKey{"t", "v"}).runs()) n += run.meta.level == level ? 1 : 0;
  return n;
}

// The starting database: rounds of a commit, a synchronous checkpoint and a
// secondary flush (and the close, which writes the live secondary delta as
// one more run) leave a primary base file with 14 level-0 runs and a
// secondary base run with 7 level-0 runs: no pass is due when the workload
// opens it (an open would schedule one), and the workload's two primary
// checkpoints and one derived publication make both passes due. Returns its
// content.
Content build_start(testing::TestDb& t) {
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  Content content;
  for (int i = 0; i < 14; ++i) {
    std::vector<Change> changes;
    const std::string id = "s" + std::to_string(i);
    changes.push_back(put("t", id, "g" + std::to_string(i % 3), true));
    if (i > 0 && i % 4 == 0) changes.push_back(put("t", "s" + std::to_string(i - 2), "g9", false));
    if (i % 5 == 4) changes.push_back(del("t", "s" + std::to_string(i - 3)));
    changes.push_back(put("plain", "p" + std::to_string(i), std::to_string(i * 10), true));
    run_commit(t.db(), changes);
    content = after_step(content, commit(changes));
    sync_checkpoint(shared);
    if (i < 6) flush_secondary(shared);
  }
  EXPECT_EQ(primary_runs_at(shared, 255), 1u);
  EXPECT_EQ(primary_runs_at(shared, 0), 14u);
  EXPECT_EQ(secondary_runs_at(shared, 255), 1u);
  EXPECT_EQ(secondary_runs_at(shared, 0), 6u);  // the close writes the seventh
  return content;
}

std::vector<Step> workload() {
  using K = Step::Kind;
  return {
      commit({put("t", "a1", "g0", true), put("t", "a2", "g1", true), put("plain", "q1", "1", true)}),
      commit({put("t", "s0", "g2", false), del("t", "s3"), put("plain", "p0", "-5", false)}),
      step(K::SyncCheckpoint),
      commit({put("t", "a3", "g5", true), put("t", "a1", "g1", false)}),
      commit({del("t", "s2"), del("plain", "p3")}),
      step(K::Checkpoint),
      commit({put("t", "a4", "g0", true), put("t", "s5", "g5", false)}),
      step(K::PrimaryCompaction),
      commit({del("t", "a2"), put("plain", "q2", "2", true)}),
      step(K::SecondaryCompaction),
      commit({put("t", "a5", "g9", true), put("t", "s7", "g6", false)}),
      step(K::Close),
  };
}

// A random workload over `base`: commits of one to three changes, between
// them synchronous and explicit checkpoints, explicit checkpoints running
// while commits go on, and (last, now and then) the close. Compactions come
// from the workers, which the checkpoints keep busy.
std::vector<Step> random_workload(const Content& base, std::mt19937_64& rng, uint64_t round) {
  using K = Step::Kind;
  Content content = base;
  std::vector<Step> steps;
  const size_t count = 5 + rng() % 20;
  uint64_t serial = 0;
  size_t join_after = 0;  // steps left before the running checkpoint's join
  for (size_t i = 0; i < count; ++i) {
    if (join_after == 0 && rng() % 6 == 0) {
      const uint64_t pick = rng() % 3;
      if (pick == 0) steps.push_back(step(K::SyncCheckpoint));
      if (pick == 1) steps.push_back(step(K::Checkpoint));
      if (pick == 2) {
        steps.push_back(step(K::StartCheckpoint));
        join_after = 1 + rng() % 4;
      }
      continue;
    }
    std::vector<Change> changes;
    for (const char* table : {"t", "plain"}) {
      if (rng() % 3 == 0) continue;
      auto& rows = content[table];
      const std::string tag = std::to_string(round) + "_" + std::to_string(serial++);
      const std::string value = std::string(table) == "t" ? "g" + std::to_string(rng() % 6) : std::to_string(rng() % 1000);
      if (!rows.empty() && rng() % 2 == 0) {
        auto row = rows.begin();
        std::advance(row, static_cast<long>(rng() % rows.size()));
        if (rng() % 3 == 0) {
          changes.push_back(del(table, row->first));
        } else {
          changes.push_back(put(table, row->first, value, false));
        }
      } else {
        changes.push_back(put(table, "r" + tag, value, true));
      }
    }
    if (changes.empty()) continue;
    steps.push_back(commit(std::move(changes)));
    content = after_step(content, steps.back());
    if (join_after > 0 && --join_after == 0) steps.push_back(step(K::JoinCheckpoint));
  }
  if (join_after > 0) steps.push_back(step(K::JoinCheckpoint));
  if (rng() % 4 == 0) steps.push_back(step(K::Close));
  return steps;
}

// ---------------------------------------------------------------------------
// The child

// Reports "S <n>" before step n (from 1) and "A <n>" once it returned.
// With `hold` no compaction job runs on its own: the passes run only as
// steps, and the syncs are the same run after run (under Safe).
testing::CutWorkload child_workload(const std::string& path, DbOptions options,
                                    const std::vector<Step>& steps, bool hold) {
  return [path, options, &steps, hold](CutReporter& out) {
    std::optional<OpenedDb> opened(open_with(path, options));
    if (hold) hold_schedulers(*opened->db.shared());
    std::optional<std::thread> checkpointer;
    std::exception_ptr checkpoint_error;
    for (size_t i = 0; i < steps.size(); ++i) {
      out.report("S " + std::to_string(i + 1));
      Shared& shared = *opened->db.shared();
      switch (steps[i].kind) {
        case Step::Kind::Commit:
          run_commit(opened->db, steps[i].changes);
          break;
        case Step::Kind::SyncCheckpoint:
          sync_checkpoint(shared);
          break;
        case Step::Kind::Checkpoint:
          opened->db.checkpoint();
          break;
        case Step::Kind::PrimaryCompaction:
          if (maintain::primary_compaction_pass(shared) != PassOutcome::Adopted) {
            throw std::runtime_error("the primary compaction pass merged nothing; level-0 runs " +
                                     std::to_string(primary_runs_at(shared, 0)));
          }
          break;
        case Step::Kind::SecondaryCompaction:
          if (maintain::compact_derived_runs(shared, DerivedKind::Secondary) != PassOutcome::Adopted) {
            throw std::runtime_error("the secondary compaction pass merged nothing; level-0 runs " +
                                     std::to_string(secondary_runs_at(shared, 0)) + ", base runs " +
                                     std::to_string(secondary_runs_at(shared, 255)));
          }
          break;
        case Step::Kind::StartCheckpoint:
          checkpointer.emplace([&db = opened->db, &checkpoint_error] {
            try {
              db.checkpoint();
            } catch (...) {
              checkpoint_error = std::current_exception();
            }
          });
          break;
        case Step::Kind::JoinCheckpoint:
          checkpointer->join();
          checkpointer.reset();
          if (checkpoint_error) std::rethrow_exception(checkpoint_error);
          break;
        case Step::Kind::Close:
          opened.reset();
          break;
      }
      out.report("A " + std::to_string(i + 1));
    }
  };
}

// ---------------------------------------------------------------------------
// The parent's checks

// The fewest steps that must have survived: under Safe every finished one;
// otherwise those up to the last finished step that makes every commit
// before it durable (a checkpoint or the close).
size_t durable_floor(const std::vector<Step>& steps, Durability durability, size_t finished) {
  if (durability == Durability::Safe) return finished;
  size_t floor = 0;
  for (size_t i = 0; i < finished; ++i) {
    const Step::Kind k = steps[i].kind;
    if (k == Step::Kind::SyncCheckpoint || k == Step::Kind::Checkpoint || k == Step::Kind::Close) floor = i + 1;
  }
  return floor;
}

Content read_content(Db& db) {
  Content out;
  Txn txn = db.begin();
  for (const char* table : {"t", "plain"}) {
    auto& rows = out[table];
    for (RecordRow& row : txn.scan(table)) {
      const Value& v = row.second.at(std::string(table) == "t" ? "v" : "n");
      rows[row.first] = std::string(table) == "t" ? std::string(v.as_text()) : std::to_string(v.as_int64());
    }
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

bool same(const Content& a, const Content& b) {
  auto trimmed = [](Content c) {
    for (auto it = c.begin(); it != c.end();) it = it->second.empty() ? c.erase(it) : std::next(it);
    return c;
  };
  return trimmed(a) == trimmed(b);
}

std::optional<size_t> check_prefix(Db& db, const std::vector<Content>& contents, size_t floor, size_t ceiling) {
  const Content observed = read_content(db);
  for (size_t k = floor; k <= ceiling && k < contents.size(); ++k) {
    if (same(observed, contents[k])) return k;
  }
  ADD_FAILURE() << "the database holds no prefix of " << floor << " to " << ceiling << " steps\n"
                << "found:     " << describe(observed) << "\n"
                << "at least:  " << describe(contents[floor]) << "\n"
                << "at most:   " << describe(contents[std::min(ceiling, contents.size() - 1)]);
  return std::nullopt;
}

// For every value of `values`, the secondary index finds exactly the
// records of `content` that hold it.
void check_index(Db& db, const Content& content, const std::set<std::string>& values, const std::string& what) {
  for (const std::string& v : values) {
    std::set<std::string> expected;
    if (auto it = content.find("t"); it != content.end()) {
      for (const auto& [id, value] : it->second) {
        if (value == v) expected.insert(id);
      }
    }
    std::set<std::string> found;
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "v", Value::text(v))) {
      EXPECT_EQ(row.second.at("v").as_text(), v) << what << ": " << row.first;
      found.insert(row.first);
    }
    EXPECT_EQ(found, expected) << what << ": lookup of v=" << v;
  }
}

// Returns the content after the check's own commit, or nothing after a
// failure. `tag` keeps the ids of that commit apart from earlier ones.
std::optional<Content> check_after_cut(const std::string& path, DbOptions options, const CutRun& run,
                                       const std::vector<Step>& steps, const std::vector<Content>& contents,
                                       const std::set<std::string>& values, const std::string& tag) {
  const StepProgress progress = step_progress(run);
  const size_t floor = durable_floor(steps, options.durability, progress.finished);
  std::optional<OpenedDb> opened;
  try {
    opened.emplace(open_with(path, options));
  } catch (const Error& e) {
    ADD_FAILURE() << "reopen after the cut (" << run.reason << ") failed: " << e.what();
    return std::nullopt;
  }
  try {
    std::optional<size_t> held = check_prefix(opened->db, contents, floor, progress.started);
    if (!held) return std::nullopt;
    Content content = contents[*held];
    check_index(opened->db, content, values, run.reason);
    // The database takes a commit that the index finds.
    const std::vector<Change> fresh = {put("t", "fresh" + tag, "g0", true), put("t", "new" + tag, "new", true)};
    run_commit(opened->db, fresh);
    content = after_step(content, commit(fresh));
    std::set<std::string> more = values;
    more.insert("new");
    check_index(opened->db, content, more, run.reason + ", then a commit");
    if (::testing::Test::HasFailure()) return std::nullopt;
    return content;
  } catch (const Error& e) {
    ADD_FAILURE() << "after the cut (" << run.reason << "): " << e.what();
    return std::nullopt;
  }
}

// Every value of "v" the contents hold.
std::set<std::string> values_in(const std::vector<Content>& contents) {
  std::set<std::string> values;
  for (const Content& c : contents) {
    if (auto it = c.find("t"); it != c.end()) {
      for (const auto& [id, value] : it->second) values.insert(value);
    }
  }
  return values;
}

DbOptions options_for(Durability durability) {
  DbOptions options;
  options.durability = durability;
  options.group_sync_interval_ms = 2;
  return options;
}

// ---------------------------------------------------------------------------
// The test

class CheckpointPowerLoss : public ::testing::TestWithParam<Durability> {};

TEST_P(CheckpointPowerLoss, EverySyncPointOfCheckpointsAndCompactions) {
  const DbOptions options = options_for(GetParam());
  testing::TestDb original(tables(), options);
  const Content start = build_start(original);
  ASSERT_FALSE(::testing::Test::HasFailure());
  original.close();
  testing::TempDir scratch;
  const std::string path = scratch.file("db");
  const testing::PowerCutHarness harness(scratch.path());
  const std::vector<Step> steps = workload();
  const std::vector<Content> contents = contents_after(start, steps);
  const std::set<std::string> values = values_in(contents);
  const uint64_t seed = 5000 + 1000 * static_cast<uint64_t>(GetParam());
  SCOPED_TRACE("seeds from " + std::to_string(seed) + " (+ the sync number)");

  uint64_t cuts = 0;
  // Cuts per step that was running when the power went (steps.size(): none).
  std::vector<uint64_t> cuts_in(steps.size() + 1, 0);
  const uint64_t syncs = testing::for_each_sync_point(
      harness, seed,
      [&] {
        testing::remove_tree(path);
        testing::copy_tree(original.path(), path);
      },
      child_workload(path, options, steps, true),
      [&](uint64_t at_sync, const CutRun& run) {
        EXPECT_EQ(run.failure, "") << "sync " << at_sync;
        if (at_sync != 0) {
          ++cuts;
          const StepProgress progress = step_progress(run);
          ++cuts_in[progress.started > progress.finished ? progress.started - 1 : steps.size()];
          if (GetParam() == Durability::Safe) {
            EXPECT_TRUE(run.at_plan) << "the workload's syncs changed: no sync " << at_sync;
          }
        } else {
          EXPECT_EQ(step_progress(run).finished, steps.size());
        }
        check_after_cut(path, options, run, steps, contents, values, "");
      });
  std::printf("%s: %llu sync points, %llu cuts\n", std::string(durability_text(GetParam())).c_str(),
              static_cast<unsigned long long>(syncs), static_cast<unsigned long long>(cuts));
  std::string per_step;
  for (size_t i = 0; i < steps.size(); ++i) {
    per_step += " " + std::string(kind_text(steps[i].kind)) + "=" + std::to_string(cuts_in[i]);
    // Every step but a commit under Fast syncs.
    if (!::testing::Test::HasFailure() && (steps[i].kind != Step::Kind::Commit || GetParam() == Durability::Safe)) {
      EXPECT_GT(cuts_in[i], 0u) << "no cut during step " << i + 1 << " (" << kind_text(steps[i].kind) << ")";
    }
  }
  std::printf("  cuts per step:%s between=%llu\n", per_step.c_str(),
              static_cast<unsigned long long>(cuts_in[steps.size()]));
  EXPECT_GT(syncs, 20u);
}

INSTANTIATE_TEST_SUITE_P(Durability, CheckpointPowerLoss,
                         ::testing::Values(Durability::Safe, Durability::Balanced, Durability::Fast),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                           return std::string(durability_text(info.param));
                         });

// Random workloads over the crowded starting database, with the workers
// free to compact and, in half the rounds, commits that freeze background
// checkpoints themselves, each cut at a random sync (or after it), the next one
// starting from what the reopen found; every 20 rounds the database starts
// over. VORLAKDB_POWERCUT_SEED=<n> repeats a run.
TEST(StressCheckpointPowerLoss, RandomWorkloadsWithMaintenanceCutAtRandomSyncs) {
  const uint64_t seed = testing::power_cut_seed("checkpoint power loss");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::TestDb original(tables(), options_for(Durability::Safe));
  const Content start = build_start(original);
  ASSERT_FALSE(::testing::Test::HasFailure());
  original.close();
  testing::TempDir scratch;
  const std::string path = scratch.file("db");
  const testing::PowerCutHarness harness(scratch.path());

  constexpr uint64_t kRounds = 200;
  Content content;
  uint64_t planned = 0;
  for (uint64_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 20 == 0) {
      testing::remove_tree(path);
      testing::copy_tree(original.path(), path);
      content = start;
    }
    const Durability durability = static_cast<Durability>(rng() % 3);
    DbOptions options = options_for(durability);
    // Half the rounds freeze a background checkpoint from the commit road
    // every few commits as well.
    if (rng() % 2 == 0) options.checkpoint_wal_bytes = 1024 + rng() % 4096;
    const std::vector<Step> steps = random_workload(content, rng, round);
    const std::vector<Content> contents = contents_after(content, steps);
    const testing::PowerCut cut{1 + rng() % 80, {}, 1, rng(), true};
    const CutRun run = harness.run(cut, child_workload(path, options, steps, false));
    ASSERT_EQ(run.failure, "");
    planned += run.at_plan;
    std::optional<Content> after = check_after_cut(path, options, run, steps, contents, values_in(contents),
                                                   std::to_string(round));
    if (!after) return;
    content = std::move(*after);
  }
  std::printf("%llu of %llu rounds cut at a planned sync\n", static_cast<unsigned long long>(planned),
              static_cast<unsigned long long>(kRounds));
}

}  // namespace checkpoint_powerloss_test
}  // namespace
}  // namespace vorlakdb::db
