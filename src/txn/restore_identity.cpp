// Raising a database's identity high-water marks to marks gathered
// elsewhere (salvage's source), in the manifest and in memory together.
//
// Runs under the DDL mutex, the commit mutex for maintenance and the state
// write lock, so that no commit hands out an identity value while the
// manifest is loaded, changed and published, and the raised in-memory marks
// appear together with the published manifest. Marks are only ever raised.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/maintenance.h"
#include "db/shared.h"
#include "storage/manifest.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

void Db::restore_identity_high_water(const std::map<std::string, int64_t>& marks) const {
  Shared& shared = *shared_;
  if (shared.options.read_only) throw Error::read_only();
  std::unique_lock<std::mutex> ddl = acquire_ddl_guard();
  CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
  release_on_error(commit, [&] {
    // A WAL sync may have failed since the fence was checked; a fenced
    // database publishes nothing.
    maintenance::ensure_canonical_writable(shared);
    auto state = shared.state.write();
    manifest::Manifest manifest = manifest::Manifest::load(shared.path).manifest;

    for (const auto& [table, value] : marks) {
      const schema::TableSchema* schema = state->catalog.table(table);
      if (value < 0 || schema == nullptr || schema->identity_column() == nullptr) {
        throw Error::corrupt("invalid recovered identity sequence for '" + table + "'");
      }
      int64_t& mark = manifest.identity_high_water.try_emplace(table, 0).first->second;
      const auto in_memory = state->identity_high_water.find(table);
      const int64_t held = in_memory == state->identity_high_water.end() ? 0 : in_memory->second;
      mark = std::max({mark, value, held});
    }

    // Throws while the old manifest is still the one in place.
    const durable::PublishOutcome outcome = manifest.publish(shared.path);

    for (const auto& [table, value] : manifest.identity_high_water) {
      int64_t& held = state->identity_high_water.try_emplace(table, 0).first->second;
      held = std::max(held, value);
    }
    std::optional<Error> uncertain =
        maintenance::publication_sync_error(shared, "recovered identities manifest", outcome);
    if (uncertain) throw std::move(*uncertain);
  });
}

}  // namespace vorlakdb::db
