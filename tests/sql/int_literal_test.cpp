// Integer literals at the edge of the signed 64-bit range, in every place a
// statement takes an integer token: the largest one reads back exactly, in
// any zero-padded form, and every larger one (however many digits, so that
// no multiplication may wrap around) fails at its first digit, except 2^63
// after a '-', which is the smallest int64.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer.h"
#include "support/sql_helpers.h"

namespace vorlakdb::testing {
namespace {
namespace int_literal_test {

const char* const kTooLarge[] = {
    "9223372036854775808",      // 2^63
    "18446744073709551615",     // 2^64 - 1
    "18446744073709551616",     // 2^64: wraps to 0
    "18446744073709551617",     // 2^64 + 1: wraps to 1
    "18446744073709551618",     // 2^64 + 2
    "10000000000000000000",     // 10^19
    "92233720368547758070",     // 2^63 - 1 with a digit more
    "100000000000000000000",    // 10^20
    "36893488147419103232",     // 2^65
    "00009223372036854775808",  // 2^63, zero-padded
    "99999999999999999999999999999999999999",
};

// Each statement with its literal at `@`.
const char* const kPlaces[] = {
    "INSERT INTO t (id, n) VALUES ('k', @)",
    "INSERT INTO t (id, n) VALUES ('k', -@)",
    "UPDATE t SET n = @",
    "UPDATE t SET n = n + @",
    "DELETE FROM t WHERE n = @",
    "SELECT * FROM t WHERE n = @",
    "SELECT * FROM t WHERE n IN (1, @)",
    "SELECT * FROM t WHERE n > -@",
    "SELECT * FROM t LIMIT @",
    "SELECT * FROM t LIMIT 1 OFFSET @",
    "EXPLAIN SELECT * FROM t LIMIT @",
    "CREATE TABLE u (id text primary key, v vector(@))",
    "CREATE TABLE u (id text primary key, s varchar(@))",
    "CREATE TABLE u (id text primary key, n int64 DEFAULT @)",
    "ALTER TABLE t ADD COLUMN s varchar(@)",
    "ALTER TABLE t ADD COLUMN v vector(@)",
};

// 2^63, in any zero-padded form: a valid literal only after '-'.
bool is_smallest_magnitude(std::string_view literal) {
  while (literal.size() > 1 && literal.front() == '0') literal.remove_prefix(1);
  return literal == "9223372036854775808";
}

std::string place(const std::string& statement, const std::string& literal, size_t* at) {
  std::string out = statement;
  *at = out.find('@');
  out.replace(*at, 1, literal);
  return out;
}

TEST(IntegerLiterals, AboveTheRangeFailsEverywhere) {
  SqlDb db;
  db.exec({"CREATE TABLE t (id text primary key, n int64)", "INSERT INTO t (id, n) VALUES ('a', 1)"});
  for (const char* statement : kPlaces) {
    for (const char* literal : kTooLarge) {
      const bool negated = std::string_view(statement).find("-@") != std::string_view::npos;
      if (negated && is_smallest_magnitude(literal)) continue;  // the smallest int64
      size_t at = 0;
      const std::string sql = place(statement, literal, &at);
      EXPECT_EQ(db.error(sql), "sql error: integer literal out of range (at byte " + std::to_string(at) + ")") << sql;
    }
  }
  // Nothing was stored or declared on the way.
  EXPECT_EQ(db.rows("SELECT id, n FROM t"), std::vector<std::string>{"'a'|1"});
  EXPECT_EQ(db.rows("SELECT * FROM t").size(), 1u);
}

TEST(IntegerLiterals, TheLargestReadsBackInAnyForm) {
  for (const char* literal : {"9223372036854775807", "09223372036854775807", "0000000009223372036854775807"}) {
    const std::vector<sql::lexer::Lexed> tokens = sql::lexer::lex(literal);
    ASSERT_EQ(tokens.size(), 1u) << literal;
    EXPECT_EQ(tokens[0].tok.kind, sql::lexer::TokKind::Int);
    EXPECT_EQ(tokens[0].tok.int_value, uint64_t{INT64_MAX}) << literal;
  }
  SqlDb db;
  db.exec({"CREATE TABLE t (id text primary key, n int64)",
           "INSERT INTO t (id, n) VALUES ('a', 0009223372036854775807), ('b', -9223372036854775807)",
           "INSERT INTO t (id, n) VALUES ('c', 00000000000000000000000000000000000000000)"});
  EXPECT_EQ(db.rows("SELECT id, n FROM t WHERE n = 9223372036854775807 LIMIT 9223372036854775807"),
            std::vector<std::string>{"'a'|9223372036854775807"});
  EXPECT_EQ(db.rows("SELECT id, n FROM t WHERE n = -9223372036854775807"),
            std::vector<std::string>{"'b'|-9223372036854775807"});
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n = 0"), std::vector<std::string>{"'c'"});
  EXPECT_EQ(db.rows("SELECT id FROM t LIMIT 1 OFFSET 9223372036854775807"), std::vector<std::string>{});
}

TEST(IntegerLiterals, TheSmallestIsWrittenWithAMinus) {
  const std::string kMin = "-9223372036854775808";
  SqlDb db;
  db.exec({"CREATE TABLE t (id text primary key, n int64 DEFAULT " + kMin + ", m int64)",
           "INSERT INTO t (id, n, m) VALUES ('a', " + kMin + ", 1), ('b', -0009223372036854775808, 2)",
           "INSERT INTO t (id, m) VALUES ('c', 3)", "INSERT INTO t (id, n, m) VALUES ('d', 5, 4)",
           "UPDATE t SET n = " + kMin + " WHERE m = 4",
           "INSERT INTO t (id, n, m) VALUES ('e', -9223372036854775807, 5)"});
  const std::vector<std::string> smallest = {"'a'|" + kMin, "'b'|" + kMin, "'c'|" + kMin, "'d'|" + kMin};
  // The catalog keeps the DEFAULT across a reopen.
  db.fixture().reopen();
  db.exec({"INSERT INTO t (id, m) VALUES ('f', 6)"});
  EXPECT_EQ(db.rows("SELECT id, n FROM t WHERE n = " + kMin + " AND m < 5 ORDER BY m"), smallest);
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n IN (- 9223372036854775808, 0) ORDER BY m"),
            (std::vector<std::string>{"'a'", "'b'", "'c'", "'d'", "'f'"}));
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n > " + kMin), std::vector<std::string>{"'e'"});
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE n < " + kMin), std::vector<std::string>{});
  db.exec({"UPDATE t SET n = n + 1 WHERE id = 'a'", "DELETE FROM t WHERE n = " + kMin + " AND m > 2"});
  EXPECT_EQ(db.rows("SELECT id, n FROM t ORDER BY m"),
            (std::vector<std::string>{"'a'|-9223372036854775807", "'b'|" + kMin, "'e'|-9223372036854775807"}));
  // One below it is out of range whichever way it is written.
  EXPECT_EQ(db.error("SELECT id FROM t WHERE n = -9223372036854775809"),
            "sql error: integer literal out of range (at byte 28)");
  EXPECT_EQ(db.error("SELECT id FROM t WHERE n = -9223372036854775808 - 1"),
            "sql error: arithmetic expressions are not supported in V1; compute in the application (at byte 48)");
}

}  // namespace int_literal_test
}  // namespace
}  // namespace vorlakdb::testing
