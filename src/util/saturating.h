// Saturating arithmetic on 64-bit counts (bytes, rows, estimates): a sum
// that would wrap stops at the largest 64-bit value instead, so that an
// estimate too large to count still compares as too large.
#ifndef VORLAKDB_UTIL_SATURATING_H_
#define VORLAKDB_UTIL_SATURATING_H_

#include <cstdint>

namespace vorlakdb::util {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_SATURATING_H_
