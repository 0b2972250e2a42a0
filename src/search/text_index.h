// Full-text indexes: one `TextIdx` per indexed (table, text column).
//
// A document is the current version of one record's indexed column; its
// length is its token count (search/tokenizer.h), duplicates included. A
// text without any token is no document: it is counted nowhere and has no
// entry anywhere.
//
// An index has three layers:
//   - runs: paged text run files (search/text_run.h), in the order of the
//     index's run manifest;
//   - at most one frozen delta: a former live delta, immutable, that a
//     background publication is writing as a new run;
//   - the live delta, changed by every commit: per term the documents and
//     their term frequencies (`postings`), the lengths of the documents it
//     holds (`doc_lengths`), the ids whose earlier version, held in a run or
//     the frozen delta, was removed or replaced (`removed`), and per term the
//     ids of those removed versions (`removed_terms`, written as posting
//     tombstones).
// A term's postings and tombstones are ordered by id bytes, so the term
// streams (search/text_stream.h) walk them without sorting.
//
// Counts: the document count is saturating(base_docs - |removed|) +
// |doc_lengths| and the total length saturating(base_len - removed_len) +
// added_len, both sums saturating at 2^64 - 1. `base_docs` and `base_len`
// describe the runs and the frozen delta together as of the last fold.
//
// Thread safety: none inside. The owner keeps every `TextIdx` behind its
// state lock: changes (`add`, `remove`, the freezes, `clear_frozen`, run
// list changes) under the exclusive side, searches under the shared side
// for their whole duration. A `FrozenTextDelta` never changes once shared,
// and runs are immutable, so a background writer reads them without the
// lock while the index keeps its own share.
//
// Crash safety: nothing here is durable by itself; the live and frozen
// deltas are rebuilt from the WAL by recovery, and runs become durable only
// once the caller has published them in the run manifest.
#ifndef VORLAKDB_SEARCH_TEXT_INDEX_H_
#define VORLAKDB_SEARCH_TEXT_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "storage/paged/paged_index.h"
#include "storage/run_manifest.h"

namespace vorlakdb::search {

// Transparent hashing and equality, so that lookups by string_view do not
// allocate.
struct TextKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return absl::Hash<std::string_view>{}(bytes); }
};
struct TextKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <typename V>
using TextHashMap = absl::flat_hash_map<std::string, V, TextKeyHash, TextKeyEq>;

// A term's delta postings: record id -> term frequency, ordered by id bytes.
using TextIdFreqs = absl::btree_map<std::string, uint32_t, std::less<>>;
// A term's tombstones: record ids ordered by bytes.
using TextIdSet = absl::btree_set<std::string, std::less<>>;

// The four maps of a delta. A term is present in `postings` or
// `removed_terms` only while its inner map or set is non-empty.
struct TextDeltaMaps {
  TextHashMap<TextIdFreqs> postings;
  TextHashMap<uint32_t> doc_lengths;
  absl::flat_hash_set<std::string, TextKeyHash, TextKeyEq> removed;
  TextHashMap<TextIdSet> removed_terms;

  bool empty() const {
    return postings.empty() && doc_lengths.empty() && removed.empty() && removed_terms.empty();
  }
};

// A live delta moved out whole at a freeze. Never changes once shared.
struct FrozenTextDelta {
  TextDeltaMaps maps;
  uint64_t generation = 0;  // the committed version at the freeze; stamps its run
  uint64_t doc_count = 0;   // the index's document count at the freeze
  uint64_t total_len = 0;   // the index's total length at the freeze
};

// One run of an index: its manifest entry and the opened file.
struct TextRun {
  run_manifest::DerivedRunMeta meta;
  std::shared_ptr<const paged::PagedIndex> index;
};

// The memory estimate of a delta's maps, walked entry by entry: per term of
// `postings` 96 + its length + per posting 56 + the id's length; per
// document 48 + the id's length; per removed id 48 + its length; per term of
// `removed_terms` 96 + its length + per id 48 + the id's length. Saturating.
uint64_t text_delta_memory_walk(const TextDeltaMaps& maps);

// One full-text index. Movable, not copyable.
class TextIdx {
 public:
  // An empty index: no runs, empty maps, every counter and the generation
  // 0, no frozen delta.
  TextIdx() = default;
  TextIdx(TextIdx&&) noexcept = default;
  TextIdx& operator=(TextIdx&&) noexcept = default;
  TextIdx(const TextIdx&) = delete;
  TextIdx& operator=(const TextIdx&) = delete;

  // An index over `runs` with an empty live delta, that generation and
  // those base counts. Each run is checked with `text::validate_run`, in
  // order; the first failure is thrown and no index is built.
  static TextIdx paged_runs(uint64_t generation, std::vector<TextRun> runs, uint64_t base_docs,
                            uint64_t base_len);

  // ---- The live delta, changed by commits (remove the old version, then
  // add the new one).

  // Indexes the current version of document `id`. A text without tokens
  // changes nothing.
  void add(std::string_view id, std::string_view text);

  // Takes one earlier version of document `id`, whose text was `old_text`,
  // out of the index. When the version lives in this delta it is simply
  // erased; otherwise (it lives in a run or the frozen delta) the id gets a
  // removal mark and tombstones for its old terms, unless it already has a
  // mark, the old text has no token, or there is neither a run nor a frozen
  // delta.
  void remove(std::string_view id, std::string_view old_text);

  // ---- Counts.

  uint64_t doc_count() const;
  uint64_t total_len() const;

  // Estimated bytes held by the live delta (see `text_delta_memory_walk`,
  // which it always equals); kept up to date by every change, O(1).
  uint64_t delta_memory_bytes() const { return delta_bytes_; }

  // ---- Freezing and publication.

  // When a frozen delta is pending, returns it and leaves the live delta
  // alone. Otherwise, when the live delta's memory estimate is 0, returns
  // null. Otherwise moves the live maps into a new frozen delta stamped
  // `committed_version` with the current counts, makes those counts the
  // base, empties the live delta, keeps the frozen delta and returns it.
  std::shared_ptr<const FrozenTextDelta> freeze(uint64_t committed_version);

  // Folds the live delta into the base after it was written as a run that
  // is now in the run list: the current counts become the base, the
  // generation becomes `generation`, the live delta empties and the frozen
  // delta, if any, is dropped.
  void freeze_delta(uint64_t generation);

  // Drops the frozen delta when it is `frozen` itself (the same object, not
  // equal content); otherwise does nothing.
  void clear_frozen(const std::shared_ptr<const FrozenTextDelta>& frozen);

  // ---- Runs.

  // Writes the live delta as a text run at `path` (see `text::write_delta_run`).
  void write_delta_paged(const std::string& path, const std::string& spill_dir, uint64_t generation,
                         uint64_t budget) const;

  const std::vector<TextRun>& runs() const { return runs_; }
  // Appends a published run (after a frozen or live delta was written).
  void append_run(TextRun run) { runs_.push_back(std::move(run)); }
  // Replaces the run list (compaction swaps merged runs in).
  void set_runs(std::vector<TextRun> runs) { runs_ = std::move(runs); }

  // ---- State, for term streams, writers and tests.

  const TextDeltaMaps& live() const { return live_; }
  const std::shared_ptr<const FrozenTextDelta>& frozen() const { return frozen_; }
  uint64_t generation() const { return generation_; }
  uint64_t added_len() const { return added_len_; }
  uint64_t removed_len() const { return removed_len_; }
  uint64_t base_docs() const { return base_docs_; }
  uint64_t base_len() const { return base_len_; }

 private:
  // Empties the live maps and their counters.
  void reset_live();

  std::vector<TextRun> runs_;
  TextDeltaMaps live_;
  uint64_t generation_ = 0;
  uint64_t added_len_ = 0;
  uint64_t removed_len_ = 0;
  uint64_t base_docs_ = 0;
  uint64_t base_len_ = 0;
  std::shared_ptr<const FrozenTextDelta> frozen_;
  uint64_t delta_bytes_ = 0;
  // Scratch of `add`: the tokens of one text back to back, and where each
  // ends. Kept between calls for their capacity only.
  std::string token_bytes_;
  std::vector<size_t> token_ends_;
};

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_TEXT_INDEX_H_
