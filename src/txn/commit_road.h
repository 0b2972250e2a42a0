// The two commit roads a prepared commit takes (see prepared.h), and the
// index-delta estimate that preparation computes for them.
//
// The general road (`finish_prepared_commit`) takes the commit lock; checks
// schemas, write-write conflicts against the snapshot, unique indexes and
// foreign keys under the state read lock; admits the commit's index-delta
// memory; stamps and appends the WAL record without syncing; applies the
// changes under the state write lock, which makes them visible; releases the
// commit lock; then waits for the WAL sync its durability level asks for and
// runs post-commit maintenance. Failures before the WAL append leave no
// trace; after it the commit stays visible, and a failed sync is reported
// as CommitUnknown "version {} was published, but syncing its WAL group
// failed: {}" with writes fenced until reopen.
//
// The coordinator (`coordinate_commit`) queues insert-only commits into
// tables without derived indexes, foreign keys or identity columns; one
// committing thread at a time leads a turn, committing a drained batch of
// two or more with one WAL append and at most one sync, and passing every
// other request to the general road.
//
// Both take the prepared commit by value and return its commit version; they
// hold no lock on entry or on return. Lock order: the commit lock, then the
// state lock.
#ifndef VORLAKDB_TXN_COMMIT_ROAD_H_
#define VORLAKDB_TXN_COMMIT_ROAD_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "db/shared.h"
#include "schema/schema.h"
#include "txn/prepared.h"

namespace vorlakdb::db::commit {

uint64_t finish_prepared_commit(Shared& shared, PreparedCommit prepared);

uint64_t coordinate_commit(Shared& shared, PreparedCommit prepared);

// The index-delta estimate of a commit (saturating), filling
// `committed_records` for tables with a secondary or text index. Takes the
// state read lock only when a table of the commit has a derived index.
// Throws the errors of version lookups and record reads.
uint64_t estimate_staged_index_bytes(
    Shared& shared, std::span<const PreparedTable> tables,
    std::vector<std::vector<std::optional<CommittedRecord>>>& committed_records);

// The same, also keeping the tokens of every put's text-indexed values in
// `tokens` (cleared first) and numbering them in the changes'
// `text_tokens`, so that the apply need not tokenize them again.
uint64_t estimate_staged_index_bytes(
    Shared& shared, std::span<PreparedTable> tables,
    std::vector<std::vector<std::optional<CommittedRecord>>>& committed_records,
    search::text::TokenBatch& tokens);

// What one put of a record that has no committed version adds to a commit's
// index-delta estimate (saturating): its primary entry for a payload of
// `payload_len` bytes, its secondary pairs and its text and vector terms.
// A commit of such puts only is estimated at the sum of its puts' terms.
uint64_t estimate_new_put_index_bytes(const schema::TableSchema& schema, std::string_view id,
                                      const Record& record, uint64_t payload_len);

}  // namespace vorlakdb::db::commit

#endif  // VORLAKDB_TXN_COMMIT_ROAD_H_
