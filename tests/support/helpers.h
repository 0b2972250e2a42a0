// Small helpers shared by the tests: catching an engine error, parsing JSON
// literals and waiting for another thread.
#ifndef VORLAKDB_TESTS_SUPPORT_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_HELPERS_H_

#include <gtest/gtest.h>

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

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_HELPERS_H_
