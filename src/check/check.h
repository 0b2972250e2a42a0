// The offline integrity check of one database directory.
//
// `check` reads the directory's files directly, under the shared database
// lock, and repairs nothing: its only write is the creation of the lock file
// when it is missing. Physical phases, in order: the marker, the lock, the
// catalog.json probe, ddl.json, the choice of manifest (manifest, else
// manifest.prev), the catalog's authority, every listed segment with the
// blob files its puts reference, the orphan segment scan, the WAL chain, the
// WAL records above the manifest's committed version and the obsolete WAL
// scan. When they find no error, the logical check (check/logical.h) runs
// last and adds its findings to the same report.
//
// What the check finds is a line of text: an error (a fault of the data) or
// a warning (something the next open handles by itself or that harms no
// data, such as a derived index to rebuild). Lines are appended in the order
// found and never sorted, merged or capped.
//
// `check` throws only when it cannot run: DatabaseLocked while a writable
// open holds the lock, Io when the lock file cannot be opened or locked or a
// WAL file of the validated chain cannot be read, and the error of the
// second catalog.json load before the logical check. Every other fault is a
// report line.
#ifndef VORLAKDB_CHECK_CHECK_H_
#define VORLAKDB_CHECK_CHECK_H_

#include <string>
#include <vector>

namespace vorlakdb::check {

// The result of one check. A plain value.
struct CheckReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // The primary manifest was unusable and manifest.prev was judged instead.
  bool used_manifest_prev = false;

  // Healthy exactly when no error was found; warnings do not count.
  bool ok() const { return errors.empty(); }
};

// Checks the database directory at `path`. Runs on the caller's thread.
CheckReport check(const std::string& path);

}  // namespace vorlakdb::check

#endif  // VORLAKDB_CHECK_CHECK_H_
