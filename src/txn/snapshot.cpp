#include "txn/snapshot.h"

#include <cstdint>
#include <utility>

namespace vorlakdb::db {

namespace {

// Adds one pin for the committed version, reading it under the state read
// lock inside the registry mutex. The read lock is returned still held.
std::pair<uint64_t, util::RwLocked<State>::ReadRef> pin_committed(Shared& shared) {
  auto registry = shared.snapshot_registry.lock();
  auto state = shared.state.read();
  const uint64_t version = state->committed_version;
  ++(*registry)[version];
  // Reported while the state read lock is held, so that every commit after
  // this version finds the pin when it removes secondary pairs.
  shared.removed_pairs.pinned(registry->begin()->first);
  return {version, std::move(state)};
}

}  // namespace

Snapshot::Snapshot(Snapshot&& other) noexcept
    : shared_(std::move(other.shared_)), version_(other.version_) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    version_ = other.version_;
  }
  return *this;
}

Snapshot::~Snapshot() { release(); }

void Snapshot::release() noexcept {
  if (shared_ == nullptr) return;
  std::shared_ptr<Shared> shared = std::move(shared_);
  auto registry = shared->snapshot_registry.lock();
  auto it = registry->find(version_);
  if (it == registry->end()) return;
  if (it->second > 1) {
    --it->second;
    shared->removed_pairs.unpinned(registry->begin()->first);
    return;
  }
  registry->erase(it);
  shared->removed_pairs.unpinned(registry->empty() ? UINT64_MAX : registry->begin()->first);
  auto debt = shared->debt_pinned_versions.lock();
  if (debt->erase(version_) > 0) {
    shared->debt_refresh_pending.store(true, std::memory_order_seq_cst);
  }
}

Snapshot take_snapshot(std::shared_ptr<Shared> shared) {
  auto [version, state] = pin_committed(*shared);
  state.release();
  return Snapshot(std::move(shared), version);
}

PinnedState take_snapshot_holding_state(std::shared_ptr<Shared> shared) {
  auto [version, state] = pin_committed(*shared);
  return PinnedState{Snapshot(std::move(shared), version), std::move(state)};
}

Snapshot Db::snapshot() const { return take_snapshot(shared_); }

std::optional<schema::TableSchema> Db::table_schema(std::string_view table) const {
  auto state = shared_->state.read();
  const schema::TableSchema* schema = state->catalog.table(table);
  if (schema == nullptr) return std::nullopt;
  return *schema;
}

}  // namespace vorlakdb::db
