// Aggregation over one table through Db::query: the in-memory roads and the
// spilled ones give the rows, values and order of a plain reference computed
// here; the hashed groups spill exactly past the working budget; and no
// spill file outlives a query, whether it succeeds, fails or is cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/aggregate_single.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"
#include "support/temp_dir.h"
#include "util/query_control.h"

namespace vorlakdb::testing {
namespace {
namespace aggregate_single_test {

using Rows = std::vector<std::string>;

// One row of table t as the reference sees it.
struct Row {
  // Each field left empty stands for SQL NULL; sql_of writes it into the INSERT as the literal
  // NULL, and the reference skips it the way the aggregates do.
  std::optional<int64_t> g;
  std::optional<std::string> h;
  std::optional<int64_t> x;
  std::optional<double> y;
  std::optional<std::string> s;
};

// std::to_chars without a precision writes the shortest text that parses back to the same double,
// so the database stores exactly the y the reference sums.
std::string float_text(double d) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, res.ptr);
}

// `text` must return std::string so both arms of the conditional meet on that type.
template <typename T, typename F>
std::string sql_of(const std::optional<T>& v, F text) {
  return v ? text(*v) : "NULL";
}

// No escaping is done; every text passed here is letters only, from words or from random_rows' s.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Random rows from a fixed seed: g has ~150 values and NULLs, h five texts
// differing in case and NULL, x small ints, y floats whose sums depend on
// their order, s random lower-case words.
std::vector<Row> random_rows(size_t n, uint32_t seed) {
  // A fixed seed gives the same rows on every run; each field draws its own rng() calls, so
  // reordering these lines changes the data.
  std::mt19937 rng(seed);
  static const char* words[] = {"ant", "Ant", "bee", "BEE", "cat"};
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r;
    // g is NULL in about one row in 20, otherwise 0..149; h is NULL in about one in 8.
    if (rng() % 20 != 0) r.g = static_cast<int64_t>(rng() % 150);
    if (rng() % 8 != 0) r.h = words[rng() % 5];
    if (rng() % 10 != 0) r.x = static_cast<int64_t>(rng() % 2001) - 1000;
    // Dividing by 7.0 leaves most y non-integral, e.g. 1 / 7.0 - 5000 is about -4999.857, so float
    // sums really do depend on the order of addition.
    if (rng() % 10 != 0) r.y = static_cast<double>(rng() % 100000) / 7.0 - 5000;
    if (rng() % 20 != 0) {
      // s has 1 to 12 letters, first filled with 'a' and then overwritten with random lower-case
      // letters.
      std::string s(1 + rng() % 12, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      r.s = s;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// INSERT statements of `rows` into t, with ids in row order.
std::vector<std::string> inserts(const std::vector<Row>& rows) {
  // The CREATE comes first; the INSERT batches follow it.
  std::vector<std::string> out = {"CREATE TABLE t (g int64, h text, x int64, y float64, s text)"};
  std::string sql;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    char id[32];
    // Six zero-padded digits keep the ids' text order equal to row order for up to a million rows,
    // which the reference's id order relies on.
    std::snprintf(id, sizeof(id), "r%06zu", i);
    sql += (sql.empty() ? "INSERT INTO t (id, g, h, x, y, s) VALUES " : ", ");
    auto num = [](int64_t v) { return std::to_string(v); };
    sql += "('" + std::string(id) + "', " + sql_of(r.g, num) + ", " + sql_of(r.h, quoted) + ", " +
           sql_of(r.x, num) + ", " + sql_of(r.y, float_text) + ", " + sql_of(r.s, quoted) + ")";
    // A batch closes every 200 rows and at the last row: 4000 rows make 20 INSERTs after the
    // CREATE.
    if (i % 200 == 199 || i + 1 == rows.size()) {
      out.push_back(sql);
      sql.clear();
    }
  }
  return out;
}

// ---- The reference: plain grouping over the rows in id order.

std::string int_cell(std::optional<int64_t> v) { return v ? std::to_string(*v) : "NULL"; }
// Mirrors how cells print: text in single quotes, NULL bare, so a NULL key and the text 'NULL'
// stay apart.
std::string text_cell(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

using Group = std::vector<const Row*>;

// The groups of the rows that pass `keep`, by `key`, in order of their
// first row.
std::vector<Group> group_rows(const std::vector<Row>& rows, const std::function<bool(const Row&)>& keep,
                              const std::function<std::string(const Row&)>& key) {
  // index maps a key string to its group's position; try_emplace inserts only on a key's first
  // row, so groups come out in order of their first row.
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const Row& r : rows) {
    if (!keep(r)) continue;
    auto [it, made] = index.try_emplace(key(r), groups.size());
    if (made) groups.emplace_back();
    groups[it->second].push_back(&r);
  }
  return groups;
}

template <typename Get>
int64_t count_of(const Group& g, Get get) {
  // Counts the rows whose field is present, as COUNT(column) does.
  return std::count_if(g.begin(), g.end(), [&](const Row* r) { return get(*r).has_value(); });
}
std::string sum_x(const Group& g) {
  // SUM stays NULL unless some x is present; int64 is ample, since 4000 rows of at most 1000 in
  // magnitude stay within four million.
  int64_t sum = 0;
  bool any = false;
  for (const Row* r : g) {
    if (r->x) sum += *r->x, any = true;
  }
  return any ? std::to_string(sum) : "NULL";
}
std::string sum_y(const Group& g) {
  // Adds in id order, so the expected text matches only if the database also adds y in that order.
  double sum = 0;
  bool any = false;
  for (const Row* r : g) {
    if (r->y) sum += *r->y, any = true;
  }
  return any ? cell(Value::float64(sum)) : "NULL";
}
std::string avg_y(const Group& g) {
  double sum = 0;
  int64_t n = 0;
  for (const Row* r : g) {
    if (r->y) sum += *r->y, ++n;
  }
  // Divides by the count of present y, not the group size; a group with no y gets NULL.
  return n ? cell(Value::float64(sum / static_cast<double>(n))) : "NULL";
}
std::string max_y(const Group& g) {
  std::optional<double> best;
  for (const Row* r : g) {
    if (r->y && (!best || *r->y > *best)) best = r->y;
  }
  return best ? cell(Value::float64(*best)) : "NULL";
}
std::string min_max_s(const Group& g, bool min) {
  std::optional<std::string> best;
  for (const Row* r : g) {
    // Compares with std::string's byte order; s holds only lower-case letters.
    if (r->s && (!best || (min ? *r->s < *best : *r->s > *best))) best = r->s;
  }
  return text_cell(best);
}
template <typename Get>
int64_t distinct_of(const Group& g, Get get) {
  // Distinct is counted by sorting the present values and collapsing equal neighbours; NULLs are
  // never pushed.
  std::vector<std::string> seen;
  for (const Row* r : g) {
    if (get(*r)) seen.push_back(*get(*r));
  }
  std::sort(seen.begin(), seen.end());
  // std::unique returns the end of the collapsed prefix, so the difference is the distinct count.
  return std::unique(seen.begin(), seen.end()) - seen.begin();
}
std::string distinct_h(const Group& g) {
  // Compares exact bytes, so "ant" and "Ant" count as two values.
  return std::to_string(distinct_of(g, [](const Row& r) { return r.h; }));
}

// Keeps every row; used where the query has no WHERE.
bool all(const Row&) { return true; }

struct Query {
  const char* sql;
  std::function<Rows(const std::vector<Row>&)> reference;
  // Under the small budget the test expects exactly one group spill for a query marked true and
  // none for one marked false.
  bool grouped;  // takes the hashed road (and spills under the small budget)
};

// Each query with its reference.
std::vector<Query> queries() {
  return {
      {"SELECT COUNT(DISTINCT s), COUNT(DISTINCT h), COUNT(*), SUM(x), MIN(s), COUNT(DISTINCT x) FROM t "
       "WHERE g < 100",
       [](const std::vector<Row>& rows) {
         // The constant key makes one group of all kept rows; taking [0] needs at least one row
         // with g below 100, which the 4000 seeded rows give.
         const Group g = group_rows(rows, [](const Row& r) { return r.g && *r.g < 100; },
                                    [](const Row&) { return ""; })[0];
         return Rows{std::to_string(distinct_of(g, [](const Row& r) { return r.s; })) + "|" + distinct_h(g) +
                     "|" + std::to_string(g.size()) + "|" + sum_x(g) + "|" + min_max_s(g, true) + "|" +
                     std::to_string(distinct_of(g, [](const Row& r) {
                       // Distinct integers are counted through their decimal text, which maps one
                       // to one onto the values.
                       return r.x ? std::optional<std::string>(std::to_string(*r.x)) : std::nullopt;
                     }))};
       },
       false},
      {"SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(y), MIN(s), MAX(y), SUM(y) FROM t GROUP BY g",
       [](const std::vector<Row>& rows) {
         Rows out;
         // A NULL g forms its own group under the key "NULL".
         for (const Group& g : group_rows(rows, all, [](const Row& r) { return int_cell(r.g); })) {
           out.push_back(int_cell(g[0]->g) + "|" + std::to_string(g.size()) + "|" +
                         std::to_string(count_of(g, [](const Row& r) { return r.x; })) + "|" + sum_x(g) + "|" +
                         avg_y(g) + "|" + min_max_s(g, true) + "|" + max_y(g) + "|" + sum_y(g));
         }
         return out;
       },
       true},
      {"SELECT h, g, COUNT(*) AS n, SUM(x) AS sx FROM t WHERE x > -500 GROUP BY h, g HAVING COUNT(*) > 1 "
       "ORDER BY N DESC LIMIT 40 OFFSET 5",
       [](const std::vector<Row>& rows) {
         // x > -500 is unknown for a NULL x, so the row is dropped; keep mirrors that by requiring
         // r.x.
         std::vector<Group> groups = group_rows(
             rows, [](const Row& r) { return r.x && *r.x > -500; },
             [](const Row& r) { return text_cell(r.h) + "/" + int_cell(r.g); });
         // HAVING COUNT(*) > 1 drops single-row groups before sorting, as the filter runs before
         // ORDER BY.
         std::erase_if(groups, [](const Group& g) { return g.size() <= 1; });
         // stable_sort keeps first-row order among equal counts, the tie order the database output
         // is expected to match.
         std::stable_sort(groups.begin(), groups.end(),
                          [](const Group& a, const Group& b) { return a.size() > b.size(); });
         Rows out;
         // OFFSET 5 LIMIT 40 keeps positions 5 through 44.
         for (size_t i = 5; i < groups.size() && i < 45; ++i) {
           const Group& g = groups[i];
           out.push_back(text_cell(g[0]->h) + "|" + int_cell(g[0]->g) + "|" + std::to_string(g.size()) + "|" +
                         sum_x(g));
         }
         return out;
       },
       true},
      {"SELECT g, COUNT(DISTINCT h) AS d, MAX(s) FROM t GROUP BY g ORDER BY d, g DESC",
       [](const std::vector<Row>& rows) {
         std::vector<Group> groups = group_rows(rows, all, [](const Row& r) { return int_cell(r.g); });
         // ORDER BY d, then g DESC; the distinct counts are recomputed on each comparison.
         std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
           const int64_t da = distinct_of(a, [](const Row& r) { return r.h; });
           const int64_t db = distinct_of(b, [](const Row& r) { return r.h; });
           if (da != db) return da < db;
           // g DESC: NULL last.
           const std::optional<int64_t>& ga = a[0]->g;
           const std::optional<int64_t>& gb = b[0]->g;
           // When exactly one g is NULL, the present one sorts first, so NULL comes last under
           // DESC.
           if (ga.has_value() != gb.has_value()) return ga.has_value();
           // Two NULLs compare equal (false); two values put the larger first.
           return ga.has_value() && *ga > *gb;
         });
         Rows out;
         for (const Group& g : groups) {
           out.push_back(int_cell(g[0]->g) + "|" + distinct_h(g) + "|" + min_max_s(g, false));
         }
         return out;
       },
       true},
      {"SELECT s, COUNT(*) AS n, SUM(y) FROM t GROUP BY s ORDER BY n DESC LIMIT 30",
       [](const std::vector<Row>& rows) {
         // The NULL s rows group together under the key NULL.
         std::vector<Group> groups = group_rows(rows, all, [](const Row& r) { return text_cell(r.s); });
         std::stable_sort(groups.begin(), groups.end(),
                          [](const Group& a, const Group& b) { return a.size() > b.size(); });
         Rows out;
         // LIMIT 30 with no OFFSET keeps the first 30 groups after sorting by count.
         for (size_t i = 0; i < groups.size() && i < 30; ++i) {
           out.push_back(text_cell(groups[i][0]->s) + "|" + std::to_string(groups[i].size()) + "|" +
                         sum_y(groups[i]));
         }
         return out;
       },
       true},
  };
}

// The spill directory goes with the budget so every spill of a query lands where spill_files can
// see it.
db::DbOptions budget_options(uint64_t budget, const std::string& spill_dir) {
  db::DbOptions options = fast_options();
  options.memory.query_working_bytes = budget;
  options.memory.spill_directory = spill_dir;
  return options;
}

class AggregateSpillTest : public ::testing::Test {
 protected:
  // The directory may not exist until something spills, hence the existence check in spill_files.
  std::string spill_dir() const { return spill_.file("q"); }
  Rows spill_files() const { return file_exists(spill_dir()) ? list_dir(spill_dir()) : Rows{}; }
  // Reopens with new options; the tests insert before calling it and query after.
  void use_budget(uint64_t budget) { db_.fixture().reopen(budget_options(budget, spill_dir())); }

  TempDir spill_;
  SqlDb db_{fast_options()};
};

TEST_F(AggregateSpillTest, SpilledAndInMemoryRoadsEqualTheReference) {
  const std::vector<Row> rows = random_rows(4000, 7);
  db_.exec(inserts(rows));
  const std::vector<Query> qs = queries();
  // 64 MiB keeps every query in memory; 16 KiB forces spilling. small marks the second.
  for (const uint64_t budget : {uint64_t{64} << 20, uint64_t{16} << 10}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const bool small = budget < (1 << 20);
    use_budget(budget);
    for (const Query& q : qs) {
      const Rows expected = q.reference(rows);
      // A non-empty reference keeps the comparison from passing on two empty results.
      ASSERT_GT(expected.size(), 0u) << q.sql;
      // The stats are running totals, so each query's share is the difference from a copy taken
      // just before it.
      const sql::exec::AggregateStats before = sql::exec::aggregate_stats();
      EXPECT_EQ(db_.rows(q.sql), expected) << q.sql;
      const sql::exec::AggregateStats& after = sql::exec::aggregate_stats();
      EXPECT_EQ(after.group_spills - before.group_spills, q.grouped && small ? 1u : 0u) << q.sql;
      // The distinct values and the spilled groups went through run files.
      EXPECT_EQ(after.input_runs > before.input_runs, small) << q.sql;
      EXPECT_TRUE(spill_files().empty()) << q.sql;
    }
  }
}

// The hashed groups stay in memory while their estimate equals the budget,
// and spill one byte below it, with the same result.
TEST_F(AggregateSpillTest, GroupsSpillOnlyPastTheBudget) {
  // 300 rows give six h groups: the five words, which differ in case, and NULL.
  db_.exec(inserts(random_rows(300, 8)));
  const char* sql = "SELECT h, MIN(s), COUNT(*), MAX(y) FROM t GROUP BY h";
  const Rows expected = db_.rows(sql);
  ASSERT_EQ(expected.size(), 6u);
  // The estimate of the grouping just run under the default budget, reused as the boundary below.
  const uint64_t bytes = sql::exec::aggregate_stats().last_group_bytes;
  ASSERT_GT(bytes, 0u);
  // A budget equal to the estimate keeps the groups in memory; one byte less spills them once, so
  // spilling starts only when the estimate exceeds the budget.
  for (const auto& [budget, spilled] : {std::pair<uint64_t, uint64_t>{bytes, 0}, {bytes - 1, 1}}) {
    use_budget(budget);
    const uint64_t spills = sql::exec::aggregate_stats().group_spills;
    EXPECT_EQ(db_.rows(sql), expected) << budget;
    EXPECT_EQ(sql::exec::aggregate_stats().group_spills - spills, spilled) << budget;
  }
  EXPECT_TRUE(spill_files().empty());
}

// A group whose SUM leaves int64 fails the query, spilled or not, even when
// HAVING and LIMIT would drop it; the spilled one leaves no file.
TEST_F(AggregateSpillTest, FailedSpilledQueryLeavesNoFile) {
  db_.exec(inserts(random_rows(2000, 9)));
  // 9223372036854775807 is the int64 maximum; adding z2's 1 in group 5000 pushes its SUM out of
  // range.
  db_.exec({"INSERT INTO t (id, g, x) VALUES ('z1', 5000, 9223372036854775807), ('z2', 5000, 1)"});
  for (const uint64_t budget : {uint64_t{64} << 20, uint64_t{16} << 10}) {
    use_budget(budget);
    for (const char* sql : {"SELECT g, SUM(x) FROM t GROUP BY g",
                            "SELECT g, SUM(x) FROM t GROUP BY g HAVING COUNT(*) > 100000 LIMIT 0"}) {
      const sql::exec::AggregateStats before = sql::exec::aggregate_stats();
      EXPECT_EQ(db_.error(sql), "sql error: SUM overflows int64") << sql;
      const bool small = budget < (1 << 20);
      // A failed query still counts its spill, and still leaves no file behind.
      EXPECT_EQ(sql::exec::aggregate_stats().group_spills - before.group_spills, small ? 1u : 0u);
      EXPECT_EQ(sql::exec::aggregate_stats().input_runs > before.input_runs, small);
      EXPECT_TRUE(spill_files().empty()) << sql;
    }
  }
}

// A query cancelled while its spill files exist removes them. Another
// thread cancels as soon as it sees a file; the query, far from done then,
// fails with QueryInterrupted.
TEST_F(AggregateSpillTest, CancelledSpilledQueryLeavesNoFile) {
  db_.exec(inserts(random_rows(6000, 10)));
  use_budget(16 << 10);
  // The first query spills hashed groups, the second distinct values; each must clean up when
  // cancelled.
  for (const char* sql : {"SELECT s, COUNT(*), SUM(x) FROM t GROUP BY s, g ORDER BY s",
                          "SELECT COUNT(DISTINCT s), COUNT(DISTINCT y) FROM t"}) {
    bool interrupted = false;
    // Up to five attempts, since a query may finish before the cancel reaches it; the loop stops
    // at the first interruption.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      query_control::QueryControl control;
      std::atomic<bool> done{false};
      std::thread watcher([&] {
        while (!done.load() && spill_files().empty()) std::this_thread::yield();
        control.cancel();
      });
      std::optional<Error> e;
      {
        // The query runs inside the scope of control, which is how the watcher's cancel reaches
        // it.
        query_control::Scope scope(control);
        e = error_of([&] { db_.query(sql); });
      }
      // done must be set before join: if no file ever appeared, the watcher would spin forever.
      done = true;
      watcher.join();
      // No error means the query finished before it was cancelled; that attempt does not count.
      if (e) {
        EXPECT_EQ(e->kind(), ErrorKind::QueryInterrupted) << e->display();
        interrupted = true;
      }
      // Checked on every attempt, interrupted or not.
      EXPECT_TRUE(spill_files().empty()) << sql;
    }
    EXPECT_TRUE(interrupted) << sql;
  }
}

struct Case {
  const char* sql;
  Rows expected;
};

// Edge cases of the roads, each under a large budget and one so small that
// the distinct values and the groups go to disk.
TEST_F(AggregateSpillTest, EdgeCasesOnEveryBudget) {
  // e stays empty to test aggregates over no rows; u mixes NULLs and case variants of c.
  db_.exec({"CREATE TABLE e (g int64, x int64)", "CREATE TABLE u (a int64, b int64, c text)",
            "INSERT INTO u (id, a, b, c) VALUES ('1', 1, 1, 'p'), ('2', 2, 1, 'P'), ('3', 1, NULL, NULL), "
            "('4', NULL, 2, 'p'), ('5', 3, 2, NULL), ('6', 2, 3, 'q')"});
  const std::vector<Case> cases = {
      {"SELECT COUNT(*), SUM(x), COUNT(DISTINCT x), AVG(x), MIN(g) FROM e", {"0|NULL|0|NULL|NULL"}},
      {"SELECT g, COUNT(*) FROM e GROUP BY g", {}},
      {"SELECT COUNT(*) FROM e HAVING COUNT(*) > 0", {}},
      {"SELECT COUNT(DISTINCT a), COUNT(DISTINCT b), COUNT(DISTINCT c), COUNT(*), SUM(a) FROM u",
       {"3|3|3|6|9"}},
      {"SELECT COUNT(DISTINCT c) FROM u WHERE c IS NULL", {"0"}},
      {"SELECT COUNT(DISTINCT a) FROM u HAVING COUNT(DISTINCT a) > 3", {}},
      {"SELECT b, COUNT(*), COUNT(a) FROM u GROUP BY b", {"1|2|2", "NULL|1|1", "2|2|1", "3|1|1"}},
      {"SELECT b, COUNT(*) AS n FROM u GROUP BY b ORDER BY n", {"NULL|1", "3|1", "1|2", "2|2"}},
      {"SELECT b, COUNT(*) AS n FROM u GROUP BY b ORDER BY n DESC LIMIT 3 OFFSET 1", {"2|2", "NULL|1", "3|1"}},
      {"SELECT b, COUNT(*) FROM u GROUP BY b LIMIT 0", {}},
      {"SELECT b, COUNT(*) FROM u GROUP BY b LIMIT 10 OFFSET 4", {}},
      // Text keys group by their bytes and order under the collation.
      {"SELECT c, COUNT(DISTINCT b) FROM u GROUP BY c ORDER BY c DESC", {"'q'|1", "'P'|1", "'p'|2", "NULL|1"}},
      {"SELECT b FROM u WHERE a > 1 GROUP BY b HAVING SUM(a) > 2", {"2"}},
  };
  // 256 bytes is small enough that distinct values and groups spill for these tiny tables.
  for (const uint64_t budget : {uint64_t{64} << 20, uint64_t{256}}) {
    use_budget(budget);
    const uint64_t runs = sql::exec::aggregate_stats().input_runs;
    for (const Case& c : cases) EXPECT_EQ(db_.rows(c.sql), c.expected) << c.sql << " budget " << budget;
    // Run files appear only under the 256-byte budget, never under 64 MiB.
    EXPECT_EQ(sql::exec::aggregate_stats().input_runs > runs, budget == 256);
    EXPECT_TRUE(spill_files().empty());
  }
}

}  // namespace aggregate_single_test
}  // namespace
}  // namespace vorlakdb::testing
