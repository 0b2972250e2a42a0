#include "sql/grace_join.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "sql/exec.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/query_control.h"
#include "util/saturating.h"
#include "util/ulid.h"

namespace vorlakdb::sql::exec {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kDepthStep = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();
// The read buffer of each partition file read back: a join streams whole
// files, so a few large reads serve better than many page-sized ones.
constexpr size_t kReadBlock = 65536;

using util::saturating_add;

const Value& column_of(const db::Record* record, const std::string& column) {
  if (record == nullptr) return null_value();
  auto it = record->find(column);
  return it == record->end() ? null_value() : it->second;
}

// Heap bytes of a string beyond its inline buffer.
uint64_t string_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The type the new table's join column holds (the implicit id: Text).
ColumnType right_column_type(const JoinSpec& join) {
  const schema::Column* column = join.table->schema.column(join.right_column);
  return column != nullptr ? column->type : ColumnType::Text;
}

Error short_read() { return Error::io(IoError::other("failed to fill whole buffer")); }

// A build side or chunk in memory: the records in file order, a hash table
// from key bytes to the ascending chain of their positions, and one matched
// flag per record. What it holds is charged to the statement's budget. The
// join bounds it itself (a build side by the threshold, a chunk by the
// threshold plus the record that reaches it), so only the records below
// the threshold are charged strictly; the first record, the record that
// reaches the threshold and the hash table are admitted with whatever room
// is left, so that the join never fails for memory on its own. Releases
// its charge when cleared or dropped.
class BuildSide {
 public:
  BuildSide(QueryBudget& budget, uint64_t budget_bytes) : budget_(budget), budget_bytes_(budget_bytes) {}
  BuildSide(const BuildSide&) = delete;
  BuildSide& operator=(const BuildSide&) = delete;
  ~BuildSide() { clear(); }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const db::Record& record(uint32_t i) const { return records_[i]; }

  // `admit`: the record is part of the join's own bound (see above).
  void add(db::Record record, uint64_t estimate, bool admit) {
    charge(estimate, admit || records_.empty());
    records_.push_back(std::move(record));
  }

  // Builds the hash table on `column`; records without a key are left out.
  void index(const std::string& column, std::string& key) {
    next_.assign(records_.size(), kNoPosition);
    matched_.assign(records_.size(), false);
    charge(static_cast<uint64_t>(records_.size()) * 5, true);
    for (uint32_t i = 0; i < records_.size(); ++i) {
      key.clear();
      if (!join_key_into(column_of(&records_[i], column), key)) continue;
      auto it = chains_.find(key);
      if (it == chains_.end()) {
        charge(48 + string_heap(key), true);
        chains_.emplace(key, Chain{i, i});
      } else {
        next_[it->second.tail] = i;
        it->second.tail = i;
      }
    }
  }

  // The first position holding `key`, or kNoPosition; `next` walks on.
  uint32_t first(const std::string& key) const {
    auto it = chains_.find(key);
    return it == chains_.end() ? kNoPosition : it->second.head;
  }
  uint32_t next(uint32_t i) const { return next_[i]; }
  void set_matched(uint32_t i) { matched_[i] = true; }
  bool matched(uint32_t i) const { return matched_[i]; }

  void clear() {
    records_.clear();
    records_.shrink_to_fit();
    chains_ = {};
    next_ = {};
    matched_ = {};
    budget_.release(charged_);
    charged_ = 0;
  }

 private:
  struct Chain {
    uint32_t head;
    uint32_t tail;
  };

  // `admit`: take what room is left rather than fail.
  void charge(uint64_t bytes, bool admit) {
    if (admit) {
      const uint64_t room = budget_bytes_ > budget_.used() ? budget_bytes_ - budget_.used() : 0;
      bytes = std::min(bytes, room);
    }
    budget_.charge(bytes);
    charged_ += bytes;
  }

  QueryBudget& budget_;
  uint64_t budget_bytes_;
  uint64_t charged_ = 0;
  std::vector<db::Record> records_;
  absl::flat_hash_map<std::string, Chain> chains_;
  std::vector<uint32_t> next_;
  std::vector<bool> matched_;
};

}  // namespace

bool join_key_into(const Value& v, std::string& out) {
  if (v.is_null()) return false;
  if (v.tag() == Value::Tag::Float64) {
    const double x = v.as_float64();
    if (std::isfinite(x) && x >= -kTwoPow63 && x < kTwoPow63 && x == std::trunc(x)) {
      value::encode_value(out, Value::int64(static_cast<int64_t>(x)));
      return true;
    }
  } else if (v.tag() == Value::Tag::Timestamp) {
    value::encode_value(out, Value::int64(v.as_timestamp()));
    return true;
  }
  value::encode_value(out, v);
  return true;
}

std::optional<std::string> join_key(const Value& value) {
  std::string out;
  if (!join_key_into(value, out)) return std::nullopt;
  return out;
}

uint32_t join_partition(const std::optional<std::string_view>& key, uint32_t depth) {
  uint64_t h = kFnvOffset ^ (static_cast<uint64_t>(depth) * kDepthStep);
  if (!key) {
    h = (h ^ 0xFFu) * kFnvPrime;
  } else {
    for (unsigned char b : *key) h = (h ^ b) * kFnvPrime;
  }
  return static_cast<uint32_t>(h & (GraceHashJoin::kPartitions - 1));
}

namespace {

// Appends the frame of `payload` to `pending`, the frames bound for `file`
// not yet written, and writes them out once they fill a block. A frame as
// large as a block is written at once, after what was pending, so that it
// is never copied (and its size is checked there: a smaller one cannot
// pass the frame's limit).
uint64_t add_frame(const platform::File& file, std::string& pending, std::string_view payload) {
  constexpr size_t kBlock = GraceHashJoin::kWriteBlock;
  if (payload.size() >= kBlock) {
    if (!pending.empty()) {
      if (int err = platform::write_all(file.fd(), pending.data(), pending.size())) throw Error::io(err);
      pending.clear();
    }
    return spill::write_spill_frame(file.fd(), payload);
  }
  if (pending.capacity() < kBlock + 4) pending.reserve(kBlock + 4);
  util::put_le32(pending, static_cast<uint32_t>(payload.size()));
  pending.append(payload);
  if (pending.size() >= kBlock) {
    if (int err = platform::write_all(file.fd(), pending.data(), pending.size())) throw Error::io(err);
    pending.clear();
  }
  return payload.size() + 4;
}

}  // namespace

uint64_t GraceHashJoin::PartitionSet::add_left(uint32_t p, std::string_view payload) {
  return add_frame(left[p], left_pending[p], payload);
}

uint64_t GraceHashJoin::PartitionSet::add_right(uint32_t p, std::string_view payload) {
  return add_frame(right[p], right_pending[p], payload);
}

void GraceHashJoin::PartitionSet::finish_writing() {
  auto flush = [](const platform::File& file, std::string& pending) {
    if (pending.empty()) return;
    if (int err = platform::write_all(file.fd(), pending.data(), pending.size())) throw Error::io(err);
    pending.clear();
  };
  // The left files first, then the right ones.
  for (uint32_t i = 0; i < kPartitions; ++i) {
    flush(left[i], left_pending[i]);
    left_pending[i] = std::string();
  }
  for (uint32_t i = 0; i < kPartitions; ++i) {
    flush(right[i], right_pending[i]);
    right_pending[i] = std::string();
  }
  close();
}

void GraceHashJoin::PartitionSet::close() {
  for (platform::File& f : left) f.close();
  for (platform::File& f : right) f.close();
}

GraceHashJoin::GraceHashJoin(const db::Db& db, const db::Snapshot& snapshot, const JoinSpec& join,
                             QueryBudget& budget, RowSink& next)
    : db_(db),
      snapshot_(snapshot),
      join_(join),
      budget_(budget),
      next_(next),
      budget_bytes_(db.shared()->options.memory.query_working_bytes),
      threshold_(std::max<uint64_t>(budget_bytes_ / 2, 1)),
      right_type_(right_column_type(join)),
      spill_dir_(spill::spill_directory(db.shared()->options.memory)),
      out_slots_(join.right_slot + 1, nullptr) {
  spill::create_spill_directory(spill_dir_);
}

GraceHashJoin::PartitionSet& GraceHashJoin::root() {
  // Made when first needed, so that the stages of a long pipeline do not
  // all hold their files open at once.
  if (!root_) root_ = new_partition_set("root");
  return *root_;
}

GraceHashJoin::PartitionSet GraceHashJoin::new_partition_set(const std::string& level) {
  PartitionSet set;
  const std::string prefix = "hash-" + util::new_ulid_text() + "-" + level;
  for (uint32_t i = 0; i < kPartitions; ++i) {
    set.left_paths[i] = durable::join(spill_dir_, prefix + "-l-" + std::to_string(i) + ".run");
    set.right_paths[i] = durable::join(spill_dir_, prefix + "-r-" + std::to_string(i) + ".run");
    files_.add(set.left_paths[i]);
    files_.add(set.right_paths[i]);
    set.left[i] = spill::create_spill_file(set.left_paths[i]);
    set.right[i] = spill::create_spill_file(set.right_paths[i]);
  }
  return set;
}

bool GraceHashJoin::left_key(RowView row) {
  key_.clear();
  const Value& value = ctx_col_value(row, join_.left, nullptr);
  // Converted as an index probe converts it, so that the join finds the
  // same partners with or without an index on the new table's column. A
  // value of the column's own type needs no copy (`join_key_into` takes
  // either zero as 0).
  if (value.is_null() || value.matches(right_type_)) return join_key_into(value, key_);
  const std::optional<Value> converted = join_lookup_value(value, right_type_);
  return converted && join_key_into(*converted, key_);
}

bool GraceHashJoin::right_key(const db::Record& record) {
  key_.clear();
  return join_key_into(column_of(&record, join_.right_column), key_);
}

void GraceHashJoin::write_left(uint32_t p, RowView row) {
  scratch_.clear();
  util::put_le32(scratch_, static_cast<uint32_t>(row.size()));
  for (const db::Record* slot : row) {
    scratch_.push_back(slot != nullptr ? '\1' : '\0');
    if (slot != nullptr) spill::encode_spill_record(*slot, scratch_);
  }
  root().add_left(p, scratch_);
}

bool GraceHashJoin::push(RowView row) {
  const bool has_key = left_key(row);
  const uint32_t p = join_partition(has_key ? std::optional<std::string_view>(key_) : std::nullopt, 0);
  write_left(p, row);
  return false;
}

void GraceHashJoin::scan_right() {
  PartitionSet& root = this->root();
  for_each_table_record(db_, snapshot_, *join_.table, join_.right_slot, *join_.conjuncts,
                        [&](const db::Record& record) {
                          const bool has_key = right_key(record);
                          const uint32_t p = join_partition(
                              has_key ? std::optional<std::string_view>(key_) : std::nullopt, 0);
                          scratch_.clear();
                          spill::encode_spill_record(record, scratch_);
                          root.right_bytes[p] = saturating_add(root.right_bytes[p], root.add_right(p, scratch_));
                          return false;
                        });
}

void GraceHashJoin::finish() {
  scan_right();
  PartitionSet& root = this->root();
  root.finish_writing();
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (process_partition(root.left_paths[p], root.right_paths[p], 0, root.right_bytes[p])) break;
  }
  next_.finish();
}

bool GraceHashJoin::emit(const JoinedRow& left, const db::Record* right) {
  for (uint32_t i = 0; i < join_.right_slot; ++i) {
    out_slots_[i] = i < left.size() ? left[i].get() : nullptr;
  }
  out_slots_[join_.right_slot] = right;
  return next_.push(RowView(out_slots_));
}

bool GraceHashJoin::emit_unmatched_right(const db::Record& right) {
  std::fill(out_slots_.begin(), out_slots_.end(), nullptr);
  out_slots_[join_.right_slot] = &right;
  return next_.push(RowView(out_slots_));
}

bool GraceHashJoin::process_partition(const std::string& left, const std::string& right,
                                      uint32_t depth, uint64_t right_bytes) {
  if (right_bytes <= threshold_) return in_memory_join(left, right);
  if (depth >= kMaxDepth) return process_skewed_partition(left, right);
  return repartition(left, right, depth, right_bytes);
}

bool GraceHashJoin::in_memory_join(const std::string& left, const std::string& right) {
  BuildSide build(budget_, budget_bytes_);
  {
    spill::SpillFrameReader records(right, kReadBlock);
    uint64_t estimate = 0;
    while (std::optional<db::Record> record = records.next_record()) {
      query_control::check_current();
      const uint64_t bytes = record_bytes(*record);
      estimate = saturating_add(estimate, bytes);
      // Too large to hash in memory: the pair is joined in chunks. Found as
      // soon as a second record takes the estimate past the threshold.
      if (estimate > threshold_ && !build.empty()) {
        build.clear();
        return process_skewed_partition(left, right);
      }
      build.add(std::move(*record), bytes, false);
    }
  }
  build.index(join_.right_column, key_);

  spill::SpillFrameReader rows(left, kReadBlock);
  std::string payload;
  while (rows.next_frame(payload)) {
    query_control::check_current();
    const JoinedRow row = spill::decode_spill_exec_row(payload);
    const JoinedRowView view(row);
    bool matched = false;
    if (left_key(view.view())) {
      for (uint32_t i = build.first(key_); i != kNoPosition; i = build.next(i)) {
        build.set_matched(i);
        matched = true;
        if (emit(row, &build.record(i))) return true;
      }
    }
    if (!matched && join_.kind == ast::JoinKind::Left && emit(row, nullptr)) return true;
  }
  if (join_.kind == ast::JoinKind::Right) {
    for (uint32_t i = 0; i < build.size(); ++i) {
      if (!build.matched(i) && emit_unmatched_right(build.record(i))) return true;
    }
  }
  return false;
}

bool GraceHashJoin::repartition(const std::string& left, const std::string& right, uint32_t depth,
                                uint64_t right_bytes) {
  const uint32_t d = depth + 1;
  PartitionSet set = new_partition_set("d" + std::to_string(d));
  std::string payload;
  {
    spill::SpillFrameReader rows(left, kReadBlock);
    while (rows.next_frame(payload)) {
      query_control::check_current();
      const JoinedRow row = spill::decode_spill_exec_row(payload);
      const JoinedRowView view(row);
      const bool has_key = left_key(view.view());
      const uint32_t p = join_partition(has_key ? std::optional<std::string_view>(key_) : std::nullopt, d);
      set.add_left(p, payload);
    }
  }
  {
    spill::SpillFrameReader records(right, kReadBlock);
    while (records.next_frame(payload)) {
      query_control::check_current();
      size_t pos = 0;
      const db::Record record = spill::decode_spill_record(payload, pos);
      if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
      const bool has_key = right_key(record);
      const uint32_t p = join_partition(has_key ? std::optional<std::string_view>(key_) : std::nullopt, d);
      set.right_bytes[p] = saturating_add(set.right_bytes[p], set.add_right(p, payload));
    }
  }
  set.finish_writing();
  // A split that leaves the largest build side as large as before (every
  // key equal) cannot help: the pair is joined in chunks instead.
  if (*std::max_element(set.right_bytes.begin(), set.right_bytes.end()) >= right_bytes) {
    return process_skewed_partition(left, right);
  }
  for (uint32_t p = 0; p < kPartitions; ++p) {
    if (process_partition(set.left_paths[p], set.right_paths[p], d, set.right_bytes[p])) return true;
  }
  return false;
}

bool GraceHashJoin::process_skewed_partition(const std::string& left, const std::string& right) {
  const bool left_join = join_.kind == ast::JoinKind::Left;
  const std::string flags_path =
      durable::join(spill_dir_, "hash-" + util::new_ulid_text() + "-matched.run");
  files_.add(flags_path);
  platform::File flags;
  if (int err = platform::open_file(flags_path, O_RDWR | O_CREAT | O_EXCL, 0600, flags)) {
    throw Error::io(err);
  }
  std::string payload;
  if (left_join) {
    uint64_t count = 0;
    spill::SpillFrameReader rows(left, kReadBlock);
    while (rows.next_frame(payload)) ++count;
    if (int err = platform::truncate_fd(flags.fd(), count)) throw Error::io(err);
  }

  spill::SpillFrameReader records(right, kReadBlock);
  BuildSide chunk(budget_, budget_bytes_);
  for (;;) {
    chunk.clear();
    uint64_t estimate = 0;
    while (estimate < threshold_) {
      std::optional<db::Record> record = records.next_record();
      if (!record) break;
      query_control::check_current();
      const uint64_t bytes = record_bytes(*record);
      estimate = saturating_add(estimate, bytes);
      // The record that reaches the threshold still belongs to the chunk.
      chunk.add(std::move(*record), bytes, estimate >= threshold_);
    }
    if (chunk.empty()) break;
    chunk.index(join_.right_column, key_);

    spill::SpillFrameReader rows(left, kReadBlock);
    for (uint64_t n = 0; rows.next_frame(payload); ++n) {
      query_control::check_current();
      const JoinedRow row = spill::decode_spill_exec_row(payload);
      const JoinedRowView view(row);
      if (!left_key(view.view())) continue;
      uint32_t i = chunk.first(key_);
      if (i == kNoPosition) continue;
      if (left_join) {
        const char one = 1;
        if (int err = platform::pwrite_all(flags.fd(), &one, 1, n)) throw Error::io(err);
      }
      for (; i != kNoPosition; i = chunk.next(i)) {
        chunk.set_matched(i);
        if (emit(row, &chunk.record(i))) return true;
      }
    }
    if (join_.kind == ast::JoinKind::Right) {
      for (uint32_t i = 0; i < chunk.size(); ++i) {
        if (!chunk.matched(i) && emit_unmatched_right(chunk.record(i))) return true;
      }
    }
  }
  chunk.clear();

  if (left_join) {
    spill::SpillFrameReader rows(left, kReadBlock);
    char block[4096];
    size_t block_len = 0;
    size_t block_pos = 0;
    uint64_t offset = 0;
    while (rows.next_frame(payload)) {
      query_control::check_current();
      if (block_pos == block_len) {
        size_t got = 0;
        if (int err = platform::pread_full(flags.fd(), block, sizeof block, offset, got)) throw Error::io(err);
        if (got == 0) throw short_read();
        offset += got;
        block_len = got;
        block_pos = 0;
      }
      if (block[block_pos++] != 0) continue;
      if (emit(spill::decode_spill_exec_row(payload), nullptr)) return true;
    }
  }
  return false;
}

}  // namespace vorlakdb::sql::exec
