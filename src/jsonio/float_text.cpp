#include "jsonio/float_text.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorlakdb::jsonio {

namespace {

// The decimal exponents k that the binade of a widened float32 can need:
// binary64 exponents q in [-201, 75] (2^-149 is 2^52 * 2^-201; the largest
// float32 is below 2^53 * 2^75).
constexpr int kMinK = -61;
constexpr int kMaxK = 22;

// g(k) = floor(10^-k * 2^-r) + 1 with r = floor(log2(10^-k)) - 125, so that
// 2^125 <= g < 2^126, split into its bits above and below bit 63.
struct Pow10 {
  uint64_t hi;  // g >> 63
  uint64_t lo;  // g & (2^63 - 1)
};
constexpr Pow10 kPow10[kMaxK - kMinK + 1] = {
    {0x63917877cec0556b, 0x10934eb4adee5fbe},  // -61
    {0x4fa793930bcd1122, 0x4075d8908b251965},  // -60
    {0x7f7285b812e1b504, 0x00bc8db411d4f56e},  // -59
    {0x65f537c675815d9c, 0x66fd3e29a7dd9125},  // -58
    {0x5190f96b91344ae3, 0x6bfdcb54864ada84},  // -57
    {0x4140c78940f6a24f, 0x6ffe3c439ea2486a},  // -56
    {0x6867a5a867f103b2, 0x7ffd2d38fdd073dc},  // -55
    {0x53861e2053273628, 0x6664242d97d9f64a},  // -54
    {0x42d1b1b375b8f820, 0x51e9b68adfe191d5},  // -53
    {0x6ae91c5255f4c034, 0x1ca924116635b621},  // -52
    {0x558749db77f70029, 0x63ba83411e915e81},  // -51
    {0x446c3b15f9926687, 0x6962029a7edab201},  // -50
    {0x6d79f82328ea3da6, 0x0f03375d97c45001},  // -49
    {0x5794c6828721caeb, 0x259c2c4adfd04001},  // -48
    {0x46109eced2816f22, 0x5149bd08b30d0001},  // -47
    {0x701a97b150cf1837, 0x3542c80deb480001},  // -46
    {0x59aedfc10d7279c5, 0x7768a00b22a00001},  // -45
    {0x47bf19673df52e37, 0x79208008e8800001},  // -44
    {0x72cb5bd86321e38c, 0x5b67334174000001},  // -43
    {0x5bd5e313828182d6, 0x7c528f6790000001},  // -42
    {0x4977e8dc68679bdf, 0x16a872b940000001},  // -41
    {0x758ca7c70d7292fe, 0x5773eac200000001},  // -40
    {0x5e0a1fd271287598, 0x45f6556800000001},  // -39
    {0x4b3b4ca85a86c47a, 0x04c5112000000001},  // -38
    {0x785ee10d5da46d90, 0x07a1b50000000001},  // -37
    {0x604be73de4838ad9, 0x52e7c40000000001},  // -36
    {0x4d0985cb1d3608ae, 0x0f1fd00000000001},  // -35
    {0x7b426fab61f00de3, 0x31cc800000000001},  // -34
    {0x629b8c891b267182, 0x5b0a000000000001},  // -33
    {0x4ee2d6d415b85ace, 0x7c08000000000001},  // -32
    {0x7e37be2022c0914b, 0x1340000000000001},  // -31
    {0x64f964e68233a76f, 0x2900000000000001},  // -30
    {0x50c783eb9b5c85f2, 0x5400000000000001},  // -29
    {0x409f9cbc7c4a04c2, 0x1000000000000001},  // -28
    {0x6765c793fa10079d, 0x0000000000000001},  // -27
    {0x52b7d2dcc80cd2e4, 0x0000000000000001},  // -26
    {0x422ca8b0a00a4250, 0x0000000000000001},  // -25
    {0x69e10de76676d080, 0x0000000000000001},  // -24
    {0x54b40b1f852bda00, 0x0000000000000001},  // -23
    {0x43c33c1937564800, 0x0000000000000001},  // -22
    {0x6c6b935b8bbd4000, 0x0000000000000001},  // -21
    {0x56bc75e2d6310000, 0x0000000000000001},  // -20
    {0x4563918244f40000, 0x0000000000000001},  // -19
    {0x6f05b59d3b200000, 0x0000000000000001},  // -18
    {0x58d15e1762800000, 0x0000000000000001},  // -17
    {0x470de4df82000000, 0x0000000000000001},  // -16
    {0x71afd498d0000000, 0x0000000000000001},  // -15
    {0x5af3107a40000000, 0x0000000000000001},  // -14
    {0x48c2739500000000, 0x0000000000000001},  // -13
    {0x746a528800000000, 0x0000000000000001},  // -12
    {0x5d21dba000000000, 0x0000000000000001},  // -11
    {0x4a817c8000000000, 0x0000000000000001},  // -10
    {0x7735940000000000, 0x0000000000000001},  // -9
    {0x5f5e100000000000, 0x0000000000000001},  // -8
    {0x4c4b400000000000, 0x0000000000000001},  // -7
    {0x7a12000000000000, 0x0000000000000001},  // -6
    {0x61a8000000000000, 0x0000000000000001},  // -5
    {0x4e20000000000000, 0x0000000000000001},  // -4
    {0x7d00000000000000, 0x0000000000000001},  // -3
    {0x6400000000000000, 0x0000000000000001},  // -2
    {0x5000000000000000, 0x0000000000000001},  // -1
    {0x4000000000000000, 0x0000000000000001},  // 0
    {0x6666666666666666, 0x3333333333333334},  // 1
    {0x51eb851eb851eb85, 0x0f5c28f5c28f5c29},  // 2
    {0x4189374bc6a7ef9d, 0x5916872b020c49bb},  // 3
    {0x68db8bac710cb295, 0x74f0d844d013a92b},  // 4
    {0x53e2d6238da3c211, 0x43f3e0370cdc8755},  // 5
    {0x431bde82d7b634da, 0x698fe69270b06c44},  // 6
    {0x6b5fca6af2bd215e, 0x0f4ca41d811a46d4},  // 7
    {0x55e63b88c230e77e, 0x3f70834acdae9f10},  // 8
    {0x44b82fa09b5a52cb, 0x4c5a02a23e254c0d},  // 9
    {0x6df37f675ef6eadf, 0x2d5cd10396a21347},  // 10
    {0x57f5ff85e592557f, 0x3de3da69454e75d3},  // 11
    {0x465e6604b7a84465, 0x7e4fe1edd10b9175},  // 12
    {0x709709a125da0709, 0x4a19697c81ac1bef},  // 13
    {0x5a126e1a84ae6c07, 0x54e1213067bce326},  // 14
    {0x480ebe7b9d58566c, 0x43e74dc052fd8285},  // 15
    {0x734aca5f6226f0ad, 0x530baf9a1e626a6d},  // 16
    {0x5c3bd5191b525a24, 0x426fbfae7eb521f1},  // 17
    {0x49c97747490eae83, 0x4ebfcc8b9890e7f4},  // 18
    {0x760f253edb4ab0d2, 0x4acc7a78f41b0cba},  // 19
    {0x5e72843249088d75, 0x223d2ec729af3d62},  // 20
    {0x4b8ed0283a6d3df7, 0x34fdbf05baf29781},  // 21
    {0x78e480405d7b9658, 0x54c931a2c4b758cf},  // 22
};

// floor(log10(2^q)), floor(log10(3/4 * 2^q)) and floor(log2(10^e)), exact
// for |q|, |e| well beyond the range used here.
inline int floor_log10_pow2(int q) { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
inline int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
inline int floor_log2_pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

inline uint64_t mul_high(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// g * cp / 2^127 rounded to odd: the floor, with its lowest bit set when
// the fraction the product keeps is not zero. cp < 2^63.
inline uint64_t round_to_odd(const Pow10& g, uint64_t cp) {
  const uint64_t x1 = mul_high(g.lo, cp);
  const unsigned __int128 y = static_cast<unsigned __int128>(g.hi) * cp;
  const uint64_t y0 = static_cast<uint64_t>(y);
  const uint64_t y1 = static_cast<uint64_t>(y >> 64);
  const uint64_t z = (y0 >> 1) + x1;
  const uint64_t floor = y1 + (z >> 63);
  constexpr uint64_t kLow63 = (uint64_t{1} << 63) - 1;
  return floor | (((z & kLow63) + kLow63) >> 63);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the eight decimal digits of x < 10^8, leading zeros included, at
// p. The four pairs do not depend on each other.
inline void write_eight_digits(char* p, uint32_t x) {
  const uint32_t high = x / 10000;
  const uint32_t low = x % 10000;
  std::memcpy(p, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (low % 100), 2);
}

// The shortest decimal f * 10^e that reads back to the binary64 number
// c * 2^q (2^52 <= c < 2^53) and, of those, the nearest (ties to an even
// last digit). Every c here is even, so both ends of the rounding interval
// read back to the number.
struct Decimal {
  uint64_t f;
  int e;
};

inline Decimal shortest(uint64_t c, int q) {
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != (uint64_t{1} << 52)) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // The number below is a quarter of an ulp nearer at a binade's start.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const Pow10& g = kPow10[k - kMinK];
  const uint64_t vb = round_to_odd(g, cb << h);
  const uint64_t vbl = round_to_odd(g, cbl << h);
  const uint64_t vbr = round_to_odd(g, cbr << h);
  // vb / 4 is the number scaled by 10^-k: 16 or 17 digits. The interval is
  // narrower than 10 units of it, so it holds at most one multiple of 10.
  const uint64_t s = vb >> 2;
  const uint64_t sp10 = s / 10 * 10;
  const uint64_t tp10 = sp10 + 10;
  const bool upin = vbl <= sp10 << 2;
  const bool wpin = tp10 << 2 <= vbr;
  if (upin != wpin) return {upin ? sp10 : tp10, k};
  const uint64_t t = s + 1;
  const bool uin = vbl <= s << 2;
  const bool win = t << 2 <= vbr;
  if (uin != win) return {uin ? s : t, k};
  const int64_t cmp = static_cast<int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
}

}  // namespace

char* write_widened_float(char* p, float f) {
  const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(f));
  // Signs and lengths vary from one component to the next: they move the
  // pointer instead of taking a branch.
  *p = '-';
  p += bits >> 63;
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) {  // zero: a widened float32 is never subnormal
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const Decimal d = shortest(fraction | (uint64_t{1} << 52), biased - 1075);
  // d.f has 16 or 17 digits: c * 2^q scaled by 10^-k lies in [c, 10c).
  // They go after four zeros, for the forms below 1, and the buffer goes on
  // past them so that the copies below may take a fixed number of bytes.
  char buffer[64] = {'0', '0', '0', '0'};
  char* const digits = buffer + 4;
  digits[0] = static_cast<char>('0' + d.f / 10000000000000000);
  const uint64_t rest = d.f % 10000000000000000;
  write_eight_digits(digits + 1, static_cast<uint32_t>(rest / 100000000));
  write_eight_digits(digits + 9, static_cast<uint32_t>(rest % 100000000));
  const bool short_form = digits[0] == '0';
  const char* first = digits + short_form;
  int n = 17 - short_form;
  // The number is first.digits * 10^point; trailing zeros change nothing.
  const int point = d.e + n;
  while (first[n - 1] == '0') --n;
  if (point > -4 && point < n) {
    // d.ddd, or 0.000ddd written as the digits behind 1 - point zeros with
    // the point after the first: one layout either way, without a branch.
    const int zeros = point > 0 ? 0 : 1 - point;
    const char* from = first - zeros;
    const int at = point + zeros;
    std::memcpy(p, from, 16);
    p[at] = '.';
    std::memcpy(p + at + 1, from + at, 32);
    return p + n + zeros + 1;
  }
  if (point >= n && point <= 16) {  // ddd000.0
    std::memcpy(p, first, static_cast<size_t>(n));
    p += n;
    std::memset(p, '0', static_cast<size_t>(point - n));
    p += point - n;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  // Below 1e-4 or from 1e16 on: d.ddde-x or d.dddex.
  *p++ = first[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, first + 1, static_cast<size_t>(n - 1));
    p += n - 1;
  }
  *p++ = 'e';
  int exponent = point - 1;
  if (exponent < 0) {
    *p++ = '-';
    exponent = -exponent;
  }
  if (exponent >= 10) {
    std::memcpy(p, kDigitPairs + 2 * exponent, 2);
    return p + 2;
  }
  *p++ = static_cast<char>('0' + exponent);
  return p;
}

}  // namespace vorlakdb::jsonio
