// Run compaction: planning over run lists, the primary and secondary passes
// (what they merge, what they publish, what they leave when the index
// changes under them), the orphan cleanups that must keep a run in flight,
// and the adoption after a failed directory sync of the derived manifest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/close.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "maintain/compaction_plan.h"
#include "maintain/run_compaction.h"
#include "maintain/sync_checkpoint.h"
#include "platform/fs.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/maintenance_helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace run_compaction_test {

using testing::sync_checkpoint;

using maintain::PassOutcome;
using maintain::testing_hooks::CompactionPoint;
using platform::FaultInjector;
using platform::Op;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::PrimaryRunManifest;
using testing::fast_options;
using testing::column;
using testing::error_of;
using testing::eventually;
using testing::TestDb;

// One table "t" with an index on "v".
std::vector<schema::TableSchema> tables() {
  return {testing::table("t", {column("v", ColumnType::Text)}, {"v"})};
}

void put(Db& db, const std::string& id, const std::string& v) {
  Txn txn = db.begin();
  txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text(v)}});
  std::move(txn).commit();
}

void set(Db& db, const std::string& id, const std::string& v) {
  Txn txn = db.begin();
  txn.update("t", id, Record{{"v", Value::text(v)}});
  std::move(txn).commit();
}

void del(Db& db, const std::string& id) {
  Txn txn = db.begin();
  txn.delete_record("t", id);
  std::move(txn).commit();
}

std::string value_at(Db& db, const Snapshot& s, std::string_view id) {
  std::optional<Record> r = db.get_at_unbudgeted(s, "t", id);
  return r.has_value() ? r->at("v").as_text() : "-";
}

std::string value(Db& db, std::string_view id) { return value_at(db, db.snapshot(), id); }

// The ids whose "v" is `v`, through the secondary index.
std::vector<std::string> ids_with(Db& db, const std::string& v) {
  std::vector<std::string> ids;
  for (const RecordRow& row : db.find_eq_unbudgeted("t", "v", Value::text(v))) ids.push_back(row.first);
  return ids;
}

bool exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

// Writes the live secondary delta as one more run, as the close does.
void flush_secondary(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  consolidate_derived_indexes(shared, held);
}

std::map<uint8_t, size_t> primary_levels(Shared& shared) {
  std::map<uint8_t, size_t> levels;
  auto state = shared.state.read();
  for (const PrimaryLayer& layer : state->primary.layers()) ++levels[layer.meta.level];
  return levels;
}

std::vector<run_manifest::DerivedRunMeta> secondary_metas(Shared& shared) {
  std::vector<run_manifest::DerivedRunMeta> metas;
  auto state = shared.state.read();
  for (const SecRun& run : state->secondary.at(IndexKey{"t", "v"}).runs()) metas.push_back(run.meta);
  return metas;
}

size_t secondary_level_count(Shared& shared, uint8_t level) {
  size_t n = 0;
  for (const auto& meta : secondary_metas(shared)) n += meta.level == level ? 1 : 0;
  return n;
}

DerivedRunManifest secondary_manifest_on_disk(Shared& shared) {
  std::string bytes;
  EXPECT_EQ(platform::read_file(sidx_manifest_path(shared.path, "t", "v"), bytes), 0);
  return DerivedRunManifest::decode(bytes);
}

PrimaryRunManifest primary_manifest_on_disk(Shared& shared) {
  std::string bytes;
  EXPECT_EQ(platform::read_file(durable::join(indexes_dir(shared.path), run_manifest::kPrimaryRunsFile),
                                bytes),
            0);
  return PrimaryRunManifest::decode(bytes);
}

// Claims the job flags so that no scheduler sends a job: the test runs the
// passes itself.
void hold_schedulers(Shared& shared) {
  shared.primary_compaction_scheduled.store(true);
  shared.secondary_compaction_scheduled.store(true);
}

class Cleanup {
 public:
  ~Cleanup() {
    FaultInjector::reset();
    maintain::testing_hooks::set_compaction_hook(nullptr);
    testing_hooks::set_on_job(nullptr);
  }
};

// ---------------------------------------------------------------------------
// Planning

PrimaryLayer layer(uint8_t level) { return PrimaryLayer{{"f", level, 0, 0}, nullptr}; }

std::vector<PrimaryLayer> layers(std::vector<std::pair<uint8_t, size_t>> counts) {
  std::vector<PrimaryLayer> out;
  for (auto [level, n] : counts) {
    for (size_t i = 0; i < n; ++i) out.push_back(layer(level));
  }
  return out;
}

TEST(RunCompactionPlanTest, PrimaryLevelIsTheLowestWithSixteenLevelledRuns) {
  struct Case {
    std::vector<std::pair<uint8_t, size_t>> counts;
    std::optional<uint8_t> level;
  };
  const std::vector<Case> cases = {
      {{{0, 15}}, std::nullopt},
      {{{0, 16}}, 0},
      {{{1, 16}, {0, 16}}, 0},
      {{{255, 40}}, std::nullopt},
      {{{0, 7}, {255, 1}, {3, 16}}, 3},
      {{{254, 16}}, 254},
  };
  for (const Case& c : cases) {
    std::vector<PrimaryLayer> list = layers(c.counts);
    EXPECT_EQ(maintain::primary_compaction_level(list), c.level) << list.size();
  }
  EXPECT_EQ(maintain::output_level(0), 1);
  EXPECT_EQ(maintain::output_level(253), 254);
  EXPECT_EQ(maintain::output_level(254), 254);
}

TEST(RunCompactionPlanTest, SecondaryTargetIsTheLowestLevelWithEightRuns) {
  struct Case {
    std::vector<std::pair<uint8_t, size_t>> counts;
    std::optional<uint8_t> level;
  };
  const std::vector<Case> cases = {
      {{{0, 7}}, std::nullopt},
      {{{0, 7}, {2, 8}}, 2},
      {{{255, 9}}, std::nullopt},
      {{{1, 8}, {0, 8}}, 0},
  };
  for (const Case& c : cases) {
    IndexMap<SecIdx> map;
    SecIdx index = SecIdx::resident({});
    for (auto [level, n] : c.counts) {
      for (size_t i = 0; i < n; ++i) index.append_run(SecRun{{"r", level, 0, 0}, nullptr});
    }
    map.emplace(IndexKey{"t", "v"}, std::move(index));
    map.emplace(IndexKey{"u", "w"}, SecIdx::resident({}));
    std::optional<maintain::DerivedCompactionTarget> target = maintain::secondary_compaction_target(map);
    ASSERT_EQ(target.has_value(), c.level.has_value());
    if (target.has_value()) {
      EXPECT_EQ(target->table, "t");
      EXPECT_EQ(target->column, "v");
      EXPECT_EQ(target->level, *c.level);
    }
  }
}

// ---------------------------------------------------------------------------
// Primary

// Seventeen level-0 runs: the worker merges the first sixteen into one
// level-1 run appended after the seventeenth. Every version survives (a
// snapshot from the middle still reads what it read), tombstones too, the
// merged files go, "primary.runs" lists what memory holds, and a reopen
// reads the same.
TEST(PrimaryRunCompactionTest, WorkerMergesSixteenRunsKeepingEveryVersion) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "seed", "s");
  const size_t base = primary_levels(shared)[255];

  std::optional<Snapshot> middle;
  shared.primary_compaction_scheduled.store(true);  // no job until all 17 are in
  for (int i = 0; i < 17; ++i) {
    put(t.db(), "k" + std::to_string(i), "v" + std::to_string(i));
    if (i > 0) set(t.db(), "k" + std::to_string(i - 1), "w" + std::to_string(i - 1));
    if (i == 5) del(t.db(), "k2");
    if (i == 8) middle.emplace(t.db().snapshot());
    sync_checkpoint(shared);
  }
  ASSERT_EQ(primary_levels(shared)[0], 17u);
  shared.primary_compaction_scheduled.store(false);
  maintain::maybe_schedule_primary_compaction(shared);
  ASSERT_TRUE(eventually([&] {
    return !shared.primary_compaction_scheduled.load() && primary_levels(shared)[1] == 1;
  }));
  std::map<uint8_t, size_t> levels = primary_levels(shared);
  EXPECT_EQ(levels[0], 1u);
  EXPECT_EQ(levels[1], 1u);
  EXPECT_EQ(levels[255], base);
  {
    auto state = shared.state.read();
    const auto& list = state->primary.layers();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2].meta.level, 0);  // the one left stands before the merge
    EXPECT_EQ(list.back().meta.level, 1);
    EXPECT_EQ(primary_manifest_on_disk(shared).runs, state->primary.run_metas());
    for (const PrimaryLayer& layer : list) EXPECT_TRUE(exists(durable::join(indexes_dir(t.path()), layer.meta.file)));
  }
  // Only listed primary runs remain.
  std::vector<std::string> names;
  platform::list_dir(indexes_dir(t.path()), names);
  size_t run_files = std::count_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n.ends_with(".pidx.run"); });
  EXPECT_EQ(run_files, 2u);

  auto check = [&](Db& db) {
    EXPECT_EQ(value(db, "seed"), "s");
    EXPECT_EQ(value(db, "k2"), "-");
    EXPECT_EQ(value(db, "k15"), "w15");
    EXPECT_EQ(value(db, "k16"), "v16");
  };
  check(t.db());
  EXPECT_EQ(value_at(t.db(), *middle, "k8"), "v8");
  EXPECT_EQ(value_at(t.db(), *middle, "k7"), "w7");
  EXPECT_EQ(value_at(t.db(), *middle, "k2"), "-");
  EXPECT_EQ(value_at(t.db(), *middle, "k9"), "-");
  middle.reset();
  t.reopen(fast_options());
  check(t.db());
}

// Sixteen runs at level 0 and the inputs replaced meanwhile: a checkpoint
// adopted after the pass published its list, so the pass puts the current
// list back in "primary.runs", deletes its run and reports a discard. An
// orphan cleanup that read the pass's list before that (as a checkpoint's
// may) keeps the merged inputs, which memory still reads and the list put
// back names.
TEST(PrimaryRunCompactionTest, ChangedRunListAfterPublicationIsRestored) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  put(t.db(), "seed", "s");
  for (int i = 0; i < 16; ++i) {
    put(t.db(), "k" + std::to_string(i), "v");
    sync_checkpoint(shared);
  }
  static TestDb* db = nullptr;
  db = &t;
  maintain::testing_hooks::set_compaction_hook([](Shared& s, CompactionPoint point) {
    if (point != CompactionPoint::ManifestPublished) return;
    {
      CommitGuard held = s.commit.lock();
      maintain::cleanup_primary_runs(s);
    }
    put(db->db(), "late", "x");
    sync_checkpoint(s);
  });
  EXPECT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::Discarded);
  for (const auto& run : primary_manifest_on_disk(shared).runs) {
    EXPECT_TRUE(exists(durable::join(indexes_dir(t.path()), run.file))) << run.file;
  }
  maintain::testing_hooks::set_compaction_hook(nullptr);
  EXPECT_EQ(primary_levels(shared)[0], 17u);
  {
    auto state = shared.state.read();
    EXPECT_EQ(primary_manifest_on_disk(shared).runs, state->primary.run_metas());
  }
  std::vector<std::string> names;
  platform::list_dir(indexes_dir(t.path()), names);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("primary-L1-"); }),
            0);
  // The next pass merges.
  EXPECT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::Adopted);
  EXPECT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::NoWork);
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "late"), "x");
  EXPECT_EQ(value(t.db(), "k15"), "v");
}

// A checkpoint between the pass's final rename and its publication runs
// the orphan cleanup of primary runs, which must keep the new run: it is
// registered as in flight. Without that the published "primary.runs" names
// a deleted file and the next open fails.
TEST(PrimaryRunCompactionTest, CheckpointCleanupKeepsTheRunInFlight) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  put(t.db(), "seed", "s");
  for (int i = 0; i < 16; ++i) {
    put(t.db(), "k" + std::to_string(i), "v" + std::to_string(i));
    sync_checkpoint(shared);
  }
  static TestDb* db = nullptr;
  db = &t;
  maintain::testing_hooks::set_compaction_hook([](Shared& s, CompactionPoint point) {
    if (point != CompactionPoint::RunPlaced) return;
    put(db->db(), "late", "x");
    sync_checkpoint(s);
  });
  EXPECT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::Adopted);
  maintain::testing_hooks::set_compaction_hook(nullptr);
  for (const auto& run : primary_manifest_on_disk(shared).runs) {
    EXPECT_TRUE(exists(durable::join(indexes_dir(t.path()), run.file))) << run.file;
  }
  t.reopen(fast_options());
  EXPECT_EQ(value(t.db(), "late"), "x");
  EXPECT_EQ(value(t.db(), "k0"), "v0");
}

// Sixteen runs whose key ranges follow one another are copied page by page:
// the new run's pages are the inputs' pages byte for byte, in key order,
// and its entry count is theirs summed. When two ranges touch (the same id
// in two runs) the entries are merged instead, into fewer pages.
TEST(PrimaryRunCompactionTest, KeyDisjointRunsAreCopiedPageByPage) {
  for (bool touching : {false, true}) {
    SCOPED_TRACE(touching);
    Cleanup cleanup;
    TestDb t(tables(), fast_options());
    Shared& shared = *t.shared();
    hold_schedulers(shared);
    // Written in descending key order, so that key order differs from list
    // order.
    for (int i = 15; i >= 0; --i) {
      const std::string id = std::string(1, static_cast<char>('a' + i));
      put(t.db(), id + "1", "x");
      put(t.db(), id + "2", "y");
      if (touching && i == 7) set(t.db(), std::string(1, static_cast<char>('a' + 8)) + "1", "z");
      sync_checkpoint(shared);
    }
    std::vector<PrimaryLayer> inputs;
    {
      auto state = shared.state.read();
      for (const PrimaryLayer& layer : state->primary.layers()) {
        if (layer.meta.level == 0) inputs.push_back(layer);
      }
    }
    ASSERT_EQ(inputs.size(), 16u);
    ASSERT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::Adopted);
    std::shared_ptr<const paged::PagedIndex> merged = shared.state.read()->primary.layers().back().index;
    uint64_t entries = 0;
    std::vector<std::string> pages;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
      entries += it->index->entry_count();
      for (uint64_t p = 0; p < it->index->page_count(); ++p) {
        const paged::PageView v = it->index->page(p);
        pages.emplace_back(it->index->file_bytes().substr(v.page_offset, v.data_offset + v.data_len - v.page_offset));
      }
    }
    if (!touching) {
      ASSERT_EQ(merged->page_count(), pages.size());
      EXPECT_EQ(merged->entry_count(), entries);
      for (uint64_t p = 0; p < merged->page_count(); ++p) {
        const paged::PageView v = merged->page(p);
        EXPECT_EQ(merged->file_bytes().substr(v.page_offset, v.data_offset + v.data_len - v.page_offset), pages[p]);
      }
    } else {
      EXPECT_LT(merged->page_count(), pages.size());
      EXPECT_EQ(merged->entry_count(), entries);  // versions differ: every pair stays
    }
    merged->validate_pages();
    EXPECT_EQ(value(t.db(), "a1"), "x");
    EXPECT_EQ(value(t.db(), "p2"), "y");
    EXPECT_EQ(value(t.db(), "i1"), touching ? "z" : "x");
    t.reopen(fast_options());
    EXPECT_EQ(value(t.db(), "i1"), touching ? "z" : "x");
    EXPECT_EQ(value(t.db(), "a2"), "y");
  }
}

// A damaged page in one input fails the pass with the page's error; the
// temporary file goes and neither the run list nor "primary.runs" changes.
TEST(PrimaryRunCompactionTest, DamagedInputPageFailsThePass) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  hold_schedulers(*t.shared());
  for (int i = 0; i < 16; ++i) {
    put(t.db(), "k" + std::to_string(i), "v" + std::to_string(i));
    sync_checkpoint(*t.shared());
  }
  std::string victim;
  uint64_t data_offset = 0;
  {
    auto state = t.shared()->state.read();
    for (const PrimaryLayer& layer : state->primary.layers()) {
      if (layer.meta.level != 0) continue;
      victim = durable::join(indexes_dir(t.path()), layer.meta.file);
      data_offset = layer.index->page(0).data_offset;
      break;
    }
  }
  ASSERT_FALSE(victim.empty());
  // The file is mapped shared: the damage shows through the open run,
  // whose pages nothing has read yet.
  {
    platform::File file;
    ASSERT_EQ(platform::open_file(victim, O_RDWR, 0, file), 0);
    char byte = 0;
    size_t got = 0;
    ASSERT_EQ(platform::pread_full(file.fd(), &byte, 1, data_offset + 9, got), 0);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(platform::pwrite_all(file.fd(), &byte, 1, data_offset + 9), 0);
  }
  Shared& shared = *t.shared();
  const auto before = shared.state.read()->primary.run_metas();
  const PrimaryRunManifest on_disk = primary_manifest_on_disk(shared);
  std::optional<Error> e = error_of([&] { maintain::primary_compaction_pass(shared); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Corrupt);
  EXPECT_EQ(e->display(), "corrupt database: paged index: page crc mismatch");
  EXPECT_EQ(shared.state.read()->primary.run_metas(), before);
  EXPECT_EQ(primary_manifest_on_disk(shared), on_disk);
  std::vector<std::string> names;
  platform::list_dir(indexes_dir(t.path()), names);
  for (const std::string& n : names) {
    EXPECT_FALSE(n.starts_with("primary-L1-")) << n;
  }
}

// ---------------------------------------------------------------------------
// Secondary

// Builds `runs` level-0 runs of the index on "v" (the open wrote its base
// file). Run i
// inserts "r<i>" with value "a"; every third run also moves an earlier record
// to "b", and run 4 deletes r1.
void build_secondary_runs(TestDb& t, int runs) {
  Shared& shared = *t.shared();
  put(t.db(), "base", "a");
  for (int i = 0; i < runs; ++i) {
    put(t.db(), "r" + std::to_string(i), "a");
    if (i % 3 == 2) set(t.db(), "r" + std::to_string(i - 1), "b");
    if (i == 4) del(t.db(), "r1");
    flush_secondary(shared);
  }
}

std::vector<std::string> expected_a(int runs) {
  std::set<std::string> ids = {"base"};
  for (int i = 0; i < runs; ++i) ids.insert("r" + std::to_string(i));
  for (int i = 0; i < runs; ++i) {
    if (i % 3 == 2) ids.erase("r" + std::to_string(i - 1));
  }
  ids.erase("r1");
  return {ids.begin(), ids.end()};
}

std::vector<std::string> expected_b(int runs) {
  std::set<std::string> ids;
  for (int i = 0; i < runs; ++i) {
    if (i % 3 == 2 && i - 1 != 1) ids.insert("r" + std::to_string(i - 1));
  }
  return {ids.begin(), ids.end()};
}

// Eleven level-0 runs: one pass merges the first eight into a level-1 run
// appended after the other three; lookups are unchanged (moved and deleted
// records included), the manifest lists what memory holds, and the merged
// files are gone.
TEST(SecondaryRunCompactionTest, PassMergesTheFirstEightRuns) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 11);
  ASSERT_EQ(secondary_level_count(shared, 0), 11u);
  const auto before = secondary_metas(shared);
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(11));

  EXPECT_EQ(maintain::compact_derived_runs(shared, DerivedKind::Secondary), PassOutcome::Adopted);
  const auto after = secondary_metas(shared);
  ASSERT_EQ(after.size(), before.size() - 7);
  EXPECT_EQ(after.back().level, 1);
  // The three level-0 runs not merged keep their order, before the new run.
  std::vector<std::string> rest;
  for (const auto& m : after) {
    if (m.level == 0) rest.push_back(m.file);
  }
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0], before[before.size() - 3].file);
  EXPECT_EQ(rest[2], before.back().file);
  EXPECT_EQ(secondary_manifest_on_disk(shared).runs, after);
  for (size_t i = before.size() - 11; i < before.size() - 3; ++i) {
    EXPECT_FALSE(exists(durable::join(indexes_dir(t.path()), before[i].file))) << before[i].file;
  }
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(11));
  EXPECT_EQ(ids_with(t.db(), "b"), expected_b(11));
  EXPECT_FALSE(maintain::secondary_compaction_needed(shared));
  EXPECT_EQ(maintain::compact_derived_runs(shared, DerivedKind::Secondary), PassOutcome::NoWork);
  t.reopen(fast_options());
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(11));
  EXPECT_EQ(ids_with(t.db(), "b"), expected_b(11));
}

// Sixteen level-0 runs and a scheduled job: the worker runs two passes and
// leaves two level-1 runs, then clears its flag.
TEST(SecondaryRunCompactionTest, WorkerJobCompactsWhileDue) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 16);
  shared.secondary_compaction_scheduled.store(false);
  maintain::maybe_schedule_secondary_compaction(shared);
  ASSERT_TRUE(eventually([&] {
    return !shared.secondary_compaction_scheduled.load() && secondary_level_count(shared, 1) == 2;
  }));
  EXPECT_EQ(secondary_level_count(shared, 0), 0u);
  EXPECT_FALSE(shared.maintenance_error.lock()->has_value());
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(16));
}

// Derived-index publications add level-0 runs; the one that makes eight
// schedules the merge itself, while the database stays open.
TEST(SecondaryRunCompactionTest, DerivedPublicationSchedulesTheMerge) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "base", "a");
  for (int i = 0; i < 8; ++i) {
    put(t.db(), "r" + std::to_string(i), "a");
    t.db().checkpoint();
  }
  ASSERT_TRUE(eventually([&] {
    return !shared.secondary_compaction_scheduled.load() && secondary_level_count(shared, 1) == 1;
  }));
  EXPECT_EQ(secondary_level_count(shared, 0), 0u);
  EXPECT_EQ(ids_with(t.db(), "a").size(), 9u);
}

// The index changed while the pass merged (another run was published): the
// pass deletes its run and changes nothing. When the change comes after the
// pass published its manifest, the manifest of the current list is written
// back.
TEST(SecondaryRunCompactionTest, ChangedIndexDiscardsTheMergedRun) {
  for (CompactionPoint when : {CompactionPoint::RunPlaced, CompactionPoint::ManifestPublished}) {
    Cleanup cleanup;
    TestDb t(tables(), fast_options());
    Shared& shared = *t.shared();
    hold_schedulers(shared);
    build_secondary_runs(t, 8);
    static TestDb* db = nullptr;
    static CompactionPoint at;
    db = &t;
    at = when;
    maintain::testing_hooks::set_compaction_hook([](Shared& s, CompactionPoint point) {
      if (point != at) return;
      if (point == CompactionPoint::ManifestPublished) {
        // A foreground cleanup that reads the pass's manifest keeps the
        // inputs memory still reads.
        CommitGuard held = s.commit.lock();
        std::vector<schema::TableSchema> catalog_tables = s.state.read()->catalog.tables;
        maintain::cleanup_secondary_runs(s, catalog_tables);
      }
      put(db->db(), "late", "a");
      flush_secondary(s);
    });
    EXPECT_EQ(maintain::compact_derived_runs(shared, DerivedKind::Secondary), PassOutcome::Discarded);
    for (const auto& run : secondary_manifest_on_disk(shared).runs) {
      EXPECT_TRUE(exists(durable::join(indexes_dir(t.path()), run.file))) << run.file;
    }
    maintain::testing_hooks::set_compaction_hook(nullptr);
    EXPECT_EQ(secondary_level_count(shared, 0), 9u);
    EXPECT_EQ(secondary_level_count(shared, 1), 0u);
    EXPECT_EQ(secondary_manifest_on_disk(shared).runs, secondary_metas(shared));
    std::vector<std::string> names;
    platform::list_dir(indexes_dir(t.path()), names);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find("-L1-") != std::string::npos; }),
              0);
    std::vector<std::string> a = expected_a(8);
    a.push_back("late");
    std::sort(a.begin(), a.end());
    EXPECT_EQ(ids_with(t.db(), "a"), a);
    t.reopen(fast_options());
    EXPECT_EQ(ids_with(t.db(), "a"), a);
  }
}

// A foreground orphan cleanup of secondary files (as a schema statement
// runs it) between the merged run's rename and the manifest's publication
// keeps the run: it is registered as in flight. Without that the manifest
// names a deleted file.
TEST(SecondaryRunCompactionTest, OrphanCleanupKeepsTheRunInFlight) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 8);
  maintain::testing_hooks::set_compaction_hook([](Shared& s, CompactionPoint point) {
    if (point != CompactionPoint::RunPlaced) return;
    std::vector<schema::TableSchema> catalog_tables = s.state.read()->catalog.tables;
    maintain::cleanup_secondary_runs(s, catalog_tables);
  });
  EXPECT_EQ(maintain::compact_derived_runs(shared, DerivedKind::Secondary), PassOutcome::Adopted);
  maintain::testing_hooks::set_compaction_hook(nullptr);
  for (const auto& run : secondary_manifest_on_disk(shared).runs) {
    EXPECT_TRUE(exists(durable::join(indexes_dir(t.path()), run.file))) << run.file;
  }
  t.reopen(fast_options());
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(8));
}

// The directory sync after the manifest's rename fails: the manifest on
// disk already names the merged run, so the pass adopts it all the same and
// then fails with the sync's error. Memory and disk name the same runs.
TEST(SecondaryRunCompactionTest, FailedSyncAfterManifestRenameStillAdopts) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 8);
  // Arm the failure once the run is in place: the pending manifest's sync
  // comes first, then the directory sync after the rename.
  maintain::testing_hooks::set_compaction_hook([](Shared&, CompactionPoint point) {
    if (point == CompactionPoint::RunPlaced) FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  });
  std::optional<Error> e =
      error_of([&] { maintain::compact_derived_runs(shared, DerivedKind::Secondary); });
  maintain::testing_hooks::set_compaction_hook(nullptr);
  FaultInjector::reset();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), ErrorKind::Io);
  const DerivedRunManifest on_disk = secondary_manifest_on_disk(shared);
  ASSERT_EQ(on_disk.runs.back().level, 1);  // the rename happened
  EXPECT_EQ(on_disk.runs, secondary_metas(shared));
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(8));
  t.reopen(fast_options());
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(8));
}

// ---------------------------------------------------------------------------
// The worker

// A failed pass records the kind's fixed text, clears the flag and leaves
// the index as it was; the worker goes on with later jobs.
TEST(MaintenanceWorkerTest, FailedPassIsRecordedAndTheWorkerGoesOn) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 8);
  const auto before = secondary_metas(shared);
  shared.secondary_compaction_scheduled.store(false);
  FaultInjector::fail_from(Op::Rename, 1, EIO);
  maintain::maybe_schedule_secondary_compaction(shared);
  ASSERT_TRUE(eventually([&] { return !shared.secondary_compaction_scheduled.load(); }));
  FaultInjector::reset();
  EXPECT_EQ(*shared.maintenance_error.lock(), std::optional<std::string>("secondary run compaction failed"));
  EXPECT_EQ(secondary_metas(shared), before);
  // A later trigger sends the job again, and it succeeds.
  maintain::maybe_schedule_secondary_compaction(shared);
  ASSERT_TRUE(eventually([&] {
    return !shared.secondary_compaction_scheduled.load() && secondary_level_count(shared, 1) == 1;
  }));
  EXPECT_EQ(ids_with(t.db(), "a"), expected_a(8));
}

void throw_in_maintenance(DbThread thread) {
  if (thread == DbThread::Maintenance) throw std::runtime_error("boom");
}

// An internal failure ends the worker: the fixed text is recorded, the flags
// are clear, and a scheduler that finds work due afterwards sends nothing
// and leaves its flag clear. Close still joins the thread.
TEST(MaintenanceWorkerTest, PanicEndsTheWorker) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  Shared& shared = *t.shared();
  hold_schedulers(shared);
  build_secondary_runs(t, 8);
  shared.secondary_compaction_scheduled.store(false);
  testing_hooks::set_on_job(&throw_in_maintenance);
  maintain::maybe_schedule_secondary_compaction(shared);
  ASSERT_TRUE(eventually([&] { return !shared.maintenance_worker_alive.load(); }));
  testing_hooks::set_on_job(nullptr);
  EXPECT_EQ(*shared.maintenance_error.lock(), std::optional<std::string>("maintenance worker panicked"));
  EXPECT_FALSE(shared.secondary_compaction_scheduled.load());
  EXPECT_FALSE(shared.primary_compaction_scheduled.load());
  ASSERT_TRUE(eventually([&] {
    maintain::maybe_schedule_secondary_compaction(shared);
    return !shared.secondary_compaction_scheduled.load();
  }));
  EXPECT_EQ(secondary_level_count(shared, 0), 8u);
  t.close();
}

// A read-only database never compacts and never claims a flag.
TEST(MaintenanceWorkerTest, ReadOnlyDatabaseSchedulesNothing) {
  Cleanup cleanup;
  TestDb t(tables(), fast_options());
  hold_schedulers(*t.shared());
  build_secondary_runs(t, 8);
  DbOptions ro = fast_options();
  ro.read_only = true;
  t.reopen(ro);
  Shared& shared = *t.shared();
  EXPECT_FALSE(shared.secondary_compaction_scheduled.load());
  maintain::maybe_schedule_secondary_compaction(shared);
  maintain::maybe_schedule_primary_compaction(shared);
  EXPECT_FALSE(shared.secondary_compaction_scheduled.load());
  EXPECT_FALSE(shared.primary_compaction_scheduled.load());
  EXPECT_EQ(maintain::compact_derived_runs(shared, DerivedKind::Secondary), PassOutcome::NoWork);
  EXPECT_EQ(maintain::primary_compaction_pass(shared), PassOutcome::NoWork);
  EXPECT_EQ(secondary_level_count(shared, 0), 8u);
}

}  // namespace run_compaction_test
}  // namespace
}  // namespace vorlakdb::db
