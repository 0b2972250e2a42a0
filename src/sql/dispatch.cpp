/*
 * Runs one SQL text against a database. execute_positional takes the statement timestamp and
 * fetches the cached parse tree. It then either stages an INSERT straight from that shared tree,
 * or binds a copy and hands it to execute_statement, which dispatches by statement kind. An
 * autocommit INSERT uses a fresh transaction for each attempt, and with ON CONFLICT DO NOTHING it
 * retries after a growing jittered sleep until kRetryBudget runs out.
 */
#include "sql/dispatch.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sql/bind.h"
#include "sql/exec.h"
#include "sql/parse_cache.h"
#include "sql/planner.h"
#include "sql/schema_exec.h"
#include "sql/txn_exec.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

// One attempt of an autocommit INSERT: `stage(txn)` stages the rows and
// gives the output.
template <typename Stage>
QueryOutput insert_once(const db::Db& db, Stage& stage) {
  // commit runs only after stage returns, so an exception from staging leaves the transaction
  // uncommitted.
  db::Txn txn = db.begin();
  QueryOutput output = stage(txn);
  std::move(txn).commit();
  return output;
}

// The autocommit INSERT, with its retry for ON CONFLICT DO NOTHING; each
// attempt stages through `stage(txn, on_conflict_do_nothing)`.
template <typename Stage>
QueryOutput exec_insert(const db::Db& db, const ast::Statement::Insert& insert, Stage&& stage) {
  const bool ignore = insert.on_conflict_do_nothing;
  auto attempt_once = [&](db::Txn& txn) { return stage(txn, ignore); };
  if (!ignore) return insert_once(db, attempt_once);
  // The deadline is checked only after a failure, so at least one attempt always runs, and each
  // retry begins a new transaction through insert_once.
  const auto deadline = std::chrono::steady_clock::now() + kRetryBudget;
  for (uint32_t attempt = 0;; ++attempt) {
    try {
      return insert_once(db, attempt_once);
    } catch (const Error& e) {
      const ErrorKind kind = e.kind();
      // Only these kinds count as retryable; any other error is rethrown at once.
      const bool retryable = kind == ErrorKind::DuplicateId || kind == ErrorKind::Conflict ||
                             kind == ErrorKind::UniqueViolation;
      if (!retryable || std::chrono::steady_clock::now() >= deadline) throw;
    }
    backoff_before_retry(attempt);
  }
}

}  // namespace

int64_t current_timestamp_micros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) throw Error::with_text(ErrorKind::Sql, "system clock is before Unix epoch");
  // Uses 128 bits so that tv_sec * 1,000,000 cannot overflow before the range check. tv_sec = 1
  // and tv_nsec = 500,000 give 1,000,500.
  const __int128 micros = static_cast<__int128>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
  if (micros > static_cast<__int128>(INT64_MAX)) {
    throw Error::with_text(ErrorKind::Sql, "current timestamp is out of range");
  }
  return static_cast<int64_t>(micros);
}

void backoff_before_retry(uint32_t attempt) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The nanosecond field supplies the jitter. m doubles with each attempt, from 50 µs up to 6,400
  // µs at attempt 7 and later, and the sleep lasts 1 to m µs; for example, attempt 2 sleeps 1 to
  // 200 µs.
  const uint64_t nanos = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_nsec);
  const uint64_t m = uint64_t{50} << std::min<uint32_t>(attempt, 7);
  // sleep_for goes on after a signal for the time that remains.
  std::this_thread::sleep_for(std::chrono::microseconds(1 + nanos % m));
}

QueryOutput execute_statement(const db::Db& db, ast::Statement statement, int64_t now,
                              const parser::CachedStatement* cached) {
  using Kind = ast::Statement::Kind;
  switch (statement.kind()) {
    case Kind::Insert: {
      const auto& insert = std::get<ast::Statement::Insert>(statement.v);
      return exec_insert(db, insert, [&](db::Txn& txn, bool ignore) {
        return exec_insert_txn_with_conflicts(txn, insert.table, insert.columns, insert.rows, insert.returning,
                                              now, ignore);
      });
    }
    case Kind::Select: return exec_select(db, *std::get<ast::Statement::Select>(statement.v).body, cached);
    case Kind::Explain:
      return planner::explain_select(db, *std::get<ast::Statement::Explain>(statement.v).body);
    case Kind::Update: return exec_update(db, std::get<ast::Statement::Update>(statement.v));
    case Kind::Delete: return exec_delete(db, std::get<ast::Statement::Delete>(statement.v));
    case Kind::CreateTable:
    case Kind::CreateIndex:
    case Kind::DropTable:
    case Kind::DropIndex:
    case Kind::AddColumn:
    case Kind::DropColumn:
    case Kind::RenameTable:
    case Kind::RenameColumn:
      execute_schema_statement(db, std::move(statement));
      return QueryOutput{QueryOutput::Ok{}};
  }
  throw Error::with_text(ErrorKind::Sql, "unknown statement kind");
}

QueryOutput execute_positional(const db::Db& db, std::string_view sql,
                               std::span<const Value> params) {
  // Taken once, before parsing, so every CURRENT_TIMESTAMP in the statement and the insert path
  // see the same value.
  const int64_t now = current_timestamp_micros();
  const std::shared_ptr<const parser::CachedStatement> entry = parser::parse_entry(sql);
  if (const auto* insert = std::get_if<ast::Statement::Insert>(&entry->tree.v)) {
    // Run from the shared tree: no copy to bind.
    check_insert_parameters(*insert, params);
    return exec_insert(db, *insert, [&](db::Txn& txn, bool ignore) {
      return exec_insert_txn_positional(txn, *insert, params, now, ignore);
    });
  }
  // The cached tree is shared, so binding works on a copy. entry stays alive until
  // execute_statement returns, which keeps the pointer passed to it valid.
  ast::Statement statement = entry->tree;
  bind_statement(statement, SqlParams::positional(SqlParams::Positional(params.begin(), params.end())),
                 now);
  return execute_statement(db, std::move(statement), now, entry.get());
}

}  // namespace vorlakdb::sql::exec

namespace vorlakdb::db {

sql::exec::QueryOutput Db::query(std::string_view sql) const {
  // Returned to the pool on every road out.
  const memory::MemoryPermit permit = acquire_query_memory();
  return sql::exec::execute_positional(*this, sql, {});
}

}  // namespace vorlakdb::db
