// Unique and foreign-key checks of the general commit road, and the lookup
// of the final state they rely on. All three run on the committing thread
// with the commit lock and the state read lock held by the caller, so the
// state they judge cannot change before the commit is applied; they judge
// the state the commit would produce: the newest committed version of every
// record, except that a record the commit changes counts with its new
// version. They write nothing and take no lock.
//
// Keys compare with value equality; index lookups use the indexed form of a
// value (Float64 zero as +0.0). Null is never a key.
//
// Errors: UniqueViolation (table, column); Corrupt "unique index {}.{} is
// declared by the catalog but not loaded; reopen the database to rebuild
// derived indexes"; SchemaViolation "foreign key violation: {}.{} has no
// matching {}.{}", "cannot replace referenced key {}.{}: referenced by
// {}.{}; ON UPDATE is not supported", "cannot delete {}.{}: referenced by
// {}.{}"; Conflict "cascade for {}/{} must be retried after concurrent child
// change"; TableNotFound; and the errors of index, version and record reads.
#ifndef VORLAKDB_TXN_CONSTRAINTS_H_
#define VORLAKDB_TXN_CONSTRAINTS_H_

#include <span>
#include <string_view>

#include "db/state.h"
#include "index/secondary_index.h"
#include "txn/prepared.h"
#include "value/value.h"

namespace vorlakdb::db::commit {

// The ids of `table`'s records whose final version (after this commit)
// holds `value` in `column`, ascending. The implicit key "id" of a table
// without such a column matches the record id. `value` is not Null.
SecIdSet final_ids_matching(const State& state, std::span<const PreparedTable> tables,
                            std::string_view table, std::string_view column, const Value& value);

// Throws the first violation of a unique index by the commit's puts.
void check_unique_constraints(const State& state, std::span<const PreparedTable> tables);

// Throws the first foreign-key violation: a put whose key has no parent
// (child side), or a changed parent row whose old key children still
// reference (parent side).
void check_foreign_keys(const State& state, std::span<const PreparedTable> tables);

}  // namespace vorlakdb::db::commit

#endif  // VORLAKDB_TXN_CONSTRAINTS_H_
