/*
 * Turns manifests into framed JSON bytes and back, and writes them into a database directory so
 * that a crash leaves at least one copy that decodes. Encoding runs encode_body then frame.
 * Decoding runs read_frame, a strict JSON parse, read_manifest and then the version, catalog and
 * mark checks. publish and heal both put "manifest" in place through "manifest.tmp", then
 * finish_after_rename syncs the directory and rewrites "manifest.prev" through
 * refresh_previous_with. load and previous read the two copies back in that order of preference.
 */
#include "storage/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "jsonio/json.h"
#include "jsonio/object_reader.h"
#include "platform/fs.h"
#include "schema/schema_json.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/error.h"

namespace vorlakdb::manifest {

// ---------------------------------------------------------------------------
// Frame

std::string frame(std::string_view magic, std::string_view body) {
  // The length field is four bytes, so a larger body could not be described and is refused before
  // any bytes are built.
  if (body.size() > UINT32_MAX) {
    throw Error::invalid_argument("framed body of " + std::to_string(body.size()) +
                                  " bytes exceeds the 32-bit length field");
  }
  std::string out;
  out.reserve(kFrameHeaderSize + body.size());
  out.append(magic.substr(0, kMagicSize));
  // Header order is magic, CRC, then length, and read_frame reads the CRC and length at offsets 8
  // and 12.
  util::put_le32(out, util::crc32(body));
  util::put_le32(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

FrameStatus read_frame(std::string_view bytes, std::string_view magic, TrailingBytes trailing,
                       std::string_view* body) {
  if (bytes.size() < kFrameHeaderSize || bytes.substr(0, kMagicSize) != magic) {
    return FrameStatus::BadMagic;
  }
  const uint32_t crc = util::load_le32(bytes.data() + 8);
  // The sum is taken in 64 bits so that a length near UINT32_MAX plus 16 cannot wrap. Example: a
  // length of 100 gives end 116, so 120 input bytes pass with Ignore but give TruncatedBody with
  // Refuse.
  const uint64_t end = kFrameHeaderSize + uint64_t{util::load_le32(bytes.data() + 12)};
  if (end > bytes.size() || (trailing == TrailingBytes::Refuse && end != bytes.size())) {
    return FrameStatus::TruncatedBody;
  }
  std::string_view found = bytes.substr(kFrameHeaderSize, end - kFrameHeaderSize);
  // The CRC is checked only once the length is known to fit, and `*body` is written only on Ok.
  if (util::crc32(found) != crc) return FrameStatus::CrcMismatch;
  *body = found;
  return FrameStatus::Ok;
}

// ---------------------------------------------------------------------------
// Encoding and decoding

namespace {

// Keys are always written in the same order, and the map iterates in sorted order, which is what
// makes equal manifests encode to equal bytes.
std::string encode_body(const Manifest& m) {
  std::string body;
  jsonio::Writer w(body, jsonio::Writer::Style::Pretty);
  w.begin_object();
  w.key("format_version");
  w.uint(m.format_version);
  w.key("committed_version");
  w.uint(m.committed_version);
  w.key("segments");
  w.begin_array();
  for (const SegmentMeta& s : m.segments) {
    w.begin_object();
    w.key("id");
    w.uint(s.id);
    w.key("len");
    w.uint(s.len);
    w.end_object();
  }
  w.end_array();
  w.key("wal_id");
  w.uint(m.wal_id);
  w.key("required_wal_id");
  w.uint(m.required_wal_id);
  w.key("identity_high_water");
  w.begin_object();
  for (const auto& [table, mark] : m.identity_high_water) {  // std::map: byte order
    w.key(table);
    w.sint(mark);
  }
  w.end_object();
  // The key is left out when there is no catalog, and read_manifest turns a missing key back into
  // an empty optional.
  if (m.catalog.has_value()) {
    w.key("catalog");
    schema::write_catalog(w, *m.catalog);
  }
  w.end_object();
  return body;
}

uint32_t read_u32(const jsonio::ObjectReader& r, std::string_view key) {
  // The reader refuses values above UINT32_MAX, so the cast cannot truncate.
  return static_cast<uint32_t>(r.uint(key, UINT32_MAX, "u32"));
}

// Accepts a signed integer, or an unsigned one up to INT64_MAX; any other unsigned value is
// Corrupt and any other kind is an invalid type. Negative marks get through here and are refused
// later by decode.
int64_t read_mark(const jsonio::Json& value) {
  constexpr std::string_view kKey = "identity_high_water";
  if (value.kind() == jsonio::Json::Kind::Int) return value.as_int();
  if (value.kind() == jsonio::Json::Kind::UInt) {
    if (value.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(value.as_uint());
    throw Error::corrupt("invalid value: " + jsonio::describe_json_value(value) + ", expected i64 for `" +
                         std::string(kKey) + "`");
  }
  jsonio::throw_invalid_type(value, "i64", kKey);
}

// Reads the members of a parsed manifest body. Throws Corrupt with the bare
// description of the first refusal.
Manifest read_manifest(const jsonio::Json& json) {
  jsonio::ObjectReader r(json, "a manifest object");
  Manifest m;
  m.format_version = read_u32(r, "format_version");
  m.committed_version = r.uint("committed_version");
  for (const jsonio::Json& item : r.array("segments")) {
    jsonio::ObjectReader s(item, "a segment object", "segments");
    m.segments.push_back(SegmentMeta{read_u32(s, "id"), s.uint("len")});
  }
  m.wal_id = read_u32(r, "wal_id");
  // An absent key reads as 0.
  m.required_wal_id = r.find("required_wal_id") != nullptr ? read_u32(r, "required_wal_id") : 0;
  if (const jsonio::Json* marks = r.find("identity_high_water")) {
    if (!marks->is_object()) jsonio::throw_invalid_type(*marks, "a map", "identity_high_water");
    for (const auto& [table, value] : marks->as_object()) {
      // Duplicate names never reach this point, because decode parses with duplicate keys
      // rejected.
      m.identity_high_water.emplace(table, read_mark(value));
    }
  }
  if (const jsonio::Json* catalog = r.find("catalog")) {
    if (!catalog->is_object()) jsonio::throw_invalid_type(*catalog, "a catalog object", "catalog");
    m.catalog = schema::read_catalog(*catalog);
  }
  return m;
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  if (int err = platform::read_file(path, bytes)) throw Error::io(err);
  return bytes;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Any stat failure, not only a missing file, counts as absent.
  return platform::stat_path(path, st) == 0;
}

// Whether `path` holds a manifest that decodes. Moving anything else over
// the second copy would leave no valid manifest until the new one is
// renamed in.
bool holds_valid_manifest(const std::string& path) {
  // Both read failures and decode failures count as not valid.
  try {
    Manifest::decode(read_whole(path));
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Steps of `refresh_previous` with the bytes already encoded.
durable::PublishOutcome refresh_previous_with(const std::string& dir, std::string_view bytes) {
  // Each step failure is stored in post_rename_error and the function returns, so only an `Error`
  // is kept from propagating. A failure at any step leaves the old "manifest.prev" in place.
  const std::string temp = durable::join(dir, kPreviousTemp);
  durable::PublishOutcome outcome;
  try {
    durable::write_synced(temp, bytes);
  } catch (const Error& e) {
    outcome.post_rename_error = durable::as_io(e);
    return outcome;
  }
  if (int err = platform::rename_path(temp, durable::join(dir, kPreviousFile))) {
    outcome.post_rename_error = IoError::from_errno(err);
    return outcome;
  }
  try {
    durable::fsync_dir(dir);
  } catch (const Error& e) {
    outcome.post_rename_error = durable::as_io(e);
  }
  return outcome;
}

// The directory sync after "manifest" was renamed in, then the second copy.
// A failed sync skips the refresh: "manifest.prev" keeps the manifest
// published before.
durable::PublishOutcome finish_after_rename(const std::string& dir, std::string_view bytes) {
  try {
    durable::fsync_dir(dir);
  } catch (const Error& e) {
    // The second copy is not touched when this sync fails.
    return durable::PublishOutcome{durable::as_io(e)};
  }
  return refresh_previous_with(dir, bytes);
}

}  // namespace

std::string Manifest::encode() const { return frame(kMagic, encode_body(*this)); }

Manifest Manifest::decode(std::string_view bytes) {
  std::string_view body;
  // Trailing bytes are ignored here, unlike a reader that passes Refuse.
  switch (read_frame(bytes, kMagic, TrailingBytes::Ignore, &body)) {
    case FrameStatus::Ok:
      break;
    case FrameStatus::BadMagic:
      throw Error::corrupt("manifest: bad magic");
    case FrameStatus::TruncatedBody:
      throw Error::corrupt("manifest: truncated body");
    case FrameStatus::CrcMismatch:
      throw Error::corrupt("manifest: crc mismatch");
  }

  std::string parse_error;
  jsonio::ParseOptions options;
  // Rejecting duplicates stops one body from carrying two conflicting values for the same key.
  options.reject_duplicate_keys = true;
  std::optional<jsonio::Json> json = jsonio::parse(body, &parse_error, options);
  if (!json.has_value()) throw Error::corrupt("manifest: invalid json: " + parse_error);
  Manifest m;
  try {
    m = read_manifest(*json);
  } catch (const Error& e) {
    // The reader's bare text gets the same prefix as parse errors.
    throw Error::corrupt("manifest: invalid json: " + e.text());
  }

  // The version is checked only after the whole body has been read, so a read error is reported
  // first.
  if (m.format_version != kFormatVersion) {
    throw Error::corrupt("unsupported format_version " + std::to_string(m.format_version) + " (expected " +
                         std::to_string(kFormatVersion) + ")");
  }
  if (m.catalog.has_value()) m.catalog->validate();
  for (const auto& [table, mark] : m.identity_high_water) {
    if (mark < 0) throw Error::corrupt("manifest contains a negative identity high-water mark");
  }
  return m;
}

// ---------------------------------------------------------------------------
// Publication

durable::PublishOutcome Manifest::publish(const std::string& dir) const {
  // Encoding happens before any file is touched, so an encoding failure leaves the directory as it
  // was.
  const std::string bytes = encode();
  const std::string current = durable::join(dir, kManifestFile);
  const std::string previous = durable::join(dir, kPreviousFile);
  const std::string temp = durable::join(dir, kManifestTemp);

  // 1. The new manifest, complete and synced, under its temporary name.
  durable::write_synced(temp, bytes);

  // 2. The current manifest becomes the second copy. A damaged one is left
  //    where it is for step 3 to replace, so that the valid second copy
  //    survives a crash in between.
  if (path_exists(current) && holds_valid_manifest(current)) {
    // If this rename fails, "manifest.tmp" is left behind and "manifest" keeps its old contents.
    if (int err = platform::rename_path(current, previous)) throw Error::io(err);
  }

  // 3. The new manifest goes in. On failure put the second copy back where
  //    loading looks first; both outcomes of the repair are ignored.
  if (int err = platform::rename_path(temp, current)) {
    if (path_exists(previous) && platform::rename_path(previous, current) == 0) {
      try {
        durable::fsync_dir(dir);
      } catch (const Error&) {
      }
    }
    // The caller sees the error from the failed rename, whether or not the repair worked.
    throw Error::io(err);
  }

  // 4, 5. Directory sync, then the second copy.
  return finish_after_rename(dir, bytes);
}

durable::PublishOutcome Manifest::refresh_previous(const std::string& dir) const {
  return refresh_previous_with(dir, encode());
}

durable::PublishOutcome Manifest::heal(const std::string& dir) const {
  const std::string bytes = encode();
  const std::string current = durable::join(dir, kManifestFile);
  const std::string temp = durable::join(dir, kManifestTemp);

  // Removing the unusable file first means the rename below only ever moves onto a free name.
  int err = platform::unlink_path(current);
  if (err != 0 && err != ENOENT) throw Error::io(err);
  durable::write_synced(temp, bytes);
  // `err` is reused to hold the rename result.
  if ((err = platform::rename_path(temp, current)) != 0) throw Error::io(err);
  return finish_after_rename(dir, bytes);
}

// ---------------------------------------------------------------------------
// Loading

LoadedManifest Manifest::load(const std::string& dir) {
  // Keeps the primary copy's failure, because that is the only one the final error reports.
  std::optional<Error> first;
  try {
    // A success here is marked as not coming from the second copy.
    return LoadedManifest{decode(read_whole(durable::join(dir, kManifestFile))), false};
  } catch (const Error& e) {
    first = e;
  }
  try {
    return LoadedManifest{decode(read_whole(durable::join(dir, kPreviousFile))), true};
  } catch (const Error&) {
    // Only the first copy's failure is reported.
  }
  // `first` is always set here, since this line is reached only after the first attempt threw.
  throw Error::corrupt("no valid manifest (primary: " + first->display() + ")");
}

std::optional<Manifest> Manifest::previous(const std::string& dir) {
  try {
    // Any `Error`, whether a missing file, a read failure or a decode failure, gives nullopt.
    return decode(read_whole(durable::join(dir, kPreviousFile)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace vorlakdb::manifest
