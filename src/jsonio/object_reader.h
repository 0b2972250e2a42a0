// Readers of JSON objects with fixed members: member access with typed
// refusals, and the wording of those refusals.
//
// Every refusal throws a Corrupt `Error` whose `text()` is the bare
// description ("missing field `name`", "invalid type: null, expected a
// string for `name`"); callers put their own prefix in front ("invalid
// catalog: ...", "manifest: invalid json: ...").
#ifndef VORLAKDB_JSONIO_OBJECT_READER_H_
#define VORLAKDB_JSONIO_OBJECT_READER_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/json.h"

namespace vorlakdb::jsonio {

// How an unexpected JSON value is named in a description: null, boolean
// `true`, integer `5`, floating point `1.5`, string "x", array, object.
std::string describe_json_value(const Json& value);

// Throws Corrupt "invalid type: <found>, expected <expected>" followed by
// " for `<key>`" when a key is given.
[[noreturn]] void throw_invalid_type(const Json& found, std::string_view expected,
                                     std::string_view key);
// Throws Corrupt "unknown variant `<found>`, expected one of `a`, `b` for
// `<key>`"; `expected` holds the accepted strings.
[[noreturn]] void throw_unknown_variant(std::string_view found,
                                        std::initializer_list<std::string_view> expected,
                                        std::string_view key);

// The value `value` as a string, refusing every other kind.
const std::string& expect_string(const Json& value, std::string_view key);

// Member access on one JSON object. Does not own the tree.
class ObjectReader {
 public:
  // Refuses anything but an object, naming it as `expected` ("a catalog
  // object") and, when nested, the member or array `key` it came from.
  ObjectReader(const Json& json, std::string_view expected, std::string_view key = {});

  // The member, or nullptr when it is missing (a present null is returned).
  const Json* find(std::string_view key) const { return json_.find(key); }
  // The member; "missing field `key`" when absent.
  const Json& required(std::string_view key) const;

  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  bool boolean_or(std::string_view key, bool absent) const;
  // Non-negative integers up to `max`; `width` names the range in messages
  // ("u32", "u64").
  uint64_t uint(std::string_view key, uint64_t max = UINT64_MAX, std::string_view width = "u64") const;
  uint64_t uint_or(std::string_view key, uint64_t absent) const;
  // Missing or null reads as nothing.
  std::optional<uint64_t> optional_uint(std::string_view key) const;
  const JsonArray& array(std::string_view key) const;
  // A missing member reads as the empty array.
  const JsonArray& array_or_empty(std::string_view key) const;

 private:
  uint64_t to_uint(const Json& value, std::string_view key, uint64_t max,
                   std::string_view width) const;

  const Json& json_;
};

}  // namespace vorlakdb::jsonio

#endif  // VORLAKDB_JSONIO_OBJECT_READER_H_
