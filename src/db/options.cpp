/*
 * Turns the option text of the C open into `DbOptions` and checks them. `parse_open_options`
 * returns the defaults for null or blank text and rejects text that is not UTF-8 or is not valid
 * JSON. A JSON value other than an object counts as an object with no keys. The helpers then read
 * the durability, two flags and the memory object: an absent key keeps its default, and a value of
 * the wrong type throws InvalidArgument. `validate` checks the auto-compaction settings and then
 * the memory settings.
 */
#include "db/options.h"

#include <cstring>
#include <string>

#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

// Whether `cp` has the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether the text, already known to be UTF-8, holds only white space.
bool is_blank(std::string_view text) {
  // Each step decodes one code point from its lead byte. The continuation bytes are not checked,
  // because the caller already proved the text is UTF-8. For example, E3 80 80 gives len 3 and cp
  // 0x03, then (0x03<<6|0)<<6|0 = 0x3000, which is white space.
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    uint32_t cp = lead;
    if (lead >= 0xF0) {
      len = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    }
    for (size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

// A JSON integer in [0, 2^64). The reader keeps such numbers as unsigned
// integers only when they are written without fraction or exponent.
std::optional<uint64_t> as_count(const jsonio::Json& value) {
  // Any value not stored as UInt, such as a string or a number with a fraction, gives nullopt, and
  // each caller throws its own message.
  if (value.kind() != jsonio::Json::Kind::UInt) return std::nullopt;
  return value.as_uint();
}

uint64_t size_or(const jsonio::Json& memory, std::string_view key, uint64_t absent) {
  return optional_usize(memory, key).value_or(absent);
}

Durability read_durability(const jsonio::Json& root) {
  const jsonio::Json* value = root.find("durability");
  // A missing durability, or one that is not a string, falls back to Safe. Only a string that is
  // not one of the three names is an error.
  if (value == nullptr || !value->is_string()) return Durability::Safe;
  const std::string& text = value->as_string();
  if (text == "safe") return Durability::Safe;
  if (text == "balanced") return Durability::Balanced;
  if (text == "fast") return Durability::Fast;
  throw Error::invalid_argument("unknown durability '" + text + "'");
}

bool read_flag(const jsonio::Json& root, std::string_view key) {
  const jsonio::Json* value = root.find(key);
  // Anything but JSON true reads as false, including the string "true".
  return value != nullptr && value->is_bool() && value->as_bool();
}

MemoryOptions read_memory(const jsonio::Json& root) {
  MemoryOptions out;
  const jsonio::Json* memory = root.find("memory");
  // An absent "memory" key keeps every default. An explicit null is not an object, so it throws
  // below.
  if (memory == nullptr) return out;
  if (!memory->is_object()) throw Error::invalid_argument("memory options must be an object");

  out.total_memory_bytes = size_or(*memory, "total_memory_bytes", out.total_memory_bytes);
  out.query_pool_bytes = size_or(*memory, "query_pool_bytes", out.query_pool_bytes);
  out.query_working_bytes = size_or(*memory, "query_working_bytes", out.query_working_bytes);
  // The timeout gets its own check because `size_or` would report it with the "memory.<key> must
  // be an integer" message.
  if (const jsonio::Json* timeout = memory->find("query_admission_timeout_ms")) {
    const std::optional<uint64_t> ms = as_count(*timeout);
    if (!ms.has_value()) {
      throw Error::invalid_argument("query_admission_timeout_ms must be an unsigned integer");
    }
    out.query_admission_timeout_ms = *ms;
  }
  out.index_delta_pool_bytes =
      size_or(*memory, "index_delta_pool_bytes", out.index_delta_pool_bytes);
  out.maintenance_pool_bytes =
      size_or(*memory, "maintenance_pool_bytes", out.maintenance_pool_bytes);
  out.reserved_memory_bytes = size_or(*memory, "reserved_memory_bytes", out.reserved_memory_bytes);
  out.scan_batch_rows = size_or(*memory, "scan_batch_rows", out.scan_batch_rows);
  if (const jsonio::Json* dir = memory->find("spill_directory")) {
    if (dir->is_string()) {
      out.spill_directory = dir->as_string();
    } else if (!dir->is_null()) {
      throw Error::invalid_argument("memory.spill_directory must be a string or null");
    }
  }
  return out;
}

}  // namespace

std::string_view durability_text(Durability durability) {
  switch (durability) {
    case Durability::Safe: return "safe";
    case Durability::Balanced: return "balanced";
    case Durability::Fast: return "fast";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "unknown";
}

std::optional<uint64_t> optional_usize(const jsonio::Json& memory, std::string_view key) {
  const jsonio::Json* value = memory.find(key);
  if (value == nullptr) return std::nullopt;
  std::optional<uint64_t> count = as_count(*value);
  // For example, "scan_batch_rows": 2.5 throws "memory.scan_batch_rows must be an integer".
  if (!count.has_value()) {
    std::string text = "memory.";
    text += key;
    text += " must be an integer";
    throw Error::invalid_argument(std::move(text));
  }
  return count;
}

DbOptions parse_open_options(const char* options) {
  DbOptions out;
  if (options == nullptr) return out;
  const std::string_view text(options, std::strlen(options));
  if (!util::is_utf8(text)) throw Error::invalid_argument("invalid utf8");
  // This must come after the UTF-8 check, since `is_blank` decodes bytes without validating them.
  if (is_blank(text)) return out;

  std::string reason;
  std::optional<jsonio::Json> root = jsonio::parse(text, &reason);
  if (!root.has_value()) throw Error::invalid_argument("options: " + reason);
  // Any other JSON value reads as an object without keys.
  if (!root->is_object()) return out;

  out.durability = read_durability(*root);
  out.read_only = read_flag(*root, "read_only");
  out.full_fsync = read_flag(*root, "full_fsync");
  out.memory = read_memory(*root);
  return out;
}

void AutoCompactionOptions::validate() const {
  // The ratio is checked even when compaction is disabled. The other bounds apply only when it is
  // enabled.
  if (min_reclaim_ratio_percent > 100) {
    throw Error::invalid_argument(
        "auto_compaction.min_reclaim_ratio_percent must be between 0 and 100");
  }
  if (!enabled) return;
  if (min_obsolete_operations == 0) {
    throw Error::invalid_argument("auto_compaction.min_obsolete_operations must be positive");
  }
  if (force_reclaim_bytes == 0) {
    throw Error::invalid_argument("auto_compaction.force_reclaim_bytes must be positive");
  }
  if (max_segments < 2) {
    throw Error::invalid_argument("auto_compaction.max_segments must be at least 2");
  }
}

void DbOptions::validate() const {
  // The auto-compaction errors are raised before any memory error, so that is the one the caller
  // sees when both are wrong.
  auto_compaction.validate();
  memory.validate();
}

}  // namespace vorlakdb::db
