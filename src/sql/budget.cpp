/*
 * Keeps one statement's working memory within memory.query_working_bytes and estimates the bytes
 * that holders charge for values and records. charge refuses a charge before used_ changes, and
 * release gives bytes back without going below zero.
 */
#include "sql/budget.h"

#include <utility>

#include "txn/reads.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

QueryBudget::QueryBudget(const db::Db& db, std::string what)
    : QueryBudget(*db.shared(), std::move(what)) {}

QueryBudget::QueryBudget(const db::Shared& shared, std::string what)
    : what_(std::move(what)), budget_(shared.options.memory.query_working_bytes) {}

void QueryBudget::charge(uint64_t bytes, std::string_view what) {
  // Testing bytes first keeps budget_ - bytes from underflowing, and the second test is used_ +
  // bytes > budget_ without overflow. With a budget of 100 and 60 used, 40 bytes fit and 41 throw.
  if (bytes > budget_ || used_ > budget_ - bytes) {
    throw Error::with_text(ErrorKind::MemoryLimit, std::string(what) +
                                                       " needs more than memory.query_working_bytes (" +
                                                       std::to_string(budget_) + " bytes)");
  }
  used_ += bytes;
}

uint64_t value_heap_bytes(const Value& value) {
  switch (value.tag()) {
    // Capacity, not size, is counted, so reserved but unused space is charged too.
    case Value::Tag::Text: return 32 + value.as_text().capacity();
    case Value::Tag::Blob: return 32 + value.as_blob().capacity();
    case Value::Tag::Vector: return 32 + 4 * value.as_vector().capacity();
    case Value::Tag::Json: return 32 + db::reads::json_heap_bytes(value.as_json());
    default: return 32;
  }
}

uint64_t record_bytes(const db::Record& record) {
  uint64_t bytes = 24;
  for (const auto& [name, value] : record) bytes += name.capacity() + value_heap_bytes(value);
  return bytes;
}

}  // namespace vorlakdb::sql::exec
