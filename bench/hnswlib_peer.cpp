// One copy of the hnswlib peer (hnswlib_peer.h). VORLAKDB_PEER_NATIVE says
// whether this is the copy built with -O3 -march=native. hnswlib is header
// only: its code is put in a namespace of this copy's own, so that the
// linker cannot merge the inline functions of the two copies into one.
#include "hnswlib_peer.h"

// Everything hnswlib includes, included first at global scope, so that its
// includes inside the namespace below find them done.
#include <assert.h>
#include <cpuid.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef VORLAKDB_PEER_NATIVE
#define VORLAKDB_PEER_COPY native_copy
#define VORLAKDB_PEER_MAKE make_native_peer
#else
#define VORLAKDB_PEER_COPY project_copy
#define VORLAKDB_PEER_MAKE make_project_peer
#endif

namespace vorlakdb::vector_bench::VORLAKDB_PEER_COPY {
#include <hnswlib/hnswlib.h>

class HnswlibGraph final : public PeerGraph {
 public:
  HnswlibGraph(size_t dim, size_t capacity, size_t m, size_t ef_construction)
      : space_(dim), graph_(&space_, capacity, m, ef_construction, 100) {}

  void add(const float* v, size_t label) override { graph_.addPoint(v, label); }
  void set_ef(size_t ef) override { graph_.setEf(ef); }
  void search(const float* q, size_t k, std::vector<uint32_t>& out) const override {
    auto pq = graph_.searchKnn(q, k);
    out.clear();
    while (!pq.empty()) {
      out.push_back(static_cast<uint32_t>(pq.top().second));
      pq.pop();
    }
  }

 private:
  hnswlib::InnerProductSpace space_;
  hnswlib::HierarchicalNSW<float> graph_;
};

}  // namespace vorlakdb::vector_bench::VORLAKDB_PEER_COPY

namespace vorlakdb::vector_bench {

std::unique_ptr<PeerGraph> VORLAKDB_PEER_MAKE(size_t dim, size_t capacity, size_t m,
                                              size_t ef_construction) {
  return std::make_unique<VORLAKDB_PEER_COPY::HnswlibGraph>(dim, capacity, m, ef_construction);
}

}  // namespace vorlakdb::vector_bench
