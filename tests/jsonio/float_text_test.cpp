// The float32 writer against the general shortest-form writer: every case
// must give the text util::append_float gives for the widened number.
#include "jsonio/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "jsonio/json.h"
#include "util/text.h"

namespace vorlakdb::jsonio {
namespace {
namespace float_text_test {

std::string general(float f) {
  std::string out;
  util::append_float(out, static_cast<double>(f));
  return out;
}

std::string widened(float f) {
  std::string out;
  append_widened_float(out, f);
  return out;
}

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(WidenedFloatText, KnownTexts) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.10000000149011612"},
      {1e-4f, "9.999999747378752e-5"},
      {1e16f, "1.0000000272564224e16"},
      {from_bits(1), "1.401298464324817e-45"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e38"},
      {16777216.0f, "16777216.0"},
      {1e15f, "999999986991104.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widened(c.value), c.text) << c.text;
    EXPECT_EQ(general(c.value), c.text) << c.text;
  }
}

// Values at the edges of every branch: each power of two (the irregular
// spacing at the start of a binade) and its neighbours, powers of ten and
// their neighbours (the switch between positional and exponent form and
// the shortest-digit cases), the subnormals' ends and the largest values.
TEST(WidenedFloatText, MatchesTheGeneralWriterAtEdges) {
  std::vector<float> values;
  auto with_neighbours = [&](float f) {
    values.push_back(f);
    values.push_back(std::nextafter(f, 0.0f));
    values.push_back(std::nextafter(f, std::numeric_limits<float>::infinity()));
  };
  for (int e = -149; e <= 127; ++e) with_neighbours(std::ldexp(1.0f, e));
  for (int e = -45; e <= 38; ++e) with_neighbours(std::strtof(("1e" + std::to_string(e)).c_str(), nullptr));
  for (float f : {1e-4f, 1e16f, 9.999999e15f, 0.3f, 123456.7f, 0.7f, 2.0f / 3.0f}) with_neighbours(f);
  values.push_back(from_bits(0x007FFFFF));  // largest subnormal
  values.push_back(from_bits(0x7F7FFFFF));  // largest finite
  for (uint32_t m = 1; m < 64; ++m) values.push_back(from_bits(m));
  size_t checked = 0;
  for (float f : values) {
    if (!std::isfinite(f)) continue;
    for (float v : {f, -f}) {
      ASSERT_EQ(widened(v), general(v)) << "bits " << std::hex << std::bit_cast<uint32_t>(v);
      ++checked;
    }
  }
  EXPECT_GT(checked, 1500u);
}

TEST(WidenedFloatText, MatchesTheGeneralWriterOnRandomBits) {
  std::mt19937_64 rng(44);
  size_t checked = 0;
  for (int i = 0; i < 400000; ++i) {
    const float f = from_bits(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    ASSERT_EQ(widened(f), general(f)) << "bits " << std::hex << std::bit_cast<uint32_t>(f);
    ++checked;
  }
  // Components as vectors hold them: small magnitudes around zero.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int i = 0; i < 200000; ++i) {
    const float f = normal(rng);
    ASSERT_EQ(widened(f), general(f)) << "bits " << std::hex << std::bit_cast<uint32_t>(f);
    ++checked;
  }
  EXPECT_GT(checked, 590000u);
}

// The JSON number writer sends doubles that hold a float32 to this writer
// and every other double to the general one: the same text either way.
TEST(WidenedFloatText, JsonNumbersKeepTheirText) {
  const double cases[] = {0.1,  0.1f, 1e300, -1e-300, 5e-324, 3.4028234663852886e38, 3.4028235677973366e38,
                          1e-46, -0.0, 1.5,  1e16,  123456789.0, 0.30000000000000004};
  for (double v : cases) {
    std::string out;
    append_number(out, v);
    std::string expected;
    util::append_float(expected, v);
    EXPECT_EQ(out, expected) << expected;
  }
}

}  // namespace float_text_test
}  // namespace
}  // namespace vorlakdb::jsonio
