// Power cuts on the commit road: a child runs a workload of commits
// (inserts, updates, deletes, one- and two-table commits, values large
// enough for blob files), a table creation and the close, under the
// power-loss mode, and the power is cut before each of its syncs in turn.
// After each cut the parent reopens the database and checks:
//  - the reopen succeeds;
//  - the database holds exactly the content after some prefix of the
//    workload's steps (nothing partial is visible), with every step the
//    child saw finish under Safe durability, and every step up to the last
//    finished table creation or close under Balanced and Fast;
//  - each unique index agrees with the records, and every table takes a new
//    commit that reads back.
//
// The ordinary run covers every sync of a fixed workload under each
// durability level. The stress run draws random workloads, keeps one
// database across many cuts and cuts at random syncs;
// VORLAKDB_POWERCUT_SEED=<n> repeats one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "platform/power_loss.h"
#include "support/db_fixture.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace commit_powerloss_test {

using testing::column;
using testing::CutReporter;
using testing::CutRun;
using testing::step_progress;
using testing::StepProgress;

// ---------------------------------------------------------------------------
// Workloads and their model

// A put of a whole record (without its id), or a delete.
struct Change {
  std::string table;
  std::string id;
  std::optional<Record> values;
  bool insert = false;  // a put of an id that does not exist yet
};

struct Step {
  enum class Kind : uint8_t { Commit, CreateTable, Close };
  Kind kind = Kind::Commit;
  std::vector<Change> changes;  // Commit
  schema::TableSchema table;    // CreateTable
};

// Records are shared between the contents after consecutive steps, so that
// blobs are not copied step after step.
using Rows = std::map<std::string, std::shared_ptr<const Record>>;
// Every existing table with its records.
using Content = std::map<std::string, Rows>;

bool same(const Content& a, const Content& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (auto ra = ia->second.begin(), rb = ib->second.begin(); ra != ia->second.end(); ++ra, ++rb) {
      if (ra->first != rb->first || *ra->second != *rb->second) return false;
    }
  }
  return true;
}

schema::TableSchema keyed_table(const std::string& name) {
  schema::TableSchema t =
      testing::table(name, {column("k", ColumnType::Int64), column("note", ColumnType::Text)});
  t.indexes.push_back(schema::IndexDef{"k", true});
  return t;
}

// "plain" takes the coordinator's road for inserts, "keyed" (a unique index)
// the general road, "files" holds blobs.
std::vector<schema::TableSchema> initial_tables() {
  return {testing::table("plain", {column("v", ColumnType::Int64)}), keyed_table("keyed"),
          testing::table("files", {column("name", ColumnType::Text), column("data", ColumnType::Blob)})};
}

Content initial_content() { return {{"plain", {}}, {"keyed", {}}, {"files", {}}}; }

// A blob of `size` bytes that differs from every other one of another `tag`.
Value blob(size_t size, uint64_t tag) {
  std::string bytes(size, '\0');
  uint64_t x = tag * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return Value::blob(std::move(bytes));
}

Record keyed_values(int64_t k, std::string note) {
  return Record{{"k", Value::int64(k)}, {"note", Value::text(std::move(note))}};
}

Content after_step(Content content, const Step& step) {
  if (step.kind == Step::Kind::CreateTable) content[step.table.name];
  if (step.kind != Step::Kind::Commit) return content;
  for (const Change& c : step.changes) {
    if (c.values) {
      content.at(c.table)[c.id] = std::make_shared<const Record>(*c.values);
    } else {
      content.at(c.table).erase(c.id);
    }
  }
  return content;
}

// The content after each number of steps: [0] is `base`.
std::vector<Content> contents_after(const Content& base, const std::vector<Step>& steps) {
  std::vector<Content> out{base};
  for (const Step& step : steps) out.push_back(after_step(out.back(), step));
  return out;
}

Step commit(std::vector<Change> changes) { return Step{Step::Kind::Commit, std::move(changes), {}}; }
Change put(std::string table, std::string id, Record values, bool insert) {
  return Change{std::move(table), std::move(id), std::move(values), insert};
}
Change del(std::string table, std::string id) { return Change{std::move(table), std::move(id), {}, false}; }

// The fixed workload of the ordinary run: every kind of commit, blobs in
// blob files (at and above the 256 KiB threshold), a table creation between
// commits, and the close.
std::vector<Step> fixed_workload() {
  const size_t kib = 1024;
  schema::TableSchema later = testing::table("later", {column("w", ColumnType::Int64)}, {"w"});
  return {
      commit({put("plain", "p1", Record{{"v", Value::int64(1)}}, true)}),
      commit({put("keyed", "k1", keyed_values(1, "one"), true), put("keyed", "k2", keyed_values(2, "two"), true)}),
      commit({put("files", "f1", Record{{"data", blob(300 * kib, 1)}, {"name", Value::text("a")}}, true)}),
      commit({put("keyed", "k1", keyed_values(11, "eleven"), false)}),
      commit({put("plain", "p2", Record{{"v", Value::int64(2)}}, true), del("keyed", "k2")}),
      Step{Step::Kind::CreateTable, {}, later},
      commit({put("later", "l1", Record{{"w", Value::int64(7)}}, true)}),
      commit({put("files", "f1", Record{{"data", blob(260 * kib, 2)}, {"name", Value::text("b")}}, false)}),
      commit({del("plain", "p1"), put("files", "f2", Record{{"data", blob(256 * kib, 3)}, {"name", Value::text("c")}}, true)}),
      commit({del("files", "f1"), put("later", "l2", Record{{"w", Value::int64(7)}}, true),
              put("keyed", "k3", keyed_values(2, "two again"), true)}),
      Step{Step::Kind::Close, {}, {}},
  };
}

// A random workload over `base`: commits of one to three changes on random
// tables, now and then a blob, a new table or (last) the close.
std::vector<Step> random_workload(const Content& base, std::mt19937_64& rng, uint64_t round) {
  Content content = base;
  std::vector<Step> steps;
  const size_t count = 5 + rng() % 20;
  uint64_t serial = 0;
  for (size_t i = 0; i < count; ++i) {
    if (rng() % 16 == 0) {
      const std::string name = "t" + std::to_string(round) + "_" + std::to_string(i);
      steps.push_back(Step{Step::Kind::CreateTable, {}, keyed_table(name)});
      content = after_step(content, steps.back());
      continue;
    }
    std::vector<Change> changes;
    const size_t n = 1 + rng() % 3;
    for (size_t j = 0; j < n; ++j) {
      auto it = content.begin();
      std::advance(it, static_cast<long>(rng() % content.size()));
      const std::string& table = it->first;
      Rows& rows = it->second;
      bool already = false;
      for (const Change& c : changes) already = already || c.table == table;
      if (already) continue;  // one change per table keeps ids and unique keys apart
      const std::string tag = std::to_string(round) + "_" + std::to_string(serial++);
      std::string id = "r" + tag;
      bool insert = true;
      if (!rows.empty() && rng() % 2 == 0) {
        auto row = rows.begin();
        std::advance(row, static_cast<long>(rng() % rows.size()));
        id = row->first;
        insert = false;
        if (rng() % 3 == 0) {
          changes.push_back(del(table, id));
          continue;
        }
      }
      const int64_t token = static_cast<int64_t>((round << 24) | serial);
      Record values;
      if (table == "plain") {
        values = Record{{"v", Value::int64(token)}};
      } else if (table == "files") {
        const size_t size = rng() % 6 == 0 ? 256 * 1024 + rng() % 65536 : 1 + rng() % 4096;
        values = Record{{"data", blob(size, static_cast<uint64_t>(token))}, {"name", Value::text(tag)}};
      } else {
        values = keyed_values(token, "note " + tag);
      }
      changes.push_back(put(table, id, std::move(values), insert));
    }
    if (changes.empty()) continue;
    steps.push_back(commit(std::move(changes)));
    content = after_step(content, steps.back());
  }
  if (rng() % 4 == 0) steps.push_back(Step{Step::Kind::Close, {}, {}});
  return steps;
}

// ---------------------------------------------------------------------------
// The child

void run_step(Db& db, const Step& step) {
  if (step.kind == Step::Kind::CreateTable) {
    db.create_table(step.table);
    return;
  }
  Txn txn = db.begin();
  for (const Change& c : step.changes) {
    if (!c.values) {
      if (!txn.delete_record(c.table, c.id)) throw std::runtime_error("no record to delete: " + c.id);
    } else if (c.insert) {
      Record record = *c.values;
      record.insert_or_assign("id", Value::text(c.id));
      txn.insert_record(c.table, std::move(record));
    } else {
      txn.update(c.table, c.id, *c.values);
    }
  }
  std::move(txn).commit();
}

// Reports "S <n>" before step n (counting from 1) and "A <n>" once it
// returned.
testing::CutWorkload child_workload(const std::string& path, DbOptions options,
                                    const std::vector<Step>& steps) {
  return [path, options, &steps](CutReporter& out) {
    std::optional<OpenedDb> opened(open_with(path, options));
    for (size_t i = 0; i < steps.size(); ++i) {
      out.report("S " + std::to_string(i + 1));
      if (steps[i].kind == Step::Kind::Close) {
        opened.reset();
      } else {
        run_step(opened->db, steps[i]);
      }
      out.report("A " + std::to_string(i + 1));
    }
  };
}

// ---------------------------------------------------------------------------
// The parent's checks

// The fewest steps that must have survived.
size_t durable_floor(const std::vector<Step>& steps, Durability durability, size_t finished) {
  if (durability == Durability::Safe) return finished;
  size_t floor = 0;
  for (size_t i = 0; i < finished; ++i) {
    if (steps[i].kind != Step::Kind::Commit) floor = i + 1;
  }
  return floor;
}

Content read_content(Db& db, const Content& expected_tables) {
  Content out;
  Txn txn = db.begin();
  for (const auto& [table, rows] : expected_tables) {
    if (!db.table_schema(table)) continue;
    Rows& read = out[table];
    for (RecordRow& row : txn.scan(table)) {
      row.second.erase("id");
      read.emplace(row.first, std::make_shared<const Record>(std::move(row.second)));
    }
  }
  return out;
}

std::string describe(const Content& content) {
  std::ostringstream out;
  for (const auto& [table, rows] : content) {
    out << table << "{";
    for (const auto& [id, record] : rows) {
      out << id;
      if (auto it = record->find("k"); it != record->end()) out << "=" << it->second.as_int64();
      if (auto it = record->find("v"); it != record->end()) out << "=" << it->second.as_int64();
      if (auto it = record->find("data"); it != record->end()) out << "/" << it->second.as_blob().size() << "B";
      out << " ";
    }
    out << "} ";
  }
  return out.str();
}

// Checks the reopened database against the workload; returns the number of
// steps it holds, or nothing after a failure.
std::optional<size_t> check_prefix(Db& db, const std::vector<Content>& contents, size_t floor,
                                   size_t ceiling) {
  const Content observed = read_content(db, contents.back());
  for (size_t k = floor; k <= ceiling && k < contents.size(); ++k) {
    if (same(observed, contents[k])) return k;
  }
  ADD_FAILURE() << "the database holds no prefix of " << floor << " to " << ceiling << " steps\n"
                << "found:     " << describe(observed) << "\n"
                << "at least:  " << describe(contents[floor]) << "\n"
                << "at most:   " << describe(contents[std::min(ceiling, contents.size() - 1)]);
  return std::nullopt;
}

// Each unique index finds every record by its key, and each table takes a
// commit that reads back. Adds what it wrote to `content`.
void check_usable(Db& db, Content& content, const std::string& tag) {
  for (const auto& [table, rows] : content) {
    for (const auto& [id, record] : rows) {
      if (!record->contains("k")) break;  // not a table with a unique key
      std::vector<RecordRow> found = db.find_eq_unbudgeted(table, "k", record->at("k"));
      ASSERT_EQ(found.size(), 1u) << table << "/" << id;
      ASSERT_EQ(found[0].first, id);
    }
  }
  Txn txn = db.begin();
  std::vector<Change> written;
  for (const auto& [table, rows] : content) {
    const std::string id = "after-" + tag;
    Record values;
    if (table == "plain") {
      values = Record{{"v", Value::int64(-1)}};
    } else if (table == "files") {
      values = Record{{"data", blob(10, 99)}, {"name", Value::text(tag)}};
    } else if (table == "later") {
      values = Record{{"w", Value::int64(-1)}};
    } else {
      values = keyed_values(-static_cast<int64_t>(std::hash<std::string>{}(tag) >> 2), "after");
    }
    Record record = values;
    record.insert_or_assign("id", Value::text(id));
    txn.insert_record(table, std::move(record));
    written.push_back(put(table, id, std::move(values), true));
  }
  std::move(txn).commit();
  Txn reader = db.begin();
  for (const Change& c : written) {
    std::optional<Record> got = reader.get(c.table, c.id);
    ASSERT_TRUE(got.has_value()) << "a commit to " << c.table << " after the cut is not visible";
    got->erase("id");
    ASSERT_EQ(*got, *c.values) << c.table;
  }
  content = after_step(std::move(content), commit(written));
}

// Reopens after a run and checks it; returns the content it leaves (with
// the writes of `check_usable`), or nothing after a failure.
std::optional<Content> check_after_cut(const std::string& path, DbOptions options, const CutRun& run,
                                       const std::vector<Step>& steps, const std::vector<Content>& contents,
                                       const std::string& tag) {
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
    check_usable(opened->db, content, tag);
    if (::testing::Test::HasFailure()) return std::nullopt;
    return content;
  } catch (const Error& e) {
    ADD_FAILURE() << "after the cut (" << run.reason << "): " << e.what();
    return std::nullopt;
  }
}

DbOptions options_for(Durability durability) {
  DbOptions options;
  options.durability = durability;
  // Balanced: commits sync now and then too, not only the group-sync thread.
  options.group_sync_interval_ms = 2;
  return options;
}

// ---------------------------------------------------------------------------
// The tests

class CommitPowerLoss : public ::testing::TestWithParam<Durability> {};

TEST_P(CommitPowerLoss, EverySyncPointOfAMixedWorkload) {
  const DbOptions options = options_for(GetParam());
  testing::TestDb original(initial_tables(), options);
  original.close();
  testing::TempDir scratch;
  const std::string path = scratch.file("db");
  const testing::PowerCutHarness harness(scratch.path());
  const std::vector<Step> steps = fixed_workload();
  const std::vector<Content> contents = contents_after(initial_content(), steps);
  const uint64_t seed = 1000 * static_cast<uint64_t>(GetParam());

  uint64_t cuts = 0;
  const uint64_t syncs = testing::for_each_sync_point(
      harness, seed,
      [&] {
        testing::remove_tree(path);
        testing::copy_tree(original.path(), path);
      },
      child_workload(path, options, steps),
      [&](uint64_t at_sync, const CutRun& run) {
        if (at_sync != 0) {
          ++cuts;
          if (GetParam() == Durability::Safe) {
            EXPECT_TRUE(run.at_plan) << "the workload's syncs changed: no sync " << at_sync;
          }
        } else {
          // Closed before the cut: everything is there.
          EXPECT_EQ(step_progress(run).finished, steps.size());
        }
        check_after_cut(path, options, run, steps, contents, "cut" + std::to_string(at_sync));
      });
  std::printf("%s: %llu sync points, %llu cuts\n", std::string(durability_text(GetParam())).c_str(),
              static_cast<unsigned long long>(syncs), static_cast<unsigned long long>(cuts));
  EXPECT_GT(syncs, 5u);
}

INSTANTIATE_TEST_SUITE_P(Durability, CommitPowerLoss,
                         ::testing::Values(Durability::Safe, Durability::Balanced, Durability::Fast),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                           return std::string(durability_text(info.param));
                         });

// Random workloads, each cut at a random sync (or after it), the next one
// starting from what the reopen found; every 25 rounds the database starts
// over, so that rounds stay quick.
TEST(StressCommitPowerLoss, RandomWorkloadsCutAtRandomSyncs) {
  const uint64_t seed = testing::power_cut_seed("commit power loss");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::TestDb original(initial_tables(), options_for(Durability::Safe));
  original.close();
  testing::TempDir scratch;
  const std::string path = scratch.file("db");
  const testing::PowerCutHarness harness(scratch.path());

  constexpr uint64_t kRounds = 300;
  Content content;
  uint64_t planned = 0;
  for (uint64_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 25 == 0) {
      testing::remove_tree(path);
      testing::copy_tree(original.path(), path);
      content = initial_content();
    }
    const Durability durability = static_cast<Durability>(rng() % 3);
    const DbOptions options = options_for(durability);
    const std::vector<Step> steps = random_workload(content, rng, round);
    const std::vector<Content> contents = contents_after(content, steps);
    const testing::PowerCut cut{1 + rng() % 40, {}, 1, rng(), true};
    const CutRun run = harness.run(cut, child_workload(path, options, steps));
    ASSERT_EQ(run.failure, "");
    planned += run.at_plan;
    std::optional<Content> after =
        check_after_cut(path, options, run, steps, contents, "round" + std::to_string(round));
    if (!after) return;
    content = std::move(*after);
  }
  std::printf("%llu of %llu rounds cut at a planned sync\n", static_cast<unsigned long long>(planned),
              static_cast<unsigned long long>(kRounds));
}

}  // namespace commit_powerloss_test
}  // namespace
}  // namespace vorlakdb::db
