// SELECT bodies and the grammars they share with other statements:
// conditions, operands, literals, column and table references, collations
// and LIMIT/OFFSET values.
#include "sql/parser.h"

namespace vorlakdb::sql::parser {

using ast::ColumnRef;
using ast::Expr;
using ast::Literal;
using ast::Statement;
using lexer::TokKind;

namespace {

constexpr std::string_view kArithmeticRefused =
    "arithmetic expressions are not supported in V1; compute in the application";

bool is_reserved_alias_word(std::string_view word) {
  for (std::string_view w : kReservedAliasWords) {
    if (keyword_equals(word, w)) return true;
  }
  return false;
}

bool is_column(const ast::Operand& op) { return std::holds_alternative<ColumnRef>(op); }

}  // namespace

// SELECT items FROM table [joins] [WHERE c] [GROUP BY columns] [HAVING c]
//   [ORDER BY keys] [LIMIT n [OFFSET m]]
Statement Parser::parse_select() {
  // SELECT itself is consumed before this runs, since the first token checked here is DISTINCT;
  // DISTINCT is refused before any item is parsed.
  if (eat_kw("DISTINCT")) throw err_at("DISTINCT is not supported in V1");
  ast::SelectStmt s;
  // Items are parsed at least once, then repeated while a comma follows, so "SELECT a, b FROM t"
  // yields two items and "SELECT FROM t" fails inside parse_select_item.
  do {
    s.items.push_back(parse_select_item());
  } while (eat(TokKind::Comma));
  expect_kw("FROM");
  s.from = parse_table_ref();

  // Each pass consumes one join clause and appends it to s.joins in source order; the loop ends at
  // the first token that does not start a join.
  while (true) {
    // FULL and CROSS are only peeked with is_kw, not consumed, so the error is reported at the
    // refused keyword itself.
    if (is_kw("FULL")) throw err_at("FULL OUTER JOIN is not supported in V1");
    if (is_kw("CROSS")) throw err_at("CROSS JOIN is not supported in V1");
    if (eat_kw("JOIN")) {
      parse_join(s, ast::JoinKind::Inner);
    } else if (eat_kw("INNER")) {
      expect_kw("JOIN");
      parse_join(s, ast::JoinKind::Inner);
    } else if (eat_kw("LEFT")) {
      // OUTER is optional, so "LEFT JOIN" and "LEFT OUTER JOIN" give the same Left join.
      eat_kw("OUTER");
      expect_kw("JOIN");
      parse_join(s, ast::JoinKind::Left);
    } else if (eat_kw("RIGHT")) {
      eat_kw("OUTER");
      expect_kw("JOIN");
      parse_join(s, ast::JoinKind::Right);
    } else {
      break;
    }
  }

  s.where_clause = parse_optional_where();
  if (eat_kw("GROUP")) {
    expect_kw("BY");
    do {
      s.group_by.push_back(parse_column_ref());
    } while (eat(TokKind::Comma));
  }
  // HAVING is parsed with aggregates allowed, so "HAVING COUNT(*) > 5" reaches an AggCall operand
  // instead of the aggregate error in parse_operand.
  if (eat_kw("HAVING")) s.having = parse_expr(0, true);
  // The set-operation checks sit after HAVING and before ORDER BY, where such a keyword would
  // otherwise appear in the token stream.
  if (is_kw("UNION")) throw err_at("UNION is not supported in V1");
  if (is_kw("EXCEPT")) throw err_at("EXCEPT is not supported in V1");
  if (is_kw("INTERSECT")) throw err_at("INTERSECT is not supported in V1");
  if (eat_kw("ORDER")) {
    expect_kw("BY");
    do {
      s.order_by.push_back(parse_order_key());
    } while (eat(TokKind::Comma));
  }
  if (eat_kw("LIMIT")) {
    s.limit = parse_limit_value("LIMIT");
    // A comma after the first LIMIT value means the two-number form, for example "LIMIT 10, 20",
    // which is refused rather than read as count 10.
    if (at_kind(TokKind::Comma)) {
      throw err_at("LIMIT offset, count is not supported; use LIMIT count OFFSET offset (note the order swaps)");
    }
    // OFFSET is only recognised after LIMIT; without a LIMIT, an OFFSET keyword is left unconsumed
    // here.
    if (eat_kw("OFFSET")) s.offset = parse_limit_value("OFFSET");
  }
  if (is_kw("FOR") || is_kw("LOCK")) {
    throw err_at(
        "row locking (FOR UPDATE / LOCK IN SHARE MODE) is not supported; commits are optimistic, so retry on "
        "Error::Conflict instead");
  }
  return Statement{Statement::Select{std::move(s)}};
}

ast::SelectItem Parser::parse_select_item() {
  if (eat(TokKind::Star)) return ast::SelectItem{ast::SelectItem::Star{}};
  ast::SelectItem item;
  // Points at the alias field inside whichever alternative is stored in item.v, so one AS branch
  // below can fill it. It stays valid because item.v is not reassigned after this.
  std::optional<std::string>* alias;
  // An aggregate is chosen only when a known aggregate name is directly followed by "(", so a
  // column named count without parentheses is parsed as a column.
  if (std::optional<ast::AggFunc> func = peek_agg_call()) {
    // Consumes only the function name; parse_agg_call expects the "(" itself.
    advance();
    item.v = ast::SelectItem::Aggregate{parse_agg_call(*func), std::nullopt};
    alias = &std::get<ast::SelectItem::Aggregate>(item.v).alias;
  } else {
    ColumnRef column = parse_column_ref();
    // A column-shaped name followed by "(" is some other function call, for example "upper(name)".
    if (at_kind(TokKind::LParen)) {
      throw err_at("functions are not supported in V1 (aggregates: COUNT, SUM, AVG, MIN, MAX)");
    }
    item.v = ast::SelectItem::Column{std::move(column), std::nullopt};
    alias = &std::get<ast::SelectItem::Column>(item.v).alias;
  }
  // Checked before AS, so "price * 2 AS total" fails with the arithmetic message rather than a
  // confusing alias error.
  if (at_arithmetic()) throw err_at(kArithmeticRefused);
  if (eat_kw("AS")) *alias = ident("alias");
  return item;
}

// The joined table, ON, and the one column equality.
void Parser::parse_join(ast::SelectStmt& select, ast::JoinKind kind) {
  ast::Join join;
  join.kind = kind;
  join.table = parse_table_ref();
  expect_kw("ON");
  // The whole ON condition is parsed as a general expression with aggregates refused, then its
  // shape is checked, so "a.x = b.y AND a.z = 1" parses and is then rejected because the top node
  // is an AND, not a Compare.
  Expr on = parse_expr(0, false);
  auto* cmp = std::get_if<Expr::Compare>(&on.v);
  if (cmp == nullptr || cmp->op != ast::CmpOp::Eq || !is_column(cmp->left) || !is_column(cmp->right)) {
    throw lexer::err_plain(
        "ON only supports a single column equality (a.x = b.y) in V1; put extra filters in WHERE");
  }
  // Both sides were proven to hold ColumnRef above, so std::get cannot throw here; the left side
  // of "=" becomes join.left.
  join.left = std::move(std::get<ColumnRef>(cmp->left));
  join.right = std::move(std::get<ColumnRef>(cmp->right));
  select.joins.push_back(std::move(join));
}

ast::OrderKey Parser::parse_order_key() {
  // Checked before parse_column_ref, which would otherwise consume "COUNT" as a column and then
  // hit the "(" error below.
  if (peek_agg_call()) {
    throw err_at("ORDER BY cannot use an aggregate call; give it an alias in SELECT and order by the alias");
  }
  ast::OrderKey key;
  key.column = parse_column_ref();
  if (at_kind(TokKind::LParen)) {
    throw err_at(
        "functions are not supported in ORDER BY in V1; to rank rows by vector similarity use the vector "
        "search call (vorlakdb_search_vector) instead");
  }
  // COLLATE is accepted either before or after ASC/DESC; the second attempt runs only when the
  // first found none. With no COLLATE anywhere, the key gets Unicode.
  std::optional<collate::Collation> collation = parse_collation();
  if (eat_kw("DESC")) {
    key.descending = true;
  } else {
    eat_kw("ASC");
  }
  if (!collation.has_value()) collation = parse_collation();
  key.collation = collation.value_or(collate::Collation::Unicode);
  return key;
}

ast::TableRef Parser::parse_table_ref() {
  if (at_kind(TokKind::LParen)) throw err_at("subqueries are not supported in V1");
  ast::TableRef ref;
  ref.name = ident("table name");
  if (eat_kw("AS")) {
    ref.alias = ident("alias");
  } else if (at_kind(TokKind::Ident) && !is_reserved_alias_word(current()->tok.text)) {
    ref.alias = ident("alias");
  }
  return ref;
}

ColumnRef Parser::parse_column_ref() {
  ColumnRef ref;
  ref.name = ident("column name");
  // For "a.b" the first identifier is moved to table and the second becomes the name, giving table
  // "a", name "b".
  if (eat(TokKind::Dot)) {
    if (at_kind(TokKind::Star)) throw err_at("qualified star (t.*) is not supported in V1");
    ref.table = std::move(ref.name);
    ref.name = ident("column name after '.'");
  }
  return ref;
}

std::optional<ast::AggFunc> Parser::peek_agg_call() const {
  const lexer::Lexed* t = current();
  const lexer::Lexed* next = peek(1);
  // Only inspects the current and next token without consuming, so callers can try this before
  // committing to a column or literal parse.
  if (t == nullptr || t->tok.kind != TokKind::Ident || next == nullptr || next->tok.kind != TokKind::LParen) {
    return std::nullopt;
  }
  const std::string& w = t->tok.text;
  if (keyword_equals(w, "COUNT")) return ast::AggFunc::Count;
  if (keyword_equals(w, "SUM")) return ast::AggFunc::Sum;
  if (keyword_equals(w, "AVG")) return ast::AggFunc::Avg;
  if (keyword_equals(w, "MIN")) return ast::AggFunc::Min;
  if (keyword_equals(w, "MAX")) return ast::AggFunc::Max;
  return std::nullopt;
}

ast::AggCall Parser::parse_agg_call(ast::AggFunc func) {
  ast::AggCall call;
  call.func = func;
  expect(TokKind::LParen, "'('");
  // COUNT(*) leaves arg empty and distinct false; SUM(*) and the rest are refused.
  if (eat(TokKind::Star)) {
    if (func != ast::AggFunc::Count) throw err_at("only COUNT accepts *");
  } else if (eat_kw("DISTINCT")) {
    if (func != ast::AggFunc::Count) throw err_at("only COUNT(DISTINCT column) is supported");
    call.arg = parse_column_ref();
    call.distinct = true;
  } else {
    call.arg = parse_column_ref();
  }
  expect(TokKind::RParen, "')'");
  return call;
}

std::optional<collate::Collation> Parser::parse_collation() {
  if (!eat_kw("COLLATE")) return std::nullopt;
  const lexer::Lexed* t = current();
  // The collation name may be a bare identifier or a quoted string, for example COLLATE binary or
  // COLLATE 'binary'.
  if (t == nullptr || (t->tok.kind != TokKind::Ident && t->tok.kind != TokKind::Str)) {
    throw err_at("expected a collation name after COLLATE");
  }
  std::optional<collate::Collation> c = collate::Collation::parse(t->tok.text);
  if (!c.has_value()) {
    throw err_at("unknown collation '" + t->tok.text +
                 "'; V1 has 'unicode' (base letter, then accent, then case) and 'binary' (raw UTF-8 bytes)");
  }
  // The name is consumed only after it resolves, so the unknown-collation error is raised while
  // the name is still the current token.
  advance();
  return c;
}

ast::LimitValue Parser::parse_limit_value(std::string_view keyword) {
  const lexer::Lexed* t = current();
  if (t != nullptr) {
    switch (t->tok.kind) {
      case TokKind::Int:
        // take_int(false) reads the integer as non-negative; its result is widened to uint64_t for
        // the count.
        return ast::LimitValue{ast::LimitValue::Count{static_cast<uint64_t>(take_int(false))}};
      case TokKind::PositionalParam:
        advance();
        return ast::LimitValue{ast::LimitValue::Positional{}};
      case TokKind::NamedParam:
        // The parameter name is moved out of the token, and pos_ is advanced in the same
        // expression, so the token is consumed without a separate advance.
        return ast::LimitValue{ast::LimitValue::Named{std::move(tokens_[pos_++].tok.text)}};
      default:
        break;
    }
  }
  // Any other token, or running out of tokens, ends here; the keyword argument makes the message
  // name LIMIT or OFFSET.
  throw err_at(std::string(keyword) + " expects a non-negative integer or parameter");
}

// --- Conditions. Precedence from loosest to tightest: OR, AND, NOT,
// predicate. Every level adds one to the depth; chains loop at one level.

Expr Parser::parse_expr(uint32_t depth, bool aggregates_allowed) {
  // Each precedence level passes depth + 1 down, so one parenthesised group costs four levels
  // (expr, and, not, predicate) before the inner parse_expr starts. Chains of OR or AND loop at
  // one level and do not deepen.
  if (depth > kMaxExprDepth) throw lexer::err_plain("expression too deeply nested");
  Expr left = parse_and(depth + 1, aggregates_allowed);
  while (eat_kw("OR")) left = Expr::make_or(std::move(left), parse_and(depth + 1, aggregates_allowed));
  return left;
}

Expr Parser::parse_and(uint32_t depth, bool aggregates_allowed) {
  if (depth > kMaxExprDepth) throw lexer::err_plain("expression too deeply nested");
  Expr left = parse_not(depth + 1, aggregates_allowed);
  while (eat_kw("AND")) left = Expr::make_and(std::move(left), parse_not(depth + 1, aggregates_allowed));
  return left;
}

Expr Parser::parse_not(uint32_t depth, bool aggregates_allowed) {
  if (depth > kMaxExprDepth) throw lexer::err_plain("expression too deeply nested");
  // NOT recurses into itself, so "NOT NOT x" nests two Not nodes and each NOT adds one depth
  // level.
  if (eat_kw("NOT")) return Expr::make_not(parse_not(depth + 1, aggregates_allowed));
  return parse_predicate(depth + 1, aggregates_allowed);
}

Expr Parser::parse_predicate(uint32_t depth, bool aggregates_allowed) {
  if (depth > kMaxExprDepth) throw lexer::err_plain("expression too deeply nested");
  // A "(" starts a grouped condition unless it opens a subquery; the parentheses leave no node of
  // their own, only the inner Expr.
  if (at_kind(TokKind::LParen)) {
    if (next_is_kw("SELECT")) throw err_at("subqueries are not supported in V1");
    advance();
    Expr inner = parse_expr(depth + 1, aggregates_allowed);
    expect(TokKind::RParen, "')'");
    return inner;
  }
  ast::Operand left = parse_operand(aggregates_allowed);
  // Arithmetic is refused right after each operand, so "a + 1 = 2" fails at the "+" rather than at
  // the comparison.
  if (at_arithmetic()) throw err_at(kArithmeticRefused);
  if (eat_kw("IS")) {
    const bool negated = eat_kw("NOT");
    expect_kw("NULL");
    if (!is_column(left)) throw err_at("IS NULL applies to a column");
    return Expr{Expr::IsNull{std::move(std::get<ColumnRef>(left)), negated}};
  }
  // Here NOT must be the start of NOT IN; both tokens are consumed by the two advances before the
  // list is parsed.
  if (is_kw("NOT")) {
    if (!next_is_kw("IN")) throw err_at("unexpected NOT");
    advance();
    advance();
    return parse_in_list(std::move(left), true);
  }
  if (eat_kw("IN")) return parse_in_list(std::move(left), false);

  const lexer::Lexed* t = current();
  ast::CmpOp op;
  // Running out of tokens is treated as a semicolon, which falls to the default case and reports a
  // missing comparison operator.
  switch (t == nullptr ? TokKind::Semi : t->tok.kind) {
    case TokKind::Eq: op = ast::CmpOp::Eq; break;
    case TokKind::NotEq: op = ast::CmpOp::NotEq; break;
    case TokKind::Lt: op = ast::CmpOp::Lt; break;
    case TokKind::LtEq: op = ast::CmpOp::LtEq; break;
    case TokKind::Gt: op = ast::CmpOp::Gt; break;
    case TokKind::GtEq: op = ast::CmpOp::GtEq; break;
    default:
      // LIKE and BETWEEN get their own messages; any other token gets the generic one.
      if (is_kw("LIKE")) throw err_at("LIKE is not supported in V1");
      if (is_kw("BETWEEN")) throw err_at("BETWEEN is not supported in V1; use >= AND <=");
      throw err_at("expected a comparison operator");
  }
  advance();
  ast::Operand right = parse_operand(aggregates_allowed);
  if (at_arithmetic()) throw err_at(kArithmeticRefused);
  return Expr{Expr::Compare{std::move(left), op, std::move(right)}};
}

// From the "(" after [NOT] IN.
Expr Parser::parse_in_list(ast::Operand left, bool negated) {
  if (!is_column(left)) throw err_at("IN applies to a column");
  expect(TokKind::LParen, "'('");
  // The subquery check follows the "(", so "x IN (SELECT ...)" is refused before any literal
  // parse.
  if (is_kw("SELECT")) throw err_at("subqueries are not supported in V1");
  Expr::InList in;
  in.column = std::move(std::get<ColumnRef>(left));
  in.negated = negated;
  // The list holds literals and parameters only; at least one is required, so "IN ()" fails in
  // parse_literal.
  do {
    in.list.push_back(parse_literal());
  } while (eat(TokKind::Comma));
  expect(TokKind::RParen, "')' or ','");
  return Expr{std::move(in)};
}

ast::Operand Parser::parse_operand(bool aggregates_allowed) {
  if (std::optional<ast::AggFunc> func = peek_agg_call()) {
    if (!aggregates_allowed) throw err_at("aggregates are only allowed in the SELECT list and HAVING");
    advance();
    return parse_agg_call(*func);
  }
  if (at_kind(TokKind::Ident)) {
    // NULL, TRUE and FALSE are checked before the column parse, so these words become literals
    // instead of column references.
    if (eat_kw("NULL")) return Literal{Literal::Null{}};
    if (eat_kw("TRUE")) return Literal{Literal::Bool{true}};
    if (eat_kw("FALSE")) return Literal{Literal::Bool{false}};
    ColumnRef column = parse_column_ref();
    if (at_kind(TokKind::LParen)) throw err_at("functions are not supported in V1");
    return column;
  }
  if (at_kind(TokKind::LParen) && next_is_kw("SELECT")) {
    throw err_at("subqueries are not supported in V1; run two queries instead");
  }
  // Anything else, including numbers, strings, blobs, parameters and a leading minus, is delegated
  // to parse_literal.
  return parse_literal();
}

Literal Parser::parse_literal() {
  const lexer::Lexed* t = current();
  if (t == nullptr) throw err_at("expected a literal value");
  switch (t->tok.kind) {
    case TokKind::Ident:
      if (eat_kw("NULL")) return Literal{Literal::Null{}};
      if (eat_kw("TRUE")) return Literal{Literal::Bool{true}};
      if (eat_kw("FALSE")) return Literal{Literal::Bool{false}};
      // NOW requires empty parentheses and, like CURRENT_TIMESTAMP, yields a CurrentTimestamp
      // literal, so both spellings give the same value.
      if (eat_kw("NOW")) {
        expect(TokKind::LParen, "'(' after NOW");
        expect(TokKind::RParen, "')' after NOW(");
        return Literal{Literal::CurrentTimestamp{}};
      }
      if (eat_kw("CURRENT_TIMESTAMP")) return Literal{Literal::CurrentTimestamp{}};
      // An identifier that is none of the literal words falls through to the final error.
      break;
    case TokKind::Str:
      return Literal{Literal::Str{std::move(tokens_[pos_++].tok.text)}};
    case TokKind::Int:
      return Literal{Literal::Int{take_int(false)}};
    case TokKind::Float:
      advance();
      return Literal{Literal::Float{t->tok.float_value}};
    case TokKind::Blob:
      return Literal{Literal::Blob{std::move(tokens_[pos_++].tok.text)}};
    case TokKind::PositionalParam:
      advance();
      return Literal{Literal::PositionalParam{}};
    case TokKind::NamedParam:
      return Literal{Literal::NamedParam{std::move(tokens_[pos_++].tok.text)}};
    // A minus is only valid directly before a number: "-5" reads through take_int(true), and
    // "-2.5" negates the float to -2.5. A minus before a string or parameter is refused.
    case TokKind::Minus: {
      advance();
      const lexer::Lexed* n = current();
      if (n != nullptr && n->tok.kind == TokKind::Int) return Literal{Literal::Int{take_int(true)}};
      if (n != nullptr && n->tok.kind == TokKind::Float) {
        advance();
        return Literal{Literal::Float{-n->tok.float_value}};
      }
      throw err_at("expected a number after '-'");
    }
    default:
      break;
  }
  throw err_at("expected a literal value");
}

}  // namespace vorlakdb::sql::parser
