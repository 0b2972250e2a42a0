// BM25 ranking over one `TextIdx`: the ranking core of text search.
//
// With N the index's document count and L its total length (N = 0 gives no
// hits), avgdl = L / N. The query is tokenized like indexed text; its
// distinct tokens, in byte order, are the terms. A term's document
// frequency df is its number of postings (search/text_stream.h); a term
// with df 0 is dropped, otherwise
//     idf = ln((N - df + 0.5) / (df + 0.5) + 1).
// Documents are scored one at a time, in id order; a document's score is
// the sum, over the terms it holds, in term order, of
//     idf * (tf * 2.2) / (tf + 1.2 * (dl * 0.75 / avgdl + 0.25))
// (k1 = 1.2, b = 0.75). Every quantity is single precision and every step
// one rounded operation, in the order the code spells out; the build forbids
// contracting them into fused multiply-adds, so scores are identical on
// every build.
//
// Each scored document is offered to `accept` (the caller's check against
// the newest committed record and its filter); a refused one is dropped.
// The best `top_k` accepted documents are kept, a higher score first and,
// at equal scores, the smaller id (bytes); floats compare by their total
// order. A document that cannot enter a full top list is not offered at
// all: `accept` can only drop documents, so the result is the same.
//
// The caller holds the state lock (shared side) for the whole call, which
// borrows the index. Errors of the term streams and of `accept` propagate
// unchanged; nothing is changed by a search.
#ifndef VORLAKDB_SEARCH_BM25_H_
#define VORLAKDB_SEARCH_BM25_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "search/text_index.h"

namespace vorlakdb::search {

// One ranked document.
struct TextScored {
  std::string id;
  float score = 0;

  bool operator==(const TextScored&) const = default;
};

// Whether the document `id` may be returned; may throw.
using TextCandidateCheck = absl::FunctionRef<bool(std::string_view id)>;

// The best `top_k` documents of `index` for `query`, best first (see
// above). A `top_k` of 0 returns nothing.
std::vector<TextScored> bm25_top_k(const TextIdx& index, std::string_view query, uint64_t top_k,
                                   TextCandidateCheck accept);

// The same result. The pass that counts a term's documents keeps their
// postings for scoring while all terms' kept postings fit in
// `kept_posting_bytes`; a term that does not fit is read a second time.
// The form above allows 8 MiB.
std::vector<TextScored> bm25_top_k(const TextIdx& index, std::string_view query, uint64_t top_k,
                                   TextCandidateCheck accept, size_t kept_posting_bytes);

// Total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int float_total_cmp(float a, float b);

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_BM25_H_
