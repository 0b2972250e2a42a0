#include "index/secondary_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index_files.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "storage/paged/paged_writer.h"
#include "storage/run_manifest.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace secondary_load_test {

using db::IndexMap;
using memory::MemoryOptions;
using db::PrimaryIdx;
using db::SecIdx;
using db::SecIdSet;
using db::SecPairMap;
using db::VersionEntry;
using paged::PagedIndex;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using testing::error_of;
using testing::FaultGuard;
using testing::TempDir;

constexpr uint64_t kG = 40;

std::string encoded(const Value& v) { return *db::secondary_indexed_value(v); }

// Every file of a directory tree with its content, to show that nothing
// changed on disk.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                        const std::string& rel) {
    for (const std::string& name : testing::list_dir(path)) {
      const std::string full = path + "/" + name;
      struct stat st {};
      ASSERT_EQ(::lstat(full.c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        out[rel + name + "/"] = "";
        walk(full, rel + name + "/");
      } else {
        out[rel + name] = testing::read_file(full);
      }
    }
  };
  walk(dir, "");
  return out;
}

// A database directory with a catalog, stored records in the primary
// index's live delta, and the secondary files that tests publish and damage.
class LoadFixture {
 public:
  LoadFixture() {
    EXPECT_EQ(platform::mkdir_path(dir_.file("indexes"), 0777), 0);
    EXPECT_EQ(platform::mkdir_path(dir_.file("blobs"), 0777), 0);
    schema::TableSchema t;
    t.name = "t";
    t.columns = {column("c"), column("d")};
    t.indexes = {{"c", false}, {"d", true}};
    tables_.push_back(t);
  }

  // Stores a version of t's record `id` holding c = `c` and d = the id.
  void put(uint64_t version, const std::string& id, const Value& c, std::string_view table = "t") {
    db::Record record;
    record["c"] = c;
    record["d"] = Value::text(id);
    const std::vector<schema::Column> columns = {column("c"), column("d")};
    auto bytes = std::make_shared<const std::string>(db::encode_record_ordered(columns, record));
    primary_.mutable_delta().push(table, id, VersionEntry::mem(version, db::MemPayload::whole(bytes)));
  }
  void remove(uint64_t version, const std::string& id) {
    primary_.mutable_delta().push("t", id, VersionEntry::mem_tombstone(version));
  }

  IndexMap<SecIdx> load(bool read_only, uint64_t generation = kG) {
    return db::load_or_build_secondary_indexes(path(), tables_, generation, primary_, segments_,
                                               memory_, read_only, warnings_);
  }

  // Publishes runs written with the delta writer, each holding `inserts`,
  // as the manifest of (t, column) at `generation`.
  std::vector<DerivedRunMeta> publish_runs(std::string_view column, uint64_t generation,
                                           const std::vector<SecPairMap>& contents) {
    std::vector<DerivedRunMeta> metas;
    for (const SecPairMap& inserts : contents) {
      const std::string name = db::sidx_run_filename("t", column, 0);
      const std::string run = indexes_file(name);
      db::write_secondary_delta_run(run, dir_.file("sort"), generation, 1 << 20, inserts, {});
      metas.push_back({name, 0, PagedIndex::open(run)->file_length(), generation});
    }
    db::publish_secondary_manifest(path(), "t", column, generation, metas);
    return metas;
  }

  std::string path() const { return dir_.path(); }
  std::string indexes_file(std::string_view name) const { return dir_.file("indexes/" + std::string(name)); }
  std::string sidx(std::string_view column = "c") const { return db::sidx_path(path(), "t", column); }
  std::string manifest_path(std::string_view column = "c") const {
    return db::sidx_manifest_path(path(), "t", column);
  }
  std::string stem_file(std::string_view column = "c") const {
    const std::string p = sidx(column);
    return p.substr(p.rfind('/') + 1);
  }

  std::vector<schema::TableSchema>& tables() { return tables_; }
  MemoryOptions& memory() { return memory_; }
  std::vector<std::string>& warnings() { return warnings_; }
  const TempDir& dir() const { return dir_; }

 private:
  static schema::Column column(const char* name) {
    schema::Column c;
    c.name = name;
    return c;
  }

  TempDir dir_;
  std::vector<schema::TableSchema> tables_;
  PrimaryIdx primary_;
  db::SegmentReaders segments_;
  MemoryOptions memory_;
  std::vector<std::string> warnings_;
};

// Checks that `index` is the base run a rebuild at `generation` writes, that
// its manifest is published and that it holds `expected` for c = "x".
void expect_rebuilt(LoadFixture& f, const SecIdx& index, uint64_t generation,
                    const SecIdSet& expected_x) {
  ASSERT_EQ(index.runs().size(), 1u);
  const DerivedRunMeta& meta = index.runs()[0].meta;
  EXPECT_EQ(meta.file, f.stem_file());
  EXPECT_EQ(meta.level, 255);
  EXPECT_EQ(meta.bytes, testing::read_file(f.sidx()).size());
  EXPECT_EQ(meta.generation, generation);
  EXPECT_EQ(index.generation(), generation);
  EXPECT_EQ(index.runs()[0].index->generation(), generation);
  EXPECT_EQ(index.ids(encoded(Value::text("x"))), expected_x);
  const DerivedRunManifest m =
      DerivedRunManifest::load(f.manifest_path(), DerivedKind::Secondary, "t", "c", generation);
  EXPECT_EQ(m.runs, std::vector<DerivedRunMeta>{meta});
  EXPECT_EQ(m.aux, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_FALSE(testing::file_exists(f.sidx() + ".tmp"));
}

bool has_warning(const std::vector<std::string>& warnings, const std::string& part) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

// ---------------------------------------------------------------------------

TEST(SecondaryLoad, CatalogWithoutIndexesTouchesNothing) {
  LoadFixture f;
  f.tables()[0].indexes.clear();
  f.put(1, "a", Value::text("x"));
  const auto before = snapshot(f.path());
  for (bool read_only : {false, true}) {
    EXPECT_TRUE(f.load(read_only).empty());
  }
  EXPECT_EQ(snapshot(f.path()), before);
  EXPECT_TRUE(f.warnings().empty());
}

// No manifest: a writable open builds a base run from the live records and
// publishes it; the next open at the same committed version reuses it.
TEST(SecondaryLoad, WritableOpenRebuildsThenReuses) {
  LoadFixture f;
  f.put(1, "a", Value::text("x"));
  f.put(2, "b", Value::text("y"));
  f.put(3, "c", Value::text("x"));
  f.put(4, "e", Value::null());
  f.put(5, "b", Value::text("x"));  // newest version wins
  f.put(6, "c", Value::text("x"));
  f.remove(7, "c");                 // deleted records are not indexed

  IndexMap<SecIdx> got = f.load(false);
  ASSERT_EQ(got.size(), 2u);
  expect_rebuilt(f, got.at({"t", "c"}), kG, SecIdSet{"a", "b"});
  EXPECT_EQ(got.at({"t", "d"}).ids(encoded(Value::text("e"))), SecIdSet{"e"});
  EXPECT_TRUE(has_warning(f.warnings(), "secondary index t.c rebuilt: "));
  // The sort spilled under "indexes/tmp".
  EXPECT_TRUE(testing::file_exists(f.dir().file("indexes/tmp")));

  // Reopen: reused as published, nothing written, no warning.
  const std::string run_before = testing::read_file(f.sidx());
  const auto before = snapshot(f.path());
  f.warnings().clear();
  for (bool read_only : {false, true}) {
    IndexMap<SecIdx> again = f.load(read_only);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.at({"t", "c"}).runs()[0].meta, got.at({"t", "c"}).runs()[0].meta);
    EXPECT_EQ(again.at({"t", "c"}).ids(encoded(Value::text("x"))), (SecIdSet{"a", "b"}));
  }
  EXPECT_EQ(snapshot(f.path()), before);
  EXPECT_TRUE(f.warnings().empty());
}

// Reused runs come from the runs themselves, in manifest order, not from the
// records: their content deliberately disagrees with the table.
TEST(SecondaryLoad, ReusesEveryListedRunInOrder) {
  LoadFixture f;
  f.put(1, "a", Value::text("x"));
  SecPairMap first, second;
  first[encoded(Value::text("x"))] = {"r1"};
  second[encoded(Value::text("x"))] = {"r2"};
  const auto metas = f.publish_runs("c", kG, {first, second});
  for (bool read_only : {true, false}) {
    IndexMap<SecIdx> got = f.load(read_only);
    ASSERT_TRUE(got.contains({"t", "c"}));
    const SecIdx& idx = got.at({"t", "c"});
    ASSERT_EQ(idx.runs().size(), 2u);
    EXPECT_EQ(idx.runs()[0].meta, metas[0]);
    EXPECT_EQ(idx.runs()[1].meta, metas[1]);
    EXPECT_EQ(idx.generation(), kG);
    EXPECT_TRUE(idx.live_empty());
    EXPECT_EQ(idx.frozen(), nullptr);
    EXPECT_EQ(idx.ids(encoded(Value::text("x"))), (SecIdSet{"r1", "r2"}));
    // (t, d) had no manifest: rebuilt when writable, left out when not.
    EXPECT_EQ(got.contains({"t", "d"}), !read_only);
  }
  EXPECT_TRUE(has_warning(f.warnings(), "secondary index t.d left out: "));
}

// A run written with the plain paged writer, stamped `generation`, holding
// `entries` (already in key order).
void write_paged(const std::string& path, uint64_t generation,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
  paged::PagedWriter w = paged::PagedWriter::create(path, generation);
  for (const auto& [k, v] : entries) w.add(k, v);
  w.finish();
}

void flip_byte(const std::string& path, uint64_t offset) {
  std::string bytes = testing::read_file(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  testing::write_file(path, bytes);
}

// A set of pairs big enough for a run of several pages.
SecPairMap many_pairs() {
  SecPairMap m;
  for (int i = 0; i < 600; ++i) m[encoded(Value::int64(i))] = {"id-" + std::to_string(i)};
  return m;
}

struct Damage {
  const char* name;
  // Leaves the published state of (t, c) unusable at generation kG.
  std::function<void(LoadFixture&)> apply;
  // What the discarded failure says.
  std::string reason;
};

std::vector<Damage> damages() {
  SecPairMap one;
  one[encoded(Value::text("x"))] = {"stale"};
  return {
      {"no manifest", [](LoadFixture&) {}, "io error: "},
      {"stale manifest generation",
       [one](LoadFixture& f) { f.publish_runs("c", kG - 1, {one}); },
       "derived run manifest: stale or mismatched identity"},
      {"manifest of another index",
       [one](LoadFixture& f) {
         f.publish_runs("d", kG, {one});
         testing::write_file(f.manifest_path("c"), testing::read_file(f.manifest_path("d")));
         ASSERT_EQ(::unlink(f.manifest_path("d").c_str()), 0);
       },
       "derived run manifest: stale or mismatched identity"},
      {"damaged manifest frame",
       [one](LoadFixture& f) {
         f.publish_runs("c", kG, {one});
         flip_byte(f.manifest_path(), testing::read_file(f.manifest_path()).size() - 2);
       },
       "derived run manifest: crc mismatch"},
      {"unsafe run name",
       [one](LoadFixture& f) {
         const auto metas = f.publish_runs("c", kG, {one});
         DerivedRunManifest m = DerivedRunManifest::make(DerivedKind::Secondary, "t", "c", kG,
                                                         {{"../" + metas[0].file, 0, metas[0].bytes, kG}},
                                                         {0, 0});
         testing::write_file(f.manifest_path(), m.encode());
       },
       "derived run manifest: invalid identity or filename"},
      {"duplicate run name",
       [one](LoadFixture& f) {
         const auto metas = f.publish_runs("c", kG, {one});
         db::publish_secondary_manifest(f.path(), "t", "c", kG, std::vector{metas[0], metas[0]});
       },
       "secondary run manifest: duplicate filename"},
      {"missing run",
       [one](LoadFixture& f) {
         const auto metas = f.publish_runs("c", kG, {one, one});
         ASSERT_EQ(::unlink(f.indexes_file(metas[1].file).c_str()), 0);
       },
       "io error"},
      {"run one byte short",
       [one](LoadFixture& f) {
         const auto metas = f.publish_runs("c", kG, {one});
         const std::string run = f.indexes_file(metas[0].file);
         const std::string bytes = testing::read_file(run);
         testing::write_file(run, bytes.substr(0, bytes.size() - 1));
       },
       "has the wrong length"},
      {"run stamped with another generation",
       [](LoadFixture& f) {
         const std::string name = db::sidx_run_filename("t", "c", 0);
         write_paged(f.indexes_file(name), kG - 1,
                     {{std::string(db::kSecondaryRunMarkerKey), std::string(db::kSecondaryRunMarkerValue)}});
         const uint64_t bytes = testing::read_file(f.indexes_file(name)).size();
         db::publish_secondary_manifest(f.path(), "t", "c", kG, std::vector<DerivedRunMeta>{{name, 0, bytes, kG}});
       },
       "has the wrong generation"},
      {"run not a paged index",
       [](LoadFixture& f) {
         const std::string name = db::sidx_run_filename("t", "c", 0);
         testing::write_file(f.indexes_file(name), std::string(300, 'z'));
         db::publish_secondary_manifest(f.path(), "t", "c", kG, std::vector<DerivedRunMeta>{{name, 0, 300, kG}});
       },
       "paged index: "},
      {"bad crc on a later page",
       [](LoadFixture& f) {
         const auto metas = f.publish_runs("c", kG, {many_pairs()});
         const std::string run = f.indexes_file(metas[0].file);
         auto idx = PagedIndex::open(run);
         ASSERT_GT(idx->page_count(), 2u);
         const paged::PageView last = idx->page(idx->page_count() - 1);
         idx.reset();
         flip_byte(run, last.data_offset + 3);
       },
       "paged index: page crc mismatch"},
      {"text run marker",
       [](LoadFixture& f) {
         const std::string name = db::sidx_run_filename("t", "c", 0);
         write_paged(f.indexes_file(name), kG, {{std::string(db::kSecondaryRunMarkerKey), "VRLKTID2"}});
         const uint64_t bytes = testing::read_file(f.indexes_file(name)).size();
         db::publish_secondary_manifest(f.path(), "t", "c", kG, std::vector<DerivedRunMeta>{{name, 0, bytes, kG}});
       },
       "secondary index: unsupported run format"},
      {"no marker at all",
       [](LoadFixture& f) {
         const std::string name = db::sidx_run_filename("t", "c", 0);
         write_paged(f.indexes_file(name), kG, {{db::secondary_pair_key(encoded(Value::text("x")), "q"), "v"}});
         const uint64_t bytes = testing::read_file(f.indexes_file(name)).size();
         db::publish_secondary_manifest(f.path(), "t", "c", kG, std::vector<DerivedRunMeta>{{name, 0, bytes, kG}});
       },
       "secondary index: unsupported run format"},
  };
}

// Every way the published state can be unusable: a writable open rebuilds,
// a read-only open leaves the index out and writes nothing; neither fails.
TEST(SecondaryLoad, UnusablePublishedStateMatrix) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(read_only ? "read-only" : "writable");
      LoadFixture f;
      f.put(1, "a", Value::text("x"));
      f.put(2, "b", Value::text("y"));
      damage.apply(f);
      // (t, d) is published and sound in every case.
      SecPairMap d;
      d[encoded(Value::text("a"))] = {"a"};
      f.publish_runs("d", kG, {d});
      const auto before = snapshot(f.path());

      IndexMap<SecIdx> got;
      std::optional<Error> err = error_of([&] { got = f.load(read_only); });
      ASSERT_FALSE(err.has_value()) << err->what();
      ASSERT_TRUE(got.contains({"t", "d"}));
      EXPECT_EQ(got.at({"t", "d"}).runs().size(), 1u);
      ASSERT_EQ(f.warnings().size(), 1u);
      const std::string& w = f.warnings()[0];
      EXPECT_NE(w.find(damage.reason), std::string::npos) << w;
      if (read_only) {
        EXPECT_FALSE(got.contains({"t", "c"}));
        EXPECT_EQ(w.rfind("secondary index t.c left out: ", 0), 0u) << w;
        EXPECT_EQ(snapshot(f.path()), before);
      } else {
        ASSERT_TRUE(got.contains({"t", "c"}));
        EXPECT_EQ(w.rfind("secondary index t.c rebuilt: ", 0), 0u) << w;
        expect_rebuilt(f, got.at({"t", "c"}), kG, SecIdSet{"a"});
        // The next open reuses what the rebuild published.
        f.warnings().clear();
        EXPECT_TRUE(f.load(true).contains({"t", "c"}));
        EXPECT_TRUE(f.warnings().empty());
      }
    }
  }
}

// Commits after the last publication: the manifest is one version behind.
// The rebuild republishes at the new version, which the next open reuses.
TEST(SecondaryLoad, ManifestBehindTheCommittedVersionIsRebuiltAtIt) {
  LoadFixture f;
  f.put(1, "a", Value::text("x"));
  f.load(false, 10);
  f.put(11, "b", Value::text("x"));
  EXPECT_FALSE(f.load(true, 11).contains({"t", "c"}));
  IndexMap<SecIdx> got = f.load(false, 11);
  expect_rebuilt(f, got.at({"t", "c"}), 11, SecIdSet{"a", "b"});
}

TEST(SecondaryLoad, EmptyTableGetsAMarkerOnlyRun) {
  LoadFixture f;
  IndexMap<SecIdx> got = f.load(false);
  const SecIdx& idx = got.at({"t", "c"});
  expect_rebuilt(f, idx, kG, SecIdSet{});
  EXPECT_EQ(idx.runs()[0].index->entry_count(), 1u);
}

TEST(SecondaryLoad, SortSpillsToTheSpillDirectoryWhenSet) {
  LoadFixture f;
  f.memory().spill_directory = f.dir().file("spill/deep");
  f.memory().maintenance_pool_bytes = 1;  // spill at every pair
  for (int i = 0; i < 20; ++i) f.put(1 + i, "id" + std::to_string(i), Value::text("x"));
  IndexMap<SecIdx> got = f.load(false);
  EXPECT_EQ(got.at({"t", "c"}).ids(encoded(Value::text("x"))).size(), 20u);
  EXPECT_TRUE(testing::file_exists(f.dir().file("spill/deep")));
  EXPECT_FALSE(testing::file_exists(f.dir().file("indexes/tmp")));
}

// A table dropped and created again under the same name: stored versions at
// or below the new table's epoch belong to the old one, and neither they nor
// the old table's published runs reach the new index.
TEST(SecondaryLoad, RecreatedTableIndexHoldsNoneOfTheOldRows) {
  LoadFixture f;
  f.put(1, "old1", Value::text("x"));
  f.put(2, "old2", Value::text("x"));
  f.put(3, "both", Value::text("x"));
  IndexMap<SecIdx> old_idx = f.load(false, 3);
  EXPECT_EQ(old_idx.at({"t", "c"}).ids(encoded(Value::text("x"))).size(), 3u);
  old_idx.clear();

  // DROP TABLE at 4, CREATE TABLE at 5 (epoch 5), then new rows.
  f.tables()[0].epoch = 5;
  f.put(6, "new1", Value::text("x"));
  f.put(7, "both", Value::text("x"));
  IndexMap<SecIdx> got = f.load(false, 7);
  expect_rebuilt(f, got.at({"t", "c"}), 7, SecIdSet{"both", "new1"});
  EXPECT_TRUE(got.at({"t", "d"}).ids(encoded(Value::text("old1"))).empty());
}

// Failures of a rebuild fail the load; the files stay as they stand and the
// next writable open rebuilds again.
TEST(SecondaryLoad, RebuildFailuresAreReturned) {
  struct Case {
    const char* name;
    platform::Op op;
    uint64_t nth;
    bool temp_left;
  };
  const Case cases[] = {
      {"rename into place", platform::Op::Rename, 1, true},
      {"manifest publication", platform::Op::Rename, 2, false},
      {"sorting the records", platform::Op::Write, 1, false},
      {"writing the run", platform::Op::Pwrite, 1, true},
      {"syncing the run", platform::Op::Fsync, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFixture f;
    f.tables()[0].indexes.resize(1);
    f.put(1, "a", Value::text("x"));
    {
      FaultGuard guard;
      platform::FaultInjector::fail_nth(c.op, c.nth, EIO);
      std::optional<Error> err = error_of([&] { f.load(false); });
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), ErrorKind::Io) << err->what();
    }
    EXPECT_FALSE(testing::file_exists(f.manifest_path()));
    if (c.temp_left) {
      EXPECT_TRUE(testing::file_exists(f.sidx() + ".tmp"));
    }
    IndexMap<SecIdx> got = f.load(false);
    expect_rebuilt(f, got.at({"t", "c"}), kG, SecIdSet{"a"});
  }
}

TEST(SecondaryLoad, FailedDirectorySyncIsReturned) {
  LoadFixture f;
  f.tables()[0].indexes.resize(1);
  uint64_t syncs_before_dir = 0;
  {
    // Fail the rename so that exactly the writer's syncs happen.
    FaultGuard guard;
    platform::FaultInjector::fail_nth(platform::Op::Rename, 1, EIO);
    EXPECT_TRUE(error_of([&] { f.load(false); }).has_value());
    syncs_before_dir = platform::FaultInjector::calls(platform::Op::Fsync);
  }
  FaultGuard guard;
  platform::FaultInjector::fail_nth(platform::Op::Fsync, syncs_before_dir + 1, EIO);
  std::optional<Error> err = error_of([&] { f.load(false); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  // The run was renamed into place, but nothing was published.
  EXPECT_TRUE(testing::file_exists(f.sidx()));
  EXPECT_FALSE(testing::file_exists(f.sidx() + ".tmp"));
  EXPECT_FALSE(testing::file_exists(f.manifest_path()));
}

}  // namespace secondary_load_test
}  // namespace
}  // namespace vorlakdb
