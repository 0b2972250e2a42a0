// Optimistic transactions and their staging.
//
// A `Txn` reads at the commit version of the snapshot taken when it began,
// sees its own staged writes on top of that version, and keeps every write
// in memory, table by table, until commit consumes it. Staging never takes a
// write lock on the shared state (only the identity step of an insert does,
// see record_checks.h) and never detects conflicts: those surface at commit.
// Dropping a `Txn` discards its staged writes and unpins its snapshot.
// Nothing here retries.
//
// Staged writes of one table live in `StagedOperations`, one map from id to
// `StagedOperation` in two representations: an `ordered` list with strictly
// increasing ids (the common case of generated ids, which only append), and
// a `general` hash map that takes over for good once an id arrives out of
// order. Every operation carries its `position`, the index of its id in the
// table's first-staging order; positions of one table are exactly
// 0 .. next_position - 1.
//
// Statement savepoints make one SQL statement (or row) undoable as a whole:
// `StatementGuard::open` records where the transaction stood; while it is
// open each first change of an id in a table that existed at the opening
// records the id's previous operation; closing the guard without success
// puts every recorded operation back, drops tables first used during the
// statement, and restores positions and the byte estimate exactly.
//
// Memory: the staged operations plus the savepoint's undo copies are
// bounded by `memory.index_delta_pool_bytes` (the configured value, not the
// pool's free part); staging beyond it fails with MemoryLimit and changes
// nothing.
//
// A transaction may outlive the handle of its database. Once that handle is
// closed, every read, write and commit of the transaction fails with
// InvalidArgument "database is closed"; dropping it is still fine.
//
// Threading: a `Txn` is used by one thread at a time and holds no lock
// between calls. Not copyable; movable.
#ifndef VORLAKDB_TXN_TXN_H_
#define VORLAKDB_TXN_TXN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "db/shared.h"
#include "index/payload.h"
#include "schema/schema.h"
#include "txn/chunked_list.h"
#include "txn/record_checks.h"
#include "txn/snapshot.h"

namespace vorlakdb::db {

struct SqlInsertShape;

// One staged write of one id: a put of a complete column map, or a delete.
//
// A put is kept in one of two forms. A record that holds exactly its
// table's columns, none of them JSON or a blob large enough to be written
// to a blob file, is kept as the payload its commit writes (see payload.h):
// one buffer of a few hundred bytes rather than a vector of named values,
// which the commit copies instead of encoding, and which decodes back to
// exactly the record staged. Any other record is kept as it is. Either way
// the operation remembers the staging estimate it was charged.
class StagedOperation {
 public:
  // A delete charged 0 bytes.
  StagedOperation() = default;

  // A delete charged `bytes`.
  static StagedOperation remove(uint64_t bytes);
  // A put of `record`, a column map staged for a table of `columns`, charged
  // `bytes`. `blob_threshold` is the size from which a Blob value leaves the
  // payload for a blob file.
  static StagedOperation put(std::span<const schema::Column> columns, Record record,
                             uint64_t blob_threshold, uint64_t bytes);
  // A put of `record` kept as it is.
  static StagedOperation put_record(Record record, uint64_t bytes);
  // `put` for a record held by schema position: `values[i]` is the value of
  // `columns[i]` (the record holds exactly the columns). The values are
  // taken when the put is kept as a record.
  static StagedOperation put_values(std::span<const schema::Column> columns, std::span<Value> values,
                                    uint64_t blob_threshold, uint64_t bytes);

  bool is_put() const { return form_ != Form::Delete; }

  // The put's column map, or nothing for a delete.
  std::optional<Record> record() const;

  // Writes the put's column map into `out` in place of what it held,
  // reusing its storage where it can, with "id" = Text(`id`) when `id` is
  // given (replacing a stored "id"). Must not be called on a delete.
  void read_into(std::optional<std::string_view> id, Record& out) const;

  // The payload the commit writes for the put, when the put is kept in that
  // form; nullptr otherwise.
  const std::string* payload() const { return form_ == Form::Payload ? &payload_ : nullptr; }

  // The put's record when it is kept as one; nullptr otherwise.
  const Record* kept_record() const { return form_ == Form::Record ? &*record_ : nullptr; }
  // The same record, moved out; nothing otherwise.
  std::optional<Record> take_record() && { return std::move(record_); }

  // The staging estimate charged for the operation (see
  // `staged_operation_bytes`).
  uint64_t staged_bytes() const { return bytes_; }

  // For a delete staged by `Txn::delete_record`: the record as `Txn::get`
  // returned it then. Cleared whenever the id is staged again.
  std::optional<Record> deleted;
  // Index of the id in the table's first-staging order.
  uint64_t position = 0;

 private:
  enum class Form : uint8_t { Delete, Payload, Record };

  std::string payload_;          // Form::Payload
  std::optional<Record> record_;  // Form::Record
  uint64_t bytes_ = 0;
  Form form_ = Form::Delete;
};

// Hashes ids as string views, so that lookups by view do not allocate.
struct StagedIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// The staged writes of one table: a map from id to operation, kept as an
// ordered list while ids only increase, as a hash map afterwards.
class StagedOperations {
 public:
  using Entry = std::pair<std::string, StagedOperation>;
  // Chunked rather than a vector: appending never moves the operations
  // already listed, so a large transaction does not copy its list (and
  // touch twice its memory) each time it outgrows it.
  using OrderedList = ChunkedList<Entry>;
  using GeneralMap =
      absl::flat_hash_map<std::string, StagedOperation, StagedIdHash, std::equal_to<>>;

  // The staged operation of `id`, or nullptr.
  const StagedOperation* get(std::string_view id) const;
  StagedOperation* get(std::string_view id);

  // Inserts or replaces the operation of `id`; returns the one it replaced.
  // The first id that is smaller than the last listed one moves every
  // operation into the general map, for good.
  std::optional<StagedOperation> insert(std::string id, StagedOperation operation);

  // Removes the operation of `id`, keeping the list's order; returns it.
  std::optional<StagedOperation> remove(std::string_view id);

  // Consumes the operations as (id, operation) pairs in ascending id order;
  // a general map is first laid out by staging position (commit_prepare.cpp).
  std::vector<Entry> into_ordered() &&;

  // Consumes the operations as `into_ordered` does, handing each one to
  // `take(std::string&& id, StagedOperation&& operation)`. An ordered list
  // is already in id order and goes without the intermediate vector; each
  // operation is released as soon as `take` returns.
  template <typename Take>
  void drain_ordered(Take&& take) && {
    if (!general_) {
      ordered_.drain([&](Entry&& entry) { take(std::move(entry.first), std::move(entry.second)); });
      return;
    }
    for (auto& [id, op] : std::move(*this).into_ordered()) take(std::move(id), std::move(op));
  }

  size_t size() const { return general_ ? general_->size() : ordered_.size(); }
  bool empty() const { return size() == 0; }
  bool is_general() const { return general_.has_value(); }

  // Calls `visit(id, operation)` for every operation: in id order while
  // ordered, in the map's order once general.
  template <typename Visitor>
  void for_each(Visitor&& visit) const {
    if (general_) {
      for (const auto& [id, op] : *general_) visit(std::string_view(id), op);
    } else {
      for (const auto& [id, op] : ordered_) visit(std::string_view(id), op);
    }
  }

  // The two representations, for commit.
  const OrderedList& ordered() const { return ordered_; }
  const std::optional<GeneralMap>& general() const { return general_; }

 private:
  OrderedList ordered_;
  std::optional<GeneralMap> general_;
};

// One table a transaction has used.
struct StagedTable {
  // The live catalog's schema at the table's first use.
  schema::TableSchema schema;
  StagedOperations operations;
  // The greatest id ever committed to the table, copied at first use.
  std::optional<std::string> high_id;
  // Distinct ids staged so far; the position the next new id receives.
  uint64_t next_position = 0;
  // Built from `schema` at the table's first insert. `schema` never changes
  // while the table is staged, so the plan stays valid; it goes with the
  // table.
  std::optional<InsertPlan> insert_plan;
  // What the SQL INSERT last resolved against `schema` (its column list),
  // kept for the next statement of the same shape; it goes with the table.
  // Defined by the SQL layer.
  std::shared_ptr<const SqlInsertShape> sql_insert_shape;
};

// The undo record of one table of an open savepoint.
struct StatementTableUndo {
  // For every id the statement changed: the operation staged before the
  // statement's first change of it, or nothing when there was none.
  absl::flat_hash_map<std::string, std::optional<StagedOperation>, StagedIdHash, std::equal_to<>>
      entries;
  // The table's `next_position` at the opening.
  uint64_t next_position = 0;
};

struct StatementSavepoint {
  // One per table of the transaction at the opening, in the same order.
  std::vector<StatementTableUndo> tables;
  // `Txn::staged_bytes` at the opening.
  uint64_t staged_bytes = 0;
  // Estimated memory held by the recorded undo entries.
  uint64_t undo_bytes = 0;
};

// The staging estimate of one operation of a table, saturating: 128 + the
// table name's and the id's byte lengths, plus per column of `record` 40 +
// the name's length + the value's bytes (Text and Blob length + 24, Vector
// 4 per component + 24, Json `reads::json_heap_bytes`, anything else 32).
uint64_t staged_operation_bytes(size_t table_name_len, size_t id_len,
                                const std::optional<Record>& record);
// The same for a put of a record held by schema position (`values[i]` the
// value of `columns[i]`).
uint64_t staged_operation_bytes(size_t table_name_len, size_t id_len,
                                std::span<const schema::Column> columns, std::span<const Value> values);

class Txn {
 public:
  Txn(Txn&&) noexcept = default;
  Txn& operator=(Txn&&) noexcept = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // ---- Reads (see the top of this file).

  // The cached schema of `table`, caching the live catalog's schema and the
  // table's high id at first use. TableNotFound (nothing cached).
  const schema::TableSchema& schema(std::string_view table);

  // The record as the transaction sees it: its staged operation, else the
  // snapshot. "id" is added for tables without an "id" column. A table not
  // yet used is looked up in the live catalog (TableNotFound) and not cached.
  std::optional<Record> get(std::string_view table, std::string_view id);

  // Every record of the table as the transaction sees it, ascending by id.
  std::vector<RecordRow> scan(std::string_view table);

  // ---- Writes.

  // Stages the insert of a new record and returns its id (record_checks.cpp).
  // `restored_id` is salvage's way to keep a record's id.
  std::string insert_record(std::string_view table, Record record,
                            std::optional<std::string> restored_id = std::nullopt);

  // `insert_record` for a record held by schema position, with the same
  // checks, outcome and errors (record_checks.cpp): `values[i]` is the
  // value of column i of the table's cached schema where `given[i]`, and
  // receives its default otherwise; both spans have one entry per column.
  // `id` is the record's text id for a table without an "id" column (one is
  // generated without it). The values are consumed.
  std::string insert_values(std::string_view table, std::span<Value> values, std::span<uint8_t> given,
                            std::optional<std::string_view> id);

  // Merges `patch` into the record and stages it (record_checks.cpp).
  void update(std::string_view table, std::string_view id, Record patch);

  // Stages the delete of a record the transaction sees; false (nothing
  // staged) when it sees none.
  bool delete_record(std::string_view table, std::string_view id);

  // Stages `record` (a put) or nothing (a delete) for `id`, keeping an
  // existing operation's position. The table must be cached. MemoryLimit
  // "transaction staging and statement rollback need an estimated {} bytes,
  // but memory.index_delta_pool_bytes is {}; commit smaller batches" with
  // nothing changed.
  void stage(std::string_view table, std::string id, std::optional<Record> record);

  // Charges `bytes` of statement bookkeeping (kept for the rest of the
  // transaction) to the staged-bytes count. MemoryLimit `message`, with
  // nothing charged, when the count plus the open savepoint's undo bytes plus
  // `bytes` pass `memory.index_delta_pool_bytes`.
  void charge_staged_bytes(uint64_t bytes, const std::string& message);

  // ---- Commit (commit_prepare.cpp).

  // Makes the staged writes durable and visible, consuming the transaction
  // whatever the outcome (`std::move(txn).commit()`): expands ON DELETE
  // CASCADE, refuses a read-only or fenced database, encodes the payloads,
  // publishes large blobs, estimates the index-delta memory and hands the
  // prepared commit to the coordinator or the general road (see
  // commit_road.h). Returns the new commit version, or for a transaction
  // without writes the current committed version. The thread's query
  // control is set aside for the whole commit, so nothing interrupts it.
  uint64_t commit() &&;
  // The same without touching the thread's query control.
  uint64_t commit_uncontrolled() &&;

  // ---- Inspection, for commit and tests.

  const std::vector<std::pair<std::string, StagedTable>>& tables() const { return tables_; }
  StagedTable* staged_table(std::string_view table);
  const std::optional<StatementSavepoint>& savepoint() const { return savepoint_; }
  uint64_t staged_bytes() const { return staged_bytes_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  const std::shared_ptr<Shared>& db() const { return db_; }
  const Snapshot& snapshot() const { return snapshot_; }

 private:
  friend class Db;
  friend class StatementGuard;

  Txn(std::shared_ptr<Shared> db, Snapshot snapshot);

  // Closes the open savepoint, undoing the statement unless it succeeded.
  void close_savepoint(bool succeeded);

  // The index in `tables_` of `table`, caching it at first use as
  // `schema` does.
  size_t table_index(std::string_view table);

  // `stage` for the table at `index`, whose current operation of `id` is
  // `current` (nullptr when there is none).
  void stage_at(size_t index, StagedOperation* current, std::string id,
                std::optional<Record> record);
  // `stage_at` of the operation `make()` builds, charged `new_bytes`; `make`
  // runs once the estimate is admitted.
  void stage_operation_at(size_t index, StagedOperation* current, std::string id, uint64_t new_bytes,
                          absl::FunctionRef<StagedOperation()> make);
  // The id `insert_record` stages a new record under: the given text id
  // (checked), or a generated one (record_checks.cpp).
  std::string new_record_id(std::optional<std::string_view> given);
  // Throws DuplicateId when the transaction sees a live record `id` in the
  // table at `index`, whose staged operation of `id` is `op`.
  void check_not_duplicate(size_t index, const StagedOperation* op, std::string_view id);

  std::vector<std::pair<std::string, StagedTable>> tables_;
  std::optional<StatementSavepoint> savepoint_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<Shared> db_;
  Snapshot snapshot_;
  uint64_t staged_bytes_ = 0;
};

// Holds one statement savepoint open on a transaction. Mark it `succeeded`
// when the statement has done its work; destroying it closes the savepoint
// and, unless it succeeded, undoes everything the statement staged. Not
// copyable, not movable.
class StatementGuard {
 public:
  // Opens a savepoint on `txn`, which must outlive the guard.
  // InvalidArgument "nested statement savepoint" while one is open (which
  // stays untouched).
  explicit StatementGuard(Txn& txn);
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;
  ~StatementGuard();

  bool succeeded = false;

 private:
  Txn* txn_;
};

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_TXN_H_
