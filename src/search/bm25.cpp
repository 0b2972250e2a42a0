#include "search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "search/text_stream.h"
#include "search/tokenizer.h"

namespace vorlakdb::search {

namespace {

// The postings the document-frequency pass may keep for the scoring pass,
// over all terms of a query, in bytes, unless the caller says otherwise.
constexpr size_t kKeptPostingBytes = size_t{8} << 20;

// One query term being scored: its postings come from the ones the
// frequency pass kept (`kept`, from `next_kept`) or, when they did not
// fit, from a second stream.
struct TermEntry {
  float idf;
  std::vector<text::Posting> kept;
  size_t next_kept = 0;
  std::unique_ptr<text::TermStream> stream;
  std::optional<text::Posting> current;

  std::optional<text::Posting> next() {
    if (stream) return stream->next();
    if (next_kept < kept.size()) return kept[next_kept++];
    return std::nullopt;
  }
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
  return bm25_top_k(index, query, top_k, accept, kKeptPostingBytes);
}

std::vector<TextScored> bm25_top_k(const TextIdx& index, std::string_view query, uint64_t top_k,
                                   TextCandidateCheck accept, size_t kept_posting_bytes) {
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
  size_t room_left = kept_posting_bytes / sizeof(text::Posting);
  for (const std::string& term : terms) {
    // Count the term's postings, keeping them while they fit: the ids
    // borrow from the index, not from the stream.
    uint64_t df = 0;
    std::vector<text::Posting> kept;
    bool fits = true;
    {
      text::TermStream counter(index, term);
      while (std::optional<text::Posting> posting = counter.next()) {
        ++df;
        if (!fits) continue;
        if (kept.size() < room_left) {
          kept.push_back(*posting);
        } else {
          fits = false;
          kept = {};
        }
      }
    }
    if (df == 0) continue;
    const float df_f = static_cast<float>(df);
    float num = n - df_f;
    num = num + 0.5f;
    const float den = df_f + 0.5f;
    float ratio = num / den;
    ratio = ratio + 1.0f;
    const float idf = std::log(ratio);
    TermEntry entry{idf, {}, 0, nullptr, std::nullopt};
    if (fits) {
      room_left -= kept.size();
      entry.kept = std::move(kept);
    } else {
      entry.stream = std::make_unique<text::TermStream>(index, term);
    }
    entry.current = entry.next();
    entries.push_back(std::move(entry));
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
      e.current = e.next();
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
