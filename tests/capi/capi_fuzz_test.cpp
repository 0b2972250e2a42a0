// A mutation fuzzer for the JSON arguments of the C interface.
//
// Every export that takes JSON text (open options, SQL parameters inside
// and outside a transaction, records and patches, text and vector index
// definitions, text, vector and hybrid search requests) and every text key
// (table names, record ids) gets mutated arguments: byte-wise edits that
// bring non-UTF-8 bytes and cut texts at embedded NULs, splices of two
// samples, and sometimes a NULL output pointer. Each call must return a
// status of an error kind (never the panic status, which marks an
// unexpected exception), leave its out argument untouched and a last error
// text on a failure, and on success hand back compact JSON with sorted keys
// that the caller frees. The sanitizers' leak check sees every string that
// is not freed. A table-driven test passes NULL for each pointer argument.
//
// The cheap drivers (parsing, staged transaction writes, reads and
// searches over a few records) run kStressFuzzInputs in the stress test;
// the ones that change the database (committed writes, index creation,
// opens) run a smaller count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/frame.h"
#include "jsonio/json.h"
#include "support/fuzz.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {
namespace capi_fuzz_test {

using vorlakdb::testing::ByteMutator;
using vorlakdb::testing::FuzzOutcome;
using vorlakdb::testing::FuzzRng;
using vorlakdb::testing::fuzz_inputs;
using vorlakdb::testing::kFuzzInputs;
using vorlakdb::testing::kStressFuzzInputs;
using vorlakdb::testing::run_fuzz;
using vorlakdb::testing::TempDir;

// The count of the drivers that change the database in the stress test.
constexpr uint64_t kStressDatabaseInputs = 200'000;

// How one call ended, checked against the interface's contract: a status
// of a known kind; on a failure, a last error and an untouched out
// argument; on success, compact sorted JSON in the out string, freed here.
// `out` is the out string or `sentinel` when untouched; `had_out` whether
// the export was given an out pointer (false also for exports that have
// none).
void check_outcome(int32_t status, char* out, char* sentinel, bool had_out, const std::string& input) {
  // ASSERT returns from this function at the first broken rule, so a panic is reported with the
  // library's last error and the input that caused it, and the later checks never read an out
  // string from a call that broke the contract.
  ASSERT_NE(status, kStatusPanic) << vorlakdb_last_error() << " for " << input;
  // Valid statuses run from 0 up to VORLAKDB_STATUS_QUERY_INTERRUPTED; a negative number or
  // anything past that end fails here.
  ASSERT_GE(status, 0);
  ASSERT_LE(status, VORLAKDB_STATUS_QUERY_INTERRUPTED);
  // Any non-zero status is a failure: the export must not have written through the out pointer,
  // and it must have left a non-empty last error.
  if (status != VORLAKDB_STATUS_OK) {
    EXPECT_EQ(out, sentinel) << "out written on status " << status;
    EXPECT_STRNE(vorlakdb_last_error(), "") << "status " << status;
    return;
  }
  // A success with no out pointer (an export without an out string, or a call that was given NULL)
  // must also leave the sentinel in place.
  if (!had_out) {
    EXPECT_EQ(out, sentinel);
    return;
  }
  // A success with an out pointer must have replaced the sentinel with a real string.
  ASSERT_NE(out, sentinel);
  ASSERT_NE(out, nullptr);
  // The text is copied before it is freed, so the frees stay balanced and the JSON check below
  // works on memory this test owns.
  const std::string text(out);
  vorlakdb_free_string(out);
  std::string error;
  // Parsing and then rewriting with to_compact must give back the same bytes. Extra whitespace, or
  // keys in an order that to_compact would not produce, makes the comparison fail.
  std::optional<jsonio::Json> tree = jsonio::parse(text, &error);
  ASSERT_TRUE(tree.has_value()) << error << ": " << text;
  EXPECT_EQ(jsonio::to_compact(*tree), text);
}

// One export under fuzzing: its samples and a call that returns the status
// and leaves the out string in *out (nullptr `out`: a NULL out pointer).
struct Driver {
  // Names the driver in the per-driver report and in failure messages.
  const char* name;
  // Seeds for the mutator; a tenth of the inputs pass through unchanged, so each sample set should
  // hold calls that succeed.
  std::vector<std::string> samples;
  // Gets the mutated text cut at its first NUL, and either &out or nullptr.
  std::function<int32_t(const char* arg, char** out)> call;
  // False for exports that return no string: fuzz then never passes a NULL out, and check_outcome
  // expects the sentinel to be left alone.
  bool has_out = true;
};

// Each test gets a new database in its own temporary directory, with a shared schema, three rows
// in docs, text and vector indexes, one open transaction and one snapshot. The drivers below call
// exports on these.
class CapiFuzz : public ::testing::Test {
 protected:
  // The docs table has a column for every value type, so each tagged form in the samples can reach
  // a column. The unique index on n and the kids foreign key with ON DELETE CASCADE let writes
  // fail on constraints as well as on parsing.
  void SetUp() override {
    ASSERT_EQ(vorlakdb_open(dir_.file("db").c_str(), "{\"durability\":\"fast\"}", &db_), 0)
        << vorlakdb_last_error();
    for (const char* sql :
         {"CREATE TABLE docs (body text, lang text, n int, emb vector(3), tags json, at timestamp, day date, "
          "tm time, pic blob, ok bool, f float64)",
          "CREATE UNIQUE INDEX docs_n ON docs (n)", "CREATE TABLE other (a text, v vector(2), note text)",
          "CREATE TABLE kids (parent text REFERENCES docs(id) ON DELETE CASCADE, x int)"}) {
      exec(sql, "null");
    }
    // The three vectors bind in order to the three `?` placeholders through the tagged vector
    // form.
    exec("INSERT INTO docs (id, body, lang, n, emb) VALUES ('d1', 'the quick brown fox', 'en', 1, ?), "
         "('d2', 'a lazy dog', 'de', 2, ?), ('d3', 'quick dogs and foxes', 'en', 3, ?)",
         "[{\"$t\":\"vector\",\"v\":[1,0,0]},{\"$t\":\"vector\",\"v\":[0,1,0]},{\"$t\":\"vector\",\"v\":[0.5,0.5,0]}]");
    exec("INSERT INTO kids (parent, x) VALUES ('d1', 1), ('d2', 2)", "null");
    // The search drivers need a text index on docs.body and an l2 vector index on docs.emb.
    ASSERT_EQ(vorlakdb_create_text_index(db_, "{\"table\":\"docs\",\"column\":\"body\"}"), 0) << vorlakdb_last_error();
    ASSERT_EQ(vorlakdb_create_vector_index(db_, "{\"table\":\"docs\",\"column\":\"emb\",\"metric\":\"l2\"}"), 0)
        << vorlakdb_last_error();
    // txn_ and snapshot_ last the whole test (apart from renew_txn), so the cheap drivers stage
    // and read against one transaction.
    ASSERT_EQ(vorlakdb_txn_begin(db_, &txn_), 0);
    ASSERT_EQ(vorlakdb_snapshot_open(db_, &snapshot_), 0);
  }

  void TearDown() override {
    // The transaction and the snapshot are closed before the database handle they came from.
    EXPECT_EQ(vorlakdb_txn_close(txn_), 0);
    EXPECT_EQ(vorlakdb_snapshot_close(snapshot_), 0);
    EXPECT_EQ(vorlakdb_close(db_), 0);
  }

  // Runs a setup statement that must succeed and frees its result at once.
  void exec(const char* sql, const char* params) {
    char* out = nullptr;
    ASSERT_EQ(vorlakdb_query_params(db_, sql, params, &out), 0) << vorlakdb_last_error() << " for " << sql;
    vorlakdb_free_string(out);
  }

  // A new transaction in place of the old one, so that staged writes do
  // not pile up.
  void renew_txn() {
    // Roll back, then close, then begin: the staged writes are dropped before the handle is
    // released.
    ASSERT_EQ(vorlakdb_txn_rollback(txn_), 0);
    ASSERT_EQ(vorlakdb_txn_close(txn_), 0);
    // Cleared before the new begin, so if the begin fails TearDown closes NULL, which the close
    // functions accept (see NullPointers), and not a freed handle.
    txn_ = nullptr;
    ASSERT_EQ(vorlakdb_txn_begin(db_, &txn_), 0);
  }

  std::vector<Driver> cheap_drivers();
  std::vector<Driver> database_drivers();

  // Runs `count` mutated inputs round-robin over `drivers`. Returns the
  // number of successful calls per driver.
  std::vector<uint64_t> fuzz(std::vector<Driver> drivers, uint64_t seed, uint64_t count);

  // Holds the database "db"; the database drivers and NullPointers add sibling directories
  // "second", "third", "fourth" and "copy".
  TempDir dir_;
  Db* db_ = nullptr;
  VorlakDbTxn* txn_ = nullptr;
  VorlakDbSnapshot* snapshot_ = nullptr;
};

// The mixed driver cycles through these statements. Its parameter samples have many shapes, so
// many calls fail on parameter count or type before any row is read.
const char* const kSelects[] = {
    "SELECT id, n, lang FROM docs WHERE n = ? OR lang = ? ORDER BY id",
    "SELECT * FROM docs WHERE id = %(id)s OR body = %(b)s",
    "SELECT body FROM docs WHERE at > ? OR day = ? OR tm = ? OR pic = ? OR tags = ? OR emb = ? LIMIT ?",
    "SELECT id FROM docs WHERE f = ? AND ok = ?",
};

// Tagged values of every kind, extreme numbers (1.5e308, the largest uint64, the smallest int64 in
// tagged form), NaN, a bare null, an empty list and an empty object, a surrogate pair, and an
// unknown tag nested inside a named parameter.
std::vector<std::string> param_samples() {
  return {
      "[1, \"en\"]",
      "{\"id\": \"d1\", \"b\": \"a lazy dog\"}",
      "[{\"$t\":\"timestamp\",\"iso\":\"2024-05-01 10:00:00Z\",\"us\":1714557600000000},"
      "{\"$t\":\"date\",\"days\":19844,\"iso\":\"2024-05-01\"},{\"$t\":\"time\",\"iso\":\"10:00:00\",\"us\":36000000000},"
      "{\"$t\":\"blob\",\"hex\":\"00ff\"},{\"$t\":\"json\",\"v\":{\"a\":[1]}},{\"$t\":\"vector\",\"v\":[1,0,0]},3]",
      "[{\"$t\":\"float64\",\"repr\":\"NaN\"}, true]",
      "[{\"$t\":\"int64\",\"v\":\"-9223372036854775808\"}, null]",
      "[1.5e308, false]",
      "null",
      "[]",
      "{}",
      "[\"\\u00e9\\ud83d\\ude00\", 18446744073709551615]",
      "{\"id\": [1, {\"$t\": \"nope\"}], \"b\": {\"k\": {\"$t\": \"json\", \"text\": \"[1,2]\"}}}",
  };
}

// Two-element lists, one value for each `?` in the positional statements.
std::vector<std::string> positional_samples() {
  return {"[1, \"en\"]", "[{\"$t\":\"int64\",\"v\":\"2\"}, \"de\"]", "[null, \"\\u00e9\"]",
          "[9007199254740991, \"\"]", "[1.5, \"en\"]", "[\"x\", 3]"};
}

// Objects keyed id and b, matching the %(id)s and %(b)s placeholders.
std::vector<std::string> named_samples() {
  return {"{\"id\": \"d1\", \"b\": \"a lazy dog\"}", "{\"b\": null, \"id\": \"\\ud83d\\ude00\"}",
          "{\"id\": \"d2\", \"b\": {\"$t\": \"json\", \"v\": [1]}}", "{\"id\": \"d3\"}"};
}

// Records for docs: one with every typed column, one reusing the existing id d1, one with an int64
// above the exact range of a double and a -inf float, one with an unknown column "nope", and a
// list where an object is required.
std::vector<std::string> record_samples() {
  return {
      "{\"body\":\"hello world\",\"lang\":\"en\",\"n\":100}",
      "{\"id\":\"r1\",\"body\":\"x\",\"emb\":{\"$t\":\"vector\",\"v\":[0.1,0.2,0.3]},\"tags\":[1,\"a\",{\"b\":null}],"
      "\"at\":{\"$t\":\"timestamp\",\"us\":0},\"day\":{\"$t\":\"date\",\"iso\":\"2024-02-29\"},"
      "\"tm\":{\"$t\":\"time\",\"us\":1},\"pic\":{\"$t\":\"blob\",\"hex\":\"abcd\"},\"ok\":true,\"f\":1.0}",
      "{\"id\":\"d1\",\"body\":\"duplicate\"}",
      "{\"n\":{\"$t\":\"int64\",\"v\":\"9007199254740993\"},\"f\":{\"$t\":\"float64\",\"repr\":\"-inf\"}}",
      "{\"tags\":{\"$t\":\"json\",\"text\":\"{\\\"big\\\":18446744073709551615}\"},\"nope\":1}",
      "{\"body\":null,\"n\":2}",
      "[]",
  };
}

// All three search drivers share this set, so each export also meets requests shaped for the other
// two. The set includes an empty query, top_k 0, a table with no index, and numbers that overflow
// float32 or u32.
std::vector<std::string> search_samples() {
  return {
      "{\"table\":\"docs\",\"column\":\"body\",\"query\":\"quick fox\",\"top_k\":10,\"filter\":{\"lang\":\"en\"}}",
      "{\"table\":\"docs\",\"column\":\"emb\",\"vector\":[0.1,0.2,0.3],\"top_k\":2,\"ef_search\":64,"
      "\"filter\":{\"id\":\"d1\"}}",
      "{\"table\":\"docs\",\"text\":{\"column\":\"body\",\"query\":\"lazy dog\"},"
      "\"vector\":{\"column\":\"emb\",\"vector\":[1,0,0]},\"top_k\":3,\"ef_search\":8,\"filter\":{\"n\":2}}",
      "{\"table\":\"docs\",\"column\":\"body\",\"query\":\"\",\"top_k\":0}",
      "{\"table\":\"other\",\"column\":\"v\",\"vector\":[1e39,-0.0],\"top_k\":18446744073709551615}",
      "{\"table\":\"docs\",\"text\":{\"column\":\"lang\",\"query\":\"en\"},\"filter\":{\"day\":{\"$t\":\"date\","
      "\"days\":1}}}",
  };
}

// Includes the empty id, a two-byte UTF-8 character, and "d1" followed by the invalid UTF-8 byte
// 0xff.
std::vector<std::string> id_samples() { return {"d1", "d2", "r1", "", "\xc3\xa9", "nobody", "d1\xff"}; }

// These drivers only read or stage writes in txn_, and nothing here commits, so the database keeps
// its setup contents while they run.
std::vector<Driver> CapiFuzz::cheap_drivers() {
  std::vector<Driver> d;
  // Captured by value into each mutable lambda, so every driver below counts its own calls
  // starting from 0.
  size_t select = 0;
  // Each statement with parameter samples of its own shape, so that many
  // calls get through to the statement.
  d.push_back({"query_params ?", positional_samples(), [this](const char* arg, char** out) {
                 return vorlakdb_query_params(db_, "SELECT id, n, lang FROM docs WHERE n = ? OR lang = ? ORDER BY id",
                                              arg, out);
               }});
  d.push_back({"query_params named", named_samples(), [this](const char* arg, char** out) {
                 return vorlakdb_query_params(db_, "SELECT * FROM docs WHERE id = %(id)s OR body = %(b)s", arg, out);
               }});
  // select++ % 4 picks the statement in turn: call 0 uses the first statement, call 5 uses the
  // second.
  d.push_back({"query_params mixed", param_samples(), [this, select](const char* arg, char** out) mutable {
                 return vorlakdb_query_params(db_, kSelects[select++ % std::size(kSelects)], arg, out);
               }});
  d.push_back({"txn_query_params ?", positional_samples(), [this, select](const char* arg, char** out) mutable {
                 // ++select makes the first call odd (an INSERT), the second a SELECT, and so on
                 // alternating.
                 const char* sql = ++select % 2 ? "INSERT INTO docs (lang, n) VALUES (?, ?)"
                                                : "SELECT id, n, lang FROM docs WHERE n = ? OR lang = ? ORDER BY id";
                 return vorlakdb_txn_query_params(txn_, sql, arg, out);
               }});
  d.push_back({"txn_query_params named", named_samples(), [this](const char* arg, char** out) {
                 return vorlakdb_txn_query_params(txn_, "UPDATE docs SET lang = %(id)s WHERE body = %(b)s", arg, out);
               }});
  d.push_back({"txn_insert", record_samples(),
               [this](const char* arg, char** out) { return vorlakdb_txn_insert(txn_, "docs", arg, out); }});
  // Patches go to d1 and d3 in turn; the export returns no string, hence has_out false.
  d.push_back({"txn_update", record_samples(), [this, select](const char* arg, char**) mutable {
                 return vorlakdb_txn_update(txn_, "docs", ++select % 2 ? "d1" : "d3", arg);
               },
               false});
  d.push_back({"txn_get id", id_samples(),
               [this](const char* arg, char** out) { return vorlakdb_txn_get(txn_, "docs", arg, out); }});
  // Mutates the table name instead, with the id fixed at d2, starting from a wrong-case name and
  // an empty name.
  d.push_back({"txn_get table", {"docs", "other", "kids", "DOCS", ""},
               [this](const char* arg, char** out) { return vorlakdb_txn_get(txn_, arg, "d2", out); }});
  d.push_back({"txn_delete id", id_samples(), [this](const char* arg, char**) {
                 // 7 is neither 0 nor 1, so it shows whether the export wrote the flag at all: on
                 // success it must hold 0 or 1, on failure it must still be 7.
                 uint8_t existed = 7;
                 const int32_t status = vorlakdb_txn_delete(txn_, "docs", arg, &existed);
                 if (status == 0) {
                   EXPECT_TRUE(existed == 0 || existed == 1) << int{existed};
                 } else {
                   EXPECT_EQ(existed, 7);
                 }
                 return status;
               },
               false});
  // Reads go through the snapshot opened in SetUp, and that snapshot must belong to db_.
  d.push_back({"snapshot_get id", id_samples(), [this](const char* arg, char** out) {
                 return vorlakdb_snapshot_get(db_, snapshot_, "docs", arg, out);
               }});
  d.push_back({"snapshot_scan table", {"docs", "other", "kids", "nope"}, [this](const char* arg, char** out) {
                 return vorlakdb_snapshot_scan(db_, snapshot_, arg, out);
               }});
  d.push_back({"search_text", search_samples(),
               [this](const char* arg, char** out) { return vorlakdb_search_text(db_, arg, out); }});
  d.push_back({"search_vector", search_samples(),
               [this](const char* arg, char** out) { return vorlakdb_search_vector(db_, arg, out); }});
  d.push_back({"search_hybrid", search_samples(),
               [this](const char* arg, char** out) { return vorlakdb_search_hybrid(db_, arg, out); }});
  return d;
}

// These drivers commit writes, build indexes or open a second database, so the tests give them
// fewer inputs than the cheap set.
std::vector<Driver> CapiFuzz::database_drivers() {
  std::vector<Driver> d;
  size_t n = 0;
  d.push_back({"query_params write", param_samples(), [this, n](const char* arg, char** out) mutable {
                 const char* const kWrites[] = {
                     "INSERT INTO docs (body, n, at, day, tm, pic, tags, emb) VALUES ('w', ?, ?, ?, ?, ?, ?, ?)",
                     "UPDATE docs SET lang = %(b)s WHERE id = %(id)s",
                     "INSERT INTO kids (parent, x) VALUES (?, ?)",
                     "DELETE FROM docs WHERE n = ? OR lang = ?",
                     "INSERT INTO docs (id, body) VALUES (%(id)s, %(b)s) ON CONFLICT DO NOTHING RETURNING *",
                 };
                 // n++ % 5 rotates the writes, so each parameter sample meets inserts with a
                 // foreign key, updates, deletes and an upsert with RETURNING.
                 return vorlakdb_query_params(db_, kWrites[n++ % std::size(kWrites)], arg, out);
               }});
  d.push_back({"txn commit", record_samples(), [this](const char* arg, char** out) {
                 // A new transaction for each call, so a failed insert or commit does not touch
                 // txn_.
                 VorlakDbTxn* txn = nullptr;
                 EXPECT_EQ(vorlakdb_txn_begin(db_, &txn), 0);
                 // The insert's status is what the driver returns, and check_outcome judges it.
                 // The commit is judged separately below.
                 const int32_t status = vorlakdb_txn_insert(txn, "docs", arg, out);
                 uint64_t version = 0;
                 const int32_t commit = vorlakdb_txn_commit(txn, &version);
                 // A commit may refuse what the insert staged, but only as bad
                 // input can be refused.
                 EXPECT_TRUE(commit != kStatusPanic && commit != VORLAKDB_STATUS_IO &&
                             commit != VORLAKDB_STATUS_CORRUPT && commit != VORLAKDB_STATUS_COMMIT_UNKNOWN)
                     << commit << " " << vorlakdb_last_error();
                 EXPECT_EQ(vorlakdb_txn_close(txn), 0);
                 return status;
               }});
  // Samples include a column that is already indexed (docs.body), a non-text column (n) and a
  // foreign-key column.
  d.push_back({"create_text_index",
               {"{\"table\":\"docs\",\"column\":\"body\"}", "{\"table\":\"other\",\"column\":\"note\"}",
                "{\"table\":\"docs\",\"column\":\"n\"}", "{\"table\":\"kids\",\"column\":\"parent\"}"},
               [this](const char* arg, char**) { return vorlakdb_create_text_index(db_, arg); },
               false});
  // The third sample has m 0 and an ef_construction one above the u32 range.
  d.push_back({"create_vector_index",
               {"{\"table\":\"docs\",\"column\":\"emb\",\"metric\":\"cosine\",\"m\":16,\"ef_construction\":200,"
                "\"quantized\":false,\"mode\":\"sync\"}",
                "{\"table\":\"other\",\"column\":\"v\",\"metric\":\"dot\",\"m\":256,\"quantized\":true,"
                "\"mode\":\"async\"}",
                "{\"table\":\"other\",\"column\":\"v\",\"m\":0,\"ef_construction\":4294967296}"},
               [this](const char* arg, char**) { return vorlakdb_create_vector_index(db_, arg); },
               false});
  // A separate directory, because db_ stays open on its own directory for the whole test.
  const std::string second = dir_.file("second");
  d.push_back({"open options",
               {"", "{}", "null", "[1]", "{\"durability\":\"fast\"}",
                "{\"durability\":\"balanced\",\"read_only\":false,\"full_fsync\":false}",
                "{\"durability\":\"fast\",\"memory\":{\"query_working_bytes\":16777216,\"total_memory_bytes\":"
                "268435456,\"query_pool_bytes\":67108864,\"scan_batch_rows\":512,\"query_admission_timeout_ms\":100,"
                "\"index_delta_pool_bytes\":8388608,\"maintenance_pool_bytes\":8388608,\"reserved_memory_bytes\":0}}",
                "{\"read_only\":true,\"durability\":\"fast\"}", "{\"durability\":\"fastest\"}"},
               [second](const char* arg, char**) {
                 // The static byte gives an address that no real handle can share; it serves only
                 // as a sentinel to compare against and is never dereferenced.
                 static char tag = 0;
                 Db* const sentinel = reinterpret_cast<Db*>(&tag);
                 Db* handle = sentinel;
                 const int32_t status = vorlakdb_open(second.c_str(), arg, &handle);
                 // A success must give a new handle, which is closed at once so the next call can
                 // open the directory again.
                 if (status == 0) {
                   EXPECT_NE(handle, sentinel);
                   EXPECT_EQ(vorlakdb_close(handle), 0) << vorlakdb_last_error();
                 } else {
                   EXPECT_EQ(handle, sentinel);
                 }
                 return status;
               },
               false});
  return d;
}

// The mutator and the RNG are seeded from seed and seed + 7, so each test replays the same input
// sequence every run.
std::vector<uint64_t> CapiFuzz::fuzz(std::vector<Driver> drivers, uint64_t seed, uint64_t count) {
  ByteMutator mutator(seed);
  FuzzRng rng(seed + 7);
  std::vector<uint64_t> successes(drivers.size());
  // These carry the generator's choice of driver and out mode over to the call lambda for the same
  // input.
  size_t current = 0;
  bool null_out = false;
  const FuzzOutcome outcome = run_fuzz(
      count,
      [&](uint64_t i) {
        // Every thousandth input (i = 999, 1999, ...) swaps txn_ for a fresh transaction before
        // the next call.
        if (i % 1000 == 999) renew_txn();
        // Round robin: with 15 cheap drivers, input 17 goes to driver 2.
        current = static_cast<size_t>(i % drivers.size());
        // A NULL out pointer is tried about once in 64 calls, and only for drivers that have an
        // out string.
        null_out = drivers[current].has_out && rng.one_in(64);
        const std::vector<std::string>& samples = drivers[current].samples;
        const std::string& a = samples[rng.below(samples.size())];
        // A tenth of the inputs are samples as they are, so that every
        // export also succeeds often.
        if (rng.one_in(10)) return a;
        const std::string& b = samples[rng.below(samples.size())];
        // A quarter of the mutations splice in a second sample b (which may be a itself); the rest
        // pass an empty view.
        return mutator.mutate(a, rng.one_in(4) ? std::string_view(b) : std::string_view());
      },
      [&](const std::string& input) {
        Driver& driver = drivers[current];
        // A local byte whose address cannot be any string the library allocates.
        char sentinel_byte = 0;
        char* const sentinel = &sentinel_byte;
        char* out = sentinel;
        const bool had_out = driver.has_out && !null_out;
        // c_str() ends the argument at the first embedded NUL, which is how mutated NUL bytes cut
        // texts short.
        const int32_t status = driver.call(input.c_str(), had_out ? &out : nullptr);
        // A success with no place to put the result breaks the contract even if nothing was
        // written.
        if (null_out && status == 0) ADD_FAILURE() << driver.name << " succeeded without an out pointer";
        check_outcome(status, out, sentinel, had_out, input);
        // Once any expectation in the test has failed, every call throws a logic_error naming the
        // driver. A failed call throws the library's invalid_argument with the last error. Only
        // successes reach the counter.
        if (::testing::Test::HasFailure()) throw std::logic_error(std::string(driver.name) + " failed");
        if (status != 0) throw Error::invalid_argument(vorlakdb_last_error());
        ++successes[current];
      });
  // run_fuzz must report that it handled every input it was asked for.
  EXPECT_EQ(outcome.inputs, count);
  for (size_t i = 0; i < drivers.size(); ++i) {
    // The per-driver figure is count / drivers.size(), rounded down: 1000 inputs over 15 drivers
    // prints 66, although drivers 0 to 9 get 67 calls.
    std::printf("%-20s %llu of %llu calls succeeded\n", drivers[i].name,
                static_cast<unsigned long long>(successes[i]),
                static_cast<unsigned long long>(count / drivers.size()));
    // Every export must both succeed and fail for the run to mean anything.
    EXPECT_GT(successes[i], 0u) << drivers[i].name;
    // A driver that succeeded on every one of its calls fails this, just as one that never
    // succeeded fails the check above.
    EXPECT_LT(successes[i], count / drivers.size()) << drivers[i].name;
  }
  return successes;
}

// Each test has its own seed, so the four runs see different inputs.
TEST_F(CapiFuzz, CheapArguments) { fuzz(cheap_drivers(), 1, fuzz_inputs(kFuzzInputs)); }

// A fifth of the plain count, because these drivers write to disk.
TEST_F(CapiFuzz, DatabaseArguments) { fuzz(database_drivers(), 2, fuzz_inputs(kFuzzInputs / 5)); }

// The stress runs (label "stress", skipped by CI).
class StressCapiFuzz : public CapiFuzz {};

TEST_F(StressCapiFuzz, CheapArguments) { fuzz(cheap_drivers(), 3, fuzz_inputs(kStressFuzzInputs)); }

TEST_F(StressCapiFuzz, DatabaseArguments) { fuzz(database_drivers(), 4, fuzz_inputs(kStressDatabaseInputs)); }

// NULL in each pointer argument: InvalidArgument with a last error, never
// a crash; NULL options open with the defaults.
TEST_F(CapiFuzz, NullPointers) {
  // All cases share out by reference; it is reset to NULL before each one.
  char* out = nullptr;
  uint8_t existed = 0;
  uint64_t version = 0;
  // A valid text search request, so the "search_text out" case fails only because of its NULL out
  // pointer, and "search_vector db" only because of its NULL handle.
  const char* params = "{\"table\":\"docs\",\"column\":\"body\",\"query\":\"fox\"}";
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  // Each case passes NULL in exactly one pointer and valid values elsewhere. "open out" uses a
  // directory of its own, so a database left behind there does not disturb any other case.
  const Case cases[] = {
      {"open path", [&] { Db* h = nullptr; return vorlakdb_open(nullptr, nullptr, &h); }},
      {"open out", [&] { return vorlakdb_open(dir_.file("third").c_str(), nullptr, nullptr); }},
      {"query db", [&] { return vorlakdb_query(nullptr, "SELECT id FROM docs", &out); }},
      {"query sql", [&] { return vorlakdb_query(db_, nullptr, &out); }},
      {"query out", [&] { return vorlakdb_query(db_, "SELECT id FROM docs", nullptr); }},
      {"query_params sql", [&] { return vorlakdb_query_params(db_, nullptr, "null", &out); }},
      {"query_params params", [&] { return vorlakdb_query_params(db_, "SELECT id FROM docs", nullptr, &out); }},
      {"query_params out", [&] { return vorlakdb_query_params(db_, "SELECT id FROM docs", "[]", nullptr); }},
      {"txn_begin out", [&] { return vorlakdb_txn_begin(db_, nullptr); }},
      {"txn_query_params txn", [&] { return vorlakdb_txn_query_params(nullptr, "SELECT id FROM docs", "[]", &out); }},
      {"txn_query_params params", [&] { return vorlakdb_txn_query_params(txn_, "SELECT id FROM docs", nullptr, &out); }},
      {"txn_insert txn", [&] { return vorlakdb_txn_insert(nullptr, "docs", "{}", &out); }},
      {"txn_insert table", [&] { return vorlakdb_txn_insert(txn_, nullptr, "{}", &out); }},
      {"txn_insert record", [&] { return vorlakdb_txn_insert(txn_, "docs", nullptr, &out); }},
      {"txn_get id", [&] { return vorlakdb_txn_get(txn_, "docs", nullptr, &out); }},
      {"txn_get out", [&] { return vorlakdb_txn_get(txn_, "docs", "d1", nullptr); }},
      {"txn_update patch", [&] { return vorlakdb_txn_update(txn_, "docs", "d1", nullptr); }},
      {"txn_update id", [&] { return vorlakdb_txn_update(txn_, "docs", nullptr, "{}"); }},
      {"txn_delete out", [&] { return vorlakdb_txn_delete(txn_, "docs", "d1", nullptr); }},
      {"txn_delete table", [&] { return vorlakdb_txn_delete(txn_, nullptr, "d1", &existed); }},
      {"txn_commit out", [&] { return vorlakdb_txn_commit(txn_, nullptr); }},
      {"txn_commit txn", [&] { return vorlakdb_txn_commit(nullptr, &version); }},
      {"txn_rollback txn", [&] { return vorlakdb_txn_rollback(nullptr); }},
      {"snapshot_open out", [&] { return vorlakdb_snapshot_open(db_, nullptr); }},
      {"snapshot_get snapshot", [&] { return vorlakdb_snapshot_get(db_, nullptr, "docs", "d1", &out); }},
      {"snapshot_get id", [&] { return vorlakdb_snapshot_get(db_, snapshot_, "docs", nullptr, &out); }},
      {"snapshot_scan table", [&] { return vorlakdb_snapshot_scan(db_, snapshot_, nullptr, &out); }},
      {"create_text_index params", [&] { return vorlakdb_create_text_index(db_, nullptr); }},
      {"create_vector_index params", [&] { return vorlakdb_create_vector_index(db_, nullptr); }},
      {"search_text params", [&] { return vorlakdb_search_text(db_, nullptr, &out); }},
      {"search_text out", [&] { return vorlakdb_search_text(db_, params, nullptr); }},
      {"search_vector db", [&] { return vorlakdb_search_vector(nullptr, params, &out); }},
      {"search_hybrid params", [&] { return vorlakdb_search_hybrid(db_, nullptr, &out); }},
      {"check path", [&] { return vorlakdb_check(nullptr, &out); }},
      {"repair source", [&] { return vorlakdb_repair(nullptr, dir_.file("copy").c_str(), &out); }},
      {"repair destination", [&] { return vorlakdb_repair(dir_.file("db").c_str(), nullptr, &out); }},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message inside this iteration.
    SCOPED_TRACE(c.name);
    out = nullptr;
    // Each call must fail as InvalidArgument and leave out untouched and a last error set.
    EXPECT_EQ(c.call(), VORLAKDB_STATUS_INVALID_ARGUMENT) << vorlakdb_last_error();
    EXPECT_EQ(out, nullptr);
    EXPECT_STRNE(vorlakdb_last_error(), "");
  }
  // NULL and blank options are the defaults.
  for (const char* options : {static_cast<const char*>(nullptr), "", " \n"}) {
    Db* handle = nullptr;
    // The first loop run creates "fourth" and the other two reopen it; each handle is closed
    // before the next open, so the directory is never locked.
    ASSERT_EQ(vorlakdb_open(dir_.file("fourth").c_str(), options, &handle), 0) << vorlakdb_last_error();
    EXPECT_EQ(vorlakdb_close(handle), 0);
  }
  // The close functions take NULL.
  EXPECT_EQ(vorlakdb_close(nullptr), 0);
  EXPECT_EQ(vorlakdb_txn_close(nullptr), 0);
  EXPECT_EQ(vorlakdb_snapshot_close(nullptr), 0);
}

}  // namespace capi_fuzz_test
}  // namespace
}  // namespace vorlakdb::capi
