// The reading half of salvage: the scan of a damaged database directory's
// segment files and WAL files into the newest entry of every row.
//
// The scan reads files directly and trusts nothing but what still parses:
// every file of "segments" ending in ".seg", then every file of "wal" ending
// in ".wal", each read whole, one at a time, in path order. Primary index
// files, runs and derived index files are never read, and the entries are
// not decoded (the copy builder decodes them). Every piece of damage it
// passes over becomes one line of the report's notes; damage is never an
// error.
//
// When the source manifest could be read, it decides one thing only: rows
// whose every entry lies in files the manifest does not list (segment files
// outside its segment list, WAL files numbered below its first WAL file), at
// versions at or below its committed version, are left out. Such files are
// leftovers of a rewrite or checkpoint whose cleanup did not finish; the row
// they hold was deleted since, and its tombstone may already be gone. A
// row with any other entry keeps the ordinary newest-version rule over all
// its entries. One note counts the rows left out.
//
// Everything here runs on the caller's thread and owns nothing beyond the
// call; the caller owns the map, the marks and the report it passes in.
#ifndef VORLAKDB_CHECK_SALVAGE_SCAN_H_
#define VORLAKDB_CHECK_SALVAGE_SCAN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/salvage_types.h"
#include "schema/schema.h"
#include "storage/manifest.h"

namespace vorlakdb::repair {

// Table name -> entries dropped because the schema does not own them, in
// byte order of the names.
using SkipCounts = std::map<std::string, uint64_t, std::less<>>;

// One entry offered to `keep_newest`: a segment entry with its own commit
// version, or a WAL change with the version of its record. The views need
// only live for the call; a stored payload is copied.
struct OfferedEntry {
  std::string_view table;
  std::string_view id;
  uint64_t version = 0;
  std::optional<std::string_view> payload;  // absent for a deletion
  // The entry lies in a file the source manifest does not list and its
  // version is at or below the manifest's committed version.
  bool unlisted = false;
};

// The paths (`dir` + "/" + name) of the entries of `dir` whose path, read
// as text with invalid UTF-8 replaced, ends with `suffix`, in directory
// order. Nothing else about a name is tested: subdirectories and names
// whose stem is not a number are kept. A directory that cannot be read
// gives the names read before the failure (none when it could not be
// opened), and its errno in `*list_error` when that is given (0 when the
// listing read to its end). Only std::bad_alloc escapes.
std::vector<std::string> list_numbered(const std::string& dir, std::string_view suffix,
                                       int* list_error = nullptr);

// Applies the ownership and newest-version rule to one entry. The schema
// owns it when its first table of that name has an epoch below the entry's
// version; it is then stored when the row has no entry yet or a lower
// version (of equal versions the one offered first stays). An entry the
// schema does not own adds one to its table name's skip count.
void keep_newest(const schema::Catalog& schema, NewestEntryMap& entries, SkipCounts& skips,
                 const OfferedEntry& entry);

// Scans the segment files and then the WAL files of the database directory
// `source_path` into `entries`, raises `marks` with the WAL's identity
// marks (tables of the schema with an identity column, records above the
// table's epoch), counts the files read in `report`, and appends the notes:
// segment damage, WAL damage, one line per table name whose entries were
// skipped, and the count of rows found only in unlisted files. `manifest`
// is the source manifest when one could be read. Never throws for damage;
// only std::bad_alloc escapes.
void scan_source(const std::string& source_path, const schema::Catalog& schema,
                 const manifest::Manifest* manifest, NewestEntryMap& entries, IdentityMarks& marks,
                 SalvageReport& report);

}  // namespace vorlakdb::repair

#endif  // VORLAKDB_CHECK_SALVAGE_SCAN_H_
