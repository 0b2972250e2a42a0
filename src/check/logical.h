// The logical half of the offline check: do the canonical data (the entries
// of the listed segments plus the WAL commits above the manifest's committed
// version) form consistent rows under the catalog, and do the derived
// indexes agree with them?
//
// The canonical data are never read through the database's own indexes.
// `check_logical` rebuilds them in three sorted scratch files of its own, in
// a private directory "<tmp>/vorlakdb-check-<ULID>" (mode 0700) that
// `Scratch` removes on every exit. The external sorts that write them hold
// at most 16 MiB each in memory before they spill a sorted run there. None
// of these files is ever synced: nothing reads them after a crash, and they
// are removed when the check ends.
//
//   versions.pidx  row key + ~version (big-endian) -> payload, empty for a
//                  deletion; every canonical version, newest first per row
//   live.pidx      row key -> version (little-endian u64) + payload; the
//                  newest version of every live row
//   unique.pidx    row_key(table, column) + encoded value -> record id; the
//                  implicit id and every non-NULL unique value of valid rows
//
// Faults of the data are lines in the report's errors: colliding versions,
// invalid rows, identity values above their high-water mark, duplicate
// unique values, dangling foreign keys. Only when there is none are the
// derived structures compared (a read-only open of the directory); their
// disagreements are warnings ending in "; rebuild derived indexes".
//
// The caller (check.h) holds the shared database lock for the whole call.
// The check writes nothing inside the database directory.
#ifndef VORLAKDB_CHECK_LOGICAL_H_
#define VORLAKDB_CHECK_LOGICAL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "db/options.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::check::logical {

// The key of a row (or of a table's column) in the scratch files: the
// compact JSON array of the two texts, ["a","b"], with JSON string escaping
// (\" \\ \b \f \n \r \t, \u00xx in lower-case hex for the other control
// characters, every other byte copied). Cannot fail.
std::string row_key(std::string_view first, std::string_view second);
// The same, appended to `out`.
void append_row_key(std::string& out, std::string_view first, std::string_view second);

// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Splits a key made by `row_key` back into its two texts. Throws Corrupt
// "invalid scratch row key" for anything else.
void parse_row_key(std::string_view key, std::string& first, std::string& second);

// The value of an entry of `index` whose key equals `key`, or nothing.
// Throws the Corrupt page errors of the pages it reads.
std::optional<std::string_view> find_exact(const paged::PagedIndex& index, std::string_view key);

// Owns the scratch directory: removes it and everything in it when dropped,
// ignoring failures. Not copyable.
class Scratch {
 public:
  // Creates "<temp_dir>/vorlakdb-check-<ULID>" with mode 0700, without
  // creating missing parents. Throws Io.
  explicit Scratch(const std::string& temp_dir);
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Checks every page of `index` (header within the file, stored length, data
// within the file, CRC, entry bounds). Throws the first Corrupt error.
void validate_derived_file(const paged::PagedIndex& index);

// Runs the logical check of the database at `path` with the manifest in
// use, its catalog and the WAL ids of the validated chain, appending its
// findings to `report`. Throws when the check could not finish; the lines
// appended before stay. Scratch files go under the platform's temporary
// directory, or under `temp_dir` when given. The comparison's read-only open
// uses the memory options `open_memory` (the defaults unless given).
void check_logical(const std::string& path, const manifest::Manifest& manifest,
                   const schema::Catalog& catalog, const std::vector<uint32_t>& wal_ids,
                   CheckReport& report, const std::optional<std::string>& temp_dir = std::nullopt,
                   const db::MemoryOptions& open_memory = {});

}  // namespace vorlakdb::check::logical

#endif  // VORLAKDB_CHECK_LOGICAL_H_
