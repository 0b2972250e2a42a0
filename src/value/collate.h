// Collations: the orders in which the SQL executor compares and sorts texts.
//
// Binary is the byte order of the UTF-8 texts: bytes compare as unsigned
// values, and a text that is a prefix of another sorts first.
//
// Unicode is a three-level order. Every character has a primary weight (its
// base letter, with A-Z counted as a-z), an accent rank and a case. Two texts
// are compared by the primary weights of all their characters first; only
// when those agree, and the texts have the same number of characters, do the
// accent ranks decide, and only when those agree too does the case (lower
// before upper). So a < A < á < Á < b, and "Ae" < "aé" because the accent on
// the second character outweighs the case of the first.
//
// Unicode treats some different texts as equal (ı and i; a character and any
// other with the same lower-case form, accent and case), so it is a weak
// order; Binary is a total order. Collations are used only while a query runs;
// nothing stored depends on them.
//
// Texts are expected to be UTF-8. A malformed byte counts as one U+FFFD
// character, so malformed input is still ordered consistently and never read
// out of bounds. Comparisons allocate nothing and are safe from any thread.
#ifndef VORLAKDB_VALUE_COLLATE_H_
#define VORLAKDB_VALUE_COLLATE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlakdb::collate {

// Byte order.
std::strong_ordering compare_binary(std::string_view a, std::string_view b);
// The three-level order described above.
std::weak_ordering compare_unicode(std::string_view a, std::string_view b);

// What the Unicode collation sees of one character.
struct CharWeight {
  uint32_t primary;  // 4 x the code point of the base (lower-case) letter
  uint8_t accent;    // 0 = none; see the letter table in collate.cpp
  bool upper;        // A-Z, or the Unicode Uppercase property outside ASCII

  friend bool operator==(const CharWeight&, const CharWeight&) = default;
};
// The weight of code point `c` (any value up to U+10FFFF).
CharWeight unicode_weight(char32_t c);

// A collation: a small value, freely copied.
class Collation {
 public:
  // In this order.
  enum Kind : uint8_t { Unicode, Binary };

  // Implicit, so that `Collation c = Collation::Binary;` reads naturally.
  constexpr Collation(Kind kind) : kind_(kind) {}

  // "unicode" or "binary", ignoring the case of ASCII letters; anything else
  // (including surrounding blanks) gives nothing.
  static std::optional<Collation> parse(std::string_view name);

  constexpr Kind kind() const { return kind_; }

  std::weak_ordering compare(std::string_view a, std::string_view b) const {
    return kind_ == Binary ? std::weak_ordering(compare_binary(a, b))
                           : compare_unicode(a, b);
  }

  friend constexpr bool operator==(Collation, Collation) = default;

 private:
  Kind kind_;
};

}  // namespace vorlakdb::collate

#endif  // VORLAKDB_VALUE_COLLATE_H_
