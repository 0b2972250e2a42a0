/*
 * Tests the schema model: lookups on Catalog and TableSchema, implicit ids, field-by-field
 * equality and deep copies, and then the checks in Column::validate, Column::default_value,
 * TableSchema::validate and Catalog::validate. Most tests are tables of cases, each building or
 * changing a small schema; a loop runs the call through error_of and compares the error kind and
 * its exact text. Column and table rules raise InvalidArgument or SchemaViolation.
 * Catalog::validate raises Corrupt for every rule, and wraps a table's error together with that
 * error's own kind. The last test pins the lower-case names of the enumerations.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jsonio/json.h"
#include "support/helpers.h"
#include "util/error.h"

namespace vorlakdb::schema {
namespace {
namespace schema_test {

using jsonio::Json;

// Parses text through the shared test helper, so defaults keep their number kinds (1 stays an
// integer, 1.0 a float) as written.
Json json(std::string_view text) { return testing::parse_json(text); }

Column make_column(std::string name, ColumnType type, bool nullable = true) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

// A NOT NULL int64 column flagged identity: the only identity shape that Column::validate accepts,
// as the cases below show.
Column identity_column(std::string name) {
  Column c = make_column(std::move(name), ColumnType::Int64, /*nullable=*/false);
  c.identity = true;
  return c;
}

// Runs `fn` and returns the error it throws, or nothing when it succeeds.
using testing::error_of;

// ---------------------------------------------------------------------------
// Model: lookups, implicit id, equality, copies

TEST(SchemaModel, LookupsAreExactAndReturnTheFirstMatch) {
  // A repeated column name and a repeated table name would fail validation, but lookups do not
  // validate and must still answer.
  Catalog catalog;
  TableSchema users;
  users.name = "users";
  users.columns = {make_column("name", ColumnType::Text), make_column("name", ColumnType::Int64)};
  TableSchema second = users;
  second.epoch = 9;
  catalog.tables = {users, second};

  ASSERT_NE(catalog.table("users"), nullptr);
  // Both tables are named users; the first has epoch 0 and the second epoch 9, so 0 shows the
  // first match is returned.
  EXPECT_EQ(catalog.table("users")->epoch, 0u) << "the first table of a repeated name wins";
  EXPECT_EQ(catalog.table("Users"), nullptr);
  EXPECT_EQ(catalog.table("user"), nullptr);
  EXPECT_EQ(Catalog().table("users"), nullptr);

  const TableSchema& t = *catalog.table("users");
  ASSERT_NE(t.column("name"), nullptr);
  EXPECT_EQ(t.column("name")->type, ColumnType::Text);
  EXPECT_EQ(t.column("NAME"), nullptr);
  EXPECT_EQ(TableSchema().column("name"), nullptr);

  // The mutable lookup gives the stored element.
  catalog.table("users")->column("name")->nullable = false;
  EXPECT_FALSE(catalog.tables[0].columns[0].nullable);
}

// has_implicit_id is true unless some column is named exactly "id"; the match is case-sensitive.
TEST(SchemaModel, ImplicitIdDependsOnAColumnNamedExactlyId) {
  TableSchema t;
  t.name = "t";
  EXPECT_TRUE(t.has_implicit_id()) << "no columns";
  t.columns = {make_column("ID", ColumnType::Text)};
  EXPECT_TRUE(t.has_implicit_id()) << "upper-case ID is an ordinary column";
  t.columns.push_back(identity_column("id"));
  EXPECT_FALSE(t.has_implicit_id());
}

// Gives every optional field a value other than its default, so each single-field change below has
// something to differ from.
TableSchema rich_table() {
  TableSchema t;
  t.name = "t";
  Column a = make_column("a", ColumnType::Text);
  a.max_length = 10;
  a.enum_values = std::vector<std::string>{"x", "y"};
  a.default_ = json(R"({"k": [1, 2.5]})");
  t.columns = {a, identity_column("id")};
  t.indexes = {{"a", false}, {"id", true}};
  // Fields in order: column, metric, m = 8, ef_construction = 100, mode and quantized, matching
  // the "vector m" and "vector ef" changes below.
  t.vector_indexes = {VectorIndexDef{"v", VectorMetric::L2, 8, 100, VectorIndexMode::Async, true}};
  t.text_indexes = {TextIndexDef{"a"}};
  t.foreign_keys = {ForeignKeyDef{"a", "p", "id", OnDelete::Cascade}};
  t.epoch = 3;
  return t;
}

// Each change alters one field of a copy, and the copy must then compare unequal. JSON defaults
// compare by number kind, so integer 1 differs from 1.0 even when nested, and an empty enum list
// differs from no enum list.
TEST(SchemaModel, EqualityComparesEveryFieldInOrder) {
  const TableSchema base = rich_table();
  EXPECT_EQ(base, rich_table());

  struct Change {
    const char* label;
    std::function<void(TableSchema&)> apply;
  };
  const Change changes[] = {
      {"epoch", [](TableSchema& t) { t.epoch = 4; }},
      {"name", [](TableSchema& t) { t.name = "T"; }},
      {"index order", [](TableSchema& t) { std::swap(t.indexes[0], t.indexes[1]); }},
      {"index uniqueness", [](TableSchema& t) { t.indexes[0].unique = true; }},
      {"default 1 vs 1.0", [](TableSchema& t) { t.columns[0].default_ = Json::uint(1); }},
      {"nested default number kind",
       [](TableSchema& t) { t.columns[0].default_ = json(R"({"k": [1.0, 2.5]})"); }},
      {"default removed", [](TableSchema& t) { t.columns[0].default_.reset(); }},
      {"enum order",
       [](TableSchema& t) {
         t.columns[0].enum_values = std::vector<std::string>{"y", "x"};
       }},
      {"empty vs absent enum", [](TableSchema& t) { t.columns[0].enum_values = std::vector<std::string>{}; }},
      {"max_length", [](TableSchema& t) { t.columns[0].max_length.reset(); }},
      {"vector metric", [](TableSchema& t) { t.vector_indexes[0].metric = VectorMetric::Dot; }},
      {"vector m", [](TableSchema& t) { t.vector_indexes[0].m = 9; }},
      {"vector ef", [](TableSchema& t) { t.vector_indexes[0].ef_construction = 101; }},
      {"vector mode", [](TableSchema& t) { t.vector_indexes[0].mode = VectorIndexMode::Sync; }},
      {"vector quantized", [](TableSchema& t) { t.vector_indexes[0].quantized = false; }},
      {"text index", [](TableSchema& t) { t.text_indexes[0].column = "b"; }},
      {"on delete", [](TableSchema& t) { t.foreign_keys[0].on_delete = OnDelete::Restrict; }},
      {"referenced column", [](TableSchema& t) { t.foreign_keys[0].referenced_column = "x"; }},
      {"identity flag", [](TableSchema& t) { t.columns[1].identity = false; }},
  };
  for (const Change& c : changes) {
    TableSchema changed = base;
    c.apply(changed);
    EXPECT_NE(changed, base) << c.label;
  }

  // Object members compare as a map, whatever their written order.
  TableSchema reordered = base;
  // The same text parsed again gives a separate Json value that must still compare equal, so
  // equality compares content.
  reordered.columns[0].default_ = json(R"({"k": [1, 2.5]})");
  EXPECT_EQ(reordered, base);
  Column x = make_column("x", ColumnType::Json);
  Column y = x;
  x.default_ = json(R"({"a": 1, "b": 2})");
  y.default_ = json(R"({"b": 2, "a": 1})");
  EXPECT_EQ(x, y);
}

// Changing the copy's nested enum vector and its default object must leave the source equal to a
// fresh rich_table, so a copy shares no storage with its source.
TEST(SchemaModel, CopiesShareNothing) {
  const TableSchema source = rich_table();
  TableSchema copy = source;
  copy.columns[0].name = "renamed";
  copy.columns[0].enum_values->push_back("z");
  copy.columns[0].default_->set("k", Json::string("changed"));
  copy.indexes.push_back({"b", true});
  EXPECT_EQ(source, rich_table());
  EXPECT_EQ(source.columns[0].name, "a");

  Catalog catalog;
  catalog.tables = {source};
  Catalog catalog_copy = catalog;
  catalog_copy.tables[0].name = "u";
  EXPECT_EQ(catalog.tables[0].name, "t");
}

// ---------------------------------------------------------------------------
// Column::validate

struct ColumnCase {
  const char* label;
  std::function<Column()> make;
  std::optional<ErrorKind> kind;  // nullopt: valid
  std::string text;
};

// Takes the column by value and changes only that copy, so the shared base columns stay untouched
// across cases.
Column with(Column c, const std::function<void(Column&)>& change) {
  change(c);
  return c;
}

// A case with kind nullopt must validate cleanly. Name and dimension rules and value conversion
// raise InvalidArgument, and constraint rules raise SchemaViolation. Names are limited to 65535
// bytes, and "id" is reserved for identity columns only in exact case.
TEST(ColumnValidate, EveryRuleHasItsKindAndText) {
  const Column text = make_column("c", ColumnType::Text);
  const Column vec = make_column("v", ColumnType::Vector);
  const Column ts = make_column("ts", ColumnType::Timestamp);
  const auto IA = ErrorKind::InvalidArgument;
  const auto SV = ErrorKind::SchemaViolation;
  const ColumnCase cases[] = {
      {"empty name", [&] { return with(text, [](Column& c) { c.name = ""; }); }, IA,
       "column name must not be empty"},
      {"65536-byte name", [&] { return with(text, [](Column& c) { c.name = std::string(65536, 'n'); }); }, IA,
       "column name exceeds the 65535-byte storage limit"},
      {"65535-byte name", [&] { return with(text, [](Column& c) { c.name = std::string(65535, 'n'); }); },
       std::nullopt, ""},
      {"id without identity", [&] { return with(text, [](Column& c) { c.name = "id"; }); }, IA,
       "column name 'id' is reserved unless it is an identity column"},
      {"ID is ordinary", [&] { return with(text, [](Column& c) { c.name = "ID"; }); }, std::nullopt, ""},
      {"identity named id", [&] { return identity_column("id"); }, std::nullopt, ""},
      {"vector without dim", [&] { return vec; }, IA, "vector column 'v' needs a dimension >= 1"},
      {"vector dim 0", [&] { return with(vec, [](Column& c) { c.dim = 0; }); }, IA,
       "vector column 'v' needs a dimension >= 1"},
      {"vector dim 1", [&] { return with(vec, [](Column& c) { c.dim = 1; }); }, std::nullopt, ""},
      {"text with dim", [&] { return with(text, [](Column& c) { c.dim = 3; }); }, IA,
       "column 'c' is not a vector; it cannot have a dimension"},
      {"varchar 0", [&] { return with(text, [](Column& c) { c.max_length = 0; }); }, SV,
       "varchar constraint on 'c' requires text and a length >= 1"},
      {"varchar on int64",
       [&] { return with(make_column("n", ColumnType::Int64), [](Column& c) { c.max_length = 5; }); }, SV,
       "varchar constraint on 'n' requires text and a length >= 1"},
      {"empty enum",
       [&] { return with(text, [](Column& c) { c.enum_values = std::vector<std::string>{}; }); }, SV,
       "enum constraint on 'c' requires text and at least one value"},
      {"enum on bool",
       [&] {
         return with(make_column("b", ColumnType::Bool),
                     [](Column& c) { c.enum_values = std::vector<std::string>{"x"}; });
       },
       SV, "enum constraint on 'b' requires text and at least one value"},
      {"duplicate enum value",
       [&] { return with(text, [](Column& c) {
               c.enum_values = std::vector<std::string>{"a", "b", "a"};
             }); },
       SV, "enum constraint on 'c' contains duplicate value 'a'"},
      {"enum values differ by case",
       [&] { return with(text, [](Column& c) {
               c.enum_values = std::vector<std::string>{"a", "A"};
             }); },
       std::nullopt, ""},
      {"identity of type text with an enum",
       [&] {
         // One enum value on a text column is a valid enum, so the identity type rule is the only
         // one this case breaks.
         return with(identity_column("k"), [](Column& c) {
           c.type = ColumnType::Text;
           c.enum_values = std::vector<std::string>{"a"};
         });
       },
       SV, "identity column 'k' must have type int"},
      {"nullable identity", [&] { return with(identity_column("k"), [](Column& c) { c.nullable = true; }); },
       SV, "identity column 'k' must be NOT NULL"},
      {"identity with default",
       [&] { return with(identity_column("k"), [](Column& c) { c.default_ = Json::uint(1); }); }, SV,
       "identity column 'k' cannot also have DEFAULT"},
      {"identity with CURRENT_TIMESTAMP",
       [&] { return with(identity_column("k"), [](Column& c) { c.default_current_timestamp = true; }); }, SV,
       "identity column 'k' cannot also have DEFAULT"},
      {"CURRENT_TIMESTAMP on text",
       [&] { return with(text, [](Column& c) { c.default_current_timestamp = true; }); }, SV,
       "CURRENT_TIMESTAMP default on 'c' requires a timestamp column"},
      {"two defaults",
       [&] {
         // CURRENT_TIMESTAMP on a timestamp column is allowed alone, but an explicit default as
         // well counts as two defaults.
         return with(ts, [](Column& c) {
           c.default_current_timestamp = true;
           c.default_ = Json::uint(0);
         });
       },
       SV, "column 'ts' cannot have two defaults"},
      {"CURRENT_TIMESTAMP alone",
       [&] { return with(ts, [](Column& c) { c.default_current_timestamp = true; }); }, std::nullopt, ""},
      {"NOT NULL with null default",
       [&] {
         // Json() is JSON null; a NOT NULL column refuses it as a default, and the next case shows
         // a nullable column accepts it.
         return with(text, [](Column& c) {
           c.nullable = false;
           c.default_ = Json();
         });
       },
       SV, "column 'c' is NOT NULL; its default cannot be NULL"},
      {"nullable with null default", [&] { return with(text, [](Column& c) { c.default_ = Json(); }); },
       std::nullopt, ""},
      {"default of the wrong type",
       [&] {
         // The default goes through the same conversion as default_value, so the error is that
         // conversion's InvalidArgument text.
         return with(make_column("n", ColumnType::Int64), [](Column& c) { c.default_ = Json::string("x"); });
       },
       IA, "value \"x\" is not valid for a int64 column"},
      {"default over varchar",
       [&] {
         // "abcde" is 5 characters, over the limit of 3.
         return with(text, [](Column& c) {
           c.max_length = 3;
           c.default_ = Json::string("abcde");
         });
       },
       SV, "default for column 'c' exceeds varchar(3)"},
      {"varchar counts characters, not bytes",
       [&] {
         return with(text, [](Column& c) {
           c.max_length = 2;
           c.default_ = Json::string("\xC3\xA9x");  // "éx": 3 bytes, 2 characters
         });
       },
       std::nullopt, ""},
      {"default outside the enum",
       [&] {
         return with(text, [](Column& c) {
           c.enum_values = std::vector<std::string>{"a", "b"};
           c.default_ = Json::string("c");
         });
       },
       SV, "default for column 'c' is not an allowed enum value"},
      {"enum default compared byte for byte",
       [&] {
         // "B" fits varchar(5), so only the enum check fails: enum values match byte for byte, and
         // "B" is not "b".
         return with(text, [](Column& c) {
           c.max_length = 5;
           c.enum_values = std::vector<std::string>{"a", "b"};
           c.default_ = Json::string("B");
         });
       },
       SV, "default for column 'c' is not an allowed enum value"},
      {"enum default allowed",
       [&] {
         return with(text, [](Column& c) {
           c.enum_values = std::vector<std::string>{"a", "b"};
           c.default_ = Json::string("b");
         });
       },
       std::nullopt, ""},
      {"vector default of the wrong dimension",
       [&] {
         // The column asks for 3 elements and the default has 2, so the dimension check fails with
         // SchemaViolation.
         return with(vec, [](Column& c) {
           c.dim = 3;
           c.default_ = json("[1, 2]");
         });
       },
       SV, "default for column 'v' has dimension 2, expected 3"},
      {"vector default beyond float32",
       [&] {
         // 1e39 is larger than the largest float32 (about 3.4e38), so the element cannot convert;
         // the message shows the default re-dumped in compact form.
         return with(vec, [](Column& c) {
           c.dim = 3;
           c.default_ = json("[1e39, 0, 0]");
         });
       },
       IA, "value [1e39,0,0] is not valid for a vector column"},
      {"vector default of the right dimension",
       [&] {
         return with(vec, [](Column& c) {
           c.dim = 2;
           c.default_ = json("[1, 0.5]");
         });
       },
       std::nullopt, ""},
  };
  for (const ColumnCase& c : cases) {
    const Column column = c.make();
    // The column is built and validated as a const value, so validate must work without changing
    // it.
    std::optional<Error> err = error_of([&] { column.validate(); });
    if (!c.kind.has_value()) {
      EXPECT_FALSE(err.has_value()) << c.label << ": " << (err ? err->display() : "");
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.label;
    EXPECT_EQ(err->kind(), *c.kind) << c.label << ": " << err->display();
    EXPECT_EQ(err->text(), c.text) << c.label;
  }
}

// Validating a CURRENT_TIMESTAMP column must leave it equal to its copy; the clock is read only
// when default_value is called.
TEST(ColumnValidate, ValidationReadsNoClockAndChangesNothing) {
  Column c = make_column("ts", ColumnType::Timestamp, /*nullable=*/false);
  c.default_current_timestamp = true;
  const Column before = c;
  c.validate();
  EXPECT_EQ(c, before);
}

// ---------------------------------------------------------------------------
// Column::default_value

struct DefaultCase {
  ColumnType type;
  const char* json_default;
  std::optional<Value> expected;  // nullopt: "value ... is not valid" error
};

// A case with expected nullopt must fail with InvalidArgument and the text "value <compact JSON>
// is not valid for a <type> column". Bool accepts only JSON booleans, not 1. Int64 accepts exactly
// -2^63 through 2^63-1 and also the tagged {"$t": "int64"} object whose "v" is a string; it
// refuses 1.5 and "5". Float64 accepts integers.
TEST(ColumnDefault, ConvertsEveryColumnTypeByItsTable) {
  // Blob is a hex string of even length in either case, so "0A0" fails. Timestamps are
  // microseconds: one second is 1000000. Dates are days from the epoch and must fit in 32 bits, so
  // 2147483648 fails. Times are microseconds within one day, 0 through 86399999999, so 86400000000
  // and -1 fail.
  const DefaultCase cases[] = {
      {ColumnType::Bool, "true", Value::boolean(true)},
      {ColumnType::Bool, "1", std::nullopt},
      {ColumnType::Int64, "-9223372036854775808", Value::int64(INT64_MIN)},
      {ColumnType::Int64, "9223372036854775807", Value::int64(INT64_MAX)},
      {ColumnType::Int64, "9223372036854775808", std::nullopt},
      {ColumnType::Int64, "1.5", std::nullopt},
      {ColumnType::Int64, "\"5\"", std::nullopt},
      {ColumnType::Int64, R"({"$t": "int64", "v": "9223372036854775807"})", Value::int64(INT64_MAX)},
      {ColumnType::Float64, "3", Value::float64(3.0)},
      {ColumnType::Float64, "-0.25", Value::float64(-0.25)},
      {ColumnType::Text, "\"h\\u00e9\"", Value::text("h\xC3\xA9")},
      {ColumnType::Text, "5", std::nullopt},
      {ColumnType::Blob, "\"0A0b\"", Value::blob("\x0a\x0b")},
      {ColumnType::Blob, "\"\"", Value::blob("")},
      {ColumnType::Blob, "\"0A0\"", std::nullopt},
      {ColumnType::Blob, "\"zz\"", std::nullopt},
      {ColumnType::Blob, "{}", std::nullopt},
      {ColumnType::Timestamp, "0", Value::timestamp(0)},
      {ColumnType::Timestamp, "-1", Value::timestamp(-1)},
      {ColumnType::Timestamp, "\"1970-01-01 00:00:01ZZ\"", Value::timestamp(1000000)},
      {ColumnType::Timestamp, "\"1970-01-01 00:00:01\"", Value::timestamp(1000000)},
      {ColumnType::Timestamp, "\"yesterday\"", std::nullopt},
      {ColumnType::Json, "\"s\"", Value::json(Json::string("s"))},
      {ColumnType::Json, R"({"a": [1]})", Value::json(Json::object({{"a", Json::array({Json::uint(1)})}}))},
      {ColumnType::Vector, "[1, 0.5]", Value::vector({1.0f, 0.5f})},
      {ColumnType::Vector, "[]", Value::vector({})},
      {ColumnType::Vector, "[1, \"x\"]", std::nullopt},
      {ColumnType::Date, "-1", Value::date(-1)},
      {ColumnType::Date, "2147483648", std::nullopt},
      {ColumnType::Date, "\"1970-01-02\"", Value::date(1)},
      {ColumnType::Date, "\"1970-13-01\"", std::nullopt},
      {ColumnType::Time, "86399999999", Value::time(86399999999)},
      {ColumnType::Time, "86400000000", std::nullopt},
      {ColumnType::Time, "-1", std::nullopt},
      {ColumnType::Time, "\"00:00:01\"", Value::time(1000000)},
  };
  for (const DefaultCase& c : cases) {
    Column column = make_column("c", c.type);
    column.default_ = json(c.json_default);
    // The label names the type and the raw default, so a failing case is easy to find in the
    // output.
    const std::string label = std::string(column_type_name(c.type)) + " " + c.json_default;
    std::optional<Error> err;
    Value got;
    // got keeps its default value if default_value throws, so the debug output below stays
    // printable.
    err = error_of([&] { got = column.default_value(); });
    if (c.expected.has_value()) {
      ASSERT_FALSE(err.has_value()) << label << ": " << err->display();
      EXPECT_EQ(got, *c.expected) << label << ": got " << got.debug();
      continue;
    }
    ASSERT_TRUE(err.has_value()) << label << ": got " << got.debug();
    EXPECT_EQ(err->kind(), ErrorKind::InvalidArgument) << label;
    // The expected text uses the parsed default dumped again, not the case text, so its spacing is
    // the dumper's compact form.
    EXPECT_EQ(err->text(), "value " + column.default_->dump() + " is not valid for a " +
                               std::string(column_type_name(c.type)) + " column")
        << label;
  }
}

// For every column type index 0 through kColumnTypeCount - 1, both an absent default and JSON null
// give a null Value.
TEST(ColumnDefault, AbsentOrNullDefaultIsNull) {
  for (int t = 0; t < kColumnTypeCount; ++t) {
    Column column = make_column("c", static_cast<ColumnType>(t));
    EXPECT_TRUE(column.default_value().is_null());
    column.default_ = Json();
    EXPECT_TRUE(column.default_value().is_null());
  }
}

// An error from decoding a tagged value is passed on with its own text, not replaced by the "is
// not valid" message.
TEST(ColumnDefault, TaggedValueErrorsPassThroughUnchanged) {
  Column column = make_column("c", ColumnType::Int64);
  column.default_ = json(R"({"$t": "nope"})");
  std::optional<Error> err = error_of([&] { column.default_value(); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(err->text(), "unknown value tag 'nope'");
}

// CURRENT_TIMESTAMP takes priority over default_, which is never converted even though it is
// invalid; the result must lie between two clock readings in microseconds.
TEST(ColumnDefault, CurrentTimestampReadsTheClockWhateverTheDefault) {
  using namespace std::chrono;
  Column column = make_column("ts", ColumnType::Timestamp);
  column.default_current_timestamp = true;
  column.default_ = Json::string("not even a timestamp");
  const int64_t before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const Value got = column.default_value();
  const int64_t after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(got.tag(), Value::Tag::Timestamp);
  EXPECT_GE(got.as_timestamp(), before);
  EXPECT_LE(got.as_timestamp(), after);
}

// timestamp_micros drops any part below a microsecond: 1,000,001,999 ns becomes 1,000,001 µs. Any
// time before the epoch, even by 1000 ns, raises SchemaViolation.
TEST(ColumnDefault, ClockReadingsTruncateToMicrosecondsAndRefuseTimesBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_micros(epoch), 0);
  EXPECT_EQ(timestamp_micros(epoch + duration_cast<system_clock::duration>(nanoseconds(1'000'001'999))),
            1'000'001);
  std::optional<Error> err =
      error_of([&] { timestamp_micros(epoch - duration_cast<system_clock::duration>(nanoseconds(1000))); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::SchemaViolation);
  EXPECT_EQ(err->text(), "system clock is before Unix epoch");
}

// ---------------------------------------------------------------------------
// TableSchema::validate

struct TableCase {
  const char* label;
  std::function<void(TableSchema&)> change;
  std::optional<ErrorKind> kind;
  std::string text;
};

// Each change is applied to a fresh table t(a text, b int64), which is valid as it stands, and a
// table with no columns is valid too. Control characters in a table name are refused, including
// DEL and U+0085, while U+00A0 and U+0100 pass. The column count is checked before any column, so
// 65536 columns with empty names report the count, not the empty name. Errors from
// Column::validate come through unchanged.
TEST(TableValidate, EveryRuleHasItsKindAndText) {
  const auto IA = ErrorKind::InvalidArgument;
  const auto SV = ErrorKind::SchemaViolation;
  const TableCase cases[] = {
      {"valid", [](TableSchema&) {}, std::nullopt, ""},
      {"no columns", [](TableSchema& t) { t.columns.clear(); }, std::nullopt, ""},
      {"empty name", [](TableSchema& t) { t.name = ""; }, IA, "table name must not be empty"},
      {"65536-byte name", [](TableSchema& t) { t.name = std::string(65536, 't'); }, IA,
       "table name exceeds the 65535-byte storage limit"},
      {"tab in name", [](TableSchema& t) { t.name = "a\tb"; }, IA,
       "table name must not contain control characters"},
      {"DEL in name", [](TableSchema& t) { t.name = "a\x7f"; }, IA,
       "table name must not contain control characters"},
      {"U+0085 in name", [](TableSchema& t) { t.name = "a\xC2\x85"; }, IA,
       "table name must not contain control characters"},
      {"U+00A0 in name", [](TableSchema& t) { t.name = "a\xC2\xA0"; }, std::nullopt, ""},
      {"U+0100 in name", [](TableSchema& t) { t.name = "\xC4\x80"; }, std::nullopt, ""},
      {"65536 columns, checked before any column",
       [](TableSchema& t) { t.columns.assign(65536, make_column("", ColumnType::Text)); }, IA,
       "table 't' has more than 65535 columns"},
      {"column error unchanged", [](TableSchema& t) { t.columns[1].name = "id"; }, IA,
       "column name 'id' is reserved unless it is an identity column"},
      {"duplicate column name", [](TableSchema& t) { t.columns[1].name = "a"; }, IA,
       "duplicate column name 'a'"},
      {"names differ by case", [](TableSchema& t) { t.columns[1].name = "A"; }, std::nullopt, ""},
      {"two identity columns",
       [](TableSchema& t) {
         // Each identity column is valid alone; only having two of them in one table fails.
         t.columns = {identity_column("x"), identity_column("y")};
       },
       SV, "table 't' can have at most one identity column"},
      {"foreign key on an unknown column",
       [](TableSchema& t) {
         // The key's own column must exist in this table; the referenced table p is looked up only
         // by Catalog::validate.
         t.foreign_keys = {{"zz", "p", "id", OnDelete::Restrict}};
       },
       SV, "foreign key uses unknown column 't.zz'"},
      {"two foreign keys on one column",
       [](TableSchema& t) {
         // Two foreign keys on column a are refused even though they point to different tables.
         t.foreign_keys = {{"a", "p", "id", OnDelete::Restrict}, {"a", "q", "id", OnDelete::Cascade}};
       },
       SV, "column 't.a' has more than one foreign key"},
      {"index definitions are not examined",
       [](TableSchema& t) {
         // Indexes naming columns that do not exist still pass here; only Catalog::validate looks
         // at indexes, and then only for identity and foreign-key needs.
         t.indexes = {{"nowhere", true}};
         t.text_indexes = {{"nowhere"}};
         t.vector_indexes = {VectorIndexDef{"nowhere"}};
       },
       std::nullopt, ""},
  };
  for (const TableCase& c : cases) {
    TableSchema table;
    table.name = "t";
    table.columns = {make_column("a", ColumnType::Text), make_column("b", ColumnType::Int64)};
    c.change(table);
    std::optional<Error> err = error_of([&] { table.validate(); });
    if (!c.kind.has_value()) {
      EXPECT_FALSE(err.has_value()) << c.label << ": " << (err ? err->display() : "");
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.label;
    EXPECT_EQ(err->kind(), *c.kind) << c.label << ": " << err->display();
    EXPECT_EQ(err->text(), c.text) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Catalog::validate

// Parent "p" with an identity column named "id" (uniquely indexed) and a text
// column "code"; child "c" with an indexed int64 column "pid" and text column
// "pcode".
Catalog fk_catalog() {
  TableSchema p;
  p.name = "p";
  p.columns = {identity_column("id"), make_column("code", ColumnType::Text)};
  p.indexes = {{"id", true}, {"code", true}};
  TableSchema c;
  c.name = "c";
  c.columns = {make_column("pid", ColumnType::Int64), make_column("pcode", ColumnType::Text)};
  c.indexes = {{"pid", false}, {"pcode", false}};
  // pid is int64 like the identity p.id, p.id has a unique index and pid has an index, so this key
  // meets every foreign-key rule and each case below breaks or relaxes one of them.
  c.foreign_keys = {{"pid", "p", "id", OnDelete::Cascade}};
  Catalog catalog;
  catalog.tables = {p, c};
  return catalog;
}

struct CatalogCase {
  const char* label;
  std::function<void(Catalog&)> change;
  // An empty display string means the catalog must validate cleanly.
  std::string display;  // empty: valid
};

// Every catalog error is Corrupt. A table error is shown as "invalid catalog table '<name>': "
// followed by the table error's own kind and text. format_version must be 2. Each table's own
// rules and then its identity-index rule are checked before its name is compared with earlier
// tables, so a bad duplicate reports its own error first.
TEST(CatalogValidate, EveryRuleIsCorruptWithItsText) {
  // Foreign keys are resolved against the whole catalog, so the parent may come after the child.
  // The referenced column must exist, have the child column's type and carry a unique index, and
  // the child column needs some index, unique or not.
  const CatalogCase cases[] = {
      {"valid", [](Catalog&) {}, ""},
      {"empty catalog", [](Catalog& k) { k.tables.clear(); }, ""},
      {"format 3", [](Catalog& k) { k.format_version = 3; },
       "corrupt database: unsupported format_version 3 (expected 2)"},
      {"table error wrapped with its kind", [](Catalog& k) { k.tables[1].columns[1].name = "pid"; },
       "corrupt database: invalid catalog table 'c': invalid argument: duplicate column name 'pid'"},
      {"schema violation wrapped", [](Catalog& k) { k.tables[1].columns[1].max_length = 0; },
       "corrupt database: invalid catalog table 'c': schema violation: varchar constraint on 'pcode' "
       "requires "
       "text and a length >= 1"},
      {"identity without index", [](Catalog& k) { k.tables[0].indexes.erase(k.tables[0].indexes.begin()); },
       "corrupt database: identity p.id is missing its unique index"},
      {"identity with a non-unique index", [](Catalog& k) { k.tables[0].indexes[0].unique = false; },
       "corrupt database: identity p.id is missing its unique index"},
      {"duplicate table", [](Catalog& k) { k.tables.push_back(k.tables[0]); },
       "corrupt database: catalog contains duplicate table 'p'"},
      {"duplicate table checked after its own identity rule",
       [](Catalog& k) {
         // The appended copy of p has no indexes, so its identity rule fails before the
         // duplicate-name check reaches it.
         k.tables.push_back(k.tables[0]);
         k.tables.back().indexes.clear();
       },
       "corrupt database: identity p.id is missing its unique index"},
      {"duplicate table checked after its own table rules",
       [](Catalog& k) {
         // The appended copy gains a second "code" column, so its table rules fail before the
         // duplicate name is seen.
         k.tables.push_back(k.tables[0]);
         k.tables.back().columns.push_back(make_column("code", ColumnType::Text));
       },
       "corrupt database: invalid catalog table 'p': invalid argument: duplicate column name 'code'"},
      {"referenced table missing", [](Catalog& k) { k.tables[1].foreign_keys[0].referenced_table = "P"; },
       "corrupt database: invalid foreign key c.pid -> P.id"},
      {"referenced table defined later", [](Catalog& k) { std::swap(k.tables[0], k.tables[1]); }, ""},
      {"referenced column missing",
       [](Catalog& k) { k.tables[1].foreign_keys[0].referenced_column = "nope"; },
       "corrupt database: invalid foreign key c.pid -> p.nope"},
      {"child type differs",
       [](Catalog& k) {
         // pid is int64 and p.code is text, so the types differ even though code is uniquely
         // indexed.
         k.tables[1].foreign_keys[0] = {"pid", "p", "code", OnDelete::Restrict};
       },
       "corrupt database: invalid foreign key c.pid -> p.code"},
      {"text column reference",
       [](Catalog& k) {
         // Text to text, with p.code uniquely indexed and pcode indexed, meets every rule;
         // on_delete keeps its default.
         k.tables[1].foreign_keys[0] = {"pcode", "p", "code"};
       },
       ""},
      {"referenced column not uniquely indexed",
       [](Catalog& k) {
         // The same key as above, but with p.code's index no longer unique, so the referenced
         // column lacks the unique index.
         k.tables[0].indexes[1].unique = false;
         k.tables[1].foreign_keys[0] = {"pcode", "p", "code"};
       },
       "corrupt database: invalid foreign key c.pcode -> p.code"},
      {"child column not indexed", [](Catalog& k) { k.tables[1].indexes.erase(k.tables[1].indexes.begin()); },
       "corrupt database: invalid foreign key c.pid -> p.id"},
      {"child column uniquely indexed", [](Catalog& k) { k.tables[1].indexes[0].unique = true; }, ""},
      {"implicit id needs a text child and no parent index",
       [](Catalog& k) {
         // With p's id column and its index removed, p has an implicit id; a text child column may
         // reference it and no parent index is needed.
         k.tables[0].columns.erase(k.tables[0].columns.begin());
         k.tables[0].indexes.erase(k.tables[0].indexes.begin());
         k.tables[1].foreign_keys[0] = {"pcode", "p", "id"};
       },
       ""},
      {"implicit id refuses an int64 child",
       [](Catalog& k) {
         // The key still names p.id from the int64 pid, and the implicit id accepts only a text
         // child.
         k.tables[0].columns.erase(k.tables[0].columns.begin());
         k.tables[0].indexes.erase(k.tables[0].indexes.begin());
       },
       "corrupt database: invalid foreign key c.pid -> p.id"},
      {"self reference",
       [](Catalog& k) {
         // A key may reference its own table; parent is int64 and indexed, and p.id stays uniquely
         // indexed.
         k.tables[0].columns.push_back(make_column("parent", ColumnType::Int64));
         k.tables[0].indexes.push_back({"parent", false});
         k.tables[0].foreign_keys = {{"parent", "p", "id", OnDelete::Cascade}};
       },
       ""},
  };
  for (const CatalogCase& c : cases) {
    Catalog catalog = fk_catalog();
    c.change(catalog);
    std::optional<Error> err = error_of([&] { catalog.validate(); });
    if (c.display.empty()) {
      EXPECT_FALSE(err.has_value()) << c.label << ": " << (err ? err->display() : "");
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.label;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.label;
    EXPECT_EQ(err->display(), c.display) << c.label;
  }
}

// Names are lower case. The from_name lookups match exactly and return nullopt for any other case.
TEST(SchemaNames, EnumerationStringsAreExact) {
  EXPECT_EQ(on_delete_name(OnDelete::Restrict), "restrict");
  EXPECT_EQ(on_delete_name(OnDelete::Cascade), "cascade");
  EXPECT_EQ(on_delete_from_name("cascade"), OnDelete::Cascade);
  EXPECT_EQ(on_delete_from_name("Cascade"), std::nullopt);
  EXPECT_EQ(vector_metric_from_name("l2"), VectorMetric::L2);
  EXPECT_EQ(vector_metric_from_name("L2"), std::nullopt);
  EXPECT_EQ(vector_metric_name(VectorMetric::Dot), "dot");
  EXPECT_EQ(vector_index_mode_from_name("async"), VectorIndexMode::Async);
  EXPECT_EQ(vector_index_mode_from_name("ASYNC"), std::nullopt);
  EXPECT_EQ(vector_index_mode_name(VectorIndexMode::Sync), "sync");
}

}  // namespace schema_test
}  // namespace
}  // namespace vorlakdb::schema
