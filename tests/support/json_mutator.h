// Structural mutations of JSON texts, for fuzzing the readers of the
// engine's JSON files.
//
// Where `ByteMutator` (support/fuzz.h) mostly breaks the syntax, these edits
// keep a document well formed (or break it in one deliberate way: a member
// given twice, nesting past the parser's limit) so that the reader behind
// the parser sees every wrong shape: a value of another kind, a missing or
// repeated member, an unexpected extra member, an integer at a width's
// boundary, a huge number, a long or dictionary string, deep nesting, a
// subtree copied to another place.
#ifndef VORLAKDB_TESTS_SUPPORT_JSON_MUTATOR_H_
#define VORLAKDB_TESTS_SUPPORT_JSON_MUTATOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/json.h"
#include "support/fuzz.h"

namespace vorlakdb::testing {

// Copyable.
class JsonMutator {
 public:
  // `dictionary`: strings worth putting in place of keys and string values
  // (the format's member names and enumeration words, names the samples
  // use).
  JsonMutator(uint64_t seed, std::vector<std::string> dictionary)
      : rng_(seed), dictionary_(std::move(dictionary)) {}

  // `sample` (a valid JSON text) with one to three structural edits,
  // written compact or pretty. A sample that does not parse is returned as
  // it is.
  std::string mutate(std::string_view sample);

  FuzzRng& rng() { return rng_; }

 private:
  // Applies one edit somewhere in `root`.
  void edit(jsonio::Json& root);
  jsonio::Json scalar();
  const std::string& word() { return dictionary_[rng_.below(dictionary_.size())]; }

  FuzzRng rng_;
  std::vector<std::string> dictionary_;
};

}  // namespace vorlakdb::testing

#endif  // VORLAKDB_TESTS_SUPPORT_JSON_MUTATOR_H_
