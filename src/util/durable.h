// Durable file operations: the file-sync rule, directory sync, whole-file
// write, and the durable replace protocol built from them.
//
// File-sync rule (`sync_all`): when the process-wide full-sync flag is set,
// one unretried attempt of the full-sync control first; then the control
// again, retried only while it fails with EINTR. A failure with any other
// errno ends the sync: it is never retried, because after EIO or ENOSPC the
// kernel may have dropped the dirty pages and a second sync would report
// success for data that is gone.
//
// Durable replace: write the new content to a temporary name beside the
// target and sync it; rename it over the target; sync the directory. A
// failure before the rename leaves the target untouched; a failure of the
// directory sync means the replacement happened but may not survive a crash,
// and is reported apart (`PublishOutcome`).
#ifndef VORLAKDB_UTIL_DURABLE_H_
#define VORLAKDB_UTIL_DURABLE_H_

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorlakdb::durable {

// The process-wide full-sync flag: set once (release), never cleared.
void set_full_sync_flag();
bool full_sync_flag();

// The file-sync rule above. Returns 0 or the errno of the last attempt.
int sync_all(int fd);
// The retry loop alone (no extra attempt under the flag), for writers whose
// format says so. Returns 0 or the errno.
int sync_retry(int fd);

// Opens `dir` read-only and syncs it by the file-sync rule. Throws Io.
void fsync_dir(const std::string& dir);

// Whether `create_dirs` syncs each directory it makes into its parent.
enum class DirSync { kNone, kEach };

// Creates `dir` and its missing ancestors (mode 0777 less the umask); a
// directory that exists already is fine (a path that exists but cannot be
// stat-ed fails with the stat's error). With `DirSync::kEach`, each
// directory made is synced into its parent, so that the whole path survives a
// power loss once this returns (directories that existed are taken as
// durable). Throws Io.
void create_dirs(const std::string& dir, DirSync sync = DirSync::kNone);

// Creates `dir` (mode 0700) and its missing parents (0777 before the
// umask), for private scratch files that are written, closed and opened
// again by path. An existing `dir` is accepted only when it is a real
// directory (not a symbolic link to one) owned by the effective user and not
// writable by group or others, so that nobody else can swap a file in it;
// else Io "<what> <dir> is a symbolic link" / "belongs to another user" /
// "is writable by group or others", or ENOTDIR for any other kind of file.
// Io on any other failure.
void create_private_dir(const std::string& dir, std::string_view what);

// Creates or truncates `path` (mode 0666 before umask), writes `content`,
// syncs it by the file-sync rule and closes it. Throws Io; a failed write
// leaves the partly written file.
void write_synced(const std::string& path, std::string_view content);

// The success of a publication: the new file is in place. When a step after
// the rename failed (the directory sync, a second copy), its I/O error is
// carried here and the publication is uncertain: the file is in place but may
// not survive a crash. Callers decide (fence writes, report it).
struct PublishOutcome {
  std::optional<IoError> post_rename_error;
  bool ok() const { return !post_rename_error.has_value(); }
};

// Durable replace of `target` through `temp` (both in one directory): writes
// and syncs `temp` with `write_synced`, renames it over `target` and syncs the
// directory. Throws Io when the replacement did not happen (the temporary
// file is removed); returns the directory sync's failure in the outcome.
PublishOutcome replace_file(const std::string& target, const std::string& temp,
                            std::string_view content);

// An Io error's own I/O error; any other error as an I/O error "of kind
// other" whose message is the full display text.
IoError as_io(const Error& error);

// The path without its last component; "." when it has none or it is empty.
std::string parent_of(std::string_view path);

// Joins a directory and a name with one '/'.
std::string join(std::string_view dir, std::string_view name);

}  // namespace vorlakdb::durable

#endif  // VORLAKDB_UTIL_DURABLE_H_
