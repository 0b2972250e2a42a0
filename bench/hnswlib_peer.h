// hnswlib's graph behind a small interface, so that the peer is compiled in
// its own object files with its own flags: bench/CMakeLists.txt builds
// hnswlib_peer.cpp twice, once as its users build it for speed (-O3
// -march=native) and once with the engine's own flags. The engine's code
// keeps its flags either way.
//
// The graph is built over unit vectors in hnswlib's inner-product space, its
// usual form of cosine distance.
#ifndef VORLAKDB_BENCH_HNSWLIB_PEER_H_
#define VORLAKDB_BENCH_HNSWLIB_PEER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlakdb::vector_bench {

class PeerGraph {
 public:
  virtual ~PeerGraph() = default;
  virtual void add(const float* v, size_t label) = 0;
  virtual void set_ef(size_t ef) = 0;
  // The k nearest labels to q, in the peer's heap order (farthest first).
  virtual void search(const float* q, size_t k, std::vector<uint32_t>& out) const = 0;
};

// The copy built with -O3 -march=native, and the one built with the
// engine's flags: an empty graph of `capacity` points of `dim` floats.
std::unique_ptr<PeerGraph> make_native_peer(size_t dim, size_t capacity, size_t m,
                                            size_t ef_construction);
std::unique_ptr<PeerGraph> make_project_peer(size_t dim, size_t capacity, size_t m,
                                             size_t ef_construction);

}  // namespace vorlakdb::vector_bench

#endif  // VORLAKDB_BENCH_HNSWLIB_PEER_H_
