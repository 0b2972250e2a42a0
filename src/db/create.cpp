#include "db/create.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/wal.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

constexpr uint32_t kFirstWalId = 1;

// Creates (or truncates) an empty WAL file, makes it durable and syncs the
// directory that holds it.
void create_first_wal(const std::string& db_path) {
  const std::string path = wal::wal_path(db_path, kFirstWalId);
  {
    platform::File file;
    if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
      throw Error::io(err);
    }
    if (int err = durable::sync_all(file.fd())) throw Error::io(err);
  }
  durable::fsync_dir(wal::wal_dir(db_path));
}

// Writes the marker under its temporary name and moves it into place. From
// the rename on the directory is a database; a failed directory sync after
// it cannot be undone and is reported as an uncertain outcome.
void put_marker_in_place(const std::string& db_path) {
  const std::string temp = durable::join(db_path, kMarkerTemp);
  durable::write_synced(temp, kMarkerContent);
  if (int err = platform::rename_path(temp, durable::join(db_path, kMarkerFile))) {
    throw Error::io(err);
  }
  try {
    durable::fsync_dir(db_path);
  } catch (const Error& e) {
    throw Error::with_text(
        ErrorKind::CommitUnknown,
        "database marker was renamed into place, but syncing its directory failed: " + e.display());
  }
}

}  // namespace

CreatedDatabase create_database(const std::string& db_path, const DbOptions& options) {
  // Steps 1 to 4 touch nothing on disk.
  options.validate();
  // Set before the first file is written, as an open sets it: the journal,
  // the catalog, the first manifest, WAL file 1 and the marker are made
  // durable by the same sync rule as every later write to the database, so
  // a database created with `full_fsync` is held to it from its first file,
  // not only once it is opened. The flag is process-wide and never cleared.
  if (options.full_fsync) durable::set_full_sync_flag();
  const MemoryOptions& mem = options.memory;
  std::shared_ptr<memory::MemoryGovernor> governor = memory::MemoryGovernor::create(
      mem.total_memory_bytes, mem.query_pool_bytes, mem.index_delta_pool_bytes,
      mem.maintenance_pool_bytes, mem.reserved_memory_bytes);
  if (options.read_only) {
    throw Error::invalid_argument("cannot create a database in read-only mode");
  }

  FileLock creation_lock = lock_creation_destination(db_path);
  prepare_creation_directory(db_path);

  for (std::string_view dir : {kSegmentsDir, kWalDir, kVectorsDir, kIndexesDir, kBlobsDir}) {
    durable::create_dirs(durable::join(db_path, dir));
  }

  FileLock lock = acquire_lock(db_path, /*read_only=*/false);
  if (marker_exists(db_path)) {
    throw Error::invalid_argument("database already exists at " + db_path);
  }

  const schema::Catalog catalog;  // format version 2, no tables
  catalog.save(durable::join(db_path, kCatalogFile));

  manifest::Manifest first;
  first.format_version = manifest::kFormatVersion;
  first.committed_version = 0;
  first.wal_id = kFirstWalId;
  first.required_wal_id = kFirstWalId;
  first.catalog = catalog;
  durable::PublishOutcome published = first.publish(db_path);
  if (!published.ok()) {
    throw Error::with_text(ErrorKind::CommitUnknown,
                           "database manifest was created, but syncing its directory failed: " +
                               published.post_rename_error->text());
  }

  create_first_wal(db_path);
  put_marker_in_place(db_path);

  int err = platform::unlink_path(durable::join(db_path, kCreationJournalFile));
  if (err != 0 && err != ENOENT) throw Error::io(err);
  durable::fsync_dir(db_path);

  wal::WalWriter wal = wal::WalWriter::open(db_path, kFirstWalId);
  return CreatedDatabase{db_path,          options,        std::move(governor),     std::move(lock),
                         std::move(first), std::move(wal), std::move(creation_lock)};
}

}  // namespace vorlakdb::db

namespace vorlakdb::db {

Db start_created_database(CreatedDatabase created) {
  State state;
  state.catalog = created.manifest.catalog.value_or(schema::Catalog{});
  state.primary = PrimaryIdx::empty();
  state.blobs_dir = durable::join(created.path, kBlobsDir);
  state.committed_version = 0;
  state.next_segment_id = 1;  // no segments yet
  auto shared = std::make_shared<Shared>(created.path, created.options, created.governor,
                                         std::move(created.lock), std::move(state),
                                         std::move(created.wal), 0, util::Ulid{});
  Db db = finish_db(std::move(shared));
  // The compaction offers of a new database come with the compaction
  // policy; an empty database has nothing to compact.
  created.creation_lock.release();
  return db;
}

}  // namespace vorlakdb::db
