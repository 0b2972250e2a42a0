// Vector search over one vector index, and hybrid search fusing it with a
// text search (see `Db::search_vector` and `Db::search_hybrid` in
// db/shared.h).
//
// A vector search holds the state read lock for its whole run: the index's
// candidates, the check of each against its newest committed version and the
// record reads all see one committed state. The index still lists the
// vectors of deleted and replaced records until they are retired; those
// candidates are skipped, and when too few remain the search asks the index
// again for four times as many, until it holds `top_k` hits or has asked for
// every vector the index stores.
//
// A hybrid search runs each side in turn, each under its own read lock, and
// fuses the two ranked lists by reciprocal rank: only the ranks count, not
// the BM25 scores or the distances.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "search/vector_index.h"
#include "txn/index_creation.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Candidates one search may ask for: max(1, query_working_bytes / 128).
uint64_t candidate_capacity(const Shared& shared) {
  return std::max<uint64_t>(1, shared.options.memory.query_working_bytes >> 7);
}

// The IEEE 754 totalOrder key of a float: comparing keys as signed integers
// orders the floats (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Adds the fused-rank contribution of one ranked list to `fused`. The first
// hit to reach an id brings its record.
void fuse(std::vector<HybridHit>& ranked, std::map<std::string, HybridHit, std::less<>>& fused) {
  for (size_t i = 0; i < ranked.size(); ++i) {
    const float term = 1.0f / (static_cast<float>(i) + 60.0f + 1.0f);
    auto it = fused.find(ranked[i].id);
    if (it == fused.end()) {
      HybridHit hit{ranked[i].id, std::move(ranked[i].record), 0.0f};
      it = fused.emplace(std::move(ranked[i].id), std::move(hit)).first;
    }
    it->second.score += term;
  }
}

}  // namespace

std::vector<HybridHit> Db::search_vector(std::string_view table, std::string_view column,
                                         std::span<const float> query, uint64_t top_k,
                                         std::optional<uint64_t> ef_search,
                                         const std::optional<SearchFilter>& filter) const {
  const memory::MemoryPermit permit = acquire_query_memory();
  return search_vector_inner(*shared_, table, column, query, top_k, ef_search, filter);
}

std::vector<HybridHit> Db::search_vector_inner(const Shared& shared, std::string_view table,
                                               std::string_view column, std::span<const float> query,
                                               uint64_t top_k, std::optional<uint64_t> ef_search,
                                               const std::optional<SearchFilter>& filter) {
  for (float component : query) {
    if (!std::isfinite(component)) {
      throw Error::invalid_argument("vector query components must be finite float32 values");
    }
  }
  if (top_k == 0) return {};

  auto state = shared.state.read();
  const State& st = *state;
  const schema::TableSchema& schema =
      check_indexed_column(st.catalog, std::string(table), std::string(column), ColumnType::Vector, "vector");
  const std::optional<uint64_t>& dim = schema.column(column)->dim;
  if (dim.has_value() && query.size() != *dim) {
    throw Error::invalid_argument("query has dimension " + std::to_string(query.size()) + ", column expects " +
                                  std::to_string(*dim));
  }
  check_search_filter_columns(schema, filter);
  auto found = st.vector.find(IndexKey{std::string(table), std::string(column)});
  if (found == st.vector.end()) {
    throw Error::invalid_argument("no vector index on " + std::string(table) + "." + std::string(column) +
                                  "; create one with create_vector_index");
  }
  const uint64_t capacity = candidate_capacity(shared);
  if (top_k > capacity) {
    throw Error::with_text(ErrorKind::MemoryLimit, "vector top_k=" + std::to_string(top_k) +
                                                       " exceeds the per-query candidate capacity " +
                                                       std::to_string(capacity));
  }
  const search::VecIdx& index = found->second;
  if (index.live_len() == 0) return {};

  // top_k <= capacity < 2^57, so these products cannot overflow.
  const uint64_t ef = ef_search.value_or(std::max<uint64_t>(2 * top_k, 64));
  const uint64_t ef_limit = ef >= (uint64_t{1} << 63) ? capacity : std::min(capacity, 2 * ef);
  const uint64_t total = std::min(capacity, index.total_len());
  uint64_t k = std::min(total, std::max<uint64_t>(4 * top_k, 32));

  std::vector<HybridHit> hits;
  hits.reserve(static_cast<size_t>(top_k));
  for (;;) {
    hits.clear();
    std::vector<search::VectorHit> candidates =
        index.search_raw(query, static_cast<size_t>(k), static_cast<size_t>(std::max(k, ef_limit)));
    for (search::VectorHit& candidate : candidates) {
      std::optional<VersionEntry> newest = st.latest_owned(table, candidate.id);
      if (!newest || newest->is_tombstone()) continue;
      Record record = read_record_kind(&st.blobs_dir, st.segment_readers, *newest);
      if (filter && !passes_search_filter(*filter, candidate.id, record)) continue;
      record.insert_or_assign("id", Value::text(candidate.id));
      hits.push_back(HybridHit{std::move(candidate.id), std::move(record), candidate.distance});
      if (hits.size() == top_k) break;
    }
    if (k >= total || hits.size() == top_k) return hits;
    k = std::min(total, 4 * k);
  }
}

std::vector<HybridHit> Db::search_hybrid(std::string_view table, const std::optional<HybridTextQuery>& text,
                                         const std::optional<HybridVectorQuery>& vector, uint64_t top_k,
                                         std::optional<uint64_t> ef_search,
                                         const std::optional<SearchFilter>& filter) const {
  const memory::MemoryPermit permit = acquire_query_memory();
  if (!text && !vector) throw Error::invalid_argument("hybrid search needs a text query, a vector, or both");
  if (top_k == 0) return {};
  const Shared& shared = *shared_;
  const uint64_t capacity = candidate_capacity(shared);
  if (top_k > capacity) {
    throw Error::with_text(ErrorKind::MemoryLimit, "hybrid top_k=" + std::to_string(top_k) +
                                                       " exceeds its per-query capacity " +
                                                       std::to_string(capacity));
  }
  const uint64_t k = std::min(std::max<uint64_t>(4 * top_k, 50), capacity);

  std::map<std::string, HybridHit, std::less<>> fused;
  if (text) {
    std::vector<TextHit> text_hits = search_text_inner(shared, table, text->column, text->query, k, filter);
    std::vector<HybridHit> ranked;
    ranked.reserve(text_hits.size());
    for (TextHit& hit : text_hits) ranked.push_back(HybridHit{std::move(hit.id), std::move(hit.record), 0.0f});
    fuse(ranked, fused);
  }
  if (vector) {
    std::vector<HybridHit> ranked =
        search_vector_inner(shared, table, vector->column, vector->vector, k, ef_search, filter);
    fuse(ranked, fused);
  }

  std::vector<HybridHit> hits;
  hits.reserve(fused.size());
  for (auto& [id, hit] : fused) hits.push_back(std::move(hit));
  // Id order already: a stable sort by score keeps equal scores by id.
  std::stable_sort(hits.begin(), hits.end(), [](const HybridHit& a, const HybridHit& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (hits.size() > top_k) hits.resize(static_cast<size_t>(top_k));
  return hits;
}

}  // namespace vorlakdb::db
