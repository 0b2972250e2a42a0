/*
 * Defines a mixed workload of steps built from a seed, and checks that any point where the power
 * may be cut leaves a database matching a model. build_steps makes the same steps for the same
 * options. Each step pairs an action on a Session with a change to an in-memory Model.
 * run_mixed_workload executes the steps and reports progress lines: W first, then S, A, F, R, N, Q
 * and X. verify_mixed_workload rebuilds the steps from the W line and replays the settled ones
 * into a model. It then requires the reopened database to match that model, or that model with the
 * open step applied, and checks the indexes, a new commit, the check tool and the salvage copy.
 */
#include "support/workload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check/check.h"
#include "check/salvage.h"
#include "db/create.h"
#include "db/maintenance.h"
#include "db/open.h"
#include "db/shared.h"
#include "maintain/run_compaction.h"
#include "maintain/vector_merge.h"
#include "sql/dispatch.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::testing {
namespace {

using db::Db;
using db::Record;
using db::Shared;

// ---------------------------------------------------------------------------
// The model: what the database holds after each step

struct ModelTable {
  // Order matters: difference compares the schema's columns with this list in order.
  std::vector<std::string> columns;    // declared columns, in order
  std::set<std::string> indexes;       // columns with a secondary index
  std::string text_column;             // empty: no text index
  std::string vector_column;           // empty: no vector index
  // Kept in the form `normalized` gives, so the model can be compared directly with records read
  // back.
  std::map<std::string, Record> rows;  // id -> values, without "id" and Nulls
};
using Model = std::map<std::string, ModelTable>;

// What a read gives, as the model keeps it.
Record normalized(Record record) {
  // Drops "id" and Null values; {id:'a', x:NULL, y:1} becomes {y:1}. Reads and the model then
  // agree on absent and null columns.
  Record out;
  for (auto& [name, value] : record) {
    if (name == "id" || value.is_null()) continue;
    out.insert_or_assign(name, std::move(value));
  }
  return out;
}

class Session;

// run acts on the database; apply changes the model the same way, or is empty.
struct Step {
  std::string name;
  std::function<void(Session&)> run;
  // Null: the step changes no content and no schema.
  std::function<void(Model&)> apply;
  // Needs an open database (the close and the salvage do not).
  bool needs_db = true;
};

// Works on a copy, so the caller's model is untouched. apply may throw std::out_of_range from
// map::at when the model lacks a table or row it needs, and run_mixed_workload relies on that.
Model after(const Model& model, const Step& step) {
  Model out = model;
  if (step.apply) step.apply(out);
  return out;
}

// ---------------------------------------------------------------------------
// The child's handle on the database

// Every scheduler flag of the run compactions claimed, so that no worker
// merges runs by itself: the workload's passes are its own steps, and its
// syncs are the same run after run.
void hold_run_compactions(Shared& shared) {
  // Set on every handle the session makes, in create and in the lazy open, so each reopen holds
  // them again.
  shared.primary_compaction_scheduled.store(true);
  shared.secondary_compaction_scheduled.store(true);
  shared.text_compaction_scheduled.store(true);
  shared.vector_merge_scheduled.store(true);
}

class Session {
 public:
  Session(std::string dir, db::DbOptions options, bool strict)
      : dir_(std::move(dir)), options_(std::move(options)), strict_(strict) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& dir() const { return dir_; }
  // Whether the workload's own expectations (a compaction that must merge,
  // a salvage that must skip nothing) hold; not after tolerated failures
  // may have left the database short of what makes them come true.
  bool strict() const { return strict_; }

  // Keeps the new handle, so later steps use it without opening again.
  void create() {
    db_.emplace(db::start_created_database(db::create_database(dir_, options_)));
    hold_run_compactions(*db_->shared());
  }
  // Opens lazily: after a close or a failed step, the next use reopens with the same options.
  Db& db() {
    if (!db_) {
      db_.emplace(db::open_with(dir_, options_).db);
      hold_run_compactions(*db_->shared());
    }
    return *db_;
  }
  Shared& shared() { return *db().shared(); }
  // Dropping the handle closes the database; db() opens it again when next needed.
  void close() { db_.reset(); }

  // A line the step has for the parent after it succeeded ("N <step> <text>").
  void note(std::string text) { notes_.push_back(std::move(text)); }
  // Empties the notes, so each step's notes are reported only once.
  std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

 private:
  std::string dir_;
  db::DbOptions options_;
  bool strict_;
  std::optional<Db> db_;
  std::vector<std::string> notes_;
};

// ---------------------------------------------------------------------------
// Values

const char* const kWords[] = {"amber", "birch", "cedar",  "delta",  "ember",
                              "fjord", "grove", "harbor", "island", "juniper"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Single spaces between words, which the text-index check's whole-word matching depends on; for
// example, n = 2 may give "cedar amber".
std::string words(std::mt19937_64& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng() % kWordCount];
  }
  return out;
}

// A blob of `size` bytes that differs from the blobs of other tags.
Value blob(size_t size, uint64_t tag) {
  // A shift-and-XOR sequence started from the tag; each byte is the low 8 bits of the state. The
  // same tag always gives the same bytes.
  std::string bytes(size, '\0');
  uint64_t x = tag * 0x9E3779B97F4A7C15ULL + 7;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return Value::blob(std::move(bytes));
}

// Components that are exact in float32.
Value vec(std::mt19937_64& rng) {
  std::vector<float> v(4);
  // Each component is k/8 for k from 1 to 32, so 0.125 to 4.0 in eighths; rng() % 32 = 3 gives
  // 0.5. These are exact in float32, so reads compare equal.
  for (float& c : v) c = static_cast<float>(1 + rng() % 32) / 8.0f;
  return Value::vector(std::move(v));
}

// ---------------------------------------------------------------------------
// Steps

enum class OpKind : uint8_t { Insert, Update, Delete };

struct Op {
  OpKind kind;
  std::string table;
  std::string id;
  Record values;  // Insert: the record; Update: the patch
};

Op ins(std::string table, std::string id, Record values) {
  return Op{OpKind::Insert, std::move(table), std::move(id), std::move(values)};
}
Op upd(std::string table, std::string id, Record patch) {
  return Op{OpKind::Update, std::move(table), std::move(id), std::move(patch)};
}
Op del(std::string table, std::string id) { return Op{OpKind::Delete, std::move(table), std::move(id), {}}; }

void apply_ops(Model& model, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    // map::at throws std::out_of_range when the table is missing from the model.
    auto& rows = model.at(op.table).rows;
    switch (op.kind) {
      case OpKind::Insert:
        rows[op.id] = normalized(op.values);
        break;
      case OpKind::Update: {
        // A row missing from the model makes at() throw, as for a table.
        Record& row = rows.at(op.id);
        for (const auto& [name, value] : op.values) {
          // A Null in a patch removes the column, because the model keeps no Nulls.
          if (value.is_null()) {
            row.erase(name);
          } else {
            row.insert_or_assign(name, value);
          }
        }
        break;
      }
      case OpKind::Delete:
        rows.erase(op.id);
        break;
    }
  }
}

void stage_ops(db::Txn& txn, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case OpKind::Insert: {
        Record record = op.values;
        // Model records carry no "id", so the insert adds it from op.id.
        record.insert_or_assign("id", Value::text(op.id));
        txn.insert_record(op.table, std::move(record));
        break;
      }
      case OpKind::Update:
        txn.update(op.table, op.id, op.values);
        break;
      case OpKind::Delete:
        // A delete of a missing row throws, so the step fails instead of quietly leaving the
        // database and the model apart.
        if (!txn.delete_record(op.table, op.id)) {
          throw Error::with_text(ErrorKind::RecordNotFound, "no record to delete: " + op.id);
        }
        break;
    }
  }
}

Step commit_step(std::string name, std::vector<Op> ops) {
  Step step;
  step.name = std::move(name);
  // Both lambdas capture ops by value; the step outlives the vector passed in.
  step.run = [ops](Session& s) {
    db::Txn txn = s.db().begin();
    stage_ops(txn, ops);
    std::move(txn).commit();
  };
  // Changes the model exactly as the committed ops change the database.
  step.apply = [ops](Model& m) { apply_ops(m, ops); };
  return step;
}

// Stages `ops` and drops the transaction: nothing may be visible.
Step rollback_step(std::string name, std::vector<Op> ops) {
  // No apply: the transaction is destroyed uncommitted at the end of run, and the model stays as
  // it was.
  Step step;
  step.name = std::move(name);
  step.run = [ops](Session& s) {
    db::Txn txn = s.db().begin();
    stage_ops(txn, ops);
  };
  return step;
}

Step sql_step(std::string name, std::string statement, std::function<void(Model&)> apply) {
  Step step;
  step.name = std::move(name);
  // The SQL text and the apply function must describe the same change; nothing here ties them
  // together.
  step.run = [statement](Session& s) { s.db().query(statement); };
  step.apply = std::move(apply);
  return step;
}

// No apply by default; schema-changing callers set apply afterwards, as at the text and vector
// index steps.
Step action_step(std::string name, std::function<void(Session&)> run) {
  Step step;
  step.name = std::move(name);
  step.run = std::move(run);
  return step;
}

// Quoted without escaping; the values here come from kWords and fixed strings.
std::string sql_text(const std::string& s) { return "'" + s + "'"; }

// Waits until no automatic segment compaction is queued or running.
void wait_for_auto_compaction(Shared& shared) {
  // Polls every millisecond under the lock, for at most a minute, then throws.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shared.auto_compaction.lock()->scheduled) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the automatic segment compaction did not end within a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An explicit checkpoint; then the automatic segment compaction it may have
// scheduled runs to its end. With `expect_auto`, that compaction must run.
Step checkpoint_step(std::string name, bool expect_auto) {
  return action_step(std::move(name), [expect_auto](Session& s) {
    Shared& shared = s.shared();
    // A changed last_run after the checkpoint shows that an automatic compaction ran.
    const auto before = shared.auto_compaction.lock()->last_run;
    s.db().checkpoint();
    wait_for_auto_compaction(shared);
    const auto after_run = shared.auto_compaction.lock()->last_run;
    // Checked only in strict mode and only where the step expects a compaction, as in the last
    // round.
    if (s.strict() && expect_auto && after_run == before) {
      throw std::runtime_error("no automatic segment compaction ran; segments " +
                               std::to_string(shared.state.read()->segments.size()));
    }
  });
}

// Run compaction passes of one kind until none is due; at least one must
// merge.
Step run_compaction_step(std::string name, std::function<maintain::PassOutcome(Shared&)> pass,
                         std::function<std::string(Shared&)> describe) {
  return action_step(std::move(name), [pass, describe](Session& s) {
    Shared& shared = s.shared();
    size_t merged = 0;
    for (;;) {
      // Outcomes other than NoWork loop again; only Adopted passes count as merges.
      const maintain::PassOutcome outcome = pass(shared);
      if (outcome == maintain::PassOutcome::NoWork) break;
      merged += outcome == maintain::PassOutcome::Adopted ? 1 : 0;
    }
    if (s.strict() && merged == 0)
      throw std::runtime_error("no run compaction pass merged anything: " + describe(shared));
  });
}

std::vector<Step> build_steps(const MixedWorkloadOptions& options) {
  // Every value comes from this generator in a fixed order, so the same seed gives identical steps
  // in the child and in the verifying parent. Adding, removing or reordering an rng() call shifts
  // every later value.
  std::mt19937_64 rng(options.seed);
  std::vector<Step> steps;
  // Blob tags start from a seed-based base and are incremented per blob, so blobs differ within a
  // run and across seeds.
  uint64_t tag = options.seed * 1000;

  {
    Step create;
    create.name = "create";
    create.run = [](Session& s) { s.create(); };
    // The create step makes the handle itself, so it must not open one first.
    create.needs_db = false;
    steps.push_back(std::move(create));
  }
  steps.push_back(sql_step("create items", "CREATE TABLE items (name text, qty int, tag text)", [](Model& m) {
    m["items"].columns = {"name", "qty", "tag"};
  }));
  {
    const char* const tags[] = {"red", "green", "blue"};
    std::vector<Op> rows;
    std::string statement = "INSERT INTO items (id, name, qty, tag) VALUES ";
    // The SQL statement and the model ops are built from the same draws, so they describe the same
    // six rows, i1 to i6.
    for (int i = 1; i <= 6; ++i) {
      const std::string id = "i" + std::to_string(i);
      const std::string name = words(rng, 1);
      const int64_t qty = static_cast<int64_t>(1 + rng() % 99);
      const std::string t = tags[rng() % 3];
      if (i > 1) statement += ", ";
      statement +=
          "(" + sql_text(id) + ", " + sql_text(name) + ", " + std::to_string(qty) + ", " + sql_text(t) + ")";
      rows.push_back(
          ins("items", id,
              Record{{"name", Value::text(name)}, {"qty", Value::int64(qty)}, {"tag", Value::text(t)}}));
    }
    steps.push_back(sql_step("sql insert items", statement, [rows](Model& m) { apply_ops(m, rows); }));
  }
  steps.push_back(sql_step("create index items.qty", "CREATE INDEX ON items (qty)",
                           [](Model& m) { m.at("items").indexes.insert("qty"); }));
  steps.push_back(
      sql_step("create docs", "CREATE TABLE docs (title text, body text, data blob)", [](Model& m) {
        m["docs"].columns = {"title", "body", "data"};
      }));
  // d4 has no data column, so its model row holds only title and body.
  steps.push_back(commit_step(
      "insert docs",
      {ins("docs", "d1",
           Record{{"title", Value::text("one")},
                  {"body", Value::text(words(rng, 3))},
                  {"data", blob(6000, ++tag)}}),
       ins("docs", "d2",
           Record{{"title", Value::text("two")},
                  {"body", Value::text(words(rng, 4))},
                  {"data", blob(9000, ++tag)}}),
       ins("docs", "d3",
           Record{{"title", Value::text("three")},
                  {"body", Value::text(words(rng, 2))},
                  {"data", blob(100, ++tag)}}),
       ins("docs", "d4", Record{{"title", Value::text("four")}, {"body", Value::text(words(rng, 3))}}),
       upd("items", "i1", Record{{"qty", Value::int64(static_cast<int64_t>(rng() % 99))}})}));
  steps.push_back(action_step("create text index docs.body",
                              [](Session& s) { s.db().create_text_index("docs", "body"); }));
  // Set after the push, because action_step gives no apply.
  steps.back().apply = [](Model& m) { m.at("docs").text_column = "body"; };
  steps.push_back(sql_step("create vecs", "CREATE TABLE vecs (label text, v vector(4))", [](Model& m) {
    m["vecs"].columns = {"label", "v"};
  }));
  {
    std::vector<Op> ops;
    for (int i = 1; i <= 8; ++i) {
      ops.push_back(ins("vecs", "v" + std::to_string(i),
                        Record{{"label", Value::text(words(rng, 1))}, {"v", vec(rng)}}));
    }
    steps.push_back(commit_step("insert vecs", std::move(ops)));
  }
  steps.push_back(action_step("create vector index vecs.v", [](Session& s) {
    schema::VectorIndexDef def;
    def.metric = schema::VectorMetric::L2;
    def.m = 8;
    def.ef_construction = 32;
    s.db().create_vector_index("vecs", "v", def);
  }));
  steps.back().apply = [](Model& m) { m.at("vecs").vector_column = "v"; };
  // Touches three tables, all of which must show none of it afterwards.
  steps.push_back(rollback_step(
      "rolled back",
      {ins("items", "i90", Record{{"name", Value::text("ghost")}, {"qty", Value::int64(7)}}),
       del("docs", "d1"), upd("vecs", "v1", Record{{"v", vec(rng)}}),
       ins("docs", "d90", Record{{"body", Value::text("ghost")}, {"data", blob(8000, ++tag)}})}));
  steps.push_back(checkpoint_step("checkpoint", false));
  steps.push_back(commit_step(
      "docs and vecs",
      {ins("docs", "d5",
           Record{{"title", Value::text("five")},
                  {"body", Value::text(words(rng, 3))},
                  {"data", blob(5000, ++tag)}}),
       upd("docs", "d2", Record{{"body", Value::text(words(rng, 3))}, {"data", blob(7000, ++tag)}}),
       del("docs", "d3"), ins("vecs", "v9", Record{{"label", Value::text("nine")}, {"v", vec(rng)}}),
       del("vecs", "v2"), upd("vecs", "v3", Record{{"v", vec(rng)}})}));
  steps.push_back(
      sql_step("sql update items", "UPDATE items SET qty = qty + 100 WHERE qty < 50", [](Model& m) {
        for (auto& [id, row] : m.at("items").rows) {
          const int64_t q = row.at("qty").as_int64();
          if (q < 50) row.insert_or_assign("qty", Value::int64(q + 100));
        }
      }));
  steps.push_back(sql_step("sql delete items", "DELETE FROM items WHERE id = 'i2'",
                           [](Model& m) { m.at("items").rows.erase("i2"); }));
  steps.push_back(checkpoint_step("checkpoint", false));

  // Rounds of a commit to every table and a checkpoint, so that runs and
  // segments pile up.
  constexpr int kRounds = 8;
  // Each round is a commit to every table and then a checkpoint. Rounds 1 and 5 add a blob of 4096
  // + 512·r bytes (4608 and 6656). Round 5 deletes e3, and the run compactions follow round 7.
  for (int r = 1; r <= kRounds; ++r) {
    const std::string n = std::to_string(r);
    std::vector<Op> ops;
    ops.push_back(ins("items", "r" + n,
                      Record{{"name", Value::text(words(rng, 1))},
                             {"qty", Value::int64(static_cast<int64_t>(200 + rng() % 50))},
                             {"tag", Value::text("round")}}));
    ops.push_back(
        upd("items", r % 2 == 0 ? "i1" : "i3", Record{{"qty", Value::int64(static_cast<int64_t>(r * 3))}}));
    Record doc{{"title", Value::text("round " + n)}, {"body", Value::text(words(rng, 2))}};
    if (r % 4 == 1) doc.insert_or_assign("data", blob(4096 + 512 * static_cast<size_t>(r), ++tag));
    ops.push_back(ins("docs", "e" + n, std::move(doc)));
    ops.push_back(upd("vecs", r % 3 == 0 ? "v4" : "v5", Record{{"v", vec(rng)}}));
    // Only r = 5 qualifies within eight rounds, deleting e3 made in round 3.
    if (r % 5 == 0) ops.push_back(del("docs", "e" + std::to_string(r - 2)));
    steps.push_back(commit_step("round " + n, std::move(ops)));
    // Only the last checkpoint, after segments have piled up, must set off the automatic
    // compaction.
    steps.push_back(checkpoint_step("checkpoint round " + n, r == kRounds));
    if (r == kRounds - 1) {
      steps.push_back(run_compaction_step(
          "secondary run compaction",
          [](Shared& s) { return maintain::compact_derived_runs(s, run_manifest::DerivedKind::Secondary); },
          [](Shared&) { return std::string("secondary"); }));
      steps.push_back(run_compaction_step(
          "text run compaction",
          [](Shared& s) { return maintain::compact_derived_runs(s, run_manifest::DerivedKind::Text); },
          [](Shared&) { return std::string("text"); }));
      steps.push_back(action_step("vector run merge", [](Session& s) {
        if (!maintain::merge_one_vector_run_group(s.shared()) && s.strict())
          throw std::runtime_error("no vector run group merged");
      }));
    }
  }

  steps.push_back(action_step("explicit compaction", [](Session& s) { s.db().compact(); }));
  // Existing rows take the default in the model too, so reads show "red".
  steps.push_back(sql_step("add column items.color", "ALTER TABLE items ADD COLUMN color text DEFAULT 'red'",
                           [](Model& m) {
                             ModelTable& t = m.at("items");
                             t.columns.push_back("color");
                             for (auto& [id, row] : t.rows) row.insert_or_assign("color", Value::text("red"));
                           }));
  steps.push_back(
      sql_step("rename column items.tag", "ALTER TABLE items RENAME COLUMN tag TO label", [](Model& m) {
        ModelTable& t = m.at("items");
        // Renames in place, keeping the column's position in the list.
        for (std::string& c : t.columns) c = c == "tag" ? "label" : c;
        for (auto& [id, row] : t.rows) {
          if (auto it = row.find("tag"); it != row.end()) {
            Value v = it->second;
            row.erase("tag");
            row.insert_or_assign("label", std::move(v));
          }
        }
      }));
  steps.push_back(sql_step("drop index items.qty", "DROP INDEX ON items (qty)",
                           [](Model& m) { m.at("items").indexes.erase("qty"); }));
  steps.push_back(sql_step("create index items.name", "CREATE INDEX ON items (name)",
                           [](Model& m) { m.at("items").indexes.insert("name"); }));
  // Writes through the renamed and added columns, so the write uses the new schema.
  steps.push_back(commit_step(
      "after the schema changes",
      {ins("items", "i50",
           Record{{"name", Value::text("late")},
                  {"qty", Value::int64(5)},
                  {"label", Value::text("x")},
                  {"color", Value::text("blue")}}),
       upd("items", "i1", Record{{"name", Value::text(words(rng, 1))}, {"color", Value::text("green")}}),
       upd("docs", "d4", Record{{"body", Value::text(words(rng, 4))}, {"data", blob(6500, ++tag)}})}));
  steps.push_back(sql_step("drop column items.label", "ALTER TABLE items DROP COLUMN label", [](Model& m) {
    ModelTable& t = m.at("items");
    // The dropped column leaves both the column list and every row.
    std::erase(t.columns, std::string("label"));
    for (auto& [id, row] : t.rows) row.erase("label");
  }));
  steps.push_back(sql_step("rename docs", "ALTER TABLE docs RENAME TO papers", [](Model& m) {
    // The whole table moves, text index included, to the new name.
    m["papers"] = std::move(m.at("docs"));
    m.erase("docs");
  }));
  steps.push_back(commit_step(
      "papers", {ins("papers", "p1",
                     Record{{"title", Value::text("paper")},
                            {"body", Value::text(words(rng, 3))},
                            {"data", blob(4500, ++tag)}}),
                 upd("papers", "d1", Record{{"body", Value::text(words(rng, 2))}}), del("papers", "e1")}));
  steps.push_back(sql_step("create scratch", "CREATE TABLE scratch (note text, n int)", [](Model& m) {
    m["scratch"].columns = {"note", "n"};
  }));
  steps.push_back(
      sql_step("sql insert scratch",
               "INSERT INTO scratch (id, note, n) VALUES ('s1', 'a', 1), ('s2', 'b', 2), ('s3', 'c', 3)",
               [](Model& m) {
                 auto& rows = m.at("scratch").rows;
                 rows["s1"] = normalized(Record{{"n", Value::int64(1)}, {"note", Value::text("a")}});
                 rows["s2"] = normalized(Record{{"n", Value::int64(2)}, {"note", Value::text("b")}});
                 rows["s3"] = normalized(Record{{"n", Value::int64(3)}, {"note", Value::text("c")}});
               }));
  steps.push_back(sql_step("create index scratch.n", "CREATE INDEX ON scratch (n)",
                           [](Model& m) { m.at("scratch").indexes.insert("n"); }));
  steps.push_back(checkpoint_step("checkpoint", false));
  // The name stays in the all-steps name set, so difference then requires that the table is
  // absent.
  steps.push_back(sql_step("drop scratch", "DROP TABLE scratch", [](Model& m) { m.erase("scratch"); }));
  steps.push_back(commit_step(
      "last commit",
      {upd("vecs", "v1", Record{{"label", Value::text("last")}, {"v", vec(rng)}}), del("items", "i4")}));
  {
    Step close;
    close.name = "close";
    close.run = [](Session& s) { s.close(); };
    close.needs_db = false;
    steps.push_back(std::move(close));
  }
  // Closes first so the salvage reads a closed database, and writes to salvage_destination.
  if (options.salvage) {
    Step salvage;
    salvage.name = "salvage";
    salvage.run = [](Session& s) {
      s.close();
      const repair::SalvageReport report = repair::salvage(s.dir(), salvage_destination(s.dir()));
      if (s.strict() && report.skipped != 0) {
        throw std::runtime_error("the salvage of a healthy database skipped " +
                                 std::to_string(report.skipped) + " records");
      }
      // A file or directory the salvage could not read (an injected I/O
      // error) is named in its report; its copy then lacks what it held.
      for (const std::string& note : report.notes) {
        // Only notes that start with "unreadable " matter. In strict mode they fail the step;
        // otherwise they go to the parent as N lines.
        if (note.rfind("unreadable ", 0) != 0) continue;
        if (s.strict()) throw std::runtime_error("the salvage of a healthy database noted: " + note);
        s.note(note);
      }
    };
    salvage.needs_db = false;
    steps.push_back(std::move(salvage));
  }
  return steps;
}

// ---------------------------------------------------------------------------
// Comparing a database with the model

std::string describe_record(const Record& r) {
  std::ostringstream out;
  out << "{";
  for (const auto& [name, value] : r) {
    out << name << "=";
    // Blobs are shown by size only, keeping failure messages short.
    if (value.matches(ColumnType::Blob)) {
      out << "<" << value.as_blob().size() << " bytes>";
    } else {
      out << value.debug();
    }
    out << " ";
  }
  out << "}";
  return out.str();
}

// Every table name any step gives.
std::set<std::string> all_table_names(const std::vector<Model>& models) {
  std::set<std::string> names;
  for (const Model& m : models) {
    for (const auto& [name, t] : m) names.insert(name);
  }
  return names;
}

// "" when the database's catalog and records are exactly `expected`;
// otherwise the first difference.
std::string difference(Db& db, const Model& expected, const std::set<std::string>& names) {
  // Checks in order: existence, column order, the set of indexed columns, at most one text and one
  // vector index, then rows in both directions. Returns the first mismatch found.
  for (const std::string& name : names) {
    const std::optional<schema::TableSchema> schema = db.table_schema(name);
    auto it = expected.find(name);
    if (it == expected.end()) {
      if (schema) return "table " + name + " exists";
      continue;
    }
    if (!schema) return "table " + name + " is missing";
    const ModelTable& want = it->second;
    std::vector<std::string> columns;
    for (const schema::Column& c : schema->columns) columns.push_back(c.name);
    if (columns != want.columns) {
      std::string text = "columns of " + name + ":";
      for (const std::string& c : columns) text += " " + c;
      return text;
    }
    std::set<std::string> indexes;
    for (const schema::IndexDef& i : schema->indexes) indexes.insert(i.column);
    if (indexes != want.indexes) return "secondary indexes of " + name + " differ";
    std::string text_column = schema->text_indexes.empty() ? "" : schema->text_indexes[0].column;
    if (text_column != want.text_column || schema->text_indexes.size() > 1)
      return "text index of " + name + " differs";
    std::string vector_column = schema->vector_indexes.empty() ? "" : schema->vector_indexes[0].column;
    if (vector_column != want.vector_column || schema->vector_indexes.size() > 1) {
      return "vector index of " + name + " differs";
    }
    db::Txn txn = db.begin();
    std::map<std::string, Record> rows;
    // Rows are normalized like the model, so id and Nulls do not count as differences.
    for (db::RecordRow& row : txn.scan(name)) rows.emplace(row.first, normalized(std::move(row.second)));
    for (const auto& [id, record] : want.rows) {
      auto found = rows.find(id);
      if (found == rows.end()) return name + "/" + id + " is missing";
      if (!(found->second == record)) {
        return name + "/" + id + " holds " + describe_record(found->second) + ", expected " +
               describe_record(record);
      }
    }
    for (const auto& [id, record] : rows) {
      if (!want.rows.contains(id)) return name + "/" + id + " should not exist: " + describe_record(record);
    }
  }
  return "";
}

// Every derived index finds exactly the records the model says.
void expect_indexes_agree(Db& db, const Model& model, const std::string& what) {
  // Groups model rows by the debug text of the indexed value and keeps one Value per group. Each
  // lookup must return exactly that group's ids.
  for (const auto& [name, t] : model) {
    for (const std::string& column : t.indexes) {
      std::map<std::string, std::set<std::string>> by_value;
      std::vector<Value> values;
      for (const auto& [id, row] : t.rows) {
        if (auto it = row.find(column); it != row.end()) {
          if (!by_value.contains(it->second.debug())) values.push_back(it->second);
          by_value[it->second.debug()].insert(id);
        }
      }
      for (const Value& v : values) {
        std::set<std::string> found;
        for (const db::RecordRow& row : db.find_eq_unbudgeted(name, column, v)) found.insert(row.first);
        EXPECT_EQ(found, by_value[v.debug()]) << what << ": " << name << "." << column << " = " << v.debug();
      }
    }
    if (!t.text_column.empty()) {
      for (const char* word : kWords) {
        std::set<std::string> expected;
        for (const auto& [id, row] : t.rows) {
          auto it = row.find(t.text_column);
          if (it == row.end()) continue;
          // Padding with spaces makes the match whole-word, so "ember" does not match inside
          // another word.
          const std::string body = " " + std::string(it->second.as_text()) + " ";
          if (body.find(" " + std::string(word) + " ") != std::string::npos) expected.insert(id);
        }
        std::set<std::string> found;
        // The limit of 1000 is above any row count here, so no hit is cut off.
        for (const db::TextHit& hit : db.search_text(name, t.text_column, word, 1000, std::nullopt)) {
          found.insert(hit.id);
        }
        EXPECT_EQ(found, expected) << what << ": text search of " << name << "." << t.text_column << " for "
                                   << word;
      }
    }
    if (!t.vector_column.empty()) {
      std::set<std::string> expected;
      for (const auto& [id, row] : t.rows) {
        if (row.contains(t.vector_column)) expected.insert(id);
      }
      // A table with no vectors is skipped.
      if (expected.empty()) continue;
      const std::vector<float> query{1.0f, 2.0f, 0.5f, 1.5f};
      std::set<std::string> found;
      float previous = -1;
      for (const db::HybridHit& hit :
           db.search_vector(name, t.vector_column, query, expected.size(), std::nullopt, std::nullopt)) {
        found.insert(hit.id);
        EXPECT_GE(hit.score, previous) << what << ": vector hits out of order";
        previous = hit.score;
        auto row = t.rows.find(hit.id);
        if (row != t.rows.end()) {
          EXPECT_EQ(normalized(hit.record), row->second) << what << ": vector hit " << hit.id;
        }
      }
      EXPECT_EQ(found, expected) << what << ": vector search of " << name << "." << t.vector_column;
    }
  }
}

// A commit to every table after the reopen reads back.
void expect_takes_a_commit(Db& db, const Model& model) {
  // Inserts a row with id "probe" into every table, with the text "probe" in its first column.
  // That column is a text column in every model table.
  db::Txn txn = db.begin();
  std::vector<std::pair<std::string, Record>> written;
  for (const auto& [name, t] : model) {
    const std::string& column = t.columns.at(0);
    Record record{{column, Value::text("probe")}};
    written.emplace_back(name, record);
    record.insert_or_assign("id", Value::text("probe"));
    txn.insert_record(name, std::move(record));
  }
  std::move(txn).commit();
  db::Txn reader = db.begin();
  for (const auto& [name, record] : written) {
    std::optional<Record> got = reader.get(name, "probe");
    ASSERT_TRUE(got.has_value()) << "a commit to " << name << " after the reopen is not visible";
    // Only the probe column is compared.
    EXPECT_EQ(normalized(*got).at(record.begin()->first), record.begin()->second) << name;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// ---------------------------------------------------------------------------
// The lines

struct Progress {
  // Set from the W line; absent when the child stopped before reporting.
  std::optional<MixedWorkloadOptions> options;
  // Per step (from 1): started, finished ("A"), failed ("F"), resolved ("R").
  std::map<size_t, char> state;  // 'S', 'A', 'F'
  // From R lines: whether the failed step turned out to have happened.
  std::map<size_t, bool> resolved;
  // The number of the last S line; steps after it never began.
  size_t last_started = 0;
  // The salvage's report named input it could not read ("N" lines).
  bool unreadable_noted = false;
};

// Parses the harness's lines, with the "L " prefix already removed. Lines that are not W, N, S, A,
// F or R, such as Q and X, are ignored, and a later line for the same step overwrites an earlier
// one.
Progress read_lines(const std::vector<std::string>& lines) {
  Progress p;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "W") {
      MixedWorkloadOptions o;
      // A W line without the salvage field means salvage on.
      int salvage = 1;
      in >> o.seed >> salvage;
      o.salvage = salvage != 0;
      p.options = o;
    } else if (kind == "N") {
      p.unreadable_noted = true;
    } else if (kind == "S" || kind == "A" || kind == "F" || kind == "R") {
      size_t n = 0;
      in >> n;
      if (kind == "S") {
        p.state[n] = 'S';
        p.last_started = n;
      } else if (kind == "A" || kind == "F") {
        p.state[n] = kind[0];
      } else {
        int done = 0;
        in >> done;
        p.resolved[n] = done != 0;
      }
    }
  }
  return p;
}

// Uses the same options as the workload, so both see the database alike.
db::OpenedDb reopen(const std::string& dir) { return db::open_with(dir, mixed_workload_db_options()); }

}  // namespace

db::DbOptions mixed_workload_db_options() {
  db::DbOptions options;
  // group_commit_delay_us is 0 and auto_compaction.min_interval_ms is 0, so an automatic
  // compaction can start as soon as max_segments (10) is reached, as the last round expects.
  options.durability = db::Durability::Safe;
  options.blob_threshold_bytes = 4096;
  options.group_commit_delay_us = 0;
  options.auto_compaction.max_segments = 10;
  options.auto_compaction.min_interval_ms = 0;
  return options;
}

std::string salvage_destination(const std::string& dir) { return dir + "-salvaged"; }

// Builds the full step list just to count it; the list is the same for the same options.
size_t mixed_workload_steps(const MixedWorkloadOptions& options) { return build_steps(options).size(); }

// Removes the database, the salvage destination and any sibling named after the destination plus a
// dot. With dest "/t/db-salvaged", a sibling "db-salvaged.x" goes too.
void remove_mixed_workload(const std::string& dir) {
  remove_tree(dir);
  const std::string dest = salvage_destination(dir);
  remove_tree(dest);
  const size_t slash = dest.rfind('/');
  // With no slash, the destination is in the current directory.
  const std::string parent = slash == std::string::npos ? "." : dest.substr(0, slash);
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  for (const std::string& name : list_dir(parent)) {
    if (name.rfind(base + ".", 0) == 0) remove_tree(parent + "/" + name);
  }
}

void run_mixed_workload(const std::string& dir, const MixedWorkloadOptions& options,
                        const std::function<void(std::string_view)>& report) {
  // Replays every apply over an empty model to collect every table name any step makes, which
  // difference then checks.
  const std::vector<Step> steps = build_steps(options);
  const std::set<std::string> names = [&] {
    std::vector<Model> models{Model{}};
    for (const Step& s : steps) models.push_back(after(models.back(), s));
    return all_table_names(models);
  }();
  // Reported before anything touches the disk; verify treats a missing W line as a promise that no
  // directory exists.
  report("W " + std::to_string(options.seed) + " " + (options.salvage ? "1" : "0"));
  // Strict exactly when errors are not tolerated.
  Session session(dir, mixed_workload_db_options(), !options.tolerate_errors);
  Model model;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (options.tolerate_errors) {
      // After a step that failed and left nothing, a later step may need
      // what it would have made (a table, a column): the plan cannot be
      // followed further, and the run ends here, settled.
      try {
        (void)after(model, steps[i]);
      } catch (const std::out_of_range&) {
        // A dry run of apply threw, so the model lacks what this step needs. No S line follows, so
        // the previous step stays the last one started and the run ends settled.
        report("Q " + n + " " + steps[i].name + " needs what an undone step would have made");
        break;
      }
    }
    // S comes before the run, so a cut during the step leaves it open for verify.
    report("S " + n + " " + steps[i].name);
    try {
      steps[i].run(session);
    } catch (const Error& e) {
      // Without tolerance, the error escapes the workload, and the harness child reports it as
      // "!E".
      if (!options.tolerate_errors) throw;
      std::string message = e.what();
      for (char& c : message) c = c == '\n' ? ' ' : c;
      report("F " + n + " " + std::string(error_kind_name(e.kind())) + " " + message);
      // Find out from a fresh open whether the step happened.
      session.close();
      // A failed first step with no VORLAKDB file means nothing was created, so there is nothing
      // to resolve.
      if (i == 0 && !exists(dir + "/VORLAKDB")) {
        report("X the database was not created");
        return;
      }
      std::optional<bool> done;
      // Up to three tries. An Error while opening or reading closes the session and tries again.
      for (int attempt = 0; attempt < 3 && !done; ++attempt) {
        try {
          Db& db = session.db();
          const Model with = after(model, steps[i]);
          // The outcome with the step is tested first, so a step that changes nothing visible,
          // such as a checkpoint, resolves as done.
          if (difference(db, with, names).empty()) {
            done = true;
          } else if (difference(db, model, names).empty()) {
            done = false;
          } else {
            // Neither outcome matches, so the run stops and reports the first difference from the
            // model before the step.
            report("X after the failure of step " + n +
                   " the database holds neither outcome: " + difference(db, model, names));
            return;
          }
        } catch (const Error&) {
          session.close();
        }
      }
      if (!done) {
        report("X the database could not be reopened and read after the failure of step " + n);
        return;
      }
      // The R line settles the failed step for verify, as done (1) or not (0).
      report("R " + n + " " + (*done ? "1" : "0"));
      if (*done) model = after(model, steps[i]);
      // A close or salvage step leaves the session closed, as its success would.
      if (!steps[i].needs_db) session.close();
      continue;
    }
    // Notes go out before A, so verify sees them even if the run stops right after.
    for (const std::string& note : session.take_notes()) report("N " + n + " " + note);
    // The model moves on only after the step succeeded, then A marks the step finished.
    model = after(model, steps[i]);
    report("A " + n);
  }
  // Closes the database so that the directory is left without an open handle.
  session.close();
}

void verify_mixed_workload(const std::string& dir, const std::vector<std::string>& lines) {
  const Progress progress = read_lines(lines);
  // The child was cut before its first line, so it must have written nothing.
  if (!progress.options) {
    EXPECT_FALSE(exists(dir)) << "the workload wrote before it reported";
    return;
  }
  // The seed and salvage flag from the W line rebuild exactly the steps the child ran.
  const std::vector<Step> steps = build_steps(*progress.options);
  // The model after every settled step, and the candidates for the state.
  Model model;
  std::vector<Model> candidates;
  std::vector<Model> every{Model{}};
  for (const Step& s : steps) every.push_back(after(every.back(), s));
  const std::set<std::string> names = all_table_names(every);
  size_t settled = 0;  // steps whose outcome is known
  bool open_step = false;
  // A step is settled by an A line or an R line. One with only S, or F without R, was open at the
  // cut and must be the last one started.
  for (size_t n = 1; n <= progress.last_started; ++n) {
    auto st = progress.state.find(n);
    const char s = st == progress.state.end() ? 'S' : st->second;
    auto r = progress.resolved.find(n);
    // Finished, or resolved as done: the step's change enters the model.
    if (s == 'A' || (r != progress.resolved.end() && r->second)) {
      model = after(model, steps[n - 1]);
      settled = n;
    } else if (r != progress.resolved.end()) {
      settled = n;
    } else {
      // Running (or failed unresolved) when the process ended: done or not.
      EXPECT_EQ(n, progress.last_started) << "step " << n << " was left open before later steps";
      open_step = true;
    }
  }
  // The settled model comes first; if a step was open, the model with it applied is the second
  // candidate.
  candidates.push_back(model);
  if (open_step) candidates.push_back(after(model, steps[progress.last_started - 1]));

  // The creation was not acknowledged: there may be no database.
  if (settled == 0 && !exists(dir + "/VORLAKDB")) return;

  {
    // Checks the directory as the cut left it, before any reopen can repair it; only errors count
    // here.
    const check::CheckReport report = check::check(dir);
    EXPECT_EQ(report.errors, std::vector<std::string>{})
        << "the check of the directory as the workload left it";
  }
  Model held;
  {
    std::optional<db::OpenedDb> opened;
    try {
      // A reopen that throws is a test failure and ends the check.
      opened.emplace(reopen(dir));
    } catch (const Error& e) {
      ADD_FAILURE() << "the reopen failed: " << e.what();
      return;
    }
    try {
      std::vector<std::string> differences;
      std::optional<size_t> match;
      // Takes the first candidate that matches and keeps every difference for the failure message.
      for (size_t c = 0; c < candidates.size() && !match; ++c) {
        std::string d = difference(opened->db, candidates[c], names);
        if (d.empty()) {
          match = c;
        } else {
          differences.push_back(d);
        }
      }
      if (!match) {
        ADD_FAILURE() << "the database holds no state the workload may have left (" << settled
                      << " steps settled, step " << progress.last_started
                      << " started):" << join(differences);
        return;
      }
      held = candidates[*match];
      // The index and probe-commit checks use the matched model.
      expect_indexes_agree(opened->db, held, "after the reopen");
      expect_takes_a_commit(opened->db, held);
    } catch (const Error& e) {
      ADD_FAILURE() << "reading the reopened database failed: " << e.what();
      return;
    }
  }
  {
    // The reopened handle closed at the end of the block above; now warnings must be empty as
    // well.
    const check::CheckReport report = check::check(dir);
    EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the check after the reopen and close";
    EXPECT_EQ(report.warnings, std::vector<std::string>{}) << "the check after the reopen and close";
  }

  const std::string dest = salvage_destination(dir);
  // The salvage step is the last step, so it began only when the last started step is the final
  // one.
  const bool salvage_started = progress.options->salvage && progress.last_started == steps.size();
  if (!salvage_started) {
    EXPECT_FALSE(exists(dest)) << "a salvage destination before the salvage";
    return;
  }
  if (!exists(dest)) {
    // A missing destination is accepted unless the salvage step reported A.
    EXPECT_NE(progress.state.count(steps.size()) ? progress.state.at(steps.size()) : 'S', 'A')
        << "the salvage finished but left no destination";
    return;
  }
  // The salvage ran on the closed database: its copy holds the final state.
  const check::CheckReport report = check::check(dest);
  EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the check of the salvage destination";
  try {
    db::OpenedDb copy = reopen(dest);
    // The report named what the copy lacks: it only has to be sound.
    if (progress.unreadable_noted) return;
    // The salvage ran after every step, so its copy must hold the same state as the reopened
    // database.
    const std::string d = difference(copy.db, held, names);
    EXPECT_EQ(d, "") << "the salvage destination";
    if (d.empty()) expect_indexes_agree(copy.db, held, "in the salvage destination");
  } catch (const Error& e) {
    ADD_FAILURE() << "the salvage destination does not open: " << e.what();
  }
}

}  // namespace vorlakdb::testing
