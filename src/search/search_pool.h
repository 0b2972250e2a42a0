// A process-wide pool of threads that lets one search spread independent
// pieces of work (the generations of a vector index) over the processor
// cores the process may run on.
//
// `run_parallel(n, f)` calls f(0) .. f(n - 1), each exactly once, on the
// calling thread and on the pool's workers, and returns when every call has
// returned; the first exception thrown by a call is rethrown to the caller
// after all calls are done. The calls must not depend on the order in which
// they run or on the thread that runs them; anything they leave for the
// caller must go into a slot of its own per index.
//
// The pool starts on first use with one worker fewer than the cores the
// process may run on (none on a single core) and serves one job at a time:
// a caller that finds it busy, or a job of a single call, runs every call
// itself, in index order. Workers sleep between jobs and are never stopped:
// the pool outlives static destruction, and exit does not wait for it. A
// process forked from one that started the pool leaves the inherited pool
// (which has no threads there) alone and starts its own on first use.
#ifndef VORLAKDB_SEARCH_SEARCH_POOL_H_
#define VORLAKDB_SEARCH_SEARCH_POOL_H_

#include <cstddef>
#include <type_traits>

namespace vorlakdb::search {

namespace internal {
void run_parallel_calls(size_t n, void (*call)(void* context, size_t i), void* context);
}  // namespace internal

// The number of threads a job can use at most (the workers and the caller).
size_t parallel_width();

template <typename F>
void run_parallel(size_t n, F&& f) {
  internal::run_parallel_calls(
      n, [](void* context, size_t i) { (*static_cast<std::remove_reference_t<F>*>(context))(i); },
      static_cast<void*>(&f));
}

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_SEARCH_POOL_H_
