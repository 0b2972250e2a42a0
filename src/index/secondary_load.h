// Loading the secondary indexes of a database at open, or building them
// again from the stored records.
//
// For every index the catalog declares, in catalog order and, within a table,
// in definition order, `load_or_build_secondary_indexes` produces its
// `SecIdx`:
//
//   reuse    the run manifest "<stem>.sidx.runs" was published for exactly
//            the open's committed version, and every run it lists passes
//            every check: listed once, its length equal to the listed bytes,
//            a paged index whose header stamp equals the listed generation,
//            every page sound, the secondary format marker first. The runs
//            are mapped, not read into memory.
//   rebuild  otherwise, on a writable open: the table's live records are
//            written as one base run to "<stem>.sidx.tmp" (the sort spills to
//            the memory options' spill directory, else "indexes/tmp", within
//            `maintenance_pool_bytes`), renamed over "<stem>.sidx", the
//            directory is synced, the run is opened and a manifest listing
//            only it (level 255, the committed version) is published.
//   omitted  otherwise, on a read-only open: the index is left out of the
//            map. A read-only open writes nothing.
//
// Why the published runs were not reused is never an error: each index that
// is rebuilt or left out adds one line to `warnings` and the open goes on.
// Only a failure of a rebuild (the build itself, the rename, the directory
// sync, opening the new run, its marker check, the publication) is thrown;
// it aborts the whole load. A rebuild that fails while writing leaves its
// temporary file behind for the orphan cleanup of a later writable open;
// since the manifest still does not match, that open rebuilds again. Run
// files of a replaced manifest stay until the orphan cleanup removes them.
//
// Records at or below a table's epoch belong to an earlier table of that
// name and never reach a rebuilt index.
//
// The loader keeps no state, takes no lock and charges no memory: it runs on
// the opening thread while the database lock keeps other processes out.
#ifndef VORLAKDB_INDEX_SECONDARY_LOAD_H_
#define VORLAKDB_INDEX_SECONDARY_LOAD_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_map.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "util/memory.h"

namespace vorlakdb::db {

// The secondary indexes of `tables`, keyed by (table, column), for the
// database at `db_path` whose committed version is `generation`. `primary`
// and `segments` are the primary index after the WAL replay and the readers
// of its segment files; blob values are read from "<db>/blobs". Both are
// only read. Appends to `warnings` as described above. Throws the first
// failure of a rebuild.
IndexMap<SecIdx> load_or_build_secondary_indexes(const std::string& db_path,
                                                 std::span<const schema::TableSchema> tables,
                                                 uint64_t generation, const PrimaryIdx& primary,
                                                 const SegmentReaders& segments,
                                                 const memory::MemoryOptions& memory, bool read_only,
                                                 std::vector<std::string>& warnings);

// Writes the index of (`table`, `column`) from the table's live records as
// one base run: built in "<index_path>.tmp" (the sort spills as above),
// renamed over `index_path` ("<stem>.sidx"), the directory synced, opened,
// and published as the only run (level 255) of a manifest at `generation`,
// which stamps the run too. Throws the first failure; what it leaves is
// described above.
SecIdx rebuild_secondary_index(const std::string& db_path, const std::string& index_path,
                               const schema::TableSchema& table, std::string_view column,
                               uint64_t generation, const PrimaryIdx& primary,
                               const SegmentReaders& segments, const memory::MemoryOptions& memory);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_SECONDARY_LOAD_H_
