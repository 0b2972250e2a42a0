#include "db/open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <utility>

#include "db/create.h"
#include "db/directory.h"
#include "db/text_build.h"
#include "db/vector_build.h"
#include "index/cleanup.h"
#include "index/primary_recovery.h"
#include "index/secondary_load.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "storage/wal_writer.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::db {

namespace {

// Turns a repair whose rename succeeded but whose directory sync failed into
// the CommitUnknown error of that repair.
void require_synced(const durable::PublishOutcome& outcome, std::string_view what) {
  if (outcome.ok()) return;
  throw Error::with_text(ErrorKind::CommitUnknown,
                         std::string(what) + outcome.post_rename_error->text());
}

Error retained_above_pool(uint64_t retained, uint64_t pool) {
  return Error::with_text(ErrorKind::MemoryLimit,
                          "opening retained an estimated " + std::to_string(retained) +
                              " index-delta bytes, exceeding memory.index_delta_pool_bytes (" +
                              std::to_string(pool) +
                              "); open writable with a larger pool to consolidate recovery state");
}

// Cuts a WAL file back to its valid prefix and makes the cut durable.
void truncate_torn_tail(const std::string& path, uint64_t valid_end) {
  platform::File file;
  if (int err = platform::open_file(path, O_WRONLY, 0, file)) throw Error::io(err);
  if (int err = platform::truncate_fd(file.fd(), valid_end)) throw Error::io(err);
  if (int err = durable::sync_all(file.fd())) throw Error::io(err);
}

// What the WAL replay adds to the recovered state.
struct Replay {
  std::map<std::string, int64_t> identity_high_water;
  uint64_t last_applied = 0;
  uint32_t last_wal_id = 0;
  uint64_t payload_bytes = 0;
};

// Pushes the changes of one commit record into the live delta. The payloads
// of a record are copied once into one shared buffer (the record's arena),
// which every put version of the record references; a record whose payloads
// would not fit the 32-bit offsets of one buffer gets one buffer per put.
void apply_record(const wal::WalRecord& record, PrimaryDeltaMap& delta, Replay& replay) {
  uint64_t arena_len = 0;
  for (const wal::WalChange& change : record.changes()) {
    if (change.payload) arena_len += change.payload->size();
  }
  std::shared_ptr<std::string> arena;
  if (arena_len > 0 && arena_len <= UINT32_MAX) {
    arena = std::make_shared<std::string>();
    arena->reserve(arena_len);
    for (const wal::WalChange& change : record.changes()) {
      if (change.payload) arena->append(*change.payload);
    }
  }
  uint32_t offset = 0;
  for (const wal::WalChange& change : record.changes()) {
    if (!change.payload) {
      delta.push(change.table, std::string(change.id), VersionEntry::mem_tombstone(record.version));
      continue;
    }
    const uint32_t len = static_cast<uint32_t>(change.payload->size());
    MemPayload payload;
    if (arena != nullptr) {
      payload = MemPayload{arena, offset, len};
      offset += len;
    } else {
      payload = MemPayload::whole(std::make_shared<const std::string>(*change.payload));
    }
    delta.push(change.table, std::string(change.id),
               VersionEntry::mem(record.version, std::move(payload)));
    replay.payload_bytes = saturating_add(replay.payload_bytes, len);
  }
}

// Replays the WAL chain from its first file into `delta`.
Replay replay_wal(const std::string& path, const manifest::Manifest& manifest, bool read_only,
                  PrimaryDeltaMap& delta, std::vector<std::string>& warnings) {
  struct stat st;
  if (platform::stat_path(wal::wal_path(path, manifest.wal_id), st) != 0) {
    throw Error::corrupt("active WAL " + std::to_string(manifest.wal_id) +
                         " is missing; it may have contained commits above manifest version " +
                         std::to_string(manifest.committed_version));
  }

  Replay replay;
  replay.identity_high_water = manifest.identity_high_water;
  replay.last_applied = manifest.committed_version;
  // The chain the check accepted starts at the lower of the two ids; records
  // at or below the committed version are skipped, so starting there is
  // harmless when `wal_id` is the lower one.
  uint32_t id = std::min(manifest.wal_id, manifest.required_wal_id);
  replay.last_wal_id = id;
  std::string bytes;
  for (;;) {
    const std::string file = wal::wal_path(path, id);
    if (platform::stat_path(file, st) != 0) break;  // the end of the chain

    bool readable = true;
    try {
      wal::read_wal_file(file, bytes);
    } catch (const Error& e) {
      if (!read_only) throw;
      warnings.push_back("wal " + std::to_string(id) +
                         " could not be read; its commits are left out: " + e.display());
      bytes.clear();
      readable = false;
    }
    const wal::WalScan scan = wal::scan_wal(bytes);
    if (scan.damage) {
      // The chain check refuses this; the file changed since.
      throw Error::corrupt("wal " + std::to_string(id) + " at offset " +
                           std::to_string(scan.valid_end) + ": " + *scan.damage);
    }
    if (readable && !scan.complete) {
      if (read_only) {
        warnings.push_back("wal " + std::to_string(id) +
                           " ends in an incomplete record at offset " +
                           std::to_string(scan.valid_end) + "; the rest is left out");
      } else {
        truncate_torn_tail(file, scan.valid_end);
      }
    }

    for (const wal::WalRecord& record : scan.records) {
      if (record.version <= replay.last_applied) continue;
      if (record.version != replay.last_applied + 1) {
        throw Error::corrupt("WAL commit version gap: expected " +
                             std::to_string(replay.last_applied + 1) + ", found " +
                             std::to_string(record.version));
      }
      for (const wal::IdentityMark& mark : record.identity_high_water()) {
        auto [it, inserted] = replay.identity_high_water.try_emplace(std::string(mark.table),
                                                                     mark.value);
        if (!inserted) it->second = std::max(it->second, mark.value);
      }
      apply_record(record, delta, replay);
      replay.last_applied = record.version;
    }

    replay.last_wal_id = id;
    if (!scan.complete || id == UINT32_MAX) break;
    ++id;
  }
  return replay;
}

// The per-table high ids, the greatest ULID among stored ids and the
// segments holding superseded versions.
struct IdScan {
  absl::flat_hash_map<std::string, std::string> high_ids;
  util::Ulid last_ulid;
  absl::flat_hash_set<uint32_t> superseded_segments;
};

IdScan scan_ids(const PrimaryIdx& primary, const schema::Catalog& catalog) {
  IdScan out;
  for (const schema::TableSchema& table : catalog.tables) {
    std::optional<std::string> high;
    primary.visit_table(table.name, [&](std::string_view id,
                                        std::span<const VersionEntry> versions) {
      if (versions.back().version > table.epoch) {
        high = std::string(id);
        for (size_t i = 0; i + 1 < versions.size(); ++i) {
          const VersionEntry& v = versions[i];
          if (v.version > table.epoch && v.kind() == VersionKind::Segment) {
            out.superseded_segments.insert(v.location().segment);
          }
        }
      }
      if (id.size() == util::kUlidTextLength) {
        if (std::optional<util::Ulid> ulid = util::ulid_from_text(id)) {
          out.last_ulid = std::max(out.last_ulid, *ulid);
        }
      }
    });
    if (high) out.high_ids[table.name] = std::move(*high);
  }
  return out;
}

// Steps 10 to 14: the repairs and the tidying of a writable open.
void repair_directory(const std::string& path, manifest::Manifest& manifest, bool from_previous,
                      const schema::Catalog& catalog) {
  if (from_previous) {
    require_synced(manifest.heal(path),
                   "fallback manifest was restored, but syncing its directory failed: ");
  }
  if (!manifest.catalog) {
    manifest.catalog = catalog;
    require_synced(manifest.publish(path),
                   "legacy manifest was upgraded, but syncing its directory failed: ");
  }
  std::optional<manifest::Manifest> previous = manifest::Manifest::previous(path);
  if (!previous || previous->encode() != manifest.encode()) {
    require_synced(manifest.refresh_previous(path), "manifest fallback refresh was incomplete: ");
  }

  for (std::string_view dir : {kVectorsDir, kIndexesDir, kBlobsDir}) {
    durable::create_dirs(durable::join(path, dir));
  }

  cleanup_blob_staging(path);
  cleanup_wal_bridge_staging(path);
  cleanup_orphans(path, manifest);
  cleanup_orphan_vidx(path, catalog.tables);
  cleanup_orphan_sidx(path, catalog.tables);
  cleanup_orphan_tidx(path, catalog.tables);
  // Sort runs of an index build that a crash cut short would otherwise stay
  // for good; only the database's own scratch directory is touched.
  cleanup_index_scratch(path);
}

}  // namespace

OpenedDb open_with(const std::string& path, DbOptions options, VectorIndexes vectors) {
  // Steps 1 to 3.
  options.validate();
  if (vectors == VectorIndexes::Skip && !options.read_only) {
    throw Error::invalid_argument("only a read-only open can leave out the vector indexes");
  }
  if (options.full_fsync) durable::set_full_sync_flag();
  const MemoryOptions& mem = options.memory;
  std::shared_ptr<memory::MemoryGovernor> governor = memory::MemoryGovernor::create(
      mem.total_memory_bytes, mem.query_pool_bytes, mem.index_delta_pool_bytes,
      mem.maintenance_pool_bytes, mem.reserved_memory_bytes);
  const bool read_only = options.read_only;

  // Step 4: only the marker's presence counts.
  {
    struct stat st;
    if (platform::stat_path(durable::join(path, kMarkerFile), st) != 0) {
      throw Error::invalid_argument("not a vorlakdb database: " + path);
    }
  }
  // Step 5: a creation that got as far as the marker is complete.
  if (!read_only) (void)platform::unlink_path(durable::join(path, kCreationJournalFile));

  // Step 6. From here on every failure closes the lock file on its way out.
  FileLock lock = acquire_lock(path, read_only);

  // Steps 7 to 9.
  manifest::LoadedManifest loaded = manifest::Manifest::load(path);
  manifest::Manifest& manifest = loaded.manifest;
  wal::validate_wal_chain(path, manifest.required_wal_id, manifest.wal_id,
                          manifest.committed_version);
  schema::Catalog catalog = manifest.catalog
                                ? *manifest.catalog
                                : schema::Catalog::load(durable::join(path, kCatalogFile));

  // Steps 10 to 15. A read-only open never reads the schema-change journal.
  std::optional<ddl::DdlIntent> pending_ddl;
  if (!read_only) {
    repair_directory(path, manifest, loaded.from_previous, catalog);
    pending_ddl = ddl::DdlIntent::load(path);
  }
  // A pending rename or drop changes names that derived index files are
  // kept under: none is loaded, and the recovery rebuilds them afterwards.
  const bool skip_derived =
      pending_ddl.has_value() && !std::holds_alternative<ddl::AddColumn>(pending_ddl->op);

  // Steps 16 to 18.
  std::vector<std::string> warnings;
  RecoveredPrimary recovered = recover_primary_index(path, manifest, catalog.tables, mem, read_only,
                                                     pending_ddl.has_value(), warnings);

  // Step 19.
  Replay replay =
      replay_wal(path, manifest, read_only, recovered.index.mutable_delta(), warnings);

  // Step 20: the next open must find every WAL file this one replayed.
  if (!read_only && replay.last_wal_id > manifest.required_wal_id) {
    manifest.required_wal_id = replay.last_wal_id;
    require_synced(manifest.publish(path),
                   "WAL chain extent was recorded, but syncing its directory failed: ");
  }

  // Steps 21 and 22.
  IndexMap<SecIdx> secondary;
  IndexMap<search::VecIdx> vector;
  IndexMap<search::TextIdx> text;
  if (!skip_derived) {
    secondary = load_or_build_secondary_indexes(path, catalog.tables, replay.last_applied,
                                                recovered.index, recovered.segments, mem, read_only,
                                                warnings);
    if (vectors == VectorIndexes::Load) {
      vector = load_or_build_vector_indexes(path, catalog.tables, recovered.index, recovered.segments,
                                            replay.last_applied, read_only, mem);
    }
    text = load_or_build_text_indexes(path, catalog.tables, replay.last_applied, recovered.index,
                                      recovered.segments, mem, read_only);
  }
  if (!read_only && !skip_derived) {
    cleanup_orphan_sidx(path, catalog.tables);
    cleanup_orphan_tidx(path, catalog.tables);
  }

  State state;
  state.primary = std::move(recovered.index);
  state.secondary = std::move(secondary);
  state.vector = std::move(vector);
  state.text = std::move(text);

  // Step 23. A crash while a background checkpoint ran leaves the WAL with
  // the frozen commits and the ones made after the freeze, which together
  // may exceed the pool: a writable open consolidates them with a
  // checkpoint once the handle runs.
  const uint64_t retained =
      saturating_add(state.primary.delta().memory_bytes(), state.derived_delta_memory_bytes());
  const bool consolidate = retained > mem.index_delta_pool_bytes;
  if (consolidate && read_only) throw retained_above_pool(retained, mem.index_delta_pool_bytes);

  uint32_t next_segment_id = 1;
  for (const manifest::SegmentMeta& segment : manifest.segments) {
    next_segment_id = std::max(next_segment_id, segment.id + 1);
  }

  // Step 24.
  std::optional<wal::WalWriter> writer;
  if (!read_only) writer.emplace(wal::WalWriter::open(path, replay.last_wal_id));

  // Step 25.
  IdScan ids = scan_ids(state.primary, catalog);

  // Step 26.
  state.catalog = std::move(catalog);
  state.blobs_dir = durable::join(path, kBlobsDir);
  state.segments = manifest.segments;
  state.identity_high_water.insert(replay.identity_high_water.begin(),
                                   replay.identity_high_water.end());
  state.high_ids = std::move(ids.high_ids);
  state.superseded_segments = std::move(ids.superseded_segments);
  state.segment_readers = std::move(recovered.segments);
  state.committed_version = replay.last_applied;
  state.next_segment_id = next_segment_id;

  auto shared = std::make_shared<Shared>(path, std::move(options), std::move(governor),
                                         std::move(lock), std::move(state), std::move(writer),
                                         replay.payload_bytes, ids.last_ulid);
  OpenedDb opened{finish_db(std::move(shared), !pending_ddl.has_value()), std::move(warnings)};
  if (consolidate) {
    opened.db.checkpoint();
    uint64_t left = 0;
    {
      auto held = opened.db.shared()->state.read();
      left = saturating_add(held->primary.delta().memory_bytes(), held->derived_delta_memory_bytes());
    }
    if (left > mem.index_delta_pool_bytes) throw retained_above_pool(left, mem.index_delta_pool_bytes);
  }
  // Step 27: an interrupted schema change is finished before the handle is
  // returned. A failure drops the handle (which closes it) and leaves
  // ddl.json for the next open, unless it was already cleared. Only then is
  // the compaction debt weighed and due work scheduled, which `finish_db`
  // held back while the change was pending.
  if (pending_ddl.has_value()) {
    opened.db.apply_ddl(*pending_ddl);
    ddl::DdlIntent::clear(path);
    opened.db.finish_ddl_recovery();
    schedule_maintenance_at_start(*opened.db.shared());
  }
  return opened;
}

OpenedDb open_read_only(const std::string& path, VectorIndexes vectors) {
  DbOptions options;
  options.read_only = true;
  return open_with(path, std::move(options), vectors);
}

OpenedDb open_entry(const char* path_arg, const char* options_arg) {
  if (path_arg == nullptr) throw Error::invalid_argument("null pointer");
  std::string path(path_arg);
  if (!util::is_utf8(path)) throw Error::invalid_argument("invalid utf8");
  DbOptions options = parse_open_options(options_arg);

  if (options.read_only || marker_exists(path)) return open_with(path, std::move(options));
  try {
    return OpenedDb{start_created_database(create_database(path, options)), {}};
  } catch (const Error&) {
    // Another creator finished first, or the failure came after the marker
    // was in place: the database that is there answers the open.
    if (!marker_exists(path)) throw;
  }
  return open_with(path, std::move(options));
}

}  // namespace vorlakdb::db
