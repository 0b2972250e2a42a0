// The names of the files and subdirectories inside a database directory that
// the storage and index layers reach on their own. The database layer
// (db/directory.h) adds the marker, the lock and the creation journal.
#ifndef VORLAKDB_STORAGE_LAYOUT_H_
#define VORLAKDB_STORAGE_LAYOUT_H_

#include <string_view>

namespace vorlakdb::layout {

inline constexpr std::string_view kCatalogFile = "catalog.json";
inline constexpr std::string_view kSegmentsDir = "segments";
inline constexpr std::string_view kWalDir = "wal";
inline constexpr std::string_view kBlobsDir = "blobs";
inline constexpr std::string_view kIndexesDir = "indexes";
inline constexpr std::string_view kVectorsDir = "vectors";

}  // namespace vorlakdb::layout

#endif  // VORLAKDB_STORAGE_LAYOUT_H_
