// Hashed groups: which rows share a group, the order, first rows, key
// values and states of the groups, and the estimate figures the table
// reports, on the road of plain counts and on the road of general states.
#include "sql/aggregate_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sql/budget.h"
#include "storage/value_codec.h"

namespace vorlakdb::testing {
namespace {
namespace aggregate_groups_test {

using sql::exec::AggregatePlan;
using sql::exec::AggSpec;
using sql::exec::ColRef;
using sql::exec::GroupTable;
using Func = sql::ast::AggFunc;

AggSpec call(Func func, const char* column) {
  AggSpec s;
  s.func = func;
  if (column != nullptr) s.arg = ColRef{0, column};
  return s;
}

// Rows with a text key k (skewed, NULL or absent now and then, case
// variants, long keys that fill many key blocks and a few larger than a
// block), an int key g and an int x that is NULL in some rows.
std::vector<db::Record> random_records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<db::Record> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    db::Record r;
    const uint32_t pick = rng() % 100;
    if (pick < 40) {
      r.insert_or_assign("k", Value::text(std::string(1, static_cast<char>(pick % 2 ? 'a' : 'A'))));
    } else if (pick < 45) {
      r.insert_or_assign("k", Value::null());
    } else if (pick < 48) {
      // absent: reads as NULL, the same group as an explicit NULL
    } else if (pick < 49) {
      r.insert_or_assign("k", Value::text(std::string(70000 + rng() % 3, 'L')));
    } else {
      r.insert_or_assign("k", Value::text("key-" + std::to_string(rng() % 3000) + std::string(100, 'p')));
    }
    r.insert_or_assign("g", Value::int64(static_cast<int64_t>(rng() % 3)));
    if (rng() % 4 != 0) r.insert_or_assign("x", Value::int64(static_cast<int64_t>(rng() % 1000) - 500));
    rows.push_back(std::move(r));
  }
  return rows;
}

struct Expected {
  std::vector<Value> keys;
  uint64_t first_row = 0;
  int64_t rows = 0;
  int64_t xs = 0;
  int64_t sum = 0;
};

const Value& column(const db::Record& r, const char* name) {
  static const Value kNull = Value::null();
  const auto it = r.find(name);
  return it == r.end() ? kNull : it->second;
}

TEST(GroupTableTest, GroupsCountsAndEstimatesMatchAReference) {
  const std::vector<db::Record> rows = random_records(6000, 21);
  struct Case {
    const char* what;
    std::vector<AggSpec> calls;
  };
  const std::vector<Case> cases = {
      {"plain counts", {call(Func::Count, nullptr), call(Func::Count, "x")}},
      {"no aggregate", {}},
      {"general states", {call(Func::Count, "x"), call(Func::Sum, "x"), call(Func::Count, nullptr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AggregatePlan plan;
    plan.group_keys = {ColRef{0, "k"}, ColRef{0, "g"}};
    plan.aggregates = c.calls;
    // The reference groups by the key bytes, in order of first rows.
    std::map<std::string, size_t> index;
    std::vector<Expected> expected;
    uint64_t estimate = 0;
    GroupTable table(plan);
    uint64_t growth = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const db::Record* slots[] = {&rows[i]};
      growth += table.add(sql::exec::RowView(slots), i);
      std::string bytes;
      value::encode_value(bytes, column(rows[i], "k"));
      value::encode_value(bytes, column(rows[i], "g"));
      auto [it, made] = index.emplace(bytes, expected.size());
      if (made) {
        Expected e;
        e.keys = {column(rows[i], "k"), column(rows[i], "g")};
        e.first_row = i;
        estimate += bytes.size() + 64 * c.calls.size() + 104;
        for (const Value& k : e.keys) estimate += sql::exec::value_heap_bytes(k);
        expected.push_back(std::move(e));
      }
      Expected& e = expected[it->second];
      ++e.rows;
      const Value& x = column(rows[i], "x");
      if (!x.is_null()) {
        ++e.xs;
        e.sum += x.as_int64();
      }
    }
    EXPECT_EQ(growth, estimate);
    std::vector<sql::exec::HashedGroup>& groups = table.groups();
    ASSERT_EQ(groups.size(), expected.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      const Expected& e = expected[g];
      EXPECT_EQ(groups[g].key_values, e.keys) << g;
      EXPECT_EQ(groups[g].first_row, e.first_row) << g;
      ASSERT_EQ(groups[g].states.size(), c.calls.size()) << g;
      for (size_t i = 0; i < c.calls.size(); ++i) {
        const AggSpec& s = c.calls[i];
        const Value want = s.func == Func::Sum ? (e.xs ? Value::int64(e.sum) : Value::null())
                                               : Value::int64(s.arg ? e.xs : e.rows);
        EXPECT_EQ(std::move(groups[g].states[i]).finish(), want) << g << " call " << i;
      }
    }
    // Emptied, the table groups again from nothing.
    table.clear();
    const db::Record* slots[] = {&rows[0]};
    table.add(sql::exec::RowView(slots), 7);
    ASSERT_EQ(table.groups().size(), 1u);
    EXPECT_EQ(table.groups()[0].first_row, 7u);
    EXPECT_EQ(table.groups()[0].states.size(), c.calls.size());
  }
}

}  // namespace aggregate_groups_test
}  // namespace
}  // namespace vorlakdb::testing
