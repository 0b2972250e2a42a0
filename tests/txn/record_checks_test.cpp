/*
 * Tests the rules that decide whether a record may be written, from one value up to staged inserts
 * and updates on a live database. check_value is probed one value at a time, and normalize_record
 * is then checked on completing a partial record against its columns, both directly and through a
 * reusable InsertPlan. A plain model of completion, model_completion, is compared with the
 * plan-based path on random records. The RecordWrites fixture then drives Txn inserts and updates
 * against four tables and reads the staged operations and the shared database state to check ids,
 * identity sequences, duplicate detection and update merging.
 */
#include "txn/record_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "db/shared.h"
#include "schema/schema.h"
#include "support/db_fixture.h"
#include "support/helpers.h"
#include "txn/txn.h"
#include "util/error.h"
#include "util/ulid.h"
#include "value/value.h"

namespace vorlakdb::db {
namespace {
namespace record_checks_test {

using testing::error_of;
using testing::FixtureChange;
using testing::TestDb;

// Short wrapper so the tables below read as name, type and an optional NOT NULL flag.
schema::Column col(std::string name, ColumnType type, bool not_null = false) {
  return testing::column(std::move(name), type, not_null);
}

// Checks both kind and exact text, so a refusal from the wrong rule fails even when its kind
// matches. The ASSERT only leaves this helper, so the caller goes on after a missing error.
void expect_error(const std::optional<Error>& e, ErrorKind kind, const std::string& text) {
  ASSERT_TRUE(e.has_value()) << "expected: " << text;
  EXPECT_EQ(e->kind(), kind) << e->display();
  EXPECT_EQ(e->text(), text);
}

// For errors that carry a pair, such as duplicate or missing records: the table goes in text() and
// the record id in second().
void expect_pair_error(const std::optional<Error>& e, ErrorKind kind, const std::string& table,
                       const std::string& id) {
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), kind) << e->display();
  EXPECT_EQ(e->text(), table);
  EXPECT_EQ(e->second(), id);
}

// ---------------------------------------------------------------------------
// check_value

struct Refusal {
  // Label passed to SCOPED_TRACE so a failing row can be identified.
  const char* what;
  schema::Column column;
  Value value;
  std::string message;
};

// A Text column named "code" whose max_length is counted in characters, not bytes, as the cases
// below show.
schema::Column varchar(uint64_t limit) {
  schema::Column c = col("code", ColumnType::Text);
  c.max_length = limit;
  return c;
}

// Enum values are matched exactly, so "Small" is refused while "small" would pass.
schema::Column enum_column() {
  schema::Column c = col("kind", ColumnType::Text);
  c.enum_values = std::vector<std::string>{"small", "large"};
  return c;
}

// Fixes the vector dimension; leaving dim empty accepts any length, as tested further down.
schema::Column vector_column(uint64_t dim) {
  schema::Column c = col("emb", ColumnType::Vector);
  c.dim = dim;
  return c;
}

// Each row is built so that two or more rules could refuse it, which pins the order in which
// check_value tests them.
TEST(CheckValue, RefusalsNameTheFirstBrokenRule) {
  // Float NaN is needed for vector components; the Float64 case uses std::nan("") as a double
  // instead.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // "large" is an allowed enum value but has 5 characters, so with max_length 3 only the length
  // rule can refuse it: length is checked before enum membership.
  schema::Column enum_limited = enum_column();
  enum_limited.max_length = 3;
  // Time values count microseconds: 86'400'000'000 is 86 400 s times 10^6, the first value that is
  // refused, while 86'399'999'999 is accepted below. The varchar row holds 6 bytes and 5
  // characters, so a byte count would report 6. The NaN-before-dimension row has 3 components for
  // dim 2, yet the finiteness message wins.
  const std::vector<Refusal> cases = {
      {"null in NOT NULL", col("n", ColumnType::Int64, true), Value::null(),
       "column 'n' is not nullable"},
      {"kind mismatch", col("n", ColumnType::Int64), Value::text("7"),
       "column 'n' expects int64, got Text(\"7\")"},
      {"no widening", col("f", ColumnType::Float64), Value::int64(1),
       "column 'f' expects float64, got Int64(1)"},
      {"timestamp vs int", col("t", ColumnType::Timestamp), Value::int64(5),
       "column 't' expects timestamp, got Int64(5)"},
      {"NaN", col("f", ColumnType::Float64), Value::float64(std::nan("")),
       "column 'f' does not accept NaN: it is not equal to itself and cannot be indexed or "
       "compared"},
      {"varchar in characters", varchar(3), Value::text("h\xC3\xA9llo"),
       "column 'code' allows at most 3 characters, got 5"},
      {"enum", enum_column(), Value::text("Small"), "column 'kind' does not allow enum value 'Small'"},
      {"limit before enum", enum_limited, Value::text("large"),
       "column 'kind' allows at most 3 characters, got 5"},
      {"infinite component", vector_column(2), Value::vector({1.0f, inf}),
       "column 'emb' requires finite float32 vector components"},
      {"NaN before dimension", vector_column(2), Value::vector({nan, 1.0f, 2.0f}),
       "column 'emb' requires finite float32 vector components"},
      {"dimension", vector_column(2), Value::vector({1.0f, 2.0f, 3.0f}),
       "column 'emb' expects vector<float32, 2>, got dimension 3"},
      {"time of a full day", col("at", ColumnType::Time), Value::time(86'400'000'000),
       "column 'at' requires a time within one day"},
      {"negative time", col("at", ColumnType::Time), Value::time(-1),
       "column 'at' requires a time within one day"},
  };
  // The whole table runs even after a failure; the trace names which row broke.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(error_of([&] { check_value(c.column, c.value); }), ErrorKind::SchemaViolation,
                 c.message);
  }
}

// Characters are counted in words of eight bytes plus a tail: texts of
// every length up to a few words, with sequences of one to four bytes that
// straddle the word boundaries.
TEST(CheckValue, VarcharCountsCharactersAtEveryLength) {
  // The pieces are 1, 2, 3 and 4 bytes long.
  const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string text;
  // The text grows one character per step, up to 24 characters, and is checked at the exact limit
  // and at one below.
  for (uint64_t chars = 1; chars <= 24; ++chars) {
    // The index (chars * 7) % 4 runs 3, 2, 1, 0 and then repeats, so pieces of 4, 3, 2 and 1 bytes
    // are appended in turn: after 4 characters the text is 10 bytes, and after 8 it is 20, so
    // multi-byte sequences cross every 8-byte boundary.
    text += pieces[(chars * 7) % pieces.size()];
    SCOPED_TRACE(text.size());
    EXPECT_FALSE(error_of([&] { check_value(varchar(chars), Value::text(text)); }));
    // A limit of 0 would be the one-below case for a single character; it is skipped.
    if (chars == 1) continue;
    expect_error(error_of([&] { check_value(varchar(chars - 1), Value::text(text)); }),
                 ErrorKind::SchemaViolation,
                 "column 'code' allows at most " + std::to_string(chars - 1) +
                     " characters, got " + std::to_string(chars));
  }
}

TEST(CheckValue, AcceptsValuesWithinTheRules) {
  // Covers a null in a nullable column and infinity in a NOT NULL Float64 column. For Float64 only
  // NaN is refused, unlike vector components, where infinity is refused too. The time is the last
  // value within one day.
  const std::vector<std::pair<schema::Column, Value>> cases = {
      {col("n", ColumnType::Int64), Value::null()},
      {col("f", ColumnType::Float64, true), Value::float64(std::numeric_limits<double>::infinity())},
      // Five characters in ten bytes.
      {varchar(5), Value::text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")},
      {enum_column(), Value::text("large")},
      {vector_column(3), Value::vector({0.0f, -1.5f, 3.0f})},
      {col("at", ColumnType::Time), Value::time(86'399'999'999)},
      {col("j", ColumnType::Json), Value::json(testing::parse_json("{\"a\":[1]}"))},
  };
  // With dim reset, a 3-component vector is accepted, so the dimension rule applies only when a
  // dimension is set.
  schema::Column any_dim = col("v", ColumnType::Vector);
  any_dim.dim.reset();
  EXPECT_FALSE(error_of([&] { check_value(any_dim, Value::vector({1.0f, 2.0f, 3.0f})); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Error> e = error_of([&] { check_value(cases[i].first, cases[i].second); });
    EXPECT_FALSE(e.has_value()) << (e ? e->display() : "");
  }
}

// ---------------------------------------------------------------------------
// normalize_record

std::vector<schema::Column> item_columns() {
  // qty is NOT NULL but has a default, so leaving it out fills 7 rather than failing.
  schema::Column qty = col("qty", ColumnType::Int64, true);
  qty.default_ = jsonio::Json::integer(7);
  // The default "short" is exactly 5 characters, so it fits the varchar(5) limit.
  schema::Column code = varchar(5);
  code.default_ = jsonio::Json::string("short");
  // Five columns in declaration order name, qty, note, price, code, which is not name order;
  // several tests rely on this difference.
  return {col("name", ColumnType::Text, true), qty, col("note", ColumnType::Text),
          col("price", ColumnType::Float64), code};
}

// Covers filling defaults, nulls for the rest, turning -0.0 into +0.0, and dropping "id" when no
// column has that name.
TEST(NormalizeRecord, FillsDefaultsAndNormalizesZero) {
  std::vector<schema::Column> columns = item_columns();
  // With max_length 1, a checked default of 5 characters would be refused, so the success below
  // shows that defaults bypass check_value.
  columns[4].max_length = 1;  // below its default's length
  Record out = normalize_record(
      columns, Record{{"name", Value::text("a")}, {"price", Value::float64(-0.0)},
                             {"id", Value::text("dropped")}});
  // 5 entries: the 2 given columns plus 3 filled, with the "id" key gone.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.at("name"), Value::text("a"));
  EXPECT_EQ(out.at("qty"), Value::int64(7));
  EXPECT_TRUE(out.at("note").is_null());
  // -0.0 == 0.0 holds, so only the sign bit can show the normalization.
  EXPECT_FALSE(std::signbit(out.at("price").as_float64()));
  // Defaults are stored as they are, without the value checks.
  EXPECT_EQ(out.at("code"), Value::text("short"));
  EXPECT_FALSE(out.contains("id"));
}

// The completed record is one ordered map: defaults land between given
// columns in name order, and the whole record compares equal to the
// expected one (lookups by name alone would not see a misplaced entry).
TEST(NormalizeRecord, MergesDefaultsInNameOrder) {
  // Declaration order puts name before code; the expected record puts code first.
  const std::vector<schema::Column> columns = item_columns();
  // Given: name and price; filled: code, note, qty. Name order: code, name,
  // note, price, qty.
  Record out = normalize_record(
      columns, Record{{"price", Value::float64(2.5)}, {"name", Value::text("a")}});
  const Record expected{{"code", Value::text("short")}, {"name", Value::text("a")},
                        {"note", Value::null()},        {"price", Value::float64(2.5)},
                        {"qty", Value::int64(7)}};
  // Record equality compares entries in order, so an entry stored out of place fails here, not
  // only a wrong value.
  EXPECT_EQ(out, expected);
  std::vector<std::string> names;
  for (const auto& [name, value] : out) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"code", "name", "note", "price", "qty"}));
}

// Unknown keys are refused before any column is checked or filled.
TEST(NormalizeRecord, Refusals) {
  const std::vector<schema::Column> columns = item_columns();
  // The first unknown key in name order.
  expect_error(error_of([&] {
                 // zeta is inserted first, but Record iterates in name order, so beta is the one
                 // reported.
                 normalize_record(columns, Record{{"zeta", Value::int64(1)},
                                                  {"beta", Value::int64(1)},
                                                  {"name", Value::text("a")}});
               }),
               ErrorKind::SchemaViolation, "unknown column 'beta'");
  // A NOT NULL column left out without a default.
  expect_error(error_of([&] { normalize_record(columns, Record{{"qty", Value::int64(1)}}); }),
               ErrorKind::SchemaViolation, "column 'name' is not nullable");
  // Given values are checked.
  expect_error(error_of([&] {
                 // qty has a default, yet an explicit null is checked as given and refused; a
                 // default is used only when the key is absent.
                 normalize_record(columns,
                                  Record{{"name", Value::text("a")}, {"qty", Value::null()}});
               }),
               ErrorKind::SchemaViolation, "column 'qty' is not nullable");
  // "toolong" is 7 characters against the limit of 5.
  expect_error(error_of([&] {
                 normalize_record(columns,
                                  Record{{"name", Value::text("a")}, {"code", Value::text("toolong")}});
               }),
               ErrorKind::SchemaViolation, "column 'code' allows at most 5 characters, got 7");
}

// Here "id" names a real column, so it is checked and kept instead of being dropped as the
// implicit id.
TEST(NormalizeRecord, KeepsIdOfAnIdentityColumn) {
  schema::Column id = col("id", ColumnType::Int64, true);
  id.identity = true;
  const std::vector<schema::Column> columns = {id, col("x", ColumnType::Text)};
  Record out = normalize_record(columns, Record{{"id", Value::int64(4)}});
  EXPECT_EQ(out, (Record{{"id", Value::int64(4)}, {"x", Value::null()}}));
}

// The plain statement of completion that the merge in normalize_record must
// agree with: drop an implicit "id", refuse the first stray key in name
// order, then check or fill every column in declaration order. Gives the
// completed record or the refusal's kind and text.
using Completion = std::variant<Record, std::pair<ErrorKind, std::string>>;

// Takes the record by value because it erases from it. Example with the implicit table below: a
// stray "id" key is erased at the start, so it never reaches the unknown-key scan, while in the
// with_id table it is a real column.
Completion model_completion(const std::vector<schema::Column>& columns, Record record) {
  bool id_column = false;
  // Only a column named exactly "id" keeps the key; whether it is an identity column does not
  // matter to the model.
  for (const schema::Column& c : columns) id_column = id_column || c.name == "id";
  if (!id_column) record.erase("id");
  auto named = [&](const std::string& name) {
    for (const schema::Column& c : columns) {
      if (c.name == name) return true;
    }
    return false;
  };
  // Record iterates in name order, so the first unknown name reported is the smallest one,
  // matching normalize_record.
  for (const auto& [name, value] : record) {
    if (!named(name)) return std::pair(ErrorKind::SchemaViolation, "unknown column '" + name + "'");
  }
  Record out;
  // Columns are visited in declaration order, so a failing default or check on an earlier column
  // wins over any later column's problem.
  for (const schema::Column& c : columns) {
    if (record.contains(c.name)) {
      Value v = record.at(c.name);
      if (std::optional<Error> e = error_of([&] { check_value(c, v); })) {
        return std::pair(e->kind(), e->text());
      }
      // Only zeros are rewritten: -0.0 == 0.0 is true, so -0.0 becomes +0.0, and every other float
      // passes through unchanged.
      if (v.tag() == Value::Tag::Float64 && v.as_float64() == 0.0) v = Value::float64(0.0);
      out.insert_or_assign(c.name, std::move(v));
      continue;
    }
    Value d;
    // A default that fails to convert is reported as is, with its own kind, at the point where it
    // is needed.
    if (std::optional<Error> e = error_of([&] { d = c.default_value(); })) {
      return std::pair(e->kind(), e->text());
    }
    // Defaults are not run through check_value; only the NOT NULL rule is applied to a null
    // default.
    if (d.is_null() && !c.nullable) {
      return std::pair(ErrorKind::SchemaViolation, "column '" + c.name + "' is not nullable");
    }
    // insert_or_assign into an ordered map leaves out in name order, whatever the declaration
    // order.
    out.insert_or_assign(c.name, std::move(d));
  }
  return out;
}

// Runs the plan-based overload and turns a thrown Error into the same kind and text pair that the
// model returns, so the two Completions compare with ==.
Completion actual_completion(const InsertPlan& plan, const std::vector<schema::Column>& columns,
                             Record record) {
  try {
    return normalize_record(plan, columns, std::move(record));
  } catch (const Error& e) {
    return std::pair(e.kind(), e.text());
  }
}

// Random records over names that sort before, between, after and inside
// the column names (bytewise, so "\xc3\xa9" sorts after every ASCII name),
// with valid, missing, null and mistyped values, against tables with and
// without an "id" column, with plans reused across records.
TEST(NormalizeRecord, AgreesWithTheModelOnRandomRecords) {
  // qty and zero are NOT NULL with defaults, ba is NOT NULL without one, b is nullable with a
  // default, and the accented column has a 2-character limit, so leaving out, nulling or mistyping
  // each leads to a different outcome.
  schema::Column qty = col("qty", ColumnType::Int64, true);
  qty.default_ = jsonio::Json::integer(7);
  schema::Column b = col("b", ColumnType::Text);
  b.default_ = jsonio::Json::string("dflt");
  schema::Column ba = col("ba", ColumnType::Float64, true);
  schema::Column accent = col("\xc3\xa9t\xc3\xa9", ColumnType::Text);
  accent.max_length = 2;
  schema::Column zero = col("zero", ColumnType::Bool, true);
  zero.default_ = jsonio::Json(false);
  const std::vector<schema::Column> implicit = {qty, b, ba, accent, zero,
                                                col("a", ColumnType::Int64)};
  schema::Column id = col("id", ColumnType::Int64, true);
  id.identity = true;
  std::vector<schema::Column> with_id = implicit;
  // Inserting at index 2 gives qty, b, id, ba, accent, zero, a: id is declared after names that
  // sort both before and after it.
  with_id.insert(with_id.begin() + 2, id);

  // "" and "0" sort before every column name; "aa" falls between "a" and "b"; "b\x7f" sorts after
  // "ba" because 0x7f is greater than 'a'; "q" is a prefix of "qty"; "\xc3\xa9" is a prefix of the
  // accented name; "\xff" sorts last. "id" is a stray only in the implicit table, where both sides
  // drop it.
  const std::vector<std::string> strays = {"", "0", "aa", "b\x7f", "bb", "id", "q", "zz",
                                           "\xc3\xa9", "\xff"};
  // kind 0 is null, 1 is a boolean, which is a valid value only for the Bool column zero, and 2 or
  // 3 give typed values. For the accented column kind 3 gives "abc", 3 characters against its
  // limit of 2, so even a typed value can be refused.
  auto value_for = [](const schema::Column& c, int pick) -> Value {
    if (pick == 0) return Value::null();
    if (pick == 1) return Value::boolean(true);  // mistyped unless bool
    switch (c.type) {
      case ColumnType::Int64: return Value::int64(pick);
      // kind 2 gives -0.0, exercising the zero normalization on the success path.
      case ColumnType::Float64: return Value::float64(pick == 2 ? -0.0 : 1.5);
      case ColumnType::Bool: return Value::boolean(pick % 2 == 0);
      default: return Value::text(pick == 2 ? "\xc3\xa9\xc3\xa9" : "abc");
    }
  };

  // A fixed seed makes any mismatch replay with the same round number.
  std::mt19937 rng(20261214);
  for (const std::vector<schema::Column>* columns :
       std::vector<const std::vector<schema::Column>*>{&implicit, &with_id}) {
    // One plan is built per column list and reused for all 3000 records, so a plan that kept state
    // from one record to the next would diverge from the model.
    const InsertPlan plan(*columns);
    ASSERT_EQ(plan.column_count(), columns->size());
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
      Record record;
      for (const schema::Column& c : *columns) {
        // Picks 0 to 2 (3 in 8) leave the column out; pick 3 chooses any kind 0 to 3, and picks 4
        // to 7 choose kind 2 or 3.
        const int pick = static_cast<int>(rng() % 8);
        if (pick < 3) continue;  // left to its default
        // Mostly valid values, sometimes null or mistyped.
        const int kind = static_cast<int>(pick == 3 ? rng() % 4 : 2 + rng() % 2);
        record.insert_or_assign(c.name, value_for(c, kind));
      }
      // In about one record in four a stray key is added; it may also overwrite a real column's
      // value with Int64 1.
      if (rng() % 4 == 0) {
        record.insert_or_assign(strays[rng() % strays.size()], Value::int64(1));
      }
      const Completion expected = model_completion(*columns, record);
      const Completion got = actual_completion(plan, *columns, record);
      // ASSERT stops at the first round that differs, and the round is printed so the seed can
      // replay it.
      ASSERT_EQ(got, expected) << "round " << round;
      refused += std::holds_alternative<Record>(expected) ? 0 : 1;
    }
    // Both outcomes are exercised.
    EXPECT_GT(refused, 300);
    EXPECT_LT(refused, 2700);
  }
}

// Column lists both narrower and wider than the plan's in-place sort
// handles, declared out of name order, against the model.
TEST(NormalizeRecord, PlansOfEveryWidthAgreeWithTheModel) {
  std::mt19937 rng(1214);
  // 37 shares no factor with any of these widths, so k = (i * 37 + 11) % width is a permutation of
  // 0 to width-1 and every name is distinct. For width 31, i = 0 gives k = 11 and the name
  // "col11".
  for (const int width : {1, 2, 31, 32, 33, 70}) {
    std::vector<schema::Column> columns;
    for (int i = 0; i < width; ++i) {
      // Names declared in a scrambled order; some share a prefix.
      const int k = (i * 37 + 11) % width;
      // Names "c3", "c30" and "col1", "col10" share prefixes. Every fourth column, counting by k,
      // is NOT NULL, so k = 4 has no default and is refused when left out, while k = 0 is NOT NULL
      // with default 0.
      schema::Column c = col((k % 3 == 0 ? "c" : "col") + std::to_string(k), ColumnType::Int64,
                             k % 4 == 0);
      if (k % 5 == 0) c.default_ = jsonio::Json::integer(k);
      columns.push_back(std::move(c));
    }
    const InsertPlan plan(columns);
    ASSERT_EQ(plan.column_count(), columns.size());
    for (int round = 0; round < 200; ++round) {
      Record record;
      for (const schema::Column& c : columns) {
        // Each column is given in 3 rounds of 4, so refusals for missing NOT NULL columns happen
        // often as the width grows.
        if (rng() % 4 != 0) record.insert_or_assign(c.name, Value::int64(static_cast<int64_t>(rng() % 100)));
      }
      const Completion expected = model_completion(columns, record);
      ASSERT_EQ(actual_completion(plan, columns, record), expected)
          << "width " << width << " round " << round;
    }
  }
}

// A default that cannot be converted is refused by the insert that needs
// it, in column order, and by no other; the plan does not raise it early.
TEST(NormalizeRecord, BrokenDefaultIsRefusedInColumnOrder) {
  // A Text JSON default on an Int64 column; converting it raises an error, which is captured to
  // compare against later.
  schema::Column broken = col("n", ColumnType::Int64);
  broken.default_ = jsonio::Json::string("not a number");
  const std::optional<Error> broken_error = error_of([&] { broken.default_value(); });
  ASSERT_TRUE(broken_error.has_value());
  const std::vector<schema::Column> columns = {col("a", ColumnType::Int64), broken,
                                               col("z", ColumnType::Int64)};
  // Building the plan must not throw although the default is broken.
  const InsertPlan plan(columns);

  // Given: never converted.
  Record out = normalize_record(plan, columns, Record{{"n", Value::int64(1)}});
  EXPECT_EQ(out, (Record{{"a", Value::null()}, {"n", Value::int64(1)}, {"z", Value::null()}}));
  // Needed: refused before a later column's check, after an earlier one's.
  expect_error(error_of([&] {
                 // a is filled with null, then n's default fails to convert, before z's mistyped
                 // value is checked.
                 normalize_record(plan, columns, Record{{"z", Value::text("x")}});
               }),
               broken_error->kind(), broken_error->text());
  expect_error(error_of([&] {
                 // a comes before n in declaration order, so its type error is reported and n's
                 // default is never reached.
                 normalize_record(plan, columns, Record{{"a", Value::text("x")}});
               }),
               ErrorKind::SchemaViolation, "column 'a' expects int64, got Text(\"x\")");
}

// DEFAULT CURRENT_TIMESTAMP is read at each completion, not once per plan.
TEST(NormalizeRecord, CurrentTimestampIsReadEachTime) {
  // Defaults to the clock at completion time instead of a stored JSON value.
  schema::Column created = col("created", ColumnType::Timestamp);
  created.default_current_timestamp = true;
  const std::vector<schema::Column> columns = {created};
  const InsertPlan plan(columns);
  // Two completions with the same plan; a plan that captured the timestamp once would give equal
  // values.
  const int64_t first = normalize_record(plan, columns, Record{}).at("created").as_timestamp();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const int64_t second = normalize_record(plan, columns, Record{}).at("created").as_timestamp();
  // The first value is read before a sleep of 3 ms, so a fresh read must be later by at least the
  // 2000 asked for here.
  EXPECT_GE(second - first, 2000);
}

// ---------------------------------------------------------------------------
// Inserts and updates on a database

std::vector<schema::TableSchema> tables() {
  // items uses the implicit ULID id, counters has an identity column "id", and parents and
  // children are linked by a foreign key from children.parent to parents.code with ON DELETE
  // RESTRICT.
  std::vector<schema::TableSchema> out;
  out.push_back(testing::table("items", item_columns()));

  schema::Column id = col("id", ColumnType::Int64, true);
  id.identity = true;
  schema::TableSchema counters = testing::table("counters", {id, col("label", ColumnType::Text)});
  counters.indexes.push_back(schema::IndexDef{"id", true});
  out.push_back(std::move(counters));

  schema::TableSchema parents = testing::table("parents", {col("code", ColumnType::Text)});
  parents.indexes.push_back(schema::IndexDef{"code", true});
  out.push_back(std::move(parents));

  schema::TableSchema children =
      testing::table("children", {col("parent", ColumnType::Text), col("n", ColumnType::Int64)},
                     {"parent"});
  children.foreign_keys.push_back(
      schema::ForeignKeyDef{"parent", "parents", "code", schema::OnDelete::Restrict});
  out.push_back(std::move(children));
  return out;
}

Record item(std::string name) { return Record{{"name", Value::text(std::move(name))}}; }

// Returns the record of the staged put for this id, or an empty Record when the operation carries
// none; the expectations report a missing table, a missing operation or a non-put.
Record staged_record(Txn& txn, std::string_view table, std::string_view id) {
  StagedTable* staged = txn.staged_table(table);
  EXPECT_NE(staged, nullptr);
  const StagedOperation* op = staged->operations.get(id);
  EXPECT_NE(op, nullptr);
  EXPECT_TRUE(op->is_put());
  return op->record().value_or(Record());
}

// Reads the database-wide last ULID under its lock; the tests expect it to follow generated ids
// and ULID-shaped explicit ids that are higher.
util::Ulid slot(TestDb& t) { return *t.shared()->last_ulid.lock(); }

// Falls back to a default Ulid when parsing fails, and the expectation reports the text that could
// not be parsed.
util::Ulid ulid_of(const std::string& text) {
  std::optional<util::Ulid> u = util::ulid_from_text(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(util::Ulid{});
}

// Each test gets a fresh database holding the four tables above.
class RecordWrites : public ::testing::Test {
 protected:
  TestDb t{tables()};
};

// A record given by schema position is checked, completed and staged as
// the same record given by name: same outcome or error, same staged record
// in the same form, same estimate.
TEST_F(RecordWrites, InsertValuesAgreesWithInsertRecord) {
  // Each case is inserted once by name and once by position into two transactions that start
  // alike.
  struct Case {
    const char* what;
    const char* table;
    Record record;  // by name; "id" is the implicit id
  };
  const Case cases[] = {
      {"every column", "items",
       Record{{"name", Value::text("a")}, {"qty", Value::int64(2)}, {"note", Value::text("n")},
              {"price", Value::float64(1.5)}, {"code", Value::text("abc")}}},
      {"defaults fill the rest", "items", item("b")},
      {"a float zero becomes +0.0", "items", Record{{"name", Value::text("z")}, {"price", Value::float64(-0.0)}}},
      {"an explicit id", "items", Record{{"id", Value::text("x1")}, {"name", Value::text("c")}}},
      {"an explicit id taken in the transaction", "items", Record{{"id", Value::text("dup")}, {"name", Value::text("d")}}},
      {"an empty id", "items", Record{{"id", Value::text("")}, {"name", Value::text("d")}}},
      {"Null in a NOT NULL column with a default", "items", Record{{"name", Value::text("e")}, {"qty", Value::null()}}},
      {"a NOT NULL column left out", "items", Record{{"note", Value::text("e")}}},
      {"a value of another type", "items", Record{{"name", Value::text("e")}, {"qty", Value::text("7")}}},
      {"text over the varchar limit", "items", Record{{"name", Value::text("e")}, {"code", Value::text("toolong")}}},
      {"an explicit identity value", "counters", Record{{"id", Value::int64(40)}, {"label", Value::text("l")}}},
      {"an identity value that is not an int", "counters", Record{{"id", Value::null()}}},
      {"an identity value below 1", "counters", Record{{"id", Value::int64(0)}}},
      {"a text that is not UTF-8", "parents", Record{{"code", Value::text("\xff")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both transactions first stage an item with id "dup", so the "taken in the transaction" case
    // meets an existing put on both paths.
    Txn by_name = t.db().begin();
    Txn by_position = t.db().begin();
    for (Txn* txn : {&by_name, &by_position}) {
      txn->insert_record("items", Record{{"id", Value::text("dup")}, {"name", Value::text("first")}});
    }
    std::optional<std::string> name_id;
    const std::optional<Error> name_error =
        error_of([&] { name_id = by_name.insert_record(c.table, c.record); });

    // Translates the named record into a values vector plus a given flag per column; columns not
    // given keep a default Value with flag 0, so completion must use the flags and not the values.
    const schema::TableSchema& schema = by_position.schema(c.table);
    std::vector<Value> values(schema.columns.size());
    std::vector<uint8_t> given(schema.columns.size(), 0);
    std::optional<std::string_view> id;
    for (const auto& [name, value] : c.record) {
      // Only tables with an implicit id pass "id" separately; in counters, "id" is the identity
      // column and goes into values like any other.
      if (name == "id" && schema.has_implicit_id()) {
        id = value.as_text();
        continue;
      }
      // The column's position is the offset of its pointer from the start of the columns array.
      const size_t p = static_cast<size_t>(schema.column(name) - schema.columns.data());
      values[p] = value;
      given[p] = 1;
    }
    std::optional<std::string> position_id;
    const std::optional<Error> position_error =
        error_of([&] { position_id = by_position.insert_values(c.table, values, given, id); });

    // Both paths must fail or succeed together; on failure the message, the kind and the staged
    // byte total must all match, so a failed insert changes the same amount on each side.
    ASSERT_EQ(position_error.has_value(), name_error.has_value())
        << (name_error ? name_error->display() : position_error->display());
    if (name_error) {
      EXPECT_EQ(position_error->display(), name_error->display());
      EXPECT_EQ(position_error->kind(), name_error->kind());
      EXPECT_EQ(by_position.staged_bytes(), by_name.staged_bytes());
      continue;
    }
    // Generated ids differ between the two transactions, so only an explicit id is compared
    // exactly; otherwise only the lengths must agree.
    if (id) {
      EXPECT_EQ(*position_id, std::string(*id));
    }
    ASSERT_EQ(position_id->size(), name_id->size());
    const StagedOperation* a = by_name.staged_table(c.table)->operations.get(*name_id);
    const StagedOperation* b = by_position.staged_table(c.table)->operations.get(*position_id);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(b->record(), a->record());
    // Whether a payload exists, and its bytes when it does, must also match, not just the record.
    EXPECT_EQ(b->payload() != nullptr, a->payload() != nullptr);
    if (a->payload() != nullptr) {
      EXPECT_EQ(*b->payload(), *a->payload());
    }
    EXPECT_EQ(b->staged_bytes(), a->staged_bytes());
    EXPECT_EQ(by_position.staged_bytes(), by_name.staged_bytes());
  }
}

// 500 generated ids in one transaction must rise strictly as text; the empty string before the
// first id sorts below any of them.
TEST_F(RecordWrites, GeneratedIdsStrictlyIncrease) {
  Txn txn = t.db().begin();
  std::string previous;
  for (int i = 0; i < 500; ++i) {
    std::string id = txn.insert_record("items", item("n"));
    ASSERT_EQ(id.size(), util::kUlidTextLength);
    ASSERT_LT(previous, id);
    previous = id;
  }
  // The shared slot ends at the last id generated.
  EXPECT_EQ(slot(t), ulid_of(previous));
  // Ids appended in increasing order must leave the operation set out of its general form.
  EXPECT_FALSE(txn.staged_table("items")->operations.is_general());
  // The stored map never holds the implicit id.
  EXPECT_FALSE(staged_record(txn, "items", previous).contains("id"));
}

// 8 threads, each with its own transaction, insert 300 items apiece.
TEST_F(RecordWrites, GeneratedIdsAreDistinctAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Txn txn = t.db().begin();
      for (int n = 0; n < kPerThread; ++n) ids[i].push_back(txn.insert_record("items", item("n")));
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> all;
  for (const std::vector<std::string>& mine : ids) {
    ASSERT_EQ(mine.size(), static_cast<size_t>(kPerThread));
    // Each thread's own ids rise strictly, and the set of all 2400 must have 2400 members, so no
    // id was handed out twice.
    for (size_t n = 1; n < mine.size(); ++n) EXPECT_LT(mine[n - 1], mine[n]);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // The slot ends at the greatest id over all threads.
  EXPECT_EQ(slot(t), ulid_of(*all.rbegin()));
}

TEST_F(RecordWrites, GeneratedIdsContinueAboveAFutureExplicitId) {
  Txn txn = t.db().begin();
  // The greatest time; the fresh draw can never beat it, so the slot grows
  // by one, carrying from the low word into the high word.
  const util::Ulid future{(0xFFFFFFFFFFFFULL << 16) | 0x00FE, UINT64_MAX};
  Record r = item("n");
  r.insert_or_assign("id", Value::text(util::ulid_to_text(future)));
  // An explicit ULID above the slot is returned as given and raises the slot to it.
  EXPECT_EQ(txn.insert_record("items", std::move(r)), util::ulid_to_text(future));
  EXPECT_EQ(slot(t), future);

  // Generation continues at the slot plus one, then plus two, instead of at a time-based draw.
  const util::Ulid next{future.hi + 1, 0};
  EXPECT_EQ(txn.insert_record("items", item("n")), util::ulid_to_text(next));
  EXPECT_EQ(txn.insert_record("items", item("n")), util::ulid_to_text(util::Ulid{next.hi, 1}));
}

// The all-ones ULID has no successor, so the next generation must fail.
TEST_F(RecordWrites, GenerationRefusesToOverflowTheRandomPart) {
  Txn txn = t.db().begin();
  const util::Ulid last{UINT64_MAX, UINT64_MAX};
  Record r = item("n");
  r.insert_or_assign("id", Value::text(util::ulid_to_text(last)));
  txn.insert_record("items", std::move(r));
  // The refusal leaves the slot as it was and stages nothing, so only the explicit insert remains.
  expect_error(error_of([&] { txn.insert_record("items", item("n")); }),
               ErrorKind::InvalidArgument, "cannot generate id: ULID overflow");
  EXPECT_EQ(slot(t), last);
  EXPECT_EQ(txn.staged_table("items")->operations.size(), 1u);
}

// Covers explicit ids on the implicit-id table: what is accepted, how they move the slot, and what
// is refused.
TEST_F(RecordWrites, ExplicitIds) {
  Txn txn = t.db().begin();
  const std::string first = txn.insert_record("items", item("n"));
  const util::Ulid before = slot(t);

  // Any non-empty text is an id; one that is not a ULID leaves the slot.
  Record r = item("n");
  r.insert_or_assign("id", Value::text("x"));
  EXPECT_EQ(txn.insert_record("items", std::move(r)), "x");
  EXPECT_EQ(slot(t), before);
  EXPECT_FALSE(staged_record(txn, "items", "x").contains("id"));

  // A ULID below the slot does not lower it.
  Record older = item("n");
  // A valid 26-character ULID text that sorts below the generated one.
  older.insert_or_assign("id", Value::text("00000000000000000000000001"));
  txn.insert_record("items", std::move(older));
  EXPECT_EQ(slot(t), before);

  Record longest = item("n");
  // 65535 bytes is the largest id accepted; 65536 is refused below.
  longest.insert_or_assign("id", Value::text(std::string(65535, 'k')));
  EXPECT_EQ(txn.insert_record("items", std::move(longest)).size(), 65535u);

  struct Case {
    Value id;
    ErrorKind kind;
    const char* message;
  };
  // A non-text id, including null, is a schema violation; an empty or oversized text is an invalid
  // argument.
  const std::vector<Case> cases = {
      {Value::int64(5), ErrorKind::SchemaViolation, "id must be a text value"},
      {Value::null(), ErrorKind::SchemaViolation, "id must be a text value"},
      {Value::text(""), ErrorKind::InvalidArgument, "id must not be empty"},
      {Value::text(std::string(65536, 'k')), ErrorKind::InvalidArgument,
       "record id exceeds the 65535-byte storage limit"},
  };
  const size_t staged = txn.staged_table("items")->operations.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Record bad = item("n");
    bad.insert_or_assign("id", c.id);
    expect_error(error_of([&] { txn.insert_record("items", std::move(bad)); }), c.kind, c.message);
  }
  // None of the refused inserts staged an operation.
  EXPECT_EQ(txn.staged_table("items")->operations.size(), staged);
  // Generation after the explicit ids still goes above the first generated id.
  EXPECT_LT(first, txn.insert_record("items", item("n")));
}

// The third argument supplies the physical record id directly, bypassing generation.
TEST_F(RecordWrites, RestoredIds) {
  Txn txn = t.db().begin();
  // A ULID taken as restored raises the slot just as an explicit one does.
  const util::Ulid future{(0x7FFFFFFFFFFFULL << 16), 3};
  const std::string restored = util::ulid_to_text(future);
  EXPECT_EQ(txn.insert_record("items", item("n"), restored), restored);
  EXPECT_EQ(slot(t), future);

  // The map's implicit id may repeat the restored one, and is not stored.
  Record same = item("n");
  same.insert_or_assign("id", Value::text("plain"));
  // Allowed because the map's "id" equals the restored physical id.
  EXPECT_EQ(txn.insert_record("items", std::move(same), std::string("plain")), "plain");
  EXPECT_FALSE(staged_record(txn, "items", "plain").contains("id"));
  EXPECT_EQ(slot(t), future);

  // An identity table's "id" is its identity column, not the record id.
  EXPECT_EQ(txn.insert_record("counters", Record{{"id", Value::int64(9)}}, std::string("r1")), "r1");
  EXPECT_EQ(staged_record(txn, "counters", "r1").at("id"), Value::int64(9));

  // An empty restored id is Corrupt, but an oversized one is InvalidArgument, the same kind as for
  // an explicit id.
  expect_error(error_of([&] { txn.insert_record("items", item("n"), std::string()); }),
               ErrorKind::Corrupt, "restored physical id must not be empty");
  expect_error(
      error_of([&] { txn.insert_record("items", item("n"), std::string(65536, 'r')); }),
      ErrorKind::InvalidArgument, "record id exceeds the 65535-byte storage limit");
  Record differs = item("n");
  differs.insert_or_assign("id", Value::text("other"));
  // The map's "id" must equal the restored id; a different text and a non-text value give the same
  // Corrupt error.
  expect_error(error_of([&] { txn.insert_record("items", std::move(differs), std::string("r2")); }),
               ErrorKind::Corrupt, "restored implicit id differs from physical key");
  Record not_text = item("n");
  not_text.insert_or_assign("id", Value::int64(1));
  expect_error(error_of([&] { txn.insert_record("items", std::move(not_text), std::string("r2")); }),
               ErrorKind::Corrupt, "restored implicit id differs from physical key");
}

// The staged record is the completed one: 5 columns, the qty default and price normalized to +0.0.
TEST_F(RecordWrites, InsertStoresTheCompletedRecord) {
  Txn txn = t.db().begin();
  Record r = item("n");
  r.insert_or_assign("price", Value::float64(-0.0));
  const std::string id = txn.insert_record("items", std::move(r));
  const Record& stored = staged_record(txn, "items", id);
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.at("qty"), Value::int64(7));
  EXPECT_FALSE(std::signbit(stored.at("price").as_float64()));

  // For a missing table the error text is the table name alone.
  expect_error(error_of([&] { txn.insert_record("nope", item("n")); }), ErrorKind::TableNotFound,
               "nope");
  expect_error(error_of([&] { txn.insert_record("items", Record{{"name", Value::int64(1)}}); }),
               ErrorKind::SchemaViolation, "column 'name' expects text, got Int64(1)");
}

// Returns -1 when the table has no identity high-water entry.
int64_t identity_high(TestDb& t, const std::string& table) {
  auto state = t.shared()->state.read();
  auto it = state->identity_high_water.find(table);
  return it == state->identity_high_water.end() ? -1 : it->second;
}

// Reads the identity column value out of a staged counters record.
int64_t identity_of(Txn& txn, const std::string& id) {
  return staged_record(txn, "counters", id).at("id").as_int64();
}

// Each table of a transaction completes records with its own columns, also
// when inserts alternate between tables and after a statement that first
// used a table was undone.
TEST_F(RecordWrites, EachTableCompletesWithItsOwnColumns) {
  Txn txn = t.db().begin();
  const Record items_expected{{"code", Value::text("short")}, {"name", Value::text("a")},
                              {"note", Value::null()},        {"price", Value::null()},
                              {"qty", Value::int64(7)}};
  {
    // The guard leaves scope without being committed, so the statement that first used "parents"
    // is undone.
    StatementGuard statement(txn);
    txn.insert_record("parents", Record{{"code", Value::text("p0")}});
  }  // undone: "parents" is dropped from the transaction
  // Three rounds alternate between three tables, so completion for one table must not pick up
  // another's columns.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string item_id = txn.insert_record("items", item("a"));
    EXPECT_EQ(staged_record(txn, "items", item_id), items_expected);
    const std::string counter_id = txn.insert_record("counters", Record{{"label", Value::text("c")}});
    const Record& counter = staged_record(txn, "counters", counter_id);
    ASSERT_EQ(counter.size(), 2u);
    EXPECT_EQ(counter.at("label"), Value::text("c"));
    EXPECT_EQ(counter.at("id").tag(), Value::Tag::Int64);
    // parents is used again after the undo and must still complete with its own single column.
    const std::string parent_id = txn.insert_record("parents", Record{});
    EXPECT_EQ(staged_record(txn, "parents", parent_id), (Record{{"code", Value::null()}}));
  }
  // Item columns are refused by counters.
  expect_error(error_of([&] { txn.insert_record("counters", item("a")); }),
               ErrorKind::SchemaViolation, "unknown column 'name'");
}

TEST_F(RecordWrites, IdentityValues) {
  Txn txn = t.db().begin();
  // An identity table still gets a generated record id; the identity value goes in the record.
  const std::string a = txn.insert_record("counters", Record{{"label", Value::text("a")}});
  EXPECT_EQ(a.size(), util::kUlidTextLength);  // the record id is still generated
  EXPECT_EQ(identity_of(txn, a), 1);
  txn.insert_record("counters", Record{});
  txn.insert_record("counters", Record{});
  // Three inserts without a value take 1, 2 and 3.
  EXPECT_EQ(identity_high(t, "counters"), 3);

  // A smaller explicit value leaves the sequence where it is.
  const std::string two = txn.insert_record("counters", Record{{"id", Value::int64(2)}});
  EXPECT_EQ(identity_of(txn, two), 2);
  EXPECT_EQ(identity_high(t, "counters"), 3);

  // A greater one raises it.
  const std::string ten = txn.insert_record("counters", Record{{"id", Value::int64(10)}});
  EXPECT_EQ(identity_of(txn, ten), 10);
  EXPECT_EQ(identity_of(txn, txn.insert_record("counters", Record{})), 11);

  // Taken at staging: another transaction continues the same sequence.
  Txn other = t.db().begin();
  // A second transaction continues at 12, because values are taken from the shared high water when
  // staged, not at commit.
  EXPECT_EQ(identity_of(other, other.insert_record("counters", Record{})), 12);

  // None of these refusals moves the high water, which stays at 12.
  expect_error(error_of([&] { txn.insert_record("counters", Record{{"id", Value::text("1")}}); }),
               ErrorKind::SchemaViolation, "identity column 'id' requires an int");
  expect_error(error_of([&] { txn.insert_record("counters", Record{{"id", Value::null()}}); }),
               ErrorKind::SchemaViolation, "identity column 'id' requires an int");
  expect_error(error_of([&] { txn.insert_record("counters", Record{{"id", Value::int64(0)}}); }),
               ErrorKind::SchemaViolation, "identity column 'id' requires a positive int");
  EXPECT_EQ(identity_high(t, "counters"), 12);
  // Staging identity values must leave no commit counted as in flight.
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
}

// The failed insert takes 2 before its unknown column is refused, so the next insert gets 3 and
// only two operations are staged.
TEST_F(RecordWrites, FailedInsertLeavesAnIdentityGap) {
  Txn txn = t.db().begin();
  EXPECT_EQ(identity_of(txn, txn.insert_record("counters", Record{})), 1);
  expect_error(
      error_of([&] { txn.insert_record("counters", Record{{"bogus", Value::int64(1)}}); }),
      ErrorKind::SchemaViolation, "unknown column 'bogus'");
  EXPECT_EQ(identity_of(txn, txn.insert_record("counters", Record{})), 3);
  EXPECT_EQ(txn.staged_table("counters")->operations.size(), 2u);
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
}

// With the high water at INT64_MAX there is no next value, so generation is refused and the high
// water is unchanged.
TEST_F(RecordWrites, IdentityExhaustion) {
  t.shared()->state.write()->identity_high_water["counters"] = INT64_MAX;
  Txn txn = t.db().begin();
  expect_error(error_of([&] { txn.insert_record("counters", Record{}); }),
               ErrorKind::SchemaViolation, "identity sequence for 'counters' is exhausted");
  EXPECT_EQ(identity_high(t, "counters"), INT64_MAX);
  EXPECT_EQ(t.shared()->commits_in_flight.load(), 0u);
  // Explicit values are still accepted.
  EXPECT_EQ(identity_of(txn, txn.insert_record("counters", Record{{"id", Value::int64(5)}})), 5);
}

// "live" is committed and stays; "gone" is committed and then deleted, leaving a tombstone.
TEST_F(RecordWrites, DuplicateIds) {
  Record stored{{"name", Value::text("old")}, {"qty", Value::int64(1)}};
  t.commit({{"items", "live", stored}, {"items", "gone", stored}});
  t.commit({{"items", "gone", std::nullopt}});

  Txn txn = t.db().begin();
  // Inserts an item under the given explicit id and returns the id the insert reports.
  auto insert_as = [&](const std::string& id) {
    Record r = item("n");
    r.insert_or_assign("id", Value::text(id));
    return txn.insert_record("items", std::move(r));
  };
  // Live at the snapshot.
  expect_pair_error(error_of([&] { insert_as("live"); }), ErrorKind::DuplicateId, "items", "live");
  // A tombstone at the snapshot is no record.
  EXPECT_EQ(insert_as("gone"), "gone");
  // Staged as a put by this transaction, by insert or by update.
  expect_pair_error(error_of([&] { insert_as("gone"); }), ErrorKind::DuplicateId, "items", "gone");
  // Deleted by this transaction: the snapshot's record is not consulted.
  ASSERT_TRUE(txn.delete_record("items", "live"));
  // After this transaction's own delete, the snapshot's live record no longer blocks the id.
  EXPECT_EQ(insert_as("live"), "live");
  // An update staged as a put also makes the id taken again.
  txn.update("items", "live", Record{{"note", Value::text("u")}});
  expect_pair_error(error_of([&] { insert_as("live"); }), ErrorKind::DuplicateId, "items", "live");
}

TEST_F(RecordWrites, DuplicateCheckReadsAtTheSnapshot) {
  Txn txn = t.db().begin();
  // Committed after the transaction began: invisible to it, so commit (not
  // staging) decides.
  t.commit({{"items", "late", Record{{"name", Value::text("x")}, {"qty", Value::int64(1)}}}});
  Record r = item("n");
  r.insert_or_assign("id", Value::text("late"));
  EXPECT_EQ(txn.insert_record("items", std::move(r)), "late");
}

TEST_F(RecordWrites, IdsAboveTheHighIdAreNotLookedUp) {
  t.commit({{"items", "m", Record{{"name", Value::text("x")}, {"qty", Value::int64(1)}}}});
  // Pretend the table's greatest id is below "m": an id above it cannot
  // exist, so the live "m" is not found.
  t.shared()->state.write()->high_ids["items"] = "a";
  Txn txn = t.db().begin();
  Record r = item("n");
  r.insert_or_assign("id", Value::text("m"));
  EXPECT_EQ(txn.insert_record("items", std::move(r)), "m");

  // With the true high id the same insert is refused.
  t.shared()->state.write()->high_ids["items"] = "m";
  Txn second = t.db().begin();
  Record again = item("n");
  again.insert_or_assign("id", Value::text("m"));
  expect_pair_error(error_of([&] { second.insert_record("items", std::move(again)); }),
                    ErrorKind::DuplicateId, "items", "m");
}

TEST_F(RecordWrites, UpdateMergesCheckedValues) {
  // Committed without "qty": an update keeps what is stored and fills no
  // default.
  t.commit({{"items", "r", Record{{"name", Value::text("x")}, {"price", Value::float64(2.5)}}}});
  Txn txn = t.db().begin();
  // The patch sets note and turns price's -0.0 into +0.0; columns not in the patch keep their
  // stored values.
  txn.update("items", "r", Record{{"note", Value::text("hi")}, {"price", Value::float64(-0.0)}});
  const Record& merged = staged_record(txn, "items", "r");
  EXPECT_FALSE(merged.contains("id"));
  EXPECT_EQ(merged.at("name"), Value::text("x"));
  EXPECT_EQ(merged.at("note"), Value::text("hi"));
  EXPECT_FALSE(std::signbit(merged.at("price").as_float64()));
  // Equal to 0.0 and, from the check above, without the sign bit.
  EXPECT_EQ(merged.at("price"), Value::float64(0.0));
  auto qty = merged.find("qty");
  // qty was never stored, and an update fills no default, so it is either absent or null.
  EXPECT_TRUE(qty == merged.end() || qty->second.is_null());

  // A second update builds on the staged put.
  txn.update("items", "r", Record{{"name", Value::text("y")}});
  EXPECT_EQ(staged_record(txn, "items", "r").at("note"), Value::text("hi"));
  EXPECT_EQ(staged_record(txn, "items", "r").at("name"), Value::text("y"));
}

TEST_F(RecordWrites, UpdateRefusals) {
  // "children" k refers to parents "c1" through the foreign key.
  t.commit({{"items", "r", Record{{"name", Value::text("x")}, {"qty", Value::int64(1)}}},
            {"parents", "p", Record{{"code", Value::text("c1")}}},
            {"children", "k", Record{{"parent", Value::text("c1")}, {"n", Value::int64(1)}}}});
  Txn txn = t.db().begin();
  // txn stages a counter and deletes "r", so later updates in txn see "r" as missing.
  const std::string counter = txn.insert_record("counters", Record{});
  ASSERT_TRUE(txn.delete_record("items", "r"));
  // fresh begins while txn is uncommitted, so it still sees "r" and has nothing staged.
  Txn fresh = t.db().begin();

  expect_error(error_of([&] { fresh.update("nope", "r", Record{}); }), ErrorKind::TableNotFound,
               "nope");
  // On the implicit-id table, "id" in a patch means the primary key, which cannot be changed.
  expect_error(error_of([&] { fresh.update("items", "r", Record{{"id", Value::text("s")}}); }),
               ErrorKind::InvalidArgument, "the primary key cannot be updated");
  // Refused on the patch's keys alone: the value does not change.
  expect_error(
      error_of([&] { fresh.update("parents", "p", Record{{"code", Value::text("c1")}}); }),
      ErrorKind::SchemaViolation,
      "cannot update referenced key parents.code; ON UPDATE is not supported");
  // The referencing side may change.
  fresh.update("children", "k", Record{{"parent", Value::text("c2")}});
  expect_pair_error(error_of([&] { fresh.update("items", "none", Record{}); }),
                    ErrorKind::RecordNotFound, "items", "none");
  // Not found in txn because of its own delete, while fresh still finds the same record.
  expect_pair_error(
      error_of([&] { txn.update("items", "r", Record{{"note", Value::text("n")}}); }),
      ErrorKind::RecordNotFound, "items", "r");
  expect_error(error_of([&] { fresh.update("items", "r", Record{{"bogus", Value::int64(1)}}); }),
               ErrorKind::SchemaViolation, "unknown column 'bogus'");
  // The counter staged in txn cannot have its identity column changed.
  expect_error(error_of([&] { txn.update("counters", counter, Record{{"id", Value::int64(4)}}); }),
               ErrorKind::InvalidArgument, "identity column 'id' cannot be updated");
  expect_error(error_of([&] { fresh.update("items", "r", Record{{"name", Value::null()}}); }),
               ErrorKind::SchemaViolation, "column 'name' is not nullable");
  expect_error(
      error_of([&] { fresh.update("items", "r", Record{{"price", Value::float64(std::nan(""))}}); }),
      ErrorKind::SchemaViolation,
      "column 'price' does not accept NaN: it is not equal to itself and cannot be indexed or "
      "compared");
  // Nothing of the refused updates was staged.
  EXPECT_EQ(fresh.staged_table("items")->operations.size(), 0u);
}

}  // namespace record_checks_test
}  // namespace
}  // namespace vorlakdb::db
