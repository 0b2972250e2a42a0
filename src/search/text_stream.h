// Term streams: the postings of one term over a whole `TextIdx` (its runs,
// frozen delta and live delta), one per document that currently holds the
// term, in record id order, with its term frequency and document length.
//
// For one id the sources take precedence in this order: a live-delta
// posting; a live-delta removal mark (no posting); a frozen-delta posting; a
// frozen-delta removal mark (no posting); the run entry with the greatest
// (generation, state, term frequency, document length), compared as
// unsigned numbers, whose tombstone state means no posting. Within one run a
// tombstone and a live entry of the same generation therefore resolve to the
// live entry.
//
// Borrowing: a stream and the postings it returns (their id views point into
// the run mappings and the delta maps) are valid only while the index is
// neither changed nor destroyed, i.e. while the caller holds the state lock
// under which it opened the stream. A stream belongs to one thread. Each
// source is read once, in id order; nothing is sorted.
//
// Errors: a damaged run throws Corrupt "text index: invalid posting prefix",
// "text index: invalid id utf8", "text index: invalid posting value", or an
// error of the paged prefix cursor ("paged index: ..."); the stream is then
// unusable.
#ifndef VORLAKDB_SEARCH_TEXT_STREAM_H_
#define VORLAKDB_SEARCH_TEXT_STREAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/text_index.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::search::text {

// One posting of a term stream. `id` borrows from the index (see above).
struct Posting {
  std::string_view id;
  uint32_t tf = 0;
  uint32_t doc_len = 0;
};

// The posting entries of one term in one run, in id order. Copyable; must
// not outlive its run nor the prefix bytes it was given.
class TextPostingCursor {
 public:
  struct Head {
    std::string_view id;
    uint64_t generation = 0;
    uint32_t tf = 0;
    uint8_t state = 0;
    uint32_t doc_len = 0;
  };

  // `cursor` must be a prefix cursor over `prefix`, the term's posting
  // prefix. The cursor starts with no head; call `advance` once.
  TextPostingCursor(paged::PagedPrefixCursor cursor, std::string_view prefix)
      : cursor_(std::move(cursor)), prefix_(prefix) {}

  // Moves the head to the run's next posting entry of the term, or to none
  // at the end.
  void advance();

  const std::optional<Head>& head() const { return head_; }

 private:
  paged::PagedPrefixCursor cursor_;
  std::string_view prefix_;
  std::optional<Head> head_;
};

// The merged postings of one term. Not copyable (cursors borrow its prefix).
class TermStream {
 public:
  // Opens a cursor on each run whose page key ranges may hold the term, and
  // iterators over the live and frozen deltas' postings of the term.
  TermStream(const TextIdx& index, std::string_view term);
  TermStream(const TermStream&) = delete;
  TermStream& operator=(const TermStream&) = delete;

  // The next posting, or none at the end.
  std::optional<Posting> next();

 private:
  // One delta's postings of the term.
  struct DeltaSource {
    TextDelta::TermCursor cursor;
    const TextDelta* delta = nullptr;  // null when the delta has no posting of the term
    std::optional<Posting> head;
  };

  static void open_delta(DeltaSource& source, const TextDelta& delta, std::string_view term);
  // Loads the source's next head (none when exhausted or absent).
  static void advance_source(DeltaSource& source);

  const TextIdx* index_;
  std::string prefix_;
  std::vector<TextPostingCursor> cursors_;
  DeltaSource live_;
  DeltaSource frozen_;
};

}  // namespace vorlakdb::search::text

#endif  // VORLAKDB_SEARCH_TEXT_STREAM_H_
