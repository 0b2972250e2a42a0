// Name resolution: the names of a bound statement turned into positions.
//
// A SELECT's tables are numbered in statement order (the table index): 0
// for the FROM table, k for the table of the k-th JOIN. Each gets a
// `TableCtx`, a copy of its schema taken from the catalog when the query is
// resolved, and its label (the alias, else the name as written). Column
// references become (table index, column name); conditions become `RExpr`s,
// whose leaves are columns, constants or aggregate slots; a WHERE clause is
// split at its top-level ANDs into conjuncts, each sorted to the one table
// it reads or, when it reads none or several, to `other_filters`.
//
// Names: tables are looked up byte for byte; labels and qualifiers compare
// ignoring ASCII case, a qualifier matching a table's label or its name;
// column names compare byte for byte; "id" (lower case) names the implicit
// record id of a table that declares no column of that name.
//
// Resolution checks names only, never the kinds of compared values: an
// incomparable comparison fails when it is evaluated. Every failure is an
// Sql error, except an unknown table (TableNotFound with the name as
// written). Pure, apart from the catalog look-ups; no lock is held after
// them.
//
// AND and OR chains stay flat, as in the syntax tree: `And{a, b, c}` stands
// for ((a AND b) AND c), so that a long chain is no deeper than a short one.
//
// Reuse: the tables of a SELECT (their schema copies, labels and read
// columns, and the projection of the SELECT list: `ResolvedTables`) depend
// on nothing but the statement's text and those schemas; the conditions hold the values bound to the statement's
// placeholders and are resolved on every run. `resolve_query` given the
// statement's parse-cache entry keeps the tables it resolved there and takes
// them back on a later run while they still hold: the same database (not
// reopened since) and, table by table, a schema equal to the one in its
// catalog. Any schema change of one of the tables (CREATE or DROP INDEX,
// ALTER, DROP and CREATE, RENAME) thus resolves them again, with the errors
// a first resolution gives. Results and errors are those of a resolution
// from scratch.
#ifndef VORLAKDB_SQL_RESOLVE_H_
#define VORLAKDB_SQL_RESOLVE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/shared.h"
#include "schema/schema.h"
#include "sql/ast.h"
#include "sql/parse_cache.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

struct TableCtx {
  schema::TableSchema schema;
  std::string label;
  // The names of the columns of this table that the statement reads (its
  // implicit id included when read), each once, in name order; nothing when
  // it reads every column (SELECT *) or when they were not worked out.
  // Readers may leave the other columns out of the records they hand on.
  std::optional<std::vector<std::string>> read_columns = std::nullopt;
};

// A resolved column: its table index and its name as written (which is the
// declared name, or "id" for the implicit id).
struct ColRef {
  uint32_t table = 0;
  std::string name;
  bool operator==(const ColRef&) const = default;
};

// A leaf of a resolved condition.
struct RVal {
  struct Const {
    Value value;
    bool operator==(const Const&) const = default;
  };
  // The aggregate at this position of the aggregate plan (HAVING only).
  struct Agg {
    uint32_t slot = 0;
    bool operator==(const Agg&) const = default;
  };
  std::variant<ColRef, Const, Agg> v;
  bool operator==(const RVal&) const = default;
};

struct RExpr {
  enum class Kind : uint8_t { Compare, IsNull, InList, And, Or, Not };
  struct Compare {
    RVal left;
    ast::CmpOp op = ast::CmpOp::Eq;
    RVal right;
    bool operator==(const Compare&) const = default;
  };
  struct IsNull {
    ColRef column;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
  };
  struct InList {
    ColRef column;
    std::vector<Value> list;
    bool negated = false;
    bool operator==(const InList&) const = default;
  };
  // ((terms[0] AND terms[1]) AND terms[2]) ...: at least two terms.
  struct And {
    std::vector<RExpr> terms;
    bool operator==(const And&) const;
  };
  struct Or {
    std::vector<RExpr> terms;
    bool operator==(const Or&) const;
  };
  struct Not {
    ast::Box<RExpr> inner;
    bool operator==(const Not&) const;
  };
  std::variant<Compare, IsNull, InList, And, Or, Not> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const RExpr&) const = default;
};

// The output columns of a non-aggregate SELECT: names and sources.
struct Projection {
  std::vector<std::string> names;
  std::vector<ColRef> sources;
};

// The tables of one SELECT as resolved against one database's catalog.
struct ResolvedTables {
  std::vector<TableCtx> tables;
  // The projection of its SELECT list over them (`projection_plan`), when
  // it is no aggregate query and the list resolves.
  std::optional<Projection> projection;
  // The database whose catalog they were read from.
  std::weak_ptr<const db::Shared> database;

  // Whether they are what resolving the statement's tables in `db` now
  // would give: the same database, and every table's schema as its catalog
  // holds it. Takes the state lock for reading.
  bool hold_for(const db::Db& db) const;
};

struct ResolvedQuery {
  explicit ResolvedQuery(std::shared_ptr<const ResolvedTables> resolved)
      : resolved_tables(std::move(resolved)), tables(resolved_tables->tables) {}

  // Owns `tables`, which a later run of the statement may share.
  std::shared_ptr<const ResolvedTables> resolved_tables;
  const std::vector<TableCtx>& tables;
  // Per table: the WHERE conjuncts that read exactly that table (unless an
  // outer join may extend it with NULLs), in WHERE order.
  std::vector<std::vector<RExpr>> table_filters;
  // The WHERE conjuncts that read no table or several, in WHERE order.
  std::vector<RExpr> other_filters;
  // The SELECT list holds an aggregate, or there is GROUP BY or HAVING.
  bool is_aggregate = false;
};

// The most tables one SELECT may name (FROM and every JOIN).
inline constexpr size_t kMaxJoinedTables = 64;

// Looks up the tables, resolves and splits WHERE, and notes the columns the
// statement reads from each table (`TableCtx::read_columns`). More than
// `kMaxJoinedTables` tables fail first, with Sql "too many tables in one
// statement: N (at most 64)", before any table is looked up. The JOIN conditions and
// the SELECT list are resolved later by their users.
//
// A conjunct that reads only a table that an outer join may extend with
// NULLs (the table of a LEFT JOIN, and every table before a RIGHT JOIN)
// goes to `other_filters`: it is applied after the join, as standard SQL
// has it, so that `LEFT JOIN b ... WHERE b.x = 5` keeps no NULL-extended
// row and `WHERE b.id IS NULL` keeps exactly the unmatched ones.
//
// `cached`, when given, is the parse-cache entry whose tree `select` was
// bound from; the tables are taken from it when they hold and kept there
// otherwise (see the top of this file).
ResolvedQuery resolve_query(const db::Db& db, const ast::SelectStmt& select,
                            const parser::CachedStatement* cached = nullptr);

ColRef resolve_col(const std::vector<TableCtx>& tables, const ast::ColumnRef& column);
RVal resolve_operand(const std::vector<TableCtx>& tables, const ast::Operand& operand);
RExpr resolve_expr(const std::vector<TableCtx>& tables, const ast::Expr& expr);

// Appends the conjuncts of `expr`: an And is replaced by the conjuncts of
// its terms, in order; anything else is one conjunct.
void collect_conjuncts(RExpr expr, std::vector<RExpr>& out);

// Appends the table index of every column `expr` reads (repeats included).
void tables_referenced(const RExpr& expr, std::vector<uint32_t>& out);

Projection projection_plan(const std::vector<TableCtx>& tables,
                           const std::vector<ast::SelectItem>& items);

// The projection of `items`, the SELECT list `query` was resolved from: the
// one kept with its tables, else `projection_plan` worked out now into
// `scratch` (its errors thrown here).
const Projection& query_projection(const ResolvedQuery& query, const std::vector<ast::SelectItem>& items,
                                   Projection& scratch);

// Whether `table` is the implicit id of `schema` ("id", and no column of
// that name).
bool is_implicit_id(const schema::TableSchema& schema, std::string_view column);

// Whether `a` equals `b` ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_RESOLVE_H_
