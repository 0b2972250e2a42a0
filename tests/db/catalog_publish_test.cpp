// Publishing a catalog generation: which identity marks the new manifest
// keeps, that nothing else of the manifest changes, and that a catalog that
// fails validation touches neither file nor the state.
#include "db/catalog_publish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/maintenance.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "util/durable.h"

namespace vorlakdb::db {
namespace {
namespace catalog_publish_test {

using schema::TableSchema;
using testing::column;
using testing::error_of;
using testing::TestDb;

TableSchema with_identity(std::string name) {
  schema::Column n = column("n", ColumnType::Int64, /*not_null=*/true);
  n.identity = true;
  TableSchema t = testing::table(std::move(name), {n});
  t.indexes.push_back(schema::IndexDef{"n", true});
  return t;
}

std::string read_file(const std::string& path) {
  std::string bytes;
  EXPECT_EQ(platform::read_file(path, bytes), 0) << path;
  return bytes;
}

// Runs the publication as its callers do: the commit mutex for maintenance
// and the state write lock around it.
std::optional<Error> publish(Shared& shared, schema::Catalog catalog) {
  CommitGuard held = maintenance::lock_commit_for_maintenance(shared);
  return release_on_error(held, [&] {
    auto state = shared.state.write();
    return maintenance::publish_catalog_generation_locked(shared, *state, std::move(catalog));
  });
}

// The marks of tables that are gone, or that no longer have an identity
// column, go; the others keep their values; the rest of the manifest is as
// loaded.
TEST(CatalogPublishTest, KeepsTheMarksOfIdentityTablesOnly) {
  TestDb t({with_identity("kept"), with_identity("plain"), with_identity("gone")});
  t.close();
  manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  m.identity_high_water = {{"gone", 3}, {"kept", 7}, {"plain", 5}};
  ASSERT_TRUE(m.publish(t.path()).ok());
  t.reopen();
  Shared& shared = *t.shared();
  const manifest::Manifest loaded = manifest::Manifest::load(t.path()).manifest;

  schema::Catalog next = shared.state.read()->catalog;
  next.tables.erase(next.tables.begin() + 2);  // "gone"
  next.tables[1] = testing::table("plain", {column("n", ColumnType::Int64)});
  EXPECT_EQ(publish(shared, next), std::nullopt);

  const manifest::Manifest published = manifest::Manifest::load(t.path()).manifest;
  EXPECT_EQ(published.identity_high_water, (std::map<std::string, int64_t>{{"kept", 7}}));
  EXPECT_EQ(published.catalog, next);
  manifest::Manifest expected = loaded;
  expected.identity_high_water = {{"kept", 7}};
  expected.catalog = next;
  EXPECT_EQ(published, expected);
  EXPECT_EQ(schema::Catalog::load(durable::join(t.path(), "catalog.json")), next);
  EXPECT_EQ(shared.state.read()->catalog, next);
}

TEST(CatalogPublishTest, AnInvalidCatalogChangesNothing) {
  TestDb t({testing::table("t", {column("v", ColumnType::Text)})});
  Shared& shared = *t.shared();
  const std::string manifest_bytes = read_file(durable::join(t.path(), "manifest"));
  const std::string catalog_bytes = read_file(durable::join(t.path(), "catalog.json"));
  const schema::Catalog before = shared.state.read()->catalog;

  schema::Catalog twice = before;
  twice.tables.push_back(twice.tables.front());
  std::optional<Error> e = error_of([&] { publish(shared, twice); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(read_file(durable::join(t.path(), "manifest")), manifest_bytes);
  EXPECT_EQ(read_file(durable::join(t.path(), "catalog.json")), catalog_bytes);
  EXPECT_EQ(shared.state.read()->catalog, before);
  EXPECT_FALSE(shared.write_fence.lock()->has_value());
}

}  // namespace catalog_publish_test
}  // namespace
}  // namespace vorlakdb::db
