/*
 * Keeps the not-yet-written part of a text index in memory and counts what the index holds.
 * TextDelta maps each term to a posting list of (document handle, term frequency), where a handle
 * is a document's index in `docs_` and each id is copied into an arena owned by the delta. It also
 * holds removal marks and per-term tombstones for versions stored elsewhere, and a running memory
 * estimate. TextIdx feeds it tokens, routes each removal either to the live delta or to a removal
 * mark, and keeps the document count and total length as a base adjusted by what was added and
 * removed since. `freeze` moves the live delta into a shared frozen one.
 */
#include "search/text_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "search/text_run.h"
#include "search/tokenizer.h"
#include "util/error.h"

namespace vorlakdb::search {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Costs of the memory estimate.
constexpr uint64_t kTermCost = 96;
constexpr uint64_t kPostingCost = 56;
constexpr uint64_t kEntryCost = 48;  // a document, a removed id, a tombstone

// Saturating arithmetic keeps the estimates from wrapping: sat_add clamps at the u64 maximum, and
// sat_sub clamps at zero, so sat_sub(3, 5) is 0.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- TextDelta

namespace {

// Arena blocks are 64 KiB, so the large-id threshold below is 8192 bytes.
constexpr size_t kArenaBlock = 64 * 1024;
// Ids above this size get a block of their own.
constexpr size_t kArenaLargeId = kArenaBlock / 8;
// The unsorted tail of a term's postings is sorted in once it reaches this
// many entries, or an eighth of the sorted part if more.
constexpr size_t kMinTail = 32;
// Erased postings are dropped once there are this many and they outnumber
// the live ones.
constexpr size_t kMinErased = 32;
// The room a term's posting list gets with its first posting.
constexpr size_t kFirstPostings = 4;

// A term frequency sticks at the u32 maximum instead of wrapping to 0, which would read as an
// erased posting.
void bump(uint32_t& tf) {
  if (tf != kU32Max) ++tf;
}

}  // namespace

// Each id is stored again in this object's own arena and `handles_` is rebuilt on the new views,
// so no view points into the source's blocks. Postings hold handles rather than strings, so they
// copy unchanged.
TextDelta::TextDelta(const TextDelta& other)
    : ordered_(other.ordered_),
      postings_(other.postings_),
      tombstones_(other.tombstones_),
      doc_count_(other.doc_count_),
      removed_count_(other.removed_count_),
      memory_bytes_(other.memory_bytes_) {
  docs_.reserve(other.docs_.size());
  handles_.reserve(other.docs_.size());
  for (const Doc& doc : other.docs_) {
    Doc copy = doc;
    copy.id = store(doc.id);
    handles_.emplace(copy.id, static_cast<uint32_t>(docs_.size()));
    docs_.push_back(copy);
  }
}

// Copy-and-swap: if the copy throws, this object is left as it was.
TextDelta& TextDelta::operator=(const TextDelta& other) {
  if (this != &other) {
    TextDelta copy(other);
    swap(copy);
  }
  return *this;
}

// This object's old contents move into `taken` and are freed when it goes out of scope.
TextDelta& TextDelta::operator=(TextDelta&& other) noexcept {
  if (this != &other) {
    TextDelta taken(std::move(other));
    swap(taken);
  }
  return *this;
}

// Swapping the block owners moves no characters, so every id view in `handles_` and `docs_` stays
// valid after the swap.
void TextDelta::swap(TextDelta& other) noexcept {
  using std::swap;
  swap(blocks_, other.blocks_);
  swap(block_next_, other.block_next_);
  swap(block_left_, other.block_left_);
  swap(handles_, other.handles_);
  swap(docs_, other.docs_);
  swap(ordered_, other.ordered_);
  swap(postings_, other.postings_);
  swap(tombstones_, other.tombstones_);
  swap(doc_count_, other.doc_count_);
  swap(removed_count_, other.removed_count_);
  swap(memory_bytes_, other.memory_bytes_);
}

// An empty id takes no space. An id over 8192 bytes gets a block of its exact size. A smaller one
// is cut from the current block, and the rest of that block is abandoned when it is too small:
// with 100 bytes left, a 200-byte id opens a new block and leaves 65336 bytes.
std::string_view TextDelta::store(std::string_view id) {
  if (id.empty()) return {};
  char* at;
  if (id.size() > kArenaLargeId) {
    blocks_.push_back(std::make_unique<char[]>(id.size()));
    at = blocks_.back().get();
  } else {
    if (block_left_ < id.size()) {
      blocks_.push_back(std::make_unique<char[]>(kArenaBlock));
      block_next_ = blocks_.back().get();
      block_left_ = kArenaBlock;
    }
    at = block_next_;
    block_next_ += id.size();
    block_left_ -= id.size();
  }
  std::memcpy(at, id.data(), id.size());
  return std::string_view(at, id.size());
}

// A new handle equals `docs_.size()`. `ordered_` stays true only while each new id sorts after the
// last one, so in that state handle order is id order.
uint32_t TextDelta::intern(std::string_view id) {
  const auto found = handles_.find(id);
  if (found != handles_.end()) return found->second;
  if (docs_.size() >= kU32Max) throw Error::invalid_argument("text index delta holds too many ids");
  if (ordered_ && !docs_.empty() && !(docs_.back().id < id)) ordered_ = false;
  const uint32_t handle = static_cast<uint32_t>(docs_.size());
  Doc doc;
  doc.id = store(id);
  docs_.push_back(doc);
  handles_.emplace(doc.id, handle);
  return handle;
}

std::optional<uint32_t> TextDelta::find(std::string_view id) const {
  const auto found = handles_.find(id);
  if (found == handles_.end()) return std::nullopt;
  return found->second;
}

// Checks the last entry first (the common case of a repeated word), then binary-searches the
// sorted prefix, then scans the unsorted tail. An erased entry (tf 0) is still found, so a caller
// can revive it.
std::optional<size_t> TextDelta::locate(const TextTermPostings& term, uint32_t doc) const {
  const std::vector<TextDeltaPosting>& entries = term.entries;
  if (!entries.empty() && entries.back().doc == doc) return entries.size() - 1;
  const auto sorted_end = entries.begin() + term.sorted;
  const auto at = std::lower_bound(entries.begin(), sorted_end, doc,
                                   [&](const TextDeltaPosting& e, uint32_t d) { return id_less(e.doc, d); });
  if (at != sorted_end && at->doc == doc) return static_cast<size_t>(at - entries.begin());
  for (size_t i = term.sorted; i < entries.size(); ++i)
    if (entries[i].doc == doc) return i;
  return std::nullopt;
}

// Sorts the tail and merges it into the prefix, so the whole list is sorted afterwards.
void TextDelta::normalize(TextTermPostings& term) const {
  const auto by_id = [&](const TextDeltaPosting& a, const TextDeltaPosting& b) { return id_less(a.doc, b.doc); };
  const auto middle = term.entries.begin() + term.sorted;
  std::sort(middle, term.entries.end(), by_id);
  std::inplace_merge(term.entries.begin(), middle, term.entries.end(), by_id);
  term.sorted = static_cast<uint32_t>(term.entries.size());
}

// Erased entries have tf 0. The list is compacted only when at least 32 are erased and they
// outnumber the live ones: 40 entries with 5 live compacts, but 20 entries with 2 live does not.
// The filter keeps order, so the surviving prefix entries are still sorted and still come first.
void TextDelta::maybe_compact(TextTermPostings& term) {
  const size_t erased = term.entries.size() - term.live;
  if (erased < kMinErased || erased <= term.live) return;
  size_t out = 0, sorted = 0;
  for (size_t i = 0; i < term.entries.size(); ++i) {
    if (term.entries[i].tf == 0) continue;
    if (i < term.sorted) ++sorted;
    term.entries[out++] = term.entries[i];
  }
  term.entries.resize(out);
  term.sorted = static_cast<uint32_t>(sorted);
}

// The tail limit grows with the list: with 400 sorted entries, the tail is normalized once it
// reaches max(32, 50) = 50. A posting extends the sorted prefix only when the list is fully sorted
// and the new document sorts after its last entry.
void TextDelta::append(TextTermPostings& term, uint32_t doc) {
  // Sort a long tail in before growing it further: the entry appended now
  // stays last until the next append, which a repeated word relies on.
  const size_t tail = term.entries.size() - term.sorted;
  if (tail >= std::max<size_t>(kMinTail, term.sorted / 8)) normalize(term);
  const bool in_order = term.sorted == term.entries.size() &&
                        (term.entries.empty() || id_less(term.entries.back().doc, doc));
  if (term.entries.size() >= kU32Max) throw Error::invalid_argument("text index term holds too many postings");
  // Most terms of a delta hold a few postings: skip the smallest steps of
  // the list's growth.
  if (term.entries.capacity() == 0) term.entries.reserve(kFirstPostings);
  term.entries.push_back(TextDeltaPosting{doc, 1});
  if (in_order) ++term.sorted;
  ++term.live;
  memory_bytes_ = sat_add(memory_bytes_, kPostingCost + docs_[doc].id.size());
}

// The document is counted once, however often it is added, but its length is replaced each time. A
// fresh document can only have a posting in a term list from this same call, and that posting is
// the list's last entry. A document that had postings before may still hold an entry anywhere,
// possibly erased, so it needs `locate`.
void TextDelta::add_document(std::string_view id, const text::TokenView& tokens) {
  const uint32_t handle = intern(id);
  Doc& doc = docs_[handle];
  if ((doc.flags & kHasDoc) == 0) {
    doc.flags |= kHasDoc;
    ++doc_count_;
    memory_bytes_ = sat_add(memory_bytes_, kEntryCost + id.size());
  }
  doc.len = static_cast<uint32_t>(std::min<uint64_t>(tokens.count(), kU32Max));
  // A document that never had a posting here appends; its earlier entry
  // for a repeated word is the term's last one.
  const bool fresh = (doc.flags & kHadPostings) == 0;
  doc.flags |= kHadPostings;

  // Every token costs a map slot and the tail of a posting list, both
  // likely cache misses. Find all the document's terms first, prefetching
  // ahead, so that the misses overlap instead of coming one by one; the
  // map cannot rehash meanwhile (room was reserved), so the pointers hold.
  const size_t n = tokens.count();
  postings_.reserve(postings_.size() + n);
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(n, kAhead); ++i) postings_.prefetch(tokens.token(i));
  // `token_terms_` is a buffer reused across calls, holding one posting-list pointer per token.
  token_terms_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) postings_.prefetch(tokens.token(i + kAhead));
    const std::string_view token = tokens.token(i);
    auto [term, inserted] = postings_.try_emplace(token);
    if (inserted) memory_bytes_ = sat_add(memory_bytes_, kTermCost + token.size());
    TextTermPostings* postings = &term->second;
    // The second loop reads or appends at this list's tail, so its cache line is requested now.
    if (!postings->entries.empty()) __builtin_prefetch(&postings->entries.back());
    token_terms_[i] = postings;
  }

  for (size_t i = 0; i < n; ++i) {
    TextTermPostings& postings = *token_terms_[i];
    if (fresh) {
      if (!postings.entries.empty() && postings.entries.back().doc == handle) {
        bump(postings.entries.back().tf);
      } else {
        append(postings, handle);
      }
      continue;
    }
    const std::optional<size_t> at = locate(postings, handle);
    if (!at) {
      append(postings, handle);
      continue;
    }
    TextDeltaPosting& entry = postings.entries[*at];
    // An erased posting of this document comes back with tf 1 and is charged again.
    if (entry.tf == 0) {
      entry.tf = 1;
      ++postings.live;
      memory_bytes_ = sat_add(memory_bytes_, kPostingCost + id.size());
    } else {
      bump(entry.tf);
    }
  }
}

// Acts only when this delta holds a live version of the id, and returns its length so the caller
// can subtract it. The old text is tokenized again to find the terms. Each posting found is set to
// tf 0 rather than removed, so a later add can revive it. A repeated token finds tf 0 and does
// nothing. A term left with no live postings is dropped from the map.
std::optional<uint32_t> TextDelta::take_document(std::string_view id, std::string_view old_text) {
  const std::optional<uint32_t> handle = find(id);
  if (!handle) return std::nullopt;
  Doc& doc = docs_[*handle];
  if ((doc.flags & kHasDoc) == 0) return std::nullopt;
  const uint32_t len = doc.len;
  doc.flags &= static_cast<uint8_t>(~kHasDoc);
  doc.len = 0;
  --doc_count_;
  memory_bytes_ -= kEntryCost + id.size();
  text::for_each_token(old_text, [&](std::string_view token) {
    const auto term = postings_.find(token);
    if (term == postings_.end()) return;
    TextTermPostings& postings = term->second;
    const std::optional<size_t> at = locate(postings, *handle);
    if (!at || postings.entries[*at].tf == 0) return;
    postings.entries[*at].tf = 0;
    --postings.live;
    memory_bytes_ -= kPostingCost + id.size();
    if (postings.live == 0) {
      memory_bytes_ -= kTermCost + term->first.size();
      postings_.erase(term);
    } else {
      maybe_compact(postings);
    }
  });
  return len;
}

// Marks an id once; a second call returns false and adds nothing. The caller passes each term
// once. Each term gets the handle added to its tombstone list, and each tombstone is charged to
// the estimate.
bool TextDelta::mark_removed(std::string_view id, const std::vector<std::string_view>& terms) {
  const uint32_t handle = intern(id);
  Doc& doc = docs_[handle];
  if ((doc.flags & kRemoved) != 0) return false;
  doc.flags |= kRemoved;
  ++removed_count_;
  memory_bytes_ = sat_add(memory_bytes_, kEntryCost + id.size());
  for (const std::string_view term : terms) {
    auto [ids, new_term] = tombstones_.try_emplace(term);
    if (new_term) memory_bytes_ = sat_add(memory_bytes_, kTermCost + term.size());
    ids->second.push_back(handle);
    memory_bytes_ = sat_add(memory_bytes_, kEntryCost + id.size());
  }
  return true;
}

std::optional<uint32_t> TextDelta::doc_length(std::string_view id) const {
  const std::optional<uint32_t> handle = find(id);
  if (!handle || (docs_[*handle].flags & kHasDoc) == 0) return std::nullopt;
  return docs_[*handle].len;
}

bool TextDelta::is_removed(std::string_view id) const {
  if (removed_count_ == 0) return false;
  const std::optional<uint32_t> handle = find(id);
  return handle && (docs_[*handle].flags & kRemoved) != 0;
}

// An erased posting reports 0, the same as an absent one.
uint32_t TextDelta::term_frequency(std::string_view term, std::string_view id) const {
  const TextTermPostings* postings = postings_of(term);
  const std::optional<uint32_t> handle = find(id);
  if (postings == nullptr || !handle) return 0;
  const std::optional<size_t> at = locate(*postings, *handle);
  return at ? postings->entries[*at].tf : 0;
}

// A linear scan of the term's tombstone list.
bool TextDelta::has_tombstone(std::string_view term, std::string_view id) const {
  const auto ids = tombstones_.find(term);
  const std::optional<uint32_t> handle = find(id);
  if (ids == tombstones_.end() || !handle) return false;
  return std::find(ids->second.begin(), ids->second.end(), *handle) != ids->second.end();
}

const TextTermPostings* TextDelta::postings_of(std::string_view term) const {
  const auto found = postings_.find(term);
  return found == postings_.end() ? nullptr : &found->second;
}

// While handles follow id order, a numeric sort gives the same result without comparing strings.
std::vector<uint32_t> TextDelta::sorted_handles(std::vector<uint32_t> handles) const {
  if (ordered_) {
    std::sort(handles.begin(), handles.end());
  } else {
    std::sort(handles.begin(), handles.end(), [&](uint32_t a, uint32_t b) { return docs_[a].id < docs_[b].id; });
  }
  return handles;
}

// Merges the sorted prefix, read in place, with a sorted copy of the tail. The cursor keeps
// pointers into the term's entries, so the list must stay unchanged while the cursor is read.
TextDelta::TermCursor::TermCursor(const TextDelta& delta, const TextTermPostings& postings)
    : delta_(&delta),
      main_(postings.entries.data()),
      main_end_(postings.entries.data() + postings.sorted) {
  if (postings.sorted < postings.entries.size()) {
    tail_.assign(main_end_, postings.entries.data() + postings.entries.size());
    std::sort(tail_.begin(), tail_.end(),
              [&](const TextDeltaPosting& a, const TextDeltaPosting& b) { return delta.id_less(a.doc, b.doc); });
  }
}

// Skips erased entries on both sides. When neither document id is less than the other, the tail
// entry comes first.
std::optional<TextDeltaPosting> TextDelta::TermCursor::next() {
  while (main_ != main_end_ && main_->tf == 0) ++main_;
  while (tail_pos_ < tail_.size() && tail_[tail_pos_].tf == 0) ++tail_pos_;
  const bool has_main = main_ != main_end_;
  const bool has_tail = tail_pos_ < tail_.size();
  if (!has_main && !has_tail) return std::nullopt;
  if (has_main && (!has_tail || delta_->id_less(main_->doc, tail_[tail_pos_].doc))) return *main_++;
  return tail_[tail_pos_++];
}

// Recomputes the estimate from scratch with the same per-item costs that the incremental updates
// use.
uint64_t text_delta_memory_walk(const TextDelta& delta) {
  const auto id_size = [&](uint32_t doc) -> uint64_t { return delta.docs_[doc].id.size(); };
  uint64_t postings = 0;
  for (const auto& [term, entries] : delta.postings_) {
    postings = sat_add(postings, kTermCost + term.size());
    for (const TextDeltaPosting& p : entries.entries)
      if (p.tf != 0) postings = sat_add(postings, kPostingCost + id_size(p.doc));
  }
  uint64_t docs = 0;
  uint64_t removals = 0;
  for (const TextDelta::Doc& doc : delta.docs_) {
    if ((doc.flags & TextDelta::kHasDoc) != 0) docs = sat_add(docs, kEntryCost + doc.id.size());
    if ((doc.flags & TextDelta::kRemoved) != 0) removals = sat_add(removals, kEntryCost + doc.id.size());
  }
  uint64_t tombstones = 0;
  for (const auto& [term, ids] : delta.tombstones_) {
    tombstones = sat_add(tombstones, kTermCost + term.size());
    for (const uint32_t doc : ids) tombstones = sat_add(tombstones, kEntryCost + id_size(doc));
  }
  return sat_add(sat_add(sat_add(postings, docs), removals), tombstones);
}

// ---- TextIdx

TextIdx TextIdx::paged_runs(uint64_t generation, std::vector<TextRun> runs, uint64_t base_docs,
                            uint64_t base_len) {
  // Every run is checked before any index state is built.
  for (const TextRun& run : runs) text::validate_run(*run.index);
  TextIdx index;
  index.runs_ = std::move(runs);
  index.generation_ = generation;
  index.base_docs_ = base_docs;
  index.base_len_ = base_len;
  return index;
}

// Tokenizes into `scratch_`, which is reused, and takes its first text.
void TextIdx::add(std::string_view id, std::string_view text) {
  // The tokens go to a buffer the index reuses, so a document costs no
  // allocation for them.
  scratch_.clear();
  scratch_.add(text);
  add_tokens(id, scratch_.text(0));
}

void TextIdx::add_tokens(std::string_view id, const text::TokenView& tokens) {
  // Nothing may change for a text without tokens, and the postings are
  // updated only once the length is known.
  if (tokens.empty()) return;
  // The length is capped at the u32 maximum, like the document's own length.
  added_len_ = sat_add(added_len_, std::min<uint64_t>(tokens.count(), kU32Max));
  live_.add_document(id, tokens);
}

// A version held by the live delta is erased outright. Otherwise a removal mark is made only when
// a run or a frozen delta exists that could hold the version, and only once per id. The terms are
// sorted and deduplicated, so each gets one tombstone.
void TextIdx::remove(std::string_view id, std::string_view old_text) {
  // The version lives in this delta: erase it; no removal mark.
  if (const std::optional<uint32_t> len = live_.take_document(id, old_text)) {
    added_len_ = sat_sub(added_len_, *len);
    return;
  }

  // The version lives in a run or in the frozen delta.
  scratch_.clear();
  scratch_.add(old_text);
  const text::TokenView tokens = scratch_.text(0);
  if (tokens.empty()) return;
  if (runs_.empty() && !frozen_) return;
  if (live_.is_removed(id)) return;
  std::vector<std::string_view> terms;
  terms.reserve(tokens.count());
  for (size_t i = 0; i < tokens.count(); ++i) terms.push_back(tokens.token(i));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  live_.mark_removed(id, terms);
  removed_len_ = sat_add(removed_len_, tokens.count());
}

// For example, a base of 10 documents with 2 removed and 3 live gives 11.
uint64_t TextIdx::doc_count() const {
  return sat_add(sat_sub(base_docs_, live_.removed_count()), live_.doc_count());
}

// For example, a base of 1000 with 40 removed and 25 added gives 985.
uint64_t TextIdx::total_len() const { return sat_add(sat_sub(base_len_, removed_len_), added_len_); }

void TextIdx::reset_live() {
  live_ = TextDelta{};
  added_len_ = 0;
  removed_len_ = 0;
}

// Only one frozen delta exists at a time, and while it exists this returns it again. An empty live
// delta, by its estimate, freezes to null. The counts taken at freezing become the new base, so
// doc_count() and total_len() read the same right after the freeze.
std::shared_ptr<const FrozenTextDelta> TextIdx::freeze(uint64_t committed_version) {
  if (frozen_) return frozen_;
  if (live_.memory_bytes() == 0) return nullptr;
  auto frozen = std::make_shared<FrozenTextDelta>();
  frozen->generation = committed_version;
  frozen->doc_count = doc_count();
  frozen->total_len = total_len();
  frozen->delta = std::move(live_);
  base_docs_ = frozen->doc_count;
  base_len_ = frozen->total_len;
  reset_live();
  frozen_ = std::move(frozen);
  return frozen_;
}

// Folds the current counts into the base, then discards both the live and the frozen deltas.
void TextIdx::freeze_delta(uint64_t generation) {
  const uint64_t docs = doc_count();
  const uint64_t len = total_len();
  base_docs_ = docs;
  base_len_ = len;
  generation_ = generation;
  reset_live();
  frozen_.reset();
}

// Drops the frozen delta only if it is the one passed in, so a newer frozen delta stays.
void TextIdx::clear_frozen(const std::shared_ptr<const FrozenTextDelta>& frozen) {
  if (frozen_ && frozen_ == frozen) frozen_.reset();
}

// Writes only the live delta, not the frozen one.
void TextIdx::write_delta_paged(const std::string& path, const std::string& spill_dir,
                                uint64_t generation, uint64_t budget) const {
  text::write_delta_run(live_, path, spill_dir, generation, budget);
}

}  // namespace vorlakdb::search
