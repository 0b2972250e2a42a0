// Full-text search through the C interface: the request and result JSON,
// the argument checks in order, and a committed document surviving a
// SIGKILL under safe durability.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "jsonio/json.h"
#include "support/capi_calls.h"
#include "support/temp_dir.h"
#include "vorlakdb.h"

namespace vorlakdb::capi {
namespace {
namespace capi_text_test {

using vorlakdb::testing::query_ok;
using vorlakdb::testing::take;

// Every fixture test opens a new database in its own temporary directory, creates table docs with
// text columns body and lang, and closes it in TearDown. Rows go in through insert_ok, which
// begins, inserts, commits and closes one transaction per row; an ASSERT failing inside it ends
// only that helper, though gtest still marks the test failed. Searches go through search_ok, and
// expected result JSON is compared byte for byte, with each score written by lone_score through
// the same jsonio number writer. The crash test forks instead: the child builds table, index and
// one committed row and kills itself, then the parent reopens the file and searches.
void insert_ok(Db* db, const char* record) {
  VorlakDbTxn* txn = nullptr;
  ASSERT_EQ(vorlakdb_txn_begin(db, &txn), 0);
  char* out = nullptr;
  ASSERT_EQ(vorlakdb_txn_insert(txn, "docs", record, &out), 0) << vorlakdb_last_error();
  take(out);
  uint64_t version = 0;
  ASSERT_EQ(vorlakdb_txn_commit(txn, &version), 0) << vorlakdb_last_error();
  vorlakdb_txn_close(txn);
}

// Uses EXPECT because gtest's fatal assertions only compile in functions that return void.
std::string search_ok(Db* db, const char* params) {
  char* out = nullptr;
  EXPECT_EQ(vorlakdb_search_text(db, params, &out), 0) << vorlakdb_last_error();
  return take(out);
}

// The score of a document that is the only one holding the only query
// term, as long as the average document: idf(N, df) with tf/len factor 1.
std::string lone_score(float n, float df) {
  // Kept in float and only then widened, so the digits match a float score written the same way.
  // For n = 3, df = 1 this is ln(2.5 / 1.5 + 1) = ln(2.667), about 0.981; for n = 1, df = 1 it is
  // ln(0.5 / 1.5 + 1), about 0.288.
  const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
  std::string s;
  jsonio::append_number(s, static_cast<double>(idf));
  return s;
}

class CapiText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorlakdb_open(dir_.file("db").c_str(), nullptr, &db_), 0) << vorlakdb_last_error();
    query_ok(db_, "CREATE TABLE docs (body text, lang text)");
  }
  void TearDown() override { EXPECT_EQ(vorlakdb_close(db_), 0); }

  vorlakdb::testing::TempDir dir_;
  Db* db_ = nullptr;
};

TEST_F(CapiText, CreatesSearchesAndWritesTheResultJson) {
  insert_ok(db_, R"({"id":"a","body":"red fox","lang":"en"})");
  insert_ok(db_, R"({"id":"b","body":"blue jay","lang":"fr"})");
  // The index is built between inserts, so the hits below show that rows written both before and
  // after its creation are found.
  ASSERT_EQ(vorlakdb_create_text_index(db_, R"({"table":"docs","column":"body"})"), 0)
      << vorlakdb_last_error();
  insert_ok(db_, R"({"id":"c","body":"green owl","lang":"en"})");

  // The query FOX matches the lower-case "fox" in a's body; each query term here occurs in one of
  // three documents, hence lone_score(3, 1).
  EXPECT_EQ(search_ok(db_, R"({"table":"docs","column":"body","query":"FOX"})"),
            R"({"hits":[{"id":"a","record":{"body":"red fox","id":"a","lang":"en"},"score":)" +
                lone_score(3, 1) + "}]}");
  // b and c each match one term with the same score; with top_k 1 the single hit expected is b.
  EXPECT_EQ(search_ok(db_, R"({"table":"docs","column":"body","query":"owl jay","top_k":1})"),
            R"({"hits":[{"id":"b","record":{"body":"blue jay","id":"b","lang":"fr"},"score":)" +
                lone_score(3, 1) + "}]}");
  // A top_k of 0 gives an empty list rather than the default.
  EXPECT_EQ(search_ok(db_, R"({"table":"docs","column":"body","query":"owl jay","top_k":0})"),
            R"({"hits":[]})");
  // The lang filter drops b, yet the score stays lone_score(3, 1): the filter does not change the
  // document count the score is computed from.
  EXPECT_EQ(search_ok(db_, R"({"table":"docs","column":"body","query":"owl jay","filter":{"lang":"en"}})"),
            R"({"hits":[{"id":"c","record":{"body":"green owl","id":"c","lang":"en"},"score":)" +
                lone_score(3, 1) + "}]}");
  // A top_k that is not a non-negative integer counts as 10; a filter that
  // is not an object is no filter.
  for (const char* params : {R"({"table":"docs","column":"body","query":"owl jay fox","top_k":-1})",
                             R"({"table":"docs","column":"body","query":"owl jay fox","top_k":"2"})",
                             R"({"table":"docs","column":"body","query":"owl jay fox","top_k":1.5,"filter":3})"}) {
    SCOPED_TRACE(params);
    // All three documents match one of the three terms, so three hits show that none of these
    // top_k values capped the list below 3.
    const jsonio::Json hits = *jsonio::parse(search_ok(db_, params), nullptr);
    EXPECT_EQ(hits.find("hits")->as_array().size(), 3u);
  }
}

TEST_F(CapiText, ChecksItsArgumentsInOrder) {
  struct Case {
    const char* params;
    int32_t status;
    std::string text;
  };
  // Each case is valid up to one check, so the reported error shows which check runs first; a
  // table that is not a string reads as missing, and with every field present the missing text
  // index is reported.
  const Case search_cases[] = {
      {"{", VORLAKDB_STATUS_INVALID_ARGUMENT, "params: "},
      {"[]", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'table'"},
      {R"({"table":1,"column":1})", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'table'"},
      {R"({"table":"docs","query":"x"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'column'"},
      {R"({"table":"docs","column":"body"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'query'"},
      {R"({"table":"docs","column":"body","query":"x"})", VORLAKDB_STATUS_INVALID_ARGUMENT,
       "no text index on docs.body; create one with create_text_index"},
  };
  for (const Case& c : search_cases) {
    SCOPED_TRACE(c.params);
    char* out = nullptr;
    EXPECT_EQ(vorlakdb_search_text(db_, c.params, &out), c.status);
    // The expected text need only appear somewhere in the message.
    EXPECT_NE(std::string(vorlakdb_last_error()).find(c.text), std::string::npos) << vorlakdb_last_error();
    EXPECT_EQ(out, nullptr);
  }
  // For creation, the table's existence is checked before its column, and each of the two gives
  // its own status instead of INVALID_ARGUMENT.
  const Case create_cases[] = {
      {"nope", VORLAKDB_STATUS_INVALID_ARGUMENT, "params: "},
      {R"({"column":"body"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'table'"},
      {R"({"table":"docs"})", VORLAKDB_STATUS_INVALID_ARGUMENT, "missing 'column'"},
      {R"({"table":"nowhere","column":"body"})", VORLAKDB_STATUS_TABLE_NOT_FOUND, "nowhere"},
      {R"({"table":"docs","column":"id2"})", VORLAKDB_STATUS_SCHEMA_VIOLATION, "unknown column 'id2'"},
  };
  for (const Case& c : create_cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(vorlakdb_create_text_index(db_, c.params), c.status);
    EXPECT_NE(std::string(vorlakdb_last_error()).find(c.text), std::string::npos) << vorlakdb_last_error();
  }
  EXPECT_EQ(vorlakdb_create_text_index(nullptr, R"({"table":"docs","column":"body"})"),
            VORLAKDB_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(vorlakdb_last_error()).find("null database handle") != std::string::npos, true);
  char* out = nullptr;
  EXPECT_EQ(vorlakdb_search_text(nullptr, "{}", &out), VORLAKDB_STATUS_INVALID_ARGUMENT);

  // A NULL output pointer is reported after the search ran.
  ASSERT_EQ(vorlakdb_create_text_index(db_, R"({"table":"docs","column":"body"})"), 0);
  EXPECT_EQ(vorlakdb_search_text(db_, R"({"table":"docs","column":"body","query":"x"})", nullptr),
            VORLAKDB_STATUS_INVALID_ARGUMENT);
  // With an unknown table, TABLE_NOT_FOUND wins over the null output pointer, which shows that the
  // pointer is checked last.
  EXPECT_EQ(vorlakdb_search_text(db_, R"({"table":"nowhere","column":"body","query":"x"})", nullptr),
            VORLAKDB_STATUS_TABLE_NOT_FOUND);
}

TEST(CapiTextCrash, ACommittedDocumentSurvivesSigkillUnderSafeDurability) {
  vorlakdb::testing::TempDir dir;
  const std::string path = dir.file("db");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Db* db = nullptr;
    // Each failing step ends the child with its own code from 2 to 7, which the parent prints if
    // the child was not killed; _exit skips the exit handlers of the forked copy.
    if (vorlakdb_open(path.c_str(), R"({"durability":"safe"})", &db) != 0) _exit(2);
    char* out = nullptr;
    if (vorlakdb_query(db, "CREATE TABLE docs (body text, lang text)", &out) != 0) _exit(3);
    vorlakdb_free_string(out);
    if (vorlakdb_create_text_index(db, R"({"table":"docs","column":"body"})") != 0) _exit(4);
    VorlakDbTxn* txn = nullptr;
    if (vorlakdb_txn_begin(db, &txn) != 0) _exit(5);
    if (vorlakdb_txn_insert(txn, "docs", R"({"id":"k","body":"survivor text"})", &out) != 0) _exit(6);
    vorlakdb_free_string(out);
    uint64_t version = 0;
    if (vorlakdb_txn_commit(txn, &version) != 0) _exit(7);
    // The child dies right after the commit without closing, so reopening can find only what the
    // commit itself made durable.
    kill(getpid(), SIGKILL);
    _exit(8);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  Db* db = nullptr;
  // Reopened with default options; the search needs the text index to have survived along with the
  // row.
  ASSERT_EQ(vorlakdb_open(path.c_str(), nullptr, &db), 0) << vorlakdb_last_error();
  const std::string hits = search_ok(db, R"({"table":"docs","column":"body","query":"survivor"})");
  // lang was never given, so it reads back as null; one document holds the one term, hence
  // lone_score(1, 1).
  EXPECT_EQ(hits, R"({"hits":[{"id":"k","record":{"body":"survivor text","id":"k","lang":null},"score":)" +
                      lone_score(1, 1) + "}]}");
  EXPECT_EQ(vorlakdb_close(db), 0);
}

}  // namespace capi_text_test
}  // namespace
}  // namespace vorlakdb::capi
