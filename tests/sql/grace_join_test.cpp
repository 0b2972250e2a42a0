// The grace hash join on its own: join keys and partition numbers, the
// output order in memory and in chunks, the partition and matched-flags
// files it makes, its charge to the budget, and no file left after
// success, failure or cancellation.
#include "sql/grace_join.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sql/exec.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"
#include "support/temp_dir.h"
#include "util/query_control.h"

namespace vorlakdb::testing {
namespace {
namespace grace_join_test {

using Rows = std::vector<std::string>;
namespace ast = sql::ast;
using sql::exec::GraceHashJoin;
using sql::exec::JoinSpec;
using sql::exec::RowSink;
using sql::exec::RowView;

// Renders every row it receives as "<left n>|<right n>" (NULL for an empty
// slot), and may look at the spill directory or act at each row.
class Spy final : public RowSink {
 public:
  bool push(RowView row) override {
    auto n = [&](size_t slot) {
      return slot < row.size() && row[slot] != nullptr ? std::to_string(row[slot]->at("n").as_int64())
                                                       : std::string("NULL");
    };
    rows.push_back(n(0) + "|" + n(1));
    if (on_push) on_push();
    return false;
  }
  void finish() override { ++finished; }

  Rows rows;
  int finished = 0;
  std::function<void()> on_push;
};

db::Record rec(const Value& k, int64_t n) { return db::Record{{"k", k}, {"n", Value::int64(n)}}; }

// Table "r" (k int64, n int64) with the given records (ids "r00", "r01",
// ... in order) in a database with `budget` bytes of working memory.
class GraceFixture {
 public:
  GraceFixture(uint64_t budget, const std::vector<db::Record>& right) : db_(options(budget, spill_.file("spill"))) {
    ctx_.schema = table("r", {column("k", ColumnType::Int64), column("n", ColumnType::Int64), column("x", ColumnType::Int64)});
    ctx_.label = "r";
    db_.db().create_table(ctx_.schema);
    std::vector<FixtureChange> changes;
    for (size_t i = 0; i < right.size(); ++i) {
      changes.push_back(FixtureChange{"r", (i < 10 ? "r0" : "r") + std::to_string(i), right[i]});
    }
    if (!changes.empty()) db_.fixture().commit(changes);
  }

  // Joins `left` (one-slot rows) to r on k with `kind` into `spy`.
  void run(const std::vector<db::Record>& left, ast::JoinKind kind, Spy& spy,
           const std::vector<sql::exec::RExpr>& conjuncts = {}, sql::exec::QueryBudget* budget = nullptr) {
    const db::Snapshot snapshot = db_.db().snapshot();
    sql::exec::QueryBudget own(db_.db(), "the join");
    const JoinSpec spec{&ctx_, 1, sql::exec::ColRef{0, "k"}, "k", kind, &conjuncts};
    GraceHashJoin join(db_.db(), snapshot, spec, budget != nullptr ? *budget : own, spy);
    for (const db::Record& row : left) {
      const db::Record* slots[1] = {&row};
      EXPECT_FALSE(join.push(RowView(slots)));
    }
    join.finish();
  }

  Rows run(const std::vector<db::Record>& left, ast::JoinKind kind) {
    Spy spy;
    run(left, kind, spy);
    EXPECT_EQ(spy.finished, 1);
    return spy.rows;
  }

  db::Db& db() { return db_.db(); }
  std::string spill_dir() const { return spill_.file("spill"); }
  std::vector<std::string> spill_files() const {
    return file_exists(spill_dir()) ? list_dir(spill_dir()) : std::vector<std::string>{};
  }

 private:
  static db::DbOptions options(uint64_t budget, std::string dir) {
    db::DbOptions o = fast_options();
    o.memory.query_working_bytes = budget;
    o.memory.spill_directory = std::move(dir);
    return o;
  }

  TempDir spill_;
  SqlDb db_;
  sql::exec::TableCtx ctx_;
};

Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(GraceJoinKeyTest, KeysJoinAsValuesCompare) {
  using sql::exec::join_key;
  struct Case {
    Value a;
    Value b;
    bool same;
  };
  const std::vector<Case> cases = {
      {Value::int64(2), Value::float64(2.0), true},
      {Value::float64(-0.0), Value::int64(0), true},
      {Value::float64(-0.0), Value::float64(0.0), true},
      {Value::float64(2.5), Value::int64(2), false},
      {Value::timestamp(5), Value::int64(5), true},
      {Value::timestamp(5), Value::float64(5.0), true},
      {Value::date(5), Value::int64(5), false},
      {Value::date(5), Value::timestamp(5), false},
      {Value::text("2"), Value::int64(2), false},
      {Value::float64(9223372036854775808.0), Value::int64(INT64_MAX), false},
      {Value::float64(-9223372036854775808.0), Value::int64(INT64_MIN), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(join_key(c.a) && join_key(c.b));
    EXPECT_EQ(*join_key(c.a) == *join_key(c.b), c.same) << cell(c.a) << " " << cell(c.b);
  }
  EXPECT_FALSE(join_key(Value::null()).has_value());
}

// FNV-1a 64 of the key from the seed of the depth, low four bits; a missing
// key hashes as the byte 0xFF.
TEST(GraceJoinKeyTest, PartitionNumbers) {
  using sql::exec::join_partition;
  EXPECT_EQ(join_partition(std::string_view("a"), 0), 12u);  // FNV-1a 64 of "a" is ...ec8c
  EXPECT_EQ(join_partition(std::string_view("a"), 1), 3u);
  EXPECT_EQ(join_partition(std::string_view(""), 0), 5u);  // the offset basis, ...2325
  EXPECT_EQ(join_partition(std::nullopt, 0), 14u);
  EXPECT_EQ(join_partition(std::nullopt, 2), 0u);
}

// An Int64 key that shares the partition of `other` at depths 0 and 1, so
// that both stay together when their partition is split.
int64_t colliding_key(int64_t other) {
  using sql::exec::join_key;
  using sql::exec::join_partition;
  const std::string base = *join_key(Value::int64(other));
  for (int64_t k = other + 1;; ++k) {
    const std::string key = *join_key(Value::int64(k));
    if (join_partition(std::string_view(key), 0) == join_partition(std::string_view(base), 0) &&
        join_partition(std::string_view(key), 1) == join_partition(std::string_view(base), 1)) {
      return k;
    }
  }
}

// Keys 7 and a key `c` sharing its partitions: in memory, each left row is
// followed by its matches in scan order; with T = 1 the split of that
// partition keeps both keys together, so it is joined in chunks of one
// record, and the rows come chunk by chunk. A LEFT row that matches only in
// the second chunk is never emitted with an empty slot.
TEST(GraceJoinTest, OutputOrderInMemoryAndInChunks) {
  const int64_t c = colliding_key(7);
  const std::vector<db::Record> left = {rec(Value::int64(7), 1), rec(Value::int64(8), 2), rec(Value::int64(7), 3),
                                        rec(Value::null(), 4), rec(Value::int64(c), 5)};
  const std::vector<db::Record> right = {rec(Value::int64(7), 10), rec(Value::int64(c), 11), rec(Value::int64(7), 12),
                                         rec(Value::null(), 13)};
  struct Case {
    uint64_t budget;
    ast::JoinKind kind;
    Rows partition;  // the rows of keys 7 and c, in order
    Rows others;     // every other row
  };
  const std::vector<Case> cases = {
      {16 << 20, ast::JoinKind::Inner, {"1|10", "1|12", "3|10", "3|12", "5|11"}, {}},
      {1, ast::JoinKind::Inner, {"1|10", "3|10", "5|11", "1|12", "3|12"}, {}},
      {16 << 20, ast::JoinKind::Left, {"1|10", "1|12", "3|10", "3|12", "5|11"}, {"2|NULL", "4|NULL"}},
      {1, ast::JoinKind::Left, {"1|10", "3|10", "5|11", "1|12", "3|12"}, {"2|NULL", "4|NULL"}},
      {16 << 20, ast::JoinKind::Right, {"1|10", "1|12", "3|10", "3|12", "5|11"}, {"NULL|13"}},
      {1, ast::JoinKind::Right, {"1|10", "3|10", "5|11", "1|12", "3|12"}, {"NULL|13"}},
  };
  for (const Case& cs : cases) {
    GraceFixture fx(cs.budget, right);
    std::set<std::string> seen;
    Spy spy;
    spy.on_push = [&] {
      for (const std::string& name : fx.spill_files()) seen.insert(name);
    };
    fx.run(left, cs.kind, spy);
    Rows partition;
    Rows others;
    for (const std::string& row : spy.rows) {
      const bool ours = row.starts_with("1|") || row.starts_with("3|") || row.starts_with("5|") ||
                        (row.starts_with("NULL|") && row != "NULL|13");
      (ours ? partition : others).push_back(row);
    }
    EXPECT_EQ(partition, cs.partition) << cs.budget << " " << static_cast<int>(cs.kind);
    EXPECT_EQ(sorted(others), cs.others) << cs.budget << " " << static_cast<int>(cs.kind);
    const bool chunked = std::any_of(seen.begin(), seen.end(),
                                     [](const std::string& n) { return n.ends_with("-matched.run"); });
    EXPECT_EQ(chunked, cs.budget == 1);
    EXPECT_TRUE(fx.spill_files().empty());
  }
}

// The files: 32 per partition set under one ULID, "root" first and "d1".."d4"
// for splits, a matched-flags file per chunked pair; all private, all gone
// after the join. Split and chunked partitions give the rows of a join in
// memory.
TEST(GraceJoinTest, PartitionFilesAndDepths) {
  std::vector<db::Record> left;
  std::vector<db::Record> right;
  for (int i = 0; i < 120; ++i) left.push_back(rec(Value::int64(i % 40), i));
  for (int i = 0; i < 90; ++i) right.push_back(rec(Value::int64((i * 7) % 50), 1000 + i));
  Rows in_memory;
  {
    GraceFixture fx(16 << 20, right);
    in_memory = sorted(fx.run(left, ast::JoinKind::Left));
  }
  for (uint64_t budget : {uint64_t{1}, uint64_t{600}}) {
    GraceFixture fx(budget, right);
    std::set<std::string> seen;
    Spy spy;
    spy.on_push = [&] {
      for (const std::string& name : fx.spill_files()) {
        if (seen.insert(name).second) {
          struct stat st;
          ASSERT_EQ(::stat((fx.spill_dir() + "/" + name).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
      }
    };
    fx.run(left, ast::JoinKind::Left, spy);
    EXPECT_EQ(sorted(spy.rows), in_memory) << budget;

    const std::regex partition(R"(hash-([0-9A-Z]{26})-(root|d[1-4])-([lr])-([0-9]|1[0-5])\.run)");
    const std::regex flags(R"(hash-[0-9A-Z]{26}-matched\.run)");
    std::map<std::string, std::set<std::string>> sets;  // ULID -> level + side + number
    std::set<std::string> levels;
    for (const std::string& name : seen) {
      std::smatch m;
      if (std::regex_match(name, m, partition)) {
        sets[m[1]].insert(m[2].str() + m[3].str() + m[4].str());
        levels.insert(m[2]);
      } else {
        EXPECT_TRUE(std::regex_match(name, flags)) << name;
      }
    }
    for (const auto& [ulid, files] : sets) EXPECT_EQ(files.size(), 32u) << ulid;
    EXPECT_TRUE(levels.count("root") && levels.count("d1")) << budget;
    EXPECT_TRUE(fx.spill_files().empty());
  }
}

// An Int64 key above `base` whose partition equals that of `base` at depths
// 0 .. depths - 1 and differs at depth `depths`.
int64_t key_sharing(int64_t base, uint32_t depths) {
  using sql::exec::join_key;
  using sql::exec::join_partition;
  const std::string b = *join_key(Value::int64(base));
  for (int64_t k = base + 1;; ++k) {
    const std::string key = *join_key(Value::int64(k));
    bool ok = true;
    for (uint32_t d = 0; d <= depths && ok; ++d) {
      const bool same = join_partition(std::string_view(key), d) == join_partition(std::string_view(b), d);
      ok = d < depths ? same : !same;
    }
    if (ok) return k;
  }
}

// With T = 1, keys that share their partition with key 1 down to depths
// 1, 2, 3 and 4 are split off one level at a time, so the partition of key
// 1 is split down to depth 4, where what remains is joined in chunks.
TEST(GraceJoinTest, SplitsStopAtDepthFour) {
  std::vector<int64_t> keys = {1};
  for (uint32_t depths = 1; depths <= 4; ++depths) keys.push_back(key_sharing(1, depths));
  std::vector<db::Record> left;
  std::vector<db::Record> right;
  for (size_t i = 0; i < keys.size(); ++i) {
    left.push_back(rec(Value::int64(keys[i]), static_cast<int64_t>(i)));
    right.push_back(rec(Value::int64(keys[i]), 100 + static_cast<int64_t>(i)));
    right.push_back(rec(Value::int64(keys[i]), 200 + static_cast<int64_t>(i)));
  }
  GraceFixture fx(1, right);
  std::set<std::string> levels;
  Spy spy;
  spy.on_push = [&] {
    for (const std::string& name : fx.spill_files()) {
      for (const char* level : {"-root-", "-d1-", "-d2-", "-d3-", "-d4-"}) {
        if (name.find(level) != std::string::npos) levels.insert(level);
      }
    }
  };
  fx.run(left, ast::JoinKind::Inner, spy);
  EXPECT_EQ(levels.size(), 5u);
  Rows expected;
  for (size_t i = 0; i < keys.size(); ++i) {
    expected.push_back(std::to_string(i) + "|" + std::to_string(100 + i));
    expected.push_back(std::to_string(i) + "|" + std::to_string(200 + i));
  }
  EXPECT_EQ(sorted(spy.rows), sorted(expected));
  EXPECT_TRUE(fx.spill_files().empty());
}

// Empty sides: no right records, no left rows; and a condition on the new
// table keeps its failing records out of a RIGHT join's output.
TEST(GraceJoinTest, EmptySidesAndConditions) {
  const std::vector<db::Record> left = {rec(Value::int64(1), 1), rec(Value::null(), 2)};
  const std::vector<db::Record> right = {rec(Value::int64(1), 10), rec(Value::int64(5), 11)};
  struct Case {
    bool empty_left;
    bool empty_right;
    ast::JoinKind kind;
    Rows expected;
  };
  for (const Case& c : std::vector<Case>{
           {false, true, ast::JoinKind::Inner, {}},
           {false, true, ast::JoinKind::Left, {"1|NULL", "2|NULL"}},
           {false, true, ast::JoinKind::Right, {}},
           {true, false, ast::JoinKind::Right, {"NULL|10", "NULL|11"}},
           {true, false, ast::JoinKind::Left, {}},
       }) {
    for (uint64_t budget : {uint64_t{16} << 20, uint64_t{1}}) {
      GraceFixture fx(budget, c.empty_right ? std::vector<db::Record>{} : right);
      EXPECT_EQ(sorted(fx.run(c.empty_left ? std::vector<db::Record>{} : left, c.kind)), c.expected);
      EXPECT_TRUE(fx.spill_files().empty());
    }
  }
  // n <> 10 on the new table: record 10 never joins and is never emitted.
  GraceFixture fx(16 << 20, right);
  std::vector<sql::exec::RExpr> conjuncts = {sql::exec::RExpr{sql::exec::RExpr::Compare{
      sql::exec::RVal{sql::exec::ColRef{1, "n"}}, ast::CmpOp::NotEq, sql::exec::RVal{sql::exec::RVal::Const{Value::int64(10)}}}}};
  for (ast::JoinKind kind : {ast::JoinKind::Left, ast::JoinKind::Right}) {
    Spy spy;
    fx.run(left, kind, spy, conjuncts);
    const Rows expected = kind == ast::JoinKind::Left ? Rows{"1|NULL", "2|NULL"} : Rows{"NULL|11"};
    EXPECT_EQ(sorted(spy.rows), expected);
  }
}

// What a build side holds is charged to the statement's budget: with the
// budget already taken, a partition of two records cannot be built, and
// the join fails with MemoryLimit rather than growing past it. One record
// alone is admitted.
TEST(GraceJoinTest, BuildSideIsChargedToTheBudget) {
  const std::vector<db::Record> left = {rec(Value::int64(3), 1)};
  GraceFixture one(1 << 20, {rec(Value::int64(3), 10)});
  GraceFixture two(1 << 20, {rec(Value::int64(3), 10), rec(Value::int64(3), 11)});
  for (GraceFixture* fx : {&one, &two}) {
    sql::exec::QueryBudget budget(fx->db(), "the join");
    budget.charge(1 << 20);
    Spy spy;
    std::optional<Error> e = error_of([&] { fx->run(left, ast::JoinKind::Inner, spy, {}, &budget); });
    if (fx == &one) {
      EXPECT_FALSE(e.has_value()) << e->display();
      EXPECT_EQ(spy.rows, Rows{"1|10"});
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind(), ErrorKind::MemoryLimit) << e->display();
    }
    EXPECT_EQ(budget.used(), uint64_t{1} << 20);
    EXPECT_TRUE(fx->spill_files().empty());
  }
}

// Faults of every file operation the join makes, in a LEFT join whose
// partitions are split and chunked (T = 1): the error comes back and no
// file remains. A one-byte flag write that writes nothing is a write-zero.
TEST(GraceJoinTest, FaultsLeaveNoSpillFile) {
  std::vector<db::Record> left;
  std::vector<db::Record> right;
  for (int i = 0; i < 30; ++i) left.push_back(rec(Value::int64(i % 3), i));
  for (int i = 0; i < 12; ++i) right.push_back(rec(Value::int64(i % 2), 100 + i));
  // Frames reach a partition file in blocks, the left files' first: the
  // first write at the root is a left block, the one after the last left
  // block a right one.
  std::set<uint32_t> left_partitions;
  for (const db::Record& row : left) {
    left_partitions.insert(sql::exec::join_partition(*sql::exec::join_key(row.at("k")), 0));
  }
  const uint64_t first_right_write = left_partitions.size() + 1;
  struct Case {
    const char* name;
    platform::Op op;
    uint64_t nth;
    bool write_zero;
  };
  for (const Case& c : std::vector<Case>{{"create a root file", platform::Op::Open, 7, false},
                                         {"write a left row", platform::Op::Write, 1, false},
                                         {"write a right record", platform::Op::Write, first_right_write, false},
                                         {"read a partition", platform::Op::Read, 9, false},
                                         {"create a split's files", platform::Op::Open, 45, false},
                                         {"size the matched flags", platform::Op::Ftruncate, 1, false},
                                         {"write a matched flag", platform::Op::Pwrite, 1, false},
                                         {"read the matched flags", platform::Op::Pread, 1, false},
                                         {"flag write writes nothing", platform::Op::Pwrite, 1, true}}) {
    GraceFixture fx(1, right);
    std::optional<Error> e;
    {
      FaultGuard guard;
      if (c.write_zero) {
        platform::FaultInjector::limit_writes(c.op, c.nth, 0);
      } else {
        platform::FaultInjector::fail_nth(c.op, c.nth, EIO);
      }
      Spy spy;
      e = error_of([&] { fx.run(left, ast::JoinKind::Left, spy); });
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind(), ErrorKind::Io) << c.name;
    if (c.write_zero) {
      EXPECT_EQ(e->io_error().kind(), IoError::Kind::WriteZero) << c.name;
      EXPECT_NE(e->display().find("failed to write whole buffer"), std::string::npos) << e->display();
    } else {
      EXPECT_EQ(e->io_error().code(), EIO) << c.name << ": " << e->display();
    }
    EXPECT_TRUE(fx.spill_files().empty()) << c.name;
  }
}

// A join cancelled while it emits rows stops with QueryInterrupted and
// leaves no file, in memory and in chunks.
TEST(GraceJoinTest, CancellationLeavesNoSpillFile) {
  std::vector<db::Record> left;
  std::vector<db::Record> right;
  for (int i = 0; i < 50; ++i) left.push_back(rec(Value::int64(i % 5), i));
  for (int i = 0; i < 20; ++i) right.push_back(rec(Value::int64(i % 5), 100 + i));
  for (uint64_t budget : {uint64_t{16} << 20, uint64_t{1}}) {
    GraceFixture fx(budget, right);
    query_control::QueryControl control;
    query_control::Scope scope(control);
    Spy spy;
    spy.on_push = [&] {
      if (spy.rows.size() == 3) control.cancel();
    };
    std::optional<Error> e = error_of([&] { fx.run(left, ast::JoinKind::Left, spy); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::QueryInterrupted);
    EXPECT_LT(spy.rows.size(), 10u);
    EXPECT_TRUE(fx.spill_files().empty()) << budget;
  }
}

}  // namespace grace_join_test
}  // namespace
}  // namespace vorlakdb::testing
