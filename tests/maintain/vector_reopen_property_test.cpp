// Every live row with a vector is found exactly once, with its newest
// vector, after every reopen of its database, whatever happened to the row
// before: random sequences of inserts, updates of another column, updates
// that write the vector the row already holds, a delete and re-insert of
// the same vector in one transaction, new and NULL vectors, deletes,
// checkpoints, run merges, compactions, and writable and read-only
// reopens, in sync and async indexing mode, with the index created before
// the rows are loaded and after. A model of the table kept by the test
// gives the expected hits of an exhaustive search and their distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/shared.h"
#include "maintain/vector_merge.h"
#include "support/db_fixture.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb::maintain {
namespace {
namespace vector_reopen_property_test {

using Vec = std::vector<float>;

struct Row {
  std::optional<Vec> v;
  int64_t tag = 0;
};
using Model = std::map<std::string, Row>;

const db::IndexKey kKey{"t", "v"};

schema::VectorIndexDef index_def(bool async) {
  schema::VectorIndexDef def;
  def.column = "v";
  def.metric = schema::VectorMetric::L2;
  def.m = 4;
  def.ef_construction = 16;
  def.mode = async ? schema::VectorIndexMode::Async : schema::VectorIndexMode::Sync;
  return def;
}

schema::TableSchema table(bool with_index, bool async) {
  schema::TableSchema t = testing::table(
      "t", {testing::column("v", ColumnType::Vector), testing::column("tag", ColumnType::Int64)});
  if (with_index) t.vector_indexes = {index_def(async)};
  return t;
}

db::DbOptions read_only() {
  db::DbOptions o;
  o.read_only = true;
  return o;
}

Value vector_value(const std::optional<Vec>& v) { return v ? Value::vector(*v) : Value::null(); }

db::Record full_record(const std::string& id, const Row& row) {
  return db::Record{{"id", Value::text(id)}, {"v", vector_value(row.v)}, {"tag", Value::int64(row.tag)}};
}

// Small integer components: distances are exact, and equal vectors are
// common, both among rows and between a row's old and new vector.
float exact_l2(const Vec& a, const Vec& b) {
  float sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

std::string show(const std::optional<Vec>& v) {
  if (!v) return "NULL";
  std::ostringstream out;
  out << "[" << (*v)[0] << "," << (*v)[1] << "]";
  return out.str();
}

const std::vector<Vec>& queries() {
  static const std::vector<Vec> q{{0, 0}, {2, 3}, {5, 5}};
  return q;
}

// What an exhaustive search returns, in the index and through the
// database, compared with the model; empty when they agree.
std::string compare_with_model(testing::TestDb& t, const Model& model) {
  std::ostringstream diff;
  std::map<std::string, const Vec*> expected;
  for (const auto& [id, row] : model) {
    if (row.v) expected[id] = &*row.v;
  }
  const size_t n = model.size() + 4;
  for (const Vec& q : queries()) {
    // The index itself: each live vector once, with its newest value. A
    // breadth of every node it holds, dead ones included, measures each
    // generation whole.
    std::map<std::string, int> raw_count;
    {
      auto state = t.shared()->state.read();
      const search::VecIdx& index = state->vector.at(kKey);
      const size_t every_node = std::max<size_t>(n, index.total_len());
      for (const search::VectorHit& hit : index.search_raw(q, n, every_node)) {
        ++raw_count[hit.id];
        auto it = expected.find(hit.id);
        if (it == expected.end()) {
          diff << " index holds " << hit.id << " (" << show(model.contains(hit.id) ? model.at(hit.id).v : std::nullopt)
               << (model.contains(hit.id) ? "" : ", deleted") << ");";
        } else if (hit.distance != exact_l2(q, *it->second)) {
          diff << " index has a stale vector for " << hit.id << " (distance " << hit.distance << ", expected "
               << exact_l2(q, *it->second) << ");";
        }
      }
    }
    // The search through the database: the same, with the newest records.
    std::map<std::string, int> found_count;
    for (const db::HybridHit& hit : t.db().search_vector("t", "v", q, n, n, std::nullopt)) {
      ++found_count[hit.id];
      auto it = expected.find(hit.id);
      if (it == expected.end()) {
        diff << " search returns " << hit.id << ";";
        continue;
      }
      if (hit.score != exact_l2(q, *it->second)) diff << " search distance of " << hit.id << " is stale;";
      auto tag = hit.record.find("tag");
      if (tag == hit.record.end() || tag->second != Value::int64(model.at(hit.id).tag)) {
        diff << " search returns an old record of " << hit.id << ";";
      }
    }
    for (const auto& [id, v] : expected) {
      if (raw_count[id] != 1) diff << " index holds " << id << " " << show(*v) << " " << raw_count[id] << " times;";
      if (found_count[id] != 1) diff << " search finds " << id << " " << found_count[id] << " times;";
    }
    if (!diff.str().empty()) {
      diff << " (query " << show(q) << ")";
      break;
    }
  }
  return diff.str();
}

struct Config {
  bool async;
  bool index_first;  // the index exists before the rows are loaded
};

std::string name_of(const Config& c) {
  return std::string(c.async ? "async" : "sync") + (c.index_first ? ", index first" : ", index after the rows");
}

// What the sequences did, for the stress run's report.
struct Tally {
  int steps = 0;
  int reopens = 0;
  int merges = 0;  // adopted, by the test or by the maintenance worker
};

std::atomic<int> g_adopted_merges{0};

void count_merges(db::Shared&, std::string_view step) {
  if (step == "vector_merge.after_adopt") g_adopted_merges.fetch_add(1);
}

// One random sequence: `steps` operations over ids "r0".."r<ids-1>", the
// model checked after every reopen. Returns the first disagreement, with
// the step at which it was found and the operations that led there.
class Sequence {
 public:
  Sequence(const Config& config, uint32_t seed, int ids, Tally& tally)
      : config_(config), rng_(seed), ids_(ids), tally_(tally), t_({table(config.index_first, config.async)}, testing::fast_options()) {}

  std::string run(int steps) {
    if (!config_.index_first) {
      for (int i = 0; i < ids_; ++i) insert(id_of(i));
      t_.db().checkpoint();
      t_.db().create_vector_index("t", "v", index_def(config_.async));
      log_ << "create index; ";
    }
    for (int step = 0; step < steps; ++step) {
      ++tally_.steps;
      const std::string diff = one_step();
      if (!diff.empty()) return "step " + std::to_string(step) + ":" + diff + "\n  after: " + log_.str();
    }
    t_.reopen(testing::fast_options());
    log_ << "reopen; ";
    const std::string diff = compare_with_model(t_, model_);
    return diff.empty() ? diff : "at the end:" + diff + "\n  after: " + log_.str();
  }

 private:
  std::string id_of(int i) const { return "r" + std::to_string(i); }
  std::string any_id() { return id_of(std::uniform_int_distribution<int>(0, ids_ - 1)(rng_)); }
  Vec new_vector() {
    std::uniform_int_distribution<int> c(0, 5);
    return Vec{float(c(rng_)), float(c(rng_))};
  }
  std::optional<Vec> new_value() {
    if (std::uniform_int_distribution<int>(0, 5)(rng_) == 0) return std::nullopt;
    return new_vector();
  }
  // An existing row, when there is one.
  std::optional<std::string> existing() {
    if (model_.empty()) return std::nullopt;
    auto it = model_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng_));
    return it->first;
  }

  void insert(const std::string& id) {
    Row row{new_value(), next_tag_++};
    db::Txn txn = t_.db().begin();
    txn.insert_record("t", full_record(id, row));
    std::move(txn).commit();
    log_ << "insert " << id << " " << show(row.v) << "; ";
    model_[id] = row;
  }

  void patch(const std::string& id, db::Record patch, const char* what) {
    db::Txn txn = t_.db().begin();
    txn.update("t", id, std::move(patch));
    std::move(txn).commit();
    log_ << what << " " << id << " " << show(model_[id].v) << "; ";
  }

  // Returns the disagreement an exhaustive search found after a reopen.
  std::string one_step() {
    const int op = std::uniform_int_distribution<int>(0, 99)(rng_);
    std::optional<std::string> id = existing();
    if (op < 14 || !id) {
      const std::string fresh = any_id();
      if (!model_.contains(fresh)) insert(fresh);
      return "";
    }
    Row& row = model_[*id];
    if (op < 28) {
      row.tag = next_tag_++;
      patch(*id, db::Record{{"tag", Value::int64(row.tag)}}, "set tag of");
    } else if (op < 40) {
      patch(*id, db::Record{{"v", vector_value(row.v)}}, "same vector for");
    } else if (op < 50) {
      row.tag = next_tag_++;
      db::Txn txn = t_.db().begin();
      txn.delete_record("t", *id);
      txn.insert_record("t", full_record(*id, row));
      std::move(txn).commit();
      log_ << "delete and re-insert " << *id << " " << show(row.v) << "; ";
    } else if (op < 58) {
      row.v = new_value();
      patch(*id, db::Record{{"v", vector_value(row.v)}}, "new vector for");
    } else if (op < 64) {
      db::Txn txn = t_.db().begin();
      txn.delete_record("t", *id);
      std::move(txn).commit();
      log_ << "delete " << *id << "; ";
      model_.erase(*id);
    } else if (op < 72) {
      t_.db().checkpoint();
      log_ << "checkpoint; ";
    } else if (op < 78) {
      const bool merged = merge_one_vector_run_group(*t_.shared());
      log_ << (merged ? "merge; " : "no merge; ");
    } else if (op < 82) {
      t_.db().compact();
      log_ << "compact; ";
    } else if (op < 94) {
      t_.reopen(testing::fast_options());
      ++tally_.reopens;
      log_ << "reopen; ";
      return compare_with_model(t_, model_);
    } else {
      t_.reopen(read_only());
      ++tally_.reopens;
      log_ << "read-only reopen; ";
      const std::string diff = compare_with_model(t_, model_);
      t_.reopen(testing::fast_options());
      return diff;
    }
    return "";
  }

  Config config_;
  std::mt19937 rng_;
  int ids_;
  Tally& tally_;
  testing::TestDb t_;
  Model model_;
  int64_t next_tag_ = 1;
  std::ostringstream log_;
};

// Runs `seeds` sequences of `steps` steps per configuration; fails with
// the first disagreement of each configuration.
Tally check_sequences(uint32_t first_seed, int seeds, int steps, int ids) {
  Tally tally;
  g_adopted_merges.store(0);
  testing_hooks::set_vector_merge_step_hook(&count_merges);
  for (bool async : {false, true}) {
    for (bool index_first : {true, false}) {
      const Config config{async, index_first};
      for (uint32_t seed = first_seed; seed < first_seed + uint32_t(seeds); ++seed) {
        SCOPED_TRACE(name_of(config) + ", seed " + std::to_string(seed));
        Sequence sequence(config, seed, ids, tally);
        const std::string diff = sequence.run(steps);
        EXPECT_EQ(diff, "");
        if (!diff.empty()) break;
      }
    }
  }
  testing_hooks::set_vector_merge_step_hook(nullptr);
  tally.merges = g_adopted_merges.load();
  return tally;
}

TEST(VectorReopenProperty, EveryLiveVectorOnceWithItsNewestValue) {
  check_sequences(/*first_seed=*/1, /*seeds=*/1, /*steps=*/40, /*ids=*/10);
}

TEST(StressVectorReopenProperty, EveryLiveVectorOnceWithItsNewestValue) {
  const uint32_t first_seed = 1000;
  const int seeds = 40;
  const int steps = 1000;
  const auto start = std::chrono::steady_clock::now();
  const Tally tally = check_sequences(first_seed, seeds, steps, /*ids=*/24);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("seeds %u..%u, 4 configurations: %d steps, %d reopens, %d merges, %lld s\n", first_seed,
              first_seed + seeds - 1, tally.steps, tally.reopens, tally.merges, static_cast<long long>(seconds));
}

// The reported case: rows a [0,0], b [1,0], c [2,0] indexed (by an index
// built over them, or by one that existed before them and a checkpoint),
// then one of three updates of b that leave its vector as it was.
TEST(VectorReopenProperty, ARowWhoseVectorStayedIsFoundAfterReopen) {
  enum class Update { Tag, SameVector, DeleteAndInsert };
  for (bool index_first : {false, true}) {
    for (Update update : {Update::Tag, Update::SameVector, Update::DeleteAndInsert}) {
      SCOPED_TRACE(std::string(index_first ? "index first" : "index after the rows") + ", update " +
                   std::to_string(int(update)));
      testing::TestDb t({table(index_first, false)}, testing::fast_options());
      Model model{{"a", {Vec{0, 0}, 0}}, {"b", {Vec{1, 0}, 0}}, {"c", {Vec{2, 0}, 0}}};
      for (const auto& [id, row] : model) {
        db::Txn txn = t.db().begin();
        txn.insert_record("t", full_record(id, row));
        std::move(txn).commit();
      }
      if (index_first) {
        t.db().checkpoint();
      } else {
        t.db().create_vector_index("t", "v", index_def(false));
      }
      db::Txn txn = t.db().begin();
      switch (update) {
        case Update::Tag:
          model["b"].tag = 1;
          txn.update("t", "b", db::Record{{"tag", Value::int64(1)}});
          break;
        case Update::SameVector:
          txn.update("t", "b", db::Record{{"v", Value::vector({1, 0})}});
          break;
        case Update::DeleteAndInsert:
          txn.delete_record("t", "b");
          txn.insert_record("t", full_record("b", model["b"]));
          break;
      }
      std::move(txn).commit();
      t.reopen(testing::fast_options());
      std::vector<std::string> ids;
      for (const db::HybridHit& hit : t.db().search_vector("t", "v", Vec{1, 0}, 3, 1000, std::nullopt)) {
        ids.push_back(hit.id);
      }
      EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
      EXPECT_EQ(compare_with_model(t, model), "");
    }
  }
}

// Holds the maintenance worker's and the vector indexing worker's jobs
// until their gate opens, so that a test decides when merges and queued
// vectors happen.
class WorkerGates {
 public:
  WorkerGates() {
    gates_ = this;
    db::testing_hooks::set_on_job([](db::DbThread thread) { gates_->wait(thread); });
  }
  ~WorkerGates() {
    open(db::DbThread::Maintenance);
    open(db::DbThread::VectorIndexing);
    db::testing_hooks::set_on_job(nullptr);
    gates_ = nullptr;
  }
  WorkerGates(const WorkerGates&) = delete;
  WorkerGates& operator=(const WorkerGates&) = delete;

  void close(db::DbThread thread) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.insert(thread);
  }
  void open(db::DbThread thread) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.erase(thread);
    cv_.notify_all();
  }

 private:
  void wait(db::DbThread thread) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !closed_.contains(thread); });
  }

  static WorkerGates* gates_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<db::DbThread> closed_;
};

WorkerGates* WorkerGates::gates_ = nullptr;

// While a merge builds, the queued vector of a row it copied reaches a run
// that the checkpoint publishes at the merge's own generation.
db::Db* g_checkpointed = nullptr;
WorkerGates* g_gates = nullptr;

void publish_queued_vectors(db::Shared& shared, std::string_view step) {
  if (step != "vector_merge.after_run_written" || g_checkpointed == nullptr) return;
  g_gates->open(db::DbThread::VectorIndexing);
  for (int i = 0; i < 2000 && shared.pending_vector_jobs.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_checkpointed->checkpoint();
  g_checkpointed = nullptr;
}

// A merge copies the runs' vectors as they are when it plans; in async
// mode a row's newer vector may still be queued then. That vector must win
// over the merged copy after a reopen, also when the run that holds it was
// published at the merge's generation before the merge was adopted.
TEST(VectorReopenProperty, AMergeOfRowsWithQueuedVectorsKeepsTheNewestAfterReopen) {
  WorkerGates gates;
  gates.close(db::DbThread::Maintenance);  // no merge but the test's
  testing::TestDb t({table(true, true)}, testing::fast_options());
  Model model;
  for (int r = 0; r < 4; ++r) {
    db::Txn txn = t.db().begin();
    for (int i = 0; i < 3; ++i) {
      const std::string id = "r" + std::to_string(r) + "_" + std::to_string(i);
      model[id] = Row{Vec{float(r), float(i)}, 0};
      txn.insert_record("t", full_record(id, model[id]));
    }
    std::move(txn).commit();
    t.reopen(testing::fast_options());  // each close writes one run
  }
  ASSERT_EQ(t.shared()->state.read()->vector.at(kKey).mapped().size(), 4u);

  gates.close(db::DbThread::VectorIndexing);
  model["r1_1"].v = Vec{9, 9};
  {
    db::Txn txn = t.db().begin();
    txn.update("t", "r1_1", db::Record{{"v", Value::vector(*model["r1_1"].v)}});
    std::move(txn).commit();
  }
  g_gates = &gates;
  g_checkpointed = &t.db();
  testing_hooks::set_vector_merge_step_hook(&publish_queued_vectors);
  // The merged file would bring the older vector back: it is not adopted.
  EXPECT_FALSE(merge_one_vector_run_group(*t.shared()));
  testing_hooks::set_vector_merge_step_hook(nullptr);
  EXPECT_EQ(g_checkpointed, nullptr);
  EXPECT_EQ(compare_with_model(t, model), "");

  gates.open(db::DbThread::Maintenance);
  t.reopen(testing::fast_options());
  EXPECT_EQ(compare_with_model(t, model), "");
}

}  // namespace vector_reopen_property_test
}  // namespace
}  // namespace vorlakdb::maintain
