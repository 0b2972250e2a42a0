// Joins end to end through SQL: INNER, LEFT and RIGHT joins equal a nested
// loop computed here from the raw records, whichever strategy runs (index
// nested loop by implicit id or by index, grace hash join in memory,
// repartitioned or in chunks), conditions on the new table and on the
// NULL-extended side, reads at the statement's snapshot, and no spill file
// left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sql/exec.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"
#include "support/temp_dir.h"
#include "util/query_control.h"

namespace vorlakdb::testing {
namespace {
namespace join_exec_test {

namespace ast = sql::ast;
using Rows = std::vector<std::string>;

// The key columns every joined table has, with their types.
const std::vector<std::pair<std::string, ColumnType>> kKeyColumns = {
    {"i", ColumnType::Int64},     {"f", ColumnType::Float64}, {"ts", ColumnType::Timestamp},
    {"d", ColumnType::Date},      {"s", ColumnType::Text},    {"ref", ColumnType::Text},
};

std::vector<schema::Column> key_columns() {
  std::vector<schema::Column> out;
  for (const auto& [name, type] : kKeyColumns) out.push_back(column(name, type));
  out.push_back(column("n", ColumnType::Int64));
  out.push_back(column("x", ColumnType::Int64));
  return out;
}

// Two values join when both are present and equal: numbers (integers,
// floats, timestamps by their microseconds) by numeric value, a float zero
// of either sign as 0; other kinds only with their own kind.
bool reference_joins(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return false;
  auto number = [](const Value& v, double& out) {
    switch (v.tag()) {
      case Value::Tag::Int64: out = static_cast<double>(v.as_int64()); return true;
      case Value::Tag::Float64: out = v.as_float64(); return true;
      case Value::Tag::Timestamp: out = static_cast<double>(v.as_timestamp()); return true;
      default: return false;
    }
  };
  double x = 0;
  double y = 0;
  if (number(a, x) && number(b, y)) return x == y;
  if (a.tag() != b.tag()) return false;
  return a == b;
}

struct Table {
  std::string name;
  std::vector<std::pair<std::string, db::Record>> rows;  // id, record (with "id")
};

Value pick(std::mt19937& rng, const std::vector<Value>& domain) { return domain[rng() % domain.size()]; }

// Random records from a fixed seed, with small key domains so that rows
// match often: NULLs, both zeros, 2 and 2.0, 2.5, timestamps and dates
// holding the same numbers as the integers.
Table random_table(std::string name, size_t n, uint32_t seed, const std::string& id_prefix,
                   const std::string& ref_prefix) {
  std::mt19937 rng(seed);
  Table t{std::move(name), {}};
  for (size_t k = 0; k < n; ++k) {
    db::Record r;
    r["i"] = pick(rng, {Value::null(), Value::int64(-1), Value::int64(0), Value::int64(2), Value::int64(3)});
    r["f"] = pick(rng, {Value::null(), Value::float64(-0.0), Value::float64(0.0), Value::float64(2.0),
                        Value::float64(2.5), Value::float64(3.0), Value::float64(-1.0)});
    r["ts"] = pick(rng, {Value::null(), Value::timestamp(0), Value::timestamp(2), Value::timestamp(3)});
    r["d"] = pick(rng, {Value::null(), Value::date(0), Value::date(2)});
    r["s"] = pick(rng, {Value::null(), Value::text("x"), Value::text("y"), Value::text("2")});
    r["ref"] = rng() % 6 == 0 ? Value::null() : Value::text(ref_prefix + std::to_string(rng() % 60));
    r["n"] = Value::int64(static_cast<int64_t>(k));
    r["x"] = Value::int64(static_cast<int64_t>(rng() % 4));
    t.rows.emplace_back(id_prefix + std::to_string(k), std::move(r));
  }
  return t;
}

const char* kind_sql(ast::JoinKind kind) {
  switch (kind) {
    case ast::JoinKind::Inner: return "JOIN";
    case ast::JoinKind::Left: return "LEFT JOIN";
    case ast::JoinKind::Right: return "RIGHT JOIN";
  }
  return "";
}

std::string n_of(const db::Record* r) {
  return r == nullptr ? "NULL" : std::to_string(r->at("n").as_int64());
}

// The nested-loop reference of `SELECT l.n, r.n FROM l <kind> JOIN r ON
// l.lc = r.rc` (with `keep` applied to r's records first), sorted.
Rows reference(const Table& l, const Table& r, const std::string& lc, const std::string& rc,
               ast::JoinKind kind, const std::function<bool(const db::Record&)>& keep = {}) {
  Rows out;
  std::vector<bool> r_matched(r.rows.size(), false);
  for (const auto& [lid, lrec] : l.rows) {
    bool matched = false;
    for (size_t j = 0; j < r.rows.size(); ++j) {
      const db::Record& rrec = r.rows[j].second;
      if (keep && !keep(rrec)) continue;
      if (!reference_joins(lrec.at(lc), rrec.at(rc))) continue;
      matched = true;
      r_matched[j] = true;
      out.push_back(n_of(&lrec) + "|" + n_of(&rrec));
    }
    if (!matched && kind == ast::JoinKind::Left) out.push_back(n_of(&lrec) + "|NULL");
  }
  if (kind == ast::JoinKind::Right) {
    for (size_t j = 0; j < r.rows.size(); ++j) {
      if (!r_matched[j] && (!keep || keep(r.rows[j].second))) out.push_back("NULL|" + n_of(&r.rows[j].second));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A database with table `a` and the same records in `b` (no index) and
// `bx` (an index on every key column), opened with `budget` bytes of
// working memory and a private spill directory.
class JoinDb {
 public:
  explicit JoinDb(uint64_t budget) : db_(options(budget, spill_.file("spill"))) {
    a_ = random_table("a", 60, 7, "a", "b");
    b_ = random_table("b", 50, 8, "b", "a");
    std::vector<std::string> indexed;
    for (const auto& [name, type] : kKeyColumns) indexed.push_back(name);
    db_.db().create_table(table("a", key_columns()));
    db_.db().create_table(table("b", key_columns()));
    db_.db().create_table(table("bx", key_columns(), indexed));
    load(a_, "a");
    load(b_, "b");
    load(b_, "bx");
  }

  SqlDb& sql() { return db_; }
  const Table& a() const { return a_; }
  const Table& b() const { return b_; }
  std::string spill_dir() const { return spill_.file("spill"); }
  std::vector<std::string> spill_files() const {
    return file_exists(spill_dir()) ? list_dir(spill_dir()) : std::vector<std::string>{};
  }

  void load(const Table& t, const std::string& as) {
    std::vector<FixtureChange> changes;
    for (const auto& [id, record] : t.rows) changes.push_back(FixtureChange{as, id, record});
    db_.fixture().commit(changes);
  }

 private:
  static db::DbOptions options(uint64_t budget, std::string spill_dir) {
    db::DbOptions o = fast_options();
    o.memory.query_working_bytes = budget;
    o.memory.spill_directory = std::move(spill_dir);
    return o;
  }

  TempDir spill_;
  SqlDb db_;
  Table a_;
  Table b_;
};

// Every join kind on every pair of key columns, against the table without
// an index (grace hash join) and the indexed one (index nested loop unless
// RIGHT), at a budget that keeps partitions in memory, one that splits them
// and one (T = 1) that leaves only chunks of one record.
TEST(JoinExecTest, EveryStrategyEqualsTheNestedLoopReference) {
  struct Pair {
    const char* left;
    const char* right;
  };
  const std::vector<Pair> pairs = {{"i", "i"}, {"f", "f"},  {"i", "f"}, {"f", "i"},  {"ts", "i"},
                                   {"i", "ts"}, {"ts", "f"}, {"d", "i"}, {"d", "d"},  {"s", "s"},
                                   {"ref", "id"}};
  for (uint64_t budget : {uint64_t{16} << 20, uint64_t{3000}, uint64_t{1}}) {
    JoinDb db(budget);
    for (const char* right : {"b", "bx"}) {
      for (const Pair& p : pairs) {
        for (ast::JoinKind kind : {ast::JoinKind::Inner, ast::JoinKind::Left, ast::JoinKind::Right}) {
          const std::string sql = std::string("SELECT a.n, r.n FROM a ") + kind_sql(kind) + " " + right +
                                  " r ON a." + p.left + " = r." + p.right;
          Table r = db.b();
          // The implicit id of a record is its own id.
          for (auto& [id, record] : r.rows) record["id"] = Value::text(id);
          const Rows expected = reference(db.a(), r, p.left, p.right, kind);
          EXPECT_EQ(sorted(db.sql().rows(sql)), expected) << sql << " budget " << budget;
        }
      }
    }
    EXPECT_TRUE(db.spill_files().empty());
  }
}

// The strategy named by EXPLAIN: the implicit id and an indexed column are
// probed, a RIGHT join and a plain column hashed.
TEST(JoinExecTest, StrategyChoice) {
  JoinDb db(16 << 20);
  struct Case {
    const char* sql;
    const char* strategy;
  };
  for (const Case& c : std::vector<Case>{
           {"EXPLAIN SELECT a.n FROM a JOIN bx ON a.i = bx.i", "JOIN INNER (index nested-loop)"},
           {"EXPLAIN SELECT a.n FROM a LEFT JOIN b ON a.ref = b.id", "JOIN LEFT (index nested-loop)"},
           {"EXPLAIN SELECT a.n FROM a LEFT JOIN b ON a.i = b.i", "JOIN LEFT (grace hash join)"},
           {"EXPLAIN SELECT a.n FROM a RIGHT JOIN bx ON a.i = bx.i", "JOIN RIGHT (grace hash join)"},
           {"EXPLAIN SELECT a.n FROM a RIGHT JOIN b ON a.ref = b.id", "JOIN RIGHT (grace hash join)"},
       }) {
    const Rows plan = db.sql().rows(c.sql);
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(),
                            [&](const std::string& line) { return line.find(c.strategy) != std::string::npos; }))
        << c.sql << "\n" << ::testing::PrintToString(plan);
  }
}

// Conditions of the new table filter its records before they join (a
// RIGHT join never emits a record they reject); conditions on the side a
// LEFT join extends with NULLs apply after the join, so they keep no
// NULL-extended row, and `IS NULL` on its id keeps exactly the unmatched.
TEST(JoinExecTest, ConditionsOnTheJoinedTables) {
  for (uint64_t budget : {uint64_t{16} << 20, uint64_t{1}}) {
    JoinDb db(budget);
    Table r = db.b();
    for (auto& [id, record] : r.rows) record["id"] = Value::text(id);
    auto x_is_1 = [](const db::Record& rec) { return rec.at("x") == Value::int64(1); };
    for (const char* right : {"b", "bx"}) {
      const std::string from = std::string(" FROM a LEFT JOIN ") + right + " r ON a.i = r.i";
      // WHERE r.x = 1 on a LEFT join: the inner rows whose record has x = 1.
      EXPECT_EQ(sorted(db.sql().rows("SELECT a.n, r.n" + from + " WHERE r.x = 1")),
                reference(db.a(), r, "i", "i", ast::JoinKind::Inner, x_is_1))
          << right;
      // WHERE r.id IS NULL: exactly the unmatched left rows.
      Rows unmatched;
      for (const std::string& row : reference(db.a(), r, "i", "i", ast::JoinKind::Left)) {
        if (row.ends_with("|NULL")) unmatched.push_back(row);
      }
      EXPECT_EQ(sorted(db.sql().rows("SELECT a.n, r.n" + from + " WHERE r.id IS NULL")), unmatched) << right;
      // A RIGHT join pushes the new table's condition into its read.
      EXPECT_EQ(sorted(db.sql().rows(std::string("SELECT a.n, r.n FROM a RIGHT JOIN ") + right +
                                     " r ON a.i = r.i WHERE r.x = 1")),
                reference(db.a(), r, "i", "i", ast::JoinKind::Right, x_is_1))
          << right;
      // A condition on the preserved side of a LEFT join.
      Table a_x = db.a();
      std::erase_if(a_x.rows, [](const auto& row) { return row.second.at("x") != Value::int64(2); });
      EXPECT_EQ(sorted(db.sql().rows("SELECT a.n, r.n" + from + " WHERE a.x = 2")),
                reference(a_x, r, "i", "i", ast::JoinKind::Left))
          << right;
    }
    EXPECT_TRUE(db.spill_files().empty());
  }
}

// A three-table chain mixing both strategies, with a condition over two
// tables applied after the last join, equals the composed reference.
TEST(JoinExecTest, ThreeTableChain) {
  for (uint64_t budget : {uint64_t{16} << 20, uint64_t{2000}}) {
    JoinDb db(budget);
    for (const char* second : {"b", "bx"}) {
      const std::string sql = std::string("SELECT a.n, r.n, c.n FROM a LEFT JOIN ") + second +
                              " r ON a.f = r.i JOIN bx c ON r.s = c.s WHERE a.x <> c.x";
      Rows expected;
      for (const auto& [aid, arec] : db.a().rows) {
        std::vector<const db::Record*> partners;
        for (const auto& [bid, brec] : db.b().rows) {
          if (reference_joins(arec.at("f"), brec.at("i"))) partners.push_back(&brec);
        }
        if (partners.empty()) partners.push_back(nullptr);
        for (const db::Record* brec : partners) {
          if (brec == nullptr) continue;  // INNER on r.s: a NULL never joins
          for (const auto& [cid, crec] : db.b().rows) {
            if (!reference_joins(brec->at("s"), crec.at("s"))) continue;
            if (arec.at("x") == crec.at("x")) continue;
            expected.push_back(n_of(&arec) + "|" + n_of(brec) + "|" + n_of(&crec));
          }
        }
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sorted(db.sql().rows(sql)), expected) << sql << " budget " << budget;
    }
    EXPECT_TRUE(db.spill_files().empty());
  }
}

// Rows committed after the statement pinned its snapshot (here, from a hook
// that runs right after it) are seen by no strategy: neither the probes by
// id or index, nor the grace hash join's read of the new table, nor the
// first table's read.
JoinDb* hook_db = nullptr;

void commit_late_rows(const db::Db&) {
  db::Record late;
  late["i"] = Value::int64(777);
  late["s"] = Value::text("late");
  late["n"] = Value::int64(1000);
  late["ref"] = Value::text("a-late");
  late["x"] = Value::int64(0);
  db::Record late_a = late;
  late_a["ref"] = Value::text("b-late");
  hook_db->sql().fixture().commit({FixtureChange{"b", "b-late", late}, FixtureChange{"bx", "b-late", late},
                                   FixtureChange{"a", "a-late", late_a}});
}

TEST(JoinExecTest, JoinsReadAtTheStatementSnapshot) {
  const std::vector<std::string> queries = {
      "SELECT a.n, r.n FROM a JOIN bx r ON a.i = r.i",        // index probe
      "SELECT a.n, r.n FROM a JOIN b r ON a.ref = r.id",      // point read by id
      "SELECT a.n, r.n FROM a JOIN b r ON a.i = r.i",         // grace hash join
      "SELECT a.n, r.n FROM a RIGHT JOIN bx r ON a.s = r.s",  // RIGHT on an indexed column
      "SELECT a.n, r.n, c.n FROM a JOIN b r ON a.i = r.i JOIN bx c ON r.s = c.s",
  };
  for (const std::string& query : queries) {
    JoinDb db(16 << 20);
    // An earlier row of `a` that the late records join on every column
    // used above.
    db::Record early = db.a().rows[0].second;
    early["i"] = Value::int64(777);
    early["s"] = Value::text("late");
    early["ref"] = Value::text("b-late");
    db.sql().fixture().commit({FixtureChange{"a", "a0", early}});
    const Rows before = db.sql().rows(query);

    hook_db = &db;
    sql::exec::testing_hooks::set_after_join_snapshot(&commit_late_rows);
    const Rows during = db.sql().rows(query);
    sql::exec::testing_hooks::set_after_join_snapshot(nullptr);
    hook_db = nullptr;
    EXPECT_EQ(during, before) << query;
    // Once committed, the late rows do join.
    EXPECT_NE(db.sql().rows(query), before) << query;
  }
}

// A join whose output is far larger than the working budget streams into
// LIMIT, a top-k sort, and a condition over both tables: none holds the
// joined rows, so none fails with MemoryLimit.
TEST(JoinExecTest, OutputLargerThanTheBudgetStreams) {
  TempDir spill;
  db::DbOptions o = fast_options();
  o.memory.query_working_bytes = 64 << 10;
  o.memory.spill_directory = spill.file("spill");
  SqlDb db(o);
  db.db().create_table(table("p", {column("k", ColumnType::Int64), column("n", ColumnType::Int64)}));
  db.db().create_table(table("q", {column("k", ColumnType::Int64), column("n", ColumnType::Int64)}, {"k"}));
  std::vector<FixtureChange> p;
  std::vector<FixtureChange> q;
  for (int i = 0; i < 600; ++i) {
    p.push_back(FixtureChange{"p", "p" + std::to_string(i), db::Record{{"k", Value::int64(1)}, {"n", Value::int64(i)}}});
    q.push_back(FixtureChange{"q", "q" + std::to_string(i), db::Record{{"k", Value::int64(1)}, {"n", Value::int64(i)}}});
  }
  db.fixture().commit(p);
  db.fixture().commit(q);
  // 360,000 joined rows of each query below.
  for (const char* right : {"q", "p"}) {  // index nested loop, grace hash join
    const std::string from = std::string(" FROM p a JOIN ") + right + " b ON a.k = b.k";
    EXPECT_EQ(db.rows("SELECT a.n, b.n" + from + " LIMIT 2").size(), 2u) << right;
    EXPECT_EQ(db.rows("SELECT a.n, b.n" + from + " ORDER BY a.n DESC, b.n DESC LIMIT 2"),
              (Rows{"599|599", "599|598"}))
        << right;
    EXPECT_EQ(db.rows("SELECT a.n, b.n" + from + " WHERE a.n = b.n").size(), 600u) << right;
    // The aggregate takes the joined rows one at a time and holds only its
    // groups.
    EXPECT_EQ(db.rows("SELECT COUNT(*), SUM(b.n)" + from), (Rows{"360000|107820000"})) << right;
    EXPECT_EQ(db.rows("SELECT b.k, COUNT(*), MAX(a.n)" + from + " GROUP BY b.k"), (Rows{"1|360000|599"}))
        << right;
    // Every c has k = 1: only a.n = b.n = 1 joins, with each of them.
    const Rows chain = db.rows("SELECT a.n, b.n, c.n" + from + " JOIN q c ON b.n = c.k WHERE a.n = b.n");
    EXPECT_EQ(chain.size(), 600u) << right;
    EXPECT_TRUE(std::all_of(chain.begin(), chain.end(), [](const std::string& r) { return r.starts_with("1|1|"); }));
  }
  EXPECT_TRUE(list_dir(spill.file("spill")).empty());
}

// OFFSET and LIMIT over joined rows, without ORDER BY, take the rows in
// join order.
TEST(JoinExecTest, WindowOverJoinedRows) {
  JoinDb db(16 << 20);
  for (const char* right : {"b", "bx"}) {
    const std::string base = std::string("SELECT a.n, r.n FROM a JOIN ") + right + " r ON a.i = r.i";
    const Rows all = db.sql().rows(base);
    ASSERT_GT(all.size(), 10u);
    EXPECT_EQ(db.sql().rows(base + " LIMIT 4 OFFSET 3"), Rows(all.begin() + 3, all.begin() + 7)) << right;
    EXPECT_TRUE(db.sql().rows(base + " LIMIT 0").empty()) << right;
    EXPECT_TRUE(db.sql().rows(base + " LIMIT 5 OFFSET 100000").empty()) << right;
  }
}

// A statement cancelled while it joins, or one that fails in the middle,
// leaves no spill file.
TEST(JoinExecTest, FailedAndCancelledJoinsLeaveNoSpillFile) {
  JoinDb db(2000);
  {
    FaultGuard guard;
    // Partition files are written in blocks: the second is a left block.
    platform::FaultInjector::fail_nth(platform::Op::Write, 2, EIO);
    const std::string error = db.sql().error("SELECT a.n, r.n FROM a JOIN b r ON a.i = r.i");
    EXPECT_EQ(error, "io error: Input/output error (os error 5)");
  }
  EXPECT_TRUE(db.spill_files().empty());
  {
    // A condition over both tables that cannot be evaluated fails after
    // the partitions were written.
    const std::string error = db.sql().error("SELECT a.n FROM a JOIN b r ON a.i = r.i WHERE a.s = r.i");
    EXPECT_NE(error.find("cannot compare"), std::string::npos) << error;
  }
  EXPECT_TRUE(db.spill_files().empty());
  {
    query_control::QueryControl control;
    query_control::Scope scope(control);
    hook_db = &db;
    sql::exec::testing_hooks::set_after_join_snapshot([](const db::Db&) {
      query_control::current()->cancel();
    });
    const std::string error = db.sql().error("SELECT a.n, r.n FROM a JOIN b r ON a.i = r.i");
    sql::exec::testing_hooks::set_after_join_snapshot(nullptr);
    hook_db = nullptr;
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
  }
  EXPECT_TRUE(db.spill_files().empty());
}

// Three tables of 40 rows with generated ids, a key from a small domain
// (NULL now and then) and a text of 50 to 323 bytes, in random order: the
// grace hash join holds one build side or one chunk (the threshold plus
// the record that reaches it) and never fails for memory on its own, at
// any budget; every join equals the nested loop.
void random_sizes_at_budgets(uint32_t seed, const std::vector<uint64_t>& budgets) {
  std::mt19937 rng(seed);
  auto random_table = [&](const std::string& name) {
    Table t{name, {}};
    for (int k = 0; k < 40; ++k) {
      std::string id;
      for (int c = 0; c < 26; ++c) id += "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[rng() % 32];
      db::Record r;
      r["k"] = rng() % 8 == 0 ? Value::null() : Value::int64(static_cast<int64_t>(rng() % 5));
      r["pad"] = Value::text(std::string(50 + rng() % 274, static_cast<char>('a' + rng() % 26)));
      r["n"] = Value::int64(k);
      t.rows.emplace_back(std::move(id), std::move(r));
    }
    return t;
  };
  const Table a = random_table("a");
  const Table b = random_table("b");
  const Table c = random_table("c");
  TempDir spill;
  auto options = [&](uint64_t budget) {
    db::DbOptions o = fast_options();
    o.memory.query_working_bytes = budget;
    o.memory.spill_directory = spill.file("spill");
    return o;
  };
  SqlDb db(options(budgets.front()));
  for (const Table* t : {&a, &b, &c}) {
    db.db().create_table(table(t->name, {column("k", ColumnType::Int64), column("pad", ColumnType::Text),
                                         column("n", ColumnType::Int64)}));
    // Through SQL, so that the rows outlive the reopens below.
    std::string insert = "INSERT INTO " + t->name + " (id, k, pad, n) VALUES ";
    for (const auto& [id, record] : t->rows) {
      if (insert.back() == ')') insert += ", ";
      const Value& k = record.at("k");
      insert += "('" + id + "', " + (k.is_null() ? std::string("NULL") : std::to_string(k.as_int64())) + ", '" +
                record.at("pad").as_text() + "', " + std::to_string(record.at("n").as_int64()) + ")";
    }
    db.exec({insert});
  }
  Rows chain;
  for (const auto& [aid, arec] : a.rows) {
    for (const auto& [bid, brec] : b.rows) {
      if (!reference_joins(arec.at("k"), brec.at("k"))) continue;
      for (const auto& [cid, crec] : c.rows) {
        if (reference_joins(brec.at("k"), crec.at("k"))) chain.push_back(n_of(&arec) + "|" + n_of(&brec) + "|" + n_of(&crec));
      }
    }
  }
  std::sort(chain.begin(), chain.end());

  for (uint64_t budget : budgets) {
    db.fixture().reopen(options(budget));
    for (ast::JoinKind kind : {ast::JoinKind::Inner, ast::JoinKind::Left, ast::JoinKind::Right}) {
      const std::string sql = std::string("SELECT a.n, b.n FROM a ") + kind_sql(kind) + " b ON a.k = b.k";
      EXPECT_EQ(sorted(db.rows(sql)), reference(a, b, "k", "k", kind)) << sql << " budget " << budget;
    }
    EXPECT_EQ(sorted(db.rows("SELECT a.n, b.n, c.n FROM a JOIN b ON b.k = a.k JOIN c ON c.k = b.k")), chain)
        << "budget " << budget;
    EXPECT_TRUE(list_dir(spill.file("spill")).empty());
  }
}

TEST(JoinExecTest, RandomRowSizesAtSmallBudgets) {
  random_sizes_at_budgets(41, {1, 2, 100, 300, 483, 484, 600, 777, 900, 1022, 1024, 1500, 3000, 16 << 20});
}

TEST(StressJoinExec, RandomRowSizesAtEveryBudget) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<uint64_t> budgets;
    for (uint64_t budget = 1; budget <= 2400; budget += 1 + seed) budgets.push_back(budget);
    random_sizes_at_budgets(seed, budgets);
  }
}

}  // namespace join_exec_test
}  // namespace
}  // namespace vorlakdb::testing
