// The database directory: its layout, the three small files that make it a
// database and keep two writers apart, and the creation lock beside it.
//
// Layout (names inside the database directory):
//
//   VORLAKDB                      marker: its presence makes a database
//   .VORLAKDB.tmp                 the marker while a creation writes it
//   .VORLAKDB.creating            creation journal: a creation is under way
//                                 or was interrupted
//   LOCK                          lock file; always empty
//   manifest, manifest.prev       published state and its second copy
//   manifest.tmp, manifest.prev.tmp
//   catalog.json, catalog.json.tmp
//   ddl.json, ddl.json.tmp        pending schema change
//   segments/ wal/ blobs/ indexes/ vectors/   (storage/layout.h)
//
// Beside the directory, in its parent: ".<name>.vorlakdb-create-lock", the
// creation lock file, where <name> is the final component of the path.
//
// Marker: exactly "vorlakdb format_version=2\n". Only its presence (a stat
// that follows symbolic links) is ever tested; it is the last file a
// creation puts in place, so a directory that has it holds a complete
// database.
//
// Creation journal: exactly "vorlakdb creation journal v1\n". It says that
// everything in the directory was made by a creation that has not finished
// and may be deleted. Only leftover names (`kCreationLeftovers`) are ever
// deleted on its authority.
//
// Locks are advisory whole-file locks (flock), held through an open file
// description, so two opens of one directory conflict inside one process as
// well as across processes. "LOCK" is held exclusively by a writable handle
// and shared by a read-only one, and never waited for; the creation lock is
// exclusive and waited for, and serialises creators of one path. (On NFS,
// Linux emulates flock with byte-range locks, which do not conflict inside
// one process; two writable opens in one process are then not refused.)
//
// Every path argument is the database path exactly as the application gave
// it; messages show it that way.
#ifndef VORLAKDB_DB_DIRECTORY_H_
#define VORLAKDB_DB_DIRECTORY_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "storage/layout.h"

namespace vorlakdb::db {

inline constexpr std::string_view kMarkerFile = "VORLAKDB";
inline constexpr std::string_view kMarkerTemp = ".VORLAKDB.tmp";
inline constexpr std::string_view kCreationJournalFile = ".VORLAKDB.creating";
inline constexpr std::string_view kLockFile = "LOCK";
using layout::kBlobsDir;
using layout::kCatalogFile;
using layout::kIndexesDir;
using layout::kSegmentsDir;
using layout::kVectorsDir;
using layout::kWalDir;
inline constexpr std::string_view kCreateLockSuffix = ".vorlakdb-create-lock";

// 26 bytes.
inline constexpr std::string_view kMarkerContent = "vorlakdb format_version=2\n";
// 29 bytes.
inline constexpr std::string_view kCreationJournalContent = "vorlakdb creation journal v1\n";

// What an interrupted creation may leave behind, compared byte for byte.
// Neither the marker nor "ddl.json" is among them.
inline constexpr std::array<std::string_view, 14> kCreationLeftovers = {
    "manifest",
    "manifest.prev",
    "manifest.tmp",
    "manifest.prev.tmp",
    "catalog.json",
    "catalog.json.tmp",
    "segments",
    "wal",
    "blobs",
    "indexes",
    "vectors",
    "LOCK",
    ".VORLAKDB.creating",
    ".VORLAKDB.tmp",
};

// An open file that carries an advisory lock; closing it releases the lock.
// Not copyable; movable. A default-constructed or moved-from value holds
// nothing.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(platform::File file) : file_(std::move(file)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;

  bool held() const { return file_.is_open(); }
  // Closes the file, and with it the lock. Idempotent.
  void release() { file_.close(); }

 private:
  platform::File file_;
};

// A path split into the directory that holds it and its final name. Empty
// components and "." do not count, so "a/b/" and "a/b/." both name b in a;
// ".." is no name, nor is the root or an empty path. The parent is "." for
// a single relative component and "/" for one under the root.
struct SplitPath {
  std::string parent;
  std::optional<std::string> name;
};
SplitPath split_db_path(std::string_view path);

// Whether the directory at `db_path` has the marker (stat succeeds).
bool marker_exists(const std::string& db_path);

// The path of the creation lock file of `db_path`: ".<name>.vorlakdb-create-
// lock" in its parent directory ("." when the path has no parent). Throws
// InvalidArgument "invalid database path: <path>" when the path has no final
// name ("/", ".", "..", or a path ending in "..").
std::string creation_lock_path(const std::string& db_path);

// Removes `path`: a directory (not followed when it is a symbolic link) with
// everything below it, anything else as a file. Throws Io at the first
// failure; what was not reached stays.
void remove_all(const std::string& path);

// Serialises creators of `db_path`: creates the parent directory with its
// ancestors (each one it makes synced into its own parent), then opens (creating, never truncating) and locks the creation
// lock file exclusively, waiting while another creator holds it. Throws Io,
// or InvalidArgument "invalid database path: <path>" (after the parent was
// created).
FileLock lock_creation_destination(const std::string& db_path);

// Makes `db_path` ready for a new database: on success the directory exists
// and holds nothing but a fresh, synced creation journal whose directory
// entry is synced. A missing directory is created (one level) and synced
// into its parent. A non-empty
// directory is cleared only when it carries a valid journal and every entry
// is a leftover name; the journal is deleted last, so that a clearing cut
// short can be resumed. A journal counts only when it holds exactly the
// journal bytes, also when it is the directory's only entry (a journal whose
// own writing was cut short leaves a directory that the next creation
// refuses). Throws InvalidArgument:
//   "database already exists at <path>"
//   "database path is not a directory: <path>"
//   "refusing to initialize non-empty directory without an VorlakDB creation
//    journal: <path>"
//   "refusing to remove unknown file '<path>/<name>' while recovering an
//    incomplete database creation"
// (each deleting nothing), or Io.
void prepare_creation_directory(const std::string& db_path);

// Takes the database lock: opens (creating, never truncating) "LOCK" and
// tries to lock it, shared when `read_only`, exclusively otherwise, without
// waiting. Throws DatabaseLocked with the path as its text when the lock is
// held against the request, Io for any other failure.
FileLock acquire_lock(const std::string& db_path, bool read_only);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_DIRECTORY_H_
