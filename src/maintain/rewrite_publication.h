// Making a finished canonical segment rewrite the database's state, then
// removing what the new state no longer references (see rewrite.h).
//
// In order:
//   1. a schema change saves the new catalog as "catalog.json" (a failure
//      is thrown: nothing is published);
//   2. the manifest is published: the committed version, the new segment
//      list, the WAL file the writer is on as both its first and its last
//      WAL file, the new identity marks and the new catalog (a failure is
//      thrown: the old state stays everywhere);
//   3. "primary.runs" is published listing "primary.pidx" at level 255; its
//      failure is held;
//   4. under the state write lock, all at once: the catalog, the identity
//      marks, the primary index, the per-table high ids, the superseded
//      segment set, the segment readers and list, the next segment id (the
//      new id + 1), and, for a schema change, an empty secondary map; the
//      text and vector maps are emptied;
//   5. a failed directory sync after the manifest's rename fences writes
//      ("compaction manifest was renamed into place, but syncing its
//      directory failed: ...") and becomes the CommitUnknown the call ends
//      with; a held "primary.runs" failure otherwise fences writes with
//      "canonical rewrite published but primary index publication failed: "
//      and is thrown at once;
//   6. the derived indexes are rebuilt (secondary ones only for a schema
//      change); a failure fences writes with "canonical rewrite published
//      but derived index rebuild failed: " (unless step 5 fenced them) and
//      is thrown;
//   7. best effort, nothing reported: orphan primary runs, the index-delta
//      account, orphan secondary, text and vector files; with a durable
//      manifest, segment and WAL files neither manifest copy names and
//      blob files no kept version references; the blob reference index;
//      then the compaction debt is reset.
// A failed cleanup in step 7 is not an error: the rewrite is in place, and
// what is left goes at the next cleanup.
//
// The caller holds the commit mutex for maintenance and the maintenance
// lease for the whole call.
#ifndef VORLAKDB_MAINTAIN_REWRITE_PUBLICATION_H_
#define VORLAKDB_MAINTAIN_REWRITE_PUBLICATION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "db/commit.h"
#include "db/shared.h"
#include "maintain/rewrite_output.h"
#include "maintain/rewrite_selection.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::maintain {

// The state a rewrite publishes.
struct RewrittenState {
  uint64_t committed_version = 0;
  uint32_t segment_id = 0;
  schema::Catalog catalog;
  std::map<std::string, int64_t> identity;
  RewrittenPrimary primary;
  Selection selection;
  std::shared_ptr<const paged::PagedIndex> blob_refs;
};

// The new catalog and identity marks: the state's, changed by the rewrite.
// Takes the state read lock.
void derive_catalog_and_identity(db::Shared& shared, const ddl::Rewrite& rewrite, RewrittenState& out);

// Steps 1 to 7 above. `wal` is the state the caller's commit mutex guards.
void publish_rewrite(db::Shared& shared, db::WalState& wal, const ddl::Rewrite& rewrite, RewrittenState rewritten);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_REWRITE_PUBLICATION_H_
