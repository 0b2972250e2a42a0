/*
 * Renders syntax trees as the one-line debug form and builds the flat AND/OR chains. Every public
 * `append_debug` appends to the caller's string, and each `debug_string` wrapper starts from an
 * empty one. Statements, selects and column definitions are written through `Fields`, which opens
 * `Kind {` when constructed and closes it when destroyed, so each field's value must be fully
 * appended before the next field starts. Lists go through `append_list`, whose callbacks write to
 * the same string that `Fields::field` returned. Expressions recurse once per `Not` and per chain,
 * but the terms of a chain are walked by a loop.
 */
#include "sql/ast.h"

#include <charconv>

#include "util/text.h"

namespace vorlakdb::sql::ast {

namespace {

template <typename Int>
void append_int(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer: the longest texts, "-9223372036854775808" and
  // "18446744073709551615", are 20 characters. So `to_chars` cannot run out of room, and `res.ptr`
  // marks the end of the digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes the elements of `list` separated by ", " in brackets.
template <typename T, typename Fn>
void append_list(std::string& out, const std::vector<T>& list, Fn&& each) {
  // An empty list renders as "[]". The callback writes the element itself, usually into the same
  // string captured by reference.
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    each(list[i]);
  }
  out += ']';
}

// Builds "Kind { a: x, b: y }", each field added only when the caller has
// something to show.
class Fields {
 public:
  // `out` must outlive this object. "Kind {" is written at once, so nothing else may be appended
  // to `out` between construction and the first field.
  Fields(std::string& out, const char* kind) : out_(out) {
    out_ += kind;
    out_ += " {";
  }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  // With no fields the result is "Kind {}"; otherwise the last field is followed by " }", as in
  // "DropTable { table: t, if_exists }".
  ~Fields() { out_ += count_ == 0 ? "}" : " }"; }

  // Starts a field and returns the output to write its value to.
  std::string& field(const char* name) {
    flag(name);
    out_ += ": ";
    return out_;
  }
  // A field without a value: a true flag.
  void flag(const char* name) {
    // The first field gets a leading space after the brace and every later one gets ", ". `field`
    // reuses this, so named fields and bare flags share one count.
    out_ += count_++ == 0 ? " " : ", ";
    out_ += name;
  }

 private:
  // Copying is deleted so that two objects never close the same brace twice.
  std::string& out_;
  int count_ = 0;
};

// The qualifier is printed as written, table name or alias: "t.a".
void append_column(std::string& out, const ColumnRef& c) {
  if (c.table.has_value()) {
    out += *c.table;
    out += '.';
  }
  out += c.name;
}

// An absent argument prints as "*", giving "Count(*)"; with DISTINCT it is "Count(DISTINCT t.a)".
void append_agg(std::string& out, const AggCall& call) {
  out += agg_func_name(call.func);
  out += '(';
  if (call.distinct) out += "DISTINCT ";
  if (call.arg.has_value()) {
    append_column(out, *call.arg);
  } else {
    out += '*';
  }
  out += ')';
}

// The checks follow the `Operand` alternatives in order, so an operand that is neither a column
// nor a literal is taken to be an aggregate.
void append_operand(std::string& out, const Operand& op) {
  if (const auto* c = std::get_if<ColumnRef>(&op)) {
    append_column(out, *c);
  } else if (const auto* l = std::get_if<Literal>(&op)) {
    append_debug(out, *l);
  } else {
    append_agg(out, std::get<AggCall>(op));
  }
}

void append_alias(std::string& out, const std::optional<std::string>& alias) {
  if (alias.has_value()) {
    out += " AS ";
    out += *alias;
  }
}

void append_table_ref(std::string& out, const TableRef& t) {
  out += t.name;
  append_alias(out, t.alias);
}

// Gives "Count(10)", "Positional" or "Named(...)", with the name quoted by
// `util::append_debug_quote`.
void append_limit(std::string& out, const LimitValue& l) {
  if (const auto* c = std::get_if<LimitValue::Count>(&l.v)) {
    out += "Count(";
    append_int(out, c->value);
    out += ')';
  } else if (std::holds_alternative<LimitValue::Positional>(l.v)) {
    out += "Positional";
  } else {
    out += "Named(";
    util::append_debug_quote(out, std::get<LimitValue::Named>(l.v).name);
    out += ')';
  }
}

// The switch has no default case. A value outside the enumerators falls through and renders as
// "?".
const char* join_kind_name(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner: return "Inner";
    case JoinKind::Left: return "Left";
    case JoinKind::Right: return "Right";
  }
  return "?";
}

// Only `items` and `from` are always shown; every other clause appears only when present or
// non-empty. Select and Explain share this renderer and differ only in `kind`.
void append_select_body(std::string& out, const char* kind, const SelectStmt& s) {
  Fields f(out, kind);
  // The lambdas append to `out` directly, which is the string `f.field` has just returned, so each
  // item lands inside the field.
  append_list(f.field("items"), s.items, [&](const SelectItem& item) {
    if (std::holds_alternative<SelectItem::Star>(item.v)) {
      out += '*';
    } else if (const auto* c = std::get_if<SelectItem::Column>(&item.v)) {
      append_column(out, c->column);
      append_alias(out, c->alias);
    } else {
      const auto& a = std::get<SelectItem::Aggregate>(item.v);
      append_agg(out, a.call);
      append_alias(out, a.alias);
    }
  });
  append_table_ref(f.field("from"), s.from);
  if (!s.joins.empty()) {
    append_list(f.field("joins"), s.joins, [&](const Join& j) {
      out += join_kind_name(j.kind);
      out += ' ';
      append_table_ref(out, j.table);
      out += " ON ";
      append_column(out, j.left);
      out += " = ";
      append_column(out, j.right);
    });
  }
  if (s.where_clause.has_value()) append_debug(f.field("where"), *s.where_clause);
  if (!s.group_by.empty()) {
    append_list(f.field("group_by"), s.group_by, [&](const ColumnRef& c) { append_column(out, c); });
  }
  if (s.having.has_value()) append_debug(f.field("having"), *s.having);
  if (!s.order_by.empty()) {
    append_list(f.field("order_by"), s.order_by, [&](const OrderKey& k) {
      append_column(out, k.column);
      // The direction is always written, so a key with no ASC or DESC in the text still shows "
      // ASC".
      out += k.descending ? " DESC" : " ASC";
      // Only Binary adds a suffix. Any other collation, including the default Unicode, prints
      // nothing.
      if (k.collation == collate::Collation::Binary) out += " COLLATE binary";
    });
  }
  if (s.limit.has_value()) append_limit(f.field("limit"), *s.limit);
  if (s.offset.has_value()) append_limit(f.field("offset"), *s.offset);
}

void append_names(std::string& out, const std::vector<std::string>& names) {
  append_list(out, names, [&](const std::string& n) { out += n; });
}

void append_literals(std::string& out, const std::vector<Literal>& list) {
  append_list(out, list, [&](const Literal& l) { append_debug(out, l); });
}

// A literal renders as its debug text. An arithmetic value renders as `source op operand`, so SET
// n = n + 1 shows as "n + Int(1)".
void append_set_value(std::string& out, const SetValue& value) {
  if (const auto* l = std::get_if<Literal>(&value.v)) {
    append_debug(out, *l);
    return;
  }
  const auto& a = std::get<SetValue::Arith>(value.v);
  out += a.source;
  out += ' ';
  out += arith_op_text(a.op);
  out += ' ';
  append_debug(out, a.operand);
}

// Appends `right` to the chain `left` when `left` is a chain of the same
// operator, else makes the two-term chain.
template <typename Chain>
Expr chain(Expr left, Expr right) {
  // Only the left operand is checked. make_and(And(a, b), c) gives And(a, b, c), while make_and(a,
  // And(b, c)) keeps the right chain as one term, And(a, And(b, c)). This is what keeps the first
  // term of a chain from being a chain of the same operator.
  if (auto* c = std::get_if<Chain>(&left.v)) {
    c->terms.push_back(std::move(right));
    return left;
  }
  Chain made;
  // The reservation is only a capacity hint for chains that keep growing by appending.
  made.terms.reserve(4);
  made.terms.push_back(std::move(left));
  made.terms.push_back(std::move(right));
  return Expr{std::move(made)};
}

}  // namespace

void append_debug(std::string& out, const Literal& literal) {
  // Cases that `break` have written their opening "Name(" and payload, and share the closing ')'
  // after the switch. Cases that `return` have written their whole text.
  switch (literal.kind()) {
    case Literal::Kind::Null:
      out += "Null";
      return;
    case Literal::Kind::Bool:
      out += std::get<Literal::Bool>(literal.v).value ? "Bool(true)" : "Bool(false)";
      return;
    case Literal::Kind::Int:
      out += "Int(";
      append_int(out, std::get<Literal::Int>(literal.v).value);
      break;
    case Literal::Kind::Float:
      out += "Float(";
      util::append_float(out, std::get<Literal::Float>(literal.v).value);
      break;
    case Literal::Kind::Str:
      out += "Str(";
      util::append_debug_quote(out, std::get<Literal::Str>(literal.v).value);
      break;
    case Literal::Kind::Blob: {
      out += "Blob([";
      bool first = true;
      for (char c : std::get<Literal::Blob>(literal.v).bytes) {
        if (!first) out += ", ";
        first = false;
        // The double cast keeps bytes above 127 from showing as negative. A char holding -1 prints
        // as 255, not -1.
        append_int(out, static_cast<unsigned>(static_cast<unsigned char>(c)));
      }
      out += "])";
      return;
    }
    case Literal::Kind::CurrentTimestamp:
      out += "CurrentTimestamp";
      return;
    case Literal::Kind::PositionalParam:
      out += "PositionalParam";
      return;
    case Literal::Kind::NamedParam:
      out += "NamedParam(";
      util::append_debug_quote(out, std::get<Literal::NamedParam>(literal.v).name);
      break;
    case Literal::Kind::Bound:
      out += "Bound(";
      // A bound value renders through `Value::append_debug`, for example "Bound(Int64(5))".
      std::get<Literal::Bound>(literal.v).value.append_debug(out);
      break;
  }
  out += ')';
}

std::string debug_string(const Literal& literal) {
  std::string out;
  append_debug(out, literal);
  return out;
}

const char* cmp_op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "=";
    // Both spellings of not-equal share `NotEq`, so they render alike as "<>".
    case CmpOp::NotEq: return "<>";
    case CmpOp::Lt: return "<";
    case CmpOp::LtEq: return "<=";
    case CmpOp::Gt: return ">";
    case CmpOp::GtEq: return ">=";
  }
  return "?";
}

const char* agg_func_name(AggFunc func) {
  switch (func) {
    case AggFunc::Count: return "Count";
    case AggFunc::Sum: return "Sum";
    case AggFunc::Avg: return "Avg";
    case AggFunc::Min: return "Min";
    case AggFunc::Max: return "Max";
  }
  return "?";
}

const char* arith_op_text(ArithOp op) {
  switch (op) {
    case ArithOp::Add: return "+";
    case ArithOp::Sub: return "-";
    case ArithOp::Mul: return "*";
    case ArithOp::Div: return "/";
  }
  return "?";
}

// Terms are compared in order, element by element, so And(a, b, c) is not equal to And(a, And(b,
// c)) even though both mean the same condition.
bool Expr::And::operator==(const And& other) const { return terms == other.terms; }
bool Expr::Or::operator==(const Or& other) const { return terms == other.terms; }
// Compares the pointed-to expressions through `Box`'s `operator==`, not the pointers.
bool Expr::Not::operator==(const Not& other) const { return inner == other.inner; }

Expr Expr::make_and(Expr left, Expr right) { return chain<And>(std::move(left), std::move(right)); }
Expr Expr::make_or(Expr left, Expr right) { return chain<Or>(std::move(left), std::move(right)); }
// No folding is done: wrapping a `Not` gives Not(Not(x)).
Expr Expr::make_not(Expr inner) { return Expr{Not{Box<Expr>(std::move(inner))}}; }

void append_debug(std::string& out, const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Compare: {
      const auto& c = std::get<Expr::Compare>(expr.v);
      out += "Compare(";
      append_operand(out, c.left);
      out += ' ';
      out += cmp_op_text(c.op);
      out += ' ';
      append_operand(out, c.right);
      out += ')';
      return;
    }
    case Expr::Kind::IsNull: {
      const auto& n = std::get<Expr::IsNull>(expr.v);
      out += n.negated ? "IsNotNull(" : "IsNull(";
      append_column(out, n.column);
      out += ')';
      return;
    }
    case Expr::Kind::InList: {
      const auto& in = std::get<Expr::InList>(expr.v);
      out += in.negated ? "NotIn(" : "In(";
      append_column(out, in.column);
      out += ", ";
      append_literals(out, in.list);
      out += ')';
      return;
    }
    case Expr::Kind::And:
    case Expr::Kind::Or: {
      // And and Or share one rendering path. `terms` is a reference into whichever alternative is
      // held, picked by the kind.
      const bool is_and = expr.kind() == Expr::Kind::And;
      const auto& terms = is_and ? std::get<Expr::And>(expr.v).terms : std::get<Expr::Or>(expr.v).terms;
      out += is_and ? "And(" : "Or(";
      for (size_t i = 0; i < terms.size(); ++i) {
        if (i != 0) out += ", ";
        // Each term recurses here, so a term that is itself a chain prints nested, as in "And(a,
        // Or(b, c))".
        append_debug(out, terms[i]);
      }
      out += ')';
      return;
    }
    case Expr::Kind::Not:
      out += "Not(";
      append_debug(out, *std::get<Expr::Not>(expr.v).inner);
      out += ')';
      return;
  }
}

std::string debug_string(const Expr& expr) {
  std::string out;
  append_debug(out, expr);
  return out;
}

void append_debug(std::string& out, const SelectStmt& select) {
  append_select_body(out, "Select", select);
}

// `name` and `type` are always shown. Lengths, enum values, the default and references appear only
// when set, and the true flags appear as bare names in the order not_null, identity, primary_key.
void append_debug(std::string& out, const ColumnDef& def) {
  Fields f(out, "ColumnDef");
  f.field("name") += def.name;
  f.field("type") += column_type_name(def.column_type);
  if (def.dim.has_value()) append_int(f.field("dim"), *def.dim);
  if (def.max_length.has_value()) append_int(f.field("max_length"), *def.max_length);
  if (def.enum_values.has_value()) {
    // Enum values are quoted, unlike `name`, which is written bare.
    append_list(f.field("enum_values"), *def.enum_values,
                [&](const std::string& v) { util::append_debug_quote(out, v); });
  }
  if (def.not_null) f.flag("not_null");
  if (def.default_value.has_value()) append_debug(f.field("default"), *def.default_value);
  if (def.identity) f.flag("identity");
  if (def.primary_key) f.flag("primary_key");
  if (def.references.has_value()) {
    const schema::ForeignKeyDef& fk = *def.references;
    // Everything after "references: " goes into one field: "t(c) ON DELETE " followed by the name
    // that `schema::on_delete_name` gives.
    std::string& o = f.field("references");
    o += fk.referenced_table;
    o += '(';
    o += fk.referenced_column;
    o += ") ON DELETE ";
    o += schema::on_delete_name(fk.on_delete);
  }
}

void append_debug(std::string& out, const Statement& statement) {
  // The `if constexpr` chain picks one branch per alternative at compile time. Because of the
  // `static_assert` in the final branch, an alternative added to `Statement::v` without its own
  // branch fails to compile instead of rendering as RenameColumn.
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::CreateTable>) {
          Fields f(out, "CreateTable");
          f.field("table") += s.table;
          append_list(f.field("columns"), s.columns, [&](const ColumnDef& d) { append_debug(out, d); });
        } else if constexpr (std::is_same_v<T, Statement::CreateIndex>) {
          Fields f(out, "CreateIndex");
          f.field("table") += s.table;
          f.field("column") += s.column;
          if (s.unique) f.flag("unique");
        } else if constexpr (std::is_same_v<T, Statement::Insert>) {
          Fields f(out, "Insert");
          f.field("table") += s.table;
          // An empty column list, meaning none was written, is left out. `rows` is always shown,
          // as a list of lists such as "[[Int(1), Str(...)]]".
          if (!s.columns.empty()) append_names(f.field("columns"), s.columns);
          append_list(f.field("rows"), s.rows, [&](const std::vector<Literal>& row) { append_literals(out, row); });
          if (!s.returning.empty()) append_names(f.field("returning"), s.returning);
          if (s.on_conflict_do_nothing) f.flag("on_conflict_do_nothing");
        } else if constexpr (std::is_same_v<T, Statement::Select>) {
          // `body` is a `Box`, so it is dereferenced to reach the shared select renderer.
          append_select_body(out, "Select", *s.body);
        } else if constexpr (std::is_same_v<T, Statement::Explain>) {
          append_select_body(out, "Explain", *s.body);
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          Fields f(out, "Update");
          f.field("table") += s.table;
          append_list(f.field("assignments"), s.assignments, [&](const Assignment& a) {
            out += a.column;
            out += " = ";
            append_set_value(out, a.value);
          });
          if (s.where_clause.has_value()) append_debug(f.field("where"), *s.where_clause);
        } else if constexpr (std::is_same_v<T, Statement::Delete>) {
          Fields f(out, "Delete");
          f.field("table") += s.table;
          if (s.where_clause.has_value()) append_debug(f.field("where"), *s.where_clause);
        } else if constexpr (std::is_same_v<T, Statement::DropTable>) {
          Fields f(out, "DropTable");
          f.field("table") += s.table;
          if (s.if_exists) f.flag("if_exists");
        } else if constexpr (std::is_same_v<T, Statement::DropIndex>) {
          Fields f(out, "DropIndex");
          f.field("table") += s.table;
          f.field("column") += s.column;
          if (s.if_exists) f.flag("if_exists");
        } else if constexpr (std::is_same_v<T, Statement::AddColumn>) {
          Fields f(out, "AddColumn");
          f.field("table") += s.table;
          // The column definition renders nested inside the field: "AddColumn { table: t, column:
          // ColumnDef { ... } }".
          append_debug(f.field("column"), s.column);
        } else if constexpr (std::is_same_v<T, Statement::DropColumn>) {
          Fields f(out, "DropColumn");
          f.field("table") += s.table;
          f.field("column") += s.column;
          if (s.if_exists) f.flag("if_exists");
        } else if constexpr (std::is_same_v<T, Statement::RenameTable>) {
          Fields f(out, "RenameTable");
          f.field("table") += s.table;
          f.field("new_name") += s.new_name;
        } else {
          static_assert(std::is_same_v<T, Statement::RenameColumn>);
          Fields f(out, "RenameColumn");
          f.field("table") += s.table;
          f.field("column") += s.column;
          f.field("new_name") += s.new_name;
        }
      },
      statement.v);
}

std::string debug_string(const Statement& statement) {
  std::string out;
  append_debug(out, statement);
  return out;
}

}  // namespace vorlakdb::sql::ast
