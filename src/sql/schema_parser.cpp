// CREATE, DROP and ALTER statements, and column definitions with their
// types and constraints.
//
// Indexes have no names here: an index is its table and its one column. A
// name written in CREATE INDEX or DROP INDEX is read and dropped.
#include <cctype>

#include "sql/parser.h"

namespace vorlakdb::sql::parser {

using ast::ColumnDef;
using ast::Statement;
using lexer::TokKind;

namespace {

// Lowers only the ASCII letters A to Z and leaves every other byte as it is, so type names match
// in any case ("VarChar" becomes "varchar") and multibyte UTF-8 passes through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Raised when an entry of a CREATE TABLE column list begins with CONSTRAINT, PRIMARY or FOREIGN,
// before that entry is read as a column.
constexpr std::string_view kTableConstraintsRefused =
    "table constraints are not supported in V1; the primary key is the implicit 'id' (text ULID)";
// Shared by CREATE INDEX and DROP INDEX; raised as soon as a comma follows the first column inside
// the parentheses.
constexpr std::string_view kMultiColumnIndexRefused = "multi-column indexes are not supported in V1";

// The plain error for a type name outside the dialect; `written` as written.
Error unknown_type(std::string_view written) {
  // Suggestions are matched on the lowered name, but the messages that quote the type quote `w`,
  // the name as written: "FLOAT" gives "unknown type 'FLOAT': use float64".
  const std::string lower = ascii_lower(written);
  const std::string w(written);
  if (lower == "boolean") return lexer::err_plain("unknown type 'boolean': use bool");
  if (lower == "datetime") {
    return lexer::err_plain(
        "unknown type 'datetime': use timestamp \u2014 it accepts 'YYYY-MM-DD HH:MM:SS' literals");
  }
  if (lower == "char" || lower == "string" || lower == "nvarchar") {
    return lexer::err_plain("unknown type '" + w + "': use text");
  }
  if (lower == "real" || lower == "float" || lower == "double") {
    return lexer::err_plain("unknown type '" + w + "': use float64");
  }
  if (lower == "int32" || lower == "smallint") {
    return lexer::err_plain("unknown type '" + w + "': use int (stored as int64)");
  }
  // Any name without a suggestion lists the types `parse_column_type` accepts.
  return lexer::err_plain("unknown type '" + w +
                          "': V1 types are bool, int (int64), float64, text, blob, timestamp, date, time, json, "
                          "vector(N)");
}

}  // namespace

// CREATE TABLE ..., CREATE [UNIQUE] INDEX ...
Statement Parser::parse_create() {
  // UNIQUE is taken first, and TABLE is tried only when UNIQUE was absent, so CREATE UNIQUE TABLE
  // goes on to the INDEX test and fails with the generic message.
  bool unique = false;
  if (eat_kw("UNIQUE")) {
    unique = true;
  } else if (eat_kw("TABLE")) {
    return parse_create_table();
  }
  // At the end of input there is no token to test keywords against, so the error is raised here.
  if (current() == nullptr) throw err_at("expected TABLE or [UNIQUE] INDEX after CREATE");
  if (eat_kw("INDEX")) {
    // The first identifier after INDEX is either an index name or ON itself: in "CREATE INDEX ON t
    // (c)" it is ON and no further ON is required; in "CREATE INDEX ix ON t (c)" the name is
    // dropped and ON must follow.
    std::string name = ident("index name or ON");
    if (!keyword_equals(name, "ON")) expect_kw("ON");
    std::string table = ident("table name");
    return finish_create_index(std::move(table), unique);
  }
  // The unsupported objects are tested with `is_kw` only after INDEX failed to match, so that each
  // gets its own message.
  if (is_kw("VIEW") || is_kw("MATERIALIZED")) throw err_at("views are not supported in V1");
  if (is_kw("TRIGGER")) throw err_at("triggers are not supported in V1");
  throw err_at("expected TABLE or [UNIQUE] INDEX after CREATE");
}

// After CREATE TABLE: name ( column-definition, ... )
Statement Parser::parse_create_table() {
  Statement::CreateTable create;
  create.table = ident("table name");
  expect(TokKind::LParen, "'('");
  // The do-while needs at least one entry, so "()" fails in `parse_column_def` when it reads the
  // column name.
  do {
    if (is_kw("CONSTRAINT") || is_kw("PRIMARY") || is_kw("FOREIGN")) throw err_at(kTableConstraintsRefused);
    create.columns.push_back(parse_column_def());
  } while (eat(TokKind::Comma));
  expect(TokKind::RParen, "')' or ','");
  return Statement{std::move(create)};
}

Statement Parser::finish_create_index(std::string table, bool unique) {
  // The index covers exactly one column, written in parentheses after the table name.
  expect(TokKind::LParen, "'('");
  std::string column = ident("column name");
  if (eat(TokKind::Comma)) throw err_at(kMultiColumnIndexRefused);
  expect(TokKind::RParen, "')'");
  return Statement{Statement::CreateIndex{std::move(table), std::move(column), unique}};
}

// DROP TABLE [IF EXISTS] t; DROP INDEX [IF EXISTS] [name] ON t (c)
Statement Parser::parse_drop() {
  if (eat_kw("TABLE")) {
    Statement::DropTable drop;
    // IF must be followed by EXISTS; IF alone is an error rather than a table name.
    if (eat_kw("IF")) {
      expect_kw("EXISTS");
      drop.if_exists = true;
    }
    drop.table = ident("table name");
    // CASCADE or RESTRICT is consumed and then refused, so the error is reported after it.
    if (eat_kw("CASCADE") || eat_kw("RESTRICT")) {
      throw err_at("CASCADE/RESTRICT are not supported; there are no foreign keys in V1");
    }
    return Statement{std::move(drop)};
  }
  if (eat_kw("INDEX")) {
    Statement::DropIndex drop;
    if (eat_kw("IF")) {
      expect_kw("EXISTS");
      drop.if_exists = true;
    }
    // Without an immediate ON, one identifier is read as the index name and discarded, and ON must
    // come next.
    if (!eat_kw("ON")) {
      ident("index name or ON");
      if (!eat_kw("ON")) throw err_at("indexes are identified by their column: DROP INDEX ON table (column)");
    }
    drop.table = ident("table name");
    expect(TokKind::LParen, "'(' \u2014 DROP INDEX ON table (column)");
    drop.column = ident("column name");
    if (eat(TokKind::Comma)) throw err_at(kMultiColumnIndexRefused);
    expect(TokKind::RParen, "')'");
    return Statement{std::move(drop)};
  }
  // Other DROP targets are refused by name before the generic error.
  if (is_kw("DATABASE")) throw err_at("there is no DROP DATABASE: delete the database directory");
  if (is_kw("SCHEMA")) throw err_at("there are no schemas in V1");
  if (is_kw("VIEW")) throw err_at("views are not supported in V1");
  if (is_kw("TRIGGER")) throw err_at("triggers are not supported in V1");
  throw err_at("expected TABLE or INDEX after DROP");
}

// ALTER TABLE t RENAME TO n | RENAME [COLUMN] c TO n | ADD [COLUMN] def |
//   DROP [COLUMN] [IF EXISTS] c
Statement Parser::parse_alter() {
  // Other ALTER targets are tested before TABLE is required, so they get a specific refusal
  // instead of "expected TABLE".
  if (is_kw("VIEW") || is_kw("DATABASE") || is_kw("INDEX")) throw err_at("only ALTER TABLE is supported");
  expect_kw("TABLE");
  std::string table = ident("table name");
  if (eat_kw("RENAME")) {
    // TO directly after RENAME makes it a table rename; otherwise COLUMN is optional and the form
    // is "c TO n".
    if (eat_kw("TO")) {
      std::string new_name = ident("new table name");
      return Statement{Statement::RenameTable{std::move(table), std::move(new_name)}};
    }
    eat_kw("COLUMN");
    std::string column = ident("column name");
    expect_kw("TO");
    std::string new_name = ident("new column name");
    return Statement{Statement::RenameColumn{std::move(table), std::move(column), std::move(new_name)}};
  }
  if (eat_kw("ADD")) {
    // Table constraint keywords are tested before the optional COLUMN is eaten.
    if (is_kw("CONSTRAINT") || is_kw("PRIMARY") || is_kw("FOREIGN")) {
      throw err_at("table constraints are not supported in V1");
    }
    eat_kw("COLUMN");
    ColumnDef def = parse_column_def();
    return Statement{Statement::AddColumn{std::move(table), std::move(def)}};
  }
  if (eat_kw("DROP")) {
    if (is_kw("CONSTRAINT")) throw err_at("table constraints are not supported in V1");
    eat_kw("COLUMN");
    bool if_exists = false;
    // The flag is passed on in DropColumn, where it excuses only a missing column.
    if (eat_kw("IF")) {
      expect_kw("EXISTS");
      if_exists = true;
    }
    std::string column = ident("column name");
    return Statement{Statement::DropColumn{std::move(table), std::move(column), if_exists}};
  }
  // A type or nullability change is refused with the steps that replace it.
  if (is_kw("ALTER") || is_kw("MODIFY")) {
    throw err_at(
        "changing a column's type or nullability is not supported: add the new column, copy the values with "
        "UPDATE, then drop the old one");
  }
  throw err_at("expected ADD, DROP or RENAME after ALTER TABLE <name>");
}

// --- Column definitions

ColumnDef Parser::parse_column_def() {
  ColumnDef def;
  def.name = ident("column name");
  // The type comes first and the constraints after it, so the checks below see the complete
  // definition.
  parse_column_type(def);
  parse_column_constraints(def);

  // Checks on the whole definition, reported at the token after it.
  if (def.identity && def.column_type != ColumnType::Int64) {
    throw err_at("AUTO_INCREMENT/IDENTITY requires an int column");
  }
  if (def.identity && def.default_value.has_value()) {
    throw err_at("an identity column cannot also have DEFAULT");
  }
  // Only `id text` counts as a restatement of the implicit key: "id text PRIMARY KEY" passes,
  // "code text PRIMARY KEY" is refused, and "n int AUTO_INCREMENT PRIMARY KEY" passes as an
  // identity.
  const bool redundant_id = def.name == "id" && def.column_type == ColumnType::Text;
  if (def.primary_key && !def.identity && !redundant_id) {
    throw err_at(
        "an inline PRIMARY KEY is only supported on an AUTO_INCREMENT/IDENTITY column; VorlakDB retains its "
        "implicit text id as the physical key");
  }
  // The restated id must be bare, because it adds no column.
  if (def.primary_key && !def.identity && (def.default_value.has_value() || def.references.has_value())) {
    throw err_at("the redundant id text PRIMARY KEY declaration cannot have DEFAULT or REFERENCES");
  }
  return def;
}

void Parser::parse_column_type(ColumnDef& def) {
  // The name as written is kept so that `unknown_type` can quote it.
  std::string written = ident("column type");
  const std::string type = ascii_lower(written);
  if (type == "bool") {
    def.column_type = ColumnType::Bool;
  } else if (type == "int" || type == "int64" || type == "integer" || type == "bigint") {
    def.column_type = ColumnType::Int64;
  } else if (type == "float64") {
    def.column_type = ColumnType::Float64;
  } else if (type == "text" || type == "longtext") {
    def.column_type = ColumnType::Text;
  } else if (type == "varchar") {
    def.column_type = ColumnType::Text;
    // The varchar length is optional; `max_length` is set only when one is given, and varchar(0)
    // is refused after the closing parenthesis.
    if (eat(TokKind::LParen)) {
      uint64_t n = parse_uint("varchar length");
      expect(TokKind::RParen, "')'");
      if (n == 0) throw lexer::err_plain("varchar length must be >= 1");
      def.max_length = n;
    }
  } else if (type == "blob") {
    def.column_type = ColumnType::Blob;
  } else if (type == "timestamp") {
    def.column_type = ColumnType::Timestamp;
  } else if (type == "json") {
    def.column_type = ColumnType::Json;
  } else if (type == "vector") {
    def.column_type = ColumnType::Vector;
    // Unlike varchar, vector requires a dimension of at least 1.
    expect(TokKind::LParen, "'(' \u2014 vector needs a dimension: vector(N)");
    uint64_t n = parse_uint("vector dimension");
    expect(TokKind::RParen, "')'");
    if (n == 0) throw lexer::err_plain("vector dimension must be >= 1");
    def.dim = n;
  } else if (type == "date") {
    def.column_type = ColumnType::Date;
  } else if (type == "time") {
    def.column_type = ColumnType::Time;
  } else if (type == "enum") {
    // An enum is stored as text; its allowed values, one or more string literals, go to
    // `enum_values`.
    def.column_type = ColumnType::Text;
    expect(TokKind::LParen, "'(' after enum");
    std::vector<std::string> values;
    do {
      ast::Literal v = parse_literal();
      auto* s = std::get_if<ast::Literal::Str>(&v.v);
      if (s == nullptr) throw err_at("enum values must be string literals");
      values.push_back(std::move(s->value));
    } while (eat(TokKind::Comma));
    expect(TokKind::RParen, "')' after enum values");
    def.enum_values = std::move(values);
  } else {
    throw unknown_type(written);
  }
}

void Parser::parse_column_constraints(ColumnDef& def) {
  // The loop ends at the first token that is not an identifier, or at an identifier that no branch
  // recognises, and leaves that token for the caller, which expects ',' or ')'.
  while (at_kind(TokKind::Ident)) {
    if (eat_kw("NOT")) {
      // NOT must be followed by NULL; repeating NOT NULL just sets the flag again.
      expect_kw("NULL");
      def.not_null = true;
    } else if (eat_kw("DEFAULT")) {
      if (def.default_value.has_value()) throw err_at("duplicate DEFAULT clause");
      def.default_value = parse_literal();
    } else if (eat_kw("AUTO_INCREMENT")) {
      if (def.identity) throw err_at("duplicate identity clause");
      def.identity = true;
      def.not_null = true;
    } else if (eat_kw("GENERATED")) {
      if (def.identity) throw err_at("duplicate identity clause");
      expect_kw("BY");
      expect_kw("DEFAULT");
      expect_kw("AS");
      expect_kw("IDENTITY");
      def.identity = true;
      def.not_null = true;
    } else if (eat_kw("PRIMARY")) {
      expect_kw("KEY");
      // The duplicate is detected only after KEY has been consumed.
      if (def.primary_key) throw err_at("duplicate PRIMARY KEY clause");
      def.primary_key = true;
      def.not_null = true;
    } else if (eat_kw("REFERENCES")) {
      if (def.references.has_value()) throw err_at("duplicate REFERENCES clause");
      schema::ForeignKeyDef fk;
      fk.column = def.name;
      fk.referenced_table = ident("referenced table");
      expect(TokKind::LParen, "'(' after referenced table");
      fk.referenced_column = ident("referenced column");
      expect(TokKind::RParen, "')' after referenced column");
      // Without ON DELETE, `fk.on_delete` keeps the value `ForeignKeyDef` starts with.
      if (eat_kw("ON")) {
        expect_kw("DELETE");
        if (eat_kw("CASCADE")) {
          fk.on_delete = schema::OnDelete::Cascade;
        } else if (eat_kw("RESTRICT")) {
          fk.on_delete = schema::OnDelete::Restrict;
        } else {
          throw err_at("expected CASCADE or RESTRICT after ON DELETE");
        }
      }
      def.references = std::move(fk);
    } else if (is_kw("UNIQUE")) {
      // UNIQUE is only peeked, not consumed, so the error points at it.
      throw err_at("inline UNIQUE is not supported; use CREATE UNIQUE INDEX");
    } else if (is_kw("CHECK") || is_kw("COLLATE")) {
      throw err_at("column constraints are not supported in V1");
    } else {
      return;
    }
  }
}

}  // namespace vorlakdb::sql::parser
