/*
 * Turns SQL literals and bound parameter values into engine values for a target column type, each
 * under its own rules. `literal_to_value` sends a bound literal to `bound_to_value` and a written
 * one to `written_to_value`. Each of those switches on the source kind and returns on an accepted
 * kind and type pair; any other pair breaks out of the switch to a single refusal at the end.
 * Timestamp, date, time and JSON texts go through the value and jsonio parsers, and integer dates
 * and times are range-checked first. `coerce_for_lookup` stands apart: it never throws, and gives
 * nothing when a value cannot stand exactly for one of the column's type.
 */
#include "sql/values.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "jsonio/json.h"
#include "util/error.h"
#include "value/datetime.h"

namespace vorlakdb::sql::values {

using ast::Literal;

namespace {

// 2^63 is exactly representable as a double. It is one past INT64_MAX, and its negation is exactly
// INT64_MIN, so range tests accept d >= -kTwoPow63 but refuse d >= kTwoPow63.
constexpr double kTwoPow63 = 9223372036854775808.0;
// Doubles at or beyond this magnitude round to infinity as floats.
const double kFloatOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

// Every conversion failure in this file is an Sql error built here.
Error sql_error(std::string message) { return Error::with_text(ErrorKind::Sql, std::move(message)); }

std::string quoted(std::string_view column) { return "'" + std::string(column) + "'"; }

// Reached when a written literal's kind has no accepted case for the column type, for example an
// integer literal for a Text column.
Error literal_refused(const Literal& literal, ColumnType type, std::string_view column) {
  return sql_error("literal " + ast::debug_string(literal) + " is not valid for column " + quoted(column) +
                   " of type " + std::string(column_type_name(type)));
}

// Same refusal for bound parameters; the message shows the value through its debug form, not as
// SQL text.
Error parameter_refused(const Value& value, ColumnType type, std::string_view column) {
  return sql_error("parameter value " + value.debug() + " is not valid for column " + quoted(column) +
                   " of type " + std::string(column_type_name(type)));
}

// Raised for literal kinds that no case converts, which the header's contract says binding must
// already have replaced.
Error unbound(const Literal& literal) {
  return sql_error("literal " + ast::debug_string(literal) + " reached conversion unbound");
}

// Whether `days` names a date in years 1..9999.
bool day_count_in_range(int64_t days) {
  // The bounds are computed once, on the first call. The dereference relies on days_from_ymd
  // giving a value for these two real dates.
  static const int64_t kFirst = *value::days_from_ymd(1, 1, 1);
  static const int64_t kLast = *value::days_from_ymd(9999, 12, 31);
  // Callers test this before narrowing to int32, and every day count in this span fits int32, so
  // the cast loses nothing.
  return days >= kFirst && days <= kLast;
}

// The range is half-open: 0 is midnight, and kMicrosPerDay itself is refused.
bool time_in_range(int64_t micros) { return micros >= 0 && micros < value::kMicrosPerDay; }

// The nearest float to a double, infinities for magnitudes that round past
// the float range (a plain conversion of those is undefined).
float nearest_float(double d) {
  // FLT_MAX is 2^128 - 2^104, and kFloatOverflow is the midpoint between it and 2^128. A tie
  // rounds to even, away from FLT_MAX's odd last bit, so magnitudes from the midpoint up become
  // infinity and those below it become FLT_MAX. NaN and infinities fail isfinite and take the
  // plain cast.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    const float big = std::fabs(d) >= kFloatOverflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

// A text literal read as a JSON array of numbers; the reason for a refusal
// in *error.
std::optional<std::vector<float>> vector_from_text(const std::string& text, std::string* error) {
  // When parsing fails, jsonio::parse fills *error, and that text reaches the caller unchanged.
  std::optional<jsonio::Json> json = jsonio::parse(text, error);
  if (!json.has_value()) return std::nullopt;
  if (!json->is_array()) {
    *error = "expected a JSON array, found " + json->dump();
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(json->as_array().size());
  for (size_t i = 0; i < json->as_array().size(); ++i) {
    const jsonio::Json& e = json->as_array()[i];
    if (!e.is_number()) {
      *error = "element " + std::to_string(i) + " is not a number";
      return std::nullopt;
    }
    // Components are rounded, never refused for their magnitude: 1e39 becomes infinity, and a
    // value just past FLT_MAX but below the midpoint becomes FLT_MAX.
    out.push_back(nearest_float(e.to_double()));
  }
  return out;
}

// Strict rules for literals written in the SQL text. Null is accepted for every column type; this
// function does not check whether the column allows it. An unmatched pair, such as a text for
// Int64 or a float for Int64, reaches the refusal after the switch.
Value written_to_value(const Literal& literal, ColumnType type, std::string_view column) {
  switch (literal.kind()) {
    case Literal::Kind::Null:
      return Value::null();
    case Literal::Kind::Bool:
      if (type == ColumnType::Bool) return Value::boolean(std::get<Literal::Bool>(literal.v).value);
      break;
    case Literal::Kind::Int: {
      const int64_t n = std::get<Literal::Int>(literal.v).value;
      switch (type) {
        case ColumnType::Int64: return Value::int64(n);
        // The conversion happens even when it is inexact: 2^53 + 1 becomes 2^53.
        case ColumnType::Float64: return Value::float64(static_cast<double>(n));
        // The integer is taken as the timestamp unchanged, with no range check.
        case ColumnType::Timestamp: return Value::timestamp(n);
        case ColumnType::Date:
          if (!day_count_in_range(n)) {
            throw sql_error("date literal out of range for " + quoted(column) +
                            ": expected a day count within years 1..9999");
          }
          return Value::date(static_cast<int32_t>(n));
        case ColumnType::Time:
          if (!time_in_range(n)) {
            throw sql_error("time literal out of range for " + quoted(column) + ": 0..86400000000 microseconds");
          }
          return Value::time(n);
        default:
          break;
      }
      break;
    }
    case Literal::Kind::Float:
      // A float literal never becomes int64, not even 2.0.
      if (type == ColumnType::Float64) return Value::float64(std::get<Literal::Float>(literal.v).value);
      break;
    case Literal::Kind::Str: {
      const std::string& s = std::get<Literal::Str>(literal.v).value;
      switch (type) {
        case ColumnType::Text:
          return Value::text(s);
        case ColumnType::Timestamp:
          // A text that fails to parse gets a message giving the expected format, not the generic
          // refusal.
          if (auto ts = value::parse_timestamp_str(s)) return Value::timestamp(*ts);
          throw sql_error("invalid timestamp literal for " + quoted(column) +
                          ": expected 'YYYY-MM-DD HH:MM:SS[.ffffff]' (UTC)");
        case ColumnType::Date:
          if (auto d = value::parse_date_str(s)) return Value::date(*d);
          throw sql_error("invalid date literal for " + quoted(column) + ": expected 'YYYY-MM-DD' with a real date");
        case ColumnType::Time:
          if (auto t = value::parse_time_str(s)) return Value::time(*t);
          throw sql_error("invalid time literal for " + quoted(column) + ": expected 'HH:MM:SS[.ffffff]'");
        case ColumnType::Json: {
          std::string error;
          if (auto json = jsonio::parse(s, &error)) return Value::json(std::move(*json));
          throw sql_error("invalid json literal for " + quoted(column) + ": " + error);
        }
        case ColumnType::Vector: {
          std::string error;
          // A vector column accepts only a text holding a JSON array of numbers.
          if (auto v = vector_from_text(s, &error)) return Value::vector(std::move(*v));
          throw sql_error("invalid vector literal for " + quoted(column) + " (expected a JSON array of numbers): " +
                          error);
        }
        default:
          break;
      }
      break;
    }
    case Literal::Kind::Blob:
      if (type == ColumnType::Blob) return Value::blob(std::get<Literal::Blob>(literal.v).bytes);
      break;
    default:
      // Kinds with no case here, including Bound, end as an unbound error; `literal_to_value`
      // routes bound literals away before this point.
      throw unbound(literal);
  }
  throw literal_refused(literal, type, column);
}

// Looser rules for bound parameters, whose tag already says what they are. A value of the column's
// own type returns unchanged, a boolean, integer or finite float may become JSON, and a JSON array
// may become a vector. A text that fails to parse as a timestamp, date, time or JSON falls through
// to the generic parameter refusal, not a format message.
Value bound_to_value(const Value& value, ColumnType type, std::string_view column) {
  using Tag = Value::Tag;
  switch (value.tag()) {
    case Tag::Null:
      return Value::null();
    case Tag::Bool:
      if (type == ColumnType::Bool) return value;
      if (type == ColumnType::Json) return Value::json(jsonio::Json(value.as_bool()));
      break;
    case Tag::Int64: {
      const int64_t n = value.as_int64();
      switch (type) {
        case ColumnType::Int64: return value;
        case ColumnType::Float64: return Value::float64(static_cast<double>(n));
        case ColumnType::Timestamp: return Value::timestamp(n);
        case ColumnType::Json: return Value::json(jsonio::Json::integer(n));
        case ColumnType::Date:
          // An out-of-range day count gets its own message. An out-of-range time, just below,
          // breaks to the generic refusal instead.
          if (!day_count_in_range(n)) {
            throw sql_error("date parameter out of range for " + quoted(column) +
                            ": expected a day count within years 1..9999");
          }
          return Value::date(static_cast<int32_t>(n));
        case ColumnType::Time:
          if (time_in_range(n)) return Value::time(n);
          break;
        default:
          break;
      }
      break;
    }
    case Tag::Float64:
      if (type == ColumnType::Float64) return value;
      // Only finite floats become JSON numbers; NaN or an infinity is refused.
      if (type == ColumnType::Json && std::isfinite(value.as_float64())) {
        return Value::json(jsonio::Json::number(value.as_float64()));
      }
      break;
    case Tag::Text: {
      const std::string& s = value.as_text();
      switch (type) {
        // There is no Vector case for text, so a text parameter for a vector column is refused.
        case ColumnType::Text:
          return value;
        case ColumnType::Timestamp:
          if (auto ts = value::parse_timestamp_str(s)) return Value::timestamp(*ts);
          break;
        case ColumnType::Date:
          if (auto d = value::parse_date_str(s)) return Value::date(*d);
          break;
        case ColumnType::Time:
          if (auto t = value::parse_time_str(s)) return Value::time(*t);
          break;
        case ColumnType::Json: {
          std::string error;
          if (auto json = jsonio::parse(s, &error)) return Value::json(std::move(*json));
          break;
        }
        default:
          break;
      }
      break;
    }
    case Tag::Blob:
      if (type == ColumnType::Blob) return value;
      break;
    case Tag::Timestamp:
      if (type == ColumnType::Timestamp) return value;
      break;
    case Tag::Json:
      if (type == ColumnType::Json) return value;
      // Each component must be a number within finite float32 range, checked before the cast so
      // the cast stays defined. Out-of-range components are refused here, while vector_from_text
      // rounds them. The precision still rounds, so 0.1 becomes the nearest float.
      if (type == ColumnType::Vector && value.as_json().is_array()) {
        std::vector<float> out;
        out.reserve(value.as_json().as_array().size());
        for (const jsonio::Json& e : value.as_json().as_array()) {
          if (!e.is_number()) {
            throw sql_error("vector parameter for " + quoted(column) + " contains a non-numeric component");
          }
          const double d = e.to_double();
          if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
            throw sql_error("vector parameter for " + quoted(column) + " contains a component outside finite float32");
          }
          out.push_back(static_cast<float>(d));
        }
        return Value::vector(std::move(out));
      }
      break;
    case Tag::Vector:
      if (type == ColumnType::Vector) return value;
      break;
    case Tag::Date:
      if (type == ColumnType::Date) return value;
      break;
    case Tag::Time:
      if (type == ColumnType::Time) return value;
      break;
  }
  // Every pair that breaks out of the switch, including a Date value for a Timestamp column, is
  // refused here.
  throw parameter_refused(value, type, column);
}

// Whether `d` is an integer that fits int64 and is not -0.0.
std::optional<int64_t> exact_int(double d) {
  // Accepts [-2^63, 2^63), tested before the cast so the cast is defined. For example, 3.0 gives
  // 3, while 3.5 and 1e19 give nothing.
  if (!std::isfinite(d) || d < -kTwoPow63 || d >= kTwoPow63 || std::trunc(d) != d) return std::nullopt;
  // -0.0 compares equal to 0, so only its sign bit tells it apart.
  if (d == 0 && std::signbit(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Whether `n` converts to a double and back unchanged.
std::optional<double> exact_double(int64_t n) {
  const double d = static_cast<double>(n);
  // The cast to double may round. INT64_MAX becomes 2^63, which the first test catches before the
  // cast back could overflow. 2^53 + 1 becomes 2^53, which casts back to a different integer, so
  // it gives nothing.
  if (d >= kTwoPow63 || static_cast<int64_t>(d) != n) return std::nullopt;
  return d;
}

}  // namespace

Value literal_to_value(const Literal& literal, ColumnType type, std::string_view column) {
  // A bound literal carries a typed value and follows the looser parameter rules; every other kind
  // follows the written rules.
  if (const auto* b = std::get_if<Literal::Bound>(&literal.v)) return bound_to_value(b->value, type, column);
  return written_to_value(literal, type, column);
}

Value parameter_to_value(const Value& value, ColumnType type, std::string_view column) {
  // This is the same path a bound literal takes, so a parameter converts the same whether it
  // arrives inline or separately.
  return bound_to_value(value, type, column);
}

// There is no column type, so nothing is converted or range-checked; a bound value comes back
// exactly as bound.
Value literal_to_plain_value(const Literal& literal) {
  switch (literal.kind()) {
    case Literal::Kind::Null: return Value::null();
    case Literal::Kind::Bool: return Value::boolean(std::get<Literal::Bool>(literal.v).value);
    case Literal::Kind::Int: return Value::int64(std::get<Literal::Int>(literal.v).value);
    case Literal::Kind::Float: return Value::float64(std::get<Literal::Float>(literal.v).value);
    case Literal::Kind::Str: return Value::text(std::get<Literal::Str>(literal.v).value);
    case Literal::Kind::Blob: return Value::blob(std::get<Literal::Blob>(literal.v).bytes);
    case Literal::Kind::Bound: return std::get<Literal::Bound>(literal.v).value;
    default: throw unbound(literal);
  }
}

// Never throws: a value with no faithful conversion gives nothing rather than an error.
std::optional<Value> coerce_for_lookup(const Value& value, ColumnType type) {
  using Tag = Value::Tag;
  if (value.is_null()) return std::nullopt;
  // A value already of the column's type is returned as is.
  if (value.matches(type)) return value;
  switch (value.tag()) {
    case Tag::Int64:
    case Tag::Timestamp: {
      // Int64 and Timestamp share an int64 representation, so each converts to the other without
      // loss. Conversion to Float64 happens only when exact: 7 gives 7.0, and 2^53 + 1 gives
      // nothing.
      const int64_t n = value.tag() == Tag::Int64 ? value.as_int64() : value.as_timestamp();
      if (type == ColumnType::Timestamp) return Value::timestamp(n);
      if (type == ColumnType::Int64) return Value::int64(n);
      if (type == ColumnType::Float64) {
        if (auto d = exact_double(n)) return Value::float64(*d);
      }
      return std::nullopt;
    }
    case Tag::Float64:
      // A float converts only to Int64 or Timestamp, and only when exact_int accepts it: 4.0 gives
      // 4, and 4.5 gives nothing.
      if (type == ColumnType::Int64 || type == ColumnType::Timestamp) {
        std::optional<int64_t> n = exact_int(value.as_float64());
        if (!n.has_value()) return std::nullopt;
        return type == ColumnType::Int64 ? Value::int64(*n) : Value::timestamp(*n);
      }
      return std::nullopt;
    case Tag::Text:
      // A text converts only to a timestamp, date or time. A text for a numeric column gives
      // nothing, with no attempt to parse a number.
      if (type == ColumnType::Timestamp) {
        if (auto ts = value::parse_timestamp_str(value.as_text())) return Value::timestamp(*ts);
      } else if (type == ColumnType::Date) {
        if (auto d = value::parse_date_str(value.as_text())) return Value::date(*d);
      } else if (type == ColumnType::Time) {
        if (auto t = value::parse_time_str(value.as_text())) return Value::time(*t);
      }
      return std::nullopt;
    // Bool, Blob, Json, Vector, Date and Time values of another type give nothing.
    default:
      return std::nullopt;
  }
}

}  // namespace vorlakdb::sql::values
