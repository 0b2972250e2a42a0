// The layer walks shared by the in-memory graph (hnsw.h) and the mapped run
// file (vector_run.h): greedy descent, the bounded best-first layer search
// with its per-thread visited set, and the search of one whole graph. Both
// graph kinds run this one code, so that a graph and its dump return the same
// results.
//
// A graph type G provides:
//   size_t node_count() const;
//   float dist_raw(std::span<const float> q, uint32_t node, float qn) const;
//   NeighborView neighbors(uint32_t node, unsigned layer) const;
//   void prefetch(uint32_t node) const;
//   optionally void prefetch_links(uint32_t node) const;  (its layer-0 list)
//   optionally void dist_raw_n(q, const uint32_t* nodes, size_t n, float qn,
//                              float* out) const;  (dist_raw of n nodes)
//   std::optional<uint32_t> entry() const;  unsigned top_level() const;
//   const distance::Kernels& kernels() const;
//
// Distances in the heaps compare by IEEE total order (so NaN has a place);
// the stop and admission tests compare plainly.
#ifndef VORLAKDB_SEARCH_HNSW_SEARCH_H_
#define VORLAKDB_SEARCH_HNSW_SEARCH_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "search/distance.h"

namespace vorlakdb::search {

// Asks for the cache line holding `p` ahead of a read. An asm statement
// rather than __builtin_prefetch: GCC 12 drops builtin prefetches inlined
// into the walks below as dead code at -O2 and above, and the walks then
// ran with no prefetch at all.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// A node with its distance from the query.
struct Scored {
  float dist;
  uint32_t node;
};

// A list of neighbour numbers: `count` little-endian u32 values at `bytes`
// (an in-memory list or a view into a mapped file; no alignment assumed).
struct NeighborView {
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  uint32_t operator[](size_t i) const {
    uint32_t v;
    std::memcpy(&v, bytes + 4 * i, 4);
    return v;
  }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

// Key whose unsigned order is the IEEE total order of the float.
inline uint32_t total_order_key(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Ascending by distance (total order), equal distances by node number: the
// order in which a layer search returns its results.
inline void sort_results(std::vector<Scored>& list) {
  std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    uint32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
    return ka != kb ? ka < kb : a.node < b.node;
  });
}

// Ascending stable sort by distance alone (total order).
inline void sort_by_distance(std::vector<Scored>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    return total_order_key(a.dist) < total_order_key(b.dist);
  });
}

// The visited set of one layer search: a bitset over node numbers plus the
// words it set, so that a reset costs the words touched, not the graph size.
// One per thread (`acquire` below), reused by every search of that thread.
class Visited {
 public:
  Visited() = default;
  Visited(const Visited&) = delete;
  Visited& operator=(const Visited&) = delete;

  // Clears the marks of the last search and grows to n nodes; never shrinks.
  void reset(size_t n) {
    for (uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
    size_t need = (n + 63) / 64;
    if (words_.size() < need) words_.resize(need, 0);
  }

  // Marks v; returns false when it was marked already or lies beyond the set
  // (treated as visited).
  bool mark(uint32_t v) {
    size_t w = v / 64;
    if (w >= words_.size()) return false;
    uint64_t bit = uint64_t{1} << (v % 64);
    uint64_t word = words_[w];
    if (word & bit) return false;
    if (word == 0) touched_.push_back(static_cast<uint32_t>(w));
    words_[w] = word | bit;
    return true;
  }

  size_t word_count() const { return words_.size(); }
  size_t touched_count() const { return touched_.size(); }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;
};

namespace internal {

// The calling thread's scratch for layer searches: its visited set and the
// storage of the two heaps. A search that finds it in use (a nested search on
// the same thread) or gone (thread ending) uses a fresh one instead.
struct SearchScratch {
  Visited visited;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  bool in_use = false;
};

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& get() { return *scratch_; }

 private:
  SearchScratch* scratch_;
  SearchScratch local_;
  bool owned_ = false;
};

// Candidates: the smallest (distance, node) first.
struct CandidateAfter {
  bool operator()(const Scored& a, const Scored& b) const {
    uint32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
    return ka != kb ? ka > kb : a.node > b.node;
  }
};
// Results: the largest (distance, node) on top.
struct ResultBefore {
  bool operator()(const Scored& a, const Scored& b) const {
    uint32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
    return ka != kb ? ka < kb : a.node < b.node;
  }
};

}  // namespace internal

// Moves from `entry` to a strictly nearer neighbour on `layer` until a whole
// pass over the current node's list changes nothing.
template <typename G>
std::pair<uint32_t, float> greedy_descend(const G& g, std::span<const float> q, uint32_t entry,
                                          unsigned layer, float qn, float entry_dist) {
  uint32_t cur = entry;
  float best = entry_dist;
  constexpr size_t kChunk = 32;
  uint32_t chunk[kChunk];
  float dists[kChunk];
  for (;;) {
    NeighborView list = g.neighbors(cur, layer);
    if (list.empty()) break;
    for (size_t i = 0; i < list.size(); ++i) g.prefetch(list[i]);
    // The list read at the start of the pass is examined whole, in order,
    // even after cur changed; distances do not depend on cur, so a graph
    // that measures several nodes at once measures them a chunk at a time.
    bool changed = false;
    for (size_t start = 0; start < list.size(); start += kChunk) {
      const size_t n = std::min(list.size() - start, kChunk);
      for (size_t i = 0; i < n; ++i) chunk[i] = list[start + i];
      if constexpr (requires { g.dist_raw_n(q, chunk, n, qn, dists); }) {
        g.dist_raw_n(q, chunk, n, qn, dists);
      } else {
        for (size_t i = 0; i < n; ++i) dists[i] = g.dist_raw(q, chunk[i], qn);
      }
      for (size_t i = 0; i < n; ++i) {
        if (dists[i] < best) {
          best = dists[i];
          cur = chunk[i];
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  return {cur, best};
}

// Best-first search of one layer from `entries` keeping the `ef` nearest;
// returns them ascending by distance.
template <typename G>
std::vector<Scored> search_layer(const G& g, std::span<const float> q,
                                 std::span<const Scored> entries, size_t ef, unsigned layer,
                                 float qn) {
  internal::ScratchLease lease;
  internal::SearchScratch& s = lease.get();
  s.visited.reset(g.node_count());
  auto& cand = s.candidates;
  auto& res = s.results;
  cand.clear();
  res.clear();
  // Room for ef entries, but never more than the graph can fill.
  size_t room = std::min<size_t>(ef, g.node_count() + 1);
  if (cand.capacity() < room) cand.reserve(room);
  if (res.capacity() < room) res.reserve(room);
  internal::CandidateAfter cand_cmp;
  internal::ResultBefore res_cmp;
  auto push_both = [&](Scored e) {
    cand.push_back(e);
    std::push_heap(cand.begin(), cand.end(), cand_cmp);
    res.push_back(e);
    std::push_heap(res.begin(), res.end(), res_cmp);
  };
  auto pop_result = [&] {
    std::pop_heap(res.begin(), res.end(), res_cmp);
    res.pop_back();
  };
  for (const Scored& e : entries) {
    if (s.visited.mark(e.node)) push_both(e);
  }
  while (res.size() > ef) pop_result();

  constexpr size_t kChunk = 32;
  uint32_t chunk[kChunk];
  float dists[kChunk];
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), cand_cmp);
    Scored c = cand.back();
    cand.pop_back();
    float worst = res.empty() ? std::numeric_limits<float>::infinity() : res.front().dist;
    if (c.dist > worst && res.size() >= ef) break;
    // The list of the candidate most likely to come next is fetched while
    // this one's neighbours are measured.
    if constexpr (requires { g.prefetch_links(uint32_t{}); }) {
      if (layer == 0 && !cand.empty()) g.prefetch_links(cand.front().node);
    }
    NeighborView list = g.neighbors(c.node, layer);
    for (size_t start = 0; start < list.size(); start += kChunk) {
      size_t end = std::min(list.size(), start + kChunk);
      size_t n = 0;
      for (size_t i = start; i < end; ++i) {
        uint32_t nb = list[i];
        if (!s.visited.mark(nb)) continue;
        g.prefetch(nb);
        chunk[n++] = nb;
      }
      // Distances do not depend on the heaps, so a graph that can measure
      // several nodes at once measures the whole chunk before admission.
      if constexpr (requires { g.dist_raw_n(q, chunk, n, qn, dists); }) {
        g.dist_raw_n(q, chunk, n, qn, dists);
      } else {
        for (size_t i = 0; i < n; ++i) dists[i] = g.dist_raw(q, chunk[i], qn);
      }
      for (size_t i = 0; i < n; ++i) {
        uint32_t nb = chunk[i];
        float d = dists[i];
        float w = res.empty() ? std::numeric_limits<float>::infinity() : res.front().dist;
        if (d < w || res.size() < ef) {
          push_both({d, nb});
          if (res.size() > ef) pop_result();
        }
      }
    }
  }
  std::vector<Scored> out(res.begin(), res.end());
  sort_results(out);
  return out;
}

// Search of a whole graph: descend from the entry through the upper layers,
// then search layer 0 with ef. Empty when the graph has no entry.
template <typename G>
std::vector<Scored> search_graph(const G& g, std::span<const float> q, size_t ef) {
  std::optional<uint32_t> entry = g.entry();
  if (!entry.has_value()) return {};
  float qn = distance::norm_f32(q);
  float d = g.dist_raw(q, *entry, qn);
  uint32_t cur = *entry;
  for (unsigned layer = g.top_level(); layer >= 1; --layer) {
    std::tie(cur, d) = greedy_descend(g, q, cur, layer, qn, d);
  }
  Scored start{d, cur};
  return search_layer(g, q, std::span<const Scored>(&start, 1), ef, 0, qn);
}

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_HNSW_SEARCH_H_
