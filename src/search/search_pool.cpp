#include "search/search_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlakdb::search {

namespace {

constexpr size_t kMaxWorkers = 15;

// Every call on the calling thread, in index order; the first failure is
// rethrown after the last call.
void run_inline(size_t n, void (*call)(void*, size_t), void* context) {
  std::exception_ptr error;
  for (size_t i = 0; i < n; ++i) {
    try {
      call(context, i);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Not copyable. Never destroyed: its workers sleep until the process ends,
// so that exit does not wait on them and a search during static destruction
// (a database closed by another static object) still finds its pool.
class Pool {
 public:
  explicit Pool(size_t workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t width() const { return threads_.size() + 1; }

  void run(size_t n, void (*call)(void*, size_t), void* context) {
    std::unique_lock<std::mutex> job(job_mu_, std::defer_lock);
    if (n <= 1 || threads_.empty() || !job.try_lock()) {
      run_inline(n, call, context);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      call_ = call;
      context_ = context;
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      completed_.store(0, std::memory_order_relaxed);
      error_ = nullptr;
      open_ = true;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::exception_ptr error;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Every call has returned and no worker still holds the job's
      // pointers: the next job may reuse them.
      done_.wait(lock, [&] { return completed_.load(std::memory_order_acquire) == n_ && active_ == 0; });
      open_ = false;
      error = error_;
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  // Takes calls of the open job until none is left.
  void drain() {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_) return;
      try {
        call_(context_, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_) error_ = std::current_exception();
      }
      completed_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return open_ && generation_ != seen; });
      seen = generation_;
      ++active_;
      lock.unlock();
      drain();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  // Held by the caller of the job in progress.
  std::mutex job_mu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The open job; set under mu_ before `open_`, read by workers after they
  // see it open.
  void (*call_)(void*, size_t) = nullptr;
  void* context_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> completed_{0};
  std::exception_ptr error_;  // under mu_
  bool open_ = false;         // under mu_
  uint64_t generation_ = 0;   // under mu_
  size_t active_ = 0;         // workers inside the job; under mu_
};

// The pool of this process, started on first use. A forked child inherits
// the parent's pool without its threads, and with its locks in whatever
// state they were in at the fork: the child leaves it untouched and starts
// a pool of its own when it first needs one. The pools a process left
// behind stay reachable from `g_abandoned` (a leak checker then does not
// report them).
std::mutex g_pool_mu;
std::atomic<Pool*> g_pool{nullptr};         // written under g_pool_mu
std::vector<Pool*>* g_abandoned = nullptr;  // under g_pool_mu

void before_fork() { g_pool_mu.lock(); }
void after_fork_in_parent() { g_pool_mu.unlock(); }
void after_fork_in_child() {
  if (Pool* inherited = g_pool.load(std::memory_order_relaxed)) {
    if (g_abandoned == nullptr) g_abandoned = new std::vector<Pool*>();
    g_abandoned->push_back(inherited);
    g_pool.store(nullptr, std::memory_order_relaxed);
  }
  g_pool_mu.unlock();
}

Pool& start_pool() {
  static const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  (void)registered;
  std::lock_guard<std::mutex> lock(g_pool_mu);
  Pool* p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(std::min(kMaxWorkers, usable_cores() - 1));
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  return p != nullptr ? *p : start_pool();
}

}  // namespace

size_t parallel_width() { return pool().width(); }

namespace internal {

void run_parallel_calls(size_t n, void (*call)(void*, size_t), void* context) {
  if (n == 1) {
    call(context, 0);
    return;
  }
  if (n == 0) return;
  pool().run(n, call, context);
}

}  // namespace internal

}  // namespace vorlakdb::search
