// The catalog object's writer and reader, and catalog.json.

#include "schema/schema_json.h"

#include <fcntl.h>

#include <string>
#include <utility>

#include "platform/fs.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::schema {

using jsonio::Json;
using jsonio::JsonArray;
using jsonio::Writer;
using jsonio::ObjectReader;
using jsonio::expect_string;
using jsonio::throw_invalid_type;
using jsonio::throw_unknown_variant;

// ---------------------------------------------------------------------------
// Writers

namespace {

// Both members are always written, and read_index requires both, so an index object without
// "unique" is refused rather than given a default.
void write_index(Writer& w, const IndexDef& index) {
  w.begin_object();
  w.key("column");
  w.string(index.column);
  w.key("unique");
  w.boolean(index.unique);
  w.end_object();
}

// All six members are written, defaults included; read_vector_index fills "m", "ef_construction",
// "mode" and "quantized" only when they are missing, so a written index reads back unchanged.
void write_vector_index(Writer& w, const VectorIndexDef& index) {
  w.begin_object();
  w.key("column");
  w.string(index.column);
  w.key("metric");
  w.string(vector_metric_name(index.metric));
  w.key("m");
  w.uint(index.m);
  w.key("ef_construction");
  w.uint(index.ef_construction);
  w.key("mode");
  w.string(vector_index_mode_name(index.mode));
  w.key("quantized");
  w.boolean(index.quantized);
  w.end_object();
}

void write_text_index(Writer& w, const TextIndexDef& index) {
  w.begin_object();
  w.key("column");
  w.string(index.column);
  w.end_object();
}

// "on_delete" is always written by name, although read_foreign_key accepts its absence and then
// keeps the struct's default action.
void write_foreign_key(Writer& w, const ForeignKeyDef& fk) {
  w.begin_object();
  w.key("column");
  w.string(fk.column);
  w.key("referenced_table");
  w.string(fk.referenced_table);
  w.key("referenced_column");
  w.string(fk.referenced_column);
  w.key("on_delete");
  w.string(on_delete_name(fk.on_delete));
  w.end_object();
}

// The key and the array are written even for an empty vector, so an empty list comes out as "[]";
// the readers take a missing list as empty for every list except "columns" and "tables".
template <typename T, typename WriteOne>
void write_list(Writer& w, std::string_view key, const std::vector<T>& items, WriteOne write_one) {
  w.key(key);
  w.begin_array();
  for (const T& item : items) write_one(w, item);
  w.end_array();
}

// Members come out in a fixed order: name, columns, indexes, vector_indexes, text_indexes,
// foreign_keys, then epoch.
void write_table(Writer& w, const TableSchema& table) {
  w.begin_object();
  w.key("name");
  w.string(table.name);
  write_list(w, "columns", table.columns, write_column);
  write_list(w, "indexes", table.indexes, write_index);
  write_list(w, "vector_indexes", table.vector_indexes, write_vector_index);
  write_list(w, "text_indexes", table.text_indexes, write_text_index);
  write_list(w, "foreign_keys", table.foreign_keys, write_foreign_key);
  // An epoch of 0 is left out, and read_table reads a missing epoch as 0, so both forms give the
  // same table.
  if (table.epoch != 0) {
    w.key("epoch");
    w.uint(table.epoch);
  }
  w.end_object();
}

}  // namespace

// Name, type and nullable are always written, because the reader defaults a missing "nullable" to
// true; every other member appears only when set or true, and the reader takes an absent one as
// unset or false.
void write_column(Writer& w, const Column& column) {
  w.begin_object();
  w.key("name");
  w.string(column.name);
  w.key("type");
  w.string(column_type_name(column.type));
  w.key("nullable");
  w.boolean(column.nullable);
  if (column.dim.has_value()) {
    w.key("dim");
    w.uint(*column.dim);
  }
  if (column.max_length.has_value()) {
    w.key("max_length");
    w.uint(*column.max_length);
  }
  if (column.enum_values.has_value()) {
    w.key("enum_values");
    w.begin_array();
    for (const std::string& value : *column.enum_values) w.string(value);
    w.end_array();
  }
  // The stored JSON value is written as it stands, whatever its kind.
  if (column.default_.has_value()) {
    w.key("default");
    w.value(*column.default_);
  }
  if (column.default_current_timestamp) {
    w.key("default_current_timestamp");
    w.boolean(true);
  }
  if (column.identity) {
    w.key("identity");
    w.boolean(true);
  }
  w.end_object();
}

void write_catalog(Writer& w, const Catalog& catalog) {
  w.begin_object();
  w.key("format_version");
  w.uint(catalog.format_version);
  write_list(w, "tables", catalog.tables, write_table);
  w.end_object();
}

// The writer appends to out, and write_catalog closes the top object, so out holds the complete
// text when it is returned.
std::string catalog_to_json(const Catalog& catalog) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  write_catalog(w, catalog);
  return out;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// key names the containing member for error text: "columns" when the call comes through
// read_table, empty when it comes through read_column.
Column read_column_in(const Json& json, std::string_view key) {
  ObjectReader r(json, "a column object", key);
  Column column;
  column.name = r.string("name");
  const std::string& type = r.string("type");
  std::optional<ColumnType> parsed = column_type_from_name(type);
  // Names are matched exactly, so "Int64" or " int64" is refused, and the message lists the
  // accepted names.
  if (!parsed.has_value()) {
    throw_unknown_variant(
        type, {"bool", "int64", "float64", "text", "blob", "timestamp", "json", "vector", "date", "time"},
        "type");
  }
  column.type = *parsed;
  column.nullable = r.boolean_or("nullable", true);
  column.dim = r.optional_uint("dim");
  column.max_length = r.optional_uint("max_length");
  // A missing or null member leaves enum_values unset; any other non-array kind is refused, and
  // each element must be a string or expect_string throws.
  if (const Json* values = r.find("enum_values"); values != nullptr && !values->is_null()) {
    if (!values->is_array()) throw_invalid_type(*values, "an array", "enum_values");
    std::vector<std::string> list;
    list.reserve(values->as_array().size());
    for (const Json& value : values->as_array()) list.push_back(expect_string(value, "enum_values"));
    column.enum_values = std::move(list);
  }
  // A default of any non-null JSON kind is kept; a null member leaves default_ unset, the same as
  // a missing one.
  if (const Json* value = r.find("default"); value != nullptr && !value->is_null()) {
    column.default_ = *value;
  }
  column.default_current_timestamp = r.boolean_or("default_current_timestamp", false);
  column.identity = r.boolean_or("identity", false);
  return column;
}

IndexDef read_index(const Json& json) {
  ObjectReader r(json, "an index object", "indexes");
  return IndexDef{r.string("column"), r.boolean("unique")};
}

VectorIndexDef read_vector_index(const Json& json) {
  ObjectReader r(json, "a vector index object", "vector_indexes");
  VectorIndexDef index;
  index.column = r.string("column");
  const std::string& metric = r.string("metric");
  std::optional<VectorMetric> parsed_metric = vector_metric_from_name(metric);
  if (!parsed_metric.has_value()) throw_unknown_variant(metric, {"cosine", "dot", "l2"}, "metric");
  index.metric = *parsed_metric;
  index.m = r.uint_or("m", VectorIndexDef::kDefaultM);
  index.ef_construction = r.uint_or("ef_construction", VectorIndexDef::kDefaultEfConstruction);
  // Only a present member is parsed, so a present null reaches r.string and is refused; a missing
  // member keeps VectorIndexDef's default mode.
  if (r.find("mode") != nullptr) {
    const std::string& mode = r.string("mode");
    std::optional<VectorIndexMode> parsed_mode = vector_index_mode_from_name(mode);
    if (!parsed_mode.has_value()) throw_unknown_variant(mode, {"sync", "async"}, "mode");
    index.mode = *parsed_mode;
  }
  index.quantized = r.boolean_or("quantized", false);
  return index;
}

TextIndexDef read_text_index(const Json& json) {
  ObjectReader r(json, "a text index object", "text_indexes");
  return TextIndexDef{r.string("column")};
}

ForeignKeyDef read_foreign_key(const Json& json) {
  ObjectReader r(json, "a foreign key object", "foreign_keys");
  ForeignKeyDef fk;
  fk.column = r.string("column");
  fk.referenced_table = r.string("referenced_table");
  fk.referenced_column = r.string("referenced_column");
  // Same pattern as "mode": when the member is absent the default action is kept, and when present
  // it must be one of the exact names.
  if (r.find("on_delete") != nullptr) {
    const std::string& action = r.string("on_delete");
    std::optional<OnDelete> parsed = on_delete_from_name(action);
    if (!parsed.has_value()) throw_unknown_variant(action, {"restrict", "cascade"}, "on_delete");
    fk.on_delete = *parsed;
  }
  return fk;
}

// Items are read in array order; an exception from read_one propagates, and the partly filled
// vector is dropped.
template <typename T, typename ReadOne>
std::vector<T> read_list(const JsonArray& items, ReadOne read_one) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const Json& item : items) out.push_back(read_one(item));
  return out;
}

TableSchema read_table(const Json& json) {
  ObjectReader r(json, "a table object", "tables");
  TableSchema table;
  table.name = r.string("name");
  // "columns" is required and must be an array; the lambda passes the member name so that errors
  // name their context.
  table.columns =
      read_list<Column>(r.array("columns"), [](const Json& c) { return read_column_in(c, "columns"); });
  table.indexes = read_list<IndexDef>(r.array_or_empty("indexes"), read_index);
  table.vector_indexes = read_list<VectorIndexDef>(r.array_or_empty("vector_indexes"), read_vector_index);
  table.text_indexes = read_list<TextIndexDef>(r.array_or_empty("text_indexes"), read_text_index);
  table.foreign_keys = read_list<ForeignKeyDef>(r.array_or_empty("foreign_keys"), read_foreign_key);
  table.epoch = r.uint_or("epoch", 0);
  return table;
}

}  // namespace

Column read_column(const Json& json) { return read_column_in(json, {}); }

Catalog read_catalog(const Json& json) {
  ObjectReader r(json, "a catalog object");
  Catalog catalog;
  // r.uint refuses values above UINT32_MAX and reports the width as "u32", so the cast keeps every
  // bit.
  catalog.format_version = static_cast<uint32_t>(r.uint("format_version", UINT32_MAX, "u32"));
  catalog.tables = read_list<TableSchema>(r.array("tables"), read_table);
  return catalog;
}

Catalog parse_catalog(std::string_view text) {
  std::string error;
  // The parser refuses a repeated member, so ObjectReader never has to choose between two values.
  std::optional<Json> json = jsonio::parse(text, &error, {.reject_duplicate_keys = true});
  if (!json.has_value()) throw Error::corrupt("invalid catalog: " + error);
  // Only Error is caught and given the prefix, so a bare "missing field `name`" becomes "invalid
  // catalog: missing field `name`"; other exceptions pass through unchanged.
  try {
    return read_catalog(*json);
  } catch (const Error& e) {
    throw Error::corrupt("invalid catalog: " + e.text());
  }
}

// ---------------------------------------------------------------------------
// catalog.json

namespace {

// The target path with its extension replaced by "json.tmp":
// "dir/catalog.json" -> "dir/catalog.json.tmp".
std::string temp_path_for(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(path).substr(name_start);
  const size_t dot = name.rfind('.');
  // For "dir/catalog.json", name is "catalog.json" and dot is 7, so the stem "dir/catalog" plus
  // ".json.tmp" is returned. A leading dot, as in ".catalog", is not taken as an extension, which
  // gives ".catalog.json.tmp". A dot before the last slash, as in "a.b/cat", lies outside name,
  // which gives "a.b/cat.json.tmp".
  const size_t stem_len = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  return path.substr(0, name_start + stem_len) + ".json.tmp";
}

// The directory part of `path`; empty for a bare file name.
std::string parent_dir(const std::string& path) {
  // "/catalog.json" gives "/" rather than empty, so the root directory is still synced;
  // "catalog.json" gives empty, and save then skips the directory sync.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The new text goes to a temporary file that is written, synced and closed before rename replaces
// path, so path holds either the old catalog or the complete new one, never a partial write.
void Catalog::save(const std::string& path) const {
  const std::string text = catalog_to_json(*this);
  const std::string temp = temp_path_for(path);
  {
    platform::File file;
    // O_TRUNC discards whatever an earlier interrupted save left in the temporary file.
    int err = platform::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, file);
    if (err != 0) throw Error::io(err);
    err = platform::write_all(file.fd(), text.data(), text.size());
    if (err != 0) throw Error::io(err);
    // The retry loop alone: this file takes no extra first attempt under the
    // process-wide full-sync flag.
    err = durable::sync_retry(file.fd());
    if (err != 0) throw Error::io(err);
  }
  // This runs only after the inner scope has closed the file.
  if (int err = platform::rename_path(temp, path); err != 0) throw Error::io(err);
  const std::string dir = parent_dir(path);
  // Syncing the directory makes the rename itself durable, not only the file contents.
  if (!dir.empty()) durable::fsync_dir(dir);
}

// A read failure throws an I/O Error and malformed text throws Corrupt from parse_catalog;
// validation runs here because the readers never validate.
Catalog Catalog::load(const std::string& path) {
  std::string text;
  if (int err = platform::read_file(path, text); err != 0) throw Error::io(err);
  Catalog catalog = parse_catalog(text);
  catalog.validate();
  return catalog;
}

}  // namespace vorlakdb::schema
