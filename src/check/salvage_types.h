// The values that salvage passes between its phases: the report it returns,
// the newest entry of every row that the scan of the source gathers, and the
// identity high-water marks it carries over to the copy.
//
// Plain values, owned by one salvage call and dropped at its end.

#ifndef VORLAKDB_CHECK_SALVAGE_TYPES_H_
#define VORLAKDB_CHECK_SALVAGE_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlakdb::repair {

// What a salvage did. A row of the source is counted in exactly one of
// `recovered_records`, `deleted_records` and `skipped`.
struct SalvageReport {
  // The schema's tables in schema order, each added once it exists in the
  // copy.
  std::vector<std::string> tables;
  // Rows re-inserted into the copy.
  uint64_t recovered_records = 0;
  // Rows whose newest salvaged entry is a deletion; not re-inserted.
  uint64_t deleted_records = 0;
  // Rows whose newest entry is a put that could not be carried over.
  uint64_t skipped = 0;
  // Segment and WAL files that were read (a file with a damaged entry
  // counts; a file that could not be read does not).
  uint64_t segments_scanned = 0;
  uint64_t wal_files_scanned = 0;
  // One line per finding, in the order the findings were made.
  std::vector<std::string> notes;
};

// The newest entry the scan found for one row: its commit version and its
// payload bytes, or nothing for a deletion.
struct NewestEntry {
  uint64_t version = 0;
  std::optional<std::string> payload;
  // Used by the scan alone: every entry seen for the row lies in a file the
  // source manifest does not list, at or below its committed version. The
  // scan removes such rows before it returns.
  bool unlisted_only = false;
};

// (table name, record id) -> newest entry, ordered by table name and then by
// id, each compared byte by byte.
using NewestEntryMap = std::map<std::pair<std::string, std::string>, NewestEntry>;

// Table name -> identity high-water mark, in byte order of the names.
using IdentityMarks = std::map<std::string, int64_t>;

}  // namespace vorlakdb::repair

#endif  // VORLAKDB_CHECK_SALVAGE_TYPES_H_
