#include "index/secondary_build.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "index/secondary_index.h"
#include "storage/paged/external_sort.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/text.h"
#include "value/value.h"

namespace vorlakdb::db {

namespace {

constexpr uint8_t tag_byte(Value::Tag tag) { return static_cast<uint8_t>(tag); }


// Appends the indexed form of the value at `pos` (as `secondary_indexed_value`
// gives it for the decoded value) to `out`; false, appending nothing, for
// Null. Values whose stored bytes are their indexed form are copied as they
// are, after the checks decoding would make; the rest are decoded.
bool append_indexed_value(std::string_view bytes, size_t pos, const std::string* blobs_dir,
                          std::string& out) {
  const size_t size = value::plain_value_size(bytes, pos);
  if (size != 0) {
    const char* p = bytes.data() + pos;
    switch (static_cast<uint8_t>(p[0])) {
      case tag_byte(Value::Tag::Null):
        return false;
      case tag_byte(Value::Tag::Text): {
        const std::string_view text(p + 5, size - 5);
        if (!util::is_utf8(text)) throw Error::corrupt("invalid utf8 in text value");
        out.append(p, size);
        return true;
      }
      case tag_byte(Value::Tag::Bool):
        // Any nonzero byte decodes as true, which encodes as 1.
        out.push_back(p[0]);
        out.push_back(p[1] != 0 ? '\1' : '\0');
        return true;
      case tag_byte(Value::Tag::Float64):
        if (std::bit_cast<double>(util::load_le64(p + 1)) == 0.0) {
          value::encode_value(out, Value::float64(0.0));
          return true;
        }
        out.append(p, size);
        return true;
      case tag_byte(Value::Tag::Int64):
      case tag_byte(Value::Tag::Timestamp):
      case tag_byte(Value::Tag::Time):
      case tag_byte(Value::Tag::Date):
      case tag_byte(Value::Tag::Blob):
        out.append(p, size);
        return true;
      default:
        break;  // Json and Vector are decoded.
    }
  }
  const Value decoded = value::decode_value(bytes, pos, blobs_dir);
  const std::optional<std::string> indexed = secondary_indexed_value(decoded);
  if (!indexed.has_value()) return false;
  out.append(*indexed);
  return true;
}

// Steps over one column name at `pos`: its u16 length and bytes.
inline void skip_name(std::string_view bytes, size_t& pos, std::string_view& name) {
  if (bytes.size() - pos >= 2) {
    const uint16_t len = util::load_le16(bytes.data() + pos);
    if (bytes.size() - pos - 2 >= len) {
      name = bytes.substr(pos + 2, len);
      pos += 2 + size_t{len};
      return;
    }
  }
  name = read_payload_name(bytes, pos);  // throws the walker's own text
}

// Appends the pair key of (the payload's value of `column`, `id`) to `key`,
// which must be empty; false when the payload lacks the column or holds Null
// there. Only the column's value is read: the payload is walked over, not
// decoded.
bool build_pair_key(std::string_view payload, std::string_view column, std::string_view id,
                    const std::string* blobs_dir, std::string& key) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(payload, pos);
  for (uint16_t i = 0; i < count; ++i) {
    std::string_view name;
    skip_name(payload, pos, name);
    if (name.size() != column.size() || std::memcmp(name.data(), column.data(), name.size()) != 0) {
      const size_t size = value::plain_value_size(payload, pos);
      if (size != 0) {
        pos += size;
      } else {
        value::skip_value(payload, pos, nullptr);
      }
      continue;
    }
    key.push_back(0x01);
    key.append(4, '\0');
    if (!append_indexed_value(payload, pos, blobs_dir, key)) return false;
    const size_t width = key.size() - kSecPairPrefixOverhead;
    if (width > std::numeric_limits<uint32_t>::max()) {
      throw Error::invalid_argument("indexed value too large for a secondary index");
    }
    util::store_be32(key.data() + 1, static_cast<uint32_t>(width));
    key.append(id);
    return true;
  }
  return false;
}

}  // namespace

void write_secondary_from_canonical(const std::string& run_path, const std::string& temp_dir,
                                    uint64_t generation, uint64_t budget_bytes,
                                    const std::string& blobs_dir, std::string_view table,
                                    std::string_view column, uint64_t table_epoch,
                                    const PrimaryIdx& primary, const SegmentReaders& segments) {
  ScanInterruptCheck interrupt;
  // Creates the temporary directory; the sort's spill files are removed when
  // the writer finishes or is dropped.
  paged::ExternalPagedWriter writer(run_path, temp_dir, generation, budget_bytes);
  writer.add(kSecondaryRunMarkerKey, kSecondaryRunMarkerValue);

  const std::array<char, kSecPairValueSize> present = secondary_pair_value(generation, kSecPairPresent);
  const std::string_view pair_value(present.data(), present.size());
  std::string key;
  std::string scratch;
  PrimaryTableScan scan(primary, table);
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();

    const VersionEntry& newest = scan.versions().back();
    // Versions at or below the epoch belong to a dropped table of the same
    // name; a deleted record holds no value.
    if (newest.version <= table_epoch || newest.is_tombstone()) continue;
    const std::optional<std::string_view> payload = payload_view(segments, newest, scratch);
    key.clear();
    if (!build_pair_key(*payload, column, scan.id(), &blobs_dir, key)) continue;
    writer.add(key, pair_value);
  }
  writer.finish();
}

}  // namespace vorlakdb::db
