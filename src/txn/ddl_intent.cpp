// Journalled schema changes: `Db::run_ddl_intent` writes the intent to
// ddl.json, carries it out with `Db::apply_ddl` and removes the journal.
//
// The journal is written through ddl.json.tmp: the temporary file is
// created or truncated, written, synced and closed, renamed to ddl.json,
// and the directory synced. From the rename on, the change belongs to the
// journal: a crash or an error leaves ddl.json for the next writable open,
// which carries the intent out again. Wherever the running process cannot
// tell whether the journal or the change survives (a failure once ddl.json
// may be in place, a failed application, an uncertain removal), writes are
// fenced until that reopen settles it.
//
// Named crash points mark the steps: "ddl.after_tmp_written",
// "ddl.after_rename" (journal durable), "ddl.after_apply" and
// "ddl.after_clear".
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "db/commit.h"
#include "db/maintenance.h"
#include "db/shared.h"
#include "platform/fs.h"
#include "platform/power_loss.h"
#include "schema/ddl.h"
#include "util/durable.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

constexpr const char* kPendingReason = "pending DDL must be recovered before another schema change: ";
constexpr const char* kPendingMessage =
    "a previous DDL intent is still pending; reopen the database to recover it";
constexpr const char* kJournalUncertainReason =
    "DDL intent may have been published despite a sync failure; reopen to recover: ";
constexpr const char* kApplyFailedReason = "DDL application failed with a durable pending intent: ";
constexpr const char* kClearUncertainReason = "DDL completed but intent cleanup was uncertain: ";

bool path_exists(const std::string& path) {
  struct stat st {};
  return platform::stat_path(path, st) == 0;
}

// Writes the journal: ddl.json.tmp written and synced, renamed to ddl.json,
// the directory synced. Throws Io; a temporary file left by a failure stays
// (the next journal truncates it).
void write_journal(const std::string& dir, const std::string& text) {
  const std::string temp = durable::join(dir, ddl::kDdlTempFileName);
  durable::write_synced(temp, text);
  platform::crash_point("ddl.after_tmp_written");
  if (const int err = platform::rename_path(temp, durable::join(dir, ddl::kDdlFileName))) {
    throw Error::io(err);
  }
  platform::crash_point("ddl.after_rename");
  durable::fsync_dir(dir);
}

}  // namespace

void Db::run_ddl_intent(const ddl::DdlIntent& intent) const {
  Shared& shared = *shared_;
  maintenance::ensure_canonical_writable(shared);

  if (std::optional<ddl::DdlIntent> pending = ddl::DdlIntent::load(shared.path)) {
    maintenance::fence_writes(shared, kPendingReason + pending->describe());
    throw Error::with_text(ErrorKind::CommitUnknown, kPendingMessage);
  }

  // Every commit acknowledged before the change is made durable before its
  // journal: a reopen that carries the change out from the journal must not
  // find it done while an earlier commit, never synced under a lighter
  // durability, is lost.
  {
    CommitGuard commit = maintenance::lock_commit_for_maintenance(shared);
    release_on_error(commit, [&] { sync_wal_locked(shared, *commit); });
  }

  try {
    write_journal(shared.path, intent.to_json());
  } catch (const Error& e) {
    if (path_exists(durable::join(shared.path, ddl::kDdlFileName))) {
      maintenance::fence_writes(shared, kJournalUncertainReason + e.display());
    }
    throw;
  }

  try {
    apply_ddl(intent);
  } catch (const Error& e) {
    maintenance::fence_writes(shared, kApplyFailedReason + e.display());
    throw;
  }
  platform::crash_point("ddl.after_apply");

  try {
    ddl::DdlIntent::clear(shared.path);
  } catch (const Error& e) {
    maintenance::fence_writes(shared, kClearUncertainReason + e.display());
    throw;
  }
  platform::crash_point("ddl.after_clear");
}

void Db::apply_ddl(const ddl::DdlIntent& intent) const {
  if (const auto* add = std::get_if<ddl::AddColumn>(&intent.op)) {
    apply_add_column_intent(*add);
    return;
  }
  // A rename or a drop: the rewrite changes the catalog and every stored
  // row in one publication. Carried out again after it was published, it
  // finds nothing under the old name and changes nothing.
  const std::optional<ddl::Rewrite> rewrite = ddl::Rewrite::for_intent(intent);
  rewrite_segments_shared(*shared_, *rewrite);
}

}  // namespace vorlakdb::db
