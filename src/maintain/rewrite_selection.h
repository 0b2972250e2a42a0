// Which stored versions a canonical segment rewrite keeps, and in what form.
//
// Retention pins are the versions live snapshots pin plus the committed
// version. A version of a record is retained when some pin p sees it as the
// record's newest version: it is the newest whose commit version v has
// epoch < v <= p, where the epoch is the record's table's (versions at or
// below it belong to an earlier, dropped table of the same name). Every
// other version is dropped; so is a retained tombstone that no earlier
// emitted put of its record needs hiding, and with it a record whose only
// retained version is a tombstone.
//
// The row selection walks the catalog's tables in bytewise name order and,
// in each, the records in id order over every layer of the primary index
// (the merge of `PrimaryTableScan`). Kept versions go to the rewrite's
// output oldest first, under the table's output name; payloads of the table
// a column rename or drop names are rewritten, and the blob names the final
// payloads reference are collected. Records stored under a name that is no
// catalog table (a dropped table, or the target of a table rename whose
// earlier table of that name was dropped) are never read and so vanish.
//
// The calling thread's query control, when installed, is checked before the
// first record of each table and after every 256.
#ifndef VORLAKDB_MAINTAIN_REWRITE_SELECTION_H_
#define VORLAKDB_MAINTAIN_REWRITE_SELECTION_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "db/shared.h"
#include "db/state.h"
#include "index/primary_entry.h"
#include "maintain/rewrite_output.h"
#include "schema/ddl.h"

namespace vorlakdb::maintain {

// The retention pins, ascending and without duplicates, read under the
// snapshot registry's mutex with the state read lock inside it.
std::vector<uint64_t> retention_pins(db::Shared& shared);

// Sets `retained[i]` for each of `versions` (ascending by commit version,
// one per version) that some pin retains, by the rule above; `retained` is
// resized to match. `pins` ascend.
void mark_retained(std::span<const db::VersionEntry> versions, std::span<const uint64_t> pins,
                   uint64_t epoch, std::vector<bool>& retained);

// What the row selection found besides the versions it emitted.
struct Selection {
  // Output table name -> the greatest id (bytewise) of its records with at
  // least one retained version.
  absl::flat_hash_map<std::string, std::string> high_ids;
  // A retained put other than its record's newest retained version was
  // kept: the new segment holds a superseded version.
  bool superseded = false;
  uint64_t emitted_versions = 0;
};

// Runs the row selection over `state` (the caller holds its read lock and
// keeps the primary index unchanged) into `out`. Throws the first failure:
// the primary index's Corrupt, a payload's read or rewrite failure, the
// output's errors, QueryInterrupted.
Selection select_rows(const db::State& state, const ddl::Rewrite& rewrite, std::span<const uint64_t> pins,
                      RewriteOutput& out);

}  // namespace vorlakdb::maintain

#endif  // VORLAKDB_MAINTAIN_REWRITE_SELECTION_H_
