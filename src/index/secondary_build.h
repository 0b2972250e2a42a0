// Building a secondary index run from the stored records rather than from
// a delta: open (for an index without a usable run manifest), CREATE INDEX,
// and the rebuild of derived indexes after a segment rewrite.
//
// `write_secondary_from_canonical` reads the newest version of every record
// of one table from the primary index, in id order (the merge of
// `PrimaryTableScan`), and writes one complete run (see secondary_index.h)
// through an external sort, so that the records can come in id order while
// the run comes out in pair-key order within a memory budget:
//
//   the format marker entry, then one present pair (value, id) at
//   generation G for every record whose newest version
//     - is newer than the table's epoch (older versions belong to an earlier
//       table of the same name, dropped since),
//     - is not a deletion, and
//     - holds the column with a value other than Null.
//
// Values are indexed as `secondary_indexed_value` gives them (a Float64 zero
// of either sign as +0.0). Only the indexed column is read from each
// payload: the other columns are stepped over (their framing checked, their
// values not decoded), and a value whose stored bytes are already its
// indexed form is copied as it is, after the checks decoding would make (a
// text value's UTF-8). Json values and blob references are decoded, the
// latter through the blobs directory. Damage in what is read throws the
// decoder's Corrupt texts.
//
// The build checks nothing for duplicates, publishes nothing and renames
// nothing: the caller writes under a temporary name and moves the finished
// file into place. The calling thread's query control, when one is
// installed, is checked before the first record and after every 256.
//
// The caller keeps the primary index and its deltas unchanged for the
// duration of the build; the build only reads them.
#ifndef VORLAKDB_INDEX_SECONDARY_BUILD_H_
#define VORLAKDB_INDEX_SECONDARY_BUILD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "index/payload.h"
#include "index/primary_index.h"

namespace vorlakdb::db {

// Writes the run of the index on (`table`, `column`) to `run_path`, stamped
// `generation` (G, a commit version: the file's header and every pair
// carry it). `temp_dir` holds the sort's spill files and is created with its
// parents when missing; a budget of 0 counts as 1. Records whose newest
// version is at or below `table_epoch` are skipped.
//
// Throws: Io when the temporary directory cannot be created and for failed
// spills, merges and writes; Corrupt and Io from reading the primary index
// and the records (a damaged page, a missing segment or blob file);
// QueryInterrupted "cancelled" or "deadline exceeded". Only a normal return
// means a complete run; after a failure `run_path` may be absent or
// incomplete and the caller discards it. Spill files are removed either way.
void write_secondary_from_canonical(const std::string& run_path, const std::string& temp_dir,
                                    uint64_t generation, uint64_t budget_bytes,
                                    const std::string& blobs_dir, std::string_view table,
                                    std::string_view column, uint64_t table_epoch,
                                    const PrimaryIdx& primary, const SegmentReaders& segments);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_SECONDARY_BUILD_H_
