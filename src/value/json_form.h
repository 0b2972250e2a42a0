// The JSON form of values.
//
// Plain JSON carries null, booleans, safe integers (|v| <= 2^53-1), finite
// floats and texts. Every other value travels as a tagged object
// {"$t": tag, ...payload}: "int64" {"v"}, "float64" {"repr"}, "blob" {"hex"},
// "timestamp" {"iso","us"}, "date" {"days","iso"}, "time" {"iso","us"},
// "vector" {"v"}, "json" {"v"} or {"text"} (for a tree that holds an
// unsafe integer, or nests so deep that the tagged object around it would
// pass the reader's nesting limit). Blob, timestamp, date, time, vector and
// json values are always tagged.
//
// Readers throw InvalidArgument errors; `value_to_json` cannot fail.
#ifndef VORLAKDB_VALUE_JSON_FORM_H_
#define VORLAKDB_VALUE_JSON_FORM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/json.h"
#include "value/value.h"

namespace vorlakdb::value {

using jsonio::Json;

inline constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

Json value_to_json(const Value& value);

// Appends the compact text of `value_to_json(value)` without building the
// tree: the same bytes, for writers of large results.
void append_value_json(std::string& out, const Value& value);

// Plain JSON to a value; "$t" objects by their tag. Errors: "unknown value
// tag '{}'", "invalid tagged value ({}): {}".
Value json_to_value(const Json& json);

// Whether the tree holds an integer outside +-(2^53-1) anywhere.
bool json_has_unsafe_integer(const Json& json);

// "HH:MM:SS" plus ".ffffff" when the microseconds are not zero; hours are
// not reduced modulo 24.
std::string format_time(int64_t micros);

// Pairs of hexadecimal digits (either case) to bytes; nothing for an odd
// length or a non-digit.
std::optional<std::string> hex_decode(std::string_view text);
// Two lower-case digits per byte.
std::string hex_encode(std::string_view bytes);

// A value of exactly `type` (or Null for JSON null), converting the JSON
// forms a column default or a column definition may use. Error: "value {} is
// not valid for a {} column".
Value json_to_value_for_type(const Json& json, ColumnType type);

}  // namespace vorlakdb::value

#endif  // VORLAKDB_VALUE_JSON_FORM_H_
