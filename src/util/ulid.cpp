#include "util/ulid.h"

#include <mutex>

#include "platform/fs.h"

namespace vorlakdb::util {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int decode_char(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'I': case 'L': return 1;
    case 'O': return 0;
    default: break;
  }
  for (int i = 10; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

std::mutex g_mutex;
Ulid g_last;

}  // namespace

Ulid new_ulid() {
  uint64_t now = platform::unix_millis() & 0xFFFFFFFFFFFFULL;
  std::lock_guard<std::mutex> lock(g_mutex);
  Ulid id;
  if (now > g_last.time_ms()) {
    uint8_t rnd[10];
    platform::random_bytes(rnd, sizeof rnd);
    id.hi = now << 16 | static_cast<uint64_t>(rnd[0]) << 8 | rnd[1];
    for (int i = 2; i < 10; ++i) id.lo = id.lo << 8 | rnd[i];
  } else {
    // Same millisecond, or the clock stepped back: stay above the last id.
    id = g_last;
    if (++id.lo == 0) ++id.hi;
  }
  g_last = id;
  return id;
}

std::string new_ulid_text() { return ulid_to_text(new_ulid()); }

std::string ulid_to_text(const Ulid& id) {
  // 130 bits of text for 128 bits of id: the first character holds 3 bits.
  // The characters are made in a local buffer, so the string is written
  // once rather than filled and then overwritten.
  char out[kUlidTextLength];
  unsigned __int128 bits = static_cast<unsigned __int128>(id.hi) << 64 | id.lo;
  for (size_t i = kUlidTextLength; i-- > 0;) {
    out[i] = kAlphabet[static_cast<unsigned>(bits) & 31];
    bits >>= 5;
  }
  return std::string(out, kUlidTextLength);
}

std::optional<Ulid> ulid_from_text(std::string_view text) {
  if (text.size() != kUlidTextLength) return std::nullopt;
  Ulid id;
  for (size_t i = 0; i < kUlidTextLength; ++i) {
    int v = decode_char(text[i]);
    if (v < 0 || (i == 0 && v > 7)) return std::nullopt;
    id.hi = (id.hi << 5) | (id.lo >> 59);
    id.lo = (id.lo << 5) | static_cast<uint64_t>(v);
  }
  return id;
}

}  // namespace vorlakdb::util
