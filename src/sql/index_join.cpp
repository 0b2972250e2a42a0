// The index nested loop stage of the join pipeline: for each incoming row,
// the new table is probed at the statement's snapshot for the records whose
// join column equals the row's value (a point read when the column is the
// implicit id, an equality probe in batches through the column's index
// otherwise); each match that passes the new table's conditions is passed
// on at once, widened by that record. Only the columns the statement reads
// from the new table are decoded. Nothing is held beyond one batch of
// candidates, whose storage serves the next probe.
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
        slots_(join.right_slot + 1, nullptr) {
    if (implicit_) {
      selection_ = read_selection(*join.table);
    } else if (column_ != nullptr) {
      probe_.emplace(db, snapshot, *join.table, join.right_column);
    }
  }

  bool push(RowView row) override {
    for (uint32_t i = 0; i < join_.right_slot; ++i) slots_[i] = i < row.size() ? row[i] : nullptr;
    slots_[join_.right_slot] = nullptr;
    const Value& left = ctx_col_value(row, join_.left, nullptr);
    matched_ = false;
    if (!left.is_null()) {
      if (implicit_) {
        if (left.tag() == Value::Tag::Text && probe_id(left.as_text())) return true;
      } else if (probe_) {
        // A value of the column's own type is probed as it is (but a float
        // zero, probed as +0.0), without a copy.
        const bool as_is = left.matches(column_->type) &&
                           !(left.tag() == Value::Tag::Float64 && left.as_float64() == 0);
        std::optional<Value> converted;
        if (!as_is) converted = join_lookup_value(left, column_->type);
        const Value* lookup = as_is ? &left : (converted ? &*converted : nullptr);
        if (lookup != nullptr) {
          // A page shorter than a batch is the value's last.
          std::optional<std::string_view> after;
          for (;;) {
            const size_t n = probe_->next(*lookup, after, batch_rows_);
            for (size_t i = 0; i < n; ++i) {
              if (consider(probe_->record(i))) return true;
            }
            if (n < batch_rows_) break;
            after = probe_->id(n - 1);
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
  // Probes by the implicit id; true when the consumer wants no more rows.
  bool probe_id(std::string_view id) {
    if (selection_) {
      return point_read_selected(db_, snapshot_, join_.table->schema.name, id, *selection_, found_) &&
             consider(found_);
    }
    std::optional<db::Record> found = point_read(db_, snapshot_, join_.table->schema.name, id);
    return found && consider(*found);
  }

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
  // Probes through the column's index (or by comparing payloads).
  std::optional<TableProbe> probe_;
  // Probes by the implicit id: the columns read, and the record they fill.
  std::optional<db::ColumnSelection> selection_;
  db::Record found_;
  bool matched_ = false;
};

}  // namespace

std::unique_ptr<RowSink> make_index_nested_loop(const db::Db& db, const db::Snapshot& snapshot,
                                                const JoinSpec& join, RowSink& next) {
  return std::make_unique<IndexNestedLoop>(db, snapshot, join, next);
}

}  // namespace vorlakdb::sql::exec
