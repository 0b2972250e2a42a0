#include "jsonio/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "jsonio/float_text.h"
#include "util/text.h"

namespace vorlakdb::jsonio {

namespace {

// Bytes that end a plain run inside a string: the quotation mark, the
// backslash and the control characters below 0x20.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of `x` is a quotation mark, a backslash or below
// 0x20 (the usual zero-byte tests on x ^ '"', x ^ '\\' and x - 0x20). Bits
// above the first hit may be spurious, so only the lowest set high bit, which
// marks the first such byte, is meaningful.
inline uint64_t special_mask(uint64_t x) {
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t slash = x ^ (kOnes * '\\');
  const uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                     (x - kOnes * 0x20);
  return t & ~x & kHighs;
}

inline bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// First byte in [p, end) that is special (see above), or end. ORs the bytes
// passed over into *high_bits, whose bit 7 then tells whether any was >= 0x80.
inline const char* find_special(const char* p, const char* end, uint64_t* high_bits) {
  while (end - p >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    const uint64_t mask = special_mask(chunk);
    if (mask != 0) {
      const int n = __builtin_ctzll(mask) / 8;
      // Only the bytes before the special one count.
      *high_bits |= n == 0 ? 0 : chunk & (kHighs >> (64 - 8 * n));
      return p + n;
    }
    *high_bits |= chunk;
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) {
    *high_bits |= static_cast<unsigned char>(*p);
    ++p;
  }
  return p;
}

void append_indent(std::string& out, int level) {
  out.append(static_cast<size_t>(level) * 2, ' ');
}

bool strictly_sorted(const JsonObject& members) {
  for (size_t i = 1; i < members.size(); ++i)
    if (!(members[i - 1].first < members[i].first)) return false;
  return true;
}

// Sorts by key, keeping only the last member of each run of equal keys.
void sort_members(JsonObject& members) {
  if (strictly_sorted(members)) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  size_t w = 0;
  for (size_t r = 0; r < members.size(); ++r) {
    if (r + 1 < members.size() && members[r + 1].first == members[r].first) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
}

JsonObject::const_iterator lower_bound_key(const JsonObject& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const JsonMember& m, std::string_view k) { return m.first < k; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Json

Json Json::object(JsonObject members) {
  sort_members(members);
  Json j;
  j.v_.emplace<7>(std::move(members));
  return j;
}

double Json::to_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

std::optional<int64_t> Json::to_i64() const {
  switch (kind()) {
    case Kind::UInt:
      if (as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(as_uint());
    case Kind::Int: return as_int();
    default: return std::nullopt;
  }
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const JsonObject& members = as_object();
  auto it = lower_bound_key(members, key);
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

void Json::set(std::string key, Json value) {
  JsonObject& members = as_object();
  auto it = members.begin() + (lower_bound_key(members, key) - members.cbegin());
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members.emplace(it, std::move(key), std::move(value));
  }
}

bool Json::operator==(const Json& other) const {
  // The variant compares the index first, then the values: doubles by IEEE
  // comparison, arrays and member vectors element by element (objects are
  // sorted with unique keys, so this is key-set-and-value equality).
  return v_ == other.v_;
}

std::string Json::dump() const { return to_compact(*this); }

// ---------------------------------------------------------------------------
// Writers

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  uint64_t ignored = 0;
  while (true) {
    const char* q = find_special(p, end, &ignored);
    out.append(p, q);
    if (q == end) break;
    const unsigned char c = static_cast<unsigned char>(*q);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    p = q + 1;
  }
  out += '"';
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Floats held as doubles (vector components, distances) take the
  // writer made for them; it gives the same text.
  if (std::fabs(v) <= std::numeric_limits<float>::max()) {
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) == v) {
      append_widened_float(out, f);
      return;
    }
  }
  util::append_float(out, v);
}

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

namespace {

// Scalars are written the same way in both layouts. Returns false for
// arrays and objects.
bool write_scalar(std::string& out, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; return true;
    case Json::Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Json::Kind::UInt: append_number(out, value.as_uint()); return true;
    case Json::Kind::Int: append_number(out, value.as_int()); return true;
    case Json::Kind::Float: append_number(out, value.as_float()); return true;
    case Json::Kind::String: append_quoted(out, value.as_string()); return true;
    default: return false;
  }
}

}  // namespace

void write_compact(std::string& out, const Json& value) {
  if (write_scalar(out, value)) return;
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : value.as_array()) {
      if (!first) out += ',';
      first = false;
      write_compact(out, item);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const JsonMember& m : value.as_object()) {
    if (!first) out += ',';
    first = false;
    append_quoted(out, m.first);
    out += ':';
    write_compact(out, m.second);
  }
  out += '}';
}

std::string to_compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

void write_pretty(std::string& out, const Json& value, int level) {
  if (write_scalar(out, value)) return;
  if (value.is_array()) {
    const JsonArray& items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ',';
      out += '\n';
      append_indent(out, level + 1);
      write_pretty(out, items[i], level + 1);
    }
    out += '\n';
    append_indent(out, level);
    out += ']';
    return;
  }
  const JsonObject& members = value.as_object();
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ',';
    out += '\n';
    append_indent(out, level + 1);
    append_quoted(out, members[i].first);
    out += ": ";
    write_pretty(out, members[i].second, level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += '}';
}

std::string to_pretty(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofList[] = "EOF while parsing a list";
constexpr const char kEofObject[] = "EOF while parsing an object";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kInvalidNumber[] = "invalid number";
constexpr const char kInvalidEscape[] = "invalid escape";
constexpr const char kLoneSurrogate[] = "lone leading surrogate in hex escape";
constexpr const char kEndOfHexEscape[] = "unexpected end of hex escape";

// Nesting allowance: entering an array or object takes one, and reaching 0
// fails, so 127 levels parse.
constexpr int kDepthLimit = 128;

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Exact conversion of a float literal when its digits fit 53 bits and the
// power of ten is exact (both operands exact, so the one rounding of the
// multiplication or division is the correct one).
bool fast_float(const char* p, const char* end, double* out) {
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t mantissa = 0;
  int digits = 0;
  int frac_digits = 0;
  bool in_fraction = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (is_digit(c)) {
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      frac_digits += in_fraction;
    } else if (c == '.') {
      in_fraction = true;
    } else {
      break;
    }
  }
  int exp = 0;
  if (p < end) {  // 'e' or 'E'
    ++p;
    bool exp_negative = false;
    if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
    if (end - p > 4) return false;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (exp_negative) exp = -exp;
  }
  exp -= frac_digits;
  if (mantissa > (uint64_t{1} << 53) || exp < -22 || exp > 22) return false;
  double v = static_cast<double>(mantissa);
  v = exp < 0 ? v / kPow10[-exp] : v * kPow10[exp];
  *out = negative ? -v : v;
  return true;
}

// Whether a literal that std::from_chars found out of range is too large
// rather than too small for a double: the power of ten of its first nonzero
// digit is positive (out-of-range values lie beyond 1e308 or below 1e-323).
bool literal_overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t int_digits = 0;
  int64_t leading_zeros = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; p < end && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    if (*p != '0') seen_nonzero = true;
    if (!seen_nonzero) ++leading_zeros;
  }
  int64_t exp = 0;
  if (p < end) {  // 'e' or 'E'
    ++p;
    bool exp_negative = false;
    if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
    for (; p < end; ++p) exp = std::min<int64_t>(exp * 10 + (*p - '0'), int64_t{1} << 40);
    if (exp_negative) exp = -exp;
  }
  return seen_nonzero && int_digits - leading_zeros - 1 + exp >= 0;
}

// Elements and members of the containers being read, as stacks: a container
// pushes its entries above those of the containers that enclose it and moves
// its run into an exactly sized vector when it closes. Kept per thread so that reading
// many documents does not grow fresh vectors each time.
struct Scratch {
  std::vector<Json> items;
  JsonObject members;

  void clear() {
    items.clear();
    members.clear();
  }
};

// A recursive-descent reader over one text. A failure records its
// description, sets `failed_` and unwinds; the values returned on the way out
// are placeholders.
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options, Scratch& scratch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        reject_duplicate_keys_(options.reject_duplicate_keys), scratch_(scratch) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The document, or nullopt with error() set.
  std::optional<Json> parse_document() {
    Json value = parse_value();
    if (failed_) return std::nullopt;
    skip_whitespace();
    if (p_ != end_) {
      fail_peek("trailing characters");
      return std::nullopt;
    }
    return value;
  }

  const std::string& error() const { return error_; }

 private:
  // Failure at the last consumed byte.
  void fail(std::string_view reason) { fail_at(reason, static_cast<size_t>(p_ - begin_)); }
  // Failure at the next, unconsumed byte (at the last byte at the end).
  void fail_peek(std::string_view reason) {
    const size_t consumed = static_cast<size_t>(p_ - begin_);
    const size_t len = static_cast<size_t>(end_ - begin_);
    fail_at(reason, std::min(len, consumed + 1));
  }

  // Lines count from 1; the column is `index` minus the offset of the
  // line's first byte.
  void fail_at(std::string_view reason, size_t index) {
    size_t line_start = 0;
    size_t line = 1;
    for (size_t i = 0; i < index; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_.assign(reason);
    error_ += " at line ";
    error_ += std::to_string(line);
    error_ += " column ";
    error_ += std::to_string(index - line_start);
    failed_ = true;
  }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  Json parse_value() {
    skip_whitespace();
    if (p_ == end_) {
      fail_peek(kEofValue);
      return Json();
    }
    switch (*p_) {
      case 'n':
        ++p_;
        parse_ident("ull");
        return Json();
      case 't':
        ++p_;
        parse_ident("rue");
        return Json(true);
      case 'f':
        ++p_;
        parse_ident("alse");
        return Json(false);
      case '-':
        ++p_;
        return parse_number(false);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true);
      case '"':
        ++p_;
        return Json::string(parse_string());
      case '[': {
        if (--remaining_depth_ == 0) {
          fail_peek("recursion limit exceeded");
          return Json();
        }
        ++p_;
        Json array = parse_array();
        ++remaining_depth_;
        return array;
      }
      case '{': {
        if (--remaining_depth_ == 0) {
          fail_peek("recursion limit exceeded");
          return Json();
        }
        ++p_;
        Json object = parse_object();
        ++remaining_depth_;
        return object;
      }
      default:
        fail_peek("expected value");
        return Json();
    }
  }

  // The rest of true, false or null, letter by letter.
  void parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (p_ == end_) return fail(kEofValue);
      if (*p_++ != *rest) return fail("expected ident");
    }
  }

  // After the opening bracket.
  Json parse_array() {
    std::vector<Json>& stack = scratch_.items;
    const size_t base = stack.size();
    skip_whitespace();
    if (p_ == end_) {
      fail_peek(kEofList);
      return Json();
    }
    if (*p_ != ']') {
      while (true) {
        stack.push_back(parse_value());
        if (failed_) return Json();
        skip_whitespace();
        if (p_ == end_) {
          fail_peek(kEofList);
          return Json();
        }
        if (*p_ == ']') break;
        if (*p_ != ',') {
          fail_peek("expected `,` or `]`");
          return Json();
        }
        ++p_;
        skip_whitespace();
        if (p_ != end_ && *p_ == ']') {
          fail_peek("trailing comma");
          return Json();
        }
      }
    }
    ++p_;
    const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
    JsonArray items(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    stack.erase(first, stack.end());
    return Json::array(std::move(items));
  }

  // After the opening brace.
  Json parse_object() {
    JsonObject& stack = scratch_.members;
    const size_t base = stack.size();
    skip_whitespace();
    if (p_ == end_) {
      fail_peek(kEofObject);
      return Json();
    }
    if (*p_ != '}') {
      while (true) {
        if (*p_ != '"') {
          fail_peek("key must be a string");
          return Json();
        }
        ++p_;
        std::string key = parse_string();
        if (failed_) return Json();
        if (reject_duplicate_keys_ && has_key(base, key)) {
          fail("duplicate field `" + key + "`");
          return Json();
        }
        skip_whitespace();
        if (p_ == end_) {
          fail_peek(kEofObject);
          return Json();
        }
        if (*p_ != ':') {
          fail_peek("expected `:`");
          return Json();
        }
        ++p_;
        stack.emplace_back(std::move(key), parse_value());
        if (failed_) return Json();
        skip_whitespace();
        if (p_ == end_) {
          fail_peek(kEofObject);
          return Json();
        }
        if (*p_ == '}') break;
        if (*p_ != ',') {
          fail_peek("expected `,` or `}`");
          return Json();
        }
        ++p_;
        skip_whitespace();
        if (p_ == end_) {
          fail_peek(kEofValue);
          return Json();
        }
        if (*p_ == '}') {
          fail_peek("trailing comma");
          return Json();
        }
      }
    }
    ++p_;
    const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
    JsonObject members(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    stack.erase(first, stack.end());
    // Sorts, keeping the later of duplicate keys, unless already in order.
    return Json::object(std::move(members));
  }

  // Whether the object whose members start at `base` already has `key`.
  bool has_key(size_t base, const std::string& key) const {
    const JsonObject& stack = scratch_.members;
    for (size_t i = base; i < stack.size(); ++i)
      if (stack[i].first == key) return true;
    return false;
  }

  // After the opening quotation mark, through the closing one.
  std::string parse_string() {
    uint64_t high_bits = 0;
    const char* q = find_special(p_, end_, &high_bits);
    std::string out(p_, q);
    p_ = q;
    if (q == end_ || *q != '"') {
      // Escapes, a control character or the end of the text.
      while (true) {
        if (p_ == end_) {
          fail(kEofString);
          return out;
        }
        const char c = *p_++;
        if (c == '"') break;
        if (c != '\\') {
          fail("control character (\\u0000-\\u001F) found while parsing a string");
          return out;
        }
        if (!parse_escape(out)) return out;
        q = find_special(p_, end_, &high_bits);
        out.append(p_, q);
        p_ = q;
      }
    } else {
      ++p_;
    }
    if ((high_bits & kHighs) != 0 && !util::is_utf8(out)) fail("invalid unicode code point");
    return out;
  }

  // An escape after its backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) {
      fail(kEofString);
      return false;
    }
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default:
        fail(kInvalidEscape);
        return false;
    }
  }

  // Four hex digits; all four are consumed before a bad one is reported.
  bool parse_hex4(uint32_t* out) {
    if (end_ - p_ < 4) {
      p_ = end_;
      fail(kEofString);
      return false;
    }
    uint32_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      ok &= v >= 0;
      n = (n << 4) | static_cast<uint32_t>(v & 15);
    }
    p_ += 4;
    if (!ok) {
      fail(kInvalidEscape);
      return false;
    }
    *out = n;
    return true;
  }

  // A \u escape after its "u": one code unit, or a surrogate pair written as
  // two escapes. A lone low surrogate is reported under the reader's
  // historical name for it, "lone leading surrogate".
  bool parse_unicode_escape(std::string& out) {
    uint32_t n = 0;
    if (!parse_hex4(&n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      fail(kLoneSurrogate);
      return false;
    }
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) {
        fail(kEofString);
        return false;
      }
      if (*p_++ != expected) {
        fail(kEndOfHexEscape);
        return false;
      }
    }
    uint32_t low = 0;
    if (!parse_hex4(&low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      fail(kLoneSurrogate);
      return false;
    }
    append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // A number from its first digit (after the minus sign when `positive` is
  // false).
  Json parse_number(bool positive) {
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) {
      fail(kEofValue);
      return Json();
    }
    const char first = *p_++;
    uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) {
        fail_peek(kInvalidNumber);
        return Json();
      }
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<uint64_t>(first - '0');
      while (p_ != end_ && is_digit(*p_)) {
        const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
        if (significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
          is_float = true;  // too large for 64 bits
          while (p_ != end_ && is_digit(*p_)) ++p_;
          break;
        }
        significand = significand * 10 + digit;
        ++p_;
      }
    } else {
      fail(kInvalidNumber);
      return Json();
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* fraction = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == fraction) {
        fail_peek(p_ == end_ ? kEofValue : kInvalidNumber);
        return Json();
      }
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) {
        fail(kEofValue);
        return Json();
      }
      if (!is_digit(*p_++)) {
        fail(kInvalidNumber);
        return Json();
      }
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) return Json::uint(significand);
      if (significand == 0) return Json::number(-0.0);
      if (significand <= uint64_t{1} << 63) return Json::sint(static_cast<int64_t>(0 - significand));
      return Json::number(-static_cast<double>(significand));
    }
    double v = 0;
    if (!fast_float(start, p_, &v)) {
      const auto res = std::from_chars(start, p_, v);
      if (res.ec == std::errc::result_out_of_range) {
        if (literal_overflows(start, p_)) {
          fail("number out of range");
          return Json();
        }
        v = positive ? 0.0 : -0.0;
      }
    }
    if (std::isinf(v)) {
      fail("number out of range");
      return Json();
    }
    return Json::number(v);
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const bool reject_duplicate_keys_;
  Scratch& scratch_;
  int remaining_depth_ = kDepthLimit;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::optional<Json> parse(std::string_view text, std::string* error, const ParseOptions& options) {
  thread_local Scratch scratch;
  scratch.clear();
  Reader reader(text, options, scratch);
  std::optional<Json> result = reader.parse_document();
  scratch.clear();  // after a failure, drop what the open containers held
  if (!result && error != nullptr) *error = reader.error();
  return result;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  append_indent(out_, level_ + static_cast<int>(has_items_.size()));
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::end_object() {
  assert(!has_items_.empty() && !after_key_);
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  assert(!has_items_.empty() && !after_key_);
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  assert(!has_items_.empty() && !after_key_);
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::uint(uint64_t v) {
  before_value();
  append_number(out_, v);
}

void Writer::sint(int64_t v) {
  before_value();
  append_number(out_, v);
}

void Writer::number(double v) {
  before_value();
  append_number(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Json& v) {
  before_value();
  if (style_ == Style::Pretty) {
    write_pretty(out_, v, level_ + static_cast<int>(has_items_.size()));
  } else {
    write_compact(out_, v);
  }
}

}  // namespace vorlakdb::jsonio
