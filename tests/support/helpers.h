// Small helpers shared by the tests: catching an engine error, parsing JSON
// literals, waiting for another thread, and a crash-test child's reports.
#ifndef VORLAKDB_TESTS_SUPPORT_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_HELPERS_H_

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "jsonio/json.h"
#include "util/error.h"

namespace vorlakdb::testing {

// The error `fn` throws, or nothing when it succeeds.
template <typename Fn>
std::optional<Error> error_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Parses a JSON literal of a test; a parse failure fails the test.
inline jsonio::Json parse_json(std::string_view text) {
  std::string error;
  std::optional<jsonio::Json> parsed = jsonio::parse(text, &error);
  if (!parsed.has_value()) {
    ADD_FAILURE() << text << ": " << error;
    return jsonio::Json::string("unparsable");
  }
  return std::move(*parsed);
}

// Polls `done` until it holds or `patience` has passed; returns its last
// answer. For waiting on what another thread does.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

// Writes `text` whole to `fd` (a crash-test child's pipe to its parent),
// going on after interruptions; ends the process with status 4 when it
// cannot. A report shorter than PIPE_BUF arrives in one piece.
inline void write_whole_or_exit(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(4);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_HELPERS_H_
