// Building a vector index from the stored rows of its table.
//
// `build_vector_index_from_rows` visits every live record of the table in id
// order (the newest version of each id, above the table's epoch, deletions
// skipped) and inserts the vector each holds in the indexed column into a
// new index; records without a vector there are skipped. After every insert
// the index's memory estimate is compared with `limit_bytes`; above it the
// build stops with MemoryLimit. The caller holds the state lock (read or
// write) over the primary index and the segment readers it passes; the
// build takes no lock of its own. The calling thread's query control is
// checked every 256 records (QueryInterrupted "cancelled" or "deadline
// exceeded"); record read errors pass through.
#ifndef VORLAKDB_DB_VECTOR_BUILD_H_
#define VORLAKDB_DB_VECTOR_BUILD_H_

#include <cstdint>
#include <string>

#include "index/payload.h"
#include "index/primary_index.h"
#include "schema/index_defs.h"
#include "schema/schema.h"
#include "search/vector_index.h"

namespace vorlakdb::db {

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

search::VecIdx build_vector_index_from_rows(const schema::TableSchema& table,
                                            const schema::VectorIndexDef& def, const PrimaryIdx& primary,
                                            const std::string& blobs_dir, const SegmentReaders& segments,
                                            uint64_t limit_bytes, VectorBuildLimitText text);

// The rebuild at open and after a segment rewrite: the build above with the
// Rebuild text.
inline search::VecIdx build_one_vector_index(const schema::TableSchema& table,
                                             const schema::VectorIndexDef& def, const PrimaryIdx& primary,
                                             const std::string& blobs_dir, const SegmentReaders& segments,
                                             uint64_t limit_bytes) {
  return build_vector_index_from_rows(table, def, primary, blobs_dir, segments, limit_bytes,
                                      VectorBuildLimitText::Rebuild);
}

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_VECTOR_BUILD_H_
