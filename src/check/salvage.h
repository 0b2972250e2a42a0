// Salvage: copies every readable record of a damaged database directory into
// a new database directory.
//
// `salvage` never opens the source as a database. It reads the source's
// files directly: the schema from the manifest (or "manifest.prev"), else
// from "catalog.json"; then every segment file and every WAL file, keeping
// the newest readable entry of each row (check/salvage_scan.h). It builds a
// fresh database from those rows through the ordinary transaction path, so
// that the copy's indexes, constraints and identity sequences are the
// engine's own (check/salvage_copy.h). A schema change the source journalled
// in "ddl.json" but never finished is not applied: the copy has the schema
// of the source's catalog, and the report's first note names the change
// ("ddl.json: pending schema change not applied to the copy (<change>)"),
// or says that the journal could not be read.
//
// Files, all in the destination's parent directory, where <name> is the
// destination's last path component (invalid UTF-8 replaced by U+FFFD):
//   "<name>.vorlakdb-destination-lock"  held exclusively for the whole call,
//                                       so that two salvages into one
//                                       destination exclude each other;
//                                       never removed
//   "<name>.<ULID>.partial"             the copy while it is built; renamed
//                                       to the destination once complete,
//                                       checkpointed and closed
// The source is held under the shared database lock, so a writable open of
// it excludes salvage and read-only opens and checks may run beside it.
// Nothing in the source is written except a missing "LOCK" file.
//
// After a crash at any point the destination either does not exist or
// holds the complete copy: the copy appears by one rename. A staging
// directory a crash left behind is not cleaned up.
#ifndef VORLAKDB_CHECK_SALVAGE_H_
#define VORLAKDB_CHECK_SALVAGE_H_

#include <string>

#include "check/salvage_types.h"

namespace vorlakdb::repair {

inline constexpr std::string_view kDestinationLockSuffix = ".vorlakdb-destination-lock";
inline constexpr std::string_view kStagingSuffix = ".partial";

// Salvages the database at `source_path` into `destination_path`, which must
// not exist. Runs on the caller's thread. Damage in the source's files is
// never an error: it becomes notes of the report. Throws, in the order of
// the phases:
//   the source lock's DatabaseLocked (a writable handle holds the source)
//     or Io;
//   InvalidArgument "invalid destination path: <path>" when the path has no
//     final name (empty, "/") or its last component, trailing slashes
//     aside, is "." or ".." (before any file is made beside it);
//   DatabaseLocked <path> while another salvage into the destination runs;
//     Io when the destination lock file cannot be opened or locked (a
//     missing parent directory included);
//   InvalidArgument "salvage destination already exists: <path>";
//   Corrupt "salvage requires a readable catalog.json (<error>); without the
//     schema records cannot be re-typed" when neither manifest copy carries
//     a catalog and catalog.json does not load;
//   the error of the step that failed while building the copy (the staging
//     directory is then removed);
//   Io when the final rename fails (the complete copy stays under its
//     staging name);
//   CommitUnknown "salvage was renamed to <path>, but syncing its parent
//     failed: <error>" (the copy is at the destination).
SalvageReport salvage(const std::string& source_path, const std::string& destination_path);

}  // namespace vorlakdb::repair

#endif  // VORLAKDB_CHECK_SALVAGE_H_
