// The vectors of one HNSW graph, stored as float32 or quantized to int8, and
// the distance formulas every graph and run file shares.
//
// A store holds vectors of one dimension `dim`: 0 while empty, then the length
// of the first vector appended. `F32` keeps the values as given; `I8` keeps
// one signed code per element and one float scale per vector, where
// scale = max|x_i| / 127 (1.0 for an all-zero vector) and each code is
// x_i / scale rounded half away from zero and clamped to −127..127 (a NaN
// quotient gives 0). The variant is chosen once, at construction.
//
// Every vector has a norm, returned by `append`: the plain norm for `F32`,
// scale × sqrt(Σ code²) for `I8` (the norm of the dequantized vector).
//
// Distances: smaller is closer. Cosine is 1 − dot / max(|q|·|v|, eps), dot is
// 1 − dot, l2 is the Euclidean distance; any metric byte other than cosine
// and dot counts as l2. Query-to-node distances run over the common prefix of
// the two lengths. See distance.h for the summation order.
//
// Not thread-safe for writes; concurrent reads are fine. Copyable (a frozen
// graph is moved, not copied, in practice).
#ifndef VORLAKDB_SEARCH_VECTOR_STORE_H_
#define VORLAKDB_SEARCH_VECTOR_STORE_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "schema/index_defs.h"
#include "search/distance.h"

namespace vorlakdb::search {

using schema::VectorMetric;

// The float32 machine epsilon, the floor of the cosine denominator.
inline constexpr float kCosineEps = 1.1920929e-7f;

// max(x, kCosineEps), where a NaN x gives kCosineEps.
inline float cosine_denominator(float x) { return x >= kCosineEps ? x : kCosineEps; }

// Distance from a raw dot product (already scaled) or l2 square sum.
inline float finish_distance(VectorMetric metric, float dot_or_l2sq, float query_norm,
                             float node_norm);

// Allocator of the vector arrays: 64-byte aligned, so that a vector whose
// size is a multiple of 64 bytes spans no more cache lines than it must.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

struct QuantizedVector {
  std::span<const int8_t> codes;
  float scale = 1.0f;
};

class VecStore {
 public:
  explicit VecStore(bool quantized) : quantized_(quantized) {}

  bool quantized() const { return quantized_; }
  size_t dim() const { return dim_; }
  // Number of stored vectors.
  size_t size() const { return quantized_ ? scales_.size() : (dim_ == 0 ? 0 : f32_.size() / dim_); }

  // Appends one vector (quantizing it in an `I8` store) and returns its norm.
  // Its length must equal `dim` once `dim` is set (std::logic_error).
  float append(std::span<const float> v);
  // Appends codes and a scale as they are (loaders of stored graphs); returns
  // the norm computed from them. `I8` stores only.
  float append_codes(std::span<const int8_t> codes, float scale);

  std::span<const float> f32_at(size_t i) const;
  QuantizedVector i8_at(size_t i) const;

  // Unchecked views for the distance loops: vector i of an `F32` store, the
  // codes and scale of vector i of an `I8` store.
  const float* f32_data(size_t i) const { return f32_.data() + i * dim_; }
  const int8_t* codes_data(size_t i) const { return codes_.data() + i * dim_; }
  float scale(size_t i) const { return scales_[i]; }

  // Address and size of vector i's stored bytes (prefetching).
  const void* address(size_t i) const {
    return quantized_ ? static_cast<const void*>(codes_.data() + i * dim_)
                      : static_cast<const void*>(f32_.data() + i * dim_);
  }
  size_t vector_bytes() const { return quantized_ ? dim_ : 4 * dim_; }

  // Bytes of the stored data: codes + 4 per scale, or 4 per value.
  uint64_t data_bytes() const {
    return quantized_ ? codes_.size() + 4 * static_cast<uint64_t>(scales_.size())
                      : 4 * static_cast<uint64_t>(f32_.size());
  }

  // Quantizes `v` into `codes` (resized to |v|) and returns the scale.
  static float quantize(std::span<const float> v, std::vector<int8_t>& codes);

 private:
  void set_dim(size_t n);

  bool quantized_;
  size_t dim_ = 0;
  std::vector<float, CacheLineAllocator<float>> f32_;
  std::vector<int8_t, CacheLineAllocator<int8_t>> codes_;
  std::vector<float> scales_;
};

// Distance from query `q` (norm `qn`) to a stored f32 vector given as
// little-endian bytes of `dim` floats, with norm `vn`.
inline float dist_f32_bytes(const distance::Kernels& kern, VectorMetric metric,
                            std::span<const float> q, float qn, const void* v, size_t dim,
                            float vn) {
  size_t k = q.size() < dim ? q.size() : dim;
  if (metric == VectorMetric::Cosine || metric == VectorMetric::Dot) {
    return finish_distance(metric, kern.dot_f32(q.data(), v, k), qn, vn);
  }
  return finish_distance(metric, kern.l2sq_f32(q.data(), v, k), qn, vn);
}

// Distance from query `q` to a stored int8 vector.
inline float dist_i8(const distance::Kernels& kern, VectorMetric metric, std::span<const float> q,
                     float qn, const int8_t* codes, float scale, size_t dim, float vn) {
  size_t k = q.size() < dim ? q.size() : dim;
  if (metric == VectorMetric::Cosine || metric == VectorMetric::Dot) {
    return finish_distance(metric, scale * kern.dot_f32_i8(q.data(), codes, k), qn, vn);
  }
  return finish_distance(metric, kern.l2sq_f32_i8(q.data(), codes, scale, k), qn, vn);
}

// The raw sums (dot product, or squared l2) from query `q` to four stored
// vectors at once over the first `k` dimensions, before `finish_distance`:
// f32 vectors given as little-endian bytes, int8 ones with their scales.
inline void raw_f32_x4(const distance::Kernels& kern, VectorMetric metric, const float* q,
                       const void* const vecs[4], size_t k, float raw[4]) {
  if (metric == VectorMetric::Cosine || metric == VectorMetric::Dot) {
    kern.dot_f32_x4(q, vecs, k, raw);
  } else {
    kern.l2sq_f32_x4(q, vecs, k, raw);
  }
}
inline void raw_i8_x4(const distance::Kernels& kern, VectorMetric metric, const float* q,
                      const int8_t* const codes[4], const float scales[4], size_t k, float raw[4]) {
  if (metric == VectorMetric::Cosine || metric == VectorMetric::Dot) {
    kern.dot_f32_i8_x4(q, codes, k, raw);
    for (size_t j = 0; j < 4; ++j) raw[j] = scales[j] * raw[j];
  } else {
    kern.l2sq_f32_i8_x4(q, codes, scales, k, raw);
  }
}

// Distance between two stored int8 vectors.
float dist_i8_i8(const distance::Kernels& kern, VectorMetric metric, QuantizedVector a, float na,
                 QuantizedVector b, float nb);

inline float finish_distance(VectorMetric metric, float dot_or_l2sq, float query_norm,
                             float node_norm) {
  switch (metric) {
    case VectorMetric::Cosine:
      return 1.0f - dot_or_l2sq / cosine_denominator(query_norm * node_norm);
    case VectorMetric::Dot:
      return 1.0f - dot_or_l2sq;
    default:
      return std::sqrt(dot_or_l2sq);
  }
}

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_VECTOR_STORE_H_
