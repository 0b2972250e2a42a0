// Table drivers: reading one table through its access path.
//
// `driven_batch` reads one bounded batch through a driver and is called in
// a loop, each call continuing after the id of the previous batch's last
// record; an empty batch ends the read:
//   NoAccess     nothing
//   PointLookup  the record at the snapshot, in the first batch only
//   Lookup       the next records whose column equals the value at the
//                snapshot, through the column's secondary index when it
//                can serve the snapshot, else by comparing stored payloads
//                in place (`Db::find_eq_batch_at`)
//   Scan         the next records in id order at the snapshot
// Batches are in ascending id order. A Lookup's records hold only the
// columns the statement reads from the table when it names them
// (`TableCtx::read_columns`, see `read_selection`); the others hold every
// column. PointLookup, Lookup and Scan refuse a snapshot of another handle
// (InvalidArgument "snapshot belongs to a different database handle").
// Read errors pass through unchanged, QueryInterrupted from the thread's
// query control included.
//
// Every read counts itself in the calling thread's `DriverStats`, so that
// tests can check which path a statement took.
#ifndef VORLAKDB_SQL_DRIVERS_H_
#define VORLAKDB_SQL_DRIVERS_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "sql/planner.h"
#include "sql/rows.h"
#include "sql/stored_conditions.h"
#include "txn/find_eq.h"
#include "txn/reads.h"
#include "txn/snapshot.h"

namespace vorlakdb::sql::exec {

// What the drivers read on this thread since the last reset.
struct DriverStats {
  uint64_t point_lookups = 0;   // point reads by implicit id
  uint64_t index_lookups = 0;   // equality batches through a secondary index
  uint64_t equality_scans = 0;  // equality batches without an index
  uint64_t scan_batches = 0;    // scan batches
  uint64_t scanned_rows = 0;    // records returned by scan batches
};

DriverStats& driver_stats();

// Rows per batch of a statement: min(max(query_working_bytes >> 10, 1),
// scan_batch_rows).
size_t rows_per_batch(const db::Db& db);

// One batch through `driver`, written into `batch` in place of what it held
// (rows are refilled rather than rebuilt where the read allows). `after`
// may view an id held in `batch`.
void driven_batch(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                  const planner::TableDriver& driver, std::optional<std::string_view> after,
                  size_t max_rows, std::vector<db::RecordRow>& batch);

// As `driven_batch`, but an equality lookup writes its page into the first
// rows of `batch` and keeps the rows after it for their storage (a later
// page of more rows refills them): the batch is the first n rows, n
// returned.
size_t driven_page(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                   const planner::TableDriver& driver, std::optional<std::string_view> after,
                   size_t max_rows, std::vector<db::RecordRow>& batch);

// The WHERE conjuncts of one table, tested on each scanned row's stored
// form before the row is decoded: in place on the encoded values when they
// all can be (stored_conditions.h), else on the columns they read (and
// only those) decoded into a small record of just those columns, where the
// conjuncts are evaluated exactly as on the whole row; so a row is decoded
// in full only when it passes. Rows it keeps are still evaluated by the
// caller. Used by one thread; not copyable (the filter it hands out points
// at it).
class ScanPrefilter {
 public:
  // Nothing when there is nothing to test or a conjunct reads what the
  // stored form cannot supply (an aggregate, another table, a column the
  // schema does not declare). `table` and `conjuncts` must outlive it.
  static std::unique_ptr<ScanPrefilter> make(const db::Db& db, const TableCtx& table,
                                             uint32_t table_index,
                                             const std::vector<RExpr>& conjuncts);

  ScanPrefilter(const ScanPrefilter&) = delete;
  ScanPrefilter& operator=(const ScanPrefilter&) = delete;

  db::reads::RowPrefilter filter() { return db::reads::RowPrefilter{&keep, this}; }

 private:
  ScanPrefilter() = default;
  static bool keep(void* self, std::string_view id, std::string_view payload);

  // The conjuncts tested on the encoded values, located by `located_` into
  // `at_` (by its slots), when they all can be.
  std::optional<db::ColumnSelection> located_;
  std::optional<StoredConditions> stored_;
  std::vector<size_t> at_;
  // Per entry of `columns_` (in its order): the column's schema position,
  // or nothing for the implicit id.
  std::vector<std::optional<size_t>> sources_;
  db::Record columns_;
  std::vector<const db::Record*> slots_;
  const std::vector<RExpr>* conjuncts_ = nullptr;
  const std::string* blobs_dir_ = nullptr;
};

// One Scan batch at `snapshot` (see `shared_scan_batch_filtered_into`):
// the next `max_rows` rows after `after`, of which those `prefilter` keeps
// are decoded into `batch[0 .. kept)`. Counted as a scan batch of `scanned`
// rows.
db::reads::ScannedBatch prefiltered_scan_batch(const db::Db& db, const db::Snapshot& snapshot,
                                               const TableCtx& table, ScanPrefilter& prefilter,
                                               std::optional<std::string_view> after,
                                               size_t max_rows, std::vector<db::RecordRow>& batch,
                                               std::string& last_scanned);

// A Scan of one table that decodes only the columns the statement reads
// (`TableCtx::read_columns`, through a `db::ColumnSelection`) and keeps the
// rows whose table conjuncts all hold, evaluated on those columns. The rows
// it hands out hold exactly the columns read (a column not read reads as
// Null); they are refilled batch after batch. When nothing is read at all
// (COUNT(*) without WHERE) no payload is walked: each visible row is only
// counted, and handed out as an empty record. Used by one thread; not
// copyable (the filter it hands the scan points at it).
class ColumnScan {
 public:
  // Nothing when the table is read whole (its `read_columns` is nothing) or
  // a conjunct reads what the stored form cannot supply (an aggregate,
  // another table). `table` and `conjuncts` must outlive it.
  static std::unique_ptr<ColumnScan> make(const db::Db& db, const TableCtx& table,
                                          uint32_t table_index, const std::vector<RExpr>& conjuncts);

  ColumnScan(const ColumnScan&) = delete;
  ColumnScan& operator=(const ColumnScan&) = delete;

  // The next batch at `snapshot`: the next `max_rows` visible rows after
  // `after`, of which those that qualify are kept, as rows 0 .. kept.
  // `last_scanned` receives the id to continue after. Counted as a scan
  // batch of `scanned` rows. A batch that scanned nothing ends the table.
  db::reads::ScannedBatch next(const db::Db& db, const db::Snapshot& snapshot,
                               std::optional<std::string_view> after, size_t max_rows,
                               std::string& last_scanned);

  // Kept row `i` of the last batch; valid until the next batch.
  const db::Record& row(size_t i) const { return count_only_ ? rows_.front() : rows_[i]; }

 private:
  ColumnScan(const TableCtx& table, db::ColumnSelection selection)
      : table_(table), selection_(std::move(selection)) {}
  static bool take(void* self, std::string_view id, std::string_view payload);

  const TableCtx& table_;
  db::ColumnSelection selection_;
  // The conjuncts' columns, when they are fewer than those read or the
  // conjuncts can be tested in place: located or decoded first (into
  // `filter_record_`), so that a row the conjuncts reject is not decoded
  // further.
  std::optional<db::ColumnSelection> filter_;
  db::Record filter_record_;
  // The conjuncts tested on the located values (`at_`, by slot of
  // `filter_`), when they all can be.
  std::optional<StoredConditions> stored_;
  std::vector<size_t> at_;
  const std::vector<RExpr>* conjuncts_ = nullptr;
  const std::string* blobs_dir_ = nullptr;
  uint32_t table_index_ = 0;
  bool count_only_ = false;
  // Rows kept in the batch being read; records past it keep their storage.
  std::vector<db::Record> rows_;
  size_t kept_ = 0;
  std::vector<const db::Record*> slots_;
  // What the scan itself would decode into: `take` keeps every row it wants
  // itself, so this stays empty.
  std::vector<db::RecordRow> unused_;
};

// The next records of `table` after `after` whose `column` equals `value`
// (of the column's type) as `snapshot` sees them, at most `max_rows`, in id
// order (`Db::find_eq_batch_at`): a join's probe. A record whose value
// changed after the snapshot is found with its value at the snapshot; one
// that took the value after the snapshot is not. Returns the id to continue
// after, or nothing when there were no more records, which ends the probe.
// The records hold the columns a Lookup batch of `driven_batch` holds.
// Counted as an index lookup or an equality scan.
std::optional<std::string> probe_eq_at(const db::Db& db, const db::Snapshot& snapshot,
                                       const TableCtx& table, const std::string& column,
                                       const Value& value, std::optional<std::string_view> after,
                                       size_t max_rows, std::vector<db::RecordRow>& batch);

// The columns of `table` the statement reads, as a selection to decode
// them by: nothing when the table is read whole (no `read_columns`), or when
// it declares a column "id" that is read (a whole record read by a probe
// holds "id" = Text(id) when its payload lacks that column, which a
// selection would read as Null).
std::optional<db::ColumnSelection> read_selection(const TableCtx& table);

// Row storage for a statement's batches, kept by the thread from one
// statement to the next: the rows of a batch are refilled in place (ids,
// entry vectors and text keep their storage), so a statement that reads
// rows like the last one's allocates nothing for them. The thread keeps a
// few such stores; a reader that finds them all taken gets storage of its
// own. A store is freed when its reader ends with its rows holding more
// than 256 KiB; that is measured on the rows the reader filled (all of
// them, or as many as the most it reported with `used`), the others being
// as they were measured before. Not copyable; to be used on the thread
// that made it.
class KeptBatch {
 public:
  KeptBatch();
  ~KeptBatch();
  KeptBatch(const KeptBatch&) = delete;
  KeptBatch& operator=(const KeptBatch&) = delete;

  std::vector<db::RecordRow>& rows() { return *rows_; }
  // The reader filled the first `n` rows (it may leave more, kept for
  // their storage).
  void used(size_t n) {
    used_ = std::max(used_, n);
    reported_ = true;
  }

  // One store of the thread (drivers.cpp).
  struct Kept;

 private:
  Kept* kept_ = nullptr;
  std::vector<db::RecordRow>* rows_;
  size_t used_ = 0;
  bool reported_ = false;
  std::vector<db::RecordRow> own_;
};

// The equality probes of one column of `table` that a statement makes one
// after another at its snapshot (a join's probes, one per incoming row):
// each `next` reads the page `probe_eq_at` reads, counted as it counts it
// and preceded by the testing hook, but decodes only the columns the
// statement reads from the table (`read_selection`) and keeps its storage
// from one probe to the next (`db::EqProbe`). A page shorter than
// `max_rows` is the last: the probe of one value ends there, with no read
// that returns nothing. Used by one thread; not copyable. `db`, `snapshot`
// and `table` must outlive it.
class TableProbe {
 public:
  TableProbe(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
             const std::string& column);
  TableProbe(const TableProbe&) = delete;
  TableProbe& operator=(const TableProbe&) = delete;

  // The next page of records whose column equals `value` (of the column's
  // type) with ids after `after` (which may view `id(i)`), at most
  // `max_rows`; returns how many.
  size_t next(const Value& value, std::optional<std::string_view> after, size_t max_rows);

  // Record `i` of the last page and its id; valid until the next page.
  const db::Record& record(size_t i) const { return probe_.row(i).second; }
  const std::string& id(size_t i) const { return probe_.row(i).first; }

 private:
  const db::Db& db_;
  KeptBatch storage_;  // the probe's rows
  db::EqProbe probe_;
  bool indexed_;
};

namespace testing_hooks {
// Called on the reading thread before every equality lookup batch that
// `driven_batch`, `probe_eq_at` or a `TableProbe` makes (tests commit
// there, after the statement pinned its snapshot). Null by default; not
// thread-safe to change while statements run.
using BeforeEqualityLookup = void (*)(const db::Db& db);
void set_before_equality_lookup(BeforeEqualityLookup hook);
}  // namespace testing_hooks

// A point read at `snapshot` of the record `id`, counted as a point lookup.
std::optional<db::Record> point_read(const db::Db& db, const db::Snapshot& snapshot,
                                     std::string_view table, std::string_view id);

// The same read with only the columns of `selection` decoded into `record`
// (see `db::reads::shared_get_selected_at`): true when the record was found.
bool point_read_selected(const db::Db& db, const db::Snapshot& snapshot, std::string_view table,
                         std::string_view id, const db::ColumnSelection& selection,
                         db::Record& record);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_DRIVERS_H_
