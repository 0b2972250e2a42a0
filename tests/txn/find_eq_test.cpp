#include "txn/find_eq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "index/primary_delta.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "support/alloc_counter.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/query_control.h"
#include "value/value.h"

namespace vorlakdb {
namespace {
namespace find_eq_test {

using db::Record;
using db::RecordRow;
using testing::error_of;
using testing::FixtureChange;
using testing::TestDb;

// Every test table has these columns: c Int64, f Float64, s Text.
std::vector<schema::Column> test_columns() {
  return {testing::column("c", ColumnType::Int64), testing::column("f", ColumnType::Float64),
          testing::column("s", ColumnType::Text)};
}

// "ti" indexes c and f; "tp" has no index.
std::vector<schema::TableSchema> test_tables() {
  return {testing::table("ti", test_columns(), {"c", "f"}), testing::table("tp", test_columns())};
}

const char* const kTables[] = {"ti", "tp"};

Record rec(std::optional<int64_t> c, std::optional<double> f, std::string s) {
  Record r;
  r["c"] = c ? Value::int64(*c) : Value();
  r["f"] = f ? Value::float64(*f) : Value();
  r["s"] = Value::text(std::move(s));
  return r;
}

// The same change to both test tables.
std::vector<FixtureChange> both(const std::string& id, std::optional<Record> record) {
  return {{"ti", id, record}, {"tp", id, record}};
}

// A test database reopened writable (which builds and publishes the index
// runs) and then, when asked, read-only (which reuses them).
std::unique_ptr<TestDb> open_db(bool read_only) {
  auto tdb = std::make_unique<TestDb>(test_tables());
  if (read_only) {
    db::DbOptions options;
    options.read_only = true;
    tdb->reopen(options);
  }
  return tdb;
}

// Commits through the fixture, first recording (as the commit road does)
// that a version being replaced lies in a segment.
uint64_t commit(TestDb& tdb, const std::vector<FixtureChange>& changes) {
  {
    auto state = tdb.shared()->state.write();
    for (const FixtureChange& change : changes) {
      std::optional<db::VersionEntry> v = state->latest_owned(change.table, change.id);
      if (v && v->kind() == db::VersionKind::Segment) {
        state->superseded_segments.insert(v->location().segment);
      }
    }
  }
  return tdb.commit(changes);
}

// Moves the live primary delta aside as the frozen delta, as a checkpoint
// freeze does. The secondary indexes name ids and stay valid.
void freeze(TestDb& tdb) {
  auto state = tdb.shared()->state.write();
  ASSERT_EQ(state->primary.frozen(), nullptr);
  auto frozen = std::make_shared<db::PrimaryDeltaMap>(std::move(state->primary.mutable_delta()));
  state->primary.set_frozen(std::move(frozen));
}

// One entry of a segment file; no record means a tombstone.
struct SegEntry {
  uint64_t version;
  std::string table;
  std::string id;
  std::optional<Record> record;
};

std::string segment_image(const std::vector<SegEntry>& entries) {
  std::string out;
  std::string entry;
  for (const SegEntry& e : entries) {
    std::optional<std::string> payload;
    if (e.record) payload = db::encode_record_ordered(test_columns(), *e.record);
    segment::encode_entry_into(entry, e.version, e.table, e.id,
                               payload ? std::optional<std::string_view>(*payload) : std::nullopt);
    out += entry;
  }
  return out;
}

// Closes the database, lists `images` as segments 1, 2, ... at committed
// version `committed`, and opens it again as `open_db` does: the open
// builds the primary base file and the index runs from the segments.
void install_segments(TestDb& tdb, uint64_t committed, const std::vector<std::string>& images,
                      bool read_only) {
  tdb.close();
  manifest::Manifest m = manifest::Manifest::load(tdb.path()).manifest;
  m.committed_version = committed;
  m.segments.clear();
  for (size_t i = 0; i < images.size(); ++i) {
    const uint32_t id = static_cast<uint32_t>(i + 1);
    testing::write_file(tdb.path() + "/segments/" + segment::segment_file_name(id), images[i]);
    m.segments.push_back({id, images[i].size()});
  }
  ASSERT_TRUE(m.publish(tdb.path()).ok());
  tdb.reopen();
  if (read_only) {
    db::DbOptions options;
    options.read_only = true;
    tdb.reopen(options);
  }
}

std::vector<std::string> ids_of(const std::vector<RecordRow>& rows) {
  std::vector<std::string> ids;
  for (const RecordRow& row : rows) ids.push_back(row.first);
  return ids;
}

// Every page of a lookup, `page` records at a time, until an empty page.
std::vector<RecordRow> all_pages(db::Db& db, const std::string& table, const std::string& column,
                                 const Value& value, size_t page) {
  std::vector<RecordRow> rows;
  std::optional<std::string> after;
  for (int guard = 0; guard < 10000; ++guard) {
    std::vector<RecordRow> batch = db.find_eq_batch_version(table, column, value, after, page);
    EXPECT_LE(batch.size(), page);
    if (batch.empty()) return rows;
    for (RecordRow& row : batch) {
      if (after) {
        EXPECT_GT(row.first, *after);
      }
      rows.push_back(std::move(row));
    }
    after = rows.back().first;
  }
  ADD_FAILURE() << "paging did not end";
  return rows;
}

// `rows` with each record holding exactly `names` (in name order), Null
// for a name it lacks: what a column selection of those names decodes.
std::vector<RecordRow> project(const std::vector<RecordRow>& rows, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<RecordRow> out;
  for (const auto& [id, record] : rows) {
    Record r;
    for (const std::string& name : names) {
      auto it = record.find(name);
      r.append_in_order({name, it == record.end() ? Value() : it->second});
    }
    out.emplace_back(id, std::move(r));
  }
  return out;
}

// Every page of `probe` for `value`, `page` records at a time; a page
// shorter than that is the last.
std::vector<RecordRow> probe_pages(db::EqProbe& probe, const Value& value, size_t page) {
  std::vector<RecordRow> rows;
  std::optional<std::string_view> after;
  for (int guard = 0; guard < 10000; ++guard) {
    const size_t n = probe.next(value, after, page);
    EXPECT_LE(n, page);
    for (size_t i = 0; i < n; ++i) rows.push_back(probe.row(i));
    if (n < page) return rows;
    after = probe.row(n - 1).first;
  }
  ADD_FAILURE() << "probing did not end";
  return rows;
}

// The ids of both lookups, whole and paged, agree with `expected`.
void expect_ids(db::Db& db, const std::string& table, const std::string& column,
                const Value& value, const std::vector<std::string>& expected) {
  SCOPED_TRACE(table + "." + column + " = " + value.debug());
  EXPECT_EQ(ids_of(db.find_eq_unbudgeted(table, column, value)), expected);
  for (size_t page : {1u, 2u, 100u}) {
    EXPECT_EQ(ids_of(all_pages(db, table, column, value, page)), expected) << "page " << page;
  }
}

// ---------------------------------------------------------------------------
// All strategies agree on the same data

// The expected result: the model's records whose column equals the value.
using Model = std::map<std::string, Record>;

std::vector<RecordRow> expected_rows(const Model& model, const std::string& column,
                                     const Value& value) {
  std::vector<RecordRow> rows;
  if (value.is_null()) return rows;
  for (const auto& [id, record] : model) {
    if (record.at(column) == value) {
      Record r = record;
      r["id"] = Value::text(id);
      rows.emplace_back(id, std::move(r));
    }
  }
  return rows;
}

struct Scenario {
  uint32_t seed;
  bool read_only;
};

// Random puts, updates and deletes of the same records in "ti" (indexed)
// and "tp" (not indexed): first written to two segments, then committed
// into the live delta, frozen, and committed into a new live delta. Every
// lookup of every strategy must equal what the model says.
void run_scenario(const Scenario& sc) {
  SCOPED_TRACE("seed " + std::to_string(sc.seed) + (sc.read_only ? " read-only" : " writable"));
  std::mt19937 rng(sc.seed);
  const std::vector<std::string> pool = {"a",  "ab", "abc", "b",  "ba", "c",  "d",  "d0",
                                         "d1", "d10", "d2", "e",  "f",  "g",  "h",  "zz",
                                         "\xc3\xa9", "q1", "q2", "q3"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_record = [&](int step) -> Record {
    std::optional<int64_t> c;
    if (pick(10) != 0) c = static_cast<int64_t>(pick(4));
    std::optional<double> f;
    const double fs[] = {-0.0, 0.0, 2.5};
    if (pick(10) != 0) f = fs[pick(3)];
    return rec(c, f, "s" + std::to_string(step));
  };

  Model model;
  uint64_t version = 0;
  std::vector<std::string> images;
  for (int segment = 0; segment < 2; ++segment) {
    std::vector<SegEntry> entries;
    for (int step = 0; step < 40; ++step) {
      ++version;
      const std::string& id = pool[pick(pool.size())];
      std::optional<Record> record;
      if (pick(4) != 0 || !model.contains(id)) record = random_record(static_cast<int>(version));
      for (const char* table : kTables) entries.push_back({version, table, id, record});
      // A table of another name, whose entries the scans must pass over.
      entries.push_back({version, "tq", id, random_record(0)});
      if (record) {
        model[id] = *record;
      } else {
        model.erase(id);
      }
    }
    images.push_back(segment_image(entries));
  }
  auto tdb = open_db(false);
  install_segments(*tdb, version, images, sc.read_only);
  {
    auto state = tdb->shared()->state.read();
    ASSERT_TRUE(state->secondary.contains(db::IndexKey{"ti", "c"}));
    ASSERT_FALSE(state->secondary.contains(db::IndexKey{"tp", "c"}));
    ASSERT_FALSE(state->superseded_segments.empty());
  }

  // A snapshot from before the commits below, and what it sees.
  const db::Snapshot before = tdb->db().snapshot();
  const Model model_before = model;

  for (int phase = 0; phase < 2; ++phase) {
    for (int step = 0; step < 40; ++step) {
      const std::string& id = pool[pick(pool.size())];
      std::optional<Record> record;
      if (pick(4) != 0 || !model.contains(id)) record = random_record(1000 * (phase + 1) + step);
      commit(*tdb, both(id, record));
      if (record) {
        model[id] = *record;
      } else {
        model.erase(id);
      }
    }
    if (phase == 0) freeze(*tdb);
  }

  db::Db& db = tdb->db();
  std::vector<std::pair<std::string, Value>> probes;
  for (int64_t c = 0; c < 5; ++c) probes.emplace_back("c", Value::int64(c));
  for (double f : {-0.0, 0.0, 2.5}) probes.emplace_back("f", Value::float64(f));
  probes.emplace_back("f", Value::int64(0));  // another kind than the column's
  probes.emplace_back("s", Value::text("s7"));
  probes.emplace_back("c", Value());
  size_t matched = 0;
  for (const auto& [column, value] : probes) {
    SCOPED_TRACE(column + " = " + value.debug());
    const std::vector<RecordRow> expected = expected_rows(model, column, value);
    matched += expected.size();
    for (const char* table : kTables) {
      SCOPED_TRACE(table);
      std::vector<RecordRow> whole = db.find_eq_unbudgeted(table, column, value);
      EXPECT_EQ(ids_of(whole), ids_of(expected));
      EXPECT_TRUE(whole == expected);
      const size_t page = 1 + pick(4);
      std::vector<RecordRow> paged = all_pages(db, table, column, value, page);
      EXPECT_EQ(ids_of(paged), ids_of(expected)) << "page " << page;
      EXPECT_TRUE(paged == expected);
    }
  }
  EXPECT_GT(matched, 10u);

  // Probes that decode some columns find, at the newest snapshot and at the
  // older one, the records the model says, holding just those columns (with
  // another column, and with only the probed column and the id, which an
  // index names without its payload). One probe serves every value of its
  // column, in pages of several sizes.
  const db::Snapshot now = db.snapshot();
  for (const char* table : kTables) {
    for (const auto& [column, other] : {std::pair<std::string, std::string>{"c", "s"}, {"c", "id"}, {"f", "s"},
                                        {"f", "id"}, {"s", "c"}, {"s", "id"}}) {
      SCOPED_TRACE(std::string(table) + "." + column + " and " + other);
      const std::vector<std::string> names = {"id", other, column};
      const std::vector<std::string_view> wanted(names.begin(), names.end());
      for (const auto& [snapshot, seen] :
           {std::pair<const db::Snapshot*, const Model*>{&now, &model}, {&before, &model_before}}) {
        db::EqProbe probe(db, *snapshot, table, column,
                          db::ColumnSelection(test_columns(), wanted, /*implicit_id=*/true));
        for (const auto& [probe_column, value] : probes) {
          if (probe_column != column) continue;
          SCOPED_TRACE(value.debug() + (snapshot == &now ? " now" : " before"));
          const std::vector<RecordRow> expected = project(expected_rows(*seen, column, value), names);
          for (size_t page : {1u, 2u, 100u}) {
            EXPECT_TRUE(probe_pages(probe, value, page) == expected) << "page " << page;
          }
        }
      }
    }
  }
}

TEST(FindEq, StrategiesAgreeWithTheRecordsAcrossLayers) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    run_scenario({seed, false});
    run_scenario({seed, true});
  }
}

// ---------------------------------------------------------------------------
// Arguments

// Once a probe's rows are filled, probing again allocates nothing: its rows,
// ids and text values keep their storage, in the delta and in segments.
TEST(FindEq, AWarmProbeAllocatesNothing) {
  auto tdb = open_db(false);
  std::vector<FixtureChange> changes;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "record-with-a-long-id-" + std::to_string(10 + i);
    changes.push_back({"ti", id, rec(i % 3, 1.5, "a text value longer than the short form " + std::to_string(i))});
  }
  commit(*tdb, changes);
  const std::vector<std::string_view> wanted = {"id", "s"};
  for (const bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "in segments" : "in the delta");
    if (checkpointed) {
      tdb->db().checkpoint();
      tdb->reopen();
    }
    const db::Snapshot snapshot = tdb->db().snapshot();
    db::EqProbe probe(tdb->db(), snapshot, "ti", "c", db::ColumnSelection(test_columns(), wanted, true));
    auto probe_all = [&] {
      size_t found = 0;
      for (int64_t c = 0; c < 4; ++c) found += probe.next(Value::int64(c), std::nullopt, 8);
      return found;
    };
    ASSERT_EQ(probe_all(), 12u);
    testing::AllocationCounter allocations;
    EXPECT_EQ(probe_all(), 12u);
    EXPECT_EQ(allocations.count(), 0u);
    ASSERT_EQ(probe.next(Value::int64(0), std::nullopt, 8), 4u);
    EXPECT_EQ(probe.row(0).second.at("s"), Value::text("a text value longer than the short form 0"));
  }
}

TEST(FindEq, RejectsUnknownTablesAndColumnsAndMatchesNothingForNull) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto tdb = open_db(read_only);
    commit(*tdb, both("a", rec(std::nullopt, 1.0, "x")));
    commit(*tdb, both("b", rec(3, std::nullopt, "y")));
    db::Db& db = tdb->db();

    std::optional<Error> err =
        error_of([&] { db.find_eq_unbudgeted("missing", "c", Value::int64(3)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::TableNotFound);
    EXPECT_EQ(err->text(), "missing");
    err = error_of(
        [&] { db.find_eq_batch_version("missing", "c", Value::int64(3), std::nullopt, 5); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::TableNotFound);

    for (const char* table : kTables) {
      // The implicit id is no declared column; the column is checked before
      // the value, and before a page size of 0.
      for (const char* column : {"id", "nope"}) {
        const std::string text = std::string("unknown column '") + column + "'";
        err = error_of([&] { db.find_eq_unbudgeted(table, column, Value()); });
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), ErrorKind::SchemaViolation);
        EXPECT_EQ(err->text(), text);
        err = error_of([&] {
          db.find_eq_batch_version(table, column, Value::text("a"), std::nullopt, 0);
        });
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), text);
      }
      // Null matches nothing, not even stored Nulls; a page of 0 is empty.
      EXPECT_TRUE(db.find_eq_unbudgeted(table, "c", Value()).empty());
      EXPECT_TRUE(db.find_eq_batch_version(table, "f", Value(), std::nullopt, 10).empty());
      EXPECT_TRUE(db.find_eq_batch_version(table, "c", Value::int64(3), std::nullopt, 0).empty());
      // Records come back with the implicit id.
      std::vector<RecordRow> rows = db.find_eq_unbudgeted(table, "c", Value::int64(3));
      ASSERT_EQ(rows.size(), 1u);
      Record expected = rec(3, std::nullopt, "y");
      expected["id"] = Value::text("b");
      EXPECT_TRUE(rows[0].second == expected);
      expect_ids(db, table, "c", Value::int64(3), {"b"});
    }
  }
}

TEST(FindEq, NegativeAndPositiveZeroFindEachOther) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto tdb = open_db(read_only);
    commit(*tdb, both("neg", rec(1, -0.0, "n")));
    commit(*tdb, both("pos", rec(1, 0.0, "p")));
    commit(*tdb, both("one", rec(1, 1.0, "o")));
    for (const char* table : kTables) {
      expect_ids(tdb->db(), table, "f", Value::float64(-0.0), {"neg", "pos"});
      expect_ids(tdb->db(), table, "f", Value::float64(0.0), {"neg", "pos"});
    }
  }
}

// ---------------------------------------------------------------------------
// Versions and layers

TEST(FindEq, RecordsOfADroppedTableAreNotFound) {
  // The table is dropped and created again at the version of the last
  // segment entries, or at the version of an old record in the live delta.
  for (bool read_only : {false, true}) {
    for (bool old_in_delta : {false, true}) {
      SCOPED_TRACE(std::string(read_only ? "read-only" : "writable") +
                   (old_in_delta ? ", old record in the delta" : ""));
      auto tdb = open_db(false);
      std::vector<SegEntry> entries;
      for (const char* table : kTables) {
        entries.push_back({1, table, "a", rec(1, std::nullopt, "old a")});
        entries.push_back({2, table, "b", rec(1, std::nullopt, "old b")});
      }
      install_segments(*tdb, 2, {segment_image(entries)}, read_only);
      uint64_t epoch = 2;
      if (old_in_delta) epoch = commit(*tdb, both("c", rec(1, std::nullopt, "old c")));
      {
        auto state = tdb->shared()->state.write();
        for (const char* table : kTables) state->catalog.table(table)->epoch = epoch;
      }
      // The old records stay in the index; the lookups must drop them.
      commit(*tdb, both("a", rec(1, std::nullopt, "new a")));
      commit(*tdb, both("d", rec(1, std::nullopt, "new d")));
      for (const char* table : kTables) {
        expect_ids(tdb->db(), table, "c", Value::int64(1), {"a", "d"});
        std::vector<RecordRow> rows = tdb->db().find_eq_unbudgeted(table, "c", Value::int64(1));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].second.at("s"), Value::text("new a"));
      }
    }
  }
}

TEST(FindEq, ARecordInTheFrozenAndLiveDeltasIsJudgedByItsNewestVersion) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto tdb = open_db(read_only);
    commit(*tdb, both("a", rec(5, std::nullopt, "a1")));
    commit(*tdb, both("b", rec(5, std::nullopt, "b1")));
    commit(*tdb, both("c", rec(5, std::nullopt, "c1")));
    freeze(*tdb);
    commit(*tdb, both("a", rec(5, std::nullopt, "a2")));  // still 5
    commit(*tdb, both("b", rec(6, std::nullopt, "b2")));  // away from 5
    commit(*tdb, both("c", std::nullopt));                // deleted
    commit(*tdb, both("d", rec(5, std::nullopt, "d2")));
    for (const char* table : kTables) {
      expect_ids(tdb->db(), table, "c", Value::int64(5), {"a", "d"});
      expect_ids(tdb->db(), table, "c", Value::int64(6), {"b"});
      std::vector<RecordRow> rows = tdb->db().find_eq_unbudgeted(table, "c", Value::int64(5));
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0].second.at("s"), Value::text("a2"));
    }
  }
}

TEST(FindEq, ASegmentEntryCountsOnlyWhileItIsTheNewestVersion) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto tdb = open_db(false);
    std::vector<SegEntry> first;
    std::vector<SegEntry> second;
    for (const char* table : kTables) {
      first.push_back({1, table, "a", rec(7, std::nullopt, "a")});
      first.push_back({1, table, "b", rec(7, std::nullopt, "b")});
      first.push_back({1, table, "c", rec(7, std::nullopt, "c")});
      first.push_back({2, table, "c", rec(8, std::nullopt, "c")});  // in the same segment
      second.push_back({3, table, "d", rec(7, std::nullopt, "d")});
      second.push_back({3, table, "e", rec(7, std::nullopt, "e")});
    }
    install_segments(*tdb, 3, {segment_image(first), segment_image(second)}, read_only);
    {
      auto state = tdb->shared()->state.read();
      EXPECT_TRUE(state->superseded_segments.contains(1u));
      EXPECT_FALSE(state->superseded_segments.contains(2u));
    }
    commit(*tdb, both("b", rec(9, std::nullopt, "b")));  // segment 1 already listed
    commit(*tdb, both("d", std::nullopt));                // segment 2 now listed
    for (const char* table : kTables) {
      expect_ids(tdb->db(), table, "c", Value::int64(7), {"a", "e"});
      expect_ids(tdb->db(), table, "c", Value::int64(8), {"c"});
      expect_ids(tdb->db(), table, "c", Value::int64(9), {"b"});
    }
  }
}

// ---------------------------------------------------------------------------
// Query control

TEST(FindEq, OnlyTheMergedAndPageScansConsultTheQueryControl) {
  using Clock = query_control::QueryControl::Clock;
  const query_control::QueryControl expired(Clock::now() - std::chrono::seconds(1));
  query_control::QueryControl cancelled;
  cancelled.cancel();

  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    auto tdb = open_db(false);
    install_segments(*tdb, 1, {segment_image({{1, "tp", "a", rec(1, 1.0, "a")},
                                              {1, "ti", "a", rec(1, 1.0, "a")}})},
                     read_only);
    commit(*tdb, both("b", rec(1, 1.0, "b")));
    {
      // A table without records still consults the control once.
      auto state = tdb->shared()->state.write();
      state->catalog.tables.push_back(testing::table("empty", test_columns()));
    }
    db::Db& db = tdb->db();

    for (const query_control::QueryControl& control : {expired, cancelled}) {
      const std::string text = control.cancelled() ? "cancelled" : "deadline exceeded";
      SCOPED_TRACE(text);
      query_control::Scope scope(control);
      // Index strategies never look.
      EXPECT_EQ(db.find_eq_unbudgeted("ti", "c", Value::int64(1)).size(), 2u);
      EXPECT_EQ(db.find_eq_batch_version("ti", "c", Value::int64(1), std::nullopt, 10).size(), 2u);
      // The page scan always does.
      for (const char* table : {"tp", "empty"}) {
        std::optional<Error> err = error_of(
            [&] { db.find_eq_batch_version(table, "c", Value::int64(1), std::nullopt, 10); });
        ASSERT_TRUE(err) << table;
        EXPECT_EQ(err->kind(), ErrorKind::QueryInterrupted);
        EXPECT_EQ(err->text(), text);
      }
      // Without an index: the segment scan of a writable database does not,
      // the merged scan of a read-only one does.
      for (const char* table : {"tp", "empty"}) {
        std::optional<Error> err =
            error_of([&] { db.find_eq_unbudgeted(table, "c", Value::int64(1)); });
        if (!read_only) {
          EXPECT_FALSE(err) << table;
          continue;
        }
        ASSERT_TRUE(err) << table;
        EXPECT_EQ(err->kind(), ErrorKind::QueryInterrupted);
        EXPECT_EQ(err->text(), text);
      }
    }
    // Outside the scope everything answers again.
    expect_ids(db, "tp", "c", Value::int64(1), {"a", "b"});
  }
}

// ---------------------------------------------------------------------------
// Damaged segments (segment scan of a writable database)

std::string put_entry(uint64_t version, std::string_view table, std::string_view id, int64_t c) {
  return segment_image({{version, std::string(table), std::string(id), rec(c, std::nullopt, "x")}});
}

// A tombstone entry that carries a payload anyway.
std::string tombstone_with_payload() {
  std::string e;
  util::put_u8(e, segment::kKindTombstone);
  util::put_le64(e, 1);
  util::put_le16(e, 2);
  e += "tp";
  util::put_le16(e, 1);
  e += "z";
  util::put_le32(e, 3);
  e += "xyz";
  util::put_le32(e, 0);
  return e;
}

TEST(FindEq, SegmentScanReportsDamage) {
  const std::string good = put_entry(1, "tp", "a", 1);
  std::string bad_crc = good;
  bad_crc.back() ^= 0x5a;

  struct Case {
    const char* name;
    std::string image;
    int64_t recorded_delta;  // recorded length = image length + this
    bool has_reader;
    std::optional<platform::Op> fault;
    std::optional<ErrorKind> kind;  // none: the lookup succeeds
    std::string text;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"unknown kind", good + "\x07" + good, 0, true, {}, ErrorKind::Corrupt,
       "segment 9: unknown entry kind 7", {}},
      {"file shorter than recorded", good, 10, true, {}, ErrorKind::Corrupt,
       "segment 9 is truncated", {}},
      {"tombstone with payload", good + tombstone_with_payload(), 0, true, {}, ErrorKind::Corrupt,
       "tombstone with payload", {}},
      {"payload cut", good + good, -6, true, {}, ErrorKind::Corrupt, "truncated segment entry", {}},
      {"version cut", good + good.substr(0, 5), 0, true, {}, ErrorKind::Corrupt,
       "unexpected end of data", {}},
      {"checksum cut", good + good, -2, true, {}, ErrorKind::Corrupt, "unexpected end of data", {}},
      {"id not utf8", put_entry(1, "tp", "\xff", 1), 0, true, {}, ErrorKind::Corrupt,
       "invalid utf8 in segment record id", {}},
      {"no reader", good, 0, false, {}, ErrorKind::Corrupt, "missing segment 9", {}},
      {"map fails", good, 0, true, platform::Op::Mmap, ErrorKind::Io, "", {}},
      {"length unknown", good, 0, true, platform::Op::Fstat, ErrorKind::Io, "", {}},
      // Checksums are not verified; other tables' payloads are not read.
      {"bad checksum", bad_crc, 0, true, {}, {}, "", {"a", "s9"}},
      {"other table's garbage", put_entry(1, "zz", "q", 1).replace(20, 2, "\xff\xff") + good, 0,
       true, {}, {}, "", {"a", "s9"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tdb = open_db(false);
    commit(*tdb, {{"tp", "s9", rec(1, std::nullopt, "live")}});
    const std::string path = tdb->path() + "/segments/" + segment::segment_file_name(9);
    testing::write_file(path, tc.image);
    {
      auto state = tdb->shared()->state.write();
      state->segments.push_back(
          {9, static_cast<uint64_t>(static_cast<int64_t>(tc.image.size()) + tc.recorded_delta)});
      if (tc.has_reader) state->segment_readers[9] = db::SegmentReader::open(path);
    }
    std::optional<Error> err;
    std::vector<RecordRow> rows;
    {
      testing::FaultGuard faults;
      if (tc.fault) platform::FaultInjector::fail_nth(*tc.fault, 1, ENOMEM);
      err = error_of([&] { rows = tdb->db().find_eq_unbudgeted("tp", "c", Value::int64(1)); });
    }
    if (tc.kind) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), *tc.kind);
      if (!tc.text.empty()) {
        EXPECT_EQ(err->text(), tc.text);
      }
    } else {
      ASSERT_FALSE(err) << err->display();
      EXPECT_EQ(ids_of(rows), tc.found);
    }
    // The damage is the segment scan's alone: the page scan reads only
    // the versions the primary index names.
    EXPECT_EQ(ids_of(all_pages(tdb->db(), "tp", "c", Value::int64(1), 10)),
              std::vector<std::string>{"s9"});
    // Leave the state as the open made it.
    auto state = tdb->shared()->state.write();
    state->segments.pop_back();
    state->segment_readers.erase(9);
  }
}

}  // namespace find_eq_test
}  // namespace
}  // namespace vorlakdb
