// File names of the derived indexes and the publication of run manifests.
//
// Every secondary, text and vector index belongs to one (table, column) pair
// and names all its files from that pair's stem: the CRC-32 of the table
// name, one zero byte and the column name, as eight lower-case hexadecimal
// digits. Table and column names therefore never reach the file system
// themselves. Secondary and text files live in "indexes", vector files in
// "vectors":
//
//   <stem>.sidx    <stem>.sidx.runs    <stem>-L<level>-<ULID>.sidx.run
//   <stem>.tidx    <stem>.tidx.runs    <stem>-L<level>-<ULID>.tidx.run
//   <stem>.vidx    <stem>.vidx.runs    <stem>-<ULID>.vidx.run
//   primary.runs   (the primary index's run manifest, in "indexes")
//
// Levels are written in decimal without padding (L0, L255); every run name
// draws a fresh ULID. Two pairs whose stems collide would share files; the
// names do not detect it.
//
// Publication writes a run manifest (run_manifest.h) through a synced
// pending file beside it, renames it over the old one and syncs the
// directory. A failed preparation or rename leaves the previous manifest in
// place. A failed directory sync after the rename is reported as Io although
// the new manifest is in place: callers treat the publication as possibly
// done. Run file names join a directory path when the index is loaded, so a
// name that is empty, "." or "..", or holds "/", "\" or a NUL byte is
// refused before anything is written.
//
// Nothing here locks: callers keep two publications of one index apart.
#ifndef VORLAKDB_INDEX_INDEX_FILES_H_
#define VORLAKDB_INDEX_INDEX_FILES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/run_manifest.h"
#include "util/memory.h"

namespace vorlakdb::db {

// "<db>/indexes" and "<db>/vectors".
std::string indexes_dir(std::string_view db_path);

// "<db>/indexes/tmp": where index builds spill when no spill directory is
// set, and where a crashed build's sort runs are cleaned up.
std::string index_scratch_dir(std::string_view db_path);

// Where the external sorts of index builds spill: the spill directory of
// `memory` when one is set, else `index_scratch_dir`. A set spill directory
// is made ready here (`durable::create_private_dir`, "spill directory"):
// throws Io when it cannot be made or is not this user's private directory.
std::string index_build_temp_dir(std::string_view db_path, const memory::MemoryOptions& memory);
std::string vectors_dir(std::string_view db_path);

// The eight-character stem of the index of `column` in `table`.
std::string index_stem(std::string_view table, std::string_view column);
// The stem of a vector index's files (the same stem).
inline std::string vidx_stem(std::string_view table, std::string_view column) {
  return index_stem(table, column);
}

// Paths of the index files and their run manifests.
std::string sidx_path(std::string_view db_path, std::string_view table, std::string_view column);
std::string tidx_path(std::string_view db_path, std::string_view table, std::string_view column);
std::string vidx_path(std::string_view db_path, std::string_view table, std::string_view column);
std::string sidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column);
std::string tidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column);
std::string vidx_manifest_path(std::string_view db_path, std::string_view table,
                               std::string_view column);

// Bare file names of new runs; the caller joins them to "indexes" or
// "vectors".
std::string sidx_run_filename(std::string_view table, std::string_view column, uint8_t level);
std::string tidx_run_filename(std::string_view table, std::string_view column, uint8_t level);
std::string vidx_run_filename(std::string_view table, std::string_view column);

// Publishes the secondary run manifest listing `runs` in order, aux [0, 0].
// Throws InvalidArgument "derived run manifest: invalid identity or
// filename" for an empty table or column or a bad run name, or Io.
void publish_secondary_manifest(const std::string& db_path, std::string_view table,
                                std::string_view column, uint64_t generation,
                                std::span<const run_manifest::DerivedRunMeta> runs);

// The statistics of a text index that its run manifest records: its base
// (persisted) counters, what its live delta removed from the base, and what
// the live delta adds.
struct TextIndexCounts {
  uint64_t base_documents = 0;
  uint64_t removed_documents = 0;
  uint64_t delta_documents = 0;
  uint64_t base_tokens = 0;
  uint64_t removed_tokens = 0;
  uint64_t delta_tokens = 0;
};

// [document count, token count] as if the live delta were folded into the
// runs: base minus removed (stopping at 0) plus delta (stopping at 2^64-1).
std::array<uint64_t, 2> text_manifest_aux(const TextIndexCounts& counts);

// Publishes the text run manifest listing `runs`, with `text_manifest_aux`
// as its aux. Throws as `publish_secondary_manifest`.
void publish_text_manifest(const std::string& db_path, std::string_view table,
                           std::string_view column, uint64_t generation,
                           std::span<const run_manifest::DerivedRunMeta> runs,
                           const TextIndexCounts& counts);

// Publishes the vector run manifest of one index from its memory-mapped
// runs, oldest first; a run whose `file` is empty has no file and is left
// out, and every listed run is written with level 0. When no run has a file
// the manifest is removed instead (a missing one is fine; the directory is
// not synced). `published_generation` is the index's record of the manifest
// on disk: set to `generation` only after a publication fully succeeded,
// cleared before a removal. Throws as `publish_secondary_manifest`; a
// removal failure is Io.
void publish_vector_manifest(const std::string& db_path, std::string_view table,
                             std::string_view column, uint64_t generation,
                             std::span<const run_manifest::DerivedRunMeta> mapped_runs,
                             std::optional<uint64_t>& published_generation);

// Publishes "primary.runs" listing `runs` in order (also when empty).
// Throws InvalidArgument "primary run manifest: invalid run filename" for a
// bad run name, or Io.
void publish_primary_run_manifest(const std::string& db_path, uint64_t generation,
                                  std::span<const run_manifest::PrimaryRunMeta> runs);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_INDEX_FILES_H_
