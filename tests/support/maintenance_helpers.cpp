/*
 * Runs a checkpoint in the foreground order (commit lock for maintenance, then the maintenance
 * lease) and gates the background derived-index worker through the job hook. The hook's lambda
 * captures nothing and reaches the gate through the static pointer; on a BackgroundDerived job the
 * worker marks reached_ and waits on the condition variable until open sets open_.
 */
#include "support/maintenance_helpers.h"

#include <optional>
#include <stdexcept>

#include "db/maintenance.h"
#include "maintain/sync_checkpoint.h"

namespace vorlakdb::testing {

void sync_checkpoint(db::Shared& shared) {
  db::CommitGuard held = db::maintenance::lock_commit_for_maintenance(shared);
  // Guard and lease live until return, so the checkpoint runs with both held; the throw releases
  // the guard.
  std::optional<db::MaintenanceLease> lease = db::maintenance::try_acquire_maintenance_memory(shared);
  if (!lease) throw std::runtime_error("no maintenance lease for the checkpoint");
  maintain::checkpoint_locked(shared, *held);
}

DerivedWorkerGate* DerivedWorkerGate::gate_ = nullptr;

DerivedWorkerGate::DerivedWorkerGate() {
  gate_ = this;
  db::testing_hooks::set_on_job([](db::DbThread thread) {
    if (thread == db::DbThread::BackgroundDerived) gate_->wait();
  });
}

DerivedWorkerGate::~DerivedWorkerGate() {
  // Opening first releases any worker still waiting on this gate before the hook is removed and
  // the gate destroyed.
  open();
  db::testing_hooks::set_on_job(nullptr);
}

void DerivedWorkerGate::open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool DerivedWorkerGate::reached() {
  std::lock_guard<std::mutex> lock(mu_);
  return reached_;
}

void DerivedWorkerGate::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  reached_ = true;
  // The predicate covers spurious wakeups and an open that came before the wait.
  cv_.wait(lock, [&] { return open_; });
}

}  // namespace vorlakdb::testing
