// The working budget of one statement for what it must hold in memory at
// once: the rows a join materialises, the groups of an aggregation over
// joined rows. Each holder charges the bytes it keeps; a charge that would
// take the total past `memory.query_working_bytes` fails with MemoryLimit,
// so that a statement that cannot fit ends instead of growing without bound.
// Belongs to one statement on one thread. Not copyable.
#ifndef VORLAKDB_SQL_BUDGET_H_
#define VORLAKDB_SQL_BUDGET_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "db/shared.h"
#include "index/payload.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

class QueryBudget {
 public:
  // `what` names the holder in the error ("the join", ...).
  QueryBudget(const db::Db& db, std::string what);
  // The same for a statement that reaches the database through a
  // transaction rather than a handle.
  QueryBudget(const db::Shared& shared, std::string what);
  QueryBudget(const QueryBudget&) = delete;
  QueryBudget& operator=(const QueryBudget&) = delete;

  // MemoryLimit "<what> needs more than memory.query_working_bytes (N
  // bytes)" when the charges would exceed the budget; nothing is charged
  // then.
  void charge(uint64_t bytes) { charge(bytes, what_); }
  // The same for a holder that shares the statement's budget with the one
  // it is named after: `what` names the holder whose charge failed (the
  // aggregation of a join's rows, say).
  void charge(uint64_t bytes, std::string_view what);
  void release(uint64_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  uint64_t used() const { return used_; }

 private:
  std::string what_;
  uint64_t budget_;
  uint64_t used_ = 0;
};

// Estimated heap bytes of one value held in memory: 32 plus its payload
// (Text and Blob their capacity, Vector 4 per component, Json its tree).
uint64_t value_heap_bytes(const Value& value);

// Estimated bytes of one record held in memory: 24 plus per column 32, the
// name's capacity and the value's heap bytes.
uint64_t record_bytes(const db::Record& record);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_BUDGET_H_
