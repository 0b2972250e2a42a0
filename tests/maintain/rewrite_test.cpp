// The canonical segment rewrite: what it keeps, what it drops, what it
// leaves in the directory, the schema changes it carries out, and how it
// fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/maintenance.h"
#include "db/open.h"
#include "db/shared.h"
#include "index/index_files.h"
#include "index/payload.h"
#include "maintain/compaction_debt.h"
#include "maintain/rewrite_selection.h"
#include "maintain/sync_checkpoint.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "sql/dispatch.h"
#include "storage/manifest.h"
#include "storage/run_manifest.h"
#include "storage/segment.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/maintenance_helpers.h"
#include "support/sql_helpers.h"
#include "txn/snapshot.h"
#include "txn/txn.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/query_control.h"

namespace vorlakdb::db {
namespace {
namespace rewrite_test {

using testing::sync_checkpoint;

using ddl::Rewrite;
using testing::column;
using testing::error_of;
using testing::put_text;
using testing::set_text;
using testing::text_values_at;

// ---------------------------------------------------------------------------
// Looking at the directory

std::vector<std::string> names_in(const std::string& dir) {
  // Lists the directory and sorts the names, so tests can compare against fixed vectors and
  // `stored_entries` reads segment files in name order; a failed listing is reported as a test
  // failure and returns whatever names were gathered.
  std::vector<std::string> names;
  EXPECT_EQ(platform::list_dir(dir, names), 0) << dir;
  std::sort(names.begin(), names.end());
  return names;
}

// The match is case-sensitive and on the whole suffix, so "upper.BLOB" is not counted under
// ".blob" while a file named just ".blob" is.
std::vector<std::string> names_ending(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir)) {
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One decoded segment entry. The defaulted `==` compares every field, payload bytes included, so
// whole dumps can be compared for equality between two rewrites.
struct StoredEntry {
  std::string table;
  std::string id;
  uint64_t version = 0;
  bool tombstone = false;
  std::string payload;
  bool operator==(const StoredEntry&) const = default;
};

// Every entry of every segment file, file by file in name order.
std::vector<StoredEntry> stored_entries(const std::string& db_path) {
  // Only files ending in ".seg" are read; other files in the segments directory are ignored.
  const std::string dir = durable::join(db_path, "segments");
  std::vector<StoredEntry> out;
  for (const std::string& name : names_ending(dir, ".seg")) {
    const std::string data = read_file(durable::join(dir, name));
    size_t cursor = 0;
    while (cursor < data.size()) {
      // `cursor` is passed both as the start offset and as the output position, and the loop ends
      // only because the parse moves it past the entry just read. The payload is then cut out of
      // the file by its offset and length.
      const segment::EntryRef ref = segment::parse_entry(data, cursor, cursor);
      out.push_back(StoredEntry{ref.table, ref.id, ref.version, ref.tombstone,
                                data.substr(ref.payload_offset, ref.payload_len)});
    }
  }
  return out;
}

// Adds up the on-disk sizes of the matching files. A failed `stat` is flagged by the EXPECT, and
// that file adds the zero size of the value-initialized struct.
uint64_t bytes_of(const std::string& dir, std::string_view suffix) {
  uint64_t total = 0;
  for (const std::string& name : names_ending(dir, suffix)) {
    struct stat st {};
    EXPECT_EQ(::stat(durable::join(dir, name).c_str(), &st), 0);
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// ---------------------------------------------------------------------------
// What the readers see

using Rows = std::map<std::string, std::string>;

// Everything the readers can observe, gathered in one value. The defaulted `==` makes a difference
// in any one of the four parts fail the comparison.
struct Seen {
  Rows pinned;
  Rows latest;
  std::map<std::string, std::set<std::string>> lookups;  // value -> ids
  std::vector<std::string> sql;
  bool operator==(const Seen&) const = default;
};

std::vector<std::string> sql_rows(Db& db, std::string_view sql) {
  return testing::row_texts(db.query(sql));
}

// What the snapshot, the newest state, the index on t.v for each of
// `values` and a few SQL queries show.
Seen observe(Db& db, const Snapshot& pinned, const std::set<std::string>& values) {
  Seen seen;
  seen.pinned = text_values_at(db, pinned, "t");
  seen.latest = text_values_at(db, db.snapshot(), "t");
  // A value gets a `lookups` entry only if the index returns at least one row for it. Values that
  // match nothing are absent from the map rather than mapped to an empty set.
  for (const std::string& v : values) {
    for (const RecordRow& row : db.find_eq_unbudgeted("t", "v", Value::text(v))) seen.lookups[v].insert(row.first);
  }
  // "g1" is never a stored value, because `churn` only writes values of the form "gN_round". The
  // COUNT query therefore checks that a value with no rows still reads as 0. The query on u covers
  // the table that has no index.
  for (const char* q : {"SELECT id, v FROM t ORDER BY id", "SELECT COUNT(*) FROM t WHERE v = 'g1'",
                        "SELECT id, n FROM u ORDER BY id"}) {
    for (std::string& row : sql_rows(db, q)) seen.sql.push_back(std::move(row));
  }
  return seen;
}

// The ASSERT fails the test if the row was not there to delete. It returns from this helper before
// the commit.
void delete_row(Db& db, std::string_view table, const std::string& id) {
  Txn txn = db.begin();
  ASSERT_TRUE(txn.delete_record(table, id)) << id;
  std::move(txn).commit();
}

void put_int(Db& db, std::string_view table, const std::string& id, int64_t n) {
  Txn txn = db.begin();
  txn.insert_record(table, Record{{"id", Value::text(id)}, {"n", Value::int64(n)}});
  std::move(txn).commit();
}

// t has a text column v. It also carries the list {"v"}, which the later tests read back as t's
// index on v. u has a single int64 column n and no such list.
std::vector<schema::TableSchema> two_tables() {
  return {testing::table("t", {column("v", ColumnType::Text)}, {"v"}),
          testing::table("u", {column("n", ColumnType::Int64)})};
}

// Rows through several checkpoints: inserts, updates (never to the value a
// row already holds) and deletes, with a snapshot pinned in the middle.
// Returns every value "v" ever took.
std::set<std::string> churn(testing::TestDb& t, std::optional<Snapshot>& pinned) {
  Db& db = t.db();
  std::set<std::string> values;
  // The round number is part of every value, so an update always changes a row's value.
  // `expected_versions` relies on this to treat "same value" as "same version".
  auto value = [&](int i, int round) {
    std::string v = "g" + std::to_string((i + round) % 5) + "_" + std::to_string(round);
    values.insert(v);
    return v;
  };
  // Round 0 writes 40 rows r100..r139 of t and 10 rows p0..p9 of u, each in its own commit, and
  // then checkpoints them into a segment.
  for (int i = 0; i < 40; ++i) put_text(db, "t", "r" + std::to_string(100 + i), value(i, 0));
  for (int i = 0; i < 10; ++i) put_int(db, "u", "p" + std::to_string(i), i * 7);
  sync_checkpoint(*t.shared());
  // Round 1 updates the even rows and deletes the rows at indexes 1, 5, 9, …, 29 (r101, r105, …,
  // r129). A second checkpoint then gives a second segment, and the snapshot is pinned after it.
  for (int i = 0; i < 40; i += 2) set_text(db, "t", "r" + std::to_string(100 + i), value(i, 1));
  for (int i = 0; i < 8; ++i) delete_row(db, "t", "r" + std::to_string(101 + 4 * i));
  sync_checkpoint(*t.shared());
  pinned.emplace(db.snapshot());
  for (int i = 0; i < 40; i += 3) {
    // Among the multiples of 3, this rule skips 9 and 21, which were deleted, and also 33. That
    // leaves 11 rows updated in round 2: indexes 0, 3, 6, 12, 15, 18, 24, 27, 30, 36 and 39.
    if (i % 4 == 1) continue;  // deleted above
    set_text(db, "t", "r" + std::to_string(100 + i), value(i, 2));
  }
  // Rows r100, r106, r112, r118, r124 and r130 were all just updated in round 2, so their round-2
  // versions are seen by no reader. The rewrite may drop them, but it must keep the pinned version
  // and the tombstone.
  for (int i = 0; i < 6; ++i) delete_row(db, "t", "r" + std::to_string(100 + 6 * i));
  delete_row(db, "u", "p3");
  // After this, t has 40 − 8 − 6 + 1 = 27 live rows and u has 9. The "+ 9" in later checks is u's
  // rows apart from p3.
  put_text(db, "t", "late", value(7, 3));
  values.insert("g1");
  return values;
}

// Per id of "t": how many versions a rewrite must keep for the pinned
// snapshot and the newest state (values never repeat across updates), and
// how many of them are tombstones.
std::pair<size_t, size_t> expected_versions(const Rows& pinned, const Rows& latest) {
  // The union of ids seen by either reader. Ids deleted before the pin appear in neither map and
  // contribute no versions at all.
  std::set<std::string> ids;
  for (const auto& [id, v] : pinned) ids.insert(id);
  for (const auto& [id, v] : latest) ids.insert(id);
  size_t versions = 0;
  size_t tombstones = 0;
  for (const std::string& id : ids) {
    const bool then = pinned.count(id) != 0;
    const bool now = latest.count(id) != 0;
    // A row visible to both readers needs one version if the value is unchanged and two if it
    // changed. For example, r103 holds "g3_0" at the pin and "g0_2" now, so it counts 2.
    if (then && now) versions += pinned.at(id) == latest.at(id) ? 1 : 2;
    // A row the pin sees but the newest state does not needs its pinned put and its tombstone.
    // r100, for example, is "g1_1" at the pin and then deleted, giving 2 versions and 1 tombstone.
    if (then && !now) versions += 2, tombstones += 1;
    if (!then && now) versions += 1;
  }
  return {versions, tombstones};
}

// ---------------------------------------------------------------------------
// What a compaction keeps

TEST(Rewrite, KeepsEveryReadAndOnlyWhatSomeReaderSees) {
  testing::TestDb t(two_tables(), testing::fast_options());
  std::optional<Snapshot> pinned;
  const std::set<std::string> values = churn(t, pinned);
  Db& db = t.db();

  const Seen before = observe(db, *pinned, values);
  // At least two segments must exist before the compaction, so the rewrite has files to merge.
  // Afterwards the test expects exactly one.
  ASSERT_GT(names_ending(durable::join(t.path(), "segments"), ".seg").size(), 1u);
  const uint64_t segment_bytes_before = bytes_of(durable::join(t.path(), "segments"), ".seg");

  db.compact();

  // The rewrite must not change anything any reader sees: the pinned snapshot, the newest state,
  // index lookups and SQL results.
  EXPECT_EQ(observe(db, *pinned, values), before);
  const std::vector<StoredEntry> entries = stored_entries(t.path());
  ASSERT_EQ(names_ending(durable::join(t.path(), "segments"), ".seg").size(), 1u);
  size_t t_entries = 0, t_tombstones = 0, u_entries = 0;
  for (const StoredEntry& e : entries) {
    (e.table == "t" ? t_entries : u_entries) += 1;
    if (e.table == "t" && e.tombstone) ++t_tombstones;
  }
  // The exact entry counts show that versions seen by neither reader were dropped. Everything that
  // is still visible was kept.
  const auto [versions, tombstones] = expected_versions(before.pinned, before.latest);
  EXPECT_EQ(t_entries, versions);
  EXPECT_EQ(t_tombstones, tombstones);
  EXPECT_EQ(u_entries, 11u);  // p3 was deleted after the snapshot: its put and its tombstone
  EXPECT_LT(bytes_of(durable::join(t.path(), "segments"), ".seg"), segment_bytes_before);

  // Without the snapshot the next rewrite keeps one put per live row and
  // nothing else, and the segment is exactly as large as those entries.
  pinned.reset();
  // With the pin released, only the newest state is retained, so this rewrite drops all older
  // versions and all tombstones.
  db.compact();
  EXPECT_EQ(observe(db, db.snapshot(), values).latest, before.latest);
  const std::vector<StoredEntry> live = stored_entries(t.path());
  uint64_t live_bytes = 0;
  for (const StoredEntry& e : live) {
    EXPECT_FALSE(e.tombstone) << e.table << "/" << e.id;
    // Each entry's size is the fixed overhead plus its table name, id and payload. The equality on
    // the total file size below shows the segment holds nothing besides these entries.
    live_bytes += segment::kEntryOverhead + e.table.size() + e.id.size() + e.payload.size();
  }
  EXPECT_EQ(live.size(), before.latest.size() + 9);
  EXPECT_EQ(bytes_of(durable::join(t.path(), "segments"), ".seg"), live_bytes);
}

// Budgets a database is reopened with before its rewrite.
struct BudgetCase {
  const char* name;
  uint64_t maintenance_pool_bytes;
  // The option is set to a nested path "a/b" under a fresh temporary directory, and the test later
  // checks that the path exists once the rewrite is done.
  bool spill_directory;  // a spill directory that does not exist yet
};

class RewriteBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(RewriteBudget, CompletesAndKeepsTheRows) {
  testing::TestDb t(two_tables(), testing::fast_options());
  std::optional<Snapshot> pinned;
  const std::set<std::string> values = churn(t, pinned);
  pinned.reset();
  DbOptions options = testing::fast_options();
  // A two-byte maintenance pool is smaller than any entry, which pushes every entry through the
  // spill path, as the case name states.
  options.memory.maintenance_pool_bytes = GetParam().maintenance_pool_bytes;
  // The index delta pool is capped at the maintenance pool size, so this case never gives it a
  // larger budget than `fast_options` does.
  options.memory.index_delta_pool_bytes = std::min(options.memory.index_delta_pool_bytes,
                                                   GetParam().maintenance_pool_bytes);
  testing::TempDir spill;
  if (GetParam().spill_directory) options.memory.spill_directory = spill.file("a/b");
  t.reopen(options);
  Db& db = t.db();
  const Seen before = observe(db, db.snapshot(), values);

  db.compact();

  EXPECT_EQ(observe(db, db.snapshot(), values), before);
  // The pin was released before the reopen, so only live rows remain: the 27 rows of t plus u's 9.
  EXPECT_EQ(stored_entries(t.path()).size(), before.latest.size() + 9);
  if (GetParam().spill_directory) {
    struct stat st {};
    EXPECT_EQ(::stat(spill.file("a/b").c_str(), &st), 0);
  }
}

// The test names come from each case's `name` field.
INSTANTIATE_TEST_SUITE_P(Budgets, RewriteBudget,
                         ::testing::Values(BudgetCase{"EveryEntrySpills", 2, false},
                                           BudgetCase{"NewSpillDirectory", 4096, true}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST(Rewrite, LeavesOneSegmentOneWalFileAndOneBasePrimaryIndex) {
  testing::TestDb t(two_tables(), testing::fast_options());
  std::optional<Snapshot> pinned;
  churn(t, pinned);
  pinned.reset();
  t.db().compact();

  const manifest::Manifest m = manifest::Manifest::load(t.path()).manifest;
  // After the rewrite the manifest lists exactly one segment, and the only ".seg" file on disk is
  // the one named for that segment's id.
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(names_ending(durable::join(t.path(), "segments"), ".seg"),
            std::vector<std::string>{segment::segment_file_name(m.segments[0].id)});
  // The current WAL is also the required one, and the wal directory holds a single file, so no
  // older WAL survives the rewrite.
  EXPECT_EQ(m.wal_id, m.required_wal_id);
  EXPECT_EQ(names_in(durable::join(t.path(), "wal")).size(), 1u);
  // The previous manifest copy is expected to equal the current manifest once the rewrite has
  // installed it.
  const std::optional<manifest::Manifest> prev = manifest::Manifest::previous(t.path());
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(*prev, m);

  const std::string indexes = indexes_dir(t.path());
  // The primary index is left as a single run in "primary.pidx" at level 255. No ".pidx.run" files
  // and no ".tmp" leftovers may remain in the indexes directory.
  const run_manifest::PrimaryRunManifest runs =
      run_manifest::PrimaryRunManifest::decode(read_file(durable::join(indexes, "primary.runs")));
  ASSERT_EQ(runs.runs.size(), 1u);
  EXPECT_EQ(runs.runs[0].file, "primary.pidx");
  EXPECT_EQ(runs.runs[0].level, 255);
  EXPECT_TRUE(names_ending(indexes, ".pidx.run").empty());
  for (const std::string& name : names_in(indexes)) EXPECT_FALSE(name.ends_with(".tmp")) << name;

  // Reopened, the database reads the same and takes commits.
  const Rows latest = text_values_at(t.db(), t.db().snapshot(), "t");
  // Reopening checks the installed state from disk. The insert after it, found again through the
  // index on v, shows the rebuilt index still accepts new entries.
  t.reopen(testing::fast_options());
  EXPECT_EQ(text_values_at(t.db(), t.db().snapshot(), "t"), latest);
  put_text(t.db(), "t", "zz", "after");
  EXPECT_EQ(t.db().find_eq_unbudgeted("t", "v", Value::text("after")).size(), 1u);
}

TEST(Rewrite, ResetsTheCompactionDebt) {
  testing::TestDb t(two_tables(), testing::fast_options());
  std::optional<Snapshot> pinned;
  churn(t, pinned);
  Shared& shared = *t.shared();
  {
    // The debt counters are set by hand so that the reset to zero after the compaction is visible.
    auto debt = shared.auto_compaction.lock();
    debt->obsolete_operations = 12345;
    debt->reclaimable_bytes = 999;
  }
  // The estimate must be nonzero before the rewrite, so that the zero values afterwards come from
  // the rewrite.
  const auto [obsolete_before, reclaimable_before] = maintain::compaction_debt_estimate(shared, false);
  EXPECT_GT(obsolete_before, 0u);
  EXPECT_GT(reclaimable_before, 0u);

  t.db().compact();

  {
    auto debt = shared.auto_compaction.lock();
    EXPECT_EQ(debt->obsolete_operations, 0u);
    EXPECT_EQ(debt->reclaimable_bytes, 0u);
  }
  // After the rewrite, the set of pinned versions tracked for the debt holds exactly the snapshot
  // still pinned. No refresh is pending until that snapshot is released, and the release sets the
  // pending flag.
  EXPECT_EQ(*shared.debt_pinned_versions.lock(), absl::flat_hash_set<uint64_t>{pinned->version()});
  EXPECT_FALSE(shared.debt_refresh_pending.load());
  pinned.reset();
  EXPECT_TRUE(shared.debt_refresh_pending.load());
}

TEST(Rewrite, TwoRewritesInARowWriteTheSameEntries) {
  testing::TestDb t(two_tables(), testing::fast_options());
  std::optional<Snapshot> pinned;
  churn(t, pinned);
  t.db().compact();
  const std::vector<StoredEntry> first = stored_entries(t.path());
  // The snapshot is still pinned, so the second rewrite keeps the same versions. It must produce
  // byte-identical entries in the same order, with no further change to an already-compacted
  // segment.
  t.db().compact();
  EXPECT_EQ(stored_entries(t.path()), first);
}

TEST(Rewrite, EmptyDatabaseKeepsNoSegmentFile) {
  testing::TestDb t(two_tables(), testing::fast_options());
  put_text(t.db(), "t", "a", "x");
  delete_row(t.db(), "t", "a");
  sync_checkpoint(*t.shared());
  // The row's put and its tombstone are both in a segment before the compaction.
  const uint32_t next = t.shared()->state.read()->next_segment_id;
  t.db().compact();
  EXPECT_TRUE(names_ending(durable::join(t.path(), "segments"), ".seg").empty());
  EXPECT_TRUE(manifest::Manifest::load(t.path()).manifest.segments.empty());
  // Even though no segment file is written, the rewrite still uses up one segment id.
  EXPECT_EQ(t.shared()->state.read()->next_segment_id, next + 1);
  t.reopen(testing::fast_options());
  EXPECT_TRUE(text_values_at(t.db(), t.db().snapshot(), "t").empty());
}

// ---------------------------------------------------------------------------
// Retention

struct RetentionCase {
  const char* name;
  // Each case lists one id's versions oldest first, the pinned snapshot versions, the epoch of the
  // table that now holds the name, and the versions expected to be kept.
  std::vector<std::pair<uint64_t, bool>> versions;  // (commit version, tombstone)
  std::vector<uint64_t> pins;
  uint64_t epoch;
  std::vector<uint64_t> retained;
};

class Retention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(Retention, KeepsTheNewestVersionEachPinSeesAboveTheEpoch) {
  const RetentionCase& c = GetParam();
  std::vector<VersionEntry> versions;
  for (const auto& [v, tombstone] : c.versions) {
    // Only the version number and the tombstone flag matter to the marking. The other arguments to
    // `segment` are placeholders for a location.
    versions.push_back(tombstone ? VersionEntry::tombstone(v) : VersionEntry::segment(v, 1, 0, 0));
  }
  std::vector<bool> marked;
  // `marked` is filled in parallel to `versions`, so index i of one answers for index i of the
  // other.
  maintain::mark_retained(versions, c.pins, c.epoch, marked);
  std::vector<uint64_t> retained;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (marked[i]) retained.push_back(versions[i].version);
  }
  EXPECT_EQ(retained, c.retained);
}

// Each pin keeps the newest version at or below it. In PinBetweenUpdates, pin 8 sees 7 and pin 12
// sees the tombstone 9, so 5 is dropped. Versions at or below the epoch belong to an earlier table
// of the name: in EarlierTableOfTheName, pin 18 would see 15, but 15 ≤ 20 so it goes. In
// VersionAtTheEpoch, 20 itself counts as earlier, so pin 21 sees nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retention,
    ::testing::Values(RetentionCase{"PinBetweenUpdates", {{5, false}, {7, false}, {9, true}}, {8, 12}, 0, {7, 9}},
                      RetentionCase{"NoPin", {{5, false}, {7, false}, {9, true}}, {12}, 0, {9}},
                      RetentionCase{"PinOnAVersion", {{5, false}, {7, false}}, {5, 7}, 0, {5, 7}},
                      RetentionCase{"PinBeforeEveryVersion", {{5, false}, {7, false}}, {3, 9}, 0, {7}},
                      RetentionCase{"EarlierTableOfTheName", {{15, false}, {25, false}}, {18, 30}, 20, {25}},
                      RetentionCase{"OnlyAnEarlierTable", {{15, false}}, {30}, 20, {}},
                      RetentionCase{"VersionAtTheEpoch", {{20, false}, {22, true}}, {21, 30}, 20, {22}}),
    [](const ::testing::TestParamInfo<RetentionCase>& info) { return info.param.name; });

TEST(Rewrite, DroppedTablesAndVersionsAtOrBelowAnEpochAreGoneFromDisk) {
  testing::TestDb t(two_tables(), testing::fast_options());
  Db& db = t.db();
  for (int i = 0; i < 5; ++i) put_text(db, "t", "old" + std::to_string(i), "before");
  for (int i = 0; i < 3; ++i) put_int(db, "u", "p" + std::to_string(i), i);
  sync_checkpoint(*t.shared());
  db.drop_table("t");
  db.drop_table("u");
  db.create_table(testing::table("t", {column("v", ColumnType::Text)}, {"v"}));
  // The recreated table's epoch is the line under which every stored version belongs to the
  // dropped tables.
  const uint64_t epoch = db.table_schema("t")->epoch;
  ASSERT_GT(epoch, 0u);
  // Reusing the id "old1" checks that the old entry is dropped by epoch and not merged by id.
  put_text(db, "t", "old1", "after");  // an id the dropped table had too
  put_text(db, "t", "new", "after");

  db.compact();

  for (const StoredEntry& e : stored_entries(t.path())) {
    EXPECT_EQ(e.table, "t");
    EXPECT_GT(e.version, epoch) << e.id;
  }
  // Only the two puts into the new t remain. Every entry of the dropped u and of the dropped t is
  // gone from disk, and so is the old value "before" from the index.
  EXPECT_EQ(stored_entries(t.path()).size(), 2u);
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), (Rows{{"new", "after"}, {"old1", "after"}}));
  EXPECT_TRUE(db.find_eq_unbudgeted("t", "v", Value::text("before")).empty());
  t.reopen(testing::fast_options());
  EXPECT_EQ(text_values_at(t.db(), t.db().snapshot(), "t"), (Rows{{"new", "after"}, {"old1", "after"}}));
}

// ---------------------------------------------------------------------------
// Schema changes

TEST(Rewrite, RenameTableOntoADroppedTableNeverShowsItsRows) {
  testing::TestDb t({testing::table("a", {column("v", ColumnType::Text)}, {"v"}),
                     testing::table("b", {column("v", ColumnType::Text)}, {"v"})},
                    testing::fast_options());
  Db& db = t.db();
  put_text(db, "a", "x1", "from-a");
  put_text(db, "a", "x2", "from-a");
  put_text(db, "b", "x2", "from-dropped-b");
  put_text(db, "b", "y9", "from-dropped-b");
  sync_checkpoint(*t.shared());
  db.drop_table("b");

  // `rewrite_segments_shared` takes the schema change as a rewrite descriptor and applies it
  // during the segment rewrite, instead of running a plain compaction.
  Db::rewrite_segments_shared(*t.shared(), Rewrite::rename_table("a", "b"));

  EXPECT_FALSE(db.table_schema("a").has_value());
  ASSERT_TRUE(db.table_schema("b").has_value());
  const Rows expected{{"x1", "from-a"}, {"x2", "from-a"}};
  EXPECT_EQ(text_values_at(db, db.snapshot(), "b"), expected);
  EXPECT_EQ(db.find_eq_unbudgeted("b", "v", Value::text("from-a")).size(), 2u);
  EXPECT_TRUE(db.find_eq_unbudgeted("b", "v", Value::text("from-dropped-b")).empty());
  for (const StoredEntry& e : stored_entries(t.path())) EXPECT_EQ(e.table, "b") << e.id;
  EXPECT_EQ(stored_entries(t.path()).size(), 2u);
  // The old name's index files are gone; the new name's are in place.
  EXPECT_TRUE(names_ending(indexes_dir(t.path()), index_stem("a", "v") + ".sidx").empty());

  t.reopen(testing::fast_options());
  EXPECT_FALSE(t.db().table_schema("a").has_value());
  EXPECT_EQ(text_values_at(t.db(), t.db().snapshot(), "b"), expected);
  EXPECT_EQ(t.db().find_eq_unbudgeted("b", "v", Value::text("from-a")).size(), 2u);
}

TEST(Rewrite, RenameTableMovesTheIdentityMark) {
  testing::SqlDb sql;
  sql.exec({"CREATE TABLE a (n int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v text)",
            "INSERT INTO a (v) VALUES ('p'), ('q')"});
  Shared& shared = *sql.db().shared();
  // The identity high-water mark reached under the old name must move to the new name, both in
  // memory and in the manifest.
  const int64_t mark = shared.state.read()->identity_high_water.at("a");
  Db::rewrite_segments_shared(shared, Rewrite::rename_table("a", "b"));
  {
    auto state = shared.state.read();
    EXPECT_EQ(state->identity_high_water.count("a"), 0u);
    EXPECT_EQ(state->identity_high_water.at("b"), mark);
  }
  EXPECT_EQ(manifest::Manifest::load(sql.fixture().path()).manifest.identity_high_water,
            (std::map<std::string, int64_t>{{"b", mark}}));
  sql.exec({"INSERT INTO b (v) VALUES ('r')"});
  // The next insert continues after the moved mark and gets 3 instead of restarting the sequence.
  EXPECT_EQ(sql.rows("SELECT n, v FROM b ORDER BY n"),
            (std::vector<std::string>{"1|'p'", "2|'q'", "3|'r'"}));
}

struct ColumnChangeCase {
  const char* name;
  Rewrite rewrite;
  std::vector<std::string> columns_after;  // of t
  // An empty string here means the table is expected to have no index after the change.
  const char* indexed_after;               // the index on t that remains, or ""
};

class ColumnChange : public ::testing::TestWithParam<ColumnChangeCase> {};

TEST_P(ColumnChange, RewritesThePayloadsAndTheCatalog) {
  const ColumnChangeCase& c = GetParam();
  testing::TestDb t({testing::table("t", {column("v", ColumnType::Text), column("k", ColumnType::Int64)}, {"v"}),
                     testing::table("u", {column("v", ColumnType::Text)})},
                    testing::fast_options());
  Db& db = t.db();
  for (int i = 0; i < 4; ++i) {
    Txn txn = db.begin();
    txn.insert_record("t", Record{{"id", Value::text("r" + std::to_string(i))},
                                  {"v", Value::text("val" + std::to_string(i % 2))},
                                  {"k", Value::int64(i)}});
    txn.insert_record("u", Record{{"id", Value::text("s" + std::to_string(i))}, {"v", Value::text("keep")}});
    std::move(txn).commit();
  }
  sync_checkpoint(*t.shared());
  std::map<std::string, std::string> u_payloads;
  for (const StoredEntry& e : stored_entries(t.path())) {
    if (e.table == "u") u_payloads[e.id] = e.payload;
  }

  Db::rewrite_segments_shared(*t.shared(), c.rewrite);

  auto check = [&](Db& opened) {
    const std::optional<schema::TableSchema> schema = opened.table_schema("t");
    ASSERT_TRUE(schema.has_value());
    std::vector<std::string> names;
    for (const schema::Column& col : schema->columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns_after);
    std::vector<std::string> indexed;
    for (const schema::IndexDef& def : schema->indexes) indexed.push_back(def.column);
    EXPECT_EQ(indexed, std::string(c.indexed_after).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.indexed_after});
    for (const StoredEntry& e : stored_entries(t.path())) {
      if (e.table == "u") {
        // Only the changed table's payloads are re-encoded. Payloads of every other table must
        // match byte for byte what was stored before the rewrite.
        EXPECT_EQ(e.payload, u_payloads.at(e.id)) << "payloads of other tables are copied as they are";
        continue;
      }
      std::vector<std::string> stored;
      // The field names are compared sorted, because the test does not depend on the order in
      // which a payload stores its fields.
      for (const auto& [name, value] : decode_record(e.payload, nullptr)) stored.push_back(name);
      std::sort(stored.begin(), stored.end());
      std::vector<std::string> want = c.columns_after;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(stored, want) << e.id;
    }
    if (!std::string(c.indexed_after).empty()) {
      // Rows r1 and r3 hold "val1", so a correctly rebuilt index on the remaining column returns
      // two rows.
      EXPECT_EQ(opened.find_eq_unbudgeted("t", c.indexed_after, Value::text("val1")).size(), 2u);
    }
    EXPECT_EQ(text_values_at(opened, opened.snapshot(), "u").size(), 4u);
  };
  check(db);
  t.reopen(testing::fast_options());
  check(t.db());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ColumnChange,
    ::testing::Values(ColumnChangeCase{"RenameIndexedColumn", Rewrite::rename_column("t", "v", "w"), {"w", "k"}, "w"},
                      ColumnChangeCase{"DropIndexedColumn", Rewrite::drop_column("t", "v"), {"k"}, ""},
                      ColumnChangeCase{"DropOtherColumn", Rewrite::drop_column("t", "k"), {"v"}, "v"}),
    [](const ::testing::TestParamInfo<ColumnChangeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Blobs

TEST(Rewrite, DeletesBlobFilesOnlyDroppedVersionsReferenced) {
  DbOptions options = testing::fast_options();
  // With a 64-byte threshold, the 200, 300 and 400-byte values go to blob files, while the
  // five-byte "small" is short enough to stay below the threshold.
  options.blob_threshold_bytes = 64;
  testing::TestDb t({testing::table("t", {column("v", ColumnType::Text), column("data", ColumnType::Blob)})},
                    options);
  Db& db = t.db();
  const std::string big_a(200, 'a');
  auto put_blob = [&](const std::string& id, const std::string& bytes) {
    Txn txn = db.begin();
    txn.insert_record("t", Record{{"id", Value::text(id)}, {"v", Value::text(id)}, {"data", Value::blob(bytes)}});
    std::move(txn).commit();
  };
  put_blob("kept", big_a);
  put_blob("gone", std::string(300, 'b'));
  put_blob("replaced", std::string(400, 'c'));
  {
    Txn txn = db.begin();
    // The update leaves the 400-byte blob file referenced only by an older version of "replaced".
    // This is why three blob files exist before the delete.
    txn.update("t", "replaced", Record{{"data", Value::blob("small")}});
    std::move(txn).commit();
  }
  const std::string blobs = durable::join(t.path(), "blobs");
  ASSERT_EQ(names_ending(blobs, ".blob").size(), 3u);
  delete_row(db, "t", "gone");
  // Files the collection must leave alone.
  durable::write_synced(durable::join(blobs, "pending.blob.tmp"), "x");
  durable::write_synced(durable::join(blobs, "upper.BLOB"), "x");
  durable::write_synced(durable::join(blobs, ".blob"), "x");
  // Registering "inflight" as unpublished means its blob file must survive even though no record
  // refers to it. The entry is removed at the end of the test.
  t.shared()->unpublished_blobs.lock()->insert("inflight");
  durable::write_synced(durable::join(blobs, "inflight.blob"), "x");

  db.compact();

  // The five files left are the kept record's blob, the in-flight blob and the three names that do
  // not fit the blob pattern. The blobs of "gone" and of the replaced version are deleted.
  EXPECT_EQ(names_in(blobs).size(), 5u);
  EXPECT_EQ(names_ending(blobs, ".blob").size(), 3u) << "the kept record's blob, the one in flight, \".blob\"";
  const std::vector<std::string> left = names_in(blobs);
  for (const char* name : {"inflight.blob", "pending.blob.tmp", "upper.BLOB", ".blob"}) {
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
  }
  Txn txn = db.begin();
  EXPECT_EQ(txn.get("t", "kept")->at("data"), Value::blob(big_a));
  EXPECT_EQ(txn.get("t", "replaced")->at("data"), Value::blob("small"));
  EXPECT_FALSE(txn.get("t", "gone").has_value());
  EXPECT_TRUE(names_ending(indexes_dir(t.path()), ".refs.tmp").empty());
  t.shared()->unpublished_blobs.lock()->erase("inflight");
}

// ---------------------------------------------------------------------------
// Failures

TEST(Rewrite, ReadOnlyDatabaseRefuses) {
  testing::TestDb t(two_tables(), testing::fast_options());
  put_text(t.db(), "t", "a", "x");
  DbOptions options;
  // Default options are used here with only `read_only` set, so the reopen does not use
  // `fast_options`.
  options.read_only = true;
  t.reopen(options);
  // `error_of` catches the Error thrown by `compact`, and the test inspects it here.
  const std::optional<Error> error = error_of([&] { t.db().compact(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::ReadOnly);
}

TEST(Rewrite, IndexesItCannotRebuildStopItBeforeAnythingIsPublished) {
  testing::TestDb t(two_tables(), testing::fast_options());
  Db& db = t.db();
  put_text(db, "t", "a", "x");
  sync_checkpoint(*t.shared());
  put_text(db, "t", "b", "y");  // in the WAL only
  const std::string manifest_before = read_file(durable::join(t.path(), "manifest"));
  const std::vector<std::string> segments_before = names_in(durable::join(t.path(), "segments"));
  // A vector index whose ef_construction the vector index file cannot
  // store: the rebuild after the rewrite could not write it.
  {
    // The index definition is written straight into the shared catalog, so it gets in without
    // going through DDL. `tables[0]` is taken to be t, as the expected message names "t.v".
    auto state = t.shared()->state.write();
    schema::VectorIndexDef def;
    def.column = "v";
    def.ef_construction = uint64_t{1} << 32;
    state->catalog.tables[0].vector_indexes.push_back(def);
  }

  const std::optional<Error> error = error_of([&] { db.compact(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(std::string(error->what()).find("vector index t.v"), std::string::npos) << error->what();
  // Failing before publishing means the manifest bytes and the list of segment files are exactly
  // as they were, and the write fence has been released.
  EXPECT_EQ(read_file(durable::join(t.path(), "manifest")), manifest_before);
  EXPECT_EQ(names_in(durable::join(t.path(), "segments")), segments_before);
  EXPECT_FALSE(t.shared()->write_fence.lock()->has_value());

  // Removing the bad definition lets writes go on. Row "b", which was only in the WAL, is still
  // there after the failed rewrite.
  t.shared()->state.write()->catalog.tables[0].vector_indexes.clear();
  put_text(db, "t", "c", "z");
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), (Rows{{"a", "x"}, {"b", "y"}, {"c", "z"}}));
}

TEST(Rewrite, VectorIndexTooBigToRebuildStopsACompactionBeforeAnythingIsPublished) {
  // Each vector takes 2,400 bytes, so the four below cannot be rebuilt
  // within the 8,192-byte pool, links or not.
  schema::Column e = column("e", ColumnType::Vector);
  // 600 floats at 4 bytes each give 2,400 bytes per vector. Four vectors need 9,600 bytes, more
  // than the 8,192-byte pool.
  e.dim = 600;
  schema::TableSchema table = testing::table("v", {e});
  schema::VectorIndexDef def;
  def.column = "e";
  table.vector_indexes = {def};
  db::DbOptions options = testing::fast_options();
  options.memory.maintenance_pool_bytes = 8192;
  options.memory.index_delta_pool_bytes = 8192;
  // With automatic compaction off, the manifest and segments compared after the failure depend
  // only on the explicit `compact` call below.
  options.auto_compaction.enabled = false;
  testing::TestDb t({table}, options);
  Db& db = t.db();
  for (int i = 0; i < 4; ++i) {
    db::Txn txn = db.begin();
    txn.insert_record("v", db::Record{{"id", Value::text("r" + std::to_string(i))},
                                      {"e", Value::vector(std::vector<float>(600, float(i)))}});
    std::move(txn).commit();
  }
  sync_checkpoint(*t.shared());
  const std::string manifest_before = read_file(durable::join(t.path(), "manifest"));
  const std::vector<std::string> segments_before = names_in(durable::join(t.path(), "segments"));

  const std::optional<Error> error = error_of([&] { db.compact(); });
  ASSERT_TRUE(error.has_value());
  // The error names the index as table.column, gives the pool size in bytes, and names the option
  // to raise.
  EXPECT_EQ(error->kind(), ErrorKind::MemoryLimit);
  EXPECT_EQ(error->text(), "building vector index v.e exceeds the 8192-byte maintenance pool; "
                           "raise memory.maintenance_pool_bytes");
  EXPECT_EQ(read_file(durable::join(t.path(), "manifest")), manifest_before);
  EXPECT_EQ(names_in(durable::join(t.path(), "segments")), segments_before);
  EXPECT_FALSE(t.shared()->write_fence.lock()->has_value());
  db::Txn txn = db.begin();
  EXPECT_TRUE(txn.delete_record("v", "r0"));
  std::move(txn).commit();
}

TEST(Rewrite, FailedCleanupAfterTheInstallIsNoError) {
  testing::TestDb t(two_tables(), testing::fast_options());
  Db& db = t.db();
  for (int i = 0; i < 6; ++i) put_text(db, "t", "r" + std::to_string(i), "v" + std::to_string(i));
  sync_checkpoint(*t.shared());
  set_text(db, "t", "r1", "changed");
  sync_checkpoint(*t.shared());
  const std::string segments = durable::join(t.path(), "segments");
  ASSERT_EQ(names_ending(segments, ".seg").size(), 2u);
  const Rows before = text_values_at(db, db.snapshot(), "t");

  // No directory can be listed: the removal of old segments and WAL files
  // fails once the new state is installed.
  platform::FaultInjector::fail_from(platform::Op::Opendir, 1, EIO);
  const std::optional<Error> error = error_of([&] { db.compact(); });
  platform::FaultInjector::reset();
  // `error->what()` is evaluated only when the expectation fails, and that is the case in which
  // `error` holds a value.
  EXPECT_FALSE(error.has_value()) << error->what();
  EXPECT_FALSE(t.shared()->write_fence.lock()->has_value());
  EXPECT_EQ(manifest::Manifest::load(t.path()).manifest.segments.size(), 1u);
  // There are two old segment files and the one just written, while the manifest lists only the
  // new segment.
  EXPECT_EQ(names_ending(segments, ".seg").size(), 3u) << "the old segments stay for a later cleanup";
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), before);
  put_text(db, "t", "more", "w");

  // With listing working again, the next compaction removes the leftover segment files, as well as
  // adding the new row's data to the single segment.
  db.compact();
  EXPECT_EQ(names_ending(segments, ".seg").size(), 1u);
  t.reopen(testing::fast_options());
  Rows after = before;
  after["more"] = "w";
  EXPECT_EQ(text_values_at(t.db(), t.db().snapshot(), "t"), after);
}

TEST(Rewrite, CancelledQueryControlStopsItBeforePublishing) {
  testing::TestDb t(two_tables(), testing::fast_options());
  Db& db = t.db();
  put_text(db, "t", "a", "x");
  sync_checkpoint(*t.shared());
  const std::string manifest_before = read_file(durable::join(t.path(), "manifest"));
  query_control::QueryControl control;
  // The control is cancelled before the compaction starts. While the scope is installed, `compact`
  // sees the cancellation and fails before it writes a new manifest.
  control.cancel();
  std::optional<Error> error;
  {
    // The scope installs the control only until the end of this block, so the later `compact` call
    // runs without it and succeeds.
    query_control::Scope installed(control);
    error = error_of([&] { db.compact(); });
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::QueryInterrupted);
  EXPECT_EQ(read_file(durable::join(t.path(), "manifest")), manifest_before);
  // After the interrupted rewrite, the database still takes commits and compacts normally, and
  // both rows remain.
  put_text(db, "t", "b", "y");
  db.compact();
  EXPECT_EQ(text_values_at(db, db.snapshot(), "t"), (Rows{{"a", "x"}, {"b", "y"}}));
}

}  // namespace rewrite_test
}  // namespace
}  // namespace vorlakdb::db
