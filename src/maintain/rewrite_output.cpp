/*
 * Writes a rewrite's new segment and feeds two external sorts: one for primary index entries, one
 * for referenced blob names. Each `append` encodes an entry, buffers or writes it, and adds the
 * entry's location to the primary sort, while `add_blob` feeds the blob sort. `seal` must run
 * before `finish_primary`, which renames the sorted index into place and returns the segment list
 * and readers that `seal` recorded.
 */
#include "maintain/rewrite_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "db/directory.h"
#include "index/index_files.h"
#include "index/primary_entry.h"
#include "maintain/checkpoint_files.h"
#include "storage/layout.h"
#include "storage/segment.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::maintain {

namespace {

constexpr size_t kMaxSegmentBuffer = size_t{1} << 20;

// Wrap-around shows as a sum below `a`: a = UINT64_MAX - 1 and b = 5 wrap to 3, so UINT64_MAX is
// returned instead.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

}  // namespace

uint64_t rewrite_budget(uint64_t maintenance_pool_bytes) {
  // Integer division rounds down: a pool of 10 bytes gives 3, and a pool of 2 gives 0, which the
  // max lifts to 1.
  return std::max<uint64_t>(maintenance_pool_bytes / 3, 1);
}

RewriteOutput::RewriteOutput(std::string db_path, const memory::MemoryOptions& memory,
                             uint32_t segment_id, uint64_t committed_version)
    : db_path_(std::move(db_path)),
      segment_id_(segment_id),
      segment_path_(segment_path(db_path_, segment_id)) {
  const uint64_t budget = rewrite_budget(memory.maintenance_pool_bytes);
  if (int err = platform::open_file(segment_path_, O_WRONLY | O_CREAT | O_TRUNC, 0666, segment_)) {
    throw Error::io(err);
  }
  buffer_limit_ = static_cast<size_t>(std::min<uint64_t>(budget, kMaxSegmentBuffer));
  buffer_.reserve(buffer_limit_);
  const std::string scratch = db::index_build_temp_dir(db_path_, memory);
  durable::create_dirs(scratch);
  const std::string indexes = db::indexes_dir(db_path_);
  // The primary sort starts with stamp 0; `finish_primary` sets its real generation before
  // finishing it.
  primary_.emplace(durable::join(indexes, "primary.pidx.tmp"), scratch, 0, budget);
  blob_refs_.emplace(durable::join(indexes, kBlobRefsFileName), scratch, committed_version, budget);
}

void RewriteOutput::write_out(std::string_view bytes) {
  if (bytes.empty()) return;
  if (int err = platform::write_all(segment_.fd(), bytes.data(), bytes.size())) throw Error::io(err);
}

void RewriteOutput::append(std::string_view table, std::string_view id, uint64_t version,
                           std::optional<std::string_view> payload) {
  const size_t payload_at = segment::encode_entry_into(entry_, version, table, id, payload);
  // `written_` counts bytes already written plus those still buffered, so adding the payload's
  // position inside the entry gives its file offset. With 4096 bytes before the entry and the
  // payload 30 bytes into it, the index records 4126.
  const uint64_t offset = add_saturating(written_, payload_at);
  // This flush keeps file order equal to append order. An entry of at least `buffer_limit_` bytes
  // triggers it whenever the buffer holds anything, so the direct write below never overtakes
  // buffered entries.
  if (buffer_.size() + entry_.size() > buffer_limit_) {
    write_out(buffer_);
    buffer_.clear();
  }
  if (entry_.size() >= buffer_limit_) {
    write_out(entry_);
  } else {
    buffer_.append(entry_);
  }
  written_ = add_saturating(written_, entry_.size());

  db::encode_primary_key_into(table, id, key_);
  // A put records where its payload sits (segment, offset, length); a tombstone records only its
  // version.
  const db::VersionEntry stored =
      payload.has_value()
          ? db::VersionEntry::segment(version, segment_id_, offset, static_cast<uint32_t>(payload->size()))
          : db::VersionEntry::tombstone(version);
  db::encode_primary_entry_into(stored, value_);
  primary_->add(key_, value_);
}

void RewriteOutput::add_blob(std::string_view name) { blob_refs_->add(name, {}); }

void RewriteOutput::seal() {
  write_out(buffer_);
  buffer_.clear();
  // If the sync throws, `sealed_` stays false and `finish_primary` refuses to run.
  if (int err = durable::sync_all(segment_.fd())) throw Error::io(err);
  sealed_ = true;
  // When nothing was appended, the empty file is removed and `segments_` stays empty.
  if (written_ == 0) {
    segment_.close();
    if (int err = platform::unlink_path(segment_path_)) throw Error::io(err);
  } else {
    segments_.push_back(manifest::SegmentMeta{segment_id_, written_});
    readers_.insert_or_assign(segment_id_, db::SegmentReader::open(segment_path_));
  }
  durable::fsync_dir(durable::parent_of(segment_path_));
}

RewrittenPrimary RewriteOutput::finish_primary(uint64_t generation) {
  if (!sealed_) throw std::logic_error("the rewrite's segment is sealed before its index");
  const std::string indexes = db::indexes_dir(db_path_);
  const std::string temp = durable::join(indexes, "primary.pidx.tmp");
  const std::string target = durable::join(indexes, kPrimaryBaseFileName);
  primary_->set_generation(generation);
  primary_->finish();
  // The writer is ended before its output is renamed and reopened.
  primary_.reset();
  if (int err = platform::rename_path(temp, target)) throw Error::io(err);
  RewrittenPrimary out;
  std::shared_ptr<const paged::PagedIndex> index = paged::PagedIndex::open(target);
  struct stat st {};
  if (int err = platform::stat_path(target, st)) throw Error::io(err);
  out.bytes = static_cast<uint64_t>(st.st_size);
  out.generation = generation;
  out.index = db::PrimaryIdx::paged_named(std::move(index), std::string(kPrimaryBaseFileName), out.bytes,
                                          generation);
  out.segments = segments_;
  out.readers = readers_;
  return out;
}

std::shared_ptr<const paged::PagedIndex> RewriteOutput::finish_blob_refs() {
  // This sort writes under its final name, so no rename follows.
  blob_refs_->finish();
  blob_refs_.reset();
  return paged::PagedIndex::open(durable::join(db::indexes_dir(db_path_), kBlobRefsFileName));
}

}  // namespace vorlakdb::maintain
