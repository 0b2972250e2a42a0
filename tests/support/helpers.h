// Small helpers shared by the tests: catching an engine error and parsing
// JSON literals.
#ifndef VORLAKDB_TESTS_SUPPORT_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_HELPERS_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "jsonio/json.h"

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

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_HELPERS_H_
