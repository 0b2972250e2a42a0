// The three files a canonical segment rewrite writes (see rewrite.h):
//
//   segment      "segments/<new id>.seg": every version the row selection
//                emits, appended in emission order through one buffer of
//                min(budget, 1 MiB) bytes; a leftover file of that name is
//                truncated
//   primary      "indexes/primary.pidx": one entry per emitted version (its
//                place in the new segment, or a tombstone), built by an
//                external sort under "indexes/primary.pidx.tmp" and renamed
//                over the old file once finished; its header stamp is the
//                generation of the state the rewrite is about to publish
//   blob refs    "indexes/blob-gc.refs.tmp": every blob name a kept payload
//                references, once each, stamped with the committed version;
//                read by the blob collection and deleted after it
//
// The budget of each external sort is a third of the maintenance pool (at
// least one byte); their spill files go to the spill directory of the
// options, else "indexes/tmp", and are removed when a sort finishes or the
// writer is destroyed.
//
// Nothing here locks or publishes. A failure throws (Io for the file system,
// the encoders' InvalidArgument for the storage limits, the sorts' errors)
// and leaves the files as they are: a new segment no manifest names is an
// orphan for the next cleanup; "primary.pidx" may already hold the new
// index, which the generation stamp "primary.runs" records tells apart.
// Not copyable, not movable.
#ifndef VORLAKDB_MAINTAIN_REWRITE_OUTPUT_H_
#define VORLAKDB_MAINTAIN_REWRITE_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/payload.h"
#include "index/primary_index.h"
#include "platform/fs.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/paged/external_sort.h"
#include "storage/paged/paged_index.h"
#include "util/memory.h"

namespace vorlakdb::maintain {

inline constexpr std::string_view kBlobRefsFileName = "blob-gc.refs.tmp";
inline constexpr std::string_view kPrimaryBaseFileName = "primary.pidx";

// Each sort's budget: a third of the maintenance pool, at least 1.
uint64_t rewrite_budget(uint64_t maintenance_pool_bytes);

// The segment, its readers and the new primary index once finished.
struct RewrittenPrimary {
  std::vector<manifest::SegmentMeta> segments;  // empty, or the new segment
  db::SegmentReaders readers;
  uint64_t generation = 0;
  uint64_t bytes = 0;  // length of "primary.pidx"
  db::PrimaryIdx index;
};

class RewriteOutput {
 public:
  // Opens the new segment file `segment_id`, creates the scratch directory
  // and both sorts. Throws Io.
  RewriteOutput(std::string db_path, const memory::MemoryOptions& memory, uint32_t segment_id,
                uint64_t committed_version);
  RewriteOutput(const RewriteOutput&) = delete;
  RewriteOutput& operator=(const RewriteOutput&) = delete;

  // Appends one version of (table, id) to the segment (a put with its
  // payload, a tombstone without) and its entry to the primary sort.
  void append(std::string_view table, std::string_view id, uint64_t version,
              std::optional<std::string_view> payload);
  // Adds a referenced blob name.
  void add_blob(std::string_view name);

  // Flushes and fully syncs the segment; removes it when nothing was
  // written; syncs "segments". After this, `segments()` is final.
  void seal();
  const std::vector<manifest::SegmentMeta>& segments() const { return segments_; }
  uint64_t bytes_written() const { return written_; }

  // Finishes the primary sort stamped with `generation`, moves it over
  // "primary.pidx" and opens it. Call once, after `seal`.
  RewrittenPrimary finish_primary(uint64_t generation);
  // Finishes the blob reference sort and opens it.
  std::shared_ptr<const paged::PagedIndex> finish_blob_refs();

 private:
  void write_out(std::string_view bytes);

  std::string db_path_;
  uint32_t segment_id_;
  std::string segment_path_;
  platform::File segment_;
  std::string buffer_;
  size_t buffer_limit_;
  std::string entry_;
  std::string key_;
  std::string value_;
  uint64_t written_ = 0;
  bool sealed_ = false;
  std::vector<manifest::SegmentMeta> segments_;
  db::SegmentReaders readers_;
  std::optional<paged::ExternalPagedWriter> primary_;
  std::optional<paged::ExternalPagedWriter> blob_refs_;
};

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_REWRITE_OUTPUT_H_
