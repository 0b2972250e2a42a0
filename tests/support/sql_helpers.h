// Helpers for SQL tests: a database opened in a temporary directory that
// runs SQL, and compact renderings of query outputs for comparisons.
#ifndef VORLAKDB_TESTS_SUPPORT_SQL_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_SQL_HELPERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "db/options.h"
#include "sql/query_output.h"
#include "support/db_fixture.h"
#include "value/value.h"

namespace vorlakdb::testing {

// One value as a short text: NULL, true, 42, 2.5, 'text', and the debug
// text for the other kinds.
std::string cell(const Value& value);

// The rows of a Rows output, each as its cells joined with "|".
std::vector<std::string> row_texts(const sql::exec::QueryOutput& output);

// A fresh empty database that runs SQL. Not copyable.
class SqlDb {
 public:
  explicit SqlDb(db::DbOptions options = {}) : db_({}, options) {}

  db::Db& db() { return db_.db(); }
  TestDb& fixture() { return db_; }

  sql::exec::QueryOutput query(std::string_view sql);
  // The rows of a SELECT (or RETURNING / EXPLAIN) as `row_texts` renders them.
  std::vector<std::string> rows(std::string_view sql);
  // Runs statements that must succeed.
  void exec(const std::vector<std::string>& statements);
  // The display text of the error `sql` throws, or "no error".
  std::string error(std::string_view sql);

 private:
  TestDb db_;
};

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_SQL_HELPERS_H_
