// A commit prepared outside the commit lock: what `Txn::commit` hands to one
// of the two commit roads (the coordinator's insert batches or the general
// road). Preparation expands cascades, encodes every put into one payload
// arena, moves large blob values into blob files, pre-encodes the WAL record
// when it can and estimates the index-delta memory; the road then only
// checks, appends, applies and syncs under the commit lock.
//
// A `PreparedCommit` owns all its parts and is moved into the road, which
// consumes it; dropping it withdraws its blob publications (see
// commit_blobs.h). Not copyable; movable.
#ifndef VORLAKDB_TXN_PREPARED_H_
#define VORLAKDB_TXN_PREPARED_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "schema/schema.h"
#include "search/tokenizer.h"
#include "txn/commit_blobs.h"

namespace vorlakdb::db {

// Where a put's payload lies in the commit's arena.
struct PayloadSlice {
  uint32_t offset = 0;
  uint32_t len = 0;
};

// One staged write.
struct PreparedChange {
  // A put's record as staged (the complete column map), where the commit
  // reads it: in a table with a derived index or a foreign key, in a table
  // that staged it in its record form, and (added by the general road
  // before its checks) in a table that a foreign key references. Nothing
  // for a delete.
  std::optional<Record> record;
  std::string id;
  // Present exactly for a put.
  std::optional<PayloadSlice> payload;
  // For a put into a table with text indexes, once the estimate has run:
  // the number, in the commit's `text_tokens`, of the tokens of the
  // record's value for the table's first text index; those of the i-th
  // index follow at that number + i (no tokens for a value that is not
  // Text).
  std::optional<size_t> text_tokens;

  bool is_put() const { return payload.has_value() || record.has_value(); }
};

// The changes of one table, in ascending id order, ids unique.
struct PreparedTable {
  std::string name;
  // The schema the transaction staged against; the road compares it with
  // the live catalog.
  schema::TableSchema schema;
  std::vector<PreparedChange> changes;
};

// The newest committed version of a changed record, read during
// preparation: its commit version and decoded record.
struct CommittedRecord {
  uint64_t version = 0;
  Record record;
};

struct PreparedCommit {
  PreparedCommit() = default;
  PreparedCommit(PreparedCommit&&) noexcept = default;
  PreparedCommit& operator=(PreparedCommit&&) noexcept = default;
  PreparedCommit(const PreparedCommit&) = delete;
  PreparedCommit& operator=(const PreparedCommit&) = delete;

  // Tables with at least one write, in ascending name order.
  std::vector<PreparedTable> tables;
  // One list per table, aligned with its changes (see the general road):
  // present only for tables with a secondary or text index, ids not above
  // the table's high-water mark, and a newest version that is a put.
  std::vector<std::vector<std::optional<CommittedRecord>>> committed_records;
  // Blob files this commit placed in the blobs directory.
  PendingBlobPublications blob_publications;
  // The payloads of all puts, one after another; below 4 GiB. The primary
  // index keeps references into it after the commit.
  std::shared_ptr<const std::string> arena;
  // When no table of the commit has an identity column: the WAL commit
  // record, with commit version 0, which is also `arena` (the payloads lie
  // in its put entries). The road stamps the version into it before the
  // commit is applied; the stamp changes no payload byte.
  std::shared_ptr<std::string> wal_arena;
  // The transaction's snapshot version; conflicts are judged against it.
  uint64_t snapshot_version = 0;
  // The commit's index-delta estimate; at most the pool size.
  uint64_t estimated_index_delta_bytes = 0;
  // The tokens of every put's text-indexed values, as the estimate found
  // them; the apply indexes them without tokenizing again.
  search::text::TokenBatch text_tokens;

  // The payload bytes of a put.
  std::string_view payload_of(const PreparedChange& change) const {
    return std::string_view(*arena).substr(change.payload->offset, change.payload->len);
  }
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_PREPARED_H_
