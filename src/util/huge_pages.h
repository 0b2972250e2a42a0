// Huge-page advice for large buffers of fresh memory.
//
// `advise_huge_pages` asks the system to back the 2 MiB-aligned part of a
// buffer with huge pages, before the buffer is first written: its pages are
// then faulted in 2 MiB at a time instead of 4 KiB at a time as it fills,
// which matters for buffers of many megabytes written once from front to
// back (a commit's payload arena and change list). The
// buffer must be the caller's own memory. Advice only: nothing happens on a
// system without it or for a buffer too small to hold a few huge pages, and
// a refusal is ignored. No lock, no allocation.
#ifndef VORLAKDB_UTIL_HUGE_PAGES_H_
#define VORLAKDB_UTIL_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vorlakdb::util {

inline void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_HUGE_PAGES_H_
