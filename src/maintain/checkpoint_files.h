// The files a checkpoint makes from the in-memory versions of the primary
// index, shared by the synchronous and the background checkpoint:
//
//   collect_delta       the Mem and MemTombstone versions of a delta map in
//                       primary-key order: tables by their key prefix (name
//                       length first, then bytes), ids ascending, versions
//                       as the delta holds them (ascending); payloads are
//                       shared, not copied; Segment and Tombstone versions
//                       are already on disk and are passed over
//   write_segment_file  those versions in commit-version order as one new
//                       segment file, fully synced, then its directory
//   write_primary_run   the primary run over that segment: per version its
//                       key and its place in the segment (or a tombstone),
//                       written under a staging name, synced, renamed into
//                       place, the directory synced, then opened
//   ReservedWalFiles    two new, empty, synced WAL files that a failure
//                       before they are published removes again
//
// Nothing here locks. The collector reads a delta the caller keeps
// unchanged while it runs (under the state lock, or a frozen delta, which
// never changes); the writers touch only their own new files. Every
// failure throws the engine's Error (Io for the file system, the encoders'
// InvalidArgument for the storage limits) and leaves behind what the
// function's comment says.
#ifndef VORLAKDB_MAINTAIN_CHECKPOINT_FILES_H_
#define VORLAKDB_MAINTAIN_CHECKPOINT_FILES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/primary_delta.h"
#include "index/primary_entry.h"
#include "index/primary_index.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"

namespace vorlakdb::maintain {

// One in-memory version collected for writing. A put carries its payload
// (a share of the delta's buffer); a delete carries none.
struct MemEntry {
  db::MemPayload payload;  // buf is null for a delete
  uint64_t version = 0;
  uint64_t id_offset = 0;  // the id's bytes in CollectedDelta::ids
  uint32_t id_len = 0;
  uint32_t table = 0;  // index into CollectedDelta::tables

  bool is_put() const { return payload.buf != nullptr; }
};

// What `collect_delta` gathers. Refers to nothing of the delta but the
// shared payload buffers. Movable, not copyable.
struct CollectedDelta {
  CollectedDelta() = default;
  CollectedDelta(const CollectedDelta&) = delete;
  CollectedDelta& operator=(const CollectedDelta&) = delete;
  CollectedDelta(CollectedDelta&&) noexcept = default;
  CollectedDelta& operator=(CollectedDelta&&) noexcept = default;

  // The delta's tables in primary-key order.
  std::vector<std::string> tables;
  // Every collected id, one after the other.
  std::string ids;
  // In primary-key order: table, id, version.
  std::vector<MemEntry> entries;
  // Some id contributed two or more entries.
  bool id_with_several_entries = false;
  // Some id holds two or more versions of any kind.
  bool id_with_several_versions = false;

  std::string_view id_of(const MemEntry& entry) const {
    return std::string_view(ids).substr(entry.id_offset, entry.id_len);
  }
};

// See the top of this file. Throws only std::bad_alloc.
CollectedDelta collect_delta(const db::PrimaryDeltaMap& delta);

// "<db>/segments/<id>.seg".
std::string segment_path(std::string_view db_path, uint32_t id);

// Where each entry of a written segment put its payload.
struct WrittenSegment {
  uint64_t len = 0;
  // Per entry of the collection (same index): the absolute offset of its
  // payload in the file (for a delete, where its payload would begin).
  std::vector<uint64_t> payload_offsets;
};

// Creates (or truncates) `path` (mode 0666 before the umask) and writes the
// collected entries in ascending commit version, through a buffer of
// `buffer_bytes` (at least 1); the running length saturates. Then a full
// sync of the file and of its directory. Throws the encoder's
// InvalidArgument (a name, id or payload beyond the storage limits) or Io;
// the partly written file stays.
WrittenSegment write_segment_file(const std::string& path, const CollectedDelta& collected,
                                  size_t buffer_bytes);

// The buffer a checkpoint writes through: min(max(pool, 1), 1 MiB) bytes.
size_t checkpoint_buffer_bytes(uint64_t maintenance_pool_bytes);

// The primary run file names: "primary.pidx" (the base file, level 255)
// when the index has no run at all, else "primary-L0-<ULID>.pidx.run"
// (level 0) with a new ULID.
struct RunName {
  std::string file;
  uint8_t level = 0;
};
RunName new_primary_run_name(bool base);

// `name` with its last extension replaced by "run.tmp": primary.run.tmp,
// primary-L0-<ULID>.pidx.run.tmp.
std::string run_staging_name(std::string_view name);

// A written and opened primary run.
struct WrittenRun {
  run_manifest::PrimaryRunMeta meta;
  std::shared_ptr<const paged::PagedIndex> index;
};

// Writes the primary run `name` (level `level`, header stamp `generation`)
// in "indexes" of `db_path` over the segment `segment_id` that
// `write_segment_file` wrote for `collected`. Entries in collection order;
// a version at or below the epoch of its table in `tables` (0 for a table
// not there) stays out. The run goes to its staging name first; when
// writing or finishing it fails the staging file is removed and the error
// thrown. With no entry added and `keep_empty` false the staging file is
// removed and nothing returned. Otherwise it is renamed to `name`,
// "indexes" is synced, and the file is measured and opened; a failure there
// throws and leaves the file.
std::optional<WrittenRun> write_primary_run(const std::string& db_path, const RunName& name,
                                            uint64_t generation, const CollectedDelta& collected,
                                            const WrittenSegment& segment, uint32_t segment_id,
                                            std::span<const schema::TableSchema> tables,
                                            bool keep_empty);

// Two WAL files reserved for a WAL hand-over: `first` and `first + 1`, each
// created new (an existing file fails the reservation and is left alone),
// synced and closed. Until `disarm`, destroying the reservation removes the
// files it created (failures ignored). Not copyable, not movable.
class ReservedWalFiles {
 public:
  // Creates both files. Throws Io; whatever it created is removed again.
  ReservedWalFiles(std::string db_path, uint32_t first);
  ReservedWalFiles(const ReservedWalFiles&) = delete;
  ReservedWalFiles& operator=(const ReservedWalFiles&) = delete;
  ~ReservedWalFiles();

  // The files are now named by a published manifest: keep them.
  void disarm() { armed_ = false; }

 private:
  void create(uint32_t id);
  void remove_created() noexcept;

  std::string db_path_;
  std::vector<std::string> created_;
  bool armed_ = true;
};

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_CHECKPOINT_FILES_H_
