// The schema catalog: the in-memory definition of a database's tables.
//
// A `Catalog` holds the `TableSchema` of every table; a table holds its
// columns, its single-column indexes, its full-text and vector index
// definitions, its foreign keys and its epoch. All of these are plain values:
// copies are deep and share nothing, equality compares every field (lists
// element by element in order, column defaults as JSON trees).
//
// Names are compared byte for byte, without case folding or normalisation;
// lookups scan in list order and return the first match.
//
// Validation (`Column::validate`, `TableSchema::validate`,
// `Catalog::validate`) stops at the first broken rule and throws one `Error`;
// it never changes the schema. Catalog-level failures are all Corrupt: a
// catalog that fails is damaged.
//
// The JSON form (catalog.json, the catalog inside the manifest, the added
// column of ddl.json) is in schema_json.h; `Catalog::save` and
// `Catalog::load` read and write catalog.json.
//
// None of these types locks anything: the database state owns the current
// catalog behind its own lock and hands out copies.
#ifndef VORLAKDB_SCHEMA_SCHEMA_H_
#define VORLAKDB_SCHEMA_SCHEMA_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/json.h"
#include "schema/index_defs.h"
#include "value/value.h"

namespace vorlakdb::schema {

// The only catalog layout this build reads and writes.
inline constexpr uint32_t kCatalogFormatVersion = 2;
// Longest table or column name, in bytes; most columns per table.
inline constexpr size_t kMaxNameBytes = 65535;
inline constexpr size_t kMaxColumns = 65535;

// What deleting a parent row does to the rows that reference it. Written
// "restrict" and "cascade".
enum class OnDelete : uint8_t { Restrict = 0, Cascade = 1 };

std::string_view on_delete_name(OnDelete action);
// Exactly the lower-case names; nothing for anything else.
std::optional<OnDelete> on_delete_from_name(std::string_view name);

struct Column {
  std::string name;
  ColumnType type = ColumnType::Text;
  bool nullable = true;
  // Vector dimension: present exactly on vector columns.
  std::optional<uint64_t> dim;
  // varchar limit in characters (Unicode scalar values); text columns only.
  std::optional<uint64_t> max_length;
  // Allowed values, in declaration order; text columns only.
  std::optional<std::vector<std::string>> enum_values;
  // The stored DEFAULT as a JSON tree (the field the catalog calls
  // "default"); `default_value()` turns it into a value.
  std::optional<jsonio::Json> default_;
  // DEFAULT CURRENT_TIMESTAMP; timestamp columns only, never with `default_`.
  bool default_current_timestamp = false;
  // The table's identity column: int64, NOT NULL, no default, uniquely
  // indexed.
  bool identity = false;

  // Checks the column on its own. Throws InvalidArgument or SchemaViolation,
  // or the error of `default_value()`.
  void validate() const;

  // The column's default: the current time for DEFAULT CURRENT_TIMESTAMP
  // (the clock is read on every call), Null without a default or for a JSON
  // null, otherwise the JSON default converted to a value of exactly the
  // column's type. Throws InvalidArgument "value {} is not valid for a {}
  // column" for a default that does not fit, the JSON value reader's error
  // for a malformed tagged value, and SchemaViolation for a clock before
  // 1970.
  Value default_value() const;

  bool operator==(const Column&) const = default;
};

// A secondary index on one column. It has no name of its own.
struct IndexDef {
  std::string column;
  bool unique = false;

  bool operator==(const IndexDef&) const = default;
};

struct ForeignKeyDef {
  // The child column, in the table that holds this definition.
  std::string column;
  std::string referenced_table;
  // `id` names the parent's implicit record id when the parent has no
  // column of that name.
  std::string referenced_column;
  OnDelete on_delete = OnDelete::Restrict;

  bool operator==(const ForeignKeyDef&) const = default;
};

struct TableSchema {
  std::string name;
  std::vector<Column> columns;
  std::vector<IndexDef> indexes;
  std::vector<VectorIndexDef> vector_indexes;
  std::vector<TextIndexDef> text_indexes;
  std::vector<ForeignKeyDef> foreign_keys;
  // Stored records of this name at or below this commit version belong to
  // an earlier table of the same name. Set once, at creation.
  uint64_t epoch = 0;

  // The first column named exactly `name`, or nullptr.
  const Column* column(std::string_view name) const;
  Column* column(std::string_view name);

  // True when no column is named exactly "id": the name then denotes the
  // record's implicit text id.
  bool has_implicit_id() const;

  // The first column with the identity flag, or nullptr.
  const Column* identity_column() const;

  // Checks the table on its own (names, columns, identity count, foreign-key
  // child columns). Index definitions are not examined. Throws
  // InvalidArgument or SchemaViolation, or a column's error.
  void validate() const;

  bool operator==(const TableSchema&) const = default;
};

struct Catalog {
  uint32_t format_version = kCatalogFormatVersion;
  std::vector<TableSchema> tables;

  // The first table named exactly `name`, or nullptr.
  const TableSchema* table(std::string_view name) const;
  TableSchema* table(std::string_view name);

  // Checks the whole catalog: format version, every table, identity
  // indexes, unique table names and foreign-key resolution. Every failure is
  // Corrupt.
  void validate() const;

  // Writes catalog.json at `path` through "<stem>.json.tmp": write, sync
  // (interrupted syncs retried, no extra attempt), rename, directory sync.
  // Throws Io. A failure before the rename leaves the old file untouched; a
  // failed directory sync is reported although the file was replaced.
  void save(const std::string& path) const;

  // Reads, parses and validates catalog.json. Throws Io when the file cannot
  // be read (a missing file included), Corrupt "invalid catalog: ..." when it
  // is not a catalog object, and the validation error otherwise.
  static Catalog load(const std::string& path);

  bool operator==(const Catalog&) const = default;
};

// Microseconds since the epoch of a wall-clock reading, as DEFAULT
// CURRENT_TIMESTAMP stores it (sub-microsecond part dropped). Throws
// SchemaViolation "system clock is before Unix epoch" for an earlier time.
int64_t timestamp_micros(std::chrono::system_clock::time_point now);

}  // namespace vorlakdb::schema

#endif  // VORLAKDB_SCHEMA_SCHEMA_H_
