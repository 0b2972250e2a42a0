/*
 * Replaces the global operator new and delete with versions that count each allocation and record
 * the largest request, then pass the memory through malloc and free. The counters are
 * thread_local, so allocations on other threads never change a test's count.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Never reset; AllocationCounter measures by taking differences.
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_largest = 0;

void* counted_alloc(std::size_t n) noexcept {
  ++t_allocations;
  if (n > t_largest) t_largest = n;
  // malloc(0) may return null, so one byte is requested instead; otherwise operator new would
  // treat a zero-size request as failure and throw bad_alloc.
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

namespace vorlakdb::testing {
uint64_t thread_allocations() { return t_allocations; }
uint64_t thread_largest_allocation() { return t_largest; }
void reset_thread_largest_allocation() { t_largest = 0; }
}  // namespace vorlakdb::testing

// The replacements pair malloc with free, which GCC cannot see through once
// they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
