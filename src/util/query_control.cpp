#include "util/query_control.h"

#include <utility>

#include "util/error.h"

namespace vorlakdb::query_control {

namespace {

// The calling thread's slot, made on first use and destroyed with the thread.
std::optional<QueryControl>& slot() {
  thread_local std::optional<QueryControl> current_control;
  return current_control;
}

}  // namespace

QueryControl::QueryControl(std::optional<Clock::time_point> deadline)
    : cancel_(std::make_shared<std::atomic<bool>>(false)), deadline_(deadline) {}

void QueryControl::check() const {
  if (cancelled()) throw Error::with_text(ErrorKind::QueryInterrupted, "cancelled");
  if (deadline_.has_value() && Clock::now() >= *deadline_) {
    throw Error::with_text(ErrorKind::QueryInterrupted, "deadline exceeded");
  }
}

std::optional<QueryControl> current() { return slot(); }

void check_current() {
  const std::optional<QueryControl>& control = slot();
  if (control.has_value()) control->check();
}

Scope::Scope(std::optional<QueryControl> control)
    : previous_(std::exchange(slot(), std::move(control))) {}

Scope::~Scope() {
  // The value installed by this scope is destroyed here, dropping its share
  // of the cancel flag.
  slot() = std::move(previous_);
  previous_.reset();
}

}  // namespace vorlakdb::query_control
