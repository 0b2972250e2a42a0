/*
 * Sorts query rows within a byte budget by buffering rows or key entries, writing the buffer as
 * framed run files when the budget is reached, and merging those runs back in order. `push`,
 * `push_keyed` and `push_key` add to the buffer and call `flush_run` when it is full. `finish`,
 * `for_each_sorted` and `for_each_sorted_key` either sort the buffer in memory or go through
 * `merge_all`. `merge_all` flushes what is left, runs intermediate passes until at most fan_in
 * runs remain, then merges them into a callback. One order, `before` (keys, then seq), drives the
 * limited heap, the in-memory sort and the merge, so output is the same whether or not rows
 * spilled.
 */
#include "sql/sort.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "sql/compare.h"
#include "storage/value_codec.h"
#include "txn/reads.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/query_control.h"
#include "util/saturating.h"

namespace vorlakdb::sql::exec::sort {

namespace {

using util::saturating_add;

// Heap bytes charged for one value. Text and Blob count their reserved capacity, Vector counts 4
// bytes per reserved component, and Json uses the tree estimate. Every other tag counts 0.
uint64_t value_heap(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return v.as_text().capacity();
    case Value::Tag::Blob: return v.as_blob().capacity();
    case Value::Tag::Vector: return 4 * v.as_vector().capacity();
    case Value::Tag::Json: return db::reads::json_heap_bytes(v.as_json());
    default: return 0;
  }
}

// `value_heap` of a copy of `v`: a copied string or vector holds its size
// (a string at least its inline capacity); a Json tree is copied to be
// measured.
uint64_t copied_value_heap(const Value& v) {
  // An empty std::string's capacity is its inline capacity, so a copy of a short string is never
  // counted below that figure.
  static const size_t inline_capacity = std::string().capacity();
  switch (v.tag()) {
    case Value::Tag::Text: return std::max(v.as_text().size(), inline_capacity);
    case Value::Tag::Blob: return std::max(v.as_blob().size(), inline_capacity);
    case Value::Tag::Vector: return 4 * v.as_vector().size();
    // A Json value is measured by copying it, so the figure is that of the copy's own tree.
    case Value::Tag::Json: return value_heap(Value(v));
    default: return 0;
  }
}

// Buffer size for writing first runs; `merge_plan` also adds it as per-run overhead when it sizes
// the fan-in.
constexpr size_t kRunWriteBuffer = 8192;
// Size of each arena block for key-entry bytes; a larger key gets a block of its own size.
constexpr size_t kKeyBlock = 64 * 1024;
// Largest payload length the u32 frame prefix can hold.
constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;

// Writes one run or merge file through a buffer of a fixed size.
class RunWriter {
 public:
  // `key_positions`: where the keys of a row without keys of its own lie
  // in its values (see `SpillSorter::keys_in_values`).
  RunWriter(const std::string& path, size_t buffer_size, std::span<const uint32_t> key_positions = {})
      : file_(spill::create_spill_file(path)),
        limit_(std::max<size_t>(buffer_size, 1)),
        key_positions_(key_positions) {
    // `limit_` is at least 1, so a buffer_size of 0 makes every add flush at once.
    buffer_.reserve(limit_);
  }

  void add(const SortedOutputRow& row) {
    // A keyless row on a sorter with key positions is framed with its keys read from its values,
    // so its frame matches that of a row holding copies.
    if (row.keys.empty() && !key_positions_.empty()) {
      encode_sorted_row(row, key_positions_, buffer_);
    } else {
      encode_sorted_row(row, buffer_);
    }
    if (buffer_.size() >= limit_) flush();
  }

  // The frame of the row {keys: [Blob key], values: [Int64 value]}.
  void add_key(std::string_view key, int64_t value, uint64_t seq) {
    // Reserves the 4-byte length prefix; it is filled in once the payload length is known.
    const size_t start = buffer_.size();
    buffer_.append(4, '\0');
    util::put_le64(buffer_, seq);
    util::put_le32(buffer_, 1);
    value::encode_value(buffer_, Value::blob(std::string(key)));
    util::put_le32(buffer_, 1);
    value::encode_value(buffer_, Value::int64(value));
    const size_t len = buffer_.size() - start - 4;
    // The partial frame is cut off before throwing, so the buffer keeps only whole frames.
    if (len > kMaxU32) {
      buffer_.resize(start);
      throw Error::with_text(ErrorKind::Sql, "one query row is too large to spill");
    }
    // The stored length excludes the prefix itself.
    util::store_le32(buffer_.data() + start, static_cast<uint32_t>(len));
    if (buffer_.size() >= limit_) flush();
  }

  void finish() {
    flush();
    file_.close();
  }

 private:
  void flush() {
    // The buffer is cleared whether or not the write succeeds; a failure is then raised as Io.
    if (buffer_.empty()) return;
    int err = platform::write_all(file_.fd(), buffer_.data(), buffer_.size());
    buffer_.clear();
    if (err) throw Error::io(err);
  }

  platform::File file_;
  size_t limit_;
  std::span<const uint32_t> key_positions_;
  std::string buffer_;
};

Error truncated_frame() { return Error::corrupt("truncated query spill frame"); }

}  // namespace

namespace {

// The frame of `row` with `keys` (length included), appended to `out`.
template <typename Keys>
void encode_frame(const SortedOutputRow& row, uint32_t key_count, const Keys& keys, std::string& out) {
  // `keys(i)` yields key i, so both `encode_sorted_row` overloads share this framing. Frame: u32
  // len, u64 seq, u32 key count, keys, u32 value count, values.
  const size_t start = out.size();
  out.append(4, '\0');
  util::put_le64(out, row.seq);
  util::put_le32(out, key_count);
  for (uint32_t i = 0; i < key_count; ++i) value::encode_value(out, keys(i));
  util::put_le32(out, static_cast<uint32_t>(row.values.size()));
  for (const Value& v : row.values) value::encode_value(out, v);
  const size_t len = out.size() - start - 4;
  if (len > kMaxU32) {
    // Oversized payload: the appended bytes are removed before throwing, leaving `out` as it was.
    out.resize(start);
    throw Error::with_text(ErrorKind::Sql, "one query row is too large to spill");
  }
  util::store_le32(out.data() + start, static_cast<uint32_t>(len));
}

}  // namespace

void encode_sorted_row(const SortedOutputRow& row, std::string& out) {
  encode_frame(row, static_cast<uint32_t>(row.keys.size()),
               [&](uint32_t i) -> const Value& { return row.keys[i]; }, out);
}

void encode_sorted_row(const SortedOutputRow& row, std::span<const uint32_t> key_positions,
                       std::string& out) {
  encode_frame(row, static_cast<uint32_t>(key_positions.size()),
               [&](uint32_t i) -> const Value& { return row.values[key_positions[i]]; }, out);
}

std::optional<SortedOutputRow> SpillRunReader::next_row() {
  if (!frames_.next_frame(payload_)) return std::nullopt;
  const std::string_view p(payload_);
  // The payload needs at least 12 bytes: the u64 seq and the u32 key count.
  if (p.size() < 12) throw truncated_frame();
  SortedOutputRow row;
  row.seq = util::load_le64(p.data());
  const uint32_t k = util::load_le32(p.data() + 8);
  size_t pos = 12;
  // Each value takes at least its tag byte.
  row.keys.reserve(std::min<size_t>(k, p.size() - pos));
  for (uint32_t i = 0; i < k; ++i) row.keys.push_back(value::decode_value(p, pos, nullptr));
  // The value count needs 4 more bytes after the keys.
  if (p.size() - pos < 4) throw truncated_frame();
  const uint32_t v = util::load_le32(p.data() + pos);
  pos += 4;
  row.values.reserve(std::min<size_t>(v, p.size() - pos));
  for (uint32_t i = 0; i < v; ++i) row.values.push_back(value::decode_value(p, pos, nullptr));
  // Every payload byte must be consumed by the declared keys and values.
  if (pos != p.size()) throw Error::corrupt("query spill frame has trailing bytes");
  return row;
}

uint64_t sorted_row_bytes(const SortedOutputRow& row) {
  // Counts 56 for the row and 32 per reserved slot. Then each value adds 32 plus its heap bytes.
  // Example: one Int64 key and two Int64 values, lists reserved exactly: 56 + 32*3 + 32*3 = 248.
  uint64_t bytes = 56 + 32 * (row.keys.capacity() + row.values.capacity());
  for (const Value& v : row.keys) bytes = saturating_add(bytes, 32 + value_heap(v));
  for (const Value& v : row.values) bytes = saturating_add(bytes, 32 + value_heap(v));
  return bytes;
}

uint64_t keyed_row_bytes(const std::vector<Value>& values, std::span<const uint32_t> key_positions) {
  // Keys are counted as a list reserved to exactly key_positions.size() slots.
  uint64_t bytes = 56 + 32 * (key_positions.size() + values.capacity());
  // The key copies use `copied_value_heap`, because a copy holds its size rather than the
  // original's capacity.
  for (const uint32_t p : key_positions) bytes = saturating_add(bytes, 32 + copied_value_heap(values[p]));
  for (const Value& v : values) bytes = saturating_add(bytes, 32 + value_heap(v));
  return bytes;
}

uint64_t key_entry_bytes(size_t key_size) {
  // A copied string holds its size, or the inline capacity when it fits.
  static const size_t inline_capacity = std::string().capacity();
  const uint64_t heap = std::max(key_size, inline_capacity);
  // 56 for the row, 32*2 for one slot in each list, and 32 each for the Blob and Int64 values: 184
  // plus the key's heap. Example: a 100-byte key counts 284.
  return saturating_add(56 + 32 * 2 + 32 + 32, heap);
}

SpillSorter::SpillSorter(const db::Db& db, std::vector<SortSpec> specs, bool limited,
                         uint64_t keep)
    : SpillSorter(std::move(specs), limited, keep, db.shared()->options.memory.query_working_bytes,
                  spill::spill_directory(db.shared()->options.memory)) {}

SpillSorter::SpillSorter(std::vector<SortSpec> specs, bool limited, uint64_t keep, uint64_t budget,
                         std::string spill_dir)
    : specs_(std::move(specs)),
      limited_(limited),
      keep_(keep),
      budget_(budget),
      spill_dir_(std::move(spill_dir)) {}

SpillSorter::MergePlan SpillSorter::merge_plan(uint64_t budget, uint64_t largest_row) {
  // Fan-in is how many (largest row + 8192) shares the budget holds, clamped to [2, 32]. Example:
  // budget 1048576 and largest row 248 give 124, clamped to 32; buffer min(1048576/128, 8192) =
  // 8192.
  uint64_t f = budget / saturating_add(largest_row, kRunWriteBuffer);
  f = std::clamp<uint64_t>(f, 2, 32);
  // Example: budget 100 gives f = 2 and buffer min(100/8, 8192) = 12; budget 5 gives f = 2 and
  // buffer 1, since 8 > 5.
  const uint64_t b = 4 * f <= budget ? std::min<uint64_t>(budget / (4 * f), kRunWriteBuffer) : 1;
  return MergePlan{static_cast<size_t>(f), static_cast<size_t>(b)};
}

bool SpillSorter::before(const SortedOutputRow& a, const SortedOutputRow& b) const {
  for (size_t i = 0; i < specs_.size(); ++i) {
    std::weak_ordering o = values::sort_cmp(key(a, i), key(b, i), specs_[i].collation);
    // A descending key reverses only its own comparison; the seq tie-break below stays ascending,
    // so ties keep push order in both directions.
    if (specs_[i].descending) o = 0 <=> o;
    if (o != 0) return o < 0;
  }
  return a.seq < b.seq;
}

// When limited, `buffer_` is a max-heap under `before`: the root is the row that sorts last, which
// is the one to evict.
void SpillSorter::sift_worst_down() {
  const size_t n = buffer_.size();
  size_t i = 0;
  for (;;) {
    const size_t l = 2 * i + 1;
    const size_t r = l + 1;
    size_t worst = i;
    // Picks whichever of parent and children comes last and swaps it up, until the parent already
    // comes after both children.
    if (l < n && before(buffer_[worst], buffer_[l])) worst = l;
    if (r < n && before(buffer_[worst], buffer_[r])) worst = r;
    if (worst == i) return;
    std::swap(buffer_[i], buffer_[worst]);
    i = worst;
  }
}

void SpillSorter::sift_worst_up() {
  size_t i = buffer_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    // Stops as soon as the parent comes after the new row.
    if (!before(buffer_[parent], buffer_[i])) return;
    std::swap(buffer_[parent], buffer_[i]);
    i = parent;
  }
}

void SpillSorter::flush_run() {
  // A sorter holds either rows or key entries; whichever buffer is non-empty is sorted and
  // written.
  if (buffer_.empty() && key_entries_.empty()) return;
  if (key_entries_.empty()) {
    sort_and_prune();
  } else {
    sort_keys();
  }
  spill::create_spill_directory(spill_dir_);
  std::string path = spill::spill_file_path(spill_dir_, "query-");
  runs_.add(path);  // listed before it exists: removed on every path
  RunWriter writer(path, kRunWriteBuffer, key_positions_);
  for (const SortedOutputRow& row : buffer_) writer.add(row);
  for (const KeyEntry& e : key_entries_) writer.add_key({e.data, e.size}, e.value, e.seq);
  writer.finish();
  // `largest_row_` is deliberately kept, since the merge plan needs the largest row over all runs.
  buffer_.clear();
  clear_keys();
  buffered_bytes_ = 0;
}

const char* SpillSorter::store_key(std::string_view key) {
  // An empty key stores no bytes and gets a null pointer with size 0.
  if (key.empty()) return nullptr;
  // A new block is opened when none exists or the current one lacks room; the unused tail of the
  // old block is abandoned. Blocks are never moved, so earlier pointers stay valid until
  // `clear_keys`.
  if (key_blocks_.empty() || kKeyBlock - key_block_used_ < key.size()) {
    const size_t size = std::max(kKeyBlock, key.size());
    key_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    key_block_used_ = 0;
  }
  char* dst = key_blocks_.back().get() + key_block_used_;
  std::memcpy(dst, key.data(), key.size());
  key_block_used_ += key.size();
  return dst;
}

void SpillSorter::clear_keys() {
  key_entries_.clear();
  key_blocks_.clear();
  key_block_used_ = 0;
}

namespace {

constexpr size_t kKeyHead = 16;

// Bytes [from, from + 8) of `key` as a big-endian number, zero past its end.
uint64_t key_head_word(std::string_view key, size_t from) {
  // Example: key "abc" from 0 pads to 61 62 63 00 00 00 00 00, giving 0x6162630000000000; from 8
  // it gives 0.
  if (key.size() >= from + 8) return util::load_be64(key.data() + from);
  char buf[8] = {};
  if (key.size() > from) std::memcpy(buf, key.data() + from, key.size() - from);
  return util::load_be64(buf);
}

// Bytewise order of `a` and `b` (`n` bytes each): negative, zero, positive.
int compare_tail(const char* a, const char* b, size_t n) {
  // Beyond 64 bytes memcmp is used. Shorter tails compare 8-byte big-endian words, whose unsigned
  // order equals bytewise order, then the remaining bytes as unsigned char.
  if (n > 64) return std::memcmp(a, b, n);
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    const uint64_t x = util::load_be64(a);
    const uint64_t y = util::load_be64(b);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
  }
  return 0;
}

}  // namespace

void SpillSorter::sort_keys() {
  std::sort(key_entries_.begin(), key_entries_.end(), [](const KeyEntry& a, const KeyEntry& b) {
    // Equal heads mean equal bytes over the shorter key's first 16 (zero
    // padding is only compared where one key has a real zero byte, and
    // then the lengths below decide).
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Only the bytes past the first 16 of the common length need reading; the heads already
    // decided the rest.
    const size_t n = std::min(a.size, b.size);
    if (n > kKeyHead) {
      const int r = compare_tail(a.data + kKeyHead, b.data + kKeyHead, n - kKeyHead);
      if (r != 0) return r < 0;
    }
    // A key that is a prefix of the other sorts first, as bytewise order requires. Example: "ab"
    // and "ab\0" have equal heads, so the shorter "ab" comes first.
    if (a.size != b.size) return a.size < b.size;
    return a.seq < b.seq;
  });
}

void SpillSorter::push_key(std::string_view key, int64_t value, uint64_t seq) {
  query_control::check_current();
  const uint64_t b = key_entry_bytes(key.size());
  largest_row_ = std::max(largest_row_, b);
  // Flushes before adding only when entries exist. A single entry above the budget is still
  // buffered, and the check below then writes it as a run of its own.
  if (!key_entries_.empty() && saturating_add(buffered_bytes_, b) > budget_) flush_run();
  buffered_bytes_ = saturating_add(buffered_bytes_, b);
  key_entries_.push_back(
      KeyEntry{{key_head_word(key, 0), key_head_word(key, 8)}, store_key(key), key.size(), value, seq});
  if (buffered_bytes_ >= budget_) flush_run();
}

void SpillSorter::for_each_sorted_key(const std::function<void(const SortedKeyEntry&)>& fn) && {
  if (!runs_.empty()) {
    // Outlives every callback, so a frame without values can still hand out a reference.
    const Value null_value = Value::null();
    merge_all([&](SortedOutputRow&& row) {
      std::optional<std::string_view> key;
      // Merged frames are decoded as general rows. The key is present only when the first key is a
      // Blob, and the value falls back to Null.
      if (!row.keys.empty() && row.keys[0].tag() == Value::Tag::Blob) key = row.keys[0].as_blob();
      fn(SortedKeyEntry{key, row.values.empty() ? null_value : row.values[0], row.seq});
      return true;
    });
    return;
  }
  sort_keys();
  for (const KeyEntry& e : key_entries_) {
    // Built per entry; this value and the key bytes are valid only during the callback, since
    // `clear_keys` frees the blocks afterwards.
    const Value value = Value::int64(e.value);
    fn(SortedKeyEntry{std::string_view(e.data, e.size), value, e.seq});
  }
  clear_keys();
  buffered_bytes_ = 0;
}

void SpillSorter::merge(const std::vector<std::string>& paths, size_t buffer,
                        const std::function<bool(SortedOutputRow&&)>& emit) const {
  struct Head {
    SortedOutputRow row;
    size_t run;
  };
  // A max-heap under `after`: its front is the head that comes first.
  auto after = [this](const Head& a, const Head& b) {
    if (before(a.row, b.row)) return false;
    if (before(b.row, a.row)) return true;
    return a.run > b.run;
  };
  std::vector<SpillRunReader> readers;
  readers.reserve(paths.size());
  std::vector<Head> heap;
  heap.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    readers.emplace_back(paths[i], buffer);
    // Each run contributes its first row, so the heap holds at most one row per run.
    if (std::optional<SortedOutputRow> row = readers.back().next_row()) {
      heap.push_back(Head{std::move(*row), i});
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  while (!heap.empty()) {
    query_control::check_current();
    std::pop_heap(heap.begin(), heap.end(), after);
    Head head = std::move(heap.back());
    heap.pop_back();
    const size_t run = head.run;
    // When `emit` returns false the merge stops at once; the readers close as they go out of
    // scope.
    if (!emit(std::move(head.row))) return;
    // Refills from the run that just supplied a row, keeping that run represented in the heap.
    if (std::optional<SortedOutputRow> row = readers[run].next_row()) {
      heap.push_back(Head{std::move(*row), run});
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
}

void SpillSorter::intermediate_pass(const MergePlan& plan) {
  // `take` removes the inputs from the list; each output is listed before its writer creates it.
  const std::vector<std::string> inputs = runs_.take();
  try {
    for (size_t start = 0; start < inputs.size(); start += plan.fan_in) {
      const size_t end = std::min(inputs.size(), start + plan.fan_in);
      const std::vector<std::string> group(inputs.begin() + static_cast<ptrdiff_t>(start),
                                           inputs.begin() + static_cast<ptrdiff_t>(end));
      std::string path = spill::spill_file_path(spill_dir_, "query-merge-");
      runs_.add(path);
      RunWriter writer(path, plan.buffer);
      // A limited sorter keeping 0 rows writes empty merge files without reading its inputs.
      if (!(limited_ && keep_ == 0)) {
        uint64_t written = 0;
        merge(group, plan.buffer, [&](SortedOutputRow&& row) {
          writer.add(row);
          ++written;
          // Stops after `keep_` rows: any later row in a group already has keep rows ahead of it,
          // so it cannot reach the final output.
          return !(limited_ && written >= keep_);
        });
      }
      writer.finish();
    }
  } catch (...) {
    // On any error the inputs are removed before rethrowing; outputs already listed stay in
    // `runs_`.
    spill::remove_files(inputs);
    throw;
  }
  spill::remove_files(inputs);
}

void SpillSorter::merge_all(const std::function<bool(SortedOutputRow&&)>& emit) {
  // The unspilled rest of the buffer becomes the last run.
  flush_run();
  // Example: with fan-in 32, 70 runs become 3 merge files (32, 32 and 6 runs) after one pass, and
  // those are merged directly.
  const MergePlan plan = merge_plan(budget_, largest_row_);
  while (runs_.size() > plan.fan_in) intermediate_pass(plan);
  merge(runs_.paths(), plan.buffer, emit);
}

void SpillSorter::keys_in_values(std::vector<uint32_t> positions) {
  // The keys are read from values only in an unlimited sorter that has taken no row and spilled no
  // run, with one position per SortSpec.
  assert(!limited_ && positions.size() == specs_.size() && buffer_.empty() && runs_.empty());
  key_positions_ = std::move(positions);
}

void SpillSorter::push_keyed(std::vector<Value> values, uint64_t seq) {
  query_control::check_current();
  const uint64_t b = keyed_row_bytes(values, key_positions_);
  largest_row_ = std::max(largest_row_, b);
  if (!buffer_.empty() && saturating_add(buffered_bytes_, b) > budget_) flush_run();
  buffered_bytes_ = saturating_add(buffered_bytes_, b);
  // The row is stored with empty keys; `key` then reads each key from its position in the values.
  buffer_.push_back(SortedOutputRow{{}, std::move(values), seq});
  if (buffered_bytes_ >= budget_) flush_run();
}

void SpillSorter::push(SortedOutputRow row) {
  query_control::check_current();
  // LIMIT 0 without OFFSET: every row is dropped without being measured.
  if (limited_ && keep_ == 0) return;
  // The largest row counts every row pushed, also one dropped below.
  const uint64_t b = sorted_row_bytes(row);
  largest_row_ = std::max(largest_row_, b);
  const bool full = limited_ && buffer_.size() >= keep_;
  // The buffer holds `keep_` rows and the new row does not come before the worst one, so it can
  // never be output.
  if (full && !before(row, buffer_[0])) return;

  if (full) {
    // Budget after replacing the root: its bytes out, the new row's in.
    const uint64_t r = buffered_bytes_ - sorted_row_bytes(buffer_[0]) + b;
    // If the swap fits the budget, the root is replaced and sifted down. Otherwise the normal path
    // runs: it flushes the pruned buffer as a run, then buffers the row.
    if (r <= budget_) {
      buffer_[0] = std::move(row);
      buffered_bytes_ = r;
      sift_worst_down();
      return;
    }
  }
  if (!buffer_.empty() && saturating_add(buffered_bytes_, b) > budget_) flush_run();
  buffered_bytes_ = saturating_add(buffered_bytes_, b);
  buffer_.push_back(std::move(row));
  // Only a limited buffer keeps the heap shape; an unlimited one stays in push order until sorted.
  if (limited_) sift_worst_up();
  if (buffered_bytes_ >= budget_) flush_run();
}

bool SpillSorter::drops(std::span<const Value* const> keys) const {
  // UINT64_MAX stands for a row later than any pushed, so equal keys count as dropped.
  return drops(keys, UINT64_MAX);
}

bool SpillSorter::drops(std::span<const Value* const> keys, uint64_t seq) const {
  if (!limited_) return false;
  if (keep_ == 0) return true;
  if (buffer_.size() < keep_) return false;
  const SortedOutputRow& worst = buffer_[0];
  for (size_t i = 0; i < specs_.size(); ++i) {
    // Reads `worst.keys` directly; a limited sorter cannot use `keys_in_values`, so kept rows hold
    // their own keys.
    std::weak_ordering o = values::sort_cmp(*keys[i], worst.keys[i], specs_[i].collation);
    if (specs_[i].descending) o = 0 <=> o;
    if (o != 0) return o > 0;
  }
  // Equal keys: the later row loses the tie.
  return !(seq < worst.seq);
}

void SpillSorter::sort_and_prune() {
  // The sort replaces the heap order; since `before` ends on seq, equal rows cannot reorder.
  std::stable_sort(buffer_.begin(), buffer_.end(),
                   [this](const SortedOutputRow& a, const SortedOutputRow& b) { return before(a, b); });
  // Keeps the best `keep_` rows.
  if (limited_ && buffer_.size() > keep_) buffer_.resize(static_cast<size_t>(keep_));
}

std::vector<std::vector<Value>> SpillSorter::finish(uint64_t offset, bool limited,
                                                    uint64_t limit) && {
  if (!runs_.empty()) {
    std::vector<std::vector<Value>> out;
    if (limited) out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 4096)));
    // `stop` is the count of merged rows to read, saturating. Example: offset 2, limit 3 gives
    // stop 5: rows 0 and 1 are skipped, rows 2 to 4 taken, and the merge ends after the fifth.
    const uint64_t stop = limited ? saturating_add(offset, limit) : UINT64_MAX;
    uint64_t taken = 0;
    // Zero offset with limit 0: nothing to merge.
    if (stop == 0) return out;
    merge_all([&](SortedOutputRow&& row) {
      if (taken >= offset) out.push_back(std::move(row.values));
      ++taken;
      return taken < stop;
    });
    return out;
  }
  sort_and_prune();
  std::vector<std::vector<Value>> out;
  if (offset >= buffer_.size()) return out;
  size_t end = buffer_.size();
  // Example: 10 rows, offset 8, limit 5: only 2 remain, which is fewer than 5, so end stays 10 and
  // 2 rows are returned.
  if (limited && limit < end - offset) end = static_cast<size_t>(offset + limit);
  out.reserve(end - static_cast<size_t>(offset));
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) out.push_back(std::move(buffer_[i].values));
  buffer_.clear();
  return out;
}

void SpillSorter::for_each_sorted(const std::function<void(SortedOutputRow&&)>& fn) && {
  if (!runs_.empty()) {
    merge_all([&](SortedOutputRow&& row) {
      fn(std::move(row));
      return true;
    });
    return;
  }
  sort_and_prune();
  // `buffer_` is cleared after the move so the sorter is left in a known empty state.
  std::vector<SortedOutputRow> rows = std::move(buffer_);
  buffer_.clear();
  buffered_bytes_ = 0;
  for (SortedOutputRow& row : rows) fn(std::move(row));
}

}  // namespace vorlakdb::sql::exec::sort
