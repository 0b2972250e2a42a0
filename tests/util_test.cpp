// CRC-32, ULIDs and the text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "util/crc32.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::util {
namespace {

// The empty input gives 0, and the second argument carries a running checksum, so "6789" continued
// from the checksum of "12345" matches one pass over "123456789".
TEST(Crc32Test, KnownValuesAndChaining) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(crc32(std::string_view("6789"), crc32(std::string_view("12345"))), 0xCBF43926u);
}

TEST(UlidTest, TextIsCrockfordAndRoundTrips) {
  // Both 64-bit halves are set to distinct patterns so that the text must carry all 128 bits.
  Ulid id{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
  std::string text = ulid_to_text(id);
  ASSERT_EQ(text.size(), kUlidTextLength);
  for (char c : text) EXPECT_NE(std::string("ILOU").find(c), 0u) << text;
  EXPECT_EQ(ulid_from_text(text), id);
  std::string lower = text;
  // Decoding ignores letter case, so the lower-cased text must give back the same id.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(ulid_from_text(lower), id);
  EXPECT_EQ(ulid_to_text(Ulid{}), std::string(26, '0'));
  // 26 characters of 5 bits hold 130 bits, so the first character carries only the top 3 bits of a
  // 128-bit id and can be at most 7.
  EXPECT_EQ(ulid_to_text(Ulid{~0ULL, ~0ULL}), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // A leading 8 needs a fourth bit in the first character, which would push the value past 128
  // bits, so decoding refuses it.
  EXPECT_EQ(ulid_from_text("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"), std::nullopt);  // above 128 bits
  EXPECT_EQ(ulid_from_text("0000000000000000000000000U"), std::nullopt);
  EXPECT_EQ(ulid_from_text("short"), std::nullopt);
}

// 8 threads each take 5000 ids; every thread's own list must rise strictly, and the set of all
// 40000 must have no duplicates across threads.
TEST(UlidTest, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::vector<Ulid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_ulid());
    });
  for (auto& th : threads) th.join();
  std::set<Ulid> all;
  for (const auto& list : made) {
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Text order follows id order.
  Ulid a = new_ulid(), b = new_ulid();
  EXPECT_LT(ulid_to_text(a), ulid_to_text(b));
}

TEST(TextTest, Utf8Validation) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextTest, DebugQuote) {
  EXPECT_EQ(debug_quote("abc"), "\"abc\"");
  EXPECT_EQ(debug_quote("a\"b\\c'"), "\"a\\\"b\\\\c'\"");
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(debug_quote("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // Valid non-ASCII text such as é is copied through as its raw bytes.
  EXPECT_EQ(debug_quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\xC2\xA0"), "\"\\u{a0}\"");  // no-break space is escaped
}

TEST(TextTest, FloatForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},     {1.5, "1.5"},       {-0.0, "-0.0"},   {0.0, "0.0"},
      {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "1e-5"},   {1.5e-5, "1.5e-5"},
      {1e16, "1e16"},   {1e15, "1000000000000000.0"},         {0.1, "0.1"},
      {123.456, "123.456"},                 {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
  };
  // 1e15 is still written out in full with a trailing .0, but 1e16 switches to exponent form; on
  // the small side 0.0001 stays plain and 1e-5 does not.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text);
  // A float argument gets the shortest digits that read back as that float, so 0.1f gives 0.1 and
  // not its widened double digits.
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(0.25f), "0.25");
  EXPECT_EQ(format_float(std::numeric_limits<float>::max()), "3.4028235e38");
}

}  // namespace
}  // namespace vorlakdb::util
