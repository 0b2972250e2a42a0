/*
 * Writes each Value as one tag byte followed by a fixed-width little-endian field or a u32 length
 * and bytes, and reads that form back. Decoding, skipping and in-place comparison all move a
 * caller-owned cursor `pos` through the same readers, which throw Corrupt on malformed or short
 * input. Encoding appends to the caller's string and throws InvalidArgument when a length or count
 * does not fit in 32 bits. A blob reference (kBlobRefTag) is turned into blob content only when a
 * blobs directory is supplied.
 */
#include "storage/value_codec.h"

#include <bit>
#include <cstring>

#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::value {

namespace {

using Tag = Value::Tag;

constexpr uint8_t tag_byte(Tag t) { return static_cast<uint8_t>(t); }

[[noreturn]] void fail(const char* message) { throw Error::corrupt(message); }

// Checks that `n` bytes are present at `pos` and returns a pointer to them.
inline const char* take(std::string_view bytes, size_t& pos, size_t n) {
  // `end < pos` catches `pos + n` wrapping around size_t: pos = SIZE_MAX - 1 and n = 4 give end =
  // 2.
  const size_t end = pos + n;
  if (end < pos) fail("length overflow");
  if (end > bytes.size()) fail("unexpected end of data");
  const char* p = bytes.data() + pos;
  // The cursor moves only after both checks pass, so a throwing read leaves `pos` where it was.
  pos = end;
  return p;
}

// The readers below, inlined into the decoders of this file.
inline uint8_t get_u8(std::string_view bytes, size_t& pos) {
  if (pos >= bytes.size()) fail("unexpected end of data");
  return static_cast<uint8_t>(bytes[pos++]);
}
inline uint16_t get_u16(std::string_view bytes, size_t& pos) {
  return util::load_le16(take(bytes, pos, 2));
}
inline uint32_t get_u32(std::string_view bytes, size_t& pos) {
  return util::load_le32(take(bytes, pos, 4));
}
inline uint64_t get_u64(std::string_view bytes, size_t& pos) {
  return util::load_le64(take(bytes, pos, 8));
}
inline std::string_view get_len_prefixed(std::string_view bytes, size_t& pos) {
  const uint32_t len = get_u32(bytes, pos);
  // The view points into `bytes` and is not a copy, so it is valid only as long as the input
  // buffer.
  return std::string_view(take(bytes, pos, len), len);
}

// A u32 count of 4-byte components, then the components; returns the count
// and leaves `*data` at the first component.
uint32_t read_vector_frame(std::string_view bytes, size_t& pos, const char** data) {
  const uint32_t count = get_u32(bytes, pos);
  // The product is taken in 64 bits, so a count of 0x40000000 needs 2^32 bytes instead of wrapping
  // to 0 where size_t is 32 bits. Checking `pos > bytes.size()` first keeps the subtraction below
  // from wrapping.
  const uint64_t need = uint64_t{count} * 4;
  if (pos > bytes.size() || bytes.size() - pos < need) fail("truncated vector value");
  *data = bytes.data() + pos;
  pos += need;
  return count;
}

// Payloads of tags 4, 5, 7 and 8 carry a 32-bit length or count; a larger
// value is refused rather than written with a wrapped length.
void check_u32_length(size_t n, const char* what, const char* unit) {
  if (n > UINT32_MAX) {
    throw Error::invalid_argument(std::string(what) + " of " + std::to_string(n) + " " + unit +
                                  " exceeds the 32-bit limit of the value encoding");
  }
}

void put_len_prefixed(std::string& out, uint8_t tag, std::string_view payload, const char* what) {
  check_u32_length(payload.size(), what, "bytes");
  const size_t old = out.size();
  // One resize covers the tag, the 4-byte length and the payload, so the bytes are written in
  // place without further appends.
  out.resize(old + 5 + payload.size());
  char* p = out.data() + old;
  p[0] = static_cast<char>(tag);
  util::store_le32(p + 1, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
}

void put_fixed64(std::string& out, uint8_t tag, uint64_t bits) {
  // Nine bytes: the tag and a u64 field.
  char buf[9];
  buf[0] = static_cast<char>(tag);
  util::store_le64(buf + 1, bits);
  out.append(buf, 9);
}

std::string_view read_blob_ref_name(std::string_view bytes, size_t& pos) {
  const uint16_t len = get_u16(bytes, pos);
  // The name length is a u16, unlike the u32 lengths of the other variants. Errors here carry the
  // "blobref:" prefix.
  const size_t end = pos + len;
  if (end < pos) fail("blobref: length overflow");
  if (end > bytes.size()) fail("blobref: unexpected end");
  std::string_view name = bytes.substr(pos, len);
  pos = end;
  // The cursor has already moved past the name when the UTF-8 and name checks throw.
  if (!util::is_utf8(name)) fail("blobref: invalid utf8");
  if (!blob::valid_blob_name(name)) fail("blobref: invalid name");
  return name;
}

[[noreturn]] void fail_unknown_tag(uint8_t tag) {
  throw Error::corrupt("unknown value tag " + std::to_string(tag));
}

}  // namespace

uint8_t read_u8(std::string_view bytes, size_t& pos) { return get_u8(bytes, pos); }

uint16_t read_u16(std::string_view bytes, size_t& pos) { return get_u16(bytes, pos); }

uint32_t read_u32(std::string_view bytes, size_t& pos) { return get_u32(bytes, pos); }

uint64_t read_u64(std::string_view bytes, size_t& pos) { return get_u64(bytes, pos); }

std::string_view read_len_prefixed(std::string_view bytes, size_t& pos) {
  return get_len_prefixed(bytes, pos);
}

// Appends to `out` without clearing it, so several values can be written one after another into
// the same buffer.
void encode_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    case Tag::Null:
      util::put_u8(out, tag_byte(Tag::Null));
      return;
    case Tag::Bool: {
      // A bool is stored as the single byte 1 or 0.
      const char buf[2] = {static_cast<char>(tag_byte(Tag::Bool)), v.as_bool() ? '\1' : '\0'};
      out.append(buf, 2);
      return;
    }
    case Tag::Int64:
      put_fixed64(out, tag_byte(Tag::Int64), static_cast<uint64_t>(v.as_int64()));
      return;
    case Tag::Float64:
      // bit_cast keeps the exact bits, so -0.0 and NaN payloads survive a round trip.
      put_fixed64(out, tag_byte(Tag::Float64), std::bit_cast<uint64_t>(v.as_float64()));
      return;
    case Tag::Text:
      put_len_prefixed(out, tag_byte(Tag::Text), v.as_text(), "text value");
      return;
    case Tag::Blob:
      put_len_prefixed(out, tag_byte(Tag::Blob), v.as_blob(), "blob value");
      return;
    case Tag::Timestamp:
      put_fixed64(out, tag_byte(Tag::Timestamp), static_cast<uint64_t>(v.as_timestamp()));
      return;
    case Tag::Json: {
      // The compact text is written in place and its length patched in.
      const size_t start = out.size();
      // Five placeholder bytes hold the tag and a length that can only be known after the JSON
      // text has been written.
      out.append(5, '\0');
      out[start] = static_cast<char>(tag_byte(Tag::Json));
      jsonio::write_compact(out, v.as_json());
      const size_t len = out.size() - start - 5;
      if (len > UINT32_MAX) {
        // The partial value is removed before check_u32_length throws, so `out` is left as it was
        // before the call.
        out.resize(start);
        check_u32_length(len, "json value", "bytes");
      }
      util::store_le32(out.data() + start + 1, static_cast<uint32_t>(len));
      return;
    }
    case Tag::Vector: {
      const auto& vec = v.as_vector();
      check_u32_length(vec.size(), "vector value", "components");
      const size_t n = vec.size() * sizeof(float);
      const size_t old = out.size();
      out.resize(old + 5 + n);
      char* p = out.data() + old;
      p[0] = static_cast<char>(tag_byte(Tag::Vector));
      // The stored field counts components, not bytes: three floats are written as 3 followed by
      // 12 bytes.
      util::store_le32(p + 1, static_cast<uint32_t>(vec.size()));
      // Little-endian host: the in-memory floats are the stored bits.
      if (n != 0) std::memcpy(p + 5, vec.data(), n);
      return;
    }
    case Tag::Date: {
      char buf[5];
      buf[0] = static_cast<char>(tag_byte(Tag::Date));
      // The int32 date is stored as its two's-complement u32 bits; decode_value casts them back.
      util::store_le32(buf + 1, static_cast<uint32_t>(v.as_date()));
      out.append(buf, 5);
      return;
    }
    case Tag::Time:
      put_fixed64(out, tag_byte(Tag::Time), static_cast<uint64_t>(v.as_time()));
      return;
  }
}

Value decode_value(std::string_view bytes, size_t& pos, const std::string* blobs_dir) {
  const uint8_t tag = get_u8(bytes, pos);
  switch (tag) {
    case tag_byte(Tag::Null):
      return Value::null();
    case tag_byte(Tag::Bool):
      // Any nonzero byte decodes as true, so a stored 2 reads as true and is written back as 1.
      return Value::boolean(get_u8(bytes, pos) != 0);
    case tag_byte(Tag::Int64):
      return Value::int64(static_cast<int64_t>(get_u64(bytes, pos)));
    case tag_byte(Tag::Float64):
      return Value::float64(std::bit_cast<double>(get_u64(bytes, pos)));
    case tag_byte(Tag::Text): {
      std::string_view s = get_len_prefixed(bytes, pos);
      if (!util::is_utf8(s)) fail("invalid utf8 in text value");
      return Value::text(std::string(s));
    }
    case tag_byte(Tag::Blob):
      // Blob bytes are not checked, unlike text, which must be valid UTF-8.
      return Value::blob(std::string(get_len_prefixed(bytes, pos)));
    case tag_byte(Tag::Timestamp):
      return Value::timestamp(static_cast<int64_t>(get_u64(bytes, pos)));
    case tag_byte(Tag::Json): {
      std::string_view text = get_len_prefixed(bytes, pos);
      std::string reader_error;
      // The reader's message is discarded; every parse failure reports the same text, "invalid
      // json value".
      std::optional<jsonio::Json> tree = jsonio::parse(text, &reader_error);
      if (!tree) fail("invalid json value");
      return Value::json(std::move(*tree));
    }
    case tag_byte(Tag::Vector): {
      const char* data = nullptr;
      const uint32_t count = read_vector_frame(bytes, pos, &data);
      std::vector<float> vec(count);
      // The components are copied raw, the same little-endian assumption the encoder makes.
      if (count != 0) std::memcpy(vec.data(), data, size_t{count} * sizeof(float));
      return Value::vector(std::move(vec));
    }
    case tag_byte(Tag::Date):
      return Value::date(static_cast<int32_t>(get_u32(bytes, pos)));
    case tag_byte(Tag::Time):
      return Value::time(static_cast<int64_t>(get_u64(bytes, pos)));
    case kBlobRefTag: {
      // The reference is read in full before the directory is checked, so a malformed reference is
      // reported first.
      blob::BlobRef ref = read_blob_ref(bytes, pos);
      if (blobs_dir == nullptr) fail("blob reference in a context without a blobs directory");
      // A blob reference decodes to an ordinary Blob value holding the file's contents.
      return Value::blob(blob::read_blob_file(*blobs_dir, ref));
    }
    default:
      fail_unknown_tag(tag);
  }
}

// Moves past one value without building it. Text and JSON bytes are not validated, so a skip can
// succeed where decode_value would throw. Blob reference names are collected when `blob_names` is
// given.
void skip_value(std::string_view bytes, size_t& pos, std::vector<std::string>* blob_names) {
  const uint8_t tag = get_u8(bytes, pos);
  switch (tag) {
    case tag_byte(Tag::Null):
      return;
    case tag_byte(Tag::Bool):
      get_u8(bytes, pos);
      return;
    case tag_byte(Tag::Int64):
    case tag_byte(Tag::Float64):
    case tag_byte(Tag::Timestamp):
    case tag_byte(Tag::Time):
      take(bytes, pos, 8);
      return;
    case tag_byte(Tag::Date):
      take(bytes, pos, 4);
      return;
    case tag_byte(Tag::Text):
    case tag_byte(Tag::Blob):
    case tag_byte(Tag::Json):
      get_len_prefixed(bytes, pos);
      return;
    case tag_byte(Tag::Vector): {
      const char* data = nullptr;
      read_vector_frame(bytes, pos, &data);
      return;
    }
    case kBlobRefTag: {
      std::string_view name = read_blob_ref_name(bytes, pos);
      // The length and then the CRC, in the same order read_blob_ref reads them.
      get_u64(bytes, pos);
      get_u32(bytes, pos);
      if (blob_names != nullptr) blob_names->emplace_back(name);
      return;
    }
    default:
      fail_unknown_tag(tag);
  }
}

bool encoded_value_eq(std::string_view bytes, size_t& pos, const Value& v,
                      const std::string* blobs_dir) {
  // Saved so that the fallback at the end can decode again from the tag byte.
  const size_t start = pos;
  const uint8_t tag = get_u8(bytes, pos);
  // A blob reference has its own tag, distinct from Blob, so it always takes the decoding
  // fallback.
  if (tag == tag_byte(v.tag())) {
    switch (v.tag()) {
      case Tag::Null:
        return true;
      case Tag::Bool:
        // Compares truth values, so a stored 2 equals true, just as decoding it would give.
        return (get_u8(bytes, pos) != 0) == v.as_bool();
      case Tag::Int64:
        return get_u64(bytes, pos) == static_cast<uint64_t>(v.as_int64());
      case Tag::Timestamp:
        return get_u64(bytes, pos) == static_cast<uint64_t>(v.as_timestamp());
      case Tag::Time:
        return get_u64(bytes, pos) == static_cast<uint64_t>(v.as_time());
      case Tag::Date:
        return get_u32(bytes, pos) == static_cast<uint32_t>(v.as_date());
      case Tag::Float64:
        // Compared as doubles: a stored NaN never matches, and 0.0 matches -0.0.
        return std::bit_cast<double>(get_u64(bytes, pos)) == v.as_float64();
      case Tag::Text: {
        std::string_view s = get_len_prefixed(bytes, pos);
        // Text equal to the probe's (valid) text is valid itself; any other
        // is checked, as decoding it would check it.
        const bool equal = s == v.as_text();
        if (!equal && !util::is_utf8(s)) fail("invalid utf8 in text value");
        return equal;
      }
      case Tag::Blob:
        return get_len_prefixed(bytes, pos) == v.as_blob();
      case Tag::Vector: {
        const char* data = nullptr;
        const uint32_t count = read_vector_frame(bytes, pos, &data);
        const auto& vec = v.as_vector();
        // On a count mismatch the cursor is still left after the whole vector.
        if (count != vec.size()) return false;
        for (uint32_t i = 0; i < count; ++i) {
          const float stored = std::bit_cast<float>(util::load_le32(data + size_t{i} * 4));
          // Written as `!(==)` so that a NaN component counts as unequal.
          if (!(stored == vec[i])) return false;
        }
        return true;
      }
      case Tag::Json:
        // JSON is never compared as bytes; it takes the decode path below.
        break;
    }
  }
  // JSON, blob references, other variants and unknown tags: decode and compare.
  pos = start;
  // Equality here is Value's operator==. A blob reference needs `blobs_dir`; without one,
  // decode_value throws Corrupt.
  return decode_value(bytes, pos, blobs_dir) == v;
}

// Fields are read in stored order: the u16-length name, the u64 length, then the u32 CRC.
blob::BlobRef read_blob_ref(std::string_view bytes, size_t& pos) {
  blob::BlobRef ref;
  ref.name = std::string(read_blob_ref_name(bytes, pos));
  ref.length = get_u64(bytes, pos);
  ref.crc = get_u32(bytes, pos);
  return ref;
}

}  // namespace vorlakdb::value
