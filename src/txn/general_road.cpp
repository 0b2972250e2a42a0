// The general commit road: checks, admission, WAL append, apply, sync.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "db/commit.h"
#include "db/maintenance.h"
#include "storage/wal.h"
#include "txn/apply.h"
#include "txn/commit_road.h"
#include "txn/constraints.h"
#include "util/error.h"

namespace vorlakdb::db::commit {

namespace {

// The newest committed version of one change's record at the time of the
// checks, with its decoded record when the apply step needs it.
struct Previous {
  std::optional<VersionEntry> version;
  std::optional<Record> record;
};

// What one pass of the road found under the state read lock.
struct PassChecks {
  // Inline room for the common commit of one table and a few changes, so
  // that it allocates nothing here.
  absl::InlinedVector<absl::InlinedVector<Previous, 2>, 1> previous;
  std::vector<std::pair<std::string, int64_t>> identity_marks;
  uint64_t base_version = 0;
};

uint64_t payload_len(const VersionEntry& v) {
  switch (v.kind()) {
    case VersionKind::Mem: return v.mem_payload().len;
    case VersionKind::Segment: return v.location().len;
    default: return 0;
  }
}

// The record preparation read for change `c` of table `t`, when it kept
// one; nullptr when the prepared commit carries no list for it.
std::optional<CommittedRecord>* committed_record(PreparedCommit& prepared, size_t t, size_t c) {
  if (t >= prepared.committed_records.size() || c >= prepared.committed_records[t].size()) {
    return nullptr;
  }
  return &prepared.committed_records[t][c];
}

// Decodes, from the commit's arena, the records of the puts into tables
// that a foreign key of the live catalog references and that preparation
// did not keep: the parent-side checks read them.
void decode_referenced_records(const schema::Catalog& catalog, PreparedCommit& prepared) {
  for (PreparedTable& table : prepared.tables) {
    bool referenced = false;
    for (const schema::TableSchema& child : catalog.tables) {
      for (const schema::ForeignKeyDef& fk : child.foreign_keys) {
        referenced = referenced || fk.referenced_table == table.name;
      }
    }
    if (!referenced) continue;
    for (PreparedChange& change : table.changes) {
      if (change.payload && !change.record) {
        change.record = decode_record(prepared.payload_of(change), nullptr);
      }
    }
  }
}

// The checks of one pass: schema equality, conflicts, previous records,
// constraints, identity marks and the base version, under one hold of the
// read lock.
PassChecks run_checks(Shared& shared, PreparedCommit& prepared) {
  PassChecks checks;
  auto state = shared.state.read();
  checks.previous.resize(prepared.tables.size());
  for (size_t t = 0; t < prepared.tables.size(); ++t) {
    const PreparedTable& table = prepared.tables[t];
    const schema::TableSchema* live = state->catalog.table(table.name);
    if (live == nullptr || !(*live == table.schema)) {
      throw Error::with_text(ErrorKind::Conflict,
                             "schema for " + table.name + " changed while the transaction was preparing");
    }
    const bool wants_record = !table.schema.indexes.empty() || !table.schema.text_indexes.empty();
    // Left empty while no change has a committed version, as none of a
    // table's new records has.
    absl::InlinedVector<Previous, 2>& list = checks.previous[t];
    // No committed record has an id above the table's high-water mark.
    auto high = state->high_ids.find(absl::string_view(table.name.data(), table.name.size()));
    if (high == state->high_ids.end()) continue;
    const std::string_view high_id = high->second;
    for (size_t c = 0; c < table.changes.size(); ++c) {
      const PreparedChange& change = table.changes[c];
      if (std::string_view(change.id) > high_id) continue;
      std::optional<VersionEntry> latest = state->latest_owned(table.name, change.id);
      if (!latest) continue;
      if (list.empty()) list.resize(table.changes.size());
      if (latest->version > prepared.snapshot_version) {
        throw Error::with_text(ErrorKind::Conflict,
                               table.name + "/" + change.id + " changed after this transaction began");
      }
      if (wants_record && !latest->is_tombstone()) {
        std::optional<CommittedRecord>* committed = committed_record(prepared, t, c);
        if (committed != nullptr && *committed && (*committed)->version == latest->version) {
          // Taken, not copied: a pass that starts over reads it again.
          list[c].record = std::move((*committed)->record);
          committed->reset();
        } else {
          list[c].record = read_record_kind(&state->blobs_dir, state->segment_readers, *latest);
        }
      }
      list[c].version = std::move(latest);
    }
  }
  decode_referenced_records(state->catalog, prepared);
  check_unique_constraints(*state, prepared.tables);
  check_foreign_keys(*state, prepared.tables);
  for (const PreparedTable& table : prepared.tables) {
    if (table.schema.identity_column() == nullptr) continue;
    auto it = state->identity_high_water.find(table.name);
    if (it != state->identity_high_water.end()) checks.identity_marks.emplace_back(table.name, it->second);
  }
  checks.base_version = state->committed_version;
  return checks;
}

enum class Admission { Admitted, StartOver };

// Admits the commit's index-delta bytes, making room by freezing deltas for
// the background flushes when the pool would overflow. May release `guard`
// and wait, asking the caller to start over.
Admission admit(Shared& shared, TimedCommitGuard& guard, uint64_t estimate) {
  if (!shared.memory->index_would_exceed(estimate)) return Admission::Admitted;

  // A pending sync group holds appended commits; let it finish first.
  if (std::shared_ptr<WalSyncGroup> group = guard->sync_group; group && !group->settled()) {
    guard.unlock();
    (void)group->wait();
    return Admission::StartOver;
  }
  // What the derived deltas hold.
  uint64_t derived = 0;
  uint64_t live = 0;
  bool frozen_derived = false;
  {
    auto state = shared.state.read();
    derived = state->derived_delta_memory_bytes();
    live = saturating_add(state->primary.delta().memory_bytes(), derived);
    for (const auto& [key, index] : state->secondary) frozen_derived = frozen_derived || index.frozen() != nullptr;
  }
  // A derived-index publication running frees memory when it ends. Until
  // then the account carries every commit's estimate since the last count,
  // and a text estimate is about twice what the delta keeps: count what the
  // live deltas hold (the frozen ones are the running job's, paid for by its
  // lease), as the publication itself does when it ends, and wait only when
  // that does not leave room either.
  if (shared.background_derived.lock()->in_progress) {
    shared.memory->set_index_delta_bytes(live);
    if (!shared.memory->index_would_exceed(estimate)) return Admission::Admitted;
    guard.unlock();
    maintenance::wait_for_background_derived(shared);
    return Admission::StartOver;
  }
  // The maintenance serial is never waited for with the commit mutex held:
  // when it is busy, let go of the mutex, wait for the serial, start over.
  auto lease_or_start_over = [&](uint64_t bytes) -> std::optional<MaintenanceLease> {
    std::optional<SerialLease> serial = shared.maintenance_serial->try_acquire();
    if (!serial) {
      guard.unlock();
      shared.maintenance_serial->wait_until_free();
      return std::nullopt;
    }
    return MaintenanceLease(std::move(*serial), shared.memory->acquire_unbounded(bytes));
  };
  // Freeze the derived deltas for a flush.
  if (derived != 0 || frozen_derived) {
    maintenance::wait_vector_indexing_shared(shared);
    std::optional<MaintenanceLease> lease = lease_or_start_over(derived);
    if (!lease) return Admission::StartOver;
    if (maintenance::schedule_frozen_derived(shared, std::move(*lease))) {
      // The freeze took the frozen deltas out of the account: the commit
      // waits for their publication only when the live deltas still leave
      // no room.
      if (!shared.memory->index_would_exceed(estimate)) return Admission::Admitted;
      guard.unlock();
      maintenance::wait_for_background_derived(shared);
      return Admission::StartOver;
    }
  }
  // A checkpoint running frees memory when it ends (and no other freeze
  // happens until its worker is done, even after it adopted its result).
  if (shared.state.read()->primary.frozen() != nullptr || shared.background_checkpoint.lock()->in_progress) {
    guard.unlock();
    maintenance::wait_for_background_checkpoint(shared);
    return Admission::StartOver;
  }
  // Freeze the primary delta for a checkpoint. The freeze takes the delta
  // out of the account at once, so the pass starts over without waiting
  // while the worker writes it out; a pool that fills up again before the
  // worker is done waits above.
  {
    std::optional<MaintenanceLease> lease = lease_or_start_over(guard->wal_bytes_since_freeze);
    if (!lease) return Admission::StartOver;
    if (maintenance::schedule_frozen_checkpoint(shared, *guard, std::move(*lease))) {
      guard.unlock();
      return Admission::StartOver;
    }
  }
  // Nothing left to freeze.
  if (shared.memory->index_would_exceed(estimate)) {
    throw Error::with_text(ErrorKind::MemoryLimit,
                           "index tombstones still fill the delta pool after consolidation; compact "
                           "the database or raise memory.index_delta_pool_bytes");
  }
  return Admission::Admitted;
}

// Sends the commit's asynchronous vector jobs to the vector indexing worker.
void send_vector_jobs(Shared& shared, std::vector<VecJob>& jobs) {
  if (jobs.empty()) return;
  auto sender = shared.vector_sender.lock();
  if (!*sender) return;
  shared.pending_vector_jobs.fetch_add(jobs.size());
  for (VecJob& job : jobs) {
    if (!sender->send(std::move(job))) {
      *shared.vector_worker_error.lock() = "vector indexing worker stopped before accepting committed work";
    }
  }
}

}  // namespace

uint64_t finish_prepared_commit(Shared& shared, PreparedCommit prepared) {
  for (;;) {
    TimedCommitGuard guard = TimedCommitGuard::lock_as_committer(shared);
    // Every engine error before the append releases the mutex plainly.
    std::optional<PassChecks> checks = release_on_error(guard, [&]() -> std::optional<PassChecks> {
      // Preparation checked the fence without the lock; a fence set since
      // (a failed WAL sync fences before it lets the mutex go) refuses here.
      // From this check to the append the mutex is held without a break:
      // every wait of the admission starts the pass over.
      maintenance::ensure_canonical_writable(shared);
      if (std::optional<Error> failure = maintenance::take_background_checkpoint_error(shared)) {
        throw std::move(*failure);
      }
      PassChecks found = run_checks(shared, prepared);
      if (admit(shared, guard, prepared.estimated_index_delta_bytes) == Admission::StartOver) {
        return std::nullopt;
      }
      return found;
    });
    if (!checks) continue;

    // Logging.
    const uint64_t version = checks->base_version + 1;
    std::string encoded = release_on_error(guard, [&]() -> std::string {
      if (prepared.wal_arena) return std::string();
      std::vector<wal::WalChange> changes;
      for (const PreparedTable& table : prepared.tables) {
        for (const PreparedChange& change : table.changes) {
          wal::WalChange wal_change{table.name, change.id, std::nullopt};
          if (change.payload) wal_change.payload = prepared.payload_of(change);
          changes.push_back(wal_change);
        }
      }
      std::vector<wal::IdentityMark> marks;
      for (const auto& [table, value] : checks->identity_marks) marks.push_back({table, value});
      return wal::encode_commit(version, changes, marks);
    });
    std::string& record = prepared.wal_arena ? *prepared.wal_arena : encoded;
    wal::set_encoded_commit_version(record, version);
    release_on_error(guard, [&] { guard->writer->append_commit_unflushed(record); });
    SyncTicket ticket = join_wal_sync_group(shared, *guard, shared.options.durability,
                                            shared.options.group_sync_interval_ms);

    // Applying: from here on nothing but an internal fault stops the commit.
    uint64_t obsolete = 0;
    uint64_t reclaimable = 0;
    uint64_t primary_bytes = 0;
    std::vector<VecJob> vec_jobs;
    {
      auto state = shared.state.write();
      // The committing transaction pins its own snapshot; only another,
      // older one needs the secondary pairs this commit removes.
      RemovedPairLog* removals =
          shared.removed_pairs.wanted(version, 1) ? &shared.removed_pairs : nullptr;
      for (size_t t = 0; t < prepared.tables.size(); ++t) {
        const PreparedTable& table = prepared.tables[t];
        DerivedIndexKeys keys(table.name, table.schema);
        // A bulk load into a table the delta does not hold yet pushes its ids
        // without regrowing the delta's list.
        state->primary.mutable_delta().reserve_new_table(table.name, table.changes.size());
        for (size_t c = 0; c < table.changes.size(); ++c) {
          const PreparedChange& change = table.changes[c];
          Previous none;
          Previous& previous = c < checks->previous[t].size() ? checks->previous[t][c] : none;
          if (previous.version) {
            ++obsolete;
            reclaimable = saturating_add(
                reclaimable, table.name.size() + change.id.size() + payload_len(*previous.version) + 21);
            if (previous.version->kind() == VersionKind::Segment) {
              state->superseded_segments.insert(previous.version->location().segment);
            }
          } else if (!change.is_put()) {
            ++obsolete;
          }
          AppliedChange applied;
          applied.id = change.id;
          applied.previous = std::move(previous.record);
          if (change.is_put()) {
            applied.payload = MemPayload{prepared.arena, change.payload->offset, change.payload->len};
            applied.record = change.record ? &*change.record : nullptr;
            if (change.text_tokens) {
              applied.text_tokens = &prepared.text_tokens;
              applied.first_text = *change.text_tokens;
            }
            primary_bytes += 32 + change.payload->len;
          } else {
            primary_bytes += 32;
          }
          apply_one_owned(*state, version, table.schema, table.name, std::move(applied), keys, vec_jobs,
                          removals);
        }
        if (!table.changes.empty()) state->record_high_id(table.name, table.changes.back().id);
      }
      state->committed_version = version;
    }
    if (obsolete != 0) {
      auto compaction = shared.auto_compaction.lock();
      compaction->obsolete_operations = saturating_add(compaction->obsolete_operations, obsolete);
      compaction->reclaimable_bytes = saturating_add(compaction->reclaimable_bytes, reclaimable);
    }
    send_vector_jobs(shared, vec_jobs);
    guard->wal_bytes_since_freeze = saturating_add(guard->wal_bytes_since_freeze, primary_bytes);
    shared.memory->add_index_delta_bytes(prepared.estimated_index_delta_bytes);
    const bool checkpoint_due = guard->wal_bytes_since_freeze >= shared.options.checkpoint_wal_bytes;
    bool derived_due = false;
    {
      const memory::MemoryStats stats = shared.memory->stats();
      const uint64_t pool = stats.index_delta_pool_bytes;
      if (stats.index_delta_bytes >= pool / 2) {
        derived_due = shared.state.read()->derived_delta_memory_bytes() >= std::max<uint64_t>(pool / 16, 1);
      }
    }
    guard.release();

    std::optional<std::string> sync_failure = sync_commit_group(std::move(ticket), shared);
    try {
      maintenance::post_commit_maintenance(checkpoint_due, derived_due, shared);
    } catch (const Error& e) {
      maintenance::record_post_commit_failure(shared, e);
    }
    if (sync_failure) {
      throw Error::with_text(ErrorKind::CommitUnknown,
                             "version " + std::to_string(version) +
                                 " was published, but syncing its WAL group failed: " + *sync_failure);
    }
    return version;
  }
}

}  // namespace vorlakdb::db::commit
