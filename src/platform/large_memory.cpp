#include "platform/large_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace vorlakdb::platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

std::atomic<size_t> g_mapped_bytes{0};

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* allocate_large_table(size_t bytes) {
  if (bytes < kLargeTableBytes) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  // Map one huge page more than needed, then unmap what lies before the
  // first 2 MiB boundary and after the table, so the table starts on a
  // boundary and every whole huge page of it can be backed by one.
  const size_t length = round_up(bytes, kHugePage);
  const size_t reserved = length + kHugePage;
  void* base = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(base, aligned - start);
  const uintptr_t end = aligned + length;
  if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
  void* table = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only advice: a kernel without huge pages refuses it, and the table works
  // as well without them.
  (void)::madvise(table, length, MADV_HUGEPAGE);
#endif
  g_mapped_bytes.fetch_add(length, std::memory_order_relaxed);
  return table;
}

void deallocate_large_table(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLargeTableBytes) {
    ::operator delete(p);
    return;
  }
  const size_t length = round_up(bytes, kHugePage);
  ::munmap(p, length);
  g_mapped_bytes.fetch_sub(length, std::memory_order_relaxed);
}

size_t mapped_large_table_bytes() noexcept { return g_mapped_bytes.load(std::memory_order_relaxed); }

}  // namespace vorlakdb::platform
