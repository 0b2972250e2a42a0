/*
 * Implements the shared frame of the C exports: a per-thread last-error text that set_error writes
 * and last_error reads, the mapping of thrown errors to a status plus text, an atomic test fault
 * hook, and argument checks before outputs are copied into malloc'd buffers.
 */
#include "capi/frame.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/text.h"

namespace vorlakdb::capi {
namespace {

// Released when the thread ends.
thread_local std::string t_last_error;

std::atomic<FaultHook> g_fault_hook{nullptr};

}  // namespace

void set_error(std::string_view message) noexcept {
  try {
    t_last_error.assign(message);
  } catch (...) {
    // No memory for the text: keep the shorter fixed text, which the
    // string's capacity may already hold.
    t_last_error.clear();
    return;
  }
  // NUL bytes become spaces so that the C string from last_error carries the whole message, not a
  // prefix cut at the first NUL.
  for (char& c : t_last_error) {
    if (c == '\0') c = ' ';
  }
}

const char* last_error() noexcept { return t_last_error.c_str(); }

int32_t fail(const Error& error) noexcept {
  set_error(error.display());
  return error.status();
}

int32_t panic() noexcept {
  set_error(kPanicText);
  return kStatusPanic;
}

void set_fault_hook_for_tests(FaultHook hook) noexcept { g_fault_hook.store(hook); }

void run_fault_hook() {
  // A null hook costs one relaxed load and branch per export.
  if (FaultHook hook = g_fault_hook.load(std::memory_order_relaxed)) [[unlikely]] hook();
}

std::string_view cstr(const char* s) {
  if (s == nullptr) throw Error::invalid_argument(kNullPointer);
  std::string_view text(s);
  if (!util::is_utf8(text)) throw Error::invalid_argument("invalid utf8");
  return text;
}

jsonio::Json parse_json_arg(std::string_view text, std::string_view prefix) {
  std::string error;
  std::optional<jsonio::Json> json = jsonio::parse(text, &error);
  if (!json) throw Error::invalid_argument(std::string(prefix) + error);
  return std::move(*json);
}

void require_out(const void* out) {
  if (out == nullptr) throw Error::invalid_argument(kNullOutput);
}

void out_string(char** out, std::string_view text) {
  require_out(out);
  // One extra byte holds the terminator.
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) throw std::bad_alloc();
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  char* const end = buffer + text.size();
  // Each memchr search starts just past the previous hit and stops at end, so the terminator
  // itself is never replaced.
  for (char* p = buffer; (p = static_cast<char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)))) != nullptr;) {
    *p++ = ' ';
  }
  *out = buffer;
}

}  // namespace vorlakdb::capi
