// Text runs: the durable layer of a full-text index (search/text_index.h).
//
// A text run is a paged index file (storage/paged/paged_index.h) whose
// entries follow one layout. Integers in keys and values are big-endian;
// record ids and terms are UTF-8 bytes without terminator.
//
//   marker    key 0x00                          value "VRLKTID2"
//   document  key 0x01 | id                     value u64 generation | u8 state |
//                                                     u32 document length
//   posting   key 0x02 | u32 term length |      value u64 generation | u8 state |
//                 term | id                           u32 term frequency |
//                                                     u32 document length
//
// The state is 1 (live) or 0 (tombstone); tombstones carry zero lengths and
// frequencies. Every entry of a run carries the generation the run was
// written under. Entries sort by key bytes and then value bytes, so the
// marker comes first, then documents in id order, then postings by term
// length, term and id. A run may hold a tombstone and a live entry under the
// same key (a document replaced while the delta was live); the tombstone
// sorts first.
//
// A run built from whole documents goes through an external sort
// (`paged::ExternalPagedWriter`) within a byte budget, spilling to a spill
// directory. A delta, already in memory and ordered per term, is written in
// order without spilling. Either target is complete only once the writer
// finished, and callers write under a temporary name or publish only after
// success.
//
// Errors: `validate_run` throws Corrupt "text index: unsupported run
// format" or one of the page texts "paged index: unexpected end", "paged
// index: page length mismatch", "paged index: truncated page", "paged
// index: page crc mismatch". Writers throw the external writer's errors.
#ifndef VORLAKDB_SEARCH_TEXT_RUN_H_
#define VORLAKDB_SEARCH_TEXT_RUN_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "search/text_index.h"
#include "storage/paged/external_sort.h"
#include "storage/paged/paged_index.h"

namespace vorlakdb::search::text {

inline constexpr std::string_view kRunMarkerKey{"\0", 1};
inline constexpr std::string_view kRunMarkerValue = "VRLKTID2";
inline constexpr char kDocKeyTag = 0x01;
inline constexpr char kPostingKeyTag = 0x02;
inline constexpr uint8_t kStateTombstone = 0;
inline constexpr uint8_t kStateLive = 1;
inline constexpr size_t kDocValueSize = 13;
inline constexpr size_t kPostingValueSize = 17;
// Bytes of a posting key before the term.
inline constexpr size_t kPostingPrefixOverhead = 5;

// 0x01 followed by the id's bytes.
std::string doc_key(std::string_view id);
// 0x02, the term's byte length as u32 big-endian, the term's bytes. A
// posting key is this prefix followed by the record id.
std::string posting_prefix(std::string_view term);

std::array<char, kDocValueSize> doc_value(uint64_t generation, uint8_t state, uint32_t length);
std::array<char, kPostingValueSize> posting_value(uint64_t generation, uint8_t state, uint32_t tf,
                                                  uint32_t length);

// One decoded posting value.
struct PostingValue {
  uint64_t generation = 0;
  uint8_t state = kStateTombstone;
  uint32_t tf = 0;
  uint32_t doc_len = 0;
};

// Throws Corrupt "text index: invalid posting value" unless `value` is 17
// bytes with a state byte of 0 or 1.
PostingValue decode_posting_value(std::string_view value);

// Checks that an opened paged file is a text run: the first entry whose key
// is not below 0x00 must be the marker. Reads only the pages that lead to
// it.
void validate_run(const paged::PagedIndex& run);

// Adds the entries of a delta, stamped `generation`, to `writer`
// (the marker is the caller's): live documents, document tombstones for the
// removed ids, live postings (the document's length in the delta, 1 when
// it holds none) and posting tombstones.
void add_delta_entries(paged::ExternalPagedWriter& writer, const TextDelta& delta, uint64_t generation);

// Writes `delta` as a complete text run at `path`: marker and delta entries,
// stamped `generation`, in run order; the file is the one an external sort
// of `add_delta_entries` gives. `spill_dir` is created with missing parents
// (Io on failure) but nothing spills: the delta is in memory already, so
// `budget` bounds nothing and is accepted for the callers' sake. Besides
// the delta, the writer holds a handle per document and a view per term.
void write_delta_run(const TextDelta& delta, const std::string& path, const std::string& spill_dir,
                     uint64_t generation, uint64_t budget);

// Writes a frozen delta as a text run stamped with its own generation.
inline void write_frozen_run(const FrozenTextDelta& frozen, const std::string& path,
                             const std::string& spill_dir, uint64_t budget) {
  write_delta_run(frozen.delta, path, spill_dir, frozen.generation, budget);
}

// Builds a text run from whole documents, the stored records of one table
// column walked by the caller (who checks its query control as it goes):
// per document one live posting per distinct term (its frequency and the
// document length) and one live document entry. Not copyable.
class CanonicalRunBuilder {
 public:
  // Starts the writer (see `write_delta_run` for the arguments) and adds
  // the marker.
  CanonicalRunBuilder(const std::string& path, const std::string& spill_dir, uint64_t generation,
                      uint64_t budget);
  CanonicalRunBuilder(const CanonicalRunBuilder&) = delete;
  CanonicalRunBuilder& operator=(const CanonicalRunBuilder&) = delete;

  // Indexes one record's text. A text without tokens adds nothing; returns
  // whether the document was counted.
  bool add_document(std::string_view id, std::string_view text);

  // Finishes the file. The builder is spent afterwards.
  void finish() { writer_.finish(); }

  uint64_t doc_count() const { return doc_count_; }
  uint64_t total_len() const { return total_len_; }

 private:
  paged::ExternalPagedWriter writer_;
  uint64_t generation_;
  uint64_t doc_count_ = 0;
  uint64_t total_len_ = 0;
  // Reused per document: term -> frequency, and the key under construction.
  TextHashMap<uint32_t> counts_;
  std::string key_;
};

}  // namespace vorlakdb::search::text

#endif  // VORLAKDB_SEARCH_TEXT_RUN_H_
