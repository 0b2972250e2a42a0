/*
 * Encodes, writes, reads and checks the manifests listing a primary index's run files and a
 * derived index's run files. Each manifest is a compact JSON body framed with its magic. `decode`
 * unframes it, refusing trailing bytes, and parses it with duplicate keys rejected. It reads the
 * fields through `ObjectReader`, re-throwing any field error as Corrupt with the format's prefix,
 * then checks the format number and the run file names. Publishing takes two steps. `prepare`
 * writes and syncs the frame to a uniquely named pending file held by a `PendingManifestFile`,
 * which unlinks it if dropped. `publish` renames that file over the target and syncs the
 * directory. `load` and `referenced_files` add identity and generation checks on top of `decode`.
 */
#include "storage/run_manifest.h"

#include <fcntl.h>

#include <cerrno>
#include <initializer_list>

#include "jsonio/json.h"
#include "jsonio/object_reader.h"
#include "platform/fs.h"
#include "storage/manifest.h"
#include "util/error.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vorlakdb::run_manifest {

namespace {

constexpr std::string_view kPrimaryPrefix = "primary run manifest: ";
constexpr std::string_view kDerivedPrefix = "derived run manifest: ";
constexpr std::string_view kBadRunName = "primary run manifest: invalid run filename";
constexpr std::string_view kBadIdentity = "derived run manifest: invalid identity or filename";
constexpr std::string_view kStaleGeneration = "primary run manifest: stale generation";
constexpr std::string_view kMismatchedIdentity = "derived run manifest: stale or mismatched identity";

Error corrupt(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return Error::corrupt(std::move(message));
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  if (int err = platform::read_file(path, bytes)) throw Error::io(err);
  return bytes;
}

// Checks the frame and returns the body; the file must end with it.
std::string_view unframe(std::string_view bytes, std::string_view magic, std::string_view prefix) {
  std::string_view body;
  switch (manifest::read_frame(bytes, magic, manifest::TrailingBytes::Refuse, &body)) {
    case manifest::FrameStatus::Ok:
      return body;
    case manifest::FrameStatus::BadMagic:
      throw corrupt(prefix, "bad magic");
    case manifest::FrameStatus::TruncatedBody:
      throw corrupt(prefix, "truncated body");
    case manifest::FrameStatus::CrcMismatch:
      throw corrupt(prefix, "crc mismatch");
  }
  throw corrupt(prefix, "bad magic");  // not reached
}

jsonio::Json parse_body(std::string_view body, std::string_view prefix) {
  std::string error;
  jsonio::ParseOptions options;
  // A repeated key makes the parse fail, and the parser's error text becomes the Corrupt message
  // after the prefix.
  options.reject_duplicate_keys = true;
  std::optional<jsonio::Json> json = jsonio::parse(body, &error, options);
  if (!json.has_value()) throw corrupt(prefix, error);
  return std::move(*json);
}

// --- runs, shared by both formats (the two meta types have the same fields)

template <typename Meta>
void write_runs(jsonio::Writer& w, const std::vector<Meta>& runs) {
  // Each run is written as an object with `file`, `level`, `bytes` and `generation`; `read_runs`
  // looks these up by name, not by position.
  w.begin_array();
  for (const Meta& run : runs) {
    w.begin_object();
    w.key("file");
    w.string(run.file);
    w.key("level");
    w.uint(run.level);
    w.key("bytes");
    w.uint(run.bytes);
    w.key("generation");
    w.uint(run.generation);
    w.end_object();
  }
  w.end_array();
}

template <typename Meta>
std::vector<Meta> read_runs(const jsonio::ObjectReader& r) {
  std::vector<Meta> runs;
  for (const jsonio::Json& item : r.array("runs")) {
    jsonio::ObjectReader run(item, "a run object", "runs");
    Meta meta;
    meta.file = run.string("file");
    // The read is bounded by UINT8_MAX, so the narrowing cast keeps the value.
    meta.level = static_cast<uint8_t>(run.uint("level", UINT8_MAX, "u8"));
    meta.bytes = run.uint("bytes");
    meta.generation = run.uint("generation");
    runs.push_back(std::move(meta));
  }
  return runs;
}

template <typename Meta>
bool all_run_names_valid(const std::vector<Meta>& runs) {
  for (const Meta& run : runs) {
    if (!is_valid_run_file_name(run.file)) return false;
  }
  return true;
}

uint32_t read_format(const jsonio::ObjectReader& r) {
  return static_cast<uint32_t>(r.uint("format", UINT32_MAX, "u32"));
}

// Writes `frame` to a fresh pending file; `pending` removes it again unless
// the caller goes on to publish.
void write_pending(const PendingManifestFile& pending, std::string_view frame) {
  platform::File file;
  // The ULID in the pending name makes each prepare open its own file; O_TRUNC empties one that
  // already exists.
  if (int err = platform::open_file(pending.pending_path(), O_WRONLY | O_CREAT | O_TRUNC, 0666, file)) {
    throw Error::io(err);
  }
  if (int err = platform::write_all(file.fd(), frame.data(), frame.size())) throw Error::io(err);
  // The retry loop alone: the full-sync flag adds no attempt for these files.
  if (int err = durable::sync_retry(file.fd())) throw Error::io(err);
}

// The result is `file_name`, a dot, a fresh ULID text, then `suffix`.
std::string pending_name(std::string_view file_name, std::string_view suffix) {
  std::string name(file_name);
  name += '.';
  name += util::new_ulid_text();
  name += suffix;
  return name;
}

// --- derived kinds

constexpr std::string_view kKindNames[] = {"Secondary", "Text", "Vector"};

DerivedKind read_kind(const jsonio::ObjectReader& r) {
  const std::string& name = r.string("kind");
  // A kind's enum value is its position in `kKindNames`, the same mapping `derived_kind_name` uses
  // in reverse.
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    if (name == kKindNames[i]) return static_cast<DerivedKind>(i);
  }
  jsonio::throw_unknown_variant(name, {"Secondary", "Text", "Vector"}, "kind");
}

std::array<uint64_t, 2> read_aux(const jsonio::ObjectReader& r) {
  const jsonio::JsonArray& items = r.array("aux");
  // `aux` must hold exactly two items; a longer or shorter array is Corrupt.
  if (items.size() != 2) {
    throw Error::corrupt("invalid length " + std::to_string(items.size()) +
                         ", expected an array of two numbers for `aux`");
  }
  std::array<uint64_t, 2> aux{};
  for (size_t i = 0; i < 2; ++i) {
    const jsonio::Json& item = items[i];
    // Only unsigned JSON numbers are taken; a negative integer gets a value error, and any other
    // JSON type gets a type error.
    if (item.kind() == jsonio::Json::Kind::UInt) {
      aux[i] = item.as_uint();
    } else if (item.kind() == jsonio::Json::Kind::Int) {
      throw Error::corrupt("invalid value: " + jsonio::describe_json_value(item) + ", expected u64 for `aux`");
    } else {
      jsonio::throw_invalid_type(item, "u64", "aux");
    }
  }
  return aux;
}

bool identity_valid(const DerivedRunManifest& m) {
  return !m.table.empty() && !m.column.empty() && all_run_names_valid(m.runs);
}

bool same_identity(const DerivedRunManifest& m, DerivedKind kind, std::string_view table,
                   std::string_view column) {
  return m.kind == kind && m.table == table && m.column == column;
}

}  // namespace

bool is_valid_run_file_name(std::string_view name) {
  // The three-character view includes the NUL byte, so names containing '/', '\' or NUL are
  // refused, as are "", "." and "..".
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                            std::string_view::npos;
}

// ---------------------------------------------------------------------------
// PendingManifestFile

PendingManifestFile::PendingManifestFile(std::string pending, std::string target, std::string directory)
    : pending_(std::move(pending)), target_(std::move(target)), directory_(std::move(directory)) {}

// `exchange` empties the source's pending path, so its destructor unlinks nothing.
PendingManifestFile::PendingManifestFile(PendingManifestFile&& other) noexcept
    : pending_(std::exchange(other.pending_, {})),
      target_(std::move(other.target_)),
      directory_(std::move(other.directory_)) {}

PendingManifestFile& PendingManifestFile::operator=(PendingManifestFile&& other) noexcept {
  if (this != &other) {
    // Any pending file this object still holds is removed before it takes over the other's.
    discard();
    pending_ = std::exchange(other.pending_, {});
    target_ = std::move(other.target_);
    directory_ = std::move(other.directory_);
  }
  return *this;
}

PendingManifestFile::~PendingManifestFile() { discard(); }

void PendingManifestFile::discard() {
  if (!pending_.empty()) {
    platform::unlink_path(pending_);  // best effort; open cleans up leftovers
    pending_.clear();
  }
}

durable::PublishOutcome PendingManifestFile::rename_into_place() {
  if (pending_.empty()) throw Error::invalid_argument("run manifest publication has no pending file");
  // On a failed rename the pending file is removed and the error thrown, so nothing is left
  // behind.
  if (int err = platform::rename_path(pending_, target_)) {
    discard();
    throw Error::io(err);
  }
  // After the rename the pending name no longer exists; clearing it keeps `discard` from unlinking
  // anything.
  pending_.clear();
  durable::PublishOutcome outcome;
  // A directory sync failure is returned rather than thrown, because the new manifest already sits
  // under the target name.
  try {
    durable::fsync_dir(directory_);
  } catch (const Error& e) {
    outcome.post_rename_error = durable::as_io(e);
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// PrimaryRunManifest

std::string PrimaryRunManifest::encode() const {
  std::string body;
  jsonio::Writer w(body, jsonio::Writer::Style::Compact);
  w.begin_object();
  w.key("format");
  w.uint(format);
  w.key("generation");
  w.uint(generation);
  w.key("runs");
  write_runs(w, runs);
  w.end_object();
  return manifest::frame(kPrimaryMagic, body);
}

PreparedPrimaryRunManifest PrimaryRunManifest::prepare(const std::string& dir) const {
  // A name the decoder refuses would make the index unloadable.
  if (!all_run_names_valid(runs)) throw Error::invalid_argument(std::string(kBadRunName));
  const std::string frame = encode();
  durable::create_dirs(dir);
  PendingManifestFile pending(durable::join(dir, pending_name(kPrimaryRunsFile, kPrimaryPendingSuffix)),
                              durable::join(dir, kPrimaryRunsFile), dir);
  // If writing or syncing throws, `pending`'s destructor removes the partial file.
  write_pending(pending, frame);
  return PreparedPrimaryRunManifest(std::move(pending));
}

void PreparedPrimaryRunManifest::publish() && {
  durable::PublishOutcome outcome = file_.rename_into_place();
  // This wrapper throws a directory sync failure as Io, whereas the derived `publish` returns it
  // to the caller.
  if (outcome.post_rename_error.has_value()) throw Error::io(std::move(*outcome.post_rename_error));
}

void PrimaryRunManifest::publish(const std::string& dir) const { std::move(prepare(dir)).publish(); }

PrimaryRunManifest PrimaryRunManifest::decode(std::string_view bytes) {
  const jsonio::Json json = parse_body(unframe(bytes, kPrimaryMagic, kPrimaryPrefix), kPrimaryPrefix);
  PrimaryRunManifest m;
  try {
    jsonio::ObjectReader r(json, "a run manifest object");
    m.format = read_format(r);
    m.generation = r.uint("generation");
    m.runs = read_runs<PrimaryRunMeta>(r);
  } catch (const Error& e) {
    // Field errors from `ObjectReader` come back as Corrupt with the primary prefix.
    throw corrupt(kPrimaryPrefix, e.text());
  }
  // The format is compared only after every field parses, so a body with another format and a
  // missing field reports the missing field.
  if (m.format != kRunManifestFormat) throw corrupt(kPrimaryPrefix, "unsupported format " + std::to_string(m.format));
  // `kBadRunName` already carries the prefix, so it is not passed through `corrupt`.
  if (!all_run_names_valid(m.runs)) throw Error::corrupt(std::string(kBadRunName));
  return m;
}

PrimaryRunManifest PrimaryRunManifest::load(const std::string& dir, uint64_t expected_generation) {
  PrimaryRunManifest m = decode(read_whole(durable::join(dir, kPrimaryRunsFile)));
  // A manifest from another generation is refused as stale.
  if (m.generation != expected_generation) throw Error::corrupt(std::string(kStaleGeneration));
  return m;
}

// ---------------------------------------------------------------------------
// DerivedRunManifest

std::string_view derived_kind_name(DerivedKind kind) {
  const size_t i = static_cast<size_t>(kind);
  // An out-of-range kind prints as "?", a name `read_kind` would refuse.
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view("?");
}

DerivedRunManifest DerivedRunManifest::make(DerivedKind kind, std::string table, std::string column,
                                            uint64_t generation, std::vector<DerivedRunMeta> runs,
                                            std::array<uint64_t, 2> aux) {
  DerivedRunManifest m;
  m.format = kRunManifestFormat;
  m.kind = kind;
  m.table = std::move(table);
  m.column = std::move(column);
  m.generation = generation;
  m.runs = std::move(runs);
  m.aux = aux;
  return m;
}

std::string DerivedRunManifest::encode() const {
  std::string body;
  jsonio::Writer w(body, jsonio::Writer::Style::Compact);
  w.begin_object();
  w.key("format");
  w.uint(format);
  w.key("kind");
  w.string(derived_kind_name(kind));
  w.key("table");
  w.string(table);
  w.key("column");
  w.string(column);
  w.key("generation");
  w.uint(generation);
  w.key("runs");
  write_runs(w, runs);
  w.key("aux");
  w.begin_array();
  w.uint(aux[0]);
  w.uint(aux[1]);
  w.end_array();
  w.end_object();
  return manifest::frame(kDerivedMagic, body);
}

PreparedDerivedRunManifest DerivedRunManifest::prepare(const std::string& target) const {
  // The directory is the target without its last component; trailing
  // slashes do not make a component. The empty path and the root have none.
  size_t end = target.size();
  while (end > 0 && target[end - 1] == '/') --end;
  // The empty path and paths of slashes only, such as "/" or "///", leave `end` at 0.
  if (end == 0) throw Error::invalid_argument("run manifest has no parent");
  // A NUL byte would silently cut the path short at the system call.
  if (target.find('\0') != std::string::npos) throw Error::invalid_argument("run manifest has no utf8 filename");
  if (!identity_valid(*this)) throw Error::invalid_argument(std::string(kBadIdentity));

  // Worked cases: "a/b/" gives name "b" and directory "a"; "x" gives name "x" and directory ".";
  // "/x" gives directory "/"; "a//b" gives directory "a" after the extra slash is trimmed.
  const size_t slash = target.rfind('/', end - 1);
  const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1,
                                         slash == std::string::npos ? end : end - slash - 1);
  std::string dir;
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    size_t dir_end = slash;
    while (dir_end > 0 && target[dir_end - 1] == '/') --dir_end;
    dir = dir_end == 0 ? std::string("/") : target.substr(0, dir_end);
  }

  durable::create_dirs(dir);
  if (name == "." || name == ".." || !util::is_utf8(name)) {
    throw Error::invalid_argument("run manifest has no utf8 filename");
  }

  const std::string frame = encode();
  // A bare name is used as it stands for both paths rather than joined with ".".
  const bool bare = slash == std::string::npos;
  const std::string pending_file = pending_name(name, kDerivedPendingSuffix);
  PendingManifestFile pending(bare ? pending_file : durable::join(dir, pending_file),
                              bare ? name : durable::join(dir, name), dir);
  write_pending(pending, frame);
  return PreparedDerivedRunManifest(std::move(pending));
}

// Returns the outcome, leaving a directory sync failure for the caller to handle.
durable::PublishOutcome PreparedDerivedRunManifest::publish() && { return file_.rename_into_place(); }

void DerivedRunManifest::publish(const std::string& target) const {
  durable::PublishOutcome outcome = std::move(prepare(target)).publish();
  if (outcome.post_rename_error.has_value()) throw Error::io(std::move(*outcome.post_rename_error));
}

DerivedRunManifest DerivedRunManifest::decode(std::string_view bytes) {
  const jsonio::Json json = parse_body(unframe(bytes, kDerivedMagic, kDerivedPrefix), kDerivedPrefix);
  DerivedRunManifest m;
  try {
    jsonio::ObjectReader r(json, "a run manifest object");
    m.format = read_format(r);
    m.kind = read_kind(r);
    m.table = r.string("table");
    m.column = r.string("column");
    m.generation = r.uint("generation");
    m.runs = read_runs<DerivedRunMeta>(r);
    m.aux = read_aux(r);
  } catch (const Error& e) {
    throw corrupt(kDerivedPrefix, e.text());
  }
  if (m.format != kRunManifestFormat) throw corrupt(kDerivedPrefix, "unsupported format " + std::to_string(m.format));
  // A decoded manifest with an empty table or column or a bad run file name is Corrupt.
  if (!identity_valid(m)) throw Error::corrupt(std::string(kBadIdentity));
  return m;
}

DerivedRunManifest DerivedRunManifest::load(const std::string& path, DerivedKind kind, std::string_view table,
                                            std::string_view column, uint64_t generation) {
  DerivedRunManifest m = decode(read_whole(path));
  // Kind, table, column and generation must all match what the caller expects, or the manifest is
  // refused as stale or mismatched.
  if (!same_identity(m, kind, table, column) || m.generation != generation) {
    throw Error::corrupt(std::string(kMismatchedIdentity));
  }
  return m;
}

std::optional<std::vector<std::string>> DerivedRunManifest::referenced_files(const std::string& path,
                                                                             DerivedKind kind,
                                                                             std::string_view table,
                                                                             std::string_view column) {
  std::string bytes;
  if (int err = platform::read_file(path, bytes)) {
    // A missing manifest means no referenced files, while any other read error gives `nullopt`.
    if (err == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  DerivedRunManifest m;
  try {
    m = decode(bytes);
  } catch (const Error&) {
    // A manifest that fails to decode is treated as naming no files.
    return std::vector<std::string>{};
  }
  std::vector<std::string> files;
  // A manifest for another kind, table or column also yields an empty list; its generation is not
  // checked here.
  if (!same_identity(m, kind, table, column)) return files;
  files.reserve(m.runs.size());
  for (DerivedRunMeta& run : m.runs) files.push_back(std::move(run.file));
  return files;
}

}  // namespace vorlakdb::run_manifest
