// Filling a newly added column's default into the records already stored.
//
// The lookup (`Db::ids_needing_fill_in`) walks the primary index of one
// table, merging every layer, and reads only the newest version's payload
// bytes: the column names, the first byte of the wanted column's value, and
// enough of the other values to step over them. No record is decoded.
//
// The backfill (`Db::backfill_column`) turns the lookup's ids into batches of
// ordinary transactions, which take the commit lock themselves, so the
// application's commits keep flowing between two batches. The lookup and a
// batch's transaction are not one atomic step: each batch reads its records
// again at its own snapshot and skips those that were deleted or received a
// non-null value meanwhile, and the commit's conflict check catches a write
// between that snapshot and the commit (the batch is then retried).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/shared.h"
#include "index/payload.h"
#include "index/primary_index.h"
#include "platform/power_loss.h"
#include "storage/value_codec.h"
#include "txn/add_column.h"
#include "txn/record_checks.h"
#include "txn/txn.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

// Attempts per batch before a Conflict ends the backfill.
constexpr int kBatchAttempts = 4;
constexpr uint64_t kMaxBatch = 512;

// One record per KiB of the index-delta pool, at least 1, at most 512.
size_t backfill_batch_size(uint64_t index_delta_pool_bytes) {
  if (index_delta_pool_bytes < 1024) return 1;
  return static_cast<size_t>(std::min(index_delta_pool_bytes / 1024, kMaxBatch));
}

// Whether the payload lacks `column` or holds Null in it.
bool payload_needs_value(std::string_view bytes, std::string_view column) {
  size_t pos = 0;
  const uint16_t count = value::read_u16(bytes, pos);
  for (uint16_t i = 0; i < count; ++i) {
    const std::string_view name = read_payload_name(bytes, pos);
    if (name == column) {
      if (pos >= bytes.size()) throw Error::corrupt("unexpected end of record");
      return static_cast<uint8_t>(bytes[pos]) == static_cast<uint8_t>(Value::Tag::Null);
    }
    value::skip_value(bytes, pos, nullptr);
  }
  return true;
}

}  // namespace

std::vector<std::string> Db::ids_needing_fill_in(const State& state, std::string_view table,
                                                 std::string_view column, size_t limit,
                                                 std::optional<std::string_view> after) {
  std::vector<std::string> ids;
  if (limit == 0) return ids;
  // Versions at or below the epoch belong to an earlier table of the same
  // name: no read of this table sees them, so none of them needs a value.
  const schema::TableSchema* schema = state.catalog.table(table);
  const uint64_t epoch = schema == nullptr ? 0 : schema->epoch;

  ScanInterruptCheck interrupt;
  PrimaryTableScan scan(state.primary, table, after);
  std::string scratch;
  for (;;) {
    interrupt.before_row();
    if (!scan.next()) break;
    interrupt.count_row();
    if (after.has_value() && scan.id() <= *after) continue;
    const VersionEntry& newest = scan.versions().back();
    if (newest.is_tombstone() || newest.version <= epoch) continue;
    const std::optional<std::string_view> bytes = payload_view(state.segment_readers, newest, scratch);
    if (!bytes.has_value() || !payload_needs_value(*bytes, column)) continue;
    ids.emplace_back(scan.id());
    if (ids.size() >= limit) break;
  }
  return ids;
}

void Db::backfill_column(std::string_view table, std::string_view column, const Value& value) const {
  if (value.is_null()) return;
  const size_t batch_size = backfill_batch_size(shared_->options.memory.index_delta_pool_bytes);
  // Stored as an update would store it: a float zero is positive.
  Value stored = value;
  if (stored.tag() == Value::Tag::Float64 && stored.as_float64() == 0.0) stored = Value::float64(0.0);

  std::optional<std::string> after;
  std::vector<std::string> ids;
  for (;;) {
    {
      auto state = shared_->state.read();
      ids = ids_needing_fill_in(*state, table, column, batch_size, after);
    }
    if (ids.empty()) return;
    after = ids.back();

    // A batch whose records do not all fit the staging memory together
    // (records larger than a KiB) is committed in parts: each part ends
    // where staging refuses, so only a record that does not fit alone fails.
    size_t start = 0;
    while (start < ids.size()) {
      for (int attempt = 1;; ++attempt) {
        Txn txn = begin();
        // The checks `Txn::update` makes of a patch, made once: the value
        // fits the column (as the table stands at this snapshot), which is
        // neither an identity column nor a key another table references,
        // for it has a default and the DDL mutex keeps indexes away.
        const schema::TableSchema& schema = txn.schema(table);
        const schema::Column* target = schema.column(column);
        if (target == nullptr) {
          throw Error::schema_violation("unknown column '" + std::string(column) + "'");
        }
        check_value(*target, stored);
        const bool implicit_id = schema.has_implicit_id();
        size_t next = start;
        size_t staged = 0;
        for (; next < ids.size(); ++next) {
          const std::string& id = ids[next];
          // Read again at this batch's snapshot: a record deleted since the
          // lookup is skipped, and one that holds a value by now keeps it.
          std::optional<Record> current = txn.get(table, id);
          if (!current.has_value()) continue;
          auto it = current->find(column);
          if (it != current->end() && !it->second.is_null()) continue;
          Record merged = std::move(*current);
          if (implicit_id) merged.erase("id");
          merged.insert_or_assign(std::string(column), stored);
          try {
            txn.stage(table, id, std::move(merged));
          } catch (const Error& e) {
            if (e.kind() == ErrorKind::MemoryLimit && staged > 0) break;
            throw;
          }
          ++staged;
        }
        add_column_hooks::at_step(add_column_hooks::Step::BeforeBatchCommit, table);
        try {
          std::move(txn).commit();
        } catch (const Error& e) {
          if (e.kind() != ErrorKind::Conflict || attempt == kBatchAttempts) throw;
          continue;
        }
        platform::crash_point("add_column.after_batch");
        start = next;
        break;
      }
    }
  }
}

}  // namespace vorlakdb::db
