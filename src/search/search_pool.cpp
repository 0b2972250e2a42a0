#include "search/search_pool.h"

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

class Pool {
 public:
  explicit Pool(size_t workers) : pid_(getpid()) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t width() const { return threads_.size() + 1; }

  void run(size_t n, void (*call)(void*, size_t), void* context) {
    std::unique_lock<std::mutex> job(job_mu_, std::defer_lock);
    if (n <= 1 || threads_.empty() || getpid() != pid_ || !job.try_lock()) {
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
      wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      ++active_;
      lock.unlock();
      drain();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  const pid_t pid_;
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
  bool stop_ = false;         // under mu_
  uint64_t generation_ = 0;   // under mu_
  size_t active_ = 0;         // workers inside the job; under mu_
};

Pool& pool() {
  static Pool p(std::min(kMaxWorkers, usable_cores() - 1));
  return p;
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
