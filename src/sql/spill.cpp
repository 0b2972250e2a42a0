#include "sql/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::sql::exec::spill {

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;

Error truncated_frame() { return Error::corrupt("truncated query spill frame"); }

uint32_t read_u32(std::string_view bytes, size_t& pos) {
  if (bytes.size() - pos < 4) throw truncated_frame();
  const uint32_t v = util::load_le32(bytes.data() + pos);
  pos += 4;
  return v;
}

}  // namespace

std::string spill_directory(const memory::MemoryOptions& memory) {
  if (memory.spill_directory.has_value()) return *memory.spill_directory;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return durable::join(base, "vorlakdb-query-spill");
}

namespace {

// Creates `dir` and its missing parents, the parents as any directory
// (mode 0777 before the umask), `dir` itself with `leaf_mode`.
int make_directories(const std::string& dir, mode_t leaf_mode) {
  int err = platform::mkdir_path(dir, leaf_mode);
  if (err == ENOENT) {
    const std::string parent = durable::parent_of(dir);
    if (!parent.empty() && parent != dir && parent != "." && parent != "/") {
      const int parent_err = make_directories(parent, 0777);
      if (parent_err != 0 && parent_err != EEXIST) return parent_err;
      err = platform::mkdir_path(dir, leaf_mode);
    }
  }
  return err;
}

}  // namespace

void create_spill_directory(const std::string& dir) {
  const int err = make_directories(dir, 0700);
  if (err == 0) return;
  if (err != EEXIST) throw Error::io(err);
  // The default directory lies in the shared temporary directory, where
  // another user may have made the name first, and run files are reopened
  // by path: spill files go only into a real directory (not a link to one)
  // of this user's that nobody else may write into, so that nobody can
  // swap a run file under a query.
  struct stat st;
  if (int stat_err = platform::lstat_path(dir, st)) throw Error::io(stat_err);
  auto refuse = [&](const char* why) {
    throw Error::io(IoError::other("query spill directory " + dir + " " + why));
  };
  if (S_ISLNK(st.st_mode)) refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw Error::io(ENOTDIR);
  if (st.st_uid != ::geteuid()) refuse("belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("is writable by group or others");
}

std::string spill_file_path(const std::string& dir, std::string_view prefix) {
  std::string name(prefix);
  name += util::new_ulid_text();
  name += ".run";
  return durable::join(dir, name);
}

platform::File create_spill_file(const std::string& path) {
  platform::File file;
  if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600, file)) throw Error::io(err);
  return file;
}

SpillFiles& SpillFiles::operator=(SpillFiles&& other) noexcept {
  if (this != &other) {
    remove_all();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

std::vector<std::string> SpillFiles::take() {
  std::vector<std::string> out = std::move(paths_);
  paths_.clear();
  return out;
}

void SpillFiles::remove_all() {
  remove_files(paths_);
  paths_.clear();
}

void remove_files(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) (void)platform::unlink_path(p);
}

void encode_spill_record(const db::Record& record, std::string& out) {
  if (record.size() > kMaxU32) throw Error::with_text(ErrorKind::Sql, "too many columns in temporary query row");
  util::put_le32(out, static_cast<uint32_t>(record.size()));
  for (const auto& [name, value] : record) {
    if (name.size() > kMaxU32) {
      throw Error::with_text(ErrorKind::Sql, "column name too large for temporary query row");
    }
    util::put_le32(out, static_cast<uint32_t>(name.size()));
    out.append(name);
    value::encode_value(out, value);
  }
}

uint64_t write_spill_frame(int fd, std::string_view payload) {
  if (payload.size() > kMaxU32) throw Error::with_text(ErrorKind::Sql, "one query row is too large to spill");
  char len[4];
  util::store_le32(len, static_cast<uint32_t>(payload.size()));
  if (int err = platform::write_all(fd, len, 4)) throw Error::io(err);
  if (int err = platform::write_all(fd, payload.data(), payload.size())) throw Error::io(err);
  return payload.size() + 4;
}

uint64_t write_spill_record(int fd, const db::Record& record) {
  std::string payload;
  encode_spill_record(record, payload);
  return write_spill_frame(fd, payload);
}

uint64_t write_spill_exec_row(int fd, const JoinedRow& row) {
  std::string payload;
  util::put_le32(payload, static_cast<uint32_t>(row.size()));
  for (const SlotRecord& slot : row) {
    payload.push_back(slot ? '\1' : '\0');
    if (slot) encode_spill_record(*slot, payload);
  }
  return write_spill_frame(fd, payload);
}

db::Record decode_spill_record(std::string_view bytes, size_t& pos) {
  const uint32_t count = read_u32(bytes, pos);
  db::Record record;
  // Each column takes at least five bytes (name length and tag).
  record.reserve(std::min<size_t>(count, (bytes.size() - pos) / 5));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = read_u32(bytes, pos);
    if (bytes.size() - pos < len) throw Error::corrupt("truncated query spill column");
    std::string name(bytes.substr(pos, len));
    pos += len;
    if (!util::is_utf8(name)) throw Error::corrupt("invalid utf8 in query spill column");
    Value v = value::decode_value(bytes, pos, nullptr);
    record.insert_or_assign(std::move(name), std::move(v));
  }
  return record;
}

JoinedRow decode_spill_exec_row(std::string_view payload) {
  size_t pos = 0;
  const uint32_t slots = read_u32(payload, pos);
  JoinedRow row;
  row.reserve(std::min<size_t>(slots, payload.size() - pos));
  for (uint32_t i = 0; i < slots; ++i) {
    if (pos >= payload.size()) throw Error::corrupt("truncated query spill row");
    const bool present = payload[pos++] != 0;
    if (present) {
      row.push_back(std::make_shared<const db::Record>(decode_spill_record(payload, pos)));
    } else {
      row.push_back(nullptr);
    }
  }
  if (pos != payload.size()) throw Error::corrupt("query spill row has trailing bytes");
  return row;
}

SpillFrameReader::SpillFrameReader(const std::string& path, size_t buffer_size)
    : buffer_(std::max<size_t>(buffer_size, 1)) {
  if (int err = platform::open_file(path, O_RDONLY, 0, file_)) throw Error::io(err);
  struct stat st;
  if (int err = platform::fstat_fd(file_.fd(), st)) throw Error::io(err);
  remaining_ = static_cast<uint64_t>(st.st_size);
}

size_t SpillFrameReader::read(char* dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (buf_pos_ == buf_len_) {
      // A large request bypasses the buffer.
      if (len - done >= buffer_.size()) {
        size_t got = 0;
        if (int err = platform::read_some(file_.fd(), dst + done, len - done, got)) throw Error::io(err);
        if (got == 0) break;
        done += got;
        continue;
      }
      size_t got = 0;
      if (int err = platform::read_some(file_.fd(), buffer_.data(), buffer_.size(), got)) throw Error::io(err);
      if (got == 0) break;
      buf_pos_ = 0;
      buf_len_ = got;
    }
    const size_t n = std::min(len - done, buf_len_ - buf_pos_);
    std::memcpy(dst + done, buffer_.data() + buf_pos_, n);
    buf_pos_ += n;
    done += n;
  }
  remaining_ -= std::min<uint64_t>(remaining_, done);
  return done;
}

bool SpillFrameReader::next_frame(std::string& payload) {
  char len_bytes[4];
  const size_t got = read(len_bytes, 4);
  if (got == 0) return false;
  if (got < 4) throw truncated_frame();
  const uint32_t len = util::load_le32(len_bytes);
  // The length is checked against the file before anything is allocated.
  if (len > remaining_) throw Error::io(IoError::other("failed to fill whole buffer"));
  payload.resize(len);
  if (read(payload.data(), len) != len) throw Error::io(IoError::other("failed to fill whole buffer"));
  return true;
}

std::optional<db::Record> SpillFrameReader::next_record() {
  std::string payload;
  if (!next_frame(payload)) return std::nullopt;
  size_t pos = 0;
  db::Record record = decode_spill_record(payload, pos);
  if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
  return record;
}

std::optional<JoinedRow> SpillFrameReader::next_exec_row() {
  std::string payload;
  if (!next_frame(payload)) return std::nullopt;
  return decode_spill_exec_row(payload);
}

}  // namespace vorlakdb::sql::exec::spill
