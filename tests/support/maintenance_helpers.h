// Maintenance steps as the engine's foreground callers run them, for tests
// that need a checkpoint at a precise moment.
#ifndef VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_
#define VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_

#include <condition_variable>
#include <mutex>

#include "db/shared.h"

namespace vorlakdb::testing {

// The synchronous checkpoint: the commit mutex for maintenance, then the
// maintenance lease (std::runtime_error when it is taken elsewhere), then
// the checkpoint, which puts what the WAL holds into one more segment. Safe
// to call in a child process of a crash test.
void sync_checkpoint(db::Shared& shared);

// Holds the background derived-index worker before each of its jobs until
// opened, through the job hook (one gate at a time per process). Dropping
// the gate opens it and removes the hook. Not copyable.
class DerivedWorkerGate {
 public:
  DerivedWorkerGate();
  ~DerivedWorkerGate();
  DerivedWorkerGate(const DerivedWorkerGate&) = delete;
  DerivedWorkerGate& operator=(const DerivedWorkerGate&) = delete;

  // Lets every held and later job run.
  void open();
  // Whether a job has reached the gate.
  bool reached();

 private:
  void wait();

  static DerivedWorkerGate* gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_MAINTENANCE_HELPERS_H_
