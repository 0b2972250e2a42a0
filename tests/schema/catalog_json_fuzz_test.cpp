// Mutation fuzzing of catalog.json: byte-level and JSON-level damage goes
// through the parse and the validation an open does; a catalog that passes
// is then used the way an open uses it (every column default computed,
// every vector index built, lookups by name) and must read back unchanged
// from the text the engine writes for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jsonio/json.h"
#include "schema/schema.h"
#include "schema/schema_json.h"
#include "search/hnsw.h"
#include "support/fuzz.h"
#include "support/json_mutator.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "value/json_form.h"

namespace vorlakdb::schema {
namespace {
namespace catalog_json_fuzz_test {

using jsonio::Json;
using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::JsonMutator;

Column column(std::string name, ColumnType type, bool nullable = true) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

// Catalogs written by the engine's writer: empty, one plain table, and one
// with every column type (a default of each, in the engine's JSON form),
// every option, every kind of index and foreign keys of both actions.
std::vector<std::string> make_samples() {
  std::vector<std::string> out;
  out.push_back(catalog_to_json(Catalog{}));

  Catalog plain;
  TableSchema t;
  t.name = "t";
  t.columns = {column("a", ColumnType::Text), column("b", ColumnType::Int64, false)};
  plain.tables = {t};
  out.push_back(catalog_to_json(plain));

  TableSchema parent;
  parent.name = "parent";
  Column id = column("id", ColumnType::Int64, false);
  id.identity = true;
  Column created = column("created", ColumnType::Timestamp);
  created.default_current_timestamp = true;
  parent.columns = {id, created};
  parent.indexes = {{"id", true}};
  parent.epoch = 12;

  TableSchema all;
  all.name = "all \xc3\xa9";
  const std::pair<ColumnType, Value> defaults[] = {
      {ColumnType::Bool, Value::boolean(true)},
      {ColumnType::Int64, Value::int64(-9007199254740993)},
      {ColumnType::Float64, Value::float64(0.25)},
      {ColumnType::Text, Value::text("b")},
      {ColumnType::Blob, Value::blob(std::string("\x00\xff", 2))},
      {ColumnType::Timestamp, Value::timestamp(1700000000123456)},
      {ColumnType::Json, Value::json(Json::object({{"k", Json::array({Json::uint(1), Json()})}}))},
      {ColumnType::Vector, Value::vector({1.0f, -2.5f})},
      {ColumnType::Date, Value::date(19000)},
      {ColumnType::Time, Value::time(3600000001)},
  };
  int n = 0;
  for (const auto& [type, value] : defaults) {
    Column c = column("c" + std::to_string(n++), type);
    c.default_ = value::value_to_json(value);
    if (type == ColumnType::Vector) c.dim = 2;
    all.columns.push_back(c);
  }
  Column kind = column("kind", ColumnType::Text, false);
  kind.enum_values = std::vector<std::string>{"a", "b"};
  kind.default_ = Json::string("a");
  Column note = column("note", ColumnType::Text);
  note.max_length = 40;
  Column pid = column("pid", ColumnType::Int64);
  all.columns.push_back(kind);
  all.columns.push_back(note);
  all.columns.push_back(pid);
  all.indexes = {{"pid", false}, {"kind", false}};
  all.vector_indexes = {VectorIndexDef{"c7", VectorMetric::Dot, 8, 64, VectorIndexMode::Async, true},
                        VectorIndexDef{"c7", VectorMetric::L2}};
  all.text_indexes = {TextIndexDef{"note"}};
  all.foreign_keys = {{"pid", "parent", "id", OnDelete::Cascade}};
  Catalog full;
  full.tables = {parent, all};
  out.push_back(catalog_to_json(full));
  return out;
}

std::vector<std::string> dictionary() {
  return {"format_version", "tables", "name", "columns", "indexes", "vector_indexes", "text_indexes",
          "foreign_keys", "epoch", "type", "nullable", "dim", "max_length", "enum_values", "default",
          "default_current_timestamp", "identity", "column", "unique", "metric", "m", "ef_construction",
          "mode", "quantized", "referenced_table", "referenced_column", "on_delete", "bool", "int64",
          "float64", "text", "blob", "timestamp", "json", "vector", "date", "time", "cosine", "dot", "l2",
          "sync", "async", "restrict", "cascade", "id", "parent", "t", "a", "pid", "note", "c7", "$t", "v",
          "hex", "iso", "us", "days", "repr", "zz", "2024-13-01", "nan", "-inf"};
}

// Reads `text` as an open reads catalog.json, then uses what it accepted.
void read_catalog_text(const std::string& text) {
  const Catalog catalog = parse_catalog(text);
  catalog.validate();

  // The text the engine would write for it reads back as the same catalog.
  const std::string written = catalog_to_json(catalog);
  if (!(parse_catalog(written) == catalog)) ADD_FAILURE() << "accepted catalog does not read back: " << written;

  for (const TableSchema& table : catalog.tables) {
    (void)table.has_implicit_id();
    (void)table.identity_column();
    for (const Column& c : table.columns) {
      if (catalog.table(table.name) == nullptr || table.column(c.name) == nullptr)
        ADD_FAILURE() << "a validated name is not found";
      (void)c.default_value();
    }
    // Every vector index is built over its column, as an open over an
    // empty table does, and takes a vector of the column's dimension.
    for (const VectorIndexDef& def : table.vector_indexes) {
      search::HnswIndex graph(def);
      const Column* c = table.column(def.column);
      if (c != nullptr && c->dim.has_value() && *c->dim <= 64) {
        const std::vector<float> v(*c->dim, 0.5f);
        graph.insert("r", v);
        graph.search(v, 4);
      }
    }
  }
}

void fuzz_catalogs(uint64_t count, uint64_t seed) {
  const std::vector<std::string> samples = make_samples();
  for (const std::string& s : samples) ASSERT_NO_THROW(read_catalog_text(s)) << s;

  ByteMutator bytes(seed);
  JsonMutator json(seed + 1, dictionary());
  const FuzzOutcome out = testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = samples[bytes.rng().below(samples.size())];
        // Two inputs in three are structural edits, one a byte-level edit.
        if (i % 3 != 0) return json.mutate(sample);
        return bytes.mutate(sample, samples[bytes.rng().below(samples.size())]);
      },
      read_catalog_text);
  testing::print_fuzz_outcome("catalogs", out);
  EXPECT_EQ(out.inputs, count);
  if (count >= 1000) {
    EXPECT_GT(out.accepted, count / 50) << "too few inputs pass the parse";
    EXPECT_GT(out.refused, count / 50);
  }
}

// The file road of an open, on a share of the inputs: catalog.json in a
// directory, loaded by path.
TEST(CatalogJsonFuzz, DamagedFilesAreRefusedOrLoaded) {
  testing::TempDir dir;
  const std::string path = dir.file("catalog.json");
  const std::vector<std::string> samples = make_samples();
  JsonMutator json(7, dictionary());
  const FuzzOutcome out = testing::run_fuzz(
      testing::fuzz_inputs(testing::kFuzzInputs) / 10,
      [&](uint64_t i) { return json.mutate(samples[i % samples.size()]); },
      [&](const std::string& text) {
        testing::write_file(path, text);
        const Catalog loaded = Catalog::load(path);
        if (!(loaded == parse_catalog(text))) ADD_FAILURE() << "load and parse disagree";
      });
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

TEST(CatalogJsonFuzz, DamagedCatalogsAreRefusedOrUsable) {
  fuzz_catalogs(testing::fuzz_inputs(testing::kFuzzInputs), 31);
}

TEST(StressCatalogJsonFuzz, DamagedCatalogsAreRefusedOrUsable) {
  fuzz_catalogs(testing::fuzz_inputs(testing::kStressFuzzInputs), 32);
}

}  // namespace catalog_json_fuzz_test
}  // namespace
}  // namespace vorlakdb::schema
