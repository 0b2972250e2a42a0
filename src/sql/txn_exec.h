// SQL statements inside a transaction the application opened.
//
// A statement run here stages its writes in the caller's `Txn`; they reach
// other readers only when the application commits. Its reads see the
// transaction's snapshot with everything the transaction staged so far on
// top, so each statement sees the writes of the earlier statements and
// calls of the same transaction, and none of the commits made by others
// after the transaction began.
//
// The dialect is a subset: SELECT over one table without joins, grouping
// or aggregates (WHERE, ORDER BY, LIMIT, OFFSET, `*`, columns and aliases);
// INSERT without ON CONFLICT DO NOTHING; UPDATE; DELETE. EXPLAIN and every
// schema statement are refused with an Sql error and leave the transaction
// untouched. WHERE never uses an index or the record id: every SELECT,
// UPDATE and DELETE reads the whole table in id order, batch by batch at
// the transaction's pinned snapshot, with the staged writes merged in.
//
// Savepoints: INSERT, UPDATE and DELETE run under a statement savepoint
// (txn/txn.h). A statement that fails is undone inside the transaction:
// every operation it staged is put back as it was, and the tables it
// touched first go, with their cached schemas. The transaction stays open
// and usable; only commit or rollback ends it. Ids and identity values the
// failed statement drew stay used. A SELECT changes nothing but the
// transaction's schema cache.
//
// Memory: what an UPDATE or DELETE must hold at once (the ids and values it
// collects before staging) is charged to its working budget,
// `memory.query_working_bytes`; one that cannot fit fails with MemoryLimit.
// A SELECT's rows are the caller's result and are not charged, as in
// autocommit: it holds every matching row it returns (with ORDER BY and a
// LIMIT, at most twice OFFSET + LIMIT candidates). Every statement's walk
// over the table also charges the sorted view it may lay out of the
// table's staged writes (one reference per staged record). Nothing spills,
// no query memory permit is taken, nothing is retried.
//
// Threading: runs on the caller's thread, which must be the only one using
// the `Txn` (the C interface holds the transaction handle's mutex). Takes no
// lock of its own beyond the brief state read locks of the reads.
#ifndef VORLAKDB_SQL_TXN_EXEC_H_
#define VORLAKDB_SQL_TXN_EXEC_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "sql/ast.h"
#include "sql/query_output.h"
#include "txn/txn.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

// Runs `sql` inside `txn` with the values of its `?` placeholders, in
// order: reads the statement timestamp once, parses through the parse
// cache, binds, then `execute_txn_statement`. A failure of the clock, the
// parse or the binding comes back unchanged with nothing staged.
QueryOutput execute_txn_positional(db::Txn& txn, std::string_view sql,
                                   std::span<const Value> params);

// Runs one bound statement (consumed) inside `txn`, `now` being its
// statement timestamp: INSERT, UPDATE and DELETE under a statement
// savepoint (InvalidArgument "nested statement savepoint" when one is
// already open, with the transaction unchanged), anything else directly.
QueryOutput execute_txn_statement(db::Txn& txn, ast::Statement statement, int64_t now);

// The dispatch by statement kind, without the savepoint.
QueryOutput execute_txn_statement_inner(db::Txn& txn, ast::Statement statement, int64_t now);

// An INSERT run from its parsed tree as the parse cache shares it, without
// a bound copy: each ? takes the next of `params` and CURRENT_TIMESTAMP
// `now` as the value binding would put in its place. Call
// `check_insert_parameters` first: together they give the output and the
// errors of binding a copy and running `exec_insert_txn_with_conflicts`.
// The statement is only read.
QueryOutput exec_insert_txn_positional(db::Txn& txn, const ast::Statement::Insert& insert,
                                       std::span<const Value> params, int64_t now,
                                       bool on_conflict_do_nothing);

// Throws the error binding `params` to a copy of `insert` would throw (see
// bind.h); nothing when they bind.
void check_insert_parameters(const ast::Statement::Insert& insert, std::span<const Value> params);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_TXN_EXEC_H_
