// INSERT: the rows of one statement staged in a transaction, and the
// statement's output (ids, identity values or RETURNING rows).
//
// With ON CONFLICT DO NOTHING every row is staged under its own statement
// savepoint and checked against each unique index of the table: against
// the newest committed index entries, and against the rows this statement
// already inserted (a hash set of column and encoded value, a float zero of
// either sign as +0.0). A conflicting row, or one whose id is taken, is
// undone and skipped; the set's memory is charged to the transaction.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "index/secondary_index.h"
#include "sql/bind.h"
#include "sql/exec.h"
#include "sql/txn_exec.h"
#include "sql/values.h"
#include "storage/value_codec.h"
#include "util/error.h"
#include "util/saturating.h"

namespace vorlakdb::db {

// An INSERT's column list and RETURNING list resolved against a staged
// table's schema, before any row is read; kept with the table for the next
// statement with the same lists. Columns are named by their position in
// the schema, which does not change while the table is staged.
struct SqlInsertShape {
  // One target position of the row: the implicit id, or a declared column.
  struct Target {
    bool implicit_id = false;
    size_t position = 0;  // of a column
  };

  // The lists as the statement gives them.
  std::vector<std::string> columns;
  std::vector<std::string> returning_in;

  absl::InlinedVector<Target, 16> targets;
  // The RETURNING columns, "*" expanded.
  std::vector<std::string> returning;
  // The identity column's position, when the table has one.
  std::optional<size_t> identity;
  // Positions of the DEFAULT CURRENT_TIMESTAMP columns.
  absl::InlinedVector<size_t, 4> timestamp_defaults;
};

}  // namespace vorlakdb::db

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

using util::saturating_add;

using Shape = db::SqlInsertShape;
using Target = db::SqlInsertShape::Target;

Shape resolve_shape(const schema::TableSchema& schema, const std::string& table,
                    const std::vector<std::string>& columns, const std::vector<std::string>& returning_in) {
  const bool implicit_id = schema.has_implicit_id();
  Shape shape;
  shape.columns = columns;
  shape.returning_in = returning_in;
  if (columns.empty()) {
    for (size_t p = 0; p < schema.columns.size(); ++p) {
      const schema::Column& c = schema.columns[p];
      if (!c.identity) shape.targets.push_back(Target{false, p});
    }
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& name = columns[i];
      const schema::Column* c = schema.column(name);
      if (c == nullptr && !(implicit_id && name == "id")) {
        fail("unknown column '" + name + "' in table '" + table + "'");
      }
      for (size_t j = 0; j < i; ++j) {
        if (columns[j] == name) fail("column '" + name + "' listed twice");
      }
      const size_t position = c == nullptr ? 0 : static_cast<size_t>(c - schema.columns.data());
      shape.targets.push_back(Target{c == nullptr, position});
    }
  }

  if (returning_in.size() == 1 && returning_in[0] == "*") {
    if (implicit_id) shape.returning.push_back("id");
    for (const schema::Column& c : schema.columns) shape.returning.push_back(c.name);
  } else {
    for (const std::string& name : returning_in) {
      if (schema.column(name) == nullptr && !(implicit_id && name == "id")) {
        fail("unknown RETURNING column '" + name + "' in table '" + table + "'");
      }
      shape.returning.push_back(name);
    }
  }
  if (const schema::Column* identity = schema.identity_column()) {
    shape.identity = static_cast<size_t>(identity - schema.columns.data());
  }
  for (size_t p = 0; p < schema.columns.size(); ++p) {
    if (schema.columns[p].default_current_timestamp) shape.timestamp_defaults.push_back(p);
  }
  return shape;
}

// The rows of a bound statement: every literal holds its value.
class BoundRows {
 public:
  explicit BoundRows(const std::vector<std::vector<ast::Literal>>& rows) : rows_(rows) {}

  const std::vector<std::vector<ast::Literal>>& rows() const { return rows_; }

  Value value(size_t r, size_t i, const schema::Column& column) {
    return values::literal_to_value(rows_[r][i], column.type, column.name);
  }

  // The text of the implicit id at row r, position i.
  std::string_view id(size_t r, size_t i) {
    const ast::Literal& literal = rows_[r][i];
    if (const auto* s = std::get_if<ast::Literal::Str>(&literal.v)) return s->value;
    if (const auto* b = std::get_if<ast::Literal::Bound>(&literal.v);
        b != nullptr && b->value.tag() == Value::Tag::Text) {
      return b->value.as_text();
    }
    fail("id must be a text value");
  }

 private:
  const std::vector<std::vector<ast::Literal>>& rows_;
};

// The rows of a statement left unbound: each ? takes the next parameter and
// CURRENT_TIMESTAMP the statement timestamp, as binding would have put
// them. The caller has checked that there is one parameter per ? and no
// named placeholder; literals are taken in text order.
class ParameterRows {
 public:
  ParameterRows(const std::vector<std::vector<ast::Literal>>& rows, std::span<const Value> params, int64_t now)
      : rows_(rows), params_(params), now_(now) {}

  const std::vector<std::vector<ast::Literal>>& rows() const { return rows_; }

  Value value(size_t r, size_t i, const schema::Column& column) {
    const ast::Literal& literal = rows_[r][i];
    switch (literal.kind()) {
      case ast::Literal::Kind::PositionalParam:
        return values::parameter_to_value(next_parameter(), column.type, column.name);
      case ast::Literal::Kind::CurrentTimestamp:
        return values::parameter_to_value(Value::timestamp(now_), column.type, column.name);
      default:
        return values::literal_to_value(literal, column.type, column.name);
    }
  }

  std::string_view id(size_t r, size_t i) {
    const ast::Literal& literal = rows_[r][i];
    if (const auto* s = std::get_if<ast::Literal::Str>(&literal.v)) return s->value;
    if (literal.kind() == ast::Literal::Kind::PositionalParam) {
      const Value& value = next_parameter();
      if (value.tag() == Value::Tag::Text) return value.as_text();
    }
    fail("id must be a text value");
  }

 private:
  const Value& next_parameter() {
    if (next_ >= params_.size()) fail("a placeholder has no parameter");
    return params_[next_++];
  }

  const std::vector<std::vector<ast::Literal>>& rows_;
  std::span<const Value> params_;
  int64_t now_;
  size_t next_ = 0;
};

// The conflict key of a unique index: the column name, a NUL byte and the
// value's encoding (a float zero of either sign as +0.0).
std::string conflict_key(const std::string& column, const std::string& encoded) {
  std::string key;
  key.reserve(column.size() + 1 + encoded.size());
  key += column;
  key += '\0';
  key += encoded;
  return key;
}

// The checks of one row under ON CONFLICT DO NOTHING, run while the row is
// staged inside its savepoint. Returns the row's keys to remember, or
// throws: UniqueViolation for a conflict, Conflict when the table changed
// since the transaction cached it, Corrupt for a missing index.
std::vector<std::string> guarded_checks(db::Txn& txn, const std::string& table,
                                        const std::string& id,
                                        const absl::flat_hash_set<std::string>& statement_keys) {
  db::StagedTable* staged = txn.staged_table(table);
  const db::StagedOperation* op = staged == nullptr ? nullptr : staged->operations.get(id);
  if (op == nullptr || !op->is_put()) fail("INSERT staged no record");
  std::optional<db::Record> record;  // decoded for the first unique index

  std::vector<std::string> pending;
  auto state = txn.db()->state.read();
  const schema::TableSchema* live = state->catalog.table(table);
  if (live == nullptr || !(*live == staged->schema)) {
    throw Error::with_text(ErrorKind::Conflict, "schema for " + table + " changed during INSERT IGNORE");
  }
  for (const schema::IndexDef& index : staged->schema.indexes) {
    if (!index.unique) continue;
    if (!record) record = op->record();
    auto it = record->find(index.column);
    if (it == record->end() || it->second.is_null()) continue;
    const std::optional<std::string> encoded = db::secondary_indexed_value(it->second);
    std::string key = conflict_key(index.column, *encoded);
    auto sec = state->secondary.find(db::IndexKey{table, index.column});
    if (sec == state->secondary.end()) {
      throw Error::corrupt("unique index " + table + "." + index.column +
                           " is declared by the catalog but not loaded; reopen the database to "
                           "rebuild derived indexes");
    }
    if (statement_keys.contains(key) || !sec->second.ids(*encoded).empty()) {
      throw Error::with_pair(ErrorKind::UniqueViolation, table, index.column);
    }
    pending.push_back(std::move(key));
  }
  return pending;
}

// Stages every row `rows` gives and builds the statement's output.
template <typename Rows>
QueryOutput run_insert(db::Txn& txn, const std::string& table, const std::vector<std::string>& columns,
                       Rows& rows, const std::vector<std::string>& returning_in, int64_t now,
                       bool on_conflict_do_nothing) {
  // The schema the transaction cached at its first use of the table. The
  // statement stages into this table only, so the transaction's list of
  // tables does not grow meanwhile and the reference stays valid.
  const schema::TableSchema& schema = txn.schema(table);
  db::StagedTable& staged_table = *txn.staged_table(table);
  std::shared_ptr<const Shape>& cached = staged_table.sql_insert_shape;
  if (cached == nullptr || cached->columns != columns || cached->returning_in != returning_in) {
    cached = std::make_shared<const Shape>(resolve_shape(schema, table, columns, returning_in));
  }
  // Held here: staging below does not drop the table, but the statement
  // need not rely on that.
  const std::shared_ptr<const Shape> kept = cached;
  const Shape& shape = *kept;
  const size_t width = shape.targets.size();
  const size_t n = schema.columns.size();

  std::vector<std::string> ids;
  std::vector<int64_t> identity_values;
  std::vector<std::vector<Value>> returned;
  const size_t row_count = rows.rows().size();
  ids.reserve(row_count);
  const schema::Column* identity = shape.identity ? &schema.columns[*shape.identity] : nullptr;
  if (identity != nullptr) identity_values.reserve(row_count);
  if (!shape.returning.empty()) returned.reserve(row_count);
  absl::flat_hash_set<std::string> statement_keys;

  // The row by schema position, and which positions it gives.
  absl::InlinedVector<Value, 16> values(n);
  absl::InlinedVector<uint8_t, 16> given(n);

  for (size_t r = 0; r < row_count; ++r) {
    const size_t size = rows.rows()[r].size();
    if (size != width) {
      fail("row has " + std::to_string(size) + " values but table '" + table + "' has " +
           std::to_string(width) + " declared columns");
    }
    // Values are converted in the statement's order, which fixes the order
    // of refusals.
    std::fill(given.begin(), given.end(), uint8_t{0});
    std::optional<std::string_view> given_id;
    for (size_t i = 0; i < width; ++i) {
      const Target& target = shape.targets[i];
      if (target.implicit_id) {
        given_id = rows.id(r, i);
        continue;
      }
      values[target.position] = rows.value(r, i, schema.columns[target.position]);
      given[target.position] = 1;
    }
    for (size_t p : shape.timestamp_defaults) {
      if (!given[p]) {
        values[p] = Value::timestamp(now);
        given[p] = 1;
      }
    }

    std::string id;
    if (!on_conflict_do_nothing) {
      id = txn.insert_values(table, std::span<Value>(values.data(), n), std::span<uint8_t>(given.data(), n),
                             given_id);
    } else {
      std::vector<std::string> pending;
      {
        db::StatementGuard guard(txn);
        try {
          id = txn.insert_values(table, std::span<Value>(values.data(), n), std::span<uint8_t>(given.data(), n),
                                 given_id);
          pending = guarded_checks(txn, table, id, statement_keys);
          uint64_t tracking = 0;
          for (const std::string& key : pending) tracking = saturating_add(tracking, key.size() + 95);
          txn.charge_staged_bytes(tracking,
                                  "INSERT IGNORE uniqueness tracking exceeds transaction memory budget");
          guard.succeeded = true;
        } catch (const Error& e) {
          if (e.kind() == ErrorKind::DuplicateId || e.kind() == ErrorKind::UniqueViolation) continue;
          throw;
        }
      }
      for (std::string& key : pending) statement_keys.insert(std::move(key));
    }

    if (!shape.returning.empty() || identity != nullptr) {
      std::optional<db::Record> staged = txn.get(table, id);
      if (!staged) fail("INSERT staged no record");
      if (identity != nullptr) {
        auto it = staged->find(identity->name);
        if (it != staged->end() && it->second.tag() == Value::Tag::Int64) {
          identity_values.push_back(it->second.as_int64());
        }
      }
      if (!shape.returning.empty()) {
        std::vector<Value> out;
        out.reserve(shape.returning.size());
        for (const std::string& name : shape.returning) {
          auto it = staged->find(name);
          out.push_back(it == staged->end() ? Value() : it->second);
        }
        returned.push_back(std::move(out));
      }
    }
    ids.push_back(std::move(id));
  }

  if (!shape.returning.empty()) return QueryOutput{QueryOutput::Rows{shape.returning, std::move(returned)}};
  if (identity == nullptr) return QueryOutput{QueryOutput::Inserted{std::move(ids)}};
  return QueryOutput{QueryOutput::InsertedWithIdentity{
      std::move(ids), QueryOutput::Identity{identity->name, std::move(identity_values)}}};
}

bool has_named_placeholder(const ast::Statement::Insert& insert) {
  for (const std::vector<ast::Literal>& row : insert.rows) {
    for (const ast::Literal& literal : row) {
      if (literal.kind() == ast::Literal::Kind::NamedParam) return true;
    }
  }
  return false;
}

}  // namespace

QueryOutput exec_insert_txn_with_conflicts(db::Txn& txn, const std::string& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::vector<ast::Literal>>& rows,
                                           const std::vector<std::string>& returning_in,
                                           int64_t now, bool on_conflict_do_nothing) {
  BoundRows source(rows);
  return run_insert(txn, table, columns, source, returning_in, now, on_conflict_do_nothing);
}

void check_insert_parameters(const ast::Statement::Insert& insert, std::span<const Value> params) {
  if (has_named_placeholder(insert)) {
    // Binding a copy raises the error of the first named placeholder, or
    // of a positional one missing before it.
    ast::Statement copy;
    copy.v = insert;
    bind_statement(copy, SqlParams::positional(SqlParams::Positional(params.begin(), params.end())), 0);
    fail("named placeholder left unbound");
  }
  size_t placeholders = 0;
  for (const std::vector<ast::Literal>& row : insert.rows) {
    for (const ast::Literal& literal : row) {
      if (literal.kind() == ast::Literal::Kind::PositionalParam) ++placeholders;
    }
  }
  check_positional_count(placeholders, params.size());
}

QueryOutput exec_insert_txn_positional(db::Txn& txn, const ast::Statement::Insert& insert,
                                       std::span<const Value> params, int64_t now,
                                       bool on_conflict_do_nothing) {
  ParameterRows source(insert.rows, params, now);
  return run_insert(txn, insert.table, insert.columns, source, insert.returning, now, on_conflict_do_nothing);
}

}  // namespace vorlakdb::sql::exec
