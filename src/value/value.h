// The value model: `Value`, the one in-memory form of a column value, and
// `ColumnType`, the declared type of a column.
//
// A Value owns its text, bytes, JSON tree or vector; copies are deep. The
// variant index is the value's tag (Null = 0 ... Time = 10), which is also the
// tag byte of the binary encoding.
#ifndef VORLAKDB_VALUE_VALUE_H_
#define VORLAKDB_VALUE_VALUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "jsonio/json.h"

namespace vorlakdb {

enum class ColumnType : uint8_t { Bool, Int64, Float64, Text, Blob, Timestamp, Json, Vector, Date, Time };

inline constexpr int kColumnTypeCount = 10;

// "bool", "int64", ..., "time".
std::string_view column_type_name(ColumnType type);
// Exactly the ten lower-case names; nothing for anything else.
std::optional<ColumnType> column_type_from_name(std::string_view name);

class Value {
 public:
  enum class Tag : uint8_t { Null, Bool, Int64, Float64, Text, Blob, Timestamp, Json, Vector, Date, Time };

  Value() = default;
  // Builds the payload of variant position I (the Tag's number) in place,
  // from `args`: for decoders that construct each value where it is kept,
  // without a temporary Value to move from.
  template <size_t I, typename... Args>
  explicit Value(std::in_place_index_t<I> at, Args&&... args) : v_(at, std::forward<Args>(args)...) {}
  // Replaces the value with variant position I made from `args`. A value
  // replaced by one of the same kind is overwritten in place (a Text or Blob
  // reusing its string's storage) rather than destroyed and rebuilt: for
  // decoders that refill the values of a record kept from an earlier row.
  template <size_t I, typename... Args>
  void assign(std::in_place_index_t<I>, Args&&... args) {
    using T = std::variant_alternative_t<I, decltype(v_)>;
    if (v_.index() == I) {
      if constexpr (std::is_same_v<T, std::string>) {
        std::get_if<I>(&v_)->assign(std::forward<Args>(args)...);
        return;
      } else if constexpr (std::is_trivially_copyable_v<T>) {
        *std::get_if<I>(&v_) = T(std::forward<Args>(args)...);
        return;
      }
    }
    v_.template emplace<I>(std::forward<Args>(args)...);
  }
  static Value null() { return Value(); }
  static Value boolean(bool b) { return make<1>(b); }
  static Value int64(int64_t v) { return make<2>(v); }
  static Value float64(double v) { return make<3>(v); }
  static Value text(std::string s) { return make<4>(std::move(s)); }
  static Value blob(std::string bytes) { return make<5>(std::move(bytes)); }
  static Value timestamp(int64_t micros) { return make<6>(micros); }
  static Value json(jsonio::Json tree) { return make<7>(std::move(tree)); }
  static Value vector(std::vector<float> v) { return make<8>(std::move(v)); }
  static Value date(int32_t days) { return make<9>(days); }
  static Value time(int64_t micros) { return make<10>(micros); }

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int64() const { return std::get<2>(v_); }
  double as_float64() const { return std::get<3>(v_); }
  const std::string& as_text() const { return std::get<4>(v_); }
  const std::string& as_blob() const { return std::get<5>(v_); }
  int64_t as_timestamp() const { return std::get<6>(v_); }
  const jsonio::Json& as_json() const { return std::get<7>(v_); }
  const std::vector<float>& as_vector() const { return std::get<8>(v_); }
  int32_t as_date() const { return std::get<9>(v_); }
  int64_t as_time() const { return std::get<10>(v_); }

  // Whether the value is of `type` (Null matches no type; no widening).
  bool matches(ColumnType type) const;

  // Equality: same variant and equal payload; floats by IEEE comparison (NaN
  // unequal to itself, 0.0 == -0.0), JSON trees structurally.
  bool operator==(const Value& other) const;

  // The debugging form embedded in user-visible messages: Int64(-42),
  // Text("abc"), Blob([0, 17, 255]), Vector([1.0, 0.25]), ...
  std::string debug() const;
  void append_debug(std::string& out) const;

 private:
  template <size_t I, typename T>
  static Value make(T&& payload) {
    Value v;
    v.v_.template emplace<I>(std::forward<T>(payload));
    return v;
  }

  std::variant<std::monostate, bool, int64_t, double, std::string, std::string, int64_t,
               jsonio::Json, std::vector<float>, int32_t, int64_t>
      v_;
};

}  // namespace vorlakdb

#endif  // VORLAKDB_VALUE_VALUE_H_
