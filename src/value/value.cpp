/*
 * Maps column types to and from their lower-case names, and gives `Value` its equality and its
 * debugging text. The name table is indexed by the `ColumnType` number, so its order must follow
 * the enum. `matches` relies on each `ColumnType` k sitting at variant position k + 1. In
 * `append_debug`, cases that `break` share the closing ')' written after the switch. Cases that
 * `return` either need no parenthesis or close their own brackets.
 */
#include "value/value.h"

#include <charconv>

#include "util/text.h"

namespace vorlakdb {

namespace {

constexpr std::string_view kTypeNames[kColumnTypeCount] = {
    "bool", "int64", "float64", "text", "blob", "timestamp", "json", "vector", "date", "time",
};

// Writes the decimal digits of `v`. The 24-byte buffer holds the longest int64 text,
// "-9223372036854775808", which is 20 characters.
template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The tree form of a JSON value: Null, Bool(true), Number(1.5),
// String("a"), Array [..], Object {"k": ..}.
void append_json_debug(std::string& out, const jsonio::Json& j) {
  using Kind = jsonio::Json::Kind;
  // UInt and Int trees both print as Number(...), so the debugging form does not show whether a
  // number was signed.
  switch (j.kind()) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += j.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::UInt:
      out += "Number(";
      jsonio::append_number(out, j.as_uint());
      out += ')';
      return;
    case Kind::Int:
      out += "Number(";
      jsonio::append_number(out, j.as_int());
      out += ')';
      return;
    case Kind::Float:
      out += "Number(";
      jsonio::append_number(out, j.as_float());
      out += ')';
      return;
    case Kind::String:
      out += "String(";
      util::append_debug_quote(out, j.as_string());
      out += ')';
      return;
    case Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : j.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_json_debug(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += "Object {";
      bool first = true;
      // Keys are quoted like texts and come in the order `as_object` yields them.
      for (const auto& [key, member] : j.as_object()) {
        if (!first) out += ", ";
        first = false;
        util::append_debug_quote(out, key);
        out += ": ";
        append_json_debug(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  // Indexes the table by the enum number, so `type` must be one of the ten defined values.
  return kTypeNames[static_cast<size_t>(type)];
}

std::optional<ColumnType> column_type_from_name(std::string_view name) {
  // An exact, case-sensitive scan over the ten names: "bool" gives Bool, but "Bool" or "BOOL"
  // gives nullopt.
  for (int i = 0; i < kColumnTypeCount; ++i) {
    if (kTypeNames[i] == name) return static_cast<ColumnType>(i);
  }
  return std::nullopt;
}

bool Value::matches(ColumnType type) const {
  // ColumnType k holds exactly the variant with tag k + 1.
  return !is_null() && v_.index() == static_cast<size_t>(type) + 1;
}

bool Value::operator==(const Value& other) const {
  // Comparing variant positions first keeps payloads of the same C++ type apart: a Timestamp and a
  // Time with equal microseconds, or a Text and a Blob with equal bytes, compare unequal. It also
  // makes the `other.as_...()` calls below hit the same alternative.
  if (v_.index() != other.v_.index()) return false;
  switch (tag()) {
    case Tag::Null:
      return true;
    case Tag::Bool:
      return as_bool() == other.as_bool();
    case Tag::Int64:
      return as_int64() == other.as_int64();
    case Tag::Float64:
      return as_float64() == other.as_float64();
    case Tag::Text:
      return as_text() == other.as_text();
    case Tag::Blob:
      return as_blob() == other.as_blob();
    case Tag::Timestamp:
      return as_timestamp() == other.as_timestamp();
    case Tag::Json:
      return as_json() == other.as_json();
    case Tag::Vector: {
      const auto& a = as_vector();
      const auto& b = other.as_vector();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case Tag::Date:
      return as_date() == other.as_date();
    case Tag::Time:
      return as_time() == other.as_time();
  }
  // Reached only for a tag outside the eleven enumerators.
  return false;
}

void Value::append_debug(std::string& out) const {
  switch (tag()) {
    case Tag::Null:
      out += "Null";
      return;
    case Tag::Bool:
      out += as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Tag::Int64:
      out += "Int64(";
      append_int(out, as_int64());
      break;
    case Tag::Float64:
      out += "Float64(";
      util::append_float(out, as_float64());
      break;
    case Tag::Text:
      out += "Text(";
      util::append_debug_quote(out, as_text());
      break;
    case Tag::Blob: {
      out += "Blob([";
      bool first = true;
      for (char c : as_blob()) {
        if (!first) out += ", ";
        first = false;
        // The cast through unsigned char prints each byte as 0..255: a 0xFF byte shows as 255
        // rather than -1 where char is signed.
        append_int(out, static_cast<unsigned>(static_cast<unsigned char>(c)));
      }
      out += "])";
      return;
    }
    case Tag::Timestamp:
      out += "Timestamp(";
      append_int(out, as_timestamp());
      break;
    case Tag::Json:
      out += "Json(";
      append_json_debug(out, as_json());
      break;
    case Tag::Vector: {
      out += "Vector([";
      bool first = true;
      for (float f : as_vector()) {
        if (!first) out += ", ";
        first = false;
        util::append_float(out, f);
      }
      out += "])";
      return;
    }
    case Tag::Date:
      out += "Date(";
      append_int(out, as_date());
      break;
    case Tag::Time:
      out += "Time(";
      append_int(out, as_time());
      break;
  }
  out += ')';
}

std::string Value::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace vorlakdb
