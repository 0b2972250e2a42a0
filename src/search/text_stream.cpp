/*
 * Merges the postings of one term from every run that may hold it, the frozen delta and the live
 * delta into one stream in id order. The constructor opens a cursor per run and one source per
 * delta, and loads each first head. `next` then takes the smallest head id and moves every source
 * that holds it past it. It settles the id by precedence: the live delta, then the frozen delta,
 * then the best run entry. All this cursor and head state lives in the stream and changes in
 * place.
 */
#include "search/text_stream.h"

#include <tuple>

#include "search/text_run.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::search::text {

// Clearing first means an exhausted cursor leaves no head, which ends this run in `next`.
void TextPostingCursor::advance() {
  head_.reset();
  const std::optional<paged::PagedEntry> entry = cursor_.next();
  if (!entry) return;
  if (!entry->key.starts_with(prefix_)) throw Error::corrupt("text index: invalid posting prefix");
  // The id is whatever follows the term's prefix in the key.
  const std::string_view id = entry->key.substr(prefix_.size());
  if (!util::is_utf8(id)) throw Error::corrupt("text index: invalid id utf8");
  const PostingValue v = decode_posting_value(entry->value);
  head_ = Head{id, v.generation, v.tf, v.state, v.doc_len};
}

TermStream::TermStream(const TextIdx& index, std::string_view term)
    : index_(&index), prefix_(posting_prefix(term)) {
  cursors_.reserve(index.runs().size());
  for (const TextRun& run : index.runs()) {
    // A run whose key ranges cannot hold the prefix gets no cursor at all.
    if (!run.index->may_contain_prefix(prefix_)) continue;
    // The cursor keeps a view of `prefix_`, the stream's own string, so the stream must stay where
    // it is.
    cursors_.emplace_back(run.index->prefix_cursor_after(prefix_), prefix_);
    cursors_.back().advance();
  }
  // The frozen delta is opened before the first heads are loaded so both sources start with a head
  // when they hold the term.
  open_delta(live_, index.live(), term);
  if (index.frozen()) open_delta(frozen_, index.frozen()->delta, term);
  advance_source(frozen_);
  advance_source(live_);
}

void TermStream::open_delta(DeltaSource& source, const TextDelta& delta, std::string_view term) {
  const TextTermPostings* postings = delta.postings_of(term);
  // With no postings the source keeps a null delta and never gets a head; `next` still asks the
  // delta itself for removal marks.
  if (postings == nullptr) return;
  source.delta = &delta;
  source.cursor = TextDelta::TermCursor(delta, *postings);
}

void TermStream::advance_source(DeltaSource& source) {
  source.head.reset();
  if (source.delta == nullptr) return;
  const std::optional<TextDeltaPosting> p = source.cursor.next();
  if (!p) return;
  // The delta's document number is turned into the record id and its length.
  source.head = Posting{source.delta->id(p->doc), p->tf, source.delta->posting_doc_len(p->doc)};
}

std::optional<Posting> TermStream::next() {
  const std::shared_ptr<const FrozenTextDelta>& frozen = index_->frozen();
  for (;;) {
    // The smallest id among every head.
    std::optional<std::string_view> id;
    const auto consider = [&](std::string_view candidate) {
      if (!id || candidate < *id) id = candidate;
    };
    for (const TextPostingCursor& cursor : cursors_)
      if (cursor.head()) consider(cursor.head()->id);
    if (frozen_.head) consider(frozen_.head->id);
    if (live_.head) consider(live_.head->id);
    // Every source is exhausted.
    if (!id) return std::nullopt;

    // Every run entry of the id; the greatest (generation, state, tf,
    // length) wins, an equal one does not replace it.
    bool found = false;
    std::tuple<uint64_t, uint8_t, uint32_t, uint32_t> best{};
    for (TextPostingCursor& cursor : cursors_) {
      // One run may hold several entries of the id; all are drained so none is seen again. For
      // example, gen 3 live in one run and gen 5 tombstone in another gives the tombstone.
      while (cursor.head() && cursor.head()->id == *id) {
        const TextPostingCursor::Head& h = *cursor.head();
        const std::tuple<uint64_t, uint8_t, uint32_t, uint32_t> entry{h.generation, h.state, h.tf, h.doc_len};
        if (!found || entry > best) {
          best = entry;
          found = true;
        }
        cursor.advance();
      }
    }

    // A frozen posting overrides the runs whatever their generations, and the frozen head is moved
    // past the id.
    if (frozen_.head && frozen_.head->id == *id) {
      best = {frozen->generation, kStateLive, frozen_.head->tf, frozen_.head->doc_len};
      found = true;
      advance_source(frozen_);
    } else if (frozen && frozen->delta.is_removed(*id)) {
      best = {frozen->generation, kStateTombstone, 0, 0};
      found = true;
    }

    // A live posting wins over every other source; the others were already moved past the id
    // above.
    if (live_.head && live_.head->id == *id) {
      const Posting posting = *live_.head;
      advance_source(live_);
      return posting;
    }
    // A live removal hides the id even when a run or the frozen delta holds it live; the loop
    // moves on to the next id.
    if (index_->live().is_removed(*id)) continue;
    if (found && std::get<1>(best) == kStateLive)
      return Posting{*id, std::get<2>(best), std::get<3>(best)};
  }
}

}  // namespace vorlakdb::search::text
