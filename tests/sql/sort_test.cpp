// The query sorter: identical results whether it sorts in memory or spills
// runs and merges them, LIMIT pruning, the merge plan, and no spill file left
// behind after success, failure, damage or cancellation.
#include "sql/sort.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sql/compare.h"
#include "sql/drivers.h"
#include "support/helpers.h"
#include "support/sql_helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/query_control.h"

namespace vorlakdb::testing {
namespace {
namespace sort_test {

using sql::exec::sort::SortedOutputRow;
using sql::exec::sort::SortSpec;
using sql::exec::sort::SpillSorter;

// Random rows from a fixed seed: an Int64 key with many ties and NULLs, a
// text key, and as values the row number and a text of random length.
std::vector<SortedOutputRow> random_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<SortedOutputRow> rows;
  for (size_t i = 0; i < n; ++i) {
    SortedOutputRow r;
    const uint32_t k = rng() % 60;
    r.keys.push_back(k < 6 ? Value::null() : Value::int64(static_cast<int64_t>(k) - 20));
    r.keys.push_back(Value::text(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4))));
    r.values.push_back(Value::int64(static_cast<int64_t>(i)));
    r.values.push_back(Value::text(std::string(rng() % 40, 'x')));
    r.seq = i;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The plain reference: a stable sort of the rows in push order.
std::vector<SortedOutputRow> reference_sort(std::vector<SortedOutputRow> rows,
                                            const std::vector<SortSpec>& specs) {
  std::stable_sort(rows.begin(), rows.end(), [&](const SortedOutputRow& a, const SortedOutputRow& b) {
    for (size_t i = 0; i < specs.size(); ++i) {
      std::weak_ordering o = sql::values::sort_cmp(a.keys[i], b.keys[i], specs[i].collation);
      if (specs[i].descending) o = 0 <=> o;
      if (o != 0) return o < 0;
    }
    return false;
  });
  return rows;
}

std::vector<std::vector<Value>> window(const std::vector<SortedOutputRow>& sorted, uint64_t offset,
                                       bool limited, uint64_t limit) {
  std::vector<std::vector<Value>> out;
  for (uint64_t i = offset; i < sorted.size() && (!limited || i < offset + limit); ++i) {
    out.push_back(sorted[i].values);
  }
  return out;
}

uint64_t keep_of(uint64_t offset, bool limited, uint64_t limit) { return limited ? offset + limit : 0; }

class SorterTest : public ::testing::Test {
 protected:
  std::string spill_dir() const { return dir_.file("spill"); }
  std::vector<std::string> spill_files() const {
    return file_exists(spill_dir()) ? list_dir(spill_dir()) : std::vector<std::string>{};
  }
  SpillSorter sorter(std::vector<SortSpec> specs, uint64_t budget, bool limited = false, uint64_t keep = 0) {
    return SpillSorter(std::move(specs), limited, keep, budget, spill_dir());
  }
  // A sorter of budget 4096 holding `rows`, which has written runs.
  SpillSorter spilled(const std::vector<SortedOutputRow>& rows) {
    SpillSorter s = sorter({SortSpec{}, SortSpec{}}, 4096);
    for (const SortedOutputRow& r : rows) s.push(r);
    EXPECT_GT(s.run_paths().size(), 2u);
    return s;
  }

  TempDir dir_;
};

TEST_F(SorterTest, SpillingGivesTheInMemoryOrder) {
  const std::vector<SortedOutputRow> rows = random_rows(2000, 7);
  const std::vector<std::vector<SortSpec>> spec_sets = {
      {SortSpec{false}, SortSpec{false}},
      {SortSpec{true}, SortSpec{false}},
      {SortSpec{false}, SortSpec{true}},
  };
  struct Window {
    uint64_t offset;
    bool limited;
    uint64_t limit;
  };
  const std::vector<Window> windows = {{0, false, 0}, {7, true, 25}, {0, true, 0}, {1990, true, 100},
                                       {300, false, 0}};
  // 1 GiB sorts in memory; 4096 writes runs of about ten rows and needs
  // several intermediate passes; 600 makes nearly every row a run.
  for (uint64_t budget : {uint64_t{1} << 30, uint64_t{4096}, uint64_t{600}}) {
    for (const std::vector<SortSpec>& specs : spec_sets) {
      const std::vector<SortedOutputRow> expected = reference_sort(rows, specs);
      for (const Window& w : windows) {
        SpillSorter s = sorter(specs, budget, w.limited, keep_of(w.offset, w.limited, w.limit));
        for (const SortedOutputRow& r : rows) s.push(r);
        const bool small = budget < (uint64_t{1} << 20);
        const bool keep_zero = w.limited && w.offset + w.limit == 0;
        EXPECT_EQ(!s.run_paths().empty(), small && !keep_zero) << budget;
        EXPECT_EQ(std::move(s).finish(w.offset, w.limited, w.limit),
                  window(expected, w.offset, w.limited, w.limit))
            << "budget " << budget << " desc " << specs[0].descending << specs[1].descending << " offset "
            << w.offset << " limit " << w.limited << "/" << w.limit;
      }
      SpillSorter s = sorter(specs, budget);
      for (const SortedOutputRow& r : rows) s.push(r);
      std::vector<SortedOutputRow> got;
      std::move(s).for_each_sorted([&](SortedOutputRow&& r) { got.push_back(std::move(r)); });
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].seq, expected[i].seq) << budget << " at " << i;
        ASSERT_EQ(got[i].keys, expected[i].keys);
        ASSERT_EQ(got[i].values, expected[i].values);
      }
    }
  }
  EXPECT_TRUE(file_exists(spill_dir()));  // the small budgets spilled
  EXPECT_TRUE(spill_files().empty());
}

TEST_F(SorterTest, KeepHoldsTheBestRowsAndTiesLose) {
  SpillSorter s = sorter({SortSpec{}}, 1 << 20, true, 3);
  uint64_t seq = 0;
  for (int64_t k : {5, 1, 4, 1, 2, 2}) {
    s.push(SortedOutputRow{{Value::int64(k)}, {Value::int64(k), Value::int64(static_cast<int64_t>(seq))}, seq});
    ++seq;
  }
  EXPECT_EQ(std::move(s).finish(0, true, 3),
            (std::vector<std::vector<Value>>{{Value::int64(1), Value::int64(1)},
                                             {Value::int64(1), Value::int64(3)},
                                             {Value::int64(2), Value::int64(4)}}));
  EXPECT_FALSE(file_exists(spill_dir()));
}

// A caller that skips every row `drops` reports gets the output of pushing
// them all, in memory and while spilling, and most rows of a small top are
// skipped.
TEST_F(SorterTest, RowsDropsReportsNeedNotBePushed) {
  const std::vector<SortedOutputRow> rows = random_rows(2000, 13);
  for (uint64_t budget : {uint64_t{1} << 30, uint64_t{4096}}) {
    for (bool descending : {false, true}) {
      const std::vector<SortSpec> specs = {SortSpec{descending}, SortSpec{false}};
      for (uint64_t keep : {uint64_t{1}, uint64_t{25}, uint64_t{0}}) {
        SpillSorter all = sorter(specs, budget, true, keep);
        SpillSorter skipping = sorter(specs, budget, true, keep);
        size_t dropped = 0;
        for (const SortedOutputRow& r : rows) {
          all.push(r);
          const Value* keys[] = {&r.keys[0], &r.keys[1]};
          if (skipping.drops(keys)) {
            ++dropped;
          } else {
            skipping.push(r);
          }
        }
        const std::string what = "budget " + std::to_string(budget) + " desc " +
                                 std::to_string(descending) + " keep " + std::to_string(keep);
        // Under 4096 bytes a top of 25 rows does not fit: the sorter writes
        // runs instead of holding a full heap, and drops nothing.
        if (budget > 4096 || keep < 25) {
          EXPECT_GT(dropped, rows.size() / 2) << what;
        }
        EXPECT_EQ(std::move(skipping).finish(0, true, keep), std::move(all).finish(0, true, keep)) << what;
      }
    }
  }
  SpillSorter unlimited = sorter({SortSpec{}}, 1 << 20);
  for (int64_t k : {3, 2, 1}) {
    const Value key = Value::int64(k);
    const Value* keys[] = {&key};
    EXPECT_FALSE(unlimited.drops(keys));
    unlimited.push(SortedOutputRow{{key}, {key}, static_cast<uint64_t>(3 - k)});
  }
  EXPECT_TRUE(spill_files().empty());
}

// Rows pushed out of sequence order (as groups folded in key order are):
// skipping what `drops` reports for a row's keys and sequence number still
// gives the output of pushing every row, ties to the smaller number.
TEST_F(SorterTest, RowsDropsReportsOutOfSequenceNeedNotBePushed) {
  std::vector<SortedOutputRow> rows = random_rows(2000, 17);
  std::mt19937 rng(5);
  std::shuffle(rows.begin(), rows.end(), rng);
  for (uint64_t budget : {uint64_t{1} << 30, uint64_t{4096}}) {
    for (bool descending : {false, true}) {
      // One key of few values: many ties, decided by the sequence number.
      const std::vector<SortSpec> specs = {SortSpec{descending}};
      for (uint64_t keep : {uint64_t{1}, uint64_t{25}, uint64_t{0}}) {
        SpillSorter all = sorter(specs, budget, true, keep);
        SpillSorter skipping = sorter(specs, budget, true, keep);
        size_t dropped = 0;
        for (const SortedOutputRow& r : rows) {
          SortedOutputRow one{{r.keys[0]}, r.values, r.seq};
          all.push(one);
          const Value* keys[] = {&one.keys[0]};
          if (skipping.drops(keys, one.seq)) {
            ++dropped;
          } else {
            skipping.push(std::move(one));
          }
        }
        const std::string what = "budget " + std::to_string(budget) + " desc " +
                                 std::to_string(descending) + " keep " + std::to_string(keep);
        if (budget > 4096 || keep < 25) {
          EXPECT_GT(dropped, rows.size() / 2) << what;
        }
        EXPECT_EQ(std::move(skipping).finish(0, true, keep), std::move(all).finish(0, true, keep)) << what;
      }
    }
  }
}

// The largest row, which sets the merge fan-in, counts every pushed row,
// also one the top-k heap drops at once; LIMIT 0 drops rows before they are
// measured.
TEST_F(SorterTest, DroppedRowsCountTowardsTheLargestRow) {
  const SortedOutputRow small{{Value::int64(0)}, {Value::text("s")}, 0};
  const SortedOutputRow large{{Value::int64(9)}, {Value::text(std::string(5000, 'x'))}, 1};
  SpillSorter top = sorter({SortSpec{}}, 1 << 20, true, 1);
  top.push(small);
  top.push(large);  // loses to the kept row
  EXPECT_EQ(top.largest_row(), sql::exec::sort::sorted_row_bytes(large));
  EXPECT_EQ(std::move(top).finish(0, true, 1), (std::vector<std::vector<Value>>{{Value::text("s")}}));

  SpillSorter none = sorter({SortSpec{}}, 1 << 20, true, 0);
  none.push(large);
  EXPECT_EQ(none.largest_row(), 0u);
}

TEST_F(SorterTest, RowLargerThanTheBudgetIsARunOfItsOwn) {
  SpillSorter s = sorter({SortSpec{}}, 1000);
  s.push(SortedOutputRow{{Value::int64(2)}, {Value::text("small")}, 0});
  EXPECT_TRUE(s.run_paths().empty());
  s.push(SortedOutputRow{{Value::int64(1)}, {Value::text(std::string(2000, 'b'))}, 1});
  EXPECT_EQ(s.run_paths().size(), 2u);
  EXPECT_EQ(s.buffered_bytes(), 0u);
  const std::vector<std::vector<Value>> out = std::move(s).finish(0, false, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], Value::text(std::string(2000, 'b')));
  EXPECT_EQ(out[1][0], Value::text("small"));
}

TEST(SorterMergePlan, FanInAndBuffer) {
  struct Case {
    uint64_t budget, largest;
    size_t fan_in, buffer;
  };
  for (const Case& c : std::vector<Case>{{16777216, 1024, 32, 8192},
                                         {65536, 24576, 2, 8192},
                                         {7, 100, 2, 1},
                                         {40000, 1000, 4, 2500},
                                         {100, UINT64_MAX, 2, 12}}) {
    const SpillSorter::MergePlan p = SpillSorter::merge_plan(c.budget, c.largest);
    EXPECT_EQ(p.fan_in, c.fan_in) << c.budget;
    EXPECT_EQ(p.buffer, c.buffer) << c.budget;
  }
}

TEST_F(SorterTest, RunFilesArePrivate) {
  const mode_t old_mask = ::umask(0);
  SpillSorter s = sorter({SortSpec{}}, 600);
  for (const SortedOutputRow& r : random_rows(5, 1)) s.push(r);
  ::umask(old_mask);
  ASSERT_FALSE(s.run_paths().empty());
  for (const std::string& p : s.run_paths()) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    EXPECT_EQ(p.rfind(spill_dir() + "/query-", 0), 0u) << p;
  }
}

// Faults while runs are written (push) and while they are merged (finish):
// the error comes back and no file outlives the sorter.
TEST_F(SorterTest, FaultsLeaveNoSpillFile) {
  const std::vector<SortedOutputRow> rows = random_rows(400, 3);
  struct Case {
    const char* name;
    platform::Op op;
    uint64_t nth;
    bool during_finish;
  };
  for (const Case& c : std::vector<Case>{{"run write", platform::Op::Write, 3, false},
                                         {"run create", platform::Op::Open, 2, false},
                                         {"merge write", platform::Op::Write, 2, true},
                                         {"merge read", platform::Op::Read, 40, true},
                                         {"merge open", platform::Op::Open, 3, true}}) {
    FaultGuard guard;
    std::optional<Error> e;
    {
      SpillSorter s = sorter({SortSpec{}, SortSpec{}}, 4096);
      if (!c.during_finish) platform::FaultInjector::fail_nth(c.op, c.nth, EIO);
      e = error_of([&] {
        for (const SortedOutputRow& r : rows) s.push(r);
        if (c.during_finish) platform::FaultInjector::fail_nth(c.op, c.nth, EIO);
        std::move(s).finish(0, false, 0);
      });
      if (c.during_finish && e.has_value()) {
        // A failed intermediate pass has already removed its input runs.
        for (const std::string& name : spill_files()) EXPECT_EQ(name.rfind("query-merge-", 0), 0u) << c.name;
      }
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind(), ErrorKind::Io) << c.name;
    EXPECT_EQ(e->io_error().code(), EIO) << c.name;
    EXPECT_TRUE(spill_files().empty()) << c.name;
  }
}

TEST_F(SorterTest, CancellationLeavesNoSpillFile) {
  const std::vector<SortedOutputRow> rows = random_rows(400, 4);
  for (bool during_merge : {false, true}) {
    query_control::QueryControl control;
    query_control::Scope scope(control);
    std::optional<Error> e;
    {
      SpillSorter s = sorter({SortSpec{}, SortSpec{}}, 4096);
      e = error_of([&] {
        for (size_t i = 0; i < rows.size(); ++i) {
          if (!during_merge && i == 200) control.cancel();
          s.push(rows[i]);
        }
        EXPECT_FALSE(s.run_paths().empty());
        control.cancel();
        std::move(s).finish(0, false, 0);
      });
      EXPECT_FALSE(spill_files().empty());
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::QueryInterrupted);
    EXPECT_TRUE(spill_files().empty()) << during_merge;
  }
}

// A run cut inside a length field is refused; one cut between frames ends
// early.
TEST_F(SorterTest, DamagedRunFile) {
  const std::vector<SortedOutputRow> rows = random_rows(300, 5);
  for (bool inside_length : {true, false}) {
    SpillSorter s = spilled(rows);
    const std::string first = s.run_paths()[0];
    const std::string bytes = read_file(first);
    const size_t frame_end = 4 + util::load_le32(bytes.data());
    ASSERT_LT(frame_end + 2, bytes.size());
    write_file(first, bytes.substr(0, inside_length ? frame_end + 2 : frame_end));
    std::optional<std::vector<std::vector<Value>>> out;
    std::optional<Error> e = error_of([&] { out = std::move(s).finish(0, false, 0); });
    if (inside_length) {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->display(), "corrupt database: truncated query spill frame");
    } else {
      ASSERT_FALSE(e.has_value()) << e->display();
      EXPECT_LT(out->size(), rows.size());
    }
  }
  EXPECT_TRUE(spill_files().empty());
}

// Key entries against the rows they stand for: the same figures after every
// push, byte-identical run files, and the same stream, in memory and spilled.
// Keys share long prefixes, repeat, hold zero bytes, and span the inline
// string capacity.
TEST_F(SorterTest, KeyEntriesActAsTheirRows) {
  std::mt19937 rng(11);
  struct Entry {
    std::string key;
    int64_t value;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < 3000; ++i) {
    std::string key(rng() % 3 == 0 ? 0 : 9, '\x01');
    if (rng() % 8 == 0) key.append(80, 'z');  // differs only past 80 bytes
    key.append(rng() % 40, static_cast<char>('a' + rng() % 3));
    if (rng() % 4 == 0) key.push_back('\0');
    if (i % 5 == 0 && i > 0) key = entries[rng() % i].key;  // a repeat
    entries.push_back(Entry{std::move(key), static_cast<int64_t>(rng() % 4) - 1});
  }
  // 1 GiB holds everything; 20000 writes about a hundred runs and merges
  // them in passes; 300 makes every entry a run of its own.
  for (uint64_t budget : {uint64_t{1} << 30, uint64_t{20000}, uint64_t{300}}) {
    SpillSorter by_key = sorter({SortSpec{}}, budget);
    SpillSorter by_row = sorter({SortSpec{}}, budget);
    for (size_t i = 0; i < entries.size(); ++i) {
      by_key.push_key(entries[i].key, entries[i].value, i);
      SortedOutputRow row;
      row.keys.push_back(Value::blob(entries[i].key));
      row.values.push_back(Value::int64(entries[i].value));
      row.seq = i;
      EXPECT_EQ(sql::exec::sort::key_entry_bytes(entries[i].key.size()), sql::exec::sort::sorted_row_bytes(row))
          << entries[i].key.size();
      by_row.push(std::move(row));
      ASSERT_EQ(by_key.buffered_bytes(), by_row.buffered_bytes()) << budget << " at " << i;
      ASSERT_EQ(by_key.largest_row(), by_row.largest_row());
      ASSERT_EQ(by_key.run_paths().size(), by_row.run_paths().size()) << budget << " at " << i;
    }
    EXPECT_EQ(by_key.run_paths().empty(), budget == (uint64_t{1} << 30));
    for (size_t r = 0; r < by_key.run_paths().size(); ++r) {
      ASSERT_EQ(read_file(by_key.run_paths()[r]), read_file(by_row.run_paths()[r])) << budget << " run " << r;
    }
    std::vector<SortedOutputRow> expected;
    std::move(by_row).for_each_sorted([&](SortedOutputRow&& r) { expected.push_back(std::move(r)); });
    size_t at = 0;
    std::move(by_key).for_each_sorted_key([&](const sql::exec::sort::SortedKeyEntry& e) {
      ASSERT_LT(at, expected.size());
      ASSERT_TRUE(e.key.has_value());
      EXPECT_EQ(std::string(*e.key), expected[at].keys[0].as_blob()) << budget << " at " << at;
      EXPECT_EQ(e.value, expected[at].values[0]);
      EXPECT_EQ(e.seq, expected[at].seq);
      ++at;
    });
    EXPECT_EQ(at, entries.size()) << budget;
  }
  EXPECT_TRUE(spill_files().empty());
}

TEST_F(SorterTest, KeysHeldInValuesActAsCopiedKeys) {
  std::mt19937 rng(5);
  // Values: the row number, a text key (short, long, or with spare
  // capacity), a second key (Null, Int64 or Blob) and a text not sorted on.
  std::vector<std::vector<Value>> rows;
  for (size_t i = 0; i < 2500; ++i) {
    std::string text(rng() % 3 == 0 ? 30 + rng() % 20 : rng() % 6, static_cast<char>('a' + rng() % 3));
    if (rng() % 5 == 0) text.reserve(200);
    const uint32_t k = rng() % 10;
    Value second = k < 2 ? Value::null() : k < 6 ? Value::int64(k) : Value::blob(std::string(k, 'b'));
    std::vector<Value> values;
    values.reserve(4);
    values.push_back(Value::int64(static_cast<int64_t>(i)));
    values.push_back(Value::text(std::move(text)));
    values.push_back(std::move(second));
    values.push_back(Value::text(std::string(rng() % 50, 'x')));
    rows.push_back(std::move(values));
  }
  const std::vector<SortSpec> specs = {SortSpec{false, collate::Collation::Binary}, SortSpec{true}};
  // 1 GiB holds everything; 16000 writes runs merged in passes; 300 makes
  // every row a run of its own.
  for (uint64_t budget : {uint64_t{1} << 30, uint64_t{16000}, uint64_t{300}}) {
    SpillSorter held = sorter(specs, budget);
    SpillSorter copied = sorter(specs, budget);
    held.keys_in_values({1, 2});
    for (size_t i = 0; i < rows.size(); ++i) {
      SortedOutputRow row;
      row.keys.reserve(2);
      row.keys.push_back(rows[i][1]);
      row.keys.push_back(rows[i][2]);
      row.values = rows[i];
      row.seq = i;
      std::vector<Value> values = rows[i];
      EXPECT_EQ(sql::exec::sort::keyed_row_bytes(values, std::vector<uint32_t>{1, 2}),
                sql::exec::sort::sorted_row_bytes(row))
          << i;
      copied.push(std::move(row));
      held.push_keyed(std::move(values), i);
      ASSERT_EQ(held.buffered_bytes(), copied.buffered_bytes()) << budget << " at " << i;
      ASSERT_EQ(held.largest_row(), copied.largest_row());
      ASSERT_EQ(held.run_paths().size(), copied.run_paths().size()) << budget << " at " << i;
    }
    EXPECT_EQ(held.run_paths().empty(), budget == (uint64_t{1} << 30));
    for (size_t r = 0; r < held.run_paths().size(); ++r) {
      ASSERT_EQ(read_file(held.run_paths()[r]), read_file(copied.run_paths()[r])) << budget << " run " << r;
    }
    const std::vector<std::vector<Value>> expected = std::move(copied).finish(3, false, 0);
    EXPECT_EQ(expected.size(), rows.size() - 3);
    EXPECT_EQ(std::move(held).finish(3, false, 0), expected) << budget;
  }
  EXPECT_TRUE(spill_files().empty());
}

// ORDER BY through Db::query under a budget far below its rows sorts by
// spilling, with the result of the default budget, and leaves no file.
TEST(SortQueryTest, OrderByWithinASmallBudget) {
  TempDir spill;
  db::DbOptions small;
  small.memory.query_working_bytes = 32 << 10;
  small.memory.spill_directory = spill.file("q");
  SqlDb big_db;
  SqlDb small_db(small);
  std::mt19937 rng(11);
  std::vector<std::string> statements = {"CREATE TABLE t (n int64, s text, f float64)"};
  for (int batch = 0; batch < 20; ++batch) {
    std::string sql = "INSERT INTO t (n, s, f) VALUES ";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) sql += ", ";
      const uint32_t k = rng() % 100;
      sql += "(" + (k < 5 ? std::string("NULL") : std::to_string(k)) + ", '" +
             std::string(1 + rng() % 30, static_cast<char>('a' + rng() % 26)) + "', " +
             std::to_string(static_cast<int>(rng() % 1000) - 500) + ".5)";
    }
    statements.push_back(sql);
  }
  big_db.exec(statements);
  small_db.exec(statements);
  for (const char* q : {"SELECT n, s, f FROM t ORDER BY n DESC, s, f",
                        "SELECT s, n FROM t ORDER BY s LIMIT 50 OFFSET 1000",
                        "SELECT f FROM t WHERE n > 40 ORDER BY f DESC, n"}) {
    const std::vector<std::string> expected = big_db.rows(q);
    ASSERT_GT(expected.size(), 40u) << q;
    EXPECT_EQ(small_db.rows(q), expected) << q;
  }
  EXPECT_TRUE(file_exists(spill.file("q")));  // runs were written
  EXPECT_TRUE(list_dir(spill.file("q")).empty());
}

// A top-k read checks the query control for every row it passes over, as
// for every row it keeps: cancelled while the rows that follow all lose to
// the kept one (and are dropped before they are built), it stops.
int lookups_seen = 0;

TEST(SortQueryTest, TopKStopsWhenCancelledWhileDroppingRows) {
  db::DbOptions options = fast_options();
  options.memory.scan_batch_rows = 4;
  SqlDb db(options);
  std::string insert = "INSERT INTO t (id, g, n) VALUES ";
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%02d", i);
    insert += std::string(i ? ", " : "") + "('" + id + "', 1, " + std::to_string(i) + ")";
  }
  db.exec({"CREATE TABLE t (g int64, n int64)", "CREATE INDEX ON t (g)", insert});
  const std::string query = "SELECT id, n FROM t WHERE g = 1 ORDER BY n LIMIT 1";
  ASSERT_EQ(db.rows(query), (std::vector<std::string>{"'r00'|0"}));

  query_control::QueryControl control;
  query_control::Scope scope(control);
  lookups_seen = 0;
  // Before the second batch of four: the first row is kept by then, and
  // every later row loses to it.
  sql::exec::testing_hooks::set_before_equality_lookup([](const db::Db&) {
    if (++lookups_seen == 2) query_control::current()->cancel();
  });
  const std::string error = db.error(query);
  sql::exec::testing_hooks::set_before_equality_lookup(nullptr);
  EXPECT_GE(lookups_seen, 2);
  EXPECT_EQ(error, "query interrupted: cancelled");
}

// ORDER BY ... LIMIT over a scanned table, which skips rows that cannot
// enter the top before decoding them, gives the rows of the full sort:
// ascending and descending, ties in id order, NULLs, the implicit id and a
// text key as keys, with a WHERE, and while spilling under a small budget.
// (The two databases give their rows ids of their own.)
TEST(SortQueryTest, TopKGivesTheFullSortsFirstRows) {
  TempDir spill;
  db::DbOptions small;
  small.memory.query_working_bytes = 16 << 10;
  small.memory.spill_directory = spill.file("q");
  SqlDb db;
  SqlDb small_db(small);
  std::mt19937 rng(23);
  std::vector<std::string> statements = {"CREATE TABLE t (n int64, s text, f float64)"};
  for (int batch = 0; batch < 10; ++batch) {
    std::string sql = "INSERT INTO t (n, s, f) VALUES ";
    for (int i = 0; i < 300; ++i) {
      if (i > 0) sql += ", ";
      const uint32_t k = rng() % 40;
      sql += "(" + (k < 4 ? std::string("NULL") : std::to_string(k)) + ", '" +
             std::string(1 + rng() % 3, static_cast<char>("aAbB"[rng() % 4])) + "', " +
             std::to_string(static_cast<int>(rng() % 200) - 100) + ".25)";
    }
    statements.push_back(sql);
  }
  db.exec(statements);
  small_db.exec(statements);
  struct Case {
    const char* order;  // SELECT ... FROM t [WHERE] ORDER BY <order>
    const char* where;
  };
  const Case cases[] = {
      {"n", ""},
      {"n DESC", ""},
      {"n, f DESC", ""},
      {"s, n DESC", ""},
      {"s COLLATE binary DESC", ""},
      {"f", "WHERE n > 10"},
      {"id DESC", ""},
      {"n DESC", "WHERE s <> 'a'"},
  };
  for (const Case& c : cases) {
    const std::string base = std::string("SELECT id, n, s, f FROM t ") + c.where + " ORDER BY " + c.order;
    for (SqlDb* d : {&db, &small_db}) {
      const std::vector<std::string> full = d->rows(base);
      ASSERT_GT(full.size(), 200u) << base;
      for (auto [limit, offset] : {std::pair<size_t, size_t>{1, 0}, {10, 0}, {7, 30}, {100, 150}}) {
        const std::string q = base + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
        const std::vector<std::string> expected(full.begin() + static_cast<ptrdiff_t>(offset),
                                                full.begin() + static_cast<ptrdiff_t>(offset + limit));
        EXPECT_EQ(d->rows(q), expected) << q << (d == &db ? "" : " (small budget)");
      }
    }
  }
  EXPECT_TRUE(file_exists(spill.file("q")));  // the small budget spilled
  EXPECT_TRUE(list_dir(spill.file("q")).empty());
}

}  // namespace sort_test
}  // namespace
}  // namespace vorlakdb::testing
