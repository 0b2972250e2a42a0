// The parser's primitives, the dispatch on a statement's first word, and the
// grammars of INSERT, UPDATE, DELETE and EXPLAIN.
#include "sql/parser.h"

#include <limits>

namespace vorlakdb::sql::parser {

using ast::Literal;
using ast::Statement;
using lexer::TokKind;

namespace {

// Folds only ASCII a to z, so bytes outside ASCII compare unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Pairs an unsupported first word with the message that refuses it.
struct Refusal {
  std::string_view word;
  std::string_view message;
};

// First words of statements the dialect lacks, tested in this order.
constexpr Refusal kRefusedStatements[] = {
    {"WITH", "CTEs (WITH) are not supported in V1"},
    {"REPLACE", "REPLACE INTO is not supported; SELECT first, then INSERT or UPDATE inside a transaction"},
    {"TRUNCATE", "TRUNCATE is not supported; use DELETE FROM table, or DROP TABLE and recreate it"},
    {"BEGIN", "SQL transactions are not supported in V1; use the Txn API"},
    {"COMMIT", "SQL transactions are not supported in V1; use the Txn API"},
    {"ROLLBACK", "SQL transactions are not supported in V1; use the Txn API"},
    {"PRAGMA", "PRAGMA is not supported"},
};

constexpr std::string_view kArithmeticRefused =
    "arithmetic expressions are not supported in V1; compute in the application";

}  // namespace

// Only `word` is folded, so `keyword` must already be upper case: "select" and "Select" match
// "SELECT", but nothing matches "select" given as the keyword. A length mismatch fails before any
// byte is compared.
bool keyword_equals(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_upper(word[i]) != keyword[i]) return false;
  }
  return true;
}

// --- Primitives

bool Parser::is_kw(std::string_view keyword) const {
  // Only identifier tokens can be keywords, so a quoted string 'SELECT' never matches. At end of
  // input the answer is false.
  const lexer::Lexed* t = current();
  return t != nullptr && t->tok.kind == TokKind::Ident && keyword_equals(t->tok.text, keyword);
}

// Looks one token past the current one without moving the cursor.
bool Parser::next_is_kw(std::string_view keyword) const {
  const lexer::Lexed* t = peek(1);
  return t != nullptr && t->tok.kind == TokKind::Ident && keyword_equals(t->tok.text, keyword);
}

bool Parser::eat_kw(std::string_view keyword) {
  if (!is_kw(keyword)) return false;
  advance();
  return true;
}

// The message uses the keyword as given, e.g. "expected INTO".
void Parser::expect_kw(std::string_view keyword) {
  if (!eat_kw(keyword)) throw err_at("expected " + std::string(keyword));
}

bool Parser::eat(TokKind kind) {
  if (!at_kind(kind)) return false;
  advance();
  return true;
}

void Parser::expect(TokKind kind, std::string_view what) {
  if (!eat(kind)) throw err_at("expected " + std::string(what));
}

// The check runs before the index, so pos_ never passes the end here.
std::string Parser::ident(std::string_view what) {
  if (!at_kind(TokKind::Ident)) throw err_at("expected " + std::string(what));
  // Consumed tokens are never read again: the text moves into the tree.
  return std::move(tokens_[pos_++].tok.text);
}

// Passing false caps the value at 2^63 - 1; a larger literal fails with the range error instead of
// this one.
uint64_t Parser::parse_uint(std::string_view what) {
  const lexer::Lexed* t = current();
  if (t == nullptr || t->tok.kind != TokKind::Int) {
    throw err_at(std::string(what) + " expects a non-negative integer");
  }
  return static_cast<uint64_t>(take_int(false));
}

// Precondition: the current token is an Int; this is not checked here. Example: magnitude
// 9223372036854775808 (2^63) passes only when negated, since the bound becomes 2^63; positive, it
// throws before advancing.
int64_t Parser::take_int(bool negated) {
  const uint64_t magnitude = current()->tok.int_value;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (magnitude > kMaxPositive + (negated ? 1 : 0)) throw err_at("integer literal out of range");
  advance();
  // Two's complement: 0 - 2^63 converts to the smallest int64.
  return static_cast<int64_t>(negated ? 0 - magnitude : magnitude);
}

// The position comes from the token under the cursor, so callers must throw before advancing past
// the offending token.
Error Parser::err_at(std::string_view message) const {
  const lexer::Lexed* t = current();
  return t == nullptr ? lexer::err_at_end(message) : lexer::err(t->byte_offset, message);
}

std::optional<ast::Expr> Parser::parse_optional_where() {
  if (!eat_kw("WHERE")) return std::nullopt;
  // Depth starts at 0 and aggregates are refused, as WHERE sees single rows.
  return parse_expr(0, false);
}

// Called after a complete value to refuse chains such as "n + 1 + 2".
bool Parser::at_arithmetic() const {
  const lexer::Lexed* t = current();
  if (t == nullptr) return false;
  switch (t->tok.kind) {
    case TokKind::Star:
    case TokKind::Plus:
    case TokKind::Minus:
    case TokKind::Slash:
    case TokKind::Percent:
      return true;
    default:
      return false;
  }
}

// --- Dispatch

Statement Parser::parse_statement() {
  // Supported first words are consumed and dispatched; each grammar continues from the token after
  // that word.
  if (eat_kw("SELECT")) return parse_select();
  if (eat_kw("INSERT")) return parse_insert();
  if (eat_kw("UPDATE")) return parse_update();
  if (eat_kw("DELETE")) return parse_delete();
  if (eat_kw("CREATE")) return parse_create();
  if (eat_kw("DROP")) return parse_drop();
  if (eat_kw("ALTER")) return parse_alter();
  if (eat_kw("EXPLAIN")) return parse_explain();
  // Checked only after no supported word matched, so each refused first word gets its own message
  // instead of the generic one.
  for (const Refusal& r : kRefusedStatements) {
    if (is_kw(r.word)) throw err_at(r.message);
  }
  throw err_at("expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER");
}

// INSERT [IGNORE] INTO table [(column, ...)] VALUES (literal, ...), ...
//   [ON CONFLICT DO NOTHING] [RETURNING * | RETURNING column, ...]
Statement Parser::parse_insert() {
  Statement::Insert insert;
  // IGNORE sets the same flag as ON CONFLICT DO NOTHING, so both spellings yield one tree.
  if (eat_kw("IGNORE")) insert.on_conflict_do_nothing = true;
  expect_kw("INTO");
  insert.table = ident("table name");
  if (at_kind(TokKind::LParen)) {
    do {
      // The first pass consumes "(" and each later pass a ",": "(a, b)" yields columns a and b. An
      // empty "()" fails with "expected column name".
      advance();  // past "(" or ","
      insert.columns.push_back(ident("column name"));
    } while (at_kind(TokKind::Comma));
    expect(TokKind::RParen, "')' or ','");
  }
  // Gives INSERT ... SELECT its own message before VALUES is demanded.
  if (is_kw("SELECT")) throw err_at("INSERT ... SELECT is not supported in V1");
  expect_kw("VALUES");
  do {
    expect(TokKind::LParen, "'('");
    std::vector<Literal> row;
    do {
      row.push_back(parse_literal());
    } while (eat(TokKind::Comma));
    expect(TokKind::RParen, "')' or ','");
    // Row widths are checked only against an explicit column list; without one, this function
    // places no limit on row width. The error is plain, so it carries no position.
    if (!insert.columns.empty() && row.size() != insert.columns.size()) {
      throw lexer::err_plain("row has " + std::to_string(row.size()) + " values but " +
                             std::to_string(insert.columns.size()) + " columns were listed");
    }
    insert.rows.push_back(std::move(row));
  } while (eat(TokKind::Comma));
  if (eat_kw("ON")) {
    if (eat_kw("CONFLICT")) {
      expect_kw("DO");
      expect_kw("NOTHING");
      insert.on_conflict_do_nothing = true;
    } else if (is_kw("DUPLICATE")) {
      throw err_at("ON DUPLICATE KEY UPDATE is not supported; use ON CONFLICT DO NOTHING or an explicit transaction");
    } else {
      throw err_at("expected CONFLICT after ON");
    }
  }
  if (eat_kw("RETURNING")) {
    do {
      // The star must come first; break ends the list, so in "RETURNING *, a" the ", a" is left
      // unread.
      if (eat(TokKind::Star)) {
        if (!insert.returning.empty()) throw err_at("RETURNING * cannot be combined with columns");
        insert.returning.push_back("*");
        break;
      }
      insert.returning.push_back(ident("RETURNING column"));
    } while (eat(TokKind::Comma));
  }
  // An ON that follows RETURNING is refused here; ON before RETURNING was handled above.
  if (is_kw("ON")) {
    throw err_at(
        "ON DUPLICATE KEY UPDATE is not supported in V1; SELECT first, then INSERT or UPDATE inside a transaction");
  }
  return Statement{std::move(insert)};
}

// UPDATE table SET column = value, ... [WHERE condition], where a value is a
// literal or `source op literal`.
Statement Parser::parse_update() {
  Statement::Update update;
  update.table = ident("table name");
  expect_kw("SET");
  do {
    ast::Assignment a;
    a.column = ident("column name");
    expect(TokKind::Eq, "'='");
    // An identifier other than these literal words is read as a source column. "SET n = n + 1"
    // yields Arith{n, Add, 1}, while "SET f = TRUE" takes the literal branch.
    const bool names_source = at_kind(TokKind::Ident) && !is_kw("NOW") && !is_kw("NULL") && !is_kw("TRUE") &&
                              !is_kw("FALSE") && !is_kw("CURRENT_TIMESTAMP");
    if (names_source) {
      ast::SetValue::Arith arith;
      arith.source = ident("source column");
      const lexer::Lexed* t = current();
      // End of input maps to Semi so it falls into the default error. "SET n = m" with nothing
      // after m fails there, and so does "n % 2".
      const TokKind kind = t == nullptr ? TokKind::Semi : t->tok.kind;
      switch (kind) {
        case TokKind::Plus: arith.op = ast::ArithOp::Add; break;
        case TokKind::Minus: arith.op = ast::ArithOp::Sub; break;
        case TokKind::Star: arith.op = ast::ArithOp::Mul; break;
        case TokKind::Slash: arith.op = ast::ArithOp::Div; break;
        default:
          throw err_at("SET only accepts literal values or <column> +, -, * or / <literal>");
      }
      advance();
      arith.operand = parse_literal();
      a.value.v = std::move(arith);
    } else {
      a.value.v = parse_literal();
    }
    // A second operator after the value, as in "5 * 2" or "n + 1 - 2", is refused with the
    // arithmetic message.
    if (at_arithmetic()) throw err_at(kArithmeticRefused);
    update.assignments.push_back(std::move(a));
  } while (eat(TokKind::Comma));
  update.where_clause = parse_optional_where();
  return Statement{std::move(update)};
}

// DELETE FROM table [WHERE condition]
Statement Parser::parse_delete() {
  Statement::Delete del;
  expect_kw("FROM");
  del.table = ident("table name");
  del.where_clause = parse_optional_where();
  return Statement{std::move(del)};
}

// EXPLAIN SELECT ...
Statement Parser::parse_explain() {
  // ANALYZE is tested before SELECT so it gets its own message and not the SELECT-only one.
  if (is_kw("ANALYZE")) throw err_at("EXPLAIN ANALYZE is not supported; use EXPLAIN");
  if (!eat_kw("SELECT")) throw err_at("EXPLAIN is only supported for SELECT");
  Statement select = parse_select();
  // Reuses the SELECT grammar, then moves only the body out of the Select alternative that
  // parse_select returns.
  return Statement{Statement::Explain{std::move(std::get<Statement::Select>(select.v).body)}};
}

Statement parse_sql(std::string_view sql) {
  Parser p(lexer::lex(sql));
  Statement statement = p.parse_statement();
  // parse_statement leaves trailing tokens unread; the end rule judges what remains from the final
  // cursor position.
  lexer::check_statement_end(p.tokens(), p.pos());
  return statement;
}

}  // namespace vorlakdb::sql::parser
