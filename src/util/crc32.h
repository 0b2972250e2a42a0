// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) over byte ranges.
// Every checksum in the engine's file formats is this one.
#ifndef VORLAKDB_UTIL_CRC32_H_
#define VORLAKDB_UTIL_CRC32_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlakdb::util {

// CRC-32 of `len` bytes at `data`, continuing from `crc` (0 to start).
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);
inline uint32_t crc32(std::string_view bytes, uint32_t crc = 0) {
  return crc32(bytes.data(), bytes.size(), crc);
}

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_CRC32_H_
