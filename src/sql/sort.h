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
// keep rows. LIMIT 0 without OFFSET keeps nothing.
//
// Memory: every buffered row is counted with `sorted_row_bytes` against the
// budget, `memory.query_working_bytes`. A push that would take the buffer
// past the budget goes to `flush_run`, the point where the buffer is written
// out as a sorted run and merged at the end. This build keeps every row in
// memory: `flush_run` fails with MemoryLimit instead, and the statement ends
// with that error, never growing past its budget.
//
// Every push and every merged row checks the thread's query control
// (QueryInterrupted). A sorter belongs to one statement on one thread. Not
// copyable; movable.
#ifndef VORLAKDB_SQL_SORT_H_
#define VORLAKDB_SQL_SORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/shared.h"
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

class SpillSorter {
 public:
  // Reads the budget (`query_working_bytes`) from the handle's options.
  // Touches no file; never fails.
  SpillSorter(const db::Db& db, std::vector<SortSpec> specs, bool limited, uint64_t keep);
  SpillSorter(SpillSorter&&) noexcept = default;
  SpillSorter& operator=(SpillSorter&&) noexcept = default;
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  // Takes one row. QueryInterrupted from the query control; MemoryLimit when
  // the rows to keep outgrow the budget.
  void push(SortedOutputRow row);

  // The output values of the rows in order, the first `offset` skipped and
  // at most `limit` taken when `limited` (the same flag as given at
  // construction). Consumes the sorter.
  std::vector<std::vector<Value>> finish(uint64_t offset, bool limited, uint64_t limit) &&;

  uint64_t buffered_bytes() const { return buffered_bytes_; }

 private:
  // Whether `a` comes before `b` in output order.
  bool before(const SortedOutputRow& a, const SortedOutputRow& b) const;
  // Sorts the buffer into output order and, when limited, keeps `keep_` rows.
  void sort_and_prune();
  // Restores the worst-row heap after its root was replaced.
  void sift_worst_down();
  // Moves the last row of the buffer up the heap.
  void sift_worst_up();
  // Where a buffer over the budget goes (see the top of this file).
  [[noreturn]] void flush_run();

  std::vector<SortSpec> specs_;
  bool limited_;
  uint64_t keep_;
  uint64_t budget_;
  std::vector<SortedOutputRow> buffer_;
  uint64_t buffered_bytes_ = 0;
  uint64_t largest_row_ = 0;
};

}  // namespace vorlakdb::sql::exec::sort

#endif  // VORLAKDB_SQL_SORT_H_
