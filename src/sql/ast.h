// The SQL syntax tree: what parsing one SQL text produces and what every
// later stage (binding, name resolution, planning, execution) reads.
//
// Every type here is a plain value. It owns all its texts, lists and
// subtrees, shares nothing with any other tree, holds no back references and
// no source positions. Copying is a deep copy; trees are handed on by moving
// them; dropping one releases everything it owns. The parse cache keeps one
// `Statement` per SQL text and hands out copies, which binding then edits in
// place.
//
// Names of tables, columns and aliases are kept exactly as written. Keywords
// are not kept, only their effect. Parentheses leave no trace.
//
// Tagged unions are `std::variant`s in a member named `v`, whose
// alternatives are the nested structs named after the variants and whose
// index is the variant's number (`Statement::kind()`, `Literal::kind()`).
//
// AND and OR chains. `a AND b AND c` means ((a AND b) AND c): chains nest to
// the left, and are evaluated left to right. A chain is stored flat, as one
// `Expr::And` (or `Expr::Or`) holding its terms in order, so that a chain of
// ten thousand terms is no deeper than one of two: copying, destroying and
// walking a tree never recurse once per term. The terms of a chain are never
// themselves chains of the same operator in first position (building with
// `Expr::make_and`/`make_or` appends to the left chain instead), so the flat
// form stands for exactly one left-nested tree: And(t0, t1, t2) is
// And(And(t0, t1), t2), while `a AND (b AND c)` keeps its inner chain as the
// last term. Nesting through parentheses and NOT is bounded by the parser.
//
// Debug form. `append_debug`/`debug_string` render a tree as one line, for
// tests and diagnostics; only a literal's debug text is ever shown to users
// (it stands inside SQL error messages). The form:
//   literals   Null  Bool(true)  Int(-5)  Float(2.5)  Str("it's")  Blob([0, 255])
//              CurrentTimestamp  PositionalParam  NamedParam("x")  Bound(Int64(5))
//   columns    a  t.a
//   aggregates Count(*)  Count(DISTINCT t.a)  Sum(b)
//   conditions Compare(a = Int(1))  IsNull(a)  IsNotNull(a)  In(a, [Int(1)])
//              NotIn(a, [...])  And(x, y, z)  Or(x, y)  Not(x)
//   statements Kind { field: value, ... }, listing only fields that are set:
//              an absent optional, an empty list and a false flag are left
//              out; a true flag shows as its bare name.
#ifndef VORLAKDB_SQL_AST_H_
#define VORLAKDB_SQL_AST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "schema/schema.h"
#include "value/collate.h"
#include "value/value.h"

namespace vorlakdb::sql::ast {

// An owning pointer that copies what it points to. Never null, except after
// being moved from (a moved-from box may only be assigned to or destroyed).
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A constant as written, or a placeholder, or (after binding) a value.
struct Literal {
  enum class Kind : uint8_t {
    Null, Bool, Int, Float, Str, Blob, CurrentTimestamp, PositionalParam, NamedParam, Bound
  };
  struct Null { bool operator==(const Null&) const = default; };
  struct Bool { bool value = false; bool operator==(const Bool&) const = default; };
  struct Int { int64_t value = 0; bool operator==(const Int&) const = default; };
  // Floats compare as numbers (0.0 equals -0.0).
  struct Float { double value = 0; bool operator==(const Float&) const = default; };
  struct Str { std::string value; bool operator==(const Str&) const = default; };
  struct Blob { std::string bytes; bool operator==(const Blob&) const = default; };
  // CURRENT_TIMESTAMP or NOW().
  struct CurrentTimestamp { bool operator==(const CurrentTimestamp&) const = default; };
  // ? or %s.
  struct PositionalParam { bool operator==(const PositionalParam&) const = default; };
  // %(name)s; `name` without the %( and )s.
  struct NamedParam { std::string name; bool operator==(const NamedParam&) const = default; };
  // Never written: binding puts it in place of a placeholder, and of
  // CURRENT_TIMESTAMP everywhere except in a column's DEFAULT.
  struct Bound { Value value; bool operator==(const Bound&) const = default; };

  std::variant<Null, Bool, Int, Float, Str, Blob, CurrentTimestamp, PositionalParam, NamedParam, Bound> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const Literal&) const = default;
};

// The debug text of a literal, the form in which SQL error messages show
// one: the variant's name, then the payload in parentheses (Int(-5),
// Float(1e-5), Str("a\"b"), Blob([0, 255]), NamedParam("x"),
// Bound(Text("a"))); Null, CurrentTimestamp and PositionalParam bare.
void append_debug(std::string& out, const Literal& literal);
std::string debug_string(const Literal& literal);

// A column as written: `name`, or `table.name` where `table` is a table name
// or an alias.
struct ColumnRef {
  std::optional<std::string> table;
  std::string name;
  bool operator==(const ColumnRef&) const = default;
};

// = , <> or != , < , <= , > , >=
enum class CmpOp : uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq };
enum class AggFunc : uint8_t { Count, Sum, Avg, Min, Max };
enum class ArithOp : uint8_t { Add, Sub, Mul, Div };
enum class JoinKind : uint8_t { Inner, Left, Right };

// "=", "<>", "<", "<=", ">", ">=".
const char* cmp_op_text(CmpOp op);
// "Count", "Sum", "Avg", "Min", "Max".
const char* agg_func_name(AggFunc func);
// "+", "-", "*", "/".
const char* arith_op_text(ArithOp op);

struct AggCall {
  AggFunc func = AggFunc::Count;
  // Absent: the argument *, which only Count has.
  std::optional<ColumnRef> arg;
  // COUNT(DISTINCT column) only.
  bool distinct = false;
  bool operator==(const AggCall&) const = default;
};

// One side of a comparison. An aggregate stands only inside HAVING.
using Operand = std::variant<ColumnRef, Literal, AggCall>;

// A boolean condition (WHERE, HAVING, JOIN ... ON).
struct Expr {
  enum class Kind : uint8_t { Compare, IsNull, InList, And, Or, Not };
  struct Compare {
    Operand left;
    CmpOp op = CmpOp::Eq;
    Operand right;
    bool operator==(const Compare&) const = default;
  };
  // column IS NULL, or IS NOT NULL when negated.
  struct IsNull {
    ColumnRef column;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
  };
  // column IN (list), or NOT IN when negated; at least one literal.
  struct InList {
    ColumnRef column;
    std::vector<Literal> list;
    bool negated = false;
    bool operator==(const InList&) const = default;
  };
  // A left-nested chain: ((terms[0] AND terms[1]) AND terms[2]) ...; at
  // least two terms, the first never an And (see the file comment).
  struct And {
    std::vector<Expr> terms;
    bool operator==(const And&) const;
  };
  // The same for OR.
  struct Or {
    std::vector<Expr> terms;
    bool operator==(const Or&) const;
  };
  struct Not {
    Box<Expr> inner;
    bool operator==(const Not&) const;
  };

  std::variant<Compare, IsNull, InList, And, Or, Not> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const Expr&) const = default;

  // left AND right: appends `right` to `left` when `left` is already an
  // And chain, else makes a chain of the two.
  static Expr make_and(Expr left, Expr right);
  // The same for OR.
  static Expr make_or(Expr left, Expr right);
  static Expr make_not(Expr inner);
};

void append_debug(std::string& out, const Expr& expr);
std::string debug_string(const Expr& expr);

struct SelectItem {
  // A bare *.
  struct Star { bool operator==(const Star&) const = default; };
  struct Column {
    ColumnRef column;
    std::optional<std::string> alias;  // only when AS was written
    bool operator==(const Column&) const = default;
  };
  struct Aggregate {
    AggCall call;
    std::optional<std::string> alias;  // only when AS was written
    bool operator==(const Aggregate&) const = default;
  };
  std::variant<Star, Column, Aggregate> v;
  bool operator==(const SelectItem&) const = default;
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  bool operator==(const TableRef&) const = default;
};

// kind JOIN table ON left = right, the two column references in the order
// written.
struct Join {
  JoinKind kind = JoinKind::Inner;
  TableRef table;
  ColumnRef left;
  ColumnRef right;
  bool operator==(const Join&) const = default;
};

struct OrderKey {
  // A column, or an output alias.
  ColumnRef column;
  bool descending = false;
  // Unicode when no COLLATE was written.
  collate::Collation collation = collate::Collation::Unicode;
  bool operator==(const OrderKey&) const = default;
};

// LIMIT or OFFSET: a count, or a placeholder that binding turns into one.
struct LimitValue {
  // At most 9,223,372,036,854,775,807 when written in the text.
  struct Count { uint64_t value = 0; bool operator==(const Count&) const = default; };
  struct Positional { bool operator==(const Positional&) const = default; };
  struct Named { std::string name; bool operator==(const Named&) const = default; };
  std::variant<Count, Positional, Named> v;
  bool operator==(const LimitValue&) const = default;
};

struct SelectStmt {
  std::vector<SelectItem> items;          // at least one
  TableRef from;
  std::vector<Join> joins;
  std::optional<Expr> where_clause;       // never holds an aggregate
  std::vector<ColumnRef> group_by;
  std::optional<Expr> having;             // may hold aggregates
  std::vector<OrderKey> order_by;
  std::optional<LimitValue> limit;
  std::optional<LimitValue> offset;       // only with `limit`
  bool operator==(const SelectStmt&) const = default;
};

void append_debug(std::string& out, const SelectStmt& select);

// One column of CREATE TABLE or ALTER TABLE ADD COLUMN.
struct ColumnDef {
  std::string name;
  // Int64 for int, int64, integer, bigint; Text for text, longtext,
  // varchar and enum.
  ColumnType column_type = ColumnType::Text;
  std::optional<uint64_t> dim;         // vector(N): at least 1
  std::optional<uint64_t> max_length;  // varchar(n): at least 1
  std::optional<std::vector<std::string>> enum_values;  // enum(...): at least one
  // NOT NULL, AUTO_INCREMENT, GENERATED BY DEFAULT AS IDENTITY or PRIMARY KEY.
  bool not_null = false;
  std::optional<Literal> default_value;
  // AUTO_INCREMENT or GENERATED BY DEFAULT AS IDENTITY: then the type is
  // Int64 and there is no default.
  bool identity = false;
  // PRIMARY KEY: on an identity column, or the redundant declaration of the
  // implicit key ("id" text, no default, no references).
  bool primary_key = false;
  // REFERENCES t(c) [ON DELETE ...]; its `column` is this column's name.
  std::optional<schema::ForeignKeyDef> references;
  bool operator==(const ColumnDef&) const = default;
};

void append_debug(std::string& out, const ColumnDef& def);

// The right side of one UPDATE assignment: a literal, or `source op operand`.
struct SetValue {
  struct Arith {
    std::string source;
    ArithOp op = ArithOp::Add;
    Literal operand;
    bool operator==(const Arith&) const = default;
  };
  std::variant<Literal, Arith> v;
  bool operator==(const SetValue&) const = default;
};

struct Assignment {
  std::string column;
  SetValue value;
  bool operator==(const Assignment&) const = default;
};

// One parsed statement. The variant order is the dispatch order.
struct Statement {
  enum class Kind : uint8_t {
    CreateTable, CreateIndex, Insert, Select, Explain, Update, Delete,
    DropTable, DropIndex, AddColumn, DropColumn, RenameTable, RenameColumn
  };
  struct CreateTable {
    std::string table;
    std::vector<ColumnDef> columns;  // at least one
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string table;
    std::string column;
    bool unique = false;
    bool operator==(const CreateIndex&) const = default;
  };
  struct Insert {
    std::string table;
    std::vector<std::string> columns;             // empty without a column list
    std::vector<std::vector<Literal>> rows;       // at least one row of at least one
    std::vector<std::string> returning;           // {"*"} for RETURNING *
    bool on_conflict_do_nothing = false;          // also INSERT IGNORE
    bool operator==(const Insert&) const = default;
  };
  struct Select {
    Box<SelectStmt> body;
    bool operator==(const Select&) const = default;
  };
  // EXPLAIN SELECT.
  struct Explain {
    Box<SelectStmt> body;
    bool operator==(const Explain&) const = default;
  };
  struct Update {
    std::string table;
    std::vector<Assignment> assignments;  // at least one, in text order
    std::optional<Expr> where_clause;
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::string table;
    std::optional<Expr> where_clause;
    bool operator==(const Delete&) const = default;
  };
  struct DropTable {
    std::string table;
    bool if_exists = false;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {
    std::string table;
    std::string column;
    bool if_exists = false;
    bool operator==(const DropIndex&) const = default;
  };
  struct AddColumn {
    std::string table;
    ColumnDef column;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    std::string table;
    std::string column;
    bool if_exists = false;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameTable {
    std::string table;
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct RenameColumn {
    std::string table;
    std::string column;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
  };

  std::variant<CreateTable, CreateIndex, Insert, Select, Explain, Update, Delete, DropTable,
               DropIndex, AddColumn, DropColumn, RenameTable, RenameColumn>
      v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const Statement&) const = default;
};

void append_debug(std::string& out, const Statement& statement);
std::string debug_string(const Statement& statement);

}  // namespace vorlakdb::sql::ast

#endif  // VORLAKDB_SQL_AST_H_
