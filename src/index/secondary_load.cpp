/*
 * Builds the map of secondary indexes at open, one entry per (table, column) the tables declare.
 * For each, `load_published` tries the runs listed by the manifest for exactly `generation`, and
 * any `Error` it throws becomes the warning text. On a writable open that text explains a
 * `rebuild_secondary_index`; on a read-only open the index is left out. The rebuild renames the
 * finished file into place and syncs the directory before publishing, so the new manifest names a
 * file that is already there. Errors from a rebuild are not caught and end the whole load.
 */
#include "index/secondary_load.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "index/index_files.h"
#include "index/secondary_build.h"
#include "platform/fs.h"
#include "storage/layout.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;
using run_manifest::DerivedRunMeta;

// The length of the file at `path`. Throws Io.
uint64_t file_length(const std::string& path) {
  struct stat st {};
  // `stat_path` reports failure as a nonzero error number, not as an exception, so it is turned
  // into an Io error here.
  if (int err = platform::stat_path(path, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// The index built from the runs its manifest lists for exactly `generation`.
// Throws the first failed check.
SecIdx load_published(const std::string& db_path, const std::string& manifest_path,
                      std::string_view table, std::string_view column, uint64_t generation) {
  const DerivedRunManifest manifest =
      DerivedRunManifest::load(manifest_path, DerivedKind::Secondary, table, column, generation);
  const std::string dir = indexes_dir(db_path);
  // The views point into `manifest.runs`, which outlives the loop, so no filename is copied.
  absl::flat_hash_set<std::string_view> seen;
  std::vector<SecRun> runs;
  runs.reserve(manifest.runs.size());
  for (const DerivedRunMeta& meta : manifest.runs) {
    if (!seen.insert(meta.file).second) {
      throw Error::corrupt("secondary run manifest: duplicate filename");
    }
    const std::string path = durable::join(dir, meta.file);
    // The file's length is compared with the listed byte count before the file is opened.
    if (file_length(path) != meta.bytes) {
      throw Error::corrupt("secondary run " + meta.file + " has the wrong length");
    }
    std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(path);
    // The generation stamped in the file's header must equal the generation the manifest lists for
    // that run.
    if (index->generation() != meta.generation) {
      throw Error::corrupt("secondary run " + meta.file + " has the wrong generation");
    }
    // Checks the run's pages here, at load time.
    index->validate_pages();
    runs.push_back(SecRun{meta, std::move(index)});
  }
  // `paged_runs` adds the format-marker check for each run; a failure there also reaches the
  // caller's catch and triggers a rebuild.
  return SecIdx::paged_runs(generation, std::move(runs));
}

}  // namespace

SecIdx rebuild_secondary_index(const std::string& db_path, const std::string& index_path,
               const schema::TableSchema& table, std::string_view column, uint64_t generation,
               const PrimaryIdx& primary, const SegmentReaders& segments,
               const memory::MemoryOptions& memory) {
  const std::string temp_path = index_path + ".tmp";
  write_secondary_from_canonical(temp_path, index_build_temp_dir(db_path, memory), generation,
                                 memory.maintenance_pool_bytes,
                                 durable::join(db_path, layout::kBlobsDir), table.name, column,
                                 table.epoch, primary, segments);
  // Only a fully written temporary file is renamed over the index path, so a failed build never
  // replaces the old file.
  if (int err = platform::rename_path(temp_path, index_path); err != 0) throw Error::io(err);
  durable::fsync_dir(indexes_dir(db_path));

  DerivedRunMeta meta;
  // Keeps the part after the last slash: "db/indexes/t.c.sidx" gives "t.c.sidx". With no slash,
  // `rfind` returns npos, npos + 1 wraps to 0, and the whole path is kept.
  meta.file = index_path.substr(index_path.rfind('/') + 1);
  meta.level = run_manifest::kUnpickedLevel;
  // The byte count is read from the renamed file, so the manifest lists the length the next load
  // will check.
  meta.bytes = file_length(index_path);
  meta.generation = generation;
  std::vector<SecRun> runs;
  runs.push_back(SecRun{meta, paged::PagedIndex::open(index_path)});
  SecIdx index = SecIdx::paged_runs(generation, std::move(runs));

  const DerivedRunMeta listed[] = {meta};
  // Publishes only after the run has opened and passed its marker check.
  publish_secondary_manifest(db_path, table.name, column, generation, listed);
  return index;
}

IndexMap<SecIdx> load_or_build_secondary_indexes(const std::string& db_path,
                                                 std::span<const schema::TableSchema> tables,
                                                 uint64_t generation, const PrimaryIdx& primary,
                                                 const SegmentReaders& segments,
                                                 const memory::MemoryOptions& memory, bool read_only,
                                                 std::vector<std::string>& warnings) {
  IndexMap<SecIdx> out;
  for (const schema::TableSchema& table : tables) {
    for (const schema::IndexDef& def : table.indexes) {
      const std::string index_path = sidx_path(db_path, table.name, def.column);
      const std::string manifest_path = sidx_manifest_path(db_path, table.name, def.column);
      std::string reason;
      try {
        out.insert_or_assign(IndexKey{table.name, def.column},
                             load_published(db_path, manifest_path, table.name, def.column,
                                            generation));
        // On success, skips the rebuild.
        continue;
      } catch (const Error& e) {
        // Whatever stops the reuse only decides between a rebuild and
        // leaving the index out; it never fails the open.
        reason = e.what();
      }
      const std::string name = "secondary index " + table.name + "." + def.column;
      // A read-only open writes nothing, so the index is simply missing from the returned map.
      if (read_only) {
        warnings.push_back(name + " left out: " + reason);
        continue;
      }
      warnings.push_back(name + " rebuilt: " + reason);
      out.insert_or_assign(IndexKey{table.name, def.column},
                           rebuild_secondary_index(db_path, index_path, table, def.column,
                                                   generation, primary, segments, memory));
    }
  }
  return out;
}

}  // namespace vorlakdb::db
