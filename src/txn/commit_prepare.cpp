// Commit preparation: everything a commit does before the commit lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "db/maintenance.h"
#include "search/tokenizer.h"
#include "storage/blob.h"
#include "storage/wal.h"
#include "txn/apply.h"
#include "txn/cascade.h"
#include "txn/commit_blobs.h"
#include "txn/commit_road.h"
#include "txn/txn.h"
#include "util/error.h"
#include "util/huge_pages.h"
#include "util/query_control.h"

namespace vorlakdb::db {

namespace {

constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

uint64_t sat_add(uint64_t a, uint64_t b) { return saturating_add(a, b); }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A blob reference in a payload: tag, u16 name length, the 26-character
// ULID name, u64 length and CRC-32.
constexpr uint64_t kBlobRefBytes = 1 + 2 + 26 + 8 + 4;

// The encoded size of one value, as the arena is pre-sized (JSON counted as
// 64 bytes, whatever it takes). A blob that goes to its own file takes only
// its reference.
uint64_t encoded_size_hint(const Value& v, const blob::BlobSink& sink) {
  switch (v.tag()) {
    case Value::Tag::Null: return 1;
    case Value::Tag::Bool: return 2;
    case Value::Tag::Int64:
    case Value::Tag::Float64:
    case Value::Tag::Timestamp:
    case Value::Tag::Time: return 9;
    case Value::Tag::Date: return 5;
    case Value::Tag::Text: return v.as_text().size() + 5;
    case Value::Tag::Blob:
      return sink.wants(v.as_blob().size()) ? kBlobRefBytes : v.as_blob().size() + 5;
    case Value::Tag::Vector: return sat_add(sat_mul(4, v.as_vector().size()), 5);
    case Value::Tag::Json: return 64;
  }
  return 0;
}

uint64_t payload_size_hint(const std::vector<schema::Column>& columns, const Record& record,
                           const blob::BlobSink& sink) {
  uint64_t total = 2;
  for (const schema::Column& column : columns) {
    auto it = record.find(column.name);
    const uint64_t value = it == record.end() ? 1 : encoded_size_hint(it->second, sink);
    total = sat_add(total, sat_add(2 + column.name.size(), value));
  }
  return total;
}

[[noreturn]] void arena_full() {
  throw Error::invalid_argument("transaction payload arena exceeds the 4-GiB WAL limit");
}

bool has_derived_index(const schema::TableSchema& schema) {
  return !schema.indexes.empty() || !schema.text_indexes.empty() || !schema.vector_indexes.empty();
}

// Counts the commit in `commits_in_flight` from construction to destruction.
// A coordinator leader may be waiting for every commit in flight to queue;
// one that leaves flight instead wakes it to look again.
class InFlight {
 public:
  explicit InFlight(Shared& shared) : shared_(shared) { shared_.commits_in_flight.fetch_add(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    // Both sequentially consistent: see `coordinator_delaying`.
    shared_.commits_in_flight.fetch_sub(1);
    if (shared_.coordinator_delaying.load()) shared_.commit_queue.lock()->delay_wake.notify_one();
  }

 private:
  Shared& shared_;
};

// The estimate's term of one text-indexed value: every token counts,
// repeats included, as each becomes one posting entry (or one more
// frequency) in the live delta.
uint64_t text_term(uint64_t token_bytes, uint64_t token_count, uint64_t id_len) {
  return sat_add(token_bytes, sat_mul(token_count, sat_add(id_len, 112)));
}

// The estimate's terms for one record of a table with text or vector
// indexes. With `tokens`, the tokens of the text-indexed values are kept
// there, one text per text index in definition order (an empty one for a
// value that is not Text), and `first_text` gets the number of the first.
uint64_t record_terms(const schema::TableSchema& schema, const Record& record, uint64_t id_len,
                      search::text::TokenBatch* tokens, std::optional<size_t>* first_text) {
  uint64_t total = 0;
  for (size_t i = 0; i < schema.text_indexes.size(); ++i) {
    auto it = record.find(schema.text_indexes[i].column);
    const bool is_text = it != record.end() && it->second.tag() == Value::Tag::Text;
    if (tokens != nullptr) {
      const size_t n = tokens->add(is_text ? std::string_view(it->second.as_text()) : std::string_view());
      if (i == 0) *first_text = n;
      const search::text::TokenView view = tokens->text(n);
      total = sat_add(total, text_term(view.bytes.size(), view.count(), id_len));
      continue;
    }
    if (!is_text) continue;
    uint64_t bytes = 0;
    uint64_t count = 0;
    search::text::for_each_token(it->second.as_text(), [&](std::string_view token) {
      bytes += token.size();
      ++count;
    });
    total = sat_add(total, text_term(bytes, count, id_len));
  }
  for (const schema::VectorIndexDef& def : schema.vector_indexes) {
    auto it = record.find(def.column);
    if (it == record.end() || it->second.tag() != Value::Tag::Vector) continue;
    const uint64_t n = it->second.as_vector().size();
    uint64_t links = 0;
    if (__builtin_mul_overflow(uint64_t{16}, def.m, &links)) return UINT64_MAX;
    uint64_t term = def.quantized ? n : sat_mul(4, n);
    term = sat_add(sat_add(sat_add(term, links), id_len), 192);
    total = sat_add(total, term);
  }
  return total;
}

// A put's primary entry (id, payload and a fixed overhead) and its pair in
// each of `secondary` indexes.
uint64_t put_entry_terms(uint64_t id_len, uint64_t payload_len, uint64_t secondary) {
  const uint64_t primary = sat_add(sat_add(id_len, payload_len), 144);
  return sat_add(primary, sat_mul(secondary, sat_add(sat_mul(2, id_len), 320)));
}

// The estimate of both public forms; with `tokens`, the new records' text
// tokens are kept and `keep_first(t, c, n)` numbers them for change c of
// table t.
uint64_t estimate(Shared& shared, std::span<const PreparedTable> tables,
                  std::vector<std::vector<std::optional<CommittedRecord>>>& committed_records,
                  search::text::TokenBatch* tokens,
                  absl::FunctionRef<void(size_t, size_t, std::optional<size_t>)> keep_first) {
  committed_records.clear();
  committed_records.resize(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) committed_records[i].resize(tables[i].changes.size());
  if (tokens != nullptr) tokens->clear();

  uint64_t estimate = 0;
  const bool any_derived = std::any_of(tables.begin(), tables.end(), [](const PreparedTable& t) {
    return has_derived_index(t.schema);
  });
  if (!any_derived) {
    for (const PreparedTable& table : tables) {
      for (const PreparedChange& change : table.changes) {
        const uint64_t p = change.payload ? change.payload->len : 0;
        estimate = sat_add(estimate, put_entry_terms(change.id.size(), p, 0));
      }
    }
    return estimate;
  }

  auto state = shared.state.read();
  for (size_t t = 0; t < tables.size(); ++t) {
    const PreparedTable& table = tables[t];
    const schema::TableSchema& schema = table.schema;
    const uint64_t secondary = schema.indexes.size();
    const bool terms = !schema.text_indexes.empty() || !schema.vector_indexes.empty();
    const bool keep_committed = secondary > 0 || !schema.text_indexes.empty();
    for (size_t c = 0; c < table.changes.size(); ++c) {
      const PreparedChange& change = table.changes[c];
      const uint64_t id = change.id.size();
      const uint64_t p = change.payload ? change.payload->len : 0;
      estimate = sat_add(estimate, put_entry_terms(id, p, secondary));

      // The newest committed version, looked up at most once per change.
      std::optional<CommittedRecord> committed;
      bool looked_up = false;
      auto read_committed = [&]() -> const std::optional<CommittedRecord>& {
        if (!looked_up) {
          looked_up = true;
          std::optional<VersionEntry> latest = state->latest_owned(table.name, change.id);
          if (latest && !latest->is_tombstone()) {
            committed = CommittedRecord{latest->version,
                                        read_record_kind(&state->blobs_dir, state->segment_readers, *latest)};
          }
        }
        return committed;
      };
      if (terms) {
        if (change.record) {
          const bool keep = tokens != nullptr && !schema.text_indexes.empty();
          std::optional<size_t> first;
          estimate = sat_add(estimate, record_terms(schema, *change.record, id, keep ? tokens : nullptr, &first));
          if (keep) keep_first(t, c, first);
        }
        if (read_committed()) {
          estimate = sat_add(estimate, record_terms(schema, committed->record, id, nullptr, nullptr));
        }
      }
      if (keep_committed && !state->id_is_above_high_watermark(table.name, change.id)) {
        read_committed();
        committed_records[t][c] = std::move(committed);
      }
    }
  }
  return estimate;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<StagedOperations::Entry> StagedOperations::into_ordered() && {
  std::vector<Entry> out;
  if (!general_) {
    out.reserve(ordered_.size());
    for (Entry& entry : ordered_) out.emplace_back(std::move(entry.first), std::move(entry.second));
    ordered_.clear();
    return out;
  }
  // Lay the operations out by staging position, then order them by id.
  out.resize(general_->size());
  std::vector<bool> placed(general_->size(), false);
  for (auto& [id, op] : *general_) {
    if (op.position >= out.size() || placed[op.position]) {
      throw std::logic_error("staged positions are not contiguous");
    }
    placed[op.position] = true;
    out[op.position] = Entry(id, std::move(op));
  }
  general_.reset();
  auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  bool ascending = true;
  for (size_t i = 1; i < out.size() && ascending; ++i) ascending = out[i - 1].first < out[i].first;
  if (!ascending) std::sort(out.begin(), out.end(), by_id);
  return out;
}

namespace commit {

uint64_t estimate_new_put_index_bytes(const schema::TableSchema& schema, std::string_view id,
                                      const Record& record, uint64_t payload_len) {
  const uint64_t entry = put_entry_terms(id.size(), payload_len, schema.indexes.size());
  if (schema.text_indexes.empty() && schema.vector_indexes.empty()) return entry;
  return sat_add(entry, record_terms(schema, record, id.size(), nullptr, nullptr));
}

uint64_t estimate_staged_index_bytes(
    Shared& shared, std::span<const PreparedTable> tables,
    std::vector<std::vector<std::optional<CommittedRecord>>>& committed_records) {
  return estimate(shared, tables, committed_records, nullptr, [](size_t, size_t, std::optional<size_t>) {});
}

uint64_t estimate_staged_index_bytes(
    Shared& shared, std::span<PreparedTable> tables,
    std::vector<std::vector<std::optional<CommittedRecord>>>& committed_records,
    search::text::TokenBatch& tokens) {
  return estimate(shared, tables, committed_records, &tokens,
                  [&](size_t t, size_t c, std::optional<size_t> first) { tables[t].changes[c].text_tokens = first; });
}

}  // namespace commit

uint64_t Txn::commit() && {
  // A commit is never interrupted: the thread's query control is set aside
  // for its duration and put back on every way out.
  query_control::Scope no_control(std::nullopt);
  return std::move(*this).commit_uncontrolled();
}

uint64_t Txn::commit_uncontrolled() && {
  // The transaction is consumed; declared first, it is released last, after
  // the in-flight count has dropped, so its snapshot stays pinned throughout.
  Txn txn = std::move(*this);
  ensure_open(*txn.db_);
  expand_cascades(txn);
  Shared& shared = *txn.db_;
  if (shared.options.read_only) throw Error::read_only();
  maintenance::ensure_canonical_writable(shared);

  const bool any_write = std::any_of(txn.tables_.begin(), txn.tables_.end(),
                                     [](const auto& t) { return !t.second.operations.empty(); });
  if (!any_write) return shared.state.read()->committed_version;

  InFlight in_flight(shared);
  PreparedCommit prepared;
  prepared.snapshot_version = txn.snapshot_.version();

  // Payloads: every put of the commit into one arena, large blobs to files.
  // Without an identity value to stamp, the arena is the WAL record itself:
  // each payload is encoded once, in place in its entry. A put staged as its
  // payload is copied as it is.
  std::vector<std::pair<const std::string*, StagedTable*>> order;
  for (auto& [name, staged] : txn.tables_) {
    if (!staged.operations.empty()) order.emplace_back(&name, &staged);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  const bool identity = std::any_of(order.begin(), order.end(), [](const auto& t) {
    return t.second->schema.identity_column() != nullptr;
  });
  blob::BlobSink sink(shared.blobs_dir, shared.options.blob_threshold_bytes);
  std::string arena;
  {
    uint64_t size = identity ? 0 : wal::kRecordHeaderSize + 4;
    for (const auto& [name, staged] : order) {
      const std::vector<schema::Column>& columns = staged->schema.columns;
      staged->operations.for_each([&](std::string_view id, const StagedOperation& op) {
        if (const std::string* payload = op.payload()) {
          size = sat_add(size, payload->size());
        } else if (const Record* record = op.kept_record()) {
          size = sat_add(size, payload_size_hint(columns, *record, sink));
        }
        if (!identity) {
          size = sat_add(size, wal::CommitRecordBuilder::kEntryOverhead + name->size() + id.size());
        }
      });
    }
    arena.reserve(std::min<uint64_t>(size, kArenaLimit));
    // Written once, front to back: faulted in by huge pages where offered.
    util::advise_huge_pages(arena.data(), arena.capacity());
  }
  std::optional<wal::CommitRecordBuilder> wal_builder;
  if (!identity) wal_builder.emplace(arena);

  // The changes, table by table in name order, each in id order. The
  // transaction is consumed: schemas and records move rather than being
  // copied, and each staged operation is released once it is in the arena.
  // A put keeps its decoded record only where the commit reads it: derived
  // indexes and foreign keys (the general road decodes the records of a
  // table that foreign keys reference, see general_road.cpp).
  for (const auto& [name, staged] : order) {
    PreparedTable& table = prepared.tables.emplace_back(PreparedTable{*name, std::move(staged->schema), {}});
    const bool keep_records = has_derived_index(table.schema) || !table.schema.foreign_keys.empty();
    table.changes.reserve(staged->operations.size());
    util::advise_huge_pages(table.changes.data(), table.changes.capacity() * sizeof(PreparedChange));
    std::move(staged->operations).drain_ordered([&](std::string&& id, StagedOperation&& op) {
      PreparedChange& change = table.changes.emplace_back();
      change.id = std::move(id);
      if (!op.is_put()) {
        if (wal_builder) wal_builder->add_delete(table.name, change.id);
        return;
      }
      const std::string* staged_payload = op.payload();
      if (!staged_payload || keep_records) {
        change.record = staged_payload ? op.record() : std::move(op).take_record();
      }
      if (!table.schema.indexes.empty()) check_secondary_values(table.schema, *change.record);
      if (wal_builder) wal_builder->begin_put(table.name, change.id);
      if (arena.size() >= kArenaLimit) arena_full();
      const size_t before = arena.size();
      if (staged_payload) {
        arena.append(*staged_payload);
      } else {
        encode_record_ordered_into(arena, table.schema.columns, *change.record, &sink);
      }
      if (arena.size() >= kArenaLimit) arena_full();
      if (wal_builder) wal_builder->end_put();
      change.payload =
          PayloadSlice{static_cast<uint32_t>(before), static_cast<uint32_t>(arena.size() - before)};
    });
  }
  if (wal_builder) {
    wal_builder->finish();
    wal_builder.reset();
    prepared.wal_arena = std::make_shared<std::string>(std::move(arena));
    prepared.arena = prepared.wal_arena;
  } else {
    prepared.arena = std::make_shared<const std::string>(std::move(arena));
  }

  prepared.blob_publications = publish_commit_blobs(txn.db_, sink);

  const uint64_t estimate =
      commit::estimate_staged_index_bytes(shared, std::span<PreparedTable>(prepared.tables),
                                          prepared.committed_records, prepared.text_tokens);
  const uint64_t pool = shared.memory->index_delta_pool_bytes();
  if (estimate > pool) {
    throw Error::with_text(ErrorKind::MemoryLimit,
                           "transaction needs an estimated " + std::to_string(estimate) +
                               " index-delta bytes, but the pool is " + std::to_string(pool) +
                               " bytes; split the transaction or raise memory.index_delta_pool_bytes");
  }
  prepared.estimated_index_delta_bytes = estimate;

  bool coordinated = prepared.wal_arena != nullptr;
  for (const PreparedTable& table : prepared.tables) {
    const schema::TableSchema& s = table.schema;
    if (has_derived_index(s) || !s.foreign_keys.empty() || s.identity_column() != nullptr) coordinated = false;
    for (const PreparedChange& change : table.changes) {
      if (!change.is_put()) coordinated = false;
    }
  }
  return coordinated ? commit::coordinate_commit(shared, std::move(prepared))
                     : commit::finish_prepared_commit(shared, std::move(prepared));
}

}  // namespace vorlakdb::db
