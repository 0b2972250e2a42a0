// Removal of blob files that no kept record version references.
//
// Runs only inside a canonical segment rewrite, after its new state is
// published: the rewrite has just written the blob reference index, one key
// per blob name its kept versions reference. `gc_blob_files` deletes every
// file of the blobs directory whose extension is exactly "blob" and whose
// name (the part before that extension) is neither a key of that index nor
// in the set of blobs commits in flight have placed but not yet published.
// Staging files ("*.blob.tmp"), a file named ".blob", other extensions and
// other cases are never touched.
//
// Best effort: an unlistable directory ends the pass, a failed deletion is
// passed over, and a lookup that meets a damaged page of the index keeps the
// file (nothing is deleted on the strength of a failed lookup). Reports
// nothing. The caller holds the in-flight set's mutex for the whole pass,
// so no commit registers a blob while the directory is examined.
#ifndef VORLAKDB_MAINTAIN_BLOB_GC_H_
#define VORLAKDB_MAINTAIN_BLOB_GC_H_

#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::maintain {

void gc_blob_files(const std::string& blobs_dir, const absl::flat_hash_set<std::string>& in_flight,
                   const paged::PagedIndex& references);

namespace testing_hooks {

// Called before each lookup in the reference index with the blob's name; an
// `Error` it throws counts as a failed lookup. Null by default; set it while
// no collection runs.
using BlobLookupHook = void (*)(std::string_view name);
void set_blob_lookup_hook(BlobLookupHook hook);

}  // namespace testing_hooks

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_BLOB_GC_H_
