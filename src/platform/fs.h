// The platform layer: every file-system call of the engine passes through here.
//
// Each function returns 0 on success or the errno of the failure; outputs go
// through reference parameters. Interrupted calls (EINTR) are retried here
// only where noted; `full_sync` makes exactly one attempt, because the sync
// retry rule belongs to the durable-file module.
//
// One code is not an errno: `kWriteZero`, returned by the writing functions
// when a write call reports 0 bytes written for a non-empty request (a loop
// that retried it would never end). `IoError::from_errno` turns it into an
// I/O error of kind write-zero.
//
// Test hooks: tests can make the Nth call of one kind of operation fail
// with a chosen errno, fail each place of the engine that calls this layer
// in turn, or cut writes short (`FaultInjector`), simulate a
// power cut (power_loss.h) and stop the process at a named step
// (`crash_point`, power_loss.h). All of them together cost one relaxed
// atomic load per call when nothing is armed.
//
// Linux mapping of the full-sync file control: F_FULLFSYNC where the platform
// defines it, fsync() otherwise.
#ifndef VORLAKDB_PLATFORM_FS_H_
#define VORLAKDB_PLATFORM_FS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlakdb::platform {

// Kinds of operation that fault injection can target.
enum class Op : uint8_t {
  Open,
  Read,
  Pread,
  Write,
  Pwrite,
  Writev,
  Ftruncate,
  Fsync,
  Rename,
  Unlink,
  Mkdir,
  Rmdir,
  Opendir,
  Readdir,
  Mmap,
  Flock,
  Stat,
  Fstat,
  Lseek,
  kCount,
};

// "open", "read", ... "lseek": the operation's name in messages.
std::string_view op_name(Op op);

// A place where engine code calls this layer: the kind of operation and the
// return address of the call into the wrapper. The wrappers are out of line
// (never inlined), so the address lies in the caller. Addresses hold for
// this process and for processes forked from it. With a depth above one,
// the return addresses of the callers above it are part of the site too, so
// that a helper called from several places (a sync helper) gives one site
// per place; unused entries are 0.
inline constexpr int kMaxSiteCallers = 3;
struct CallSite {
  Op op = Op::Open;
  uintptr_t address = 0;
  uintptr_t callers[kMaxSiteCallers] = {};

  friend bool operator==(const CallSite&, const CallSite&) = default;
  friend auto operator<=>(const CallSite&, const CallSite&) = default;
  // "fsync at vorlakdb::durable::sync_retry(int)+0x4c (libvorlakdb_engine_shared.so+0x1a2b3c)",
  // then " < " and each caller the same way; a bare address where no symbol
  // is known.
  std::string describe() const;
};

// Returned by `write_all`, `pwrite_all` and `writev_all` when a write call
// wrote nothing. Never a real errno: Linux errnos stay below 4096.
inline constexpr int kWriteZero = 4096;

// Process-wide fault plan. Arm it with `fail_nth(op, n, err)`: counting from
// the arming, the nth call of that kind fails with `err` (without reaching the
// OS). `fail_from(op, n, err)` fails the nth and every later call.
// `limit_writes(op, n, max_bytes)`, for the writing kinds (Write, Pwrite,
// Writev): from the nth call on, every write system call the function makes
// passes at most `max_bytes` bytes (so the function continues after short
// writes); with 0 each such call reports 0 bytes written without reaching
// the OS. Calls of every kind are counted from the last `reset()`, while a
// plan is armed. Thread-safe.
//
// Site mode, `fail_new_site(err, depth)`: from the arming, the first call
// whose call site (`depth` frames of it, at most 1 + kMaxSiteCallers) is not
// in the process's set of failed sites fails with `err`,
// and its site joins the set; no call fails after it until the next arming.
// Every site reached while the mode is armed is listed (`sites_seen`). The
// set of failed sites outlives `reset()` and the mode: it is cleared only by
// `forget_failed_sites()`. A forked child inherits the set; a site failed in
// a child is added to the parent's set with `add_failed_site`, so that a
// test that runs one child per site fails every site once.
class FaultInjector {
 public:
  static void fail_nth(Op op, uint64_t n, int err);
  static void fail_from(Op op, uint64_t n, int err);
  static void limit_writes(Op op, uint64_t n, size_t max_bytes);
  // Arms the site mode (see above); forgets the sites seen and the site
  // failed by the previous arming.
  static void fail_new_site(int err, int depth = 1);
  // Sites reached since the site mode was last armed, in the order first
  // reached (kept after `reset()` until the next arming).
  static std::vector<CallSite> sites_seen();
  // The site this arming failed, if any.
  static std::optional<CallSite> failed_site();
  static void add_failed_site(const CallSite& site);
  static std::vector<CallSite> failed_sites();
  static void forget_failed_sites();
  // Disarms every plan, the site mode included, and zeroes the call counts.
  static void reset();
  // Calls of `op` made since the last reset.
  static uint64_t calls(Op op);
  // The errno the plan makes this call of `op` fail with, or 0; counts the
  // call while a plan is armed. For wrappers that make several calls of a
  // kind (directory listing).
  static int check(Op op);
};

// RAII owner of a file descriptor. Not copyable; movable.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  // Closes the descriptor; a close failure is ignored.
  void close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; retried on EINTR.
int open_file(const std::string& path, int flags, mode_t mode, File& out);
// Opens a directory read-only (for directory syncs and listing).
int open_dir(const std::string& path, File& out);

// One read(2) of up to `len` bytes; retried on EINTR. `got` is 0 at EOF.
int read_some(int fd, void* buf, size_t len, size_t& got);
// pread(2) until `len` bytes or EOF; `got` tells how many were read.
int pread_full(int fd, void* buf, size_t len, uint64_t offset, size_t& got);
// Reads a whole file into `out`.
int read_file(const std::string& path, std::string& out);

// write(2) until every byte is written, continuing after partial writes and
// retrying EINTR. `kWriteZero` when a write call writes nothing.
int write_all(int fd, const void* buf, size_t len);
// pwrite(2) until every byte is written; `kWriteZero` as `write_all`.
int pwrite_all(int fd, const void* buf, size_t len, uint64_t offset);
// writev(2) of the whole vector, continuing after partial writes. `iov` is
// modified. `kWriteZero` as `write_all`.
int writev_all(int fd, struct iovec* iov, int iovcnt);

int truncate_fd(int fd, uint64_t len);
// One attempt of the full-sync file control; no retry, not even on EINTR.
// Under the power-loss mode the sync reaches the model only (power_loss.h).
int full_sync(int fd);

int rename_path(const std::string& from, const std::string& to);
// Renames `from` to `to` only when nothing stands at `to`: EEXIST
// otherwise, also for an empty directory that a plain rename would replace.
// Counted and hooked as a rename.
int rename_path_no_replace(const std::string& from, const std::string& to);
// unlink(2); ENOENT is reported like any other error.
int unlink_path(const std::string& path);
int mkdir_path(const std::string& path, mode_t mode);
int rmdir_path(const std::string& path);
// Names in a directory, without "." and "..", in readdir order.
int list_dir(const std::string& path, std::vector<std::string>& names);

int stat_path(const std::string& path, struct stat& st);
int lstat_path(const std::string& path, struct stat& st);
int fstat_fd(int fd, struct stat& st);
int seek(int fd, int64_t offset, int whence, uint64_t& pos);

// Read-only shared mapping of `len` bytes (len > 0).
int map_readonly(int fd, size_t len, const void*& addr);
void unmap(const void* addr, size_t len);
// Access advice for a mapping (MADV_RANDOM and friends); failures ignored.
void advise(const void* addr, size_t len, int advice);

// flock(2): exclusive or shared, optionally non-blocking.
int lock_file(int fd, bool exclusive, bool nonblocking);

// Fills `buf` with random bytes from the OS.
void random_bytes(void* buf, size_t len);
// Milliseconds since the Unix epoch (wall clock).
uint64_t unix_millis();

}  // namespace vorlakdb::platform

#endif  // VORLAKDB_PLATFORM_FS_H_
