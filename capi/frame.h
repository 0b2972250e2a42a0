// What every export of the C interface has in common: the per-thread last
// error, the guard that turns a thrown `Error` into its status number and
// anything else into the panic status, and the conversions of C string
// arguments and output strings.
//
// Every export body runs inside `guarded`. Nothing thrown inside ever
// crosses the interface: an `Error` becomes its status (its kind's position
// plus one) and its display text the thread's last error; any other
// exception becomes kStatusPanic with the fixed text kPanicText, nothing of
// its own description reaching the caller. A success leaves the last error
// as it was.
#ifndef VORLAKDB_CAPI_FRAME_H_
#define VORLAKDB_CAPI_FRAME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "jsonio/json.h"
#include "util/error.h"

namespace vorlakdb::capi {

inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusPanic = 100;
inline constexpr const char* kPanicText = "internal panic in vorlakdb (please report)";

// Makes `message`, with every NUL byte replaced by a space, the calling
// thread's last error.
void set_error(std::string_view message) noexcept;
// The calling thread's last error; the empty text before any failure.
const char* last_error() noexcept;

// Stores the error's display text as the last error; returns its status.
int32_t fail(const Error& error) noexcept;
// Stores kPanicText; returns kStatusPanic.
int32_t panic() noexcept;

// A test hook: when set, every guarded body calls it first, so that a test
// can make the inside of an export throw. Null in normal use.
using FaultHook = void (*)();
void set_fault_hook_for_tests(FaultHook hook) noexcept;
void run_fault_hook();

// Runs `body` (returning nothing on success) and maps what it throws.
template <typename Body>
int32_t guarded(Body&& body) noexcept {
  try {
    run_fault_hook();
    body();
    return kStatusOk;
  } catch (const Error& e) {
    return fail(e);
  } catch (...) {
    return panic();
  }
}

// A C string argument as UTF-8 text. InvalidArgument "null pointer" for
// NULL, "invalid utf8" for bytes that are not UTF-8.
std::string_view cstr(const char* s);

// Parses a JSON argument; InvalidArgument `prefix` + the reader's
// description on a syntax error.
jsonio::Json parse_json_arg(std::string_view text, std::string_view prefix);

// Stores a new output string holding `text` (NUL bytes replaced by spaces)
// through `out`. InvalidArgument "null output pointer" when `out` is NULL.
void out_string(char** out, std::string_view text);

// InvalidArgument "null output pointer" when `out` is NULL.
void require_out(const void* out);

// Frame messages.
inline constexpr const char* kNullPointer = "null pointer";
inline constexpr const char* kNullOutput = "null output pointer";
inline constexpr const char* kNullDatabase = "null database handle";
inline constexpr const char* kNullTransaction = "null transaction handle";
inline constexpr const char* kNullSnapshot = "null snapshot handle";
inline constexpr const char* kTransactionClosed = "transaction is already closed";
inline constexpr const char* kForeignSnapshot = "snapshot belongs to a different database handle";

}  // namespace vorlakdb::capi

#endif  // VORLAKDB_CAPI_FRAME_H_
