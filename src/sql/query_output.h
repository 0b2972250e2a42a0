// The result of one SQL statement run outside a transaction.
//
// Every statement ends in exactly one `QueryOutput` or one thrown `Error`.
// The variants, in this order:
//   Rows                  SELECT, EXPLAIN (one column "plan"), and INSERT
//                         with RETURNING: the output column names and the
//                         rows, each a list of values in column order
//   Inserted              INSERT into a table without an identity column:
//                         the ids of the records inserted, in row order
//   InsertedWithIdentity  INSERT into a table with an identity column: the
//                         ids, and the identity column's name with the
//                         identity value of each record inserted
//   Affected              UPDATE and DELETE: the records changed or deleted
//   Ok                    every schema statement
// A QueryOutput owns all its texts and values. Plain value; copies are deep.
#ifndef VORLAKDB_SQL_QUERY_OUTPUT_H_
#define VORLAKDB_SQL_QUERY_OUTPUT_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "value/value.h"

namespace vorlakdb::sql::exec {

struct QueryOutput {
  enum class Kind : uint8_t { Rows, Inserted, InsertedWithIdentity, Affected, Ok };

  struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    bool operator==(const Rows&) const = default;
  };
  struct Inserted {
    std::vector<std::string> ids;
    bool operator==(const Inserted&) const = default;
  };
  struct Identity {
    std::string column;
    std::vector<int64_t> values;
    bool operator==(const Identity&) const = default;
  };
  struct InsertedWithIdentity {
    std::vector<std::string> ids;
    Identity identity;
    bool operator==(const InsertedWithIdentity&) const = default;
  };
  struct Affected {
    uint64_t count = 0;
    bool operator==(const Affected&) const = default;
  };
  struct Ok {
    bool operator==(const Ok&) const = default;
  };

  std::variant<Rows, Inserted, InsertedWithIdentity, Affected, Ok> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const QueryOutput&) const = default;

  // Accessors that throw std::bad_variant_access for another variant.
  const Rows& rows() const { return std::get<Rows>(v); }
  Rows& rows() { return std::get<Rows>(v); }
};

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_QUERY_OUTPUT_H_
