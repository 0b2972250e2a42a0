// Record reads at a commit version: one record by id (a point read), one
// ordered batch of a table's records after an id, and a whole table batch by
// batch. The transaction's own reads, SQL execution, the C interface's
// snapshot calls, searches, the integrity check and salvage build on these.
//
// Visibility: a read at version v sees, for each record, its newest version
// whose commit version is at or below v and above the table's epoch; a
// tombstone there means the record is absent.
//
// Returned records: every stored column of the payload, plus "id" =
// Text(record id) unless the table declares a column named "id" (only an
// identity column may), whose stored value is then returned as it is.
//
// Locking: a read holds the state read lock only while it finds the visible
// versions and copies out what it needs (shared payload buffers, shared
// segment readers, the blobs directory); reading payloads from segment files
// and decoding them happen after the lock is released. Each batch of a
// whole-table scan takes the lock anew.
//
// Point reads are throttled while commits are in flight: with P processors
// and W commits in flight at most max(P - W, 1) point reads are admitted at
// once; the others yield and retry. Batch scans are not throttled.
//
// Errors: InvalidArgument "database is closed" once the database's handle
// was closed (before anything else); TableNotFound (the table name) for a
// table not in the catalog;
// Corrupt "missing segment {id}" and "segment payload out of range"; Io for a
// failed positional read; decoding errors unchanged; batch scans
// QueryInterrupted "cancelled" / "deadline exceeded" from the thread's query
// control, checked before the first candidate id and every 256th after it.
// No read changes any state.
#ifndef VORLAKDB_TXN_READS_H_
#define VORLAKDB_TXN_READS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "jsonio/json.h"

namespace vorlakdb::db::reads {

// The record `id` of `table` visible at `version`, or nothing (no version,
// or a tombstone).
std::optional<Record> shared_get_at(Shared& shared, std::string_view table, std::string_view id,
                                    uint64_t version);

// The record `id` of `table` visible at `version`, as `shared_get_at` finds
// it, with only the columns of `selection` decoded into `record`
// (`ColumnSelection::decode`; a record that does not hold exactly the
// selected names is prepared first): true when found, false (`record`
// unchanged) when there is none. The errors of `shared_get_at`, except that
// decoding fails as the column selection does.
bool shared_get_selected_at(Shared& shared, std::string_view table, std::string_view id,
                            uint64_t version, const ColumnSelection& selection, Record& record);

// The live records of `table` at `version` whose ids sort strictly after
// `after` (from the first without it), at most `max_rows` of them, in
// ascending id order. A maximum of 0 returns an empty batch once the table
// is found.
std::vector<RecordRow> shared_scan_batch_at_bytes(Shared& shared, std::string_view table,
                                                  uint64_t version,
                                                  std::optional<std::string_view> after,
                                                  uint64_t max_rows);

// The same batch, written into `batch` in place of what it held. The rows
// already in `batch` are refilled rather than rebuilt: their ids, entry
// vectors and text values keep their storage, so a reader that goes batch
// after batch through one table, handing the same vector back each time,
// allocates next to nothing per row once the first batch is filled.
// `after` may view an id held in `batch`. After an error `batch` holds
// unspecified rows.
void shared_scan_batch_into(Shared& shared, std::string_view table, uint64_t version,
                            std::optional<std::string_view> after, uint64_t max_rows,
                            std::vector<RecordRow>& batch);

// A test on a row's stored form, made before the row is decoded:
// `keep(context, id, payload)` answers whether the row is wanted. It may
// throw; the scan then fails with its error.
struct RowPrefilter {
  bool (*keep)(void* context, std::string_view id, std::string_view payload);
  void* context;
};

// What one filtered batch did: the visible rows it went through, and how
// many of them it kept.
struct ScannedBatch {
  size_t scanned = 0;
  size_t kept = 0;
};

// The batch of `shared_scan_batch_into` (the next `max_rows` visible rows
// after `after`), of which only the rows `filter` keeps are decoded: into
// `batch[0 .. kept)`, refilling those rows in place; rows of `batch` past
// `kept` are left holding unspecified rows, so that their storage serves
// later batches. `last_scanned` receives the id of the last row scanned
// (kept or not) when there was one: the place to continue after. A batch
// that scanned nothing ends the table.
ScannedBatch shared_scan_batch_filtered_into(Shared& shared, std::string_view table,
                                             uint64_t version,
                                             std::optional<std::string_view> after,
                                             uint64_t max_rows, const RowPrefilter& filter,
                                             std::vector<RecordRow>& batch,
                                             std::string& last_scanned);

// Every live record of `table` at `version`, in ascending id order, read in
// batches of `memory.scan_batch_rows` (1 when 0), each under its own hold of
// the state lock. The first error drops what was gathered.
std::vector<RecordRow> shared_scan_at(Shared& shared, std::string_view table, uint64_t version);

// The estimated heap bytes of a JSON tree, used for memory accounting:
// scalars 32; a string 32 + its capacity; an array 32 + 32 per element slot
// of its capacity + its elements; an object 32 + per member 64 + the key's
// capacity + the member's value. Sums wrap on overflow.
uint64_t json_heap_bytes(const jsonio::Json& json);

}  // namespace vorlakdb::db::reads

#endif  // VORLAKDB_TXN_READS_H_
