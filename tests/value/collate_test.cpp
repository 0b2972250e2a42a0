#include "value/collate.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorlakdb::collate {
namespace {
namespace collate_test {

int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

int cmp(Collation c, std::string_view a, std::string_view b) { return sign(c.compare(a, b)); }

// Every element sorts strictly before every later one, in both argument orders.
void expect_ascending(Collation c, const std::vector<std::string_view>& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(cmp(c, chain[i], chain[i]), 0) << chain[i];
    for (size_t j = i + 1; j < chain.size(); ++j) {
      EXPECT_EQ(cmp(c, chain[i], chain[j]), -1) << chain[i] << " < " << chain[j];
      EXPECT_EQ(cmp(c, chain[j], chain[i]), 1) << chain[j] << " > " << chain[i];
    }
  }
}

// Minimal decoder for well-formed UTF-8 test strings.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(CollationTest, Parse) {
  const struct {
    const char* name;
    std::optional<Collation> want;
  } cases[] = {
      {"unicode", Collation::Unicode},
      {"UNICODE", Collation::Unicode},
      {"Unicode", Collation::Unicode},
      {"uNiCoDe", Collation::Unicode},
      {"binary", Collation::Binary},
      {"BINARY", Collation::Binary},
      {"Binary", Collation::Binary},
      {"utf8", std::nullopt},
      {"", std::nullopt},
      {"unicode ", std::nullopt},
      {" binary", std::nullopt},
      {"unicod", std::nullopt},
      {"unicodes", std::nullopt},
      {"bin", std::nullopt},
      // Only ASCII letters fold: a Turkish dotted capital I is not an i.
      {"UN\xC4\xB0"
       "CODE",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Collation::parse(c.name), c.want) << '"' << c.name << '"';
}

TEST(CollationTest, CompareUsesTheCollation) {
  EXPECT_EQ(cmp(Collation::Binary, "B", "a"), -1);
  EXPECT_EQ(cmp(Collation::Unicode, "B", "a"), 1);
  EXPECT_EQ(cmp(Collation::Binary, "i", "\xC4\xB1"), -1);  // ı
  EXPECT_EQ(cmp(Collation::Unicode, "i", "\xC4\xB1"), 0);
}

TEST(BinaryCollationTest, ByteOrder) {
  expect_ascending(Collation::Binary, {"", "A", "B", "Z", "[", "_", "a", "ab", "abc", "b", "\x7F",
                                       "\xC2\x80", "\xC3\xA1", "\xF0\x9F\x98\x80", "\xFF"});
  // Every ASCII character sorts before á, whose first byte is 0xC3.
  for (int c = 0; c < 0x80; ++c) {
    const std::string s(1, static_cast<char>(c));
    EXPECT_EQ(cmp(Collation::Binary, s, "\xC3\xA1"), -1) << c;
  }
  // Bytes after a NUL still count.
  EXPECT_EQ(cmp(Collation::Binary, std::string_view("a\0b", 3), std::string_view("a\0c", 3)), -1);
  EXPECT_EQ(cmp(Collation::Binary, std::string_view("a\0", 2), "a"), 1);
  EXPECT_EQ(compare_binary("abc", "abc"), std::strong_ordering::equal);
}

// ---------------------------------------------------------------------------

TEST(UnicodeCollationTest, Orderings) {
  const std::vector<std::vector<std::string_view>> chains = {
      {"a", "A", "á", "Á", "b"},
      {"n", "ñ", "o"},
      {"N", "ń", "ň", "Ñ", "o"},  // ñ weighs more than any form of n
      {"nz", "ña"},
      {"s", "ß", "ss"},
      {"ý", "ÿ", "Ÿ"},
      {"ab", "Ab"},
      {"aB", "Ab"},
      {"ab", "aB", "Ab", "AB"},
      {"", "a", "ab", "abc"},
      {"ab", "abz"},
      // A-Z weigh as a-z, so the characters between them in ASCII come first.
      {"[", "]", "^", "_", "`", "a", "A", "z", "Z", "{"},
      {"i", "I", "İ"},
      {"ı", "İ"},
      {"d", "ð", "Ď", "e"},
      {"o", "ö", "ø", "œ", "p"},
      // Characters the letter table leaves out weigh as their lower-case form.
      {"z", "×", "÷", "þ", "Þ"},
      {"z", "ħ", "Ħ", "ĳ", "Ĳ", "ĸ", "ŀ", "Ŀ", "ŉ", "ŋ", "Ŋ"},
      {"z", "α", "Α", "β", "中"},
      {"ⓐ", "Ⓐ", "ⓑ"},
      {"ⅰ", "Ⅰ", "ⅱ"},
      {"ǆ", "Ǆ"},
  };
  for (const auto& chain : chains) expect_ascending(Collation::Unicode, chain);
}

// Each pass covers the whole text before the next pass looks at anything.
TEST(UnicodeCollationTest, PassesSpanTheWholeText) {
  expect_ascending(Collation::Unicode, {
      "áb", "ac",  // primary on the 2nd character beats the accent on the 1st
  });
  expect_ascending(Collation::Unicode, {
      "Ae", "aé",  // accent on the 2nd character beats the case of the 1st
  });
  expect_ascending(Collation::Unicode, {
      "áB", "àb",  // acute before grave, whatever the case says
  });
  expect_ascending(Collation::Unicode, {
      "Áb", "abc",  // length is settled in the primary pass
  });
  expect_ascending(Collation::Unicode, {"é", "ea"});
  expect_ascending(Collation::Unicode, {"ÉÉ", "eea"});
  expect_ascending(Collation::Unicode, {"xaÁ", "xÁa"});  // earlier accent difference wins
  expect_ascending(Collation::Unicode, {"xaA", "xAa"});  // earlier case difference wins
  expect_ascending(Collation::Unicode, {"ééa", "ééA"});
}

TEST(UnicodeCollationTest, DifferentTextsCanBeEqual) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xC4\xB1", "i"},             // ı
      {"x\xC4\xB1y", "xiy"},
      {"K", "\xE2\x84\xAA"},         // KELVIN SIGN: lower-case k, Uppercase
      {"\xCE\xA9", "\xE2\x84\xA6"},  // GREEK CAPITAL OMEGA, OHM SIGN
      {"ö", "ő"},                    // diaeresis and double acute share a rank
      {"Ü", "Ű"},
      {"Ð", "Đ"},                    // eth and stroke share a rank
      {"ǅ", "ǆ"},                    // titlecase is not Uppercase
  };
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(cmp(Collation::Unicode, a, b), 0) << a << " = " << b;
    EXPECT_EQ(cmp(Collation::Unicode, b, a), 0) << b << " = " << a;
    EXPECT_NE(cmp(Collation::Binary, a, b), 0) << a << " vs " << b;
  }
}

TEST(UnicodeCollationTest, CharacterWeights) {
  const struct {
    char32_t c;
    CharWeight want;
  } cases[] = {
      {U'a', {388, 0, false}},
      {U'A', {388, 0, true}},
      {U'Z', {488, 0, true}},
      {U'5', {4 * 53, 0, false}},
      {U'\0', {0, 0, false}},
      {U'\x7F', {4 * 0x7F, 0, false}},
      {U'Ñ', {441, 0, true}},
      {U'ñ', {441, 0, false}},
      {U'ß', {4 * U's', 20, false}},
      {U'ẞ', {4 * U'ß', 0, true}},  // capital sharp s lies outside the table
      {U'İ', {4 * U'i', 13, true}},
      {U'ı', {4 * U'i', 0, false}},
      {U'Ÿ', {4 * U'y', 5, true}},
      {U'ſ', {4 * U'ſ', 0, false}},  // U+017F follows the table's last letter
      // Uppercase is the property, wider than the Lu category.
      {U'Ⓐ', {4 * U'ⓐ', 0, true}},
      {U'Ⅰ', {4 * U'ⅰ', 0, true}},
      {U'ǅ', {4 * U'ǆ', 0, false}},
      {U'中', {4 * U'中', 0, false}},
      {U'\U0001D400', {4 * 0x1D400, 0, true}},  // MATHEMATICAL BOLD CAPITAL A
      {U'\U00010400', {4 * 0x10428, 0, true}},  // DESERET CAPITAL LONG I
      {U'\U0010FFFF', {4 * 0x10FFFF, 0, false}},
  };
  for (const auto& c : cases) {
    const CharWeight got = unicode_weight(c.c);
    EXPECT_EQ(got.primary, c.want.primary) << std::hex << uint32_t(c.c);
    EXPECT_EQ(got.accent, c.want.accent) << std::hex << uint32_t(c.c);
    EXPECT_EQ(got.upper, c.want.upper) << std::hex << uint32_t(c.c);
  }
}

// The letter table, as written in the documentation of the collation: base
// letter, then groups of "rank letters...". Ñ and ñ are checked above.
TEST(UnicodeCollationTest, LetterTable) {
  const std::pair<char, const char*> rows[] = {
      {'a', "1 Á á; 2 À à; 3 Â â; 4 Ã ã; 5 Ä ä; 6 Å å; 10 Ă ă; 11 Ā ā; 12 Ą ą; 20 Æ æ"},
      {'c', "1 Ć ć; 3 Ĉ ĉ; 7 Ç ç; 9 Č č; 13 Ċ ċ"},
      {'d', "8 Ð ð Đ đ; 9 Ď ď"},
      {'e', "1 É é; 2 È è; 3 Ê ê; 5 Ë ë; 9 Ě ě; 10 Ĕ ĕ; 11 Ē ē; 12 Ę ę; 13 Ė ė"},
      {'g', "3 Ĝ ĝ; 7 Ģ ģ; 10 Ğ ğ; 13 Ġ ġ"},
      {'h', "3 Ĥ ĥ"},
      {'i', "0 ı; 1 Í í; 2 Ì ì; 3 Î î; 4 Ĩ ĩ; 5 Ï ï; 10 Ĭ ĭ; 11 Ī ī; 12 Į į; 13 İ"},
      {'j', "3 Ĵ ĵ"},
      {'k', "7 Ķ ķ"},
      {'l', "1 Ĺ ĺ; 7 Ļ ļ; 8 Ł ł; 9 Ľ ľ"},
      {'n', "1 Ń ń; 7 Ņ ņ; 9 Ň ň"},
      {'o', "1 Ó ó; 2 Ò ò; 3 Ô ô; 4 Õ õ; 5 Ö ö Ő ő; 8 Ø ø; 10 Ŏ ŏ; 11 Ō ō; 20 Œ œ"},
      {'r', "1 Ŕ ŕ; 7 Ŗ ŗ; 9 Ř ř"},
      {'s', "1 Ś ś; 3 Ŝ ŝ; 7 Ş ş; 9 Š š; 20 ß"},
      {'t', "7 Ţ ţ; 8 Ŧ ŧ; 9 Ť ť"},
      {'u', "1 Ú ú; 2 Ù ù; 3 Û û; 4 Ũ ũ; 5 Ü ü Ű ű; 6 Ů ů; 10 Ŭ ŭ; 11 Ū ū; 12 Ų ų"},
      {'w', "3 Ŵ ŵ"},
      {'y', "1 Ý ý; 3 Ŷ ŷ; 5 Ÿ ÿ"},
      {'z', "1 Ź ź; 9 Ž ž; 13 Ż ż"},
  };
  std::set<char32_t> seen = {U'Ñ', U'ñ'};
  for (const auto& [base, groups] : rows) {
    std::string_view rest = groups;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(';'), rest.size());
      std::string_view group = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 2, rest.size()));
      const size_t blank = group.find(' ');
      const int rank = std::stoi(std::string(group.substr(0, blank)));
      for (char32_t c : decode_all(group.substr(blank))) {
        if (c == U' ') continue;
        EXPECT_TRUE(seen.insert(c).second) << "listed twice: U+" << std::hex << uint32_t(c);
        const CharWeight got = unicode_weight(c);
        const bool upper = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
        EXPECT_EQ(got, (CharWeight{uint32_t(4 * base), uint8_t(rank), upper}))
            << "U+" << std::hex << uint32_t(c) << " got " << std::dec << got.primary << "/"
            << int(got.accent) << "/" << got.upper;
      }
    }
  }
  // The block's other characters are left out of the table on purpose.
  const std::u32string omitted = U"×Þ÷þĦħĲĳĸĿŀŉŊŋ";
  for (char32_t c : omitted) {
    EXPECT_TRUE(seen.insert(c).second);
    EXPECT_EQ(unicode_weight(c).accent, 0);
    const auto lower = static_cast<uint32_t>(u_tolower(static_cast<UChar32>(c)));
    EXPECT_EQ(unicode_weight(c).primary, 4 * lower);
  }
  // Together they cover U+00C0..U+017E exactly.
  for (char32_t c = 0xC0; c <= 0x17E; ++c) EXPECT_TRUE(seen.count(c)) << std::hex << uint32_t(c);
  EXPECT_EQ(seen.size(), 0x17Fu - 0xC0u);
}

// Outside ASCII and the letter table, the primary weight comes from the first
// character of the full lower-case mapping, for every code point.
TEST(UnicodeCollationTest, PrimaryFollowsFullLowercaseMapping) {
  int failures = 0;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if ((c >= 0xC0 && c <= 0x17E) || U_IS_SURROGATE(c)) continue;
    UChar src[2];
    int32_t len = 0;
    UBool error = false;
    U16_APPEND(src, len, 2, c, error);
    ASSERT_FALSE(error);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower, 8, src, len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status) && n > 0) << std::hex << c;
    UChar32 first;
    int32_t i = 0;
    U16_NEXT(lower, i, n, first);
    const uint32_t want = 4 * static_cast<uint32_t>(first);
    if (unicode_weight(static_cast<char32_t>(c)).primary != want) {
      ADD_FAILURE() << "U+" << std::hex << c << " lower-case starts with U+" << first;
      if (++failures > 10) break;
    }
  }
}

TEST(UnicodeCollationTest, MalformedTextCountsAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xC3", fffd},                               // truncated at the end
      {"a\xC3", "a" + fffd},
      {"\xC3" "a", fffd + "a"},                     // continuation missing
      {"\x80", fffd},                               // stray continuation
      {"\xC0\x80", fffd + fffd},                    // overlong NUL
      {"\xE0\x80\x80", fffd + fffd + fffd},         // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF0\x9F\x98", fffd + fffd + fffd},         // truncated 4-byte form
      {"\xFF", fffd},
  };
  for (const auto& [bad, want] : cases) {
    EXPECT_EQ(cmp(Collation::Unicode, bad, want), 0) << testing::PrintToString(std::string(bad));
    EXPECT_EQ(cmp(Collation::Unicode, bad, bad), 0);
  }
  // The shared leading bytes E2 82 start "€" in one text and two malformed
  // characters in the other; the comparison must decode both from the start.
  EXPECT_EQ(cmp(Collation::Unicode, "\xE2\x82\x41", "\xE2\x82\xAC"), 1);
  EXPECT_EQ(cmp(Collation::Unicode, "x\xE2\x82\xAC", "x\xE2\x82\x41"), -1);
}

// ---------------------------------------------------------------------------
// Random texts over an alphabet rich in ties.

std::vector<std::string> random_texts(uint32_t seed, size_t count) {
  static const char* const kAlphabet[] = {
      "a", "A", "b", "B", "n", "s", "S", "i", "I", "z", "_", "[", "1", " ",
      "á", "Á", "à", "ñ", "Ñ", "ß", "ı", "İ", "é", "É", "ö", "ő", "þ", "Þ",
      "\xE2\x84\xAA" /* Kelvin */, "Ⓐ", "ⓐ", "中", "\xF0\x9F\x98\x80",
  };
  constexpr size_t kSize = sizeof(kAlphabet) / sizeof(kAlphabet[0]);
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string s;
    const size_t len = rng() % 6;
    for (size_t k = 0; k < len; ++k) s += kAlphabet[rng() % kSize];
    out.push_back(std::move(s));
  }
  return out;
}

// The three passes written out one after another.
int reference_compare(std::string_view a, std::string_view b) {
  std::vector<CharWeight> wa, wb;
  for (char32_t c : decode_all(a)) wa.push_back(unicode_weight(c));
  for (char32_t c : decode_all(b)) wb.push_back(unicode_weight(c));
  for (size_t i = 0; i < wa.size() && i < wb.size(); ++i) {
    if (wa[i].primary != wb[i].primary) return wa[i].primary < wb[i].primary ? -1 : 1;
  }
  if (wa.size() != wb.size()) return wa.size() < wb.size() ? -1 : 1;
  for (size_t i = 0; i < wa.size(); ++i) {
    if (wa[i].accent != wb[i].accent) return wa[i].accent < wb[i].accent ? -1 : 1;
  }
  for (size_t i = 0; i < wa.size(); ++i) {
    if (wa[i].upper != wb[i].upper) return wa[i].upper ? 1 : -1;
  }
  return 0;
}

TEST(UnicodeCollationTest, AgreesWithThreeSeparatePasses) {
  const std::vector<std::string> texts = random_texts(20240101, 400);
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      ASSERT_EQ(cmp(Collation::Unicode, a, b), reference_compare(a, b)) << a << " vs " << b;
    }
  }
}

TEST(UnicodeCollationTest, IsStrictWeakOrdering) {
  const std::vector<std::string> texts = random_texts(7, 120);
  const size_t n = texts.size();
  std::vector<int> r(n * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) r[i * n + j] = cmp(Collation::Unicode, texts[i], texts[j]);
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(r[i * n + i], 0) << texts[i];
    for (size_t j = 0; j < n; ++j) {
      ASSERT_EQ(r[i * n + j], -r[j * n + i]) << texts[i] << " vs " << texts[j];
    }
  }
  // a <= b and b <= c imply a <= c, strictly unless both steps are ties.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (r[i * n + j] > 0) continue;
      for (size_t k = 0; k < n; ++k) {
        if (r[j * n + k] > 0) continue;
        const int want = (r[i * n + j] == 0 && r[j * n + k] == 0) ? 0 : -1;
        ASSERT_EQ(r[i * n + k], want) << texts[i] << ", " << texts[j] << ", " << texts[k];
      }
    }
  }
  // And sorting with it leaves every pair in order.
  std::vector<std::string> sorted = random_texts(99, 2000);
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return compare_unicode(a, b) < 0; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    ASSERT_LE(cmp(Collation::Unicode, sorted[i - 1], sorted[i]), 0) << i;
  }
}

}  // namespace collate_test
}  // namespace
}  // namespace vorlakdb::collate
