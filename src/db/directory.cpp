#include "db/directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

Error invalid_path(const std::string& db_path) {
  return Error::invalid_argument("invalid database path: " + db_path);
}

bool is_leftover(std::string_view name) {
  return std::find(kCreationLeftovers.begin(), kCreationLeftovers.end(), name) !=
         kCreationLeftovers.end();
}

// Writes a fresh journal and makes it and its directory entry durable.
void write_creation_journal(const std::string& db_path) {
  durable::write_synced(durable::join(db_path, kCreationJournalFile), kCreationJournalContent);
  durable::fsync_dir(db_path);
}

// Clears a non-empty directory left by an interrupted creation. Only a
// journal of exactly the journal bytes vouches for the directory, also when
// it is the only entry: an empty, torn or foreign file of that name may be
// someone else's, and nothing that is not ours is deleted. Every entry is
// vetted before anything is deleted; the journal goes last, so that while
// anything else remains the next creation can still resume.
void clear_creation_leftovers(const std::string& db_path, const std::vector<std::string>& names) {
  std::string journal;
  int err = platform::read_file(durable::join(db_path, kCreationJournalFile), journal);
  if (err != 0 || journal != kCreationJournalContent) {
    throw Error::invalid_argument(
        "refusing to initialize non-empty directory without an VorlakDB creation journal: " +
        db_path);
  }
  for (const std::string& name : names) {
    if (!util::is_utf8(name) || !is_leftover(name)) {
      throw Error::invalid_argument("refusing to remove unknown file '" +
                                    durable::join(db_path, name) +
                                    "' while recovering an incomplete database creation");
    }
  }

  bool journal_listed = false;
  for (const std::string& name : names) {
    if (name == kCreationJournalFile) {
      journal_listed = true;
      continue;
    }
    remove_all(durable::join(db_path, name));
  }
  if (journal_listed) {
    if (int err = platform::unlink_path(durable::join(db_path, kCreationJournalFile))) {
      throw Error::io(err);
    }
  }
}

}  // namespace

SplitPath split_db_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }

  SplitPath split;
  if (parts.size() <= 1) {
    // The root has no parent; a single relative component lives in ".".
    split.parent = absolute && parts.size() == 1 ? "/" : ".";
  } else {
    if (absolute) split.parent = "/";
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) split.parent.push_back('/');
      split.parent.append(parts[i]);
    }
  }
  if (!parts.empty() && parts.back() != "..") split.name = std::string(parts.back());
  return split;
}

bool marker_exists(const std::string& db_path) {
  struct stat st;
  return platform::stat_path(durable::join(db_path, kMarkerFile), st) == 0;
}

std::string creation_lock_path(const std::string& db_path) {
  SplitPath split = split_db_path(db_path);
  if (!split.name.has_value()) throw invalid_path(db_path);
  return durable::join(split.parent, "." + *split.name + std::string(kCreateLockSuffix));
}

void remove_all(const std::string& path) {
  struct stat st;
  if (int err = platform::lstat_path(path, st)) throw Error::io(err);
  if (!S_ISDIR(st.st_mode)) {
    if (int err = platform::unlink_path(path)) throw Error::io(err);
    return;
  }
  std::vector<std::string> names;
  if (int err = platform::list_dir(path, names)) throw Error::io(err);
  for (const std::string& name : names) remove_all(durable::join(path, name));
  if (int err = platform::rmdir_path(path)) throw Error::io(err);
}

FileLock lock_creation_destination(const std::string& db_path) {
  SplitPath split = split_db_path(db_path);
  // The ancestors must survive a power loss once the creation returned.
  durable::create_dirs(split.parent, durable::DirSync::kEach);
  if (!split.name.has_value()) throw invalid_path(db_path);

  const std::string lock_path =
      durable::join(split.parent, "." + *split.name + std::string(kCreateLockSuffix));
  platform::File file;
  if (int err = platform::open_file(lock_path, O_WRONLY | O_CREAT, kFileMode, file)) {
    throw Error::io(err);
  }
  if (int err = platform::lock_file(file.fd(), /*exclusive=*/true, /*nonblocking=*/false)) {
    throw Error::io(err);  // `file` closes on the way out
  }
  return FileLock(std::move(file));
}

void prepare_creation_directory(const std::string& db_path) {
  if (marker_exists(db_path)) {
    throw Error::invalid_argument("database already exists at " + db_path);
  }
  struct stat st;
  if (platform::stat_path(db_path, st) != 0) {
    if (int err = platform::mkdir_path(db_path, kDirMode)) throw Error::io(err);
    // The new directory's name must survive a power loss as well as what
    // the creation puts inside it.
    durable::fsync_dir(durable::parent_of(db_path));
    write_creation_journal(db_path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error::invalid_argument("database path is not a directory: " + db_path);
  }
  std::vector<std::string> names;
  if (int err = platform::list_dir(db_path, names)) throw Error::io(err);
  if (!names.empty()) clear_creation_leftovers(db_path, names);
  write_creation_journal(db_path);
}

FileLock acquire_lock(const std::string& db_path, bool read_only) {
  platform::File file;
  if (int err = platform::open_file(durable::join(db_path, kLockFile), O_WRONLY | O_CREAT,
                                    kFileMode, file)) {
    throw Error::io(err);
  }
  int err = platform::lock_file(file.fd(), /*exclusive=*/!read_only, /*nonblocking=*/true);
  if (err == EWOULDBLOCK) {
    throw Error::with_text(ErrorKind::DatabaseLocked, db_path);
  }
  if (err != 0) throw Error::io(err);
  return FileLock(std::move(file));
}

}  // namespace vorlakdb::db
