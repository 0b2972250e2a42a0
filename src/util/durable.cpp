#include "util/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs.h"

namespace vorlakdb::durable {

namespace {

std::atomic<bool> g_full_sync{false};

// The retry loop, inlined into both sync functions in every build: the test
// hooks name a sync by the return addresses above the platform call, so the
// call must sit in the function that the engine called, whether or not the
// compiler would have turned a call of a shared helper into a jump.
[[gnu::always_inline]] inline int sync_until_not_interrupted(int fd) {
  for (;;) {
    int err = platform::full_sync(fd);
    if (err != EINTR) return err;
  }
}

}  // namespace

void set_full_sync_flag() { g_full_sync.store(true, std::memory_order_release); }

bool full_sync_flag() { return g_full_sync.load(std::memory_order_acquire); }

int sync_retry(int fd) { return sync_until_not_interrupted(fd); }

int sync_all(int fd) {
  if (full_sync_flag()) {
    int err = platform::full_sync(fd);
    if (err == 0) return 0;
    // Only an interrupted first attempt may be repeated. After EIO or ENOSPC
    // the kernel may already have dropped the dirty pages, and a second sync
    // would report success for data that never reached the disk.
    if (err != EINTR) return err;
  }
  return sync_until_not_interrupted(fd);
}

void fsync_dir(const std::string& dir) {
  platform::File file;
  if (int err = platform::open_dir(dir, file)) throw Error::io(err);
  if (int err = sync_all(file.fd())) throw Error::io(err);
}

void create_dirs(const std::string& dir, DirSync sync) {
  int err = platform::mkdir_path(dir, 0777);
  if (err == ENOENT) {
    const std::string parent = parent_of(dir);
    if (parent != dir && parent != ".") {
      create_dirs(parent, sync);
      err = platform::mkdir_path(dir, 0777);
    }
  }
  if (err == 0) {
    if (sync == DirSync::kEach) fsync_dir(parent_of(dir));
    return;
  }
  // Someone (or an earlier run) made it already: fine when it is a directory.
  if (err == EEXIST) {
    struct stat st;
    if (const int stat_err = platform::stat_path(dir, st)) throw Error::io(stat_err);
    if (S_ISDIR(st.st_mode)) return;
  }
  throw Error::io(err);
}

namespace {

// Creates `dir` and its missing parents, the parents as any directory
// (mode 0777 before the umask), `dir` itself with `leaf_mode`.
int make_directories(const std::string& dir, mode_t leaf_mode) {
  int err = platform::mkdir_path(dir, leaf_mode);
  if (err == ENOENT) {
    const std::string parent = parent_of(dir);
    if (!parent.empty() && parent != dir && parent != "." && parent != "/") {
      const int parent_err = make_directories(parent, 0777);
      if (parent_err != 0 && parent_err != EEXIST) return parent_err;
      err = platform::mkdir_path(dir, leaf_mode);
    }
  }
  return err;
}

}  // namespace

void create_private_dir(const std::string& dir, std::string_view what) {
  const int err = make_directories(dir, 0700);
  if (err == 0) return;
  if (err != EEXIST) throw Error::io(err);
  struct stat st;
  if (int stat_err = platform::lstat_path(dir, st)) throw Error::io(stat_err);
  auto refuse = [&](const char* why) {
    throw Error::io(IoError::other(std::string(what) + " " + dir + " " + why));
  };
  if (S_ISLNK(st.st_mode)) refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw Error::io(ENOTDIR);
  if (st.st_uid != ::geteuid()) refuse("belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("is writable by group or others");
}

void write_synced(const std::string& path, std::string_view content) {
  platform::File file;
  if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
    throw Error::io(err);
  }
  if (int err = platform::write_all(file.fd(), content.data(), content.size())) {
    throw Error::io(err);
  }
  if (int err = sync_all(file.fd())) throw Error::io(err);
}

PublishOutcome replace_file(const std::string& target, const std::string& temp,
                            std::string_view content) {
  try {
    write_synced(temp, content);
  } catch (const Error&) {
    platform::unlink_path(temp);
    throw;
  }
  if (int err = platform::rename_path(temp, target)) {
    platform::unlink_path(temp);
    throw Error::io(err);
  }
  PublishOutcome outcome;
  try {
    fsync_dir(parent_of(target));
  } catch (const Error& e) {
    outcome.post_rename_error = as_io(e);
  }
  return outcome;
}

IoError as_io(const Error& error) {
  if (error.kind() == ErrorKind::Io) return error.io_error();
  return IoError::other(error.display());
}

std::string parent_of(std::string_view path) {
  // Trailing separators do not make a component: "a/b/" is "a/b".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return ".";  // empty, or the root alone
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string_view::npos) return ".";  // a single relative name
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return "/";  // directly under the root
  return std::string(path.substr(0, parent_end));
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace vorlakdb::durable
