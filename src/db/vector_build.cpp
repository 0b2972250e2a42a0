#include "db/vector_build.h"

#include <span>
#include <string_view>

#include "util/error.h"

namespace vorlakdb::db {

search::VecIdx build_vector_index_from_rows(const schema::TableSchema& table,
                                            const schema::VectorIndexDef& def, const PrimaryIdx& primary,
                                            const std::string& blobs_dir, const SegmentReaders& segments,
                                            uint64_t limit_bytes, VectorBuildLimitText text) {
  search::VecIdx index(def);
  primary.visit_table(table.name, [&](std::string_view id, std::span<const VersionEntry> versions) {
    const VersionEntry& newest = versions.back();
    if (newest.version <= table.epoch || newest.is_tombstone()) return;
    const Record record = read_record_kind(&blobs_dir, segments, newest);
    const auto it = record.find(def.column);
    if (it == record.end() || it->second.tag() != Value::Tag::Vector) return;
    index.insert(id, it->second.as_vector());
    if (index.delta_memory_bytes() <= limit_bytes) return;
    const std::string name = table.name + "." + def.column;
    if (text == VectorBuildLimitText::Create) {
      throw Error::with_text(ErrorKind::MemoryLimit,
                             "building vector index " + name + " exceeds memory.maintenance_pool_bytes");
    }
    throw Error::with_text(ErrorKind::MemoryLimit, "building vector index " + name + " exceeds the " +
                                                       std::to_string(limit_bytes) +
                                                       "-byte maintenance pool; raise memory.maintenance_pool_bytes");
  });
  return index;
}

}  // namespace vorlakdb::db
