#include "storage/paged/external_sort.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "storage/paged/paged_writer.h"
#include "util/bytes.h"
#include "util/durable.h"
#include "util/error.h"
#include "util/saturating.h"
#include "util/ulid.h"

namespace vorlakdb::paged {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// Arena blocks for buffered entries; larger entries get their own allocation
// so that a block never wastes more than a small tail.
constexpr size_t kArenaBlockSize = 256 << 10;
constexpr size_t kLargeEntry = 4096;

using util::saturating_add;

// The first 8 bytes of `key` as a big-endian number, zero-padded: when two
// heads differ they order the keys as a bytewise comparison would.
uint64_t key_head(std::string_view key) {
  if (key.size() >= 8) return util::load_be64(key.data());
  unsigned char bytes[8] = {0};
  if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
  return util::load_be64(bytes);
}

int compare_entries(uint64_t head_a, const PagedEntry& a, uint64_t head_b, const PagedEntry& b) {
  if (head_a != head_b) return head_a < head_b ? -1 : 1;
  if (int c = a.key.compare(b.key)) return c;
  return a.value.compare(b.value);
}

// Writes one run file sequentially through a buffer.
class RunWriter {
 public:
  static constexpr size_t kBufferSize = 256 << 10;

  // Run files are private scratch files, possibly in a shared temporary
  // directory: created exclusively (never through an existing name or link)
  // and readable by the owner only.
  explicit RunWriter(const std::string& path) {
    if (int err = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600, file_))
      throw Error::io(err);
    buffer_.reserve(kBufferSize);
  }

  void add(std::string_view key, std::string_view value) {
    char lengths[8];
    util::store_le32(lengths, static_cast<uint32_t>(key.size()));
    util::store_le32(lengths + 4, static_cast<uint32_t>(value.size()));
    append(lengths, 8);
    append(key.data(), key.size());
    append(value.data(), value.size());
  }

  void finish() {
    flush();
    file_.close();
  }

 private:
  void append(const char* data, size_t len) {
    if (buffer_.size() + len > kBufferSize) {
      flush();
      if (len >= kBufferSize) {
        if (int err = platform::write_all(file_.fd(), data, len)) throw Error::io(err);
        return;
      }
    }
    buffer_.append(data, len);
  }

  void flush() {
    if (buffer_.empty()) return;
    int err = platform::write_all(file_.fd(), buffer_.data(), buffer_.size());
    buffer_.clear();
    if (err) throw Error::io(err);
  }

  platform::File file_;
  std::string buffer_;
};

// Merges sorted run files into `sink` (anything with add(key, value)),
// emitting each distinct (key, value) once, in ascending order. Picks the
// smallest head with a binary heap; identical heads go by input rank.
template <typename Sink>
void merge_runs(std::span<const std::string> inputs, Sink& sink) {
  std::vector<ExternalRunReader> readers;
  readers.reserve(inputs.size());
  for (const std::string& input : inputs) readers.emplace_back(input);

  struct Head {
    uint64_t prefix;
    PagedEntry entry;
  };
  std::vector<Head> heads(readers.size());
  std::vector<uint32_t> heap;
  heap.reserve(readers.size());
  for (uint32_t i = 0; i < readers.size(); ++i) {
    if (std::optional<PagedEntry> e = readers[i].next()) {
      heads[i] = Head{key_head(e->key), *e};
      heap.push_back(i);
    }
  }
  auto less = [&](uint32_t a, uint32_t b) {
    int c = compare_entries(heads[a].prefix, heads[a].entry, heads[b].prefix, heads[b].entry);
    return c != 0 ? c < 0 : a < b;
  };
  auto sift_down = [&](size_t i) {
    const size_t n = heap.size();
    const uint32_t x = heap[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && less(heap[child + 1], heap[child])) ++child;
      if (!less(heap[child], x)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = x;
  };
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);

  // The last entry emitted, copied: its reader's buffer moves on.
  std::string last_key, last_value;
  bool has_last = false;
  while (!heap.empty()) {
    const uint32_t top = heap[0];
    const PagedEntry& e = heads[top].entry;
    if (!has_last || e.key != last_key || e.value != last_value) {
      sink.add(e.key, e.value);
      last_key.assign(e.key);
      last_value.assign(e.value);
      has_last = true;
    }
    if (std::optional<PagedEntry> next = readers[top].next()) {
      heads[top] = Head{key_head(next->key), *next};
    } else {
      heap[0] = heap.back();
      heap.pop_back();
      if (heap.empty()) break;
    }
    sift_down(0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ExternalRunReader

ExternalRunReader::ExternalRunReader(const std::string& path) {
  if (int err = platform::open_file(path, O_RDONLY, 0, file_)) throw Error::io(err);
  buffer_.reset(new char[kBufferSize]);
  capacity_ = kBufferSize;
}

bool ExternalRunReader::fill(size_t need) {
  while (end_ - pos_ < need) {
    if (eof_) return false;
    if (end_ == capacity_ || capacity_ - pos_ < need) {
      const size_t have = end_ - pos_;
      if (pos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, have);
        pos_ = 0;
        end_ = have;
      }
      if (end_ == capacity_) {
        // An entry larger than the buffer. Grow with the data actually read,
        // never straight to a length taken from the file.
        const size_t grown = std::min(need, capacity_ * 2);
        std::unique_ptr<char[]> bigger(new char[grown]);
        std::memcpy(bigger.get(), buffer_.get(), end_);
        buffer_ = std::move(bigger);
        capacity_ = grown;
      }
    }
    size_t got = 0;
    if (int err = platform::read_some(file_.fd(), buffer_.get() + end_, capacity_ - end_, got))
      throw Error::io(err);
    if (got == 0) {
      eof_ = true;
    } else {
      end_ += got;
    }
  }
  return true;
}

std::optional<PagedEntry> ExternalRunReader::next() {
  if (!fill(8)) {
    if (end_ == pos_) return std::nullopt;
    throw Error::corrupt("truncated paged sort run");
  }
  const uint32_t key_len = util::load_le32(buffer_.get() + pos_);
  const uint32_t value_len = util::load_le32(buffer_.get() + pos_ + 4);
  const size_t total = size_t{8} + key_len + value_len;
  if (!fill(total)) throw Error::io(IoError::other("failed to fill whole buffer"));
  const char* p = buffer_.get() + pos_ + 8;
  pos_ += total;
  return PagedEntry{std::string_view(p, key_len), std::string_view(p + key_len, value_len)};
}

// ---------------------------------------------------------------------------
// ExternalPagedWriter

ExternalPagedWriter::ExternalPagedWriter(std::string path, std::string temp_dir, uint64_t generation,
                                         uint64_t budget_bytes)
    : path_(std::move(path)),
      temp_dir_(std::move(temp_dir)),
      generation_(generation),
      budget_bytes_(budget_bytes == 0 ? 1 : budget_bytes) {
  durable::create_dirs(temp_dir_);
}

ExternalPagedWriter::~ExternalPagedWriter() { cleanup(); }

void ExternalPagedWriter::add(std::string_view key, std::string_view value) {
  if (finished_) throw Error::invalid_argument("paged index builder is finished");
  // The run format and the target have 32-bit lengths; refuse here what the
  // final writer would refuse, before a run could hold it.
  if (key.size() > kMaxU32 || value.size() > kMaxU32 || key.size() + value.size() > kMaxU32 - 8)
    throw Error::invalid_argument("paged index entry too large");
  const uint64_t charge = saturating_add(saturating_add(key.size(), value.size()), kEntryOverhead);
  if (!entries_.empty() && saturating_add(buffered_bytes_, charge) > budget_bytes_) flush_run();

  char* data = arena_alloc(key.size() + value.size());
  if (!key.empty()) std::memcpy(data, key.data(), key.size());
  if (!value.empty()) std::memcpy(data + key.size(), value.data(), value.size());
  entries_.push_back(Buffered{0, data, static_cast<uint32_t>(key.size()),
                              static_cast<uint32_t>(value.size())});
  buffered_bytes_ = saturating_add(buffered_bytes_, charge);
  if (buffered_bytes_ >= budget_bytes_) flush_run();
}

char* ExternalPagedWriter::arena_alloc(size_t len) {
  if (len > kLargeEntry) {
    large_.emplace_back(new char[len]);
    return large_.back().get();
  }
  if (blocks_.empty() || kArenaBlockSize - block_used_ < len) {
    if (!blocks_.empty()) ++block_;
    if (block_ == blocks_.size()) blocks_.emplace_back(new char[kArenaBlockSize]);
    block_used_ = 0;
  }
  char* p = blocks_[block_].get() + block_used_;
  block_used_ += len;
  return p;
}

void ExternalPagedWriter::reset_buffer() {
  entries_.clear();
  large_.clear();
  block_ = 0;
  block_used_ = 0;
  buffered_bytes_ = 0;
}

void ExternalPagedWriter::release_buffer() {
  reset_buffer();
  std::vector<Buffered>().swap(entries_);
  blocks_.clear();
  blocks_.shrink_to_fit();
}

std::string ExternalPagedWriter::new_run_path(std::string_view stem) const {
  std::string name(stem);
  name += util::new_ulid_text();
  name += ".run";
  return durable::join(temp_dir_, name);
}

void ExternalPagedWriter::sort_buffer() {
  if (entries_.empty()) return;
  // Keys built from one template (a table's index keys, say) often share a
  // long first stretch, which would leave every head equal. The heads are
  // taken after the prefix all buffered keys share instead, and comparisons
  // start there.
  size_t common = entries_[0].key_len;
  const char* first = entries_[0].data;
  for (const Buffered& b : entries_) {
    common = std::min<size_t>(common, b.key_len);
    common = static_cast<size_t>(std::mismatch(first, first + common, b.data).first - first);
    if (common == 0) break;
  }
  for (Buffered& b : entries_) b.head = key_head(std::string_view(b.data + common, b.key_len - common));
  std::sort(entries_.begin(), entries_.end(), [common](const Buffered& a, const Buffered& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::string_view a_tail(a.data + common, a.key_len - common);
    const std::string_view b_tail(b.data + common, b.key_len - common);
    if (int c = a_tail.compare(b_tail)) return c < 0;
    return std::string_view(a.data + a.key_len, a.value_len) < std::string_view(b.data + b.key_len, b.value_len);
  });
}

template <typename Sink>
void ExternalPagedWriter::emit_buffer(Sink& sink) const {
  const Buffered* prev = nullptr;
  for (const Buffered& b : entries_) {
    if (prev == nullptr || compare_entries(prev->head, view_of(*prev), b.head, view_of(b)) != 0) {
      const PagedEntry e = view_of(b);
      sink.add(e.key, e.value);
    }
    prev = &b;
  }
}

void ExternalPagedWriter::flush_run() {
  if (entries_.empty()) return;
  sort_buffer();

  runs_.reserve(runs_.size() + 1);
  const std::string path = new_run_path("paged-sort-");
  RunWriter writer(path);
  try {
    emit_buffer(writer);
    writer.finish();
  } catch (...) {
    // A run that was not completely written is not listed; remove it here.
    platform::unlink_path(path);
    throw;
  }
  runs_.push_back(path);
  reset_buffer();
}

void ExternalPagedWriter::merge_pass() {
  const std::vector<std::string> inputs = runs_;
  const size_t groups = (inputs.size() + kMaxMergeInputs - 1) / kMaxMergeInputs;
  std::vector<std::string> outputs;
  outputs.reserve(groups);
  runs_.reserve(runs_.size() + groups);
  for (size_t first = 0; first < inputs.size(); first += kMaxMergeInputs) {
    const size_t count = std::min(kMaxMergeInputs, inputs.size() - first);
    std::string output = new_run_path("paged-merge-");
    RunWriter writer(output);
    // Listed before it is written, so that a failure removes it too.
    runs_.push_back(output);
    merge_runs(std::span<const std::string>(inputs).subspan(first, count), writer);
    writer.finish();
    outputs.push_back(std::move(output));
  }
  for (const std::string& input : inputs) platform::unlink_path(input);
  runs_ = std::move(outputs);
}

void ExternalPagedWriter::finish() {
  if (finished_) throw Error::invalid_argument("paged index builder is finished");
  finished_ = true;
  struct CleanupOnExit {
    ExternalPagedWriter* self;
    ~CleanupOnExit() { self->cleanup(); }
  } cleanup_on_exit{this};

  if (runs_.empty()) {
    // Everything fit the budget: the sorted buffer is the whole input, and
    // goes to the target without a run file in between.
    sort_buffer();
    PagedWriter target = PagedWriter::create(path_, generation_);
    if (!sync_) target.skip_sync();
    emit_buffer(target);
    release_buffer();
    target.finish();
    return;
  }
  flush_run();
  release_buffer();
  while (runs_.size() > kMaxMergeInputs) merge_pass();
  PagedWriter target = PagedWriter::create(path_, generation_);
  if (!sync_) target.skip_sync();
  merge_runs(std::span<const std::string>(runs_), target);
  target.finish();
}

void ExternalPagedWriter::cleanup() {
  std::vector<std::string> runs;
  runs.swap(runs_);
  for (const std::string& run : runs) platform::unlink_path(run);
}

// ---------------------------------------------------------------------------
// merge_paged_indexes_latest_value

void merge_paged_indexes_latest_value(const std::string& path,
                                      std::span<const std::shared_ptr<const PagedIndex>> inputs,
                                      uint64_t generation) {
  std::vector<PagedPrefixCursor> cursors;
  std::vector<std::optional<PagedEntry>> heads;
  cursors.reserve(inputs.size());
  heads.reserve(inputs.size());
  for (const auto& input : inputs) {
    cursors.push_back(input->prefix_cursor_after(std::string_view()));
    heads.push_back(cursors.back().next());
  }

  PagedWriter target = PagedWriter::create(path, generation);
  for (;;) {
    // Keys and values are views into the inputs' mappings, so they outlive
    // the cursors' moves.
    std::optional<std::string_view> key;
    for (const auto& head : heads) {
      if (head && (!key || head->key < *key)) key = head->key;
    }
    if (!key) break;
    std::optional<std::string_view> chosen;
    for (size_t i = 0; i < heads.size(); ++i) {
      while (heads[i] && heads[i]->key == *key) {
        if (!chosen || heads[i]->value > *chosen) chosen = heads[i]->value;
        heads[i] = cursors[i].next();
      }
    }
    target.add(*key, *chosen);
  }
  target.finish();
}

}  // namespace vorlakdb::paged
