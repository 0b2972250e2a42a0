// Simulated power loss and named crash points, for crash tests.
//
// A SIGKILL leaves the kernel's page cache alone, so a test that kills the
// process cannot tell whether the engine synced what it relies on. The
// power-loss mode can. While it is armed, the platform layer records every
// change the process makes to files and directories that is not durable yet,
// and at a chosen moment, the cut, it undoes what a power failure may lose
// and ends the process. The test then opens the database again (normally in
// the parent of the process that was cut) and checks what survived.
//
// The model
//
//  - Arming takes the file system as it is as durable.
//  - File data. A write or a truncation makes a file dirty; a full sync of
//    any descriptor of the file makes its whole content and length durable.
//    At the cut each dirty file gets back its durable content:
//      * the bytes past its synced length are cut off, torn at a random byte:
//        half the time the file ends at exactly its synced length, otherwise
//        a random-length prefix of the unsynced bytes stays (maybe all);
//      * bytes overwritten inside the synced region get their synced content
//        back, except that one overwrite in four is torn: a random-length
//        first part of the new bytes stays;
//      * a truncation below the synced length is undone as a whole.
//  - Directory entries. Creating a file (an open with O_CREAT of a missing
//    name), mkdir, rename, unlink and rmdir change the directories they
//    touch (a rename touches both of its directories). Such a change is
//    durable once every directory it touches was fully synced after it (a
//    full sync of a descriptor opened on the directory). At the cut the
//    changes that are not durable are undone, newest first: a created file
//    or directory disappears (a directory with everything in it), an
//    unlinked file comes back with its content, a renamed file goes back to
//    its old name and the file it replaced comes back. An undone change
//    taints the directories it touches: every later change in them is
//    undone too, durable or not, so that the undoing stays consistent. In
//    one cut of three the file system is taken to have committed a random
//    prefix of those changes in order, as a journaling file system may, and
//    that prefix stays.
//  - The moment. The cut comes before the nth full sync since arming
//    (`cut_at_sync`), at the nth pass of a named crash point
//    (`cut_at_step`), or when the test calls `PowerLoss::cut`. It takes the
//    tracking lock and never releases it, undoes what is lost, calls the
//    plan's `on_cut` and ends the process with `_exit(exit_code)`. Every call
//    that changes a file or a directory, and every full sync, holds the same
//    lock from its bookkeeping to the end of its system call, so nothing the
//    process does reaches the disk after the cut began, whichever thread
//    does it.
//  - While armed, a full sync reaches the model only, not the disk: what
//    survives is the model's decision, and tests run faster.
//  - Random choices come from the plan's seed: the same seed and the same
//    sequence of calls give the same cut.
//
// Limits
//
//  - Only calls made through this layer are seen. The engine makes no other
//    file-system calls and maps files read-only.
//  - Files and directories are known by device and inode, so renames do not
//    lose track of a file's data. Directory changes are undone through the
//    paths the caller passed, moved along by the later renames of a
//    directory above them that the cut keeps (a staging directory renamed
//    into place: the changes inside it that are lost are undone under its
//    new name). Paths must be spelt the same way throughout (no "..", no
//    second name for a directory).
//  - Unlinked and replaced files are kept under `stash_dir` as hard links, so
//    it must be on the file system of the database and outside every
//    directory the engine lists.
//  - Torn data is torn at byte granularity and holds old or new bytes, never
//    garbage or zeros; the order in which a file system writes back the data
//    of different files, or data before metadata, is not modelled beyond the
//    rules above.
//  - Arm it in a process of its own (a forked child that runs the workload):
//    the cut ends that process. Forking while armed is not supported.
//
// Crash points
//
// `crash_point(name)` marks a named step of the engine ("checkpoint.after_
// manifest_rename"). When no test hook is armed it costs one relaxed atomic
// load. Otherwise it counts the pass; cuts the power when the armed plan
// names the step and the pass; and kills the process with SIGKILL when
// `CrashPoints::kill_at` names them, for crash tests that stop at a step
// without the power-loss mode.
#ifndef VORLAKDB_PLATFORM_POWER_LOSS_H_
#define VORLAKDB_PLATFORM_POWER_LOSS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hooks.h"

namespace vorlakdb::platform {

// What `on_cut` learns.
struct CutInfo {
  // Full syncs seen since arming (the one the cut came before not counted).
  uint64_t syncs = 0;
  // "sync <n>", "step <name> pass <n>", or the text given to `cut`.
  std::string reason;
};

struct PowerLossPlan {
  // Cut before the nth full sync (file or directory) since arming; 0: never.
  uint64_t cut_at_sync = 0;
  // Cut at pass `cut_at_step_pass` of the crash point of this name; empty:
  // never.
  std::string cut_at_step;
  uint64_t cut_at_step_pass = 1;
  // Drives every random choice of the cut.
  uint64_t seed = 0;
  // False: the cut loses everything that is not durable (no torn tail or
  // overwrite stays, no prefix of the directory changes), for tests that
  // need the worst case every time.
  bool tear = true;
  // An existing directory on the database's file system, outside it.
  std::string stash_dir;
  // The exit status of the process after the cut.
  int exit_code = 86;
  // Called after the files were rolled back, before the exit, with the
  // tracking lock held (it must not touch files through this layer).
  void (*on_cut)(const CutInfo& info, void* context) = nullptr;
  void* on_cut_context = nullptr;
};

// Not instantiable; process-wide state.
class PowerLoss {
 public:
  PowerLoss() = delete;

  // Starts tracking with `plan`; what is on disk now counts as durable.
  static void arm(PowerLossPlan plan);
  // Stops tracking and forgets what was recorded; files stay as they are.
  static void disarm();
  static bool armed();
  // Full syncs seen since arming.
  static uint64_t syncs();
  // Cuts the power now (see the top of this file). Aborts when not armed.
  [[noreturn]] static void cut(std::string_view reason);
  // Rolls the files back as the cut would, then disarms, without ending the
  // process: for single-threaded tests of the model itself.
  static void roll_back_and_disarm();
};

// Not instantiable; process-wide state.
class CrashPoints {
 public:
  CrashPoints() = delete;

  // SIGKILL at pass `pass` of crash point `name`, counted from now.
  static void kill_at(std::string_view name, uint64_t pass = 1);
  // Forgets the kill and every pass count.
  static void reset();
  // Passes of crash point `name` while a test hook was armed.
  static uint64_t passes(std::string_view name);
};

void crash_point_slow(std::string_view name);

inline void crash_point(std::string_view name) {
  if (hooks::armed_bits() != 0) [[unlikely]] crash_point_slow(name);
}

}  // namespace vorlakdb::platform

#endif  // VORLAKDB_PLATFORM_POWER_LOSS_H_
