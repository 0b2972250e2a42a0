/*
 * Turns a delta map into checkpoint files. collect_delta flattens the map into a CollectedDelta
 * whose entries point at sorted table names and a packed id string. write_segment_file writes
 * those entries in commit-version order and records each payload offset at the entry's collection
 * index. write_primary_run reads those offsets back by the same index, so the segment must be
 * written from the same collection before the run. ReservedWalFiles stands apart: it only tracks
 * the paths it created, so that it can unlink them.
 */
#include "maintain/checkpoint_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <utility>

#include "index/index_files.h"
#include "platform/fs.h"
#include "storage/layout.h"
#include "storage/paged/paged_writer.h"
#include "storage/segment.h"
#include "storage/wal.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::maintain {

namespace {

// Upper bound for checkpoint_buffer_bytes, so a large maintenance pool still writes in chunks of
// at most this size.
constexpr size_t kMaxBufferBytes = size_t{1} << 20;

// Unsigned addition wraps, so a sum smaller than a means it overflowed; the result then sticks at
// UINT64_MAX, e.g. UINT64_MAX - 1 plus 5 gives UINT64_MAX rather than 3.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Primary-key order of table names: length first, then bytes.
bool table_key_less(const std::string& a, const std::string& b) {
  // Example: "b" sorts before "aa" because its length 1 is below 2; only names of equal length are
  // compared byte by byte.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Writes all of `bytes` to `fd`. Throws Io.
void write_bytes(int fd, std::string_view bytes) {
  if (bytes.empty()) return;
  if (int err = platform::write_all(fd, bytes.data(), bytes.size())) throw Error::io(err);
}

}  // namespace

CollectedDelta collect_delta(const db::PrimaryDeltaMap& delta) {
  CollectedDelta out;
  out.tables.reserve(delta.tables().size());
  // The map's own iteration order is not relied on; the names are sorted so that the table index
  // stored in each entry follows key order.
  for (const auto& [name, table] : delta.tables()) out.tables.push_back(name);
  std::sort(out.tables.begin(), out.tables.end(), table_key_less);

  for (uint32_t t = 0; t < out.tables.size(); ++t) {
    const db::PrimaryTableDelta* table = delta.table(out.tables[t]);
    for (const db::PrimaryTableDelta::Item item : table->iter()) {
      // This looks at all versions, including the Segment and Tombstone ones skipped below, so it
      // can be set while id_with_several_entries stays false.
      if (item.versions.size() > 1) out.id_with_several_versions = true;
      // This is where the id will land if it contributes any entry; it is taken before the append,
      // so every entry of the id shares it.
      const uint64_t id_offset = out.ids.size();
      size_t taken = 0;
      for (const db::VersionEntry& version : item.versions) {
        if (!version.is_memtable()) continue;
        MemEntry entry;
        // A MemTombstone leaves the payload default-constructed, so its buf stays null and is_put
        // reports a delete.
        if (version.kind() == db::VersionKind::Mem) entry.payload = version.mem_payload();
        entry.version = version.version;
        entry.id_offset = id_offset;
        entry.id_len = static_cast<uint32_t>(item.id.size());
        entry.table = t;
        out.entries.push_back(std::move(entry));
        ++taken;
      }
      // The id is stored once per item, and only when some version was taken, so ids holds no
      // bytes that no entry refers to.
      if (taken > 0) out.ids.append(item.id);
      if (taken > 1) out.id_with_several_entries = true;
    }
  }
  return out;
}

std::string segment_path(std::string_view db_path, uint32_t id) {
  return durable::join(durable::join(db_path, layout::kSegmentsDir), segment::segment_file_name(id));
}

size_t checkpoint_buffer_bytes(uint64_t maintenance_pool_bytes) {
  // Example: a pool of 0 gives 1 byte, 64 KiB gives 64 KiB, and 8 MiB gives kMaxBufferBytes.
  return static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(maintenance_pool_bytes, 1), kMaxBufferBytes));
}

WrittenSegment write_segment_file(const std::string& path, const CollectedDelta& collected,
                                  size_t buffer_bytes) {
  buffer_bytes = std::max<size_t>(buffer_bytes, 1);
  const std::vector<MemEntry>& entries = collected.entries;
  // Indices are sorted instead of entries, so that payload_offsets can be filled at the collection
  // index write_primary_run later reads. The stable sort keeps entries with equal versions in
  // collection order.
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].version < entries[b].version;
  });

  platform::File file;
  if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
    throw Error::io(err);
  }
  WrittenSegment out;
  out.payload_offsets.resize(entries.size());
  std::string buffer;
  buffer.reserve(buffer_bytes);
  std::string encoded;
  for (uint32_t index : order) {
    const MemEntry& entry = entries[index];
    std::optional<std::string_view> payload;
    if (entry.is_put()) payload = entry.payload.bytes();
    const size_t payload_at = segment::encode_entry_into(
        encoded, entry.version, collected.tables[entry.table], collected.id_of(entry), payload);
    // payload_at is the payload's offset inside this encoded entry; adding the length written so
    // far makes it absolute, e.g. an entry starting at 4096 whose payload begins 30 bytes in gets
    // 4126.
    out.payload_offsets[index] = add_saturating(out.len, payload_at);
    out.len = add_saturating(out.len, encoded.size());
    // The buffer is flushed first when this entry would overflow it, so buffered entries reach the
    // file before this one and file order stays version order.
    if (buffer.size() + encoded.size() > buffer_bytes) {
      write_bytes(file.fd(), buffer);
      buffer.clear();
    }
    // An entry at least as large as the buffer bypasses it and is written right after the flush
    // above; smaller ones are appended.
    if (encoded.size() >= buffer_bytes) {
      write_bytes(file.fd(), encoded);
    } else {
      buffer.append(encoded);
    }
  }
  write_bytes(file.fd(), buffer);
  // The file's data is synced before its directory, so that both its bytes and its new name are on
  // disk.
  if (int err = durable::sync_all(file.fd())) throw Error::io(err);
  file.close();
  durable::fsync_dir(durable::parent_of(path));
  return out;
}

RunName new_primary_run_name(bool base) {
  if (base) return RunName{"primary.pidx", db::kBaseLevel};
  return RunName{"primary-L0-" + util::new_ulid_text() + ".pidx.run", 0};
}

std::string run_staging_name(std::string_view name) {
  // Example: "primary.pidx" loses ".pidx" to give "primary.run.tmp"; a name without a dot keeps
  // its whole text.
  const size_t dot = name.rfind('.');
  std::string out(dot == std::string_view::npos ? name : name.substr(0, dot));
  out += ".run.tmp";
  return out;
}

std::optional<WrittenRun> write_primary_run(const std::string& db_path, const RunName& name,
                                            uint64_t generation, const CollectedDelta& collected,
                                            const WrittenSegment& segment, uint32_t segment_id,
                                            std::span<const schema::TableSchema> tables,
                                            bool keep_empty) {
  const std::string dir = db::indexes_dir(db_path);
  const std::string staging = durable::join(dir, run_staging_name(name.file));
  const std::string target = durable::join(dir, name.file);

  // The epoch of each collected table; a table the catalog lacks counts 0.
  std::vector<uint64_t> epochs(collected.tables.size(), 0);
  for (size_t t = 0; t < collected.tables.size(); ++t) {
    for (const schema::TableSchema& table : tables) {
      if (table.name == collected.tables[t]) {
        epochs[t] = table.epoch;
        break;
      }
    }
  }

  uint64_t added = 0;
  try {
    // The staging file carries generation in its header; any failure inside this block unlinks it
    // before rethrowing.
    paged::PagedWriter writer = paged::PagedWriter::create(staging, generation);
    std::string key;
    std::string value;
    value.reserve(db::kSegmentEntrySize);
    for (size_t i = 0; i < collected.entries.size(); ++i) {
      const MemEntry& entry = collected.entries[i];
      // Versions at or below the table epoch are left out, e.g. with epoch 40 version 40 is
      // skipped and 41 kept; added counts only the kept ones.
      if (entry.version <= epochs[entry.table]) continue;
      db::encode_primary_key_into(collected.tables[entry.table], collected.id_of(entry), key);
      // The stored value points into segment segment_id at the offset write_segment_file recorded
      // for index i, with the in-memory payload length.
      const db::VersionEntry stored =
          entry.is_put() ? db::VersionEntry::segment(entry.version, segment_id,
                                                     segment.payload_offsets[i], entry.payload.len)
                         : db::VersionEntry::tombstone(entry.version);
      db::encode_primary_entry_into(stored, value);
      writer.add(key, value);
      ++added;
    }
    writer.finish();
  } catch (...) {
    (void)platform::unlink_path(staging);
    throw;
  }
  // With keep_empty false an empty run is discarded rather than renamed into place.
  if (added == 0 && !keep_empty) {
    (void)platform::unlink_path(staging);
    return std::nullopt;
  }

  // From here on a failure leaves the renamed file; the run's byte size comes from stat after the
  // rename.
  if (int err = platform::rename_path(staging, target)) throw Error::io(err);
  durable::fsync_dir(dir);
  struct stat st {};
  if (int err = platform::stat_path(target, st)) throw Error::io(err);
  WrittenRun run;
  run.meta.file = name.file;
  run.meta.level = name.level;
  run.meta.bytes = static_cast<uint64_t>(st.st_size);
  run.meta.generation = generation;
  run.index = paged::PagedIndex::open(target);
  return run;
}

// ---------------------------------------------------------------------------
// ReservedWalFiles

ReservedWalFiles::ReservedWalFiles(std::string db_path, uint32_t first) : db_path_(std::move(db_path)) {
  // If the second create throws, the first file is unlinked again. created_ lists only paths whose
  // open succeeded, so a file that already existed, and made the open fail, is never removed.
  try {
    create(first);
    create(first + 1);
  } catch (...) {
    remove_created();
    throw;
  }
}

ReservedWalFiles::~ReservedWalFiles() {
  // After disarm the files outlive this object.
  if (armed_) remove_created();
}

void ReservedWalFiles::create(uint32_t id) {
  const std::string path = wal::wal_path(db_path_, id);
  platform::File file;
  if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666, file)) {
    throw Error::io(err);
  }
  // The path is recorded before the sync, so a failed sync still gets the file removed.
  created_.push_back(path);
  if (int err = durable::sync_retry(file.fd())) throw Error::io(err);
}

void ReservedWalFiles::remove_created() noexcept {
  for (const std::string& path : created_) (void)platform::unlink_path(path);
  // Clearing makes a second call a no-op.
  created_.clear();
}

}  // namespace vorlakdb::maintain
