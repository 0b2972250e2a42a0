// Rebuilding the derived indexes from the canonical rows after those rows
// were rewritten (a canonical segment rewrite; later, the completion of an
// interrupted schema change).
//
// `rebuild_derived_indexes_after_rewrite` rebuilds, kind after kind, the
// secondary indexes (only when asked), then the text indexes, then the
// vector indexes of the catalog. Each secondary index of the catalog, in
// catalog order and definition order, is written from the table's live
// rows as one base file "<stem>.sidx" (through "<stem>.sidx.tmp"), stamped
// with the committed version and published as the only run (level 255) of
// its run manifest; the new map then replaces the state's secondary map as
// a whole. The directories "indexes" and "vectors" are created first and
// synced last.
//
// The builds read a copy of the primary index's layer list and segment
// readers taken under the state read lock: the caller holds the commit
// mutex for maintenance and a maintenance lease, so nothing changes the
// canonical rows meanwhile, and the live and frozen primary deltas are
// empty (a synchronous checkpoint or a rewrite came first). The state write
// lock is taken only to swap a kind's map, so readers go on during the
// builds; between the rewrite's install and the swap a lookup finds no
// index for a cleared kind.
//
// Each text index is written the same way ("<stem>.tidx" through
// "<stem>.tidx.tmp", db/text_build.h) and the new map replaces the state's
// text map as a whole; the live text deltas are empty by then, as every
// committed row is in the rewritten segments.
//
// Each vector index is built from the table's live rows in memory (failing
// with MemoryLimit once its estimate passes the maintenance pool), written
// as "<stem>.vidx" (through "<stem>.vidx.tmp"), mapped back (Corrupt
// "rewritten vector index has the wrong generation" for another stamp),
// published as the only run of its manifest, and the index's other runs are
// deleted (db/vector_build.h); the new map replaces the state's vector map.
// Even an index without any vector gets its (empty) base file, so that its
// manifest matches the rewritten rows.
//
// Errors: the first failure, as the failing step threw it; kinds swapped
// before it stay swapped, the failing kind keeps its old map. Nothing here
// fences or rolls back: the caller decides.
#ifndef VORLAKDB_MAINTAIN_DERIVED_REBUILD_H_
#define VORLAKDB_MAINTAIN_DERIVED_REBUILD_H_

#include <cstdint>
#include <span>

#include "db/shared.h"
#include "schema/schema.h"

namespace vorlakdb::maintain {

// Whether the indexes of `tables` that a rebuild must write fit within a
// maintenance pool of `budget` bytes, checked before a rewrite publishes
// anything. Secondary and text builds always fit (their sort spills to
// disk); a vector build's size depends on the rows (see
// `check_vector_rebuild_fits`). A vector index whose m or
// ef_construction the vector file cannot store (2^32 or more) is refused
// with InvalidArgument "vector index T.C cannot be rebuilt: ...".
void check_derived_rebuild_fits(std::span<const schema::TableSchema> tables, uint64_t budget);

// Before a rewrite that keeps every live record as it is (a compaction):
// MemoryLimit "building vector index T.C exceeds the N-byte maintenance
// pool; raise memory.maintenance_pool_bytes" unless the rebuild of the index
// on T.C, from the live vectors `state`'s index holds now, is sure to stay
// within `budget` bytes: the check takes an upper bound of every estimate
// the rebuild charges (its vectors, ids, layer lists and full neighbour
// lists, search::VecIdx::build_memory_bound), so that when it passes the
// rebuild fits, and when it fails the rewrite publishes nothing. The caller
// holds the state lock, after the vector indexing worker has caught up.
void check_vector_rebuild_fits(const db::State& state, uint64_t budget);

// See the top of this file.
void rebuild_derived_indexes_after_rewrite(db::Shared& shared, bool rebuild_secondary);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_DERIVED_REBUILD_H_
