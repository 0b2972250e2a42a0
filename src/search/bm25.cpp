#include "search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

#include "search/text_stream.h"
#include "search/tokenizer.h"

namespace vorlakdb::search {

namespace {

// One query term being scored.
struct TermEntry {
  float idf;
  std::unique_ptr<text::TermStream> stream;
  std::optional<text::Posting> current;
};

int32_t total_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  // Negative floats order backwards in their bit pattern: flip all but the
  // sign bit, as the IEEE totalOrder predicate does.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Whether `a` ranks strictly before `b`: a higher score, or an equal score
// and a smaller id.
bool ranks_before(float a_score, std::string_view a_id, float b_score, std::string_view b_id) {
  const int c = float_total_cmp(a_score, b_score);
  if (c != 0) return c > 0;
  return a_id < b_id;
}

struct HeapOrder {
  // A max-heap under "ranks before": its top is the worst entry kept.
  bool operator()(const TextScored& a, const TextScored& b) const {
    return ranks_before(a.score, a.id, b.score, b.id);
  }
};

// One document's contribution of one term, step by step in single
// precision.
float term_score(float idf, uint32_t tf_count, uint32_t dl_count, float avgdl) {
  const float tf = static_cast<float>(tf_count);
  const float dl = static_cast<float>(dl_count);
  float a = tf * 2.2f;
  float b = dl * 0.75f;
  b = b / avgdl;
  b = b + 0.25f;
  b = b * 1.2f;
  b = b + tf;
  a = a / b;
  return idf * a;
}

}  // namespace

int float_total_cmp(float a, float b) {
  const int32_t x = total_key(a);
  const int32_t y = total_key(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<TextScored> bm25_top_k(const TextIdx& index, std::string_view query, uint64_t top_k,
                                   TextCandidateCheck accept) {
  std::vector<TextScored> out;
  if (top_k == 0) return out;
  const uint64_t n_docs = index.doc_count();
  if (n_docs == 0) return out;
  const float n = static_cast<float>(n_docs);
  const float avgdl = static_cast<float>(index.total_len()) / n;

  std::vector<std::string> terms = text::tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());

  std::vector<TermEntry> entries;
  entries.reserve(terms.size());
  for (const std::string& term : terms) {
    uint64_t df = 0;
    {
      text::TermStream counter(index, term);
      while (counter.next()) ++df;
    }
    if (df == 0) continue;
    const float df_f = static_cast<float>(df);
    float num = n - df_f;
    num = num + 0.5f;
    const float den = df_f + 0.5f;
    float ratio = num / den;
    ratio = ratio + 1.0f;
    const float idf = std::log(ratio);
    auto stream = std::make_unique<text::TermStream>(index, term);
    std::optional<text::Posting> first = stream->next();
    entries.push_back(TermEntry{idf, std::move(stream), first});
  }

  // Room for top_k + 1 entries, but never more than the documents there are.
  const uint64_t room = std::min<uint64_t>(top_k, n_docs);
  std::vector<TextScored> heap;
  heap.reserve(static_cast<size_t>(room) + 1);
  for (;;) {
    std::optional<std::string_view> id;
    for (const TermEntry& e : entries)
      if (e.current && (!id || e.current->id < *id)) id = e.current->id;
    if (!id) break;

    float score = 0.0f;
    for (TermEntry& e : entries) {
      if (!e.current || e.current->id != *id) continue;
      score = score + term_score(e.idf, e.current->tf, e.current->doc_len, avgdl);
      e.current = e.stream->next();
    }
    // `id` still views the index (a run mapping or a delta map), not the
    // advanced stream.

    const bool full = heap.size() >= top_k;
    if (full && !ranks_before(score, *id, heap.front().score, heap.front().id)) continue;
    if (!accept(*id)) continue;
    if (full) {
      std::pop_heap(heap.begin(), heap.end(), HeapOrder{});
      heap.back() = TextScored{std::string(*id), score};
    } else {
      heap.push_back(TextScored{std::string(*id), score});
    }
    std::push_heap(heap.begin(), heap.end(), HeapOrder{});
  }

  std::stable_sort(heap.begin(), heap.end(), [](const TextScored& a, const TextScored& b) {
    return ranks_before(a.score, a.id, b.score, b.id);
  });
  return heap;
}

}  // namespace vorlakdb::search
