// The binary encoding of values: a tag byte (the variant's position, 11 for a
// blob reference) followed by a little-endian payload.
//
// All readers work on a byte slice and a cursor (a position in the slice)
// that they advance past what they consumed. Every failure throws a Corrupt
// `Error` with a message of its own ("unexpected end of data", ...); after a
// failure the cursor is meaningless. Blob references (tag 11) are resolved
// through a blobs directory; `nullptr` means the context has none.
#ifndef VORLAKDB_STORAGE_VALUE_CODEC_H_
#define VORLAKDB_STORAGE_VALUE_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob.h"
#include "util/bytes.h"
#include "value/value.h"

namespace vorlakdb::value {

inline constexpr uint8_t kBlobRefTag = 11;

// Appends the encoding of `v` to `out`. Never writes tag 11. A text, blob or
// JSON payload of 4 GiB or more, or a vector of 2^32 or more components, is
// refused with InvalidArgument: its length would not fit the encoding.
void encode_value(std::string& out, const Value& v);

// Reads one encoded value at `pos`.
Value decode_value(std::string_view bytes, size_t& pos, const std::string* blobs_dir);

// Steps over one encoded value, checking its framing; the name of every blob
// reference passed is appended to `blob_names` when given.
void skip_value(std::string_view bytes, size_t& pos, std::vector<std::string>* blob_names);

// Whether the encoded value at `pos` equals `v` (same answer as decoding and
// comparing with ==); the cursor ends after the encoded value.
bool encoded_value_eq(std::string_view bytes, size_t& pos, const Value& v,
                      const std::string* blobs_dir);

// The size of the encoded value at `pos` (at most bytes.size()) when it is a
// plain value (tags 0-10) whose bytes are all there; 0 for a blob reference,
// an unknown tag, or a value that runs past the end, which `decode_value`
// and `skip_value` then read (or refuse) themselves. Inline: walkers call it
// for every column they step over.
inline size_t plain_value_size(std::string_view bytes, size_t pos) {
  const size_t avail = bytes.size() - pos;
  if (avail == 0) return 0;
  const char* p = bytes.data() + pos;
  const auto tag = [](Value::Tag t) { return static_cast<uint8_t>(t); };
  uint64_t n;
  switch (static_cast<uint8_t>(p[0])) {
    case tag(Value::Tag::Null):
      n = 1;
      break;
    case tag(Value::Tag::Bool):
      n = 2;
      break;
    case tag(Value::Tag::Int64):
    case tag(Value::Tag::Float64):
    case tag(Value::Tag::Timestamp):
    case tag(Value::Tag::Time):
      n = 9;
      break;
    case tag(Value::Tag::Date):
      n = 5;
      break;
    case tag(Value::Tag::Text):
    case tag(Value::Tag::Blob):
    case tag(Value::Tag::Json):
      if (avail < 5) return 0;
      n = 5 + uint64_t{util::load_le32(p + 1)};
      break;
    case tag(Value::Tag::Vector):
      if (avail < 5) return 0;
      n = 5 + 4 * uint64_t{util::load_le32(p + 1)};
      break;
    default:
      return 0;
  }
  return n <= avail ? static_cast<size_t>(n) : 0;
}

// Reads the payload of a blob reference (its tag already consumed).
blob::BlobRef read_blob_ref(std::string_view bytes, size_t& pos);

// Bounds-checked little-endian readers: "length overflow" when the end
// position would overflow (not for read_u8), "unexpected end of data" when
// the bytes end first.
uint8_t read_u8(std::string_view bytes, size_t& pos);
uint16_t read_u16(std::string_view bytes, size_t& pos);
uint32_t read_u32(std::string_view bytes, size_t& pos);
uint64_t read_u64(std::string_view bytes, size_t& pos);
// A u32 length, then that many bytes.
std::string_view read_len_prefixed(std::string_view bytes, size_t& pos);

}  // namespace vorlakdb::value

#endif  // VORLAKDB_STORAGE_VALUE_CODEC_H_
