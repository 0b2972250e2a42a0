#include "search/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlakdb::search::text {
namespace {
namespace tokenizer_test {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

TEST(Tokenizer, Table) {
  const std::vector<Case> cases = {
      {"words and case", "Hello, World! hello", {"hello", "world", "hello"}},
      {"one-letter words only", "a b c d e", {}},
      {"empty", "", {}},
      {"apostrophe splits", "don't stop", {"don", "stop"}},
      {"typographic apostrophe splits", "don\u2019t", {"don"}},
      {"underscore splits", "snake_case", {"snake", "case"}},
      {"hyphen splits", "well-known", {"well", "known"}},
      {"letters with digits", "x1 2024", {"x1", "2024"}},
      {"separators in a row", "ab,,  ;cd", {"ab", "cd"}},
      {"controls and symbols", "ab\tcd\n+ef$gh\x01ij", {"ab", "cd", "ef", "gh", "ij"}},
      {"no-break space separates", "ab\u00A0cd", {"ab", "cd"}},
      {"emoji separates", "ab\U0001F600cd \U0001F600\U0001F600", {"ab", "cd"}},
      {"one two-byte letter is a token", "\u00E9", {"\u00E9"}},
      {"two-byte letter lowercased", "\u00C9T\u00C9", {"\u00E9t\u00E9"}},
      // Digits of other scripts (Nd) are word characters.
      {"Arabic-Indic digits", "\u0663\u0664 \u0661", {"\u0663\u0664", "\u0661"}},
      {"Devanagari digits", "\u0968\u0966\u0968\u096A", {"\u0968\u0966\u0968\u096A"}},
      {"letters and other-script digits join", "abc\u0663", {"abc\u0663"}},
      // Other number categories: No (fractions, superscripts), Nl (Roman
      // numerals, lowercased by their mapping).
      {"vulgar fraction is a number", "\u00BD", {"\u00BD"}},
      {"superscript joins a word", "x\u00B2", {"x\u00B2"}},
      {"Roman numeral lowercases", "\u216B", {"\u217B"}},
      // Final sigma, decided within the piece.
      {"final sigma", "\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      {"sigma at start and end", "\u03A3\u0391\u03A3", {"\u03C3\u03B1\u03C2"}},
      {"lone sigma is not final", "\u03A3", {"\u03C3"}},
      {"sigma before a letter", "\u0391\u03A3\u0391", {"\u03B1\u03C3\u03B1"}},
      {"sigma final before a separator", "\u0391\u03A3 \u0391\u03A3-\u0392",
       {"\u03B1\u03C2", "\u03B1\u03C2", "\u03B2"}},
      // A case-ignorable alphabetic mark (Thai, no case) is skipped when the
      // rule looks around the sigma.
      {"sigma before an ignorable mark at the end", "\u0391\u03A3\u0E31", {"\u03B1\u03C2\u0E31"}},
      {"sigma before an ignorable mark and a letter", "\u0391\u03A3\u0E31\u0392",
       {"\u03B1\u03C3\u0E31\u03B2"}},
      // Multi-character lowercase mapping.
      {"dotted capital I", "\u0130STANBUL", {"i\u0307stanbul"}},
      // Combining marks: those without the Alphabetic property separate.
      {"combining acute splits", "cafe\u0301s", {"cafe"}},
      {"decomposed accents leave one-letter pieces", "e\u0301t\u0301e\u0301", {}},
      {"precomposed accent joins", "caf\u00E9s", {"caf\u00E9s"}},
      {"alphabetic vowel sign joins, virama splits", "\u0939\u093F\u0928\u094D\u0926\u0940",
       {"\u0939\u093F\u0928", "\u0926\u0940"}},
      // Length limits, in UTF-8 bytes before lowercasing.
      {"64 bytes kept", repeat("a", 64), {repeat("a", 64)}},
      {"65 bytes dropped", repeat("a", 65), {}},
      {"64 bytes of two-byte letters", repeat("\u00C9", 32), {repeat("\u00E9", 32)}},
      {"66 bytes of two-byte letters", repeat("\u00C9", 33), {}},
      {"63 ASCII and one two-byte letter", repeat("a", 63) + "\u00E9", {}},
      {"62 ASCII and one two-byte letter", repeat("a", 62) + "\u00C9", {repeat("a", 62) + "\u00E9"}},
      // 32 letters of two bytes whose lowercase takes three: 96 bytes out.
      {"lowercase grows past 64 bytes", repeat("\u023A", 32), {repeat("\u2C65", 32)}},
      {"too long between short words", "ok " + repeat("b", 65) + " go", {"ok", "go"}},
      // Malformed UTF-8 separates.
      {"invalid bytes separate", std::string("ab\xFF" "cd\xC3"), {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.tokens) << c.name;
  }
}

TEST(Tokenizer, VisitorSeesTheSameTokens) {
  const std::string text = "\u039F\u0394\u039F\u03A3 Hello hello x1 \u0663\u0664";
  std::vector<std::string> seen;
  for_each_token(text, [&](std::string_view t) { seen.emplace_back(t); });
  EXPECT_EQ(seen, tokenize(text));
}

// A batch keeps many texts' tokens in shared buffers; each text must read
// back as its own tokens, whatever came before and after it.
TEST(TokenBatch, EachTextReadsBackAsItsOwnTokens) {
  const std::vector<std::string> texts = {
      "Hello, World! hello",
      "",
      "a b c",  // no token
      "\u039F\u0394\u039F\u03A3 stra\u00DFe \u0130stanbul",
      std::string(64, 'x') + " " + std::string(65, 'y') + " ok",
      "last one",
  };
  TokenBatch batch;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    batch.clear();
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batch.add(texts[i]), i);
    ASSERT_EQ(batch.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      const TokenView view = batch.text(i);
      std::vector<std::string> got;
      for (size_t t = 0; t < view.count(); ++t) got.emplace_back(view.token(t));
      EXPECT_EQ(got, tokenize(texts[i]));
      EXPECT_EQ(view.empty(), got.empty());
      size_t bytes = 0;
      for (const std::string& token : got) bytes += token.size();
      EXPECT_EQ(view.bytes.size(), bytes);
    }
  }
}

}  // namespace tokenizer_test
}  // namespace
}  // namespace vorlakdb::search::text
