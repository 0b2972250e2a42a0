// The JSON forms of what the C interface passes besides single values:
// records, SQL parameters and statement results. A single value's form is
// `value::value_to_json` / `value::json_to_value` (value/json_form.h); every
// form here is built from it, so there is one place for each rule.
//
//   record      {"<field>": value, ...}, "id" included
//   parameters  [value, ...] (positional), {"<name>": value, ...} (named) or
//               null (none)
//   result      {"columns":[...],"rows":[[...]]} | {"inserted":[...]} |
//               {"identity":{"column":c,"values":[...]},"inserted":[...],
//               "lastrowid":v|null} | {"affected":n} | {"ok":true}
//
// Readers throw InvalidArgument; writers cannot fail.
#ifndef VORLAKDB_CAPI_JSON_FORMS_H_
#define VORLAKDB_CAPI_JSON_FORMS_H_

#include <optional>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "jsonio/json.h"
#include "sql/bind.h"
#include "sql/query_output.h"

namespace vorlakdb::capi {

// A JSON array of the texts, in their order.
jsonio::Json texts_to_json(const std::vector<std::string>& texts);

// One member per field, in name order.
jsonio::Json record_to_json(const db::Record& record);

// "record must be a JSON object" for anything but an object; otherwise the
// first member (in key order) that fails to convert ends it with the value
// reader's error unchanged.
db::Record json_to_record(const jsonio::Json& json);

// Nothing for null, the positional list for an array, the named map for an
// object; "SQL parameters must be a JSON array, object, or null" otherwise.
// The first element or member that fails ends it with its error unchanged.
std::optional<sql::exec::SqlParams> json_to_params(const jsonio::Json& json);

jsonio::Json output_to_json(const sql::exec::QueryOutput& output);

// The equality filter of a search request `params`: nothing when `params`
// is not an object or its "filter" member is absent or not an object;
// otherwise each member, in key order, read as a value (the first failure
// thrown unchanged). An empty object gives an empty filter.
std::optional<db::SearchFilter> filter_from_json(const jsonio::Json& params);

// The search results, appended to `out` as compact JSON text, in hit
// order; a score or distance that is not finite is written as null:
//   text, hybrid  {"hits":[{"id":..,"record":{..},"score":x|null}, ...]}
//   vector        {"hits":[{"distance":x|null,"id":..,"record":{..}}, ...]}
// Written straight from the hits, without a JSON tree: a vector result
// carries every record's vector.
void append_text_hits(std::string& out, const std::vector<db::TextHit>& hits);
void append_vector_hits(std::string& out, const std::vector<db::HybridHit>& hits);
void append_hybrid_hits(std::string& out, const std::vector<db::HybridHit>& hits);

// The compact text of `record_to_json(record)`, appended to `out`.
void append_record_json(std::string& out, const db::Record& record);

// The elements of a JSON array as float32 values: each must be a number
// whose double value is finite and within the float32 range, and is rounded
// to the nearest float32. Nothing when an element does not qualify.
std::optional<std::vector<float>> json_to_float_vector(const jsonio::JsonArray& elements);

}  // namespace vorlakdb::capi

#endif  // VORLAKDB_CAPI_JSON_FORMS_H_
