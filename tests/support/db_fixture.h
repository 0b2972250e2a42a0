// A test database: created in a temporary directory with a given catalog
// and opened, plus a way to make committed versions without the commit
// pipeline. `commit` applies puts and deletes straight to the state under
// its write lock at the next commit version: the primary delta, the
// secondary deltas of the table's declared indexes and the high ids, as a
// real commit's apply step does. Not copyable, not movable.
#ifndef VORLAKDB_TESTS_SUPPORT_DB_FIXTURE_H_
#define VORLAKDB_TESTS_SUPPORT_DB_FIXTURE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/open.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "support/temp_dir.h"

namespace vorlakdb::testing {

// One change of a fixture commit: a put of `record` (a complete column map
// as the table stores it, without an implicit id) or, without one, a delete.
struct FixtureChange {
  std::string table;
  std::string id;
  std::optional<db::Record> record;
};

class TestDb {
 public:
  // Creates the database with `tables` in its catalog and opens it with
  // `options` (a read-only open is allowed).
  explicit TestDb(std::vector<schema::TableSchema> tables, db::DbOptions options = {});
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  db::Db& db() { return *db_; }
  const std::shared_ptr<db::Shared>& shared() const { return db_->shared(); }
  const std::string& path() const { return path_; }

  // Applies the changes at the next commit version and returns it.
  uint64_t commit(const std::vector<FixtureChange>& changes);

  // Closes the handle and opens the directory again with `options`.
  void reopen(db::DbOptions options = {});
  // Closes the handle (reopen opens it again).
  void close() { db_.reset(); }

 private:
  TempDir dir_;
  std::string path_;
  std::optional<db::Db> db_;
};

// A column of `type`, nullable unless `not_null`.
schema::Column column(std::string name, ColumnType type, bool not_null = false);
// A table of `columns`, with a non-unique index on each of `indexed`.
schema::TableSchema table(std::string name, std::vector<schema::Column> columns,
                          std::vector<std::string> indexed = {});

// Default options with fast durability.
db::DbOptions fast_options();

// One committed transaction each: inserts the record {id, v: text} into
// `table`, or sets the text column "v" of an existing record.
void put_text(db::Db& db, std::string_view table, const std::string& id, const std::string& v);
void set_text(db::Db& db, std::string_view table, const std::string& id, const std::string& v);

// Every record of `table` at `snapshot`, read batch by batch, as id -> its
// text column "v".
std::map<std::string, std::string> text_values_at(const db::Db& db, const db::Snapshot& snapshot,
                                                  std::string_view table);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_DB_FIXTURE_H_
