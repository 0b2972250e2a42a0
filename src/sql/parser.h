// The SQL parser: the tokens of one SQL text to one `ast::Statement`.
//
// A hand-written recursive-descent parser over a cursor, with one token of
// look-ahead (two in a few places). `Parser` owns the token list and the
// cursor, offers the primitives every grammar uses, and parses each
// statement kind: SELECT bodies with their conditions (select_parser.cpp),
// INSERT, UPDATE, DELETE and EXPLAIN (parser.cpp), and CREATE, DROP, ALTER
// with their column definitions (schema_parser.cpp). Constructs the dialect
// lacks are refused with a message that names them and, where there is one,
// the alternative.
//
// Keywords are identifier tokens compared with the keyword over their whole
// length, ignoring the case of ASCII letters; they are not reserved, except
// that a word of `kReservedAliasWords` is never taken as a table's alias.
// Names go into the tree exactly as written.
//
// Every failure is an `Error` of kind Sql, thrown at the first problem. Its
// message ends with " (at byte N)", N the offset of the token named by the
// grammar (usually the current one), or " (at end of input)" when the input
// ended there; a few messages (marked plain) carry no position. After a
// failure the parser is abandoned.
//
// Recursion is bounded: an expression level past depth `kMaxExprDepth`
// fails, and AND/OR chains are built in loops, so nesting comes only from
// parentheses and NOT.
//
// A Parser belongs to one call; nothing is shared and no lock is taken. Not
// copyable.
#ifndef VORLAKDB_SQL_PARSER_H_
#define VORLAKDB_SQL_PARSER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/lexer.h"
#include "util/error.h"
#include "value/collate.h"

namespace vorlakdb::sql::parser {

// The deepest expression level that may still be entered: a condition may
// sit inside at most 15 pairs of parentheses, or behind at most 61 NOTs.
inline constexpr uint32_t kMaxExprDepth = 64;

// The words never taken as a table alias without AS.
inline constexpr std::string_view kReservedAliasWords[] = {
    "SELECT", "FROM",  "WHERE",  "JOIN",   "INNER",  "LEFT",   "RIGHT",  "FULL",    "OUTER",     "CROSS",
    "ON",     "AND",   "OR",     "NOT",    "ORDER",  "BY",     "LIMIT",  "OFFSET",  "GROUP",     "HAVING",
    "UNION",  "AS",    "IN",     "IS",     "NULL",   "VALUES", "INSERT", "INTO",    "UPDATE",    "SET",
    "DELETE", "CREATE", "TABLE", "INDEX",  "UNIQUE", "TRUE",   "FALSE",  "ASC",     "DESC",      "EXCEPT",
    "INTERSECT", "DROP", "ALTER", "ADD",   "RENAME", "COLUMN", "DEFAULT", "FOR",    "LOCK",
};

// Whether `word` is `keyword` (given in upper case) ignoring ASCII case.
bool keyword_equals(std::string_view word, std::string_view keyword);

class Parser {
 public:
  explicit Parser(std::vector<lexer::Lexed> tokens) : tokens_(std::move(tokens)) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Index of the current token; the token count at the end of the input.
  size_t pos() const { return pos_; }
  const std::vector<lexer::Lexed>& tokens() const { return tokens_; }

  // --- Primitives. Each moves the cursor only when it succeeds.

  // Whether the current token is the keyword.
  bool is_kw(std::string_view keyword) const;
  // Moves past the keyword when it is current.
  bool eat_kw(std::string_view keyword);
  // Moves past the keyword, else throws "expected <KEYWORD>".
  void expect_kw(std::string_view keyword);
  // Moves past a token of this (payload-free) kind when it is current.
  bool eat(lexer::TokKind kind);
  // Moves past it, else throws "expected <what>".
  void expect(lexer::TokKind kind, std::string_view what);
  // Moves past an identifier and returns its text, else throws
  // "expected <what>".
  std::string ident(std::string_view what);
  // Moves past an integer and returns it, else throws
  // "<what> expects a non-negative integer" (or "integer literal out of
  // range" beyond the int64 range).
  uint64_t parse_uint(std::string_view what);
  // Moves past the integer at the cursor and returns its value, negated
  // when `negated`; throws "integer literal out of range" where it does not
  // fit an int64 (2^63 fits only negated).
  int64_t take_int(bool negated);
  // The error "<message>" at the current token (or at the end of input).
  Error err_at(std::string_view message) const;
  // WHERE and its condition, or nothing when the current word is not WHERE.
  std::optional<ast::Expr> parse_optional_where();

  // --- Statements (parser.cpp).

  // One statement from the current token; leaves what follows it unread.
  ast::Statement parse_statement();

  // --- SELECT bodies and conditions (select_parser.cpp).

  // The body after SELECT.
  ast::Statement parse_select();
  // A condition; `depth` is 0 at every top-level call.
  ast::Expr parse_expr(uint32_t depth, bool aggregates_allowed);
  ast::Operand parse_operand(bool aggregates_allowed);
  ast::Literal parse_literal();
  // The aggregate named at the cursor when the word there is COUNT, SUM,
  // AVG, MIN or MAX and "(" follows it; consumes nothing.
  std::optional<ast::AggFunc> peek_agg_call() const;
  // The call from its "(" on (the name already consumed).
  ast::AggCall parse_agg_call(ast::AggFunc func);
  ast::ColumnRef parse_column_ref();
  ast::TableRef parse_table_ref();
  // COLLATE name, or nothing without COLLATE.
  std::optional<collate::Collation> parse_collation();
  // A LIMIT or OFFSET value; `keyword` names the clause in errors.
  ast::LimitValue parse_limit_value(std::string_view keyword);

  // --- Schema statements (schema_parser.cpp).

  // After CREATE.
  ast::Statement parse_create();
  // From the "(" after CREATE [UNIQUE] INDEX [name] ON table.
  ast::Statement finish_create_index(std::string table, bool unique);
  // After DROP.
  ast::Statement parse_drop();
  // After ALTER.
  ast::Statement parse_alter();
  // One column definition, from its name; stops before the first word that
  // is no column constraint.
  ast::ColumnDef parse_column_def();

 private:
  const lexer::Lexed* current() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const lexer::Lexed* peek(size_t ahead) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool at_kind(lexer::TokKind kind) const {
    const lexer::Lexed* t = current();
    return t != nullptr && t->tok.kind == kind;
  }
  // Whether the current token is * + - / or %, which no expression may use.
  bool at_arithmetic() const;
  bool next_is_kw(std::string_view keyword) const;
  void advance() { ++pos_; }

  ast::Statement parse_insert();
  ast::Statement parse_update();
  ast::Statement parse_delete();
  ast::Statement parse_explain();
  ast::Statement parse_create_table();

  ast::Expr parse_and(uint32_t depth, bool aggregates_allowed);
  ast::Expr parse_not(uint32_t depth, bool aggregates_allowed);
  ast::Expr parse_predicate(uint32_t depth, bool aggregates_allowed);
  ast::Expr parse_in_list(ast::Operand left, bool negated);
  ast::SelectItem parse_select_item();
  void parse_join(ast::SelectStmt& select, ast::JoinKind kind);
  ast::OrderKey parse_order_key();
  void parse_column_type(ast::ColumnDef& def);
  void parse_column_constraints(ast::ColumnDef& def);

  std::vector<lexer::Lexed> tokens_;
  size_t pos_ = 0;
};

// Lexes `sql`, parses one statement and applies the end-of-statement rule,
// without the parse cache. Throws the first Sql error.
ast::Statement parse_sql(std::string_view sql);

}  // namespace vorlakdb::sql::parser

#endif  // VORLAKDB_SQL_PARSER_H_
