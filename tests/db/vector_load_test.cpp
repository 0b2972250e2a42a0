// Vector indexes at open: files written by the test (runs, manifests, base
// files of both formats) and commits written to the WAL, then the index the
// open assembles is inspected: which files it used, what the catch-up
// changed, what it wrote, and when it gives up on the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/open.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "search/vector_run.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/crc32.h"
#include "util/error.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace vector_load_test {

using db::OpenedDb;
using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using testing::TempDir;

schema::Column vector_column() {
  schema::Column c;
  c.name = "e";
  c.type = ColumnType::Vector;
  c.dim = 2;
  return c;
}

schema::VectorIndexDef index_def() {
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 4;
  def.ef_construction = 16;
  return def;
}

std::vector<float> at(float x) { return {x, 0.0f}; }

// A record change of table v: its vector, no vector (a null column), or a
// delete.
struct Put {
  std::string id;
  std::optional<std::vector<float>> vector;
  bool deleted = false;
};

std::string payload(const std::optional<std::vector<float>>& v) {
  db::Record record;
  record["e"] = v ? Value::vector(*v) : Value::null();
  return db::encode_record_ordered(std::vector<schema::Column>{vector_column()}, record);
}

// A database with table "v" (vector column "e" of dimension 2, one index on
// it) in its catalog. Commits go to the WAL; index files are written by the
// tests.
class VecFixture {
 public:
  VecFixture() : path_(dir_.file("db")) {
    { OpenedDb created = db::open_entry(path_.c_str(), nullptr); }
    manifest::Manifest m = manifest::Manifest::load(path_).manifest;
    schema::TableSchema t;
    t.name = "v";
    t.columns = {vector_column()};
    t.vector_indexes = {index_def()};
    m.catalog->tables.push_back(t);
    EXPECT_TRUE(m.publish(path_).ok());
  }

  const std::string& path() const { return path_; }
  std::string vectors(std::string_view name) const { return db::vectors_dir(path_) + "/" + std::string(name); }
  std::string base() const { return db::vidx_path(path_, "v", "e"); }
  std::string manifest_path() const { return db::vidx_manifest_path(path_, "v", "e"); }
  // A run file name of this index: the stem, "-", `tag`, ".vidx.run".
  static std::string run_name(std::string_view tag) {
    return db::index_stem("v", "e") + "-" + std::string(tag) + ".vidx.run";
  }

  // Commits `puts` as version `version` (WAL file 1).
  void commit(uint64_t version, const std::vector<Put>& puts) {
    std::vector<std::string> payloads;
    payloads.reserve(puts.size());
    std::vector<wal::WalChange> changes;
    for (const Put& p : puts) {
      wal::WalChange change{"v", p.id, std::nullopt};
      if (!p.deleted) {
        payloads.push_back(payload(p.vector));
        change.payload = payloads.back();
      }
      changes.push_back(change);
    }
    wal::WalWriter writer = wal::WalWriter::open(path_, 1);
    writer.append_commit_unflushed(wal::encode_commit(version, changes, {}));
    writer.sync_data();
  }

  // Writes a run file named `name` holding `ids` (id -> x) at `generation`;
  // returns its manifest entry.
  DerivedRunMeta run(const std::string& name, const std::vector<std::pair<std::string, float>>& ids,
                     uint64_t generation) const {
    search::HnswIndex g(index_def());
    for (const auto& [id, x] : ids) g.insert(id, at(x));
    search::dump_vidx_file(g, vectors(name), "v", "e", index_def(), generation);
    return DerivedRunMeta{name, 0, std::filesystem::file_size(vectors(name)), generation};
  }

  void publish_manifest(uint64_t generation, std::vector<DerivedRunMeta> runs) const {
    DerivedRunManifest::make(DerivedKind::Vector, "v", "e", generation, std::move(runs), {0, 0})
        .publish(manifest_path());
  }

  OpenedDb open(bool read_only, uint64_t pool = 0) const {
    db::DbOptions options;
    options.read_only = read_only;
    if (pool != 0) options.memory.index_delta_pool_bytes = pool;
    return db::open_with(path_, options);
  }

 private:
  TempDir dir_;
  std::string path_;
};

// What the index of an open handle serves and where it comes from.
struct Seen {
  std::vector<std::string> run_files;  // mapped runs, oldest first
  size_t live_nodes = 0;
  std::vector<std::string> ids;  // every live id, sorted
};

Seen seen(const OpenedDb& opened) {
  auto state = opened.db.shared()->state.read();
  const search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
  Seen s;
  for (const auto& run : idx.mapped()) s.run_files.push_back(run->file_name());
  s.live_nodes = idx.live().node_count();
  for (const search::VectorHit& h : idx.search_raw(at(0), 1000, 1000)) s.ids.push_back(h.id);
  std::sort(s.ids.begin(), s.ids.end());
  return s;
}

// The id nearest to x.
std::string nearest(const OpenedDb& opened, float x) {
  auto state = opened.db.shared()->state.read();
  auto hits = state->vector.at(db::IndexKey{"v", "e"}).search_raw(at(x), 1, 64);
  return hits.empty() ? "" : hits[0].id;
}

using Ids = std::vector<std::string>;

TEST(VectorLoad, WithoutFilesTheIndexIsBuiltFromTheRows) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}, {"b", at(2)}, {"n", std::nullopt}});
  fx.commit(2, {{"b", {}, true}});
  {
    // Read-only: in memory, nothing written.
    OpenedDb ro = fx.open(true);
    Seen s = seen(ro);
    EXPECT_TRUE(s.run_files.empty());
    EXPECT_EQ(s.ids, Ids{"a"});
    EXPECT_FALSE(std::filesystem::exists(fx.base()));
    EXPECT_FALSE(std::filesystem::exists(fx.manifest_path()));
  }
  // Writable: the base file, mapped, listed alone by a manifest at the
  // committed version.
  OpenedDb rw = fx.open(false);
  Seen s = seen(rw);
  EXPECT_EQ(s.run_files, Ids{std::filesystem::path(fx.base()).filename()});
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(s.ids, Ids{"a"});
  DerivedRunManifest m = DerivedRunManifest::decode(testing::read_file(fx.manifest_path()));
  EXPECT_EQ(m.generation, 2u);
  ASSERT_EQ(m.runs.size(), 1u);
  EXPECT_EQ(m.runs[0].generation, 2u);
}

TEST(VectorLoad, RowsWithoutVectorsWriteNothing) {
  VecFixture fx;
  fx.commit(1, {{"n", std::nullopt}});
  OpenedDb rw = fx.open(false);
  EXPECT_TRUE(seen(rw).ids.empty());
  EXPECT_FALSE(std::filesystem::exists(fx.base()));
  EXPECT_FALSE(std::filesystem::exists(fx.manifest_path()));
}

TEST(VectorLoad, PublishedRunsAreCaughtUpWithLaterCommits) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}, {"b", at(2)}, {"gone", at(3)}});
  fx.commit(2, {{"gone", {}, true}, {"x", at(4)}});
  // Published at 2: a, b and x (and "ghost", which no record has, and
  // "gone", deleted long before: both hidden by the scan).
  DerivedRunMeta r = fx.run(VecFixture::run_name("A"), {{"a", 1}, {"b", 2}, {"x", 4}, {"ghost", 9}, {"gone", 3}}, 2);
  fx.publish_manifest(2, {r});
  // After the publication: a moves, b is deleted, x loses its vector, c is
  // new.
  fx.commit(3, {{"a", at(7)}, {"b", {}, true}});
  fx.commit(4, {{"x", std::nullopt}, {"c", at(5)}});

  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    OpenedDb opened = fx.open(read_only);
    Seen s = seen(opened);
    EXPECT_EQ(s.run_files, Ids{VecFixture::run_name("A")});
    EXPECT_EQ(s.ids, (Ids{"a", "c"}));
    EXPECT_EQ(nearest(opened, 7), "a");
    EXPECT_EQ(nearest(opened, 1), "c");  // the run's copy of a is retired
    EXPECT_EQ(s.live_nodes, 2u);          // a and c, live until a flush
  }
}

TEST(VectorLoad, RecordsBetweenTheRunsAndTheManifestFollowTheRuns) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}, {"b", at(2)}, {"d", at(8)}, {"e", at(9)}, {"f", at(10)}});
  fx.commit(2, {{"a", at(5)}, {"b", at(6)}, {"d", at(8)}, {"e", std::nullopt}, {"f", {}, true}});
  fx.commit(3, {{"c", at(3)}});
  // K = 1 (the first run), G = 3; a, b, d, e and f changed at 2. The run of
  // generation 3 holds a: kept as that run has it. Only the run of
  // generation 1 holds the others: d was put again with the vector that run
  // holds, so its node stays there; b's record has another vector, which
  // takes a new node; e has no vector any more and f is deleted: removed.
  // c (3) is in the newer run.
  DerivedRunMeta old_run =
      fx.run(VecFixture::run_name("A"), {{"a", 1}, {"b", 2}, {"d", 8}, {"e", 9}, {"f", 10}}, 1);
  DerivedRunMeta new_run = fx.run(VecFixture::run_name("B"), {{"a", 5}, {"c", 3}}, 3);
  fx.publish_manifest(3, {old_run, new_run});
  OpenedDb opened = fx.open(true);
  Seen s = seen(opened);
  EXPECT_EQ(s.run_files, (Ids{VecFixture::run_name("A"), VecFixture::run_name("B")}));
  EXPECT_EQ(s.ids, (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(nearest(opened, 5.1f), "a");
  EXPECT_EQ(nearest(opened, 6.1f), "b");
  EXPECT_EQ(nearest(opened, 8.9f), "d");
  EXPECT_EQ(s.live_nodes, 1u);  // b
  auto state = opened.db.shared()->state.read();
  const search::VecIdx& idx = state->vector.at(db::IndexKey{"v", "e"});
  EXPECT_FALSE(idx.mapped()[0]->live_node("a").has_value());  // the newer run supersedes it
  EXPECT_TRUE(idx.mapped()[0]->live_node("d").has_value());
}

TEST(VectorLoad, AnUnusableManifestFallsBackToTheBaseFileOrARebuild) {
  struct Case {
    const char* name;
    uint64_t manifest_generation;
    std::vector<uint64_t> run_generations;  // as listed
    std::vector<uint64_t> file_generations;  // as written
    bool run_missing = false;
  };
  const std::vector<Case> cases = {
      {"manifest above the committed version", 3, {2}, {2}},
      {"no runs", 2, {}, {}},
      {"decreasing run generations", 2, {2, 1}, {2, 1}},
      {"run above the committed version", 2, {1, 3}, {1, 3}},
      {"run generation other than listed", 2, {2}, {1}},
      {"missing run", 2, {2}, {2}, true},
  };
  for (bool with_base : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_base ? " with a base file" : " without one"));
      VecFixture fx;
      fx.commit(1, {{"a", at(1)}});
      fx.commit(2, {{"b", at(2)}});
      std::vector<DerivedRunMeta> runs;
      for (size_t i = 0; i < c.run_generations.size(); ++i) {
        DerivedRunMeta meta = fx.run(VecFixture::run_name(std::to_string(i)), {{"a", 1}},
                                     c.file_generations[i]);
        meta.generation = c.run_generations[i];
        runs.push_back(meta);
      }
      if (c.run_missing) std::filesystem::remove(fx.vectors(runs[0].file));
      fx.publish_manifest(c.manifest_generation, runs);
      if (with_base) {
        search::HnswIndex g(index_def());
        g.insert("a", at(1));
        search::dump_vidx_file(g, fx.base(), "v", "e", index_def(), 1);
      }
      OpenedDb opened = fx.open(true);
      Seen s = seen(opened);
      if (with_base) {
        EXPECT_EQ(s.run_files, Ids{std::filesystem::path(fx.base()).filename()});
        EXPECT_EQ(s.live_nodes, 1u);  // b, caught up
      } else {
        EXPECT_TRUE(s.run_files.empty());
        EXPECT_EQ(s.live_nodes, 2u);  // built in memory
      }
      EXPECT_EQ(s.ids, (Ids{"a", "b"}));
    }
  }
  // Two runs of one generation are fine.
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}, {"b", at(2)}});
  fx.publish_manifest(1, {fx.run(VecFixture::run_name("A"), {{"a", 1}}, 1),
                          fx.run(VecFixture::run_name("B"), {{"b", 2}}, 1)});
  OpenedDb opened = fx.open(true);
  EXPECT_EQ(seen(opened).run_files.size(), 2u);
}

TEST(VectorLoad, WritableOpenRemovesRunsItDidNotLoadAndRebuildsAStaleBaseFile) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}});
  DerivedRunMeta listed = fx.run(VecFixture::run_name("A"), {{"a", 1}}, 1);
  fx.run(VecFixture::run_name("B"), {{"a", 1}}, 1);
  fx.publish_manifest(1, {listed});
  {
    OpenedDb ro = fx.open(true);
    EXPECT_TRUE(std::filesystem::exists(fx.vectors(VecFixture::run_name("B"))));
  }
  {
    OpenedDb rw = fx.open(false);
    EXPECT_TRUE(std::filesystem::exists(fx.vectors(VecFixture::run_name("A"))));
    EXPECT_FALSE(std::filesystem::exists(fx.vectors(VecFixture::run_name("B"))));
  }
  // A base file newer than the committed version is not used.
  VecFixture fy;
  fy.commit(1, {{"a", at(1)}});
  search::HnswIndex g(index_def());
  g.insert("zzz", at(1));
  search::dump_vidx_file(g, fy.base(), "v", "e", index_def(), 2);
  OpenedDb opened = fy.open(true);
  EXPECT_EQ(seen(opened).ids, Ids{"a"});
}

TEST(VectorLoad, ACatchUpThatReachesThePoolWritesRuns) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    VecFixture fx;
    for (uint64_t v = 1; v <= 40; ++v) fx.commit(v, {{"k" + std::to_string(v), at(float(v))}});
    {
      // The rows go to segments, so that the primary delta is empty below.
      OpenedDb opened = fx.open(false);
      opened.db.checkpoint();
    }
    // Published long ago: only k1.
    fx.publish_manifest(1, {fx.run(VecFixture::run_name("A"), {{"k1", 1}}, 1)});
    const std::string before = testing::read_file(fx.manifest_path());
    OpenedDb opened = fx.open(read_only, 2048);
    Seen s = seen(opened);
    EXPECT_GT(s.run_files.size(), 2u);
    EXPECT_EQ(s.ids.size(), 40u);
    if (read_only) {
      EXPECT_EQ(testing::read_file(fx.manifest_path()), before);
    } else {
      // The last run takes what was left; the manifest lists every run.
      DerivedRunManifest m = DerivedRunManifest::decode(testing::read_file(fx.manifest_path()));
      EXPECT_EQ(s.live_nodes, 0u);
      EXPECT_EQ(m.generation, 40u);
      EXPECT_EQ(m.runs.size(), s.run_files.size());
    }
  }
}

TEST(VectorLoad, RetainedGraphsAboveThePoolFailTheOpen) {
  VecFixture fx;
  for (uint64_t v = 1; v <= 20; ++v) fx.commit(v, {{"k" + std::to_string(v), at(float(v))}});
  std::optional<Error> err = testing::error_of([&] { fx.open(true, 1024); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::MemoryLimit);
  EXPECT_TRUE(err->text().starts_with("vector index deltas need an estimated ")) << err->text();
  EXPECT_TRUE(err->text().ends_with(" bytes, exceeding memory.index_delta_pool_bytes (1024)"))
      << err->text();
}

// ---- the older base file format ----

template <typename T>
void add(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void add_str16(std::string& b, std::string_view s) {
  add<uint16_t>(b, static_cast<uint16_t>(s.size()));
  b += s;
}

// A format-3 file of `ids` (id -> x) on one layer, fully linked, with
// vectors of dimension `dim`.
std::string legacy_file(const std::vector<std::pair<std::string, float>>& ids, uint64_t generation,
                        uint32_t dim = 2) {
  std::string p;
  add<uint32_t>(p, 3);
  add_str16(p, "v");
  add_str16(p, "e");
  add<uint8_t>(p, 2);  // l2
  add<uint32_t>(p, 4);
  add<uint32_t>(p, 16);
  add<uint8_t>(p, 0);
  add<uint64_t>(p, generation);
  add<uint8_t>(p, 0);
  add<uint32_t>(p, 0);
  add<uint64_t>(p, 99);
  add<uint32_t>(p, static_cast<uint32_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    add_str16(p, ids[i].first);
    add<uint8_t>(p, 0);
    add<uint32_t>(p, dim);
    add<float>(p, ids[i].second);
    for (uint32_t k = 1; k < dim; ++k) add<float>(p, 0);
    add<uint8_t>(p, 1);
    add<uint32_t>(p, static_cast<uint32_t>(ids.size() - 1));
    for (size_t j = 0; j < ids.size(); ++j) {
      if (j != i) add<uint32_t>(p, static_cast<uint32_t>(j));
    }
  }
  std::string b = "VRLKVIDX";
  add<uint32_t>(b, util::crc32(p));
  add<uint64_t>(b, p.size());
  return b + p;
}

TEST(VectorLoad, ALegacyBaseFileBecomesTheLiveGraphAndReachesTheCurrentFormat) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}, {"b", at(2)}, {"old", at(3)}});
  fx.commit(2, {{"old", {}, true}});
  fx.commit(3, {{"c", at(4)}});
  testing::write_file(fx.base(), legacy_file({{"a", 1}, {"b", 2}, {"old", 3}}, 1));
  {
    OpenedDb opened = fx.open(false);
    Seen s = seen(opened);
    EXPECT_TRUE(s.run_files.empty());
    EXPECT_EQ(s.live_nodes, 4u);  // the file's three nodes, then c
    EXPECT_EQ(s.ids, (Ids{"a", "b", "c"}));
    EXPECT_EQ(nearest(opened, 2.1f), "b");
  }
  // The close wrote the whole graph in the current format and published it.
  std::string image = testing::read_file(fx.base());
  uint32_t format;
  std::memcpy(&format, image.data() + 8, 4);
  EXPECT_EQ(format, 4u);
  OpenedDb again = fx.open(true);
  Seen s = seen(again);
  EXPECT_EQ(s.run_files, Ids{std::filesystem::path(fx.base()).filename()});
  EXPECT_EQ(s.live_nodes, 0u);
  EXPECT_EQ(s.ids, (Ids{"a", "b", "c"}));
}

TEST(VectorLoad, ALegacyFileOfAnotherDimensionIsRebuilt) {
  VecFixture fx;
  fx.commit(1, {{"a", at(1)}});
  testing::write_file(fx.base(), legacy_file({{"zzz", 1}}, 1, 3));
  OpenedDb opened = fx.open(true);
  Seen s = seen(opened);
  EXPECT_EQ(s.ids, Ids{"a"});
  EXPECT_EQ(s.live_nodes, 1u);
}

}  // namespace vector_load_test
}  // namespace
}  // namespace vorlakdb
