// EXPLAIN: the plan of a SELECT as indented text lines.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/aggregate_plan.h"
#include "sql/bind.h"
#include "sql/planner.h"
#include "util/error.h"

namespace vorlakdb::sql::exec::planner {

namespace {

// The lines being built, each one Text row.
class PlanBuilder {
 public:
  // Indents two spaces per level and stores the line as a one-value Text row; for example, depth 2
  // and "filter: x" give "    filter: x".
  void line(size_t depth, std::string_view text) {
    std::string row(2 * depth, ' ');
    row += text;
    rows_.push_back({Value::text(std::move(row))});
  }

  // Rvalue-qualified so that the rows can only be moved out, as explain_select does once rendering
  // is over.
  std::vector<std::vector<Value>> take() && { return std::move(rows_); }

 private:
  std::vector<std::vector<Value>> rows_;
};

// What EXPLAIN needs of the query while it renders.
struct ExplainContext {
  const ast::SelectStmt& select;
  const ResolvedQuery& query;
  // Display names of the aggregates, indexed by slot; explain_rval falls back to "agg#N" for a
  // slot past the end.
  std::vector<std::string> agg_names;
  // Set just before the join tree is rendered: two tables and no aggregate.
  bool streamed = false;
  PlanBuilder plan;
};

std::string explain_col(const std::vector<TableCtx>& tables, const ColRef& col) {
  return tables[col.table].label + "." + col.name;
}

// An aggregate slot is read as an index into agg_names; for example, slot 3 with two names renders
// "agg#3".
std::string explain_rval(const ExplainContext& cx, const RVal& v) {
  if (const auto* col = std::get_if<ColRef>(&v.v)) return explain_col(cx.query.tables, *col);
  if (const auto* c = std::get_if<RVal::Const>(&v.v)) return explain_value(c->value);
  const uint32_t slot = std::get<RVal::Agg>(v.v).slot;
  if (slot < cx.agg_names.size()) return cx.agg_names[slot];
  return "agg#" + std::to_string(slot);
}

std::string explain_expr(const ExplainContext& cx, const RExpr& e) {
  switch (e.kind()) {
    case RExpr::Kind::Compare: {
      const auto& c = std::get<RExpr::Compare>(e.v);
      return explain_rval(cx, c.left) + " " + ast::cmp_op_text(c.op) + " " + explain_rval(cx, c.right);
    }
    case RExpr::Kind::IsNull: {
      const auto& c = std::get<RExpr::IsNull>(e.v);
      return explain_col(cx.query.tables, c.column) + (c.negated ? " IS NOT NULL" : " IS NULL");
    }
    case RExpr::Kind::InList: {
      const auto& c = std::get<RExpr::InList>(e.v);
      std::string out = explain_col(cx.query.tables, c.column) + (c.negated ? " NOT IN (" : " IN (");
      for (size_t i = 0; i < c.list.size(); ++i) {
        if (i > 0) out += ", ";
        out += explain_value(c.list[i]);
      }
      return out + ")";
    }
    case RExpr::Kind::And:
    case RExpr::Kind::Or: {
      // A flat chain stands for the left-nested tree ((t0 op t1) op t2) ...
      const bool is_and = e.kind() == RExpr::Kind::And;
      const std::vector<RExpr>& terms =
          is_and ? std::get<RExpr::And>(e.v).terms : std::get<RExpr::Or>(e.v).terms;
      const char* op = is_and ? " AND " : " OR ";
      // Opens one parenthesis per operator up front and closes one after each later term, so terms
      // a, b, c under AND render "((a AND b) AND c)".
      std::string out(terms.size() - 1, '(');
      out += explain_expr(cx, terms[0]);
      for (size_t i = 1; i < terms.size(); ++i) {
        out += op;
        out += explain_expr(cx, terms[i]);
        out += ")";
      }
      return out;
    }
    // The inner expression is not wrapped, so its own parentheses (from And/Or) are what group it.
    case RExpr::Kind::Not: return "NOT " + explain_expr(cx, *std::get<RExpr::Not>(e.v).inner);
  }
  return "";
}

// `skip` is the position of the conjunct the access path already consumed, which is not repeated
// as a filter line.
void filters(ExplainContext& cx, size_t depth, const std::vector<RExpr>& conjuncts,
             std::optional<size_t> skip = std::nullopt) {
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    if (skip && *skip == i) continue;
    cx.plan.line(depth, "filter: " + explain_expr(cx, conjuncts[i]));
  }
}

void explain_access(ExplainContext& cx, size_t depth, uint32_t k) {
  const TableCtx& table = cx.query.tables[k];
  const std::vector<RExpr>& conjuncts = cx.query.table_filters[k];
  // The driver is chosen from this table's own filters, so EXPLAIN shows the same access path
  // choice as the one computed here for table k.
  const AccessPath path = table_driver_at(table, k, conjuncts);
  switch (path.driver.kind()) {
    case TableDriver::Kind::NoAccess:
      cx.plan.line(depth, "NO ACCESS " + table.label + "  (equality on NULL matches no row)");
      // Returns before the filter lines: no row is read, so nothing is filtered.
      return;
    case TableDriver::Kind::PointLookup:
      cx.plan.line(depth, "POINT LOOKUP " + table.label + ".id = '" +
                              std::get<TableDriver::PointLookup>(path.driver.v).id + "'");
      break;
    case TableDriver::Kind::Lookup: {
      const auto& lookup = std::get<TableDriver::Lookup>(path.driver.v);
      // An equality without an index on its column is still shown as a scan, with the equality
      // noted.
      if (index_on(table.schema, lookup.column) != nullptr) {
        cx.plan.line(depth, "INDEX LOOKUP " + table.label + "." + lookup.column + " = " +
                                explain_value(lookup.value));
      } else {
        cx.plan.line(depth, "SCAN " + table.label + "  (equality " + lookup.column + " = " +
                                explain_value(lookup.value) + ", no index)");
      }
      break;
    }
    case TableDriver::Kind::Scan: cx.plan.line(depth, "SCAN " + table.label); break;
  }
  // Filter lines sit one level below their access line.
  filters(cx, depth + 1, conjuncts, path.consumed);
}

const char* join_kind_text(ast::JoinKind kind) {
  switch (kind) {
    case ast::JoinKind::Inner: return "INNER";
    case ast::JoinKind::Left: return "LEFT";
    case ast::JoinKind::Right: return "RIGHT";
  }
  return "?";
}

// `k` is the table added by join k-1, and table 0 is the first listed; the outermost JOIN is
// written first and its earlier tables nest below it, so for three tables the lines run JOIN(2),
// JOIN(1), access of table 0, probe of 1, probe of 2.
void explain_join_tree(ExplainContext& cx, size_t depth, uint32_t k) {
  if (k == 0) {
    explain_access(cx, depth, 0);
    return;
  }
  const std::vector<TableCtx>& tables = cx.query.tables;
  const ast::Join& join = cx.select.joins[k - 1];
  ColRef left = resolve_col(tables, join.left);
  ColRef right = resolve_col(tables, join.right);
  ColRef added;
  ColRef earlier;
  // Whichever side of ON names table k becomes the added column; the other must name a table
  // listed before it, or the Sql error is thrown.
  if (left.table == k && right.table < k) {
    added = std::move(left);
    earlier = std::move(right);
  } else if (right.table == k && left.table < k) {
    added = std::move(right);
    earlier = std::move(left);
  } else {
    throw Error::with_text(ErrorKind::Sql,
                           "ON must join the new table with a previously listed table");
  }
  const TableCtx& table = tables[k];
  const bool implicit = is_implicit_id(table.schema, added.name);
  // A RIGHT join is always shown as a grace hash join; otherwise the nested loop needs the added
  // column to be the implicit id or to have an index.
  const bool nested_loop = join.kind != ast::JoinKind::Right &&
                           (implicit || index_on(table.schema, added.name) != nullptr);
  cx.plan.line(depth, std::string("JOIN ") + join_kind_text(join.kind) + " (" +
                          (nested_loop ? "index nested-loop" : "grace hash join") + ")");
  cx.plan.line(depth + 1, "on: " + explain_col(tables, earlier) + " = " + explain_col(tables, added));
  if (cx.streamed && nested_loop) cx.plan.line(depth + 1, "streamed: no joined rows are materialized");
  // The earlier tables are rendered before the inner side's line, so the probe or access of table
  // k follows them at the same depth.
  explain_join_tree(cx, depth + 1, k - 1);
  if (nested_loop) {
    if (implicit) {
      cx.plan.line(depth + 1, "POINT LOOKUP " + table.label + ".id = " + explain_col(tables, earlier));
    } else {
      cx.plan.line(depth + 1,
                   "INDEX PROBE " + explain_col(tables, added) + " = " + explain_col(tables, earlier));
    }
    // Under a probe none of table k's filters is consumed, so all are listed.
    filters(cx, depth + 2, cx.query.table_filters[k]);
  } else {
    explain_access(cx, depth + 1, k);
  }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for example, "é", two bytes,
// counts as 1.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The bytes of the first `chars` characters of `s`.
std::string_view utf8_prefix(std::string_view s, size_t chars) {
  size_t seen = 0;
  // Stops at the lead byte of character number `chars`, so a multi-byte character is never cut; a
  // shorter string is returned whole.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// The shortest decimal that reads back as `d` (finite), written out
// without an exponent: 1e23 as 1 and 23 zeros, 1e-7 as 0.0000001.
std::string plain_decimal(double d) {
  // 32 bytes hold any shortest scientific form of a double: at most 17 digits, a sign, a point and
  // the exponent.
  char buf[32];
  // Scientific format without a precision gives the shortest round-trip digits; for example,
  // 1234.5 gives "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  // Keeps only the digits, dropping the sign and the point: "1.2345" becomes "12345".
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::string_view exp_text = sci.substr(e + 1);
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  // The decimal point stands after `point` digits.
  const long point = static_cast<long>(exp) + 1;
  std::string out = sci[0] == '-' ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string explain_value(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Bool: return value.as_bool() ? "true" : "false";
    case Value::Tag::Int64: return std::to_string(value.as_int64());
    case Value::Tag::Float64: {
      const double d = value.as_float64();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return plain_decimal(d);
    }
    case Value::Tag::Text: {
      const std::string& t = value.as_text();
      // Counts characters, not bytes, so the 32-character limit and the cut at utf8_prefix agree
      // for multi-byte text.
      if (utf8_chars(t) <= 32) return "'" + t + "'";
      return "'" + std::string(utf8_prefix(t, 32)) + "...'";
    }
    case Value::Tag::Blob: return "blob[" + std::to_string(value.as_blob().size()) + " bytes]";
    case Value::Tag::Timestamp: return "timestamp(" + std::to_string(value.as_timestamp()) + ")";
    case Value::Tag::Json: return "json";
    case Value::Tag::Vector: return "vector[" + std::to_string(value.as_vector().size()) + "]";
    case Value::Tag::Date: return "date(" + std::to_string(value.as_date()) + ")";
    case Value::Tag::Time: return "time(" + std::to_string(value.as_time()) + ")";
  }
  return "";
}

// Lines nest outermost first: LIMIT, SORT with its spill note, GROUP BY or AGGREGATE with
// aggregates and having, the remaining filters, then the join tree. Each present section pushes
// what follows one level deeper, except that the sort note and the aggregate line share a level.
QueryOutput explain_select(const db::Db& db, const ast::SelectStmt& select) {
  const ResolvedQuery query = resolve_query(db, select);
  ExplainContext cx{select, query, {}, false, {}};

  std::vector<std::string> sort_texts;
  if (!query.is_aggregate) {
    projection_plan(query.tables, select.items);
    for (const ast::OrderKey& key : select.order_by) {
      // Outside aggregation a sort key is written as table.column.
      sort_texts.push_back(explain_col(query.tables, resolve_col(query.tables, key.column)));
    }
  }
  std::optional<AggregatePlan> plan;
  if (query.is_aggregate) {
    plan = aggregate_plan(query.tables, select);
    aggregate_order_positions(select.order_by, plan->columns);
    for (const AggSpec& spec : plan->aggregates) {
      std::string name = agg_func_lower_name(spec.func);
      // For example, sum over t.x gives "sum(t.x)", and a spec without an argument gives
      // "count(*)" style text.
      name += spec.arg ? "(" + explain_col(query.tables, *spec.arg) + ")" : "(*)";
      cx.agg_names.push_back(std::move(name));
    }
    // In an aggregate query the sort keys are written by bare column name.
    for (const ast::OrderKey& key : select.order_by) sort_texts.push_back(key.column.name);
  }

  size_t depth = 0;
  if (select.limit) {
    std::string text = "LIMIT " + std::to_string(*limit_to_usize(select.limit));
    // OFFSET is written only as part of the LIMIT line.
    if (select.offset) text += " OFFSET " + std::to_string(*limit_to_usize(select.offset));
    cx.plan.line(depth, text);
    depth = 1;
  }
  if (!select.order_by.empty()) {
    std::string text = "SORT ";
    for (size_t i = 0; i < select.order_by.size(); ++i) {
      const ast::OrderKey& key = select.order_by[i];
      if (i > 0) text += ", ";
      text += sort_texts[i];
      text += key.descending ? " DESC" : " ASC";
      // Only the Binary collation is named; keys with any other collation show no COLLATE.
      if (key.collation == collate::Collation::Binary) text += " COLLATE binary";
    }
    cx.plan.line(depth, text);
    ++depth;
    cx.plan.line(depth, "external merge sort, spills to disk over the query budget");
  }
  if (plan) {
    if (plan->group_keys.empty()) {
      cx.plan.line(depth, "AGGREGATE (single group)");
    } else {
      std::string text = "GROUP BY ";
      for (size_t i = 0; i < plan->group_keys.size(); ++i) {
        if (i > 0) text += ", ";
        text += explain_col(query.tables, plan->group_keys[i]);
      }
      cx.plan.line(depth, text);
    }
    ++depth;
    if (!cx.agg_names.empty()) {
      std::string text = "aggregates: ";
      for (size_t i = 0; i < cx.agg_names.size(); ++i) {
        if (i > 0) text += ", ";
        text += cx.agg_names[i];
      }
      cx.plan.line(depth, text);
    }
    if (plan->having) cx.plan.line(depth, "having: " + explain_expr(cx, *plan->having));
  }
  // Conditions not attached to one table are listed above the join tree.
  filters(cx, depth, query.other_filters);
  cx.streamed = query.tables.size() == 2 && !query.is_aggregate;
  // The tree is rooted at the last table added; with no joins this is just the access of table 0.
  explain_join_tree(cx, depth, static_cast<uint32_t>(select.joins.size()));
  // The result has one column, "plan", with one row per line.
  return QueryOutput{QueryOutput::Rows{{"plan"}, std::move(cx.plan).take()}};
}

}  // namespace vorlakdb::sql::exec::planner
