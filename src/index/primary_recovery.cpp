/*
 * Decides at open time which primary index the database gets, and builds it when none is usable.
 * The PrimaryRecovery constructor hashes the manifest and tables into a stamp, then tries the run
 * manifest and after it the base file against that stamp. With neither usable it sets up a
 * PrimaryEntryIndexer that feeds an external sort writer on writable opens or an in-memory delta
 * on read-only ones. recover_primary_index opens and maps each segment in manifest order and
 * passes its bytes to examine_segment, which indexes them or only validates them. It then calls
 * finish, which returns the persisted index, publishes the rebuild or rebuilds from the mapped
 * segments after damage.
 */
#include "index/primary_recovery.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "index/cleanup.h"
#include "index/index_files.h"
#include "platform/fs.h"
#include "storage/run_manifest.h"
#include "util/durable.h"
#include "util/saturating.h"

namespace vorlakdb::db {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Each byte is XORed in and then multiplied, so the result depends on byte order. The call
// sequence in primary_generation therefore defines the stamp: changing an order or a width changes
// every stamp, and each persisted index then fails its check and is replaced.
void fnv_bytes(uint64_t& hash, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) {
    hash ^= p[i];
    hash *= kFnvPrime;
  }
}

// Feeds the low `bytes` bytes of `value`, least significant first, so the stamp does not depend on
// host byte order. For example, 0x0102 with 2 bytes hashes 0x02 and then 0x01. The callers here
// pass 4 or 8.
void fnv_le(uint64_t& hash, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    const unsigned char b = static_cast<unsigned char>(value >> (8 * i));
    fnv_bytes(hash, &b, 1);
  }
}

using util::saturating_add;

// The length of the file at `path` from its status. Throws Io.
uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (int err = platform::stat_path(path, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// Same as file_length, but the length comes from an open descriptor, so it belongs to the file
// that is actually mapped rather than to whatever the path names later.
uint64_t fd_length(int fd) {
  struct stat st {};
  if (int err = platform::fstat_fd(fd, st); err != 0) throw Error::io(err);
  return static_cast<uint64_t>(st.st_size);
}

// A read-only mapping of the first `len` bytes of a file; an empty range
// maps nothing. Unmapped on destruction. Not copyable.
class SegmentMapping {
 public:
  SegmentMapping(int fd, uint64_t len) : len_(static_cast<size_t>(len)) {
    // A zero length leaves addr_ null, so prefix returns an empty view and the destructor unmaps
    // nothing.
    if (len_ == 0) return;
    if (int err = platform::map_readonly(fd, len_, addr_); err != 0) {
      addr_ = nullptr;
      throw Error::io(err);
    }
    // The pass reads each image front to back once; the result of the advice is not checked.
    platform::advise(addr_, len_, MADV_SEQUENTIAL);
  }
  SegmentMapping(const SegmentMapping&) = delete;
  SegmentMapping& operator=(const SegmentMapping&) = delete;
  ~SegmentMapping() {
    if (addr_ != nullptr) platform::unmap(addr_, len_);
  }

  // The first `len` bytes (at most the mapped length).
  std::string_view prefix(uint64_t len) const {
    if (addr_ == nullptr) return {};
    // Clamped to the mapped length. With a 100-byte file and a manifest length of 150 the view is
    // 100 bytes, so the walk's valid_len can never reach 150 and the segment counts as failed.
    return {static_cast<const char*>(addr_), std::min<size_t>(len_, static_cast<size_t>(len))};
  }

 private:
  const void* addr_ = nullptr;
  size_t len_;
};

// "<db>/segments/" followed by the name segment_file_name gives for the id.
std::string segment_path(const std::string& db_path, uint32_t id) {
  return durable::join(durable::join(db_path, "segments"), segment::segment_file_name(id));
}

}  // namespace

uint64_t primary_generation(uint64_t committed_version,
                            std::span<const manifest::SegmentMeta> segments,
                            std::span<const schema::TableSchema> tables) {
  uint64_t hash = kFnvOffset;
  fnv_le(hash, committed_version, 8);
  // Segments are hashed in span order, so a reordered list gives a different stamp even with the
  // same members.
  for (const manifest::SegmentMeta& segment : segments) {
    fnv_le(hash, segment.id, 4);
    fnv_le(hash, segment.len, 8);
  }
  for (const schema::TableSchema& table : tables) {
    // The length prefix makes the hashed stream name exactly one table list, so names split
    // differently, such as "ab","c" and "a","bc", never feed the same bytes.
    fnv_le(hash, table.name.size(), 8);
    fnv_bytes(hash, table.name.data(), table.name.size());
    fnv_le(hash, table.epoch, 8);
  }
  return hash;
}

std::string primary_index_path(std::string_view db_path) {
  return durable::join(indexes_dir(db_path), kPrimaryIndexFile);
}

PrimaryIdx load_primary_runs(const std::string& db_path, uint64_t expected_generation) {
  const std::string dir = indexes_dir(db_path);
  run_manifest::PrimaryRunManifest manifest =
      run_manifest::PrimaryRunManifest::load(dir, expected_generation);
  PrimaryIdx index = PrimaryIdx::empty();
  absl::flat_hash_set<std::string> seen;
  for (run_manifest::PrimaryRunMeta& run : manifest.runs) {
    // Checked before anything is opened, so two layers never map the same file.
    if (!seen.insert(run.file).second) {
      throw Error::corrupt("primary run manifest: duplicate filename");
    }
    const std::string path = durable::join(dir, run.file);
    // A cheap status read runs before the mapping and the page checks.
    if (file_length(path) != run.bytes) {
      throw Error::corrupt("primary run " + run.file + " has the wrong length");
    }
    std::shared_ptr<const paged::PagedIndex> paged = paged::PagedIndex::open(path);
    // Compared with the run's own generation from the manifest, not with the expected stamp; the
    // manifest's generation is checked by PrimaryRunManifest::load.
    if (paged->generation() != run.generation) {
      throw Error::corrupt("primary run " + run.file + " has the wrong generation");
    }
    paged->validate_pages();
    // The run is moved only after its file name has been used for the checks. Layers keep manifest
    // order.
    index.mutable_layers().push_back(PrimaryLayer{std::move(run), std::move(paged)});
  }
  index.set_generation(manifest.generation);
  return index;
}

std::optional<PrimaryIdx> load_primary_base_file(const std::string& db_path,
                                                 uint64_t expected_generation) {
  const std::string path = primary_index_path(db_path);
  try {
    // The length is read before mapping and is recorded as the layer's byte count.
    const uint64_t bytes = file_length(path);
    std::shared_ptr<const paged::PagedIndex> paged = paged::PagedIndex::open(path);
    // A mismatched stamp returns nothing without checking pages.
    if (paged->generation() != expected_generation) return std::nullopt;
    paged->validate_pages();
    return PrimaryIdx::paged_named(std::move(paged), std::string(kPrimaryIndexFile), bytes,
                                   expected_generation);
  } catch (const Error&) {
    // Only Error exceptions are swallowed; any other exception type still propagates.
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// PrimaryEntryIndexer

PrimaryEntryIndexer::PrimaryEntryIndexer(std::span<const schema::TableSchema> tables,
                                         bool catalog_filter, paged::ExternalPagedWriter* writer,
                                         PrimaryDeltaMap* delta, uint64_t index_delta_pool_bytes,
                                         Purpose purpose)
    : catalog_filter_(catalog_filter),
      writer_(writer),
      delta_(delta),
      pool_(index_delta_pool_bytes),
      purpose_(purpose) {
  // The first of two tables of one name wins, as Catalog::table finds it.
  for (const schema::TableSchema& table : tables) epochs_.try_emplace(table.name, table.epoch);
}

// With the filter off, every entry is kept. Otherwise a table missing from the catalog is skipped,
// an epoch of 0 keeps every version, and any other epoch keeps only versions strictly above it:
// with epoch 5, version 5 is skipped and version 6 is kept.
bool PrimaryEntryIndexer::wanted(const segment::EntryRef& entry) const {
  if (!catalog_filter_) return true;
  auto it = epochs_.find(entry.table);
  if (it == epochs_.end()) return false;
  return it->second == 0 || entry.version > it->second;
}

void PrimaryEntryIndexer::operator()(const segment::EntryRef& entry) {
  if (!wanted(entry)) return;
  // A tombstone records only its version; a live entry records where its payload sits in the
  // current segment.
  VersionEntry version =
      entry.tombstone
          ? VersionEntry::tombstone(entry.version)
          : VersionEntry::segment(entry.version, segment_, entry.payload_offset, entry.payload_len);
  // The writer path reuses the key_ and value_ buffers across entries and never counts against the
  // index-delta pool.
  if (writer_ != nullptr) {
    encode_primary_key_into(entry.table, entry.id, key_);
    encode_primary_entry_into(version, value_);
    writer_->add(key_, value_);
    return;
  }
  // Each entry costs table bytes plus id bytes plus kRebuildEntryOverhead, saturating so the sum
  // never wraps. Table "users" with a 10-byte id costs 175. With a 1750-byte pool, ten such
  // entries reach exactly 1750 and pass, and the eleventh brings the total to 1925 and throws.
  estimate_ = saturating_add(
      estimate_, saturating_add(saturating_add(entry.table.size(), entry.id.size()),
                                kRebuildEntryOverhead));
  if (estimate_ > pool_) {
    const std::string pool = std::to_string(pool_);
    throw Error::with_text(
        ErrorKind::MemoryLimit,
        purpose_ == Purpose::MissingOrStale
            ? "read-only recovery needs more than " + pool +
                  " bytes for a missing/stale primary index; open writable once to rebuild its "
                  "mmap index or raise memory.index_delta_pool_bytes"
            : "read-only recovery needs more than " + pool +
                  " bytes for a damaged primary index; open writable from a repaired copy or "
                  "raise memory.index_delta_pool_bytes");
  }
  // Reached only after the pool check, so the entry that overflows the pool is never pushed.
  delta_->push(entry.table, entry.id, std::move(version));
}

// ---------------------------------------------------------------------------
// PrimaryRecovery

PrimaryRecovery::PrimaryRecovery(std::string db_path, const manifest::Manifest& manifest,
                                 std::span<const schema::TableSchema> tables,
                                 const memory::MemoryOptions& memory, bool read_only, bool ddl_pending)
    : db_path_(std::move(db_path)),
      segments_(manifest.segments),
      tables_(tables),
      memory_(memory),
      read_only_(read_only),
      memory_index_(PrimaryIdx::empty()) {
  // Computed before any load, because both loaders compare against it.
  expected_ = primary_generation(manifest.committed_version, manifest.segments, tables);
  try {
    persisted_.emplace(load_primary_runs(db_path_, expected_));
  } catch (const Error&) {
    // Unusable runs only mean that the base file is tried next.
    persisted_ = load_primary_base_file(db_path_, expected_);
  }
  loaded_persisted_ = persisted_.has_value();
  // Starts equal to loaded_persisted_; only mark_segment_damaged clears it.
  usable_ = loaded_persisted_;
  // No writer and no indexer are created, so examine_segment only validates.
  if (loaded_persisted_) return;

  if (!read_only_) {
    const std::string indexes = indexes_dir(db_path_);
    // The temp file is renamed over "primary.pidx" in finish_rebuild.
    writer_.emplace(durable::join(indexes, kPrimaryIndexTemp), index_build_temp_dir(db_path_, memory_),
                    expected_,
                    memory_.maintenance_pool_bytes);
  }
  // A read-only open never reads the schema-change intent, so it always
  // filters by the catalog.
  const bool filter = read_only_ || !ddl_pending;
  // The indexer keeps pointers into writer_ and memory_index_, which is why PrimaryRecovery cannot
  // be moved.
  indexer_.emplace(tables_, filter, writer_.has_value() ? &*writer_ : nullptr,
                   &memory_index_.mutable_delta(), memory_.index_delta_pool_bytes,
                   PrimaryEntryIndexer::Purpose::MissingOrStale);
}

PrimaryRecovery::~PrimaryRecovery() = default;

segment::SegmentValidity PrimaryRecovery::examine_segment(uint32_t id, std::string_view bytes) {
  if (loaded_persisted_) return segment::validate_segment(bytes);
  // Set before the walk so each segment VersionEntry names the segment it came from.
  indexer_->set_segment(id);
  return segment::visit_segment(bytes, *indexer_);
}

PrimaryIdx PrimaryRecovery::finish(const SegmentReaders& segments) {
  if (finished_) throw std::logic_error("primary recovery finished twice");
  // Set before any work, so a finish that throws cannot be retried.
  finished_ = true;
  if (!read_only_) {
    // usable_ is not consulted, because recover_primary_index marks segments damaged only on
    // read-only opens; writable opens throw instead.
    PrimaryIdx index = loaded_persisted_ ? std::move(*persisted_) : finish_rebuild();
    finish_writable(index);
    return index;
  }
  // Holds whatever the pass indexed, up to the first bad entry of each readable segment.
  if (!loaded_persisted_) return std::move(memory_index_);
  if (usable_) return std::move(*persisted_);
  return build_damaged(segments);
}

PrimaryIdx PrimaryRecovery::finish_rebuild() {
  const std::string indexes = indexes_dir(db_path_);
  const std::string temp = durable::join(indexes, kPrimaryIndexTemp);
  const std::string target = primary_index_path(db_path_);
  try {
    // On any failure the partial temp file is removed and the error rethrown.
    writer_->finish();
  } catch (...) {
    (void)platform::unlink_path(temp);
    throw;
  }
  if (int err = platform::rename_path(temp, target); err != 0) throw Error::io(err);
  // The directory is synced after the rename, so the renamed file is durable before the run
  // manifest that lists it is published.
  durable::fsync_dir(indexes);
  std::shared_ptr<const paged::PagedIndex> paged = paged::PagedIndex::open(target);
  const uint64_t bytes = file_length(target);
  PrimaryIdx index =
      PrimaryIdx::paged_named(std::move(paged), std::string(kPrimaryIndexFile), bytes, expected_);
  // Published only once the file is in place, so the manifest never lists a missing file.
  publish_primary_run_manifest(db_path_, expected_, index.run_metas());
  return index;
}

void PrimaryRecovery::finish_writable(const PrimaryIdx& index) {
  try {
    (void)run_manifest::PrimaryRunManifest::load(indexes_dir(db_path_), expected_);
  } catch (const Error&) {
    publish_primary_run_manifest(db_path_, expected_, index.run_metas());
  }
  // Runs after the manifest is known to be readable, so orphans are judged against the current
  // list.
  cleanup_primary_run_orphans(db_path_);
}

PrimaryIdx PrimaryRecovery::build_damaged(const SegmentReaders& segments) {
  // Releases the persisted index's mappings before the in-memory build starts.
  persisted_.reset();
  PrimaryIdx index = PrimaryIdx::empty();
  // A fresh indexer whose estimate starts at zero. It always filters by the catalog and reports
  // the Damaged text on overflow.
  PrimaryEntryIndexer indexer(tables_, /*catalog_filter=*/true, nullptr, &index.mutable_delta(),
                              memory_.index_delta_pool_bytes,
                              PrimaryEntryIndexer::Purpose::Damaged);
  for (const manifest::SegmentMeta& meta : segments_) {
    auto it = segments.find(meta.id);
    if (it == segments.end()) continue;  // the pass could not open it
    const int fd = it->second->fd();
    // Only bytes present in both the file and the manifest are mapped and walked.
    const uint64_t examined = std::min(fd_length(fd), meta.len);
    SegmentMapping mapping(fd, examined);
    indexer.set_segment(meta.id);
    (void)segment::visit_segment(mapping.prefix(examined), indexer);
  }
  return index;
}

// ---------------------------------------------------------------------------
// The segment pass

RecoveredPrimary recover_primary_index(const std::string& db_path,
                                       const manifest::Manifest& manifest,
                                       std::span<const schema::TableSchema> tables,
                                       const memory::MemoryOptions& memory, bool read_only,
                                       bool ddl_pending, std::vector<std::string>& warnings) {
  // Construction can already throw, for example the writer's Io on a writable open.
  PrimaryRecovery recovery(db_path, manifest, tables, memory, read_only, ddl_pending);
  SegmentReaders readers;
  for (const manifest::SegmentMeta& meta : manifest.segments) {
    const std::string name = segment::segment_file_name(meta.id);
    platform::File file;
    if (int err = platform::open_file(segment_path(db_path, meta.id), O_RDONLY, 0, file);
        err != 0) {
      if (!read_only) throw Error::io(err);
      warnings.push_back("segment " + name +
                         " is unreadable: " + IoError::from_errno(err).text());
      // No reader is stored for this segment, so build_damaged skips it.
      recovery.mark_segment_damaged();
      continue;
    }
    const uint64_t file_len = fd_length(file.fd());
    // A read-only open carries on with the shorter prefix, which then fails the validation check
    // below.
    if (!read_only && file_len < meta.len) {
      throw Error::corrupt("segment " + name + " shorter than manifest (" +
                           std::to_string(file_len) + " < " + std::to_string(meta.len) + ")");
    }
    segment::SegmentValidity validity;
    {
      // The whole file is mapped, but only the prefix is examined; the mapping is scoped so it is
      // unmapped before the file moves into its reader.
      SegmentMapping mapping(file.fd(), file_len);
      validity = recovery.examine_segment(meta.id, mapping.prefix(std::min(file_len, meta.len)));
    }
    if (validity.valid_len != meta.len) {
      if (!read_only) throw Error::corrupt("segment " + name + " failed validation");
      warnings.push_back("segment " + name + " failed validation");
      recovery.mark_segment_damaged();
    }
    // Damaged segments keep their readers too, so build_damaged can index their valid prefix.
    readers[meta.id] = std::make_shared<const SegmentReader>(std::move(file));
  }
  // Braced initialization runs in order, so finish reads `readers` before they are moved into the
  // result.
  RecoveredPrimary out{recovery.finish(readers), std::move(readers)};
  return out;
}

}  // namespace vorlakdb::db
