#include "storage/paged/external_sort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb::paged {
namespace {
namespace external_sort_test {

using platform::FaultInjector;
using platform::Op;
using testing::TempDir;

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
  bool operator<(const Entry& o) const { return std::tie(key, value) < std::tie(o.key, o.value); }
};
using Entries = std::vector<Entry>;

Entries scan_all(const PagedIndex& index) {
  Entries out;
  index.scan([&](std::string_view k, std::string_view v) { out.push_back({std::string(k), std::string(v)}); });
  return out;
}

Entries sorted_distinct(Entries in) {
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

// Random entries over a small key space, so that equal keys and identical
// pairs are common.
Entries random_entries(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Entries out;
  for (size_t i = 0; i < n; ++i) {
    std::string key(rng() % 5, ' ');
    for (char& ch : key) ch = "ab\0z"[rng() % 4];
    std::string value(rng() % 3, ' ');
    for (char& ch : value) ch = "01"[rng() % 2];
    if (rng() % 40 == 0) value += std::string(5000, 'L');  // larger than an arena slot
    out.push_back({key, value});
  }
  return out;
}

// Makes the fault injector count calls without failing any.
void count_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO); }

class ExternalSortTest : public ::testing::Test {
 protected:
  std::unique_ptr<ExternalPagedWriter> builder(uint64_t budget) {
    return std::make_unique<ExternalPagedWriter>(target_, temp_, 42, budget);
  }

  std::shared_ptr<const PagedIndex> sort(const Entries& in, uint64_t budget) {
    auto b = builder(budget);
    for (const Entry& e : in) b->add(e.key, e.value);
    b->finish();
    EXPECT_TRUE(testing::list_dir(temp_).empty());
    return PagedIndex::open(target_);
  }

  TempDir dir_;
  std::string target_ = dir_.file("out.pidx");
  std::string temp_ = dir_.file("tmp/sort");
};

TEST_F(ExternalSortTest, OutputIsTheSortedDistinctInput) {
  struct Case {
    size_t entries;
    uint64_t budget;
  };
  // From one in-memory run to runs of a single entry, which need two merge
  // passes (2500 runs -> 79 -> 3) before the final merge.
  const Case cases[] = {{3000, 1 << 30}, {3000, 2000}, {2500, 1}, {0, 100}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const Entries in = random_entries(c.entries, seed++);
    auto index = sort(in, c.budget);
    const Entries expected = sorted_distinct(in);
    EXPECT_EQ(scan_all(*index), expected) << c.entries << " / " << c.budget;
    EXPECT_EQ(index->entry_count(), expected.size());
    EXPECT_EQ(index->generation(), 42u);
  }
}

TEST_F(ExternalSortTest, DuplicatesAreRemovedAndEqualKeysKept) {
  for (uint64_t budget : {uint64_t{1} << 20, uint64_t{1}}) {
    auto index = sort({{"k", "b"}, {"x", "1"}, {"k", "a"}, {"x", "1"}, {"k", "b"}}, budget);
    EXPECT_EQ(scan_all(*index), (Entries{{"k", "a"}, {"k", "b"}, {"x", "1"}})) << budget;
  }
}

// Keys that share a long first stretch and differ only after it, some a
// prefix of others, some equal up to the eighth byte past the shared part:
// the sort must order them as plain byte strings, in memory and through
// spilled runs alike.
TEST_F(ExternalSortTest, KeysWithALongSharedPrefixSortBytewise) {
  std::mt19937 rng(7);
  const std::string shared = std::string("\x01\0\0\0\x1f\x04\x1a", 7) + "01HZX3";
  Entries in;
  for (size_t i = 0; i < 3000; ++i) {
    std::string key = shared;
    // Tails of 0-20 bytes from a tiny alphabet, so that tails equal over
    // their first 8 bytes and tails that are prefixes of others are common.
    const size_t len = rng() % 21;
    for (size_t j = 0; j < len; ++j) key.push_back("a\0b"[rng() % (j < 8 ? 2 : 3)]);
    in.push_back({key, std::string(1, "xy"[rng() % 2])});
  }
  // The shared prefix alone; then also a key shorter than it.
  in.push_back({shared, "v"});
  Entries with_short = in;
  with_short.push_back({shared.substr(0, 3), "v"});
  for (const Entries* input : {&in, &with_short}) {
    const Entries expected = sorted_distinct(*input);
    for (uint64_t budget : {uint64_t{1} << 30, uint64_t{4000}}) {
      auto index = sort(*input, budget);
      EXPECT_EQ(scan_all(*index), expected) << input->size() << " / " << budget;
    }
  }
}

// A buffer that fits the budget goes straight to the target: the only file
// created is the target, and nothing is written to the temporary directory.
TEST_F(ExternalSortTest, InputWithinTheBudgetMakesNoRunFile) {
  const Entries in = random_entries(500, 3);
  auto b = builder(1 << 30);
  for (const Entry& e : in) b->add(e.key, e.value);
  testing::FaultGuard guard;
  count_calls();
  b->finish();
  EXPECT_EQ(FaultInjector::calls(Op::Open), 1u);
  EXPECT_EQ(FaultInjector::calls(Op::Read), 0u);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
  FaultInjector::reset();
  EXPECT_EQ(scan_all(*PagedIndex::open(target_)), sorted_distinct(in));
}

TEST_F(ExternalSortTest, BufferSpillsBeforePassingTheBudget) {
  auto b = builder(1000);
  const std::string value(51, 'v');  // charge 1 + 51 + 48 = 100
  for (int i = 0; i < 9; ++i) b->add(std::string(1, static_cast<char>('a' + i)), value);
  EXPECT_EQ(b->runs().size(), 0u);
  EXPECT_EQ(b->buffered_bytes(), 900u);
  b->add("j", value);  // reaches the budget: spilled at once
  EXPECT_EQ(b->runs().size(), 1u);
  EXPECT_EQ(b->buffered_bytes(), 0u);
  for (int i = 0; i < 9; ++i) b->add("k", value + std::to_string(i));
  b->add("l", std::string(151, 'v'));  // charge 200 would pass 1000: spill first
  EXPECT_EQ(b->runs().size(), 2u);
  EXPECT_EQ(b->buffered_bytes(), 200u);
  b->add("m", std::string(5000, 'v'));  // larger than the budget alone
  EXPECT_EQ(b->runs().size(), 4u);
  EXPECT_EQ(b->buffered_entries(), 0u);
  for (const std::string& run : b->runs()) {
    const std::string name = run.substr(temp_.size() + 1);
    EXPECT_EQ(name.size(), std::string("paged-sort-.run").size() + 26) << name;
    EXPECT_EQ(name.rfind("paged-sort-", 0), 0u) << name;
    EXPECT_TRUE(testing::file_exists(run));
  }
}

TEST_F(ExternalSortTest, ZeroBudgetSpillsEveryEntry) {
  auto b = builder(0);
  for (int i = 0; i < 5; ++i) {
    b->add("k" + std::to_string(i), "");
    EXPECT_EQ(b->runs().size(), static_cast<size_t>(i + 1));
  }
  b->finish();
  EXPECT_EQ(PagedIndex::open(target_)->entry_count(), 5u);
}

TEST_F(ExternalSortTest, MergePassesStartAboveThirtyTwoRuns) {
  // 32 runs: read straight into the target. 33 runs: one pass writes two
  // merge runs (32 inputs and 1 input), then the final merge reads those.
  struct Case {
    int runs;
    uint64_t opens;
    uint64_t unlinks;
  };
  for (const Case c : {Case{32, 32 + 1, 32}, Case{33, 2 + 33 + 2 + 1, 33 + 2}}) {
    auto b = builder(1);
    for (int i = 0; i < c.runs; ++i) b->add("k" + std::to_string(1000 - i), "v");
    ASSERT_EQ(b->runs().size(), static_cast<size_t>(c.runs));
    testing::FaultGuard guard;
    count_calls();
    b->finish();
    EXPECT_EQ(FaultInjector::calls(Op::Open), c.opens) << c.runs;
    EXPECT_EQ(FaultInjector::calls(Op::Unlink), c.unlinks) << c.runs;
    EXPECT_TRUE(testing::list_dir(temp_).empty());
    EXPECT_EQ(PagedIndex::open(target_)->entry_count(), static_cast<uint64_t>(c.runs));
  }
}

TEST_F(ExternalSortTest, EmptyBuilderWritesAnEmptyIndexAndNoRun) {
  auto b = builder(100);
  testing::FaultGuard guard;
  count_calls();
  b->finish();
  EXPECT_EQ(FaultInjector::calls(Op::Open), 1u);  // the target only
  auto index = PagedIndex::open(target_);
  EXPECT_EQ(index->file_length(), 56u);
  EXPECT_EQ(index->entry_count(), 0u);
}

TEST_F(ExternalSortTest, TemporaryDirectoryIsCreatedWithParents) {
  const std::string deep = dir_.file("a/b/c");
  ExternalPagedWriter b(target_, deep, 1, 10);
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An existing directory is fine; a file in the way is not.
  ExternalPagedWriter again(target_, deep, 1, 10);
  testing::write_file(dir_.file("file"), "x");
  try {
    ExternalPagedWriter refused(target_, dir_.file("file"), 1, 10);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

TEST_F(ExternalSortTest, UnfinishedBuilderRemovesItsRuns) {
  {
    auto b = builder(50);
    for (int i = 0; i < 20; ++i) b->add("key" + std::to_string(i), "value");
    EXPECT_EQ(testing::list_dir(temp_).size(), b->runs().size());
    EXPECT_GT(b->runs().size(), 5u);
  }
  EXPECT_TRUE(testing::list_dir(temp_).empty());
  EXPECT_FALSE(testing::file_exists(target_));
}

// A run file cut short: inside a length field it is damage (Corrupt); inside
// a key or value it is an early end of file (Io). Either way no run remains.
TEST_F(ExternalSortTest, TruncatedRunFailsTheMergeAndLeavesNoRun) {
  struct Case {
    size_t cut;  // bytes kept of the second entry
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {2, ErrorKind::Corrupt, "truncated paged sort run"},
      {6, ErrorKind::Corrupt, "truncated paged sort run"},
      {9, ErrorKind::Io, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto b = builder(1000);
    for (int i = 0; i < 4; ++i) b->add("key" + std::to_string(i), "val");  // 15 bytes each in a run
    b->flush_run();
    b->add("other", "x");
    b->flush_run();
    ASSERT_EQ(b->runs().size(), 2u);
    const std::string run = b->runs()[0];
    std::string bytes = testing::read_file(run);
    ASSERT_EQ(bytes.size(), 4u * 15);
    testing::write_file(run, bytes.substr(0, 15 + c.cut));
    try {
      b->finish();
      ADD_FAILURE() << c.cut;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.cut;
      if (c.kind == ErrorKind::Io) {
        EXPECT_EQ(e.io_error().text(), c.text);
      } else {
        EXPECT_EQ(e.text(), c.text);
      }
    }
    EXPECT_TRUE(testing::list_dir(temp_).empty()) << c.cut;
  }
}

// Fails the nth call of each kind of file operation in turn, through spills,
// a merge pass and the final merge: every failure surfaces as an Io error,
// and no run file survives the builder (a half-written spill not even while
// the builder lives).
TEST_F(ExternalSortTest, InjectedFailuresLeaveNoTemporaryFile) {
  const Entries in = random_entries(250, 99);
  const Entries expected = sorted_distinct(in);
  {
    auto probe = builder(300);
    for (const Entry& e : in) probe->add(e.key, e.value);
    ASSERT_GT(probe->runs().size(), ExternalPagedWriter::kMaxMergeInputs);
  }
  for (Op op : {Op::Open, Op::Write, Op::Read, Op::Fsync, Op::Pwrite}) {
    for (uint64_t nth = 1;; ++nth) {
      testing::FaultGuard guard;
      FaultInjector::fail_nth(op, nth, EIO);
      bool failed = false;
      {
        auto b = builder(300);  // more than 32 runs: one merge pass
        try {
          for (const Entry& e : in) b->add(e.key, e.value);
          b->finish();
        } catch (const Error& e) {
          EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
          EXPECT_EQ(e.io_error().code(), EIO);
          EXPECT_EQ(testing::list_dir(temp_).size(), b->runs().size());
          failed = true;
        }
      }
      EXPECT_TRUE(testing::list_dir(temp_).empty()) << static_cast<int>(op) << " #" << nth;
      if (!failed) {
        // The fault lay beyond the last call: the sort ran through.
        EXPECT_LT(FaultInjector::calls(op), nth);
        FaultInjector::reset();
        EXPECT_EQ(scan_all(*PagedIndex::open(target_)), expected);
        break;
      }
      ASSERT_LT(nth, 1000u);
    }
  }
}

TEST_F(ExternalSortTest, RunReaderReadsWhatWasSpilled) {
  auto b = builder(1 << 20);
  const std::string big(200000, 'B');  // larger than the reader's buffer
  b->add("b", big);
  b->add("a", "");
  b->add("", "empty key");
  b->add("a", "");
  b->flush_run();
  ASSERT_EQ(b->runs().size(), 1u);
  ExternalRunReader reader(b->runs()[0]);
  Entries got;
  while (auto e = reader.next()) got.push_back({std::string(e->key), std::string(e->value)});
  EXPECT_EQ(got, (Entries{{"", "empty key"}, {"a", ""}, {"b", big}}));
  EXPECT_FALSE(reader.next());
}

// ---------------------------------------------------------------------------
// merge_paged_indexes_latest_value

class LatestValueMergeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const PagedIndex> index(const Entries& sorted) {
    const std::string path = dir_.file("in" + std::to_string(count_++) + ".pidx");
    PagedWriter writer = PagedWriter::create(path, 1);
    for (const Entry& e : sorted) writer.add(e.key, e.value);
    writer.finish();
    return PagedIndex::open(path);
  }

  std::shared_ptr<const PagedIndex> merge(const std::vector<std::shared_ptr<const PagedIndex>>& inputs) {
    const std::string path = dir_.file("out" + std::to_string(count_++) + ".pidx");
    merge_paged_indexes_latest_value(path, inputs, 77);
    auto out = PagedIndex::open(path);
    EXPECT_EQ(out->generation(), 77u);
    return out;
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(LatestValueMergeTest, KeepsTheGreatestValuePerKey) {
  auto a = index({{"a", "1"}, {"b", "5"}});
  auto b = index({{"a", "2"}, {"a", "3"}});
  for (const auto& inputs : {std::vector{a, b}, std::vector{b, a}}) {
    auto out = merge(inputs);
    EXPECT_EQ(scan_all(*out), (Entries{{"a", "3"}, {"b", "5"}}));
    EXPECT_EQ(out->entry_count(), 2u);
  }
  auto empty = merge({});
  EXPECT_EQ(empty->entry_count(), 0u);
  EXPECT_EQ(empty->file_length(), 56u);
}

TEST_F(LatestValueMergeTest, MatchesAModelOnRandomInputs) {
  std::mt19937 rng(5);
  std::vector<std::shared_ptr<const PagedIndex>> inputs;
  std::map<std::string, std::string> model;
  for (int n = 0; n < 5; ++n) {
    Entries entries;
    for (int i = 0; i < 800; ++i) {
      std::string key = "k" + std::to_string(rng() % 500);
      std::string value(8, ' ');
      util::store_be64(value.data(), rng() % 100000);  // big-endian: newer sorts greater
      entries.push_back({key, value});
      auto [it, inserted] = model.emplace(key, value);
      if (!inserted && value > it->second) it->second = value;
    }
    std::sort(entries.begin(), entries.end());
    inputs.push_back(index(entries));
  }
  Entries expected;
  for (const auto& [k, v] : model) expected.push_back({k, v});
  EXPECT_EQ(scan_all(*merge(inputs)), expected);
  std::reverse(inputs.begin(), inputs.end());
  EXPECT_EQ(scan_all(*merge(inputs)), expected);
}

TEST_F(LatestValueMergeTest, DamagedInputFailsTheMerge) {
  Entries entries;
  for (int i = 0; i < 500; ++i) entries.push_back({"key" + std::to_string(1000 + i), std::string(40, 'v')});
  auto good = index(entries);
  // Damage the second page's data; the index still opens.
  const std::string path = dir_.file("bad.pidx");
  std::string bytes = testing::read_file(dir_.file("in0.pidx"));
  bytes[good->page(1).data_offset + 3] ^= 1;
  testing::write_file(path, bytes);
  auto bad = PagedIndex::open(path);
  try {
    merge_paged_indexes_latest_value(dir_.file("out.pidx"), std::vector{good, bad}, 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "paged index: page crc mismatch");
  }
}

// ---------------------------------------------------------------------------

TEST(StressExternalSort, MillionsOfEntriesThroughSeveralPasses) {
  TempDir dir;
  const uint64_t n = 3'000'000;
  std::mt19937_64 rng(2024);
  std::vector<uint64_t> keys(n);
  ExternalPagedWriter b(dir.file("out.pidx"), dir.file("tmp"), 1, 2 << 20);
  char key[16], value[16];
  for (uint64_t i = 0; i < n; ++i) {
    keys[i] = rng() % (n / 2);  // plenty of exact duplicates
    util::store_be64(key, keys[i]);
    util::store_be64(key + 8, ~keys[i]);
    util::store_be64(value, keys[i] * 3);
    util::store_be64(value + 8, keys[i] * 5);
    b.add(std::string_view(key, 16), std::string_view(value, 16));
  }
  b.finish();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto index = PagedIndex::open(dir.file("out.pidx"));
  ASSERT_EQ(index->entry_count(), keys.size());
  size_t i = 0;
  index->scan([&](std::string_view k, std::string_view v) {
    ASSERT_EQ(util::load_be64(k.data()), keys[i]);
    ASSERT_EQ(util::load_be64(v.data()), keys[i] * 3);
    ++i;
  });
  EXPECT_EQ(i, keys.size());
  EXPECT_TRUE(testing::list_dir(dir.file("tmp")).empty());
}

}  // namespace external_sort_test
}  // namespace
}  // namespace vorlakdb::paged
