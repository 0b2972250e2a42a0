// The grace hash join: joins the rows built so far (left, the probe side)
// with a new table (right, the build side) on one column pair, within the
// statement's working memory whatever the size of either side. It is the
// join stage of the pipeline (row_sink.h) for RIGHT joins and for columns
// that are neither the implicit id nor indexed.
//
// Rows join when their join keys (`join_key`) are equal byte strings; a
// NULL or absent value has no key and never joins. A left value is first
// converted to the type of the new table's column as an index probe would
// convert it (`values::coerce_for_lookup`: numbers between Int64, Float64
// and Timestamp when exact, a Text parsed as a Timestamp, Date or Time),
// and one that does not convert joins nothing; so every strategy pairs the
// same rows, with or without an index.
//
// Partitioning. The left rows, as they arrive, and then the new table's
// records that pass its conjuncts (read in batches through its access path
// at the statement's snapshot) are written to 16 partition files each,
// partition = FNV-1a 64 of the key seeded by the depth, modulo 16 (a
// missing key hashes as the single byte 0xFF). Files, in the query spill
// directory: "hash-<ULID>-<level>-l-<i>.run" (left, joined-row frames) and
// "hash-<ULID>-<level>-r-<i>.run" (right, named-record frames), the level
// "root" for the first set and "d1".."d4" for repartitioned ones.
//
// With T = max(budget / 2, 1), budget being memory.query_working_bytes:
//   - a partition whose right file holds at most T frame bytes is joined in
//     memory: its records are loaded and hashed, the left file is streamed
//     through; if the loaded records' estimate exceeds T (and there are at
//     least two) it is handled as skewed instead;
//   - a larger one is split into 16 finer partitions with the next depth's
//     seed, up to depth 4; when a split leaves the largest child right file
//     as large as the parent (all keys equal), or at depth 4, the pair is
//     skewed;
//   - a skewed pair is joined chunk by chunk: records are loaded until their
//     estimate reaches T (the record that reaches it included), and the
//     whole left file is streamed through each chunk. A LEFT join keeps one
//     byte per left row in "hash-<ULID>-matched.run" (1 once matched), and
//     emits the rows still at 0 after the last chunk.
//
// Output order: partitions in ascending order, a repartitioned partition's
// children in full before the next partition of its level. In memory: left
// rows in arrival order, each followed by its matches in scan order, an
// unmatched LEFT row in its own place, then (RIGHT) the unmatched records
// in scan order. Skewed: per chunk the left rows with that chunk's
// matches, then (RIGHT) the chunk's unmatched records; after the last chunk
// (LEFT) the unmatched left rows in arrival order.
//
// Memory: one build side (at most T by its record estimate, or a single
// record) or one chunk (less than T, plus the record that reaches T) is
// held at a time, with its hash table, and charged to the statement's
// budget. The join alone never exceeds that bound, so only the records
// below T are charged strictly (MemoryLimit when other holders of the
// statement have taken the room); the first record, the record that
// reaches T and the hash table are admitted with whatever room is left (a
// join of a record larger than the budget still runs). Left rows are never
// held beyond the one being read.
//
// Files: private (O_EXCL, mode 0600), every path registered before its
// file is created, all removed when the join is dropped, after success,
// failure or cancellation. Errors: Io of any file operation (a one-byte
// write that writes nothing: write-zero "failed to write whole buffer");
// the frame and size errors of spill.h; the reads' errors; the conjuncts'
// evaluation errors; QueryInterrupted from the thread's query control,
// checked for every row read back from a partition. Not copyable.
#ifndef VORLAKDB_SQL_GRACE_JOIN_H_
#define VORLAKDB_SQL_GRACE_JOIN_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/shared.h"
#include "platform/fs.h"
#include "sql/budget.h"
#include "sql/row_sink.h"
#include "sql/spill.h"
#include "txn/snapshot.h"
#include "value/value.h"

namespace vorlakdb::sql::exec {

// The bytes two join values must share to match, written into `out`; false
// (and `out` untouched) for Null. A Float64 with an integral value that
// fits int64 (either zero included) and a Timestamp become the Int64 they
// hold, so 2.0 joins 2 and -0.0 joins 0; every other value, Date and Time
// included, stays as it is. The bytes are the value's `encode_value` form.
bool join_key_into(const Value& value, std::string& out);
std::optional<std::string> join_key(const Value& value);

// The partition of `key` (nothing: the missing key) at `depth`.
uint32_t join_partition(const std::optional<std::string_view>& key, uint32_t depth);

class GraceHashJoin final : public RowSink {
 public:
  static constexpr uint32_t kPartitions = 16;
  static constexpr uint32_t kMaxDepth = 4;
  // Partition files are written in blocks of about this many bytes.
  static constexpr size_t kWriteBlock = 16384;

  // Creates the spill directory; the root partition set follows with the
  // first row or at `finish`.
  GraceHashJoin(const db::Db& db, const db::Snapshot& snapshot, const JoinSpec& join,
                QueryBudget& budget, RowSink& next);
  ~GraceHashJoin() override = default;

  // Writes one left row to its root partition.
  bool push(RowView row) override;
  // Reads the new table into the right partitions, joins every partition
  // into `next`, then finishes `next`.
  void finish() override;

 private:
  // One level's partition files. Frames are gathered per file and written
  // in blocks of about `kWriteBlock` bytes rather than one write each; the
  // files hold the same bytes once `finish_writing` has run.
  struct PartitionSet {
    std::array<std::string, kPartitions> left_paths;
    std::array<std::string, kPartitions> right_paths;
    std::array<platform::File, kPartitions> left;
    std::array<platform::File, kPartitions> right;
    std::array<uint64_t, kPartitions> right_bytes{};
    // Frames not yet written, per file.
    std::array<std::string, kPartitions> left_pending;
    std::array<std::string, kPartitions> right_pending;

    // Adds one frame of `payload` to left / right file `p`; returns the
    // frame's length (payload + 4). The errors of `spill::write_spill_frame`.
    uint64_t add_left(uint32_t p, std::string_view payload);
    uint64_t add_right(uint32_t p, std::string_view payload);
    // Writes every pending frame, the left files' in partition order and
    // then the right files', (Io on failure) and closes the files.
    void finish_writing();
    void close();
  };

  PartitionSet new_partition_set(const std::string& level);
  // The root partition set, made on first use.
  PartitionSet& root();
  void scan_right();
  // Each returns true when `next` wants no more rows.
  bool process_partition(const std::string& left, const std::string& right, uint32_t depth,
                         uint64_t right_bytes);
  bool in_memory_join(const std::string& left, const std::string& right);
  bool repartition(const std::string& left, const std::string& right, uint32_t depth,
                   uint64_t right_bytes);
  bool process_skewed_partition(const std::string& left, const std::string& right);

  // The key of a left row / right record into `key_`; false when missing.
  bool left_key(RowView row);
  bool right_key(const db::Record& record);
  // The key of the left value `value` appended to `key_` (cleared by the
  // caller); false when it has none.
  bool left_value_key(const Value& value);
  // The same, read from the frames' payloads without decoding them: a
  // joined row, a named record. The right key also comes back, pointing
  // into `payload` when the key is the value's encoding as it lies there
  // (else into `key_`); nothing when missing.
  bool left_payload_key(std::string_view payload);
  std::optional<std::string_view> right_payload_key(std::string_view payload);
  // Adds `row` as a joined-row frame to root left file `p`.
  void write_left(uint32_t p, RowView row);
  // The joined row of a left frame, decoded into buffers that the next row
  // reuses.
  RowView decode_left(std::string_view payload);
  // Passes `left` widened by `right` (or an empty slot) to `next_`.
  bool emit(RowView left, const db::Record* right);
  bool emit_unmatched_right(const db::Record& right);

  const db::Db& db_;
  const db::Snapshot& snapshot_;
  JoinSpec join_;
  QueryBudget& budget_;
  RowSink& next_;
  uint64_t budget_bytes_;
  uint64_t threshold_;
  // The type of the new table's join column; left values are converted to
  // it before their key is taken.
  ColumnType right_type_;
  std::string spill_dir_;
  spill::SpillFiles files_;
  std::optional<PartitionSet> root_;
  std::string key_;
  // Where the join columns were found in the last left row / right record.
  uint32_t left_hint_ = 0;
  uint32_t right_hint_ = 0;
  std::vector<const db::Record*> out_slots_;
  // The last left row decoded from a partition file.
  std::vector<db::Record> left_records_;
  std::vector<const db::Record*> left_slots_;
};

}  // namespace vorlakdb::sql::exec

#endif  // VORLAKDB_SQL_GRACE_JOIN_H_
