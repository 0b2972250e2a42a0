// The JSON form of the schema catalog.
//
// One object form serves catalog.json, the catalog embedded in the manifest
// and the added column of ddl.json. Writers emit members in a fixed order and
// leave out what the format omits (an epoch of 0, unset column options, false
// flags); with `Writer::Style::Pretty` the result is the two-space layout of
// catalog.json.
//
// Readers walk a parsed tree (parse with `reject_duplicate_keys`, so that a
// member given twice is refused by the parser) and follow these rules:
// members an object does not define are ignored; required members must be
// present; defaults apply only to missing members; a member of the wrong JSON
// kind is refused, null included, except that "dim", "max_length",
// "enum_values" and "default" read null as not set; integers must be
// non-negative whole numbers within the member's width; enumeration strings
// are matched exactly. A refusal throws a Corrupt `Error` whose `text()` is
// the bare description ("missing field `name`"); callers put their own
// prefix in front ("invalid catalog: ..."). Readers never validate.
//
// Member access goes through `jsonio::ObjectReader` (jsonio/object_reader.h).
#ifndef VORLAKDB_SCHEMA_SCHEMA_JSON_H_
#define VORLAKDB_SCHEMA_SCHEMA_JSON_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/json.h"
#include "jsonio/object_reader.h"
#include "schema/schema.h"

namespace vorlakdb::schema {

// Writes the catalog object, or one column object, where `w` expects a
// value.
void write_catalog(jsonio::Writer& w, const Catalog& catalog);
void write_column(jsonio::Writer& w, const Column& column);

// The pretty text of catalog.json (no final line break).
std::string catalog_to_json(const Catalog& catalog);

// Reads a catalog object or a column object from a parsed tree. Throws
// Corrupt with the bare description.
Catalog read_catalog(const jsonio::Json& json);
Column read_column(const jsonio::Json& json);

// Parses catalog text and reads the catalog object, without validating it.
// Throws Corrupt "invalid catalog: <description>".
Catalog parse_catalog(std::string_view text);

}  // namespace vorlakdb::schema

#endif  // VORLAKDB_SCHEMA_SCHEMA_JSON_H_
