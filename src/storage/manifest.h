// The manifest: the root of a database's durable state.
//
// It names the live segment files, the commit version up to which they hold
// every committed change, the WAL files recovery replays, the identity
// high-water marks at that point and the catalog. It is kept twice in the
// database directory, as "manifest" and as its second copy "manifest.prev",
// each a pretty-printed JSON body inside a 16-byte frame:
//
//   magic (8 bytes) | CRC-32 of the body (u32 LE) | body length (u32 LE) | body
//
// The same frame, with other magics, holds the run manifests
// (run_manifest.h); `frame` and `read_frame` serve both.
//
// Publication contract: at every moment of a crash at least one of the two
// files holds a complete, valid manifest, and `Manifest::load` falls back to
// "manifest.prev" when "manifest" is unusable. Publications go through the
// fixed temporary names "manifest.tmp" and "manifest.prev.tmp"; the callers
// serialise them (the commit lock of an open database).
//
// WAL ids: `wal_id` is the first WAL file recovery replays (the commits above
// `committed_version` start there); `required_wal_id` is the last file the
// chain must reach.
//
// Syncs: file and directory syncs follow the full-sync rule of
// `durable::sync_all` (`durable::write_synced`, `durable::fsync_dir`).
#ifndef VORLAKDB_STORAGE_MANIFEST_H_
#define VORLAKDB_STORAGE_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"
#include "util/durable.h"

namespace vorlakdb::manifest {

// ---------------------------------------------------------------------------
// The 16-byte frame.

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kMagicSize = 8;

// The framed bytes: `magic` (exactly 8 bytes), the CRC-32 of `body`, its
// length, the body. Throws InvalidArgument when the body does not fit the
// 32-bit length field.
std::string frame(std::string_view magic, std::string_view body);

enum class FrameStatus {
  Ok,
  BadMagic,       // fewer than 16 bytes, or another magic
  TruncatedBody,  // the body length points past the end (or, when trailing
                  // bytes are refused, the file does not end with the body)
  CrcMismatch,
};

// What a reader does with bytes after the body.
enum class TrailingBytes { Ignore, Refuse };

// Checks a frame in the order magic, length, CRC. On `Ok`, `*body` views the
// body inside `bytes`.
FrameStatus read_frame(std::string_view bytes, std::string_view magic, TrailingBytes trailing,
                       std::string_view* body);

// ---------------------------------------------------------------------------
// The manifest.

inline constexpr std::string_view kMagic = "VRLKMANI";
inline constexpr uint32_t kFormatVersion = 2;

inline constexpr std::string_view kManifestFile = "manifest";
inline constexpr std::string_view kPreviousFile = "manifest.prev";
inline constexpr std::string_view kManifestTemp = "manifest.tmp";
inline constexpr std::string_view kPreviousTemp = "manifest.prev.tmp";

// One live segment file: its id and its length in bytes.
struct SegmentMeta {
  uint32_t id = 0;
  uint64_t len = 0;

  bool operator==(const SegmentMeta&) const = default;
};

struct LoadedManifest;

// A decoded manifest. A plain value.
struct Manifest {
  uint32_t format_version = kFormatVersion;
  uint64_t committed_version = 0;
  // In the order the writer keeps them.
  std::vector<SegmentMeta> segments;
  // First WAL file to replay, and the last one the chain must reach.
  uint32_t wal_id = 0;
  uint32_t required_wal_id = 0;
  // Per table with an identity column; never negative in a valid manifest.
  // Written in ascending byte order of the names.
  std::map<std::string, int64_t> identity_high_water;
  // Absent in a legacy manifest.
  std::optional<schema::Catalog> catalog;

  // The framed bytes. Equal manifests encode to equal bytes.
  std::string encode() const;

  // Decodes framed bytes; bytes after the body are ignored. Throws Corrupt:
  // "manifest: bad magic", "manifest: truncated body", "manifest: crc
  // mismatch", "manifest: invalid json: <reader's text>", "unsupported
  // format_version N (expected 2)", the catalog's validation error, or
  // "manifest contains a negative identity high-water mark".
  static Manifest decode(std::string_view bytes);

  // Publishes this manifest in `dir`: writes "manifest.tmp", moves a valid
  // "manifest" to "manifest.prev", renames "manifest.tmp" to "manifest",
  // syncs the directory and refreshes "manifest.prev". Throws Io when the
  // new manifest is not in place ("manifest" is then untouched, or restored
  // from "manifest.prev"). A failure after the rename is carried by the
  // outcome; the directory sync failing leaves "manifest.prev" at the
  // previous manifest.
  durable::PublishOutcome publish(const std::string& dir) const;

  // Rewrites "manifest.prev" from this manifest through "manifest.prev.tmp"
  // and syncs the directory. Never throws an `Error`: a failure is carried
  // by the outcome.
  durable::PublishOutcome refresh_previous(const std::string& dir) const;

  // Rewrites both copies after "manifest" was found unusable: removes
  // "manifest" (a missing file is fine), writes it anew through
  // "manifest.tmp", syncs the directory, then refreshes the second copy.
  // Throws Io before the rename; later failures are carried by the outcome.
  durable::PublishOutcome heal(const std::string& dir) const;

  // Decodes "manifest", or "manifest.prev" when that fails. Throws Corrupt
  // "no valid manifest (primary: <display text of the first failure>)" when
  // both fail.
  static LoadedManifest load(const std::string& dir);

  // The manifest in "manifest.prev"; nothing when it is missing, unreadable
  // or damaged.
  static std::optional<Manifest> previous(const std::string& dir);

  bool operator==(const Manifest&) const = default;
};

struct LoadedManifest {
  Manifest manifest;
  // True when it came from "manifest.prev".
  bool from_previous = false;
};

}  // namespace vorlakdb::manifest

#endif  // VORLAKDB_STORAGE_MANIFEST_H_
