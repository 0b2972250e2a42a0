// The engine's one error type.
//
// Every fallible operation of the engine either returns its result or throws
// an `Error`. An error carries one of eighteen kinds, in a fixed order: the C
// interface reports kind n (counting from 1) as status n, and stores `what()`,
// the display text, as the calling thread's last error. The message is
// formatted where the failure is found and travels unchanged to the caller.
//
// Io errors carry either an operating-system error number or a free message
// (an I/O error "of kind other"); see `IoError`.
#ifndef VORLAKDB_UTIL_ERROR_H_
#define VORLAKDB_UTIL_ERROR_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vorlakdb {

enum class ErrorKind : uint8_t {
  Io = 0,
  Corrupt,
  TableExists,
  TableNotFound,
  RecordNotFound,
  DuplicateId,
  SchemaViolation,
  InvalidArgument,
  Conflict,
  DatabaseLocked,
  UniqueViolation,
  Sql,
  ReadOnly,
  ColumnNotFound,
  IndexNotFound,
  MemoryLimit,
  CommitUnknown,
  QueryInterrupted,
};

inline constexpr int kErrorKindCount = 18;

// The kind's name as written in source ("Io", "Corrupt", ...).
std::string_view error_kind_name(ErrorKind kind);

// An operating-system error: an errno value, or a message for failures that
// have no number. Its kind is `Os` for an errno value, `WriteZero` for a
// write call that wrote nothing, and `Other` for every other message.
class IoError {
 public:
  enum class Kind : uint8_t { Os, Other, WriteZero };

  IoError() = default;
  // An errno value; the platform layer's `kWriteZero` gives a write-zero
  // error with the message "failed to write whole buffer".
  static IoError from_errno(int code);
  static IoError other(std::string message) { return with_message(Kind::Other, std::move(message)); }
  static IoError write_zero(std::string message) {
    return with_message(Kind::WriteZero, std::move(message));
  }

  Kind kind() const { return kind_; }
  // errno value, or 0 for an error created with a message.
  int code() const { return code_; }
  bool has_code() const { return code_ != 0; }

  // "No such file or directory (os error 2)", or the message.
  std::string text() const;
  // Debugging form: Os { code: 2, description: "..." } or
  // Custom { kind: Other, error: "..." }.
  std::string debug() const;

  bool operator==(const IoError& other) const {
    return kind_ == other.kind_ && code_ == other.code_ && message_ == other.message_;
  }

 private:
  static IoError with_message(Kind kind, std::string message) {
    IoError e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
  }

  Kind kind_ = Kind::Os;
  int code_ = 0;
  std::string message_;
};

class Error : public std::exception {
 public:
  // Io from an errno value or an IoError.
  static Error io(int errno_value) { return io(IoError::from_errno(errno_value)); }
  static Error io(IoError err);
  // One-text kinds: Corrupt, TableExists, TableNotFound, SchemaViolation,
  // InvalidArgument, Conflict, DatabaseLocked, Sql, MemoryLimit,
  // CommitUnknown, QueryInterrupted.
  static Error with_text(ErrorKind kind, std::string text);
  // Two-text kinds: RecordNotFound and DuplicateId (table, id);
  // UniqueViolation, ColumnNotFound and IndexNotFound (table, column).
  static Error with_pair(ErrorKind kind, std::string table, std::string second);
  static Error read_only();

  static Error corrupt(std::string text) { return with_text(ErrorKind::Corrupt, std::move(text)); }
  static Error invalid_argument(std::string text) {
    return with_text(ErrorKind::InvalidArgument, std::move(text));
  }
  static Error schema_violation(std::string text) {
    return with_text(ErrorKind::SchemaViolation, std::move(text));
  }

  ErrorKind kind() const { return kind_; }
  // Status number of the C interface: the kind's position plus one (1..18).
  int status() const { return static_cast<int>(kind_) + 1; }

  // The message of a one-text kind, or the table of a two-text kind.
  const std::string& text() const { return text_; }
  // The id or column of a two-text kind.
  const std::string& second() const { return second_; }
  // The operating-system error of an Io error.
  const IoError& io_error() const { return io_; }

  // The display text ("corrupt database: ...").
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }
  // Debugging form, for failed internal assertions only.
  std::string debug() const;

 private:
  Error(ErrorKind kind, std::string text, std::string second, IoError io);

  ErrorKind kind_;
  std::string text_;
  std::string second_;
  IoError io_;
  std::string display_;
};

}  // namespace vorlakdb

#endif  // VORLAKDB_UTIL_ERROR_H_
