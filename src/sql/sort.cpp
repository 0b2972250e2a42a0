#include "sql/sort.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "sql/compare.h"
#include "txn/reads.h"
#include "util/error.h"
#include "util/query_control.h"

namespace vorlakdb::sql::exec::sort {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

uint64_t value_heap(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return v.as_text().capacity();
    case Value::Tag::Blob: return v.as_blob().capacity();
    case Value::Tag::Vector: return 4 * v.as_vector().capacity();
    case Value::Tag::Json: return db::reads::json_heap_bytes(v.as_json());
    default: return 0;
  }
}

}  // namespace

uint64_t sorted_row_bytes(const SortedOutputRow& row) {
  uint64_t bytes = 56 + 32 * (row.keys.capacity() + row.values.capacity());
  for (const Value& v : row.keys) bytes = saturating_add(bytes, 32 + value_heap(v));
  for (const Value& v : row.values) bytes = saturating_add(bytes, 32 + value_heap(v));
  return bytes;
}

SpillSorter::SpillSorter(const db::Db& db, std::vector<SortSpec> specs, bool limited,
                         uint64_t keep)
    : specs_(std::move(specs)),
      limited_(limited),
      keep_(keep),
      budget_(db.shared()->options.memory.query_working_bytes) {}

bool SpillSorter::before(const SortedOutputRow& a, const SortedOutputRow& b) const {
  for (size_t i = 0; i < specs_.size(); ++i) {
    std::weak_ordering o = values::sort_cmp(a.keys[i], b.keys[i], specs_[i].collation);
    if (specs_[i].descending) o = 0 <=> o;
    if (o != 0) return o < 0;
  }
  return a.seq < b.seq;
}

void SpillSorter::sift_worst_down() {
  const size_t n = buffer_.size();
  size_t i = 0;
  for (;;) {
    const size_t l = 2 * i + 1;
    const size_t r = l + 1;
    size_t worst = i;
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
    if (!before(buffer_[parent], buffer_[i])) return;
    std::swap(buffer_[parent], buffer_[i]);
    i = parent;
  }
}

void SpillSorter::flush_run() {
  throw Error::with_text(ErrorKind::MemoryLimit,
                         "ORDER BY needs more than memory.query_working_bytes (" +
                             std::to_string(budget_) + " bytes) to sort its rows");
}

void SpillSorter::push(SortedOutputRow row) {
  query_control::check_current();
  if (limited_ && keep_ == 0) return;
  const uint64_t b = sorted_row_bytes(row);
  largest_row_ = std::max(largest_row_, b);

  if (limited_ && buffer_.size() >= keep_) {
    if (!before(row, buffer_[0])) return;
    const uint64_t r = buffered_bytes_ - sorted_row_bytes(buffer_[0]) + b;
    if (r <= budget_) {
      buffer_[0] = std::move(row);
      buffered_bytes_ = r;
      sift_worst_down();
      return;
    }
    flush_run();
  }
  if (saturating_add(buffered_bytes_, b) > budget_) flush_run();
  buffered_bytes_ = saturating_add(buffered_bytes_, b);
  buffer_.push_back(std::move(row));
  if (limited_) sift_worst_up();
}

void SpillSorter::sort_and_prune() {
  std::stable_sort(buffer_.begin(), buffer_.end(),
                   [this](const SortedOutputRow& a, const SortedOutputRow& b) { return before(a, b); });
  if (limited_ && buffer_.size() > keep_) buffer_.resize(static_cast<size_t>(keep_));
}

std::vector<std::vector<Value>> SpillSorter::finish(uint64_t offset, bool limited,
                                                    uint64_t limit) && {
  sort_and_prune();
  std::vector<std::vector<Value>> out;
  if (offset >= buffer_.size()) return out;
  size_t end = buffer_.size();
  if (limited && limit < end - offset) end = static_cast<size_t>(offset + limit);
  out.reserve(end - static_cast<size_t>(offset));
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) out.push_back(std::move(buffer_[i].values));
  buffer_.clear();
  return out;
}

}  // namespace vorlakdb::sql::exec::sort
