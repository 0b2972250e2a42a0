// The index nested loop stage of the join pipeline: for each incoming row,
// the new table is probed at the statement's snapshot for the records whose
// join column equals the row's value (a point read when the column is the
// implicit id, an equality probe in batches through the column's index
// otherwise); each match that passes the new table's conditions is passed
// on at once, widened by that record. Nothing is held beyond one batch of
// candidates.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/drivers.h"
#include "sql/exec.h"
#include "sql/row_sink.h"

namespace vorlakdb::sql::exec {

namespace {

class IndexNestedLoop final : public RowSink {
 public:
  IndexNestedLoop(const db::Db& db, const db::Snapshot& snapshot, const JoinSpec& join, RowSink& next)
      : db_(db),
        snapshot_(snapshot),
        join_(join),
        next_(next),
        implicit_(is_implicit_id(join.table->schema, join.right_column)),
        column_(join.table->schema.column(join.right_column)),
        batch_rows_(rows_per_batch(db)),
        slots_(join.right_slot + 1, nullptr) {}

  bool push(RowView row) override {
    for (uint32_t i = 0; i < join_.right_slot; ++i) slots_[i] = i < row.size() ? row[i] : nullptr;
    slots_[join_.right_slot] = nullptr;
    const Value& left = ctx_col_value(row, join_.left, nullptr);
    matched_ = false;
    if (!left.is_null()) {
      if (implicit_) {
        if (left.tag() == Value::Tag::Text) {
          std::optional<db::Record> found =
              point_read(db_, snapshot_, join_.table->schema.name, left.as_text());
          if (found && consider(*found)) return true;
        }
      } else if (column_ != nullptr) {
        // A value of the column's own type is probed as it is (but a float
        // zero, probed as +0.0), without a copy.
        const bool as_is = left.matches(column_->type) &&
                           !(left.tag() == Value::Tag::Float64 && left.as_float64() == 0);
        std::optional<Value> converted;
        if (!as_is) converted = join_lookup_value(left, column_->type);
        const Value* lookup = as_is ? &left : (converted ? &*converted : nullptr);
        if (lookup != nullptr) {
          std::optional<std::string> after;
          for (;;) {
            after = probe_eq_at(db_, snapshot_, *join_.table, join_.right_column, *lookup,
                                after ? std::optional<std::string_view>(*after) : std::nullopt,
                                batch_rows_, candidates_);
            if (!after) break;
            for (const db::RecordRow& candidate : candidates_) {
              if (consider(candidate.second)) return true;
            }
          }
        }
      }
    }
    if (!matched_ && join_.kind == ast::JoinKind::Left) {
      slots_[join_.right_slot] = nullptr;
      return next_.push(RowView(slots_));
    }
    return false;
  }

  void finish() override { next_.finish(); }

 private:
  // Offers one partner; true when the consumer wants no more rows.
  bool consider(const db::Record& candidate) {
    // The conditions read the new table only.
    slots_[join_.right_slot] = &candidate;
    if (!eval_all(RowView(slots_), *join_.conjuncts)) {
      slots_[join_.right_slot] = nullptr;
      return false;
    }
    matched_ = true;
    const bool stop = next_.push(RowView(slots_));
    slots_[join_.right_slot] = nullptr;
    return stop;
  }

  const db::Db& db_;
  const db::Snapshot& snapshot_;
  JoinSpec join_;
  RowSink& next_;
  bool implicit_;
  const schema::Column* column_;
  size_t batch_rows_;
  std::vector<const db::Record*> slots_;
  std::vector<db::RecordRow> candidates_;
  bool matched_ = false;
};

}  // namespace

std::unique_ptr<RowSink> make_index_nested_loop(const db::Db& db, const db::Snapshot& snapshot,
                                                const JoinSpec& join, RowSink& next) {
  return std::make_unique<IndexNestedLoop>(db, snapshot, join, next);
}

}  // namespace vorlakdb::sql::exec
