// An unbounded multi-producer, single-consumer channel.
//
// `make_channel<T>()` returns the two ends of a new channel. The sending end
// (`Sender<T>`) is a copyable handle: every copy feeds the same queue, and the
// channel counts the live copies. The receiving end (`Receiver<T>`) is unique
// and move-only.
//
// Contract:
//  - `send` never blocks. It fails (returns false) only when the receiving
//    end no longer exists; the refused value is then destroyed before `send`
//    returns, outside the channel's lock.
//  - Values are received in the order in which they were sent (for sends that
//    are ordered with each other, e.g. sends of one thread).
//  - `recv` blocks while the queue is empty and a sender is alive. It reports
//    the end (no value) only when no sender is left and the queue is empty,
//    so everything sent before the last sender went away is still delivered.
//  - Destroying the receiver destroys whatever is still queued, outside the
//    channel's lock; later sends fail.
//  - A default-constructed or moved-from end holds no channel: its `send`
//    fails and its `recv` reports the end at once.
//
// Thread safety: any number of threads may send at once, each through its
// own handle or through one shared handle; one thread at a time receives.
// One mutex guards the queue; a receiver waiting for values sleeps on a
// condition variable.
#ifndef VORLAKDB_UTIL_CHANNEL_H_
#define VORLAKDB_UTIL_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlakdb::util {

namespace channel_detail {

template <typename T>
struct Core {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;       // guarded by mu
  size_t senders = 0;        // live sender handles; guarded by mu
  bool receiver_alive = true;  // guarded by mu
  bool receiver_waiting = false;  // guarded by mu
};

}  // namespace channel_detail

template <typename T>
class Receiver;

// The sending end. Copyable and movable; each live copy keeps the channel
// open for the receiver.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { add_sender(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Whether this handle belongs to a channel.
  explicit operator bool() const { return core_ != nullptr; }

  // Queues `value` for the receiver. Returns false, destroying `value`, when
  // the receiving end is gone or this handle holds no channel.
  bool send(T value) {
    if (core_ == nullptr) return false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (!core_->receiver_alive) return false;  // `value` dies after the unlock
      core_->queue.push_back(std::move(value));
      wake = core_->receiver_waiting;
    }
    if (wake) core_->ready.notify_one();
    return true;
  }

  void swap(Sender& other) noexcept { core_.swap(other.core_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    add_sender();
  }

  void add_sender() {
    if (core_ == nullptr) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    ++core_->senders;
  }

  // Gives up this handle; the last one wakes a waiting receiver so that it
  // sees the end.
  void drop() noexcept {
    if (core_ == nullptr) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      --core_->senders;
      wake = core_->senders == 0 && core_->receiver_waiting;
    }
    if (wake) core_->ready.notify_one();
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

// The receiving end. Not copyable; movable.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, blocking while the queue is empty and a sender is alive;
  // nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (core_ == nullptr) return std::nullopt;
    std::unique_lock<std::mutex> lock(core_->mu);
    wait_locked(lock);
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return value;
  }

  // Like `recv`, but moves everything queued at once to the back of `out`.
  // Returns false, leaving `out` alone, at the end of the channel.
  bool recv_all(std::deque<T>& out) {
    if (core_ == nullptr) return false;
    std::unique_lock<std::mutex> lock(core_->mu);
    wait_locked(lock);
    if (core_->queue.empty()) return false;
    if (out.empty()) {
      out.swap(core_->queue);
    } else {
      for (T& value : core_->queue) out.push_back(std::move(value));
      core_->queue.clear();
    }
    return true;
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    if (core_ == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return value;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  void wait_locked(std::unique_lock<std::mutex>& lock) {
    while (core_->queue.empty() && core_->senders > 0) {
      core_->receiver_waiting = true;
      core_->ready.wait(lock);
      core_->receiver_waiting = false;
    }
  }

  // Refuses later sends and destroys what is still queued, after unlocking.
  void close() noexcept {
    if (core_ == nullptr) return;
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->receiver_alive = false;
      left.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

// A new channel: one sender handle (copy it for more producers) and the
// receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  Receiver<T> receiver(core);
  Sender<T> sender(std::move(core));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace vorlakdb::util

#endif  // VORLAKDB_UTIL_CHANNEL_H_
