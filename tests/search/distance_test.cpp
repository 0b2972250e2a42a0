// Distance kernels against a plain reference of the documented summation
// order, on every kernel table this machine can run, and the vector store's
// quantization and distance formulas.
#include "search/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "search/vector_store.h"

namespace vorlakdb::search {
namespace {
namespace distance_test {

// The reference: eight partial sums, combined pairwise, then the tail added
// term by term.
template <typename Term>
float ref_sum(size_t k, Term term) {
  float p[8] = {};
  size_t body = k / 8 * 8;
  for (size_t i = 0; i < body; ++i) p[i % 8] = p[i % 8] + term(i);
  float t = ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
  for (size_t i = body; i < k; ++i) t = t + term(i);
  return t;
}

struct NamedKernels {
  std::string name;
  const distance::Kernels* k;
};

std::vector<NamedKernels> all_tables() {
  std::vector<NamedKernels> out{{"scalar", &distance::scalar_kernels()}};
  if (distance::avx2_kernels() != nullptr) out.push_back({"avx2", distance::avx2_kernels()});
  return out;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(DistanceKernels, EveryTableMatchesTheReferenceBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::uniform_int_distribution<int> code(-127, 127);
  for (const NamedKernels& t : all_tables()) {
    for (size_t k = 0; k <= 67; ++k) {
      SCOPED_TRACE(t.name + " k=" + std::to_string(k));
      // One extra element each, offset by one, so that loads are unaligned
      // and nothing past k is read into the result.
      std::vector<float> qbuf(k + 1), fbuf(k + 1);
      std::vector<int8_t> abuf(k + 1), bbuf(k + 1);
      for (size_t i = 0; i <= k; ++i) {
        qbuf[i] = g(rng);
        fbuf[i] = g(rng);
        abuf[i] = static_cast<int8_t>(code(rng));
        bbuf[i] = static_cast<int8_t>(code(rng));
      }
      const float* q = qbuf.data() + 1;
      std::vector<uint8_t> fbytes(4 * k + 1);
      std::memcpy(fbytes.data() + 1, fbuf.data() + 1, 4 * k);
      const void* f = fbytes.data() + 1;
      const float* fv = fbuf.data() + 1;
      const int8_t* a = abuf.data() + 1;
      const int8_t* b = bbuf.data() + 1;
      float sa = 0.037f, sb = 0.011f;

      EXPECT_EQ(bits(t.k->dot_f32(q, f, k)), bits(ref_sum(k, [&](size_t i) { return q[i] * fv[i]; })));
      EXPECT_EQ(bits(t.k->l2sq_f32(q, f, k)), bits(ref_sum(k, [&](size_t i) {
                  float d = q[i] - fv[i];
                  return d * d;
                })));
      EXPECT_EQ(bits(t.k->dot_f32_i8(q, a, k)),
                bits(ref_sum(k, [&](size_t i) { return q[i] * static_cast<float>(a[i]); })));
      EXPECT_EQ(bits(t.k->l2sq_f32_i8(q, a, sa, k)), bits(ref_sum(k, [&](size_t i) {
                  float d = q[i] - sa * static_cast<float>(a[i]);
                  return d * d;
                })));
      EXPECT_EQ(bits(t.k->l2sq_i8_i8(a, sa, b, sb, k)), bits(ref_sum(k, [&](size_t i) {
                  float d = sa * static_cast<float>(a[i]) - sb * static_cast<float>(b[i]);
                  return d * d;
                })));
      int64_t exact = 0;
      for (size_t i = 0; i < k; ++i) exact += int64_t{a[i]} * b[i];
      EXPECT_EQ(t.k->dot_i8(a, b, k), exact);
    }
  }
}

// The four-at-once kernels: each of the four sums equals the reference, for
// operands at different misalignments, and no sum leaks into another.
TEST(DistanceKernels, FourAtOnceKernelsMatchTheReferenceBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::uniform_int_distribution<int> code(-127, 127);
  for (const NamedKernels& t : all_tables()) {
    for (size_t k = 0; k <= 67; ++k) {
      SCOPED_TRACE(t.name + " k=" + std::to_string(k));
      std::vector<float> qbuf(k + 1);
      for (float& x : qbuf) x = g(rng);
      const float* q = qbuf.data() + 1;
      // Operand j starts j + 1 bytes into its buffer.
      std::vector<std::vector<float>> fv(4, std::vector<float>(k));
      std::vector<std::vector<uint8_t>> fbytes(4, std::vector<uint8_t>(4 * k + 4));
      std::vector<std::vector<int8_t>> cbuf(4, std::vector<int8_t>(k + 4));
      const void* f[4];
      const int8_t* c[4];
      float scales[4] = {0.5f, 0.037f, 3.0f, 0.011f};
      for (size_t j = 0; j < 4; ++j) {
        for (float& x : fv[j]) x = g(rng);
        for (int8_t& x : cbuf[j]) x = static_cast<int8_t>(code(rng));
        if (k > 0) std::memcpy(fbytes[j].data() + j + 1, fv[j].data(), 4 * k);
        f[j] = fbytes[j].data() + j + 1;
        c[j] = cbuf[j].data() + j + 1;
      }
      float dot[4], l2[4], doti8[4], l2i8[4];
      t.k->dot_f32_x4(q, f, k, dot);
      t.k->l2sq_f32_x4(q, f, k, l2);
      t.k->dot_f32_i8_x4(q, c, k, doti8);
      t.k->l2sq_f32_i8_x4(q, c, scales, k, l2i8);
      for (size_t j = 0; j < 4; ++j) {
        SCOPED_TRACE("operand " + std::to_string(j));
        const float* v = fv[j].data();
        const int8_t* cj = c[j];
        EXPECT_EQ(bits(dot[j]), bits(ref_sum(k, [&](size_t i) { return q[i] * v[i]; })));
        EXPECT_EQ(bits(l2[j]), bits(ref_sum(k, [&](size_t i) {
                    float d = q[i] - v[i];
                    return d * d;
                  })));
        EXPECT_EQ(bits(doti8[j]),
                  bits(ref_sum(k, [&](size_t i) { return q[i] * static_cast<float>(cj[i]); })));
        EXPECT_EQ(bits(l2i8[j]), bits(ref_sum(k, [&](size_t i) {
                    float d = q[i] - scales[j] * static_cast<float>(cj[i]);
                    return d * d;
                  })));
      }
    }
  }
}

// A sum whose value depends on the order: catches a kernel that sums the
// tail first or combines lanes differently, even where random data would
// happen to round alike.
TEST(DistanceKernels, OrderSensitiveSumFollowsTheFixedOrder) {
  std::vector<float> q(11, 1.0f), f = {1e8f, 1.0f, 1.0f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f,
                                       1.0f, 1.0f, 1.0f};
  // p0 + p4 = 0 exactly, so the six ones of the other lanes survive: 6,
  // then the three tail ones: 9.
  for (const NamedKernels& t : all_tables()) {
    EXPECT_EQ(t.k->dot_f32(q.data(), f.data(), q.size()), 9.0f) << t.name;
  }
}

TEST(DistanceKernels, DotI8CarriesPastThirtyTwoBits) {
  std::vector<int8_t> a(200000, 127);
  for (const NamedKernels& t : all_tables()) {
    EXPECT_EQ(t.k->dot_i8(a.data(), a.data(), a.size()), int64_t{3225800000}) << t.name;
    // -128 cannot come from quantization but can from a damaged file.
    std::vector<int8_t> m(70000, -128);
    EXPECT_EQ(t.k->dot_i8(m.data(), m.data(), m.size()), int64_t{70000} * 16384) << t.name;
  }
  EXPECT_EQ(distance::dot_i8({}, {}), 0);
}

TEST(DistanceKernels, SpanWrappersUseTheCommonLength) {
  std::vector<float> q = {1, 2, 3};
  std::vector<float> stored = {4, 5};
  std::vector<uint8_t> bytes(stored.size() * 4 + 3);  // a partial float is ignored
  std::memcpy(bytes.data(), stored.data(), 8);
  EXPECT_EQ(distance::dot_f32_le_bytes(q, bytes), 14.0f);
  std::vector<int8_t> codes = {1, -1, 2, 9};
  EXPECT_EQ(distance::l2_squared_f32_i8(q, codes, 0.5f), 0.25f + 6.25f + 4.0f);
}

TEST(VecStore, QuantizationExamples) {
  struct Case {
    std::vector<float> in;
    float scale;
    std::vector<int8_t> codes;
  };
  std::vector<Case> cases = {
      {{2.5f, -2.5f, 127.0f}, 1.0f, {3, -3, 127}},
      {{0.5f, 1.0f}, 1.0f / 127.0f, {64, 127}},
      {{0.0f, 0.0f, 0.0f}, 1.0f, {0, 0, 0}},
      {{-4.0f, 1.0f, NAN}, 4.0f / 127.0f, {-127, 32, 0}},
      {{}, 1.0f, {}},
  };
  for (const Case& c : cases) {
    std::vector<int8_t> codes;
    EXPECT_EQ(VecStore::quantize(c.in, codes), c.scale);
    EXPECT_EQ(codes, c.codes);
  }
}

TEST(VecStore, NormsAndSlices) {
  VecStore f(false), q(true);
  std::vector<float> a = {3, 4}, b = {0, 0};
  EXPECT_EQ(f.append(a), 5.0f);
  EXPECT_EQ(f.append(b), 0.0f);
  EXPECT_EQ(f.dim(), 2u);
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.f32_at(0)[1], 4.0f);
  // The int8 norm is the norm of the dequantized vector.
  float scale = 4.0f / 127.0f;
  EXPECT_EQ(q.append(a), scale * std::sqrt(static_cast<float>(95 * 95 + 127 * 127)));
  EXPECT_EQ(q.i8_at(0).codes[0], 95);
  EXPECT_EQ(q.i8_at(0).scale, scale);
  EXPECT_EQ(q.append(b), 0.0f);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_THROW(f.i8_at(0), std::logic_error);
  EXPECT_THROW(q.f32_at(0), std::logic_error);
  std::vector<float> wrong = {1, 2, 3};
  EXPECT_THROW(f.append(wrong), std::logic_error);
}

TEST(VecStore, DistanceFormulas) {
  const distance::Kernels& k = distance::kernels();
  std::vector<float> u = {0.6f, 0.8f}, minus_u = {-0.6f, -0.8f}, big = {6.0f, 8.0f};
  std::vector<float> zero = {0.0f, 0.0f};
  auto f32 = [&](VectorMetric m, const std::vector<float>& q, const std::vector<float>& v) {
    return dist_f32_bytes(k, m, q, distance::norm_f32(q), v.data(), v.size(), distance::norm_f32(v));
  };
  EXPECT_NEAR(f32(VectorMetric::Dot, u, u), 0.0f, 1e-6);
  EXPECT_NEAR(f32(VectorMetric::Dot, u, minus_u), 2.0f, 1e-6);
  EXPECT_NEAR(f32(VectorMetric::Cosine, big, u), 0.0f, 1e-6);
  EXPECT_NEAR(f32(VectorMetric::Cosine, big, minus_u), 2.0f, 1e-6);
  EXPECT_EQ(f32(VectorMetric::Cosine, zero, u), 1.0f);
  EXPECT_EQ(f32(VectorMetric::Cosine, u, zero), 1.0f);
  EXPECT_EQ(f32(VectorMetric::L2, big, u), std::sqrt(5.4f * 5.4f + 7.2f * 7.2f));
  // Any metric byte past dot counts as l2.
  EXPECT_EQ(f32(static_cast<VectorMetric>(7), big, u), f32(VectorMetric::L2, big, u));
  // Only the common prefix counts.
  std::vector<float> longer = {6.0f, 8.0f, 100.0f};
  EXPECT_EQ(dist_f32_bytes(k, VectorMetric::L2, longer, 1.0f, u.data(), 2, 1.0f),
            f32(VectorMetric::L2, big, u));

  // int8: the dot product is scaled once, after the sum.
  std::vector<int8_t> codes;
  float s = VecStore::quantize(big, codes);
  float dot = s * (6.0f * codes[0] + 8.0f * codes[1]);
  EXPECT_EQ(dist_i8(k, VectorMetric::Dot, big, 10.0f, codes.data(), s, 2, 10.0f), 1.0f - dot);
  EXPECT_EQ(dist_i8(k, VectorMetric::Cosine, zero, 0.0f, codes.data(), s, 2, 10.0f), 1.0f);
  QuantizedVector qa{codes, s};
  float na = s * std::sqrt(static_cast<float>(codes[0] * codes[0] + codes[1] * codes[1]));
  EXPECT_EQ(dist_i8_i8(k, VectorMetric::Dot, qa, na, qa, na),
            1.0f - s * (s * static_cast<float>(codes[0] * codes[0] + codes[1] * codes[1])));
  EXPECT_EQ(dist_i8_i8(k, VectorMetric::L2, qa, na, qa, na), 0.0f);
}

}  // namespace distance_test
}  // namespace
}  // namespace vorlakdb::search
