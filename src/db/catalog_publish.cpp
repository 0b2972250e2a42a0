/*
 * Validates and saves a new catalog, then publishes a freshly loaded manifest carrying it, and
 * installs it in the state only after that publish returns.
 */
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
    // erase returns the following iterator, so each pass advances exactly one entry whether or not
    // it removes it.
    it = keep ? std::next(it) : manifest.identity_high_water.erase(it);
  }
  manifest.format_version = manifest::kFormatVersion;
  // A copy, because `catalog` itself is moved into the state afterwards.
  manifest.catalog = catalog;
  // Throws while the old manifest is still the one in place.
  const durable::PublishOutcome outcome = manifest.publish(shared.path);

  // Moved only after publish returned, so a throw above leaves the state's catalog untouched.
  state.catalog = std::move(catalog);
  return publication_sync_error(shared, "catalog manifest", outcome);
}

}  // namespace vorlakdb::db::maintenance
