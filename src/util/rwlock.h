// A reader-writer lock that prefers writers, with RAII guards, and
// `RwLocked<T>`, a value that can only be reached through such a lock.
//
// Preference: once a writer waits, new readers wait behind it, so a steady
// stream of readers cannot starve writers (commits, checkpoints, close).
// glibc's default reader-writer lock, and so std::shared_mutex, prefers
// readers; this one is a pthread_rwlock of kind
// PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP. The price is that read
// locks are not recursive: a thread that holds a read lock must not take
// another one while a writer may be waiting, or it deadlocks.
//
// Failures of the underlying lock calls (a broken invariant, such as too
// many readers or a deadlock the platform detects) throw std::system_error:
// they are internal failures, not engine errors.
//
// Not copyable, not movable.
#ifndef VORLAKDB_UTIL_RWLOCK_H_
#define VORLAKDB_UTIL_RWLOCK_H_

#include <pthread.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace vorlakdb::util {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
    int rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (rc == 0) rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    check(rc, "pthread_rwlock_init");
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock() { pthread_rwlock_destroy(&lock_); }

  void lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
  // False when a writer holds the lock or waits for it.
  bool try_lock_shared() { return try_result(pthread_rwlock_tryrdlock(&lock_), "tryrdlock"); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  void lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
  bool try_lock() { return try_result(pthread_rwlock_trywrlock(&lock_), "trywrlock"); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }
  static bool try_result(int rc, const char* what) {
    if (rc == EBUSY) return false;
    check(rc, what);
    return true;
  }

  pthread_rwlock_t lock_;
};

// Holds a read lock from construction to destruction. Not copyable; movable
// (a moved-from guard releases nothing).
class ReadGuard {
 public:
  explicit ReadGuard(RwLock& lock) : lock_(&lock) { lock.lock_shared(); }
  // Adopts a read lock the caller already holds.
  ReadGuard(RwLock& lock, std::adopt_lock_t) : lock_(&lock) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { release(); }

  // Releases the lock early.
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_shared();
  }

 private:
  RwLock* lock_;
};

// Holds the write lock from construction to destruction. Not copyable;
// movable (a moved-from guard releases nothing).
class WriteGuard {
 public:
  explicit WriteGuard(RwLock& lock) : lock_(&lock) { lock.lock(); }
  WriteGuard(RwLock& lock, std::adopt_lock_t) : lock_(&lock) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { release(); }

  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  RwLock* lock_;
};

// A value behind its own writer-preferring lock. `read()` gives shared,
// const access; `write()` exclusive access. The returned handles hold the
// lock until they are destroyed (or `release`d). Not copyable, not movable.
template <typename T>
class RwLocked {
 public:
  class ReadRef {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void release() { guard_.release(); }

   private:
    friend class RwLocked;
    ReadRef(ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void release() { guard_.release(); }

   private:
    friend class RwLocked;
    WriteRef(WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    WriteGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit RwLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  ReadRef read() const { return ReadRef(ReadGuard(lock_), &value_); }
  WriteRef write() { return WriteRef(WriteGuard(lock_), &value_); }

  // A read handle when no writer holds or waits for the lock, else nothing.
  std::optional<ReadRef> try_read() const {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadRef(ReadGuard(lock_, std::adopt_lock), &value_);
  }

 private:
  mutable RwLock lock_;
  T value_;
};

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_RWLOCK_H_
