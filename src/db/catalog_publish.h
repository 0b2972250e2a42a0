// Publishing a new catalog generation: the one way a schema change reaches
// the durable catalog and the state together.
//
// The caller holds the commit lock and the state write lock, and passes the
// state. The new catalog is validated, saved to "catalog.json", and put into
// a freshly loaded manifest (whose identity high-water entries are kept only
// for tables of the new catalog that have an identity column), which is
// published. Until the new manifest has replaced the old one, any failure is
// thrown and the state's catalog and the manifest stay as they were
// ("catalog.json" may already hold the new catalog; the manifest is what the
// open trusts). Once the rename has happened the state's catalog becomes the
// new one; when a step after the rename failed (the directory sync, the
// second copy), writes are fenced with "catalog manifest was renamed into
// place, but syncing its directory failed: {}" and that CommitUnknown error
// is returned (not thrown) so the caller can finish installing what it
// published. The manifest keeps everything it held but the catalog and the
// identity marks of tables that are gone or have no identity column; it is
// written in the current format.
#ifndef VORLAKDB_DB_CATALOG_PUBLISH_H_
#define VORLAKDB_DB_CATALOG_PUBLISH_H_

#include <optional>

#include "db/shared.h"
#include "schema/schema.h"
#include "util/error.h"

namespace vorlakdb::db::maintenance {

// Returns nothing when published durably, the CommitUnknown error when
// published with a failed directory sync; throws when not published.
std::optional<Error> publish_catalog_generation_locked(Shared& shared, State& state,
                                                       schema::Catalog catalog);

}  // namespace vorlakdb::db::maintenance

#endif  // VORLAKDB_DB_CATALOG_PUBLISH_H_
