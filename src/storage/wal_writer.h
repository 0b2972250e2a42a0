// The WAL writer: appends encoded commit records (see wal.h) to the live WAL
// file and makes them durable on request.
//
// Appending and syncing are separate steps, so that the commit pipeline can
// append under the commit lock, make the commit visible, and sync later,
// alone or for a whole group of commits. The writer has no lock of its own:
// the writer installed in a database is only used under the database's
// commit lock, and a writer opened for a new WAL file is used by its opener
// alone until it is installed.
//
// Contract:
//  - While not poisoned, the file holds exactly `len()` bytes of complete
//    records. A failed append is undone by truncating the file back to its
//    old length (not synced) and reported as the write's own Io error; if
//    that truncation fails too, the writer is poisoned for good and refuses
//    every further append.
//  - `dirty()` is set by every successful append and cleared only by a
//    successful sync.
//  - A failed sync is final for this writer. After a failed fsync the kernel
//    may have dropped the unwritten pages and marked them clean, so a later
//    fsync could succeed without the earlier records being on disk. Every
//    later `sync_data` therefore fails with the first failure's error, without
//    asking the OS again, and `dirty()` stays set. Appends still work (when to
//    stop writing is the caller's decision); they just never become durable
//    through this writer.
//  - Dropping a writer closes its file without syncing it.
//
// Syncs follow the file-sync rule of durable.h (`durable::sync_all`): the
// full-sync control, with one unretried attempt first under the process-wide
// full-sync flag, then retried only while interrupted.
#ifndef VORLAKDB_STORAGE_WAL_WRITER_H_
#define VORLAKDB_STORAGE_WAL_WRITER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace vorlakdb::wal {

// Not copyable; movable.
class WalWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // Most records gathered into one vectored write of a batch.
  static constexpr size_t kMaxRecordsPerWrite = 64;

  // Opens (creating with mode 0666 when missing) "{db_dir}/wal/{id}" for
  // appending. An existing file is kept as it is; `len()` starts at its size.
  // Throws Io.
  static WalWriter open(const std::string& db_dir, uint32_t id);

  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&&) noexcept = default;
  ~WalWriter() = default;

  // Appends one encoded record; returns the new length. Nothing is synced.
  // Throws Io (see the contract above).
  uint64_t append_commit_unflushed(std::string_view record);

  // Appends records back to back with vectored writes of at most
  // `kMaxRecordsPerWrite` records each; returns the new length. An empty
  // batch (or one of empty records) writes nothing and leaves `dirty()`
  // alone. Throws Io, or InvalidArgument "WAL batch length overflow". A
  // write call that writes nothing is an Io error of kind write-zero,
  // "failed to append coordinated WAL batch" (a single record's append gets
  // the platform's plain write-zero error).
  uint64_t append_commits_unflushed(std::span<const std::string> records);
  uint64_t append_commits_unflushed(std::span<const std::string_view> records);

  // Syncs the file. Throws Io with the sync's error; see the contract for a
  // sync after a failed one. A poisoned writer can still be synced.
  void sync_data();

  // Undoes a failed append: truncates the file back to `old_len`. Returns the
  // error to report: `write_error` when the truncation worked, else the
  // combined text (and the writer is poisoned).
  Error rollback_partial_append(uint64_t old_len, const IoError& write_error);

  uint32_t id() const { return id_; }
  uint64_t len() const { return len_; }
  Clock::time_point last_sync() const { return last_sync_; }
  // Whole milliseconds since the last sync (0 when the clock reads earlier).
  uint64_t ms_since_last_sync() const {
    const Clock::time_point now = Clock::now();
    if (now <= last_sync_) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sync_).count());
  }
  bool dirty() const { return dirty_; }
  // Why appends are refused, once they are.
  const std::optional<std::string>& poisoned() const { return poisoned_; }
  // The error of the first failed sync, once there was one.
  const std::optional<IoError>& sync_failure() const { return sync_failure_; }

 private:
  WalWriter(platform::File file, uint32_t id, uint64_t len);

  void check_not_poisoned() const;
  template <typename Record>
  uint64_t append_batch(std::span<const Record> records);

  platform::File file_;
  uint32_t id_ = 0;
  uint64_t len_ = 0;
  Clock::time_point last_sync_;
  bool dirty_ = false;
  std::optional<std::string> poisoned_;
  std::optional<IoError> sync_failure_;
};

}  // namespace vorlakdb::wal

#endif  // VORLAKDB_STORAGE_WAL_WRITER_H_
