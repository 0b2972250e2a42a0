/*
 * Tests the DDL journal: one pending schema change (rename table, rename column, drop column or
 * add column) kept as JSON in a file named ddl.json inside a directory. The first tests fix the
 * exact pretty-printed layout, the describe text, the parse round trip and the exact Corrupt
 * messages for damaged text. The journal tests run load, save and clear against a temporary
 * directory. FaultInjector counts or fails open, write, fsync, rename and unlink calls, and
 * FaultGuard limits each injected failure to its own scope. Together they show that save writes a
 * temporary file and renames it into place, so only a failure after the rename leaves a journal
 * behind.
 */
#include "schema/ddl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace vorlakdb::ddl {
namespace {
namespace ddl_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

using testing::error_of;

// Builds a NOT NULL vector column of dimension 3 whose default mixes an unsigned integer, a
// fraction and a negative integer, so the AddColumn case shows each JSON number kind written back
// in its own form.
schema::Column vector_column() {
  schema::Column c;
  c.name = "emb";
  c.type = ColumnType::Vector;
  c.nullable = false;
  c.dim = 3;
  c.default_ =
      jsonio::Json::array({jsonio::Json::uint(1), jsonio::Json::number(0.5), jsonio::Json::sint(-2)});
  return c;
}

// Each case pairs an intent with its exact JSON (two-space indent, keys in a fixed order for each
// variant) and its describe text.
TEST(DdlIntent, WritesEachVariantInItsLayout) {
  struct Case {
    DdlIntent intent;
    const char* json;
    const char* describe;
  };
  const Case cases[] = {
      {{RenameTable{"t", "u"}},
       "{\n  \"op\": \"RenameTable\",\n  \"table\": \"t\",\n  \"to\": \"u\"\n}",
       "ALTER TABLE t RENAME TO u"},
      {{RenameColumn{"t", "a", "b"}},
       "{\n  \"op\": \"RenameColumn\",\n  \"table\": \"t\",\n  \"column\": \"a\",\n  \"to\": \"b\"\n}",
       "ALTER TABLE t RENAME COLUMN a TO b"},
      {{DropColumn{"t", "a"}},
       "{\n  \"op\": \"DropColumn\",\n  \"table\": \"t\",\n  \"column\": \"a\"\n}",
       "ALTER TABLE t DROP COLUMN a"},
      {{AddColumn{"t", vector_column(), true}},
       R"({
  "op": "AddColumn",
  "table": "t",
  "column": {
    "name": "emb",
    "type": "vector",
    "nullable": false,
    "dim": 3,
    "default": [
      1,
      0.5,
      -2
    ]
  },
  "not_null": true
})",
       "ALTER TABLE t ADD COLUMN emb"},
      // Names are shown exactly as stored, without quoting.
      {{RenameTable{"my table", "x\"y"}},
       "{\n  \"op\": \"RenameTable\",\n  \"table\": \"my table\",\n  \"to\": \"x\\\"y\"\n}",
       "ALTER TABLE my table RENAME TO x\"y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.intent.to_json(), c.json);
    EXPECT_EQ(c.intent.describe(), c.describe);
    // Parsing what to_json wrote must give back an equal intent, including the nested column and
    // its default.
    EXPECT_EQ(DdlIntent::parse(c.intent.to_json()), c.intent) << c.json;
  }
}

// parse looks keys up by name, so their written order does not matter, and keys the variant does
// not use are skipped even when their type would be wrong for another variant.
TEST(DdlIntent, ReadsKeysInAnyOrderAndIgnoresForeignOnes) {
  EXPECT_EQ(DdlIntent::parse(R"({"to": "u", "table": "t", "op": "RenameTable"})"),
            (DdlIntent{RenameTable{"t", "u"}}));
  EXPECT_EQ(DdlIntent::parse(R"({"op": "RenameTable", "table": "t", "to": "u", "column": 5, "x": [null]})"),
            (DdlIntent{RenameTable{"t", "u"}}));
  // The added column takes the catalog's defaults for its missing keys.
  const DdlIntent add = DdlIntent::parse(
      R"({"op": "AddColumn", "not_null": false, "table": "t", "column": {"type": "int64", "name": "n", "z": 1}})");
  // Only name and type are set here; every other field keeps the Column defaults, which the parsed
  // column must match.
  schema::Column n;
  n.name = "n";
  n.type = ColumnType::Int64;
  EXPECT_EQ(add, (DdlIntent{AddColumn{"t", n, false}}));
  // The JSON gave no "nullable" key, so the parsed column is nullable because that is the default.
  EXPECT_TRUE(std::get<AddColumn>(add.op).column.nullable);
  // Whitespace may follow the object.
  EXPECT_EQ(DdlIntent::parse("{\"op\": \"DropColumn\", \"table\": \"t\", \"column\": \"c\"}\n   \t\r\n"),
            (DdlIntent{DropColumn{"t", "c"}}));
}

// Every failure is ErrorKind::Corrupt, and its text names ddl.json before the parser's own
// message; the duplicate-field and trailing-character messages go on to give a position, so only
// their prefix is fixed.
TEST(DdlIntent, DamagedJournalsAreCorruptWithTheFileName) {
  struct Case {
    const char* text;
    const char* message;  // exact text, or a prefix when ending in "at line "
  };
  const Case cases[] = {
      {"", "invalid ddl.json: EOF while parsing a value at line 1 column 0"},
      {R"({"op": "renametable", "table": "t", "to": "u"})",
       "invalid ddl.json: unknown variant `renametable`, expected one of `RenameTable`, `RenameColumn`, "
       "`DropColumn`, `AddColumn` for `op`"},
      {R"({"table": "t", "to": "u"})", "invalid ddl.json: missing field `op`"},
      {R"({"op": "RenameTable", "table": "t"})", "invalid ddl.json: missing field `to`"},
      {R"({"op": "RenameColumn", "table": "t", "to": "u"})", "invalid ddl.json: missing field `column`"},
      {R"({"op": "DropColumn", "column": "c"})", "invalid ddl.json: missing field `table`"},
      {R"({"op": "AddColumn", "table": "t", "column": {"name": "c", "type": "text"}})",
       "invalid ddl.json: missing field `not_null`"},
      {R"({"op": "AddColumn", "table": "t", "column": "c", "not_null": true})",
       "invalid ddl.json: invalid type: string \"c\", expected a column object for `column`"},
      {R"({"op": "AddColumn", "table": "t", "column": {"name": "c", "type": "Text"}, "not_null": true})",
       "invalid ddl.json: unknown variant `Text`, expected one of `bool`, `int64`, `float64`, `text`, "
       "`blob`, "
       "`timestamp`, `json`, `vector`, `date`, `time` for `type`"},
      {R"({"op": "AddColumn", "table": "t", "column": {"name": "c", "type": "text"}, "not_null": 1})",
       "invalid ddl.json: invalid type: integer `1`, expected a boolean for `not_null`"},
      {R"({"op": "DropColumn", "table": null, "column": "c"})",
       "invalid ddl.json: invalid type: null, expected a string for `table`"},
      {R"({"op": 1, "table": "t", "column": "c"})",
       "invalid ddl.json: invalid type: integer `1`, expected a string for `op`"},
      {R"(["RenameTable", "t", "u"])", "invalid ddl.json: invalid type: array, expected an intent object"},
      {R"({"op": "DropColumn", "table": "t", "column": "c", "table": "u"})",
       "invalid ddl.json: duplicate field `table` at line "},
      {R"({"op": "DropColumn", "table": "t", "column": "c"} {"op": "DropColumn"})",
       "invalid ddl.json: trailing characters at line "},
  };
  for (const Case& c : cases) {
    std::optional<Error> err = error_of([&] { DdlIntent::parse(c.text); });
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->kind(), ErrorKind::Corrupt) << c.text;
    const std::string expected = c.message;
    // rfind(expected, 0) == 0 is a starts-with test: it matches only at offset 0.
    if (expected.ends_with("at line ")) {
      EXPECT_EQ(err->text().rfind(expected, 0), 0u) << err->text();
    } else {
      EXPECT_EQ(err->text(), expected);
    }
  }
}

TEST(DdlJournal, LoadSaveAndClear) {
  TempDir dir;
  // An empty directory has nothing pending, which load reports as nullopt rather than as an error.
  EXPECT_EQ(DdlIntent::load(dir.path()), std::nullopt);

  const DdlIntent intent{AddColumn{"t", vector_column(), false}};
  EXPECT_TRUE(intent.save(dir.path()).ok());
  // After a successful save only ddl.json is left; the temporary file does not remain.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"ddl.json"});
  EXPECT_EQ(testing::read_file(dir.file("ddl.json")), intent.to_json());
  EXPECT_EQ(DdlIntent::load(dir.path()), intent);

  DdlIntent::clear(dir.path());
  EXPECT_FALSE(testing::file_exists(dir.file("ddl.json")));
  EXPECT_EQ(DdlIntent::load(dir.path()), std::nullopt);
  // Clearing again succeeds and syncs nothing.
  FaultGuard guard;
  FaultInjector::fail_nth(Op::Fsync, 1000, 0);  // counts calls
  DdlIntent::clear(dir.path());
  // With the file already gone, clear neither syncs nor opens anything, so calling it twice costs
  // nothing.
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 0u);
  EXPECT_EQ(FaultInjector::calls(Op::Open), 0u);
}

// An empty journal file is Corrupt, and display() puts the category text before the parser
// message.
TEST(DdlJournal, LoadErrors) {
  TempDir dir;
  testing::write_file(dir.file("ddl.json"), "");
  std::optional<Error> err = error_of([&] { DdlIntent::load(dir.path()); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->display().rfind("corrupt database: invalid ddl.json: ", 0), 0u) << err->display();

  // The temporary file is never read.
  TempDir other;
  testing::write_file(other.file("ddl.json.tmp"), R"({"op": "DropColumn", "table": "t", "column": "c"})");
  EXPECT_EQ(DdlIntent::load(other.path()), std::nullopt);

  // A directory named ddl.json cannot be read: Io, not "nothing pending".
  TempDir third;
  // A directory at the journal path cannot be read as a file, so load must report Io rather than
  // treat it as absent.
  ASSERT_EQ(platform::mkdir_path(third.file("ddl.json"), 0755), 0);
  err = error_of([&] { DdlIntent::load(third.path()); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);

  FaultGuard guard;
  // The first open fails with EACCES even though no ddl.json exists here; load reports Io carrying
  // that errno, so only a missing file counts as nothing pending.
  FaultInjector::fail_nth(Op::Open, 1, EACCES);
  err = error_of([&] { DdlIntent::load(other.path()); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), ErrorKind::Io);
  EXPECT_EQ(err->io_error().code(), EACCES);
}

// clear removes the file and then syncs the directory; each step's errno reaches the caller.
TEST(DdlJournal, ClearReportsRemovalAndDirectorySyncFailures) {
  TempDir dir;
  const DdlIntent intent{DropColumn{"t", "c"}};
  ASSERT_TRUE(intent.save(dir.path()).ok());
  {
    FaultGuard guard;
    FaultInjector::fail_nth(Op::Unlink, 1, EACCES);
    std::optional<Error> err = error_of([&] { DdlIntent::clear(dir.path()); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->io_error().code(), EACCES);
    // A failed removal leaves the journal readable, so the pending change is still seen at the
    // next open.
    EXPECT_EQ(DdlIntent::load(dir.path()), intent);
  }
  {
    FaultGuard guard;
    // The first fsync that clear makes comes after the unlink, so the error arrives once the file
    // is already gone.
    FaultInjector::fail_nth(Op::Fsync, 1, EIO);
    std::optional<Error> err = error_of([&] { DdlIntent::clear(dir.path()); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->io_error().code(), EIO);
    EXPECT_EQ(DdlIntent::load(dir.path()), std::nullopt) << "the file is gone after the removal";
  }
}

// Failing the first call of each save step makes save throw Io and leaves the directory empty,
// with no temporary file either.
TEST(DdlJournal, FailedSaveLeavesNoJournal) {
  TempDir dir;
  const DdlIntent intent{RenameColumn{"t", "a", "b"}};
  for (Op op : {Op::Open, Op::Write, Op::Fsync, Op::Rename}) {
    FaultGuard guard;
    FaultInjector::fail_nth(op, 1, EIO);
    std::optional<Error> err = error_of([&] { (void)intent.save(dir.path()); });
    ASSERT_TRUE(err.has_value()) << static_cast<int>(op);
    EXPECT_EQ(err->kind(), ErrorKind::Io);
    EXPECT_EQ(DdlIntent::load(dir.path()), std::nullopt);
    EXPECT_TRUE(testing::list_dir(dir.path()).empty()) << static_cast<int>(op);
  }
  // A failed directory sync leaves the journal in place and says so.
  FaultGuard guard;
  // The second fsync follows the rename; that failure comes back in the PublishOutcome instead of
  // being thrown.
  FaultInjector::fail_nth(Op::Fsync, 2, EIO);
  const durable::PublishOutcome outcome = intent.save(dir.path());
  ASSERT_FALSE(outcome.ok());
  // post_rename_error holds the errno of the failed sync while the journal is already in its final
  // place.
  EXPECT_EQ(outcome.post_rename_error->code(), EIO);
  EXPECT_EQ(DdlIntent::load(dir.path()), intent);
}

}  // namespace ddl_test
}  // namespace
}  // namespace vorlakdb::ddl
