/*
 * Builds the text forms of engine errors. Each `Error` computes its display text once, in its
 * constructor, from its kind, its one or two texts and its `IoError`, so `what()` only hands out
 * the stored string. `debug()` builds a separate structured form on request, and `IoError`
 * supplies both forms for the Io kind. Kind names come from a table laid out in `ErrorKind` order.
 */
#include "util/error.h"

#include <cstring>

#include "platform/fs.h"
#include "util/text.h"

namespace vorlakdb {

namespace {

// Indexed by the enum's numeric value, so its order must match `ErrorKind` entry for entry; the
// array size is tied to `kErrorKindCount`.
constexpr std::string_view kKindNames[kErrorKindCount] = {
    "Io",           "Corrupt",         "TableExists",     "TableNotFound",
    "RecordNotFound", "DuplicateId",   "SchemaViolation", "InvalidArgument",
    "Conflict",     "DatabaseLocked",  "UniqueViolation", "Sql",
    "ReadOnly",     "ColumnNotFound",  "IndexNotFound",   "MemoryLimit",
    "CommitUnknown", "QueryInterrupted",
};

// Turns an errno value into the system's description, using a 256-byte stack buffer for the GNU
// call.
std::string errno_description(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

// Pair kinds join their two texts with "/" (table and id) or "." (table and column). For example,
// RecordNotFound with "users" and "42" gives "record not found: users/42". ReadOnly ignores both
// texts, and Io uses only the `IoError`.
std::string display_of(ErrorKind kind, const std::string& a, const std::string& b,
                       const IoError& io) {
  switch (kind) {
    case ErrorKind::Io: return "io error: " + io.text();
    case ErrorKind::Corrupt: return "corrupt database: " + a;
    case ErrorKind::TableExists: return "table already exists: " + a;
    case ErrorKind::TableNotFound: return "table not found: " + a;
    case ErrorKind::RecordNotFound: return "record not found: " + a + "/" + b;
    case ErrorKind::DuplicateId: return "duplicate id: " + a + "/" + b;
    case ErrorKind::SchemaViolation: return "schema violation: " + a;
    case ErrorKind::InvalidArgument: return "invalid argument: " + a;
    case ErrorKind::Conflict: return "conflict, retry transaction: " + a;
    case ErrorKind::DatabaseLocked: return "database is locked by another process: " + a;
    case ErrorKind::UniqueViolation: return "unique index violation on " + a + "." + b;
    case ErrorKind::Sql: return "sql error: " + a;
    case ErrorKind::ReadOnly: return "database opened read-only; writes are rejected";
    case ErrorKind::ColumnNotFound: return "column not found: " + a + "." + b;
    case ErrorKind::IndexNotFound: return "index not found on " + a + "." + b;
    case ErrorKind::MemoryLimit: return "memory limit exceeded: " + a;
    case ErrorKind::CommitUnknown: return "commit outcome unknown: " + a;
    case ErrorKind::QueryInterrupted: return "query interrupted: " + a;
  }
  // Reached only for a value outside the enum's named kinds.
  return {};
}

// The five kinds built by `with_pair`; `debug()` prints them with two named fields.
bool is_pair_kind(ErrorKind kind) {
  return kind == ErrorKind::RecordNotFound || kind == ErrorKind::DuplicateId ||
         kind == ErrorKind::UniqueViolation || kind == ErrorKind::ColumnNotFound ||
         kind == ErrorKind::IndexNotFound;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  return kKindNames[static_cast<int>(kind)];
}

IoError IoError::from_errno(int code) {
  // The platform's write-zero code becomes a message error of kind WriteZero, so `code()` is 0 for
  // it.
  if (code == platform::kWriteZero) return write_zero("failed to write whole buffer");
  IoError e;
  e.code_ = code;
  return e;
}

std::string IoError::text() const {
  // A zero code marks a message error (Other or WriteZero), which prints its message alone.
  if (code_ == 0) return message_;
  return errno_description(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  // WriteZero and Other share the Custom form and differ only in the kind word.
  if (kind_ != Kind::Os) {
    const char* kind = kind_ == Kind::WriteZero ? "WriteZero" : "Other";
    return std::string("Custom { kind: ") + kind + ", error: " + util::debug_quote(message_) + " }";
  }
  return "Os { code: " + std::to_string(code_) +
         ", message: " + util::debug_quote(errno_description(code_)) + " }";
}

Error::Error(ErrorKind kind, std::string text, std::string second, IoError io)
    : kind_(kind), text_(std::move(text)), second_(std::move(second)), io_(std::move(io)) {
  // Computed here once, so `what()` returns a pointer that stays valid for the error's lifetime.
  display_ = display_of(kind_, text_, second_, io_);
}

Error Error::io(IoError err) { return Error(ErrorKind::Io, {}, {}, std::move(err)); }

Error Error::with_text(ErrorKind kind, std::string text) {
  return Error(kind, std::move(text), {}, {});
}

Error Error::with_pair(ErrorKind kind, std::string table, std::string second) {
  return Error(kind, std::move(table), std::move(second), {});
}

Error Error::read_only() { return Error(ErrorKind::ReadOnly, {}, {}, {}); }

std::string Error::debug() const {
  std::string name(error_kind_name(kind_));
  if (kind_ == ErrorKind::ReadOnly) return name;
  if (kind_ == ErrorKind::Io) return name + "(" + io_.debug() + ")";
  if (is_pair_kind(kind_)) {
    // RecordNotFound and DuplicateId label their second text "id"; the other pair kinds label it
    // "column".
    const char* field =
        (kind_ == ErrorKind::RecordNotFound || kind_ == ErrorKind::DuplicateId) ? "id" : "column";
    return name + " { table: " + util::debug_quote(text_) + ", " + field + ": " +
           util::debug_quote(second_) + " }";
  }
  // Every remaining one-text kind prints as its name with the quoted text in parentheses.
  return name + "(" + util::debug_quote(text_) + ")";
}

}  // namespace vorlakdb
