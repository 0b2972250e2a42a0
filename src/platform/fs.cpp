#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorlakdb::platform {

namespace {

constexpr size_t kOpCount = static_cast<size_t>(Op::kCount);

struct FaultSlot {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> fail_at{0};  // 0 = not armed
  std::atomic<int> err{0};
  std::atomic<bool> sticky{false};
};

std::atomic<bool> g_armed{false};
FaultSlot g_slots[kOpCount];

void arm(Op op, uint64_t n, int err, bool sticky) {
  FaultSlot& slot = g_slots[static_cast<size_t>(op)];
  slot.err.store(err, std::memory_order_relaxed);
  slot.sticky.store(sticky, std::memory_order_relaxed);
  slot.fail_at.store(slot.calls.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_release);
}

template <typename F>
int retry_eintr(F&& call) {
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void FaultInjector::fail_nth(Op op, uint64_t n, int err) { arm(op, n, err, false); }
void FaultInjector::fail_from(Op op, uint64_t n, int err) { arm(op, n, err, true); }

void FaultInjector::reset() {
  g_armed.store(false, std::memory_order_release);
  for (FaultSlot& slot : g_slots) {
    slot.fail_at.store(0, std::memory_order_relaxed);
    slot.calls.store(0, std::memory_order_relaxed);
  }
}

uint64_t FaultInjector::calls(Op op) {
  return g_slots[static_cast<size_t>(op)].calls.load(std::memory_order_relaxed);
}

int FaultInjector::check(Op op) {
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  FaultSlot& slot = g_slots[static_cast<size_t>(op)];
  uint64_t n = slot.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t at = slot.fail_at.load(std::memory_order_relaxed);
  if (at == 0) return 0;
  if (n == at || (n > at && slot.sticky.load(std::memory_order_relaxed)))
    return slot.err.load(std::memory_order_relaxed);
  return 0;
}

#define VORLAKDB_FAULT(op)                          \
  do {                                              \
    if (int injected = FaultInjector::check(op)) {  \
      return injected;                              \
    }                                               \
  } while (0)

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int open_file(const std::string& path, int flags, mode_t mode, File& out) {
  VORLAKDB_FAULT(Op::Open);
  int fd;
  int err = retry_eintr([&] { return fd = ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (err == 0) out = File(fd);
  return err;
}

int open_dir(const std::string& path, File& out) {
  return open_file(path, O_RDONLY | O_DIRECTORY, 0, out);
}

int read_some(int fd, void* buf, size_t len, size_t& got) {
  VORLAKDB_FAULT(Op::Read);
  ssize_t n;
  int err = retry_eintr([&] { return n = ::read(fd, buf, len); });
  got = err == 0 ? static_cast<size_t>(n) : 0;
  return err;
}

int pread_full(int fd, void* buf, size_t len, uint64_t offset, size_t& got) {
  VORLAKDB_FAULT(Op::Pread);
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

int read_file(const std::string& path, std::string& out) {
  File file;
  if (int err = open_file(path, O_RDONLY, 0, file)) return err;
  struct stat st;
  if (int err = fstat_fd(file.fd(), st)) return err;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    size_t got;
    if (int err = read_some(file.fd(), buf, sizeof buf, got)) return err;
    if (got == 0) return 0;
    out.append(buf, got);
  }
}

int write_all(int fd, const void* buf, size_t len) {
  VORLAKDB_FAULT(Op::Write);
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const void* buf, size_t len, uint64_t offset) {
  VORLAKDB_FAULT(Op::Pwrite);
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int writev_all(int fd, struct iovec* iov, int iovcnt) {
  VORLAKDB_FAULT(Op::Writev);
  while (iovcnt > 0) {
    ssize_t n = ::writev(fd, iov, iovcnt > IOV_MAX ? IOV_MAX : iovcnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t done = static_cast<size_t>(n);
    while (iovcnt > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

int truncate_fd(int fd, uint64_t len) {
  VORLAKDB_FAULT(Op::Ftruncate);
  return retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(len)); });
}

int full_sync(int fd) {
  VORLAKDB_FAULT(Op::Fsync);
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
  if (::fsync(fd) == 0) return 0;
#endif
  return errno;
}

int rename_path(const std::string& from, const std::string& to) {
  VORLAKDB_FAULT(Op::Rename);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int unlink_path(const std::string& path) {
  VORLAKDB_FAULT(Op::Unlink);
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int mkdir_path(const std::string& path, mode_t mode) {
  VORLAKDB_FAULT(Op::Mkdir);
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int rmdir_path(const std::string& path) {
  VORLAKDB_FAULT(Op::Rmdir);
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int list_dir(const std::string& path, std::vector<std::string>& names) {
  VORLAKDB_FAULT(Op::Opendir);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  names.clear();
  int err = 0;
  for (;;) {
    if ((err = FaultInjector::check(Op::Readdir)) != 0) break;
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

int stat_path(const std::string& path, struct stat& st) {
  VORLAKDB_FAULT(Op::Stat);
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int lstat_path(const std::string& path, struct stat& st) {
  VORLAKDB_FAULT(Op::Stat);
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int fstat_fd(int fd, struct stat& st) {
  VORLAKDB_FAULT(Op::Fstat);
  return ::fstat(fd, &st) == 0 ? 0 : errno;
}

int seek(int fd, int64_t offset, int whence, uint64_t& pos) {
  VORLAKDB_FAULT(Op::Lseek);
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) return errno;
  pos = static_cast<uint64_t>(r);
  return 0;
}

int map_readonly(int fd, size_t len, const void*& addr) {
  VORLAKDB_FAULT(Op::Mmap);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  addr = p;
  return 0;
}

void unmap(const void* addr, size_t len) {
  if (addr != nullptr) ::munmap(const_cast<void*>(addr), len);
}

void advise(const void* addr, size_t len, int advice) {
  if (addr != nullptr) ::posix_madvise(const_cast<void*>(addr), len, advice);
}

int lock_file(int fd, bool exclusive, bool nonblocking) {
  VORLAKDB_FAULT(Op::Flock);
  int how = (exclusive ? LOCK_EX : LOCK_SH) | (nonblocking ? LOCK_NB : 0);
  return retry_eintr([&] { return ::flock(fd, how); });
}

void random_bytes(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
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
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vorlakdb::platform
