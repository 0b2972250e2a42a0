/*
 * Tests the database Error type: the exit status and display text of every ErrorKind, the verbatim
 * insertion of text fields, an Io error holding either an OS error code or a message, and the
 * debug form. The display text is a fixed prefix per kind followed by one field, or by two fields
 * joined with "/" or "." depending on the kind.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorlakdb {
namespace {
namespace error_test {

// One row per kind: the error, its expected status and the exact text what() must return.
struct DisplayCase {
  Error error;
  int status;
  const char* display;
};

TEST(ErrorTest, DisplayTextAndStatusOfEveryKind) {
  // Statuses run from 1 to 18 in row order; the Io row shows the system's message for the errno
  // followed by the number in parentheses.
  const DisplayCase cases[] = {
      {Error::io(ENOENT), 1, "io error: No such file or directory (os error 2)"},
      {Error::corrupt("unexpected end of data"), 2, "corrupt database: unexpected end of data"},
      {Error::with_text(ErrorKind::TableExists, "users"), 3, "table already exists: users"},
      {Error::with_text(ErrorKind::TableNotFound, "users"), 4, "table not found: users"},
      {Error::with_pair(ErrorKind::RecordNotFound, "users", "42"), 5, "record not found: users/42"},
      {Error::with_pair(ErrorKind::DuplicateId, "users", "42"), 6, "duplicate id: users/42"},
      {Error::schema_violation("x"), 7, "schema violation: x"},
      {Error::invalid_argument("bad"), 8, "invalid argument: bad"},
      {Error::with_text(ErrorKind::Conflict, "row changed"), 9, "conflict, retry transaction: row changed"},
      {Error::with_text(ErrorKind::DatabaseLocked, "/db"), 10,
       "database is locked by another process: /db"},
      {Error::with_pair(ErrorKind::UniqueViolation, "users", "email"), 11,
       "unique index violation on users.email"},
      {Error::with_text(ErrorKind::Sql, ""), 12, "sql error: "},
      {Error::read_only(), 13, "database opened read-only; writes are rejected"},
      {Error::with_pair(ErrorKind::ColumnNotFound, "users", "email"), 14, "column not found: users.email"},
      {Error::with_pair(ErrorKind::IndexNotFound, "users", "email"), 15, "index not found on users.email"},
      {Error::with_text(ErrorKind::MemoryLimit, "pool"), 16, "memory limit exceeded: pool"},
      {Error::with_text(ErrorKind::CommitUnknown, "sync"), 17, "commit outcome unknown: sync"},
      {Error::with_text(ErrorKind::QueryInterrupted, "cancelled"), 18, "query interrupted: cancelled"},
  };
  // The static_assert stops compilation when an ErrorKind is added without a row here.
  static_assert(sizeof cases / sizeof cases[0] == kErrorKindCount);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.display;
    EXPECT_STREQ(c.error.what(), c.display);
  }
}

TEST(ErrorTest, FieldsAreKeptApartAndInsertedUnchanged) {
  // Quotes and newlines stay as given in text, second and display, so display does no escaping.
  Error e = Error::with_pair(ErrorKind::UniqueViolation, "t\"1", "c\n2");
  EXPECT_EQ(e.text(), "t\"1");
  EXPECT_EQ(e.second(), "c\n2");
  EXPECT_EQ(e.display(), "unique index violation on t\"1.c\n2");
  EXPECT_EQ(Error::corrupt("a \"quoted\"\nline").display(), "corrupt database: a \"quoted\"\nline");
}

TEST(ErrorTest, IoCarriesTheOsErrorOrAMessage) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.io_error().code(), ENOENT);
  // The message only looks like a Corrupt error; display still starts with the Io prefix, and
  // has_code is false because no errno was given.
  Error other = Error::io(IoError::other("corrupt database: x"));
  EXPECT_EQ(other.display(), "io error: corrupt database: x");
  EXPECT_FALSE(other.io_error().has_code());
}

TEST(ErrorTest, DebugForm) {
  EXPECT_EQ(Error::read_only().debug(), "ReadOnly");
  // Unlike display, debug quotes its field and escapes the quote inside it.
  EXPECT_EQ(Error::corrupt("a\"b").debug(), "Corrupt(\"a\\\"b\")");
  // Two-field kinds name their fields per kind: table and id for RecordNotFound, table and column
  // for IndexNotFound.
  EXPECT_EQ(Error::with_pair(ErrorKind::RecordNotFound, "t", "1").debug(),
            "RecordNotFound { table: \"t\", id: \"1\" }");
  EXPECT_EQ(Error::with_pair(ErrorKind::IndexNotFound, "t", "c").debug(),
            "IndexNotFound { table: \"t\", column: \"c\" }");
}

}  // namespace error_test
}  // namespace
}  // namespace vorlakdb
