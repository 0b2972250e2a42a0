#include "txn/constraints.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "index/payload.h"
#include "index/primary_entry.h"
#include "index/primary_index.h"
#include "schema/schema.h"
#include "util/error.h"

namespace vorlakdb::db::commit {

namespace {

const PreparedTable* find_prepared(std::span<const PreparedTable> tables, std::string_view name) {
  for (const PreparedTable& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The commit's change of `id`, found by binary search over the ascending
// changes, or nullptr.
const PreparedChange* find_change(const PreparedTable* table, std::string_view id) {
  if (table == nullptr) return nullptr;
  auto it = std::lower_bound(
      table->changes.begin(), table->changes.end(), id,
      [](const PreparedChange& change, std::string_view key) { return change.id < key; });
  if (it == table->changes.end() || it->id != id) return nullptr;
  return &*it;
}

// What one lookup compares: a column of one table against one value.
struct Probe {
  std::string_view column;
  const Value& value;
  // The column is the record id (a table without a column named "id").
  bool implicit_id;
  // Where the schema puts the column, a hint for the in-place comparison.
  std::optional<size_t> position;
};

// Whether a record with this id and these columns holds the probe's value.
bool record_holds(const Probe& probe, std::string_view id, const Record& record) {
  if (probe.implicit_id) {
    return probe.value.tag() == Value::Tag::Text && probe.value.as_text() == id;
  }
  auto it = record.find(probe.column);
  return it != record.end() && it->second == probe.value;
}

// Whether a committed version (the newest of its record, live for the
// table's epoch) holds the probe's value. The payload is compared in place,
// which answers as decoding and comparing would.
bool version_holds(const State& state, const Probe& probe, std::string_view id,
                   const VersionEntry& entry) {
  if (probe.implicit_id) {
    return probe.value.tag() == Value::Tag::Text && probe.value.as_text() == id;
  }
  std::string scratch;
  std::optional<std::string_view> bytes = payload_view(state.segment_readers, entry, scratch);
  if (!bytes.has_value()) return false;
  return encoded_record_column_eq(*bytes, ColumnProbe{probe.column, probe.value, probe.position},
                                  &state.blobs_dir);
}

// Whether the newest committed version of (table, id) holds the value.
bool committed_holds(const State& state, std::string_view table, const Probe& probe,
                     std::string_view id) {
  std::optional<VersionEntry> entry = state.latest_owned(table, id);
  if (!entry.has_value() || entry->is_tombstone()) return false;
  return version_holds(state, probe, id, *entry);
}

// The key of the in-commit unique map: (table, column, indexed value).
struct UniqueKey {
  std::string_view table;
  std::string_view column;
  std::string value;

  bool operator==(const UniqueKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const UniqueKey& k) {
    return H::combine(std::move(h), k.table, k.column, k.value);
  }
};

[[noreturn]] void unique_violation(std::string_view table, std::string_view column) {
  throw Error::with_pair(ErrorKind::UniqueViolation, std::string(table), std::string(column));
}

std::string qualified(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).push_back('.');
  out.append(b);
  return out;
}

bool is_referenced(const schema::Catalog& catalog, std::string_view table) {
  for (const schema::TableSchema& child : catalog.tables) {
    for (const schema::ForeignKeyDef& fk : child.foreign_keys) {
      if (fk.referenced_table == table) return true;
    }
  }
  return false;
}

// The parent-side check of one changed row of a referenced table.
void check_parent_change(const State& state, std::span<const PreparedTable> tables,
                         const PreparedTable& parent, const PreparedChange& change) {
  std::optional<VersionEntry> entry = state.latest_owned(parent.name, change.id);
  if (!entry.has_value() || entry->is_tombstone() || entry->version <= parent.schema.epoch) return;
  Record old_row = read_record_kind(&state.blobs_dir, state.segment_readers, *entry);
  const bool implicit_id = parent.schema.has_implicit_id();
  if (implicit_id) old_row.insert_or_assign("id", Value::text(change.id));

  for (const schema::TableSchema& child : state.catalog.tables) {
    for (const schema::ForeignKeyDef& fk : child.foreign_keys) {
      if (fk.referenced_table != parent.name) continue;
      auto old_key = old_row.find(fk.referenced_column);
      if (old_key == old_row.end()) continue;
      if (change.is_put()) {
        // A record id never changes.
        if (implicit_id && fk.referenced_column == "id") continue;
        auto kept = change.record->find(fk.referenced_column);
        if (kept != change.record->end() && kept->second == old_key->second) continue;
      }
      if (old_key->second.is_null()) continue;
      // Another parent row keeps the key: the children still have a parent.
      if (!final_ids_matching(state, tables, parent.name, fk.referenced_column, old_key->second)
               .empty()) {
        continue;
      }
      if (final_ids_matching(state, tables, child.name, fk.column, old_key->second).empty()) {
        continue;
      }
      if (change.is_put()) {
        throw Error::schema_violation("cannot replace referenced key " +
                                      qualified(parent.name, fk.referenced_column) +
                                      ": referenced by " + qualified(child.name, fk.column) +
                                      "; ON UPDATE is not supported");
      }
      if (fk.on_delete == schema::OnDelete::Restrict) {
        throw Error::schema_violation("cannot delete " + qualified(parent.name, change.id) +
                                      ": referenced by " + qualified(child.name, fk.column));
      }
      throw Error::with_text(ErrorKind::Conflict, "cascade for " + parent.name + "/" + change.id +
                                                      " must be retried after concurrent child change");
    }
  }
}

}  // namespace

SecIdSet final_ids_matching(const State& state, std::span<const PreparedTable> tables,
                            std::string_view table, std::string_view column, const Value& value) {
  const schema::TableSchema* schema = state.catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, std::string(table));

  SecIdSet matches;
  // Null is never a key: nothing references it and nothing holds it.
  if (value.is_null()) return matches;

  Probe probe{column, value, schema->has_implicit_id() && column == "id", std::nullopt};
  for (size_t i = 0; i < schema->columns.size(); ++i) {
    if (schema->columns[i].name == column) {
      probe.position = i;
      break;
    }
  }
  const PreparedTable* prepared = find_prepared(tables, table);

  // Records the commit does not change are judged by their newest committed
  // version; the commit's own changes are judged below.
  if (probe.implicit_id) {
    if (value.tag() == Value::Tag::Text) {
      const std::string& id = value.as_text();
      if (find_change(prepared, id) == nullptr && committed_holds(state, table, probe, id)) {
        matches.insert(id);
      }
    }
  } else if (auto index = state.secondary.find(IndexKey{std::string(table), std::string(column)});
             index != state.secondary.end()) {
    std::optional<std::string> bytes = secondary_indexed_value(value);
    for (const std::string& id : index->second.ids(*bytes)) {
      if (find_change(prepared, id) == nullptr && committed_holds(state, table, probe, id)) {
        matches.insert(id);
      }
    }
  } else {
    // Every id of every layer, once; the newest version the scan gathered
    // is the one `latest_owned` would return.
    ScanInterruptCheck interrupt;
    PrimaryTableScan scan(state.primary, table);
    for (;;) {
      interrupt.before_row();
      if (!scan.next()) break;
      interrupt.count_row();
      const std::string_view id = scan.id();
      if (find_change(prepared, id) != nullptr) continue;
      const VersionEntry* newest = visible_put(scan.versions(), UINT64_MAX, schema->epoch);
      if (newest != nullptr && version_holds(state, probe, id, *newest)) matches.emplace(id);
    }
  }

  if (prepared != nullptr) {
    for (const PreparedChange& change : prepared->changes) {
      if (change.is_put() && record_holds(probe, change.id, *change.record)) {
        matches.insert(change.id);
      }
    }
  }
  return matches;
}

void check_unique_constraints(const State& state, std::span<const PreparedTable> tables) {
  bool any_unique = false;
  for (const schema::TableSchema& t : state.catalog.tables) {
    for (const schema::IndexDef& index : t.indexes) any_unique = any_unique || index.unique;
  }
  if (!any_unique) return;

  absl::flat_hash_set<std::pair<std::string_view, std::string_view>> changed;
  for (const PreparedTable& t : tables) {
    for (const PreparedChange& change : t.changes) changed.emplace(t.name, change.id);
  }

  absl::flat_hash_map<UniqueKey, std::string_view> claimed;
  for (const PreparedTable& t : tables) {
    for (const PreparedChange& change : t.changes) {
      if (!change.is_put()) continue;
      for (const schema::IndexDef& index : t.schema.indexes) {
        if (!index.unique) continue;
        auto it = change.record->find(index.column);
        if (it == change.record->end()) continue;
        std::optional<std::string> bytes = secondary_indexed_value(it->second);
        if (!bytes.has_value()) continue;  // Null

        auto [slot, inserted] =
            claimed.try_emplace(UniqueKey{t.name, index.column, *bytes}, change.id);
        if (!inserted && slot->second != change.id) unique_violation(t.name, index.column);

        auto sec = state.secondary.find(IndexKey{t.name, index.column});
        if (sec == state.secondary.end()) {
          throw Error::corrupt("unique index " + qualified(t.name, index.column) +
                               " is declared by the catalog but not loaded; reopen the database "
                               "to rebuild derived indexes");
        }
        for (const std::string& holder : sec->second.ids(*bytes)) {
          if (holder == change.id) continue;
          if (changed.contains(std::pair<std::string_view, std::string_view>(t.name, holder))) {
            continue;
          }
          unique_violation(t.name, index.column);
        }
      }
    }
  }
}

void check_foreign_keys(const State& state, std::span<const PreparedTable> tables) {
  bool any_foreign_key = false;
  for (const schema::TableSchema& t : state.catalog.tables) {
    any_foreign_key = any_foreign_key || !t.foreign_keys.empty();
  }
  if (!any_foreign_key) return;

  // Child side: every key a put holds has a parent after the commit.
  for (const PreparedTable& t : tables) {
    for (const PreparedChange& change : t.changes) {
      if (!change.is_put()) continue;
      for (const schema::ForeignKeyDef& fk : t.schema.foreign_keys) {
        auto it = change.record->find(fk.column);
        if (it == change.record->end() || it->second.is_null()) continue;
        if (final_ids_matching(state, tables, fk.referenced_table, fk.referenced_column, it->second)
                .empty()) {
          throw Error::schema_violation("foreign key violation: " + qualified(t.name, fk.column) +
                                        " has no matching " +
                                        qualified(fk.referenced_table, fk.referenced_column));
        }
      }
    }
  }

  // Parent side: no key a changed parent row gives up is still referenced.
  for (const PreparedTable& t : tables) {
    if (!is_referenced(state.catalog, t.name)) continue;
    for (const PreparedChange& change : t.changes) check_parent_change(state, tables, t, change);
  }
}

}  // namespace vorlakdb::db::commit
