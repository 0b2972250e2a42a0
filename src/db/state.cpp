/*
 * Looks up the visible primary-index version of a record, hiding versions written under an earlier
 * table of the same name. It also totals the in-memory delta sizes of the secondary, text and
 * vector indexes.
 */
#include "db/state.h"

namespace vorlakdb::db {

std::optional<VersionEntry> State::visible_owned(std::string_view table, std::string_view id,
                                                 uint64_t version) const {
  const schema::TableSchema* schema = catalog.table(table);
  if (schema == nullptr) return std::nullopt;
  std::optional<VersionEntry> entry = primary.newest_at_or_before(table, id, version);
  // The returned entry is already the newest at or before `version`, so one at or below the epoch
  // means the current table has no visible version.
  if (entry && entry->version <= schema->epoch) return std::nullopt;
  return entry;
}

uint64_t State::derived_delta_memory_bytes() const {
  uint64_t total = 0;
  for (const auto& [key, index] : secondary) total = saturating_add(total, index.delta_memory_bytes());
  for (const auto& [key, index] : text) total = saturating_add(total, index.delta_memory_bytes());
  for (const auto& [key, index] : vector) total = saturating_add(total, index.delta_memory_bytes());
  return total;
}

}  // namespace vorlakdb::db
