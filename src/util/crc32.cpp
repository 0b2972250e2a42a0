#include "util/crc32.h"

#include <libdeflate.h>

namespace vorlakdb::util {

uint32_t crc32(const void* data, size_t len, uint32_t crc) {
  return libdeflate_crc32(crc, data, len);
}

}  // namespace vorlakdb::util
