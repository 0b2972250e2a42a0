// The frame every index creation on a populated table shares: secondary,
// text and vector alike.
//
// `create_derived_index` refuses a read-only database, then takes, in this
// order, the DDL mutex, the commit mutex for maintenance, a maintenance
// lease and the state write lock, and holds them all through the build and
// the publication: the index describes exactly the committed records, and
// no commit can add an unindexed one before the index is installed. They
// are released in the reverse order on every road out; an engine error
// never poisons the commit mutex (it is released before the error leaves).
//
// Between the locks the caller's steps run in this order: the checks
// against the catalog, the build, the catalog publication with the new
// definition, and the setup that puts the built index in place. A build may
// leave a scratch file: it is removed on every failure before the catalog is
// published. Once the catalog declares the index, a failed setup fences
// writes (the reopen builds the index again) and its error is thrown; an
// uncertain publication (a failed directory sync after the manifest rename)
// is thrown only after the setup ran.
#ifndef VORLAKDB_TXN_INDEX_CREATION_H_
#define VORLAKDB_TXN_INDEX_CREATION_H_

#include <functional>
#include <string>
#include <string_view>

#include "db/shared.h"
#include "db/state.h"
#include "schema/schema.h"

namespace vorlakdb::db {

struct IndexCreationSteps {
  // Names the index in the fence text: "secondary", "text", "vector".
  std::string_view kind;
  // Removed on a failure before the catalog is published; empty: none.
  std::string scratch_path;
  // The checks against the committed catalog; throws the first failure.
  std::function<void(const State&)> check;
  // Builds the index from the committed records.
  std::function<void(State&)> build;
  // Adds the index definition to the table's copy in the new catalog.
  std::function<void(schema::TableSchema&)> declare;
  // Puts the built index in place once the catalog declares it.
  std::function<void(State&)> setup;
};

// The table `table` of `catalog` after checking that it exists
// (TableNotFound), that it has `column` (SchemaViolation "unknown column
// '<column>'") and that the column is of `type` (SchemaViolation
// "<table>.<column> is not a <type_word> column").
const schema::TableSchema& check_indexed_column(const schema::Catalog& catalog, const std::string& table,
                                                const std::string& column, ColumnType type,
                                                std::string_view type_word);

void create_derived_index(Shared& shared, const std::string& table, const std::string& column,
                          const IndexCreationSteps& steps);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_INDEX_CREATION_H_
