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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "index/secondary_index.h"
#include "sql/exec.h"
#include "sql/values.h"
#include "storage/value_codec.h"
#include "util/error.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

using util::saturating_add;

// One target position of the row: the implicit id, or a declared column.
struct Target {
  std::string name;
  const schema::Column* column = nullptr;  // null for the implicit id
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

}  // namespace

QueryOutput exec_insert_txn_with_conflicts(db::Txn& txn, const std::string& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::vector<ast::Literal>>& rows,
                                           const std::vector<std::string>& returning_in,
                                           int64_t now, bool on_conflict_do_nothing) {
  // The schema the transaction cached at its first use of the table. The
  // statement stages into this table only, so the transaction's list of
  // tables does not grow meanwhile and the reference stays valid.
  const schema::TableSchema& schema = txn.schema(table);
  const bool implicit_id = schema.has_implicit_id();

  std::vector<Target> targets;
  if (columns.empty()) {
    for (const schema::Column& c : schema.columns) {
      if (!c.identity) targets.push_back(Target{c.name, &c});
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
      targets.push_back(Target{name, c});
    }
  }

  std::vector<std::string> returning;
  if (returning_in.size() == 1 && returning_in[0] == "*") {
    if (implicit_id) returning.push_back("id");
    for (const schema::Column& c : schema.columns) returning.push_back(c.name);
  } else {
    for (const std::string& name : returning_in) {
      if (schema.column(name) == nullptr && !(implicit_id && name == "id")) {
        fail("unknown RETURNING column '" + name + "' in table '" + table + "'");
      }
      returning.push_back(name);
    }
  }
  const schema::Column* identity = schema.identity_column();
  std::vector<const schema::Column*> timestamp_defaults;
  for (const schema::Column& c : schema.columns) {
    if (c.default_current_timestamp) timestamp_defaults.push_back(&c);
  }

  std::vector<std::string> ids;
  std::vector<int64_t> identity_values;
  std::vector<std::vector<Value>> returned;
  ids.reserve(rows.size());
  if (identity != nullptr) identity_values.reserve(rows.size());
  if (!returning.empty()) returned.reserve(rows.size());
  absl::flat_hash_set<std::string> statement_keys;

  // The targets in name order (a record's order); names are distinct.
  std::vector<uint32_t> by_name(targets.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    return db::column_name_less(targets[a].name, targets[b].name);
  });
  absl::InlinedVector<Value, 16> converted;
  converted.reserve(targets.size());

  for (const std::vector<ast::Literal>& row : rows) {
    if (row.size() != targets.size()) {
      fail("row has " + std::to_string(row.size()) + " values but table '" + table + "' has " +
           std::to_string(targets.size()) + " declared columns");
    }
    // Values are converted in the statement's order, which fixes the order
    // of refusals, and laid out in name order.
    converted.clear();
    for (size_t i = 0; i < targets.size(); ++i) {
      const Target& target = targets[i];
      const ast::Literal& literal = row[i];
      if (target.column == nullptr) {
        if (const auto* s = std::get_if<ast::Literal::Str>(&literal.v)) {
          converted.push_back(Value::text(s->value));
        } else if (const auto* b = std::get_if<ast::Literal::Bound>(&literal.v);
                   b != nullptr && b->value.tag() == Value::Tag::Text) {
          converted.push_back(b->value);
        } else {
          fail("id must be a text value");
        }
        continue;
      }
      converted.push_back(values::literal_to_value(literal, target.column->type, target.name));
    }
    db::Record record;
    record.reserve(targets.size() + timestamp_defaults.size());
    for (uint32_t k : by_name) {
      record.append_in_order(db::Record::value_type(targets[k].name, std::move(converted[k])));
    }
    for (const schema::Column* c : timestamp_defaults) {
      if (!record.contains(c->name)) record.insert_or_assign(c->name, Value::timestamp(now));
    }

    std::string id;
    if (!on_conflict_do_nothing) {
      id = txn.insert_record(table, std::move(record));
    } else {
      std::vector<std::string> pending;
      {
        db::StatementGuard guard(txn);
        try {
          id = txn.insert_record(table, std::move(record));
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

    if (!returning.empty() || identity != nullptr) {
      std::optional<db::Record> staged = txn.get(table, id);
      if (!staged) fail("INSERT staged no record");
      if (identity != nullptr) {
        auto it = staged->find(identity->name);
        if (it != staged->end() && it->second.tag() == Value::Tag::Int64) {
          identity_values.push_back(it->second.as_int64());
        }
      }
      if (!returning.empty()) {
        std::vector<Value> out;
        out.reserve(returning.size());
        for (const std::string& name : returning) {
          auto it = staged->find(name);
          out.push_back(it == staged->end() ? Value() : it->second);
        }
        returned.push_back(std::move(out));
      }
    }
    ids.push_back(std::move(id));
  }

  if (!returning.empty()) {
    return QueryOutput{QueryOutput::Rows{std::move(returning), std::move(returned)}};
  }
  if (identity == nullptr) return QueryOutput{QueryOutput::Inserted{std::move(ids)}};
  return QueryOutput{QueryOutput::InsertedWithIdentity{
      std::move(ids), QueryOutput::Identity{identity->name, std::move(identity_values)}}};
}

}  // namespace vorlakdb::sql::exec
