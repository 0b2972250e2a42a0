// A healthy database of every feature, built through the engine, and the
// whole-file helpers that tests use to look into a closed database's files
// and to damage them.
#ifndef VORLAKDB_TESTS_SUPPORT_SAMPLE_DB_H_
#define VORLAKDB_TESTS_SUPPORT_SAMPLE_DB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/payload.h"
#include "schema/schema.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "storage/wal.h"

namespace vorlakdb::testing {

// ---------------------------------------------------------------------------
// Files

std::string slurp(const std::string& path);
void spit(const std::string& path, std::string_view bytes);

// Every regular file under `dir`, by path relative to it, with its bytes.
std::map<std::string, std::string> snapshot_files(const std::string& dir);

// The names in `dir` that end with `suffix`, sorted.
std::vector<std::string> names_ending(const std::string& dir, std::string_view suffix);

// Flips the bits of one byte of a file (a test failure when `offset` is
// past its end).
void flip_byte(const std::string& path, size_t offset);

// The primary manifest of the database at `db`.
manifest::Manifest load_manifest(const std::string& db);

// Start offsets of a segment's entries, and the entries.
std::vector<std::pair<size_t, segment::EntryRef>> segment_entries(const std::string& path);

// The display text of the error `fn` throws, or "no error".
std::string error_text(const std::function<void()>& fn);

// ---------------------------------------------------------------------------
// A database of every feature

inline constexpr size_t kBlobBytes = 300'000;  // above the blob file threshold

// An SQL blob literal of `n` bytes that start from `seed`.
std::string hex_blob(size_t n, char seed);

// Creates the database at `path`:
//   p     implicit id, unique index on code, index on name
//   c     foreign key parent -> p(id), index on qty
//   s     identity column n
//   docs  text index on body, blob column data (one blob in a file)
//   old   dropped and created again
//   misc  columns of the other types, an index on a float column
// Part of the rows is checkpointed into segments; later commits (updates,
// deletes, inserts) stay in the WAL. The handle is closed at the end.
void build_database(const std::string& path);

// Appends one commit to the newest WAL file, numbered right after the last
// commit there (or the manifest's committed version): a canonical entry
// that a test plants.
void plant_commit(const std::string& path, const std::vector<wal::WalChange>& changes,
                  const std::vector<wal::IdentityMark>& marks = {});

// The stored payload of `record` in `table`.
std::string payload_of(const schema::TableSchema& table, db::Record record);

// The schema of table `name` in the manifest's catalog.
schema::TableSchema table_of(const std::string& path, std::string_view name);

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_SAMPLE_DB_H_
