// The groups of an aggregate query and their way out: what every grouping
// road (one table in memory or spilled, joined rows) shares.
//
// Group key bytes: the concatenated `encode_value` encodings of a row's
// group key values, in GROUP BY order (Null for a slot or column the row
// lacks). Two rows are in one group exactly when their key bytes are equal:
// NULL keys form one group, texts differing in case are two.
//
// `GroupTable` holds hashed groups in order of creation, each with the key
// values and first-row ordinal of its first row and one `AggState` per
// aggregate call. Adding a row reports by how many bytes the table's
// estimate grew: for a new group its key bytes' length, plus
// `value_heap_bytes` of each key value, plus 64 per aggregate call, plus
// 104; plus the growth each state reports. Without group keys the table
// holds one group from the start (no key, first row 0) and adds every row
// to it. A row's key bytes are built in a buffer reused from row to row and
// looked up as a view; only a new group copies them, into blocks of key
// bytes the table owns, so a row of an existing group allocates nothing
// (unless a state keeps a new value). When every aggregate call is a plain
// COUNT, the table keeps the counts in one array instead of a list of
// states per group and makes the groups' states when `groups` is called.
//
// `queue_aggregate_group` finishes one group (every state, in plan order,
// before HAVING, so a group HAVING would drop still fails the query on a
// state error), evaluates HAVING (only TRUE keeps the group), projects the
// output row and pushes it into the query's output sorter under the ORDER
// BY values (or, without ORDER BY, its first-row ordinal) with the
// first-row ordinal as sequence number: the groups come out in ORDER BY
// order and otherwise in the order of their first rows, whichever road
// produced them and in whatever order it queued them. A group the sorter
// would drop at once (LIMIT) is not built into a row.
//
// Everything here belongs to one statement on one thread.
#ifndef VORLAKDB_SQL_AGGREGATE_GROUPS_H_
#define VORLAKDB_SQL_AGGREGATE_GROUPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "sql/agg_state.h"
#include "sql/aggregate_plan.h"
#include "sql/query_output.h"
#include "sql/rows.h"
#include "sql/sort.h"

namespace vorlakdb::sql::exec {

struct Window;

// Reads given columns from execution rows, remembering where in its record
// each column was last found: the rows of one table lay out their columns
// alike, so a column is looked for there first.
class ColumnReader {
 public:
  explicit ColumnReader(std::vector<ColRef> columns)
      : columns_(std::move(columns)), hints_(columns_.size(), 0) {}

  size_t size() const { return columns_.size(); }
  // The value of column `i` in `row`, borrowed; Null when absent.
  const Value& value(RowView row, size_t i);

 private:
  std::vector<ColRef> columns_;
  std::vector<uint32_t> hints_;
};

// One aggregate call's argument per row: reads it and feeds it to a state.
class ArgumentReader {
 public:
  explicit ArgumentReader(const AggregatePlan& plan);
  // The argument of call `i` in `row` (Null for COUNT(*)), borrowed.
  const Value& value(RowView row, size_t i) {
    return column_of_[i] < 0 ? null_value() : columns_.value(row, static_cast<size_t>(column_of_[i]));
  }
  bool has_argument(size_t i) const { return column_of_[i] >= 0; }
  // Feeds `row` to `states` (one per call, plan order); returns the growth.
  uint64_t update(RowView row, std::vector<AggState>& states);

 private:
  ColumnReader columns_;
  std::vector<int32_t> column_of_;  // per call: its column in `columns_`, or -1
};

// Appends the group key bytes of `row` to `out`.
void append_group_key_bytes(std::string& out, RowView row, ColumnReader& keys);

struct HashedGroup {
  std::vector<Value> key_values;  // GROUP BY order
  std::vector<AggState> states;   // plan order
  uint64_t first_row = 0;
};

// Not copyable.
class GroupTable {
 public:
  // `plan` must outlive the table.
  explicit GroupTable(const AggregatePlan& plan);
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // Adds `row`, whose ordinal among the rows is `ordinal`, to its group
  // (made when new); returns the growth of the estimate. A state's error
  // is thrown. Not called after `groups` until `clear`.
  uint64_t add(RowView row, uint64_t ordinal);

  // The groups in order of creation, each with its states.
  std::vector<HashedGroup>& groups();
  // Drops every group.
  void clear();

 private:
  // Copies key bytes into blocks that never move, so that views of them
  // stay valid until `clear`.
  class KeyBlocks {
   public:
    std::string_view copy(std::string_view bytes);
    void clear();

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;
    size_t size_ = 0;  // of the last block
  };

  const AggregatePlan& plan_;
  ColumnReader keys_;
  ArgumentReader args_;
  std::string key_bytes_;
  KeyBlocks key_blocks_;
  absl::flat_hash_map<std::string_view, uint32_t> index_;
  std::vector<HashedGroup> groups_;
  // Every call is COUNT without DISTINCT: the counts, calls per group.
  bool counts_only_ = false;
  bool counts_made_ = false;
  std::vector<uint64_t> counts_;
};

// The output sorter of an aggregate query: keys from `order` (or one
// ascending key without ORDER BY), keeping OFFSET + LIMIT rows under LIMIT.
sort::SpillSorter aggregate_output_sorter(const db::Db& db, const std::vector<AggOrderKey>& order,
                                          const Window& window);

void queue_aggregate_group(sort::SpillSorter& out, const AggregatePlan& plan,
                           const std::vector<AggOrderKey>& order, std::vector<Value> key_values,
                           std::vector<AggState> states, uint64_t first_row);

// The statement's result: the sorted groups after OFFSET and LIMIT, under
// the plan's output names.
QueryOutput aggregate_result(sort::SpillSorter&& out, const AggregatePlan& plan,
                             const Window& window);

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_AGGREGATE_GROUPS_H_
