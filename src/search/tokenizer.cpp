/*
 * Cuts text into alphanumeric pieces, lowercases each kept piece and hands it to a callback. ASCII
 * bytes are classified directly; other bytes are decoded one character at a time with ICU and
 * classified by Unicode property. A piece is closed at each separator and emitted only when its
 * byte length is within the limits. ASCII pieces are lowercased by hand and the rest with a shared
 * root-locale case map. `tokenize` collects the tokens, and `TokenBatch` packs the tokens of many
 * texts into one byte buffer plus offsets.
 */
#include "search/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "util/error.h"

namespace vorlakdb::search::text {

namespace {

bool ascii_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool unicode_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Nd, Nl and No characters count even without the Alphabetic property.
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case mapping, opened once; ICU allows concurrent use of
// a `const UCaseMap`.
const UCaseMap* root_case_map() {
  // The static is initialized once, even with several threads; if opening throws, the next call
  // tries again.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root locale.
    UCaseMap* opened = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || opened == nullptr)
      throw Error::io(IoError::other(std::string("cannot open the Unicode case mapping: ") +
                                     u_errorName(status)));
    return std::unique_ptr<UCaseMap, CaseMapCloser>(opened);
  }();
  return map.get();
}

// Lowercases one kept piece (at most kMaxPieceBytes bytes) and hands it to
// `emit`.
void emit_piece(std::string_view piece, bool ascii, absl::FunctionRef<void(std::string_view)> emit) {
  // Only A–Z change here; the buffer is big enough because `close_piece` passes at most
  // `kMaxPieceBytes` bytes.
  if (ascii) {
    char lower[kMaxPieceBytes];
    for (size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    emit(std::string_view(lower, piece.size()));
    return;
  }
  // No lowercase mapping grows a character by more than a factor of three in
  // UTF-8, so the stack buffer suffices; the heap path is a safety net.
  char lower[kMaxPieceBytes * 4];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(root_case_map(), lower, sizeof lower, piece.data(),
                                         static_cast<int32_t>(piece.size()), &status);
  // On overflow ICU reports the length it needs in `n`, so the retry uses a buffer of exactly that
  // size.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    std::string big(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    const int32_t m = ucasemap_utf8ToLower(root_case_map(), big.data(), n, piece.data(),
                                           static_cast<int32_t>(piece.size()), &status);
    if (U_FAILURE(status))
      throw Error::io(IoError::other(std::string("lowercase mapping failed: ") + u_errorName(status)));
    emit(std::string_view(big.data(), static_cast<size_t>(m)));
    return;
  }
  if (U_FAILURE(status))
    throw Error::io(IoError::other(std::string("lowercase mapping failed: ") + u_errorName(status)));
  emit(std::string_view(lower, static_cast<size_t>(n)));
}

}  // namespace

void for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> emit) {
  // Unsigned bytes make the `< 0x80` test and the ASCII checks work for high bytes.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  size_t start = 0;   // where the current piece starts
  bool ascii = true;  // whether the current piece is all ASCII
  size_t i = 0;
  auto close_piece = [&](size_t end) {
    const size_t n = end - start;
    if (n >= kMinPieceBytes && n <= kMaxPieceBytes) emit_piece(text.substr(start, n), ascii, emit);
  };
  while (i < len) {
    const uint8_t b = s[i];
    // An ASCII alphanumeric byte just extends the piece and leaves the ASCII flag as it was.
    if (b < 0x80) {
      if (!ascii_alnum(b)) {
        close_piece(i);
        // The next piece starts after the separator. A run of separators gives empty pieces, which
        // are dropped.
        start = i + 1;
        ascii = true;
      }
      ++i;
      continue;
    }
    // ICU's iteration macros index with int32_t; walk in windows so that
    // texts beyond 2 GiB still decode.
    const size_t at = i;
    int32_t pos = 0;
    // Four bytes is the longest UTF-8 sequence. `pos` is relative to `at`, so it stays small
    // however long the text is.
    const int32_t window = static_cast<int32_t>(std::min<size_t>(len - at, 4));
    UChar32 c;
    // Malformed input yields a negative `c` and still advances `pos`, so the loop always makes
    // progress.
    U8_NEXT(s + at, pos, window, c);
    i = at + static_cast<size_t>(pos);
    if (c >= 0 && unicode_alnum(c)) {
      ascii = false;
    } else {
      // Example: for "ab-c" the hyphen closes "ab" (2 bytes, kept), and the final "c" (1 byte) is
      // dropped at the end.
      close_piece(at);
      start = i;
      ascii = true;
    }
  }
  // Closes the piece that runs to the end of the text.
  close_piece(len);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

size_t TokenBatch::add(std::string_view text) {
  const Start start{bytes_.size(), ends_.size()};
  for_each_token(text, [&](std::string_view token) {
    bytes_.append(token);
    // Ends are counted from the text's first byte, so a `TokenView` over that text's slice reads
    // them directly. For example, "Hi yo" then "ok" gives bytes "hiyook", ends [2,4,2] and starts
    // {0,0},{4,2}.
    ends_.push_back(bytes_.size() - start.byte);
  });
  texts_.push_back(start);
  return texts_.size() - 1;
}

TokenView TokenBatch::text(size_t n) const {
  const Start& start = texts_[n];
  // The last text runs to the ends of both buffers. Any other text stops where the next text
  // starts.
  const bool last = n + 1 == texts_.size();
  const size_t byte_end = last ? bytes_.size() : texts_[n + 1].byte;
  const size_t end_end = last ? ends_.size() : texts_[n + 1].end;
  return TokenView{std::string_view(bytes_).substr(start.byte, byte_end - start.byte),
                   std::span<const size_t>(ends_.data() + start.end, end_end - start.end)};
}

void TokenBatch::clear() {
  bytes_.clear();
  ends_.clear();
  texts_.clear();
}

}  // namespace vorlakdb::search::text
