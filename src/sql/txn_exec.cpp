// SQL statements inside a transaction: the savepoint around each write
// statement, the dispatch, the merged read of a table as the transaction
// sees it, and the SELECT, UPDATE and DELETE executors of the subset.
#include "sql/txn_exec.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/bind.h"
#include "sql/budget.h"
#include "sql/compare.h"
#include "sql/dispatch.h"
#include "sql/exec.h"
#include "sql/parse_cache.h"
#include "sql/resolve.h"
#include "sql/rows.h"
#include "sql/sort.h"
#include "sql/values.h"
#include "txn/reads.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

// ---------------------------------------------------------------------------
// The table as the transaction sees it

// The staged operations of one table in ascending id order. An ordered
// list is walked where it lies; a hash map is first laid out as sorted
// references, whose memory is charged to the statement.
class StagedCursor {
 public:
  StagedCursor(const db::StagedTable* staged, QueryBudget& budget) {
    if (staged == nullptr) return;
    if (!staged->operations.is_general()) {
      ordered_ = &staged->operations.ordered();
      return;
    }
    const auto& general = *staged->operations.general();
    budget.charge(uint64_t{sizeof(Ref)} * general.size());
    sorted_.reserve(general.size());
    for (const auto& [id, op] : general) sorted_.emplace_back(std::string_view(id), &op);
    std::sort(sorted_.begin(), sorted_.end(),
              [](const Ref& a, const Ref& b) { return a.first < b.first; });
  }

  bool done() const { return i_ >= (ordered_ != nullptr ? ordered_->size() : sorted_.size()); }
  std::string_view id() const {
    return ordered_ != nullptr ? std::string_view((*ordered_)[i_].first) : sorted_[i_].first;
  }
  const db::StagedOperation& op() const {
    return ordered_ != nullptr ? (*ordered_)[i_].second : *sorted_[i_].second;
  }
  void next() { ++i_; }

 private:
  using Ref = std::pair<std::string_view, const db::StagedOperation*>;
  const db::StagedOperations::OrderedList* ordered_ = nullptr;
  std::vector<Ref> sorted_;
  size_t i_ = 0;
};

// Rows per snapshot batch: min(max(query_working_bytes >> 10, 1),
// max(scan_batch_rows, 1)).
uint64_t txn_batch_rows(const db::Txn& txn) {
  const auto& memory = txn.db()->options.memory;
  return std::min<uint64_t>(std::max<uint64_t>(memory.query_working_bytes >> 10, 1),
                            std::max<uint64_t>(memory.scan_batch_rows, 1));
}

// Calls `visit(id, record)` for every record of `table` as the transaction
// sees it, in ascending id order: the snapshot's records read batch by
// batch at the transaction's version, with the staged puts and deletes
// merged in. The record is borrowed for the call. The table must be cached
// in the transaction, and its staging must not change during the walk.
template <typename Visit>
void for_each_visible(db::Txn& txn, std::string_view table, QueryBudget& budget, Visit&& visit) {
  db::ensure_open(*txn.db());
  const db::StagedTable* staged = txn.staged_table(table);
  const bool implicit_id = staged != nullptr && staged->schema.has_implicit_id();
  StagedCursor cursor(staged, budget);

  db::Record scratch;
  auto visit_staged = [&] {
    const db::StagedOperation& op = cursor.op();
    if (op.is_put()) {
      op.read_into(implicit_id ? std::optional<std::string_view>(cursor.id()) : std::nullopt, scratch);
      visit(cursor.id(), std::as_const(scratch));
    }
    cursor.next();
  };

  const uint64_t batch_rows = txn_batch_rows(txn);
  const uint64_t version = txn.snapshot().version();
  std::vector<db::RecordRow> batch;
  std::string after;
  bool first = true;
  for (;;) {
    db::reads::shared_scan_batch_into(*txn.db(), table, version,
                                      first ? std::nullopt : std::optional<std::string_view>(after),
                                      batch_rows, batch);
    if (batch.empty()) break;
    first = false;
    for (const db::RecordRow& row : batch) {
      while (!cursor.done() && cursor.id() < row.first) visit_staged();
      if (!cursor.done() && cursor.id() == row.first) {
        // Replaced or deleted by the transaction.
        visit_staged();
        continue;
      }
      visit(std::string_view(row.first), row.second);
    }
    after = batch.back().first;
  }
  while (!cursor.done()) visit_staged();
}

// The one table of a statement, with its WHERE resolved into conjuncts.
struct Target {
  std::vector<TableCtx> tables;
  std::vector<RExpr> conjuncts;
};

Target resolve_target(const schema::TableSchema& schema, std::string label,
                      const std::optional<ast::Expr>& where) {
  Target target;
  target.tables.push_back(TableCtx{schema, std::move(label)});
  if (where) collect_conjuncts(resolve_expr(target.tables, *where), target.conjuncts);
  return target;
}

bool matches(const db::Record& record, const std::vector<RExpr>& conjuncts) {
  const db::Record* slots[1] = {&record};
  return eval_all(RowView(slots), conjuncts);
}

// ---------------------------------------------------------------------------
// SELECT

bool plain_single_table(const ast::SelectStmt& select) {
  if (!select.joins.empty() || !select.group_by.empty() || select.having) return false;
  for (const ast::SelectItem& item : select.items) {
    if (std::holds_alternative<ast::SelectItem::Aggregate>(item.v)) return false;
  }
  return true;
}

QueryOutput txn_select(db::Txn& txn, const ast::SelectStmt& select) {
  if (!plain_single_table(select)) {
    fail("transactional SELECT currently supports one table without aggregates");
  }
  const Target target =
      resolve_target(txn.schema(select.from.name), select.from.alias.value_or(select.from.name),
                     select.where_clause);

  // ORDER BY and the select list are resolved now, so that only the values
  // they need are held; their errors are raised where the statement's order
  // of checks puts them: ORDER BY after the scan, the list after sorting.
  std::exception_ptr order_error;
  std::exception_ptr items_error;
  std::vector<SortKey> keys;
  Projection projection;
  try {
    keys = resolve_sort_keys(select.order_by, target.tables);
  } catch (const Error&) {
    order_error = std::current_exception();
  }
  try {
    projection = projection_plan(target.tables, select.items);
  } catch (const Error&) {
    items_error = std::current_exception();
  }
  const bool hold = !order_error && !items_error;

  const Window window = select_window(select);
  const uint64_t keep = window.keep();
  const std::vector<sort::SortSpec> specs = sort_specs(keys);
  auto before = [&](const sort::SortedOutputRow& a, const sort::SortedOutputRow& b) {
    for (size_t i = 0; i < specs.size(); ++i) {
      std::weak_ordering c = values::sort_cmp(a.keys[i], b.keys[i], specs[i].collation);
      if (c == 0) continue;
      return specs[i].descending ? c > 0 : c < 0;
    }
    return a.seq < b.seq;
  };

  // The rows held here are the caller's result (or candidates for it, at
  // most twice the window with ORDER BY and LIMIT), as in autocommit: they
  // are not charged. Only the walk's own working memory is.
  QueryBudget budget(*txn.db(), "the transactional SELECT");
  std::vector<sort::SortedOutputRow> held;
  // Drops every held row past the best `keep`, in output order.
  auto prune = [&] {
    std::sort(held.begin(), held.end(), before);
    held.resize(keep);
  };

  uint64_t matched = 0;
  for_each_visible(txn, select.from.name, budget, [&](std::string_view, const db::Record& record) {
    if (!matches(record, target.conjuncts)) return;
    const uint64_t n = matched++;
    // Without ORDER BY the records arrive in output order: only those
    // inside the window are kept.
    if (!hold || keep == 0 || (keys.empty() && (n < window.offset || n >= keep))) return;
    const db::Record* slots[1] = {&record};
    sort::SortedOutputRow row{sort_key_values(keys, RowView(slots)),
                              project_row(RowView(slots), projection.sources), n};
    held.push_back(std::move(row));
    if (!keys.empty() && keep <= held.size() / 2) prune();
  });

  if (order_error) std::rethrow_exception(order_error);
  if (!keys.empty()) {
    if (held.size() > keep) {
      prune();
    } else {
      std::sort(held.begin(), held.end(), before);
    }
  }
  if (items_error) std::rethrow_exception(items_error);

  // Without ORDER BY the window was applied while reading.
  const size_t skip = keys.empty() ? 0 : static_cast<size_t>(std::min<uint64_t>(window.offset, held.size()));
  std::vector<std::vector<Value>> rows;
  rows.reserve(held.size() - skip);
  for (size_t i = skip; i < held.size(); ++i) rows.push_back(std::move(held[i].values));
  return QueryOutput{QueryOutput::Rows{std::move(projection.names), std::move(rows)}};
}

// ---------------------------------------------------------------------------
// UPDATE

// A record UPDATE will change: its id and, per SET item, the value the
// item's arithmetic starts from (nothing for a literal item, or when the
// record lacks the column: it reads as NULL).
struct UpdateMatch {
  std::string id;
  std::vector<std::optional<Value>> current;
};

uint64_t update_match_bytes(const UpdateMatch& match) {
  uint64_t bytes = 64 + match.id.capacity() + 40 * match.current.capacity();
  for (const std::optional<Value>& v : match.current) {
    if (v) bytes += value_heap_bytes(*v);
  }
  return bytes;
}

QueryOutput txn_update(db::Txn& txn, const ast::Statement::Update& update) {
  // A copy: the cached schema stays put, but staging below may not touch it.
  const schema::TableSchema schema = txn.schema(update.table);
  const std::vector<SetItem> items = check_set_items(schema, update.table, update.assignments);
  const Target target = resolve_target(schema, update.table, update.where_clause);
  bool arithmetic = false;
  for (const SetItem& item : items) arithmetic = arithmetic || item.op.has_value();

  QueryBudget budget(*txn.db(), "the UPDATE");
  std::vector<UpdateMatch> matched;
  for_each_visible(txn, update.table, budget, [&](std::string_view id, const db::Record& record) {
    if (!matches(record, target.conjuncts)) return;
    UpdateMatch match{std::string(id), {}};
    if (arithmetic) {
      match.current.reserve(items.size());
      for (const SetItem& item : items) {
        std::optional<Value> current;
        if (item.op) {
          auto it = record.find(item.column->name);
          if (it != record.end()) current = it->second;
        }
        match.current.push_back(std::move(current));
      }
    }
    budget.charge(update_match_bytes(match));
    matched.push_back(std::move(match));
  });

  uint64_t count = 0;
  for (UpdateMatch& match : matched) {
    db::Record patch;
    for (size_t i = 0; i < items.size(); ++i) {
      const SetItem& item = items[i];
      if (!item.op) {
        patch.insert_or_assign(item.column->name, item.value);
        continue;
      }
      // A record stored before its column was added holds no value for it:
      // it reads as NULL, as everywhere else.
      const std::optional<Value>& current = match.current[i];
      patch.insert_or_assign(item.column->name,
                             arithmetic_value(current ? *current : Value::null(), item.value, *item.op,
                                              item.column->name));
    }
    txn.update(update.table, match.id, std::move(patch));
    ++count;
  }
  return QueryOutput{QueryOutput::Affected{count}};
}

// ---------------------------------------------------------------------------
// DELETE

QueryOutput txn_delete(db::Txn& txn, const ast::Statement::Delete& del) {
  const Target target = resolve_target(txn.schema(del.table), del.table, del.where_clause);
  QueryBudget budget(*txn.db(), "the DELETE");
  std::vector<std::string> ids;
  for_each_visible(txn, del.table, budget, [&](std::string_view id, const db::Record& record) {
    if (!matches(record, target.conjuncts)) return;
    std::string kept(id);
    budget.charge(32 + kept.capacity());
    ids.push_back(std::move(kept));
  });
  uint64_t count = 0;
  for (const std::string& id : ids) {
    if (txn.delete_record(del.table, id)) ++count;
  }
  return QueryOutput{QueryOutput::Affected{count}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

QueryOutput execute_txn_positional(db::Txn& txn, std::string_view sql,
                                   std::span<const Value> params) {
  const int64_t now = current_timestamp_micros();
  const std::shared_ptr<const ast::Statement> shared = parser::parse_shared(sql);
  if (const auto* insert = std::get_if<ast::Statement::Insert>(&shared->v)) {
    // Run from the shared tree: no copy to bind.
    check_insert_parameters(*insert, params);
    db::StatementGuard guard(txn);
    if (insert->on_conflict_do_nothing) fail("ON CONFLICT DO NOTHING is currently autocommit-only");
    QueryOutput output = exec_insert_txn_positional(txn, *insert, params, now, false);
    guard.succeeded = true;
    return output;
  }
  ast::Statement statement = *shared;
  bind_statement(statement, SqlParams::positional(SqlParams::Positional(params.begin(), params.end())),
                 now);
  return execute_txn_statement(txn, std::move(statement), now);
}

QueryOutput execute_txn_statement(db::Txn& txn, ast::Statement statement, int64_t now) {
  using Kind = ast::Statement::Kind;
  const Kind kind = statement.kind();
  if (kind != Kind::Insert && kind != Kind::Update && kind != Kind::Delete) {
    return execute_txn_statement_inner(txn, std::move(statement), now);
  }
  // Closing the guard without success, also when an exception unwinds
  // through it, puts the transaction back as it was here.
  db::StatementGuard guard(txn);
  QueryOutput output = execute_txn_statement_inner(txn, std::move(statement), now);
  guard.succeeded = true;
  return output;
}

QueryOutput execute_txn_statement_inner(db::Txn& txn, ast::Statement statement, int64_t now) {
  using Kind = ast::Statement::Kind;
  switch (statement.kind()) {
    case Kind::Select:
      return txn_select(txn, *std::get<ast::Statement::Select>(statement.v).body);
    case Kind::Insert: {
      const auto& insert = std::get<ast::Statement::Insert>(statement.v);
      if (insert.on_conflict_do_nothing) fail("ON CONFLICT DO NOTHING is currently autocommit-only");
      return exec_insert_txn_with_conflicts(txn, insert.table, insert.columns, insert.rows,
                                            insert.returning, now, false);
    }
    case Kind::Update: return txn_update(txn, std::get<ast::Statement::Update>(statement.v));
    case Kind::Delete: return txn_delete(txn, std::get<ast::Statement::Delete>(statement.v));
    case Kind::Explain: fail("EXPLAIN is not available inside a transaction");
    case Kind::CreateTable:
    case Kind::CreateIndex:
    case Kind::DropTable:
    case Kind::DropIndex:
    case Kind::AddColumn:
    case Kind::DropColumn:
    case Kind::RenameTable:
    case Kind::RenameColumn:
      fail("DDL is not allowed inside a transaction; create the schema before BEGIN");
  }
  fail("unknown statement kind");
}

}  // namespace vorlakdb::sql::exec
