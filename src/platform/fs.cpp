/*
 * These are the POSIX file, directory, mapping and lock calls used by the engine, each passing
 * through `CallHooks`. A hook can fail a call before it reaches the OS, cap how many bytes one
 * write passes, or route a disk-changing call through power-loss tracking. Faults come from two
 * plans. Per-operation slots are armed by call count and fail the nth call, or every call from the
 * nth on, or limit write sizes from a given call on. The site mode fails only the first call from
 * a call site not yet failed, keyed by the wrapper's return address and optionally its callers.
 * Wrappers return 0 or an error code and never throw.
 */
#include "platform/fs.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "platform/hooks.h"

namespace vorlakdb::platform {

namespace {

constexpr size_t kOpCount = static_cast<size_t>(Op::kCount);
// A write cap of this value means writes are not split.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Call numbers are absolute counts of `check_faults` calls for the operation since the last reset;
// `fail_at` and `limit_from` hold such a number, with 0 meaning unarmed.
struct FaultSlot {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> fail_at{0};  // 0 = not armed
  std::atomic<int> err{0};
  std::atomic<bool> sticky{false};
  std::atomic<uint64_t> limit_from{0};  // 0 = not armed
  std::atomic<size_t> limit_bytes{kNoLimit};
};

FaultSlot g_slots[kOpCount];

// The target is relative to the current count: with 5 calls made and n = 2, call 7 fails, which is
// the second call from now. With n = 0 and calls already made, the target is already past, so a
// non-sticky slot never fires and a sticky one fails every later call. The slot is filled before
// the bit is set with release.
void arm(Op op, uint64_t n, int err, bool sticky) {
  FaultSlot& slot = g_slots[static_cast<size_t>(op)];
  slot.err.store(err, std::memory_order_relaxed);
  slot.sticky.store(sticky, std::memory_order_relaxed);
  slot.fail_at.store(slot.calls.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  hooks::set_bit(hooks::kFaultBit, true);
}

// The site mode. Its state is read and changed under `mu`; `armed` lets the
// slow path of a call skip the lock when only other plans are armed.
struct SiteMode {
  // `seen` keeps sites in first-seen order, while `seen_set` only removes duplicates. `failed` is
  // the single site failed since the last arming. `failed_set` survives re-arming, so each arming
  // fails a site not failed before.
  std::mutex mu;
  std::atomic<bool> armed{false};
  int err = 0;
  int depth = 1;
  std::optional<CallSite> failed;
  std::set<CallSite> seen_set;
  std::vector<CallSite> seen;
  std::set<CallSite> failed_set;
};

// Never destroyed: background threads may make calls while the process exits.
SiteMode& site_mode() {
  // Allocated once and deliberately leaked.
  static SiteMode* const mode = new SiteMode;
  return *mode;
}

// Returns the errno this call fails with under the site mode, or 0.
int check_site(Op op, const void* site) {
  SiteMode& mode = site_mode();
  if (!mode.armed.load(std::memory_order_relaxed)) return 0;
  CallSite key{op, reinterpret_cast<uintptr_t>(site), {}};
  std::lock_guard<std::mutex> lock(mode.mu);
  // `armed` is checked again under the lock, since a reset may have cleared it after the unlocked
  // check.
  if (!mode.armed.load(std::memory_order_relaxed)) return 0;
  // The frame equal to `site` is searched for, and the next depth-1 frames become the callers.
  // When the site is not among the 32 frames, no callers are recorded.
  if (mode.depth > 1) {
    // The callers are the frames above the wrapper's return address.
    void* frames[32];
    const int n = ::backtrace(frames, 32);
    int at = 0;
    while (at < n && frames[at] != site) ++at;
    for (int i = 0; i + 1 < mode.depth && at + 1 + i < n; ++i) {
      key.callers[i] = reinterpret_cast<uintptr_t>(frames[at + 1 + i]);
    }
  }
  // Every call records its key, but only the first key not already in `failed_set` fails, and only
  // once per arming.
  if (mode.seen_set.insert(key).second) mode.seen.push_back(key);
  if (mode.failed.has_value() || !mode.failed_set.insert(key).second) return 0;
  mode.failed = key;
  return mode.err;
}

template <typename F>
int retry_eintr(F&& call) {
  // `errno` is read right after the failing call. EINTR repeats the call; any non-negative result
  // counts as success.
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

namespace hooks {

std::atomic<unsigned> g_bits{0};

void set_bit(unsigned bit, bool on) {
  if (on) {
    // Release stores pair with the acquire load in `check_faults`, so the slots and site mode
    // armed before the bit is set are visible.
    g_bits.fetch_or(bit, std::memory_order_release);
  } else {
    g_bits.fetch_and(~bit, std::memory_order_release);
  }
}

FaultVerdict check_faults(Op op, const void* site) {
  FaultVerdict verdict;
  // Pairs with the release in set_bit, so the slot armed before the bit was
  // set is seen here. An acquire load of the bits rather than a fence:
  // ThreadSanitizer understands the load and refuses to build the fence.
  (void)g_bits.load(std::memory_order_acquire);
  FaultSlot& slot = g_slots[static_cast<size_t>(op)];
  // The count grows on every checked call, armed or not. With `fail_at` = 7, call 7 fails, and
  // when sticky so does every call after it.
  const uint64_t n = slot.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t at = slot.fail_at.load(std::memory_order_relaxed);
  if (at != 0 && (n == at || (n > at && slot.sticky.load(std::memory_order_relaxed)))) {
    verdict.err = slot.err.load(std::memory_order_relaxed);
  }
  // The site mode is consulted on every call; an error from the slot takes precedence over one
  // from the site.
  if (const int err = check_site(op, site); err != 0 && verdict.err == 0) verdict.err = err;
  const uint64_t limit_from = slot.limit_from.load(std::memory_order_relaxed);
  // The write cap applies to every call from `limit_from` on, and it is not sticky-gated.
  if (limit_from != 0 && n >= limit_from) {
    verdict.write_cap = slot.limit_bytes.load(std::memory_order_relaxed);
  }
  return verdict;
}

void CallHooks::slow(Op op, bool changes_disk, const void* site, unsigned bits) {
  if ((bits & kFaultBit) != 0) {
    verdict_ = check_faults(op, site);
    // Power-loss tracking is taken only for calls that will reach the OS and change the disk.
    if (verdict_.err != 0) return;  // fails without reaching the OS
  }
  if ((bits & kPowerLossBit) != 0 && changes_disk) tracking_ = lock_tracking();
}

}  // namespace hooks

using hooks::CallHooks;

void FaultInjector::fail_nth(Op op, uint64_t n, int err) { arm(op, n, err, false); }
void FaultInjector::fail_from(Op op, uint64_t n, int err) { arm(op, n, err, true); }

void FaultInjector::limit_writes(Op op, uint64_t n, size_t max_bytes) {
  FaultSlot& slot = g_slots[static_cast<size_t>(op)];
  slot.limit_bytes.store(max_bytes, std::memory_order_relaxed);
  slot.limit_from.store(slot.calls.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  hooks::set_bit(hooks::kFaultBit, true);
}

// The depth is clamped to [1, 1 + kMaxSiteCallers]. Clearing `failed` and `seen` while keeping
// `failed_set` lets repeated armings move on to new sites.
void FaultInjector::fail_new_site(int err, int depth) {
  SiteMode& mode = site_mode();
  {
    std::lock_guard<std::mutex> lock(mode.mu);
    mode.err = err;
    mode.depth = std::clamp(depth, 1, 1 + kMaxSiteCallers);
    mode.failed.reset();
    mode.seen_set.clear();
    mode.seen.clear();
    mode.armed.store(true, std::memory_order_relaxed);
  }
  hooks::set_bit(hooks::kFaultBit, true);
}

std::vector<CallSite> FaultInjector::sites_seen() {
  SiteMode& mode = site_mode();
  std::lock_guard<std::mutex> lock(mode.mu);
  return mode.seen;
}

std::optional<CallSite> FaultInjector::failed_site() {
  SiteMode& mode = site_mode();
  std::lock_guard<std::mutex> lock(mode.mu);
  return mode.failed;
}

// A site added here is never failed until `forget_failed_sites`.
void FaultInjector::add_failed_site(const CallSite& site) {
  SiteMode& mode = site_mode();
  std::lock_guard<std::mutex> lock(mode.mu);
  mode.failed_set.insert(site);
}

std::vector<CallSite> FaultInjector::failed_sites() {
  SiteMode& mode = site_mode();
  std::lock_guard<std::mutex> lock(mode.mu);
  return {mode.failed_set.begin(), mode.failed_set.end()};
}

void FaultInjector::forget_failed_sites() {
  SiteMode& mode = site_mode();
  std::lock_guard<std::mutex> lock(mode.mu);
  mode.failed_set.clear();
}

// The bit is cleared first, then the targets and counts are zeroed. The error codes, sticky flags,
// byte limits and the site records are left as they are, since nothing is armed.
void FaultInjector::reset() {
  hooks::set_bit(hooks::kFaultBit, false);
  for (FaultSlot& slot : g_slots) {
    slot.fail_at.store(0, std::memory_order_relaxed);
    slot.limit_from.store(0, std::memory_order_relaxed);
    slot.calls.store(0, std::memory_order_relaxed);
  }
  site_mode().armed.store(false, std::memory_order_relaxed);
}

uint64_t FaultInjector::calls(Op op) {
  return g_slots[static_cast<size_t>(op)].calls.load(std::memory_order_relaxed);
}

namespace {

int check_at(Op op, const void* site) {
  // The fast path tests the fault bit only, without touching any slot.
  if ((hooks::armed_bits() & hooks::kFaultBit) == 0) return 0;
  return hooks::check_faults(op, site).err;
}

}  // namespace

// Must stay `noinline` so that the return address is the caller of `check`.
__attribute__((noinline)) int FaultInjector::check(Op op) {
  return check_at(op, __builtin_return_address(0));
}

std::string_view op_name(Op op) {
  // The order must match `Op`; the `static_assert` checks only that the count matches. Values out
  // of range give "unknown".
  static constexpr std::string_view kNames[] = {
      "open",  "read",    "pread",   "write",   "pwrite", "writev", "ftruncate",
      "fsync", "rename",  "unlink",  "mkdir",   "rmdir",  "opendir", "readdir",
      "mmap",  "flock",   "stat",    "fstat",   "lseek",
  };
  static_assert(std::size(kNames) == kOpCount);
  const size_t i = static_cast<size_t>(op);
  return i < kOpCount ? kNames[i] : std::string_view("unknown");
}

namespace {

// "symbol+0x12 (object+0x345)", or the bare address.
std::string describe_address(uintptr_t address) {
  char buf[64];
  Dl_info info{};
  // The return address may lie past the end of a function whose last
  // instruction is the call: look up the byte before it.
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address - 1), &info) == 0) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
    return buf;
  }
  std::string out;
  // With a symbol the text is "name+0xoff (object+0xoff)", and without one it is "object+0xoff".
  // The object is reduced to its base name. The symbol offset is taken from the symbol start and
  // the object offset from the object's load base.
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    std::snprintf(buf, sizeof buf, "+0x%llx ",
                  static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    out += buf;
  }
  const char* object = info.dli_fname != nullptr ? std::strrchr(info.dli_fname, '/') : nullptr;
  std::snprintf(buf, sizeof buf, "+0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  out += info.dli_sname != nullptr ? "(" : "";
  out += object != nullptr ? object + 1 : (info.dli_fname != nullptr ? info.dli_fname : "?");
  out += buf;
  out += info.dli_sname != nullptr ? ")" : "";
  return out;
}

}  // namespace

// Gives text such as "open at A < B < C", skipping caller slots left at 0.
std::string CallSite::describe() const {
  std::string out(op_name(op));
  out += " at " + describe_address(address);
  for (uintptr_t caller : callers) {
    if (caller != 0) out += " < " + describe_address(caller);
  }
  return out;
}

// The return address of the wrapper it is used in: the engine's call site.
// Every wrapper below is `noinline`, so that it is a real call.
#define VORLAKDB_CALLER __builtin_return_address(0)
#define VORLAKDB_WRAPPER __attribute__((noinline))

// A wrapper that changes nothing on disk: only the fault plan applies.
#define VORLAKDB_FAULT(op, site)                        \
  do {                                                  \
    CallHooks hooks_(op, /*changes_disk=*/false, site); \
    if (hooks_.injected()) {                            \
      return hooks_.injected();                         \
    }                                                   \
  } while (0)

// Guards against self-assignment and closes the current descriptor before taking the other's.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// A failing `::close` is not reported; -1 marks the object as holding no descriptor.
void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

int open_at(const std::string& path, int flags, mode_t mode, File& out, const void* site) {
  // Only O_CREAT or O_TRUNC count as changing the disk. Whether the path existed is captured
  // before the open, so tracking can tell a creation from an open of an existing file.
  const bool changes_disk = (flags & (O_CREAT | O_TRUNC)) != 0;
  CallHooks hooks(Op::Open, changes_disk, site);
  if (hooks.injected()) return hooks.injected();
  const bool existed = hooks.tracking() && hooks::track_open_before(path, flags);
  int fd;
  // O_CLOEXEC is always added. The descriptor is assigned inside the lambda so a retried call
  // keeps the last result.
  int err = retry_eintr([&] { return fd = ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (err == 0) {
    out = File(fd);
    if (hooks.tracking()) hooks::track_open_after(path, flags, existed);
  }
  return err;
}

int read_some_at(int fd, void* buf, size_t len, size_t& got, const void* site) {
  VORLAKDB_FAULT(Op::Read, site);
  ssize_t n;
  int err = retry_eintr([&] { return n = ::read(fd, buf, len); });
  // On success, `got` of 0 means end of file; on error it is 0 as well.
  got = err == 0 ? static_cast<size_t>(n) : 0;
  return err;
}

int fstat_at(int fd, struct stat& st, const void* site) {
  VORLAKDB_FAULT(Op::Fstat, site);
  return ::fstat(fd, &st) == 0 ? 0 : errno;
}

}  // namespace

VORLAKDB_WRAPPER int open_file(const std::string& path, int flags, mode_t mode, File& out) {
  return open_at(path, flags, mode, out, VORLAKDB_CALLER);
}

VORLAKDB_WRAPPER int open_dir(const std::string& path, File& out) {
  return open_at(path, O_RDONLY | O_DIRECTORY, 0, out, VORLAKDB_CALLER);
}

VORLAKDB_WRAPPER int read_some(int fd, void* buf, size_t len, size_t& got) {
  return read_some_at(fd, buf, len, got, VORLAKDB_CALLER);
}

// Loops over short reads with its own EINTR handling, keeping partial progress. Reaching end of
// file early still returns 0, so callers compare `got` with `len`.
VORLAKDB_WRAPPER int pread_full(int fd, void* buf, size_t len, uint64_t offset, size_t& got) {
  VORLAKDB_FAULT(Op::Pread, VORLAKDB_CALLER);
  got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    ssize_t n = ::pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// The open, fstat and reads are all attributed to this caller's site. `out` is cleared only after
// open and fstat succeed, so those failures leave it untouched, while a failed read leaves it
// partly filled. The size only sizes the reservation, and reading goes on until a read returns 0.
VORLAKDB_WRAPPER int read_file(const std::string& path, std::string& out) {
  const void* site = VORLAKDB_CALLER;
  File file;
  if (int err = open_at(path, O_RDONLY, 0, file, site)) return err;
  struct stat st;
  if (int err = fstat_at(file.fd(), st, site)) return err;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    size_t got;
    if (int err = read_some_at(file.fd(), buf, sizeof buf, got, site)) return err;
    if (got == 0) return 0;
    out.append(buf, got);
  }
}

VORLAKDB_WRAPPER int write_all(int fd, const void* buf, size_t len) {
  CallHooks hooks(Op::Write, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  // The whole length is reported to tracking before any bytes are written.
  if (hooks.tracking()) hooks::track_write(fd, hooks::kAtFilePosition, len);
  const size_t cap = hooks.write_cap();
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // Each call passes at most `cap` bytes. A cap of 0 makes `n` 0 and returns kWriteZero without
    // calling the OS.
    const size_t chunk = std::min(len, cap);
    ssize_t n = chunk == 0 ? 0 : ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

VORLAKDB_WRAPPER int pwrite_all(int fd, const void* buf, size_t len, uint64_t offset) {
  CallHooks hooks(Op::Pwrite, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  if (hooks.tracking()) hooks::track_write(fd, static_cast<int64_t>(offset), len);
  const size_t cap = hooks.write_cap();
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const size_t chunk = std::min(len, cap);
    ssize_t n = chunk == 0 ? 0 : ::pwrite(fd, p, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    p += n;
    // The offset advances with each partial write, so later chunks land after the earlier ones.
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// The caller's array is modified: leading entries are skipped and a partly written entry has its
// base and length adjusted. Without a cap, at most IOV_MAX entries are passed per call.
VORLAKDB_WRAPPER int writev_all(int fd, struct iovec* iov, int iovcnt) {
  CallHooks hooks(Op::Writev, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  if (hooks.tracking()) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    hooks::track_write(fd, hooks::kAtFilePosition, total);
  }
  const size_t cap = hooks.write_cap();
  // Empty entries at the front would make a successful writev report 0.
  auto skip_empty = [&] {
    while (iovcnt > 0 && iov->iov_len == 0) {
      ++iov;
      --iovcnt;
    }
  };
  skip_empty();
  while (iovcnt > 0) {
    ssize_t n;
    if (cap == kNoLimit) {
      n = ::writev(fd, iov, iovcnt > IOV_MAX ? IOV_MAX : iovcnt);
    } else {
      // A limited call passes part of the first entry only.
      const size_t chunk = std::min(iov->iov_len, cap);
      n = chunk == 0 ? 0 : ::write(fd, iov->iov_base, chunk);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    size_t done = static_cast<size_t>(n);
    // Whole entries covered by `n` are dropped, and any remaining bytes shift the first entry
    // left.
    while (iovcnt > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
    skip_empty();
  }
  return 0;
}

VORLAKDB_WRAPPER int truncate_fd(int fd, uint64_t len) {
  CallHooks hooks(Op::Ftruncate, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  if (hooks.tracking()) hooks::track_truncate(fd, len);
  return retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(len)); });
}

VORLAKDB_WRAPPER int full_sync(int fd) {
  CallHooks hooks(Op::Fsync, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  // While tracking, the power-loss model records the sync and returns success without syncing the
  // real disk.
  if (hooks.tracking()) {
    // The model decides what a sync makes durable; the disk is not asked.
    hooks::track_sync(fd);
    return 0;
  }
#ifdef F_FULLFSYNC
  // Uses F_FULLFSYNC where the platform defines it, otherwise fsync; neither is retried on EINTR.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
  if (::fsync(fd) == 0) return 0;
#endif
  return errno;
}

VORLAKDB_WRAPPER int rename_path(const std::string& from, const std::string& to) {
  CallHooks hooks(Op::Rename, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  // The target's content is stashed before the rename, so the model can restore what a replacing
  // rename overwrote.
  const std::string stash = hooks.tracking() ? hooks::track_stash(to) : std::string();
  const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (hooks.tracking()) hooks::track_rename_after(from, to, stash, err == 0);
  return err;
}

VORLAKDB_WRAPPER int rename_path_no_replace(const std::string& from, const std::string& to) {
  CallHooks hooks(Op::Rename, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  const std::string stash = hooks.tracking() ? hooks::track_stash(to) : std::string();
#if defined(RENAME_NOREPLACE)
  int err = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
  int err = EINVAL;
#endif
  // Without the exclusive rename, any successful lstat of the target gives EEXIST and any lstat
  // failure counts as absent. The test and the rename are two separate calls.
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the exclusive rename: test, then rename.
    struct stat st;
    err = ::lstat(to.c_str(), &st) == 0 ? EEXIST : 0;
    if (err == 0) err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (hooks.tracking()) hooks::track_rename_after(from, to, stash, err == 0);
  return err;
}

VORLAKDB_WRAPPER int unlink_path(const std::string& path) {
  CallHooks hooks(Op::Unlink, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  // The stash lets the tracking model put the file back after an unlink that was not made durable.
  const std::string stash = hooks.tracking() ? hooks::track_stash(path) : std::string();
  const int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (hooks.tracking()) hooks::track_unlink_after(path, stash, err == 0);
  return err;
}

VORLAKDB_WRAPPER int mkdir_path(const std::string& path, mode_t mode) {
  CallHooks hooks(Op::Mkdir, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  const int err = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  // Tracking records only directories actually created.
  if (hooks.tracking() && err == 0) hooks::track_mkdir_after(path);
  return err;
}

VORLAKDB_WRAPPER int rmdir_path(const std::string& path) {
  CallHooks hooks(Op::Rmdir, true, VORLAKDB_CALLER);
  if (hooks.injected()) return hooks.injected();
  const int err = ::rmdir(path.c_str()) == 0 ? 0 : errno;
  if (hooks.tracking() && err == 0) hooks::track_rmdir_after(path);
  return err;
}

VORLAKDB_WRAPPER int list_dir(const std::string& path, std::vector<std::string>& names) {
  const void* site = VORLAKDB_CALLER;
  // The fault check at Opendir covers the open. `names` is cleared only after opendir succeeds.
  // Each Readdir step has its own fault check at the same site, and a failure there leaves the
  // names read so far.
  VORLAKDB_FAULT(Op::Opendir, site);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  names.clear();
  int err = 0;
  for (;;) {
    if ((err = check_at(Op::Readdir, site)) != 0) break;
    // `errno` is zeroed so a null return can be told apart: end of directory leaves it at 0, an
    // error sets it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return err;
}

VORLAKDB_WRAPPER int stat_path(const std::string& path, struct stat& st) {
  // `stat` and `lstat` share Op::Stat, so one slot counts and fails both.
  VORLAKDB_FAULT(Op::Stat, VORLAKDB_CALLER);
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

VORLAKDB_WRAPPER int lstat_path(const std::string& path, struct stat& st) {
  VORLAKDB_FAULT(Op::Stat, VORLAKDB_CALLER);
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

VORLAKDB_WRAPPER int fstat_fd(int fd, struct stat& st) { return fstat_at(fd, st, VORLAKDB_CALLER); }

VORLAKDB_WRAPPER int seek(int fd, int64_t offset, int whence, uint64_t& pos) {
  VORLAKDB_FAULT(Op::Lseek, VORLAKDB_CALLER);
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) return errno;
  pos = static_cast<uint64_t>(r);
  return 0;
}

// Maps `len` bytes from offset 0, read-only and shared; a length of 0 makes mmap fail.
VORLAKDB_WRAPPER int map_readonly(int fd, size_t len, const void*& addr) {
  VORLAKDB_FAULT(Op::Mmap, VORLAKDB_CALLER);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  addr = p;
  return 0;
}

// A null address is a no-op, and the result of munmap is ignored.
void unmap(const void* addr, size_t len) {
  if (addr != nullptr) ::munmap(const_cast<void*>(addr), len);
}

void advise(const void* addr, size_t len, int advice) {
  if (addr != nullptr) ::posix_madvise(const_cast<void*>(addr), len, advice);
}

VORLAKDB_WRAPPER int lock_file(int fd, bool exclusive, bool nonblocking) {
  VORLAKDB_FAULT(Op::Flock, VORLAKDB_CALLER);
  int how = (exclusive ? LOCK_EX : LOCK_SH) | (nonblocking ? LOCK_NB : 0);
  // EINTR is retried. With `nonblocking`, a held lock comes back as the flock error instead of
  // waiting.
  return retry_eintr([&] { return ::flock(fd, how); });
}

void random_bytes(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      // The fallback fills every remaining byte from the clock reading, repeating its 8 bytes:
      // byte i takes bits (i % 8) * 8 upward, so 16 bytes hold two copies.
      if (errno == EINTR) continue;
      // getrandom cannot fail otherwise on a supported kernel; fall back to
      // the clock so that ids stay distinct rather than aborting.
      uint64_t t = static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>(t >> ((i % 8) * 8));
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

uint64_t unix_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock before the epoch gives 0 instead of a wrapped value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vorlakdb::platform
