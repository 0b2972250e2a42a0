/*
 * Reads a source directory's segment files and then its WAL files, and keeps for each (table, id)
 * the newest entry that the catalog owns. Each parsed segment entry and each WAL change is turned
 * into an `OfferedEntry` and passed to `keep_newest`, which stores at most one entry per row in
 * the caller's map. A `Listing` built from the manifest, when one was read, flags entries in files
 * the manifest does not list, and rows with only such entries are erased after both scans. WAL
 * records also raise the identity marks, and entries of unowned tables are counted per table name
 * and reported once at the end.
 */
#include "check/salvage_scan.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "check/logical.h"
#include "platform/fs.h"
#include "storage/segment.h"
#include "storage/wal.h"
#include "util/error.h"

namespace vorlakdb::repair {
namespace {

using check::logical::lossy_utf8;

// A slash is added only when `dir` is non-empty and lacks one: join("db", "wal") and join("db/",
// "wal") both give "db/wal", and join("", "x") gives "x".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The last component of a path `list_numbered` made.
std::string_view file_name_of(std::string_view path) {
  // A path with no slash is its own name.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The numbered files of `dir` in path order. All share the directory, so
// comparing whole paths byte by byte orders them by name.
// A directory that is missing, or is no directory, contributes nothing and
// no note: that is the damage salvage is for. Any other failure to list it
// (an I/O error, no permission) gets the note "unreadable directory {path}",
// so that the report does not pass over the files it could not see.
std::vector<std::string> sorted_files(const std::string& dir, std::string_view suffix,
                                      SalvageReport& report) {
  int list_error = 0;
  std::vector<std::string> paths = list_numbered(dir, suffix, &list_error);
  // ENOENT and ENOTDIR mean the directory is simply absent, so no note is added for them.
  if (list_error != 0 && list_error != ENOENT && list_error != ENOTDIR) {
    report.notes.push_back("unreadable directory " + lossy_utf8(dir));
  }
  // This is byte order of the whole paths, not numeric order of the stems.
  std::stable_sort(paths.begin(), paths.end());
  return paths;
}

// The id of a WAL file named exactly as the engine names file `id`.
std::optional<uint32_t> wal_id_of(std::string_view name) {
  constexpr std::string_view kSuffix = ".wal";
  // A bare ".wal" has an empty stem and is rejected.
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  uint64_t id = 0;
  for (const char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `id` far below uint64 overflow: it is at most UINT32_MAX *
    // 10 + 9 before the check.
    if (id > UINT32_MAX) return std::nullopt;
  }
  // The round trip rejects any spelling the engine would not produce for this id, such as a
  // different number of leading zeros.
  if (wal::wal_file_name(static_cast<uint32_t>(id)) != name) return std::nullopt;
  return static_cast<uint32_t>(id);
}

// What the source manifest says about which files it lists.
class Listing {
 public:
  // With no manifest, every file counts as listed, so nothing is ever flagged unlisted.
  explicit Listing(const manifest::Manifest* manifest) : manifest_(manifest) {
    if (manifest_ == nullptr) return;
    for (const manifest::SegmentMeta& meta : manifest_->segments) {
      segments_.insert(segment::segment_file_name(meta.id));
    }
  }

  bool segment_listed(std::string_view name) const {
    return manifest_ == nullptr || segments_.contains(name);
  }
  bool wal_listed(std::string_view name) const {
    if (manifest_ == nullptr) return true;
    const std::optional<uint32_t> id = wal_id_of(name);
    // WAL files at or after the manifest's first WAL file are listed; a name that is not an engine
    // WAL name counts as unlisted.
    return id.has_value() && *id >= manifest_->wal_id;
  }
  // Whether an entry of a file so listed, at `version`, is left out unless
  // its row has another entry.
  bool unlisted(bool file_listed, uint64_t version) const {
    // `manifest_` is dereferenced only when `file_listed` is false, which both listing tests
    // return only when a manifest exists.
    return !file_listed && version <= manifest_->committed_version;
  }

 private:
  const manifest::Manifest* manifest_;
  // The transparent comparator lets `contains` take a string_view without building a string.
  std::set<std::string, std::less<>> segments_;
};

void scan_segments(const std::string& source_path, const schema::Catalog& schema,
                   const Listing& listing, NewestEntryMap& entries, SkipCounts& skips,
                   SalvageReport& report) {
  // Reused for every file, so its capacity is kept between files.
  std::vector<segment::EntryRef> parsed;
  for (const std::string& path : sorted_files(join(source_path, "segments"), ".seg", report)) {
    std::string bytes;
    if (platform::read_file(path, bytes) != 0) {
      report.notes.push_back("unreadable segment " + lossy_utf8(path));
      continue;
    }
    const std::string_view name = file_name_of(path);
    parsed.clear();
    size_t cursor = 0;
    while (cursor < bytes.size()) {
      const size_t start = cursor;
      try {
        // `parse_entry` advances `cursor`; entries parsed before a corrupt one are kept. For
        // example, a 4096-byte file corrupt at offset 1000 gives "3096 bytes discarded after a
        // corrupt entry at offset 1000".
        parsed.push_back(segment::parse_entry(bytes, cursor, start));
      } catch (const Error&) {
        report.notes.push_back(lossy_utf8(name) + ": " + std::to_string(bytes.size() - start) +
                               " bytes discarded after a corrupt entry at offset " +
                               std::to_string(start));
        break;
      }
    }
    const bool listed = listing.segment_listed(name);
    // The payload views point into `bytes`, which dies with this iteration; `keep_newest` copies
    // what it stores.
    const std::string_view data = bytes;
    for (const segment::EntryRef& entry : parsed) {
      OfferedEntry offered;
      offered.table = entry.table;
      offered.id = entry.id;
      offered.version = entry.version;
      if (!entry.tombstone) offered.payload = data.substr(entry.payload_offset, entry.payload_len);
      offered.unlisted = listing.unlisted(listed, entry.version);
      keep_newest(schema, entries, skips, offered);
    }
    // A file counts as scanned even when its tail was discarded, but not when it could not be
    // read.
    ++report.segments_scanned;
  }
}

void raise_marks(const schema::Catalog& schema, const wal::WalRecord& record, IdentityMarks& marks) {
  for (const wal::IdentityMark& mark : record.identity_high_water()) {
    const schema::TableSchema* table = schema.table(mark.table);
    // A mark at or below the table's epoch belongs to an earlier table of that name, and a table
    // without an identity column has no sequence to raise.
    if (table == nullptr || record.version <= table->epoch || table->identity_column() == nullptr) {
      continue;
    }
    auto it = marks.try_emplace(table->name, 0).first;
    // A table's mark is the largest value seen across all records and files.
    it->second = std::max(it->second, mark.value);
  }
}

void scan_wals(const std::string& source_path, const schema::Catalog& schema,
               const Listing& listing, NewestEntryMap& entries, SkipCounts& skips,
               IdentityMarks& marks, SalvageReport& report) {
  for (const std::string& path : sorted_files(join(source_path, "wal"), ".wal", report)) {
    std::string bytes;
    if (platform::read_file(path, bytes) != 0) {
      report.notes.push_back("unreadable wal " + lossy_utf8(path));
      continue;
    }
    const std::string_view name = file_name_of(path);
    const wal::WalScan scan = wal::scan_wal(std::string_view(bytes));
    // The records before `valid_end` are still used; only the torn tail is lost.
    if (!scan.complete) {
      report.notes.push_back(lossy_utf8(name) + ": torn tail at offset " +
                             std::to_string(scan.valid_end));
    }
    const bool listed = listing.wal_listed(name);
    for (const wal::WalRecord& record : scan.records) {
      // Marks are raised from every record, whether or not its file is listed.
      raise_marks(schema, record, marks);
      const bool unlisted = listing.unlisted(listed, record.version);
      for (const wal::WalChange& change : record.changes()) {
        keep_newest(schema, entries, skips,
                    OfferedEntry{change.table, change.id, record.version, change.payload, unlisted});
      }
    }
    ++report.wal_files_scanned;
  }
}

// Removes the rows whose every entry lies in unlisted files at or below the
// committed version, and notes how many there were.
void drop_unlisted_rows(const manifest::Manifest& manifest, NewestEntryMap& entries,
                        SalvageReport& report) {
  // `unlisted_only` stays true only when every entry offered for the row was unlisted.
  const size_t dropped = std::erase_if(entries, [](const auto& kv) { return kv.second.unlisted_only; });
  if (dropped == 0) return;
  const bool one = dropped == 1;
  report.notes.push_back(std::to_string(dropped) + (one ? " row" : " rows") +
                         " found only in files the manifest does not list, at or below its "
                         "committed version " +
                         std::to_string(manifest.committed_version) +
                         (one ? ", was not restored" : ", were not restored"));
}

}  // namespace

std::vector<std::string> list_numbered(const std::string& dir, std::string_view suffix,
                                       int* list_error) {
  std::vector<std::string> names;
  // A listing that fails part way keeps the names read before the failure.
  const int err = platform::list_dir(dir, names);
  // The error is written even when some names were read before the failure.
  if (list_error != nullptr) *list_error = err;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = join(dir, name);
    // The suffix is tested on the whole path after lossy conversion, so a name with invalid UTF-8
    // can still match.
    if (lossy_utf8(path).ends_with(suffix)) out.push_back(std::move(path));
  }
  return out;
}

void keep_newest(const schema::Catalog& schema, NewestEntryMap& entries, SkipCounts& skips,
                 const OfferedEntry& entry) {
  const schema::TableSchema* table = schema.table(entry.table);
  // An entry at or below the epoch was written before the current table of that name was created.
  if (table == nullptr || entry.version <= table->epoch) {
    auto it = skips.find(entry.table);
    // The heterogeneous `find` avoids building a string for every skipped entry; the string is
    // made only for the first skip of a table name.
    if (it == skips.end()) it = skips.emplace(std::string(entry.table), 0).first;
    ++it->second;
    return;
  }
  std::pair<std::string, std::string> key(entry.table, entry.id);
  // One lookup serves both the existence test and the hinted insert.
  auto it = entries.lower_bound(key);
  if (it == entries.end() || it->first != key) {
    NewestEntry fresh;
    fresh.version = entry.version;
    if (entry.payload) fresh.payload.emplace(*entry.payload);
    fresh.unlisted_only = entry.unlisted;
    entries.emplace_hint(it, std::move(key), std::move(fresh));
    return;
  }
  NewestEntry& stored = it->second;
  // This is updated before the version test, so an older entry from a listed file still keeps the
  // row.
  stored.unlisted_only = stored.unlisted_only && entry.unlisted;
  // On equal versions the entry offered first stays; since segments are scanned before WAL files,
  // a tie goes to the segment entry.
  if (entry.version <= stored.version) return;
  stored.version = entry.version;
  // Assigning a fresh string releases the older payload's buffer.
  stored.payload = entry.payload ? std::optional<std::string>(std::string(*entry.payload))
                                 : std::nullopt;
}

void scan_source(const std::string& source_path, const schema::Catalog& schema,
                 const manifest::Manifest* manifest, NewestEntryMap& entries, IdentityMarks& marks,
                 SalvageReport& report) {
  const Listing listing(manifest);
  SkipCounts skips;
  scan_segments(source_path, schema, listing, entries, skips, report);
  // The WAL scan must follow the segment scan so that the tie rule above favours segments.
  scan_wals(source_path, schema, listing, entries, skips, marks, report);
  for (const auto& [table, count] : skips) {
    report.notes.push_back(std::to_string(count) + (count == 1 ? " entry" : " entries") + " for '" +
                           table +
                           "' skipped: not owned by the catalog (dropped table, or written before "
                           "the current one of that name)");
  }
  // Without a manifest no entry is flagged unlisted, so there is nothing to drop.
  if (manifest != nullptr) drop_unlisted_rows(*manifest, entries, report);
}

}  // namespace vorlakdb::repair
