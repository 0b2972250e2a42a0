// The platform layer: every file-system call of the engine passes through here.
//
// Each function returns 0 on success or the errno of the failure; outputs go
// through reference parameters. Interrupted calls (EINTR) are retried here
// only where noted; `full_sync` makes exactly one attempt, because the sync
// retry rule belongs to the durable-file module.
//
// Fault injection: tests can make the Nth call of one kind of operation fail
// with a chosen errno (`FaultInjector`). The check costs one relaxed atomic
// load per call when nothing is armed.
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
#include <string>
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

// Process-wide fault plan. Arm it with `fail_nth(op, n, err)`: counting from
// the arming, the nth call of that kind fails with `err` (without reaching the
// OS). `fail_from(op, n, err)` fails the nth and every later call. Calls of
// every kind are counted from the last `reset()`. Thread-safe.
class FaultInjector {
 public:
  static void fail_nth(Op op, uint64_t n, int err);
  static void fail_from(Op op, uint64_t n, int err);
  static void reset();
  // Calls of `op` made since the last reset.
  static uint64_t calls(Op op);
  // Called by every wrapper; returns the errno to fail with, or 0.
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
// retrying EINTR.
int write_all(int fd, const void* buf, size_t len);
// pwrite(2) until every byte is written.
int pwrite_all(int fd, const void* buf, size_t len, uint64_t offset);
// writev(2) of the whole vector, continuing after partial writes. `iov` is
// modified.
int writev_all(int fd, struct iovec* iov, int iovcnt);

int truncate_fd(int fd, uint64_t len);
// One attempt of the full-sync file control; no retry, not even on EINTR.
int full_sync(int fd);

int rename_path(const std::string& from, const std::string& to);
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
