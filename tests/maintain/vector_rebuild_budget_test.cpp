// The budget check a compaction makes before it publishes anything, for the
// vector indexes it will rebuild: over random dimensions, m, counts, id
// lengths and pools, whenever the check lets the compaction through the
// rebuild fits (no write fence ever), and whenever it refuses, nothing is
// published and writes go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/shared.h"
#include "maintain/derived_rebuild.h"
#include "schema/schema.h"
#include "search/vector_index.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {
namespace {
namespace vector_rebuild_budget_test {

using testing::column;
using testing::error_of;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The bound holds at every step of a real build, and the check refuses
// exactly above it.
TEST(VectorRebuildBudget, BoundCoversEveryStepOfABuild) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    schema::VectorIndexDef def;
    def.m = 1 + rng() % 40;
    def.ef_construction = 4 + rng() % 60;
    def.quantized = rng() % 2 == 0;
    const size_t dim = 1 + rng() % 24;
    const size_t count = 1 + rng() % 300;
    SCOPED_TRACE(::testing::Message() << "m " << def.m << " dim " << dim << " count " << count);
    search::VecIdx index(def);
    std::normal_distribution<float> g;
    uint64_t id_bytes = 0;
    uint64_t peak = 0;
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
      ids.push_back("id" + std::to_string(i) + std::string(rng() % 30, 'x'));
      std::vector<float> v(dim);
      for (float& x : v) x = g(rng);
      // A few identical vectors, whose lists fill up the most.
      if (i % 7 == 3) v.assign(dim, 0.5f);
      index.insert(ids.back(), v);
      id_bytes += ids.back().size();
      peak = std::max(peak, index.delta_memory_bytes());
      ASSERT_LE(index.delta_memory_bytes(),
                search::VecIdx::build_memory_bound(def, dim, i + 1, id_bytes, UINT64_MAX));
    }
    EXPECT_EQ(index.live_ids().count, count);
    EXPECT_EQ(index.live_ids().id_bytes, id_bytes);
    EXPECT_EQ(index.dimension(), dim);
    // Counting stops once past the given limit, with a value above it.
    const uint64_t bound = search::VecIdx::build_memory_bound(def, dim, count, id_bytes, UINT64_MAX);
    EXPECT_GT(search::VecIdx::build_memory_bound(def, dim, count, id_bytes, peak / 2), peak / 2);
    EXPECT_GE(bound, peak);
  }
}

// Compactions of random vector tables under random pools.
TEST(VectorRebuildBudget, CheckPassesOnlyWhenTheRebuildFits) {
  std::mt19937 rng(21);
  int passed = 0, refused = 0;
  for (int trial = 0; trial < 8; ++trial) {
    const uint64_t dim = 1 + rng() % 24;
    schema::VectorIndexDef def;
    def.column = "e";
    def.m = 1 + rng() % 40;
    def.ef_construction = 4 + rng() % 40;
    def.quantized = rng() % 2 == 0;
    def.mode = rng() % 2 == 0 ? schema::VectorIndexMode::Sync : schema::VectorIndexMode::Async;
    def.metric = rng() % 2 == 0 ? schema::VectorMetric::L2 : schema::VectorMetric::Cosine;
    const size_t count = 60 + rng() % 500;
    // Pools from what the vectors alone take up to a generous allowance for
    // ids and full neighbour lists.
    const uint64_t component = def.quantized ? 1 : 4;
    const uint64_t low = count * (component * dim + 28);
    const uint64_t high = count * (component * dim + 120 + 12 * std::clamp<uint64_t>(def.m, 2, 256));
    const uint64_t pool = std::max<uint64_t>(65536, low + rng() % (high - low));
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " dim " << dim << " m " << def.m << " count "
                                      << count << " pool " << pool);

    schema::Column e = column("e", ColumnType::Vector);
    e.dim = dim;
    schema::TableSchema table = testing::table("v", {e});
    table.vector_indexes = {def};
    // Filled under the default pools; only the compaction runs under the
    // pool of the trial.
    DbOptions options = testing::fast_options();
    options.auto_compaction.enabled = false;
    testing::TestDb t({table}, options);
    std::normal_distribution<float> g;
    for (size_t start = 0; start < count; start += 10) {
      Txn txn = t.db().begin();
      for (size_t i = start; i < std::min(count, start + 10); ++i) {
        std::vector<float> v(dim);
        for (float& x : v) x = g(rng);
        txn.insert_record("v", Record{{"id", Value::text("r" + std::to_string(i) + std::string(rng() % 24, 'k'))},
                                      {"e", Value::vector(v)}});
      }
      std::move(txn).commit();
    }
    t.db().checkpoint();
    options.memory.maintenance_pool_bytes = pool;
    options.memory.index_delta_pool_bytes = pool;
    t.reopen(options);
    Db& db = t.db();
    const std::string manifest_before = read_file(durable::join(t.path(), "manifest"));
    const std::vector<std::string> segments_before = names_in(durable::join(t.path(), "segments"));

    const std::optional<Error> error = error_of([&] { db.compact(); });
    const std::optional<std::string> fence = *t.shared()->write_fence.lock();
    EXPECT_FALSE(fence.has_value()) << *fence;
    if (error.has_value()) {
      ++refused;
      EXPECT_EQ(error->kind(), ErrorKind::MemoryLimit) << error->display();
      EXPECT_EQ(error->text(), "building vector index v.e exceeds the " + std::to_string(pool) +
                                   "-byte maintenance pool; raise memory.maintenance_pool_bytes");
      EXPECT_EQ(read_file(durable::join(t.path(), "manifest")), manifest_before);
      EXPECT_EQ(names_in(durable::join(t.path(), "segments")), segments_before);
    } else {
      ++passed;
    }
    // Writes go on, and the index answers.
    Txn txn = db.begin();
    txn.insert_record("v", Record{{"id", Value::text("after")}, {"e", Value::vector(std::vector<float>(dim, 1.0f))}});
    std::move(txn).commit();
    maintenance::wait_vector_indexing_shared(*t.shared());
    EXPECT_EQ(db.search_vector("v", "e", std::vector<float>(dim, 1.0f), 1, std::nullopt, std::nullopt).size(), 1u);
  }
  // Both sides of the property were exercised.
  EXPECT_GT(passed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace vector_rebuild_budget_test
}  // namespace
}  // namespace vorlakdb::db
