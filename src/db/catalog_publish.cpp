#include "db/catalog_publish.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "db/maintenance.h"
#include "storage/manifest.h"
#include "util/durable.h"

namespace vorlakdb::db::maintenance {

std::optional<Error> publish_catalog_generation_locked(Shared& shared, State& state,
                                                       schema::Catalog catalog) {
  catalog.validate();
  catalog.save(durable::join(shared.path, "catalog.json"));

  manifest::Manifest manifest = manifest::Manifest::load(shared.path).manifest;
  for (auto it = manifest.identity_high_water.begin(); it != manifest.identity_high_water.end();) {
    const schema::TableSchema* table = catalog.table(it->first);
    const bool keep = table != nullptr && table->identity_column() != nullptr;
    it = keep ? std::next(it) : manifest.identity_high_water.erase(it);
  }
  manifest.catalog = catalog;
  // Throws while the old manifest is still the one in place.
  const durable::PublishOutcome outcome = manifest.publish(shared.path);

  state.catalog = std::move(catalog);
  if (outcome.ok()) return std::nullopt;
  std::string reason = "catalog manifest was renamed into place, but syncing its directory failed: " +
                       outcome.post_rename_error->text();
  fence_writes(shared, reason);
  return Error::with_text(ErrorKind::CommitUnknown, std::move(reason));
}

}  // namespace vorlakdb::db::maintenance
