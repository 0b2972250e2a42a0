/*
 * Builds the refusal messages for typed access to JSON objects and implements ObjectReader on top
 * of them. Each accessor fetches a member through `find` or `required`, checks its kind, and
 * throws a Corrupt error naming the found value (via `describe_json_value`), the expected kind
 * and, through `for_key`, the key. The `_or` and optional accessors test presence with `find`
 * first and return the caller's default, so only present members are checked.
 */
#include "jsonio/object_reader.h"

#include "util/error.h"

namespace vorlakdb::jsonio {

// Numbers go through the writers' number forms, so a float always shows a decimal point or
// exponent; strings keep their JSON quoting and escapes.
std::string describe_json_value(const Json& value) {
  std::string out;
  switch (value.kind()) {
    case Json::Kind::Null:
      return "null";
    case Json::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Kind::UInt:
      out = "integer `";
      jsonio::append_number(out, value.as_uint());
      out += '`';
      return out;
    case Json::Kind::Int:
      out = "integer `";
      jsonio::append_number(out, value.as_int());
      out += '`';
      return out;
    case Json::Kind::Float:
      out = "floating point `";
      jsonio::append_number(out, value.as_float());
      out += '`';
      return out;
    case Json::Kind::String:
      out = "string ";
      jsonio::append_quoted(out, value.as_string());
      return out;
    case Json::Kind::Array:
      return "array";
    case Json::Kind::Object:
      return "object";
  }
  // Fallback after the switch for a kind value that none of the cases names.
  return "value";
}

namespace {

std::string for_key(std::string_view key) {
  // An empty key adds nothing, so a top-level refusal ends at the expected kind.
  if (key.empty()) return {};
  std::string out = " for `";
  out += key;
  out += '`';
  return out;
}

}  // namespace

void throw_invalid_type(const Json& found, std::string_view expected, std::string_view key) {
  throw Error::corrupt("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected) +
                       for_key(key));
}

void throw_unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected,
                           std::string_view key) {
  std::string text = "unknown variant `";
  text += found;
  text += "`, expected one of ";
  bool first = true;
  // The `first` flag keeps the separator off the front: {"a", "b"} gives "`a`, `b`".
  for (std::string_view name : expected) {
    if (!first) text += ", ";
    first = false;
    text += '`';
    text += name;
    text += '`';
  }
  throw Error::corrupt(text + for_key(key));
}

const std::string& expect_string(const Json& value, std::string_view key) {
  if (!value.is_string()) throw_invalid_type(value, "a string", key);
  return value.as_string();
}

// ---------------------------------------------------------------------------
// ObjectReader

ObjectReader::ObjectReader(const Json& json, std::string_view expected, std::string_view key) : json_(json) {
  if (!json.is_object()) throw_invalid_type(json, expected, key);
}

// A present null counts as present; only absence reports a missing field.
const Json& ObjectReader::required(std::string_view key) const {
  const Json* member = find(key);
  if (member == nullptr) throw Error::corrupt("missing field `" + std::string(key) + "`");
  return *member;
}

const std::string& ObjectReader::string(std::string_view key) const {
  return expect_string(required(key), key);
}

bool ObjectReader::boolean(std::string_view key) const {
  const Json& value = required(key);
  if (!value.is_bool()) throw_invalid_type(value, "a boolean", key);
  return value.as_bool();
}

bool ObjectReader::boolean_or(std::string_view key, bool absent) const {
  // A present member goes through `boolean`, so a non-boolean is refused rather than replaced by
  // `absent`.
  return find(key) == nullptr ? absent : boolean(key);
}

uint64_t ObjectReader::to_uint(const Json& value, std::string_view key, uint64_t max,
                               std::string_view width) const {
  // Negative integers and unsigned values above `max` are range errors: 5000000000 with width
  // "u32" gives "invalid value: integer `5000000000`, expected u32 for `k`".
  if (value.kind() == Json::Kind::Int || (value.kind() == Json::Kind::UInt && value.as_uint() > max)) {
    throw Error::corrupt("invalid value: " + describe_json_value(value) + ", expected " + std::string(width) +
                         for_key(key));
  }
  // Floats, even whole ones such as 1.0, and every non-number are refused as invalid types.
  if (value.kind() != Json::Kind::UInt) throw_invalid_type(value, width, key);
  return value.as_uint();
}

uint64_t ObjectReader::uint(std::string_view key, uint64_t max, std::string_view width) const {
  return to_uint(required(key), key, max, width);
}

uint64_t ObjectReader::uint_or(std::string_view key, uint64_t absent) const {
  const Json* value = find(key);
  // A present null is refused here as an invalid type, unlike in `optional_uint`.
  return value == nullptr ? absent : to_uint(*value, key, UINT64_MAX, "u64");
}

std::optional<uint64_t> ObjectReader::optional_uint(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return to_uint(*value, key, UINT64_MAX, "u64");
}

const JsonArray& ObjectReader::array(std::string_view key) const {
  const Json& value = required(key);
  if (!value.is_array()) throw_invalid_type(value, "an array", key);
  return value.as_array();
}

const JsonArray& ObjectReader::array_or_empty(std::string_view key) const {
  // Function-local static, so the returned reference outlives the call; every caller shares it.
  static const JsonArray kEmpty;
  return find(key) == nullptr ? kEmpty : array(key);
}

}  // namespace vorlakdb::jsonio
