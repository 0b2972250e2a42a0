#include "txn/cascade.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "util/bytes.h"
#include "util/error.h"

namespace vorlakdb::db {

namespace {

constexpr uint64_t kMaxCascadeDepth = 64;
constexpr size_t kMaxCascadeRows = 100000;

// A row whose delete is queued: its table, id, the record the transaction
// saw (owned by the seed list or by the child-table cache, both of which
// outlive the queue) and its distance from the nearest seed.
struct Reached {
  std::string_view table;
  std::string_view id;
  const Record* record;
  uint64_t depth;
};

using Visited = absl::flat_hash_set<std::pair<std::string, std::string>>;

// Text and Int64 keys, the usual foreign-key types, as hashable bytes whose
// equality is exactly `Value` equality. Other kinds are matched by `==`.
std::optional<std::string> hash_key(const Value& v) {
  std::string key;
  if (v.tag() == Value::Tag::Text) {
    key.reserve(v.as_text().size() + 1);
    key.push_back('t');
    key.append(v.as_text());
    return key;
  }
  if (v.tag() == Value::Tag::Int64) {
    key.push_back('i');
    util::put_le64(key, static_cast<uint64_t>(v.as_int64()));
    return key;
  }
  return std::nullopt;
}

// The rows of one child table, read once per expansion. Later cascade
// deletes in the table remove only rows that are already visited (and so
// skipped), so a single scan finds exactly what a fresh scan per parent
// would. Not copyable.
class ChildRows {
 public:
  explicit ChildRows(std::vector<RecordRow> rows) : rows_(std::move(rows)) {}
  ChildRows(const ChildRows&) = delete;
  ChildRows& operator=(const ChildRows&) = delete;

  const RecordRow& row(size_t i) const { return rows_[i]; }

  // Calls `visit(i)`, in ascending id order, for each row whose value in
  // `column` equals `value`; a row without the column does not match.
  template <typename Visit>
  void for_each_match(const std::string& column, const Value& value, Visit&& visit) {
    std::optional<std::string> key = hash_key(value);
    if (!key) {
      for (size_t i = 0; i < rows_.size(); ++i) {
        auto it = rows_[i].second.find(column);
        if (it != rows_[i].second.end() && it->second == value) visit(i);
      }
      return;
    }
    auto [by_key, fresh] = by_column_.try_emplace(column);
    if (fresh) {
      for (size_t i = 0; i < rows_.size(); ++i) {
        auto it = rows_[i].second.find(column);
        if (it == rows_[i].second.end()) continue;
        if (std::optional<std::string> k = hash_key(it->second)) by_key->second[*k].push_back(i);
      }
    }
    auto hit = by_key->second.find(*key);
    if (hit == by_key->second.end()) return;
    for (size_t i : hit->second) visit(i);
  }

 private:
  std::vector<RecordRow> rows_;  // ascending by id; never changed
  // Per column: row indexes (ascending) by hash key, built at first need.
  absl::flat_hash_map<std::string, absl::flat_hash_map<std::string, std::vector<size_t>>> by_column_;
};

}  // namespace

void expand_cascades(Txn& txn) {
  // Seeds: the transaction's own deletes that carry the deleted record.
  // Their records are copied, since staging may move the operations.
  std::deque<std::pair<std::string, RecordRow>> seeds;
  for (const auto& [table, staged] : txn.tables()) {
    staged.operations.for_each([&seeds, &table = table](std::string_view id, const StagedOperation& op) {
      if (op.is_put() || !op.deleted) return;
      seeds.emplace_back(table, RecordRow(std::string(id), *op.deleted));
    });
  }
  if (seeds.empty()) return;

  std::vector<schema::TableSchema> catalog;
  {
    auto state = txn.db()->state.read();
    catalog = state->catalog.tables;
  }

  std::deque<Reached> queue;
  Visited visited;
  for (const auto& [table, row] : seeds) {
    queue.push_back(Reached{table, row.first, &row.second, 0});
    visited.emplace(table, row.first);
  }

  // Keyed by table name; nodes stay put, so queued records stay valid.
  std::map<std::string, std::unique_ptr<ChildRows>, std::less<>> children;
  while (!queue.empty()) {
    const Reached parent = queue.front();
    queue.pop_front();
    if (parent.depth >= kMaxCascadeDepth) {
      throw Error::schema_violation("ON DELETE CASCADE exceeded maximum depth " +
                                    std::to_string(kMaxCascadeDepth));
    }
    for (const schema::TableSchema& child : catalog) {
      for (const schema::ForeignKeyDef& fk : child.foreign_keys) {
        if (fk.referenced_table != parent.table || fk.on_delete != schema::OnDelete::Cascade) continue;
        auto key = parent.record->find(fk.referenced_column);
        if (key == parent.record->end() || key->second.is_null()) continue;

        auto cached = children.find(child.name);
        if (cached == children.end()) {
          cached = children.emplace(child.name, std::make_unique<ChildRows>(txn.scan(child.name))).first;
        }
        ChildRows& rows = *cached->second;
        rows.for_each_match(fk.column, key->second, [&](size_t i) {
          const RecordRow& row = rows.row(i);
          if (!visited.emplace(child.name, row.first).second) return;
          if (visited.size() > kMaxCascadeRows) {
            throw Error::with_text(ErrorKind::MemoryLimit, "ON DELETE CASCADE exceeds " +
                                                               std::to_string(kMaxCascadeRows) +
                                                               " rows");
          }
          txn.schema(child.name);
          txn.stage(child.name, row.first, std::nullopt);
          StagedOperation* staged = txn.staged_table(child.name)->operations.get(row.first);
          if (staged == nullptr) throw std::logic_error("cascade delete was not staged");
          staged->deleted = row.second;
          queue.push_back(Reached{cached->first, row.first, &row.second, parent.depth + 1});
        });
      }
    }
  }
}

}  // namespace vorlakdb::db
