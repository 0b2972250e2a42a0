/*
 * Produces full-text indexes for the open and for rebuilds. It either reuses the runs a manifest
 * published for the current generation, after checking each one, or scans the table's newest
 * record versions to make a new index. A writable rebuild writes one run under a temporary name
 * through the canonical run builder, renames it into place, reopens it and publishes a one-run
 * manifest. A read-only open instead adds each document to an in-memory index bounded by the delta
 * pool.
 */
#include "db/text_build.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "search/text_run.h"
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

// The size comes from stat; a failed stat throws the Io error for the returned code instead of
// yielding a length.
uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (int err = platform::stat_path(path, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// "<stem>.tidx" -> "<stem>.tidx.tmp".
std::string build_path_of(const std::string& index_path) { return index_path + ".tmp"; }

// The index over the runs its manifest lists for exactly `generation`.
// Throws the first failed check.
search::TextIdx load_published(const std::string& db_path, std::string_view table,
                               std::string_view column, uint64_t generation) {
  // Passing the expected kind, table, column and generation lets the load refuse a manifest for
  // anything else, and the thrown error sends the caller to a rebuild.
  const DerivedRunManifest manifest = DerivedRunManifest::load(
      tidx_manifest_path(db_path, table, column), DerivedKind::Text, table, column, generation);
  const std::string dir = indexes_dir(db_path);
  // The views point into `manifest.runs`, which outlives the loop.
  absl::flat_hash_set<std::string_view> seen;
  std::vector<search::TextRun> runs;
  runs.reserve(manifest.runs.size());
  for (const DerivedRunMeta& meta : manifest.runs) {
    // A filename listed twice counts as a corrupt manifest.
    if (!seen.insert(meta.file).second) throw Error::corrupt("text run manifest: duplicate filename");
    const std::string path = durable::join(dir, meta.file);
    // The length is compared before the file is opened, so a file of the wrong size is refused
    // without opening it.
    if (file_length(path) != meta.bytes) {
      throw Error::corrupt("text run " + meta.file + " has the wrong length");
    }
    std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(path);
    // The generation stamped inside the run must also match its manifest entry.
    if (index->generation() != meta.generation) {
      throw Error::corrupt("text run " + meta.file + " has the wrong generation");
    }
    // Every page is checked here, so damage shows up at load time as an error and a rebuild.
    index->validate_pages();
    runs.push_back(search::TextRun{meta, std::move(index)});
  }
  // The manifest's first two aux values go into the document-count and total-length arguments, the
  // positions `install_text_run` fills from its build counts.
  return search::TextIdx::paged_runs(generation, std::move(runs), manifest.aux[0], manifest.aux[1]);
}

// The index built in memory from the live records, for a read-only open.
search::TextIdx build_in_memory(const std::string& db_path, const schema::TableSchema& table,
                                std::string_view column, const PrimaryIdx& primary,
                                const SegmentReaders& segments, const memory::MemoryOptions& memory) {
  const std::string blobs = durable::join(db_path, layout::kBlobsDir);
  search::TextIdx index;
  // Each record arrives with its versions, and `versions.back()` is taken as the newest, the same
  // rule the canonical build uses.
  primary.visit_table(table.name, [&](std::string_view id, const auto& versions) {
    const VersionEntry& newest = versions.back();
    // Versions at or below the epoch belong to an earlier table of the name, and tombstones are
    // deleted records; neither yields a document.
    if (newest.version <= table.epoch || newest.is_tombstone()) return;
    const Record record = read_record_kind(&blobs, segments, newest);
    const auto it = record.find(column);
    // A record without the column, or with a non-Text value in it, contributes nothing.
    if (it == record.end() || it->second.tag() != Value::Tag::Text) return;
    index.add(id, it->second.as_text());
    // The check runs after every add, so the open fails at the first document that pushes the
    // delta past the pool.
    if (index.delta_memory_bytes() > memory.index_delta_pool_bytes) {
      throw Error::with_text(ErrorKind::MemoryLimit,
                             "read-only text-index recovery for " + table.name + "." + std::string(column) +
                                 " exceeds memory.index_delta_pool_bytes (" +
                                 std::to_string(memory.index_delta_pool_bytes) +
                                 "); open writable once to rebuild its mmap index");
    }
  });
  return index;
}

}  // namespace

TextBuildCounts write_text_from_canonical(const std::string& run_path, const std::string& temp_dir,
                                          uint64_t generation, uint64_t budget_bytes,
                                          const std::string& blobs_dir, std::string_view table,
                                          std::string_view column, uint64_t table_epoch,
                                          const PrimaryIdx& primary, const SegmentReaders& segments) {
  // Rows are counted and the thread's query control is checked before each one, so a long build
  // can end with QueryInterrupted.
  ScanInterruptCheck interrupt;
  // The builder spills to `temp_dir` within `budget_bytes`; `run_path` holds a complete run only
  // after `finish` returns.
  search::text::CanonicalRunBuilder builder(run_path, temp_dir, generation, budget_bytes);
  PrimaryTableScan scan(primary, table);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();

    const VersionEntry& newest = scan.versions().back();
    // Versions at or below the epoch belong to a dropped table of the same
    // name; a deleted record holds no document.
    if (newest.version <= table_epoch || newest.is_tombstone()) continue;
    const Record record = read_record_kind(&blobs_dir, segments, newest);
    const auto it = record.find(column);
    if (it == record.end() || it->second.tag() != Value::Tag::Text) continue;
    builder.add_document(scan.id(), it->second.as_text());
  }
  // The document and token counts the builder reports after `finish` become the statistics the
  // install publishes.
  builder.finish();
  return TextBuildCounts{builder.doc_count(), builder.total_len()};
}

search::TextIdx install_text_run(const std::string& db_path, const std::string& build_path,
                                 const std::string& run_path, std::string_view table,
                                 std::string_view column, uint64_t generation,
                                 const TextBuildCounts& counts) {
  // The rename puts the run in place in one step, and the directory sync makes the new name
  // durable before any manifest names it.
  if (int err = platform::rename_path(build_path, run_path)) throw Error::io(err);
  durable::fsync_dir(durable::parent_of(run_path));

  // The manifest stores only the part after the last slash, or the whole path when it has no
  // slash.
  const size_t slash = run_path.find_last_of('/');
  const std::string file = slash == std::string::npos ? run_path : run_path.substr(slash + 1);
  struct stat st {};
  // The size is read from the renamed file, so it is the length `load_published` will later
  // compare against.
  if (int err = platform::stat_path(run_path, st)) throw Error::io(err);
  const run_manifest::DerivedRunMeta meta{file, run_manifest::kUnpickedLevel,
                                          static_cast<uint64_t>(st.st_size), generation};

  std::vector<search::TextRun> runs;
  runs.push_back(search::TextRun{meta, paged::PagedIndex::open(run_path)});
  // Checks the run's format marker before anything names it.
  search::TextIdx index =
      search::TextIdx::paged_runs(generation, std::move(runs), counts.doc_count, counts.total_len);

  TextIndexCounts manifest_counts;
  manifest_counts.base_documents = counts.doc_count;
  manifest_counts.base_tokens = counts.total_len;
  // Publishing last means the manifest names a run only after it has been renamed, synced and
  // opened.
  publish_text_manifest(db_path, table, column, generation, std::span(&meta, 1), manifest_counts);
  return index;
}

void publish_text_index_manifest(const std::string& db_path, std::string_view table,
                                 std::string_view column, uint64_t generation,
                                 const search::TextIdx& index) {
  std::vector<run_manifest::DerivedRunMeta> metas;
  // The runs are listed in the index's own order with their stored metadata, alongside the index's
  // current totals.
  metas.reserve(index.runs().size());
  for (const search::TextRun& run : index.runs()) metas.push_back(run.meta);
  TextIndexCounts counts;
  counts.base_documents = index.doc_count();
  counts.base_tokens = index.total_len();
  publish_text_manifest(db_path, table, column, generation, metas, counts);
}

search::TextIdx rebuild_text_index(const std::string& db_path, const schema::TableSchema& table,
                                   std::string_view column, uint64_t generation,
                                   const PrimaryIdx& primary, const SegmentReaders& segments,
                                   const memory::MemoryOptions& memory) {
  // The build path is the index path plus ".tmp", so the published run is untouched until the
  // rename.
  const std::string index_path = tidx_path(db_path, table.name, column);
  const std::string build_path = build_path_of(index_path);
  TextBuildCounts counts;
  // Only the build is guarded: a failure removes the partial temporary file and rethrows, while
  // install failures leave the files as they are.
  try {
    counts = write_text_from_canonical(build_path, index_build_temp_dir(db_path, memory), generation,
                                       memory.maintenance_pool_bytes,
                                       durable::join(db_path, layout::kBlobsDir), table.name, column,
                                       table.epoch, primary, segments);
  } catch (...) {
    (void)platform::unlink_path(build_path);
    throw;
  }
  // The install renames the build over `index_path`, replacing this index's previous run file.
  return install_text_run(db_path, build_path, index_path, table.name, column, generation, counts);
}

IndexMap<search::TextIdx> load_or_build_text_indexes(const std::string& db_path,
                                                     std::span<const schema::TableSchema> tables,
                                                     uint64_t generation, const PrimaryIdx& primary,
                                                     const SegmentReaders& segments,
                                                     const memory::MemoryOptions& memory,
                                                     bool read_only) {
  IndexMap<search::TextIdx> out;
  for (const schema::TableSchema& table : tables) {
    for (const schema::TextIndexDef& def : table.text_indexes) {
      // Reuse is tried for each index; an Error from any check falls through to a rebuild, while
      // other exceptions propagate out of the open.
      try {
        out.insert_or_assign(IndexKey{table.name, def.column},
                             load_published(db_path, table.name, def.column, generation));
        continue;
      } catch (const Error&) {
        // Whatever stops the reuse only means a rebuild; it never fails the
        // open.
      }
      // A read-only open builds in memory and writes nothing, while a writable open writes and
      // publishes a new run.
      out.insert_or_assign(IndexKey{table.name, def.column},
                           read_only ? build_in_memory(db_path, table, def.column, primary, segments, memory)
                                     : rebuild_text_index(db_path, table, def.column, generation, primary,
                                                          segments, memory));
    }
  }
  return out;
}

}  // namespace vorlakdb::db
