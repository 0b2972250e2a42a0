/*
 * Names the files of the secondary, text and vector indexes and publishes their run manifests.
 * Paths join the database path, "indexes" or "vectors" and a stem that hashes the (table, column)
 * pair; run names add an optional level and a fresh ULID. Each publish function checks every run
 * name (and, for derived manifests, the table and column) before building the manifest and calling
 * its `publish`, so bad input throws before anything is written. Vector publication removes the
 * manifest instead when no mapped run has a file, and keeps the caller's `published_generation` in
 * step with what is on disk.
 */
#include "index/index_files.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "storage/layout.h"
#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/saturating.h"
#include "util/ulid.h"

namespace vorlakdb::db {

namespace {

using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;
using run_manifest::PrimaryRunManifest;
using run_manifest::PrimaryRunMeta;

// The exact InvalidArgument texts the header promises callers.
constexpr std::string_view kBadDerivedName = "derived run manifest: invalid identity or filename";
constexpr std::string_view kBadPrimaryName = "primary run manifest: invalid run filename";

std::string stem_with(std::string_view table, std::string_view column, std::string_view suffix) {
  std::string name = index_stem(table, column);
  name.append(suffix);
  return name;
}

// Builds "<stem>-L<level>-<ULID><extension>"; e.g. level 3 with ".tidx.run" gives
// "<stem>-L3-<ULID>.tidx.run".
std::string level_run_filename(std::string_view table, std::string_view column, uint8_t level,
                               std::string_view extension) {
  std::string name = index_stem(table, column);
  name += "-L";
  // The cast makes a uint8_t print as a decimal number rather than as a character.
  name += std::to_string(static_cast<unsigned>(level));
  name += '-';
  name += util::new_ulid_text();
  name.append(extension);
  return name;
}

// Stops at zero instead of wrapping: saturating_sub(5, 7) is 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
using util::saturating_add;

// Refuses an identity or run name that the manifest's reader would refuse,
// before anything is written.
void check_derived(std::string_view table, std::string_view column,
                   std::span<const DerivedRunMeta> runs) {
  // `ok` is false for an empty table or column and stays false once any run name fails, so a
  // single throw covers every case.
  bool ok = !table.empty() && !column.empty();
  for (const DerivedRunMeta& run : runs) ok = ok && run_manifest::is_valid_run_file_name(run.file);
  if (!ok) throw Error::invalid_argument(std::string(kBadDerivedName));
}

void publish_derived(const std::string& target, DerivedKind kind, std::string_view table,
                     std::string_view column, uint64_t generation,
                     std::span<const DerivedRunMeta> runs, std::array<uint64_t, 2> aux) {
  // Checked before `make`, so a bad identity or run name throws InvalidArgument and nothing is
  // written.
  check_derived(table, column, runs);
  DerivedRunManifest manifest =
      DerivedRunManifest::make(kind, std::string(table), std::string(column), generation,
                               std::vector<DerivedRunMeta>(runs.begin(), runs.end()), aux);
  // Pending file written and synced, renamed over the target, directory
  // synced; a failed directory sync is an Io error here too.
  manifest.publish(target);
}

// The vector run manifest of the file-backed runs, or nothing when no run
// has a file.
std::optional<DerivedRunManifest> vector_manifest_for(std::string_view table,
                                                      std::string_view column, uint64_t generation,
                                                      std::span<const DerivedRunMeta> mapped_runs) {
  std::vector<DerivedRunMeta> listed;
  for (const DerivedRunMeta& run : mapped_runs) {
    // Runs held only in memory have no file and are left out of the manifest.
    if (run.file.empty()) continue;
    DerivedRunMeta meta = run;
    // The level is reset on a copy, so `mapped_runs` itself is unchanged.
    meta.level = 0;
    listed.push_back(std::move(meta));
  }
  // Nothing here makes `publish_vector_manifest` remove the manifest instead of writing one.
  if (listed.empty()) return std::nullopt;
  return DerivedRunManifest::make(DerivedKind::Vector, std::string(table), std::string(column),
                                  generation, std::move(listed), {0, 0});
}

}  // namespace

std::string indexes_dir(std::string_view db_path) { return durable::join(db_path, layout::kIndexesDir); }

std::string index_scratch_dir(std::string_view db_path) {
  return durable::join(indexes_dir(db_path), "tmp");
}

std::string index_build_temp_dir(std::string_view db_path, const memory::MemoryOptions& memory) {
  // Without a spill directory the database's own scratch directory is used.
  if (!memory.spill_directory.has_value()) return index_scratch_dir(db_path);
  // The sort's run files are reopened by path: outside the database they go
  // only where nobody else can swap them.
  durable::create_private_dir(*memory.spill_directory, "spill directory");
  return *memory.spill_directory;
}

std::string vectors_dir(std::string_view db_path) { return durable::join(db_path, layout::kVectorsDir); }

std::string index_stem(std::string_view table, std::string_view column) {
  uint32_t crc = util::crc32(table);
  // The zero byte separates table from column, so ("ab", "c") and ("a", "bc") feed different bytes
  // to the CRC.
  crc = util::crc32(std::string_view("\0", 1), crc);
  crc = util::crc32(column, crc);
  char text[9];
  // "%08x" zero-pads to eight digits; the ninth byte holds the terminator that snprintf writes,
  // which the next line drops.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return std::string(text, 8);
}

std::string sidx_path(std::string_view db_path, std::string_view table, std::string_view column) {
  return durable::join(indexes_dir(db_path), stem_with(table, column, ".sidx"));
}

std::string tidx_path(std::string_view db_path, std::string_view table, std::string_view column) {
  return durable::join(indexes_dir(db_path), stem_with(table, column, ".tidx"));
}

std::string vidx_path(std::string_view db_path, std::string_view table, std::string_view column) {
  return durable::join(vectors_dir(db_path), stem_with(table, column, ".vidx"));
}

std::string sidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column) {
  return durable::join(indexes_dir(db_path), stem_with(table, column, ".sidx.runs"));
}

std::string tidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column) {
  return durable::join(indexes_dir(db_path), stem_with(table, column, ".tidx.runs"));
}

std::string vidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column) {
  return durable::join(vectors_dir(db_path), stem_with(table, column, ".vidx.runs"));
}

std::string sidx_run_filename(std::string_view table, std::string_view column, uint8_t level) {
  return level_run_filename(table, column, level, ".sidx.run");
}

std::string tidx_run_filename(std::string_view table, std::string_view column, uint8_t level) {
  return level_run_filename(table, column, level, ".tidx.run");
}

std::string vidx_run_filename(std::string_view table, std::string_view column) {
  std::string name = index_stem(table, column);
  name += '-';
  name += util::new_ulid_text();
  name += ".vidx.run";
  return name;
}

void publish_secondary_manifest(const std::string& db_path, std::string_view table,
                                std::string_view column, uint64_t generation,
                                std::span<const DerivedRunMeta> runs) {
  publish_derived(sidx_manifest_path(db_path, table, column), DerivedKind::Secondary, table, column,
                  generation, runs, {0, 0});
}

std::array<uint64_t, 2> text_manifest_aux(const TextIndexCounts& c) {
  // Example: base 10, removed 4, delta 3 gives 9 documents; with removed 12 the subtraction stops
  // at 0, giving 3.
  return {saturating_add(saturating_sub(c.base_documents, c.removed_documents), c.delta_documents),
          saturating_add(saturating_sub(c.base_tokens, c.removed_tokens), c.delta_tokens)};
}

void publish_text_manifest(const std::string& db_path, std::string_view table,
                           std::string_view column, uint64_t generation,
                           std::span<const DerivedRunMeta> runs, const TextIndexCounts& counts) {
  publish_derived(tidx_manifest_path(db_path, table, column), DerivedKind::Text, table, column,
                  generation, runs, text_manifest_aux(counts));
}

void publish_vector_manifest(const std::string& db_path, std::string_view table,
                             std::string_view column, uint64_t generation,
                             std::span<const DerivedRunMeta> mapped_runs,
                             std::optional<uint64_t>& published_generation) {
  const std::string target = vidx_manifest_path(db_path, table, column);
  std::optional<DerivedRunManifest> manifest =
      vector_manifest_for(table, column, generation, mapped_runs);
  if (manifest.has_value()) {
    // Only the filtered runs are checked, so a file-less run's empty name does not refuse the
    // publication.
    check_derived(table, column, manifest->runs);
    manifest->publish(target);
    // Set only after `publish` returns; if it throws, the previous value stays.
    published_generation = generation;
    return;
  }
  // Cleared before the unlink, so a failed removal still leaves no generation recorded for a
  // manifest that may be gone.
  published_generation.reset();
  int err = platform::unlink_path(target);
  // A manifest that is already missing counts as removed.
  if (err != 0 && err != ENOENT) throw Error::io(err);
}

void publish_primary_run_manifest(const std::string& db_path, uint64_t generation,
                                  std::span<const PrimaryRunMeta> runs) {
  // The primary manifest has no table or column identity, so only its run names are checked.
  for (const PrimaryRunMeta& run : runs) {
    if (!run_manifest::is_valid_run_file_name(run.file)) {
      throw Error::invalid_argument(std::string(kBadPrimaryName));
    }
  }
  PrimaryRunManifest manifest;
  manifest.generation = generation;
  manifest.runs.assign(runs.begin(), runs.end());
  // Given the "indexes" directory rather than a file path; the manifest is "primary.runs" inside
  // it.
  manifest.publish(indexes_dir(db_path));
}

}  // namespace vorlakdb::db
