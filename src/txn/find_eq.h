// Equality lookups: the records of a table whose column equals a value, on
// the newest committed state in full (`Db::find_eq_unbudgeted`) or page by
// page (`Db::find_eq_batch_version`), or page by page as a snapshot sees
// them (`Db::find_eq_batch_at`). SQL execution uses the last for equality
// lookups and index nested-loop joins, through `find_eq_selected_at_into`
// and `EqProbe` (below), which read the same pages and decode only the
// columns a statement reads; salvage asks for single records.
//
// None admits query memory (their callers hold a permit of their own). With
// a secondary index on exactly that column the index names the candidate
// ids; otherwise the table's primary layers are scanned:
//
//   find_eq_unbudgeted, writable database: the segment scan walks every
//     live segment file in place (checking entries of segments with
//     superseded versions against the newest version), then the live and
//     frozen deltas;
//   find_eq_unbudgeted, read-only database: the merged scan of all primary
//     sources, decoding every record;
//   find_eq_batch_version: the merged scan from the "after" id, comparing
//     payloads in place and decoding only matches.
//   find_eq_batch_at: when nothing was committed after the snapshot, as
//     find_eq_batch_version. Otherwise the index names the ids that hold the
//     value now and the removed-pair log (index/removed_pairs.h) those whose
//     pair a commit after the snapshot removed; every candidate is read at
//     the snapshot and kept when its indexed value there is the lookup's.
//     Without an index, or when the index was built after the snapshot,
//     the merged scan reads each record's version at the snapshot.
//
// A page holds `max` records unless the matches run out: index ids whose
// record is no longer live (or not a match at the snapshot) are replaced by
// the next ones, so a page shorter than `max` is always the last.
//
// Lookup bytes are the value's encoding with a Float64 zero as +0.0; Null
// matches nothing; a value of another kind than the column's matches
// nothing. Results are sorted by id and carry "id" = Text(id) unless the
// record holds an "id" column.
//
// Locking: `find_eq_unbudgeted` pins the committed version while holding
// the state read lock (see snapshot.h) and keeps that lock for the whole
// lookup, except that the index strategy reads and decodes payloads after
// releasing it; the paged lookups hold the read lock for the whole call
// (and take the removed-pair log's mutex inside it). The merged and page
// scans check the thread's query control before the first step and every
// 256th step; the index strategies and the segment scan do not.
//
// Errors: TableNotFound (table name); SchemaViolation "unknown column '{}'"
// (also for "id" on a table without such a column); Corrupt for damaged or
// missing segments ("missing segment {}", "segment {} is truncated",
// "segment {}: unknown entry kind {}", "tombstone with payload", "truncated
// segment entry", "unexpected end of data", "length overflow", "invalid utf8
// in segment record id", "segment payload out of range"); Io; and
// QueryInterrupted. `find_eq_batch_at` first refuses another handle's
// snapshot (InvalidArgument "snapshot belongs to a different database
// handle"). Nothing changes on failure.
#ifndef VORLAKDB_TXN_FIND_EQ_H_
#define VORLAKDB_TXN_FIND_EQ_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "index/index_map.h"
#include "index/payload.h"
#include "txn/snapshot.h"

namespace vorlakdb::db {

// `Db::find_eq_batch_at_into` with only the columns of `selection` decoded:
// each row holds exactly the selected names (`ColumnSelection::decode`,
// which fails as the scans' column reads do). Rows of `batch` that hold
// other names are prepared anew.
void find_eq_selected_at_into(const Db& db, const Snapshot& snapshot, std::string_view table,
                              std::string_view column, const Value& value,
                              std::optional<std::string_view> after, size_t max,
                              const ColumnSelection& selection, std::vector<RecordRow>& batch);

// The same page (with `selection`, or whole records when it is null) in
// the first rows of `rows`, whose rows after it are kept for their storage
// rather than dropped: returns how many rows the page holds.
size_t find_eq_page_at_into(const Db& db, const Snapshot& snapshot, std::string_view table,
                            std::string_view column, const Value& value,
                            std::optional<std::string_view> after, size_t max,
                            const ColumnSelection* selection, std::vector<RecordRow>& rows);

// The equality probes one statement makes of one column of one table at
// its snapshot, one after another (an index join makes one per outer row).
// Each `next` is the page `Db::find_eq_batch_at_into` gives, with the same
// versions, the same records in the same order and the same errors; but
// what every page needs (the index's key, the lookup bytes, the rows and
// their storage) is kept from one call to the next, so that once the rows
// are filled a probe allocates nothing. Given a column selection, only the
// selected columns of each record are decoded (`ColumnSelection::decode`,
// which fails as the scans' column reads do), and the rows hold exactly
// the selected names; otherwise whole records, as `find_eq_batch_at`
// returns them.
//
// Used by one thread; not copyable. `db` and `snapshot` must outlive it.
class EqProbe {
 public:
  // `rows`: storage for the rows, which must outlive the probe; nullptr
  // for the probe's own. Rows it holds are refilled in place.
  EqProbe(const Db& db, const Snapshot& snapshot, std::string_view table, std::string_view column,
          std::optional<ColumnSelection> selection, std::vector<RecordRow>* rows = nullptr);
  EqProbe(const EqProbe&) = delete;
  EqProbe& operator=(const EqProbe&) = delete;

  // The next page of records whose column equals `value` (of the column's
  // type), at most `max`, with ids strictly after `after`: rows 0 .. n of
  // `rows()`, n returned. A page shorter than `max` is the last. `after`
  // may view an id of `rows()`. After an error the rows are unspecified.
  size_t next(const Value& value, std::optional<std::string_view> after, size_t max);

  // Row `i` < n of the last page; valid until the next call.
  const RecordRow& row(size_t i) const { return (*rows_)[i]; }

 private:
  const Db& db_;
  const Snapshot& snapshot_;
  const IndexKey key_;  // (table, column)
  const std::optional<ColumnSelection> selection_;
  std::string lookup_;
  std::string after_;
  // The rows of the last page, and past them rows kept for their storage:
  // `own_rows_`, or the caller's.
  std::vector<RecordRow> own_rows_;
  std::vector<RecordRow>* const rows_;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_FIND_EQ_H_
