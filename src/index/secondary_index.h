// Secondary indexes: one per indexed (table, column), mapping each value of
// the column to the ids of the records that hold it. Equality only.
//
// Indexed value: a column value of Null is never indexed; a Float64 zero of
// either sign is indexed as +0.0; every other value is indexed as its
// `value::encode_value` bytes (NaN keeps its bits). Lookups take these bytes;
// `secondary_indexed_value` produces them.
//
// Pair key, one per (indexed value, record id):
//
//   0x01 | u32 L (big-endian) | encoded value (L bytes) | record id (UTF-8,
//   to the end of the key, possibly empty)
//
// The first 5 + L bytes are the value's pair prefix. Keys compare bytewise,
// so the pairs of one value are contiguous and ordered by id bytes; values
// order by encoded length first, which means nothing for value ranges.
//
// Run: a paged index file (paged/paged_index.h) whose first entry is the
// format marker (key the single byte 0x00, value "VRLKSID2"), followed by
// pair entries whose value is 9 bytes: u64 generation (big-endian) | u8
// operation (1 present, 0 deleted). A pair entry states the pair's state as
// of its generation, which is a commit version.
//
// A `SecIdx` has three layers: the live delta (pairs added and removed by
// commits since the last freeze), at most one frozen delta (immutable, being
// written as a run by a background publication) and its runs, in publication
// order. A pair's state is decided by keeping a best (generation, operation)
// candidate and applying, in this order:
//   1. every run entry of the pair: it wins with a greater generation, or an
//      equal generation and a greater operation byte (present beats deleted);
//   2. the frozen inserts: win with a strictly greater generation;
//   3. the frozen deletes: win with a greater or equal generation;
//   4. the live inserts: present, whatever came before;
//   5. the live deletes: deleted, whatever came before.
// The pair exists when a candidate was found and it says present.
//
// Errors: format failures throw Corrupt "secondary index: ..." or the
// "paged index: ..." texts of the runs' pages. A lookup that meets damage
// throws and changes nothing.
//
// Thread safety: none inside. The owner keeps a `SecIdx` behind its state
// lock: lookups (const) under the shared side, concurrently with each other;
// every change under the exclusive side. A `FrozenSecDelta` never changes
// once shared, and runs are immutable, so a background job may read them
// without the lock while the index keeps its own share.
#ifndef VORLAKDB_INDEX_SECONDARY_INDEX_H_
#define VORLAKDB_INDEX_SECONDARY_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "storage/paged/external_sort.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"
#include "value/value.h"

namespace vorlakdb::db {

// The format marker entry, the first entry of every run.
inline constexpr std::string_view kSecondaryRunMarkerKey{"\0", 1};
inline constexpr std::string_view kSecondaryRunMarkerValue = "VRLKSID2";

// Operation bytes of a pair entry.
inline constexpr uint8_t kSecPairDeleted = 0;
inline constexpr uint8_t kSecPairPresent = 1;
inline constexpr size_t kSecPairValueSize = 9;

// Bytes a pair key spends before the encoded value.
inline constexpr size_t kSecPairPrefixOverhead = 5;

// The indexed form of a column value: nothing for Null; otherwise the
// encoding of the value, a Float64 zero of either sign as +0.0. Throws the
// InvalidArgument of `encode_value` for oversized values.
std::optional<std::string> secondary_indexed_value(const Value& v);
// The same into `out`, replacing what it held (and keeping its storage):
// false, with `out` empty, for Null. Throws as above.
bool assign_secondary_indexed_value(const Value& v, std::string& out);

// The pair prefix of an encoded value: 0x01, its length as u32 big-endian,
// the value. An encoded value of 4 GiB or more cannot be represented and
// throws InvalidArgument "indexed value too large for a secondary index".
std::string secondary_pair_prefix(std::string_view encoded_value);
// Appends the pair prefix to `out` (same check).
void append_secondary_pair_prefix(std::string& out, std::string_view encoded_value);
// The full pair key: the pair prefix followed by the id bytes.
std::string secondary_pair_key(std::string_view encoded_value, std::string_view id);

// The two parts of a pair key, borrowed from the key.
struct SecPairParts {
  std::string_view value;
  std::string_view id;
};

// Splits a pair key. Throws Corrupt "secondary index: invalid pair key" (a
// key shorter than 5 bytes or not starting with 0x01), "secondary index:
// truncated pair key" (shorter than its value length says) or "secondary
// index: invalid id utf8".
SecPairParts secondary_pair_parts(std::string_view key);

// The (generation, operation) a pair entry's value states.
struct SecPairState {
  uint64_t generation = 0;
  uint8_t op = kSecPairDeleted;
};

// The 9-byte value of a pair entry.
std::array<char, kSecPairValueSize> secondary_pair_value(uint64_t generation, uint8_t op);

// The best (generation, operation) known for one pair while its layers are
// applied in the order the top of this file gives. A plain value.
struct SecPairResolution {
  bool found = false;
  uint64_t generation = 0;
  uint8_t op = kSecPairDeleted;

  void set(uint64_t g, uint8_t o) {
    found = true;
    generation = g;
    op = o;
  }
  // A run entry: a newer generation wins; at equal generations present
  // beats deleted. The order of the run entries does not matter.
  void apply_run(uint64_t g, uint8_t o) {
    if (!found || g > generation || (g == generation && o > op)) set(g, o);
  }
  // The frozen inserts need a strictly newer generation...
  void apply_frozen_insert(uint64_t g) {
    if (!found || g > generation) set(g, kSecPairPresent);
  }
  // ...the frozen deletes only an equal one.
  void apply_frozen_delete(uint64_t g) {
    if (!found || g >= generation) set(g, kSecPairDeleted);
  }
  // The live delta decides outright.
  void apply_live(uint8_t o) {
    found = true;
    op = o;
  }
  bool exists() const { return found && op == kSecPairPresent; }
};

// Reads a pair entry's value. Throws Corrupt "secondary index: invalid
// operation" unless it is 9 bytes with an operation byte of 0 or 1.
SecPairState decode_secondary_pair_value(std::string_view value);

// Checks that an opened paged index is a secondary run: the first entry
// whose key is not below 0x00 must be the format marker. Only the pages
// that lead to that entry are read (and checked: "paged index: page length
// mismatch", "paged index: truncated page", "paged index: page crc
// mismatch", and "paged index: unexpected end" for an entry that overruns
// its page). A run with no pages, no such entry, or another key or value
// there throws Corrupt "secondary index: unsupported run format".
void validate_secondary_run(const paged::PagedIndex& run);

// The record ids of one value, ordered bytewise. Never empty inside a map.
using SecIdSet = absl::btree_set<std::string, std::less<>>;

// Transparent hashing, so that lookups by string_view do not allocate.
struct SecValueHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return absl::Hash<std::string_view>{}(bytes); }
};

// Encoded value bytes to the ids holding it.
using SecPairMap = absl::flat_hash_map<std::string, SecIdSet, SecValueHash, std::equal_to<>>;

// A live delta moved out whole at a freeze. Never changes once shared.
struct FrozenSecDelta {
  SecPairMap inserts;
  SecPairMap deletes;
  uint64_t generation = 0;  // the committed version at the freeze
};

// Memory estimate of a frozen delta, with the costs of the live one (see
// `SecIdx::delta_memory_bytes`). Walks the whole delta.
uint64_t frozen_secondary_memory_bytes(const FrozenSecDelta& frozen);

// One run of an index: its metadata and the opened file.
struct SecRun {
  run_manifest::DerivedRunMeta meta;
  std::shared_ptr<const paged::PagedIndex> index;
};

// A cursor over the pair entries of one value in one run, in id order.
// Copyable; must not outlive its run nor the prefix bytes it was given.
class SecPairCursor {
 public:
  // The current pair: its id (a view into the run's mapping), generation
  // and operation byte.
  struct Pair {
    std::string_view id;
    uint64_t generation = 0;
    uint8_t op = kSecPairDeleted;
  };

  // `cursor` must be a prefix cursor over `prefix`, the value's pair prefix.
  // The cursor starts with no current pair.
  SecPairCursor(paged::PagedPrefixCursor cursor, std::string_view prefix)
      : cursor_(std::move(cursor)), prefix_(prefix) {}

  // Steps to the next pair; at the end `current()` becomes empty. Throws
  // Corrupt "secondary index: invalid pair prefix", "secondary index:
  // invalid id utf8", "secondary index: invalid operation", or the paged
  // cursor's errors.
  void advance();

  const std::optional<Pair>& current() const { return current_; }

 private:
  paged::PagedPrefixCursor cursor_;
  std::string_view prefix_;
  std::optional<Pair> current_;
};

// One secondary index. Movable, not copyable.
class SecIdx {
 public:
  // A new index: no runs, `inserts` as its live inserts (empty id sets are
  // dropped), no deletes, generation 0, no frozen delta.
  static SecIdx resident(SecPairMap inserts);

  // An index over `runs` (in publication order), with empty live maps, that
  // generation and no frozen delta. Each run is checked with
  // `validate_secondary_run`, in order; the first failure is thrown and no
  // index is built.
  static SecIdx paged_runs(uint64_t generation, std::vector<SecRun> runs);

  SecIdx(SecIdx&&) noexcept = default;
  SecIdx& operator=(SecIdx&&) noexcept = default;
  SecIdx(const SecIdx&) = delete;
  SecIdx& operator=(const SecIdx&) = delete;

  // ---- Lookups. `value` is an indexed value (see the top of this file).

  // Every record id that holds the value.
  SecIdSet ids(std::string_view value) const;

  // At most `limit` record ids holding the value, ascending bytewise, all
  // strictly greater than `after` when it is given. A limit of 0 returns an
  // empty list without reading anything. Pages through a value: pass the
  // last id of one batch as the next batch's `after`.
  std::vector<std::string> ids_batch(std::string_view value, std::optional<std::string_view> after,
                                     uint64_t limit) const;

  // `ids_batch` into the first n strings of `out`, returning n: those
  // strings are overwritten (keeping their storage), `out` grows when it
  // holds fewer, and strings past n are left as they are, so that a caller
  // paging through many values reuses the same strings.
  size_t ids_batch_into(std::string_view value, std::optional<std::string_view> after, uint64_t limit,
                        std::vector<std::string>& out) const;

  // Whether the pair (value, id) exists.
  bool contains_pair(std::string_view value, std::string_view id) const;

  // `contains_pair` for a caller that has already applied every run entry
  // of the pair (in any order) to `from_runs`, as a merge over the runs in
  // key order does: only the deltas are consulted. Reads no run.
  bool contains_pair_given_runs(std::string_view value, std::string_view id,
                                SecPairResolution from_runs) const;

  // ---- The live delta, changed by commits.

  // The record `id` now holds `value`: the id leaves the value's deletes and
  // joins its inserts. Throws InvalidArgument (nothing changed) for a value
  // too large to key.
  void add_pair(std::string_view value, std::string_view id);

  // The record `id` no longer holds `value`: the id leaves the value's
  // inserts and, only when a run or a frozen delta may still hold the pair,
  // joins its deletes. Throws InvalidArgument (nothing changed) for a value
  // too large to key.
  void remove_pair(std::string_view value, std::string_view id);

  const SecPairMap& inserts() const { return inserts_; }
  const SecPairMap& deletes() const { return deletes_; }
  bool live_empty() const { return inserts_.empty() && deletes_.empty(); }
  // Empties both live maps (after they were written as a run).
  void clear_live();

  // Memory estimate of the live delta: per value of either map its length +
  // 96, per id in its set the id's length + 48. O(1).
  uint64_t delta_memory_bytes() const { return live_bytes_; }

  // ---- Freezing and publication.

  // When a frozen delta is pending, returns it and leaves the live delta
  // alone. Otherwise, when the live delta is empty, returns null. Otherwise
  // moves both live maps into a new frozen delta stamped `committed_version`,
  // makes it the index's frozen delta and returns it.
  std::shared_ptr<const FrozenSecDelta> freeze(uint64_t committed_version);

  // Drops the frozen delta when it is `frozen` itself (the same object, not
  // equal content); otherwise does nothing.
  void clear_frozen(const std::shared_ptr<const FrozenSecDelta>& frozen);

  const std::shared_ptr<const FrozenSecDelta>& frozen() const { return frozen_; }

  // ---- Runs.

  const std::vector<SecRun>& runs() const { return runs_; }
  // Appends a run (an adopted publication).
  void append_run(SecRun run) { runs_.push_back(std::move(run)); }
  // Replaces the whole run list (a compaction's swap).
  void replace_runs(std::vector<SecRun> runs) { runs_ = std::move(runs); }

  // Generation of the newest published run set.
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t generation) { generation_ = generation; }

 private:
  SecIdx() = default;

  // Applies the frozen delta to `state` and answers whether the pair exists.
  bool resolve_frozen(std::string_view value, std::string_view id, SecPairResolution state) const;

  std::vector<SecRun> runs_;
  SecPairMap inserts_;
  SecPairMap deletes_;
  uint64_t generation_ = 0;
  std::shared_ptr<const FrozenSecDelta> frozen_;
  uint64_t live_bytes_ = 0;
};

// Adds a run's entries for a delta to a builder: the format marker, then a
// present entry for every pair of `inserts` and a deleted entry for every
// pair of `deletes`, all at `generation`. A pair found in both maps is
// written as deleted only, as the delta's readers see it. Throws the
// builder's errors.
void add_secondary_delta_entries(paged::ExternalPagedWriter& writer, const SecPairMap& inserts,
                                 const SecPairMap& deletes, uint64_t generation);

// Writes a complete run for a delta to `path` (stamped `generation`)
// through an external sort spilling to `temp_dir` within `budget_bytes`.
// On failure the file may be absent or incomplete; the caller, who writes
// under a temporary name, discards it.
void write_secondary_delta_run(const std::string& path, const std::string& temp_dir,
                               uint64_t generation, uint64_t budget_bytes,
                               const SecPairMap& inserts, const SecPairMap& deletes);

}  // namespace vorlakdb::db

#endif  // VORLAKDB_INDEX_SECONDARY_INDEX_H_
