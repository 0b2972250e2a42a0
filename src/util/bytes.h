// Byte-layout helpers shared by every file format.
//
// File formats are little-endian; index keys use big-endian integers so that
// byte order sorts. These helpers copy through memcpy and never cast packed
// structs onto file bytes. `put_*` append to a std::string used as a byte
// buffer; `load_*`/`store_*` work on raw pointers the caller has bounds-checked.
#ifndef VORLAKDB_UTIL_BYTES_H_
#define VORLAKDB_UTIL_BYTES_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorlakdb::util {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host assumed");

inline uint16_t load_le16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load_le32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_le64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline uint16_t load_be16(const void* p) { return __builtin_bswap16(load_le16(p)); }
inline uint32_t load_be32(const void* p) { return __builtin_bswap32(load_le32(p)); }
inline uint64_t load_be64(const void* p) { return __builtin_bswap64(load_le64(p)); }

inline void store_le16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void store_be32(void* p, uint32_t v) { store_le32(p, __builtin_bswap32(v)); }
inline void store_be64(void* p, uint64_t v) { store_le64(p, __builtin_bswap64(v)); }

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_le16(std::string& out, uint16_t v) { char b[2]; store_le16(b, v); out.append(b, 2); }
inline void put_le32(std::string& out, uint32_t v) { char b[4]; store_le32(b, v); out.append(b, 4); }
inline void put_le64(std::string& out, uint64_t v) { char b[8]; store_le64(b, v); out.append(b, 8); }
inline void put_be32(std::string& out, uint32_t v) { char b[4]; store_be32(b, v); out.append(b, 4); }
inline void put_be64(std::string& out, uint64_t v) { char b[8]; store_be64(b, v); out.append(b, 8); }

inline const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Whether two byte strings are equal. Inline and a word at a time: keys,
// ids and column names are short, and comparing them costs less than a call
// into memcmp.
[[gnu::always_inline]] inline bool equal_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load_le64(p + i) != load_le64(q + i)) return false;
    }
    return load_le64(p + n - 8) == load_le64(q + n - 8);
  }
  if (n >= 4) return load_le32(p) == load_le32(q) && load_le32(p + n - 4) == load_le32(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_BYTES_H_
