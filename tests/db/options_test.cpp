/*
 * Tests how an open-options JSON text becomes a `DbOptions` and how its ranges are validated
 * afterwards. `parse_open_options` accepts a null pointer or any text. It ignores unknown keys and
 * wrongly typed top-level settings, but it refuses invalid UTF-8, syntax errors, unknown
 * durability names and badly typed memory values with `InvalidArgument`. `validate` is a separate
 * step: parsing never checks ranges. It checks auto-compaction before memory, and each group in a
 * fixed order. Every call goes through `invalid_argument_text`, so each case compares either the
 * refusal text or `nullopt`. The order of the checks is pinned as well, because only the first
 * failure is reported.
 */
#include "db/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jsonio/json.h"
#include "support/helpers.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace options_test {

using db::AutoCompactionOptions;
using db::DbOptions;
using db::Durability;
using db::MemoryOptions;
using db::parse_open_options;
using testing::error_of;

// Sizes in the cases are written in MiB. For example, 328 * kMiB is 343932928, the pool sum that
// the memory validation compares against `total_memory_bytes`.
constexpr uint64_t kMiB = 1024 * 1024;
// The largest u64. Parsing must accept it, and validation must notice when it makes the pool sum
// overflow.
constexpr uint64_t kMax = UINT64_MAX;

// The InvalidArgument text of a failed call, or nothing when it succeeds.
template <typename Fn>
std::optional<std::string> invalid_argument_text(Fn&& fn) {
  std::optional<Error> error = error_of(fn);
  if (!error.has_value()) return std::nullopt;
  // A refusal of any other kind fails here instead of passing as an expected text, so every case
  // also checks the error kind.
  EXPECT_EQ(error->kind(), ErrorKind::InvalidArgument) << error->what();
  // Each `InvalidArgument` error carries status 8, and its display is the kind's prefix followed
  // by the bare text that the cases compare.
  EXPECT_EQ(error->status(), 8);
  EXPECT_EQ(error->display(), "invalid argument: " + error->text());
  return error->text();
}

// The refusal text of parsing `text`, or `nullopt` when it parses.
std::optional<std::string> parse_error(const char* text) {
  return invalid_argument_text([&] { parse_open_options(text); });
}

// ---- parsing ----

TEST(OpenOptionsTest, DefaultsHoldTheDocumentedValues) {
  const DbOptions o;
  // These defaults are what every case compares against: a parsed `DbOptions` is compared whole
  // with a default-constructed one that has only the expected fields changed.
  EXPECT_EQ(o.memory.spill_directory, std::nullopt);
  EXPECT_EQ(o.memory.total_memory_bytes, 384 * kMiB);
  EXPECT_EQ(o.memory.query_pool_bytes, 64 * kMiB);
  EXPECT_EQ(o.memory.query_working_bytes, 16 * kMiB);
  EXPECT_EQ(o.memory.query_admission_timeout_ms, 5000u);
  EXPECT_EQ(o.memory.index_delta_pool_bytes, 128 * kMiB);
  EXPECT_EQ(o.memory.maintenance_pool_bytes, 128 * kMiB);
  EXPECT_EQ(o.memory.reserved_memory_bytes, 8 * kMiB);
  EXPECT_EQ(o.memory.scan_batch_rows, 512u);

  EXPECT_EQ(o.auto_compaction.min_obsolete_operations, 10000u);
  EXPECT_EQ(o.auto_compaction.force_reclaim_bytes, 256 * kMiB);
  EXPECT_EQ(o.auto_compaction.max_segments, 64u);
  EXPECT_EQ(o.auto_compaction.min_interval_ms, 60000u);
  EXPECT_EQ(o.auto_compaction.min_reclaim_ratio_percent, 25);
  EXPECT_TRUE(o.auto_compaction.enabled);

  EXPECT_EQ(o.checkpoint_wal_bytes, 64 * kMiB);
  EXPECT_EQ(o.group_sync_interval_ms, 25u);
  EXPECT_EQ(o.group_commit_delay_us, 200u);
  EXPECT_EQ(o.blob_threshold_bytes, 256 * 1024u);
  EXPECT_FALSE(o.read_only);
  EXPECT_FALSE(o.full_fsync);
  EXPECT_EQ(o.durability, Durability::Safe);
  // Only the numbers of `Balanced` and `Fast` are pinned; `Safe` is pinned only as the default
  // level.
  EXPECT_EQ(static_cast<int>(Durability::Balanced), 1);
  EXPECT_EQ(static_cast<int>(Durability::Fast), 2);

  // The defaults are valid.
  EXPECT_EQ(invalid_argument_text([&] { o.validate(); }), std::nullopt);
}

TEST(OpenOptionsTest, TextsWithoutSettingsGiveTheDefaults) {
  // None of these texts sets anything. They are a null pointer, empty text, text made only of
  // ASCII or Unicode white space, JSON that is not an object (even an array holding an object with
  // a setting), and empty objects. Objects whose keys name no setting are also here: key matching
  // is case-sensitive, and keys such as `auto_compaction` or `checkpoint_wal_bytes` are not read
  // from the text at all.
  const char* cases[] = {
      nullptr,
      "",
      " \t\r\n\v\f",
      "\xC2\xA0",                          // U+00A0 alone
      "\xC2\x85\xE1\x9A\x80\xE2\x80\x8A",  // U+0085 U+1680 U+200A
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
      "null",
      "[]",
      "[1, {\"durability\": \"fast\"}]",
      "42",
      "true",
      "\"durability\"",
      "{}",
      " { } ",
      "{\"memory\": {}}",
      // Keys that name no setting are ignored, fixed values included.
      "{\"auto_compaction\": {\"enabled\": false}, \"checkpoint_wal_bytes\": 1,"
      " \"blob_threshold_bytes\": 2, \"Durability\": \"fast\", \"READ_ONLY\": true}",
      "{\"memory\": {\"bogus\": \"x\", \"Scan_batch_rows\": -1}}",
  };
  for (const char* text : cases) {
    // A null pointer cannot be streamed as a string, so it gets a printable name for the failure
    // messages.
    const std::string name = text == nullptr ? "(null)" : text;
    DbOptions parsed;
    ASSERT_EQ(invalid_argument_text([&] { parsed = parse_open_options(text); }), std::nullopt)
        << name;
    // Comparing the whole struct catches any field that a setting-free text changed by accident.
    EXPECT_EQ(parsed, DbOptions()) << name;
  }
}

TEST(OpenOptionsTest, TopLevelSettings) {
  struct Case {
    const char* text;
    Durability durability;
    bool read_only;
    bool full_fsync;
  };
  // `durability` is read only when it is a string; any other JSON type leaves the default. An
  // unknown string is refused, as RefusalTexts shows. `read_only` and `full_fsync` count only as
  // JSON booleans, so "true" and 1 leave them false.
  const Case cases[] = {
      {R"({"durability": "safe"})", Durability::Safe, false, false},
      {R"({"durability": "balanced"})", Durability::Balanced, false, false},
      {R"({"durability": "fast"})", Durability::Fast, false, false},
      // Not a string: the default level.
      {R"({"durability": 2})", Durability::Safe, false, false},
      {R"({"durability": null})", Durability::Safe, false, false},
      {R"({"durability": ["fast"]})", Durability::Safe, false, false},
      {R"({"read_only": true})", Durability::Safe, true, false},
      {R"({"read_only": false})", Durability::Safe, false, false},
      // Only a JSON boolean counts.
      {R"({"read_only": "true"})", Durability::Safe, false, false},
      {R"({"read_only": 1})", Durability::Safe, false, false},
      {R"({"full_fsync": true})", Durability::Safe, false, true},
      {R"({"full_fsync": "yes"})", Durability::Safe, false, false},
      {R"({"durability": "fast", "read_only": true, "full_fsync": true})", Durability::Fast,
       true, true},
      // A later duplicate replaces an earlier one.
      {R"({"durability": "fast", "durability": "balanced"})", Durability::Balanced, false,
       false},
  };
  for (const Case& c : cases) {
    DbOptions parsed;
    ASSERT_EQ(invalid_argument_text([&] { parsed = parse_open_options(c.text); }), std::nullopt)
        << c.text;
    DbOptions expected;
    expected.durability = c.durability;
    expected.read_only = c.read_only;
    expected.full_fsync = c.full_fsync;
    EXPECT_EQ(parsed, expected) << c.text;
  }
  // `durability_text` gives back the same lowercase name that the parser accepts.
  EXPECT_EQ(db::durability_text(Durability::Balanced), "balanced");
}

TEST(OpenOptionsTest, EachMemoryKeySetsItsOwnField) {
  struct Case {
    const char* key;
    // A pointer to member lets one loop write the expected value into exactly the field that the
    // key should set.
    uint64_t MemoryOptions::*field;
  };
  const Case cases[] = {
      {"total_memory_bytes", &MemoryOptions::total_memory_bytes},
      {"query_pool_bytes", &MemoryOptions::query_pool_bytes},
      {"query_working_bytes", &MemoryOptions::query_working_bytes},
      {"query_admission_timeout_ms", &MemoryOptions::query_admission_timeout_ms},
      {"index_delta_pool_bytes", &MemoryOptions::index_delta_pool_bytes},
      {"maintenance_pool_bytes", &MemoryOptions::maintenance_pool_bytes},
      {"reserved_memory_bytes", &MemoryOptions::reserved_memory_bytes},
      {"scan_batch_rows", &MemoryOptions::scan_batch_rows},
  };
  // 0 parses (ranges are validation's business); so does the largest u64.
  for (uint64_t value : {uint64_t{0}, uint64_t{7}, kMax}) {
    for (const Case& c : cases) {
      // With kMax, for example, the text is {"memory": {"scan_batch_rows": 18446744073709551615}}.
      const std::string text =
          std::string("{\"memory\": {\"") + c.key + "\": " + std::to_string(value) + "}}";
      DbOptions parsed;
      ASSERT_EQ(invalid_argument_text([&] { parsed = parse_open_options(text.c_str()); }),
                std::nullopt)
          << text;
      DbOptions expected;
      // Only this one field differs from the defaults, so a key that writes into a neighbouring
      // field fails the equality below.
      expected.memory.*c.field = value;
      EXPECT_EQ(parsed, expected) << text;
    }
  }
}

TEST(OpenOptionsTest, SpillDirectory) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"memory": {"spill_directory": "/var/tmp/spill"}})", "/var/tmp/spill"},
      {R"({"memory": {"spill_directory": ""}})", ""},
      // Byte for byte, escapes decoded.
      {R"({"memory": {"spill_directory": " d\u00e9j\u00e0 /x "}})", " d\xC3\xA9j\xC3\xA0 /x "},
      {R"({"memory": {"spill_directory": null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    DbOptions parsed;
    ASSERT_EQ(invalid_argument_text([&] { parsed = parse_open_options(c.text); }), std::nullopt)
        << c.text;
    EXPECT_EQ(parsed.memory.spill_directory, c.expected) << c.text;
    DbOptions expected;
    expected.memory.spill_directory = c.expected;
    EXPECT_EQ(parsed, expected) << c.text;
  }
}

TEST(OpenOptionsTest, RefusalTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Invalid UTF-8 is refused anywhere, even inside a string value. Durability names are matched
  // exactly, so case, a leading space or an accented letter make them unknown, and the refusal
  // quotes the decoded name. Unlike `durability`, a present `memory` must be an object, so `null`
  // is refused too. `query_admission_timeout_ms` has its own message without the "memory." prefix.
  const Case cases[] = {
      {"\xFF", "invalid utf8"},
      {"{\"memory\": {\"spill_directory\": \"\xC3\x28\"}}", "invalid utf8"},
      {"{\"durability\": \"SAFE\"}", "unknown durability 'SAFE'"},
      {"{\"durability\": \"\"}", "unknown durability ''"},
      {"{\"durability\": \" fast\"}", "unknown durability ' fast'"},
      {"{\"durability\": \"f\\u00e4st\"}", "unknown durability 'f\xC3\xA4st'"},
      {"{\"memory\": null}", "memory options must be an object"},
      {"{\"memory\": []}", "memory options must be an object"},
      {"{\"memory\": 5}", "memory options must be an object"},
      {"{\"memory\": \"big\"}", "memory options must be an object"},
      {"{\"memory\": {\"query_admission_timeout_ms\": -1}}",
       "query_admission_timeout_ms must be an unsigned integer"},
      {"{\"memory\": {\"query_admission_timeout_ms\": 1.5}}",
       "query_admission_timeout_ms must be an unsigned integer"},
      {"{\"memory\": {\"query_admission_timeout_ms\": null}}",
       "query_admission_timeout_ms must be an unsigned integer"},
      {"{\"memory\": {\"query_admission_timeout_ms\": \"5\"}}",
       "query_admission_timeout_ms must be an unsigned integer"},
      {"{\"memory\": {\"spill_directory\": 5}}",
       "memory.spill_directory must be a string or null"},
      {"{\"memory\": {\"spill_directory\": false}}",
       "memory.spill_directory must be a string or null"},
      {"{\"memory\": {\"spill_directory\": [\"a\"]}}",
       "memory.spill_directory must be a string or null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  }
}

TEST(OpenOptionsTest, SizeKeysRefuseEverythingButU64Integers) {
  const char* keys[] = {"total_memory_bytes",     "query_pool_bytes",
                        "query_working_bytes",    "index_delta_pool_bytes",
                        "maintenance_pool_bytes", "reserved_memory_bytes",
                        "scan_batch_rows"};
  // Each value here is anything but a plain integer in u64 range: negative zero, fractions,
  // exponent forms, 18446744073709551616 (2 to the 64th, one past the largest u64) and
  // non-numbers. All of them get the same refusal.
  const char* values[] = {
      "null", "-1", "-0", "1.0", "0.5", "1e3", "1E0", "18446744073709551616",
      "-9223372036854775808", "\"1\"", "true", "[]", "[1]", "{}",
  };
  for (const char* key : keys) {
    for (const char* value : values) {
      const std::string text = std::string("{\"memory\": {\"") + key + "\": " + value + "}}";
      // The size keys share one message form, "memory.<key> must be an integer".
      // `query_admission_timeout_ms` is left out of this list because its message differs.
      EXPECT_EQ(parse_error(text.c_str()), std::string("memory.") + key + " must be an integer")
          << text;
    }
  }
}

TEST(OpenOptionsTest, SyntaxErrorsCarryTheReadersDescription) {
  // The cases are an unterminated object, a trailing comma, a cut-off literal, text after the
  // value, and a non-ASCII space before an object (such spaces give the defaults only when they
  // are the whole text). The last is a number beyond the range of a double.
  const char* cases[] = {
      "{",
      "{\"durability\": \"fast\",}",
      "nul",
      "{} {}",
      "\xC2\xA0{}",  // white space is skipped only when it is all there is
      "{\"memory\": {\"total_memory_bytes\": 1e999}}",
  };
  for (const char* text : cases) {
    std::string description;
    // The JSON reader runs on its own here to get its description. The parser must report that
    // same description behind the "options: " prefix.
    ASSERT_FALSE(jsonio::parse(text, &description).has_value()) << text;
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(parse_error(text), "options: " + description) << text;
  }
}

TEST(OpenOptionsTest, FirstFailureInReadingOrderIsReported) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The UTF-8 check comes before syntax. Top-level keys are checked as durability, read_only,
  // full_fsync, then memory, whatever order the text uses. So a bad `memory` written first still
  // loses to a later bad `durability`. Memory keys follow the order total, query pool, query
  // working, admission timeout, index delta, maintenance, reserved, scan rows, then spill
  // directory.
  const Case cases[] = {
      // Bytes before syntax.
      {"{\xFF", "invalid utf8"},
      // Top-level keys: durability, read_only, full_fsync, memory.
      {R"({"memory": null, "durability": "slow"})", "unknown durability 'slow'"},
      {R"({"memory": {"scan_batch_rows": -1}, "durability": "slow"})",
       "unknown durability 'slow'"},
      // Memory keys in their fixed order, whatever the text's order.
      {R"({"memory": {"query_admission_timeout_ms": -1, "total_memory_bytes": -1}})",
       "memory.total_memory_bytes must be an integer"},
      {R"({"memory": {"query_pool_bytes": "x", "total_memory_bytes": 1}})",
       "memory.query_pool_bytes must be an integer"},
      {R"({"memory": {"query_admission_timeout_ms": -1, "query_working_bytes": -1}})",
       "memory.query_working_bytes must be an integer"},
      {R"({"memory": {"index_delta_pool_bytes": -1, "query_admission_timeout_ms": -1}})",
       "query_admission_timeout_ms must be an unsigned integer"},
      {R"({"memory": {"maintenance_pool_bytes": -1, "index_delta_pool_bytes": -1}})",
       "memory.index_delta_pool_bytes must be an integer"},
      {R"({"memory": {"reserved_memory_bytes": -1, "maintenance_pool_bytes": -1}})",
       "memory.maintenance_pool_bytes must be an integer"},
      {R"({"memory": {"scan_batch_rows": -1, "reserved_memory_bytes": -1}})",
       "memory.reserved_memory_bytes must be an integer"},
      {R"({"memory": {"spill_directory": 1, "scan_batch_rows": -1}})",
       "memory.scan_batch_rows must be an integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  }
}

TEST(OpenOptionsTest, ParsingLeavesRangesToValidation) {
  // Zero scan rows parses, since ranges are not checked while parsing, and only `validate` refuses
  // it.
  DbOptions parsed = parse_open_options(R"({"memory": {"scan_batch_rows": 0}})");
  EXPECT_EQ(parsed.memory.scan_batch_rows, 0u);
  EXPECT_EQ(invalid_argument_text([&] { parsed.validate(); }),
            "memory.scan_batch_rows must be positive");

  // A zero admission timeout is a valid setting.
  parsed = parse_open_options(R"({"memory": {"query_admission_timeout_ms": 0}})");
  EXPECT_EQ(parsed.memory.query_admission_timeout_ms, 0u);
  // Unlike the sizes, the admission timeout has no lower bound in `validate`.
  EXPECT_EQ(invalid_argument_text([&] { parsed.validate(); }), std::nullopt);
}

TEST(OpenOptionsTest, OptionalUsizeReadsOnlyObjects) {
  // `optional_usize` reads one key of an object. A missing key or a value that is not an object
  // gives `nullopt`. A present non-integer is refused, with "memory." put before the key name.
  EXPECT_EQ(db::optional_usize(testing::parse_json(R"({"a": 3})"), "a"), 3u);
  EXPECT_EQ(db::optional_usize(testing::parse_json(R"({"a": 3})"), "b"), std::nullopt);
  EXPECT_EQ(db::optional_usize(testing::parse_json(R"([3])"), "a"), std::nullopt);
  EXPECT_EQ(invalid_argument_text(
                [] { db::optional_usize(testing::parse_json(R"({"a": 3.0})"), "a"); }),
            "memory.a must be an integer");
}

// ---- validation ----

TEST(OpenOptionsTest, AutoCompactionValidation) {
  struct Case {
    const char* name;
    std::function<void(AutoCompactionOptions&)> change;
    std::optional<std::string> error;
  };
  const std::string ratio = "auto_compaction.min_reclaim_ratio_percent must be between 0 and 100";
  const std::string obsolete = "auto_compaction.min_obsolete_operations must be positive";
  const std::string reclaim = "auto_compaction.force_reclaim_bytes must be positive";
  const std::string segments = "auto_compaction.max_segments must be at least 2";
  // The reclaim ratio must lie in 0..=100 even while auto-compaction is disabled. Disabling skips
  // only the three thresholds: obsolete operations, force-reclaim bytes and max segments.
  // `max_segments` must be at least 2, and a zero interval is valid. The last three cases fix the
  // order of the checks: ratio, obsolete operations, reclaim bytes, segments.
  const Case cases[] = {
      {"defaults", [](auto&) {}, std::nullopt},
      {"ratio 100", [](auto& o) { o.min_reclaim_ratio_percent = 100; }, std::nullopt},
      {"ratio 0", [](auto& o) { o.min_reclaim_ratio_percent = 0; }, std::nullopt},
      {"ratio 101", [](auto& o) { o.min_reclaim_ratio_percent = 101; }, ratio},
      {"ratio 255 while disabled",
       [](auto& o) {
         o.min_reclaim_ratio_percent = 255;
         o.enabled = false;
       },
       ratio},
      {"disabled skips the thresholds",
       [](auto& o) {
         o.enabled = false;
         o.min_obsolete_operations = 0;
         o.force_reclaim_bytes = 0;
         o.max_segments = 0;
       },
       std::nullopt},
      {"obsolete 0", [](auto& o) { o.min_obsolete_operations = 0; }, obsolete},
      {"reclaim 0", [](auto& o) { o.force_reclaim_bytes = 0; }, reclaim},
      {"segments 1", [](auto& o) { o.max_segments = 1; }, segments},
      {"segments 0", [](auto& o) { o.max_segments = 0; }, segments},
      {"segments 2", [](auto& o) { o.max_segments = 2; }, std::nullopt},
      {"interval 0", [](auto& o) { o.min_interval_ms = 0; }, std::nullopt},
      {"ratio before obsolete",
       [](auto& o) {
         o.min_reclaim_ratio_percent = 101;
         o.min_obsolete_operations = 0;
       },
       ratio},
      {"obsolete before reclaim",
       [](auto& o) {
         o.min_obsolete_operations = 0;
         o.force_reclaim_bytes = 0;
         o.max_segments = 1;
       },
       obsolete},
      {"reclaim before segments",
       [](auto& o) {
         o.force_reclaim_bytes = 0;
         o.max_segments = 1;
       },
       reclaim},
  };
  for (const Case& c : cases) {
    AutoCompactionOptions o;
    // Each change is applied to the defaults, so a case differs only in the fields it names.
    c.change(o);
    EXPECT_EQ(invalid_argument_text([&] { o.validate(); }), c.error) << c.name;
  }
}

TEST(OpenOptionsTest, MemoryValidation) {
  struct Case {
    const char* name;
    std::function<void(MemoryOptions&)> change;
    std::optional<std::string> error;
  };
  const std::string total = "memory.total_memory_bytes must be positive";
  const std::string pools = "memory query/index/maintenance pools must be positive";
  const std::string working = "memory.query_working_bytes must be positive";
  const std::string rows = "memory.scan_batch_rows must be positive";
  const std::string working_pool =
      "memory.query_working_bytes cannot exceed memory.query_pool_bytes";
  const std::string delta_pool =
      "memory.index_delta_pool_bytes cannot exceed memory.maintenance_pool_bytes";
  const std::string overflow = "memory pool sizes overflow usize";
  // The query, index-delta and maintenance pools plus the reserve must fit in
  // `total_memory_bytes`; the working size is not part of the sum. With the defaults, 64 + 128 +
  // 128 + 8 = 328 MiB, so a total of 343932927 is one byte short. The working size must not exceed
  // the query pool, and the index-delta pool must not exceed the maintenance pool.
  const Case cases[] = {
      {"defaults", [](auto&) {}, std::nullopt},
      {"total 0", [](auto& o) { o.total_memory_bytes = 0; }, total},
      {"query pool 0", [](auto& o) { o.query_pool_bytes = 0; }, pools},
      {"index pool 0", [](auto& o) { o.index_delta_pool_bytes = 0; }, pools},
      {"maintenance pool 0", [](auto& o) { o.maintenance_pool_bytes = 0; }, pools},
      {"working 0", [](auto& o) { o.query_working_bytes = 0; }, working},
      {"rows 0", [](auto& o) { o.scan_batch_rows = 0; }, rows},
      {"working above pool", [](auto& o) { o.query_working_bytes = o.query_pool_bytes + 1; },
       working_pool},
      {"working equal to pool", [](auto& o) { o.query_working_bytes = o.query_pool_bytes; },
       std::nullopt},
      {"index pool above maintenance",
       [](auto& o) { o.index_delta_pool_bytes = o.maintenance_pool_bytes + 1; }, delta_pool},
      {"reserve 0, timeout 0, spill set",
       [](auto& o) {
         o.reserved_memory_bytes = 0;
         o.query_admission_timeout_ms = 0;
         // Zero reserve, zero timeout and an empty spill directory are all accepted.
         o.spill_directory = "";
       },
       std::nullopt},
      // 64 + 128 + 128 + 8 = 328 MiB.
      {"total equal to the sum", [](auto& o) { o.total_memory_bytes = 328 * kMiB; },
       std::nullopt},
      {"total one below the sum", [](auto& o) { o.total_memory_bytes = 328 * kMiB - 1; },
       "memory pools plus reserve (343932928 bytes) exceed total_memory_bytes (343932927)"},
      {"working size is not summed",
       [](auto& o) {
         o.total_memory_bytes = 328 * kMiB;
         // A working size equal to the query pool adds nothing to the sum, so a total of exactly
         // 328 MiB still passes.
         o.query_working_bytes = o.query_pool_bytes;
       },
       std::nullopt},
      {"query pool near the maximum",
       [](auto& o) {
         // The largest query pool plus the default 128 + 128 + 8 MiB wraps a u64. The sum reports
         // the overflow instead of comparing a wrapped value with the total.
         o.query_pool_bytes = kMax;
         o.total_memory_bytes = kMax;
       },
       overflow},
      {"index pool near the maximum",
       [](auto& o) {
         // The two pools are equal, which passes the index-delta check and reaches the sum, where
         // adding them overflows.
         o.index_delta_pool_bytes = kMax - 10;
         o.maintenance_pool_bytes = kMax - 10;
         o.total_memory_bytes = kMax;
       },
       overflow},
      {"maintenance pool near the maximum",
       [](auto& o) {
         o.maintenance_pool_bytes = kMax;
         o.total_memory_bytes = kMax;
       },
       overflow},
      {"reserve near the maximum",
       [](auto& o) {
         // Even with a total of 1, the overflow is reported rather than "exceed total", so the
         // overflow check comes before the comparison.
         o.reserved_memory_bytes = kMax - 1;
         o.total_memory_bytes = 1;
       },
       overflow},
      {"sum exactly the maximum",
       [](auto& o) {
         // Worked through: the maintenance pool is 134217728, so the query pool is kMax minus
         // 402653184. Adding three times 134217728 gives kMax exactly, with no overflow, and a
         // total equal to the sum is accepted.
         o.query_pool_bytes = kMax - 3 * o.maintenance_pool_bytes;
         o.index_delta_pool_bytes = o.maintenance_pool_bytes;
         o.reserved_memory_bytes = o.maintenance_pool_bytes;
         o.total_memory_bytes = kMax;
       },
       std::nullopt},
      // Order of the tests.
      {"total before pools",
       [](auto& o) {
         // These cases fix the order of the memory checks: total, pools, working size, scan rows,
         // working size against the query pool, index delta against maintenance, then the sum.
         o.total_memory_bytes = 0;
         o.query_pool_bytes = 0;
       },
       total},
      {"pools before working",
       [](auto& o) {
         o.maintenance_pool_bytes = 0;
         o.query_working_bytes = 0;
       },
       pools},
      {"working before rows",
       [](auto& o) {
         o.query_working_bytes = 0;
         o.scan_batch_rows = 0;
       },
       working},
      {"rows before working above pool",
       [](auto& o) {
         o.scan_batch_rows = 0;
         o.query_working_bytes = o.query_pool_bytes + 1;
       },
       rows},
      {"working above pool before index above maintenance",
       [](auto& o) {
         o.query_working_bytes = o.query_pool_bytes + 1;
         o.index_delta_pool_bytes = o.maintenance_pool_bytes + 1;
       },
       working_pool},
      {"index above maintenance before the sum",
       [](auto& o) {
         o.index_delta_pool_bytes = o.maintenance_pool_bytes + 1;
         o.total_memory_bytes = 1;
       },
       delta_pool},
  };
  for (const Case& c : cases) {
    MemoryOptions o;
    c.change(o);
    EXPECT_EQ(invalid_argument_text([&] { o.validate(); }), c.error) << c.name;
  }
}

TEST(OpenOptionsTest, AutoCompactionIsValidatedBeforeMemory) {
  // Both groups are invalid here. `DbOptions::validate` reports the auto-compaction error first,
  // and the memory error appears only once that group passes.
  DbOptions o;
  o.memory.total_memory_bytes = 0;
  o.auto_compaction.max_segments = 1;
  EXPECT_EQ(invalid_argument_text([&] { o.validate(); }),
            "auto_compaction.max_segments must be at least 2");
  o.auto_compaction.max_segments = 2;
  EXPECT_EQ(invalid_argument_text([&] { o.validate(); }),
            "memory.total_memory_bytes must be positive");
}

}  // namespace options_test
}  // namespace
}  // namespace vorlakdb
