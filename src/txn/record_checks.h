// The checks behind a transaction's validating writes: whether one value may
// be stored in one column (`check_value`), and how a caller's column map
// becomes the complete map stored for a new record (`normalize_record`).
// `Txn::insert_record` and `Txn::update` (declared in txn.h) are written in
// record_checks.cpp beside them.
//
// Values match column types one to one, without conversion; Null is
// accepted by nullable columns of any type. A Float64 zero of either sign is
// stored as +0.0.
//
// Ids: an insert takes a restored id (salvage), an explicit text "id" (for
// tables without an "id" column), or a generated ULID. Generated ids come
// from the database's last-ULID slot and strictly increase per open
// database, also within one millisecond, across threads, and across a clock
// that steps back; ids handed out are never returned, so they and identity
// values may have gaps. The last-ULID mutex is never held with another lock.
//
// Identity values are assigned at staging under the state write lock, which
// the insert holds for one map update while counting itself among the
// commits in flight.
//
// Every refusal is a SchemaViolation, InvalidArgument, Corrupt, DuplicateId,
// RecordNotFound, TableNotFound or MemoryLimit error with a fixed text;
// on failure nothing is staged (the id slot and identity sequence may have
// moved on).
#ifndef VORLAKDB_TXN_RECORD_CHECKS_H_
#define VORLAKDB_TXN_RECORD_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/payload.h"
#include "schema/schema.h"
#include "value/value.h"

namespace vorlakdb::db {

// Throws SchemaViolation when `value` may not be stored in `column`: Null in
// a NOT NULL column; a kind that is not the column's type; NaN; text over
// the varchar limit (in characters) or outside the enum values; a vector
// with non-finite components or of the wrong dimension; a time outside one
// day.
void check_value(const schema::Column& column, const Value& value);

// What completing a new record needs from a table's columns, worked out
// once (per table and transaction, see `StagedTable::insert_plan`) rather
// than on every insert: the columns in name order, whether "id" names a
// column, and every default that does not change between inserts, already
// converted to a value. A plan describes the columns it was built from and
// must only be used with exactly those; it holds no reference to them, so a
// schema that changes needs a new plan. Copyable.
class InsertPlan {
 public:
  explicit InsertPlan(std::span<const schema::Column> columns);

  size_t column_count() const { return by_name_.size(); }
  // Whether a column is named "id" (otherwise "id" is the implicit id).
  bool has_id_column() const { return has_id_column_; }
  // The default of column `i` when every insert gets the same one.
  const std::optional<Value>& fixed_default(size_t i) const { return defaults_[i]; }

 private:
  friend Record normalize_record(const InsertPlan& plan, std::span<const schema::Column> columns,
                                 Record record);

  // Column indexes in the bytewise order of their names (a `Record`'s order).
  std::vector<uint32_t> by_name_;
  // Per column, its default when every insert gets the same one. Nothing
  // for DEFAULT CURRENT_TIMESTAMP, which reads the clock at each insert, and
  // for a default that cannot be converted: its error is raised by the
  // insert that needs it, in column order, as it would be without a plan.
  std::vector<std::optional<Value>> defaults_;
  // How many columns have nothing in `defaults_`.
  size_t computed_defaults_ = 0;
  bool has_id_column_ = false;
};

// Completes the map of a new record: drops an implicit "id", refuses keys
// that name no column, checks every given value (a Float64 zero becomes
// +0.0), fills every missing column with its default (a Null default of a
// NOT NULL column is refused). The result holds exactly one entry per column.
Record normalize_record(std::span<const schema::Column> columns, Record record);
// The same with a plan built from `columns`.
Record normalize_record(const InsertPlan& plan, std::span<const schema::Column> columns,
                        Record record);
// `normalize_record` for a record held by schema position: `values[i]` is
// the value of `columns[i]` where `given[i]`; every other entry receives
// the column's default. Checks and refusals as `normalize_record`, in column
// order (there is no unknown key to refuse).
void normalize_values(const InsertPlan& plan, std::span<const schema::Column> columns,
                      std::span<Value> values, std::span<const uint8_t> given);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_RECORD_CHECKS_H_
