/*
 * Fills and reads a VecStore. `append` fixes the dimension through `set_dim`, then either copies
 * the float32 values or quantizes them into one shared code array with one scale per vector, and
 * returns the vector's norm. Vector i sits at i × dim in either array; `f32_at` and `i8_at` check
 * the variant and slice it out. `dist_i8_i8` compares two stored int8 vectors without dequantizing
 * them.
 */
#include "search/vector_store.h"

#include <cmath>
#include <stdexcept>

namespace vorlakdb::search {

void VecStore::set_dim(size_t n) {
  // Only the first append into an empty store sets the dimension; every later length must match
  // it.
  if (dim_ == 0 && f32_.empty() && codes_.empty() && scales_.empty()) dim_ = n;
  if (n != dim_) throw std::logic_error("vectors of one index share its dimension");
}

namespace {

// Quantizes v into out[0..|v|) and returns the scale.
float quantize_into(std::span<const float> v, int8_t* out) {
  float maxabs = 0.0f;
  for (float x : v) {
    float a = std::fabs(x);
    if (a > maxabs) maxabs = a;  // NaN never compares greater
  }
  // Example: with max |x| = 254, the scale is 2, and x = −3 gives −1.5, which rounds to a code of
  // −2.
  float scale = maxabs == 0.0f ? 1.0f : maxabs / 127.0f;
  for (size_t i = 0; i < v.size(); ++i) {
    float r = std::round(v[i] / scale);  // halves away from zero
    int8_t c = 0;
    // Clamping to ±127 keeps the code range symmetric, so −128 never appears.
    if (r >= 127.0f) {
      c = 127;
    } else if (r <= -127.0f) {
      c = -127;
    } else if (r == r) {  // a NaN quotient stays 0
      c = static_cast<int8_t>(r);
    }
    out[i] = c;
  }
  return scale;
}

float quantized_norm(const int8_t* codes, size_t n, float scale) {
  int64_t sum = 0;
  // The sum is kept in 64 bits; each square is at most 16129.
  for (size_t i = 0; i < n; ++i) sum += static_cast<int64_t>(codes[i]) * codes[i];
  return scale * std::sqrt(static_cast<float>(sum));
}

}  // namespace

float VecStore::quantize(std::span<const float> v, std::vector<int8_t>& codes) {
  codes.resize(v.size());
  return quantize_into(v, codes.data());
}

float VecStore::append(std::span<const float> v) {
  set_dim(v.size());
  if (!quantized_) {
    f32_.insert(f32_.end(), v.begin(), v.end());
    return distance::norm_f32(v);
  }
  // Codes are written in place at the old end, so vector i starts at i × dim.
  size_t at = codes_.size();
  codes_.resize(at + v.size());
  float scale = quantize_into(v, codes_.data() + at);
  scales_.push_back(scale);
  return quantized_norm(codes_.data() + at, v.size(), scale);
}

float VecStore::append_codes(std::span<const int8_t> codes, float scale) {
  if (!quantized_) throw std::logic_error("codes go into an int8 store");
  set_dim(codes.size());
  codes_.insert(codes_.end(), codes.begin(), codes.end());
  scales_.push_back(scale);
  return quantized_norm(codes.data(), codes.size(), scale);
}

std::span<const float> VecStore::f32_at(size_t i) const {
  if (quantized_) throw std::logic_error("f32_at on an int8 store");
  return {f32_.data() + i * dim_, dim_};
}

QuantizedVector VecStore::i8_at(size_t i) const {
  if (!quantized_) throw std::logic_error("i8_at on an f32 store");
  return {{codes_.data() + i * dim_, dim_}, scales_[i]};
}

float dist_i8_i8(const distance::Kernels& kern, VectorMetric metric, QuantizedVector a, float na,
                 QuantizedVector b, float nb) {
  size_t k = a.codes.size() < b.codes.size() ? a.codes.size() : b.codes.size();
  if (metric == VectorMetric::Cosine || metric == VectorMetric::Dot) {
    float d = static_cast<float>(kern.dot_i8(a.codes.data(), b.codes.data(), k));
    // The dot product of the dequantized vectors equals the product of both scales times the
    // integer dot.
    float dot = b.scale * (a.scale * d);
    if (metric == VectorMetric::Dot) return 1.0f - dot;
    return 1.0f - dot / cosine_denominator(na * nb);
  }
  // For l2, the kernel takes both scales and the squared sum; only the square root happens here.
  return std::sqrt(kern.l2sq_i8_i8(a.codes.data(), a.scale, b.codes.data(), b.scale, k));
}

}  // namespace vorlakdb::search
