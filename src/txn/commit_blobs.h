// Blob files of a commit. A Blob value of at least `blob_threshold_bytes` is
// written by the payload encoder to "<blobs>/<ulid>.blob.tmp" through the
// commit's `blob::BlobSink` (synced). Before the commit lock is taken,
// `publish_commit_blobs` registers the names in `Shared::unpublished_blobs`,
// renames every file to "<ulid>.blob" and syncs the blobs directory once.
// From then on until the commit road has finished with the commit, the
// `PendingBlobPublications` it returns keeps the names registered, so blob
// garbage collection leaves the files alone; releasing it unregisters them.
//
// A failed commit leaves no temporary file behind (the sink removes what is
// still staged); files that already have their final names stay,
// unreferenced, for garbage collection. A crash leaves ".blob.tmp" files
// that the next writable open deletes.
//
// The `unpublished_blobs` mutex is taken alone, never with another lock.
#ifndef VORLAKDB_TXN_COMMIT_BLOBS_H_
#define VORLAKDB_TXN_COMMIT_BLOBS_H_

#include <memory>
#include <string>
#include <vector>

#include "storage/blob.h"

namespace vorlakdb::db {

struct Shared;

// Blob names registered as pending for one commit. Releasing it removes
// them from `unpublished_blobs`. Not copyable; movable (a moved-from value
// holds nothing).
class PendingBlobPublications {
 public:
  PendingBlobPublications() = default;
  PendingBlobPublications(std::shared_ptr<Shared> shared, std::vector<std::string> names)
      : shared_(std::move(shared)), names_(std::move(names)) {}
  PendingBlobPublications(PendingBlobPublications&& other) noexcept;
  PendingBlobPublications& operator=(PendingBlobPublications&& other) noexcept;
  PendingBlobPublications(const PendingBlobPublications&) = delete;
  PendingBlobPublications& operator=(const PendingBlobPublications&) = delete;
  ~PendingBlobPublications();

  const std::vector<std::string>& names() const { return names_; }

 private:
  void release() noexcept;

  std::shared_ptr<Shared> shared_;
  std::vector<std::string> names_;
};

// Publishes the files `sink` has staged: registers their names, renames each
// temporary file to its final name in order, then (when there was one)
// syncs the blobs directory once, and empties the sink's staged list. Throws
// Io for a failed rename or directory sync; the names are unregistered
// again, files already renamed keep their final names and the sink still
// removes the rest.
PendingBlobPublications publish_commit_blobs(const std::shared_ptr<Shared>& shared,
                                             blob::BlobSink& sink);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_TXN_COMMIT_BLOBS_H_
