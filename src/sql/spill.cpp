/*
 * Names, creates and removes query spill files, writes rows into them as length-prefixed frames,
 * and reads the frames back. A caller takes the directory from spill_directory, creates it, makes
 * a path with spill_file_path, registers it in a SpillFiles and only then creates the file, so the
 * list's destructor removes it on any later exit. Rows go out through write_spill_record or
 * write_spill_exec_row, which encode into a string and pass it to write_spill_frame.
 * SpillFrameReader returns frames one by one, copied or viewed in its buffer. The payload is then
 * decoded whole, decoded into reused records, searched for one column's encoded value, or measured
 * without being built.
 */
#include "sql/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "sql/budget.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::sql::exec::spill {

namespace {

// The bound of every u32 count and length field in the framing; anything above it cannot be
// written.
constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;

// Shared by read_u32 and next_frame, so input that ends inside any length field gives the same
// error.
Error truncated_frame() { return Error::corrupt("truncated query spill frame"); }

// Requires pos <= bytes.size(). The check subtracts instead of adding 4 to pos, so it cannot
// overflow: with 10 bytes and pos 7 only 3 remain, so it throws and pos stays where it was.
uint32_t read_u32(std::string_view bytes, size_t& pos) {
  if (bytes.size() - pos < 4) throw truncated_frame();
  const uint32_t v = util::load_le32(bytes.data() + pos);
  pos += 4;
  return v;
}

}  // namespace

// The option wins when set. An unset or empty TMPDIR falls back to /tmp, giving /tmp joined with
// vorlakdb-query-spill.
std::string spill_directory(const memory::MemoryOptions& memory) {
  if (memory.spill_directory.has_value()) return *memory.spill_directory;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return durable::join(base, "vorlakdb-query-spill");
}

void create_spill_directory(const std::string& dir) {
  // The default directory lies in the shared temporary directory, where
  // another user may have made the name first, and run files are reopened
  // by path.
  durable::create_private_dir(dir, "query spill directory");
}

// Each call draws a new ULID, so two calls with the same prefix give different names.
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

// The files this list already holds are removed before it takes the other's, since overwriting
// paths_ would leave them with no owner. The self-move check keeps a list from deleting its own
// files. Clearing the source ensures its destructor unlinks nothing.
SpillFiles& SpillFiles::operator=(SpillFiles&& other) noexcept {
  if (this != &other) {
    remove_all();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

// Cleared after the move so this list's destructor removes none of the returned files.
std::vector<std::string> SpillFiles::take() {
  std::vector<std::string> out = std::move(paths_);
  paths_.clear();
  return out;
}

// Clearing keeps a second call, or the destructor, from unlinking the same paths again.
void SpillFiles::remove_all() {
  remove_files(paths_);
  paths_.clear();
}

// Each unlink result is discarded, so one failure does not stop the later removals.
void remove_files(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) (void)platform::unlink_path(p);
}

// Two passes. The first checks the column count and every name length and sums the exact size of
// the in-place layout. The second writes either in place or through encode_value. For {"a": 7,
// "bc": "xy"} the sum is 4 for the count, 4+1+9 for a and 4+2+5+2 for bc, 31 in all. Both size
// errors are thrown before anything is appended to out.
void encode_spill_record(const db::Record& record, std::string& out) {
  if (record.size() > kMaxU32) throw Error::with_text(ErrorKind::Sql, "too many columns in temporary query row");
  // A record of texts, integers and nulls (the common one) is sized first
  // and written in place, in the bytes `encode_value` would append.
  size_t size = 4;
  // Cleared by any tag but Null, Int64 and Text, and by a text too long for a u32 length; such a
  // record ignores the sum and takes the general path.
  bool in_place = true;
  for (const auto& [name, value] : record) {
    if (name.size() > kMaxU32) {
      throw Error::with_text(ErrorKind::Sql, "column name too large for temporary query row");
    }
    size += 4 + name.size();
    switch (value.tag()) {
      case Value::Tag::Null: size += 1; break;
      case Value::Tag::Int64: size += 9; break;
      case Value::Tag::Text:
        size += 5 + value.as_text().size();
        in_place = in_place && value.as_text().size() <= kMaxU32;
        break;
      default: in_place = false; break;
    }
  }
  if (!in_place) {
    util::put_le32(out, static_cast<uint32_t>(record.size()));
    for (const auto& [name, value] : record) {
      util::put_le32(out, static_cast<uint32_t>(name.size()));
      out.append(name);
      value::encode_value(out, value);
    }
    return;
  }
  // One resize for the whole record, then raw stores through p. The sum above must equal what this
  // loop writes, or p would run past or stop short of the end. Null writes only its tag; Int64
  // adds 8 bytes; Text adds a u32 length and the bytes.
  const size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  util::store_le32(p, static_cast<uint32_t>(record.size()));
  p += 4;
  for (const auto& [name, value] : record) {
    util::store_le32(p, static_cast<uint32_t>(name.size()));
    std::memcpy(p + 4, name.data(), name.size());
    p += 4 + name.size();
    *p++ = static_cast<char>(value.tag());
    if (value.tag() == Value::Tag::Int64) {
      // The signed value goes out as its two's complement bit pattern.
      util::store_le64(p, static_cast<uint64_t>(value.as_int64()));
      p += 8;
    } else if (value.tag() == Value::Tag::Text) {
      const std::string& text = value.as_text();
      util::store_le32(p, static_cast<uint32_t>(text.size()));
      std::memcpy(p + 4, text.data(), text.size());
      p += 4 + text.size();
    }
  }
}

// The size check comes before either write, so an oversized payload writes nothing. The length and
// payload go out in two write_all calls, and the return counts both: a 31-byte payload gives 35.
uint64_t write_spill_frame(int fd, std::string_view payload) {
  if (payload.size() > kMaxU32) throw Error::with_text(ErrorKind::Sql, "one query row is too large to spill");
  char len[4];
  util::store_le32(len, static_cast<uint32_t>(payload.size()));
  if (int err = platform::write_all(fd, len, 4)) throw Error::io(err);
  if (int err = platform::write_all(fd, payload.data(), payload.size())) throw Error::io(err);
  return payload.size() + 4;
}

// Encoding into a local string first means an encoding error is thrown before any byte reaches fd.
uint64_t write_spill_record(int fd, const db::Record& record) {
  std::string payload;
  encode_spill_record(record, payload);
  return write_spill_frame(fd, payload);
}

// A row [r, null] takes 4 for the count, 1 plus r's bytes, then 1, before the frame's own 4.
uint64_t write_spill_exec_row(int fd, const JoinedRow& row) {
  std::string payload;
  util::put_le32(payload, static_cast<uint32_t>(row.size()));
  for (const SlotRecord& slot : row) {
    payload.push_back(slot ? '\1' : '\0');
    if (slot) encode_spill_record(*slot, payload);
  }
  return write_spill_frame(fd, payload);
}

// insert_or_assign makes a repeated name keep its later value, so the result can hold fewer
// entries than count.
db::Record decode_spill_record(std::string_view bytes, size_t& pos) {
  const uint32_t count = read_u32(bytes, pos);
  db::Record record;
  // Each column takes at least five bytes (name length and tag).
  record.reserve(std::min<size_t>(count, (bytes.size() - pos) / 5));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = read_u32(bytes, pos);
    // Compared as remaining bytes against len, so a huge damaged len cannot overflow pos + len.
    if (bytes.size() - pos < len) throw Error::corrupt("truncated query spill column");
    std::string name(bytes.substr(pos, len));
    pos += len;
    if (!util::is_utf8(name)) throw Error::corrupt("invalid utf8 in query spill column");
    Value v = value::decode_value(bytes, pos, nullptr);
    record.insert_or_assign(std::move(name), std::move(v));
  }
  return record;
}

// Each slot takes at least its presence byte, hence the reserve cap. Present slots become shared
// const records, absent ones null pointers; the whole payload must be consumed.
JoinedRow decode_spill_exec_row(std::string_view payload) {
  size_t pos = 0;
  const uint32_t slots = read_u32(payload, pos);
  JoinedRow row;
  row.reserve(std::min<size_t>(slots, payload.size() - pos));
  for (uint32_t i = 0; i < slots; ++i) {
    // Checked before each presence byte, so a count larger than the payload ends in Corrupt, not a
    // read past the end.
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

namespace {

constexpr uint8_t kTextTag = static_cast<uint8_t>(Value::Tag::Text);
constexpr uint8_t kBlobTag = static_cast<uint8_t>(Value::Tag::Blob);
constexpr uint8_t kJsonTag = static_cast<uint8_t>(Value::Tag::Json);
constexpr uint8_t kVectorTag = static_cast<uint8_t>(Value::Tag::Vector);

// The capacity of a string made from `n` bytes, as decoding makes its names
// and texts: the inline buffer's when they fit it, else exactly `n`.
size_t fresh_capacity(size_t n) {
  // Computed once from a default string. If that capacity is 15, a 10-byte name counts 15 and a
  // 40-byte one counts 40.
  static const size_t inline_capacity = std::string().capacity();
  return n <= inline_capacity ? inline_capacity : n;
}

// The bytes of a text or blob value at `pos` (its tag included), when its
// framing is whole; the caller decodes it otherwise, for the error.
std::optional<std::string_view> len_prefixed_at(std::string_view bytes, size_t pos) {
  // Layout at pos: tag byte, u32 length, then the bytes. The tag is not checked here; callers test
  // it first. pos must not exceed bytes.size().
  if (bytes.size() - pos < 5) return std::nullopt;
  const uint32_t len = util::load_le32(bytes.data() + pos + 1);
  if (bytes.size() - pos - 5 < len) return std::nullopt;
  return bytes.substr(pos + 5, len);
}

// Decodes the value at `pos` into `v`, a text reusing the storage `v`
// holds.
void decode_value_into(std::string_view bytes, size_t& pos, Value& v) {
  // Only a whole, UTF-8 text takes the reuse path, and pos advances only then; anything else, a
  // damaged text included, goes through decode_value, so errors match decode_spill_record.
  if (pos < bytes.size() && static_cast<uint8_t>(bytes[pos]) == kTextTag) {
    const std::optional<std::string_view> text = len_prefixed_at(bytes, pos);
    if (text && util::is_utf8(*text)) {
      v.assign(std::in_place_index<static_cast<size_t>(Value::Tag::Text)>, text->data(), text->size());
      pos += 5 + text->size();
      return;
    }
  }
  v = value::decode_value(bytes, pos, nullptr);
}

// The name of the column at `pos`, checked as decoding checks it.
std::string_view read_name(std::string_view bytes, size_t& pos) {
  const uint32_t len = read_u32(bytes, pos);
  if (bytes.size() - pos < len) throw Error::corrupt("truncated query spill column");
  const std::string_view name = bytes.substr(pos, len);
  pos += len;
  return name;
}

}  // namespace

// Walks the incoming columns against out's entries. While a name matches the entry at kept, that
// value is refilled in place. At the first mismatch the entries from kept on are dropped and the
// remaining columns appended. If out holds a, b, c and the bytes hold a, c: a is refilled, c
// differs from b, so b and c are dropped and c is appended after a.
void decode_spill_record_into(std::string_view bytes, size_t& pos, db::Record& out) {
  const size_t start = pos;
  const uint32_t count = read_u32(bytes, pos);
  size_t kept = 0;  // entries of `out` refilled so far
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view name = read_name(bytes, pos);
    if (kept < out.size()) {
      // A name equal to the one held is as valid as that one.
      auto entry = out.begin() + static_cast<std::ptrdiff_t>(kept);
      if (entry->first == name) {
        decode_value_into(bytes, pos, entry->second);
        ++kept;
        continue;
      }
      while (out.size() > kept) out.erase(out.end() - 1);
    }
    // A name not matched to a held one is validated before it is stored, as decode_spill_record
    // does.
    if (!util::is_utf8(name)) throw Error::corrupt("invalid utf8 in query spill column");
    if (kept > 0 && !db::column_name_less((out.end() - 1)->first, name)) {
      // Names out of order or repeated (never written so): decoded anew.
      pos = start;
      // Rewinding to start lets decode_spill_record reread the count, so out becomes exactly that
      // function's result.
      out = decode_spill_record(bytes, pos);
      return;
    }
    // With kept at 0 there is no last name to order against, so the first new column needs no
    // order check.
    out.append_in_order({std::string(name), value::decode_value(bytes, pos, nullptr)});
    ++kept;
  }
  while (out.size() > kept) out.erase(out.end() - 1);
}

// Present slots fill records[0], records[1] and so on in slot order, each reusing what that
// element held before; unused elements keep their contents for later rows. A row [r, absent, s]
// gives slots {&records[0], null, &records[1]}. The pointed-to contents change at the next call.
void decode_spill_exec_row_into(std::string_view payload, std::vector<db::Record>& records,
                                std::vector<const db::Record*>& slots) {
  size_t pos = 0;
  const uint32_t count = read_u32(payload, pos);
  slots.clear();
  // Every slot takes at least one byte, so this many records are never
  // outgrown: the pointers taken below stay valid.
  records.reserve(std::min<size_t>(count, payload.size() - pos));
  size_t present = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos >= payload.size()) throw Error::corrupt("truncated query spill row");
    if (payload[pos++] == 0) {
      slots.push_back(nullptr);
      continue;
    }
    // A new element is added only when this row has more present slots than any earlier one.
    if (records.size() <= present) records.emplace_back();
    db::Record& record = records[present++];
    decode_spill_record_into(payload, pos, record);
    slots.push_back(&record);
  }
  if (pos != payload.size()) throw Error::corrupt("query spill row has trailing bytes");
}

// Every value is skipped rather than decoded, and the scan runs to the record's end even after a
// match, so a later entry with the same name replaces an earlier one and pos always ends past the
// record. The view covers the value's tag and body, inside bytes.
std::optional<std::string_view> spill_record_value(std::string_view bytes, size_t& pos,
                                                   std::string_view column) {
  const uint32_t count = read_u32(bytes, pos);
  std::optional<std::string_view> found;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view name = read_name(bytes, pos);
    const size_t at = pos;
    value::skip_value(bytes, pos, nullptr);
    if (name == column) found = bytes.substr(at, pos - at);
  }
  return found;
}

// Returns before reading any slot when slot is out of range. Otherwise it skips each earlier
// present record column by column and stops at slot; since slot < count the loop always ends by
// returning or throwing.
std::optional<std::string_view> spill_row_value(std::string_view payload, uint32_t slot,
                                                std::string_view column) {
  size_t pos = 0;
  const uint32_t count = read_u32(payload, pos);
  if (slot >= count) return std::nullopt;
  for (uint32_t i = 0;; ++i) {
    if (pos >= payload.size()) throw Error::corrupt("truncated query spill row");
    const bool present = payload[pos++] != 0;
    if (i == slot) return present ? spill_record_value(payload, pos, column) : std::nullopt;
    if (present) {
      const uint32_t columns = read_u32(payload, pos);
      for (uint32_t c = 0; c < columns; ++c) {
        read_name(payload, pos);
        value::skip_value(payload, pos, nullptr);
      }
    }
  }
}

// Sums 24 per record, each name's string capacity, and per value 32 plus a text or blob's heap
// capacity, or value_heap_bytes of a decoded Json or Vector. With inline capacity 15, {"a": 7,
// "t": a 40-byte text} gives 24 + 15 + 32 + 15 + 32 + 40 = 158.
uint64_t spill_record_estimate(std::string_view bytes, size_t& pos) {
  const size_t start = pos;
  const uint32_t count = read_u32(bytes, pos);
  uint64_t estimate = 24;
  std::string_view last;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view name = read_name(bytes, pos);
    // The sum assumes strictly increasing names. A repeated or out-of-order name changes the
    // decoded record, so the estimate measures a real decode.
    if (i > 0 && !db::column_name_less(last, name)) {
      // A repeated name keeps one entry: count the record as decoded.
      pos = start;
      return record_bytes(decode_spill_record(bytes, pos));
    }
    last = name;
    estimate += fresh_capacity(name.size());
    // No byte past the end is read. The branch taken then leaves the short input to skip_value or
    // decode_value to report.
    const uint8_t tag = pos < bytes.size() ? static_cast<uint8_t>(bytes[pos]) : 0;
    std::optional<std::string_view> heap;
    if (tag == kTextTag || tag == kBlobTag) heap = len_prefixed_at(bytes, pos);
    // A text or blob with damaged framing gets no view and falls through to skip_value, which
    // raises the framing error.
    if (heap) {
      estimate += 32 + fresh_capacity(heap->size());
      pos += 5 + heap->size();
    } else if (tag == kJsonTag || tag == kVectorTag) {
      estimate += value_heap_bytes(value::decode_value(bytes, pos, nullptr));
    } else {
      value::skip_value(bytes, pos, nullptr);
      estimate += 32;
    }
  }
  return estimate;
}

// A zero buffer size becomes 1. remaining_ starts at the fstat size and only counts down.
SpillFrameReader::SpillFrameReader(const std::string& path, size_t buffer_size)
    : buffer_(std::max<size_t>(buffer_size, 1)) {
  if (int err = platform::open_file(path, O_RDONLY, 0, file_)) throw Error::io(err);
  struct stat st;
  if (int err = platform::fstat_fd(file_.fd(), st)) throw Error::io(err);
  remaining_ = static_cast<uint64_t>(st.st_size);
}

// Serves buffered bytes first. Once the buffer is drained, a request of at least the buffer's size
// is read straight into dst, and a smaller one refills the buffer: with 4096 bytes, 10000 goes
// direct, 100 refills and copies 100. End of file stops it early, so the return can be less than
// len.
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
  // Clamped so remaining_ never wraps below zero.
  remaining_ -= std::min<uint64_t>(remaining_, done);
  return done;
}

// Zero bytes at a length field is the clean end; one to three is a truncation. remaining_ already
// excludes the four length bytes, so a damaged length of a billion with 100 bytes left fails
// before the resize.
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

// When the length and the whole payload are buffered, the view points into buffer_, and remaining_
// is lowered here because read is bypassed: with 10 bytes buffered and length 6, 4 + 6 fits.
// Otherwise next_frame fills frame_, starting from the still-buffered bytes, since buf_pos_ was
// not moved.
std::optional<std::string_view> SpillFrameReader::next_frame_view() {
  const size_t buffered = buf_len_ - buf_pos_;
  if (buffered >= 4) {
    const uint32_t len = util::load_le32(buffer_.data() + buf_pos_);
    if (buffered - 4 >= len) {
      const std::string_view payload(buffer_.data() + buf_pos_ + 4, len);
      buf_pos_ += 4 + size_t{len};
      remaining_ -= std::min<uint64_t>(remaining_, 4 + uint64_t{len});
      return payload;
    }
  }
  if (!next_frame(frame_)) return std::nullopt;
  return std::string_view(frame_);
}

// The frame must hold exactly one record; leftover bytes are Corrupt.
std::optional<db::Record> SpillFrameReader::next_record() {
  std::string payload;
  if (!next_frame(payload)) return std::nullopt;
  size_t pos = 0;
  db::Record record = decode_spill_record(payload, pos);
  if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
  return record;
}

// Trailing bytes are checked inside decode_spill_exec_row.
std::optional<JoinedRow> SpillFrameReader::next_exec_row() {
  std::string payload;
  if (!next_frame(payload)) return std::nullopt;
  return decode_spill_exec_row(payload);
}

}  // namespace vorlakdb::sql::exec::spill
