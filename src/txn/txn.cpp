#include "txn/txn.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "db/state.h"
#include "txn/reads.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

// Bytewise id order, a proper prefix first (std::string's order).
bool id_less(std::string_view a, std::string_view b) { return a < b; }

bool entry_before(const StagedOperations::Entry& entry, std::string_view id) {
  return id_less(entry.first, id);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t value_bytes(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Text:
      return saturating_add(value.as_text().size(), 24);
    case Value::Tag::Blob:
      return saturating_add(value.as_blob().size(), 24);
    case Value::Tag::Vector:
      return saturating_add(saturating_mul(value.as_vector().size(), 4), 24);
    case Value::Tag::Json:
      return reads::json_heap_bytes(value.as_json());
    default:
      return 32;
  }
}

// Whether one value comes back from the payload codec as it went in, without
// a blob file: not JSON (whose tree the codec does not keep as it is), text
// valid UTF-8 (as decoding requires), a blob under `blob_threshold` bytes.
bool value_fits_payload(const Value& value, uint64_t blob_threshold) {
  switch (value.tag()) {
    case Value::Tag::Json: return false;
    case Value::Tag::Text: return util::is_utf8(value.as_text());
    case Value::Tag::Blob: return value.as_blob().size() < blob_threshold;
    default: return true;
  }
}

// Whether `record`, staged for a table of `columns`, can be kept as its
// payload: it holds exactly the columns, and decoding the payload gives it
// back (no JSON value, whose tree the codec does not keep as it is; every
// text valid UTF-8, as decoding requires) without a blob file (no Blob
// value of `blob_threshold` bytes or more).
bool fits_payload(std::span<const schema::Column> columns, const Record& record,
                  uint64_t blob_threshold) {
  if (record.size() != columns.size()) return false;
  for (const auto& [name, value] : record) {
    if (!value_fits_payload(value, blob_threshold)) return false;
  }
  // Both hold distinct names, as many of each: one inclusion is equality.
  for (const schema::Column& column : columns) {
    if (!record.contains(column.name)) return false;
  }
  return true;
}

// `fits_payload` for a record held by schema position, which holds exactly
// the columns by construction.
bool values_fit_payload(std::span<const Value> values, uint64_t blob_threshold) {
  for (const Value& value : values) {
    if (!value_fits_payload(value, blob_threshold)) return false;
  }
  return true;
}

// The column map of a record held by schema position, in name order.
Record record_of_values(std::span<const schema::Column> columns, std::span<Value> values) {
  Record record;
  record.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) record.insert_or_assign(columns[i].name, std::move(values[i]));
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// StagedOperation

StagedOperation StagedOperation::remove(uint64_t bytes) {
  StagedOperation op;
  op.bytes_ = bytes;
  return op;
}

StagedOperation StagedOperation::put(std::span<const schema::Column> columns, Record record,
                                     uint64_t blob_threshold, uint64_t bytes) {
  if (!fits_payload(columns, record, blob_threshold)) return put_record(std::move(record), bytes);
  StagedOperation op;
  try {
    // Allocated once at its final size: the buffer is kept until commit.
    op.payload_ = encode_record_ordered(columns, record);
  } catch (const Error&) {
    // A record the encoder refuses is refused by its commit, as before.
    return put_record(std::move(record), bytes);
  }
  op.bytes_ = bytes;
  op.form_ = Form::Payload;
  return op;
}

StagedOperation StagedOperation::put_values(std::span<const schema::Column> columns,
                                            std::span<Value> values, uint64_t blob_threshold,
                                            uint64_t bytes) {
  if (values.size() != columns.size()) {
    throw std::logic_error("a positional record needs one value per column");
  }
  if (values_fit_payload(values, blob_threshold)) {
    StagedOperation op;
    try {
      op.payload_ = encode_record_values(columns, values);
      op.bytes_ = bytes;
      op.form_ = Form::Payload;
      return op;
    } catch (const Error&) {
      // Kept as a record, which its commit refuses, as `put` does.
    }
  }
  return put_record(record_of_values(columns, values), bytes);
}

StagedOperation StagedOperation::put_record(Record record, uint64_t bytes) {
  StagedOperation op;
  op.record_ = std::move(record);
  op.bytes_ = bytes;
  op.form_ = Form::Record;
  return op;
}

std::optional<Record> StagedOperation::record() const {
  switch (form_) {
    case Form::Delete: return std::nullopt;
    case Form::Payload: return decode_record(payload_, nullptr);
    case Form::Record: return record_;
  }
  return std::nullopt;
}

void StagedOperation::read_into(std::optional<std::string_view> id, Record& out) const {
  if (form_ == Form::Payload) {
    decode_record_reusing(payload_, nullptr, id, out);
    return;
  }
  if (form_ != Form::Record) throw std::logic_error("reading the record of a staged delete");
  out = *record_;
  if (id) out.insert_or_assign("id", Value::text(std::string(*id)));
}

// ---------------------------------------------------------------------------
// StagedOperations

const StagedOperation* StagedOperations::get(std::string_view id) const {
  if (general_) {
    auto it = general_->find(id);
    return it == general_->end() ? nullptr : &it->second;
  }
  if (ordered_.empty() || id_less(ordered_.back().first, id)) return nullptr;
  auto it = std::lower_bound(ordered_.begin(), ordered_.end(), id, entry_before);
  return it != ordered_.end() && it->first == id ? &it->second : nullptr;
}

StagedOperation* StagedOperations::get(std::string_view id) {
  return const_cast<StagedOperation*>(std::as_const(*this).get(id));
}

std::optional<StagedOperation> StagedOperations::insert(std::string id,
                                                        StagedOperation operation) {
  if (!general_) {
    if (ordered_.empty() || id_less(ordered_.back().first, id)) {
      ordered_.emplace_back(std::move(id), std::move(operation));
      return std::nullopt;
    }
    if (ordered_.back().first == id) {
      return std::exchange(ordered_.back().second, std::move(operation));
    }
    // The first id out of order: the hash map takes over for good.
    GeneralMap general;
    general.reserve(ordered_.size() + 1);
    for (Entry& entry : ordered_) general.emplace(std::move(entry.first), std::move(entry.second));
    general_.emplace(std::move(general));
    ordered_.clear();
  }
  auto [it, inserted] = general_->try_emplace(std::move(id), std::move(operation));
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(operation));
}

std::optional<StagedOperation> StagedOperations::remove(std::string_view id) {
  if (general_) {
    auto it = general_->find(id);
    if (it == general_->end()) return std::nullopt;
    std::optional<StagedOperation> removed(std::move(it->second));
    general_->erase(it);
    return removed;
  }
  auto it = std::lower_bound(ordered_.begin(), ordered_.end(), id, entry_before);
  if (it == ordered_.end() || it->first != id) return std::nullopt;
  std::optional<StagedOperation> removed(std::move(it->second));
  ordered_.erase(it.index());
  return removed;
}

uint64_t staged_operation_bytes(size_t table_name_len, size_t id_len,
                                const std::optional<Record>& record) {
  uint64_t total = saturating_add(saturating_add(128, table_name_len), id_len);
  if (record) {
    for (const auto& [name, value] : *record) {
      total = saturating_add(total, saturating_add(40 + name.size(), value_bytes(value)));
    }
  }
  return total;
}

uint64_t staged_operation_bytes(size_t table_name_len, size_t id_len,
                                std::span<const schema::Column> columns, std::span<const Value> values) {
  uint64_t total = saturating_add(saturating_add(128, table_name_len), id_len);
  const size_t n = std::min(columns.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    total = saturating_add(total, saturating_add(40 + columns[i].name.size(), value_bytes(values[i])));
  }
  return total;
}

// ---------------------------------------------------------------------------
// Txn

Txn Db::begin() const { return Txn(shared_, take_snapshot(shared_)); }

Txn::Txn(std::shared_ptr<Shared> db, Snapshot snapshot)
    : started_(std::chrono::steady_clock::now()),
      db_(std::move(db)),
      snapshot_(std::move(snapshot)) {}

StagedTable* Txn::staged_table(std::string_view table) {
  for (auto& [name, staged] : tables_) {
    if (name == table) return &staged;
  }
  return nullptr;
}

const schema::TableSchema& Txn::schema(std::string_view table) {
  return tables_[table_index(table)].second.schema;
}

size_t Txn::table_index(std::string_view table) {
  ensure_open(*db_);
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].first == table) return i;
  }
  auto state = db_->state.read();
  const schema::TableSchema* live = state->catalog.table(table);
  if (live == nullptr) throw Error::with_text(ErrorKind::TableNotFound, std::string(table));
  // Built in place, since this runs for every table of every transaction:
  // nothing is built aside and moved in. Should a copy below throw, the
  // half-built entry is dropped again.
  StagedTable& staged =
      tables_.emplace_back(std::piecewise_construct, std::forward_as_tuple(table), std::forward_as_tuple())
          .second;
  try {
    staged.schema = *live;
    auto high = state->high_ids.find(absl::string_view(table.data(), table.size()));
    if (high != state->high_ids.end()) staged.high_id = high->second;
  } catch (...) {
    tables_.pop_back();
    throw;
  }
  return tables_.size() - 1;
}

std::optional<Record> Txn::get(std::string_view table, std::string_view id) {
  ensure_open(*db_);
  if (const StagedTable* staged = staged_table(table)) {
    if (const StagedOperation* op = staged->operations.get(id)) {
      if (!op->is_put()) return std::nullopt;
      Record out;
      op->read_into(staged->schema.has_implicit_id() ? std::optional<std::string_view>(id)
                                                     : std::nullopt,
                    out);
      return out;
    }
  }
  // A table not yet used is not cached: the point read looks it up in the
  // live catalog (TableNotFound with its name) and adds "id" itself.
  return reads::shared_get_at(*db_, table, id, snapshot_.version());
}

std::vector<RecordRow> Txn::scan(std::string_view table) {
  ensure_open(*db_);
  std::vector<RecordRow> rows = reads::shared_scan_at(*db_, table, snapshot_.version());

  // The scan yields ascending ids; should it yield one twice, the later row
  // wins.
  auto row_less = [](const RecordRow& a, const RecordRow& b) { return id_less(a.first, b.first); };
  bool strictly_ascending = true;
  for (size_t i = 1; i < rows.size() && strictly_ascending; ++i) {
    strictly_ascending = id_less(rows[i - 1].first, rows[i].first);
  }
  if (!strictly_ascending) {
    std::stable_sort(rows.begin(), rows.end(), row_less);
    std::vector<RecordRow> unique;
    unique.reserve(rows.size());
    for (RecordRow& row : rows) {
      if (!unique.empty() && unique.back().first == row.first) {
        unique.back() = std::move(row);
      } else {
        unique.push_back(std::move(row));
      }
    }
    rows = std::move(unique);
  }

  const StagedTable* staged = staged_table(table);
  if (staged == nullptr || staged->operations.empty()) return rows;

  // Merge the staged operations, in id order, over the snapshot's rows.
  using StagedRef = std::pair<std::string_view, const StagedOperation*>;
  std::vector<StagedRef> ops;
  ops.reserve(staged->operations.size());
  staged->operations.for_each(
      [&](std::string_view id, const StagedOperation& op) { ops.emplace_back(id, &op); });
  if (staged->operations.is_general()) {
    std::sort(ops.begin(), ops.end(),
              [](const StagedRef& a, const StagedRef& b) { return id_less(a.first, b.first); });
  }

  const bool implicit_id = staged->schema.has_implicit_id();
  std::vector<RecordRow> merged;
  merged.reserve(rows.size() + ops.size());
  size_t r = 0;
  for (const auto& [id, op] : ops) {
    while (r < rows.size() && id_less(rows[r].first, id)) merged.push_back(std::move(rows[r++]));
    if (r < rows.size() && rows[r].first == id) ++r;  // replaced or deleted
    if (op->is_put()) {
      RecordRow& row = merged.emplace_back(std::string(id), Record());
      op->read_into(implicit_id ? std::optional<std::string_view>(id) : std::nullopt, row.second);
    }
  }
  while (r < rows.size()) merged.push_back(std::move(rows[r++]));
  return merged;
}

void Txn::stage(std::string_view table, std::string id, std::optional<Record> record) {
  ensure_open(*db_);
  size_t index = 0;
  while (index < tables_.size() && tables_[index].first != table) ++index;
  if (index == tables_.size()) {
    throw std::logic_error("staging into table '" + std::string(table) +
                           "' whose schema is not cached");
  }
  StagedOperation* current = tables_[index].second.operations.get(id);
  stage_at(index, current, std::move(id), std::move(record));
}

void Txn::stage_at(size_t index, StagedOperation* current, std::string id,
                   std::optional<Record> record) {
  const std::string_view table = tables_[index].first;
  const uint64_t new_bytes = staged_operation_bytes(table.size(), id.size(), record);
  const StagedTable& staged = tables_[index].second;
  stage_operation_at(index, current, std::move(id), new_bytes, [&] {
    return record ? StagedOperation::put(staged.schema.columns, std::move(*record),
                                         db_->options.blob_threshold_bytes, new_bytes)
                  : StagedOperation::remove(new_bytes);
  });
}

void Txn::stage_operation_at(size_t index, StagedOperation* current, std::string id, uint64_t new_bytes,
                             absl::FunctionRef<StagedOperation()> make) {
  const std::string_view table = tables_[index].first;
  StagedTable& staged = tables_[index].second;

  const uint64_t old_bytes = current ? current->staged_bytes() : 0;
  const uint64_t total =
      saturating_add(staged_bytes_ > old_bytes ? staged_bytes_ - old_bytes : 0, new_bytes);

  // The statement's first change of an id in a table it found keeps a copy
  // of what was there.
  StatementTableUndo* undo = nullptr;
  uint64_t undo_cost = 0;
  if (savepoint_ && index < savepoint_->tables.size() &&
      !savepoint_->tables[index].entries.contains(id)) {
    undo = &savepoint_->tables[index];
    undo_cost = saturating_add(saturating_add(id.size(), 64), old_bytes);
    if (current && current->deleted) {
      undo_cost = saturating_add(
          undo_cost, staged_operation_bytes(table.size(), id.size(), current->deleted));
    }
  }

  uint64_t need = total;
  if (savepoint_) need = saturating_add(saturating_add(need, savepoint_->undo_bytes), undo_cost);
  const uint64_t limit = db_->options.memory.index_delta_pool_bytes;
  if (need > limit) {
    throw Error::with_text(
        ErrorKind::MemoryLimit,
        "transaction staging and statement rollback need an estimated " + std::to_string(need) +
            " bytes, but memory.index_delta_pool_bytes is " + std::to_string(limit) +
            "; commit smaller batches");
  }

  StagedOperation operation = make();
  if (current) {
    // Copy the undo entry before anything changes; the replacement itself
    // cannot fail.
    if (undo) {
      undo->entries.emplace(id, *current);
      savepoint_->undo_bytes = saturating_add(savepoint_->undo_bytes, undo_cost);
    }
    operation.position = current->position;
    *current = std::move(operation);
  } else {
    operation.position = staged.next_position;
    if (undo) {
      auto [it, inserted] = undo->entries.emplace(id, std::nullopt);
      try {
        staged.operations.insert(std::move(id), std::move(operation));
      } catch (...) {
        undo->entries.erase(it);
        throw;
      }
      savepoint_->undo_bytes = saturating_add(savepoint_->undo_bytes, undo_cost);
    } else {
      staged.operations.insert(std::move(id), std::move(operation));
    }
    if (staged.next_position != UINT64_MAX) ++staged.next_position;
  }
  staged_bytes_ = total;
}

void Txn::charge_staged_bytes(uint64_t bytes, const std::string& message) {
  uint64_t need = saturating_add(staged_bytes_, bytes);
  if (savepoint_) need = saturating_add(need, savepoint_->undo_bytes);
  if (need > db_->options.memory.index_delta_pool_bytes) {
    throw Error::with_text(ErrorKind::MemoryLimit, message);
  }
  staged_bytes_ = saturating_add(staged_bytes_, bytes);
}

bool Txn::delete_record(std::string_view table, std::string_view id) {
  schema(table);
  std::optional<Record> seen = get(table, id);
  if (!seen) return false;
  stage(table, std::string(id), std::nullopt);
  StagedTable* staged = staged_table(table);
  StagedOperation* op = staged ? staged->operations.get(id) : nullptr;
  if (op == nullptr) throw std::logic_error("staged delete not found after staging");
  op->deleted = std::move(seen);
  return true;
}

void Txn::close_savepoint(bool succeeded) {
  if (!savepoint_) return;
  StatementSavepoint savepoint = std::move(*savepoint_);
  savepoint_.reset();
  if (succeeded) return;

  // Tables first used during the statement go, schema and all.
  if (savepoint.tables.size() <= tables_.size()) {
    tables_.erase(tables_.begin() + static_cast<ptrdiff_t>(savepoint.tables.size()), tables_.end());
  }
  const size_t n = std::min(savepoint.tables.size(), tables_.size());
  for (size_t i = 0; i < n; ++i) {
    StagedTable& staged = tables_[i].second;
    StatementTableUndo& undo = savepoint.tables[i];
    // Ids first staged by the statement go before earlier operations are
    // put back, so the outcome does not depend on the map's order.
    for (const auto& [id, previous] : undo.entries) {
      if (!previous) staged.operations.remove(id);
    }
    for (auto& [id, previous] : undo.entries) {
      if (previous) staged.operations.insert(id, std::move(*previous));
    }
    staged.next_position = undo.next_position;
  }
  staged_bytes_ = savepoint.staged_bytes;
}

// ---------------------------------------------------------------------------
// StatementGuard

StatementGuard::StatementGuard(Txn& txn) : txn_(&txn) {
  if (txn.savepoint_) throw Error::invalid_argument("nested statement savepoint");
  StatementSavepoint savepoint;
  savepoint.tables.reserve(txn.tables_.size());
  for (const auto& [name, staged] : txn.tables_) {
    StatementTableUndo undo;
    undo.next_position = staged.next_position;
    savepoint.tables.push_back(std::move(undo));
  }
  savepoint.staged_bytes = txn.staged_bytes_;
  txn.savepoint_ = std::move(savepoint);
}

StatementGuard::~StatementGuard() { txn_->close_savepoint(succeeded); }

}  // namespace vorlakdb::db
