// The key under which a derived index is kept: (table name, column name).
#ifndef VORLAKDB_INDEX_INDEX_MAP_H_
#define VORLAKDB_INDEX_INDEX_MAP_H_

#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace vorlakdb::db {

using IndexKey = std::pair<std::string, std::string>;

// One index per (table, column): secondary, text or vector.
template <typename Index>
using IndexMap = absl::flat_hash_map<IndexKey, Index>;

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_INDEX_MAP_H_
