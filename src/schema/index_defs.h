// Definitions of full-text and vector indexes as the schema catalog stores
// them in every table.
//
// These are plain values: the catalog copies them, compares them field by
// field for schema equality and writes them to catalog.json; a schema rewrite
// renames or drops them together with their column. Building and searching
// the indexes themselves is the business of the text and vector modules.
#ifndef VORLAKDB_SCHEMA_INDEX_DEFS_H_
#define VORLAKDB_SCHEMA_INDEX_DEFS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlakdb::schema {

// The distance a vector index ranks by. Written "cosine", "dot", "l2".
enum class VectorMetric : uint8_t { Cosine, Dot, L2 };

// Whether vectors enter the index while a commit is applied (Sync) or are
// handed to the vector indexing worker (Async). Written "sync", "async".
enum class VectorIndexMode : uint8_t { Sync, Async };

inline std::string_view vector_metric_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::Dot:
      return "dot";
    case VectorMetric::L2:
      return "l2";
  }
  return "cosine";
}

// Exactly the lower-case names; nothing for anything else.
inline std::optional<VectorMetric> vector_metric_from_name(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "dot") return VectorMetric::Dot;
  if (name == "l2") return VectorMetric::L2;
  return std::nullopt;
}

inline std::string_view vector_index_mode_name(VectorIndexMode mode) {
  return mode == VectorIndexMode::Async ? "async" : "sync";
}

inline std::optional<VectorIndexMode> vector_index_mode_from_name(std::string_view name) {
  if (name == "sync") return VectorIndexMode::Sync;
  if (name == "async") return VectorIndexMode::Async;
  return std::nullopt;
}

// A full-text index on one text column of the owning table.
struct TextIndexDef {
  std::string column;

  bool operator==(const TextIndexDef&) const = default;
};

// An HNSW vector index on one vector column of the owning table.
struct VectorIndexDef {
  static constexpr uint64_t kDefaultM = 16;
  static constexpr uint64_t kDefaultEfConstruction = 200;

  std::string column;
  VectorMetric metric = VectorMetric::Cosine;
  // Neighbour count of the graph.
  uint64_t m = kDefaultM;
  // Candidate-list size while inserting.
  uint64_t ef_construction = kDefaultEfConstruction;
  VectorIndexMode mode = VectorIndexMode::Sync;
  // Vectors stored as int8 instead of float32.
  bool quantized = false;

  bool operator==(const VectorIndexDef&) const = default;
};

}  // namespace vorlakdb::schema

#endif  // VORLAKDB_SCHEMA_INDEX_DEFS_H_
