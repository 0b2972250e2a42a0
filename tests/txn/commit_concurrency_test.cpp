// Concurrent commits: threads commit inserts, updates and deletes of a small
// shared set of ids, in a table without indexes and in one with a unique and
// a non-unique index, at every durability level. Conflicts are expected;
// every other failure is a fault. At the end the acknowledged commits hold
// the versions 1..N, each exactly once, and the database equals a serial
// replay of their writes in version order, also after a reopen. The
// indexes agree with the records.
//
// Also built under ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/options.h"
#include "db/shared.h"
#include "support/db_fixture.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {

// Names the durability level in test names and messages.
void PrintTo(Durability durability, std::ostream* os) { *os << durability_text(durability); }

namespace {
namespace commit_concurrency_test {

using testing::column;
using testing::TestDb;

// "loose" has no index: its insert-only commits take the coordinator.
// "tight" has a unique index on u and a non-unique one on g: the general road.
std::vector<schema::TableSchema> tables() {
  schema::TableSchema loose = testing::table("loose", {column("v", ColumnType::Int64)});
  schema::TableSchema tight = testing::table(
      "tight", {column("u", ColumnType::Int64), column("g", ColumnType::Int64)}, {"g"});
  tight.indexes.push_back(schema::IndexDef{"u", true});
  return {loose, tight};
}

struct Write {
  std::string table;
  std::string id;
  std::optional<Record> record;  // nothing: a delete
};

struct Acknowledged {
  uint64_t version = 0;
  std::vector<Write> writes;
};

using Contents = std::map<std::pair<std::string, std::string>, Record>;

constexpr int kIdsPerTable = 24;

std::string shared_id(int n) { return "id" + std::to_string(100 + n); }

// One transaction of 1 to 3 writes; returns what it staged. Staging decides
// from what the transaction sees, so it never fails: only commit can.
std::vector<Write> stage_some(Txn& txn, std::mt19937_64& rng, int64_t& token) {
  std::vector<Write> writes;
  const bool fresh_inserts = rng() % 4 == 0;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const std::string table = rng() % 2 ? "loose" : "tight";
    if (fresh_inserts) {
      // Insert-only commits of new ids: the coordinator's batches.
      ++token;
      Record r = table == "loose" ? Record{{"v", Value::int64(token)}}
                                  : Record{{"u", Value::int64(token)}, {"g", Value::int64(token % 5)}};
      std::string id = txn.insert_record(table, r);
      writes.push_back({table, id, r});
      continue;
    }
    const std::string id = shared_id(static_cast<int>(rng() % kIdsPerTable));
    bool staged_already = false;
    for (const Write& w : writes) staged_already |= w.table == table && w.id == id;
    if (staged_already) continue;
    ++token;
    Record r = table == "loose" ? Record{{"v", Value::int64(token)}}
                                : Record{{"u", Value::int64(token)}, {"g", Value::int64(token % 5)}};
    if (!txn.get(table, id)) {
      Record with_id = r;
      with_id.insert_or_assign("id", Value::text(id));
      txn.insert_record(table, std::move(with_id));
      writes.push_back({table, id, r});
    } else if (rng() % 3 == 0) {
      EXPECT_TRUE(txn.delete_record(table, id));
      writes.push_back({table, id, std::nullopt});
    } else {
      txn.update(table, id, r);  // every column, so the patch is the record
      writes.push_back({table, id, r});
    }
  }
  return writes;
}

Contents contents_of(Db& db) {
  Contents out;
  Txn txn = db.begin();
  for (const char* table : {"loose", "tight"}) {
    for (RecordRow& row : txn.scan(table)) {
      row.second.erase("id");
      out.emplace(std::pair{std::string(table), row.first}, std::move(row.second));
    }
  }
  return out;
}

void expect_indexes_agree(Db& db, const Contents& expected) {
  std::map<int64_t, std::vector<std::string>> by_group;
  for (const auto& [key, record] : expected) {
    if (key.first != "tight") continue;
    by_group[record.at("g").as_int64()].push_back(key.second);
    std::vector<RecordRow> found = db.find_eq_unbudgeted("tight", "u", record.at("u"));
    ASSERT_EQ(found.size(), 1u) << key.second;
    EXPECT_EQ(found[0].first, key.second);
  }
  for (int64_t g = 0; g < 5; ++g) {
    std::vector<std::string> ids;
    for (RecordRow& row : db.find_eq_unbudgeted("tight", "g", Value::int64(g))) ids.push_back(row.first);
    std::vector<std::string> want = by_group[g];
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << "group " << g;
  }
}

struct Outcome {
  std::vector<Acknowledged> acknowledged;
  uint64_t conflicts = 0;
};

Outcome run_threads(Db& db, int threads, int commits_per_thread, uint64_t seed) {
  Outcome out;
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
      int64_t token = int64_t{t + 1} << 32;
      std::vector<Acknowledged> mine;
      uint64_t conflicts = 0;
      for (int i = 0; i < commits_per_thread; ++i) {
        try {
          Txn txn = db.begin();
          std::vector<Write> writes = stage_some(txn, rng, token);
          if (writes.empty()) continue;
          const uint64_t version = std::move(txn).commit();
          mine.push_back({version, std::move(writes)});
        } catch (const Error& e) {
          if (e.kind() == ErrorKind::Conflict) {
            ++conflicts;
          } else {
            ADD_FAILURE() << "thread " << t << ": " << e.what();
          }
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      out.conflicts += conflicts;
      for (Acknowledged& a : mine) out.acknowledged.push_back(std::move(a));
    });
  }
  for (std::thread& w : workers) w.join();
  return out;
}

class CommitRoads : public ::testing::TestWithParam<Durability> {};

TEST_P(CommitRoads, FinalStateIsTheSerialReplayOfAcknowledgedCommits) {
  DbOptions options;
  options.durability = GetParam();
  TestDb t(tables(), options);
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  Outcome out = run_threads(t.db(), 8, 400, seed);
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::sort(out.acknowledged.begin(), out.acknowledged.end(),
            [](const Acknowledged& a, const Acknowledged& b) { return a.version < b.version; });
  for (size_t i = 0; i < out.acknowledged.size(); ++i) {
    ASSERT_EQ(out.acknowledged[i].version, i + 1) << "versions are not 1..N, each once";
  }
  EXPECT_EQ(t.shared()->state.read()->committed_version, out.acknowledged.size());

  Contents replay;
  for (const Acknowledged& a : out.acknowledged) {
    for (const Write& w : a.writes) {
      if (w.record) {
        replay[{w.table, w.id}] = *w.record;
      } else {
        ASSERT_EQ(replay.erase({w.table, w.id}), 1u) << "delete of a record the replay lacks";
      }
    }
  }
  EXPECT_EQ(contents_of(t.db()), replay);
  expect_indexes_agree(t.db(), replay);

  t.reopen(options);
  EXPECT_EQ(t.shared()->state.read()->committed_version, out.acknowledged.size());
  EXPECT_EQ(contents_of(t.db()), replay);
  expect_indexes_agree(t.db(), replay);
  std::printf("%s: %zu commits, %llu conflicts\n", std::string(durability_text(GetParam())).c_str(),
              out.acknowledged.size(), static_cast<unsigned long long>(out.conflicts));
}

INSTANTIATE_TEST_SUITE_P(Concurrency, CommitRoads,
                         ::testing::Values(Durability::Safe, Durability::Balanced, Durability::Fast),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                           return std::string(info.param == Durability::Safe       ? "Safe"
                                              : info.param == Durability::Balanced ? "Balanced"
                                                                                   : "Fast");
                         });

}  // namespace commit_concurrency_test
}  // namespace
}  // namespace vorlakdb::db
