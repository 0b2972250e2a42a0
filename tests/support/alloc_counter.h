// Counting heap allocations, so that a test can show a code path allocates
// nothing (or exactly what it should).
//
// The test support library replaces the global operator new and delete of
// every test binary with versions that count, per thread, the allocations
// made through operator new. Nothing else changes: memory still comes from
// malloc and goes back through free.
#ifndef VORLAKDB_TESTS_SUPPORT_ALLOC_COUNTER_H_
#define VORLAKDB_TESTS_SUPPORT_ALLOC_COUNTER_H_

#include <cstdint>

namespace vorlakdb::testing {

// Allocations made by the calling thread since the process started.
uint64_t thread_allocations();

// The largest single allocation the calling thread made since the last
// `reset_thread_largest_allocation`, in bytes.
uint64_t thread_largest_allocation();
void reset_thread_largest_allocation();

// Allocations made by the calling thread since the counter was created.
class AllocationCounter {
 public:
  AllocationCounter() : start_(thread_allocations()) {}
  uint64_t count() const { return thread_allocations() - start_; }
  void reset() { start_ = thread_allocations(); }

 private:
  uint64_t start_;
};

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_ALLOC_COUNTER_H_
