#include "sql/grace_join.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <deque>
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

// Heap bytes of a string beyond its inline buffer.
uint64_t string_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The type the new table's join column holds (the implicit id: Text).
ColumnType right_column_type(const JoinSpec& join) {
  const schema::Column* column = join.table->schema.column(join.right_column);
  return column != nullptr ? column->type : ColumnType::Text;
}

Error short_read() { return Error::io(IoError::other("failed to fill whole buffer")); }

// A build side or chunk in memory: the records' named-record payloads in
// file order, one after another in one buffer, a hash table from key bytes
// to the ascending chain of their positions, and one matched flag per
// record. A record is decoded only when it is handed out, into a buffer
// that the next one reuses. What it holds is charged to the statement's
// budget by the records' estimates, as if they were decoded. The join
// bounds it itself (a build side by the threshold, a chunk by the threshold
// plus the record that reaches it), so only the records below the
// threshold are charged strictly; the first record, the record that
// reaches the threshold and the hash table are admitted with whatever room
// is left, so that the join never fails for memory on its own. Releases its
// charge when cleared or dropped. Not copyable.
class BuildSide {
 public:
  BuildSide(QueryBudget& budget, uint64_t budget_bytes) : budget_(budget), budget_bytes_(budget_bytes) {}
  BuildSide(const BuildSide&) = delete;
  BuildSide& operator=(const BuildSide&) = delete;
  ~BuildSide() { clear(); }

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // Adds the record whose payload is `payload` and estimate `estimate`;
  // `admit`: the record is part of the join's own bound (see above).
  void add(std::string_view payload, uint64_t estimate, bool admit) {
    charge(estimate, admit || empty());
    starts_.push_back(bytes_.size());
    bytes_.append(payload);
  }

  // The payload of record `i`.
  std::string_view payload(uint32_t i) const {
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[i], end - starts_[i]);
  }

  // Record `i`, valid until the next call.
  const db::Record& record(uint32_t i) {
    if (decoded_ != i) {
      const std::string_view bytes = payload(i);
      size_t pos = 0;
      decoded_ = kNoPosition;
      spill::decode_spill_record_into(bytes, pos, record_);
      decoded_ = i;
    }
    return record_;
  }

  // Builds the hash table. `key_of(payload)` gives a record's key (nothing:
  // the record is left out) and leaves it in `key` as well, whose heap the
  // table is charged for per key. A key inside the payload is kept where it
  // lies, another one copied.
  template <typename KeyOf>
  void index(KeyOf key_of, const std::string& key) {
    next_.assign(size(), kNoPosition);
    matched_.assign(size(), false);
    charge(static_cast<uint64_t>(size()) * 5, true);
    for (uint32_t i = 0; i < size(); ++i) {
      const std::string_view payload = this->payload(i);
      std::optional<std::string_view> found = key_of(payload);
      if (!found) continue;
      auto it = chains_.find(*found);
      if (it == chains_.end()) {
        charge(48 + string_heap(key), true);
        if (found->data() < payload.data() || found->data() + found->size() > payload.data() + payload.size()) {
          found = owned_keys_.emplace_back(*found);
        }
        chains_.emplace(*found, Chain{i, i});
      } else {
        next_[it->second.tail] = i;
        it->second.tail = i;
      }
    }
  }

  // The first position holding `key`, or kNoPosition; `next` walks on.
  uint32_t first(std::string_view key) const {
    auto it = chains_.find(key);
    return it == chains_.end() ? kNoPosition : it->second.head;
  }
  uint32_t next(uint32_t i) const { return next_[i]; }
  void set_matched(uint32_t i) { matched_[i] = true; }
  bool matched(uint32_t i) const { return matched_[i]; }

  void clear() {
    bytes_ = std::string();
    starts_ = {};
    chains_ = {};
    owned_keys_.clear();
    next_ = {};
    matched_ = {};
    decoded_ = kNoPosition;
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
  std::string bytes_;
  std::vector<size_t> starts_;
  absl::flat_hash_map<std::string_view, Chain> chains_;
  // Keys that are not the bytes of their record's value (normalised
  // numbers); a deque keeps them in place as it grows.
  std::deque<std::string> owned_keys_;
  std::vector<uint32_t> next_;
  std::vector<bool> matched_;
  db::Record record_;
  uint32_t decoded_ = kNoPosition;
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

// `add_frame` of the payload that `encode` appends to the string it is
// given, encoded straight into `pending` rather than copied there: the
// same bytes reach the file in the same writes.
template <typename Encode>
uint64_t add_encoded_frame(const platform::File& file, std::string& pending, const Encode& encode) {
  constexpr size_t kBlock = GraceHashJoin::kWriteBlock;
  if (pending.capacity() < kBlock + 4) pending.reserve(kBlock + 4);
  const size_t start = pending.size();
  pending.append(4, '\0');
  try {
    encode(pending);
  } catch (...) {
    pending.resize(start);
    throw;
  }
  const size_t len = pending.size() - start - 4;
  if (len < kBlock) {
    util::store_le32(pending.data() + start, static_cast<uint32_t>(len));
    if (pending.size() >= kBlock) {
      if (int err = platform::write_all(file.fd(), pending.data(), pending.size())) throw Error::io(err);
      pending.clear();
    }
    return len + 4;
  }
  // A frame as large as a block: what was pending, then the frame.
  const std::string frame = pending.substr(start + 4);
  pending.resize(start);
  if (!pending.empty()) {
    if (int err = platform::write_all(file.fd(), pending.data(), pending.size())) throw Error::io(err);
    pending.clear();
  }
  return spill::write_spill_frame(file.fd(), frame);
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

namespace {

// The value of `column` in `record` (Null when either is missing), looked
// for first at `hint`, where the last record of its table held it, and
// `hint` moved to where it was found.
const Value& hinted_value(const db::Record* record, const std::string& column, uint32_t& hint) {
  if (record == nullptr) return null_value();
  if (hint < record->size()) {
    const auto& entry = *(record->begin() + hint);
    if (entry.first == column) return entry.second;
  }
  auto it = record->find(column);
  if (it == record->end()) return null_value();
  hint = static_cast<uint32_t>(it - record->begin());
  return it->second;
}

}  // namespace

bool GraceHashJoin::left_key(RowView row) {
  key_.clear();
  const db::Record* record = join_.left.table < row.size() ? row[join_.left.table] : nullptr;
  return left_value_key(hinted_value(record, join_.left.name, left_hint_));
}

bool GraceHashJoin::left_value_key(const Value& value) {
  // Converted as an index probe converts it, so that the join finds the
  // same partners with or without an index on the new table's column. A
  // value of the column's own type needs no copy (`join_key_into` takes
  // either zero as 0).
  if (value.is_null() || value.matches(right_type_)) return join_key_into(value, key_);
  const std::optional<Value> converted = join_lookup_value(value, right_type_);
  return converted && join_key_into(*converted, key_);
}

namespace {

// Whether the encoded value `encoded` is its own key: a text or an integer
// is, `join_key_into` writes it back as it is.
bool is_own_key(std::string_view encoded) {
  const auto tag = static_cast<Value::Tag>(static_cast<uint8_t>(encoded[0]));
  return tag == Value::Tag::Text || tag == Value::Tag::Int64;
}

Value decode_whole(std::string_view encoded) {
  size_t pos = 0;
  return value::decode_value(encoded, pos, nullptr);
}

}  // namespace

bool GraceHashJoin::left_payload_key(std::string_view payload) {
  key_.clear();
  const std::optional<std::string_view> encoded = spill::spill_row_value(payload, join_.left.table, join_.left.name);
  if (!encoded || encoded->empty()) return false;
  // A text met by a text column, an integer by an integer one, needs no
  // conversion: its key is its encoding.
  const auto tag = static_cast<Value::Tag>(static_cast<uint8_t>((*encoded)[0]));
  if ((tag == Value::Tag::Text && right_type_ == ColumnType::Text) ||
      (tag == Value::Tag::Int64 && right_type_ == ColumnType::Int64)) {
    key_.append(*encoded);
    return true;
  }
  return left_value_key(decode_whole(*encoded));
}

std::optional<std::string_view> GraceHashJoin::right_payload_key(std::string_view payload) {
  key_.clear();
  size_t pos = 0;
  const std::optional<std::string_view> encoded = spill::spill_record_value(payload, pos, join_.right_column);
  if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
  if (!encoded || encoded->empty()) return std::nullopt;
  if (is_own_key(*encoded)) {
    key_.append(*encoded);
    return *encoded;
  }
  if (!join_key_into(decode_whole(*encoded), key_)) return std::nullopt;
  return std::string_view(key_);
}

bool GraceHashJoin::right_key(const db::Record& record) {
  key_.clear();
  return join_key_into(hinted_value(&record, join_.right_column, right_hint_), key_);
}

void GraceHashJoin::write_left(uint32_t p, RowView row) {
  PartitionSet& root = this->root();
  add_encoded_frame(root.left[p], root.left_pending[p], [&](std::string& out) {
    util::put_le32(out, static_cast<uint32_t>(row.size()));
    for (const db::Record* slot : row) {
      out.push_back(slot != nullptr ? '\1' : '\0');
      if (slot != nullptr) spill::encode_spill_record(*slot, out);
    }
  });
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
                          const uint64_t bytes = add_encoded_frame(
                              root.right[p], root.right_pending[p],
                              [&](std::string& out) { spill::encode_spill_record(record, out); });
                          root.right_bytes[p] = saturating_add(root.right_bytes[p], bytes);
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

bool GraceHashJoin::emit(RowView left, const db::Record* right) {
  for (uint32_t i = 0; i < join_.right_slot; ++i) {
    out_slots_[i] = i < left.size() ? left[i] : nullptr;
  }
  out_slots_[join_.right_slot] = right;
  return next_.push(RowView(out_slots_));
}

bool GraceHashJoin::emit_unmatched_right(const db::Record& right) {
  std::fill(out_slots_.begin(), out_slots_.end(), nullptr);
  out_slots_[join_.right_slot] = &right;
  return next_.push(RowView(out_slots_));
}

RowView GraceHashJoin::decode_left(std::string_view payload) {
  spill::decode_spill_exec_row_into(payload, left_records_, left_slots_);
  return RowView(left_slots_);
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
    while (const std::optional<std::string_view> frame = records.next_frame_view()) {
      const std::string_view payload = *frame;
      size_t pos = 0;
      const uint64_t bytes = spill::spill_record_estimate(payload, pos);
      if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
      query_control::check_current();
      estimate = saturating_add(estimate, bytes);
      // Too large to hash in memory: the pair is joined in chunks. Found as
      // soon as a second record takes the estimate past the threshold.
      if (estimate > threshold_ && !build.empty()) {
        build.clear();
        return process_skewed_partition(left, right);
      }
      build.add(payload, bytes, false);
    }
  }
  build.index([this](std::string_view record) { return right_payload_key(record); }, key_);

  spill::SpillFrameReader rows(left, kReadBlock);
  while (const std::optional<std::string_view> frame = rows.next_frame_view()) {
    const std::string_view payload = *frame;
    query_control::check_current();
    // The row is decoded only when it is passed on.
    const uint32_t first = left_payload_key(payload) ? build.first(key_) : kNoPosition;
    if (first == kNoPosition) {
      if (join_.kind == ast::JoinKind::Left && emit(decode_left(payload), nullptr)) return true;
      continue;
    }
    const RowView row = decode_left(payload);
    for (uint32_t i = first; i != kNoPosition; i = build.next(i)) {
      build.set_matched(i);
      if (emit(row, &build.record(i))) return true;
    }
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
      const bool has_key = left_payload_key(payload);
      const uint32_t p = join_partition(has_key ? std::optional<std::string_view>(key_) : std::nullopt, d);
      set.add_left(p, payload);
    }
  }
  {
    spill::SpillFrameReader records(right, kReadBlock);
    while (records.next_frame(payload)) {
      query_control::check_current();
      const bool has_key = right_payload_key(payload).has_value();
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
      if (!records.next_frame(payload)) break;
      size_t pos = 0;
      const uint64_t bytes = spill::spill_record_estimate(payload, pos);
      if (pos != payload.size()) throw Error::corrupt("query spill record has trailing bytes");
      query_control::check_current();
      estimate = saturating_add(estimate, bytes);
      // The record that reaches the threshold still belongs to the chunk.
      chunk.add(payload, bytes, estimate >= threshold_);
    }
    if (chunk.empty()) break;
    chunk.index([this](std::string_view record) { return right_payload_key(record); }, key_);

    spill::SpillFrameReader rows(left, kReadBlock);
    for (uint64_t n = 0; rows.next_frame(payload); ++n) {
      query_control::check_current();
      if (!left_payload_key(payload)) continue;
      uint32_t i = chunk.first(key_);
      if (i == kNoPosition) continue;
      if (left_join) {
        const char one = 1;
        if (int err = platform::pwrite_all(flags.fd(), &one, 1, n)) throw Error::io(err);
      }
      const RowView row = decode_left(payload);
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
      if (emit(decode_left(payload), nullptr)) return true;
    }
  }
  return false;
}

}  // namespace vorlakdb::sql::exec
