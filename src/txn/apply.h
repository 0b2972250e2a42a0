// The apply step of a commit: one committed change brought into the state
// under the state write lock. The new version goes into the primary index's
// live delta and every derived index of the table is updated in its live
// delta (secondary pairs, text postings; vector indexes in sync mode
// directly, in async mode through a `VecJob` the commit road sends after
// releasing the lock).
//
// Nothing here fails, reads a file or decodes a payload: the new payload is
// a slice of the commit's arena, the new record is the staged one and the
// replaced record arrives decoded. Every check that can refuse a commit was
// made before. An index a definition names but the state does not hold is
// skipped.
//
// Calling order per commit, under the state write lock, for each table in
// the commit's order: `DerivedIndexKeys` once, `apply_one_owned` for every
// change in ascending id order, then `State::record_high_id` with the
// table's last (greatest) id. The caller then sets `committed_version`.
#ifndef VORLAKDB_TXN_APPLY_H_
#define VORLAKDB_TXN_APPLY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/maintenance.h"
#include "db/state.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "index/removed_pairs.h"
#include "schema/schema.h"
#include "search/tokenizer.h"

namespace vorlakdb::db {

// The state-map keys of one table's derived indexes, in the schema's order,
// built once per table of a commit.
struct DerivedIndexKeys {
  std::vector<IndexKey> secondary;
  std::vector<IndexKey> text;
  std::vector<IndexKey> vector;

  DerivedIndexKeys(std::string_view table, const schema::TableSchema& schema);
};

// One change as the commit road hands it over.
struct AppliedChange {
  std::string_view id;
  // A put's payload (a slice of the commit's arena); nothing for a delete.
  std::optional<MemPayload> payload;
  // A put's new record; nothing for a delete.
  const Record* record = nullptr;
  // The decoded record this change replaces, when the road has it (tables
  // with a secondary or text index, a stored newest version). Consumed.
  std::optional<Record> previous;
  // A put's text-indexed values already tokenized, when the road has them:
  // text `first_text + i` of `text_tokens` holds the tokens of the value
  // for the table's i-th text index. Otherwise the values are tokenized
  // here.
  const search::text::TokenBatch* text_tokens = nullptr;
  size_t first_text = 0;
};

// Throws InvalidArgument "indexed value too large for a secondary index"
// when a value of `record` in a column that `schema` indexes could not be
// keyed (its encoding exceeds 4 GiB - 1 bytes; only a Blob kept out of the
// payload arena can get there). Preparation calls it for every put into a
// table with a secondary index, so that the apply step never meets such a
// value.
void check_secondary_values(const schema::TableSchema& schema, const Record& record);

// Applies one change at commit `version`: removes the previous record's
// derived keys, adds the new record's, updates vector indexes (appending
// async work to `vec_jobs`) and pushes the new version (a Mem payload or a
// MemTombstone) into the primary index. With `removals` (the road passes it
// when `RemovedPairLog::wanted` says an older snapshot is pinned), every
// secondary pair the change takes away for good (the new record does not
// hold the same indexed value) is recorded there.
void apply_one_owned(State& state, uint64_t version, const schema::TableSchema& schema,
                     std::string_view table, AppliedChange change, const DerivedIndexKeys& keys,
                     std::vector<VecJob>& vec_jobs, RemovedPairLog* removals = nullptr);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_APPLY_H_
