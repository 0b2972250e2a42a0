#include "search/text_index.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "search/text_run.h"
#include "search/tokenizer.h"

namespace vorlakdb::search {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Costs of the memory estimate.
constexpr uint64_t kTermCost = 96;
constexpr uint64_t kPostingCost = 56;
constexpr uint64_t kEntryCost = 48;  // a document, a removed id, a tombstone

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t text_delta_memory_walk(const TextDeltaMaps& maps) {
  uint64_t postings = 0;
  for (const auto& [term, ids] : maps.postings) {
    postings = sat_add(postings, kTermCost + term.size());
    for (const auto& entry : ids) postings = sat_add(postings, kPostingCost + entry.first.size());
  }
  uint64_t docs = 0;
  for (const auto& entry : maps.doc_lengths) docs = sat_add(docs, kEntryCost + entry.first.size());
  uint64_t removals = 0;
  for (const std::string& id : maps.removed) removals = sat_add(removals, kEntryCost + id.size());
  uint64_t tombstones = 0;
  for (const auto& [term, ids] : maps.removed_terms) {
    tombstones = sat_add(tombstones, kTermCost + term.size());
    for (const std::string& id : ids) tombstones = sat_add(tombstones, kEntryCost + id.size());
  }
  return sat_add(sat_add(sat_add(postings, docs), removals), tombstones);
}

TextIdx TextIdx::paged_runs(uint64_t generation, std::vector<TextRun> runs, uint64_t base_docs,
                            uint64_t base_len) {
  for (const TextRun& run : runs) text::validate_run(*run.index);
  TextIdx index;
  index.runs_ = std::move(runs);
  index.generation_ = generation;
  index.base_docs_ = base_docs;
  index.base_len_ = base_len;
  return index;
}

void TextIdx::add(std::string_view id, std::string_view text) {
  // Tokenize first: nothing may change for a text without tokens, and the
  // postings are updated only once the length is known. The tokens go to
  // buffers the index reuses, so a document costs no allocation for them.
  token_bytes_.clear();
  token_ends_.clear();
  text::for_each_token(text, [&](std::string_view token) {
    token_bytes_.append(token);
    token_ends_.push_back(token_bytes_.size());
  });
  if (token_ends_.empty()) return;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(token_ends_.size(), kU32Max));
  added_len_ = sat_add(added_len_, n);
  auto [doc, inserted] = live_.doc_lengths.try_emplace(id, n);
  if (inserted) {
    delta_bytes_ += kEntryCost + id.size();
  } else {
    doc->second = n;
  }
  size_t begin = 0;
  for (const size_t end : token_ends_) {
    const std::string_view token(token_bytes_.data() + begin, end - begin);
    begin = end;
    auto term = live_.postings.find(token);
    if (term == live_.postings.end()) {
      term = live_.postings.try_emplace(std::string(token)).first;
      delta_bytes_ += kTermCost + token.size();
    }
    TextIdFreqs& ids = term->second;
    TextIdFreqs::iterator posting;
    const int order = ids.empty() ? -1 : std::prev(ids.end())->first.compare(id);
    if (order == 0) {
      // A repeated word of this document.
      posting = std::prev(ids.end());
    } else if (order < 0) {
      // Ids mostly arrive in ascending order (new records): append with
      // the end as hint instead of searching the tree.
      posting = ids.try_emplace(ids.end(), id, 0);
      delta_bytes_ += kPostingCost + id.size();
    } else {
      bool new_posting;
      std::tie(posting, new_posting) = ids.try_emplace(id, 0);
      if (new_posting) delta_bytes_ += kPostingCost + id.size();
    }
    if (posting->second != kU32Max) ++posting->second;
  }
}

void TextIdx::remove(std::string_view id, std::string_view old_text) {
  const auto doc = live_.doc_lengths.find(id);
  if (doc != live_.doc_lengths.end()) {
    // The version lives in this delta: erase it; no removal mark.
    added_len_ = sat_sub(added_len_, doc->second);
    live_.doc_lengths.erase(doc);
    delta_bytes_ -= kEntryCost + id.size();
    text::for_each_token(old_text, [&](std::string_view token) {
      const auto term = live_.postings.find(token);
      if (term == live_.postings.end()) return;
      const auto posting = term->second.find(id);
      if (posting == term->second.end()) return;
      term->second.erase(posting);
      delta_bytes_ -= kPostingCost + id.size();
      if (term->second.empty()) {
        delta_bytes_ -= kTermCost + term->first.size();
        live_.postings.erase(term);
      }
    });
    return;
  }

  // The version lives in a run or in the frozen delta.
  std::vector<std::string> tokens = text::tokenize(old_text);
  if (tokens.empty()) return;
  if (runs_.empty() && !frozen_) return;
  if (!live_.removed.emplace(id).second) return;
  delta_bytes_ += kEntryCost + id.size();
  removed_len_ = sat_add(removed_len_, tokens.size());
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  for (std::string& token : tokens) {
    auto [term, new_term] = live_.removed_terms.try_emplace(std::move(token));
    if (new_term) delta_bytes_ += kTermCost + term->first.size();
    if (term->second.emplace(id).second) delta_bytes_ += kEntryCost + id.size();
  }
}

uint64_t TextIdx::doc_count() const {
  return sat_add(sat_sub(base_docs_, live_.removed.size()), live_.doc_lengths.size());
}

uint64_t TextIdx::total_len() const { return sat_add(sat_sub(base_len_, removed_len_), added_len_); }

void TextIdx::reset_live() {
  live_ = TextDeltaMaps{};
  added_len_ = 0;
  removed_len_ = 0;
  delta_bytes_ = 0;
}

std::shared_ptr<const FrozenTextDelta> TextIdx::freeze(uint64_t committed_version) {
  if (frozen_) return frozen_;
  if (delta_bytes_ == 0) return nullptr;
  auto frozen = std::make_shared<FrozenTextDelta>();
  frozen->generation = committed_version;
  frozen->doc_count = doc_count();
  frozen->total_len = total_len();
  frozen->maps = std::move(live_);
  base_docs_ = frozen->doc_count;
  base_len_ = frozen->total_len;
  reset_live();
  frozen_ = std::move(frozen);
  return frozen_;
}

void TextIdx::freeze_delta(uint64_t generation) {
  const uint64_t docs = doc_count();
  const uint64_t len = total_len();
  base_docs_ = docs;
  base_len_ = len;
  generation_ = generation;
  reset_live();
  frozen_.reset();
}

void TextIdx::clear_frozen(const std::shared_ptr<const FrozenTextDelta>& frozen) {
  if (frozen_ && frozen_ == frozen) frozen_.reset();
}

void TextIdx::write_delta_paged(const std::string& path, const std::string& spill_dir,
                                uint64_t generation, uint64_t budget) const {
  text::write_delta_run(live_, path, spill_dir, generation, budget);
}

}  // namespace vorlakdb::search
