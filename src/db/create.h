// Creation of a new, empty database.
//
// `create_database` builds the files of a new database in a fixed order so
// that a crash or failure at any point leaves either no marker (and the
// creation journal, so that the next creation of the path clears the
// directory and starts again) or a complete database whose marker was put in
// place last:
//
//   1. validate the options             (nothing on disk yet)
//   2. set the process-wide full-sync flag when asked
//   3. build the memory governor
//   4. refuse a read-only creation      (nothing on disk yet)
//   5. take the creation lock           (held to the end)
//   6. prepare the directory            (journal written and synced)
//   7. create segments/ wal/ vectors/ indexes/ blobs/
//   8. take the database lock, exclusively
//   9. test for the marker again
//  10. save the empty catalog as catalog.json
//  11. publish the first manifest (version 0, WAL ids 1 and 1, empty catalog)
//  12. create WAL file 1, sync it and the wal directory
//  13. write the marker to ".VORLAKDB.tmp", sync, rename, sync the directory
//  14. remove the journal
//  15. sync the directory
//  16. open WAL file 1 for appending
//
// Nothing a failed creation made is removed; its locks are released by
// closing their files. A failure before the rename of step 13 leaves no
// marker; from that rename on, the path holds a database that an open finds.
//
// The result carries everything the shared state of the new handle is
// assembled from, and the creation lock, still held: the handle's owner
// assembles the state, starts the background threads, offers compaction
// work and only then releases the creation lock.
#ifndef VORLAKDB_DB_CREATE_H_
#define VORLAKDB_DB_CREATE_H_

#include <memory>
#include <string>

#include "db/directory.h"
#include "db/options.h"
#include "db/shared.h"
#include "storage/manifest.h"
#include "storage/wal_writer.h"
#include "util/memory.h"

namespace vorlakdb::db {

// A database just created. Not copyable; movable.
struct CreatedDatabase {
  std::string path;
  DbOptions options;
  std::shared_ptr<memory::MemoryGovernor> governor;
  // "LOCK", held exclusively for the life of the handle.
  FileLock lock;
  // The first manifest as published; its catalog is the empty catalog.
  manifest::Manifest manifest;
  // WAL file 1, open for appending.
  wal::WalWriter wal;
  // Still held; release it once the handle is complete.
  FileLock creation_lock;
};

// Creates a database at `db_path` (the path as the application gave it).
// Throws the options' InvalidArgument; InvalidArgument "cannot create a
// database in read-only mode"; the directory errors of
// `lock_creation_destination` and `prepare_creation_directory`;
// InvalidArgument "database already exists at <path>"; DatabaseLocked;
// CommitUnknown "database manifest was created, but syncing its directory
// failed: <description>" when the first manifest is in place but not known
// to be durable; CommitUnknown "database marker was renamed into place, but
// syncing its directory failed: <error text>"; Io.
CreatedDatabase create_database(const std::string& db_path, const DbOptions& options);

// The rest of a creation: assembles the shared state of the new, empty
// database (committed version 0, the empty catalog, no segments, an empty
// primary index, no derived indexes, the WAL writer of file 1, a new
// maintenance serial), starts its threads with `finish_db`, then releases
// the creation lock and returns the handle.
Db start_created_database(CreatedDatabase created);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_CREATE_H_
