#include "db/commit.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "db/maintenance.h"
#include "db/shared.h"

namespace vorlakdb::db {

namespace {

[[noreturn]] void throw_poisoned() { throw std::logic_error("commit lock is poisoned"); }

[[noreturn]] void throw_not_held() { throw std::logic_error("commit guard is held"); }

}  // namespace

// ---------------------------------------------------------------------------
// CommitGuard

CommitGuard& CommitGuard::operator=(CommitGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    unwinding_at_lock_ = other.unwinding_at_lock_;
  }
  return *this;
}

CommitGuard::~CommitGuard() {
  if (mutex_ == nullptr) return;
  const bool panicking = std::uncaught_exceptions() > unwinding_at_lock_;
  std::exchange(mutex_, nullptr)->release(/*fair=*/false, /*poison=*/panicking);
}

WalState& CommitGuard::operator*() const {
  if (mutex_ == nullptr) throw_not_held();
  return mutex_->state_;
}

WalState* CommitGuard::operator->() const { return &**this; }

void CommitGuard::unlock() noexcept {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release(false, false);
}

void CommitGuard::unlock_fair() noexcept {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release(true, false);
}

// ---------------------------------------------------------------------------
// CommitMutex

CommitGuard CommitMutex::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  if (poisoned_) throw_poisoned();
  if (!locked_) {
    locked_ = true;
    return CommitGuard(this, std::uncaught_exceptions());
  }
  Waiter self;
  enqueue(&self);
  for (;;) {
    self.cv.wait(lk);
    if (self.granted) break;  // handed over: already unlinked, still locked
    if (poisoned_) {
      unlink(&self);
      throw_poisoned();
    }
    if (!locked_) {
      unlink(&self);
      locked_ = true;
      break;
    }
  }
  return CommitGuard(this, std::uncaught_exceptions());
}

bool CommitMutex::poisoned() const {
  std::lock_guard<std::mutex> lk(mu_);
  return poisoned_;
}

size_t CommitMutex::waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

void CommitMutex::enqueue(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++waiting_;
}

void CommitMutex::unlink(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  --waiting_;
}

// Waiters are notified with `mu_` held: a waiter's condition variable lives
// on its stack and is gone once the waiter has re-taken `mu_` and returned.
void CommitMutex::release(bool fair, bool poison) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  if (poison && form_ == Form::Poisoning) {
    poisoned_ = true;
    locked_ = false;
    for (Waiter* w = head_; w != nullptr; w = w->next) w->cv.notify_one();
    return;
  }
  if (fair && form_ == Form::Fast && head_ != nullptr) {
    Waiter* next = head_;
    unlink(next);
    next->granted = true;  // `locked_` stays set: the mutex changes hands
    next->cv.notify_one();
    return;
  }
  locked_ = false;
  if (head_ != nullptr) head_->cv.notify_one();
}

// ---------------------------------------------------------------------------
// TimedCommitGuard

TimedCommitGuard::~TimedCommitGuard() {
  if (!guard_.holds()) return;
  // Unwinding from a fault raised while the mutex was held: the guard's own
  // destructor poisons it.
  if (std::uncaught_exceptions() > guard_.unwinding_at_lock_) return;
  release();
}

TimedCommitGuard TimedCommitGuard::lock_as_committer(Shared& shared) {
  struct Counted {
    explicit Counted(std::atomic<uint64_t>& c) : count(c) { count.fetch_add(1); }
    ~Counted() { count.fetch_sub(1); }
    std::atomic<uint64_t>& count;
  };
  std::optional<CommitGuard> guard;
  {
    Counted waiting(shared.commit_lock_waiters);
    guard.emplace(shared.commit.lock());
  }
  return TimedCommitGuard(std::move(*guard), shared.options.durability != Durability::Safe,
                          shared.commit_lock_waiters);
}

CommitGuard& TimedCommitGuard::guard() {
  if (!guard_.holds()) throw_not_held();
  return guard_;
}

const CommitGuard& TimedCommitGuard::guard() const {
  if (!guard_.holds()) throw_not_held();
  return guard_;
}

void TimedCommitGuard::release() {
  if (!guard_.holds()) throw_not_held();
  if (fair_ && waiters_->load() != 0) {
    guard_.unlock_fair();  // plain for the poisoning form
  } else {
    guard_.unlock();
  }
}

// ---------------------------------------------------------------------------
// WalSyncGroup and SyncTicket

std::optional<std::string> WalSyncGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return outcome_ != Outcome::Pending; });
  if (outcome_ == Outcome::Succeeded) return std::nullopt;
  return failure_;
}

bool WalSyncGroup::settled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return outcome_ != Outcome::Pending;
}

void WalSyncGroup::publish(std::optional<std::string> failure) noexcept {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (outcome_ != Outcome::Pending) return;
    if (failure.has_value()) {
      outcome_ = Outcome::Failed;
      failure_ = std::move(*failure);
    } else {
      outcome_ = Outcome::Succeeded;
    }
  }
  cv_.notify_all();
}

SyncTicket& SyncTicket::operator=(SyncTicket&& other) noexcept {
  if (this != &other) {
    abandon();
    group_ = std::move(other.group_);
    leader_ = std::exchange(other.leader_, false);
    shared_ = other.shared_;
  }
  return *this;
}

void SyncTicket::abandon() noexcept {
  if (leader_ && group_ != nullptr) {
    // Fenced before the followers learn the outcome, as after a failed
    // sync: none of them, and no committer after them, may see writes still
    // open once the group has failed.
    if (shared_ != nullptr) {
      try {
        fence_after_wal_sync_failure(*shared_, kSyncLeaderLeftText);
      } catch (...) {
        // Building the reason failed: an empty reason fences all the same.
        try {
          maintenance::fence_writes(*shared_, std::string());
        } catch (...) {
        }
      }
    }
    try {
      group_->publish(std::string(kSyncLeaderLeftText));
    } catch (...) {
      // Building the text failed: settle the group as failed without it.
      group_->publish(std::string());
    }
  }
  group_.reset();
  leader_ = false;
}

// ---------------------------------------------------------------------------
// Joining and syncing

SyncTicket join_wal_sync_group(Shared& shared, WalState& wal, Durability durability,
                               uint64_t group_sync_interval_ms) {
  if (durability == Durability::Fast || !wal.writer.has_value()) return SyncTicket();
  if (durability == Durability::Balanced) {
    if (wal.writer->ms_since_last_sync() < group_sync_interval_ms) return SyncTicket();
  }
  if (wal.sync_group != nullptr && !wal.sync_group->settled()) {
    return SyncTicket(wal.sync_group, /*leader=*/false, shared);
  }
  wal.sync_group = std::make_shared<WalSyncGroup>();
  return SyncTicket(wal.sync_group, /*leader=*/true, shared);
}

std::string sync_error_text(const Error& error) {
  return error.kind() == ErrorKind::Io ? error.io_error().text() : std::string(error.what());
}

void fence_after_wal_sync_failure(Shared& shared, std::string_view error_text) {
  std::string reason(kWalSyncFencePrefix);
  reason.append(error_text);
  maintenance::fence_writes(shared, std::move(reason));
}

void sync_wal_locked(Shared& shared, WalState& wal) {
  if (!wal.writer.has_value() || !wal.writer->dirty()) return;
  try {
    wal.writer->sync_data();
  } catch (const Error& e) {
    fence_after_wal_sync_failure(shared, sync_error_text(e));
    throw;
  }
}

std::optional<std::string> sync_commit_group(SyncTicket ticket, Shared& shared) {
  if (!ticket.needs_sync()) return std::nullopt;
  if (!ticket.leader()) {
    std::shared_ptr<WalSyncGroup> group = std::move(ticket.group_);
    return group->wait();
  }

  // From here on `ticket` settles the group as failed if anything below
  // throws before the outcome is published.
  const std::shared_ptr<WalSyncGroup> group = ticket.group_;
  const uint64_t delay_us = shared.options.group_commit_delay_us;
  if (delay_us != 0 && shared.commit_lock_waiters.load() != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  }

  std::optional<std::string> failure;
  {
    CommitGuard held = shared.commit.lock();
    WalState& wal = *held;
    if (wal.writer.has_value()) {
      try {
        wal.writer->sync_data();
      } catch (const Error& e) {
        failure = sync_error_text(e);
      }
    }
    // Fenced before the mutex is released: a committer that takes it next
    // finds the fence before it appends.
    if (failure.has_value()) fence_after_wal_sync_failure(shared, *failure);
    if (wal.sync_group == group) wal.sync_group.reset();
  }
  group->publish(failure);
  ticket.leader_ = false;  // settled; nothing left to abandon
  return failure;
}

}  // namespace vorlakdb::db
