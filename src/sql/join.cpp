// The choice of join strategy, and `exec_join`, one join over rows held in
// memory.
#include <memory>
#include <utility>
#include <vector>

#include "sql/exec.h"
#include "sql/grace_join.h"
#include "sql/planner.h"
#include "sql/row_sink.h"

namespace vorlakdb::sql::exec {

namespace {

uint64_t joined_row_bytes(size_t slots) { return 24 + 16 * slots; }

// Keeps every row it receives, charged to the budget.
class CollectRows final : public RowSink {
 public:
  explicit CollectRows(QueryBudget& budget) : budget_(budget) {}

  bool push(RowView row) override {
    uint64_t bytes = joined_row_bytes(row.size());
    JoinedRow kept;
    kept.reserve(row.size());
    for (const db::Record* slot : row) {
      if (slot != nullptr) bytes += record_bytes(*slot);
      kept.push_back(slot != nullptr ? std::make_shared<const db::Record>(*slot) : nullptr);
    }
    budget_.charge(bytes);
    rows_.push_back(std::move(kept));
    return false;
  }
  void finish() override {}

  std::vector<JoinedRow> take() && { return std::move(rows_); }

 private:
  QueryBudget& budget_;
  std::vector<JoinedRow> rows_;
};

}  // namespace

bool join_uses_index(const JoinSpec& join) {
  return join.kind != ast::JoinKind::Right &&
         (is_implicit_id(join.table->schema, join.right_column) ||
          planner::index_on(join.table->schema, join.right_column) != nullptr);
}

std::unique_ptr<RowSink> make_join_stage(const db::Db& db, const db::Snapshot& snapshot,
                                         const JoinSpec& join, QueryBudget& budget,
                                         RowSink& next) {
  if (join_uses_index(join)) return make_index_nested_loop(db, snapshot, join, next);
  return std::make_unique<GraceHashJoin>(db, snapshot, join, budget, next);
}

std::vector<JoinedRow> exec_join(const db::Db& db, const db::Snapshot& snapshot,
                                 std::vector<JoinedRow> rows, const TableCtx& table, uint32_t k,
                                 const ColRef& earlier, const std::string& new_column,
                                 ast::JoinKind kind, const std::vector<RExpr>& conjuncts,
                                 QueryBudget& budget) {
  const JoinSpec join{&table, k, earlier, new_column, kind, &conjuncts};
  CollectRows out(budget);
  {
    std::unique_ptr<RowSink> stage = make_join_stage(db, snapshot, join, budget, out);
    bool stop = false;
    for (JoinedRow& row : rows) {
      if (!stop) {
        const JoinedRowView view(row);
        stop = stage->push(view.view());
      }
      row = JoinedRow{};
    }
    stage->finish();
  }
  return std::move(out).take();
}

}  // namespace vorlakdb::sql::exec
