// Full-text search over one text index (see `Db::search_text` in
// db/shared.h and search/bm25.h for the ranking).
//
// The whole search runs under the state read lock: the term streams, the
// check of each candidate against its newest committed version and the
// final record reads all see one committed state, so a deleted or replaced
// document that a run still lists is never returned.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "search/bm25.h"
#include "util/error.h"

namespace vorlakdb::db {

bool passes_search_filter(const SearchFilter& filter, std::string_view id, const Record& record) {
  static const Value kNull;
  for (const auto& [key, wanted] : filter) {
    if (key == "id") {
      if (wanted.tag() != Value::Tag::Text || wanted.as_text() != id) return false;
      continue;
    }
    auto it = record.find(key);
    const Value& held = it == record.end() ? kNull : it->second;
    if (!(held == wanted)) return false;
  }
  return true;
}

void check_search_filter_columns(const schema::TableSchema& schema, const std::optional<SearchFilter>& filter) {
  if (!filter) return;
  for (const auto& [key, value] : *filter) {
    if (key != "id" && schema.column(key) == nullptr) {
      throw Error::schema_violation("unknown filter column '" + key + "'");
    }
  }
}

std::vector<TextHit> Db::search_text(std::string_view table, std::string_view column,
                                     std::string_view query, uint64_t top_k,
                                     const std::optional<SearchFilter>& filter) const {
  const memory::MemoryPermit permit = acquire_query_memory();
  return search_text_inner(*shared_, table, column, query, top_k, filter);
}

std::vector<TextHit> Db::search_text_inner(const Shared& shared, std::string_view table,
                                           std::string_view column, std::string_view query,
                                           uint64_t top_k, const std::optional<SearchFilter>& filter) {
  if (top_k == 0) return {};
  const uint64_t working = shared.options.memory.query_working_bytes;
  const uint64_t cap = std::max<uint64_t>(1, working / 64);
  if (query.size() > working || top_k > cap) {
    throw Error::with_text(ErrorKind::MemoryLimit,
                           "text search request exceeds its per-query budget (top_k capacity " +
                               std::to_string(cap) + ")");
  }

  auto state = shared.state.read();
  const schema::TableSchema* schema = state->catalog.table(table);
  if (schema == nullptr) throw Error::with_text(ErrorKind::TableNotFound, std::string(table));
  check_search_filter_columns(*schema, filter);
  auto found = state->text.find(IndexKey{std::string(table), std::string(column)});
  if (found == state->text.end()) {
    throw Error::invalid_argument("no text index on " + std::string(table) + "." + std::string(column) +
                                  "; create one with create_text_index");
  }

  const State& st = *state;
  // The postings a term's counting pass keeps for its scoring pass come out
  // of what the query's working budget leaves beside the ranking (64 bytes
  // per top_k entry, as the capacity above counts it); half of that, for
  // the growth of the vectors that hold them. A budget below 64 bytes,
  // which still admits top_k 1, leaves nothing: every term is read twice.
  const uint64_t ranking_bytes = top_k * 64;  // top_k <= max(1, working / 64)
  const size_t kept_posting_bytes =
      working > ranking_bytes ? static_cast<size_t>((working - ranking_bytes) / 2) : 0;
  std::vector<search::TextScored> ranked =
      search::bm25_top_k(found->second, query, top_k, [&](std::string_view id) {
        std::optional<VersionEntry> newest = st.latest_owned(table, id);
        if (!newest || newest->is_tombstone()) return false;
        if (!filter) return true;
        const Record record = read_record_kind(&st.blobs_dir, st.segment_readers, *newest);
        return passes_search_filter(*filter, id, record);
      }, kept_posting_bytes);

  std::vector<TextHit> hits;
  hits.reserve(ranked.size());
  for (search::TextScored& scored : ranked) {
    std::optional<VersionEntry> newest = st.latest_owned(table, scored.id);
    if (!newest || newest->is_tombstone()) {
      throw std::logic_error("text search hit vanished under the state lock");
    }
    Record record = read_record_kind(&st.blobs_dir, st.segment_readers, *newest);
    record.insert_or_assign("id", Value::text(scored.id));
    hits.push_back(TextHit{std::move(scored.id), std::move(record), scored.score});
  }
  return hits;
}

}  // namespace vorlakdb::db
