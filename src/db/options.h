// The options of an open database: what the application may set through the
// open options JSON, the values fixed by the engine, and their validation.
//
// `parse_open_options` turns the options text handed to the open call into a
// `DbOptions`. Only the durability level, the read-only flag, the full-sync
// request and the "memory" object are read; everything else has a fixed
// value that no key reaches. Parsing checks types only: sizes that are zero
// or do not fit together are refused by `DbOptions::validate`, which the open
// and creation paths run before they touch anything on disk.
//
// Every failure is an InvalidArgument `Error` whose text names the offending
// setting; the first failure, in the fixed order of the checks, is the one
// reported.
//
// All types here are plain values; a copy is independent of its source. An
// open database keeps its own copy and never changes it.
#ifndef VORLAKDB_DB_OPTIONS_H_
#define VORLAKDB_DB_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/json.h"
#include "util/memory.h"

namespace vorlakdb::db {

// How a commit waits for its WAL sync.
enum class Durability : uint8_t {
  Safe = 0,      // every commit waits for its sync group's full sync
  Balanced = 1,  // sync at commit only when the last sync is old; a timer does the rest
  Fast = 2,      // never sync at commit; checkpoints and close do
};

// "safe", "balanced" or "fast".
std::string_view durability_text(Durability durability);

// Memory settings, given by the "memory" object of the open options
// (defined beside the memory governor, which enforces them).
using MemoryOptions = memory::MemoryOptions;

// The automatic segment compaction policy. The values are fixed; no option
// reaches them.
struct AutoCompactionOptions {
  uint64_t min_obsolete_operations = 10000;
  uint64_t force_reclaim_bytes = 268435456;  // 256 MiB
  uint64_t max_segments = 64;
  uint64_t min_interval_ms = 60000;
  uint8_t min_reclaim_ratio_percent = 25;
  bool enabled = true;

  // Throws InvalidArgument with the first failed test's text. The ratio is
  // tested even when the policy is disabled; the thresholds only when it is
  // enabled. `min_interval_ms` is never tested.
  void validate() const;

  bool operator==(const AutoCompactionOptions&) const = default;
};

// Everything an open database is configured with. A default-constructed
// value holds the default options: all memory defaults, the fixed values,
// writable, no full sync, Safe durability.
struct DbOptions {
  MemoryOptions memory;
  AutoCompactionOptions auto_compaction;
  // WAL bytes written since the last checkpoint that schedule the next one.
  uint64_t checkpoint_wal_bytes = 67108864;  // 64 MiB
  // Period of the WAL group-sync thread under Balanced durability.
  uint64_t group_sync_interval_ms = 25;
  // How long the leader of a Safe commit group waits for more committers.
  uint64_t group_commit_delay_us = 200;
  // A stored value at least this long goes to its own blob file.
  uint64_t blob_threshold_bytes = 262144;  // 256 KiB
  bool read_only = false;
  // Sets the process-wide full-sync flag when the database is opened.
  bool full_fsync = false;
  Durability durability = Durability::Safe;

  // `auto_compaction.validate()`, then `memory.validate()`.
  void validate() const;

  bool operator==(const DbOptions&) const = default;
};

// Reads the open options text (NUL-terminated, or null). Null, an empty
// text, a text of Unicode white space only, and any JSON value that is not
// an object give the defaults. Unknown keys are ignored, at the top level
// and inside "memory". Throws InvalidArgument:
//   "invalid utf8"                        the bytes are not UTF-8
//   "options: <reader's description>"     the text is not JSON
//   "unknown durability '<value>'"        "durability" names no level
//   "memory options must be an object"    "memory" is present but no object
//   "memory.<key> must be an integer"     a size is not a u64 integer
//   "query_admission_timeout_ms must be an unsigned integer"
//   "memory.spill_directory must be a string or null"
// Keys are read in the order "durability", "read_only", "full_fsync",
// "memory"; inside "memory": total_memory_bytes, query_pool_bytes,
// query_working_bytes, query_admission_timeout_ms, index_delta_pool_bytes,
// maintenance_pool_bytes, reserved_memory_bytes, scan_batch_rows,
// spill_directory. The first failure ends the parse.
DbOptions parse_open_options(const char* options);

// The member `key` of `memory` as an unsigned 64-bit count: nothing when it
// is absent (or `memory` is no object), its value when it is a JSON integer
// in [0, 2^64), otherwise InvalidArgument "memory.<key> must be an integer".
std::optional<uint64_t> optional_usize(const jsonio::Json& memory, std::string_view key);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_DB_OPTIONS_H_
