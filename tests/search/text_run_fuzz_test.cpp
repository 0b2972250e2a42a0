// Mutation fuzzing of text run files: damaged runs go through the open and
// the run check a text index does on load, and an accepted run is then read
// the ways a search reads it (every term's postings merged with a live
// delta, a ranked search) and scanned entry by entry. Half of the inputs
// get every checksum of the paged file recomputed, so that the damage
// reaches the entry parsing behind them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/bm25.h"
#include "search/text_index.h"
#include "search/text_run.h"
#include "search/text_stream.h"
#include "storage/paged/paged_index.h"
#include "support/fuzz.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::search {
namespace {
namespace text_run_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

// ---- samples, written by the engine's own writers ----

std::string delta_run(const TempDir& dir, const TextIdx& idx, uint64_t generation) {
  const std::string path = dir.file("sample.run");
  idx.write_delta_paged(path, dir.file("spill"), generation, 1 << 20);
  return testing::read_file(path);
}

std::shared_ptr<const paged::PagedIndex> open_run(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("base.run");
  testing::write_file(path, bytes);
  return paged::PagedIndex::open(path);
}

struct Samples {
  std::vector<std::string> files;
  std::vector<std::string> terms;  // terms the samples hold, for lookups
};

Samples make_samples(const TempDir& dir) {
  Samples s;
  // Only the marker.
  s.files.push_back(delta_run(dir, TextIdx{}, 1));

  // A small delta: a few documents, one with a repeated term, ids in
  // several scripts.
  TextIdx small;
  small.add("a", "the quick brown fox");
  small.add("b", "lazy dog lazy dog lazy");
  small.add("\xc3\xa9t\xc3\xa9", "brown \xc3\xa9t\xc3\xa9 fox");
  small.add("z9", "quick");
  const std::string small_run = delta_run(dir, small, 3);
  s.files.push_back(small_run);

  // A delta over a run: removal marks and posting tombstones beside live
  // entries of the same ids.
  TextIdx over = TextIdx::paged_runs(3, {TextRun{{}, open_run(dir, small_run)}}, 4, 16);
  over.remove("a", "the quick brown fox");
  over.add("a", "a slow brown cat");
  over.remove("b", "lazy dog lazy dog lazy");
  over.add("c", "fox fox fox");
  s.files.push_back(delta_run(dir, over, 5));

  // A canonical run of many documents over several pages.
  {
    const std::string path = dir.file("canonical.run");
    text::CanonicalRunBuilder builder(path, dir.file("spill"), 9, 1 << 20);
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "fox", "brown",
                                         "quick", "river", "stone", "\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82"};
    testing::FuzzRng rng(5);
    for (int d = 0; d < 160; ++d) {
      std::string text;
      for (size_t w = 0, n = 1 + rng.below(12); w < n; ++w) {
        text += kWords[rng.below(std::size(kWords))];
        text += ' ';
      }
      builder.add_document("doc" + std::to_string(d), text);
    }
    builder.finish();
    s.files.push_back(testing::read_file(path));
    for (const char* w : kWords) s.terms.emplace_back(w);
  }
  for (const char* t : {"the", "lazy", "dog", "\xc3\xa9t\xc3\xa9", "a", "slow", "cat"}) s.terms.emplace_back(t);
  return s;
}

// ---- checksum fix-up of a version-3 paged file ----

uint64_t le(const std::string& b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}
void put32(std::string& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Recomputes, as far as the damaged layout still allows, every page's data
// CRC, the navigation CRC and the header CRC, in that order (each covers
// the ones before it).
void reseal_paged(std::string& b) {
  const uint64_t len = b.size();
  if (len < paged::kHeaderSize) return;
  const uint64_t dir_off = le(b, 32, 8);
  const uint64_t pages = le(b, 40, 4);
  if (dir_off <= len && len - dir_off >= 8 && (len - dir_off - 8) / 8 >= pages && pages < (1u << 20)) {
    const uint64_t dir_end = len - 4;
    uint32_t nav = 0;
    for (uint64_t i = 0; i < pages; ++i) {
      const uint64_t off = le(b, dir_off + 4 + 8 * i, 8);
      if (off > dir_off || dir_off - off < 16) continue;
      const uint64_t data_len = le(b, off, 4);
      const uint64_t data = off + 16 + le(b, off + 8, 4) + le(b, off + 12, 4);
      if (data > dir_off || dir_off - data < data_len) continue;
      put32(b, off + 4, util::crc32(b.data() + data, data_len));
      nav = util::crc32(b.data() + off, data - off, nav);
    }
    nav = util::crc32(b.data() + dir_off, dir_end - dir_off, nav);
    put32(b, dir_end, nav);
  }
  put32(b, 44, util::crc32(b.data(), size_t{44}));
}

// ---- the reader under test ----

// Opens `bytes` as a text run the way an index load does, then reads it.
// Returns the number of postings read.
uint64_t read_run(const TempDir& dir, const std::string& bytes, const std::vector<std::string>& terms) {
  const std::string path = dir.file("fuzz.run");
  testing::write_file(path, bytes);
  std::shared_ptr<const paged::PagedIndex> run = paged::PagedIndex::open(path);
  TextIdx idx = TextIdx::paged_runs(run->generation(), {TextRun{{}, run}}, 100, 1000);
  // A live delta whose postings interleave with the run's.
  idx.add("doc5", "fox river");
  idx.remove("a", "quick brown");

  // Every posting key the file holds: the term behind its prefix, checked
  // the way a reader of the run would, and the terms found are looked up.
  std::vector<std::string> found = terms;
  run->scan([&](std::string_view key, std::string_view value) {
    if (key.empty() || key[0] != text::kPostingKeyTag) return;
    if (key.size() < text::kPostingPrefixOverhead) throw Error::corrupt("short posting key");
    const uint32_t term_len = util::load_be32(key.data() + 1);
    if (key.size() - text::kPostingPrefixOverhead < term_len) throw Error::corrupt("short posting key");
    text::decode_posting_value(value);
    if (found.size() < terms.size() + 16)
      found.emplace_back(key.substr(text::kPostingPrefixOverhead, term_len));
  });
  uint64_t postings = 0;
  for (const std::string& term : found) {
    text::TermStream stream(idx, term);
    while (stream.next()) ++postings;
  }
  bm25_top_k(idx, "quick brown fox river gamma", 5, [](std::string_view) { return true; });
  return postings;
}

void fuzz_text_runs(uint64_t count, uint64_t seed) {
  TempDir dir;
  const Samples samples = make_samples(dir);
  for (const std::string& f : samples.files) ASSERT_NO_THROW(read_run(dir, f, samples.terms));
  // The samples hold postings, and reading them finds them.
  ASSERT_GT(read_run(dir, samples.files[3], samples.terms), 100u);

  ByteMutator mutator(seed);
  uint64_t resealed = 0;
  const FuzzOutcome out = testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const std::string& sample = samples.files[mutator.rng().below(samples.files.size())];
        const std::string& other = samples.files[mutator.rng().below(samples.files.size())];
        std::string b = mutator.mutate(sample, other);
        if (i % 2 == 0) {
          reseal_paged(b);
          ++resealed;
        }
        return b;
      },
      [&](const std::string& input) { read_run(dir, input, samples.terms); });
  testing::print_fuzz_outcome("text runs", out);
  EXPECT_EQ(out.inputs, count);
  EXPECT_GT(resealed, 0u);
  if (count >= 1000) {
    EXPECT_GT(out.accepted, count / 50) << "too few inputs reach the entry reading";
    EXPECT_GT(out.refused, count / 50);
  }
}

TEST(TextRunFuzz, DamagedRunsAreRefusedOrReadSafely) {
  fuzz_text_runs(testing::fuzz_inputs(testing::kFuzzInputs), 11);
}

TEST(StressTextRunFuzz, DamagedRunsAreRefusedOrReadSafely) {
  fuzz_text_runs(testing::fuzz_inputs(testing::kStressFuzzInputs), 12);
}

}  // namespace text_run_fuzz_test
}  // namespace
}  // namespace vorlakdb::search
