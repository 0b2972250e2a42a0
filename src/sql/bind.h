// Parameter binding: a parsed statement to one that holds no placeholder.
//
// One walk over the statement, in the order in which literals stand in the
// SQL text, puts a copy of a parameter value in place of every ? / %s
// (taken in order) and every %(name)s (taken by name), the statement
// timestamp in place of every CURRENT_TIMESTAMP outside a column's DEFAULT,
// and a plain count in place of a LIMIT or OFFSET placeholder. Then it
// refuses parameters the statement never used. Every later stage relies on
// a bound statement holding no placeholder and no CURRENT_TIMESTAMP outside
// column defaults.
//
// Parameters come positional (an ordered list) or named (a map ordered by
// name in byte order); a call without parameters passes an empty positional
// list. A parameter's kind is not checked here, except for LIMIT and
// OFFSET; conversion and comparison check it later.
//
// Every failure is an InvalidArgument error. Binding stops at the first one
// and may leave the statement partly bound; the caller discards it. Runs on
// the caller's thread over a statement it owns; no lock.
#ifndef VORLAKDB_SQL_BIND_H_
#define VORLAKDB_SQL_BIND_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

struct SqlParams {
  using Positional = std::vector<Value>;
  using Named = std::map<std::string, Value>;  // ordered by name, byte order

  std::variant<Positional, Named> v;

  static SqlParams positional(Positional values = {}) { return SqlParams{std::move(values)}; }
  static SqlParams named(Named values) { return SqlParams{std::move(values)}; }
};

// The state of one binding walk. Not copyable.
class Binder {
 public:
  // `params` must outlive the binder. `now` is the statement timestamp in
  // microseconds since 1970-01-01 00:00:00 UTC.
  Binder(const SqlParams& params, int64_t now) : params_(params), now_(now) {}
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Binds every literal of the condition, left to right.
  void bind_expr(ast::Expr& expr);
  // A placeholder or CURRENT_TIMESTAMP becomes Bound; any other literal
  // stays as it is.
  void bind_literal(ast::Literal& literal);
  // A LIMIT or OFFSET placeholder becomes a count. Throws "LIMIT/OFFSET
  // parameter must be a non-negative int64" for a value that is not an
  // Int64, "LIMIT/OFFSET parameter must be non-negative" for a negative one.
  void bind_optional_limit(std::optional<ast::LimitValue>& limit);

  // The next positional parameter. Throws "SQL uses positional placeholders
  // but named parameters were supplied" or "missing positional SQL
  // parameter N" (N counting from 1).
  Value take_positional();
  // The named parameter. Throws "SQL uses named placeholder %(name)s but
  // positional parameters were supplied" or "missing named SQL parameter
  // 'name'".
  Value take_named(const std::string& name);

  // Throws "N unused positional SQL parameter(s)" or "unused named SQL
  // parameter(s): a, b" (ascending) when a parameter was never taken.
  void check_all_used() const;

 private:
  const SqlParams& params_;
  int64_t now_;
  size_t next_ = 0;
  std::set<std::string> used_;
};

// Binds `statement` in place.
void bind_statement(ast::Statement& statement, const SqlParams& params, int64_t now);

// Throws what binding a statement with `placeholders` positional
// placeholders (and no named one) to `supplied` positional parameters
// throws: "missing positional SQL parameter N" for too few, "N unused
// positional SQL parameter(s)" for too many.
void check_positional_count(size_t placeholders, size_t supplied);

// The count of a bound LIMIT or OFFSET; nothing when absent. Throws an Sql
// error for a placeholder, which binding never leaves behind.
std::optional<uint64_t> limit_to_usize(const std::optional<ast::LimitValue>& limit);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_BIND_H_
