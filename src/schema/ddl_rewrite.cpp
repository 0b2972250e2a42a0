// The schema side of a canonical segment rewrite (ddl::Rewrite).

#include <algorithm>

#include "schema/ddl.h"

namespace vorlakdb::ddl {

namespace {

// Returns the first table whose name matches byte for byte, or nullptr when none does.
schema::TableSchema* find_table(std::vector<schema::TableSchema>& tables, std::string_view name) {
  for (schema::TableSchema& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

bool has_table(const std::vector<schema::TableSchema>& tables, std::string_view name) {
  return std::any_of(tables.begin(), tables.end(),
                     [&](const schema::TableSchema& t) { return t.name == name; });
}

// Works on any definition list whose elements have a column member: index, vector index and text
// index lists alike.
template <typename Defs>
void rename_defs(Defs& defs, std::string_view from, std::string_view to) {
  for (auto& def : defs)
    if (def.column == from) def.column = std::string(to);
}

template <typename Defs>
void erase_defs(Defs& defs, std::string_view column) {
  // Removes every definition on the column, not just the first.
  std::erase_if(defs, [&](const auto& def) { return def.column == column; });
}

}  // namespace

std::optional<Rewrite> Rewrite::for_intent(const DdlIntent& intent) {
  // The Rewrite views point into the intent's strings. AddColumn falls through to nothing.
  if (const auto* op = std::get_if<RenameTable>(&intent.op)) return rename_table(op->table, op->to);
  if (const auto* op = std::get_if<RenameColumn>(&intent.op))
    return rename_column(op->table, op->column, op->to);
  if (const auto* op = std::get_if<DropColumn>(&intent.op)) return drop_column(op->table, op->column);
  return std::nullopt;
}

void Rewrite::apply_to_catalog(std::vector<schema::TableSchema>& tables) const {
  switch (kind) {
    case Kind::Compact:
      return;
    case Kind::RenameTable:
      if (schema::TableSchema* t = find_table(tables, from)) t->name = std::string(to);
      return;
    case Kind::RenameColumn: {
      schema::TableSchema* t = find_table(tables, table);
      if (t == nullptr) return;
      // Definitions are renamed even when no column named from exists.
      if (schema::Column* c = t->column(from)) c->name = std::string(to);
      rename_defs(t->indexes, from, to);
      rename_defs(t->vector_indexes, from, to);
      rename_defs(t->text_indexes, from, to);
      return;
    }
    case Kind::DropColumn: {
      schema::TableSchema* t = find_table(tables, table);
      if (t == nullptr) return;
      // Only the first column of that name is erased, while every index definition on it goes.
      auto it = std::find_if(t->columns.begin(), t->columns.end(),
                             [&](const schema::Column& c) { return c.name == column; });
      if (it != t->columns.end()) t->columns.erase(it);
      erase_defs(t->indexes, column);
      erase_defs(t->vector_indexes, column);
      erase_defs(t->text_indexes, column);
      return;
    }
  }
}

std::optional<std::string> Rewrite::output_table(std::string_view stored_table,
                                                 const std::vector<schema::TableSchema>& tables) const {
  if (kind == Kind::RenameTable) {
    // For a rename t to u, a record stored under t is written under u.
    if (stored_table == from) return std::string(to);
    // A record already under u is dropped when the starting catalog has no u, and is kept as u
    // when it has one.
    if (stored_table == to && !has_table(tables, to)) return std::nullopt;
  }
  // Every other kind, and a RenameTable record under any other name, keeps its stored table name.
  return std::string(stored_table);
}

}  // namespace vorlakdb::ddl
