// The power-loss model and crash points; see power_loss.h for the model.
//
// What is recorded, under the tracking lock:
//  - per dirty regular file (by device and inode): a descriptor of our own
//    (read-write, opened through /proc/self/fd so that it shares no lock or
//    offset with the engine's), its synced length, and the bytes each write
//    or truncation changed inside the synced region, as they were before it;
//    the record goes when the file is synced;
//  - the directory changes in order, each with a sequence number and the
//    directories it touches, and per directory the sequence number of its
//    last sync; changes that are durable leave the front of the list.
// The cut rolls every dirty file back, then undoes the lost directory
// changes newest first, using only plain system calls.
#include "platform/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace vorlakdb::platform {

namespace {

// Identifies a file or directory by device and inode, so a rename does not lose it; the defaulted
// comparison orders it for the std::map and std::set keys below.
struct Key {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const Key&) const = default;
};

Key key_of(const struct stat& st) { return Key{st.st_dev, st.st_ino}; }

// Reports `what`, with the errno text when `err` is nonzero, and aborts, so no caller has to
// handle a failure of the model.
[[noreturn]] void fatal(const std::string& what, int err = 0) {
  std::string text = "power-loss mode: " + what;
  if (err != 0) text += ": " + std::string(std::strerror(err));
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Bytes of a file region as they were before a change.
struct Undo {
  uint64_t offset = 0;
  std::string old;
  // Marks the bytes a truncation removed; roll_back_file never leaves such an undo partly torn.
  bool truncation = false;
};

struct DirtyFile {
  // Our own descriptor for the file, closed when the file is synced or the tracker is cleared.
  int fd = -1;
  // The length when the record was made, that is, the length at arming or at the last sync.
  uint64_t synced_len = 0;
  // In the order of the changes; replayed newest first, so the oldest saved bytes, the synced
  // ones, win.
  std::vector<Undo> undo;
};

enum class Change : uint8_t { Create, Mkdir, Rename, Unlink, Rmdir };

struct DirChange {
  Change kind = Change::Create;
  std::string path;   // the name made or removed; a rename's source
  std::string to;     // a rename's target
  std::string stash;  // the file the rename replaced or the unlink removed
  // The directories whose later syncs make the change durable.
  std::vector<Key> dirs;
  std::optional<Key> made;  // the directory a mkdir made
  bool moves_dir = false;   // a rename of a directory
  // Drawn from the same counter as directory syncs, so a sync with a larger number came after the
  // change.
  uint64_t seq = 0;
};

struct Tracker {
  std::mutex mu;
  // Every other member is guarded by `mu`.
  bool armed = false;
  PowerLossPlan plan;
  std::mt19937_64 rng;
  uint64_t syncs = 0;
  // Passes of `plan.cut_at_step` since arming, unlike `passes`, which counts from the last reset.
  uint64_t step_passes = 0;
  uint64_t seq = 0;
  // Names the stash links; clear does not reset it, so names do not repeat within the process.
  uint64_t stashed = 0;
  std::map<Key, DirtyFile> files;
  std::map<Key, uint64_t> dir_synced_at;
  std::deque<DirChange> changes;
  // Crash points.
  std::map<std::string, uint64_t, std::less<>> passes;
  std::string kill_name;
  uint64_t kill_pass = 0;
};

// Never destroyed: a cut ends the process with the lock held.
Tracker& tracker() {
  // Leaked on purpose so no static destructor runs while a cut holds the lock.
  static Tracker* const t = new Tracker;
  return *t;
}

uint64_t uniform(Tracker& t, uint64_t lo, uint64_t hi) {
  // Inclusive bounds; when hi <= lo it returns lo. Example: lo 0, hi 3 gives rng() % 4.
  return hi <= lo ? lo : lo + t.rng() % (hi - lo + 1);
}

std::string parent_of(const std::string& path) {
  // Trailing slashes are skipped first. Examples: "a/b/" gives "a", "/x" gives "/", "file" gives
  // ".".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Key dir_key(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fatal("cannot stat directory " + dir, errno);
  return key_of(st);
}

// Loops over short reads and EINTR; end of file is fatal, because the caller read only bytes that
// exist.
void pread_exact(int fd, char* buf, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("cannot read back a file", n < 0 ? errno : 0);
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Loops over short writes and EINTR; a zero-byte write is fatal so the loop cannot spin.
void pwrite_exact(int fd, const char* buf, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("cannot restore a file", n < 0 ? errno : 0);
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// The record of the regular file `st` describes, made on first use with
// `reopen` giving our own descriptor.
template <typename Reopen>
DirtyFile& dirty_file(Tracker& t, const struct stat& st, Reopen&& reopen) {
  // The record is made on the first change after arming or after the file's last sync, when the
  // file is still at its durable size, so st_size becomes synced_len.
  auto [it, fresh] = t.files.try_emplace(key_of(st));
  if (fresh) {
    it->second.fd = reopen();
    if (it->second.fd < 0) fatal("cannot open a file for tracking", errno);
    it->second.synced_len = static_cast<uint64_t>(st.st_size);
  }
  return it->second;
}

DirtyFile* dirty_file_of_fd(Tracker& t, int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) fatal("cannot stat a descriptor", errno);
  if (!S_ISREG(st.st_mode)) return nullptr;
  // Reopening through /proc gives a new open file description, with its own offset and locks.
  return &dirty_file(t, st, [fd] {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::open(proc.c_str(), O_RDWR | O_CLOEXEC);
  });
}

// Saves the synced bytes in [from, to) that still exist in a file of
// `cur_len` bytes.
void save(DirtyFile& f, uint64_t from, uint64_t to, uint64_t cur_len, bool truncation) {
  // Only synced bytes need saving: the ftruncate of roll_back_file removes anything past
  // synced_len. Example: synced_len 100, cur_len 120, a write at 90 of 50 bytes gives end 100 and
  // saves [90, 100).
  const uint64_t end = std::min({to, cur_len, f.synced_len});
  if (from >= end) return;
  Undo undo;
  undo.offset = from;
  undo.truncation = truncation;
  undo.old.resize(end - from);
  pread_exact(f.fd, undo.old.data(), undo.old.size(), from);
  f.undo.push_back(std::move(undo));
}

void record(Tracker& t, DirChange change) {
  change.seq = ++t.seq;
  t.changes.push_back(std::move(change));
}

// Strictly after: a sync numbered at or before the change does not cover it.
bool synced_after(const Tracker& t, const Key& dir, uint64_t seq) {
  auto it = t.dir_synced_at.find(dir);
  return it != t.dir_synced_at.end() && it->second > seq;
}

// A rename between two directories needs both synced.
bool durable(const Tracker& t, const DirChange& change) {
  for (const Key& dir : change.dirs) {
    if (!synced_after(t, dir, change.seq)) return false;
  }
  return true;
}

void drop_stash(const std::string& stash) {
  if (!stash.empty()) ::unlink(stash.c_str());
}

// Forgets the durable changes at the front of the list.
void prune(Tracker& t) {
  // Pruning stops at the first change that is not durable: the durable ones behind it are kept,
  // since roll_back_dirs may still find them tainted and undo them.
  while (!t.changes.empty() && durable(t, t.changes.front())) {
    drop_stash(t.changes.front().stash);
    t.changes.pop_front();
  }
}

// Uses lstat, so a symlink to a directory is unlinked, not followed; if the directory cannot be
// opened, rmdir is still tried.
void remove_tree(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string child = path + "/" + entry->d_name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else if (::unlink(child.c_str()) != 0) {
        fatal("cannot remove " + child, errno);
      }
    }
    ::closedir(dir);
  }
  if (::rmdir(path.c_str()) != 0) fatal("cannot remove directory " + path, errno);
}

// First cuts the file to its synced length, or a torn length above it, then replays the undos
// newest first. A file truncated below synced_len is first extended with zeros by ftruncate, and
// the truncation's undo then writes the old bytes over them. Example: synced_len 100, cur 140, odd
// draw: len is 100 plus uniform(0, 40).
void roll_back_file(Tracker& t, DirtyFile& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fatal("cannot stat a tracked file", errno);
  const uint64_t cur = static_cast<uint64_t>(st.st_size);
  uint64_t len = f.synced_len;
  if (t.plan.tear && cur > f.synced_len && t.rng() % 2 == 1) {
    len += uniform(t, 0, cur - f.synced_len);
  }
  if (::ftruncate(f.fd, static_cast<off_t>(len)) != 0) fatal("cannot cut a file back", errno);
  for (auto it = f.undo.rbegin(); it != f.undo.rend(); ++it) {
    size_t keep_new = 0;
    // Keeps the first keep_new bytes of the new data. Example: 8 saved bytes and keep_new 3
    // restore bytes 3 to 7 only.
    if (t.plan.tear && !it->truncation && t.rng() % 4 == 0) keep_new = uniform(t, 0, it->old.size());
    pwrite_exact(f.fd, it->old.data() + keep_new, it->old.size() - keep_new, it->offset + keep_new);
  }
}

// `path` with the directory `from` (a prefix of it) replaced by `to`.
std::string moved_path(const std::string& path, const std::string& from, const std::string& to) {
  // The prefix must end at a '/', so from "a/b" does not move "a/bc"; a path equal to `from` is
  // left as it is. Example: "stage/x", from "stage", to "db/t" gives "db/t/x".
  if (path.size() <= from.size() || path.compare(0, from.size(), from) != 0 || path[from.size()] != '/') {
    return path;
  }
  return to + path.substr(from.size());
}

void undo_change(const DirChange& c) {
  switch (c.kind) {
    case Change::Create:
      if (::unlink(c.path.c_str()) != 0) fatal("cannot undo the creation of " + c.path, errno);
      break;
    case Change::Mkdir:
      remove_tree(c.path);
      break;
    case Change::Rename:
      if (::rename(c.to.c_str(), c.path.c_str()) != 0) {
        fatal("cannot undo the rename of " + c.path + " to " + c.to, errno);
      }
      // An empty stash means the target held no regular file before the rename, so nothing comes
      // back.
      if (!c.stash.empty() && ::link(c.stash.c_str(), c.to.c_str()) != 0) {
        fatal("cannot bring back " + c.to, errno);
      }
      break;
    case Change::Unlink:
      if (!c.stash.empty() && ::link(c.stash.c_str(), c.path.c_str()) != 0) {
        fatal("cannot bring back " + c.path, errno);
      }
      break;
    case Change::Rmdir:
      // Brings back an empty directory; its contents were undone, newest first, before this.
      if (::mkdir(c.path.c_str(), 0777) != 0) fatal("cannot bring back directory " + c.path, errno);
      break;
  }
}

// Marks as lost each change not yet durable or touching a tainted directory, and lets each lost
// change taint its directories and the one it made. Example: a mkdir of D/S lost because D was
// never synced taints S, so a later create in S is lost even though S was synced after it.
void roll_back_dirs(Tracker& t) {
  const size_t n = t.changes.size();
  std::vector<char> lost(n, 0);
  std::set<Key> tainted;
  uint64_t lost_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const DirChange& c = t.changes[i];
    bool is_lost = false;
    for (const Key& dir : c.dirs) {
      is_lost = is_lost || !synced_after(t, dir, c.seq) || tainted.count(dir) != 0;
    }
    if (!is_lost) continue;
    lost[i] = 1;
    ++lost_count;
    tainted.insert(c.dirs.begin(), c.dirs.end());
    if (c.made) tainted.insert(*c.made);
  }
  // A journaling file system may have committed a prefix of them.
  uint64_t kept = t.plan.tear && t.rng() % 3 == 0 ? uniform(t, 0, lost_count) : 0;
  for (size_t i = 0; i < n && kept > 0; ++i) {
    if (lost[i]) {
      lost[i] = 0;
      --kept;
    }
  }
  // Undone newest first. A lost change made under a directory that a kept
  // rename moved later is undone where the directory is now.
  for (size_t i = n; i-- > 0;) {
    if (!lost[i]) continue;
    // A copy, so the adjusted paths leave the recorded change as it was.
    DirChange c = t.changes[i];
    for (size_t j = i + 1; j < n; ++j) {
      const DirChange& later = t.changes[j];
      if (lost[j] || !later.moves_dir) continue;
      c.path = moved_path(c.path, later.path, later.to);
      if (!c.to.empty()) c.to = moved_path(c.to, later.path, later.to);
    }
    undo_change(c);
  }
}

// Forgets everything recorded (files stay as they are).
void clear(Tracker& t) {
  // Closes our descriptors and removes the stash links; the files themselves, `stashed`, the plan
  // and the crash-point counts stay.
  for (auto& [key, f] : t.files) ::close(f.fd);
  t.files.clear();
  for (const DirChange& c : t.changes) drop_stash(c.stash);
  t.changes.clear();
  t.dir_synced_at.clear();
  t.syncs = 0;
  t.step_passes = 0;
  t.seq = 0;
}

void roll_back(Tracker& t) {
  for (auto& [key, f] : t.files) roll_back_file(t, f);
  roll_back_dirs(t);
  clear(t);
}

[[noreturn]] void cut_locked(Tracker& t, std::string reason) {
  // Taken before roll_back, whose clear resets `syncs`.
  CutInfo info{t.syncs, std::move(reason)};
  roll_back(t);
  if (t.plan.on_cut != nullptr) t.plan.on_cut(info, t.plan.on_cut_context);
  ::_exit(t.plan.exit_code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tracking, called by the wrappers of fs.cpp with the lock held

namespace hooks {

// Checks `armed` under the lock; when disarmed, it returns the lock already released, so the
// caller holds nothing.
std::unique_lock<std::mutex> lock_tracking() {
  Tracker& t = tracker();
  std::unique_lock<std::mutex> lock(t.mu);
  if (!t.armed) lock.unlock();
  return lock;
}

void track_write(int fd, int64_t offset, size_t len) {
  Tracker& t = tracker();
  struct stat st {};
  DirtyFile* f = dirty_file_of_fd(t, fd, st);
  if (f == nullptr) return;
  uint64_t at = 0;
  // kAtFilePosition means the write goes at the descriptor's position, which O_APPEND overrides
  // with the end of the file.
  if (offset != kAtFilePosition) {
    at = static_cast<uint64_t>(offset);
  } else if ((::fcntl(fd, F_GETFL) & O_APPEND) != 0) {
    at = static_cast<uint64_t>(st.st_size);
  } else {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) fatal("cannot read a file position", errno);
    at = static_cast<uint64_t>(pos);
  }
  // Called before the write, so the saved bytes are the ones it will overwrite.
  save(*f, at, at + len, static_cast<uint64_t>(st.st_size), false);
}

void track_truncate(int fd, uint64_t len) {
  Tracker& t = tracker();
  struct stat st {};
  DirtyFile* f = dirty_file_of_fd(t, fd, st);
  if (f == nullptr) return;
  // Saves [len, min(current size, synced_len)), the synced bytes that the truncation will remove.
  save(*f, len, UINT64_MAX, static_cast<uint64_t>(st.st_size), true);
}

// Returns whether `path` existed, for track_open_after. An O_TRUNC open for writing of a regular
// file saves its whole synced content first.
bool track_open_before(const std::string& path, int flags) {
  Tracker& t = tracker();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && S_ISREG(st.st_mode)) {
    DirtyFile& f = dirty_file(t, st, [&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
    save(f, 0, UINT64_MAX, static_cast<uint64_t>(st.st_size), true);
  }
  return true;
}

void track_open_after(const std::string& path, int flags, bool existed) {
  // Only an O_CREAT open of a missing name adds a directory entry.
  if ((flags & O_CREAT) == 0 || existed) return;
  DirChange c;
  c.kind = Change::Create;
  c.path = path;
  c.dirs = {dir_key(parent_of(path))};
  record(tracker(), std::move(c));
}

void track_sync(int fd) {
  Tracker& t = tracker();
  const uint64_t n = t.syncs + 1;
  // Checked before counting: cut_at_sync 3 cuts during the third sync and reports 2 syncs.
  if (n == t.plan.cut_at_sync) cut_locked(t, "sync " + std::to_string(n));
  t.syncs = n;
  struct stat st {};
  if (::fstat(fd, &st) != 0) fatal("cannot stat a descriptor", errno);
  if (S_ISDIR(st.st_mode)) {
    // A fresh number, later than every change recorded so far, so they may now be durable.
    t.dir_synced_at[key_of(st)] = ++t.seq;
    prune(t);
  } else if (auto it = t.files.find(key_of(st)); it != t.files.end()) {
    ::close(it->second.fd);
    // A file sync makes the data durable, not its directory entry.
    t.files.erase(it);
  }
}

std::string track_stash(const std::string& path) {
  Tracker& t = tracker();
  struct stat st {};
  // Missing or not a regular file: returns no stash, and there is nothing to bring back.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Hard-links the file under a new number, keeping its inode and content alive after it is
  // unlinked or replaced.
  std::string stash = t.plan.stash_dir + "/" + std::to_string(++t.stashed);
  if (::link(path.c_str(), stash.c_str()) != 0) fatal("cannot keep " + path + " as " + stash, errno);
  return stash;
}

void track_rename_after(const std::string& from, const std::string& to, const std::string& stash,
                        bool succeeded) {
  if (!succeeded) {
    // The rename did not happen, so the link kept for the replaced file is not needed.
    drop_stash(stash);
    return;
  }
  DirChange c;
  c.kind = Change::Rename;
  c.path = from;
  c.to = to;
  c.stash = stash;
  c.dirs = {dir_key(parent_of(from))};
  const Key target_dir = dir_key(parent_of(to));
  // Listed once when source and target share a directory.
  if (target_dir != c.dirs.front()) c.dirs.push_back(target_dir);
  struct stat st {};
  // Checked at the new name, since the rename already happened.
  c.moves_dir = ::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  record(tracker(), std::move(c));
}

void track_unlink_after(const std::string& path, const std::string& stash, bool succeeded) {
  if (!succeeded) {
    drop_stash(stash);
    return;
  }
  DirChange c;
  c.kind = Change::Unlink;
  c.path = path;
  c.stash = stash;
  c.dirs = {dir_key(parent_of(path))};
  record(tracker(), std::move(c));
}

void track_mkdir_after(const std::string& path) {
  DirChange c;
  c.kind = Change::Mkdir;
  c.path = path;
  c.dirs = {dir_key(parent_of(path))};
  // The new directory, tainted in roll_back_dirs when this mkdir is lost.
  c.made = dir_key(path);
  record(tracker(), std::move(c));
}

void track_rmdir_after(const std::string& path) {
  DirChange c;
  c.kind = Change::Rmdir;
  c.path = path;
  c.dirs = {dir_key(parent_of(path))};
  record(tracker(), std::move(c));
}

}  // namespace hooks

// ---------------------------------------------------------------------------
// PowerLoss

void PowerLoss::arm(PowerLossPlan plan) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.armed) fatal("armed twice");
  struct stat st {};
  // The stash directory is checked before anything is recorded, because every unlink and replacing
  // rename needs it.
  if (plan.stash_dir.empty() || ::stat(plan.stash_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fatal("the stash directory \"" + plan.stash_dir + "\" is not a directory");
  }
  // Drops what an earlier arming left behind before the new plan and seed take effect.
  clear(t);
  t.rng.seed(plan.seed);
  t.plan = std::move(plan);
  t.armed = true;
  // Makes the fs.cpp wrappers and crash_point take their tracking paths.
  hooks::set_bit(hooks::kPowerLossBit, true);
}

void PowerLoss::disarm() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  clear(t);
  t.armed = false;
  hooks::set_bit(hooks::kPowerLossBit, false);
}

bool PowerLoss::armed() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.armed;
}

uint64_t PowerLoss::syncs() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.syncs;
}

void PowerLoss::cut(std::string_view reason) {
  Tracker& t = tracker();
  // A raw lock, never unlocked, so every thread that reaches the tracking lock waits until the
  // process ends.
  t.mu.lock();  // never released: the process ends
  if (!t.armed) fatal("cut while not armed");
  cut_locked(t, std::string(reason));
}

void PowerLoss::roll_back_and_disarm() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.armed) fatal("rolled back while not armed");
  // roll_back ends with clear, so the record is gone before disarming.
  roll_back(t);
  t.armed = false;
  hooks::set_bit(hooks::kPowerLossBit, false);
}

// ---------------------------------------------------------------------------
// Crash points

void CrashPoints::kill_at(std::string_view name, uint64_t pass) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.passes.find(name);
  t.kill_name = std::string(name);
  // Counted from the current count. Example: 4 passes so far and pass 2 kill at the 6th pass.
  t.kill_pass = (it == t.passes.end() ? 0 : it->second) + pass;
  hooks::set_bit(hooks::kCrashPointBit, true);
}

void CrashPoints::reset() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  t.kill_name.clear();
  t.kill_pass = 0;
  t.passes.clear();
  hooks::set_bit(hooks::kCrashPointBit, false);
}

uint64_t CrashPoints::passes(std::string_view name) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.passes.find(name);
  return it == t.passes.end() ? 0 : it->second;
}

void crash_point_slow(std::string_view name) {
  Tracker& t = tracker();
  std::unique_lock<std::mutex> lock(t.mu);
  auto it = t.passes.find(name);
  // Passes are counted whenever any hook bit is set, armed power-loss or not.
  if (it == t.passes.end()) it = t.passes.emplace(std::string(name), 0).first;
  const uint64_t pass = ++it->second;
  if (t.armed && !t.plan.cut_at_step.empty() && t.plan.cut_at_step == name &&
      ++t.step_passes == t.plan.cut_at_step_pass) {
    // Releases ownership without unlocking, so the mutex stays held.
    lock.release();  // never unlocked: the cut ends the process
    cut_locked(t, "step " + std::string(name) + " pass " + std::to_string(t.step_passes));
  }
  if (!t.kill_name.empty() && t.kill_name == name && pass == t.kill_pass) {
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be caught; waiting here keeps the thread from going on until the signal
    // arrives.
    for (;;) ::pause();
  }
}

}  // namespace vorlakdb::platform
