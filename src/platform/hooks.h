// Inside the platform layer: the switch board of the test hooks, shared by
// the file-system wrappers (fs.cpp) and the power-loss mode (power_loss.cpp).
// Other layers see it only through the inline `crash_point` of
// power_loss.h.
//
// `g_bits` says which hooks are armed. A wrapper loads it once, relaxed; when
// it is zero (the normal case) that load is the whole cost of the hooks.
// Whoever arms a hook sets its bit with a release store after the hook's own
// state is ready, and the slow path reads that state under its own lock or
// after an acquire load of `g_bits`.
//
// Power-loss tracking. Every wrapper that changes a file or a directory, and
// `full_sync`, holds the tracking lock (`CallHooks::tracking()`) from its
// bookkeeping to the end of its system call, so a cut, which takes the same
// lock and never gives it back, sees every change that reached the OS and
// no change reaches the OS after it. The `track_*` functions are called with
// the lock held.
#ifndef VORLAKDB_PLATFORM_HOOKS_H_
#define VORLAKDB_PLATFORM_HOOKS_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "platform/fs.h"

namespace vorlakdb::platform::hooks {

inline constexpr unsigned kFaultBit = 1;
inline constexpr unsigned kPowerLossBit = 2;
inline constexpr unsigned kCrashPointBit = 4;

extern std::atomic<unsigned> g_bits;

inline unsigned armed_bits() { return g_bits.load(std::memory_order_relaxed); }
void set_bit(unsigned bit, bool on);

// The fault plan's verdict on one call of `op`: the errno to fail with (0:
// none) and, for writing kinds, the most bytes one write system call may
// pass.
struct FaultVerdict {
  int err = 0;
  size_t write_cap = std::numeric_limits<size_t>::max();
};
// `site`: the return address of the wrapper called by the engine.
FaultVerdict check_faults(Op op, const void* site);

// The power-loss lock, taken only while the mode is armed (an empty lock
// otherwise).
std::unique_lock<std::mutex> lock_tracking();

// The hooks of one wrapper call. `site` is the wrapper's return address
// (the caller's for wrappers called from within this layer). Not copyable,
// not movable.
class CallHooks {
 public:
  CallHooks(Op op, bool changes_disk, const void* site) {
    const unsigned bits = armed_bits();
    if (bits != 0) [[unlikely]] slow(op, changes_disk, site, bits);
  }
  CallHooks(const CallHooks&) = delete;
  CallHooks& operator=(const CallHooks&) = delete;

  // The errno an armed fault makes this call fail with, or 0.
  int injected() const { return verdict_.err; }
  size_t write_cap() const { return verdict_.write_cap; }
  // Whether the power-loss mode is armed; the tracking lock is then held
  // until this object dies.
  bool tracking() const { return tracking_.owns_lock(); }

 private:
  void slow(Op op, bool changes_disk, const void* site, unsigned bits);

  FaultVerdict verdict_;
  std::unique_lock<std::mutex> tracking_;
};

// Offset argument of `track_write` for a write at the file position.
inline constexpr int64_t kAtFilePosition = -1;

void track_write(int fd, int64_t offset, size_t len);
void track_truncate(int fd, uint64_t len);
// Before an open with O_CREAT or O_TRUNC: whether `path` existed (and, for a
// truncating open of an existing file, its content is saved).
bool track_open_before(const std::string& path, int flags);
// After a successful open: records the creation of a new name.
void track_open_after(const std::string& path, int flags, bool existed);
// A full sync of `fd`: counts it (the cut may come here, before it), then
// marks what it makes durable. The OS sync itself is skipped.
void track_sync(int fd);
// Before a rename or unlink: keeps the file that `path` names (when it is a
// regular file) under a stash name so that the change can be undone; returns
// the stash path or an empty string.
std::string track_stash(const std::string& path);
// After the call: records the change when it succeeded, else drops the
// stash.
void track_rename_after(const std::string& from, const std::string& to, const std::string& stash,
                        bool succeeded);
void track_unlink_after(const std::string& path, const std::string& stash, bool succeeded);
void track_mkdir_after(const std::string& path);
void track_rmdir_after(const std::string& path);

}  // namespace vorlakdb::platform::hooks

#endif  // VORLAKDB_PLATFORM_HOOKS_H_
