/*
 * Tests the blob store's file format and staging. `BlobSink::write` puts each value in a synced
 * `.blob.tmp` file and lists it as staged. Renaming the staged files, as `publish` does, makes
 * them readable through `read_blob_file`, which checks the header, the reference and the content
 * CRC. Staged files that are not taken out with `take_staged` are deleted when the sink is
 * destroyed. The fault injector counts file operations or fails a chosen one.
 */
#include "storage/blob.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb {
namespace {
namespace blob_test {

using platform::FaultInjector;
using platform::Op;
using testing::FaultGuard;
using testing::TempDir;

// Builds a blob file image: magic, CRC as little-endian 32 bits, length as little-endian 64 bits,
// then the content. The CRC and length are passed in separately, so a header can disagree with its
// content.
std::string blob_image(std::string_view content, uint32_t crc, uint64_t len) {
  std::string out(blob::kMagic, sizeof blob::kMagic);
  util::put_le32(out, crc);
  util::put_le64(out, len);
  out.append(content);
  return out;
}

std::string blob_image(std::string_view content) {
  return blob_image(content, util::crc32(content), content.size());
}

// The Corrupt message read_blob_file gives, or nothing when it succeeds.
std::optional<std::string> read_error(const std::string& dir, const blob::BlobRef& ref) {
  try {
    blob::read_blob_file(dir, ref);
    return std::nullopt;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Corrupt) << e.what();
    return e.text();
  }
}

// Renames each temporary file to its final path, which makes it visible to `read_blob_file`. A
// failed `ASSERT` here returns only from this helper, not from the calling test.
void publish(const std::vector<blob::StagedBlob>& staged) {
  for (const blob::StagedBlob& s : staged) {
    ASSERT_EQ(platform::rename_path(s.temp_path, s.final_path), 0);
  }
}

TEST(BlobTest, WriteStagesOneSyncedFileWithTheExactLayout) {
  TempDir dir;
  FaultGuard guard;
  FaultInjector::fail_nth(Op::Rename, 1000, 0);  // count calls
  blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
  blob::BlobRef ref = sink.write("hello");

  // The generated name has 26 characters, the same length as the sample name in the damage test.
  EXPECT_EQ(ref.name.size(), 26u);
  EXPECT_EQ(ref.length, 5u);
  EXPECT_EQ(ref.crc, 0x3610A686u);
  ASSERT_EQ(sink.staged().size(), 1u);
  EXPECT_EQ(sink.staged()[0].final_path, dir.path() + "/" + ref.name + ".blob");
  EXPECT_EQ(sink.staged()[0].temp_path, dir.path() + "/" + ref.name + ".blob.tmp");
  // Until it is published, only the temporary file exists.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{ref.name + ".blob.tmp"});

  // The header stores the CRC little-endian, so 0x3610A686 appears as bytes 86 A6 10 36, and a
  // length of 5 as 05 followed by seven zero bytes.
  const char expected[] =
      "VRLKBLOB"
      "\x86\xA6\x10\x36"
      "\x05\x00\x00\x00\x00\x00\x00\x00"
      "hello";
  EXPECT_EQ(testing::read_file(sink.staged()[0].temp_path),
            std::string(expected, sizeof expected - 1));
  EXPECT_EQ(FaultInjector::calls(Op::Write), 1u);
  EXPECT_EQ(FaultInjector::calls(Op::Fsync), 1u);
}

TEST(BlobTest, RoundTrip) {
  TempDir dir;
  blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // This value is 7 bytes over the threshold. `write` accepts it anyway; only `wants` applies the
  // threshold.
  std::string large(blob::kDefaultThreshold + 7, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 9));

  blob::BlobRef a = sink.write(bytes);
  blob::BlobRef b = sink.write(large);
  EXPECT_NE(a.name, b.name);
  publish(sink.take_staged());
  EXPECT_EQ(blob::read_blob_file(dir.path(), a), bytes);
  EXPECT_EQ(blob::read_blob_file(dir.path(), b), large);
}

TEST(BlobTest, ThresholdDecidesWhatGoesToAFile) {
  blob::BlobSink sink("unused", blob::kDefaultThreshold);
  // Sizes of 262'144 and up go to a file, and one byte less does not.
  EXPECT_FALSE(sink.wants(262'143));
  EXPECT_TRUE(sink.wants(262'144));
}

TEST(BlobTest, EveryDamageIsCorruptWithItsMessage) {
  const std::string name = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const std::string content = "some blob content";
  const std::string good = blob_image(content);
  const blob::BlobRef ref{name, content.size(), util::crc32(content)};

  std::string wrong_magic = good;
  wrong_magic[3] = 'X';
  std::string flipped = good;
  // Flips one bit of the content only, so the header and the length still match and only the
  // content CRC can catch it.
  flipped[blob::kHeaderSize + 4] ^= 0x10;

  const struct {
    const char* label;
    std::optional<std::string> file;  // nothing: no file at all
    blob::BlobRef ref;
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, ref,
       "blob chunk " + name + " unreadable: No such file or directory (os error 2)"},
      {"19 bytes", good.substr(0, 19), ref, "blob chunk " + name + ": bad header"},
      {"empty file", std::string(), ref, "blob chunk " + name + ": bad header"},
      {"wrong magic", wrong_magic, ref, "blob chunk " + name + ": bad header"},
      {"one byte too long", good + "x", ref, "blob chunk " + name + ": checksum or size mismatch"},
      {"one byte short", good.substr(0, good.size() - 1), ref,
       "blob chunk " + name + ": checksum or size mismatch"},
      {"reference crc differs", good, {name, ref.length, ref.crc ^ 1},
       "blob chunk " + name + ": checksum or size mismatch"},
      {"reference length differs", good, {name, ref.length + 1, ref.crc},
       "blob chunk " + name + ": checksum or size mismatch"},
      {"flipped content bit", flipped, ref, "blob chunk " + name + ": content corrupt"},
  };
  // Each case gets a fresh directory. A case with no file leaves the name absent, which gives the
  // "No such file" (os error 2) message.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) testing::write_file(dir.file(name + ".blob"), *c.file);
    EXPECT_EQ(read_error(dir.path(), c.ref), c.message) << c.label;
  }

  // This control reads an undamaged file without error, which shows that each failure above comes
  // from its damage alone.
  TempDir dir;
  testing::write_file(dir.file(name + ".blob"), good);
  EXPECT_EQ(read_error(dir.path(), ref), std::nullopt);
}

TEST(BlobTest, ZeroLengthBlobReadsBackEmpty) {
  TempDir dir;
  testing::write_file(dir.file("empty.blob"), blob_image(""));
  EXPECT_EQ(blob::read_blob_file(dir.path(), {"empty", 0, 0}), "");
}

TEST(BlobTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
  TempDir dir;
  std::string blobs = dir.file("blobs");
  ASSERT_EQ(platform::mkdir_path(blobs, 0755), 0);
  // A well-formed blob just outside the blobs directory.
  testing::write_file(dir.file("outside.blob"), blob_image("secret"));
  const uint32_t crc = util::crc32("secret");

  // The last name is 3 bytes with an embedded NUL. Every name here is refused before any file is
  // touched, and the error is the same for all of them.
  const std::string bad[] = {
      ".", "..", "../outside", "a/b", "/abs", "a..b", "a\\b", std::string("a\0b", 3),
  };
  for (const std::string& name : bad) {
    EXPECT_FALSE(blob::valid_blob_name(name)) << name;
    EXPECT_EQ(read_error(blobs, {name, 6, crc}), "blobref: invalid name") << name;
  }
  // Single dots inside a name are allowed; only the bad forms above are refused.
  for (const char* name : {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "a.b", "x"}) {
    EXPECT_TRUE(blob::valid_blob_name(name)) << name;
  }
}

TEST(BlobTest, DroppedSinkRemovesItsTemporaryFiles) {
  TempDir dir;
  {
    blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
    sink.write("one");
    sink.write("two");
    sink.write("three");
    EXPECT_EQ(testing::list_dir(dir.path()).size(), 3u);
  }
  // Destroying the sink deleted all three unpublished temporary files.
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
}

TEST(BlobTest, TakenFilesOutliveTheSink) {
  TempDir dir;
  std::vector<blob::StagedBlob> taken;
  blob::BlobRef first, second;
  {
    blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
    first = sink.write("one");
    second = sink.write("two");
    // `take_staged` empties the sink's list, so destroying the sink leaves the taken files in
    // place.
    taken = sink.take_staged();
    EXPECT_TRUE(sink.staged().empty());
  }
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].final_path, dir.file(first.name + ".blob"));
  EXPECT_EQ(taken[1].final_path, dir.file(second.name + ".blob"));
  for (const auto& s : taken) EXPECT_TRUE(testing::file_exists(s.temp_path)) << s.temp_path;
}

// A failure after open leaves the opened temporary file on disk, but it is never added to the
// staged list. The sink's cleanup therefore misses it, while the earlier staged file is still
// removed.
TEST(BlobTest, FailedWriteListsNothingAndTheSinkStillCleansUp) {
  const struct {
    Op op;
    int err;
    bool file_left;  // an opened file stays, unlisted
  } cases[] = {
      {Op::Open, EMFILE, false},
      {Op::Write, ENOSPC, true},
      {Op::Fsync, EIO, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultGuard guard;
    std::string earlier_temp;
    {
      blob::BlobSink sink(dir.path(), blob::kDefaultThreshold);
      sink.write("earlier");
      earlier_temp = sink.staged()[0].temp_path;
      // Fails the very next call of this operation, after the first write has already succeeded.
      FaultInjector::fail_nth(c.op, 1, c.err);
      try {
        sink.write("failing");
        ADD_FAILURE() << "no error for op " << static_cast<int>(c.op);
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.io_error().code(), c.err);
      }
      // A failed write adds nothing to the staged list.
      ASSERT_EQ(sink.staged().size(), 1u);
      EXPECT_EQ(sink.staged()[0].temp_path, earlier_temp);
    }
    EXPECT_FALSE(testing::file_exists(earlier_temp));
    // At most one file is left: the unlisted one from a failed write or fsync.
    EXPECT_EQ(testing::list_dir(dir.path()).size(), c.file_left ? 1u : 0u);
  }
}

}  // namespace blob_test
}  // namespace
}  // namespace vorlakdb
