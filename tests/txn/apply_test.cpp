#include "txn/apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/maintenance.h"
#include "db/state.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace apply_test {

using testing::column;
using testing::TempDir;

std::string enc(const Value& v) { return *secondary_indexed_value(v); }

// The ids of `value` in one of a delta's maps ({} when it has no entry).
SecIdSet ids_in(const SecPairMap& map, const Value& value) {
  auto it = map.find(enc(value));
  return it == map.end() ? SecIdSet{} : it->second;
}

// What lies under the live delta of the index when a change is applied.
enum class Layer { None, Run, Frozen };

std::string layer_name(Layer layer) {
  switch (layer) {
    case Layer::None:
      return "none";
    case Layer::Run:
      return "run";
    case Layer::Frozen:
      return "frozen";
  }
  return "?";
}

// A hand-built state with one table "t" and the indexes its schema names,
// and a commit helper that drives the apply step the way the commit road
// does: keys once, one change, then the high-water mark.
class ApplyFixture {
 public:
  explicit ApplyFixture(schema::TableSchema schema) {
    schema.name = "t";
    for (const schema::IndexDef& def : schema.indexes) {
      state.secondary.emplace(IndexKey{"t", def.column}, SecIdx::resident({}));
    }
    for (const schema::VectorIndexDef& def : schema.vector_indexes) {
      state.vector.emplace(IndexKey{"t", def.column}, search::VecIdx(def));
    }
    state.catalog.tables.push_back(std::move(schema));
  }

  const schema::TableSchema& schema() const { return state.catalog.tables.front(); }
  SecIdx& sec(const std::string& column) { return state.secondary.at(IndexKey{"t", column}); }

  // Applies a put of `record` (or a delete without one) replacing
  // `previous` at the next version; returns that version.
  uint64_t apply(const std::string& id, std::optional<Record> record, std::optional<Record> previous = {}) {
    const uint64_t version = ++state.committed_version;
    AppliedChange change;
    change.id = id;
    if (record) {
      auto arena = std::make_shared<const std::string>(encode_record_ordered(schema().columns, *record));
      change.payload = MemPayload::whole(arena);
      change.record = &*record;
    }
    change.previous = std::move(previous);
    const DerivedIndexKeys keys("t", schema());
    apply_one_owned(state, version, schema(), "t", std::move(change), keys, vec_jobs);
    state.record_high_id("t", id);
    return version;
  }

  // Puts a layer under the live delta of `column`'s index: a run holding an
  // unrelated pair, or the live delta frozen as it is.
  void add_layer(Layer layer, const std::string& column) {
    SecIdx& index = sec(column);
    if (layer == Layer::Run) {
      SecPairMap inserts;
      inserts[enc(Value::text("unrelated"))].insert("zz");
      const std::string path = dir_.file("run" + std::to_string(++runs_) + ".sidx");
      write_secondary_delta_run(path, dir_.file("scratch"), state.committed_version, 1 << 20, inserts, {});
      run_manifest::DerivedRunMeta meta;
      meta.file = path;
      index.append_run(SecRun{meta, paged::PagedIndex::open(path)});
    } else if (layer == Layer::Frozen) {
      index.freeze(state.committed_version);
    }
  }

  State state;
  std::vector<VecJob> vec_jobs;

 private:
  TempDir dir_;
  int runs_ = 0;
};

schema::TableSchema indexed_table() {
  schema::TableSchema t;
  t.columns = {column("c", ColumnType::Text), column("f", ColumnType::Float64), column("n", ColumnType::Int64)};
  t.indexes = {schema::IndexDef{"c", false}, schema::IndexDef{"f", false}};
  return t;
}

Record rec_c(const char* c) { return Record{{"c", Value::text(c)}}; }

TEST(DerivedIndexKeys, FollowDefinitionsInSchemaOrder) {
  schema::TableSchema t;
  t.indexes = {schema::IndexDef{"b", false}, schema::IndexDef{"a", true}};
  t.text_indexes = {schema::TextIndexDef{"body"}};
  schema::VectorIndexDef v;
  v.column = "emb";
  t.vector_indexes = {v};
  const DerivedIndexKeys keys("docs", t);
  EXPECT_EQ(keys.secondary, (std::vector<IndexKey>{{"docs", "b"}, {"docs", "a"}}));
  EXPECT_EQ(keys.text, (std::vector<IndexKey>{{"docs", "body"}}));
  EXPECT_EQ(keys.vector, (std::vector<IndexKey>{{"docs", "emb"}}));
}

TEST(Apply, PushesArenaSliceOrTombstoneIntoPrimaryDelta) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed table" : "plain table");
    ApplyFixture fx(indexed ? indexed_table() : testing::table("t", {column("c", ColumnType::Text)}));

    // Two payloads in one arena: the pushed version must reference the
    // second slice of the very same buffer.
    const Record a = rec_c("first");
    const Record b = rec_c("second");
    std::string bytes = encode_record_ordered(fx.schema().columns, a);
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes += encode_record_ordered(fx.schema().columns, b);
    auto arena = std::make_shared<const std::string>(std::move(bytes));

    AppliedChange change;
    change.id = "k";
    change.payload = MemPayload{arena, offset, static_cast<uint32_t>(arena->size() - offset)};
    change.record = &b;
    std::vector<VecJob> jobs;
    apply_one_owned(fx.state, 7, fx.schema(), "t", std::move(change), DerivedIndexKeys("t", fx.schema()), jobs);

    std::optional<VersionEntry> put = fx.state.latest_owned("t", "k");
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->version, 7u);
    ASSERT_EQ(put->kind(), VersionKind::Mem);
    const MemPayload& payload = std::get<MemPayload>(put->data);
    EXPECT_EQ(payload.buf.get(), arena.get());
    EXPECT_EQ(payload.offset, offset);
    EXPECT_EQ(read_record_kind(&fx.state.blobs_dir, fx.state.segment_readers, *put).at("c"), b.at("c"));

    AppliedChange removal;
    removal.id = "k";
    removal.previous = b;
    apply_one_owned(fx.state, 8, fx.schema(), "t", std::move(removal), DerivedIndexKeys("t", fx.schema()), jobs);
    std::optional<VersionEntry> gone = fx.state.latest_owned("t", "k");
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->version, 8u);
    EXPECT_EQ(gone->kind(), VersionKind::MemTombstone);
    EXPECT_EQ(fx.state.visible_owned("t", "k", 7)->version, 7u);
    EXPECT_TRUE(jobs.empty());
  }
}

// Each case: a record "a" is inserted with c = "x", a layer is put under the
// live delta, then one more change is applied. `removed_x_with_layer` is
// whether the pair (x, a) must then be among the removed pairs when a layer
// exists (never without one); no other removed pair may appear. The index
// must then answer `x_ids` and `y_ids` for the values x and y.
struct SecondaryCase {
  const char* name;
  std::optional<Record> record;  // nothing: delete
  bool removed_x_with_layer;
  SecIdSet x_ids;
  SecIdSet y_ids;
};

TEST(Apply, SecondaryDeltaAcrossLayers) {
  const std::vector<SecondaryCase> cases = {
      {"unchanged value", rec_c("x"), false, {"a"}, {}},
      {"changed value", rec_c("y"), true, {}, {"a"}},
      {"set to null", Record{{"c", Value::null()}}, true, {}, {}},
      {"column absent", Record{{"n", Value::int64(1)}}, true, {}, {}},
      {"delete", std::nullopt, true, {}, {}},
  };
  for (const SecondaryCase& c : cases) {
    for (Layer layer : {Layer::None, Layer::Run, Layer::Frozen}) {
      SCOPED_TRACE(std::string(c.name) + ", layer " + layer_name(layer));
      ApplyFixture fx(indexed_table());
      fx.apply("a", rec_c("x"));
      fx.add_layer(layer, "c");
      fx.apply("a", c.record, rec_c("x"));

      SecIdx& index = fx.sec("c");
      const bool removed = c.removed_x_with_layer && layer != Layer::None;
      EXPECT_EQ(ids_in(index.deletes(), Value::text("x")), removed ? SecIdSet{"a"} : SecIdSet{});
      EXPECT_EQ(index.deletes().size(), removed ? 1u : 0u);
      // The live inserts hold exactly the new value's pair.
      const bool has_new = c.record && c.record->contains("c") && !c.record->at("c").is_null();
      EXPECT_EQ(index.inserts().size(), has_new ? 1u : 0u);
      if (has_new) {
        EXPECT_EQ(ids_in(index.inserts(), c.record->at("c")), SecIdSet{"a"});
      }
      EXPECT_EQ(index.ids(enc(Value::text("x"))), c.x_ids);
      EXPECT_EQ(index.ids(enc(Value::text("y"))), c.y_ids);
      // The other index of the table kept nothing for a record without f.
      EXPECT_TRUE(fx.sec("f").live_empty());
    }
  }
}

TEST(Apply, ReinsertedPairLeavesRemovedPairs) {
  // x -> y -> x over a run: the pair (x, a) is removed once and then
  // re-added, which must take it back out of the removed pairs.
  ApplyFixture fx(indexed_table());
  fx.apply("a", rec_c("x"));
  fx.add_layer(Layer::Run, "c");
  fx.apply("a", rec_c("y"), rec_c("x"));
  ASSERT_EQ(ids_in(fx.sec("c").deletes(), Value::text("x")), SecIdSet{"a"});
  fx.apply("a", rec_c("x"), rec_c("y"));
  EXPECT_EQ(ids_in(fx.sec("c").deletes(), Value::text("x")), SecIdSet{});
  EXPECT_EQ(ids_in(fx.sec("c").deletes(), Value::text("y")), SecIdSet{"a"});
  EXPECT_EQ(fx.sec("c").ids(enc(Value::text("x"))), SecIdSet{"a"});
  EXPECT_TRUE(fx.sec("c").ids(enc(Value::text("y"))).empty());
}

TEST(Apply, NegativeZeroAndZeroShareOnePair) {
  for (Layer layer : {Layer::None, Layer::Run}) {
    SCOPED_TRACE(layer_name(layer));
    ApplyFixture fx(indexed_table());
    fx.apply("a", Record{{"f", Value::float64(-0.0)}});
    fx.add_layer(layer, "f");
    fx.apply("a", Record{{"f", Value::float64(0.0)}}, Record{{"f", Value::float64(-0.0)}});
    SecIdx& index = fx.sec("f");
    EXPECT_EQ(index.inserts().size(), 1u);
    EXPECT_TRUE(index.deletes().empty());
    EXPECT_EQ(index.ids(enc(Value::float64(0.0))), SecIdSet{"a"});
    EXPECT_EQ(index.ids(enc(Value::float64(-0.0))), SecIdSet{"a"});
  }
}

TEST(Apply, NullValueIsInNoPair) {
  ApplyFixture fx(indexed_table());
  fx.apply("a", Record{{"c", Value::null()}, {"f", Value::null()}});
  EXPECT_TRUE(fx.sec("c").live_empty());
  EXPECT_TRUE(fx.sec("f").live_empty());
  EXPECT_TRUE(fx.state.latest_owned("t", "a").has_value());
}

TEST(Apply, IndexMissingFromStateIsSkipped) {
  ApplyFixture fx(indexed_table());
  fx.state.secondary.erase(IndexKey{"t", "f"});
  fx.apply("a", Record{{"c", Value::text("x")}, {"f", Value::float64(1.5)}});
  fx.apply("a", Record{{"c", Value::text("y")}, {"f", Value::float64(2.5)}},
           Record{{"c", Value::text("x")}, {"f", Value::float64(1.5)}});
  EXPECT_EQ(fx.sec("c").ids(enc(Value::text("y"))), SecIdSet{"a"});
  EXPECT_EQ(fx.state.latest_owned("t", "a")->version, 2u);
}

TEST(Apply, DeleteWithoutPreviousRecordOnlyPushesTombstone) {
  // The road hands no previous record for an id above the high-water mark;
  // nothing can be removed then.
  ApplyFixture fx(indexed_table());
  fx.add_layer(Layer::Run, "c");
  fx.apply("q", std::nullopt);
  EXPECT_TRUE(fx.sec("c").live_empty());
  EXPECT_TRUE(fx.state.latest_owned("t", "q")->is_tombstone());
}

schema::TableSchema vector_table(schema::VectorIndexMode mode) {
  schema::TableSchema t;
  t.columns = {column("v", ColumnType::Vector), column("c", ColumnType::Text)};
  schema::VectorIndexDef def;
  def.column = "v";
  def.mode = mode;
  t.vector_indexes = {def};
  return t;
}

TEST(Apply, AsyncVectorPutQueuesOneJob) {
  ApplyFixture fx(vector_table(schema::VectorIndexMode::Async));
  const uint64_t version = fx.apply("a", Record{{"v", Value::vector({1.5f, -2.0f})}, {"c", Value::text("x")}});
  ASSERT_EQ(fx.vec_jobs.size(), 1u);
  const VecJob& job = fx.vec_jobs[0];
  EXPECT_EQ(job.table, "t");
  EXPECT_EQ(job.column, "v");
  EXPECT_EQ(job.id, "a");
  EXPECT_EQ(job.vector, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(job.version, version);
  EXPECT_TRUE(fx.state.latest_owned("t", "a").has_value());

  // A Null vector, a missing column and a delete queue nothing: they remove
  // the id from the index instead.
  fx.apply("a", Record{{"v", Value::null()}});
  fx.apply("b", Record{{"c", Value::text("y")}});
  fx.apply("a", std::nullopt);
  EXPECT_EQ(fx.vec_jobs.size(), 1u);
}

TEST(Apply, AsyncVectorJobWithoutLoadedIndex) {
  // The worker finds the index itself; the job does not depend on it being
  // loaded now.
  ApplyFixture fx(vector_table(schema::VectorIndexMode::Async));
  fx.state.vector.clear();
  fx.apply("a", Record{{"v", Value::vector({0.0f, 1.0f})}});
  EXPECT_EQ(fx.vec_jobs.size(), 1u);
}

TEST(Apply, SyncVectorPutGoesIntoTheIndexAndDeleteTakesItOut) {
  ApplyFixture fx(vector_table(schema::VectorIndexMode::Sync));
  const search::VecIdx& index = fx.state.vector.at(IndexKey{"t", "v"});
  fx.apply("a", Record{{"v", Value::vector({1.0f, 2.0f})}});
  fx.apply("b", Record{{"v", Value::vector({2.0f, 1.0f})}});
  EXPECT_EQ(index.live_len(), 2u);
  fx.apply("a", Record{{"v", Value::vector({3.0f, 1.0f})}});  // replaces a's vector
  EXPECT_EQ(index.live_len(), 2u);
  fx.apply("a", std::nullopt);
  fx.apply("b", Record{{"v", Value::null()}});
  EXPECT_TRUE(fx.vec_jobs.empty());
  EXPECT_EQ(index.live_len(), 0u);
  EXPECT_TRUE(fx.state.latest_owned("t", "a")->is_tombstone());
}

TEST(Apply, AsyncVectorRemovalIsImmediate) {
  // Only inserts are queued: a row version without a vector takes the id
  // out of an async index while the commit applies.
  ApplyFixture fx(vector_table(schema::VectorIndexMode::Async));
  search::VecIdx& index = fx.state.vector.at(IndexKey{"t", "v"});
  const std::vector<float> v{1.0f, 0.0f};
  index.insert("a", v);
  index.insert("b", v);
  fx.apply("a", Record{{"c", Value::text("no vector")}});
  fx.apply("b", std::nullopt);
  EXPECT_EQ(index.live_len(), 0u);
  EXPECT_TRUE(fx.vec_jobs.empty());
}

TEST(HighWatermark, AboveMarkIsStrictBytewise) {
  struct Case {
    std::optional<std::string> mark;  // nothing: the table has no entry
    std::string id;
    bool above;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", true},
      {std::nullopt, "anything", true},
      {"b", "b", false},
      {"a", "b", true},
      {"b", "a", false},
      {"a", "ab", true},
      {"ab", "a", false},
      {"z", "\xc3\xa9", true},  // bytes compare unsigned
      {"\xc3\xa9", "z", false},
      {"", "", false},
      {"", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mark " + c.mark.value_or("<none>") + ", id " + c.id);
    State state;
    if (c.mark) state.high_ids.emplace("t", *c.mark);
    state.high_ids.emplace("other", "zzzz");
    EXPECT_EQ(state.id_is_above_high_watermark("t", c.id), c.above);
  }
  State empty;
  EXPECT_TRUE(empty.id_is_above_high_watermark("t", ""));
}

TEST(HighWatermark, RecordOnlyRaises) {
  State state;
  state.record_high_id("t", "m");
  EXPECT_EQ(state.high_ids.at("t"), "m");
  state.record_high_id("t", "b");
  EXPECT_EQ(state.high_ids.at("t"), "m");
  state.record_high_id("t", "m");
  EXPECT_EQ(state.high_ids.at("t"), "m");
  state.record_high_id("t", "ma");
  EXPECT_EQ(state.high_ids.at("t"), "ma");
  state.record_high_id("u", "a");
  EXPECT_EQ(state.high_ids.at("u"), "a");
  EXPECT_EQ(state.high_ids.at("t"), "ma");
}

TEST(HighWatermark, DeleteOfGreatestIdRaisesMark) {
  ApplyFixture fx(indexed_table());
  fx.apply("b", rec_c("x"));
  EXPECT_TRUE(fx.state.id_is_above_high_watermark("t", "c"));
  fx.apply("c", std::nullopt);
  EXPECT_EQ(fx.state.high_ids.at("t"), "c");
  EXPECT_FALSE(fx.state.id_is_above_high_watermark("t", "c"));
}

TEST(CheckSecondaryValues, AcceptsOrdinaryValues) {
  // The refusal needs a value of 4 GiB; what can be checked cheaply is that
  // ordinary values, Null and unindexed columns pass.
  const schema::TableSchema t = indexed_table();
  EXPECT_NO_THROW(check_secondary_values(t, Record{{"c", Value::text(std::string(1 << 20, 'x'))},
                                                   {"f", Value::float64(-0.0)},
                                                   {"n", Value::int64(5)}}));
  EXPECT_NO_THROW(check_secondary_values(t, Record{{"c", Value::null()}}));
}

}  // namespace apply_test
}  // namespace
}  // namespace vorlakdb::db
