#include "check/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check/logical.h"
#include "check/salvage_copy.h"
#include "check/salvage_scan.h"
#include "db/directory.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "storage/layout.h"
#include "storage/manifest.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::repair {

namespace {

// Opens (creating with mode 0666, never truncating) and locks the
// destination lock file exclusively without waiting.
db::FileLock lock_destination(const std::string& lock_path, const std::string& destination_path) {
  platform::File file;
  if (int err = platform::open_file(lock_path, O_WRONLY | O_CREAT, 0666, file)) throw Error::io(err);
  const int err = platform::lock_file(file.fd(), /*exclusive=*/true, /*nonblocking=*/true);
  if (err == EWOULDBLOCK) throw Error::with_text(ErrorKind::DatabaseLocked, destination_path);
  if (err != 0) throw Error::io(err);
  return db::FileLock(std::move(file));
}

// The schema and the seeded identity marks of the source. The manifest is
// the one the scan judges listed files by; nothing when neither copy loads.
struct SourceSchema {
  schema::Catalog catalog;
  IdentityMarks marks;
  std::optional<manifest::Manifest> manifest;
};

SourceSchema read_schema(const std::string& source_path) {
  SourceSchema out;
  try {
    out.manifest = manifest::Manifest::load(source_path).manifest;
  } catch (const Error&) {
    // Without a manifest the schema comes from catalog.json and no mark is
    // seeded; the WAL may still raise marks.
  }
  std::optional<schema::Catalog> catalog;
  if (out.manifest) {
    out.marks = out.manifest->identity_high_water;
    catalog = out.manifest->catalog;
  }
  if (!catalog) {
    try {
      catalog = schema::Catalog::load(durable::join(source_path, layout::kCatalogFile));
    } catch (const Error& e) {
      throw Error::corrupt("salvage requires a readable catalog.json (" + e.display() +
                           "); without the schema records cannot be re-typed");
    }
  }
  out.catalog = std::move(*catalog);
  std::erase_if(out.marks, [&](const auto& mark) {
    const schema::TableSchema* table = out.catalog.table(mark.first);
    return table == nullptr || table->identity_column() == nullptr;
  });
  return out;
}

// Whether the last component of `path`, trailing slashes aside, is "." or
// "..": such a path names its parent (or the parent's parent), never a new
// directory.
bool ends_in_dot_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// A schema change journalled in the source but never finished is not
// carried into the copy, which is built from the source's catalog: one note
// names it, or says why ddl.json could not be read.
void note_pending_schema_change(const std::string& source_path, SalvageReport& report) {
  const std::string prefix = std::string(ddl::kDdlFileName) + ": ";
  try {
    if (std::optional<ddl::DdlIntent> intent = ddl::DdlIntent::load(source_path)) {
      report.notes.push_back(prefix + "pending schema change not applied to the copy (" +
                             intent->describe() + ")");
    }
  } catch (const Error& e) {
    report.notes.push_back(prefix + "unreadable, a pending schema change may be missing from the copy (" +
                           e.display() + ")");
  }
}

// Removes what a failed build left of the staging directory; a failure to
// remove it changes nothing about the error being reported.
void remove_staging(const std::string& staging_path) {
  try {
    db::remove_all(staging_path);
  } catch (const Error&) {
  }
}

}  // namespace

SalvageReport salvage(const std::string& source_path, const std::string& destination_path) {
  const db::FileLock source_lock = db::acquire_lock(source_path, /*read_only=*/true);

  const db::SplitPath split = db::split_db_path(destination_path);
  if (!split.name || ends_in_dot_component(destination_path)) {
    throw Error::invalid_argument("invalid destination path: " + destination_path);
  }
  const std::string name = check::logical::lossy_utf8(*split.name);

  const db::FileLock destination_lock = lock_destination(
      durable::join(split.parent, name + std::string(kDestinationLockSuffix)), destination_path);

  struct stat st;
  if (platform::stat_path(destination_path, st) == 0) {
    throw Error::invalid_argument("salvage destination already exists: " + destination_path);
  }
  const std::string staging_path =
      durable::join(split.parent, name + "." + util::new_ulid_text() + std::string(kStagingSuffix));

  SourceSchema source = read_schema(source_path);

  SalvageReport report;
  note_pending_schema_change(source_path, report);
  NewestEntryMap entries;
  scan_source(source_path, source.catalog, source.manifest ? &*source.manifest : nullptr, entries,
              source.marks, report);

  try {
    build_salvaged_copy(staging_path, source_path, source.catalog, std::move(entries), source.marks,
                        report);
  } catch (...) {
    remove_staging(staging_path);
    throw;
  }

  if (int err = platform::rename_path_no_replace(staging_path, destination_path)) {
    throw Error::io(err);
  }
  try {
    durable::fsync_dir(durable::parent_of(destination_path));
  } catch (const Error& e) {
    throw Error::with_text(ErrorKind::CommitUnknown, "salvage was renamed to " + destination_path +
                                                         ", but syncing its parent failed: " +
                                                         e.display());
  }
  return report;
}

}  // namespace vorlakdb::repair
