/*
 * Decides which stored versions a rewrite keeps and feeds them to a `RewriteOutput`.
 * `retention_pins` gathers the versions that must stay visible, and `mark_retained` maps each pin
 * to the version it sees. `select_rows` walks every catalog table's records through the primary
 * index and emits the kept versions oldest first, with rewritten payloads and blob names. It also
 * reports per-table high ids and whether a superseded put was kept.
 */
#include "maintain/rewrite_selection.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "index/payload.h"
#include "index/primary_index.h"
#include "util/error.h"

namespace vorlakdb::maintain {

std::vector<uint64_t> retention_pins(db::Shared& shared) {
  std::vector<uint64_t> pins;
  {
    auto registry = shared.snapshot_registry.lock();
    auto state = shared.state.read();
    pins.reserve(registry->size() + 1);
    for (const auto& [version, count] : *registry) pins.push_back(version);
    // The committed version is always a pin, so the newest version visible now is among those
    // retained unless it is at or below the table's epoch.
    pins.push_back(state->committed_version);
  }
  std::sort(pins.begin(), pins.end());
  // A snapshot may sit at the committed version; sorting and dropping adjacent duplicates turns
  // {7, 4, 7} into {4, 7}.
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  return pins;
}

void mark_retained(std::span<const db::VersionEntry> versions, std::span<const uint64_t> pins,
                   uint64_t epoch, std::vector<bool>& retained) {
  retained.assign(versions.size(), false);
  // Pins and versions both ascend: the newest version at or below a pin is
  // the one before the first version above it.
  size_t next = 0;
  // `next` never moves back, so one pass over the versions serves every pin. With versions 3, 5,
  // 9, pins 4 and 9 and epoch 0, pin 4 stops at next = 1 and marks version 3. Pin 9 stops at next
  // = 3 and marks version 9, leaving 5 unmarked. With epoch 3, pin 4 marks nothing.
  for (const uint64_t pin : pins) {
    while (next < versions.size() && versions[next].version <= pin) ++next;
    // A pin older than every version sees none of them.
    if (next == 0) continue;
    if (versions[next - 1].version > epoch) retained[next - 1] = true;
  }
}

namespace {

// The payload a put is written with: rewritten when the rewrite renames or
// drops a column of `stored_table`, else the stored bytes.
std::string_view final_payload(const ddl::Rewrite& rewrite, std::string_view stored_table,
                               std::string_view stored, std::string& rewritten) {
  using Kind = ddl::Rewrite::Kind;
  // The returned view points into `rewritten` and stays valid only until that buffer is reused.
  if (rewrite.kind == Kind::RenameColumn && stored_table == rewrite.table) {
    rewritten = db::rewrite_payload_columns(stored, db::ColumnRename{rewrite.from, rewrite.to}, std::nullopt);
    return rewritten;
  }
  if (rewrite.kind == Kind::DropColumn && stored_table == rewrite.table) {
    rewritten = db::rewrite_payload_columns(stored, std::nullopt, rewrite.column);
    return rewritten;
  }
  return stored;
}

void raise_high_id(absl::flat_hash_map<std::string, std::string>& high_ids, const std::string& table,
                   std::string_view id) {
  // The first id seen for a table is stored; a later one replaces it only when bytewise greater.
  auto [it, inserted] = high_ids.try_emplace(table, id);
  if (!inserted && std::string_view(it->second) < id) it->second.assign(id);
}

}  // namespace

Selection select_rows(const db::State& state, const ddl::Rewrite& rewrite, std::span<const uint64_t> pins,
                      RewriteOutput& out) {
  std::vector<const schema::TableSchema*> tables;
  for (const schema::TableSchema& table : state.catalog.tables) tables.push_back(&table);
  // Stable sorting by name puts repeated names next to each other, which the skip below relies on.
  std::stable_sort(tables.begin(), tables.end(),
                   [](const schema::TableSchema* a, const schema::TableSchema* b) { return a->name < b->name; });

  Selection selection;
  std::vector<bool> retained;
  std::vector<std::string> blob_names;
  std::string scratch;
  std::string rewritten;
  for (size_t t = 0; t < tables.size(); ++t) {
    const schema::TableSchema& table = *tables[t];
    // A name listed twice is visited once.
    if (t > 0 && tables[t - 1]->name == table.name) continue;
    std::optional<std::string> output = rewrite.output_table(table.name, state.catalog.tables);
    // Tables with no output name are skipped, so their records are never emitted.
    if (!output.has_value()) continue;

    db::ScanInterruptCheck interrupt;
    db::PrimaryTableScan scan(state.primary, table.name);
    for (;;) {
      interrupt.before_row();
      if (!scan.next()) break;
      interrupt.count_row();
      const std::span<const db::VersionEntry> versions = scan.versions();
      mark_retained(versions, pins, table.epoch, retained);
      size_t newest = versions.size();
      // Searches from the end for the newest retained version; if none is retained, `newest` stays
      // at the size and the record is skipped.
      for (size_t i = versions.size(); i-- > 0;) {
        if (retained[i]) {
          newest = i;
          break;
        }
      }
      if (newest == versions.size()) continue;
      // Raised even when every retained version is a tombstone and nothing gets emitted.
      raise_high_id(selection.high_ids, *output, scan.id());

      bool emitted = false;
      // Versions run oldest first, so a tombstone is written only after a kept put of the same
      // record.
      for (size_t i = 0; i <= newest; ++i) {
        if (!retained[i]) continue;
        const db::VersionEntry& version = versions[i];
        if (version.is_tombstone()) {
          // A tombstone only hides an older put that was kept.
          if (!emitted) continue;
          out.append(*output, scan.id(), version.version, std::nullopt);
        } else {
          if (i != newest) selection.superseded = true;
          std::optional<std::string_view> stored = db::payload_view(state.segment_readers, version, scratch);
          if (!stored.has_value()) throw std::logic_error("put has payload");
          const std::string_view payload = final_payload(rewrite, table.name, *stored, rewritten);
          blob_names.clear();
          // Blob names come from the final payload, so blobs referenced only by a dropped column
          // are not collected.
          db::scan_payload_blob_refs(payload, blob_names);
          for (const std::string& name : blob_names) out.add_blob(name);
          out.append(*output, scan.id(), version.version, payload);
        }
        emitted = true;
        ++selection.emitted_versions;
      }
    }
  }
  return selection;
}

}  // namespace vorlakdb::maintain
