/*
 * Converts records, SQL parameters, statement results and search hits to and from JSON, building
 * each form from the single-value conversions `value::value_to_json` and `value::json_to_value`.
 * The readers walk a parsed `Json` tree and either throw InvalidArgument or return nothing when
 * they meet a shape they do not accept. The tree writers return `Json` values for the caller to
 * serialize. The append writers put compact text straight into a caller's string, so records and
 * search hits are written without building a tree first. All three hit writers share one template,
 * which differs only in where the score member goes so that each hit's keys stay in sorted order.
 */
#include "capi/json_forms.h"

#include <cmath>
#include <string>
#include <utility>

#include "jsonio/float_text.h"
#include "util/error.h"
#include "value/json_form.h"

namespace vorlakdb::capi {

using jsonio::Json;

namespace {

// Identity numbers go through `Value::int64`, so they get the same JSON form as any int64 column
// value.
Json int64_to_json(int64_t v) { return value::value_to_json(Value::int64(v)); }

}  // namespace

Json texts_to_json(const std::vector<std::string>& texts) {
  jsonio::JsonArray out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(Json::string(text));
  return Json::array(std::move(out));
}

Json record_to_json(const db::Record& record) {
  jsonio::JsonObject members;
  members.reserve(record.size());
  // A record is ordered by name in byte order, as JSON objects are.
  for (const auto& [name, v] : record) members.emplace_back(name, value::value_to_json(v));
  return Json::object(std::move(members));
}

// The members are handed to `append_in_order` in the object's own order. By the comment on
// `record_to_json`, that is byte order of names, the same order a record keeps.
db::Record json_to_record(const Json& json) {
  if (!json.is_object()) throw Error::invalid_argument("record must be a JSON object");
  db::Record record;
  record.reserve(json.as_object().size());
  for (const auto& [name, member] : json.as_object()) {
    record.append_in_order({name, value::json_to_value(member)});
  }
  return record;
}

std::optional<sql::exec::SqlParams> json_to_params(const Json& json) {
  using sql::exec::SqlParams;
  switch (json.kind()) {
    // Null means no parameters at all. This differs from an empty array, which gives an empty
    // positional list.
    case Json::Kind::Null:
      return std::nullopt;
    case Json::Kind::Array: {
      SqlParams::Positional values;
      values.reserve(json.as_array().size());
      for (const Json& element : json.as_array()) values.push_back(value::json_to_value(element));
      return SqlParams::positional(std::move(values));
    }
    case Json::Kind::Object: {
      SqlParams::Named values;
      for (const auto& [name, member] : json.as_object()) {
        values.emplace(name, value::json_to_value(member));
      }
      return SqlParams::named(std::move(values));
    }
    default:
      throw Error::invalid_argument("SQL parameters must be a JSON array, object, or null");
  }
}

Json output_to_json(const sql::exec::QueryOutput& output) {
  using Q = sql::exec::QueryOutput;
  return std::visit(
      [](const auto& o) -> Json {
        using T = std::decay_t<decltype(o)>;
        // Each row becomes an array of cells in column order. For example, columns a and b with
        // one row (1, "x") give {"columns":["a","b"],"rows":[[1,"x"]]}.
        if constexpr (std::is_same_v<T, Q::Rows>) {
          jsonio::JsonArray rows;
          rows.reserve(o.rows.size());
          for (const std::vector<Value>& row : o.rows) {
            jsonio::JsonArray cells;
            cells.reserve(row.size());
            for (const Value& v : row) cells.push_back(value::value_to_json(v));
            rows.push_back(Json::array(std::move(cells)));
          }
          return Json::object({{"columns", texts_to_json(o.columns)}, {"rows", Json::array(std::move(rows))}});
        } else if constexpr (std::is_same_v<T, Q::Inserted>) {
          return Json::object({{"inserted", texts_to_json(o.ids)}});
        } else if constexpr (std::is_same_v<T, Q::InsertedWithIdentity>) {
          jsonio::JsonArray values;
          values.reserve(o.identity.values.size());
          for (int64_t v : o.identity.values) values.push_back(int64_to_json(v));
          // lastrowid is the first identity value, or JSON null when none was produced. For
          // example, values [7,8] give "lastrowid":7.
          Json lastrowid = o.identity.values.empty() ? Json() : int64_to_json(o.identity.values.front());
          return Json::object(
              {{"identity", Json::object({{"column", Json::string(o.identity.column)},
                                          {"values", Json::array(std::move(values))}})},
               {"inserted", texts_to_json(o.ids)},
               {"lastrowid", std::move(lastrowid)}});
        } else if constexpr (std::is_same_v<T, Q::Affected>) {
          // The count is written as an unsigned JSON integer.
          return Json::object({{"affected", Json::uint(o.count)}});
        } else {
          // Every other output alternative is reported as {"ok":true}.
          return Json::object({{"ok", Json(true)}});
        }
      },
      output.v);
}

std::optional<db::SearchFilter> filter_from_json(const Json& params) {
  const Json* filter = params.find("filter");
  // A missing filter and a filter that is not an object are both treated as no filter, not as an
  // error.
  if (filter == nullptr || !filter->is_object()) return std::nullopt;
  db::SearchFilter out;
  for (const auto& [name, member] : filter->as_object()) out.emplace(name, value::json_to_value(member));
  return out;
}

void append_record_json(std::string& out, const db::Record& record) {
  out += '{';
  bool first = true;
  // A record is ordered by name in byte order, as JSON objects are.
  for (const auto& [name, v] : record) {
    // A comma goes before every member except the first, so an empty record gives {}.
    if (!first) out += ',';
    first = false;
    jsonio::append_quoted(out, name);
    out += ':';
    value::append_value_json(out, v);
  }
  out += '}';
}

namespace {

void append_score(std::string& out, float score) {
  // JSON has no token for NaN or infinity, so those scores are written as null. A finite score is
  // written as its float value widened.
  if (std::isfinite(score)) {
    jsonio::append_widened_float(out, score);
  } else {
    out += "null";
  }
}

// {"hits":[...]} with each hit's members in key order: "distance" before
// "id", "score" after "record".
template <typename Hit>
void append_scored_hits(std::string& out, const std::vector<Hit>& hits, bool distance) {
  out += "{\"hits\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    if (i != 0) out += ',';
    // The distance flag picks the vector layout. There "distance" sorts before "id", while "score"
    // sorts after "record".
    if (distance) {
      out += "{\"distance\":";
      append_score(out, hit.score);
      out += ",\"id\":";
    } else {
      out += "{\"id\":";
    }
    jsonio::append_quoted(out, hit.id);
    out += ",\"record\":";
    append_record_json(out, hit.record);
    if (!distance) {
      out += ",\"score\":";
      append_score(out, hit.score);
    }
    out += '}';
  }
  out += "]}";
}

}  // namespace

void append_text_hits(std::string& out, const std::vector<db::TextHit>& hits) {
  // Text hits carry a score, written after the record.
  append_scored_hits(out, hits, false);
}

void append_vector_hits(std::string& out, const std::vector<db::HybridHit>& hits) {
  // Vector hits carry their score under the name "distance", written first.
  append_scored_hits(out, hits, true);
}

void append_hybrid_hits(std::string& out, const std::vector<db::HybridHit>& hits) {
  // Hybrid hits use the same layout as text hits.
  append_scored_hits(out, hits, false);
}

std::optional<std::vector<float>> json_to_float_vector(const jsonio::JsonArray& elements) {
  // This is the largest finite float32 value. Checking against it keeps the cast below from
  // producing infinity.
  constexpr double kMaxFloat = 3.4028234663852886e38;
  std::vector<float> out;
  out.reserve(elements.size());
  for (const Json& element : elements) {
    // A single non-number element, for example a string, gives nothing for the whole vector.
    if (!element.is_number()) return std::nullopt;
    const double d = element.to_double();
    // For example, 1e39 is rejected. 1e-50 passes and rounds to zero as a float32.
    if (!std::isfinite(d) || std::fabs(d) > kMaxFloat) return std::nullopt;
    out.push_back(static_cast<float>(d));
  }
  return out;
}

}  // namespace vorlakdb::capi
