/*
 * Implements the WAL writer: `open` takes the file's current size as `len_`, each append first
 * refuses a poisoned writer, writes, and only then advances `len_` and sets `dirty_`. A failed
 * write goes through `rollback_partial_append`, which truncates back to the old length or poisons
 * the writer. `sync_data` clears `dirty_` on success, and after its first failure it keeps
 * throwing that error.
 */
#include "storage/wal_writer.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <limits>

#include "storage/wal.h"
#include "util/durable.h"
#include "util/saturating.h"

namespace vorlakdb::wal {

namespace {

using util::saturating_add;

// These overloads let `append_batch` treat spans of `std::string` and of `std::string_view` the
// same way.
inline std::string_view view_of(const std::string& s) { return s; }
inline std::string_view view_of(std::string_view s) { return s; }

}  // namespace

WalWriter::WalWriter(platform::File file, uint32_t id, uint64_t len)
    : file_(std::move(file)), id_(id), len_(len), last_sync_(Clock::now()) {}

WalWriter WalWriter::open(const std::string& db_dir, uint32_t id) {
  platform::File file;
  if (int err = platform::open_file(wal_path(db_dir, id), O_WRONLY | O_APPEND | O_CREAT, 0666,
                                    file)) {
    throw Error::io(err);
  }
  struct stat st;
  if (int err = platform::fstat_fd(file.fd(), st)) throw Error::io(err);
  // O_APPEND keeps existing bytes, so the length starts at the file's size and later appends land
  // after it.
  return WalWriter(std::move(file), id, static_cast<uint64_t>(st.st_size));
}

void WalWriter::check_not_poisoned() const {
  if (poisoned_) {
    throw Error::io(
        IoError::other("WAL writer is unusable after an earlier append failure: " + *poisoned_));
  }
}

uint64_t WalWriter::append_commit_unflushed(std::string_view record) {
  check_not_poisoned();
  const uint64_t old_len = len_;
  if (int err = platform::write_all(file_.fd(), record.data(), record.size())) {
    throw rollback_partial_append(old_len, IoError::from_errno(err));
  }
  // `len_` moves only after the whole write succeeded, so during rollback it still equals
  // `old_len`.
  len_ = saturating_add(old_len, record.size());
  dirty_ = true;
  return len_;
}

template <typename Record>
uint64_t WalWriter::append_batch(std::span<const Record> records) {
  check_not_poisoned();
  uint64_t total = 0;
  for (const Record& record : records) {
    uint64_t n = view_of(record).size();
    // The sum is checked before adding, so `total` can never wrap around and understate the bytes
    // to write.
    if (n > std::numeric_limits<uint64_t>::max() - total) {
      throw Error::invalid_argument("WAL batch length overflow");
    }
    total += n;
  }
  // An empty batch, or one holding only empty records, returns here without touching `dirty_`.
  if (total == 0) return len_;

  const uint64_t old_len = len_;
  struct iovec iov[kMaxRecordsPerWrite];
  // Each pass gathers at most 64 non-empty records, so a batch of 130 records becomes writes of
  // 64, 64 and 2.
  for (size_t next = 0; next < records.size();) {
    int count = 0;
    while (next < records.size() && count < static_cast<int>(kMaxRecordsPerWrite)) {
      std::string_view record = view_of(records[next++]);
      if (record.empty()) continue;
      iov[count].iov_base = const_cast<char*>(record.data());
      iov[count].iov_len = record.size();
      ++count;
    }
    // Reached when every remaining record is empty.
    if (count == 0) break;
    // writev_all resumes after a short write at the first unwritten byte,
    // inside a record or at a record boundary.
    if (int err = platform::writev_all(file_.fd(), iov, count)) {
      // Truncating to `old_len` also undoes the earlier writes of this batch that succeeded.
      throw rollback_partial_append(
          old_len, err == platform::kWriteZero
                       ? IoError::write_zero("failed to append coordinated WAL batch")
                       : IoError::from_errno(err));
    }
  }
  len_ = saturating_add(old_len, total);
  dirty_ = true;
  return len_;
}

uint64_t WalWriter::append_commits_unflushed(std::span<const std::string> records) {
  return append_batch(records);
}

uint64_t WalWriter::append_commits_unflushed(std::span<const std::string_view> records) {
  return append_batch(records);
}

Error WalWriter::rollback_partial_append(uint64_t old_len, const IoError& write_error) {
  // Not synced: the bytes being cut were never reported durable, and `len_`
  // still equals `old_len`.
  int err = platform::truncate_fd(file_.fd(), old_len);
  if (err == 0) return Error::io(write_error);
  std::string text = "write failed (" + write_error.text() + "); truncating to " +
                     std::to_string(old_len) + " also failed (" +
                     IoError::from_errno(err).text() + ")";
  // From now on `check_not_poisoned` refuses every append.
  poisoned_ = text;
  return Error::io(IoError::other(std::move(text)));
}

void WalWriter::sync_data() {
  if (sync_failure_) throw Error::io(*sync_failure_);
  if (int err = durable::sync_all(file_.fd())) {
    sync_failure_ = IoError::from_errno(err);
    throw Error::io(err);
  }
  // Only a successful sync resets the timestamp and clears `dirty_`.
  last_sync_ = Clock::now();
  dirty_ = false;
}

}  // namespace vorlakdb::wal
