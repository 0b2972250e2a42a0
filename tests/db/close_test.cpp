#include "db/close.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/create.h"
#include "db/directory.h"
#include "db/options.h"
#include "db/shared.h"
#include "db/state.h"
#include "index/index_files.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "index/secondary_load.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "storage/wal_writer.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/memory.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace close_test {

using platform::FaultInjector;
using platform::Op;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using testing::FaultGuard;
using testing::file_exists;
using testing::list_dir;
using testing::TempDir;

std::string enc(const char* text) { return *secondary_indexed_value(Value::text(text)); }

SecIdSet ids(std::initializer_list<const char*> list) {
  SecIdSet out;
  for (const char* id : list) out.insert(id);
  return out;
}

std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One entry of a run, decoded.
struct RunEntry {
  std::string key;
  std::string value;
  bool operator==(const RunEntry&) const = default;
};

std::vector<RunEntry> entries_of(const std::string& path) {
  std::vector<RunEntry> out;
  paged::PagedIndex::open(path)->scan([&](std::string_view key, std::string_view value) {
    out.push_back({std::string(key), std::string(value)});
  });
  return out;
}

RunEntry pair_entry(const char* value, const char* id, uint64_t generation, uint8_t op) {
  const auto bytes = secondary_pair_value(generation, op);
  return {secondary_pair_key(enc(value), id), std::string(bytes.data(), bytes.size())};
}

RunEntry marker_entry() {
  return {std::string(kSecondaryRunMarkerKey), std::string(kSecondaryRunMarkerValue)};
}

// Calls are counted only while a fault is armed: arm one that never fires.
void count_calls() { FaultInjector::fail_nth(Op::Rmdir, uint64_t{1} << 40, EIO); }

// A database created in a temporary directory, whose handle the tests fill
// with secondary indexes by hand and then drop.
class CloseTest : public ::testing::Test {
 protected:
  CloseTest() {
    table_.name = "t";
    for (const char* name : {"c", "d"}) {
      schema::Column column;
      column.name = name;
      table_.columns.push_back(column);
      table_.indexes.push_back({name, false});
    }
  }

  std::string path() const { return dir_.file(name_); }
  std::string indexes_file(std::string_view name) const {
    return path() + "/indexes/" + std::string(name);
  }

  std::optional<Db> create(const DbOptions& options = DbOptions()) {
    options_ = options;
    std::optional<Db> db;
    db.emplace(start_created_database(create_database(path(), options)));
    return db;
  }

  // A second writable handle on the closed database, over `state`, with the
  // table in its catalog.
  std::optional<Db> reopen(State state, const DbOptions& options = DbOptions()) {
    const MemoryOptions& m = options.memory;
    state.catalog.tables = {table_};
    state.primary = PrimaryIdx::empty();
    state.blobs_dir = path() + "/blobs";
    auto shared = std::make_shared<Shared>(
        path(), options,
        memory::MemoryGovernor::create(m.total_memory_bytes, m.query_pool_bytes,
                                       m.index_delta_pool_bytes, m.maintenance_pool_bytes,
                                       m.reserved_memory_bytes),
        acquire_lock(path(), options.read_only), std::move(state),
        options.read_only ? std::nullopt : std::optional(wal::WalWriter::open(path(), 1)), 0,
        util::Ulid{});
    options_ = options;
    std::optional<Db> db;
    db.emplace(finish_db(std::move(shared)));
    return db;
  }

  // Puts the table into the catalog, the indexes into the state and sets
  // the committed version.
  void fill(Db& db, uint64_t committed_version, IndexMap<SecIdx> indexes) {
    auto state = db.shared()->state.write();
    state->catalog.tables = {table_};
    state->committed_version = committed_version;
    for (auto& [key, index] : indexes) state->secondary.insert_or_assign(key, std::move(index));
  }

  IndexMap<SecIdx> load(uint64_t generation, bool read_only, std::vector<std::string>& warnings) {
    const std::vector<schema::TableSchema> tables = {table_};
    const PrimaryIdx primary = PrimaryIdx::empty();
    const SegmentReaders segments;
    return load_or_build_secondary_indexes(path(), tables, generation, primary, segments,
                                           options_.memory, read_only, warnings);
  }

  std::string sidx_name(const char* column) const {
    return file_name(sidx_path(path(), "t", column));
  }
  std::string manifest(const char* column) const { return sidx_manifest_path(path(), "t", column); }

  // The files of "indexes" that are not the scratch directory.
  std::vector<std::string> index_files() const {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(path() + "/indexes")) {
      if (name != "tmp") out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  std::string name_ = "db";
  schema::TableSchema table_;
  DbOptions options_;
};

IndexMap<SecIdx> two_indexes(SecPairMap c_inserts, SecPairMap d_inserts) {
  IndexMap<SecIdx> out;
  out.insert_or_assign(IndexKey{"t", "c"}, SecIdx::resident(std::move(c_inserts)));
  out.insert_or_assign(IndexKey{"t", "d"}, SecIdx::resident(std::move(d_inserts)));
  return out;
}

// A first close writes a base run for an index without runs, and a manifest
// without runs for an empty one, all at the committed version; the next
// open reuses them. A second close adds a level-0 run with the new pairs and
// the deletions, and the open after it sees the combined index.
TEST_F(CloseTest, DeltasBecomeRunsThatTheNextOpenReuses) {
  std::optional<Db> db = create();
  fill(*db, 5, two_indexes({{enc("red"), ids({"id1", "id2"})}, {enc("blue"), ids({"id3"})}}, {}));
  db.reset();

  // Base run of c at its own path, level 255, generation 5; d has no run.
  const std::string base = sidx_name("c");
  EXPECT_EQ(index_files(),
            (std::vector<std::string>{base, base + ".runs", sidx_name("d") + ".runs"}));
  const DerivedRunManifest c5 =
      DerivedRunManifest::load(manifest("c"), DerivedKind::Secondary, "t", "c", 5);
  ASSERT_EQ(c5.runs.size(), 1u);
  EXPECT_EQ(c5.runs[0].file, base);
  EXPECT_EQ(c5.runs[0].level, run_manifest::kUnpickedLevel);
  EXPECT_EQ(c5.runs[0].generation, 5u);
  EXPECT_EQ(c5.runs[0].bytes, paged::PagedIndex::open(indexes_file(base))->file_length());
  EXPECT_TRUE(
      DerivedRunManifest::load(manifest("d"), DerivedKind::Secondary, "t", "d", 5).runs.empty());
  // Pairs in key order: values order by encoded length first.
  EXPECT_EQ(entries_of(indexes_file(base)),
            (std::vector<RunEntry>{marker_entry(), pair_entry("red", "id1", 5, 1),
                                   pair_entry("red", "id2", 5, 1),
                                   pair_entry("blue", "id3", 5, 1)}));

  // Read-only and writable opens at version 5 reuse the runs: no warning,
  // nothing rebuilt (the stored records are empty here, so a rebuild would
  // lose every pair).
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    std::vector<std::string> warnings;
    IndexMap<SecIdx> loaded = load(5, read_only, warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    ASSERT_EQ(loaded.size(), 2u);
    const SecIdx& c = loaded.at(IndexKey{"t", "c"});
    EXPECT_EQ(c.ids(enc("red")), ids({"id1", "id2"}));
    EXPECT_EQ(c.ids(enc("blue")), ids({"id3"}));
    EXPECT_EQ(c.generation(), 5u);
    EXPECT_TRUE(loaded.at(IndexKey{"t", "d"}).runs().empty());
  }
  // The manifests name exactly the committed version: a later one rebuilds.
  {
    std::vector<std::string> warnings;
    (void)load(6, true, warnings);
    EXPECT_EQ(warnings.size(), 2u);
  }

  // Second handle: one pair removed, one added under version 9.
  std::vector<std::string> warnings;
  State state;
  state.committed_version = 9;
  state.secondary = load(5, false, warnings);
  ASSERT_TRUE(warnings.empty());
  SecIdx& c = state.secondary.at(IndexKey{"t", "c"});
  c.remove_pair(enc("red"), "id1");
  c.add_pair(enc("green"), "id4");
  std::optional<Db> second = reopen(std::move(state));
  second.reset();

  const DerivedRunManifest c9 =
      DerivedRunManifest::load(manifest("c"), DerivedKind::Secondary, "t", "c", 9);
  ASSERT_EQ(c9.runs.size(), 2u);
  EXPECT_EQ(c9.runs[0], c5.runs[0]);
  const DerivedRunMeta& l0 = c9.runs[1];
  EXPECT_TRUE(l0.file.starts_with(base.substr(0, 8) + "-L0-")) << l0.file;
  EXPECT_TRUE(l0.file.ends_with(".sidx.run")) << l0.file;
  EXPECT_EQ(l0.level, 0u);
  EXPECT_EQ(l0.generation, 9u);
  EXPECT_EQ(entries_of(indexes_file(l0.file)),
            (std::vector<RunEntry>{marker_entry(), pair_entry("red", "id1", 9, 0),
                                   pair_entry("green", "id4", 9, 1)}));
  EXPECT_TRUE(
      DerivedRunManifest::load(manifest("d"), DerivedKind::Secondary, "t", "d", 9).runs.empty());
  for (const std::string& name : index_files()) EXPECT_FALSE(name.ends_with(".tmp")) << name;

  IndexMap<SecIdx> loaded = load(9, true, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(loaded.at(IndexKey{"t", "c"}).ids(enc("red")), ids({"id2"}));
  EXPECT_EQ(loaded.at(IndexKey{"t", "c"}).ids(enc("green")), ids({"id4"}));
  EXPECT_EQ(loaded.at(IndexKey{"t", "c"}).ids(enc("blue")), ids({"id3"}));

  // The handle is gone, and with it the lock.
  EXPECT_TRUE(acquire_lock(path(), false).held());
}

// An index whose background publication did not complete still holds its
// frozen delta: the live delta is written, but the manifest keeps its older
// generation, so that the next open rebuilds it. Other indexes are
// published as usual.
TEST_F(CloseTest, FrozenDeltaKeepsTheOldManifest) {
  std::optional<Db> db = create();
  IndexMap<SecIdx> indexes = two_indexes({{enc("red"), ids({"a"})}}, {});
  SecIdx& c = indexes.at(IndexKey{"t", "c"});
  ASSERT_NE(c.freeze(3), nullptr);
  c.add_pair(enc("blue"), "b");
  fill(*db, 5, std::move(indexes));
  db.reset();

  EXPECT_FALSE(file_exists(manifest("c")));
  EXPECT_EQ(entries_of(indexes_file(sidx_name("c"))),
            (std::vector<RunEntry>{marker_entry(), pair_entry("blue", "b", 5, 1)}));
  EXPECT_TRUE(file_exists(manifest("d")));

  std::vector<std::string> warnings;
  IndexMap<SecIdx> loaded = load(5, true, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("secondary index t.c left out"), std::string::npos) << warnings[0];
  EXPECT_TRUE(loaded.contains(IndexKey{"t", "d"}));
}

// The final WAL sync happens whatever the durability level, and only when
// commits were appended since the last sync.
TEST_F(CloseTest, SyncsTheWalOnlyWhenCommitsArePending) {
  struct Case {
    Durability durability;
    bool appended;
    uint64_t syncs;
  };
  const Case cases[] = {
      {Durability::Safe, true, 1},     {Durability::Balanced, true, 1},
      {Durability::Fast, true, 1},     {Durability::Fast, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(durability_text(c.durability)) + (c.appended ? " appended" : ""));
    name_ = "db" + std::to_string(n++);
    DbOptions options;
    options.durability = c.durability;
    std::optional<Db> db = create(options);
    const std::shared_ptr<Shared> shared = db->shared();
    if (c.appended) shared->commit.lock()->writer->append_commit_unflushed("commit record");

    FaultGuard faults;
    count_calls();
    db.reset();
    // No derived index: the WAL sync is the only sync of the close.
    EXPECT_EQ(FaultInjector::calls(Op::Fsync), c.syncs);
    EXPECT_FALSE(shared->commit.lock()->writer->dirty());
    EXPECT_FALSE(shared->write_fence.lock()->has_value());
    EXPECT_TRUE(shared->shutdown.load());
    EXPECT_FALSE(static_cast<bool>(*shared->checkpoint_sender.lock()));
    EXPECT_FALSE(static_cast<bool>(*shared->vector_sender.lock()));
  }
}

// A failed final sync fences writes with the error's text; the derived step
// still runs. A surviving reference keeps the lock until it goes.
TEST_F(CloseTest, FailedWalSyncFencesWritesAndTheDerivedStepStillRuns) {
  DbOptions options;
  options.durability = Durability::Fast;
  std::optional<Db> db = create(options);
  fill(*db, 2, two_indexes({{enc("red"), ids({"a"})}}, {}));
  std::shared_ptr<Shared> shared = db->shared();
  shared->commit.lock()->writer->append_commit_unflushed("commit record");

  FaultGuard faults;
  FaultInjector::fail_nth(Op::Fsync, 1, EIO);
  db.reset();

  EXPECT_EQ(*shared->write_fence.lock(),
            std::optional<std::string>(kWalSyncFencePrefix + IoError::from_errno(EIO).text()));
  EXPECT_TRUE(shared->commit.lock()->writer->dirty());
  EXPECT_EQ(
      DerivedRunManifest::load(manifest("c"), DerivedKind::Secondary, "t", "c", 2).runs.size(),
      1u);
  EXPECT_TRUE(shared->state.read()->secondary.at(IndexKey{"t", "c"}).live_empty());

  const std::optional<Error> locked = testing::error_of([&] { (void)acquire_lock(path(), false); });
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->kind(), ErrorKind::DatabaseLocked);
  shared.reset();
  EXPECT_TRUE(acquire_lock(path(), false).held());
}

// A read-only handle joins its workers and leaves the directory exactly as
// it was: no sync, no directory, no file, whatever its deltas hold.
TEST_F(CloseTest, ReadOnlyCloseWritesNothing) {
  create().reset();
  ASSERT_EQ(platform::rmdir_path(path() + "/vectors"), 0);
  const std::vector<std::string> top = list_dir(path());
  const std::vector<std::string> indexes = list_dir(path() + "/indexes");

  DbOptions options;
  options.read_only = true;
  State state;
  state.committed_version = 4;
  state.secondary = two_indexes({{enc("red"), ids({"a"})}}, {});
  std::optional<Db> db = reopen(std::move(state), options);
  const std::shared_ptr<Shared> shared = db->shared();

  FaultGuard faults;
  count_calls();
  db.reset();
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 0u);
  EXPECT_EQ(FaultInjector::calls(Op::Mkdir), 0u);
  EXPECT_EQ(FaultInjector::calls(Op::Open), 0u);
  EXPECT_EQ(FaultInjector::calls(Op::Rename), 0u);
  EXPECT_EQ(list_dir(path()), top);
  EXPECT_EQ(list_dir(path() + "/indexes"), indexes);
  EXPECT_FALSE(shared->state.read()->secondary.at(IndexKey{"t", "c"}).live_empty());
}

// A failure of the derived step ends it silently: the close returns, the
// indexes keep their previous manifests, no temporary file stays, and the
// next open rebuilds them.
TEST_F(CloseTest, DerivedStepFailureLeavesManifestsAndTheCloseGoesOn) {
  struct Case {
    const char* name;
    // The spill directory lies under a plain file, so it cannot be created.
    bool spill_under_file;
    // Otherwise the first call of this kind during the close fails.
    Op fault;
  };
  const Case cases[] = {
      {"scratch directory cannot be created", true, Op::Mkdir},
      {"rename into place fails", false, Op::Rename},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    name_ = "db" + std::to_string(n++);
    DbOptions options;
    if (c.spill_under_file) {
      testing::write_file(dir_.file("plain"), "x");
      options.memory.spill_directory = dir_.file("plain") + "/spill";
    }
    std::optional<Db> db = create(options);
    fill(*db, 3, two_indexes({{enc("red"), ids({"a"})}}, {{enc("x"), ids({"b"})}}));
    const std::vector<std::string> before = index_files();

    {
      FaultGuard faults;
      if (!c.spill_under_file) FaultInjector::fail_nth(c.fault, 1, EIO);
      db.reset();
    }
    EXPECT_EQ(index_files(), before);
    EXPECT_TRUE(acquire_lock(path(), false).held());

    std::vector<std::string> warnings;
    options_.memory.spill_directory.reset();
    (void)load(3, false, warnings);
    EXPECT_EQ(warnings.size(), 2u);
  }
}

}  // namespace close_test
}  // namespace
}  // namespace vorlakdb::db
