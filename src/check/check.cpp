// The physical phases of the check and the hand-off to the logical check.
#include "check/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "check/logical.h"
#include "db/directory.h"
#include "index/payload.h"
#include "platform/fs.h"
#include "schema/ddl.h"
#include "schema/schema.h"
#include "storage/blob.h"
#include "storage/manifest.h"
#include "storage/segment.h"
#include "storage/value_codec.h"
#include "storage/wal.h"
#include "util/error.h"

namespace vorlakdb::check {
namespace {

// Turns an errno value into the display text of an IoError, for use inside a report line.
std::string os_text(int err) { return IoError::from_errno(err).text(); }

// Joins with exactly one '/' and no normalisation: join("db", "blobs") gives "db/blobs", while a
// `dir` ending in '/' would give a doubled separator.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  out.push_back('/');
  out.append(name);
  return out;
}

using logical::lossy_utf8;

// The number of a directory entry "<digits>.<suffix>": ASCII digits with an
// optional leading "+", leading zeros allowed, no overflow of u32.
std::optional<uint32_t> numbered_file(std::string_view name, std::string_view suffix) {
  // The name must have something before the suffix: "7.seg" passes, ".seg" fails here, and "+.seg"
  // fails below once the plus is removed.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  // Accumulates in 64 bits so the test after each digit stops before wrapping: "4294967295.seg"
  // gives UINT32_MAX, "4294967296.seg" is rejected, and "007.seg" gives 7.
  uint64_t n = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Appends every blob reference of a put's payload to `refs`, in payload
// order. Throws the Corrupt error of a payload that cannot be walked.
void payload_blob_refs(std::string_view payload, std::vector<blob::BlobRef>& refs) {
  // Walks the payload as a u16 field count followed, per field, by a name and then either a
  // blob-ref tag with its reference or an encoded value to skip; each read advances `pos`.
  size_t pos = 0;
  const uint16_t count = value::read_u16(payload, pos);
  for (uint16_t i = 0; i < count; ++i) {
    db::read_payload_name(payload, pos);
    // The bounds test comes before the tag is peeked; a position at the end goes to skip_value
    // instead of being read here.
    if (pos < payload.size() && static_cast<uint8_t>(payload[pos]) == value::kBlobRefTag) {
      ++pos;
      refs.push_back(value::read_blob_ref(payload, pos));
    } else {
      value::skip_value(payload, pos, nullptr);
    }
  }
}

// One instance per check() call. run() drives the phases, and the members carry state between
// them: select_manifest sets manifest_, which every later phase reads; check_segment fills
// listed_segments_ for scan_orphan_segments; check_wal fills wal_ids_ for the logical check.
class PhysicalCheck {
 public:
  PhysicalCheck(std::string path, CheckReport& report)
      : path_(std::move(path)), blobs_dir_(join(path_, "blobs")), report_(report) {}

  void run();

 private:
  // Lines are appended in call order, with no deduplication.
  void error(std::string line) { report_.errors.push_back(std::move(line)); }
  void warning(std::string line) { report_.warnings.push_back(std::move(line)); }

  bool select_manifest();
  void check_segments();
  void check_segment(const manifest::SegmentMeta& meta);
  void scan_orphan_segments();
  // False when the chain is invalid and the check ends.
  bool check_wal();
  void scan_obsolete_wal();

  std::string path_;
  std::string blobs_dir_;
  CheckReport& report_;
  manifest::Manifest manifest_;
  // The probe's error is kept rather than reported at once, because whether it is an error or a
  // warning depends on the manifest chosen later.
  std::optional<Error> catalog_probe_;
  std::unordered_set<uint32_t> listed_segments_;
  std::vector<uint32_t> wal_ids_;
};

// Each early return skips every later phase; the lines already added stay in the report.
void PhysicalCheck::run() {
  // 1. The marker; any failure of the query counts as absence.
  struct stat st;
  // Only the return code is used; `st` itself is never read.
  if (platform::stat_path(join(path_, db::kMarkerFile), st) != 0) {
    error("missing " + std::string(db::kMarkerFile) + " marker: not a vorlakdb database");
    return;
  }

  // 2. The shared lock, held until the check returns.
  const db::FileLock lock = db::acquire_lock(path_, /*read_only=*/true);

  // 3. The catalog mirror probe: only its outcome is kept.
  try {
    // The loaded catalog is discarded; only whether the load throws matters here.
    schema::Catalog::load(join(path_, "catalog.json"));
  } catch (const Error& e) {
    catalog_probe_ = e;
  }

  // 4. A schema change interrupted half-way.
  try {
    // An empty optional adds nothing, and only a throwing load is an error.
    if (std::optional<ddl::DdlIntent> intent = ddl::DdlIntent::load(path_)) {
      warning("schema change interrupted, completed on next read-write open: " + intent->describe());
    }
  } catch (const Error& e) {
    error("ddl.json: " + e.display());
  }

  // 5. The manifest in use.
  if (!select_manifest()) return;

  // 6. Which catalog is authoritative.
  if (catalog_probe_) {
    // With a catalog embedded in the manifest, a bad mirror only warns; without one, no catalog is
    // usable, which is an error and blocks the logical check.
    if (manifest_.catalog) {
      warning("catalog.json mirror is unreadable (" + catalog_probe_->display() +
              "); embedded manifest catalog remains authoritative");
    } else {
      error("catalog: " + catalog_probe_->display());
    }
  }

  // 7. Segments and the blobs their puts reference.
  check_segments();
  // Must follow check_segments, which fills listed_segments_.
  scan_orphan_segments();

  // 8. The WAL.
  if (!check_wal()) return;
  // Reached only when the chain validated, so the manifest's WAL ids are sound for the comparison.
  scan_obsolete_wal();

  // 9. The logical check, only over data without physical faults.
  if (!report_.errors.empty()) return;
  // This second load is outside any try, so its error leaves check() as the header states. It runs
  // only when the probe succeeded, since a failed probe without an embedded catalog was already an
  // error.
  schema::Catalog catalog = manifest_.catalog
                                ? *manifest_.catalog
                                : schema::Catalog::load(join(path_, "catalog.json"));
  try {
    // A throw here becomes one error line rather than leaving check().
    logical::check_logical(path_, manifest_, catalog, wal_ids_, report_);
  } catch (const Error& e) {
    error("logical check could not complete: " + e.display());
  }
}

bool PhysicalCheck::select_manifest() {
  // Reports failure through the out-parameter: OS error text for an unreadable file, the decode
  // error's display for bad bytes.
  auto decode = [&](const char* name, std::string& failure) -> std::optional<manifest::Manifest> {
    std::string bytes;
    if (int err = platform::read_file(join(path_, name), bytes)) {
      failure = os_text(err);
      return std::nullopt;
    }
    try {
      return manifest::Manifest::decode(bytes);
    } catch (const Error& e) {
      failure = e.display();
      return std::nullopt;
    }
  };
  std::string failure;
  if (std::optional<manifest::Manifest> primary = decode("manifest", failure)) {
    manifest_ = std::move(*primary);
    return true;
  }
  // The second decode overwrites `failure`, so the final error names only manifest.prev's fault,
  // while the primary's fault is kept in this warning.
  warning("primary manifest unusable (" + failure + "), trying manifest.prev");
  if (std::optional<manifest::Manifest> prev = decode("manifest.prev", failure)) {
    manifest_ = std::move(*prev);
    // Set only when manifest.prev decodes, so ok() and this flag are judged together.
    report_.used_manifest_prev = true;
    return true;
  }
  error("no valid manifest (prev: " + failure + ")");
  return false;
}

void PhysicalCheck::check_segments() {
  for (const manifest::SegmentMeta& meta : manifest_.segments) check_segment(meta);
}

// The id is recorded before the read, so an unreadable listed segment is not also reported as an
// orphan.
void PhysicalCheck::check_segment(const manifest::SegmentMeta& meta) {
  listed_segments_.insert(meta.id);
  const std::string name = segment::segment_file_name(meta.id);
  std::string data;
  if (int err = platform::read_file(join(join(path_, "segments"), name), data)) {
    error("segment " + name + ": unreadable: " + os_text(err));
    return;
  }
  // For example, with meta.len 120, a 100-byte file is an error and is not parsed, while a
  // 130-byte file warns of 10 trailing bytes and its first 120 bytes are parsed.
  if (data.size() < meta.len) {
    error("segment " + name + ": shorter than manifest (" + std::to_string(data.size()) + " < " +
          std::to_string(meta.len) + ")");
    return;
  }
  if (data.size() > meta.len) {
    warning("segment " + name + ": " + std::to_string(data.size() - meta.len) +
            " trailing bytes past manifest length");
  }
  const std::string_view bytes = std::string_view(data).substr(0, meta.len);

  // Entries are examined as they are parsed, but a parse error precedes the
  // entry errors of the segment: those wait in `found` until the walk ends.
  std::vector<std::string> found;
  std::vector<blob::BlobRef> refs;
  // Cleared at the first entry above the watermark. Later entries are then only parsed for
  // structure, so a segment gives at most one watermark line.
  bool examining = true;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t start = offset;
    segment::EntryRef entry;
    try {
      // parse_entry advances `offset`; after a throw, the next entry boundary is unknown, so the
      // walk stops.
      entry = segment::parse_entry(bytes, offset, start);
    } catch (const Error&) {
      error("segment " + name + ": invalid entry at offset " + std::to_string(start));
      break;
    }
    if (!examining) continue;
    // With a watermark of 40, an entry at version 41 is reported and ends examination; version 40
    // is examined.
    if (entry.version > manifest_.committed_version) {
      found.push_back("segment " + name + ": entry version " + std::to_string(entry.version) +
                      " above manifest watermark " + std::to_string(manifest_.committed_version));
      examining = false;
      continue;
    }
    if (entry.tombstone) continue;
    // Cleared per entry so that blob errors name only this entry's table and id.
    refs.clear();
    try {
      payload_blob_refs(bytes.substr(entry.payload_offset, entry.payload_len), refs);
    } catch (const Error&) {
      found.push_back("segment " + name + ": unparseable payload for " + entry.table + "/" + entry.id);
      continue;
    }
    for (const blob::BlobRef& ref : refs) {
      try {
        // Each reference is read on its own, so one entry with several bad blobs yields several
        // lines.
        blob::read_blob_file(blobs_dir_, ref);
      } catch (const Error& e) {
        found.push_back("segment " + name + ": " + entry.table + "/" + entry.id + ": " + e.display());
      }
    }
  }
  // Flushed after the walk, so any parse error line precedes these.
  for (std::string& line : found) error(std::move(line));
}

void PhysicalCheck::scan_orphan_segments() {
  std::vector<std::string> names;
  // A directory that cannot be listed is skipped without a line.
  if (platform::list_dir(join(path_, "segments"), names) != 0) return;
  for (const std::string& raw : names) {
    const std::string name = lossy_utf8(raw);
    const std::optional<uint32_t> id = numbered_file(name, ".seg");
    // Names not of the form "<digits>.seg" are ignored, neither orphan nor error.
    if (id && !listed_segments_.contains(*id)) {
      warning("orphan segment " + name + " (removed on next open)");
    }
  }
}

bool PhysicalCheck::check_wal() {
  try {
    // A failed validation is a single error that ends the check, skipping the obsolete scan and
    // the logical check.
    wal_ids_ = wal::validate_wal_chain(path_, manifest_.required_wal_id, manifest_.wal_id,
                                       manifest_.committed_version);
  } catch (const Error& e) {
    error(e.display());
    return false;
  }
  std::string data;
  for (uint32_t id : wal_ids_) {
    // Not wrapped in a try, so a read failure leaves check() as the header's Io case; `data` is
    // reused across files.
    wal::read_wal_file(wal::wal_path(path_, id), data);
    const wal::WalScan scan = wal::scan_wal(data);
    // An incomplete tail only warns; the records before valid_end are still examined below.
    if (!scan.complete) {
      warning("wal " + std::to_string(id) + ": incomplete final record at offset " +
              std::to_string(scan.valid_end) + " (truncated on next open)");
    }
    for (const wal::WalRecord& record : scan.records) {
      // Only records above the manifest watermark are decoded.
      if (record.version <= manifest_.committed_version) continue;
      for (const wal::WalChange& change : record.changes()) {
        if (!change.payload) continue;
        try {
          // Decoded only to see whether it throws; the record is discarded.
          db::decode_record(*change.payload, &blobs_dir_);
        } catch (const Error& e) {
          error("wal " + std::to_string(id) + ": bad payload for " + std::string(change.table) +
                "/" + std::string(change.id) + ": " + e.display());
        }
      }
    }
  }
  return true;
}

void PhysicalCheck::scan_obsolete_wal() {
  std::vector<std::string> names;
  if (platform::list_dir(wal::wal_dir(path_), names) != 0) return;
  // Files below the first one the chain starts with are no longer needed.
  const uint32_t first = std::min(manifest_.wal_id, manifest_.required_wal_id);
  for (const std::string& raw : names) {
    const std::string name = lossy_utf8(raw);
    const std::optional<uint32_t> id = numbered_file(name, ".wal");
    if (id && *id < first) warning("obsolete wal " + name + " (removed on next open)");
  }
}

}  // namespace

CheckReport check(const std::string& path) {
  CheckReport report;
  // The temporary writes into the local report, which is returned whether or not a phase stopped
  // early.
  PhysicalCheck(path, report).run();
  return report;
}

}  // namespace vorlakdb::check
