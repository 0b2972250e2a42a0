// The whole engine under load: sixteen threads share one database for a set
// time while the background workers run with low thresholds.
//
//   txn (5)       multi-record transactions through the Txn API on "acct":
//                 transfers between the 32 fixed accounts (their balances
//                 always sum to the same total), inserts, updates and
//                 deletes of shared churn ids; some rolled back, many in
//                 conflict with each other
//   sql (4)       INSERT/UPDATE/DELETE/SELECT on "items" through Db::query,
//                 each thread on rows only it writes, so it checks every
//                 affected count and its own aggregates and joins exactly
//   readers (2)   snapshot scans, transaction scans, SQL aggregates and
//                 equality lookups over "acct", all checked against the
//                 balance total
//   snapshot (1)  holds a snapshot across other work and reads it again
//   search (2)    text, vector and hybrid searches over "acct"
//   maintenance   explicit checkpoints and compactions
//   schema        creates and drops secondary indexes, adds columns with a
//                 default to "owners" (read by the joins meanwhile), creates
//                 and drops side tables
//
// Conflicts are expected; every other error is a fault. At the end the
// database must equal a serial replay of the acknowledged commits: the
// "acct" commits in the order of the versions their commits returned, the
// "items" writes in each owner thread's order, and every added column of
// "owners" at its default. The search and secondary indexes must agree with the
// contents, also after a reopen, and the integrity check must find nothing.
//
// EngineStressTest runs about twenty seconds; StressEngine runs for
// VORLAKDB_STRESS_SECONDS (300 by default). Both are meant to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check/check.h"
#include "maintain/rewrite.h"
#include "db/options.h"
#include "db/shared.h"
#include "schema/schema.h"
#include "sql/query_output.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace engine_stress_test {

using Clock = std::chrono::steady_clock;
using sql::exec::QueryOutput;
using testing::column;

// Each account starts with kStartBalance, so the balances sum to kTotalBalance = 32 * 1000 =
// 32000. Transfers only move money between accounts, which is why every reader can check that this
// sum never changes.
constexpr int kAccounts = 32;
constexpr int64_t kStartBalance = 1000;
constexpr int64_t kTotalBalance = kAccounts * kStartBalance;
// Churn ids run from x00 to x47. The seed inserts only the even ones, so the first time
// stage_churn draws an odd id it inserts it.
constexpr int kChurnIds = 48;
constexpr int kTxnThreads = 5;
constexpr int kSqlThreads = 4;
// Each SQL thread draws item ids k00..k23 under its own thread prefix. The seed fills k = 0, 3,
// ..., 21, which is eight rows per thread.
constexpr int kRowsPerSqlThread = 24;
// Caps schema_worker's ALTER TABLE rounds at six columns, named c0..c5 with defaults 100..105.
constexpr int kMaxAddedColumns = 6;
// Must match the four components that acct_record and random_vector build.
constexpr size_t kVectorDim = 4;

// "%c%02d" pads to two digits, so ('a', 7) gives "a07" and ids up to 99 sort in numeric order.
// Sixteen bytes hold the prefix, the digits and the terminator.
std::string numbered(char prefix, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d", prefix, n);
  return buf;
}
std::string account_id(int n) { return numbered('a', n); }
std::string churn_id(int n) { return numbered('x', n); }
// For example, thread 2 and k 5 give "i2-k05". The thread prefix keeps each SQL thread's rows
// apart from the others'.
std::string item_id(int thread, int k) { return "i" + std::to_string(thread) + "-" + numbered('k', k); }

// An "acct" record. The accounts have group 0 and notes with the word
// "acct"; churn records have groups 1..3 and the word "churn". Every write
// carries a fresh token in its note and its vector.
Record acct_record(int64_t grp, int64_t bal, uint64_t token) {
  // For example, grp 2 and token 17 give "churn w17 g2". The first word is what the text searches
  // and expect_indexes_agree query for, and the token makes each write's note distinct.
  const std::string note = std::string(grp == 0 ? "acct" : "churn") + " w" + std::to_string(token) +
                           " g" + std::to_string(grp);
  // The components come from the balance, the token and the group, with a constant 1 last, so the
  // vector follows each rewrite of the record.
  std::vector<float> emb{static_cast<float>(bal % 97), static_cast<float>(token % 13),
                         static_cast<float>(grp), 1.0f};
  // The record has no "id". Callers add one only for insert_record, and every read path erases
  // "id" before it compares rows with these records.
  return Record{{"bal", Value::int64(bal)},
                {"emb", Value::vector(std::move(emb))},
                {"grp", Value::int64(grp)},
                {"note", Value::text(note)}};
}

// Renders the fields in the record's own iteration order, only for failure messages.
std::string record_text(const Record& record) {
  std::string out = "{";
  for (const auto& [name, value] : record) out += name + "=" + value.debug() + " ";
  return out + "}";
}

// ---- Shared run state.

enum Op : int {
  // Indexes into Run's counters and kOpNames. kOpCount must stay last because it sizes both
  // arrays.
  kTxnCommit, kTxnConflict, kTxnRollback, kSqlWrite, kSqlConflict, kSqlSelect, kSnapshotRead,
  kSnapshotRecheck, kTextSearch, kVectorSearch, kHybridSearch, kCheckpoint, kCompact,
  kIndexCreate, kIndexDrop, kAddColumn, kSideTable, kOpCount
};
// Holds one name per Op, in the enum's order. The names are printed beside the counts after the
// threads are joined.
constexpr const char* kOpNames[kOpCount] = {
    "txn commits", "txn conflicts", "txn rollbacks", "sql writes", "sql conflicts",
    "sql selects", "snapshot reads", "snapshot rechecks", "text searches", "vector searches",
    "hybrid searches", "checkpoints", "compactions", "index creations", "index drops",
    "added columns", "side tables"};

// Holds what all sixteen threads share: the deadline, the failure flag, one counter per Op and the
// first failure messages. Every worker loops while running() holds.
class Run {
 public:
  Run(const Db& db, std::chrono::seconds duration) : db_(db), deadline_(Clock::now() + duration) {}

  const Db& db() const { return db_; }
  // Turns false at the deadline, or as soon as any thread records a failure, so one fault stops
  // every worker early.
  bool running() const { return !failed_.load() && Clock::now() < deadline_; }
  // Relaxed ordering is enough because the counts are read only after the threads are joined.
  void count(Op op) { counts_[op].fetch_add(1, std::memory_order_relaxed); }
  uint64_t counted(Op op) const { return counts_[op].load(); }

  // The mutex guards the list. The flag is set even when the message is dropped, so messages
  // beyond the first 20 still stop the run.
  void fail(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    failed_.store(true);
    if (failures_.size() < 20) failures_.push_back(std::move(what));
  }
  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

  // Runs `fn`: true when it returns, false when it throws an error of one
  // of the `expected` kinds; any other error is recorded as a failure.
  template <typename Fn>
  bool attempt(std::string_view what, std::initializer_list<ErrorKind> expected, Fn&& fn) {
    try {
      fn();
      return true;
    } catch (const Error& e) {
      // An empty `expected` list, which most callers pass, turns every Error into a failure. Only
      // the commit and the SQL worker's queries list Conflict.
      for (ErrorKind kind : expected) {
        if (e.kind() == kind) return false;
      }
      fail(std::string(what) + ": " + e.what());
    } catch (const std::exception& e) {
      fail(std::string(what) + ": unexpected exception: " + e.what());
    }
    // Reached only after a failure has been recorded.
    return false;
  }

 private:
  const Db& db_;
  const Clock::time_point deadline_;
  // Atomic because running() reads it without taking the mutex.
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> counts_[kOpCount] = {};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
};

// Sleeps between lo and hi milliseconds inclusive. For example, (50, 400) sleeps 50 plus rng() %
// 351. hi must not be below lo.
void pause_ms(std::mt19937_64& rng, int lo, int hi) {
  std::this_thread::sleep_for(std::chrono::milliseconds(lo + static_cast<int>(rng() % (hi - lo + 1))));
}

// ---- Transactions on "acct".

struct Write {
  // The record id the write touched.
  std::string id;
  std::optional<Record> record;  // nothing: a delete
};

// A commit that returned. `version` orders the replay. Each id appears at most once in `writes`,
// because transfers pick distinct accounts and stage_churn skips ids it has already staged.
struct Acknowledged {
  uint64_t version = 0;
  std::vector<Write> writes;
};

// Moves a random amount between two or three distinct accounts, rewriting
// each whole record.
void stage_transfer(Run& run, Txn& txn, std::mt19937_64& rng, uint64_t& token, std::vector<Write>& writes) {
  // Picks two or three accounts. The loop below redraws until all the picks are distinct.
  const int n = 2 + static_cast<int>(rng() % 2);
  std::vector<int> picked;
  while (static_cast<int>(picked.size()) < n) {
    int a = static_cast<int>(rng() % kAccounts);
    if (std::find(picked.begin(), picked.end(), a) == picked.end()) picked.push_back(a);
  }
  std::vector<int64_t> balances;
  for (int a : picked) {
    // Reads through the transaction, so the new balances build on what it commits over. An account
    // missing is a fault, because nothing ever deletes an "a" id.
    std::optional<Record> r = txn.get("acct", account_id(a));
    if (!r.has_value()) {
      run.fail("account " + account_id(a) + " missing in a transaction");
      // Returns before any update, so `writes` stays empty and the run stops on the recorded
      // failure.
      return;
    }
    balances.push_back(r->at("bal").as_int64());
  }
  // The first account pays `amount` (0..49) to each of the others. For example, with n = 3 and
  // amount 10, balances[0] drops by 20 and the other two gain 10 each, so the sum is unchanged.
  const int64_t amount = static_cast<int64_t>(rng() % 50);
  balances[0] -= amount * (n - 1);
  for (int i = 1; i < n; ++i) balances[i] += amount;
  for (int i = 0; i < n; ++i) {
    // Takes a fresh token for every rewrite, so the note and vector change even when the amount is
    // 0.
    Record r = acct_record(0, balances[i], ++token);
    txn.update("acct", account_id(picked[i]), r);  // every column: the patch is the record
    writes.push_back({account_id(picked[i]), std::move(r)});
  }
}

// Inserts, updates or deletes one to three churn ids.
void stage_churn(Txn& txn, std::mt19937_64& rng, uint64_t& token, std::vector<Write>& writes) {
  // Stages one to three draws. A draw of an id already staged is skipped, so a commit may touch
  // fewer ids than n.
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const std::string id = churn_id(static_cast<int>(rng() % kChurnIds));
    bool staged = false;
    for (const Write& w : writes) staged |= w.id == id;
    if (staged) continue;
    // Builds a record with a group in 1..3 and a balance in 0..499.
    Record r = acct_record(1 + static_cast<int64_t>(rng() % 3), static_cast<int64_t>(rng() % 500), ++token);
    // Whether the transaction sees the id decides the operation: an absent id is inserted, and a
    // present one is deleted with a one-in-three chance or updated otherwise.
    if (!txn.get("acct", id).has_value()) {
      Record with_id = r;
      // insert_record takes the id inside the record. The acknowledged copy omits it to match
      // scans, which erase "id".
      with_id.insert_or_assign("id", Value::text(id));
      txn.insert_record("acct", std::move(with_id));
      writes.push_back({id, std::move(r)});
    } else if (rng() % 3 == 0) {
      txn.delete_record("acct", id);
      writes.push_back({id, std::nullopt});
    } else {
      txn.update("acct", id, r);
      writes.push_back({id, std::move(r)});
    }
  }
}

// Each txn thread fills its own `acknowledged` list, so no lock is needed. The lists are merged
// only after the join.
void txn_worker(Run& run, uint64_t seed, std::vector<Acknowledged>& acknowledged) {
  std::mt19937_64 rng(seed);
  // Seed 1000 starts tokens at 10^12, far above the seed's tokens (0..146) and apart from the
  // other threads' ranges.
  uint64_t token = seed * 1000000000ULL;
  while (run.running()) {
    Txn txn = run.db().begin();
    std::vector<Write> writes;
    const bool transfer = rng() % 2 == 0;
    // Staging lists no expected error, so even a conflict while staging is a failure. Failed
    // staging abandons this transaction and starts a new one.
    if (!run.attempt("staging", {}, [&] {
          if (transfer) {
            stage_transfer(run, txn, rng, token, writes);
          } else {
            stage_churn(txn, rng, token, writes);
          }
        })) {
      continue;
    }
    // Drops one staged transaction in eight without committing it. It never reaches
    // `acknowledged`, so the replay would expose any of its writes that leaked.
    if (rng() % 8 == 0) {
      run.count(kTxnRollback);  // dropped: its writes must never appear
      continue;
    }
    uint64_t version = 0;
    // commit consumes the transaction. A conflict leaves `version` unset and the writes out of the
    // replay, since the commit had no effect.
    if (run.attempt("commit", {ErrorKind::Conflict}, [&] { version = std::move(txn).commit(); })) {
      run.count(kTxnCommit);
      // A commit with no writes leaves nothing to replay, which happens when staging stopped
      // early.
      if (!writes.empty()) acknowledged.push_back({version, std::move(writes)});
    } else {
      run.count(kTxnConflict);
    }
  }
}

// ---- SQL on "items", each thread on its own rows.

struct Item {
  int64_t qty = 0;
  std::string label;
};
using ItemModel = std::map<std::string, Item>;

// Reads NULL as 0, so an aggregate over no rows compares equal to the model's zero.
int64_t int_cell(const Value& v) { return v.is_null() ? 0 : v.as_int64(); }

// `model` is this thread's own ItemModel. It changes only after a statement's reported result has
// matched, so it mirrors what the thread's rows hold.
void sql_worker(Run& run, int thread, uint64_t seed, ItemModel& model) {
  std::mt19937_64 rng(seed);
  uint64_t token = 0;
  const std::string owner = std::to_string(thread);
  // Returns false on a Conflict and leaves `out` untouched. The caller then counts a conflict and
  // skips the model update, since the statement had no effect.
  auto query = [&](const std::string& sql, QueryOutput& out) {
    return run.attempt(sql, {ErrorKind::Conflict}, [&] { out = run.db().query(sql); });
  };
  auto expect_affected = [&](const std::string& sql, const QueryOutput& out, uint64_t want) {
    if (out.kind() != QueryOutput::Kind::Affected || std::get<QueryOutput::Affected>(out.v).count != want) {
      run.fail(sql + ": expected " + std::to_string(want) + " affected");
      return false;
    }
    return true;
  };
  while (run.running()) {
    // Ops 0..2 write one row by id, 3 deletes one row, 4 and 5 change rows chosen by a condition,
    // and 6..9 read.
    const int op = static_cast<int>(rng() % 10);
    const std::string id = item_id(thread, static_cast<int>(rng() % kRowsPerSqlThread));
    const int64_t qty = static_cast<int64_t>(rng() % 100);
    // A fresh label for each statement lets the final comparison tell every write apart.
    const std::string label = "l" + std::to_string(++token);
    QueryOutput out;
    std::string sql;
    // The model decides between UPDATE and INSERT. This holds because no other thread writes this
    // thread's ids.
    if (op <= 2) {
      const bool exists = model.count(id) > 0;
      sql = exists ? "UPDATE items SET qty = " + std::to_string(qty) + ", label = '" + label +
                         "' WHERE id = '" + id + "'"
                   : "INSERT INTO items (id, owner, qty, label) VALUES ('" + id + "', " + owner + ", " +
                         std::to_string(qty) + ", '" + label + "')";
      if (!query(sql, out)) {
        run.count(kSqlConflict);
        continue;
      }
      if (exists) {
        if (!expect_affected(sql, out, 1)) continue;
      } else if (out.kind() != QueryOutput::Kind::Inserted ||
                 std::get<QueryOutput::Inserted>(out.v).ids != std::vector<std::string>{id}) {
        run.fail(sql + ": expected the id inserted");
        continue;
      }
      // Records the write only after the reported count or inserted id matched.
      model[id] = Item{qty, label};
      run.count(kSqlWrite);
    } else if (op == 3) {
      sql = "DELETE FROM items WHERE id = '" + id + "'";
      if (!query(sql, out)) {
        run.count(kSqlConflict);
        continue;
      }
      // A delete by id must affect 1 row when the model holds the id and 0 otherwise, which is
      // exactly what model.count gives.
      if (!expect_affected(sql, out, model.count(id))) continue;
      model.erase(id);
      run.count(kSqlWrite);
    } else if (op == 4 || op == 5) {
      // Several rows at once, chosen by the statement's own condition.
      sql = op == 4 ? "UPDATE items SET qty = qty + 7 WHERE owner = " + owner + " AND qty < 50"
                    : "DELETE FROM items WHERE owner = " + owner + " AND qty >= 90";
      if (!query(sql, out)) {
        run.count(kSqlConflict);
        continue;
      }
      // The expected count is computed before the model changes. For example, with quantities {10,
      // 45, 60, 95}, op 4 expects 2 rows (10 and 45 become 17 and 52) and op 5 expects 1 row (95
      // is removed).
      uint64_t want = 0;
      for (const auto& [key, item] : model) want += op == 4 ? item.qty < 50 : item.qty >= 90;
      if (!expect_affected(sql, out, want)) continue;
      // Applies the statement's own condition to the model. Op 5 erases through the iterator that
      // erase returns, so the walk stays valid.
      for (auto it = model.begin(); it != model.end();) {
        if (op == 4 && it->second.qty < 50) it->second.qty += 7;
        if (op == 5 && it->second.qty >= 90) {
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      run.count(kSqlWrite);
    } else {
      // Reads: only this thread writes its rows, so they match the model.
      int64_t count = static_cast<int64_t>(model.size());
      // The expected result is written as "count/sum". For example, rows with qty 5, 7 and 9 give
      // "3/21".
      int64_t sum = 0;
      for (const auto& [key, item] : model) sum += item.qty;
      const std::string want = std::to_string(count) + "/" + std::to_string(sum);
      // Ops 6 and 7 run a plain aggregate, op 8 a join filtered to this owner, and op 9 a join
      // grouped over all owners.
      if (op <= 7) {
        sql = "SELECT COUNT(*), SUM(qty) FROM items WHERE owner = " + owner;
      } else if (op == 8) {
        sql = "SELECT o.name, COUNT(*), SUM(i.qty) FROM items i JOIN owners o ON i.owner = o.oid "
              "WHERE o.oid = " + owner + " GROUP BY o.name";
      } else {
        sql = "SELECT o.name, COUNT(*), SUM(i.qty) FROM items i JOIN owners o ON i.owner = o.oid "
              "GROUP BY o.name ORDER BY o.name";
      }
      // Reads list Conflict as expected, but a conflicting read is still reported as a fault here.
      if (!query(sql, out)) {
        run.fail(sql + ": a read conflicted");
        continue;
      }
      if (out.kind() != QueryOutput::Kind::Rows) {
        run.fail(sql + ": no rows output");
        continue;
      }
      // Defaults to "0/0" because the join yields no group for an owner with no rows, and the
      // model then also expects "0/0".
      std::string got = "0/0";
      for (const std::vector<Value>& row : out.rows().rows) {
        // A two-column row is the plain aggregate. In the join outputs, only this owner's group
        // counts, found by the name "owner<n>", since the other groups change concurrently.
        if (row.size() == 2) {
          got = std::to_string(int_cell(row[0])) + "/" + std::to_string(int_cell(row[1]));
        } else if (row.size() == 3 && row[0].tag() == Value::Tag::Text && row[0].as_text() == "owner" + owner) {
          got = std::to_string(int_cell(row[1])) + "/" + std::to_string(int_cell(row[2]));
        }
      }
      if (got != want) run.fail(sql + ": got " + got + ", model has " + want);
      run.count(kSqlSelect);
    }
  }
}

// ---- Readers of "acct".

using Rows = std::map<std::string, Record>;

// Every "acct" record at `snapshot`, batch by batch.
Rows scan_at(const Db& db, const Snapshot& snapshot) {
  // Pages through the table with scan_batch_at, resuming after the last id seen, until a batch
  // comes back empty.
  Rows rows;
  std::optional<std::string> after;
  while (true) {
    std::vector<RecordRow> batch = db.scan_batch_at(snapshot, "acct", after);
    if (batch.empty()) break;
    for (RecordRow& row : batch) {
      row.second.erase("id");
      // Copies the id before the emplace below moves it. The next batch resumes after this id.
      after = row.first;
      rows.emplace(std::move(row.first), std::move(row.second));
    }
  }
  return rows;
}

// The accounts are all there and their balances sum to the total.
void check_accounts(Run& run, const Rows& rows, std::string_view where) {
  // Counts only ids that start with 'a'. Churn ids start with 'x' and do not take part in the
  // balance total.
  int accounts = 0;
  int64_t total = 0;
  for (const auto& [id, record] : rows) {
    if (id[0] != 'a') continue;
    ++accounts;
    total += record.at("bal").as_int64();
  }
  if (accounts != kAccounts || total != kTotalBalance) {
    run.fail(std::string(where) + ": " + std::to_string(accounts) + " accounts holding " +
             std::to_string(total));
  }
}

void reader_worker(Run& run, uint64_t seed) {
  std::mt19937_64 rng(seed);
  while (run.running()) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0) {
      run.attempt("snapshot scan", {}, [&] {
        Snapshot snapshot = run.db().snapshot();
        Rows rows = scan_at(run.db(), snapshot);
        check_accounts(run, rows, "snapshot scan");
        const std::string id = account_id(static_cast<int>(rng() % kAccounts));
        // A point read at the same snapshot must return exactly the row the scan returned.
        std::optional<Record> got = run.db().get_at_unbudgeted(snapshot, "acct", id);
        if (got.has_value()) got->erase("id");
        if (!got.has_value() || *got != rows.at(id)) run.fail("point read differs from the scan at " + id);
        run.count(kSnapshotRead);
      });
    } else if (op == 1) {
      run.attempt("transaction scan", {}, [&] {
        Txn txn = run.db().begin();
        Rows rows;
        for (RecordRow& row : txn.scan("acct")) {
          row.second.erase("id");
          rows.emplace(std::move(row.first), std::move(row.second));
        }
        check_accounts(run, rows, "transaction scan");
        run.count(kSnapshotRead);
      });
    } else if (op == 2) {
      // Only accounts have grp 0, so the query must return 32 rows' worth: count 32, sum 32000,
      // and min and max grp 0.
      const std::string sql = "SELECT COUNT(*), SUM(bal), MIN(grp), MAX(grp) FROM acct WHERE grp = 0";
      run.attempt(sql, {}, [&] {
        QueryOutput out = run.db().query(sql);
        const auto& rows = out.rows().rows;
        if (rows.size() != 1 || rows[0][0].as_int64() != kAccounts || rows[0][1].as_int64() != kTotalBalance ||
            rows[0][2].as_int64() != 0 || rows[0][3].as_int64() != 0) {
          run.fail(sql + ": wrong totals");
        }
        run.count(kSqlSelect);
      });
    } else {
      run.attempt("equality lookup", {}, [&] {
        Snapshot snapshot = run.db().snapshot();
        // schema_worker creates and drops the "grp" index meanwhile, so this lookup must return
        // the same accounts either way. The limit of 1000 covers all 32.
        std::vector<RecordRow> rows =
            run.db().find_eq_batch_at(snapshot, "acct", "grp", Value::int64(0), std::nullopt, 1000);
        Rows by_id;
        for (RecordRow& row : rows) {
          row.second.erase("id");
          by_id.emplace(std::move(row.first), std::move(row.second));
        }
        // by_id collapses repeated ids, so a smaller size means the lookup returned an id twice.
        if (by_id.size() != rows.size()) run.fail("equality lookup returned an id twice");
        check_accounts(run, by_id, "equality lookup");
        run.count(kSnapshotRead);
      });
    }
  }
}

// Holds a snapshot while other threads commit, check and compact, then
// reads it again: it must read exactly the same.
void snapshot_worker(Run& run, uint64_t seed) {
  // Checks that a snapshot stays stable while commits, checkpoints and compactions run underneath
  // it.
  std::mt19937_64 rng(seed);
  while (run.running()) {
    run.attempt("held snapshot", {}, [&] {
      Snapshot snapshot = run.db().snapshot();
      const Rows first = scan_at(run.db(), snapshot);
      check_accounts(run, first, "held snapshot");
      // The pause leaves time for other threads to commit, checkpoint and compact under the held
      // snapshot.
      pause_ms(rng, 50, 400);
      const Rows again = scan_at(run.db(), snapshot);
      if (again != first) run.fail("a held snapshot read differently at version " + std::to_string(snapshot.version()));
      for (int i = 0; i < 8; ++i) {
        // Alternates churn and account ids. A churn id absent at the snapshot must still read as
        // absent.
        const std::string id = i % 2 ? account_id(static_cast<int>(rng() % kAccounts))
                                     : churn_id(static_cast<int>(rng() % kChurnIds));
        std::optional<Record> got = run.db().get_at_unbudgeted(snapshot, "acct", id);
        if (got.has_value()) got->erase("id");
        auto it = first.find(id);
        // The reads match when both are present and equal, or when both are absent.
        const bool same = got.has_value() ? it != first.end() && *got == it->second : it == first.end();
        if (!same) run.fail("a held snapshot's point read of " + id + " differs");
      }
      run.count(kSnapshotRecheck);
    });
  }
}

// ---- Searches over "acct".

std::vector<float> random_vector(std::mt19937_64& rng) {
  // Has the same shape as acct_record's vectors: four components, the last always 1.
  return {static_cast<float>(rng() % 97), static_cast<float>(rng() % 13), static_cast<float>(rng() % 4), 1.0f};
}

bool note_has(const Record& record, std::string_view word) {
  auto it = record.find("note");
  return it != record.end() && it->second.tag() == Value::Tag::Text && it->second.as_text().find(word) != std::string::npos;
}

void search_worker(Run& run, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // The filter grp = 0 keeps exactly the 32 accounts.
  const SearchFilter accounts{{"grp", Value::int64(0)}};
  while (run.running()) {
    const int op = static_cast<int>(rng() % 5);
    if (op == 0) {
      // Every account holds the word; the filter keeps exactly them.
      run.attempt("text search", {}, [&] {
        // The limit of 64 exceeds the 32 accounts, so every account must come back exactly once.
        std::vector<TextHit> hits = run.db().search_text("acct", "note", "acct", 64, accounts);
        std::set<std::string> ids;
        for (const TextHit& hit : hits) {
          ids.insert(hit.id);
          if (hit.id[0] != 'a' || !note_has(hit.record, "acct")) run.fail("text hit " + hit.id + " does not match");
        }
        // Checks both the distinct ids and the raw hit count, which catches duplicate hits.
        if (ids.size() != kAccounts || hits.size() != kAccounts) {
          run.fail("text search found " + std::to_string(hits.size()) + " accounts");
        }
        run.count(kTextSearch);
      });
    } else if (op == 1) {
      run.attempt("text search", {}, [&] {
        // Runs unfiltered, and the number of churn records keeps changing, so only each hit's own
        // fields are checked.
        for (const TextHit& hit : run.db().search_text("acct", "note", "churn", 100, std::nullopt)) {
          if (hit.id[0] != 'x' || !note_has(hit.record, "churn") || hit.record.at("grp").as_int64() == 0) {
            run.fail("text hit " + hit.id + " does not match: " + record_text(hit.record));
          }
        }
        run.count(kTextSearch);
      });
    } else if (op == 2 || op == 3) {
      const bool filtered = op == 2;
      run.attempt("vector search", {}, [&] {
        const std::vector<float> q = random_vector(rng);
        std::vector<HybridHit> hits = run.db().search_vector(
            "acct", "emb", q, 8, std::nullopt, filtered ? std::optional<SearchFilter>(accounts) : std::nullopt);
        // A filtered search over 32 accounts must fill all 8 slots. An unfiltered one is checked
        // only for order and duplicates.
        if (filtered && hits.size() != 8) run.fail("vector search found " + std::to_string(hits.size()) + " of 8");
        std::set<std::string> ids;
        for (size_t i = 0; i < hits.size(); ++i) {
          ids.insert(hits[i].id);
          if (filtered && (hits[i].id[0] != 'a' || hits[i].record.at("grp").as_int64() != 0)) {
            run.fail("vector hit " + hits[i].id + " fails the filter");
          }
          // Scores must never decrease from one hit to the next.
          if (i > 0 && hits[i].score < hits[i - 1].score) run.fail("vector hits out of order");
        }
        if (ids.size() != hits.size()) run.fail("vector search returned an id twice");
        run.count(kVectorSearch);
      });
    } else {
      run.attempt("hybrid search", {}, [&] {
        std::vector<HybridHit> hits =
            run.db().search_hybrid("acct", HybridTextQuery{"note", "acct"}, HybridVectorQuery{"emb", random_vector(rng)},
                                   10, std::nullopt, accounts);
        // The filter leaves 32 accounts, so all 10 slots must be filled.
        if (hits.size() != 10) run.fail("hybrid search found " + std::to_string(hits.size()) + " of 10");
        for (const HybridHit& hit : hits) {
          if (hit.id[0] != 'a') run.fail("hybrid hit " + hit.id + " fails the filter");
        }
        run.count(kHybridSearch);
      });
    }
  }
}

// ---- Maintenance and schema changes.

void maintenance_worker(Run& run, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int round = 0; run.running(); ++round) {
    // Runs two checkpoints, then one compaction, repeating.
    if (round % 3 == 2) {
      if (run.attempt("compact", {}, [&] { run.db().compact(); })) run.count(kCompact);
    } else {
      if (run.attempt("checkpoint", {}, [&] { run.db().checkpoint(); })) run.count(kCheckpoint);
    }
    pause_ms(rng, 20, 150);
  }
}

// The defaults of the columns added to "owners", in order.
struct AddedColumns {
  // Written only by the schema thread and read only after the join.
  std::vector<std::pair<std::string, int64_t>> columns;
};

void schema_worker(Run& run, uint64_t seed, AddedColumns& added) {
  std::mt19937_64 rng(seed);
  // The flags track whether each index exists now. They flip only on success, so each round
  // alternates between create and drop.
  bool acct_index = false;
  bool items_index = false;
  int side = 0;
  for (int round = 0; run.running(); ++round) {
    // Four kinds of round repeat in turn: the "acct" grp index, the "items" qty index, an added
    // column, and a side table.
    switch (round % 4) {
      case 0:
        if (run.attempt("acct index", {}, [&] {
              if (acct_index) {
                run.db().drop_index("acct", "grp");
              } else {
                run.db().create_index("acct", "grp", false);
              }
            })) {
          run.count(acct_index ? kIndexDrop : kIndexCreate);
          acct_index = !acct_index;
        }
        break;
      case 1: {
        const std::string sql = items_index ? "DROP INDEX ON items (qty)" : "CREATE INDEX ON items (qty)";
        if (run.attempt(sql, {}, [&] { run.db().query(sql); })) {
          run.count(items_index ? kIndexDrop : kIndexCreate);
          items_index = !items_index;
        }
        break;
      }
      case 2: {
        if (added.columns.size() >= kMaxAddedColumns) break;
        const std::string name = "c" + std::to_string(added.columns.size());
        // The default is 100 plus the column's position, so the third column, c2, gets 102.
        const int64_t value = 100 + static_cast<int64_t>(added.columns.size());
        const std::string sql = "ALTER TABLE owners ADD COLUMN " + name + " INTEGER DEFAULT " + std::to_string(value);
        if (run.attempt(sql, {}, [&] { run.db().query(sql); })) {
          // Recorded only on success. The final comparison expects every owner row to carry each
          // recorded column at its default.
          added.columns.emplace_back(name, value);
          run.count(kAddColumn);
        }
        break;
      }
      default: {
        // The counter grows on every attempt, so a new side table never reuses the name of one
        // that failed before its DROP.
        const std::string table = "side" + std::to_string(side++);
        run.attempt("side table " + table, {}, [&] {
          run.db().query("CREATE TABLE " + table + " (v INTEGER, w TEXT)");
          run.db().query("INSERT INTO " + table + " (v, w) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
          QueryOutput out = run.db().query("SELECT COUNT(*), SUM(v) FROM " + table);
          const auto& rows = out.rows().rows;
          if (rows.size() != 1 || rows[0][0].as_int64() != 3 || rows[0][1].as_int64() != 6) {
            run.fail(table + ": wrong contents");
          }
          run.db().query("DROP TABLE " + table);
          run.count(kSideTable);
        });
        break;
      }
    }
    pause_ms(rng, 10, 80);
  }
}

// ---- Setup and the final comparison.

DbOptions stress_options() {
  // Low thresholds for WAL checkpoints and auto-compaction make these happen many times even in a
  // short run.
  DbOptions options;
  options.durability = Durability::Balanced;
  options.checkpoint_wal_bytes = 256 * 1024;
  options.auto_compaction.min_obsolete_operations = 200;
  options.auto_compaction.max_segments = 4;
  options.auto_compaction.min_interval_ms = 500;
  options.auto_compaction.min_reclaim_ratio_percent = 5;
  options.memory.query_working_bytes = 4 * 1024 * 1024;
  options.memory.query_admission_timeout_ms = 120000;
  return options;
}

// The vector column's dimension is set before the table schema is built.
schema::TableSchema acct_table() {
  schema::Column emb = column("emb", ColumnType::Vector);
  emb.dim = kVectorDim;
  return testing::table("acct", {column("bal", ColumnType::Int64), emb, column("grp", ColumnType::Int64),
                                 column("note", ColumnType::Text)});
}

// Creates the tables, the accounts and some churn records and items, then
// the text and vector indexes (built from those records). Returns the
// seeding commits.
std::vector<Acknowledged> seed(Db& db, std::vector<ItemModel>& items) {
  db.create_table(acct_table());
  std::vector<Acknowledged> seeded;
  Txn txn = db.begin();
  Acknowledged ack;
  for (int a = 0; a < kAccounts; ++a) {
    // Account tokens are 0..31 and churn tokens are 100 plus x, all below every worker's token
    // range.
    Record r = acct_record(0, kStartBalance, static_cast<uint64_t>(a));
    Record with_id = r;
    with_id.insert_or_assign("id", Value::text(account_id(a)));
    txn.insert_record("acct", std::move(with_id));
    ack.writes.push_back({account_id(a), std::move(r)});
  }
  // Seeds the even churn ids, with group 1 + x % 3 and balance x. For example, x = 4 gives group 2
  // and balance 4.
  for (int x = 0; x < kChurnIds; x += 2) {
    Record r = acct_record(1 + x % 3, x, static_cast<uint64_t>(100 + x));
    Record with_id = r;
    with_id.insert_or_assign("id", Value::text(churn_id(x)));
    txn.insert_record("acct", std::move(with_id));
    ack.writes.push_back({churn_id(x), std::move(r)});
  }
  // The seeding commit enters the replay like any other acknowledged commit.
  ack.version = std::move(txn).commit();
  seeded.push_back(std::move(ack));

  db.query("CREATE TABLE owners (oid INTEGER, name TEXT)");
  db.query("CREATE TABLE items (id TEXT PRIMARY KEY, owner INTEGER, qty INTEGER, label TEXT)");
  for (int t = 0; t < kSqlThreads; ++t) {
    db.query("INSERT INTO owners (oid, name) VALUES (" + std::to_string(t) + ", 'owner" + std::to_string(t) + "')");
    for (int k = 0; k < kRowsPerSqlThread; k += 3) {
      const std::string id = item_id(t, k);
      db.query("INSERT INTO items (id, owner, qty, label) VALUES ('" + id + "', " + std::to_string(t) + ", " +
               std::to_string(k) + ", 'seed')");
      // Seeds each thread's model with its rows. For thread 1, these run from i1-k00 with qty 0 to
      // i1-k21 with qty 21, each labelled "seed".
      items[t][id] = Item{k, "seed"};
    }
  }
  // The text and vector indexes are created after the records exist, so they are built from the
  // seeded data.
  db.create_text_index("acct", "note");
  schema::VectorIndexDef def;
  def.metric = schema::VectorMetric::L2;
  def.m = 8;
  def.ef_construction = 64;
  db.create_vector_index("acct", "emb", def);
  return seeded;
}

Rows acct_contents(const Db& db) {
  Rows rows;
  Txn txn = db.begin();
  for (RecordRow& row : txn.scan("acct")) {
    row.second.erase("id");
    rows.emplace(std::move(row.first), std::move(row.second));
  }
  return rows;
}

// Keeps "id" because the expected "items" records carry it as a column.
Rows item_contents(const Db& db) {
  Rows rows;
  Txn txn = db.begin();
  for (RecordRow& row : txn.scan("items")) rows.emplace(std::move(row.first), std::move(row.second));
  return rows;
}

// Keys the rows by the oid column as decimal text, matching want_owners, instead of by the stored
// row id.
Rows owner_contents(const Db& db) {
  Rows rows;
  Txn txn = db.begin();
  for (RecordRow& row : txn.scan("owners")) {
    row.second.erase("id");
    rows.emplace(std::to_string(row.second.at("oid").as_int64()), std::move(row.second));
  }
  return rows;
}

// Reports the first differences between two tables' contents, row by row.
void expect_same_rows(const Rows& got, const Rows& want, std::string_view table) {
  EXPECT_EQ(got.size(), want.size()) << table;
  int reported = 0;
  for (const auto& [id, record] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      ADD_FAILURE() << table << ": missing " << id << " " << record_text(record);
    } else if (it->second != record) {
      ADD_FAILURE() << table << ": " << id << " is " << record_text(it->second) << ", want " << record_text(record);
    } else {
      continue;
    }
    // Stops after ten reported differences to keep the output short.
    if (++reported == 10) return;
  }
  for (const auto& [id, record] : got) {
    if (want.count(id) == 0 && reported++ < 10) ADD_FAILURE() << table << ": unexpected " << id << " " << record_text(record);
  }
}

// The search and secondary indexes agree with `acct`.
void expect_indexes_agree(const Db& db, const Rows& acct) {
  std::set<std::string> all, accounts, churn;
  std::map<int64_t, std::set<std::string>> by_group;
  for (const auto& [id, record] : acct) {
    all.insert(id);
    (id[0] == 'a' ? accounts : churn).insert(id);
    by_group[record.at("grp").as_int64()].insert(id);
  }
  auto text_ids = [&](std::string_view word) {
    std::set<std::string> ids;
    for (const TextHit& hit : db.search_text("acct", "note", word, 1000, std::nullopt)) ids.insert(hit.id);
    return ids;
  };
  EXPECT_EQ(text_ids("acct"), accounts);
  EXPECT_EQ(text_ids("churn"), churn);
  std::set<std::string> vector_ids;
  // Asking for all.size() hits requires the vector index to return every record.
  for (const HybridHit& hit : db.search_vector("acct", "emb", std::vector<float>{1, 2, 3, 4}, all.size(), std::nullopt,
                                               std::nullopt)) {
    vector_ids.insert(hit.id);
  }
  EXPECT_EQ(vector_ids, all);
  // Groups 0..3 cover the accounts and all churn records. The lookup must match whether or not the
  // grp index exists at the end.
  for (int64_t g = 0; g < 4; ++g) {
    std::set<std::string> ids;
    for (const RecordRow& row : db.find_eq_unbudgeted("acct", "grp", Value::int64(g))) ids.insert(row.first);
    EXPECT_EQ(ids, by_group[g]) << "group " << g;
  }
}

int stress_seconds() {
  const char* env = std::getenv("VORLAKDB_STRESS_SECONDS");
  // An unset or empty variable gives 300. A non-numeric value reads as 0 and is raised to 1.
  if (env == nullptr || *env == '\0') return 300;
  return std::max(1, std::atoi(env));
}

void run_engine_stress(std::chrono::seconds duration) {
  const DbOptions options = stress_options();
  testing::TestDb t({}, options);
  std::vector<ItemModel> items(kSqlThreads);
  std::vector<Acknowledged> seeded = seed(t.db(), items);

  Run run(t.db(), duration);
  // Gives each txn thread its own list, so no two workers share a vector.
  std::vector<std::vector<Acknowledged>> acknowledged(kTxnThreads);
  AddedColumns added;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTxnThreads; ++i) {
    // Fixed seeds repeat each thread's random choices from run to run, although the interleavings
    // differ.
    threads.emplace_back([&, i] { txn_worker(run, 1000 + i, acknowledged[i]); });
  }
  for (int i = 0; i < kSqlThreads; ++i) {
    threads.emplace_back([&, i] { sql_worker(run, i, 2000 + i, items[i]); });
  }
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { reader_worker(run, 3000 + i); });
  threads.emplace_back([&] { snapshot_worker(run, 4000); });
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { search_worker(run, 5000 + i); });
  threads.emplace_back([&] { maintenance_worker(run, 6000); });
  threads.emplace_back([&] { schema_worker(run, 7000, added); });
  for (std::thread& thread : threads) thread.join();
  // Counts the threads: 5 + 4 + 2 + 1 + 2 + 1 + 1 = 16.
  EXPECT_EQ(threads.size(), 16u);

  std::string counts;
  for (int op = 0; op < kOpCount; ++op) {
    counts += std::string(kOpNames[op]) + "=" + std::to_string(run.counted(static_cast<Op>(op))) + " ";
  }
  std::printf("%s\n", counts.c_str());
  for (const std::string& failure : run.failures()) ADD_FAILURE() << failure;
  // Stops before the replay once any failure has been recorded.
  ASSERT_TRUE(run.failures().empty());
  // The load must have reached every kind of work.
  EXPECT_GT(run.counted(kTxnCommit), 0u);
  EXPECT_GT(run.counted(kSqlWrite), 0u);
  EXPECT_GT(run.counted(kCheckpoint), 0u);
  EXPECT_GT(run.counted(kCompact), 0u);
  EXPECT_GT(run.counted(kIndexCreate), 0u);
  EXPECT_GT(run.counted(kAddColumn), 0u);

  // The serial replay: "acct" commits by version, each version once.
  std::vector<Acknowledged> all = std::move(seeded);
  for (auto& list : acknowledged) {
    for (Acknowledged& ack : list) all.push_back(std::move(ack));
  }
  // Replays in version order. Two commits acknowledged with the same version stop the test at the
  // ASSERT_LT below.
  std::sort(all.begin(), all.end(), [](const Acknowledged& a, const Acknowledged& b) { return a.version < b.version; });
  Rows want_acct;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(all[i - 1].version, all[i].version) << "two commits acknowledged one version";
    }
    // Within a commit, writes apply in staging order, and a write with no record removes the id.
    for (const Write& w : all[i].writes) {
      if (w.record.has_value()) {
        want_acct[w.id] = *w.record;
      } else {
        want_acct.erase(w.id);
      }
    }
  }
  Rows want_items;
  for (int owner = 0; owner < kSqlThreads; ++owner) {
    for (const auto& [id, item] : items[owner]) {
      Record r{{"id", Value::text(id)},
               {"owner", Value::int64(owner)},
               {"qty", Value::int64(item.qty)},
               {"label", Value::text(item.label)}};
      want_items[id] = std::move(r);
    }
  }
  // "owners" by its oid column.
  Rows want_owners;
  for (int owner = 0; owner < kSqlThreads; ++owner) {
    Record r{{"oid", Value::int64(owner)}, {"name", Value::text("owner" + std::to_string(owner))}};
    // Nothing writes the added columns, so every owner row must hold each one at its default.
    for (const auto& [name, value] : added.columns) r.insert_or_assign(name, Value::int64(value));
    want_owners[std::to_string(owner)] = std::move(r);
  }

  // Checks the contents and indexes, then reopens. The second pass checks the reopened database
  // and reopens it once more before it closes.
  for (const char* phase : {"after the run", "after a reopen"}) {
    SCOPED_TRACE(phase);
    expect_same_rows(acct_contents(t.db()), want_acct, "acct");
    expect_same_rows(item_contents(t.db()), want_items, "items");
    expect_same_rows(owner_contents(t.db()), want_owners, "owners");
    expect_indexes_agree(t.db(), want_acct);
    t.reopen(options);
  }
  // The database is closed before the integrity check runs on its path. Any error or warning fails
  // the test.
  t.close();
  check::CheckReport report = check::check(t.path());
  for (const std::string& e : report.errors) ADD_FAILURE() << "check error: " << e;
  for (const std::string& w : report.warnings) ADD_FAILURE() << "check warning: " << w;
}

// What the searches found while a compaction stood between installing its
// new storage and rebuilding the derived indexes: hit counts, or the error.
struct MidCompactionSearches {
  std::string text;
  std::string vector;
};
// The hook function writes its findings here. The test resets it before compacting.
MidCompactionSearches g_mid_compaction;

// Acts only at the step between installing the new storage and rebuilding the derived indexes.
// Every other step passes through.
void search_after_install(Shared& shared, std::string_view step) {
  if (step != "compaction.after_install") return;
  // Returns "N hits" or the error's text, so the assertions compare one string either way and an
  // error shows in the failure message.
  auto describe = [](auto&& search) {
    try {
      return std::to_string(search().size()) + " hits";
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  // The searches go through the Shared state handed to the hook, from inside the running
  // compaction.
  g_mid_compaction.text = describe(
      [&] { return Db::search_text_inner(shared, "acct", "note", "acct", 64, std::nullopt); });
  const std::vector<float> q{1, 2, 3, 4};
  g_mid_compaction.vector = describe(
      [&] { return Db::search_vector_inner(shared, "acct", "emb", q, 64, std::nullopt, std::nullopt); });
}

// A search that runs while a compaction rebuilds the derived indexes still
// finds every record: the installed storage holds the same rows.
TEST(EngineStressTest, SearchesAnswerWhileACompactionRebuildsTheirIndexes) {
  testing::TestDb t({}, testing::fast_options());
  t.db().create_table(acct_table());
  Txn txn = t.db().begin();
  // The five records inserted here are why the assertions below expect "5 hits".
  for (int a = 0; a < 5; ++a) {
    Record r = acct_record(0, kStartBalance, static_cast<uint64_t>(a));
    r.insert_or_assign("id", Value::text(account_id(a)));
    txn.insert_record("acct", std::move(r));
  }
  std::move(txn).commit();
  t.db().create_text_index("acct", "note");
  schema::VectorIndexDef def;
  def.metric = schema::VectorMetric::L2;
  t.db().create_vector_index("acct", "emb", def);

  // Cleared so that a result left over from an earlier test cannot pass for this one.
  g_mid_compaction = {};
  maintain::testing_hooks::set_rewrite_step_hook(search_after_install);
  std::optional<Error> failed = testing::error_of([&] { t.db().compact(); });
  // The hook is cleared before the assertions, so a failed assertion cannot leave it installed for
  // later tests.
  maintain::testing_hooks::set_rewrite_step_hook(nullptr);
  ASSERT_FALSE(failed.has_value()) << failed->what();
  EXPECT_EQ(g_mid_compaction.text, "5 hits");
  EXPECT_EQ(g_mid_compaction.vector, "5 hits");
  // After the compaction, the rebuilt text index must also find all five records.
  EXPECT_EQ(t.db().search_text("acct", "note", "acct", 64, std::nullopt).size(), 5u);
}

// The short run, meant for the regular test suite.
TEST(EngineStressTest, SixteenThreadsMatchASerialReplay) { run_engine_stress(std::chrono::seconds(20)); }

// The long run, whose length comes from VORLAKDB_STRESS_SECONDS.
TEST(StressEngine, SixteenThreadsMatchASerialReplay) { run_engine_stress(std::chrono::seconds(stress_seconds())); }

}  // namespace engine_stress_test
}  // namespace
}  // namespace vorlakdb::db
