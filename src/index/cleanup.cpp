/*
 * Deletes files that no current state refers to: segment and WAL files that neither the current
 * nor the previous manifest needs, primary-index runs that the primary run manifest does not list,
 * secondary and text index files of no current table column, vector files of no current index, and
 * staging and scratch leftovers. Removals are quiet, so a failed delete waits for the next
 * cleanup; only the segment and WAL listings throw. InFlightRunFiles records run paths that a pass
 * is still writing, and a Hold locks it for a whole cleanup so those files are spared. When a run
 * manifest cannot be read or decoded, the cleanup removes nothing.
 */
#include "index/cleanup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/index_files.h"
#include "platform/fs.h"
#include "storage/layout.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/text.h"

namespace vorlakdb::db {

namespace {

using run_manifest::DerivedKind;
using run_manifest::DerivedRunManifest;

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// None of these suffixes ends another, so each file kind must be listed; ".vidx.run" does not end
// in ".vidx".
constexpr std::array<std::string_view, 3> kVectorPatterns = {".vidx", ".vidx.run", ".vidx.runs"};

// The names in `dir`. For the quiet cleanups: a directory that cannot be
// listed gives nothing, and a listing cut short by a failed entry gives what
// was read before it.
std::vector<std::string> quiet_list(const std::string& dir) {
  std::vector<std::string> names;
  platform::list_dir(dir, names);
  return names;
}

// The names in `dir`; throws Io when it cannot be listed completely.
std::vector<std::string> list_or_throw(const std::string& dir) {
  std::vector<std::string> names;
  // Throwing discards any names read before the failure, so a partial listing never drives
  // removals here.
  if (int err = platform::list_dir(dir, names)) throw Error::io(err);
  return names;
}

// Deletes a file; a failure is left for the next cleanup.
void remove_quietly(const std::string& path) { platform::unlink_path(path); }

// The text of a vector file name before its first "-" or ".".
std::string_view stem_prefix(std::string_view name) {
  // "abc-01H.vidx.run" and "abc.vidx.runs" both give "abc"; a name with neither character is
  // returned whole.
  size_t end = name.find_first_of("-.");
  return end == std::string_view::npos ? name : name.substr(0, end);
}

// The common cleanup of secondary and text index files in "indexes".
struct DerivedFiles {
  // Passed to `referenced_files` so that a manifest of another kind or identity is not taken as
  // this one's.
  DerivedKind kind;
  // Both path builders take (db path, table, column) and return the full path that is kept.
  std::string (*index_path)(std::string_view, std::string_view, std::string_view);
  std::string (*manifest_path)(std::string_view, std::string_view, std::string_view);
  // Only names with one of these endings can be removed; the staging endings are never put in the
  // kept set, so such a file survives only while a Hold keeps it.
  std::array<std::string_view, 6> patterns;
};

// Collects the full paths to keep: each `mapped` name joined to "indexes", then each identity's
// base file, its manifest and every run the manifest names. It then removes every valid UTF-8 name
// with a pattern suffix that is neither kept nor held.
void cleanup_derived(const std::string& db_path,
                     const std::vector<std::pair<std::string_view, std::string_view>>& identities,
                     const DerivedFiles& files, const InFlightRunFiles* in_flight,
                     std::span<const std::string> mapped) {
  // Held before the manifests are read: a pass registers its run before
  // renaming it into place, so a run this cleanup lists is either named by a
  // manifest it reads or registered.
  InFlightRunFiles::Hold hold(in_flight);
  const std::string dir = indexes_dir(db_path);
  std::set<std::string> kept;
  for (const std::string& name : mapped) kept.insert(durable::join(dir, name));
  for (const auto& [table, column] : identities) {
    kept.insert(files.index_path(db_path, table, column));
    const std::string manifest = files.manifest_path(db_path, table, column);
    kept.insert(manifest);
    std::optional<std::vector<std::string>> runs =
        DerivedRunManifest::referenced_files(manifest, files.kind, table, column);
    // Which runs are live cannot be told: keep everything.
    if (!runs.has_value()) return;
    for (const std::string& run : *runs) kept.insert(durable::join(dir, run));
  }
  for (const std::string& name : quiet_list(dir)) {
    // Names that are not valid UTF-8 are never touched.
    if (!util::is_utf8(name) || !ends_with_any(name, files.patterns)) continue;
    std::string path = durable::join(dir, name);
    // `hold.keeps` reads the registered paths under the lock the Hold took at the start.
    if (kept.count(path) == 0 && !hold.keeps(path)) remove_quietly(path);
  }
}

std::vector<std::pair<std::string_view, std::string_view>> secondary_identities(
    std::span<const schema::TableSchema> tables) {
  // The views point into `tables`, which must outlive the returned vector; both callers use it
  // within one call.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const schema::TableSchema& table : tables) {
    for (const schema::IndexDef& index : table.indexes) out.emplace_back(table.name, index.column);
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> text_identities(
    std::span<const schema::TableSchema> tables) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const schema::TableSchema& table : tables) {
    for (const schema::TextIndexDef& index : table.text_indexes) {
      out.emplace_back(table.name, index.column);
    }
  }
  return out;
}

// Deletes every valid UTF-8 name in `dir` ending in `suffix`.
void remove_with_suffix(const std::string& dir, std::string_view suffix) {
  for (const std::string& name : quiet_list(dir)) {
    // A name equal to `suffix` alone also matches and is removed.
    if (util::is_utf8(name) && name.ends_with(suffix)) remove_quietly(durable::join(dir, name));
  }
}

}  // namespace

void InFlightRunFiles::add(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.insert(path);
}

void InFlightRunFiles::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.erase(path);
}

bool InFlightRunFiles::contains(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_.count(path) != 0;
}

InFlightRunFiles::Hold::Hold(const InFlightRunFiles* files) : files_(files) {
  // While the Hold lives, `add`, `remove` and `contains` block, so no run can be registered or
  // unregistered in the middle of a cleanup pass.
  if (files_ != nullptr) lock_ = std::unique_lock<std::mutex>(files_->mu_);
}

bool InFlightRunFiles::Hold::keeps(const std::string& path) const {
  // Reads `paths_` directly: the Hold already owns the mutex, and calling `contains` would lock it
  // a second time. With no registry every path is unprotected.
  return files_ != nullptr && files_->paths_.count(path) != 0;
}

// Accepts an optional leading "+" and decimal digits only: "+42.seg" gives 42, "007.wal" gives 7,
// while ".seg", "+.seg", "4a.seg" and "4294967296.seg" give nothing. Checking after each digit
// keeps `value` within uint64_t.
std::optional<uint32_t> numbered_file_id(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

void cleanup_orphans(const std::string& db_path, const manifest::Manifest& current) {
  // Segments and WAL files that the previous manifest needs are kept as well, so an open that
  // falls back to it still finds them.
  const std::optional<manifest::Manifest> previous = manifest::Manifest::previous(db_path);

  std::set<uint32_t> kept_segments;
  for (const manifest::SegmentMeta& s : current.segments) kept_segments.insert(s.id);
  if (previous.has_value()) {
    for (const manifest::SegmentMeta& s : previous->segments) kept_segments.insert(s.id);
  }
  const std::string segments = durable::join(db_path, layout::kSegmentsDir);
  // A name that is not a numbered ".seg" file is left alone.
  for (const std::string& name : list_or_throw(segments)) {
    std::optional<uint32_t> id = numbered_file_id(name, ".seg");
    if (id.has_value() && kept_segments.count(*id) == 0)
      remove_quietly(durable::join(segments, name));
  }

  // The chain of the current manifest starts at the lower of its two WAL
  // ids; a file from there on may still be replayed. The previous manifest's
  // first file is kept as well, for an open that falls back to it.
  const uint32_t first_needed = std::min(current.wal_id, current.required_wal_id);
  // Example: current wal_id 9 and required 7 give first_needed 7; a previous wal_id 5 with
  // required 4 keeps 4 and 5, so files 1 to 3 and 6 are removed and 7 onward are kept.
  std::set<uint32_t> kept_wal;
  if (previous.has_value()) {
    kept_wal.insert(previous->wal_id);
    kept_wal.insert(std::min(previous->wal_id, previous->required_wal_id));
  }
  const std::string wal = durable::join(db_path, layout::kWalDir);
  for (const std::string& name : list_or_throw(wal)) {
    std::optional<uint32_t> id = numbered_file_id(name, ".wal");
    if (id.has_value() && *id < first_needed && kept_wal.count(*id) == 0) {
      remove_quietly(durable::join(wal, name));
    }
  }
}

namespace {

void cleanup_primary_run_orphans_keeping(const std::string& db_path,
                                         const InFlightRunFiles* in_flight,
                                         std::span<const std::string> mapped) {
  InFlightRunFiles::Hold hold(in_flight);
  const std::string dir = indexes_dir(db_path);
  // Unlike `cleanup_derived`, these are compared as bare names, as the manifest lists them.
  std::set<std::string> listed(mapped.begin(), mapped.end());
  std::string bytes;
  int err = platform::read_file(durable::join(dir, run_manifest::kPrimaryRunsFile), bytes);
  // Any read error except a missing file stops the cleanup; with no manifest, only the `mapped`
  // names count as listed.
  if (err != 0 && err != ENOENT) return;
  if (err == 0) {
    try {
      for (run_manifest::PrimaryRunMeta& run :
           run_manifest::PrimaryRunManifest::decode(bytes).runs) {
        listed.insert(std::move(run.file));
      }
    } catch (const Error&) {
      return;  // which runs are live cannot be told
    }
  }
  for (const std::string& name : quiet_list(dir)) {
    if (!util::is_utf8(name) || !name.starts_with("primary-L")) continue;
    std::string path = durable::join(dir, name);
    if (hold.keeps(path)) continue;
    // A ".run.tmp" staging file is removed whether or not it is listed, unless a Hold keeps it.
    if ((name.ends_with(".pidx.run") && listed.count(name) == 0) || name.ends_with(".run.tmp")) {
      remove_quietly(path);
    }
  }
}

void cleanup_orphan_sidx_keeping(const std::string& db_path,
                                 std::span<const schema::TableSchema> tables,
                                 const InFlightRunFiles* in_flight,
                                 std::span<const std::string> mapped) {
  cleanup_derived(
      db_path, secondary_identities(tables),
      {DerivedKind::Secondary,
       sidx_path,
       sidx_manifest_path,
       {".sidx", ".sidx.runs", ".sidx.run", ".sidx.tmp", ".sidx.run.tmp", ".sidx.runs.tmp"}},
      in_flight, mapped);
}

void cleanup_orphan_tidx_keeping(const std::string& db_path,
                                 std::span<const schema::TableSchema> tables,
                                 const InFlightRunFiles* in_flight,
                                 std::span<const std::string> mapped) {
  cleanup_derived(
      db_path, text_identities(tables),
      {DerivedKind::Text,
       tidx_path,
       tidx_manifest_path,
       {".tidx", ".tidx.runs", ".tidx.run", ".tidx.tmp", ".tidx.run.tmp", ".tidx.runs.tmp"}},
      in_flight, mapped);
}

}  // namespace

void cleanup_primary_run_orphans(const std::string& db_path) {
  // With no registry the Hold takes no lock and keeps nothing, and no mapped name is added.
  cleanup_primary_run_orphans_keeping(db_path, nullptr, {});
}

void cleanup_primary_run_orphans(const std::string& db_path, const InFlightRunFiles& in_flight,
                                 std::span<const std::string> mapped) {
  cleanup_primary_run_orphans_keeping(db_path, &in_flight, mapped);
}

void cleanup_orphan_sidx(const std::string& db_path, std::span<const schema::TableSchema> tables) {
  cleanup_orphan_sidx_keeping(db_path, tables, nullptr, {});
}

void cleanup_orphan_sidx(const std::string& db_path, std::span<const schema::TableSchema> tables,
                         const InFlightRunFiles& in_flight, std::span<const std::string> mapped) {
  cleanup_orphan_sidx_keeping(db_path, tables, &in_flight, mapped);
}

void cleanup_orphan_tidx(const std::string& db_path, std::span<const schema::TableSchema> tables) {
  cleanup_orphan_tidx_keeping(db_path, tables, nullptr, {});
}

void cleanup_orphan_tidx(const std::string& db_path, std::span<const schema::TableSchema> tables,
                         const InFlightRunFiles& in_flight, std::span<const std::string> mapped) {
  cleanup_orphan_tidx_keeping(db_path, tables, &in_flight, mapped);
}

void cleanup_orphan_vidx(const std::string& db_path, std::span<const schema::TableSchema> tables) {
  // `std::less<>` lets `stem_prefix`'s string_view be looked up without building a string.
  std::set<std::string, std::less<>> stems;
  for (const schema::TableSchema& table : tables) {
    for (const schema::VectorIndexDef& index : table.vector_indexes) {
      stems.insert(vidx_stem(table.name, index.column));
    }
  }
  const std::string dir = vectors_dir(db_path);
  for (const std::string& name : quiet_list(dir)) {
    if (!util::is_utf8(name)) continue;
    // Any ".tmp" file in "vectors" is removed whatever its stem. Vector files of a live stem are
    // all kept, since no manifest is read here.
    bool orphan = name.ends_with(".tmp") ||
                  (ends_with_any(name, kVectorPatterns) && stems.count(stem_prefix(name)) == 0);
    if (orphan) remove_quietly(durable::join(dir, name));
  }
}

void cleanup_vector_run_orphans(const std::string& db_path, std::string_view table,
                                std::string_view column,
                                std::span<const run_manifest::DerivedRunMeta> mapped_runs) {
  const std::string stem = vidx_stem(table, column);
  std::set<std::string_view> kept;
  for (const run_manifest::DerivedRunMeta& run : mapped_runs) {
    // The kept views point into `mapped_runs`; entries with an empty file name add nothing to the
    // kept set.
    if (!run.file.empty()) kept.insert(run.file);
  }
  const std::string dir = vectors_dir(db_path);
  for (const std::string& name : quiet_list(dir)) {
    // Only runs of this stem are considered; its base file and manifest are never touched here.
    if (util::is_utf8(name) && name.ends_with(".vidx.run") && stem_prefix(name) == stem &&
        kept.count(name) == 0) {
      remove_quietly(durable::join(dir, name));
    }
  }
}

void remove_vector_index_files(const std::string& db_path, std::string_view table,
                               std::string_view column) {
  // Removes the manifest, then the base file, then every run of the stem, each quietly.
  remove_quietly(vidx_manifest_path(db_path, table, column));
  remove_quietly(vidx_path(db_path, table, column));
  const std::string stem = vidx_stem(table, column);
  const std::string dir = vectors_dir(db_path);
  for (const std::string& name : quiet_list(dir)) {
    if (util::is_utf8(name) && name.ends_with(".vidx.run") && stem_prefix(name) == stem) {
      remove_quietly(durable::join(dir, name));
    }
  }
}

void cleanup_blob_staging(const std::string& db_path) {
  remove_with_suffix(durable::join(db_path, layout::kBlobsDir), ".blob.tmp");
}

void cleanup_wal_bridge_staging(const std::string& db_path) {
  remove_with_suffix(durable::join(db_path, layout::kWalDir), ".wal.bridge.tmp");
}

void cleanup_index_scratch(const std::string& db_path) {
  const std::string dir = index_scratch_dir(db_path);
  for (const std::string& name : quiet_list(dir)) {
    // Unlike the other cleanups, this one does not check for valid UTF-8; only names starting
    // "paged-sort-" or "paged-merge-" and ending ".run" are removed.
    if ((name.starts_with("paged-sort-") || name.starts_with("paged-merge-")) &&
        name.ends_with(".run")) {
      remove_quietly(durable::join(dir, name));
    }
  }
}

}  // namespace vorlakdb::db
