// Mutation fuzzing of the blob file reader.
//
// Samples are blob files written by the engine's blob sink (empty, small,
// larger) and read back against their references. Half of the mutated
// inputs get a whole header again (content CRC and length) and are read
// against a reference taken from that header, so that they can be accepted;
// an accepted blob is exactly the file's content.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob.h"
#include "support/fuzz.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::blob {
namespace {
namespace blob_fuzz_test {

using testing::ByteMutator;
using testing::FuzzOutcome;
using testing::TempDir;

void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

struct Sample {
  BlobRef ref;
  std::string file;
};

std::vector<Sample> samples() {
  TempDir dir;
  BlobSink sink(dir.path(), 0);
  std::vector<Sample> out;
  for (const std::string& content : {std::string(), std::string("x"), std::string("\x00\xff\x01", 3),
                                     std::string(3000, '\x7e')}) {
    const BlobRef ref = sink.write(content);
    out.push_back({ref, testing::slurp(sink.staged().back().temp_path)});
  }
  return out;
}

// Writes the header of a blob whose content is everything after it, and
// returns the reference that matches it.
BlobRef fix_header(std::string& file, const std::string& name) {
  BlobRef ref{name, 0, 0};
  if (file.size() < kHeaderSize) return ref;
  ref.length = file.size() - kHeaderSize;
  ref.crc = util::crc32(file.data() + kHeaderSize, file.size() - kHeaderSize);
  util::store_le32(file.data() + 8, ref.crc);
  util::store_le64(file.data() + 12, ref.length);
  return ref;
}

FuzzOutcome fuzz_blobs(uint64_t count) {
  const std::vector<Sample> corpus = samples();
  TempDir dir;
  const std::string name = "0123456789ABCDEFGHJKMNPQRS";
  const std::string path = dir.file(name + ".blob");
  ByteMutator mutator(0xB10B);
  BlobRef ref;
  return testing::run_fuzz(
      count,
      [&](uint64_t i) {
        const Sample& sample = corpus[i % corpus.size()];
        std::string input = mutator.mutate(sample.file);
        ref = sample.ref;
        ref.name = name;
        if (i % 2 == 1) ref = fix_header(input, name);
        return input;
      },
      [&](const std::string& input) {
        testing::write_file(path, input);
        const std::string content = read_blob_file(dir.path(), ref);
        require(content == std::string_view(input).substr(kHeaderSize), "content is not the file's");
        require(content.size() == ref.length && util::crc32(content) == ref.crc, "content disagrees with the reference");
      });
}

TEST(BlobFuzz, SamplesReadBack) {
  TempDir dir;
  for (Sample& s : samples()) {
    testing::write_file(dir.file(s.ref.name + ".blob"), s.file);
    EXPECT_EQ(read_blob_file(dir.path(), s.ref).size(), s.ref.length);
  }
}

TEST(BlobFuzz, MutatedFilesAreReadOrRefused) {
  const FuzzOutcome out = fuzz_blobs(testing::fuzz_inputs(testing::kFuzzInputs));
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

TEST(StressBlobFuzz, MutatedFilesAreReadOrRefused) {
  const FuzzOutcome out = fuzz_blobs(testing::fuzz_inputs(testing::kStressFuzzInputs));
  testing::print_fuzz_outcome("blob fuzz", out);
  EXPECT_GT(out.accepted, 0u);
  EXPECT_GT(out.refused, 0u);
}

}  // namespace blob_fuzz_test
}  // namespace
}  // namespace vorlakdb::blob
