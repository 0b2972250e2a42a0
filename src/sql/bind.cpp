/*
 * Rewrites a parsed statement in place so that its placeholders and CURRENT_TIMESTAMP literals
 * become bound values. bind_statement chooses the clauses of each statement kind and passes
 * conditions to bind_expr, single literals to bind_literal and LIMIT/OFFSET slots to
 * bind_optional_limit. Those functions reach the parameters through take_positional and
 * take_named, which advance the shared cursor next_ or record names in used_. check_all_used reads
 * that state and must run after the whole walk.
 */
#include "sql/bind.h"

#include "util/error.h"

namespace vorlakdb::sql::exec {

using ast::Expr;
using ast::Literal;
using ast::Statement;

namespace {

Error missing_positional(size_t n) {
  return Error::invalid_argument("missing positional SQL parameter " + std::to_string(n));
}

Error unused_positional(size_t n) {
  return Error::invalid_argument(std::to_string(n) + " unused positional SQL parameter(s)");
}

// An absent default has nothing to bind. Any other default literal, a placeholder included, is
// bound like a value.
void bind_default(Binder& binder, ast::ColumnDef& def) {
  // CURRENT_TIMESTAMP stays in a column default: the column then defaults
  // to the time of each insert.
  if (!def.default_value.has_value() || def.default_value->kind() == Literal::Kind::CurrentTimestamp) return;
  binder.bind_literal(*def.default_value);
}

// Clauses are bound in the order WHERE, HAVING, LIMIT, OFFSET, so positional parameters are
// consumed in that sequence. For example, "WHERE a = ? LIMIT ?" with [7, 10] puts 7 in the
// condition and 10 in the limit.
void bind_select(Binder& binder, ast::SelectStmt& select) {
  if (select.where_clause.has_value()) binder.bind_expr(*select.where_clause);
  if (select.having.has_value()) binder.bind_expr(*select.having);
  binder.bind_optional_limit(select.limit);
  binder.bind_optional_limit(select.offset);
}

void bind_operand(Binder& binder, ast::Operand& operand) {
  if (auto* literal = std::get_if<Literal>(&operand)) binder.bind_literal(*literal);
}

}  // namespace

// Recurses through And, Or and Not, so nested literals are bound depth-first and left to right.
void Binder::bind_expr(Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Compare: {
      auto& c = std::get<Expr::Compare>(expr.v);
      bind_operand(*this, c.left);
      bind_operand(*this, c.right);
      return;
    }
    case Expr::Kind::IsNull:
      return;
    case Expr::Kind::InList:
      for (Literal& l : std::get<Expr::InList>(expr.v).list) bind_literal(l);
      return;
    case Expr::Kind::And:
      for (Expr& term : std::get<Expr::And>(expr.v).terms) bind_expr(term);
      return;
    case Expr::Kind::Or:
      for (Expr& term : std::get<Expr::Or>(expr.v).terms) bind_expr(term);
      return;
    case Expr::Kind::Not:
      bind_expr(*std::get<Expr::Not>(expr.v).inner);
      return;
  }
}

void Binder::bind_literal(Literal& literal) {
  switch (literal.kind()) {
    case Literal::Kind::CurrentTimestamp:
      // now_ is the one timestamp of the whole statement, so every CURRENT_TIMESTAMP bound here
      // gets the same value.
      literal.v = Literal::Bound{Value::timestamp(now_)};
      return;
    case Literal::Kind::PositionalParam:
      literal.v = Literal::Bound{take_positional()};
      return;
    case Literal::Kind::NamedParam: {
      Value value = take_named(std::get<Literal::NamedParam>(literal.v).name);
      literal.v = Literal::Bound{std::move(value)};
      return;
    }
    default:
      return;
  }
}

// A literal count needs nothing. A placeholder must yield a non-negative Int64, which is checked
// before the cast so it cannot wrap. For example, "LIMIT ? OFFSET ?" with [10, 5] leaves Count{10}
// and Count{5}.
void Binder::bind_optional_limit(std::optional<ast::LimitValue>& limit) {
  if (!limit.has_value() || std::holds_alternative<ast::LimitValue::Count>(limit->v)) return;
  const Value value = std::holds_alternative<ast::LimitValue::Positional>(limit->v)
                          ? take_positional()
                          : take_named(std::get<ast::LimitValue::Named>(limit->v).name);
  if (value.tag() != Value::Tag::Int64) {
    throw Error::invalid_argument("LIMIT/OFFSET parameter must be a non-negative int64");
  }
  if (value.as_int64() < 0) throw Error::invalid_argument("LIMIT/OFFSET parameter must be non-negative");
  limit->v = ast::LimitValue::Count{static_cast<uint64_t>(value.as_int64())};
}

// next_ advances only after a parameter is found, so it counts the parameters taken so far. With
// two supplied, a third ? sees next_ == 2 and throws "missing positional SQL parameter 3".
Value Binder::take_positional() {
  const auto* list = std::get_if<SqlParams::Positional>(&params_.v);
  if (list == nullptr) {
    throw Error::invalid_argument("SQL uses positional placeholders but named parameters were supplied");
  }
  if (next_ >= list->size()) throw missing_positional(next_ + 1);
  return (*list)[next_++];
}

Value Binder::take_named(const std::string& name) {
  const auto* map = std::get_if<SqlParams::Named>(&params_.v);
  if (map == nullptr) {
    throw Error::invalid_argument("SQL uses named placeholder %(" + name +
                                  ")s but positional parameters were supplied");
  }
  auto it = map->find(name);
  if (it == map->end()) throw Error::invalid_argument("missing named SQL parameter '" + name + "'");
  // A name may be used several times; each use returns the same value, and used_ keeps the name
  // once.
  used_.insert(name);
  return it->second;
}

// take_positional never lets next_ pass the list size, so the difference is the number left over.
// With 3 supplied and 1 taken, this reports "2 unused positional SQL parameter(s)".
void Binder::check_all_used() const {
  if (const auto* list = std::get_if<SqlParams::Positional>(&params_.v)) {
    if (next_ != list->size()) throw unused_positional(list->size() - next_);
    return;
  }
  // Anything that is not positional is the Named alternative. Its map iterates in ascending name
  // order, so the unused names come out sorted.
  std::string unused;
  for (const auto& [name, value] : std::get<SqlParams::Named>(params_.v)) {
    if (used_.contains(name)) continue;
    if (!unused.empty()) unused += ", ";
    unused += name;
  }
  if (!unused.empty()) throw Error::invalid_argument("unused named SQL parameter(s): " + unused);
}

void bind_statement(Statement& statement, const SqlParams& params, int64_t now) {
  // One Binder serves every clause, so positional parameters are consumed across the whole
  // statement in one sequence.
  Binder binder(params, now);
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::CreateTable>) {
          for (ast::ColumnDef& def : s.columns) bind_default(binder, def);
        } else if constexpr (std::is_same_v<T, Statement::Insert>) {
          for (auto& row : s.rows) {
            for (Literal& l : row) binder.bind_literal(l);
          }
        } else if constexpr (std::is_same_v<T, Statement::Select> || std::is_same_v<T, Statement::Explain>) {
          bind_select(binder, *s.body);
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          // A SET value is either a literal or an Arith whose operand is a literal. SET values are
          // bound before WHERE.
          for (ast::Assignment& a : s.assignments) {
            if (auto* l = std::get_if<Literal>(&a.value.v)) {
              binder.bind_literal(*l);
            } else {
              binder.bind_literal(std::get<ast::SetValue::Arith>(a.value.v).operand);
            }
          }
          if (s.where_clause.has_value()) binder.bind_expr(*s.where_clause);
        } else if constexpr (std::is_same_v<T, Statement::Delete>) {
          if (s.where_clause.has_value()) binder.bind_expr(*s.where_clause);
        } else if constexpr (std::is_same_v<T, Statement::AddColumn>) {
          bind_default(binder, s.column);
        }
        // CreateIndex, DropTable, DropIndex, DropColumn, RenameTable and
        // RenameColumn hold no literal.
      },
      statement.v);
  binder.check_all_used();
}

// Gives the error that binding would give. With 3 placeholders, 1 supplied throws "missing
// positional SQL parameter 2" and 5 supplied throws "2 unused positional SQL parameter(s)".
void check_positional_count(size_t placeholders, size_t supplied) {
  if (supplied < placeholders) throw missing_positional(supplied + 1);
  if (supplied > placeholders) throw unused_positional(supplied - placeholders);
}

std::optional<uint64_t> limit_to_usize(const std::optional<ast::LimitValue>& limit) {
  if (!limit.has_value()) return std::nullopt;
  if (const auto* count = std::get_if<ast::LimitValue::Count>(&limit->v)) return count->value;
  throw Error::with_text(ErrorKind::Sql, "LIMIT/OFFSET placeholder reached execution unbound");
}

}  // namespace vorlakdb::sql::exec
