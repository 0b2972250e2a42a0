// Value checks, record completion, and the validating writes of a
// transaction (`Txn::insert_record`, `Txn::update`).

#include "txn/record_checks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "db/shared.h"
#include "db/state.h"
#include "txn/txn.h"
#include "util/error.h"
#include "util/ulid.h"

namespace vorlakdb::db {

namespace {

constexpr size_t kMaxRecordIdBytes = 65535;
// Columns and computed defaults of a record held on the stack while it is
// completed; wider tables spill to the heap.
constexpr size_t kInlineColumns = 32;
constexpr size_t kInlineDefaults = 8;
// One day in microseconds: a Time must lie below it.
constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;
// The 16 random bits a ULID keeps in its high word.
constexpr uint64_t kUlidHiRandomMask = 0xFFFF;

// Unicode scalar values of UTF-8 text: every byte that does not continue a
// sequence starts one. Continuation bytes (10xxxxxx) are counted eight at a
// time: bit 7 set and bit 6 clear leaves 0x80 in the byte, and a multiply
// sums the eight flags into the top byte.
uint64_t count_chars(std::string_view text) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const size_t size = text.size();
  uint64_t continuing = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const uint64_t flags = (w & ~(w << 1) & kHigh) >> 7;
    continuing += (flags * kOnes) >> 56;
  }
  for (; i < size; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuing;
  }
  return size - continuing;
}

bool names_id_column(std::span<const schema::Column> columns) {
  for (const schema::Column& c : columns) {
    if (std::string_view(c.name) == "id") return true;
  }
  return false;
}

// A Float64 zero of either sign is stored as +0.0.
void positive_zero(Value& value) {
  if (value.tag() == Value::Tag::Float64 && value.as_float64() == 0.0) {
    value = Value::float64(0.0);
  }
}

[[noreturn]] void fail_schema(std::string text) { throw Error::schema_violation(std::move(text)); }

std::string quoted_column(std::string_view prefix, std::string_view name,
                          std::string_view suffix) {
  std::string out;
  out.reserve(prefix.size() + name.size() + suffix.size() + 2);
  out.append(prefix).append("'").append(name).append("'").append(suffix);
  return out;
}

// Raises the last-ULID slot to `id` when it is greater.
void raise_last_ulid(Shared& shared, const util::Ulid& id) {
  auto slot = shared.last_ulid.lock();
  if (id > *slot) *slot = id;
}

// A new id, strictly greater than every ULID this database has generated or
// accepted. The fresh draw happens before the slot's mutex is taken, so the
// mutex covers only the compare and the store.
std::string generate_id(Shared& shared) {
  const util::Ulid fresh = util::new_ulid();
  util::Ulid id;
  {
    auto slot = shared.last_ulid.lock();
    if (fresh > *slot) {
      id = fresh;
    } else {
      if (slot->lo == UINT64_MAX && (slot->hi & kUlidHiRandomMask) == kUlidHiRandomMask) {
        throw Error::invalid_argument("cannot generate id: ULID overflow");
      }
      id = *slot;
      // 80-bit increment: a carry out of the low word stays within the 16
      // random bits of the high word, which are not all ones here.
      if (++id.lo == 0) ++id.hi;
    }
    *slot = id;
  }
  return util::ulid_to_text(id);
}

void check_id_length(std::string_view id) {
  if (id.size() > kMaxRecordIdBytes) {
    throw Error::invalid_argument("record id exceeds the 65535-byte storage limit");
  }
}

// Raises the slot when `id` is a ULID's text.
void note_accepted_id(Shared& shared, std::string_view id) {
  if (id.size() != util::kUlidTextLength) return;
  if (std::optional<util::Ulid> ulid = util::ulid_from_text(id)) raise_last_ulid(shared, *ulid);
}

// Counts the caller among the commits in flight for its lifetime.
class InFlight {
 public:
  explicit InFlight(std::atomic<uint64_t>& counter) : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~InFlight() { counter_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<uint64_t>& counter_;
};

// The value of identity column `column` of a new record of `table`: `given`,
// the value the writer set (an int above 0), raises the table's high-water
// mark; otherwise the next value is taken from it.
int64_t assign_identity(Shared& shared, const std::string& table, const schema::Column& column,
                        const Value* given) {
  std::optional<int64_t> explicit_value;
  if (given != nullptr) {
    if (given->tag() != Value::Tag::Int64) {
      fail_schema(quoted_column("identity column ", column.name, " requires an int"));
    }
    if (given->as_int64() <= 0) {
      fail_schema(quoted_column("identity column ", column.name, " requires a positive int"));
    }
    explicit_value = given->as_int64();
  }
  InFlight in_flight(shared.commits_in_flight);
  auto state = shared.state.write();
  int64_t& high = state->identity_high_water.try_emplace(table, 0).first->second;
  if (explicit_value) {
    if (*explicit_value > high) high = *explicit_value;
    return *explicit_value;
  }
  if (high == INT64_MAX) {
    throw Error::schema_violation("identity sequence for '" + table + "' is exhausted");
  }
  return ++high;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

void check_value(const schema::Column& column, const Value& value) {
  if (value.is_null()) {
    if (column.nullable) return;
    fail_schema(quoted_column("column ", column.name, " is not nullable"));
  }
  if (!value.matches(column.type)) {
    std::string text = quoted_column("column ", column.name, " expects ");
    text.append(column_type_name(column.type)).append(", got ");
    value.append_debug(text);
    fail_schema(std::move(text));
  }
  switch (value.tag()) {
    case Value::Tag::Float64:
      if (std::isnan(value.as_float64())) {
        fail_schema(quoted_column(
            "column ", column.name,
            " does not accept NaN: it is not equal to itself and cannot be indexed or compared"));
      }
      return;
    case Value::Tag::Text: {
      const std::string& text = value.as_text();
      if (column.max_length) {
        const uint64_t length = count_chars(text);
        if (length > *column.max_length) {
          fail_schema(quoted_column("column ", column.name, " allows at most ") +
                      std::to_string(*column.max_length) + " characters, got " +
                      std::to_string(length));
        }
      }
      if (column.enum_values) {
        for (const std::string& allowed : *column.enum_values) {
          if (allowed == text) return;
        }
        fail_schema(quoted_column("column ", column.name, " does not allow enum value '") + text +
                    "'");
      }
      return;
    }
    case Value::Tag::Vector: {
      const std::vector<float>& v = value.as_vector();
      for (float x : v) {
        if (!std::isfinite(x)) {
          fail_schema(
              quoted_column("column ", column.name, " requires finite float32 vector components"));
        }
      }
      if (column.dim && v.size() != *column.dim) {
        fail_schema(quoted_column("column ", column.name, " expects vector<float32, ") +
                    std::to_string(*column.dim) + ">, got dimension " + std::to_string(v.size()));
      }
      return;
    }
    case Value::Tag::Time:
      if (static_cast<uint64_t>(value.as_time()) >= kMicrosPerDay) {
        fail_schema(quoted_column("column ", column.name, " requires a time within one day"));
      }
      return;
    default:
      return;
  }
}

InsertPlan::InsertPlan(std::span<const schema::Column> columns)
    : by_name_(columns.size()), defaults_(columns.size()), has_id_column_(names_id_column(columns)) {
  auto name_less = [&](uint32_t a, uint32_t b) {
    return column_name_less(columns[a].name, columns[b].name);
  };
  if (columns.size() <= kInlineColumns) {
    // A stable insertion sort: std::stable_sort would allocate a buffer for
    // every transaction's first insert into a table, which costs more than
    // sorting a few columns.
    for (size_t i = 0; i < columns.size(); ++i) {
      size_t j = i;
      while (j > 0 && name_less(static_cast<uint32_t>(i), by_name_[j - 1])) {
        by_name_[j] = by_name_[j - 1];
        --j;
      }
      by_name_[j] = static_cast<uint32_t>(i);
    }
  } else {
    for (size_t i = 0; i < columns.size(); ++i) by_name_[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_name_.begin(), by_name_.end(), name_less);
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const schema::Column& column = columns[i];
    if (!column.default_current_timestamp) {
      // Converting a JSON default depends on nothing but the column.
      try {
        defaults_[i] = column.default_value();
        continue;
      } catch (const Error&) {
        // Left to the insert that needs it.
      }
    }
    ++computed_defaults_;
  }
}

Record normalize_record(std::span<const schema::Column> columns, Record record) {
  return normalize_record(InsertPlan(columns), columns, std::move(record));
}

Record normalize_record(const InsertPlan& plan, std::span<const schema::Column> columns,
                        Record record) {
  const size_t n = columns.size();
  if (plan.column_count() != n) {
    throw std::logic_error("insert plan built for a different column list");
  }
  // One merge of the record's entries with the columns, both in name order,
  // finds each column's entry (null when the record does not mention it)
  // and every key that names no column, without a search.
  // Plain arrays rather than absl::InlinedVector: every access of the
  // latter checks where its storage lives, which costs more here than the
  // rest of the merge.
  struct Slot {
    Record::value_type* given;  // the record's entry of the column, or null
    const Value* fill;          // otherwise the column's default
  };
  Slot slots_inline[kInlineColumns];
  std::unique_ptr<Slot[]> slots_heap;
  Slot* slot = slots_inline;
  if (n > kInlineColumns) {
    slots_heap = std::make_unique<Slot[]>(n);
    slot = slots_heap.get();
  }
  for (size_t i = 0; i < n; ++i) slot[i] = Slot{nullptr, nullptr};
  const Record::value_type* stray = nullptr;
  bool drops_id = false;
  auto entry = record.begin();
  const auto last = record.end();
  auto skip = [&](const Record::value_type& e) {
    if (!plan.has_id_column_ && e.first == "id") {
      drops_id = true;
    } else if (stray == nullptr) {
      stray = &e;  // the first stray key in name order
    }
  };
  for (uint32_t k : plan.by_name_) {
    const std::string& name = columns[k].name;
    // Equality first: it is the common case, and names of different
    // lengths are told apart without reading them.
    for (; entry != last; ++entry) {
      if (entry->first == name) {
        slot[k].given = &*entry++;
        break;
      }
      if (!column_name_less(entry->first, name)) break;  // the record lacks the column
      skip(*entry);
    }
  }
  for (; entry != last; ++entry) skip(*entry);
  if (stray != nullptr) fail_schema(quoted_column("unknown column ", stray->first, ""));

  // Checks and defaults in column order, which fixes the order of refusals.
  // `made` holds the defaults computed now; reserved up front, it never
  // moves, so a slot's `fill` may point into it.
  absl::InlinedVector<Value, kInlineDefaults> made;
  made.reserve(plan.computed_defaults_);
  size_t filled = 0;
  for (size_t i = 0; i < n; ++i) {
    const schema::Column& column = columns[i];
    if (Record::value_type* given = slot[i].given) {
      check_value(column, given->second);
      positive_zero(given->second);
      continue;
    }
    const Value* value;
    if (plan.defaults_[i]) {
      value = &*plan.defaults_[i];
    } else {
      made.push_back(column.default_value());
      value = &made.back();
    }
    if (value->is_null() && !column.nullable) {
      fail_schema(quoted_column("column ", column.name, " is not nullable"));
    }
    slot[i].fill = value;
    ++filled;
  }
  if (filled == 0) {
    // Every column was given: the record is complete once an implicit id
    // it carries is dropped, in place.
    if (drops_id) record.erase("id");
    return record;
  }

  // Lay out the complete record in name order: each column's given entry or
  // its default.
  Record complete;
  complete.reserve(n);
  for (uint32_t k : plan.by_name_) {
    if (slot[k].given != nullptr) {
      complete.append_in_order(std::move(*slot[k].given));
    } else {
      complete.append_in_order(Record::value_type(columns[k].name, *slot[k].fill));
    }
  }
  return complete;
}

void normalize_values(const InsertPlan& plan, std::span<const schema::Column> columns,
                      std::span<Value> values, std::span<const uint8_t> given) {
  const size_t n = columns.size();
  if (plan.column_count() != n || values.size() != n || given.size() != n) {
    throw std::logic_error("insert plan built for a different column list");
  }
  for (size_t i = 0; i < n; ++i) {
    const schema::Column& column = columns[i];
    Value& value = values[i];
    if (given[i]) {
      check_value(column, value);
      positive_zero(value);
      continue;
    }
    value = plan.fixed_default(i) ? *plan.fixed_default(i) : column.default_value();
    if (value.is_null() && !column.nullable) {
      fail_schema(quoted_column("column ", column.name, " is not nullable"));
    }
  }
}

// ---------------------------------------------------------------------------
// Validating writes

std::string Txn::new_record_id(std::optional<std::string_view> given) {
  if (!given) return generate_id(*db_);
  if (given->empty()) throw Error::invalid_argument("id must not be empty");
  check_id_length(*given);
  note_accepted_id(*db_, *given);
  return std::string(*given);
}

void Txn::check_not_duplicate(size_t index, const StagedOperation* op, std::string_view id) {
  const std::string_view table = tables_[index].first;
  const StagedTable& staged = tables_[index].second;
  // The transaction's own writes first, then the snapshot, which can only
  // hold ids up to the table's high id.
  if (op != nullptr) {
    if (op->is_put()) throw Error::with_pair(ErrorKind::DuplicateId, std::string(table), std::string(id));
  } else if (staged.high_id && id <= *staged.high_id) {
    bool live = false;
    {
      auto state = db_->state.read();
      std::optional<VersionEntry> version = state->visible_owned(table, id, snapshot_.version());
      live = version && !version->is_tombstone();
    }
    if (live) throw Error::with_pair(ErrorKind::DuplicateId, std::string(table), std::string(id));
  }
}

std::string Txn::insert_values(std::string_view table, std::span<Value> values, std::span<uint8_t> given,
                               std::optional<std::string_view> given_id) {
  // Nothing below caches another table, so `staged` stays where it is.
  const size_t index = table_index(table);
  StagedTable& staged = tables_[index].second;
  const schema::TableSchema& schema = staged.schema;
  if (values.size() != schema.columns.size() || given.size() != schema.columns.size()) {
    throw std::logic_error("a positional record needs one value per column");
  }
  if (!staged.insert_plan) staged.insert_plan.emplace(schema.columns);
  if (given_id && staged.insert_plan->has_id_column()) {
    throw std::logic_error("an explicit id for a table with an \"id\" column");
  }
  std::string id = new_record_id(given_id);

  // The identity value.
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    const schema::Column& column = schema.columns[i];
    if (!column.identity) continue;
    values[i] = Value::int64(assign_identity(*db_, schema.name, column, given[i] ? &values[i] : nullptr));
    given[i] = 1;
    break;
  }

  normalize_values(*staged.insert_plan, schema.columns, values, given);

  StagedOperation* op = staged.operations.get(id);
  check_not_duplicate(index, op, id);

  const uint64_t bytes = staged_operation_bytes(table.size(), id.size(), schema.columns, values);
  std::string key = id;
  stage_operation_at(index, op, std::move(key), bytes, [&] {
    return StagedOperation::put_values(schema.columns, values, db_->options.blob_threshold_bytes, bytes);
  });
  return id;
}

std::string Txn::insert_record(std::string_view table, Record record,
                               std::optional<std::string> restored_id) {
  // Nothing below caches another table, so `staged` stays where it is.
  const size_t index = table_index(table);
  StagedTable& staged = tables_[index].second;
  const schema::TableSchema& schema = staged.schema;
  if (!staged.insert_plan) staged.insert_plan.emplace(schema.columns);
  const bool implicit_id = !staged.insert_plan->has_id_column();
  Shared& shared = *db_;

  // The id.
  std::string id;
  if (restored_id) {
    if (restored_id->empty()) throw Error::corrupt("restored physical id must not be empty");
    check_id_length(*restored_id);
    if (implicit_id) {
      auto it = record.find("id");
      if (it != record.end() &&
          !(it->second.tag() == Value::Tag::Text && it->second.as_text() == *restored_id)) {
        throw Error::corrupt("restored implicit id differs from physical key");
      }
      record.insert_or_assign("id", Value::text(*restored_id));
    }
    note_accepted_id(shared, *restored_id);
    id = std::move(*restored_id);
  } else if (auto it = implicit_id ? record.find("id") : record.end(); it != record.end()) {
    if (it->second.tag() != Value::Tag::Text) fail_schema("id must be a text value");
    id = new_record_id(std::string_view(it->second.as_text()));
  } else {
    id = new_record_id(std::nullopt);
  }

  // The identity value.
  for (const schema::Column& column : schema.columns) {
    if (!column.identity) continue;
    auto it = record.find(column.name);
    const int64_t value =
        assign_identity(shared, schema.name, column, it != record.end() ? &it->second : nullptr);
    record.insert_or_assign(column.name, Value::int64(value));
    break;
  }

  record = normalize_record(*staged.insert_plan, schema.columns, std::move(record));

  StagedOperation* op = staged.operations.get(id);
  check_not_duplicate(index, op, id);
  stage_at(index, op, id, std::move(record));
  return id;
}

void Txn::update(std::string_view table, std::string_view id, Record patch) {
  const schema::TableSchema& schema = this->schema(table);
  const bool implicit_id = schema.has_implicit_id();
  if (implicit_id && patch.contains("id")) {
    throw Error::invalid_argument("the primary key cannot be updated");
  }

  // Keys other tables reference cannot change: ON UPDATE is not supported.
  {
    auto state = db_->state.read();
    for (const schema::TableSchema& other : state->catalog.tables) {
      for (const schema::ForeignKeyDef& fk : other.foreign_keys) {
        if (fk.referenced_table == table && patch.contains(fk.referenced_column)) {
          throw Error::schema_violation("cannot update referenced key " + std::string(table) + "." +
                                        fk.referenced_column + "; ON UPDATE is not supported");
        }
      }
    }
  }

  std::optional<Record> current = get(table, id);
  if (!current) {
    throw Error::with_pair(ErrorKind::RecordNotFound, std::string(table), std::string(id));
  }
  Record merged = std::move(*current);
  if (implicit_id) merged.erase("id");

  for (auto& [name, value] : patch) {
    const schema::Column* column = schema.column(name);
    if (column == nullptr) fail_schema(quoted_column("unknown column ", name, ""));
    if (column->identity) {
      throw Error::invalid_argument(quoted_column("identity column ", name, " cannot be updated"));
    }
    check_value(*column, value);
    positive_zero(value);
    merged.insert_or_assign(name, std::move(value));
  }

  stage(table, std::string(id), std::move(merged));
}

}  // namespace vorlakdb::db
