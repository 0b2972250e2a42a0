// Building, loading and writing vector indexes from the stored records and
// from their files: the open (runs listed by the index's run manifest, else
// the base file in either format, else a build from the table's rows), the
// rebuild of derived indexes after a segment rewrite, and the publication of
// an index's run manifest.
//
// Files of the index of (T, C), all in "<db>/vectors", named from the pair's
// stem (index/index_files.h): the base file "<stem>.vidx", its build
// temporary "<stem>.vidx.tmp", the run manifest "<stem>.vidx.runs" and runs
// "<stem>-<ULID>.vidx.run".
//
// At open an index is reused from its files even when commits were made
// after their publication, then caught up from the table's records:
//
//   runs     the manifest decodes, names (vector, T, C), was published at or
//            below the committed version, lists at least one run, in
//            non-decreasing generation order, none above the committed
//            version, and every run loads with the generation listed. The
//            runs are combined oldest first, a newer copy of an id hiding
//            every older one. G = the manifest's generation, K = min(G, the
//            first run's generation).
//   base     otherwise the base file, in the current or the older format
//            (search/vector_legacy.h), generation at most the committed
//            version. G = K = its generation.
//   build    otherwise the table's rows are indexed: written as the base
//            file and published as the manifest's only run on a writable
//            open (when there is any vector), kept in memory otherwise.
//
// The catch-up visits every record of the table once. With v the version of
// its newest state: v <= K needs nothing; K < v <= G is left as the runs
// have it when a run of generation >= v holds the id, and the id is removed
// when no run holds it or the record is gone; v > G is applied (its vector
// inserted, or the id removed). A put in (K, G] whose id only a run older
// than v holds is applied as well: a put that left the vector as it was
// keeps its node in the run that held it, whatever the run's generation,
// and inserting the same vector keeps that node (VecIdx::insert), while
// another vector takes a new one. So every live row with a vector ends up
// held by exactly one node that carries its newest vector, and a record is
// read only when the files cannot tell. A record's node that the scan did
// not meet (deleted, gone from the primary index, or of an earlier table of
// the same name) is hidden afterwards.
// When the live graph reaches the index-delta pool the scan flushes it as a
// run (also on a read-only open, whose manifest is then left alone); a
// writable open that flushed publishes the manifest at the end. Reasons not
// to reuse files are never reported; failures of the catch-up and of a
// build are.
//
// A writable open removes this index's runs that it did not load. The sum
// of the live-graph estimates of all indexes must stay within the
// index-delta pool: MemoryLimit "vector index deltas need an estimated {}
// bytes, exceeding memory.index_delta_pool_bytes ({})".
//
// Nothing here locks: the open runs before the shared state exists, and the
// rebuild's caller holds the state's write lock.
#ifndef VORLAKDB_DB_VECTOR_BUILD_H_
#define VORLAKDB_DB_VECTOR_BUILD_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_map.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "schema/schema.h"
#include "search/vector_index.h"
#include "storage/run_manifest.h"
#include "util/memory.h"

namespace vorlakdb::db {

// The manifest entries of the mapped runs of `index`, oldest first.
std::vector<run_manifest::DerivedRunMeta> vector_run_metas(const search::VecIdx& index);

// Publishes the run manifest of `index` at `generation` (removed when the
// index has no run file). Throws as `publish_vector_manifest`.
void publish_vector_index_manifest(const std::string& db_path, std::string_view table,
                                   std::string_view column, uint64_t generation,
                                   search::VecIdx& index);

// The MemoryLimit text of an over-budget build.
enum class VectorBuildLimitText {
  // "building vector index T.C exceeds memory.maintenance_pool_bytes"
  // (the create-vector-index request).
  Create,
  // "building vector index T.C exceeds the N-byte maintenance pool; raise
  // memory.maintenance_pool_bytes" (the rebuilds at open and after a
  // rewrite).
  Rebuild,
};

// The MemoryLimit error of a build of `table`.`column` over `budget_bytes`.
Error vector_build_limit_error(std::string_view table, std::string_view column,
                               uint64_t budget_bytes, VectorBuildLimitText text);

// Every live record of `table` whose newest state holds a vector in
// `def.column`, inserted in id order into a new index. Throws MemoryLimit
// with `text` once the index's estimate exceeds `budget_bytes`,
// QueryInterrupted from the thread's query control, and the errors of
// record reads.
search::VecIdx build_vector_index_from_rows(const std::string& blobs_dir,
                                            const schema::TableSchema& table,
                                            const schema::VectorIndexDef& def,
                                            const PrimaryIdx& primary,
                                            const SegmentReaders& segments, uint64_t budget_bytes,
                                            VectorBuildLimitText text);

// The rebuild at open and after a segment rewrite.
inline search::VecIdx build_one_vector_index(const std::string& blobs_dir,
                                             const schema::TableSchema& table,
                                             const schema::VectorIndexDef& def,
                                             const PrimaryIdx& primary,
                                             const SegmentReaders& segments, uint64_t budget_bytes) {
  return build_vector_index_from_rows(blobs_dir, table, def, primary, segments, budget_bytes,
                                      VectorBuildLimitText::Rebuild);
}

// Writes `built` as the base file of (`table`, `def.column`) stamped
// `generation` (through "<stem>.vidx.tmp", removed when the write or the
// rename fails), renames it into place, syncs "vectors", maps it back,
// publishes the manifest listing it alone and removes the index's other runs
// (best effort: the next cleanup retries). Used by the open, the rebuild
// after a rewrite and CREATE of a vector index. Returns the
// mapped index. A mapped generation other than `generation` is Corrupt
// `wrong_generation`.
search::VecIdx install_vector_base_file(const std::string& db_path, std::string_view table,
                                        const schema::VectorIndexDef& def, uint64_t generation,
                                        const search::VecIdx& built,
                                        std::string_view wrong_generation);

// Writes the graph of the frozen generation `frozen` as the run file `path`
// stamped `generation`: dumped (fully synced) to `staging`, renamed to
// `path`, "vectors" synced, then mapped back and checked. Returns the
// mapped file as an index of one run, for `VecIdx::publish_frozen_loaded`.
// A failed dump removes `staging`; a failed rename leaves it; a failed
// directory sync leaves `path`; a failed load, or a mapped generation other
// than `generation` (Corrupt `wrong_generation`), removes `path`.
search::VecIdx write_frozen_vector_run(const std::string& db_path, const std::string& staging,
                                       const std::string& path, std::string_view table,
                                       const schema::VectorIndexDef& def,
                                       const search::VecIdx& frozen, uint64_t generation,
                                       std::string_view wrong_generation);

// The vector indexes of `tables` (catalog order, then definition order),
// loaded, caught up or built as described above, for a database at
// `db_path` whose committed version is `committed`.
IndexMap<search::VecIdx> load_or_build_vector_indexes(const std::string& db_path,
                                                      std::span<const schema::TableSchema> tables,
                                                      const PrimaryIdx& primary,
                                                      const SegmentReaders& segments,
                                                      uint64_t committed, bool read_only,
                                                      const memory::MemoryOptions& memory);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_VECTOR_BUILD_H_
