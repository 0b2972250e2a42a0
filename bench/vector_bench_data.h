// The data set the vector benchmarks share, made from a fixed seed: N
// vectors of 128 dimensions around 100 Gaussian centres (centres N(0, 1),
// points centre + N(0, 0.5) per coordinate) and 1,000 queries drawn the same
// way, with the exact top 10 of every query by cosine distance.
//
// N is 100,000 unless VORLAKDB_VEC_BENCH_N says otherwise;
// VORLAKDB_VEC_BENCH_SPREAD replaces the 0.5 (tighter clusters are harder on
// graph connectivity). The set is made once per process, on first use.
#ifndef VORLAKDB_BENCH_VECTOR_BENCH_DATA_H_
#define VORLAKDB_BENCH_VECTOR_BENCH_DATA_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

namespace vorlakdb::vector_bench {

constexpr size_t kDim = 128;
constexpr size_t kClusters = 100;
constexpr size_t kQueries = 1000;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
constexpr size_t kEf = 64;
constexpr size_t kTop = 10;

inline float spread() {
  const char* env = std::getenv("VORLAKDB_VEC_BENCH_SPREAD");
  if (env != nullptr && std::atof(env) > 0) return static_cast<float>(std::atof(env));
  return 0.5f;
}

inline size_t data_size() {
  const char* env = std::getenv("VORLAKDB_VEC_BENCH_N");
  if (env != nullptr && std::atol(env) > 0) return static_cast<size_t>(std::atol(env));
  return 100000;
}

struct Data {
  std::vector<std::vector<float>> base, queries;
  std::vector<std::vector<float>> base_unit, queries_unit;
  std::vector<std::vector<uint32_t>> truth;  // top 10 by exact cosine
};

inline std::vector<float> unit(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  float inv = static_cast<float>(1.0 / std::sqrt(s));
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * inv;
  return out;
}

inline const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937 rng(20261215);
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, spread());
    std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = wide(rng);
    }
    auto draw = [&](size_t n) {
      std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
      std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
      for (auto& v : out) {
        const auto& c = centres[pick(rng)];
        for (size_t j = 0; j < kDim; ++j) v[j] = c[j] + narrow(rng);
      }
      return out;
    };
    d.base = draw(data_size());
    d.queries = draw(kQueries);
    for (const auto& v : d.base) d.base_unit.push_back(unit(v));
    for (const auto& v : d.queries) d.queries_unit.push_back(unit(v));
    d.truth.resize(kQueries);
    std::vector<std::pair<double, uint32_t>> all(d.base.size());
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t i = 0; i < d.base.size(); ++i) {
        double dot = 0;
        for (size_t j = 0; j < kDim; ++j) dot += double(d.queries_unit[q][j]) * d.base_unit[i][j];
        all[i] = {1.0 - dot, static_cast<uint32_t>(i)};
      }
      std::partial_sort(all.begin(), all.begin() + kTop, all.end());
      for (size_t k = 0; k < kTop; ++k) d.truth[q].push_back(all[k].second);
    }
    return d;
  }();
  return d;
}

// The share of the true top 10 found, over all queries; found[q] holds the
// base positions returned for query q.
inline double recall(const std::vector<std::vector<uint32_t>>& found) {
  const Data& d = data();
  size_t hit = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    for (uint32_t t : d.truth[q]) {
      if (std::find(found[q].begin(), found[q].end(), t) != found[q].end()) ++hit;
    }
  }
  return static_cast<double>(hit) / static_cast<double>(kQueries * kTop);
}

// Every query against a peer graph `g` (hnswlib's, hnswlib_peer.h), its top
// kTop ids in found[q] in the peer's heap order.
template <typename PeerGraph>
void peer_search_all(const PeerGraph& g, std::vector<std::vector<uint32_t>>& found) {
  const Data& d = data();
  for (size_t q = 0; q < kQueries; ++q) g.search(d.queries_unit[q].data(), kTop, found[q]);
}

}  // namespace vorlakdb::vector_bench

#endif  // VORLAKDB_BENCH_VECTOR_BENCH_DATA_H_
