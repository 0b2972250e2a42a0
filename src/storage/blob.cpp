/*
 * Writes large blob contents to temporary files headed by magic, CRC-32 and length, and reads
 * final files back with every header field checked. `BlobSink::write` builds the whole file image,
 * writes and syncs the temporary file, then lists its temporary and final paths. `take_staged`
 * hands that list to the caller, and the destructor deletes any temporary file still listed.
 * `read_blob_file` validates the name before building a path, then checks the header against both
 * the file size and the reference, and finally the content's CRC.
 */
#include "storage/blob.h"

#include <fcntl.h>

#include <cstring>
#include <utility>

#include "platform/fs.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::blob {

namespace {

// The final file is the name stem plus ".blob"; the temporary file adds ".tmp" to that.
std::string final_name(std::string_view name) {
  std::string out(name);
  out += ".blob";
  return out;
}

}  // namespace

BlobSink::~BlobSink() {
  // After take_staged the list is empty, so files handed to the caller are not removed here.
  for (const StagedBlob& blob : staged_) platform::unlink_path(blob.temp_path);
}

BlobRef BlobSink::write(std::string_view content) {
  BlobRef ref;
  // Each write draws a new ULID for the file's name stem.
  ref.name = util::new_ulid_text();
  ref.length = content.size();
  ref.crc = util::crc32(content);

  // The whole file image, so that it goes out with one write.
  std::string image;
  image.reserve(kHeaderSize + content.size());
  // Header offsets: magic at bytes 0 to 7, CRC at 8, length at 12, content from 20 (kHeaderSize).
  // read_blob_file loads from these same offsets.
  image.append(kMagic, sizeof kMagic);
  util::put_le32(image, ref.crc);
  util::put_le64(image, ref.length);
  image.append(content);

  StagedBlob staged;
  staged.final_path = durable::join(blobs_dir_, final_name(ref.name));
  staged.temp_path = staged.final_path + ".tmp";

  // A file that fails after it was opened stays on disk, unlisted; the next
  // writable open removes leftover temporary blobs.
  platform::File file;
  // O_TRUNC overwrites any leftover temporary file of the same name.
  if (int err = platform::open_file(staged.temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
    throw Error::io(err);
  }
  if (int err = platform::write_all(file.fd(), image.data(), image.size())) throw Error::io(err);
  if (int err = durable::sync_all(file.fd())) throw Error::io(err);
  // The paths are listed only after the write and the sync both succeed, so the list holds only
  // complete, synced files.
  staged_.push_back(std::move(staged));
  file.close();
  return ref;
}

std::vector<StagedBlob> BlobSink::take_staged() { return std::exchange(staged_, {}); }

bool valid_blob_name(std::string_view name) {
  if (name == ".") return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

std::string read_blob_file(const std::string& blobs_dir, const BlobRef& ref) {
  // The name is checked before it is joined to blobs_dir, so a name with '/' or ".." never forms a
  // path outside it.
  if (!valid_blob_name(ref.name)) throw Error::corrupt("blobref: invalid name");
  const std::string& name = ref.name;

  std::string data;
  if (int err = platform::read_file(durable::join(blobs_dir, final_name(name)), data)) {
    throw Error::corrupt("blob chunk " + name + " unreadable: " + IoError::from_errno(err).text());
  }
  // The size is checked first, so the loads at offsets 8 and 12 stay inside the buffer.
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    throw Error::corrupt("blob chunk " + name + ": bad header");
  }
  uint32_t stored_crc = util::load_le32(data.data() + 8);
  uint64_t stored_len = util::load_le64(data.data() + 12);
  // The stored length must match both the bytes actually present and the reference. These cheap
  // checks run before the content is hashed.
  if (stored_crc != ref.crc || stored_len != data.size() - kHeaderSize ||
      stored_len != ref.length) {
    throw Error::corrupt("blob chunk " + name + ": checksum or size mismatch");
  }
  std::string_view content(data.data() + kHeaderSize, data.size() - kHeaderSize);
  if (util::crc32(content) != stored_crc) {
    throw Error::corrupt("blob chunk " + name + ": content corrupt");
  }
  // Strips the 20-byte header so that only the content is returned.
  data.erase(0, kHeaderSize);
  return data;
}

}  // namespace vorlakdb::blob
