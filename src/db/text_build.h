// Building and installing full-text indexes from the stored records and
// from published run files: CREATE of a text index, the open (loading the
// published runs, or building the index again when they are missing or
// damaged) and the rebuild of derived indexes after a segment rewrite.
//
// `write_text_from_canonical` reads the newest version of every record of
// one table from the primary index in id order and writes one complete
// text run (search/text_run.h): one live document per record whose newest
// version is newer than the table's epoch, is not a deletion, and holds a
// Text value with at least one token in the column. The caller keeps the
// primary index unchanged meanwhile (it holds the state lock) and writes
// under a temporary name; only a normal return means a complete file. The
// calling thread's query control is checked before the first record and
// after every 256.
//
// `install_text_run` moves a finished build into place, publishes the
// index's run manifest (one run of level 255) and returns the loaded index;
// the caller inserts it into the state it holds under the write lock.
#ifndef VORLAKDB_DB_TEXT_BUILD_H_
#define VORLAKDB_DB_TEXT_BUILD_H_

#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "index/index_map.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "schema/schema.h"
#include "search/text_index.h"
#include "util/memory.h"

namespace vorlakdb::db {

// What a build counted: documents and tokens.
struct TextBuildCounts {
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
};

// Writes the text run of (`table`, `column`) to `run_path`, stamped
// `generation`, sorting within `budget_bytes` (0 counts as 1) with spill
// files in `temp_dir` (created when missing). Throws Io, the Corrupt and Io
// errors of record reads, QueryInterrupted.
TextBuildCounts write_text_from_canonical(const std::string& run_path, const std::string& temp_dir,
                                          uint64_t generation, uint64_t budget_bytes,
                                          const std::string& blobs_dir, std::string_view table,
                                          std::string_view column, uint64_t table_epoch,
                                          const PrimaryIdx& primary, const SegmentReaders& segments);

// Renames `build_path` to `run_path`, syncs its directory, opens and checks
// the run, publishes the index's run manifest listing it alone (level 255,
// `generation`, with `counts` as the index's statistics) and returns the
// index over it. Deletes nothing on failure.
search::TextIdx install_text_run(const std::string& db_path, const std::string& build_path,
                                 const std::string& run_path, std::string_view table,
                                 std::string_view column, uint64_t generation,
                                 const TextBuildCounts& counts);

// Publishes the run manifest of `index` listing its runs at `generation`,
// with its document count and total length as the persisted counters.
void publish_text_index_manifest(const std::string& db_path, std::string_view table,
                                 std::string_view column, uint64_t generation,
                                 const search::TextIdx& index);

// Writes the index of (`table`, `column`) from the table's live records as
// one base run: built in "<stem>.tidx.tmp" (removed again on a failed
// build), renamed over "<stem>.tidx", the directory synced, opened, and
// published as the only run of a manifest at `generation`. The sort spills
// to the index build directory of `memory` within maintenance_pool_bytes.
search::TextIdx rebuild_text_index(const std::string& db_path, const schema::TableSchema& table,
                                   std::string_view column, uint64_t generation,
                                   const PrimaryIdx& primary, const SegmentReaders& segments,
                                   const memory::MemoryOptions& memory);

// The text indexes of `tables` (catalog order, then definition order) for
// the database at `db_path` whose committed version is `generation`. An
// index whose manifest was published for exactly `generation` and whose
// runs all check out (length, generation stamp, every page, format marker)
// is loaded from them; any failure there is passed over and the index
// rebuilt: on disk by `rebuild_text_index` when writable, in memory when
// read-only, where MemoryLimit "read-only text-index recovery for T.C
// exceeds memory.index_delta_pool_bytes (N); open writable once to rebuild
// its mmap index" ends the open once the index's delta outgrows the pool.
// Throws the first failure of a rebuild; QueryInterrupted from the thread's
// query control.
IndexMap<search::TextIdx> load_or_build_text_indexes(const std::string& db_path,
                                                     std::span<const schema::TableSchema> tables,
                                                     uint64_t generation, const PrimaryIdx& primary,
                                                     const SegmentReaders& segments,
                                                     const memory::MemoryOptions& memory,
                                                     bool read_only);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_TEXT_BUILD_H_
