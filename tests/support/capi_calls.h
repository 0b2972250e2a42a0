// Calls of the C interface that tests make over and over: taking a string
// the interface returned (and freeing it), and a statement that must
// succeed. Header-only, so that only the tests that link the C interface
// need it.
#ifndef VORLAKDB_TESTS_SUPPORT_CAPI_CALLS_H_
#define VORLAKDB_TESTS_SUPPORT_CAPI_CALLS_H_

#include <gtest/gtest.h>

#include <string>

#include "vorlakdb.h"

namespace vorlakdb::testing {

// The text of `out` (empty for null), which is freed.
inline std::string take(char* out) {
  std::string s = out == nullptr ? "" : out;
  vorlakdb_free_string(out);
  return s;
}

// Runs `sql`, records a test failure unless it succeeds, and returns its
// result JSON.
inline std::string query_ok(Db* db, const std::string& sql) {
  char* out = nullptr;
  EXPECT_EQ(vorlakdb_query(db, sql.c_str(), &out), 0) << sql << ": " << vorlakdb_last_error();
  return take(out);
}

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_CAPI_CALLS_H_
