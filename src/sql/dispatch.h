// Statement dispatch: one SQL call outside a transaction, from its text to
// its `QueryOutput`.
//
// `Db::query` (declared with `Db`, defined here) admits the call into the
// query memory pool, holding the permit until the call returns, whatever the
// road out; `execute_positional` reads the statement timestamp once, parses
// through the parse cache and binds the parameters; `execute_statement`
// sends the bound statement to its executor:
//   SELECT      exec_select, reading at its own snapshots
//   EXPLAIN     the plan's lines, reading no row
//   INSERT      one transaction; with ON CONFLICT DO NOTHING retried on
//               DuplicateId, Conflict and UniqueViolation for 3 seconds
//   UPDATE      one transaction, retried on a commit Conflict for 3 seconds
//   DELETE      the same
//   CREATE, DROP, ALTER   the schema statements (sql/schema_exec.h)
// Each retry is a fresh transaction with a fresh snapshot, after the pause of
// `backoff_before_retry`; every attempt uses the same statement timestamp.
// Errors of every stage come back unchanged; exactly one output or one error
// ends each call. Runs on the calling thread; any number of threads may run
// statements on one database at once.
#ifndef VORLAKDB_SQL_DISPATCH_H_
#define VORLAKDB_SQL_DISPATCH_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/shared.h"
#include "sql/ast.h"
#include "sql/parse_cache.h"
#include "sql/query_output.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

// Runs `sql` with the values of its `?` placeholders, in order. Takes no
// memory permit: the caller holds one.
QueryOutput execute_positional(const db::Db& db, std::string_view sql,
                               std::span<const Value> params);

// Runs one bound statement (consumed), `now` being its statement timestamp.
// `cached`, when given, is the parse-cache entry the statement was bound
// from: a SELECT keeps the resolution of its tables there.
QueryOutput execute_statement(const db::Db& db, ast::Statement statement, int64_t now,
                              const parser::CachedStatement* cached = nullptr);

// Microseconds since 1970-01-01 00:00:00 UTC on the wall clock. Sql "system
// clock is before Unix epoch" or "current timestamp is out of range".
int64_t current_timestamp_micros();

// The pause before retry `attempt` (counting from 0): 1 + (the wall clock's
// nanoseconds mod (50 << min(attempt, 7))) microseconds, so 1..50 µs at
// first and at most 6.4 ms.
void backoff_before_retry(uint32_t attempt);

// How long an autocommit statement keeps retrying.
inline constexpr std::chrono::seconds kRetryBudget{3};

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_DISPATCH_H_
