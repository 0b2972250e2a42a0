#include "txn/apply.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "absl/strings/string_view.h"
#include "util/error.h"
#include "value/value.h"

namespace vorlakdb::db {

namespace {

constexpr uint64_t kMaxKeyedValue = std::numeric_limits<uint32_t>::max();
// Bytes of the tag and u32 length ahead of a Text or Blob value's content.
constexpr uint64_t kLengthPrefixed = 5;

// The value of `column` in `record` when it is present and not Null.
const Value* indexed_value(const Record& record, std::string_view column) {
  auto it = record.find(column);
  if (it == record.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// Whether the encoding of `v` fits a secondary index key, judged without
// encoding where the length says it.
bool keyable(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text:
      return kLengthPrefixed + v.as_text().size() <= kMaxKeyedValue;
    case Value::Tag::Blob:
      return kLengthPrefixed + v.as_blob().size() <= kMaxKeyedValue;
    case Value::Tag::Json:
    case Value::Tag::Vector:
      try {
        std::optional<std::string> key = secondary_indexed_value(v);
        return !key || key->size() <= kMaxKeyedValue;
      } catch (const Error&) {
        return false;
      }
    default:
      return true;  // fixed width
  }
}

// The key of an indexed value. Preparation refused every value too large to
// key (`check_secondary_values`) and the apply step cannot refuse anything,
// so meeting one here is a broken invariant of the commit road; it is
// reported as such instead of dropping the record from the index.
std::string index_key(const Value& v) {
  if (!keyable(v)) {
    throw std::logic_error("the apply step met an indexed value too large for a secondary index");
  }
  return *secondary_indexed_value(v);
}

// Steps 3a and 5 of the apply step: secondary pairs of the previous record
// go, those of the new record come. `SecIdx::remove_pair` leaves a removed
// pair only when a run or a frozen delta may still hold it, and
// `SecIdx::add_pair` takes the id out of the removed pairs first, so an
// unchanged value ends as an added pair only.
//
// With `removals`, a pair that the new record (`next`, null for a delete)
// does not put back is recorded there, whether or not the state holds the
// index, so that readers at older snapshots still find the record.
void remove_secondary(State& state, const schema::TableSchema& schema, const DerivedIndexKeys& keys,
                      std::string_view id, const Record& previous, const Record* next,
                      uint64_t version, RemovedPairLog* removals) {
  const size_t n = std::min(schema.indexes.size(), keys.secondary.size());
  for (size_t i = 0; i < n; ++i) {
    const Value* value = indexed_value(previous, schema.indexes[i].column);
    if (value == nullptr) continue;
    auto index = state.secondary.find(keys.secondary[i]);
    if (index == state.secondary.end() && removals == nullptr) continue;
    const std::string key = index_key(*value);
    if (removals != nullptr) {
      const Value* now = next != nullptr ? indexed_value(*next, schema.indexes[i].column) : nullptr;
      if (now == nullptr || !keyable(*now) || *secondary_indexed_value(*now) != key) {
        removals->record(keys.secondary[i].first, keys.secondary[i].second, key, id, version);
      }
    }
    if (index != state.secondary.end()) index->second.remove_pair(key, id);
  }
}

void add_secondary(State& state, const schema::TableSchema& schema, const DerivedIndexKeys& keys,
                   std::string_view id, const Record& record) {
  const size_t n = std::min(schema.indexes.size(), keys.secondary.size());
  for (size_t i = 0; i < n; ++i) {
    const Value* value = indexed_value(record, schema.indexes[i].column);
    if (value == nullptr) continue;
    auto index = state.secondary.find(keys.secondary[i]);
    if (index == state.secondary.end()) continue;
    index->second.add_pair(index_key(*value), id);
  }
}

// The text of `column` in `record` when it holds a Text value.
const std::string* text_of(const Record& record, std::string_view column) {
  auto it = record.find(column);
  if (it == record.end() || it->second.tag() != Value::Tag::Text) return nullptr;
  return &it->second.as_text();
}

void remove_text(State& state, const schema::TableSchema& schema, const DerivedIndexKeys& keys,
                 std::string_view id, const Record& previous) {
  const size_t n = std::min(schema.text_indexes.size(), keys.text.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string* text = text_of(previous, schema.text_indexes[i].column);
    if (text == nullptr) continue;
    auto index = state.text.find(keys.text[i]);
    if (index == state.text.end()) continue;
    index->second.remove(id, *text);
  }
}

void add_text(State& state, const schema::TableSchema& schema, const DerivedIndexKeys& keys,
              const AppliedChange& change) {
  const size_t n = std::min(schema.text_indexes.size(), keys.text.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string* text = text_of(*change.record, schema.text_indexes[i].column);
    if (text == nullptr) continue;
    auto index = state.text.find(keys.text[i]);
    if (index == state.text.end()) continue;
    if (change.text_tokens != nullptr) {
      index->second.add_tokens(change.id, change.text_tokens->text(change.first_text + i));
    } else {
      index->second.add(change.id, *text);
    }
  }
}

// Step 7: a put's vector goes into a sync index now or into a job for the
// vector indexing worker; anything else (a delete, a missing, Null or
// non-vector value) takes the id out of the index in either mode.
void apply_vectors(State& state, uint64_t version, const schema::TableSchema& schema,
                   std::string_view table, const DerivedIndexKeys& keys, std::string_view id,
                   const Record* record, std::vector<VecJob>& vec_jobs) {
  const size_t n = std::min(schema.vector_indexes.size(), keys.vector.size());
  for (size_t i = 0; i < n; ++i) {
    const schema::VectorIndexDef& def = schema.vector_indexes[i];
    const Value* value = nullptr;
    if (record != nullptr) {
      auto it = record->find(def.column);
      if (it != record->end() && it->second.tag() == Value::Tag::Vector) value = &it->second;
    }
    if (value != nullptr && def.mode == schema::VectorIndexMode::Async) {
      vec_jobs.push_back(VecJob{std::string(table), def.column, std::string(id), value->as_vector(), version});
      continue;
    }
    auto index = state.vector.find(keys.vector[i]);
    if (index == state.vector.end()) continue;
    if (value != nullptr) {
      index->second.insert(id, value->as_vector());
    } else {
      index->second.remove(id);
    }
  }
}

}  // namespace

DerivedIndexKeys::DerivedIndexKeys(std::string_view table, const schema::TableSchema& schema) {
  secondary.reserve(schema.indexes.size());
  for (const schema::IndexDef& def : schema.indexes) secondary.emplace_back(std::string(table), def.column);
  text.reserve(schema.text_indexes.size());
  for (const schema::TextIndexDef& def : schema.text_indexes) text.emplace_back(std::string(table), def.column);
  vector.reserve(schema.vector_indexes.size());
  for (const schema::VectorIndexDef& def : schema.vector_indexes) vector.emplace_back(std::string(table), def.column);
}

void check_secondary_values(const schema::TableSchema& schema, const Record& record) {
  for (const schema::IndexDef& def : schema.indexes) {
    const Value* value = indexed_value(record, def.column);
    if (value != nullptr && !keyable(*value)) {
      throw Error::invalid_argument("indexed value too large for a secondary index");
    }
  }
}

void apply_one_owned(State& state, uint64_t version, const schema::TableSchema& schema,
                     std::string_view table, AppliedChange change, const DerivedIndexKeys& keys,
                     std::vector<VecJob>& vec_jobs, RemovedPairLog* removals) {
  const bool is_put = change.payload.has_value();
  VersionEntry entry = is_put ? VersionEntry::mem(version, std::move(*change.payload))
                              : VersionEntry::mem_tombstone(version);

  const bool has_secondary = !schema.indexes.empty();
  const bool has_text = !schema.text_indexes.empty();
  if (has_secondary || has_text) {
    if (change.previous) {
      if (has_secondary) {
        remove_secondary(state, schema, keys, change.id, *change.previous,
                         is_put ? change.record : nullptr, version, removals);
      }
      if (has_text) remove_text(state, schema, keys, change.id, *change.previous);
      change.previous.reset();
    }
    if (is_put && change.record != nullptr) {
      if (has_secondary) add_secondary(state, schema, keys, change.id, *change.record);
      if (has_text) add_text(state, schema, keys, change);
    }
  }
  if (!schema.vector_indexes.empty()) {
    apply_vectors(state, version, schema, table, keys, change.id, is_put ? change.record : nullptr,
                  vec_jobs);
  }

  state.primary.mutable_delta().push(table, change.id, std::move(entry));
}

// `high_ids` hashes absl::string_view, which this absl does not alias to
// std::string_view; looking up through it avoids a key copy.
void State::record_high_id(std::string_view table, std::string_view id) {
  auto it = high_ids.find(absl::string_view(table.data(), table.size()));
  if (it == high_ids.end()) {
    high_ids.emplace(std::string(table), std::string(id));
  } else if (id > std::string_view(it->second)) {
    it->second.assign(id);
  }
}

bool State::id_is_above_high_watermark(std::string_view table, std::string_view id) const {
  auto it = high_ids.find(absl::string_view(table.data(), table.size()));
  if (it == high_ids.end()) return true;
  return id > std::string_view(it->second);
}

}  // namespace vorlakdb::db
