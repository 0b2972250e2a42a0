// Run manifests: which paged or run files make up one index.
//
// The primary index lists its base file and runs in "primary.runs" of the
// indexes directory (`PrimaryRunManifest`). Every derived index (secondary,
// text, vector) lists its runs in its own file, "<stem>.sidx.runs",
// "<stem>.tidx.runs" or "<stem>.vidx.runs", whose full path the caller
// chooses (`DerivedRunManifest`).
//
// Both files are the manifest frame (manifest.h) with their own magics,
// "VRLKRUN1" and "VRLKDRN1", around a compact JSON body. Unlike the
// manifest, a run manifest file must end exactly with its body.
//
// Publication is two steps. `prepare` writes the frame to a pending file
// beside the target, named after the target, a fresh ULID and
// ".primary-pending.tmp" or ".derived-pending.tmp", and syncs it (the retry
// loop alone, `durable::sync_retry`; the full-sync flag adds nothing here).
// A prepare that fails removes its pending file. The prepared publication's
// `publish` renames the pending file over the target and syncs the
// directory (`durable::fsync_dir`, full-sync rule). A prepared publication
// that is dropped before its rename succeeded removes its pending file.
//
// A target is only ever replaced by a rename: a reader sees the previous
// complete manifest or the new one. Nothing here locks; callers serialise
// the publications of one index.
//
// Run file names reach the file system: a name that is empty, is "." or
// "..", or contains "/", "\" or a NUL byte is refused, both when a manifest
// is decoded (Corrupt) and before one is written (InvalidArgument), with the
// same text.
#ifndef VORLAKDB_STORAGE_RUN_MANIFEST_H_
#define VORLAKDB_STORAGE_RUN_MANIFEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/durable.h"

namespace vorlakdb::run_manifest {

inline constexpr uint32_t kRunManifestFormat = 1;
// Level of a file that level-based compaction never picks.
inline constexpr uint8_t kUnpickedLevel = 255;

// Whether `name` may name a run file inside its directory.
bool is_valid_run_file_name(std::string_view name);

// The pending-file machinery shared by both prepared publications. Owns the
// pending file until the rename succeeds. Not copyable; movable.
class PendingManifestFile {
 public:
  PendingManifestFile() = default;
  PendingManifestFile(std::string pending, std::string target, std::string directory);
  PendingManifestFile(const PendingManifestFile&) = delete;
  PendingManifestFile& operator=(const PendingManifestFile&) = delete;
  PendingManifestFile(PendingManifestFile&& other) noexcept;
  PendingManifestFile& operator=(PendingManifestFile&& other) noexcept;
  // Removes the pending file, if any; a failure of the removal is ignored.
  ~PendingManifestFile();

  // Empty once the rename has succeeded.
  const std::string& pending_path() const { return pending_; }
  const std::string& target_path() const { return target_; }
  const std::string& directory() const { return directory_; }

  // Renames the pending file over the target (throws Io and removes the
  // pending file when that fails), then syncs the directory; that sync's
  // failure is carried by the outcome.
  durable::PublishOutcome rename_into_place();

 private:
  void discard();

  std::string pending_;
  std::string target_;
  std::string directory_;
};

// ---------------------------------------------------------------------------
// Primary run manifest

inline constexpr std::string_view kPrimaryMagic = "VRLKRUN1";
inline constexpr std::string_view kPrimaryRunsFile = "primary.runs";
inline constexpr std::string_view kPrimaryPendingSuffix = ".primary-pending.tmp";

// One paged file of the primary index: the base file (level 255) or a run.
struct PrimaryRunMeta {
  std::string file;  // bare name inside the indexes directory
  uint8_t level = 0;
  uint64_t bytes = 0;
  uint64_t generation = 0;

  bool operator==(const PrimaryRunMeta&) const = default;
};

// A publication in progress: the synced pending file. Not copyable; movable.
class PreparedPrimaryRunManifest {
 public:
  PreparedPrimaryRunManifest(PreparedPrimaryRunManifest&&) noexcept = default;
  PreparedPrimaryRunManifest& operator=(PreparedPrimaryRunManifest&&) noexcept = default;

  const std::string& pending_path() const { return file_.pending_path(); }
  const std::string& target_path() const { return file_.target_path(); }
  const std::string& directory() const { return file_.directory(); }

  // Renames the pending file over "primary.runs" and syncs the directory.
  // Throws Io when either fails; a failed directory sync is reported
  // although the new manifest is already in place.
  void publish() &&;

 private:
  friend struct PrimaryRunManifest;
  explicit PreparedPrimaryRunManifest(PendingManifestFile file) : file_(std::move(file)) {}

  PendingManifestFile file_;
};

// The files of the primary index, in the order the index visits them (the
// base file first when there is one). A plain value.
struct PrimaryRunManifest {
  uint32_t format = kRunManifestFormat;
  uint64_t generation = 0;
  std::vector<PrimaryRunMeta> runs;

  // The framed bytes of "primary.runs".
  std::string encode() const;

  // Creates `dir` (and its parents) and writes and syncs a pending file
  // there. Throws InvalidArgument "primary run manifest: invalid run
  // filename" for a run name that could not be decoded back, Io otherwise.
  PreparedPrimaryRunManifest prepare(const std::string& dir) const;

  // Prepare, then publish.
  void publish(const std::string& dir) const;

  // Decodes the complete file content. Throws Corrupt "primary run
  // manifest: " followed by "bad magic", "truncated body", "crc mismatch",
  // the JSON reader's text, "unsupported format N" or "invalid run
  // filename".
  static PrimaryRunManifest decode(std::string_view bytes);

  // Reads and decodes "primary.runs" of `dir` (Io when it cannot be read, a
  // missing file included) and checks the generation: Corrupt "primary run
  // manifest: stale generation".
  static PrimaryRunManifest load(const std::string& dir, uint64_t expected_generation);

  bool operator==(const PrimaryRunManifest&) const = default;
};

// ---------------------------------------------------------------------------
// Derived run manifests

inline constexpr std::string_view kDerivedMagic = "VRLKDRN1";
inline constexpr std::string_view kDerivedPendingSuffix = ".derived-pending.tmp";

// Stored as u8, written in JSON as its name.
enum class DerivedKind : uint8_t { Secondary = 0, Text = 1, Vector = 2 };

// "Secondary", "Text", "Vector".
std::string_view derived_kind_name(DerivedKind kind);

// One run of a derived index.
struct DerivedRunMeta {
  std::string file;  // bare name inside the manifest's directory
  uint8_t level = 0;
  uint64_t bytes = 0;
  uint64_t generation = 0;

  bool operator==(const DerivedRunMeta&) const = default;
};

// A publication in progress. Not copyable; movable.
class PreparedDerivedRunManifest {
 public:
  PreparedDerivedRunManifest(PreparedDerivedRunManifest&&) noexcept = default;
  PreparedDerivedRunManifest& operator=(PreparedDerivedRunManifest&&) noexcept = default;

  const std::string& pending_path() const { return file_.pending_path(); }
  const std::string& target_path() const { return file_.target_path(); }
  const std::string& directory() const { return file_.directory(); }

  // Renames the pending file over the target; throws Io when that fails
  // (nothing was published). Then syncs the directory: a failure there is
  // carried by the outcome, the new manifest being in place.
  durable::PublishOutcome publish() &&;

 private:
  friend struct DerivedRunManifest;
  explicit PreparedDerivedRunManifest(PendingManifestFile file) : file_(std::move(file)) {}

  PendingManifestFile file_;
};

// The runs of one derived index. `kind`, `table` and `column` are its
// identity. A plain value.
struct DerivedRunManifest {
  uint32_t format = kRunManifestFormat;
  DerivedKind kind = DerivedKind::Secondary;
  std::string table;
  std::string column;
  uint64_t generation = 0;
  std::vector<DerivedRunMeta> runs;
  // Text indexes: document count and total token count of the listed runs.
  // Zero for the other kinds. Stored and returned unchanged.
  std::array<uint64_t, 2> aux{0, 0};

  // The manifest with format 1.
  static DerivedRunManifest make(DerivedKind kind, std::string table, std::string column,
                                 uint64_t generation, std::vector<DerivedRunMeta> runs,
                                 std::array<uint64_t, 2> aux);

  std::string encode() const;

  // Creates the target's parent directory and writes and syncs a pending
  // file there. Throws InvalidArgument "run manifest has no parent" (the
  // empty path or the root), "run manifest has no utf8 filename" (a last
  // component that is "." or "..", not UTF-8, or a NUL byte anywhere in the
  // path), "derived run manifest: invalid identity or filename" (a manifest
  // that could not be decoded back); Io otherwise.
  PreparedDerivedRunManifest prepare(const std::string& target) const;

  // Prepare, then publish; a failed directory sync is an Io error here.
  void publish(const std::string& target) const;

  // Decodes the complete file content. Throws Corrupt "derived run
  // manifest: " followed by "bad magic", "truncated body", "crc mismatch",
  // the JSON reader's text, "unsupported format N" or "invalid identity or
  // filename".
  static DerivedRunManifest decode(std::string_view bytes);

  // Reads and decodes the file at `path` (Io when it cannot be read) and
  // checks identity and generation: Corrupt "derived run manifest: stale or
  // mismatched identity".
  static DerivedRunManifest load(const std::string& path, DerivedKind kind, std::string_view table,
                                 std::string_view column, uint64_t generation);

  // The run file names the manifest at `path` lists for this identity (the
  // generation is not compared). Empty when the file is missing, damaged or
  // belongs to another index; nothing when it cannot be read, so that the
  // caller cannot tell which files are referenced.
  static std::optional<std::vector<std::string>> referenced_files(const std::string& path,
                                                                  DerivedKind kind,
                                                                  std::string_view table,
                                                                  std::string_view column);

  bool operator==(const DerivedRunManifest&) const = default;
};

}  // namespace vorlakdb::run_manifest

#endif  // VORLAKDB_STORAGE_RUN_MANIFEST_H_
