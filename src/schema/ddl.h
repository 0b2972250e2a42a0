// The schema-change journal: ddl.json and the one intent it holds.
//
// A schema change that rewrites stored data (renaming a table or a column,
// dropping a column, adding a column to a table with rows) is journalled in
// ddl.json in the database directory before it starts, and the journal is
// cleared when the change is complete; a writable open finishes a change
// whose journal it finds. At most one intent is pending.
//
// The file holds one pretty-printed JSON object: "op" (the variant's name)
// and the variant's fields in declaration order; an added column is a column
// object of the catalog's JSON form. Readers accept the keys in any order,
// ignore keys the variant does not have, and refuse a missing, repeated or
// mistyped key, an unknown "op" and anything but whitespace after the object.
//
// Nothing here checks an intent against the catalog; the schema-change
// execution does that when it carries the intent out. No locking: callers
// hold the commit lock or own the directory.
#ifndef VORLAKDB_SCHEMA_DDL_H_
#define VORLAKDB_SCHEMA_DDL_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jsonio/json.h"
#include "schema/schema.h"
#include "util/durable.h"

namespace vorlakdb::ddl {

inline constexpr std::string_view kDdlFileName = "ddl.json";
inline constexpr std::string_view kDdlTempFileName = "ddl.json.tmp";

struct RenameTable {
  std::string table;
  std::string to;
  bool operator==(const RenameTable&) const = default;
};

struct RenameColumn {
  std::string table;
  std::string column;
  std::string to;
  bool operator==(const RenameColumn&) const = default;
};

struct DropColumn {
  std::string table;
  std::string column;
  bool operator==(const DropColumn&) const = default;
};

struct AddColumn {
  std::string table;
  schema::Column column;
  // The new column is NOT NULL.
  bool not_null = false;
  bool operator==(const AddColumn&) const = default;
};

struct DdlIntent {
  std::variant<RenameTable, RenameColumn, DropColumn, AddColumn> op;

  // The intent in ddl.json, or nothing when the file does not exist. Throws
  // Io when it cannot be read and Corrupt "invalid ddl.json: ..." when it
  // does not parse.
  static std::optional<DdlIntent> load(const std::string& dir);

  // Removes ddl.json and syncs the directory. Succeeds at once, without a
  // directory sync, when there is no such file. Throws Io; after a failed
  // directory sync the file is gone but the removal may not survive a crash.
  static void clear(const std::string& dir);

  // Journals the intent: ddl.json.tmp is written and synced, renamed to
  // ddl.json, and the directory synced. Throws Io when ddl.json was not
  // replaced; a failed directory sync is returned in the outcome (the
  // journal is in place but may not survive a crash).
  [[nodiscard]] durable::PublishOutcome save(const std::string& dir) const;

  // One line of ALTER TABLE text, names as stored and unquoted:
  // "ALTER TABLE t RENAME TO u", "ALTER TABLE t ADD COLUMN c", ...
  std::string describe() const;

  // The pretty JSON text of ddl.json (no final line break).
  std::string to_json() const;
  // Parses ddl.json text. Throws Corrupt "invalid ddl.json: <description>".
  static DdlIntent parse(std::string_view text);

  bool operator==(const DdlIntent&) const = default;
};

// The schema side of a rewrite of the canonical segments: compaction (no
// schema change) or one of the journalled changes that move stored records
// to a new table name or rename or drop a column inside them. A rewrite
// borrows its names from the intent it carries out and lives for one segment
// rewrite only.
struct Rewrite {
  enum class Kind : uint8_t { Compact, RenameTable, RenameColumn, DropColumn };

  Kind kind = Kind::Compact;
  std::string_view table;   // RenameColumn, DropColumn
  std::string_view from;    // RenameTable (a table), RenameColumn (a column)
  std::string_view to;      // RenameTable, RenameColumn
  std::string_view column;  // DropColumn

  static Rewrite compact() { return {}; }
  static Rewrite rename_table(std::string_view from, std::string_view to) {
    return {Kind::RenameTable, {}, from, to, {}};
  }
  static Rewrite rename_column(std::string_view table, std::string_view from, std::string_view to) {
    return {Kind::RenameColumn, table, from, to, {}};
  }
  static Rewrite drop_column(std::string_view table, std::string_view column) {
    return {Kind::DropColumn, table, {}, {}, column};
  }
  // The rewrite that carries out `intent` (which must outlive it); nothing
  // for AddColumn, which fills the new column in place instead.
  static std::optional<Rewrite> for_intent(const DdlIntent& intent);

  // Applies the change to a catalog's table list, in place. The first table
  // whose name matches byte for byte is changed; no match changes nothing.
  // A renamed column takes its index, vector index and text index
  // definitions along; a dropped column's are removed. Foreign keys are left
  // alone, and nothing is validated.
  void apply_to_catalog(std::vector<schema::TableSchema>& tables) const;

  // The table name under which a record stored as `stored_table` is written,
  // or nothing when the record must not be carried over. `tables` is the
  // catalog the rewrite starts from (before `apply_to_catalog`).
  //
  // Renaming `from` to `to` writes `from`'s records under `to`. Records
  // already stored under `to` while no table of that name exists belong to
  // an earlier, dropped table: they are dropped rather than brought back as
  // rows of the renamed table. (When the catalog already names a table `to`,
  // as when an interrupted rename is carried out again, its records are
  // kept.)
  std::optional<std::string> output_table(std::string_view stored_table,
                                          const std::vector<schema::TableSchema>& tables) const;
};

}  // namespace vorlakdb::ddl

#endif  // VORLAKDB_SCHEMA_DDL_H_
