// A reader-writer lock that prefers writers, with RAII guards, and
// `RwLocked<T>`, a value that can only be reached through such a lock.
//
// Preference: once a writer waits, new readers wait behind it, so a steady
// stream of readers cannot starve writers (commits, checkpoints, close).
// glibc's default reader-writer lock, and so std::shared_mutex, prefers
// readers; the lock underneath this one is a pthread_rwlock of kind
// PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP. The price is that read
// locks are not recursive: a thread that holds a read lock must not take
// another one while a writer may be waiting, or it deadlocks.
//
// Readers that go through the guards (`ReadGuard`, `RwLocked::read`) take a
// cheaper path while no writer is about: each counts itself in a reader
// slot picked by the CPU it runs on, a cache line of its own, instead of
// updating the one shared word of the underlying lock, whose cache line
// would otherwise travel between the cores of concurrent readers on every
// lock and unlock. A writer first announces itself, which sends every new
// reader to the underlying lock (where it waits behind the writer), then
// takes the underlying lock for writing, then waits until the slots hold no
// reader. `lock_shared`/`unlock_shared` use the underlying lock directly.
//
// Failures of the underlying lock calls (a broken invariant, such as too
// many readers or a deadlock the platform detects) throw std::system_error:
// they are internal failures, not engine errors.
//
// Not copyable, not movable.
#ifndef VORLAKDB_UTIL_RWLOCK_H_
#define VORLAKDB_UTIL_RWLOCK_H_

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace vorlakdb::util {

class RwLock {
 public:
  // A read lock taken by `lock_shared_ticket`: where it is counted. Hand it
  // back to `unlock_shared` exactly once.
  class ReadTicket {
   private:
    friend class RwLock;
    explicit ReadTicket(std::atomic<uint32_t>* slot) : slot_(slot) {}
    std::atomic<uint32_t>* slot_;  // null: held on the underlying lock
  };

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

  // The read side of the underlying lock alone.
  void lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
  // False when a writer holds the lock or waits for it.
  bool try_lock_shared() { return try_result(pthread_rwlock_tryrdlock(&lock_), "tryrdlock"); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  // A read lock in a reader slot when no writer is about, else on the
  // underlying lock (behind any waiting writer).
  ReadTicket lock_shared_ticket() {
    if (std::atomic<uint32_t>* slot = enter_slot()) return ReadTicket(slot);
    lock_shared();
    return ReadTicket(nullptr);
  }
  // The same, or nothing when a writer holds the lock or waits for it.
  std::optional<ReadTicket> try_lock_shared_ticket() {
    if (std::atomic<uint32_t>* slot = enter_slot()) return ReadTicket(slot);
    if (!try_lock_shared()) return std::nullopt;
    return ReadTicket(nullptr);
  }
  void unlock_shared(ReadTicket ticket) {
    if (ticket.slot_ == nullptr) {
      unlock_shared();
    } else {
      leave_slot(*ticket.slot_);
    }
  }

  void lock() {
    writers_.fetch_add(1, std::memory_order_seq_cst);
    const int rc = pthread_rwlock_wrlock(&lock_);
    if (rc != 0) {
      leave_writer();
      check(rc, "pthread_rwlock_wrlock");
    }
    wait_for_slot_readers();
  }
  bool try_lock() {
    writers_.fetch_add(1, std::memory_order_seq_cst);
    bool locked = false;
    try {
      locked = try_result(pthread_rwlock_trywrlock(&lock_), "trywrlock");
    } catch (...) {
      leave_writer();
      throw;
    }
    if (locked && slots_hold_readers()) {
      pthread_rwlock_unlock(&lock_);
      locked = false;
    }
    if (!locked) leave_writer();
    return locked;
  }
  void unlock() {
    // The underlying lock first: until the announcement is withdrawn, new
    // readers keep to the underlying lock, so none can get past this
    // writer's exclusive hold.
    pthread_rwlock_unlock(&lock_);
    leave_writer();
  }

 private:
  // Enough slots that the readers of one CPU rarely share a line with
  // another's; several CPUs on one slot is still correct, only slower.
  static constexpr size_t kReaderSlots = 16;
  // 128 bytes: some cores fetch cache lines in adjacent pairs.
  struct alignas(128) ReaderSlot {
    std::atomic<uint32_t> readers{0};
  };

  static void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }
  static bool try_result(int rc, const char* what) {
    if (rc == EBUSY) return false;
    check(rc, what);
    return true;
  }

  // Counts a reader in this CPU's slot, unless a writer has announced
  // itself. The reader's increment and a writer's announcement are both
  // sequentially consistent, and each side reads the other's afterwards, so
  // at least one of them sees the other: either the reader backs out, or
  // the writer waits for it. Reading a zero announcement also synchronises
  // with the last writer's withdrawal, which follows its unlock, so the
  // reader sees everything that writer wrote.
  std::atomic<uint32_t>* enter_slot() {
    if (writers_.load(std::memory_order_relaxed) != 0) return nullptr;
    const int cpu = sched_getcpu();
    std::atomic<uint32_t>& slot = slots_[static_cast<size_t>(cpu < 0 ? 0 : cpu) % kReaderSlots].readers;
    slot.fetch_add(1, std::memory_order_seq_cst);
    if (writers_.load(std::memory_order_seq_cst) == 0) return &slot;
    leave_slot(slot);
    return nullptr;
  }
  // Wakes an announced writer that may be waiting for this slot to empty.
  void leave_slot(std::atomic<uint32_t>& slot) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    if (writers_.load(std::memory_order_seq_cst) != 0) slot.notify_all();
  }
  bool slots_hold_readers() const {
    for (const ReaderSlot& slot : slots_) {
      if (slot.readers.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }
  // Called announced and holding the underlying lock for writing: no new
  // reader enters a slot, so each slot only drains.
  void wait_for_slot_readers() {
    for (ReaderSlot& slot : slots_) {
      for (uint32_t n = slot.readers.load(std::memory_order_seq_cst); n != 0;
           n = slot.readers.load(std::memory_order_seq_cst)) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }
  void leave_writer() { writers_.fetch_sub(1, std::memory_order_seq_cst); }

  // Writers announced: waiting for or holding the lock. Read by every
  // reader, written once per writer: a line of its own.
  alignas(128) std::atomic<uint32_t> writers_{0};
  ReaderSlot slots_[kReaderSlots];
  alignas(128) pthread_rwlock_t lock_;
};

// Holds a read lock from construction to destruction. Not copyable; movable
// (a moved-from guard releases nothing).
class ReadGuard {
 public:
  explicit ReadGuard(RwLock& lock) : lock_(&lock), ticket_(lock.lock_shared_ticket()) {}
  // Adopts a read lock the caller already holds: one taken with
  // `lock_shared`, or the given ticket.
  ReadGuard(RwLock& lock, std::adopt_lock_t) : lock_(&lock), ticket_(std::nullopt) {}
  ReadGuard(RwLock& lock, RwLock::ReadTicket ticket, std::adopt_lock_t) : lock_(&lock), ticket_(ticket) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard(ReadGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), ticket_(other.ticket_) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      ticket_ = other.ticket_;
    }
    return *this;
  }
  ~ReadGuard() { release(); }

  // Releases the lock early.
  void release() {
    if (lock_ == nullptr) return;
    RwLock* lock = std::exchange(lock_, nullptr);
    if (ticket_.has_value()) {
      lock->unlock_shared(*ticket_);
    } else {
      lock->unlock_shared();
    }
  }

 private:
  RwLock* lock_;
  std::optional<RwLock::ReadTicket> ticket_;  // none: a plain `lock_shared`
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
    std::optional<RwLock::ReadTicket> ticket = lock_.try_lock_shared_ticket();
    if (!ticket.has_value()) return std::nullopt;
    return ReadRef(ReadGuard(lock_, *ticket, std::adopt_lock), &value_);
  }

 private:
  mutable RwLock lock_;
  T value_;
};

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_RWLOCK_H_
