// Blob files: large Blob values stored in files of their own in the
// database's "blobs" directory, referenced from record payloads.
//
// Layout: "VRLKBLOB", u32 CRC-32 of the content, u64 content length, content.
// A blob is written to "{name}.blob.tmp" and synced by `BlobSink::write`; the
// commit pipeline moves it to "{name}.blob" (and syncs the directory) when the
// commit goes ahead. A sink that is destroyed removes every temporary file
// still on its staged list. Readers only open final files.
#ifndef VORLAKDB_STORAGE_BLOB_H_
#define VORLAKDB_STORAGE_BLOB_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlakdb::blob {

inline constexpr char kMagic[8] = {'V', 'R', 'L', 'K', 'B', 'L', 'O', 'B'};
inline constexpr size_t kHeaderSize = 20;
// The fixed threshold at and above which a Blob goes to a file.
inline constexpr uint64_t kDefaultThreshold = 262'144;

// What value tag 11 encodes: the file's name stem, content length and CRC.
struct BlobRef {
  std::string name;
  uint64_t length = 0;
  uint32_t crc = 0;
  bool operator==(const BlobRef&) const = default;
};

struct StagedBlob {
  std::string temp_path;
  std::string final_path;
};

// The per-commit writer of blob files. Not copyable.
class BlobSink {
 public:
  BlobSink(std::string blobs_dir, uint64_t threshold)
      : blobs_dir_(std::move(blobs_dir)), threshold_(threshold) {}
  BlobSink(const BlobSink&) = delete;
  BlobSink& operator=(const BlobSink&) = delete;
  ~BlobSink();

  const std::string& blobs_dir() const { return blobs_dir_; }
  uint64_t threshold() const { return threshold_; }
  // Whether a blob of `size` bytes goes to a file.
  bool wants(uint64_t size) const { return size >= threshold_; }

  // Writes and syncs "{ulid}.blob.tmp", lists it, and returns its reference.
  // Throws Io on failure (a file that was opened stays, unlisted).
  BlobRef write(std::string_view content);

  const std::vector<StagedBlob>& staged() const { return staged_; }
  // Hands the staged list over to the caller; the sink then removes nothing.
  std::vector<StagedBlob> take_staged();

 private:
  std::string blobs_dir_;
  uint64_t threshold_;
  std::vector<StagedBlob> staged_;
};

// Whether `name` is acceptable as a blob name: no '/', no "..", and, since
// the name reaches the file system, no NUL, no '\\' and not ".".
bool valid_blob_name(std::string_view name);

// Reads "{blobs_dir}/{name}.blob" and checks it against `ref`. Every failure
// is Corrupt: "blob chunk {} unreadable: {}", "blob chunk {}: bad header",
// "blob chunk {}: checksum or size mismatch", "blob chunk {}: content corrupt".
std::string read_blob_file(const std::string& blobs_dir, const BlobRef& ref);

}  // namespace vorlakdb::blob

#endif  // VORLAKDB_STORAGE_BLOB_H_
