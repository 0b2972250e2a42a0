// UPDATE and DELETE outside a transaction.
//
// The SET items are checked once, before any row is read. Each attempt
// begins a transaction and reads the target rows in batches through the
// table's access path at the transaction's snapshot (an equality lookup on
// a column reads the newest committed state), staging each batch's changes
// as it goes, so the statement holds one batch of rows at a time and its
// staged changes stay within the transaction's staging budget. A row the
// transaction does not see is skipped and not counted. Only a Conflict from
// the commit is retried, with a fresh transaction, for three seconds.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/dispatch.h"
#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/planner.h"
#include "sql/values.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

// The resolved target of UPDATE or DELETE: the table and its conjuncts.
struct Target {
  std::vector<TableCtx> tables;
  std::vector<RExpr> conjuncts;
};

Target resolve_target(const db::Db& db, const std::string& table,
                      const std::optional<ast::Expr>& where) {
  std::optional<schema::TableSchema> schema = db.table_schema(table);
  if (!schema) throw Error::with_text(ErrorKind::TableNotFound, table);
  Target target;
  target.tables.push_back(TableCtx{std::move(*schema), table});
  if (where) collect_conjuncts(resolve_expr(target.tables, *where), target.conjuncts);
  return target;
}

// Runs `attempt` (which stages into the transaction it is given and returns
// the count) and commits, retrying on a commit Conflict within the budget.
template <typename Attempt>
QueryOutput autocommit(const db::Db& db, Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kRetryBudget;
  for (uint32_t n = 0;; ++n) {
    db::Txn txn = db.begin();
    const uint64_t count = attempt(txn);
    try {
      std::move(txn).commit();
      return QueryOutput{QueryOutput::Affected{count}};
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::Conflict || std::chrono::steady_clock::now() >= deadline) throw;
    }
    backoff_before_retry(n);
  }
}

// Calls `visit(id, record)` for every target row, batch by batch at the
// transaction's snapshot.
template <typename Visit>
void for_each_target(const db::Db& db, const db::Txn& txn, const Target& target, Visit&& visit) {
  const TableCtx& table = target.tables[0];
  const planner::AccessPath path = planner::table_driver_at(table, 0, target.conjuncts);
  const size_t batch_rows = rows_per_batch(db);
  std::vector<db::RecordRow> batch;
  std::string cursor;
  bool first = true;
  for (;;) {
    driven_batch(db, txn.snapshot(), table, path.driver,
                 first ? std::nullopt : std::optional<std::string_view>(cursor), batch_rows, batch);
    if (batch.empty()) return;
    first = false;
    cursor = batch.back().first;
    for (db::RecordRow& row : batch) {
      const db::Record* slots[1] = {&row.second};
      if (!eval_all(RowView(slots), target.conjuncts)) continue;
      visit(row.first, row.second);
    }
  }
}

}  // namespace

std::vector<SetItem> check_set_items(const schema::TableSchema& schema, const std::string& table,
                                     const std::vector<ast::Assignment>& assignments) {
  std::vector<SetItem> items;
  for (const ast::Assignment& a : assignments) {
    if (a.column == "id" && schema.has_implicit_id()) fail("the primary key cannot be updated");
    const schema::Column* column = schema.column(a.column);
    if (column == nullptr) fail("unknown column '" + a.column + "' in table '" + table + "'");
    if (column->identity) {
      throw Error::invalid_argument("identity column '" + column->name + "' cannot be updated");
    }
    if (const auto* lit = std::get_if<ast::Literal>(&a.value.v)) {
      items.push_back(SetItem{column, values::literal_to_value(*lit, column->type, column->name),
                              std::nullopt});
      continue;
    }
    const auto& arith = std::get<ast::SetValue::Arith>(a.value.v);
    if (arith.source != a.column) {
      fail("SET arithmetic must update a column from itself: use " + a.column + " = " + a.column +
           " <op> value");
    }
    if (column->type != ColumnType::Int64 && column->type != ColumnType::Float64) {
      fail("arithmetic requires a numeric column; '" + a.column + "' is " +
           std::string(column_type_name(column->type)));
    }
    items.push_back(SetItem{column, values::literal_to_value(arith.operand, column->type, column->name),
                            arith.op});
  }
  return items;
}


Value arithmetic_value(const Value& stored, const Value& operand, ast::ArithOp op,
                       std::string_view column) {
  if (stored.is_null() || operand.is_null()) return Value::null();
  const std::string quoted = "'" + std::string(column) + "'";
  if (stored.tag() == Value::Tag::Int64 && operand.tag() == Value::Tag::Int64) {
    const int64_t a = stored.as_int64();
    const int64_t b = operand.as_int64();
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case ast::ArithOp::Add: overflow = __builtin_add_overflow(a, b, &r); break;
      case ast::ArithOp::Sub: overflow = __builtin_sub_overflow(a, b, &r); break;
      case ast::ArithOp::Mul: overflow = __builtin_mul_overflow(a, b, &r); break;
      case ast::ArithOp::Div:
        if (b == 0) fail("division by zero while updating " + quoted);
        if (a == INT64_MIN && b == -1) {
          overflow = true;
        } else {
          r = a / b;
        }
        break;
    }
    if (overflow) fail("int64 overflow while updating " + quoted);
    return Value::int64(r);
  }
  if (stored.tag() == Value::Tag::Float64 && operand.tag() == Value::Tag::Float64) {
    const double a = stored.as_float64();
    const double b = operand.as_float64();
    double r = 0;
    switch (op) {
      case ast::ArithOp::Add: r = a + b; break;
      case ast::ArithOp::Sub: r = a - b; break;
      case ast::ArithOp::Mul: r = a * b; break;
      case ast::ArithOp::Div:
        if (b == 0.0) fail("division by zero while updating " + quoted);
        r = a / b;
        break;
    }
    if (!std::isfinite(r)) fail("float64 overflow while updating " + quoted);
    return Value::float64(r);
  }
  fail("arithmetic requires matching numeric values for " + quoted);
}

QueryOutput exec_update(const db::Db& db, const ast::Statement::Update& update) {
  std::optional<schema::TableSchema> schema = db.table_schema(update.table);
  if (!schema) throw Error::with_text(ErrorKind::TableNotFound, update.table);
  const std::vector<SetItem> items = check_set_items(*schema, update.table, update.assignments);
  const Target target = resolve_target(db, update.table, update.where_clause);

  return autocommit(db, [&](db::Txn& txn) {
    uint64_t count = 0;
    for_each_target(db, txn, target, [&](const std::string& id, const db::Record& row) {
      db::Record patch;
      for (const SetItem& item : items) {
        Value value;
        if (item.op) {
          // A column the stored record lacks (added after it was written)
          // reads as Null.
          auto it = row.find(item.column->name);
          const Value& stored = it == row.end() ? null_value() : it->second;
          value = arithmetic_value(stored, item.value, *item.op, item.column->name);
        } else {
          value = item.value;
        }
        patch.insert_or_assign(item.column->name, std::move(value));
      }
      try {
        txn.update(update.table, id, std::move(patch));
      } catch (const Error& e) {
        if (e.kind() == ErrorKind::RecordNotFound) return;
        throw;
      }
      ++count;
    });
    return count;
  });
}

QueryOutput exec_delete(const db::Db& db, const ast::Statement::Delete& del) {
  const Target target = resolve_target(db, del.table, del.where_clause);
  return autocommit(db, [&](db::Txn& txn) {
    uint64_t count = 0;
    for_each_target(db, txn, target, [&](const std::string& id, const db::Record&) {
      if (txn.delete_record(del.table, id)) ++count;
    });
    return count;
  });
}

}  // namespace vorlakdb::sql::exec
