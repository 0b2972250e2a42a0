// The word tokenizer shared by full-text indexing and full-text queries.
//
// A text is cut into pieces at every character that is not alphanumeric:
// ASCII letters and digits, and above U+007F every character with the
// Unicode Alphabetic property or of a Number category (Nd, Nl, No). All
// other characters (spaces, punctuation, underscore, apostrophe, hyphen,
// symbols, controls, and combining marks without the Alphabetic property)
// separate. A piece is kept only when its UTF-8 length, before lowercasing,
// is between 2 and 64 bytes inclusive. Each kept piece is lowercased with
// the full Unicode lowercase mapping (multi-character mappings included),
// the final-sigma rule being evaluated within the piece; a token may
// therefore be shorter or longer than 64 bytes.
//
// Unicode properties and case mappings come from ICU; the version of its
// character database decides how characters assigned later tokenize.
// Malformed UTF-8 (which a stored text never holds) separates like any
// other non-alphanumeric character.
//
// Every function here is thread-safe and keeps no state between calls.
#ifndef VORLAKDB_SEARCH_TOKENIZER_H_
#define VORLAKDB_SEARCH_TOKENIZER_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"

namespace vorlakdb::search::text {

// Pieces outside [kMinPieceBytes, kMaxPieceBytes] (UTF-8 bytes, before
// lowercasing) are dropped.
inline constexpr size_t kMinPieceBytes = 2;
inline constexpr size_t kMaxPieceBytes = 64;

// Calls `emit` with each token of `text` in order of appearance, duplicates
// included. The view passed to `emit` is valid only during the call.
void for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> emit);

// The tokens of `text` in order of appearance, duplicates included.
std::vector<std::string> tokenize(std::string_view text);

// One text's tokens in order, duplicates included: `bytes` holds them back
// to back and token i ends at `ends[i]`, an offset into `bytes`. A view:
// valid while what it views lives and is not changed.
struct TokenView {
  std::string_view bytes;
  std::span<const size_t> ends;

  size_t count() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view token(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return bytes.substr(begin, ends[i] - begin);
  }
};

// The tokens of a sequence of texts, tokenized once and read later (a
// commit tokenizes its new texts while it estimates, outside every lock,
// and indexes the same tokens under the state lock). All texts share two
// buffers, so that once they have grown a text costs no allocation. Not
// thread-safe; copyable and movable.
class TokenBatch {
 public:
  // Tokenizes `text` as the next text of the batch and returns its number
  // (0 for the first). Views handed out before may dangle afterwards.
  size_t add(std::string_view text);

  // The tokens of text `n` (< `size()`).
  TokenView text(size_t n) const;

  size_t size() const { return texts_.size(); }
  void clear();

 private:
  struct Start {
    size_t byte = 0;  // the text's first byte in `bytes_`
    size_t end = 0;   // its first token's entry in `ends_`
  };
  std::string bytes_;
  std::vector<size_t> ends_;  // offsets from the start of each token's text
  std::vector<Start> texts_;
};

}  // namespace vorlakdb::search::text

#endif  // VORLAKDB_SEARCH_TOKENIZER_H_
