/*
 * Reads one table for SQL execution by point read, equality lookup or id-ordered scan at a
 * snapshot, counting every read in the calling thread's `DriverStats` and calling the testing hook
 * before each equality lookup. `ScanPrefilter` and `ColumnScan` test a table's conjuncts on each
 * scanned row's stored payload, in place when `StoredConditions` can and otherwise on a small
 * decoded record, so rejected rows are never decoded in full. `KeptBatch` lends each reader one of
 * four thread-local row stores, and `TableProbe` uses one for its pages. Column selections, stats
 * and stores are all per thread, so readers on different threads share none of them.
 */
#include "sql/drivers.h"

#include <algorithm>
#include <string>

#include "index/secondary_index.h"
#include "sql/stored_conditions.h"
#include "txn/reads.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

// Per thread: each thread counts only its own reads, and `driver_stats` hands back the calling
// thread's counters.
thread_local DriverStats tls_stats;
// One process-wide pointer, not per thread; while it is null no hook runs.
testing_hooks::BeforeEqualityLookup before_equality_lookup = nullptr;

// Compares the shared state of the snapshot's handle with the database's, so a foreign snapshot
// throws before any read starts.
void check_snapshot(const db::Db& db, const db::Snapshot& snapshot) {
  if (snapshot.shared() != db.shared()) {
    throw Error::invalid_argument("snapshot belongs to a different database handle");
  }
}

// The read selection of `table` (`read_selection`), remembered by the
// thread for the last table layout and read columns it was asked for: the
// equality lookups of one statement, and of the same statement run again,
// find it built. Null when the table is read whole.
const db::ColumnSelection* thread_read_selection(const TableCtx& table) {
  struct Built {
    std::vector<std::string> columns;
    std::vector<std::string> read;
    std::optional<db::ColumnSelection> selection;
  };
  // Per thread and reused across statements; it is keyed by the schema's column names in order
  // together with the read list.
  thread_local std::optional<Built> built;
  // A table read whole gets no selection and leaves the cached one as it is.
  if (!table.read_columns) return nullptr;
  const std::vector<schema::Column>& columns = table.schema.columns;
  auto same_name = [](const schema::Column& c, const std::string& name) { return c.name == name; };
  // The four-iterator `std::equal` also compares lengths, so adding a column to the table (one
  // more name) forces a rebuild even when the read list is unchanged.
  const bool same = built && built->read == *table.read_columns &&
                    std::equal(columns.begin(), columns.end(), built->columns.begin(), built->columns.end(),
                               same_name);
  if (!same) {
    // Cleared before rebuilding: if `read_selection` throws, the next call finds nothing cached
    // and rebuilds, instead of reusing a selection built for another layout.
    built.reset();
    Built fresh;
    for (const schema::Column& c : columns) fresh.columns.push_back(c.name);
    fresh.read = *table.read_columns;
    fresh.selection = read_selection(table);
    built = std::move(fresh);
  }
  // `read_selection` may yield nothing even when read columns are named (a declared "id" is read);
  // that result is cached too, and the caller then reads whole records.
  return built->selection ? &*built->selection : nullptr;
}

// Counts an equality lookup in the statement's stats, `indexed` when its
// column has an index (a scan otherwise), after the testing hook.
void note_equality_lookup(const db::Db& db, bool indexed) {
  // The hook runs before the count and before the read, so a commit made inside it happens after
  // the snapshot was pinned.
  if (before_equality_lookup != nullptr) before_equality_lookup(db);
  if (indexed) {
    ++tls_stats.index_lookups;
  } else {
    ++tls_stats.equality_scans;
  }
}

// An equality lookup batch of `table` at the snapshot, decoding only the
// columns the statement reads from it.
void lookup_batch(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                  const std::string& column, const Value& value, std::optional<std::string_view> after,
                  size_t max_rows, std::vector<db::RecordRow>& batch) {
  // Counted by whether the schema declares an index on the column, not by which path the read
  // finally took.
  note_equality_lookup(db, planner::index_on(table.schema, column) != nullptr);
  if (const db::ColumnSelection* selection = thread_read_selection(table)) {
    db::find_eq_selected_at_into(db, snapshot, table.schema.name, column, value, after, max_rows,
                                 *selection, batch);
  } else {
    db.find_eq_batch_at_into(snapshot, table.schema.name, column, value, after, max_rows, batch);
  }
}

// `lookup_batch` into the first rows of `batch`, which keeps the rows
// after them; returns how many.
size_t lookup_page(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                   const std::string& column, const Value& value, std::optional<std::string_view> after,
                   size_t max_rows, std::vector<db::RecordRow>& batch) {
  // The selection pointer may be null, in which case the page holds whole records.
  note_equality_lookup(db, planner::index_on(table.schema, column) != nullptr);
  return db::find_eq_page_at_into(db, snapshot, table.schema.name, column, value, after, max_rows,
                                  thread_read_selection(table), batch);
}

}  // namespace

size_t driven_page(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                   const planner::TableDriver& driver, std::optional<std::string_view> after,
                   size_t max_rows, std::vector<db::RecordRow>& batch) {
  // Only a Lookup has a page form; every other kind rewrites the whole batch, so its size is the
  // count.
  if (driver.kind() == planner::TableDriver::Kind::Lookup) {
    const auto& lookup = std::get<planner::TableDriver::Lookup>(driver.v);
    return lookup_page(db, snapshot, table, lookup.column, lookup.value, after, max_rows, batch);
  }
  driven_batch(db, snapshot, table, driver, after, max_rows, batch);
  return batch.size();
}

DriverStats& driver_stats() { return tls_stats; }

namespace testing_hooks {
void set_before_equality_lookup(BeforeEqualityLookup hook) { before_equality_lookup = hook; }
}  // namespace testing_hooks

// E.g. query_working_bytes 4 MiB gives 4096, and scan_batch_rows 1024 caps that at 1024; a budget
// under 1 KiB shifts to 0, which is raised to 1 so a batch holds at least one row.
size_t rows_per_batch(const db::Db& db) {
  const memory::MemoryOptions& m = db.shared()->options.memory;
  const uint64_t by_budget = std::max<uint64_t>(m.query_working_bytes >> 10, 1);
  return static_cast<size_t>(std::min(by_budget, m.scan_batch_rows));
}

std::optional<db::Record> point_read(const db::Db& db, const db::Snapshot& snapshot,
                                     std::string_view table, std::string_view id) {
  check_snapshot(db, snapshot);
  // Counted before the read, so a miss counts as a lookup too.
  ++tls_stats.point_lookups;
  return db::reads::shared_get_at(*db.shared(), table, id, snapshot.version());
}

bool point_read_selected(const db::Db& db, const db::Snapshot& snapshot, std::string_view table,
                         std::string_view id, const db::ColumnSelection& selection,
                         db::Record& record) {
  check_snapshot(db, snapshot);
  ++tls_stats.point_lookups;
  return db::reads::shared_get_selected_at(*db.shared(), table, id, snapshot.version(), selection,
                                           record);
}

void driven_batch(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                  const planner::TableDriver& driver, std::optional<std::string_view> after,
                  size_t max_rows, std::vector<db::RecordRow>& batch) {
  using Kind = planner::TableDriver::Kind;
  switch (driver.kind()) {
    case Kind::NoAccess: batch.clear(); return;
    case Kind::PointLookup: {
      const std::string& id = std::get<planner::TableDriver::PointLookup>(driver.v).id;
      // A point lookup has at most one record, returned in the first batch; any `after` means it
      // was already handed out, and an empty id finds nothing.
      if (after || id.empty()) {
        batch.clear();
        return;
      }
      std::optional<db::Record> record = point_read(db, snapshot, table.schema.name, id);
      batch.clear();
      if (record) batch.emplace_back(id, std::move(*record));
      return;
    }
    case Kind::Lookup: {
      const auto& lookup = std::get<planner::TableDriver::Lookup>(driver.v);
      lookup_batch(db, snapshot, table, lookup.column, lookup.value, after, max_rows, batch);
      return;
    }
    case Kind::Scan: {
      check_snapshot(db, snapshot);
      db::reads::shared_scan_batch_into(*db.shared(), table.schema.name, snapshot.version(),
                                        after, max_rows, batch);
      ++tls_stats.scan_batches;
      // Counts the rows the batch returned.
      tls_stats.scanned_rows += batch.size();
      return;
    }
  }
}

namespace {

// Adds the columns `leaf` reads to `names`; false when it reads anything
// but a column of table `table_index`.
bool collect_leaf(const RVal& leaf, uint32_t table_index, std::vector<std::string_view>& names) {
  // A column of another table fails the collection; a constant passes and adds nothing; any other
  // leaf kind fails.
  if (const auto* col = std::get_if<ColRef>(&leaf.v)) {
    if (col->table != table_index) return false;
    names.push_back(col->name);
    return true;
  }
  return std::holds_alternative<RVal::Const>(leaf.v);
}

// Names are added with duplicates and left partly filled on failure; both callers return nothing
// on false and dedupe on success.
bool collect_columns(const RExpr& expr, uint32_t table_index, std::vector<std::string_view>& names) {
  auto column = [&](const ColRef& c) {
    if (c.table != table_index) return false;
    names.push_back(c.name);
    return true;
  };
  switch (expr.kind()) {
    case RExpr::Kind::Compare: {
      const auto& c = std::get<RExpr::Compare>(expr.v);
      return collect_leaf(c.left, table_index, names) && collect_leaf(c.right, table_index, names);
    }
    case RExpr::Kind::IsNull: return column(std::get<RExpr::IsNull>(expr.v).column);
    case RExpr::Kind::InList: return column(std::get<RExpr::InList>(expr.v).column);
    case RExpr::Kind::And:
      for (const RExpr& term : std::get<RExpr::And>(expr.v).terms) {
        if (!collect_columns(term, table_index, names)) return false;
      }
      return true;
    case RExpr::Kind::Or:
      for (const RExpr& term : std::get<RExpr::Or>(expr.v).terms) {
        if (!collect_columns(term, table_index, names)) return false;
      }
      return true;
    case RExpr::Kind::Not: return collect_columns(*std::get<RExpr::Not>(expr.v).inner, table_index, names);
  }
  // Any kind not handled above cannot be tested on one table's stored form.
  return false;
}

}  // namespace

std::unique_ptr<ScanPrefilter> ScanPrefilter::make(const db::Db& db, const TableCtx& table,
                                                   uint32_t table_index,
                                                   const std::vector<RExpr>& conjuncts) {
  // No conjuncts means nothing to filter on, so the caller scans without a prefilter.
  if (conjuncts.empty()) return nullptr;
  std::vector<std::string_view> names;
  for (const RExpr& c : conjuncts) {
    if (!collect_columns(c, table_index, names)) return nullptr;
  }
  // Sorted by `column_name_less` and deduplicated so `columns_` can be appended in order with one
  // entry per name: "a = 1 AND a < 5" yields the single column "a".
  std::sort(names.begin(), names.end(), db::column_name_less);
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::unique_ptr<ScanPrefilter> out(new ScanPrefilter());
  const bool implicit_id = table.schema.has_implicit_id();
  for (std::string_view name : names) {
    std::optional<size_t> position;
    for (size_t i = 0; i < table.schema.columns.size(); ++i) {
      if (table.schema.columns[i].name == name) {
        position = i;
        break;
      }
    }
    // A name the schema lacks can only be the implicit id; anything else cannot be read from the
    // payload.
    if (!position && !(implicit_id && name == "id")) return nullptr;
    out->sources_.push_back(position);
    // Each entry starts as Null and is overwritten for every row `keep` tests.
    out->columns_.append_in_order(db::Record::value_type(std::string(name), Value()));
  }
  // Only this table's slot is set; the conjuncts were checked to read no other table.
  out->slots_.assign(table_index + 1, nullptr);
  out->slots_[table_index] = &out->columns_;
  out->conjuncts_ = &conjuncts;
  out->blobs_dir_ = &db.shared()->blobs_dir;
  out->located_.emplace(table.schema.columns, names, implicit_id);
  out->stored_ = StoredConditions::make(table.schema, table_index, conjuncts, out->located_->names());
  // The located form is kept only when every conjunct can be tested in place; otherwise `keep`
  // always decodes.
  if (out->stored_) {
    out->at_.resize(out->located_->size());
  } else {
    out->located_.reset();
  }
  return out;
}

bool ScanPrefilter::keep(void* self, std::string_view id, std::string_view payload) {
  ScanPrefilter& f = *static_cast<ScanPrefilter*>(self);
  // `locate` may fail on a payload and `all_true` may give no verdict; either way the row falls
  // through to decoding and full evaluation.
  if (f.stored_ && f.located_->locate(payload, f.at_)) {
    if (const std::optional<bool> verdict = f.stored_->all_true(payload, f.at_)) return *verdict;
  }
  size_t i = 0;
  for (auto& [name, value] : f.columns_) {
    if (const std::optional<size_t>& position = f.sources_[i++]) {
      db::decode_record_column(payload, name, position, f.blobs_dir_, value);
    } else {
      // The implicit id column takes the row's own id.
      value.assign(std::in_place_index<4>, id);
    }
  }
  return eval_all(RowView(f.slots_), *f.conjuncts_);
}

db::reads::ScannedBatch prefiltered_scan_batch(const db::Db& db, const db::Snapshot& snapshot,
                                               const TableCtx& table, ScanPrefilter& prefilter,
                                               std::optional<std::string_view> after,
                                               size_t max_rows, std::vector<db::RecordRow>& batch,
                                               std::string& last_scanned) {
  check_snapshot(db, snapshot);
  const db::reads::ScannedBatch scanned = db::reads::shared_scan_batch_filtered_into(
      *db.shared(), table.schema.name, snapshot.version(), after, max_rows, prefilter.filter(),
      batch, last_scanned);
  ++tls_stats.scan_batches;
  // Counts every row visited, kept or not.
  tls_stats.scanned_rows += scanned.scanned;
  return scanned;
}

std::unique_ptr<ColumnScan> ColumnScan::make(const db::Db& db, const TableCtx& table,
                                             uint32_t table_index, const std::vector<RExpr>& conjuncts) {
  // A table read whole gets no column scan.
  if (!table.read_columns) return nullptr;
  std::vector<std::string_view> names;
  for (const RExpr& c : conjuncts) {
    if (!collect_columns(c, table_index, names)) return nullptr;
  }
  // Filter names form a deduplicated prefix of `names`; the read columns follow, possibly
  // repeating them, and `filter_columns` marks where the prefix ends.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const size_t filter_columns = names.size();
  names.insert(names.end(), table.read_columns->begin(), table.read_columns->end());
  const bool implicit_id = table.schema.has_implicit_id();
  std::unique_ptr<ColumnScan> out(
      new ColumnScan(table, db::ColumnSelection(table.schema.columns, names, implicit_id)));
  if (filter_columns != 0) {
    const std::span<const std::string_view> filter_names(names.data(), filter_columns);
    out->filter_.emplace(table.schema.columns, filter_names, implicit_id);
    out->stored_ = StoredConditions::make(table.schema, table_index, conjuncts, out->filter_->names());
    // A separate filter pays only when it tests in place or decodes fewer columns than the full
    // selection; e.g. a 1-column filter against a 3-column selection is kept, and otherwise `take`
    // decodes once and evaluates on the full record.
    if (out->stored_ || filter_columns < out->selection_.size()) {
      out->filter_->prepare(out->filter_record_);
      out->at_.resize(out->filter_->size());
    } else {
      out->filter_.reset();
    }
  }
  out->conjuncts_ = &conjuncts;
  out->blobs_dir_ = &db.shared()->blobs_dir;
  out->table_index_ = table_index;
  // Nothing to decode and nothing to test: each visible row is only counted.
  out->count_only_ = names.empty() && conjuncts.empty();
  out->slots_.assign(table_index + 1, nullptr);
  // The one empty record `row` returns for every index in count-only mode.
  if (out->count_only_) out->rows_.emplace_back();
  return out;
}

db::reads::ScannedBatch ColumnScan::next(const db::Db& db, const db::Snapshot& snapshot,
                                         std::optional<std::string_view> after, size_t max_rows,
                                         std::string& last_scanned) {
  check_snapshot(db, snapshot);
  // Reset per batch; `rows_` keeps the records of earlier batches for their storage.
  kept_ = 0;
  db::reads::ScannedBatch scanned = db::reads::shared_scan_batch_filtered_into(
      *db.shared(), table_.schema.name, snapshot.version(), after, max_rows,
      db::reads::RowPrefilter{&take, this}, unused_, last_scanned);
  // The scan's own kept count is replaced by the rows `take` actually kept.
  scanned.kept = kept_;
  ++tls_stats.scan_batches;
  tls_stats.scanned_rows += scanned.scanned;
  return scanned;
}

bool ColumnScan::take(void* self, std::string_view id, std::string_view payload) {
  ColumnScan& s = *static_cast<ColumnScan*>(self);
  if (s.count_only_) {
    ++s.kept_;
    return false;
  }
  // A new record is prepared only when every existing one is in use, so storage grows to the
  // largest batch seen and is refilled afterwards.
  if (s.kept_ == s.rows_.size()) {
    s.selection_.prepare(s.rows_.emplace_back());
  }
  db::Record& record = s.rows_[s.kept_];
  if (s.filter_) {
    std::optional<bool> verdict;
    // The in-place verdict is tried first; no verdict means the filter columns are decoded and the
    // conjuncts evaluated on them.
    if (s.stored_ && s.filter_->locate(payload, s.at_)) verdict = s.stored_->all_true(payload, s.at_);
    if (!verdict) {
      s.filter_->decode(payload, s.blobs_dir_, id, s.filter_record_);
      s.slots_[s.table_index_] = &s.filter_record_;
      verdict = eval_all(RowView(s.slots_), *s.conjuncts_);
    }
    // A rejected row stops here, before the full selection is decoded.
    if (!*verdict) return false;
    s.selection_.decode(payload, s.blobs_dir_, id, record);
    ++s.kept_;
    return false;
  }
  s.selection_.decode(payload, s.blobs_dir_, id, record);
  // Without a filter the full selection is decoded first and the conjuncts are evaluated on that
  // record.
  if (!s.conjuncts_->empty()) {
    s.slots_[s.table_index_] = &record;
    if (!eval_all(RowView(s.slots_), *s.conjuncts_)) return false;
  }
  ++s.kept_;
  return false;
}

std::optional<std::string> probe_eq_at(const db::Db& db, const db::Snapshot& snapshot,
                                       const TableCtx& table, const std::string& column,
                                       const Value& value, std::optional<std::string_view> after,
                                       size_t max_rows, std::vector<db::RecordRow>& batch) {
  lookup_batch(db, snapshot, table, column, value, after, max_rows, batch);
  // An empty batch ends the probe; otherwise the last id is where the next call continues.
  if (batch.empty()) return std::nullopt;
  return batch.back().first;
}

std::optional<db::ColumnSelection> read_selection(const TableCtx& table) {
  if (!table.read_columns) return std::nullopt;
  const bool implicit_id = table.schema.has_implicit_id();
  // `binary_search` needs `read_columns` sorted ascending.
  if (!implicit_id && std::binary_search(table.read_columns->begin(), table.read_columns->end(), "id")) {
    return std::nullopt;
  }
  const std::vector<std::string_view> names(table.read_columns->begin(), table.read_columns->end());
  return db::ColumnSelection(table.schema.columns, names, implicit_id);
}

struct KeptBatch::Kept {
  std::vector<db::RecordRow> rows;
  // The heap bytes of each row as last measured, and their sum.
  std::vector<uint64_t> row_bytes;
  uint64_t bytes = 0;
  bool taken = false;
};

namespace {

constexpr size_t kKeptBatches = 4;
constexpr uint64_t kKeptBatchBytes = 256 * 1024;

// Four stores per thread; a fifth concurrent reader gets its own storage.
thread_local KeptBatch::Kept kept_batches[kKeptBatches];

// The heap storage `row` holds: its id, entries, names and values (a Json
// value by its tree estimate).
uint64_t row_heap_bytes(const db::RecordRow& row) {
  // An empty string's capacity is its inline buffer; strings that fit it own no heap memory and
  // count 0.
  static const size_t inline_capacity = std::string().capacity();
  const auto text = [](const std::string& s) { return s.capacity() > inline_capacity ? s.capacity() : 0; };
  // Each entry is counted at 64 bytes, plus the heap its name and value own.
  uint64_t bytes = text(row.first) + 64 * row.second.size();
  for (const auto& [name, value] : row.second) {
    bytes += text(name);
    switch (value.tag()) {
      case Value::Tag::Text: bytes += text(value.as_text()); break;
      case Value::Tag::Blob: bytes += text(value.as_blob()); break;
      case Value::Tag::Vector: bytes += 4 * value.as_vector().capacity(); break;
      case Value::Tag::Json: bytes += db::reads::json_heap_bytes(value.as_json()); break;
      default: break;
    }
  }
  return bytes;
}

}  // namespace

// Starts on its own storage and takes the first free store; if all are taken, `kept_` stays null
// and the destructor measures nothing.
KeptBatch::KeptBatch() : rows_(&own_) {
  for (size_t i = 0; i < kKeptBatches; ++i) {
    if (kept_batches[i].taken) continue;
    kept_ = &kept_batches[i];
    kept_->taken = true;
    rows_ = &kept_->rows;
    return;
  }
}

KeptBatch::~KeptBatch() {
  if (kept_ == nullptr) return;
  Kept& k = *kept_;
  // Freed first, so the store is free again even when measuring below throws.
  k.taken = false;
  // Rows past those the reader filled are as they were last measured: only
  // the reader's rows, and rows it added, are measured again.
  const size_t size = k.rows.size();
  const size_t measured = k.row_bytes.size();
  // Rows dropped since the last measure leave the total; rows beyond the old count start at 0.
  for (size_t i = size; i < measured; ++i) k.bytes -= k.row_bytes[i];
  k.row_bytes.resize(size, 0);
  // E.g. 10 rows, 6 measured before, `used(3)` reported: rows 0..2 and 6..9 are measured again,
  // while rows 3..5 keep their old sizes.
  const size_t filled = reported_ ? std::min(used_, size) : size;
  const auto measure = [&](size_t i) {
    k.bytes -= k.row_bytes[i];
    k.row_bytes[i] = row_heap_bytes(k.rows[i]);
    k.bytes += k.row_bytes[i];
  };
  for (size_t i = 0; i < filled; ++i) measure(i);
  for (size_t i = std::max(filled, measured); i < size; ++i) measure(i);
  // Each slot of the vector's capacity counts 56 bytes on top of the rows; over 256 KiB the
  // store's storage is released by swapping with empty vectors.
  if (k.bytes + 56 * k.rows.capacity() > kKeptBatchBytes) {
    std::vector<db::RecordRow>().swap(k.rows);
    std::vector<uint64_t>().swap(k.row_bytes);
    k.bytes = 0;
  }
}

TableProbe::TableProbe(const db::Db& db, const db::Snapshot& snapshot, const TableCtx& table,
                       const std::string& column)
    : db_(db),
      probe_(db, snapshot, table.schema.name, column, read_selection(table), &storage_.rows()),
      indexed_(planner::index_on(table.schema, column) != nullptr) {}

size_t TableProbe::next(const Value& value, std::optional<std::string_view> after, size_t max_rows) {
  // Each page runs the hook and is counted once, like one `probe_eq_at` call.
  note_equality_lookup(db_, indexed_);
  const size_t n = probe_.next(value, after, max_rows);
  // Reports the filled rows so that the store's destructor measures only those rows.
  storage_.used(n);
  return n;
}

}  // namespace vorlakdb::sql::exec
