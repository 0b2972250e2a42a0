/*
 * Checks how a Catalog is turned into JSON text and back, and how it is saved to and loaded from
 * disk. The writing tests pin exact bytes: member order, which members are left out, escaping and
 * default values. The reading tests cover defaults for absent members, unknown members being
 * ignored, and the exact text of each refusal. Parser refusals carry a line and column, and
 * nesting is limited. The load tests check error kinds, and the save tests use FaultInjector
 * inside a FaultGuard to show that a failed step leaves the old catalog readable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "jsonio/json.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "schema/schema_json.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::schema {
namespace {
namespace catalog_json_test {

using jsonio::Json;
using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

// The exact bytes of an empty catalog: two-space indentation and no trailing newline. It spans
// four lines ending in a lone "}", and the parser tests rely on that for the line and column
// numbers they expect.
constexpr const char* kEmptyCatalog = "{\n  \"format_version\": 2,\n  \"tables\": []\n}";

// Parses JSON through the test support helper; used to build default values from literal text.
Json json(std::string_view text) { return testing::parse_json(text); }

// The members not set here keep Column's own defaults, so comparing against a parsed column checks
// that absent members read back as those defaults.
Column make_column(std::string name, ColumnType type, bool nullable = true) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

using testing::error_of;

// A catalog that passes validation and uses every member of every object.
Catalog valid_catalog() {
  // The parent table gives the child's foreign key a target, so validate() accepts the catalog and
  // Catalog::load, which validates, can read it back.
  TableSchema parent;
  parent.name = "parent";
  Column id = make_column("id", ColumnType::Int64, /*nullable=*/false);
  id.identity = true;
  Column created = make_column("created", ColumnType::Timestamp);
  created.default_current_timestamp = true;
  parent.columns = {id, created};
  parent.indexes = {{"id", true}};
  parent.epoch = 12;

  TableSchema child;
  // A quote and a two-byte UTF-8 sequence in the name; the round trip must keep the escaping and
  // the raw bytes.
  child.name = "child \"q\" \xC3\xA9";
  Column pid = make_column("pid", ColumnType::Int64);
  Column kind = make_column("kind", ColumnType::Text, /*nullable=*/false);
  kind.enum_values = std::vector<std::string>{"a", "b"};
  kind.default_ = Json::string("b");
  Column note = make_column("note", ColumnType::Text);
  note.max_length = 40;
  Column emb = make_column("emb", ColumnType::Vector);
  emb.dim = 2;
  // Mixes the float 1.0 and the integer 2; the writer keeps the two spellings apart, as the layout
  // test shows with 1.0 and -2.
  emb.default_ = json("[1.0, 2]");
  Column meta = make_column("meta", ColumnType::Json);
  // Keys are out of order and objects and arrays are empty, so rewriting what was loaded
  // reproduces the file only if the key order is fixed when writing.
  meta.default_ = json(R"({"z": {"n": -1, "f": 0.5}, "a": [], "e": {}})");
  Column big = make_column("big", ColumnType::Int64);
  // The tagged int64 form carries INT64_MAX as a string, which a plain JSON number read as a
  // double could not hold exactly.
  big.default_ = json(R"({"$t": "int64", "v": "9223372036854775807"})");
  child.columns = {pid, kind, note, emb, meta, big};
  child.indexes = {{"pid", false}, {"kind", false}};
  // Two indexes on the same column: the first sets all six members away from their defaults, the
  // second leaves them at their defaults.
  child.vector_indexes = {VectorIndexDef{"emb", VectorMetric::Dot, 8, 64, VectorIndexMode::Async, true},
                          VectorIndexDef{"emb", VectorMetric::L2}};
  child.text_indexes = {TextIndexDef{"note"}};
  child.foreign_keys = {{"pid", "parent", "id", OnDelete::Cascade}};

  Catalog catalog;
  catalog.tables = {parent, child};
  return catalog;
}

// ---------------------------------------------------------------------------
// Writing

TEST(CatalogJson, NewDatabaseCatalogIsByteExact) {
  // catalog_to_json and save produce the same bytes, with no newline added by save.
  EXPECT_EQ(catalog_to_json(Catalog()), kEmptyCatalog);

  TempDir dir;
  const std::string path = dir.file("catalog.json");
  Catalog().save(path);
  EXPECT_EQ(testing::read_file(path), kEmptyCatalog);
  const Catalog loaded = Catalog::load(path);
  EXPECT_EQ(loaded.format_version, 2u);
  EXPECT_TRUE(loaded.tables.empty());
  // Only the target remains, so save leaves no temporary file behind after a success.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"catalog.json"});
}

// Fixes the written layout. Members appear in a set order and nullable is always written. identity
// and default_current_timestamp appear only when true. dim, max_length, enum_values and default
// appear only when set, epoch only when nonzero, and all five index arrays even when empty.
TEST(CatalogJson, LayoutMemberOrderAndOmissions) {
  Catalog catalog;
  TableSchema t;
  // A quote, a backslash, control byte 0x01 and UTF-8: the expected text escapes the first three
  // and writes the UTF-8 raw.
  t.name = "t\"\\\x01\xC3\xA9";
  Column plain = make_column("plain", ColumnType::Text);
  Column id = make_column("id", ColumnType::Int64, /*nullable=*/false);
  id.identity = true;
  Column both = make_column("ts", ColumnType::Timestamp, /*nullable=*/false);
  both.default_current_timestamp = true;
  both.identity = true;
  Column opts = make_column("v", ColumnType::Vector);
  opts.dim = 2;
  opts.max_length = 5;
  // An empty list is still a set value, so it is written as [] rather than left out.
  opts.enum_values = std::vector<std::string>{};
  opts.default_ = json(R"([1.0, -2, {"b": 1, "a": null}])");
  t.columns = {plain, id, both, opts};
  t.indexes = {{"id", true}};
  t.vector_indexes = {VectorIndexDef{"v", VectorMetric::Cosine}};
  t.text_indexes = {TextIndexDef{"plain"}};
  t.foreign_keys = {{"plain", "o", "id", OnDelete::Restrict}};
  t.epoch = 7;
  TableSchema empty;
  empty.name = "e";
  catalog.tables = {t, empty};

  const std::string expected = R"({
  "format_version": 2,
  "tables": [
    {
      "name": "t\"\\\u0001é",
      "columns": [
        {
          "name": "plain",
          "type": "text",
          "nullable": true
        },
        {
          "name": "id",
          "type": "int64",
          "nullable": false,
          "identity": true
        },
        {
          "name": "ts",
          "type": "timestamp",
          "nullable": false,
          "default_current_timestamp": true,
          "identity": true
        },
        {
          "name": "v",
          "type": "vector",
          "nullable": true,
          "dim": 2,
          "max_length": 5,
          "enum_values": [],
          "default": [
            1.0,
            -2,
            {
              "a": null,
              "b": 1
            }
          ]
        }
      ],
      "indexes": [
        {
          "column": "id",
          "unique": true
        }
      ],
      "vector_indexes": [
        {
          "column": "v",
          "metric": "cosine",
          "m": 16,
          "ef_construction": 200,
          "mode": "sync",
          "quantized": false
        }
      ],
      "text_indexes": [
        {
          "column": "plain"
        }
      ],
      "foreign_keys": [
        {
          "column": "plain",
          "referenced_table": "o",
          "referenced_column": "id",
          "on_delete": "restrict"
        }
      ],
      "epoch": 7
    },
    {
      "name": "e",
      "columns": [],
      "indexes": [],
      "vector_indexes": [],
      "text_indexes": [],
      "foreign_keys": []
    }
  ]
})";
  // Besides the layout, the expected text shows the default's object keys written sorted ("a"
  // before "b") and the vector index's four unset members written with their defaults.
  EXPECT_EQ(catalog_to_json(catalog), expected);
}

// write_column and read_column also work on a single column, outside a catalog.
TEST(CatalogJson, ColumnObjectCanBeWrittenAlone) {
  Column c = make_column("n", ColumnType::Int64, /*nullable=*/false);
  c.default_ = Json::sint(-3);
  std::string out;
  // Compact style writes no spaces or newlines, which the expected string below depends on.
  jsonio::Writer w(out, jsonio::Writer::Style::Compact);
  write_column(w, c);
  EXPECT_EQ(out, R"({"name":"n","type":"int64","nullable":false,"default":-3})");
  EXPECT_EQ(read_column(json(out)), c);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(CatalogJson, SaveThenLoadGivesAnEqualCatalog) {
  const Catalog catalog = valid_catalog();
  // Checked first because Catalog::load validates, and an invalid catalog would fail there with a
  // validation error instead of being compared.
  ASSERT_NO_THROW(catalog.validate());
  TempDir dir;
  const std::string path = dir.file("catalog.json");
  catalog.save(path);
  const Catalog loaded = Catalog::load(path);
  EXPECT_EQ(loaded, catalog);
  // Writing what was read reproduces the file.
  EXPECT_EQ(catalog_to_json(loaded), testing::read_file(path));

  // A second save replaces the first.
  Catalog changed = catalog;
  // Drops the child table; the parent alone still validates, since only the child holds a foreign
  // key.
  changed.tables.pop_back();
  changed.save(path);
  EXPECT_EQ(Catalog::load(path), changed);
}

// A null default is written as "default": null but reads back as no default. A second write
// therefore leaves the member out, so this round trip changes the text.
TEST(CatalogJson, NullDefaultComesBackAsNoDefault) {
  Catalog catalog;
  TableSchema t;
  t.name = "t";
  t.columns = {make_column("c", ColumnType::Text)};
  t.columns[0].default_ = json("null");
  catalog.tables = {t};
  const std::string text = catalog_to_json(catalog);
  EXPECT_NE(text.find("\"default\": null"), std::string::npos);
  const Catalog read = parse_catalog(text);
  EXPECT_FALSE(read.tables[0].columns[0].default_.has_value());
  EXPECT_EQ(catalog_to_json(read).find("\"default\""), std::string::npos);
}

// Each integer member at the top of its type: u64 for dim, m, ef_construction and epoch, u32 for
// format_version. parse_catalog does not check the version, so UINT32_MAX passes here even though
// load would refuse it.
TEST(CatalogJson, IntegerMembersKeepTheirFullWidth) {
  Catalog catalog;
  TableSchema t;
  t.name = "t";
  t.columns = {make_column("v", ColumnType::Vector)};
  t.columns[0].dim = UINT64_MAX;
  t.vector_indexes = {VectorIndexDef{"v", VectorMetric::L2, UINT64_MAX, UINT64_MAX - 1}};
  t.epoch = UINT64_MAX;
  catalog.tables = {t};
  catalog.format_version = UINT32_MAX;
  EXPECT_EQ(parse_catalog(catalog_to_json(catalog)), catalog);
}

// ---------------------------------------------------------------------------
// Reading rules

TEST(CatalogJson, AbsentMembersTakeTheirDefaults) {
  // Members come in any order (format_version last, metric before column). A null for dim,
  // max_length, enum_values or default reads as not set, while a null for m or nullable is refused
  // in the refusal table.
  const Catalog read = parse_catalog(R"({"tables": [
    {"name": "t", "columns": [
      {"name": "c", "type": "text"},
      {"name": "d", "type": "vector", "dim": null, "max_length": null, "enum_values": null, "default": null}
    ],
    "vector_indexes": [{"metric": "l2", "column": "d"}],
    "foreign_keys": [{"column": "c", "referenced_table": "p", "referenced_column": "id"}]},
    {"name": "u", "columns": []}
  ], "format_version": 2})");

  ASSERT_EQ(read.tables.size(), 2u);
  const TableSchema& t = read.tables[0];
  const Column& c = t.columns[0];
  EXPECT_TRUE(c.nullable);
  EXPECT_FALSE(c.identity);
  EXPECT_FALSE(c.default_current_timestamp);
  EXPECT_EQ(c, make_column("c", ColumnType::Text));
  EXPECT_EQ(t.columns[1], make_column("d", ColumnType::Vector)) << "null reads as not set";
  // The values an absent m, ef_construction, mode and quantized take: 16, 200, Sync and false.
  const VectorIndexDef expected_index{"d", VectorMetric::L2, 16, 200, VectorIndexMode::Sync, false};
  ASSERT_EQ(t.vector_indexes.size(), 1u);
  EXPECT_EQ(t.vector_indexes[0], expected_index);
  // A foreign key without on_delete reads as Restrict.
  EXPECT_EQ(t.foreign_keys[0].on_delete, OnDelete::Restrict);
  // An absent epoch reads as 0, which the writer then leaves out.
  EXPECT_EQ(t.epoch, 0u);
  const TableSchema& u = read.tables[1];
  EXPECT_TRUE(u.indexes.empty() && u.vector_indexes.empty() && u.text_indexes.empty() &&
              u.foreign_keys.empty());

  // The vector index is written back with all six members.
  const std::string text = catalog_to_json(read);
  // Unlike epoch, the vector index members are written even when they hold their defaults.
  EXPECT_NE(text.find(R"("column": "d",
          "metric": "l2",
          "m": 16,
          "ef_construction": 200,
          "mode": "sync",
          "quantized": false)"),
            std::string::npos)
      << text;
}

// Unknown members at every level, including nested values, are skipped by the reader, and the
// writer only emits known members, so they are gone after a save.
TEST(CatalogJson, UnknownMembersAreIgnoredAndDroppedOnSave) {
  const std::string text = R"({"format_version": 2, "extra": {"deep": [1, {"x": null}]}, "tables": [
    {"name": "t", "x-table": 1, "columns": [{"name": "c", "type": "int64", "comment": "hi", "nullable": false}],
     "indexes": [{"column": "c", "unique": false, "name": "idx"}],
     "vector_indexes": [{"column": "c", "metric": "dot", "efSearch": 3}],
     "text_indexes": [{"column": "c", "tokenizer": "x"}],
     "foreign_keys": [{"column": "c", "referenced_table": "t", "referenced_column": "c", "on_update": 5}]}]})";
  const Catalog read = parse_catalog(text);
  Catalog expected;
  TableSchema t;
  t.name = "t";
  t.columns = {make_column("c", ColumnType::Int64, /*nullable=*/false)};
  t.indexes = {{"c", false}};
  t.vector_indexes = {VectorIndexDef{"c", VectorMetric::Dot}};
  t.text_indexes = {TextIndexDef{"c"}};
  t.foreign_keys = {{"c", "t", "c", OnDelete::Restrict}};
  expected.tables = {t};
  EXPECT_EQ(read, expected);

  const std::string written = catalog_to_json(read);
  for (const char* gone :
       {"extra", "x-table", "comment", "\"name\": \"idx\"", "efSearch", "tokenizer", "on_update"}) {
    // Each unknown name must be absent from the rewritten text; "name": "idx" is searched with its
    // value because a table's own "name" stays.
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  }
}

// One malformed catalog text and the message expected after the common prefix.
struct RefusalCase {
  std::string text;
  const char* description;  // the text after "invalid catalog: "
};

// A table object wrapped into a whole catalog.
std::string with_table(std::string_view table) {
  // Embeds a raw table object into an otherwise valid catalog, so the only fault is inside the
  // table.
  return R"({"format_version": 2, "tables": [)" + std::string(table) + "]}";
}

// Embeds a raw column object into table "t" through with_table.
std::string with_column(std::string_view column) {
  return with_table(R"({"name": "t", "columns": [)" + std::string(column) + "]}");
}

// Every refusal is ErrorKind::Corrupt, prefixed "invalid catalog: ", and names only the member,
// not its path. For example, 4294967296 is 2^32, one past u32, and so is "invalid value". 1e3 and
// 2.0 are floats and so are "invalid type". 18446744073709551616 is 2^64, which is read as a
// float, so it too is "invalid type", not "invalid value". Enum variants are matched
// case-sensitively.
TEST(CatalogJson, RefusalsDescribeTheProblem) {
  const std::string table_pre = R"({"name": "t", "columns": [], )";
  const RefusalCase cases[] = {
      {"[2, []]", "invalid type: array, expected a catalog object"},
      {R"({"format_version": 2})", "missing field `tables`"},
      {R"({"tables": []})", "missing field `format_version`"},
      {R"({"format_version": -1, "tables": []})",
       "invalid value: integer `-1`, expected u32 for `format_version`"},
      {R"({"format_version": 4294967296, "tables": []})",
       "invalid value: integer `4294967296`, expected u32 for `format_version`"},
      {R"({"format_version": 2.0, "tables": []})",
       "invalid type: floating point `2.0`, expected u32 for `format_version`"},
      {R"({"format_version": "2", "tables": []})",
       "invalid type: string \"2\", expected u32 for `format_version`"},
      {R"({"format_version": 2, "tables": null})", "invalid type: null, expected an array for `tables`"},
      {R"({"format_version": 2, "tables": [1]})",
       "invalid type: integer `1`, expected a table object for `tables`"},
      {with_table(R"({"columns": []})"), "missing field `name`"},
      {with_table(R"({"name": "t"})"), "missing field `columns`"},
      {with_table(R"({"name": 5, "columns": []})"),
       "invalid type: integer `5`, expected a string for `name`"},
      {with_table(table_pre + R"("indexes": null})"), "invalid type: null, expected an array for `indexes`"},
      {with_table(table_pre + R"("vector_indexes": {}})"),
       "invalid type: object, expected an array for `vector_indexes`"},
      {with_table(table_pre + R"("epoch": "7"})"), "invalid type: string \"7\", expected u64 for `epoch`"},
      {with_table(table_pre + R"("epoch": -7})"), "invalid value: integer `-7`, expected u64 for `epoch`"},
      {with_table(table_pre + R"("epoch": 1e3})"),
       "invalid type: floating point `1000.0`, expected u64 for `epoch`"},
      {with_table(table_pre + R"("epoch": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 for `epoch`"},
      {with_table(table_pre + R"("indexes": [{"column": "c"}]})"), "missing field `unique`"},
      {with_table(table_pre + R"("indexes": [{"column": "c", "unique": "yes"}]})"),
       "invalid type: string \"yes\", expected a boolean for `unique`"},
      {with_table(table_pre + R"("indexes": [[]]})"),
       "invalid type: array, expected an index object for `indexes`"},
      {with_table(table_pre + R"("vector_indexes": [{"column": "c"}]})"), "missing field `metric`"},
      {with_table(table_pre + R"("vector_indexes": [{"metric": "l2"}]})"), "missing field `column`"},
      {with_table(table_pre + R"("vector_indexes": [{"column": "c", "metric": "Cosine"}]})"),
       "unknown variant `Cosine`, expected one of `cosine`, `dot`, `l2` for `metric`"},
      {with_table(table_pre + R"("vector_indexes": [{"column": "c", "metric": "l2", "mode": "SYNC"}]})"),
       "unknown variant `SYNC`, expected one of `sync`, `async` for `mode`"},
      {with_table(table_pre + R"("vector_indexes": [{"column": "c", "metric": "l2", "m": null}]})"),
       "invalid type: null, expected u64 for `m`"},
      {with_table(table_pre + R"("vector_indexes": [{"column": "c", "metric": "l2", "quantized": 0}]})"),
       "invalid type: integer `0`, expected a boolean for `quantized`"},
      {with_table(table_pre + R"("text_indexes": [{}]})"), "missing field `column`"},
      {with_table(table_pre +
                  R"("foreign_keys": [{"column": "c", "referenced_table": "t", "referenced_column": "c",
                      "on_delete": "set null"}]})"),
       "unknown variant `set null`, expected one of `restrict`, `cascade` for `on_delete`"},
      {with_table(table_pre +
                  R"("foreign_keys": [{"column": "c", "referenced_table": "t", "referenced_column": "c",
                      "on_delete": null}]})"),
       "invalid type: null, expected a string for `on_delete`"},
      {with_table(table_pre + R"("foreign_keys": [{"column": "c", "referenced_table": "t"}]})"),
       "missing field `referenced_column`"},
      {with_column(R"("c")"), "invalid type: string \"c\", expected a column object for `columns`"},
      {with_column(R"({"type": "text"})"), "missing field `name`"},
      {with_column(R"({"name": "c"})"), "missing field `type`"},
      {with_column(R"({"name": "c", "type": "INT64"})"),
       "unknown variant `INT64`, expected one of `bool`, `int64`, `float64`, `text`, `blob`, `timestamp`, "
       "`json`, "
       "`vector`, `date`, `time` for `type`"},
      {with_column(R"({"name": "c", "type": "text", "nullable": null})"),
       "invalid type: null, expected a boolean for `nullable`"},
      {with_column(R"({"name": "c", "type": "text", "identity": 1})"),
       "invalid type: integer `1`, expected a boolean for `identity`"},
      {with_column(R"({"name": "c", "type": "text", "default_current_timestamp": null})"),
       "invalid type: null, expected a boolean for `default_current_timestamp`"},
      {with_column(R"({"name": "c", "type": "vector", "dim": -3})"),
       "invalid value: integer `-3`, expected u64 for `dim`"},
      {with_column(R"({"name": "c", "type": "text", "max_length": 1.5})"),
       "invalid type: floating point `1.5`, expected u64 for `max_length`"},
      {with_column(R"({"name": "c", "type": "text", "enum_values": ["a", 1]})"),
       "invalid type: integer `1`, expected a string for `enum_values`"},
      {with_column(R"({"name": "c", "type": "text", "enum_values": "a"})"),
       "invalid type: string \"a\", expected an array for `enum_values`"},
  };
  // ASSERT stops at the first text that parses, since err-> would otherwise be read from an empty
  // optional.
  for (const RefusalCase& c : cases) {
    std::optional<Error> err = error_of([&] { parse_catalog(c.text); });
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.text;
    // The whole message must match, so any change to wording or quoting in the reader shows up
    // here.
    EXPECT_EQ(err->text(), std::string("invalid catalog: ") + c.description) << c.text;
  }
}

// Errors from the JSON parser itself carry a position, and only the prefix is compared where the
// column depends on the text's length.
TEST(CatalogJson, SyntaxDuplicatesAndTrailingTextAreRefusedByTheParser) {
  struct Case {
    std::string text;
    const char* starts_with;
  };
  const Case cases[] = {
      {"", "invalid catalog: EOF while parsing a value at line 1 column 0"},
      {R"({"format_version": 2, "format_version": 2, "tables": []})",
       "invalid catalog: duplicate field `format_version` at line 1 column "},
      {with_column(R"({"name": "c", "type": "text", "name": "d"})"),
       "invalid catalog: duplicate field `name` at line "},
      {with_column(R"({"name": "c", "type": "text", "x": {"a": 1, "a": 2}})"),
       "invalid catalog: duplicate field `a` at line "},
      {std::string(kEmptyCatalog) + "\n x", "invalid catalog: trailing characters at line 5 column 2"},
      {std::string(kEmptyCatalog) + kEmptyCatalog, "invalid catalog: trailing characters at line 4 column 2"},
  };
  for (const Case& c : cases) {
    std::optional<Error> err = error_of([&] { parse_catalog(c.text); });
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.text;
    // rfind with position 0 only matches at the start, so this is a starts-with check.
    EXPECT_EQ(err->text().rfind(c.starts_with, 0), 0u) << err->text();
  }
  // Spaces, tabs, CR and LF around the document are accepted.
  EXPECT_EQ(parse_catalog(std::string(" \t\r\n") + kEmptyCatalog + "\n  \t\r\n"), Catalog());
}

// Catalog object, tables array, table object, columns array and column object
// are the first five levels; the default adds its own.
std::string catalog_with_nested_default(int arrays) {
  // Builds `arrays` nested empty arrays, e.g. 2 gives "[[]]".
  std::string nested = std::string(arrays, '[') + std::string(arrays, ']');
  return with_column(R"({"name": "c", "type": "json", "default": )" + nested + "}");
}

// With the five levels above the default, 122 arrays make 127 levels and are accepted, while 123
// make 128 and are refused.
TEST(CatalogJson, NestingOf128LevelsIsRefused) {
  EXPECT_NO_THROW(parse_catalog(catalog_with_nested_default(122)));
  std::optional<Error> err = error_of([&] { parse_catalog(catalog_with_nested_default(123)); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text().rfind("invalid catalog: recursion limit exceeded at line 1", 0), 0u) << err->text();
}

// ---------------------------------------------------------------------------
// Load

TEST(CatalogLoad, FailuresHaveTheirKinds) {
  // Nothing is written at path yet, so the first load meets a missing file.
  TempDir dir;
  const std::string path = dir.file("catalog.json");

  std::optional<Error> err = error_of([&] { Catalog::load(path); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  // A missing file is an Io error carrying ENOENT, not an empty catalog.
  EXPECT_EQ(err->io_error().code(), ENOENT);

  testing::write_file(path, R"({"format_version": 3, "tables": []})");
  err = error_of([&] { Catalog::load(path); });
  ASSERT_TRUE(err.has_value());
  // The version is checked by load, after parsing; display() adds the "corrupt database: " prefix
  // to the Corrupt kind.
  EXPECT_EQ(err->display(), "corrupt database: unsupported format_version 3 (expected 2)");

  testing::write_file(path, R"({"format_version": 2, "tables": []} x)");
  err = error_of([&] { Catalog::load(path); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->display().rfind("corrupt database: invalid catalog: trailing characters", 0), 0u)
      << err->display();

  // A catalog that reads but does not validate gives the validation error.
  testing::write_file(path, with_column(R"({"name": "id", "type": "text"})"));
  err = error_of([&] { Catalog::load(path); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->display(),
      "corrupt database: invalid catalog table 't': invalid argument: column name 'id' is reserved unless "
      "it is an identity column");

  // A directory in place of the file is an Io error, not an empty catalog.
  ASSERT_EQ(platform::mkdir_path(dir.file("sub.json"), 0755), 0);
  err = error_of([&] { Catalog::load(dir.file("sub.json")); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

// ---------------------------------------------------------------------------
// Save: durability and failures

struct SaveFault {
  // Which save step fails: op is the operation hit, and nth is which call of it counts, so Open 1
  // is the temporary file and Open 2 the directory; likewise Fsync 1 and 2.
  const char* step;
  Op op;
  uint64_t nth;
  // The fault comes after the rename, so the new text is in place even though save reports an
  // error.
  bool replaced;   // catalog.json holds the new catalog afterwards
  bool temp_left;  // catalog.json.tmp remains
};

// Save runs: create temp, write, sync temp, rename over the target, open the directory, sync it. A
// fault before the rename leaves the old file byte for byte. A temporary file is left only when it
// was created but not renamed.
TEST(CatalogSave, AFailedStepKeepsTheOldCatalog) {
  const SaveFault faults[] = {
      {"create temp", Op::Open, 1, false, false},   {"write temp", Op::Write, 1, false, true},
      {"sync temp", Op::Fsync, 1, false, true},     {"rename", Op::Rename, 1, false, true},
      {"open directory", Op::Open, 2, true, false}, {"sync directory", Op::Fsync, 2, true, false},
  };
  const Catalog old_catalog = valid_catalog();
  Catalog new_catalog = old_catalog;
  // Removes the child table so the new catalog differs from the old one.
  new_catalog.tables.erase(new_catalog.tables.begin() + 1);
  for (const SaveFault& f : faults) {
    TempDir dir;
    const std::string path = dir.file("catalog.json");
    old_catalog.save(path);
    const std::string old_text = testing::read_file(path);

    std::optional<Error> err;
    {
      // The guard's block holds only the failing save, so the loads and the repeat save below run
      // without the injected fault.
      FaultGuard guard;
      FaultInjector::fail_nth(f.op, f.nth, EIO);
      err = error_of([&] { new_catalog.save(path); });
    }
    ASSERT_TRUE(err.has_value()) << f.step;
    EXPECT_EQ(err->kind(), ErrorKind::Io) << f.step;
    EXPECT_EQ(err->io_error().code(), EIO) << f.step;
    // Either the whole new catalog or the whole old one reads back, never a mix.
    EXPECT_EQ(Catalog::load(path), f.replaced ? new_catalog : old_catalog) << f.step;
    if (!f.replaced) {
      EXPECT_EQ(testing::read_file(path), old_text) << f.step;
    }
    EXPECT_EQ(testing::file_exists(dir.file("catalog.json.tmp")), f.temp_left) << f.step;

    // The next save reuses a leftover temporary file.
    new_catalog.save(path);
    EXPECT_EQ(Catalog::load(path), new_catalog) << f.step;
    EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"catalog.json"}) << f.step;
  }
}

// The temporary name is the target with its extension set to json.tmp: cat.json gives
// cat.json.tmp, and other gives other.json.tmp.
TEST(CatalogSave, TemporaryFileIsTheTargetWithJsonTmpExtension) {
  TempDir dir;
  FaultGuard guard;
  FaultInjector::fail_nth(Op::Rename, 1, EIO);
  EXPECT_THROW(valid_catalog().save(dir.file("cat.json")), Error);
  // When the rename fails, the temporary file already holds the complete text.
  EXPECT_EQ(testing::read_file(dir.file("cat.json.tmp")), catalog_to_json(valid_catalog()));
  // Clears the first arrangement so the next fail_nth counts renames from the second save's first
  // one.
  FaultInjector::reset();
  FaultInjector::fail_nth(Op::Rename, 1, EIO);
  EXPECT_THROW(Catalog().save(dir.file("other")), Error);
  EXPECT_TRUE(testing::file_exists(dir.file("other.json.tmp")));
}

// An EINTR from fsync is retried, not reported as a failure.
TEST(CatalogSave, InterruptedSyncsAreRetried) {
  TempDir dir;
  FaultGuard guard;
  FaultInjector::fail_nth(Op::Fsync, 1, EINTR);
  valid_catalog().save(dir.file("catalog.json"));
  // File: interrupted, then synced; directory: synced.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 3u);
  EXPECT_EQ(Catalog::load(dir.file("catalog.json")), valid_catalog());
}

}  // namespace catalog_json_test
}  // namespace
}  // namespace vorlakdb::schema
