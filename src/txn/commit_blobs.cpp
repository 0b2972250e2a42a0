#include "txn/commit_blobs.h"

#include <string_view>
#include <utility>

#include "db/shared.h"
#include "platform/fs.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

constexpr std::string_view kBlobSuffix = ".blob";

// The blob name of a final path: its file name without ".blob", or nothing
// when the file name is not UTF-8 or does not end so.
std::optional<std::string_view> blob_name_of(std::string_view final_path) {
  const size_t slash = final_path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? final_path : final_path.substr(slash + 1);
  if (!util::is_utf8(file) || !file.ends_with(kBlobSuffix) || file.size() == kBlobSuffix.size()) {
    return std::nullopt;
  }
  file.remove_suffix(kBlobSuffix.size());
  return file;
}

}  // namespace

PendingBlobPublications::PendingBlobPublications(PendingBlobPublications&& other) noexcept
    : shared_(std::move(other.shared_)), names_(std::exchange(other.names_, {})) {}

PendingBlobPublications& PendingBlobPublications::operator=(PendingBlobPublications&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    names_ = std::exchange(other.names_, {});
  }
  return *this;
}

PendingBlobPublications::~PendingBlobPublications() { release(); }

void PendingBlobPublications::release() noexcept {
  if (shared_ && !names_.empty()) {
    auto pending = shared_->unpublished_blobs.lock();
    for (const std::string& name : names_) pending->erase(name);
  }
  names_.clear();
  shared_.reset();
}

PendingBlobPublications publish_commit_blobs(const std::shared_ptr<Shared>& shared,
                                             blob::BlobSink& sink) {
  const std::vector<blob::StagedBlob>& staged = sink.staged();
  if (staged.empty()) return PendingBlobPublications();  // nothing to unregister later

  std::vector<std::string> names;
  names.reserve(staged.size());
  for (const blob::StagedBlob& blob : staged) {
    if (std::optional<std::string_view> name = blob_name_of(blob.final_path)) names.emplace_back(*name);
  }
  {
    auto pending = shared->unpublished_blobs.lock();
    for (const std::string& name : names) pending->insert(name);
  }
  // From here on a failure unregisters the names on the way out; the sink
  // keeps its list and removes whatever still has its temporary name.
  PendingBlobPublications publications(shared, std::move(names));

  for (const blob::StagedBlob& blob : staged) {
    if (int err = platform::rename_path(blob.temp_path, blob.final_path)) throw Error::io(err);
  }
  durable::fsync_dir(sink.blobs_dir());
  sink.take_staged();
  return publications;
}

}  // namespace vorlakdb::db
