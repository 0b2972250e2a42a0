#include "txn/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "db/state.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace snapshot_test {

using testing::column;
using testing::FixtureChange;
using testing::table;
using testing::TestDb;

Record rec(std::string c) { return Record{{"c", Value::text(std::move(c))}}; }
FixtureChange put(std::string id, std::string c) { return {"t", std::move(id), rec(std::move(c))}; }
FixtureChange del(std::string id) { return {"t", std::move(id), std::nullopt}; }

std::vector<schema::TableSchema> one_table(std::vector<std::string> indexed = {}) {
  return {table("t", {column("c", ColumnType::Text)}, std::move(indexed))};
}

// The pin count of `version`, or 0 when the registry has no entry for it.
uint64_t pins(const TestDb& db, uint64_t version) {
  auto registry = db.shared()->snapshot_registry.lock();
  auto it = registry->find(version);
  return it == registry->end() ? 0 : it->second;
}

bool registered(const TestDb& db, uint64_t version) {
  auto registry = db.shared()->snapshot_registry.lock();
  return registry->contains(version);
}

// The text of column c of the record visible at `version`; "<tombstone>"
// or "<none>" otherwise.
std::string visible_c(const TestDb& db, std::string_view table_name, std::string_view id,
                      uint64_t version) {
  auto state = db.shared()->state.read();
  std::optional<VersionEntry> v = state->visible_owned(table_name, id, version);
  if (!v) return "<none>";
  if (v->is_tombstone()) return "<tombstone>";
  Record r = read_record_kind(&state->blobs_dir, state->segment_readers, *v);
  return r.at("c").as_text();
}

TEST(Snapshot, RegistryCountsPinsPerVersion) {
  TestDb db(one_table());
  const uint64_t v0 = db.shared()->state.read()->committed_version;
  {
    Snapshot a = db.db().snapshot();
    Snapshot b = db.db().snapshot();
    EXPECT_EQ(a.version(), v0);
    EXPECT_EQ(b.version(), v0);
    EXPECT_EQ(pins(db, v0), 2u);

    const uint64_t v1 = db.commit({put("a", "x")});
    ASSERT_EQ(v1, v0 + 1);
    {
      Snapshot c = db.db().snapshot();
      EXPECT_EQ(c.version(), v1);
      EXPECT_EQ(pins(db, v1), 1u);
      EXPECT_EQ(pins(db, v0), 2u);
    }
    EXPECT_FALSE(registered(db, v1));

    { Snapshot dropped = std::move(a); }
    EXPECT_EQ(pins(db, v0), 1u);
    EXPECT_EQ(b.version(), v0);
  }
  EXPECT_FALSE(registered(db, v0));
  EXPECT_TRUE(db.shared()->snapshot_registry.lock()->empty());
}

TEST(Snapshot, MovedFromPinsNothing) {
  TestDb db(one_table());
  const uint64_t v0 = db.shared()->state.read()->committed_version;
  Snapshot a = db.db().snapshot();
  Snapshot b = std::move(a);
  EXPECT_EQ(a.shared(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(pins(db, v0), 1u);

  // Move assignment releases the target's own pin first.
  const uint64_t v1 = db.commit({put("a", "x")});
  Snapshot c = db.db().snapshot();
  EXPECT_EQ(pins(db, v1), 1u);
  c = std::move(b);
  EXPECT_FALSE(registered(db, v1));
  EXPECT_EQ(c.version(), v0);
  EXPECT_EQ(pins(db, v0), 1u);

  // Dropping the moved-from snapshots changes nothing.
  { Snapshot gone = std::move(a); }  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(pins(db, v0), 1u);
  { Snapshot gone = std::move(c); }
  EXPECT_FALSE(registered(db, v0));
}

TEST(Snapshot, ReleaseSetsRefreshOnlyForDebtPinnedVersions) {
  TestDb db(one_table());
  Shared& shared = *db.shared();
  const uint64_t v0 = shared.state.read()->committed_version;
  db.commit({put("a", "x")});
  const uint64_t v2 = db.commit({put("a", "y")});

  std::optional<Snapshot> at_v2 = db.db().snapshot();
  std::optional<Snapshot> at_v2_again = db.db().snapshot();
  shared.debt_pinned_versions.lock()->insert(v2);
  shared.debt_pinned_versions.lock()->insert(v0);

  // A version that is not in the debt set: no refresh.
  db.commit({put("b", "z")});
  { Snapshot s = db.db().snapshot(); }
  EXPECT_FALSE(shared.debt_refresh_pending.load());

  // Not the last pin of v2: nothing yet.
  at_v2.reset();
  EXPECT_FALSE(shared.debt_refresh_pending.load());
  EXPECT_TRUE(shared.debt_pinned_versions.lock()->contains(v2));

  at_v2_again.reset();
  EXPECT_TRUE(shared.debt_refresh_pending.load());
  EXPECT_FALSE(shared.debt_pinned_versions.lock()->contains(v2));
  // Versions it did not release stay recorded.
  EXPECT_TRUE(shared.debt_pinned_versions.lock()->contains(v0));
  EXPECT_FALSE(registered(db, v2));
}

TEST(Snapshot, OutlivesTheHandleAndKeepsSharedAlive) {
  TestDb db(one_table());
  const uint64_t v1 = db.commit({put("a", "x")});
  std::optional<Snapshot> snap = db.db().snapshot();
  std::weak_ptr<Shared> weak = db.shared();
  db.close();

  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(snap->shared().get(), weak.lock().get());
  EXPECT_EQ(snap->shared()->snapshot_registry.lock()->at(v1), 1u);
  // Reads at the snapshot still work on the shared state.
  {
    auto state = snap->shared()->state.read();
    std::optional<VersionEntry> v = state->visible_owned("t", "a", snap->version());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->version, v1);
  }

  snap.reset();
  EXPECT_TRUE(weak.expired());
  // The lock file went with the shared state: the directory opens again.
  db.reopen();
  EXPECT_NE(db.shared(), nullptr);
}

TEST(Snapshot, HoldingStateMatchesThePinnedVersion) {
  TestDb db(one_table());
  const uint64_t v1 = db.commit({put("a", "x")});
  {
    PinnedState pinned = take_snapshot_holding_state(db.shared());
    EXPECT_EQ(pinned.snapshot.version(), v1);
    EXPECT_EQ(pinned.state->committed_version, v1);
    EXPECT_EQ(pins(db, v1), 1u);
  }
  // Both the lock and the pin are gone: a commit can take the write lock.
  EXPECT_FALSE(registered(db, v1));
  EXPECT_EQ(db.commit({put("a", "y")}), v1 + 1);
}

TEST(Snapshot, SeesCommitsMadeBeforeItOnly) {
  TestDb db(one_table());
  const uint64_t v1 = db.commit({put("a", "old")});
  Snapshot before = db.db().snapshot();
  const uint64_t v2 = db.commit({put("a", "new"), put("b", "b")});
  Snapshot after = db.db().snapshot();
  EXPECT_EQ(before.version(), v1);
  EXPECT_EQ(after.version(), v2);

  EXPECT_EQ(visible_c(db, "t", "a", before.version()), "old");
  EXPECT_EQ(visible_c(db, "t", "b", before.version()), "<none>");
  EXPECT_EQ(visible_c(db, "t", "a", after.version()), "new");
  EXPECT_EQ(visible_c(db, "t", "b", after.version()), "b");

  auto r = db.db().get_at_unbudgeted(before, "t", "a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("c").as_text(), "old");
  EXPECT_FALSE(db.db().get_at_unbudgeted(before, "t", "b").has_value());
}

TEST(StateVisibility, TombstonesMissingTablesAndEpochs) {
  TestDb db(one_table());
  const uint64_t v1 = db.commit({put("a", "x"), put("b", "y")});
  const uint64_t v2 = db.commit({del("a")});
  const uint64_t v3 = db.commit({put("c", "z"), put("b", "y3")});

  EXPECT_EQ(visible_c(db, "t", "a", v1), "x");
  // The tombstone is an entry, not the absence of one.
  {
    auto state = db.shared()->state.read();
    std::optional<VersionEntry> v = state->visible_owned("t", "a", v2);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->is_tombstone());
    EXPECT_EQ(v->version, v2);
    std::optional<VersionEntry> latest = state->latest_owned("t", "a");
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->is_tombstone());
  }
  EXPECT_EQ(visible_c(db, "t", "c", v2), "<none>");
  EXPECT_EQ(visible_c(db, "t", "nope", v3), "<none>");
  // A table that is not in the catalog is not an error; neither is one whose
  // name differs only in case.
  EXPECT_EQ(visible_c(db, "missing", "a", v3), "<none>");
  EXPECT_EQ(visible_c(db, "T", "b", v3), "<none>");
  {
    // Versions of a table name that left the catalog stay in the index but
    // are not visible.
    auto state = db.shared()->state.write();
    state->primary.mutable_delta().push("gone", "a",
                                        VersionEntry::mem(v1, MemPayload::whole(
                                            std::make_shared<const std::string>("x"))));
  }
  EXPECT_EQ(visible_c(db, "gone", "a", v3), "<none>");

  // Re-created at v2: what v1 and v2 wrote belongs to the earlier table.
  db.shared()->state.write()->catalog.table("t")->epoch = v2;
  EXPECT_EQ(visible_c(db, "t", "b", v1), "<none>");
  EXPECT_EQ(visible_c(db, "t", "a", v2), "<none>");
  EXPECT_EQ(visible_c(db, "t", "b", v3), "y3");
  EXPECT_EQ(visible_c(db, "t", "c", v3), "z");
  {
    auto state = db.shared()->state.read();
    EXPECT_FALSE(state->latest_owned("t", "a").has_value());
    ASSERT_TRUE(state->latest_owned("t", "b").has_value());
    EXPECT_EQ(state->latest_owned("t", "b")->version, v3);
  }
}

TEST(Db, TableSchemaIsACopyOrNothing) {
  TestDb db({table("t", {column("c", ColumnType::Text), column("n", ColumnType::Int64, true)}, {"c"})});
  std::optional<schema::TableSchema> t = db.db().table_schema("t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->name, "t");
  ASSERT_EQ(t->columns.size(), 2u);
  EXPECT_EQ(t->columns[1].name, "n");
  EXPECT_FALSE(t->columns[1].nullable);
  ASSERT_EQ(t->indexes.size(), 1u);

  // A copy: changing it leaves the catalog alone, and later catalog changes
  // do not reach it.
  t->columns.clear();
  EXPECT_EQ(db.db().table_schema("t")->columns.size(), 2u);
  db.shared()->state.write()->catalog.table("t")->epoch = 9;
  EXPECT_EQ(t->epoch, 0u);
  EXPECT_EQ(db.db().table_schema("t")->epoch, 9u);

  EXPECT_FALSE(db.db().table_schema("missing").has_value());
  EXPECT_FALSE(db.db().table_schema("T").has_value());
  EXPECT_FALSE(db.db().table_schema("").has_value());
}

TEST(StateDerivedDelta, ZeroWithoutIndexesAndPerEntryFormula) {
  {
    TestDb db(one_table());
    db.commit({put("a", "x"), put("b", "y")});
    EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), 0u);
  }

  TestDb db(one_table({"c"}));
  EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), 0u);
  const uint64_t x = secondary_indexed_value(Value::text("x"))->size();
  const uint64_t yy = secondary_indexed_value(Value::text("yy"))->size();

  db.commit({put("a", "x"), put("bb", "x"), put("ccc", "yy")});
  // x -> {a, bb}; yy -> {ccc}.
  uint64_t expected = (x + 96) + (1 + 48) + (2 + 48) + (yy + 96) + (3 + 48);
  EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), expected);

  // bb moves to yy; a is deleted. The index built at open is a run, so the
  // removals are recorded: added x -> {}, gone, and yy -> {bb, ccc};
  // removed x -> {a, bb}.
  db.commit({put("bb", "yy"), del("a")});
  expected = (yy + 96) + (2 + 48) + (3 + 48) + (x + 96) + (1 + 48) + (2 + 48);
  EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), expected);

  // A frozen delta is not counted.
  {
    auto state = db.shared()->state.write();
    ASSERT_NE(state->secondary.at(IndexKey{"t", "c"}).freeze(state->committed_version), nullptr);
  }
  EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), 0u);
  db.commit({del("ccc"), put("dddd", "x")});
  // removed: yy -> {ccc}; added: x -> {dddd}.
  expected = (yy + 96) + (3 + 48) + (x + 96) + (4 + 48);
  EXPECT_EQ(db.shared()->state.read()->derived_delta_memory_bytes(), expected);
}

}  // namespace snapshot_test
}  // namespace
}  // namespace vorlakdb::db
