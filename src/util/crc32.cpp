#include "util/crc32.h"

#include <libdeflate.h>

namespace vorlakdb::util {

uint32_t crc32(const void* data, size_t len, uint32_t crc) {
  // The library reads a null buffer as "give the initial value" and would
  // drop the running checksum; nothing added leaves it as it is.
  if (len == 0) return crc;
  return libdeflate_crc32(crc, data, len);
}

}  // namespace vorlakdb::util
