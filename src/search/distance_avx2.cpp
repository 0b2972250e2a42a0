// AVX2 distance kernels. Each keeps the eight partial sums of distance.h in
// the eight lanes of one register and multiplies and adds in separate
// instructions, so its results equal the portable kernels' bit for bit.
// Only these functions are compiled for AVX2 (target attribute); the table is
// offered only when the CPU reports AVX2.
#include <cstring>

#include "search/distance.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The macro is defined only for x86-64 with GCC or Clang; elsewhere avx2_table returns null and
// the portable kernels are used.
#define VORLAKDB_HAVE_AVX2_KERNELS 1
#endif

namespace vorlakdb::search::distance::internal {

#ifdef VORLAKDB_HAVE_AVX2_KERNELS
namespace {

// Marks each function for AVX2 code generation without compiling the whole file for it, so the
// rest of the program still runs on CPUs without AVX2.
#define AVX2 __attribute__((target("avx2")))

// ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7)) of the eight lanes.
AVX2 inline float combine(__m256 acc) {
  // lo holds lanes 0–3 and hi holds lanes 4–7, so the add below pairs lane j with lane j+4.
  __m128 lo = _mm256_castps256_ps128(acc);
  __m128 hi = _mm256_extractf128_ps(acc, 1);
  __m128 s = _mm_add_ps(lo, hi);             // p0+p4, p1+p5, p2+p6, p3+p7
  // movehl moves lanes 2 and 3 of s down onto lanes 0 and 1 before the add.
  __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (p0+p4)+(p2+p6), (p1+p5)+(p3+p7)
  // The shuffle brings lane 1 of t to lane 0, and the scalar add then gives ((p0+p4)+(p2+p6)) +
  // ((p1+p5)+(p3+p7)).
  __m128 u = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
  return _mm_cvtss_f32(u);
}

AVX2 inline __m256 load_codes(const int8_t* c) {
  // Reads exactly 8 bytes, the codes for one step.
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
  // Each code is sign-extended to 32 bits and converted; every int8 value is exact in float,
  // matching static_cast<float> in the portable kernel.
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// A plain helper without the AVX2 attribute, identical to the portable one, used for the tail
// elements.
inline float load_f32(const void* base, size_t i) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + 4 * i, 4);
  return v;
}

AVX2 float dot_f32(const float* q, const void* f, size_t k) {
  const float* fp = static_cast<const float*>(f);
  __m256 acc = _mm256_setzero_ps();
  size_t body = k - k % 8;
  // Lane j of acc receives element i+j, which is p[j] of the portable order.
  for (size_t i = 0; i < body; i += 8) {
    __m256 a = _mm256_loadu_ps(q + i);
    __m256 b = _mm256_loadu_ps(fp + i);
    // Multiply and add are separate instructions, so each product is rounded before it is added,
    // as in the portable kernel.
    acc = _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
  float total = combine(acc);
  // The k mod 8 tail is added after combining, in element order, as in sum8.
  for (size_t i = body; i < k; ++i) total += q[i] * load_f32(f, i);
  return total;
}

AVX2 float l2sq_f32(const float* q, const void* f, size_t k) {
  const float* fp = static_cast<const float*>(f);
  __m256 acc = _mm256_setzero_ps();
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(fp + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float total = combine(acc);
  for (size_t i = body; i < k; ++i) {
    float d = q[i] - load_f32(f, i);
    total += d * d;
  }
  return total;
}

AVX2 float dot_f32_i8(const float* q, const int8_t* c, size_t k) {
  __m256 acc = _mm256_setzero_ps();
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(q + i), load_codes(c + i)));
  }
  float total = combine(acc);
  for (size_t i = body; i < k; ++i) total += q[i] * static_cast<float>(c[i]);
  return total;
}

AVX2 float l2sq_f32_i8(const float* q, const int8_t* c, float scale, size_t k) {
  __m256 vs = _mm256_set1_ps(scale);
  __m256 acc = _mm256_setzero_ps();
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    // scale·code is rounded first and then subtracted from q, the same two roundings as the
    // portable q[i] - scale * c[i].
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_mul_ps(vs, load_codes(c + i)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float total = combine(acc);
  for (size_t i = body; i < k; ++i) {
    float d = q[i] - scale * static_cast<float>(c[i]);
    total += d * d;
  }
  return total;
}

AVX2 float l2sq_i8_i8(const int8_t* a, float sa, const int8_t* b, float sb, size_t k) {
  __m256 vsa = _mm256_set1_ps(sa);
  __m256 vsb = _mm256_set1_ps(sb);
  __m256 acc = _mm256_setzero_ps();
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_mul_ps(vsa, load_codes(a + i)),
                             _mm256_mul_ps(vsb, load_codes(b + i)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float total = combine(acc);
  for (size_t i = body; i < k; ++i) {
    float d = sa * static_cast<float>(a[i]) - sb * static_cast<float>(b[i]);
    total += d * d;
  }
  return total;
}

// 16 codes per step: sign-extend to 16 bits, multiply pairwise and add
// adjacent products into 32-bit lanes. A block of 8192 products cannot
// overflow its 32-bit lane sums; each block is then added into 64 bits.
AVX2 int64_t dot_i8(const int8_t* a, const int8_t* b, size_t k) {
  constexpr size_t kBlock = 8192;
  int64_t total = 0;
  for (size_t start = 0; start < k; start += kBlock) {
    size_t end = start + kBlock < k ? start + kBlock : k;
    __m256i acc = _mm256_setzero_si256();
    size_t i = start;
    // Steps of 16 run within a block. Because 8192 is a multiple of 16, only the last block can
    // leave a scalar tail. For k = 8200, the second block spans elements 8192–8199 and is done
    // entirely in the scalar loop.
    for (; i + 16 <= end; i += 16) {
      // Loads 16 bytes unaligned and sign-extends them to sixteen 16-bit lanes.
      __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
      __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      // madd multiplies the 16-bit pairs and adds each adjacent pair of products into one 32-bit
      // lane, so each lane gains two products per step.
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(va, vb));
    }
    // _mm256_store_si256 needs 32-byte alignment, hence the alignas.
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    int32_t block = 0;
    // Integer addition is exact here, so the lane order cannot make the result differ from the
    // portable dot_i8.
    for (int32_t lane : lanes) block += lane;
    for (; i < end; ++i) {
      block += static_cast<int32_t>(static_cast<int16_t>(a[i]) * static_cast<int16_t>(b[i]));
    }
    total += block;
  }
  return total;
}

// Four sums side by side: each accumulator sees exactly the operations of
// the single kernel above, in the same order, so each result is the same.
AVX2 void dot_f32_x4(const float* q, const void* const f[4], size_t k, float out[4]) {
  const float* f0 = static_cast<const float*>(f[0]);
  const float* f1 = static_cast<const float*>(f[1]);
  const float* f2 = static_cast<const float*>(f[2]);
  const float* f3 = static_cast<const float*>(f[3]);
  // All four accumulators start at zero.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    // The query block is loaded once and shared by the four products.
    __m256 vq = _mm256_loadu_ps(q + i);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(vq, _mm256_loadu_ps(f0 + i)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(vq, _mm256_loadu_ps(f1 + i)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(vq, _mm256_loadu_ps(f2 + i)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(vq, _mm256_loadu_ps(f3 + i)));
  }
  // The accumulators are gathered into an array so that one loop can finish all four sums.
  __m256 acc[4] = {a0, a1, a2, a3};
  for (size_t j = 0; j < 4; ++j) {
    float total = combine(acc[j]);
    // The tail reads each operand through load_f32, as the single kernel does.
    for (size_t i = body; i < k; ++i) total += q[i] * load_f32(f[j], i);
    out[j] = total;
  }
}

AVX2 void l2sq_f32_x4(const float* q, const void* const f[4], size_t k, float out[4]) {
  const float* f0 = static_cast<const float*>(f[0]);
  const float* f1 = static_cast<const float*>(f[1]);
  const float* f2 = static_cast<const float*>(f[2]);
  const float* f3 = static_cast<const float*>(f[3]);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    __m256 vq = _mm256_loadu_ps(q + i);
    __m256 d0 = _mm256_sub_ps(vq, _mm256_loadu_ps(f0 + i));
    __m256 d1 = _mm256_sub_ps(vq, _mm256_loadu_ps(f1 + i));
    __m256 d2 = _mm256_sub_ps(vq, _mm256_loadu_ps(f2 + i));
    __m256 d3 = _mm256_sub_ps(vq, _mm256_loadu_ps(f3 + i));
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(d2, d2));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(d3, d3));
  }
  __m256 acc[4] = {a0, a1, a2, a3};
  for (size_t j = 0; j < 4; ++j) {
    float total = combine(acc[j]);
    for (size_t i = body; i < k; ++i) {
      float d = q[i] - load_f32(f[j], i);
      total += d * d;
    }
    out[j] = total;
  }
}

AVX2 void dot_f32_i8_x4(const float* q, const int8_t* const c[4], size_t k, float out[4]) {
  const int8_t* c0 = c[0];
  const int8_t* c1 = c[1];
  const int8_t* c2 = c[2];
  const int8_t* c3 = c[3];
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    __m256 vq = _mm256_loadu_ps(q + i);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(vq, load_codes(c0 + i)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(vq, load_codes(c1 + i)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(vq, load_codes(c2 + i)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(vq, load_codes(c3 + i)));
  }
  __m256 acc[4] = {a0, a1, a2, a3};
  for (size_t j = 0; j < 4; ++j) {
    float total = combine(acc[j]);
    for (size_t i = body; i < k; ++i) total += q[i] * static_cast<float>(c[j][i]);
    out[j] = total;
  }
}

AVX2 void l2sq_f32_i8_x4(const float* q, const int8_t* const c[4], const float scale[4], size_t k,
                         float out[4]) {
  const int8_t* c0 = c[0];
  const int8_t* c1 = c[1];
  const int8_t* c2 = c[2];
  const int8_t* c3 = c[3];
  // Each operand has its own scale, broadcast to all eight lanes.
  __m256 s0 = _mm256_set1_ps(scale[0]), s1 = _mm256_set1_ps(scale[1]);
  __m256 s2 = _mm256_set1_ps(scale[2]), s3 = _mm256_set1_ps(scale[3]);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t body = k - k % 8;
  for (size_t i = 0; i < body; i += 8) {
    __m256 vq = _mm256_loadu_ps(q + i);
    __m256 d0 = _mm256_sub_ps(vq, _mm256_mul_ps(s0, load_codes(c0 + i)));
    __m256 d1 = _mm256_sub_ps(vq, _mm256_mul_ps(s1, load_codes(c1 + i)));
    __m256 d2 = _mm256_sub_ps(vq, _mm256_mul_ps(s2, load_codes(c2 + i)));
    __m256 d3 = _mm256_sub_ps(vq, _mm256_mul_ps(s3, load_codes(c3 + i)));
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(d2, d2));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(d3, d3));
  }
  __m256 acc[4] = {a0, a1, a2, a3};
  for (size_t j = 0; j < 4; ++j) {
    float total = combine(acc[j]);
    for (size_t i = body; i < k; ++i) {
      float d = q[i] - scale[j] * static_cast<float>(c[j][i]);
      total += d * d;
    }
    out[j] = total;
  }
}

#undef AVX2

// The field order must match Kernels, as for the portable table.
const Kernels kAvx2 = {dot_f32,    l2sq_f32,    dot_f32_i8,    l2sq_f32_i8,   l2sq_i8_i8,
                       dot_i8,     dot_f32_x4,  l2sq_f32_x4,   dot_f32_i8_x4, l2sq_f32_i8_x4};

}  // namespace

const Kernels* avx2_table() {
  // Evaluated once, on the first call; later calls return the cached answer.
  static const bool has_avx2 = [] {
    // __builtin_cpu_init fills the CPU data that __builtin_cpu_supports reads, which matters when
    // this runs during static initialization.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has_avx2 ? &kAvx2 : nullptr;
}

#else

// Without the AVX2 build, kernels() always falls back to the portable table.
const Kernels* avx2_table() { return nullptr; }

#endif

}  // namespace vorlakdb::search::distance::internal
