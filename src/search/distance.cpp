// Portable distance kernels and the run-time choice of the kernel table.
#include "search/distance.h"

#include <cmath>
#include <cstring>

namespace vorlakdb::search::distance {

namespace internal {
// Returns the AVX2 table, or null when the CPU or the build has no AVX2.
const Kernels* avx2_table();
}  // namespace internal

namespace {

// memcpy reads four bytes at any alignment; the header's static_assert makes those bytes a native
// little-endian float.
inline float load_f32(const void* base, size_t i) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + 4 * i, 4);
  return v;
}

// Sums term(i) for i < k in the fixed eight-lane order (see distance.h).
template <typename Term>
inline float sum8(size_t k, Term term) {
  float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // body is k rounded down to a multiple of 8. For k = 19, body is 16, p[j] receives elements j
  // and j+8, and elements 16, 17 and 18 are added to the combined total one at a time.
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    for (size_t j = 0; j < 8; ++j) p[j] += term(i + j);
  }
  // This is the same pairing as the AVX2 combine, which is what keeps the two tables equal bit for
  // bit.
  float total = ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
  for (size_t i = body; i < k; ++i) total += term(i);
  return total;
}

float dot_f32(const float* q, const void* f, size_t k) {
  return sum8(k, [&](size_t i) { return q[i] * load_f32(f, i); });
}

float l2sq_f32(const float* q, const void* f, size_t k) {
  return sum8(k, [&](size_t i) {
    float d = q[i] - load_f32(f, i);
    return d * d;
  });
}

float dot_f32_i8(const float* q, const int8_t* c, size_t k) {
  return sum8(k, [&](size_t i) { return q[i] * static_cast<float>(c[i]); });
}

float l2sq_f32_i8(const float* q, const int8_t* c, float scale, size_t k) {
  return sum8(k, [&](size_t i) {
    float d = q[i] - scale * static_cast<float>(c[i]);
    return d * d;
  });
}

float l2sq_i8_i8(const int8_t* a, float sa, const int8_t* b, float sb, size_t k) {
  return sum8(k, [&](size_t i) {
    float d = sa * static_cast<float>(a[i]) - sb * static_cast<float>(b[i]);
    return d * d;
  });
}

// Each product is at most 16384 in magnitude ((-128)·(-128)), so 8192 of them reach at most 2^27
// and the 32-bit block sum cannot overflow.
int64_t dot_i8(const int8_t* a, const int8_t* b, size_t k) {
  constexpr size_t kBlock = 8192;
  int64_t total = 0;
  for (size_t start = 0; start < k; start += kBlock) {
    size_t end = start + kBlock < k ? start + kBlock : k;
    int32_t block = 0;
    for (size_t i = start; i < end; ++i) {
      block += static_cast<int32_t>(static_cast<int16_t>(a[i]) * static_cast<int16_t>(b[i]));
    }
    total += block;
  }
  return total;
}

// These are four separate calls to the single kernel, so each out[j] equals its result by
// construction.
void dot_f32_x4(const float* q, const void* const f[4], size_t k, float out[4]) {
  for (size_t j = 0; j < 4; ++j) out[j] = dot_f32(q, f[j], k);
}

void l2sq_f32_x4(const float* q, const void* const f[4], size_t k, float out[4]) {
  for (size_t j = 0; j < 4; ++j) out[j] = l2sq_f32(q, f[j], k);
}

void dot_f32_i8_x4(const float* q, const int8_t* const c[4], size_t k, float out[4]) {
  for (size_t j = 0; j < 4; ++j) out[j] = dot_f32_i8(q, c[j], k);
}

void l2sq_f32_i8_x4(const float* q, const int8_t* const c[4], const float scale[4], size_t k,
                    float out[4]) {
  for (size_t j = 0; j < 4; ++j) out[j] = l2sq_f32_i8(q, c[j], scale[j], k);
}

// The initializers follow the field order of Kernels; reordering either one would silently swap
// kernels.
const Kernels kScalar = {dot_f32,    l2sq_f32,    dot_f32_i8,    l2sq_f32_i8,   l2sq_i8_i8,
                         dot_i8,     dot_f32_x4,  l2sq_f32_x4,   dot_f32_i8_x4, l2sq_f32_i8_x4};

const Kernels& choose() {
  const Kernels* avx2 = internal::avx2_table();
  return avx2 != nullptr ? *avx2 : kScalar;
}

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }
const Kernels* avx2_kernels() { return internal::avx2_table(); }
const Kernels& kernels() {
  // The reference is bound once, on the first call, as a thread-safe function-local static, and is
  // never rebound.
  static const Kernels& chosen = choose();
  return chosen;
}

float norm_f32(std::span<const float> v) {
  float sum = 0.0f;
  // This is a sequential sum, not the eight-lane order, so it need not match the distance kernels.
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace vorlakdb::search::distance
