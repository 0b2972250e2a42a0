/*
 * Evaluates resolved conditions against joined rows and extracts output values. A row is a view of
 * record pointers indexed by table index; `ctx_col_value` reads a column from it, or, when a
 * GroupContext is given, from the group's keys instead, while `rval_value` also serves constants
 * and aggregate slots. `eval_ctx` applies three-valued logic over an `RExpr`, and `eval_all` keeps
 * a row only when every conjunct is True. `project_row_hinted` does what `project_row` does, but
 * remembers record positions across rows so that most lookups skip the search.
 */
#include "sql/rows.h"

#include <compare>
#include <string>

#include "sql/compare.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb::sql::exec {

namespace {

// The one Null returned by reference for absent values, so callers never hold a reference to a
// temporary.
const Value kNull;

// An unordered result is false for every operator; callers throw before reaching that case.
bool compare_truth(ast::CmpOp op, std::partial_ordering o) {
  switch (op) {
    case ast::CmpOp::Eq: return o == 0;
    case ast::CmpOp::NotEq: return o != 0;
    case ast::CmpOp::Lt: return o < 0;
    case ast::CmpOp::LtEq: return o <= 0;
    case ast::CmpOp::Gt: return o > 0;
    case ast::CmpOp::GtEq: return o >= 0;
  }
  return false;
}

Truth eval_compare(RowView row, const RExpr::Compare& c, const GroupContext* group) {
  const Value& left = rval_value(row, c.left, group);
  const Value& right = rval_value(row, c.right, group);
  // A Null on either side makes the result Unknown, before the types are examined.
  if (left.is_null() || right.is_null()) return Truth::Unknown;
  // Two JSON values are compared by equality alone; ordering operators on JSON go to `cmp_vals`.
  if ((c.op == ast::CmpOp::Eq || c.op == ast::CmpOp::NotEq) &&
      left.tag() == Value::Tag::Json && right.tag() == Value::Tag::Json) {
    const bool equal = left.as_json() == right.as_json();
    return (equal == (c.op == ast::CmpOp::Eq)) ? Truth::True : Truth::False;
  }
  const std::partial_ordering o = values::cmp_vals(left, right);
  // Values `cmp_vals` cannot order throw instead of giving Unknown.
  if (o == std::partial_ordering::unordered) throw values::not_comparable(left, right);
  return compare_truth(c.op, o) ? Truth::True : Truth::False;
}

Truth eval_in(RowView row, const RExpr::InList& in, const GroupContext* group) {
  const Value& v = ctx_col_value(row, in.column, group);
  if (v.is_null()) return Truth::Unknown;
  // Example: 3 IN (1, NULL) is Unknown, 1 IN (1, NULL) is True, and 3 NOT IN (1, NULL) is also
  // Unknown.
  bool saw_null = false;
  for (const Value& element : in.list) {
    if (element.is_null()) {
      saw_null = true;
      continue;
    }
    bool match;
    if (v.tag() == Value::Tag::Json && element.tag() == Value::Tag::Json) {
      match = v.as_json() == element.as_json();
    } else {
      const std::partial_ordering o = values::cmp_vals(v, element);
      if (o == std::partial_ordering::unordered) throw values::not_comparable(v, element);
      match = o == 0;
    }
    if (match) return in.negated ? Truth::False : Truth::True;
  }
  if (saw_null) return Truth::Unknown;
  return in.negated ? Truth::True : Truth::False;
}

}  // namespace

const Value& null_value() { return kNull; }

const Value& ctx_col_value(RowView row, const ColRef& column, const GroupContext* group) {
  if (group != nullptr) {
    // In a group context only the GROUP BY keys are visible, matched by equal ColRef; any other
    // column reads as Null.
    if (group->keys != nullptr) {
      for (const auto& [ref, value] : *group->keys) {
        if (ref == column) return value;
      }
    }
    return kNull;
  }
  // A table index past the row, a null record pointer (the NULL-extended side of an outer join) or
  // a record without the column all read as Null.
  if (column.table >= row.size() || row[column.table] == nullptr) return kNull;
  const db::Record& record = *row[column.table];
  auto it = record.find(column.name);
  return it == record.end() ? kNull : it->second;
}

const Value& rval_value(RowView row, const RVal& leaf, const GroupContext* group) {
  // The indexes follow the RVal variant order: ColRef, Const, Agg.
  switch (leaf.v.index()) {
    case 0: return ctx_col_value(row, std::get<ColRef>(leaf.v), group);
    case 1: return std::get<RVal::Const>(leaf.v).value;
    default: {
      const uint32_t slot = std::get<RVal::Agg>(leaf.v).slot;
      // Outside a group, or with a slot past the aggregate values, the leaf reads as Null.
      if (group == nullptr || group->aggregates == nullptr || slot >= group->aggregates->size()) {
        return kNull;
      }
      return (*group->aggregates)[slot];
    }
  }
}

Truth eval_ctx(RowView row, const RExpr& expr, const GroupContext* group) {
  switch (expr.kind()) {
    case RExpr::Kind::Compare: return eval_compare(row, std::get<RExpr::Compare>(expr.v), group);
    case RExpr::Kind::IsNull: {
      const auto& c = std::get<RExpr::IsNull>(expr.v);
      const bool is_null = ctx_col_value(row, c.column, group).is_null();
      return (is_null != c.negated) ? Truth::True : Truth::False;
    }
    case RExpr::Kind::InList: return eval_in(row, std::get<RExpr::InList>(expr.v), group);
    case RExpr::Kind::And: {
      // ((t0 AND t1) AND t2) ...: a False stops the chain at once.
      bool unknown = false;
      for (const RExpr& term : std::get<RExpr::And>(expr.v).terms) {
        const Truth t = eval_ctx(row, term, group);
        // False outranks Unknown: Unknown AND False is False.
        if (t == Truth::False) return Truth::False;
        if (t == Truth::Unknown) unknown = true;
      }
      return unknown ? Truth::Unknown : Truth::True;
    }
    case RExpr::Kind::Or: {
      bool unknown = false;
      for (const RExpr& term : std::get<RExpr::Or>(expr.v).terms) {
        const Truth t = eval_ctx(row, term, group);
        // True outranks Unknown: Unknown OR True is True.
        if (t == Truth::True) return Truth::True;
        if (t == Truth::Unknown) unknown = true;
      }
      return unknown ? Truth::Unknown : Truth::False;
    }
    case RExpr::Kind::Not: {
      const Truth t = eval_ctx(row, *std::get<RExpr::Not>(expr.v).inner, group);
      // NOT Unknown stays Unknown.
      if (t == Truth::Unknown) return Truth::Unknown;
      return t == Truth::True ? Truth::False : Truth::True;
    }
  }
  return Truth::Unknown;
}

bool eval_all(RowView row, const std::vector<RExpr>& conjuncts) {
  for (const RExpr& c : conjuncts) {
    // Unknown rejects the row just as False does.
    if (eval_ctx(row, c, nullptr) != Truth::True) return false;
  }
  return true;
}

std::vector<Value> project_row(RowView row, const std::vector<ColRef>& sources) {
  std::vector<Value> out;
  out.reserve(sources.size());
  for (const ColRef& source : sources) out.push_back(ctx_col_value(row, source, nullptr));
  return out;
}

std::vector<Value> project_row_hinted(RowView row, const std::vector<ColRef>& sources,
                                      std::vector<uint32_t>& hints) {
  // New hint slots start at 0 and existing ones are kept, so one vector can serve every row of a
  // query.
  hints.resize(sources.size(), 0);
  std::vector<Value> out;
  out.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const ColRef& source = sources[i];
    if (source.table >= row.size() || row[source.table] == nullptr) {
      out.push_back(kNull);
      continue;
    }
    const db::Record& record = *row[source.table];
    // The hint is an offset into the record; when the entry there has the wanted name, the search
    // is skipped.
    if (hints[i] < record.size()) {
      const db::Record::value_type& entry = *(record.begin() + hints[i]);
      if (util::equal_bytes(entry.first, source.name)) {
        out.push_back(entry.second);
        continue;
      }
    }
    auto it = record.find(source.name);
    if (it == record.end()) {
      out.push_back(kNull);
      continue;
    }
    // Remembers where the column was found, for the next row.
    hints[i] = static_cast<uint32_t>(it - record.begin());
    out.push_back(it->second);
  }
  return out;
}

}  // namespace vorlakdb::sql::exec
