/*
 * Turns the names of a parsed SELECT into table indexes and column references. `resolve_query`
 * first checks the table count, then takes the `ResolvedTables` kept in the statement's cache
 * entry when `hold_for` confirms they still match; otherwise `resolve_tables` builds them.
 * Building them looks up each table, rejects duplicate labels, notes the columns read and, for a
 * non-aggregate query, works out the projection in advance. The WHERE clause is resolved on every
 * run, split by `collect_conjuncts`, and each conjunct is routed by `tables_referenced` to one
 * table's filters or to `other_filters`. `resolve_col` reports unknown or ambiguous names as Sql
 * errors, which the read-column notes catch so that the statement fails later instead.
 */
#include "sql/resolve.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/values.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

// Every resolution error thrown through here is of kind Sql; being [[noreturn]] lets callers such
// as `resolve_operand` end with this call and no return value.
[[noreturn]] void fail(std::string message) {
  throw Error::with_text(ErrorKind::Sql, std::move(message));
}

// Folds only 'A' to 'Z'; every other byte, UTF-8 bytes included, compares unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a table of `schema` has a column named `name`, the implicit id
// included.
bool table_has(const schema::TableSchema& schema, std::string_view name) {
  return schema.column(name) != nullptr || is_implicit_id(schema, name);
}

// Notes the column `column` names in `read` (one list per table); false
// when it names no column of the tables (the name is an output alias, or
// the statement fails later).
bool note_column(const std::vector<TableCtx>& tables, const ast::ColumnRef& column,
                 std::vector<std::vector<std::string>>& read) {
  // `resolve_col` throws on an unknown or ambiguous name; catching it here gives false, so the
  // caller stops narrowing instead of failing the statement now.
  try {
    ColRef ref = resolve_col(tables, column);
    // `read` is indexed by table index; repeats are allowed here and removed by
    // `note_read_columns` after sorting.
    read[ref.table].push_back(std::move(ref.name));
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool note_operand(const std::vector<TableCtx>& tables, const ast::Operand& operand,
                  std::vector<std::vector<std::string>>& read) {
  // Literals read no column, and an aggregate without an argument reads nothing, so both succeed
  // without noting anything.
  if (const auto* col = std::get_if<ast::ColumnRef>(&operand)) return note_column(tables, *col, read);
  if (const auto* call = std::get_if<ast::AggCall>(&operand)) {
    return !call->arg || note_column(tables, *call->arg, read);
  }
  return true;
}

bool note_expr(const std::vector<TableCtx>& tables, const ast::Expr& expr,
               std::vector<std::vector<std::string>>& read) {
  switch (expr.kind()) {
    case ast::Expr::Kind::Compare: {
      const auto& c = std::get<ast::Expr::Compare>(expr.v);
      return note_operand(tables, c.left, read) && note_operand(tables, c.right, read);
    }
    case ast::Expr::Kind::IsNull:
      return note_column(tables, std::get<ast::Expr::IsNull>(expr.v).column, read);
    case ast::Expr::Kind::InList:
      return note_column(tables, std::get<ast::Expr::InList>(expr.v).column, read);
    case ast::Expr::Kind::And:
      for (const ast::Expr& term : std::get<ast::Expr::And>(expr.v).terms) {
        if (!note_expr(tables, term, read)) return false;
      }
      return true;
    case ast::Expr::Kind::Or:
      for (const ast::Expr& term : std::get<ast::Expr::Or>(expr.v).terms) {
        if (!note_expr(tables, term, read)) return false;
      }
      return true;
    case ast::Expr::Kind::Not: return note_expr(tables, *std::get<ast::Expr::Not>(expr.v).inner, read);
  }
  // Reached only for a kind outside the switch; false leaves every table read whole.
  return false;
}

// Whether `column` is unqualified and names an alias of `select`'s list (an
// ORDER BY key may sort by an output column so named).
bool names_alias(const ast::SelectStmt& select, const ast::ColumnRef& column) {
  // A qualified name refers to a table column, never to an output alias.
  if (column.table) return false;
  for (const ast::SelectItem& item : select.items) {
    const std::optional<std::string>* alias = nullptr;
    if (const auto* col = std::get_if<ast::SelectItem::Column>(&item.v)) alias = &col->alias;
    if (const auto* agg = std::get_if<ast::SelectItem::Aggregate>(&item.v)) alias = &agg->alias;
    // True only when the item has an alias that equals the name byte for byte.
    if (alias != nullptr && *alias == column.name) return true;
  }
  return false;
}

// Sets `read_columns` of every table to the columns `select` names in it:
// the SELECT list, WHERE, the join conditions, GROUP BY, HAVING and ORDER
// BY. An ORDER BY key that is no column but an alias of the list reads
// what its item reads, noted with the list. A `*`, or any other name that
// is no column (one that fails later), leaves every table read whole.
void note_read_columns(const ast::SelectStmt& select, std::vector<TableCtx>& tables) {
  // One name list per table index, filled while `all` walks the statement; it is only applied if
  // the walk succeeds.
  std::vector<std::vector<std::string>> read(tables.size());
  auto all = [&] {
    for (const ast::SelectItem& item : select.items) {
      // A star needs every column, so no table is narrowed.
      if (std::holds_alternative<ast::SelectItem::Star>(item.v)) return false;
      if (const auto* col = std::get_if<ast::SelectItem::Column>(&item.v)) {
        if (!note_column(tables, col->column, read)) return false;
      } else if (const auto& call = std::get<ast::SelectItem::Aggregate>(item.v).call; call.arg) {
        if (!note_column(tables, *call.arg, read)) return false;
      }
    }
    if (select.where_clause && !note_expr(tables, *select.where_clause, read)) return false;
    for (const ast::Join& join : select.joins) {
      if (!note_column(tables, join.left, read) || !note_column(tables, join.right, read)) return false;
    }
    for (const ast::ColumnRef& key : select.group_by) {
      if (!note_column(tables, key, read)) return false;
    }
    if (select.having && !note_expr(tables, *select.having, read)) return false;
    for (const ast::OrderKey& key : select.order_by) {
      // Example: `ORDER BY total`, where `total` aliases `SUM(x)`. `note_column` fails,
      // `names_alias` succeeds, and `x` was already noted from the SELECT list.
      if (!note_column(tables, key.column, read) && !names_alias(select, key.column)) return false;
    }
    return true;
  };
  // On any failure, every `read_columns` stays empty, meaning the table is read whole; the partial
  // lists gathered so far are dropped.
  if (!all()) return;
  for (size_t t = 0; t < tables.size(); ++t) {
    std::vector<std::string>& names = read[t];
    // Sorting and then `unique` leaves each name once, in name order; for example {"b","a","b"}
    // becomes {"a","b"}.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    tables[t].read_columns = std::move(names);
  }
}

}  // namespace

bool RExpr::And::operator==(const And& other) const { return terms == other.terms; }
bool RExpr::Or::operator==(const Or& other) const { return terms == other.terms; }
// Compares the boxed inner expressions by value, not the boxes themselves.
bool RExpr::Not::operator==(const Not& other) const { return *inner == *other.inner; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal lengths can be rejected before the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_implicit_id(const schema::TableSchema& schema, std::string_view column) {
  // Only the lower-case spelling matches, so "ID" is never the implicit id.
  return column == "id" && schema.has_implicit_id();
}

namespace {

// The tables of `select` looked up in `db`'s catalog, with the columns the
// statement reads of each.
std::shared_ptr<const ResolvedTables> resolve_tables(const db::Db& db, const ast::SelectStmt& select) {
  auto out = std::make_shared<ResolvedTables>();
  // `database` is a weak pointer, so the kept tables do not keep the database alive, yet
  // `hold_for` can still tell whether a later database is the same one.
  out->database = db.shared();
  std::vector<TableCtx>& tables = out->tables;
  // One entry for FROM plus one per JOIN, so table index k belongs to the k-th join.
  tables.reserve(1 + select.joins.size());
  auto add_table = [&](const ast::TableRef& ref) {
    std::optional<schema::TableSchema> schema = db.table_schema(ref.name);
    // An unknown table gets its own error kind, carrying the name as written.
    if (!schema) throw Error::with_text(ErrorKind::TableNotFound, ref.name);
    std::string label = ref.alias ? *ref.alias : ref.name;
    for (const TableCtx& t : tables) {
      // Labels compare ignoring ASCII case, so `FROM t JOIN T` fails. Without an alias the label
      // is the table name, so joining a table to itself needs an alias.
      if (ascii_iequals(t.label, label)) fail("duplicate table alias '" + label + "'");
    }
    tables.push_back(TableCtx{std::move(*schema), std::move(label)});
  };
  add_table(select.from);
  for (const ast::Join& join : select.joins) add_table(join.table);
  // Must run after every table is added, because unqualified names are resolved against the whole
  // list.
  note_read_columns(select, tables);
  // The same test that `resolve_query` uses for `is_aggregate`.
  bool aggregate = !select.group_by.empty() || select.having.has_value();
  for (const ast::SelectItem& item : select.items) {
    if (std::holds_alternative<ast::SelectItem::Aggregate>(item.v)) aggregate = true;
  }
  if (!aggregate) {
    // A list that does not resolve fails where its executor works it out.
    try {
      // On an error, `projection` stays empty and `query_projection` works it out again, throwing
      // at that point.
      out->projection = projection_plan(tables, select.items);
    } catch (const Error&) {
    }
  }
  return out;
}

}  // namespace

bool ResolvedTables::hold_for(const db::Db& db) const {
  const std::shared_ptr<db::Shared>& shared = db.shared();
  // Neither pointer ordering before the other means both share one control block, i.e. the same
  // `Shared`. A reopened database has a new one and fails here.
  if (database.owner_before(shared) || shared.owner_before(database)) return false;
  // The read lock stays held while the loop runs and is released when `state` goes out of scope.
  auto state = shared->state.read();
  for (const TableCtx& t : tables) {
    const schema::TableSchema* live = state->catalog.table(t.schema.name);
    // Looked up by schema name, not by label; a dropped table or any schema difference means
    // resolving again.
    if (live == nullptr || !(*live == t.schema)) return false;
  }
  return true;
}

ResolvedQuery resolve_query(const db::Db& db, const ast::SelectStmt& select,
                            const parser::CachedStatement* cached) {
  const size_t count = 1 + select.joins.size();
  // Checked before any lookup; for example, 64 joins make 65 tables and fail.
  if (count > kMaxJoinedTables) {
    fail("too many tables in one statement: " + std::to_string(count) + " (at most " +
         std::to_string(kMaxJoinedTables) + ")");
  }
  std::shared_ptr<const ResolvedTables> resolved;
  if (cached != nullptr) {
    resolved = cached->resolution();
    // A stale entry is discarded, resolved afresh below and stored in its place.
    if (resolved && !resolved->hold_for(db)) resolved.reset();
  }
  if (!resolved) {
    resolved = resolve_tables(db, select);
    if (cached != nullptr) cached->set_resolution(resolved);
  }
  // The query's `tables` reference points into the vector owned by `resolved`, which the query
  // keeps alive from here on.
  ResolvedQuery query(std::move(resolved));

  const size_t n = query.tables.size();
  query.table_filters.resize(n);

  // Tables an outer join may extend with NULLs keep their conjuncts for
  // after the join.
  std::vector<bool> nullable(n, false);
  for (size_t k = 0; k < select.joins.size(); ++k) {
    // LEFT JOIN k adds table k+1, whose columns may be NULL-extended.
    if (select.joins[k].kind == ast::JoinKind::Left) nullable[k + 1] = true;
    if (select.joins[k].kind == ast::JoinKind::Right) {
      // A RIGHT JOIN may NULL-extend everything joined so far; for example, in `FROM a JOIN b
      // RIGHT JOIN c` (k=1), both a and b are marked.
      for (size_t j = 0; j <= k; ++j) nullable[j] = true;
    }
  }

  if (select.where_clause) {
    std::vector<RExpr> conjuncts;
    // Resolved on every run, since its constants hold the values bound to placeholders.
    collect_conjuncts(resolve_expr(query.tables, *select.where_clause), conjuncts);
    std::vector<uint32_t> referenced;
    for (RExpr& conjunct : conjuncts) {
      referenced.clear();
      tables_referenced(conjunct, referenced);
      std::sort(referenced.begin(), referenced.end());
      // Removing repeats makes `a.x = a.y` count as one table.
      referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
      // A conjunct of constants only references no table and goes to `other_filters`, as does any
      // conjunct on a nullable table.
      if (referenced.size() == 1 && !nullable[referenced[0]]) {
        query.table_filters[referenced[0]].push_back(std::move(conjunct));
      } else {
        query.other_filters.push_back(std::move(conjunct));
      }
    }
  }

  query.is_aggregate = !select.group_by.empty() || select.having.has_value();
  for (const ast::SelectItem& item : select.items) {
    if (std::holds_alternative<ast::SelectItem::Aggregate>(item.v)) query.is_aggregate = true;
  }
  return query;
}

const Projection& query_projection(const ResolvedQuery& query, const std::vector<ast::SelectItem>& items,
                                   Projection& scratch) {
  // The kept projection avoids resolving the list again; `scratch` is written only otherwise, and
  // the reference returned lives as long as `query` or `scratch`.
  if (query.resolved_tables->projection) return *query.resolved_tables->projection;
  scratch = projection_plan(query.tables, items);
  return scratch;
}

ColRef resolve_col(const std::vector<TableCtx>& tables, const ast::ColumnRef& column) {
  if (column.table) {
    const std::string& qualifier = *column.table;
    for (uint32_t i = 0; i < tables.size(); ++i) {
      const TableCtx& t = tables[i];
      // The qualifier may match the label or the table name, and the first matching table wins.
      // Example: in `FROM a AS b JOIN b AS c`, qualifier `b` picks table 0.
      if (!ascii_iequals(t.label, qualifier) && !ascii_iequals(t.schema.name, qualifier)) continue;
      if (table_has(t.schema, column.name)) return ColRef{i, column.name};
      // A matching table without the column fails at once; later tables that also match are not
      // tried.
      fail("unknown column '" + column.name + "' in table '" + t.schema.name + "'");
    }
    fail("unknown table or alias '" + qualifier + "'");
  }
  if (tables.empty()) fail("unknown column '" + column.name + "'");
  std::optional<uint32_t> found;
  for (uint32_t i = 0; i < tables.size(); ++i) {
    if (!table_has(tables[i].schema, column.name)) continue;
    // A name present in two tables fails even when it is an implicit id in both, so `id` over two
    // such tables must be qualified.
    if (found) {
      fail("column '" + column.name + "' is ambiguous; qualify it (t." + column.name + ")");
    }
    found = i;
  }
  if (!found) fail("unknown column '" + column.name + "'");
  return ColRef{*found, column.name};
}

RVal resolve_operand(const std::vector<TableCtx>& tables, const ast::Operand& operand) {
  if (const auto* col = std::get_if<ast::ColumnRef>(&operand)) return RVal{resolve_col(tables, *col)};
  if (const auto* lit = std::get_if<ast::Literal>(&operand)) {
    return RVal{RVal::Const{values::literal_to_plain_value(*lit)}};
  }
  // Any operand that is neither a column nor a literal ends here, so an aggregate in WHERE fails.
  fail("aggregates are only allowed in the SELECT list and HAVING");
}

RExpr resolve_expr(const std::vector<TableCtx>& tables, const ast::Expr& expr) {
  switch (expr.kind()) {
    case ast::Expr::Kind::Compare: {
      const auto& c = std::get<ast::Expr::Compare>(expr.v);
      RVal left = resolve_operand(tables, c.left);
      RVal right = resolve_operand(tables, c.right);
      return RExpr{RExpr::Compare{std::move(left), c.op, std::move(right)}};
    }
    case ast::Expr::Kind::IsNull: {
      const auto& c = std::get<ast::Expr::IsNull>(expr.v);
      return RExpr{RExpr::IsNull{resolve_col(tables, c.column), c.negated}};
    }
    case ast::Expr::Kind::InList: {
      const auto& c = std::get<ast::Expr::InList>(expr.v);
      RExpr::InList out{resolve_col(tables, c.column), {}, c.negated};
      out.list.reserve(c.list.size());
      // NULL elements are kept, so that evaluation can yield Unknown for them.
      for (const ast::Literal& lit : c.list) out.list.push_back(values::literal_to_plain_value(lit));
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::And: {
      RExpr::And out;
      for (const ast::Expr& term : std::get<ast::Expr::And>(expr.v).terms) {
        out.terms.push_back(resolve_expr(tables, term));
      }
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::Or: {
      RExpr::Or out;
      for (const ast::Expr& term : std::get<ast::Expr::Or>(expr.v).terms) {
        out.terms.push_back(resolve_expr(tables, term));
      }
      return RExpr{std::move(out)};
    }
    case ast::Expr::Kind::Not:
      return RExpr{RExpr::Not{resolve_expr(tables, *std::get<ast::Expr::Not>(expr.v).inner)}};
  }
  // Reached only for a kind outside the switch.
  fail("unknown condition kind");
}

void collect_conjuncts(RExpr expr, std::vector<RExpr>& out) {
  // Nested Ands are flattened recursively: `And{a, And{b, c}}` gives a, b, c. Or and Not each stay
  // a single conjunct.
  if (auto* a = std::get_if<RExpr::And>(&expr.v)) {
    for (RExpr& term : a->terms) collect_conjuncts(std::move(term), out);
    return;
  }
  out.push_back(std::move(expr));
}

void tables_referenced(const RExpr& expr, std::vector<uint32_t>& out) {
  switch (expr.kind()) {
    case RExpr::Kind::Compare: {
      const auto& c = std::get<RExpr::Compare>(expr.v);
      // Constants and aggregate slots add no table.
      if (const auto* l = std::get_if<ColRef>(&c.left.v)) out.push_back(l->table);
      if (const auto* r = std::get_if<ColRef>(&c.right.v)) out.push_back(r->table);
      return;
    }
    case RExpr::Kind::IsNull: out.push_back(std::get<RExpr::IsNull>(expr.v).column.table); return;
    case RExpr::Kind::InList: out.push_back(std::get<RExpr::InList>(expr.v).column.table); return;
    case RExpr::Kind::And:
      for (const RExpr& t : std::get<RExpr::And>(expr.v).terms) tables_referenced(t, out);
      return;
    case RExpr::Kind::Or:
      for (const RExpr& t : std::get<RExpr::Or>(expr.v).terms) tables_referenced(t, out);
      return;
    case RExpr::Kind::Not: tables_referenced(*std::get<RExpr::Not>(expr.v).inner, out); return;
  }
}

Projection projection_plan(const std::vector<TableCtx>& tables,
                           const std::vector<ast::SelectItem>& items) {
  Projection p;
  for (const ast::SelectItem& item : items) {
    if (std::holds_alternative<ast::SelectItem::Star>(item.v)) {
      for (uint32_t i = 0; i < tables.size(); ++i) {
        const TableCtx& t = tables[i];
        // With a single table the names are bare; with several they are prefixed with the label,
        // e.g. "o.id".
        const std::string prefix = tables.size() == 1 ? std::string() : t.label + ".";
        // The implicit id comes first, then the declared columns in schema order.
        if (t.schema.has_implicit_id()) {
          p.names.push_back(prefix + "id");
          p.sources.push_back(ColRef{i, "id"});
        }
        for (const schema::Column& c : t.schema.columns) {
          p.names.push_back(prefix + c.name);
          p.sources.push_back(ColRef{i, c.name});
        }
      }
    } else if (const auto* col = std::get_if<ast::SelectItem::Column>(&item.v)) {
      ColRef source = resolve_col(tables, col->column);
      // The output name is the alias, else the column name without its qualifier.
      p.names.push_back(col->alias ? *col->alias : col->column.name);
      p.sources.push_back(std::move(source));
    } else {
      fail("aggregate projection reached non-aggregate executor");
    }
  }
  return p;
}

}  // namespace vorlakdb::sql::exec
