// JSON trees, the JSON reader and the JSON writers.
//
// `Json` is a tree whose numbers keep unsigned 64-bit integers, signed 64-bit
// integers and binary64 floats apart, and whose objects are maps sorted by key
// in byte order with one value per key (a sorted vector of members).
//
// The reader parses exactly one document (whitespace around it allowed) and
// describes a failure as "<reason> at line L column C". Arrays and objects
// nested more than 127 deep are refused. Integers without fraction or
// exponent are kept as integers when they fit 64 bits (non-negative as
// unsigned, negative as signed); anything else is a float.
//
// The writers produce compact text (no insignificant whitespace) or the
// two-space pretty layout used by the engine's JSON files (no final line
// break). Floats are written as the shortest text that reads back to the same
// double, always with a decimal point or an exponent. Non-finite floats are
// written as null.
#ifndef VORLAKDB_JSONIO_JSON_H_
#define VORLAKDB_JSONIO_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorlakdb::jsonio {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
// Members sorted by key (bytewise), keys unique.
using JsonObject = std::vector<JsonMember>;

class Json {
 public:
  // Order is the variant index.
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  explicit Json(bool b) : v_(b) {}
  static Json uint(uint64_t v) { Json j; j.v_.emplace<2>(v); return j; }
  // A signed integer. Callers keep non-negative integers as `uint` to match
  // what the reader produces.
  static Json sint(int64_t v) { Json j; j.v_.emplace<3>(v); return j; }
  // An integer in the reader's canonical kind: unsigned when >= 0.
  static Json integer(int64_t v) { return v >= 0 ? uint(static_cast<uint64_t>(v)) : sint(v); }
  static Json number(double v) { Json j; j.v_.emplace<4>(v); return j; }
  static Json string(std::string s) { Json j; j.v_.emplace<5>(std::move(s)); return j; }
  static Json array(JsonArray a = {}) { Json j; j.v_.emplace<6>(std::move(a)); return j; }
  // `members` need not be sorted; a later duplicate key replaces an earlier one.
  static Json object(JsonObject members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_integer() const { return kind() == Kind::UInt || kind() == Kind::Int; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_uint() const { return std::get<2>(v_); }
  int64_t as_int() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  // The number as a double (integers converted to the nearest double).
  double to_double() const;
  // The number as a signed 64-bit integer when it is an integer that fits.
  std::optional<int64_t> to_i64() const;
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const JsonArray& as_array() const { return std::get<6>(v_); }
  JsonArray& as_array() { return std::get<6>(v_); }
  const JsonObject& as_object() const { return std::get<7>(v_); }
  JsonObject& as_object() { return std::get<7>(v_); }

  // Member lookup on an object (binary search); nullptr when absent or when
  // this is not an object.
  const Json* find(std::string_view key) const;
  // Inserts or replaces a member of an object, keeping the order.
  void set(std::string key, Json value);

  // Structural equality: numbers equal only when of the same kind and value
  // (floats by IEEE comparison), objects by key set and values.
  bool operator==(const Json& other) const;

  // Compact text.
  std::string dump() const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v_;
};

struct ParseOptions {
  // Refuse an object that names a member twice ("duplicate field `k`").
  // Without it, the later member replaces the earlier one.
  bool reject_duplicate_keys = false;
};

// Parses one JSON document. On failure returns nullopt and stores the
// reader's description in *error ("EOF while parsing a value at line 1
// column 0").
std::optional<Json> parse(std::string_view text, std::string* error,
                          const ParseOptions& options = {});

// Appends a JSON string literal with the escapes of the compact form:
// \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx (lowercase),
// everything else unchanged.
void append_quoted(std::string& out, std::string_view s);

// Appends a number in the writers' form.
void append_number(std::string& out, double v);
void append_number(std::string& out, uint64_t v);
void append_number(std::string& out, int64_t v);

void write_compact(std::string& out, const Json& value);
std::string to_compact(const Json& value);
// The pretty layout: each member or element on its own line, indented by two
// spaces per nesting level (`level` is the level of `value` itself), "key":
// value with one space, empty containers as "{}" and "[]", no final newline.
void write_pretty(std::string& out, const Json& value, int level = 0);
std::string to_pretty(const Json& value);

// Streaming writer for documents whose member order is fixed by a format
// rather than sorted (catalog.json, the manifest). Produces the same text as
// the tree writers for the same sequence of members.
//
//   Writer w(out, Writer::Style::Pretty);
//   w.begin_object(); w.key("format_version"); w.uint(2); ... w.end_object();
class Writer {
 public:
  enum class Style { Compact, Pretty };
  Writer(std::string& out, Style style, int level = 0) : out_(out), style_(style), level_(level) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void uint(uint64_t v);
  void sint(int64_t v);
  void number(double v);
  void string(std::string_view s);
  void value(const Json& v);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  int level_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace vorlakdb::jsonio

#endif  // VORLAKDB_JSONIO_JSON_H_
