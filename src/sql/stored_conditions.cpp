/*
 * Evaluates one table's filter conjuncts straight on a row's encoded value bytes.
 * StoredConditions::make compiles each conjunct into a flat tree: nodes_ holds each node after its
 * children, children_ holds an And, Or or Not node's child indices contiguously from first, and
 * roots_ holds one root per conjunct. One conjunct it cannot compile makes the set unusable.
 * all_true and eval walk the trees with SQL three-valued logic, reading each column at the offset
 * passed for its slot. A value that cannot be judged in place gives nothing, leaving the row to
 * decoded evaluation; stored_sort_cmp orders one stored value against a Value the same way.
 */
#include "sql/stored_conditions.h"

#include <algorithm>
#include <bit>
#include <compare>

#include "sql/compare.h"
#include "util/bytes.h"
#include "util/text.h"

namespace vorlakdb::sql::exec {

namespace {

// Tag values as they appear in the first byte of each encoded value.
constexpr uint8_t kNullTag = static_cast<uint8_t>(Value::Tag::Null);
constexpr uint8_t kInt64Tag = static_cast<uint8_t>(Value::Tag::Int64);
constexpr uint8_t kFloat64Tag = static_cast<uint8_t>(Value::Tag::Float64);
constexpr uint8_t kTextTag = static_cast<uint8_t>(Value::Tag::Text);

// The constant kinds a leaf compares in place: Text, and numbers.
enum class ConstantKind : uint8_t { Text, Number };

// Any other constant, null included, keeps a comparison from being compiled.
std::optional<ConstantKind> constant_kind(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return ConstantKind::Text;
    case Value::Tag::Int64:
    case Value::Tag::Float64: return ConstantKind::Number;
    default: return std::nullopt;
  }
}

// Whether a declared column of `type` is compared in place with constants
// of `kind`.
bool column_takes(ColumnType type, ConstantKind kind) {
  // Numbers mix: an Int64 column accepts 2.5, since leaves compare across the two numeric kinds.
  if (kind == ConstantKind::Text) return type == ColumnType::Text;
  return type == ColumnType::Int64 || type == ColumnType::Float64;
}

// `column op constant` read the other way round.
ast::CmpOp flipped(ast::CmpOp op) {
  // A constant on the left, as in 3 < x, is stored as x > 3.
  switch (op) {
    case ast::CmpOp::Lt: return ast::CmpOp::Gt;
    case ast::CmpOp::LtEq: return ast::CmpOp::GtEq;
    case ast::CmpOp::Gt: return ast::CmpOp::Lt;
    case ast::CmpOp::GtEq: return ast::CmpOp::LtEq;
    case ast::CmpOp::Eq:
    case ast::CmpOp::NotEq: return op;
  }
  return op;
}

// Never Unknown: stored nulls are answered before an ordering exists.
Truth truth_of(ast::CmpOp op, std::strong_ordering o) {
  bool t = false;
  switch (op) {
    case ast::CmpOp::Eq: t = o == 0; break;
    case ast::CmpOp::NotEq: t = o != 0; break;
    case ast::CmpOp::Lt: t = o < 0; break;
    case ast::CmpOp::LtEq: t = o <= 0; break;
    case ast::CmpOp::Gt: t = o > 0; break;
    case ast::CmpOp::GtEq: t = o >= 0; break;
  }
  return t ? Truth::True : Truth::False;
}

// The stored value at `pos` (a plain one whose bytes are all there).
struct Stored {
  uint8_t tag;
  const char* data;  // past the tag
};

// No bounds check: each offset in at must point at a whole value.
Stored stored_at(std::string_view bytes, size_t pos) {
  return Stored{static_cast<uint8_t>(bytes[pos]), bytes.data() + pos + 1};
}

// The stored text, or nothing when it is not UTF-8 (a decode reports that).
std::optional<std::string_view> stored_text(const Stored& s) {
  // ORing every byte finds whether any has its high bit set; only then is is_utf8 run, since pure
  // ASCII is valid UTF-8.
  const std::string_view text(s.data + 4, util::load_le32(s.data));
  // Stored text is almost always ASCII: that is tested a word at a time
  // before the full check.
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) high |= util::load_le64(p + i);
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  if ((high & 0x8080808080808080ULL) != 0 && !util::is_utf8(text)) return std::nullopt;
  return text;
}

int64_t stored_int(const Stored& s) { return static_cast<int64_t>(util::load_le64(s.data)); }

double stored_float(const Stored& s) { return std::bit_cast<double>(util::load_le64(s.data)); }

// The stored number `s` (Int64 or Float64) against the number `c`, as
// `compare_numeric` orders them; nothing for any other stored kind.
std::optional<std::strong_ordering> number_order(const Stored& s, const Value& c) {
  // Requires c to be Int64 or Float64. For a stored float against an integer, compare_int_float
  // gives c against the float and 0 <=> reverses it: stored 2.5 against 3 gives greater, reversed
  // to less.
  const bool c_float = c.tag() == Value::Tag::Float64;
  if (s.tag == kInt64Tag) {
    const int64_t i = stored_int(s);
    return c_float ? values::compare_int_float(i, c.as_float64()) : i <=> c.as_int64();
  }
  if (s.tag == kFloat64Tag) {
    const double f = stored_float(s);
    return c_float ? values::compare_floats(f, c.as_float64())
                   : 0 <=> values::compare_int_float(c.as_int64(), f);
  }
  return std::nullopt;
}

// Plain byte order, no collation.
std::strong_ordering text_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // bytes as unsigned char
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

// Same-kind numbers compare directly; otherwise the stored number, or a default Value for a stored
// null, goes to sort_cmp. Text uses the collation. Invalid UTF-8 and other tags give nothing.
std::optional<std::weak_ordering> stored_sort_cmp(std::string_view bytes, size_t pos, const Value& b,
                                                  collate::Collation collation) {
  const Stored s = stored_at(bytes, pos);
  switch (s.tag) {
    case kNullTag: return values::sort_cmp(Value(), b, collation);
    case kInt64Tag:
      if (b.tag() == Value::Tag::Int64) return stored_int(s) <=> b.as_int64();
      return values::sort_cmp(Value::int64(stored_int(s)), b, collation);
    case kFloat64Tag:
      if (b.tag() == Value::Tag::Float64) return values::compare_floats(stored_float(s), b.as_float64());
      return values::sort_cmp(Value::float64(stored_float(s)), b, collation);
    case kTextTag: {
      const std::optional<std::string_view> text = stored_text(s);
      if (!text) return std::nullopt;
      return values::sort_cmp_text(*text, b, collation);
    }
    default: return std::nullopt;
  }
}

// All or nothing: one rejected conjunct makes the result nothing. Nodes point at constants and IN
// lists inside conjuncts, which must outlive the result. No conjuncts means no roots, and all_true
// is then true.
std::optional<StoredConditions> StoredConditions::make(const schema::TableSchema& schema, uint32_t table_index,
                                                       const std::vector<RExpr>& conjuncts,
                                                       const std::vector<std::string>& slot_names) {
  StoredConditions out;
  for (const RExpr& c : conjuncts) {
    const std::optional<uint32_t> root = out.build(schema, table_index, c, slot_names);
    if (!root) return std::nullopt;
    out.roots_.push_back(*root);
  }
  return out;
}

// Returns the index of expr's node, appended after those of its subexpressions; nodes of a failed
// build stay in nodes_ but no root refers to them.
std::optional<uint32_t> StoredConditions::build(const schema::TableSchema& schema, uint32_t table_index,
                                                const RExpr& expr, const std::vector<std::string>& slot_names) {
  // The slot of a declared column of the table, when its constants (if
  // any) are of a kind compared in place with its declared type.
  auto slot_of = [&](const ColRef& column, std::optional<ConstantKind> constants) -> std::optional<uint32_t> {
    if (column.table != table_index) return std::nullopt;
    const schema::Column* declared = schema.column(column.name);
    if (declared == nullptr) return std::nullopt;
    if (constants && !column_takes(declared->type, *constants)) return std::nullopt;
    // The slot is the column's index in slot_names, also its index into eval's offsets: with
    // slot_names id, name, name is slot 1.
    const auto it = std::find(slot_names.begin(), slot_names.end(), column.name);
    if (it == slot_names.end()) return std::nullopt;
    return static_cast<uint32_t>(it - slot_names.begin());
  };
  Node node;
  switch (expr.kind()) {
    case RExpr::Kind::Compare: {
      const auto& c = std::get<RExpr::Compare>(expr.v);
      const ColRef* column = std::get_if<ColRef>(&c.left.v);
      const RVal::Const* constant = std::get_if<RVal::Const>(&c.right.v);
      node.op = c.op;
      // Failing column-left, constant-right, the reverse is tried with the operator flipped;
      // column against column is never compiled.
      if (column == nullptr || constant == nullptr) {
        column = std::get_if<ColRef>(&c.right.v);
        constant = std::get_if<RVal::Const>(&c.left.v);
        node.op = flipped(c.op);
      }
      if (column == nullptr || constant == nullptr) return std::nullopt;
      const std::optional<ConstantKind> kind = constant_kind(constant->value);
      if (!kind) return std::nullopt;
      const std::optional<uint32_t> slot = slot_of(*column, kind);
      if (!slot) return std::nullopt;
      node.kind = Node::Kind::Compare;
      node.slot = *slot;
      // Only text is read through this pointer; numbers are copied so eval_compare need not reach
      // the Value.
      node.constant = &constant->value;
      node.constant_tag = constant->value.tag();
      if (node.constant_tag == Value::Tag::Int64) node.int_constant = constant->value.as_int64();
      if (node.constant_tag == Value::Tag::Float64) node.float_constant = constant->value.as_float64();
      break;
    }
    case RExpr::Kind::IsNull: {
      // No constant, so a column of any declared type qualifies.
      const auto& c = std::get<RExpr::IsNull>(expr.v);
      const std::optional<uint32_t> slot = slot_of(c.column, std::nullopt);
      if (!slot) return std::nullopt;
      node.kind = Node::Kind::IsNull;
      node.slot = *slot;
      node.negated = c.negated;
      break;
    }
    case RExpr::Kind::InList: {
      const auto& c = std::get<RExpr::InList>(expr.v);
      std::optional<ConstantKind> kind;
      // Non-null elements must share one kind: (1, 2.5, NULL) is Number, (1, 'a') is rejected.
      // Only nulls leaves kind unset, so any column qualifies.
      for (const Value& element : c.list) {
        if (element.is_null()) continue;
        const std::optional<ConstantKind> k = constant_kind(element);
        if (!k || (kind && *kind != *k)) return std::nullopt;
        kind = k;
      }
      const std::optional<uint32_t> slot = slot_of(c.column, kind);
      if (!slot) return std::nullopt;
      node.kind = Node::Kind::In;
      node.slot = *slot;
      node.negated = c.negated;
      node.list = &c.list;
      break;
    }
    case RExpr::Kind::And:
    case RExpr::Kind::Or:
    case RExpr::Kind::Not: {
      // Gathered locally because each recursive build appends its own grandchildren to children_;
      // inserting afterwards keeps this node's children contiguous.
      std::vector<uint32_t> kids;
      if (expr.kind() == RExpr::Kind::Not) {
        const std::optional<uint32_t> kid = build(schema, table_index, *std::get<RExpr::Not>(expr.v).inner, slot_names);
        if (!kid) return std::nullopt;
        kids.push_back(*kid);
        node.kind = Node::Kind::Not;
      } else {
        const std::vector<RExpr>& terms = expr.kind() == RExpr::Kind::And ? std::get<RExpr::And>(expr.v).terms
                                                                          : std::get<RExpr::Or>(expr.v).terms;
        for (const RExpr& term : terms) {
          const std::optional<uint32_t> kid = build(schema, table_index, term, slot_names);
          if (!kid) return std::nullopt;
          kids.push_back(*kid);
        }
        node.kind = expr.kind() == RExpr::Kind::And ? Node::Kind::And : Node::Kind::Or;
      }
      node.first = static_cast<uint32_t>(children_.size());
      node.count = static_cast<uint32_t>(kids.size());
      children_.insert(children_.end(), kids.begin(), kids.end());
      break;
    }
  }
  // Pushed after all its children, so every child index is below its parent's.
  nodes_.push_back(node);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// The default branch is a Text constant, since build takes only Text, Int64 and Float64. A stored
// kind unlike the constant's, or non-UTF-8 text, gives nothing.
inline std::optional<Truth> StoredConditions::eval_compare(const Node& node, std::string_view bytes,
                                                          std::span<const size_t> at) {
  const Stored s = stored_at(bytes, at[node.slot]);
  if (s.tag == kNullTag) return Truth::Unknown;
  std::strong_ordering o = std::strong_ordering::equal;
  switch (node.constant_tag) {
    case Value::Tag::Float64:
      if (s.tag == kFloat64Tag) {
        o = values::compare_floats(stored_float(s), node.float_constant);
      } else if (s.tag == kInt64Tag) {
        o = values::compare_int_float(stored_int(s), node.float_constant);
      } else {
        return std::nullopt;
      }
      break;
    case Value::Tag::Int64:
      if (s.tag == kInt64Tag) {
        o = stored_int(s) <=> node.int_constant;
      } else if (s.tag == kFloat64Tag) {
        o = 0 <=> values::compare_int_float(node.int_constant, stored_float(s));
      } else {
        return std::nullopt;
      }
      break;
    default: {
      if (s.tag != kTextTag) return std::nullopt;
      const std::optional<std::string_view> text = stored_text(s);
      if (!text) return std::nullopt;
      o = text_order(*text, node.constant->as_text());
      break;
    }
  }
  return truth_of(node.op, o);
}

std::optional<Truth> StoredConditions::eval(uint32_t i, std::string_view bytes, std::span<const size_t> at) const {
  const Node& node = nodes_[i];
  switch (node.kind) {
    case Node::Kind::Compare: return eval_compare(node, bytes, at);
    case Node::Kind::IsNull: {
      // Reads only the tag byte, so IS NULL is never Unknown.
      const bool is_null = static_cast<uint8_t>(bytes[at[node.slot]]) == kNullTag;
      return (is_null != node.negated) ? Truth::True : Truth::False;
    }
    case Node::Kind::In: {
      // Follows SQL: 1 IN (1, NULL) is True, 5 IN (1, NULL) is Unknown whether negated or not, 5
      // NOT IN (1, 2) is True.
      const Stored s = stored_at(bytes, at[node.slot]);
      if (s.tag == kNullTag) return Truth::Unknown;
      std::optional<std::string_view> text;
      if (s.tag == kTextTag) {
        text = stored_text(s);
        if (!text) return std::nullopt;
      } else if (s.tag != kInt64Tag && s.tag != kFloat64Tag) {
        return std::nullopt;
      }
      bool saw_null = false;
      for (const Value& element : *node.list) {
        if (element.is_null()) {
          saw_null = true;
          continue;
        }
        // A stored kind other than the list's is compared by the decoded
        // evaluation (which may find it incomparable).
        if (text.has_value() != (element.tag() == Value::Tag::Text)) return std::nullopt;
        bool match;
        if (text) {
          match = *text == element.as_text();
        } else {
          // s is Int64 or Float64 here and element a number, so number_order always gives an
          // ordering.
          match = *number_order(s, element) == 0;
        }
        if (match) return node.negated ? Truth::False : Truth::True;
      }
      if (saw_null) return Truth::Unknown;
      return node.negated ? Truth::True : Truth::False;
    }
    case Node::Kind::And:
    case Node::Kind::Or: {
      // And stops at the first False, Or at the first True; an Unknown is remembered. A child
      // judged nothing makes the node nothing even if a later child would decide it. And(Unknown,
      // False) is False.
      const bool is_and = node.kind == Node::Kind::And;
      bool unknown = false;
      for (uint32_t k = 0; k < node.count; ++k) {
        const std::optional<Truth> t = eval(children_[node.first + k], bytes, at);
        if (!t) return std::nullopt;
        if (*t == (is_and ? Truth::False : Truth::True)) return *t;
        if (*t == Truth::Unknown) unknown = true;
      }
      if (unknown) return Truth::Unknown;
      return is_and ? Truth::True : Truth::False;
    }
    case Node::Kind::Not: {
      // True and False swap; Unknown and nothing pass through.
      const std::optional<Truth> t = eval(children_[node.first], bytes, at);
      if (!t || *t == Truth::Unknown) return t;
      return *t == Truth::True ? Truth::False : Truth::True;
    }
  }
  return std::nullopt;
}

// A row passes only when every root is True; False or Unknown rejects it at once. Compare roots
// skip eval's dispatch.
std::optional<bool> StoredConditions::all_true(std::string_view bytes, std::span<const size_t> at) const {
  for (const uint32_t root : roots_) {
    const Node& node = nodes_[root];
    const std::optional<Truth> t =
        node.kind == Node::Kind::Compare ? eval_compare(node, bytes, at) : eval(root, bytes, at);
    if (!t) return std::nullopt;
    if (*t != Truth::True) return false;
  }
  return true;
}

}  // namespace vorlakdb::sql::exec
