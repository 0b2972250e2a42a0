/*
 * Converts SQL values to and from JSON. Values that JSON carries directly (null, booleans, text,
 * integers within ±kMaxSafeInteger, finite floats) are written as plain JSON; the others become
 * objects whose "$t" member names a tag and whose other members carry the payload. value_to_json
 * builds these as a Json tree, while append_value_json writes the same object shapes straight into
 * a string. On the way in, json_to_value decodes plain and tagged JSON without knowing a column,
 * and json_to_value_for_type first tries per-type shortcuts through typed_fast_path, then falls
 * back to json_to_value and a type check. Failures are thrown as Error::invalid_argument.
 */
#include "value/json_form.h"

#include <locale.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jsonio/float_text.h"
#include "util/error.h"
#include "value/datetime.h"

namespace vorlakdb::value {

using jsonio::JsonArray;
using jsonio::JsonMember;
using jsonio::parse;
using jsonio::to_compact;

namespace {

// The largest finite float32, as a double; vector components of greater magnitude do not fit
// float32 and are rejected.
constexpr double kMaxFloat32 = 3.4028234663852886e38;

// Starts a tagged object holding only "$t"; callers add the payload members.
Json tagged(const char* tag) {
  Json obj = Json::object();
  obj.set("$t", Json::string(tag));
  return obj;
}

// The number as a signed 64-bit integer when it is an integer within range.
std::optional<int64_t> integer_i64(const Json& j) { return j.is_integer() ? j.to_i64() : std::nullopt; }

// Parses an optional sign then one or more digits, within the int64 range.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once mag exceeds (UINT64_MAX - 9) / 10, one more digit could wrap, so the text is rejected
    // before multiplying.
    if (mag > (UINT64_MAX - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    // The negative range reaches one further: "-9223372036854775808" gives mag INT64_MAX + 1, and
    // 0 - mag in unsigned arithmetic converts to INT64_MIN.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Only `a` is lowered, so `b` must already be lower case; every caller passes a lower-case
// literal.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal float: optional sign, digits with optional fraction and
// exponent, or inf / infinity / nan in any letter case; no white space.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN are answered directly with their sign; "-nan" gives a NaN with the sign bit
  // set.
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignore_case(body, "nan")) return negative ? -NAN : NAN;
  // The checks below accept digits with an optional '.' and fraction, at least one digit on either
  // side, then an optional exponent with at least one digit: "5.", ".5" and "1e-3" pass while ".",
  // "1e" and " 1" fail, as do hex forms strtod would take.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as trailing blanks or a second '.', fails.
  if (i != body.size()) return std::nullopt;
  // strtod_l with the C locale: the host application's locale must not
  // change the decimal point.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a NUL-terminated string, so the view is copied; the full text, sign included,
  // is parsed, and the locale is created once on the first call.
  std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// A vector component: a number whose value is finite and fits float32.
std::optional<float> vector_component(const Json& j) {
  if (!j.is_number()) return std::nullopt;
  double d = j.to_double();
  // NaN, infinities and magnitudes beyond kMaxFloat32 are rejected rather than cast to float32
  // infinity; smaller values are rounded by the cast.
  if (!std::isfinite(d) || std::fabs(d) > kMaxFloat32) return std::nullopt;
  return static_cast<float>(d);
}

std::optional<std::vector<float>> vector_components(const JsonArray& arr) {
  std::vector<float> out;
  out.reserve(arr.size());
  // One bad component rejects the whole array; an empty array gives an empty vector.
  for (const Json& e : arr) {
    std::optional<float> f = vector_component(e);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

// Whether arrays and objects nest more than `levels` deep in `json`.
bool nests_deeper_than(const Json& json, int levels) {
  // Scalars add no level. Example: [[1]] nests two levels, so with levels 1 the inner array is
  // reached with levels 0 and the answer is true; with levels 2 it is false.
  if (!json.is_array() && !json.is_object()) return false;
  if (levels == 0) return true;
  if (json.is_array()) {
    for (const Json& e : json.as_array())
      if (nests_deeper_than(e, levels - 1)) return true;
  } else {
    for (const JsonMember& m : json.as_object())
      if (nests_deeper_than(m.second, levels - 1)) return true;
  }
  return false;
}

// The reader takes 127 levels; the tagged object around a tree adds one.
constexpr int kMaxTaggedTreeDepth = 126;

// Removes every trailing 'Z', not only one: "12:00ZZ" becomes "12:00".
std::string_view strip_trailing_z(std::string_view s) {
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  return s;
}

std::string_view trim_whitespace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the payload of a tagged value; returns the value or the rule's
// message in `why`.
std::optional<Value> read_tagged(std::string_view tag, const Json& obj, const char*& why) {
  // Both lambdas treat a missing member and a member of the wrong kind alike, as absent.
  auto string_member = [&](const char* key) -> const std::string* {
    const Json* m = obj.find(key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
  };
  auto integer_member = [&](const char* key) -> std::optional<int64_t> {
    const Json* m = obj.find(key);
    return m != nullptr ? integer_i64(*m) : std::nullopt;
  };

  if (tag == "int64") {
    const std::string* v = string_member("v");
    // Each failure sets `why` and returns nothing in one statement through the comma operator;
    // json_to_value puts `why` into its error message.
    if (v == nullptr) return why = "missing string v", std::nullopt;
    std::optional<int64_t> n = parse_i64(*v);
    if (!n) return why = "bad int64", std::nullopt;
    return Value::int64(*n);
  }
  if (tag == "float64") {
    const std::string* repr = string_member("repr");
    if (repr == nullptr) return why = "missing repr", std::nullopt;
    std::optional<double> f = parse_f64(*repr);
    if (!f) return why = "bad repr", std::nullopt;
    return Value::float64(*f);
  }
  if (tag == "blob") {
    const std::string* hex = string_member("hex");
    if (hex == nullptr) return why = "missing hex", std::nullopt;
    std::optional<std::string> bytes = hex_decode(*hex);
    if (!bytes) return why = "bad hex", std::nullopt;
    return Value::blob(std::move(*bytes));
  }
  if (tag == "timestamp") {
    // An integer "us" wins over "iso"; a "us" that is not an integer in int64 range is passed over
    // and "iso" is tried. The iso text may end in 'Z' and carry surrounding blanks.
    if (std::optional<int64_t> us = integer_member("us")) return Value::timestamp(*us);
    const std::string* iso = string_member("iso");
    if (iso == nullptr) return why = "missing us/iso", std::nullopt;
    std::optional<int64_t> ts = value::parse_timestamp_str(trim_whitespace(strip_trailing_z(*iso)));
    if (!ts) return why = "bad iso", std::nullopt;
    return Value::timestamp(*ts);
  }
  if (tag == "date") {
    if (std::optional<int64_t> days = integer_member("days")) {
      // Unlike text dates, which days_from_ymd keeps within years 1..9999, a "days" number need
      // only fit the int32 storage.
      if (*days < INT32_MIN || *days > INT32_MAX)
        return why = "days outside the int32 storage range", std::nullopt;
      return Value::date(static_cast<int32_t>(*days));
    }
    const std::string* iso = string_member("iso");
    if (iso == nullptr) return why = "missing days/iso", std::nullopt;
    std::optional<int32_t> d = value::parse_date_str(*iso);
    if (!d) return why = "bad iso", std::nullopt;
    return Value::date(*d);
  }
  if (tag == "time") {
    if (std::optional<int64_t> us = integer_member("us")) {
      // The same range parse_time_str produces: [0, kMicrosPerDay).
      if (*us < 0 || *us >= value::kMicrosPerDay) return why = "us must be within one day", std::nullopt;
      return Value::time(*us);
    }
    const std::string* iso = string_member("iso");
    if (iso == nullptr) return why = "missing us/iso", std::nullopt;
    std::optional<int64_t> t = value::parse_time_str(*iso);
    if (!t) return why = "bad iso", std::nullopt;
    return Value::time(*t);
  }
  if (tag == "vector") {
    const Json* v = obj.find("v");
    if (v == nullptr || !v->is_array()) return why = "missing v", std::nullopt;
    std::optional<std::vector<float>> comps = vector_components(v->as_array());
    if (!comps) return why = "component is non-numeric or outside finite float32", std::nullopt;
    return Value::vector(std::move(*comps));
  }
  // tag == "json"
  if (const Json* v = obj.find("v")) return Value::json(*v);
  // "v" takes precedence over "text"; any JSON under "v", null included, is stored as is.
  const std::string* text = string_member("text");
  if (text == nullptr) return why = "missing v/text", std::nullopt;
  // The text form is how trees with unsafe integers or deep nesting arrive; it is parsed on its
  // own, outside the tagged object's extra level.
  std::optional<Json> tree = parse(*text, nullptr);
  if (!tree) return why = "bad json text", std::nullopt;
  return Value::json(std::move(*tree));
}

// json_to_value checks the tag here first, because read_tagged treats every tag it does not name
// as "json".
bool is_known_tag(std::string_view tag) {
  static constexpr std::string_view kTags[] = {"int64", "float64", "blob",   "timestamp",
                                               "date",  "time",    "vector", "json"};
  for (std::string_view t : kTags)
    if (t == tag) return true;
  return false;
}

// The message quotes the offending JSON in compact form and names the column's type.
Error not_valid_for(const Json& json, ColumnType type) {
  return Error::invalid_argument("value " + to_compact(json) + " is not valid for a " +
                                 std::string(column_type_name(type)) + " column");
}

// The fast paths of json_to_value_for_type: a value, a definite failure
// (nullopt with `failed` set), or nullopt to take the general path.
std::optional<Value> typed_fast_path(const Json& json, ColumnType type, bool& failed) {
  // Reset so that nullopt without `failed` means only "not handled here".
  failed = false;
  auto fail = [&]() -> std::optional<Value> { failed = true; return std::nullopt; };
  switch (type) {
    case ColumnType::Bool:
      if (json.is_bool()) return Value::boolean(json.as_bool());
      break;
    case ColumnType::Int64:
      // A number that is not an integer in int64 range, such as 1.5 or 1e30, fails outright
      // instead of reaching the general path.
      if (json.is_number()) {
        if (std::optional<int64_t> n = integer_i64(json)) return Value::int64(*n);
        return fail();
      }
      break;
    case ColumnType::Float64:
      // Any number, integer or not, is taken as its double value.
      if (json.is_number()) return Value::float64(json.to_double());
      break;
    case ColumnType::Text:
      if (json.is_string()) return Value::text(json.as_string());
      break;
    case ColumnType::Blob:
      if (json.is_string()) {
        // Strings for blob columns are hex: "0aff" gives the bytes 0x0a and 0xff; odd lengths or
        // non-hex digits fail.
        if (std::optional<std::string> bytes = hex_decode(json.as_string())) return Value::blob(std::move(*bytes));
        return fail();
      }
      break;
    case ColumnType::Timestamp:
      if (json.is_number()) {
        if (std::optional<int64_t> n = integer_i64(json)) return Value::timestamp(*n);
        return fail();
      }
      if (json.is_string()) {
        // Only trailing 'Z's are removed here; blanks are not trimmed as they are for a tagged
        // "iso".
        if (std::optional<int64_t> ts = value::parse_timestamp_str(strip_trailing_z(json.as_string())))
          return Value::timestamp(*ts);
        return fail();
      }
      break;
    case ColumnType::Json:
      // Objects carrying "$t" take the general path so that tagged values decode; any other JSON,
      // scalars and arrays included, is stored as JSON unchanged.
      if (json.is_object() && json.find("$t") != nullptr) break;
      return Value::json(json);
    case ColumnType::Vector:
      if (json.is_array()) {
        if (std::optional<std::vector<float>> comps = vector_components(json.as_array()))
          return Value::vector(std::move(*comps));
        return fail();
      }
      break;
    case ColumnType::Date:
      if (json.is_number()) {
        std::optional<int64_t> n = integer_i64(json);
        // Numeric dates are day numbers and need only fit int32; text dates go through
        // parse_date_str and its year range.
        if (n && *n >= INT32_MIN && *n <= INT32_MAX) return Value::date(static_cast<int32_t>(*n));
        return fail();
      }
      if (json.is_string()) {
        if (std::optional<int32_t> d = value::parse_date_str(json.as_string())) return Value::date(*d);
        return fail();
      }
      break;
    case ColumnType::Time:
      if (json.is_number()) {
        std::optional<int64_t> n = integer_i64(json);
        if (n && *n >= 0 && *n < value::kMicrosPerDay) return Value::time(*n);
        return fail();
      }
      if (json.is_string()) {
        if (std::optional<int64_t> t = value::parse_time_str(json.as_string())) return Value::time(*t);
        return fail();
      }
      break;
  }
  // Reached through break when the JSON kind has no shortcut for the type, such as a tagged object
  // for an Int64 column.
  return std::nullopt;
}

}  // namespace

// Formats microseconds as HH:MM:SS, adding six fraction digits only when the fraction is nonzero:
// 3661000001 gives "01:01:01.000001" and 3600000000 gives "01:00:00".
std::string format_time(int64_t micros) {
  // Floor division so that the fraction is never negative.
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600,
                        (seconds / 60) % 60, seconds % 60);
  if (fraction != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06" PRId64, fraction);
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// The "iso" text of a timestamp: date, time of day and "Z", split with
// floor division so that instants before the epoch read forward in time.
std::string timestamp_iso(int64_t us) {
  // Example: us -1 gives days -1 and micros 86399999999, so "1969-12-31 23:59:59.999999Z".
  int64_t days = us / value::kMicrosPerDay;
  int64_t micros = us % value::kMicrosPerDay;
  if (micros < 0) {
    micros += value::kMicrosPerDay;
    --days;
  }
  return value::format_date(days) + " " + format_time(micros) + "Z";
}

}  // namespace

// Odd lengths fail; an empty text gives an empty byte string. Hex digits may be either case.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High nibble first: "a5" gives 10 * 16 + 5 = 165.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Two lower-case digits per byte, high nibble first, the form hex_decode reads back.
std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

// Walks the whole tree; only the integer kinds are checked against ±kMaxSafeInteger, floats never
// count.
bool json_has_unsafe_integer(const Json& json) {
  switch (json.kind()) {
    case Json::Kind::UInt: return json.as_uint() > static_cast<uint64_t>(kMaxSafeInteger);
    case Json::Kind::Int: return json.as_int() < -kMaxSafeInteger || json.as_int() > kMaxSafeInteger;
    case Json::Kind::Array:
      for (const Json& e : json.as_array())
        if (json_has_unsafe_integer(e)) return true;
      return false;
    case Json::Kind::Object:
      for (const JsonMember& m : json.as_object())
        if (json_has_unsafe_integer(m.second)) return true;
      return false;
    default: return false;
  }
}

Json value_to_json(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return Json();
    case Value::Tag::Bool: return Json(value.as_bool());
    case Value::Tag::Text: return Json::string(value.as_text());
    case Value::Tag::Int64: {
      int64_t v = value.as_int64();
      // Integers beyond the safe range travel as decimal text in a tagged "int64" object, which
      // parse_i64 reads back.
      if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return Json::integer(v);
      Json obj = tagged("int64");
      obj.set("v", Json::string(std::to_string(v)));
      return obj;
    }
    case Value::Tag::Float64: {
      double f = value.as_float64();
      if (std::isfinite(f)) return Json::number(f);
      Json obj = tagged("float64");
      // These three texts are ones parse_f64 reads back as NaN and the two infinities.
      obj.set("repr", Json::string(std::isnan(f) ? "NaN" : f > 0 ? "inf" : "-inf"));
      return obj;
    }
    case Value::Tag::Blob: {
      Json obj = tagged("blob");
      obj.set("hex", Json::string(hex_encode(value.as_blob())));
      return obj;
    }
    case Value::Tag::Timestamp: {
      const int64_t us = value.as_timestamp();
      Json obj = tagged("timestamp");
      // Both forms are written; read_tagged uses the integer "us" whenever it is present.
      obj.set("iso", Json::string(timestamp_iso(us)));
      obj.set("us", Json::integer(us));
      return obj;
    }
    case Value::Tag::Date: {
      Json obj = tagged("date");
      obj.set("days", Json::integer(value.as_date()));
      obj.set("iso", Json::string(value::format_date(value.as_date())));
      return obj;
    }
    case Value::Tag::Time: {
      Json obj = tagged("time");
      obj.set("iso", Json::string(format_time(value.as_time())));
      obj.set("us", Json::integer(value.as_time()));
      return obj;
    }
    case Value::Tag::Vector: {
      JsonArray arr;
      arr.reserve(value.as_vector().size());
      for (float f : value.as_vector())
        arr.push_back(std::isfinite(f) ? Json::number(static_cast<double>(f)) : Json());
      Json obj = tagged("vector");
      obj.set("v", Json::array(std::move(arr)));
      return obj;
    }
    case Value::Tag::Json: {
      // Always wrapped: unwrapped, a JSON string would read back as text and an object with a "$t"
      // member as a tagged value.
      Json obj = tagged("json");
      // As text also when the tree inside the tagged object would nest
      // deeper than the reader takes: the text is read on its own.
      if (json_has_unsafe_integer(value.as_json()) || nests_deeper_than(value.as_json(), kMaxTaggedTreeDepth))
        obj.set("text", Json::string(to_compact(value.as_json())));
      else
        obj.set("v", value.as_json());
      return obj;
    }
  }
  return Json();
}

namespace {

// "{"$t":"<tag>"," then the caller's members (sorted after "$t") and "}".
void open_tagged(std::string& out, std::string_view tag) {
  // The trailing comma means every caller must append at least one member and the closing brace.
  out += "{\"$t\":\"";
  out += tag;
  out += "\",";
}

void append_iso_member(std::string& out, std::string_view key, const std::string& iso) {
  out += '"';
  out += key;
  out += "\":";
  jsonio::append_quoted(out, iso);
}

void append_int_member(std::string& out, std::string_view key, int64_t v) {
  out += '"';
  out += key;
  out += "\":";
  jsonio::append_number(out, v);
}

}  // namespace

// Writes into `out` the same tagged shapes value_to_json builds, without building a tree; members
// follow "$t" in alphabetical key order.
void append_value_json(std::string& out, const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: out += "null"; return;
    case Value::Tag::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Tag::Text: jsonio::append_quoted(out, value.as_text()); return;
    case Value::Tag::Int64: {
      const int64_t v = value.as_int64();
      if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) {
        jsonio::append_number(out, v);
        return;
      }
      open_tagged(out, "int64");
      out += "\"v\":\"";
      // The digits are placed between quotes, so the number travels as a string.
      jsonio::append_number(out, v);
      out += "\"}";
      return;
    }
    case Value::Tag::Float64: {
      const double f = value.as_float64();
      if (std::isfinite(f)) {
        jsonio::append_number(out, f);
        return;
      }
      open_tagged(out, "float64");
      out += std::isnan(f) ? "\"repr\":\"NaN\"}" : f > 0 ? "\"repr\":\"inf\"}" : "\"repr\":\"-inf\"}";
      return;
    }
    case Value::Tag::Blob:
      open_tagged(out, "blob");
      out += "\"hex\":\"";
      out += hex_encode(value.as_blob());
      out += "\"}";
      return;
    case Value::Tag::Timestamp: {
      const int64_t us = value.as_timestamp();
      open_tagged(out, "timestamp");
      append_iso_member(out, "iso", timestamp_iso(us));
      out += ',';
      append_int_member(out, "us", us);
      out += '}';
      return;
    }
    case Value::Tag::Date:
      open_tagged(out, "date");
      append_int_member(out, "days", value.as_date());
      out += ',';
      append_iso_member(out, "iso", value::format_date(value.as_date()));
      out += '}';
      return;
    case Value::Tag::Time:
      open_tagged(out, "time");
      append_iso_member(out, "iso", format_time(value.as_time()));
      out += ',';
      append_int_member(out, "us", value.as_time());
      out += '}';
      return;
    case Value::Tag::Vector: {
      const std::vector<float>& v = value.as_vector();
      open_tagged(out, "vector");
      out += "\"v\":[";
      // Each component takes at most kWidenedFloatTextMax bytes and a comma.
      const size_t start = out.size();
      // Sizes the buffer for the worst case, writes through a raw pointer, then shrinks: three
      // components reserve 3 * (kWidenedFloatTextMax + 1) bytes, the extra byte per component
      // covering its comma or a "null".
      out.resize(start + v.size() * (jsonio::kWidenedFloatTextMax + 1));
      char* const begin = out.data() + start;
      char* p = begin;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) *p++ = ',';
        if (std::isfinite(v[i])) {
          p = jsonio::write_widened_float(p, v[i]);
        } else {
          std::memcpy(p, "null", 4);
          p += 4;
        }
      }
      // p - begin is the exact length written.
      out.resize(start + static_cast<size_t>(p - begin));
      out += "]}";
      return;
    }
    case Value::Tag::Json:
      open_tagged(out, "json");
      // The same choice as in value_to_json: text form for unsafe integers or trees deeper than
      // kMaxTaggedTreeDepth.
      if (json_has_unsafe_integer(value.as_json()) || nests_deeper_than(value.as_json(), kMaxTaggedTreeDepth)) {
        out += "\"text\":";
        jsonio::append_quoted(out, to_compact(value.as_json()));
      } else {
        out += "\"v\":";
        jsonio::write_compact(out, value.as_json());
      }
      out += '}';
      return;
  }
}

// Decodes without a target type: scalars map directly, arrays and objects without "$t" become JSON
// values, and tagged objects decode by their tag.
Value json_to_value(const Json& json) {
  switch (json.kind()) {
    case Json::Kind::Null: return Value::null();
    case Json::Kind::Bool: return Value::boolean(json.as_bool());
    case Json::Kind::String: return Value::text(json.as_string());
    case Json::Kind::Int: return Value::int64(json.as_int());
    case Json::Kind::UInt:
      if (json.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return Value::int64(static_cast<int64_t>(json.as_uint()));
      // Unsigned integers above INT64_MAX become float64 and may lose precision.
      return Value::float64(static_cast<double>(json.as_uint()));
    case Json::Kind::Float: return Value::float64(json.as_float());
    case Json::Kind::Array: return Value::json(json);
    case Json::Kind::Object: break;
  }
  const Json* tag = json.find("$t");
  if (tag == nullptr) return Value::json(json);
  // A non-string "$t" is reported as an unknown tag with an empty name.
  if (!tag->is_string()) throw Error::invalid_argument("unknown value tag ''");
  const std::string& name = tag->as_string();
  if (!is_known_tag(name)) throw Error::invalid_argument("unknown value tag '" + name + "'");
  // Starts as a valid C string so the message can always be built; read_tagged overwrites it on
  // each failure.
  const char* why = "";
  std::optional<Value> value = read_tagged(name, json, why);
  if (!value) throw Error::invalid_argument("invalid tagged value (" + name + "): " + why);
  return std::move(*value);
}

Value json_to_value_for_type(const Json& json, ColumnType type) {
  // SQL null is accepted for every column type before any shortcut.
  if (json.is_null()) return Value::null();
  bool failed = false;
  if (std::optional<Value> fast = typed_fast_path(json, type, failed)) return std::move(*fast);
  if (failed) throw not_valid_for(json, type);
  Value value = json_to_value(json);
  // A decoded value must still match the column type, so a tagged "blob" given for a Text column
  // is rejected.
  if (!value.matches(type)) throw not_valid_for(json, type);
  return value;
}

}  // namespace vorlakdb::value
