#include "value/collate.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vorlakdb::collate {

namespace {

// ---------------------------------------------------------------------------
// Latin letters U+00C0..U+017E: base letter and accent.

// Accent ranks, lower sorts first.
enum Accent : uint8_t {
  kNone = 0,
  kAcute = 1,
  kGrave = 2,
  kCircumflex = 3,
  kTilde = 4,
  kDiaeresis = 5,  // also the double acute of ő and ű
  kRing = 6,
  kCedilla = 7,
  kStroke = 8,  // also the eth Ð, ð
  kCaron = 9,
  kBreve = 10,
  kMacron = 11,
  kOgonek = 12,
  kDotAbove = 13,
  kLigature = 20,  // Æ æ Œ œ ß
};

constexpr uint16_t weight_of(char base) { return static_cast<uint16_t>(4 * base); }

// One capital/small pair; 0 where a form has no entry of its own.
struct LetterRow {
  uint16_t primary;
  uint8_t accent;
  char16_t capital;
  char16_t small;
};

constexpr LetterRow kLetterRows[] = {
    {weight_of('a'), kAcute, u'Á', u'á'},
    {weight_of('a'), kGrave, u'À', u'à'},
    {weight_of('a'), kCircumflex, u'Â', u'â'},
    {weight_of('a'), kTilde, u'Ã', u'ã'},
    {weight_of('a'), kDiaeresis, u'Ä', u'ä'},
    {weight_of('a'), kRing, u'Å', u'å'},
    {weight_of('a'), kBreve, u'Ă', u'ă'},
    {weight_of('a'), kMacron, u'Ā', u'ā'},
    {weight_of('a'), kOgonek, u'Ą', u'ą'},
    {weight_of('a'), kLigature, u'Æ', u'æ'},

    {weight_of('c'), kAcute, u'Ć', u'ć'},
    {weight_of('c'), kCircumflex, u'Ĉ', u'ĉ'},
    {weight_of('c'), kCedilla, u'Ç', u'ç'},
    {weight_of('c'), kCaron, u'Č', u'č'},
    {weight_of('c'), kDotAbove, u'Ċ', u'ċ'},

    {weight_of('d'), kStroke, u'Ð', u'ð'},
    {weight_of('d'), kStroke, u'Đ', u'đ'},
    {weight_of('d'), kCaron, u'Ď', u'ď'},

    {weight_of('e'), kAcute, u'É', u'é'},
    {weight_of('e'), kGrave, u'È', u'è'},
    {weight_of('e'), kCircumflex, u'Ê', u'ê'},
    {weight_of('e'), kDiaeresis, u'Ë', u'ë'},
    {weight_of('e'), kCaron, u'Ě', u'ě'},
    {weight_of('e'), kBreve, u'Ĕ', u'ĕ'},
    {weight_of('e'), kMacron, u'Ē', u'ē'},
    {weight_of('e'), kOgonek, u'Ę', u'ę'},
    {weight_of('e'), kDotAbove, u'Ė', u'ė'},

    {weight_of('g'), kCircumflex, u'Ĝ', u'ĝ'},
    {weight_of('g'), kCedilla, u'Ģ', u'ģ'},
    {weight_of('g'), kBreve, u'Ğ', u'ğ'},
    {weight_of('g'), kDotAbove, u'Ġ', u'ġ'},

    {weight_of('h'), kCircumflex, u'Ĥ', u'ĥ'},

    {weight_of('i'), kNone, 0, u'ı'},  // dotless i weighs exactly as i
    {weight_of('i'), kAcute, u'Í', u'í'},
    {weight_of('i'), kGrave, u'Ì', u'ì'},
    {weight_of('i'), kCircumflex, u'Î', u'î'},
    {weight_of('i'), kTilde, u'Ĩ', u'ĩ'},
    {weight_of('i'), kDiaeresis, u'Ï', u'ï'},
    {weight_of('i'), kBreve, u'Ĭ', u'ĭ'},
    {weight_of('i'), kMacron, u'Ī', u'ī'},
    {weight_of('i'), kOgonek, u'Į', u'į'},
    {weight_of('i'), kDotAbove, u'İ', 0},

    {weight_of('j'), kCircumflex, u'Ĵ', u'ĵ'},

    {weight_of('k'), kCedilla, u'Ķ', u'ķ'},

    {weight_of('l'), kAcute, u'Ĺ', u'ĺ'},
    {weight_of('l'), kCedilla, u'Ļ', u'ļ'},
    {weight_of('l'), kStroke, u'Ł', u'ł'},
    {weight_of('l'), kCaron, u'Ľ', u'ľ'},

    {weight_of('n'), kAcute, u'Ń', u'ń'},
    {weight_of('n'), kCedilla, u'Ņ', u'ņ'},
    {weight_of('n'), kCaron, u'Ň', u'ň'},
    // ñ is a letter of its own: after every n, before o.
    {static_cast<uint16_t>(weight_of('n') + 1), kNone, u'Ñ', u'ñ'},

    {weight_of('o'), kAcute, u'Ó', u'ó'},
    {weight_of('o'), kGrave, u'Ò', u'ò'},
    {weight_of('o'), kCircumflex, u'Ô', u'ô'},
    {weight_of('o'), kTilde, u'Õ', u'õ'},
    {weight_of('o'), kDiaeresis, u'Ö', u'ö'},
    {weight_of('o'), kDiaeresis, u'Ő', u'ő'},
    {weight_of('o'), kStroke, u'Ø', u'ø'},
    {weight_of('o'), kBreve, u'Ŏ', u'ŏ'},
    {weight_of('o'), kMacron, u'Ō', u'ō'},
    {weight_of('o'), kLigature, u'Œ', u'œ'},

    {weight_of('r'), kAcute, u'Ŕ', u'ŕ'},
    {weight_of('r'), kCedilla, u'Ŗ', u'ŗ'},
    {weight_of('r'), kCaron, u'Ř', u'ř'},

    {weight_of('s'), kAcute, u'Ś', u'ś'},
    {weight_of('s'), kCircumflex, u'Ŝ', u'ŝ'},
    {weight_of('s'), kCedilla, u'Ş', u'ş'},
    {weight_of('s'), kCaron, u'Š', u'š'},
    {weight_of('s'), kLigature, 0, u'ß'},

    {weight_of('t'), kCedilla, u'Ţ', u'ţ'},
    {weight_of('t'), kStroke, u'Ŧ', u'ŧ'},
    {weight_of('t'), kCaron, u'Ť', u'ť'},

    {weight_of('u'), kAcute, u'Ú', u'ú'},
    {weight_of('u'), kGrave, u'Ù', u'ù'},
    {weight_of('u'), kCircumflex, u'Û', u'û'},
    {weight_of('u'), kTilde, u'Ũ', u'ũ'},
    {weight_of('u'), kDiaeresis, u'Ü', u'ü'},
    {weight_of('u'), kDiaeresis, u'Ű', u'ű'},
    {weight_of('u'), kRing, u'Ů', u'ů'},
    {weight_of('u'), kBreve, u'Ŭ', u'ŭ'},
    {weight_of('u'), kMacron, u'Ū', u'ū'},
    {weight_of('u'), kOgonek, u'Ų', u'ų'},

    {weight_of('w'), kCircumflex, u'Ŵ', u'ŵ'},

    {weight_of('y'), kAcute, u'Ý', u'ý'},
    {weight_of('y'), kCircumflex, u'Ŷ', u'ŷ'},
    {weight_of('y'), kDiaeresis, u'Ÿ', u'ÿ'},

    {weight_of('z'), kAcute, u'Ź', u'ź'},
    {weight_of('z'), kCaron, u'Ž', u'ž'},
    {weight_of('z'), kDotAbove, u'Ż', u'ż'},
};

constexpr char32_t kLatinFirst = 0xC0;
constexpr char32_t kLatinLast = 0x17E;

// The rows spread over the block, indexed by code point. An entry with
// primary 0 is a character the table leaves out (×, Þ, ħ, ŋ, ...); it weighs
// like any other character.
struct LatinEntry {
  uint16_t primary = 0;
  uint8_t accent = 0;
  bool upper = false;
};
using LatinTable = std::array<LatinEntry, kLatinLast - kLatinFirst + 1>;

constexpr LatinTable build_latin_table() {
  LatinTable table{};
  auto put = [&table](char16_t c, uint16_t primary, uint8_t accent, bool upper) {
    if (c == 0) return;
    table[c - kLatinFirst] = LatinEntry{primary, accent, upper};
  };
  for (const LetterRow& row : kLetterRows) {
    put(row.capital, row.primary, row.accent, true);
    put(row.small, row.primary, row.accent, false);
  }
  return table;
}

constexpr LatinTable kLatin = build_latin_table();

constexpr size_t count_latin_entries() {
  size_t n = 0;
  for (const LatinEntry& e : kLatin) n += e.primary != 0;
  return n;
}
// 191 code points, 14 of them left out; a miscount means a row overwrote
// another or a letter fell outside the block.
static_assert(count_latin_entries() == 177);

// ---------------------------------------------------------------------------
// Per-character weights.

inline CharWeight ascii_weight(unsigned c) {
  const bool upper = c - 'A' < 26u;
  return CharWeight{4 * (upper ? c + ('a' - 'A') : c), kNone, upper};
}

CharWeight non_ascii_weight(char32_t c) {
  if (c >= kLatinFirst && c <= kLatinLast) {
    const LatinEntry& e = kLatin[c - kLatinFirst];
    if (e.primary != 0) return CharWeight{e.primary, e.accent, e.upper};
  }
  // The first character of the full lower-case mapping is the simple mapping
  // for every code point (U+0130 maps to "i" + U+0307), so u_tolower serves.
  const auto cp = static_cast<UChar32>(c);
  return CharWeight{4 * static_cast<uint32_t>(u_tolower(cp)), kNone,
                    u_hasBinaryProperty(cp, UCHAR_UPPERCASE) != 0};
}

// ---------------------------------------------------------------------------
// UTF-8 decoding.

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at s[i] (i < n) and advances i past it. A malformed
// or truncated sequence yields U+FFFD and consumes one byte, so an ASCII byte
// always starts a character of its own.
inline char32_t decode(const unsigned char* s, size_t n, size_t& i) {
  const unsigned b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (i + 1 < n && is_continuation(s[i + 1])) {
      const char32_t c = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
      i += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 2 < n && is_continuation(s[i + 1]) && is_continuation(s[i + 2])) {
      const unsigned b1 = s[i + 1];
      // No overlong forms, no surrogates.
      if ((b0 != 0xE0 || b1 >= 0xA0) && (b0 != 0xED || b1 < 0xA0)) {
        const char32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (s[i + 2] & 0x3F);
        i += 3;
        return c;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 3 < n && is_continuation(s[i + 1]) && is_continuation(s[i + 2]) &&
        is_continuation(s[i + 3])) {
      const unsigned b1 = s[i + 1];
      // No overlong forms, nothing past U+10FFFF.
      if ((b0 != 0xF0 || b1 >= 0x90) && (b0 != 0xF4 || b1 < 0x90)) {
        const char32_t c = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                           ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        i += 4;
        return c;
      }
    }
  }
  ++i;
  return 0xFFFD;
}

inline CharWeight next_weight(const unsigned char* s, size_t n, size_t& i) {
  if (s[i] < 0x80) return ascii_weight(s[i++]);
  return non_ascii_weight(decode(s, n, i));
}

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

CharWeight unicode_weight(char32_t c) {
  return c < 0x80 ? ascii_weight(c) : non_ascii_weight(c);
}

std::strong_ordering compare_binary(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int r = std::memcmp(a.data(), b.data(), n);
    if (r != 0) return r < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// The three passes run as one walk: the primary weights decide at once, while
// the first accent difference and the first case difference are remembered
// for the case where every primary weight and the length agree.
std::weak_ordering compare_unicode(std::string_view a, std::string_view b) {
  const unsigned char* pa = bytes(a);
  const unsigned char* pb = bytes(b);
  const size_t na = a.size();
  const size_t nb = b.size();

  // Identical leading bytes are identical characters and cannot decide
  // anything. Restart at the beginning of the run of non-ASCII bytes that
  // precedes the first difference: after an ASCII byte both texts are at a
  // character boundary, however malformed they are.
  size_t i = 0;
  const size_t common = std::min(na, nb);
  while (i < common && pa[i] == pb[i]) ++i;
  if (i == na && i == nb) return std::weak_ordering::equivalent;
  while (i > 0 && pa[i - 1] >= 0x80) --i;

  std::weak_ordering accent = std::weak_ordering::equivalent;
  std::weak_ordering letter_case = std::weak_ordering::equivalent;
  size_t ia = i;
  size_t ib = i;
  while (ia < na && ib < nb) {
    const unsigned ca = pa[ia];
    const unsigned cb = pb[ib];
    if ((ca | cb) < 0x80) {
      // Two ASCII characters: no accents, and equal primary weights mean the
      // characters are equal or differ only in case.
      ++ia;
      ++ib;
      if (ca == cb) continue;
      const unsigned la = ca - 'A' < 26u ? ca + ('a' - 'A') : ca;
      const unsigned lb = cb - 'A' < 26u ? cb + ('a' - 'A') : cb;
      if (la != lb) return la <=> lb;
      if (letter_case == 0) {
        letter_case = ca == la ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      continue;
    }
    const CharWeight wa = next_weight(pa, na, ia);
    const CharWeight wb = next_weight(pb, nb, ib);
    if (wa.primary != wb.primary) return wa.primary <=> wb.primary;
    if (accent == 0) accent = wa.accent <=> wb.accent;
    if (letter_case == 0) letter_case = wa.upper <=> wb.upper;
  }
  if (ia < na) return std::weak_ordering::greater;
  if (ib < nb) return std::weak_ordering::less;
  return accent != 0 ? accent : letter_case;
}

std::optional<Collation> Collation::parse(std::string_view name) {
  auto equals_folded = [name](std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (equals_folded("unicode")) return Collation(Unicode);
  if (equals_folded("binary")) return Collation(Binary);
  return std::nullopt;
}

}  // namespace vorlakdb::collate
