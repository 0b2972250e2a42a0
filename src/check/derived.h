// The derived half of the logical check: the paged index files of the
// database are validated page by page, then a read-only open of the
// directory, without its vector indexes (they are not compared, and their
// catch-up could flush a run into the directory), is compared with the
// canonical live rows. Every disagreement is
// a warning; a derived structure never makes the data faulty.
//
// Also the walk over every live secondary pair of an open database, which
// the comparison uses to find pairs that no canonical row carries. The walk
// is skipped for an index whose pairs are proven canonical by counting: the
// comparison of the rows found every canonical pair of the index in it, and
// the index holds exactly as many distinct live pairs as there are canonical
// ones, so it holds no other. Any other index is walked pair by pair.
#ifndef VORLAKDB_CHECK_DERIVED_H_
#define VORLAKDB_CHECK_DERIVED_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "check/check.h"
#include "db/options.h"
#include "db/shared.h"
#include "index/secondary_index.h"
#include "schema/schema.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::check::logical {

// What the comparison reads; all borrowed for the call.
struct DerivedInputs {
  const std::string& path;
  const std::string& blobs_dir;
  const schema::Catalog& catalog;
  // Row key -> commit version (u64 little-endian) + payload, per live row.
  const paged::PagedIndex& live;
  // Live rows per table; a table without rows is absent.
  const absl::flat_hash_map<std::string, uint64_t>& counts;
  // The memory options of the read-only open.
  const db::MemoryOptions& memory;
};

// Validates the derived files, opens the directory read-only and compares.
// Findings go to `report.warnings`. Throws when the comparison cannot be
// made to its end (the failed open is a warning, not an error).
void compare_derived(const DerivedInputs& in, CheckReport& report);

// Called with (table, column, encoded value, record id) for a live pair;
// the views are valid during the call only. Throwing stops the walk.
using SecondaryVisitor = std::function<void(std::string_view table, std::string_view column,
                                            std::string_view value, std::string_view id)>;

// Walks every live pair of every secondary index of the open database:
// the pairs of each run (every page checked again as it is read; the format
// marker skipped), then the live additions, then the frozen additions.
// Only pairs that `SecIdx::contains_pair` confirms are visited, once per
// place they are stored. Holds the state's read lock for the whole walk, so
// the visitor must not take it. Throws the Corrupt errors of a damaged run
// or pair key, and the visitor's errors, unchanged.
void visit_secondary_entries(const db::Shared& shared, const SecondaryVisitor& visit);

// The number of distinct pairs of `index` that `SecIdx::contains_pair`
// confirms: every run (pages checked as the walk checks them) and the live
// and frozen additions merged in pair-key order, each key decided once.
// Throws Corrupt for a damaged run, a pair key that does not split, an
// invalid pair entry value or run keys out of order. The caller holds the
// state's read lock.
uint64_t count_live_pairs(const db::SecIdx& index);

}  // namespace vorlakdb::check::logical

#endif  // VORLAKDB_CHECK_DERIVED_H_
