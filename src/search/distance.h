// Distance kernels of the vector index: sums of products and of squared
// differences over float32 and int8 vectors.
//
// Every float sum here is taken in one fixed order, whatever the machine, so
// that a distance computed from the in-memory graph and from a mapped run
// file is the same bit for bit:
//
//   for the first 8*floor(k/8) elements, element i is added to partial sum
//   p[i mod 8]; the partial sums are combined as
//   ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7));
//   then the terms of the remaining k mod 8 elements are added to that total
//   one at a time, in element order.
//
// Products and differences are never fused into one rounding (the engine is
// compiled with -ffp-contract=off and the AVX2 kernels use separate multiply
// and add instructions). The AVX2 kernels are chosen at run time when the CPU
// has AVX2; the portable kernels give identical results.
//
// The second float operand of every f32 kernel is read as little-endian bytes
// through unaligned loads, so the same kernel reads a vector held in memory
// and one stored in a mapped run file in place.
//
// `dot_i8` is an exact integer sum: 32-bit sums over blocks of 8192 products,
// each added into a 64-bit total.
//
// Thread safety: the kernels are pure functions; the table is chosen once,
// before main, and never changes.
#ifndef VORLAKDB_SEARCH_DISTANCE_H_
#define VORLAKDB_SEARCH_DISTANCE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlakdb::search::distance {

static_assert(std::endian::native == std::endian::little,
              "stored vectors are read in place as little-endian floats");

// One implementation of every kernel. `k` is the element count; pointers may
// be unaligned and are not read beyond k elements.
struct Kernels {
  // Σ q_i·f_i, f the little-endian floats at `f`.
  float (*dot_f32)(const float* q, const void* f, size_t k);
  // Σ (q_i − f_i)².
  float (*l2sq_f32)(const float* q, const void* f, size_t k);
  // Σ q_i·c_i, each code converted to float.
  float (*dot_f32_i8)(const float* q, const int8_t* c, size_t k);
  // Σ (q_i − scale·c_i)².
  float (*l2sq_f32_i8)(const float* q, const int8_t* c, float scale, size_t k);
  // Σ (sa·a_i − sb·b_i)².
  float (*l2sq_i8_i8)(const int8_t* a, float sa, const int8_t* b, float sb, size_t k);
  // Exact Σ a_i·b_i.
  int64_t (*dot_i8)(const int8_t* a, const int8_t* b, size_t k);

  // The same sums for four second operands at once: out[j] equals the
  // single kernel's result for the j-th operand, bit for bit. Four
  // independent sums keep the arithmetic units busy where one sum would wait
  // on each addition before the next.
  void (*dot_f32_x4)(const float* q, const void* const f[4], size_t k, float out[4]);
  void (*l2sq_f32_x4)(const float* q, const void* const f[4], size_t k, float out[4]);
  void (*dot_f32_i8_x4)(const float* q, const int8_t* const c[4], size_t k, float out[4]);
  void (*l2sq_f32_i8_x4)(const float* q, const int8_t* const c[4], const float scale[4], size_t k,
                         float out[4]);
};

// The portable kernels.
const Kernels& scalar_kernels();
// The AVX2 kernels, or null when this CPU (or this build) has no AVX2.
const Kernels* avx2_kernels();
// The kernels in use: AVX2 when available, else the portable ones.
const Kernels& kernels();

// Exact integer dot product over the shorter length; 0 for empty input.
inline int64_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b) {
  size_t k = a.size() < b.size() ? a.size() : b.size();
  return kernels().dot_i8(a.data(), b.data(), k);
}

// Σ (q_i − scale·c_i)² over the shorter length.
inline float l2_squared_f32_i8(std::span<const float> q, std::span<const int8_t> codes,
                               float scale) {
  size_t k = q.size() < codes.size() ? q.size() : codes.size();
  return kernels().l2sq_f32_i8(q.data(), codes.data(), scale, k);
}

// Σ q_i·f_i over min(|q|, |bytes| / 4) elements, f_i the little-endian float
// in bytes 4i to 4i+3.
inline float dot_f32_le_bytes(std::span<const float> q, std::span<const uint8_t> bytes) {
  size_t n = bytes.size() / 4;
  size_t k = q.size() < n ? q.size() : n;
  return kernels().dot_f32(q.data(), bytes.data(), k);
}

// Plain sum of squares in element order, then its square root.
float norm_f32(std::span<const float> v);

}  // namespace vorlakdb::search::distance

#endif  // VORLAKDB_SEARCH_DISTANCE_H_
