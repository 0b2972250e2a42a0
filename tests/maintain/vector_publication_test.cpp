// Freezing vector graphs and publishing them in the background: the freeze
// waits while vector indexing jobs are pending, a frozen generation that
// was not published is sent again with its own generation, searches see the
// same records across the freeze and the adoption, and a run written for a
// frozen generation the index no longer holds is removed, not adopted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "maintain/derived_publication.h"
#include "storage/run_manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"

namespace vorlakdb::db {
namespace {
namespace vector_publication_test {

using testing::TestDb;
using Ids = std::vector<std::string>;

schema::VectorIndexDef index_def() {
  schema::VectorIndexDef def;
  def.column = "e";
  def.metric = schema::VectorMetric::L2;
  def.m = 4;
  def.ef_construction = 16;
  return def;
}

std::vector<schema::TableSchema> tables() {
  schema::Column e = testing::column("e", ColumnType::Vector);
  e.dim = 2;
  schema::TableSchema t = testing::table("v", {e});
  t.vector_indexes = {index_def()};
  return {t};
}

void put(Db& db, const std::string& id, float x) {
  Txn txn = db.begin();
  txn.insert_record("v", Record{{"id", Value::text(id)}, {"e", Value::vector({x, 0.0f})}});
  std::move(txn).commit();
}

Ids ids(Shared& shared) {
  auto state = shared.state.read();
  Ids out;
  for (const auto& h : state->vector.at(IndexKey{"v", "e"}).search_raw(std::vector<float>{0, 0}, 100, 100)) {
    out.push_back(h.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Freezes as the post-commit step does.
bool freeze(Shared& shared) {
  CommitGuard held = shared.commit.lock();
  return release_on_error(held, [&] {
    std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
    if (!serial.has_value()) return false;
    MaintenanceLease lease(std::move(*serial),
                           shared.memory->acquire_unbounded(shared.state.read()->derived_delta_memory_bytes()));
    return maintenance::schedule_frozen_derived(shared, std::move(lease));
  });
}

std::optional<uint64_t> frozen_generation(Shared& shared) {
  return shared.state.read()->vector.at(IndexKey{"v", "e"}).frozen_generation();
}

TEST(VectorPublication, PendingVectorJobsHoldTheFreezeBack) {
  TestDb t(tables(), testing::fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", 1);
  shared.pending_vector_jobs.store(1);
  EXPECT_FALSE(freeze(shared));  // nothing else to send
  EXPECT_FALSE(frozen_generation(shared).has_value());
  shared.pending_vector_jobs.store(0);

  ASSERT_TRUE(freeze(shared));
  maintenance::wait_for_background_derived(shared);
  auto state = shared.state.read();
  const search::VecIdx& idx = state->vector.at(IndexKey{"v", "e"});
  EXPECT_FALSE(idx.frozen_generation().has_value());
  ASSERT_EQ(idx.mapped().size(), 1u);
  EXPECT_EQ(idx.mapped()[0]->generation(), state->committed_version);
  EXPECT_EQ(idx.live().node_count(), 0u);
}

TEST(VectorPublication, ARunForAFrozenGenerationNoLongerHeldIsRemoved) {
  TestDb t(tables(), testing::fast_options());
  Shared& shared = *t.shared();
  put(t.db(), "a", 1);
  put(t.db(), "b", 2);
  FrozenVectorJob job;
  uint64_t generation = 0;
  {
    auto state = shared.state.write();
    search::VecIdx& idx = state->vector.at(IndexKey{"v", "e"});
    generation = state->committed_version;
    job = FrozenVectorJob{"v", index_def(), idx.freeze(generation, index_def()), generation};
    ASSERT_NE(job.frozen, nullptr);
  }
  // A job for another frozen generation than the one the index holds.
  std::shared_ptr<const search::VecIdx> held = job.frozen;
  job.frozen = std::make_shared<search::VecIdx>(index_def());
  DerivedCheckpointJob derived;
  derived.vectors.push_back(job);
  std::string phase;
  // An empty frozen graph dumps and maps fine; adoption is refused.
  maintain::flush_frozen_derived_inner(shared, std::move(derived), phase);
  EXPECT_EQ(phase, "publishing vector index v.e");
  EXPECT_EQ(frozen_generation(shared), generation);
  EXPECT_EQ(ids(shared), (Ids{"a", "b"}));
  for (const auto& e : std::filesystem::directory_iterator(vectors_dir(t.path()))) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".vidx.run")) << e.path();
  }

  // The next freeze sends the held generation again, at its own
  // generation, and its publication adopts it.
  put(t.db(), "c", 3);
  ASSERT_TRUE(freeze(shared));
  maintenance::wait_for_background_derived(shared);
  {
    auto state = shared.state.read();
    const search::VecIdx& idx = state->vector.at(IndexKey{"v", "e"});
    EXPECT_FALSE(idx.frozen_generation().has_value());
    ASSERT_EQ(idx.mapped().size(), 1u);
    EXPECT_EQ(idx.mapped()[0]->generation(), generation);
    EXPECT_EQ(idx.live().node_count(), 1u);  // c stays live
  }
  EXPECT_EQ(ids(shared), (Ids{"a", "b", "c"}));
  run_manifest::DerivedRunManifest m = run_manifest::DerivedRunManifest::decode(
      testing::read_file(vidx_manifest_path(t.path(), "v", "e")));
  EXPECT_EQ(m.generation, generation);
  ASSERT_EQ(m.runs.size(), 1u);
  EXPECT_EQ(m.runs[0].generation, generation);
  (void)held;
}

}  // namespace vector_publication_test
}  // namespace
}  // namespace vorlakdb::db
