#include "txn/reads.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "index/primary_index.h"
#include "txn/snapshot.h"
#include "util/error.h"
#include "util/query_control.h"

namespace vorlakdb::db {

namespace {

// Admission of one point read while commits are in flight (see reads.h):
// counts itself in `point_reads_admitted` from construction to destruction
// when it had to be admitted.
class PointReadAdmission {
 public:
  explicit PointReadAdmission(Shared& shared) {
    std::atomic<uint64_t>& in_flight = shared.commits_in_flight;
    if (in_flight.load(std::memory_order_relaxed) == 0) return;
    const uint64_t processors = std::max<uint64_t>(shared.reader_parallelism, 1);
    for (;;) {
      const uint64_t writers = in_flight.load(std::memory_order_relaxed);
      if (writers == 0) return;  // goes on without being counted
      const uint64_t limit = processors - std::min(processors - 1, writers);
      const uint64_t before = shared.point_reads_admitted.fetch_add(1, std::memory_order_relaxed);
      if (in_flight.load(std::memory_order_relaxed) == 0 || before < limit) {
        admitted_ = &shared.point_reads_admitted;
        return;
      }
      shared.point_reads_admitted.fetch_sub(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  }
  PointReadAdmission(const PointReadAdmission&) = delete;
  PointReadAdmission& operator=(const PointReadAdmission&) = delete;
  ~PointReadAdmission() {
    if (admitted_ != nullptr) admitted_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t>* admitted_ = nullptr;
};

[[noreturn]] void table_not_found(std::string_view table) {
  throw Error::with_text(ErrorKind::TableNotFound, std::string(table));
}

}  // namespace

namespace reads {

namespace {

// The payload of the record `id` visible at `version` (see `shared_get_at`):
// found under the state read lock, read after it is released. `bytes` is
// nothing when there is no such record; the other members keep the viewed
// bytes alive (`scratch` holds those of a positioned read). Not copyable.
struct VisiblePayload {
  VersionEntry entry;
  std::shared_ptr<const SegmentReader> reader;
  std::string scratch;
  bool implicit_id = false;
  std::optional<std::string_view> bytes;

  VisiblePayload(Shared& shared, std::string_view table, std::string_view id, uint64_t version) {
    {
      auto state = shared.state.read();
      const schema::TableSchema* schema = state->catalog.table(table);
      if (schema == nullptr) table_not_found(table);
      implicit_id = schema->has_implicit_id();
      std::optional<VersionEntry> visible = state->visible_owned(table, id, version);
      if (!visible || visible->is_tombstone()) return;
      if (visible->kind() == VersionKind::Segment) {
        reader = segment_reader(state->segment_readers, visible->location().segment);
      }
      entry = std::move(*visible);
    }
    if (reader != nullptr) {
      const SegmentLocation& loc = entry.location();
      bytes = reader->view(loc.offset, loc.len, scratch);
    } else {
      bytes = entry.mem_payload().bytes();
    }
  }
  VisiblePayload(const VisiblePayload&) = delete;
  VisiblePayload& operator=(const VisiblePayload&) = delete;
};

}  // namespace

std::optional<Record> shared_get_at(Shared& shared, std::string_view table, std::string_view id,
                                    uint64_t version) {
  ensure_open(shared);
  PointReadAdmission admission(shared);

  const VisiblePayload payload(shared, table, id, version);
  if (!payload.bytes) return std::nullopt;
  if (payload.implicit_id) return decode_record_with_id(*payload.bytes, &shared.blobs_dir, id);
  return decode_record(*payload.bytes, &shared.blobs_dir);
}

bool shared_get_selected_at(Shared& shared, std::string_view table, std::string_view id,
                            uint64_t version, const ColumnSelection& selection, Record& record) {
  ensure_open(shared);
  PointReadAdmission admission(shared);

  const VisiblePayload payload(shared, table, id, version);
  if (!payload.bytes) return false;
  if (!selection.prepared(record)) selection.prepare(record);
  selection.decode(*payload.bytes, &shared.blobs_dir, id, record);
  return true;
}

std::vector<RecordRow> shared_scan_batch_at_bytes(Shared& shared, std::string_view table,
                                                  uint64_t version,
                                                  std::optional<std::string_view> after,
                                                  uint64_t max_rows) {
  std::vector<RecordRow> batch;
  shared_scan_batch_into(shared, table, version, after, max_rows, batch);
  return batch;
}

namespace {

// The batch scan behind `shared_scan_batch_into` and
// `shared_scan_batch_filtered_into`: without a filter every visible row is
// decoded into `batch`, which then holds exactly those rows.
ScannedBatch scan_batch(Shared& shared, std::string_view table, uint64_t version,
                        std::optional<std::string_view> after, uint64_t max_rows,
                        const RowPrefilter* filter, std::vector<RecordRow>& batch,
                        std::string* last_scanned) {
  ensure_open(shared);
  // Under the state lock each visible row is noted compactly: its id goes
  // into one shared buffer, a Mem payload is kept as a view of its buffer
  // (one share is taken per run of rows in the same buffer, as the rows of
  // one commit share its payload arena), a Segment payload as its location.
  // So the lock is held for no allocation or reference count per row;
  // payloads are read and decoded after it is released.
  struct FoundRow {
    size_t id_end = 0;                      // where the id ends in `ids`
    std::string_view mem;                   // a Mem version's payload
    const SegmentReader* reader = nullptr;  // a Segment version's reader
    bool in_segment = false;                // whether the version is a Segment one
    SegmentLocation location;               // a Segment version's location
  };
  std::string ids;
  std::vector<FoundRow> found;
  std::vector<std::shared_ptr<const std::string>> buffers;
  SegmentReaders readers;
  bool implicit_id = false;
  {
    auto state = shared.state.read();
    const schema::TableSchema* schema = state->catalog.table(table);
    if (schema == nullptr) table_not_found(table);
    if (max_rows == 0) {
      if (filter == nullptr) batch.clear();
      return ScannedBatch{};
    }
    implicit_id = schema->has_implicit_id();
    const uint64_t epoch = schema->epoch;
    found.reserve(std::min<uint64_t>(max_rows, 1024));
    ids.reserve(found.capacity() * 32);

    PrimaryTableScan scan(state->primary, table, after);
    ScanInterruptCheck interrupt;
    bool segments = false;
    // The scan yields ascending ids: once one sorts after `after`, all the
    // rest do, and the comparison is no longer made.
    bool past_after = !after.has_value();
    while (found.size() < max_rows) {
      interrupt.before_row();
      if (!scan.next()) break;
      interrupt.count_row();
      if (!past_after) {
        if (!(scan.id() > *after)) continue;
        past_after = true;
      }
      const VersionEntry* put = visible_put(scan.versions(), version, epoch);
      if (put == nullptr) continue;
      FoundRow& row = found.emplace_back();
      ids.append(scan.id());
      row.id_end = ids.size();
      if (put->kind() == VersionKind::Mem) {
        const MemPayload& payload = put->mem_payload();
        // The same owner keeps the viewed bytes alive, whichever share of it
        // is held.
        if (buffers.empty() || buffers.back().owner_before(payload.buf) ||
            payload.buf.owner_before(buffers.back())) {
          buffers.push_back(payload.buf);
        }
        row.mem = payload.bytes();
      } else if (put->kind() == VersionKind::Segment) {
        row.in_segment = true;
        row.location = put->location();
        segments = true;
      } else {
        throw Error::corrupt("attempted to read a tombstone");  // visible_put returns none
      }
    }

    if (segments) {
      // Readers are found once per run of rows in the same segment.
      const SegmentReader* last = nullptr;
      uint32_t last_segment = 0;
      for (FoundRow& row : found) {
        if (!row.in_segment) continue;
        if (last == nullptr || row.location.segment != last_segment) {
          const std::shared_ptr<const SegmentReader>& reader =
              segment_reader(state->segment_readers, row.location.segment);
          readers.try_emplace(row.location.segment, reader);
          last = reader.get();
          last_segment = row.location.segment;
        }
        row.reader = last;
      }
    }
  }

  // `after` may view an id in `batch`: it is not read past this point.
  if (filter == nullptr) {
    batch.resize(found.size());
  } else if (!found.empty()) {
    last_scanned->assign(ids.data() + (found.size() > 1 ? found[found.size() - 2].id_end : 0),
                         ids.data() + found.back().id_end);
  }
  // Payloads are read in the order found, which is rarely the order they lie
  // in cache: the start of a payload a few rows ahead is fetched while the
  // current one is tested and decoded, so that the first read of each does
  // not stall on memory.
  constexpr size_t kPrefetchAhead = 8;
  // A segment's mapping is asked for once per run of rows in the same
  // segment, by the prefetch and by the reads alike, rather than per row.
  struct MappedSegment {
    const SegmentReader* reader = nullptr;
    std::optional<std::string_view> map;

    const std::optional<std::string_view>& of(const SegmentReader* r) {
      if (r != reader) {
        map = r->mapped();
        reader = r;
      }
      return map;
    }
  };
  MappedSegment prefetched;
  MappedSegment reading;
  auto prefetch = [&found, &prefetched](size_t i) {
    if (i >= found.size()) return;
    const FoundRow& row = found[i];
    const char* start = row.mem.data();
    if (row.reader != nullptr) {
      const std::optional<std::string_view>& map = prefetched.of(row.reader);
      if (!map || row.location.offset >= map->size()) return;
      start = map->data() + row.location.offset;
    }
    __builtin_prefetch(start);
    __builtin_prefetch(start + 64);
  };
  for (size_t i = 0; i < kPrefetchAhead; ++i) prefetch(i);
  std::string scratch;
  size_t id_begin = 0;
  size_t kept = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    prefetch(i + kPrefetchAhead);
    const FoundRow& row = found[i];
    const std::string_view id(ids.data() + id_begin, row.id_end - id_begin);
    id_begin = row.id_end;
    std::string_view bytes = row.mem;
    if (row.reader != nullptr) {
      if (const std::optional<std::string_view>& map = reading.of(row.reader)) {
        bytes = SegmentReader::view_mapped(*map, row.location.offset, row.location.len);
      } else {
        bytes = row.reader->view(row.location.offset, row.location.len, scratch);
      }
    }
    if (filter != nullptr) {
      if (!filter->keep(filter->context, id, bytes)) continue;
      if (kept == batch.size()) batch.emplace_back();
    }
    RecordRow& out = batch[kept++];
    out.first.assign(id);
    decode_record_reusing(bytes, &shared.blobs_dir,
                          implicit_id ? std::optional<std::string_view>(id) : std::nullopt,
                          out.second);
  }
  return ScannedBatch{found.size(), kept};
}

}  // namespace

void shared_scan_batch_into(Shared& shared, std::string_view table, uint64_t version,
                            std::optional<std::string_view> after, uint64_t max_rows,
                            std::vector<RecordRow>& batch) {
  scan_batch(shared, table, version, after, max_rows, nullptr, batch, nullptr);
}

ScannedBatch shared_scan_batch_filtered_into(Shared& shared, std::string_view table,
                                             uint64_t version,
                                             std::optional<std::string_view> after,
                                             uint64_t max_rows, const RowPrefilter& filter,
                                             std::vector<RecordRow>& batch,
                                             std::string& last_scanned) {
  return scan_batch(shared, table, version, after, max_rows, &filter, batch, &last_scanned);
}

std::vector<RecordRow> shared_scan_at(Shared& shared, std::string_view table, uint64_t version) {
  const uint64_t batch_rows = std::max<uint64_t>(shared.options.memory.scan_batch_rows, 1);
  std::vector<RecordRow> rows;
  std::optional<std::string> after;
  for (;;) {
    std::vector<RecordRow> batch = shared_scan_batch_at_bytes(shared, table, version, after, batch_rows);
    if (batch.empty()) break;
    const bool short_batch = batch.size() < batch_rows;
    after = batch.back().first;
    if (rows.empty()) {
      rows = std::move(batch);
    } else {
      rows.insert(rows.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    }
    if (short_batch) break;
  }
  return rows;
}

uint64_t json_heap_bytes(const jsonio::Json& json) {
  switch (json.kind()) {
    case jsonio::Json::Kind::String:
      return 32 + json.as_string().capacity();
    case jsonio::Json::Kind::Array: {
      const jsonio::JsonArray& items = json.as_array();
      uint64_t total = 32 + 32 * static_cast<uint64_t>(items.capacity());
      for (const jsonio::Json& item : items) total += json_heap_bytes(item);
      return total;
    }
    case jsonio::Json::Kind::Object: {
      uint64_t total = 32;
      for (const auto& [key, value] : json.as_object()) {
        total += 64 + key.capacity() + json_heap_bytes(value);
      }
      return total;
    }
    default:
      return 32;
  }
}

}  // namespace reads

namespace {

void check_same_handle(const Snapshot& snapshot, const std::shared_ptr<Shared>& shared) {
  if (snapshot.shared() != shared) {
    throw Error::invalid_argument("snapshot belongs to a different database handle");
  }
}

}  // namespace

std::optional<Record> Db::get_at_unbudgeted(const Snapshot& snapshot, std::string_view table,
                                            std::string_view id) const {
  check_same_handle(snapshot, shared_);
  return reads::shared_get_at(*shared_, table, id, snapshot.version());
}

std::vector<RecordRow> Db::scan_batch_at(const Snapshot& snapshot, std::string_view table,
                                         std::optional<std::string_view> after) const {
  memory::MemoryPermit permit = acquire_query_memory();
  check_same_handle(snapshot, shared_);
  return reads::shared_scan_batch_at_bytes(*shared_, table, snapshot.version(), after, 256);
}

void Db::scan_batch_at(const Snapshot& snapshot, std::string_view table,
                       std::optional<std::string_view> after, std::vector<RecordRow>& batch) const {
  memory::MemoryPermit permit = acquire_query_memory();
  check_same_handle(snapshot, shared_);
  reads::shared_scan_batch_into(*shared_, table, snapshot.version(), after, 256, batch);
}

memory::MemoryPermit Db::acquire_query_memory() const {
  query_control::check_current();
  using Clock = memory::MemoryGovernor::Clock;
  const uint64_t timeout_ms = shared_->options.memory.query_admission_timeout_ms;
  const int64_t now = Clock::now().time_since_epoch().count();
  using Ticks = Clock::duration;
  constexpr int64_t kTicksPerMs = std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
  int64_t timeout_ticks = 0;
  int64_t deadline_ticks = 0;
  if (timeout_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(timeout_ms), kTicksPerMs, &timeout_ticks) ||
      __builtin_add_overflow(now, timeout_ticks, &deadline_ticks)) {
    throw Error::invalid_argument("query admission timeout is out of range");
  }
  const Clock::time_point deadline{Ticks(deadline_ticks)};
  return shared_->memory->acquire_with_deadline(memory::MemoryPool::Query,
                                                shared_->options.memory.query_working_bytes,
                                                deadline);
}

}  // namespace vorlakdb::db
