// The query sorter: puts the rows of one statement into ORDER BY order and
// applies OFFSET and LIMIT, within the statement's memory budget.
//
// Rows are pushed one at a time as they qualify, each with its sort-key
// values, its output values and a sequence number (the caller numbers rows
// in push order); `finish` hands back the output values in order. Output
// order: key by key, `sort_cmp` under the key's collation, reversed for a
// descending key; then the smaller sequence number first. So ties keep push
// order, ascending keys put NULLs first and descending keys last.
//
// With a LIMIT the sorter keeps only the best OFFSET + LIMIT rows ("keep"),
// in a heap whose root is the worst kept row: a row that does not come
// strictly before the root is dropped at once, so a top-k query holds at most
// keep rows. LIMIT 0 without OFFSET keeps nothing. `drops` makes the same
// test on key values alone, so that a caller need not build a row that would
// be dropped; such a caller still checks the query control for that row, as
// `push` would have.
//
// Memory: every buffered row is counted with `sorted_row_bytes` against the
// budget, `memory.query_working_bytes`. A push that would take the buffer
// past the budget first writes the buffer out, sorted (and pruned to keep
// rows), as a run file "query-<ULID>.run" in the query spill directory
// (spill.h); a buffer that reaches the budget is written out at once, so a
// single row larger than the budget becomes a run of its own. Runs are
// frames of u32 length, u64 seq, u32 key count, the keys, u32 value count
// and the values (the `encode_value` encoding), written through an 8 KiB
// buffer and never synced.
//
// Delivery without runs sorts the buffer. With runs, the rest of the buffer
// becomes the last run and the runs are merged: one merge reads at most
// F = clamp(budget / (largest row + 8192), 2, 32) runs through buffers of
// min(budget / 4F, 8192) bytes (1 byte when 4F passes the budget). While
// more than F runs exist, intermediate passes merge groups of F runs into
// "query-merge-<ULID>.run" files (each holding at most keep rows) and
// remove their inputs. Equal keys stay in seq order across runs.
//
// Run files are private (O_EXCL, mode 0600). Every file the sorter may have
// created is listed before it is created, and all of them are removed when
// the sorter is dropped, whether the statement succeeded, failed or was
// cancelled; a failed intermediate pass removes its inputs before it
// returns the error.
//
// Key entries: a caller whose rows would be one binary key (a Blob under
// ascending `sort_cmp`, that is bytewise) and one Int64 value pushes them
// with `push_key` instead, and the sorter keeps no Value for them: their
// bytes go into blocks the sorter owns, and the buffer sorts fixed-size
// entries pointing into them. Each entry is counted, spilled and merged
// exactly as the row {keys: [Blob key], values: [Int64 value]} with its
// sequence number would be (same figure against the budget, same run
// frames, same order). A sorter takes either rows or key entries, and key
// entries only with one ascending key and no limit.
//
// Keys held in the values: a caller without a limit whose every key is
// also one of the row's output values names their positions once
// (`keys_in_values`) and pushes rows with no keys of their own
// (`push_keyed`). Such a row is counted as the row holding a copy of each
// key in its keys would be (`keyed_row_bytes`), its run frame holds the
// keys as that row's would, and it sorts the same: only the copies are not
// made.
//
// Every push and every merged row checks the thread's query control
// (QueryInterrupted). A sorter belongs to one statement on one thread. Not
// copyable; movable.
#ifndef VORLAKDB_SQL_SORT_H_
#define VORLAKDB_SQL_SORT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "sql/spill.h"
#include "value/collate.h"
#include "value/value.h"

namespace vorlakdb::sql::exec::sort {

// One ORDER BY key's direction and collation.
struct SortSpec {
  bool descending = false;
  collate::Collation collation = collate::Collation::Unicode;
};

struct SortedOutputRow {
  std::vector<Value> keys;    // one per SortSpec, in ORDER BY order
  std::vector<Value> values;  // the row as it will be returned
  uint64_t seq = 0;           // push order; the last tie-break
};

// The estimated memory of one row: 56, plus 32 per slot reserved in each
// list, plus per key and value its heap bytes (Text and Blob their capacity,
// Vector 4 per reserved component, Json its tree estimate).
uint64_t sorted_row_bytes(const SortedOutputRow& row);

// `sorted_row_bytes` of the row holding `values` (reserved to their size)
// and, as its keys, copies of `values[p]` for each p of `key_positions`
// (in a list reserved to their number).
uint64_t keyed_row_bytes(const std::vector<Value>& values, std::span<const uint32_t> key_positions);

// `sorted_row_bytes` of the row {keys: [Value::blob(copy of `key_size`
// bytes)], values: [Int64]}, each list holding one slot.
uint64_t key_entry_bytes(size_t key_size);

// One key entry handed back in order. `key` is absent when a run's frame
// does not start its keys with a Blob; `value` is the frame's first value
// (Null when it has none). Both views last until the callback returns.
struct SortedKeyEntry {
  std::optional<std::string_view> key;
  const Value& value;
  uint64_t seq;
};

class SpillSorter {
 public:
  // Reads the budget (`query_working_bytes`) and the spill directory from
  // the handle's options. Touches no file; never fails.
  SpillSorter(const db::Db& db, std::vector<SortSpec> specs, bool limited, uint64_t keep);
  // With an explicit budget and spill directory.
  SpillSorter(std::vector<SortSpec> specs, bool limited, uint64_t keep, uint64_t budget,
              std::string spill_dir);
  SpillSorter(SpillSorter&&) noexcept = default;
  SpillSorter& operator=(SpillSorter&&) noexcept = default;
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  // Takes one row; may write a run. QueryInterrupted from the query
  // control; Io when a run cannot be written; Sql "one query row is too
  // large to spill".
  void push(SortedOutputRow row);

  // Names, for a sorter without a limit that has taken no row, the
  // position in the output values of each key (one per SortSpec): rows are
  // then pushed with `push_keyed`, and `push` is not used.
  void keys_in_values(std::vector<uint32_t> positions);
  // Takes one row whose keys are its values at the positions named by
  // `keys_in_values`; `values` must be reserved to their size. Counted,
  // spilled and ordered as `push` of the row with copies of those keys.
  // Errors as `push`.
  void push_keyed(std::vector<Value> values, uint64_t seq);

  // Takes one key entry (see above); may write a run. Errors as `push`.
  void push_key(std::string_view key, int64_t value, uint64_t seq);

  // Whether `push` would drop at once a row with these key values (one per
  // SortSpec) and a sequence number after every row pushed so far: the
  // sorter keeps a limited number of rows, holds that many, and the keys do
  // not come strictly before the worst kept row's. Always false without a
  // limit. Reads nothing but the buffer; never fails.
  bool drops(std::span<const Value* const> keys) const;
  // The same for a row with sequence number `seq`, which may come before
  // rows already pushed: among equal keys the smaller sequence number wins,
  // as in `push`.
  bool drops(std::span<const Value* const> keys, uint64_t seq) const;
  // The keys a row pushed next must come strictly before to be kept (those
  // of the worst kept row), when the sorter keeps a limited number of rows,
  // at least one, and holds that many; nothing otherwise. With them,
  // `drops(keys)` is true exactly when `keys` do not come strictly before
  // them.
  const std::vector<Value>* bar() const {
    if (!limited_ || keep_ == 0 || buffer_.size() < keep_) return nullptr;
    return &buffer_[0].keys;
  }

  // The output values of the rows in order, the first `offset` skipped and
  // at most `limit` taken when `limited` (the same flag as given at
  // construction). Consumes the sorter.
  std::vector<std::vector<Value>> finish(uint64_t offset, bool limited, uint64_t limit) &&;

  // Hands every row, in order, to `fn`, which owns it from then on. An
  // exception from `fn` ends the iteration. Consumes the sorter. Not for a
  // sorter whose keys are held in the values.
  void for_each_sorted(const std::function<void(SortedOutputRow&&)>& fn) &&;

  // Hands every key entry, in order, to `fn`. An exception from `fn` ends
  // the iteration. Consumes the sorter.
  void for_each_sorted_key(const std::function<void(const SortedKeyEntry&)>& fn) &&;

  uint64_t buffered_bytes() const { return buffered_bytes_; }
  // The largest `sorted_row_bytes` of any row pushed so far, dropped rows
  // included; it sets the merge fan-in.
  uint64_t largest_row() const { return largest_row_; }
  // Run files currently listed (written or being written).
  const std::vector<std::string>& run_paths() const { return runs_.paths(); }

  // How the runs are merged: runs per merge and the bytes of each reader's
  // and writer's buffer.
  struct MergePlan {
    size_t fan_in;
    size_t buffer;
  };
  static MergePlan merge_plan(uint64_t budget, uint64_t largest_row);

 private:
  // Whether `a` comes before `b` in output order.
  bool before(const SortedOutputRow& a, const SortedOutputRow& b) const;
  // Key `i` of `row`: its own, or the value it is held in.
  const Value& key(const SortedOutputRow& row, size_t i) const {
    return i < row.keys.size() ? row.keys[i] : row.values[key_positions_[i]];
  }
  // Sorts the buffer into output order and, when limited, keeps `keep_` rows.
  void sort_and_prune();
  // Restores the worst-row heap after its root was replaced.
  void sift_worst_down();
  // Moves the last row of the buffer up the heap.
  void sift_worst_up();
  // Writes the buffer as a new run and empties it (nothing when empty).
  void flush_run();
  // Merges the runs (after an intermediate pass while more than F exist),
  // handing rows in order to `emit` until it returns false.
  void merge_all(const std::function<bool(SortedOutputRow&&)>& emit);
  // One intermediate pass: groups of F runs into merge files.
  void intermediate_pass(const MergePlan& plan);
  // Merges the runs at `paths` into `emit` (false stops it).
  void merge(const std::vector<std::string>& paths, size_t buffer,
             const std::function<bool(SortedOutputRow&&)>& emit) const;

  // A buffered key entry; its bytes live in `key_blocks_`. `head` holds
  // its first 16 bytes big-endian, zero-padded, so that most comparisons
  // read no key bytes.
  struct KeyEntry {
    uint64_t head[2];
    const char* data;
    size_t size;
    int64_t value;
    uint64_t seq;
  };
  // Copies `key` into the current block (a new one when it does not fit).
  const char* store_key(std::string_view key);
  // Sorts the key entries into output order.
  void sort_keys();
  // Drops every buffered key entry and its blocks.
  void clear_keys();

  std::vector<SortSpec> specs_;
  // Per key, its position in the values of a buffered row without keys
  // (`keys_in_values`); empty otherwise.
  std::vector<uint32_t> key_positions_;
  bool limited_;
  uint64_t keep_;
  uint64_t budget_;
  std::vector<SortedOutputRow> buffer_;
  std::vector<KeyEntry> key_entries_;
  std::vector<std::unique_ptr<char[]>> key_blocks_;
  size_t key_block_used_ = 0;  // bytes taken in key_blocks_.back()
  uint64_t buffered_bytes_ = 0;
  uint64_t largest_row_ = 0;
  std::string spill_dir_;
  spill::SpillFiles runs_;
};

// Reads the rows of one run file in order. Not copyable; movable.
class SpillRunReader {
 public:
  SpillRunReader(const std::string& path, size_t buffer_size) : frames_(path, buffer_size) {}
  // The next row, or nothing at the end of the run. Corrupt "truncated
  // query spill frame" / "query spill frame has trailing bytes"; Io when a
  // frame runs past the end of the file.
  std::optional<SortedOutputRow> next_row();

 private:
  spill::SpillFrameReader frames_;
  std::string payload_;
};

// Appends the frame of `row` (length included) to `out`. Sql "one query row
// is too large to spill" when its payload passes 4 GiB - 1.
void encode_sorted_row(const SortedOutputRow& row, std::string& out);
// The same for a row without keys of its own, whose keys are its values
// at `key_positions`: the frame of the row holding copies of them.
void encode_sorted_row(const SortedOutputRow& row, std::span<const uint32_t> key_positions,
                       std::string& out);

}  // namespace vorlakdb::sql::exec::sort

#endif  // VORLAKDB_SQL_SORT_H_
