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
//   - the live delta (`TextDelta`), changed by every commit: per term the
//     documents and their term frequencies, the lengths of the documents it
//     holds, the ids whose earlier version, held in a run or the frozen
//     delta, was removed or replaced (removal marks), and per term the ids
//     of those removed versions (written as posting tombstones).
// The term streams (search/text_stream.h) walk a term's delta postings in
// id order; the run writer sorts tombstones and documents once.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "search/tokenizer.h"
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

class TextDelta;
uint64_t text_delta_memory_walk(const TextDelta& delta);

// One posting of a delta: a document handle (see `TextDelta`) and its term
// frequency; a frequency of 0 marks an erased posting awaiting compaction.
struct TextDeltaPosting {
  uint32_t doc = 0;
  uint32_t tf = 0;
};

// A term's delta postings. `entries[0, sorted)` are in id order; the rest, a
// short tail bounded relative to the sorted part, in arrival order. No
// document appears twice. `live` counts the entries with a non-zero
// frequency; a term is dropped when it reaches 0.
struct TextTermPostings {
  std::vector<TextDeltaPosting> entries;
  uint32_t sorted = 0;
  uint32_t live = 0;
};

// The content of one delta (live, or frozen away): which documents it
// holds with their lengths, the postings of their terms, the removal marks
// of ids whose earlier version lives in a run or the frozen delta, and the
// tombstones (per term, the marked ids whose removed version had the term).
//
// Every record id the delta has seen is stored once, in an arena, under a
// small integer handle; postings and tombstones refer to handles. Handles
// are given in arrival order; while ids arrive in ascending byte order (new
// records), handle order is id order and comparisons stay on integers.
// Postings are flat vectors per term, sorted lazily (see
// `TextTermPostings`); tombstones are appended and sorted when the delta is
// written. The memory estimate (`memory_bytes`) is a formula over the
// logical content, kept up to date by every change, not the real footprint.
//
// Copyable (a copy re-interns the ids) and movable; a move keeps the ids'
// addresses. Not thread-safe: see `TextIdx`.
class TextDelta {
 public:
  TextDelta() = default;
  TextDelta(const TextDelta& other);
  TextDelta& operator=(const TextDelta& other);
  // A moved-from delta is empty.
  TextDelta(TextDelta&& other) noexcept { swap(other); }
  TextDelta& operator=(TextDelta&& other) noexcept;
  void swap(TextDelta& other) noexcept;

  // ---- Changes (callers: `TextIdx`).

  // Sets the document `id` to hold `tokens` (in order): its length becomes
  // the token count (inserting or overwriting) and each token adds one to
  // the id's frequency in the token's term. `tokens` is not empty.
  void add_document(std::string_view id, const text::TokenView& tokens);

  // When the delta holds document `id`: erases it and its postings for the
  // terms in `old_text`, and returns its stored length. Otherwise none.
  std::optional<uint32_t> take_document(std::string_view id, std::string_view old_text);

  // Gives `id` a removal mark and a tombstone in each of `terms` (distinct,
  // any order). Returns false, changing nothing, when `id` has a mark.
  bool mark_removed(std::string_view id, const std::vector<std::string_view>& terms);

  // ---- Reading.

  bool empty() const { return doc_count_ == 0 && removed_count_ == 0 && postings_.empty() && tombstones_.empty(); }
  // Documents held, with a length.
  size_t doc_count() const { return doc_count_; }
  // Ids with a removal mark.
  size_t removed_count() const { return removed_count_; }
  uint64_t memory_bytes() const { return memory_bytes_; }

  std::optional<uint32_t> doc_length(std::string_view id) const;
  bool is_removed(std::string_view id) const;
  // The id's frequency in `term`; 0 when it has no posting there.
  uint32_t term_frequency(std::string_view term, std::string_view id) const;
  bool has_term(std::string_view term) const { return postings_.contains(term); }
  bool has_tombstone(std::string_view term, std::string_view id) const;

  // Handles.
  std::optional<uint32_t> find(std::string_view id) const;
  std::string_view id(uint32_t doc) const { return docs_[doc].id; }
  // The document's stored length, or 1 when the delta holds no document
  // under that handle (what a posting of it carries).
  uint32_t posting_doc_len(uint32_t doc) const {
    return (docs_[doc].flags & kHasDoc) != 0 ? docs_[doc].len : 1;
  }
  bool id_less(uint32_t a, uint32_t b) const { return ordered_ ? a < b : docs_[a].id < docs_[b].id; }

  const TextHashMap<TextTermPostings>& postings() const { return postings_; }
  const TextHashMap<std::vector<uint32_t>>& tombstones() const { return tombstones_; }
  const TextTermPostings* postings_of(std::string_view term) const;

  // Calls `fn(doc, state)` for every document entry in run order: by id,
  // a removal mark (state 0) before the live document (state 1).
  template <typename Fn>
  void for_each_doc_entry(Fn&& fn) const;

  // `handles`, ordered by id.
  std::vector<uint32_t> sorted_handles(std::vector<uint32_t> handles) const;

  // Walks one term's live postings in id order, without changing them.
  class TermCursor {
   public:
    TermCursor() = default;
    TermCursor(const TextDelta& delta, const TextTermPostings& postings);
    // The next live posting, or none.
    std::optional<TextDeltaPosting> next();

   private:
    const TextDelta* delta_ = nullptr;
    const TextDeltaPosting* main_ = nullptr;
    const TextDeltaPosting* main_end_ = nullptr;
    std::vector<TextDeltaPosting> tail_;  // the unsorted tail, sorted here
    size_t tail_pos_ = 0;
  };

 private:
  friend uint64_t text_delta_memory_walk(const TextDelta& delta);

  static constexpr uint8_t kHasDoc = 1;
  static constexpr uint8_t kRemoved = 2;
  static constexpr uint8_t kHadPostings = 4;

  struct Doc {
    std::string_view id;  // into the arena
    uint32_t len = 0;
    uint8_t flags = 0;
  };

  uint32_t intern(std::string_view id);
  std::string_view store(std::string_view id);
  // Index of `doc` in the term's entries, or none.
  std::optional<size_t> locate(const TextTermPostings& term, uint32_t doc) const;
  // Sorts the tail into the sorted part.
  void normalize(TextTermPostings& term) const;
  // Drops erased entries once they outnumber the live ones.
  static void maybe_compact(TextTermPostings& term);
  void append(TextTermPostings& term, uint32_t doc);

  // The id arena: blocks that never move once allocated.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_next_ = nullptr;
  size_t block_left_ = 0;
  absl::flat_hash_map<std::string_view, uint32_t> handles_;
  std::vector<Doc> docs_;
  bool ordered_ = true;  // every id interned after the previous one in byte order
  TextHashMap<TextTermPostings> postings_;
  TextHashMap<std::vector<uint32_t>> tombstones_;
  size_t doc_count_ = 0;
  size_t removed_count_ = 0;
  uint64_t memory_bytes_ = 0;
  // Scratch of `add_document`: each token's postings. Kept for its
  // capacity only; never copied or swapped.
  std::vector<TextTermPostings*> token_terms_;
};

template <typename Fn>
void TextDelta::for_each_doc_entry(Fn&& fn) const {
  std::vector<uint32_t> handles;
  handles.reserve(docs_.size());
  for (uint32_t h = 0; h < docs_.size(); ++h)
    if ((docs_[h].flags & (kHasDoc | kRemoved)) != 0) handles.push_back(h);
  handles = sorted_handles(std::move(handles));
  for (const uint32_t h : handles) {
    if ((docs_[h].flags & kRemoved) != 0) fn(h, uint8_t{0});
    if ((docs_[h].flags & kHasDoc) != 0) fn(h, uint8_t{1});
  }
}

// A live delta moved out whole at a freeze. Never changes once shared.
struct FrozenTextDelta {
  TextDelta delta;
  uint64_t generation = 0;  // the committed version at the freeze; stamps its run
  uint64_t doc_count = 0;   // the index's document count at the freeze
  uint64_t total_len = 0;   // the index's total length at the freeze
};

// One run of an index: its manifest entry and the opened file.
struct TextRun {
  run_manifest::DerivedRunMeta meta;
  std::shared_ptr<const paged::PagedIndex> index;
};

// The memory estimate of a delta, walked entry by entry: per term with
// postings 96 + its length + per posting 56 + the id's length; per document
// 48 + the id's length; per removed id 48 + its length; per term with
// tombstones 96 + its length + per tombstone 48 + the id's length.
// Saturating. `TextDelta::memory_bytes` keeps the same value up to date.
uint64_t text_delta_memory_walk(const TextDelta& delta);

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
  // The same with the text already tokenized (`text::for_each_token`).
  void add_tokens(std::string_view id, const text::TokenView& tokens);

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
  uint64_t delta_memory_bytes() const { return live_.memory_bytes(); }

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

  const TextDelta& live() const { return live_; }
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
  TextDelta live_;
  uint64_t generation_ = 0;
  uint64_t added_len_ = 0;
  uint64_t removed_len_ = 0;
  uint64_t base_docs_ = 0;
  uint64_t base_len_ = 0;
  std::shared_ptr<const FrozenTextDelta> frozen_;
  // Scratch of `add` and `remove`: the tokens of one text. Kept between
  // calls for its capacity only.
  text::TokenBatch scratch_;
};

}  // namespace vorlakdb::search

#endif  // VORLAKDB_SEARCH_TEXT_INDEX_H_
