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

}  // namespace vorlakdb::search::text

#endif  // VORLAKDB_SEARCH_TOKENIZER_H_
