// A value behind its own mutex.
#ifndef VORLAKDB_UTIL_GUARDED_H_
#define VORLAKDB_UTIL_GUARDED_H_

#include <mutex>
#include <utility>

namespace vorlakdb::util {

// A value behind its own mutex; `lock()` returns a handle that holds the
// mutex until it is destroyed. Not copyable, not movable.
template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // The held lock, for waits on a condition variable.
    std::unique_lock<std::mutex>& guard() { return lock_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T* value) : lock_(mu), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mu_, &value_); }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_GUARDED_H_
