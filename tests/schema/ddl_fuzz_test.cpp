// Mutation fuzzing of ddl.json, the schema-change journal an open reads:
// byte-level and JSON-level damage goes through the journal's parser; an
// intent it accepts must write back to the same intent, and is then carried
// out on a catalog's table list the way the open's recovery would.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jsonio/json.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "support/fuzz.h"
#include "support/json_mutator.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "value/json_form.h"

namespace vorlakdb::ddl {
namespace {
namespace ddl_fuzz_test {

using schema::Column;
using vorlakdb::ColumnType;
using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::JsonMutator;

// The catalog the intents are carried out on: the names they use, and an
// index of each kind on the columns they rename or drop.
std::vector<schema::TableSchema> tables() {
  schema::TableSchema t;
  t.name = "t";
  Column a;
  a.name = "a";
  Column v;
  v.name = "v";
  v.type = ColumnType::Vector;
  v.dim = 2;
  t.columns = {a, v};
  t.indexes = {{"a", false}};
  t.text_indexes = {{"a"}};
  t.vector_indexes = {schema::VectorIndexDef{"v", schema::VectorMetric::L2}};
  schema::TableSchema u = t;
  u.name = "u";
  return {t, u};
}

// Intents of every kind, written by the engine.
std::vector<std::string> make_samples() {
  Column added;
  added.name = "b";
  added.type = ColumnType::Timestamp;
  added.nullable = false;
  added.default_ = value::value_to_json(Value::timestamp(1700000000000000));
  Column vec;
  vec.name = "w";
  vec.type = ColumnType::Vector;
  vec.dim = 3;
  vec.default_ = value::value_to_json(Value::vector({1, 2, 3}));
  Column choice;
  choice.name = "k";
  choice.enum_values = std::vector<std::string>{"x", "y"};
  choice.max_length = 4;
  choice.default_ = jsonio::Json::string("x");
  std::vector<std::string> out;
  for (const DdlIntent& intent : {DdlIntent{RenameTable{"t", "t2"}}, DdlIntent{RenameColumn{"t", "a", "b"}},
                                  DdlIntent{DropColumn{"u", "v"}}, DdlIntent{AddColumn{"t", added, true}},
                                  DdlIntent{AddColumn{"u", vec, false}}, DdlIntent{AddColumn{"t", choice, false}}}) {
    out.push_back(intent.to_json());
  }
  return out;
}

std::vector<std::string> dictionary() {
  return {"op", "table", "to", "column", "not_null", "RenameTable", "RenameColumn", "DropColumn", "AddColumn",
          "name", "type", "nullable", "dim", "max_length", "enum_values", "default",
          "default_current_timestamp", "identity", "text", "int64", "vector", "timestamp", "json", "t", "u",
          "a", "v", "id", "$t", "v", "iso", "us"};
}

// Reads `text` as an open reads the journal, then carries the intent out.
void read_intent_text(const std::string& text) {
  const DdlIntent intent = DdlIntent::parse(text);
  if (!(DdlIntent::parse(intent.to_json()) == intent)) ADD_FAILURE() << "accepted intent does not read back";
  (void)intent.describe();

  std::vector<schema::TableSchema> catalog = tables();
  if (const auto* add = std::get_if<AddColumn>(&intent.op)) {
    // The change refuses a column that does not validate; a refusal is an
    // Error like any other.
    try {
      add->column.validate();
      (void)add->column.default_value();
    } catch (const Error&) {
    }
  }
  if (const std::optional<Rewrite> rewrite = Rewrite::for_intent(intent)) {
    for (const std::string stored : {"t", "u", "t2", "zz", ""}) (void)rewrite->output_table(stored, catalog);
    rewrite->apply_to_catalog(catalog);
  }
}

void fuzz_intents(uint64_t count, uint64_t seed) {
  const std::vector<std::string> samples = make_samples();
  for (const std::string& s : samples) ASSERT_NO_THROW(read_intent_text(s)) << s;

  ByteMutator bytes(seed);
  JsonMutator json(seed + 1, dictionary());
  const FuzzOutcome out = testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = samples[bytes.rng().below(samples.size())];
        if (i % 3 != 0) return json.mutate(sample);
        return bytes.mutate(sample, samples[bytes.rng().below(samples.size())]);
      },
      read_intent_text);
  testing::print_fuzz_outcome("journals", out);
  EXPECT_EQ(out.inputs, count);
  if (count >= 1000) {
    EXPECT_GT(out.accepted, count / 50) << "too few inputs pass the parse";
    EXPECT_GT(out.refused, count / 50);
  }
}

// The file road of an open: ddl.json in the database directory.
TEST(DdlJsonFuzz, DamagedJournalFilesAreRefusedOrLoaded) {
  testing::TempDir dir;
  const std::vector<std::string> samples = make_samples();
  JsonMutator json(9, dictionary());
  const FuzzOutcome out = testing::run_fuzz(
      testing::fuzz_inputs(testing::kFuzzInputs) / 10,
      [&](uint64_t i) { return json.mutate(samples[i % samples.size()]); },
      [&](const std::string& text) {
        testing::write_file(dir.file(std::string(kDdlFileName)), text);
        const std::optional<DdlIntent> loaded = DdlIntent::load(dir.path());
        if (!loaded || !(*loaded == DdlIntent::parse(text))) ADD_FAILURE() << "load and parse disagree";
      });
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

TEST(DdlJsonFuzz, DamagedJournalsAreRefusedOrCarriedOut) {
  fuzz_intents(testing::fuzz_inputs(testing::kFuzzInputs), 41);
}

TEST(StressDdlJsonFuzz, DamagedJournalsAreRefusedOrCarriedOut) {
  fuzz_intents(testing::fuzz_inputs(testing::kStressFuzzInputs), 42);
}

}  // namespace ddl_fuzz_test
}  // namespace
}  // namespace vorlakdb::ddl
