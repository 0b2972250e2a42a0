// Memory for large tables that are read at random places, such as the hash
// index of a table's live delta: the platform's way of mapping it so that
// random reads miss the TLB less often.
//
// At or above `kLargeTableBytes`, memory is mapped anonymously, aligned to
// 2 MiB, and advised for transparent huge pages where the platform has them
// (on Linux when huge pages are set to "madvise" or "always"); elsewhere the
// advice is skipped and the mapping is ordinary. Smaller requests come from
// operator new. Either way the memory is uninitialised and is returned with
// the same size it was allocated with. Nothing here is counted by the memory
// governor, whose estimates do not depend on how memory is mapped.
#ifndef VORLAKDB_PLATFORM_LARGE_MEMORY_H_
#define VORLAKDB_PLATFORM_LARGE_MEMORY_H_

#include <cstddef>
#include <new>

namespace vorlakdb::platform {

inline constexpr size_t kLargeTableBytes = size_t{4} << 20;

// `bytes` of memory aligned as operator new aligns; throws std::bad_alloc.
void* allocate_large_table(size_t bytes);
// Returns memory of `allocate_large_table(bytes)`.
void deallocate_large_table(void* p, size_t bytes) noexcept;

// Bytes currently mapped for large tables in the whole process (what
// operator new does not see), in whole huge pages.
size_t mapped_large_table_bytes() noexcept;

// A standard allocator over the functions above, for the containers that
// hold such tables. Stateless: every instance can free what any allocated.
template <class T>
struct LargeTableAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t), "large tables hold plainly aligned elements");

  LargeTableAllocator() = default;
  template <class U>
  LargeTableAllocator(const LargeTableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_table(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { deallocate_large_table(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const LargeTableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vorlakdb::platform

#endif  // VORLAKDB_PLATFORM_LARGE_MEMORY_H_
