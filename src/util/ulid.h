// ULIDs: 128-bit identifiers made of a 48-bit millisecond timestamp and 80
// random bits, written as 26 characters of Crockford base 32.
//
// `new_ulid()` is monotonic within the process, across threads: each id is
// strictly greater than the one before it (within one millisecond, and when
// the clock steps back, the previous id's random part is incremented).
#ifndef VORLAKDB_UTIL_ULID_H_
#define VORLAKDB_UTIL_ULID_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlakdb::util {

struct Ulid {
  uint64_t hi = 0;  // 48-bit time in the top bits, then 16 random bits
  uint64_t lo = 0;  // 64 random bits

  uint64_t time_ms() const { return hi >> 16; }
  auto operator<=>(const Ulid&) const = default;
};

inline constexpr size_t kUlidTextLength = 26;

Ulid new_ulid();
// The next id's text.
std::string new_ulid_text();

// 26-character upper-case Crockford base-32 text.
std::string ulid_to_text(const Ulid& id);
// Parses a 26-character text (either case; I, L and O are read as 1, 1, 0).
std::optional<Ulid> ulid_from_text(std::string_view text);

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_ULID_H_
