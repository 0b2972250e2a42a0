/*
 * Renders query results as compact strings and wraps a test database for running SQL. cell turns
 * one Value into short text; row_texts joins each row's cells with "|". SqlDb sends everything
 * through the fixture's db().query.
 */
#include "support/sql_helpers.h"

#include <charconv>

#include "util/error.h"

namespace vorlakdb::testing {

std::string cell(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Bool: return value.as_bool() ? "true" : "false";
    case Value::Tag::Int64: return std::to_string(value.as_int64());
    case Value::Tag::Float64: {
      char buf[64];
      // to_chars without a precision gives the shortest text that reads back to the same double;
      // for example, 2.5 gives "2.5".
      auto res = std::to_chars(buf, buf + sizeof(buf), value.as_float64());
      return std::string(buf, res.ptr);
    }
    // Text goes inside single quotes as it is, without escaping.
    case Value::Tag::Text: return "'" + value.as_text() + "'";
    default: return value.debug();
  }
}

std::vector<std::string> row_texts(const sql::exec::QueryOutput& output) {
  std::vector<std::string> out;
  for (const std::vector<Value>& row : output.rows().rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // A row of 1, NULL and 'a' renders as "1|NULL|'a'".
      if (i > 0) line += "|";
      line += cell(row[i]);
    }
    out.push_back(std::move(line));
  }
  return out;
}

sql::exec::QueryOutput SqlDb::query(std::string_view sql) { return db().query(sql); }

std::vector<std::string> SqlDb::rows(std::string_view sql) { return row_texts(query(sql)); }

void SqlDb::exec(const std::vector<std::string>& statements) {
  // Stops at the first statement that throws; statements before it stay applied.
  for (const std::string& s : statements) query(s);
}

// Only Error is caught; any other exception reaches the caller.
std::string SqlDb::error(std::string_view sql) {
  try {
    query(sql);
  } catch (const Error& e) {
    return e.display();
  }
  return "no error";
}

}  // namespace vorlakdb::testing
